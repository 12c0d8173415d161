/*
 * Layouts that pick their arrangement from the width they are handed, each through one pass that
 * either only measures or also places. ResponsiveSplitLayout and ResponsiveHeaderLayout each keep
 * a single arrange routine that returns the height needed at a width: heightForWidth calls it with
 * an empty rect and apply false, and setGeometry calls it with the real rect and apply true, so
 * the measured and placed heights can't differ. CardFlowLayout computes its columns from the width
 * alone and gives every card the same fixed height.
 */
#include "home/desktop_dashboard_layouts.h"

#include <QWidget>
#include <algorithm>

namespace pelmar {
namespace {

// Height an item needs at a given width: a hidden (empty) item takes none, a height-for-width item
// is asked for this exact width, any other gives its hint height, never below its minimum height.
int heightAt(QLayoutItem* item, int width) {
    if (item->isEmpty()) {
        return 0;
    }
    const int height = item->hasHeightForWidth() ? item->heightForWidth(width) : item->sizeHint().height();
    return std::max(height, item->minimumSize().height());
}

}  // namespace

ResponsiveSplitLayout::ResponsiveSplitLayout(int threshold, int sideWidth, int gap, QWidget* parent)
    : ItemListLayout(parent), m_threshold(threshold), m_sideWidth(sideWidth), m_gap(gap) {}

// Hints the narrowest width that still puts the two parts side by side, with the height needed
// there.
QSize ResponsiveSplitLayout::sizeHint() const {
    return {m_threshold, heightForWidth(m_threshold)};
}

// Zero, so a parent can narrow it to any width; heightForWidth then supplies the height that width
// needs.
QSize ResponsiveSplitLayout::minimumSize() const {
    return {0, 0};
}

int ResponsiveSplitLayout::heightForWidth(int width) const {
    return arrange(QRect(0, 0, width, 0), false);
}

void ResponsiveSplitLayout::setGeometry(const QRect& rect) {
    // Stored first so that geometry() reports the new rect.
    QLayout::setGeometry(rect);
    arrange(rect, true);
}

// Example: threshold 900, side 300, gap 24, width 1000 puts main at 676 px and side at x + 700,
// and the height is the taller of the two. At width 800 both get 800 px, the side starts
// mainHeight + 24 lower, and the height is their sum plus 24. With no first item the height is 0;
// with only one item, that item takes the full width.
int ResponsiveSplitLayout::arrange(const QRect& rect, bool apply) const {
    QLayoutItem* main = m_items.value(0);
    QLayoutItem* side = m_items.value(1);
    if (main == nullptr) {
        return 0;
    }
    const int width = rect.width();
    if (side == nullptr) {
        const int height = heightAt(main, width);
        if (apply) {
            main->setGeometry(QRect(rect.x(), rect.y(), width, height));
        }
        return height;
    }
    if (width >= m_threshold) {
        const int mainWidth = width - m_sideWidth - m_gap;
        const int mainHeight = heightAt(main, mainWidth);
        const int sideHeight = heightAt(side, m_sideWidth);
        if (apply) {
            main->setGeometry(QRect(rect.x(), rect.y(), mainWidth, mainHeight));
            side->setGeometry(QRect(rect.x() + width - m_sideWidth, rect.y(), m_sideWidth, sideHeight));
        }
        return std::max(mainHeight, sideHeight);
    }
    const int mainHeight = heightAt(main, width);
    const int sideHeight = heightAt(side, width);
    if (apply) {
        main->setGeometry(QRect(rect.x(), rect.y(), width, mainHeight));
        side->setGeometry(QRect(rect.x(), rect.y() + mainHeight + m_gap, width, sideHeight));
    }
    return mainHeight + m_gap + sideHeight;
}

// The base gets a side width of 0 and is never asked to arrange; the threshold and gap are kept
// again here because the base's copies are private to it.
ResponsiveHeaderLayout::ResponsiveHeaderLayout(int threshold, int gap, QWidget* parent)
    : ResponsiveSplitLayout(threshold, 0, gap, parent), m_headerThreshold(threshold), m_headerGap(gap) {}

void ResponsiveHeaderLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    arrangeHeader(rect, true);
}

int ResponsiveHeaderLayout::heightForWidth(int width) const {
    return arrangeHeader(QRect(0, 0, width, 0), false);
}

QSize ResponsiveHeaderLayout::sizeHint() const {
    return {m_headerThreshold, heightForWidth(m_headerThreshold)};
}

// Needs both a title and an actions item, else measures 0. Example: width 500, threshold 400, gap
// 8, actions hint 120×32 gives the title 372 px; a 40 px title makes the row 40 high, with the
// actions centred at y + 4. Below the threshold the actions sit right-aligned, gap px under the
// title. The actions are never wider than the width given.
int ResponsiveHeaderLayout::arrangeHeader(const QRect& rect, bool apply) const {
    QLayoutItem* title = itemAt(0);
    QLayoutItem* actions = itemAt(1);
    if (title == nullptr || actions == nullptr) {
        return 0;
    }
    const int width = rect.width();
    const int actionsWidth = std::min(actions->sizeHint().width(), width);
    const int actionsHeight = actions->sizeHint().height();
    if (width >= m_headerThreshold) {
        const int titleWidth = std::max(0, width - actionsWidth - m_headerGap);
        const int titleHeight = heightAt(title, titleWidth);
        const int height = std::max(titleHeight, actionsHeight);
        if (apply) {
            title->setGeometry(QRect(rect.x(), rect.y(), titleWidth, titleHeight));
            actions->setGeometry(QRect(rect.x() + width - actionsWidth,
                                       rect.y() + (height - actionsHeight) / 2, actionsWidth, actionsHeight));
        }
        return height;
    }
    const int titleHeight = heightAt(title, width);
    if (apply) {
        title->setGeometry(QRect(rect.x(), rect.y(), width, titleHeight));
        actions->setGeometry(QRect(rect.x() + width - actionsWidth, rect.y() + titleHeight + m_headerGap,
                                   actionsWidth, actionsHeight));
    }
    return titleHeight + m_headerGap + actionsHeight;
}

CardFlowLayout::CardFlowLayout(QWidget* parent) : ItemListLayout(parent) {}

// Example: 800 px gives 3 columns, 500 gives 2, 389 gives 1.
int CardFlowLayout::columnsFor(int width) {
    return width >= 600 ? 3 : width >= 390 ? 2 : 1;
}

QSize CardFlowLayout::sizeHint() const {
    return {600, heightForWidth(600)};
}

QSize CardFlowLayout::minimumSize() const {
    // One card height whenever there is a card, so a row is never squeezed below a card.
    return {0, m_items.isEmpty() ? 0 : kCardHeight};
}

// Counts every item, hidden or not. Example: 5 cards at 500 px make 2 columns and 3 rows, so 3 ×
// 230 + 2 × 16 = 722.
int CardFlowLayout::heightForWidth(int width) const {
    if (m_items.isEmpty()) {
        return 0;
    }
    const int columns = columnsFor(width);
    const int rows = (static_cast<int>(m_items.size()) + columns - 1) / columns;
    return rows * kCardHeight + (rows - 1) * kSpacing;
}

void CardFlowLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    const int columns = columnsFor(rect.width());
    // Example: 800 px and 3 columns give (800 − 32) / 3 = 256 px per card; the remainder of the
    // integer division stays unused at the right.
    const int cardWidth = (rect.width() - (columns - 1) * kSpacing) / columns;
    for (int i = 0; i < m_items.size(); ++i) {
        const int column = i % columns;
        const int row = i / columns;
        m_items[i]->setGeometry(QRect(rect.x() + column * (cardWidth + kSpacing),
                                      rect.y() + row * (kCardHeight + kSpacing), cardWidth, kCardHeight));
    }
}

}  // namespace pelmar

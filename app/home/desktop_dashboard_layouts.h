// Layouts of the folder dashboard that decide their arrangement from the width they are actually
// given, not from the window's width.
#pragma once

#include "home/item_list_layout.h"

namespace pelmar {

// Two parts: from `threshold` px the side part sits `gap` px to the right of the main part at
// `sideWidth` px; below it the side part goes `gap` px under the main part at full width.
class ResponsiveSplitLayout : public ItemListLayout {
  public:
    ResponsiveSplitLayout(int threshold, int sideWidth, int gap, QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSize() const override;
    int heightForWidth(int width) const override;
    void setGeometry(const QRect& rect) override;

  private:
    int arrange(const QRect& rect, bool apply) const;

    int m_threshold;
    int m_sideWidth;
    int m_gap;
};

// A header of a title and actions: from `threshold` px the title takes the free width and the
// actions follow on the same row; below it the title is above the actions, which are aligned right,
// `gap` px apart.
class ResponsiveHeaderLayout : public ResponsiveSplitLayout {
  public:
    ResponsiveHeaderLayout(int threshold, int gap, QWidget* parent = nullptr);

    void setGeometry(const QRect& rect) override;
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

  private:
    int arrangeHeader(const QRect& rect, bool apply) const;

    int m_headerThreshold;
    int m_headerGap;
};

// Cards of a fixed height in rows: 3 columns from 600 px, 2 from 390 px, else 1; each card is
// (width - (columns - 1) * spacing) / columns wide.
class CardFlowLayout : public ItemListLayout {
  public:
    static constexpr int kCardHeight = 230;
    static constexpr int kSpacing = 16;

    explicit CardFlowLayout(QWidget* parent = nullptr);

    static int columnsFor(int width);

    QSize sizeHint() const override;
    QSize minimumSize() const override;
    int heightForWidth(int width) const override;
    void setGeometry(const QRect& rect) override;
};

}  // namespace pelmar

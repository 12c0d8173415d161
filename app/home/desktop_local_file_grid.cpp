#include "home/desktop_local_file_grid.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include "l10n/app_strings.h"

namespace pelmar {
namespace {

// Tiles of one fixed size, as many per row as fit.
class TileLayout : public QLayout {
  public:
    explicit TileLayout(QWidget* parent) : QLayout(parent) { setContentsMargins(0, 0, 0, 0); }
    ~TileLayout() override { qDeleteAll(m_items); }

    void addItem(QLayoutItem* item) override { m_items.append(item); }
    int count() const override { return static_cast<int>(m_items.size()); }
    QLayoutItem* itemAt(int index) const override { return m_items.value(index); }
    QLayoutItem* takeAt(int index) override {
        return index >= 0 && index < m_items.size() ? m_items.takeAt(index) : nullptr;
    }
    QSize sizeHint() const override { return {DesktopLocalFileGrid::kTileWidth, heightForWidth(600)}; }
    QSize minimumSize() const override { return {DesktopLocalFileGrid::kTileWidth, 0}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override {
        if (m_items.isEmpty()) {
            return 0;
        }
        const int columns = columnsFor(width);
        const int rows = (static_cast<int>(m_items.size()) + columns - 1) / columns;
        return rows * DesktopLocalFileGrid::kTileHeight + (rows - 1) * DesktopLocalFileGrid::kTileSpacing;
    }
    void setGeometry(const QRect& rect) override {
        QLayout::setGeometry(rect);
        const int columns = columnsFor(rect.width());
        for (int i = 0; i < m_items.size(); ++i) {
            const int x = rect.x() + (i % columns) * (DesktopLocalFileGrid::kTileWidth +
                                                      DesktopLocalFileGrid::kTileSpacing);
            const int y = rect.y() + (i / columns) * (DesktopLocalFileGrid::kTileHeight +
                                                      DesktopLocalFileGrid::kTileSpacing);
            m_items[i]->setGeometry(
                QRect(x, y, DesktopLocalFileGrid::kTileWidth, DesktopLocalFileGrid::kTileHeight));
        }
    }

  private:
    static int columnsFor(int width) {
        return std::max(1, (width + DesktopLocalFileGrid::kTileSpacing) /
                               (DesktopLocalFileGrid::kTileWidth + DesktopLocalFileGrid::kTileSpacing));
    }
    QList<QLayoutItem*> m_items;
};

}  // namespace

DesktopLocalFileGrid::DesktopLocalFileGrid(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("localFileGrid"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    auto* toolbar = new QHBoxLayout;
    m_up = new QToolButton;
    m_up->setObjectName(QStringLiteral("gridUp"));
    m_up->setIcon(QApplication::style()->standardIcon(QStyle::SP_FileDialogToParent));
    m_up->setAutoRaise(true);
    connect(m_up, &QToolButton::clicked, this, &DesktopLocalFileGrid::upRequested);
    toolbar->addWidget(m_up);
    m_place = new QLabel;
    m_place->setObjectName(QStringLiteral("gridPlace"));
    m_place->setTextFormat(Qt::PlainText);
    toolbar->addWidget(m_place, 1);
    column->addLayout(toolbar);
    m_empty = new QLabel;
    m_empty->setObjectName(QStringLiteral("gridEmpty"));
    m_empty->setAlignment(Qt::AlignCenter);
    column->addWidget(m_empty);
    m_scroll = new QScrollArea;
    m_scroll->setObjectName(QStringLiteral("gridScroll"));
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    column->addWidget(m_scroll, 1);
}

ClickableFrame* DesktopLocalFileGrid::tile(const QString& path) const {
    for (ClickableFrame* tile : m_tileWidgets) {
        if (tile->property("path").toString() == path) {
            return tile;
        }
    }
    return nullptr;
}

void DesktopLocalFileGrid::setContent(const QString& place, const QList<LocalEntry>& entries, bool busy) {
    m_place->setText(place);
    if (entries == m_entries && m_tiles != nullptr) {
        return;
    }
    m_entries = entries;
    m_tileWidgets.clear();
    m_tiles = new QWidget;
    m_tiles->setObjectName(QStringLiteral("gridTiles"));
    auto* layout = new TileLayout(m_tiles);
    for (const LocalEntry& entry : entries) {
        auto* tile = new ClickableFrame;
        tile->setObjectName(QStringLiteral("fileTile"));
        tile->setProperty("path", entry.path);
        tile->setFixedSize(kTileWidth, kTileHeight);
        auto* tileColumn = new QVBoxLayout(tile);
        auto* icon = new QLabel;
        icon->setAlignment(Qt::AlignCenter);
        icon->setPixmap(QApplication::style()
                            ->standardIcon(entry.directory ? QStyle::SP_DirIcon
                                           : entry.link    ? QStyle::SP_FileLinkIcon
                                                           : QStyle::SP_FileIcon)
                            .pixmap(48, 48));
        tileColumn->addWidget(icon, 1);
        auto* name = new QLabel;
        name->setObjectName(QStringLiteral("fileTileName"));
        name->setTextFormat(Qt::PlainText);
        name->setAlignment(Qt::AlignCenter);
        name->setText(name->fontMetrics().elidedText(entry.name, Qt::ElideMiddle, kTileWidth - 16));
        name->setToolTip(entry.name);
        tileColumn->addWidget(name);
        connect(tile, &ClickableFrame::doubleClicked, this, [this, entry] { emit openRequested(entry); });
        layout->addWidget(tile);
        m_tileWidgets.append(tile);
    }
    m_scroll->setWidget(m_tiles);
    m_empty->setText(entries.isEmpty() && !busy ? AppStrings::current().text(QStringLiteral("emptyFolder"))
                                                : QString());
    m_empty->setVisible(entries.isEmpty() && !busy);
}

}  // namespace pelmar

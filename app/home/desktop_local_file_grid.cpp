/*
 * Shows one local folder's entries as fixed-size tiles in a scroll area, under a toolbar, with a
 * spinner while busy and a text for an empty folder. The owner passes each listing to setContent;
 * rebuildTiles replaces every tile only when the entries differ, and a new listing clears the
 * selection. The selection is a set of paths, changed by clicks with Shift or Ctrl/Cmd, a rubber
 * band dragged over empty space, keys and the context menu; refreshSelection redraws tiles and
 * toolbar from it. Actions leave as signals for the owner to carry out, and image tiles get
 * thumbnails read on a worker thread.
 */
#include "home/desktop_local_file_grid.h"
#include "home/item_list_layout.h"

#include <QApplication>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QImageReader>
#include <QPointer>
#include <QtConcurrent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QMenu>
#include <QMouseEvent>
#include <QStackedLayout>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include "l10n/app_strings.h"
#include "widgets/progress_spinner.h"

namespace pelmar {
namespace {

// Looks the key up in the current AppStrings table, filling named placeholders from values.
QString localized(const char* key, const QHash<QString, QString>& values = {}) {
    return AppStrings::current().text(QString::fromLatin1(key), values);
}

QIcon standardIcon(QStyle::StandardPixmap pixmap) {
    return QApplication::style()->standardIcon(pixmap);
}

// Tiles of one fixed size, as many per row as fit.
class TileLayout : public ItemListLayout {
  public:
    explicit TileLayout(QWidget* parent) : ItemListLayout(parent) {}

    // The preferred size assumes a width of 600 pixels; the real height comes from heightForWidth
    // once the width is known.
    QSize sizeHint() const override { return {DesktopLocalFileGrid::kTileWidth, heightForWidth(600)}; }
    QSize minimumSize() const override { return {DesktopLocalFileGrid::kTileWidth, 0}; }
    int heightForWidth(int width) const override {
        if (m_items.isEmpty()) {
            return 0;
        }
        // Example: 10 tiles in 3 columns make 4 rows, so the height is 4 tile heights plus 3
        // spacings, none after the last row.
        const int columns = columnsFor(width);
        const int rows = (static_cast<int>(m_items.size()) + columns - 1) / columns;
        return rows * DesktopLocalFileGrid::kTileHeight + (rows - 1) * DesktopLocalFileGrid::kTileSpacing;
    }
    void setGeometry(const QRect& rect) override {
        QLayout::setGeometry(rect);
        // Tile i goes to column i % columns and row i / columns, rows filled left to right, each
        // at the fixed tile size whatever width is left over.
        const int columns = columnsFor(rect.width());
        const int stepX = DesktopLocalFileGrid::kTileWidth + DesktopLocalFileGrid::kTileSpacing;
        const int stepY = DesktopLocalFileGrid::kTileHeight + DesktopLocalFileGrid::kTileSpacing;
        for (int i = 0; i < m_items.size(); ++i) {
            m_items[i]->setGeometry(QRect(rect.x() + (i % columns) * stepX, rect.y() + (i / columns) * stepY,
                                          DesktopLocalFileGrid::kTileWidth,
                                          DesktopLocalFileGrid::kTileHeight));
        }
    }

  private:
    static int columnsFor(int width) {
        // One spacing is added to the width because the last tile in a row needs none after it; at
        // least one column is returned, so a very narrow view still places tiles.
        return std::max(1, (width + DesktopLocalFileGrid::kTileSpacing) /
                               (DesktopLocalFileGrid::kTileWidth + DesktopLocalFileGrid::kTileSpacing));
    }
};

QToolButton* toolButton(const char* name, QStyle::StandardPixmap icon, const QString& tip) {
    auto* button = new QToolButton;
    button->setObjectName(QLatin1String(name));
    button->setIcon(standardIcon(icon));
    button->setToolTip(tip);
    button->setAutoRaise(true);
    return button;
}

}  // namespace

namespace {

// Thumbnails are scaled to fit a square of this side in pixels.
constexpr int kThumbnailSide = 56;
// Larger files are not read for a thumbnail: the symbol stays.
constexpr qint64 kThumbnailLargestFile = 64LL * 1024 * 1024;

bool isImagePath(const QString& path) {
    // Only these suffixes get thumbnails; heic is in fileIcon's image list but not here, so such
    // files keep the symbol.
    static const QStringList images{"png", "jpg", "jpeg", "gif", "webp", "bmp"};
    return images.contains(QFileInfo(path).suffix().toLower());
}

// The image scaled down to fit the tile, read off the UI thread; null when it cannot be read.
QImage readThumbnail(const QString& path) {
    QImageReader reader(path);
    // Applies the image's orientation metadata, so a rotated photo is shown upright.
    reader.setAutoTransform(true);
    const QSize size = reader.size();
    // A file whose image size cannot be read gives a null image, and the tile keeps its symbol.
    if (!size.isValid() || size.isEmpty()) {
        return {};
    }
    // Decoding straight to the scaled size keeps large images cheap; a 4000x3000 image fits 56x56
    // as 56x42.
    reader.setScaledSize(size.scaled(kThumbnailSide, kThumbnailSide, Qt::KeepAspectRatio));
    return reader.read();
}

// Replaces the symbol of an image's tile with the image itself once it has been read.
void showThumbnailWhenRead(QLabel* icon, const QString& path) {
    const QFileInfo info(path);
    // Folders, missing files and files over the 64 MiB limit are not read.
    if (!isImagePath(path) || !info.isFile() || info.size() > kThumbnailLargestFile) {
        return;
    }
    // The watcher is a child of the label and the slot is bound to the label, so a tile destroyed
    // before the read ends never receives the result.
    auto* watcher = new QFutureWatcher<QImage>(icon);
    QObject::connect(watcher, &QFutureWatcher<QImage>::finished, icon, [icon, watcher] {
        const QImage image = watcher->result();
        // Deferred deletion because the watcher is still emitting finished while this slot runs.
        watcher->deleteLater();
        if (!image.isNull()) {
            icon->setPixmap(QPixmap::fromImage(image));
            icon->setProperty("thumbnail", true);
        }
    });
    // The read runs on the global thread pool; finished is delivered on the label's thread, where
    // the pixmap is set.
    watcher->setFuture(QtConcurrent::run(readThumbnail, path));
}

}  // namespace

QIcon fileIcon(const QString& path) {
    const qsizetype dot = path.lastIndexOf(QLatin1Char('.'));
    // The extension is the text after the last dot, lower-cased; a path without a dot is compared
    // whole and so falls through to the generic file icon.
    const QString extension = (dot < 0 ? path : path.mid(dot + 1)).toLower();
    static const QStringList images{"png", "jpg", "jpeg", "gif", "webp", "bmp", "heic"};
    static const QStringList audio{"mp3", "wav", "flac", "m4a", "aac", "ogg"};
    static const QStringList video{"mp4", "mkv", "mov", "avi", "webm"};
    static const QStringList documents{"pdf", "doc", "docx", "xls", "xlsx", "ppt", "pptx", "txt"};
    static const QStringList archives{"zip", "7z", "rar", "tar", "gz"};
    if (images.contains(extension)) {
        return standardIcon(QStyle::SP_FileDialogContentsView);
    }
    if (audio.contains(extension)) {
        return standardIcon(QStyle::SP_MediaVolume);
    }
    if (video.contains(extension)) {
        return standardIcon(QStyle::SP_MediaPlay);
    }
    if (documents.contains(extension)) {
        return standardIcon(QStyle::SP_FileDialogDetailedView);
    }
    if (archives.contains(extension)) {
        return standardIcon(QStyle::SP_DriveFDIcon);
    }
    return standardIcon(QStyle::SP_FileIcon);
}

FileEntryCard::FileEntryCard(const LocalEntry& entry, QWidget* parent) : QFrame(parent), m_entry(entry) {
    setObjectName(QStringLiteral("fileTile"));
    // The path property names the tile's entry on the widget itself.
    setProperty("path", entry.path);
    setFixedSize(DesktopLocalFileGrid::kTileWidth, DesktopLocalFileGrid::kTileHeight);
    auto* column = new QVBoxLayout(this);
    auto* icon = new QLabel;
    icon->setObjectName(QStringLiteral("fileTileIcon"));
    icon->setAlignment(Qt::AlignCenter);
    icon->setPixmap(
        (entry.directory ? standardIcon(QStyle::SP_DirIcon) : fileIcon(entry.path)).pixmap(48, 48));
    column->addWidget(icon, 1);
    // Links and folders never get a thumbnail; other files may replace their symbol once the image
    // is read.
    if (!entry.directory && !entry.link) {
        showThumbnailWhenRead(icon, entry.path);
    }
    auto* name = new QLabel;
    name->setObjectName(QStringLiteral("fileTileName"));
    name->setTextFormat(Qt::PlainText);
    name->setAlignment(Qt::AlignCenter);
    name->setWordWrap(true);
    // Elides in the middle to about two lines of width, keeping the start and the extension
    // visible; the full name is the tooltip.
    name->setText(name->fontMetrics().elidedText(entry.name, Qt::ElideMiddle,
                                                 2 * (DesktopLocalFileGrid::kTileWidth - 16)));
    name->setToolTip(entry.name);
    column->addWidget(name);
    // Applies the unselected style so a new tile starts drawn as unselected.
    setSelected(false);
}

// Each call replaces the tile's whole style sheet; the selected property mirrors the state for
// property readers.
void FileEntryCard::setSelected(bool selected) {
    m_selected = selected;
    setProperty("selected", selected);
    setStyleSheet(selected
                      ? QStringLiteral("QFrame#fileTile { background: #E6EEFC; border: 1px solid #2864D9; "
                                       "border-radius: 12px; }")
                      : QStringLiteral("QFrame#fileTile { background: white; border: 1px solid transparent; "
                                       "border-radius: 12px; }"));
}

void FileEntryCard::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        // Only a left press is remembered, for the tap test on release; a right press asks for the
        // context menu at once, at the screen position.
        m_pressedAt = event->position().toPoint();
    } else if (event->button() == Qt::RightButton) {
        emit contextRequested(event->globalPosition().toPoint());
    }
    // The card takes the press: no rubber band starts on it.
    event->accept();
}

void FileEntryCard::mouseReleaseEvent(QMouseEvent* event) {
    // A tap: released where it was pressed. A press that became a drag selects nothing, so a drag
    // from a selected tile carries the whole selection.
    if (event->button() == Qt::LeftButton && m_pressedAt &&
        (event->position().toPoint() - *m_pressedAt).manhattanLength() < QApplication::startDragDistance()) {
        emit pressed(event->modifiers());
    }
    // Cleared on every release, so a release with no press on this card cannot emit pressed.
    m_pressedAt.reset();
    event->accept();
}

void FileEntryCard::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        emit doubleClicked();
    }
    event->accept();
}

// Builds the toolbar above a stacked body whose pages are the spinner (index 0), the tile scroll
// area (1) and the empty text (2); setContent chooses among them by these indexes.
DesktopLocalFileGrid::DesktopLocalFileGrid(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("localFileGrid"));
    setFocusPolicy(Qt::ClickFocus);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* inner = new QWidget;
    auto* column = new QVBoxLayout(inner);
    column->setContentsMargins(0, 0, 0, 0);
    // The whole view takes drops for the folder it shows.
    outer->addWidget(dropRegionFor(inner, QString()));

    auto* toolbar = new QHBoxLayout;
    m_up = toolButton("gridUp", QStyle::SP_FileDialogToParent, localized("goUp"));
    connect(m_up, &QToolButton::clicked, this, &DesktopLocalFileGrid::upRequested);
    toolbar->addWidget(m_up);
    m_place = new QLabel;
    m_place->setObjectName(QStringLiteral("gridPlace"));
    m_place->setTextFormat(Qt::PlainText);
    // The ignored horizontal policy lets a long place text shrink rather than widen the window;
    // setContent elides it to fit.
    m_place->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    toolbar->addWidget(m_place, 1);
    m_selectedText = new QLabel;
    m_selectedText->setObjectName(QStringLiteral("gridSelectedItems"));
    toolbar->addWidget(m_selectedText);
    m_trashSelection = toolButton("gridMoveToTrash", QStyle::SP_TrashIcon, localized("moveToTrash"));
    connect(m_trashSelection, &QToolButton::clicked, this, &DesktopLocalFileGrid::trashRequested);
    toolbar->addWidget(m_trashSelection);
    auto* trash = toolButton("gridTrash", QStyle::SP_DialogDiscardButton, localized("trash"));
    connect(trash, &QToolButton::clicked, this, &DesktopLocalFileGrid::openTrashRequested);
    toolbar->addWidget(trash);
    auto* fileManager =
        toolButton("gridOpenInFileManager", QStyle::SP_DirOpenIcon, localized("openInFileManager"));
    connect(fileManager, &QToolButton::clicked, this, &DesktopLocalFileGrid::openInFileManagerRequested);
    toolbar->addWidget(fileManager);
    column->addLayout(toolbar);

    auto* body = new QWidget;
    auto* stack = new QStackedLayout(body);
    m_spinner = new ProgressSpinner(32);
    auto* spinnerHolder = new QWidget;
    auto* spinnerColumn = new QVBoxLayout(spinnerHolder);
    spinnerColumn->addWidget(m_spinner, 0, Qt::AlignCenter);
    stack->addWidget(spinnerHolder);
    m_scroll = new QScrollArea;
    m_scroll->setObjectName(QStringLiteral("gridScroll"));
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    // The scroll area takes no focus, so the shortcuts in keyPressEvent reach the grid.
    m_scroll->setFocusPolicy(Qt::NoFocus);
    stack->addWidget(m_scroll);
    m_empty = new QLabel;
    m_empty->setObjectName(QStringLiteral("gridEmpty"));
    m_empty->setAlignment(Qt::AlignCenter);
    stack->addWidget(m_empty);
    column->addWidget(body, 1);
    // Hides the selection count and the trash button until something is selected.
    refreshSelection();
}

NativeFileDropRegion* DesktopLocalFileGrid::dropRegionFor(QWidget* child, const QString& directory) {
    // The callbacks hold a guarded pointer, so a drop arriving after the grid is gone emits
    // nothing.
    QPointer<DesktopLocalFileGrid> self(this);
    // An empty directory stands for the folder the view shows at the time of the drop.
    const auto target = [self, directory] {
        // Read at drop time, so the whole-view region made in the constructor follows every later
        // setContent.
        return directory.isEmpty() && self ? self->m_directory : directory;
    };
    auto* region = new NativeFileDropRegion(
        child, localized("dropFilesHere"), true,
        [self, target](QString path) -> QCoro::Task<> {
            if (self) {
                emit self->pathDropped(path, target());
            }
            co_return;
        },
        [self, target](QString name, QByteArray contents) -> QCoro::Task<> {
            if (self) {
                emit self->streamDropped(name, contents, target());
            }
            co_return;
        },
        [self](QString message) {
            if (self) {
                emit self->dropFailed(message);
            }
        });
    region->setObjectName(directory.isEmpty() ? QStringLiteral("gridDropRegion")
                                              : QStringLiteral("tileDropRegion"));
    return region;
}

// Linear search by path; null when no tile shows it.
FileEntryCard* DesktopLocalFileGrid::tile(const QString& path) const {
    for (FileEntryCard* card : m_cards) {
        if (card->entry().path == path) {
            return card;
        }
    }
    return nullptr;
}

void DesktopLocalFileGrid::setContent(const QString& directory, const QString& place,
                                      const QList<LocalEntry>& entries, bool busy, bool newListing) {
    m_directory = directory;
    m_place->setText(
        m_place->fontMetrics().elidedText(place, Qt::ElideRight, std::max(60, m_place->width())));
    m_place->setToolTip(place);
    m_up->setEnabled(!busy);
    // Only a new listing resets selection and anchor; a refresh of the same listing keeps them.
    if (newListing) {
        m_selection.clear();
        m_anchor.reset();
    }
    // Tiles are rebuilt only when the entries changed or none exist yet, so an unchanged listing
    // keeps its tiles, thumbnails and scroll position.
    if (entries != m_entries || m_tiles == nullptr) {
        m_entries = entries;
        rebuildTiles();
    }
    // The stack is reached through the body widget that holds the scroll area.
    auto* stack = static_cast<QStackedLayout*>(m_scroll->parentWidget()->layout());
    m_empty->setText(localized("emptyFolder"));
    // Busy takes precedence: the spinner shows even when the entries are empty.
    stack->setCurrentIndex(busy ? 0 : entries.isEmpty() ? 2 : 1);
    refreshSelection();
}

void DesktopLocalFileGrid::rebuildTiles() {
    // setWidget below deletes the previous tiles widget with all its cards, so the card list is
    // emptied first and refilled.
    m_cards.clear();
    // Marquee points belong to the old tiles widget, so a band in progress is dropped.
    m_marqueeStart.reset();
    m_marqueeEnd.reset();
    m_tiles = new QWidget;
    m_tiles->setObjectName(QStringLiteral("gridTiles"));
    // The filter sees only presses on empty space, since each card accepts its own mouse events.
    m_tiles->installEventFilter(this);
    auto* layout = new TileLayout(m_tiles);
    QPointer<DesktopLocalFileGrid> self(this);
    for (int i = 0; i < m_entries.size(); ++i) {
        const LocalEntry entry = m_entries[i];
        auto* card = new FileEntryCard(entry);
        // The handlers capture the entry's index, which stays valid because any change of entries
        // rebuilds every card.
        connect(card, &FileEntryCard::pressed, this,
                [this, i](Qt::KeyboardModifiers modifiers) { selectEntry(i, modifiers); });
        connect(card, &FileEntryCard::doubleClicked, this, [this, entry] { emit openRequested(entry); });
        connect(card, &FileEntryCard::contextRequested, this,
                [this, i](QPoint position) { showEntryMenu(i, position); });
        // A tile of the selection drags the whole selection; any other tile drags itself.
        new NativeFileDraggable(card, [self, entry]() {
            QList<DragItem> items;
            if (self && self->m_selection.contains(entry.path)) {
                for (const LocalEntry& selected : self->selectedEntries()) {
                    items.append(DragItem{selected.path});
                }
            } else {
                items.append(DragItem{entry.path});
            }
            return items;
        });
        m_cards.append(card);
        // A folder's card is wrapped in a drop region aimed at that folder, sized like a tile, and
        // the region is what the layout places.
        if (entry.directory) {
            QWidget* region = dropRegionFor(card, entry.path);
            region->setFixedSize(kTileWidth, kTileHeight);
            layout->addWidget(region);
        } else {
            layout->addWidget(card);
        }
    }
    // Created after the cards so it lies above them; it lets mouse events pass through to the
    // tiles widget.
    m_band = new QWidget(m_tiles);
    m_band->setObjectName(QStringLiteral("marqueeBand"));
    m_band->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_band->setStyleSheet(QStringLiteral("background: rgba(40, 100, 217, 50); border: 1px solid #2864D9;"));
    m_band->hide();
    m_scroll->setWidget(m_tiles);
}

// Entries come in listing order, not click order, and only paths still in the listing appear.
QList<LocalEntry> DesktopLocalFileGrid::selectedEntries() const {
    QList<LocalEntry> selected;
    for (const LocalEntry& entry : m_entries) {
        if (m_selection.contains(entry.path)) {
            selected.append(entry);
        }
    }
    return selected;
}

// Shift with an anchor selects the inclusive range between anchor and click and keeps the anchor;
// adding Ctrl/Cmd joins that range to the current selection. Example: anchor 2, Shift-click 5
// selects entries 2 to 5. Ctrl/Cmd alone toggles one entry and moves the anchor; a plain click
// selects only that entry.
void DesktopLocalFileGrid::selectEntry(int index, Qt::KeyboardModifiers modifiers) {
    if (index < 0 || index >= m_entries.size()) {
        return;
    }
    setFocus(Qt::MouseFocusReason);
    const bool additive = modifiers & (Qt::ControlModifier | Qt::MetaModifier);
    const bool range = modifiers & Qt::ShiftModifier;
    const QString path = m_entries[index].path;
    if (range && m_anchor) {
        QSet<QString> ranged;
        for (int i = std::min(*m_anchor, index); i <= std::max(*m_anchor, index); ++i) {
            ranged.insert(m_entries[i].path);
        }
        m_selection = additive ? m_selection.unite(ranged) : ranged;
    } else if (additive) {
        if (m_selection.contains(path)) {
            m_selection.remove(path);
        } else {
            m_selection.insert(path);
        }
        m_anchor = index;
    } else {
        m_selection = {path};
        m_anchor = index;
    }
    refreshSelection();
}

void DesktopLocalFileGrid::selectAll() {
    m_selection.clear();
    for (const LocalEntry& entry : m_entries) {
        m_selection.insert(entry.path);
    }
    // The anchor moves to the first entry, so a following Shift-click ranges from the top.
    m_anchor = m_entries.isEmpty() ? std::nullopt : std::optional<int>(0);
    refreshSelection();
}

void DesktopLocalFileGrid::clearSelection() {
    m_selection.clear();
    refreshSelection();
}

// Takes the paths as given and leaves the anchor untouched.
void DesktopLocalFileGrid::setSelection(const QSet<QString>& paths) {
    m_selection = paths;
    refreshSelection();
}

void DesktopLocalFileGrid::refreshSelection() {
    // Only tiles whose state changed are restyled, since setSelected replaces a style sheet each
    // call.
    for (FileEntryCard* card : m_cards) {
        const bool selected = m_selection.contains(card->entry().path);
        if (card->isSelected() != selected) {
            card->setSelected(selected);
        }
    }
    const bool any = !m_selection.isEmpty();
    m_selectedText->setVisible(any);
    m_selectedText->setText(
        localized("selectedItems", {{QStringLiteral("count"), QString::number(m_selection.size())}}));
    m_trashSelection->setVisible(any);
}

void DesktopLocalFileGrid::showEntryMenu(int index, QPoint globalPosition) {
    if (index < 0 || index >= m_entries.size()) {
        return;
    }
    // A right-click outside the selection first makes that entry the only selection; inside it,
    // the menu acts on the whole selection.
    if (!m_selection.contains(m_entries[index].path)) {
        m_selection = {m_entries[index].path};
        m_anchor = index;
        refreshSelection();
    }
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("entryMenu"));
    // The menu deletes itself once closed.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QPointer<DesktopLocalFileGrid> self(this);
    // Re-reads the selection when an action fires, so Open and Rename do nothing if the grid is
    // gone or the selection no longer holds exactly one entry.
    const auto single = [self]() -> std::optional<LocalEntry> {
        if (!self) {
            return std::nullopt;
        }
        const QList<LocalEntry> selected = self->selectedEntries();
        return selected.size() == 1 ? std::optional<LocalEntry>(selected.first()) : std::nullopt;
    };
    const auto add = [&](const char* value, QStyle::StandardPixmap icon, const char* key,
                         std::function<void()> run) {
        QAction* action = menu->addAction(standardIcon(icon), localized(key));
        // The data carries a fixed value per action, independent of the localized text.
        action->setData(QLatin1String(value));
        connect(action, &QAction::triggered, this, std::move(run));
    };
    // Open and Rename are offered only for exactly one selected entry.
    if (selectedEntries().size() == 1) {
        add("open", QStyle::SP_DialogOpenButton, "open", [this, single] {
            if (const auto entry = single()) {
                emit openRequested(*entry);
            }
        });
        add("rename", QStyle::SP_FileDialogDetailedView, "rename", [this, single] {
            if (const auto entry = single()) {
                emit renameRequested(*entry);
            }
        });
    }
    add("trash", QStyle::SP_TrashIcon, "moveToTrash", [this] { emit trashRequested(); });
    add("selectAll", QStyle::SP_DialogApplyButton, "selectAll", [this] { selectAll(); });
    add("properties", QStyle::SP_MessageBoxInformation, "properties", [this] { emit propertiesRequested(); });
    menu->popup(globalPosition);
}

bool DesktopLocalFileGrid::tileLaidOut(const FileEntryCard* card) const {
    // Only tiles on screen count: one scrolled out of view is never caught by the band.
    const QRect visible(m_tiles->mapFrom(m_scroll->viewport(), QPoint(0, 0)), m_scroll->viewport()->size());
    const QRect rect(card->mapTo(m_tiles, QPoint(0, 0)), card->size());
    return card->isVisible() && visible.intersects(rect);
}

bool DesktopLocalFileGrid::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_tiles) {
        // Presses, moves and releases on the tiles widget are all consumed here; a right press on
        // empty space does nothing.
        switch (event->type()) {
            case QEvent::MouseButtonPress: {
                auto* mouse = static_cast<QMouseEvent*>(event);
                if (mouse->button() == Qt::LeftButton) {
                    startMarquee(mouse->position().toPoint(), mouse->modifiers());
                }
                return true;
            }
            case QEvent::MouseMove:
                updateMarquee(static_cast<QMouseEvent*>(event)->position().toPoint());
                return true;
            case QEvent::MouseButtonRelease:
                endMarquee();
                return true;
            default:
                break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void DesktopLocalFileGrid::startMarquee(QPoint position, Qt::KeyboardModifiers modifiers) {
    // A press inside a visible card's rectangle starts no band.
    for (FileEntryCard* card : m_cards) {
        if (tileLaidOut(card) && QRect(card->mapTo(m_tiles, QPoint(0, 0)), card->size()).contains(position)) {
            return;
        }
    }
    setFocus(Qt::MouseFocusReason);
    const bool additive = modifiers & (Qt::ControlModifier | Qt::MetaModifier);
    m_marqueeStart = position;
    m_marqueeEnd = position;
    // With Ctrl/Cmd the current selection becomes the base the band adds to; without it the
    // selection is cleared at once.
    m_marqueeBase = additive ? m_selection : QSet<QString>();
    if (!additive) {
        m_selection.clear();
        refreshSelection();
    }
}

void DesktopLocalFileGrid::updateMarquee(QPoint position) {
    if (!m_marqueeStart) {
        return;
    }
    // Normalized so the band has a positive size whichever way the drag goes.
    const QRect band = QRect(*m_marqueeStart, position).normalized();
    // Each move starts again from the base, so tiles the band leaves drop back out.
    QSet<QString> selection = m_marqueeBase;
    for (FileEntryCard* card : m_cards) {
        if (!tileLaidOut(card)) {
            continue;
        }
        const QRect c(card->mapTo(m_tiles, QPoint(0, 0)), card->size());
        // Strict overlap: rectangles that only touch do not catch.
        const int bandRight = band.x() + band.width();
        const int bandBottom = band.y() + band.height();
        const int cardRight = c.x() + c.width();
        const int cardBottom = c.y() + c.height();
        if (bandRight > c.x() && band.x() < cardRight && bandBottom > c.y() && band.y() < cardBottom) {
            selection.insert(card->entry().path);
        }
    }
    m_marqueeEnd = position;
    m_selection = selection;
    m_band->setGeometry(band);
    m_band->show();
    m_band->raise();
    refreshSelection();
}

// The band's selection stays; only the band's state and drawing are cleared.
void DesktopLocalFileGrid::endMarquee() {
    if (!m_marqueeStart) {
        return;
    }
    m_marqueeStart.reset();
    m_marqueeEnd.reset();
    m_marqueeBase.clear();
    m_band->hide();
}

// The band's current rectangle in tiles coordinates, none while no drag is under way.
std::optional<QRect> DesktopLocalFileGrid::marqueeRect() const {
    if (!m_marqueeStart || !m_marqueeEnd) {
        return std::nullopt;
    }
    return QRect(*m_marqueeStart, *m_marqueeEnd).normalized();
}

void DesktopLocalFileGrid::keyPressEvent(QKeyEvent* event) {
    // Auto-repeat is passed on, so holding Delete sends a single trash request.
    if (event->isAutoRepeat()) {
        event->ignore();
        return;
    }
    const bool command = event->modifiers() & (Qt::ControlModifier | Qt::MetaModifier);
    if (event->key() == Qt::Key_A && command) {
        selectAll();
    } else if (event->key() == Qt::Key_Escape) {
        clearSelection();  // the anchor stays, so Shift still ranges from it
    } else if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
               selectedEntries().size() == 1) {
        emit openRequested(selectedEntries().first());
    } else if (event->key() == Qt::Key_Delete && !m_selection.isEmpty()) {
        emit trashRequested();
    } else {
        // Unhandled keys are ignored so the parent widget receives them.
        event->ignore();
        return;
    }
    event->accept();
}

}  // namespace pelmar

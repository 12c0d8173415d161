/*
 * Shows a device folder's photos and videos as square tiles under group headers, with search,
 * grouping modes, favorites and a privacy and cache settings dialog. The constructor builds a
 * spinner page and a content page and starts load(). That awaits the shared MediaLibraryStore,
 * lists the folder with or without locations, and creates the thumbnail cache and loader before
 * showing the content. rebuild() turns items() into groups for the model; the delegate paints them
 * and asks the loader for the thumbnails of tiles it paints. m_inputGeneration lets setInputs void
 * listings still in flight, and the viewport's event filter routes clicks to open() or
 * toggleFavorite().
 */
#include "home/media_library_grid.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QLineEdit>
#include <QListView>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedLayout>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QToolButton>
#include <QToolTip>
#include <QVBoxLayout>

#include "home/native_file_drag_drop.h"
#include "l10n/app_locale_controller.h"
#include "l10n/app_strings.h"
#include "l10n/l10n_text.h"
#include "files/remote_file_protocol.h"
#include "viewers/media_library_model.h"
#include "viewers/media_library_store.h"
#include "viewers/media_thumbnail_loader.h"
#include "viewers/remote_image_cache_service.h"
#include "widgets/dialog_answer.h"
#include "widgets/progress_spinner.h"

namespace pelmar {
namespace {

// Source texts that literal() and L10nText render in the current language; kFavorite also labels
// the favorites mode button.
const QString kNothingToShow = QStringLiteral("표시할 사진이나 동영상이 없습니다.");
const QString kFavorite = QStringLiteral("즐겨찾기");
const QString kRemoveFavorite = QStringLiteral("즐겨찾기 해제");
// Pixel height of a group header row.
constexpr int kHeaderHeight = 36;

// Looks up the text in the current AppStrings.
QString literal(const QString& text) {
    return AppStrings::current().literal(text);
}

// The side of a square tile for a view this wide: as many columns as fit at most 190 px each.
int tileSide(int width) {
    // Subtracting one gap leaves room for the gap on the far edge; at least 1 keeps the division
    // sound for a zero-width viewport.
    const int usable = std::max(1, width - MediaLibraryGrid::kTileGap);
    // Rounds up, so columns never come out wider than kMaxTileSize. For instance, were
    // kMaxTileSize plus kTileGap 200, a usable width of 750 gives 4 columns.
    const int columns = std::max(1, (usable + MediaLibraryGrid::kMaxTileSize + MediaLibraryGrid::kTileGap - 1) /
                                        (MediaLibraryGrid::kMaxTileSize + MediaLibraryGrid::kTileGap));
    // The result never drops below 24 px, however narrow the view.
    return std::max(24, usable / columns - MediaLibraryGrid::kTileGap);
}

// Paints each model row: a header as bold text, an item as a rounded tile with its thumbnail, a
// play badge for videos, a favorite star and, when enabled, a location pin.
class MediaTileDelegate : public QStyledItemDelegate {
  public:
    // The loader and the location setting arrive as functions so the delegate always reads the
    // grid's current ones; makeImages replaces the loader over time.
    MediaTileDelegate(QListView* view, MediaLibraryModel* model, std::function<MediaThumbnailLoader*()> loader,
                      std::function<bool()> showLocation)
        : QStyledItemDelegate(view),
          m_view(view),
          m_model(model),
          m_loader(std::move(loader)),
          m_showLocation(std::move(showLocation)) {}

    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const override {
        const int width = m_view->viewport()->width();
        // A header spans the viewport minus a gap on each side, so wrapping puts it on a row of
        // its own.
        if (m_model->row(index.row()).header) {
            return {std::max(1, width - 2 * MediaLibraryGrid::kTileGap), kHeaderHeight};
        }
        const int side = tileSide(width);
        return {side, side};
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        const MediaLibraryModel::Row& row = m_model->row(index.row());
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        if (row.header) {
            QFont font = option.font;
            font.setBold(true);
            // Headers use a bold font 15% larger than the item font.
            font.setPointSizeF(font.pointSizeF() * 1.15);
            painter->setFont(font);
            painter->setPen(QColor(0x202124));
            painter->drawText(option.rect.adjusted(2, 0, 0, 0), Qt::AlignLeft | Qt::AlignBottom,
                              index.data().toString());
            painter->restore();
            return;
        }
        const QRect tile = option.rect;
        // Clipping to the rounded rectangle keeps the thumbnail and every overlay inside the
        // corners.
        QPainterPath clip;
        clip.addRoundedRect(tile, 6, 6);
        painter->setClipPath(clip);
        painter->fillRect(tile, QColor(0xE8EAED));
        MediaThumbnailLoader* loader = m_loader();
        const MediaLibraryItem& item = *row.item;
        const MediaThumbnailLoader::State state =
            loader != nullptr ? loader->state(row.key) : MediaThumbnailLoader::State::none;
        if (state == MediaThumbnailLoader::State::ready) {
            const QImage image = loader->image(row.key);
            // Expanding scaling covers the whole tile and centres the image, and the clip crops
            // the rest: a 400x300 image in a 150x150 tile becomes 200x150, shifted 25 px left.
            const QSize covered = image.size().scaled(tile.size(), Qt::KeepAspectRatioByExpanding);
            const QRect target(tile.center() - QPoint(covered.width() / 2, covered.height() / 2), covered);
            painter->drawImage(target, image);
        } else if (state == MediaThumbnailLoader::State::failed) {
            const QIcon broken = m_view->style()->standardIcon(QStyle::SP_MessageBoxWarning);
            broken.paint(painter, QRect(tile.center() - QPoint(12, 12), QSize(24, 24)));
        } else {
            if (loader != nullptr) {
                loader->request(row.key, item.entry);  // only tiles in sight are painted
            }
            painter->setPen(QPen(QColor(0x9AA0A6), 2));
            // QPainter angles are in sixteenths of a degree: the arc starts at 90° and runs 270°,
            // a three-quarter ring.
            painter->drawArc(QRect(tile.center() - QPoint(8, 8), QSize(16, 16)), 90 * 16, 270 * 16);
        }
        // The video badge is a translucent circle with a white play triangle on top of the
        // thumbnail.
        if (item.entry.previewAction == RemotePreviewAction::video) {
            const QRect circle(tile.center() - QPoint(18, 18), QSize(36, 36));
            painter->setPen(Qt::NoPen);
            painter->setBrush(QColor(0, 0, 0, 120));
            painter->drawEllipse(circle);
            painter->setBrush(Qt::white);
            const QPointF c = circle.center();
            painter->drawPolygon(QPolygonF{c + QPointF(-6, -9), c + QPointF(-6, 9), c + QPointF(10, 0)});
        }
        // starRect also serves helpEvent and the event filter, so the painted star, its tooltip
        // and its click area coincide.
        const QRect star = MediaLibraryGrid::starRect(tile);
        painter->setPen(Qt::NoPen);
        painter->setBrush(QColor(0, 0, 0, 90));
        painter->drawEllipse(star);
        QFont starFont = option.font;
        starFont.setPixelSize(18);
        painter->setFont(starFont);
        painter->setPen(item.favorite ? QColor(0xFFC107) : Qt::white);
        painter->drawText(star, Qt::AlignCenter, item.favorite ? QStringLiteral("★") : QStringLiteral("☆"));
        // The pin needs the setting and both coordinates; entries listed without locations carry
        // none.
        if (m_showLocation() && item.entry.latitude && item.entry.longitude) {
            const QPointF tip(tile.left() + 16, tile.bottom() - 6);
            painter->setPen(Qt::NoPen);
            painter->setBrush(QColor(0xD93025));
            painter->drawEllipse(QPointF(tip.x(), tip.y() - 14), 7, 7);
            painter->drawPolygon(QPolygonF{tip, tip + QPointF(-6, -11), tip + QPointF(6, -11)});
            painter->setBrush(Qt::white);
            painter->drawEllipse(QPointF(tip.x(), tip.y() - 14), 2.5, 2.5);
        }
        painter->restore();
    }

    // Over a star, the tooltip offers to add or remove the favorite depending on the current
    // state; headers and the rest of the tile fall back to the default tooltip.
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override {
        const MediaLibraryModel::Row& row = m_model->row(index.row());
        if (row.item && MediaLibraryGrid::starRect(option.rect).contains(event->pos())) {
            QToolTip::showText(event->globalPos(), literal(row.item->favorite ? kRemoveFavorite : kFavorite), view);
            return true;
        }
        return QStyledItemDelegate::helpEvent(event, view, option, index);
    }

  private:
    QListView* m_view;
    MediaLibraryModel* m_model;
    std::function<MediaThumbnailLoader*()> m_loader;
    std::function<bool()> m_showLocation;
};

}  // namespace

// The outer stack holds page 0, a centred spinner, and page 1, the search, mode and tile content;
// load() switches to page 1 once the store is ready.
MediaLibraryGrid::MediaLibraryGrid(PeerFiles service, QString deviceId,
                                   QString rootId, QList<RemoteEntry> entries, OpenAction openPhoto,
                                   OpenAction openVideo, Options options, QWidget* parent)
    : QWidget(parent),
      m_service(std::move(service)),
      m_deviceId(std::move(deviceId)),
      m_rootId(std::move(rootId)),
      m_entries(std::move(entries)),
      m_openPhoto(std::move(openPhoto)),
      m_openVideo(std::move(openVideo)),
      m_options(std::move(options)) {
    setObjectName(QStringLiteral("mediaLibraryGrid"));
    // An empty supportFolder option means the application's support folder.
    if (m_options.supportFolder.isEmpty()) {
        m_options.supportFolder = AppLocaleController::applicationSupportFolder();
    }
    m_stack = new QStackedLayout(this);
    auto* waiting = new QWidget;
    auto* waitingColumn = new QVBoxLayout(waiting);
    waitingColumn->addWidget(new ProgressSpinner(32), 0, Qt::AlignCenter);
    m_stack->addWidget(waiting);

    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    auto* searchRow = new QHBoxLayout;
    m_searchField = new QLineEdit;
    m_searchField->setObjectName(QStringLiteral("mediaSearch"));
    m_searchField->setPlaceholderText(literal(QStringLiteral("파일명 또는 앨범 검색")));
    m_searchField->addAction(style()->standardIcon(QStyle::SP_FileDialogContentsView), QLineEdit::LeadingPosition);
    // setSearchText writes the field back only when the text differs, so this connection does not
    // loop.
    connect(m_searchField, &QLineEdit::textChanged, this, &MediaLibraryGrid::setSearchText);
    searchRow->addWidget(m_searchField, 1);
    auto* settings = new QToolButton;
    settings->setObjectName(QStringLiteral("mediaSettings"));
    settings->setIcon(style()->standardIcon(QStyle::SP_FileDialogDetailedView));
    settings->setToolTip(literal(QStringLiteral("개인정보 및 캐시 설정")));
    connect(settings, &QToolButton::clicked, this, [this] { editSettings(); });
    searchRow->addWidget(settings);
    column->addLayout(searchRow);

    auto* modeRow = new QHBoxLayout;
    modeRow->setSpacing(0);
    m_modes = new QButtonGroup(this);
    // Each button's id is the mode's int value, so idClicked maps straight back to a
    // MediaGroupMode.
    const QList<std::pair<MediaGroupMode, QString>> modes = {{MediaGroupMode::year, QStringLiteral("연도")},
                                                             {MediaGroupMode::month, QStringLiteral("월")},
                                                             {MediaGroupMode::day, QStringLiteral("일")},
                                                             {MediaGroupMode::album, QStringLiteral("앨범")},
                                                             {MediaGroupMode::favorites, kFavorite}};
    for (const auto& [mode, text] : modes) {
        auto* button = new QPushButton(literal(text));
        button->setObjectName(QStringLiteral("mediaMode%1").arg(int(mode)));
        button->setCheckable(true);
        // The button matching the grid's starting mode starts checked.
        button->setChecked(mode == m_mode);
        if (mode == MediaGroupMode::favorites) {
            button->setText(QStringLiteral("☆ ") + literal(text));
        }
        m_modes->addButton(button, int(mode));
        modeRow->addWidget(button);
    }
    modeRow->addStretch(1);
    connect(m_modes, &QButtonGroup::idClicked, this, [this](int id) { setMode(MediaGroupMode(id)); });
    column->addLayout(modeRow);

    auto* groupsHost = new QWidget;
    // Page 0 is the tile view, page 1 the empty-state text; rebuild finds this layout through
    // m_view's parent, so the view must stay a direct child of groupsHost.
    auto* groupsStack = new QStackedLayout(groupsHost);
    m_model = new MediaLibraryModel(this);
    m_view = new QListView;
    m_view->setObjectName(QStringLiteral("mediaTiles"));
    m_view->setViewMode(QListView::IconMode);
    m_view->setFlow(QListView::LeftToRight);
    m_view->setWrapping(true);
    m_view->setResizeMode(QListView::Adjust);
    // Tiles neither move nor select: clicks are handled by the viewport event filter.
    m_view->setMovement(QListView::Static);
    m_view->setSpacing(kTileGap / 2);
    // Item sizes differ, because headers are wide strips and tiles are squares.
    m_view->setUniformItemSizes(false);
    m_view->setSelectionMode(QAbstractItemView::NoSelection);
    m_view->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_view->setFrameShape(QFrame::NoFrame);
    m_view->setMouseTracking(true);
    m_view->setModel(m_model);
    m_view->setItemDelegate(new MediaTileDelegate(
        m_view, m_model, [this] { return m_thumbnails; },
        [this] { return m_store != nullptr && m_store->settings().showLocation; }));
    // The filter records presses and turns short clicks into open or favorite actions.
    m_view->viewport()->installEventFilter(this);
    // A tile dragged out of the window becomes its file.
    new NativeFileDraggable(m_view->viewport(), [this]() -> QList<DragItem> {
        // Uses the press point the event filter recorded; with no press or no transfer service
        // nothing is dragged.
        if (!m_pressedAt || m_options.transfers == nullptr) {
            return {};
        }
        const QModelIndex index = m_view->indexAt(*m_pressedAt);
        // Headers have no item, so pressing on one starts no drag.
        if (!index.isValid() || !m_model->row(index.row()).item) {
            return {};
        }
        return {DragItem::remote(m_options.transfers, m_deviceId, m_rootId, m_model->row(index.row()).item->entry)};
    });
    groupsStack->addWidget(m_view);
    m_empty = new L10nText(kNothingToShow);
    m_empty->setObjectName(QStringLiteral("mediaEmpty"));
    m_empty->setAlignment(Qt::AlignCenter);
    groupsStack->addWidget(m_empty);
    column->addWidget(groupsHost, 1);
    m_stack->addWidget(content);

    // Single-shot timer that batches rebuilds requested by scheduleRebuild into one, at most 50 ms
    // later.
    m_rebuildTimer = new QTimer(this);
    m_rebuildTimer->setSingleShot(true);
    m_rebuildTimer->setInterval(50);
    connect(m_rebuildTimer, &QTimer::timeout, this, &MediaLibraryGrid::rebuild);
    // load() runs on its own; the constructor does not wait for it.
    load();
}

MediaLibraryGrid::~MediaLibraryGrid() = default;

std::shared_ptr<RemoteImageCacheService> MediaLibraryGrid::images() const {
    // Null until load or applySettings has created a thumbnail loader.
    return m_thumbnails != nullptr ? m_thumbnails->images() : nullptr;
}

QRect MediaLibraryGrid::starRect(const QRect& tile) {
    // A 28 px square 4 px below the tile's top, ending 3 px left of its right edge: for a tile
    // from (0,0) of size 150, right() is 149, so the star spans x 118 to 145.
    return QRect(tile.right() - 31, tile.top() + 4, 28, 28);
}

void MediaLibraryGrid::setInputs(QString deviceId, QString rootId, QList<RemoteEntry> entries) {
    // A new place needs a new cache and loader, since the loader is bound to a device and root.
    const bool placeChanged = deviceId != m_deviceId || rootId != m_rootId;
    m_deviceId = std::move(deviceId);
    m_rootId = std::move(rootId);
    m_entries = std::move(entries);
    // The old own listing belonged to the old inputs, and the new entries are shown until a new
    // listing arrives.
    m_ownListing.reset();
    // Bumping the generation makes load and applySettings ignore listings they started for the old
    // inputs.
    ++m_inputGeneration;
    // A non-null loader means load has finished, so m_store, which makeImages reads, is set.
    if (placeChanged && m_thumbnails != nullptr) {
        makeImages();
    }
    rebuild();
}

void MediaLibraryGrid::setMode(MediaGroupMode mode) {
    m_mode = mode;
    // Keeps the checked button in step when the mode is set from code.
    if (QAbstractButton* button = m_modes->button(int(mode))) {
        button->setChecked(true);
    }
    rebuild();
}

void MediaLibraryGrid::setSearchText(const QString& text) {
    m_search = text;
    if (m_searchField->text() != text) {
        m_searchField->setText(text);
    }
    rebuild();
}

QList<MediaLibraryItem> MediaLibraryGrid::items() const {
    if (m_store == nullptr) {
        return {};
    }
    // Empty until the store has loaded; the grid's own listing takes precedence over the entries
    // it was given.
    return mediaLibraryItems(m_ownListing.value_or(m_entries), *m_store, m_deviceId, m_rootId, m_mode, m_search);
}

QList<MediaLibraryGroup> MediaLibraryGrid::groups() const {
    return groupMediaItems(items(), m_mode);
}

QString MediaLibraryGrid::emptyText() const {
    // isVisibleTo(this) reflects the empty page being current, even while the grid itself is
    // hidden.
    return m_empty->isVisibleTo(this) ? m_empty->sourceText() : QString();
}

// Lists the folder again, asking for locations only when includeLocation is set. Returns nullopt
// when there is no request service or the call throws.
QCoro::Task<std::optional<QList<RemoteEntry>>> MediaLibraryGrid::listOwn(bool includeLocation) {
    std::optional<QList<RemoteEntry>> listed;
    if (!m_service.requests) {
        co_return listed;
    }
    try {
        // The local copy keeps the service alive across the await.
        const std::shared_ptr<RemoteFileProtocol> service = m_service.requests;
        auto listing = service->listEntries(QString(), m_deviceId, true, m_rootId, includeLocation);
        listed = co_await std::move(listing);
    } catch (...) {
        // The library's entries stand in for the grid's own listing.
    }
    co_return listed;
}

QCoro::Task<> MediaLibraryGrid::load() {
    QPointer<MediaLibraryGrid> self(this);
    auto loading = MediaLibraryStore::shared(m_options.supportFolder);
    std::shared_ptr<MediaLibraryStore> store = co_await std::move(loading);
    // The grid may be destroyed while awaiting, so every resumption checks self before touching
    // members.
    if (!self) {
        co_return;
    }
    // Captured before listing, so a setInputs call during the await discards the stale result.
    const quint64 generation = m_inputGeneration;
    auto listing = listOwn(store->settings().showLocation);
    std::optional<QList<RemoteEntry>> listed = co_await std::move(listing);
    if (!self) {
        co_return;
    }
    // The store is kept even when the listing is stale, so the grid still works with the entries
    // it was given.
    m_store = std::move(store);
    if (generation == m_inputGeneration) {
        m_ownListing = std::move(listed);
    }
    // This must follow the store assignment, since makeImages reads its settings.
    makeImages();
    // The cache only ever grows by what is looked at; each opening drops what is past its limits.
    images()->trimNow();
    m_stack->setCurrentIndex(1);
    rebuild();
    emit changed();
}

void MediaLibraryGrid::makeImages() {
    RemoteImageCacheService::Options options;
    options.supportFolder = m_options.supportFolder;
    // Cache limits and whether thumbnails are cached on disk both come from the current privacy
    // settings.
    options.limits = RemoteImageCacheLimits::of(m_store->settings());
    // Without a request service the cache is built with an empty Peer.
    auto images = m_service.requests ? std::make_shared<RemoteImageCacheService>(m_service, m_store->settings().cacheThumbnails,
                                                                        options)
                            : std::make_shared<RemoteImageCacheService>(RemoteImageCacheService::Peer{},
                                                                        m_store->settings().cacheThumbnails, options);
    // Thumbnails asked for from now on go through the new cache; the old loader's late answers are
    // dropped with it.
    MediaThumbnailLoader* replaced = m_thumbnails;
    m_thumbnails = new MediaThumbnailLoader(images, m_deviceId, m_rootId, this);
    connect(m_thumbnails, &MediaThumbnailLoader::changed, m_model, &MediaLibraryModel::touch);
    connect(m_thumbnails, &MediaThumbnailLoader::captured, this,
            [this](const QString& key, qint64 milliseconds) { recordCaptured(key, milliseconds); });
    // A tile counts as wanted only while its rectangle intersects the viewport; keys with no row
    // never count.
    m_thumbnails->setWanted([this](const QString& key) {
        const int row = m_model->rowOfKey(key);
        return row >= 0 && m_view->visualRect(m_model->index(row)).intersects(m_view->viewport()->rect());
    });
    if (replaced != nullptr) {
        // The old loader is deleted later from the event loop, not at once.
        replaced->deleteLater();
    }
    // Repainting makes the visible tiles request their thumbnails from the new loader.
    m_view->viewport()->update();
}

void MediaLibraryGrid::rebuild() {
    // Stopping the timer keeps a pending scheduled rebuild from repeating this one.
    m_rebuildTimer->stop();
    // Before the store has loaded there is nothing to group, and the spinner page is still
    // showing.
    if (m_store == nullptr) {
        return;
    }
    const QList<MediaLibraryGroup> shown = groups();
    // The scroll position is saved and put back because setting new groups on the model would
    // otherwise move the view.
    const int scrolled = m_view->verticalScrollBar()->value();
    m_model->setGroups(shown, m_deviceId, m_rootId);
    m_view->verticalScrollBar()->setValue(scrolled);
    auto* groupsStack = static_cast<QStackedLayout*>(m_view->parentWidget()->layout());
    groupsStack->setCurrentIndex(shown.isEmpty() ? 1 : 0);
}

void MediaLibraryGrid::scheduleRebuild() {
    // An active timer is left running, not restarted, so a steady stream of captured dates still
    // rebuilds within 50 ms of the first.
    if (!m_rebuildTimer->isActive()) {
        m_rebuildTimer->start();
    }
}

// Stores a capture time the loader found and regroups only when the stored value actually changed.
// The store is held locally so it outlives the grid during the await.
QCoro::Task<> MediaLibraryGrid::recordCaptured(QString key, qint64 milliseconds) {
    if (m_store == nullptr) {
        co_return;
    }
    QPointer<MediaLibraryGrid> self(this);
    std::shared_ptr<MediaLibraryStore> store = m_store;
    const auto before = store->capturedAt(key);
    try {
        auto recording = store->recordCapturedAt(key, milliseconds);
        co_await std::move(recording);
    } catch (const MediaLibraryStoreError&) {
        // The date stays in memory; the next save writes it.
    }
    if (self && store->capturedAt(key) != before) {
        scheduleRebuild();
    }
}

// Toggles the favorite in the store and rebuilds at once, even when saving fails, because the
// store's in-memory state has already changed.
QCoro::Task<> MediaLibraryGrid::toggleFavorite(QString key) {
    if (m_store == nullptr) {
        co_return;
    }
    QPointer<MediaLibraryGrid> self(this);
    std::shared_ptr<MediaLibraryStore> store = m_store;
    try {
        auto toggling = store->toggleFavorite(key);
        co_await std::move(toggling);
    } catch (const MediaLibraryStoreError&) {
        // Shown from memory; written with the next save.
    }
    if (self) {
        rebuild();
    }
}

void MediaLibraryGrid::open(const QString& key) {
    const int row = m_model->rowOfKey(key);
    if (row < 0) {
        return;
    }
    // Videos go to the video action and every other entry to the photo action; a missing action
    // makes the click do nothing.
    const RemoteEntry entry = m_model->row(row).item->entry;
    if (entry.previewAction == RemotePreviewAction::video) {
        if (m_openVideo) {
            m_openVideo(entry);
        }
    } else if (m_openPhoto) {
        m_openPhoto(entry);
    }
}

bool MediaLibraryGrid::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_view->viewport()) {
        if (event->type() == QEvent::MouseButtonPress) {
            auto* mouse = static_cast<QMouseEvent*>(event);
            if (mouse->button() == Qt::LeftButton) {
                // Only a left-button press is recorded, so only left clicks can become taps.
                m_pressedAt = mouse->position().toPoint();
            }
        } else if (event->type() == QEvent::MouseButtonRelease && m_pressedAt) {
            auto* mouse = static_cast<QMouseEvent*>(event);
            const QPoint at = mouse->position().toPoint();
            // A release closer to the press than the platform's drag distance is a tap: with a
            // distance of 10, pressing at (10,10) and releasing at (12,13) moves 5 and counts.
            const bool tapped = (at - *m_pressedAt).manhattanLength() < QApplication::startDragDistance();
            // The press is cleared so a later drag or release does not reuse it.
            m_pressedAt.reset();
            const QModelIndex index = m_view->indexAt(at);
            if (tapped && index.isValid() && m_model->row(index.row()).item) {
                const QString key = m_model->row(index.row()).key;
                if (starRect(m_view->visualRect(index)).contains(at)) {
                    toggleFavorite(key);
                } else {
                    open(key);
                }
                // Taps on items are consumed; taps on headers or empty space continue to the view.
                return true;
            }
        }
    }
    return QWidget::eventFilter(watched, event);
}

// Opens a settings dialog on a working copy of the privacy settings and applies it only when
// saved. working lives in the coroutine frame, which stays alive while the dialog is awaited, so
// the save handler can write to it by reference.
QCoro::Task<> MediaLibraryGrid::editSettings() {
    if (m_store == nullptr) {
        co_return;
    }
    QPointer<MediaLibraryGrid> self(this);
    MediaPrivacySettings working = m_store->settings();
    auto* dialog = new QDialog(this);
    dialog->setObjectName(QStringLiteral("mediaSettingsDialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(literal(QStringLiteral("미디어 개인정보 및 캐시")));
    auto* column = new QVBoxLayout(dialog);
    auto* title = new L10nText(QStringLiteral("미디어 개인정보 및 캐시"));
    QFont bold = title->font();
    bold.setBold(true);
    bold.setPointSizeF(bold.pointSizeF() * 1.2);
    title->setFont(bold);
    column->addWidget(title);
    const auto switchRow = [&](const char* name, const QString& titleText, const QString& subtitle, bool value) {
        auto* box = new QCheckBox(literal(titleText));
        box->setObjectName(QLatin1String(name));
        box->setChecked(value);
        column->addWidget(box);
        auto* hint = new L10nText(subtitle);
        hint->setStyleSheet(QStringLiteral("color: #5F6368; margin-left: 24px;"));
        column->addWidget(hint);
        return box;
    };
    QCheckBox* showLocation = switchRow("showLocation", QStringLiteral("위치 정보 표시"),
                                        QStringLiteral("기본값은 꺼짐이며 요청할 때만 P2P로 전달됩니다."),
                                        working.showLocation);
    QCheckBox* shareLocation = switchRow("shareLocation", QStringLiteral("다른 기기에 위치 공유"),
                                         QStringLiteral("원본 제공 기기에서도 켜야 좌표가 전달됩니다."),
                                         working.shareLocation);
    QCheckBox* cacheThumbnails = switchRow("cacheThumbnails", QStringLiteral("썸네일 캐시 사용"),
                                           QStringLiteral("앱 전용 저장소에만 보관됩니다."), working.cacheThumbnails);
    auto* retentionRow = new QHBoxLayout;
    retentionRow->addWidget(new L10nText(QStringLiteral("캐시 보관 기간")), 1);
    auto* retention = new QComboBox;
    retention->setObjectName(QStringLiteral("cacheRetentionDays"));
    for (const int days : {1, 7, 14, 30}) {
        retention->addItem(literal(QStringLiteral("%1일").arg(days)), days);
    }
    // A stored retention other than 1, 7, 14 or 30 days finds no entry, leaving the box without a
    // selection.
    const int current = retention->findData(int(working.cacheRetentionDays));
    retention->setCurrentIndex(current);
    retentionRow->addWidget(retention);
    column->addLayout(retentionRow);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* cancel = new QPushButton(literal(QStringLiteral("취소")));
    cancel->setObjectName(QStringLiteral("mediaSettingsCancel"));
    auto* save = new QPushButton(literal(QStringLiteral("저장")));
    save->setObjectName(QStringLiteral("mediaSettingsSave"));
    save->setDefault(true);
    buttons->addWidget(cancel);
    buttons->addWidget(save);
    column->addLayout(buttons);
    dialog->setMinimumWidth(420);
    connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    connect(save, &QPushButton::clicked, dialog, [=, &working] {
        // An unselected retention box passes nullopt for the retention days.
        working = working.copyWith(showLocation->isChecked(), shareLocation->isChecked(),
                                   cacheThumbnails->isChecked(),
                                   retention->currentIndex() >= 0 ? std::optional<qint64>(retention->currentData().toInt())
                                                                  : std::nullopt);
        dialog->accept();
    });
    auto answering = dialogResult(dialog);
    const int result = co_await std::move(answering);
    // Cancelling, or the grid going away while the dialog was open, applies nothing.
    if (result != QDialog::Accepted || !self) {
        co_return;
    }
    auto applying = applySettings(working);
    co_await std::move(applying);
}

// Saves the settings, then lists the folder again because showLocation decides whether coordinates
// are requested, and rebuilds the cache and loader with the new limits and caching choice.
QCoro::Task<> MediaLibraryGrid::applySettings(MediaPrivacySettings settings) {
    if (m_store == nullptr) {
        co_return;
    }
    QPointer<MediaLibraryGrid> self(this);
    std::shared_ptr<MediaLibraryStore> store = m_store;
    try {
        auto updating = store->updateSettings(settings);
        co_await std::move(updating);
    } catch (const MediaLibraryStoreError&) {
        // Applied in memory all the same.
    }
    if (!self) {
        co_return;
    }
    const quint64 generation = m_inputGeneration;
    auto listing = listOwn(settings.showLocation);
    std::optional<QList<RemoteEntry>> listed = co_await std::move(listing);
    if (!self) {
        co_return;
    }
    // Unlike load, a failed listing here keeps the previous own listing.
    if (listed && generation == m_inputGeneration) {
        m_ownListing = std::move(listed);
    }
    makeImages();
    rebuild();
    emit changed();
}

}  // namespace pelmar

// The photos and videos of another device's shared root as a grid of square thumbnails, grouped by
// year, month, day or album or as one group of favourites, with a search field and a dialog for the
// media privacy and cache settings. Tiles mark videos, favourites (a star that toggles) and, when
// asked for, photos with a location; they open the photo viewer or the video player when tapped and
// can be dragged out of the window as files. Favourites and capture dates that thumbnails report are
// kept in the process's media library store.
#pragma once

#include <QCoroTask>
#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include "files/peer_files.h"
#include "bridge/remote_entry.h"
#include "viewers/media_library_groups.h"

class QButtonGroup;
class QLineEdit;
class QListView;
class QStackedLayout;
class QTimer;

namespace pelmar {

class L10nText;
class MediaLibraryModel;
class MediaLibraryStore;
class MediaThumbnailLoader;
class RemoteFileTransfers;
class RemoteImageCacheService;
struct MediaPrivacySettings;

class MediaLibraryGrid : public QWidget {
    Q_OBJECT

  public:
    static constexpr int kMaxTileSize = 190;
    static constexpr int kTileGap = 4;

    using OpenAction = std::function<void(const RemoteEntry&)>;
    struct Options {
        // Where the store and the persistent thumbnail cache live; empty: the application's.
        QString supportFolder;
        // How a tile dragged out of the window fetches its file; tiles are no drag source without it.
        RemoteFileTransfers* transfers = nullptr;
    };

    MediaLibraryGrid(PeerFiles service, QString deviceId, QString rootId,
                     QList<RemoteEntry> entries, OpenAction openPhoto, OpenAction openVideo,
                     Options options, QWidget* parent = nullptr);
    ~MediaLibraryGrid() override;

    // New inputs from the library: its own listing is dropped and these entries are shown.
    void setInputs(QString deviceId, QString rootId, QList<RemoteEntry> entries);

    // --- state
    // The store and the image cache exist (the grid shows tiles, not its spinner).
    bool ready() const { return m_store != nullptr; }
    MediaLibraryStore* store() const { return m_store.get(); }
    std::shared_ptr<RemoteImageCacheService> images() const;
    const std::optional<QList<RemoteEntry>>& ownListing() const { return m_ownListing; }
    MediaGroupMode mode() const { return m_mode; }
    void setMode(MediaGroupMode mode);
    const QString& searchText() const { return m_search; }
    void setSearchText(const QString& text);
    // The items and groups shown (`_items` and `_group`).
    QList<MediaLibraryItem> items() const;
    QList<MediaLibraryGroup> groups() const;
    // The centred empty text when no item is shown, else empty.
    QString emptyText() const;

    // --- operations
    QCoro::Task<> load();
    // The settings dialog; saving applies the working copy.
    QCoro::Task<> editSettings();
    QCoro::Task<> applySettings(MediaPrivacySettings settings);
    QCoro::Task<> toggleFavorite(QString key);
    // A tap on the tile of `key`: the video player for a video, else the photo viewer.
    void open(const QString& key);

    // --- widgets, for the tests
    QListView* view() const { return m_view; }
    MediaLibraryModel* model() const { return m_model; }
    MediaThumbnailLoader* thumbnails() const { return m_thumbnails; }
    // The tile's star area inside its rectangle.
    static QRect starRect(const QRect& tile);

  signals:
    // The store and the image cache were made, or the own listing changed.
    void changed();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    QCoro::Task<std::optional<QList<RemoteEntry>>> listOwn(bool includeLocation);
    void makeImages();
    void rebuild();
    void scheduleRebuild();
    QCoro::Task<> recordCaptured(QString key, qint64 milliseconds);

    PeerFiles m_service;
    QString m_deviceId;
    QString m_rootId;
    QList<RemoteEntry> m_entries;
    OpenAction m_openPhoto;
    OpenAction m_openVideo;
    Options m_options;
    std::shared_ptr<MediaLibraryStore> m_store;
    std::optional<QList<RemoteEntry>> m_ownListing;
    quint64 m_inputGeneration = 0;
    MediaGroupMode m_mode = MediaGroupMode::month;
    QString m_search;

    QStackedLayout* m_stack;
    QLineEdit* m_searchField;
    QButtonGroup* m_modes;
    QListView* m_view;
    L10nText* m_empty;
    MediaLibraryModel* m_model;
    MediaThumbnailLoader* m_thumbnails = nullptr;
    QTimer* m_rebuildTimer;
    std::optional<QPoint> m_pressedAt;
};

}  // namespace pelmar

// The thumbnails of the remote photo grid: asked for only when a tile is painted (so only visible
// tiles load), at most `kMaxInFlight` at a time with the most recently painted tile first, decoded on
// a worker thread at `kThumbnailSize` pixels wide and kept in memory within a budget. A queued
// thumbnail whose tile has scrolled away is dropped before it is asked for.
#pragma once

#include <QCache>
#include <QCoroTask>
#include <QHash>
#include <QImage>
#include <QList>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>

#include "bridge/remote_entry.h"

namespace pelmar {

class RemoteImageCacheService;

class MediaThumbnailLoader : public QObject {
    Q_OBJECT

  public:
    static constexpr int kThumbnailSize = 320;
    static constexpr int kThumbnailQuality = 76;
    static constexpr int kMaxInFlight = 4;
    // Decoded thumbnails kept in memory, in KiB.
    static constexpr int kMemoryBudgetKiB = 96 * 1024;

    enum class State { none, queued, loading, ready, failed };

    MediaThumbnailLoader(std::shared_ptr<RemoteImageCacheService> images, QString deviceId, QString rootId,
                         QObject* parent = nullptr);

    // Another image cache (new settings): thumbnails are asked for again through it.
    void setImages(std::shared_ptr<RemoteImageCacheService> images);
    const std::shared_ptr<RemoteImageCacheService>& images() const { return m_images; }
    // Whether a queued thumbnail is still wanted (its tile is visible); all are when unset.
    void setWanted(std::function<bool(const QString& key)> wanted) { m_wanted = std::move(wanted); }

    // Queues the thumbnail of `entry` under `key` unless it is loaded, loading or failed.
    void request(const QString& key, const RemoteEntry& entry);
    State state(const QString& key) const;
    // The decoded thumbnail, null unless ready.
    QImage image(const QString& key) const;

    int inFlight() const { return m_inFlight; }
    int mostInFlight() const { return m_mostInFlight; }
    int started() const { return m_started; }

  signals:
    // A thumbnail is ready or failed.
    void changed(const QString& key);
    // The provider reported the photo's capture time.
    void captured(const QString& key, qint64 milliseconds);

  private:
    void pump();
    QCoro::Task<> run(QString key, RemoteEntry entry, std::shared_ptr<RemoteImageCacheService> images,
                      quint64 generation);

    std::shared_ptr<RemoteImageCacheService> m_images;
    QString m_deviceId;
    QString m_rootId;
    std::function<bool(const QString&)> m_wanted;
    QList<std::pair<QString, RemoteEntry>> m_queue;  // newest at the back
    QHash<QString, State> m_states;
    QCache<QString, QImage> m_decoded;
    quint64 m_generation = 0;
    int m_inFlight = 0;
    int m_mostInFlight = 0;
    int m_started = 0;
};

}  // namespace pelmar

/*
 * Loads grid thumbnails on demand. request queues a key, and pump starts up to kMaxInFlight run
 * coroutines, newest queued key first. Each run fetches the thumbnail through the image cache
 * service, decodes it on a worker thread, stores it in a cost-bounded cache and signals the
 * change. m_states tracks each key from queued to ready or failed. A generation counter, bumped by
 * setImages, makes runs started before a switch of service land nowhere.
 */
#include "viewers/media_thumbnail_loader.h"

#include <QImageReader>
#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoroFuture>

#include "viewers/photo_viewer_page.h"
#include "viewers/remote_image_cache_service.h"

namespace pelmar {

MediaThumbnailLoader::MediaThumbnailLoader(std::shared_ptr<RemoteImageCacheService> images, QString deviceId,
                                           QString rootId, QObject* parent)
    : QObject(parent), m_images(std::move(images)), m_deviceId(std::move(deviceId)), m_rootId(std::move(rootId)) {
    // The cost is in KiB to match the per-image cost in run. A 320 x 427 image at four bytes a
    // pixel is 546,560 bytes, a cost of 533, so about 184 such thumbnails fit.
    m_decoded.setMaxCost(kMemoryBudgetKiB);
}

void MediaThumbnailLoader::setImages(std::shared_ptr<RemoteImageCacheService> images) {
    m_images = std::move(images);
    // In-flight runs are not counted down here. They finish, see an old generation, and only
    // release their slot.
    ++m_generation;
    m_queue.clear();
    m_states.clear();
    m_decoded.clear();
}

void MediaThumbnailLoader::request(const QString& key, const RemoteEntry& entry) {
    const State current = state(key);
    // A failed key is not tried again until setImages clears the states.
    if (current == State::loading || current == State::ready || current == State::failed) {
        return;
    }
    if (current == State::queued) {
        // Painted again: it moves to the front of the line.
        for (qsizetype i = 0; i < m_queue.size(); ++i) {
            if (m_queue[i].first == key) {
                // pump takes from the back, so moving the key there makes it the next to start.
                m_queue.move(i, m_queue.size() - 1);
                break;
            }
        }
    } else {
        m_states.insert(key, State::queued);
        m_queue.append({key, entry});
    }
    pump();
}

MediaThumbnailLoader::State MediaThumbnailLoader::state(const QString& key) const {
    const State stored = m_states.value(key, State::none);
    // A thumbnail that the memory budget dropped is loaded again (from the disk cache).
    if (stored == State::ready && !m_decoded.contains(key)) {
        return State::none;
    }
    return stored;
}

QImage MediaThumbnailLoader::image(const QString& key) const {
    const QImage* found = m_decoded.object(key);
    return found != nullptr ? *found : QImage();
}

void MediaThumbnailLoader::pump() {
    while (m_inFlight < kMaxInFlight && !m_queue.isEmpty()) {
        auto [key, entry] = m_queue.takeLast();
        // A key whose tile is no longer wanted loses its state altogether, so painting it again
        // later queues it afresh.
        if (m_wanted && !m_wanted(key)) {
            m_states.remove(key);
            continue;
        }
        m_states.insert(key, State::loading);
        ++m_inFlight;
        ++m_started;
        m_mostInFlight = std::max(m_mostInFlight, m_inFlight);
        // The returned task is not awaited. The run continues on its own and calls pump again when
        // it ends.
        run(key, entry, m_images, m_generation);
    }
}

QCoro::Task<> MediaThumbnailLoader::run(QString key, RemoteEntry entry,
                                        std::shared_ptr<RemoteImageCacheService> images, quint64 generation) {
    QPointer<MediaThumbnailLoader> self(this);
    std::optional<CachedRemoteImage> loaded;
    try {
        auto loading = images->load(entry, m_deviceId, m_rootId, RemoteImageRequestType::thumbnail,
                                    kThumbnailSize, kThumbnailSize, kThumbnailQuality);
        loaded = co_await std::move(loading);
    } catch (...) {
    }
    QImage decoded;
    if (loaded) {
        const QString path = loaded->path;
        auto decoding = QtConcurrent::run([path] {
            const auto result = PhotoViewerPage::decode(path, QSize(kThumbnailSize, kThumbnailSize * 4));
            return std::holds_alternative<QImage>(result) ? std::get<QImage>(result) : QImage();
        });
        decoded = co_await std::move(decoding);
    }
    // The loader may have been destroyed while loading or decoding. In that case no member is
    // touched.
    if (!self) {
        co_return;
    }
    --m_inFlight;
    if (generation == m_generation) {
        if (decoded.isNull()) {
            m_states.insert(key, State::failed);
        } else {
            // The cost is in KiB with a floor of 1, so even a tiny image counts against the
            // budget.
            m_decoded.insert(key, new QImage(decoded), std::max<int>(1, int(decoded.sizeInBytes() / 1024)));
            m_states.insert(key, State::ready);
        }
        emit changed(key);
        if (loaded && loaded->capturedAtMs > 0) {
            emit captured(key, loaded->capturedAtMs);
        }
    }
    pump();
}

}  // namespace pelmar

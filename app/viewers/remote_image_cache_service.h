// Photos of another device as local JPEG files: thumbnails and previews that the provider device
// makes on request, kept in "remote_media_cache" so that grids and viewers show images from disk.
// A persistent cache lives in the support folder and answers again from its files; a passing one
// lives in a folder of this process's own (0700) under the temporary folder and fetches on every
// call. Loads of one photo at the same time share one request. The folder is kept within a size and
// an age (oldest files go first) so that browsing many photos does not fill the disk.
#pragma once

#include <QCoroTask>
#include <QSet>
#include <QString>
#include <functional>
#include <memory>
#include <stdexcept>

#include "bridge/remote_entry.h"
#include "viewers/media_library.h"

namespace pelmar {

struct PeerFiles;

// A photo of another device as a local JPEG file.
struct CachedRemoteImage {
    QString path;
    int width = 0;
    int height = 0;
    qint64 capturedAtMs = 0;

    bool operator==(const CachedRemoteImage&) const = default;
};

// A cached image or its capture-time file that could not be written.
class RemoteImageCacheError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// How much the cache folder may hold; a limit of 0 or less is off.
struct RemoteImageCacheLimits {
    qint64 maxBytes = MediaPrivacySettings::kDefaultCacheMaxBytes;
    qint64 retentionDays = MediaPrivacySettings::kDefaultCacheRetentionDays;

    static RemoteImageCacheLimits of(const MediaPrivacySettings& settings) {
        return {settings.cacheMaxBytes, settings.cacheRetentionDays};
    }
};

class RemoteImageCacheService {
  public:
    // What the cache asks of the provider device.
    struct Peer {
        std::function<QCoro::Task<RemoteImagePayload>(RemoteEntry entry, QString deviceId, QString rootId,
                                                      RemoteImageRequestType type, int width, int height,
                                                      int quality)>
            requestImage;
        // The whole file, downloaded; its local path.
        std::function<QCoro::Task<QString>(RemoteEntry entry, QString deviceId, QString rootId)> download;
    };
    struct Options {
        // Empty: the application's support folder and a private folder of this process under the
        // system's temporary folder.
        QString supportFolder;
        QString temporaryFolder;
        RemoteImageCacheLimits limits;
    };

    RemoteImageCacheService(const PeerFiles& files, bool persistent, Options options = {});
    RemoteImageCacheService(Peer peer, bool persistent, Options options = {});

    bool persistent() const;
    // "<support or temporary folder>/remote_media_cache".
    QString cacheFolder() const;

    // Applies the size and age limits to the cache folder now (a grid does so when it opens).
    void trimNow() const;

    // The photo's thumbnail or preview fitted into width × height. Loads of one key (same folder)
    // that overlap share the first one's request and outcome. A cached file reports the box it
    // was asked for; a fresh one the size the provider made. A preview whose request fails because
    // the connection dropped falls back to the whole file. The service may go while a load runs.
    QCoro::Task<CachedRemoteImage> load(RemoteEntry entry, QString deviceId, QString rootId,
                                        RemoteImageRequestType type, int width, int height,
                                        int quality) const;

    // "<device>:<root>:<path>:<version>:<type>:<width>:<height>:<quality>".
    static QString cacheKey(const RemoteEntry& entry, const QString& deviceId, const QString& rootId,
                            RemoteImageRequestType type, int width, int height, int quality);
    // The lower-case hex SHA-256 of the key's UTF-8 bytes followed by ".jpg".
    static QString imageFileName(const QString& key);
    // Deletes files of `folder`, oldest first, until none is older than the retention and the rest
    // fit in the size; an image goes together with its capture-time file. The image named `keep`
    // (and its capture-time file) always stays.
    static void trim(const QString& folder, const RemoteImageCacheLimits& limits, const QString& keep = {});
    // A folder that only this user can enter, made once per process under the system's temporary
    // folder (a fixed name there could be a link that another local user planted) and removed with it.
    static QString privateTemporaryFolder();

    struct State;

  private:
    std::shared_ptr<const State> m_state;
};

}  // namespace pelmar

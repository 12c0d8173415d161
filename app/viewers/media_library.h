// What the remote photo library keeps per user (privacy and cache choices) and how it sees one
// listed photo or video: its key, album and the date it sorts and groups by.
#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <optional>

#include "common/ordered_json.h"
#include "bridge/remote_entry.h"

namespace pelmar {

struct MediaPrivacySettings {
    static constexpr qint64 kDefaultCacheMaxBytes = 268'435'456;  // 256 MiB
    static constexpr qint64 kDefaultCacheRetentionDays = 14;

    bool showLocation = false;
    bool shareLocation = false;
    bool cacheThumbnails = true;
    qint64 cacheMaxBytes = kDefaultCacheMaxBytes;
    qint64 cacheRetentionDays = kDefaultCacheRetentionDays;

    // Absent or null keys take their defaults; the flags must be booleans and the two sizes numbers
    // (truncated). Throws `JsonTypeError` for a value of another type.
    static MediaPrivacySettings fromJson(const QJsonObject& object);
    // The five keys in their fixed order.
    OrderedJson toJson() const;
    // No cache size here: no screen edits it, so it is always carried over.
    MediaPrivacySettings copyWith(std::optional<bool> showLocation = std::nullopt,
                                  std::optional<bool> shareLocation = std::nullopt,
                                  std::optional<bool> cacheThumbnails = std::nullopt,
                                  std::optional<qint64> cacheRetentionDays = std::nullopt) const;

    bool operator==(const MediaPrivacySettings&) const = default;
};

// One remote photo or video as the library grid shows it.
struct MediaLibraryItem {
    RemoteEntry entry;
    bool favorite = false;
    std::optional<QDateTime> capturedAt;  // local time, as a thumbnail reported it

    // "<device>:<root>:<relative path>": the key of favourites and capture dates.
    QString favoriteKey(const QString& deviceId, const QString& rootId) const;
    // The album text trimmed, else the folder that holds the file, else "기타".
    QString album() const;
    // The reported capture time, else the entry's capture time, else its modification time, else
    // the epoch; local time.
    QDateTime effectiveDate() const;
};

QString mediaItemKey(const QString& deviceId, const QString& rootId, const QString& relativePath);

}  // namespace pelmar

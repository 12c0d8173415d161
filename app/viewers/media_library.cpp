/*
 * Parses and writes the photo library's privacy settings, and derives each listed item's key,
 * album and sort date. `fromJson` starts from the defaults and overrides each key that is present
 * and not null, through `flagOr` and `integerOr`. Both helpers throw `JsonTypeError` on a value of
 * the wrong type. `copyWith` changes only the fields it is given and keeps `cacheMaxBytes`.
 * `mediaItemKey` joins device, root and path with colons, and `favoriteKey` applies it to the
 * item's own relative path.
 */
#include "viewers/media_library.h"

#include <QStringList>
#include <cmath>

#include "common/json_reader.h"

namespace pelmar {
namespace {

// A JSON null is treated like an absent key and yields the fallback; any other non-boolean value
// throws.
bool flagOr(const QJsonObject& object, const char* key, bool fallback) {
    const QJsonValue value = object.value(QLatin1String(key));
    if (value.isUndefined() || value.isNull()) {
        return fallback;
    }
    if (!value.isBool()) {
        throw JsonTypeError(QStringLiteral("\"%1\" must be a boolean").arg(QLatin1String(key)));
    }
    return value.toBool();
}

qint64 integerOr(const QJsonObject& object, const char* key, qint64 fallback) {
    const QJsonValue value = object.value(QLatin1String(key));
    if (value.isUndefined() || value.isNull()) {
        return fallback;
    }
    if (!value.isDouble()) {
        throw JsonTypeError(QStringLiteral("\"%1\" must be a number").arg(QLatin1String(key)));
    }
    // JSON numbers are doubles, and truncation goes toward zero: 2.9 becomes 2, -1.5 becomes -1.
    return qint64(std::trunc(value.toDouble()));
}

}  // namespace

MediaPrivacySettings MediaPrivacySettings::fromJson(const QJsonObject& object) {
    MediaPrivacySettings settings;
    settings.showLocation = flagOr(object, "showLocation", settings.showLocation);
    settings.shareLocation = flagOr(object, "shareLocation", settings.shareLocation);
    settings.cacheThumbnails = flagOr(object, "cacheThumbnails", settings.cacheThumbnails);
    settings.cacheMaxBytes = integerOr(object, "cacheMaxBytes", settings.cacheMaxBytes);
    settings.cacheRetentionDays = integerOr(object, "cacheRetentionDays", settings.cacheRetentionDays);
    return settings;
}

OrderedJson MediaPrivacySettings::toJson() const {
    return OrderedJson::object({{QStringLiteral("showLocation"), showLocation},
                                {QStringLiteral("shareLocation"), shareLocation},
                                {QStringLiteral("cacheThumbnails"), cacheThumbnails},
                                {QStringLiteral("cacheMaxBytes"), cacheMaxBytes},
                                {QStringLiteral("cacheRetentionDays"), cacheRetentionDays}});
}

MediaPrivacySettings MediaPrivacySettings::copyWith(std::optional<bool> newShowLocation,
                                                    std::optional<bool> newShareLocation,
                                                    std::optional<bool> newCacheThumbnails,
                                                    std::optional<qint64> newCacheRetentionDays) const {
    // Starts from a full copy, so `cacheMaxBytes` and any other field not listed below comes along
    // unchanged.
    MediaPrivacySettings copy = *this;
    copy.showLocation = newShowLocation.value_or(showLocation);
    copy.shareLocation = newShareLocation.value_or(shareLocation);
    copy.cacheThumbnails = newCacheThumbnails.value_or(cacheThumbnails);
    copy.cacheRetentionDays = newCacheRetentionDays.value_or(cacheRetentionDays);
    return copy;
}

QString mediaItemKey(const QString& deviceId, const QString& rootId, const QString& relativePath) {
    // For example, ("pc1", "r", "Photos/a.jpg") gives "pc1:r:Photos/a.jpg".
    return deviceId + QLatin1Char(':') + rootId + QLatin1Char(':') + relativePath;
}

QString MediaLibraryItem::favoriteKey(const QString& deviceId, const QString& rootId) const {
    return mediaItemKey(deviceId, rootId, entry.relativePath);
}

QString MediaLibraryItem::album() const {
    // An album of only whitespace counts as missing and falls through to the folder name.
    const QString named = entry.album.value_or(QString()).trimmed();
    if (!named.isEmpty()) {
        return named;
    }
    // "Photos/Trip/a.jpg" yields "Trip", the segment before the file name; a path with no slash
    // has one segment and gets the fixed fallback.
    const QStringList segments = entry.relativePath.split(QLatin1Char('/'));
    if (segments.size() >= 2) {
        return segments[segments.size() - 2];
    }
    return QStringLiteral("기타");
}

QDateTime MediaLibraryItem::effectiveDate() const {
    // A capture time reported by a thumbnail takes precedence over the one in the listing entry.
    if (capturedAt) {
        return *capturedAt;
    }
    if (entry.capturedAt) {
        return entry.capturedAt->toQDateTime();
    }
    if (entry.modifiedAt) {
        return entry.modifiedAt->toQDateTime();
    }
    // The fallback epoch is built in local time, like the other results, not in UTC.
    return QDateTime(QDate(1970, 1, 1), QTime(0, 0), Qt::LocalTime);
}

}  // namespace pelmar

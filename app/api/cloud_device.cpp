/*
 * Reads device listings, device catalog signalling messages and NAS agent status reports from
 * JSON, filling defaults where the server leaves fields out. A catalog event embeds its device
 * through CloudDevice::fromJson, so both paths share the same fallbacks. isOnline works on the
 * parsed status text, and compareDevices builds the display order on it. usedFraction turns a
 * status report into a bounded storage share.
 */
#include "api/cloud_device.h"

#include <algorithm>

#include "common/json_reader.h"

namespace pelmar {
namespace {

// The first key that holds a value; a key that is absent or null hands over to the next one.
QString requireStringWithFallback(const QJsonObject& object, const QString& key, const QString& fallbackKey) {
    // A present primary value is always read under the primary key, even when it is not a string;
    // only absence hands over to the fallback key.
    if (!json::isAbsent(object.value(key))) {
        return json::requireString(object, key);
    }
    return json::requireString(object, fallbackKey);
}

}  // namespace

CloudDevice CloudDevice::fromJson(const QJsonObject& object) {
    CloudDevice device;
    device.devicePublicId =
        requireStringWithFallback(object, QStringLiteral("devicePublicId"), QStringLiteral("deviceId"));
    device.displayName =
        requireStringWithFallback(object, QStringLiteral("displayName"), QStringLiteral("deviceName"));
    device.platform = json::requireString(object, QStringLiteral("platform"));
    // The device type defaults by platform: for example, "ios" without a deviceType gives
    // "mobile", while "windows" gives "computer".
    const bool mobilePlatform =
        device.platform == QLatin1String("android") || device.platform == QLatin1String("ios");
    device.deviceType = json::optionalString(object, QStringLiteral("deviceType"))
                            .value_or(mobilePlatform ? QStringLiteral("mobile") : QStringLiteral("computer"));
    device.appVersion = json::optionalString(object, QStringLiteral("appVersion"));
    device.osVersion = json::optionalString(object, QStringLiteral("osVersion"));
    // Only a JSON true counts as online here; "yes" or 1 leaves the fallback "offline". An
    // explicit onlineStatus overrides this flag either way.
    const bool onlineFlag = object.value(QStringLiteral("online")) == QJsonValue(true);
    device.onlineStatus = json::optionalString(object, QStringLiteral("onlineStatus"))
                              .value_or(onlineFlag ? QStringLiteral("online") : QStringLiteral("offline"));
    device.lastSeenAt = json::optionalDateTime(object, QStringLiteral("lastSeenAt"));
    device.linked = json::optionalBool(object, QStringLiteral("linked"), false);
    return device;
}

bool CloudDevice::isOnline() const {
    return onlineStatus == QLatin1String("online") || onlineStatus == QLatin1String("lan");
}

CloudDevice CloudDevice::copyWith(const QString& newOnlineStatus,
                                  std::optional<Timestamp> newLastSeenAt) const {
    CloudDevice copy = *this;
    copy.onlineStatus = newOnlineStatus;
    if (newLastSeenAt) {
        copy.lastSeenAt = newLastSeenAt;
    }
    return copy;
}

int compareDevices(const CloudDevice& a, const CloudDevice& b) {
    // Since "lan" counts as online, a device on the local network sorts ahead of every offline
    // device, whatever its name.
    if (a.isOnline() != b.isOnline()) {
        return a.isOnline() ? -1 : 1;
    }
    // QString compares by UTF-16 code units.
    return QString::compare(a.displayName.toLower(), b.displayName.toLower(), Qt::CaseSensitive);
}

DeviceCatalogEvent DeviceCatalogEvent::fromSignal(const QJsonObject& message) {
    static const QList<std::pair<QString, DeviceCatalogEventType>> types = {
        {QStringLiteral("DEVICE_ADDED"), DeviceCatalogEventType::added},
        {QStringLiteral("DEVICE_ONLINE"), DeviceCatalogEventType::online},
        {QStringLiteral("DEVICE_OFFLINE"), DeviceCatalogEventType::offline},
        {QStringLiteral("DEVICE_UPDATED"), DeviceCatalogEventType::updated},
        {QStringLiteral("DEVICE_REMOVED"), DeviceCatalogEventType::removed},
    };
    const QJsonValue typeValue = message.value(QStringLiteral("type"));
    // The type must be a string that equals one of the five names exactly; a non-string type, or a
    // different case such as "device_added", is rejected.
    const auto found = std::find_if(types.begin(), types.end(), [&](const auto& entry) {
        return typeValue.isString() && typeValue.toString() == entry.first;
    });
    if (found == types.end()) {
        throw FormatError(QStringLiteral("Unknown device catalog event."));
    }

    DeviceCatalogEvent event{found->second, QString(), std::nullopt, std::nullopt};
    const QJsonValue deviceValue = message.value(QStringLiteral("device"));
    if (deviceValue.isObject()) {
        event.device = CloudDevice::fromJson(deviceValue.toObject());
    }
    // With an embedded device object, its devicePublicId becomes the event id and any top-level
    // deviceId is ignored; without one, deviceId is required.
    event.deviceId = event.device ? event.device->devicePublicId
                                  : json::requireString(message, QStringLiteral("deviceId"));

    // The message's own time is read leniently: a text that is no date-time gives none.
    const QJsonValue lastSeen = message.value(QStringLiteral("lastSeenAt"));
    if (!json::isAbsent(lastSeen)) {
        const QString text = json::requireString(message, QStringLiteral("lastSeenAt"));
        // The parse result is stored as it is, so unparseable text leaves lastSeenAt empty rather
        // than taking the embedded device's time.
        event.lastSeenAt = Timestamp::parseIso8601(text);
    } else if (event.device) {
        event.lastSeenAt = event.device->lastSeenAt;
    }
    return event;
}

NasDeviceStatus NasDeviceStatus::fromJson(const QJsonObject& object) {
    NasDeviceStatus status;
    status.devicePublicId = json::requireString(object, QStringLiteral("devicePublicId"));
    status.agentVersion = json::requireString(object, QStringLiteral("agentVersion"));
    status.architecture = json::requireString(object, QStringLiteral("architecture"));
    status.operatingSystem = json::requireString(object, QStringLiteral("operatingSystem"));
    status.rootCount = json::requireInteger(object, QStringLiteral("rootCount"));
    status.indexedBytes = json::requireInteger(object, QStringLiteral("indexedBytes"));
    status.storageTotalBytes = json::requireInteger(object, QStringLiteral("storageTotalBytes"));
    status.storageAvailableBytes = json::requireInteger(object, QStringLiteral("storageAvailableBytes"));
    status.online = json::requireBool(object, QStringLiteral("online"));
    // Required by the report's form although nothing here keeps them.
    json::requireBool(object, QStringLiteral("permanentStorage"));
    json::requireBool(object, QStringLiteral("autoUpdate"));
    json::requireString(object, QStringLiteral("updateChannel"));
    json::requireDateTime(object, QStringLiteral("reportedAt"));
    json::optionalDateTime(object, QStringLiteral("lastBackupAt"));
    return status;
}

double NasDeviceStatus::usedFraction() const {
    // A zero or negative total gives 0 instead of dividing by zero.
    if (storageTotalBytes < 1) {
        return 0.0;
    }
    // Example: a total of 1000 with 250 available gives 0.75; more available than total would give
    // a negative share, which is clamped to 0.
    const double used = static_cast<double>(storageTotalBytes - storageAvailableBytes) /
                        static_cast<double>(storageTotalBytes);
    return std::clamp(used, 0.0, 1.0);
}

}  // namespace pelmar

// The devices of the account as the server lists them and as the signalling connection announces
// changes to them, and the NAS agents' status reports.
#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>
#include <optional>
#include <stdexcept>

#include "common/timestamp.h"

namespace pelmar {

struct CloudDevice {
    QString devicePublicId;
    QString displayName;
    QString platform;
    QString deviceType;
    std::optional<QString> appVersion;
    std::optional<QString> osVersion;
    QString onlineStatus;
    std::optional<Timestamp> lastSeenAt;
    bool linked = false;

    static CloudDevice fromJson(const QJsonObject& object);

    // "online" and "lan" (seen on the local network) both count.
    bool isOnline() const;
    // A copy with the given status; the last-seen time changes only when one is given.
    CloudDevice copyWith(const QString& onlineStatus,
                         std::optional<Timestamp> lastSeenAt = std::nullopt) const;

    bool operator==(const CloudDevice&) const = default;
};

// The order in which devices are shown everywhere: online first, then by lower-cased name compared
// by UTF-16 code units (no locale collation). Negative when `a` comes first.
int compareDevices(const CloudDevice& a, const CloudDevice& b);

enum class DeviceCatalogEventType { added, online, offline, updated, removed };

struct DeviceCatalogEvent {
    DeviceCatalogEventType type;
    QString deviceId;
    std::optional<CloudDevice> device;
    std::optional<Timestamp> lastSeenAt;

    // Reads a "DEVICE_*" signalling message; another type fails with "Unknown device catalog event.".
    static DeviceCatalogEvent fromSignal(const QJsonObject& message);
};

struct NasDeviceStatus {
    QString devicePublicId;
    QString agentVersion;
    QString architecture;
    QString operatingSystem;
    qint64 rootCount = 0;
    qint64 indexedBytes = 0;
    qint64 storageTotalBytes = 0;
    qint64 storageAvailableBytes = 0;
    bool online = false;

    static NasDeviceStatus fromJson(const QJsonObject& object);
    // The used share of the storage, from 0 to 1.
    double usedFraction() const;
};

// Raised when the user declines to register this PC as a device of the account.
class DeviceRegistrationDeclined : public std::runtime_error {
  public:
    DeviceRegistrationDeclined() : std::runtime_error("Device registration was cancelled.") {}
};

}  // namespace pelmar

/*
 * Reads the kernel's power-supply folders to report one battery percentage and whether the machine
 * runs on external power. readPowerStatus walks every entry and skips those scoped to a device. It
 * collects present batteries through readBattery and notes whether any other supply is online.
 * combinedPercent merges the batteries, and battery status text decides the external-power flag
 * only when no other supply is listed.
 */
#include "platform/power_status.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <cmath>
#include <vector>

namespace pelmar::host::platform {
namespace {

// An attribute that cannot be opened reads as an empty string. trimmed removes the newline that
// sysfs values end with.
QString readAttribute(const QDir& supply, const char* name) {
    QFile file(supply.filePath(QLatin1String(name)));
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return QString::fromLatin1(file.readAll()).trimmed();
}

// A missing or non-numeric attribute gives none rather than 0, so a zero reading stays distinct
// from no reading.
std::optional<double> numberAttribute(const QDir& supply, const char* name) {
    bool ok = false;
    const double value = readAttribute(supply, name).toDouble(&ok);
    return ok ? std::optional<double>(value) : std::nullopt;
}

struct Battery {
    std::optional<double> capacity;
    std::optional<double> now;
    std::optional<double> full;
    QString status;
};

// When either energy value is missing, both now and full are taken from the charge pair. This
// keeps the two values in the same units.
Battery readBattery(const QDir& supply) {
    Battery battery;
    battery.capacity = numberAttribute(supply, "capacity");
    battery.now = numberAttribute(supply, "energy_now");
    battery.full = numberAttribute(supply, "energy_full");
    if (!battery.now || !battery.full) {
        battery.now = numberAttribute(supply, "charge_now");
        battery.full = numberAttribute(supply, "charge_full");
    }
    battery.status = readAttribute(supply, "status");
    return battery;
}

// One battery gives its own percentage. Several give one figure: their stored energy over their
// capacity when every one reports both, else the mean of the percentages they report.
std::optional<int> combinedPercent(const std::vector<Battery>& batteries) {
    // Example: a single battery reporting capacity 99.6 gives lround 100, which is then clamped to
    // 0..100.
    if (batteries.size() == 1 && batteries.front().capacity) {
        return static_cast<int>(std::clamp(std::lround(*batteries.front().capacity), 0L, 100L));
    }
    double now = 0;
    double full = 0;
    bool energies = !batteries.empty();
    double percentSum = 0;
    int percentCount = 0;
    for (const Battery& battery : batteries) {
        // energies latches to false as soon as any battery lacks a reading or has a zero full
        // value. It also starts false for an empty list, so an empty list ends with none. Example:
        // batteries at 30/50 and 20/50 give 50/100 = 50%. If the second lacked energy values, the
        // capacities' mean would be used.
        energies = energies && battery.now && battery.full && *battery.full > 0;
        if (energies) {
            now += *battery.now;
            full += *battery.full;
        }
        if (battery.capacity) {
            percentSum += *battery.capacity;
            ++percentCount;
        }
    }
    double percent = 0;
    if (energies) {
        percent = now / full * 100;
    } else if (percentCount > 0) {
        percent = percentSum / percentCount;
    } else {
        return std::nullopt;
    }
    return static_cast<int>(std::clamp(std::lround(percent), 0L, 100L));
}

}  // namespace

std::optional<PowerStatus> readPowerStatus(const QString& powerSupplyFolder) {
    const QDir folder(powerSupplyFolder);
    if (!folder.exists() || !folder.isReadable()) {
        return std::nullopt;
    }
    std::vector<Battery> batteries;
    bool anyExternalSupply = false;
    bool externalOnline = false;
    for (const QString& name :
         folder.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System, QDir::Name)) {
        const QDir supply(folder.filePath(name));
        if (readAttribute(supply, "scope") == QLatin1String("Device")) {
            continue;  // powers a peripheral, not this machine
        }
        if (readAttribute(supply, "type") == QLatin1String("Battery")) {
            // A missing "present" attribute reads as empty, not "0", so such a battery is counted.
            if (readAttribute(supply, "present") != QLatin1String("0")) {
                batteries.push_back(readBattery(supply));
            }
            continue;
        }
        // Every supply that is neither a device's nor a battery counts as an adapter. It is online
        // only when "online" reads exactly "1".
        anyExternalSupply = true;
        externalOnline = externalOnline || readAttribute(supply, "online") == QLatin1String("1");
    }

    PowerStatus status;
    status.batteryPercent = combinedPercent(batteries);
    if (anyExternalSupply) {
        status.onExternalPower = externalOnline;
    } else {
        // No adapter is listed: a machine without a battery runs from the mains, and a battery
        // that charges or is held full says the same.
        status.onExternalPower = batteries.empty();
        // Any one battery that is charging, full or not charging is enough to set the flag.
        for (const Battery& battery : batteries) {
            if (battery.status == QLatin1String("Charging") || battery.status == QLatin1String("Full") ||
                battery.status == QLatin1String("Not charging")) {
                status.onExternalPower = true;
            }
        }
    }
    return status;
}

}  // namespace pelmar::host::platform

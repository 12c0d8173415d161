// The machine's power supply as the kernel reports it under /sys/class/power_supply.
#pragma once

#include <QString>

#include <optional>

namespace pelmar::host::platform {

struct PowerStatus {
    // The charge of the system's batteries, 0 to 100; none without a battery.
    std::optional<int> batteryPercent;
    // Running from an external supply. A machine without a battery is taken to be on one.
    bool onExternalPower = false;
};

inline constexpr char kPowerSupplyFolder[] = "/sys/class/power_supply";

// None when the folder cannot be read. Batteries of peripherals (a mouse, a headset) do not count.
std::optional<PowerStatus> readPowerStatus(
    const QString& powerSupplyFolder = QString::fromLatin1(kPowerSupplyFolder));

}  // namespace pelmar::host::platform

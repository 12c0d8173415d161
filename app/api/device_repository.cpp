/*
 * getDevices awaits the client's listing and then normalizes it. Registration and removal return
 * the client's tasks unchanged.
 */
#include "api/device_repository.h"

#include <algorithm>

#include "api/pelmar_api_client.h"

namespace pelmar {

QList<CloudDevice> DeviceRepository::normalizeDevices(const QList<CloudDevice>& devices,
                                                      const std::optional<QString>& excludeDeviceId) {
    QList<CloudDevice> unique;
    for (const CloudDevice& device : devices) {
        if (excludeDeviceId && device.devicePublicId == *excludeDeviceId) {
            continue;
        }
        const auto existing = std::find_if(unique.begin(), unique.end(), [&](const CloudDevice& kept) {
            return kept.devicePublicId == device.devicePublicId;
        });
        // A later duplicate overwrites the kept entry in place, so it takes the first entry's
        // position but the last entry's data; the sort then reorders the list in any case.
        if (existing != unique.end()) {
            *existing = device;
        } else {
            unique.append(device);
        }
    }
    // stable_sort keeps listing order among devices that compare equal, for example two offline
    // devices named "NAS" and "nas".
    std::stable_sort(unique.begin(), unique.end(),
                     [](const CloudDevice& a, const CloudDevice& b) { return compareDevices(a, b) < 0; });
    return unique;
}

QCoro::Task<QList<CloudDevice>> DeviceRepository::getDevices(std::optional<QString> excludeDeviceId) {
    // The exclusion is passed to the server and applied again locally on the returned list.
    QCoro::Task<QList<CloudDevice>> listing = m_api.listDevices(excludeDeviceId);
    const QList<CloudDevice> devices = co_await std::move(listing);
    co_return normalizeDevices(devices, excludeDeviceId);
}

QCoro::Task<CloudDevice> DeviceRepository::registerCurrentDevice(QString appVersion, QString devicePublicId,
                                                                 QString displayName, QString osVersion) {
    return m_api.registerDevice(std::move(appVersion), std::move(devicePublicId), std::move(displayName),
                                std::move(osVersion));
}

QCoro::Task<> DeviceRepository::removeDevice(QString devicePublicId) {
    return m_api.deleteDevice(std::move(devicePublicId));
}

}  // namespace pelmar

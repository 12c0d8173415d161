// The thin layer through which the session lists, registers and removes the account's devices; it
// owns the order in which devices are shown.
#pragma once

#include <QCoroTask>
#include <QList>
#include <QString>
#include <optional>

#include "api/cloud_device.h"

namespace pelmar {

class PelmarApiClient;

class DeviceRepository {
  public:
    // The client must outlive the repository (both belong to the session controller).
    explicit DeviceRepository(PelmarApiClient& api) : m_api(api) {}

    // The account's devices without `excludeDeviceId`, one per id (the last listed wins), online
    // first and then by name.
    QCoro::Task<QList<CloudDevice>> getDevices(std::optional<QString> excludeDeviceId = std::nullopt);
    QCoro::Task<CloudDevice> registerCurrentDevice(QString appVersion, QString devicePublicId,
                                                   QString displayName, QString osVersion);
    QCoro::Task<> removeDevice(QString devicePublicId);

    // The list normalisation of `getDevices`, on a list already fetched.
    static QList<CloudDevice> normalizeDevices(const QList<CloudDevice>& devices,
                                               const std::optional<QString>& excludeDeviceId);

  private:
    PelmarApiClient& m_api;
};

}  // namespace pelmar

// What the phone backup's tests share: the host window's real secure storage over a method channel,
// real files in a temporary folder, and a backup service built over them whose ticks the tests drive.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCoroTask>
#include <QDeadlineTimer>
#include <QTemporaryDir>
#include <QThread>
#include <chrono>
#include <functional>
#include <memory>
#include <type_traits>

#include "host_window.h"
#include "platform/desktop_secure_storage.h"
#include "support/host_fixture.h"
#include "sync/mobile_backup_service.h"
#include "test_support/task_outcome.h"
#include "test_support/wait_until.h"

namespace pelmar::mobile_backup_testing {

using testing::run;

// Lets the event loop run until `condition` holds or `timeoutMs` has passed.
inline bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 10'000) {
    return testing::waitUntil(condition, timeoutMs, 2);
}

inline CloudDevice cloudDevice(const QString& id, const QString& name,
                               const QString& platform = QStringLiteral("android"),
                               const QString& status = QStringLiteral("online")) {
    CloudDevice device;
    device.devicePublicId = id;
    device.displayName = name;
    device.platform = platform;
    device.onlineStatus = status;
    return device;
}

class MobileBackupFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        registration = channel.setHostHandler(
            [this](const channel::MethodCall& call) { return window.HandleMethodCall(call); });
    }

    QString path(const QString& relative) const { return dir.filePath(relative); }
    QString destination() const { return path(QStringLiteral("backup")); }

    // A service over `devices`, kept in "support" under the temporary folder; the tick is an hour
    // away so that only the tests start runs.
    MobileBackupService& makeService(MobileBackupService::Publisher publish,
                                     MobileBackupService::TransportSource transport) {
        MobileBackupService::Options options;
        options.channel = channel;
        options.supportFolder = path(QStringLiteral("support"));
        options.documentsFolder = path(QStringLiteral("Documents"));
        options.tickPeriod = std::chrono::hours(1);
        service = std::make_unique<MobileBackupService>([this] { return devices; }, std::move(publish),
                                                        std::move(transport), options);
        return *service;
    }

    void store(const QString& text) {
        run(storage.write(QString::fromLatin1(DesktopSecureStorage::kMobileBackupKey), text));
    }
    std::optional<QString> stored() {
        return run(storage.read(QString::fromLatin1(DesktopSecureStorage::kMobileBackupKey)));
    }

    QTemporaryDir dir;
    host::testing::HostHome home;
    host::HostWindow window{true, home.services(), host::testing::uniqueChannelName()};
    channel::MethodChannel channel{host::testing::uniqueChannelName()};
    channel::HandlerRegistration registration;
    DesktopSecureStorage storage{channel};
    QList<CloudDevice> devices;
    std::unique_ptr<MobileBackupService> service;
};

}  // namespace pelmar::mobile_backup_testing

// The session controller's secret store: the host program's secure storage, reached through the
// host channel. Every operation is one channel call; an error reply of the host reaches the caller
// as `channel::ChannelCallError`.
#pragma once

#include <QCoroTask>
#include <QString>
#include <optional>

#include "channel/method_channel.h"

namespace pelmar {

class DesktopSecureStorage {
  public:
    // The keys kept through this store.
    static constexpr char kSessionKey[] = "pelmar.session";
    static constexpr char kDeviceIdKey[] = "pelmar.deviceId";
    static constexpr char kFolderPathsKey[] = "pelmar.desktop.folderPaths.v1";
    static constexpr char kFolderAccessSlotsKey[] = "pelmar.desktop.folderAccessSlots.v1";
    static constexpr char kMobileBackupKey[] = "pelmar.desktop.mobileBackup.v1";

    explicit DesktopSecureStorage(channel::MethodChannel channel =
                                      channel::MethodChannel(QString::fromLatin1(channel::kHostChannelName)));

    // The stored text, or none for a missing, empty or undecryptable value.
    QCoro::Task<std::optional<QString>> read(QString key) const;
    QCoro::Task<> write(QString key, QString value) const;
    // Deletes the stored session, the only value the application ever deletes; every other key is
    // only overwritten.
    QCoro::Task<> remove() const;

  private:
    channel::MethodChannel m_channel;
};

}  // namespace pelmar

// The peer service's LAN members: starting LAN discovery with the service, the LAN-visible devices,
// and the check of every message that a LAN link hands on.
#include <QPointer>

#include "common/app_log.h"
#include "common/json_reader.h"
#include "peer/e2ee_key_manager.h"
#include "peer/lan_direct_service.h"
#include "peer/p2p_data_channel_service.h"
#include "peer/peer_link.h"

namespace pelmar {

namespace {

// The setting that the environment gives test programs: "off", or interface names joined by ",".
std::optional<P2pDataChannelService::LanTestSetting> lanSettingOfEnvironment() {
    const QString value = qEnvironmentVariable("PELMAR_TEST_LAN").trimmed();
    if (value.isEmpty()) {
        return std::nullopt;
    }
    P2pDataChannelService::LanTestSetting setting;
    if (value == QLatin1String("off")) {
        return setting;
    }
    setting.mode = P2pDataChannelService::LanMode::Pinned;
    setting.options.interfaces = value.split(QLatin1Char(','), Qt::SkipEmptyParts);
    return setting;
}

}  // namespace

QCoro::Task<> P2pDataChannelService::startLan() {
    const std::optional<LanTestSetting> setting =
        m_lanTestSetting ? m_lanTestSetting : lanSettingOfEnvironment();
    if ((setting && setting->mode == LanMode::Off) || !m_keyManager || m_lan) {
        co_return;  // announcements and links are signed with this device's keys
    }
    QPointer<P2pDataChannelService> self(this);
    auto lan = std::make_unique<LanDirectService>(
        m_deviceId, m_keyManager, [self](QJsonObject message) -> QCoro::Task<> {
            if (!self) {
                co_return;
            }
            QCoro::Task<> handling = self->handleLanSignal(std::move(message));
            co_await std::move(handling);
        });
    if (setting) {
        lan->setTestOptions(setting->options);
    }
    LanDirectService* service = lan.get();
    connect(service, &LanDirectService::peerEvents, this, [this](const QSet<QString>& ids) {
        if (!m_signalsClosed) {
            emit lanPeerEvents(ids);
        }
    });
    m_lan = std::move(lan);
    std::exception_ptr failure;
    try {
        QCoro::Task<> starting = service->start();
        co_await std::move(starting);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) {
        co_return;
    }
    if (failure) {
        log(QStringLiteral("[DEVICE_LAN] optional discovery unavailable deviceId=%1 error=%2")
                .arg(m_deviceId, p2pErrorText(failure)));
        if (m_lan) {
            std::unique_ptr<LanDirectService> failed = std::move(m_lan);
            QCoro::Task<> closing = failed->close();
            co_await std::move(closing);
        }
        co_return;
    }
    // A LAN attempt has kLanAttemptLimit for the whole opening; the first link of the process must
    // not spend it on the stack's certificate.
    PeerLink::prepareInBackground();
}

QSet<QString> P2pDataChannelService::lanPeerDeviceIds() const {
    return m_lan ? m_lan->peerDeviceIds() : QSet<QString>();
}

QCoro::Task<> P2pDataChannelService::handleLanSignal(QJsonObject message) {
    const auto keys = m_keyManager;
    if (!keys) {
        co_return;
    }
    QPointer<P2pDataChannelService> self(this);
    const QString peer = message.value(QStringLiteral("_lanPeerDeviceId")).toString();
    const QJsonValue folderValue = message.value(QStringLiteral("_lanFolderPublicId"));
    const std::optional<QString> folder =
        folderValue.isString() ? std::optional(folderValue.toString()) : std::nullopt;
    // The rights of a link follow the grant store as it is now, not the grant that admitted it.
    QCoro::Task<std::optional<QJsonObject>> reading = keys->readLanPeerGrant(peer, folder);
    const std::optional<QJsonObject> grant = co_await std::move(reading);
    if (!self || !grant) {
        co_return;
    }
    message.insert(QStringLiteral("permissions"), grant->value(QStringLiteral("permissions")).toObject());
    if (message.value(QStringLiteral("type")).toString() == QLatin1String("connection-requested")) {
        const QJsonValue requestedFolder = message.value(QStringLiteral("folderPublicId"));
        const std::optional<QString> requested =
            requestedFolder.isString() ? std::optional(requestedFolder.toString()) : std::nullopt;
        if (message.value(QStringLiteral("fromDeviceId")).toString() != peer || requested != folder ||
            !(requestedFolder.isString() || requestedFolder.isNull() || requestedFolder.isUndefined())) {
            co_return;  // a link speaks only for its own peer and folder
        }
        message.insert(QStringLiteral("sameAccount"),
                       grant->value(QStringLiteral("folderPublicId")).isNull());
    }
    QCoro::Task<> handling = handleSignal(std::move(message));
    co_await std::move(handling);
}

}  // namespace pelmar

// The world of the end-to-end key tests: the stand-in account server on loopback with one account,
// the host program's real secure storage in a temporary folder behind a host channel of its own,
// and one key manager per device of the account.
#pragma once

#include <QCoroTask>
#include <QJsonObject>
#include <QList>
#include <QTemporaryDir>
#include <chrono>
#include <memory>

#include <QCoroTimer>
#include <QJsonDocument>
#include <QNetworkRequest>
#include <QTest>
#include <QUuid>
#include <QWebSocket>
#include <stdexcept>
#include "account_server.h"
#include "channel/method_channel.h"
#include "peer/e2ee_key_manager.h"
#include "platform/document_external_actions.h"
#include "platform/platform_secure_key_store.h"
#include "platform/secure_storage.h"
#include "api/pelmar_api_client.h"
#include "test_support/api_test_support.h"
#include "test_support/test_server_options.h"

// Readable failure messages.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace pelmar::testing {

// The host side of "secureRead" and "secureWrite" over files in a temporary folder, as the host
// program stores them.
class HostSecureStore {
  public:
    HostSecureStore();
    PlatformSecureKeyStore keyStore() const;
    std::optional<QString> read(const QString& key) const;
    void write(const QString& key, const QString& value) const;

  private:
    QTemporaryDir m_folder;
    QString m_channelName;
    channel::HandlerRegistration m_registration;
};

// A store that yields to the event loop before every read and write, as a store behind a real
// asynchronous channel would, so that interleaved read-modify-write cycles can happen.
E2eeSecretStore slowStore(PlatformSecureKeyStore store, std::chrono::milliseconds delay);

// A device on the stand-in's signaling socket, spoken by hand: it registers and keeps every message.
struct SignalingListener {
    QWebSocket socket;
    QList<QJsonObject> received;

    bool registerDevice(const QUrl& apiBaseUrl, const QString& accessToken, const QString& deviceId) {
        QObject::connect(&socket, &QWebSocket::textMessageReceived, [this](const QString& text) {
            received.append(QJsonDocument::fromJson(text.toUtf8()).object());
        });
        QUrl url = apiBaseUrl;
        url.setScheme(QStringLiteral("ws"));
        url.setPath(url.path() + QStringLiteral("/ws/signaling"));
        QNetworkRequest request(url);
        request.setRawHeader("authorization", "Bearer " + accessToken.toUtf8());
        socket.open(request);
        if (!QTest::qWaitFor([&] { return socket.state() == QAbstractSocket::ConnectedState; }, 5000)) {
            return false;
        }
        socket.sendTextMessage(QString::fromUtf8(
            QJsonDocument(QJsonObject{{"type", "register-device"}, {"deviceId", deviceId}}).toJson()));
        return waitFor(QStringLiteral("registered"));
    }

    std::optional<QJsonObject> first(const QString& type) const {
        for (const QJsonObject& message : received) {
            if (message.value(QStringLiteral("type")).toString() == type) {
                return message;
            }
        }
        return std::nullopt;
    }

    bool waitFor(const QString& type, int milliseconds = 5000) {
        return QTest::qWaitFor([&] { return first(type).has_value(); }, milliseconds);
    }
};

struct TestDevice {
    QString id;
    std::unique_ptr<PelmarApiClient> api;
    std::unique_ptr<E2eeKeyManager> keys;
};

class E2eeWorld {
  public:
    E2eeWorld();

    // Registers a device of the account, signed in with its own client, with a key manager over
    // the shared secure store (each identity lives under its own device id).
    TestDevice& addDevice(const QString& id);
    // A key manager and client for the device, registered and with its key on the server.
    TestDevice& addRegisteredDevice(const QString& id);
    QString accountId() const;

    HostSecureStore store;
    std::unique_ptr<devserver::AccountServer> server;
    QList<std::shared_ptr<TestDevice>> devices;
};

// ---- definitions (header-only: only the tests that include this link the server and the host)

namespace e2ee_fixture_detail {
inline constexpr char kEmail[] = "keys@example.test";
inline constexpr char kPassword[] = "correct horse battery";
}  // namespace e2ee_fixture_detail

inline HostSecureStore::HostSecureStore()
    : m_channelName(QStringLiteral("test.pelmar/keys-") + QUuid::createUuid().toString(QUuid::Id128)) {
    const QString folder = m_folder.path();
    m_registration =
        channel::MethodChannel(m_channelName)
            .setHostHandler([folder](const channel::MethodCall& call) -> channel::MethodReply {
                const host::platform::SecureStorage storage(folder);
                if (call.method == QLatin1String("secureRead")) {
                    const auto value = storage.SecureRead(call.arguments.toString());
                    return channel::MethodReply::success(value ? QVariant(*value) : QVariant());
                }
                if (call.method == QLatin1String("secureWrite")) {
                    const QVariantMap arguments = call.arguments.toMap();
                    if (!storage.SecureWrite(arguments.value(QStringLiteral("key")).toString(),
                                             arguments.value(QStringLiteral("value")).toString())) {
                        return channel::MethodReply::error(QStringLiteral("secure_write_failed"),
                                                           QStringLiteral("The value was not stored."));
                    }
                    return channel::MethodReply::success();
                }
                return channel::MethodReply::notImplemented();
            });
}

inline PlatformSecureKeyStore HostSecureStore::keyStore() const {
    return PlatformSecureKeyStore(DocumentExternalActions(channel::MethodChannel(m_channelName)));
}

inline std::optional<QString> HostSecureStore::read(const QString& key) const {
    return await(keyStore().read(key));
}

inline void HostSecureStore::write(const QString& key, const QString& value) const {
    await(keyStore().write(key, value));
}

inline E2eeSecretStore slowStore(PlatformSecureKeyStore store, std::chrono::milliseconds delay) {
    return E2eeSecretStore{
        [store, delay](QString key) -> QCoro::Task<std::optional<QString>> {
            co_await QCoro::sleepFor(delay);
            QCoro::Task<std::optional<QString>> reading = store.read(key);
            co_return co_await std::move(reading);
        },
        [store, delay](QString key, QString value) -> QCoro::Task<> {
            co_await QCoro::sleepFor(delay);
            QCoro::Task<> writing = store.write(key, value);
            co_await std::move(writing);
        },
    };
}

inline E2eeWorld::E2eeWorld() {
    ensureQtApplication();
    server = std::make_unique<devserver::AccountServer>(testServerOptions());
    if (!server->listen()) {
        throw std::runtime_error("the stand-in server did not start");
    }
}

inline TestDevice& E2eeWorld::addDevice(const QString& id) {
    auto device = std::make_shared<TestDevice>();
    device->id = id;
    device->api = std::make_unique<PelmarApiClient>(server->baseUrl(), std::chrono::milliseconds(10'000));
    if (devices.isEmpty()) {
        await(device->api->registerAccount(QStringLiteral("Keys"),
                                           QString::fromLatin1(e2ee_fixture_detail::kEmail),
                                           QString::fromLatin1(e2ee_fixture_detail::kPassword)));
    } else {
        await(device->api->login(QString::fromLatin1(e2ee_fixture_detail::kEmail),
                                 QString::fromLatin1(e2ee_fixture_detail::kPassword)));
    }
    await(device->api->registerDevice(QStringLiteral("1.0.0"), id, QStringLiteral("PC ") + id,
                                      QStringLiteral("Linux")));
    device->keys = std::make_unique<E2eeKeyManager>(id, store.keyStore());
    devices.append(device);
    return *device;
}

inline TestDevice& E2eeWorld::addRegisteredDevice(const QString& id) {
    TestDevice& device = addDevice(id);
    await(device.keys->initializeAndRegister(*device.api));
    return device;
}

inline QString E2eeWorld::accountId() const {
    return devices.first()->api->session()->account.id;
}

}  // namespace pelmar::testing

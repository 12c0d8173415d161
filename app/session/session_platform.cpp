/*
 * Supplies the real-system answers of `SessionPlatform`: host name, OS name, the build's version
 * string, the kind of the current network connection and the Wi-Fi name. The connection kind comes
 * from Qt's `QNetworkInformation`, whose backend is loaded on first use. The Wi-Fi name is read
 * synchronously over the system D-Bus from NetworkManager, by following the primary active
 * connection to its access point. Each network lookup falls back to a neutral answer (`other` or
 * no name) when a backend, service or property is missing.
 */
#include "session/session_platform.h"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusObjectPath>
#include <QNetworkInformation>
#include <QSysInfo>
#include <QVariant>

#ifndef PELMAR_APP_VERSION
// Used when the build does not define the version, so `appVersion` always returns some string.
#define PELMAR_APP_VERSION "0.0.0"
#endif

namespace pelmar {

namespace {

const QString kNetworkManager = QStringLiteral("org.freedesktop.NetworkManager");
// Short, because the answer is awaited on the event loop.
constexpr int kDbusTimeoutMs = 1000;

QNetworkInformation* networkInformation() {
    // A backend is loaded only once per process, and later calls reuse the instance. One with both
    // reachability and transport medium is preferred; otherwise the default backend is loaded, and
    // it may support fewer features.
    if (QNetworkInformation::instance() == nullptr &&
        !QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability |
                                                    QNetworkInformation::Feature::TransportMedium)) {
        QNetworkInformation::loadDefaultBackend();
    }
    return QNetworkInformation::instance();
}

QSet<NetworkConnectionKind> systemConnectionKinds() {
    QNetworkInformation* information = networkInformation();
    if (information == nullptr) {
        // With no backend at all, the kind is reported as `other`, not as `none`.
        return {NetworkConnectionKind::other};
    }
    // A disconnected network wins over the medium: a dropped Wi-Fi link yields `none`, not `wifi`.
    if (information->reachability() == QNetworkInformation::Reachability::Disconnected) {
        return {NetworkConnectionKind::none};
    }
    switch (information->transportMedium()) {
        case QNetworkInformation::TransportMedium::WiFi:
            return {NetworkConnectionKind::wifi};
        case QNetworkInformation::TransportMedium::Cellular:
            return {NetworkConnectionKind::mobile};
        case QNetworkInformation::TransportMedium::Ethernet:
            return {NetworkConnectionKind::ethernet};
        // Bluetooth, unknown and any medium the backend cannot tell all end here.
        default:
            return {NetworkConnectionKind::other};
    }
}

QVariant dbusProperty(const QString& path, const QString& interface, const QString& name) {
    // Each call opens a fresh proxy on the system bus; an unreachable bus or an absent
    // NetworkManager makes it invalid, giving an empty `QVariant`.
    QDBusInterface properties(kNetworkManager, path, QStringLiteral("org.freedesktop.DBus.Properties"),
                              QDBusConnection::systemBus());
    if (!properties.isValid()) {
        return {};
    }
    properties.setTimeout(kDbusTimeoutMs);
    // `Get(interface, name)` returns the value wrapped in a D-Bus variant, unwrapped below; an
    // error reply, a timeout after one second or an empty argument list give an empty `QVariant`.
    const QDBusMessage reply = properties.call(QStringLiteral("Get"), interface, name);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        return {};
    }
    QVariant value = reply.arguments().constFirst();
    if (value.canConvert<QDBusVariant>()) {
        value = value.value<QDBusVariant>().variant();
    }
    return value;
}

QString objectPath(const QVariant& value) {
    // A value that is not an object path gives an empty string, which callers treat like "/",
    // meaning no object.
    return value.canConvert<QDBusObjectPath>() ? value.value<QDBusObjectPath>().path() : QString();
}

// The SSID of the access point behind NetworkManager's primary connection, when that is Wi-Fi.
std::optional<QString> systemWifiName() {
    const QString primary = objectPath(dbusProperty(QStringLiteral("/org/freedesktop/NetworkManager"),
                                                    kNetworkManager, QStringLiteral("PrimaryConnection")));
    // NetworkManager reports "/" when there is no primary connection.
    if (primary.isEmpty() || primary == QLatin1String("/")) {
        return std::nullopt;
    }
    const QString active = kNetworkManager + QStringLiteral(".Connection.Active");
    // Only a wireless connection leads to an SSID; Ethernet or any other type gives no name.
    if (dbusProperty(primary, active, QStringLiteral("Type")).toString() !=
        QLatin1String("802-11-wireless")) {
        return std::nullopt;
    }
    const QString accessPoint = objectPath(dbusProperty(primary, active, QStringLiteral("SpecificObject")));
    if (accessPoint.isEmpty() || accessPoint == QLatin1String("/")) {
        return std::nullopt;
    }
    // The SSID arrives as raw bytes; invalid UTF-8 sequences become replacement characters when
    // decoded below.
    const QByteArray ssid =
        dbusProperty(accessPoint, kNetworkManager + QStringLiteral(".AccessPoint"), QStringLiteral("Ssid"))
            .toByteArray();
    if (ssid.isEmpty()) {
        return std::nullopt;
    }
    return QString::fromUtf8(ssid);
}

}  // namespace

SessionPlatform SessionPlatform::system() {
    SessionPlatform platform;
    // Each answer is a lambda, so it is read again on every call and not fixed when the platform
    // is built.
    platform.hostName = [] { return QSysInfo::machineHostName(); };
    platform.osVersion = [] { return QSysInfo::prettyProductName(); };
    platform.appVersion = [] { return QStringLiteral(PELMAR_APP_VERSION); };
    // Plain function pointers to the helpers above, which also query the system on every call.
    platform.connectionKinds = &systemConnectionKinds;
    platform.wifiName = &systemWifiName;
    return platform;
}

}  // namespace pelmar

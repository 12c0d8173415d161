#include "platform/network_cost.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>

namespace pelmar::host::platform {
namespace {

// NMMetered: 0 unknown, 1 yes, 2 no, 3 guessed yes, 4 guessed no.
constexpr uint kMeteredYes = 1;
constexpr uint kMeteredGuessYes = 3;
// The query runs inside a channel call on the UI thread; a bus that hangs must not hang the window.
constexpr int kQueryTimeoutMs = 500;

}  // namespace

bool isNetworkMetered() {
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        return false;
    }
    QDBusMessage query = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.NetworkManager"), QStringLiteral("/org/freedesktop/NetworkManager"),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    query << QStringLiteral("org.freedesktop.NetworkManager") << QStringLiteral("Metered");
    const QDBusMessage reply = bus.call(query, QDBus::Block, kQueryTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        return false;
    }
    const uint metered = reply.arguments().first().value<QDBusVariant>().variant().toUInt();
    return metered == kMeteredYes || metered == kMeteredGuessYes;
}

}  // namespace pelmar::host::platform

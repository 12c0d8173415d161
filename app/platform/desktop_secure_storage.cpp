/*
 * Passes each secret store operation to the host program as one synchronous channel call, named
 * secureRead, secureWrite or secureDelete, and wraps the result in a coroutine task.
 */
#include "platform/desktop_secure_storage.h"

namespace pelmar {

DesktopSecureStorage::DesktopSecureStorage(channel::MethodChannel channel) : m_channel(std::move(channel)) {}

QCoro::Task<std::optional<QString>> DesktopSecureStorage::read(QString key) const {
    const QVariant value = m_channel.callHost(QStringLiteral("secureRead"), key);
    // Any reply that is not a string becomes none, including the null QVariant a host returns for
    // a missing key.
    if (value.typeId() != QMetaType::QString) {
        co_return std::nullopt;
    }
    co_return value.toString();
}

QCoro::Task<> DesktopSecureStorage::write(QString key, QString value) const {
    m_channel.callHost(QStringLiteral("secureWrite"),
                       QVariantMap{{QStringLiteral("key"), key}, {QStringLiteral("value"), value}});
    co_return;
}

QCoro::Task<> DesktopSecureStorage::remove() const {
    // Takes no key: remove always deletes the session entry and nothing else.
    m_channel.callHost(QStringLiteral("secureDelete"), QString::fromLatin1(kSessionKey));
    co_return;
}

}  // namespace pelmar

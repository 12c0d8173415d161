/*
 * Keeps one screen-saver inhibition for any number of owners, held in a process-wide singleton.
 * The first acquire calls enable, which asks the screen-saver service for Inhibit without blocking
 * and keeps the returned cookie. The last release calls disable, which hands that cookie back
 * through UnInhibit. m_inhibiting and m_enabled cover the time an Inhibit answer is still pending,
 * so an acquire or release in that gap neither sends a second request nor leaves an inhibition
 * behind.
 */
#include "viewers/playback_wake_lock.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

#include "common/app_log.h"

namespace pelmar {

namespace {

// The service name is also passed as the interface name in both D-Bus calls.
const QString kService = QStringLiteral("org.freedesktop.ScreenSaver");
const QString kPath = QStringLiteral("/org/freedesktop/ScreenSaver");

}  // namespace

PlaybackWakeLock& PlaybackWakeLock::instance() {
    static PlaybackWakeLock lock;
    return lock;
}

void PlaybackWakeLock::acquire(const void* owner) {
    PlaybackWakeLock& lock = instance();
    if (lock.m_owners.contains(owner)) {
        return;
    }
    lock.m_owners.insert(owner);
    // Only the step from zero to one owner turns inhibition on; later owners just join the set.
    if (lock.m_owners.size() == 1) {
        lock.enable();
    }
}

void PlaybackWakeLock::release(const void* owner) {
    PlaybackWakeLock& lock = instance();
    // remove returns false for an owner that was never added, so a stray release cannot drop a
    // lock that others hold.
    if (!lock.m_owners.remove(owner)) {
        return;
    }
    if (lock.m_owners.isEmpty()) {
        lock.disable();
    }
}

bool PlaybackWakeLock::isHeldBy(const void* owner) {
    return instance().m_owners.contains(owner);
}

bool PlaybackWakeLock::isEnabled() {
    return instance().m_enabled;
}

void PlaybackWakeLock::useBus(std::optional<QDBusConnection> bus) {
    instance().m_bus = std::move(bus);
}

QDBusConnection PlaybackWakeLock::bus() const {
    return m_bus ? *m_bus : QDBusConnection::sessionBus();
}

void PlaybackWakeLock::enable() {
    // Set before any check, so isEnabled reports true while owners exist even when no screen-saver
    // service answers.
    m_enabled = true;
    if (m_inhibiting || m_cookie) {
        return;  // the earlier inhibition still holds, or is on its way
    }
    QDBusConnection connection = bus();
    if (!connection.isConnected() || !connection.interface() ||
        !connection.interface()->isServiceRegistered(kService)) {
        return;  // no desktop screen saver to ask
    }
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kService, QStringLiteral("Inhibit"));
    call << QStringLiteral("Pelmar") << QStringLiteral("Playing media");
    m_inhibiting = true;
    auto* watcher = new QDBusPendingCallWatcher(connection.asyncCall(call, 5000));
    // The lambda can use this because the lock is a function-local static; the watcher as context
    // ties the connection to the watcher's own life.
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [this](QDBusPendingCallWatcher* done) {
        done->deleteLater();
        m_inhibiting = false;
        const QDBusPendingReply<uint> reply = *done;
        if (reply.isError()) {
            appLog(QStringLiteral("[WAKE_LOCK] inhibit failed error=%1").arg(reply.error().message()));
            return;
        }
        // If the last owner left while Inhibit was pending, m_enabled is false and the fresh
        // cookie is handed straight back.
        if (m_enabled) {
            m_cookie = reply.value();
        } else {
            unInhibit(reply.value());  // released while the answer was on its way
        }
    });
}

void PlaybackWakeLock::disable() {
    m_enabled = false;
    // exchange clears the cookie first, so a later enable sends a fresh Inhibit; with no cookie
    // yet, the reply handler undoes it instead.
    if (const std::optional<uint> cookie = std::exchange(m_cookie, std::nullopt)) {
        unInhibit(*cookie);
    }
}

void PlaybackWakeLock::unInhibit(uint cookie) {
    QDBusConnection connection = bus();
    if (!connection.isConnected()) {
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kService, QStringLiteral("UnInhibit"));
    call << cookie;
    connection.asyncCall(call, 5000);
}

}  // namespace pelmar

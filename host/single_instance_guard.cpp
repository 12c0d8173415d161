/*
 * Keeps one running instance per profile folder. The first process takes a lock file and listens
 * on a local socket; later processes send their arguments over that socket. Both paths are named
 * from a hash of the cleaned profile path, so processes for the same profile meet at the same
 * files. A client writes a JSON array of strings ending in a newline and waits for the exact reply
 * "ok\n". The server replies before running the handler, and it only listens after claim returns
 * First.
 */
#include "single_instance_guard.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>

namespace pelmar::host {
namespace {

constexpr qint64 kMaxMessageBytes = 1 << 20;
const QByteArray kConfirmation = QByteArrayLiteral("ok\n");

// cleanPath makes "/a/b/" and "/a/b" hash alike. The name is "pelmar-" plus the first 16 hex
// digits, which is 8 bytes of the digest.
QString profileKey(const QString& profileFolder) {
    const QByteArray digest = QCryptographicHash::hash(QDir::cleanPath(profileFolder).toUtf8(),
                                                       QCryptographicHash::Sha256);
    return QStringLiteral("pelmar-") + QString::fromLatin1(digest.toHex().left(16));
}

}  // namespace

SingleInstanceGuard::SingleInstanceGuard(const QString& profileFolder, const QString& runtimeFolder,
                                         QObject* parent)
    : QObject(parent),
      m_socketPath(QDir(runtimeFolder).filePath(profileKey(profileFolder) + QStringLiteral(".socket"))),
      m_lockPath(QDir(runtimeFolder).filePath(profileKey(profileFolder) + QStringLiteral(".lock"))),
      m_lock(m_lockPath) {
    // Only a process that no longer runs leaves a stale lock; age alone never makes one stale.
    m_lock.setStaleLockTime(0);
    // The socket is restricted to the user who runs this process.
    m_server.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&m_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = m_server.nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
                // Unread data over 1 MiB aborts the connection, which bounds a sender that never
                // sends a newline.
                if (socket->bytesAvailable() > kMaxMessageBytes) {
                    socket->abort();
                    return;
                }
                if (!socket->canReadLine()) {
                    return;
                }
                // Malformed JSON gives an empty array, and non-string elements become empty
                // strings. The handler still runs with whatever results.
                const QJsonArray array = QJsonDocument::fromJson(socket->readLine()).array();
                QStringList arguments;
                for (const QJsonValue& value : array) {
                    arguments << value.toString();
                }
                // The confirmation goes out before the handler runs, so a slow handler does not
                // hold up the client.
                socket->write(kConfirmation);
                socket->flush();
                if (m_handler) {
                    m_handler(arguments);
                }
            });
        }
    });
}

SingleInstanceGuard::~SingleInstanceGuard() {
    m_server.close();
}

std::unique_ptr<SingleInstanceGuard> SingleInstanceGuard::forCurrentUser() {
    // The runtime folder is the user's own (created 0700 when the session has none).
    return std::make_unique<SingleInstanceGuard>(
        QStandardPaths::writableLocation(QStandardPaths::AppDataLocation),
        QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation));
}

SingleInstanceGuard::Claim SingleInstanceGuard::claim(QString* error) {
    // The lock is tried without waiting. LockFailedError means another process holds it; any other
    // error leaves this process running without a guard.
    if (!m_lock.tryLock(0)) {
        if (m_lock.error() == QLockFile::LockFailedError) {
            return Claim::Later;
        }
        if (error) {
            *error = QStringLiteral("the lock file %1 cannot be written").arg(m_lockPath);
        }
        return Claim::Unguarded;
    }
    // A socket left behind by a process that ended without closing it.
    QLocalServer::removeServer(m_socketPath);
    if (!m_server.listen(m_socketPath)) {
        if (error) {
            *error = m_server.errorString();
        }
        // The lock is released, so a later start can try to claim again.
        m_lock.unlock();
        return Claim::Unguarded;
    }
    return Claim::First;
}

bool SingleInstanceGuard::handOver(const QStringList& arguments, int timeoutMs, QString* error) {
    const QDeadlineTimer deadline(timeoutMs);
    QString failure;
    // The first start may still be on its way to listening: try again until the deadline.
    do {
        QLocalSocket socket;
        socket.connectToServer(m_socketPath);
        // Each wait is held to at least 1 ms, since the remaining time is 0 once the deadline has
        // passed.
        if (socket.waitForConnected(static_cast<int>(std::max<qint64>(deadline.remainingTime(), 1)))) {
            socket.write(QJsonDocument(QJsonArray::fromStringList(arguments)).toJson(QJsonDocument::Compact) +
                         '\n');
            QByteArray answer;
            // Replies are gathered until a newline arrives, the deadline passes or no more data
            // comes.
            while (!answer.endsWith('\n') && !deadline.hasExpired() &&
                   (socket.bytesAvailable() > 0 ||
                    socket.waitForReadyRead(static_cast<int>(std::max<qint64>(deadline.remainingTime(), 1))))) {
                answer += socket.readAll();
            }
            if (answer == kConfirmation) {
                return true;
            }
            failure = QStringLiteral("the running Pelmar did not confirm the hand-over");
        } else {
            failure = socket.errorString();
        }
        // Attempts are 50 ms apart. The loop body always runs once, even with a timeout of 0.
        QThread::msleep(50);
    } while (!deadline.hasExpired());
    if (error) {
        *error = failure;
    }
    return false;
}

}  // namespace pelmar::host

// One Pelmar per profile. The first start of a profile holds a lock file and listens on a local
// socket, both named after the profile's data folder; a later start finds the lock held, hands its
// command line to the first over the socket and ends, so that two windows of one device never
// compete for the same signaling connection.
#pragma once

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

namespace pelmar::host {

class SingleInstanceGuard : public QObject {
    Q_OBJECT

  public:
    // `profileFolder` tells profiles apart (the application's data folder); `runtimeFolder` holds
    // the lock and the socket (the user's runtime folder).
    SingleInstanceGuard(const QString& profileFolder, const QString& runtimeFolder, QObject* parent = nullptr);
    ~SingleInstanceGuard() override;

    // The lock and socket of the current user's profile.
    static std::unique_ptr<SingleInstanceGuard> forCurrentUser();

    enum class Claim {
        First,      // this process is now the profile's one Pelmar and listens for later starts
        Later,      // another process of the profile holds the lock: hand over and end
        Unguarded,  // the lock or the socket cannot be made here; `error` says why
    };
    // A lock left by a process that no longer runs is taken over.
    Claim claim(QString* error = nullptr);
    // Sends the arguments to the profile's running Pelmar; true once it confirmed them.
    bool handOver(const QStringList& arguments, int timeoutMs, QString* error = nullptr);

    // Called with the arguments of every later start, on the event loop.
    void onSecondStart(std::function<void(const QStringList&)> handler) { m_handler = std::move(handler); }

    const QString& socketPath() const { return m_socketPath; }
    const QString& lockPath() const { return m_lockPath; }

  private:
    void readConnection();

    QString m_socketPath;
    QString m_lockPath;
    QLockFile m_lock;
    QLocalServer m_server;
    std::function<void(const QStringList&)> m_handler;
};

}  // namespace pelmar::host

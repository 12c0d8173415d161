// The application's side of the background sync host's loopback command port.
//
// The sync host publishes its port and a per-start token in "sync-host-state.json" in its runtime
// folder. Each command is one TCP connection to 127.0.0.1 at that port: one JSON request line out,
// the first reply line back, then the connection is closed.
#pragma once

#include <QCoroTask>
#include <QJsonObject>
#include <QString>
#include <chrono>
#include <stdexcept>

namespace pelmar {

// A failed exchange with the sync host: a stable snake_case code (the sync host's own code when it
// refused the command) and the message for people.
class BackgroundSyncException : public std::runtime_error {
  public:
    BackgroundSyncException(QString code, QString message);

    const QString& code() const noexcept { return m_code; }
    const QString& message() const noexcept { return m_message; }

  private:
    QString m_code;
    QString m_message;
};

// How long a command waits for the connection and then for the reply line.
struct SyncHostTimeouts {
    std::chrono::milliseconds connect{2000};
    std::chrono::milliseconds reply{3000};
};

class SyncHostClient {
  public:
    using Timeouts = SyncHostTimeouts;

    static inline const QString kStateFileName = QStringLiteral("sync-host-state.json");

    explicit SyncHostClient(QString runtimeFolder = {}, Timeouts timeouts = {});

    const QString& runtimeFolder() const { return m_runtimeFolder; }
    QString stateFilePath() const;

    // Sends {"token": <the state file's token, as read>, "action": action} and returns the reply
    // object when its "ok" is JSON true. Throws `BackgroundSyncException` otherwise: an unusable
    // state file, a connection that fails or takes longer than the connect limit, no reply line
    // within the reply limit, a reply that is not a JSON object, or the sync host's refusal (its
    // error message). The client keeps no state between calls, so it may be destroyed while a
    // command is under way.
    QCoro::Task<QJsonObject> send(const QString& action) const;

  private:
    QString m_runtimeFolder;
    Timeouts m_timeouts;
};

}  // namespace pelmar

// The application's client of the background sync host `pelmar_sync_host`.
//
// The service starts the sync host when it does not answer, sends it commands over its loopback
// port, mirrors its status into the host program's tray, carries out the tray's Pause, Resume and
// Exit, and notices that the PC woke from sleep by the gaps between its own 3-second ticks. Every
// step runs on the application's event loop; the service may be destroyed while a step waits, and
// that step then ends without touching it.
#pragma once

#include <QCoroTask>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QTimer>
#include <chrono>
#include <functional>
#include <optional>

#include "channel/method_channel.h"
#include "sync/sync_host_client.h"

namespace pelmar {

class AppLocaleController;

// The part of the sync host's "status" reply that the application shows.
struct BackgroundSyncStatus {
    QString state;  // "running" or "paused"
    qint64 uploads = 0;
    qint64 downloads = 0;

    // Reads the reply's "status" object. Requires "state" (text), "uploads" and "downloads"
    // (integers), "processId", "enabledRoots", "runningWatchers", "pendingOperations" (numbers)
    // and "startedAtMs" (a valid epoch millisecond time); throws `BackgroundSyncException` with the
    // code "invalid_reply" otherwise.
    static BackgroundSyncStatus fromJson(const QJsonObject& status);

    friend bool operator==(const BackgroundSyncStatus&, const BackgroundSyncStatus&) = default;
};

// True when there was a previous tick and `now` lies more than 12 seconds after it.
bool isDesktopWakeGap(std::optional<std::chrono::milliseconds> previousTick, std::chrono::milliseconds now);

// How long the n-th restart after a lost sync host waits: n × 300 ms, n taken between 1 and 10.
std::chrono::milliseconds backgroundSyncRestartDelay(int restartAttempts);

class BackgroundSyncService : public QObject {
    Q_OBJECT

  public:
    struct Options {
        // The per-user support folder; an empty text means there is none.
        std::function<QString()> supportFolder;
        // The sync host program to start.
        std::function<QString()> syncHostProgram;
        channel::MethodChannel channel{QString::fromLatin1(channel::kHostChannelName)};
        // The time the wake detection measures with. It must keep counting while the PC sleeps.
        std::function<std::chrono::milliseconds()> clock;
        std::chrono::milliseconds tickInterval{3000};
        SyncHostClient::Timeouts commandTimeouts;

        // The support folder of the application, the sync host beside the running program, and
        // a clock that counts suspended time.
        static Options defaults();
    };

    static inline const QString kRuntimeFolderName = QStringLiteral("runtime");

    // The process's service, created on first use with the default options.
    static BackgroundSyncService& instance();

    explicit BackgroundSyncService(Options options = Options::defaults(), QObject* parent = nullptr);
    ~BackgroundSyncService() override;

    // Creates the runtime folder, answers the tray's actions, asks the host program for the
    // start-at-login setting, makes sure a sync host runs and starts the status tick. Only a
    // support folder that is missing or cannot hold the runtime folder fails the call.
    QCoro::Task<> initialize();

    // Makes sure a sync host answers, starting one when it does not. Never fails; returns at once
    // when a check is already under way.
    QCoro::Task<> ensureRunning();

    // Reads the status and sends it to the tray. A failure clears the status and, once a sync host
    // has answered in this process and `restartOnFailure` holds, restarts it after the back-off.
    // Never fails.
    QCoro::Task<> refresh(bool restartOnFailure = true);

    // Send the command, then refresh without restart. A failed command fails the call.
    QCoro::Task<> pause();
    QCoro::Task<> resume();

    const std::optional<BackgroundSyncStatus>& status() const { return m_status; }
    bool isStarting() const { return m_starting; }
    int restartAttempts() const { return m_restartAttempts; }
    const QString& runtimeFolder() const { return m_client.runtimeFolder(); }

    // The locale sent with every tray status; setting it sends nothing by itself.
    const QString& language() const { return m_language; }
    void setLanguage(QString language) { m_language = std::move(language); }
    // Takes the controller's current language and follows its changes from now on.
    void followLanguageOf(AppLocaleController& controller);

  signals:
    void changed();
    // The PC came back from sleep.
    void wake();

  private:
    QCoro::Task<> readStatus(bool restartOnFailure);
    QCoro::Task<> runCommand(QString action);
    void onTick();
    void updateTray(const BackgroundSyncStatus& status);
    void setStarting(bool starting);
    channel::MethodReply handleNativeCall(const channel::MethodCall& call);
    QCoro::Task<> runTrayCommand(QString action);

    Options m_options;
    SyncHostClient m_client;
    QString m_supportFolder;
    channel::HandlerRegistration m_handlerRegistration;
    QTimer m_tickTimer;
    std::optional<BackgroundSyncStatus> m_status;
    std::optional<std::chrono::milliseconds> m_lastTick;
    QString m_language = QStringLiteral("en");
    int m_restartAttempts = 0;
    bool m_starting = false;
    bool m_connectedBefore = false;
};

}  // namespace pelmar

// What the session controller's tests share: the stand-in account server on loopback, a real host
// window answering secure storage in a temporary home, a sync core library over a temporary index,
// and recording stand-ins for the services that other parts of the application provide.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>
#include <functional>
#include <memory>

#include "account_server.h"
#include "host_window.h"
#include "platform/desktop_secure_storage.h"
#include "session/desktop_session_controller.h"
#include "api/pelmar_api_exception.h"
#include "support/host_fixture.h"
#include "bridge/sync_core_bridge.h"
#include "test_support/task_outcome.h"
#include "test_support/test_server_options.h"
#include "test_support/wait_until.h"

namespace pelmar::testing {

// What the recording services did, one line per call, in order, across every instance.
struct ServiceJournal {
    // Shared through a shared_ptr by the fixture and every recording service it builds, so entries
    // from all of them interleave in the order the calls happened.
    QStringList calls;

    bool has(const QString& call) const { return calls.contains(call); }
    qsizetype count(const QString& call) const { return calls.count(call); }
};

class RecordingPeerService : public SessionPeerService {
  public:
    RecordingPeerService(std::shared_ptr<ServiceJournal> journal, PeerServiceArguments arguments)
        : m_journal(std::move(journal)), arguments(std::move(arguments)) {
        // The parameter named `arguments` has already been moved into the member, so the member
        // must be read through `this`; the bare name would be the moved-from parameter.
        m_journal->calls.append(QStringLiteral("p2p.build ") + this->arguments.deviceId);
    }
    QCoro::Task<> start() override {
        m_journal->calls.append(QStringLiteral("p2p.start"));
        co_return;
    }
    QCoro::Task<> close() override {
        m_journal->calls.append(QStringLiteral("p2p.close"));
        co_return;
    }
    QCoro::Task<> logoutDevice() override {
        m_journal->calls.append(QStringLiteral("p2p.logoutDevice"));
        co_return;
    }
    // Answered from `lanPeers` without a journal entry, so a test sets it through the fixture's
    // `peer` pointer.
    QSet<QString> lanPeerDeviceIds() const override { return lanPeers; }
    // Only the force flag is recorded; the device and folder lists are ignored.
    QCoro::Task<> refreshLanAuthorizations(QList<CloudDevice>, QList<SharedFolder>, bool force) override {
        m_journal->calls.append(force ? QStringLiteral("p2p.refreshLanAuthorizations force")
                                      : QStringLiteral("p2p.refreshLanAuthorizations"));
        co_return;
    }
    QCoro::Task<int> approvePendingSameAccountDevices() override {
        m_journal->calls.append(QStringLiteral("p2p.approve"));
        co_return 0;
    }
    bool signalingRegistered() const override { return registered; }
    QCoro::Task<QList<PendingDeviceApproval>> listPendingDeviceApprovals() override {
        m_journal->calls.append(QStringLiteral("p2p.listPendingDeviceApprovals"));
        co_return pendingApprovals;
    }
    QCoro::Task<> approveDevice(QJsonObject request) override {
        m_journal->calls.append(QStringLiteral("p2p.approveDevice ") +
                                request.value(QStringLiteral("requestId")).toString());
        co_return;
    }
    QCoro::Task<> revokeDevice(QString deviceId) override {
        m_journal->calls.append(QStringLiteral("p2p.revokeDevice ") + deviceId);
        co_return;
    }
    QCoro::Task<QString> createRecoveryKey() override {
        m_journal->calls.append(QStringLiteral("p2p.createRecoveryKey"));
        co_return recoveryKey;
    }

    // Public fields that a test sets through `peer` to script what the service answers.
    QList<PendingDeviceApproval> pendingApprovals;
    QString recoveryKey = QStringLiteral("recovery-key-for-tests");

    QSet<QString> lanPeers;
    bool registered = true;

  private:
    std::shared_ptr<ServiceJournal> m_journal;

  public:
    PeerServiceArguments arguments;
};

class RecordingFolderSync : public SessionFolderSync {
  public:
    // The outcome is held through a shared_ptr, so a test that changes the fixture's
    // FolderSyncOutcome after the service is built still changes what `outcome()` returns. With no
    // outcome given, a default one is reported.
    explicit RecordingFolderSync(std::shared_ptr<ServiceJournal> journal,
                                 std::shared_ptr<FolderSyncOutcome> outcome = nullptr)
        : m_journal(std::move(journal)), m_outcome(std::move(outcome)) {}
    QCoro::Task<> start() override {
        m_journal->calls.append(QStringLiteral("folderSync.start"));
        co_return;
    }
    void trigger() override { m_journal->calls.append(QStringLiteral("folderSync.trigger")); }
    void close() override { m_journal->calls.append(QStringLiteral("folderSync.close")); }
    // What the test says the passes did.
    FolderSyncOutcome outcome() const override { return m_outcome ? *m_outcome : FolderSyncOutcome(); }

  private:
    std::shared_ptr<ServiceJournal> m_journal;
    std::shared_ptr<FolderSyncOutcome> m_outcome;
};

class RecordingMobileBackup : public SessionMobileBackup {
  public:
    RecordingMobileBackup(std::shared_ptr<ServiceJournal> journal, MobileBackupConfiguration configuration)
        : m_journal(std::move(journal)), m_configuration(std::move(configuration)) {}
    QCoro::Task<> initialize() override {
        m_journal->calls.append(QStringLiteral("backup.initialize"));
        co_return;
    }
    void syncNow(std::optional<QString> deviceId, bool photoRootsOnly) override {
        // For example syncNow(nullopt, true) logs "backup.syncNow all photos", and syncNow("d1",
        // false) logs "backup.syncNow d1".
        m_journal->calls.append(QStringLiteral("backup.syncNow %1%2")
                                    .arg(deviceId.value_or(QStringLiteral("all")),
                                         photoRootsOnly ? QStringLiteral(" photos") : QString()));
    }
    QCoro::Task<> refreshFiles() override {
        m_journal->calls.append(QStringLiteral("backup.refreshFiles"));
        co_return;
    }
    void dispose() override { m_journal->calls.append(QStringLiteral("backup.dispose")); }
    MobileBackupConfiguration configuration() const override { return m_configuration; }

  private:
    std::shared_ptr<ServiceJournal> m_journal;
    MobileBackupConfiguration m_configuration;
};

// The error a task ended with, or none when it succeeded.
template <typename T>
std::exception_ptr failureOf(QCoro::Task<T> task) {
    return finishTask(std::move(task)).error;
}

class SessionFixture : public ::testing::Test {
  public:  // the tables of cases arrange their scenes through the fixture
    static inline const QString kEmail = QStringLiteral("owner@example.com");
    static inline const QString kPassword = QStringLiteral("correct horse battery");

    // Built in the constructor so that SetUp can start listening, and the loopback port is known
    // before any options are made.
    SessionFixture() { server = std::make_unique<devserver::AccountServer>(testServerOptions()); }

    void SetUp() override {
        ASSERT_TRUE(server->listen()) << server->errorString().toStdString();
        ASSERT_TRUE(support.isValid());
        // The host's secure storage, except where a test takes the power state away.
        hostRegistration = channel.setHostHandler([this](const channel::MethodCall& call) {
            if (call.method == QLatin1String("getPowerState") && powerState) {
                return powerState();
            }
            return window.HandleMethodCall(call);
        });
    }

    // The library that the controller loads: the real one from the program folder by default.
    virtual QString syncCoreFolder() const { return QString::fromLocal8Bit(qgetenv("PELMAR_BIN_DIR")); }

    DesktopSessionController::Options options() {
        DesktopSessionController::Options options;
        options.serverUrl = server->baseUrl();
        options.channel = channel;
        // The folders are copied into the factory, so each call builds a new bridge over the same
        // support and library folders.
        const QString supportFolder = support.path();
        const QString libraryFolder = syncCoreFolder();
        options.createSyncCore = [supportFolder, libraryFolder] {
            return SyncCoreBridge::create(supportFolder, libraryFolder);
        };
        // These capture `this` and read the fixture's fields on each call, so a test may change
        // the host name, connection kinds or Wi-Fi name after the controller exists.
        options.platform.hostName = [this] { return hostName; };
        options.platform.osVersion = [] { return QStringLiteral("Debian GNU/Linux 12 (bookworm)"); };
        options.platform.appVersion = [] { return QStringLiteral("0.1.0"); };
        options.platform.connectionKinds = [this] { return connectionKinds; };
        options.platform.wifiName = [this] { return wifiName; };
        options.log = [this](const QString& line) { lines.append(line); };
        // Timings are copied here, so a test must set them before makeController.
        options.timings = timings;
        // The factories hold their own copy of the journal pointer, so every service they build
        // records into the fixture's journal.
        auto journal = this->journal;
        options.services.peerService = [this, journal](PeerServiceArguments arguments) {
            auto service = std::make_unique<RecordingPeerService>(journal, std::move(arguments));
            // `peer` is repointed at each newly built service, and the controller takes ownership
            // through the returned parts.
            peer = service.get();
            return PeerServiceParts{std::move(service), {}};
        };
        // The outcome pointer is copied when the options are made; changing the object it points
        // to still reaches later services, but replacing the fixture's pointer afterwards does
        // not.
        options.services.folderSync = [journal, outcome = folderSyncOutcome](FolderSyncArguments) {
            return std::make_unique<RecordingFolderSync>(journal, outcome);
        };
        // `backupConfiguration` is read when the backup is built, not when the options are made.
        options.services.mobileBackup = [this, journal](MobileBackupArguments) {
            return std::make_unique<RecordingMobileBackup>(journal, backupConfiguration);
        };
        return options;
    }

    DesktopSessionController& makeController() {
        // Any earlier controller is destroyed here. Prompts are recorded by name and always
        // answered with `promptAnswer`, read at prompt time.
        controller = std::make_unique<DesktopSessionController>(
            [this](QString name) -> QCoro::Task<bool> {
                prompts.append(name);
                co_return promptAnswer;
            },
            options());
        return *controller;
    }

    // An account of the stand-in server, made through a client of its own.
    void createAccount(const QString& email = kEmail) {
        PelmarApiClient client(server->baseUrl());
        run(client.registerAccount(QStringLiteral("Owner"), email, kPassword));
    }

    // A device of the account, registered by another client of that account.
    void addDevice(const QString& id, const QString& name, const QString& email = kEmail) {
        PelmarApiClient client(server->baseUrl());
        // The second client signs in first because registering a device needs the account's
        // session.
        run(client.login(email, kPassword));
        run(client.registerDevice(QStringLiteral("0.1.0"), id, name, QStringLiteral("Windows 11")));
    }

    // Reads go over the channel to the host window's secure storage in the temporary home, so they
    // show what the controller stored.
    std::optional<QString> stored(const char* key) { return run(storage.read(QString::fromLatin1(key))); }

    bool logged(const QString& line) const { return lines.contains(line); }
    bool loggedStartingWith(const QString& prefix) const {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const QString& l) { return l.startsWith(prefix); });
    }

    QList<devserver::RecordedRequest> requestsTo(const char* method, const char* prefix) const {
        return server->requestsTo(QString::fromLatin1(method), QString::fromLatin1(prefix));
    }

    std::unique_ptr<devserver::AccountServer> server;
    QTemporaryDir support;
    // Declaration order is construction order: `home` comes before the window that uses its
    // services, and `channel` comes before the registration and storage that use it.
    host::testing::HostHome home;
    host::HostWindow window{true, home.services(), host::testing::uniqueChannelName()};
    channel::MethodChannel channel{host::testing::uniqueChannelName()};
    channel::HandlerRegistration hostRegistration;
    DesktopSecureStorage storage{channel};
    std::function<channel::MethodReply()> powerState;

    QString hostName = QStringLiteral("myhost");
    // By default the host reports ethernet only, with no Wi-Fi name.
    QSet<NetworkConnectionKind> connectionKinds{NetworkConnectionKind::ethernet};
    std::optional<QString> wifiName;
    MobileBackupConfiguration backupConfiguration;
    DesktopSessionController::Timings timings;
    bool promptAnswer = true;
    QStringList prompts;
    QStringList lines;
    std::shared_ptr<ServiceJournal> journal = std::make_shared<ServiceJournal>();
    // What the session's folder sync reports of its passes.
    std::shared_ptr<FolderSyncOutcome> folderSyncOutcome = std::make_shared<FolderSyncOutcome>();
    RecordingPeerService* peer = nullptr;  // the newest one; owned by the controller
    // Declared last so it is destroyed first, while the channel, server and journal it uses still
    // exist.
    std::unique_ptr<DesktopSessionController> controller;
};

}  // namespace pelmar::testing

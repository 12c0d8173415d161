/*
 * Runs a desktop session from sign-in to sign-out. It restores or signs in, registers this
 * computer as a device, builds the peer service, folder sync and mobile backup on the sync core,
 * and keeps them current through timers and peer events. Each await that resumes into member state
 * goes through PELMAR_KEEP, so a dispose during the wait surfaces as SessionEnded. Start-up runs
 * in a fixed order: server check, device id, registration, session save, core, policy, peer
 * service, then folder sync and backup. Sign-out, invalidation and dispose tear these down again,
 * and the remembered folder list is edited under its own lock.
 */
#include "session/desktop_session_controller.h"
#include "common/signal_wait.h"

#include <QCoroSignal>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "api/pelmar_api_exception.h"
#include "bridge/sync_core_bridge.h"
#include "common/ordered_json.h"
#include "files/p2p_session_peer_service.h"
#include "media/desktop_media_pipeline.h"
#include "peer/p2p_errors.h"
#include "session/automatic_folder_sync_session_service.h"
#include "sync/background_sync_service.h"
#include "sync/mobile_backup_service.h"

namespace pelmar {

namespace {

// The storage constants are converted to QString once, here, and every read, write and remove on
// secure storage then uses them.
const QString kSessionKey = QString::fromLatin1(DesktopSecureStorage::kSessionKey);
const QString kDeviceIdKey = QString::fromLatin1(DesktopSecureStorage::kDeviceIdKey);
const QString kFolderPathsKey = QString::fromLatin1(DesktopSecureStorage::kFolderPathsKey);
// The capability label used when the backup destination is missing, blank, or has no path segment
// left after splitting.
const QString kDefaultBackupLabel = QStringLiteral("Pelmar Mobile Backup");

// Awaits `task` and then makes sure the controller that started it still stands: when it was
// disposed (or destroyed) meanwhile, the caller gets `SessionEnded` instead of the result, so that
// the caller's next line never touches a controller that is gone.
template <typename Life, typename T>
QCoro::Task<T> outliving(std::shared_ptr<Life> life, QCoro::Task<T> task) {
    // The result is held in an optional so that a task that throws leaves nothing to move from,
    // and T needs no default constructor.
    std::optional<T> value;
    std::exception_ptr failure;
    try {
        value.emplace(co_await std::move(task));
    } catch (...) {
        failure = std::current_exception();
    }
    // The ended check comes before the failure check, so disposal always wins. A task that failed
    // because the controller went away reports SessionEnded, not its own error.
    if (life->ended) {
        throw SessionEnded();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return std::move(*value);
}

// The void overload follows the same rule as the one above, without a value to keep.
template <typename Life>
QCoro::Task<> outliving(std::shared_ptr<Life> life, QCoro::Task<> task) {
    std::exception_ptr failure;
    try {
        co_await std::move(task);
    } catch (...) {
        failure = std::current_exception();
    }
    if (life->ended) {
        throw SessionEnded();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// Runs a task that nobody awaits; whatever it throws is dropped.
QCoro::Task<> ignoringFailure(QCoro::Task<> task) {
    // Every exception is swallowed, SessionEnded included, because no caller is left to receive
    // it.
    try {
        co_await std::move(task);
    } catch (...) {
    }
}

// Closes a peer service that the controller no longer holds, keeping it alive until it is closed.
QCoro::Task<> closeDetached(std::unique_ptr<SessionPeerService> service) {
    // The by-value unique_ptr parameter is moved into the coroutine frame, so the service stays
    // owned until its close finishes or throws.
    try {
        QCoro::Task<> closing = service->close();
        co_await std::move(closing);
    } catch (...) {
    }
}

// Turns any failure into text for log lines. The API's own message is tried first, then what() of
// a standard exception, then a fixed fallback for anything else.
QString errorText(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const PelmarApiException& error) {
        return error.message();
    } catch (const std::exception& error) {
        return QString::fromUtf8(error.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

}  // namespace

// Ties a task to this controller's shared life token. Every await whose continuation touches
// members is wrapped in it.
#define PELMAR_KEEP(task) outliving(m_life, task)

// Wires the production factories. Only createSyncCore and the platform answers are filled in again
// by the constructor, so another service that a caller clears stays cleared and that feature is
// simply absent.
DesktopSessionController::Options DesktopSessionController::Options::defaults(QUrl serverUrl) {
    Options options;
    options.serverUrl = std::move(serverUrl);
    options.createSyncCore = [] { return SyncCoreBridge::create(); };
    options.platform = SessionPlatform::system();
    options.backgroundSync = &BackgroundSyncService::instance();
    options.services.fileProvider = desktopFileProviderFactory();
    options.services.peerService = &P2pSessionPeerService::create;
    options.services.mobileBackup = MobileBackupService::factory();
    options.services.folderSync = &AutomaticFolderSyncSessionService::create;
    return options;
}

DesktopSessionController::DesktopSessionController(RegistrationPrompt registrationPrompt, Options options,
                                                   QObject* parent)
    : QObject(parent),
      m_registrationPrompt(std::move(registrationPrompt)),
      m_options(std::move(options)),
      m_api(std::make_unique<PelmarApiClient>(m_options.serverUrl)),
      m_storage(m_options.channel),
      m_deviceRepository(*m_api) {
    // A caller that left createSyncCore empty still gets the bridge factory, because start-up and
    // ensureCore call this factory without checking it first.
    if (!m_options.createSyncCore) {
        m_options.createSyncCore = [] { return SyncCoreBridge::create(); };
    }
    // Answers a caller left out come from this computer.
    const SessionPlatform system = SessionPlatform::system();
    // Each platform answer is a callable, and only the empty ones are replaced. A test can
    // therefore fake one answer, such as the host name, and keep the real values for the rest.
    SessionPlatform& platform = m_options.platform;
    if (!platform.hostName) {
        platform.hostName = system.hostName;
    }
    if (!platform.osVersion) {
        platform.osVersion = system.osVersion;
    }
    if (!platform.appVersion) {
        platform.appVersion = system.appVersion;
    }
    if (!platform.connectionKinds) {
        platform.connectionKinds = system.connectionKinds;
    }
    if (!platform.wifiName) {
        platform.wifiName = system.wifiName;
    }
    m_socialAuth = std::make_unique<SocialAuthCoordinator>(*m_api, DesktopBrowserSocialAuthAdapter(*m_api));
    // Both handlers capture this, and dispose clears them. Once cleared, the API client can no
    // longer call into the controller.
    m_api->setOnSessionRefreshed([this](AuthSession session) { return handleRefreshedSession(session); });
    m_api->setOnSessionInvalidated([this] { return handleInvalidatedSession(); });

    // Each timer always runs the same step; a start-up only restarts it.
    const auto every = [this](QTimer& timer, auto step) {
        // Each tick calls the member step through runInBackground. A tick after dispose does
        // nothing, and a tick that throws is dropped without stopping the timer.
        connect(&timer, &QTimer::timeout, this,
                [this, step] { runInBackground([this, step] { return (this->*step)(); }); });
    };
    every(m_networkRuntimeTimer, &DesktopSessionController::applyNetworkRuntime);
    every(m_policyTimer, &DesktopSessionController::refreshAdministratorPolicy);
    every(m_reconnectCheckTimer, &DesktopSessionController::refreshDevicesAfterReconnect);
    every(m_approvalTimer, &DesktopSessionController::approveWaitingDevicesOfThisAccount);
    // Only the retry timer is single-shot, so each failure schedules exactly one next attempt with
    // its own back-off delay.
    m_registrationRetryTimer.setSingleShot(true);
    every(m_registrationRetryTimer, &DesktopSessionController::retryAuthenticatedSessionInitialization);

    // The connection is stored so that dispose can cut it. The background sync service outlives
    // the controller and is not owned by it.
    if (m_options.backgroundSync != nullptr) {
        m_wakeSubscription = connect(m_options.backgroundSync, &BackgroundSyncService::wake, this,
                                     [this] { runInBackground([this] { return handleSystemResume(); }); });
    }
}

DesktopSessionController::~DesktopSessionController() {
    dispose();
}

// The switch covers every Timer value. The trailing false is reached only for a value outside the
// enum.
bool DesktopSessionController::timerRunning(Timer timer) const {
    switch (timer) {
        case Timer::networkRuntime:
            return m_networkRuntimeTimer.isActive();
        case Timer::policy:
            return m_policyTimer.isActive();
        case Timer::reconnectCheck:
            return m_reconnectCheckTimer.isActive();
        case Timer::approval:
            return m_approvalTimer.isActive();
        case Timer::registrationRetry:
            return m_registrationRetryTimer.isActive();
    }
    return false;
}

void DesktopSessionController::notifyListeners() {
    // After dispose, listeners hear nothing more, even from coroutines that are still finishing
    // their last steps.
    if (!m_life->ended) {
        emit changed();
    }
}

void DesktopSessionController::log(const QString& line) const {
    // An injected logger replaces stdout entirely rather than adding to it.
    if (m_options.log) {
        m_options.log(line);
        return;
    }
    // Flushed at once so that each line appears whole and in order, even when output is piped.
    std::fputs(line.toUtf8().append('\n').constData(), stdout);
    std::fflush(stdout);
}

QString DesktopSessionController::newDeviceId() const {
    // The device id is the microseconds since the epoch written in base 36 after a fixed prefix.
    // For example, a count of 1295 would be written as zz.
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    return QStringLiteral("windows-") + QString::number(static_cast<qint64>(micros), 36);
}

// The step's task starts at once and nobody awaits it, and its failures are dropped. After dispose
// the step is not even created.
void DesktopSessionController::runInBackground(std::function<QCoro::Task<>()> step) {
    if (m_life->ended) {
        return;
    }
    ignoringFailure(step());
}

void DesktopSessionController::cancelSubscription(QMetaObject::Connection& subscription) {
    // Works on an empty handle, and resets the handle so that a second cancel, or a later check,
    // sees no connection.
    if (subscription) {
        disconnect(subscription);
    }
    subscription = {};
}

// ------------------------------------------------------------------ sign-in and start-up

QCoro::Task<> DesktopSessionController::initialize() {
    // The outer try catches only the SessionEnded thrown anywhere below. In that case busy is left
    // alone and listeners are not told, since the controller is gone.
    try {
        bool declined = false;
        // The inner try separates a declined registration, which must sign out, from any other
        // restore failure, which keeps the session.
        try {
            auto reading = PELMAR_KEEP(m_storage.read(kSessionKey));
            const std::optional<QString> stored = co_await std::move(reading);
            std::optional<AuthSession> restored;
            if (stored) {
                try {
                    // Text that does not parse yields a null document, not an object, so restored
                    // stays empty and the user is signed out.
                    const QJsonDocument document = QJsonDocument::fromJson(stored->toUtf8());
                    if (document.isObject()) {
                        restored = AuthSession::fromJson(document.object());
                    }
                } catch (...) {
                    // A stored session that cannot be read leaves us signed out; the text stays.
                }
            }
            // The API gets the restored session before start-up so that the start-up requests are
            // authenticated.
            if (restored) {
                m_session = restored;
                m_api->setSession(restored);
                auto starting = PELMAR_KEEP(initializeAuthenticatedSession());
                co_await std::move(starting);
            }
        } catch (const SessionEnded&) {
            throw;
        } catch (const DeviceRegistrationDeclined&) {
            declined = true;
        } catch (...) {
            // A restore that fails after the session was read keeps it; the screens show what works.
        }
        // The sign-out runs here, after the handler, because C++ does not allow co_await inside a
        // catch block; the flag carries the case across.
        if (declined) {
            try {
                auto signingOut = PELMAR_KEEP(signOutLocally());
                co_await std::move(signingOut);
            } catch (const SessionEnded&) {
                throw;
            } catch (...) {
            }
        }
        // Busy ends whether the restore succeeded, failed or was declined, so the screens can
        // leave their waiting state.
        m_busy = false;
        notifyListeners();
    } catch (const SessionEnded&) {
        // Disposed while restoring: nothing is left to finish.
    }
}

// The sign-out after a declined registration: best-effort at the server, complete here.
QCoro::Task<> DesktopSessionController::signOutLocally() {
    // A failed logout at the server is ignored, and the local state below is cleared anyway.
    try {
        auto loggingOut = PELMAR_KEEP(m_api->logout());
        co_await std::move(loggingOut);
    } catch (const SessionEnded&) {
        throw;
    } catch (...) {
    }
    // Clearing approval means the next sign-in on an unknown device asks the registration prompt
    // again.
    m_session.reset();
    m_api->setSession(std::nullopt);
    m_deviceRegistrationApproved = false;
    auto removing = PELMAR_KEEP(m_storage.remove());
    co_await std::move(removing);
}

// Shared by all three sign-in paths. It turns busy on, runs the action, saves, and starts the
// session, then turns busy off and notifies in every outcome except disposal. After that it
// rethrows the failure it kept.
QCoro::Task<> DesktopSessionController::authenticateWith(std::function<QCoro::Task<AuthSession>()> action) {
    m_busy = true;
    notifyListeners();
    std::exception_ptr failure;
    bool declined = false;
    try {
        auto signingIn = PELMAR_KEEP(action());
        // The session is set in memory before saving so that saveSession has something to write or
        // remove.
        m_session = co_await std::move(signingIn);
        auto saving = PELMAR_KEEP(saveSession());
        co_await std::move(saving);
        auto starting = PELMAR_KEEP(initializeAuthenticatedSession());
        co_await std::move(starting);
    } catch (const SessionEnded&) {
        throw;
    } catch (const DeviceRegistrationDeclined&) {
        declined = true;
    } catch (...) {
        failure = std::current_exception();
    }
    // A declined registration is not reported as a failure: the caller returns normally and signed
    // out, unless the sign-out itself throws.
    if (declined) {
        try {
            auto signingOut = PELMAR_KEEP(signOutLocally());
            co_await std::move(signingOut);
        } catch (const SessionEnded&) {
            throw;
        } catch (...) {
            failure = std::current_exception();
        }
    }
    m_busy = false;
    notifyListeners();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

QCoro::Task<> DesktopSessionController::login(QString email, QString password, bool automaticLogin) {
    // The choice is set before the attempt because saveSession, which runs inside it, reads it to
    // decide between writing and removing.
    m_persistSession = automaticLogin;
    auto authenticating = authenticateWith([this, email, password]() -> QCoro::Task<AuthSession> {
        auto signingIn = PELMAR_KEEP(m_api->login(email, password));
        AuthSession session = co_await std::move(signingIn);
        // Runs only after the password sign-in returned a session and before start-up. If it
        // throws, the whole sign-in fails through authenticateWith.
        auto linking = PELMAR_KEEP(m_socialAuth->linkPendingAfterPasswordLogin());
        co_await std::move(linking);
        co_return session;
    });
    co_await std::move(authenticating);
}

QCoro::Task<> DesktopSessionController::registerAccount(QString email, QString password, QString displayName,
                                                        bool automaticLogin) {
    m_persistSession = automaticLogin;
    // Registration returns a session directly, with no linking step.
    auto authenticating = authenticateWith([this, email, password, displayName]() {
        return m_api->registerAccount(displayName, email, password);
    });
    co_await std::move(authenticating);
}

QCoro::Task<> DesktopSessionController::socialLogin(SocialProvider provider, bool automaticLogin) {
    m_persistSession = automaticLogin;
    auto authenticating = authenticateWith([this, provider]() -> QCoro::Task<AuthSession> {
        auto signingIn = PELMAR_KEEP(m_socialAuth->signIn(provider));
        co_return co_await std::move(signingIn);
    });
    co_await std::move(authenticating);
}

QCoro::Task<> DesktopSessionController::requestPasswordReset(QString email) {
    // These forward straight to the API, with no busy state and no life guard. The caller tracks
    // its own progress and failures.
    return m_api->requestPasswordReset(std::move(email));
}

QCoro::Task<> DesktopSessionController::resetPassword(QString email, QString code, QString newPassword) {
    return m_api->resetPassword(std::move(email), std::move(code), std::move(newPassword));
}

QCoro::Task<> DesktopSessionController::initializeAuthenticatedSession() {
    // Every step that fails after the registration leaves a stored session with no services, so the
    // whole start-up is retried with the registration's back-off; only a sync core library that
    // cannot be loaded is final, because loading it again cannot succeed.
    bool registered = false;
    // Phase one. Any failure here, other than disposal or a decline, schedules a retry and
    // propagates to the caller.
    try {
        auto checking = PELMAR_KEEP(m_api->requireCompatibleServer());
        co_await std::move(checking);
        auto subscription = PELMAR_KEEP(m_api->getSubscription());
        m_relayUsage = co_await std::move(subscription);

        auto readingId = PELMAR_KEEP(m_storage.read(kDeviceIdKey));
        m_deviceId = co_await std::move(readingId);
        // A missing or empty stored id means a first run on this computer. A fresh id is made and
        // stored before the registration uses it, so a crash afterwards reuses the same id.
        if (!m_deviceId || m_deviceId->isEmpty()) {
            m_deviceId = newDeviceId();
            auto writingId = PELMAR_KEEP(m_storage.write(kDeviceIdKey, *m_deviceId));
            co_await std::move(writingId);
        }
        log(QStringLiteral("[DEVICE_ID] platform=windows deviceId=") + *m_deviceId);

        // A registration failure is logged but not rethrown. Start-up goes on with the policy and
        // timers, and the else branch further down schedules the retry.
        try {
            auto registering = PELMAR_KEEP(registerCurrentDeviceWithServer());
            co_await std::move(registering);
            registered = true;
        } catch (const SessionEnded&) {
            throw;
        } catch (const DeviceRegistrationDeclined&) {
            throw;
        } catch (...) {
            log(QStringLiteral("[DEVICE_REGISTER] failed deviceId=") + m_deviceId.value_or(QString()) +
                QStringLiteral(" error=") + errorText(std::current_exception()));
        }
        // A success resets the back-off counter, so a later failure starts again from the first
        // delay.
        if (registered) {
            m_registrationAttempt = 0;
            m_registrationRetryTimer.stop();
            log(QStringLiteral("[DEVICE_REGISTER] success deviceId=") + *m_deviceId);
        }

        // The API client's current session replaces the local copy before saving, so the stored
        // session is the one the client now holds.
        m_session = m_api->session();
        auto saving = PELMAR_KEEP(saveSession());
        co_await std::move(saving);
    } catch (const SessionEnded&) {
        throw;
    } catch (const DeviceRegistrationDeclined&) {
        throw;
    } catch (...) {
        scheduleDeviceRegistrationRetry();
        throw;
    }

    if (!m_syncCore) {
        // No retry: a library that cannot be loaded now will not load later in this process.
        m_syncCore = std::make_shared<SyncCoreBridge>(m_options.createSyncCore());
    }

    try {
        auto fetchingPolicy = PELMAR_KEEP(m_api->getSyncNetworkPolicy());
        const NetworkSyncPolicy policy = co_await std::move(fetchingPolicy);
        m_syncCore->applyAdministratorNetworkPolicy(policy);
        auto reporting = PELMAR_KEEP(applyNetworkRuntime());
        co_await std::move(reporting);

        // The timers start, or restart with a new interval, even when registration failed, so
        // network reports and policy refreshes keep going.
        m_networkRuntimeTimer.start(m_options.timings.networkRuntime);
        m_policyTimer.start(m_options.timings.policy);
        m_reconnectCheckTimer.start(m_options.timings.reconnectCheck);

        if (registered) {
            // The folder sync uses the peer service as its transport: it goes first.
            closeFolderSync();
            // The previous peer service is closed before a new one is built, so a retry never
            // leaves two running at once.
            auto closing = PELMAR_KEEP(closePeerService());
            co_await std::move(closing);
            buildP2pService();
            // false here means that each later signaling registration runs the approvals and the
            // device reload, not just the reload.
            subscribeToPeerEvents(false);
            if (m_p2p) {
                auto startingPeers = PELMAR_KEEP(m_p2p->start());
                co_await std::move(startingPeers);
                if (m_options.services.folderSync) {
                    // The device list is passed as a callable, so the folder sync always reads the
                    // current m_devices rather than a snapshot.
                    m_folderSync = m_options.services.folderSync(FolderSyncArguments{
                        m_syncCore, [this] { return m_devices; }, *m_deviceId, m_peerFiles});
                }
                // Cancelled first because a retry reaches this line again; without it the old
                // connection would stay alongside the new one.
                cancelSubscription(m_lanSubscription);
                m_lanSubscription = connect(m_p2p.get(), &SessionPeerService::lanPeerEvents, this,
                                            [this](const QSet<QString>& ids) { applyLanPeers(ids); });
            }
            // Devices are loaded first because refreshDevices also loads m_sharedFolders, which
            // the reconcile step below compares against.
            auto refreshing = PELMAR_KEEP(refreshDevices());
            co_await std::move(refreshing);
            auto reconciling = PELMAR_KEEP(reconcileLocalSharedFolders());
            co_await std::move(reconciling);
            auto approving = PELMAR_KEEP(approveWaitingDevicesOfThisAccount());
            co_await std::move(approving);
            // Approval polling starts only after the first approval pass has finished.
            m_approvalTimer.start(m_options.timings.approval);
            if (m_folderSync) {
                auto startingSync = PELMAR_KEEP(m_folderSync->start());
                co_await std::move(startingSync);
            }
            // Any earlier backup service is disposed first, so a retried start-up does not leave
            // two.
            disposeMobileBackup();
            if (m_options.services.mobileBackup) {
                // The backup service gets the device list, its way to publish
                // (publishMobileBackupConfiguration) and the current peer file access, all read
                // through callables.
                m_mobileBackup = m_options.services.mobileBackup(MobileBackupArguments{
                    [this] { return m_devices; },
                    [this](MobileBackupConfiguration configuration) {
                        return publishMobileBackupConfiguration(std::move(configuration));
                    },
                    [this] { return m_peerFiles; }, m_options.channel});
            }
            if (m_mobileBackup) {
                auto startingBackup = PELMAR_KEEP(m_mobileBackup->initialize());
                co_await std::move(startingBackup);
            }
        } else {
            // Without a registration no peer service is built. The retry runs this whole start-up
            // again, from the server check on.
            scheduleDeviceRegistrationRetry();
        }
    } catch (const SessionEnded&) {
        throw;
    } catch (...) {
        // Listeners are told before the rethrow so the screens show the partial state, for example
        // policy applied but no peers.
        scheduleDeviceRegistrationRetry();
        notifyListeners();
        throw;
    }
    notifyListeners();
}

// With an explicit id, as the peer service passes it, the lookup, reclaim and prompt are skipped
// and a conflict propagates. With the stored id, all three run.
QCoro::Task<> DesktopSessionController::registerCurrentDeviceWithServer(std::optional<QString> explicitDeviceId) {
    QString id;
    if (explicitDeviceId) {
        id = *explicitDeviceId;
    } else if (m_deviceId) {
        id = *m_deviceId;
    } else {
        throw SessionStateError("Desktop device identity is not initialized.");
    }
    // The platform answers are read once, so both registration attempts send the same values.
    const QString appVersion = m_options.platform.appVersion();
    const QString hostName = m_options.platform.hostName();
    const QString osVersion = m_options.platform.osVersion();

    if (!explicitDeviceId) {
        auto listing = PELMAR_KEEP(m_deviceRepository.getDevices());
        const QList<CloudDevice> devices = co_await std::move(listing);
        // An id that the account already lists is approved without a prompt.
        const bool known = std::any_of(devices.begin(), devices.end(), [&](const CloudDevice& device) {
            return device.devicePublicId == id;
        });
        if (known) {
            m_deviceRegistrationApproved = true;
        } else if (const std::optional<CloudDevice> reinstalled =
                       recoverableReinstalledDevice(devices, hostName)) {
            // A reinstall that lost its stored id takes over the single matching old record, and
            // stores that id, instead of adding a new device.
            id = reinstalled->devicePublicId;
            m_deviceId = id;
            auto writing = PELMAR_KEEP(m_storage.write(kDeviceIdKey, id));
            co_await std::move(writing);
            m_deviceRegistrationApproved = true;
            log(QStringLiteral("[DEVICE_ID] reclaimed reinstalled device deviceId=") + id);
        } else if (!m_deviceRegistrationApproved) {
            bool accepted = false;
            // With no prompt configured, the registration counts as declined.
            if (m_registrationPrompt) {
                auto asking = PELMAR_KEEP(m_registrationPrompt(hostName));
                accepted = co_await std::move(asking);
            }
            if (!accepted) {
                throw DeviceRegistrationDeclined();
            }
            m_deviceRegistrationApproved = true;
        }
    }

    bool conflict = false;
    try {
        auto registering =
            PELMAR_KEEP(m_deviceRepository.registerCurrentDevice(appVersion, id, hostName, osVersion));
        co_await std::move(registering);
    } catch (const PelmarApiException& error) {
        // Only a 409 with code conflict on the stored id is recovered. Any other error, and a
        // conflict on an explicit id, propagates to the caller.
        if (error.statusCode() != 409 || error.code() != QLatin1String("conflict") || explicitDeviceId) {
            throw;
        }
        conflict = true;
    }
    // The rotated id is stored before the second attempt, so a later start reuses it. A failure of
    // the second attempt propagates to the caller.
    if (conflict) {
        const QString rotated = newDeviceId();
        m_deviceId = rotated;
        auto writing = PELMAR_KEEP(m_storage.write(kDeviceIdKey, rotated));
        co_await std::move(writing);
        log(QStringLiteral("[DEVICE_ID] previous identity belonged to another account; rotated deviceId=") +
            rotated);
        auto again =
            PELMAR_KEEP(m_deviceRepository.registerCurrentDevice(appVersion, rotated, hostName, osVersion));
        co_await std::move(again);
    }
}

std::optional<CloudDevice> DesktopSessionController::recoverableReinstalledDevice(
    const QList<CloudDevice>& devices, const QString& hostName) {
    // Names are compared trimmed and in lower case, so a host named Office-PC matches a record
    // named office-pc with a trailing space.
    const QString wanted = hostName.trimmed().toLower();
    std::optional<CloudDevice> match;
    int matches = 0;
    for (const CloudDevice& device : devices) {
        // Only a device that is not linked, not online, and is a Windows computer with the same
        // name is a candidate.
        if (device.linked || device.isOnline() || device.platform != QLatin1String("windows") ||
            device.deviceType != QLatin1String("computer") ||
            device.displayName.trimmed().toLower() != wanted) {
            continue;
        }
        ++matches;
        match = device;
    }
    // Two or more candidates are ambiguous and none is reclaimed. No candidate also gives none.
    return matches == 1 ? match : std::nullopt;
}

void DesktopSessionController::scheduleDeviceRegistrationRetry() {
    // No retry is scheduled after dispose or without a session, and never a second one while one
    // is already pending.
    if (m_life->ended || !m_session || m_registrationRetryTimer.isActive()) {
        return;
    }
    // The same back-off as the peer connections: 1, 2, 4, 8, 16 and then 30 seconds.
    const auto delay =
        std::chrono::duration_cast<std::chrono::seconds>(p2pReconnectDelay(m_registrationAttempt));
    // The delay is computed before the counter is bumped. The first retry therefore waits the
    // delay for attempt 0 and logs attempt=1.
    ++m_registrationAttempt;
    log(QStringLiteral("[DEVICE_REGISTER] retry scheduled in %1s attempt=%2")
            .arg(delay.count())
            .arg(m_registrationAttempt));
    // When the timer fires, the handler wired in the constructor runs
    // retryAuthenticatedSessionInitialization.
    m_registrationRetryTimer.start(delay);
}

QCoro::Task<> DesktopSessionController::retryAuthenticatedSessionInitialization() {
    // A sign-out while the timer was pending turns the retry into a no-op.
    if (!m_session) {
        co_return;
    }
    try {
        auto starting = PELMAR_KEEP(initializeAuthenticatedSession());
        co_await std::move(starting);
    } catch (const SessionEnded&) {
        // A failure inside start-up has normally started the timer already, so this call returns
        // at the isActive check. It still covers a failure that scheduled nothing.
        throw;
    } catch (...) {
        log(QStringLiteral("[DEVICE_REGISTER] retry failed error=") + errorText(std::current_exception()));
        scheduleDeviceRegistrationRetry();
    }
}

// The automatic-login choice decides what happens. The session is written as JSON, or any stored
// session is removed, so a session-only sign-in leaves nothing behind.
QCoro::Task<> DesktopSessionController::saveSession() {
    if (!m_session) {
        co_return;
    }
    if (m_persistSession) {
        const QString text = QString::fromUtf8(m_session->toJson().toJson());
        auto writing = PELMAR_KEEP(m_storage.write(kSessionKey, text));
        co_await std::move(writing);
    } else {
        auto removing = PELMAR_KEEP(m_storage.remove());
        co_await std::move(removing);
    }
}

// The API's rotated session replaces the local one and is saved under the same rule as a sign-in.
QCoro::Task<> DesktopSessionController::handleRefreshedSession(AuthSession session) {
    m_session = std::move(session);
    auto saving = PELMAR_KEEP(saveSession());
    co_await std::move(saving);
    log(QStringLiteral("[AUTH_REFRESH] rotated session persisted=") +
        (m_persistSession ? QStringLiteral("true") : QStringLiteral("false")));
}

QCoro::Task<> DesktopSessionController::handleInvalidatedSession() {
    // The same local clean-up as a sign-out (without the server, which just refused us), so that no
    // folder sync, backup or timer keeps running on a closed peer service.
    m_registrationRetryTimer.stop();
    // The session is dropped first, so background steps that check m_session return early while
    // the clean-up awaits.
    m_session.reset();
    auto removing = PELMAR_KEEP(m_storage.remove());
    co_await std::move(removing);
    // The LAN subscription is cut before the awaited close, so no LAN event edits the device list
    // while the service is closing.
    cancelSubscription(m_lanSubscription);
    auto closing = PELMAR_KEEP(closePeerService());
    co_await std::move(closing);
    log(QStringLiteral("[AUTH_REFRESH] session invalidated"));
    closeFolderSync();
    disposeMobileBackup();
    m_reconnectCheckTimer.stop();
    m_approvalTimer.stop();
    cancelSubscription(m_registeredSubscription);
    cancelSubscription(m_catalogSubscription);
    cancelSubscription(m_removedSubscription);
    cancelSubscription(m_backupRequestSubscription);
    m_deviceRegistrationApproved = false;
    m_devices.clear();
    m_sharedFolders.clear();
    m_relayUsage.reset();
    notifyListeners();
}

// ------------------------------------------------------------------ devices and peers

QCoro::Task<> DesktopSessionController::refreshDevices() {
    // Listeners are told at each stage: before the request, after the list, after the LAN
    // authorizations, and at the end. The screens can therefore show partial progress.
    notifyListeners();
    try {
        // The current id goes with the request. On failure, listeners are told and the error
        // propagates, and m_devices keeps its old value.
        auto listing = PELMAR_KEEP(m_deviceRepository.getDevices(m_deviceId));
        m_devices = co_await std::move(listing);
    } catch (const SessionEnded&) {
        throw;
    } catch (...) {
        notifyListeners();
        throw;
    }
    // The list is fetched every few seconds; the terminal hears of it when it changes.
    const QString fetched = QStringLiteral("[DEVICE_FETCH] count=%1 deviceId=%2")
                                .arg(m_devices.size())
                                .arg(m_deviceId.value_or(QString()));
    // Logged only when the text changes. For example, count=3 stays silent on every later tick
    // until a device is added or removed.
    if (fetched != m_lastDeviceFetchLine) {
        log(fetched);
        m_lastDeviceFetchLine = fetched;
    }
    notifyListeners();
    // The server list has just replaced m_devices, so the devices the peer service hears on the
    // LAN are marked again.
    applyLanPeers(m_p2p ? m_p2p->lanPeerDeviceIds() : QSet<QString>());
    auto authorizing = PELMAR_KEEP(refreshLanAuthorizationsIfPeer());
    co_await std::move(authorizing);
    notifyListeners();

    auto shares = PELMAR_KEEP(m_api->listShares());
    auto subscription = PELMAR_KEEP(m_api->getSubscription());
    // Both requests are under way before either is awaited.
    std::exception_ptr failure;
    std::optional<QList<SharedFolder>> folders;
    std::optional<RelayUsage> usage;
    try {
        // Both awaits run even when the first fails, so neither task is left unawaited. The first
        // failure is the one rethrown.
        folders = co_await std::move(shares);
    } catch (const SessionEnded&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        usage = co_await std::move(subscription);
    } catch (const SessionEnded&) {
        throw;
    } catch (...) {
        if (!failure) {
            failure = std::current_exception();
        }
    }
    // Nothing is assigned unless both requests succeeded, so the shares and the usage always
    // change together.
    if (failure) {
        std::rethrow_exception(failure);
    }
    m_sharedFolders = *folders;
    m_relayUsage = *usage;
    // Authorizations are refreshed a second time because the shared folders have just been
    // replaced.
    auto authorizingAgain = PELMAR_KEEP(refreshLanAuthorizationsIfPeer());
    co_await std::move(authorizingAgain);
    if (m_folderSync) {
        m_folderSync->trigger();
    }
    notifyListeners();
}

QCoro::Task<> DesktopSessionController::refreshLanAuthorizationsIfPeer() {
    if (!m_p2p) {
        co_return;
    }
    auto authorizing = PELMAR_KEEP(m_p2p->refreshLanAuthorizations(m_devices, m_sharedFolders));
    co_await std::move(authorizing);
}

// A variant for background callers: any failure except disposal is swallowed.
QCoro::Task<> DesktopSessionController::refreshDevicesSafely() {
    try {
        auto refreshing = PELMAR_KEEP(refreshDevices());
        co_await std::move(refreshing);
    } catch (const SessionEnded&) {
        throw;
    } catch (...) {
    }
}

// Rebuilds the list. A device that is not online but is heard on the LAN becomes lan, and a lan
// device no longer heard becomes offline. Other statuses are kept, so ids {B} over A (lan), B (not
// online) and C (online) give A offline, B lan and C online.
void DesktopSessionController::applyLanPeers(const QSet<QString>& lanDeviceIds) {
    QList<CloudDevice> updated;
    updated.reserve(m_devices.size());
    for (const CloudDevice& device : std::as_const(m_devices)) {
        const bool onLan = lanDeviceIds.contains(device.devicePublicId);
        if (onLan && !device.isOnline()) {
            updated.append(device.copyWith(QStringLiteral("lan")));
        } else if (!onLan && device.onlineStatus == QLatin1String("lan")) {
            updated.append(device.copyWith(QStringLiteral("offline")));
        } else {
            updated.append(device);
        }
    }
    m_devices = std::move(updated);
    notifyListeners();
}

void DesktopSessionController::bindDeviceCatalogEvents() {
    // Rebinding cancels the previous connection, so a rebuilt service never has two handlers.
    cancelSubscription(m_catalogSubscription);
    if (m_p2p) {
        m_catalogSubscription =
            connect(m_p2p.get(), &SessionPeerService::deviceCatalogEvents, this,
                    [this](const DeviceCatalogEvent& event) { applyDeviceCatalogEvent(event); });
    }
}

void DesktopSessionController::applyDeviceCatalogEvent(const DeviceCatalogEvent& event) {
    // A copy is edited and assigned at the end, so m_devices never holds a half-applied event.
    QList<CloudDevice> updated = m_devices;
    const auto found = std::find_if(updated.begin(), updated.end(), [&](const CloudDevice& device) {
        return device.devicePublicId == event.deviceId;
    });
    switch (event.type) {
        case DeviceCatalogEventType::removed:
            if (found != updated.end()) {
                updated.erase(found);
            }
            break;
        case DeviceCatalogEventType::offline:
            // offline keeps the record and sets its status and last-seen time. An unknown id
            // changes nothing.
            if (found != updated.end()) {
                *found = found->copyWith(QStringLiteral("offline"), event.lastSeenAt);
            }
            break;
        case DeviceCatalogEventType::added:
        case DeviceCatalogEventType::online:
        case DeviceCatalogEventType::updated:
            // added, online and updated all replace or append the event's device. An event without
            // a device changes nothing.
            if (event.device) {
                if (found != updated.end()) {
                    *found = *event.device;
                } else {
                    updated.append(*event.device);
                }
            }
            break;
    }
    // stable_sort keeps devices that compare equal in the order they already had.
    std::stable_sort(updated.begin(), updated.end(),
                     [](const CloudDevice& a, const CloudDevice& b) { return compareDevices(a, b) < 0; });
    m_devices = std::move(updated);
    if (m_p2p) {
        // Started without waiting, and its failure is dropped, since an event handler cannot
        // await.
        ignoringFailure(m_p2p->refreshLanAuthorizations(m_devices, m_sharedFolders, true));
    }
    if (m_folderSync) {
        m_folderSync->trigger();
    }
    // A device coming online starts a backup sync for that device at once.
    if (event.type == DeviceCatalogEventType::online && m_mobileBackup) {
        m_mobileBackup->syncNow(event.deviceId);
    }
    notifyListeners();
}

void DesktopSessionController::bindMobileBackupRequestEvents() {
    cancelSubscription(m_backupRequestSubscription);
    if (m_p2p) {
        m_backupRequestSubscription = connect(m_p2p.get(), &SessionPeerService::mobileBackupRequestEvents,
                                              this, [this](const QString& id) {
                                                  // A request that arrives while no backup service
                                                  // exists is ignored.
                                                  if (m_mobileBackup) {
                                                      m_mobileBackup->syncNow(id, true);
                                                  }
                                              });
    }
}

// The subscriptions of a new peer service. After a start-up a registration runs the approvals;
// after a wake it only reloads the devices.
void DesktopSessionController::subscribeToPeerEvents(bool afterWake) {
    cancelSubscription(m_registeredSubscription);
    if (m_p2p) {
        m_registeredSubscription =
            connect(m_p2p.get(), &SessionPeerService::signalingRegisteredEvents, this, [this, afterWake] {
                runInBackground([this, afterWake] {
                    // afterWake is captured when the subscription is made, so the choice stays
                    // fixed for the life of this peer service.
                    return afterWake ? refreshDevicesSafely() : reconcileSameAccountDevices();
                });
            });
    }
    bindDeviceCatalogEvents();
    cancelSubscription(m_removedSubscription);
    if (m_p2p) {
        // When the peer service reports this device as removed, the session signs out in the
        // background.
        m_removedSubscription = connect(m_p2p.get(), &SessionPeerService::currentDeviceRemovedEvents, this,
                                        [this] { runInBackground([this] { return logout(); }); });
    }
    bindMobileBackupRequestEvents();
    if (m_p2p) {
        // Screens show whether this PC is reachable through the server; the connection ends with
        // the service.
        connect(m_p2p.get(), &SessionPeerService::signalingRegisteredChanged, this,
                [this] { notifyListeners(); });
    }
}

void DesktopSessionController::buildP2pService() {
    // Any missing prerequisite leaves no peer service and clears the file access, so later steps
    // see m_p2p as null and skip.
    if (!m_options.services.peerService || !m_deviceId || !m_session || !m_syncCore) {
        m_p2p = nullptr;
        m_peerFiles = {};
        return;
    }
    const QString deviceId = *m_deviceId;
    std::shared_ptr<SessionFileProvider> provider;
    if (m_options.services.fileProvider) {
        // The provider reaches the backup only through this, so a backup service created or
        // replaced after this point is the one it sees.
        provider = m_options.services.fileProvider(FileProviderArguments{
            m_syncCore, deviceId,
            [this]() -> std::optional<QString> {
                return m_mobileBackup ? m_mobileBackup->configuration().destinationPath : std::nullopt;
            },
            [this]() -> QCoro::Task<> {
                if (m_mobileBackup) {
                    auto refreshing = PELMAR_KEEP(m_mobileBackup->refreshFiles());
                    co_await std::move(refreshing);
                }
            }});
    }
    // Re-registration from the peer service passes its own id, which takes the explicit-id path
    // with no prompt. The peer service's data folder is the folder of the sync core database.
    PeerServiceParts parts = m_options.services.peerService(PeerServiceArguments{
        m_api.get(), deviceId, [this, deviceId] { return registerCurrentDeviceWithServer(deviceId); }, provider,
        *m_session, m_options.channel, QFileInfo(m_syncCore->databasePath()).absolutePath()});
    m_p2p = std::move(parts.service);
    m_peerFiles = std::move(parts.files);
}

QCoro::Task<> DesktopSessionController::approveWaitingDevicesOfThisAccount() {
    if (!m_p2p || !m_session) {
        co_return;
    }
    try {
        auto approving = PELMAR_KEEP(m_p2p->approvePendingSameAccountDevices());
        const int approved = co_await std::move(approving);
        // Devices are reloaded only when at least one device was approved.
        if (approved > 0) {
            auto refreshing = PELMAR_KEEP(refreshDevices());
            co_await std::move(refreshing);
        }
    } catch (const SessionEnded&) {
        throw;
    } catch (...) {
    }
}

QCoro::Task<> DesktopSessionController::reconcileSameAccountDevices() {
    // The flag lets only one reconcile run at a time. Registrations that arrive during one return
    // immediately instead of queuing.
    if (m_reconcilingDevices || !m_session) {
        co_return;
    }
    m_reconcilingDevices = true;
    try {
        auto approving = PELMAR_KEEP(approveWaitingDevicesOfThisAccount());
        co_await std::move(approving);
        auto refreshing = PELMAR_KEEP(refreshDevicesSafely());
        co_await std::move(refreshing);
    } catch (const SessionEnded&) {
        throw;
    } catch (...) {
    }
    m_reconcilingDevices = false;
}

QCoro::Task<> DesktopSessionController::refreshDevicesAfterReconnect() {
    if (!m_session) {
        co_return;
    }
    // When signaling is registered, or there is no peer service, a device reload is enough. An
    // unregistered service is rebuilt as after a wake.
    if (!m_p2p || m_p2p->signalingRegistered()) {
        auto refreshing = PELMAR_KEEP(refreshDevicesSafely());
        co_await std::move(refreshing);
    } else {
        auto rebuilding = PELMAR_KEEP(handleSystemResume());
        co_await std::move(rebuilding);
    }
}

QCoro::Task<> DesktopSessionController::refreshAdministratorPolicy() {
    if (!m_syncCore) {
        co_return;
    }
    try {
        auto fetching = PELMAR_KEEP(m_api->getSyncNetworkPolicy());
        const NetworkSyncPolicy policy = co_await std::move(fetching);
        if (m_syncCore) {
            m_syncCore->applyAdministratorNetworkPolicy(policy);
        }
    } catch (const SessionEnded&) {
        throw;
    } catch (...) {
    }
}

QCoro::Task<> DesktopSessionController::applyNetworkRuntime() {
    if (!m_syncCore || !m_deviceId) {
        co_return;
    }
    try {
        const QSet<NetworkConnectionKind> kinds = m_options.platform.connectionKinds();
        SyncCoreNetworkRuntime runtime;
        runtime.deviceId = *m_deviceId;
        // The checks run in order: wifi, mobile, ethernet, none, then other. A computer on both
        // ethernet and wifi therefore reports wifi.
        if (kinds.contains(NetworkConnectionKind::wifi)) {
            runtime.networkType = QStringLiteral("wifi");
        } else if (kinds.contains(NetworkConnectionKind::mobile)) {
            runtime.networkType = QStringLiteral("mobile");
        } else if (kinds.contains(NetworkConnectionKind::ethernet)) {
            runtime.networkType = QStringLiteral("ethernet");
        } else if (kinds.contains(NetworkConnectionKind::none)) {
            runtime.networkType = QStringLiteral("offline");
        } else {
            runtime.networkType = QStringLiteral("other");
        }
        if (runtime.networkType == QLatin1String("wifi")) {
            if (std::optional<QString> name = m_options.platform.wifiName()) {
                // Quote marks are stripped from the network name, so a name given wrapped in
                // quotes is reported without them.
                runtime.networkName = name->remove(QLatin1Char('"'));
            }
        }
        QVariantMap power;
        try {
            // If the host call throws, power stays an empty map and every power field below falls
            // back.
            power = m_options.channel.callHost(QStringLiteral("getPowerState")).toMap();
        } catch (...) {
            // No power state: the report goes without it.
        }
        const QVariant metered = power.value(QStringLiteral("metered"));
        // A boolean metered flag from the host wins. Otherwise, a mobile connection counts as
        // metered.
        runtime.metered = metered.typeId() == QMetaType::Bool ? metered.toBool()
                                                              : kinds.contains(NetworkConnectionKind::mobile);
        const QVariant battery = power.value(QStringLiteral("batteryPercent"));
        // Battery and charging stay unset when the host gives no value or gives null.
        if (battery.isValid() && !battery.isNull()) {
            runtime.batteryPercent = battery.toLongLong();
        }
        const QVariant charging = power.value(QStringLiteral("charging"));
        if (charging.isValid() && !charging.isNull()) {
            runtime.charging = charging.toBool();
        }
        // offsetFromUtc is in seconds, so UTC+2 gives 7200 / 60 = 120 and UTC−5:30 gives −330.
        runtime.timezoneOffsetMinutes = QDateTime::currentDateTime().offsetFromUtc() / 60;
        m_syncCore->updateNetworkRuntime(runtime);
    } catch (...) {
        // Reported again at the next tick.
    }
}

// Creates the core outside a session when none exists. It is kept only if the probe reports the
// engine ready; otherwise m_syncCore stays empty, so a later call tries again.
QCoro::Task<std::shared_ptr<SyncCoreBridge>> DesktopSessionController::ensureCore() {
    if (m_syncCore) {
        // A copy: QCoro 0.8 moves out of a non-const lvalue given to co_return.
        co_return std::shared_ptr<SyncCoreBridge>(m_syncCore);
    }
    auto bridge = std::make_shared<SyncCoreBridge>(m_options.createSyncCore());
    if (!bridge->probe().engineReady) {
        throw SyncCoreNotReady();
    }
    m_syncCore = bridge;
    notifyListeners();
    co_return bridge;
}

QCoro::Task<> DesktopSessionController::handleSystemResume() {
    // Skipped during a sign-in, while a rebuild is already running, or without a session, core or
    // device id.
    if (m_busy || m_rebuildingConnections || !m_session || !m_syncCore || !m_deviceId) {
        co_return;
    }
    // The flag is held until the end, so wakes and reconnect checks that arrive meanwhile return
    // early.
    m_rebuildingConnections = true;
    try {
        cancelSubscription(m_lanSubscription);
        // The folder sync closes before the peer service that carries it.
        closeFolderSync();
        auto closing = PELMAR_KEEP(closePeerService());
        co_await std::move(closing);
        buildP2pService();
        // true here means that each later signaling registration only reloads devices and does not
        // run the approvals.
        subscribeToPeerEvents(true);
        if (m_p2p) {
            auto starting = PELMAR_KEEP(m_p2p->start());
            co_await std::move(starting);
            m_lanSubscription = connect(m_p2p.get(), &SessionPeerService::lanPeerEvents, this,
                                        [this](const QSet<QString>& ids) { applyLanPeers(ids); });
        }
        auto refreshing = PELMAR_KEEP(refreshDevices());
        co_await std::move(refreshing);
        // Unlike start-up, a wake rebuilds the folder sync but not the mobile backup, which is
        // only asked to sync.
        if (m_p2p && m_options.services.folderSync) {
            m_folderSync = m_options.services.folderSync(
                FolderSyncArguments{m_syncCore, [this] { return m_devices; }, *m_deviceId, m_peerFiles});
            if (m_folderSync) {
                auto startingSync = PELMAR_KEEP(m_folderSync->start());
                co_await std::move(startingSync);
            }
        }
        if (m_options.backgroundSync != nullptr) {
            auto ensuring = PELMAR_KEEP(m_options.backgroundSync->ensureRunning());
            co_await std::move(ensuring);
        }
        if (m_mobileBackup) {
            m_mobileBackup->syncNow();
        }
    } catch (const SessionEnded&) {
        throw;
    } catch (...) {
        // The next wake or reconnect check tries again.
    }
    // Cleared on every path except disposal, so a failed rebuild can run again on the next wake or
    // reconnect tick.
    m_rebuildingConnections = false;
    notifyListeners();
}

QCoro::Task<> DesktopSessionController::closePeerService() {
    if (!m_p2p) {
        co_return;
    }
    // The member is emptied before the await, so nothing reaches the closing service through
    // m_p2p. The local owns it until close ends.
    std::unique_ptr<SessionPeerService> service = std::move(m_p2p);
    m_peerFiles = {};
    try {
        auto closing = PELMAR_KEEP(service->close());
        co_await std::move(closing);
    } catch (const SessionEnded&) {
        throw;
    } catch (...) {
    }
}

// Closed first, then released, so the folder sync hears of the end before its owner drops it.
void DesktopSessionController::closeFolderSync() {
    if (m_folderSync) {
        m_folderSync->close();
        m_folderSync.reset();
    }
}

void DesktopSessionController::disposeMobileBackup() {
    if (m_mobileBackup) {
        m_mobileBackup->dispose();
        m_mobileBackup.reset();
    }
}

QCoro::Task<> DesktopSessionController::logout() {
    // Stopped first, so a pending retry cannot start the session again in the middle of the
    // sign-out.
    m_registrationRetryTimer.stop();
    if (m_p2p) {
        try {
            // A device logout failure is ignored. An account logout failure is kept and rethrown
            // only after the full local clean-up, so the user ends signed out locally either way.
            auto leaving = PELMAR_KEEP(m_p2p->logoutDevice());
            co_await std::move(leaving);
        } catch (const SessionEnded&) {
            throw;
        } catch (...) {
        }
    }
    std::exception_ptr failure;
    try {
        auto loggingOut = PELMAR_KEEP(m_api->logout());
        co_await std::move(loggingOut);
    } catch (const SessionEnded&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    cancelSubscription(m_lanSubscription);
    closeFolderSync();
    auto closing = PELMAR_KEEP(closePeerService());
    co_await std::move(closing);
    disposeMobileBackup();
    m_reconnectCheckTimer.stop();
    m_approvalTimer.stop();
    cancelSubscription(m_registeredSubscription);
    cancelSubscription(m_catalogSubscription);
    cancelSubscription(m_removedSubscription);
    cancelSubscription(m_backupRequestSubscription);
    m_session.reset();
    m_api->setSession(std::nullopt);
    m_deviceRegistrationApproved = false;
    m_devices.clear();
    m_sharedFolders.clear();
    m_relayUsage.reset();
    auto removing = PELMAR_KEEP(m_storage.remove());
    co_await std::move(removing);
    notifyListeners();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

QCoro::Task<> DesktopSessionController::deleteAccount() {
    // The sign-out runs only after the server deleted the account. A failed delete leaves the
    // session as it was.
    auto deleting = PELMAR_KEEP(m_api->deleteAccount());
    co_await std::move(deleting);
    auto signingOut = PELMAR_KEEP(logout());
    co_await std::move(signingOut);
}

// Returns at once when called a second time. Setting the flag first makes every PELMAR_KEEP await
// still pending throw SessionEnded when it resumes, and turns runInBackground and notifyListeners
// into no-ops.
void DesktopSessionController::dispose() {
    if (m_life->ended) {
        return;
    }
    m_life->ended = true;
    // The API callbacks capture this, so they are cleared before the controller can be destroyed.
    m_api->setOnSessionRefreshed({});
    m_api->setOnSessionInvalidated({});
    m_networkRuntimeTimer.stop();
    m_policyTimer.stop();
    m_reconnectCheckTimer.stop();
    m_approvalTimer.stop();
    m_registrationRetryTimer.stop();
    closeFolderSync();
    disposeMobileBackup();
    cancelSubscription(m_lanSubscription);
    cancelSubscription(m_registeredSubscription);
    cancelSubscription(m_catalogSubscription);
    cancelSubscription(m_removedSubscription);
    cancelSubscription(m_backupRequestSubscription);
    cancelSubscription(m_wakeSubscription);
    m_peerFiles = {};
    if (m_p2p) {
        // dispose cannot await, so the close runs detached. closeDetached owns the service until
        // its close completes.
        closeDetached(std::move(m_p2p));
    }
    m_api->close();
}

// ------------------------------------------------------------------ remembered and published folders

QString DesktopSessionController::normalizedDesktopPath(const QString& path) {
    // Case is kept: on this file system /data/A and /data/a are two folders.
    return QDir::cleanPath(path);
}

// Paths are compared after cleaning, so /data/x/../A/ and /data/A give a single entry.
QSet<QString> DesktopSessionController::normalizedSet(const QStringList& paths) const {
    QSet<QString> normalized;
    for (const QString& path : paths) {
        normalized.insert(normalizedDesktopPath(path));
    }
    return normalized;
}

QCoro::Task<QStringList> DesktopSessionController::readRememberedFolderPaths() {
    auto reading = PELMAR_KEEP(m_storage.read(kFolderPathsKey));
    const std::optional<QString> stored = co_await std::move(reading);
    // A missing or blank value, text that is not an array, or any non-string entry all read as an
    // empty list. Blank string entries are skipped.
    if (!stored || stored->trimmed().isEmpty()) {
        co_return QStringList();
    }
    const QJsonDocument document = QJsonDocument::fromJson(stored->toUtf8());
    if (!document.isArray()) {
        co_return QStringList();
    }
    QStringList paths;
    for (const QJsonValue& entry : document.array()) {
        if (!entry.isString()) {
            co_return QStringList();  // a broken list reads as empty; the next write replaces it
        }
        if (!entry.toString().trimmed().isEmpty()) {
            paths.append(entry.toString());
        }
    }
    co_return paths;
}

QCoro::Task<> DesktopSessionController::writeRememberedFolderPaths(QStringList paths) {
    // Written as compact JSON, the same array shape that the read above expects.
    const QString text =
        QString::fromUtf8(QJsonDocument(QJsonArray::fromStringList(paths)).toJson(QJsonDocument::Compact));
    auto writing = PELMAR_KEEP(m_storage.write(kFolderPathsKey, text));
    co_await std::move(writing);
}

// The remembered list is read, changed and written as a whole; changes wait for each other so that
// two made at nearly the same moment both stay.
QCoro::Task<> DesktopSessionController::lockRememberedFolders() {
    // A loop rather than an if: one release wakes every waiter, the first to resume takes the
    // lock, and the rest must check again.
    while (m_rememberedFoldersLocked) {
        auto released = PELMAR_KEEP(waitForRememberedFolders());
        co_await std::move(released);
    }
    m_rememberedFoldersLocked = true;
}

QCoro::Task<> DesktopSessionController::waitForRememberedFolders() {
    // Resumes on the next release signal, whichever change emits it.
    co_await nextSignal(this, &DesktopSessionController::rememberedFoldersReleased);
}

void DesktopSessionController::unlockRememberedFolders() {
    m_rememberedFoldersLocked = false;
    emit rememberedFoldersReleased();
}

// Reads without taking the lock.
QCoro::Task<QStringList> DesktopSessionController::loadRememberedFolderPaths() {
    return readRememberedFolderPaths();
}

// Reads the remembered list, lets `change` edit it and writes it back when `change` says it changed,
// all under the list's lock.
QCoro::Task<> DesktopSessionController::changeRememberedFolderPaths(
    std::function<bool(QStringList&)> change) {
    auto locking = PELMAR_KEEP(lockRememberedFolders());
    co_await std::move(locking);
    // A failure is kept until the lock has been released, so one failing change does not block the
    // changes that follow.
    std::exception_ptr failure;
    try {
        auto reading = PELMAR_KEEP(readRememberedFolderPaths());
        QStringList paths = co_await std::move(reading);
        // change returns whether it edited the list. false skips the write.
        if (change(paths)) {
            auto writing = PELMAR_KEEP(writeRememberedFolderPaths(paths));
            co_await std::move(writing);
        }
    } catch (const SessionEnded&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    unlockRememberedFolders();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

QCoro::Task<> DesktopSessionController::rememberFolderPath(QString path) {
    auto changing = changeRememberedFolderPaths([this, path](QStringList& paths) {
        // Duplicates are judged by the cleaned path, so adding /data/A/ when /data/A is remembered
        // changes nothing.
        if (normalizedSet(paths).contains(normalizedDesktopPath(path))) {
            return false;
        }
        paths.append(path);
        return true;
    });
    co_await std::move(changing);
}

QCoro::Task<> DesktopSessionController::replaceRememberedFolderPath(QString oldPath, QString newPath) {
    auto changing = changeRememberedFolderPaths([oldPath, newPath](QStringList& paths) {
        const QString oldKey = normalizedDesktopPath(oldPath);
        const QString newKey = normalizedDesktopPath(newPath);
        // Entries for both the old and the new path are removed before the new one is appended, so
        // the list ends with exactly one entry for the new folder.
        paths.removeIf([&](const QString& entry) {
            const QString key = normalizedDesktopPath(entry);
            return key == oldKey || key == newKey;
        });
        paths.append(newPath);
        return true;
    });
    co_await std::move(changing);
}

QCoro::Task<> DesktopSessionController::removeRememberedFolder(SyncRootInfo root) {
    const QString key = normalizedDesktopPath(root.path);
    auto changing = changeRememberedFolderPaths([key](QStringList& paths) {
        paths.removeIf([&](const QString& entry) { return normalizedDesktopPath(entry) == key; });
        // Always writes the list back, even when no entry matched.
        return true;
    });
    co_await std::move(changing);

    try {
        auto deleting = PELMAR_KEEP(m_api->deleteSharedFolder(root.id));
        co_await std::move(deleting);
    } catch (const PelmarApiException& error) {
        if (error.code() != QLatin1String("share_folder_not_found")) {
            throw;
        }
    }
    // Shares are reloaded, then capabilities are republished. The forgotten root is no longer
    // remembered, so it drops out of the advertised list.
    auto listing = PELMAR_KEEP(m_api->listShares());
    m_sharedFolders = co_await std::move(listing);
    auto rooting = PELMAR_KEEP(currentRoots());
    QList<SyncRootInfo> roots = co_await std::move(rooting);
    auto publishing = PELMAR_KEEP(publishDesktopProviderCapabilities(roots));
    co_await std::move(publishing);
    auto authorizing = PELMAR_KEEP(refreshLanAuthorizationsIfPeer());
    co_await std::move(authorizing);
    notifyListeners();
}

// Returns an empty list without a core, so callers need no check of their own.
QCoro::Task<QList<SyncRootInfo>> DesktopSessionController::currentRoots() {
    co_return m_syncCore ? m_syncCore->listRoots() : QList<SyncRootInfo>();
}

QCoro::Task<> DesktopSessionController::publishLocalRoot(SyncRootInfo root) {
    // The share is registered first, then reloaded, so it is in m_sharedFolders before the
    // capabilities are published.
    auto registering = PELMAR_KEEP(m_api->registerSharedFolder(root.id, root.label(), m_deviceId));
    co_await std::move(registering);
    auto listing = PELMAR_KEEP(m_api->listShares());
    m_sharedFolders = co_await std::move(listing);
    auto authorizing = PELMAR_KEEP(refreshLanAuthorizationsIfPeer());
    co_await std::move(authorizing);
    notifyListeners();
    if (m_syncCore) {
        auto publishing = PELMAR_KEEP(publishDesktopProviderCapabilities(m_syncCore->listRoots()));
        co_await std::move(publishing);
    }
}

// Brings the server's shares in line with the remembered roots. It re-registers existing shares of
// enabled roots and publishes capabilities, then deletes this user's shares that no device
// advertises any longer.
QCoro::Task<> DesktopSessionController::reconcileLocalSharedFolders() {
    if (!m_syncCore) {
        co_return;
    }
    const QList<SyncRootInfo> roots = m_syncCore->listRoots();
    auto reading = PELMAR_KEEP(readRememberedFolderPaths());
    const QSet<QString> remembered = normalizedSet(co_await std::move(reading));

    // A remembered root that is paused is not advertised, but it is still the user's folder: its
    // share stays until the root leaves the core or the user forgets it.
    QSet<QString> eligibleIds;
    // keptIds holds every remembered root in the core. eligibleIds holds those that are also
    // enabled.
    QSet<QString> keptIds;
    QList<SyncRootInfo> eligible;
    for (const SyncRootInfo& root : roots) {
        if (!remembered.contains(normalizedDesktopPath(root.path))) {
            continue;
        }
        keptIds.insert(root.id);
        if (root.enabled) {
            eligibleIds.insert(root.id);
            eligible.append(root);
        }
    }

    bool posted = false;
    for (const SyncRootInfo& root : std::as_const(eligible)) {
        // Only roots this user has already shared are re-registered. A remembered root with no
        // share is not shared by this step.
        const bool shared = std::any_of(
            m_sharedFolders.begin(), m_sharedFolders.end(),
            [&](const SharedFolder& f) { return f.ownedByCurrentUser && f.folderPublicId == root.id; });
        if (shared) {
            auto registering = PELMAR_KEEP(m_api->registerSharedFolder(root.id, root.label(), m_deviceId));
            co_await std::move(registering);
            posted = true;
        }
    }
    if (posted) {
        auto listing = PELMAR_KEEP(m_api->listShares());
        m_sharedFolders = co_await std::move(listing);
    }
    auto publishing = PELMAR_KEEP(publishDesktopProviderCapabilities(roots));
    co_await std::move(publishing);
    // Shares are listed again after publishing, whether or not anything was posted above.
    auto relisting = PELMAR_KEEP(m_api->listShares());
    m_sharedFolders = co_await std::move(relisting);

    // A failure in the orphan clean-up is logged and deferred, so start-up goes on.
    int deleted = 0;
    try {
        auto capabilities = PELMAR_KEEP(m_api->listMobileProviderCapabilities());
        const QList<QJsonObject> providers = co_await std::move(capabilities);
        QSet<QString> advertised;
        QSet<QString> advertisedHere;
        for (const QJsonObject& provider : providers) {
            const QJsonValue capabilityValue = provider.value(QStringLiteral("capabilities"));
            if (!capabilityValue.isObject()) {
                continue;
            }
            // here is true for the capability record of this device, and false when no device id
            // is known.
            const bool here =
                m_deviceId && provider.value(QStringLiteral("devicePublicId")).toString() == *m_deviceId;
            for (const QJsonValue& item :
                 capabilityValue.toObject().value(QStringLiteral("roots")).toArray()) {
                const QJsonValue rootId = item.toObject().value(QStringLiteral("rootId"));
                // Entries that are not objects, or that lack a string rootId, are skipped.
                if (!item.isObject() || !rootId.isString()) {
                    continue;
                }
                advertised.insert(rootId.toString());
                if (here) {
                    advertisedHere.insert(rootId.toString());
                }
            }
        }
        QStringList orphans;
        for (const SharedFolder& folder : std::as_const(m_sharedFolders)) {
            if (!folder.ownedByCurrentUser) {
                continue;
            }
            const QString& id = folder.folderPublicId;
            // A remembered root that is paused keeps its share.
            if (keptIds.contains(id) && !eligibleIds.contains(id)) {
                continue;  // paused, not gone
            }
            // A share served by this device is an orphan when its root is not eligible or this
            // device does not advertise it. A share with no provider is an orphan when no device
            // advertises it. Shares of other devices are left alone.
            if (folder.providerDeviceId && m_deviceId && *folder.providerDeviceId == *m_deviceId) {
                if (!eligibleIds.contains(id) || !advertisedHere.contains(id)) {
                    orphans.append(id);
                }
            } else if (!folder.providerDeviceId && !advertised.contains(id)) {
                orphans.append(id);
            }
        }
        for (const QString& id : std::as_const(orphans)) {
            auto deleting = PELMAR_KEEP(m_api->deleteSharedFolder(id));
            co_await std::move(deleting);
            ++deleted;
        }
    } catch (const SessionEnded&) {
        throw;
    } catch (...) {
        log(QStringLiteral("[SHARE_RECONCILE] orphan cleanup deferred: ") +
            errorText(std::current_exception()));
    }

    // Reload, republish and reauthorization happen only after at least one deletion.
    if (deleted > 0) {
        auto listing = PELMAR_KEEP(m_api->listShares());
        m_sharedFolders = co_await std::move(listing);
        auto republishing = PELMAR_KEEP(publishDesktopProviderCapabilities(roots));
        co_await std::move(republishing);
        auto authorizing = PELMAR_KEEP(refreshLanAuthorizationsIfPeer());
        co_await std::move(authorizing);
        notifyListeners();
    }
}

// Advertises the roots that are enabled, remembered, and shared by this user from this device or
// with no provider device. A paused remembered root, for example, is left out.
QCoro::Task<> DesktopSessionController::publishDesktopProviderCapabilities(QList<SyncRootInfo> roots) {
    if (!m_deviceId) {
        co_return;
    }
    auto reading = PELMAR_KEEP(readRememberedFolderPaths());
    const QSet<QString> remembered = normalizedSet(co_await std::move(reading));
    QSet<QString> published;
    for (const SharedFolder& folder : std::as_const(m_sharedFolders)) {
        if (folder.ownedByCurrentUser &&
            (!folder.providerDeviceId || *folder.providerDeviceId == *m_deviceId)) {
            published.insert(folder.folderPublicId);
        }
    }
    QList<ProviderRootCapability> capabilities;
    for (const SyncRootInfo& root : std::as_const(roots)) {
        if (root.enabled && remembered.contains(normalizedDesktopPath(root.path)) &&
            published.contains(root.id)) {
            capabilities.append(
                ProviderRootCapability{root.id, root.label(), root.fileCount, root.totalSize});
        }
    }
    std::optional<MobileBackupCapability> backup;
    // Backup details are sent only when a backup service exists; otherwise the capability goes
    // without them.
    if (m_mobileBackup) {
        const MobileBackupConfiguration configuration = m_mobileBackup->configuration();
        backup = MobileBackupCapability{configuration.isConfigured(), configuration.deviceIds,
                                        mobileBackupDestinationLabel(configuration)};
    }
    auto updating = PELMAR_KEEP(m_api->updateMobileProviderCapabilities(*m_deviceId, backup, capabilities));
    co_await std::move(updating);
}

// Points each configured source device at this computer. It then clears the target of each device
// dropped since the last publish that still points here, and republishes capabilities and shares.
QCoro::Task<> DesktopSessionController::publishMobileBackupConfiguration(
    MobileBackupConfiguration configuration) {
    if (!m_deviceId) {
        co_return;
    }
    const QString deviceId = *m_deviceId;
    QStringList orderedSources;
    // Sources keep their first-seen order with duplicates removed, so [a, b, a] becomes [a, b]. An
    // unconfigured backup has no sources.
    if (configuration.isConfigured()) {
        for (const QString& id : std::as_const(configuration.deviceIds)) {
            if (!orderedSources.contains(id)) {
                orderedSources.append(id);
            }
        }
    }
    const QSet<QString> sources(orderedSources.begin(), orderedSources.end());
    for (const QString& source : std::as_const(orderedSources)) {
        try {
            // Each failure is skipped, so one device that fails does not stop the rest.
            auto setting = PELMAR_KEEP(m_api->setBackupTarget(source, deviceId));
            co_await std::move(setting);
        } catch (const SessionEnded&) {
            throw;
        } catch (...) {
        }
    }
    // The loop runs over a copy, because the member is replaced below and the awaits sit inside
    // the loop.
    const QSet<QString> previous = m_publishedBackupSources;
    for (const QString& id : previous) {
        if (sources.contains(id)) {
            continue;
        }
        try {
            auto reading = PELMAR_KEEP(m_api->getBackupTarget(id));
            const std::optional<QString> target = co_await std::move(reading);
            // Another PC may have taken this phone over meanwhile; its relationship is not ours.
            if (target == deviceId) {
                auto clearing = PELMAR_KEEP(m_api->clearBackupTarget(id));
                co_await std::move(clearing);
            }
        } catch (const SessionEnded&) {
            throw;
        } catch (...) {
        }
    }
    // Recorded even when some of the calls above failed.
    m_publishedBackupSources = sources;
    if (m_syncCore) {
        auto publishing = PELMAR_KEEP(publishDesktopProviderCapabilities(m_syncCore->listRoots()));
        co_await std::move(publishing);
        auto listing = PELMAR_KEEP(m_api->listShares());
        m_sharedFolders = co_await std::move(listing);
        auto authorizing = PELMAR_KEEP(refreshLanAuthorizationsIfPeer());
        co_await std::move(authorizing);
        notifyListeners();
    }
}

QString DesktopSessionController::mobileBackupDestinationLabel(
    const MobileBackupConfiguration& configuration) {
    // The label is the last path segment, so C:\Backups\Phone gives Phone. A missing or blank
    // path, or one made only of separators, gives the default label.
    if (!configuration.destinationPath || configuration.destinationPath->trimmed().isEmpty()) {
        return kDefaultBackupLabel;
    }
    QString path = *configuration.destinationPath;
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    const QStringList segments = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    return segments.isEmpty() ? kDefaultBackupLabel : segments.constLast();
}

}  // namespace pelmar

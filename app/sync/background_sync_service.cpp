#include "sync/background_sync_service.h"

#include "bridge/sync_core_bridge.h"

#include <QCoreApplication>
#include <QCoroTimer>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <QTextStream>
#include <QVariantMap>
#include <algorithm>
#include <cmath>
#include <limits>

#include "l10n/app_locale_controller.h"

#ifdef Q_OS_LINUX
#include <time.h>
#endif

namespace pelmar {
namespace {

using namespace std::chrono_literals;

constexpr auto kWakeGap = 12s;
constexpr auto kRestartDelayStep = 300ms;
constexpr int kMaxRestartDelaySteps = 10;
constexpr int kReadyPolls = 30;
constexpr auto kReadyPollInterval = 100ms;
// The largest time a JSON epoch-millisecond value may name (100,000,000 days either side of 1970).
constexpr double kMaxEpochMs = 8.64e15;

#ifdef Q_OS_WIN
const QString kSyncHostProgramName = QStringLiteral("pelmar_sync_host.exe");
#else
const QString kSyncHostProgramName = QStringLiteral("pelmar_sync_host");
#endif

void logLine(const QString& line) {
    QTextStream(stdout) << line << Qt::endl;
}

// A clock that keeps running while the PC sleeps, so that a suspend shows up as a gap between ticks.
// On Linux the boot-time clock does, and unlike the wall clock it does not jump when the time is set.
std::chrono::milliseconds suspendAwareNow() {
#ifdef Q_OS_LINUX
    timespec now{};
    if (::clock_gettime(CLOCK_BOOTTIME, &now) == 0) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::seconds(now.tv_sec) +
                                                                     std::chrono::nanoseconds(now.tv_nsec));
    }
#endif
    return std::chrono::milliseconds(QDateTime::currentMSecsSinceEpoch());
}

bool isInteger(const QJsonValue& value) {
    if (!value.isDouble()) {
        return false;
    }
    const double number = value.toDouble();
    return std::isfinite(number) && std::trunc(number) == number;
}

// Integers go over the host channel as 32-bit values when they fit, as 64-bit values otherwise.
QVariant channelInteger(qint64 value) {
    if (value >= std::numeric_limits<int>::min() && value <= std::numeric_limits<int>::max()) {
        return QVariant(static_cast<int>(value));
    }
    return QVariant(value);
}

void startSyncHostDetached(const QString& program, const QString& database, const QString& runtimeFolder) {
    if (!QFileInfo::exists(program)) {
        throw BackgroundSyncException(
            QStringLiteral("sync_host_missing"),
            QStringLiteral("The Pelmar background sync host is missing from the application."));
    }
    QProcess process;
    process.setProgram(program);
    process.setArguments(
        {QStringLiteral("--database"), database, QStringLiteral("--runtime-dir"), runtimeFolder});
    // The sync host outlives the application: it must hold none of the application's streams.
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    if (!process.startDetached()) {
        throw BackgroundSyncException(QStringLiteral("sync_host_start_failed"), process.errorString());
    }
}

QCoro::Task<> waitUntilReady(SyncHostClient client) {
    for (int poll = 0; poll < kReadyPolls; ++poll) {
        co_await QCoro::sleepFor(kReadyPollInterval);
        try {
            co_await client.send(QStringLiteral("status"));
            co_return;
        } catch (...) {
        }
    }
    throw BackgroundSyncException(QStringLiteral("sync_host_start_timeout"),
                                  QStringLiteral("Background sync host did not start in time."));
}

// The tray's Exit: the sync host is asked to stop (whatever the outcome), then the host program to
// end. Works on copies, so it completes even when the service is gone meanwhile.
QCoro::Task<> shutDownAndExit(SyncHostClient client, channel::MethodChannel channel) {
    try {
        co_await client.send(QStringLiteral("shutdown"));
    } catch (...) {
    }
    const channel::MethodReply reply = channel.invokeHost(QStringLiteral("exitApplication"));
    if (!reply.isSuccess()) {
        logLine(QStringLiteral("[BACKGROUND_SYNC] exit request not answered error=%1")
                    .arg(reply.kind() == channel::MethodReply::Kind::Error
                             ? reply.errorCode()
                             : QStringLiteral("not_implemented")));
    }
}

}  // namespace

BackgroundSyncStatus BackgroundSyncStatus::fromJson(const QJsonObject& status) {
    const auto invalid = [] {
        return BackgroundSyncException(QStringLiteral("invalid_reply"),
                                       QStringLiteral("The background sync host sent an invalid status."));
    };
    const QJsonValue state = status.value(QStringLiteral("state"));
    if (!state.isString()) {
        throw invalid();
    }
    for (const char* key : {"processId", "enabledRoots", "runningWatchers", "pendingOperations"}) {
        if (!status.value(QLatin1String(key)).isDouble()) {
            throw invalid();
        }
    }
    const QJsonValue startedAtMs = status.value(QStringLiteral("startedAtMs"));
    if (!isInteger(startedAtMs) || std::abs(startedAtMs.toDouble()) > kMaxEpochMs) {
        throw invalid();
    }
    const QJsonValue uploads = status.value(QStringLiteral("uploads"));
    const QJsonValue downloads = status.value(QStringLiteral("downloads"));
    if (!isInteger(uploads) || !isInteger(downloads)) {
        throw invalid();
    }
    return BackgroundSyncStatus{state.toString(), static_cast<qint64>(uploads.toDouble()),
                                static_cast<qint64>(downloads.toDouble())};
}

bool isDesktopWakeGap(std::optional<std::chrono::milliseconds> previousTick, std::chrono::milliseconds now) {
    return previousTick && now - *previousTick > kWakeGap;
}

std::chrono::milliseconds backgroundSyncRestartDelay(int restartAttempts) {
    return kRestartDelayStep * std::clamp(restartAttempts, 1, kMaxRestartDelaySteps);
}

BackgroundSyncService::Options BackgroundSyncService::Options::defaults() {
    Options options;
    options.supportFolder = &AppLocaleController::applicationSupportFolder;
    options.syncHostProgram = [] {
        return QDir(QCoreApplication::applicationDirPath()).filePath(kSyncHostProgramName);
    };
    options.clock = &suspendAwareNow;
    return options;
}

BackgroundSyncService& BackgroundSyncService::instance() {
    // Lives to the end of the process, like the timer it runs.
    static auto* service = new BackgroundSyncService();
    return *service;
}

BackgroundSyncService::BackgroundSyncService(Options options, QObject* parent)
    : QObject(parent), m_options(std::move(options)) {
    const Options defaults = Options::defaults();
    if (!m_options.supportFolder) {
        m_options.supportFolder = defaults.supportFolder;
    }
    if (!m_options.syncHostProgram) {
        m_options.syncHostProgram = defaults.syncHostProgram;
    }
    if (!m_options.clock) {
        m_options.clock = defaults.clock;
    }
    connect(&m_tickTimer, &QTimer::timeout, this, &BackgroundSyncService::onTick);
}

BackgroundSyncService::~BackgroundSyncService() = default;

QCoro::Task<> BackgroundSyncService::initialize() {
    const QString supportFolder = m_options.supportFolder();
    if (supportFolder.isEmpty()) {
        throw BackgroundSyncException(QStringLiteral("support_folder_unavailable"),
                                      QStringLiteral("The application support folder is unavailable."));
    }
    const QString runtimeFolder = QDir(supportFolder).filePath(kRuntimeFolderName);
    const bool existed = QFileInfo::exists(runtimeFolder);
    if (!QDir().mkpath(runtimeFolder)) {
        throw BackgroundSyncException(
            QStringLiteral("runtime_folder_unavailable"),
            QStringLiteral("The runtime folder could not be created: %1").arg(runtimeFolder));
    }
    if (!existed) {
        // The folder holds the command token of the sync host: owner only.
        QFile::setPermissions(runtimeFolder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    m_supportFolder = supportFolder;
    m_client = SyncHostClient(runtimeFolder, m_options.commandTimeouts);

    m_handlerRegistration = m_options.channel.setApplicationHandler(
        [self = QPointer<BackgroundSyncService>(this)](const channel::MethodCall& call) {
            return self ? self->handleNativeCall(call) : channel::MethodReply::notImplemented();
        });
    // Asked as the host program expects at start; the answer has no use here.
    m_options.channel.invokeHost(QStringLiteral("getAutoStart"));

    QPointer<BackgroundSyncService> self(this);
    co_await ensureRunning();
    if (!self) {
        co_return;
    }
    m_lastTick = m_options.clock();
    m_tickTimer.start(m_options.tickInterval);
}

QCoro::Task<> BackgroundSyncService::ensureRunning() {
    if (m_starting) {
        co_return;
    }
    setStarting(true);
    QPointer<BackgroundSyncService> self(this);
    const SyncHostClient client = m_client;
    const QString supportFolder = m_supportFolder;

    bool answering = false;
    try {
        co_await client.send(QStringLiteral("status"));
        answering = true;
    } catch (...) {
    }
    if (!self) {
        co_return;
    }
    if (!answering && !supportFolder.isEmpty()) {
        try {
            // A state file nobody answers on belongs to a dead sync host. A live one that was only
            // slow writes its file again, and the new one ends at once on its lock.
            QFile::remove(client.stateFilePath());
            startSyncHostDetached(m_options.syncHostProgram(),
                                  QDir(supportFolder).filePath(SyncCoreBridge::kDatabaseFileName), client.runtimeFolder());
            co_await waitUntilReady(client);
            answering = true;
        } catch (...) {
            // The check ends quietly; the service stays without status.
        }
    }
    if (!self) {
        co_return;
    }
    if (answering) {
        // Not `refresh`: it stands aside while a check is under way, and this is that check.
        co_await readStatus(false);
        if (!self) {
            co_return;
        }
    }
    setStarting(false);
}

QCoro::Task<> BackgroundSyncService::refresh(bool restartOnFailure) {
    if (m_starting) {
        co_return;
    }
    co_await readStatus(restartOnFailure);
}

QCoro::Task<> BackgroundSyncService::readStatus(bool restartOnFailure) {
    QPointer<BackgroundSyncService> self(this);
    const SyncHostClient client = m_client;
    std::optional<BackgroundSyncStatus> status;
    try {
        const QJsonObject reply = co_await client.send(QStringLiteral("status"));
        status = BackgroundSyncStatus::fromJson(reply.value(QStringLiteral("status")).toObject());
    } catch (...) {
    }
    if (!self) {
        co_return;
    }
    if (status) {
        m_status = status;
        m_connectedBefore = true;
        updateTray(*status);
        emit changed();
        co_return;
    }
    // The tray keeps what it was last sent.
    m_status.reset();
    emit changed();
    if (!self || !restartOnFailure || !m_connectedBefore) {
        co_return;
    }
    ++m_restartAttempts;
    co_await QCoro::sleepFor(backgroundSyncRestartDelay(m_restartAttempts));
    if (!self) {
        co_return;
    }
    co_await ensureRunning();
}

QCoro::Task<> BackgroundSyncService::pause() {
    return runCommand(QStringLiteral("pause"));
}

QCoro::Task<> BackgroundSyncService::resume() {
    return runCommand(QStringLiteral("resume"));
}

QCoro::Task<> BackgroundSyncService::runCommand(QString action) {
    QPointer<BackgroundSyncService> self(this);
    const SyncHostClient client = m_client;
    co_await client.send(action);
    if (!self) {
        co_return;
    }
    co_await refresh(false);
}

void BackgroundSyncService::followLanguageOf(AppLocaleController& controller) {
    m_language = controller.locale();
    controller.setLanguageListener([self = QPointer<BackgroundSyncService>(this)](const QString& language) {
        if (self) {
            self->setLanguage(language);
        }
    });
}

void BackgroundSyncService::onTick() {
    try {
        const std::chrono::milliseconds now = m_options.clock();
        const bool woke = isDesktopWakeGap(m_lastTick, now);
        m_lastTick = now;
        if (woke) {
            emit wake();
        }
        refresh(true);  // not awaited: a slow sync host must not hold up the next tick
    } catch (const std::exception& error) {
        logLine(
            QStringLiteral("[BACKGROUND_SYNC] tick failed error=%1").arg(QString::fromUtf8(error.what())));
    }
}

void BackgroundSyncService::updateTray(const BackgroundSyncStatus& status) {
    const QVariantMap argument{{QStringLiteral("state"), status.state},
                               {QStringLiteral("uploads"), channelInteger(status.uploads)},
                               {QStringLiteral("downloads"), channelInteger(status.downloads)},
                               {QStringLiteral("locale"), m_language}};
    const channel::MethodReply reply =
        m_options.channel.invokeHost(QStringLiteral("setTrayStatus"), argument);
    if (!reply.isSuccess()) {
        // The status itself was read; only the tray missed it.
        logLine(QStringLiteral("[BACKGROUND_SYNC] tray status not shown error=%1")
                    .arg(reply.kind() == channel::MethodReply::Kind::Error
                             ? reply.errorCode()
                             : QStringLiteral("not_implemented")));
    }
}

void BackgroundSyncService::setStarting(bool starting) {
    m_starting = starting;
    emit changed();
}

channel::MethodReply BackgroundSyncService::handleNativeCall(const channel::MethodCall& call) {
    if (call.method != QLatin1String("trayAction")) {
        return channel::MethodReply::notImplemented();
    }
    // The host program does not wait: the command runs on after the answer.
    if (call.arguments.typeId() == QMetaType::QString) {
        const QString action = call.arguments.toString();
        if (action == QLatin1String("pause") || action == QLatin1String("resume")) {
            runTrayCommand(action);
        } else if (action == QLatin1String("exit")) {
            shutDownAndExit(m_client, m_options.channel);
        }
    }
    return channel::MethodReply::success();
}

QCoro::Task<> BackgroundSyncService::runTrayCommand(QString action) {
    try {
        co_await runCommand(action);
    } catch (const std::exception& error) {
        // Nobody waits for this answer; the tray shows the next status read.
        logLine(QStringLiteral("[BACKGROUND_SYNC] tray action failed action=%1 error=%2")
                    .arg(action, QString::fromUtf8(error.what())));
    }
}

}  // namespace pelmar

// The application's client of the background sync host: the loopback command exchange against a
// scripted peer, and the service against the real `pelmar_sync_host` program with a recording host
// program on the channel. Every sync host a test starts is found by its runtime folder and stopped
// in TearDown, by "shutdown" and then SIGKILL.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <chrono>
#include <csignal>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <sys/types.h>

#include "l10n/app_locale_controller.h"
#include "sync/background_sync_service.h"
#include "sync/sync_host_client.h"
#include "test_support/qt_application.h"
#include "test_support/task_outcome.h"

namespace pelmar {
namespace {

using namespace std::chrono_literals;
using channel::MethodCall;
using channel::MethodChannel;
using channel::MethodReply;

// Runs the event loop until `condition` holds; false when `limit` passes first.
bool pollUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
    // The deadline is fixed once before the loop. Each pass runs a nested event loop for 10 ms, so
    // queued signals, socket reads and timers get to run between checks. The condition is tested
    // before the deadline, so a condition that already holds returns true even with a zero limit.
    const QDeadlineTimer deadline(limit);
    while (!condition()) {
        if (deadline.hasExpired()) {
            return false;
        }
        QEventLoop loop;
        QTimer::singleShot(10ms, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

// Passes the task to testing::finishTask so callers can write finish(call()) and get an outcome
// whose error or value the helpers below inspect.
template <typename T>
testing::TaskOutcome<T> finish(QCoro::Task<T> task) {
    return testing::finishTask(std::move(task));
}

// The `BackgroundSyncException` the task ended with; none (and a test failure) otherwise.
template <typename T>
std::optional<BackgroundSyncException> failureOf(const testing::TaskOutcome<T>& outcome) {
    // Callers of this helper expect a failure, so an outcome without an error is itself recorded
    // as a test failure.
    if (!outcome.error) {
        ADD_FAILURE() << "the call succeeded";
        return std::nullopt;
    }
    // Rethrowing is the only way to get the concrete type back out of an exception_ptr. Any other
    // std::exception is recorded as a failure. Something not derived from std::exception is not
    // caught here and leaves the helper.
    try {
        std::rethrow_exception(outcome.error);
    } catch (const BackgroundSyncException& failure) {
        return failure;
    } catch (const std::exception& other) {
        ADD_FAILURE() << "unexpected exception: " << other.what();
    }
    return std::nullopt;
}

template <typename T>
bool succeeded(const testing::TaskOutcome<T>& outcome) {
    // The counterpart of failureOf: an error is rethrown only so that its what() text can go into
    // the failure message.
    if (outcome.error) {
        try {
            std::rethrow_exception(outcome.error);
        } catch (const std::exception& failure) {
            ADD_FAILURE() << "the call failed: " << failure.what();
        }
        return false;
    }
    return true;
}

// Parent folders are created first, so a path inside a runtime folder that does not exist yet can
// be written. ASSERT_TRUE in a void helper only returns from this helper; the calling test goes
// on.
void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    file.write(bytes);
}

// The token is a QJsonValue so tests can also write non-string tokens such as the number 12345.
// Compact output keeps the file on one line. processId and startedAtMs are fixed values.
QByteArray stateFileJson(const QJsonValue& token, int port) {
    return QJsonDocument(QJsonObject{{QStringLiteral("token"), token},
                                     {QStringLiteral("port"), port},
                                     {QStringLiteral("processId"), 1},
                                     {QStringLiteral("startedAtMs"), 1700000000000.0}})
        .toJson(QJsonDocument::Compact);
}

// Listening on port 0 lets the system choose a free port. Closing the server right away leaves a
// port that nobody was listening on a moment ago. Tests use it to point a state file at a dead
// endpoint.
quint16 closedLoopbackPort() {
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    const quint16 port = server.serverPort();
    server.close();
    return port;
}

// ---------------------------------------------------------------------------------------------------
// Pure helpers

TEST(BackgroundSyncHelpersTest, WakeGapIsMoreThanTwelveSecondsAfterAPreviousTick) {
    using std::chrono::milliseconds;
    // One row per clock reading: the previous tick's time (none before the first tick), the
    // current time, and whether a wake is expected. For example, 13'001 − 1'000 = 12'001 ms, which
    // is above 12'000 and so gives a wake; a now earlier than previous gives none.
    struct Case {
        std::optional<milliseconds> previous;
        milliseconds now;
        bool wake;
    };
    const Case cases[] = {
        {std::nullopt, 99'000ms, false},  // no previous tick
        {1'000ms, 13'000ms, false},       // exactly 12 s
        {1'000ms, 13'001ms, true},        // 12.001 s
        {1'000ms, 3'601'000ms, true},     // an hour asleep
        {50'000ms, 1'000ms, false},       // the clock went back
    };
    // -1 is printed in place of a missing previous tick, only in the failure message.
    for (const Case& c : cases) {
        EXPECT_EQ(isDesktopWakeGap(c.previous, c.now), c.wake)
            << "previous " << (c.previous ? c.previous->count() : -1) << " now " << c.now.count();
    }
}

// Pairs of (attempts, expected delay): 300 ms per attempt, with 0 and 1 both giving 300 ms, and a
// cap at 3000 ms. For example, 9 attempts give 9 × 300 = 2700 ms, while 10, 11 and 500 all give
// 3000 ms.
TEST(BackgroundSyncHelpersTest, RestartDelayGrowsBy300MsAndStopsAtThreeSeconds) {
    const std::pair<int, std::chrono::milliseconds> cases[] = {
        {0, 300ms}, {1, 300ms}, {2, 600ms}, {9, 2700ms}, {10, 3000ms}, {11, 3000ms}, {500, 3000ms}};
    for (const auto& [attempts, delay] : cases) {
        EXPECT_EQ(backgroundSyncRestartDelay(attempts), delay) << "attempts " << attempts;
    }
}

// All eight keys must be present and well typed. Only state, uploads and downloads appear in the
// resulting value compared here.
TEST(BackgroundSyncHelpersTest, StatusNeedsEveryKeyOfTheSyncHostsStatus) {
    const QJsonObject valid{{"state", "paused"},      {"uploads", 2},         {"downloads", 5},
                            {"processId", 4242},      {"enabledRoots", 1},    {"runningWatchers", 0},
                            {"pendingOperations", 3}, {"startedAtMs", 1.7e12}};
    EXPECT_EQ(BackgroundSyncStatus::fromJson(valid), (BackgroundSyncStatus{"paused", 2, 5}));

    // Each entry changes a single key of the valid object: it removes the key, gives it the wrong
    // JSON type, or gives a number that is fractional (1.5) or too large (startedAtMs 9e15).
    struct Change {
        const char* key;
        QJsonValue value;  // undefined removes the key
    };
    const Change broken[] = {
        {"state", QJsonValue::Undefined},
        {"state", 1},
        {"uploads", "2"},
        {"downloads", 1.5},
        {"processId", "4242"},
        {"enabledRoots", QJsonValue::Undefined},
        {"runningWatchers", true},
        {"pendingOperations", QJsonValue::Null},
        {"startedAtMs", 9e15},
        {"startedAtMs", 1.5},
    };
    // Each case starts from a fresh copy of the valid object, so only one key differs at a time.
    for (const Change& change : broken) {
        QJsonObject status = valid;
        if (change.value.isUndefined()) {
            status.remove(QLatin1String(change.key));
        } else {
            status.insert(QLatin1String(change.key), change.value);
        }
        // fromJson returning normally is the failure; every broken case must throw with the code
        // "invalid_reply".
        try {
            BackgroundSyncStatus::fromJson(status);
            ADD_FAILURE() << "accepted a broken " << change.key;
        } catch (const BackgroundSyncException& error) {
            EXPECT_EQ(error.code(), "invalid_reply") << change.key;
        }
    }
}

// ---------------------------------------------------------------------------------------------------
// The command exchange against a scripted peer

// Listens on loopback, records each request line and answers it with scripted bytes.
class ScriptedPeer {
  public:
    // Port 0 lets the system pick a free loopback port, which port() reports for the state file.
    ScriptedPeer() { m_server.listen(QHostAddress::LocalHost, 0); }

    // Every connection gets the same scripted reply for each complete request line it sends. reply
    // and closeAfterReply are captured by value, so they outlive this call. An empty reply writes
    // nothing, which is how the "closed without a line" and "no line in time" cases are built.
    void answer(QByteArray reply, bool closeAfterReply) {
        QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [=, this] {
            // One newConnection signal can stand for several queued connections, so they are
            // drained in a loop.
            while (QTcpSocket* socket = m_server.nextPendingConnection()) {
                m_connections.push_back(socket);
                // readyRead can fire before a whole line has arrived; nothing is recorded or
                // answered until canReadLine holds. The recorded request keeps its trailing
                // newline.
                QObject::connect(socket, &QIODevice::readyRead, socket, [=, this] {
                    if (!socket->canReadLine()) {
                        return;
                    }
                    m_requests.push_back(socket->readLine());
                    socket->write(reply);
                    // disconnectFromHost waits until the pending reply has been written before it
                    // closes, so the client still receives the bytes.
                    if (closeAfterReply) {
                        socket->disconnectFromHost();
                    }
                });
            }
        });
    }

    quint16 port() const { return m_server.serverPort(); }
    const std::vector<QByteArray>& requests() const { return m_requests; }
    // Every connection has been closed by the client (or by this side).
    bool allClosed() const {
        // A null QPointer means the socket object is gone and counts as closed.
        for (const auto& socket : m_connections) {
            if (socket && socket->state() != QAbstractSocket::UnconnectedState) {
                return false;
            }
        }
        // With no connections at all this returns false, so a client that never connected does not
        // pass the "closed" check.
        return !m_connections.empty();
    }

  private:
    QTcpServer m_server;
    std::vector<QPointer<QTcpSocket>> m_connections;
    std::vector<QByteArray> m_requests;
};

// Each test gets its own temporary folder. Every call builds a fresh client with 1 s limits, so
// the "no line in time" case ends quickly.
class SyncHostClientTest : public ::testing::Test {
  protected:
    QString runtimeFolder() const { return m_dir.filePath(QStringLiteral("runtime")); }
    SyncHostClient client() const { return SyncHostClient(runtimeFolder(), {1s, 1s}); }
    // writeFile creates the runtime folder if it is missing.
    void writeState(const QJsonValue& token, int port) {
        writeFile(QDir(runtimeFolder()).filePath(SyncHostClient::kStateFileName), stateFileJson(token, port));
    }

    QTemporaryDir m_dir;
};

// Across the cases: a lone CR ends a line even while the peer keeps the connection open; only the
// first of two lines counts; an unended line counts when the stream ends; and "ok" must be the
// JSON value true. In the timeout case the peer never closes, so the final check requires the
// client itself to close the connection.
TEST_F(SyncHostClientTest, ReadsTheFirstReplyLineAndClosesTheConnectionWhateverTheOutcome) {
    struct Case {
        const char* label;
        QByteArray reply;
        bool closeAfterReply;
        const char* failureCode;  // null: success
    };
    const Case cases[] = {
        {"LF-ended line", "{\"ok\":true,\"value\":1}\n", false, nullptr},
        {"CR-ended line on a connection left open", "{\"ok\":true,\"value\":1}\r", false, nullptr},
        {"CRLF line followed by another", "{\"ok\":true,\"value\":1}\r\n{\"ok\":false}\n", false, nullptr},
        {"unended line at the end of the stream", "{\"ok\":true,\"value\":1}", true, nullptr},
        {"refusal",
         R"({"error":{"code":"resume_deferred","message":"The active schedule or device policy still pauses sync."},"ok":false})"
         "\n",
         true, "resume_deferred"},
        {"ok that is not JSON true", "{\"ok\":\"true\"}\n", true, "command_failed"},
        {"line that is not JSON", "hello\n", true, "invalid_reply"},
        {"JSON that is not an object", "[true]\n", true, "invalid_reply"},
        {"closed without a line", "", true, "connection_closed"},
        {"no line in time", "", false, "reply_timeout"},
    };
    // Each case gets its own peer, and the state file is rewritten with that peer's port.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ScriptedPeer peer;
        peer.answer(c.reply, c.closeAfterReply);
        writeState(QStringLiteral("0123abcd"), peer.port());

        // The request must be exactly the token, then the action, then a newline. For example,
        // token 0123abcd gives {"token":"0123abcd","action":"status"}\n.
        const auto outcome = finish(client().send(QStringLiteral("status")));

        ASSERT_EQ(peer.requests().size(), 1u);
        EXPECT_EQ(peer.requests().front(), "{\"token\":\"0123abcd\",\"action\":\"status\"}\n");
        if (c.failureCode == nullptr) {
            ASSERT_TRUE(succeeded(outcome));
            EXPECT_EQ(outcome.value->value(QStringLiteral("value")).toInt(), 1);
        } else if (const auto failure = failureOf(outcome)) {
            EXPECT_EQ(failure->code(), c.failureCode);
        }
        // Checked for every case, success or failure: within 5 s no connection may still be open.
        EXPECT_TRUE(pollUntil([&] { return peer.allClosed(); }, 5s)) << "connection left open";
    }
}

// The sync host's error message must become both message() and what() of the exception.
TEST_F(SyncHostClientTest, ARefusalCarriesTheSyncHostsMessage) {
    ScriptedPeer peer;
    peer.answer(R"({"error":{"code":"unauthorized","message":"The IPC token is invalid."},"ok":false})"
                "\n",
                true);
    writeState(QStringLiteral("0123abcd"), peer.port());

    const auto failure = failureOf(finish(client().send(QStringLiteral("pause"))));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->message(), "The IPC token is invalid.");
    EXPECT_STREQ(failure->what(), "The IPC token is invalid.");
}

// A numeric token must be sent back as the number 12345, not as the string "12345".
TEST_F(SyncHostClientTest, TheTokenGoesBackExactlyAsTheStateFileHoldsIt) {
    ScriptedPeer peer;
    peer.answer("{\"ok\":true}\n", true);
    writeState(12345, peer.port());

    ASSERT_TRUE(succeeded(finish(client().send(QStringLiteral("shutdown")))));
    ASSERT_EQ(peer.requests().size(), 1u);
    EXPECT_EQ(peer.requests().front(), "{\"token\":12345,\"action\":\"shutdown\"}\n");
}

// No peer listens in these cases, so they can only fail while the state file is being read. They
// all share one code and one message.
TEST_F(SyncHostClientTest, AnUnusableStateFileFailsBeforeAnyConnection) {
    const std::pair<const char*, std::optional<QByteArray>> cases[] = {
        {"missing", std::nullopt},
        {"not JSON", QByteArray("{\"token\":")},
        {"not an object", QByteArray("[\"abc\",4000]")},
        {"no port", QByteArray("{\"token\":\"abc\"}")},
        {"port out of range", QByteArray("{\"token\":\"abc\",\"port\":70000}")},
    };
    const QString stateFile = QDir(runtimeFolder()).filePath(SyncHostClient::kStateFileName);
    for (const auto& [label, content] : cases) {
        SCOPED_TRACE(label);
        // Clears the previous case's file; the "missing" case depends on this.
        QFile::remove(stateFile);
        if (content) {
            writeFile(stateFile, *content);
        }
        const auto failure = failureOf(finish(client().send(QStringLiteral("status"))));
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->code(), "runtime_state_unavailable");
        EXPECT_EQ(failure->message(), "Runtime state file is unavailable.");
    }
    // A client without a runtime folder never looks for a state file in the working folder.
    const auto failure = failureOf(finish(SyncHostClient().send(QStringLiteral("status"))));
    // Even with no runtime folder, the failure comes from the state file and not from a connection
    // attempt.
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code(), "runtime_state_unavailable");
}

// The state file itself is valid here, so the failure has to be reported as "connection_failed",
// not as an unusable state file.
TEST_F(SyncHostClientTest, APortNobodyListensOnFailsTheConnection) {
    writeState(QStringLiteral("0123abcd"), closedLoopbackPort());
    const auto failure = failureOf(finish(client().send(QStringLiteral("status"))));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code(), "connection_failed");
}

// ---------------------------------------------------------------------------------------------------
// The service against the real sync host

QString syncHostProgram() {
    // If PELMAR_BIN_DIR is unset, QDir of an empty string is the working folder. SetUp rejects the
    // path if it is not executable.
    return QDir(qEnvironmentVariable("PELMAR_BIN_DIR")).filePath(QStringLiteral("pelmar_sync_host"));
}

// This uses /proc/<pid>/stat. The process name sits in parentheses and may itself contain spaces
// or ')', so the state letter is read two characters after the last ')'. For example, "1234
// (pelmar_sync_host) S …" gives 'S'. Zombie (Z) and dead (X) processes count as gone, as does a
// missing file, so a killed host that has not been reaped is already treated as stopped.
bool processAlive(pid_t pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) {
        return false;
    }
    const QByteArray line = stat.readAll();
    const qsizetype end = line.lastIndexOf(')');
    return end >= 0 && end + 2 < line.size() && line[end + 2] != 'Z' && line[end + 2] != 'X';
}

class BackgroundSyncServiceTest : public ::testing::Test {
  protected:
    // The host handler stands in for the host program. It records tray statuses and exit requests,
    // answers getAutoStart with false, and counts those queries; any other method is answered as
    // not implemented.
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        ASSERT_TRUE(QFileInfo(syncHostProgram()).isExecutable())
            << "build pelmar_sync_host and set PELMAR_BIN_DIR: " << syncHostProgram().toStdString();
        m_registration = m_channel.setHostHandler([this](const MethodCall& call) {
            if (call.method == QLatin1String("setTrayStatus")) {
                m_trayStatuses.push_back(call.arguments.toMap());
                return MethodReply::success();
            }
            if (call.method == QLatin1String("exitApplication")) {
                ++m_exitRequests;
                return MethodReply::success();
            }
            if (call.method == QLatin1String("getAutoStart")) {
                ++m_autoStartQueries;
                return MethodReply::success(false);
            }
            return MethodReply::notImplemented();
        });
    }

    void TearDown() override {
        // Services first, so that no tick starts a host again while they are stopped.
        m_services.clear();
        stopHosts();
    }

    QString supportFolder() const { return m_dir.path(); }
    QString runtimeFolder() const { return QDir(supportFolder()).filePath(QStringLiteral("runtime")); }
    QString stateFile() const { return QDir(runtimeFolder()).filePath(SyncHostClient::kStateFileName); }

    // A 1 h tick means no periodic tick runs during a test unless a test passes a shorter one.
    BackgroundSyncService::Options options(std::chrono::milliseconds tick = 1h) const {
        auto options = BackgroundSyncService::Options::defaults();
        options.supportFolder = [folder = supportFolder()] { return folder; };
        options.syncHostProgram = [] { return syncHostProgram(); };
        options.channel = m_channel;
        options.tickInterval = tick;
        return options;
    }

    // The fixture owns every service, so TearDown can destroy them all before it stops the hosts.
    // The returned reference stays valid because each service lives behind its own unique_ptr.
    BackgroundSyncService& makeService(BackgroundSyncService::Options options) {
        m_services.push_back(std::make_unique<BackgroundSyncService>(std::move(options)));
        return *m_services.back();
    }
    // EXPECT rather than ASSERT, since an ASSERT macro cannot return from a function that returns
    // a reference.
    BackgroundSyncService& initializedService(std::chrono::milliseconds tick = 1h) {
        BackgroundSyncService& service = makeService(options(tick));
        EXPECT_TRUE(succeeded(finish(service.initialize())));
        return service;
    }

    // A missing or unparsable file gives an empty object, so statePid() then reads 0. Tests that
    // wait for a new host therefore also check statePid() > 0.
    QJsonObject readState() const {
        QFile file(stateFile());
        if (!file.open(QIODevice::ReadOnly)) {
            return {};
        }
        return QJsonDocument::fromJson(file.readAll()).object();
    }
    pid_t statePid() const { return readState().value(QStringLiteral("processId")).toInt(); }

    // The live sync hosts of this test's runtime folder.
    std::vector<pid_t> hostPids() const {
        std::vector<pid_t> pids;
        const QByteArray runtime = runtimeFolder().toUtf8();
        for (const QString& entry :
             QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            bool numeric = false;
            const pid_t pid = entry.toInt(&numeric);
            QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(entry));
            if (!numeric || !cmdline.open(QIODevice::ReadOnly)) {
                continue;
            }
            // The command line ends in a NUL, which leaves an empty last element; the i + 1 bound
            // keeps each argument paired with the one after it.
            const QList<QByteArray> arguments = cmdline.readAll().split('\0');
            for (qsizetype i = 0; i + 1 < arguments.size(); ++i) {
                if (arguments[i] == "--runtime-dir" && arguments[i + 1] == runtime && processAlive(pid)) {
                    pids.push_back(pid);
                    break;
                }
            }
        }
        return pids;
    }

    // SIGKILL gives the host no chance to clean up, so the state file still names the dead process
    // and port. The pid must be positive because kill with 0 would signal the whole process group.
    void killHost(pid_t pid) {
        ASSERT_GT(pid, 0);
        ::kill(pid, SIGKILL);
        ASSERT_TRUE(pollUntil([&] { return !processAlive(pid); }));
    }

    // First tries the sync host's own "shutdown" command. If that command fails, or hosts remain
    // after 5 s, every host still found is killed and awaited.
    void stopHosts() {
        if (hostPids().empty()) {
            return;
        }
        const auto shutdown =
            finish(SyncHostClient(runtimeFolder(), {500ms, 2s}).send(QStringLiteral("shutdown")));
        if (shutdown.error || !pollUntil([&] { return hostPids().empty(); }, 5s)) {
            for (const pid_t pid : hostPids()) {
                ::kill(pid, SIGKILL);
            }
            EXPECT_TRUE(pollUntil([&] { return hostPids().empty(); }, 5s)) << "a sync host survived SIGKILL";
        }
    }

    // The setTrayStatus payload expected for a given state, with zero transfers and English unless
    // another locale is given.
    static QVariantMap tray(const char* state, const char* locale = "en") {
        return {{"state", state}, {"uploads", 0}, {"downloads", 0}, {"locale", locale}};
    }

    QTemporaryDir m_dir;
    // Each fixture instance increments this counter, so no two tests in one run use the same
    // channel name.
    static inline int s_channels = 0;
    MethodChannel m_channel{QStringLiteral("test.pelmar/background-sync-%1").arg(++s_channels)};
    channel::HandlerRegistration m_registration;
    std::vector<QVariantMap> m_trayStatuses;
    int m_exitRequests = 0;
    int m_autoStartQueries = 0;
    std::vector<std::unique_ptr<BackgroundSyncService>> m_services;
};

// The stale state file points at a closed port. initialize has to start a new host rather than use
// the old entry: the token changes, and exactly one host runs, the one the state file names. One
// tray status and one auto-start query are expected by the time initialize returns.
TEST_F(BackgroundSyncServiceTest, AStaleStateFileIsReplacedByANewHostWhoseStatusReachesTheTray) {
    const QString staleToken = QStringLiteral("0123456789abcdef0123456789abcdef");
    writeFile(stateFile(), stateFileJson(staleToken, closedLoopbackPort()));

    BackgroundSyncService& service = initializedService();

    // The status is there when initialize returns, before any tick.
    ASSERT_TRUE(service.status());
    EXPECT_EQ(*service.status(), (BackgroundSyncStatus{"running", 0, 0}));
    EXPECT_FALSE(service.isStarting());
    ASSERT_EQ(m_trayStatuses.size(), 1u);
    EXPECT_EQ(m_trayStatuses.front(), tray("running"));
    EXPECT_EQ(m_autoStartQueries, 1);

    const QJsonObject state = readState();
    EXPECT_NE(state.value(QStringLiteral("token")).toString(), staleToken);
    EXPECT_EQ(hostPids(), std::vector<pid_t>{statePid()});
}

// Tray actions come in as application calls. Their effect shows up asynchronously as a later
// setTrayStatus, so the test polls the last recorded status.
TEST_F(BackgroundSyncServiceTest, TrayPauseAndResumeComeBackAsTheNextStatus) {
    BackgroundSyncService& service = initializedService();
    ASSERT_EQ(m_trayStatuses.size(), 1u);

    EXPECT_TRUE(
        m_channel.invokeApplication(QStringLiteral("trayAction"), QStringLiteral("pause")).isSuccess());
    ASSERT_TRUE(pollUntil([&] { return m_trayStatuses.back() == tray("paused"); }));
    EXPECT_EQ(service.status()->state, "paused");

    EXPECT_TRUE(
        m_channel.invokeApplication(QStringLiteral("trayAction"), QStringLiteral("resume")).isSuccess());
    ASSERT_TRUE(pollUntil([&] { return m_trayStatuses.back() == tray("running"); }));
    EXPECT_EQ(service.status()->state, "running");

    // Only "trayAction" is answered.
    EXPECT_EQ(m_channel.invokeApplication(QStringLiteral("setTrayStatus"), QVariantMap{}).kind(),
              MethodReply::Kind::NotImplemented);
}

// After the kill, the state file still names the dead host. ensureRunning must start a second host
// and the state file must name it alone.
TEST_F(BackgroundSyncServiceTest, EnsureRunningStartsANewHostAfterTheOldOneWasKilled) {
    BackgroundSyncService& service = initializedService();
    const pid_t first = statePid();
    killHost(first);

    ASSERT_TRUE(succeeded(finish(service.ensureRunning())));

    ASSERT_TRUE(service.status());
    EXPECT_EQ(service.status()->state, "running");
    const pid_t second = statePid();
    EXPECT_NE(second, first);
    EXPECT_EQ(hostPids(), std::vector<pid_t>{second});
}

// With a 100 ms tick, the service itself has to notice the lost host. The poll also waits for the
// state file to exist again and name a new pid.
TEST_F(BackgroundSyncServiceTest, ALostHostIsRestartedFromTheTick) {
    BackgroundSyncService& service = initializedService(100ms);
    const pid_t first = statePid();
    killHost(first);

    ASSERT_TRUE(pollUntil([&] { return service.status() && statePid() != first && statePid() > 0; }));
    EXPECT_GE(service.restartAttempts(), 1);
    EXPECT_EQ(hostPids(), std::vector<pid_t>{statePid()});
}

// The second service shares the support folder but uses its own channel name. An unchanged state
// file shows that no second host was started.
TEST_F(BackgroundSyncServiceTest, ASecondApplicationAttachesToTheRunningHost) {
    BackgroundSyncService& first = initializedService();
    const QJsonObject state = readState();

    BackgroundSyncService::Options second = options();
    second.channel = MethodChannel(m_channel.name() + QStringLiteral("-second"));
    BackgroundSyncService& other = makeService(second);
    ASSERT_TRUE(succeeded(finish(other.initialize())));

    ASSERT_TRUE(other.status());
    EXPECT_EQ(readState(), state);
    EXPECT_EQ(hostPids(), std::vector<pid_t>{statePid()});

    // Both talk to that one host.
    ASSERT_TRUE(succeeded(finish(other.pause())));
    // The refresh outcome is not checked; the status it leaves behind is.
    finish(first.refresh());
    ASSERT_TRUE(first.status());
    EXPECT_EQ(first.status()->state, "paused");
}

// Rewriting the state file with a different token but the same port makes the still-running host
// refuse commands. After the failed refresh the status is cleared, and the tray keeps only the
// first "running" report.
TEST_F(BackgroundSyncServiceTest, ARefusedCommandFailsPauseAndTheTrayKeepsItsLastStatus) {
    BackgroundSyncService& service = initializedService();
    writeFile(stateFile(), stateFileJson(QStringLiteral("ffffffffffffffffffffffffffffffff"),
                                         readState().value(QStringLiteral("port")).toInt()));

    const auto failure = failureOf(finish(service.pause()));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code(), "unauthorized");
    EXPECT_EQ(failure->message(), "The IPC token is invalid.");

    finish(service.refresh(false));
    EXPECT_FALSE(service.status());
    EXPECT_EQ(m_trayStatuses, std::vector<QVariantMap>{tray("running")});
}

// The service follows the locale controller from before initialize. A language change takes effect
// in the service right away but reaches the tray only with the next status it sends.
TEST_F(BackgroundSyncServiceTest, ALanguageChangeReachesTheTrayWithTheNextStatus) {
    AppLocaleController locale([folder = supportFolder()] { return folder; });
    BackgroundSyncService& service = makeService(options());
    service.followLanguageOf(locale);
    ASSERT_TRUE(succeeded(finish(service.initialize())));
    ASSERT_EQ(m_trayStatuses.size(), 1u);

    finish(locale.setLanguage(QStringLiteral("ko")));
    EXPECT_EQ(service.language(), "ko");
    EXPECT_EQ(m_trayStatuses.size(), 1u) << "setting the language sends nothing by itself";

    finish(service.refresh());
    EXPECT_EQ(m_trayStatuses.back(), tray("running", "ko"));
}

// The host program does not exist, so no host can answer. Each clock read moves 20 ms past the
// last one (1000, 1020, 1040 …), so no gap is ever long enough to be a wake.
TEST_F(BackgroundSyncServiceTest, WithoutAnAnsweringHostTicksNeitherShowNorRestart) {
    auto settings = options(20ms);
    settings.syncHostProgram = [folder = supportFolder()] {
        return QDir(folder).filePath("no-such-program");
    };
    auto clockReads = std::make_shared<int>(0);
    settings.clock = [clockReads] { return std::chrono::milliseconds(1000 + 20 * (*clockReads)++); };
    BackgroundSyncService& service = makeService(settings);

    ASSERT_TRUE(succeeded(finish(service.initialize())));
    EXPECT_FALSE(service.status());
    EXPECT_FALSE(service.isStarting());
    // In Qt's permission bits, 0x0070 covers group and 0x0007 covers others; the runtime folder
    // must grant neither.
    EXPECT_EQ((QFileInfo(runtimeFolder()).permissions() & 0x0077).toInt(), 0)
        << "runtime folder open to others";

    // More than ten clock reads show the ticks really ran without reporting a status or starting a
    // host.
    ASSERT_TRUE(pollUntil([&] { return *clockReads > 10; }));
    EXPECT_TRUE(m_trayStatuses.empty());
    EXPECT_EQ(service.restartAttempts(), 0);
    EXPECT_TRUE(hostPids().empty());
}

// The first clock read returns 5000 ms; each later read adds the next scripted gap, then 3000 ms
// once the script is used up. For example, in "12.001 s is one" the readings are 5000, 8000 and
// 20001: only the 12001 ms step is above 12 s, so one wake is expected.
TEST_F(BackgroundSyncServiceTest, AGapOfMoreThanTwelveSecondsBetweenTicksRaisesOneWake) {
    struct Case {
        const char* label;
        std::vector<std::chrono::milliseconds> gaps;  // from initialize to the first tick, then tick to tick
        int wakes;
    };
    const Case cases[] = {
        {"exactly 12 s is no wake", {12000ms, 12000ms, 3000ms}, 0},
        {"12.001 s is one", {3000ms, 12001ms, 3000ms, 3000ms}, 1},
        {"the first tick measures from initialize", {12001ms, 3000ms}, 1},
        {"two sleeps, two wakes", {60000ms, 3000ms, 13000ms}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto settings = options(10ms);
        settings.syncHostProgram = [] { return QStringLiteral("/nonexistent/pelmar_sync_host"); };
        auto gaps = std::make_shared<std::deque<std::chrono::milliseconds>>(c.gaps.begin(), c.gaps.end());
        auto now = std::make_shared<std::chrono::milliseconds>(5000ms);
        settings.clock = [gaps, now, first = true]() mutable {
            if (!first) {
                // Once the script is used up the ticks come on time.
                *now += gaps->empty() ? 3000ms : gaps->front();
                if (!gaps->empty()) {
                    gaps->pop_front();
                }
            }
            first = false;
            return *now;
        };
        BackgroundSyncService& service = makeService(settings);
        int wakes = 0;
        QObject::connect(&service, &BackgroundSyncService::wake, [&wakes] { ++wakes; });

        ASSERT_TRUE(succeeded(finish(service.initialize())));
        const std::size_t scripted = c.gaps.size();
        // Waits until every scripted gap has been used, then for 9000 ms more of clock time, which
        // is three more 3000 ms ticks.
        ASSERT_TRUE(pollUntil([&] { return gaps->empty(); }));
        // A few unscripted ticks more, to see that no later tick adds a wake.
        ASSERT_TRUE(pollUntil([&, start = *now] { return *now - start >= 9000ms; }));
        EXPECT_EQ(wakes, c.wakes) << scripted << " scripted ticks";
        // Destroys this case's service so its ticks stop and its connection to the local wakes
        // counter ends before the next case.
        m_services.clear();
    }
}

// An empty folder name gives one code. A regular file used as the support folder lets the runtime
// folder not be created inside it, which gives the other code. In neither case may a host start.
TEST_F(BackgroundSyncServiceTest, InitializeFailsOnlyWithoutAUsableSupportFolder) {
    const QString blocker = QDir(supportFolder()).filePath(QStringLiteral("a-file"));
    writeFile(blocker, "not a folder");
    const std::pair<QString, const char*> cases[] = {
        {QString(), "support_folder_unavailable"},
        {blocker, "runtime_folder_unavailable"},
    };
    for (const auto& [folder, code] : cases) {
        auto settings = options();
        settings.supportFolder = [folder] { return folder; };
        const auto failure = failureOf(finish(makeService(settings).initialize()));
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->code(), code);
    }
    EXPECT_TRUE(hostPids().empty());
}

// The service is made outside m_services so it can be destroyed while initialize is still running.
// isStarting being true right after the call shows the task stopped partway, waiting for the new
// host.
TEST_F(BackgroundSyncServiceTest, DestroyingTheServiceWhileItStartsAHostEndsItsWorkQuietly) {
    auto service = std::make_unique<BackgroundSyncService>(options());
    QCoro::Task<> initializing = service->initialize();
    ASSERT_TRUE(service->isStarting()) << "the start-up check should be waiting for the new host";
    service.reset();

    // The start goes on without the service, which sees nothing of it.
    ASSERT_TRUE(pollUntil([&] { return initializing.isReady(); }));
    EXPECT_TRUE(m_trayStatuses.empty());
    // The host started this way keeps running and is stopped by TearDown.
    EXPECT_EQ(hostPids().size(), 1u);
}

// The parameter says whether the host is still alive when the tray's exit action arrives.
class BackgroundSyncExitTest : public BackgroundSyncServiceTest,
                               public ::testing::WithParamInterface<bool> {};

// Either way the host program must be asked to exit exactly once. When the host was running, it
// must also be gone and its state file removed.
TEST_P(BackgroundSyncExitTest, ExitStopsTheHostAndAsksTheHostProgramToEnd) {
    const bool hostRunning = GetParam();
    initializedService();
    if (!hostRunning) {
        killHost(statePid());
    }

    EXPECT_TRUE(
        m_channel.invokeApplication(QStringLiteral("trayAction"), QStringLiteral("exit")).isSuccess());

    ASSERT_TRUE(pollUntil([&] { return m_exitRequests == 1; }));
    if (hostRunning) {
        EXPECT_TRUE(pollUntil([&] { return hostPids().empty() && !QFile::exists(stateFile()); }))
            << "the sync host is still running";
    }
}

// Names the two instances after the host's state at exit.
INSTANTIATE_TEST_SUITE_P(HostUpOrDown, BackgroundSyncExitTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "HostRunning" : "HostAlreadyGone";
                         });

}  // namespace
}  // namespace pelmar

// pelmar_test_node: one device of the end-to-end tests as a process. It signs in to the server,
// registers its device, publishes the folders it serves and runs the real peer service; then it
// takes one JSON command per line on standard input and answers each with one JSON line on
// standard output. Diagnostics go to standard error. tests/e2e/node/README.md lists the commands.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTimer>
#include <QUuid>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <QCoroTask>
#include <QCoroTimer>
#include <QSaveFile>
#include <QStorageInfo>

#include "channel/method_channel.h"
#include "common/app_log.h"
#include "files/desktop_p2p_file_provider.h"
#include "files/file_transfers.h"
#include "files/p2p_file_transfers.h"
#include "files/peer_files.h"
#include "files/remote_file_protocol.h"
#include "files/remote_media.h"
#include "media/desktop_document_conversions.h"
#include "media/desktop_media_pipeline.h"
#include "media/media_stream_proxy.h"
#include "media/p2p_media_peer_requests.h"
#include "media/video_hls_proxy.h"
#include "peer/e2ee_key_manager.h"
#include "peer/p2p_data_channel_service.h"
#include "peer/p2p_errors.h"
#include "platform/image_transcoder.h"
#include "api/pelmar_api_client.h"
#include "api/pelmar_api_exception.h"
#include "sync/external_edit_controller.h"
#include "sync/automatic_folder_sync_orchestrator.h"
#include "bridge/sync_core_library.h"
#include "files/video_stream.h"

namespace pelmar {
namespace {

using namespace std::chrono_literals;

// Settings read from the command line by main() and moved into the Node, which keeps its own copy
// in m_options for the whole run; the lambdas handed to the peer service and the provider read
// from that copy.
struct NodeOptions {
    QUrl server;
    QString email;
    QString password;
    // Used as this device's public id with the server and the peer service, and by main() as the
    // display name when no --name is given.
    QString deviceId;
    // Created at start if missing; it holds the sync core's "support" folder and the
    // "secrets.json" file read by secretStore().
    QString dataDir;
    QString name;
    // Each folder here is checked and published once at start; folders added later by "add-root"
    // go through the sync core instead.
    QStringList serve;
    // These two settings go to the peer service together through setPeerLinkTestOptions in
    // start().
    QStringList iceLocalAddresses;
    bool relayOnly = false;
    QString lan = QStringLiteral("off");  // "lo": LAN discovery and links on loopback
    // An empty path means no frame log: the file is then never opened and no frame observer is
    // installed.
    QString frameLog;
    // Answers "DUPLICATE_FINGERPRINT_REQUEST" with this JSON object instead of the sync core's manifest.
    std::optional<QJsonObject> manifestReply;
    // An empty folder makes the provider's callback answer std::nullopt instead of a path.
    QString backupFolder;
    QString platform = QStringLiteral("windows");  // "android" or "ios": the node is a phone
};

// A folder this node serves; its id is the folderPublicId registered with the server. Folders from
// --serve get a random UUID as id, folders from "add-root" the sync core's root id.
struct Root {
    QString id;
    QString name;
    QString path;
};

// Compact JSON never holds a raw line break, so each answer takes exactly one line; the flush
// makes every line reach a reading test at once instead of waiting in the output buffer of a pipe.
void writeLine(const QJsonObject& object) {
    const QByteArray line = QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fflush(stdout);
}

// The {"code", "message"} shape used in every failure answer and in the "failed" start-up event.
QJsonObject errorJson(const QString& code, const QString& message) {
    return QJsonObject{{"code", code}, {"message", message}};
}

// Rethrows the stored exception to sort it by type. The three exception types with their own code
// are caught before std::exception, so their code is kept should they derive from it; any other
// std::exception becomes "operation_failed" with its what() text, and anything else a fixed
// message.
QJsonObject errorOf(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const P2pException& e) {
        return errorJson(e.code(), e.message());
    } catch (const PelmarApiException& e) {
        return errorJson(e.code(), e.message());
    } catch (const SyncCoreException& e) {
        return errorJson(e.code(), e.message());
    } catch (const std::exception& e) {
        return errorJson(QStringLiteral("operation_failed"), QString::fromUtf8(e.what()));
    } catch (...) {
        return errorJson(QStringLiteral("operation_failed"), QStringLiteral("Unknown failure."));
    }
}

// A failure of a command with its own error code; handle() and run() catch it before the generic
// path and read the message back from what() as UTF-8, which is how toStdString() stored it.
class CommandError : public std::runtime_error {
  public:
    CommandError(QString code, const QString& message)
        : std::runtime_error(message.toStdString()), code(std::move(code)) {}
    QString code;
};

// Registers the node's device: as this PC's kind of device, or with "--platform android" or "ios" as
// a phone, which the PC's client never registers itself as.
QCoro::Task<> registerThisDevice(PelmarApiClient* api, const NodeOptions* options) {
    // The "windows" kind goes through the client's own device registration; "android" and "ios"
    // post a hand-built body with "deviceType" set to "phone" and the given platform. Either way
    // the server's reply is dropped.
    if (options->platform == QLatin1String("windows")) {
        QCoro::Task<CloudDevice> registering =
            api->registerDevice(QStringLiteral(PELMAR_NODE_VERSION), options->deviceId, options->name,
                                QStringLiteral("test node"));
        co_await std::move(registering);
        co_return;
    }
    // The fields of a phone's registration: the node's id and name, the platform from --platform
    // and the node's version.
    const OrderedJson body = OrderedJson::object({
        {QStringLiteral("devicePublicId"), options->deviceId},
        {QStringLiteral("displayName"), options->name},
        {QStringLiteral("platform"), options->platform},
        {QStringLiteral("deviceType"), "phone"},
        {QStringLiteral("appVersion"), QStringLiteral(PELMAR_NODE_VERSION)},
        {QStringLiteral("osVersion"), QStringLiteral("test node")},
    });
    QCoro::Task<QJsonObject> registering =
        api->sendRequest(QStringLiteral("POST"), QStringLiteral("/devices"), body);
    co_await std::move(registering);
}

// The peer service as the folder sync's transport, keeping the outcome of the last push and the
// last download per root and peer for "sync-status".
class RecordingSyncTransport : public AutomaticFolderSyncTransport {
  public:
    // The service pointer is not owned; it must outlive this transport, which Node arranges by
    // keeping both for its whole life.
    explicit RecordingSyncTransport(FileTransfers* service) : m_service(service) {}

    // Records the batch's end sequence and change count before pushing; on success adds the
    // sequence the peer accepted, on failure the error. Either way the record replaces the peer's
    // earlier "lastPush".
    QCoro::Task<qint64> pushSyncBatch(SyncBatchInfo batch, QString deviceId, QString rootId) override {
        QJsonObject push{{"atMs", QDateTime::currentMSecsSinceEpoch()},
                         {"throughSequence", batch.throughSequence},
                         {"changes", qint64(batch.changes.size())}};
        qint64 accepted = 0;
        try {
            QCoro::Task<qint64> pushing = m_service->pushSyncBatch(batch, deviceId, rootId);
            accepted = co_await std::move(pushing);
        } catch (...) {
            // The error is recorded and then rethrown unchanged, so the folder sync sees the same
            // failure it would without the recording.
            push.insert(QStringLiteral("error"), errorOf(std::current_exception()));
            record(rootId, deviceId, QStringLiteral("lastPush"), push);
            throw;
        }
        push.insert(QStringLiteral("acceptedThroughSequence"), accepted);
        record(rootId, deviceId, QStringLiteral("lastPush"), push);
        co_return accepted;
    }

    // A plain pass-through: only pushes and downloads are recorded.
    qsizetype syncBatchChangesThatFit(const SyncBatchInfo& batch, const QString& rootId) const override {
        return m_service->syncBatchChangesThatFit(batch, rootId);
    }

    // Records the request's id and path with the start time, plus the error when the download
    // fails; the staged result itself is returned but not recorded.
    QCoro::Task<QString> downloadSyncContent(QString collectionId, QString deviceId,
                                             SyncContentRequestInfo request, QString rootId) override {
        QJsonObject download{{"atMs", QDateTime::currentMSecsSinceEpoch()},
                             {"requestId", request.id},
                             {"relativePath", request.relativePath}};
        QString staged;
        try {
            QCoro::Task<QString> downloading =
                m_service->downloadSyncContent(collectionId, deviceId, request, rootId);
            staged = co_await std::move(downloading);
        } catch (...) {
            download.insert(QStringLiteral("error"), errorOf(std::current_exception()));
            record(rootId, deviceId, QStringLiteral("lastDownload"), download);
            throw;
        }
        record(rootId, deviceId, QStringLiteral("lastDownload"), download);
        co_return staged;
    }

    // {peer id: {"lastPush", "lastDownload"}} of the root.
    QJsonObject outcomesOf(const QString& rootId) const { return m_outcomes.value(rootId); }

  private:
    // QJsonObject values are copies, so the root's object and the peer's object are read, changed
    // and written back in that order. Writing "lastPush" leaves the peer's "lastDownload" as it
    // was, and the other way round.
    void record(const QString& rootId, const QString& deviceId, const QString& key,
                const QJsonObject& value) {
        QJsonObject peers = m_outcomes.value(rootId);
        QJsonObject peer = peers.value(deviceId).toObject();
        peer.insert(key, value);
        peers.insert(deviceId, peer);
        m_outcomes.insert(rootId, peers);
    }

    FileTransfers* m_service;
    QHash<QString, QJsonObject> m_outcomes;
};

// Owns the whole device: start() builds the services in a fixed order, enqueue() feeds command
// lines to drain(), and each command in commandTable() answers with a JSON object that handle()
// turns into one output line.
class Node : public QObject {
  public:
    // m_options is declared before m_api, so it is initialized first and m_options.server is
    // already set when the API client is built from it.
    explicit Node(NodeOptions options) : m_options(std::move(options)), m_api(m_options.server, 15s) {}

    QCoro::Task<> start() {
        // Started first, so the tick statistics cover the whole start-up as well.
        startTicking();
        if (!m_options.frameLog.isEmpty()) {
            m_frameLog.setFileName(m_options.frameLog);
            // The frame log is opened before signing in, so a path that cannot be written fails
            // the start before any server call.
            if (!m_frameLog.open(QIODevice::WriteOnly | QIODevice::Append)) {
                throw CommandError(
                    QStringLiteral("invalid_argument"),
                    QStringLiteral("The frame log cannot be written: %1").arg(m_options.frameLog));
            }
        }
        // The session from signing in is kept for the peer service built further down.
        const AuthSession session = co_await m_api.login(m_options.email, m_options.password);
        QCoro::Task<> registering = registerThisDevice(&m_api, &m_options);
        co_await std::move(registering);
        // The data folder must exist before the sync core is created over its "support" subfolder.
        QDir().mkpath(m_options.dataDir);
        // The sync index and managed replicas live in the node's data folder; the library sits beside
        // this program.
        m_syncCore = std::make_shared<SyncCoreBridge>(SyncCoreBridge::create(
            m_options.dataDir + QStringLiteral("/support"), QCoreApplication::applicationDirPath()));
        // Media rows go to the media pipeline; "media-tools.json" in the support folder turns FFmpeg on.
        m_provider = createDesktopFileProvider(
            m_syncCore, m_options.deviceId,
            [folder = m_options.backupFolder]() -> std::optional<QString> {
                return folder.isEmpty() ? std::nullopt : std::optional<QString>(folder);
            },
            []() -> QCoro::Task<> { co_return; });
        // The host program's image decoder answers on this process's host channel, as in the program.
        m_hostDecoder =
            channel::MethodChannel(QString::fromLatin1(channel::kHostChannelName))
                .setHostHandler([this](const channel::MethodCall& call) { return hostCall(call); });
        // A path that is not a folder fails the whole start with "invalid_argument"; folders
        // before it may already be published by then.
        for (const QString& path : std::as_const(m_options.serve)) {
            const QFileInfo info(path);
            if (!info.isDir()) {
                throw CommandError(QStringLiteral("invalid_argument"),
                                   QStringLiteral("Not a folder: %1").arg(path));
            }
            // A fresh UUID on every start: a restarted node publishes its --serve folders under
            // new ids.
            Root root{QUuid::createUuid().toString(QUuid::WithoutBraces), info.fileName(),
                      info.absoluteFilePath()};
            QCoro::Task<SharedFolder> publishing =
                m_api.registerSharedFolder(root.id, root.name, m_options.deviceId);
            co_await std::move(publishing);
            // Appended only once the server has accepted the folder, so rootsJson() lists
            // published folders only.
            m_roots.append(root);
        }
        PelmarApiClient* api = &m_api;
        const NodeOptions* options = &m_options;
        // Lets the peer service register the device again on its own; it captures raw pointers to
        // members, which live as long as the Node that owns the service.
        auto registerDevice = [api, options]() -> QCoro::Task<> {
            QCoro::Task<> again = registerThisDevice(api, options);
            co_await std::move(again);
        };
        m_service = std::make_unique<P2pDataChannelService>(m_api, m_options.deviceId, registerDevice, session,
                                                            P2pDataChannelService::DeviceKeys{});
        // The file protocols above the link, as the application's session builds them.
        m_files = PeerFiles::build(m_service->frameHandlers(), m_service->sessionSource(), m_api,
                                   m_options.deviceId, m_provider.get());
        m_service->setPeerLinkTestOptions({m_options.iceLocalAddresses, m_options.relayOnly});
        // The device identity outlives a restart of the node, as it outlives one of the program.
        auto keys = std::make_shared<E2eeKeyManager>(m_options.deviceId, secretStore());
        m_service->useKeyManager(keys);
        m_files.transfers->useKeyManager(keys);
        // The transfers ask the peer service for a peer's key, per device and optional folder.
        m_files.transfers->usePeerKeyLookup(
            [service = m_service.get()](QString deviceId, std::optional<QString> folder) {
                return service->deviceKey(std::move(deviceId), std::move(folder));
            });
        m_files.transfers->useSupportFolder(m_options.dataDir + QStringLiteral("/support"));
        m_files.transfers->clearFinishedDownloads();  // as the application's session does
        if (m_options.lan == QLatin1String("lo")) {
            // Nodes prove that the direct path works, not its limit: two processes on a busy machine
            // may need more than the product's 1800 ms to open a data channel.
            m_service->setLanTestSetting({P2pDataChannelService::LanMode::Pinned,
                                          {{QStringLiteral("lo")}, {}, {}},
                                          std::chrono::seconds(15)});
        } else {
            m_service->setLanTestSetting({P2pDataChannelService::LanMode::Off, {}});
        }
        // Only installed when the log was opened in start(), so without --frame-log no frame is
        // formatted at all.
        if (m_frameLog.isOpen()) {
            m_service->setFrameObserver([this](const P2pPeerSession& session, bool outgoing,
                                               const QString& text) { logFrame(session, outgoing, text); });
        }
        // A muted node still takes every frame in (and logs it) but handles none: it answers nothing.
        P2pDataChannelService* service = m_service.get();
        // Every incoming frame passes here in turn: the mute check first, then the
        // duplicate-fingerprint override, then the normal frame handlers. m_muted and
        // m_muteDelayMs are read when the frame arrives.
        m_service->setDataMessageHandler([this, service](P2pDataChannelService::SessionPointer session,
                                                         QJsonObject frame) -> QCoro::Task<> {
            if (m_muted) {
                // A frame that came in while the node answered late is answered late, even when the
                // node answers at once again by then.
                if (m_muteDelayMs <= 0) {
                    co_return;
                }
                QCoro::Task<> waiting = QCoro::sleepFor(std::chrono::milliseconds(m_muteDelayMs));
                co_await std::move(waiting);
            }
            // Only an "rpc_request" frame whose operation is "DUPLICATE_FINGERPRINT_REQUEST" is
            // answered this way, and only with --manifest-reply; the reply carries the frame's
            // "id" so the requester can match it.
            if (m_options.manifestReply && frame.value("type").toString() == QLatin1String("rpc_request") &&
                frame.value("operation").toString() == QLatin1String("DUPLICATE_FINGERPRINT_REQUEST")) {
                QCoro::Task<> replying = RemoteFileProtocol::sendRpcResponse(
                    service->viewOf(session), frame.value("id").toString(), *m_options.manifestReply, std::nullopt);
                co_await std::move(replying);
                co_return;
            }
            QCoro::Task<> handling = service->frameHandlers().handle(service->viewOf(session), frame);
            co_await std::move(handling);
        });
        // The service starts only after every handler, observer and test setting above is in
        // place.
        QCoro::Task<> starting = m_service->start();
        co_await std::move(starting);
    }

    const QString& deviceId() const { return m_options.deviceId; }

    // The folders this node publishes, as the "ready" event and "status" report them.
    QJsonArray rootsJson() const {
        QJsonArray roots;
        for (const Root& root : m_roots) {
            roots.append(QJsonObject{{"id", root.id}, {"name", root.name}, {"path", root.path}});
        }
        return roots;
    }

    // Commands run one at a time in arrival order: when drain() is already looping, the new line
    // waits in m_lines and that loop picks it up.
    void enqueue(const QString& line) {
        m_lines.append(line);
        if (!m_running) {
            drain();
        }
    }

  private:
    using CommandHandler = QCoro::Task<QJsonObject> (Node::*)(QJsonObject command);

    // Every command but "quit", by its "cmd". README.md describes each.
    static const QHash<QString, CommandHandler>& commandTable() {
        // Built once, on the first command; each handler has the same signature and returns the
        // fields of its answer, to which handle() adds "ok" and "id".
        static const QHash<QString, CommandHandler> table{
            {QStringLiteral("status"), &Node::statusCommand},
            {QStringLiteral("devices"), &Node::devices},
            {QStringLiteral("connect"), &Node::connectTo},
            {QStringLiteral("close"), &Node::closeSessions},
            {QStringLiteral("add-root"), &Node::addRoot},
            {QStringLiteral("disable-root"), &Node::disableRoot},
            {QStringLiteral("redeem"), &Node::redeem},
            {QStringLiteral("roots"), &Node::remoteRoots},
            {QStringLiteral("list"), &Node::remoteEntries},
            {QStringLiteral("rpc"), &Node::rpc},
            {QStringLiteral("rpc-burst"), &Node::rpcBurst},
            {QStringLiteral("mute"), &Node::mute},
            {QStringLiteral("media-open"), &Node::mediaOpen},
            {QStringLiteral("range"), &Node::range},
            {QStringLiteral("close-session"), &Node::closeSession},
            {QStringLiteral("media-stats"), &Node::mediaStats},
            {QStringLiteral("ticks"), &Node::ticks},
            {QStringLiteral("host-decoder"), &Node::hostDecoder},
            {QStringLiteral("conversion-limit"), &Node::conversionLimit},
            {QStringLiteral("stream"), &Node::stream},
            {QStringLiteral("stream-audio"), &Node::streamAudio},
            {QStringLiteral("close-stream"), &Node::closeStream},
            {QStringLiteral("download"), &Node::downloadFile},
            {QStringLiteral("upload"), &Node::uploadFile},
            {QStringLiteral("edit-open"), &Node::editOpen},
            {QStringLiteral("edit-state"), &Node::editStateCommand},
            {QStringLiteral("edit-do"), &Node::editDo},
            {QStringLiteral("edit-recoverable"), &Node::editRecoverable},
            {QStringLiteral("sync-start"), &Node::syncStart},
            {QStringLiteral("sync-status"), &Node::syncStatus},
            {QStringLiteral("sync-core"), &Node::syncCoreAction},
        };
        return table;
    }

    // A slow command holds back every later line, so answers come out in the order of the
    // commands. After "quit" the loop ends for good and m_running stays true, so lines that arrive
    // later are queued but never answered.
    QCoro::Task<> drain() {
        m_running = true;
        while (!m_lines.isEmpty()) {
            const QString line = m_lines.takeFirst();
            QCoro::Task<bool> handling = handle(line);
            const bool quit = co_await std::move(handling);
            if (quit) {
                QCoro::Task<> ending = shutDown();
                co_await std::move(ending);
                // What the shut-down closed finishes first: sockets deleted later, and the waits they
                // end, which resume from queued events.
                QTimer::singleShot(100, QCoreApplication::instance(), [] { QCoreApplication::exit(0); });
                co_return;
            }
        }
        m_running = false;
    }

    // The folder sync is closed before the peer service, then the device logs out over the service
    // before the service itself is closed.
    QCoro::Task<> shutDown() {
        if (m_folderSync) {
            m_folderSync->close();
        }
        if (m_service) {
            QCoro::Task<> loggingOut = m_service->logoutDevice();
            co_await std::move(loggingOut);
            QCoro::Task<> closing = m_service->close();
            co_await std::move(closing);
        }
    }

    // Answers one command line; true when the node should end.
    QCoro::Task<bool> handle(QString line) {
        // The null line that run() posts at the end of input ends the node without writing an
        // answer.
        if (line.isNull()) {
            co_return true;  // end of input
        }
        // Text that is not valid JSON gives a document that is no object and so fails as
        // "invalid_command" below.
        const QJsonDocument document = QJsonDocument::fromJson(line.toUtf8());
        QJsonObject answer;
        // The "id" is taken before anything can fail, so even a failed answer carries the id the
        // command sent; any JSON value is accepted as id.
        const QJsonValue id =
            document.isObject() ? document.object().value(QStringLiteral("id")) : QJsonValue();
        bool quit = false;
        try {
            if (!document.isObject() || !document.object().value(QStringLiteral("cmd")).isString()) {
                throw CommandError(QStringLiteral("invalid_command"),
                                   QStringLiteral("A command is a JSON object with a text \"cmd\"."));
            }
            const QJsonObject command = document.object();
            const QString cmd = command.value(QStringLiteral("cmd")).toString();
            if (cmd == QLatin1String("quit")) {
                // "quit" is answered like any success, {"ok": true} with the id, before drain()
                // shuts the node down.
                quit = true;
            } else if (const auto handler = commandTable().constFind(cmd); handler != commandTable().cend()) {
                QCoro::Task<QJsonObject> running = (this->*(*handler))(command);
                answer = co_await std::move(running);
            } else {
                throw CommandError(QStringLiteral("unknown_command"),
                                   QStringLiteral("Unknown command \"%1\".").arg(cmd));
            }
            // Inserted after the handler's answer, so an "ok" key in that answer is replaced by
            // true.
            answer.insert(QStringLiteral("ok"), true);
        } catch (const CommandError& error) {
            // CommandError is caught first to keep its own code; every other failure is sorted by
            // errorOf().
            answer =
                QJsonObject{{"ok", false}, {"error", errorJson(error.code, QString::fromUtf8(error.what()))}};
        } catch (...) {
            answer = QJsonObject{{"ok", false}, {"error", errorOf(std::current_exception())}};
        }
        if (!id.isUndefined()) {
            answer.insert(QStringLiteral("id"), id);
        }
        writeLine(answer);
        co_return quit;
    }

    // One line per frame: when, which way, on which connection, and the frame's text as it went.
    void logFrame(const P2pPeerSession& session, bool outgoing, const QString& text) {
        // Null stands for a session without a connection id or without a folder scope.
        const QJsonObject line{
            {"atMs", QDateTime::currentMSecsSinceEpoch()},
            {"direction", outgoing ? "out" : "in"},
            {"peerDeviceId", session.peerDeviceId},
            {"connectionId", session.connectionId ? QJsonValue(*session.connectionId) : QJsonValue()},
            {"folderPublicId", session.folderScope ? QJsonValue(*session.folderScope) : QJsonValue()},
            {"text", text},
        };
        m_frameLog.write(QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n');
        // Flushed after every line so the log is complete up to the last frame even if the process
        // dies.
        m_frameLog.flush();
    }

    static std::optional<QString> folderArgument(const QJsonObject& command) {
        // Absent and null both mean the whole device (std::nullopt); an empty string is accepted
        // as a folder id.
        const QJsonValue folder = command.value(QStringLiteral("folderPublicId"));
        if (folder.isUndefined() || folder.isNull()) {
            return std::nullopt;
        }
        if (!folder.isString()) {
            throw CommandError(QStringLiteral("invalid_command"),
                               QStringLiteral("\"folderPublicId\" must be a text or null."));
        }
        return folder.toString();
    }

    static QString textArgument(const QJsonObject& command, const char* key) {
        // Absent, non-text and empty values are all rejected as "invalid_command".
        const QJsonValue value = command.value(QLatin1String(key));
        if (!value.isString() || value.toString().isEmpty()) {
            throw CommandError(QStringLiteral("invalid_command"),
                               QStringLiteral("\"%1\" must be a text.").arg(QLatin1String(key)));
        }
        return value.toString();
    }

    // Every command that addresses another device reads it from "deviceId".
    static QString deviceArgument(const QJsonObject& command) { return textArgument(command, "deviceId"); }

    static bool boolArgument(const QJsonObject& command, const char* key, bool fallback) {
        // Only an absent key takes the fallback; a JSON null is not a boolean and fails.
        const QJsonValue value = command.value(QLatin1String(key));
        if (value.isUndefined()) {
            return fallback;
        }
        if (!value.isBool()) {
            throw CommandError(QStringLiteral("invalid_command"),
                               QStringLiteral("\"%1\" must be true or false.").arg(QLatin1String(key)));
        }
        return value.toBool();
    }

    QCoro::Task<QJsonObject> statusCommand(QJsonObject) { co_return status(); }

    // Checked from the most final state down: "closed" wins over "registered", which wins over
    // "open"; anything else is "connecting".
    QJsonObject status() const {
        QString signaling = QStringLiteral("connecting");
        if (m_service->isClosed()) {
            signaling = QStringLiteral("closed");
        } else if (m_service->isSignalingRegistered()) {
            signaling = QStringLiteral("registered");
        } else if (m_service->isSignalingOpen()) {
            signaling = QStringLiteral("open");
        }
        QJsonArray sessions;
        for (const auto& [key, session] : m_service->sessions()) {
            sessions.append(QJsonObject{
                {"key", key},
                {"peerDeviceId", session->peerDeviceId},
                {"folderPublicId", session->folderScope ? QJsonValue(*session->folderScope) : QJsonValue()},
                {"connectionId", session->connectionId ? QJsonValue(*session->connectionId) : QJsonValue()},
                {"channelOpen", session->channelOpen},
                {"method", m_service->selectedConnectionMethod(*session)},
            });
        }
        return QJsonObject{{"deviceId", m_options.deviceId},
                           {"signaling", signaling},
                           {"roots", rootsJson()},
                           {"sessions", sessions}};
    }

    QCoro::Task<QJsonObject> devices(QJsonObject) {
        QCoro::Task<QList<CloudDevice>> listing = m_api.listDevices(m_options.deviceId);
        const QList<CloudDevice> devices = co_await std::move(listing);
        // The LAN peers are read before the refresh below, so "onLan" shows the state from before
        // this command's authorizations.
        const QSet<QString> onLan = m_service->lanPeerDeviceIds();
        if (m_options.lan == QLatin1String("lo")) {
            // As the session controller does after each device refresh: the LAN grants follow the list.
            QCoro::Task<QList<SharedFolder>> sharing = m_api.listShares();
            const QList<SharedFolder> shares = co_await std::move(sharing);
            QCoro::Task<> authorizing = m_service->refreshLanAuthorizations(devices, shares, true);
            co_await std::move(authorizing);
        }
        QJsonArray list;
        for (const CloudDevice& device : devices) {
            list.append(QJsonObject{{"deviceId", device.devicePublicId},
                                    {"displayName", device.displayName},
                                    {"onlineStatus", device.onlineStatus},
                                    {"onLan", onLan.contains(device.devicePublicId)}});
        }
        co_return QJsonObject{{"devices", list}};
    }

    // With a text "wakeKind" the connect goes through the wake path with "roots.list" as its
    // operation; otherwise the plain connect runs with the service's default timeout, or
    // "timeoutMs" when that is a number.
    QCoro::Task<QJsonObject> connectTo(QJsonObject command) {
        const QString deviceId = deviceArgument(command);
        const std::optional<QString> folder = folderArgument(command);
        const QJsonValue wakeKind = command.value(QStringLiteral("wakeKind"));
        P2pDataChannelService::SessionPointer session;
        if (wakeKind.isString()) {
            QCoro::Task<P2pDataChannelService::SessionPointer> connecting =
                m_service->ensureConnectedWithWake(deviceId, folder, wakeKind.toString(),
                                                    QStringLiteral("roots.list"), false);
            session = co_await std::move(connecting);
        } else {
            std::chrono::milliseconds timeout = P2pDataChannelService::kConnectTimeout;
            if (command.value(QStringLiteral("timeoutMs")).isDouble()) {
                timeout = std::chrono::milliseconds(command.value(QStringLiteral("timeoutMs")).toInteger());
            }
            QCoro::Task<P2pDataChannelService::SessionPointer> connecting =
                m_service->ensureConnected(deviceId, folder, timeout);
            session = co_await std::move(connecting);
        }
        co_return QJsonObject{
            {"connectionId", session->connectionId ? QJsonValue(*session->connectionId) : QJsonValue()},
            {"method", m_service->selectedConnectionMethod(*session)},
            {"sameAccount", session->sameAccount}};
    }

    // Counts the sessions to the device that match the folder scope, then asks the service to
    // reconnect that peer; "closed" is this count taken before the reconnect.
    QCoro::Task<QJsonObject> closeSessions(QJsonObject command) {
        const QString deviceId = deviceArgument(command);
        const std::optional<QString> folder = folderArgument(command);
        int matching = 0;
        for (const auto& [key, session] : m_service->sessions()) {
            if (session->peerDeviceId == deviceId &&
                p2pConnectionScopeMatches(session->folderScope, folder)) {
                ++matching;
            }
        }
        QCoro::Task<> reconnecting = m_service->reconnectPeer(deviceId, folder);
        co_await std::move(reconnecting);
        co_return QJsonObject{{"closed", matching}};
    }

    // ---- whole files

    // The node's secrets in one JSON file of its data folder (readable by its user only): a test
    // stand-in for the secure store, so that a restarted node keeps its device identity.
    E2eeSecretStore secretStore() const {
        // Every read and write loads the whole file again; a missing or unreadable file counts as
        // an empty store, and a key whose value is not text reads as std::nullopt.
        const QString path = m_options.dataDir + QStringLiteral("/secrets.json");
        const auto load = [path] {
            QFile file(path);
            return file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()).object()
                                                  : QJsonObject();
        };
        return E2eeSecretStore{[load](QString key) -> QCoro::Task<std::optional<QString>> {
                                   const QJsonValue value = load().value(key);
                                   co_return value.isString() ? std::optional(value.toString())
                                                              : std::nullopt;
                               },
                               [load, path](QString key, QString value) -> QCoro::Task<> {
                                   // The write adds the key to a fresh copy of the file and saves
                                   // it through QSaveFile, whose commit replaces the old file only
                                   // once all bytes are written.
                                   QJsonObject all = load();
                                   all.insert(key, value);
                                   QSaveFile file(path);
                                   if (!file.open(QIODevice::WriteOnly)) {
                                       throw CommandError(QStringLiteral("operation_failed"),
                                                          QStringLiteral("Cannot write %1.").arg(path));
                                   }
                                   file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
                                   file.write(QJsonDocument(all).toJson(QJsonDocument::Compact));
                                   if (!file.commit()) {
                                       throw CommandError(QStringLiteral("operation_failed"),
                                                          QStringLiteral("Cannot write %1.").arg(path));
                                   }
                                   co_return;
                               }};
    }

    // Downloads one file of another device's root (found in its folder's listing) into the download
    // cache. With "parallel" n, n downloads of it run at once and all must end with the same file.
    // With "size" the entry is taken as given, without a listing (a device that knows it already).
    QCoro::Task<QJsonObject> downloadFile(QJsonObject command) {
        // Takes the entry from the parent folder's listing unless "size" is a number; either way a
        // missing entry fails as "file_not_found" before any transfer starts.
        const QString deviceId = deviceArgument(command);
        const QString rootId = textArgument(command, "rootId");
        const QString path = textArgument(command, "path");
        // The parent folder is everything before the last slash: "a/b/c.txt" lists "a/b", and
        // "c.txt" lists the root itself.
        const QString folder = path.contains(u'/') ? path.section(u'/', 0, -2) : QString();
        std::optional<RemoteEntry> entry;
        if (command.value(QStringLiteral("size")).isDouble()) {
            entry.emplace();
            entry->relativePath = path;
            entry->name = path.section(u'/', -1);
            entry->entryType = RemoteEntryType::file;
            entry->size = command.value(QStringLiteral("size")).toInteger();
            entry->previewAction = RemotePreviewAction::download;
        } else {
            QCoro::Task<QList<RemoteEntry>> listing = m_files.requests->listEntries(folder, deviceId, false, rootId);
            const QList<RemoteEntry> entries = co_await std::move(listing);
            // The scan runs through the whole listing, so if two entries had the same path the
            // last one would be used.
            for (const RemoteEntry& candidate : entries) {
                if (candidate.relativePath == path) {
                    entry = candidate;
                }
            }
        }
        if (!entry) {
            throw CommandError(QStringLiteral("file_not_found"),
                               QStringLiteral("No such file in the listing: %1").arg(path));
        }
        // An absent or non-numeric "parallel" counts as 1, and 0 or a negative count is raised to
        // 1.
        const int parallel = std::max(1, command.value(QStringLiteral("parallel")).toInt(1));
        std::vector<QCoro::Task<QString>> running;
        // All downloads are created before any is awaited, so they run at the same time.
        for (int i = 0; i < parallel; ++i) {
            running.push_back(m_files.transfers->download(*entry, deviceId, rootId));
        }
        QString downloaded;
        // Awaited in the order created; the first failure ends the command, and each finished path
        // is compared with the one before it.
        for (QCoro::Task<QString>& task : running) {
            const QString one = co_await std::move(task);
            if (!downloaded.isEmpty() && one != downloaded) {
                throw CommandError(QStringLiteral("operation_failed"),
                                   QStringLiteral("Parallel downloads ended in different files."));
            }
            downloaded = one;
        }
        co_return QJsonObject{{"path", downloaded}, {"sha256", sha256HexOfFile(downloaded)}};
    }

    // Uploads a local file into another device's root folder; "fileName" defaults to the file's name,
    // "extraArguments" go into "upload_start" as given (edit modes, a requested resume key).
    QCoro::Task<QJsonObject> uploadFile(QJsonObject command) {
        // Only a text "fileName" is used; any other value falls back to the local file's name. An
        // absent "relativeDirectory" becomes the empty text and an absent "dateTakenMs" 0.
        const QString deviceId = deviceArgument(command);
        const QString rootId = textArgument(command, "rootId");
        const QString file = textArgument(command, "file");
        const QJsonValue directory = command.value(QStringLiteral("relativeDirectory"));
        if (!directory.isUndefined() && !directory.isString()) {
            throw CommandError(QStringLiteral("invalid_command"),
                               QStringLiteral("\"relativeDirectory\" must be a text."));
        }
        const QJsonValue name = command.value(QStringLiteral("fileName"));
        const QJsonValue extra = command.value(QStringLiteral("extraArguments"));
        if (!extra.isUndefined() && !extra.isObject()) {
            throw CommandError(QStringLiteral("invalid_command"),
                               QStringLiteral("\"extraArguments\" must be an object."));
        }
        QCoro::Task<QJsonObject> uploading =
            m_files.transfers->upload(command.value(QStringLiteral("dateTakenMs")).toInteger(0),
                              name.isString() ? name.toString() : QFileInfo(file).fileName(), file, deviceId,
                              directory.toString(), rootId, extra.toObject());
        const QJsonObject result = co_await std::move(uploading);
        co_return QJsonObject{{"result", result}};
    }

    // ---- external edits

    // The host channel as the host program would answer it, with opening recorded instead of run.
    void answerHostChannel() {
        // Registered once, on the first "edit-open"; later calls keep the same handler, so
        // m_opened keeps growing across edits.
        if (m_hostHandler.isActive()) {
            return;
        }
        m_hostHandler =
            channel::MethodChannel(QString::fromLatin1(channel::kHostChannelName))
                .setHostHandler([this](const channel::MethodCall& call) {
                    // The call's arguments are read as a path for every method; "openFile" and
                    // "openFileWith" only record it with whether the file exists at that moment,
                    // and "availableStorageBytes" answers from the volume that holds the path.
                    const QString path = call.arguments.toString();
                    if (call.method == "openFile" || call.method == "openFileWith") {
                        m_opened.append(QJsonObject{
                            {"method", call.method}, {"path", path}, {"exists", QFileInfo::exists(path)}});
                        return channel::MethodReply::success();
                    }
                    if (call.method == "availableStorageBytes") {
                        return channel::MethodReply::success(
                            QVariant(qint64(QStorageInfo(path).bytesAvailable())));
                    }
                    return channel::MethodReply::notImplemented();
                });
    }

    QJsonObject editState() const {
        // Also serves as the guard of "edit-do": without an opened edit every edit command fails
        // as "no_edit".
        if (!m_edit) {
            throw CommandError(QStringLiteral("no_edit"), QStringLiteral("No edit was opened."));
        }
        const auto& session = m_edit->session();
        // The session is turned into a plain JSON object by parsing its own JSON form; optional
        // fields that hold nothing show as null.
        return QJsonObject{
            {"session",
             session ? QJsonDocument::fromJson(session->toJson().toJson()).object() : QJsonValue()},
            {"stable", m_edit->stable()},
            {"busy", m_edit->busy()},
            {"canUpload", m_edit->canUpload()},
            {"error", m_edit->error() ? QJsonValue(*m_edit->error()) : QJsonValue()},
            {"conflictRemoteVersion",
             m_edit->conflictRemoteVersion() ? QJsonValue(*m_edit->conflictRemoteVersion()) : QJsonValue()},
            {"cacheFolder", m_edit->cacheFolder() ? QJsonValue(*m_edit->cacheFolder()) : QJsonValue()},
            {"opened", m_opened},
            {"states", m_editStates},
        };
    }

    // Starts an edit of another device's document, as its edit page does (one edit at a time).
    QCoro::Task<QJsonObject> editOpen(QJsonObject command) {
        // Finds the document in its folder's listing the way downloadFile() does, and fails as
        // "file_not_found" before touching the current edit.
        const QString deviceId = deviceArgument(command);
        const QString rootId = textArgument(command, "rootId");
        const QString path = textArgument(command, "path");
        const QString folder = path.contains(u'/') ? path.section(u'/', 0, -2) : QString();
        QCoro::Task<QList<RemoteEntry>> listing = m_files.requests->listEntries(folder, deviceId, false, rootId);
        const QList<RemoteEntry> entries = co_await std::move(listing);
        std::optional<RemoteEntry> entry;
        for (const RemoteEntry& candidate : entries) {
            if (candidate.relativePath == path) {
                entry = candidate;
            }
        }
        if (!entry) {
            throw CommandError(QStringLiteral("file_not_found"),
                               QStringLiteral("No such file in the listing: %1").arg(path));
        }
        answerHostChannel();
        // The previous edit is destroyed before the new one is made, so only one controller exists
        // at a time.
        m_edit.reset();
        ExternalEditController::Options options;
        options.editable = boolArgument(command, "editable", true);
        options.deviceId = m_options.deviceId;
        options.entry = *entry;
        options.peer = ExternalEditPeer::of(m_files.media.get(), m_files.transfers.get());
        options.peerDeviceId = deviceId;
        options.rootId = rootId;
        options.store = std::make_shared<DesktopExternalEditStore>(m_syncCore);
        const E2eeSecretStore secrets = secretStore();
        // The edit cache's keys are kept in the same secrets file as the device identity.
        options.cacheKeys = ExternalEditCrypto::KeyStore{secrets.read, secrets.write};
        m_edit = std::make_unique<ExternalEditController>(std::move(options));
        m_editStates = QJsonArray();
        ExternalEditController* edit = m_edit.get();
        // The connection's sender is the controller itself, so it ends when the controller is
        // destroyed. A state is appended only when it differs from the last one: changes through
        // "A", "A", "B" record ["A", "B"].
        connect(edit, &ExternalEditController::changed, this, [this, edit] {
            if (edit->session() &&
                (m_editStates.isEmpty() || m_editStates.last().toString() != edit->session()->state)) {
                m_editStates.append(edit->session()->state);
            }
        });
        QCoro::Task<> starting = m_edit->initialize();
        co_await std::move(starting);
        co_return editState();
    }

    QCoro::Task<QJsonObject> editStateCommand(QJsonObject) { co_return editState(); }

    // One of the edit page's buttons; "cleanupDelaySeconds" is the cleanup menu's choice.
    QCoro::Task<QJsonObject> editDo(QJsonObject command) {
        // Called only for its check: it throws "no_edit" when no edit was opened.
        editState();
        // The cleanup delay is set before the action runs, so the action already sees it.
        if (command.value(QStringLiteral("cleanupDelaySeconds")).isDouble()) {
            m_edit->setCleanupDelay(
                std::chrono::seconds(command.value(QStringLiteral("cleanupDelaySeconds")).toInteger()));
        }
        using Operation = QCoro::Task<> (ExternalEditController::*)();
        static const QHash<QString, Operation> operations{
            {"check", &ExternalEditController::checkForChanges},
            {"upload", &ExternalEditController::upload},
            {"keepConflictCopy", &ExternalEditController::keepConflictCopy},
            {"downloadLatest", &ExternalEditController::downloadLatest},
            {"cancelConflict", &ExternalEditController::cancelConflict},
            {"protect", &ExternalEditController::protectCache},
            {"unlock", &ExternalEditController::unlockCache},
            {"discard", &ExternalEditController::discard},
        };
        const QString action = textArgument(command, "action");
        // "open" is handled apart from the table because it takes the "chooseApplication" flag.
        if (action == QLatin1String("open")) {
            QCoro::Task<> opening = m_edit->openExternal(boolArgument(command, "chooseApplication", false));
            co_await std::move(opening);
        } else if (const auto operation = operations.constFind(action); operation != operations.cend()) {
            QCoro::Task<> running = (m_edit.get()->*(*operation))();
            co_await std::move(running);
        } else {
            throw CommandError(QStringLiteral("invalid_command"),
                               QStringLiteral("Unknown edit action \"%1\".").arg(action));
        }
        co_return editState();
    }

    QCoro::Task<QJsonObject> editRecoverable(QJsonObject) {
        QJsonArray sessions;
        // A fresh store over the same sync core reads the sessions left behind, independent of the
        // edit that may be open now.
        for (const ExternalEditSession& session : DesktopExternalEditStore(m_syncCore).recoverable()) {
            sessions.append(QJsonDocument::fromJson(session.toJson().toJson()).object());
        }
        co_return QJsonObject{{"sessions", sessions}};
    }

    // ---- folder sync

    // Starts the automatic folder sync as a signed-in session does: over the peer service, with the
    // account's device list as its devices source, a pass on every device event. The first pass
    // runs on its own; the answer does not wait for it.
    QCoro::Task<QJsonObject> syncStart(QJsonObject) {
        // The folder sync can start only once per node; a second "sync-start" fails as
        // "already_started".
        if (m_folderSync) {
            throw CommandError(QStringLiteral("already_started"),
                               QStringLiteral("The folder sync runs already."));
        }
        // The device list is read before the orchestrator exists, so its very first pass already
        // sees the account's devices.
        QCoro::Task<> refreshing = refreshSyncDevices();
        co_await std::move(refreshing);
        m_syncTransport = std::make_shared<RecordingSyncTransport>(m_files.transfers.get());
        m_folderSync = AutomaticFolderSyncOrchestrator::create(
            m_syncCore, [this] { return m_syncDevices; }, m_options.deviceId, m_syncTransport);
        QPointer<Node> self(this);
        connect(m_service.get(), &P2pDataChannelService::deviceCatalogEvents, this, [self] {
            // The list is read again from the server, then a pass runs.
            [](QPointer<Node> node) -> QCoro::Task<> {
                if (!node) {
                    co_return;
                }
                try {
                    QCoro::Task<> again = node->refreshSyncDevices();
                    co_await std::move(again);
                } catch (...) {
                    // The previous list stays; the next event reads it again.
                }
                if (node && node->m_folderSync) {
                    node->m_folderSync->trigger();
                }
            }(self);
        });
        m_folderSync->start();  // not awaited: a first pass may move large files
        // "devices" is the size of the list read at the start of this command.
        co_return QJsonObject{{"devices", qint64(m_syncDevices.size())}};
    }

    QCoro::Task<> refreshSyncDevices() {
        // A failed listing propagates: "sync-start" then fails, while the device-event path keeps
        // the old list.
        QPointer<Node> self(this);
        QCoro::Task<QList<CloudDevice>> listing = m_api.listDevices(m_options.deviceId);
        QList<CloudDevice> devices = co_await std::move(listing);
        // The node may have been destroyed during the await; only a live node stores the list.
        if (self) {
            m_syncDevices = std::move(devices);
        }
    }

    // The sync core's status of one root (every enabled root without "rootId"), its path, and the
    // outcome of the last push and download per peer.
    QCoro::Task<QJsonObject> syncStatus(QJsonObject command) {
        // With "rootId" only that root is reported, enabled or not; without it every enabled root.
        // A "rootId" that is present but not a non-empty text fails as "invalid_command".
        const bool one = command.contains(QStringLiteral("rootId"));
        const QString wanted = one ? textArgument(command, "rootId") : QString();
        QJsonArray roots;
        for (const SyncRootInfo& root : m_syncCore->listRoots()) {
            if (one ? root.id != wanted : !root.enabled) {
                continue;
            }
            roots.append(QJsonObject{
                {"rootId", root.id},
                {"path", root.path},
                {"enabled", root.enabled},
                {"status", rawSyncCoreCall(QStringLiteral("getSyncStatus"), {{"rootId", root.id}})},
                {"peers", m_syncTransport ? m_syncTransport->outcomesOf(root.id) : QJsonObject()}});
        }
        // An unknown root id fails rather than answering an empty list.
        if (one && roots.isEmpty()) {
            throw CommandError(QStringLiteral("root_not_found"), QStringLiteral("No root has that id."));
        }
        QJsonObject answer{{"running", m_folderSync && m_folderSync->isRunning()}};
        if (one) {
            answer.insert(QStringLiteral("root"), roots.first());
        } else {
            answer.insert(QStringLiteral("roots"), roots);
        }
        co_return answer;
    }

    // Any action of the sync core on this node's index, answered with its data: what a test reads
    // that no command shows (a root's trash, for one).
    QCoro::Task<QJsonObject> syncCoreAction(QJsonObject command) {
        // Absent "arguments" become an empty object; "action" must be a non-empty text.
        const QJsonValue arguments = command.value(QStringLiteral("arguments"));
        if (!arguments.isUndefined() && !arguments.isObject()) {
            throw CommandError(QStringLiteral("invalid_command"),
                               QStringLiteral("\"arguments\" must be an object."));
        }
        co_return QJsonObject{
            {"data", rawSyncCoreCall(textArgument(command, "action"), arguments.toObject())}};
    }

    // One action of the sync core as it answers it: the bridge keeps only what the application
    // reads of a status.
    QJsonObject rawSyncCoreCall(const QString& action, QJsonObject arguments) const {
        // The library is opened once, on first use, and kept for the life of the process.
        static const SyncCoreLibrary library = openSyncCoreLibrary(QCoreApplication::applicationDirPath());
        // "action" and "databasePath" are written last, so the same keys in the caller's arguments
        // are replaced.
        arguments.insert(QStringLiteral("action"), action);
        arguments.insert(QStringLiteral("databasePath"), m_syncCore->databasePath());
        char* reply = library.call(QJsonDocument(arguments).toJson(QJsonDocument::Compact).constData());
        // The reply is copied into a QByteArray for parsing, then handed back to the library to
        // free.
        const QJsonObject envelope = QJsonDocument::fromJson(QByteArray(reply)).object();
        library.freeString(reply);
        // An envelope without a true "ok", unreadable JSON included, fails with the library's
        // "code" and "message", which are empty when the envelope has no "error".
        if (!envelope.value(QStringLiteral("ok")).toBool()) {
            const QJsonObject error = envelope.value(QStringLiteral("error")).toObject();
            throw CommandError(error.value(QStringLiteral("code")).toString(),
                               error.value(QStringLiteral("message")).toString());
        }
        return envelope.value(QStringLiteral("data")).toObject();
    }

    // ---- served folders

    // Registers the folder with the sync core, enables and watches it, scans it to the end and
    // publishes it; the root id is its "folderPublicId".
    QCoro::Task<QJsonObject> addRoot(QJsonObject command) {
        // The order is fixed: register the root, enable it if needed, start its watcher, scan it
        // to the end, then publish it to the server.
        const QFileInfo info(textArgument(command, "path"));
        if (!info.isDir()) {
            throw CommandError(QStringLiteral("invalid_argument"),
                               QStringLiteral("Not a folder: %1").arg(info.filePath()));
        }
        QPointer<Node> self(this);
        SyncRootInfo root = m_syncCore->registerRoot(info.absoluteFilePath());
        // A root that was registered before may come back disabled; it is enabled here so it is
        // served at once.
        if (!root.enabled) {
            root = m_syncCore->setRootEnabled(root.id, true);
        }
        m_syncCore->startWatcher(root.id);
        const QString job = m_syncCore->startScan(root.id);
        // Polls every 25 ms. "waited" counts the sleeps, not the time that passed: it exceeds 120
        // 000 after the 4801st sleep, at 120 025, and only then fails as "scan_failed". Any final
        // status other than "completed" fails at once.
        for (int waited = 0;; waited += 25) {
            const ScanJobInfo scan = m_syncCore->getScanJob(job);
            if (scan.status != QLatin1String("running")) {
                if (scan.status != QLatin1String("completed")) {
                    throw CommandError(QStringLiteral("scan_failed"),
                                       QStringLiteral("The scan ended as \"%1\".").arg(scan.status));
                }
                break;
            }
            if (waited > 120'000) {
                throw CommandError(QStringLiteral("scan_failed"), QStringLiteral("The scan did not end."));
            }
            QCoro::Task<> pausing = QCoro::sleepFor(25ms);
            co_await std::move(pausing);
            // If the node is gone after a pause, an empty object is returned without publishing.
            if (!self) {
                co_return QJsonObject{};
            }
        }
        const QString name = info.fileName();
        QCoro::Task<SharedFolder> publishing = m_api.registerSharedFolder(root.id, name, m_options.deviceId);
        co_await std::move(publishing);
        // The root is read again after the scan so the answer's file count and total size are the
        // scanned ones.
        for (const SyncRootInfo& listed : m_syncCore->listRoots()) {
            if (listed.id == root.id) {
                root = listed;
            }
        }
        m_roots.append(Root{root.id, name, info.absoluteFilePath()});
        co_return QJsonObject{{"root", QJsonObject{{"id", root.id},
                                                   {"name", name},
                                                   {"path", info.absoluteFilePath()},
                                                   {"fileCount", root.fileCount},
                                                   {"totalSize", root.totalSize}}}};
    }

    // Joins another account's folder with a share code (and its password, when it has one).
    QCoro::Task<QJsonObject> redeem(QJsonObject command) {
        const QString code = textArgument(command, "code");
        // An absent or non-text "password" becomes the empty text.
        const QString password = command.value(QStringLiteral("password")).toString();
        QCoro::Task<SharedFolder> redeeming = m_api.redeemShare(code, m_options.deviceId, password);
        const SharedFolder folder = co_await std::move(redeeming);
        co_return QJsonObject{{"folderPublicId", folder.folderPublicId},
                              {"name", folder.name},
                              {"providerDeviceId", folder.providerDeviceId.value_or(QString())}};
    }

    QCoro::Task<QJsonObject> disableRoot(QJsonObject command) {
        // Only the sync core's flag changes: the server publication and m_roots stay as they were.
        const SyncRootInfo root = m_syncCore->setRootEnabled(textArgument(command, "rootId"), false);
        co_return QJsonObject{{"rootId", root.id}, {"enabled", root.enabled}};
    }

    // ---- the remote file protocol, as the requesting side

    QCoro::Task<QJsonObject> remoteRoots(QJsonObject command) {
        // Each root is given in its own JSON form.
        QCoro::Task<QList<RemoteRoot>> listing = m_files.requests->listRoots(deviceArgument(command));
        const QList<RemoteRoot> roots = co_await std::move(listing);
        QJsonArray list;
        for (const RemoteRoot& root : roots) {
            list.append(root.toJson().toJsonValue());
        }
        co_return QJsonObject{{"roots", list}};
    }

    QCoro::Task<QJsonObject> remoteEntries(QJsonObject command) {
        const QString deviceId = deviceArgument(command);
        const QString rootId = textArgument(command, "rootId");
        // An absent "path" becomes the empty text, the top of the root.
        const QJsonValue path = command.value(QStringLiteral("path"));
        if (!path.isUndefined() && !path.isString()) {
            throw CommandError(QStringLiteral("invalid_command"), QStringLiteral("\"path\" must be a text."));
        }
        QCoro::Task<QList<RemoteEntry>> listing =
            m_files.requests->listEntries(path.toString(), deviceId, boolArgument(command, "recursive", false),
                                   rootId, boolArgument(command, "includeLocation", false));
        const QList<RemoteEntry> entries = co_await std::move(listing);
        QJsonArray list;
        for (const RemoteEntry& entry : entries) {
            list.append(entry.toJson().toJsonValue());
        }
        co_return QJsonObject{{"entries", list}};
    }

    // One operation with its arguments as given. With "folderPublicId" (a text, or null for the whole
    // device) the request goes out on that session instead of the one its arguments name, as a
    // peer that oversteps its connection would send it.
    QCoro::Task<QJsonObject> rpc(QJsonObject command) {
        // The scope override is put in place before the request and taken out after it, whether
        // the request succeeded or failed.
        const QString deviceId = deviceArgument(command);
        const QString operation = textArgument(command, "operation");
        const QJsonValue arguments = command.value(QStringLiteral("arguments"));
        if (!arguments.isUndefined() && !arguments.isObject()) {
            throw CommandError(QStringLiteral("invalid_command"),
                               QStringLiteral("\"arguments\" must be an object."));
        }
        const bool overrideScope = command.contains(QStringLiteral("folderPublicId"));
        if (overrideScope) {
            useSessionScope(folderArgument(command));
        }
        QJsonObject result;
        // The failure is held instead of escaping at once, so the normal session source is
        // restored first; it is rethrown unchanged afterwards.
        std::exception_ptr failure;
        try {
            QCoro::Task<QJsonObject> requesting =
                m_files.requests->request(deviceId, operation, arguments.toObject());
            result = co_await std::move(requesting);
        } catch (...) {
            failure = std::current_exception();
        }
        if (overrideScope) {
            // The restored source is the service's own source, fetched again here.
            m_files.requests->useSessionSource(m_service->sessionSource());
        }
        if (failure) {
            std::rethrow_exception(failure);
        }
        co_return QJsonObject{{"result", result}};
    }

    // The same request sent "count" times at once; every answer in the order sent.
    QCoro::Task<QJsonObject> rpcBurst(QJsonObject command) {
        // With "argumentsList" each element becomes one request, and an element that is no object
        // becomes empty arguments. Without it "count" is required and that many copies of
        // "arguments" are sent; 0 or a negative count sends none.
        const QString deviceId = deviceArgument(command);
        const QString operation = textArgument(command, "operation");
        QList<QJsonObject> argumentsList;
        if (command.contains(QStringLiteral("argumentsList"))) {
            for (const QJsonValue& arguments : command.value(QStringLiteral("argumentsList")).toArray()) {
                argumentsList.append(arguments.toObject());
            }
        } else {
            const qint64 count = integerArgument(command, "count", std::nullopt);
            for (qint64 i = 0; i < count; ++i) {
                argumentsList.append(command.value(QStringLiteral("arguments")).toObject());
            }
        }
        // Every request is created before any is awaited, so they are all in flight together.
        std::vector<QCoro::Task<QJsonObject>> requests;
        for (const QJsonObject& arguments : std::as_const(argumentsList)) {
            requests.push_back(m_files.requests->request(deviceId, operation, arguments));
        }
        QJsonArray results;
        // A failed request becomes its own {"ok": false} item; the command itself still succeeds,
        // with one item per request in the order sent.
        for (QCoro::Task<QJsonObject>& request : requests) {
            try {
                const QJsonObject result = co_await std::move(request);
                results.append(QJsonObject{{"ok", true}, {"result", result}});
            } catch (...) {
                results.append(QJsonObject{{"ok", false}, {"error", errorOf(std::current_exception())}});
            }
        }
        co_return QJsonObject{{"results", results}};
    }

    // ---- playback ranges

    // The other device's entry of `path` in the root: listed again when `fresh`, else the one an
    // earlier command saw (so a range names the version its session opened).
    QCoro::Task<RemoteEntry> remoteEntry(QString deviceId, QString rootId, QString path, bool fresh) {
        // The three parts are joined with the character 0x1f so they cannot run together: root "a"
        // with path "bc" and root "ab" with path "c" give different keys.
        const QString key = deviceId + QChar(0x1f) + rootId + QChar(0x1f) + path;
        if (!fresh) {
            if (const auto known = m_entries.constFind(key); known != m_entries.cend()) {
                co_return *known;
            }
        }
        // The parent folder is listed: for "x/y.mp4" the folder "x", for "y.mp4" the root.
        const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
        QCoro::Task<QList<RemoteEntry>> listing =
            m_files.requests->listEntries(slash < 0 ? QString() : path.left(slash), deviceId, false, rootId);
        const QList<RemoteEntry> entries = co_await std::move(listing);
        for (const RemoteEntry& entry : entries) {
            if (entry.relativePath == path) {
                // Only a fresh lookup updates the cache; a failed one leaves any earlier entry in
                // place.
                m_entries.insert(key, entry);
                co_return entry;
            }
        }
        throw CommandError(QStringLiteral("entry_not_found"),
                           QStringLiteral("No entry \"%1\" in that folder.").arg(path));
    }

    static qint64 integerArgument(const QJsonObject& command, const char* key,
                                  std::optional<qint64> fallback) {
        const QJsonValue value = command.value(QLatin1String(key));
        if (value.isUndefined() && fallback) {
            return *fallback;
        }
        if (!value.isDouble() || value.toDouble() != double(value.toInteger())) {
            throw CommandError(QStringLiteral("invalid_command"),
                               QStringLiteral("\"%1\" must be an integer.").arg(QLatin1String(key)));
        }
        return value.toInteger();
    }

    // The entry is listed fresh and cached here, so later "range" commands on this path use the
    // version this session opened.
    QCoro::Task<QJsonObject> mediaOpen(QJsonObject command) {
        const QString deviceId = deviceArgument(command);
        const QString rootId = textArgument(command, "rootId");
        const QString sessionId = textArgument(command, "sessionId");
        QCoro::Task<RemoteEntry> finding = remoteEntry(deviceId, rootId, textArgument(command, "path"), true);
        const RemoteEntry entry = co_await std::move(finding);
        QCoro::Task<RemoteMediaMetadata> opening =
            m_files.media->openMediaSession(entry, deviceId, rootId, sessionId);
        const RemoteMediaMetadata metadata = co_await std::move(opening);
        co_return QJsonObject{
            {"size", metadata.size},
            {"rangeTransport",
             metadata.chunkedRangeTransport ? QJsonValue(QStringLiteral("chunked_v1")) : QJsonValue()},
            {"mimeType", metadata.mimeType},
            {"format", metadata.format},
            {"title", metadata.title}};
    }

    QCoro::Task<QJsonObject> range(QJsonObject command) {
        const QString deviceId = deviceArgument(command);
        const QString rootId = textArgument(command, "rootId");
        const QString path = textArgument(command, "path");
        const QString sessionId = textArgument(command, "sessionId");
        // "kind" defaults to "media"; "offset", "length" and "sequence" are required integers for
        // every kind.
        const QString kind = command.contains(QStringLiteral("kind")) ? textArgument(command, "kind")
                                                                      : QStringLiteral("media");
        const qint64 offset = integerArgument(command, "offset", std::nullopt);
        const qint64 length = integerArgument(command, "length", std::nullopt);
        const qint64 sequence = integerArgument(command, "sequence", std::nullopt);
        QCoro::Task<RemoteEntry> finding = remoteEntry(deviceId, rootId, path, false);
        const RemoteEntry entry = co_await std::move(finding);
        // Holds the one task the chosen kind created until it is awaited below.
        std::optional<QCoro::Task<MediaRangeResponse>> requesting;
        if (kind == QLatin1String("media")) {
            requesting.emplace(
                m_files.media->requestMediaRange(entry, length, offset, deviceId, rootId, sequence, sessionId));
        } else if (kind == QLatin1String("video")) {
            // A "priority" is read for video ranges only.
            const std::optional<int> priority =
                command.contains(QStringLiteral("priority"))
                    ? std::optional<int>(int(integerArgument(command, "priority", std::nullopt)))
                    : std::nullopt;
            requesting.emplace(m_files.media->requestVideoRange(entry, length, offset, deviceId, rootId, sequence,
                                                            sessionId, priority));
        } else if (kind == QLatin1String("document")) {
            requesting.emplace(m_files.media->requestDocumentRange(entry, length, offset, deviceId, rootId,
                                                               sequence, sessionId));
        } else if (kind == QLatin1String("text")) {
            requesting.emplace(m_files.media->requestTextRange(entry.relativePath, entry.hash, length, offset,
                                                           deviceId, rootId, sequence, sessionId));
        } else {
            throw CommandError(QStringLiteral("invalid_command"),
                               QStringLiteral("\"kind\" is \"media\", \"video\", \"document\" or \"text\"."));
        }
        const MediaRangeResponse response = co_await std::move(*requesting);
        // The bytes are written through QSaveFile, so a failed or short write leaves no partial
        // file and fails as "invalid_argument".
        if (command.contains(QStringLiteral("saveTo"))) {
            QSaveFile saved(textArgument(command, "saveTo"));
            if (!saved.open(QIODevice::WriteOnly) || saved.write(response.bytes) != response.bytes.size() ||
                !saved.commit()) {
                throw CommandError(QStringLiteral("invalid_argument"),
                                   QStringLiteral("The bytes could not be saved."));
            }
        }
        // The answer carries a size and a hash rather than the bytes themselves.
        co_return QJsonObject{
            {"size", qint64(response.bytes.size())},
            {"eof", response.eof},
            {"sha256", QString::fromLatin1(
                           QCryptographicHash::hash(response.bytes, QCryptographicHash::Sha256).toHex())}};
    }

    // Closes a session by the same kinds as "range"; only a video session needs the "rootId".
    QCoro::Task<QJsonObject> closeSession(QJsonObject command) {
        const QString deviceId = deviceArgument(command);
        const QString sessionId = textArgument(command, "sessionId");
        const QString kind = command.contains(QStringLiteral("kind")) ? textArgument(command, "kind")
                                                                      : QStringLiteral("media");
        std::optional<QCoro::Task<>> closing;
        if (kind == QLatin1String("media")) {
            closing.emplace(m_files.media->closeMediaSession(deviceId, sessionId));
        } else if (kind == QLatin1String("video")) {
            closing.emplace(
                m_files.media->closeVideoSession(deviceId, textArgument(command, "rootId"), sessionId));
        } else if (kind == QLatin1String("document")) {
            closing.emplace(m_files.media->closeDocumentSession(deviceId, sessionId));
        } else if (kind == QLatin1String("text")) {
            closing.emplace(m_files.media->closeTextSession(deviceId, sessionId));
        } else {
            throw CommandError(QStringLiteral("invalid_command"),
                               QStringLiteral("\"kind\" is \"media\", \"video\", \"document\" or \"text\"."));
        }
        co_await std::move(*closing);
        co_return QJsonObject{};
    }

    // The peer service as the loopback proxies use it.
    std::shared_ptr<MediaPeerRequests> mediaPeer() {
        // Created on first use and shared by every proxy this node makes.
        if (!m_mediaPeer) {
            m_mediaPeer = std::make_shared<P2pMediaPeerRequests>(*m_files.media);
        }
        return m_mediaPeer;
    }

    static QString sessionIdFor(const QString& kind) {
        // The kind, the current milliseconds times 1000 and a random number: kind "video-" at 5 ms
        // with random 42 gives "video-5000-42".
        return kind + QString::number(QDateTime::currentMSecsSinceEpoch() * 1000) + QLatin1Char('-') +
               QString::number(QRandomGenerator::system()->generate());
    }

    // A video of another device played as the video player does: the probe, then either the media
    // proxy over the file itself or a transcode served through the HLS proxy.
    QCoro::Task<QJsonObject> stream(QJsonObject command) {
        // The mode is checked before any request is sent; then the entry is listed fresh and
        // probed under a new session id.
        const QString deviceId = deviceArgument(command);
        const QString rootId = textArgument(command, "rootId");
        const QString mode = textArgument(command, "mode");
        if (mode != QLatin1String("direct") && mode != QLatin1String("hls")) {
            throw CommandError(QStringLiteral("invalid_command"),
                               QStringLiteral("\"mode\" is \"direct\" or \"hls\"."));
        }
        QCoro::Task<RemoteEntry> finding = remoteEntry(deviceId, rootId, textArgument(command, "path"), true);
        const RemoteEntry entry = co_await std::move(finding);
        const QString sessionId = sessionIdFor(QStringLiteral("video-"));
        QCoro::Task<RemoteVideoMetadata> probing =
            m_files.media->requestVideoProbe(entry, deviceId, rootId, sessionId);
        const RemoteVideoMetadata probe = co_await std::move(probing);
        if (mode == QLatin1String("direct")) {
            // The direct path registers the video with the probe's transport, duration and size,
            // preloads it, and records the proxy under the URL it answers.
            auto proxy = std::make_shared<MediaStreamProxy>(1'048'576, mediaPeer(),
                                                            MediaStreamProxyOptions{67'108'864, 3});
            QCoro::Task<std::shared_ptr<RemoteMediaSource>> registering = proxy->registerVideo(
                probe.chunkedRangeTransport,
                std::chrono::duration_cast<std::chrono::milliseconds>(probe.duration), entry,
                MediaStreamProxy::playableMime(entry.mimeType.value_or(QString()), entry.name), deviceId,
                rootId, sessionId, probe.size);
            const std::shared_ptr<RemoteMediaSource> source = co_await std::move(registering);
            QCoro::Task<> preloading = proxy->preload(source);
            co_await std::move(preloading);
            const QString url = proxy->uri(*source);
            m_streams.insert(url, Stream{proxy, nullptr, deviceId, rootId, sessionId});
            co_return QJsonObject{{"url", url}};
        }
        const QString qualityText = command.contains(QStringLiteral("quality"))
                                        ? textArgument(command, "quality")
                                        : QStringLiteral("720p");
        // "1080p" and "720p" are matched exactly and "720p" is the default; any other text, such
        // as "360p", plays at 480p.
        const VideoQuality quality = qualityText == QLatin1String("1080p")  ? VideoQuality::p1080
                                     : qualityText == QLatin1String("720p") ? VideoQuality::p720
                                                                            : VideoQuality::p480;
        QCoro::Task<QJsonObject> starting = m_files.media->startVideoTranscode(
            std::nullopt, probe.duration, entry, deviceId, quality, rootId, sessionId, 0us);
        const QJsonObject started = co_await std::move(starting);
        auto proxy = std::make_shared<VideoHlsProxy>(mediaPeer(), deviceId, rootId, sessionId);
        // The transcode's answer names the playlist the HLS proxy serves.
        const QString url = proxy->start(started.value(QStringLiteral("playlist")).toString());
        // An HLS stream has no media proxy; closeStream() tells the two kinds apart by which
        // pointer is set.
        m_streams.insert(url, Stream{nullptr, proxy, deviceId, rootId, sessionId});
        co_return QJsonObject{{"url", url}};
    }

    // A track of another device as the music controller registers it (metadata first).
    QCoro::Task<QJsonObject> streamAudio(QJsonObject command) {
        // The session id comes from the registered source, not from sessionIdFor().
        const QString deviceId = deviceArgument(command);
        const QString rootId = textArgument(command, "rootId");
        QCoro::Task<RemoteEntry> finding = remoteEntry(deviceId, rootId, textArgument(command, "path"), true);
        const RemoteEntry entry = co_await std::move(finding);
        auto proxy = std::make_shared<MediaStreamProxy>(524'288, mediaPeer());
        QCoro::Task<std::shared_ptr<RemoteMediaSource>> registering =
            proxy->registerSource(entry, deviceId, rootId);
        const std::shared_ptr<RemoteMediaSource> source = co_await std::move(registering);
        QCoro::Task<> preloading = proxy->preload(source);
        co_await std::move(preloading);
        const QString url = proxy->uri(*source);
        m_streams.insert(url, Stream{proxy, nullptr, deviceId, rootId, source->sessionId});
        co_return QJsonObject{
            {"url", url}, {"size", source->metadata.size}, {"mimeType", source->metadata.mimeType}};
    }

    // Closes the proxy behind a URL that "stream" or "stream-audio" gave; a transcode is stopped too.
    QCoro::Task<QJsonObject> closeStream(QJsonObject command) {
        // The stream is taken out of the map before anything is awaited, so a second
        // "close-stream" on the same URL fails as "stream_not_found".
        const QString url = textArgument(command, "url");
        const auto found = m_streams.constFind(url);
        if (found == m_streams.cend()) {
            throw CommandError(QStringLiteral("stream_not_found"), QStringLiteral("No stream has that URL."));
        }
        const Stream stream = *found;
        m_streams.remove(url);
        if (stream.media) {
            QCoro::Task<> closing = stream.media->close();
            co_await std::move(closing);
        }
        // For a transcode the HLS proxy is closed first, then the transcode is stopped on the
        // other device.
        if (stream.hls) {
            QCoro::Task<> closing = stream.hls->close();
            co_await std::move(closing);
            QCoro::Task<> stopping =
                m_files.media->stopVideoTranscode(stream.deviceId, stream.rootId, stream.sessionId);
            co_await std::move(stopping);
        }
        co_return QJsonObject{};
    }

    // "decodeImageWithWic" as the host program answers it, or its error while turned off.
    channel::MethodReply hostCall(const channel::MethodCall& call) const {
        // Any other method answers "not implemented"; this one fails when "host-decoder" turned it
        // off, when a path is missing or when the transcoder reports failure.
        if (call.method != QLatin1String("decodeImageWithWic")) {
            return channel::MethodReply::notImplemented();
        }
        const QVariantMap arguments = call.arguments.toMap();
        const QString input = arguments.value(QStringLiteral("inputPath")).toString();
        const QString output = arguments.value(QStringLiteral("outputPath")).toString();
        if (!m_hostDecoderWorks || input.isEmpty() || output.isEmpty() ||
            !host::platform::TranscodeImageWithWic(
                input, output, arguments.value(QStringLiteral("width")).toUInt(),
                arguments.value(QStringLiteral("height")).toUInt(),
                arguments.value(QStringLiteral("quality")).toInt() / 100.0)) {
            return channel::MethodReply::error(QStringLiteral("wic_decode_failed"),
                                               QStringLiteral("The image could not be decoded."));
        }
        return channel::MethodReply::success();
    }

    QCoro::Task<QJsonObject> hostDecoder(QJsonObject command) {
        // An absent or non-boolean "working" turns the decoder back on.
        m_hostDecoderWorks = command.value(QStringLiteral("working")).toBool(true);
        co_return QJsonObject{{"working", m_hostDecoderWorks}};
    }

    // Shortens the time a document conversion of this node's answering side may take.
    QCoro::Task<QJsonObject> conversionLimit(QJsonObject command) {
        // Fails when the provider's media pipeline is not the desktop pipeline, the one that
        // converts documents.
        auto* media = dynamic_cast<DesktopMediaPipeline*>(m_provider->mediaPipeline());
        if (!media) {
            throw CommandError(QStringLiteral("invalid_command"),
                               QStringLiteral("This node converts no documents."));
        }
        const qint64 ms = integerArgument(command, "ms", std::nullopt);
        media->documents().setConversionLimit(std::chrono::milliseconds(ms));
        co_return QJsonObject{{"ms", ms}};
    }

    // What this node's answering side holds for ranges now.
    // The node's event loop runs a 10 ms timer from its start; a loop that is held shows as a long
    // gap between two of its ticks.
    QCoro::Task<QJsonObject> ticks(QJsonObject command) {
        // The answer is taken before the reset, so a resetting call still returns the values it
        // clears.
        const QJsonObject answer{{"ticks", m_ticks}, {"longestGapMs", m_longestTickGapMs}};
        if (command.value(QStringLiteral("reset")).toBool()) {
            m_ticks = 0;
            m_longestTickGapMs = 0;
        }
        co_return answer;
    }

    void startTicking() {
        // The first tick's gap is measured from here; after that QElapsedTimer::restart() returns
        // the time since the previous tick.
        m_tickClock.start();
        // Parented to the node, so it lives and ticks as long as the node.
        auto* timer = new QTimer(this);
        timer->setTimerType(Qt::PreciseTimer);
        connect(timer, &QTimer::timeout, this, [this] {
            m_longestTickGapMs = std::max(m_longestTickGapMs, m_tickClock.restart());
            ++m_ticks;
        });
        timer->start(10);
    }

    QCoro::Task<QJsonObject> mediaStats(QJsonObject) {
        // Three counters of the media requests, read at the moment of the command.
        co_return QJsonObject{{"cachedRanges", m_files.media->cachedMediaRangeReplies()},
                              {"rangesInFlight", m_files.media->mediaRangesInFlight()},
                              {"queuedRanges", m_files.media->queuedMediaRanges()}};
    }

    // Requests go out on the session of `scope` whatever their arguments say.
    void useSessionScope(std::optional<QString> scope) {
        // Starts from the service's own source and replaces only connecting and reconnecting: both
        // drop the folder their caller passes and use the captured scope instead. The other two
        // entries are cleared, so the requests cannot take them around the override.
        P2pDataChannelService* service = m_service.get();
        LinkSessionSource source = m_service->sessionSource();
        source.connect = [service, scope](QString deviceId, std::optional<QString>, QString wake,
                                          QString operation,
                                          bool resilient) -> QCoro::Task<LinkSessionPointer> {
            QCoro::Task<P2pDataChannelService::SessionPointer> connecting =
                service->ensureConnectedWithWake(deviceId, scope, wake, operation, resilient);
            const P2pDataChannelService::SessionPointer session = co_await std::move(connecting);
            co_return service->viewOf(session);
        };
        source.reconnect = [service, scope](QString deviceId, std::optional<QString>) -> QCoro::Task<> {
            QCoro::Task<> reconnecting = service->reconnectPeer(deviceId, scope);
            co_await std::move(reconnecting);
        };
        source.openSession = nullptr;
        source.connectWithoutWake = nullptr;
        m_files.requests->useSessionSource(std::move(source));
    }

    QCoro::Task<QJsonObject> mute(QJsonObject command) {
        // "muted" defaults to true, so {"cmd": "mute"} alone mutes the node.
        m_muted = boolArgument(command, "muted", true);
        const QJsonValue delay = command.value(QStringLiteral("delayMs"));
        // An absent or null delay means none; a negative or non-numeric one fails.
        if (!delay.isUndefined() && !delay.isNull() && (!delay.isDouble() || delay.toDouble() < 0)) {
            throw CommandError(QStringLiteral("invalid_command"),
                               QStringLiteral("\"delayMs\" must be a number of milliseconds."));
        }
        // {"muted": true, "delayMs": 500} handles each frame 500 ms late; {"muted": true} drops
        // frames; unmuting always sets the delay back to 0.
        m_muteDelayMs = m_muted ? delay.toInteger(0) : 0;
        co_return QJsonObject{{"muted", m_muted}, {"delayMs", m_muteDelayMs}};
    }

    NodeOptions m_options;
    PelmarApiClient m_api;
    QList<Root> m_roots;
    // Open only when --frame-log named a file.
    QFile m_frameLog;
    bool m_muted = false;
    // Toggled by "host-decoder"; read by hostCall().
    bool m_hostDecoderWorks = true;
    // Keeps hostCall() registered on the host channel from start on.
    channel::HandlerRegistration m_hostDecoder;
    qint64 m_muteDelayMs = 0;  // muted with a delay: frames are handled that much later
    std::shared_ptr<SyncCoreBridge> m_syncCore;
    std::shared_ptr<DesktopP2pFileProvider> m_provider;  // outlives the service that answers with it
    // "stream" and "stream-audio" set exactly one of the two proxies.
    struct Stream {
        std::shared_ptr<MediaStreamProxy> media;
        std::shared_ptr<VideoHlsProxy> hls;
        QString deviceId;
        QString rootId;
        QString sessionId;
    };
    QHash<QString, Stream> m_streams;  // the proxies behind the URLs that "stream" gave, by URL
    std::shared_ptr<MediaPeerRequests> m_mediaPeer;
    QHash<QString, RemoteEntry> m_entries;  // other devices' entries that commands named
    std::unique_ptr<P2pDataChannelService> m_service;
    // Built in start(); declared after m_service, so it is destroyed before the service its
    // protocols run on.
    PeerFiles m_files;
    // Empty until the first "edit-open" registers the edit handler.
    channel::HandlerRegistration m_hostHandler;
    QJsonArray m_opened;      // the host's "openFile"/"openFileWith" calls
    QJsonArray m_editStates;  // every state the edit went through, in order
    std::unique_ptr<ExternalEditController> m_edit;
    // Both stay null until "sync-start".
    std::shared_ptr<RecordingSyncTransport> m_syncTransport;
    std::shared_ptr<AutomaticFolderSyncOrchestrator> m_folderSync;
    QList<CloudDevice> m_syncDevices;  // the account's devices as the folder sync sees them
    // Command lines waiting for drain(); handled first in, first out.
    QStringList m_lines;
    // True while drain() loops; enqueue() starts a new loop only when this is false.
    bool m_running = false;
    QElapsedTimer m_tickClock;
    qint64 m_ticks = 0;
    qint64 m_longestTickGapMs = 0;
};

// A failed start writes a "failed" event with its error and ends the event loop with exit code 1;
// a successful one writes "ready" with the device id and the published folders.
QCoro::Task<> run(Node* node) {
    try {
        QCoro::Task<> starting = node->start();
        co_await std::move(starting);
    } catch (const CommandError& error) {
        writeLine(QJsonObject{{"event", "failed"},
                              {"error", errorJson(error.code, QString::fromUtf8(error.what()))}});
        QCoreApplication::exit(1);
        co_return;
    } catch (...) {
        writeLine(QJsonObject{{"event", "failed"}, {"error", errorOf(std::current_exception())}});
        QCoreApplication::exit(1);
        co_return;
    }
    writeLine(QJsonObject{{"event", "ready"}, {"deviceId", node->deviceId()}, {"roots", node->rootsJson()}});
    // Standard input is read on a thread of its own; each line is handed to the event loop.
    std::thread([node] {
        std::string line;
        while (std::getline(std::cin, line)) {
            const QString text = QString::fromStdString(line);
            QMetaObject::invokeMethod(
                node, [node, text] { node->enqueue(text); }, Qt::QueuedConnection);
        }
        // At the end of input a null QString is posted, which handle() takes as the end of the
        // node.
        QMetaObject::invokeMethod(
            node, [node] { node->enqueue(QString()); }, Qt::QueuedConnection);
    }).detach();
}

}  // namespace
}  // namespace pelmar

int main(int argc, char** argv) {
    // The application object must exist before the parser processes the arguments.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("pelmar_test_node"));
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("One device of the end-to-end tests."));
    parser.addHelpOption();
    const QCommandLineOption server(QStringLiteral("server"), QStringLiteral("Service address."),
                                    QStringLiteral("url"));
    const QCommandLineOption email(QStringLiteral("email"), QStringLiteral("Account e-mail."),
                                   QStringLiteral("email"));
    const QCommandLineOption password(QStringLiteral("password"), QStringLiteral("Account password."),
                                      QStringLiteral("password"));
    const QCommandLineOption deviceId(QStringLiteral("device-id"), QStringLiteral("This device's id."),
                                      QStringLiteral("id"));
    const QCommandLineOption data(QStringLiteral("data"), QStringLiteral("This device's data folder."),
                                  QStringLiteral("dir"));
    const QCommandLineOption name(QStringLiteral("name"), QStringLiteral("Display name."),
                                  QStringLiteral("name"));
    const QCommandLineOption serve(QStringLiteral("serve"), QStringLiteral("A folder to serve (repeatable)."),
                                   QStringLiteral("dir"));
    const QCommandLineOption iceLocal(QStringLiteral("ice-local-address"),
                                      QStringLiteral("An address ICE may use (repeatable; tests only)."),
                                      QStringLiteral("address"));
    const QCommandLineOption relayOnly(QStringLiteral("relay-only"),
                                       QStringLiteral("Only relayed candidate pairs."));
    const QCommandLineOption frameLog(
        QStringLiteral("frame-log"),
        QStringLiteral("Writes every data-channel frame in and out to this file."), QStringLiteral("file"));
    const QCommandLineOption backupFolder(QStringLiteral("backup-folder"),
                                          QStringLiteral("This PC's mobile-backup folder."),
                                          QStringLiteral("dir"));
    const QCommandLineOption manifestReply(
        QStringLiteral("manifest-reply"),
        QStringLiteral("Answers duplicate fingerprint requests with this JSON file (tests only)."),
        QStringLiteral("file"));
    const QCommandLineOption platform(QStringLiteral("platform"),
                                      QStringLiteral("windows (default), android or ios."),
                                      QStringLiteral("kind"));
    const QCommandLineOption lan(
        QStringLiteral("lan"), QStringLiteral("LAN discovery and links: \"lo\" (loopback only) or \"off\"."),
        QStringLiteral("lo|off"), QStringLiteral("off"));
    // --help and unknown options are handled inside process(), before the required options are
    // checked.
    parser.addOptions({server, email, password, deviceId, data, name, platform, serve, iceLocal, relayOnly,
                       frameLog, backupFolder, lan, manifestReply});
    parser.process(app);
    // Each missing required option ends the program with a "failed" event naming it, before any
    // event loop runs.
    for (const QCommandLineOption* required : {&server, &email, &password, &deviceId, &data}) {
        if (!parser.isSet(*required)) {
            pelmar::writeLine(QJsonObject{
                {"event", "failed"},
                {"error",
                 pelmar::errorJson(QStringLiteral("invalid_argument"),
                                   QStringLiteral("--%1 is required.").arg(required->names().first()))}});
            return 1;
        }
    }
    // Diagnostics to standard error: standard output carries the answers only.
    pelmar::setAppLogSink([](const QString& line) {
        const QByteArray text = line.toUtf8() + '\n';
        std::fwrite(text.constData(), 1, size_t(text.size()), stderr);
    });
    pelmar::NodeOptions options;
    options.server = QUrl(parser.value(server));
    options.email = parser.value(email);
    options.password = parser.value(password);
    options.deviceId = parser.value(deviceId);
    options.dataDir = parser.value(data);
    // The display name defaults to the device id.
    options.name = parser.isSet(name) ? parser.value(name) : options.deviceId;
    options.serve = parser.values(serve);
    options.iceLocalAddresses = parser.values(iceLocal);
    options.relayOnly = parser.isSet(relayOnly);
    options.lan = parser.value(lan);
    if (options.lan != QLatin1String("lo") && options.lan != QLatin1String("off")) {
        pelmar::writeLine(QJsonObject{{"event", "failed"},
                                      {"error", pelmar::errorJson(QStringLiteral("invalid_argument"),
                                                                  QStringLiteral("--lan is lo or off."))}});
        return 1;
    }
    options.frameLog = parser.value(frameLog);
    options.backupFolder = parser.value(backupFolder);
    // A file that cannot be opened or does not hold a JSON object fails the start with
    // "invalid_argument".
    if (parser.isSet(manifestReply)) {
        QFile reply(parser.value(manifestReply));
        const QJsonDocument document =
            reply.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(reply.readAll()) : QJsonDocument();
        if (!document.isObject()) {
            pelmar::writeLine(QJsonObject{
                {"event", "failed"},
                {"error", pelmar::errorJson(QStringLiteral("invalid_argument"),
                                            QStringLiteral("--manifest-reply is no JSON object file."))}});
            return 1;
        }
        options.manifestReply = document.object();
    }
    // Without --platform the node keeps the "windows" default from NodeOptions.
    if (parser.isSet(platform)) {
        options.platform = parser.value(platform);
        if (options.platform != QLatin1String("windows") && options.platform != QLatin1String("android") &&
            options.platform != QLatin1String("ios")) {
            pelmar::writeLine(QJsonObject{
                {"event", "failed"},
                {"error", pelmar::errorJson(QStringLiteral("invalid_argument"),
                                            QStringLiteral("--platform is windows, android or ios."))}});
            return 1;
        }
    }
    pelmar::Node node(options);
    // run() starts the start-up and returns at its first wait; app.exec() drives the rest and the
    // commands until an exit is called.
    pelmar::run(&node);
    return app.exec();
}

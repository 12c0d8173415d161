// pelmar_test_node: one device of the end-to-end tests as a process. It signs in to the server,
// registers its device, publishes the folders it serves and runs the real peer service; then it
// takes one JSON command per line on standard input and answers each with one JSON line on
// standard output. Diagnostics go to standard error. tests/e2e/node/README.md lists the commands.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include <QCoroTask>

#include "common/app_log.h"
#include "peer/p2p_data_channel_service.h"
#include "peer/p2p_errors.h"
#include "session/pelmar_api_client.h"
#include "session/pelmar_api_exception.h"

namespace pelmar {
namespace {

using namespace std::chrono_literals;

struct NodeOptions {
    QUrl server;
    QString email;
    QString password;
    QString deviceId;
    QString dataDir;
    QString name;
    QStringList serve;
    QStringList iceLocalAddresses;
    bool relayOnly = false;
};

struct Root {
    QString id;
    QString name;
    QString path;
};

void writeLine(const QJsonObject& object) {
    const QByteArray line = QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fflush(stdout);
}

QJsonObject errorJson(const QString& code, const QString& message) {
    return QJsonObject{{"code", code}, {"message", message}};
}

QJsonObject errorOf(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const P2pException& e) {
        return errorJson(e.code(), e.message());
    } catch (const PelmarApiException& e) {
        return errorJson(e.code(), e.message());
    } catch (const std::exception& e) {
        return errorJson(QStringLiteral("operation_failed"), QString::fromUtf8(e.what()));
    } catch (...) {
        return errorJson(QStringLiteral("operation_failed"), QStringLiteral("Unknown failure."));
    }
}

class CommandError : public std::runtime_error {
  public:
    CommandError(QString code, const QString& message)
        : std::runtime_error(message.toStdString()), code(std::move(code)) {}
    QString code;
};

class Node : public QObject {
  public:
    explicit Node(NodeOptions options) : m_options(std::move(options)), m_api(m_options.server, 15s) {}

    QCoro::Task<> start() {
        const AuthSession session = co_await m_api.login(m_options.email, m_options.password);
        QCoro::Task<CloudDevice> registering =
            m_api.registerDevice(QStringLiteral(PELMAR_NODE_VERSION), m_options.deviceId, m_options.name,
                                 QStringLiteral("test node"));
        co_await std::move(registering);
        QDir().mkpath(m_options.dataDir);
        for (const QString& path : std::as_const(m_options.serve)) {
            const QFileInfo info(path);
            if (!info.isDir()) {
                throw CommandError(QStringLiteral("invalid_argument"),
                                   QStringLiteral("Not a folder: %1").arg(path));
            }
            Root root{QUuid::createUuid().toString(QUuid::WithoutBraces), info.fileName(),
                      info.absoluteFilePath()};
            QCoro::Task<SharedFolder> publishing =
                m_api.registerSharedFolder(root.id, root.name, m_options.deviceId);
            co_await std::move(publishing);
            m_roots.append(root);
        }
        PelmarApiClient* api = &m_api;
        const NodeOptions* options = &m_options;
        auto registerDevice = [api, options]() -> QCoro::Task<> {
            QCoro::Task<CloudDevice> again =
                api->registerDevice(QStringLiteral(PELMAR_NODE_VERSION), options->deviceId, options->name,
                                    QStringLiteral("test node"));
            co_await std::move(again);
        };
        m_service = std::make_unique<P2pDataChannelService>(
            m_api, m_options.deviceId, registerDevice, nullptr, session, P2pDataChannelService::DeviceKeys{});
        m_service->setPeerLinkTestOptions({m_options.iceLocalAddresses, m_options.relayOnly});
        QCoro::Task<> starting = m_service->start();
        co_await std::move(starting);
    }

    const QString& deviceId() const { return m_options.deviceId; }

    QJsonArray rootsJson() const {
        QJsonArray roots;
        for (const Root& root : m_roots) {
            roots.append(QJsonObject{{"id", root.id}, {"name", root.name}, {"path", root.path}});
        }
        return roots;
    }

    void enqueue(const QString& line) {
        m_lines.append(line);
        if (!m_running) {
            drain();
        }
    }

  private:
    QCoro::Task<> drain() {
        m_running = true;
        while (!m_lines.isEmpty()) {
            const QString line = m_lines.takeFirst();
            QCoro::Task<bool> handling = handle(line);
            const bool quit = co_await std::move(handling);
            if (quit) {
                QCoro::Task<> ending = shutDown();
                co_await std::move(ending);
                QCoreApplication::exit(0);
                co_return;
            }
        }
        m_running = false;
    }

    QCoro::Task<> shutDown() {
        if (m_service) {
            QCoro::Task<> loggingOut = m_service->logoutDevice();
            co_await std::move(loggingOut);
            QCoro::Task<> closing = m_service->close();
            co_await std::move(closing);
        }
    }

    // Answers one command line; true when the node should end.
    QCoro::Task<bool> handle(QString line) {
        if (line.isNull()) {
            co_return true;  // end of input
        }
        const QJsonDocument document = QJsonDocument::fromJson(line.toUtf8());
        QJsonObject answer;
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
            if (cmd == QLatin1String("status")) {
                answer = status();
            } else if (cmd == QLatin1String("devices")) {
                QCoro::Task<QJsonObject> listing = devices();
                answer = co_await std::move(listing);
            } else if (cmd == QLatin1String("connect")) {
                QCoro::Task<QJsonObject> connecting = connectTo(command);
                answer = co_await std::move(connecting);
            } else if (cmd == QLatin1String("close")) {
                QCoro::Task<QJsonObject> closing = closeSessions(command);
                answer = co_await std::move(closing);
            } else if (cmd == QLatin1String("quit")) {
                quit = true;
            } else {
                throw CommandError(QStringLiteral("unknown_command"),
                                   QStringLiteral("Unknown command \"%1\".").arg(cmd));
            }
            answer.insert(QStringLiteral("ok"), true);
        } catch (const CommandError& error) {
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

    static std::optional<QString> folderArgument(const QJsonObject& command) {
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

    static QString deviceArgument(const QJsonObject& command) {
        const QJsonValue device = command.value(QStringLiteral("deviceId"));
        if (!device.isString() || device.toString().isEmpty()) {
            throw CommandError(QStringLiteral("invalid_command"),
                               QStringLiteral("\"deviceId\" must be a text."));
        }
        return device.toString();
    }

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
                {"method", m_service->_selectedConnectionMethod(*session)},
            });
        }
        return QJsonObject{{"deviceId", m_options.deviceId},
                           {"signaling", signaling},
                           {"roots", rootsJson()},
                           {"sessions", sessions}};
    }

    QCoro::Task<QJsonObject> devices() {
        QCoro::Task<QList<CloudDevice>> listing = m_api.listDevices(m_options.deviceId);
        const QList<CloudDevice> devices = co_await std::move(listing);
        QJsonArray list;
        for (const CloudDevice& device : devices) {
            list.append(QJsonObject{{"deviceId", device.devicePublicId},
                                    {"displayName", device.displayName},
                                    {"onlineStatus", device.onlineStatus},
                                    {"onLan", false}});
        }
        co_return QJsonObject{{"devices", list}};
    }

    QCoro::Task<QJsonObject> connectTo(QJsonObject command) {
        const QString deviceId = deviceArgument(command);
        const std::optional<QString> folder = folderArgument(command);
        const QJsonValue wakeKind = command.value(QStringLiteral("wakeKind"));
        P2pDataChannelService::SessionPointer session;
        if (wakeKind.isString()) {
            QCoro::Task<P2pDataChannelService::SessionPointer> connecting =
                m_service->_ensureConnectedWithWake(deviceId, folder, wakeKind.toString(),
                                                    QStringLiteral("roots.list"), false);
            session = co_await std::move(connecting);
        } else {
            std::chrono::milliseconds timeout = P2pDataChannelService::kConnectTimeout;
            if (command.value(QStringLiteral("timeoutMs")).isDouble()) {
                timeout = std::chrono::milliseconds(command.value(QStringLiteral("timeoutMs")).toInteger());
            }
            QCoro::Task<P2pDataChannelService::SessionPointer> connecting =
                m_service->_ensureConnected(deviceId, folder, timeout);
            session = co_await std::move(connecting);
        }
        co_return QJsonObject{
            {"connectionId", session->connectionId ? QJsonValue(*session->connectionId) : QJsonValue()},
            {"method", m_service->_selectedConnectionMethod(*session)},
            {"sameAccount", session->sameAccount}};
    }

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

    NodeOptions m_options;
    PelmarApiClient m_api;
    QList<Root> m_roots;
    std::unique_ptr<P2pDataChannelService> m_service;
    QStringList m_lines;
    bool m_running = false;
};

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
        QMetaObject::invokeMethod(
            node, [node] { node->enqueue(QString()); }, Qt::QueuedConnection);
    }).detach();
}

}  // namespace
}  // namespace pelmar

int main(int argc, char** argv) {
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
    parser.addOptions({server, email, password, deviceId, data, name, serve, iceLocal, relayOnly});
    parser.process(app);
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
    options.name = parser.isSet(name) ? parser.value(name) : options.deviceId;
    options.serve = parser.values(serve);
    options.iceLocalAddresses = parser.values(iceLocal);
    options.relayOnly = parser.isSet(relayOnly);
    pelmar::Node node(options);
    pelmar::run(&node);
    return app.exec();
}

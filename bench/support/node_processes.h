// The stand-in server and test nodes as processes on loopback, as the benchmarks across devices
// start them: a program of this build, the server with one registered account, a signed-in node.
#pragma once

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLatin1String>
#include <QRegularExpression>
#include <QString>
#include <QUrl>
#include <chrono>
#include <optional>
#include <utility>

#include <QCoroTask>

#include "process_lines.h"
#include "session/pelmar_api_client.h"

namespace pelmar::bench {

// A program of this build, by its folder in the build tree ("bin" or "bench").
inline QString builtProgram(const QString& folder, const char* name) {
    return QCoreApplication::applicationDirPath() + QStringLiteral("/../") + folder + u'/' +
           QLatin1String(name);
}

// Runs the task on the event loop until it ends; its result.
template <typename T>
T await(QCoro::Task<T> task) {
    std::optional<T> result;
    bool done = false;
    auto wrapper = [&](QCoro::Task<T> inner) -> QCoro::Task<> {
        result = co_await std::move(inner);
        done = true;
    };
    wrapper(std::move(task));
    while (!done) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    return *result;
}

// Starts the stand-in server in `server` on a free loopback port and registers the account; the
// server's address, or none when it did not start.
inline std::optional<QUrl> startServerWithAccount(Lines& server, const QString& email,
                                                  const QString& password) {
    server.process.start(builtProgram(QStringLiteral("bin"), "pelmar_devserver"), {"--port", "0"});
    const QRegularExpressionMatch listening =
        QRegularExpression(QStringLiteral("listening on (\\S+)")).match(server.next(15000));
    if (!listening.hasMatch()) {
        return std::nullopt;
    }
    const QUrl serverUrl(listening.captured(1));
    PelmarApiClient client(serverUrl, std::chrono::milliseconds(10000));
    await(client.registerAccount(QStringLiteral("Bench"), email, password));
    return serverUrl;
}

// Starts a test node of the account in `node` with its data in `dataFolder` and its diagnostics in
// `logFile`; whether it said it is ready.
inline bool launchNode(Lines& node, const QUrl& serverUrl, const QString& email, const QString& password,
                       const QString& deviceId, const QString& dataFolder, const QString& logFile) {
    node.process.setStandardErrorFile(logFile);
    node.process.start(builtProgram(QStringLiteral("bin"), "pelmar_test_node"),
                       {"--server", serverUrl.toString(), "--email", email, "--password", password,
                        "--device-id", deviceId, "--data", dataFolder, "--ice-local-address", "127.0.0.1"});
    return QJsonDocument::fromJson(node.next(30000).toUtf8()).object().value("event").toString() == "ready";
}

}  // namespace pelmar::bench

// The stand-in server and test nodes as processes on loopback, as the benchmarks across devices
// start them: a program of this build, the server with one registered account, a signed-in node.
#pragma once

#include <QCoreApplication>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLatin1String>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <chrono>
#include <cstdio>
#include <optional>
#include <utility>

#include <QCoroTask>

#include "process_lines.h"
#include "api/pelmar_api_client.h"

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
    QStringList arguments{"--server", serverUrl.toString(), "--email", email, "--password", password,
                          "--device-id", deviceId, "--data", dataFolder, "--ice-local-address", "127.0.0.1"};
    // PELMAR_BENCH_LAN=lo: the nodes also find each other and link directly on loopback.
    if (qEnvironmentVariable("PELMAR_BENCH_LAN") == QLatin1String("lo")) {
        arguments << QStringLiteral("--lan") << QStringLiteral("lo");
    }
    node.process.start(builtProgram(QStringLiteral("bin"), "pelmar_test_node"), arguments);
    return QJsonDocument::fromJson(node.next(30000).toUtf8()).object().value("event").toString() == "ready";
}

// The stand-in server and one account's two test nodes, A and B, as the benchmarks between two
// devices run them. The nodes end before the server.
struct ServerAndNodePair {
    Lines server;
    Lines a;
    Lines b;
};

// Starts the server with the account, then node A and node B with their data in the folders "a"
// and "b" of `folder` and their diagnostics in "a.log" and "b.log" beside them; false, after
// printing what did not start, when the server or a node did not come up.
inline bool startServerAndNodePair(ServerAndNodePair& processes, const QString& email,
                                   const QString& password, const QString& deviceA, const QString& deviceB,
                                   const QDir& folder) {
    const std::optional<QUrl> serverUrl = startServerWithAccount(processes.server, email, password);
    if (!serverUrl) {
        std::printf("the stand-in server did not start\n");
        return false;
    }
    const auto launch = [&](Lines& node, const QString& name, const QString& deviceId) {
        return launchNode(node, *serverUrl, email, password, deviceId, folder.filePath(name),
                          folder.filePath(name + QStringLiteral(".log")));
    };
    if (!launch(processes.a, QStringLiteral("a"), deviceA) ||
        !launch(processes.b, QStringLiteral("b"), deviceB)) {
        std::printf("the test nodes did not start\n");
        return false;
    }
    return true;
}

}  // namespace pelmar::bench

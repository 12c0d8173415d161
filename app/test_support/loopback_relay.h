// A loopback TURN relay (coturn) on free ports for as long as it lives, and the relay entry the
// stand-in server hands out for it.
#pragma once

#include <QHostAddress>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

namespace pelmar::testing {

// Runs coturn as a child process on the loopback address, listening on a port it probes for in
// start, and stops it when the object is destroyed.
class LoopbackRelay {
  public:
    // Empty when turnserver is not on the PATH; start then fails.
    static QString program() { return QStandardPaths::findExecutable(QStringLiteral("turnserver")); }

    // Listening on port 0 lets the system pick a free port; the probe closes when it goes out of
    // scope, leaving the port for coturn.
    static quint16 freeTcpPort() {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        return probe.serverPort();
    }

    bool start() {
        port = freeTcpPort();
        // The log, sent to stdout, and errors come through one channel.
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(
            program(),
            {QStringLiteral("-n"), QStringLiteral("--listening-ip=127.0.0.1"),
             QStringLiteral("--relay-ip=127.0.0.1"), QStringLiteral("--listening-port=%1").arg(port),
             QStringLiteral("--allow-loopback-peers"), QStringLiteral("--no-cli"),
             QStringLiteral("--lt-cred-mech"), QStringLiteral("--user=pelmar:relay-secret"),
             QStringLiteral("--realm=pelmar.test"), QStringLiteral("--no-tls"), QStringLiteral("--no-dtls"),
             QStringLiteral("--log-file=stdout")});
        if (!process.waitForStarted(5000)) {
            return false;
        }
        // Ready once it takes a TCP connection.
        return QTest::qWaitFor(
            [&] {
                // Each probe waits up to 200 ms; qWaitFor keeps retrying, with events processed,
                // for up to 10 s.
                QTcpSocket socket;
                socket.connectToHost(QHostAddress::LocalHost, port);
                return socket.waitForConnected(200);
            },
            10000);
    }

    // Asks the process to stop first and kills it only if it is still running after 3 s.
    ~LoopbackRelay() {
        if (process.state() != QProcess::NotRunning) {
            process.terminate();
            if (!process.waitForFinished(3000)) {
                process.kill();
                process.waitForFinished(3000);
            }
        }
    }

    // Static, so the port is passed in; the user name and credential are the ones start gives
    // coturn with --user.
    static QJsonObject relayJson(const QString& id, quint16 port, qint64 priority) {
        const QString host = QStringLiteral("127.0.0.1:%1").arg(port);
        return QJsonObject{
            {"id", id},
            {"priority", priority},
            {"recommended", false},
            {"region", QJsonObject{{"code", "local"}}},
            {"status", "active"},
            {"stun", QJsonObject{{"urls", QJsonArray{QStringLiteral("stun:") + host}}}},
            {"turn", QJsonObject{{"urls", QJsonArray{QStringLiteral("turn:") + host +
                                                     QStringLiteral("?transport=udp")}},
                                 {"username", "pelmar"},
                                 {"credential", "relay-secret"}}},
        };
    }

    QProcess process;
    quint16 port = 0;
};

}  // namespace pelmar::testing

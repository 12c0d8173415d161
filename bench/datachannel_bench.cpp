// Data-channel throughput between two peer links in one process over loopback: 64 MiB sent one way
// as JSON text frames of 24,576 bytes with the channel's back-pressure, directly and through a
// loopback TURN relay (coturn) when it is installed. Prints MB/s; run by hand.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <cstdio>
#include <memory>
#include <optional>

#include <QCoroTask>

#include "peer/peer_link.h"
#include "support/peer_pair.h"

namespace {

using namespace pelmar;

// 64 MiB in all; divided by kFrameBytes this gives 67,108,864 / 24,576 = 2,730 whole frames, and
// the integer division drops the 16,384-byte remainder, so 67,092,480 bytes are actually sent.
constexpr qint64 kTotalBytes = 64LL * 1024 * 1024;
constexpr int kFrameBytes = 24576;

// Each send is awaited before the next starts, so at most one is pending and the channel's
// back-pressure sets the pace. The frame and the count are taken by value, so the coroutine keeps
// its own copies across every suspension.
QCoro::Task<> sendAll(PeerDataChannel* channel, QString frame, qint64 count) {
    for (qint64 i = 0; i < count; ++i) {
        QCoro::Task<> sending = channel->sendTextWithBackPressure(frame);
        co_await std::move(sending);
    }
}

void measure(const char* label, const PeerLinkConfiguration& configuration) {
    std::optional<bench::Pair> pair = bench::connectPair(configuration);
    if (!pair) {
        std::printf("%-28s  could not connect\n", label);
        return;
    }
    // The head is 18 characters and the closing quote and brace add 2, so the filler is 24,576 -
    // 18 - 2 = 24,556 'A's. That makes every frame exactly kFrameBytes long, all ASCII.
    const QString head = QStringLiteral("{\"t\":\"chunk\",\"d\":\"");
    const QString frame =
        head + QString(kFrameBytes - head.size() - 2, QLatin1Char('A')) + QStringLiteral("\"}");
    const qint64 count = kTotalBytes / kFrameBytes;
    qint64 received = 0;
    // B counts frames only. The lambda holds received by reference, and the wait below reads it.
    QObject::connect(pair->atB, &PeerDataChannel::textMessageReceived, [&](const QString&) { ++received; });
    QElapsedTimer clock;
    clock.start();
    // When the send task is done, frames can still be on their way to B. The wait below polls
    // until B has counted every one, so the time covers the whole transfer.
    bench::run(bench::unit(sendAll(pair->atA, frame, count)));
    // qWaitFor keeps processing events while it polls, for up to 300,000 ms (five minutes).
    if (!QTest::qWaitFor([&] { return received == count; }, 300000)) {
        std::printf("%-28s  only %lld of %lld frames arrived\n", label, static_cast<long long>(received),
                    static_cast<long long>(count));
        return;
    }
    // Decimal megabytes: 67,092,480 bytes in 2 s prints as 33.5 MB/s.
    const double seconds = clock.nsecsElapsed() / 1e9;
    const auto selected = pair->a->selectedCandidatePair();
    std::printf("%-28s  %6.1f MB/s  (%lld frames of %d bytes in %.2f s, pair %s/%s)\n", label,
                double(received) * kFrameBytes / 1e6 / seconds, static_cast<long long>(received), kFrameBytes,
                seconds, selected ? qPrintable(selected->localType) : "?",
                selected ? qPrintable(selected->remoteType) : "?");
}

// Listening on port 0 makes the OS pick an unused loopback port. The probe closes at scope exit,
// which frees the port for turnserver to bind.
quint16 freePort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const PeerLinkConfiguration direct = bench::loopbackConfiguration();
    measure("direct (host/host)", direct);

    const QString turnserver = QStandardPaths::findExecutable(QStringLiteral("turnserver"));
    if (turnserver.isEmpty()) {
        std::printf("%-28s  skipped: coturn's turnserver is not installed\n", "through relay (relay-only)");
        return 0;
    }
    const quint16 port = freePort();
    QProcess relay;
    relay.setProcessChannelMode(QProcess::MergedChannels);
    relay.start(turnserver,
                {QStringLiteral("-n"), QStringLiteral("--listening-ip=127.0.0.1"),
                 QStringLiteral("--relay-ip=127.0.0.1"), QStringLiteral("--listening-port=%1").arg(port),
                 QStringLiteral("--allow-loopback-peers"), QStringLiteral("--no-cli"),
                 QStringLiteral("--lt-cred-mech"), QStringLiteral("--user=bench:bench-secret"),
                 QStringLiteral("--realm=pelmar.test"), QStringLiteral("--no-tls"),
                 QStringLiteral("--no-dtls"), QStringLiteral("--log-file=stdout")});
    // Readiness means a TCP connect to the chosen port succeeds. Each try waits up to 200 ms, for
    // at most 10 s in all.
    const bool relayUp = QTest::qWaitFor(
        [&] {
            QTcpSocket socket;
            socket.connectToHost(QHostAddress::LocalHost, port);
            return socket.waitForConnected(200);
        },
        10000);
    if (!relayUp) {
        std::printf("%-28s  skipped: the relay did not start\n", "through relay (relay-only)");
        return 0;
    }
    // Starts from the direct configuration and adds only relayOnly and one UDP TURN server. Its
    // username and credential match the --user given to turnserver.
    PeerLinkConfiguration relayed = direct;
    relayed.relayOnly = true;
    relayed.iceServers = {
        QJsonObject{{"urls", QJsonArray{QStringLiteral("turn:127.0.0.1:%1?transport=udp").arg(port)}},
                    {"username", "bench"},
                    {"credential", "bench-secret"}}};
    measure("through relay (relay-only)", relayed);
    relay.terminate();
    relay.waitForFinished(3000);
    return 0;
}

// The loopback server against the clients any local process could be: silent, slow to send a head,
// too many, or many more than the process has descriptors for.
#include "media/loopback_http_server.h"

#include "test_support/qt_application.h"
#include "test_support/wait_until.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoroTimer>
#include <QElapsedTimer>
#include <QTcpSocket>
#include <QTimer>
#include <chrono>
#include <memory>
#include <vector>

using namespace pelmar;
using namespace std::chrono_literals;
using pelmar::testing::waitUntil;

namespace {

// One client socket and everything it received.
struct Client {
    std::unique_ptr<QTcpSocket> socket = std::make_unique<QTcpSocket>();
    QByteArray received;
    bool closed = false;
    QElapsedTimer sinceFirstByte;

    explicit Client(quint16 port, const QByteArray& send = {}) {
        QObject::connect(socket.get(), &QTcpSocket::readyRead, [this] { received += socket->readAll(); });
        QObject::connect(socket.get(), &QTcpSocket::disconnected, [this] { closed = true; });
        socket->connectToHost(QHostAddress::LocalHost, port);
        EXPECT_TRUE(socket->waitForConnected(5000));
        if (!send.isEmpty()) {
            write(send);
        }
    }
    void write(const QByteArray& bytes) {
        if (!sinceFirstByte.isValid()) {
            sinceFirstByte.start();
        }
        socket->write(bytes);
        socket->flush();
    }
};

// "/hold" answers once `release` is set; anything else answers "ok" at once.
struct Server {
    bool release = false;
    LoopbackHttpServer server{
        [this](LoopbackHttpRequest request, std::shared_ptr<LoopbackHttpResponse> response) -> QCoro::Task<> {
            if (request.path == QLatin1String("/hold")) {
                while (!release) {
                    auto pause = QCoro::sleepFor(10ms);
                    co_await std::move(pause);
                }
                response->setHeader("content-length", "4");
                auto writing = response->write(QByteArrayLiteral("held"));
                co_await std::move(writing);
            } else if (request.path == QLatin1String("/slow")) {
                response->setHeader("content-length", "2");
                auto first = response->write(QByteArrayLiteral("a"));
                co_await std::move(first);
                auto pause = QCoro::sleepFor(1500ms);
                co_await std::move(pause);
                auto second = response->write(QByteArrayLiteral("b"));
                co_await std::move(second);
            } else {
                response->setHeader("content-length", "2");
                auto writing = response->write(QByteArrayLiteral("ok"));
                co_await std::move(writing);
            }
        }};

    explicit Server(const LoopbackHttpLimits& limits) {
        server.setLimits(limits);
        server.listen();
    }
};

TEST(LoopbackHttpServerTest, SilentSlowAndKeptAliveClientsAreClosedButAnAnswerUnderWayIsNot) {
    LoopbackHttpLimits limits;
    limits.idleTimeout = 400ms;
    limits.headTimeout = 600ms;
    Server server(limits);
    const quint16 port = server.server.port();

    Client silent(port);
    Client keptAlive(port, "GET / HTTP/1.1\r\nhost: x\r\n\r\n");
    Client slowAnswer(port, "GET /slow HTTP/1.1\r\nhost: x\r\n\r\n");
    Client dripping(port, "GET / HTTP/1.1\r\n");
    // The dripping head keeps coming, a line every 50 ms, and never ends.
    QTimer drip;
    QObject::connect(&drip, &QTimer::timeout, [&] {
        if (!dripping.closed) {
            dripping.write("x-more: 1\r\n");
        }
    });
    drip.start(50);

    ASSERT_TRUE(waitUntil([&] { return silent.closed && keptAlive.closed && dripping.closed; }, 20'000));
    EXPECT_TRUE(keptAlive.received.startsWith("HTTP/1.1 200 OK\r\n")) << keptAlive.received.toStdString();
    EXPECT_TRUE(dripping.received.startsWith("HTTP/1.1 408 Request Timeout\r\n"))
        << dripping.received.toStdString();
    // Time-outs never come early: the head had its full time however it dripped.
    EXPECT_GE(dripping.sinceFirstByte.elapsed(), 550);

    // The answer that took longer than both time-outs arrived whole.
    ASSERT_TRUE(waitUntil([&] { return slowAnswer.received.endsWith("\r\n\r\nab"); }, 20'000))
        << slowAnswer.received.toStdString();
    // Then it waits for its next request like any other, and is closed in turn.
    EXPECT_TRUE(waitUntil([&] { return slowAnswer.closed; }, 20'000));
    EXPECT_EQ(server.server.connectionCount(), 0);
}

TEST(LoopbackHttpServerTest, AtTheLimitTheIdlestConnectionMakesRoomAndAnAnswerUnderWayIsNeverCut) {
    LoopbackHttpLimits limits;
    limits.maxConnections = 4;
    limits.idleTimeout = 60s;
    Server server(limits);
    const quint16 port = server.server.port();

    Client busy(port, "GET /hold HTTP/1.1\r\nhost: x\r\n\r\n");
    ASSERT_TRUE(waitUntil([&] { return server.server.connectionCount() == 1; }));
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 3; ++i) {
        idle.push_back(std::make_unique<Client>(port));
        ASSERT_TRUE(waitUntil([&] { return server.server.connectionCount() == i + 2; }));
    }

    // A fifth connection is answered; the connection idle longest made room for it.
    Client fifth(port, "GET / HTTP/1.1\r\nhost: x\r\n\r\n");
    ASSERT_TRUE(waitUntil([&] { return fifth.received.endsWith("\r\n\r\nok"); }));
    ASSERT_TRUE(waitUntil([&] { return idle[0]->closed; }));
    EXPECT_FALSE(idle[1]->closed);
    EXPECT_FALSE(busy.closed);
    EXPECT_LE(server.server.connectionCount(), 4);

    // With every connection answering, a new one is refused rather than cutting an answer.
    for (Client* client : {idle[1].get(), idle[2].get(), &fifth}) {
        client->write("GET /hold HTTP/1.1\r\nhost: x\r\n\r\n");
    }
    pelmar::testing::waitUntil([] { return false; }, 200);
    Client refused(port, "GET / HTTP/1.1\r\nhost: x\r\n\r\n");
    ASSERT_TRUE(waitUntil([&] { return refused.closed; }));
    EXPECT_TRUE(refused.received.isEmpty());
    server.release = true;
    for (Client* client : {&busy, idle[1].get(), idle[2].get(), &fifth}) {
        EXPECT_TRUE(waitUntil([&] { return client->received.endsWith("\r\n\r\nheld"); }))
            << client->received.toStdString();
    }
}

// Another process holds many connections while this one runs with a low descriptor limit: the
// server stops taking sockets before they reach the descriptors kept for the rest of the process.
TEST(LoopbackHttpServerTest, ConnectionsNeverTakeTheDescriptorsKeptInReserve) {
    LoopbackHttpLimits limits;
    limits.maxConnections = 100'000;  // only the descriptors limit here
    limits.idleTimeout = 60s;
    Server server(limits);
    const quint16 port = server.server.port();

    const int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    const rlim_t lowered = rlim_t(lowestFree) + 200;
    ASSERT_LE(lowered, original.rlim_cur);

    int connected[2];
    int hold[2];
    ASSERT_EQ(::pipe2(connected, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only system calls from here on.
        ::close(hold[1]);
        ::close(connected[0]);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (int i = 0; i < 300; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
                ::_exit(1);
            }
        }
        const char done = 'd';
        (void)::write(connected[1], &done, 1);
        char ignored = 0;
        (void)::read(hold[0], &ignored, 1);  // until the parent closes its end
        ::_exit(0);
    }
    ::close(connected[1]);
    ::close(hold[0]);
    const rlimit low{lowered, original.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

    bool childConnected = false;
    waitUntil(
        [&] {
            pollfd entry{connected[0], POLLIN, 0};
            childConnected = ::poll(&entry, 1, 0) > 0;
            return childConnected;
        },
        60'000);
    waitUntil([] { return false; }, 300);  // the last sockets are taken or refused
    const int held = server.server.connectionCount();
    // What is left: at least a quarter of the limit (64 at the least) stays free.
    std::vector<int> spare;
    for (int i = 0; i < 64; ++i) {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            break;
        }
        spare.push_back(fd);
    }
    const int spareCount = int(spare.size());
    for (int fd : spare) {
        ::close(fd);
    }
    ::setrlimit(RLIMIT_NOFILE, &original);
    ::close(hold[1]);
    ::close(connected[0]);
    int status = 0;
    ::waitpid(child, &status, 0);

    EXPECT_TRUE(childConnected);
    EXPECT_GT(held, 0);
    EXPECT_LT(held, 200 - 64);
    EXPECT_EQ(spareCount, 64);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // With descriptors back, new players are served again.
    Client player(port, "GET / HTTP/1.1\r\nhost: x\r\n\r\n");
    EXPECT_TRUE(waitUntil([&] { return player.received.endsWith("\r\n\r\nok"); }, 10'000))
        << player.received.toStdString();
}

}  // namespace

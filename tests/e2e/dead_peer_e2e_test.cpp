// A peer that dies in the middle of a transfer, as processes: the stand-in server and two test nodes
// over real WebRTC on loopback. B downloads a large file from A and is killed while A is sending, so
// A's sender is left on a connection nobody answers; B comes back at once and goes on over a new
// one. A's event loop (the one a window runs on) keeps turning all the while: the node's own 10 ms
// timer never misses a second.
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QThread>

#include <csignal>

#include "support/test_nodes.h"

namespace pelmar {
namespace {

using e2e::compactText;
using e2e::TestNode;

const QString kEmail = QStringLiteral("dead-peer@example.test");
const QString kPassword = QStringLiteral("correct horse battery");
const QString kDeviceA = QStringLiteral("windows-dead0000-aaaa-4bbb-8ccc-00000000000a");
const QString kDeviceB = QStringLiteral("windows-dead0000-aaaa-4bbb-8ccc-00000000000b");

class DeadPeerAcrossDevices : public e2e::AcrossDevices {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(startServer(QStringLiteral("Dead peer"), kEmail, kPassword));
    }
    void TearDown() override {
        if (HasFailure()) {
            printNodeLogs({"a", "b"});
        }
    }

    // The sessions of `node` with `peer` whose channel is open.
    static int openSessionsWith(TestNode& node, const QString& peer) {
        int open = 0;
        const QJsonObject status = node.command({{"cmd", "status"}});
        for (const QJsonValue& session : status.value("sessions").toArray()) {
            const QJsonObject item = session.toObject();
            if (item.value("peerDeviceId").toString() == peer && item.value("channelOpen").toBool()) {
                ++open;
            }
        }
        return open;
    }

    qint64 partSizeOf(const QString& name) const {
        qint64 size = 0;
        QDirIterator it(dataOf(name) + QStringLiteral("/support/remote_downloads"), {"*.part"}, QDir::Files);
        while (it.hasNext()) {
            size = std::max(size, QFileInfo(it.next()).size());
        }
        return size;
    }
};

TEST_F(DeadPeerAcrossDevices, APeerKilledMidTransferNeverHoldsTheSendersEventLoop) {
    const QString folder = dir.filePath(QStringLiteral("served"));
    ASSERT_TRUE(QDir().mkpath(folder));
    {
        // Large enough that B cannot finish it before the kill on any machine.
        QFile big(folder + QStringLiteral("/big.bin"));
        ASSERT_TRUE(big.open(QIODevice::WriteOnly));
        QByteArray block(4 * 1024 * 1024, Qt::Uninitialized);
        for (int i = 0; i < 128; ++i) {
            QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(block.data()), block.size() / 4);
            ASSERT_EQ(big.write(block), block.size());
        }
    }
    auto a = launchNode("a", kDeviceA, kEmail, kPassword);
    auto b = launchNode("b", kDeviceB, kEmail, kPassword);
    ASSERT_TRUE(a->isReady() && b->isReady());
    const QString root = e2e::addRoot(*a, folder);
    ASSERT_FALSE(root.isEmpty());

    const auto download = [&] {
        b->send({{"cmd", "download"},
                 {"deviceId", kDeviceA},
                 {"rootId", root},
                 {"path", "big.bin"},
                 {"size", qint64(512) * 1024 * 1024}});
    };
    const auto longestGapSinceReset = [&] {
        const QJsonObject ticks = a->command({{"cmd", "ticks"}, {"reset", true}}, 300'000);
        EXPECT_TRUE(ticks.value("ok").toBool()) << compactText(ticks);
        return ticks.value("longestGapMs").toInteger(-1);
    };
    download();

    // B dies while A sends and comes back at once, as a restarted program does, and fetches the rest
    // over a new connection that replaces the dead one. A few rounds catch the kill at different
    // moments of sending.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const qint64 before = partSizeOf("b");
        ASSERT_TRUE(e2e::waitUntil([&] { return partSizeOf("b") >= before + (3 + round * 2) * 1024 * 1024; },
                                   90'000, 20));
        longestGapSinceReset();
        b->process.kill();
        b->process.waitForFinished(5000);
        const qint64 kept = partSizeOf("b");
        b = launchNode("b", kDeviceB, kEmail, kPassword);
        ASSERT_TRUE(b->isReady());
        download();
        ASSERT_TRUE(e2e::waitUntil([&] { return partSizeOf("b") >= kept + 2 * 1024 * 1024; }, 120'000, 50));
        EXPECT_LT(longestGapSinceReset(), 1000);
    }

    // The last time B stops answering in the middle of sending and is killed later, as a device whose
    // network went away: nothing tells A, whose sender fills the connection until it must wait for
    // room that never comes. A finds the connection dead and ends it on its own.
    const qint64 before = partSizeOf("b");
    ASSERT_TRUE(e2e::waitUntil([&] { return partSizeOf("b") >= before + 3 * 1024 * 1024; }, 90'000, 20));
    longestGapSinceReset();
    ASSERT_EQ(::kill(pid_t(b->process.processId()), SIGSTOP), 0);
    ASSERT_TRUE(e2e::waitUntil([&] { return openSessionsWith(*a, kDeviceB) == 0; }, 240'000, 500));
    QThread::msleep(3000);
    b->process.kill();
    b->process.waitForFinished(5000);
    EXPECT_LT(longestGapSinceReset(), 1000);

    // A still serves: a fresh B lists its folder.
    b = launchNode("b", kDeviceB, kEmail, kPassword);
    ASSERT_TRUE(b->isReady());
    const QJsonObject listed = b->command({{"cmd", "list"}, {"deviceId", kDeviceA}, {"rootId", root}});
    ASSERT_TRUE(listed.value("ok").toBool()) << compactText(listed);
    EXPECT_EQ(listed.value("entries").toArray().size(), 1);
}

}  // namespace
}  // namespace pelmar

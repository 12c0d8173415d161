// A long backlog of changes reaches a device that was away, as processes: the stand-in server, two
// test nodes running the folder sync over real WebRTC on loopback, and each device's sync host
// watching its real folder. A thousand files written while B is off all arrive once it is back, in
// sync batches whose requests each fit one message of the data channel (read back from A's frame log).
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QTemporaryDir>
#include <cstdio>

#include <sqlite3.h>

#include "files/p2p_frames.h"
#include "support/syncing_devices.h"
#include "support/test_nodes.h"

namespace pelmar {
namespace {

using e2e::compactText;
using e2e::LoggedFrame;
using e2e::sha256OfFile;
using e2e::TestNode;

const QString kEmail = QStringLiteral("backlog@example.test");
const QString kPassword = QStringLiteral("correct horse battery");
const QString kDeviceA = QStringLiteral("windows-ba0c1000-aaaa-4bbb-8ccc-00000000000a");
const QString kDeviceB = QStringLiteral("windows-ba0c1000-aaaa-4bbb-8ccc-00000000000b");

// Written outside the root and renamed into place, so that a watcher never sees it half-written.
void writeFile(const QString& path, const QByteArray& bytes) {
    static QTemporaryDir writing;
    QDir().mkpath(QFileInfo(path).absolutePath());
    const QString temporary = writing.filePath(QStringLiteral("file"));
    QFile file(temporary);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << temporary.toStdString();
    ASSERT_EQ(file.write(bytes), bytes.size());
    file.close();
    ASSERT_EQ(std::rename(temporary.toLocal8Bit().constData(), path.toLocal8Bit().constData()), 0)
        << path.toStdString();
}

// Every file below `folder` (the system's own folders left out) with its SHA-256.
QMap<QString, QString> filesOf(const QString& folder) {
    QMap<QString, QString> files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    const QDir base(folder);
    while (it.hasNext()) {
        const QString relative = base.relativeFilePath(it.next());
        if (!relative.startsWith(QLatin1String(".pelmar")) && !relative.contains(QLatin1String("/.pelmar"))) {
            files.insert(relative, sha256OfFile(it.filePath()));
        }
    }
    return files;
}

class SyncBacklogAcrossDevices : public e2e::SyncingAcrossDevices {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(startAccount(QStringLiteral("Backlog"), kEmail, kPassword));
    }
};

TEST_F(SyncBacklogAcrossDevices, AThousandFilesWrittenWhileThePeerWasAwayAllArriveInRequestsThatFit) {
    auto a = launchSyncing("a", kDeviceA);
    auto b = launchSyncing("b", kDeviceB);
    ASSERT_TRUE(a->isReady() && b->isReady());
    const QString folderA = dir.filePath(QStringLiteral("folders/Backlog"));
    ASSERT_TRUE(QDir().mkpath(folderA));
    const QString rootA = e2e::addRoot(*a, folderA);
    ASSERT_FALSE(rootA.isEmpty());
    ASSERT_NO_FATAL_FAILURE(startSyncHost("a"));
    const QString folderB = replicaOf("b", rootA);
    writeFile(folderA + QStringLiteral("/first.txt"), "first\n");
    ASSERT_TRUE(
        e2e::waitUntil([&] { return QFile::exists(folderB + QStringLiteral("/first.txt")); }, 60000, 100));

    // B goes away; A's user writes a thousand files into one new folder meanwhile.
    b->process.kill();
    b->process.waitForFinished(5000);
    const qint64 awayAtMs = QDateTime::currentMSecsSinceEpoch();
    for (int i = 0; i < 1000; ++i) {
        ASSERT_NO_FATAL_FAILURE(
            writeFile(folderA + QStringLiteral("/reports/report-%1.txt").arg(i, 4, 10, QChar(u'0')),
                      QStringLiteral("report %1 of the backlog\n").arg(i).toUtf8()));
    }
    const auto pendingAtA = [&] {
        const QJsonObject status = a->command({{"cmd", "sync-status"}, {"rootId", rootA}});
        return status.value("root")
            .toObject()
            .value("status")
            .toObject()
            .value("pendingLocalOperations")
            .toInteger(-1);
    };
    ASSERT_TRUE(e2e::waitUntil([&] { return pendingAtA() == 0; }, 120000, 500));

    // B comes back and gets every file.
    b = launchSyncing("b", kDeviceB);
    ASSERT_TRUE(b->isReady());
    const QMap<QString, QString> expected = filesOf(folderA);
    ASSERT_EQ(expected.size(), 1001);
    ASSERT_TRUE(e2e::waitUntil([&] { return filesOf(folderB) == expected; }, 420000, 1000))
        << filesOf(folderB).size() << " of " << expected.size() << " files arrived";

    // Every request went whole and within the limit: no frame was refused, no session torn down for it.
    int pushes = 0;
    int changesPushed = 0;
    for (const LoggedFrame& frame : e2e::framesOf(framesOf("a"), "out", "rpc_request")) {
        EXPECT_LE(frame.text.toUtf8().size(), p2p_frames::kRequestFrameLimit)
            << frame.frame.value("operation").toString().toStdString();
        if (frame.atMs >= awayAtMs && frame.frame.value("operation").toString() == "SYNC_BATCH_PUSH") {
            ++pushes;
            changesPushed += int(frame.frame.value("arguments")
                                     .toObject()
                                     .value("syncBatch")
                                     .toObject()
                                     .value("changes")
                                     .toArray()
                                     .size());
        }
    }
    // A thousand file and one folder creation do not fit one batch, let alone one frame.
    EXPECT_GE(changesPushed, 1001);
    EXPECT_GE(pushes, 5);
    for (const LoggedFrame& frame : framesOf("a")) {
        EXPECT_LE(frame.text.toUtf8().size(), p2p_frames::kChannelMessageLimit) << frame.type().toStdString();
    }
    QFile log(dataOf("a") + QStringLiteral("/node.log"));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QByteArray logged = log.readAll();
    EXPECT_FALSE(logged.contains("refused a frame")) << "A's data channel refused a frame";
    EXPECT_FALSE(logged.contains("request too large"));
}

}  // namespace
}  // namespace pelmar

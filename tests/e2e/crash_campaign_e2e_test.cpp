// The crash campaign: two devices of one account keep a folder in step while one of them is killed
// (SIGKILL) at a random moment of every round, as processes: the stand-in server, two test nodes
// with the folder sync over real WebRTC on loopback and each device's sync host on its real folder.
// Each round A's user writes a few hundred small files and a new 100 MiB file; one node dies at a
// random point of their sync and starts again at once. After each round both folders hold every file
// ever written with its content, the same tree, no temporary file, and both indexes pass SQLite's
// integrity check.
//
// It runs for many minutes, so it is not part of the test run; tests/e2e/crash_campaign.sh runs it.
// PELMAR_CRASH_ROUNDS (default 15) and PELMAR_CRASH_SEED (default: a new one, printed) choose it.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QMap>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>
#include <cstdio>
#include <iostream>

#include <sqlite3.h>

#include "support/syncing_devices.h"
#include "support/test_nodes.h"

namespace pelmar {
namespace {

using e2e::compactText;
using e2e::sha256;
using e2e::sha256OfFile;
using e2e::TestNode;

const QString kEmail = QStringLiteral("crashes@example.test");
const QString kPassword = QStringLiteral("correct horse battery");
const QString kDeviceA = QStringLiteral("windows-c4a5e000-aaaa-4bbb-8ccc-00000000000a");
const QString kDeviceB = QStringLiteral("windows-c4a5e000-aaaa-4bbb-8ccc-00000000000b");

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

QStringList filesBelow(const QString& folder) {
    QStringList files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        files.append(it.next());
    }
    return files;
}

QString integrityOf(const QString& database) {
    sqlite3* index = nullptr;
    if (sqlite3_open_v2(database.toUtf8().constData(), &index, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(index);
        return QStringLiteral("cannot open");
    }
    sqlite3_busy_timeout(index, 10000);
    QString result;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(index, "PRAGMA integrity_check", -1, &statement, nullptr) == SQLITE_OK) {
        while (sqlite3_step(statement) == SQLITE_ROW) {
            result += QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
        }
    }
    sqlite3_finalize(statement);
    sqlite3_close(index);
    return result;
}

int settingOr(const char* name, int fallback) {
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok ? value : fallback;
}

class CrashCampaign : public e2e::SyncingAcrossDevices {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(startAccount(QStringLiteral("Crashes"), kEmail, kPassword));
    }
};

TEST_F(CrashCampaign, DISABLED_EveryRoundEndsWithEqualTreesNothingLostNoTemporaryFilesAndSoundIndexes) {
    const int rounds = settingOr("PELMAR_CRASH_ROUNDS", 15);
    const quint32 seed =
        quint32(settingOr("PELMAR_CRASH_SEED", int(QRandomGenerator::global()->bounded(1 << 30))));
    std::cout << "crash campaign: seed " << seed << ", " << rounds << " rounds" << std::endl;
    SCOPED_TRACE(QStringLiteral("seed %1").arg(seed).toStdString());
    QRandomGenerator random(seed);

    auto a = launchSyncing("a", kDeviceA);
    auto b = launchSyncing("b", kDeviceB);
    ASSERT_TRUE(a->isReady() && b->isReady());
    const QString folderA = dir.filePath(QStringLiteral("folders/Campaign"));
    ASSERT_TRUE(QDir().mkpath(folderA));
    const QString rootA = e2e::addRoot(*a, folderA);
    ASSERT_FALSE(rootA.isEmpty());
    ASSERT_NO_FATAL_FAILURE(startSyncHost("a"));
    const QString folderB =
        dataOf("b") + QStringLiteral("/support/managed_replicas/") +
        QString::fromLatin1(
            QCryptographicHash::hash(rootA.toUtf8(), QCryptographicHash::Sha256).toHex().left(24));
    QMap<QString, QString> written;  // everything A's user wrote, by path, as it is now
    writeFile(folderA + QStringLiteral("/first.txt"), "first\n");
    written.insert("first.txt", sha256("first\n"));
    ASSERT_TRUE(
        e2e::waitUntil([&] { return QFile::exists(folderB + QStringLiteral("/first.txt")); }, 60000, 100));
    QString rootB;
    ASSERT_TRUE(e2e::waitUntil([&] { return !(rootB = rootAt(*b, folderB)).isEmpty(); }, 30000, 200));
    ASSERT_NO_FATAL_FAILURE(startSyncHost("b"));

    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(QStringLiteral("round %1").arg(round).toStdString());
        // A few hundred small files, some earlier ones changed, and a new large file.
        const int count = 200 + int(random.bounded(200));
        for (int i = 0; i < count; ++i) {
            const QString name = QStringLiteral("round-%1/file-%2.txt").arg(round).arg(i);
            const QByteArray content =
                QStringLiteral("%1 %2 %3\n").arg(seed).arg(round).arg(random.generate()).toUtf8();
            ASSERT_NO_FATAL_FAILURE(writeFile(folderA + u'/' + name, content));
            written.insert(name, sha256(content));
        }
        QByteArray big(100 * 1024 * 1024, Qt::Uninitialized);
        random.fillRange(reinterpret_cast<quint32*>(big.data()), big.size() / 4);
        ASSERT_NO_FATAL_FAILURE(writeFile(folderA + QStringLiteral("/big.bin"), big));
        written.insert("big.bin", sha256(big));
        big.clear();

        // One of the two dies somewhere in that sync and starts again at once.
        QThread::msleep(random.bounded(12000));
        const bool killA = random.bounded(2) == 0;
        std::unique_ptr<TestNode>& victim = killA ? a : b;
        std::cout << "round " << round << ": " << count << " files, killing " << (killA ? "A" : "B")
                  << std::endl;
        victim->process.kill();
        victim->process.waitForFinished(5000);
        victim = launchSyncing(killA ? "a" : "b", killA ? kDeviceA : kDeviceB);
        ASSERT_TRUE(victim->isReady());

        // Both settle on everything written, and stay so over a pass.
        const auto settled = [&] {
            return quiet(*a, rootA) && quiet(*b, rootB) && filesOf(folderA) == written &&
                   filesOf(folderB) == written;
        };
        ASSERT_TRUE(e2e::waitUntil(settled, 600000, 1000))
            << "A holds " << filesOf(folderA).size() << ", B " << filesOf(folderB).size() << " of "
            << written.size() << " files";
        QThread::msleep(3500);
        ASSERT_TRUE(settled());

        // What is left below these folders is named: a leftover is a fault of its own, and the next
        // rounds still show whether the sync itself holds.
        const auto leftovers = [](const QString& folder) {
            return filesBelow(folder).join(u'\n').toStdString();
        };
        for (const char* name : {"a", "b"}) {
            SCOPED_TRACE(name);
            EXPECT_EQ(leftovers(dataOf(name) + QStringLiteral("/support/remote_downloads")), "");
            EXPECT_EQ(integrityOf(indexOf(name)), "ok");
        }
        EXPECT_EQ(leftovers(folderA + QStringLiteral("/.pelmar-staging")), "");
        EXPECT_EQ(leftovers(folderB + QStringLiteral("/.pelmar-staging")), "");
    }
}

}  // namespace
}  // namespace pelmar

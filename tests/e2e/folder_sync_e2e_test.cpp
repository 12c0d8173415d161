// Folders kept in step between two devices of one account, as processes: the stand-in server and
// two test nodes running the folder sync over real WebRTC on loopback, with real watchers on real
// folders. A change on one device reaches the other on its own; what went over the channel is read
// back from the nodes' frame logs and every file is compared by SHA-256.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QRandomGenerator>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>

#include <sqlite3.h>
#include <sys/stat.h>
#include <algorithm>

#include "support/syncing_devices.h"
#include "support/test_nodes.h"

namespace pelmar {
namespace {

using e2e::addRoot;
using e2e::compactText;
using e2e::LoggedFrame;
using e2e::sha256;
using e2e::sha256OfFile;
using e2e::TestNode;

const QString kEmail = QStringLiteral("folders@example.test");
const QString kPassword = QStringLiteral("correct horse battery");
const QString kDeviceA = QStringLiteral("windows-f01de500-aaaa-4bbb-8ccc-00000000000a");
const QString kDeviceB = QStringLiteral("windows-f01de500-aaaa-4bbb-8ccc-00000000000b");

// Writes a file outside every root and renames it into place, so that a watcher never sees it
// half-written (and an existing file is replaced in one step, as editors save).
void writeFile(const QString& path, const QByteArray& bytes) {
    static QTemporaryDir writing;
    QDir().mkpath(QFileInfo(path).absolutePath());
    const QString temporary = writing.filePath(QStringLiteral("file"));
    QFile file(temporary);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << temporary.toStdString();
    ASSERT_EQ(file.write(bytes), bytes.size());
    file.close();
    ASSERT_TRUE(std::rename(temporary.toLocal8Bit().constData(), path.toLocal8Bit().constData()) == 0)
        << path.toStdString();
}

// Every file and folder below `folder` (the system's own trash, history and staging folders left
// out): a file maps to its SHA-256, a folder to "/".
QMap<QString, QString> treeOf(const QString& folder) {
    QMap<QString, QString> tree;
    QDirIterator it(folder, QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden,
                    QDirIterator::Subdirectories);
    const QDir base(folder);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = base.relativeFilePath(path);
        if (relative.startsWith(QLatin1String(".pelmar")) || relative.contains(QLatin1String("/.pelmar"))) {
            continue;
        }
        tree.insert(relative, it.fileInfo().isDir() ? QStringLiteral("/") : sha256OfFile(path));
    }
    return tree;
}

std::string treeText(const QMap<QString, QString>& tree) {
    std::string text;
    for (auto it = tree.cbegin(); it != tree.cend(); ++it) {
        text += "  " + it.key().toStdString() + " " + it.value().left(12).toStdString() + "\n";
    }
    return text;
}

// The tree holds `name` and exactly one conflict copy of it, with `contents` between them.
void expectFileAndOneCopy(const QMap<QString, QString>& tree, const QString& name, const QSet<QString>& contents) {
    const QString stem = name.left(name.lastIndexOf(u'.'));
    QStringList found;
    QSet<QString> held;
    for (auto it = tree.cbegin(); it != tree.cend(); ++it) {
        if (it.key() == name || it.key().startsWith(stem + QStringLiteral(" (conflict copy - "))) {
            found.append(it.key());
            held.insert(it.value());
        }
    }
    EXPECT_EQ(found.size(), 2) << treeText(tree);
    EXPECT_TRUE(found.contains(name)) << treeText(tree);
    EXPECT_EQ(held, contents) << treeText(tree);
}

class FolderSyncAcrossDevices : public e2e::SyncingAcrossDevices {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(startAccount(QStringLiteral("Folders"), kEmail, kPassword));
    }

    static QJsonObject syncCore(TestNode& node, const QString& action, const QJsonObject& arguments) {
        const QJsonObject answer =
            node.command({{"cmd", "sync-core"}, {"action", action}, {"arguments", arguments}});
        EXPECT_TRUE(answer.value("ok").toBool()) << compactText(answer);
        return answer.value("data").toObject();
    }

    // Runs until `condition` holds or `ms` passed; the nodes work on their own meanwhile. The
    // conditions here ask both nodes for their status, so they are asked at a slower pace.
    static bool waitUntil(const std::function<bool()>& condition, int ms = 60000) {
        return e2e::waitUntil(condition, ms, 100);
    }

    // Both roots hold the same tree and have nothing left to do, and stay so over a whole pass.
    bool settled(TestNode& a, const QString& rootA, const QString& folderA, TestNode& b, const QString& rootB,
                 const QString& folderB, int ms) {
        return waitUntil(
            [&] {
                if (!quiet(a, rootA) || !quiet(b, rootB) || treeOf(folderA) != treeOf(folderB)) {
                    return false;
                }
                QThread::msleep(3500);
                return quiet(a, rootA) && quiet(b, rootB) && treeOf(folderA) == treeOf(folderB);
            },
            ms);
    }

    // A's folder with its root and first file, the folder sync running on both nodes, and B's replica
    // of the folder holding that file, each device's folder watched by its sync host.
    void startPair(const QString& folderName, const QString& firstFile = QStringLiteral("first.txt")) {
        a = launchSyncing("a", kDeviceA);
        b = launchSyncing("b", kDeviceB);
        ASSERT_TRUE(a->isReady() && b->isReady());
        folderA = dir.filePath(QStringLiteral("folders/") + folderName);
        ASSERT_TRUE(QDir().mkpath(folderA));
        rootA = addRoot(*a, folderA);
        ASSERT_FALSE(rootA.isEmpty());
        ASSERT_NO_FATAL_FAILURE(startSyncHost("a"));
        folderB = replicaOf("b", rootA);
        firstContent = "first file of " + folderName.toUtf8() + "\n";
        writeFile(folderA + u'/' + firstFile, firstContent);
        ASSERT_TRUE(waitUntil([&] {
            return sha256OfFile(folderB + u'/' + firstFile) == sha256(firstContent);
        })) << treeText(treeOf(folderB));
        rootB = rootAt(*b, folderB);
        ASSERT_FALSE(rootB.isEmpty());
        ASSERT_NO_FATAL_FAILURE(startSyncHost("b"));
    }

    std::unique_ptr<TestNode> a;
    std::unique_ptr<TestNode> b;
    QString folderA;
    QString rootA;
    QString folderB;
    QString rootB;
    QByteArray firstContent;
};

TEST_F(FolderSyncAcrossDevices, AFileWrittenOnOneDeviceIsPushedThenFetchedByTheOther) {
    // "hello.txt" written into A's watched folder reaches B's replica of it.
    ASSERT_NO_FATAL_FAILURE(startPair(QStringLiteral("Documents"), QStringLiteral("hello.txt")));

    // A offered the change in a batch of its root's collection...
    const QList<LoggedFrame> framesA = framesOf("a");
    std::optional<LoggedFrame> push;
    for (const LoggedFrame& frame : e2e::framesOf(framesA, "out", "rpc_request")) {
        const QJsonObject arguments = frame.frame.value("arguments").toObject();
        for (const QJsonValue& change : arguments.value("syncBatch").toObject().value("changes").toArray()) {
            if (frame.frame.value("operation").toString() == "SYNC_BATCH_PUSH" &&
                change.toObject().value("relativePath").toString() == "hello.txt" && !push) {
                push = frame;
            }
        }
    }
    ASSERT_TRUE(push);
    EXPECT_EQ(push->peerDeviceId, kDeviceB);
    const QJsonObject arguments = push->frame.value("arguments").toObject();
    EXPECT_EQ(arguments.keys(), (QStringList{"rootId", "syncBatch"}));
    EXPECT_EQ(arguments.value("rootId").toString(), rootA);
    const QJsonObject batch = arguments.value("syncBatch").toObject();
    EXPECT_EQ(batch.keys(),
              (QStringList{"changes", "collectionId", "fromDeviceId", "protocolVersion", "throughSequence"}));
    EXPECT_EQ(batch.value("protocolVersion").toInteger(), 1);
    EXPECT_EQ(batch.value("collectionId").toString(), rootA);
    EXPECT_EQ(batch.value("fromDeviceId").toString(), kDeviceA);
    const qint64 through = batch.value("throughSequence").toInteger();
    EXPECT_GT(through, 0);

    // ...that B accepted in full, into its replica...
    std::optional<LoggedFrame> reply;
    for (const LoggedFrame& frame : e2e::framesOf(framesA, "in", "rpc_response")) {
        if (frame.id() == push->id()) {
            reply = frame;
        }
    }
    ASSERT_TRUE(reply);
    const QJsonObject result = reply->frame.value("result").toObject();
    EXPECT_EQ(result.value("acceptedThroughSequence").toInteger(), through) << compactText(reply->frame);
    EXPECT_EQ(result.value("remoteRootId").toString(), rootB);

    // ...and then fetched the content from A, for the folder sync.
    std::optional<LoggedFrame> fetch;
    for (const LoggedFrame& frame : e2e::framesOf(framesOf("b"), "out", "download_request")) {
        if (frame.frame.value("arguments").toObject().value("path").toString() == "hello.txt") {
            fetch = frame;
        }
    }
    ASSERT_TRUE(fetch);
    EXPECT_EQ(fetch->peerDeviceId, kDeviceA);
    EXPECT_EQ(
        fetch->frame.value("arguments").toObject(),
        (QJsonObject{{"rootId", rootA}, {"path", "hello.txt"}, {"offset", 0}, {"purpose", "sync_content"}}));
    EXPECT_GE(fetch->atMs, reply->atMs);

    ASSERT_TRUE(settled(*a, rootA, folderA, *b, rootB, folderB, 60000));
    // Each status names the root and its peer's last push.
    const QJsonObject statusA = statusOf(*a, rootA);
    EXPECT_EQ(statusA.value("status").toObject().value("collectionId").toString(), rootA);
    const QJsonObject lastPush =
        statusA.value("peers").toObject().value(kDeviceB).toObject().value("lastPush").toObject();
    EXPECT_EQ(lastPush.value("acceptedThroughSequence").toInteger(),
              lastPush.value("throughSequence").toInteger())
        << compactText(statusA);
    EXPECT_EQ(statusOf(*b, rootB).value("status").toObject().value("collectionId").toString(), rootA);
}

// The permission bits of each file and folder below `folder` (and of `folder` itself, as "."), the
// system's own folders included: history and trash copies are checked as well.
QMap<QString, int> modesOf(const QString& folder) {
    QMap<QString, int> modes;
    struct stat info {};
    if (::lstat(QFile::encodeName(folder).constData(), &info) == 0) {
        modes.insert(QStringLiteral("."), int(info.st_mode & 07777));
    }
    QDirIterator it(folder, QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden,
                    QDirIterator::Subdirectories);
    const QDir base(folder);
    while (it.hasNext()) {
        const QString path = it.next();
        if (::lstat(QFile::encodeName(path).constData(), &info) == 0) {
            modes.insert(base.relativeFilePath(path), int(info.st_mode & 07777));
        }
    }
    return modes;
}

// The modes of the files below `folder` whose content is `content`, by their paths.
QMap<QString, int> modesOfCopies(const QString& folder, const QByteArray& content) {
    QMap<QString, int> found;
    const QMap<QString, int> modes = modesOf(folder);
    for (auto it = modes.cbegin(); it != modes.cend(); ++it) {
        if (QFileInfo(folder + u'/' + it.key()).isFile() &&
            sha256OfFile(folder + u'/' + it.key()) == sha256(content)) {
            found.insert(it.key(), it.value());
        }
    }
    return found;
}

std::string modesText(const QMap<QString, int>& modes) {
    std::string text;
    for (auto it = modes.cbegin(); it != modes.cend(); ++it) {
        text += "  " + it.key().toStdString() + " " + QString::number(it.value(), 8).toStdString() + "\n";
    }
    return text;
}

TEST_F(FolderSyncAcrossDevices, OwnerOnlyAndExecutableEntriesKeepTheirModesAcrossDevicesAndInLocalCopies) {
    ASSERT_NO_FATAL_FAILURE(startPair(QStringLiteral("Modes")));
    const mode_t umaskNow = ::umask(0);
    ::umask(umaskNow);
    const int plainFile = int(0666 & ~umaskNow);

    // Written elsewhere with their modes, then moved in whole: a 0700 folder holding a 0600 file, a
    // program, and an ordinary file.
    QTemporaryDir outside;
    const QByteArray secret = "for my eyes only\n";
    const QByteArray program = "#!/bin/sh\necho hello\n";
    const QByteArray plain = "anyone may read this\n";
    const QString privateFolder = outside.filePath(QStringLiteral("private"));
    ASSERT_TRUE(QDir().mkpath(privateFolder));
    const auto writeWithMode = [](const QString& path, const QByteArray& bytes, mode_t mode) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
        file.close();
        ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0);
    };
    writeWithMode(privateFolder + "/secret.txt", secret, 0600);
    ASSERT_EQ(::chmod(QFile::encodeName(privateFolder).constData(), 0700), 0);
    writeWithMode(outside.filePath("tool.sh"), program, 0755);
    writeWithMode(outside.filePath("plain.txt"), plain, 0644);
    for (const char* name : {"private", "tool.sh", "plain.txt"}) {
        ASSERT_EQ(std::rename(QFile::encodeName(outside.filePath(name)).constData(),
                              QFile::encodeName(folderA + u'/' + name).constData()),
                  0);
    }
    ASSERT_TRUE(settled(*a, rootA, folderA, *b, rootB, folderB, 120000)) << treeText(treeOf(folderB));

    // Synced: owner-only stays owner-only, a program stays executable, the rest takes B's defaults.
    const QMap<QString, int> arrived = modesOf(folderB);
    EXPECT_EQ(arrived.value("private"), 0700) << modesText(arrived);
    EXPECT_EQ(arrived.value("private/secret.txt"), plainFile & 0700) << modesText(arrived);
    EXPECT_EQ(arrived.value("tool.sh"), plainFile | ((plainFile & 0444) >> 2)) << modesText(arrived);
    EXPECT_EQ(arrived.value("plain.txt"), plainFile) << modesText(arrived);
    EXPECT_EQ(arrived.value("first.txt"), plainFile) << modesText(arrived);
    // The application's own folders on B: the support folder, its download staging and replicas.
    const QString supportB = dataOf("b") + QStringLiteral("/support");
    for (const QString& own :
         {supportB, supportB + "/remote_downloads", supportB + "/managed_replicas", folderB}) {
        EXPECT_EQ(modesOf(own).value("."), 0700) << own.toStdString();
    }
    // The modes went with the content and the folder's change, as optional keys.
    bool folderModeSent = false;
    for (const LoggedFrame& frame : e2e::framesOf(framesOf("a"), "out", "rpc_request")) {
        for (const QJsonValue& change : frame.frame.value("arguments")
                                            .toObject()
                                            .value("syncBatch")
                                            .toObject()
                                            .value("changes")
                                            .toArray()) {
            const QJsonObject object = change.toObject();
            if (object.value("relativePath").toString() == "private") {
                folderModeSent = object.value("posixMode").toInt(-1) == 0700;
            } else {
                EXPECT_FALSE(object.contains("posixMode")) << compactText(object);
            }
        }
    }
    EXPECT_TRUE(folderModeSent);
    QMap<QString, int> sentModes;
    for (const LoggedFrame& frame : e2e::framesOf(framesOf("a"), "out", "download_start")) {
        sentModes.insert(frame.id(), frame.frame.value("posixMode").toInt(-1));
    }
    EXPECT_TRUE(sentModes.values().contains(0600)) << sentModes.size();
    EXPECT_TRUE(sentModes.values().contains(0755));
    EXPECT_TRUE(sentModes.values().contains(-1));  // ordinary files send no mode

    // Downloaded from A as a file of the shared folder: owner-only in B's download staging too.
    const QJsonObject downloaded = b->command(
        {{"cmd", "download"}, {"deviceId", kDeviceA}, {"rootId", rootA}, {"path", "private/secret.txt"}},
        120000);
    ASSERT_TRUE(downloaded.value("ok").toBool()) << compactText(downloaded);
    EXPECT_EQ(modesOf(downloaded.value("path").toString()).value("."), plainFile & 0700);

    // Versioned: a new content of the secret on A. B keeps the old one in its version history, A keeps
    // a protected copy of the new one: owner-only like the file itself, both.
    const QByteArray secret2 = "for my eyes only, second thoughts\n";
    const QString edited = outside.filePath(QStringLiteral("secret-2.txt"));
    writeWithMode(edited, secret2, 0600);
    ASSERT_EQ(std::rename(QFile::encodeName(edited).constData(),
                          QFile::encodeName(folderA + "/private/secret.txt").constData()),
              0);
    ASSERT_TRUE(settled(*a, rootA, folderA, *b, rootB, folderB, 120000)) << treeText(treeOf(folderB));
    EXPECT_EQ(modesOf(folderB).value("private/secret.txt"), plainFile & 0700);
    const auto systemCopies = [](const QString& folder, const QByteArray& content, const char* under) {
        QMap<QString, int> found;
        const QMap<QString, int> copies = modesOfCopies(folder, content);
        for (auto it = copies.cbegin(); it != copies.cend(); ++it) {
            if (it.key().startsWith(QLatin1String(under))) {
                found.insert(it.key(), it.value());
            }
        }
        return found;
    };
    ASSERT_TRUE(waitUntil([&] {
        return !systemCopies(folderB, secret, ".pelmar-history/").isEmpty() &&
               !systemCopies(folderA, secret2, ".pelmar-trash/.protection/").isEmpty();
    })) << modesText(modesOf(folderA))
        << modesText(modesOf(folderB));
    for (const auto& [folder, content] : {std::pair{folderB, secret}, std::pair{folderA, secret2}}) {
        const QMap<QString, int> copies = systemCopies(folder, content, ".pelmar");
        for (auto it = copies.cbegin(); it != copies.cend(); ++it) {
            EXPECT_EQ(it.value(), plainFile & 0700) << folder.toStdString() << ": " << it.key().toStdString();
        }
    }

    // Trashed: the secret deleted on A; its trash copies are owner-only on both devices, and so is the
    // program's executable bit kept in B's trash.
    ASSERT_TRUE(QFile::remove(folderA + "/private/secret.txt"));
    ASSERT_TRUE(QFile::remove(folderA + "/tool.sh"));
    ASSERT_TRUE(settled(*a, rootA, folderA, *b, rootB, folderB, 120000)) << treeText(treeOf(folderB));
    const auto trashCopies = [&](const QString& folder, const QByteArray& content) {
        QMap<QString, int> inTrash;
        const QMap<QString, int> copies = modesOfCopies(folder, content);
        for (auto it = copies.cbegin(); it != copies.cend(); ++it) {
            if (it.key().startsWith(".pelmar-trash/")) {
                inTrash.insert(it.key(), it.value());
            }
        }
        return inTrash;
    };
    ASSERT_TRUE(waitUntil([&] {
        return !trashCopies(folderB, secret2).isEmpty() && !trashCopies(folderB, program).isEmpty();
    })) << modesText(modesOf(folderB));
    for (const QString& folder : {folderA, folderB}) {
        SCOPED_TRACE(folder.toStdString());
        const QMap<QString, int> secrets = trashCopies(folder, secret2);
        for (auto it = secrets.cbegin(); it != secrets.cend(); ++it) {
            EXPECT_EQ(it.value(), plainFile & 0700) << it.key().toStdString();
        }
        const QMap<QString, int> programs = trashCopies(folder, program);
        for (auto it = programs.cbegin(); it != programs.cend(); ++it) {
            EXPECT_NE(it.value() & 0100, 0) << it.key().toStdString();
        }
    }
    EXPECT_EQ(modesOf(folderB).value("private"), 0700);

    // B killed: the finished download it never handed on is cleared when it starts again; a partial
    // one stays for its download to resume.
    const QString staged = downloaded.value("path").toString();
    ASSERT_TRUE(QFileInfo::exists(staged));
    const QString partial = supportB + QStringLiteral("/remote_downloads/0123456789abcdef.part");
    writeWithMode(partial, "half", 0600);
    b->process.kill();
    ASSERT_TRUE(b->process.waitForFinished(10000));
    b = launchSyncing("b", kDeviceB);
    ASSERT_TRUE(b->isReady());
    EXPECT_FALSE(QFileInfo::exists(staged));
    EXPECT_TRUE(QFileInfo::exists(partial));
}

TEST_F(FolderSyncAcrossDevices, EditsDeletesAndRivalEditsOnBothDevicesEndInTheSameFolder) {
    ASSERT_NO_FATAL_FAILURE(startPair(QStringLiteral("Shared"), QStringLiteral("hello.txt")));
    writeFile(folderA + QStringLiteral("/notes/old.txt"), "to be deleted\n");
    writeFile(folderA + QStringLiteral("/plan.txt"), "the plan\n");
    ASSERT_TRUE(waitUntil([&] { return treeOf(folderB) == treeOf(folderA); })) << treeText(treeOf(folderB));

    // An edit on B reaches A.
    const QByteArray edited = "hello, edited on B\n";
    writeFile(folderB + QStringLiteral("/hello.txt"), edited);
    EXPECT_TRUE(
        waitUntil([&] { return sha256OfFile(folderA + QStringLiteral("/hello.txt")) == sha256(edited); }));

    // A delete on A leaves an active trash record on B, whose file is gone.
    ASSERT_TRUE(QFile::remove(folderA + QStringLiteral("/notes/old.txt")));
    EXPECT_TRUE(waitUntil([&] { return !QFile::exists(folderB + QStringLiteral("/notes/old.txt")); }));
    QJsonObject trashed;
    for (const QJsonValue& item : syncCore(*b, "listTrash", {{"rootId", rootB}}).value("items").toArray()) {
        if (item.toObject().value("originalRelativePath").toString() == "notes/old.txt") {
            trashed = item.toObject();
        }
    }
    EXPECT_EQ(trashed.value("status").toString(), "active") << compactText(trashed);
    EXPECT_EQ(trashed.value("entityKind").toString(), "file");

    // Both change one file at once: each side ends with the file and one conflict copy, the two
    // contents between them.
    const QByteArray fromA = "plan of A\n";
    const QByteArray fromB = "plan of B\n";
    writeFile(folderA + QStringLiteral("/plan.txt"), fromA);
    writeFile(folderB + QStringLiteral("/plan.txt"), fromB);
    ASSERT_TRUE(settled(*a, rootA, folderA, *b, rootB, folderB, 90000)) << "A:\n"
                                                                        << treeText(treeOf(folderA)) << "B:\n"
                                                                        << treeText(treeOf(folderB));
    const QMap<QString, QString> tree = treeOf(folderA);
    expectFileAndOneCopy(tree, QStringLiteral("plan.txt"), {sha256(fromA), sha256(fromB)});
    EXPECT_EQ(tree.value("hello.txt"), sha256(edited));
    EXPECT_FALSE(tree.contains("notes/old.txt"));
}

// The events a device's index holds that the device made itself for a path, as "kind size" texts.
QStringList ownEventsAt(const QString& index, const QString& deviceId, const QString& relativePath) {
    QStringList kinds;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(index.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return {QStringLiteral("(index not readable)")};
    }
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* query = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT operation_kind || ' ' || size_bytes FROM sync_change_log WHERE origin_device_id = ?1 AND "
                       "relative_path = ?2 ORDER BY journal_sequence",
                       -1, &query, nullptr);
    const QByteArray device = deviceId.toUtf8();
    const QByteArray path = relativePath.toUtf8();
    sqlite3_bind_text(query, 1, device.constData(), int(device.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(query, 2, path.constData(), int(path.size()), SQLITE_TRANSIENT);
    while (sqlite3_step(query) == SQLITE_ROW) {
        kinds.append(QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(query, 0))));
    }
    sqlite3_finalize(query);
    sqlite3_close(db);
    return kinds;
}

TEST_F(FolderSyncAcrossDevices, AnEditMadeASecondAfterAFileArrivedReachesTheOtherDeviceWithinAPass) {
    // B's user opens a file that has just arrived from A and saves it a second later. The library's own
    // placement is never B's change, and the edit reaches A within the folder sync's passes (every 3 s
    // on each device) plus the transfer, not at B's next scan of the folder (every 15 minutes).
    ASSERT_NO_FATAL_FAILURE(startPair(QStringLiteral("Fresh"), QStringLiteral("hello.txt")));
    const QString arrivedA = folderA + QStringLiteral("/arrived.txt");
    const QString arrivedB = folderB + QStringLiteral("/arrived.txt");
    const QByteArray original = "written on A\n";
    writeFile(arrivedA, original);
    ASSERT_TRUE(e2e::waitUntil([&] { return sha256OfFile(arrivedB) == sha256(original); }, 60000, 20));
    QThread::msleep(1000);
    const QByteArray edited = "written on A, edited on B a second after it arrived\n";
    writeFile(arrivedB, edited);
    QElapsedTimer travelled;
    travelled.start();
    // Two passes, the capture's half second and the transfer, with room for a loaded machine; far below
    // the quarter of an hour the edit would wait for a scan.
    EXPECT_TRUE(e2e::waitUntil([&] { return sha256OfFile(arrivedA) == sha256(edited); }, 30000, 50))
        << "the edit did not reach A";
    std::cout << "the edit reached A " << travelled.elapsed() << " ms after it was saved on B" << std::endl;
    ASSERT_TRUE(settled(*a, rootA, folderA, *b, rootB, folderB, 60000));
    // One event of B's own there: the user's save (a replacement by rename, which the host may see as a
    // new file over the old one), with the edited content's size; none with the placed content's.
    const QStringList own = ownEventsAt(indexOf("b"), kDeviceB, QStringLiteral("arrived.txt"));
    ASSERT_EQ(own.size(), 1) << own.join(u',').toStdString();
    EXPECT_TRUE(own.first().endsWith(u' ' + QString::number(edited.size()))) << own.first().toStdString();
}

TEST_F(FolderSyncAcrossDevices, ThreeDevicesEditRenameAndDeleteWhileOneIsOfflineAndEndEqual) {
    // Three devices of the account keep one folder. While C's node is offline (its sync host still
    // records what its user does), each device edits, renames and deletes; C's edit of a file A edits too
    // meets A's once C is back. All three end with the same tree: the edited file and one conflict copy,
    // C's edit inside the folder B renamed, nothing lost.
    const QString kDeviceC = QStringLiteral("windows-f01de500-aaaa-4bbb-8ccc-00000000000c");
    ASSERT_NO_FATAL_FAILURE(startPair(QStringLiteral("Three"), QStringLiteral("shared.txt")));
    auto c = launchSyncing("c", kDeviceC);
    ASSERT_TRUE(c->isReady());
    writeFile(folderA + QStringLiteral("/docs/plan.txt"), "plan\n");
    writeFile(folderA + QStringLiteral("/docs/notes.txt"), "notes\n");
    writeFile(folderA + QStringLiteral("/old.txt"), "old, to be deleted\n");
    const QString folderC = replicaOf("c", rootA);
    ASSERT_TRUE(waitUntil([&] { return treeOf(folderB) == treeOf(folderA) && treeOf(folderC) == treeOf(folderA); }))
        << "A:\n" << treeText(treeOf(folderA)) << "C:\n" << treeText(treeOf(folderC));
    const QString rootC = rootAt(*c, folderC);
    ASSERT_FALSE(rootC.isEmpty());
    ASSERT_NO_FATAL_FAILURE(startSyncHost("c"));
    // A placed file's own event reaches its host's index a moment after the file lands, so a device can
    // look quiet between the two; only a quiet that lasts is settled. Otherwise B's rename below could
    // overtake the events of the files just placed into the folder, and B would record those files as
    // gone from "docs" instead of moved with it.
    const auto allQuiet = [&] { return quiet(*c, rootC) && quiet(*a, rootA) && quiet(*b, rootB); };
    ASSERT_TRUE(waitUntil([&] {
        if (!allQuiet()) {
            return false;
        }
        QThread::msleep(3500);
        return allQuiet();
    }));

    // C goes offline; its user edits the shared file and a file of docs/, and makes a file.
    c->process.kill();
    c->process.waitForFinished(5000);
    const QByteArray fromA = "shared, edited on A\n";
    const QByteArray fromC = "shared, edited on C while offline\n";
    const QByteArray notesC = "notes, edited on C while offline\n";
    const QByteArray madeB = "made on B\n";
    const QByteArray madeC = "made on C while offline\n";
    writeFile(folderC + QStringLiteral("/shared.txt"), fromC);
    writeFile(folderC + QStringLiteral("/docs/notes.txt"), notesC);
    writeFile(folderC + QStringLiteral("/from-c.txt"), madeC);
    // Meanwhile A edits the shared file and deletes one, B renames the folder and makes a file.
    writeFile(folderA + QStringLiteral("/shared.txt"), fromA);
    ASSERT_TRUE(QFile::remove(folderA + QStringLiteral("/old.txt")));
    ASSERT_TRUE(QDir().rename(folderB + QStringLiteral("/docs"), folderB + QStringLiteral("/papers")));
    writeFile(folderB + QStringLiteral("/from-b.txt"), madeB);
    ASSERT_TRUE(settled(*a, rootA, folderA, *b, rootB, folderB, 90000))
        << "A:\n" << treeText(treeOf(folderA)) << "B:\n" << treeText(treeOf(folderB));

    // C comes back; the three settle on one tree.
    c = launchSyncing("c", kDeviceC);
    ASSERT_TRUE(c->isReady());
    const auto allSettled = [&] {
        if (!quiet(*a, rootA) || !quiet(*b, rootB) || !quiet(*c, rootC) || treeOf(folderA) != treeOf(folderB) ||
            treeOf(folderA) != treeOf(folderC)) {
            return false;
        }
        QThread::msleep(3500);
        return quiet(*a, rootA) && quiet(*b, rootB) && quiet(*c, rootC) && treeOf(folderA) == treeOf(folderB) &&
               treeOf(folderA) == treeOf(folderC);
    };
    ASSERT_TRUE(waitUntil(allSettled, 180000)) << "A:\n"
                                               << treeText(treeOf(folderA)) << "B:\n"
                                               << treeText(treeOf(folderB)) << "C:\n"
                                               << treeText(treeOf(folderC));
    const QMap<QString, QString> tree = treeOf(folderA);
    expectFileAndOneCopy(tree, QStringLiteral("shared.txt"), {sha256(fromA), sha256(fromC)});
    EXPECT_EQ(tree.value("papers/notes.txt"), sha256(notesC)) << treeText(tree);
    EXPECT_EQ(tree.value("papers/plan.txt"), sha256("plan\n")) << treeText(tree);
    EXPECT_FALSE(tree.contains("docs")) << treeText(tree);
    EXPECT_FALSE(tree.contains("old.txt")) << treeText(tree);
    EXPECT_EQ(tree.value("from-b.txt"), sha256(madeB));
    EXPECT_EQ(tree.value("from-c.txt"), sha256(madeC));
    // The deleted file is in each device's trash, restorable.
    for (auto* node : {a.get(), b.get(), c.get()}) {
        const QString root = node == a.get() ? rootA : node == b.get() ? rootB : rootC;
        bool trashed = false;
        for (const QJsonValue& item : syncCore(*node, "listTrash", {{"rootId", root}}).value("items").toArray()) {
            trashed = trashed || (item.toObject().value("originalRelativePath").toString() == "old.txt" &&
                                  item.toObject().value("status").toString() == "active");
        }
        EXPECT_TRUE(trashed) << root.toStdString();
    }
    if (HasFailure()) {
        printNodeLogs({"c"});
    }
}

TEST_F(FolderSyncAcrossDevices, ALargeFileArrivesWholeAndARestartedReceiverFetchesOnlyTheRest) {
    ASSERT_NO_FATAL_FAILURE(startPair(QStringLiteral("Large")));
    QByteArray big(100 * 1024 * 1024, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(big.data()), big.size() / 4);
    const QString bigSha = sha256(big);
    writeFile(folderA + QStringLiteral("/big.bin"), big);
    big.clear();

    // B dies part-way through the fetch; its partial file stays.
    const QString downloads = dataOf("b") + QStringLiteral("/support/remote_downloads");
    const auto partSize = [&]() -> qint64 {
        qint64 size = 0;
        QDirIterator it(downloads, {"*.part"}, QDir::Files);
        while (it.hasNext()) {
            size = std::max(size, QFileInfo(it.next()).size());
        }
        return size;
    };
    ASSERT_TRUE(waitUntil([&] { return partSize() >= 8 * 1024 * 1024; }, 90000));
    b->process.kill();
    b->process.waitForFinished(5000);
    const qint64 kept = partSize();
    ASSERT_LT(kept, 100 * 1024 * 1024);

    // Its sync host keeps running, as it outlives the program.
    b = launchSyncing("b", kDeviceB);
    ASSERT_TRUE(b->isReady());
    ASSERT_TRUE(
        waitUntil([&] { return sha256OfFile(folderB + QStringLiteral("/big.bin")) == bigSha; }, 100000));
    ASSERT_TRUE(settled(*a, rootA, folderA, *b, rootB, folderB, 30000));

    // A was asked for the file twice: from the start, then from where B's partial file ended.
    QList<qint64> offsets;
    for (const LoggedFrame& frame : e2e::framesOf(framesOf("a"), "in", "download_request")) {
        const QJsonObject arguments = frame.frame.value("arguments").toObject();
        if (arguments.value("path").toString() == "big.bin") {
            EXPECT_EQ(arguments.value("purpose").toString(), "sync_content");
            offsets.append(arguments.value("offset").toInteger());
        }
    }
    EXPECT_EQ(offsets, (QList<qint64>{0, kept}));
}

// About fifty changes of files on both devices in a random order, some at once: the two folders end
// equal and quiet. The seed is printed with every failure.
class RandomChangesAcrossDevices : public FolderSyncAcrossDevices,
                                   public ::testing::WithParamInterface<int> {};

TEST_P(RandomChangesAcrossDevices, EndQuietWithEqualTrees) {
    const int seed = GetParam();
    SCOPED_TRACE(seed);
    ASSERT_NO_FATAL_FAILURE(startPair(QStringLiteral("Random"), QStringLiteral("seed.txt")));
    writeFile(folderA + QStringLiteral("/d/seed.txt"), "seed in d\n");
    writeFile(folderA + QStringLiteral("/g/seed.txt"), "seed in g\n");
    ASSERT_TRUE(waitUntil([&] { return treeOf(folderB) == treeOf(folderA); })) << treeText(treeOf(folderB));

    const QStringList names{"a.txt", "b.txt", "c.txt", "d/e.txt", "d/f.txt", "g/h.txt", "g/i.txt"};
    QRandomGenerator random{quint32(seed)};
    QStringList done;
    for (int step = 0; step < 50; ++step) {
        const QString& folder = random.bounded(2) == 0 ? folderA : folderB;
        const QString name = names[random.bounded(int(names.size()))];
        const QString path = folder + u'/' + name;
        const int kind = random.bounded(10);
        if (kind < 5 || !QFile::exists(path)) {
            writeFile(path,
                      QStringLiteral("%1 step %2 %3\n").arg(seed).arg(step).arg(random.generate()).toUtf8());
            done.append(QStringLiteral("write %1:%2").arg(folder == folderA ? "A" : "B", name));
        } else if (kind < 8) {
            QFile::remove(path);
            done.append(QStringLiteral("delete %1:%2").arg(folder == folderA ? "A" : "B", name));
        } else {
            const QString target = names[random.bounded(int(names.size()))];
            if (!QFile::exists(folder + u'/' + target)) {
                QFile::rename(path, folder + u'/' + target);
                done.append(
                    QStringLiteral("move %1:%2 -> %3").arg(folder == folderA ? "A" : "B", name, target));
            }
        }
        QThread::msleep(random.bounded(250));
    }
    ASSERT_TRUE(settled(*a, rootA, folderA, *b, rootB, folderB, 90000))
        << "steps:\n  " << done.join("\n  ").toStdString() << "\nA:\n"
        << treeText(treeOf(folderA)) << "B:\n"
        << treeText(treeOf(folderB));
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomChangesAcrossDevices, ::testing::Values(1, 2, 3));

}  // namespace
}  // namespace pelmar

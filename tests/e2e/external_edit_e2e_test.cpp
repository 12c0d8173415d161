// An Office document of another device edited here and sent back, between devices as processes: the
// stand-in server, node B serving the folder "R" with "Reports/Plan.docx", and node A running the
// edit with its real peer service (its host's "openFile" answered by a recording handler). The test
// writes to A's cached copy as an editor would; what went over the channel is read back from the
// frame logs, and files are compared by SHA-256.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QThread>
#include <functional>
#include <memory>

#include "sqlite_row.h"
#include "support/test_nodes.h"

namespace pelmar {
namespace {

using e2e::compactText;
using e2e::LoggedFrame;
using e2e::sha256;
using e2e::TestNode;

// Account and device ids shared by both nodes; kFileId is the path relative to the root, used both
// as the file id in requests and to find B's copy on disk under `folder`.
const QString kEmail = QStringLiteral("edits@example.test");
const QString kPassword = QStringLiteral("correct horse battery");
const QString kDeviceA = QStringLiteral("windows-7e7e7e7e-aaaa-4bbb-8ccc-00000000000a");
const QString kDeviceB = QStringLiteral("windows-7e7e7e7e-aaaa-4bbb-8ccc-00000000000b");
const QString kFileId = QStringLiteral("Reports/Plan.docx");

// An unreadable or missing file reads as an empty array, so a hash comparison against it fails
// instead of the test stopping here.
QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Overwrites in place with truncation, so the path stays the same, as when an editor saves. The
// ASSERT only leaves this helper, not the calling test.
void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// Deterministic content: each byte is the low 8 bits of one generator draw, so a seed always gives
// the same bytes. Seeds 1, 2 and 3 below give the original, the owner's change and the latest
// version.
QByteArray document(qint64 size, quint32 seed) {
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(seed);
    for (qint64 i = 0; i < size; ++i) {
        bytes[i] = char(generator.generate() & 0xff);
    }
    return bytes;
}

// The "rpc_request" frames of one operation, in log order.
QList<QJsonObject> requestsOf(const QList<LoggedFrame>& frames, const QString& direction,
                              const QString& operation) {
    // Only each matching frame's "arguments" object is kept, so callers compare argument sets
    // directly.
    QList<QJsonObject> found;
    for (const LoggedFrame& frame : e2e::framesOf(frames, direction, "rpc_request")) {
        if (frame.frame.value("operation").toString() == operation) {
            found.append(frame.frame.value("arguments").toObject());
        }
    }
    return found;
}

class ExternalEditAcrossDevices : public e2e::AcrossDevices {
  protected:
    // The document is written into B's folder before either node starts, and the root is added on
    // B only. B serves the file and A edits it.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(startServer(QStringLiteral("Edits"), kEmail, kPassword));
        folder = dir.filePath("folders/R");
        writeFile(folder + "/" + kFileId, original);
        a = launchNode("a", kDeviceA, kEmail, kPassword);
        b = launchNode("b", kDeviceB, kEmail, kPassword);
        ASSERT_TRUE(a->isReady() && b->isReady());
        root = e2e::addRoot(*b, folder);
        ASSERT_FALSE(root.isEmpty());
    }

    void TearDown() override {
        if (HasFailure()) {
            printNodeLogs({"a", "b"});
        }
    }

    // Every command goes to A, and its "ok" is expected rather than asserted. The answer is
    // returned either way so later checks can still read it. The timeout defaults to 120 s.
    QJsonObject command(const QJsonObject& body, int ms = 120000) {
        const QJsonObject answer = a->command(body, ms);
        EXPECT_TRUE(answer.value("ok").toBool()) << compactText(answer);
        return answer;
    }
    QJsonObject open() {
        return command({{"cmd", "edit-open"}, {"deviceId", kDeviceB}, {"rootId", root}, {"path", kFileId}});
    }
    QJsonObject state() { return command({{"cmd", "edit-state"}}); }
    // `extra` is copied first, so "cmd" and "action" overwrite any keys of the same name in it.
    QJsonObject act(const QString& action, const QJsonObject& extra = {}) {
        QJsonObject body = extra;
        body.insert("cmd", "edit-do");
        body.insert("action", action);
        return command(body);
    }
    static QJsonObject sessionOf(const QJsonObject& answer) { return answer.value("session").toObject(); }

    // Writes A's cached copy as an editor saves it, and waits until the edit has settled on it.
    QJsonObject saveAndSettle(const QString& localPath, const QByteArray& content) {
        // Polls A's state every 50 ms for up to 30 s until it is stable and its currentHash equals
        // the SHA-256 of `content`. The last state is returned even on timeout, and the failure
        // message shows it.
        writeFile(localPath, content);
        QJsonObject now;
        EXPECT_TRUE(e2e::waitUntil(
            [&] {
                now = state();
                return now.value("stable").toBool() &&
                       sessionOf(now).value("currentHash").toString() == sha256(content);
            },
            30000, 50))
            << compactText(now);
        return now;
    }

    // Reads the first row of a query straight from A's index database, bypassing the node.
    QStringList row(const QString& sql) const {
        return testing::firstRowOf(dataOf("a") + "/support/pelmar-index.sqlite3", sql);
    }

    // Initialised per fixture instance, so each test starts from the same 150,000 bytes of seed 1.
    const QByteArray original = document(150'000, 1);
    QString folder;
    QString root;
    std::unique_ptr<TestNode> a;
    std::unique_ptr<TestNode> b;
};

TEST_F(ExternalEditAcrossDevices, AnEditIsTakenIntoTheCacheSettlesProtectsAndGoesBackWithItsVersion) {
    // Opening copies B's document into A's cache and creates the session whose id and localPath
    // the rest of the test uses.
    const QJsonObject opened = open();
    const QJsonObject session = sessionOf(opened);
    const QString id = session.value("id").toString();
    const QString localPath = session.value("localPath").toString();
    ASSERT_TRUE(id.startsWith("external-")) << compactText(opened);
    EXPECT_EQ(session.value("state").toString(), "ready");
    EXPECT_EQ(QFileInfo(localPath).fileName(), "Plan.docx");
    EXPECT_EQ(sha256(readAll(localPath)), sha256(original));

    // B was asked for the document's version under the session's id, then for the document itself.
    const QList<LoggedFrame> framesB = framesOf("b");
    // A fresh session makes exactly one version probe, and it carries the session id.
    const QList<QJsonObject> probes = requestsOf(framesB, "in", "TEXT_PROBE_REQUEST");
    ASSERT_EQ(probes.size(), 1);
    EXPECT_EQ(probes[0], (QJsonObject{{"root_id", root}, {"file_id", kFileId}, {"session_id", id}}));
    const QList<LoggedFrame> downloads = e2e::framesOf(framesB, "in", "download_request");
    ASSERT_EQ(downloads.size(), 1);
    EXPECT_EQ(downloads[0].frame.value("arguments").toObject().value("purpose").toString(),
              "external_edit_cache");
    const QJsonArray recoverable = command({{"cmd", "edit-recoverable"}}).value("sessions").toArray();
    ASSERT_EQ(recoverable.size(), 1);
    EXPECT_EQ(recoverable[0].toObject().value("id").toString(), id);
    EXPECT_EQ(recoverable[0].toObject().value("state").toString(), "ready");

    // The host's "openFile" is answered by the recording handler, so "opened" lists exactly one
    // call with the cached path.
    act("open");
    EXPECT_EQ(state().value("opened").toArray(),
              (QJsonArray{QJsonObject{{"method", "openFile"}, {"path", localPath}, {"exists", true}}}));

    // Two saves within two seconds settle into one "modified" with the final content's hash.
    const QByteArray edited = original + "an added paragraph";
    // A partial write, a 700 ms pause, then the final content. The states list shows "editing" and
    // "modified" only once, so the two writes count as one edit.
    writeFile(localPath, original + "half a save");
    QThread::msleep(700);
    const QJsonObject settled = saveAndSettle(localPath, edited);
    EXPECT_EQ(sessionOf(settled).value("state").toString(), "modified");
    EXPECT_EQ(settled.value("states").toArray(), (QJsonArray{"ready", "editing", "modified"}));
    EXPECT_TRUE(settled.value("canUpload").toBool());

    // Saving the first content back: "ready", nothing to upload.
    const QJsonObject reverted = saveAndSettle(localPath, original);
    EXPECT_EQ(sessionOf(reverted).value("state").toString(), "ready");
    EXPECT_FALSE(reverted.value("canUpload").toBool());

    // Protected, only the twin stays; unlocked, the same bytes come back.
    saveAndSettle(localPath, edited);
    // The cache folder comes from the earlier settled state. Protecting should leave only the
    // ".pelmar" twin in it.
    const QString cache = settled.value("cacheFolder").toString();
    const QJsonObject protectedState = act("protect");
    EXPECT_EQ(sessionOf(protectedState).value("state").toString(), "protected");
    EXPECT_EQ(QDir(cache).entryList(QDir::Files), QStringList{"Plan.docx.pelmar"});
    const QByteArray twin = readAll(localPath + ".pelmar");
    // The twin starts with the 14-byte line "PELMAR-EDIT-1\n". Its size is that header plus 32
    // bytes plus the edited content.
    EXPECT_EQ(twin.left(14), QByteArray("PELMAR-EDIT-1\n"));
    EXPECT_EQ(twin.size(), 14 + 32 + edited.size());
    const QJsonObject unlocked = act("unlock");
    EXPECT_EQ(sessionOf(unlocked).value("state").toString(), "modified");
    EXPECT_EQ(sha256(readAll(localPath)), sha256(edited));
    EXPECT_FALSE(QFile::exists(localPath + ".pelmar"));

    // Sent back: a fresh version check, then the upload in the edit mode against the base version.
    const QString base = sessionOf(unlocked).value("baseVersion").toString();
    const QJsonObject uploaded = act("upload");
    EXPECT_TRUE(uploaded.value("error").isNull()) << compactText(uploaded);
    EXPECT_EQ(sessionOf(uploaded).value("state").toString(), "completed");
    EXPECT_EQ(sha256(readAll(folder + "/" + kFileId)), sha256(edited));
    EXPECT_NE(sessionOf(uploaded).value("baseVersion").toString(), base);
    const QList<LoggedFrame> framesA = framesOf("a");
    // Two probes go out from A: the one from opening, then the upload's check under the session id
    // plus "-verify".
    const QList<QJsonObject> sent = requestsOf(framesA, "out", "TEXT_PROBE_REQUEST");
    ASSERT_EQ(sent.size(), 2);
    EXPECT_EQ(sent[1].value("session_id").toString(), id + "-verify");
    const QList<LoggedFrame> starts = e2e::framesOf(framesA, "out", "upload_start");
    ASSERT_EQ(starts.size(), 1);
    const QJsonObject arguments = starts[0].frame.value("arguments").toObject();
    EXPECT_EQ(arguments.value("mode").toString(), "external_edit");
    EXPECT_EQ(arguments.value("expectedVersion").toString(), base);
    EXPECT_EQ(arguments.value("fileId").toString(), kFileId);
    EXPECT_TRUE(arguments.value("jobId").toString().startsWith("office-upload-")) << compactText(arguments);
    EXPECT_EQ(arguments.value("historyRetentionDays").toInt(), 30);
    EXPECT_EQ(arguments.value("historyMaxVersions").toInt(), 10);
    // With no cleanup delay given, the cache folder is gone once the upload completes.
    EXPECT_FALSE(QFileInfo::exists(cache)) << "deleted after the upload";
}

TEST_F(ExternalEditAcrossDevices, KeptForADayTheCacheStaysWithItsCleanupRecord) {
    const QString localPath = sessionOf(open()).value("localPath").toString();
    const QByteArray edited = original + "kept";
    saveAndSettle(localPath, edited);
    // `before` and `after` bracket the upload. With a delay of 86400 s, not_before_ms must lie
    // between before + 86,400,000 and after + 86,400,000 ms.
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    const QJsonObject uploaded = act("upload", {{"cleanupDelaySeconds", 86400}});
    const qint64 after = QDateTime::currentMSecsSinceEpoch();
    EXPECT_EQ(sessionOf(uploaded).value("state").toString(), "completed");
    EXPECT_EQ(sha256(readAll(folder + "/" + kFileId)), sha256(edited));
    // The delay keeps the cached copy, with the uploaded bytes, in place after completion.
    EXPECT_EQ(sha256(readAll(localPath)), sha256(edited));
    const QString id = sessionOf(uploaded).value("id").toString();
    // The cleanup job's id is "cleanup-" plus the session id. The row holds the target path, the
    // earliest time and the status.
    const QStringList cleanup = row(
        "SELECT target_path, not_before_ms, status FROM cache_cleanup_jobs WHERE id = 'cleanup-" + id + "'");
    ASSERT_EQ(cleanup.size(), 3);
    EXPECT_EQ(cleanup[0], uploaded.value("cacheFolder").toString());
    EXPECT_GE(cleanup[1].toLongLong(), before + 86'400'000);
    EXPECT_LE(cleanup[1].toLongLong(), after + 86'400'000);
    EXPECT_EQ(cleanup[2], "scheduled");
}

TEST_F(ExternalEditAcrossDevices, AChangeOnTheOwnerFirstIsAConflictSettledByACopyOrTheLatestVersion) {
    const QString localPath = sessionOf(open()).value("localPath").toString();
    const QByteArray mine = original + "mine";
    saveAndSettle(localPath, mine);
    // The owner's file changes behind A's back after A's edit settled, so A's base version no
    // longer matches.
    const QByteArray theirs = document(90'000, 2);
    writeFile(folder + "/" + kFileId, theirs);

    // A conflict is found before anything is sent: no "upload_start" frame leaves A, and B's file
    // keeps the owner's bytes.
    const QJsonObject conflicted = act("upload");
    EXPECT_EQ(sessionOf(conflicted).value("state").toString(), "conflict");
    EXPECT_FALSE(conflicted.value("conflictRemoteVersion").toString().isEmpty());
    EXPECT_EQ(sha256(readAll(folder + "/" + kFileId)), sha256(theirs)) << "the owner's file is untouched";
    EXPECT_TRUE(e2e::framesOf(framesOf("a"), "out", "upload_start").isEmpty());

    // The edit goes beside the owner's file under a conflict name.
    const QJsonObject copied = act("keepConflictCopy");
    EXPECT_TRUE(copied.value("error").isNull()) << compactText(copied);
    EXPECT_EQ(sessionOf(copied).value("state").toString(), "completed");
    // The expected copy name sits in the document's folder and holds A's device id and today's ISO
    // date between "Plan" and ".docx".
    const QString copy = folder + "/Reports/Plan (conflict copy - " + kDeviceA + " - " +
                         QDate::currentDate().toString(Qt::ISODate) + ").docx";
    EXPECT_EQ(sha256(readAll(copy)), sha256(mine));
    EXPECT_EQ(sha256(readAll(folder + "/" + kFileId)), sha256(theirs));

    // A second edit in conflict takes the owner's latest version instead.
    const QJsonObject again = open();
    const QString secondPath = sessionOf(again).value("localPath").toString();
    saveAndSettle(secondPath, "my second edit");
    const QByteArray latest = document(70'000, 3);
    writeFile(folder + "/" + kFileId, latest);
    EXPECT_EQ(sessionOf(act("upload")).value("state").toString(), "conflict");
    // Taking the latest version replaces A's cached copy with the owner's bytes and returns the
    // session to "ready".
    const QJsonObject taken = act("downloadLatest");
    EXPECT_EQ(sessionOf(taken).value("state").toString(), "ready");
    EXPECT_EQ(sha256(readAll(secondPath)), sha256(latest));
    const QString secondId = sessionOf(taken).value("id").toString();
    // The newest probe B received belongs to that step: the second session's id plus "-latest".
    const QList<QJsonObject> probes = requestsOf(framesOf("b"), "in", "TEXT_PROBE_REQUEST");
    ASSERT_FALSE(probes.isEmpty());
    EXPECT_EQ(probes.last().value("session_id").toString(), secondId + "-latest");
}

}  // namespace
}  // namespace pelmar

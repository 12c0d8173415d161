// One external edit from start to end over the real sync core library and host channel, with the
// other device played by a folder in the test: the copy taken into the cache, saved changes settling
// into one "modified", the edit sent back with its version check, conflicts and their answers, the
// encrypted cache, discarding, and cache folders that come from stored rows.
#include <gtest/gtest.h>

#include <QDate>
#include <QDateTime>
#include <QJsonDocument>

#include "support/external_edit_fixture.h"

namespace pelmar {
namespace {

using namespace std::chrono_literals;
using testing::await;

using testing::ExternalEditFixture;
using testing::readAll;
using testing::sha256;
using testing::writeAll;
using ExternalEditControllerTest = ExternalEditFixture;

// Office detection and the MIME type follow the last extension regardless of case. A bare "docx"
// still counts, while a later non-Office extension or a trailing dot does not.
TEST(ExternalEditSessionTest, OfficeNamesTypesCacheNamesAndConflictNames) {
    struct Office {
        const char* name;
        bool office;
        const char* mime;
    };
    for (const Office& c :
         {Office{"Plan.DOCX", true,
                 "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
          Office{"docx", true, "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
          Office{"old.xls", true, "application/vnd.ms-excel"},
          Office{"deck.ppt", true, "application/vnd.ms-powerpoint"},
          Office{"notes.docx.txt", false, "application/octet-stream"},
          Office{"archive.docx.", false, "application/octet-stream"}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isOfficeExternalEdit(c.name), c.office);
        EXPECT_EQ(officeMimeType(c.name), c.mime);
    }
    // Each reserved path character and control character becomes '_', and "." and ".." are
    // replaced too, so a cache name can never point at a folder.
    EXPECT_EQ(externalEditCacheFileName("a<b>c:d\"e|f?g*h\\i/j\x01.docx"), "a_b_c_d_e_f_g_h_i_j_.docx");
    EXPECT_EQ(externalEditCacheFileName(".."), "__");
    EXPECT_EQ(externalEditCacheFileName("."), "_");

    struct Conflict {
        const char* fileId;
        const char* device;
        const char* name;
    };
    // The conflict suffix goes before the last extension of the final path segment, while
    // "a/.docx" has no stem and gets it appended. Reserved characters in the device id become '_',
    // for example windows-a:b becomes windows-a_b.
    for (const Conflict& c :
         {Conflict{"Reports/Plan.docx", "windows-a:b",
                   "Reports/Plan (conflict copy - windows-a_b - 2026-12-15).docx"},
          Conflict{"Plan.v2.docx", "pc", "Plan.v2 (conflict copy - pc - 2026-12-15).docx"},
          Conflict{"a/.docx", "pc", "a/.docx (conflict copy - pc - 2026-12-15)"},
          Conflict{"x/y/README", "<*>", "x/y/README (conflict copy - ___ - 2026-12-15)"}}) {
        EXPECT_EQ(externalEditConflictName(c.fileId, c.device, "2026-12-15"), c.name);
    }
}

// The check covers the JSON key order at both ends, an exact round trip, and changed(), which is
// true here because baselineHash "aa" differs from currentHash "bb".
TEST(ExternalEditSessionTest, ReadsAndWritesTheEighteenKeys) {
    ExternalEditSession session;
    session.id = "external-1-2";
    session.peerDeviceId = "windows-b";
    session.rootId = "R";
    session.fileId = "Reports/Plan.docx";
    session.fileName = "Plan.docx";
    session.mimeType = officeMimeType("Plan.docx");
    session.baseVersion = "v1";
    session.localPath = "/cache/Plan.docx";
    session.baselineHash = "aa";
    session.currentHash = "bb";
    session.state = "modified";
    session.openedAtMs = 1000;
    session.updatedAtMs = 2000;
    session.sizeBytes = 10;
    session.modifiedAtMs = 1500;
    const QByteArray text = session.toJson().toJson();
    EXPECT_TRUE(text.startsWith(R"({"id":"external-1-2","peerDeviceId":"windows-b","rootId":"R","fileId")"));
    EXPECT_TRUE(text.endsWith(R"("sizeBytes":10,"modifiedAtMs":1500,"expiresAtMs":null})"))
        << text.toStdString();
    EXPECT_EQ(ExternalEditSession::fromJson(QJsonDocument::fromJson(text).object()), session);
    EXPECT_TRUE(session.changed());

    // A missing readOnly reads as false, a null encrypted is accepted, and a numeric expiresAtMs
    // is kept.
    QJsonObject noFlags = QJsonDocument::fromJson(text).object();
    noFlags.remove("readOnly");
    noFlags.insert("encrypted", QJsonValue());
    noFlags.insert("expiresAtMs", 99);
    const ExternalEditSession read = ExternalEditSession::fromJson(noFlags);
    EXPECT_FALSE(read.readOnly);
    EXPECT_EQ(read.expiresAtMs, 99);
    // state, openedAtMs and sizeBytes are required, and a session missing any one of them throws.
    for (const char* key : {"state", "openedAtMs", "sizeBytes"}) {
        QJsonObject missing = noFlags;
        missing.remove(key);
        EXPECT_ANY_THROW(ExternalEditSession::fromJson(missing)) << key;
    }
    QJsonObject badTime = noFlags;
    // A timestamp as large as 9e15 ms is rejected rather than read.
    badTime.insert("updatedAtMs", 9e15);
    EXPECT_ANY_THROW(ExternalEditSession::fromJson(badTime));

    // copyWith replaces the state, the update time and only the named fields. Setting baselineHash
    // to the current hash "bb" makes changed() false, while localPath and openedAtMs carry over.
    const ExternalEditSession next =
        session.copyWith("completed", 3000, {.baseVersion = QString("v2"), .baselineHash = QString("bb")});
    EXPECT_EQ(next.state, "completed");
    EXPECT_EQ(next.baseVersion, "v2");
    EXPECT_FALSE(next.changed());
    EXPECT_EQ(next.localPath, session.localPath);
    EXPECT_EQ(next.openedAtMs, 1000);
}

TEST_F(ExternalEditControllerTest, StartingTakesTheDocumentIntoItsCacheAndRecordsTheSession) {
    auto edit = started();
    const ExternalEditSession& session = *edit->session();
    EXPECT_TRUE(session.id.startsWith("external-"));
    // Starting sends exactly one probe, and its id is the session's own id.
    EXPECT_EQ(remote.probeIds, QStringList{session.id});
    // The cached copy lives at cacheRoot/sessionId/fileName.
    EXPECT_EQ(session.localPath, store->cacheRoot() + u'/' + session.id + "/Plan.docx");
    EXPECT_EQ(readAll(session.localPath), QByteArray("first plan"));
    EXPECT_FALSE(QFile::exists(elsewhere.filePath("download-1"))) << "the download is not kept";
    // The fixture's remote reports a file's SHA-256 as its version, so the base version matches
    // the hash of "first plan".
    EXPECT_EQ(session.baseVersion, remote.version("Reports/Plan.docx"));
    EXPECT_EQ(session.baselineHash, sha256("first plan"));
    EXPECT_EQ(session.state, "ready");
    EXPECT_EQ(session.fileId, "Reports/Plan.docx");
    EXPECT_FALSE(edit->loading());
    EXPECT_TRUE(edit->stable());
    EXPECT_TRUE(edit->polling());
    const auto stored = recorded(session.id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, session);

    // Opening records "editing"; a view-only edit opens read-only and never uploads.
    await(edit->openExternal());
    // openExternal(true) goes through openFileWith instead of openFile.
    await(edit->openExternal(true));
    EXPECT_EQ(opened, QStringList({"openFile " + session.localPath, "openFileWith " + session.localPath}));
    EXPECT_EQ(recorded(session.id)->state, "editing");
    // started(false) starts a view-only edit. Saving it still moves the state to "modified", but
    // canUpload stays false.
    auto viewOnly = started(false);
    EXPECT_EQ(viewOnly->session()->state, "read_only");
    EXPECT_TRUE(viewOnly->session()->readOnly);
    await(viewOnly->openExternal());
    EXPECT_EQ(viewOnly->session()->state, "read_only");
    save(*viewOnly, "seen only");
    EXPECT_EQ(viewOnly->session()->state, "modified");
    EXPECT_FALSE(viewOnly->canUpload());
}

// A non-Office file is refused before any session exists, so nothing is polled.
TEST_F(ExternalEditControllerTest, StartingRefusesWhatItCannotEditAndLeavesNoCache) {
    writeAll(remote.file("notes.txt"), "text");
    RemoteEntry notes = entry("notes.txt");
    auto text = controller(true, std::nullopt, notes);
    await(text->initialize());
    EXPECT_EQ(text->error(), "Bad state: This file is not a supported Office document.");
    EXPECT_FALSE(text->session());
    EXPECT_FALSE(text->polling());

    // With only 1000 bytes reported free, the required figure in the error is twice the 10-byte
    // document plus a fixed amount, and the refusal comes before any download or cache folder.
    available = 1000;
    auto full = controller();
    await(full->initialize());
    EXPECT_EQ(full->error(),
              QStringLiteral("Bad state: Not enough storage for a recoverable edit cache. %1 bytes "
                             "are required.")
                  .arg(2 * 10 + 67'108'864));
    EXPECT_FALSE(full->session());
    EXPECT_EQ(remote.downloads, 0);
    EXPECT_TRUE(QDir(store->cacheRoot()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());

    // A probe failure's own message is shown as it is, without the "Bad state" prefix.
    available = 0;  // the host cannot tell: no check
    remote.probeFailure = P2pException("peer_offline", "The device is offline.");
    auto offline = controller();
    await(offline->initialize());
    EXPECT_EQ(offline->error(), "The device is offline.");
    EXPECT_FALSE(offline->session());
}

TEST_F(ExternalEditControllerTest,
       SavesWithinTheSettleTimeGiveOneModifiedAndSavingTheFirstContentBackGivesReady) {
    auto edit = started();
    // The recorders are cleared after the start so that only the saves below are counted.
    states.clear();
    settled.clear();
    const QString path = edit->session()->localPath;
    writeAll(path, "draft one");
    // The three writes come 150 ms apart, close enough together to settle as one change.
    QTest::qWait(150);
    writeAll(path, "draft two, longer");
    QTest::qWait(150);
    writeAll(path, "final plan");
    ASSERT_TRUE(QTest::qWaitFor([&] { return edit->stable(); }, 5000));
    // The extra wait gives any late settling check time to add a second "modified" before the
    // lists are compared.
    QTest::qWait(600);  // any check still settling would land now
    EXPECT_EQ(states, QStringList({"ready", "modified"}));
    // One settle event is expected, naming the state and the first 8 characters of the final
    // content's hash.
    EXPECT_EQ(settled, QStringList{"modified " + sha256("final plan").left(8)})
        << settled.join(", ").toStdString();
    EXPECT_EQ(edit->session()->currentHash, sha256("final plan"));
    // 10 is the byte length of "final plan".
    EXPECT_EQ(edit->session()->sizeBytes, 10);
    EXPECT_TRUE(edit->canUpload());
    EXPECT_EQ(recorded(edit->session()->id)->currentHash, sha256("final plan"));

    // Writing the baseline content back returns the session to "ready", and an upload with nothing
    // changed sends no save job.
    save(*edit, "first plan");
    EXPECT_EQ(edit->session()->state, "ready");
    EXPECT_FALSE(edit->isChanged());
    EXPECT_FALSE(edit->canUpload());
    await(edit->upload());
    EXPECT_TRUE(remote.saveJobs.isEmpty());
}

TEST_F(ExternalEditControllerTest, UploadSendsTheEditWithItsVersionAndRemovesOrKeepsTheCache) {
    auto edit = started();
    const QString folder = *edit->cacheFolder();
    save(*edit, "edited plan");
    const QString base = edit->session()->baseVersion;
    await(edit->upload());
    EXPECT_FALSE(edit->error());
    // Before saving, the upload probes with the session id plus "-verify" to compare the remote
    // version with the base.
    EXPECT_EQ(remote.probeIds.last(), edit->session()->id + "-verify");
    ASSERT_EQ(remote.saveJobs.size(), 1);
    EXPECT_TRUE(remote.saveJobs[0].startsWith("office-upload-"));
    EXPECT_EQ(readAll(remote.file("Reports/Plan.docx")), QByteArray("edited plan"));
    EXPECT_EQ(edit->session()->state, "completed");
    EXPECT_EQ(edit->session()->baseVersion, sha256("edited plan"));
    EXPECT_FALSE(edit->isChanged());
    // By default the cache folder is removed as soon as the upload completes.
    EXPECT_FALSE(QFileInfo::exists(folder)) << "removed after the upload";
    // The upload row records the old base version next to the uploaded one.
    EXPECT_EQ(row("SELECT status, base_version, uploaded_version FROM external_edit_uploads"),
              QStringList({"completed", base, sha256("edited plan")}));

    // Kept for a day: the cache stays, its removal is scheduled a day after the upload finished.
    auto kept = started();
    // With a one-day cleanup delay, the folder stays and a cleanup job is scheduled instead.
    kept->setCleanupDelay(std::chrono::seconds(ExternalEditController::kOneDaySeconds));
    save(*kept, "kept plan");
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    await(kept->upload());
    const qint64 after = QDateTime::currentMSecsSinceEpoch();
    EXPECT_EQ(kept->session()->state, "completed");
    EXPECT_TRUE(QFileInfo::exists(kept->session()->localPath));
    const QStringList cleanup =
        row("SELECT id, target_path, not_before_ms, status FROM cache_cleanup_jobs WHERE id = 'cleanup-" +
            kept->session()->id + "'");
    ASSERT_EQ(cleanup.size(), 4);
    EXPECT_EQ(cleanup[1], *kept->cacheFolder());
    // not_before_ms must fall between before and after plus 86,400,000 ms, one day after the
    // upload finished.
    EXPECT_GE(cleanup[2].toLongLong(), before + 86'400'000);
    EXPECT_LE(cleanup[2].toLongLong(), after + 86'400'000);
    EXPECT_EQ(cleanup[3], "scheduled");
    // The kept edit goes on against the new version.
    save(*kept, "kept plan, again");
    EXPECT_TRUE(kept->canUpload());
}

TEST_F(ExternalEditControllerTest, AChangeOnTheOtherDeviceIsAConflictThatNeverOverwritesIt) {
    auto edit = started();
    save(*edit, "my edit");
    // The remote file changes after the session started, so its version no longer matches the
    // base. The upload stops at the check and sends no save job.
    writeAll(remote.file("Reports/Plan.docx"), "their edit");
    await(edit->upload());
    EXPECT_EQ(edit->session()->state, "conflict");
    EXPECT_EQ(edit->conflictRemoteVersion(), sha256("their edit"));
    EXPECT_TRUE(remote.saveJobs.isEmpty());
    EXPECT_EQ(readAll(remote.file("Reports/Plan.docx")), QByteArray("their edit"));
    EXPECT_FALSE(edit->error());
    EXPECT_EQ(row("SELECT status, error FROM external_edit_uploads"),
              QStringList({"conflict", "remote_version_changed"}));
    EXPECT_EQ(row("SELECT remote_version, local_hash, status FROM external_edit_conflicts"),
              QStringList({sha256("their edit"), sha256("my edit"), "unresolved"}));

    // Cancelling keeps the edit for a later upload.
    await(edit->cancelConflict());
    EXPECT_FALSE(edit->conflictRemoteVersion());
    EXPECT_EQ(edit->session()->state, "modified");

    // The other device's answer "text_conflict" counts the same; its version follows the last ":".
    remote.changeBeforeSave = true;
    writeAll(remote.file("Reports/Plan.docx"), "first plan");
    await(edit->upload());
    EXPECT_EQ(edit->session()->state, "conflict");
    EXPECT_EQ(edit->conflictRemoteVersion(), sha256("changed during the upload"));
    remote.changeBeforeSave = false;

    // "Upload conflict copy" puts the edit beside the file.
    const QString copy = "Reports/Plan (conflict copy - windows-a_b - " +
                         QDate::currentDate().toString(Qt::ISODate) + ").docx";
    // Keeping a conflict copy uploads the edit under the new name, leaves the remote file alone,
    // completes the session and marks the conflict resolved.
    await(edit->keepConflictCopy());
    EXPECT_FALSE(edit->error());
    EXPECT_EQ(readAll(remote.file(copy)), QByteArray("my edit"));
    EXPECT_EQ(readAll(remote.file("Reports/Plan.docx")), QByteArray("changed during the upload"));
    EXPECT_EQ(edit->session()->state, "completed");
    EXPECT_EQ(row("SELECT resolution, status FROM external_edit_conflicts WHERE id LIKE 'resolved-%'"),
              QStringList({"conflict_copy", "resolved"}));
}

TEST_F(ExternalEditControllerTest, DownloadingTheLatestReplacesTheCopyAndFailedAnswersShow) {
    auto edit = started();
    save(*edit, "my edit");
    writeAll(remote.file("Reports/Plan.docx"), "their edit");
    await(edit->upload());
    ASSERT_EQ(edit->session()->state, "conflict");

    // A conflict copy that never arrived is shown, and the conflict still waits.
    remote.copyFailure = P2pException("connection_failed", "The connection to the device failed.");
    await(edit->keepConflictCopy());
    EXPECT_EQ(edit->error(), "The connection to the device failed.");
    EXPECT_EQ(edit->session()->state, "conflict");
    EXPECT_TRUE(edit->conflictRemoteVersion());
    EXPECT_FALSE(edit->busy());

    // The download probes with the session id plus "-latest", replaces the local copy, adopts the
    // remote version as the new base and clears the conflict.
    await(edit->downloadLatest());
    EXPECT_FALSE(edit->error());
    EXPECT_EQ(remote.probeIds.last(), edit->session()->id + "-latest");
    EXPECT_EQ(readAll(edit->session()->localPath), QByteArray("their edit"));
    EXPECT_EQ(edit->session()->state, "ready");
    EXPECT_EQ(edit->session()->baseVersion, sha256("their edit"));
    EXPECT_FALSE(edit->isChanged());
    EXPECT_FALSE(edit->conflictRemoteVersion());

    // Any other upload failure keeps the edit and says why.
    save(*edit, "second edit");
    // Any other save failure moves the state to "upload_failed", keeps the local edit, and logs a
    // failed row that carries the message.
    remote.saveFailure = P2pException("upload_failed", "The upload was refused.");
    await(edit->upload());
    EXPECT_EQ(edit->session()->state, "upload_failed");
    EXPECT_EQ(edit->error(), "The upload was refused.");
    EXPECT_EQ(readAll(edit->session()->localPath), QByteArray("second edit"));
    EXPECT_EQ(row("SELECT status, error FROM external_edit_uploads WHERE status = 'failed'"),
              QStringList({"failed", "The upload was refused."}));
}

TEST_F(ExternalEditControllerTest, ProtectingLeavesOnlyTheTwinAndUnlockingRestoresOnlyTheSameDocument) {
    auto edit = started();
    save(*edit, "secret edit");
    const QString path = edit->session()->localPath;
    await(edit->protectCache());
    EXPECT_FALSE(edit->error());
    // After protecting, only the .pelmar twin is left in the cache folder.
    EXPECT_EQ(QDir(*edit->cacheFolder()).entryList(QDir::Files), QStringList{"Plan.docx.pelmar"});
    // The twin's size is checked exactly, so any change to its layout shows up here.
    EXPECT_EQ(QFileInfo(edit->twinPath()).size(), 14 + 32 + 11);
    EXPECT_EQ(edit->session()->state, "protected");
    EXPECT_TRUE(recorded(edit->session()->id)->encrypted);
    EXPECT_FALSE(edit->canUpload());
    // The wait outlasts a poll, so the poll would have changed the state if it had looked at the
    // protected cache.
    QTest::qWait(300);
    EXPECT_EQ(edit->session()->state, "protected") << "the poll leaves a protected cache alone";

    // Unlocking restores the bytes, deletes the twin and returns the edit to "modified".
    await(edit->unlockCache());
    EXPECT_EQ(readAll(path), QByteArray("secret edit"));
    EXPECT_FALSE(QFile::exists(edit->twinPath()));
    EXPECT_EQ(edit->session()->state, "modified");
    EXPECT_TRUE(edit->canUpload());

    // Another edit's twin in its place decrypts under the same key, but is not this document.
    auto other = started();
    save(*other, "someone else's document");
    await(other->protectCache());
    await(edit->protectCache());
    ASSERT_TRUE(QFile::remove(edit->twinPath()));
    ASSERT_TRUE(QFile::copy(other->twinPath(), edit->twinPath()));
    await(edit->unlockCache());
    EXPECT_EQ(edit->error(), "The protected cache is not the document that was protected.");
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_TRUE(QFile::exists(edit->twinPath()));
    EXPECT_TRUE(edit->session()->encrypted);

    // Opening a protected edit unlocks it first; a failing unlock opens nothing.
    await(edit->openExternal());
    EXPECT_TRUE(opened.isEmpty());
    EXPECT_EQ(edit->error(), "The protected cache is not the document that was protected.");
    await(other->openExternal());
    EXPECT_EQ(opened, QStringList{"openFile " + other->session()->localPath});
    EXPECT_EQ(other->session()->state, "editing");
    EXPECT_EQ(readAll(other->session()->localPath), QByteArray("someone else's document"));
}

TEST_F(ExternalEditControllerTest, DiscardRemovesTheCacheAndAStoredIdNeverReachesOutsideIt) {
    auto edit = started();
    const QString folder = *edit->cacheFolder();
    // Discarding removes the cache folder and the stored row, so the session cannot be recovered
    // afterwards.
    await(edit->discard());
    EXPECT_FALSE(QFileInfo::exists(folder));
    EXPECT_EQ(edit->session()->state, "discarded");
    EXPECT_FALSE(recorded(edit->session()->id)) << "a discarded edit is no longer recoverable";

    // A recovered session whose row names a folder outside the cache is refused and nothing goes.
    writeAll(support.filePath("keep/Plan.docx"), "keep me");
    ExternalEditSession forged = *edit->session();
    for (const QString& id : {QStringLiteral(".."), QStringLiteral("../keep"), QStringLiteral("a/../..")}) {
        SCOPED_TRACE(id.toStdString());
        forged.id = id;
        forged.localPath = store->cacheRoot() + u'/' + id + "/Plan.docx";
        forged.state = "modified";
        auto resumed = controller(true, forged);
        await(resumed->initialize());
        EXPECT_EQ(resumed->error(), "Bad state: The recoverable edit cache no longer exists.");
        await(resumed->discard());
        EXPECT_EQ(readAll(support.filePath("keep/Plan.docx")), QByteArray("keep me"));
        EXPECT_TRUE(QFileInfo::exists(bridge->databasePath()));
    }
}

TEST_F(ExternalEditControllerTest, AResumedEditLooksAtItsCopyAgainAndAMissingCacheIsSaid) {
    auto first = started();
    ExternalEditSession session = *first->session();
    // The first controller is destroyed before the write, so only the resumed controller sees the
    // change, and it detects it on start.
    first.reset();
    writeAll(session.localPath, "changed while away");
    auto resumed = controller(true, session);
    await(resumed->initialize());
    EXPECT_FALSE(resumed->error());
    EXPECT_EQ(resumed->session()->state, "modified");
    EXPECT_TRUE(resumed->canUpload());

    // With the cached copy gone, resuming reports the missing cache and does not start polling.
    QFile::remove(session.localPath);
    auto gone = controller(true, session);
    await(gone->initialize());
    EXPECT_EQ(gone->error(), "Bad state: The recoverable edit cache no longer exists.");
    EXPECT_FALSE(gone->polling());
}

}  // namespace
}  // namespace pelmar

// Whole files between devices as processes: the stand-in server and test nodes on loopback, over real
// WebRTC data channels. Every moved file is compared by SHA-256; what went over the channel is read
// back from the nodes' frame logs. A node killed in the middle of a transfer leaves its partial file,
// and the transfer started again continues from it.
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
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <iostream>
#include <memory>

#include "api/pelmar_api_client.h"
#include "support/test_nodes.h"
#include "test_support/api_test_support.h"

namespace pelmar {
namespace {

using namespace std::chrono_literals;
using e2e::addRoot;
using e2e::LoggedFrame;
using e2e::sha256;
using e2e::sha256OfFile;
using e2e::TestNode;
using e2e::waitUntil;
using testing::await;

const QString kEmail = QStringLiteral("transfers@example.test");
const QString kPassword = QStringLiteral("correct horse battery");
// Devices A and B sign in to the same account, kEmail; device C is launched only under
// kGuestEmail, in the shared-folder test.
const QString kDeviceA = QStringLiteral("windows-5c5c5c5c-aaaa-4bbb-8ccc-00000000000a");
const QString kDeviceB = QStringLiteral("windows-5c5c5c5c-aaaa-4bbb-8ccc-00000000000b");
const QString kGuestEmail = QStringLiteral("guest@example.test");
const QString kDeviceC = QStringLiteral("windows-5c5c5c5c-aaaa-4bbb-8ccc-00000000000c");

// Compact JSON of an answer, streamed after a failed assertion so the log shows what the node
// replied.
QString text(const QJsonObject& object) {
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// fillRange takes a count of 32-bit words, so only size / 4 * 4 bytes are random; the remaining
// size % 4 bytes get the low bits of their own index. For 3,000,001 bytes, 750,000 words fill
// 3,000,000 bytes and byte 3,000,000 gets char(3,000,000), which is 192.
QByteArray randomBytes(qint64 size) {
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(bytes.data()), int(size / 4));
    for (qint64 i = size / 4 * 4; i < size; ++i) {
        bytes[i] = char(i);
    }
    return bytes;
}

void writeFile(const QString& path, const QByteArray& bytes) {
    // Parent folders are created first so callers can name nested paths such as "film/other.bin".
    // A failed ASSERT_TRUE below returns only from this helper; the calling test goes on, marked
    // as failed.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// The frames of one transfer id and direction, in log order.
QList<LoggedFrame> framesOfTransfer(const QList<LoggedFrame>& frames, const QString& direction,
                                    const QString& id) {
    // Direction is "in" or "out" as the callers use it. A transfer id appears on the request and
    // on every frame answering it, so this picks out one transfer's exchange from a node's whole
    // log.
    QList<LoggedFrame> out;
    for (const LoggedFrame& frame : frames) {
        if (frame.direction == direction && frame.id() == id) {
            out.append(frame);
        }
    }
    return out;
}

class FileTransfersAcrossDevices : public e2e::AcrossDevicesWithHooks {
  protected:
    void SetUp() override {
        // ASSERT_NO_FATAL_FAILURE turns a fatal failure inside startServer into a stop of SetUp,
        // so no test body runs without a server.
        ASSERT_NO_FATAL_FAILURE(startServer(QStringLiteral("Transfers"), kEmail, kPassword));
    }

    std::unique_ptr<TestNode> launch(const QString& name, const QString& deviceId,
                                     const QString& backupFolder = QString(), const QString& email = kEmail) {
        // Every node uses kPassword; the email defaults to the shared account and the backup
        // folder to an empty string.
        return launchNode(name, deviceId, email, kPassword, backupFolder);
    }

    // The ".part" files in a node's download cache.
    QStringList partFilesOf(const QString& name) const {
        QStringList parts;
        // Only the top level of the download cache is listed: the iterator is given no
        // Subdirectories flag.
        QDirIterator it(dataOf(name) + "/support/remote_downloads", {"*.part"}, QDir::Files);
        while (it.hasNext()) {
            parts.append(it.next());
        }
        return parts;
    }

    void TearDown() override {
        // Logs of a, b and c are printed even for tests that launched only a and b.
        if (HasFailure()) {
            printNodeLogs({"a", "b", "c"});
        }
    }
};

TEST_F(FileTransfersAcrossDevices,
       ADownloadArrivesSealedAndAKilledPeerLeavesAPartFileTheNextDownloadContinues) {
    // 3,000,001 bytes make 122 full chunks of 24,576 (2,998,272 bytes) and a last chunk of 1,729,
    // which is the 123 expected below.
    const QByteArray big = randomBytes(3'000'001);
    // Kept large so the second download is still running when B is killed.
    const QByteArray other = randomBytes(64'000'000);
    const QString bFolder = dir.filePath("folders/B");
    writeFile(bFolder + "/big.bin", big);
    writeFile(bFolder + "/film/other.bin", other);
    auto a = launch("a", kDeviceA);
    auto b = launch("b", kDeviceB);
    // The root id is kept: after B restarts, adding the same folder must give the same id again.
    const QString root = addRoot(*b, bFolder);

    const QJsonObject done = a->command(
        {{"cmd", "download"}, {"deviceId", kDeviceB}, {"rootId", root}, {"path", "big.bin"}}, 120000);
    ASSERT_TRUE(done.value("ok").toBool()) << text(done).toStdString();
    EXPECT_EQ(done.value("sha256").toString(), sha256(big));
    EXPECT_EQ(sha256OfFile(done.value("path").toString()), sha256(big));

    const QList<LoggedFrame> framesA = framesOf("a");
    // Exactly one request leaves A for the first file. Its offset is 0 because no partial file
    // exists yet.
    const QList<LoggedFrame> requests = e2e::framesOf(framesA, "out", "download_request");
    ASSERT_EQ(requests.size(), 1);
    const QString id = requests[0].id();
    EXPECT_EQ(requests[0].frame.value("arguments").toObject(),
              (QJsonObject{{"rootId", root}, {"path", "big.bin"}, {"offset", 0}, {"purpose", "download"}}));
    const QList<LoggedFrame> answer = framesOfTransfer(framesA, "in", id);
    // One download_start, 123 download_chunk frames and one download_end.
    ASSERT_EQ(answer.size(), 1 + 123 + 1);
    EXPECT_EQ(answer.first().type(), "download_start");
    EXPECT_EQ(answer.last().type(), "download_end");
    const QJsonObject start = answer.first().frame;
    EXPECT_EQ(start.value("size").toInteger(), 3'000'001);
    EXPECT_EQ(start.value("sha256").toString(), sha256(big));
    EXPECT_EQ(start.value("offset").toInteger(), 0);
    EXPECT_FALSE(start.value("hash").toString().isEmpty());
    const QJsonObject e2ee = start.value("e2ee").toObject();
    EXPECT_EQ(e2ee.value("required"), QJsonValue(true));
    // The key context ties the sealing key to this transfer id and to the download direction.
    EXPECT_EQ(e2ee.value("keyContext").toString(), "transfer:" + id + ":download");
    EXPECT_EQ(e2ee.value("keyEnvelope").toObject().value("encryptionVersion").toInteger(), 1);
    for (int i = 1; i <= 123; ++i) {
        const QJsonObject chunk = answer[i].frame;
        ASSERT_EQ(chunk.value("type").toString(), "download_chunk");
        // Chunk i (1-based) starts at (i - 1) * 24,576; only the 123rd is short, at 1,729 bytes.
        EXPECT_EQ(chunk.value("offset").toInteger(), qint64(i - 1) * 24'576);
        EXPECT_EQ(chunk.value("clearLength").toInteger(), i < 123 ? 24'576 : 1'729);
        EXPECT_EQ(chunk.value("encryptionVersion").toInteger(), 1);
        EXPECT_EQ(chunk.value("algorithm").toString(), "A256GCM");
    }
    // B's log holds the same frames going out.
    EXPECT_EQ(framesOfTransfer(framesOf("b"), "out", id).size(), 125);

    // B dies after about 1 MB of another file: A keeps what arrived. The file is large enough that the
    // download cannot finish between the test seeing that megabyte and the kill, even on an idle machine.
    a->send({{"cmd", "download"}, {"deviceId", kDeviceB}, {"rootId", root}, {"path", "film/other.bin"}});
    ASSERT_TRUE(
        waitUntil([&] { return e2e::framesOf(framesOf("a"), "in", "download_chunk").size() >= 123 + 42; }));
    b->process.kill();
    b->process.waitForFinished(5000);
    // The pending download must fail once B is gone, within the same long wait.
    const QJsonObject cut = a->answer(120000);
    EXPECT_FALSE(cut.value("ok").toBool()) << text(cut).toStdString();
    const QStringList parts = partFilesOf("a");
    // big.bin completed and left no .part file, so the one left behind belongs to other.bin.
    ASSERT_EQ(parts.size(), 1);
    const qint64 kept = QFileInfo(parts[0]).size();
    // More than 42 chunks may have arrived between the wait and the kill, hence only a lower
    // bound. The upper bound shows the file was not finished.
    EXPECT_GE(kept, 42 * 24'576);
    EXPECT_LT(kept, other.size());

    // B is back: the download asks from the ".part" length and ends with the whole file.
    b = launch("b", kDeviceB);
    EXPECT_EQ(addRoot(*b, bFolder), root);
    const QJsonObject resumed = a->command(
        {{"cmd", "download"}, {"deviceId", kDeviceB}, {"rootId", root}, {"path", "film/other.bin"}}, 120000);
    ASSERT_TRUE(resumed.value("ok").toBool()) << text(resumed).toStdString();
    EXPECT_EQ(sha256OfFile(resumed.value("path").toString()), sha256(other));
    const QList<LoggedFrame> asked = e2e::framesOf(framesOf("a"), "out", "download_request");
    // The resumed request asks from exactly the length the .part file had, so nothing already
    // received is asked for again.
    EXPECT_EQ(asked.last().frame.value("arguments").toObject().value("offset").toInteger(), kept);
    // The partial file is gone once the whole file has arrived.
    EXPECT_TRUE(partFilesOf("a").isEmpty());
}

TEST_F(FileTransfersAcrossDevices, AnUploadArrivesSealedAndAKilledSenderContinuesFromTheStagedLength) {
    const QString bFolder = dir.filePath("folders/B");
    QDir().mkpath(bFolder);
    // 1,000,000 bytes are 40 full chunks (983,040 bytes) plus one of 16,960, the 41 counted below.
    const QByteArray small = randomBytes(1'000'000);
    const QByteArray large = randomBytes(40'000'000);
    writeFile(dir.filePath("local/small.bin"), small);
    writeFile(dir.filePath("local/large.bin"), large);
    auto a = launch("a", kDeviceA);
    auto b = launch("b", kDeviceB);
    const QString root = addRoot(*b, bFolder);

    const QJsonObject done = a->command({{"cmd", "upload"},
                                         {"deviceId", kDeviceB},
                                         {"rootId", root},
                                         {"relativeDirectory", "in"},
                                         {"file", dir.filePath("local/small.bin")}},
                                        120000);
    ASSERT_TRUE(done.value("ok").toBool()) << text(done).toStdString();
    // A plain upload answers with an empty result object; text saves in the next test return a
    // fileVersion there.
    EXPECT_EQ(done.value("result").toObject(), QJsonObject());
    EXPECT_EQ(sha256OfFile(bFolder + "/in/small.bin"), sha256(small));
    const QList<LoggedFrame> framesA = framesOf("a");
    const QList<LoggedFrame> starts = e2e::framesOf(framesA, "out", "upload_start");
    ASSERT_EQ(starts.size(), 1);
    const QString id = starts[0].id();
    const QJsonObject arguments = starts[0].frame.value("arguments").toObject();
    EXPECT_EQ(arguments.value("size").toInteger(), 1'000'000);
    EXPECT_EQ(arguments.value("sha256").toString(), sha256(small));
    // Only the key's length is checked here. The later comparison of keys across a restart is what
    // ties it to resuming.
    EXPECT_EQ(arguments.value("resumeKey").toString().size(), 64);
    EXPECT_EQ(arguments.value("e2ee").toObject().value("keyContext").toString(),
              "transfer:" + id + ":upload");
    QStringList sent;
    for (const LoggedFrame& frame : framesOfTransfer(framesA, "out", id)) {
        sent.append(frame.type());
    }
    EXPECT_EQ(sent.count("upload_chunk"), 41);
    EXPECT_EQ(sent.first(), "upload_start");
    EXPECT_EQ(sent.last(), "upload_end");
    const QList<LoggedFrame> answers = framesOfTransfer(framesA, "in", id);
    ASSERT_EQ(answers.size(), 2);
    // The raw frame text is compared, so the field order and the absence of any other field
    // matter.
    EXPECT_EQ(answers[0].text, R"({"type":"upload_ready","id":")" + id + R"(","offset":0})");
    EXPECT_EQ(answers[1].text, R"({"type":"upload_complete","id":")" + id + R"(","result":{}})");

    // A dies in the middle of a large upload; started again, it continues from B's staged copy. The
    // kill waits for what B has staged: chunks A has sent may still be on their way and die with A.
    a->send({{"cmd", "upload"},
             {"deviceId", kDeviceB},
             {"rootId", root},
             {"relativeDirectory", "in"},
             {"file", dir.filePath("local/large.bin")}});
    // The longest staged file wins, and 0 is returned while no staged file exists yet.
    const auto stagedOnB = [&] {
        qint64 longest = 0;
        QDirIterator it(bFolder + "/.pelmar-staging", {"upload-*.part"}, QDir::Files);
        while (it.hasNext()) {
            longest = std::max(longest, QFileInfo(it.next()).size());
        }
        return longest;
    };
    // 200 * 24,576 = 4,915,200 bytes must already be staged on B, not merely sent by A, before A
    // is killed.
    ASSERT_TRUE(waitUntil([&] { return stagedOnB() >= 200 * 24'576; }));
    a->process.kill();
    a->process.waitForFinished(5000);
    // The final file appears only on completion; a killed upload leaves only the staging copy.
    EXPECT_FALSE(QFileInfo::exists(bFolder + "/in/large.bin"));
    a = launch("a", kDeviceA);
    // The wait is longer than elsewhere because 40 MB may still have to cross the channel.
    const QJsonObject resumed = a->command({{"cmd", "upload"},
                                            {"deviceId", kDeviceB},
                                            {"rootId", root},
                                            {"relativeDirectory", "in"},
                                            {"file", dir.filePath("local/large.bin")}},
                                           240000);
    ASSERT_TRUE(resumed.value("ok").toBool()) << text(resumed).toStdString();
    EXPECT_EQ(sha256OfFile(bFolder + "/in/large.bin"), sha256(large));
    const QList<LoggedFrame> readies = e2e::framesOf(framesOf("a"), "in", "upload_ready");
    // The last upload_ready answers the resumed start. Its offset is B's staged length, at least
    // what was waited for and a whole number of chunks.
    const qint64 staged = readies.last().frame.value("offset").toInteger();
    EXPECT_GE(staged, 200 * 24'576);
    EXPECT_EQ(staged % 24'576, 0);
    // B's received upload_starts are small.bin first, then the interrupted large upload, so index
    // 1 is the one that was cut off. Equal resume keys let B match the new upload to its staged
    // copy.
    EXPECT_EQ(e2e::framesOf(framesOf("a"), "out", "upload_start")
                  .last()
                  .frame.value("arguments")
                  .toObject()
                  .value("resumeKey"),
              e2e::framesOf(framesOf("b"), "in", "upload_start")[1]
                  .frame.value("arguments")
                  .toObject()
                  .value("resumeKey"));
}

TEST_F(FileTransfersAcrossDevices, PhoneBackupsAndTextSavesLandWhereAndAsTheyShould) {
    const QString bFolder = dir.filePath("folders/B");
    const QString backup = dir.filePath("backup");
    // This folder is passed to B at launch and receives the managed backups.
    QDir().mkpath(backup);
    writeFile(bFolder + "/notes/today.md", "first text");
    writeFile(dir.filePath("local/IMG_0001.jpg"), randomBytes(70'000));
    writeFile(dir.filePath("local/today.md"), "second text");
    auto a = launch("a", kDeviceA);
    auto b = launch("b", kDeviceB, backup);
    const QString root = addRoot(*b, bFolder);

    // The root is the managed backup of device B, and the relative directory contains a ".."
    // component.
    const QJsonObject backedUp = a->command({{"cmd", "upload"},
                                             {"deviceId", kDeviceB},
                                             {"rootId", "managed-backup:" + kDeviceB},
                                             {"relativeDirectory", "DCIM/../Camera"},
                                             {"file", dir.filePath("local/IMG_0001.jpg")}},
                                            120000);
    ASSERT_TRUE(backedUp.value("ok").toBool()) << text(backedUp).toStdString();
    // The copy lands under the uploading device's id and a fixed folder name. The ".." component
    // is stored as "_" rather than leaving DCIM.
    EXPECT_EQ(sha256OfFile(backup + "/" + kDeviceA + "/선택한 사진/DCIM/_/Camera/IMG_0001.jpg"),
              sha256OfFile(dir.filePath("local/IMG_0001.jpg")));

    // Each save sends text_save mode with the version it expects the file to have on B. The job id
    // is "job-" plus that version's first 8 characters.
    const auto save = [&](const QString& expected) {
        return a->command({{"cmd", "upload"},
                           {"deviceId", kDeviceB},
                           {"rootId", root},
                           {"relativeDirectory", "notes"},
                           {"file", dir.filePath("local/today.md")},
                           {"extraArguments", QJsonObject{{"mode", "text_save"},
                                                          {"fileId", "notes/today.md"},
                                                          {"expectedVersion", expected},
                                                          {"jobId", "job-" + expected.left(8)},
                                                          {"historyRetentionDays", 30},
                                                          {"historyMaxVersions", 10}}}},
                          120000);
    };
    // The expected version does not match the file on B, so B refuses the save with text_conflict.
    const QJsonObject stale = save("0000000000000000000000000000000000000000000000000000000000000000");
    EXPECT_FALSE(stale.value("ok").toBool());
    EXPECT_EQ(stale.value("error").toObject().value("code").toString(), "text_conflict");
    // The same code travels in B's upload_error frame, with a human message.
    const QJsonObject error = e2e::framesOf(framesOf("a"), "in", "upload_error").last().frame;
    EXPECT_EQ(error.value("code").toString(), "text_conflict");
    EXPECT_TRUE(error.value("message").toString().startsWith("The file changed on this device: "));

    const QJsonObject listing =
        a->command({{"cmd", "list"}, {"deviceId", kDeviceB}, {"rootId", root}, {"path", "notes"}});
    // notes holds only today.md, so the first entry's hash is the file's current version.
    const QString version = listing.value("entries").toArray()[0].toObject().value("hash").toString();
    const QJsonObject saved = save(version);
    ASSERT_TRUE(saved.value("ok").toBool()) << text(saved).toStdString();
    // A successful save returns the file's new version, different from the one it replaced.
    const QString newVersion = saved.value("result").toObject().value("fileVersion").toString();
    EXPECT_FALSE(newVersion.isEmpty());
    EXPECT_NE(newVersion, version);
    QFile file(bFolder + "/notes/today.md");
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The file on B now holds the uploaded text instead of "first text".
    EXPECT_EQ(file.readAll(), "second text");
}

// C belongs to another account; B shares folder R with it (view, download, upload within a quota and
// for jpg only) and N for viewing only, and S not at all. B looks up C's keys through the folder to
// seal what it serves, and reports C's uploads to the server, whose total counts against the quota.
TEST_F(FileTransfersAcrossDevices, AnotherAccountsDeviceMovesFilesSealedInASharedFolderWithinItsRights) {
    // A second account is registered directly against the server, and C is launched under it.
    PelmarApiClient guestClient(serverUrl, 10000ms);
    await(guestClient.registerAccount(QStringLiteral("Guest"), kGuestEmail, kPassword));
    const QByteArray shared = randomBytes(500'000);
    writeFile(dir.filePath("folders/R/shared.bin"), shared);
    writeFile(dir.filePath("folders/N/view-only.txt"), "look, do not take");
    writeFile(dir.filePath("folders/S/secret.bin"), randomBytes(1'000));
    auto b = launch("b", kDeviceB);
    auto c = launch("c", kDeviceC, QString(), kGuestEmail);
    const QString r = addRoot(*b, dir.filePath("folders/R"));
    const QString n = addRoot(*b, dir.filePath("folders/N"));
    const QString s = addRoot(*b, dir.filePath("folders/S"));
    // Both shares can view and never edit. Of the quota of 101,000 bytes, 1,000 count as already
    // used, and only jpg files are allowed.
    const auto rights = [](bool download, bool upload) {
        return QJsonObject{{"canView", true},
                           {"canDownload", download},
                           {"canEdit", false},
                           {"canUpload", upload},
                           {"uploadQuotaBytes", 101'000},
                           {"uploadedBytes", 1'000},
                           {"allowedExtensions", QJsonArray{"jpg"}}};
    };
    // R gets download and upload, N only viewing; S is never shared.
    postTest("/test/shares",
             {{"folderPublicId", r}, {"email", kGuestEmail}, {"permissions", rights(true, true)}});
    postTest("/test/shares",
             {{"folderPublicId", n}, {"email", kGuestEmail}, {"permissions", rights(false, false)}});

    const QJsonObject connected =
        c->command({{"cmd", "connect"}, {"deviceId", kDeviceB}, {"folderPublicId", r}});
    ASSERT_TRUE(connected.value("ok").toBool()) << text(connected).toStdString();
    // C connects to B through the shared folder R, not as a device of its own account.
    EXPECT_FALSE(connected.value("sameAccount").toBool());

    // A download sealed for C's key.
    const QJsonObject done = c->command(
        {{"cmd", "download"}, {"deviceId", kDeviceB}, {"rootId", r}, {"path", "shared.bin"}}, 120000);
    ASSERT_TRUE(done.value("ok").toBool()) << text(done).toStdString();
    EXPECT_EQ(sha256OfFile(done.value("path").toString()), sha256(shared));
    // B logs exactly one incoming request, and its peer is C.
    const QList<LoggedFrame> served = e2e::framesOf(framesOf("b"), "in", "download_request");
    ASSERT_EQ(served.size(), 1);
    EXPECT_EQ(served[0].peerDeviceId, kDeviceC);
    const QString downloadId = served[0].id();
    const QList<LoggedFrame> answer = framesOfTransfer(framesOf("c"), "in", downloadId);
    // 500,000 bytes are 20 full chunks (491,520 bytes) plus one of 8,480, so index 21 is the last
    // chunk.
    ASSERT_EQ(answer.size(), 1 + 21 + 1);
    EXPECT_EQ(answer.first().frame.value("e2ee").toObject().value("keyContext").toString(),
              "transfer:" + downloadId + ":download");
    EXPECT_EQ(answer[21].frame.value("clearLength").toInteger(), 500'000 - 20 * 24'576);
    EXPECT_EQ(answer[21].frame.value("algorithm").toString(), "A256GCM");
    EXPECT_EQ(answer.last().type(), "download_end");

    // Uploads in the order they run: the server's totals count against the quota of 101,000 bytes.
    struct Upload {
        const char* what;
        QString fileName;
        qint64 size;
        bool refuseAccounting;
        QString code;  // empty: accepted
        QString message;
    };
    // The total starts at 1,000, and IMG.JPG brings it to 61,000, so the extension check ignores
    // case. photo.JPEG is refused because jpeg is not jpg. The refused report is not counted:
    // 61,000 + 40,001 would exceed 101,000, while 61,000 + 40,000 reaches it exactly and is
    // accepted.
    const QList<Upload> uploads = {
        {"an accepted jpg: the server's total becomes 61,000", "IMG.JPG", 60'000, false, {}, {}},
        {"an extension the share does not allow", "photo.JPEG", 10, false, "upload_failed",
         "This file extension is not allowed by the share."},
        {"the server refusing the usage report", "refused.jpg", 10'000, true, "upload_accounting_failed",
         "The server rejected shared-folder upload accounting: The shared folder's upload quota is used up."},
        {"one byte past the quota", "over.jpg", 40'001, false, "upload_failed",
         "The share upload quota would be exceeded."},
        {"exactly up to the quota", "exact.jpg", 40'000, false, {}, {}},
    };
    for (const Upload& upload : uploads) {
        const QString local = dir.filePath("local/" + upload.fileName);
        writeFile(local, randomBytes(upload.size));
        // The server's refusal flag is set before every upload, so it is off again after
        // refused.jpg.
        postTest("/test/shares/" + r + "/upload-usage", {{"refuse", upload.refuseAccounting}});
        const QJsonObject answered = c->command({{"cmd", "upload"},
                                                 {"deviceId", kDeviceB},
                                                 {"rootId", r},
                                                 {"relativeDirectory", "from-guest"},
                                                 {"file", local}},
                                                120000);
        const QString placed = dir.filePath("folders/R/from-guest/" + upload.fileName);
        if (upload.code.isEmpty()) {
            EXPECT_TRUE(answered.value("ok").toBool()) << upload.what << ": " << text(answered).toStdString();
            EXPECT_EQ(sha256OfFile(placed), sha256OfFile(local)) << upload.what;
        } else {
            EXPECT_EQ(e2e::errorCode(answered), upload.code) << upload.what;
            EXPECT_EQ(e2e::errorMessage(answered), upload.message) << upload.what;
            // No refused upload leaves a file in the shared folder.
            EXPECT_FALSE(QFileInfo::exists(placed)) << upload.what;
        }
    }
    const QList<LoggedFrame> starts = e2e::framesOf(framesOf("c"), "out", "upload_start");
    ASSERT_FALSE(starts.isEmpty());
    // C's first upload_start is the accepted IMG.JPG.
    const QString uploadId = starts[0].id();
    EXPECT_EQ(
        starts[0].frame.value("arguments").toObject().value("e2ee").toObject().value("keyContext").toString(),
        "transfer:" + uploadId + ":upload");
    const QList<LoggedFrame> uploadAnswers = framesOfTransfer(framesOf("c"), "in", uploadId);
    ASSERT_EQ(uploadAnswers.size(), 2);
    EXPECT_EQ(uploadAnswers[0].text, R"({"type":"upload_ready","id":")" + uploadId + R"(","offset":0})");
    EXPECT_EQ(uploadAnswers[1].text, R"({"type":"upload_complete","id":")" + uploadId + R"(","result":{}})");

    // A right the share does not grant: B refuses with its texts.
    const QJsonObject noDownload = c->command(
        {{"cmd", "download"}, {"deviceId", kDeviceB}, {"rootId", n}, {"path", "view-only.txt"}}, 60000);
    EXPECT_FALSE(noDownload.value("ok").toBool());
    EXPECT_EQ(e2e::errorMessage(noDownload), "This connection does not have download permission.");
    const QJsonObject noUpload = c->command(
        {{"cmd", "upload"}, {"deviceId", kDeviceB}, {"rootId", n}, {"file", dir.filePath("local/exact.jpg")}},
        60000);
    EXPECT_EQ(e2e::errorMessage(noUpload), "This connection does not have upload permission.");
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("folders/N/exact.jpg")));

    // A folder not shared: the server neither connects C to it nor hands out B's key for it, so
    // nothing of it reaches B.
    const QJsonObject unsharedDownload = c->command(
        {{"cmd", "download"}, {"deviceId", kDeviceB}, {"rootId", s}, {"path", "secret.bin"}, {"size", 1'000}},
        60000);
    EXPECT_EQ(e2e::errorCode(unsharedDownload), "forbidden") << text(unsharedDownload).toStdString();
    const QJsonObject unsharedUpload = c->command(
        {{"cmd", "upload"}, {"deviceId", kDeviceB}, {"rootId", s}, {"file", dir.filePath("local/exact.jpg")}},
        60000);
    EXPECT_EQ(e2e::errorCode(unsharedUpload), "share_folder_not_found") << text(unsharedUpload).toStdString();
    // S's id appears in none of B's frames, confirming that no request for it reached B.
    for (const LoggedFrame& frame : framesOf("b")) {
        EXPECT_FALSE(frame.text.contains(s)) << frame.text.left(200).toStdString();
    }
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("folders/S/exact.jpg")));
}

TEST_F(FileTransfersAcrossDevices, TwoDownloadsOfOneFileAtOnceSendOneRequest) {
    const QByteArray bytes = randomBytes(2'000'000);
    const QString bFolder = dir.filePath("folders/B");
    writeFile(bFolder + "/twice.bin", bytes);
    auto a = launch("a", kDeviceA);
    auto b = launch("b", kDeviceB);
    const QString root = addRoot(*b, bFolder);
    const QJsonObject done = a->command({{"cmd", "download"},
                                         {"deviceId", kDeviceB},
                                         {"rootId", root},
                                         {"path", "twice.bin"},
                                         {"parallel", 2}},
                                        120000);
    ASSERT_TRUE(done.value("ok").toBool()) << text(done).toStdString();
    EXPECT_EQ(done.value("sha256").toString(), sha256(bytes));
    EXPECT_EQ(e2e::framesOf(framesOf("a"), "out", "download_request").size(), 1);
}

}  // namespace
}  // namespace pelmar

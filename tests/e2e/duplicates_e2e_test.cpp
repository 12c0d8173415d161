// Duplicate files across devices of one account, as processes: the stand-in server and test nodes
// over real WebRTC on loopback. A holds a root with a file and its copy, B holds that root's replica
// through the folder sync; A asks B for its fingerprint manifest, scans with it and cleans up its own
// copy. A device whose reply speaks for A's files is answered with what the test gave it and leaves
// nothing in A's scan.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include "support/syncing_devices.h"
#include "support/test_nodes.h"

namespace pelmar {
namespace {

using e2e::addRoot;
using e2e::compactText;
using e2e::sha256;
using e2e::sha256OfFile;
using e2e::TestNode;

const QString kEmail = QStringLiteral("duplicates@example.test");
const QString kPassword = QStringLiteral("correct horse battery");
const QString kDeviceA = QStringLiteral("windows-d0b1e500-aaaa-4bbb-8ccc-00000000000a");
const QString kDeviceB = QStringLiteral("windows-d0b1e500-aaaa-4bbb-8ccc-00000000000b");
const QString kDeviceC = QStringLiteral("windows-d0b1e500-aaaa-4bbb-8ccc-00000000000c");

void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(file.write(bytes), bytes.size());
}

QStringList pathsOf(const QJsonObject& manifest) {
    QStringList paths;
    for (const QJsonValue& file : manifest.value("files").toArray()) {
        paths.append(file.toObject().value("relativePath").toString());
    }
    paths.sort();
    return paths;
}

class DuplicatesAcrossDevices : public e2e::SyncingAcrossDevices {
  protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(startAccount(QStringLiteral("Duplicates"), kEmail, kPassword)); }

    static QJsonObject syncCore(TestNode& node, const QString& action, const QJsonObject& arguments) {
        const QJsonObject answer =
            node.command({{"cmd", "sync-core"}, {"action", action}, {"arguments", arguments}});
        EXPECT_TRUE(answer.value("ok").toBool()) << compactText(answer);
        return answer.value("data").toObject();
    }

    // A's request to `device` as the duplicate finder sends it.
    static QJsonObject askFingerprints(TestNode& from, const QString& device, const QString& rootId) {
        return from.command({{"cmd", "rpc"},
                             {"deviceId", device},
                             {"operation", "DUPLICATE_FINGERPRINT_REQUEST"},
                             {"arguments", QJsonObject{{"device_id", device}, {"root_id", rootId}}}},
                            90000);
    }

    std::unique_ptr<TestNode> a;
    std::unique_ptr<TestNode> b;
};

TEST_F(DuplicatesAcrossDevices, APeersCopiesJoinTheScanAndOnlyTheLocalCopyIsTrashed) {
    const QByteArray photo(2048, 'p');
    a = launchSyncing("a", kDeviceA);
    b = launchSyncing("b", kDeviceB);
    ASSERT_TRUE(a->isReady() && b->isReady());
    const QString folder = dir.filePath(QStringLiteral("folders/T"));
    ASSERT_NO_FATAL_FAILURE(writeFile(folder + "/a.jpg", photo));
    ASSERT_NO_FATAL_FAILURE(writeFile(folder + "/copy/a.jpg", photo));
    const QString rootA = addRoot(*a, folder);
    ASSERT_FALSE(rootA.isEmpty());
    ASSERT_NO_FATAL_FAILURE(startSyncHost("a"));
    const QString replica = replicaOf("b", rootA);
    ASSERT_TRUE(e2e::waitUntil(
        [&] {
            return sha256OfFile(replica + "/a.jpg") == sha256(photo) &&
                   sha256OfFile(replica + "/copy/a.jpg") == sha256(photo);
        },
        90000, 100));

    // B answers for the replica it holds of A's root, under its own id.
    QJsonObject manifest;
    ASSERT_TRUE(e2e::waitUntil(
        [&] {
            const QJsonObject answer = askFingerprints(*a, kDeviceB, rootA);
            manifest = answer.value("result").toObject();
            return answer.value("ok").toBool() && pathsOf(manifest) == QStringList{"a.jpg", "copy/a.jpg"};
        },
        90000, 500))
        << compactText(manifest);
    EXPECT_EQ(manifest.value("deviceId").toString(), kDeviceB);
    bool asked = false;
    for (const e2e::LoggedFrame& frame : e2e::framesOf(framesOf("b"), "in", "rpc_request")) {
        if (frame.frame.value("operation").toString() == "DUPLICATE_FINGERPRINT_REQUEST") {
            asked = true;
            EXPECT_EQ(frame.frame.value("arguments").toObject(),
                      (QJsonObject{{"device_id", kDeviceB}, {"root_id", rootA}}));
        }
    }
    EXPECT_TRUE(asked);

    // A device of the account that answers with A's own files in A's name.
    const QJsonObject posing = syncCore(*a, "duplicateFingerprintManifest",
                                        QJsonObject{{"localDeviceId", kDeviceA}, {"rootId", rootA}});
    ASSERT_EQ(pathsOf(posing), (QStringList{"a.jpg", "copy/a.jpg"}));
    const QString replyFile = dir.filePath(QStringLiteral("posing-manifest.json"));
    {
        QFile file(replyFile);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QJsonDocument(posing).toJson());
    }
    auto c = std::make_unique<TestNode>();
    c->launch({serverUrl, kEmail, kPassword, kDeviceC, dataOf("c"), {}, frameLogOf("c"), {}, {}, {}, {}, 0,
               replyFile});
    ASSERT_TRUE(c->isReady()) << compactText(c->ready);
    const QJsonObject posed = askFingerprints(*a, kDeviceC, rootA);
    ASSERT_TRUE(posed.value("ok").toBool()) << compactText(posed);
    EXPECT_EQ(posed.value("result").toObject(), posing);

    // A's scan with both replies: B's two copies join the group as remote ones; C's reply, which
    // names A, adds nothing and makes nothing local.
    const QJsonObject scan = syncCore(
        *a, "scanDuplicates",
        QJsonObject{{"localDeviceId", kDeviceA},
                    {"rootId", rootA},
                    {"remoteManifests", QJsonArray{manifest, posed.value("result").toObject()}}});
    const QJsonArray groups = scan.value("groups").toArray();
    ASSERT_EQ(groups.size(), 1) << compactText(scan);
    QStringList files;
    for (const QJsonValue& value : groups[0].toObject().value("files").toArray()) {
        const QJsonObject file = value.toObject();
        files.append(file.value("deviceId").toString().right(1) + ":" + file.value("relativePath").toString() +
                     (file.value("isLocal").toBool() ? ":local" : ":remote"));
    }
    files.sort();
    EXPECT_EQ(files, (QStringList{"a:a.jpg:local", "a:copy/a.jpg:local", "b:a.jpg:remote", "b:copy/a.jpg:remote"}));

    // The cleanup rechecks both of A's copies and trashes the marked one; B's replica is A's to
    // change only through the folder sync.
    const QString keyOf = kDeviceA + ":" + rootA + ":";
    const QJsonObject cleaned =
        syncCore(*a, "cleanupDuplicates",
                 QJsonObject{{"localDeviceId", kDeviceA},
                             {"duplicateGroupId", groups[0].toObject().value("id")},
                             {"originalFileKey", keyOf + "a.jpg"},
                             {"removeFileKeys", QJsonArray{keyOf + "copy/a.jpg"}}});
    EXPECT_EQ(cleaned.value("removed").toInt(), 1) << compactText(cleaned);
    EXPECT_EQ(cleaned.value("failed").toInt(), 0);
    EXPECT_FALSE(QFile::exists(folder + "/copy/a.jpg"));
    EXPECT_EQ(sha256OfFile(folder + "/a.jpg"), sha256(photo));
    ASSERT_TRUE(c->command({{"cmd", "quit"}}).value("ok").toBool());
}

}  // namespace
}  // namespace pelmar

// Whole files between two peer services in one process: A asks, B answers over the real file provider
// and sync core. Their channels are joined by a queue on the event loop that records every frame and
// hands it to the receiving side's dispatcher, so frames are handled in the order a session keeps.
// Each side has its own real device identity; the key lookup that would ask the server answers with
// the other side's public key.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include "files/desktop_p2p_file_provider.h"
#include "files/p2p_file_transfers.h"
#include "peer/e2ee_key_manager.h"
#include "peer/p2p_data_channel_service.h"
#include "test_support/test_peer_files.h"
#include "api/pelmar_api_client.h"
#include "test_support/memory_secret_store.h"
#include "test_support/qt_application.h"
#include "test_support/task_outcome.h"

namespace pelmar {
namespace {

using namespace std::chrono_literals;
using testing::finishTask;
using testing::memorySecretStore;

// Fills size bytes one at a time from the global generator, each in 0..255; size 0 gives an empty
// array.
QByteArray randomBytes(qint64 size) {
    QByteArray bytes(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i) {
        bytes[i] = char(QRandomGenerator::global()->bounded(256));
    }
    return bytes;
}

// Lowercase hex SHA-256 of the bytes, used to compare file contents and as the version text of
// entries.
QString sha256Of(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// Returns an empty array when the file cannot be opened, so a missing file never equals non-empty
// expected bytes.
QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Creates the parent folders first; the ASSERT ends only this helper when opening fails.
void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// Code and message of a failed task; errors other than P2pException get the code "other".
struct Failure {
    std::string code;
    std::string message;
};

// Rethrows the error to read its P2pException code and message.
Failure failureOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const P2pException& e) {
        return {e.code().toStdString(), e.message().toStdString()};
    } catch (const std::exception& e) {
        return {"other", e.what()};
    }
}

// A downloads and uploads through its transfer service, and B answers through the provider on one
// sync-core root. Each side seals with its own key manager, and every frame goes through deliver.
class P2pFileTransfersTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // cacheA is handed to A as its support folder.
        ASSERT_TRUE(support.isValid() && elsewhere.isValid() && cacheA.isValid());
        bridge = std::make_shared<SyncCoreBridge>(
            SyncCoreBridge::create(support.path(), QString::fromLocal8Bit(qgetenv("PELMAR_BIN_DIR"))));
        rootFolder = elsewhere.filePath("R");
        backupFolder = elsewhere.filePath("Backup");
        ASSERT_TRUE(QDir().mkpath(rootFolder));
        // The root starts empty and unscanned; each test writes the files it needs.
        root = bridge->registerRoot(rootFolder).id;
        // The backup folder lookup always answers backupFolder, and each backup refresh is counted
        // in backupRefreshes.
        provider = std::make_unique<DesktopP2pFileProvider>(
            bridge, "windows-b", [this] { return std::optional<QString>(backupFolder); },
            [this]() -> QCoro::Task<> {
                ++backupRefreshes;
                co_return;
            });
        api = std::make_unique<PelmarApiClient>(QUrl("http://127.0.0.1:9/pelmar"), 2000ms);
        a = std::make_unique<testing::TestPeerFiles>(*api, "windows-a", nullptr);
        b = std::make_unique<testing::TestPeerFiles>(*api, "windows-b", provider.get());
        // Each device has its own key manager over an in-memory secret store. The public agreement
        // keys are read once, and each side's lookup answers with the other side's key whatever
        // device it is asked about.
        keysA = std::make_shared<E2eeKeyManager>("windows-a", memorySecretStore());
        keysB = std::make_shared<E2eeKeyManager>("windows-b", memorySecretStore());
        a->transfers()->useKeyManager(keysA);
        b->transfers()->useKeyManager(keysB);
        const QString agreementA = finishTask(keysA->agreementPublicKey()).get();
        const QString agreementB = finishTask(keysB->agreementPublicKey()).get();
        a->transfers()->usePeerKeyLookup([agreementB](QString, std::optional<QString>) -> QCoro::Task<QJsonObject> {
            co_return QJsonObject{{"agreementPublicKey", agreementB}};
        });
        b->transfers()->usePeerKeyLookup([agreementA](QString, std::optional<QString>) -> QCoro::Task<QJsonObject> {
            co_return QJsonObject{{"agreementPublicKey", agreementA}};
        });
        // A's transfer service keeps its files in cacheA.
        a->transfers()->useSupportFolder(cacheA.path());
        // A 1 ms retry unit keeps retries from slowing the tests; uploadReady and uploadComplete
        // bound how long A waits for B's ready and complete answers.
        FileTransfers::TransferLimits limits;
        limits.retryUnit = 1ms;
        limits.uploadReady = 3s;
        limits.uploadComplete = 10s;
        a->transfers()->useTransferLimits(limits);
        link();
        // Each connect records "wake/operation", e.g. "download/download_request", then runs
        // onConnect and only then reads toB, so a hook that calls link hands out the new session.
        a->requests()->useSessionSource(LinkSessionSource{
            [this](QString, std::optional<QString>, QString wake, QString operation,
                   bool) -> QCoro::Task<LinkSessionPointer> {
                connects.append(wake + "/" + operation);
                if (onConnect) {
                    onConnect();
                }
                LinkSessionPointer session = toB;
                co_return session;
            },
            [this](QString deviceId, std::optional<QString>) -> QCoro::Task<> {
                reconnects.append(deviceId);
                co_return;
            }});
    }

    // A new connection between A and B; B's end carries the rights that B granted A.
    void link() {
        // Every link gets a new id, connection-1, connection-2 and so on, so transfers of an ended
        // connection are told apart from new ones.
        ++connectionNumber;
        toB = std::make_shared<LinkSession>();
        atB = std::make_shared<LinkSession>();
        // Both ends of this connection read one shared flag, which dropConnection clears. Sessions
        // of an older link keep their own flag, so a new link never revives them.
        auto active = std::make_shared<bool>(true);
        linkActive = active;
        for (const auto& end : {toB, atB}) {
            end->connectionId = QStringLiteral("connection-%1").arg(connectionNumber);
            end->isActive = [active] { return *active; };
            end->isChannelOpen = [active] { return *active; };
            end->bufferedAmount = [] { return qint64(0); };
        }
        toB->peerDeviceId = "windows-b";
        atB->peerDeviceId = "windows-a";
        atB->sameAccount = true;
        // B's end starts with every right, including upload, for the same account and no scope.
        atB->canView = atB->canDownload = atB->canUpload = atB->canEdit = true;
        // B's transfer reports are collected as JSON; a missing failure code becomes null.
        atB->reportTransfer = [this](const QString& name, qint64 size, bool ok,
                                     const std::optional<QString>& code) {
            reports.append(QJsonObject{{"fileName", name},
                                       {"fileSize", size},
                                       {"succeeded", ok},
                                       {"failureCode", code ? QJsonValue(*code) : QJsonValue()}});
        };
        // Frames from A are logged in framesToB and handled through B's dispatcher on atB; replies
        // go the other way on toB.
        toB->sendText = [this](const QByteArray& text) { deliver(text, framesToB, b.get(), atB, dispatchB); };
        atB->sendText = [this](const QByteArray& text) { deliver(text, framesToA, a.get(), toB, dispatchA); };
    }

    void deliver(const QByteArray& text, QList<QJsonObject>& log, testing::TestPeerFiles* to,
                 std::shared_ptr<LinkSession> session, P2pMessageDispatcher& dispatcher) {
        // The frame is a mutable copy, so tamper can change it before it is logged and delivered.
        QJsonObject frame = QJsonDocument::fromJson(text).object();
        // Copies: a hook may replace itself while it runs.
        if (const auto hook = tamper) {
            hook(frame);
        }
        // Logged after tampering, so the log shows what the receiver gets; afterFrame sees the
        // frame after logging and before the receiver handles it.
        log.append(frame);
        if (const auto hook = afterFrame) {
            hook(frame);
        }
        // Handling is queued on the receiver's requests object and then passed to its dispatcher
        // with the frame type; the error sink ignores failures, and tests check frames and
        // outcomes instead.
        QTimer::singleShot(0, to->requests(), [to, session, frame, &dispatcher] {
            dispatcher.dispatch([to, session, frame]() { return to->handle(session, frame); },
                                frame.value("type").toString(), [](std::exception_ptr) {});
        });
    }

    // Ends the current connection as the session layer does when the peer goes away.
    void dropConnection() {
        *linkActive = false;
        // After the shared flag makes both ends inactive, both peers end their side of the current
        // connection with the same interrupted error.
        const P2pException error(p2p_errors::kConnectionInterrupted,
                                 "The remote connection was interrupted.");
        a->endConnection(toB->connectionId, error);
        b->endConnection(atB->connectionId, error);
    }

    // Writes the bytes under the root and returns an entry for them with path, name, size and
    // their SHA-256 as hash.
    RemoteEntry entryOf(const QString& relative, const QByteArray& bytes) {
        writeFile(rootFolder + "/" + relative, bytes);
        RemoteEntry entry;
        entry.relativePath = relative;
        entry.name = QFileInfo(relative).fileName();
        entry.size = bytes.size();
        entry.hash = sha256Of(bytes);  // any version text names the cache entry
        return entry;
    }

    // Keeps the frames of one type in their logged order.
    QList<QJsonObject> framesOfType(const QList<QJsonObject>& frames, const QString& type) const {
        QList<QJsonObject> out;
        for (const QJsonObject& frame : frames) {
            if (frame.value("type").toString() == type) {
                out.append(frame);
            }
        }
        return out;
    }

    // The cache path A uses for this entry from windows-b on this root, plus ".part"; chopped(5)
    // strips that suffix to give the complete file's path.
    QString partPathOf(const RemoteEntry& entry) const {
        return a->transfers()->downloadCacheFolder() + "/" + remoteDownloadCacheName("windows-b", root, entry) + ".part";
    }

    // Sends a raw upload start to B on the current connection, sealed for B as a device would.
    void sendUploadStart(const QString& id, QJsonObject arguments) {
        // A fresh file key per id, kept in fileKeys so sendUploadChunk encrypts with the same key.
        const QByteArray key = E2eeKeyManager::newFileKey();
        fileKeys.insert(id, key);
        // The context names the transfer id and direction, as A's own uploads announce it.
        const QString context = "transfer:" + id + ":upload";
        // The key is sealed to B's public agreement key.
        const E2eeKeyEnvelope envelope =
            E2eeKeyManager::sealKey(key, context, finishTask(keysB->agreementPublicKey()).get());
        arguments.insert("e2ee", QJsonObject{{"required", true},
                                             {"keyContext", context},
                                             {"keyEnvelope", envelope.toJson().toJsonValue()}});
        // Sent through toB, so the frame is logged and handled by B exactly as A's frames are,
        // without A's transfer service.
        toB->sendText(
            QJsonDocument(QJsonObject{{"type", "upload_start"}, {"id", id}, {"arguments", arguments}})
                .toJson(QJsonDocument::Compact));
    }
    void sendUploadChunk(const QString& id, qint64 offset, const QByteArray& clear) {
        // Encrypts with the id's key, binding offset and id; the frame adds the clear length and
        // the CRC32 of the clear bytes.
        const E2eeEncryptedChunk sealed = E2eeKeyManager::encryptChunk(clear, fileKeys.value(id), offset, id);
        QJsonObject frame = sealed.toJson().toJsonValue().toObject();
        frame.insert("type", "upload_chunk");
        frame.insert("id", id);
        frame.insert("offset", offset);
        frame.insert("clearLength", clear.size());
        frame.insert("checksum", qint64(frameCrc32(clear)));
        toB->sendText(QJsonDocument(frame).toJson(QJsonDocument::Compact));
    }
    // Runs the event loop until B answered `id` with one of the upload answers.
    QJsonObject answerTo(const QString& id, const QString& skipType = QString()) {
        for (int i = 0; i < 400; ++i) {
            for (auto it = framesToA.crbegin(); it != framesToA.crend(); ++it) {
                if (it->value("id").toString() == id && it->value("type").toString() != skipType) {
                    return *it;
                }
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            QThread::msleep(1);
        }
        return {};
    }
    // Fifty passes of event processing, with no sleep, to let queued deliveries and their replies
    // run.
    void settle() {
        for (int i = 0; i < 50; ++i) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
    }

    QTemporaryDir support;
    QTemporaryDir elsewhere;
    QTemporaryDir cacheA;
    std::shared_ptr<SyncCoreBridge> bridge;
    QString rootFolder;
    QString backupFolder;
    QString root;
    int backupRefreshes = 0;
    std::unique_ptr<DesktopP2pFileProvider> provider;
    std::unique_ptr<PelmarApiClient> api;
    std::unique_ptr<testing::TestPeerFiles> a;
    std::unique_ptr<testing::TestPeerFiles> b;
    std::shared_ptr<E2eeKeyManager> keysA;
    std::shared_ptr<E2eeKeyManager> keysB;
    P2pMessageDispatcher dispatchA;
    P2pMessageDispatcher dispatchB;
    int connectionNumber = 0;
    std::shared_ptr<bool> linkActive;
    std::shared_ptr<LinkSession> toB;
    std::shared_ptr<LinkSession> atB;
    QList<QJsonObject> framesToB;
    QList<QJsonObject> framesToA;
    QList<QJsonObject> reports;
    QStringList connects;
    QStringList reconnects;
    // File keys of the raw uploads, by transfer id.
    QHash<QString, QByteArray> fileKeys;
    // Changes each frame before it is logged and delivered; null leaves frames as sent.
    std::function<void(QJsonObject&)> tamper;
    // Sees each frame after it is logged; a hook may clear itself to fire only once.
    std::function<void(const QJsonObject&)> afterFrame;
    // Runs at every connect A asks for, before the session is handed out.
    std::function<void()> onConnect;
};

// ---------------------------------------------------------------------------------------------------
// Downloads

TEST_F(P2pFileTransfersTest, ADownloadArrivesSealedChunkByChunkAndIsThenServedFromTheCache) {
    // Two full chunks of 24,576 bytes and a last one of 1,729, at offsets 0, 24,576 and 49,152.
    const QByteArray bytes = randomBytes(2 * 24'576 + 1'729);
    const RemoteEntry entry = entryOf("docs/report.bin", bytes);
    const QString path = finishTask(a->transfers()->download(entry, "windows-b", root)).get();
    EXPECT_EQ(sha256Of(readFile(path)), sha256Of(bytes));
    // The part file is gone once the download finished.
    EXPECT_FALSE(QFileInfo::exists(path + ".part"));
    // One connect, with the download wake, for the download_request operation.
    EXPECT_EQ(connects, QStringList{"download/download_request"});

    ASSERT_EQ(framesToB.size(), 1);
    const QString id = framesToB[0].value("id").toString();
    EXPECT_EQ(framesToB[0].value("type").toString(), "download_request");
    // A fresh download asks from offset 0 for the download purpose.
    EXPECT_EQ(
        framesToB[0].value("arguments").toObject(),
        (QJsonObject{{"rootId", root}, {"path", "docs/report.bin"}, {"offset", 0}, {"purpose", "download"}}));
    QStringList types;
    for (const QJsonObject& frame : framesToA) {
        types.append(frame.value("type").toString());
        // Every reply frame carries the request id.
        EXPECT_EQ(frame.value("id").toString(), id);
    }
    EXPECT_EQ(types, (QStringList{"download_start", "download_chunk", "download_chunk", "download_chunk",
                                  "download_end"}));
    const QJsonObject start = framesToA[0];
    // The start frame announces size, whole-file digest, offset 0, a version hash and an
    // end-to-end envelope for this transfer.
    EXPECT_EQ(start.value("size").toInteger(), bytes.size());
    EXPECT_EQ(start.value("sha256").toString(), sha256Of(bytes));
    EXPECT_EQ(start.value("offset").toInteger(), 0);
    EXPECT_FALSE(start.value("hash").toString().isEmpty());
    const QJsonObject e2ee = start.value("e2ee").toObject();
    EXPECT_EQ(e2ee.value("required"), QJsonValue(true));
    EXPECT_EQ(e2ee.value("keyContext").toString(), "transfer:" + id + ":download");
    EXPECT_EQ(e2ee.value("keyEnvelope").toObject().value("algorithm").toString(),
              "X25519-HKDF-SHA256+A256GCM");
    const QList<qint64> offsets{0, 24'576, 49'152};
    const QList<qint64> lengths{24'576, 24'576, 1'729};
    for (int i = 0; i < 3; ++i) {
        const QJsonObject chunk = framesToA[i + 1];
        EXPECT_EQ(chunk.value("offset").toInteger(), offsets[i]);
        EXPECT_EQ(chunk.value("clearLength").toInteger(), lengths[i]);
        EXPECT_EQ(chunk.value("encryptionVersion").toInteger(), 1);
        EXPECT_EQ(chunk.value("algorithm").toString(), "A256GCM");
        // checksum is the CRC32 of the clear chunk.
        EXPECT_EQ(chunk.value("checksum").toInteger(), qint64(frameCrc32(bytes.mid(offsets[i], lengths[i]))));
        // The bytes travel sealed: neither Base64 nor base64url of the clear chunk.
        EXPECT_NE(chunk.value("data").toString(),
                  QString::fromLatin1(bytes.mid(offsets[i], lengths[i]).toBase64()));
        EXPECT_NE(chunk.value("data").toString(),
                  QString::fromLatin1(
                      bytes.mid(offsets[i], lengths[i])
                          .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)));
    }

    // The complete cached file is the answer now, with no request at all.
    framesToB.clear();
    EXPECT_EQ(finishTask(a->transfers()->download(entry, "windows-b", root)).get(), path);
    EXPECT_TRUE(framesToB.isEmpty());
}

// Each case starts from an empty cache with a prepared part file. A 30,000-byte part resumes at
// 30,000, not rounded to a chunk; a part of the full size asks from the end; a longer part is
// dropped and the download starts at 0.
TEST_F(P2pFileTransfersTest, ADownloadResumesFromThePartFileAndALongerPartFileStartsOver) {
    const QByteArray bytes = randomBytes(3 * 24'576 + 10);
    const RemoteEntry entry = entryOf("video.bin", bytes);
    struct Case {
        QByteArray part;
        qint64 expectedOffset;
    };
    const QList<Case> cases{
        {bytes.left(30'000), 30'000}, {bytes, bytes.size()}, {bytes + QByteArray(500, 'x'), 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expectedOffset);
        QDir(a->transfers()->downloadCacheFolder()).removeRecursively();
        writeFile(partPathOf(entry), c.part);
        framesToB.clear();
        const QString path = finishTask(a->transfers()->download(entry, "windows-b", root)).get();
        // In every case the finished file has the right bytes and exactly one request went out.
        EXPECT_EQ(sha256Of(readFile(path)), sha256Of(bytes));
        ASSERT_EQ(framesToB.size(), 1);
        EXPECT_EQ(framesToB[0].value("arguments").toObject().value("offset").toInteger(), c.expectedOffset);
    }
}

// Each case alters frames in flight; partLength is what stays in the part file, with -1 meaning no
// part file.
TEST_F(P2pFileTransfersTest, AChunkThatWasAlteredOrDoesNotFitIsRefusedAndNothingPastItIsWritten) {
    const QByteArray bytes = randomBytes(3 * 24'576);
    const RemoteEntry entry = entryOf("photo.raw", bytes);
    struct Case {
        const char* name;
        std::function<void(QJsonObject&)> tamper;
        std::string message;
        qint64 partLength;  // what stays of the ".part" file
    };
    const QList<Case> cases{
        {"cipher text altered",
         [](QJsonObject& f) {
             // Changes the second chunk's cipher text; the first chunk is already written, so
             // 24,576 bytes stay.
             if (f.value("type") == "download_chunk" && f.value("offset").toInteger() == 24'576) {
                 QString data = f.value("data").toString();
                 // Swapping between A and B always changes the character.
                 data[5] = data[5] == 'A' ? 'B' : 'A';
                 f.insert("data", data);
             }
         },
         "", 24'576},
        {"sent in clear",
         [](QJsonObject& f) {
             // Dropping encryptionVersion from every chunk gets the first chunk refused as clear
             // text, so nothing is written.
             if (f.value("type") == "download_chunk") {
                 f.remove("encryptionVersion");
             }
         },
         "Unencrypted transfer chunk rejected.", 0},
        {"offset moved",
         [](QJsonObject& f) {
             // The second chunk claims one byte past where the first ended, so it does not follow
             // and is refused.
             if (f.value("type") == "download_chunk" && f.value("offset").toInteger() == 24'576) {
                 f.insert("offset", 24'577);
             }
         },
         "", 24'576},
        {"announced size smaller than the chunks",
         [](QJsonObject& f) {
             // A size of 100 is smaller than the first 24,576-byte chunk, which is refused before
             // anything is written.
             if (f.value("type") == "download_start") {
                 f.insert("size", 100);
             }
         },
         "다운로드 청크 검증에 실패했습니다.", 0},
        {"whole file differs",
         [](QJsonObject& f) {
             // All chunks arrive, but the announced digest differs from the bytes, and the part
             // file is removed.
             if (f.value("type") == "download_start") {
                 f.insert("sha256", QString(64, '0'));
             }
         },
         "다운로드 전체 체크섬이 원본과 일치하지 않습니다.", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty cache; tamper stays set until the next case replaces it.
        QDir(a->transfers()->downloadCacheFolder()).removeRecursively();
        tamper = c.tamper;
        const auto outcome = finishTask(a->transfers()->download(entry, "windows-b", root));
        ASSERT_TRUE(outcome.error);
        const Failure failure = failureOf(outcome.error);
        EXPECT_EQ(failure.code, "download_failed");
        if (!c.message.empty()) {
            EXPECT_EQ(failure.message, c.message);
        }
        const QFileInfo part(partPathOf(entry));
        if (c.partLength < 0) {
            EXPECT_FALSE(part.exists());
        } else {
            EXPECT_EQ(part.size(), c.partLength);
        }
        // The complete file never appears in any case.
        EXPECT_FALSE(QFileInfo::exists(partPathOf(entry).chopped(5)));
    }
}

// Both tasks are started before either is awaited; they give one path, and B sees one
// download_request.
TEST_F(P2pFileTransfersTest, TwoDownloadsOfOneEntryShareOneRequest) {
    const QByteArray bytes = randomBytes(100'000);
    const RemoteEntry entry = entryOf("shared.bin", bytes);
    auto first = a->transfers()->download(entry, "windows-b", root);
    auto second = a->transfers()->download(entry, "windows-b", root);
    const QString one = finishTask(std::move(first)).get();
    const QString two = finishTask(std::move(second)).get();
    EXPECT_EQ(one, two);
    EXPECT_EQ(sha256Of(readFile(one)), sha256Of(bytes));
    EXPECT_EQ(framesOfType(framesToB, "download_request").size(), 1);
}

TEST_F(P2pFileTransfersTest, ADroppedConnectionKeepsThePartFileAndTheNextDownloadContinuesFromIt) {
    // Ten chunks, 245,760 bytes.
    const QByteArray bytes = randomBytes(10 * 24'576);
    const RemoteEntry entry = entryOf("big.bin", bytes);
    // A channel that is busy every other look, so the sender lets the receiver work between chunks.
    auto busy = std::make_shared<bool>(false);
    atB->bufferedAmount = [busy] {
        *busy = !*busy;
        return *busy ? qint64(2'000'000) : qint64(0);
    };
    bool dropped = false;
    // Once A has received at least three chunks, 73,728 bytes, the connection is dropped a single
    // time.
    QObject::connect(a->transfers(), &FileTransfers::downloadProgress, a->transfers(),
                     [this, &dropped](const RemoteDownloadProgress& progress) {
                         if (!dropped && progress.stage == RemoteDownloadProgress::Stage::chunk &&
                             progress.receivedBytes >= 3 * 24'576) {
                             dropped = true;
                             dropConnection();
                         }
                     });
    const auto outcome = finishTask(a->transfers()->download(entry, "windows-b", root));
    // B's failure report can come after A's task already failed, so events are processed until it
    // arrives or about 200 rounds pass.
    for (int i = 0; i < 200 && reports.isEmpty(); ++i) {
        settle();
        QThread::msleep(5);
    }
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(failureOf(outcome.error).code, "download_failed");
    const qint64 kept = QFileInfo(partPathOf(entry)).size();
    // The part file keeps at least the three chunks, and only whole chunks.
    EXPECT_GE(kept, 3 * 24'576);
    EXPECT_EQ(kept % 24'576, 0);
    // The cut-short download was no success on the answering side: no end frame, a failure report.
    EXPECT_TRUE(framesOfType(framesToA, "download_end").isEmpty());
    ASSERT_EQ(reports.size(), 1);
    EXPECT_EQ(reports[0].value("succeeded"), QJsonValue(false));

    // A new connection; the next download asks from exactly the kept length.
    link();
    framesToB.clear();
    const QString path = finishTask(a->transfers()->download(entry, "windows-b", root)).get();
    EXPECT_EQ(sha256Of(readFile(path)), sha256Of(bytes));
    EXPECT_EQ(framesToB[0].value("arguments").toObject().value("offset").toInteger(), kept);
}

TEST_F(P2pFileTransfersTest, AnswersFromAnotherConnectionThanTheTransfersAreIgnored) {
    const QByteArray bytes = randomBytes(30'000);
    const RemoteEntry entry = entryOf("guarded.bin", bytes);
    // A copy of A's session with another connection id; the forged answers arrive on it.
    auto foreign = std::make_shared<LinkSession>(*toB);
    foreign->connectionId = "someone-else";
    // Right after download_start is logged, a forged download_error for the same id arrives on the
    // foreign session; the download still completes.
    afterFrame = [this, foreign](const QJsonObject& frame) {
        if (frame.value("type") == "download_start") {
            afterFrame = nullptr;
            const QJsonObject forged{
                {"type", "download_error"}, {"id", frame.value("id")}, {"message", "forged"}};
            a->handle(foreign, forged);
        }
    };
    const QString path = finishTask(a->transfers()->download(entry, "windows-b", root)).get();
    EXPECT_EQ(sha256Of(readFile(path)), sha256Of(bytes));

    const QString local = elsewhere.filePath("local/guarded.txt");
    writeFile(local, "guarded upload");
    // The same for an upload: a forged upload_error after upload_start is ignored, and the file
    // lands in the root.
    afterFrame = [this, foreign](const QJsonObject& frame) {
        if (frame.value("type") == "upload_start") {
            afterFrame = nullptr;
            const QJsonObject forged{{"type", "upload_error"},
                                     {"id", frame.value("id")},
                                     {"code", "forged"},
                                     {"message", "forged"}};
            a->handle(foreign, forged);
        }
    };
    // An empty relative directory places the file at the top of the root.
    finishTask(a->transfers()->upload(0, "guarded.txt", local, "windows-b", "", root)).get();
    EXPECT_EQ(readFile(rootFolder + "/guarded.txt"), "guarded upload");
}

TEST_F(P2pFileTransfersTest, ABrowserGetsPlainBase64ChunksWithoutAKeyAndACompletionReport) {
    const QByteArray bytes = randomBytes(24'577);
    entryOf("page.bin", bytes);
    // A web share from another account: B sends no envelope and plain Base64 chunks.
    atB->webShare = true;
    atB->sameAccount = false;
    // The request is sent raw on toB rather than through A's transfer service.
    toB->sendText(QJsonDocument(QJsonObject{{"type", "download_request"},
                                            {"id", "web-1"},
                                            {"arguments", QJsonObject{{"rootId", root},
                                                                      {"path", "page.bin"},
                                                                      {"offset", 0},
                                                                      {"purpose", "download"}}}})
                      .toJson(QJsonDocument::Compact));
    // answerTo gives the newest frame for the id, which is download_end once the transfer
    // finished.
    ASSERT_EQ(answerTo("web-1").value("type").toString(), "download_end");
    EXPECT_FALSE(framesToA[0].contains("e2ee"));
    const QList<QJsonObject> chunks = framesOfType(framesToA, "download_chunk");
    // 24,577 bytes make one full chunk and one of a single byte.
    ASSERT_EQ(chunks.size(), 2);
    QByteArray joined;
    for (const QJsonObject& chunk : chunks) {
        EXPECT_FALSE(chunk.contains("encryptionVersion"));
        joined += QByteArray::fromBase64(chunk.value("data").toString().toLatin1());
    }
    EXPECT_EQ(joined, bytes);
    // B reports the success with the file's name and size and a null failure code.
    ASSERT_EQ(reports.size(), 1);
    EXPECT_EQ(reports[0], (QJsonObject{{"fileName", "page.bin"},
                                       {"fileSize", 24'577},
                                       {"succeeded", true},
                                       {"failureCode", QJsonValue()}}));
}

// Cases run in order on one session, and each setUp builds on the state before it; e.g. the scope
// set in the third case is only reset in the fourth.
TEST_F(P2pFileTransfersTest, DownloadRequestsOutsideTheRightsAreRefusedWithTheirTexts) {
    entryOf("a.txt", "text");
    entryOf("report.docx", "docx");
    struct Case {
        const char* name;
        std::function<void()> setUp;
        QJsonObject arguments;
        QString message;
    };
    const QList<Case> cases{
        {"no download right", [this] { atB->canDownload = false; },
         QJsonObject{{"rootId", root}, {"path", "a.txt"}},
         "This connection does not have download permission."},
        {"office file for editing without the edit right",
         [this] {
             // An office file asked for the external edit cache needs the edit right as well, yet
             // the refusal uses the download text.
             atB->canDownload = true;
             atB->canEdit = false;
         },
         QJsonObject{{"rootId", root}, {"path", "report.docx"}, {"purpose", "external_edit_cache"}},
         "This connection does not have download permission."},
        {"another folder than the scope",
         [this] {
             atB->canEdit = true;
             atB->scope = QStringLiteral("other-root");
         },
         QJsonObject{{"rootId", root}, {"path", "a.txt"}}, "The requested folder is not authorized."},
        {"a file that is not there", [this] { atB->scope.reset(); },
         QJsonObject{{"rootId", root}, {"path", "missing.txt"}}, ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.setUp();
        const QString id = QStringLiteral("d-%1").arg(++n);
        toB->sendText(
            QJsonDocument(QJsonObject{{"type", "download_request"}, {"id", id}, {"arguments", c.arguments}})
                .toJson(QJsonDocument::Compact));
        // An empty expected message only requires some refusal text.
        const QJsonObject answer = answerTo(id);
        EXPECT_EQ(answer.value("type").toString(), "download_error");
        if (!c.message.isEmpty()) {
            EXPECT_EQ(answer.value("message").toString(), c.message);
        } else {
            EXPECT_FALSE(answer.value("message").toString().isEmpty());
        }
    }
}

// ---------------------------------------------------------------------------------------------------
// Uploads

TEST_F(P2pFileTransfersTest, AnUploadIsSealedChecksummedAndPlacedIntoTheFolder) {
    // Three chunks, the last of a single byte at offset 49,152.
    const QByteArray bytes = randomBytes(2 * 24'576 + 1);
    const QString local = elsewhere.filePath("local/holiday.jpg");
    writeFile(local, bytes);
    // The first argument, 1,600,000,000,000 ms, travels as dateTakenMs and becomes the placed
    // file's modification time; the relative directory in/2024 is created under the root.
    const QJsonObject result =
        finishTask(a->transfers()->upload(1'600'000'000'000, "holiday.jpg", local, "windows-b", "in/2024", root)).get();
    // A plain upload completes with an empty result object.
    EXPECT_EQ(result, QJsonObject());
    const QString placed = rootFolder + "/in/2024/holiday.jpg";
    EXPECT_EQ(sha256Of(readFile(placed)), sha256Of(bytes));
    EXPECT_EQ(QFileInfo(placed).lastModified().toMSecsSinceEpoch(), 1'600'000'000'000);
    EXPECT_EQ(connects, QStringList{"upload/upload_start"});

    QStringList types;
    for (const QJsonObject& frame : framesToB) {
        types.append(frame.value("type").toString());
    }
    EXPECT_EQ(types,
              (QStringList{"upload_start", "upload_chunk", "upload_chunk", "upload_chunk", "upload_end"}));
    const QString id = framesToB[0].value("id").toString();
    const QJsonObject arguments = framesToB[0].value("arguments").toObject();
    EXPECT_EQ(arguments.value("rootId").toString(), root);
    EXPECT_EQ(arguments.value("relativeDirectory").toString(), "in/2024");
    EXPECT_EQ(arguments.value("fileName").toString(), "holiday.jpg");
    EXPECT_EQ(arguments.value("size").toInteger(), bytes.size());
    EXPECT_EQ(arguments.value("sha256").toString(), sha256Of(bytes));
    EXPECT_EQ(arguments.value("dateTakenMs").toInteger(), 1'600'000'000'000);
    // Without a requested key, the resume key is computed from the file's name, target device,
    // directory, root, digest and size.
    EXPECT_EQ(arguments.value("resumeKey").toString(),
              uploadResumeKey("holiday.jpg", "windows-b", "in/2024", std::nullopt, root, sha256Of(bytes),
                              bytes.size()));
    EXPECT_EQ(arguments.value("e2ee").toObject().value("keyContext").toString(),
              "transfer:" + id + ":upload");
    EXPECT_EQ(framesToB[3].value("offset").toInteger(), 2 * 24'576);
    EXPECT_EQ(framesToB[3].value("clearLength").toInteger(), 1);
    EXPECT_EQ(framesToB[3].value("algorithm").toString(), "A256GCM");
    // Nothing was staged before, so B is ready from offset 0.
    EXPECT_EQ(framesOfType(framesToA, "upload_ready")[0].value("offset").toInteger(), 0);
    EXPECT_EQ(framesOfType(framesToA, "upload_complete")[0].value("result").toObject(), QJsonObject());
    // B's session counts the uploaded bytes.
    EXPECT_EQ(*atB->uploadedBytes, bytes.size());
    // Nothing is left in the staging folder.
    EXPECT_TRUE(QDir(rootFolder + "/.pelmar-staging").entryList(QDir::Files).isEmpty());
}

TEST_F(P2pFileTransfersTest, AnUploadCutOffContinuesFromTheStagedLengthOnTheNextAttempt) {
    const QByteArray bytes = randomBytes(8 * 24'576 + 7);
    const QString local = elsewhere.filePath("local/movie.mp4");
    writeFile(local, bytes);
    // When the chunk at offset 73,728 is logged, the connection is dropped on a later event-loop
    // pass, not inside the delivery.
    afterFrame = [this](const QJsonObject& frame) {
        if (frame.value("type") == "upload_chunk" && frame.value("offset").toInteger() == 3 * 24'576) {
            afterFrame = nullptr;
            QTimer::singleShot(0, [this] { dropConnection(); });
        }
    };
    // The retry connects again, and this hook then makes a new link so the retry gets a live
    // session.
    onConnect = [this] {
        if (!*linkActive) {
            link();
        }
    };
    finishTask(a->transfers()->upload(0, "movie.mp4", local, "windows-b", "", root)).get();
    EXPECT_EQ(sha256Of(readFile(rootFolder + "/movie.mp4")), sha256Of(bytes));
    // One reconnect, then a second upload_start with a new id but the same resume key.
    EXPECT_EQ(reconnects, QStringList{"windows-b"});
    const QList<QJsonObject> starts = framesOfType(framesToB, "upload_start");
    ASSERT_EQ(starts.size(), 2);
    EXPECT_NE(starts[0].value("id"), starts[1].value("id"));
    EXPECT_EQ(starts[0].value("arguments").toObject().value("resumeKey"),
              starts[1].value("arguments").toObject().value("resumeKey"));
    const QList<QJsonObject> readies = framesOfType(framesToA, "upload_ready");
    ASSERT_EQ(readies.size(), 2);
    EXPECT_EQ(readies[0].value("offset").toInteger(), 0);
    // B's second ready answer gives the staged length: whole chunks, at least three.
    const qint64 staged = readies[1].value("offset").toInteger();
    EXPECT_GE(staged, 3 * 24'576);
    EXPECT_EQ(staged % 24'576, 0);
    // The second attempt sent only what was missing.
    const QList<QJsonObject> chunks = framesOfType(framesToB, "upload_chunk");
    // The last chunk starts at 196,608, the ninth chunk of 8 × 24,576 + 7 bytes.
    EXPECT_EQ(chunks.last().value("offset").toInteger(), 8 * 24'576);
    qint64 secondAttempt = 0;
    for (const QJsonObject& chunk : chunks) {
        if (chunk.value("id") == starts[1].value("id")) {
            ++secondAttempt;
        }
    }
    // Nine chunks in all; the second attempt sends only those from the staged length on, e.g. six
    // when three were staged.
    EXPECT_EQ(secondAttempt, 9 - staged / 24'576);
}

// Each case gets a fresh link, so rights reset to full, and its own target folder.
TEST_F(P2pFileTransfersTest, TheShareLimitsRefuseUploadsWithTheirTextsInTheirOrder) {
    struct Case {
        const char* name;
        std::function<void()> limits;
        QString fileName;
        qint64 size;
        QString message;  // empty: accepted
        // Whether B files a transfer report for the refusal.
        bool reported = false;
    };
    const QList<Case> cases{
        {"extension compared in lower case", [this] { atB->allowedExtensions = {"jpg"}; }, "photo.JPEG", 10,
         "This file extension is not allowed by the share."},
        {"allowed extension in upper case", [this] { atB->allowedExtensions = {"jpg"}; }, "IMG.JPG", 10, ""},
        {"a name without a dot has the empty extension", [this] { atB->allowedExtensions = {"jpg"}; },
         "README", 10, "This file extension is not allowed by the share."},
        {"extension before size",
         [this] {
             // png is refused for its extension though size 10 also passes the limit of 5, so the
             // extension is checked first.
             atB->allowedExtensions = {"jpg"};
             atB->maxFileSizeBytes = 5;
         },
         "a.png", 10, "This file extension is not allowed by the share."},
        {"size limit", [this] { atB->maxFileSizeBytes = 9; }, "a.bin", 10,
         "This file exceeds the share file size limit.", true},
        {"quota exactly reached",
         [this] {
             // 990 already uploaded plus 10 makes exactly 1,000, which is allowed; 991 plus 10 is
             // one byte over.
             atB->uploadQuotaBytes = 1000;
             *atB->uploadedBytes = 990;
         },
         "a.bin", 10, ""},
        {"quota passed by one byte",
         [this] {
             atB->uploadQuotaBytes = 1000;
             *atB->uploadedBytes = 991;
         },
         "a.bin", 10, "The share upload quota would be exceeded."},
        {"no upload right", [this] { atB->canUpload = false; }, "a.bin", 10,
         "This connection does not have upload permission."},
        {"another folder than the scope", [this] { atB->scope = QStringLiteral("elsewhere"); }, "a.bin", 10,
         "The requested folder is not authorized."},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        link();
        reports.clear();
        // The case's limits are set after link, on the fresh session.
        c.limits();
        const QString id = QStringLiteral("u-%1").arg(++n);
        sendUploadStart(id, QJsonObject{{"rootId", root},
                                        {"relativeDirectory", QStringLiteral("limits/%1").arg(n)},
                                        {"fileName", c.fileName},
                                        {"size", c.size},
                                        {"sha256", QString(64, '0')},
                                        {"dateTakenMs", 0}});
        const QJsonObject answer = answerTo(id);
        if (c.message.isEmpty()) {
            EXPECT_EQ(answer.value("type").toString(), "upload_ready");
        } else {
            EXPECT_EQ(answer.value("type").toString(), "upload_error");
            EXPECT_EQ(answer.value("message").toString(), c.message);
            // Share refusals carry their text but no code.
            EXPECT_FALSE(answer.contains("code"));
        }
        // Only the size refusal files a report, with code file_size_limit and the announced size.
        EXPECT_EQ(reports.size(), c.reported ? 1 : 0);
        if (c.reported) {
            EXPECT_EQ(reports[0].value("failureCode").toString(), "file_size_limit");
            EXPECT_EQ(reports[0].value("fileSize").toInteger(), c.size);
        }
    }
}

TEST_F(P2pFileTransfersTest, UploadsStillRunningCountAgainstTheQuota) {
    // Two uploads of 600 against a quota of 1,000: the first is ready and stays open, and counting
    // it the second would reach 1,200.
    atB->uploadQuotaBytes = 1000;
    const QJsonObject arguments{{"rootId", root},
                                {"relativeDirectory", ""},
                                {"size", 600},
                                {"sha256", QString(64, '0')},
                                {"dateTakenMs", 0}};
    QJsonObject first = arguments;
    first.insert("fileName", "one.bin");
    QJsonObject second = arguments;
    second.insert("fileName", "two.bin");
    sendUploadStart("q-1", first);
    EXPECT_EQ(answerTo("q-1").value("type").toString(), "upload_ready");
    sendUploadStart("q-2", second);
    const QJsonObject refused = answerTo("q-2");
    EXPECT_EQ(refused.value("type").toString(), "upload_error");
    EXPECT_EQ(refused.value("message").toString(), "The share upload quota would be exceeded.");
}

TEST_F(P2pFileTransfersTest, TheUploadSinkRefusesBadChunksAndNeverWritesPastTheAnnouncedSize) {
    // 3,000 bytes fit in one chunk.
    const QByteArray bytes = randomBytes(3'000);
    struct Case {
        const char* name;
        std::function<void(const QString& id)> send;
        QString message;
        qint64 staged;  // bytes in the staged file afterwards
    };
    const QList<Case> cases{
        {"chunk past the size",
         [&](const QString& id) { sendUploadChunk(id, 0, bytes + QByteArray(100, 'x')); },
         "업로드 청크 검증에 실패했습니다.", 0},
        {"repeated offset",
         [&](const QString& id) {
             // After 1,000 bytes at offset 0 are written, a second chunk at offset 0 is refused
             // and the staged file keeps 1,000.
             sendUploadChunk(id, 0, bytes.left(1'000));
             sendUploadChunk(id, 0, bytes.mid(1'000, 1'000));
         },
         "업로드 청크 검증에 실패했습니다.", 1'000},
        {"altered cipher text",
         [&](const QString& id) {
             // tamper runs inside sendText, since deliver applies it before queueing, so clearing
             // it right after the send affects this chunk alone.
             tamper = [](QJsonObject& f) {
                 if (f.value("type") == "upload_chunk") {
                     QString data = f.value("data").toString();
                     data[3] = data[3] == 'A' ? 'B' : 'A';
                     f.insert("data", data);
                 }
             };
             sendUploadChunk(id, 0, bytes.left(1'000));
             tamper = nullptr;
         },
         "", 0},
        {"wrong whole-file checksum at the end",
         [&](const QString& id) {
             // All bytes arrive, but the announced digest differs, so the end is refused and the
             // staged file removed.
             sendUploadChunk(id, 0, bytes);
             toB->sendText(QJsonDocument(QJsonObject{{"type", "upload_end"}, {"id", id}}).toJson());
         },
         "업로드 전체 체크섬이 원본과 일치하지 않습니다.", -1},
        {"too few bytes at the end",
         [&](const QString& id) {
             // Only 10 of 3,000 bytes before the end: refused, and the 10 staged bytes stay.
             sendUploadChunk(id, 0, bytes.left(10));
             toB->sendText(QJsonDocument(QJsonObject{{"type", "upload_end"}, {"id", id}}).toJson());
         },
         "업로드 파일 크기가 원본과 일치하지 않습니다.", 10},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString id = QStringLiteral("s-%1").arg(++n);
        const QString name = QStringLiteral("sink-%1.bin").arg(n);
        const QString resumeKey = QStringLiteral("key-%1").arg(n);
        // Only the wrong whole-file checksum case announces a digest that differs from the bytes;
        // a per-case resume key names its staged file.
        sendUploadStart(
            id, QJsonObject{{"rootId", root},
                            {"relativeDirectory", ""},
                            {"fileName", name},
                            {"size", bytes.size()},
                            {"sha256", c.message.contains("체크섬") ? QString(64, '0') : sha256Of(bytes)},
                            {"dateTakenMs", 0},
                            {"resumeKey", resumeKey}});
        ASSERT_EQ(answerTo(id).value("type").toString(), "upload_ready");
        // The staged file's name holds the first 32 hex digits of the resume key's SHA-256.
        const QString staged =
            rootFolder + "/.pelmar-staging/upload-" +
            QString::fromLatin1(
                QCryptographicHash::hash(resumeKey.toUtf8(), QCryptographicHash::Sha256).toHex().left(32)) +
            ".part";
        c.send(id);
        // Skips upload_ready, which would otherwise be the newest frame with this id.
        const QJsonObject answer = answerTo(id, "upload_ready");
        EXPECT_EQ(answer.value("type").toString(), "upload_error");
        if (!c.message.isEmpty()) {
            EXPECT_EQ(answer.value("message").toString(), c.message);
        }
        // Lets queued work on B finish before the staged file is inspected.
        settle();
        if (c.staged < 0) {
            EXPECT_FALSE(QFileInfo::exists(staged));
        } else {
            EXPECT_EQ(QFileInfo(staged).size(), c.staged);
        }
        // No case places a file at the destination.
        EXPECT_FALSE(QFileInfo::exists(rootFolder + "/" + name));
        // The failed upload is gone: later chunks of it are ignored.
        EXPECT_EQ(b->transfers()->openUploadSinkCount(), 0);
    }
}

TEST_F(P2pFileTransfersTest, AFileThatAppearsAtTheDestinationDuringAnUploadStaysUntouched) {
    const QByteArray bytes = randomBytes(30'000);
    const QString local = elsewhere.filePath("local/clash.bin");
    writeFile(local, bytes);
    // The destination file is written after upload_end is logged and before B handles it, since
    // handling is queued.
    afterFrame = [this](const QJsonObject& frame) {
        if (frame.value("type") == "upload_end") {
            writeFile(rootFolder + "/clash.bin", "made here meanwhile");
        }
    };
    const auto outcome = finishTask(a->transfers()->upload(0, "clash.bin", local, "windows-b", "", root));
    ASSERT_TRUE(outcome.error);
    const Failure failure = failureOf(outcome.error);
    // B refuses to overwrite it; the code reaches A both in B's upload_error and as the task's
    // error.
    EXPECT_EQ(failure.code, "upload_collision");
    EXPECT_EQ(failure.message, "대상 파일이 전송 중 생성되었습니다.");
    EXPECT_EQ(readFile(rootFolder + "/clash.bin"), "made here meanwhile");
    const QJsonObject error = framesOfType(framesToA, "upload_error").first();
    EXPECT_EQ(error.value("code").toString(), "upload_collision");
}

TEST_F(P2pFileTransfersTest, AnUploadToAnotherAccountsShareIsRemovedWhenTheServerRefusesTheAccounting) {
    // Another account with scope on this root: B needs the server to accept the upload's
    // accounting, and when it refuses, the placed file is removed again.
    atB->sameAccount = false;
    atB->scope = root;
    const QString local = elsewhere.filePath("local/guest.txt");
    writeFile(local, "from a guest");
    const auto outcome = finishTask(a->transfers()->upload(0, "guest.txt", local, "windows-b", "", root));
    ASSERT_TRUE(outcome.error);
    const Failure failure = failureOf(outcome.error);
    EXPECT_EQ(failure.code, "upload_accounting_failed");
    // rfind at position 0 checks that the message starts with this text.
    EXPECT_EQ(failure.message.rfind("The server rejected shared-folder upload accounting: ", 0), 0u);
    EXPECT_FALSE(QFileInfo::exists(rootFolder + "/guest.txt"));
}

TEST_F(P2pFileTransfersTest, APhoneBackupLandsBelowTheDeviceFolderWithSafeFolderNames) {
    const QByteArray bytes = randomBytes(5'000);
    const QString local = elsewhere.filePath("local/IMG_1.jpg");
    writeFile(local, bytes);
    // The root id names B's managed backup, and the directory contains a .. segment.
    finishTask(a->transfers()->upload(1'500'000'000'000, "IMG_1.jpg", local, "windows-b", "DCIM/../Camera",
                         "managed-backup:windows-b"))
        .get();
    // Lands below the sender's device id and a fixed folder name, with the .. segment replaced by
    // _.
    const QString landed = backupFolder + "/windows-a/선택한 사진/DCIM/_/Camera/IMG_1.jpg";
    EXPECT_EQ(sha256Of(readFile(landed)), sha256Of(bytes));
    EXPECT_EQ(QFileInfo(landed).lastModified().toMSecsSinceEpoch(), 1'500'000'000'000);
    // The backup refresh ran once, and the incoming folder is empty.
    EXPECT_EQ(backupRefreshes, 1);
    EXPECT_TRUE(QDir(backupFolder + "/.pelmar-incoming").entryList(QDir::Files).isEmpty());

    // Another account's device cannot write there.
    atB->sameAccount = false;
    // Another account's upload to the managed backup root is answered as root_not_found.
    const auto refused =
        finishTask(a->transfers()->upload(0, "IMG_2.jpg", local, "windows-b", "", "managed-backup:windows-b"));
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(failureOf(refused.error).code, "root_not_found");
}

TEST_F(P2pFileTransfersTest, TextSavesCheckTheVersionTheEditorStartedFrom) {
    writeFile(rootFolder + "/notes/today.md", "first text");
    // The version the editor started from, as the sync core probes it.
    const QString version = bridge->textProbe(root, "notes/today.md").value("fileVersion").toString();
    const QString edited = elsewhere.filePath("local/today.md");
    writeFile(edited, "second text");

    // A wrong expected version is refused as text_conflict and the file keeps its text; the
    // backslash file id is sent as given, while directory and name are split from it.
    const auto stale =
        finishTask(a->transfers()->saveText("not-the-version", "notes\\today.md", "job-1", "windows-b", root, edited));
    ASSERT_TRUE(stale.error);
    EXPECT_EQ(failureOf(stale.error).code, "text_conflict");
    EXPECT_EQ(readFile(rootFolder + "/notes/today.md"), "first text");
    const QJsonObject start = framesOfType(framesToB, "upload_start").first().value("arguments").toObject();
    EXPECT_EQ(start.value("fileId").toString(), "notes\\today.md");
    EXPECT_EQ(start.value("relativeDirectory").toString(), "notes");
    EXPECT_EQ(start.value("fileName").toString(), "today.md");
    EXPECT_EQ(start.value("mode").toString(), "text_save");
    // Text saves ask B to keep 30 days and up to 10 versions of history.
    EXPECT_EQ(start.value("historyRetentionDays").toInteger(), 30);
    EXPECT_EQ(start.value("historyMaxVersions").toInteger(), 10);

    // The right version saves, and the returned version equals what the sync core probes now.
    const QString saved =
        finishTask(a->transfers()->saveText(version, "notes/today.md", "job-2", "windows-b", root, edited)).get();
    EXPECT_EQ(readFile(rootFolder + "/notes/today.md"), "second text");
    EXPECT_NE(saved, version);
    EXPECT_EQ(saved, bridge->textProbe(root, "notes/today.md").value("fileVersion").toString());

    // Edit saves need the edit right, and the size has its limit.
    atB->canEdit = false;
    const auto noRight = finishTask(a->transfers()->saveText(saved, "notes/today.md", "job-3", "windows-b", root, edited));
    ASSERT_TRUE(noRight.error);
    EXPECT_EQ(failureOf(noRight.error).message, "This connection does not have edit permission.");
    atB->canEdit = true;
    // 20,971,521 is one byte over 20 × 1,048,576 and is refused with edit_upload_too_large; a
    // negative size is refused with no code.
    for (const qint64 size : {qint64(20'971'521), qint64(-1)}) {
        const QString id = QStringLiteral("big-%1").arg(size);
        sendUploadStart(id, QJsonObject{{"rootId", root},
                                        {"fileName", "today.md"},
                                        {"fileId", "notes/today.md"},
                                        {"mode", "text_save"},
                                        {"expectedVersion", saved},
                                        {"jobId", id},
                                        {"size", size},
                                        {"sha256", QString(64, '0')}});
        const QJsonObject answer = answerTo(id);
        EXPECT_EQ(answer.value("code").toString(), size < 0 ? "" : "edit_upload_too_large");
        EXPECT_EQ(answer.value("type").toString(), "upload_error");
    }
}

TEST_F(P2pFileTransfersTest, UploadResumeKeysFollowTheFileOrTheTrimmedRequestedKey) {
    // Backslashes and slashes in the directory give the same key, while a different size gives
    // another.
    const QString computed = uploadResumeKey("a.jpg", "windows-b", "in\\sub", std::nullopt, "r1", "abc", 42);
    EXPECT_EQ(computed, uploadResumeKey("a.jpg", "windows-b", "in/sub", std::nullopt, "r1", "abc", 42));
    EXPECT_NE(computed, uploadResumeKey("a.jpg", "windows-b", "in/sub", std::nullopt, "r1", "abc", 43));
    // A requested key is trimmed and replaces every other input.
    EXPECT_EQ(uploadResumeKey("a.jpg", "x", "", QStringLiteral("  mine "), "r1", "abc", 1),
              uploadResumeKey("b.jpg", "y", "z", QStringLiteral("mine"), "r2", "def", 2));
    // A requested key is hashed as a fixed prefix, the word requested and the key, joined by NUL
    // characters, into lowercase hex SHA-256.
    const QString text = QStringLiteral("pelmar-upload-v1") + QChar(0) + "requested" + QChar(0) + "mine";
    EXPECT_EQ(
        uploadResumeKey("a", "b", "", QStringLiteral("mine"), "c", "d", 0),
        QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex()));
    // Each character not allowed in a folder name, each control character and each .. becomes one
    // _, and outer spaces are trimmed.
    EXPECT_EQ(safeManagedBackupSegment(" a<b>c:d\"e/f\\g|h?i*j\x01k..l "), "a_b_c_d_e_f_g_h_i_j_k_l");
}

// Files are hashed in blocks of 1 MiB: sizes around a block's end must give the digest of the bytes.
TEST(P2pFileHashTest, AFilesHashIsTheSha256OfItsBytesAroundBlockEnds) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Sizes: empty, one byte, one below, at and one past a block end, and 2.5 blocks plus 7.
    for (const qint64 size : {qint64(0), qint64(1), qint64(1'048'575), qint64(1'048'576), qint64(1'048'577),
                              qint64(2'621'440 + 7)}) {
        const QByteArray bytes = randomBytes(size);
        const QString path = dir.filePath(QString::number(size));
        writeFile(path, bytes);
        EXPECT_EQ(sha256HexOfFile(path), sha256Of(bytes)) << size;
    }
    // A missing file throws P2pException.
    EXPECT_THROW(sha256HexOfFile(dir.filePath("missing")), P2pException);
}

}  // namespace
}  // namespace pelmar

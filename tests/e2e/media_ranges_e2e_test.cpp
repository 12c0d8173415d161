// Players and viewers reading another device's files in byte ranges, and videos of one device
// played on another, as processes: the stand-in server and test nodes on loopback over real WebRTC
// data channels. What went over the channel is read back from the nodes' frame logs.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>
#include <iostream>
#include <memory>

#include "session/pelmar_api_client.h"
#include "support/test_nodes.h"
#include "test_support/api_test_support.h"

namespace pelmar {
namespace {

using namespace std::chrono_literals;
using e2e::LoggedFrame;
using e2e::TestNode;
using testing::await;

const QString kEmail = QStringLiteral("ranges@example.test");
const QString kPassword = QStringLiteral("correct horse battery");
const QString kDeviceA = QStringLiteral("windows-3c3c3c3c-aaaa-4bbb-8ccc-00000000000a");
const QString kDeviceB = QStringLiteral("windows-3c3c3c3c-aaaa-4bbb-8ccc-00000000000b");
const QString kDeviceC = QStringLiteral("windows-3c3c3c3c-aaaa-4bbb-8ccc-00000000000c");
const QString kForbidden = QStringLiteral("The requested media or document range is not authorized.");

QString errorCode(const QJsonObject& answer) {
    return answer.value("error").toObject().value("code").toString();
}

QString errorMessage(const QJsonObject& answer) {
    return answer.value("error").toObject().value("message").toString();
}

std::string text(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

QString sha256(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// Runs the event loop until `done` or `ms` passed; whether `done` came true.
bool waitFor(const std::function<bool()>& done, int ms = 15000) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > ms) {
            return false;
        }
        // Lets commands sent without waiting reach the node's input.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(20);
    }
    return true;
}

class MediaAcrossDevices : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::ensureQtApplication();
        ASSERT_TRUE(dir.isValid());
        server.start(e2e::binary("pelmar_devserver"), {"--port", "0", "--test-hooks"});
        const QString banner = server.nextLine(15000);
        const QRegularExpressionMatch match =
            QRegularExpression(QStringLiteral("listening on (\\S+)")).match(banner);
        ASSERT_TRUE(match.hasMatch()) << banner.toStdString();
        serverUrl = QUrl(match.captured(1));
        PelmarApiClient client(serverUrl, 10000ms);
        await(client.registerAccount(QStringLiteral("Ranges"), kEmail, kPassword));
    }

    std::unique_ptr<TestNode> launch(const QString& name, const QString& deviceId) {
        auto node = std::make_unique<TestNode>();
        node->launch({serverUrl, kEmail, kPassword, deviceId, dataOf(name), {}, frameLogOf(name)});
        EXPECT_TRUE(node->isReady()) << name.toStdString() << ": " << text(node->ready);
        return node;
    }

    QString dataOf(const QString& name) const { return dir.filePath(name); }
    QString frameLogOf(const QString& name) const {
        return dir.filePath(name + QStringLiteral("-frames.jsonl"));
    }
    QList<LoggedFrame> framesOf(const QString& name) const { return e2e::readFrameLog(frameLogOf(name)); }

    QString folderWith(const QString& name, const QString& file, const QByteArray& content) {
        const QString path = dir.filePath(QStringLiteral("folders/") + name);
        EXPECT_TRUE(QDir().mkpath(path));
        QFile out(path + u'/' + file);
        EXPECT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(content);
        return path;
    }

    static QString addRoot(TestNode& node, const QString& path) {
        const QJsonObject answer = node.command({{"cmd", "add-root"}, {"path", path}}, 150000);
        EXPECT_TRUE(answer.value("ok").toBool()) << text(answer);
        return answer.value("root").toObject().value("id").toString();
    }

    static QJsonObject range(TestNode& node, const QString& root, const QString& session, qint64 sequence,
                             qint64 offset, qint64 length, const QString& kind = "media",
                             std::optional<int> priority = std::nullopt) {
        QJsonObject command{{"cmd", "range"},     {"deviceId", kDeviceB}, {"rootId", root},
                            {"path", "clip.bin"}, {"sessionId", session}, {"kind", kind},
                            {"offset", offset},   {"length", length},     {"sequence", sequence}};
        if (priority) {
            command.insert("priority", *priority);
        }
        return node.command(command);
    }

    static int cachedRanges(TestNode& node) {
        return node.command({{"cmd", "media-stats"}}).value("cachedRanges").toInt(-1);
    }

    // The frames B got or sent for one session and sequence.
    QList<LoggedFrame> rangeFrames(const QString& direction, const QString& type, const QString& session,
                                   qint64 sequence) const {
        QList<LoggedFrame> out;
        for (const LoggedFrame& frame : e2e::framesOf(framesOf("b"), direction, type)) {
            if (frame.frame.value("session_id").toString() == session &&
                frame.frame.value("sequence").toInteger() == sequence) {
                out.append(frame);
            }
        }
        return out;
    }

    void TearDown() override {
        if (HasFailure()) {  // what the nodes said, for the failure's reader
            for (const char* name : {"a", "b", "c"}) {
                QFile log(dataOf(QString::fromLatin1(name)) + "/node.log");
                if (log.open(QIODevice::ReadOnly)) {
                    std::cerr << "---- node " << name << "\n"
                              << log.readAll().right(6000).toStdString() << "\n";
                }
            }
        }
    }

    QTemporaryDir dir;
    e2e::LineProcess server;
    QUrl serverUrl;
};

TEST_F(MediaAcrossDevices, RangesArriveInChunksRepeatFromTheCacheAndReachOnlyTheConnectionThatOpenedThem) {
    QByteArray clip(5'000'000, '\0');
    QRandomGenerator::securelySeeded().fillRange(reinterpret_cast<quint32*>(clip.data()), clip.size() / 4);
    const QString rFolder = folderWith("R", "clip.bin", clip);
    auto b = launch("b", kDeviceB);
    auto a = launch("a", kDeviceA);
    ASSERT_TRUE(a->isReady() && b->isReady());
    const QString r = addRoot(*b, rFolder);
    ASSERT_FALSE(r.isEmpty());

    const QJsonObject opened = a->command({{"cmd", "media-open"},
                                           {"deviceId", kDeviceB},
                                           {"rootId", r},
                                           {"path", "clip.bin"},
                                           {"sessionId", "s-a"}});
    ASSERT_TRUE(opened.value("ok").toBool()) << text(opened);
    EXPECT_EQ(opened.value("rangeTransport").toString(), "chunked_v1");
    EXPECT_EQ(opened.value("size").toInteger(), 5'000'000);

    // A whole mebibyte asked for with more: 43 chunks repeating one checksum.
    const QJsonObject first = range(*a, r, "s-a", 1, 0, 5'000'000);
    ASSERT_TRUE(first.value("ok").toBool()) << text(first);
    EXPECT_EQ(first.value("size").toInteger(), 1'048'576);
    EXPECT_EQ(first.value("sha256").toString(), sha256(clip.left(1'048'576)));
    EXPECT_FALSE(first.value("eof").toBool());
    const QList<LoggedFrame> asked = rangeFrames("in", "MEDIA_RANGE_REQUEST", "s-a", 1);
    ASSERT_EQ(asked.size(), 1);
    EXPECT_EQ(asked[0].frame.value("length").toInteger(), 1'048'576);
    const QList<LoggedFrame> chunks = rangeFrames("out", "MEDIA_RANGE_RESPONSE_CHUNK", "s-a", 1);
    ASSERT_EQ(chunks.size(), 43);
    QSet<qint64> checksums;
    for (const LoggedFrame& chunk : chunks) {
        checksums.insert(chunk.frame.value("checksum").toInteger());
    }
    EXPECT_EQ(checksums.size(), 1);

    const struct {
        qint64 sequence;
        qint64 offset;
        qint64 size;
        bool eof;
    } tails[] = {{2, 4'999'990, 10, true}, {3, 5'000'000, 0, true}};
    for (const auto& t : tails) {
        const QJsonObject got = range(*a, r, "s-a", t.sequence, t.offset, 100);
        ASSERT_TRUE(got.value("ok").toBool()) << text(got);
        EXPECT_EQ(got.value("size").toInteger(), t.size);
        EXPECT_EQ(got.value("eof").toBool(), t.eof);
        EXPECT_EQ(got.value("sha256").toString(), sha256(clip.mid(t.offset, 100)));
    }
    const QList<LoggedFrame> empty = rangeFrames("out", "MEDIA_RANGE_RESPONSE", "s-a", 3);
    ASSERT_EQ(empty.size(), 1);
    EXPECT_EQ(empty[0].frame.value("checksum").toInteger(-1), 0);
    EXPECT_EQ(empty[0].frame.value("data").toString("x"), "");

    // A document asks for half as much; a video's priority is clamped, 100 when none is given.
    ASSERT_TRUE(range(*a, r, "s-a", 4, 0, 5'000'000, "document").value("ok").toBool());
    EXPECT_EQ(
        rangeFrames("in", "DOCUMENT_RANGE_REQUEST", "s-a", 4).value(0).frame.value("length").toInteger(),
        524'288);
    const struct {
        qint64 sequence;
        std::optional<int> priority;
        int sent;
    } videos[] = {{5, 250, 100}, {6, -3, 0}, {7, std::nullopt, 100}};
    for (const auto& v : videos) {
        ASSERT_TRUE(range(*a, r, "s-a", v.sequence, 0, 10, "video", v.priority).value("ok").toBool());
        EXPECT_EQ(rangeFrames("in", "VIDEO_RANGE_REQUEST", "s-a", v.sequence)
                      .value(0)
                      .frame.value("priority")
                      .toInt(-1),
                  v.sent);
    }

    // C names A's session and a sequence A already read: refused, nothing of A's cached reply.
    auto c = launch("c", kDeviceC);
    ASSERT_TRUE(c->isReady());
    const QJsonObject replay = range(*c, r, "s-a", 1, 0, 5'000'000);
    EXPECT_EQ(errorCode(replay), "media_range_failed") << text(replay);
    EXPECT_EQ(errorMessage(replay), kForbidden);
    int toC = 0;
    for (const LoggedFrame& frame : rangeFrames("out", "MEDIA_RANGE_RESPONSE_CHUNK", "s-a", 1)) {
        toC += frame.peerDeviceId == kDeviceC;
    }
    EXPECT_EQ(toC, 0);
    // C's close of A's session leaves A reading; C cannot open the id for itself.
    ASSERT_TRUE(c->command({{"cmd", "close-session"}, {"deviceId", kDeviceB}, {"sessionId", "s-a"}})
                    .value("ok")
                    .toBool());
    ASSERT_TRUE(waitFor([&] {
        for (const LoggedFrame& frame : e2e::framesOf(framesOf("b"), "in", "MEDIA_SESSION_CLOSE")) {
            if (frame.peerDeviceId == kDeviceC) {
                return true;
            }
        }
        return false;
    }));
    const QJsonObject stillReading = range(*a, r, "s-a", 8, 1'000, 1'000);
    ASSERT_TRUE(stillReading.value("ok").toBool()) << text(stillReading);
    EXPECT_EQ(stillReading.value("sha256").toString(), sha256(clip.mid(1'000, 1'000)));
    const QJsonObject takeover = c->command({{"cmd", "media-open"},
                                             {"deviceId", kDeviceB},
                                             {"rootId", r},
                                             {"path", "clip.bin"},
                                             {"sessionId", "s-a"}});
    EXPECT_EQ(errorMessage(takeover), kForbidden) << text(takeover);

    // The file changes: the same sequence gives the same bytes again, a new one fails.
    QByteArray changed = clip;
    changed[100] = char(changed[100] ^ 0x5a);
    changed.append(QByteArray(1000, 'x'));
    {
        QFile file(rFolder + "/clip.bin");
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(changed);
    }
    const QJsonObject again = range(*a, r, "s-a", 1, 0, 5'000'000);
    EXPECT_EQ(again.value("sha256").toString(), first.value("sha256").toString()) << text(again);
    const QJsonObject fresh = range(*a, r, "s-a", 9, 0, 1000);
    EXPECT_EQ(errorCode(fresh), "media_range_failed") << text(fresh);
    EXPECT_EQ(errorMessage(fresh), "음악 파일 버전이 변경되었습니다.");

    // A leaves: B keeps nothing of A's.
    EXPECT_GT(cachedRanges(*b), 0);
    ASSERT_TRUE(
        a->command({{"cmd", "close"}, {"deviceId", kDeviceB}, {"folderPublicId", r}}).value("ok").toBool());
    EXPECT_TRUE(waitFor([&] { return cachedRanges(*b) == 0; }));
    for (TestNode* node : {a.get(), b.get(), c.get()}) {
        EXPECT_TRUE(node->command({{"cmd", "quit"}}).value("ok").toBool());
    }
}

TEST_F(MediaAcrossDevices, ClosesTravelOnTheFoldersConnectionAndAnEndedConnectionFailsItsRangesAtOnce) {
    QByteArray clip(300'000, '\0');
    QRandomGenerator::securelySeeded().fillRange(reinterpret_cast<quint32*>(clip.data()), clip.size() / 4);
    const QString rFolder = folderWith("R", "clip.bin", clip);
    auto b = launch("b", kDeviceB);
    auto a = launch("a", kDeviceA);
    ASSERT_TRUE(a->isReady() && b->isReady());
    const QString r = addRoot(*b, rFolder);
    const auto open = [&](const QString& session) {
        const QJsonObject answer = a->command({{"cmd", "media-open"},
                                               {"deviceId", kDeviceB},
                                               {"rootId", r},
                                               {"path", "clip.bin"},
                                               {"sessionId", session}});
        EXPECT_TRUE(answer.value("ok").toBool()) << text(answer);
    };
    const auto closesOf = [&](const QString& session) {
        QList<LoggedFrame> out;
        for (const LoggedFrame& frame : e2e::framesOf(framesOf("b"), "in", "MEDIA_SESSION_CLOSE")) {
            if (frame.frame.value("session_id").toString() == session) {
                out.append(frame);
            }
        }
        return out;
    };

    open("s1");
    ASSERT_TRUE(range(*a, r, "s1", 1, 0, 1000).value("ok").toBool());
    EXPECT_EQ(cachedRanges(*b), 1);
    QString folderConnection;
    for (const QJsonValue& session : a->command({{"cmd", "status"}}).value("sessions").toArray()) {
        if (session.toObject().value("folderPublicId").toString() == r) {
            folderConnection = session.toObject().value("connectionId").toString();
        }
    }
    ASSERT_FALSE(folderConnection.isEmpty());
    ASSERT_TRUE(a->command({{"cmd", "close-session"}, {"deviceId", kDeviceB}, {"sessionId", "s1"}})
                    .value("ok")
                    .toBool());
    ASSERT_TRUE(waitFor([&] { return !closesOf("s1").isEmpty(); }));
    EXPECT_EQ(closesOf("s1")[0].connectionId, folderConnection);
    EXPECT_TRUE(waitFor([&] { return cachedRanges(*b) == 0; }));  // B dropped the session's replies

    // With the folder's connection gone, closing sends nothing and opens nothing.
    open("s2");
    ASSERT_TRUE(
        a->command({{"cmd", "close"}, {"deviceId", kDeviceB}, {"folderPublicId", r}}).value("ok").toBool());
    ASSERT_TRUE(a->command({{"cmd", "close-session"}, {"deviceId", kDeviceB}, {"sessionId", "s2"}})
                    .value("ok")
                    .toBool());
    QThread::msleep(500);
    EXPECT_TRUE(closesOf("s2").isEmpty());
    EXPECT_TRUE(a->command({{"cmd", "status"}}).value("sessions").toArray().isEmpty());

    // B ends its connection to A while a range waits: A's range fails then, not after its 20 s.
    open("s3");
    ASSERT_TRUE(b->command({{"cmd", "mute"}}).value("ok").toBool());
    QElapsedTimer clock;
    clock.start();
    a->send({{"cmd", "range"},
             {"deviceId", kDeviceB},
             {"rootId", r},
             {"path", "clip.bin"},
             {"sessionId", "s3"},
             {"offset", 0},
             {"length", 1000},
             {"sequence", 1}});
    ASSERT_TRUE(waitFor([&] {
        for (const LoggedFrame& frame : e2e::framesOf(framesOf("b"), "in", "MEDIA_RANGE_REQUEST")) {
            if (frame.frame.value("session_id").toString() == "s3") {
                return true;
            }
        }
        return false;
    }));
    ASSERT_TRUE(
        b->command({{"cmd", "close"}, {"deviceId", kDeviceA}, {"folderPublicId", r}}).value("ok").toBool());
    const QJsonObject failed = a->answer(30000);
    EXPECT_FALSE(failed.value("ok").toBool()) << text(failed);
    EXPECT_NE(errorCode(failed), "operation_failed") << text(failed);  // a connection error, not the time-out
    EXPECT_LT(clock.elapsed(), 15'000);
    for (TestNode* node : {a.get(), b.get()}) {
        EXPECT_TRUE(node->command({{"cmd", "quit"}}).value("ok").toBool());
    }
}

}  // namespace
}  // namespace pelmar

// A web browser on a share link as the peer of a test node: headless Chromium loads a small page
// from loopback, which signals through the stand-in server's web-share socket and opens the data
// channel to the node that provides the shared folder. The whole test runs in a network namespace of
// its own with only loopback up, so the browser can neither gather nor reach any other address.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QUrlQuery>
#include <memory>

#include "http_server.h"
#include "support/test_nodes.h"

namespace pelmar {
namespace {

const QString kEmail = QStringLiteral("browser@example.test");
const QString kPassword = QStringLiteral("correct horse battery");
const QString kDeviceB = QStringLiteral("windows-b0b0b0b0-aaaa-4bbb-8ccc-00000000000b");
const char kNamespaceVariable[] = "PELMAR_BROWSER_TEST_NAMESPACE";

// The page and the steps it posts back, served on a loopback port of the test's own.
class PageServer {
  public:
    bool start(const QString& pagePath) {
        QFile page(pagePath);
        if (!page.open(QIODevice::ReadOnly)) {
            return false;
        }
        m_page = page.readAll();
        m_http.setHandler([this](const devserver::HttpRequest& request,
                                 std::shared_ptr<devserver::HttpResponder> responder) {
            if (request.method == "POST" && request.path == "/log") {
                steps.append(QJsonDocument::fromJson(request.body).object());
                responder->send({204, {}, {}});
            } else if (request.method == "GET" && request.path == "/") {
                responder->send({200, "text/html; charset=utf-8", m_page});
            } else {
                responder->send({404, "text/plain", "not found"});
            }
        });
        return m_http.listen(0);
    }
    quint16 port() const { return m_http.port(); }

    QList<QJsonObject> stepsOf(const QString& event) const {
        QList<QJsonObject> found;
        for (const QJsonObject& step : steps) {
            if (step.value(QStringLiteral("event")).toString() == event) {
                found.append(step);
            }
        }
        return found;
    }

    QList<QJsonObject> steps;

  private:
    devserver::HttpServer m_http;
    QByteArray m_page;
};

class BrowserPeer : public e2e::AcrossDevicesWithHooks {
  protected:
    // Runs this test again inside a user and network namespace of its own with only loopback up;
    // `inOwnNetwork` is true in that run, which does the work. The outer run checks the inner one's
    // result, or skips with the reason when chromium or namespaces are missing.
    void runInOwnNetwork() {
        chromium = QStandardPaths::findExecutable(QStringLiteral("chromium"));
        ASSERT_FALSE(chromium.isEmpty()) << "chromium" << " is not installed: tools/debian-packages.txt lists it and ./dev.sh installs it";
        if (qEnvironmentVariable(kNamespaceVariable) == QLatin1String("1")) {
            const QString ip = QStandardPaths::findExecutable(QStringLiteral("ip"),
                                                              {"/usr/sbin", "/sbin", "/usr/bin", "/bin"});
            ASSERT_FALSE(ip.isEmpty());
            ASSERT_EQ(QProcess::execute(ip, {"link", "set", "lo", "up"}), 0);
            inOwnNetwork = true;
            return;
        }
        const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(kNamespaceVariable), QStringLiteral("1"));
        child.setProcessEnvironment(environment);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QStringLiteral("unshare"),
                    {QStringLiteral("-rn"), QCoreApplication::applicationFilePath(),
                     QStringLiteral("--gtest_filter=") + QString::fromLatin1(test->test_suite_name()) + u'.' +
                         QString::fromLatin1(test->name())});
        ASSERT_TRUE(child.waitForFinished(150000));
        const QString output = QString::fromUtf8(child.readAll());
        if (output.contains(QLatin1String("unshare: "))) {
            GTEST_SKIP() << "no user and network namespaces here: " << output.toStdString();
        }
        EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
        EXPECT_TRUE(output.contains(QLatin1String("[  PASSED  ] 1 test"))) << output.toStdString();
    }

    // The stand-in server and test node B providing two folders: "Shared" (the link's) and "Other".
    void startProvider(const QString& sharedFile, const QByteArray& sharedContent) {
        ASSERT_NO_FATAL_FAILURE(startServer(QStringLiteral("Browser"), kEmail, kPassword));
        sharedFolder = folderWith(QStringLiteral("Shared"), sharedFile, sharedContent);
        const QString other =
            folderWith(QStringLiteral("Other"), QStringLiteral("secret.txt"), "not for links");
        b.launch({serverUrl, kEmail, kPassword, kDeviceB, dataOf("b"), {}, frameLogOf("b")});
        ASSERT_TRUE(b.isReady()) << e2e::compactText(b.ready);
        sharedRoot = e2e::addRoot(b, sharedFolder);
        otherRoot = e2e::addRoot(b, other);
        ASSERT_FALSE(sharedRoot.isEmpty() || otherRoot.isEmpty());
    }

    // A link to the shared folder with these permissions and limits, opened by headless Chromium on
    // our page with `pageArguments` added to its query.
    void openShareLink(const QJsonObject& permissions, const QJsonObject& limits,
                       const QUrlQuery& pageArguments) {
        QJsonObject body = limits;
        body.insert("folderPublicId", sharedRoot);
        body.insert("permissions", permissions);
        const QString shareId = createWebShare(body);
        ASSERT_FALSE(shareId.isEmpty());
        ASSERT_TRUE(page.start(qEnvironmentVariable("PELMAR_SOURCE_DIR") +
                               QStringLiteral("/tests/e2e/browser/web_share_page.html")));
        QUrl signaling(QStringLiteral("ws://127.0.0.1:%1/pelmar/ws/web-share").arg(serverUrl.port()));
        signaling.setQuery(QUrlQuery{{QStringLiteral("share"), shareId}});
        QUrlQuery query = pageArguments;
        query.addQueryItem(QStringLiteral("signaling"), signaling.toString(QUrl::FullyEncoded));
        query.addQueryItem(QStringLiteral("root"), sharedRoot);
        query.addQueryItem(QStringLiteral("other"), otherRoot);
        QUrl pageUrl(QStringLiteral("http://127.0.0.1:%1/").arg(page.port()));
        pageUrl.setQuery(query);
        ASSERT_NO_FATAL_FAILURE(startBrowser(pageUrl));
    }

    // Waits for the page's channel to close (the page leaves when it is done); the page's steps.
    std::string awaitPageEnd() {
        const bool ended =
            QTest::qWaitFor([&] { return !page.stepsOf(QStringLiteral("channel-closed")).isEmpty(); }, 60000);
        if (!ended) {
            printNodeLogs({"b"});
            QFile log(dir.filePath(QStringLiteral("chromium.log")));
            log.open(QIODevice::ReadOnly);
            std::cerr << "---- chromium\n" << log.readAll().right(6000).toStdString() << "\n";
        }
        QStringList seen;
        for (const QJsonObject& step : page.steps) {
            seen.append(e2e::compactText(step).c_str());
        }
        EXPECT_TRUE(ended) << seen.join(u'\n').toStdString();
        return seen.join(u'\n').toStdString();
    }

    // A browser link to the folder; its id.
    QString createWebShare(const QJsonObject& body) {
        QUrl url = serverUrl;
        url.setPath(url.path() + QStringLiteral("/test/signaling/web-shares"));
        QNetworkRequest request(url);
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        std::unique_ptr<QNetworkReply> reply(
            network.post(request, QJsonDocument(body).toJson(QJsonDocument::Compact)));
        EXPECT_TRUE(QTest::qWaitFor([&] { return reply->isFinished(); }, 10000));
        EXPECT_EQ(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
        return QJsonDocument::fromJson(reply->readAll())
            .object()
            .value(QStringLiteral("webShareId"))
            .toString();
    }

    void startBrowser(const QUrl& pageUrl) {
        ASSERT_TRUE(profile.isValid());
        browser.setProcessChannelMode(QProcess::MergedChannels);
        browser.setStandardOutputFile(dir.filePath(QStringLiteral("chromium.log")));
        browser.start(
            chromium,
            {"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--user-data-dir=" + profile.path(), "--allow-loopback-in-peer-connection",
             "--disable-features=WebRtcHideLocalIpsWithMdns", pageUrl.toString(QUrl::FullyEncoded)});
        ASSERT_TRUE(browser.waitForStarted(10000)) << browser.errorString().toStdString();
    }

    void TearDown() override {
        if (browser.state() != QProcess::NotRunning) {
            browser.kill();
            browser.waitForFinished(5000);
        }
    }

    QString chromium;
    bool inOwnNetwork = false;
    e2e::TestNode b;
    QString sharedFolder;
    QString sharedRoot;
    QString otherRoot;
    PageServer page;
    QProcess browser;
    QTemporaryDir profile;
};

// The bytes the page uploads for a size (the same pattern as the page's).
QByteArray patternOf(qsizetype size) {
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i) {
        bytes[i] = char((i * 131 + (i >> 9)) & 0xFF);
    }
    return bytes;
}

QString sha256Hex(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

QStringList typesOf(const QStringList& frames) {
    QStringList types;
    for (const QString& frame : frames) {
        types.append(
            QJsonDocument::fromJson(frame.toUtf8()).object().value(QStringLiteral("type")).toString());
    }
    return types;
}

TEST_F(BrowserPeer, BrowserOnAShareLinkOpensTheChannelAsksAndIsRefusedOutsideItsFolder) {
    ASSERT_NO_FATAL_FAILURE(runInOwnNetwork());
    if (!inOwnNetwork) {
        return;
    }
    ASSERT_NO_FATAL_FAILURE(startProvider(QStringLiteral("hello.txt"), "hello browser"));
    ASSERT_NO_FATAL_FAILURE(
        openShareLink(QJsonObject{{"canView", true}, {"canDownload", true}}, {}, QUrlQuery()));
    const std::string seen = awaitPageEnd();
    ASSERT_FALSE(page.stepsOf(QStringLiteral("channel-closed")).isEmpty());

    // The browser's channel is the file channel: its label, protocol and ordering.
    ASSERT_EQ(page.stepsOf(QStringLiteral("session")).size(), 1);
    const QString webSessionId =
        page.stepsOf(QStringLiteral("session")).first().value("webSessionId").toString();
    ASSERT_EQ(page.stepsOf(QStringLiteral("open")).size(), 1);
    const QJsonObject open = page.stepsOf(QStringLiteral("open")).first();
    EXPECT_EQ(open.value("label").toString(), QStringLiteral("pelmar-files"));
    EXPECT_EQ(open.value("protocol").toString(), QStringLiteral("pelmar-file-v1"));
    EXPECT_TRUE(open.value("ordered").toBool());

    // Frames went both ways: the link's folder alone is listed and its file shown; the other folder
    // is refused.
    QHash<QString, QJsonObject> replies;
    for (const QJsonObject& step : page.stepsOf(QStringLiteral("frame"))) {
        const QJsonObject frame = step.value("frame").toObject();
        EXPECT_EQ(frame.value("type").toString(), QStringLiteral("rpc_response")) << e2e::compactText(frame);
        replies.insert(frame.value("id").toString(), frame);
    }
    ASSERT_EQ(replies.size(), 3) << seen;
    const QJsonArray roots = replies["list-roots"].value("result").toObject().value("roots").toArray();
    ASSERT_EQ(roots.size(), 1) << e2e::compactText(replies["list-roots"]);
    EXPECT_EQ(roots.first().toObject().value("id").toString(), sharedRoot);
    const QJsonArray entries = replies["list-shared"].value("result").toObject().value("entries").toArray();
    ASSERT_EQ(entries.size(), 1) << e2e::compactText(replies["list-shared"]);
    EXPECT_EQ(entries.first().toObject().value("name").toString(), QStringLiteral("hello.txt"));
    EXPECT_FALSE(replies["list-other"].contains("result"));
    EXPECT_EQ(replies["list-other"].value("error").toString(),
              QStringLiteral("The requested folder is outside this authorized connection."));

    // The node logged the three requests in on the browser's session and its answers out.
    const QList<e2e::LoggedFrame> frames = framesOf(QStringLiteral("b"));
    const QList<e2e::LoggedFrame> requests = e2e::framesOf(frames, "in", "rpc_request");
    ASSERT_EQ(requests.size(), 3);
    for (const e2e::LoggedFrame& request : requests) {
        EXPECT_EQ(request.connectionId, webSessionId);
        EXPECT_EQ(request.peerDeviceId, QStringLiteral("web:") + webSessionId);
    }
    EXPECT_EQ(e2e::framesOf(frames, "out", "rpc_response").size(), 3);

    // The browser leaving ("web-share-close") ended the node's session; set-up went only through
    // the web-share messages and no connection state was ever reported for it.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return b.command({{"cmd", "status"}}).value("sessions").toArray().isEmpty();
        },
        10000));
    const QStringList sent = typesOf(sentBy(kDeviceB));
    EXPECT_EQ(sent.count(QStringLiteral("web-share-accept")), 1);
    EXPECT_EQ(sent.count(QStringLiteral("web-share-answer")), 1);
    EXPECT_GE(sent.count(QStringLiteral("web-share-ice-candidate")), 1);
    EXPECT_EQ(sent.count(QStringLiteral("web-share-reject")), 0);
    EXPECT_EQ(sent.count(QStringLiteral("connection-state")), 0) << sent.join(u',').toStdString();
    EXPECT_EQ(sent.count(QStringLiteral("ice-candidate")), 0);
}

// A browser moves clear bytes (no file key exists for it) in standard Base64 both ways; the node
// reports every transfer of a browser session to the server, the refused one too.
TEST_F(BrowserPeer, BrowserOnAShareLinkDownloadsAndUploadsPlainBase64AndTheNodeReportsEachTransfer) {
    ASSERT_NO_FATAL_FAILURE(runInOwnNetwork());
    if (!inOwnNetwork) {
        return;
    }
    // Five chunks: four whole ones and 1,697 bytes.
    QByteArray served(100'001, Qt::Uninitialized);
    for (qsizetype i = 0; i < served.size(); ++i) {
        served[i] = char((i * 7919 + i / 97) & 0xFF);
    }
    ASSERT_NO_FATAL_FAILURE(startProvider(QStringLiteral("photo.bin"), served));
    const qint64 uploadSize = 60'000;
    const qint64 limit = 100'000;
    ASSERT_NO_FATAL_FAILURE(
        openShareLink(QJsonObject{{"canView", true}, {"canDownload", true}, {"canUpload", true}},
                      QJsonObject{{"maxFileSizeBytes", limit}},
                      QUrlQuery{{QStringLiteral("plan"), QStringLiteral("transfer")},
                                {QStringLiteral("download"), QStringLiteral("photo.bin")},
                                {QStringLiteral("uploadSize"), QString::number(uploadSize)},
                                {QStringLiteral("tooBigSize"), QString::number(limit + 1)}}));
    const std::string seen = awaitPageEnd();
    EXPECT_TRUE(page.stepsOf(QStringLiteral("failed")).isEmpty()) << seen;
    const QString webSessionId =
        page.stepsOf(QStringLiteral("session")).value(0).value("webSessionId").toString();
    ASSERT_FALSE(webSessionId.isEmpty()) << seen;

    // The download: no key, every chunk in place with its CRC-32, the bytes equal.
    ASSERT_EQ(page.stepsOf(QStringLiteral("downloaded")).size(), 1) << seen;
    const QJsonObject downloaded = page.stepsOf(QStringLiteral("downloaded")).first();
    const QJsonObject start = downloaded.value("start").toObject();
    EXPECT_FALSE(start.contains("e2ee")) << e2e::compactText(start);
    EXPECT_EQ(start.value("size").toInteger(), served.size());
    EXPECT_EQ(start.value("sha256").toString(), sha256Hex(served));
    EXPECT_EQ(start.value("offset").toInteger(), 0);
    EXPECT_EQ(downloaded.value("chunks").toInt(), 5);
    EXPECT_EQ(downloaded.value("misplaced").toInt(), 0);
    EXPECT_EQ(downloaded.value("badChecksums").toInt(), 0);
    EXPECT_EQ(downloaded.value("sealed").toInt(), 0);
    EXPECT_EQ(downloaded.value("sha256").toString(), sha256Hex(served));

    // The upload under the limit lands in the shared folder with the page's bytes; the one over it is
    // refused before anything is staged.
    const QList<QJsonObject> uploaded = page.stepsOf(QStringLiteral("uploaded"));
    ASSERT_EQ(uploaded.size(), 1) << seen;
    EXPECT_EQ(uploaded.first().value("ready").toObject().value("offset").toInteger(), 0);
    EXPECT_EQ(uploaded.first().value("chunks").toInt(), 3);
    EXPECT_EQ(uploaded.first().value("answer").toObject().value("type").toString(),
              QStringLiteral("upload_complete"))
        << seen;
    const QString expectedUpload = sha256Hex(patternOf(uploadSize));
    EXPECT_EQ(uploaded.first().value("sha256").toString(), expectedUpload);
    QFile landed(sharedFolder + QStringLiteral("/from-browser.bin"));
    ASSERT_TRUE(landed.open(QIODevice::ReadOnly));
    EXPECT_EQ(sha256Hex(landed.readAll()), expectedUpload);
    const QList<QJsonObject> refused = page.stepsOf(QStringLiteral("upload-refused"));
    ASSERT_EQ(refused.size(), 1) << seen;
    EXPECT_EQ(refused.first().value("fileName").toString(), QStringLiteral("too-big.bin"));
    const QJsonObject refusal = refused.first().value("frame").toObject();
    EXPECT_EQ(refusal.value("type").toString(), QStringLiteral("upload_error"));
    EXPECT_EQ(refusal.value("message").toString(),
              QStringLiteral("This file exceeds the share file size limit."));
    EXPECT_FALSE(QFile::exists(sharedFolder + QStringLiteral("/too-big.bin")));

    // The node's frames: the browser's transfers came in on its session, the download went out unsealed.
    const QList<e2e::LoggedFrame> frames = framesOf(QStringLiteral("b"));
    for (const char* type : {"download_request", "upload_start", "upload_chunk", "upload_end"}) {
        for (const e2e::LoggedFrame& frame : e2e::framesOf(frames, "in", type)) {
            EXPECT_EQ(frame.peerDeviceId, QStringLiteral("web:") + webSessionId) << type;
        }
    }
    EXPECT_EQ(e2e::framesOf(frames, "in", "upload_chunk").size(), 3);
    EXPECT_EQ(e2e::framesOf(frames, "out", "download_chunk").size(), 5);

    // One report per transfer, in order, for the browser's session.
    QList<QJsonObject> reports;
    for (const QString& sent : sentBy(kDeviceB)) {
        const QJsonObject message = QJsonDocument::fromJson(sent.toUtf8()).object();
        if (message.value("type").toString() == QStringLiteral("web-share-complete")) {
            reports.append(message);
        }
    }
    ASSERT_EQ(reports.size(), 3);
    struct Expected {
        const char* fileName;
        qint64 fileSize;
        bool succeeded;
        const char* failureCode;
    };
    const Expected expected[] = {{"photo.bin", served.size(), true, nullptr},
                                 {"from-browser.bin", uploadSize, true, nullptr},
                                 {"too-big.bin", limit + 1, false, "file_size_limit"}};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(expected[i].fileName);
        const QJsonObject& report = reports[i];
        EXPECT_EQ(report.value("webSessionId").toString(), webSessionId);
        EXPECT_EQ(report.value("fileName").toString(), QString::fromLatin1(expected[i].fileName));
        EXPECT_EQ(report.value("fileSize").toInteger(), expected[i].fileSize);
        EXPECT_EQ(report.value("succeeded").toBool(!expected[i].succeeded), expected[i].succeeded);
        if (expected[i].failureCode) {
            EXPECT_EQ(report.value("failureCode").toString(), QString::fromLatin1(expected[i].failureCode));
        } else {
            EXPECT_FALSE(report.contains("failureCode")) << e2e::compactText(report);
        }
        EXPECT_FALSE(report.value("connectionMethod").toString().isEmpty()) << e2e::compactText(report);
    }
}

}  // namespace
}  // namespace pelmar

// A web browser on a share link as the peer of a test node: headless Chromium loads a small page
// from loopback, which signals through the stand-in server's web-share socket and opens the data
// channel to the node that provides the shared folder. The whole test runs in a network namespace of
// its own with only loopback up, so the browser can neither gather nor reach any other address.
#include <gtest/gtest.h>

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

    void startBrowser(const QString& chromium, const QUrl& page) {
        ASSERT_TRUE(profile.isValid());
        browser.setProcessChannelMode(QProcess::MergedChannels);
        browser.setStandardOutputFile(dir.filePath(QStringLiteral("chromium.log")));
        browser.start(chromium,
                      {"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                       "--disable-background-networking", "--disable-component-update", "--disable-sync",
                       "--user-data-dir=" + profile.path(), "--allow-loopback-in-peer-connection",
                       "--disable-features=WebRtcHideLocalIpsWithMdns", page.toString(QUrl::FullyEncoded)});
        ASSERT_TRUE(browser.waitForStarted(10000)) << browser.errorString().toStdString();
    }

    void TearDown() override {
        if (browser.state() != QProcess::NotRunning) {
            browser.kill();
            browser.waitForFinished(5000);
        }
    }

    QProcess browser;
    QTemporaryDir profile;
};

QStringList typesOf(const QStringList& frames) {
    QStringList types;
    for (const QString& frame : frames) {
        types.append(
            QJsonDocument::fromJson(frame.toUtf8()).object().value(QStringLiteral("type")).toString());
    }
    return types;
}

TEST_F(BrowserPeer, BrowserOnAShareLinkOpensTheChannelAsksAndIsRefusedOutsideItsFolder) {
    const QString chromium = QStandardPaths::findExecutable(QStringLiteral("chromium"));
    if (chromium.isEmpty()) {
        GTEST_SKIP() << "chromium is not installed (Debian package \"chromium\")";
    }
    if (qEnvironmentVariable(kNamespaceVariable) != QLatin1String("1")) {
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(kNamespaceVariable), QStringLiteral("1"));
        child.setProcessEnvironment(environment);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(
            QStringLiteral("unshare"),
            {QStringLiteral("-rn"), QCoreApplication::applicationFilePath(),
             QStringLiteral("--gtest_filter=") +
                 QString::fromLatin1(
                     ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name()) +
                 u'.' +
                 QString::fromLatin1(::testing::UnitTest::GetInstance()->current_test_info()->name())});
        ASSERT_TRUE(child.waitForFinished(150000));
        const QString output = QString::fromUtf8(child.readAll());
        if (output.contains(QLatin1String("unshare: "))) {
            GTEST_SKIP() << "no user and network namespaces here: " << output.toStdString();
        }
        EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
        EXPECT_TRUE(output.contains(QLatin1String("[  PASSED  ] 1 test"))) << output.toStdString();
        return;
    }
    const QString ip =
        QStandardPaths::findExecutable(QStringLiteral("ip"), {"/usr/sbin", "/sbin", "/usr/bin", "/bin"});
    ASSERT_FALSE(ip.isEmpty());
    ASSERT_EQ(QProcess::execute(ip, {"link", "set", "lo", "up"}), 0);

    ASSERT_NO_FATAL_FAILURE(startServer(QStringLiteral("Browser"), kEmail, kPassword));
    const QString shared = folderWith(QStringLiteral("Shared"), QStringLiteral("hello.txt"), "hello browser");
    const QString other = folderWith(QStringLiteral("Other"), QStringLiteral("secret.txt"), "not for links");
    e2e::TestNode b;
    b.launch({serverUrl, kEmail, kPassword, kDeviceB, dataOf("b"), {}, frameLogOf("b")});
    ASSERT_TRUE(b.isReady()) << e2e::compactText(b.ready);
    const QString sharedRoot = e2e::addRoot(b, shared);
    const QString otherRoot = e2e::addRoot(b, other);
    ASSERT_FALSE(sharedRoot.isEmpty() || otherRoot.isEmpty());

    const QString shareId =
        createWebShare({{"folderPublicId", sharedRoot},
                        {"permissions", QJsonObject{{"canView", true}, {"canDownload", true}}}});
    ASSERT_FALSE(shareId.isEmpty());
    PageServer page;
    ASSERT_TRUE(page.start(qEnvironmentVariable("PELMAR_SOURCE_DIR") +
                           QStringLiteral("/tests/e2e/browser/web_share_page.html")));
    QUrl signaling(QStringLiteral("ws://127.0.0.1:%1/pelmar/ws/web-share").arg(serverUrl.port()));
    signaling.setQuery(QUrlQuery{{QStringLiteral("share"), shareId}});
    QUrl pageUrl(QStringLiteral("http://127.0.0.1:%1/").arg(page.port()));
    pageUrl.setQuery(QUrlQuery{{QStringLiteral("signaling"), signaling.toString(QUrl::FullyEncoded)},
                               {QStringLiteral("root"), sharedRoot},
                               {QStringLiteral("other"), otherRoot}});
    ASSERT_NO_FATAL_FAILURE(startBrowser(chromium, pageUrl));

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
    ASSERT_TRUE(ended) << seen.join(u'\n').toStdString();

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
    ASSERT_EQ(replies.size(), 3) << seen.join(u'\n').toStdString();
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

}  // namespace
}  // namespace pelmar

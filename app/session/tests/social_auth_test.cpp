// Browser sign-in against the stand-in account server over loopback HTTP: the PKCE verifier and
// challenge, polling until the person finished in the browser, the link to an existing account
// after a password sign-in, and page addresses that must not be opened.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QUrlQuery>
#include <cmath>

#include "account_server.h"
#include "platform/url_launcher.h"
#include "api/pelmar_api_client.h"
#include "session/social_auth.h"
#include "test_support/api_test_support.h"
#include "test_support/test_server_options.h"

namespace pelmar {
namespace {

using devserver::AccountServer;
using devserver::HttpResponder;
using devserver::HttpResponse;
using devserver::RecordedRequest;
using testing::apiErrorOf;
using testing::await;
using namespace std::chrono_literals;

class SocialAuthTest : public ::testing::Test {
  protected:
    void SetUp() override {
        server = std::make_unique<AccountServer>(testing::testServerOptions());
        ASSERT_TRUE(server->listen());
        api = std::make_unique<PelmarApiClient>(server->baseUrl(), 5000ms);
        // Polls run without pauses: each wait is recorded and moves a fake clock on, and may act
        // as the person in the browser.
        SocialAuthCoordinator::Timing timing;
        timing.clock = [this] { return now; };
        timing.wait = [this](std::chrono::milliseconds duration) -> QCoro::Task<> {
            waits.append(duration);
            now += duration;
            if (onWait) {
                onWait();
            }
            co_return;
        };
        coordinator =
            std::make_unique<SocialAuthCoordinator>(*api, DesktopBrowserSocialAuthAdapter(*api), timing);
    }

    QJsonObject lastStartBody() const {
        const auto starts =
            server->requestsTo(QStringLiteral("POST"), QStringLiteral("/auth/oauth/browser/start"));
        return starts.isEmpty() ? QJsonObject() : QJsonDocument::fromJson(starts.last().body).object();
    }

    std::unique_ptr<AccountServer> server;
    std::unique_ptr<PelmarApiClient> api;
    std::unique_ptr<SocialAuthCoordinator> coordinator;
    std::chrono::milliseconds now{1'000'000};
    QList<std::chrono::milliseconds> waits;
    std::function<void()> onWait;
    QList<QUrl> opened;
    ScopedUrlLauncher launcher{[this](const QUrl& url) {
        opened.append(url);
        return true;
    }};
};

TEST(CodeVerifierTest, VerifiersAreUniformOverTheAlphabetAndChallengesAreS256) {
    const QString alphabet = DesktopBrowserSocialAuthAdapter::kVerifierAlphabet;
    ASSERT_EQ(alphabet.size(), 66);
    constexpr int kVerifiers = 10'000;
    QHash<QChar, int> counts;
    for (int i = 0; i < kVerifiers; ++i) {
        const QString verifier = DesktopBrowserSocialAuthAdapter::makeCodeVerifier();
        ASSERT_EQ(verifier.size(), 64);
        for (QChar c : verifier) {
            ASSERT_TRUE(alphabet.contains(c)) << "unexpected character " << int(c.unicode());
            ++counts[c];
        }
    }
    // Each character is Binomial(640000, 1/66): mean about 9,697, deviation about 98. Six
    // deviations either side keeps a fair source inside; taking bytes modulo 66 would put the
    // first 58 characters near 10,000 and the last 8 near 7,500.
    const double draws = 64.0 * kVerifiers;
    const double p = 1.0 / 66;
    const double mean = draws * p;
    const double bound = 6 * std::sqrt(draws * p * (1 - p));
    for (QChar c : alphabet) {
        EXPECT_LT(std::abs(counts.value(c) - mean), bound)
            << "character " << c.toLatin1() << ": " << counts.value(c);
    }

    // The example pair of RFC 7636, appendix B.
    EXPECT_EQ(DesktopBrowserSocialAuthAdapter::codeChallengeOf(
                  QStringLiteral("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk")),
              QStringLiteral("E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"));
}

TEST_F(SocialAuthTest, GoogleSignInPollsEveryTwoSecondsUntilTheBrowserFlowFinishes) {
    int polls = 0;
    onWait = [&] {
        if (++polls == 3) {
            ASSERT_TRUE(
                server->finishBrowserFlow(server->lastBrowserFlowId(), QStringLiteral("g@example.test")));
        }
    };
    const AuthSession session = await(coordinator->signIn(SocialProvider::google));
    EXPECT_EQ(session.account.email, QStringLiteral("g@example.test"));

    const QJsonObject start = lastStartBody();
    EXPECT_EQ(start.value("provider").toString(), QStringLiteral("google"));
    EXPECT_EQ(start.value("codeChallenge").toString().size(), 43);
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(QUrlQuery(opened.first()).queryItemValue(QStringLiteral("flowId")),
              server->lastBrowserFlowId());
    // Three "pending" answers, each followed by a 2 s wait, then the session.
    EXPECT_EQ(waits, QList<std::chrono::milliseconds>(3, 2000ms));
    const auto completes =
        server->requestsTo(QStringLiteral("POST"), QStringLiteral("/auth/oauth/browser/complete"));
    ASSERT_EQ(completes.size(), 4);
    // The verifier sent is the one whose challenge started the flow.
    const QString verifier =
        QJsonDocument::fromJson(completes.last().body).object().value("codeVerifier").toString();
    EXPECT_EQ(DesktopBrowserSocialAuthAdapter::codeChallengeOf(verifier),
              start.value("codeChallenge").toString());
    EXPECT_FALSE(coordinator->pendingAttempt());
}

TEST_F(SocialAuthTest, BrowserSignInGivesUpAfterFiveMinutes) {
    const auto error = apiErrorOf([&] { await(coordinator->signIn(SocialProvider::apple)); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), QStringLiteral("oauth_timeout"));
    EXPECT_EQ(error->statusCode(), 408);
    EXPECT_EQ(error->message(), QStringLiteral("Browser authentication timed out."));
    EXPECT_EQ(waits.size(), 150);
}

// A browser that never opened leaves the user a way out well before the time limit; the next
// sign-in runs again.
TEST_F(SocialAuthTest, ACancelledBrowserSignInEndsAtTheNextPollAndTheNextOneRuns) {
    onWait = [&] {
        if (waits.size() == 2) {
            coordinator->cancel();
        }
    };
    const auto error = apiErrorOf([&] { await(coordinator->signIn(SocialProvider::google)); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), QStringLiteral("cancelled"));
    EXPECT_EQ(waits.size(), 2);

    onWait = [&] {
        ASSERT_TRUE(server->finishBrowserFlow(server->lastBrowserFlowId(), QStringLiteral("c@example.test")));
    };
    EXPECT_EQ(await(coordinator->signIn(SocialProvider::google)).account.email, QStringLiteral("c@example.test"));
}

TEST_F(SocialAuthTest, ExistingAddressIsLinkedAfterTheNextPasswordSignIn) {
    await(api->registerAccount(QStringLiteral("Owner"), QStringLiteral("owner@example.test"),
                               QStringLiteral("owner password 123")));
    await(api->registerAccount(QStringLiteral("Other"), QStringLiteral("other@example.test"),
                               QStringLiteral("other password 123")));
    api->setSession(std::nullopt);
    onWait = [&] {
        server->finishBrowserFlow(server->lastBrowserFlowId(), QStringLiteral("owner@example.test"));
    };
    const auto refused = apiErrorOf([&] { await(coordinator->signIn(SocialProvider::google)); });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code(), QStringLiteral("account_link_required"));
    ASSERT_TRUE(coordinator->pendingAttempt());
    EXPECT_EQ(coordinator->pendingAttempt()->flowId, server->lastBrowserFlowId());

    // Signing in with another account's password cannot take the identity: the link fails and
    // the attempt stays pending.
    await(api->login(QStringLiteral("other@example.test"), QStringLiteral("other password 123")));
    EXPECT_TRUE(apiErrorOf([&] { await(coordinator->linkPendingAfterPasswordLogin()); }));
    EXPECT_TRUE(coordinator->pendingAttempt());

    await(api->login(QStringLiteral("owner@example.test"), QStringLiteral("owner password 123")));
    await(coordinator->linkPendingAfterPasswordLogin());
    EXPECT_FALSE(coordinator->pendingAttempt());
    EXPECT_EQ(server->requestsTo(QStringLiteral("POST"), QStringLiteral("/auth/oauth/browser/link")).size(),
              2);

    // Nothing pending: no request.
    await(coordinator->linkPendingAfterPasswordLogin());
    EXPECT_EQ(server->requestsTo(QStringLiteral("POST"), QStringLiteral("/auth/oauth/browser/link")).size(),
              2);

    // From now on the browser sign-in reaches the owner's account directly.
    api->setSession(std::nullopt);
    const AuthSession session = await(coordinator->signIn(SocialProvider::google));
    EXPECT_EQ(session.account.email, QStringLiteral("owner@example.test"));
}

TEST_F(SocialAuthTest, OnlySafePageAddressesAreOpened) {
    QString authorizationUrl;
    server->setInterceptor([&](const RecordedRequest& request, std::shared_ptr<HttpResponder> responder) {
        if (request.target != QLatin1String("/auth/oauth/browser/start")) {
            return false;
        }
        responder->send(AccountServer::jsonResponse(
            200, QJsonObject{{"flowId", "f1"}, {"authorizationUrl", authorizationUrl}, {"expiresIn", 600}}));
        return true;
    });
    struct Case {
        const char* url;
        bool opens;
    };
    for (const Case& c :
         {Case{"file:///etc/passwd", false}, Case{"http://example.com/authorize", false},
          Case{"ftp://example.com/authorize", false}, Case{"https://accounts.example.com/o?x=1", true},
          Case{"http://127.0.0.1:9/authorize", true}}) {
        SCOPED_TRACE(c.url);
        authorizationUrl = QString::fromLatin1(c.url);
        opened.clear();
        try {
            await(DesktopBrowserSocialAuthAdapter(*api).authenticate(SocialProvider::google));
            EXPECT_TRUE(c.opens);
        } catch (const BrowserSignInError&) {
            EXPECT_FALSE(c.opens);
        }
        EXPECT_EQ(opened.size(), c.opens ? 1 : 0);
    }

    // Loopback pages only while the service itself is on this computer.
    EXPECT_FALSE(DesktopBrowserSocialAuthAdapter::isSafeAuthorizationUrl(
        QUrl(QStringLiteral("http://127.0.0.1:9/authorize")),
        QUrl(QStringLiteral("https://api.example.com/pelmar"))));

    // A browser that does not open the page fails the sign-in before any polling.
    ScopedUrlLauncher refusing([](const QUrl&) { return false; });
    authorizationUrl = QStringLiteral("https://accounts.example.com/o");
    try {
        await(coordinator->signIn(SocialProvider::google));
        ADD_FAILURE() << "the sign-in went on without a browser";
    } catch (const BrowserSignInError& error) {
        EXPECT_STREQ(error.what(), "Could not open the system browser.");
    }
    EXPECT_TRUE(
        server->requestsTo(QStringLiteral("POST"), QStringLiteral("/auth/oauth/browser/complete")).isEmpty());
}

}  // namespace
}  // namespace pelmar

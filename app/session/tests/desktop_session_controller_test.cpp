// The session controller over real HTTP against the stand-in account server, with a real host
// window answering secure storage and the real sync core library over a temporary index; the
// services of other parts of the application are recording stand-ins.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>

#include "session_fixture.h"

namespace pelmar {
namespace {

using testing::failureOf;
using testing::run;
using testing::waitUntil;
using Timer = DesktopSessionController::Timer;

class DesktopSessionControllerTest : public testing::SessionFixture {};

TEST_F(DesktopSessionControllerTest, FirstStartStoresANewDeviceIdBeforeRegisteringIt) {
    createAccount();
    std::optional<QString> storedWhenPosted;
    server->setInterceptor([this, &storedWhenPosted](const devserver::RecordedRequest& request, auto) {
        if (request.method == QLatin1String("POST") && request.target == QLatin1String("/devices")) {
            storedWhenPosted = stored(DesktopSecureStorage::kDeviceIdKey);
        }
        return false;
    });
    DesktopSessionController& session = makeController();
    run(session.login(kEmail, kPassword, true));

    ASSERT_TRUE(session.deviceId());
    const QString id = *session.deviceId();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^windows-[0-9a-z]+$")).match(id).hasMatch())
        << id.toStdString();
    EXPECT_EQ(stored(DesktopSecureStorage::kDeviceIdKey), id);
    EXPECT_EQ(storedWhenPosted, id);
    const auto posts = requestsTo("POST", "/devices");
    ASSERT_EQ(posts.size(), 1);
    EXPECT_EQ(posts[0].body,
              QStringLiteral("{\"devicePublicId\":\"%1\",\"displayName\":\"myhost\",\"platform\":\"windows\","
                             "\"deviceType\":\"computer\",\"appVersion\":\"0.1.0\","
                             "\"osVersion\":\"Debian GNU/Linux 12 (bookworm)\"}")
                  .arg(id)
                  .toUtf8());
    EXPECT_TRUE(logged(QStringLiteral("[DEVICE_ID] platform=windows deviceId=") + id));
    EXPECT_TRUE(logged(QStringLiteral("[DEVICE_REGISTER] success deviceId=") + id));
    EXPECT_EQ(prompts, QStringList{QStringLiteral("myhost")});

    // The session is stored and the services of a registered device run.
    EXPECT_TRUE(stored(DesktopSecureStorage::kSessionKey));
    EXPECT_FALSE(session.busy());
    EXPECT_TRUE(journal->has(QStringLiteral("p2p.start")));
    EXPECT_TRUE(journal->has(QStringLiteral("folderSync.start")));
    EXPECT_TRUE(journal->has(QStringLiteral("backup.initialize")));
    for (Timer timer : {Timer::networkRuntime, Timer::policy, Timer::reconnectCheck, Timer::approval}) {
        EXPECT_TRUE(session.timerRunning(timer));
    }
    EXPECT_FALSE(session.timerRunning(Timer::registrationRetry));
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(peer->arguments.deviceId, id);
}

// How the start-up decides whether this PC may join the account, and under which id.
struct RegistrationCase {
    const char* name;
    std::function<void(testing::SessionFixture&)> arrange;
    bool answer;            // the user's answer, should the prompt come
    bool expectPrompt;
    // The ids of the registration requests in order; "new" stands for a freshly made id.
    QStringList expectedPosts;
    QString expectedLine;   // a diagnostic line that starts with this text, when not empty
    bool signedIn;
};

void PrintTo(const RegistrationCase& c, std::ostream* out) {
    *out << c.name;
}

class DeviceRegistrationTest : public testing::SessionFixture,
                               public ::testing::WithParamInterface<RegistrationCase> {};

const QString kOtherEmail = QStringLiteral("other@example.com");

const RegistrationCase kRegistrationCases[] = {
    {"IdAlreadyListedRegistersWithoutPrompt",
     [](testing::SessionFixture& f) {
         f.addDevice(QStringLiteral("windows-known"), QStringLiteral("Desk"));
         testing::run(f.storage.write(QStringLiteral("pelmar.deviceId"), QStringLiteral("windows-known")));
     },
     true, false, {QStringLiteral("windows-known")}, QStringLiteral("[DEVICE_REGISTER] success deviceId=windows-known"),
     true},
    {"OneOfflineUnlinkedNamesakeIsAdopted",
     [](testing::SessionFixture& f) { f.addDevice(QStringLiteral("windows-old"), QStringLiteral(" MyHost ")); }, true,
     false, {QStringLiteral("windows-old")},
     QStringLiteral("[DEVICE_ID] reclaimed reinstalled device deviceId=windows-old"), true},
    {"TwoNamesakesAsk",
     [](testing::SessionFixture& f) {
         f.addDevice(QStringLiteral("windows-a"), QStringLiteral(" MyHost "));
         f.addDevice(QStringLiteral("windows-b"), QStringLiteral("myhost"));
     },
     true, true, {QStringLiteral("new")}, QString(), true},
    {"AnOnlineNamesakeAsks",
     [](testing::SessionFixture& f) {
         f.addDevice(QStringLiteral("windows-old"), QStringLiteral("MyHost"));
         f.server->setDeviceOnline(QStringLiteral("windows-old"), true);
     },
     true, true, {QStringLiteral("new")}, QString(), true},
    {"ALinkedNamesakeAsks",
     [](testing::SessionFixture& f) {
         f.addDevice(QStringLiteral("windows-old"), QStringLiteral("MyHost"));
         f.server->setDeviceLinked(QStringLiteral("windows-old"), true);
     },
     true, true, {QStringLiteral("new")}, QString(), true},
    {"DeclinedSignsOut", [](testing::SessionFixture&) {}, false, true, {}, QString(), false},
    {"AnotherAccountsIdIsRotated",
     [](testing::SessionFixture& f) {
         f.createAccount(kOtherEmail);
         f.addDevice(QStringLiteral("windows-taken"), QStringLiteral("Laptop"), kOtherEmail);
         testing::run(f.storage.write(QStringLiteral("pelmar.deviceId"), QStringLiteral("windows-taken")));
     },
     true, true, {QStringLiteral("windows-taken"), QStringLiteral("new")},
     QStringLiteral("[DEVICE_ID] previous identity belonged to another account; rotated deviceId="), true},
};

TEST_P(DeviceRegistrationTest, DecidesWhetherAndAsWhatThisPcJoins) {
    const RegistrationCase& c = GetParam();
    createAccount();
    c.arrange(*this);
    promptAnswer = c.answer;
    server->clearRequests();
    DesktopSessionController& session = makeController();
    run(session.login(kEmail, kPassword, true));  // a declined prompt is no failure

    EXPECT_EQ(prompts.size(), c.expectPrompt ? 1 : 0);
    QStringList posted;
    for (const auto& request : requestsTo("POST", "/devices")) {
        posted.append(QJsonDocument::fromJson(request.body).object().value("devicePublicId").toString());
    }
    ASSERT_EQ(posted.size(), c.expectedPosts.size()) << posted.join(',').toStdString();
    for (qsizetype i = 0; i < posted.size(); ++i) {
        if (c.expectedPosts[i] == QLatin1String("new")) {
            EXPECT_FALSE(QStringList({"windows-known", "windows-old", "windows-a", "windows-b", "windows-taken"})
                             .contains(posted[i]));
            EXPECT_TRUE(posted[i].startsWith(QStringLiteral("windows-")));
        } else {
            EXPECT_EQ(posted[i], c.expectedPosts[i]);
        }
    }
    if (!c.expectedLine.isEmpty()) {
        EXPECT_TRUE(loggedStartingWith(c.expectedLine)) << lines.join('\n').toStdString();
    }
    if (c.signedIn) {
        ASSERT_TRUE(session.session());
        EXPECT_EQ(session.deviceId(), posted.constLast());
        EXPECT_EQ(stored(DesktopSecureStorage::kDeviceIdKey), posted.constLast());
        EXPECT_TRUE(stored(DesktopSecureStorage::kSessionKey));
        EXPECT_TRUE(session.deviceRegistrationApproved());
        EXPECT_TRUE(journal->has(QStringLiteral("p2p.start")));
    } else {
        EXPECT_FALSE(session.session());
        EXPECT_FALSE(session.api().session());
        EXPECT_FALSE(stored(DesktopSecureStorage::kSessionKey));
        EXPECT_EQ(requestsTo("POST", "/auth/logout").size(), 1);
        EXPECT_FALSE(session.deviceRegistrationApproved());
        EXPECT_FALSE(journal->has(QStringLiteral("p2p.start")));
        EXPECT_FALSE(session.busy());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DeviceRegistrationTest, ::testing::ValuesIn(kRegistrationCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Answers the first `failures` requests that match with a server error, then lets the server answer.
devserver::AccountServer::Interceptor failFirst(const char* method, const char* target, int failures,
                                                std::shared_ptr<int> seen) {
    return [=](const devserver::RecordedRequest& request, std::shared_ptr<devserver::HttpResponder> responder) {
        if (request.method != QLatin1String(method) || request.target != QLatin1String(target)) {
            return false;
        }
        if (++*seen > failures) {
            return false;
        }
        responder->send(devserver::AccountServer::errorResponse(500, "internal_error", "Something broke."));
        return true;
    };
}

TEST_F(DesktopSessionControllerTest, FailedRegistrationIsRetriedWithBackOffWithoutAskingAgain) {
    createAccount();
    auto posts = std::make_shared<int>(0);
    server->setInterceptor(failFirst("POST", "/devices", 2, posts));
    DesktopSessionController& session = makeController();
    run(session.login(kEmail, kPassword, true));  // the registration's failure does not fail the sign-in

    // Signed in without the peer services until the registration succeeds.
    ASSERT_TRUE(session.session());
    EXPECT_FALSE(journal->has(QStringLiteral("p2p.start")));
    EXPECT_TRUE(session.timerRunning(Timer::registrationRetry));
    const QString id = session.deviceId().value();
    ASSERT_TRUE(waitUntil([&] { return journal->has(QStringLiteral("backup.initialize")); }));

    EXPECT_EQ(*posts, 3);
    QStringList registration;
    for (const QString& line : std::as_const(lines)) {
        if (line.startsWith(QStringLiteral("[DEVICE_REGISTER]"))) {
            registration.append(line);
        }
    }
    EXPECT_EQ(registration,
              QStringList({QStringLiteral("[DEVICE_REGISTER] failed deviceId=%1 error=Something broke.").arg(id),
                           QStringLiteral("[DEVICE_REGISTER] retry scheduled in 1s attempt=1"),
                           QStringLiteral("[DEVICE_REGISTER] failed deviceId=%1 error=Something broke.").arg(id),
                           QStringLiteral("[DEVICE_REGISTER] retry scheduled in 2s attempt=2"),
                           QStringLiteral("[DEVICE_REGISTER] success deviceId=%1").arg(id)}));
    EXPECT_EQ(prompts.size(), 1);
    EXPECT_EQ(session.registrationAttempt(), 0);
    EXPECT_EQ(journal->count(QStringLiteral("p2p.start")), 1);
    EXPECT_FALSE(session.timerRunning(Timer::registrationRetry));
}

TEST_F(DesktopSessionControllerTest, AStartUpStepAfterRegistrationThatFailsIsRetriedToo) {
    createAccount();
    auto fetches = std::make_shared<int>(0);
    server->setInterceptor(failFirst("GET", "/network/sync-policy", 1, fetches));
    DesktopSessionController& session = makeController();

    // The sign-in reports the failure, but keeps the session and tries the start-up again.
    const std::exception_ptr failure = testing::failureOf(session.login(kEmail, kPassword, true));
    ASSERT_TRUE(failure);
    EXPECT_THROW(std::rethrow_exception(failure), PelmarApiException);
    EXPECT_TRUE(session.session());
    EXPECT_TRUE(stored(DesktopSecureStorage::kSessionKey));
    EXPECT_FALSE(journal->has(QStringLiteral("p2p.start")));
    EXPECT_TRUE(logged(QStringLiteral("[DEVICE_REGISTER] retry scheduled in 1s attempt=1")));

    ASSERT_TRUE(waitUntil([&] { return journal->has(QStringLiteral("backup.initialize")); }));
    EXPECT_EQ(*fetches, 2);
    EXPECT_EQ(journal->count(QStringLiteral("p2p.start")), 1);
    EXPECT_EQ(prompts.size(), 1);
    EXPECT_FALSE(session.timerRunning(Timer::registrationRetry));
}

}  // namespace
}  // namespace pelmar

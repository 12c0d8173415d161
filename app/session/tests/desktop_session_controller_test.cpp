// The session controller over real HTTP against the stand-in account server, with a real host
// window answering secure storage and the real sync core library over a temporary index; the
// services of other parts of the application are recording stand-ins.
#include <gtest/gtest.h>

#include <QDir>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>

#include "session_fixture.h"
#include "sync/background_sync_service.h"

namespace pelmar {
namespace {

using testing::failureOf;
using testing::run;
using testing::waitUntil;
using Timer = DesktopSessionController::Timer;

// Each test builds its controller through the fixture's makeController(), which the fixture owns
// as `controller`.
class DesktopSessionControllerTest : public testing::SessionFixture {};

TEST_F(DesktopSessionControllerTest, FirstStartStoresANewDeviceIdBeforeRegisteringIt) {
    createAccount();
    std::optional<QString> storedWhenPosted;
    // Returning false only observes the request; the server still answers it. Reading storage at
    // that moment shows whether the id was written before the registration was sent.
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
    // A new id is "windows-" followed by lower-case letters or digits only.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^windows-[0-9a-z]+$")).match(id).hasMatch())
        << id.toStdString();
    EXPECT_EQ(stored(DesktopSecureStorage::kDeviceIdKey), id);
    // Equal to the final id, so the id was already in secure storage when the server first heard
    // of it.
    EXPECT_EQ(storedWhenPosted, id);
    const auto posts = requestsTo("POST", "/devices");
    ASSERT_EQ(posts.size(), 1);
    // The whole body must match byte for byte, so the key order and the platform's answers set up
    // by the fixture are both part of the contract.
    EXPECT_EQ(posts[0].body,
              QStringLiteral("{\"devicePublicId\":\"%1\",\"displayName\":\"myhost\",\"platform\":\"windows\","
                             "\"deviceType\":\"computer\",\"appVersion\":\"0.1.0\","
                             "\"osVersion\":\"Debian GNU/Linux 12 (bookworm)\"}")
                  .arg(id)
                  .toUtf8());
    EXPECT_TRUE(logged(QStringLiteral("[DEVICE_ID] platform=windows deviceId=") + id));
    EXPECT_TRUE(logged(QStringLiteral("[DEVICE_REGISTER] success deviceId=") + id));
    // The one prompt shows the host name, so a first start with no matching device still asks the
    // user.
    EXPECT_EQ(prompts, QStringList{QStringLiteral("myhost")});

    // The session is stored and the services of a registered device run.
    EXPECT_TRUE(stored(DesktopSecureStorage::kSessionKey));
    EXPECT_FALSE(session.busy());
    EXPECT_TRUE(journal->has(QStringLiteral("p2p.start")));
    EXPECT_TRUE(journal->has(QStringLiteral("folderSync.start")));
    EXPECT_TRUE(journal->has(QStringLiteral("backup.initialize")));
    // These four timers run once a device is registered; the registration retry timer must not,
    // since nothing failed.
    for (Timer timer : {Timer::networkRuntime, Timer::policy, Timer::reconnectCheck, Timer::approval}) {
        EXPECT_TRUE(session.timerRunning(timer));
    }
    EXPECT_FALSE(session.timerRunning(Timer::registrationRetry));
    ASSERT_NE(peer, nullptr);
    // The peer service is built with the same id that was registered.
    EXPECT_EQ(peer->arguments.deviceId, id);
}

// How the start-up decides whether this PC may join the account, and under which id.
struct RegistrationCase {
    // Also the test's name suffix, through the generator at the end of the suite.
    const char* name;
    // Runs against the fixture before the controller exists: adds devices, other accounts or a
    // stored id.
    std::function<void(testing::SessionFixture&)> arrange;
    bool answer;  // the user's answer, should the prompt come
    // Whether exactly one prompt is expected; otherwise none.
    bool expectPrompt;
    // The ids of the registration requests in order; "new" stands for a freshly made id.
    QStringList expectedPosts;
    QString expectedLine;  // a diagnostic line that starts with this text, when not empty
    bool signedIn;
};

// Lets the test framework print a case by its name instead of its raw bytes.
void PrintTo(const RegistrationCase& c, std::ostream* out) {
    *out << c.name;
}

class DeviceRegistrationTest : public testing::SessionFixture,
                               public ::testing::WithParamInterface<RegistrationCase> {};

const QString kOtherEmail = QStringLiteral("other@example.com");

// In these cases the host name "myhost" matches " MyHost " and "MyHost", so matching ignores
// surrounding spaces and case; a single offline, unlinked match is adopted without asking, while
// two matches, an online match or a linked match each lead to a prompt and a new id.
const RegistrationCase kRegistrationCases[] = {
    {"IdAlreadyListedRegistersWithoutPrompt",
     [](testing::SessionFixture& f) {
         // A stored id that the account already lists is used as it is, with no prompt.
         f.addDevice(QStringLiteral("windows-known"), QStringLiteral("Desk"));
         testing::run(f.storage.write(QStringLiteral("pelmar.deviceId"), QStringLiteral("windows-known")));
     },
     true,
     false,
     {QStringLiteral("windows-known")},
     QStringLiteral("[DEVICE_REGISTER] success deviceId=windows-known"),
     true},
    {"OneOfflineUnlinkedNamesakeIsAdopted",
     [](testing::SessionFixture& f) {
         // One device of the same name, offline and not linked, is taken over: its id is
         // registered again.
         f.addDevice(QStringLiteral("windows-old"), QStringLiteral(" MyHost "));
     },
     true,
     false,
     {QStringLiteral("windows-old")},
     QStringLiteral("[DEVICE_ID] reclaimed reinstalled device deviceId=windows-old"),
     true},
    {"TwoNamesakesAsk",
     [](testing::SessionFixture& f) {
         f.addDevice(QStringLiteral("windows-a"), QStringLiteral(" MyHost "));
         f.addDevice(QStringLiteral("windows-b"), QStringLiteral("myhost"));
     },
     true,
     true,
     {QStringLiteral("new")},
     QString(),
     true},
    {"AnOnlineNamesakeAsks",
     [](testing::SessionFixture& f) {
         f.addDevice(QStringLiteral("windows-old"), QStringLiteral("MyHost"));
         f.server->setDeviceOnline(QStringLiteral("windows-old"), true);
     },
     true,
     true,
     {QStringLiteral("new")},
     QString(),
     true},
    {"ALinkedNamesakeAsks",
     [](testing::SessionFixture& f) {
         f.addDevice(QStringLiteral("windows-old"), QStringLiteral("MyHost"));
         f.server->setDeviceLinked(QStringLiteral("windows-old"), true);
     },
     true,
     true,
     {QStringLiteral("new")},
     QString(),
     true},
    {"DeclinedSignsOut", [](testing::SessionFixture&) {}, false, true, {}, QString(), false},
    {"AnotherAccountsIdIsRotated",
     [](testing::SessionFixture& f) {
         // The stored id belongs to another account, so its registration is tried first, then
         // replaced by a new id after the prompt.
         f.createAccount(kOtherEmail);
         f.addDevice(QStringLiteral("windows-taken"), QStringLiteral("Laptop"), kOtherEmail);
         testing::run(f.storage.write(QStringLiteral("pelmar.deviceId"), QStringLiteral("windows-taken")));
     },
     true,
     true,
     {QStringLiteral("windows-taken"), QStringLiteral("new")},
     QStringLiteral("[DEVICE_ID] previous identity belonged to another account; rotated deviceId="),
     true},
};

TEST_P(DeviceRegistrationTest, DecidesWhetherAndAsWhatThisPcJoins) {
    const RegistrationCase& c = GetParam();
    createAccount();
    c.arrange(*this);
    promptAnswer = c.answer;
    // Clears what the arrange step sent, so only the controller's own requests are counted below.
    server->clearRequests();
    DesktopSessionController& session = makeController();
    // Login returns normally even when the user declines; the outcome is checked through the
    // session state.
    run(session.login(kEmail, kPassword, true));  // a declined prompt is no failure

    EXPECT_EQ(prompts.size(), c.expectPrompt ? 1 : 0);
    QStringList posted;
    for (const auto& request : requestsTo("POST", "/devices")) {
        posted.append(QJsonDocument::fromJson(request.body).object().value("devicePublicId").toString());
    }
    ASSERT_EQ(posted.size(), c.expectedPosts.size()) << posted.join(',').toStdString();
    for (qsizetype i = 0; i < posted.size(); ++i) {
        // A "new" id must be none of the ids used by the cases and must carry the platform prefix.
        if (c.expectedPosts[i] == QLatin1String("new")) {
            EXPECT_FALSE(
                QStringList({"windows-known", "windows-old", "windows-a", "windows-b", "windows-taken"})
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
        // The last registered id is the one in use and the one stored.
        EXPECT_EQ(session.deviceId(), posted.constLast());
        EXPECT_EQ(stored(DesktopSecureStorage::kDeviceIdKey), posted.constLast());
        EXPECT_TRUE(stored(DesktopSecureStorage::kSessionKey));
        EXPECT_TRUE(session.deviceRegistrationApproved());
        EXPECT_TRUE(journal->has(QStringLiteral("p2p.start")));
    } else {
        EXPECT_FALSE(session.session());
        EXPECT_FALSE(session.api().session());
        EXPECT_FALSE(stored(DesktopSecureStorage::kSessionKey));
        // A declined prompt still ends the session at the server with one sign-out request.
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
    // The counter is shared, so the test reads it after the interceptor has been copied into the
    // server. Every matching request increments it, even after the failures are used up; with
    // failures = 2, requests 1 and 2 get the 500, request 3 passes, and the counter ends at 3.
    return [=](const devserver::RecordedRequest& request,
               std::shared_ptr<devserver::HttpResponder> responder) {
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
    // The first two registrations fail, so the third, after back-offs of 1 s and 2 s, succeeds.
    server->setInterceptor(failFirst("POST", "/devices", 2, posts));
    DesktopSessionController& session = makeController();
    run(session.login(kEmail, kPassword, true));  // the registration's failure does not fail the sign-in

    // Signed in without the peer services until the registration succeeds.
    ASSERT_TRUE(session.session());
    EXPECT_FALSE(journal->has(QStringLiteral("p2p.start")));
    EXPECT_TRUE(session.timerRunning(Timer::registrationRetry));
    const QString id = session.deviceId().value();
    // Waits for the start-up that follows the successful retry.
    ASSERT_TRUE(waitUntil([&] { return journal->has(QStringLiteral("backup.initialize")); }));

    EXPECT_EQ(*posts, 3);
    QStringList registration;
    for (const QString& line : std::as_const(lines)) {
        if (line.startsWith(QStringLiteral("[DEVICE_REGISTER]"))) {
            registration.append(line);
        }
    }
    // The delay doubles per attempt, 1 s then 2 s, and every failure names the same id, so a retry
    // never makes a new one.
    EXPECT_EQ(
        registration,
        QStringList({QStringLiteral("[DEVICE_REGISTER] failed deviceId=%1 error=Something broke.").arg(id),
                     QStringLiteral("[DEVICE_REGISTER] retry scheduled in 1s attempt=1"),
                     QStringLiteral("[DEVICE_REGISTER] failed deviceId=%1 error=Something broke.").arg(id),
                     QStringLiteral("[DEVICE_REGISTER] retry scheduled in 2s attempt=2"),
                     QStringLiteral("[DEVICE_REGISTER] success deviceId=%1").arg(id)}));
    // The prompt came once, before the first post; the retries do not ask again.
    EXPECT_EQ(prompts.size(), 1);
    // The attempt counter returns to 0 after the success, so a later failure starts again at 1 s.
    EXPECT_EQ(session.registrationAttempt(), 0);
    EXPECT_EQ(journal->count(QStringLiteral("p2p.start")), 1);
    EXPECT_FALSE(session.timerRunning(Timer::registrationRetry));
}

TEST_F(DesktopSessionControllerTest, AStartUpStepAfterRegistrationThatFailsIsRetriedToo) {
    createAccount();
    auto fetches = std::make_shared<int>(0);
    // Only the first sync-policy fetch fails; it comes after the registration succeeded.
    server->setInterceptor(failFirst("GET", "/network/sync-policy", 1, fetches));
    DesktopSessionController& session = makeController();

    // The sign-in reports the failure, but keeps the session and tries the start-up again.
    const std::exception_ptr failure = testing::failureOf(session.login(kEmail, kPassword, true));
    ASSERT_TRUE(failure);
    EXPECT_THROW(std::rethrow_exception(failure), PelmarApiException);
    // The session survives the failed start-up and is already stored.
    EXPECT_TRUE(session.session());
    EXPECT_TRUE(stored(DesktopSecureStorage::kSessionKey));
    EXPECT_FALSE(journal->has(QStringLiteral("p2p.start")));
    // The same retry path as a failed registration handles a failed later start-up step.
    EXPECT_TRUE(logged(QStringLiteral("[DEVICE_REGISTER] retry scheduled in 1s attempt=1")));

    ASSERT_TRUE(waitUntil([&] { return journal->has(QStringLiteral("backup.initialize")); }));
    // The second fetch is the retry, after which the start-up finishes with a single p2p start.
    EXPECT_EQ(*fetches, 2);
    EXPECT_EQ(journal->count(QStringLiteral("p2p.start")), 1);
    EXPECT_EQ(prompts.size(), 1);
    EXPECT_FALSE(session.timerRunning(Timer::registrationRetry));
}

TEST_F(DesktopSessionControllerTest, WithoutAutomaticLoginNoSessionIsStoredAfterSignInOrRefresh) {
    createAccount();
    DesktopSessionController& session = makeController();
    run(session.login(kEmail, kPassword, false));
    ASSERT_TRUE(session.session());
    EXPECT_FALSE(session.persistSession());
    EXPECT_FALSE(stored(DesktopSecureStorage::kSessionKey));

    const QString before = session.session()->accessToken;
    // Expiring the access token makes the next device request go through a refresh first.
    server->expireAccessTokens(kEmail);
    run(session.refreshDevices());
    // The rotated tokens replace the session in memory and in the API client, but are not written
    // to storage.
    EXPECT_TRUE(logged(QStringLiteral("[AUTH_REFRESH] rotated session persisted=false")));
    EXPECT_NE(session.session()->accessToken, before);
    EXPECT_EQ(session.session(), session.api().session());
    EXPECT_FALSE(stored(DesktopSecureStorage::kSessionKey));
}

// A new account is remembered for the next start only when the user ticked "Sign in automatically".
TEST_F(DesktopSessionControllerTest, ANewAccountIsNotRememberedWithoutConsent) {
    DesktopSessionController& session = makeController();
    run(session.registerAccount(QStringLiteral("consent@example.com"), kPassword, QStringLiteral("New"), false));
    ASSERT_TRUE(session.session());
    EXPECT_FALSE(session.persistSession());
    EXPECT_FALSE(stored(DesktopSecureStorage::kSessionKey));
}

// The device list is fetched every few seconds: the terminal hears of a fetch when the list changed.
TEST_F(DesktopSessionControllerTest, AnUnchangedDeviceListIsNotLoggedAgain) {
    createAccount();
    DesktopSessionController& session = makeController();
    run(session.login(kEmail, kPassword, false));
    const auto fetchLines = [&] {
        return std::count_if(lines.begin(), lines.end(),
                             [](const QString& line) { return line.startsWith(QLatin1String("[DEVICE_FETCH]")); });
    };
    // The first refresh may log, because the list is new to the log; the three identical refreshes
    // after it add no fetch lines.
    run(session.refreshDevices());
    const auto afterFirst = fetchLines();
    EXPECT_GE(afterFirst, 1);
    for (int i = 0; i < 3; ++i) {
        run(session.refreshDevices());
    }
    EXPECT_EQ(fetchLines(), afterFirst);
}

TEST_F(DesktopSessionControllerTest, ARefusedRefreshEndsTheSessionAndStopsItsServices) {
    createAccount();
    DesktopSessionController& session = makeController();
    run(session.login(kEmail, kPassword, true));
    ASSERT_TRUE(stored(DesktopSecureStorage::kSessionKey));
    journal->calls.clear();

    // Every refresh is answered 401 with invalid_refresh_token, which ends the session.
    server->setInterceptor(
        [](const devserver::RecordedRequest& request, std::shared_ptr<devserver::HttpResponder> r) {
            if (request.target != QLatin1String("/auth/refresh")) {
                return false;
            }
            r->send(devserver::AccountServer::errorResponse(401, "invalid_refresh_token",
                                                            "The session has ended."));
            return true;
        });
    server->expireAccessTokens(kEmail);
    // The refresh failure reaches the caller as well as ending the session.
    EXPECT_TRUE(testing::failureOf(session.refreshDevices()));

    EXPECT_TRUE(logged(QStringLiteral("[AUTH_REFRESH] session invalidated")));
    EXPECT_FALSE(session.session());
    EXPECT_FALSE(stored(DesktopSecureStorage::kSessionKey));
    // Services close in this order: peer, folder sync, then backup.
    EXPECT_EQ(journal->calls, QStringList({QStringLiteral("p2p.close"), QStringLiteral("folderSync.close"),
                                           QStringLiteral("backup.dispose")}));
    EXPECT_EQ(session.p2p(), nullptr);
    EXPECT_EQ(session.folderSync(), nullptr);
    EXPECT_EQ(session.mobileBackup(), nullptr);
    EXPECT_FALSE(session.timerRunning(Timer::reconnectCheck));
    EXPECT_FALSE(session.timerRunning(Timer::approval));
    EXPECT_TRUE(session.devices().isEmpty());
    // As after a sign-out, the network report keeps reaching the sync core.
    EXPECT_TRUE(session.timerRunning(Timer::networkRuntime));
    // The device id outlives the session, so the next sign-in registers the same device.
    EXPECT_EQ(stored(DesktopSecureStorage::kDeviceIdKey), session.deviceId());
}

TEST_F(DesktopSessionControllerTest, SignOutWithTheServerGoneStillSignsOutHereAndReportsTheError) {
    createAccount();
    DesktopSessionController& session = makeController();
    run(session.login(kEmail, kPassword, true));
    const std::optional<QString> id = session.deviceId();
    journal->calls.clear();
    // Destroying the server makes every following request fail.
    server.reset();

    const std::exception_ptr failure = testing::failureOf(session.logout());
    EXPECT_TRUE(failure);
    // The device is first signed out of the peer network, then folder sync closes before the peer
    // service, then backup is disposed.
    EXPECT_EQ(journal->calls,
              QStringList({QStringLiteral("p2p.logoutDevice"), QStringLiteral("folderSync.close"),
                           QStringLiteral("p2p.close"), QStringLiteral("backup.dispose")}));
    EXPECT_FALSE(session.session());
    EXPECT_FALSE(stored(DesktopSecureStorage::kSessionKey));
    EXPECT_FALSE(session.timerRunning(Timer::reconnectCheck));
    EXPECT_FALSE(session.timerRunning(Timer::approval));
    EXPECT_FALSE(session.timerRunning(Timer::registrationRetry));
    // What the next sign-in builds on stays: the id, the bridge and the network report.
    EXPECT_EQ(session.deviceId(), id);
    EXPECT_EQ(stored(DesktopSecureStorage::kDeviceIdKey), id);
    EXPECT_NE(session.syncCore(), nullptr);
    EXPECT_TRUE(session.timerRunning(Timer::networkRuntime));
}

TEST_F(DesktopSessionControllerTest, RestoreStartsTheStoredSessionAgainAndAnUnreadableOneIsLeftAlone) {
    createAccount();
    run(makeController().login(kEmail, kPassword, true));
    const QString id = controller->deviceId().value();
    controller.reset();
    server->clearRequests();
    journal->calls.clear();

    DesktopSessionController& restored = makeController();
    // A controller with a stored session is busy from construction until initialize() finishes.
    EXPECT_TRUE(restored.busy());
    run(restored.initialize());
    EXPECT_FALSE(restored.busy());
    ASSERT_TRUE(restored.session());
    EXPECT_EQ(restored.session()->account.email, kEmail);
    EXPECT_EQ(restored.deviceId(), id);
    // Restoring sends no new registration; the single post is from the first sign-in, whose
    // requests were cleared before... no: the clear above left none, so this post is the restore's
    // own registration of the known id.
    EXPECT_EQ(requestsTo("POST", "/devices").size(), 1);
    EXPECT_EQ(prompts.size(), 1);  // only the first sign-in asked
    EXPECT_TRUE(journal->has(QStringLiteral("backup.initialize")));
    controller.reset();

    // Truncated JSON with a number for the token cannot be read as a session.
    run(storage.write(QStringLiteral("pelmar.session"), QStringLiteral("{\"accessToken\": 7")));
    DesktopSessionController& broken = makeController();
    run(broken.initialize());
    EXPECT_FALSE(broken.busy());
    EXPECT_FALSE(broken.session());
    // The unreadable value is neither used nor deleted; it stays in storage unchanged.
    EXPECT_EQ(stored(DesktopSecureStorage::kSessionKey), QStringLiteral("{\"accessToken\": 7"));
}

TEST_F(DesktopSessionControllerTest, ASignInThatOutlivesItsControllerEndsWithoutTouchingIt) {
    createAccount();
    std::shared_ptr<devserver::HttpResponder> held;
    server->setInterceptor(
        [&held](const devserver::RecordedRequest& request, std::shared_ptr<devserver::HttpResponder> r) {
            if (request.target != QLatin1String("/subscription/me")) {
                return false;
            }
            // Keeping the responder without answering leaves the sign-in waiting on this request.
            held = std::move(r);  // never answered
            return true;
        });
    makeController();
    QCoro::Task<testing::TaskOutcome<void>> signingIn =
        testing::captureOutcome(controller->login(kEmail, kPassword, true));
    ASSERT_TRUE(waitUntil([&] { return held != nullptr; }));

    // Destroying the controller while the sign-in is suspended must end the sign-in with
    // SessionEnded.
    controller.reset();
    const testing::TaskOutcome<void> outcome = QCoro::waitFor(std::move(signingIn));
    ASSERT_TRUE(outcome.error);
    EXPECT_THROW(std::rethrow_exception(outcome.error), SessionEnded);
    // No service was started or closed by the abandoned sign-in.
    EXPECT_TRUE(journal->calls.isEmpty());
}

TEST(SessionPlatformTest, ThisComputerAnswersWithTheBuildsVersionAndOneConnectionKind) {
    const SessionPlatform platform = SessionPlatform::system();
    // Runs on the real computer, so only shapes are checked, apart from the version the build
    // defines.
    EXPECT_EQ(platform.appVersion(), QStringLiteral(PELMAR_PROJECT_VERSION));
    EXPECT_FALSE(platform.hostName().isEmpty());
    EXPECT_FALSE(platform.osVersion().isEmpty());
    EXPECT_EQ(platform.connectionKinds().size(), 1);
    const std::optional<QString> wifi = platform.wifiName();  // none without a Wi-Fi connection
    // A Wi-Fi name, when one is given, is never empty.
    EXPECT_TRUE(!wifi || !wifi->isEmpty());
}

TEST_F(DesktopSessionControllerTest, RememberedFoldersCompareCleanedPathsAndKeepTheirCase) {
    struct Case {
        const char* path;
        const char* normalized;
    };
    for (const Case& c :
         {Case{"/data/Photos/", "/data/Photos"}, Case{"/data//Photos/./", "/data/Photos"},
          Case{"/data/Photos/../Music", "/data/Music"}, Case{"/", "/"}, Case{"/data/a", "/data/a"}}) {
        EXPECT_EQ(DesktopSessionController::normalizedDesktopPath(QString::fromUtf8(c.path)),
                  QString::fromUtf8(c.normalized))
            << c.path;
    }

    DesktopSessionController& session = makeController();
    // A list holding a number is broken as a whole, not read in part.
    run(storage.write(QStringLiteral("pelmar.desktop.folderPaths.v1"), QStringLiteral("[\"/data/x\", 3]")));
    EXPECT_TRUE(run(session.loadRememberedFolderPaths()).isEmpty());  // broken: read as empty

    run(session.rememberFolderPath(QStringLiteral("/data/Photos/")));
    // Cleans to "/data/Photos", already remembered, so nothing is added.
    run(session.rememberFolderPath(QStringLiteral("/data//Photos")));  // the same folder
    // Differs only in case, and cleaned paths compare case-sensitively, so this is a second
    // folder.
    run(session.rememberFolderPath(QStringLiteral("/data/photos")));   // another folder here
    run(session.rememberFolderPath(QStringLiteral("/data/Music")));
    // Replacing drops the old entry and appends the new text at the end, which is why
    // "/data/Photos/" comes last below.
    run(session.replaceRememberedFolderPath(QStringLiteral("/data/Photos"), QStringLiteral("/data/Photos/")));
    EXPECT_EQ(run(session.loadRememberedFolderPaths()),
              QStringList({"/data/photos", "/data/Music", "/data/Photos/"}));

    // Two changes at once both stay.
    auto first = testing::captureOutcome(session.rememberFolderPath(QStringLiteral("/data/Videos")));
    auto second = testing::captureOutcome(session.rememberFolderPath(QStringLiteral("/data/Books")));
    QCoro::waitFor(std::move(first)).get();
    QCoro::waitFor(std::move(second)).get();
    EXPECT_EQ(run(session.loadRememberedFolderPaths()),
              QStringList({"/data/photos", "/data/Music", "/data/Photos/", "/data/Videos", "/data/Books"}));
}

// A signed-in session with three local roots published from this PC: one remembered, one
// remembered but paused, and one the user forgot; plus shared folders without a provider.
class PublishedFoldersTest : public testing::SessionFixture {
  public:
    void SetUp() override {
        SessionFixture::SetUp();
        ASSERT_TRUE(folders.isValid());
        backupConfiguration = {true, QStringLiteral("/backups/Phones/"), {QStringLiteral("android-1")}};
        createAccount();
        addDevice(QStringLiteral("android-1"), QStringLiteral("Pixel"));
        makeController();
        run(controller->login(kEmail, kPassword, true));
        const auto core = controller->syncCore();
        // Three roots are registered with the real sync core; which are remembered and enabled
        // decides what reconciliation keeps.
        kept = core->registerRoot(folder("Photos"));
        paused = core->registerRoot(folder("Music"));
        forgotten = core->registerRoot(folder("Old"));
        run(controller->rememberFolderPath(kept.path));
        // Remembered with a trailing slash, so it still counts as the same folder only if paths
        // are compared after cleaning.
        run(controller->rememberFolderPath(paused.path + QStringLiteral("/")));
        for (const SyncRootInfo& root : {kept, paused, forgotten}) {
            run(controller->publishLocalRoot(root));
        }
        // Disabled after publishing, so its shared folder already exists at the server.
        core->setRootEnabled(paused.id, false);

        // Folders without a provider: one a phone advertises, one nobody does; and a folder of
        // another account that this one only sees.
        PelmarApiClient client(server->baseUrl());
        run(client.login(kEmail, kPassword));
        run(client.registerSharedFolder(QStringLiteral("phone-camera"), QStringLiteral("Camera")));
        run(client.registerSharedFolder(QStringLiteral("stale"), QStringLiteral("Stale")));
        run(client.updateMobileProviderCapabilities(
            QStringLiteral("android-1"), std::nullopt,
            {ProviderRootCapability{QStringLiteral("phone-camera"), QStringLiteral("Camera"), 0, 0}}));
        createAccount(QStringLiteral("friend@example.com"));
        PelmarApiClient friendClient(server->baseUrl());
        run(friendClient.login(QStringLiteral("friend@example.com"), kPassword));
        run(friendClient.registerSharedFolder(QStringLiteral("friends-folder"), QStringLiteral("Trip")));
        // Makes the friend's folder show up in this account's list without this account owning it.
        server->listFolderForAccount(QStringLiteral("friends-folder"), kEmail);

        // Loads the shared folders into the controller before the requests are cleared.
        run(controller->refreshDevices());
        server->clearRequests();
    }

    QString folder(const char* name) {
        const QString path = folders.filePath(QString::fromUtf8(name));
        QDir().mkpath(path);
        return path;
    }

    QStringList deletedFolders() const {
        QStringList ids;
        for (const auto& request : requestsTo("DELETE", "/shares/folders/")) {
            // A target of "/shares/folders/<id>" splits on '/' into "", "shares", "folders" and
            // the id, so section 3 is the id.
            ids.append(request.target.section('/', 3));
        }
        return ids;
    }

    QTemporaryDir folders;
    SyncRootInfo kept;
    SyncRootInfo paused;
    SyncRootInfo forgotten;
};

TEST_F(PublishedFoldersTest, ReconcileAdvertisesRememberedRootsAndDeletesOnlyOrphans) {
    run(controller->reconcileLocalSharedFolders());

    // Only the remembered, enabled root is posted again and advertised.
    const auto posts = requestsTo("POST", "/shares/folders");
    ASSERT_EQ(posts.size(), 1);
    EXPECT_EQ(QJsonDocument::fromJson(posts[0].body).object().value("folderPublicId").toString(), kept.id);
    const auto patches = requestsTo("PATCH", "/mobile-provider/devices/");
    ASSERT_GE(patches.size(), 1);
    EXPECT_EQ(patches[0].target,
              QStringLiteral("/mobile-provider/devices/%1/capabilities").arg(*controller->deviceId()));
    const SyncRootInfo listed = controller->syncCore()->listRoots().value(0);
    // Only the enabled, remembered root is advertised, and the backup label is the last part of
    // "/backups/Phones/".
    EXPECT_EQ(patches[0].body,
              QStringLiteral(
                  "{\"providerState\":\"available\",\"roots\":[{\"rootId\":\"%1\",\"name\":\"Photos\","
                  "\"fileCount\":%2,\"totalSize\":%3,\"providerType\":\"directory\",\"readOnly\":false,"
                  "\"canUpload\":true,\"canEdit\":true,\"canDelete\":true}],\"supportsRangeRequests\":true,"
                  "\"supportsAtomicReplace\":true,\"backgroundWindowLimited\":false,\"mobileBackup\":{"
                  "\"enabled\":true,\"sourceDeviceIds\":[\"android-1\"],\"destinationLabel\":\"Phones\"}}")
                  .arg(kept.id)
                  .arg(kept.fileCount)
                  .arg(kept.totalSize)
                  .toUtf8());

    // The forgotten root's folder and the folder nobody provides are gone; the paused root's, the
    // phone's and the other account's stay.
    EXPECT_EQ(deletedFolders(), QStringList({forgotten.id, QStringLiteral("stale")}));
    QStringList remaining;
    for (const SharedFolder& f : controller->sharedFolders()) {
        remaining.append(f.folderPublicId);
    }
    EXPECT_EQ(remaining, QStringList({kept.id, paused.id, QStringLiteral("phone-camera"),
                                      QStringLiteral("friends-folder")}));

    // Once the paused root is forgotten, its folder goes too.
    run(storage.write(QStringLiteral("pelmar.desktop.folderPaths.v1"),
                      QStringLiteral("[\"%1\"]").arg(kept.path)));
    server->clearRequests();
    run(controller->reconcileLocalSharedFolders());
    EXPECT_EQ(deletedFolders(), QStringList({paused.id}));
}

TEST_F(PublishedFoldersTest, ReconcileDefersOrphanCleanupWhenTheAdvertisementsCannotBeRead) {
    auto reads = std::make_shared<int>(0);
    // Only the first read of the device advertisements fails.
    server->setInterceptor(failFirst("GET", "/mobile-provider/devices", 1, reads));
    run(controller->reconcileLocalSharedFolders());

    EXPECT_TRUE(logged(QStringLiteral("[SHARE_RECONCILE] orphan cleanup deferred: Something broke.")));
    EXPECT_TRUE(deletedFolders().isEmpty());
    // All six folders remain: the three roots, the phone's, the stale one and the friend's.
    EXPECT_EQ(controller->sharedFolders().size(), 6);

    // The next reconciliation catches up.
    run(controller->reconcileLocalSharedFolders());
    // With the advertisements readable, the deferred deletions happen.
    EXPECT_EQ(deletedFolders(), QStringList({forgotten.id, QStringLiteral("stale")}));
}

TEST_F(PublishedFoldersTest, RemovingARememberedFolderUnpublishesIt) {
    run(controller->removeRememberedFolder(kept));
    EXPECT_EQ(deletedFolders(), QStringList({kept.id}));
    EXPECT_EQ(run(controller->loadRememberedFolderPaths()), QStringList({paused.path + QStringLiteral("/")}));
    const auto patches = requestsTo("PATCH", "/mobile-provider/devices/");
    ASSERT_EQ(patches.size(), 1);
    // The paused root is disabled, so with the kept root gone the advertisement lists no roots at
    // all.
    EXPECT_TRUE(QJsonDocument::fromJson(patches[0].body).object().value("roots").toArray().isEmpty());

    // A folder the server no longer has counts as removed.
    server->clearRequests();
    // Removing the same folder again still sends the deletion and a new advertisement.
    run(controller->removeRememberedFolder(kept));
    EXPECT_EQ(deletedFolders(), QStringList({kept.id}));
    EXPECT_EQ(requestsTo("PATCH", "/mobile-provider/devices/").size(), 1);
}

// A signed-in session of an account with two other devices: a PC that is offline and a phone that is
// online.
class SessionDevicesTest : public testing::SessionFixture {
  public:
    void SetUp() override {
        SessionFixture::SetUp();
        createAccount();
        addDevice(QStringLiteral("windows-desk"), QStringLiteral("Desk"));
        addDevice(QStringLiteral("android-1"), QStringLiteral("Pixel"));
        // Marked online, so the phone sorts ahead of the offline PC.
        server->setDeviceOnline(QStringLiteral("android-1"), true);
        run(makeController().login(kEmail, kPassword, true));
        ASSERT_NE(peer, nullptr);
        journal->calls.clear();
    }

    QString statusOf(const QString& id) const {
        for (const CloudDevice& device : controller->devices()) {
            if (device.devicePublicId == id) {
                return device.onlineStatus;
            }
        }
        return QStringLiteral("absent");
    }

    QStringList order() const {
        QStringList ids;
        for (const CloudDevice& device : controller->devices()) {
            ids.append(device.devicePublicId);
        }
        return ids;
    }
};

TEST_F(SessionDevicesTest, LanPresenceMarksOfflineDevicesAndReturnsThemToOffline) {
    // The online phone comes first; its last-seen time is recorded to prove that presence leaves
    // it unchanged.
    EXPECT_EQ(order(), QStringList({"android-1", "windows-desk"}));
    const std::optional<Timestamp> seen = controller->devices().value(1).lastSeenAt;

    // A LAN sighting turns only an offline device into "lan"; a device already online stays
    // online.
    emit peer->lanPeerEvents({QStringLiteral("windows-desk"), QStringLiteral("android-1")});
    EXPECT_EQ(statusOf(QStringLiteral("windows-desk")), QStringLiteral("lan"));
    EXPECT_EQ(statusOf(QStringLiteral("android-1")), QStringLiteral("online"));
    EXPECT_EQ(controller->devices().value(1).lastSeenAt, seen);

    // An empty LAN set returns every "lan" device to offline.
    emit peer->lanPeerEvents({});
    EXPECT_EQ(statusOf(QStringLiteral("windows-desk")), QStringLiteral("offline"));
    EXPECT_EQ(statusOf(QStringLiteral("android-1")), QStringLiteral("online"));
    EXPECT_EQ(order(), QStringList({"android-1", "windows-desk"}));  // presence never reorders
}

TEST_F(SessionDevicesTest, CatalogueEventsEditTheListAndWakeTheServices) {
    const std::optional<Timestamp> seen = controller->devices().value(0).lastSeenAt;
    ASSERT_TRUE(seen);

    // Offline without a time keeps the last one; the list is sorted again.
    emit peer->deviceCatalogEvents(DeviceCatalogEvent{
        DeviceCatalogEventType::offline, QStringLiteral("android-1"), std::nullopt, std::nullopt});
    EXPECT_EQ(statusOf(QStringLiteral("android-1")), QStringLiteral("offline"));
    EXPECT_EQ(controller->devices().value(order().indexOf("android-1")).lastSeenAt, seen);
    EXPECT_EQ(order(), QStringList({"windows-desk", "android-1"}));  // "Desk" before "Pixel"

    // An unknown removal changes nothing; online without a device marks nothing.
    emit peer->deviceCatalogEvents(DeviceCatalogEvent{
        DeviceCatalogEventType::removed, QStringLiteral("windows-gone"), std::nullopt, std::nullopt});
    // An online event without device data cannot change the status.
    emit peer->deviceCatalogEvents(DeviceCatalogEvent{
        DeviceCatalogEventType::online, QStringLiteral("android-1"), std::nullopt, std::nullopt});
    EXPECT_EQ(order(), QStringList({"windows-desk", "android-1"}));
    EXPECT_EQ(statusOf(QStringLiteral("android-1")), QStringLiteral("offline"));

    // Online event with the device data: the phone is online again, sorts first, and its backup is
    // started.
    CloudDevice back = controller->devices().value(1).copyWith(QStringLiteral("online"));
    emit peer->deviceCatalogEvents(
        DeviceCatalogEvent{DeviceCatalogEventType::online, QStringLiteral("android-1"), back, std::nullopt});
    EXPECT_EQ(order(), QStringList({"android-1", "windows-desk"}));
    EXPECT_TRUE(journal->has(QStringLiteral("backup.syncNow android-1")));

    emit peer->deviceCatalogEvents(DeviceCatalogEvent{
        DeviceCatalogEventType::removed, QStringLiteral("windows-desk"), std::nullopt, std::nullopt});
    EXPECT_EQ(order(), QStringList({"android-1"}));
    // Five catalogue events were sent, and each one, even those that changed nothing, woke the LAN
    // authorisations and folder sync once.
    EXPECT_EQ(journal->count(QStringLiteral("p2p.refreshLanAuthorizations force")), 5);
    EXPECT_EQ(journal->count(QStringLiteral("folderSync.trigger")), 5);

    emit peer->mobileBackupRequestEvents(QStringLiteral("android-1"));
    // A backup request from the phone starts its photo backup.
    EXPECT_TRUE(journal->has(QStringLiteral("backup.syncNow android-1 photos")));
}

TEST_F(SessionDevicesTest, ARegistrationRunsOneApprovalPassAtATime) {
    server->clearRequests();
    emit peer->signalingRegisteredEvents();
    // Sent while the first pass is still running, so no second pass is queued.
    emit peer->signalingRegisteredEvents();  // arrives while the first pass waits: dropped
    EXPECT_TRUE(controller->reconcilingDevices());
    ASSERT_TRUE(waitUntil([&] { return !controller->reconcilingDevices(); }));
    EXPECT_EQ(journal->count(QStringLiteral("p2p.approve")), 1);
    // One pass means one device fetch and one approval.
    EXPECT_EQ(requestsTo("GET", "/devices").size(), 1);

    // Once the pass has ended, a new registration runs a new pass.
    emit peer->signalingRegisteredEvents();
    ASSERT_TRUE(waitUntil([&] { return !controller->reconcilingDevices(); }));
    EXPECT_EQ(journal->count(QStringLiteral("p2p.approve")), 2);
}

TEST_F(SessionDevicesTest, TheReconnectCheckRefreshesWhileRegisteredAndRebuildsOtherwise) {
    server->clearRequests();
    run(controller->refreshDevicesAfterReconnect());
    EXPECT_EQ(requestsTo("GET", "/devices").size(), 1);
    EXPECT_FALSE(journal->has(QStringLiteral("p2p.close")));

    testing::RecordingPeerService* lost = peer;
    // The peer service now reports that it is not registered, which makes the next check rebuild
    // instead of refresh.
    lost->registered = false;
    journal->calls.clear();
    run(controller->refreshDevicesAfterReconnect());
    // The rebuild closes folder sync and the peer, builds a new peer with the same id, starts it,
    // and then restarts folder sync and backup.
    EXPECT_EQ(journal->calls.mid(0, 4),
              QStringList({"folderSync.close", "p2p.close",
                           QStringLiteral("p2p.build ") + *controller->deviceId(), "p2p.start"}));
    EXPECT_TRUE(journal->has(QStringLiteral("folderSync.start")));
    EXPECT_TRUE(journal->has(QStringLiteral("backup.syncNow all")));
    EXPECT_NE(controller->p2p(), nullptr);
    EXPECT_FALSE(controller->rebuildingConnections());

    // The new service's events reach the controller; a registration after a wake only reloads.
    server->clearRequests();
    emit peer->signalingRegisteredEvents();
    // After a rebuild a registration only reloads the subscription; no approval pass runs.
    ASSERT_TRUE(waitUntil([&] { return requestsTo("GET", "/subscription/me").size() == 1; }));
    EXPECT_FALSE(journal->has(QStringLiteral("p2p.approve")));
    // The removal event comes from the new peer, so its events are connected to the controller.
    emit peer->currentDeviceRemovedEvents();
    ASSERT_TRUE(waitUntil([&] { return !controller->session(); }));
    EXPECT_FALSE(stored(DesktopSecureStorage::kSessionKey));
}

TEST_F(SessionDevicesTest, DeletingTheAccountSignsOutWithoutAServerSignOut) {
    run(controller->deleteAccount());
    EXPECT_EQ(requestsTo("DELETE", "/auth/account").size(), 1);
    // The account is gone, so no server sign-out is sent, yet the local session ends.
    EXPECT_TRUE(requestsTo("POST", "/auth/logout").isEmpty());
    EXPECT_FALSE(controller->session());
    EXPECT_FALSE(stored(DesktopSecureStorage::kSessionKey));
    EXPECT_TRUE(journal->has(QStringLiteral("p2p.close")));
    // The deleted account can no longer sign in.
    EXPECT_TRUE(testing::failureOf(PelmarApiClient(server->baseUrl()).login(kEmail, kPassword)));
}

TEST_F(DesktopSessionControllerTest, AWakeRebuildsThePeerConnectionsUntilTheControllerIsDisposed) {
    // A sync service that is never initialised: it only carries the wake events here.
    QTemporaryDir runtime;
    BackgroundSyncService::Options syncOptions;
    syncOptions.supportFolder = [] { return QString(); };
    // The host program does not exist; the service is never started and only emits wake().
    syncOptions.syncHostProgram = [] { return QStringLiteral("/nonexistent/pelmar_sync_host"); };
    BackgroundSyncService syncService(syncOptions);
    createAccount();
    DesktopSessionController::Options withWake = options();
    withWake.backgroundSync = &syncService;
    controller = std::make_unique<DesktopSessionController>(
        [](QString) -> QCoro::Task<bool> { co_return true; }, withWake);
    run(controller->login(kEmail, kPassword, true));
    journal->calls.clear();

    emit syncService.wake();
    ASSERT_TRUE(waitUntil([&] { return journal->has(QStringLiteral("folderSync.start")); }));
    // A wake runs the same rebuild as a lost registration.
    EXPECT_EQ(journal->calls.mid(0, 4),
              QStringList({"folderSync.close", "p2p.close",
                           QStringLiteral("p2p.build ") + *controller->deviceId(), "p2p.start"}));
    ASSERT_TRUE(waitUntil([&] { return !controller->rebuildingConnections(); }));

    // After dispose() the controller no longer answers wake events.
    controller->dispose();
    journal->calls.clear();
    emit syncService.wake();
    // Delivers any queued work, so an empty journal shows the wake was really ignored.
    QCoreApplication::processEvents();
    EXPECT_TRUE(journal->calls.isEmpty());
}

TEST_F(SessionDevicesTest, BackupTargetsFollowTheConfigurationButNeverAnotherPcs) {
    addDevice(QStringLiteral("android-2"), QStringLiteral("Galaxy"));
    const QString self = *controller->deviceId();
    const auto target = [this](const char* phone) {
        PelmarApiClient client(server->baseUrl());
        run(client.login(kEmail, kPassword));
        return run(client.getBackupTarget(QString::fromLatin1(phone)));
    };

    MobileBackupConfiguration configuration{
        true, QStringLiteral("D:\\Backups\\Phones\\"), {"android-1", "android-2"}};
    // This PC becomes the backup target of each phone listed in the configuration.
    run(controller->publishMobileBackupConfiguration(configuration));
    EXPECT_EQ(target("android-1"), self);
    EXPECT_EQ(target("android-2"), self);
    EXPECT_EQ(controller->publishedBackupSources(), QSet<QString>({"android-1", "android-2"}));

    // Meanwhile the second phone was moved to the desk PC; dropping both leaves that one alone.
    {
        PelmarApiClient client(server->baseUrl());
        run(client.login(kEmail, kPassword));
        // A second client moves one phone to another PC behind the controller's back.
        run(client.setBackupTarget(QStringLiteral("android-2"), QStringLiteral("windows-desk")));
    }
    configuration.enabled = false;
    // Disabling clears only targets that still point at this PC; the phone moved to the desk PC
    // keeps that target.
    run(controller->publishMobileBackupConfiguration(configuration));
    EXPECT_EQ(target("android-1"), std::nullopt);
    EXPECT_EQ(target("android-2"), QStringLiteral("windows-desk"));
    EXPECT_TRUE(controller->publishedBackupSources().isEmpty());

    struct Label {
        std::optional<QString> destination;
        const char* label;
    };
    // The label is the last path part after trailing separators of either kind are dropped; blank,
    // separator-only or missing destinations get the default label.
    for (const Label& c :
         {Label{QStringLiteral("D:\\Backups\\Phones\\"), "Phones"},
          Label{QStringLiteral("/srv/backup/phones/"), "phones"},
          Label{QStringLiteral("  "), "Pelmar Mobile Backup"},
          Label{QStringLiteral("//"), "Pelmar Mobile Backup"}, Label{std::nullopt, "Pelmar Mobile Backup"}}) {
        EXPECT_EQ(DesktopSessionController::mobileBackupDestinationLabel({true, c.destination, {}}),
                  QString::fromLatin1(c.label));
    }
}

}  // namespace
}  // namespace pelmar

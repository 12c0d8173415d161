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

}  // namespace
}  // namespace pelmar

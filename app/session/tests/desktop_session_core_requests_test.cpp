// The network report that the session hands to the sync core, read as the library receives it: the
// recording stand-in of the library keeps the request text, whose key order is part of the contract.
#include <gtest/gtest.h>

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLibrary>

#include "session_fixture.h"
#include "bridge/sync_core_library.h"
#include "bridge/tests/fake_sync_core/scripted_sync_core.h"

namespace pelmar {
namespace {

using testing::kScriptedLibraryFolder;
using testing::run;
using testing::ScriptedSyncCore;

// The "payload" texts of every "updateNetworkRuntime" request so far, as the library received them.
QStringList networkReports(const ScriptedSyncCore& core) {
    QStringList reports;
    for (int i = 0; i < core.requestCount(); ++i) {
        const QByteArray text(core.request(i));
        // The parse only finds the action: text that is not JSON gives an empty object, whose
        // action is never "updateNetworkRuntime", so that request is skipped.
        const QJsonObject object = QJsonDocument::fromJson(text).object();
        if (object.value(QStringLiteral("action")).toString() == QLatin1String("updateNetworkRuntime")) {
            // The payload is cut from the raw text because a QJsonObject would reorder its keys,
            // and the order is what is checked. The cut starts 10 characters on, past
            // `"payload":`, and ends before the last `}`, which closes the whole request. So
            // `{"action":"x","payload":{"a":1}}` gives `{"a":1}`. This needs the payload to be the
            // request's last member.
            const qsizetype start = text.indexOf("\"payload\":");
            reports.append(QString::fromUtf8(text.mid(start + 10, text.lastIndexOf('}') - start - 10)));
        }
    }
    return reports;
}

class DesktopSessionCoreRequestsTest : public testing::SessionFixture {
  protected:
    QString syncCoreFolder() const override { return kScriptedLibraryFolder; }

    void SetUp() override {
        SessionFixture::SetUp();
        ASSERT_NE(core.reset, nullptr);
        core.reset();
    }

    ScriptedSyncCore& core = ScriptedSyncCore::instance();
};

// Signs in while the registration keeps failing, so that the sync core hears only the policy and the
// network reports.
void signInUnregistered(testing::SessionFixture& f, ScriptedSyncCore& core) {
    f.createAccount();
    // A POST to /devices always gets a 503, so the device is never registered; returning false
    // hands every other request on to the server as usual.
    f.server->setInterceptor([](const devserver::RecordedRequest& request,
                                std::shared_ptr<devserver::HttpResponder> responder) {
        if (request.method == QLatin1String("POST") && request.target == QLatin1String("/devices")) {
            responder->send(devserver::AccountServer::errorResponse(503, "unavailable", "Try again later."));
            return true;
        }
        return false;
    });
    // Queued before the login so that the library's policy request finds an answer.
    core.pushReply(R"({"ok":true,"data":{"policy":{"revision":1}}})");
    testing::run(f.makeController().login(f.kEmail, f.kPassword, true));
}

QString offsetMinutes() {
    // offsetFromUtc is in seconds, so UTC+2 gives 7200 / 60 = "120". It is read when the
    // expectation is built, so it matches the report only while the offset stays the same.
    return QString::number(QDateTime::currentDateTime().offsetFromUtc() / 60);
}

TEST_F(DesktopSessionCoreRequestsTest, ReportsTheConnectionAndPowerStateInTheirFixedOrder) {
    // Start-up state: both media at once, and a name with embedded quotes.
    connectionKinds = {NetworkConnectionKind::wifi, NetworkConnectionKind::ethernet};
    wifiName = QStringLiteral("\"Home\" 5G");
    powerState = [] {
        return channel::MethodReply::success(
            QVariantMap{{"metered", false}, {"batteryPercent", 80}, {"charging", true}});
    };
    signInUnregistered(*this, core);
    DesktopSessionController& session = *controller;
    const QString id = session.deviceId().value();

    struct Case {
        const char* label;
        QSet<NetworkConnectionKind> kinds;
        std::function<channel::MethodReply()> power;
        QString expected;  // without the time zone offset, which follows
    };
    // `failing` answers with an error and `none` with a success that carries no map; the second
    // case expects them to give the same report.
    const auto failing = [] { return channel::MethodReply::error("power_failed", "No power state."); };
    const auto none = [] { return channel::MethodReply::success(); };
    const Case cases[] = {
        {"mobile without a power state is metered",
         {NetworkConnectionKind::mobile},
         failing,
         R"("networkType":"mobile","networkName":null,"metered":true,"batteryPercent":null,"charging":null)"},
        {"a null power state is no power state",
         {NetworkConnectionKind::mobile, NetworkConnectionKind::ethernet},
         none,
         R"("networkType":"mobile","networkName":null,"metered":true,"batteryPercent":null,"charging":null)"},
        {"ethernet takes the host's metered flag",
         {NetworkConnectionKind::ethernet},
         [] {
             return channel::MethodReply::success(QVariantMap{{"metered", true}});
         },
         R"("networkType":"ethernet","networkName":null,"metered":true,"batteryPercent":null,"charging":null)"},
        {"no connection",
         {NetworkConnectionKind::none},
         failing,
         R"("networkType":"offline","networkName":null,"metered":false,"batteryPercent":null,"charging":null)"},
        {"an unknown medium",
         {NetworkConnectionKind::other},
         failing,
         R"("networkType":"other","networkName":null,"metered":false,"batteryPercent":null,"charging":null)"},
    };

    // The start-up's own report: Wi-Fi wins over ethernet and the name loses its quotes.
    QStringList reports = networkReports(core);
    // Signing in sends exactly one network report.
    ASSERT_EQ(reports.size(), 1);
    EXPECT_EQ(reports[0], QStringLiteral(R"({"deviceId":"%1","networkType":"wifi","networkName":"Home 5G",)"
                                         R"("metered":false,"batteryPercent":80,"charging":true,)"
                                         R"("timezoneOffsetMinutes":%2})")
                              .arg(id, offsetMinutes()));

    // Each case swaps the platform answers that the session reads and asks for a fresh report. The
    // fixture's callbacks read these members at call time, so the new values apply without a new
    // controller. The newest report is the last one recorded.
    for (const Case& c : cases) {
        connectionKinds = c.kinds;
        powerState = c.power;
        run(session.applyNetworkRuntime());
        reports = networkReports(core);
        EXPECT_EQ(reports.constLast(), QStringLiteral(R"({"deviceId":"%1",%2,"timezoneOffsetMinutes":%3})")
                                           .arg(id, c.expected, offsetMinutes()))
            << c.label;
    }
}

TEST_F(DesktopSessionCoreRequestsTest, TheNetworkReportGoesOnAfterSignOut) {
    // A 50 ms interval lets the repeating report come round several times within the wait below.
    timings.networkRuntime = std::chrono::milliseconds(50);
    signInUnregistered(*this, core);
    run(controller->logout());
    // Counted after sign-out; two more reports within 5000 ms show that the timer outlived the
    // session.
    const qsizetype before = core.requestsOf("updateNetworkRuntime").size();
    EXPECT_TRUE(testing::waitUntil(
        [&] { return core.requestsOf("updateNetworkRuntime").size() >= before + 2; }, 5000));
    EXPECT_FALSE(controller->session());
}

TEST_F(DesktopSessionCoreRequestsTest, EnsureCoreProbesOnceAndKeepsOnlyAReadyCore) {
    DesktopSessionController& session = makeController();
    // The probe's reply says the engine is not ready, so ensureCore must throw and must not keep
    // the bridge.
    core.pushReply(R"({"ok":true,"data":{"apiVersion":1,"mode":"local","engineReady":false}})");
    try {
        run(session.ensureCore());
        ADD_FAILURE() << "a core that is not ready was accepted";
    } catch (const SyncCoreNotReady& error) {
        EXPECT_STREQ(error.what(), "Pelmar sync core is not ready.");
    }
    EXPECT_EQ(session.syncCore(), nullptr);

    core.pushReply(R"({"ok":true,"data":{"apiVersion":1,"mode":"local","engineReady":true}})");
    // After a ready probe, a second ensureCore hands back the same bridge rather than probing
    // again.
    const std::shared_ptr<SyncCoreBridge> first = run(session.ensureCore());
    const std::shared_ptr<SyncCoreBridge> second = run(session.ensureCore());
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    EXPECT_EQ(session.syncCore(), first);
    EXPECT_EQ(core.requestsOf("probe").size(), 2);  // once for each bridge made, never for the kept one
}

}  // namespace
}  // namespace pelmar

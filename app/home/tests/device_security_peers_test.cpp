// The Devices page opened from the home window of a signed-in session (real controller, real peer
// service) on the stand-in server program, with device B of the same account running as a test node
// process: B's new key waits for this PC's approval, which goes out signed; a key bound to another
// device cannot be approved; B's key is revoked, B goes offline and is removed. The session's own
// unattended approval is held off so that the page is the one that approves. Also the recovery key,
// and screenshots of Devices, the NAS dialog and Settings as they are on a screen.
#include "test_support/widget_application.h"

#include <gtest/gtest.h>

#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>

#include "common/app_log.h"
#include "files/p2p_session_peer_service.h"
#include "home/desktop_home_screen.h"
#include "home/settings_pages.h"
#include "home/tests/peer_session_options.h"
#include "host_window.h"
#include "screen_capture.h"
#include "session/desktop_session_controller.h"
#include "settings/app_settings_screen.h"
#include "settings/device_security_screen.h"
#include "settings/nas_status_screen.h"
#include "settings/tests/page_queries.h"
#include "support/host_fixture.h"
#include "support/test_nodes.h"
#include "test_support/task_outcome.h"

namespace pelmar {
namespace {

using e2e::TestNode;
using testing::answer;
using testing::rowTitles;
using testing::run;
using testing::shown;

const QString kEmail = QStringLiteral("devices-page@example.test");
const QString kPassword = QStringLiteral("correct horse battery");
const QString kDeviceB = QStringLiteral("windows-de51ce00-aaaa-4bbb-8ccc-00000000000b");
const QString kDeviceAlpha = QStringLiteral("windows-de51ce00-aaaa-4bbb-8ccc-00000000000a");
const QString kDeviceGamma = QStringLiteral("windows-de51ce00-aaaa-4bbb-8ccc-00000000000c");

bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 30'000) {
    return e2e::waitUntil(condition, timeoutMs, 5);
}

// The session's real peer service, except that it never approves a device on its own: the session
// otherwise approves a same-account device as soon as the server says it waits.
class ApprovingOnlyOnThePage : public P2pSessionPeerService {
  public:
    using P2pSessionPeerService::P2pSessionPeerService;
    QCoro::Task<int> approvePendingSameAccountDevices() override { co_return 0; }
};

class DeviceSecurityPeersTest : public e2e::AcrossDevicesWithHooks {
  protected:
    void SetUp() override {
        hostRegistration = channel.setHostHandler(
            [this](const channel::MethodCall& call) { return window.HandleMethodCall(call); });
        ASSERT_NO_FATAL_FAILURE(startServer(QStringLiteral("Owner"), kEmail, kPassword));
        previousSink = setAppLogSink([this](const QString& line) { printed.append(line); });
    }

    void TearDown() override {
        home.reset();
        controller.reset();
        setAppLogSink(previousSink);
        if (HasFailure()) {
            printNodeLogs({"b"});
        }
    }

    void signIn() {
        DesktopSessionController::Options options = testing::peerSessionOptions(
            serverUrl, channel, dir.filePath(QStringLiteral("a-support")), QStringLiteral("devices-pc"));
        options.log = [this](const QString& line) { printed.append(line); };
        // Only the page approves here.
        options.services.peerService =
            [](PeerServiceArguments arguments) -> PeerServiceParts {
            auto service = std::make_unique<ApprovingOnlyOnThePage>(std::move(arguments));
            PeerFiles files = service->files();
            return {std::move(service), std::move(files)};
        };
        controller = std::make_unique<DesktopSessionController>(
            [](QString) -> QCoro::Task<bool> { co_return true; }, std::move(options));
        run(controller->login(kEmail, kPassword, false));
        ASSERT_TRUE(controller->session());
        ASSERT_NE(controller->p2p(), nullptr);
    }

    // What the server was asked on that path (with that method, when given), oldest first:
    // {"method","target","body"}.
    QJsonArray recorded(const QString& path, const char* method = nullptr) {
        QUrl url = serverUrl;
        url.setPath(url.path() + QStringLiteral("/test/requests"));
        url.setQuery(QUrlQuery{{QStringLiteral("path"), path}});
        QNetworkReply* reply = network.get(QNetworkRequest(url));
        EXPECT_TRUE(waitUntil([&] { return reply->isFinished(); }, 10'000));
        QJsonArray requests;
        for (const QJsonValue request :
             QJsonDocument::fromJson(reply->readAll()).object().value(QStringLiteral("requests")).toArray()) {
            if (method == nullptr ||
                request.toObject().value(QStringLiteral("method")).toString() == QLatin1String(method)) {
                requests.append(request);
            }
        }
        reply->deleteLater();
        return requests;
    }

    // The home window, with nothing opened over it yet.
    void openHome() {
        registerSettingsPages();
        DesktopHomeScreen::Options options;
        const QString supportFolder = dir.filePath(QStringLiteral("a-home"));
        options.supportFolder = [supportFolder] { return supportFolder; };
        options.pickFolder = [](QWidget*, QString) -> QCoro::Task<std::optional<QString>> {
            co_return std::nullopt;
        };
        home = std::make_unique<DesktopHomeScreen>(*controller, std::move(options));
        home->resize(1280, 860);
        home->show();
        waitUntil([&] { return !home->rootsLoading(); });
        // The first-folder prompt of an account without folders is put off.
        if (QDialog* prompt = testing::openDialog(QStringLiteral("firstFolderPrompt"), 3000)) {
            prompt->findChild<QPushButton*>(QStringLiteral("firstFolderLater"))->click();
        }
    }

    // The page that the sidebar's entry opens, once it is shown.
    template <typename Page>
    Page* openFromSidebar(const char* entry) {
        auto* button = home->findChild<QPushButton*>(QStringLiteral("sidebar_") + QLatin1String(entry));
        EXPECT_NE(button, nullptr) << entry;
        if (button == nullptr) {
            return nullptr;
        }
        button->click();
        Page* page = nullptr;
        EXPECT_TRUE(waitUntil([&] {
            page = home->findChild<Page*>();
            return page != nullptr && page->isVisible();
        })) << entry;
        return page;
    }

    DeviceSecurityScreen* openDevicesFromTheSidebar() {
        if (!home) {
            openHome();
        }
        // The page reads the approvals, then the devices, once it is shown: a question answered
        // while it is busy is not acted on.
        const qsizetype readsBefore = recorded(QStringLiteral("/e2ee/device-approvals")).size();
        auto* page = openFromSidebar<DeviceSecurityScreen>("devices");
        EXPECT_TRUE(page != nullptr && waitUntil([&] {
                        return !page->isBusy() &&
                               recorded(QStringLiteral("/e2ee/device-approvals")).size() > readsBefore;
                    }));
        return page;
    }

    // B, a device of the account named "beta" whose key waits for an approval.
    std::unique_ptr<TestNode> launchB() {
        auto b = std::make_unique<TestNode>();
        b->launch({serverUrl,
                   kEmail,
                   kPassword,
                   kDeviceB,
                   dataOf("b"),
                   {},
                   frameLogOf("b"),
                   {},
                   {},
                   QStringLiteral("beta")});
        EXPECT_TRUE(b->isReady()) << e2e::compactText(b->ready);
        return b;
    }

    QWidget* deviceRow(QWidget* page, const QString& deviceId) {
        for (QWidget* row : shown(page, "deviceRow")) {
            if (row->property("devicePublicId") == deviceId) {
                return row;
            }
        }
        return nullptr;
    }

    void chooseFromMenu(QWidget* page, const QString& deviceId, const char* action) {
        QWidget* row = deviceRow(page, deviceId);
        ASSERT_NE(row, nullptr);
        auto* menuButton = row->findChild<QToolButton*>(QStringLiteral("deviceMenu"));
        ASSERT_NE(menuButton, nullptr);
        menuButton->menu()->findChild<QAction*>(QString::fromLatin1(action))->trigger();
    }

    QString subtitleOf(QWidget* row) {
        return row->findChild<QLabel*>(QStringLiteral("rowSubtitle"))->text();
    }

    host::testing::HostHome hostHome;
    host::HostWindow window{true, hostHome.services(), host::testing::uniqueChannelName()};
    channel::MethodChannel channel{host::testing::uniqueChannelName()};
    channel::HandlerRegistration hostRegistration;
    std::unique_ptr<DesktopSessionController> controller;
    std::unique_ptr<DesktopHomeScreen> home;
    QStringList printed;
    AppLogSink previousSink;
};

TEST_F(DeviceSecurityPeersTest,
       ANewDevicesKeyIsApprovedSignedThenRevokedAndTheDeviceGoesOfflineAndIsRemoved) {
    // "Alpha", a device of the account that is never online, and this PC, the account's first key.
    PelmarApiClient api(serverUrl, std::chrono::milliseconds(10'000));
    testing::await(api.login(kEmail, kPassword));
    const auto addDevice = [&](const QString& id, const char* name) {
        const QJsonObject body{{"devicePublicId", id},    {"displayName", name},   {"platform", "windows"},
                               {"deviceType", "desktop"}, {"appVersion", "0.1.0"}, {"osVersion", "x"}};
        testing::await(api.sendRequest("POST", "/devices", OrderedJson(QJsonValue(body))));
    };
    addDevice(kDeviceAlpha, "Alpha");
    ASSERT_NO_FATAL_FAILURE(signIn());
    const QString thisPc = *controller->deviceId();

    // B joins the account: its key waits for an approval.
    auto b = launchB();
    ASSERT_TRUE(b->isReady());
    run(controller->refreshDevices());

    DeviceSecurityScreen* page = openDevicesFromTheSidebar();
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(waitUntil([&] { return page->pendingApprovals().size() == 1; }))
        << page->errorText().value_or(QStringLiteral("no error")).toStdString();
    const QString requestId = page->pendingApprovals().first().request.value("requestId").toString();
    QList<QWidget*> pending;
    ASSERT_TRUE(waitUntil([&] {
        pending = shown(page, "pendingApproval");
        return pending.size() == 1;
    }));
    EXPECT_EQ(pending[0]->findChild<QLabel*>(QStringLiteral("rowTitle"))->text(), "beta");
    const QString lines = subtitleOf(pending[0]);
    EXPECT_TRUE(lines.contains("Key version 1")) << lines.toStdString();
    EXPECT_TRUE(lines.endsWith("verified") && !lines.contains("not verified")) << lines.toStdString();

    // Approve asks first; a no sends nothing.
    auto* approve = pending[0]->findChild<QPushButton*>(QStringLiteral("approveDevice"));
    ASSERT_TRUE(approve->isEnabled());
    approve->click();
    ASSERT_NO_FATAL_FAILURE(answer(QStringLiteral("approveDeviceDialog"), QStringLiteral("dialogCancel")));
    QTest::qWait(200);
    const QString approvePath = QStringLiteral("/e2ee/device-approvals/%1/approve").arg(requestId);
    EXPECT_TRUE(recorded(approvePath, "POST").isEmpty());
    shown(page, "pendingApproval")[0]->findChild<QPushButton*>(QStringLiteral("approveDevice"))->click();
    ASSERT_NO_FATAL_FAILURE(answer(QStringLiteral("approveDeviceDialog"), QStringLiteral("yes")));
    ASSERT_TRUE(waitUntil([&] { return !page->isBusy() && page->pendingApprovals().isEmpty(); }))
        << page->errorText().value_or(QStringLiteral("no error")).toStdString();
    EXPECT_FALSE(page->errorText());
    EXPECT_TRUE(shown(page, "pendingApproval").isEmpty());
    const QJsonArray approvals = recorded(approvePath, "POST");
    ASSERT_EQ(approvals.size(), 1);
    const QJsonObject approval = approvals[0].toObject().value("body").toObject();
    EXPECT_EQ(approval.value("approvingDeviceId").toString(), thisPc);
    EXPECT_FALSE(approval.value("approvalSignature").toString().isEmpty());
    // The server checked that signature against this PC's key before it approved B's key.
    EXPECT_EQ(run(controller->api().lookupE2eeDeviceKey(std::nullopt, thisPc, kDeviceB))
                  .value("approvalState")
                  .toString(),
              "approved");

    // "gamma" waits with B's keys under its own name: their binding names B, so it does not verify
    // for gamma, and the page lets no one approve it.
    addDevice(kDeviceGamma, "gamma");
    const QJsonObject keysOfB = run(controller->api().lookupE2eeDeviceKey(std::nullopt, thisPc, kDeviceB));
    postTest(QStringLiteral("/test/e2ee/device-keys"),
             QJsonObject{{"devicePublicId", kDeviceGamma},
                         {"agreementPublicKey", keysOfB.value("agreementPublicKey")},
                         {"signingPublicKey", keysOfB.value("signingPublicKey")},
                         {"bindingSignature", keysOfB.value("bindingSignature")},
                         {"keyVersion", 1},
                         {"approvalState", "pending"}});
    testing::await(api.requestE2eeDeviceApproval(QString(64, QLatin1Char('a')), 1, kDeviceGamma));
    page->findChild<QToolButton*>(QStringLiteral("refresh"))->click();
    ASSERT_TRUE(waitUntil([&] {
        pending = shown(page, "pendingApproval");
        return !page->isBusy() && pending.size() == 1;
    }));
    EXPECT_EQ(pending[0]->findChild<QLabel*>(QStringLiteral("rowTitle"))->text(), "gamma");
    EXPECT_TRUE(subtitleOf(pending[0])
                    .endsWith("\nKey version 1\nnot verified: its key binding does not check out, so it "
                              "cannot be approved"))
        << subtitleOf(pending[0]).toStdString();
    EXPECT_FALSE(pending[0]->findChild<QPushButton*>(QStringLiteral("approveDevice"))->isEnabled());

    // B online comes before Alpha and gamma, which never were.
    ASSERT_TRUE(waitUntil([&] {
        return rowTitles(page) == QStringList{"beta", "Alpha", "gamma"};
    })) << rowTitles(page).join(", ").toStdString();

    // Revoking asks, then sends the signed revocation; the server takes B's key away.
    ASSERT_NO_FATAL_FAILURE(chooseFromMenu(page, kDeviceB, "revokeKey"));
    ASSERT_NO_FATAL_FAILURE(answer(QStringLiteral("revokeDeviceDialog"), QStringLiteral("yes")));
    const QString keysPath = QStringLiteral("/e2ee/devices/%1/keys").arg(kDeviceB);
    ASSERT_TRUE(waitUntil([&] { return !page->isBusy() && recorded(keysPath, "DELETE").size() == 1; }));
    EXPECT_FALSE(page->errorText()) << page->errorText()->toStdString();
    const QJsonObject revocation = recorded(keysPath, "DELETE")[0].toObject();
    EXPECT_EQ(revocation.value("body").toObject().value("reason").toString(), "Revoked by the account owner");
    EXPECT_EQ(revocation.value("body").toObject().value("approvingDeviceId").toString(), thisPc);
    const std::optional<PelmarApiException> lookup = testing::apiErrorOf(
        [&] { run(controller->api().lookupE2eeDeviceKey(std::nullopt, thisPc, kDeviceB)); });
    ASSERT_TRUE(lookup);
    EXPECT_EQ(lookup->statusCode(), 404);

    // B quits: the server's catalogue tells the page, which sorts it after the online ones, by name.
    b->command({{"cmd", "quit"}});
    ASSERT_TRUE(b->process.waitForFinished(20'000));
    ASSERT_TRUE(waitUntil([&] {
        QWidget* row = deviceRow(page, kDeviceB);
        return row != nullptr && subtitleOf(row).contains(QStringLiteral("○ Offline"));
    }));
    EXPECT_EQ(rowTitles(page), (QStringList{"Alpha", "beta", "gamma"}));
    EXPECT_TRUE(subtitleOf(deviceRow(page, kDeviceB)).contains("\nLast seen "))
        << subtitleOf(deviceRow(page, kDeviceB)).toStdString();

    // Removing asks, then B leaves the account and the list.
    ASSERT_NO_FATAL_FAILURE(chooseFromMenu(page, kDeviceB, "removeDevice"));
    ASSERT_NO_FATAL_FAILURE(answer(QStringLiteral("removeDeviceDialog"), QStringLiteral("yes")));
    ASSERT_TRUE(waitUntil([&] {
        return !page->isBusy() && rowTitles(page) == QStringList{"Alpha", "gamma"};
    })) << rowTitles(page).join(", ").toStdString();
    EXPECT_EQ(recorded(QStringLiteral("/devices/%1").arg(kDeviceB), "DELETE").size(), 1);
}

TEST_F(DeviceSecurityPeersTest, TheRecoveryKeyIsUploadedShownOnceAndNeverPrinted) {
    ASSERT_NO_FATAL_FAILURE(signIn());
    DeviceSecurityScreen* page = openDevicesFromTheSidebar();
    ASSERT_NE(page, nullptr);
    const QtMessageHandler previousHandler = qInstallMessageHandler(nullptr);
    static QStringList* qtMessages = nullptr;
    QStringList captured;
    qtMessages = &captured;
    qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext&, const QString& text) { qtMessages->append(text); });

    testing::button(page, "createRecoveryKey")->click();
    ASSERT_NO_FATAL_FAILURE(answer(QStringLiteral("recoveryKeyDialog"), QStringLiteral("yes")));
    const bool shownOnce =
        waitUntil([&] { return !page->isBusy() && page->recoveryKey().has_value(); }, 60'000);
    qInstallMessageHandler(previousHandler);
    qtMessages = nullptr;
    ASSERT_TRUE(shownOnce) << page->errorText().value_or(QStringLiteral("no error")).toStdString();

    const QString key = *page->recoveryKey();
    ASSERT_GE(key.size(), 16);
    EXPECT_EQ(page->findChild<QLabel*>(QStringLiteral("recoveryKey"))->text(), key);
    const QJsonArray uploads = recorded(QStringLiteral("/e2ee/recovery-envelope"), "PUT");
    ASSERT_EQ(uploads.size(), 1);
    EXPECT_FALSE(QJsonDocument(uploads[0].toObject()).toJson().contains(key.toUtf8()));
    for (const QString& line : printed + captured) {
        EXPECT_FALSE(line.contains(key)) << line.toStdString();
    }

    // Closed and opened again from the sidebar: no key.
    home->closeTopPage();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_TRUE(waitUntil([&] { return home->findChild<DeviceSecurityScreen*>() == nullptr; }));
    page = openDevicesFromTheSidebar();
    ASSERT_NE(page, nullptr);
    EXPECT_FALSE(page->recoveryKey().has_value());
    EXPECT_EQ(page->findChild<QLabel*>(QStringLiteral("recoveryKey")), nullptr);
}

// A new user's first look at Devices with a device waiting, the NAS dialog and Settings, each opened
// from the sidebar; the pictures stay in the build's artifacts.
TEST_F(DeviceSecurityPeersTest, DevicesWithAWaitingDeviceTheNasDialogAndSettingsUnderXvfb) {
    ASSERT_NO_FATAL_FAILURE(signIn());
    auto b = launchB();
    ASSERT_TRUE(b->isReady());
    run(controller->refreshDevices());

    DeviceSecurityScreen* devices = openDevicesFromTheSidebar();
    ASSERT_NE(devices, nullptr);
    ASSERT_TRUE(waitUntil([&] { return shown(devices, "pendingApproval").size() == 1; }));
    QImage shot = testing::captureFromScreen(home.get());
    EXPECT_TRUE(testing::looksDrawn(shot));
    EXPECT_FALSE(testing::saveArtifact(shot, QStringLiteral("devices-pending-approval.png")).isEmpty());
    home->closeTopPage();

    auto* nas = openFromSidebar<NasStatusScreen>("nasStatus");
    ASSERT_NE(nas, nullptr);
    ASSERT_TRUE(waitUntil([&] { return !nas->isLoading(); }));
    QPushButton* connectNas = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        connectNas = nas->findChild<QPushButton*>(QStringLiteral("connectNasEmpty"));
        return connectNas != nullptr && connectNas->isVisible();
    }));
    connectNas->click();
    QDialog* dialog = testing::openDialog(QStringLiteral("nasConnectionDialog"));
    ASSERT_NE(dialog, nullptr);
    shot = testing::captureFromScreen(dialog);
    EXPECT_TRUE(testing::looksDrawn(shot));
    EXPECT_FALSE(testing::saveArtifact(shot, QStringLiteral("nas-connection-dialog.png")).isEmpty());
    dialog->close();
    home->closeTopPage();

    auto* settings = openFromSidebar<AppSettingsScreen>("settings");
    ASSERT_NE(settings, nullptr);
    shot = testing::captureFromScreen(home.get());
    EXPECT_TRUE(testing::looksDrawn(shot));
    EXPECT_FALSE(testing::saveArtifact(shot, QStringLiteral("settings.png")).isEmpty());
    home->closeTopPage();
}

}  // namespace
}  // namespace pelmar

// The device security, NAS status and application settings pages of a signed-in session against the
// stand-in account server over HTTP: device links between two accounts, approvals that are checked
// before anyone may approve them, the NAS list and the manager probe against loopback managers, and
// the settings' language, relay figures, sign-out and account deletion.
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QClipboard>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslServer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QToolButton>

#include "api/device_repository.h"
#include "l10n/app_locale_controller.h"
#include "platform/url_launcher.h"
#include "session/tests/session_fixture.h"
#include "settings/app_settings_screen.h"
#include "settings/device_security_screen.h"
#include "settings/nas_connection_dialog.h"
#include "settings/nas_status_screen.h"
#include "settings/tests/page_queries.h"
#include "sync/background_sync_service.h"
#include "widgets/progress_spinner.h"

namespace pelmar {
namespace {

using testing::answer;
using testing::button;
using testing::openDialog;
using testing::rowTitles;
using testing::run;
using testing::shown;
using testing::waitUntil;

// Builds a Windows device with only its id, name and online status set. Every other field keeps
// its default.
CloudDevice device(const QString& id, const QString& name, const QString& status) {
    CloudDevice device;
    device.devicePublicId = id;
    device.displayName = name;
    device.platform = QStringLiteral("windows");
    device.onlineStatus = status;
    return device;
}

// ---------------------------------------------------------------- device security

class DeviceSecurityScreenTest : public testing::SessionFixture {
  protected:
    // Each test starts signed in, with this PC and one other device, "Beta laptop", already
    // fetched, and with a peer service present.
    void SetUp() override {
        SessionFixture::SetUp();
        createAccount();
        addDevice(QStringLiteral("windows-bbbbbbbb"), QStringLiteral("Beta laptop"));
        run(makeController().login(kEmail, kPassword, false));
        ASSERT_TRUE(controller->session());
        ASSERT_TRUE(controller->deviceId());
        ASSERT_NE(peer, nullptr);
        run(controller->refreshDevices());
    }

    // Builds the page from the controller's current state. It waits first until the
    // pending-approval listing appears in the journal and the page is idle, then until it is idle
    // again, so each test starts from a settled page.
    DeviceSecurityScreen* openScreen() {
        DeviceSecurityScreen::Inputs inputs;
        inputs.peerService = peer;
        inputs.api = &controller->api();
        inputs.repository = &controller->deviceRepository();
        // Wraps refreshDevices in a fresh coroutine so the page gets a task of its own to await.
        inputs.refreshDevices = [this]() -> QCoro::Task<> {
            QCoro::Task<> refreshing = controller->refreshDevices();
            co_await std::move(refreshing);
        };
        inputs.devices = controller->devices();
        inputs.deviceId = *controller->deviceId();
        page = std::make_unique<DeviceSecurityScreen>(std::move(inputs));
        page->resize(900, 1400);
        page->show();
        EXPECT_TRUE(waitUntil([&] { return !page->isBusy() && journal->has(QStringLiteral("p2p.listPendingDeviceApprovals")); }));
        EXPECT_TRUE(waitUntil([&] { return !page->isBusy(); }));
        return page.get();
    }

    std::unique_ptr<DeviceSecurityScreen> page;
};

// The second field of each approval is its verification error: empty for the verified request,
// "unknown_device" for the forged one.
TEST_F(DeviceSecurityScreenTest, OnlyAVerifiedRequestCanBeApprovedAndOnlyAfterTheUserSaysYes) {
    PendingDeviceApproval verified{QJsonObject{{"requestId", "req-1"},
                                               {"requestingDeviceId", "windows-bbbbbbbb"},
                                               {"keyVersion", 1},
                                               {"challengeHash", "h"}},
                                   QString()};
    PendingDeviceApproval forged{QJsonObject{{"requestId", "req-2"},
                                             {"requestingDeviceId", "windows-stranger"},
                                             {"keyVersion", 3},
                                             {"challengeHash", "h"}},
                                 QStringLiteral("unknown_device")};
    peer->pendingApprovals = {verified, forged};
    openScreen();

    // Rows keep the order of pendingApprovals. The requester is named from the device list, and an
    // unlisted id reads "Unknown device".
    const QList<QWidget*> rows = shown(page.get(), "pendingApproval");
    ASSERT_EQ(rows.size(), 2);
    // The requester by name, its key version and whether its key checks out.
    EXPECT_EQ(rows[0]->findChild<QLabel*>(QStringLiteral("rowTitle"))->text(), "Beta laptop");
    const QString verifiedLines = rows[0]->findChild<QLabel*>(QStringLiteral("rowSubtitle"))->text();
    EXPECT_TRUE(verifiedLines.contains("Key version 1")) << verifiedLines.toStdString();
    EXPECT_TRUE(verifiedLines.endsWith("verified")) << verifiedLines.toStdString();
    EXPECT_TRUE(rows[0]->findChild<QPushButton*>(QStringLiteral("approveDevice"))->isEnabled());
    EXPECT_EQ(rows[1]->findChild<QLabel*>(QStringLiteral("rowTitle"))->text(), "Unknown device");
    EXPECT_TRUE(rows[1]->findChild<QLabel*>(QStringLiteral("rowSubtitle"))->text().contains("not verified"));
    EXPECT_FALSE(rows[1]->findChild<QPushButton*>(QStringLiteral("approveDevice"))->isEnabled());

    // An unverified request is never sent, even when asked for directly.
    run(page->approve(forged));
    EXPECT_FALSE(journal->has(QStringLiteral("p2p.approveDevice req-2")));

    rows[0]->findChild<QPushButton*>(QStringLiteral("approveDevice"))->click();
    QDialog* asked = openDialog(QStringLiteral("approveDeviceDialog"));
    ASSERT_NE(asked, nullptr);
    EXPECT_TRUE(asked->findChild<QLabel*>(QStringLiteral("dialogText"))->text().startsWith("Beta laptop"));
    // Cancelling the question must send nothing and leave the page idle.
    answer(QStringLiteral("approveDeviceDialog"), QStringLiteral("dialogCancel"));
    QCoreApplication::processEvents();
    EXPECT_FALSE(journal->has(QStringLiteral("p2p.approveDevice req-1")));
    EXPECT_FALSE(page->isBusy());

    // With only the forged request left on the peer, the list reloaded after the approval holds
    // one entry, which the last wait checks. The row clicked is still the verified one, since the
    // page has not reloaded yet.
    peer->pendingApprovals = {forged};
    shown(page.get(), "pendingApproval")[0]
        ->findChild<QPushButton*>(QStringLiteral("approveDevice"))
        ->click();
    answer(QStringLiteral("approveDeviceDialog"), QStringLiteral("yes"));
    ASSERT_TRUE(waitUntil([&] { return journal->has(QStringLiteral("p2p.approveDevice req-1")); }));
    ASSERT_TRUE(waitUntil([&] { return !page->isBusy() && page->pendingApprovals().size() == 1; }));
}

// Events go straight through the peer's signal. The page orders online devices first, then by name
// ignoring case, and ignores events about this PC.
TEST_F(DeviceSecurityScreenTest, CatalogueEventsKeepOnlineDevicesFirstAndNamesInCaseBlindOrder) {
    openScreen();
    const QString self = *controller->deviceId();
    CloudDevice alpha = device(QStringLiteral("windows-a"), QStringLiteral("Alpha"), QStringLiteral("offline"));
    CloudDevice zed = device(QStringLiteral("windows-z"), QStringLiteral("zed"), QStringLiteral("online"));
    const QList<DeviceCatalogEvent> events{
        {DeviceCatalogEventType::added, alpha.devicePublicId, alpha, std::nullopt},
        {DeviceCatalogEventType::added, zed.devicePublicId, zed, std::nullopt},
        // About this PC: ignored whatever it says.
        {DeviceCatalogEventType::removed, self, std::nullopt, std::nullopt},
        // Not listed: nothing is added.
        {DeviceCatalogEventType::offline, QStringLiteral("windows-ghost"), std::nullopt, std::nullopt},
        // Without a device: nothing changes.
        {DeviceCatalogEventType::updated, QStringLiteral("windows-a"), std::nullopt, std::nullopt},
        {DeviceCatalogEventType::offline, QStringLiteral("windows-bbbbbbbb"), std::nullopt,
         Timestamp::parseIso8601(QStringLiteral("2025-03-07T14:05:09"))},
    };
    for (const DeviceCatalogEvent& event : events) {
        emit peer->deviceCatalogEvents(event);
    }
    // zed is online, so it leads. Alpha comes before "Beta laptop" by case-blind order. The
    // ghost's offline event and the deviceless update changed nothing.
    EXPECT_EQ(rowTitles(page.get()), (QStringList{"zed", "Alpha", "Beta laptop"}));
    const QList<QWidget*> rows = shown(page.get(), "deviceRow");
    const QString beta = rows.last()->findChild<QLabel*>(QStringLiteral("rowSubtitle"))->text();
    // The offline event's timestamp becomes the "Last seen" line, written in formatTime's style.
    EXPECT_EQ(beta, "windows\n○ Offline\nLast seen 2025-03-07 14:05:09.000");

    // "added" for a listed device replaces it in place, then the list is sorted again.
    CloudDevice alphaOnline = alpha;
    // "lan" counts as online, so Alpha joins zed at the top and then leads it by name.
    alphaOnline.onlineStatus = QStringLiteral("lan");
    emit peer->deviceCatalogEvents({DeviceCatalogEventType::added, alpha.devicePublicId, alphaOnline, std::nullopt});
    EXPECT_EQ(rowTitles(page.get()), (QStringList{"Alpha", "zed", "Beta laptop"}));
    emit peer->deviceCatalogEvents({DeviceCatalogEventType::removed, zed.devicePublicId, std::nullopt, std::nullopt});
    EXPECT_EQ(rowTitles(page.get()), (QStringList{"Alpha", "Beta laptop"}));
}

// A link code joins a device of another account to this one. The code works once, and both sides
// then list each other as linked.
TEST_F(DeviceSecurityScreenTest, ALinkCodeJoinsAnotherAccountsDeviceOnceAndDisconnectingAsksFirst) {
    openScreen();
    button(page.get(), "createLinkCode")->click();
    ASSERT_TRUE(waitUntil([&] { return page->linkCode().has_value() && !page->isBusy(); }));
    const QString code = page->linkCode()->code;
    EXPECT_EQ(page->findChild<QLabel*>(QStringLiteral("linkCode"))->text(), code);
    EXPECT_TRUE(page->findChild<QLabel*>(QStringLiteral("linkCodeExpiry"))->text().startsWith("Expires: "));

    // Another account's device redeems it through its own client.
    const QString other = QStringLiteral("other@example.com");
    createAccount(other);
    addDevice(QStringLiteral("windows-cccccccc"), QStringLiteral("Carol's PC"), other);
    PelmarApiClient carol(server->baseUrl());
    run(carol.login(other, kPassword));
    // Redeeming the code in lower case succeeds, so the server matches codes regardless of case. A
    // second redeem with the same code throws.
    run(carol.redeemDeviceLink(code.toLower(), QStringLiteral("windows-cccccccc")));
    // One use only.
    EXPECT_THROW(run(carol.redeemDeviceLink(code, QStringLiteral("windows-cccccccc"))), PelmarApiException);
    // Both accounts list the other side as linked.
    const QList<CloudDevice> carolsList = run(carol.listDevices());
    ASSERT_EQ(carolsList.size(), 2);
    EXPECT_TRUE(carolsList.last().linked);
    EXPECT_EQ(carolsList.last().devicePublicId, *controller->deviceId());

    // A refresh is needed because the link was made outside this page.
    page->findChild<QToolButton*>(QStringLiteral("refresh"))->click();
    ASSERT_TRUE(waitUntil([&] { return !page->isBusy() && page->devices().size() == 2; }));
    QWidget* carolRow = nullptr;
    for (QWidget* row : shown(page.get(), "deviceRow")) {
        // Rows carry devicePublicId as a property, which is how the linked device's row is found.
        if (row->property("devicePublicId") == QStringLiteral("windows-cccccccc")) {
            carolRow = row;
        }
    }
    ASSERT_NE(carolRow, nullptr);
    // A linked device offers only the disconnect button.
    EXPECT_EQ(carolRow->findChild<QToolButton*>(QStringLiteral("deviceMenu")), nullptr);
    auto* disconnect = carolRow->findChild<QToolButton*>(QStringLiteral("disconnectDevice"));
    ASSERT_NE(disconnect, nullptr);
    disconnect->click();
    answer(QStringLiteral("disconnectDeviceDialog"), QStringLiteral("dialogCancel"));
    QCoreApplication::processEvents();
    // A cancel sends no DELETE to /devices/links/. After yes, exactly one goes out, and Carol's
    // list shrinks back to her own device.
    EXPECT_TRUE(server->requestsTo(QStringLiteral("DELETE"), QStringLiteral("/devices/links/")).isEmpty());
    disconnect->click();
    answer(QStringLiteral("disconnectDeviceDialog"), QStringLiteral("yes"));
    ASSERT_TRUE(waitUntil([&] { return !page->isBusy() && page->devices().size() == 1; }));
    EXPECT_EQ(server->requestsTo(QStringLiteral("DELETE"), QStringLiteral("/devices/links/windows-cccccccc")).size(), 1);
    EXPECT_EQ(run(carol.listDevices()).size(), 1);
}

// Whitespace-only input sends no redeem request.
TEST_F(DeviceSecurityScreenTest, ARefusedCodeStaysInTheFieldAndBlanksSendNothing) {
    openScreen();
    QLineEdit* field = page->linkCodeField();
    field->setText(QStringLiteral("   "));
    run(page->redeemLinkCode());
    EXPECT_TRUE(server->requestsTo(QStringLiteral("POST"), QStringLiteral("/devices/link-redeem")).isEmpty());

    field->clear();
    QTest::keyClicks(field, QStringLiteral("wrongcode"));
    // The field turns typed text into upper case.
    EXPECT_EQ(field->text(), "WRONGCODE");
    button(page.get(), "redeemLinkCode")->click();
    answer(QStringLiteral("redeemDeviceLinkDialog"), QStringLiteral("yes"));
    ASSERT_TRUE(waitUntil([&] { return page->errorText().has_value() && !page->isBusy(); }));
    // A refused code stays in the field, and the server's message appears in the page's error
    // panel.
    EXPECT_EQ(field->text(), "WRONGCODE");
    EXPECT_EQ(*page->errorText(), "The link code is unknown, used or expired.");
    EXPECT_NE(page->findChild<QWidget*>(QStringLiteral("securityError")), nullptr);
}

TEST_F(DeviceSecurityScreenTest, RevokeAndRemoveAskFirstAndTheRecoveryKeyLivesOnlyOnThePage) {
    openScreen();
    ASSERT_EQ(rowTitles(page.get()), QStringList{"Beta laptop"});
    // Triggers a menu action on the last row by its object name. A device of this account has a
    // menu and no disconnect button, the reverse of a linked device.
    const auto trigger = [&](const char* action) {
        QWidget* row = shown(page.get(), "deviceRow").last();
        auto* menuButton = row->findChild<QToolButton*>(QStringLiteral("deviceMenu"));
        ASSERT_NE(menuButton, nullptr);
        EXPECT_EQ(row->findChild<QToolButton*>(QStringLiteral("disconnectDevice")), nullptr);
        menuButton->menu()->findChild<QAction*>(QString::fromLatin1(action))->trigger();
    };

    trigger("revokeKey");
    answer(QStringLiteral("revokeDeviceDialog"), QStringLiteral("dialogCancel"));
    QCoreApplication::processEvents();
    EXPECT_FALSE(journal->has(QStringLiteral("p2p.revokeDevice windows-bbbbbbbb")));
    trigger("revokeKey");
    answer(QStringLiteral("revokeDeviceDialog"), QStringLiteral("yes"));
    ASSERT_TRUE(waitUntil([&] { return journal->has(QStringLiteral("p2p.revokeDevice windows-bbbbbbbb")); }));
    ASSERT_TRUE(waitUntil([&] { return !page->isBusy(); }));

    // Removing the only other device empties the list after exactly one DELETE for it.
    trigger("removeDevice");
    answer(QStringLiteral("removeDeviceDialog"), QStringLiteral("yes"));
    ASSERT_TRUE(waitUntil([&] { return !page->isBusy() && page->devices().isEmpty(); }));
    EXPECT_EQ(server->requestsTo(QStringLiteral("DELETE"), QStringLiteral("/devices/windows-bbbbbbbb")).size(), 1);
    EXPECT_TRUE(rowTitles(page.get()).isEmpty());

    // The recovery key is shown on the page but must appear in none of the recorded lines.
    button(page.get(), "createRecoveryKey")->click();
    answer(QStringLiteral("recoveryKeyDialog"), QStringLiteral("yes"));
    ASSERT_TRUE(waitUntil([&] { return page->recoveryKey().has_value() && !page->isBusy(); }));
    const QString key = QStringLiteral("recovery-key-for-tests");
    EXPECT_EQ(page->findChild<QLabel*>(QStringLiteral("recoveryKey"))->text(), key);
    for (const QString& line : lines) {
        EXPECT_FALSE(line.contains(key)) << line.toStdString();
    }
    // A page opened again shows no key.
    page.reset();
    openScreen();
    EXPECT_FALSE(page->recoveryKey().has_value());
    EXPECT_EQ(page->findChild<QLabel*>(QStringLiteral("recoveryKey")), nullptr);
}

// Milliseconds always appear as three digits. Microseconds appear as six digits only when the
// sub-millisecond part is non-zero; adding 123456 µs gives ".123456".
TEST(DeviceSecurityTimeText, ShowsMillisecondsAlwaysAndMicrosecondsOnlyWhenThereAreAny) {
    const QDateTime local(QDate(2025, 3, 7), QTime(14, 5, 9));
    const Timestamp whole = Timestamp::fromQDateTime(local);
    EXPECT_EQ(DeviceSecurityScreen::formatTime(whole), "2025-03-07 14:05:09.000");
    EXPECT_EQ(DeviceSecurityScreen::formatTime(whole.addMicroseconds(123'456)), "2025-03-07 14:05:09.123456");
}

// ---------------------------------------------------------------- NAS status and the manager probe

class NasStatusScreenTest : public testing::SessionFixture {
  protected:
    // NAS tests need only a signed-in account. Each test sets the agent list on the server itself.
    void SetUp() override {
        SessionFixture::SetUp();
        createAccount();
        run(makeController().login(kEmail, kPassword, false));
        ASSERT_TRUE(controller->session());
    }
};

TEST_F(NasStatusScreenTest, ListsTheAgentsAsCardsAndAFailedLoadAsAnErrorPanelThatRetries) {
    // Builds one agent's status object in the form the server returns it.
    const auto agent = [](const char* id, const char* version, const char* architecture, qint64 roots,
                          qint64 indexed, qint64 total, qint64 available, bool online) {
        return QJsonObject{{"devicePublicId", id}, {"agentVersion", version}, {"architecture", architecture},
                           {"operatingSystem", "linux"}, {"rootCount", roots}, {"indexedBytes", indexed},
                           {"storageTotalBytes", total}, {"storageAvailableBytes", available}, {"online", online},
                           {"permanentStorage", true}, {"autoUpdate", false}, {"updateChannel", "stable"},
                           {"reportedAt", "2026-12-15T10:00:00Z"}};
    };
    // nas-one has 1536 indexed, 4096 total and 1024 available, which formatBytes turns into 1.5,
    // 4.0 and 1.0 KiB. nas-two is offline with zero storage.
    server->setNasStatuses(QJsonArray{agent("nas-one", "1.2.0", "amd64", 2, 1536, 4096, 1024, true),
                                      agent("nas-two", "1.1.0", "arm64", 0, 0, 0, 0, false)});
    NasStatusScreen page(controller->api());
    page.show();
    ASSERT_TRUE(waitUntil([&] { return !page.isLoading(); }));
    const QList<QWidget*> cards = page.findChildren<QWidget*>(QStringLiteral("nasCard"));
    ASSERT_EQ(cards.size(), 2) << page.errorText().value_or(QStringLiteral("no error")).toStdString();
    EXPECT_EQ(cards[0]->findChild<QLabel*>(QStringLiteral("nasTitle"))->text(), "nas-one");
    EXPECT_EQ(cards[0]->findChild<QLabel*>(QStringLiteral("nasSystem"))->text(), "linux/amd64 · Roots 2 · Agent 1.2.0");
    EXPECT_EQ(cards[0]->findChild<QLabel*>(QStringLiteral("nasStorage"))->text(),
              "Available 1.0 KiB / 4.0 KiB · Indexed 1.5 KiB");
    EXPECT_EQ(cards[0]->findChild<QLabel*>(QStringLiteral("nasOnline"))->text(), "Online");
    EXPECT_EQ(cards[1]->findChild<QLabel*>(QStringLiteral("nasOnline"))->text(), "Offline");

    // A 500 from the listing shows the error panel with the page's failure text.
    server->setNasStatuses({}, 500);
    page.findChild<QToolButton*>(QStringLiteral("refresh"))->click();
    ASSERT_TRUE(waitUntil([&] { return !page.isLoading() && page.errorText().has_value(); }));
    ASSERT_NE(page.findChild<QWidget*>(QStringLiteral("nasError")), nullptr);
    EXPECT_EQ(*page.errorText(), "NAS status is unavailable.");

    // An empty list after the retry shows the empty panel, whose connect button opens the same
    // dialog as the bar.
    server->setNasStatuses({});
    page.findChild<QPushButton*>(QStringLiteral("retry"))->click();
    ASSERT_TRUE(waitUntil([&] { return !page.isLoading() && page.findChild<QWidget*>(QStringLiteral("nasEmpty")); }));
    // The empty panel offers the same dialog as the bar's action.
    page.findChild<QPushButton*>(QStringLiteral("connectNasEmpty"))->click();
    QDialog* dialog = openDialog(QStringLiteral("nasConnectionDialog"));
    ASSERT_NE(dialog, nullptr);
    dialog->close();
}

// Each case checks only whether an address is accepted. https is accepted with any host and http
// only to loopback. Relative text, other schemes and a URL without a host are refused.
TEST(NasManagerAddress, AcceptsHttpsAndOnlyLoopbackHttp) {
    const struct {
        const char* input;
        bool accepted;
    } cases[] = {
        {"https://nas.example.net:7443/setup?x=1", true},
        {"  https://192.168.1.2  ", true},
        {"http://localhost:8080", true},
        {"http://127.0.0.1:9", true},
        {"http://[::1]:8080/", true},
        {"http://192.168.1.2", false},
        {"http://nas.local", false},
        {"nas.local", false},
        {"ftp://127.0.0.1", false},
        {"https://", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NasManagerProbe::managerAddress(QString::fromLatin1(c.input)).has_value(), c.accepted) << c.input;
    }
    // The health address keeps the port and drops the path, query and fragment.
    EXPECT_EQ(NasManagerProbe::healthAddress(QUrl(QStringLiteral("https://nas.example.net:7443/setup?x=1#top"))),
              QUrl(QStringLiteral("https://nas.example.net:7443/health")));
}

// A manager on loopback that answers every request the same way and records what it was asked.
class LoopbackManager : public QObject {
  public:
    // answer writes the head once. silent records the request but never replies. endless writes
    // the head, then 16 KiB of 'x' every millisecond.
    enum class Mode { answer, silent, endless };

    explicit LoopbackManager(Mode mode, QByteArray head = {}, QTcpServer* server = nullptr)
        : m_mode(mode), m_head(std::move(head)), m_server(server ? server : new QTcpServer(this)) {
        if (server != nullptr) {
            server->setParent(this);
        }
        connect(m_server, &QTcpServer::pendingConnectionAvailable, this, &LoopbackManager::accept);
        EXPECT_TRUE(m_server->listen(QHostAddress::LocalHost));
    }

    quint16 port() const { return m_server->serverPort(); }
    QStringList requestLines;
    int connections = 0;

  private:
    void accept() {
        while (QTcpSocket* socket = m_server->nextPendingConnection()) {
            ++connections;
            connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                m_buffers[socket] += socket->readAll();
                // Waits for the blank line that ends the request head, then records its first
                // line, for example "GET /health HTTP/1.1".
                if (!m_buffers[socket].contains("\r\n\r\n")) {
                    return;
                }
                requestLines.append(QString::fromLatin1(m_buffers[socket].left(m_buffers[socket].indexOf("\r\n"))));
                if (m_mode == Mode::silent) {
                    return;
                }
                socket->write(m_head);
                if (m_mode == Mode::endless) {
                    // The pump is a child of the socket, so it is deleted along with the socket.
                    auto* pump = new QTimer(socket);
                    connect(pump, &QTimer::timeout, socket, [socket] { socket->write(QByteArray(16 * 1024, 'x')); });
                    pump->start(1);
                }
            });
        }
    }

    Mode m_mode;
    QByteArray m_head;
    QTcpServer* m_server;
    QHash<QTcpSocket*, QByteArray> m_buffers;
};

// Types the address, clicks test and waits up to 20 s for the probe to end with a status. Returns
// an empty text if none came.
QString probeStatus(NasConnectionDialog& dialog, const QString& address) {
    dialog.addressField()->setText(address);
    dialog.findChild<QPushButton*>(QStringLiteral("testConnection"))->click();
    EXPECT_TRUE(waitUntil([&] { return !dialog.isChecking() && dialog.status().has_value(); }, 20'000));
    return dialog.status().value_or(QString());
}

TEST(NasConnectionDialogTest, TheProbeDecidesOnTheHeadersFollowsNoRedirectAndGivesUpOnSilence) {
    // 2 s to connect and 500 ms for the headers, so the silent case fails in about half a second.
    NasConnectionDialog dialog({std::chrono::milliseconds(2'000), std::chrono::milliseconds(500)});
    dialog.show();

    LoopbackManager found(LoopbackManager::Mode::answer, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    // The typed path and query never reach the server; only /health is requested.
    EXPECT_EQ(probeStatus(dialog, QStringLiteral("http://127.0.0.1:%1/setup/page?step=2").arg(found.port())),
              "The NAS manager responded.");
    ASSERT_EQ(found.requestLines.size(), 1);
    EXPECT_EQ(found.requestLines.first(), "GET /health HTTP/1.1");

    // 204 is a status but not 200, so it reads as a failure followed by its code.
    LoopbackManager empty(LoopbackManager::Mode::answer, "HTTP/1.1 204 No Content\r\n\r\n");
    EXPECT_EQ(probeStatus(dialog, QStringLiteral("http://localhost:%1").arg(empty.port())),
              "The NAS manager did not respond. HTTP 204");

    LoopbackManager target(LoopbackManager::Mode::answer, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    LoopbackManager moved(LoopbackManager::Mode::answer,
                          QStringLiteral("HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:%1/health\r\n"
                                         "Content-Length: 0\r\n\r\n")
                              .arg(target.port())
                              .toLatin1());
    // The 302 is reported as its own status. The short wait gives a followed redirect time to
    // reach the target, whose connection count must stay zero.
    EXPECT_EQ(probeStatus(dialog, QStringLiteral("http://127.0.0.1:%1").arg(moved.port())),
              "The NAS manager did not respond. HTTP 302");
    QTest::qWait(100);
    EXPECT_EQ(target.connections, 0);

    // An endless body still counts as found. The decision is made on the headers, and the body
    // limit ends the reading.
    LoopbackManager endless(LoopbackManager::Mode::endless, "HTTP/1.1 200 OK\r\n\r\n");
    EXPECT_EQ(probeStatus(dialog, QStringLiteral("http://127.0.0.1:%1").arg(endless.port())),
              "The NAS manager responded.");

    LoopbackManager silent(LoopbackManager::Mode::silent);
    QElapsedTimer waited;
    waited.start();
    const QString silence = probeStatus(dialog, QStringLiteral("http://127.0.0.1:%1").arg(silent.port()));
    EXPECT_TRUE(silence.startsWith("The NAS manager did not respond. ")) << silence.toStdString();
    // At least 450 ms shows that the 500 ms header deadline ended the probe, not an early failure.
    EXPECT_GE(waited.elapsed(), 450);

    // Refused before any connection.
    for (const char* address : {"http://192.168.1.2", "nas.local"}) {
        dialog.addressField()->setText(QString::fromLatin1(address));
        dialog.findChild<QPushButton*>(QStringLiteral("testConnection"))->click();
        EXPECT_EQ(dialog.status().value_or(QString()), "Use an https address (http only for this computer).") << address;
    }
}

TEST(NasConnectionDialogTest, AManagerWithACertificateNoOneTrustsFailsWithTheTlsError) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString key = folder.filePath(QStringLiteral("key.pem"));
    const QString certificate = folder.filePath(QStringLiteral("cert.pem"));
    // Makes a self-signed key and certificate for localhost, valid for one day, using the openssl
    // program.
    ASSERT_EQ(QProcess::execute(QStringLiteral("openssl"),
                                {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                                 QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-keyout"), key,
                                 QStringLiteral("-out"), certificate, QStringLiteral("-days"), QStringLiteral("1"),
                                 QStringLiteral("-subj"), QStringLiteral("/CN=localhost")}),
              0)
        << "openssl is needed to make the test certificate";
    // Created with new because LoopbackManager reparents it and owns it.
    auto* tls = new QSslServer;
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    QFile keyFile(key);
    ASSERT_TRUE(keyFile.open(QIODevice::ReadOnly));
    configuration.setPrivateKey(QSslKey(&keyFile, QSsl::Rsa));
    configuration.setLocalCertificateChain(QSslCertificate::fromPath(certificate));
    tls->setSslConfiguration(configuration);
    LoopbackManager manager(LoopbackManager::Mode::answer, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", tls);

    NasConnectionDialog dialog({std::chrono::milliseconds(3'000), std::chrono::milliseconds(3'000)});
    const QString status = probeStatus(dialog, QStringLiteral("https://localhost:%1").arg(manager.port()));
    // The probe does not ignore TLS errors, so it fails. The server never sees a request line,
    // because no connection completes the handshake.
    EXPECT_TRUE(status.startsWith("The NAS manager did not respond. ")) << status.toStdString();
    EXPECT_NE(status, "The NAS manager responded.");
    EXPECT_TRUE(manager.requestLines.isEmpty());
}

// Choosing Windows Server and copying puts its four lines on the clipboard and shows "Copied.".
TEST(NasConnectionDialogTest, CopiesTheSelectedCommandsAndOpensOnlyAnAcceptedAddress) {
    NasConnectionDialog dialog;
    dialog.findChild<QPushButton*>(QStringLiteral("installWindowsServer"))->click();
    dialog.findChild<QPushButton*>(QStringLiteral("copyCommands"))->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text(),
              "# Run on the Windows Server that owns the storage.\n"
              "nas\\windows-server\\install.ps1 `\n"
              "  -BinaryPath .\\pelmar_nas.exe `\n"
              "  -StorageRoot D:\\PelmarStorage");
    EXPECT_EQ(dialog.status().value_or(QString()), "Copied.");

    QList<QUrl> opened;
    bool browserStarts = true;
    // The scoped launcher records each URL in place of opening a browser. Its return value decides
    // whether the launch counts as started.
    ScopedUrlLauncher launcher([&](const QUrl& url) {
        opened.append(url);
        return browserStarts;
    });
    // An http address that is not loopback is refused before any launch.
    dialog.addressField()->setText(QStringLiteral("http://nas.local"));
    dialog.findChild<QPushButton*>(QStringLiteral("openNasManager"))->click();
    EXPECT_TRUE(opened.isEmpty());
    EXPECT_EQ(dialog.status().value_or(QString()), "Use an https address (http only for this computer).");
    // The surrounding spaces are trimmed before the URL is opened.
    dialog.addressField()->setText(QStringLiteral(" https://nas.example.net:7443 "));
    dialog.findChild<QPushButton*>(QStringLiteral("openNasManager"))->click();
    EXPECT_EQ(opened, QList<QUrl>{QUrl(QStringLiteral("https://nas.example.net:7443"))});
    // A launcher that returns false produces the open-failed status.
    browserStarts = false;
    dialog.findChild<QPushButton*>(QStringLiteral("openNasManager"))->click();
    EXPECT_EQ(dialog.status().value_or(QString()), "The NAS manager could not be opened.");
}

// ---------------------------------------------------------------- application settings

TEST(AppSettingsFigures, RelaySizesResetDatesAndFractions) {
    // Below 1 GiB, sizes are whole MB, so 1073741823 bytes rounds to "1024MB". From 1073741824
    // bytes on, they are GB with one decimal, so 1610612736 (1.5 GiB) reads "1.5GB".
    const struct {
        qint64 bytes;
        const char* text;
    } sizes[] = {{0, "0MB"}, {1'073'741'823, "1024MB"}, {1'073'741'824, "1.0GB"}, {1'610'612'736, "1.5GB"}};
    for (const auto& size : sizes) {
        EXPECT_EQ(AppSettingsScreen::formatRelayBytes(size.bytes), size.text) << size.bytes;
    }
    // The reset date is the first of the next month, rolling over into January of the next year
    // from December.
    EXPECT_EQ(AppSettingsScreen::relayResetDate(QDate(2026, 12, 15)), QDate(2027, 1, 1));
    EXPECT_EQ(AppSettingsScreen::relayResetDate(QDate(2026, 1, 31)), QDate(2026, 2, 1));
    // The fraction is 0 when the limit is 0, and it is capped at 1 when use exceeds the limit.
    EXPECT_EQ(AppSettingsScreen::relayFraction(5, 0), 0.0);
    EXPECT_EQ(AppSettingsScreen::relayFraction(15, 10), 1.0);
    EXPECT_EQ(AppSettingsScreen::relayFraction(5, 10), 0.5);
}

class AppSettingsScreenTest : public testing::SessionFixture {
  protected:
    // The language preference goes to a temporary support folder. The controller gets a background
    // sync host whose program does not exist and whose tick is hourly, so the host never answers
    // during a test.
    void SetUp() override {
        SessionFixture::SetUp();
        // The language choice is stored in the support folder, here a temporary one.
        qputenv("XDG_DATA_HOME", support.path().toUtf8());
        run(AppLocaleController::instance().initialize(QLocale(QStringLiteral("en"))));
        createAccount();
        // A sync host that never answers: its program is missing.
        BackgroundSyncService::Options silent = BackgroundSyncService::Options::defaults();
        silent.supportFolder = [folder = support.path()] { return folder; };
        silent.syncHostProgram = [folder = support.path()] { return folder + QStringLiteral("/no-sync-host"); };
        silent.channel = channel;
        silent.tickInterval = std::chrono::hours(1);
        syncHost = std::make_unique<BackgroundSyncService>(std::move(silent));
        DesktopSessionController::Options withSyncHost = options();
        withSyncHost.backgroundSync = syncHost.get();
        // The controller's first callback always answers true here.
        controller = std::make_unique<DesktopSessionController>(
            [](QString) -> QCoro::Task<bool> { co_return true; }, std::move(withSyncHost));
        run(controller->login(kEmail, kPassword, false));
        ASSERT_TRUE(controller->session());
        // Each page the settings page opens is collected here and deleted in TearDown.
        page = std::make_unique<AppSettingsScreen>(*controller, [this](QWidget* opened) { pages.append(opened); });
        page->show();
    }
    // The page is destroyed before the pages it opened and the controller. The language is then
    // reset to English so later tests read English texts.
    void TearDown() override {
        page.reset();
        qDeleteAll(pages);
        controller.reset();
        run(AppLocaleController::instance().setLanguage(QStringLiteral("en")));
    }

    std::unique_ptr<BackgroundSyncService> syncHost;
    std::unique_ptr<AppSettingsScreen> page;
    QList<QWidget*> pages;
};

TEST_F(AppSettingsScreenTest, ShowsTheAccountAndRelayUseAndOpensTheMediaTools) {
    EXPECT_EQ(page->findChild<QLabel*>(QStringLiteral("accountName"))->text(), "Owner");
    EXPECT_EQ(page->findChild<QLabel*>(QStringLiteral("accountEmail"))->text(), kEmail);
    ASSERT_TRUE(controller->relayUsage());
    const QString figures = page->findChild<QLabel*>(QStringLiteral("relayFigures"))->text();
    // The relay line begins with use and limit, then the reset date.
    EXPECT_TRUE(figures.startsWith("0MB / 10.0GB · Resets on ")) << figures.toStdString();
    QTest::mouseClick(page->findChild<QWidget*>(QStringLiteral("mediaToolsRow")), Qt::LeftButton);
    ASSERT_EQ(pages.size(), 1);
    EXPECT_EQ(pages.first()->metaObject()->className(), std::string("pelmar::MediaToolsScreen"));
}

// Three languages are offered, with Korean second. Choosing it stores "ko" in the preferences file
// and passes it to the sync host, which is not started for it.
TEST_F(AppSettingsScreenTest, ChoosingKoreanStoresItAndTheRelayResetReadsInKorean) {
    QComboBox* selector = page->languageSelector();
    ASSERT_EQ(selector->count(), 3);
    EXPECT_EQ(selector->itemText(1), "한국어");
    run(page->changeLanguage(QStringLiteral("ko")));
    EXPECT_EQ(AppLocaleController::instance().locale(), "ko");
    ASSERT_TRUE(AppLocaleController::instance().preferencesFile());
    QFile preferences(*AppLocaleController::instance().preferencesFile());
    ASSERT_TRUE(preferences.open(QIODevice::ReadOnly));
    EXPECT_EQ(QJsonDocument::fromJson(preferences.readAll()).object().value("language").toString(), "ko");
    // The sync host's tray texts follow; a host that does not answer is not started for it.
    EXPECT_EQ(syncHost->language(), "ko");
    EXPECT_EQ(syncHost->restartAttempts(), 0);
    EXPECT_FALSE(syncHost->isStarting());
    EXPECT_FALSE(syncHost->status());
    const QList<QWidget*> relay = shown(page.get(), "relayFigures");
    ASSERT_EQ(relay.size(), 1);
    const QString figures = static_cast<QLabel*>(relay.first())->text();
    const QDate reset = AppSettingsScreen::relayResetDate(QDate::currentDate());
    // The reset text ends with the month and day from relayResetDate for today, in Korean wording.
    EXPECT_TRUE(figures.endsWith(QStringLiteral(" · %1월 %2일 초기화").arg(reset.month()).arg(reset.day())))
        << figures.toStdString();
}

// A cancel sends no DELETE. After yes, the intercepted 403 shows a snack bar and keeps the
// session, and the request body carries the DELETE_ACCOUNT confirmation.
TEST_F(AppSettingsScreenTest, DeletingAsksAndARefusalKeepsTheSession) {
    page->findChild<QPushButton*>(QStringLiteral("deleteAccount"))->click();
    answer(QStringLiteral("deleteAccountDialog"), QStringLiteral("dialogCancel"));
    QCoreApplication::processEvents();
    EXPECT_TRUE(server->requestsTo(QStringLiteral("DELETE"), QStringLiteral("/auth/account")).isEmpty());

    server->setInterceptor([](const devserver::RecordedRequest& request, std::shared_ptr<devserver::HttpResponder> responder) {
        if (request.method == "DELETE" && request.target == "/auth/account") {
            responder->send(devserver::AccountServer::errorResponse(403, QStringLiteral("forbidden"),
                                                                    QStringLiteral("Not now.")));
            return true;
        }
        return false;
    });
    page->findChild<QPushButton*>(QStringLiteral("deleteAccount"))->click();
    answer(QStringLiteral("deleteAccountDialog"), QStringLiteral("yes"));
    ASSERT_TRUE(waitUntil([&] { return !page->findChildren<SnackBar*>().isEmpty(); }));
    EXPECT_EQ(page->findChildren<SnackBar*>().last()->text(), "The account could not be deleted.");
    const auto sent = server->requestsTo(QStringLiteral("DELETE"), QStringLiteral("/auth/account"));
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(QJsonDocument::fromJson(sent.first().body).object().value("confirmation").toString(), "DELETE_ACCOUNT");
    EXPECT_TRUE(controller->session());
}

TEST_F(AppSettingsScreenTest, SignOutEndsTheSessionAndAFailedServerCallIsToldOnTheWindow) {
    QWidget window;
    // The page is placed inside a window because the failure snack bar appears as the window's
    // direct child.
    page->setParent(&window);
    window.show();
    server->setInterceptor([](const devserver::RecordedRequest& request, std::shared_ptr<devserver::HttpResponder> responder) {
        if (request.method == "POST" && request.target == "/auth/logout") {
            responder->send(devserver::AccountServer::errorResponse(503, QStringLiteral("unavailable"),
                                                                    QStringLiteral("Try later.")));
            return true;
        }
        return false;
    });
    page->findChild<QPushButton*>(QStringLiteral("signOut"))->click();
    answer(QStringLiteral("signOutDialog"), QStringLiteral("yes"));
    // The local session ends even though the server's logout answered 503.
    ASSERT_TRUE(waitUntil([&] { return !controller->session(); }));
    ASSERT_TRUE(waitUntil([&] { return !window.findChildren<SnackBar*>(QString(), Qt::FindDirectChildrenOnly).isEmpty(); }));
    EXPECT_EQ(window.findChildren<SnackBar*>(QString(), Qt::FindDirectChildrenOnly).last()->text(),
              "Signed out on this PC, but the server could not be told: Try later.");
    EXPECT_EQ(server->requestsTo(QStringLiteral("POST"), QStringLiteral("/auth/logout")).size(), 1);
    // release() because the window on the stack now deletes the page.
    page.release();  // owned by the window now
}

}  // namespace
}  // namespace pelmar

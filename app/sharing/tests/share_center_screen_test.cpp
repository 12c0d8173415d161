// The share centre page offscreen over its controller, signed in to the stand-in server over HTTP:
// joining (one redemption however often "Join folder" is pressed), the access labels of the
// accessible folders, the invitation rows under a test clock, the stored invitation's QR, and the
// periodic refresh that never overlaps a running one.
#include "test_support/widget_application.h"

#include <gtest/gtest.h>

#include <QDialog>
#include <QDir>
#include <QImage>
#include <QSet>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QTabBar>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include "account_server.h"
#include "api/pelmar_api_client.h"
#include "l10n/l10n_text.h"
#include "sharing/collaboration_controller.h"
#include "sharing/collaboration_screen.h"
#include "sharing/created_invitation_dialog.h"
#include "sharing/share_center_controller.h"
#include "sharing/share_center_screen.h"
#include "sharing/share_invitation_rows.h"
#include "test_support/api_test_support.h"
#include "test_support/test_server_options.h"

namespace pelmar {
namespace {

using devserver::AccountServer;
using testing::await;

const QString kPassword = QStringLiteral("correct horse battery");

// Builds a test folder whose canView, canUpload and canEdit flags copy the entries of
// sharePermissionsFor(role) with those keys. Any other key in the map finds no flag and is
// skipped, and canManage comes only from the manage argument.
SharedFolder folderWith(bool owned, ShareRole role, bool manage = false) {
    SharedFolder folder;
    folder.folderPublicId = QStringLiteral("id");
    folder.name = QStringLiteral("F");
    folder.ownedByCurrentUser = owned;
    for (const auto& [key, value] : sharePermissionsFor(role)) {
        // Picks the flag to set by the permission key; keys other than the three listed give
        // nullptr, which the check below skips.
        bool* flag = key == QLatin1String("canView")     ? &folder.canView
                     : key == QLatin1String("canUpload") ? &folder.canUpload
                     : key == QLatin1String("canEdit")   ? &folder.canEdit
                                                         : nullptr;
        if (flag) {
            *flag = value;
        }
    }
    // Set after the loop, so no role map can change it; the two administrator rows pass manage =
    // true themselves.
    folder.canManage = manage;
    return folder;
}

TEST(ShareCenterRows, AccessLabelsAndInvitationStatesAndLinesFollowTheRightsAndTheClock) {
    const struct {
        SharedFolder folder;
        const char* label;
    } access[] = {
        {folderWith(true, ShareRole::admin, true), "Administrator"},
        {folderWith(false, ShareRole::admin, true), "Administrator"},
        {folderWith(false, ShareRole::edit), "Edit"},
        {folderWith(false, ShareRole::upload), "Upload"},
        {folderWith(false, ShareRole::submissionOnly), "Submission only"},
        {folderWith(false, ShareRole::viewOnly), "View only"},
    };
    for (const auto& [folder, label] : access) {
        EXPECT_EQ(shareAccessLabel(folder), QLatin1String(label));
    }

    // A fixed local "now" of 2026-12-15 09:05; the expected lines print times in this same
    // yyyy-MM-dd HH:mm form.
    const Timestamp now =
        Timestamp::fromQDateTime(QDateTime(QDate(2026, 12, 15), QTime(9, 5), Qt::LocalTime));
    const auto invitation = [&](std::optional<Timestamp> expires, std::optional<qint64> maxUses,
                                qint64 uses) {
        ShareInvitation made;
        made.id = QStringLiteral("i");
        made.folderPublicId = QStringLiteral("missing-folder");
        made.expiresAt = expires;
        made.maxUses = maxUses;
        made.useCount = uses;
        return made;
    };
    const QColor error(Qt::red);
    struct Row {
        const char* what;
        ShareInvitation invitation;
        const char* badge;
        QColor colour;
        const char* line;
    };
    // The first row shows the boundary: an expiry equal to now already counts as expired. The
    // third row shows that when a code is both expired and used up, "Expired" wins.
    const QList<Row> rows = {
        {"expiring now", invitation(now, std::nullopt, 0), "Expired", error,
         "missing-folder · 0 / unlimited uses · expired (2026-12-15 09:05)"},
        {"used up", invitation(std::nullopt, 1, 1), "Usage limit reached", QColor::fromRgba(0xFFD97706),
         "missing-folder · 1 / 1 uses · no expiration"},
        {"expired and used up", invitation(now, 1, 1), "Expired", error,
         "missing-folder · 1 / 1 uses · expired (2026-12-15 09:05)"},
        {"active", invitation(Timestamp::fromQDateTime(QDateTime(QDate(2027, 1, 2), QTime(0, 0))), 3, 1),
         "Active", QColor::fromRgba(0xFF16A36A), "missing-folder · 1 / 3 uses · expires 2027-01-02 00:00"},
    };
    for (const Row& row : rows) {
        // The state is worked out once against the test clock and then drives both the badge and
        // the colour.
        const InvitationState state = invitationState(row.invitation, now);
        EXPECT_EQ(invitationBadge(state), QLatin1String(row.badge)) << row.what;
        // For expired rows the error colour passed in comes back unchanged; the other states have
        // fixed colours.
        EXPECT_EQ(invitationColour(state, error), row.colour) << row.what;
        EXPECT_EQ(invitationLine(row.invitation, {}, now), QString::fromUtf8(row.line)) << row.what;
    }
}

// Fixture with two accounts on one server. A (api, device windows-a) drives the screen under test,
// and B (owner) owns the folder "Holiday" that A can join.
class ShareCenterScreenTest : public ::testing::Test {
  protected:
    void SetUp() override {
        server = std::make_unique<AccountServer>(testing::testServerOptions());
        ASSERT_TRUE(server->listen());
        api = std::make_unique<PelmarApiClient>(server->baseUrl(), std::chrono::milliseconds(5000));
        await(api->registerAccount(QStringLiteral("A"), QStringLiteral("a@example.test"), kPassword));
        await(api->registerDevice(QStringLiteral("1"), QStringLiteral("windows-a"), QStringLiteral("A"),
                                  QStringLiteral("10")));
        owner = std::make_unique<PelmarApiClient>(server->baseUrl(), std::chrono::milliseconds(5000));
        await(owner->registerAccount(QStringLiteral("B"), QStringLiteral("b@example.test"), kPassword));
        await(owner->registerDevice(QStringLiteral("1"), QStringLiteral("windows-b"), QStringLiteral("B"),
                                    QStringLiteral("10")));
        theirs = await(owner->registerSharedFolder(QStringLiteral("B-folder"), QStringLiteral("Holiday"),
                                                   QStringLiteral("windows-b")));
        // The controller starts with no folders and no sync roots, and its device-refresh callback
        // does nothing.
        controller = std::make_unique<ShareCenterController>(*api, QStringLiteral("windows-a"),
                                                             QList<SharedFolder>{}, QList<SyncRootInfo>{},
                                                             []() -> QCoro::Task<> { co_return; });
        // The share-sheet callback does nothing, so the screen can be driven without opening any
        // external sheet.
        screen = std::make_unique<ShareCenterScreen>(*controller,
                                                     [](ShareSheetRequest) -> QCoro::Task<> { co_return; });
        screen->resize(900, 700);
        screen->show();
        // Waits until the first load has finished, so each test starts from a settled screen.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !controller->loading(); }, 5000));
    }

    // Returns the screen's snack-bar text, or an empty string while no snack bar exists.
    QString snack() const {
        const auto* label = screen->findChild<QLabel*>(QStringLiteral("snackBarText"));
        return label ? label->text() : QString();
    }

    std::unique_ptr<AccountServer> server;
    std::unique_ptr<PelmarApiClient> api;
    std::unique_ptr<PelmarApiClient> owner;
    SharedFolder theirs;
    std::unique_ptr<ShareCenterController> controller;
    std::unique_ptr<ShareCenterScreen> screen;
};

TEST_F(ShareCenterScreenTest, JoiningSendsOneRedemptionHoweverOftenItIsPressedAndAnEmptyCodeSendsNothing) {
    EXPECT_EQ(screen->tabs()->currentIndex(), 0);
    EXPECT_TRUE(screen->tabs()->isTabEnabled(2));
    // Clears the request log so that only the requests caused by the joins below are counted.
    server->clearRequests();
    screen->joinButton()->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !snack().isEmpty(); }, 5000));
    EXPECT_EQ(snack(), QStringLiteral("Share code or link is invalid."));
    EXPECT_TRUE(server->requestsTo("POST", "/shares/redeem").isEmpty());

    ShareCreateOptions options;
    options.folder = theirs;
    options.maxUses = 1;
    options.permissions = sharePermissionsFor(ShareRole::viewOnly);
    // B creates a single-use, view-only code for its folder "Holiday".
    const CreatedShareInvitation code = await(owner->createShareInvitation(options));
    screen->codeField()->setText(code.code);
    screen->joinButton()->click();
    screen->joinButton()->click();
    emit screen->joinButton()->clicked();
    ASSERT_TRUE(QTest::qWaitFor([&] { return snack() == QStringLiteral("Holiday share added"); }, 5000));
    EXPECT_EQ(server->requestsTo("POST", "/shares/redeem").size(), 1);
    // After a successful join both the code field and the password field are cleared.
    EXPECT_TRUE(screen->codeField()->text().isEmpty());
    EXPECT_TRUE(screen->passwordField()->text().isEmpty());
    // The join starts a reload; the access labels are read only after loading has ended.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !controller->loading(); }, 5000));
    QStringList labels;
    // The labels are found by the object name "accessLabel"; sourceText() gives the untranslated
    // text.
    for (const L10nText* label : screen->findChildren<L10nText*>(QStringLiteral("accessLabel"))) {
        labels.append(label->sourceText());
    }
    EXPECT_EQ(labels, QStringList{QStringLiteral("View only")});
}

TEST_F(ShareCenterScreenTest,
       AStoredInvitationWithOnlyACodeShowsTheCodeAsItsQrAndTheTimerNeverOverlapsARefresh) {
    ShareInvitation stored;
    stored.id = QStringLiteral("i");
    // Only a code is set and no link, so the QR can only carry the code.
    stored.code = QStringLiteral("VORA-T3QZ-7WNB");
    screen->showStoredInvitation(stored);
    // The dialog is created as a child of the screen, which is why findChild can reach it.
    auto* dialog = screen->findChild<CreatedInvitationDialog*>();
    ASSERT_NE(dialog, nullptr);
    QTemporaryDir scratch;
    const QString png = scratch.filePath(QStringLiteral("qr.png"));
    // The shown pixmap is saved to a scratch folder and decoded by the external zbarimg, with up
    // to 20 s allowed.
    ASSERT_TRUE(dialog->qrImage()->pixmap().save(png));
    QProcess zbar;
    zbar.start(QStringLiteral("zbarimg"), {QStringLiteral("--quiet"), QStringLiteral("--raw"), png});
    ASSERT_TRUE(zbar.waitForFinished(20000));
    EXPECT_EQ(QString::fromUtf8(zbar.readAllStandardOutput()).trimmed(), QStringLiteral("VORA-T3QZ-7WNB"));
    // With no link there is no button to copy one.
    EXPECT_EQ(dialog->copyLinkButton(), nullptr);
    dialog->close();

    // Listings held back: the timer fires again and again, but no second refresh starts.
    std::shared_ptr<devserver::HttpResponder> held;
    int listings = 0;
    // Returning true claims the request, so the server does not answer it; returning false lets
    // the server reply as usual.
    server->setInterceptor(
        [&](const devserver::RecordedRequest& request, std::shared_ptr<devserver::HttpResponder> responder) {
            if (request.method == QLatin1String("GET") && request.target == QLatin1String("/shares")) {
                ++listings;
                held = responder;
                return true;
            }
            return false;
        });
    // At 20 ms the timer would fire about ten times during the 200 ms wait below, yet the listing
    // count must stay at one.
    screen->setRefreshInterval(std::chrono::milliseconds(20));
    ASSERT_TRUE(QTest::qWaitFor([&] { return listings == 1; }, 5000));
    QTest::qWait(200);
    EXPECT_EQ(listings, 1);
    // The interceptor is removed before the held reply is sent, so later listings are answered by
    // the server and no longer add to listings.
    server->setInterceptor({});
    // Answering the held listing with no folders ends the running refresh. The next tick can then
    // start a new one, which shows up only in the request log.
    held->send(AccountServer::jsonResponse(200, QJsonObject{{"folders", QJsonArray()}}));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return listings == 1 && server->requestsTo("GET", "/shares").size() >= 2; }, 5000));
}

TEST_F(ShareCenterScreenTest, AMemberRoleChangeThatFailsKeepsTheDialogOpenWithTheServersMessage) {
    // A owns folder R and B joins it as view only, so R has a member whose role A can change.
    const SharedFolder mine = await(
        api->registerSharedFolder(QStringLiteral("R"), QStringLiteral("R"), QStringLiteral("windows-a")));
    ShareCreateOptions options;
    options.folder = mine;
    options.permissions = sharePermissionsFor(ShareRole::viewOnly);
    await(owner->redeemShare(await(api->createShareInvitation(options)).code, QStringLiteral("windows-b")));
    // Refreshing and then selecting R makes showMembers act on that folder.
    await(controller->refresh());
    await(controller->selectFolder(mine));

    // Awaits the opening of the members view and then finds its dialog by the object name
    // "shareMembers".
    const auto membersDialog = [&]() -> QDialog* {
        auto opening = screen->showMembers();
        await(std::move(opening));
        return screen->findChild<QDialog*>(QStringLiteral("shareMembers"));
    };
    // Triggers the member menu entry whose text matches. The ASSERT inside this lambda returns
    // only from the lambda, not from the test.
    const auto choose = [](QDialog* dialog, const QString& entry) {
        auto* button = dialog->findChild<QToolButton*>(QStringLiteral("memberMenu"));
        ASSERT_NE(button, nullptr);
        for (QAction* action : button->menu()->actions()) {
            if (action->text() == entry) {
                action->trigger();
                return;
            }
        }
        ADD_FAILURE() << "no menu entry " << entry.toStdString();
    };
    // Every PATCH is answered with a 500 that carries this message, so any role change fails.
    server->setInterceptor(
        [](const devserver::RecordedRequest& request, std::shared_ptr<devserver::HttpResponder> responder) {
            if (request.method == QLatin1String("PATCH")) {
                responder->send(AccountServer::errorResponse(500, QStringLiteral("internal_error"),
                                                             QStringLiteral("Members cannot change now.")));
                return true;
            }
            return false;
        });
    server->clearRequests();
    // A QPointer, so it turns null once the dialog has been deleted.
    QPointer<QDialog> dialog = membersDialog();
    ASSERT_TRUE(dialog);
    choose(dialog, QStringLiteral("Edit"));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return dialog && dialog->findChild<QLabel*>(QStringLiteral("snackBarText")); }, 5000));
    EXPECT_EQ(dialog->findChild<QLabel*>(QStringLiteral("snackBarText"))->text(),
              QStringLiteral("Members cannot change now."));
    EXPECT_TRUE(dialog->isVisible());
    const QList<devserver::RecordedRequest> patches = server->requestsTo("PATCH", "/shares/R/members/");
    ASSERT_EQ(patches.size(), 1);
    // The PATCH body holds only the new role.
    EXPECT_EQ(patches[0].body, QByteArray(R"({"role":"edit"})"));
    dialog->close();
    // Closing schedules the deletion, and this call delivers it; the next line then checks that
    // the dialog is gone.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_FALSE(dialog);

    // The server handles requests normally again, so the removal below succeeds.
    server->setInterceptor({});
    dialog = membersDialog();
    ASSERT_TRUE(dialog);
    choose(dialog, QStringLiteral("Remove access"));
    // A successful removal leaves the dialog deleted or hidden.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dialog || !dialog->isVisible(); }, 5000));
    ASSERT_EQ(server->requestsTo("DELETE", "/shares/R/members/").size(), 1);
    // After B is removed, A's listing of R's members is empty.
    EXPECT_TRUE(await(api->listShareMembers(QStringLiteral("R"))).isEmpty());
}

TEST_F(ShareCenterScreenTest, TheFamilyAndTeamTabMakesItsPageAnewEachTimeWhileTheOpenSpaceStaysOpen) {
    // One family space exists before the tab is first opened.
    await(api->createCollaborationSpace(QStringLiteral("Our family"), CollaborationSpaceType::family));
    server->clearRequests();
    // Tab 2 builds the collaboration page.
    screen->tabs()->setCurrentIndex(2);
    QPointer<CollaborationScreen> first = screen->collaborationScreen();
    ASSERT_TRUE(first);
    ASSERT_TRUE(QTest::qWaitFor([&] { return screen->collaboration().spaces().size() == 1; }, 5000));
    await(screen->collaboration().select(screen->collaboration().spaces()[0]));

    screen->tabs()->setCurrentIndex(0);
    // Leaving the tab destroys the page.
    EXPECT_EQ(screen->collaborationScreen(), nullptr);
    screen->tabs()->setCurrentIndex(2);
    ASSERT_TRUE(screen->collaborationScreen());
    // Coming back builds a new page and does not reuse the first one.
    EXPECT_NE(screen->collaborationScreen(), first.data());
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return server->requestsTo("GET", "/collaboration/spaces").size() >= 4 && !screen->collaboration().loading(); },
        5000));
    // The open space is still set after the page is rebuilt, and the new page shows its detail
    // widget.
    ASSERT_TRUE(screen->collaboration().openSpace());
    EXPECT_EQ(screen->collaboration().openSpace()->space.name, QStringLiteral("Our family"));
    EXPECT_NE(screen->collaborationScreen()->findChild<QWidget*>(QStringLiteral("spaceDetail")), nullptr);
}

TEST_F(ShareCenterScreenTest, CreateP2pListsAnActiveAnExpiredAndAUsedUpLinkAsAPersonSeesThem) {
    const SharedFolder mine = await(api->registerSharedFolder(QStringLiteral("A-folder"), QStringLiteral("Projects"),
                                                              QStringLiteral("windows-a")));
    // Real time is used to create the codes; the screen's clock is moved forward later.
    const Timestamp now = Timestamp::now();
    constexpr qint64 kDay = 24 * 3600;
    const auto create = [&](std::optional<Timestamp> expires, std::optional<qint64> maxUses) {
        ShareCreateOptions options;
        options.folder = mine;
        options.expiresAt = expires;
        options.maxUses = maxUses;
        return await(api->createShareInvitation(options));
    };
    // Expires after 2 days with no use limit.
    create(now.addSeconds(2 * kDay), std::nullopt);
    const CreatedShareInvitation once = create(std::nullopt, 1);
    // Expires after 60 days and allows 5 uses.
    create(now.addSeconds(60 * kDay), 5);
    await(owner->redeemShare(once.code, QStringLiteral("windows-b")));
    // Five days on: the first has expired, the second is used up, the third is still active.
    screen->setClock([now] { return now.addSeconds(5 * kDay); });
    await(controller->refresh());
    await(controller->selectFolder(mine));
    screen->tabs()->setCurrentIndex(1);
    // Rows of earlier rebuilds go with the deferred deletions, which the test's waits do not run.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QStringList badges;
    // Counts only badge labels visible on the screen, then sorts them, so the order of the rows
    // does not matter.
    for (const QLabel* label : screen->findChildren<QLabel*>()) {
        if (label->isVisibleTo(screen.get()) &&
            QStringList{"Active", "Expired", "Usage limit reached"}.contains(label->text())) {
            badges.append(label->text());
        }
    }
    badges.sort();
    EXPECT_EQ(badges, (QStringList{"Active", "Expired", "Usage limit reached"}));
    // Samples every fourth pixel in each direction. More than 20 distinct colours is taken as a
    // sign that the rows were drawn and the page is not blank.
    const QImage shot = screen->grab().toImage();
    QSet<QRgb> colours;
    for (int y = 0; y < shot.height(); y += 4) {
        for (int x = 0; x < shot.width(); x += 4) {
            colours.insert(shot.pixel(x, y));
        }
    }
    EXPECT_GT(colours.size(), 20);
    // The screenshot is kept in an "artifacts" folder under the working directory.
    QDir().mkpath(QStringLiteral("artifacts"));
    EXPECT_TRUE(shot.save(QStringLiteral("artifacts/share-centre-links.png")));
}

}  // namespace
}  // namespace pelmar

// The family and team page offscreen, signed in to the stand-in server over HTTP as the manager A,
// with B and C as other accounts on their own clients: creating a space, inviting by e-mail, teams,
// connecting a folder and granting on it through the dialogs; what a member's own page offers;
// confirmations before blocking and leaving; failures in the banner; and overlapping selections.
#include "test_support/widget_application.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSet>
#include <QTest>
#include <QToolButton>

#include "account_server.h"
#include "api/pelmar_api_client.h"
#include "l10n/l10n_text.h"
#include "sharing/collaboration_controller.h"
#include "sharing/collaboration_screen.h"
#include "sharing/collaboration_texts.h"
#include "sharing/expiry_choice.h"
#include "test_support/api_test_support.h"
#include "test_support/test_server_options.h"

namespace pelmar {
namespace {

using devserver::AccountServer;
using devserver::RecordedRequest;
using testing::await;

const QString kPassword = QStringLiteral("correct horse battery");

// A body that is not a JSON object yields an empty object, so a comparison against an expected
// body then fails instead of crashing.
QJsonObject bodyOf(const RecordedRequest& request) {
    return QJsonDocument::fromJson(request.body).object();
}

// Each table row maps a role string to its display text. Unknown roles come back with the
// underscore turned into a space, an already capitalised "Member" passes through unchanged, and an
// empty role gives empty text. Activity types only have the dot turned into a space; their
// underscore stays.
TEST(CollaborationTexts, RolesActionsAndTimesReadAsTheScreensShowThem) {
    const struct {
        const char* role;
        const char* text;
    } roles[] = {
        {"family_manager", "Family manager"},   {"family_member", "Family member"},
        {"organization_owner", "Team owner"},   {"organization_admin", "Team administrator"},
        {"team_admin", "Team administrator"},   {"member", "Member"},
        {"external", "External user"},          {"super_user", "super user"},
        {"Member", "Member"},                   {"", ""},
    };
    // Streaming the role names the failing row, since every row runs through the same assertion.
    for (const auto& [role, text] : roles) {
        EXPECT_EQ(collaborationRoleText(QLatin1String(role)), QLatin1String(text)) << role;
    }
    EXPECT_EQ(collaborationActivityText(QStringLiteral("team.member_assigned")), QStringLiteral("team member_assigned"));
    // The time is built in local time, so the expected text holds whatever the machine's time zone
    // is.
    const QDateTime local(QDate(2026, 12, 15), QTime(9, 5, 7, 120), Qt::LocalTime);
    EXPECT_EQ(collaborationDateTimeText(Timestamp::fromQDateTime(local)), QStringLiteral("2026-12-15 09:05:07.120"));
    // Milliseconds print as three digits. Adding 45 microseconds to 120 ms makes the fraction
    // .120045, so six digits show only when there is a sub-millisecond part.
    EXPECT_EQ(collaborationDateTimeText(Timestamp::fromQDateTime(local).addMicroseconds(45)),
              QStringLiteral("2026-12-15 09:05:07.120045"));
}

// For each row the first offered day is the day after now's date, and the last is now's date plus
// latestDays days. At 23:59 on a year's last day, tomorrow is already the next year. In the third
// row, 3650 days cross three leap days, so the last day falls three days short of the same
// calendar day ten years on.
TEST(CollaborationExpiry, ThePickersOfferFromTomorrowToTheirLastDayAndAPickedDayIsItsLocalMidnight) {
    const struct {
        QDateTime now;
        int latestDays;
        QDate first;
        QDate last;
    } ranges[] = {
        {QDateTime(QDate(2026, 12, 15), QTime(9, 0)), 365, QDate(2026, 12, 16), QDate(2027, 12, 15)},
        {QDateTime(QDate(2026, 12, 31), QTime(23, 59)), 365, QDate(2027, 1, 1), QDate(2027, 12, 31)},
        {QDateTime(QDate(2026, 12, 15), QTime(9, 0)), 3650, QDate(2026, 12, 16), QDate(2036, 12, 12)},
    };
    for (const auto& [now, latestDays, first, last] : ranges) {
        EXPECT_EQ(ExpiryChoice::dayRange(now, latestDays), std::make_pair(first, last))
            << now.toString(Qt::ISODate).toStdString() << " +" << latestDays;
    }
    // A fresh choice has no picked day, so expiry() is empty. That empty value is what the dialogs
    // send as a null expiresAt.
    ExpiryChoice choice(QStringLiteral("Access expiration"), 3650);
    EXPECT_FALSE(choice.expiry());
    choice.chooseDay(QDate(2027, 3, 1));
    // A picked day is turned into the start of that day in local time, not into a UTC midnight.
    EXPECT_EQ(choice.expiry(), Timestamp::fromQDateTime(QDateTime(QDate(2027, 3, 1), QTime(0, 0), Qt::LocalTime)));
    // The shown value follows the picked day in the same millisecond format as
    // collaborationDateTimeText.
    EXPECT_EQ(choice.findChild<L10nText*>(QStringLiteral("expiryValue"))->sourceText(),
              QStringLiteral("2027-03-01 00:00:00.000"));
}

// Every test gets a new server, the accounts A, B and C each with a device, folder R registered by
// A, a controller signed in as A, and A's page shown once its first load settles.
class CollaborationScreenTest : public ::testing::Test {
  protected:
    void SetUp() override {
        server = std::make_unique<AccountServer>(testing::testServerOptions());
        // Listening has to succeed before any client is made from baseUrl(); ASSERT stops SetUp if
        // it does not.
        ASSERT_TRUE(server->listen());
        a = account("A", "a@example.test", "windows-a");
        b = account("B", "b@example.test", "windows-b");
        c = account("C", "c@example.test", "windows-c");
        // R is registered but not yet owned as far as the controller can see, because the
        // controller's folder source returns the `owned` list, which starts empty.
        r = await(a->registerSharedFolder(QStringLiteral("R"), QStringLiteral("R"), QStringLiteral("windows-a")));
        // The lambda reads `owned` each time it is called. A test that assigns `owned` and then
        // refreshes therefore changes which folders the page may connect.
        controller = std::make_unique<CollaborationController>(*a, [this] { return owned; });
        // show() waits for the controller to stop loading, so each test starts on a settled page.
        screen = show(*controller);
    }

    std::unique_ptr<PelmarApiClient> account(const char* name, const char* email, const char* device) {
        // Each client has its own 5 s timeout; three are built so that A, B and C act as separate
        // accounts.
        auto api = std::make_unique<PelmarApiClient>(server->baseUrl(), std::chrono::milliseconds(5000));
        await(api->registerAccount(QLatin1String(name), QLatin1String(email), kPassword));
        await(api->registerDevice(QStringLiteral("1"), QLatin1String(device), QLatin1String(name), QStringLiteral("10")));
        return api;
    }

    // The fixed 900×900 size gives the screenshot in the first test a known area. EXPECT rather
    // than ASSERT means a timed-out load still returns the page, so the test goes on and reports
    // later failures too.
    static std::unique_ptr<CollaborationScreen> show(CollaborationController& shown) {
        auto page = std::make_unique<CollaborationScreen>(shown);
        page->resize(900, 900);
        page->show();
        EXPECT_TRUE(QTest::qWaitFor([&] { return !shown.loading(); }, 5000));
        return page;
    }

    // The page's dialog of that name once it shows.
    template <typename Dialog = QDialog>
    static Dialog* dialog(QWidget* page, const QString& name) {
        // The lookup repeats until the dialog is found and visible, for up to 5 s. On timeout a
        // failure is recorded and the last lookup's result is returned, which may be null or a
        // hidden dialog; callers that need it ASSERT it non-null.
        Dialog* found = nullptr;
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                found = page->findChild<Dialog*>(name);
                return found && found->isVisible();
            },
            5000))
            << name.toStdString();
        return found;
    }

    // ASSERT_NE in a void helper leaves only the helper on failure, not the test, so later steps
    // may still run against a missing field.
    static void type(QDialog* shown, const char* field, const QString& text) {
        auto* line = shown->findChild<QLineEdit*>(QLatin1String(field));
        ASSERT_NE(line, nullptr) << field;
        line->setText(text);
    }

    // The item is selected by its data, such as a role key or user id, not by its shown text.
    // findData gives -1 for an unknown value, which the assertion reports with the value.
    static void choose(QDialog* shown, const char* box, const QString& value) {
        auto* combo = shown->findChild<QComboBox*>(QLatin1String(box));
        ASSERT_NE(combo, nullptr) << box;
        ASSERT_GE(combo->findData(value), 0) << value.toStdString();
        combo->setCurrentIndex(combo->findData(value));
    }

    // Shown texts in order. A missing combo box gives an empty list instead of a crash, so a
    // comparison reports the absence.
    static QStringList entries(QDialog* shown, const char* box) {
        QStringList texts;
        auto* combo = shown->findChild<QComboBox*>(QLatin1String(box));
        for (int i = 0; combo && i < combo->count(); ++i) {
            texts.append(combo->itemText(i));
        }
        return texts;
    }

    static void confirm(QWidget* shown) {
        // Every dialog here, message boxes included, names its accepting button "dialogConfirm".
        auto* button = shown->findChild<QPushButton*>(QStringLiteral("dialogConfirm"));
        ASSERT_NE(button, nullptr);
        button->click();
        // The closed dialog goes with the deferred deletions, which only a full event loop turn runs.
        QTest::qWait(20);
    }

    // Null when the page has no such button; tests use that to check which actions a role is
    // offered.
    static QPushButton* button(QWidget* page, const char* name) {
        return page->findChild<QPushButton*>(QLatin1String(name));
    }

    // Creates a space through the page's card and dialog.
    void createSpace(const char* card, const QString& name) {
        button(screen.get(), card)->click();
        QDialog* asked = dialog(screen.get(), QStringLiteral("createSpaceDialog"));
        ASSERT_NE(asked, nullptr);
        type(asked, "dialogField", name);
        confirm(asked);
        // Creating a space ends by opening it, so the wait is for the open space to carry the new
        // name and for loading to end.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return controller->openSpace() && controller->openSpace()->space.name == name && !controller->loading(); },
            5000));
    }

    // An invitation made through the dialog, its code read from the result dialog.
    QString invite(const QString& email, const QString& role) {
        button(screen.get(), "spaceInvite")->click();
        QDialog* asked = dialog(screen.get(), QStringLiteral("invitationDialog"));
        type(asked, "invitationEmail", email);
        choose(asked, "invitationRole", role);
        confirm(asked);
        QDialog* made = dialog(screen.get(), QStringLiteral("invitationCodeDialog"));
        // If the result dialog never shows, the code is empty, and a later accept with it fails in
        // the calling test.
        const QString code = made ? made->findChild<QLabel*>(QStringLiteral("invitationCode"))->text() : QString();
        if (made) {
            made->close();
        }
        return code;
    }

    // A linear search over the open space's members; it needs openSpace() to be non-null. A
    // missing address records a non-fatal failure and returns a default member.
    CollaborationMember memberOf(const QString& email) const {
        for (const CollaborationMember& each : controller->openSpace()->members) {
            if (each.email == email) {
                return each;
            }
        }
        ADD_FAILURE() << "no member " << email.toStdString();
        return {};
    }

    bool settled() const { return !controller->loading(); }

    std::unique_ptr<AccountServer> server;
    std::unique_ptr<PelmarApiClient> a, b, c;
    SharedFolder r;
    // Read by the controller through the lambda built in SetUp.
    QList<SharedFolder> owned;
    std::unique_ptr<CollaborationController> controller;
    std::unique_ptr<CollaborationScreen> screen;
};

TEST_F(CollaborationScreenTest, AManagerBuildsATeamSpaceThroughItsDialogsAndAMemberSeesOnlyItsOwnActions) {
    // The team card sends the space type "organization", as the expected body below shows.
    createSpace("createTeamSpace", QStringLiteral("Vora project team"));
    EXPECT_EQ(bodyOf(server->requestsTo("POST", "/collaboration/spaces")[0]),
              (QJsonObject{{"type", "organization"}, {"name", "Vora project team"}}));
    // A created space opens straight into its detail view.
    ASSERT_NE(screen->findChild<QWidget*>(QStringLiteral("spaceDetail")), nullptr);
    // Without an owned shared folder, "Connect folder" says why it cannot act.
    EXPECT_FALSE(button(screen.get(), "spaceConnectFolder")->isEnabled());
    // A disabled button still carries a tooltip with the reason.
    EXPECT_FALSE(button(screen.get(), "spaceConnectFolder")->toolTip().isEmpty());
    // The owner is offered no Leave button; the server also refuses an owner leaving, with 403, in
    // the last test.
    EXPECT_EQ(button(screen.get(), "spaceLeave"), nullptr);

    // An invitation for B's address, with an expiry picked for the day after tomorrow.
    button(screen.get(), "spaceInvite")->click();
    QDialog* asked = dialog(screen.get(), QStringLiteral("invitationDialog"));
    ASSERT_NE(asked, nullptr);
    // The owner's own role is not in the list; the server rejects handing it out, with 400, in the
    // last test.
    EXPECT_EQ(entries(asked, "invitationRole"), (QStringList{"Team administrator", "Member", "External user"}));
    // The surrounding spaces are removed before sending, as the sent invitedEmail below shows.
    type(asked, "invitationEmail", QStringLiteral("  b@example.test "));
    // Two days ahead lies inside the picker's range, which starts tomorrow.
    const QDate day = QDate::currentDate().addDays(2);
    asked->findChild<ExpiryChoice*>()->chooseDay(day);
    confirm(asked);
    QDialog* made = dialog(screen.get(), QStringLiteral("invitationCodeDialog"));
    ASSERT_NE(made, nullptr);
    const QString code = made->findChild<QLabel*>(QStringLiteral("invitationCode"))->text();
    made->close();
    // The trailing slash leaves out the POST that created the space, so index 0 is the invitation.
    const QJsonObject sent = bodyOf(server->requestsTo("POST", "/collaboration/spaces/")[0]);
    // No role was chosen, so the combo box's default, "member", is sent.
    EXPECT_EQ(sent.value("role"), QJsonValue("member"));
    EXPECT_EQ(sent.value("invitedEmail"), QJsonValue("b@example.test"));
    // The picked day's local midnight is sent as a UTC ISO string, so the expected value depends
    // on the zone in the same way.
    EXPECT_EQ(sent.value("expiresAt"),
              QJsonValue(Timestamp::fromQDateTime(QDateTime(day, QTime(0, 0), Qt::LocalTime)).toUtcIsoString()));

    // Only B's account can use it.
    const std::optional<PelmarApiException> refused =
        testing::apiErrorOf([&] { await(c->acceptCollaborationInvitation(code)); });
    // The invitation is bound to B's address, so C's account is refused with 403.
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->statusCode(), 403);
    // B's controller owns no folders; it accepts through the controller, the same path as the
    // page's code dialog.
    CollaborationController memberController(*b, [] { return QList<SharedFolder>(); });
    await(memberController.accept(code));
    // A's page learns of B only after a refresh, so the wait is for two members.
    screen->findChild<QToolButton*>(QStringLiteral("spaceRefresh"))->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return settled() && controller->openSpace()->members.size() == 2; }, 5000));
    const CollaborationMember memberB = memberOf(QStringLiteral("b@example.test"));

    // A team with B in it.
    button(screen.get(), "spaceAddTeam")->click();
    asked = dialog(screen.get(), QStringLiteral("addTeamDialog"));
    type(asked, "teamName", QStringLiteral("Design"));
    confirm(asked);
    // On timeout the banner text is printed, since a failed operation shows there.
    const bool teamMade = QTest::qWaitFor([&] { return settled() && controller->openSpace()->teams.size() == 1; }, 5000);
    ASSERT_TRUE(teamMade) << screen->bannerText().toStdString();
    const QString teamId = controller->openSpace()->teams[0].teamId;
    // Index 1, because index 0 under this prefix is the invitation.
    EXPECT_EQ(bodyOf(server->requestsTo("POST", "/collaboration/spaces/")[1]), (QJsonObject{{"name", "Design"}}));
    // The team row's tool button opens the assignment dialog, whose combo box holds member user
    // ids as item data.
    screen->findChild<QToolButton*>(QStringLiteral("assignMember"))->click();
    asked = dialog(screen.get(), QStringLiteral("assignMemberDialog"));
    choose(asked, "assignMember", memberB.userId);
    confirm(asked);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !server->requestsTo("PUT", "/collaboration/spaces/").isEmpty(); }, 5000));
    const RecordedRequest assigned = server->requestsTo("PUT", "/collaboration/spaces/")[0];
    // The target path carries both the team id and the member id; the body only names the role.
    EXPECT_TRUE(assigned.target.endsWith("/teams/" + teamId + "/members/" + memberB.userId)) << assigned.target.toStdString();
    EXPECT_EQ(bodyOf(assigned), (QJsonObject{{"role", "member"}}));

    // R connected as the team's submission folder, then a grant for B.
    owned = {r};
    // The refresh makes the controller read `owned` again, which now holds R, and that enables
    // Connect folder.
    screen->findChild<QToolButton*>(QStringLiteral("spaceRefresh"))->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return settled() && button(screen.get(), "spaceConnectFolder")->isEnabled(); }, 5000));
    button(screen.get(), "spaceConnectFolder")->click();
    asked = dialog(screen.get(), QStringLiteral("connectFolderDialog"));
    // The team combo box lists team names, here only the one just made.
    EXPECT_EQ(entries(asked, "connectTeam"), QStringList{"Design"});
    choose(asked, "connectKind", QStringLiteral("submission"));
    confirm(asked);
    ASSERT_TRUE(QTest::qWaitFor([&] { return settled() && controller->openSpace()->folders.size() == 1; }, 5000));
    // Picking the submission kind alone yields the default role "submission_only" and the space
    // scope. With no expiry picked, expiresAt is sent as JSON null, not left out.
    EXPECT_EQ(bodyOf(server->requestsTo("POST", "/collaboration/spaces/").last()),
              (QJsonObject{{"folderPublicId", "R"},
                           {"kind", "submission"},
                           {"ownershipScope", "space"},
                           {"teamId", teamId},
                           {"defaultRole", "submission_only"},
                           {"expiresAt", QJsonValue::Null}}));
    // The folder row's button opens the grant dialog. Its role starts at the folder's default
    // role, which is checked next.
    screen->findChild<QToolButton*>(QStringLiteral("memberPermission"))->click();
    asked = dialog(screen.get(), QStringLiteral("memberPermissionDialog"));
    EXPECT_EQ(asked->findChild<QComboBox*>(QStringLiteral("permissionRole"))->currentData(), QVariant("submission_only"));
    choose(asked, "permissionRole", QStringLiteral("view_only"));
    confirm(asked);
    // The grant is the second PUT under the prefix, after the team assignment.
    ASSERT_TRUE(QTest::qWaitFor([&] { return server->requestsTo("PUT", "/collaboration/spaces/").size() == 2; }, 5000));
    const RecordedRequest granted = server->requestsTo("PUT", "/collaboration/spaces/")[1];
    EXPECT_TRUE(granted.target.endsWith("/grants/" + memberB.userId)) << granted.target.toStdString();
    EXPECT_EQ(bodyOf(granted), (QJsonObject{{"role", "view_only"}, {"expiresAt", QJsonValue::Null}}));

    // B's own page: "Activity" and "Leave", nothing to manage.
    std::unique_ptr<CollaborationScreen> memberScreen = show(memberController);
    // show() waited for B's page to load, and B's accept had already opened the space.
    ASSERT_TRUE(memberController.openSpace());
    // None of the managing actions are built for a plain member.
    for (const char* absent : {"spaceInvite", "spaceAddTeam", "spaceConnectFolder", "spaceBlockDevice"}) {
        EXPECT_EQ(button(memberScreen.get(), absent), nullptr) << absent;
    }
    EXPECT_NE(button(memberScreen.get(), "spaceActivity"), nullptr);
    EXPECT_NE(button(memberScreen.get(), "spaceLeave"), nullptr);
    // A member's rows carry no member menu and no folder permission button.
    EXPECT_TRUE(memberScreen->findChildren<QToolButton*>(QStringLiteral("memberMenu")).isEmpty());
    EXPECT_TRUE(memberScreen->findChildren<QToolButton*>(QStringLiteral("memberPermission")).isEmpty());

    // The owner's row has no menu; blocking B asks first, naming B, and a cancel sends nothing.
    const QList<QToolButton*> menus = screen->findChildren<QToolButton*>(QStringLiteral("memberMenu"));
    // A's page has exactly one member menu: B's row has one and the owner's row does not.
    ASSERT_EQ(menus.size(), 1);
    QStringList offered;
    for (QAction* action : menus[0]->menu()->actions()) {
        offered.append(action->text());
    }
    // The empty text is the separator between the role entries and the status actions.
    EXPECT_EQ(offered, (QStringList{"Team administrator", "Member", "External user", "", "Block account", "Remove member"}));
    // Triggering the action only opens the confirmation box. The box is returned so the caller can
    // cancel or confirm it.
    const auto block = [&] {
        for (QAction* action : menus[0]->menu()->actions()) {
            if (action->text() == QLatin1String("Block account")) {
                action->trigger();
            }
        }
        return dialog<QMessageBox>(screen.get(), QStringLiteral("memberStatusConfirmation"));
    };
    QMessageBox* asking = block();
    ASSERT_NE(asking, nullptr);
    // The question ends with a blank line and then the member's name.
    EXPECT_TRUE(asking->text().endsWith(QStringLiteral("\n\nB"))) << asking->text().toStdString();
    asking->reject();
    // The wait gives a wrongly sent PATCH time to arrive before checking that none did.
    QTest::qWait(100);
    EXPECT_TRUE(server->requestsTo("PATCH", "/collaboration/spaces/").isEmpty());
    // A second trigger opens a new box; confirm() clicks its "dialogConfirm" button.
    confirm(block());
    ASSERT_TRUE(QTest::qWaitFor([&] { return settled() && memberOf(QStringLiteral("b@example.test")).status == "blocked"; }, 5000));
    EXPECT_EQ(bodyOf(server->requestsTo("PATCH", "/collaboration/spaces/")[0]), (QJsonObject{{"status", "blocked"}}));
    QStringList subtitles;
    for (const QLabel* label : screen->findChildren<QLabel*>(QStringLiteral("memberSubtitle"))) {
        subtitles.append(label->text());
    }
    // Each subtitle joins the role text with the status. The owner's status shows as "Active",
    // while B's appears exactly as set.
    EXPECT_EQ(subtitles, (QStringList{"Team owner · Active", "Member · blocked"}));

    // The team space as its manager sees it, kept as a build artifact.
    QTest::qWait(100);
    const QImage picture = screen->grab().toImage();
    // The path is relative to the working directory; mkpath also succeeds when the directory
    // already exists.
    QDir().mkpath(QStringLiteral("artifacts"));
    EXPECT_TRUE(picture.save(QStringLiteral("artifacts/team-space-manager.png")));
    QSet<QRgb> colours;
    // Every 7th pixel in both directions is sampled. More than three distinct colours means the
    // grab shows painted content, not a blank or near-blank page.
    for (int y = 0; y < picture.height(); y += 7) {
        for (int x = 0; x < picture.width(); x += 7) {
            colours.insert(picture.pixel(x, y));
        }
    }
    EXPECT_GT(colours.size(), 3);
}

TEST_F(CollaborationScreenTest, AFamilyFolderOfAMembersOwnStaysWithItsCustodianAndAMemberLeavesAfterConfirming) {
    // Set before creating the space so that the first load already enables Connect folder.
    owned = {r};
    createSpace("createFamilySpace", QStringLiteral("Our family"));
    // An empty address makes an invitation bound to no account, so C can accept it.
    const QString code = invite(QString(), QStringLiteral("family_member"));
    CollaborationController memberController(*c, [] { return QList<SharedFolder>(); });
    std::unique_ptr<CollaborationScreen> memberScreen = show(memberController);
    button(memberScreen.get(), "enterCode")->click();
    QDialog* joining = dialog(memberScreen.get(), QStringLiteral("joinSpaceDialog"));
    // The lower-cased code is still accepted.
    type(joining, "dialogField", code.toLower());
    confirm(joining);
    ASSERT_TRUE(QTest::qWaitFor([&] { return memberController.openSpace() && !memberController.loading(); }, 5000));
    EXPECT_EQ(memberController.openSpace()->space.currentUserRole, QStringLiteral("family_member"));

    screen->findChild<QToolButton*>(QStringLiteral("spaceRefresh"))->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return settled() && controller->openSpace()->members.size() == 2; }, 5000));
    // A family space offers no teams.
    EXPECT_EQ(button(screen.get(), "spaceAddTeam"), nullptr);
    button(screen.get(), "spaceConnectFolder")->click();
    QDialog* asked = dialog(screen.get(), QStringLiteral("connectFolderDialog"));
    // The dialog has no team box in a family space, and teamId is sent as null.
    EXPECT_EQ(asked->findChild<QComboBox*>(QStringLiteral("connectTeam")), nullptr);
    choose(asked, "connectKind", QStringLiteral("personal"));
    // Although the space scope is picked, a personal folder is sent with the member scope and the
    // default role "edit", as the checks below show.
    choose(asked, "connectScope", QStringLiteral("space"));
    confirm(asked);
    ASSERT_TRUE(QTest::qWaitFor([&] { return settled() && controller->openSpace()->folders.size() == 1; }, 5000));
    const QJsonObject linked = bodyOf(server->requestsTo("POST", "/collaboration/spaces/").last());
    EXPECT_EQ(linked.value("ownershipScope"), QJsonValue("member"));
    EXPECT_EQ(linked.value("defaultRole"), QJsonValue("edit"));
    EXPECT_EQ(linked.value("teamId"), QJsonValue(QJsonValue::Null));
    EXPECT_EQ(screen->findChild<QLabel*>(QStringLiteral("folderSubtitle"))->text(), QStringLiteral("personal - member ownership"));

    // The custodian (A) is never offered a grant; the menu offers the family roles.
    screen->findChild<QToolButton*>(QStringLiteral("memberPermission"))->click();
    asked = dialog(screen.get(), QStringLiteral("memberPermissionDialog"));
    // Only C is offered. A is the folder's custodian and the active members exclude the custodian,
    // and the server answers a grant for the custodian with 409.
    EXPECT_EQ(entries(asked, "permissionMember"), QStringList{"C"});
    // Cancelling sends nothing; the test moves on to the member menu.
    asked->reject();
    QStringList offered;
    for (QAction* action : screen->findChild<QToolButton*>(QStringLiteral("memberMenu"))->menu()->actions()) {
        offered.append(action->text());
    }
    // Only the first two entries are compared, which are the family roles instead of the team
    // roles.
    EXPECT_EQ(offered.mid(0, 2), (QStringList{"Family manager", "Family member"}));

    // C leaves: the page asks first, then sends the request and shows C's list again.
    server->clearRequests();
    button(memberScreen.get(), "spaceLeave")->click();
    QDialog* leaving = dialog(memberScreen.get(), QStringLiteral("leaveDialog"));
    ASSERT_NE(leaving, nullptr);
    // The dialog is open but nothing is sent until it is confirmed.
    EXPECT_TRUE(server->requestsTo("DELETE", "/collaboration/").isEmpty());
    confirm(leaving);
    // Leaving closes the space on C's controller.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !memberController.openSpace() && !memberController.loading(); }, 5000));
    const QList<RecordedRequest> left = server->requestsTo("DELETE", "/collaboration/spaces/");
    ASSERT_EQ(left.size(), 1);
    // Leaving deletes the caller's own membership, not a member by id.
    EXPECT_TRUE(left[0].target.endsWith("/membership"));
    EXPECT_TRUE(memberController.spaces().isEmpty());
    // With the space gone, C's page returns to its list.
    EXPECT_NE(memberScreen->findChild<QWidget*>(QStringLiteral("spaceList")), nullptr);
}

TEST_F(CollaborationScreenTest, FailuresShowInTheBannerWithoutARequestWhereNoneCanSucceed) {
    // Created through the controller directly, since only the later failures are under test.
    await(controller->createSpace(CollaborationSpaceType::family, QStringLiteral("Our family")));
    const CollaborationSpace space = controller->openSpace()->space;
    // Going back leaves the list with the one space card to click.
    screen->findChild<QToolButton*>(QStringLiteral("spaceBack"))->click();
    ASSERT_EQ(screen->findChildren<QPushButton*>(QStringLiteral("spaceCard")).size(), 1);
    // Replies of the space's detail rewritten to lack one folder's "active".
    server->setInterceptor([&](const RecordedRequest& request, std::shared_ptr<devserver::HttpResponder> responder) {
        // Only GETs of a space's detail are rewritten. Returning false lets the server answer
        // every other request itself, activity included.
        if (request.method != QLatin1String("GET") || !request.target.startsWith("/collaboration/spaces/") ||
            request.target.endsWith("/activity")) {
            return false;
        }
        // The folder has no "active" field, and the reply has no members or teams. Reading it
        // fails, and the banner shows a message naming "active".
        QJsonObject folder{{"spaceFolderId", "f"},   {"folderPublicId", "R"},   {"folderName", "R"},
                           {"kind", "common"},       {"ownershipScope", "space"}, {"custodianUserId", "u"},
                           {"defaultRole", "edit"}};
        responder->send(AccountServer::jsonResponse(
            200, QJsonObject{{"space", QJsonObject{{"spaceId", space.spaceId},
                                                   {"type", "family"},
                                                   {"name", space.name},
                                                   {"ownerUserId", space.ownerUserId},
                                                   {"currentUserRole", "family_manager"},
                                                   {"createdAt", "2026-12-15T09:00:00Z"}}},
                             {"folders", QJsonArray{folder}}}));
        return true;
    });
    // Each case acts, expects a banner text and no open space, and may name a route that must get
    // no POST.
    const struct {
        const char* what;
        std::function<void()> act;
        const char* banner;
        const char* silentRoute;
    } cases[] = {
        {"a folder without active",
         [&] { screen->findChild<QPushButton*>(QStringLiteral("spaceCard"))->click(); },
         "\"active\"", nullptr},
        {"an empty join code",
         [&] {
             button(screen.get(), "enterCode")->click();
             // The code field is left empty, so the flow fails before any accept request is made.
             confirm(dialog(screen.get(), QStringLiteral("joinSpaceDialog")));
         },
         "Share code or link is invalid.", "/collaboration/invitations/accept"},
    };
    // Requests are cleared per case, so the silent-route check only sees that case's traffic.
    for (const auto& [what, act, banner, silentRoute] : cases) {
        server->clearRequests();
        act();
        EXPECT_TRUE(QTest::qWaitFor([&] { return settled() && screen->bannerText().contains(QLatin1String(banner)); }, 5000))
            << what << ": " << screen->bannerText().toStdString();
        EXPECT_FALSE(controller->openSpace()) << what;
        // The first case has no silent route, because it really does send the detail GET.
        if (silentRoute) {
            EXPECT_TRUE(server->requestsTo("POST", QLatin1String(silentRoute)).isEmpty()) << what;
        }
        // The banner itself is checked visible, not only its text set.
        EXPECT_TRUE(screen->findChild<QWidget*>(QStringLiteral("collaborationBanner"))->isVisible()) << what;
    }

    // The activity list failing shows in the banner too, until the next operation starts.
    server->setInterceptor({});
    await(controller->select(space));
    // Now only activity requests fail, with 500 and a message that the banner shows verbatim.
    server->setInterceptor([](const RecordedRequest& request, std::shared_ptr<devserver::HttpResponder> responder) {
        if (!request.target.endsWith("/activity")) {
            return false;
        }
        responder->send(AccountServer::errorResponse(500, "internal_error", "The log is unavailable."));
        return true;
    });
    button(screen.get(), "spaceActivity")->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return screen->bannerText() == QStringLiteral("The log is unavailable."); }, 5000))
        << screen->bannerText().toStdString();
    // A failed load opens no activity dialog.
    EXPECT_EQ(screen->findChild<QDialog*>(QStringLiteral("activityDialog")), nullptr);
}

TEST_F(CollaborationScreenTest, ALaterSelectionStaysShownWhenAnEarlierOneAnswersLastAndControlsWaitMeanwhile) {
    // The second creation opens the second space, and closeSpace returns the page to the list.
    await(controller->createSpace(CollaborationSpaceType::organization, QStringLiteral("First")));
    const CollaborationSpace first = controller->openSpace()->space;
    await(controller->createSpace(CollaborationSpaceType::family, QStringLiteral("Second")));
    const CollaborationSpace second = controller->openSpace()->space;
    controller->closeSpace();

    std::shared_ptr<devserver::HttpResponder> held;
    server->setInterceptor([&](const RecordedRequest& request, std::shared_ptr<devserver::HttpResponder> responder) {
        // Only the first request for the first space's detail is held unanswered. `!held` lets any
        // later request for it through.
        if (request.target == QLatin1String("/collaboration/spaces/") + first.spaceId && !held) {
            held = responder;
            return true;
        }
        return false;
    });
    // The task is kept but not awaited, so its request stays pending while the second selection
    // runs.
    auto selectingFirst = controller->select(first);
    ASSERT_TRUE(QTest::qWaitFor([&] { return held != nullptr; }, 5000));
    EXPECT_TRUE(controller->loading());
    // While a selection is on its way, the list is disabled so no further choice can start.
    EXPECT_FALSE(screen->findChild<QWidget*>(QStringLiteral("spaceList"))->isEnabled());
    // The second selection finishes first, yet loading stays true because the first is still
    // pending.
    await(controller->select(second));
    // The first is still on its way: the page still waits.
    EXPECT_TRUE(controller->loading());
    // Removed before the held reply is sent, so any request that follows is answered normally.
    server->setInterceptor({});
    // The first space's detail arrives last.
    held->send(AccountServer::jsonResponse(
        200, QJsonObject{{"space", QJsonObject{{"spaceId", first.spaceId},
                                               {"type", "organization"},
                                               {"name", first.name},
                                               {"ownerUserId", first.ownerUserId},
                                               {"currentUserRole", "organization_owner"},
                                               {"createdAt", "2026-12-15T09:00:00Z"}}}}));
    // Only once the older selection finishes does loading end. Its late reply does not replace the
    // later selection: the second space stays open and titled.
    await(std::move(selectingFirst));
    EXPECT_FALSE(controller->loading());
    ASSERT_TRUE(controller->openSpace());
    EXPECT_EQ(controller->openSpace()->space.name, QStringLiteral("Second"));
    EXPECT_EQ(screen->findChild<QLabel*>(QStringLiteral("spaceTitle"))->text(), QStringLiteral("Second"));
}

// Calls go straight through the API clients, with no page, to check the server's own refusals.
TEST_F(CollaborationScreenTest, TheServerRefusesWhatTheCallersRoleOrTheFolderDoesNotAllow) {
    const QString space = await(a->createCollaborationSpace(QStringLiteral("Team"), CollaborationSpaceType::organization)).spaceId;
    // A makes an invitation with no address and no expiry for the given role, and the given
    // account accepts it at once.
    const auto join = [&](PelmarApiClient& api, const QString& role) {
        await(api.acceptCollaborationInvitation(
            await(a->createCollaborationInvitation(std::nullopt, std::nullopt, role, space))));
    };
    join(*b, QStringLiteral("member"));
    join(*c, QStringLiteral("organization_admin"));
    const CollaborationFolder connected = await(a->linkCollaborationFolder(
        QStringLiteral("edit"), QStringLiteral("R"), QStringLiteral("team"), QStringLiteral("space"), space, std::nullopt));
    const CollaborationSpaceDetail detail = await(a->collaborationSpaceDetail(space));
    const QString ownerId = detail.space.ownerUserId;
    // C's own folder, for the administrator cases below.
    const SharedFolder cFolder =
        await(c->registerSharedFolder(QStringLiteral("CF"), QStringLiteral("CF"), QStringLiteral("windows-c")));

    // Each row names a call and the HTTP status it must be refused with: 403 for role, 400 for
    // invalid input, 409 for conflicts.
    const struct {
        const char* what;
        std::function<void()> call;
        int status;
    } refused[] = {
        {"a member invites", [&] { await(b->createCollaborationInvitation(std::nullopt, std::nullopt, "member", space)); }, 403},
        {"a member adds a team", [&] { await(b->createCollaborationTeam(QStringLiteral("Mine"), space)); }, 403},
        {"a member blocks another", [&] { await(b->updateCollaborationMember(space, ownerId, std::nullopt, "blocked")); }, 403},
        {"an administrator connects another's folder",
         [&] { await(c->linkCollaborationFolder("edit", "R", "submission", "space", space, std::nullopt)); }, 403},
        {"a family kind in a team space",
         [&] { await(c->linkCollaborationFolder("edit", cFolder.folderPublicId, "personal", "member", space, std::nullopt)); }, 400},
        {"the owner's role is handed out",
         [&] { await(a->createCollaborationInvitation(std::nullopt, std::nullopt, "organization_owner", space)); }, 400},
        {"an administrator blocks the owner",
         [&] { await(c->updateCollaborationMember(space, ownerId, std::nullopt, "blocked")); }, 403},
        {"the owner leaves", [&] { await(a->leaveCollaborationSpace(space)); }, 403},
        {"a grant for the custodian",
         [&] { await(a->setCollaborationFolderGrant(std::nullopt, "view_only", space, connected.spaceFolderId, ownerId)); }, 409},
        {"an expiry in the past",
         [&] { await(a->createCollaborationInvitation(Timestamp::now().addSeconds(-60), std::nullopt, "member", space)); }, 400},
        {"a member joins again", [&] { join(*b, QStringLiteral("member")); }, 409},
    };
    // apiErrorOf returns the exception a call throws. A call that succeeds gives no error and
    // fails the row's assertion.
    for (const auto& [what, call, status] : refused) {
        const std::optional<PelmarApiException> error = testing::apiErrorOf(call);
        ASSERT_TRUE(error) << what;
        EXPECT_EQ(error->statusCode(), status) << what;
    }
    // What an administrator may do.
    EXPECT_NO_THROW(await(c->linkCollaborationFolder("submission_only", cFolder.folderPublicId, "submission", "member", space,
                                                     std::nullopt)));
    // Two folders: R, connected by A, and C's folder.
    EXPECT_EQ(await(a->collaborationSpaceDetail(space)).folders.size(), 2);
}

}  // namespace
}  // namespace pelmar

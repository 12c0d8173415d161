// The share centre's controller and invitation dialogs against the stand-in server over HTTP,
// offscreen: the exact invitation body the dialog's defaults produce, the dialog's limits and
// switches, the QR images read back with zbarimg, the share sheet's arguments, and the controller's
// behaviour when a reload fails or refreshes overlap.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include "test_support/widget_application.h"

#include "account_server.h"
#include "api/pelmar_api_client.h"
#include "api/pelmar_api_exception.h"
#include "sharing/create_invitation_dialog.h"
#include "sharing/created_invitation_dialog.h"
#include "sharing/share_center_controller.h"
#include "sharing/share_qr.h"
#include "test_support/api_test_support.h"
#include "test_support/test_server_options.h"

namespace pelmar {
namespace {

using devserver::AccountServer;
using devserver::HttpResponder;
using devserver::HttpResponse;
using devserver::RecordedRequest;
using testing::await;

const QString kPassword = QStringLiteral("correct horse battery");
// The device registered for the owner; the default invitation body names it as the provider
// device.
const QString kDevice = QStringLiteral("windows-this-pc");

// zbarimg's reading of a PNG: the payload, or empty when it finds no code.
QString decodeQr(const QString& path) {
    // Uses EXPECT rather than ASSERT so the helper can still return a string; on a timeout the
    // output is read anyway and may be empty.
    QProcess zbar;
    zbar.start(QStringLiteral("zbarimg"), {QStringLiteral("--quiet"), QStringLiteral("--raw"), path});
    EXPECT_TRUE(zbar.waitForFinished(20000));
    return QString::fromUtf8(zbar.readAllStandardOutput()).trimmed();
}

// Fixture with one account, its device and its folder R. The request log is cleared afterwards, so
// each test sees only its own requests.
class ShareCenterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The dialogs are widgets, so a widget application must exist first.
        testing::ensureWidgetApplication();
        server = std::make_unique<AccountServer>(testing::testServerOptions());
        ASSERT_TRUE(server->listen());
        api = std::make_unique<PelmarApiClient>(server->baseUrl(), std::chrono::milliseconds(5000));
        await(api->registerAccount(QStringLiteral("Owner"), QStringLiteral("owner@example.test"), kPassword));
        await(api->registerDevice(QStringLiteral("1"), kDevice, QStringLiteral("This PC"),
                                  QStringLiteral("10")));
        folder = await(api->registerSharedFolder(QStringLiteral("R"), QStringLiteral("R"), kDevice));
        server->clearRequests();
    }

    // The controller starts with R as its only folder. Without a refreshDevices argument it gets a
    // callback that does nothing.
    std::unique_ptr<ShareCenterController> controller(std::function<QCoro::Task<>()> refreshDevices = {}) {
        if (!refreshDevices) {
            refreshDevices = []() -> QCoro::Task<> { co_return; };
        }
        return std::make_unique<ShareCenterController>(*api, kDevice, QList<SharedFolder>{folder},
                                                       QList<SyncRootInfo>{}, std::move(refreshDevices));
    }

    std::unique_ptr<AccountServer> server;
    std::unique_ptr<PelmarApiClient> api;
    SharedFolder folder;
};

TEST_F(ShareCenterTest, TheDialogsDefaultsCreateTheInvitationWithExactlyThisBody) {
    // The dialog is left untouched, so its options are its defaults.
    CreateInvitationDialog dialog(folder, kDevice);
    auto centre = controller();
    const CreatedShareInvitation created = await(centre->create(dialog.options()));
    const QList<RecordedRequest> posts = server->requestsTo("POST", "/shares/invitations");
    ASSERT_EQ(posts.size(), 1);
    // A byte comparison, so key order, nulls and spacing all matter. The defaults are view only,
    // no expiry, one use, one user, the provider device kDevice and an empty list of extensions.
    EXPECT_EQ(posts[0].body,
              QByteArray(
                  R"({"folderPublicId":"R","role":"view_only","permissions":{"canView":true,)"
                  R"("canDownload":true,"canPrint":true,"canUpload":false,"canEdit":false,"canRename":false,)"
                  R"("canMove":false,"canDelete":false,"canViewOwnUploads":false,"canEditOwnUploads":false},)"
                  R"("expiresAt":null,"maxUses":1,"maxUsers":1,"maxDevicesPerUser":null,)"
                  R"("uploadQuotaBytes":null,"providerDeviceId":"windows-this-pc","maxFileSizeBytes":null,)"
                  R"("allowedExtensions":[],"allowReshare":false,"password":null})"));
    EXPECT_TRUE(created.code.startsWith(QStringLiteral("VORA-")));
    // The controller keeps the invitation it just created.
    ASSERT_EQ(centre->invitations().size(), 1);
    EXPECT_EQ(centre->invitations()[0].maxUses, 1);
}

TEST_F(ShareCenterTest, TheDialogsSwitchesAndLimitsShapeTheOptionsAndATickedLimitNeedsANumberThatFits) {
    CreateInvitationDialog dialog(folder, kDevice);
    // Admin locks resharing on and every detailed switch off; edit then resets both.
    dialog.roleBox()->setCurrentIndex(4);
    emit dialog.roleBox()->activated(4);
    EXPECT_TRUE(dialog.allowReshare()->isChecked());
    EXPECT_FALSE(dialog.allowReshare()->isEnabled());
    EXPECT_FALSE(dialog.permissionSwitch(QStringLiteral("canDelete"))->isEnabled());
    dialog.roleBox()->setCurrentIndex(3);
    emit dialog.roleBox()->activated(3);
    EXPECT_FALSE(dialog.allowReshare()->isChecked());
    EXPECT_TRUE(dialog.permissionSwitch(QStringLiteral("canDelete"))->isEnabled());
    // After switching to edit, the permission map equals the edit role's map exactly.
    EXPECT_EQ(dialog.options().permissions, sharePermissionsFor(ShareRole::edit));

    // A detailed switch keeps the map consistent: deleting needs editing.
    dialog.permissionSwitch(QStringLiteral("canEdit"))->click();
    // Turning off canEdit also turns off canRename.
    EXPECT_FALSE(*sharePermission(dialog.options().permissions, QStringLiteral("canEdit")));
    EXPECT_FALSE(*sharePermission(dialog.options().permissions, QStringLiteral("canRename")));

    dialog.uploadQuota()->box()->setChecked(true);
    dialog.uploadQuota()->field()->setText(QStringLiteral("5"));
    dialog.limitExtensions()->setChecked(true);
    dialog.extensions()->setText(QStringLiteral(" PDF, .Docx,, jpg "));
    ShareCreateOptions options = dialog.options();
    // The quota is typed in megabytes: 5 × 1,048,576 = 5,242,880 bytes.
    EXPECT_EQ(options.uploadQuotaBytes, 5'242'880);
    // Entries are trimmed and lowercased, empty ones are dropped, and a leading dot is kept as it
    // was typed.
    EXPECT_EQ(options.allowedExtensions, (QStringList{"pdf", ".docx", "jpg"}));

    // Browser transfer off: neither provider field is sent, even with the size box filled.
    dialog.browserFileSize()->box()->setChecked(true);
    dialog.browserFileSize()->field()->setText(QStringLiteral("3"));
    // 3 MB gives 3 × 1,048,576 = 3,145,728 bytes.
    EXPECT_EQ(dialog.options().maxFileSizeBytes, 3 * 1'048'576);
    dialog.browserTransfer()->setChecked(false);
    options = dialog.options();
    // With browser transfer off, both the provider device and the file-size limit are unset.
    EXPECT_FALSE(options.providerDeviceId);
    EXPECT_FALSE(options.maxFileSizeBytes);

    // Limits that give no number that fits disable "Create" until they do.
    struct Limit {
        const char* what;
        OptionalNumberField* field;
        QString typed;
        bool createEnabled;
    };
    // The rows run in order, and each field keeps the last text typed into it, so at each step
    // only the row's own field decides. Twenty nines are more than a 64-bit integer can hold
    // (about 9.22e18), and 9e12 MB × 1,048,576 ≈ 9.44e18 bytes also overflows.
    const QList<Limit> limits = {
        {"letters are dropped, leaving nothing", dialog.useLimit(), QStringLiteral("abc"), false},
        {"twenty digits do not fit", dialog.useLimit(), QStringLiteral("99999999999999999999"), false},
        {"a whole number", dialog.useLimit(), QStringLiteral("3"), true},
        {"a quota whose bytes would overflow", dialog.uploadQuota(), QStringLiteral("9000000000000"), false},
        {"a quota that fits", dialog.uploadQuota(), QStringLiteral("5"), true},
        {"an empty ticked box", dialog.userLimit(), QString(), false},
    };
    // Clears the field and then types key by key, as a user would, so the dialog reacts to the
    // text edits.
    for (const Limit& limit : limits) {
        limit.field->field()->clear();
        QTest::keyClicks(limit.field->field(), limit.typed);
        EXPECT_EQ(dialog.createButton()->isEnabled(), limit.createEnabled) << limit.what;
    }
    // Unticking the user limit enables Create again and drops maxUsers altogether.
    dialog.userLimit()->box()->setChecked(false);
    EXPECT_TRUE(dialog.createButton()->isEnabled());
    EXPECT_FALSE(dialog.options().maxUsers);

    // The picker offers tomorrow up to 3650 days ahead; a chosen day is its midnight.
    const QDateTime now(QDate(2026, 12, 15), QTime(20, 0));
    // The range runs from tomorrow to today plus 3650 days. From 2026-12-15, ten calendar years
    // are 3653 days because of three leap days, so the range ends at 2036-12-12.
    EXPECT_EQ(CreateInvitationDialog::expiryDayRange(now),
              std::make_pair(QDate(2026, 12, 16), QDate(2036, 12, 12)));
    dialog.chooseExpiryDay(QDate(2027, 1, 2));
    // The chosen day becomes its local midnight.
    EXPECT_EQ(dialog.options().expiresAt->toQDateTime().toLocalTime(),
              QDateTime(QDate(2027, 1, 2), QTime(0, 0), Qt::LocalTime));
}

TEST_F(ShareCenterTest, TheQrImagesReadBackAndThePngStaysPrivateWhileAPlantedLinkIsLeftAlone) {
    QTemporaryDir scratch;
    const CreatedShareInvitation invitation{QStringLiteral("VORA-T3QZ-7WNB"),
                                            QStringLiteral("http://127.0.0.1:1/pelmar/share/VORA-T3QZ-7WNB"),
                                            QStringLiteral("http://127.0.0.1:1/pelmar/share/VORA-T3QZ-7WNB")};
    // A link planted at the name a shared temporary folder would have used.
    const QString planted = QDir::tempPath() + QStringLiteral("/pelmar-share-VORA-T3QZ-7WNB.png");
    const QString target = scratch.filePath(QStringLiteral("target"));
    QFile(target).open(QIODevice::WriteOnly);
    ASSERT_TRUE(QFile::link(target, planted));

    QList<ShareSheetRequest> shared;
    // When set, the sheet callback records the request and then throws, so the dialog's error
    // display can be checked.
    bool failSheet = false;
    CreatedInvitationDialog dialog(invitation, [&](ShareSheetRequest request) -> QCoro::Task<> {
        shared.append(request);
        if (failSheet) {
            throw std::runtime_error("The share sheet could not be opened (xdg-email ended with 3).");
        }
        co_return;
    });
    dialog.show();
    const QString onScreen = scratch.filePath(QStringLiteral("screen.png"));
    ASSERT_TRUE(dialog.qrImage()->pixmap().save(onScreen));
    // The on-screen QR is 220 px wide, while the shared PNG is 1024 px square.
    EXPECT_EQ(dialog.qrImage()->pixmap().width(), 220);
    EXPECT_EQ(decodeQr(onScreen), invitation.qrPayload);

    // Sharing the QR writes a PNG and hands its path to the sheet callback.
    await(dialog.shareQr());
    ASSERT_EQ(shared.size(), 1);
    EXPECT_EQ(shared[0].subject, QStringLiteral("Pelmar folder share"));
    EXPECT_EQ(shared[0].text, QStringLiteral("Pelmar share code: VORA-T3QZ-7WNB\nOpen in a browser: "
                                             "http://127.0.0.1:1/pelmar/share/VORA-T3QZ-7WNB"));
    EXPECT_EQ(shared[0].mimeType, QStringLiteral("image/png"));
    ASSERT_TRUE(shared[0].filePath);
    const QString png = *shared[0].filePath;
    // The same file name as the planted link, but the link is left untouched, so the file lives in
    // another folder.
    EXPECT_EQ(QFileInfo(png).fileName(), QStringLiteral("pelmar-share-VORA-T3QZ-7WNB.png"));
    struct stat file {};
    struct stat folder {};
    ASSERT_EQ(::stat(QFile::encodeName(png).constData(), &file), 0);
    ASSERT_EQ(::stat(QFile::encodeName(QFileInfo(png).absolutePath()).constData(), &folder), 0);
    // Masking with 0777 drops the file-type bits: the file is readable and writable only by its
    // owner, and its folder is open only to its owner.
    EXPECT_EQ(file.st_mode & 0777, 0600u);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    EXPECT_EQ(QImage(png).size(), QSize(1024, 1024));
    EXPECT_EQ(decodeQr(png), invitation.qrPayload);
    EXPECT_TRUE(QFileInfo(planted).isSymLink());
    EXPECT_EQ(QFileInfo(target).size(), 0);

    // Sharing the same code again replaces the file; a failing sheet is shown.
    failSheet = true;
    // Shares text only, with no file, while the callback throws; its message appears in the
    // dialog's snack bar.
    await(dialog.shareText());
    // One newline means two lines: the code and the link.
    EXPECT_EQ(shared.last().text.count(u'\n'), 1);
    EXPECT_FALSE(shared.last().filePath);
    const auto* snack = dialog.findChild<QLabel*>(QStringLiteral("snackBarText"));
    ASSERT_NE(snack, nullptr);
    EXPECT_EQ(snack->text(), QStringLiteral("The share sheet could not be opened (xdg-email ended with 3)."));
    // Removes the planted link; the scratch folder cleans up the target itself.
    QFile::remove(planted);
}

TEST_F(ShareCenterTest, ARedeemWhoseDeviceRefreshFailsReturnsTheFolderAndShowsTheFailure) {
    // Another account's code for its folder "F".
    PelmarApiClient other(server->baseUrl(), std::chrono::milliseconds(5000));
    await(other.registerAccount(QStringLiteral("Other"), QStringLiteral("other@example.test"), kPassword));
    await(other.registerDevice(QStringLiteral("1"), QStringLiteral("windows-other"),
                               QStringLiteral("Other PC"), QStringLiteral("10")));
    const SharedFolder theirs = await(other.registerSharedFolder(QStringLiteral("F"), QStringLiteral("F"),
                                                                 QStringLiteral("windows-other")));
    ShareCreateOptions options;
    options.folder = theirs;
    options.maxUses = 1;
    options.permissions = sharePermissionsFor(ShareRole::viewOnly);
    const CreatedShareInvitation code = await(other.createShareInvitation(options));

    // The device refresh lists devices, and the interceptor below makes that request fail with a
    // 500.
    auto centre = controller([this]() -> QCoro::Task<> {
        auto listing = api->listDevices(kDevice);
        co_await std::move(listing);
    });
    server->setInterceptor([](const RecordedRequest& request, std::shared_ptr<HttpResponder> responder) {
        if (request.method == QLatin1String("GET") && request.target.startsWith(QLatin1String("/devices"))) {
            responder->send(AccountServer::errorResponse(500, QStringLiteral("internal_error"),
                                                         QStringLiteral("Devices are unavailable.")));
            return true;
        }
        return false;
    });
    // The code is sent lowercased and with leading spaces, and the join still returns F.
    const SharedFolder joined = await(centre->redeem(QStringLiteral("  ") + code.code.toLower(), QString()));
    EXPECT_EQ(joined.folderPublicId, QStringLiteral("F"));
    EXPECT_EQ(server->requestsTo("POST", "/shares/redeem").size(), 1);
    // The join succeeded but the device refresh failed: the server's message becomes the error,
    // loading ends, and the folders are R plus F.
    EXPECT_EQ(centre->error(), QStringLiteral("Devices are unavailable."));
    EXPECT_FALSE(centre->loading());
    EXPECT_EQ(centre->folders().size(), 2);
}

TEST_F(ShareCenterTest, AnOlderRefreshThatEndsLaterLosesAndTheSelectionTakesTheNewRecord) {
    auto centre = controller();
    // After initialization a folder is selected, and its canShare value is noted for comparison.
    await(centre->initialize());
    ASSERT_TRUE(centre->selectedFolder());
    const bool canShareBefore = centre->selectedFolder()->canShare;
    // The first listing is held back until the second refresh has ended.
    std::shared_ptr<HttpResponder> heldBack;
    int listings = 0;
    // Only the first GET /shares is held back; later listings reach the server.
    server->setInterceptor([&](const RecordedRequest& request, std::shared_ptr<HttpResponder> responder) {
        if (request.method == QLatin1String("GET") && request.target == QLatin1String("/shares") &&
            ++listings == 1) {
            heldBack = responder;
            return true;
        }
        return false;
    });
    bool olderDone = false;
    // Starting this coroutine runs it up to the held listing. olderDone turns true only after that
    // listing is answered.
    auto older = [&]() -> QCoro::Task<> {
        auto refreshing = centre->refresh();
        co_await std::move(refreshing);
        olderDone = true;
    };
    older();
    EXPECT_TRUE(centre->loading());
    // Renames R on the server, so the newer refresh returns a record that the older refresh does
    // not have.
    await(api->registerSharedFolder(QStringLiteral("R"), QStringLiteral("Renamed"), kDevice));
    await(centre->refresh());
    // The newer refresh has finished, but loading stays true while the older one is still waiting.
    EXPECT_TRUE(centre->loading()) << "the older refresh still runs";
    EXPECT_EQ(centre->selectedFolder()->name, QStringLiteral("Renamed"));
    ASSERT_TRUE(heldBack);
    heldBack->send(AccountServer::jsonResponse(200, QJsonObject{{"folders", QJsonArray()}}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return olderDone; }, 5000));
    EXPECT_FALSE(centre->loading());
    ASSERT_EQ(centre->folders().size(), 1);
    EXPECT_EQ(centre->selectedFolder()->name, QStringLiteral("Renamed"));
    EXPECT_EQ(centre->selectedFolder()->canShare, canShareBefore);

    // A root is shared under its label: the last segment of its path.
    SyncRootInfo root;
    root.id = QStringLiteral("photos-root");
    root.path = QStringLiteral("/data/Photos/");
    // "/data/Photos/" is named "Photos" even with the trailing slash. The root's id becomes the
    // folder's public id, and the new folder is selected.
    const SharedFolder registered = await(centre->registerRoot(root));
    EXPECT_EQ(registered.name, QStringLiteral("Photos"));
    EXPECT_EQ(centre->selectedFolder()->folderPublicId, QStringLiteral("photos-root"));
}

// The server's side of invitations: codes drawn anew, and each limit refusing the redemption it
// should, while the same account or device passes again.
TEST_F(ShareCenterTest, TheServerDrawsCodesAndEnforcesExpiryPasswordsAndUserAndDeviceLimits) {
    struct Member {
        std::unique_ptr<PelmarApiClient> api;
        QString device;
    };
    // Registers an account plus a device named "windows-" followed by the account name.
    const auto member = [&](const QString& name) {
        Member made{std::make_unique<PelmarApiClient>(server->baseUrl(), std::chrono::milliseconds(5000)),
                    QStringLiteral("windows-") + name};
        await(made.api->registerAccount(name, name + QStringLiteral("@example.test"), kPassword));
        await(made.api->registerDevice(QStringLiteral("1"), made.device, name, QStringLiteral("10")));
        return made;
    };
    Member b = member(QStringLiteral("b"));
    Member c = member(QStringLiteral("c"));
    // b gets a second device, so the per-device limit can be tested on one user.
    await(b.api->registerDevice(QStringLiteral("1"), QStringLiteral("windows-b2"), QStringLiteral("b2"),
                                QStringLiteral("10")));
    // Creates a view-only invitation for R, applies the caller's changes to the options, and
    // returns the code.
    const auto create = [&](const std::function<void(ShareCreateOptions&)>& adjust) {
        ShareCreateOptions options;
        options.folder = folder;
        options.permissions = sharePermissionsFor(ShareRole::viewOnly);
        adjust(options);
        return await(api->createShareInvitation(options)).code;
    };
    QSet<QString> codes;
    // Twenty codes, each matching the VORA-XXXX-XXXX pattern, and all twenty must differ.
    for (int i = 0; i < 20; ++i) {
        const QString code = create([](ShareCreateOptions&) {});
        EXPECT_TRUE(
            QRegularExpression(QStringLiteral("^VORA-[A-Z0-9]{4}-[A-Z0-9]{4}$")).match(code).hasMatch());
        codes.insert(code);
    }
    EXPECT_EQ(codes.size(), 20);

    // Expiry set one second in the past.
    const QString expired = create([](ShareCreateOptions& o) {
        o.expiresAt = Timestamp::fromQDateTime(QDateTime::currentDateTimeUtc().addSecs(-1));
    });
    const QString oneUser = create([](ShareCreateOptions& o) { o.maxUsers = 1; });
    const QString oneDevice = create([](ShareCreateOptions& o) { o.maxDevicesPerUser = 1; });
    const QString guarded = create([](ShareCreateOptions& o) { o.password = QStringLiteral("secret-pass"); });
    struct Redemption {
        const char* what;
        Member* who;
        QString code;
        QString device;
        QString password;
        QString refusal;  // empty: joined
    };
    // The order matters. b uses oneUser first, so c is refused; b may use oneDevice again on the
    // same device but not on windows-b2, while c's first device passes because the device limit
    // counts per user. The right password from c with b's device is still refused, because the
    // device is not c's.
    const QList<Redemption> redemptions = {
        {"an expired code", &b, expired, b.device, {}, "share_code_expired"},
        {"the first user", &b, oneUser, b.device, {}, {}},
        {"the same user again", &b, oneUser, QStringLiteral("windows-b2"), {}, {}},
        {"a second user", &c, oneUser, c.device, {}, "share_user_limit_reached"},
        {"the first device", &b, oneDevice, b.device, {}, {}},
        {"the same device again", &b, oneDevice, b.device, {}, {}},
        {"a second device of that user",
         &b,
         oneDevice,
         QStringLiteral("windows-b2"),
         {},
         "share_device_limit_reached"},
        {"another user's first device", &c, oneDevice, c.device, {}, {}},
        {"no password", &c, guarded, c.device, {}, "share_password_required"},
        {"a wrong password", &c, guarded, c.device, QStringLiteral("secret-pas"), "share_password_invalid"},
        {"another account's device", &c, guarded, b.device, QStringLiteral("secret-pass"),
         "device_not_found"},
        {"the right password", &c, guarded, c.device, QStringLiteral("secret-pass"), {}},
    };
    for (const Redemption& redemption : redemptions) {
        const auto redeem = [&] {
            await(redemption.who->api->redeemShare(redemption.code, redemption.device, redemption.password));
        };
        if (redemption.refusal.isEmpty()) {
            EXPECT_NO_THROW(redeem()) << redemption.what;
        } else {
            // apiErrorOf gives the thrown API exception, or nothing if the call succeeded.
            const std::optional<PelmarApiException> error = testing::apiErrorOf(redeem);
            ASSERT_TRUE(error) << redemption.what;
            EXPECT_EQ(error->code(), redemption.refusal) << redemption.what;
        }
    }

    // The owner is never changed or removed, only the owner or the creator revokes, and a member
    // without management sees neither members nor activity.
    const QString ownerId = api->session()->account.id;
    // Each of these calls must fail with status 403. The revoke targets the first invitation that
    // the owner lists.
    const QList<std::pair<const char*, std::function<void()>>> refused = {
        {"changing the owner",
         [&] { await(api->updateShareMember(QStringLiteral("R"), ShareRole::viewOnly, ownerId)); }},
        {"removing the owner", [&] { await(b.api->removeShareMember(QStringLiteral("R"), ownerId)); }},
        {"a member revoking",
         [&] { await(c.api->revokeWebShareLink(await(api->listOwnedShareInvitations()).first().id)); }},
        {"a member listing members", [&] { await(b.api->listShareMembers(QStringLiteral("R"))); }},
        {"a member reading activity", [&] { await(b.api->listShareActivity(QStringLiteral("R"))); }},
    };
    for (const auto& [what, call] : refused) {
        const std::optional<PelmarApiException> error = testing::apiErrorOf(call);
        ASSERT_TRUE(error) << what;
        EXPECT_EQ(error->statusCode(), 403) << what;
    }
    // The owner still sees both members, b and c, and the folder has activity.
    EXPECT_EQ(await(api->listShareMembers(QStringLiteral("R"))).size(), 2);
    EXPECT_FALSE(await(api->listShareActivity(QStringLiteral("R"))).isEmpty());
}

}  // namespace
}  // namespace pelmar

// The home window of a signed-in session against the stand-in account server: the sidebar and its
// sections, the screens it opens through the screen map, the connection line, the shared
// section's refresh and the trash without a folder.
#include <algorithm>

#include <QDir>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTabBar>
#include <QTemporaryDir>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include "home/desktop_home_screen.h"
#include "home/desktop_remote_photo_screen.h"
#include "home/sharing_pages.h"
#include "sharing/share_center_controller.h"
#include "sharing/share_center_screen.h"
#include "l10n/l10n_text.h"
#include "session/tests/session_fixture.h"
#include "widgets/page_frame.h"
#include "widgets/progress_spinner.h"

namespace pelmar {
namespace {

using testing::run;
using testing::waitUntil;

// Each test starts from a signed-in session with a shown home window. Screens a test puts into the
// process-wide screen map are kept in `registered`, so that TearDown can take them out again and
// the next test sees only its own registrations.
class DesktopHomeScreenTest : public testing::SessionFixture {
  protected:
    void SetUp() override {
        SessionFixture::SetUp();
        createAccount();
        run(makeController().login(kEmail, kPassword, false));
        ASSERT_TRUE(controller->session());
        home = std::make_unique<DesktopHomeScreen>(*controller);
        home->resize(1280, 720);
        home->show();
    }
    // The window is destroyed first. Then every screen this test registered is removed from the
    // shared map, because the map is a singleton that outlives each test.
    void TearDown() override {
        home.reset();
        for (DesktopScreen screen : registered) {
            DesktopScreenMap::instance().unregisterScreen(screen);
        }
    }

    // Sidebar buttons carry the object name "sidebar_<key>". The result is null for an unknown
    // key, and callers dereference it directly.
    QPushButton* entry(const char* key) const {
        return home->findChild<QPushButton*>(QStringLiteral("sidebar_%1").arg(QLatin1String(key)));
    }
    // Returns the text of the last snack bar found under the window, or an empty string when none
    // exists. Tests compare this with an empty string to mean "nothing was said".
    QString message() const {
        const QList<SnackBar*> bars = home->findChildren<SnackBar*>();
        return bars.isEmpty() ? QString() : bars.last()->text();
    }
    // Registers through the singleton and records the screen for TearDown. A screen registered
    // some other way must be appended to `registered` by hand, as the share-centre test does.
    void registerScreen(DesktopScreen screen, DesktopScreenBuilder builder) {
        DesktopScreenMap::instance().registerScreen(screen, std::move(builder));
        registered.append(screen);
    }

    std::unique_ptr<DesktopHomeScreen> home;
    QList<DesktopScreen> registered;
};

TEST_F(DesktopHomeScreenTest, SidebarListsEveryEntryInOrderAndEnablesOnlyRegisteredScreens) {
    // Only direct children of the entries container are read. Buttons nested inside an entry are
    // not counted, and the list follows the container's child order.
    const QList<QPushButton*> buttons =
        home->findChild<QWidget*>(QStringLiteral("sidebarEntries"))
            ->findChildren<QPushButton*>(QString(), Qt::FindDirectChildrenOnly);
    QStringList labels;
    for (QPushButton* button : buttons) {
        labels.append(button->text());
    }
    // The twelve entries are checked in this exact order.
    EXPECT_EQ(labels,
              (QStringList{"My folders", "Shared folders", "Mobile backup", "P2P links", "Trash", "Photos",
                           "Music", "Videos", "Documents", "Devices", "NAS status", "Settings"}));
    // Settings sits at the bottom, below the flexible space.
    EXPECT_GT(entry("settings")->y() - entry("nasStatus")->y(), 2 * entry("settings")->height());
    // At start "My folders" is selected. Only the three built-in sections are enabled; every other
    // entry waits for a registered screen.
    EXPECT_TRUE(entry("myFolders")->property("selected").toBool());
    for (const char* key : {"myFolders", "sharedFolders", "trash"}) {
        EXPECT_TRUE(entry(key)->isEnabled()) << key;
    }
    for (const char* key : {"mobileBackup", "p2pLinks", "photos", "music", "videos", "documents", "devices",
                            "nasStatus", "settings"}) {
        EXPECT_FALSE(entry(key)->isEnabled()) << key;
    }
    // And they look so: the text of an entry without its screen is drawn pale, also under the
    // application's palette, which gives every state of a control the same dark text.
    QPalette darkText = home->palette();
    darkText.setColor(QPalette::ButtonText, QColor(0x1B, 0x1F, 0x2A));
    home->setPalette(darkText);
    // Grabs the widget and returns its darkest grey level (0 to 255), scanning from a quarter of
    // the width onward so the icon is skipped. The thresholds below 110 and above 140 leave a
    // band, so antialiasing cannot tip the result.
    const auto darkestText = [](QWidget* widget) {
        const QImage image = widget->grab().toImage();
        int darkest = 255;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = image.width() / 4; x < image.width(); ++x) {  // past the icon
                darkest = std::min(darkest, qGray(image.pixel(x, y)));
            }
        }
        return darkest;
    };
    EXPECT_LT(darkestText(entry("sharedFolders")), 110);
    EXPECT_GT(darkestText(entry("photos")), 140);

    // A screen that registers is reachable at once and opens as a page with a back button.
    registerScreen(DesktopScreen::appSettings, [](const DesktopScreenArguments& arguments) {
        EXPECT_NE(arguments.controller, nullptr);
        return new DesktopPageScaffold(QStringLiteral("Settings"),
                                       new QLabel(QStringLiteral("settings body")));
    });
    // The sidebar re-reads the screen map when the controller signals a change. Without this emit,
    // Settings would stay disabled even though its screen is now registered.
    emit controller->changed();
    ASSERT_TRUE(entry("settings")->isEnabled());
    entry("settings")->click();
    // One click opens exactly one page. Its back button closes it again, and the entry loses its
    // selected state.
    EXPECT_EQ(home->openPageCount(), 1);
    auto* back = home->findChild<QToolButton*>(QStringLiteral("pageBack"));
    ASSERT_NE(back, nullptr);
    ASSERT_TRUE(back->isVisible());
    back->click();
    EXPECT_EQ(home->openPageCount(), 0);
    EXPECT_FALSE(entry("settings")->property("selected").toBool());
}

// The image loader always throws, so no picture ever loads. The test is only about which page the
// photo's own back button closes.
TEST_F(DesktopHomeScreenTest, ThePhotoPagesBackButtonClosesOnlyThatPage) {
    home->open(new DesktopPageScaffold(QStringLiteral("Shared"), new QLabel(QStringLiteral("listing"))));
    RemoteEntry entry;
    entry.relativePath = entry.name = QStringLiteral("photo.jpg");
    auto* photo = new DesktopRemotePhotoScreen(
        [](RemoteEntry, QString, QString, RemoteImageRequestType, int, int,
           int) -> QCoro::Task<CachedRemoteImage> { throw std::runtime_error("unavailable"); },
        QStringLiteral("phone"), QStringLiteral("root"), entry);
    home->open(photo);
    ASSERT_EQ(home->openPageCount(), 2);
    // The QPointer becomes null once the photo screen is really deleted.
    QPointer<DesktopRemotePhotoScreen> watched(photo);
    photo->findChild<QToolButton*>(QStringLiteral("photoBack"))->click();
    EXPECT_EQ(home->openPageCount(), 1);
    // A closed page is deleted later. Sending the posted DeferredDelete events runs those
    // deletions now, so the QPointer check can see the result.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(watched.isNull());
}

// A freshly created account has no folders, so once the roots finish loading the folders section
// shows its empty state.
TEST_F(DesktopHomeScreenTest, FoldersShowTheEmptyStateAndTrashWithoutAFolderOnlyTellsSo) {
    EXPECT_EQ(home->section(), DesktopSection::folders);
    ASSERT_TRUE(waitUntil([&] { return !home->rootsLoading(); }));
    auto* empty = home->findChild<QLabel*>(QStringLiteral("emptyFoldersTitle"));
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->text(), QStringLiteral("Set up your first shared folder"));
    EXPECT_EQ(home->findChild<QLabel*>(QStringLiteral("workspaceTitle"))->text(),
              QStringLiteral("My folders"));

    // With no folder selected, Trash only shows a snack message. It opens no page and sets no
    // error text.
    entry("trash")->click();
    EXPECT_TRUE(waitUntil([&] { return message() == QStringLiteral("Select a shared folder first."); }));
    EXPECT_EQ(home->openPageCount(), 0);
    EXPECT_FALSE(home->errorText());
}

TEST_F(DesktopHomeScreenTest, SharedSectionRefreshesTheDevicesEveryTimeAndReportsAFailure) {
    // Counts the recorded GET /devices requests. Later checks compare against this count rather
    // than an absolute number.
    const auto deviceLists = [&] { return requestsTo("GET", "/devices").size(); };
    const qsizetype before = deviceLists();
    auto* refresh = home->findChild<QToolButton*>(QStringLiteral("workspaceRefresh"));
    entry("sharedFolders")->click();
    EXPECT_EQ(home->section(), DesktopSection::shared);
    EXPECT_TRUE(entry("sharedFolders")->property("selected").toBool());
    EXPECT_FALSE(entry("myFolders")->property("selected").toBool());
    // Loading: a progress indicator in the body and no second refresh.
    EXPECT_TRUE(home->rootsLoading());
    EXPECT_FALSE(refresh->isEnabled());
    EXPECT_NE(home->findChild<QWidget*>(QStringLiteral("workspaceBody"))->findChild<ProgressSpinner*>(),
              nullptr);
    // After loading, refresh is enabled again and at least one more device list was requested.
    ASSERT_TRUE(waitUntil([&] { return !home->rootsLoading(); }));
    EXPECT_TRUE(refresh->isEnabled());
    EXPECT_GT(deviceLists(), before);
    EXPECT_EQ(home->findChild<QLabel*>(QStringLiteral("workspaceTitle"))->text(),
              QStringLiteral("Shared folders"));
    EXPECT_EQ(home->findChild<DesktopEmptyState*>()->titleText()->text(),
              QStringLiteral("No folders have been shared with you yet."));

    // A failing refresh still ends the loading and shows its text until the banner is closed.
    server->setInterceptor([](const devserver::RecordedRequest& request,
                              std::shared_ptr<devserver::HttpResponder> responder) {
        // Any other request returns false and is answered normally. Only device lists get a 503
        // carrying a readable message.
        if (request.method != QLatin1String("GET") || !request.target.startsWith(QLatin1String("/devices"))) {
            return false;
        }
        responder->send(devserver::AccountServer::errorResponse(
            503, QStringLiteral("maintenance"), QStringLiteral("The server is being updated.")));
        return true;
    });
    // The failed refresh still ends the loading state. The server's message becomes the error text
    // and stays until the banner's close button clears it.
    refresh->click();
    ASSERT_TRUE(waitUntil([&] { return !home->rootsLoading(); }));
    EXPECT_TRUE(refresh->isEnabled());
    EXPECT_EQ(home->errorText(), QStringLiteral("The server is being updated."));
    auto* banner = home->findChild<QWidget*>(QStringLiteral("errorBanner"));
    EXPECT_TRUE(banner->isVisible());
    home->findChild<QToolButton*>(QStringLiteral("errorBannerClose"))->click();
    EXPECT_FALSE(banner->isVisible());
    EXPECT_FALSE(home->errorText());

    // Back to My folders: only the section changes, nothing is requested.
    const qsizetype lists = deviceLists();
    entry("myFolders")->click();
    EXPECT_EQ(home->section(), DesktopSection::folders);
    QTest::qWait(50);
    EXPECT_EQ(deviceLists(), lists);
}

TEST_F(DesktopHomeScreenTest, ConnectionLineFollowsSignallingAndDevicesNeedThePeerService) {
    // The label follows the peer's registration state. It changes asynchronously, so each expected
    // text is awaited rather than read at once.
    auto* status = home->findChild<QLabel*>(QStringLiteral("connectionStatus"));
    ASSERT_NE(peer, nullptr);
    peer->registered = true;
    EXPECT_TRUE(waitUntil([&] { return status->text() == QStringLiteral("Online"); }));
    peer->registered = false;
    EXPECT_TRUE(waitUntil([&] { return status->text() == QStringLiteral("Offline"); }));

    // Counts how often the Devices builder runs. The count shows whether openDevices reached the
    // screen map.
    int opened = 0;
    registerScreen(DesktopScreen::deviceSecurity, [&](const DesktopScreenArguments&) {
        ++opened;
        return new DesktopPageScaffold(QStringLiteral("Devices"), new QWidget);
    });
    emit controller->changed();
    // With a peer service, openDevices builds the screen exactly once.
    home->openDevices();
    EXPECT_EQ(opened, 1);
    // Closing the page makes the later page-count checks start from zero.
    home->closeTopPage();

    // Signed out, the session has no peer service: Devices does nothing and says nothing.
    run(controller->logout());
    // After logout the line reads Offline. openDevices then builds nothing, opens no page and
    // shows no message.
    EXPECT_TRUE(waitUntil([&] { return status->text() == QStringLiteral("Offline"); }));
    home->openDevices();
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(home->openPageCount(), 0);
    EXPECT_TRUE(message().isEmpty());
}

TEST_F(DesktopHomeScreenTest, TheShareCentreOpensFromItsEntryAndOnAFolderThatIsSharedFirst) {
    // registerSharingPages registers the share centre itself, so the next line adds it to
    // `registered` by hand for TearDown.
    registerSharingPages();
    registered.append(DesktopScreen::shareCenter);
    emit controller->changed();
    ASSERT_TRUE(entry("p2pLinks")->isEnabled());
    const auto centre = [&] { return home->findChild<ShareCenterScreen*>(); };
    // A closed page goes with the event loop's deferred deletions, which the test's waits do not run.
    const auto closed = [&] {
        // Runs the deferred deletions and then looks for the centre. The waits alone never run
        // DeferredDelete events, so a closed centre would otherwise stay findable.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return centre() == nullptr;
    };

    // "P2P links" opens it on its first tab; closing it reads the devices again.
    entry("p2pLinks")->click();
    ASSERT_TRUE(waitUntil([&] { return centre() != nullptr; }));
    EXPECT_EQ(centre()->tabs()->currentIndex(), 0);
    EXPECT_EQ(centre()->tabs()->tabText(0), QStringLiteral("P2P access"));
    // First the centre's own loading finishes, then a short wait lets its device requests land.
    // Only after that is the count taken, so the later rise can be credited to the close alone.
    ASSERT_TRUE(waitUntil([&] { return !centre()->findChild<ShareCenterController*>()->loading(); }));
    QTest::qWait(50);
    const qsizetype deviceLists = requestsTo("GET", "/devices").size();
    home->findChild<QToolButton*>(QStringLiteral("pageBack"))->click();
    EXPECT_EQ(home->openPageCount(), 0);
    ASSERT_TRUE(waitUntil(closed));
    // Closing the centre must cause a fresh GET /devices.
    ASSERT_TRUE(waitUntil([&] { return requestsTo("GET", "/devices").size() > deviceLists; }));

    // A folder this PC syncs but does not share yet is shared first, then the centre opens on it.
    QTemporaryDir folders;
    const QString path = folders.filePath("T");
    ASSERT_TRUE(QDir().mkpath(path));
    // The folder becomes a root of the sync core without being shared yet. Opening sharing on it
    // must create the share first.
    const SyncRootInfo root = controller->syncCore()->registerRoot(path);
    // (The task lasts until the centre closes.)
    QCoro::Task<> sharing = home->openSharing(root);
    ASSERT_TRUE(waitUntil([&] { return centre() != nullptr; }));
    // Exactly one share was created. Its body carries the root's id, the folder's base name "T"
    // and this PC's device id as the provider.
    const QList<devserver::RecordedRequest> shares = requestsTo("POST", "/shares/folders");
    ASSERT_EQ(shares.size(), 1);
    const QJsonObject body = QJsonDocument::fromJson(shares[0].body).object();
    EXPECT_EQ(body.value("folderPublicId").toString(), root.id);
    EXPECT_EQ(body.value("name").toString(), QStringLiteral("T"));
    EXPECT_EQ(body.value("providerDeviceId").toString(), controller->deviceId().value_or(QString()));
    ASSERT_NE(centre(), nullptr);
    const ShareCenterController* state = centre()->findChild<ShareCenterController*>();
    ASSERT_NE(state, nullptr);
    ASSERT_TRUE(state->selectedFolder());
    EXPECT_EQ(state->selectedFolder()->folderPublicId, root.id);
    // The centre is closed before the task is run to completion, because the task only ends once
    // the centre closes.
    home->findChild<QToolButton*>(QStringLiteral("pageBack"))->click();
    ASSERT_TRUE(waitUntil(closed));
    run(std::move(sharing));

    // When sharing it fails, the centre stays closed, the home window shows why and nothing more is asked.
    const QString other = folders.filePath("U");
    ASSERT_TRUE(QDir().mkpath(other));
    const SyncRootInfo refused = controller->syncCore()->registerRoot(other);
    server->setInterceptor([](const devserver::RecordedRequest& request,
                              std::shared_ptr<devserver::HttpResponder> responder) {
        // Only share creation fails, with a 500 and a readable message. Everything else passes
        // through to the server.
        if (request.method != QLatin1String("POST") || request.target != QLatin1String("/shares/folders")) {
            return false;
        }
        responder->send(devserver::AccountServer::errorResponse(500, QStringLiteral("internal"),
                                                                QStringLiteral("Sharing is unavailable.")));
        return true;
    });
    // Counts the share lists before the refused attempt, so any new GET /shares afterwards would
    // show.
    const qsizetype shareLists = requestsTo("GET", "/shares").size();
    ASSERT_TRUE(waitUntil([&] { return home->openPageCount() == 0; }));
    // The refused share completes without opening a page. Its message becomes the error text, and
    // the 100 ms wait gives any follow-up share list time to appear.
    run(home->openSharing(refused));
    EXPECT_EQ(home->errorText(), QStringLiteral("Sharing is unavailable."));
    EXPECT_EQ(home->openPageCount(), 0);
    QTest::qWait(100);
    EXPECT_EQ(requestsTo("GET", "/shares").size(), shareLists);
}

}  // namespace
}  // namespace pelmar

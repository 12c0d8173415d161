// The folder sync screen over the shipped sync core library on temporary folders (the scripted
// stand-in where the order of the core calls is what matters), driven offscreen through its controls.
#include "test_support/widget_application.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QCoroTimer>
#include <QFile>
#include <QDialog>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QToolButton>
#include <memory>
#include <stdexcept>

#include "bridge/tests/fake_sync_core/scripted_sync_core.h"
#include "home/desktop_screen_map.h"
#include "l10n/app_strings.h"
#include "sync/desktop_folder_sync_screen.h"
#include "sync/desktop_root_settings_screen.h"
#include "bridge/sync_core_bridge.h"
#include "sync/sync_root_page_parts.h"
#include "home/sync_root_pages.h"
#include "test_support/sync_core_scan.h"
#include "test_support/wait_until.h"

namespace pelmar {
namespace {

using testing::waitUntil;

// Two temporary folders: `support` holds the core's data, and `elsewhere` holds the folders the
// tests register as roots.
class FolderSyncScreenTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The bridge loads the core library from the folder this variable names; without it the
        // test stops here.
        const QByteArray binDir = qgetenv("PELMAR_BIN_DIR");
        ASSERT_FALSE(binDir.isEmpty()) << "PELMAR_BIN_DIR names the program folder; ctest sets it";
        // A real bridge is created for each test on a fresh support folder, so registered roots do
        // not carry over between tests.
        bridge = std::make_unique<SyncCoreBridge>(
            SyncCoreBridge::create(support.path(), QString::fromLocal8Bit(binDir)));
    }

    void TearDown() override {
        // Closes any dialog left open before the page is destroyed, so no question window outlives
        // the test.
        for (QWidget* window : QApplication::topLevelWidgets()) {
            if (qobject_cast<QDialog*>(window) != nullptr) {
                window->close();
            }
        }
        page.reset();
    }

    QString makeFolder(const QString& name) {
        // mkpath also makes missing parents, which nested names such as "data/Photos/inner" need.
        const QString path = elsewhere.filePath(name);
        QDir().mkpath(path);
        return path;
    }

    // A page whose folder picker answers with `picks` in turn, then with nothing.
    DesktopFolderSyncScreen* open(const SyncCoreBridge* core, DesktopFolderSyncScreen::Options options = {}) {
        // Every page made here gets this picker, replacing any picker given in `options`. Each
        // call takes the next entry of `picks`, and an empty list answers like a cancelled dialog.
        options.pickFolder = [this](QWidget*, QString) -> QCoro::Task<std::optional<QString>> {
            if (picks.isEmpty()) {
                co_return std::nullopt;
            }
            co_return picks.takeFirst();
        };
        // Resetting the unique_ptr destroys any earlier page first.
        page.reset(new DesktopFolderSyncScreen(core, std::move(options)));
        page->resize(1000, 700);
        page->show();
        // Returns once the first load has ended.
        waitUntil([&] { return !page->isLoading(); });
        return page.get();
    }

    QWidget* dialog(const QString& name) {
        QWidget* found = nullptr;
        // Polls until a visible dialog with that object name appears; if none does, null is
        // returned.
        waitUntil([&] {
            for (QWidget* window : QApplication::topLevelWidgets()) {
                if (qobject_cast<QDialog*>(window) && window->objectName() == name && window->isVisible()) {
                    found = window;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    template <typename Widget>
    QList<Widget*> visible(const QString& name) const {
        // A rebuilt card list is shown by a queued event once it is in the layout.
        QApplication::processEvents();
        QList<Widget*> shown;
        for (Widget* widget : page->findChildren<Widget*>(name)) {
            // Keeps only widgets that would be visible whenever the page is, so hidden widgets
            // with the same name are skipped.
            if (widget->isVisibleTo(page.get())) {
                shown.append(widget);
            }
        }
        return shown;
    }

    QTemporaryDir support;
    QTemporaryDir elsewhere;
    std::unique_ptr<SyncCoreBridge> bridge;
    std::unique_ptr<DesktopFolderSyncScreen> page;
    QStringList picks;
};

TEST_F(FolderSyncScreenTest, AddingAFolderRegistersWatchesAndScansItInThatOrder) {
    // The scripted core is one shared instance. reset clears its replies and logged requests, and
    // the test resets it again at the end so the next test starts clean.
    testing::ScriptedSyncCore& core = testing::ScriptedSyncCore::instance();
    core.reset();
    // A bridge pointed at the scripted library rather than the shipped one, with its data in a
    // subfolder of `support`.
    const SyncCoreBridge scripted =
        SyncCoreBridge::create(support.filePath("scripted"), testing::kScriptedLibraryFolder);
    const char* root = R"({"id":"r1","path":"/data/Photos","enabled":true,"status":"idle","fileCount":0,)"
                       R"("totalSize":0,"errorCount":0})";
    // The first listing is empty, so the page opens with no roots.
    core.setActionReply("listRoots", R"({"ok":true,"data":[]})");
    core.setActionReply("registerRoot", (QByteArray(R"({"ok":true,"data":)") + root + "}").constData());
    core.setActionReply(
        "startWatcher",
        R"({"ok":true,"data":{"rootId":"r1","status":"watching","pendingOperations":0,)"
        R"("retryOperations":0,"blockedOperations":0,"massDeleteCount":0,"massDeletePercent":0,)"
        R"("massDeletePaused":false,"autoPauseMassDelete":true}})");
    core.setActionReply("startScan", R"({"ok":true,"data":{"jobId":"j1"}})");
    core.setActionReply(
        "getScanJob", R"({"ok":true,"data":{"job":{"id":"j1","status":"running","phase":"discovering",)"
                      R"("totalEntries":0,"processedEntries":0,"fileCount":0,"totalSize":0,"errorCount":0},)"
                      R"("errors":[]}})");
    DesktopFolderSyncScreen* screen = open(&scripted);
    // From here on, the listing includes the root, so the reload after registering shows one.
    core.setActionReply("listRoots", (QByteArray(R"({"ok":true,"data":[)") + root + "]}").constData());

    // The picker answers the add button with this path.
    picks = {QStringLiteral("/data/Photos")};
    page->findChild<QToolButton*>(QStringLiteral("addSyncFolder"))->click();
    ASSERT_TRUE(waitUntil([&] { return screen->roots().size() == 1; }));

    QStringList order;
    // Filters the logged requests down to the three actions whose order is checked; listing and
    // polling requests in between are ignored.
    for (int i = 0; i < core.requestCount(); ++i) {
        const QString action =
            QJsonDocument::fromJson(core.request(i)).object().value(QStringLiteral("action")).toString();
        if (action == "registerRoot" || action == "startWatcher" || action == "startScan") {
            order.append(action);
        }
    }
    EXPECT_EQ(order, (QStringList{"registerRoot", "startWatcher", "startScan"}));
    // The path sent to the core is the picked one, unchanged.
    EXPECT_EQ(core.requestsOf("registerRoot")[0].value(QStringLiteral("path")).toString(), "/data/Photos");
    EXPECT_FALSE(screen->errorText());
    ASSERT_EQ(screen->scanJobs().size(), 1) << screen->scanJobs().size();
    // The scripted job reply says "running" on every poll, so the job stays running for the rest
    // of the test.
    EXPECT_EQ(screen->scanJobs().first().status.toStdString(), "running");
    // The new root's scan is followed: the card shows its progress, indeterminate while discovering.
    ASSERT_TRUE(waitUntil([&] { return visible<QWidget>(QStringLiteral("scanProgress")).size() == 1; }));
    // While the scan runs, the root can be neither paused nor removed.
    EXPECT_FALSE(visible<QCheckBox>(QStringLiteral("rootEnabled"))[0]->isEnabled());
    EXPECT_FALSE(visible<QPushButton>(QStringLiteral("removeSyncFolder"))[0]->isEnabled());
    // The page is destroyed before the shared core is reset.
    page.reset();
    core.reset();
}

// A scan that ends reloads the figures but leaves the error of another action on screen.
TEST_F(FolderSyncScreenTest, AScanEndingKeepsTheErrorOfAnotherAction) {
    testing::ScriptedSyncCore& core = testing::ScriptedSyncCore::instance();
    core.reset();
    const SyncCoreBridge scripted =
        SyncCoreBridge::create(support.filePath("scripted"), testing::kScriptedLibraryFolder);
    core.setActionReply(
        "listRoots", R"({"ok":true,"data":[{"id":"r1","path":"/data/Photos","enabled":true,"status":"idle",)"
                     R"("fileCount":0,"totalSize":0,"errorCount":0}]})");
    core.setActionReply("startScan", R"({"ok":true,"data":{"jobId":"j1"}})");
    // Builds the getScanJob reply with the given status; every other job field stays the same.
    const auto job = [](const char* status) {
        return QByteArray(R"({"ok":true,"data":{"job":{"id":"j1","status":")") + status +
               R"(","phase":"indexing","totalEntries":1,"processedEntries":0,"fileCount":0,"totalSize":0,)"
               R"("errorCount":0},"errors":[]}})";
    };
    core.setActionReply("getScanJob", job("running").constData());
    DesktopFolderSyncScreen* screen = open(&scripted);
    ASSERT_EQ(screen->roots().size(), 1);
    // Starts a scan from the root's card, which the page then follows.
    visible<QPushButton>(QStringLiteral("scanFolder"))[0]->click();
    ASSERT_TRUE(waitUntil([&] { return !screen->scanJobs().isEmpty(); }));

    // The trailing separator still names the registered folder, so adding it fails with an error
    // while the scan is running.
    picks = {QStringLiteral("/data/Photos/")};
    screen->addFolder();
    ASSERT_TRUE(waitUntil([&] { return screen->errorText().has_value(); }));
    // The next poll sees the job completed, and the roots are reloaded.
    core.setActionReply("getScanJob", job("completed").constData());
    ASSERT_TRUE(waitUntil([&] { return screen->scanJobs().first().status == "completed"; }, 5000));
    QApplication::processEvents();
    // The reload after the scan has not cleared the error from the add.
    ASSERT_TRUE(screen->errorText());
    EXPECT_EQ(*screen->errorText(), AppStrings::current().text(QStringLiteral("folderAlreadyRegistered")));
    page.reset();
    core.reset();
}

TEST_F(FolderSyncScreenTest, WithoutASyncCoreBothAddButtonsAreOff) {
    open(nullptr);
    EXPECT_FALSE(page->findChild<QToolButton*>(QStringLiteral("addSyncFolder"))->isEnabled());
    // The choose button belongs to the empty list; it is shown but disabled, like the add button
    // in the toolbar.
    const auto choose = visible<QPushButton>(QStringLiteral("chooseSyncFolder"));
    ASSERT_EQ(choose.size(), 1);
    EXPECT_FALSE(choose[0]->isEnabled());
    EXPECT_TRUE(page->roots().isEmpty());
    EXPECT_FALSE(page->errorText());
}

TEST_F(FolderSyncScreenTest, ScanProgressEndsInAReloadWithTheNewCounts) {
    const QString folder = makeFolder("Home");
    // Five bytes, which the summary shows once the scan has counted them.
    QFile file(folder + "/a.txt");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("hello");
    file.close();
    DesktopFolderSyncScreen* screen = open(bridge.get());
    picks = {folder};
    // The empty list's button adds the first folder through the same picker.
    page->findChild<QPushButton*>(QStringLiteral("chooseSyncFolder"))->click();
    ASSERT_TRUE(waitUntil([&] { return screen->roots().size() == 1; }));
    // The one-second poll follows the job until it ends, then the roots are read again.
    ASSERT_TRUE(waitUntil(
        [&] {
            // Waits for the job to leave "running" and for the reloaded root to count the one
            // file; 15 s leaves room for the real core's scan and the one-second poll.
            return !screen->scanJobs().isEmpty() && screen->scanJobs().first().status != "running" &&
                   screen->roots().first().fileCount == 1;
        },
        15000));
    // Once the job has ended, the progress view is gone and a scan can be started again.
    EXPECT_TRUE(visible<QWidget>(QStringLiteral("scanProgress")).isEmpty());
    EXPECT_TRUE(visible<QLabel>(QStringLiteral("rootSummary"))[0]->text().contains("5 B"));
    EXPECT_TRUE(visible<QPushButton>(QStringLiteral("scanFolder"))[0]->isEnabled());
}

TEST_F(FolderSyncScreenTest, ChoosingTheSameFolderAgainChangesNothing) {
    const QString folder = makeFolder("Home");
    // Both roots are registered directly through the bridge before the page opens.
    bridge->registerRoot(folder);
    makeFolder("Other");
    const QString other = elsewhere.filePath("Other");
    bridge->registerRoot(other);
    DesktopFolderSyncScreen* screen = open(bridge.get());
    ASSERT_EQ(screen->roots().size(), 2);
    // A snapshot to compare against after both attempts.
    const QList<SyncRootInfo> before = screen->roots();

    // The root's own folder, with a trailing separator; then the other root's folder.
    picks = {folder + "/", other};
    visible<QToolButton>(QStringLiteral("changeFolder"))[0]->click();
    // The first pick, the root's own folder with a trailing slash, counts as no change: no
    // question and no error.
    QApplication::processEvents();
    EXPECT_FALSE(screen->errorText());
    // The second pick is the other root's folder, which is refused.
    visible<QToolButton>(QStringLiteral("changeFolder"))[0]->click();
    ASSERT_TRUE(waitUntil([&] { return screen->errorText().has_value(); }));
    EXPECT_EQ(*screen->errorText(), AppStrings::current().text(QStringLiteral("folderAlreadyRegistered")));
    // Roots are compared as id=path pairs, so a change to either a path or an id would show.
    const auto paths = [](const QList<SyncRootInfo>& roots) {
        QStringList found;
        for (const SyncRootInfo& root : roots) {
            found.append(root.id + "=" + root.path);
        }
        return found;
    };
    EXPECT_EQ(paths(bridge->listRoots()), paths(before));
}

TEST_F(FolderSyncScreenTest, AFolderDifferingOnlyInLetterCaseIsADifferentFolder) {
    const QString folder = makeFolder("Home");
    const QString upper = makeFolder("HOME");
    const SyncRootInfo root = bridge->registerRoot(folder);
    DesktopFolderSyncScreen* screen = open(bridge.get());
    // normalizedPath keeps letter case, so the two names stay apart.
    EXPECT_NE(DesktopFolderSyncScreen::normalizedPath(folder),
              DesktopFolderSyncScreen::normalizedPath(upper));
    // Backslashes become slashes, and a trailing separator is dropped.
    EXPECT_EQ(DesktopFolderSyncScreen::normalizedPath("C:\\Data\\"), "C:/Data");

    picks = {upper};
    visible<QToolButton>(QStringLiteral("changeFolder"))[0]->click();
    // A real change of folder first asks for confirmation in changeFolderDialog.
    QWidget* question = dialog(QStringLiteral("changeFolderDialog"));
    ASSERT_NE(question, nullptr);
    question->findChild<QPushButton*>(QStringLiteral("confirm"))->click();
    ASSERT_TRUE(
        waitUntil([&] { return !screen->roots().isEmpty() && screen->roots().first().path == upper; }));
    // The root keeps its id; only its path changes.
    EXPECT_EQ(screen->roots().first().id, root.id);
    EXPECT_FALSE(screen->errorText());
}

// Two paths are one folder when they lead to the same place: a link to a root's folder or the path
// with a trailing separator is refused before the core hears of it; letter case makes another folder;
// a folder inside a root is refused by the core with its own message.
TEST_F(FolderSyncScreenTest, AddingComparesTheFolderALinkLeadsTo) {
    const QString photos = makeFolder("data/Photos");
    bridge->registerRoot(photos);
    const QString lower = makeFolder("data/photos");
    const QString link = elsewhere.filePath("link-to-photos");
    ASSERT_TRUE(QFile::link(photos, link));
    const QString inside = makeFolder("data/Photos/inner");
    DesktopFolderSyncScreen* screen = open(bridge.get());
    const QString registered = AppStrings::current().text(QStringLiteral("folderAlreadyRegistered"));
    // The cases run in order against the same core. The first one adds the lower-case folder as a
    // second root, so it and every later case expect two roots listed.
    const struct {
        QString pick;
        int roots;  // how many the core lists afterwards
        QString error;
    } cases[] = {
        {lower, 2, QString()},
        {photos + "/", 2, registered},
        {link, 2, registered},
        {link + "/", 2, registered},
        {inside, 2, QStringLiteral("The folder overlaps the sync root")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pick.toStdString());
        picks = {c.pick};
        screen->addFolder();
        // An empty `picks` means the pick was taken; the events processed afterwards let the page
        // record its result.
        ASSERT_TRUE(waitUntil([&] { return picks.isEmpty(); }));
        QApplication::processEvents();
        // The count is read from the core itself, not from the page.
        EXPECT_EQ(bridge->listRoots().size(), c.roots);
        if (c.error.isEmpty()) {
            EXPECT_FALSE(screen->errorText());
        } else {
            ASSERT_TRUE(screen->errorText());
            // The core's message may continue after this text, so only its start is compared.
            EXPECT_TRUE(screen->errorText()->startsWith(c.error)) << screen->errorText()->toStdString();
        }
    }
}

// The core on the new folder while the remembered list keeps the old one would cost the root its
// shared folder at the next reconcile: a failed write moves the root back and says why.
TEST_F(FolderSyncScreenTest, AFailedChangeOfFolderMovesTheRootBack) {
    const QString folder = makeFolder("Home");
    const QString moved = makeFolder("Moved");
    const SyncRootInfo root = bridge->registerRoot(folder);
    DesktopFolderSyncScreen::Options options;
    QStringList replaced;
    // Records the call and then throws; the co_return only makes the lambda a coroutine.
    options.replacePath = [&](QString oldPath, QString newPath) -> QCoro::Task<> {
        replaced.append(oldPath + " -> " + newPath);
        throw std::runtime_error("Secure storage could not be written.");
        co_return;
    };
    DesktopFolderSyncScreen* screen = open(bridge.get(), std::move(options));
    picks = {moved};
    visible<QToolButton>(QStringLiteral("changeFolder"))[0]->click();
    QWidget* question = dialog(QStringLiteral("changeFolderDialog"));
    ASSERT_NE(question, nullptr);
    question->findChild<QPushButton*>(QStringLiteral("confirm"))->click();
    // Waits for both the error and the root leaving the busy set, which together mean the move
    // back has finished.
    ASSERT_TRUE(waitUntil([&] { return screen->errorText().has_value() && screen->busyRoots().isEmpty(); }));
    // The write was attempted exactly once, from the old folder to the new one.
    EXPECT_EQ(replaced, QStringList{folder + " -> " + moved});
    EXPECT_EQ(*screen->errorText(), "Secure storage could not be written.");
    // The core, the page's list and the card all show the original folder again, and the id is
    // unchanged.
    ASSERT_EQ(bridge->listRoots().size(), 1);
    EXPECT_EQ(bridge->listRoots()[0].path, folder);
    EXPECT_EQ(screen->roots()[0].path, folder);
    EXPECT_EQ(visible<QLabel>(QStringLiteral("rootPath"))[0]->text(), folder);
    EXPECT_EQ(root.id, screen->roots()[0].id);
}

// While a change of folder waits for its write, neither a removal nor a pause can start on the root.
TEST_F(FolderSyncScreenTest, AChangeInProgressHoldsOffRemovalAndPause) {
    const QString folder = makeFolder("Home");
    const QString moved = makeFolder("Moved");
    bridge->registerRoot(folder);
    DesktopFolderSyncScreen::Options options;
    bool writing = false;
    // The write takes 400 ms, long enough to inspect the root while it is busy.
    options.replacePath = [&](QString, QString) -> QCoro::Task<> {
        writing = true;
        co_await QCoro::sleepFor(std::chrono::milliseconds(400));
        writing = false;
    };
    DesktopFolderSyncScreen* screen = open(bridge.get(), std::move(options));
    const SyncRootInfo root = screen->roots()[0];
    picks = {moved};
    visible<QToolButton>(QStringLiteral("changeFolder"))[0]->click();
    dialog(QStringLiteral("changeFolderDialog"))->findChild<QPushButton*>(QStringLiteral("confirm"))->click();
    // `writing` turns true once the change has reached its write.
    ASSERT_TRUE(waitUntil([&] { return writing; }));
    EXPECT_TRUE(screen->busyRoots().contains(root.id));
    EXPECT_FALSE(visible<QPushButton>(QStringLiteral("removeSyncFolder"))[0]->isEnabled());
    EXPECT_FALSE(visible<QCheckBox>(QStringLiteral("rootEnabled"))[0]->isEnabled());
    EXPECT_FALSE(visible<QToolButton>(QStringLiteral("changeFolder"))[0]->isEnabled());
    // Called all the same, they do nothing.
    screen->removeFolder(root);
    screen->toggle(root, false);
    QApplication::processEvents();
    // No removal question may have opened.
    for (QWidget* window : QApplication::topLevelWidgets()) {
        EXPECT_FALSE(window->objectName() == "removeFolderDialog" && window->isVisible());
    }
    // The root stays enabled in the core, so the toggle did nothing.
    EXPECT_TRUE(bridge->listRoots()[0].enabled);

    // When the write ends, the root leaves the busy set and the core holds the new folder.
    ASSERT_TRUE(waitUntil([&] { return screen->busyRoots().isEmpty(); }));
    ASSERT_EQ(bridge->listRoots().size(), 1);
    EXPECT_EQ(bridge->listRoots()[0].path, moved);
    EXPECT_FALSE(screen->errorText());
}

TEST_F(FolderSyncScreenTest, ARemovalThatTheServerRefusesShowsTheErrorAndDropsTheRoot) {
    const QString folder = makeFolder("Home");
    const SyncRootInfo root = bridge->registerRoot(folder);
    QList<QString> forgotten;
    DesktopFolderSyncScreen::Options options;
    // forgetFolder throws after recording which root it was asked to forget.
    options.forgetFolder = [&](SyncRootInfo gone) -> QCoro::Task<> {
        forgotten.append(gone.id);
        throw std::runtime_error("The server could not delete the shared folder.");
        co_return;
    };
    DesktopFolderSyncScreen* screen = open(bridge.get(), std::move(options));
    ASSERT_EQ(screen->roots().size(), 1);

    visible<QPushButton>(QStringLiteral("removeSyncFolder"))[0]->click();
    QWidget* question = dialog(QStringLiteral("removeFolderDialog"));
    ASSERT_NE(question, nullptr);
    question->findChild<QPushButton*>(QStringLiteral("confirm"))->click();
    // The removal completes even though forgetFolder threw: the root is gone from the core and
    // from the page, and the error is shown.
    ASSERT_TRUE(waitUntil([&] { return screen->busyRoots().isEmpty() && screen->errorText().has_value(); }));
    EXPECT_EQ(forgotten, QList<QString>{root.id});
    EXPECT_EQ(*screen->errorText(), "The server could not delete the shared folder.");
    EXPECT_TRUE(screen->roots().isEmpty());
    EXPECT_TRUE(bridge->listRoots().isEmpty());
    // The error banner appears once, after the list has been rebuilt.
    EXPECT_TRUE(
        waitUntil([&] { return visible<SyncPageErrorBanner>(QStringLiteral("errorBanner")).size() == 1; }));
}

TEST_F(FolderSyncScreenTest, ByteAmountsAndDisplayedPaths) {
    const struct {
        qint64 bytes;
        const char* shown;
    } amounts[] = {{0, "0 B"}, {1023, "1023 B"}, {1024, "1.0 KB"}, {1536, "1.5 KB"}, {1048576, "1.0 MB"}};
    // Below 1024 bytes the amount shows in bytes with no decimal; from 1024 up it uses one
    // decimal, so 1536 / 1024 gives 1.5 KB.
    for (const auto& amount : amounts) {
        EXPECT_EQ(DesktopFolderSyncScreen::formatBytes(amount.bytes), amount.shown) << amount.bytes;
    }
    // The Windows extended-length prefix "\\?\" is removed for display; other paths come back
    // unchanged.
    EXPECT_EQ(DesktopFolderSyncScreen::displayPath("\\\\?\\C:\\Data"), "C:\\Data");
    EXPECT_EQ(DesktopFolderSyncScreen::displayPath("/home/me/Data"), "/home/me/Data");
}

TEST_F(FolderSyncScreenTest, RootActionsOpenTheirPagesAndSavedSettingsReloadTheRoots) {
    registerSyncRootPages();
    const QString folder = makeFolder("Home");
    bridge->registerRoot(folder);
    QList<QWidget*> opened;
    DesktopFolderSyncScreen::Options options;
    // openPage only records the page it is handed, so the test deletes these pages at the end.
    options.openPage = [&](QWidget* opening) { opened.append(opening); };
    options.buildRootPage = rootPageBuilder(bridge.get());
    DesktopFolderSyncScreen* screen = open(bridge.get(), std::move(options));
    // Each action on the card opens one page, in this order.
    for (const char* action : {"selectiveSync", "fileVersions", "trash", "folderSettings"}) {
        visible<QToolButton>(QString::fromUtf8(action))[0]->click();
    }
    ASSERT_EQ(opened.size(), 4);
    EXPECT_EQ(opened[0]->metaObject()->className(), QByteArray("pelmar::DesktopSelectiveSyncScreen"));
    EXPECT_EQ(opened[1]->metaObject()->className(), QByteArray("pelmar::DesktopFileVersionsScreen"));
    EXPECT_EQ(opened[2]->metaObject()->className(), QByteArray("pelmar::TrashScreen"));
    auto* settings = qobject_cast<DesktopRootSettingsScreen*>(opened[3]);
    ASSERT_NE(settings, nullptr);
    // Without a device id the duplicate finder stays off.
    EXPECT_FALSE(visible<QToolButton>(QStringLiteral("duplicateFiles"))[0]->isEnabled());

    // The root is disabled through the bridge, outside the page; the page learns of it through the
    // settings page's saved signal.
    bridge->setRootEnabled(screen->roots().first().id, false);
    emit settings->saved();
    ASSERT_TRUE(waitUntil([&] { return !screen->roots().first().enabled; }));
    // A paused root shows its paused status and cannot be scanned, but it can still be switched
    // back on.
    ASSERT_TRUE(waitUntil([&] { return visible<QFrame>(QStringLiteral("statusPaused")).size() == 1; }));
    EXPECT_FALSE(visible<QPushButton>(QStringLiteral("scanFolder"))[0]->isEnabled());
    EXPECT_TRUE(visible<QCheckBox>(QStringLiteral("rootEnabled"))[0]->isEnabled());
    // The pages handed to openPage are deleted here.
    qDeleteAll(opened);
}

}  // namespace
}  // namespace pelmar

// The per-root sync pages (selective sync, file versions, trash) over the shipped sync core library
// on a scanned root in a temporary folder, driven through their controls and dialogs offscreen.
#include "test_support/widget_application.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QToolButton>
#include <QtTest/QTest>
#include <memory>

#include <sqlite3.h>

#include "bridge/tests/fake_sync_core/scripted_sync_core.h"
#include "home/desktop_screen_map.h"
#include "sync/desktop_file_versions_screen.h"
#include "sync/desktop_root_settings_screen.h"
#include "sync/desktop_selective_sync_screen.h"
#include "bridge/sync_core_bridge.h"
#include "sync/sync_root_page_parts.h"
#include "home/sync_root_pages.h"
#include "sync/trash_screen.h"
#include "test_support/dialog_queries.h"
#include "test_support/sync_core_scan.h"
#include "test_support/wait_until.h"
#include "widgets/progress_spinner.h"

namespace pelmar {
namespace {

using testing::waitUntil;

// Creates the parent folders, then replaces any existing content. A failed open is a fatal failure
// that returns from this helper only.
void writeFile(const QString& path, const QByteArray& content) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

// A scanned root "Home" of the real sync core in a temporary folder.
class SyncRootPagesTest : public ::testing::Test {
  protected:
    // The bridge keeps its index in the support folder, while the root Home sits in a separate
    // temporary folder. The folder is created empty and registered only by registerAndScan, so
    // each test first writes the files it needs.
    void SetUp() override {
        const QByteArray binDir = qgetenv("PELMAR_BIN_DIR");
        ASSERT_FALSE(binDir.isEmpty()) << "PELMAR_BIN_DIR names the program folder; ctest sets it";
        bridge = std::make_unique<SyncCoreBridge>(
            SyncCoreBridge::create(support.path(), QString::fromLocal8Bit(binDir)));
        folder = elsewhere.filePath("Home");
        ASSERT_TRUE(QDir().mkpath(folder));
    }

    // Closes every open top-level dialog so none stays behind for a later lookup by name, then
    // destroys the page while the bridge still exists.
    void TearDown() override {
        for (QWidget* window : QApplication::topLevelWidgets()) {
            if (qobject_cast<QDialog*>(window) != nullptr) {
                window->close();
            }
        }
        page.reset();
    }

    // The scan must report completed before anything else runs. configureSync then uses pc-1, the
    // same device id the tests pass to movePathsToTrash and as the local device.
    void registerAndScan() {
        rootId = bridge->registerRoot(folder).id;
        ASSERT_EQ(testing::scanToTheEnd(*bridge, rootId), "completed");
        bridge->configureSync(rootId, QStringLiteral("c1"), QStringLiteral("pc-1"));
    }

    // Records in the index that `deviceId` holds the current version of the root's file at `path`.
    void heldBy(const QString& path, const QString& deviceId) {
        // Writes straight into the library's SQLite index in the support folder. The 5000 ms busy
        // timeout lets the insert wait for a lock the library may hold.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(support.filePath(QStringLiteral("pelmar-index.sqlite3")).toUtf8().constData(), &db),
                  SQLITE_OK);
        sqlite3_busy_timeout(db, 5000);
        // Copies the item id, version and content hash of the root's entry at that path into a
        // replica row for the device, marked available and last seen at 0.
        const QByteArray sql =
            QStringLiteral("INSERT INTO sync_content_replicas (item_id, version, device_id, content_hash, status, "
                           "last_seen_at_ms) SELECT item_id, version, '%1', content_hash, 'available', 0 FROM "
                           "sync_entries WHERE root_id = '%2' AND relative_path = '%3'")
                .arg(deviceId, rootId, path)
                .toUtf8();
        const int written = sqlite3_exec(db, sql.constData(), nullptr, nullptr, nullptr);
        const int changes = sqlite3_changes(db);
        // The database is closed before the checks, so a failing assertion does not leave it open.
        sqlite3_close(db);
        ASSERT_EQ(written, SQLITE_OK);
        // Exactly one row must be written; zero means no entry in this root has that path.
        ASSERT_EQ(changes, 1) << path.toStdString();
    }

    // Hands ownership to page, deleting any page shown before, and gives every page the same 900
    // by 700 size. The typed pointer stays valid until the next show or reset.
    template <typename Page>
    Page* show(Page* created) {
        page.reset(created);
        page->resize(900, 700);
        page->show();
        return created;
    }

    // The dialog is looked up before answering so it can be checked as hidden afterwards. Failures
    // inside testing::answer stop the calling test.
    void answer(const QString& dialogName, const QString& button) {
        QDialog* open = testing::openDialog(dialogName);
        ASSERT_NO_FATAL_FAILURE(testing::answer(dialogName, button));
        ASSERT_FALSE(open->isVisible());
    }

    // Only the page's direct SnackBar children count, and the last one found gives the text; the
    // result is empty when there is none.
    QString snack() const {
        const auto bars = page->findChildren<SnackBar*>(QString(), Qt::FindDirectChildrenOnly);
        return bars.isEmpty() ? QString() : bars.last()->text();
    }

    // The visible widgets of that name, in layout order.
    template <typename Widget>
    QList<Widget*> visible(const QString& name) const {
        // isVisibleTo(page) drops widgets that are hidden themselves or sit under a hidden parent,
        // judged against the page rather than the screen.
        QList<Widget*> shown;
        for (Widget* widget : page->findChildren<Widget*>(name)) {
            if (widget->isVisibleTo(page.get())) {
                shown.append(widget);
            }
        }
        return shown;
    }

    QTemporaryDir support;
    QTemporaryDir elsewhere;
    std::unique_ptr<SyncCoreBridge> bridge;
    QString folder;
    QString rootId;
    std::unique_ptr<QWidget> page;
};

// --- Selective sync ---------------------------------------------------------------------------

QWidget* rowNamed(const QList<QWidget*>& rows, const QString& name) {
    // Returns the first row whose folderName label equals the name, or nullptr when no row
    // matches.
    for (QWidget* row : rows) {
        if (row->findChild<QLabel*>(QStringLiteral("folderName"))->text() == name) {
            return row;
        }
    }
    return nullptr;
}

void choose(QWidget* row, const char* value) {
    auto* button = row->findChild<QToolButton*>(QStringLiteral("folderMenu"));
    ASSERT_NE(button, nullptr);
    ASSERT_TRUE(button->isEnabled());
    // Menu items are matched by their data value, such as "excluded" or "remove", not by their
    // text. The first match is triggered, and no match fails the test.
    for (QAction* action : button->menu()->actions()) {
        if (action->data().toString() == QLatin1String(value)) {
            action->trigger();
            return;
        }
    }
    FAIL() << "no menu item " << value;
}

// rowIndent is checked at its edges: depths -1 and 0 both give 8, depth 1 gives 28, and depth 8
// gives 168, which depth 12 keeps. That fits 8 plus 20 per level, capped at level 8.
TEST(SelectiveSyncRowTest, IndentStopsAtLevelEightAndInheritedShowsBelowTheTop) {
    const struct {
        qint64 depth;
        int indent;
    } indents[] = {{-1, 8}, {0, 8}, {1, 28}, {8, 168}, {12, 168}};
    for (const auto& c : indents) {
        EXPECT_EQ(DesktopSelectiveSyncScreen::rowIndent(c.depth), c.indent) << c.depth;
    }
    // rowDetail is then read from one node that each step changes further.
    SelectiveSyncNode node;
    node.name = QStringLiteral("x");
    node.effectiveMode = SelectiveSyncMode::onlineOnly;
    // 1.2 GiB as a whole byte count, 1288490188, which the detail shows as 1.2 GB.
    node.totalSize = qint64(1.2 * 1024 * 1024 * 1024);
    node.depth = 2;
    // At depth 2 with no explicit mode, the effective mode is marked inherited, and the unset
    // local size shows as 0 B.
    EXPECT_EQ(DesktopSelectiveSyncScreen::rowDetail(node), "Online only (inherited) | 0 B local of 1.2 GB");
    node.depth = 0;
    // At depth 0 no inherited mark appears, and 1024 bytes is the first count shown in KB.
    node.effectiveMode = SelectiveSyncMode::excluded;
    node.localSize = 1024;
    EXPECT_EQ(DesktopSelectiveSyncScreen::rowDetail(node), "Excluded | 1.0 KB local of 1.2 GB");
    node.depth = 3;
    // With an explicit mode that matches the effective one there is no inherited mark, and 1023
    // bytes still shows in bytes.
    node.explicitMode = SelectiveSyncMode::included;
    node.effectiveMode = SelectiveSyncMode::included;
    node.localSize = 1023;
    EXPECT_EQ(DesktopSelectiveSyncScreen::rowDetail(node), "Stored locally | 1023 B local of 1.2 GB");
}

TEST_F(SyncRootPagesTest, SelectiveSyncChangesAFolderFromItsMenuAndClearsTheSelection) {
    // The tree has three folders: docs, docs/deep and music.
    writeFile(folder + "/docs/b.txt", "bravo");
    writeFile(folder + "/docs/deep/d.txt", "delta");
    writeFile(folder + "/music/m.txt", "mike");
    registerAndScan();
    auto* screen = show(new DesktopSelectiveSyncScreen(*bridge, rootId, QStringLiteral("Home")));
    EXPECT_EQ(screen->title(), "Home selective sync");
    ASSERT_TRUE(waitUntil([&] { return !screen->isLoading(); }));
    ASSERT_FALSE(screen->errorText()) << screen->errorText()->toStdString();
    QList<QWidget*> rows = visible<QWidget>(QStringLiteral("folderRow"));
    ASSERT_EQ(rows.size(), 3);
    QWidget* deep = rowNamed(rows, QStringLiteral("deep"));
    ASSERT_NE(deep, nullptr);
    // deep sits one level down, so its left margin is 8 + 20 = 28. Its 5 B are "delta", and its
    // mode is inherited from docs.
    EXPECT_EQ(deep->layout()->contentsMargins().left(), 28);
    EXPECT_EQ(deep->findChild<QLabel*>(QStringLiteral("folderDetail"))->text(),
              "Stored locally (inherited) | 5 B local of 5 B");
    // docs counts its whole subtree, 5 B of "bravo" plus 5 B of "delta", and shows no inherited
    // mark at the top level.
    EXPECT_EQ(
        rowNamed(rows, QStringLiteral("docs"))->findChild<QLabel*>(QStringLiteral("folderDetail"))->text(),
        "Stored locally | 10 B local of 10 B");

    // Tick two folders; "N selected" and the bulk bar follow.
    rowNamed(rows, QStringLiteral("docs"))->findChild<QCheckBox*>()->setChecked(true);
    rowNamed(rows, QStringLiteral("music"))->findChild<QCheckBox*>()->setChecked(true);
    // The screen's selection follows the check boxes, and the count label appears once something
    // is selected.
    ASSERT_EQ(screen->selection().size(), 2);
    ASSERT_EQ(visible<QLabel>(QStringLiteral("selectedCount")).size(), 1);
    EXPECT_EQ(visible<QLabel>(QStringLiteral("selectedCount"))[0]->text(), "2 selected");

    // One row's menu changes that folder only, and the whole selection goes.
    choose(rowNamed(visible<QWidget>(QStringLiteral("folderRow")), QStringLiteral("music")), "excluded");
    EXPECT_TRUE(screen->selection().isEmpty());
    EXPECT_EQ(snack(), "1 folder settings updated.");
    // The rows are fetched again before they are read; music now shows Excluded with its 4 B of
    // "mike".
    rows = visible<QWidget>(QStringLiteral("folderRow"));
    EXPECT_EQ(
        rowNamed(rows, QStringLiteral("music"))->findChild<QLabel*>(QStringLiteral("folderDetail"))->text(),
        "Excluded | 4 B local of 4 B");
    // docs keeps its stored-locally mode; only the prefix is checked here.
    EXPECT_TRUE(rowNamed(rows, QStringLiteral("docs"))
                    ->findChild<QLabel*>(QStringLiteral("folderDetail"))
                    ->text()
                    .startsWith("Stored locally | "));
    EXPECT_TRUE(visible<QLabel>(QStringLiteral("selectedCount")).isEmpty());

    // "Select all", then a bulk change of every folder.
    page->findChild<QToolButton*>(QStringLiteral("selectAll"))->click();
    // Select all takes every folder, deep included, so the count is three.
    EXPECT_EQ(screen->selection().size(), 3);
    visible<QToolButton>(QStringLiteral("bulkOnlineOnly"))[0]->click();
    EXPECT_TRUE(screen->selection().isEmpty());
    EXPECT_EQ(snack(), "3 folder settings updated.");
    // Checked against the library itself rather than the labels: every node of the root reads back
    // as online only.
    for (const SelectiveSyncNode& node : bridge->listSelectiveSync(rootId)) {
        EXPECT_EQ(node.effectiveMode, SelectiveSyncMode::onlineOnly) << node.name.toStdString();
    }
    // With nothing selected, the clear action is disabled.
    EXPECT_FALSE(page->findChild<QToolButton*>(QStringLiteral("clearSelection"))->isEnabled());
}

TEST_F(SyncRootPagesTest, RemoveLocalFilesAsksThenFreesTheCopiesAndDownloadNowQueuesThem) {
    // One folder holds 5 bytes and 7 bytes, so the tree has the single row docs with 12 B.
    writeFile(folder + "/docs/b.txt", "bravo");
    writeFile(folder + "/docs/c.txt", "charlie");
    registerAndScan();
    // The phone holds b.txt; c.txt is on this PC only, so freeing it would lose it.
    ASSERT_NO_FATAL_FAILURE(heldBy(QStringLiteral("docs/b.txt"), QStringLiteral("phone-1")));
    auto* screen = show(new DesktopSelectiveSyncScreen(*bridge, rootId, QStringLiteral("Home")));
    ASSERT_TRUE(waitUntil([&] { return !screen->isLoading(); }));
    ASSERT_EQ(visible<QWidget>(QStringLiteral("folderRow")).size(), 1);

    // Cancelling the question sends nothing.
    choose(visible<QWidget>(QStringLiteral("folderRow"))[0], "remove");
    // The question opens before anything is sent, and its text names the folder.
    QDialog* asked = testing::openDialog(QStringLiteral("removeLocalDialog"));
    ASSERT_NE(asked, nullptr);
    EXPECT_EQ(
        asked->findChild<QLabel*>(QStringLiteral("dialogText"))->text(),
        "docs will remain available from online replica devices. This does not delete the remote files.");
    answer(QStringLiteral("removeLocalDialog"), QStringLiteral("dialogCancel"));
    EXPECT_TRUE(QFile::exists(folder + "/docs/b.txt"));
    // After the cancel, the file is still on disk and the folder's mode is still included.
    EXPECT_EQ(bridge->listSelectiveSync(rootId)[0].effectiveMode, SelectiveSyncMode::included);

    choose(visible<QWidget>(QStringLiteral("folderRow"))[0], "remove");
    answer(QStringLiteral("removeLocalDialog"), QStringLiteral("removeLocally"));
    // The removal finishes later, so the test waits for the snack bar and prints any error text if
    // it never comes.
    ASSERT_TRUE(waitUntil([&] { return !snack().isEmpty(); }))
        << screen->errorText().value_or("").toStdString();
    // b.txt is freed because phone-1 holds it, which gives 1 file and 5 B. c.txt is kept because
    // no other device holds it.
    EXPECT_EQ(snack(), "1 files removed locally, 5 B reclaimed, 1 kept: no other device holds them.");
    EXPECT_FALSE(QFile::exists(folder + "/docs/b.txt"));
    EXPECT_TRUE(QFile::exists(folder + "/docs/c.txt"));
    // The folder becomes online only and keeps 7 B of its 12, the bytes of "charlie".
    EXPECT_EQ(visible<QLabel>(QStringLiteral("folderDetail"))[0]->text(), "Online only | 7 B local of 12 B");

    // "Download now" keeps the folder on this PC again, which asks the peers for the freed file.
    choose(visible<QWidget>(QStringLiteral("folderRow"))[0], "download");
    // Download now sets the folder back to included and reports the one freed file as queued.
    EXPECT_EQ(snack(), "1 files queued for download.");
    EXPECT_EQ(bridge->listSelectiveSync(rootId)[0].effectiveMode, SelectiveSyncMode::included);
}

TEST_F(SyncRootPagesTest, SelectiveSyncFailureKeepsTheSelectionAndAnEmptyTreeSaysSo) {
    writeFile(folder + "/docs/b.txt", "bravo");
    registerAndScan();
    auto* screen = show(new DesktopSelectiveSyncScreen(*bridge, rootId, QStringLiteral("Home")));
    ASSERT_TRUE(waitUntil([&] { return !screen->isLoading(); }));
    page->findChild<QToolButton*>(QStringLiteral("selectAll"))->click();
    ASSERT_EQ(screen->selection().size(), 1);

    // The root goes behind the page's back: the update fails, the rows and the selection stay.
    bridge->removeRoot(rootId);
    visible<QToolButton>(QStringLiteral("bulkExclude"))[0]->click();
    ASSERT_TRUE(screen->errorText());
    // The failed update leaves the screen idle, with the selection and the row as they were. Its
    // message appears in exactly one visible error label.
    EXPECT_FALSE(screen->isBusy());
    EXPECT_EQ(screen->selection().size(), 1);
    EXPECT_EQ(visible<QWidget>(QStringLiteral("folderRow")).size(), 1);
    ASSERT_EQ(visible<QLabel>(QStringLiteral("errorText")).size(), 1);
    EXPECT_EQ(visible<QLabel>(QStringLiteral("errorText"))[0]->text(), *screen->errorText());
    // Dismissing clears both the screen's error and the label.
    visible<QToolButton>(QStringLiteral("dismissError"))[0]->click();
    EXPECT_FALSE(screen->errorText());
    EXPECT_TRUE(visible<QLabel>(QStringLiteral("errorText")).isEmpty());

    // A root without subfolders.
    QTemporaryDir flat;
    writeFile(flat.filePath("only.txt"), "x");
    const QString flatRoot = bridge->registerRoot(flat.path()).id;
    ASSERT_EQ(testing::scanToTheEnd(*bridge, flatRoot), "completed");
    // show replaces the page, so the first screen is deleted here and its pointer is not used
    // again.
    auto* empty = show(new DesktopSelectiveSyncScreen(*bridge, flatRoot, QStringLiteral("Flat")));
    ASSERT_TRUE(waitUntil([&] { return !empty->isLoading(); }));
    // A root that has a file but no subfolder shows the empty text and offers nothing to select.
    ASSERT_EQ(visible<QLabel>(QStringLiteral("emptyText")).size(), 1);
    EXPECT_EQ(visible<QLabel>(QStringLiteral("emptyText"))[0]->text(),
              "No indexed subfolders are available.");
    EXPECT_FALSE(page->findChild<QToolButton*>(QStringLiteral("selectAll"))->isEnabled());
}

// --- File versions ----------------------------------------------------------------------------

TEST(FileVersionsFormatTest, SizesTimesAndDetails) {
    // Sizes step by 1024, with one decimal above bytes. GB is the largest unit, so 5 TiB (5 << 40)
    // shows as 5120.0 GB.
    const struct {
        qint64 bytes;
        const char* text;
    } sizes[] = {{0, "0 B"},          {1023, "1023 B"},       {1024, "1.0 KB"},        {1536, "1.5 KB"},
                 {1048576, "1.0 MB"}, {1073741824, "1.0 GB"}, {5LL << 40, "5120.0 GB"}};
    for (const auto& c : sizes) {
        EXPECT_EQ(DesktopFileVersionsScreen::formatSize(c.bytes), c.text) << c.bytes;
    }
    // formatTime shows local time to the second and drops the 450 ms.
    const QDateTime local(QDate(2025, 3, 4), QTime(9, 5, 7, 450));
    EXPECT_EQ(DesktopFileVersionsScreen::formatTime(Timestamp::fromQDateTime(local)), "2025-03-04 09:05:07");

    FileVersionInfo version;
    version.version = 3;
    version.relativePath = QStringLiteral("a/b.txt");
    version.contentHash = QStringLiteral("abc");
    version.sizeBytes = 1536;
    version.createdAt = Timestamp::fromQDateTime(local);
    version.storageKind = QStringLiteral("nas");
    // details gives seven lines. With no modifying device it says Unknown device, and with no
    // storage device, Stored on shows the storage kind, nas.
    EXPECT_EQ(DesktopFileVersionsScreen::details(version),
              "Path: a/b.txt\nVersion: 3\nCreated: 2025-03-04 09:05:07\nModified by: Unknown device\n"
              "Size: 1.5 KB\nHash: abc\nStored on: nas");
    // Once set, the device ids take those places in the text.
    version.modifiedDeviceId = QStringLiteral("pc-2");
    version.storageDeviceId = QStringLiteral("disk-9");
    EXPECT_TRUE(
        DesktopFileVersionsScreen::details(version).endsWith("Modified by: pc-2\nSize: 1.5 KB\nHash: "
                                                             "abc\nStored on: disk-9"));
    // People read the devices' names; the ids stay in the data.
    const auto names = [](const QString& id) {
        // The lookup maps pc-2 to Laptop and every other id to Home NAS, so disk-9 shows as Home
        // NAS.
        return id == QLatin1String("pc-2") ? QStringLiteral("Laptop") : QStringLiteral("Home NAS");
    };
    EXPECT_TRUE(DesktopFileVersionsScreen::details(version, names)
                    .endsWith("Modified by: Laptop\nSize: 1.5 KB\nHash: abc\nStored on: Home NAS"));
}

TEST_F(SyncRootPagesTest, FileVersionRestoreNamesThePathTheCoreRestoredTo) {
    writeFile(folder + "/a/b.txt", "first");
    registerAndScan();
    // Trashing the file keeps its content as a version; the trash then gives the file back.
    ASSERT_EQ(bridge->movePathsToTrash(rootId, {QStringLiteral("a/b.txt")}, QStringLiteral("pc-1")), 1);
    // The restore must complete one item and the file must be back on disk before the page opens.
    // Exactly one version exists then, and its number is read from the library rather than
    // assumed.
    ASSERT_EQ(bridge->restoreTrashEntry(rootId, bridge->listTrash(rootId)[0].id).completed, 1);
    ASSERT_TRUE(QFile::exists(folder + "/a/b.txt"));
    const QList<FileVersionInfo> versions = bridge->listFileVersions(rootId);
    ASSERT_EQ(versions.size(), 1);

    auto* screen = show(new DesktopFileVersionsScreen(*bridge, rootId, QStringLiteral("Home")));
    EXPECT_EQ(screen->title(), "Home versions");
    ASSERT_TRUE(waitUntil([&] { return !screen->isLoading(); }));
    ASSERT_EQ(visible<QWidget>(QStringLiteral("versionRow")).size(), 1);
    EXPECT_EQ(visible<QLabel>(QStringLiteral("versionPath"))[0]->text(), "a/b.txt");
    // The detail starts with the version number and the 5 B of "first"; the rest of the text is
    // not checked.
    EXPECT_TRUE(visible<QLabel>(QStringLiteral("versionDetail"))[0]->text().startsWith(
        QStringLiteral("Version %1 | 5 B | ").arg(versions[0].version)));

    // Cancel sends nothing.
    visible<QToolButton>(QStringLiteral("restoreVersion"))[0]->click();
    QDialog* asked = testing::openDialog(QStringLiteral("restoreVersionDialog"));
    ASSERT_NE(asked, nullptr);
    EXPECT_TRUE(
        asked->findChild<QLabel*>(QStringLiteral("dialogText"))
            ->text()
            .startsWith(
                QStringLiteral("a/b.txt\nVersion %1\n\nReplacing preserves").arg(versions[0].version)));
    answer(QStringLiteral("restoreVersionDialog"), QStringLiteral("dialogCancel"));
    // After the cancel, the library still lists only the one version.
    EXPECT_EQ(bridge->listFileVersions(rootId).size(), 1);

    // Replacing restores over the file; the current content became a version of its own.
    writeFile(folder + "/a/b.txt", "second");
    visible<QToolButton>(QStringLiteral("restoreVersion"))[0]->click();
    answer(QStringLiteral("restoreVersionDialog"), QStringLiteral("restoreReplace"));
    ASSERT_TRUE(waitUntil([&] { return !snack().isEmpty(); }));
    EXPECT_EQ(snack(), "Restored to a/b.txt.");
    QFile restored(folder + "/a/b.txt");
    ASSERT_TRUE(restored.open(QIODevice::ReadOnly));
    // The file holds "first" again. The page lists as many rows as the library has versions: at
    // least the old one plus the one made from "second".
    EXPECT_EQ(restored.readAll(), "first");
    EXPECT_EQ(visible<QWidget>(QStringLiteral("versionRow")).size(), bridge->listFileVersions(rootId).size());
    EXPECT_GE(visible<QWidget>(QStringLiteral("versionRow")).size(), 2);

    // As a new file the message names the core's new path, not the row's.
    QWidget* firstRow = nullptr;
    // Row order is not relied on; the original version's row is found by its versionId property.
    for (QWidget* row : visible<QWidget>(QStringLiteral("versionRow"))) {
        if (row->property("versionId").toString() == versions[0].id) {
            firstRow = row;
        }
    }
    ASSERT_NE(firstRow, nullptr);
    firstRow->findChild<QToolButton*>(QStringLiteral("restoreVersion"))->click();
    answer(QStringLiteral("restoreVersionDialog"), QStringLiteral("restoreAsNewFile"));
    // Waits for any text other than the earlier replace message, which snack() could otherwise
    // still return.
    ASSERT_TRUE(waitUntil([&] { return snack() != "Restored to a/b.txt."; }));
    // The new name puts " (version N)" before the extension, so a/b.txt becomes a/b (version
    // N).txt, and the message names that path.
    EXPECT_EQ(snack(), QStringLiteral("Restored to a/b (version %1).txt.").arg(versions[0].version));
    EXPECT_TRUE(QFile::exists(folder + QStringLiteral("/a/b (version %1).txt").arg(versions[0].version)));

    // A restore that fails shows its message after the rows, which stay.
    const int shown = visible<QWidget>(QStringLiteral("versionRow")).size();
    // With the root removed behind the page the restore fails, and the row count taken just before
    // must not change.
    bridge->removeRoot(rootId);
    visible<QToolButton>(QStringLiteral("restoreVersion"))[0]->click();
    answer(QStringLiteral("restoreVersionDialog"), QStringLiteral("restoreReplace"));
    ASSERT_TRUE(waitUntil([&] { return screen->errorText().has_value(); }));
    EXPECT_EQ(visible<QWidget>(QStringLiteral("versionRow")).size(), shown);
    EXPECT_EQ(visible<QLabel>(QStringLiteral("errorText"))[0]->text(), *screen->errorText());

    // The details dialog shows the seven lines and sends nothing.
    visible<QToolButton>(QStringLiteral("compareVersion"))[0]->click();
    QDialog* details = testing::openDialog(QStringLiteral("versionDetailsDialog"));
    ASSERT_NE(details, nullptr);
    // Seven lines hold six line breaks, and closing the dialog sends nothing.
    EXPECT_EQ(details->findChild<QLabel*>(QStringLiteral("detailsText"))->text().count('\n'), 6);
    answer(QStringLiteral("versionDetailsDialog"), QStringLiteral("detailsClose"));
}

TEST_F(SyncRootPagesTest, AnEmptyVersionListShowsOneRowAndNoError) {
    writeFile(folder + "/a.txt", "alpha");
    registerAndScan();
    auto* screen = show(new DesktopFileVersionsScreen(*bridge, rootId, QStringLiteral("Home")));
    ASSERT_TRUE(waitUntil([&] { return !screen->isLoading(); }));
    EXPECT_FALSE(screen->errorText());
    // An empty list shows one placeholder row, no version rows and no error.
    EXPECT_EQ(visible<QWidget>(QStringLiteral("noVersionsRow")).size(), 1);
    EXPECT_TRUE(visible<QWidget>(QStringLiteral("versionRow")).isEmpty());
    EXPECT_TRUE(visible<QLabel>(QStringLiteral("errorText")).isEmpty());
}

// --- Trash ------------------------------------------------------------------------------------

TEST(TrashFormatTest, TimesAreLocalWithPaddedFields) {
    // Times are local and shown to the minute; 09:05:59 gives 09:05, so the seconds are cut rather
    // than rounded.
    const QDateTime local(QDate(2025, 3, 7), QTime(9, 5, 59));
    EXPECT_EQ(TrashScreen::formatTime(local.toMSecsSinceEpoch()), "2025-03-07 09:05");
}

TEST_F(SyncRootPagesTest, TrashRestoresTheSelectionAndAReloadDropsVanishedIds) {
    // Each file holds its own name as content, and each goes to the trash in a call of its own.
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
        writeFile(folder + "/" + name, name);
    }
    registerAndScan();
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
        ASSERT_EQ(bridge->movePathsToTrash(rootId, {QString::fromUtf8(name)}, QStringLiteral("pc-1")), 1);
    }
    auto* screen = show(new TrashScreen(*bridge, rootId));
    ASSERT_TRUE(waitUntil([&] { return !screen->isLoading(); }));
    ASSERT_FALSE(screen->errorText()) << screen->errorText()->toStdString();
    // The retention label comes from the library's trash policy, here 30 days.
    EXPECT_EQ(visible<QLabel>(QStringLiteral("trashRetention"))[0]->text(), "30-day retention");
    const QList<TrashItemInfo> entries = screen->entries();
    ASSERT_EQ(entries.size(), 3);
    // The restore-selected action stays hidden while nothing is selected.
    EXPECT_FALSE(
        page->findChild<QToolButton*>(QStringLiteral("trashRestoreSelected"))->isVisibleTo(page.get()));

    // The check box and a click on the card both tick.
    QList<QWidget*> cards = visible<QWidget>(QStringLiteral("trashEntry"));
    ASSERT_EQ(cards.size(), 3);
    cards[2]->findChild<QCheckBox*>(QStringLiteral("trashEntryTick"))->setChecked(true);
    // The click lands near the top centre of the card, 4 px down, rather than on its check box.
    QTest::mouseClick(cards[0], Qt::LeftButton, {}, QPoint(cards[0]->width() / 2, 4));
    // The selection keeps the order of ticking, so card 2 comes before card 0.
    ASSERT_EQ(screen->selection(), (QStringList{entries[2].id, entries[0].id}));
    page->findChild<QToolButton*>(QStringLiteral("trashRestoreSelected"))->click();
    EXPECT_FALSE(screen->errorText());
    EXPECT_EQ(snack(), "2 item(s) restored.");
    EXPECT_TRUE(QFile::exists(folder + "/" + entries[0].originalRelativePath));
    EXPECT_TRUE(QFile::exists(folder + "/" + entries[2].originalRelativePath));
    EXPECT_TRUE(screen->selection().isEmpty());
    // Both restored files are back at their original paths, the selection is empty, and one entry
    // remains.
    ASSERT_EQ(screen->entries().size(), 1);

    // The last item is deleted elsewhere while ticked here: a reload drops it from the selection and
    // the selection actions go.
    screen->toggleSelected(entries[1].id);
    ASSERT_TRUE(
        page->findChild<QToolButton*>(QStringLiteral("trashDeleteSelected"))->isVisibleTo(page.get()));
    // The delete goes through the bridge, behind the page, so the page still shows and selects the
    // entry until the refresh.
    ASSERT_EQ(bridge->permanentlyDeleteTrash(rootId, {entries[1].id}).completed, 1);
    page->findChild<QToolButton*>(QStringLiteral("refresh"))->click();
    EXPECT_TRUE(screen->entries().isEmpty());
    EXPECT_TRUE(screen->selection().isEmpty());
    EXPECT_FALSE(
        page->findChild<QToolButton*>(QStringLiteral("trashRestoreSelected"))->isVisibleTo(page.get()));
    EXPECT_FALSE(
        page->findChild<QToolButton*>(QStringLiteral("trashDeleteSelected"))->isVisibleTo(page.get()));
    EXPECT_EQ(visible<QWidget>(QStringLiteral("trashEmptyState")).size(), 1);
}

// The core cannot be made to fail half-way through a run, so the scripted stand-in answers here.
TEST_F(SyncRootPagesTest, TrashSelectionRestoreGoesInListOrderAndStopsAtTheFirstFailure) {
    // ScriptedSyncCore is one shared instance. It is reset before use and again at the end, so
    // scripted replies do not leak into another test.
    testing::ScriptedSyncCore& core = testing::ScriptedSyncCore::instance();
    core.reset();
    // A second bridge over the scripted library, with its own data folder inside the support
    // folder.
    const SyncCoreBridge scripted =
        SyncCoreBridge::create(support.filePath("scripted"), testing::kScriptedLibraryFolder);
    // Builds one trash record as JSON with the given id and path. The item id is "i-" plus the id,
    // and every record is a restorable file.
    const auto item = [](const char* id, const char* path) {
        return QStringLiteral(R"({"id":"%1","itemId":"i-%1","version":1,"entityKind":"file",)"
                              R"("originalRelativePath":"%2","deletedByDeviceId":"pc-1","deletedAtMs":0,)"
                              R"("expiresAtMs":0,"sizeBytes":1,"deletionSource":"user","status":"active",)"
                              R"("restorable":true})")
            .arg(QLatin1String(id), QLatin1String(path));
    };
    core.setActionReply("getTrashPolicy", R"({"ok":true,"data":{"rootId":"r1","activeRetentionDays":7}})");
    const QByteArray list = QStringLiteral(R"({"ok":true,"data":{"items":[%1,%2,%3]}})")
                                .arg(item("t1", "a.txt"), item("t2", "b.txt"), item("t3", "c.txt"))
                                .toUtf8();
    core.setActionReply("listTrash", list.constData());
    core.setActionReply(
        "restoreTrashEntry",
        R"({"ok":true,"data":{"requested":1,"completed":1,"failed":0,"restoredPaths":["x"]}})");
    auto* screen = show(new TrashScreen(scripted, QStringLiteral("r1")));
    ASSERT_TRUE(waitUntil([&] { return !screen->isLoading(); }));
    EXPECT_EQ(visible<QLabel>(QStringLiteral("trashRetention"))[0]->text(), "7-day retention");
    // Ticked in the order t3, t1, t2, unlike the list order t1, t2, t3.
    for (const char* id : {"t3", "t1", "t2"}) {
        screen->toggleSelected(QString::fromUtf8(id));
    }
    // The number of list requests so far, used to count the reloads the failed run causes.
    const qsizetype listsBefore = core.requestsOf("listTrash").size();

    // The two pushed replies answer the restore requests in turn: t1 succeeds and t2 gets the
    // io_error reply.
    core.pushReply(R"({"ok":true,"data":{"requested":1,"completed":1,"failed":0,"restoredPaths":["x"]}})");
    core.pushReply(R"({"ok":false,"error":{"code":"io_error","message":"The disk is full."}})");
    // t1 is restored before t2 fails: the trash no longer lists it.
    const QByteArray remaining = QStringLiteral(R"({"ok":true,"data":{"items":[%1,%2]}})")
                                     .arg(item("t2", "b.txt"), item("t3", "c.txt"))
                                     .toUtf8();
    // The list reply is changed before the click, so the reload after the failure sees t1 gone.
    core.setActionReply("listTrash", remaining.constData());
    page->findChild<QToolButton*>(QStringLiteral("trashRestoreSelected"))->click();

    QStringList asked;
    for (const QJsonObject& request : core.requestsOf("restoreTrashEntry")) {
        asked.append(request.value(QStringLiteral("trashRecordId")).toString());
    }
    // Requests go in list order, not selection order, and stop at the first failure, so t3 is
    // never asked.
    EXPECT_EQ(asked, (QStringList{"t1", "t2"}));
    EXPECT_EQ(screen->errorText(), "The disk is full.");
    ASSERT_EQ(visible<SyncPageErrorBanner>(QStringLiteral("errorBanner")).size(), 1);
    EXPECT_EQ(visible<SyncPageErrorBanner>(QStringLiteral("errorBanner"))[0]->text(), "The disk is full.");
    // The failed run reloads: the restored item leaves the list and the selection, so a retry does
    // not fail on it again.
    EXPECT_EQ(core.requestsOf("listTrash").size(), listsBefore + 1);
    // t1 leaves the selection and the others keep their ticking order, t3 then t2. The entries
    // follow the list, t2 then t3.
    EXPECT_EQ(screen->selection(), (QStringList{"t3", "t2"}));
    QStringList listed;
    for (const TrashItemInfo& entry : screen->entries()) {
        listed.append(entry.id);
    }
    EXPECT_EQ(listed, (QStringList{"t2", "t3"}));
    EXPECT_FALSE(screen->isBusy());
    EXPECT_TRUE(page->findChild<QToolButton*>(QStringLiteral("refresh"))->isEnabled());
    // The page is destroyed while the local scripted bridge it was built on still exists, and then
    // the shared script is cleared.
    page.reset();
    core.reset();
}

// Each row names the device that deleted the item as people know it, and speaks of "other items"
// only where its deletion took others with it.
TEST_F(SyncRootPagesTest, TrashRowsNameTheDeletingDeviceAndABatchOnlyWithOthers) {
    testing::ScriptedSyncCore& core = testing::ScriptedSyncCore::instance();
    core.reset();
    const SyncCoreBridge scripted =
        SyncCoreBridge::create(support.filePath("scripted"), testing::kScriptedLibraryFolder);
    // Record builder with a batch id and a deleting device; the path is the id plus .txt.
    const auto item = [](const char* id, const char* batch, const char* device) {
        return QStringLiteral(R"({"id":"%1","itemId":"i-%1","version":1,"entityKind":"file",)"
                              R"("originalRelativePath":"%1.txt","deletedByDeviceId":"%3","deletedAtMs":0,)"
                              R"("expiresAtMs":0,"sizeBytes":1,"deletionSource":"user","status":"active",)"
                              R"("restorable":true,"deletionBatchId":"%2"})")
            .arg(QLatin1String(id), QLatin1String(batch), QLatin1String(device));
    };
    core.setActionReply("getTrashPolicy", R"({"ok":true,"data":{"rootId":"r1","activeRetentionDays":7}})");
    const QByteArray list = QStringLiteral(R"({"ok":true,"data":{"items":[%1,%2,%3]}})")
                                .arg(item("t1", "b1", "windows-hp3v1gjb8y"), item("t2", "b1", "windows-hp3v1gjb8y"),
                                     item("t3", "b2", "android-unknown"))
                                .toUtf8();
    core.setActionReply("listTrash", list.constData());
    // Gives a name for the one known device and shows any other id as it is.
    const auto names = [](const QString& id) {
        return id == QLatin1String("windows-hp3v1gjb8y") ? QStringLiteral("Office PC") : id;
    };
    auto* screen = show(new TrashScreen(scripted, QStringLiteral("r1"), names));
    ASSERT_TRUE(waitUntil([&] { return !screen->isLoading(); }));
    const struct {
        const char* path;
        const char* deletedBy;
        bool together;
    } cases[] = {
        {"t1.txt", "Deleted by Office PC", true},
        {"t2.txt", "Deleted by Office PC", true},
        {"t3.txt", "Deleted by android-unknown", false},
    };
    // Cards are matched by their path label, so card order is not relied on.
    const QList<QWidget*> cards = visible<QWidget>(QStringLiteral("trashEntry"));
    ASSERT_EQ(cards.size(), 3);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto card = std::find_if(cards.begin(), cards.end(), [&](QWidget* shown) {
            return shown->findChild<QLabel*>(QStringLiteral("trashEntryPath"))->text() == QLatin1String(c.path);
        });
        ASSERT_NE(card, cards.end());
        const QString detail = (*card)->findChild<QLabel*>(QStringLiteral("trashEntryDetail"))->text();
        EXPECT_TRUE(detail.startsWith(QLatin1String(c.deletedBy))) << detail.toStdString();
        // t1 and t2 share batch b1, so each carries the suffix and a batch-restore action. t3 is
        // alone in b2 and has neither.
        EXPECT_EQ(detail.endsWith(" · Deleted together with other items"), c.together) << detail.toStdString();
        QMenu* menu = (*card)->findChild<QToolButton*>(QStringLiteral("trashActions"))->menu();
        EXPECT_EQ(menu->findChild<QAction*>(QStringLiteral("trashRestoreBatch")) != nullptr, c.together);
    }
    // Same order as above: the page goes before the local scripted bridge, then the script is
    // cleared.
    page.reset();
    core.reset();
}

TEST_F(SyncRootPagesTest, TrashDeletesForGoodOnlyAfterAnExplicitYes) {
    writeFile(folder + "/a.txt", "alpha");
    writeFile(folder + "/b.txt", "bravo");
    registerAndScan();
    // Both files go to the trash in one call, which must report 2 moved.
    ASSERT_EQ(bridge->movePathsToTrash(rootId, {QStringLiteral("a.txt"), QStringLiteral("b.txt")},
                                       QStringLiteral("pc-1")),
              2);
    auto* screen = show(new TrashScreen(*bridge, rootId));
    ASSERT_TRUE(waitUntil([&] { return !screen->isLoading(); }));
    for (QWidget* card : visible<QWidget>(QStringLiteral("trashEntry"))) {
        // One call, one batch: each card says so.
        EXPECT_TRUE(card->findChild<QLabel*>(QStringLiteral("trashEntryDetail"))
                        ->text()
                        .endsWith(" · Deleted together with other items"));
        // Cards carry their record id in the trashRecordId property, so toggling each card selects
        // both items.
        screen->toggleSelected(card->property("trashRecordId").toString());
    }
    ASSERT_EQ(screen->selection().size(), 2);

    // The dialog is dismissed twice without a yes: once with its cancel button, and once, for the
    // empty name, by closing it.
    for (const char* dismiss : {"dialogCancel", ""}) {
        page->findChild<QToolButton*>(QStringLiteral("trashDeleteSelected"))->click();
        QDialog* asked = testing::openDialog(QStringLiteral("trashDeleteDialog"));
        ASSERT_NE(asked, nullptr);
        EXPECT_EQ(asked->findChild<QLabel*>(QStringLiteral("dialogText"))->text(),
                  "2 item(s) cannot be restored after deletion.");
        if (*dismiss) {
            answer(QStringLiteral("trashDeleteDialog"), QString::fromUtf8(dismiss));
        } else {
            asked->close();
            // A lookup with no wait must find no dialog left open after the close.
            ASSERT_EQ(testing::openDialog(QStringLiteral("trashDeleteDialog"), 0), nullptr);
        }
        // Pending events run before the checks, so a request queued by the dismissal would show in
        // the trash count. The trash and the selection must still hold two.
        QCoreApplication::processEvents();
        EXPECT_EQ(bridge->listTrash(rootId).size(), 2);
        EXPECT_EQ(screen->selection().size(), 2);
    }

    page->findChild<QToolButton*>(QStringLiteral("trashDeleteSelected"))->click();
    answer(QStringLiteral("trashDeleteDialog"), QStringLiteral("trashDeleteConfirm"));
    ASSERT_TRUE(waitUntil([&] { return !snack().isEmpty(); }));
    // After the yes, both items are gone for good, and the selection and its delete action go. The
    // empty state shows while the retention label stays.
    EXPECT_EQ(snack(), "2 item(s) permanently deleted.");
    EXPECT_TRUE(screen->selection().isEmpty());
    EXPECT_FALSE(
        page->findChild<QToolButton*>(QStringLiteral("trashDeleteSelected"))->isVisibleTo(page.get()));
    EXPECT_EQ(visible<QWidget>(QStringLiteral("trashEmptyState")).size(), 1);
    EXPECT_EQ(visible<QLabel>(QStringLiteral("trashRetention")).size(), 1);
}

TEST_F(SyncRootPagesTest, TrashMenuOffersWhatTheItemAllowsAndRestoresAFolder) {
    writeFile(folder + "/docs/b.txt", "bravo");
    writeFile(folder + "/c.txt", "charlie");
    registerAndScan();
    // Trashing docs takes its file b.txt with it, and the call counts one moved path.
    ASSERT_EQ(bridge->movePathsToTrash(rootId, {QStringLiteral("docs")}, QStringLiteral("pc-1")), 1);
    auto* screen = show(new TrashScreen(*bridge, rootId));
    ASSERT_TRUE(waitUntil([&] { return !screen->isLoading(); }));
    QWidget* docs = nullptr;
    for (QWidget* card : visible<QWidget>(QStringLiteral("trashEntry"))) {
        if (card->findChild<QLabel*>(QStringLiteral("trashEntryPath"))->text() == "docs") {
            docs = card;
        }
    }
    ASSERT_NE(docs, nullptr);
    QMenu* menu = docs->findChild<QToolButton*>(QStringLiteral("trashActions"))->menu();
    QStringList offered;
    for (QAction* action : menu->actions()) {
        // The menu is read in order, with "-" standing for a separator.
        offered.append(action->isSeparator() ? QStringLiteral("-") : action->objectName());
    }
    // The folder's deletion took its file with it: the batch is offered.
    EXPECT_EQ(offered, (QStringList{"trashRestore", "trashRestoreBatch", "trashRestoreFolder", "-",
                                    "trashDeletePermanently"}));
    // Restore folder brings back the folder and its file; the count in the message is not checked.
    menu->findChild<QAction*>(QStringLiteral("trashRestoreFolder"))->trigger();
    ASSERT_TRUE(waitUntil([&] { return !snack().isEmpty(); }));
    EXPECT_TRUE(snack().endsWith(" item(s) restored.")) << snack().toStdString();
    EXPECT_TRUE(QFile::exists(folder + "/docs/b.txt"));

    // A file from a trash of its own offers no folder restore.
    ASSERT_EQ(bridge->movePathsToTrash(rootId, {QStringLiteral("c.txt")}, QStringLiteral("pc-1")), 1);
    // The refresh reloads the list so the new entry for c.txt appears.
    page->findChild<QToolButton*>(QStringLiteral("refresh"))->click();
    bool sawFile = false;
    for (QWidget* card : visible<QWidget>(QStringLiteral("trashEntry"))) {
        if (card->findChild<QLabel*>(QStringLiteral("trashEntryPath"))->text() == "c.txt") {
            sawFile = true;
            QMenu* fileMenu = card->findChild<QToolButton*>(QStringLiteral("trashActions"))->menu();
            EXPECT_EQ(fileMenu->findChild<QAction*>(QStringLiteral("trashRestoreFolder")), nullptr);
            EXPECT_TRUE(fileMenu->findChild<QAction*>(QStringLiteral("trashRestore"))->isEnabled());
        }
    }
    // Makes sure the loop above found the c.txt card at all.
    EXPECT_TRUE(sawFile);
}

// --- Root settings ----------------------------------------------------------------------------

CloudDevice device(const char* id, const char* name, const char* status) {
    // Every device made here is on android; only the id, name and online status differ.
    CloudDevice d;
    d.devicePublicId = QString::fromUtf8(id);
    d.displayName = QString::fromUtf8(name);
    d.platform = QStringLiteral("android");
    d.onlineStatus = QString::fromUtf8(status);
    return d;
}

// The presets are 0 and 1, 5, 10 and 50 MiB/s. A current limit that is not a preset goes into its
// sorted place, while none or a preset leaves the list as it is.
TEST(RootSettingsSpeedTest, TheCurrentLimitJoinsThePresetsInOrder) {
    const struct {
        std::optional<qint64> current;
        QList<qint64> limits;
    } cases[] = {{std::nullopt, {0, 1048576, 5242880, 10485760, 52428800}},
                 {5242880, {0, 1048576, 5242880, 10485760, 52428800}},
                 {1500000, {0, 1048576, 1500000, 5242880, 10485760, 52428800}},
                 {100, {0, 100, 1048576, 5242880, 10485760, 52428800}}};
    for (const auto& c : cases) {
        EXPECT_EQ(DesktopRootSettingsScreen::displayedSpeedLimits(c.current), c.limits);
    }
    EXPECT_EQ(DesktopRootSettingsScreen::speedLimitLabel(0), "Unlimited");
    // Labels use whole MiB per second, so 100 B/s shows as 0 MB/s and 1500000 as 1 MB/s; 0 reads
    // Unlimited.
    EXPECT_EQ(DesktopRootSettingsScreen::speedLimitLabel(100), "0 MB/s");
    EXPECT_EQ(DesktopRootSettingsScreen::speedLimitLabel(1500000), "1 MB/s");
    EXPECT_EQ(DesktopRootSettingsScreen::speedLimitLabel(52428800), "50 MB/s");
}

TEST_F(SyncRootPagesTest, RootSettingsWriteBackWhatTheyReadThroughTheForm) {
    registerAndScan();
    // The stored configuration is changed through the bridge first, so the form must read back a
    // custom speed, a byte count that is not a round GiB, and a device id missing from the device
    // list.
    SyncRootConfiguration stored = bridge->getRootConfiguration(rootId);
    stored.displayName = QStringLiteral("Home folder");
    stored.speedLimitBps = 1500000;
    stored.versionMaxStorageBytes = 1000000000;
    stored.syncAllDevices = false;
    stored.selectedDeviceIds = {QStringLiteral("gone-device")};
    stored = bridge->updateRootConfiguration(stored);

    DesktopRootSettingsScreen::Options options;
    // pc-1 is named as the local device below, so only Phone and Tablet get a tick.
    options.devices = {device("pc-1", "This PC", "online"), device("phone-1", "Phone", "online"),
                       device("tablet-1", "Tablet", "offline")};
    options.localDeviceId = QStringLiteral("pc-1");
    const SyncRootInfo root = bridge->listRoots()[0];
    auto* screen = show(new DesktopRootSettingsScreen(*bridge, root, options));
    int saved = 0;
    QObject::connect(screen, &DesktopRootSettingsScreen::saved, [&] { ++saved; });
    ASSERT_TRUE(waitUntil([&] { return !screen->isLoading(); }));
    ASSERT_TRUE(screen->isLoaded()) << screen->errorText().value_or("").toStdString();

    QStringList labels;
    QString checked;
    for (QPushButton* segment : visible<QPushButton>(QStringLiteral("speedLimit"))) {
        labels.append(segment->text());
        if (segment->isChecked()) {
            checked = segment->property("bytesPerSecond").toString();
        }
    }
    // 1500000 joins the presets and also shows as 1 MB/s, so two segments read the same; its
    // segment is the checked one.
    EXPECT_EQ(labels, (QStringList{"Unlimited", "1 MB/s", "1 MB/s", "5 MB/s", "10 MB/s", "50 MB/s"}));
    EXPECT_EQ(checked, "1500000");
    // 1000000000 bytes are about 0.93 GiB, shown with one decimal as 0.9.
    EXPECT_EQ(page->findChild<QLineEdit*>(QStringLiteral("maxStorage"))->text(), "0.9");
    EXPECT_EQ(visible<QLabel>(QStringLiteral("rootId"))[0]->text(), "ID: " + rootId);
    const QList<QCheckBox*> ticks = visible<QCheckBox>(QStringLiteral("deviceTick"));
    // The local device gets no tick. Each tick shows the name, then the platform and status on a
    // second line.
    ASSERT_EQ(ticks.size(), 2);
    EXPECT_EQ(ticks[0]->text(), "Phone\nandroid | online");
    ticks[0]->setChecked(true);

    page->findChild<QToolButton*>(QStringLiteral("saveAction"))->click();
    // One click on the toolbar action saves once and emits saved once.
    EXPECT_EQ(saved, 1);
    EXPECT_FALSE(screen->errorText());
    const SyncRootConfiguration written = bridge->getRootConfiguration(rootId);
    EXPECT_EQ(written.displayName, "Home folder");
    EXPECT_EQ(written.speedLimitBps, 1500000);
    // The one-decimal GiB text ("0.9") cannot hold the stored count; untouched, the count goes back.
    EXPECT_EQ(written.versionMaxStorageBytes, 1000000000);
    // The unknown device id is kept, and phone-1 is added after it.
    EXPECT_EQ(written.selectedDeviceIds, (QStringList{"gone-device", "phone-1"}));
    EXPECT_EQ(written.versionRetentionDays, stored.versionRetentionDays);
    EXPECT_EQ(written.versionMaxEntries, stored.versionMaxEntries);
    EXPECT_EQ(written.defaultShareRole, stored.defaultShareRole);
    EXPECT_EQ(written.versioningEnabled, stored.versioningEnabled);
}

TEST_F(SyncRootPagesTest, RootSettingsCheckTheFormAndSendTrimmedValues) {
    registerAndScan();
    const SyncRootInfo root = bridge->listRoots()[0];
    DesktopRootSettingsScreen::Options options;
    // The folder picker is replaced by a function that always returns /mnt/somewhere.
    options.chooseFolder = [](QWidget*) { return std::optional<QString>(QStringLiteral("/mnt/somewhere")); };
    auto* screen = show(new DesktopRootSettingsScreen(*bridge, root, options));
    ASSERT_TRUE(waitUntil([&] { return !screen->isLoading(); }));
    ASSERT_TRUE(screen->isLoaded());
    // Baseline to compare with after every refused save.
    const SyncRootConfiguration before = bridge->getRootConfiguration(rootId);
    auto* retention = page->findChild<QLineEdit*>(QStringLiteral("retentionDays"));
    auto* maxStorage = page->findChild<QLineEdit*>(QStringLiteral("maxStorage"));
    // The valid days and storage texts are kept to put back after the refused cases.
    const QString days = retention->text();
    const QString storage = maxStorage->text();

    // Each bad form is refused before anything is sent; the version fields count even when
    // versions are off.
    page->findChild<QCheckBox*>(QStringLiteral("keepVersions"))->setChecked(false);
    // Unticking versions disables the retention field, yet the cases below still fill it and are
    // still refused.
    EXPECT_FALSE(retention->isEnabled());
    const struct {
        const char* name;
        const char* days;
        const char* storage;
        const char* error;
    } refused[] = {{"  ", "30", "1.0", "Check the folder name and version policy."},
                   {"Home", "", "1.0", "Check the folder name and version policy."},
                   {"Home", "30", "lots", "Check the folder name and version policy."},
                   {"Home", "30", "inf", "Check the folder name and version policy."},
                   {"Home", "30", "1e30", "Check the folder name and version policy."},
                   {"Home", "30", "-1", "Check the folder name and version policy."},
                   {"Home", "30", "nan", "Check the folder name and version policy."},
                   // 2^64 GiB, and 2^33 GiB = 2^63 bytes: past the largest count the core keeps.
                   {"Home", "30", "18446744073709551616", "Check the folder name and version policy."},
                   {"Home", "30", "8589934592", "Check the folder name and version policy."}};
    // Each case fills the three fields and calls save directly. The error text must match, and the
    // stored configuration must equal the baseline.
    for (const auto& c : refused) {
        page->findChild<QLineEdit*>(QStringLiteral("folderName"))->setText(QString::fromUtf8(c.name));
        retention->setText(QString::fromUtf8(c.days));
        maxStorage->setText(QString::fromUtf8(c.storage));
        screen->save();
        EXPECT_EQ(screen->errorText(), QString::fromUtf8(c.error)) << c.name << c.days << c.storage;
        EXPECT_EQ(bridge->getRootConfiguration(rootId), before);
    }
    page->findChild<QCheckBox*>(QStringLiteral("keepVersions"))->setChecked(true);
    page->findChild<QLineEdit*>(QStringLiteral("folderName"))->setText(QStringLiteral("  Home  "));
    // A leading space in the days text is accepted.
    retention->setText(QStringLiteral(" ") + days);
    maxStorage->setText(storage);

    page->findChild<QPlainTextEdit*>(QStringLiteral("ignorePatterns"))
        ->setPlainText(QStringLiteral("  *.tmp \n\n build/** \n  "));
    // Wi-Fi only holds the metered switch where it is.
    page->findChild<QCheckBox*>(QStringLiteral("wifiOnly"))->setChecked(true);
    EXPECT_FALSE(page->findChild<QCheckBox*>(QStringLiteral("allowMetered"))->isEnabled());
    // Picks the 5 MiB/s segment, 5242880, by its bytesPerSecond property.
    for (QPushButton* segment : visible<QPushButton>(QStringLiteral("speedLimit"))) {
        if (segment->property("bytesPerSecond").toLongLong() == 5242880) {
            segment->click();
        }
    }
    // A mounted store shows its path; going back to this device sends neither path nor device.
    auto* kind = page->findChild<QComboBox*>(QStringLiteral("storageKind"));
    // Choosing nas shows the path field, and the chooser fills it from the replaced picker.
    kind->setCurrentIndex(kind->findData(QStringLiteral("nas")));
    ASSERT_TRUE(page->findChild<QLineEdit*>(QStringLiteral("storagePath"))->isVisibleTo(page.get()));
    page->findChild<QToolButton*>(QStringLiteral("chooseStorageFolder"))->click();
    EXPECT_EQ(page->findChild<QLineEdit*>(QStringLiteral("storagePath"))->text(), "/mnt/somewhere");
    // Back on local, the path field is hidden.
    kind->setCurrentIndex(kind->findData(QStringLiteral("local")));
    EXPECT_FALSE(page->findChild<QLineEdit*>(QStringLiteral("storagePath"))->isVisibleTo(page.get()));

    // Saved with the form's button rather than the toolbar action used above.
    page->findChild<QPushButton*>(QStringLiteral("saveButton"))->click();
    ASSERT_FALSE(screen->errorText()) << screen->errorText()->toStdString();
    const SyncRootConfiguration written = bridge->getRootConfiguration(rootId);
    EXPECT_EQ(written.displayName, "Home");
    EXPECT_EQ(written.ignorePatterns, (QStringList{"*.tmp", "build/**"}));
    EXPECT_TRUE(written.wifiOnly);
    // allowMetered keeps its old value, since its switch was disabled.
    EXPECT_EQ(written.allowMetered, before.allowMetered);
    EXPECT_EQ(written.speedLimitBps, 5242880);
    EXPECT_EQ(written.versionStorageKind, "local");
    EXPECT_FALSE(written.versionStoragePath);
    EXPECT_FALSE(written.versionStorageDeviceId);
}

// A read that fails must not let the pre-load defaults overwrite the stored configuration.
TEST_F(SyncRootPagesTest, RootSettingsCannotSaveAfterAFailedRead) {
    testing::ScriptedSyncCore& core = testing::ScriptedSyncCore::instance();
    core.reset();
    const SyncCoreBridge scripted =
        SyncCoreBridge::create(support.filePath("scripted"), testing::kScriptedLibraryFolder);
    // The scripted core fails every configuration read with io_error.
    core.setActionReply("getRootConfiguration",
                        R"({"ok":false,"error":{"code":"io_error","message":"The index is busy."}})");
    // The root is built by hand, with only its id and path set.
    SyncRootInfo root;
    root.id = QStringLiteral("r1");
    root.path = QStringLiteral("/home/me/Home");
    auto* screen = show(new DesktopRootSettingsScreen(scripted, root, {}));
    ASSERT_TRUE(waitUntil([&] { return !screen->isLoading(); }));
    EXPECT_FALSE(screen->isLoaded());
    EXPECT_EQ(screen->errorText(), "The index is busy.");
    EXPECT_EQ(visible<QLabel>(QStringLiteral("errorText"))[0]->text(), "The index is busy.");
    // Neither save control is enabled while the read has failed.
    EXPECT_FALSE(page->findChild<QToolButton*>(QStringLiteral("saveAction"))->isEnabled());
    EXPECT_FALSE(page->findChild<QPushButton*>(QStringLiteral("saveButton"))->isEnabled());

    // Even with a complete form nothing is written.
    page->findChild<QLineEdit*>(QStringLiteral("folderName"))->setText(QStringLiteral("Home"));
    page->findChild<QLineEdit*>(QStringLiteral("retentionDays"))->setText(QStringLiteral("30"));
    page->findChild<QLineEdit*>(QStringLiteral("versionsPerFile"))->setText(QStringLiteral("10"));
    page->findChild<QLineEdit*>(QStringLiteral("maxStorage"))->setText(QStringLiteral("1.0"));
    // save() called directly with a full form still sends no update request.
    screen->save();
    EXPECT_TRUE(core.requestsOf("updateRootConfiguration").isEmpty());

    // The error offers the read again; it still fails, and Save stays off.
    const qsizetype reads = core.requestsOf("getRootConfiguration").size();
    const QList<QPushButton*> retry = visible<QPushButton>(QStringLiteral("retryLoad"));
    ASSERT_EQ(retry.size(), 1);
    EXPECT_EQ(retry[0]->text(), "Retry");
    // The retry reads once more, so the test waits for exactly one more read request.
    retry[0]->click();
    ASSERT_TRUE(waitUntil([&] { return core.requestsOf("getRootConfiguration").size() == reads + 1; }));
    EXPECT_FALSE(screen->isLoaded());
    EXPECT_EQ(screen->errorText(), "The index is busy.");
    EXPECT_FALSE(page->findChild<QToolButton*>(QStringLiteral("saveAction"))->isEnabled());
    // The page is destroyed before the local scripted bridge, and then the script is cleared.
    page.reset();
    core.reset();
}

TEST_F(SyncRootPagesTest, TheScreenMapOpensEachPageForARoot) {
    registerAndScan();
    // Registers the sync root pages with the shared screen map before any page is built.
    registerSyncRootPages();
    DesktopScreenArguments arguments;
    arguments.syncCore = bridge.get();
    // With only the bridge set, no page is built for these three screens.
    for (DesktopScreen screen :
         {DesktopScreen::trash, DesktopScreen::selectiveSync, DesktopScreen::fileVersions}) {
        EXPECT_EQ(DesktopScreenMap::instance().build(screen, arguments), nullptr);
    }
    arguments.rootId = rootId;
    arguments.rootLabel = QStringLiteral("Home");
    // Each build returns a new widget, which the test owns through a unique_ptr.
    std::unique_ptr<QWidget> trash(DesktopScreenMap::instance().build(DesktopScreen::trash, arguments));
    EXPECT_NE(qobject_cast<TrashScreen*>(trash.get()), nullptr);
    std::unique_ptr<QWidget> selective(
        DesktopScreenMap::instance().build(DesktopScreen::selectiveSync, arguments));
    ASSERT_NE(qobject_cast<DesktopSelectiveSyncScreen*>(selective.get()), nullptr);
    // The selective sync title comes from rootLabel.
    EXPECT_EQ(qobject_cast<DesktopPageScaffold*>(selective.get())->title(), "Home selective sync");
    std::unique_ptr<QWidget> versions(
        DesktopScreenMap::instance().build(DesktopScreen::fileVersions, arguments));
    EXPECT_NE(qobject_cast<DesktopFileVersionsScreen*>(versions.get()), nullptr);

    // Root settings need the root itself; their sharing button opens the sharing of that root.
    EXPECT_EQ(DesktopScreenMap::instance().build(DesktopScreen::rootSettings, arguments), nullptr);
    arguments.root = bridge->listRoots()[0];
    std::optional<SyncRootInfo> shared;
    // Records the root that the sharing request carries.
    arguments.openSharing = [&](std::optional<SyncRootInfo> root) { shared = root; };
    std::unique_ptr<QWidget> settings(
        DesktopScreenMap::instance().build(DesktopScreen::rootSettings, arguments));
    ASSERT_NE(qobject_cast<DesktopRootSettingsScreen*>(settings.get()), nullptr);
    // The sharing button may not exist right after the build, so the test waits for it before
    // clicking.
    ASSERT_TRUE(
        waitUntil([&] { return settings->findChild<QPushButton*>(QStringLiteral("manageSharing")); }));
    settings->findChild<QPushButton*>(QStringLiteral("manageSharing"))->click();
    // The sharing callback must get a root, and it must be this one.
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->id, rootId);
}

}  // namespace
}  // namespace pelmar

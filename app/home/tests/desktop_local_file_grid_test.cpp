// Working inside a folder of this PC through the real home window: the listing and its order,
// selection by clicks, keys and the rubber band, renaming, moving to the trash through the sync core
// (the recording stand-in library where the request matters, the real one where the files do),
// opening files, dropping files in and dragging them out.
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QDirIterator>
#include <QDropEvent>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>

#include "home/desktop_local_file_grid.h"
#include "home/tests/home_window_fixture.h"

namespace pelmar {
namespace {

using testing::run;
using testing::waitUntil;

class LocalFileGridFixture : public testing::HomeWindowFixture {
  protected:
    // A root of the sync core at a new folder holding `files` (names ending in "/" are folders), opened.
    SyncRootInfo openRoot(const QStringList& files, const QString& name = QStringLiteral("R")) {
        // Each name is created under a new folder. Names ending in "/" become folders. Every other
        // name becomes a file whose contents are its own name, which later size checks rely on:
        // "a.txt" is 5 bytes.
        const QString path = QDir(folders.path()).filePath(name);
        QDir().mkpath(path);
        for (const QString& file : files) {
            if (file.endsWith(QLatin1Char('/'))) {
                QDir().mkpath(QDir(path).filePath(file));
            } else {
                write(QDir(path).filePath(file), file.toUtf8());
            }
        }
        // The core is made ready and the root registered before the home window opens, so the
        // window's first list of roots already holds it. The wait needs at least one shown entry,
        // so a root with nothing in it would time out here.
        std::shared_ptr<SyncCoreBridge> bridge = run(controller->ensureCore());
        const SyncRootInfo root = bridge->registerRoot(path);
        openHome();
        run(home->openFolder(root));
        EXPECT_TRUE(waitUntil([&] { return grid() != nullptr && !grid()->shownEntries().isEmpty(); }));
        return root;
    }
    // Creates missing parent folders first. An ASSERT failure only returns from this helper; it
    // does not end the test.
    static void write(const QString& path, const QByteArray& contents) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(contents);
    }
    // Returns "<missing>" when the file cannot be opened. A failed comparison then reads clearly
    // instead of matching empty contents.
    static QByteArray read(const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }
    // Returns null while no folder is open in the window.
    DesktopLocalFileGrid* grid() const { return home->findChild<DesktopLocalFileGrid*>(); }
    QStringList shownNames() const {
        QStringList names;
        for (const LocalEntry& entry : grid()->shownEntries()) {
            names.append(entry.name);
        }
        return names;
    }
    QStringList selectedNames() const {
        QStringList names;
        for (const LocalEntry& entry : grid()->selectedEntries()) {
            names.append(entry.name);
        }
        return names;
    }
    // Finds the tile through the entry's path. Returns null when no shown entry has that name.
    FileEntryCard* card(const QString& name) const {
        for (const LocalEntry& entry : grid()->shownEntries()) {
            if (entry.name == name) {
                return grid()->tile(entry.path);
            }
        }
        return nullptr;
    }
    // The click lands 20 pixels into the tile, inside its body.
    void click(const QString& name, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        FileEntryCard* tile = card(name);
        ASSERT_NE(tile, nullptr) << name.toStdString();
        QTest::mouseClick(tile, Qt::LeftButton, modifiers, QPoint(20, 20));
    }
    void key(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QTest::keyClick(grid(), static_cast<Qt::Key>(key), modifiers);
    }
    // Looks through every open dialog by object name and returns null when none matches.
    QDialog* dialog(const char* name) const {
        for (QDialog* open : allDialogs()) {
            if (open->objectName() == QLatin1String(name)) {
                return open;
            }
        }
        return nullptr;
    }
    // Waits for the dialog, then clicks its button found by object name.
    void answer(const char* name, const char* button) {
        ASSERT_TRUE(waitUntil([&] { return dialog(name) != nullptr; })) << name;
        QTest::mouseClick(dialog(name)->findChild<QPushButton*>(QLatin1String(button)), Qt::LeftButton);
    }
    // A drop reaches the region the drag entered, as a real drag's does.
    void drop(QWidget* region, QMimeData* data) {
        // The enter event goes first and the drop follows on the same region with the same data.
        // The caller keeps ownership of `data`.
        QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(region, &enter);
        QDropEvent event(QPointF(10, 10), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(region, &event);
    }
    QWidget* gridRegion() const { return grid()->findChild<QWidget*>(QStringLiteral("gridDropRegion")); }
};

class DesktopLocalFileGridTest : public LocalFileGridFixture {};

TEST_F(DesktopLocalFileGridTest, FoldersComeFirstInNameOrderWithoutTheTrashAndUpLeavesTheRoot) {
    // The expected order traced: folders first ("Alpha", "zeta"), then files by name regardless of
    // case ("b.txt" before "C.txt"), with the dangling link "lnk" last. ".pelmar-trash" is never
    // listed.
    const SyncRootInfo root =
        openRoot({"C.txt", "b.txt", "zeta/", "Alpha/inner.txt", ".pelmar-trash/old.txt"});
    ::symlink("/nowhere", QFile::encodeName(QDir(root.path).filePath(QStringLiteral("lnk"))).constData());
    // The directory is browsed again after the link is made, so the listing includes it.
    run(home->browseDirectory(root, root.path));
    EXPECT_EQ(shownNames(), (QStringList{"Alpha", "zeta", "b.txt", "C.txt", "lnk"}));
    EXPECT_EQ(grid()->findChild<QLabel*>(QStringLiteral("gridPlace"))->toolTip(), QStringLiteral("R"));

    // Down into a folder and back up to the root, then up to the dashboard.
    QTest::mouseDClick(card(QStringLiteral("Alpha")), Qt::LeftButton, Qt::NoModifier, QPoint(20, 20));
    // Opening "Alpha" shows its single file, and the place tooltip grows to "R / Alpha".
    ASSERT_TRUE(waitUntil([&] { return shownNames() == QStringList{QStringLiteral("inner.txt")}; }));
    EXPECT_EQ(grid()->findChild<QLabel*>(QStringLiteral("gridPlace"))->toolTip(),
              QStringLiteral("R / Alpha"));
    // Up from "Alpha" returns to the root's five entries. Up from the root closes the folder and
    // brings back the dashboard.
    QTest::mouseClick(grid()->findChild<QToolButton*>(QStringLiteral("gridUp")), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return shownNames().size() == 5; }));
    QTest::mouseClick(grid()->findChild<QToolButton*>(QStringLiteral("gridUp")), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !home->selectedRoot(); }));
    EXPECT_TRUE(
        waitUntil([&] { return home->findChild<QWidget*>(QStringLiteral("folderDashboard")) != nullptr; }));
}

TEST_F(DesktopLocalFileGridTest, SelectionFollowsClicksKeysAndTheRubberBand) {
    openRoot({"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"});
    grid()->setFocus();
    // `selected` lists names in shown order. `anchor` is the index of the anchor among the shown
    // entries, with a through e at indices 0 to 4.
    struct Step {
        const char* label;
        std::function<void()> act;
        QStringList selected;
        std::optional<int> anchor;
    };
    const auto ctrl = Qt::ControlModifier;
    const auto shift = Qt::ShiftModifier;
    // The anchor traced: Shift on "c.txt" with no anchor sets it to 2. Shift ranges then run 2..4
    // and 0..2. A Control click moves the anchor to the clicked tile, even one it removes (b,
    // index 1). Escape clears the selection but keeps index 1, so Shift on "d.txt" gives 1..3.
    // Control-A sets the anchor to 0.
    const Step steps[] = {
        {"Shift without an anchor acts as a click", [&] { click("c.txt", shift); }, {"c.txt"}, 2},
        {"Shift ranges from the anchor", [&] { click("e.txt", shift); }, {"c.txt", "d.txt", "e.txt"}, 2},
        {"Shift keeps the anchor", [&] { click("a.txt", shift); }, {"a.txt", "b.txt", "c.txt"}, 2},
        {"Control adds", [&] { click("e.txt", ctrl); }, {"a.txt", "b.txt", "c.txt", "e.txt"}, 4},
        {"Control removes", [&] { click("b.txt", ctrl); }, {"a.txt", "c.txt", "e.txt"}, 1},
        {"Escape keeps the anchor", [&] { key(Qt::Key_Escape); }, {}, 1},
        {"so Shift still ranges from it", [&] { click("d.txt", shift); }, {"b.txt", "c.txt", "d.txt"}, 1},
        {"Shift-Control adds the range",
         [&] { click("a.txt", ctrl | shift); },
         {"a.txt", "b.txt", "c.txt", "d.txt"},
         1},
        {"a plain click selects one", [&] { click("e.txt"); }, {"e.txt"}, 4},
        {"Control-A selects all",
         [&] { key(Qt::Key_A, ctrl); },
         {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"},
         0},
        {"after Select all Shift ranges from the first",
         [&] { click("b.txt", shift); },
         {"a.txt", "b.txt"},
         0},
    };
    // Every step is checked right after its own action, so a failure names the first step that
    // went wrong.
    for (const Step& step : steps) {
        step.act();
        EXPECT_EQ(selectedNames(), step.selected) << step.label;
        EXPECT_EQ(grid()->anchor(), step.anchor) << step.label;
    }
    // Enter with two selected opens nothing; Delete with none asks nothing.
    key(Qt::Key_Return);
    key(Qt::Key_Escape);
    key(Qt::Key_Delete);
    QTest::qWait(50);
    EXPECT_EQ(dialog("moveToTrashDialog"), nullptr);
    EXPECT_TRUE(shell().requests.empty());

    // The rubber band from the gap between the first two columns, growing and shrinking.
    QWidget* tiles = grid()->tileArea();
    const QRect first(card("a.txt")->mapTo(tiles, QPoint(0, 0)), card("a.txt")->size());
    const QRect second(card("b.txt")->mapTo(tiles, QPoint(0, 0)), card("b.txt")->size());
    ASSERT_EQ(first.y(), second.y());
    // The x coordinate halfway between the first two tiles, used as a start point that lies on no
    // tile. For example, first.right() = 149 and second.left() = 166 give 149 + 8 = 157.
    const int gapX = first.right() + (second.left() - first.right()) / 2;
    click("e.txt");
    // The press starts just below the first row in the gap, so its point lies on no tile.
    QTest::mousePress(tiles, Qt::LeftButton, Qt::NoModifier, QPoint(gapX, first.bottom() + 2));
    EXPECT_TRUE(selectedNames().isEmpty()) << "a press on empty space empties the selection at once";
    // A band from the gap into "a.txt" covers only that tile. A band into "b.txt" never reaches
    // "a.txt", because the band starts to the right of it.
    QTest::mouseMove(tiles, QPoint(first.left() + 10, first.bottom() - 10));
    EXPECT_EQ(selectedNames(), QStringList{QStringLiteral("a.txt")});
    QTest::mouseMove(tiles, QPoint(second.right() - 10, first.bottom() - 10));
    EXPECT_EQ(selectedNames(), (QStringList{"b.txt"}));
    // The band is now one pixel wide, still in the gap and still below the tiles, so it only
    // touches tile edges and selects nothing.
    QTest::mouseMove(tiles, QPoint(gapX + 1, first.bottom() + 1));
    EXPECT_TRUE(selectedNames().isEmpty()) << "touching is not overlapping";
    QTest::mouseRelease(tiles, Qt::LeftButton, Qt::NoModifier, QPoint(gapX + 1, first.bottom() + 1));
    // After release no marquee rectangle is left.
    EXPECT_FALSE(grid()->marqueeRect());

    // With Control the band adds to what was selected.
    click("e.txt");
    // With Control the press does not clear "e.txt", so the band's tiles are added to it.
    QTest::mousePress(tiles, Qt::LeftButton, ctrl, QPoint(gapX, first.top() + 5));
    QTest::mouseMove(tiles, QPoint(first.left() + 5, first.top() + 20));
    EXPECT_EQ(selectedNames(), (QStringList{"a.txt", "e.txt"}));
    QTest::mouseRelease(tiles, Qt::LeftButton, ctrl, QPoint(first.left() + 5, first.top() + 20));
}

TEST_F(DesktopLocalFileGridTest, TheRubberBandNeverCatchesTilesScrolledOutOfView) {
    QStringList files;
    // Two-digit padding (f00 to f79) makes name order equal number order, so "f00.txt" is the
    // first tile.
    for (int i = 0; i < 80; ++i) {
        files.append(QStringLiteral("f%1.txt").arg(i, 2, 10, QLatin1Char('0')));
    }
    openRoot(files);
    // The smaller window leaves more than 300 pixels to scroll, so the top rows lie well out of
    // view once the grid is scrolled to the bottom.
    home->resize(900, 500);
    QTest::qWait(50);
    QScrollBar* bar = grid()->scrollArea()->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 300);
    bar->setValue(bar->maximum());
    QWidget* tiles = grid()->tileArea();
    // The viewport's area, expressed in the tile area's own coordinates.
    const QRect visible(tiles->mapFrom(grid()->scrollArea()->viewport(), QPoint(0, 0)),
                        grid()->scrollArea()->viewport()->size());
    const QRect first(card("f00.txt")->mapTo(tiles, QPoint(0, 0)), card("f00.txt")->size());
    const QRect second(card("f01.txt")->mapTo(tiles, QPoint(0, 0)), card("f01.txt")->size());
    const int gapX = first.right() + (second.left() - first.right()) / 2;
    // A band from a visible gap up to the top of the whole grid.
    QTest::mousePress(tiles, Qt::LeftButton, Qt::NoModifier, QPoint(gapX, visible.top() + 40));
    // The band reaches the very top of the whole grid. Only tiles that meet the visible area may
    // be caught.
    QTest::mouseMove(tiles, QPoint(0, 0));
    QTest::mouseRelease(tiles, Qt::LeftButton, Qt::NoModifier, QPoint(0, 0));
    const QList<LocalEntry> caught = grid()->selectedEntries();
    ASSERT_FALSE(caught.isEmpty());
    for (const LocalEntry& entry : caught) {
        // The fixed 150x128 size is the tile size the check assumes for each caught tile.
        const QRect rect(grid()->tile(entry.path)->mapTo(tiles, QPoint(0, 0)), QSize(150, 128));
        EXPECT_TRUE(rect.intersects(visible)) << entry.name.toStdString();
    }
    // "f00.txt" is covered by the band but scrolled out of view, so it stays unselected.
    EXPECT_FALSE(grid()->selection().contains(grid()->shownEntries().first().path));
}

TEST_F(DesktopLocalFileGridTest, MoveToTrashMovesExactlyTheSelectedNamesAndLeavesATwinAlone) {
    // "Report.PDF" and "report.pdf" differ only in case. The test needs them as two separate
    // files, and only the upper-case one is selected.
    const SyncRootInfo root = openRoot({"Report.PDF", "report.pdf", "a.txt", "sub/inner.txt", "keep.txt"});
    // The sync core knows the files before they go.
    const QString job = controller->syncCore()->startScan(root.id);
    ASSERT_TRUE(waitUntil(
        [&] { return controller->syncCore()->getScanJob(job).status != QLatin1String("running"); }));
    click("Report.PDF");
    click("a.txt", Qt::ControlModifier);
    click("sub", Qt::ControlModifier);
    key(Qt::Key_Delete);
    ASSERT_TRUE(waitUntil([&] { return dialog("moveToTrashDialog") != nullptr; }));
    // The dialog counts the three selected items; the folder "sub" counts as one.
    EXPECT_EQ(dialog("moveToTrashDialog")->findChild<QLabel*>(QStringLiteral("dialogText"))->text(),
              QStringLiteral("Move 3 selected item(s) to Trash?"));
    answer("moveToTrashDialog", "dialogConfirm");
    // Only "keep.txt" and "report.pdf" remain. A failure prints both the names and any error text.
    ASSERT_TRUE(waitUntil([&] {
        return shownNames() == QStringList{"keep.txt", "report.pdf"};
    })) << shownNames().join(',').toStdString()
        << " / " << home->errorText().value_or(QString()).toStdString();
    EXPECT_FALSE(home->errorText()) << home->errorText().value_or(QString()).toStdString();
    // The twin keeps its own contents.
    EXPECT_EQ(read(QDir(root.path).filePath(QStringLiteral("report.pdf"))), QByteArray("report.pdf"));
    QStringList trashed;
    // Names inside the trash may carry additions, so each name is matched as a substring.
    // "inner.txt" shows the folder went with its contents.
    QDirIterator walk(QDir(root.path).filePath(QStringLiteral(".pelmar-trash")), QDir::Files,
                      QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        trashed.append(QFileInfo(walk.next()).fileName());
    }
    for (const char* name : {"Report.PDF", "a.txt", "inner.txt"}) {
        EXPECT_TRUE(std::any_of(trashed.begin(), trashed.end(),
                                [&](const QString& file) { return file.contains(QLatin1String(name)); }))
            << name << " not in " << trashed.join(',').toStdString();
    }
    // The selection is emptied once the moved entries are gone.
    EXPECT_TRUE(grid()->selection().isEmpty());
}

TEST_F(DesktopLocalFileGridTest, RenameRefusesWhatWouldReplaceOrLeaveTheFolder) {
    const SyncRootInfo root = openRoot({"a.txt", "b.txt"});
    ::symlink("/nowhere",
              QFile::encodeName(QDir(root.path).filePath(QStringLiteral("dangling"))).constData());
    run(home->browseDirectory(root, root.path));
    struct Case {
        const char* typed;
        std::optional<QString> error;
        QStringList names;
    };
    const QString exists = QStringLiteral("A file or folder with that name already exists.");
    // Every case renames the first shown entry, which stays "a.txt" until the last case. Renaming
    // to its own name, to "" or to spaces changes nothing and shows no error. A separator and the
    // names "b.txt" and "dangling" are refused. " A.txt " is trimmed into a case-only rename.
    const Case cases[] = {
        {"a.txt", std::nullopt, {"a.txt", "b.txt", "dangling"}},
        {"", std::nullopt, {"a.txt", "b.txt", "dangling"}},
        {"   ", std::nullopt, {"a.txt", "b.txt", "dangling"}},
        {"x/y.txt",
         QStringLiteral("The file name cannot contain path separators."),
         {"a.txt", "b.txt", "dangling"}},
        {"b.txt", exists, {"a.txt", "b.txt", "dangling"}},
        {"dangling", exists, {"a.txt", "b.txt", "dangling"}},
        {" A.txt ", std::nullopt, {"A.txt", "b.txt", "dangling"}},
    };
    for (const Case& c : cases) {
        // Closing the banner first means each case starts with no error text.
        home->findChild<QToolButton*>(QStringLiteral("errorBannerClose"))->click();
        const QString current = shownNames().first();
        click(current);
        QTest::mouseClick(card(current), Qt::RightButton, Qt::NoModifier, QPoint(20, 20));
        QMenu* menu = nullptr;
        ASSERT_TRUE(waitUntil(
            [&] { return (menu = grid()->findChild<QMenu*>(QStringLiteral("entryMenu"))) != nullptr; }));
        // The rename action is found by its data value, not by its visible text.
        for (QAction* action : menu->actions()) {
            if (action->data().toString() == QLatin1String("rename")) {
                action->trigger();
            }
        }
        menu->close();
        ASSERT_TRUE(waitUntil([&] { return dialog("renameDialog") != nullptr; }));
        dialog("renameDialog")
            ->findChild<QLineEdit*>(QStringLiteral("renameField"))
            ->setText(QString::fromUtf8(c.typed));
        answer("renameDialog", "dialogConfirm");
        ASSERT_TRUE(waitUntil([&] { return dialog("renameDialog") == nullptr; }));
        // The extra 50 ms lets the rename reach the listing before the names are compared.
        QTest::qWait(50);
        ASSERT_TRUE(waitUntil([&] { return shownNames() == c.names; }))
            << c.typed << ": " << shownNames().join(',').toStdString();
        EXPECT_EQ(home->errorText(), c.error) << c.typed;
        // In every case "b.txt" keeps its contents, so no rename replaced it.
        EXPECT_EQ(read(QDir(root.path).filePath(QStringLiteral("b.txt"))), QByteArray("b.txt")) << c.typed;
    }
    // The renamed entry stays selected and still holds the old file's contents.
    EXPECT_EQ(selectedNames(), QStringList{QStringLiteral("A.txt")});
    EXPECT_EQ(read(QDir(root.path).filePath(QStringLiteral("A.txt"))), QByteArray("a.txt"));
}

TEST_F(DesktopLocalFileGridTest, OpeningAFileRecordsItFirstAmongTheRecentFiles) {
    const SyncRootInfo root = openRoot({"older.txt", "notes.txt"});
    // "older.txt" is recorded first, so the opened file must move ahead of it.
    home->recentFileStore().record(QDir(root.path).filePath(QStringLiteral("older.txt")));
    QTest::mouseDClick(card(QStringLiteral("notes.txt")), Qt::LeftButton, Qt::NoModifier, QPoint(20, 20));
    const QString notes = QDir(root.path).filePath(QStringLiteral("notes.txt"));
    ASSERT_TRUE(waitUntil([&] { return home->recentFiles().size() == 2; }));
    QFile file(QDir(support.path()).filePath(QStringLiteral("desktop-recent-files.json")));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The first entry of the stored list must be the file just opened, stamped within 10 seconds
    // of now.
    const QJsonObject first = QJsonDocument::fromJson(file.readAll()).array().first().toObject();
    EXPECT_EQ(first.value("path").toString(), notes);
    EXPECT_NEAR(first.value("openedAtMs").toDouble(), QDateTime::currentMSecsSinceEpoch(), 10'000);
    // Exactly one open request, for "notes.txt", reached the host.
    ASSERT_EQ(shell().requests.size(), 1);
    EXPECT_EQ(shell().requests.front().path, notes);
}

// A file renamed in the window keeps its place among the recent files under its new name; one that
// is gone when it is opened from there is said to be gone, with no code and nothing asked of the host.
TEST_F(DesktopLocalFileGridTest, RecentFilesFollowARenameAndAGoneFileIsSaidToBeGone) {
    const SyncRootInfo root = openRoot({"notes.txt"});
    const QString notes = QDir(root.path).filePath(QStringLiteral("notes.txt"));
    home->recentFileStore().record(notes);
    // Loading fills the window's list from the store, so the rename below has an entry to follow.
    run(home->loadRecentFiles(home->roots()));
    ASSERT_EQ(home->recentFiles().size(), 1);
    const auto recentNames = [&] {
        QStringList names;
        for (const RecentLocalFile& file : home->recentFiles()) {
            names.append(file.name());
        }
        return names;
    };
    ASSERT_EQ(recentNames(), QStringList{"notes.txt"});
    // The only entry is "notes.txt", so this renames it.
    home->renameEntity(home->entries().first());
    ASSERT_TRUE(waitUntil([&] { return dialog("renameDialog") != nullptr; }));
    dialog("renameDialog")->findChild<QLineEdit*>(QStringLiteral("renameField"))->setText(QStringLiteral("memo.txt"));
    answer("renameDialog", "dialogConfirm");
    EXPECT_TRUE(waitUntil([&] { return recentNames() == QStringList{"memo.txt"}; }))
        << recentNames().join(u',').toStdString();

    const QString memo = QDir(root.path).filePath(QStringLiteral("memo.txt"));
    // The file is removed behind the window's back. Opening it from its recent path must report it
    // gone and send no request to the host.
    ASSERT_TRUE(QFile::remove(memo));
    run(home->openEntity(memo, false));
    EXPECT_EQ(home->errorText(),
              QStringLiteral("This file is no longer there: it was renamed, moved or deleted."));
    EXPECT_TRUE(shell().requests.empty());
}

// Images show themselves in the folder view; a file that only has an image's name keeps its symbol.
TEST_F(DesktopLocalFileGridTest, ImagesGetThumbnailsAndOtherFilesKeepTheirSymbols) {
    const QString path = QDir(folders.path()).filePath(QStringLiteral("R"));
    QDir().mkpath(path);
    QImage red(120, 60, QImage::Format_RGB32);
    red.fill(QColor(220, 20, 20));
    // The image is written before openRoot, so it is part of the first listing. openRoot's mkpath
    // on an existing folder leaves it in place.
    ASSERT_TRUE(red.save(QDir(path).filePath(QStringLiteral("photo.png"))));
    // "broken.png" holds only its own name, so it has an image's name but no image.
    openRoot({"a.txt", "broken.png"});
    const auto icon = [&](const QString& name) -> QLabel* {
        // Tiles are matched by the base name of their "path" property.
        for (QFrame* tile : grid()->findChildren<QFrame*>(QStringLiteral("fileTile"))) {
            if (QFileInfo(tile->property("path").toString()).fileName() == name) {
                return tile->findChild<QLabel*>(QStringLiteral("fileTileIcon"));
            }
        }
        return nullptr;
    };
    ASSERT_TRUE(waitUntil([&] { return icon("photo.png") && icon("photo.png")->property("thumbnail").toBool(); }));
    const QImage shown = icon("photo.png")->pixmap().toImage();
    // The 120x60 picture keeps its 2:1 shape at 56x28, and its centre pixel keeps the fill colour.
    EXPECT_EQ(shown.size(), QSize(56, 28));
    EXPECT_EQ(QColor(shown.pixel(28, 14)), QColor(220, 20, 20));
    // The wait gives a late thumbnail for the other files time to arrive before they are checked.
    QTest::qWait(100);
    EXPECT_FALSE(icon("broken.png")->property("thumbnail").toBool());
    EXPECT_FALSE(icon("a.txt")->property("thumbnail").toBool());
}

TEST_F(DesktopLocalFileGridTest, DropsCopyUnderFreeNamesAndRefuseWhatIsNoFile) {
    const SyncRootInfo root = openRoot({"report.pdf", "archive.tar.gz", ".gitignore", "sub/"});
    QTemporaryDir source;
    // Each source file holds "new " followed by its name, which tells a copy apart from the file
    // already in the root.
    for (const char* name : {"report.pdf", "archive.tar.gz", ".gitignore", "x.txt"}) {
        write(QDir(source.path()).filePath(QLatin1String(name)), QByteArray("new ") + name);
    }
    QDir(source.path()).mkpath(QStringLiteral("Folder/deep"));
    write(QDir(source.path()).filePath(QStringLiteral("Folder/deep/f.txt")), "f");
    ::symlink("/etc/hostname",
              QFile::encodeName(QDir(source.path()).filePath(QStringLiteral("Folder/link"))).constData());
    ::symlink(QFile::encodeName(QDir(source.path()).filePath(QStringLiteral("x.txt"))).constData(),
              QFile::encodeName(QDir(source.path()).filePath(QStringLiteral("toplink"))).constData());

    // Plain text or a web link alone is refused and shows no hint; a file shows it.
    struct Offer {
        const char* label;
        std::function<void(QMimeData*)> fill;
        bool accepted;
    };
    // Text, a web link and HTML are refused. A local file and raw PDF data are accepted. The
    // region's dragging state must match the acceptance, and the leave event resets it before the
    // next offer.
    const Offer offers[] = {
        {"plain text", [](QMimeData* d) { d->setText("hello"); }, false},
        {"a web link", [](QMimeData* d) { d->setUrls({QUrl("https://example.com/a.pdf")}); }, false},
        {"HTML", [](QMimeData* d) { d->setHtml("<b>x</b>"); }, false},
        {"a file", [&](QMimeData* d) { d->setUrls({QUrl::fromLocalFile(source.path() + "/x.txt")}); }, true},
        {"PDF contents", [](QMimeData* d) { d->setData("application/pdf", "%PDF"); }, true},
    };
    for (const Offer& offer : offers) {
        QMimeData data;
        offer.fill(&data);
        QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(gridRegion(), &enter);
        EXPECT_EQ(enter.isAccepted(), offer.accepted) << offer.label;
        EXPECT_EQ(static_cast<NativeFileDropRegion*>(gridRegion())->dragging(), offer.accepted)
            << offer.label;
        QDragLeaveEvent leave;
        QApplication::sendEvent(gridRegion(), &leave);
    }

    // The data is deleted as soon as the drop event returns, so the region cannot keep using it
    // afterwards.
    const auto dropFile = [&](const QString& name) {
        auto* data = new QMimeData;
        data->setUrls({QUrl::fromLocalFile(QDir(source.path()).filePath(name))});
        drop(gridRegion(), data);
        delete data;
    };
    // Traced: two drops of "report.pdf" make "report (1).pdf" and "report (2).pdf".
    // "archive.tar.gz" gets its number before the last suffix only. ".gitignore" is numbered as a
    // whole name. "Folder" is copied deeply. "toplink", a link, makes nothing, giving nine
    // entries.
    for (const char* name :
         {"report.pdf", "report.pdf", "archive.tar.gz", ".gitignore", "Folder", "toplink"}) {
        dropFile(QLatin1String(name));
    }
    const QStringList expected{"Folder",
                               "sub",
                               ".gitignore",
                               ".gitignore (1)",
                               "archive.tar (1).gz",
                               "archive.tar.gz",
                               "report (1).pdf",
                               "report (2).pdf",
                               "report.pdf"};
    ASSERT_TRUE(waitUntil([&] {
        return QDir(root.path).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).size() >= 9;
    }));
    QTest::qWait(100);
    QStringList onDisk =
        QDir(root.path).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
    // The trash folder is not part of the comparison.
    onDisk.removeAll(QStringLiteral(".pelmar-trash"));
    EXPECT_EQ(QSet<QString>(onDisk.begin(), onDisk.end()), QSet<QString>(expected.begin(), expected.end()))
        << onDisk.join(',').toStdString();
    // The first "report.pdf" keeps its contents, while the numbered archive copy holds the dropped
    // file's contents.
    EXPECT_EQ(read(QDir(root.path).filePath(QStringLiteral("report.pdf"))), QByteArray("report.pdf"));
    EXPECT_EQ(read(QDir(root.path).filePath(QStringLiteral("archive.tar (1).gz"))),
              QByteArray("new archive.tar.gz"));
    EXPECT_EQ(read(QDir(root.path).filePath(QStringLiteral("Folder/deep/f.txt"))), QByteArray("f"));
    // The link inside "Folder" was not copied. exists() alone would be false for a dangling link
    // too, so isSymLink checks the link itself.
    EXPECT_FALSE(QFileInfo(QDir(root.path).filePath(QStringLiteral("Folder/link"))).exists());
    EXPECT_FALSE(QFileInfo(QDir(root.path).filePath(QStringLiteral("Folder/link"))).isSymLink());

    // A folder dropped onto its own tile is refused before anything is made.
    auto* data = new QMimeData;
    data->setUrls({QUrl::fromLocalFile(QDir(root.path).filePath(QStringLiteral("sub")))});
    // A tile's parent is its own drop region, which is where a drop onto the tile lands.
    QWidget* subTile = card(QStringLiteral("sub"))->parentWidget();
    ASSERT_EQ(subTile->objectName(), QStringLiteral("tileDropRegion"));
    drop(subTile, data);
    delete data;
    // The refusal is reported and "sub" stays empty.
    ASSERT_TRUE(waitUntil([&] { return home->errorText().has_value(); }));
    EXPECT_EQ(home->errorText(), QStringLiteral("A folder cannot be copied into itself."));
    EXPECT_TRUE(QDir(QDir(root.path).filePath(QStringLiteral("sub"))).isEmpty());

    // Ten drops of one name at the same moment make ten files.
    for (int i = 0; i < 10; ++i) {
        // Ten drops of one name, sent back to back, must end as ten whole files: none lost, none
        // overwriting another, and no ".pelmar-drop-*" temporary left behind.
        dropFile(QStringLiteral("x.txt"));
    }
    ASSERT_TRUE(waitUntil(
        [&] { return QDir(root.path).entryList({QStringLiteral("x*.txt")}, QDir::Files).size() == 10; }));
    QTest::qWait(100);
    const QStringList copies = QDir(root.path).entryList({QStringLiteral("x*.txt")}, QDir::Files);
    EXPECT_EQ(copies.size(), 10);
    for (const QString& copy : copies) {
        EXPECT_EQ(read(QDir(root.path).filePath(copy)), QByteArray("new x.txt")) << copy.toStdString();
    }
    // Nothing half-written stays behind.
    EXPECT_TRUE(QDir(root.path)
                    .entryList({QStringLiteral(".pelmar-drop-*")}, QDir::AllEntries | QDir::Hidden)
                    .isEmpty());
}

TEST_F(DesktopLocalFileGridTest, DraggingATileOffersItselfOrTheWholeSelectionAsFiles) {
    const SyncRootInfo root = openRoot({"a.txt", "b.txt", "c.txt"});
    QList<QList<QUrl>> drags;
    // The executor replaces a real drag. It records the offered URLs and deletes the data, so it
    // takes ownership of it.
    NativeFileDraggable::setDragExecutor([&](QWidget*, QMimeData* data) {
        drags.append(data->urls());
        delete data;
    });
    // The press, a 40-pixel move each way and the release together make a drag start from the
    // tile.
    const auto dragTile = [&](const char* name) {
        FileEntryCard* tile = card(QLatin1String(name));
        QTest::mousePress(tile, Qt::LeftButton, Qt::NoModifier, QPoint(20, 20));
        QTest::mouseMove(tile, QPoint(60, 60));
        QTest::mouseRelease(tile, Qt::LeftButton, Qt::NoModifier, QPoint(60, 60));
    };
    const auto url = [&](const char* name) {
        return QUrl::fromLocalFile(QDir(root.path).filePath(QLatin1String(name)));
    };
    // An unselected tile offers only itself. Dragging a selected tile offers the whole selection
    // in shown order.
    dragTile("b.txt");
    ASSERT_TRUE(waitUntil([&] { return drags.size() == 1; }));
    EXPECT_EQ(drags[0], QList<QUrl>{url("b.txt")});
    click("a.txt");
    click("c.txt", Qt::ControlModifier);
    dragTile("c.txt");
    ASSERT_TRUE(waitUntil([&] { return drags.size() == 2; }));
    EXPECT_EQ(drags[1], (QList<QUrl>{url("a.txt"), url("c.txt")}));
    // The default executor is restored so that later tests use real drags.
    NativeFileDraggable::setDragExecutor({});
}

TEST_F(DesktopLocalFileGridTest, TheEntryMenuActsOnTheSelectionAndPropertiesSumOnlyFiles) {
    openRoot({"a.txt", "bb.txt", "docs/x.txt"});
    // Right-clicks the tile and returns the menu together with each action's data string.
    const auto menuValues = [&](const char* name) {
        QTest::mouseClick(card(QLatin1String(name)), Qt::RightButton, Qt::NoModifier, QPoint(20, 20));
        QMenu* menu = nullptr;
        EXPECT_TRUE(waitUntil(
            [&] { return (menu = grid()->findChild<QMenu*>(QStringLiteral("entryMenu"))) != nullptr; }));
        QStringList values;
        for (QAction* action : menu->actions()) {
            values.append(action->data().toString());
        }
        return std::make_pair(menu, values);
    };
    // A secondary click on an unselected entry selects it alone; on a selected one it keeps the selection.
    click("a.txt");
    // The right-click replaces the plain selection of "a.txt" with "bb.txt", and a single entry
    // gets five actions.
    auto [single, singleValues] = menuValues("bb.txt");
    EXPECT_EQ(selectedNames(), QStringList{QStringLiteral("bb.txt")});
    EXPECT_EQ(singleValues, (QStringList{"open", "rename", "trash", "selectAll", "properties"}));
    single->close();
    QTest::qWait(20);
    click("a.txt", Qt::ControlModifier);
    click("docs", Qt::ControlModifier);
    auto [several, severalValues] = menuValues("a.txt");
    // Folders come first in the selection, so "docs" leads. With three selected, open and rename
    // are not offered.
    EXPECT_EQ(selectedNames(), (QStringList{"docs", "a.txt", "bb.txt"}));
    EXPECT_EQ(severalValues, (QStringList{"trash", "selectAll", "properties"}));
    // The last action is "properties", as both lists above show.
    several->actions().last()->trigger();
    several->close();
    ASSERT_TRUE(waitUntil([&] { return dialog("propertiesDialog") != nullptr; }));
    // "a.txt" and "bb.txt" hold their own names: 5 + 6 bytes; the folder adds nothing.
    EXPECT_EQ(dialog("propertiesDialog")->findChild<QLabel*>(QStringLiteral("dialogText"))->text(),
              QStringLiteral("3 item(s) selected\nTotal size: 11 B\nLocation: ") + home->displayDirectoryPath());
    answer("propertiesDialog", "dialogConfirm");
    ASSERT_TRUE(waitUntil([&] { return dialog("propertiesDialog") == nullptr; }));

    // One item tells more than a count and a size: where it is, its name, when it changed.
    click("bb.txt");
    // A single selected item gets five lines. Only the prefix of the "Modified" line is checked,
    // because its time varies.
    auto [one, oneValues] = menuValues("bb.txt");
    one->actions().last()->trigger();
    one->close();
    ASSERT_TRUE(waitUntil([&] { return dialog("propertiesDialog") != nullptr; }));
    const QStringList lines =
        dialog("propertiesDialog")->findChild<QLabel*>(QStringLiteral("dialogText"))->text().split(u'\n');
    ASSERT_EQ(lines.size(), 5) << lines.join(u'|').toStdString();
    EXPECT_EQ(lines.mid(0, 4), (QStringList{"1 item(s) selected", "Total size: 6 B",
                                            "Location: " + home->displayDirectoryPath(), "Name: bb.txt"}));
    EXPECT_TRUE(lines[4].startsWith(QStringLiteral("Modified: "))) << lines[4].toStdString();
    answer("propertiesDialog", "dialogConfirm");
}

// The sync core is the recording stand-in: the request it gets is what matters here.
class DesktopLocalFileGridRequestTest : public LocalFileGridFixture {
  protected:
    QString syncCoreFolder() const override { return testing::kScriptedLibraryFolder; }
    void SetUp() override {
        testing::ScriptedSyncCore& core = testing::ScriptedSyncCore::instance();
        ASSERT_NE(core.setActionReply, nullptr);
        core.reset();
        core.setActionReply("applyAdministratorNetworkPolicy",
                            R"({"ok":true,"data":{"policy":{"revision":1}}})");
        core.setActionReply("listRoots", R"({"ok":true,"data":[]})");
        LocalFileGridFixture::SetUp();
    }
};

TEST_F(DesktopLocalFileGridRequestTest, MoveToTrashSendsTheSelectedNamesAsOnDiskAndReportsAPartialMove) {
    testing::ScriptedSyncCore& core = testing::ScriptedSyncCore::instance();
    const QString path = QDir(folders.path()).filePath(QStringLiteral("Work"));
    for (const char* file : {"Report.PDF", "a.txt", "sub/inner.txt", "z.txt"}) {
        write(QDir(path).filePath(QLatin1String(file)), file);
    }
    // One scripted root "r1" that points at the real folder "Work", so the grid lists real files.
    const QByteArray roots =
        QJsonDocument(QJsonObject{{"ok", true},
                                  {"data", QJsonArray{QJsonObject{{"id", "r1"},
                                                                  {"displayName", "Work"},
                                                                  {"path", path},
                                                                  {"enabled", true},
                                                                  {"status", "idle"},
                                                                  {"fileCount", 4},
                                                                  {"totalSize", 40},
                                                                  {"errorCount", 0}}}}})
            .toJson(QJsonDocument::Compact);
    core.setActionReply("listRoots", roots.constData());
    // The scripted reply says only 2 items moved, which gives the partial move reported below.
    core.setActionReply("movePathsToTrash", R"({"ok":true,"data":{"moved":2}})");
    core.setActionReply("startScan", R"({"ok":true,"data":{"jobId":"job-1"}})");
    // The home window is opened only after the replies are set, so its roots list holds "r1".
    openHome();
    ASSERT_EQ(home->roots().size(), 1);
    run(home->openFolder(home->roots().first()));
    ASSERT_TRUE(waitUntil([&] { return shownNames().size() == 4; }));
    click("Report.PDF");
    click("sub", Qt::ControlModifier);
    click("a.txt", Qt::ControlModifier);
    key(Qt::Key_Delete);
    answer("moveToTrashDialog", "dialogConfirm");
    ASSERT_TRUE(waitUntil([&] { return !core.requestsOf("movePathsToTrash").isEmpty(); }));
    const QJsonObject request = core.requestsOf("movePathsToTrash").first();
    EXPECT_EQ(request.value("rootId").toString(), QStringLiteral("r1"));
    // The files were clicked as Report, sub, a. The request lists them in shown order instead,
    // folder first, with names in their on-disk case.
    EXPECT_EQ(request.value("relativePaths").toArray(), (QJsonArray{"sub", "a.txt", "Report.PDF"}));
    EXPECT_EQ(request.value("localDeviceId").toString(), *controller->deviceId());
    ASSERT_TRUE(waitUntil([&] { return home->errorText().has_value(); }));
    // The partial count is reported as error text. The selection is still cleared, and a scan is
    // started afterwards.
    EXPECT_EQ(home->errorText(), QStringLiteral("Moved 2 of 3 item(s) to Trash."));
    EXPECT_TRUE(grid()->selection().isEmpty());
    EXPECT_FALSE(core.requestsOf("startScan").isEmpty());
}

}  // namespace
}  // namespace pelmar

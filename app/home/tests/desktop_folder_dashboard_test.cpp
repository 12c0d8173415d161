// This PC's folders in the home window, driven through the real window against the stand-in account
// server and the sync core library on a temporary support folder: the empty state and the one-time
// prompt, adding folders, the dashboard and its layout, the shared folders, and a sync core that is
// not ready (the recording stand-in library answering so).
#include <sqlite3.h>

#include <QDialog>
#include <QDir>
#include <QFile>
#include <QHostInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLibrary>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QToolButton>
#include <deque>

#include "home/desktop_dashboard.h"
#include "home/desktop_dashboard_layouts.h"
#include "home/desktop_home_screen.h"
#include "home/desktop_local_file_grid.h"
#include "home/settings_pages.h"
#include "home/sync_root_pages.h"
#include "home/tests/home_window_fixture.h"
#include "screen_capture.h"
#include "settings/device_security_screen.h"
#include "settings/tests/page_queries.h"
#include "sync/desktop_folder_sync_screen.h"
#include "sync/trash_screen.h"
#include "bridge/sync_core_library.h"

namespace pelmar {
namespace {

using testing::run;
using testing::waitUntil;

// Rows of a query on the sync index that yields one integer.
qint64 countRows(const QString& database, const char* sql, const QString& rootId) {
    // Opens the sync index read-only, so the count cannot change it. An open or prepare that fails
    // gives -1, which no COUNT(*) returns, so a test comparing against 1 or expecting at least 1
    // fails rather than passing.
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(database.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        // sqlite3_open_v2 can return a handle even when it fails, so the handle is closed before
        // giving up.
        sqlite3_close(db);
        return -1;
    }
    sqlite3_stmt* statement = nullptr;
    qint64 value = -1;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK) {
        const QByteArray id = rootId.toUtf8();
        // Binds the root id to the query's single placeholder. SQLITE_TRANSIENT makes SQLite keep
        // its own copy of the text.
        sqlite3_bind_text(statement, 1, id.constData(), -1, SQLITE_TRANSIENT);
        // Only the first column of the first row is read. A query that yields no row leaves the
        // result at -1.
        if (sqlite3_step(statement) == SQLITE_ROW) {
            value = sqlite3_column_int64(statement, 0);
        }
    }
    // sqlite3_finalize accepts a null statement, so this line also runs safely when prepare failed
    // and statement is still null.
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return value;
}

// Creates any missing parent folders, then writes size bytes of 'x', replacing any file already at
// path. ASSERT_TRUE inside a void helper returns only from the helper, so a caller carries on
// after a failed open unless it checks for fatal failures.
void writeFile(const QString& path, qsizetype size) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(size, 'x'));
}

// Adds queries on the home window the fixture opens, and helpers that make test folders under the
// fixture's folders directory, serve a shares list and drive the add-folder flow through the real
// buttons.
class DashboardFixture : public testing::HomeWindowFixture {
  protected:
    template <typename T = QWidget>
    T* find(const char* name) const {
        return home->findChild<T*>(QLatin1String(name));
    }
    // Collects every label with this object name, in findChildren order. A label that has a
    // tooltip reports the tooltip instead of its text.
    QStringList texts(const char* name) const {
        QStringList found;
        for (QLabel* label : home->findChildren<QLabel*>(QLatin1String(name))) {
            found.append(label->toolTip().isEmpty() ? label->text() : label->toolTip());
        }
        return found;
    }
    QList<ClickableFrame*> cards() const {
        return home->findChildren<ClickableFrame*>(QStringLiteral("folderCard"));
    }

    // Makes the folder name under the fixture's folders directory, holding files f0.bin to
    // f(n-1).bin of bytesEach bytes each. With files set to 0 the folder stays empty. Returns the
    // folder's path.
    QString makeFolder(const QString& name, int files, qsizetype bytesEach) {
        const QString path = QDir(folders.path()).filePath(name);
        QDir().mkpath(path);
        for (int i = 0; i < files; ++i) {
            writeFile(QDir(path).filePath(QStringLiteral("f%1.bin").arg(i)), bytesEach);
        }
        return path;
    }
    // The folder sync screen that the window shows over itself, once it has loaded.
    DesktopFolderSyncScreen* folderSyncPage(qsizetype roots) const {
        // Waits until the page exists, is visible, has finished loading and lists exactly roots
        // roots. The check uses EXPECT rather than ASSERT, so on a timeout it returns whatever
        // page it last found, which may be null or still loading; callers assert on the result.
        DesktopFolderSyncScreen* page = nullptr;
        EXPECT_TRUE(waitUntil([&] {
            page = home->findChild<DesktopFolderSyncScreen*>();
            return page != nullptr && page->isVisible() && !page->isLoading() && page->roots().size() == roots;
        }));
        return page;
    }
    // The server lists these shared folders; every other request is its own.
    void serveShares(const QJsonArray& list) {
        // The interceptor answers only GET /shares, with a 200 JSON body of the given folders.
        // Returning false hands every other request back to the server. The list is captured by
        // value, so later edits to the caller's array change nothing.
        server->setInterceptor([list](const devserver::RecordedRequest& request,
                                      std::shared_ptr<devserver::HttpResponder> responder) {
            if (request.method != QLatin1String("GET") || request.target != QLatin1String("/shares")) {
                return false;
            }
            devserver::HttpResponse response;
            response.status = 200;
            response.body = QJsonDocument(QJsonObject{{"folders", list}}).toJson(QJsonDocument::Compact);
            response.contentType = "application/json";
            responder->send(response);
            return true;
        });
    }
    // Queues path as the folder picker's answer before clicking, so the picker takes it instead of
    // opening a real dialog. The button is the empty-state one if it exists and is visible,
    // otherwise the dashboard's, otherwise the workspace's.
    void addFolderThroughButton(const QString& path) {
        pickerAnswers.push_back(path);
        QAbstractButton* button = find<QPushButton>("emptyFoldersChoose");
        if (button == nullptr || !button->isVisible()) {
            button = find<QPushButton>("dashboardAddFolder");
        }
        if (button == nullptr || !button->isVisible()) {
            button = find<QPushButton>("workspaceAddFolder");
        }
        ASSERT_NE(button, nullptr);
        QTest::mouseClick(button, Qt::LeftButton);
        // Waits until the window has finished adding and the picker has consumed the queued
        // answer. A click that never reached the picker therefore fails here.
        ASSERT_TRUE(waitUntil([&] { return !home->addingFolder() && pickerAnswers.empty(); }));
        ASSERT_TRUE(waitUntil([&] { return !home->addingFolder(); }));
    }
};

class DesktopFolderDashboardTest : public DashboardFixture {};

// With no folders, the empty state and its title show and the first-folder prompt opens.
// Dismissing the prompt opens no picker, and a later refresh reloads the roots without prompting
// again.
TEST_F(DesktopFolderDashboardTest, NoFoldersOfferTheFirstFolderOnceAndLaterDoesNotAskAgain) {
    openHome();
    ASSERT_NE(find("emptyFolders"), nullptr);
    EXPECT_EQ(find<QLabel>("emptyFoldersTitle")->text(), QStringLiteral("Set up your first shared folder"));
    dismissPrompt();
    EXPECT_TRUE(pickerTitles.isEmpty());

    // The short pauses give a prompt that the refresh might schedule time to appear, so checking
    // for its absence means something.
    QTest::mouseClick(find<QToolButton>("workspaceRefresh"), Qt::LeftButton);
    QTest::qWait(100);
    ASSERT_TRUE(waitUntil([&] { return !home->rootsLoading(); }));
    QTest::qWait(100);
    EXPECT_EQ(prompt(), nullptr);
    EXPECT_NE(find("emptyFolders"), nullptr);
}

// Adding a folder must register it as a root in the sync index, publish it with a POST, update the
// device, watch and scan it, and open it. A second folder returns the window to the dashboard.
TEST_F(DesktopFolderDashboardTest, AddedFoldersAreRegisteredPublishedWatchedAndScanned) {
    openHome();
    dismissPrompt();
    // Five files of 2048 / 5 = 409 bytes are written. Then f0.bin is rewritten to 2048 - 4 * 409 =
    // 412 bytes, so the folder holds exactly 2048 bytes, which the card later shows as 2.0 KB.
    const QString first = makeFolder(QStringLiteral("T"), 5, 2048 / 5);
    writeFile(QDir(first).filePath(QStringLiteral("f0.bin")), 2048 - 4 * (2048 / 5));
    // Recorded requests are cleared first, so the counts below include only the requests made by
    // adding this folder.
    server->clearRequests();
    addFolderThroughButton(first);
    EXPECT_EQ(pickerTitles, QStringList{QStringLiteral("Choose folder")});
    EXPECT_FALSE(home->errorText()) << home->errorText()->toStdString();

    // The folder is this PC's root in the index, shared with the account and watched and scanned.
    ASSERT_EQ(home->roots().size(), 1);
    const SyncRootInfo root = home->roots().first();
    EXPECT_EQ(root.path, first);
    const QList<devserver::RecordedRequest> posts = requestsTo("POST", "/shares/folders");
    ASSERT_EQ(posts.size(), 1);
    // The publish body carries the root's id as folderPublicId, the folder's name T and this PC's
    // device id, and no other key.
    EXPECT_EQ(
        QJsonDocument::fromJson(posts.first().body).object(),
        (QJsonObject{
            {"folderPublicId", root.id}, {"name", "T"}, {"providerDeviceId", *controller->deviceId()}}));
    EXPECT_FALSE(requestsTo("GET", "/shares").isEmpty());
    EXPECT_FALSE(requestsTo("PATCH", "/mobile-provider/devices/").isEmpty());
    // The index file in the support folder must hold one root row and one watcher row for the new
    // root, and at least one scan job.
    const QString index = QDir(support.path()).filePath(QStringLiteral("pelmar-index.sqlite3"));
    EXPECT_EQ(countRows(index, "SELECT COUNT(*) FROM sync_roots WHERE id = ?", root.id), 1);
    EXPECT_EQ(countRows(index, "SELECT COUNT(*) FROM watcher_state WHERE root_id = ?", root.id), 1);
    EXPECT_GE(countRows(index, "SELECT COUNT(*) FROM scan_jobs WHERE root_id = ?", root.id), 1);

    // The first folder opens at once.
    ASSERT_TRUE(home->selectedRoot());
    EXPECT_EQ(home->selectedRoot()->id, root.id);
    ASSERT_TRUE(waitUntil([&] { return find<DesktopLocalFileGrid>("localFileGrid") != nullptr; }));
    // Five entries are expected: the five files written above.
    EXPECT_TRUE(waitUntil([&] { return home->entries().size() == 5; }));

    // A second folder brings back the dashboard with two cards.
    addFolderThroughButton(makeFolder(QStringLiteral("U"), 1, 10));
    // With two folders, no root stays selected, and the dashboard lists both as cards.
    EXPECT_FALSE(home->selectedRoot());
    ASSERT_TRUE(waitUntil([&] { return cards().size() == 2; }));

    // Once the scan has ended, the dashboard shows what it found by itself, without Refresh.
    ASSERT_TRUE(waitUntil([&] {
        return countRows(index, "SELECT COUNT(*) FROM scan_jobs WHERE root_id = ? AND finished_at_ms IS NULL",
                         root.id) == 0;
    }));
    // Five files and 2048 bytes must appear on the card with no refresh clicked: 2048 / 1024 = 2.0
    // KB.
    EXPECT_TRUE(waitUntil([&] { return texts("folderCardSummary").contains(QStringLiteral("5 files · 2.0 KB")); }))
        << texts("folderCardSummary").join(u'|').toStdString();
    const QString summary = find<QLabel>("dashboardSummary")->text();
    EXPECT_TRUE(summary.startsWith(QStringLiteral("2 folders · "))) << summary.toStdString();
    EXPECT_EQ(texts("folderCardLabel"), (QStringList{"T", "U"}));
    EXPECT_EQ(texts("folderCardStatus"), (QStringList{"Syncing", "Syncing"}));
}

// "Manage folder" opens the folder sync screen over the session's sync core: a folder added there
// comes from the window's own picker and is scanned; a removal the server fails is told, and the
// folder's files stay on disk.
TEST_F(DesktopFolderDashboardTest, ManageFolderAddsThroughTheWindowsPickerAndARefusedRemovalKeepsTheFiles) {
    // The folder sync factory has to be registered before manageFolders can show the page. The
    // returned task finishes only once the page has been closed, as the final wait checks.
    registerFolderSyncScreen();
    openHome();
    dismissPrompt();
    const QString folder = makeFolder(QStringLiteral("T"), 5, 2048 / 5);
    writeFile(QDir(folder).filePath(QStringLiteral("f0.bin")), 2048 - 4 * (2048 / 5));

    QCoro::Task<> managing = home->manageFolders();
    // The page opens with no roots, because no folder was added through the window before it.
    DesktopFolderSyncScreen* page = folderSyncPage(0);
    ASSERT_NE(page, nullptr);
    pickerAnswers.push_back(folder);
    page->findChild<QToolButton*>(QStringLiteral("addSyncFolder"))->click();
    ASSERT_TRUE(waitUntil([&] { return page->roots().size() == 1; }));
    // The title shows which picker was used: the window's picker, the same one that consumed the
    // queued answer.
    EXPECT_EQ(pickerTitles, QStringList{QStringLiteral("Choose a folder to keep in sync")});
    EXPECT_EQ(page->roots().first().path, folder);
    // The scan is followed to its end, then the card shows what it found.
    QLabel* summary = nullptr;
    // Allows up to 20 seconds for the scan. Only the start of the summary is compared, because the
    // free-space figure after it depends on the machine running the test.
    ASSERT_TRUE(waitUntil(
        [&] {
            const QList<QLabel*> labels = page->findChildren<QLabel*>(QStringLiteral("rootSummary"));
            summary = labels.isEmpty() ? nullptr : labels.last();
            return summary != nullptr && summary->isVisibleTo(page) &&
                   summary->text().startsWith(QStringLiteral("5 files · Indexed 2.0 KB · Free "));
        },
        20'000))
        << (summary ? summary->text().toStdString() : "no summary");
    ASSERT_EQ(page->scanJobs().size(), 1);
    EXPECT_EQ(page->scanJobs().first().status, "completed");
    EXPECT_FALSE(page->errorText());

    // The server fails the shared folder's removal: the error is shown, the root is gone from this PC
    // and its files are all still there.
    server->setInterceptor([](const devserver::RecordedRequest& request,
                              std::shared_ptr<devserver::HttpResponder> responder) {
        if (request.method == "DELETE" && request.target.startsWith(QStringLiteral("/shares/folders/"))) {
            responder->send(devserver::AccountServer::errorResponse(500, QStringLiteral("internal"),
                                                                    QStringLiteral("The server failed.")));
            return true;
        }
        return false;
    });
    const QString rootId = page->roots().first().id;
    page->findChild<QPushButton*>(QStringLiteral("removeSyncFolder"))->click();
    QDialog* question = testing::openDialog(QStringLiteral("removeFolderDialog"));
    ASSERT_NE(question, nullptr);
    question->findChild<QPushButton*>(QStringLiteral("confirm"))->click();
    // Waits until no root is busy and an error has been set, meaning the removal has run its
    // course despite the server error.
    ASSERT_TRUE(waitUntil([&] { return page->busyRoots().isEmpty() && page->errorText().has_value(); }));
    EXPECT_TRUE(page->errorText()->contains(QStringLiteral("The server failed."))) << page->errorText()->toStdString();
    EXPECT_EQ(requestsTo("DELETE", "/shares/folders/").size(), 1);
    // The single DELETE names the removed root's id in its path.
    EXPECT_EQ(requestsTo("DELETE", "/shares/folders/").first().target, "/shares/folders/" + rootId);
    EXPECT_TRUE(page->roots().isEmpty());
    // The root is gone from the session's sync core as well as from the page, yet all five files
    // are still in the folder.
    EXPECT_TRUE(controller->syncCore()->listRoots().isEmpty());
    EXPECT_EQ(QDir(folder).entryList(QDir::Files).size(), 5);
    EXPECT_NE(page->findChild<QWidget*>(QStringLiteral("errorBanner")), nullptr);

    // Back in the window: the list is read again and shows no folder.
    server->setInterceptor(nullptr);
    home->closeTopPage();
    // Runs pending deferred deletions on each poll so the closed page is actually destroyed, then
    // checks that manageFolders' task has finished.
    ASSERT_TRUE(waitUntil([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return managing.isReady();
    }));
    EXPECT_TRUE(home->roots().isEmpty());
}

// A change of folder from "Manage folder" moves the root and the session's remembered list together;
// a cancelled one changes nothing, and one whose remembered list cannot be written moves back.
TEST_F(DesktopFolderDashboardTest, ManageFolderChangesTheFolderWithTheRememberedListOrMovesItBack) {
    // Moving a root through Change folder must keep the sync core and the remembered paths in
    // step. A cancelled change must leave both alone, and a failed secure write must move the root
    // back.
    registerFolderSyncScreen();
    openHome();
    dismissPrompt();
    const QString folder = makeFolder(QStringLiteral("T"), 1, 10);
    const QString moved = makeFolder(QStringLiteral("Moved"), 2, 10);
    const QString unwritten = makeFolder(QStringLiteral("Unwritten"), 1, 10);
    addFolderThroughButton(folder);
    // Before any change, the folder just added is the only remembered path.
    ASSERT_EQ(run(controller->loadRememberedFolderPaths()), QStringList{folder});

    QCoro::Task<> managing = home->manageFolders();
    DesktopFolderSyncScreen* page = folderSyncPage(1);
    ASSERT_NE(page, nullptr);
    const QString rootId = page->roots().first().id;
    // Queues the new path for the picker, waits up to 20 seconds for a Change button that is
    // visible and enabled, clicks it, and answers the confirmation dialog with the named button.
    // It returns once the dialog has closed.
    const auto changeTo = [&](const QString& path, const char* button) {
        pickerAnswers.push_back(path);
        // Once the card is shown and no scan holds the root.
        QToolButton* change = nullptr;
        ASSERT_TRUE(waitUntil([&] {
            // The loop keeps the last matching button it finds, not the first.
            for (QToolButton* candidate : page->findChildren<QToolButton*>(QStringLiteral("changeFolder"))) {
                if (candidate->isVisibleTo(page) && candidate->isEnabled()) {
                    change = candidate;
                }
            }
            return change != nullptr;
        }, 20'000));
        change->click();
        QDialog* question = testing::openDialog(QStringLiteral("changeFolderDialog"));
        ASSERT_NE(question, nullptr);
        question->findChild<QPushButton*>(QString::fromLatin1(button))->click();
        ASSERT_TRUE(waitUntil([&] { return !question->isVisible(); }));
    };
    // Waits until no root is busy and the first root's path equals path, so a move counts as done
    // only once the page is no longer working on it.
    const auto rootPathIs = [&](const QString& path) {
        return waitUntil([&] {
            return page->busyRoots().isEmpty() && !page->roots().isEmpty() && page->roots().first().path == path;
        });
    };

    ASSERT_NO_FATAL_FAILURE(changeTo(moved, "dialogCancel"));
    // The pause gives a cancelled change time to start anything it might. Nothing should be busy
    // afterwards, and the sync core and the remembered list still show the original folder.
    QTest::qWait(100);
    EXPECT_TRUE(page->busyRoots().isEmpty());
    EXPECT_EQ(controller->syncCore()->listRoots().first().path, folder);
    EXPECT_EQ(run(controller->loadRememberedFolderPaths()), QStringList{folder});

    ASSERT_NO_FATAL_FAILURE(changeTo(moved, "confirm"));
    ASSERT_TRUE(rootPathIs(moved));
    EXPECT_FALSE(page->errorText()) << page->errorText()->toStdString();
    ASSERT_EQ(controller->syncCore()->listRoots().size(), 1);
    // The id is unchanged, so the root was moved rather than removed and registered again.
    EXPECT_EQ(controller->syncCore()->listRoots().first().id, rootId);
    EXPECT_EQ(controller->syncCore()->listRoots().first().path, moved);
    EXPECT_EQ(run(controller->loadRememberedFolderPaths()), QStringList{moved});
    // The moved root is scanned again: its two files are found.
    EXPECT_TRUE(page->scanJobs().contains(rootId));
    // The folder it moved to holds two files, and the new scan must count both within 20 seconds.
    EXPECT_TRUE(waitUntil([&] { return !page->roots().isEmpty() && page->roots().first().fileCount == 2; }, 20'000));

    // The remembered list cannot be written: the root goes back to where it was and the error shows.
    hostRegistration = channel.setHostHandler([this](const channel::MethodCall& call) {
        if (call.method == QLatin1String("secureWrite")) {
            return channel::MethodReply::error(QStringLiteral("storage_failed"),
                                               QStringLiteral("Secure storage could not be written."));
        }
        return window.HandleMethodCall(call);
    });
    ASSERT_NO_FATAL_FAILURE(changeTo(unwritten, "confirm"));
    ASSERT_TRUE(waitUntil([&] { return page->busyRoots().isEmpty() && page->errorText().has_value(); }));
    EXPECT_TRUE(page->errorText()->contains(QStringLiteral("Secure storage could not be written.")))
        << page->errorText()->toStdString();
    // The sync core, the page and the remembered list all still show moved, the path from before
    // this attempt, rather than unwritten.
    EXPECT_EQ(controller->syncCore()->listRoots().first().path, moved);
    EXPECT_EQ(page->roots().first().path, moved);
    EXPECT_EQ(run(controller->loadRememberedFolderPaths()), QStringList{moved});

    // Restores a handler that passes every call to the window, so closing the page and reloading
    // can save again.
    hostRegistration = channel.setHostHandler(
        [this](const channel::MethodCall& call) { return window.HandleMethodCall(call); });
    home->closeTopPage();
    ASSERT_TRUE(waitUntil([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return managing.isReady();
    }));
    ASSERT_EQ(home->roots().size(), 1);
    EXPECT_EQ(home->roots().first().path, moved);
}

// Sets each layout's geometry directly and checks where its parts land. The cases cover the rail
// beside or under the main column, the number of card columns, and the header actions beside or
// under the title.
TEST_F(DesktopFolderDashboardTest, DashboardLayoutFollowsTheSpaceEachPartGets) {
    // Four empty folders are registered in the sync core before the window opens, so the dashboard
    // shows four cards from the start.
    for (const char* name : {"A", "B", "C", "D"}) {
        run(controller->ensureCore());
        controller->syncCore()->registerRoot(makeFolder(QLatin1String(name), 0, 0));
    }
    openHome();
    ASSERT_EQ(cards().size(), 4);
    auto* body = find("dashboardBody");
    auto* main = find("dashboardMain");
    auto* rail = find("dashboardRail");
    auto* cardsBox = find("dashboardCards");
    auto* header = find("dashboardHeader");
    ASSERT_TRUE(body && main && rail && cardsBox && header);
    // Each card lies in its drop region, which the flow places.
    const auto placed = [&](int i) { return cards()[i]->parentWidget()->geometry(); };

    struct Case {
        int width;
        bool railBeside;
    };
    // At a width of 860 the rail sits beside the main column. At 859 it stacks below it, full
    // width.
    for (const Case& c : {Case{859, false}, Case{860, true}}) {
        body->layout()->setGeometry(QRect(0, 0, c.width, 3000));
        if (c.railBeside) {
            // With the rail beside the main column, the rail starts at x 580 and is 280 wide,
            // ending at 860. The main column is 556 wide, leaving 580 - 556 = 24 between the two.
            EXPECT_EQ(rail->geometry(), QRect(580, 0, 280, rail->height()));
            EXPECT_EQ(main->width(), 556);
            cardsBox->layout()->setGeometry(QRect(0, 0, 556, 1000));
            // Two cards of (556 - 16) / 2 = 270 with a gap of 16, so the second card starts at 270
            // + 16 = 286.
            EXPECT_EQ(placed(0), QRect(0, 0, 270, 230));
            EXPECT_EQ(placed(1), QRect(286, 0, 270, 230));
        } else {
            EXPECT_EQ(rail->width(), c.width) << c.width;
            // When stacked, the rail starts 24 below the bottom of the main column.
            EXPECT_EQ(rail->y(), main->height() + 24);
        }
    }
    struct Columns {
        int width;
        int columns;
    };
    // The column count steps from 1 to 2 between widths 389 and 390, and from 2 to 3 between 599
    // and 600.
    for (const Columns& c : {Columns{599, 2}, Columns{600, 3}, Columns{389, 1}, Columns{390, 2}}) {
        cardsBox->layout()->setGeometry(QRect(0, 0, c.width, 2000));
        // Cards share the width minus 16 for each gap. For example, at width 600 with 3 columns:
        // (600 - 32) / 3 = 189, using integer division.
        const int cardWidth = (c.width - (c.columns - 1) * 16) / c.columns;
        EXPECT_EQ(placed(0).width(), cardWidth) << c.width;
        // The last card of the first row still sits at y 0.
        EXPECT_EQ(placed(c.columns - 1).y(), 0) << c.width;
        // With fewer than four columns, card index columns is the first card of the second row, at
        // 230 + 16 = 246. With four columns, columns % 4 is card 0, at y 0.
        EXPECT_EQ(placed(c.columns % 4).y(), c.columns < 4 ? 246 : 0) << c.width;
    }
    auto* title = find("dashboardTitle");
    auto* actions = find("dashboardActions");
    // From width 760 up, the actions sit on the title's row. At 759 they drop under the title with
    // a gap of 16. In both cases their right edge is the header's last pixel, width - 1.
    for (const int width : {759, 760}) {
        header->layout()->setGeometry(QRect(0, 0, width, 200));
        if (width >= 760) {
            EXPECT_LT(actions->y(), title->geometry().bottom()) << width;
            EXPECT_EQ(actions->geometry().right(), width - 1);
        } else {
            EXPECT_EQ(actions->y(), title->height() + 16) << width;
            EXPECT_EQ(actions->geometry().right(), width - 1);
        }
    }
}

TEST_F(DesktopFolderDashboardTest, RailShowsThisPcAndAtMostThreeDevices) {
    // Five other devices are added, yet the rail must list this PC plus three of them: four names
    // in all.
    for (int i = 0; i < 5; ++i) {
        addDevice(QStringLiteral("windows-other%1").arg(i), QStringLiteral("Other %1").arg(i));
    }
    run(controller->refreshDevices());
    run(controller->ensureCore());
    controller->syncCore()->registerRoot(makeFolder(QStringLiteral("A"), 0, 0));
    openHome();
    QStringList names = texts("deviceName");
    ASSERT_EQ(names.size(), 4);
    // This PC comes first, named by the host name with the suffix, and its platform reads Linux.
    EXPECT_EQ(names.first(), QHostInfo::localHostName() + QStringLiteral(" (this device)"));
    EXPECT_EQ(texts("devicePlatform").first(), QStringLiteral("Linux"));
    // This PC reads online only while its signalling is registered.
    peer->registered = false;
    emit controller->changed();
    EXPECT_EQ(texts("deviceStatus").first(), QStringLiteral("• Offline"));
    peer->registered = true;
    emit controller->changed();
    EXPECT_EQ(texts("deviceStatus").first(), QStringLiteral("• Online"));
    EXPECT_EQ(texts("statusBarText"), QStringList{QStringLiteral("All files are up to date.")});
    EXPECT_TRUE(find("syncStatusBadge")->property("healthy").toBool());
    // The quick access tiles have room for their whole names.
    QCoreApplication::processEvents();
    const QList<QToolButton*> tiles = find("quickAccessCard")->findChildren<QToolButton*>();
    ASSERT_EQ(tiles.size(), 4);
    for (QToolButton* tile : tiles) {
        // Each tile is at least as wide as its size hint, so no tile name is cut.
        EXPECT_GE(tile->width(), tile->sizeHint().width()) << tile->text().toStdString();
    }
}

// The status bar counts the devices online as the live list has them: one coming online is counted
// without Refresh.
TEST_F(DesktopFolderDashboardTest, TheStatusBarCountsTheDevicesOnlineNow) {
    addDevice(QStringLiteral("windows-laptop1"), QStringLiteral("Laptop"));
    run(controller->refreshDevices());
    run(controller->ensureCore());
    controller->syncCore()->registerRoot(makeFolder(QStringLiteral("A"), 0, 0));
    openHome();
    ASSERT_NE(peer, nullptr);
    // The laptop is listed but not online, so the count starts at 0. The count uses the plural
    // form at zero.
    ASSERT_EQ(texts("statusBarDevices"), QStringList{"0 devices"});
    CloudDevice laptop = controller->devices().first();
    laptop.onlineStatus = QStringLiteral("online");
    // An online event from the peer's catalog is all that happens; no refresh is called, yet the
    // count must reach 1 device.
    emit peer->deviceCatalogEvents(
        DeviceCatalogEvent{DeviceCatalogEventType::online, laptop.devicePublicId, laptop, std::nullopt});
    EXPECT_TRUE(waitUntil([&] { return texts("statusBarDevices") == QStringList{"1 device"}; }))
        << texts("statusBarDevices").join(u'|').toStdString();
    // Row 0 is this PC and row 1 is the laptop, which now reads online, with its display name and
    // its system in place of the raw platform string.
    EXPECT_EQ(texts("deviceStatus").value(1), QStringLiteral("• Online"));
    // The other device by its name and its system, not by its id and platform code.
    EXPECT_EQ(texts("deviceName").value(1), QStringLiteral("Laptop"));
    EXPECT_EQ(texts("devicePlatform").value(1), QStringLiteral("Windows 11"));
}

// "Add a device" and the device rows answer only where the devices screen can open; otherwise the
// button is drawn disabled instead of doing nothing.
TEST(ConnectedDevicesCardTest, AddADeviceAndTheRowsOpenDevicesOrLookDisabled) {
    ConnectedDevicesTexts texts;
    texts.title = QStringLiteral("Connected devices");
    texts.thisPcName = QStringLiteral("myhost (this device)");
    texts.addDevice = QStringLiteral("Add a device");
    CloudDevice laptop;
    laptop.devicePublicId = QStringLiteral("windows-laptop1");
    laptop.displayName = QStringLiteral("Laptop");
    laptop.platform = QStringLiteral("windows");

    // An empty open-devices callback leaves Add a device disabled.
    std::unique_ptr<QWidget> without(connectedDevicesCard(texts, {laptop}, [] {}, {}));
    EXPECT_FALSE(without->findChild<QPushButton*>(QStringLiteral("addDevice"))->isEnabled());

    int opened = 0;
    // With a callback, both the button and a device row call it: the counter reads 1 after the
    // button and 2 after the row.
    std::unique_ptr<QWidget> with(connectedDevicesCard(texts, {laptop}, [] {}, [&] { ++opened; }));
    with->show();
    auto* add = with->findChild<QPushButton*>(QStringLiteral("addDevice"));
    ASSERT_TRUE(add->isEnabled());
    add->click();
    EXPECT_EQ(opened, 1);
    const QList<ClickableFrame*> rows = with->findChildren<ClickableFrame*>(QStringLiteral("deviceRow"));
    // Two rows: this PC and the laptop. The click goes to row 1.
    ASSERT_EQ(rows.size(), 2);
    QTest::mouseClick(rows[1], Qt::LeftButton);
    EXPECT_EQ(opened, 2);
}

// What a new user meets, on a real X display and kept as artifacts: the dashboard of a folder of six
// files with another device of the account online (its count shows without Refresh), the folder's
// view, and its trash naming the device that deleted a file.
TEST_F(DesktopFolderDashboardTest, DashboardFolderAndTrashAsANewUserSeesThemUnderXvfb) {
    // The per-root pages must be registered before openTrash can build the trash screen.
    registerSyncRootPages();
    addDevice(QStringLiteral("windows-laptop1"), QStringLiteral("Laptop"));
    run(controller->refreshDevices());
    openHome();
    dismissPrompt();
    const QString path = makeFolder(QStringLiteral("Documents"), 0, 0);
    // Six files named Report 1.txt to Report 6.txt, of 1500, 3000 and so on up to 9000 bytes.
    for (int i = 0; i < 6; ++i) {
        writeFile(QDir(path).filePath(QStringLiteral("Report %1.txt").arg(i + 1)), 1500 * (i + 1));
    }
    addFolderThroughButton(path);
    // Adding the only folder opens it. gridUp leads back to the dashboard and its single card.
    QTest::mouseClick(find<QToolButton>("gridUp"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return cards().size() == 1; }));
    // Without Refresh: the scan's count reaches the card.
    EXPECT_TRUE(waitUntil([&] { return texts("folderCardSummary").value(0).startsWith("6 files · "); }, 15'000))
        << texts("folderCardSummary").join(u'|').toStdString();
    CloudDevice laptop = controller->devices().first();
    laptop.onlineStatus = QStringLiteral("online");
    emit peer->deviceCatalogEvents(
        DeviceCatalogEvent{DeviceCatalogEventType::online, laptop.devicePublicId, laptop, std::nullopt});
    ASSERT_TRUE(waitUntil([&] { return texts("statusBarDevices") == QStringList{"1 device"}; }));
    // Each capture must look drawn and be saved as an artifact; a non-empty returned path counts
    // as saved.
    QImage shot = testing::captureFromScreen(home.get());
    EXPECT_TRUE(testing::looksDrawn(shot));
    EXPECT_FALSE(testing::saveArtifact(shot, QStringLiteral("home-dashboard.png")).isEmpty());

    const SyncRootInfo root = home->roots().first();
    home->openFolder(root);
    ASSERT_TRUE(waitUntil([&] { return home->entries().size() == 6; }));
    shot = testing::captureFromScreen(home.get());
    EXPECT_TRUE(testing::looksDrawn(shot));
    EXPECT_FALSE(testing::saveArtifact(shot, QStringLiteral("home-folder.png")).isEmpty());

    // Moves Report 2.txt to the trash as deleted by this PC's device id. The call must report
    // exactly 1.
    ASSERT_EQ(controller->syncCore()->movePathsToTrash(root.id, {QStringLiteral("Report 2.txt")},
                                                       *controller->deviceId()),
              1);
    home->openTrash(root);
    TrashScreen* trash = nullptr;
    // Waits for a visible trash screen that has finished loading and lists the single trashed
    // entry.
    ASSERT_TRUE(waitUntil([&] {
        trash = home->findChild<TrashScreen*>();
        return trash != nullptr && trash->isVisible() && !trash->isLoading() && trash->entries().size() == 1;
    }));
    shot = testing::captureFromScreen(home.get());
    EXPECT_TRUE(testing::looksDrawn(shot));
    EXPECT_FALSE(testing::saveArtifact(shot, QStringLiteral("home-trash.png")).isEmpty());
    home->closeTopPage();
}

// The rail's "Add a device" opens Devices, where a link code is made or redeemed.
TEST_F(DesktopFolderDashboardTest, AddADeviceOnTheRailOpensDevices) {
    // The device security factory must be registered before the rail's Add a device can open
    // Devices.
    registerSettingsPages();
    run(controller->ensureCore());
    controller->syncCore()->registerRoot(makeFolder(QStringLiteral("A"), 0, 0));
    openHome();
    QPushButton* add = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        add = find<QPushButton>("addDevice");
        return add != nullptr && add->isVisible();
    }));
    add->click();
    DeviceSecurityScreen* devices = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        devices = home->findChild<DeviceSecurityScreen*>();
        return devices != nullptr && devices->isVisible();
    }));
    // Exactly one page is open over the window: the devices screen, which offers creating a link
    // code.
    EXPECT_EQ(home->openPageCount(), 1);
    EXPECT_NE(devices->findChild<QPushButton*>(QStringLiteral("createLinkCode")), nullptr);
    home->closeTopPage();
}

TEST_F(DesktopFolderDashboardTest, SharedFoldersShowOnlyOtherDevicesFoldersOnceWithTheirLatestData) {
    run(controller->ensureCore());
    const SyncRootInfo local = controller->syncCore()->registerRoot(makeFolder(QStringLiteral("Mine"), 0, 0));
    const auto folder = [](const QString& id, const QString& name, bool owned, bool manage) {
        return QJsonObject{
            {"folderPublicId", id},
            {"name", name},
            {"ownedByCurrentUser", owned},
            {"providerDeviceName", "Laptop"},
            {"permissions",
             QJsonObject{
                 {"canView", true}, {"canDownload", true}, {"canEdit", false}, {"canManage", manage}}}};
    };
    // The list holds this PC's own root, Mine, under its id; f-1 twice, as Old name first and
    // Photos later; f-2, owned by another user; and f-3, which alone has canManage.
    const QJsonArray list{folder(local.id, "Mine", true, false), folder("f-1", "Old name", true, false),
                          folder("f-2", "Theirs", false, false), folder("f-1", "Photos", true, false),
                          folder("f-3", "Team", false, true)};
    serveShares(list);
    openHome();
    home->findChild<QPushButton*>(QStringLiteral("sidebar_sharedFolders"))->click();
    ASSERT_TRUE(waitUntil([&] { return !home->rootsLoading(); }));
    ASSERT_TRUE(
        waitUntil([&] { return !home->findChildren<ClickableFrame*>("sharedFolderCard").isEmpty(); }));
    QStringList ids;
    QStringList manageable;
    for (ClickableFrame* card : home->findChildren<ClickableFrame*>(QStringLiteral("sharedFolderCard"))) {
        ids.append(card->property("folderPublicId").toString());
        if (card->findChild<QToolButton*>(QStringLiteral("sharedFolderMenu")) != nullptr) {
            manageable.append(card->property("folderPublicId").toString());
        }
    }
    // The local root is left out, and f-1 appears once, at its first position, with its later name
    // Photos. Menus appear on f-1 and f-3: f-1 is owned by this user and f-3 can be managed, while
    // f-2 is neither.
    EXPECT_EQ(ids, (QStringList{"f-1", "f-2", "f-3"}));
    EXPECT_EQ(texts("sharedFolderName"), (QStringList{"Photos", "Theirs", "Team"}));
    EXPECT_EQ(manageable, (QStringList{"f-1", "f-3"}));
    EXPECT_EQ(texts("sharedFolderHint").first(), QStringLiteral("Double-click to open file"));
}

// Another device of the account restarted with a new index: its old folder is still listed by the
// server beside the new one of the same name. The old card says it is gone from that device, does not
// open, and can be removed; the current one is untouched.
TEST_F(DesktopFolderDashboardTest, ASharedFolderGoneFromItsDeviceIsToldApartAndCanBeRemoved) {
    // deleted is shared between the interceptor and the test. Once the DELETE of f-old arrives,
    // later /shares answers drop f-old.
    const auto deleted = std::make_shared<bool>(false);
    server->setInterceptor([deleted](const devserver::RecordedRequest& request,
                                     std::shared_ptr<devserver::HttpResponder> responder) {
        const auto reply = [&](const QJsonObject& body) {
            devserver::HttpResponse response;
            response.status = 200;
            response.body = QJsonDocument(body).toJson(QJsonDocument::Compact);
            response.contentType = "application/json";
            responder->send(response);
            return true;
        };
        const auto folder = [](const QString& id) {
            return QJsonObject{{"folderPublicId", id},
                               {"name", "Shared"},
                               {"ownedByCurrentUser", true},
                               {"providerDeviceId", "windows-laptop1"},
                               {"providerDeviceName", "Laptop"},
                               {"permissions", QJsonObject{{"canView", true}, {"canDownload", true}, {"canEdit", false}}}};
        };
        // f-old is put first until it has been deleted; f-new is always present. Both have the
        // same name and come from the same laptop.
        if (request.method == QLatin1String("GET") && request.target == QLatin1String("/shares")) {
            QJsonArray folders{folder("f-new")};
            if (!*deleted) {
                folders.prepend(folder("f-old"));
            }
            return reply(QJsonObject{{"folders", folders}});
        }
        // The laptop's device entry lists f-new as its only root; f-old is not among them.
        if (request.method == QLatin1String("GET") && request.target == QLatin1String("/mobile-provider/devices")) {
            return reply(QJsonObject{
                {"devices", QJsonArray{QJsonObject{
                                {"devicePublicId", "windows-laptop1"},
                                {"capabilities", QJsonObject{{"roots", QJsonArray{QJsonObject{{"rootId", "f-new"}}}}}}}}}});
        }
        if (request.method == QLatin1String("DELETE") && request.target == QLatin1String("/shares/folders/f-old")) {
            *deleted = true;
            return reply(QJsonObject{});
        }
        return false;
    });
    run(controller->ensureCore());
    controller->syncCore()->registerRoot(makeFolder(QStringLiteral("Mine"), 0, 0));
    openHome();
    home->findChild<QPushButton*>(QStringLiteral("sidebar_sharedFolders"))->click();
    // Lists the visible cards by folder id, adding " gone" when a card's gone property is set, so
    // a single comparison checks order, visibility and state.
    const auto shown = [&] {
        QStringList cards;
        for (ClickableFrame* card : home->findChildren<ClickableFrame*>(QStringLiteral("sharedFolderCard"))) {
            if (card->isVisibleTo(home.get())) {
                cards.append(card->property("folderPublicId").toString() +
                             (card->property("gone").toBool() ? QStringLiteral(" gone") : QString()));
            }
        }
        return cards;
    };
    ASSERT_TRUE(waitUntil([&] { return shown() == QStringList{"f-old gone", "f-new"}; }))
        << shown().join(u'|').toStdString();
    EXPECT_EQ(texts("sharedFolderHint").first(), QStringLiteral("No longer on Laptop"));
    ClickableFrame* gone = home->findChildren<ClickableFrame*>(QStringLiteral("sharedFolderCard")).first();
    auto* menu = gone->findChild<QToolButton*>(QStringLiteral("sharedFolderMenu"));
    ASSERT_NE(menu, nullptr);
    QStringList choices;
    for (QAction* action : menu->menu()->actions()) {
        choices.append(action->data().toString());
    }
    // The gone card's menu offers only removal, and triggering it must send the DELETE and leave
    // f-new alone on the list.
    ASSERT_EQ(choices, QStringList{"remove"});
    EXPECT_EQ(menu->menu()->actions().first()->text(), QStringLiteral("Remove from the list"));
    menu->menu()->actions().first()->trigger();
    EXPECT_TRUE(waitUntil([&] { return shown() == QStringList{"f-new"}; })) << shown().join(u'|').toStdString();
    EXPECT_TRUE(*deleted);
}

// "Manage shares from others" on a folder of one's own opens the share centre on it even when the
// invitations cannot be read now (before, the choice did nothing).
TEST_F(DesktopFolderDashboardTest, ManagingSharesOfOnesOwnFolderOpensTheCentreEvenWhenInvitationsFail) {
    // Only the shares list succeeds. Any invitations request fails with a 500 and an error body,
    // and every other request falls through to the server.
    server->setInterceptor([](const devserver::RecordedRequest& request,
                              std::shared_ptr<devserver::HttpResponder> responder) {
        devserver::HttpResponse response;
        response.contentType = "application/json";
        if (request.method == QLatin1String("GET") && request.target == QLatin1String("/shares")) {
            response.status = 200;
            response.body = QJsonDocument(QJsonObject{
                                              {"folders", QJsonArray{QJsonObject{
                                                              {"folderPublicId", "f-laptop"},
                                                              {"name", "Holiday"},
                                                              {"ownedByCurrentUser", true},
                                                              {"providerDeviceName", "Laptop"},
                                                              {"permissions", QJsonObject{{"canView", true},
                                                                                          {"canDownload", true},
                                                                                          {"canEdit", false}}}}}}})
                                .toJson(QJsonDocument::Compact);
            responder->send(response);
            return true;
        }
        if (request.method == QLatin1String("GET") && request.target.startsWith(QLatin1String("/shares/invitations"))) {
            response.status = 500;
            response.body = R"({"error":{"code":"internal","message":"The invitations are not available."}})";
            responder->send(response);
            return true;
        }
        return false;
    });
    run(controller->ensureCore());
    controller->syncCore()->registerRoot(makeFolder(QStringLiteral("Mine"), 0, 0));
    openHome();
    home->findChild<QPushButton*>(QStringLiteral("sidebar_sharedFolders"))->click();
    QToolButton* menu = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        menu = home->findChild<QToolButton*>(QStringLiteral("sharedFolderMenu"));
        return menu != nullptr && menu->isVisible();
    }));
    // Triggers the first menu action on the owned folder's card. One page must open over the
    // window even though the invitations cannot be read.
    menu->menu()->actions().first()->trigger();
    EXPECT_TRUE(waitUntil([&] { return home->openPageCount() == 1; }));
    home->closeTopPage();
}

using testing::ScriptedSyncCore;

class DesktopFolderDashboardScriptedCoreTest : public DashboardFixture {
  protected:
    // Loads the sync core from the scripted library, so each test sets the library's replies
    // instead of using a real index.
    QString syncCoreFolder() const override { return testing::kScriptedLibraryFolder; }
    // Replaces the probe reply before the session starts. The default reports engineReady false,
    // and subclasses override this to set other roots and replies.
    virtual void setUpCore(ScriptedSyncCore& core) {
        core.setActionReply("probe",
                            R"({"ok":true,"data":{"apiVersion":1,"mode":"library","engineReady":false}})");
        // The session makes its bridge, unprobed, at sign-in; here the library could not be loaded
        // then (the sign-in ends with that error, signed in without a bridge), and is present but not
        // ready when the window asks for it.
    }
    void SetUp() override {
        ScriptedSyncCore& core = ScriptedSyncCore::instance();
        // The scripted library's setActionReply entry must be available, or no reply can be set.
        ASSERT_NE(core.setActionReply, nullptr);
        // The library keeps one instance across tests, so it is reset first. The policy and empty
        // root-list defaults are set before setUpCore, which lets a subclass replace them.
        core.reset();
        core.setActionReply("applyAdministratorNetworkPolicy",
                            R"({"ok":true,"data":{"policy":{"revision":1}}})");
        core.setActionReply("listRoots", R"({"ok":true,"data":[]})");
        setUpCore(core);
        SessionFixture::SetUp();
        ASSERT_TRUE(folders.isValid());
        createAccount();
        DesktopSessionController::Options withLateLibrary = options();
        auto create = withLateLibrary.createSyncCore;
        // The first bridge creation throws a load error and later ones call the fixture's original
        // factory. The counter is a fixture member, so it starts at 0 for each test.
        withLateLibrary.createSyncCore = [this, create] {
            if (bridgeAttempts++ == 0) {
                throw SyncCoreLoadError(QStringLiteral("The sync core library is not installed yet."));
            }
            return create();
        };
        controller = std::make_unique<DesktopSessionController>(
            [](QString) -> QCoro::Task<bool> { co_return true; }, std::move(withLateLibrary));
        // The sign-in must fail with the load error, yet leave a session in place and no sync core
        // bridge.
        EXPECT_TRUE(testing::failureOf(controller->login(kEmail, kPassword, false)));
        ASSERT_TRUE(controller->session());
        ASSERT_FALSE(controller->syncCore());
    }
    int bridgeAttempts = 0;
};

TEST_F(DesktopFolderDashboardScriptedCoreTest,
       CoreNotReadyShowsTheBannerAndKeepsAnAddedFolderAsAPlaceholder) {
    openHome();
    // The core answers its probe as not ready, so the window shows the not-ready banner over the
    // empty state and does not open the first-folder prompt.
    EXPECT_EQ(home->errorText(), QStringLiteral("Pelmar sync core is not ready."));
    EXPECT_TRUE(find("errorBanner")->isVisible());
    EXPECT_NE(find("emptyFolders"), nullptr);
    QTest::qWait(100);
    EXPECT_EQ(prompt(), nullptr);

    const QString path = makeFolder(QStringLiteral("Pictures"), 0, 0);
    addFolderThroughButton(path);
    ASSERT_TRUE(home->selectedRoot());
    // The folder is kept as a placeholder whose id starts with remembered-, because no root was
    // registered in the sync core.
    EXPECT_TRUE(home->selectedRoot()->id.startsWith(QStringLiteral("remembered-")));
    // Up from the folder's top leads to the dashboard, where it is a card of its own.
    QTest::mouseClick(find<QToolButton>("gridUp"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return cards().size() == 1; }));
    EXPECT_EQ(texts("folderCardLabel"), QStringList{QStringLiteral("Pictures")});
    // An empty folder reads 0 files · 0 B.
    EXPECT_EQ(texts("folderCardSummary"), QStringList{QStringLiteral("0 files · 0 B")});

    // A later load fails the same way and keeps it.
    QTest::mouseClick(find<QToolButton>("dashboardRefresh"), Qt::LeftButton);
    // The refresh fails the same way. The banner now shows inside the dashboard, and the
    // placeholder card stays.
    ASSERT_TRUE(waitUntil([&] { return find("dashboardBanner") != nullptr; }));
    EXPECT_EQ(find<QLabel>("dashboardBannerText")->text(), QStringLiteral("Pelmar sync core is not ready."));
    EXPECT_EQ(cards().size(), 1);
}

class DesktopFolderDashboardRootErrorsTest : public DesktopFolderDashboardScriptedCoreTest {
  protected:
    // r1 is enabled, with 3 files, 1536 bytes and no errors. r2 has an empty display name, is
    // disabled and reports 2 errors.
    void setUpCore(ScriptedSyncCore& core) override {
        core.setActionReply("probe",
                            R"({"ok":true,"data":{"apiVersion":1,"mode":"library","engineReady":true}})");
        core.setActionReply("listRoots", R"({"ok":true,"data":[
            {"id":"r1","displayName":"Work","path":"/nowhere/work","enabled":true,"status":"idle","fileCount":3,"totalSize":1536,"errorCount":0},
            {"id":"r2","displayName":"","path":"/nowhere/Paused","enabled":false,"status":"idle","fileCount":0,"totalSize":0,"errorCount":2}]})");
    }
};

TEST_F(DesktopFolderDashboardRootErrorsTest, ARootWithErrorsAsksForAttentionAndStatusesFollowPublication) {
    openHome();
    ASSERT_TRUE(waitUntil([&] { return cards().size() == 2; }));
    // r2's empty display name reads as Paused, the last part of its path.
    EXPECT_EQ(texts("folderCardLabel"), (QStringList{"Work", "Paused"}));
    // 1536 bytes read as 1.5 KB (1536 / 1024).
    EXPECT_EQ(texts("folderCardSummary"), (QStringList{"3 files · 1.5 KB", "0 files · 0 B"}));
    // Neither is published by this account: both read "Available to share", the icon follows enabled.
    EXPECT_EQ(texts("folderCardStatus"), (QStringList{"Available to share", "Available to share"}));
    // With r2 reporting errors, the status bar, the sync status and its badge all call for
    // attention.
    EXPECT_EQ(texts("statusBarText"), QStringList{QStringLiteral("Some folders need attention.")});
    EXPECT_EQ(texts("syncStatusText"), QStringList{QStringLiteral("Some folders need attention.")});
    EXPECT_FALSE(find("syncStatusBadge")->property("healthy").toBool());
    // The summary totals 3 + 0 = 3 files across the two folders.
    EXPECT_EQ(find<QLabel>("dashboardSummary")->text(), QStringLiteral("2 folders · 3 files"));

    // The list view shows the same roots as tiles.
    QTest::mouseClick(find<QToolButton>("listView"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !home->cardView(); }));
    EXPECT_EQ(home->findChildren<ClickableFrame*>(QStringLiteral("rootListTile")).size(), 2);
    EXPECT_EQ(texts("rootListSubtitle"), (QStringList{"3 files", "0 files"}));
}

class DesktopFolderDashboardOneRootTest : public DesktopFolderDashboardScriptedCoreTest {
  protected:
    // Builds a reply with one root, r1 named Notes, whose file count and total size fill the %1
    // and %2 slots.
    static QByteArray rootsReply(int files, qint64 bytes) {
        return QStringLiteral(R"({"ok":true,"data":[{"id":"r1","displayName":"Notes","path":"/nowhere/notes",)"
                              R"("enabled":true,"status":"idle","fileCount":%1,"totalSize":%2,"errorCount":0}]})")
            .arg(files)
            .arg(bytes)
            .toUtf8();
    }
    void setUpCore(ScriptedSyncCore& core) override {
        core.setActionReply("probe",
                            R"({"ok":true,"data":{"apiVersion":1,"mode":"library","engineReady":true}})");
        core.setActionReply("listRoots", rootsReply(1, 10).constData());
    }
};

// Counts read as words do ("1 folder", "1 file", "0 devices"), and what the sync core finds later
// (a scan that counted six files) reaches the dashboard without Refresh.
TEST_F(DesktopFolderDashboardOneRootTest, CountsAgreeWithTheirNumberAndFollowTheSyncCoreWithoutRefresh) {
    openHome();
    ASSERT_TRUE(waitUntil([&] { return cards().size() == 1; }));
    // Each count of one takes the singular form, and the count of zero devices takes the plural.
    const struct {
        const char* name;
        QStringList expected;
    } first[] = {
        {"dashboardSummary", {"1 folder · 1 file"}},
        {"folderCardSummary", {"1 file · 10 B"}},
        {"statusBarDevices", {"0 devices"}},
    };
    for (const auto& c : first) {
        EXPECT_EQ(texts(c.name), c.expected) << c.name;
    }

    // Only the scripted reply changes, to 6 files and 6144 bytes, and no refresh is clicked. The
    // card must show 6144 / 1024 = 6.0 KB, and the summary must show 6 files.
    ScriptedSyncCore::instance().setActionReply("listRoots", rootsReply(6, 6144).constData());
    EXPECT_TRUE(waitUntil([&] { return texts("folderCardSummary") == QStringList{"6 files · 6.0 KB"}; }))
        << texts("folderCardSummary").join(u'|').toStdString();
    EXPECT_EQ(texts("dashboardSummary"), QStringList{"1 folder · 6 files"});
}

// A click on a card marks it in place: the card and its ⋮ menu stay the ones the user is using, so
// the menu's first choice works.
TEST_F(DesktopFolderDashboardOneRootTest, ClickingACardKeepsItsMenuSoTheFirstChoiceWorks) {
    openHome();
    ASSERT_TRUE(waitUntil([&] { return cards().size() == 1; }));
    QPointer<ClickableFrame> card = cards().first();
    QPointer<QToolButton> menuButton = card->findChild<QToolButton*>(QStringLiteral("folderCardMenu"));
    ASSERT_TRUE(menuButton);
    // Clicks near the card's top-left corner, at (8, 8).
    QTest::mouseClick(card, Qt::LeftButton, {}, QPoint(8, 8));
    QTest::qWait(100);
    // Both guards must still be set, meaning the click marked the existing card rather than
    // rebuilding it and its menu button.
    ASSERT_TRUE(card);
    ASSERT_TRUE(menuButton);
    EXPECT_TRUE(card->property("highlighted").toBool());
    // Triggers the menu's open action, which must select the root.
    for (QAction* action : menuButton->menu()->actions()) {
        if (action->data() == QStringLiteral("open")) {
            action->trigger();
        }
    }
    EXPECT_TRUE(waitUntil([&] { return home->selectedRoot().has_value(); }));
}

// The dashboard says what the folder sync really did, without Refresh: a shared folder not reached
// yet is being synced, a failed push names the device it failed with and why, and a pass that went
// through reads up to date. A folder that another device's sync made here is named by its source
// folder and device, not by the generated folder name.
class DesktopFolderDashboardSyncOutcomeTest : public DashboardFixture {
  protected:
    void SetUp() override {
        DashboardFixture::SetUp();
        run(controller->ensureCore());
        const std::shared_ptr<SyncCoreBridge> core = controller->syncCore();
        notes = core->registerRoot(makeFolder(QStringLiteral("Notes"), 1, 10));
        // What the other device's first push made here: a folder of a generated name, synced in the
        // collection of the laptop's folder.
        const QString replicaPath =
            QDir(support.path()).filePath(QStringLiteral("managed_replicas/0a1b2c3d4e5f60718293a4b5"));
        ASSERT_TRUE(QDir().mkpath(replicaPath));
        const SyncRootInfo replica = core->registerRoot(replicaPath);
        // The replica is set to sync with the laptop's folder f-laptop, under this PC's device id.
        core->configureSync(replica.id, QStringLiteral("f-laptop"), *controller->deviceId());
        const auto folder = [](const QString& id, const QString& name, bool owned) {
            return QJsonObject{{"folderPublicId", id},
                               {"name", name},
                               {"ownedByCurrentUser", owned},
                               {"providerDeviceName", owned ? "This PC" : "Laptop"},
                               {"permissions", QJsonObject{{"canView", true}, {"canDownload", true}, {"canEdit", false}}}};
        };
        // Notes is this user's own published folder; f-laptop belongs to the laptop, which is
        // added as a device of the account.
        const QJsonArray list{folder(notes.id, "Notes", true), folder("f-laptop", "Holiday", false)};
        serveShares(list);
        addDevice(QStringLiteral("windows-laptop1"), QStringLiteral("Laptop"));
        run(controller->refreshDevices());
    }
    // Returns the status text of the card whose rootId property matches, or (no card) when no card
    // does.
    QString statusOf(const QString& rootId) const {
        for (ClickableFrame* card : cards()) {
            if (card->property("rootId").toString() == rootId) {
                return card->findChild<QLabel*>(QStringLiteral("folderCardStatus"))->text();
            }
        }
        return QStringLiteral("(no card)");
    }
    SyncRootInfo notes;
};

TEST_F(DesktopFolderDashboardSyncOutcomeTest, TheSyncStatusFollowsTheFolderSyncsRealOutcome) {
    ASSERT_NE(controller->folderSync(), nullptr);
    openHome();
    ASSERT_TRUE(waitUntil([&] { return cards().size() == 2; }));
    // The replica is named after its source folder and device, Holiday from Laptop, not by its
    // generated folder name.
    EXPECT_EQ(texts("folderCardLabel"), (QStringList{"Notes", "Holiday from Laptop"}));
    EXPECT_EQ(statusOf(notes.id), QStringLiteral("Syncing"));
    EXPECT_EQ(texts("syncStatusText"), QStringList{"Syncing files…"});
    EXPECT_EQ(texts("syncStatusDetail"), QStringList{"Not synced yet"});
    QPointer<ClickableFrame> card = cards().first();
    ASSERT_TRUE(card);

    FolderSyncRootOutcome failed;
    failed.failedDeviceId = QStringLiteral("windows-laptop1");
    failed.failure = QStringLiteral("The device is not connected.");
    // Inserting the outcome is all that changes, and no refresh is clicked. The card must read
    // Sync failed, and the texts must name the laptop by its display name along with the failure.
    folderSyncOutcome->insert(notes.id, failed);
    ASSERT_TRUE(waitUntil([&] { return statusOf(notes.id) == QStringLiteral("Sync failed"); }));
    EXPECT_EQ(texts("syncStatusText"), QStringList{"Could not sync with Laptop."});
    EXPECT_EQ(texts("syncStatusDetail"), QStringList{"The device is not connected."});
    EXPECT_EQ(texts("statusBarText"), QStringList{"Could not sync with Laptop."});
    EXPECT_FALSE(find("syncStatusBadge")->property("healthy").toBool());
    EXPECT_FALSE(find("statusBarIcon")->property("healthy").toBool());

    FolderSyncRootOutcome synced;
    // A lastSynced of the current time reads as just now.
    synced.lastSynced = QDateTime::currentDateTimeUtc();
    // Every root, the replica included, gets a successful outcome, so the overall status can read
    // up to date and the badge healthy.
    for (const SyncRootInfo& root : home->roots()) {
        folderSyncOutcome->insert(root.id, synced);
    }
    ASSERT_TRUE(waitUntil([&] { return statusOf(notes.id) == QStringLiteral("Up to date"); }));
    EXPECT_EQ(texts("syncStatusText"), QStringList{"All files are up to date."});
    EXPECT_EQ(texts("syncStatusDetail"), QStringList{"Last sync: just now"});
    EXPECT_TRUE(find("syncStatusBadge")->property("healthy").toBool());
    // All of it in place: the card the user may be clicking stays.
    EXPECT_TRUE(card);
}

// Two folders on the folder page opened from a card's "Manage folder", the second being scanned: its
// progress shows on its card, and its switch and removal wait for the scan. A picture of the page
// as a new user sees it is kept in the build's artifacts.
class FolderPageTwoRootsTest : public DesktopFolderDashboardScriptedCoreTest {
  protected:
    // r1 reports its available space and r2 reports none. startScan returns job j2, and getScanJob
    // keeps that job running at 2 of 5 entries.
    void setUpCore(ScriptedSyncCore& core) override {
        core.setActionReply("probe",
                            R"({"ok":true,"data":{"apiVersion":1,"mode":"library","engineReady":true}})");
        core.setActionReply("listRoots", R"({"ok":true,"data":[
            {"id":"r1","displayName":"Documents","path":"/home/user/Documents","enabled":true,"status":"idle","fileCount":3,"totalSize":1536,"errorCount":0,"availableSpace":53687091200},
            {"id":"r2","displayName":"Pictures","path":"/home/user/Pictures","enabled":true,"status":"idle","fileCount":0,"totalSize":0,"errorCount":0}]})");
        core.setActionReply("startScan", R"({"ok":true,"data":{"jobId":"j2"}})");
        core.setActionReply(
            "getScanJob", R"({"ok":true,"data":{"job":{"id":"j2","status":"running","phase":"indexing",)"
                          R"("totalEntries":5,"processedEntries":2,"fileCount":2,"totalSize":800,"errorCount":0},)"
                          R"("errors":[]}})");
    }
};

TEST_F(FolderPageTwoRootsTest, ManageFolderShowsBothRootsWithTheScanInProgressUnderXvfb) {
    registerFolderSyncScreen();
    openHome();
    ASSERT_TRUE(waitUntil([&] { return cards().size() == 2; }));
    QToolButton* menuButton = cards().first()->findChild<QToolButton*>(QStringLiteral("folderCardMenu"));
    ASSERT_NE(menuButton, nullptr);
    for (QAction* action : menuButton->menu()->actions()) {
        // Triggers the card menu's manage action, which opens the folder sync page with both
        // roots.
        if (action->data() == QStringLiteral("manage")) {
            action->trigger();
        }
    }
    DesktopFolderSyncScreen* page = folderSyncPage(2);
    ASSERT_NE(page, nullptr);
    // Returns the first visible widget with this name on the index-th visible root card, or null
    // when there is no such card or widget.
    const auto onCard = [&](int index, const char* name) -> QWidget* {
        QList<QWidget*> cardsShown;
        for (QWidget* card : page->findChildren<QWidget*>(QStringLiteral("rootCard"))) {
            if (card->isVisibleTo(page)) {
                cardsShown.append(card);
            }
        }
        if (index >= cardsShown.size()) {
            return nullptr;
        }
        for (QWidget* widget : cardsShown[index]->findChildren<QWidget*>(QString::fromLatin1(name))) {
            if (widget->isVisibleTo(page)) {
                return widget;
            }
        }
        return nullptr;
    };
    ASSERT_TRUE(waitUntil([&] { return onCard(1, "scanFolder") != nullptr; }));
    // Starts the scan on the second card only, so the first card can be checked for not being held
    // up.
    static_cast<QAbstractButton*>(onCard(1, "scanFolder"))->click();
    ASSERT_TRUE(waitUntil([&] { return onCard(1, "scanPhase") != nullptr; }));
    // Shows 2 processed out of 5 total entries. While the job runs, the card's enable switch and
    // its remove button are disabled.
    EXPECT_EQ(static_cast<QLabel*>(onCard(1, "scanPhase"))->text(), "Indexing 2 of 5");
    EXPECT_FALSE(onCard(1, "rootEnabled")->isEnabled());
    EXPECT_FALSE(onCard(1, "removeSyncFolder")->isEnabled());
    // The other folder is not held up, and shows its free space.
    EXPECT_EQ(onCard(0, "scanPhase"), nullptr);
    EXPECT_TRUE(onCard(0, "removeSyncFolder")->isEnabled());
    // 53687091200 bytes is 50 × 1024³, shown as 50.0 GB. r2, with no available space reported,
    // shows Free -.
    EXPECT_EQ(static_cast<QLabel*>(onCard(0, "rootSummary"))->text(), "3 files · Indexed 1.5 KB · Free 50.0 GB");
    EXPECT_EQ(static_cast<QLabel*>(onCard(1, "rootSummary"))->text(), "0 files · Indexed 0 B · Free -");

    const QImage shot = testing::captureFromScreen(home.get());
    EXPECT_TRUE(testing::looksDrawn(shot));
    EXPECT_FALSE(testing::saveArtifact(shot, QStringLiteral("folder-page-two-roots.png")).isEmpty());
    home->closeTopPage();
}

}  // namespace
}  // namespace pelmar

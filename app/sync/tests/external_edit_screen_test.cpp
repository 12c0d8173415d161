// The external edit pages on the offscreen platform, over the real controller and sync core library:
// what a view-only edit offers, the discard question, the conflict panel, the cleanup menu, the
// resume check, and the recovery list with a protected edit that opens unlocked.
#include "test_support/widget_application.h"

#include <QCoroSignal>
#include <QDialog>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>

#include "l10n/l10n_text.h"
#include "support/external_edit_fixture.h"
#include "sync/external_edit_recovery_screen.h"
#include "sync/external_edit_screen.h"
#include "widgets/progress_spinner.h"

namespace pelmar {
namespace {

using testing::await;
using testing::ExternalEditFixture;
using testing::readAll;
using testing::sha256;
using testing::writeAll;

class ExternalEditScreenTest : public ExternalEditFixture {
  protected:
    // Rejects any dialog still visible, so a question left open by one test is not found by
    // discardDialog in the next.
    void TearDown() override {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (auto* dialog = qobject_cast<QDialog*>(widget); dialog && dialog->isVisible()) {
                dialog->reject();
            }
        }
    }

    // A page for a new or resumed edit, started and shown.
    std::unique_ptr<ExternalEditScreen> page(bool editable = true,
                                             std::optional<ExternalEditSession> resume = std::nullopt) {
        // controller() comes from the fixture; `editable` and `resume` are passed through
        // unchanged.
        auto screen = std::make_unique<ExternalEditScreen>(controller(editable, std::move(resume)));
        screen->resize(900, 700);
        screen->show();
        // EXPECT rather than ASSERT, because gtest's fatal assertions only work in functions
        // returning void; a start still loading after 5 s is reported, and the page is returned
        // anyway.
        EXPECT_TRUE(QTest::qWaitFor([&] { return !screen->controller()->loading(); }, 5000));
        // Lets the widgets built for the loaded state be laid out before the test looks for them.
        QApplication::processEvents();
        return screen;
    }

    // Not hidden, nor any of its parents up to `top`: a replaced content lingers hidden until deleted.
    static bool shown(QWidget* widget, QWidget* top) {
        // isHidden reflects an explicit hide and holds even before a window is shown. The walk
        // stops at `top` without checking it, so a page can be searched whether or not it is
        // visible itself.
        for (QWidget* w = widget; w && w != top; w = w->parentWidget()) {
            if (w->isHidden()) {
                return false;
            }
        }
        return true;
    }
    template <typename W>
    static W* find(QWidget* top, const QString& name) {
        // The first shown match wins; with an empty name, findChildren returns every child of type
        // W.
        for (W* found : top->findChildren<W*>(name)) {
            if (shown(found, top)) {
                return found;
            }
        }
        return nullptr;
    }
    static QString label(QWidget* screen, const char* name) {
        auto* found = find<L10nText>(screen, QString::fromLatin1(name));
        // sourceText is the untranslated text, so the checks below hold in any language; a missing
        // label reads as an empty string.
        return found ? found->sourceText() : QString();
    }
    // Buttons are matched by their sourceText property rather than their displayed text, and only
    // a shown one counts; null means none matched.
    static QPushButton* button(QWidget* screen, const char* text) {
        for (QPushButton* candidate : screen->findChildren<QPushButton*>()) {
            if (candidate->property("sourceText").toString() == QLatin1String(text) &&
                shown(candidate, screen)) {
                return candidate;
            }
        }
        return nullptr;
    }
    static QString iconRole(QWidget* screen, const char* name) {
        auto* icon = find<QLabel>(screen, QString::fromLatin1(name));
        // Reads the iconRole property; an empty string when no shown label has that name.
        return icon ? icon->property("iconRole").toString() : QString();
    }
    static void click(QPushButton* target) {
        // A null or disabled button records a fatal failure and ends this helper without clicking;
        // the message carries the button's text.
        ASSERT_TRUE(target);
        ASSERT_TRUE(target->isEnabled()) << target->text().toStdString();
        target->click();
    }
    static QDialog* discardDialog() {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            // Searched among visible top-level windows by object name, because the discard
            // question opens as its own window.
            if (widget->objectName() == QLatin1String("discardDialog") && widget->isVisible()) {
                return qobject_cast<QDialog*>(widget);
            }
        }
        return nullptr;
    }
};

TEST(ExternalEditScreenTextTest, SizesHaveOneDecimalAndStatesTheirTexts) {
    struct Size {
        qint64 bytes;
        const char* text;
    };
    // Units step by 1024 and show one decimal. 300 B is 0.29 KB, shown as 0.3 KB; 1023 B is 0.999
    // KB, shown as 1.0 KB; 1,610,612,736 B is 1.5 GB. One byte under a gibibyte stays in
    // megabytes, 1023.999 MB rounding to 1024.0 MB, so the unit is chosen before rounding.
    for (const Size& c : {Size{300, "0.3 KB"}, Size{1023, "1.0 KB"}, Size{1'048'576, "1.0 MB"},
                          Size{1'610'612'736, "1.5 GB"}, Size{1'073'741'823, "1024.0 MB"}}) {
        EXPECT_EQ(externalEditSizeText(c.bytes), c.text);
    }
    // The "modified" state reads differently depending on its second argument; another state name,
    // such as "discarded", comes back as given.
    EXPECT_EQ(externalEditStateText("modified", true), "Changes detected and stable");
    EXPECT_EQ(externalEditStateText("modified", false), "Waiting for file save to finish");
    EXPECT_EQ(externalEditStateText("discarded", true), "discarded");
}

TEST_F(ExternalEditScreenTest, AViewOnlyFileOpensReadOnlyWithTheLockAndNoUpload) {
    // `false` makes the edit view-only.
    auto screen = page(false);
    EXPECT_EQ(screen->title(), "Plan.docx");
    EXPECT_TRUE(button(screen.get(), "Open read-only"));
    EXPECT_FALSE(button(screen.get(), "Open in external app"));
    EXPECT_FALSE(button(screen.get(), "Upload edited file"));
    EXPECT_EQ(iconRole(screen.get(), "statusIcon"), "lock");
    EXPECT_EQ(label(screen.get(), "statusText"), "Read-only permission");
    // The remote file holds "first plan", which is ten bytes: 10 / 1024 is about 0.0098, shown as
    // 0.0 KB.
    EXPECT_EQ(label(screen.get(), "sizeLine"), "Size: 0.0 KB");
    // The version is the content's SHA-256: 64 characters, shown cut to 16.
    EXPECT_EQ(label(screen.get(), "baseVersionLine"), "Base version: " + sha256("first plan").left(16));
    click(button(screen.get(), "Open read-only"));
    // `opened` collects the host open requests the fixture records; one entry means the read-only
    // open reached the host.
    ASSERT_TRUE(QTest::qWaitFor([&] { return opened.size() == 1; }, 3000));
    // Opening read-only leaves the status unchanged.
    EXPECT_EQ(label(screen.get(), "statusText"), "Read-only permission");

    // An editable one offers the upload once a change has settled.
    auto editable = page(true);
    EXPECT_EQ(iconRole(editable.get(), "statusIcon"), "document");
    // Before any save, the upload button is present but disabled.
    EXPECT_FALSE(button(editable.get(), "Upload edited file")->isEnabled());
    // The events processed after the save let the page redraw for the new state.
    save(*editable->controller(), "an edit");
    QApplication::processEvents();
    EXPECT_EQ(label(editable.get(), "statusText"), "Changes detected and stable");
    EXPECT_EQ(label(editable.get(), "changedLine"), "The local cache differs from the downloaded version.");
    EXPECT_EQ(iconRole(editable.get(), "statusIcon"), "edit_note");
    EXPECT_TRUE(button(editable.get(), "Upload edited file")->isEnabled());
}

TEST_F(ExternalEditScreenTest, AFailedStartShowsItsErrorAndTheCleanupMenuStaysUsable) {
    writeAll(remote.file("Reports/notes.txt"), "text");
    // A text file as the entry makes the start fail.
    ExternalEditScreen screen(controller(true, std::nullopt, entry("Reports/notes.txt")));
    screen.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !screen.controller()->loading(); }, 5000));
    // The title comes from the entry's name even though the start failed.
    EXPECT_EQ(screen.title(), "notes.txt");
    EXPECT_EQ(label(&screen, "fatalError"), "Bad state: This file is not a supported Office document.");
    EXPECT_FALSE(button(&screen, "Open in external app"));
    auto* menu = screen.findChild<QToolButton*>("cleanupPolicy");
    ASSERT_TRUE(menu && menu->isEnabled());
    // The second action of the cleanup menu sets a delay of 86,400 s, a full day.
    menu->menu()->actions().at(1)->trigger();
    EXPECT_EQ(screen.controller()->cleanupDelay(), std::chrono::seconds(86'400));
}

TEST_F(ExternalEditScreenTest, DiscardAsksFirstAndOnlyDiscardRemovesTheCacheAndCloses) {
    auto screen = page();
    // Kept before the discard, because afterwards the cache folder is gone.
    const QString folder = *screen->controller()->cacheFolder();
    int closes = 0;
    // Each backRequested counts as the page closing itself.
    QObject::connect(screen.get(), &DesktopPageScaffold::backRequested, [&] { ++closes; });
    const ExternalEditSession before = *screen->controller()->session();

    click(button(screen.get(), "Discard local edit"));
    ASSERT_TRUE(QTest::qWaitFor([] { return discardDialog() != nullptr; }, 3000));
    QDialog* dialog = discardDialog();
    EXPECT_EQ(dialog->windowTitle(), "Discard local edit?");
    click(button(dialog, "Cancel"));
    // A short wait lets a queued close arrive, if Cancel had sent one.
    QTest::qWait(50);
    EXPECT_EQ(closes, 0);
    // Cancel leaves the session equal field for field, and its local copy stays on disk.
    EXPECT_EQ(*screen->controller()->session(), before);
    EXPECT_TRUE(QFileInfo::exists(screen->controller()->session()->localPath));

    click(button(screen.get(), "Discard local edit"));
    ASSERT_TRUE(QTest::qWaitFor([] { return discardDialog() != nullptr; }, 3000));
    click(button(discardDialog(), "Discard"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return closes == 1; }, 3000));
    // Discarding removes the whole cache folder, and the fixture no longer records the session.
    EXPECT_FALSE(QFileInfo::exists(folder));
    EXPECT_FALSE(recorded(before.id));
}

TEST_F(ExternalEditScreenTest, AConflictShowsItsPanelAndTheCleanupMenuDecidesWhatStays) {
    auto screen = page();
    auto* menu = screen->findChild<QToolButton*>("cleanupPolicy");
    ASSERT_TRUE(menu);
    EXPECT_EQ(menu->toolTip(), "Cache cleanup policy");
    QStringList checked;
    for (QAction* action : menu->menu()->actions()) {
        if (action->isChecked()) {
            checked.append(action->text());
        }
    }
    // On a fresh page, only "Delete after upload" is checked.
    EXPECT_EQ(checked, QStringList{"Delete after upload"});
    menu->menu()->actions().at(2)->trigger();  // "Keep for 7 days"
    // 604,800 s is seven days of 86,400 s, and the chosen action becomes the checked one.
    EXPECT_EQ(screen->controller()->cleanupDelay(), std::chrono::seconds(604'800));
    EXPECT_TRUE(menu->menu()->actions().at(2)->isChecked());

    save(*screen->controller(), "my edit");
    // The remote file no longer matches the base version the edit started from, so the upload
    // stops at the conflict panel.
    writeAll(remote.file("Reports/Plan.docx"), "their edit");
    click(button(screen.get(), "Upload edited file"));
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return find<QWidget>(screen.get(), "conflictPanel") != nullptr; }, 3000));
    EXPECT_EQ(label(screen.get(), "statusText"), "Remote version changed");
    for (const char* answer :
         {"Upload conflict copy", "Download remote latest", "Keep both", "Cancel upload"}) {
        EXPECT_TRUE(button(screen.get(), answer)) << answer;
    }
    click(button(screen.get(), "Cancel upload"));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return label(screen.get(), "statusText") == "Changes detected and stable"; }, 3000));
    // find only counts shown widgets, so a hidden panel awaiting deletion does not match.
    EXPECT_FALSE(find<QWidget>(screen.get(), "conflictPanel"));

    // Against their version now: the upload completes and the cache stays for a week.
    writeAll(remote.file("Reports/Plan.docx"), "first plan");
    click(button(screen.get(), "Upload edited file"));
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return label(screen.get(), "statusText") == "Upload complete"; }, 3000));
    EXPECT_EQ(readAll(remote.file("Reports/Plan.docx")), QByteArray("my edit"));
    // With the seven-day policy chosen above, the local copy is still on disk after the upload.
    EXPECT_TRUE(QFileInfo::exists(screen->controller()->session()->localPath));
}

TEST_F(ExternalEditScreenTest, ComingBackToTheForegroundLooksAtTheCopyAfterAPause) {
    auto screen = page();
    // Shown, the page made the application active, which starts a resume check of its own: the one
    // measured here starts once that one is over.
    ASSERT_TRUE(QTest::qWaitForWindowActive(screen.get()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !screen->returning(); }, 5000));
    screen->controller()->dispose();  // only the resume check looks
    // The copy changes while the page is idle, as if it had been saved while the application was
    // in the background.
    writeAll(screen->controller()->session()->localPath, "saved while away");
    QElapsedTimer clock;
    clock.start();
    // returning() is true from the moment the check starts.
    auto resuming = screen->applicationResumed();
    EXPECT_TRUE(screen->returning());
    QTest::qWait(400);
    // 400 ms in, the check is still in its pause, so the new content is not yet seen.
    EXPECT_EQ(label(screen.get(), "statusText"), "Ready to edit");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !screen->returning(); }, 5000));
    // At least 880 ms: a 500 ms pause plus 400 ms of settle time, less 20 ms of timer slack.
    EXPECT_GE(clock.elapsed(), 500 + 400 - 20);  // the pause, then the settle time
    EXPECT_EQ(label(screen.get(), "statusText"), "Changes detected and stable");
}

TEST_F(ExternalEditScreenTest, TheRecoveryListReopensAProtectedEditUnlockedAndShowsFailures) {
    ExternalEditSession session;
    {
        // The block ends the first controller's life before the recovery screen reads the store.
        auto first = started();
        save(*first, "recover me");
        await(first->protectCache());
        session = *first->session();
    }
    std::unique_ptr<ExternalEditScreen> reopened;
    int opens = 0;
    // The callback opens a resumed page for the chosen session and waits for that page's
    // backRequested; resetting `reopened` afterwards is how the test sees the page close.
    ExternalEditRecoveryScreen recovery(store, [&](ExternalEditSession chosen) -> QCoro::Task<> {
        ++opens;
        reopened = page(true, chosen);
        co_await qCoro(reopened.get(), &DesktopPageScaffold::backRequested);
        reopened.reset();
    });
    recovery.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !recovery.loading(); }, 3000));
    QApplication::processEvents();
    EXPECT_EQ(recovery.title(), "Recover external edits");
    auto* list = find<QListWidget>(&recovery, "sessionList");
    ASSERT_TRUE(list);
    ASSERT_EQ(list->count(), 1);
    EXPECT_EQ(iconRole(&recovery, "sessionIcon"), "encryption");
    EXPECT_EQ(label(&recovery, "sessionTitle"), "Plan.docx");
    // The subtitle begins with the session state, separated from the rest by " · ".
    EXPECT_TRUE(label(&recovery, "sessionSubtitle").startsWith("protected · "))
        << label(&recovery, "sessionSubtitle").toStdString();

    // Clicking the first entry runs the callback with that session.
    emit list->itemClicked(list->item(0));
    ASSERT_TRUE(QTest::qWaitFor([&] { return reopened != nullptr; }, 3000));
    EXPECT_EQ(opens, 1);
    EXPECT_TRUE(button(reopened.get(), "Unlock protected cache"));
    EXPECT_EQ(label(reopened.get(), "statusText"), "Cache encrypted");

    // A twin that is not this document: unlocking fails in the banner and nothing opens.
    const QByteArray twin = readAll(reopened->controller()->twinPath());
    QByteArray swapped = twin;
    // Offset 20 is six bytes into the first chunk, past its four-byte length field, so the twin
    // still parses and unlocking ends in the authentication failure.
    swapped[20] = char(swapped[20] ^ 1);
    writeAll(reopened->controller()->twinPath(), swapped);
    click(button(reopened.get(), "Open in external app"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !label(reopened.get(), "errorBanner").isEmpty(); }, 3000));
    EXPECT_EQ(label(reopened.get(), "errorBanner"), "The encrypted cache failed authentication.");
    // The host is not asked to open anything when unlocking fails.
    EXPECT_TRUE(opened.isEmpty());

    // With its own twin back, opening unlocks first: the host is asked to open a copy that exists.
    writeAll(reopened->controller()->twinPath(), twin);
    click(button(reopened.get(), "Open in external app"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return opened.size() == 1; }, 3000));
    EXPECT_EQ(opened[0], "openFile " + session.localPath);
    // The file on disk already holds the decrypted content when the host is asked to open it.
    EXPECT_EQ(readAll(session.localPath), QByteArray("recover me"));
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return label(reopened.get(), "statusText") == "External editor opened"; }, 3000));

    // Closing the page reloads the list.
    emit reopened->backRequested();
    // The callback resumes on backRequested and resets `reopened`; the list reloads after that.
    ASSERT_TRUE(QTest::qWaitFor([&] { return reopened == nullptr && !recovery.loading(); }, 3000));
    QApplication::processEvents();
    // The first section of the subtitle is the state, now "editing" because the copy was unlocked.
    EXPECT_EQ(label(&recovery, "sessionSubtitle").section(" · ", 0, 0), "editing");
}

TEST_F(ExternalEditScreenTest, AListThatCannotBeReadSaysSoBesideTheRefreshButton) {
    // An index whose folder became a file cannot be opened.
    const QString gone = elsewhere.filePath("gone");
    // The bridge is created while `gone` is still a folder.
    auto unreadable = std::make_shared<DesktopExternalEditStore>(std::make_shared<SyncCoreBridge>(
        SyncCoreBridge::create(gone, QString::fromLocal8Bit(qgetenv("PELMAR_BIN_DIR")))));
    // Removing the folder and writing a file under the same name leaves the store pointing at a
    // file.
    ASSERT_TRUE(QDir(gone).removeRecursively());
    writeAll(gone, "a file now");
    // The callback does nothing, since no session can be listed.
    ExternalEditRecoveryScreen recovery(unreadable, [](ExternalEditSession) -> QCoro::Task<> { co_return; });
    recovery.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !recovery.loading(); }, 3000));
    ASSERT_TRUE(recovery.error());
    EXPECT_EQ(label(&recovery, "listError"), *recovery.error());
    // With an empty name, find matches any shown spinner, so this checks that no spinner is left
    // running beside the error.
    EXPECT_FALSE(find<ProgressSpinner>(&recovery, QString()));
    EXPECT_FALSE(find<L10nText>(&recovery, "emptyText")) << "an unread list is not an empty one";
    // Refreshing retries the read, which fails the same way.
    recovery.findChild<QToolButton*>("refresh")->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !recovery.loading(); }, 3000));
    EXPECT_TRUE(recovery.error());
}

}  // namespace
}  // namespace pelmar

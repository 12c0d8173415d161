// The remote text editor page on the offscreen platform, over the real controller, drafts in the real
// sync core library and the serving device played in memory: the app bar by width, banners, the
// status line, the draft question, leaving, the conflict dialog, and text that reaches the file as
// the user typed it.
#include "test_support/widget_application.h"

#include <QDate>
#include <functional>
#include <vector>
#include <QDialog>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTextBrowser>
#include <QToolButton>

#include "viewers/remote_viewer_request.h"
#include "l10n/l10n_text.h"
#include "support/remote_text_fixture.h"
#include "viewers/remote_text_editor_screen.h"
#include "widgets/progress_spinner.h"

namespace pelmar {
namespace {

using namespace std::chrono_literals;
using testing::await;

class RemoteTextEditorScreenTest : public testing::RemoteTextFixture {
  protected:
    void TearDown() override {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (auto* dialog = qobject_cast<QDialog*>(widget); dialog && dialog->isVisible()) {
                dialog->reject();
            }
        }
        QApplication::processEvents();
    }

    // Builds the page over a fresh controller for fileId with device id "windows-a", which later
    // shows up in conflict copy names. It sets the width before showing so the app bar layout is
    // decided at that width, then waits for loading to end. A load that takes more than 5 s
    // records a failure but still returns the page, so the test goes on.
    std::unique_ptr<RemoteTextEditorScreen> page(const QString& fileId = QStringLiteral("docs/notes.txt"),
                                                 bool canEdit = true, int width = 900) {
        auto screen = std::make_unique<RemoteTextEditorScreen>(controller(fileId, canEdit),
                                                               QStringLiteral("windows-a"));
        screen->resize(width, 700);
        screen->show();
        EXPECT_TRUE(QTest::qWaitFor([&] { return !screen->controller()->loading(); }, 5000));
        // The extra event pass lets layout and post-load work, such as the draft question, settle
        // before the test reads any widget.
        QApplication::processEvents();
        return screen;
    }

    // A log of 64-byte lines, cut to the size.
    static QByteArray lines(qint64 size) {
        // Worked example: 5'242'881 / 64 is 81'920, plus one gives 81'921 repeats (5'242'944
        // bytes). Truncating leaves 81'920 full lines and a single 'a', one byte past 5 MiB.
        QByteArray bytes = QByteArray(63, 'a').append('\n').repeated(int(size / 64 + 1));
        bytes.truncate(size);
        return bytes;
    }
    // Walks from widget up to, but not including, top and fails on any ancestor hidden on its own.
    // Because it uses isHidden rather than isVisible, the answer follows the page's own show and
    // hide choices whether or not the window is mapped.
    static bool shown(QWidget* widget, QWidget* top) {
        for (QWidget* w = widget; w && w != top; w = w->parentWidget()) {
            if (w->isHidden()) {
                return false;
            }
        }
        return true;
    }
    template <typename W>
    static W* child(QWidget* top, const char* name) {
        return top->findChild<W*>(QString::fromLatin1(name));
    }
    // The names of the app bar's actions that are shown.
    static QStringList appBar(QWidget* screen) {
        QStringList names;
        for (const char* name : {"undoAction", "redoAction", "findAction", "saveCopyAction", "saveAction",
                                 "discardAction", "moreActions"}) {
            if (shown(child<QToolButton>(screen, name), screen)) {
                names.append(QString::fromLatin1(name));
            }
        }
        return names;
    }
    // The "(hidden)" sentinel lets one string comparison cover both a missing or hidden banner and
    // its text. The text read is sourceText, the untranslated wording.
    static QString banner(QWidget* screen, const char* name) {
        auto* frame = child<QWidget>(screen, name);
        if (!frame || !shown(frame, screen)) {
            return QStringLiteral("(hidden)");
        }
        return frame->findChild<L10nText*>(QStringLiteral("bannerText"))->sourceText();
    }
    // Returns null when the action button is hidden. The named banner frame is dereferenced
    // without a check, so it must exist.
    static QPushButton* bannerButton(QWidget* screen, const char* name) {
        auto* found = child<QWidget>(screen, name)->findChild<QPushButton*>(QStringLiteral("bannerAction"));
        return shown(found, screen) ? found : nullptr;
    }
    // Dialogs are separate top-level windows, so they are looked up there by object name. Only a
    // visible one counts, so a rejected dialog no longer matches.
    static QDialog* dialog(const char* name) {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (widget->objectName() == QLatin1String(name) && widget->isVisible()) {
                return qobject_cast<QDialog*>(widget);
            }
        }
        return nullptr;
    }
    // An ASSERT failure here only returns from this helper. The trailing event pass lets the
    // click's effects, such as closing or replacing text, land before the caller checks them.
    static void press(QDialog* in, const char* button) {
        ASSERT_TRUE(in);
        auto* found = in->findChild<QPushButton*>(QString::fromLatin1(button));
        ASSERT_TRUE(found) << button;
        ASSERT_TRUE(found->isEnabled()) << button;
        found->click();
        QApplication::processEvents();
    }
};

// 120 known lines give the status line a fixed count. At 599 px undo, redo, save copy and discard
// fold into moreActions; at 600 px all six show again, so 600 is the boundary.
TEST_F(RemoteTextEditorScreenTest, NarrowWindowsFoldFourActionsIntoTheMenu) {
    QStringList lines;
    for (int i = 1; i <= 120; ++i) {
        lines.append(QStringLiteral("line %1").arg(i));
    }
    device.files["docs/notes.txt"] = lines.join(u'\n').toUtf8();
    auto screen = page();
    screen->resize(599, 700);
    EXPECT_EQ(appBar(screen.get()), QStringList({"findAction", "saveAction", "moreActions"}));
    // The menu's actions are taken once. The later enabled checks on items[0] (Undo) and items[3]
    // (Discard) rely on the menu keeping the same QAction objects.
    const QList<QAction*> items = child<QToolButton>(screen.get(), "moreActions")->menu()->actions();
    QStringList itemTexts;
    for (QAction* item : items) {
        itemTexts.append(item->property("sourceText").toString());
    }
    EXPECT_EQ(itemTexts, QStringList({"Undo", "Redo", "Save copy", "Discard changes"}));
    screen->resize(600, 700);
    EXPECT_EQ(appBar(screen.get()), QStringList({"undoAction", "redoAction", "findAction", "saveCopyAction",
                                                 "saveAction", "discardAction"}));

    // Which actions are enabled follows the editor: a clean file offers neither save nor discard.
    EXPECT_FALSE(child<QToolButton>(screen.get(), "saveAction")->isEnabled());
    EXPECT_FALSE(child<QToolButton>(screen.get(), "discardAction")->isEnabled());
    // Typing one key enables save and discard at once, but Undo stays off until the fake timers
    // pass 700 ms and the typing becomes one undo entry.
    EXPECT_FALSE(items[0]->isEnabled());
    QTest::keyClicks(screen->textField(), "x");
    EXPECT_TRUE(child<QToolButton>(screen.get(), "saveAction")->isEnabled());
    EXPECT_TRUE(items[3]->isEnabled());
    timers.fire(700ms);
    EXPECT_TRUE(items[0]->isEnabled()) << "one entry to undo";

    // The status line, and "Saving" while a save runs.
    screen->resize(900, 700);
    auto* status = child<QLabel>(screen.get(), "editorStatus");
    EXPECT_EQ(status->text(), "UTF-8  120 lines");
    QString duringSave;
    // beforeSave runs while the device is inside the save, so it captures the label in mid-save,
    // when " Saving" is appended.
    device.beforeSave = [&] { duringSave = status->text(); };
    child<QToolButton>(screen.get(), "saveAction")->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !screen->controller()->saving(); }, 2000));
    EXPECT_EQ(duringSave, "UTF-8  120 lines  Saving");
    // At 640 px the status label is hidden and the same facts move into the info button's tooltip,
    // separated by a comma instead of two spaces.
    screen->resize(640, 700);
    EXPECT_FALSE(shown(status, screen.get()));
    EXPECT_EQ(child<QToolButton>(screen.get(), "editorStatusInfo")->toolTip(), "UTF-8, 120 lines");
}

TEST_F(RemoteTextEditorScreenTest, BannersTellReadOnlySharesLargeFilesAndQueuedSaves) {
    auto readOnly = page("docs/notes.txt", false);
    EXPECT_EQ(banner(readOnly.get(), "readOnlyBanner"), "Read-only: this share does not allow editing.");
    for (const char* name : {"undoAction", "redoAction", "saveCopyAction", "saveAction"}) {
        EXPECT_FALSE(child<QToolButton>(readOnly.get(), name)->isEnabled()) << name;
    }
    EXPECT_TRUE(child<QToolButton>(readOnly.get(), "findAction")->isEnabled());
    EXPECT_TRUE(readOnly->textField()->isReadOnly());
    readOnly.reset();

    device.files["big.log"] = lines(5'242'881);
    auto large = page("big.log");
    EXPECT_EQ(banner(large.get(), "partialBanner"),
              "Large file: showing the first 512 KB. Load the full file to edit.");
    EXPECT_EQ(banner(large.get(), "readOnlyBanner"), "(hidden)");
    QPushButton* loadFull = bannerButton(large.get(), "partialBanner");
    ASSERT_TRUE(loadFull);
    loadFull->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !large->controller()->partial(); }, 5000));
    EXPECT_EQ(banner(large.get(), "partialBanner"), "(hidden)");
    EXPECT_FALSE(large->textField()->isReadOnly());
    large.reset();
    device.files.remove("big.log");

    device.files["huge.log"] = lines(20'971'521);
    auto huge = page("huge.log");
    EXPECT_EQ(banner(huge.get(), "partialBanner"), "Large file: showing the first 512 KB in read-only mode.");
    EXPECT_FALSE(bannerButton(huge.get(), "partialBanner"));
    huge.reset();
    device.files.remove("huge.log");

    auto queued = page();
    QTest::keyClicks(queued->textField(), "more");
    // The next save throws a peer_timeout; the page keeps a retry pending and shows the
    // exception's message in retryBanner. The retry here is expected to succeed, ending in the
    // "Saved safely." snack bar.
    device.saveFailure = std::make_exception_ptr(P2pException("peer_timeout", "The device did not answer."));
    child<QToolButton>(queued.get(), "saveAction")->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return queued->controller()->retryPending(); }, 2000));
    EXPECT_EQ(banner(queued.get(), "retryBanner"), "The device did not answer.");
    QPushButton* retry = bannerButton(queued.get(), "retryBanner");
    ASSERT_TRUE(retry);
    retry->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !queued->controller()->retryPending(); }, 2000));
    EXPECT_EQ(banner(queued.get(), "retryBanner"), "(hidden)");
    auto* notice = queued->findChild<SnackBar*>();
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->text(), "Saved safely.");
}

// The same dialog runs on a read-only and an editable page. Search ignores case ("ONE" selects
// "one"), the replace buttons follow canEdit, and the dialog stays open after each action.
TEST_F(RemoteTextEditorScreenTest, FindAndReplaceStaysOpenAndReplacesOnlyWhereEditingIsAllowed) {
    device.files["docs/notes.txt"] = "one two one";
    for (bool canEdit : {false, true}) {
        SCOPED_TRACE(canEdit);
        auto screen = page("docs/notes.txt", canEdit);
        child<QToolButton>(screen.get(), "findAction")->click();
        QDialog* find = dialog("findReplaceDialog");
        ASSERT_TRUE(find);
        find->findChild<QLineEdit*>("findField")->setText("ONE");
        find->findChild<QLineEdit*>("replaceField")->setText("1");
        EXPECT_EQ(find->findChild<QPushButton*>("replaceButton")->isEnabled(), canEdit);
        EXPECT_EQ(find->findChild<QPushButton*>("replaceAllButton")->isEnabled(), canEdit);
        press(find, "findNextButton");
        EXPECT_EQ(screen->textField()->textCursor().selectedText(), "one");
        if (canEdit) {
            press(find, "replaceAllButton");
            EXPECT_EQ(screen->textField()->toPlainText(), "1 two 1");
        }
        EXPECT_TRUE(find->isVisible());
        find->reject();
    }
}

TEST_F(RemoteTextEditorScreenTest, AStoredDraftIsOfferedOnceAfterLoading) {
    {
        // An earlier controller on the same file types text and is disposed, which leaves a stored
        // draft for the page opened below to offer.
        auto first = controller();
        await(first->initialize());
        type(*first, "recovered words");
        await(first->dispose());
    }
    auto screen = page();
    QDialog* ask = dialog("recoverDraftDialog");
    ASSERT_TRUE(ask);
    const QString message = ask->findChild<L10nText*>("dialogMessage")->sourceText();
    // The message carries today's date in ISO form followed by a space; the rest of the timestamp
    // is not checked.
    EXPECT_TRUE(message.startsWith("A draft from " + QDate::currentDate().toString(Qt::ISODate) + ' '));
    EXPECT_TRUE(message.endsWith(" is available. The remote file will not be overwritten automatically."));
    press(ask, "recoverButton");
    EXPECT_EQ(screen->textField()->toPlainText(), "recovered words");
    // Editing and a resize after recovery must not raise the question again.
    QTest::keyClicks(screen->textField(), "!");
    screen->resize(700, 700);
    QApplication::processEvents();
    EXPECT_FALSE(dialog("recoverDraftDialog")) << "asked once only";
}

TEST_F(RemoteTextEditorScreenTest, LeavingAsksOnlyWithUnsavedChangesAndKeepsThemAsADraft) {
    auto screen = page();
    QSignalSpy leaving(screen.get(), &DesktopPageScaffold::backRequested);
    // With nothing edited, requestLeave emits backRequested at once and its task completes.
    await(screen->requestLeave());
    EXPECT_EQ(leaving.count(), 1) << "a clean editor leaves at once";

    QTest::keyClicks(screen->textField(), "unsaved");
    // Not awaited: the task stays pending while the discard question is answered below.
    screen->requestLeave();
    press(dialog("discardChangesDialog"), "continueEditingButton");
    EXPECT_EQ(leaving.count(), 1);
    screen->requestLeave();
    press(dialog("discardChangesDialog"), "closeButton");
    EXPECT_EQ(leaving.count(), 2);
    const QString sessionId = screen->controller()->sessionId();
    // Destroying the page stores the unsaved text as a draft asynchronously, hence the wait. It
    // also closes the remote session under the controller's session id.
    screen.reset();
    ASSERT_TRUE(QTest::qWaitFor([&] { return storedDraft().has_value(); }, 2000));
    EXPECT_TRUE(storedDraft()->content.endsWith("unsaved"));
    EXPECT_EQ(device.closes, QStringList{sessionId});
}

// The extension is matched without regard to case, so "data.JSON" gets the format tool. Formatting
// indents by two spaces, and the Markdown preview replaces the text field rather than sitting
// beside it.
TEST_F(RemoteTextEditorScreenTest, StructuredAndMarkdownFilesGetTheirTools) {
    device.files["data.JSON"] = R"({"a":1})";
    auto json = page("data.JSON");
    auto* format = child<QToolButton>(json.get(), "formatDocument");
    EXPECT_TRUE(shown(format, json.get()));
    EXPECT_FALSE(shown(child<QWidget>(json.get(), "markdownSwitch"), json.get()));
    format->click();
    EXPECT_EQ(json->textField()->toPlainText(), "{\n  \"a\": 1\n}");
    json.reset();

    device.files["notes.md"] = "# Title\n\nsome *text*";
    auto markdown = page("notes.md");
    EXPECT_FALSE(shown(child<QToolButton>(markdown.get(), "formatDocument"), markdown.get()));
    ASSERT_TRUE(shown(child<QWidget>(markdown.get(), "markdownSwitch"), markdown.get()));
    child<QToolButton>(markdown.get(), "markdownPreviewMode")->click();
    auto* preview = child<QTextBrowser>(markdown.get(), "markdownPreview");
    EXPECT_TRUE(shown(preview, markdown.get()));
    EXPECT_TRUE(preview->toPlainText().startsWith("Title"));
    EXPECT_FALSE(shown(markdown->textField(), markdown.get()));
}

TEST_F(RemoteTextEditorScreenTest, TypedTextReachesTheFileWithItsLineEndsAndSpacesKept) {
    // CRLF endings and a UTF-8 non-breaking space (C2 A0). Because the file ends with CRLF,
    // Ctrl+End lands on the empty last line, and Return there must insert CRLF too.
    device.files["docs/notes.txt"] =
        "a\r\nb\xC2\xA0"
        "c\r\n";
    auto screen = page();
    QTest::keyClick(screen->textField(), Qt::Key_End, Qt::ControlModifier);
    QTest::keyClicks(screen->textField(), "d");
    QTest::keyClick(screen->textField(), Qt::Key_Return);
    QTest::keyClicks(screen->textField(), "e");
    EXPECT_EQ(screen->controller()->text(), QStringLiteral(u"a\r\nb\u00A0c\r\nd\r\ne"));
    child<QToolButton>(screen.get(), "saveAction")->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !screen->controller()->dirty(); }, 2000));
    // The saved bytes must equal the typed text in UTF-8, with nothing normalized.
    EXPECT_EQ(device.files["docs/notes.txt"], QByteArray("a\r\nb\xC2\xA0"
                                                         "c\r\nd\r\ne"));

    // A selection made by the editor lands on the same characters in the surface.
    screen->controller()->findNext("D");
    EXPECT_EQ(screen->textField()->textCursor().selectedText(), "d");
}

TEST_F(RemoteTextEditorScreenTest, AFileWithMixedLineEndsKeepsEachLinesEndingOutsideTheEdit) {
    const QByteArray mixed = "one\r\ntwo\nthree\r\nfour\n\nfive";
    struct Case {
        const char* name;
        std::function<void(QPlainTextEdit*)> edit;
        QByteArray saved;
    };
    const auto toLine = [](QPlainTextEdit* field, int line) {
        QTextCursor cursor = field->textCursor();
        cursor.movePosition(QTextCursor::Start);
        cursor.movePosition(QTextCursor::Down, QTextCursor::MoveAnchor, line);
        cursor.movePosition(QTextCursor::EndOfLine);
        field->setTextCursor(cursor);
    };
    const std::vector<Case> cases = {
        {"a typed word in an LF line",
         [&](QPlainTextEdit* field) {
             toLine(field, 1);
             QTest::keyClicks(field, "!");
         },
         "one\r\ntwo!\nthree\r\nfour\n\nfive"},
        {"a line split inside a CRLF line takes CRLF, the LF lines after it stay LF",
         [&](QPlainTextEdit* field) {
             toLine(field, 2);
             // Left from the end of "three" puts the cursor before its last "e". Return then
             // splits it into "thre" and "e", both ending CRLF.
             QTest::keyClick(field, Qt::Key_Left);
             QTest::keyClick(field, Qt::Key_Return);
         },
         "one\r\ntwo\nthre\r\ne\r\nfour\n\nfive"},
        {"two lines joined keep the ending of the second",
         [&](QPlainTextEdit* field) {
             toLine(field, 0);
             // Delete at the end of "one" removes its CRLF, so the joined line "onetwo" keeps the
             // LF of "two".
             QTest::keyClick(field, Qt::Key_Delete);
         },
         "onetwo\nthree\r\nfour\n\nfive"},
        {"an edit on the last line leaves every ending",
         [&](QPlainTextEdit* field) {
             toLine(field, 5);
             QTest::keyClicks(field, "?");
         },
         "one\r\ntwo\nthree\r\nfour\n\nfive?"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        device.files["docs/notes.txt"] = mixed;
        // Each case starts from the same mixed bytes on a fresh page.
        auto screen = page();
        // Opened and not edited: the text is the file's, byte for byte.
        EXPECT_EQ(screen->controller()->text().toUtf8(), mixed);
        c.edit(screen->textField());
        child<QToolButton>(screen.get(), "saveAction")->click();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !screen->controller()->dirty(); }, 2000));
        EXPECT_EQ(device.files["docs/notes.txt"], c.saved);
    }
}

// Changing the file under the page before saving raises remoteChangedDialog, which shows both
// texts. Keep both uploads the local text beside the original, named with the stem, the device id
// and today's ISO date (uploads are logged as "folder|name"). The page then takes the remote text,
// is no longer dirty and holds no conflict version.
TEST_F(RemoteTextEditorScreenTest, KeepBothUploadsTheLocalTextAsAConflictCopyAndTakesTheRemote) {
    auto screen = page();
    QTest::keyClicks(screen->textField(), " mine");
    const QString local = screen->controller()->text();
    device.files["docs/notes.txt"] = "theirs";
    screen->saveFromScreen();
    QDialog* conflict = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (conflict = dialog("remoteChangedDialog")) != nullptr; }, 2000));
    EXPECT_EQ(conflict->findChild<QWidget*>("localPane")->findChild<QPlainTextEdit*>()->toPlainText(), local);
    EXPECT_EQ(conflict->findChild<QWidget*>("remotePane")->findChild<QPlainTextEdit*>()->toPlainText(),
              "theirs");
    press(conflict, "keepBothButton");
    const QString copy =
        "notes (conflict copy - windows-a - " + QDate::currentDate().toString(Qt::ISODate) + ").txt";
    ASSERT_TRUE(QTest::qWaitFor([&] { return screen->controller()->text() == "theirs"; }, 2000));
    EXPECT_EQ(device.uploads, QStringList{"docs|" + copy});
    EXPECT_EQ(QString::fromUtf8(device.files["docs/" + copy]), local);
    EXPECT_FALSE(screen->controller()->dirty());
    EXPECT_FALSE(screen->controller()->conflictVersion());
}

TEST_F(RemoteTextEditorScreenTest, TheBrowsersTextRequestsOpenThisEditor) {
    // The registration is undone right after the build, so it does not reach other tests. build
    // returns null because the request carries no peer service.
    RemoteTextEditorScreen::registerViewer();
    RemoteViewerRequest request;
    request.screen = RemoteViewerScreen::textEditor;
    request.entry = entry();
    request.draftStore = store;
    request.canEdit = true;
    EXPECT_EQ(RemoteViewerMap::instance().build(request), nullptr) << "no peer service, nothing to open";
    RemoteViewerMap::instance().unregisterViewer(RemoteViewerScreen::textEditor);

    // A page whose peer service has gone shows why, and nothing else.
    std::unique_ptr<RemoteTextEditorScreen> screen(RemoteTextEditorScreen::fromRequest(request));
    screen->show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !screen->controller()->loading(); }, 2000));
    EXPECT_EQ(screen->title(), "notes.txt");
    auto* error = child<L10nText>(screen.get(), "loadError");
    EXPECT_TRUE(shown(error, screen.get()));
    EXPECT_EQ(error->sourceText(), "The peer service has stopped.");
    EXPECT_FALSE(shown(screen->textField(), screen.get()));
}

}  // namespace
}  // namespace pelmar

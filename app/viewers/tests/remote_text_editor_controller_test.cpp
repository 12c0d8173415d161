// The remote text editor's session over an in-memory serving device and the real sync core library:
// encodings in and out, full and partial opening, history, drafts, saving with its version check,
// conflicts, retries, copies, find and replace, and formatting.
#include <QDate>
#include <QTest>

#include "support/remote_text_fixture.h"

namespace pelmar {
namespace {

using namespace std::chrono_literals;
using testing::await;
using testing::readFile;
using testing::sha256;
using RemoteTextEditorTest = testing::RemoteTextFixture;

// Runs call and turns a thrown P2pException into one "code message" string so a test can compare a
// failure in one check; returns "no failure" when nothing throws, and any other exception type is
// not caught here and propagates.
QString p2pCode(const std::function<void()>& call) {
    try {
        call();
    } catch (const P2pException& error) {
        return error.code() + u' ' + error.message();
    }
    return QStringLiteral("no failure");
}

// Each case decodes the bytes and checks the text, the detected encoding name and the mark flag,
// then re-encodes with exactly what was detected; writtenBackAsRead says whether that round trip
// reproduces the input, which is false only for the odd-last-byte case because the dropped byte
// cannot come back.
TEST(RemoteTextCodecTest, MarksDecideTheEncodingElseStrictUtf8ElseLatin1) {
    struct Case {
        const char* name;
        QByteArray bytes;
        QString text;
        const char* encoding;
        bool bom;
        bool writtenBackAsRead;
    };
    const Case cases[] = {
        {"utf-8 with mark", QByteArray("\xEF\xBB\xBFh\xC3\xA9"), QStringLiteral(u"h\u00E9"), "utf-8", true,
         true},
        {"utf-16le with mark", QByteArray("\xFF\xFEh\x00\xE9\x00", 6), QStringLiteral(u"h\u00E9"), "utf-16le",
         true, true},
        {"utf-16be with mark", QByteArray("\xFE\xFF\x00h\x00\xE9", 6), QStringLiteral(u"h\u00E9"), "utf-16be",
         true, true},
        {"surrogate pair", QByteArray("\xFF\xFE\x3D\xD8\x00\xDE", 6), QString::fromUtf8("\xF0\x9F\x98\x80"),
         "utf-16le", true, true},
        {"odd last byte dropped", QByteArray("\xFF\xFEh\x00i", 5), QStringLiteral("h"), "utf-16le", true,
         false},
        {"utf-8 without mark", QByteArray("caf\xC3\xA9"), QStringLiteral(u"caf\u00E9"), "utf-8", false, true},
        {"empty", QByteArray(), QString(), "utf-8", false, true},
        {"invalid utf-8 byte", QByteArray("caf\xE9"), QStringLiteral(u"caf\u00E9"), "latin-1", false, true},
        {"cut inside a character", QByteArray("ab\xE2\x82"), QStringLiteral(u"ab\u00E2\u0082"), "latin-1",
         false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DecodedText decoded = decodeText(c.bytes);
        EXPECT_EQ(decoded.text, c.text);
        EXPECT_EQ(decoded.encoding, c.encoding);
        EXPECT_EQ(decoded.bom, c.bom);
        EXPECT_EQ(encodeText(decoded.text, decoded.encoding, decoded.bom) == c.bytes, c.writtenBackAsRead);
    }
    // Asking for a mark with Latin-1 still gives one byte per character, so the bom flag has no
    // effect for that encoding.
    EXPECT_EQ(encodeText(QStringLiteral(u"\u00E9"), "latin-1", true), QByteArray("\xE9"))
        << "Latin-1 has no mark";
    // The literal is split so the zero byte and the following 'a' are not read as one longer hex
    // escape, and the length 2 is passed because the data begins with a zero byte.
    EXPECT_EQ(encodeText(QStringLiteral("a"), "utf-16be", false), QByteArray("\x00"
                                                                             "a",
                                                                             2));
    // A character outside Latin-1 is what makes a Latin-1 file switch to UTF-8 when it is saved,
    // as the saving test shows.
    EXPECT_FALSE(canEncodeLatin1(QStringLiteral(u"\u20AC")));
}

// Three cases: exactly 5,242,880 bytes loads in full as ten ranges of 524,288 bytes (10 × 524,288
// = 5,242,880); one byte more loads only the first 524,288 bytes as a partial read; a 12-byte file
// opened without edit rights loads in full but in read-only mode.
TEST_F(RemoteTextEditorTest, OpensInFullUpToFiveMebibytesAndOnlyTheFirstHalfMebibyteAbove) {
    struct Case {
        qint64 size;
        bool canEdit;
        bool partial;
        qint64 loaded;
        const char* mode;
        int ranges;
    };
    for (const Case& c : {Case{5'242'880, true, false, 5'242'880, "edit", 10},
                          Case{5'242'881, true, true, 524'288, "partial_read", 1},
                          Case{12, false, false, 12, "read_only", 1}}) {
        SCOPED_TRACE(c.size);
        device.files["big.log"] = QByteArray(c.size, 'a');
        // Cleared per case so the range count and the first and last entries belong to this file
        // only.
        device.ranges.clear();
        auto editor = opened("big.log", c.canEdit);
        EXPECT_FALSE(editor->loading());
        EXPECT_EQ(editor->partial(), c.partial);
        EXPECT_EQ(editor->text().size(), c.loaded);
        EXPECT_EQ(editor->editable(), c.canEdit && !c.partial);
        EXPECT_FALSE(editor->dirty());
        EXPECT_EQ(device.ranges.size(), c.ranges);
        // Each range is recorded as "session offset+length #index"; the first length is the
        // smaller of the loaded size and 524,288, so the 12-byte file records "0+12 #0".
        EXPECT_EQ(device.ranges.first(),
                  editor->sessionId() + QStringLiteral(" 0+%1 #0").arg(std::min<qint64>(c.loaded, 524'288)));
        if (c.ranges == 10) {
            // The tenth range starts at 9 × 524,288 = 4,718,592 and ends exactly at the file's
            // size.
            EXPECT_EQ(device.ranges.last(), editor->sessionId() + " 4718592+524288 #9");
        }
        // The session row holds file id, version, encoding, mode and a closed flag, which reads
        // "0" while the editor is open.
        EXPECT_EQ(sessionRow(editor->sessionId()),
                  QStringList({"big.log", device.version("big.log"), "utf-8", c.mode, "0"}));
        // Disposing sets the closed flag to "1" and sends a close for this session to the device.
        await(editor->dispose());
        EXPECT_EQ(sessionRow(editor->sessionId()).value(4), "1") << "the record is closed";
        EXPECT_EQ(device.closes.last(), editor->sessionId());
    }
}

// First a failing range read, then a failing probe: either way the editor ends with no metadata,
// the exception's message as its error, and a save that refuses.
TEST_F(RemoteTextEditorTest, AFailedProbeOrReadLeavesNoMetadataAndItsText) {
    device.rangeFailure =
        std::make_exception_ptr(P2pException("media_range_failed", "The range could not be read."));
    auto editor = controller();
    await(editor->initialize());
    EXPECT_FALSE(editor->loading());
    EXPECT_FALSE(editor->metadata());
    EXPECT_EQ(editor->error(), "The range could not be read.");
    EXPECT_FALSE(editor->editable());
    EXPECT_FALSE(await(editor->save()));

    // Only the probe fails for the second controller, so its error comes from the probe alone.
    device.rangeFailure = nullptr;
    device.probeFailure = std::make_exception_ptr(std::runtime_error("socket closed"));
    auto other = controller();
    await(other->initialize());
    EXPECT_EQ(other->error(), "socket closed");
    EXPECT_FALSE(other->metadata());
    EXPECT_TRUE(sessionRow(other->sessionId()).isEmpty()) << "no session record without content";
}

// 20,971,520 bytes is the largest size loadFull accepts; the file still opens partial because it
// exceeds the 5,242,880-byte full-open bound.
TEST_F(RemoteTextEditorTest, APartialFileLoadsInFullOnlyUpToTwentyMebibytes) {
    device.files["ok.log"] = QByteArray(20'971'520, 'b');
    auto fits = opened("ok.log");
    ASSERT_TRUE(fits->partial());
    EXPECT_FALSE(fits->editable());
    await(fits->loadFull());
    EXPECT_FALSE(fits->partial());
    EXPECT_FALSE(fits->loading());
    EXPECT_EQ(fits->text().size(), 20'971'520);
    EXPECT_TRUE(fits->editable());
    fits.reset();
    device.files.remove("ok.log");

    device.files["huge.log"] = QByteArray(20'971'521, 'c');
    auto tooLarge = opened("huge.log");
    // Counting ranges before loadFull lets an unchanged count prove that nothing was read for a
    // file one byte over the bound.
    const int reads = int(device.ranges.size());
    await(tooLarge->loadFull());
    EXPECT_TRUE(tooLarge->partial());
    EXPECT_EQ(device.ranges.size(), reads) << "nothing more is read";
    EXPECT_EQ(tooLarge->text().size(), 524'288);
}

// A UTF-16LE file with a mark is written back with the mark and two bytes per character: "hé!" is
// 3 characters, so 2 + 6 = 8 bytes, which the metadata size must then match.
TEST_F(RemoteTextEditorTest, SavingWritesTheFileBackInItsOwnEncodingAndMark) {
    device.files["docs/wide.txt"] = QByteArray("\xFF\xFEh\x00i\x00", 6);
    auto editor = opened("docs/wide.txt");
    ASSERT_EQ(editor->encoding(), "utf-16le");
    type(*editor, QStringLiteral(u"h\u00E9!"));
    EXPECT_TRUE(editor->dirty());
    EXPECT_TRUE(await(editor->save()));
    EXPECT_EQ(device.files["docs/wide.txt"], QByteArray("\xFF\xFEh\x00\xE9\x00!\x00", 8));
    EXPECT_FALSE(editor->dirty());
    EXPECT_FALSE(editor->saving());
    // After a save the metadata carries the device's new version, so the next save's version check
    // compares against it.
    EXPECT_EQ(editor->metadata()->fileVersion, device.version("docs/wide.txt"));
    EXPECT_EQ(editor->metadata()->size, 8);
    EXPECT_FALSE(storedDraft("docs/wide.txt"));
    EXPECT_TRUE(stagedFiles().isEmpty()) << "the staged upload is removed";
    // With nothing changed, save returns false and sends nothing, which keeps the device's save
    // count at one.
    EXPECT_FALSE(await(editor->save())) << "nothing to save";
    EXPECT_EQ(device.saves.size(), 1);

    // A Latin-1 file that gains a character Latin-1 cannot hold is written as UTF-8.
    device.files["docs/old.txt"] = "caf\xE9";
    auto latin = opened("docs/old.txt");
    ASSERT_EQ(latin->encoding(), "latin-1");
    type(*latin, QStringLiteral(u"caf\u00E9 \u20AC"));
    EXPECT_TRUE(await(latin->save()));
    // The editor itself switches to UTF-8, so later saves keep that encoding.
    EXPECT_EQ(latin->encoding(), "utf-8");
    EXPECT_EQ(device.files["docs/old.txt"], QByteArray("caf\xC3\xA9 \xE2\x82\xAC"));
}

// An entry is taken when the 700 ms pause timer fires; each call to type sets the whole field
// text, so entries are full snapshots.
TEST_F(RemoteTextEditorTest, HistoryTakesOneEntryPerPauseAndKeepsTheLastHundred) {
    auto editor = opened();
    const QString original = editor->text();
    type(*editor, "a");
    timers.fire(700ms);
    type(*editor, "ab");
    timers.fire(700ms);
    EXPECT_EQ(editor->history(), QStringList({original, "a", "ab"}));
    // Typing faster than the pause restarts the one timer: one entry at the end.
    type(*editor, "abc");
    type(*editor, "abcd");
    // Two quick edits leave only one waiting 700 ms timer, because each edit restarts it.
    EXPECT_EQ(timers.waiting(700ms), 1);
    timers.fire(700ms);
    editor->field().setSelection(0, 2);
    timers.fire(700ms);
    EXPECT_EQ(editor->history(), QStringList({original, "a", "ab", "abcd"})) << "a selection adds nothing";
    EXPECT_EQ(editor->historyIndex(), 3);

    // Undo steps back to "ab" and then "a"; redo returns to "ab".
    editor->undo();
    EXPECT_EQ(editor->text(), "ab");
    editor->undo();
    editor->redo();
    EXPECT_EQ(editor->text(), "ab");
    EXPECT_EQ(timers.waiting(700ms), 0) << "undo is no new edit";
    // An edit after undoing drops what could have been redone.
    type(*editor, "ab!");
    timers.fire(700ms);
    EXPECT_EQ(editor->history(), QStringList({original, "a", "ab", "ab!"}));

    // After this loop there would be 4 + 100 = 104 entries; keeping the last hundred drops the
    // four oldest, leaving "0" first and the index at 99.
    for (int i = 0; i < 100; ++i) {
        type(*editor, QString::number(i));
        timers.fire(700ms);
    }
    EXPECT_EQ(editor->history().size(), 100);
    EXPECT_EQ(editor->history().first(), "0");
    EXPECT_EQ(editor->historyIndex(), 99);
}

// The draft is stored when the pause timer fires; undoing back to the saved text clears dirty but
// leaves that stored draft untouched.
TEST_F(RemoteTextEditorTest, UndoingBackToTheSavedTextIsCleanAndKeepsTheStoredDraft) {
    auto editor = opened();
    const QString original = editor->text();
    type(*editor, "changed");
    timers.fire(700ms);
    ASSERT_TRUE(storedDraft());
    EXPECT_EQ(storedDraft()->content, "changed");
    editor->undo();
    EXPECT_EQ(editor->text(), original);
    EXPECT_FALSE(editor->dirty());
    ASSERT_TRUE(storedDraft());
    EXPECT_EQ(storedDraft()->content, "changed");
}

TEST_F(RemoteTextEditorTest, AStoredDraftIsOfferedRestoredAndDiscarded) {
    {
        auto first = opened();
        type(*first, "unsaved work");
        await(first->dispose());  // a dirty editor keeps its text as a draft when it closes
    }
    // Reopening offers the stored draft without applying it, so the field still shows the file's
    // text until restoreDraft is called.
    auto editor = opened();
    ASSERT_TRUE(editor->draft());
    EXPECT_EQ(editor->draft()->content, "unsaved work");
    const QString saved = editor->savedText();
    // restoreDraft puts the draft into the field but keeps savedText as the file's text, so the
    // editor is dirty, the offer is cleared, and history restarts with the draft as its only
    // entry.
    editor->restoreDraft();
    EXPECT_EQ(editor->text(), "unsaved work");
    EXPECT_EQ(editor->savedText(), saved);
    EXPECT_TRUE(editor->dirty());
    EXPECT_FALSE(editor->draft());
    EXPECT_EQ(editor->history(), QStringList{"unsaved work"});
    EXPECT_TRUE(storedDraft()) << "kept until stored again or discarded";

    // discardChanges puts the saved text back and deletes the stored draft.
    await(editor->discardChanges());
    EXPECT_EQ(editor->text(), saved);
    EXPECT_FALSE(storedDraft());
}

// Changing the file on the device after opening makes the version check fail before any upload, so
// conflictVersion takes the device's current version, no retry is scheduled and the draft keeps
// "mine".
TEST_F(RemoteTextEditorTest, AChangedRemoteFileIsAConflictAndNothingIsUploaded) {
    auto editor = opened();
    type(*editor, "mine");
    device.files["docs/notes.txt"] = "theirs";
    EXPECT_FALSE(await(editor->save()));
    EXPECT_EQ(editor->conflictVersion(), device.version("docs/notes.txt"));
    EXPECT_TRUE(device.saves.isEmpty());
    EXPECT_FALSE(editor->retryPending());
    EXPECT_FALSE(editor->saving());
    ASSERT_TRUE(storedDraft());
    EXPECT_EQ(storedDraft()->content, "mine");

    // The comparison reads the current file under its own session and closes it.
    const auto [remoteText, remoteVersion] = await(editor->loadCurrentForComparison());
    EXPECT_EQ(remoteText, "theirs");
    EXPECT_EQ(remoteVersion, device.version("docs/notes.txt"));
    ASSERT_TRUE(device.closes.last().startsWith("text-compare-"));
    EXPECT_EQ(device.probes.last(), device.closes.last());
    EXPECT_EQ(editor->text(), "mine");

    // Merging by hand: the next save is checked against the version seen.
    editor->continueManualMerge(remoteVersion);
    EXPECT_FALSE(editor->conflictVersion());
    EXPECT_TRUE(await(editor->save()));
    EXPECT_EQ(device.files["docs/notes.txt"], "mine");
}

TEST_F(RemoteTextEditorTest, TakingTheRemoteVersionReplacesTheTextAndDropsTheDraft) {
    auto editor = opened();
    type(*editor, "mine");
    device.files["docs/notes.txt"] = "theirs";
    EXPECT_FALSE(await(editor->save()));
    const auto [remoteText, remoteVersion] = await(editor->loadCurrentForComparison());
    // useRemote replaces the text with the remote content and adopts its version and size, 6 bytes
    // for "theirs", leaving the editor clean.
    editor->useRemote(remoteText, remoteVersion);
    EXPECT_EQ(editor->text(), "theirs");
    EXPECT_FALSE(editor->dirty());
    EXPECT_FALSE(editor->conflictVersion());
    EXPECT_EQ(editor->metadata()->fileVersion, remoteVersion);
    EXPECT_EQ(editor->metadata()->size, 6);
    // The stored draft's removal is waited for up to 2000 ms rather than checked at once.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !storedDraft(); }, 2000));
}

// The conflict version is the message text after its last colon, trimmed: "Changed at 10:30: v-new
// " gives "v-new"; a conflict schedules no 10 s retry, leaves the file's content unchanged and
// removes the staged upload.
TEST_F(RemoteTextEditorTest, ASaveRefusedAsTextConflictTakesTheVersionAfterTheLastColon) {
    auto editor = opened();
    type(*editor, "mine");
    device.saveFailure = std::make_exception_ptr(P2pException("text_conflict", "Changed at 10:30: v-new  "));
    EXPECT_FALSE(await(editor->save()));
    EXPECT_EQ(editor->conflictVersion(), "v-new");
    EXPECT_FALSE(editor->retryPending());
    EXPECT_EQ(timers.waiting(10s), 0);
    EXPECT_EQ(device.files["docs/notes.txt"], "first line\nsecond line\n");
    EXPECT_TRUE(stagedFiles().isEmpty());
}

// A non-conflict failure keeps the draft, records the error and schedules one 10 s retry; firing
// it saves again, and a successful save clears both the error and the pending retry.
TEST_F(RemoteTextEditorTest, AFailedSaveIsRetriedAfterTenSecondsUnlessAConflictWaits) {
    auto editor = opened();
    type(*editor, "mine");
    device.saveFailure = std::make_exception_ptr(P2pException("peer_timeout", "The device did not answer."));
    EXPECT_FALSE(await(editor->save()));
    EXPECT_TRUE(editor->retryPending());
    EXPECT_EQ(editor->error(), "The device did not answer.");
    EXPECT_EQ(storedDraft()->content, "mine");
    EXPECT_EQ(timers.waiting(10s), 1);
    timers.fire(10s);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !editor->saving() && !editor->retryPending(); }, 2000));
    EXPECT_EQ(device.files["docs/notes.txt"], "mine");
    EXPECT_FALSE(editor->error());

    // Any other failure is retried the same way, with its own text.
    type(*editor, "mine again");
    // This error type's own text becomes the editor's error.
    device.saveFailure = std::make_exception_ptr(P2pRangeTimeoutError());
    EXPECT_FALSE(await(editor->save()));
    EXPECT_EQ(editor->error(), "The media range request timed out.");
    ASSERT_EQ(timers.waiting(10s), 1);
    // A conflict found meanwhile stops the retry.
    device.files["docs/notes.txt"] = "theirs";
    EXPECT_FALSE(await(editor->save()));
    ASSERT_TRUE(editor->conflictVersion());
    const int probes = int(device.probes.size());
    // With a conflict set, the fired retry makes no probe; processEvents lets queued work from the
    // timer run before probes are counted.
    timers.fire(10s);
    QCoreApplication::processEvents();
    EXPECT_EQ(device.probes.size(), probes);
    // Three saves reached the device: the first failure, the successful retry and the second
    // failure; the conflicted save sent none.
    EXPECT_EQ(device.saves.size(), 3);
}

// The name keeps only the last extension after the marker ("a.tar.gz" becomes "a.tar (…).gz"),
// treats a leading dot as no extension, and turns each of the ten label characters <>:"/\|?* other
// than 'a' into an underscore, giving "_a________".
TEST_F(RemoteTextEditorTest, ConflictCopyNamesKeepTheExtensionAndCleanTheLabel) {
    // The copy name embeds today's date in ISO form, so the expected names are built from the same
    // date.
    const QString today = QDate::currentDate().toString(Qt::ISODate);
    struct Case {
        const char* fileId;
        const char* label;
        QString name;
    };
    for (const Case& c :
         {Case{"docs/notes.txt", "windows-k3x9", "notes (conflict copy - windows-k3x9 - " + today + ").txt"},
          Case{".env", "windows-k3x9", ".env (conflict copy - windows-k3x9 - " + today + ")"},
          Case{"a.tar.gz", "pc", "a.tar (conflict copy - pc - " + today + ").gz"},
          Case{"README", "<a>:\"/\\|?*", "README (conflict copy - _a________ - " + today + ")"}}) {
        device.files[c.fileId] = "x";
        EXPECT_EQ(controller(c.fileId)->conflictCopyName(c.label), c.name);
    }
}

TEST_F(RemoteTextEditorTest, ACopyGoesBesideTheFileUnderACheckedName) {
    auto editor = opened();
    type(*editor, "copy me");
    // Empty or blank names, names with either slash, and "." or ".." after trimming are all
    // rejected with invalid_file_name, and nothing is uploaded.
    for (const char* name : {"", "   ", "a/b.txt", "a\\b.txt", ".", " .. "}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(p2pCode([&] { await(editor->saveCopy(name)); }),
                  "invalid_file_name The new file name is invalid.");
    }
    EXPECT_TRUE(device.uploads.isEmpty());

    // A valid name is trimmed and uploaded beside the original, recorded as "folder|name"; the
    // editor stays dirty and keeps the original file's version.
    await(editor->saveCopy("  copy of notes.txt "));
    EXPECT_EQ(device.uploads, QStringList{"docs|copy of notes.txt"});
    EXPECT_EQ(device.files["docs/copy of notes.txt"], "copy me");
    EXPECT_TRUE(editor->dirty()) << "the file itself is not saved";
    EXPECT_EQ(editor->metadata()->fileVersion, device.version("docs/notes.txt"));
    EXPECT_TRUE(stagedFiles().isEmpty());
}

TEST_F(RemoteTextEditorTest, TwoEditorsOfOneFileNeverShareAStagedUpload) {
    auto first = opened();
    auto second = opened();
    type(*first, "from the first editor");
    type(*second, "from the second editor");
    // The second editor stages its copy while the first one's upload is still reading.
    device.beforeUpload = [&] { await(second->saveCopy("second.txt")); };
    await(first->saveCopy("first.txt"));
    EXPECT_EQ(device.files["docs/first.txt"], "from the first editor");
    EXPECT_EQ(device.files["docs/second.txt"], "from the second editor");
    ASSERT_EQ(device.stagedPaths.size(), 2);
    EXPECT_NE(device.stagedPaths[0], device.stagedPaths[1]);
}

TEST_F(RemoteTextEditorTest, FindAndReplaceIgnoreCaseAndTakeTextsLiterally) {
    device.files["docs/find.txt"] = "Alpha beta ALPHA gamma";
    auto editor = opened("docs/find.txt");
    // With the caret at the end, the first search wraps to the start of the text.
    ASSERT_EQ(editor->field().selectionEnd(), editor->text().size()) << "the caret starts at the end";
    // Matching ignores case: "alpha" finds "Alpha" at 0–5, then "ALPHA" at 11–16; a search with no
    // match leaves the selection where it was.
    editor->findNext("alpha");
    EXPECT_EQ(std::pair(editor->field().selectionStart(), editor->field().selectionEnd()), std::pair(0, 5))
        << "wraps to the first match";
    editor->findNext("alpha");
    EXPECT_EQ(std::pair(editor->field().selectionStart(), editor->field().selectionEnd()), std::pair(11, 16));
    editor->findNext("delta");
    EXPECT_EQ(editor->field().selectionStart(), 11) << "not found: the selection stays";

    // The selected "ALPHA" matches "Alpha" ignoring case and becomes the literal "$1", so the
    // selection ends at 11 + 2 = 13.
    editor->replaceSelection("Alpha", "$1");
    EXPECT_EQ(editor->text(), "Alpha beta $1 gamma");
    EXPECT_EQ(editor->field().selectionEnd(), 13);
    editor->replaceSelection("alpha", "x");  // nothing selected: finds the next match instead
    EXPECT_EQ(editor->text(), "Alpha beta $1 gamma");
    EXPECT_EQ(std::pair(editor->field().selectionStart(), editor->field().selectionEnd()), std::pair(0, 5));

    // Every "a" or "A" becomes the literal "\0$&", with no group or backslash expansion; an empty
    // search text changes nothing.
    editor->replaceAll("A", "\\0$&");
    EXPECT_EQ(editor->text(), "\\0$&lph\\0$& bet\\0$& $1 g\\0$&mm\\0$&");
    editor->replaceAll("", "x");
    EXPECT_EQ(editor->text(), "\\0$&lph\\0$& bet\\0$& $1 g\\0$&mm\\0$&");
    // One waiting pause timer shows that replacing counts as an edit for history and drafts.
    EXPECT_EQ(timers.waiting(700ms), 1) << "replacing is an edit";
}

// The extension is matched ignoring case; JSON keeps its key order, is indented by two spaces and
// writes the escaped é as the character itself; XML is re-indented and ends with a newline; text
// that does not parse is left as it is with an error, and a .txt file is not formatted at all.
TEST_F(RemoteTextEditorTest, FormatsJsonAndXmlWithTwoSpacesAndReportsWhatDoesNotParse) {
    struct Case {
        const char* fileId;
        QByteArray content;
        QString formatted;  // empty: not formatted
        const char* error;
    };
    for (const Case& c :
         {Case{"data.JSON", R"({"b":1,"a":[true,null,"\u00e9"]})",
               "{\n  \"b\": 1,\n  \"a\": [\n    true,\n    null,\n    \"\u00e9\"\n  ]\n}", nullptr},
          Case{"layout.xml", "<a><b x=\"1\">t</b>\n   <c/></a>", "<a>\n  <b x=\"1\">t</b>\n  <c/>\n</a>\n",
               nullptr},
          Case{"broken.json", "{\"a\":", QString(), "Formatting failed: "},
          Case{"broken.xml", "<a><b></a>", QString(), "Formatting failed: "},
          Case{"notes.txt", "{\"a\":1}", QString(), nullptr}}) {
        SCOPED_TRACE(c.fileId);
        device.files[c.fileId] = c.content;
        auto editor = opened(c.fileId);
        editor->formatStructured();
        EXPECT_EQ(editor->text(), c.formatted.isEmpty() ? QString::fromUtf8(c.content) : c.formatted);
        // Only the error's prefix is checked, since the parser's own detail follows "Formatting
        // failed: ".
        EXPECT_EQ(editor->error().value_or("none").startsWith(c.error ? c.error : "none"), true)
            << editor->error().value_or("none").toStdString();
        // The editor is dirty only when formatting actually changed the text.
        EXPECT_EQ(editor->dirty(), !c.formatted.isEmpty());
    }
}

// Closing before any pause still stores the typed text as a draft, cancels the waiting 700 ms
// timer, closes only this editor's session on the device and marks its record closed.
TEST_F(RemoteTextEditorTest, ClosingADirtyEditorKeepsItsDraftAndEndsBothSessions) {
    auto editor = opened();
    type(*editor, "typed, no pause");
    await(editor->dispose());
    ASSERT_TRUE(storedDraft());
    EXPECT_EQ(storedDraft()->content, "typed, no pause");
    EXPECT_EQ(device.closes, QStringList{editor->sessionId()});
    EXPECT_EQ(sessionRow(editor->sessionId()).value(4), "1");
    EXPECT_EQ(timers.waiting(700ms), 0);
}

}  // namespace
}  // namespace pelmar

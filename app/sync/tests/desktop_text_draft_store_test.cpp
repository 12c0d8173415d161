// The text draft store: what it asks the library and what it reads back, against the recording
// stand-in library, and a whole draft's life through the shipped library over a real sync index.
#include <gtest/gtest.h>

#include <QDir>
#include <QJsonDocument>
#include <QLibrary>
#include <QTemporaryDir>
#include <functional>

#include "common/json_reader.h"
#include "sync/desktop_text_draft_store.h"
#include "bridge/sync_core_bridge.h"
#include "bridge/tests/fake_sync_core/scripted_sync_core.h"
#include "test_support/task_outcome.h"

namespace pelmar {
namespace {

using testing::finishTask;
using testing::kScriptedLibraryFolder;
using testing::run;
using testing::ScriptedSyncCore;

// The last request's "payload" exactly as written.
QByteArray lastPayload(const ScriptedSyncCore& library) {
    // Takes the most recent request the scripted library recorded. The 10 skipped bytes are the
    // length of "payload": and the one byte dropped at the end is the request's closing brace.
    // This works only while "payload" is the request's last key. For example,
    // {"action":"x","payload":{"id":"a"}} gives {"id":"a"}. A request with no "payload" key gives
    // an empty array.
    const QByteArray request = library.request(library.requestCount() - 1);
    const qsizetype start = request.indexOf("\"payload\":");
    return start < 0 ? QByteArray() : request.mid(start + 10, request.size() - start - 11);
}

// Parses the last recorded request as JSON and reads its "action" field. A missing field reads as
// an empty string, so a wrong action fails the comparison instead of throwing.
QString lastAction(const ScriptedSyncCore& library) {
    return QJsonDocument::fromJson(library.lastRequest().toUtf8()).object().value("action").toString();
}

class DesktopTextDraftStoreTest : public ::testing::Test {
  protected:
    // The scripted library is one process-wide instance, so reset() clears replies and requests
    // left over from an earlier test before a fresh store is built on a new temporary directory.
    void SetUp() override {
        ASSERT_TRUE(support.isValid());
        library.reset();
        store.emplace(
            std::make_shared<SyncCoreBridge>(SyncCoreBridge::create(support.path(), kScriptedLibraryFolder)));
    }

    // Wraps the given JSON in a success envelope: answer("{}") queues {"ok":true,"data":{}} as the
    // next reply.
    void answer(const char* data) {
        library.pushReply((std::string(R"({"ok":true,"data":)") + data + "}").c_str());
    }

    QTemporaryDir support;
    ScriptedSyncCore& library = ScriptedSyncCore::instance();
    std::optional<DesktopTextDraftStore> store;
};

// Payloads are compared byte for byte, so key order, escaping and empty values all count. In the
// first case the C++ argument holds a real newline, while the expected raw string holds the two
// characters of its JSON escape.
TEST_F(DesktopTextDraftStoreTest, EachOperationSendsItsActionWithThePayloadOfItsArguments) {
    struct Case {
        const char* action;
        std::function<QCoro::Task<>(const DesktopTextDraftStore&)> call;
        const char* payload;
    };
    const QList<Case> cases = {
        {"textSaveDraft",
         [](const DesktopTextDraftStore& s) {
             return s.save("draft-1", "phone", "r1", "notes/a.txt", "v1", "utf-8", "line one\nline two");
         },
         R"({"id":"draft-1","peerDeviceId":"phone","rootId":"r1","fileId":"notes/a.txt","baseVersion":"v1",)"
         R"("encoding":"utf-8","content":"line one\nline two"})"},
        // An emptied file is a draft too: its content goes as an empty text, never as null.
        {"textSaveDraft",
         [](const DesktopTextDraftStore& s) {
             return s.save("draft-1", "phone", "r1", "a.txt", "v1", "utf-8", "");
         },
         R"({"id":"draft-1","peerDeviceId":"phone","rootId":"r1","fileId":"a.txt","baseVersion":"v1",)"
         R"("encoding":"utf-8","content":""})"},
        {"textDeleteDraft",
         [](const DesktopTextDraftStore& s) { return s.deleteDraft("a.txt", "phone", "r1"); },
         R"({"peerDeviceId":"phone","rootId":"r1","fileId":"a.txt"})"},
        // The editor's session object goes as it was given, in its own key order.
        {"textOpenSession",
         [](const DesktopTextDraftStore& s) {
             return s.openSession(OrderedJson::object({{"id", "text-1"},
                                                       {"peerDeviceId", "phone"},
                                                       {"rootId", "r1"},
                                                       {"fileId", "a.txt"},
                                                       {"fileVersion", "v1"},
                                                       {"encoding", "utf-8"},
                                                       {"mode", "partial_read"}}));
         },
         R"({"id":"text-1","peerDeviceId":"phone","rootId":"r1","fileId":"a.txt","fileVersion":"v1",)"
         R"("encoding":"utf-8","mode":"partial_read"})"},
        {"textCloseSession", [](const DesktopTextDraftStore& s) { return s.closeSession("text-1"); },
         R"({"id":"text-1"})"},
    };
    // A success reply is queued before each call because the call waits on the library's answer.
    // SCOPED_TRACE names the failing case by its payload.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        answer("{}");
        run(c.call(*store));
        EXPECT_EQ(lastAction(library), QString::fromLatin1(c.action));
        EXPECT_EQ(lastPayload(library), QByteArray(c.payload));
    }
}

// The draft's updatedAtMs number becomes a QDateTime holding the same instant in local time, which
// the time-spec check pins down.
TEST_F(DesktopTextDraftStoreTest, LoadAsksForTheFileAndReadsTheDraftOrNone) {
    answer(R"({"draft":{"id":"draft-1","baseVersion":"v1","encoding":"euc-kr","content":"안녕",)"
           R"("updatedAtMs":1709629620000}})");
    const std::optional<TextDraft> draft = run(store->load("a.txt", "phone", "r1"));
    EXPECT_EQ(lastAction(library), QStringLiteral("textLoadDraft"));
    EXPECT_EQ(lastPayload(library), QByteArray(R"({"peerDeviceId":"phone","rootId":"r1","fileId":"a.txt"})"));
    ASSERT_TRUE(draft.has_value());
    EXPECT_EQ(draft->encoding, QStringLiteral("euc-kr"));
    EXPECT_EQ(draft->content, QStringLiteral("안녕"));
    EXPECT_EQ(draft->updatedAt.toMSecsSinceEpoch(), 1709629620000);
    EXPECT_EQ(draft->updatedAt.timeSpec(), Qt::LocalTime);

    // No draft, whether the key is missing or null.
    for (const char* none : {"{}", R"({"draft":null})"}) {
        SCOPED_TRACE(none);
        answer(none);
        EXPECT_FALSE(run(store->load("a.txt", "phone", "r1")).has_value());
    }
}

// Each broken reply breaks the draft's shape once. In order: the draft is a string, id is missing,
// baseVersion is missing, content is null, updatedAtMs is a string, and encoding is missing. Each
// must surface as JsonTypeError.
TEST_F(DesktopTextDraftStoreTest, ABrokenDraftOrAnErrorReplyFailsTheOperation) {
    const QList<const char*> broken = {
        R"({"draft":"draft-1"})",
        R"({"draft":{"baseVersion":"v1","encoding":"utf-8","content":"x","updatedAtMs":1}})",
        R"({"draft":{"id":"d","encoding":"utf-8","content":"x","updatedAtMs":1}})",
        R"({"draft":{"id":"d","baseVersion":"v1","encoding":"utf-8","content":null,"updatedAtMs":1}})",
        R"({"draft":{"id":"d","baseVersion":"v1","encoding":"utf-8","content":"x","updatedAtMs":"1"}})",
        R"({"draft":{"id":"d","baseVersion":"v1","content":"x","updatedAtMs":1}})",
    };
    for (const char* data : broken) {
        SCOPED_TRACE(data);
        answer(data);
        EXPECT_THROW(run(store->load("a.txt", "phone", "r1")), JsonTypeError);
    }
    // An "ok":false reply must reach the caller as a SyncCoreException carrying the library's own
    // code and message unchanged.
    library.pushReply(R"({"ok":false,"error":{"code":"database_busy","message":"The index is busy."}})");
    try {
        run(store->save("d", "phone", "r1", "a.txt", "v1", "utf-8", "x"));
        FAIL() << "an error reply must fail the save";
    } catch (const SyncCoreException& error) {
        EXPECT_EQ(error.code(), QStringLiteral("database_busy"));
        EXPECT_EQ(error.message(), QStringLiteral("The index is busy."));
    }
}

// A draft's life in the shipped library: one draft per peer, root and file, gone once deleted, and
// the sessions recorded beside it.
TEST(DesktopTextDraftStoreRealLibraryTest, KeepsOneDraftPerFileUntilItIsDeleted) {
    // This test needs the shipped library's folder in PELMAR_BIN_DIR. It fails at once instead of
    // silently loading nothing.
    const QByteArray binDir = qgetenv("PELMAR_BIN_DIR");
    ASSERT_FALSE(binDir.isEmpty());
    QTemporaryDir support;
    const DesktopTextDraftStore store(std::make_shared<SyncCoreBridge>(
        SyncCoreBridge::create(support.path(), QString::fromLocal8Bit(binDir))));

    // Opens an edit session first so the drafts below are stored beside a recorded session.
    run(store.openSession(OrderedJson::object({{"id", "text-1"},
                                               {"peerDeviceId", "phone"},
                                               {"rootId", "r1"},
                                               {"fileId", "a.txt"},
                                               {"fileVersion", "v1"},
                                               {"encoding", "utf-8"},
                                               {"mode", "edit"}})));
    // A fresh index holds no draft for the file yet.
    EXPECT_FALSE(run(store.load("a.txt", "phone", "r1")).has_value());

    // Taken before any save, so the saved draft's timestamp must be at or after it.
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    run(store.save("draft-1", "phone", "r1", "a.txt", "v1", "utf-8", "first"));
    // The second save for the same peer, root and file replaces the first. Its empty content must
    // then read back as an empty draft, not as no draft.
    run(store.save("draft-1", "phone", "r1", "a.txt", "v1", "utf-8", ""));
    // Another file and another device keep drafts of their own.
    run(store.save("draft-2", "phone", "r1", "b.txt", "v7", "utf-8", "other file"));
    run(store.save("draft-3", "tablet", "r1", "a.txt", "v9", "utf-8", "other device"));

    // Only the phone's a.txt draft should carry the replaced empty content. The b.txt and tablet
    // drafts must keep their own contents.
    const std::optional<TextDraft> draft = run(store.load("a.txt", "phone", "r1"));
    ASSERT_TRUE(draft.has_value());
    EXPECT_EQ(draft->content, QString(""));
    EXPECT_EQ(draft->encoding, QStringLiteral("utf-8"));
    EXPECT_GE(draft->updatedAt.toMSecsSinceEpoch(), before);
    EXPECT_EQ(run(store.load("b.txt", "phone", "r1"))->content, QStringLiteral("other file"));
    EXPECT_EQ(run(store.load("a.txt", "tablet", "r1"))->content, QStringLiteral("other device"));

    // Deleting is keyed by file, peer and root, so it removes only the phone's a.txt draft and
    // leaves the b.txt draft in place.
    run(store.deleteDraft("a.txt", "phone", "r1"));
    EXPECT_FALSE(run(store.load("a.txt", "phone", "r1")).has_value());
    EXPECT_TRUE(run(store.load("b.txt", "phone", "r1")).has_value());
    // Closes the session opened at the start. The second close checks that repeating the call on
    // an already closed id does not throw.
    run(store.closeSession("text-1"));
    // Closing a session the library no longer knows is no failure.
    run(store.closeSession("text-1"));
}

}  // namespace
}  // namespace pelmar

// The records the application keeps in the index through the library's exports: text drafts (one per
// peer, root and file, never lost to a refused save) and editing sessions, document conversion jobs and
// previews, and external edits with the removal of their cache folders, which never leaves the cache.
#include <fstream>

#include "support/core_device.h"

namespace pelmar::testing {
namespace {

namespace fs = std::filesystem;

class AppRecordsTest : public ::testing::Test {
  protected:
    TempFolder temp;
    // The member order matters: `temp` is declared first, so its folder exists before the device
    // is built inside it.
    Device a{temp.path(), "a", "device-a"};

    // Returns only the "draft" member of the reply, which is null when no draft is stored for peer
    // "phone", root "r1" and this file.
    json draft(const std::string& file) const {
        return a.ok("textLoadDraft",
                    {{"payload", {{"peerDeviceId", "phone"}, {"rootId", "r1"}, {"fileId", file}}}})["draft"];
    }
    // Uses `call` rather than `ok` so a refused save hands back the whole reply, whose "ok" flag
    // or "error" code the test inspects.
    json save_draft(const std::string& id, const std::string& file, const std::string& content) const {
        return a.call("textSaveDraft", {{"payload",
                                         {{"id", id},
                                          {"peerDeviceId", "phone"},
                                          {"rootId", "r1"},
                                          {"fileId", file},
                                          {"baseVersion", "v1"},
                                          {"encoding", "utf-8"},
                                          {"content", content}}}});
    }

    // Cleanup targets are accepted only when they are folders strictly inside this folder under
    // the device's support directory.
    fs::path cache() const { return a.support() / "external_edit_cache"; }

    // Builds a full external edit session in the key order the library returns it, so a listed
    // session can be compared with the one written; both hashes are 64 characters long.
    json session(const std::string& id, const std::string& state, std::int64_t updated_at) const {
        return {{"id", id},
                {"peerDeviceId", "phone"},
                {"rootId", "r1"},
                {"fileId", "docs/Plan.docx"},
                {"fileName", "Plan.docx"},
                {"mimeType", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
                {"baseVersion", "v1"},
                {"localPath", (cache() / id / "Plan.docx").string()},
                {"baselineHash", std::string(64, 'a')},
                {"currentHash", std::string(64, 'b')},
                {"state", state},
                {"readOnly", false},
                {"encrypted", true},
                {"openedAtMs", 1000},
                {"updatedAtMs", updated_at},
                {"sizeBytes", 42},
                {"modifiedAtMs", 900},
                {"expiresAtMs", nullptr}};
    }
    // Keeps the order in which `externalEditListRecoverable` lists the sessions, so callers can
    // check the newest-first sort.
    std::vector<std::string> recoverable() const {
        std::vector<std::string> ids;
        const json listed = a.ok("externalEditListRecoverable")["sessions"];
        for (const auto& s : listed) {
            ids.push_back(s["id"]);
        }
        return ids;
    }
    // Uses `call` so refusals come back as error replies; a job whose not-before time has passed
    // is carried out before the tests next look at the disk.
    json schedule(const std::string& id, const fs::path& target, std::int64_t not_before) const {
        return a.call(
            "externalEditScheduleCleanup",
            {{"payload", {{"id", id}, {"targetPath", target.string()}, {"notBeforeMs", not_before}}}});
    }
    // Reads the job row straight from the index and yields an empty string when no job with that
    // id was stored.
    std::string cleanup_status(const std::string& id) const {
        auto db = a.open();
        auto query = db.prepare("SELECT status FROM cache_cleanup_jobs WHERE id = ?1");
        query.bind(1, id);
        return query.step() ? query.text(0) : "";
    }
};

// Drafts are keyed by peer, root and file; saving an id under another file moves that id there,
// and saving another id for a file replaces its draft.
TEST_F(AppRecordsTest, OneDraftPerFileAndARefusedSaveKeepsTheLastOne) {
    EXPECT_TRUE(draft("notes.txt").is_null());
    ASSERT_TRUE(save_draft("d1", "notes.txt", "first")["ok"]);
    ASSERT_TRUE(save_draft("d1", "other.txt", "other file")["ok"]);  // the id moves to the other file
    ASSERT_TRUE(save_draft("d2", "notes.txt", "second")["ok"]);
    const json loaded = draft("notes.txt");
    EXPECT_EQ(loaded["id"], "d2");
    EXPECT_EQ(loaded["content"], "second");
    EXPECT_EQ(loaded["baseVersion"], "v1");
    EXPECT_EQ(loaded["encoding"], "utf-8");
    EXPECT_GT(loaded["updatedAtMs"].get<std::int64_t>(), 0);
    EXPECT_EQ(draft("other.txt")["content"], "other file");
    // Two rows remain: d1 now belongs to other.txt and d2 to notes.txt, so the first notes.txt
    // draft is gone.
    EXPECT_EQ(a.count("SELECT COUNT(*) FROM text_drafts"), 2);

    // 32 * 1024 * 1024 + 1 = 33,554,433 bytes, one byte over 32 MiB, so the save is refused and
    // the stored draft keeps "second".
    const json refused = save_draft("d3", "notes.txt", std::string(32 * 1024 * 1024 + 1, 'x'));
    EXPECT_EQ(refused["error"]["code"], "text_too_large");
    EXPECT_EQ(draft("notes.txt")["content"], "second");

    // Deletion is addressed by peer, root and file, not by draft id, and leaves the other file's
    // draft alone.
    a.ok("textDeleteDraft",
         {{"payload", {{"peerDeviceId", "phone"}, {"rootId", "r1"}, {"fileId", "notes.txt"}}}});
    EXPECT_TRUE(draft("notes.txt").is_null());
    EXPECT_EQ(draft("other.txt")["content"], "other file");
}

TEST_F(AppRecordsTest, EditingSessionsOpenAgainAndClose) {
    const json opened = {{"id", "s1"},        {"peerDeviceId", "phone"}, {"rootId", "r1"},
                         {"fileId", "a.txt"}, {"fileVersion", "v1"},     {"encoding", "utf-8"},
                         {"mode", "edit"}};
    a.ok("textOpenSession", {{"payload", opened}});
    a.ok("textCloseSession", {{"payload", {{"id", "s1"}}}});
    // Closing an id that was never opened still succeeds and adds no closed row, so the count
    // stays at one.
    a.ok("textCloseSession", {{"payload", {{"id", "never-opened"}}}});
    EXPECT_EQ(a.count("SELECT COUNT(*) FROM text_edit_sessions WHERE closed_at_ms IS NOT NULL"), 1);

    // Opening the same id again updates that row: the new file version is stored and the closed
    // time is cleared.
    json again = opened;
    again["fileVersion"] = "v2";
    a.ok("textOpenSession", {{"payload", again}});
    EXPECT_EQ(a.count("SELECT COUNT(*) FROM text_edit_sessions WHERE id = 's1' AND file_version = 'v2' AND "
                      "closed_at_ms IS NULL AND opened_at_ms <= updated_at_ms"),
              1);
    // A payload with only an id lacks the fields an open needs and is refused.
    EXPECT_EQ(a.error("textOpenSession", {{"payload", {{"id", "s2"}}}}), "invalid_argument");
}

TEST_F(AppRecordsTest, ConversionJobsFinishOrAreInterruptedByARestart) {
    const auto record = [&](const std::string& job, const std::string& status, double progress) {
        return a.call("recordDocumentConversionJob", {{"jobId", job},
                                                      {"fileId", "docs/a.docx"},
                                                      {"fileVersion", "h1"},
                                                      {"sourceFormat", "docx"},
                                                      {"jobStatus", status},
                                                      {"jobProgress", progress},
                                                      {"processId", nullptr},
                                                      {"errorMessage", nullptr}});
    };
    // The same job id is recorded again as it advances; afterwards "waiting" is queued, "running"
    // is converting and "done" is ready.
    ASSERT_TRUE(record("waiting", "queued", 0)["ok"]);
    ASSERT_TRUE(record("running", "queued", 0)["ok"]);
    ASSERT_TRUE(record("running", "converting", 0.1)["ok"]);
    ASSERT_TRUE(record("done", "converting", 0.1)["ok"]);
    ASSERT_TRUE(record("done", "ready", 1)["ok"]);
    // The ready job gains a completion time, and the converter and target format columns read
    // 'libreoffice' and 'pdf' although the record never names them.
    EXPECT_EQ(
        a.count("SELECT COUNT(*) FROM document_conversion_jobs WHERE id = 'done' AND status = 'ready' AND "
                "progress = 1 AND completed_at_ms IS NOT NULL AND converter = 'libreoffice' AND "
                "target_format = 'pdf'"),
        1);

    struct Bad {
        const char* status;
        double progress;
    };
    // Each row is refused: an unknown status, a progress above 1 and a progress below 0.
    for (const Bad& bad : {Bad{"paused", 0.5}, Bad{"ready", 1.5}, Bad{"ready", -0.1}}) {
        SCOPED_TRACE(bad.status);
        EXPECT_EQ(record("done", bad.status, bad.progress)["error"]["code"], "invalid_argument");
    }

    // Recovery marks the two unfinished jobs ("waiting" and "running") interrupted and leaves the
    // ready one; run again, it finds nothing left to interrupt.
    EXPECT_EQ(a.ok("recoverDocumentConversions")["interruptedJobs"], 2);
    EXPECT_EQ(a.count("SELECT COUNT(*) FROM document_conversion_jobs WHERE status = 'interrupted'"), 2);
    EXPECT_EQ(a.ok("recoverDocumentConversions")["interruptedJobs"], 0);

    a.ok("recordDocumentConversionError", {{"jobId", "running"},
                                           {"fileId", "docs/a.docx"},
                                           {"errorCode", "document_conversion_failed"},
                                           {"errorMessage", "Conversion failed (1): broken."}});
    EXPECT_EQ(
        a.count("SELECT COUNT(*) FROM document_conversion_errors WHERE job_id = 'running' AND error_code = "
                "'document_conversion_failed'"),
        1);
}

// Previews are keyed by previewId, and each recorded preview also writes a cache entry keyed the
// same way.
TEST_F(AppRecordsTest, APreviewIsRecordedWithItsCacheEntry) {
    const json preview = {{"previewId", "session-1"}, {"fileId", "docs/a.docx"},       {"fileVersion", "h1"},
                          {"sourceFormat", "docx"},   {"previewPath", "/tmp/p/a.pdf"}, {"previewSize", 1234},
                          {"expiresAtMs", 5000}};
    a.ok("recordDocumentPreview", preview);
    json newer = preview;
    newer["fileVersion"] = "h2";
    newer["previewSize"] = 99;
    // Recording the same previewId again replaces the row, so the version becomes h2 and the size
    // 99, in both the preview and its cache entry.
    a.ok("recordDocumentPreview", newer);
    EXPECT_EQ(
        a.count("SELECT COUNT(*) FROM document_previews WHERE id = 'session-1' AND file_version = 'h2' AND "
                "status = 'ready' AND preview_kind = 'pdf' AND expires_at_ms = 5000"),
        1);
    EXPECT_EQ(a.count("SELECT COUNT(*) FROM document_cache_entries WHERE cache_key = 'session-1' AND "
                      "local_path = '/tmp/p/a.pdf' AND size_bytes = 99 AND file_version = 'h2'"),
              1);
    // A relative preview path is refused.
    json relative = preview;
    relative["previewPath"] = "a.pdf";
    EXPECT_EQ(a.error("recordDocumentPreview", relative), "invalid_argument");
}

TEST_F(AppRecordsTest, RecoverableEditsComeBackInTheSessionFormNewestFirst) {
    a.ok("externalEditUpsertSession", {{"payload", session("external-1", "modified", 2000)}});
    a.ok("externalEditUpsertSession", {{"payload", session("external-2", "editing", 3000)}});
    // The discarded session is left out of the recoverable list.
    a.ok("externalEditUpsertSession", {{"payload", session("external-3", "discarded", 4000)}});
    // A session missing readOnly and expiresAtMs, with encrypted null, is stored and comes back
    // with both flags false.
    json without_flags = session("external-4", "ready", 1500);
    without_flags.erase("readOnly");
    without_flags["encrypted"] = nullptr;
    without_flags.erase("expiresAtMs");
    a.ok("externalEditUpsertSession", {{"payload", without_flags}});

    const json listed = a.ok("externalEditListRecoverable")["sessions"];
    // Three sessions remain, because the discarded one is not listed.
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0], session("external-2", "editing", 3000));  // every key, in its order
    // The application reads the sessions back in the order it writes them.
    const json request = {{"action", "externalEditListRecoverable"},
                          {"databasePath", a.database_path().string()}};
    // The raw reply is parsed with ordered_json because `json` keeps its object keys sorted by
    // name and would hide the order the library wrote them in.
    const auto raw = nlohmann::ordered_json::parse(CoreLibrary::instance().call_raw(request.dump().c_str()));
    std::vector<std::string> keys;
    for (const auto& [key, value] : raw["data"]["sessions"][0].items()) {
        keys.push_back(key);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "peerDeviceId", "rootId", "fileId", "fileName",
                                              "mimeType", "baseVersion", "localPath", "baselineHash",
                                              "currentHash", "state", "readOnly", "encrypted", "openedAtMs",
                                              "updatedAtMs", "sizeBytes", "modifiedAtMs", "expiresAtMs"}));
    // Newest first by updatedAtMs: 3000, 2000, then 1500.
    EXPECT_EQ(recoverable(), (std::vector<std::string>{"external-2", "external-1", "external-4"}));
    EXPECT_EQ(listed[2]["readOnly"], false);
    EXPECT_EQ(listed[2]["encrypted"], false);

    // Uploads and conflicts belong to a known session.
    const json upload = {{"id", "office-upload-1"},
                         {"sessionId", "external-1"},
                         {"baseVersion", "v1"},
                         {"status", "uploading"},
                         {"bytesTotal", 42}};
    // Uploads are upserted by id; the second record with status "completed" stores the uploaded
    // version and stamps the completion time.
    a.ok("externalEditRecordUpload", {{"payload", upload}});
    json completed = upload;
    completed["status"] = "completed";
    completed["uploadedVersion"] = "v2";
    a.ok("externalEditRecordUpload", {{"payload", completed}});
    EXPECT_EQ(a.count("SELECT COUNT(*) FROM external_edit_uploads WHERE uploaded_version = 'v2' AND "
                      "completed_at_ms IS NOT NULL"),
              1);
    // An upload naming a session that was never stored is refused.
    json stray = upload;
    stray["sessionId"] = "external-9";
    EXPECT_EQ(a.error("externalEditRecordUpload", {{"payload", stray}}), "external_edit_session_not_found");

    const json conflict = {
        {"id", "resolved-1"},    {"sessionId", "external-1"},         {"baseVersion", "v1"},
        {"remoteVersion", "v3"}, {"localHash", std::string(64, 'b')}, {"resolution", "conflict_copy"},
        {"status", "resolved"}};
    // A conflict stored as "resolved" gets its resolution time.
    a.ok("externalEditRecordConflict", {{"payload", conflict}});
    EXPECT_EQ(a.count("SELECT COUNT(*) FROM external_edit_conflicts WHERE resolved_at_ms IS NOT NULL"), 1);

    // Once its cache is gone the edit cannot be taken up again.
    fs::create_directories(cache() / "external-1");
    // With notBefore 0 the cleanup is due at once: the cache folder goes, and with it external-1
    // drops out of the recoverable list.
    ASSERT_TRUE(schedule("cleanup-external-1", cache() / "external-1", 0)["ok"]);
    EXPECT_EQ(recoverable(), (std::vector<std::string>{"external-2", "external-4"}));
}

TEST_F(AppRecordsTest, CacheCleanupsRemoveOnlyInsideTheCacheWhenDue) {
    const fs::path outside = temp.path() / "outside";
    fs::create_directories(outside / "keep");
    // A file outside the cache shows whether any removal ever reached beyond it.
    std::ofstream(outside / "keep" / "file.txt") << "keep";

    // Refused when scheduled: anything that is not a folder inside the cache.
    for (const std::string& target :
         {outside.string(), cache().string(), (cache() / ".." / "pelmar-index.sqlite3").string(),
          std::string("external_edit_cache/x"), std::string("")}) {
        SCOPED_TRACE(target);
        const json reply = a.call("externalEditScheduleCleanup",
                                  {{"payload", {{"id", "c"}, {"targetPath", target}, {"notBeforeMs", 0}}}});
        EXPECT_EQ(reply["error"]["code"], "invalid_path");
    }
    // No refused target leaves a job row behind.
    EXPECT_EQ(a.count("SELECT COUNT(*) FROM cache_cleanup_jobs"), 0);

    // Due now: removed with its contents. Later: stays until its time.
    fs::create_directories(cache() / "now" / "sub");
    std::ofstream(cache() / "now" / "sub" / "Plan.docx") << "cached";
    fs::create_directories(cache() / "later");
    ASSERT_TRUE(schedule("cleanup-now", cache() / "now", 0)["ok"]);
    // 4,000,000,000,000 ms lies far in the future, so this job stays scheduled and its folder
    // stays.
    ASSERT_TRUE(schedule("cleanup-later", cache() / "later", 4'000'000'000'000)["ok"]);
    EXPECT_FALSE(fs::exists(cache() / "now"));
    EXPECT_EQ(cleanup_status("cleanup-now"), "completed");
    EXPECT_TRUE(fs::exists(cache() / "later"));
    EXPECT_EQ(cleanup_status("cleanup-later"), "scheduled");

    // A link inside the cache is never followed: through it the removal would reach the outside folder.
    fs::create_directory_symlink(outside, cache() / "linked");
    // The path is accepted when scheduled, but the removal is not carried out; the job stays
    // scheduled with one attempt counted.
    ASSERT_TRUE(schedule("cleanup-through-link", cache() / "linked" / "keep", 0)["ok"]);
    EXPECT_TRUE(fs::exists(outside / "keep" / "file.txt"));
    EXPECT_EQ(cleanup_status("cleanup-through-link"), "scheduled");
    EXPECT_EQ(a.count("SELECT attempts FROM cache_cleanup_jobs WHERE id = 'cleanup-through-link'"), 1);
    // The twelve further calls give the library more chances to retry the job; by then it is
    // marked failed, and the outside file has survived every attempt.
    for (int i = 0; i < 12; ++i) {
        a.ok("externalEditListRecoverable");
    }
    EXPECT_EQ(cleanup_status("cleanup-through-link"), "failed");
    EXPECT_TRUE(fs::exists(outside / "keep" / "file.txt"));

    // The link itself as the target goes as a link; what it points at stays.
    ASSERT_TRUE(schedule("cleanup-link", cache() / "linked", 0)["ok"]);
    // `symlink_status` checks the link itself; plain `exists` would follow it to the outside
    // folder, which still exists.
    EXPECT_FALSE(fs::exists(fs::symlink_status(cache() / "linked")));
    EXPECT_TRUE(fs::exists(outside / "keep" / "file.txt"));
    EXPECT_EQ(cleanup_status("cleanup-link"), "completed");
}

}  // namespace
}  // namespace pelmar::testing

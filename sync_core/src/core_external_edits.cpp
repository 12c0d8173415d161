// External edits: the records of a peer's document edited here in a local application (the session,
// its uploads back, its conflicts) so that an edit whose application or PC stopped can be taken up again,
// and the deferred removal of each edit's cache folder.
//
// A removal only ever deletes inside "<support folder>/external_edit_cache" and never through a link:
// a row naming anything else, or a cache folder reached through a link, is refused and kept as failed.
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>

#include "core.h"
#include "engine/support/paths.h"

namespace pelmar::sync_core {
namespace {

// Name of the folder under the support folder that holds every edit's cache; cleanup targets are
// checked against "<support folder>/external_edit_cache".
constexpr std::string_view cache_folder_name = "external_edit_cache";
// Upper bound on the rows returned by external_edit_list_recoverable, bound as the query's LIMIT.
constexpr std::int64_t max_recoverable_sessions = 500;
// A job whose removal has failed this many times is set to 'failed'. The due-job query only
// selects 'scheduled' rows, so a failed job is never attempted again unless it is scheduled anew.
constexpr std::int64_t max_cleanup_attempts = 10;
// At most this many due jobs are removed in one pass; the rest stay 'scheduled' and are taken by
// later passes in not_before order.
constexpr int max_cleanups_per_pass = 50;

// The path is not normalised here; cleanup_target compares a normalised target against it.
fs::path cache_folder(const Context& context) {
    return context.support_folder() / cache_folder_name;
}

// The cache folder of one edit: an absolute path strictly inside the cache, read without "." or "..".
std::optional<fs::path> cleanup_target(const Context& context, const std::string& text) {
    // The check is purely lexical and reads nothing from disk; links along the path are only
    // checked by remove_cache_target at removal time.
    const fs::path target(text);
    if (text.empty() || !target.is_absolute()) {
        return std::nullopt;
    }
    // Normalising resolves ".." before the containment test, so "<cache>/a/../../x" becomes
    // "<support folder>/x" and is refused rather than slipping past a prefix match.
    const fs::path normal = target.lexically_normal();
    if (!paths::lies_below(cache_folder(context), normal, paths::Containment::strictly_below)) {
        return std::nullopt;
    }
    return normal;
}

// Reads "sessionId" from the payload and throws external_edit_session_not_found unless a session
// row has that id, so uploads and conflicts are only ever recorded against a known session.
std::string require_session(Context& context, const Args& payload) {
    const std::string session_id = payload.text("sessionId");
    auto query = context.db.prepare("SELECT 1 FROM external_edit_sessions WHERE id = ?1");
    query.bind(1, session_id);
    if (!query.step()) {
        fail("external_edit_session_not_found", "No external edit session has the id " + session_id + ".");
    }
    return session_id;
}

// Upserts a session and its file facts. It first runs due cleanups unthrottled, then rejects an
// empty id or a negative size before anything is written.
ojson external_edit_upsert_session(Context& context, const Args& args) {
    run_due_cache_cleanups(context, false);
    const Args payload = args.nested("payload");
    const std::string id = payload.text("id");
    if (id.empty()) {
        Args::invalid("id");
    }
    const std::string state = payload.text("state");
    const std::int64_t opened_at = payload.integer("openedAtMs");
    const std::int64_t updated_at = payload.integer("updatedAtMs");
    const std::int64_t size = payload.integer("sizeBytes");
    const std::int64_t modified_at = payload.integer("modifiedAtMs");
    if (size < 0) {
        Args::invalid("sizeBytes");
    }
    // Only these two states count as ended; any other state string is stored as given and leaves
    // the session open.
    const bool ended = state == "completed" || state == "discarded";
    const std::int64_t now = database::now_ms();

    // Both the session row and its file row are written under this transaction and become visible
    // together at the commit below.
    database::Transaction transaction(context.db);
    // A re-upsert replaces every field. completed_at_ms is cleared when the new state is not
    // ended. Otherwise the first completion time is kept: completed at 1000 and upserted again as
    // completed at 2000, it stays 1000.
    context.db
        .prepare(
            "INSERT INTO external_edit_sessions (id, peer_device_id, root_id, file_id, file_name, mime_type, "
            "base_version, local_path, baseline_hash, current_hash, state, read_only, encrypted, "
            "opened_at_ms, updated_at_ms, expires_at_ms, completed_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
            "?7, "
            "?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17) ON CONFLICT(id) DO UPDATE SET peer_device_id = "
            "excluded.peer_device_id, root_id = excluded.root_id, file_id = excluded.file_id, file_name = "
            "excluded.file_name, mime_type = excluded.mime_type, base_version = excluded.base_version, "
            "local_path = excluded.local_path, baseline_hash = excluded.baseline_hash, current_hash = "
            "excluded.current_hash, state = excluded.state, read_only = excluded.read_only, encrypted = "
            "excluded.encrypted, opened_at_ms = excluded.opened_at_ms, updated_at_ms = "
            "excluded.updated_at_ms, "
            "expires_at_ms = excluded.expires_at_ms, completed_at_ms = CASE WHEN excluded.completed_at_ms IS "
            "NULL THEN NULL ELSE COALESCE(external_edit_sessions.completed_at_ms, excluded.completed_at_ms) "
            "END")
        .bind(1, id)
        .bind(2, payload.text("peerDeviceId"))
        .bind(3, payload.text("rootId"))
        .bind(4, payload.text("fileId"))
        .bind(5, payload.text("fileName"))
        .bind(6, payload.text("mimeType"))
        .bind(7, payload.text("baseVersion"))
        .bind(8, payload.text("localPath"))
        .bind(9, payload.text("baselineHash"))
        .bind(10, payload.text("currentHash"))
        .bind(11, state)
        .bind(12, payload.optional_flag("readOnly").value_or(false))
        .bind(13, payload.optional_flag("encrypted").value_or(false))
        .bind(14, opened_at)
        .bind(15, updated_at)
        .bind(16, payload.optional_integer("expiresAtMs"))
        .bind(17, ended ? std::optional<std::int64_t>(now) : std::nullopt)
        .run();
    // One file row per session, keyed by session_id; last_checked_at_ms always becomes the time of
    // this call.
    context.db
        .prepare(
            "INSERT INTO external_edit_files (session_id, size_bytes, modified_at_ms, last_checked_at_ms) "
            "VALUES (?1, ?2, ?3, ?4) ON CONFLICT(session_id) DO UPDATE SET size_bytes = excluded.size_bytes, "
            "modified_at_ms = excluded.modified_at_ms, last_checked_at_ms = excluded.last_checked_at_ms")
        .bind(1, id)
        .bind(2, size)
        .bind(3, modified_at)
        .bind(4, now)
        .run();
    // Only reached when both statements succeeded.
    transaction.commit();
    return ojson::object();
}

// An upload is finished once it is no longer under way, whatever its outcome.
ojson external_edit_record_upload(Context& context, const Args& args) {
    // Records or updates one upload of a session. An empty id or a negative bytesTotal is rejected
    // before the session is looked up.
    run_due_cache_cleanups(context, false);
    const Args payload = args.nested("payload");
    const std::string id = payload.text("id");
    const std::string status = payload.text("status");
    const std::int64_t bytes_total = payload.integer("bytesTotal");
    if (id.empty()) {
        Args::invalid("id");
    }
    if (bytes_total < 0) {
        Args::invalid("bytesTotal");
    }
    const std::string session_id = require_session(context, payload);
    const std::int64_t now = database::now_ms();
    // created_at_ms is not in the update list, so it keeps the time of the first record.
    // completed_at_ms is rewritten on every call: null while the status is "uploading", otherwise
    // the time of this call.
    context.db
        .prepare(
            "INSERT INTO external_edit_uploads (id, session_id, base_version, uploaded_version, status, "
            "bytes_total, error, created_at_ms, completed_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
            "ON CONFLICT(id) DO UPDATE SET session_id = excluded.session_id, base_version = "
            "excluded.base_version, uploaded_version = excluded.uploaded_version, status = excluded.status, "
            "bytes_total = excluded.bytes_total, error = excluded.error, completed_at_ms = "
            "excluded.completed_at_ms")
        .bind(1, id)
        .bind(2, session_id)
        .bind(3, payload.text("baseVersion"))
        .bind(4, payload.optional_text("uploadedVersion"))
        .bind(5, status)
        .bind(6, bytes_total)
        .bind(7, payload.optional_text("error"))
        .bind(8, now)
        .bind(9, status == "uploading" ? std::nullopt : std::optional<std::int64_t>(now))
        .run();
    return ojson::object();
}

// Records or updates one conflict of an existing session. The status string is not validated.
ojson external_edit_record_conflict(Context& context, const Args& args) {
    run_due_cache_cleanups(context, false);
    const Args payload = args.nested("payload");
    const std::string id = payload.text("id");
    const std::string status = payload.text("status");
    if (id.empty()) {
        Args::invalid("id");
    }
    const std::string session_id = require_session(context, payload);
    const std::int64_t now = database::now_ms();
    // resolved_at_ms is the time of this call only when the status is "resolved". Any other
    // status, sent after a resolution, clears it again; created_at_ms keeps its first value.
    context.db
        .prepare(
            "INSERT INTO external_edit_conflicts (id, session_id, base_version, remote_version, local_hash, "
            "resolution, status, created_at_ms, resolved_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
            "ON CONFLICT(id) DO UPDATE SET session_id = excluded.session_id, base_version = "
            "excluded.base_version, remote_version = excluded.remote_version, local_hash = "
            "excluded.local_hash, resolution = excluded.resolution, status = excluded.status, "
            "resolved_at_ms = excluded.resolved_at_ms")
        .bind(1, id)
        .bind(2, session_id)
        .bind(3, payload.text("baseVersion"))
        .bind(4, payload.text("remoteVersion"))
        .bind(5, payload.text("localHash"))
        .bind(6, payload.optional_text("resolution"))
        .bind(7, status)
        .bind(8, now)
        .bind(9, status == "resolved" ? std::optional<std::int64_t>(now) : std::nullopt)
        .run();
    return ojson::object();
}

// Schedules removal of one edit's cache folder. The path is validated here and validated again at
// removal, since the stored row is read back as plain text.
ojson external_edit_schedule_cleanup(Context& context, const Args& args) {
    const Args payload = args.nested("payload");
    const std::string id = payload.text("id");
    const std::string target_text = payload.text("targetPath");
    const std::int64_t not_before = payload.integer("notBeforeMs");
    if (id.empty()) {
        Args::invalid("id");
    }
    // The stored path is the normalised one, so "<cache>/a/./b" is kept as "<cache>/a/b".
    const auto target = cleanup_target(context, target_text);
    if (!target) {
        fail("invalid_path", "A cache cleanup must name a folder inside " + cache_folder(context).string() +
                                 ": " + target_text + ".");
    }
    // Scheduling again (a later edit of the same session) starts the job afresh.
    context.db
        .prepare(
            "INSERT INTO cache_cleanup_jobs (id, cache_kind, target_path, not_before_ms, status, attempts, "
            "last_error, created_at_ms, completed_at_ms) VALUES (?1, 'external_edit', ?2, ?3, 'scheduled', "
            "0, "
            "NULL, ?4, NULL) ON CONFLICT(id) DO UPDATE SET cache_kind = excluded.cache_kind, target_path = "
            "excluded.target_path, not_before_ms = excluded.not_before_ms, status = excluded.status, "
            "attempts "
            "= 0, last_error = NULL, completed_at_ms = NULL")
        .bind(1, id)
        .bind(2, target->string())
        .bind(3, not_before)
        .bind(4, database::now_ms())
        .run();
    // Run after the insert, so a job whose notBeforeMs has already passed is attempted within this
    // same call.
    run_due_cache_cleanups(context, false);
    return ojson::object();
}

// Lists sessions that can be taken up again, newest update first with ties ordered by id, at most
// max_recoverable_sessions.
ojson external_edit_list_recoverable(Context& context, const Args&) {
    // Runs before the query, so a cleanup that completes now already hides its session from this
    // listing.
    run_due_cache_cleanups(context, false);
    // An edit can be taken up again until it was discarded or its cache was removed.
    auto query = context.db.prepare(
        "SELECT s.id, s.peer_device_id, s.root_id, s.file_id, s.file_name, s.mime_type, s.base_version, "
        "s.local_path, s.baseline_hash, s.current_hash, s.state, s.read_only, s.encrypted, s.opened_at_ms, "
        "s.updated_at_ms, COALESCE(f.size_bytes, 0), COALESCE(f.modified_at_ms, 0), s.expires_at_ms "
        "FROM external_edit_sessions s LEFT JOIN external_edit_files f ON f.session_id = s.id "
        "WHERE s.state <> 'discarded' AND NOT EXISTS (SELECT 1 FROM cache_cleanup_jobs c WHERE c.id = "
        "'cleanup-' || s.id AND c.status = 'completed') ORDER BY s.updated_at_ms DESC, s.id LIMIT ?1");
    // The LEFT JOIN keeps sessions with no file row; their size and modified time come back as 0.
    // Only a completed job whose id is "cleanup-" followed by the session id hides a session;
    // scheduled or failed jobs do not.
    query.bind(1, max_recoverable_sessions);
    ojson sessions = ojson::array();
    while (query.step()) {
        ojson session;
        static constexpr const char* texts[] = {"id",           "peerDeviceId", "rootId",      "fileId",
                                                "fileName",     "mimeType",     "baseVersion", "localPath",
                                                "baselineHash", "currentHash",  "state"};
        // Columns 0 to 10 of the SELECT are in the same order as the names in texts.
        for (int column = 0; column < 11; ++column) {
            session[texts[column]] = query.text(column);
        }
        session["readOnly"] = query.int64(11) != 0;
        session["encrypted"] = query.int64(12) != 0;
        session["openedAtMs"] = query.int64(13);
        session["updatedAtMs"] = query.int64(14);
        session["sizeBytes"] = query.int64(15);
        session["modifiedAtMs"] = query.int64(16);
        // A session without an expiry time is returned as JSON null rather than 0.
        session["expiresAtMs"] = query.is_null(17) ? ojson(nullptr) : ojson(query.int64(17));
        sessions.push_back(std::move(session));
    }
    ojson data;
    data["sessions"] = std::move(sessions);
    return data;
}

// Removes one cache folder; an error text when it may not or cannot be removed.
std::optional<std::string> remove_cache_target(const Context& context, const std::string& stored) {
    // A row naming anything outside the cache is refused with this text, and the job counts it as
    // a failed attempt.
    const auto target = cleanup_target(context, stored);
    if (!target) {
        return "the target lies outside the external edit cache";
    }
    // Every folder from the cache down to the target's parent must be a real folder: through a link the
    // removal would reach whatever the link points at.
    const fs::path cache = cache_folder(context);
    fs::path walk = cache;
    // Example: with cache "/s/external_edit_cache" and target ".../a/b", below is "a/b". levels
    // becomes [cache, cache/a, cache/a/b], and after pop_back only the cache and "cache/a" are
    // checked.
    const fs::path below = target->lexically_relative(cache);
    std::vector<fs::path> levels{cache};
    for (auto part = below.begin(); part != below.end(); ++part) {
        walk /= *part;
        levels.push_back(walk);
    }
    levels.pop_back();  // the target itself: a link there is removed as a link
    for (const fs::path& level : levels) {
        struct stat info {};
        // lstat does not follow links, so a link at any checked level shows up as a non-folder
        // instead of being resolved.
        if (::lstat(level.c_str(), &info) != 0) {
            if (errno == ENOENT) {
                // A missing level means the target is already gone, and the job is marked
                // completed.
                return std::nullopt;  // nothing left to remove
            }
            return "cannot read " + level.string() + ": " + std::strerror(errno);
        }
        // This includes the cache folder itself: if it is a link, nothing below it is removed.
        if (!S_ISDIR(info.st_mode)) {
            return level.string() + " is not a folder (a link is never followed)";
        }
    }
    std::error_code error;
    // The error_code overload reports failure instead of throwing, so one bad job does not stop
    // the pass.
    fs::remove_all(*target, error);
    if (error) {
        return error.message();
    }
    return std::nullopt;
}

}  // namespace

// Removes the cache folders of due jobs. With throttle set, a pass runs at most once per 60
// seconds for each database path. Without it, every call runs a pass, which is how each action in
// this file calls it.
void run_due_cache_cleanups(Context& context, bool throttle) {
    if (throttle) {
        // Heap-allocated and never freed, so the lock and the map are never destroyed during
        // static destruction.
        static std::mutex& mutex = *new std::mutex;
        static std::map<std::string, std::chrono::steady_clock::time_point>& last_run =
            *new std::map<std::string, std::chrono::steady_clock::time_point>;
        std::lock_guard lock(mutex);
        auto& last = last_run[context.database_path.string()];
        const auto now = std::chrono::steady_clock::now();
        // A zero time point means this database path has never run a pass, so the first throttled
        // call always runs.
        if (last.time_since_epoch().count() != 0 && now - last < std::chrono::seconds(60)) {
            return;
        }
        last = now;
    }
    const std::int64_t now = database::now_ms();
    struct Job {
        std::string id;
        std::string target;
    };
    std::vector<Job> due;
    {
        // The due jobs are read into a vector inside this scope, so the query is finished before
        // any job row is updated.
        auto query = context.db.prepare(
            "SELECT id, target_path FROM cache_cleanup_jobs WHERE cache_kind = 'external_edit' AND status = "
            "'scheduled' AND not_before_ms <= ?1 ORDER BY not_before_ms, id LIMIT ?2");
        query.bind(1, now).bind(2, max_cleanups_per_pass);
        while (query.step()) {
            due.push_back({query.text(0), query.text(1)});
        }
    }
    // Each job is removed and updated on its own, outside any transaction; one job's result does
    // not affect another's.
    for (const Job& job : due) {
        const auto problem = remove_cache_target(context, job.target);
        if (!problem) {
            context.db
                .prepare(
                    "UPDATE cache_cleanup_jobs SET status = 'completed', completed_at_ms = ?2, last_error = "
                    "NULL WHERE id = ?1")
                .bind(1, job.id)
                .bind(2, database::now_ms())
                .run();
            continue;
        }
        // Retried at later passes; after ten failures the job stays failed for the user to see.
        context.db
            .prepare(
                "UPDATE cache_cleanup_jobs SET attempts = attempts + 1, last_error = ?2, status = CASE WHEN "
                "attempts + 1 >= ?3 THEN 'failed' ELSE status END WHERE id = ?1")
            .bind(1, job.id)
            .bind(2, *problem)
            .bind(3, max_cleanup_attempts)
            .run();
    }
}

// Binds the five action names callers use to their handlers in this file.
void register_external_edit_actions(std::vector<std::pair<std::string, Handler>>& table) {
    table.emplace_back("externalEditUpsertSession", external_edit_upsert_session);
    table.emplace_back("externalEditRecordUpload", external_edit_record_upload);
    table.emplace_back("externalEditRecordConflict", external_edit_record_conflict);
    table.emplace_back("externalEditScheduleCleanup", external_edit_schedule_cleanup);
    table.emplace_back("externalEditListRecoverable", external_edit_list_recoverable);
}

}  // namespace pelmar::sync_core

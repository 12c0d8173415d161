// The records of document conversions that the media pipeline runs for other devices: each job's state,
// its errors, the finished previews and their cache entries, and, after a restart, the jobs that were
// cut short. The files themselves belong to the pipeline; nothing here deletes one.
#include <cmath>
#include <set>

#include "core.h"

namespace pelmar::sync_core {
namespace {

// The converter every job runs and what it makes.
constexpr std::string_view converter = "libreoffice";
// Previews are recorded with preview_kind set to this same value, and jobs record it as their
// target format; neither value comes from the caller's arguments.
constexpr std::string_view target_format = "pdf";

// The statuses a caller may record. The set is built once on first use and never destroyed, so it
// stays valid even during static destruction. 'interrupted' is not in it, so only
// recover_document_conversions can write that status.
const std::set<std::string, std::less<>>& job_statuses() {
    static const std::set<std::string, std::less<>>& statuses =
        *new std::set<std::string, std::less<>>{"queued", "converting", "ready", "failed", "cancelled"};
    return statuses;
}

// These are the three end states. A job recorded in one of them gets completed_at_ms, and any
// other status clears it.
bool job_finished(std::string_view status) {
    return status == "ready" || status == "failed" || status == "cancelled";
}

// A fraction of the work done, 0 to 1.
double progress_of(const Args& args) {
    // Reads the raw JSON rather than a typed accessor, so a missing value and a non-number are
    // both reported as an invalid jobProgress.
    const auto found = args.raw().find("jobProgress");
    if (found == args.raw().end() || !found->is_number()) {
        Args::invalid("jobProgress");
    }
    const double progress = found->get<double>();
    // Infinities and NaN are rejected by name; 0.5 passes, while 1.2 or -0.1 are rejected.
    if (!std::isfinite(progress) || progress < 0.0 || progress > 1.0) {
        Args::invalid("jobProgress");
    }
    return progress;
}

ojson record_document_conversion_job(Context& context, const Args& args) {
    const std::string job_id = args.text("jobId");
    const std::string status = args.text("jobStatus");
    // An empty id or a status outside job_statuses stops the call before anything is written; the
    // other texts are taken as given.
    if (job_id.empty()) {
        Args::invalid("jobId");
    }
    if (!job_statuses().contains(status)) {
        Args::invalid("jobStatus");
    }
    const double progress = progress_of(args);
    // One timestamp serves as created_at_ms and, for a finished status, as completed_at_ms.
    // Example: ready recorded at 100 and again at 200 keeps 100, and a later 'converting' clears
    // it to NULL. The update never touches created_at_ms or converter.
    const std::int64_t now = database::now_ms();
    // The first record of a job creates it; later ones move it on and keep when it was created and,
    // once finished, when it finished.
    context.db
        .prepare(
            "INSERT INTO document_conversion_jobs (id, file_id, file_version, converter, source_format, "
            "target_format, progress, status, process_id, error, created_at_ms, completed_at_ms) VALUES (?1, "
            "?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12) ON CONFLICT(id) DO UPDATE SET file_id = "
            "excluded.file_id, file_version = excluded.file_version, source_format = excluded.source_format, "
            "progress = excluded.progress, status = excluded.status, process_id = excluded.process_id, error "
            "= excluded.error, completed_at_ms = CASE WHEN excluded.completed_at_ms IS NULL THEN NULL ELSE "
            "COALESCE(document_conversion_jobs.completed_at_ms, excluded.completed_at_ms) END")
        .bind(1, job_id)
        .bind(2, args.text("fileId"))
        .bind(3, args.text("fileVersion"))
        .bind(4, converter)
        .bind(5, args.text("sourceFormat"))
        .bind(6, target_format)
        .bind(7, progress)
        .bind(8, status)
        .bind(9, args.optional_integer("processId"))
        .bind(10, args.optional_text("errorMessage"))
        .bind(11, now)
        .bind(12, job_finished(status) ? std::optional<std::int64_t>(now) : std::nullopt)
        .run();
    return ojson::object();
}

// Appends one row per call with no conflict clause, so recording the same error twice stores it
// twice; this function does not look up the job or file first.
ojson record_document_conversion_error(Context& context, const Args& args) {
    context.db
        .prepare(
            "INSERT INTO document_conversion_errors (job_id, file_id, converter, error_code, message, "
            "created_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6)")
        .bind(1, args.text("jobId"))
        .bind(2, args.text("fileId"))
        .bind(3, converter)
        .bind(4, args.text("errorCode"))
        .bind(5, args.text("errorMessage"))
        .bind(6, database::now_ms())
        .run();
    return ojson::object();
}

ojson record_document_preview(Context& context, const Args& args) {
    const std::string preview_id = args.text("previewId");
    const std::string file_id = args.text("fileId");
    const std::string file_version = args.text("fileVersion");
    const std::string preview_path = args.text("previewPath");
    const std::int64_t size = args.integer("previewSize");
    // expiresAtMs is stored as given on both rows; of the numbers, only the size is range-checked.
    const std::int64_t expires_at = args.integer("expiresAtMs");
    if (preview_id.empty()) {
        Args::invalid("previewId");
    }
    // A relative path is rejected, so every cache entry written here names its file by an absolute
    // path.
    if (preview_path.empty() || !fs::path(preview_path).is_absolute()) {
        Args::invalid("previewPath");
    }
    if (size < 0) {
        Args::invalid("previewSize");
    }
    const std::int64_t now = database::now_ms();
    // Both upserts share this transaction, so the preview row and its cache entry are committed
    // together at the commit below.
    database::Transaction transaction(context.db);
    // Status is set to 'ready' on insert and on update; created_at_ms is left from the first
    // record of this preview.
    context.db
        .prepare(
            "INSERT INTO document_previews (id, file_id, file_version, source_format, preview_kind, status, "
            "created_at_ms, expires_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, 'ready', ?6, ?7) ON CONFLICT(id) DO "
            "UPDATE SET file_id = excluded.file_id, file_version = excluded.file_version, source_format = "
            "excluded.source_format, preview_kind = excluded.preview_kind, status = excluded.status, "
            "expires_at_ms = excluded.expires_at_ms")
        .bind(1, preview_id)
        .bind(2, file_id)
        .bind(3, file_version)
        .bind(4, args.text("sourceFormat"))
        .bind(5, target_format)
        .bind(6, now)
        .bind(7, expires_at)
        .run();
    // The cache key is the preview id. On conflict, offset and length are cleared to NULL and last
    // access moves to now, so a re-recorded preview is described as the whole file at its new
    // path.
    context.db
        .prepare(
            "INSERT INTO document_cache_entries (cache_key, file_id, file_version, local_path, size_bytes, "
            "expires_at_ms, last_accessed_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(cache_key) "
            "DO "
            "UPDATE SET file_id = excluded.file_id, file_version = excluded.file_version, local_path = "
            "excluded.local_path, offset_bytes = NULL, length_bytes = NULL, size_bytes = "
            "excluded.size_bytes, "
            "expires_at_ms = excluded.expires_at_ms, last_accessed_at_ms = excluded.last_accessed_at_ms")
        .bind(1, preview_id)
        .bind(2, file_id)
        .bind(3, file_version)
        .bind(4, preview_path)
        .bind(5, size)
        .bind(6, expires_at)
        .bind(7, now)
        .run();
    transaction.commit();
    return ojson::object();
}

// A job still waiting or converting when the pipeline starts lost its converter with the previous run.
ojson recover_document_conversions(Context& context, const Args&) {
    // Finished rows are left alone. A job marked 'interrupted' can later be recorded again with
    // any accepted status.
    context.db
        .prepare(
            "UPDATE document_conversion_jobs SET status = 'interrupted' WHERE status IN ('queued', "
            "'converting')")
        .run();
    ojson data;
    // changes() reports the rows touched by the UPDATE just run: for example 3 when three jobs
    // were queued or converting, or 0 on a clean start.
    data["interruptedJobs"] = context.db.changes();
    return data;
}

}  // namespace

// Appends the four action names with their handlers to the caller's table; no check is made for a
// name already present.
void register_document_actions(std::vector<std::pair<std::string, Handler>>& table) {
    table.emplace_back("recordDocumentConversionJob", record_document_conversion_job);
    table.emplace_back("recordDocumentConversionError", record_document_conversion_error);
    table.emplace_back("recordDocumentPreview", record_document_preview);
    table.emplace_back("recoverDocumentConversions", recover_document_conversions);
}

}  // namespace pelmar::sync_core

// Files that other devices send into this device's roots: where an upload is staged and where it lands,
// and the two-step save of an edited file (text editor, external edit) that refuses to overwrite a file
// which changed here since the editor read it.
#include <openssl/sha.h>

#include <cstdio>

#include "core.h"
#include "engine/support/durable_file.h"
#include "engine/support/paths.h"
#include "engine/support/uuid.h"

namespace pelmar::sync_core {

namespace {

// 32 hex digits of SHA-256: staging names that say nothing of the peer's text yet stay stable for it.
std::string short_digest(const std::string& text) {
    // Hashes the text with SHA-256 and keeps only the first 16 bytes, as 32 lowercase hex digits.
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    // Each `snprintf` writes two digits and a terminating NUL, so the last write needs index 32
    // and the buffer holds 33.
    char hex[33];
    for (int i = 0; i < 16; ++i) {
        std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    }
    return std::string(hex, 32);
}

// The staging folder lies inside the root and is created on first use. Anything else standing at
// its name makes the call fail with invalid_path.
fs::path staging_folder(const Root& root) {
    const fs::path folder = root.path / ".pelmar-staging";
    if (!is_directory_entry(folder)) {
        if (entry_exists(folder)) {
            fail("invalid_path", "The staging folder of the root is not a folder.");
        }
        fs::create_directories(folder);
    }
    return folder;
}

// A file name from a peer must be one plain name: no folder part, nothing that leaves the folder.
std::string single_segment(const std::string& name) {
    // Empty names and names with either kind of slash are rejected before the usual relative-path
    // check.
    if (name.empty() || name.find('/') != std::string::npos || name.find('\\') != std::string::npos) {
        fail("invalid_path", "Invalid file name '" + name + "': one plain name is required.");
    }
    return checked_relative(name);
}

// Checks where an upload will land and names the staging file for it. It fails with
// upload_collision when anything already exists at the destination.
ojson prepare_remote_upload(Context& context, const Args& args) {
    const Root root = enabled_root(context, args.text("rootId"));
    const std::string folder =
        args.text("relativePath").empty() ? "" : checked_relative(args.text("relativePath"));
    const std::string name = single_segment(args.text("fileName"));
    const std::string relative = paths::join(folder, name);
    const fs::path destination = checked_target(root, relative);
    if (entry_exists(destination)) {
        fail("upload_collision", "A file already exists at " + relative + ".");
    }
    const auto resume_key = args.optional_text("resumeKey");
    // A resume key always maps to the same staging name, so a repeated request gets the same part
    // file. Without a key, every call gets a new name.
    const std::string staged_name =
        "upload-" + (resume_key ? short_digest(*resume_key) : uuid::new_v4()) + ".part";
    return ojson{{"temporaryPath", (staging_folder(root) / staged_name).string()},
                 {"destinationPath", destination.string()}};
}

struct TextSave {
    Root root;
    std::string file_id;
    fs::path target;
    std::string expected_version;
    std::string job_id;
};

// Reads a save from the request payload. Backslashes in the file id become forward slashes before
// the check. A missing expected version becomes empty, meaning no file should exist yet.
TextSave text_save_of(Context& context, const Args& payload) {
    TextSave save;
    save.root = enabled_root(context, payload.text("rootId"));
    std::string file_id = payload.text("fileId");
    for (char& c : file_id) {
        if (c == '\\') {
            c = '/';
        }
    }
    save.file_id = checked_relative(file_id);
    save.target = checked_target(save.root, save.file_id);
    save.expected_version = payload.optional_text("expectedVersion").value_or("");
    save.job_id = payload.optional_text("jobId").value_or("");
    if (save.job_id.empty()) {
        fail("invalid_argument", "Missing or invalid argument: jobId.");
    }
    return save;
}

// The version of the file as it stands now; empty when there is none.
std::string current_version(const TextSave& save) {
    // The version is the file's hash, the same value `text_complete_save` returns as
    // `fileVersion`, so that value can be sent back as the expected version of the next save.
    const auto file = regular_file(save.target);
    if (!file) {
        if (entry_exists(save.target)) {
            fail("invalid_path", "The saved file is not a regular file: " + save.file_id + ".");
        }
        return {};
    }
    return hash_file(save.target);
}

// Derived from the job id alone, so prepare and complete compute the same path without storing it.
fs::path text_staging_path(const TextSave& save) {
    return staging_folder(save.root) / ("text-" + short_digest(save.job_id) + ".part");
}

[[noreturn]] void text_conflict(const std::string& current) {
    fail("text_conflict", "The file changed on this device: " + current);
}

ojson text_prepare_save(Context& context, const Args& args) {
    const TextSave save = text_save_of(context, args.nested("payload"));
    const std::string current = current_version(save);
    // A save is refused up front when the file no longer matches the version the editor read.
    if (current != save.expected_version) {
        text_conflict(current);
    }
    const fs::path staged = text_staging_path(save);
    // Preparing the same job again resets its row to prepared and clears its error.
    // `created_at_ms` keeps its first value.
    context.db
        .prepare(
            "INSERT INTO text_save_jobs (id, file_id, base_version, new_version, status, error, "
            "created_at_ms, "
            "completed_at_ms) VALUES (?1, ?2, ?3, NULL, 'prepared', NULL, ?4, NULL) ON CONFLICT(id) DO "
            "UPDATE SET "
            "file_id = excluded.file_id, base_version = excluded.base_version, status = 'prepared', error = "
            "NULL")
        .bind(1, save.job_id)
        .bind(2, save.file_id)
        .bind(3, save.expected_version)
        .bind(4, database::now_ms())
        .run();
    return ojson{{"temporaryPath", staged.string()}, {"destinationPath", save.target.string()}};
}

ojson text_complete_save(Context& context, const Args& args) {
    const TextSave save = text_save_of(context, args.nested("payload"));
    const fs::path staged = text_staging_path(save);
    // The staged path must equal the prepared one after lexical normalisation and must be a
    // regular file.
    if (fs::path(args.text("stagedPath")).lexically_normal() != staged || !regular_file(staged)) {
        fail("staged_file_invalid", "The staged file is not the one prepared for this save.");
    }
    auto& db = context.db;
    const std::string current = current_version(save);
    // Checked again because the file may have changed since prepare. The conflict row keeps the
    // hash of the draft, and then the save fails.
    if (current != save.expected_version) {
        db.prepare(
              "INSERT INTO text_conflicts (id, file_id, base_version, current_version, draft_hash, "
              "resolution, "
              "status, created_at_ms, resolved_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, NULL, 'unresolved', ?6, "
              "NULL)")
            .bind(1, uuid::new_v4())
            .bind(2, save.file_id)
            .bind(3, save.expected_version)
            .bind(4, current)
            .bind(5, hash_file(staged))
            .bind(6, database::now_ms())
            .run();
        text_conflict(current);
    }
    const std::string hash = hash_file(staged);
    const auto size = static_cast<std::int64_t>(regular_file(staged)->size);
    // Parent folders and the marker are written before the staged file takes the target's place.
    make_folders(db, save.root, paths::parent(save.file_id));
    insert_marker(db, save.root.id, save.file_id, "any", staged, hash);
    // Replaced in one step: a crash leaves the old text or the new one, never a mix.
    durable_file::commit(staged, save.target, durable_file::Existing::replace);
    {
        database::Transaction transaction(db);
        // With a collection the save becomes a change: a create when no file stood there, a modify
        // otherwise. Without one, only the local file row is recorded.
        if (const auto collection = find_collection(db, save.root.id)) {
            emit_local_change(context, save.root, *collection,
                              local_change(current.empty() ? "create" : "modify", "file", "", save.file_id,
                                           std::nullopt, hash, size));
        } else {
            record_local_file(db, save.root, save.file_id, hash, std::nullopt, 0, std::nullopt);
        }
        // The job is marked completed in the same transaction as the change record.
        db.prepare(
              "UPDATE text_save_jobs SET new_version = ?2, status = 'completed', completed_at_ms = ?3 WHERE "
              "id = ?1")
            .bind(1, save.job_id)
            .bind(2, hash)
            .bind(3, database::now_ms())
            .run();
        transaction.commit();
    }
    return ojson{{"fileId", save.file_id}, {"fileVersion", hash}, {"size", size}};
}

}  // namespace

// Maps each action name to its handler.
void register_upload_actions(std::vector<std::pair<std::string, Handler>>& table) {
    table.emplace_back("prepareRemoteUpload", prepare_remote_upload);
    table.emplace_back("textPrepareSave", text_prepare_save);
    table.emplace_back("textCompleteSave", text_complete_save);
}

}  // namespace pelmar::sync_core

// The remote text editor's unsaved drafts and its editing sessions. A draft is kept per (peer device,
// root, file), so that an edit survives a closed window or a lost connection; the application stores
// nothing itself.
#include "core.h"

namespace pelmar::sync_core {
namespace {

// A draft is the whole text of one file; anything larger is no text file the editor opens.
constexpr std::size_t max_draft_bytes = 32u * 1024 * 1024;

ojson text_open_session(Context& context, const Args& args) {
    const Args payload = args.nested("payload");
    const std::string id = payload.text("id");
    if (id.empty()) {
        Args::invalid("id");
    }
    const std::int64_t now = database::now_ms();
    // Opening a session again (the editor reconnected) keeps when it was first opened.
    context.db
        .prepare(
            "INSERT INTO text_edit_sessions (id, peer_device_id, root_id, file_id, file_version, encoding, "
            "mode, "
            "opened_at_ms, updated_at_ms, closed_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?8, NULL) "
            "ON CONFLICT(id) DO UPDATE SET peer_device_id = excluded.peer_device_id, root_id = "
            "excluded.root_id, "
            "file_id = excluded.file_id, file_version = excluded.file_version, encoding = excluded.encoding, "
            "mode = excluded.mode, updated_at_ms = excluded.updated_at_ms, closed_at_ms = NULL")
        .bind(1, id)
        .bind(2, payload.text("peerDeviceId"))
        .bind(3, payload.text("rootId"))
        .bind(4, payload.text("fileId"))
        .bind(5, payload.text("fileVersion"))
        .bind(6, payload.text("encoding"))
        .bind(7, payload.text("mode"))
        .bind(8, now)
        .run();
    return ojson::object();
}

ojson text_close_session(Context& context, const Args& args) {
    const Args payload = args.nested("payload");
    const std::int64_t now = database::now_ms();
    // An unknown or already closed session is no failure: the editor closes what it may have lost.
    context.db
        .prepare(
            "UPDATE text_edit_sessions SET closed_at_ms = ?2, updated_at_ms = ?2 WHERE id = ?1 AND "
            "closed_at_ms IS NULL")
        .bind(1, payload.text("id"))
        .bind(2, now)
        .run();
    return ojson::object();
}

struct DraftKey {
    std::string peer;
    std::string root;
    std::string file;
};

DraftKey draft_key(const Args& payload) {
    return {payload.text("peerDeviceId"), payload.text("rootId"), payload.text("fileId")};
}

ojson text_load_draft(Context& context, const Args& args) {
    const DraftKey key = draft_key(args.nested("payload"));
    auto query = context.db.prepare(
        "SELECT id, base_version, encoding, content, updated_at_ms FROM text_drafts WHERE peer_device_id = "
        "?1 AND root_id = ?2 AND file_id = ?3");
    query.bind(1, key.peer).bind(2, key.root).bind(3, key.file);
    ojson data;
    if (!query.step()) {
        data["draft"] = nullptr;
        return data;
    }
    ojson draft;
    draft["id"] = query.text(0);
    draft["baseVersion"] = query.text(1);
    draft["encoding"] = query.text(2);
    draft["content"] = query.text(3);
    draft["updatedAtMs"] = query.int64(4);
    data["draft"] = std::move(draft);
    return data;
}

ojson text_save_draft(Context& context, const Args& args) {
    const Args payload = args.nested("payload");
    const std::string id = payload.text("id");
    const DraftKey key = draft_key(payload);
    const std::string base_version = payload.text("baseVersion");
    const std::string encoding = payload.text("encoding");
    const std::string content = payload.text("content");
    if (id.empty()) {
        Args::invalid("id");
    }
    // Checked before anything is touched, so the draft saved before stays.
    if (content.size() > max_draft_bytes) {
        fail("text_too_large", "The draft is larger than 32 MiB.");
    }
    database::Transaction transaction(context.db);
    // One draft per file: the new one replaces the file's draft and any row that had its id.
    context.db
        .prepare(
            "DELETE FROM text_drafts WHERE id = ?1 OR (peer_device_id = ?2 AND root_id = ?3 AND file_id = "
            "?4)")
        .bind(1, id)
        .bind(2, key.peer)
        .bind(3, key.root)
        .bind(4, key.file)
        .run();
    context.db
        .prepare(
            "INSERT INTO text_drafts (id, peer_device_id, root_id, file_id, base_version, encoding, content, "
            "dirty, updated_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 1, ?8)")
        .bind(1, id)
        .bind(2, key.peer)
        .bind(3, key.root)
        .bind(4, key.file)
        .bind(5, base_version)
        .bind(6, encoding)
        .bind(7, content)
        .bind(8, database::now_ms())
        .run();
    transaction.commit();
    return ojson::object();
}

ojson text_delete_draft(Context& context, const Args& args) {
    const DraftKey key = draft_key(args.nested("payload"));
    context.db.prepare("DELETE FROM text_drafts WHERE peer_device_id = ?1 AND root_id = ?2 AND file_id = ?3")
        .bind(1, key.peer)
        .bind(2, key.root)
        .bind(3, key.file)
        .run();
    return ojson::object();
}

}  // namespace

void register_text_draft_actions(std::vector<std::pair<std::string, Handler>>& table) {
    table.emplace_back("textOpenSession", text_open_session);
    table.emplace_back("textCloseSession", text_close_session);
    table.emplace_back("textLoadDraft", text_load_draft);
    table.emplace_back("textSaveDraft", text_save_draft);
    table.emplace_back("textDeleteDraft", text_delete_draft);
}

}  // namespace pelmar::sync_core

// The rows every action starts from: the root, its sync collection, the peers it syncs with, and the
// library's own settings.
#include "core.h"

namespace pelmar::sync_core {

// Reads the rows most actions need and fails with a named error code when a required row is
// missing. It covers roots (any root, or enabled roots only), a root's sync collection, whether a
// peer is chosen for a root, and key-value settings in engine_settings. Each helper runs prepared
// statements on the connection it is given and opens no transaction.
Root load_root(Context& context, std::string_view root_id) {
    auto query = context.db.prepare("SELECT id, path, enabled FROM sync_roots WHERE id = ?1");
    query.bind(1, root_id);
    if (!query.step()) {
        fail("root_not_found", "The sync root was not found: " + std::string(root_id) + ".");
    }
    return Root{query.text(0), fs::path(query.text(1)), query.int64(2) != 0};
}

// load_root runs first, so an unknown id reports root_not_found before root_disabled is
// considered.
Root enabled_root(Context& context, std::string_view root_id) {
    Root root = load_root(context, root_id);
    if (!root.enabled) {
        fail("root_disabled", "The sync root is disabled.");
    }
    return root;
}

// Only the first matching row is read; a root with none gives nullopt, and require_collection
// turns that into an error.
std::optional<Collection> find_collection(database::Connection& db, std::string_view root_id) {
    auto query = db.prepare("SELECT collection_id, local_device_id FROM sync_collections WHERE root_id = ?1");
    query.bind(1, root_id);
    if (!query.step()) {
        return std::nullopt;
    }
    return Collection{query.text(0), query.text(1)};
}

Collection require_collection(database::Connection& db, std::string_view root_id) {
    auto collection = find_collection(db, root_id);
    if (!collection) {
        fail("sync_collection_not_configured", "No sync collection is configured for this folder.");
    }
    return *collection;
}

// A peer is selected when the root's settings say sync_all_devices, when the root has no settings
// row at all (COALESCE gives 1), or when the peer is listed for the root.
bool peer_selected(database::Connection& db, std::string_view root_id, std::string_view peer) {
    auto query = db.prepare(
        "SELECT COALESCE((SELECT sync_all_devices FROM sync_root_settings WHERE root_id = ?1), 1) <> 0 OR "
        "EXISTS(SELECT 1 FROM sync_root_devices WHERE root_id = ?1 AND device_id = ?2)");
    query.bind(1, root_id).bind(2, peer);
    // The step result is not checked because a SELECT without FROM always yields exactly one row.
    query.step();
    return query.int64(0) != 0;
}

// A missing key gives nullopt, never an empty text.
std::optional<std::string> get_setting(database::Connection& db, const std::string& key) {
    auto query = db.prepare("SELECT setting_value FROM engine_settings WHERE setting_key = ?1");
    query.bind(1, key);
    return query.step() ? std::optional(query.text(0)) : std::nullopt;
}

// Upsert: a new key is inserted, and an existing one gets the new value and a fresh updated_at_ms.
void set_setting(database::Connection& db, const std::string& key, const std::string& value) {
    db.prepare(
          "INSERT INTO engine_settings (setting_key, setting_value, updated_at_ms) VALUES (?1, ?2, ?3) "
          "ON CONFLICT(setting_key) DO UPDATE SET setting_value = excluded.setting_value, "
          "updated_at_ms = excluded.updated_at_ms")
        .bind(1, key)
        .bind(2, value)
        .bind(3, database::now_ms())
        .run();
}

void delete_setting(database::Connection& db, const std::string& key) {
    db.prepare("DELETE FROM engine_settings WHERE setting_key = ?1").bind(1, key).run();
}

}  // namespace pelmar::sync_core

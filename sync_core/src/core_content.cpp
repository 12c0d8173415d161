// Content: the requests for content another device holds, with the choice of the device to fetch from;
// the placement of fetched content through the root's staging folder; and this device's own files as
// peers see them (listings and resolution of a file to its local path and hash).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "engine/blake3/blake3.h"
#include "core.h"
#include "engine/support/durable_file.h"
#include "engine/support/fault_points.h"
#include "engine/history/file_copy.h"
#include "engine/scan/local_index.h"
#include "engine/support/paths.h"
#include "engine/index/root_config.h"
#include "engine/scan/scanner.h"
#include "engine/scan/scanner_mime.h"
#include "engine/history/trash.h"
#include "engine/support/uuid.h"
#include "engine/history/version_history.h"
#include "engine/watch/watcher.h"

namespace pelmar::sync_core {
namespace {

// An offer whose replica row is still 'offered' this long after its last_seen_at_ms is overdue,
// and offer() marks that device unreachable.
constexpr std::int64_t offer_timeout_ms = 60'000;
// A device whose replica row was marked unreachable within this window is skipped outright by
// choose_source; an older unreachable row with the right hash makes it a candidate again.
constexpr std::int64_t unreachable_ms = 10 * 60'000;
// Pending requests created more than a day ago are reported as unresolved conflicts by the
// listing.
constexpr std::int64_t stale_request_ms = 24 * 3'600'000;
// A copy across file systems needs the request size plus this margin free: a 100 MiB file needs
// 164 MiB.
constexpr std::uint64_t copy_reserve_bytes = 64ull * 1024 * 1024;
// Lister::add fails with listing_too_large once this many entries are collected.
constexpr std::size_t max_listing = 200'000;
// Without a fresh index hash, the listing hashes only files up to 16 MiB; larger files get a null
// hash.
constexpr std::uint64_t max_hashed_listing_file = 16ull * 1024 * 1024;

// ---------------------------------------------------------------------------------------------------
// listSyncContentRequests

std::optional<std::string> choose_source(database::Connection& db, const Collection& collection,
                                         const RequestRow& request, const std::set<std::string>& online) {
    // Candidates are gathered in priority order: replica rows with the requested hash (newest
    // version, then most recently seen), then the preferred source, then the sources named by the
    // head event, then rows with status 'candidate'. The first device that is not this one, is
    // online and is not recently unreachable wins; duplicates do no harm because the first match
    // returns.
    const std::int64_t now = database::now_ms();
    std::set<std::string> unreachable;
    std::vector<std::string> candidates;
    {
        auto query = db.prepare(
            "SELECT device_id, status, last_seen_at_ms, content_hash FROM sync_content_replicas WHERE "
            "item_id = ?1 "
            "ORDER BY version DESC, last_seen_at_ms DESC");
        query.bind(1, request.item_id);
        std::vector<std::string> candidate_rows;
        while (query.step()) {
            const std::string device = query.text(0);
            const std::string status = query.text(1);
            // The replica query filters by item only, so rows of any version count; a recent
            // unreachable mark bans the device even when it shows up again later as the preferred
            // source or an event source.
            if (status == "unreachable" && query.int64(2) > now - unreachable_ms) {
                unreachable.insert(device);
            } else if ((status == "available" || status == "offered" || status == "unreachable") &&
                       query.text(3) == request.hash) {
                candidates.push_back(device);
            } else if (status == "candidate") {
                candidate_rows.push_back(device);
            }
        }
        query.reset();
        candidates.push_back(request.preferred_source);
        auto event = db.prepare(
            "SELECT source_device_ids_json FROM sync_change_log WHERE item_id = ?1 AND version = ?2 AND "
            "origin_device_id = ?3 LIMIT 1");
        event.bind(1, request.item_id).bind(2, request.version).bind(3, request.preferred_source);
        if (event.step()) {
            // Parsed without exceptions: malformed text yields a discarded value, which fails
            // is_array and adds no sources.
            const json sources = json::parse(event.text(0), nullptr, false);
            if (sources.is_array()) {
                for (const auto& source : sources) {
                    if (source.is_string()) {
                        candidates.push_back(source.get<std::string>());
                    }
                }
            }
        }
        candidates.insert(candidates.end(), candidate_rows.begin(), candidate_rows.end());
    }
    // Example: online {A, B}, A marked unreachable two minutes ago, B 'available' with the
    // requested hash, so B is returned.
    for (const auto& device : candidates) {
        if (device != collection.local_device_id && online.contains(device) &&
            !unreachable.contains(device)) {
            return device;
        }
    }
    return std::nullopt;
}

// True when the event that made the request's version names no holder besides this device.
bool only_self_holds(database::Connection& db, const Collection& collection, const RequestRow& request) {
    // Every matching event must list only this device; no event gives false, a non-array list
    // gives false, and an empty array counts as true because it names nobody else.
    auto event = db.prepare(
        "SELECT source_device_ids_json FROM sync_change_log WHERE item_id = ?1 AND version = ?2 AND "
        "origin_device_id = ?3");
    event.bind(1, request.item_id).bind(2, request.version).bind(3, request.preferred_source);
    bool found = false;
    while (event.step()) {
        found = true;
        const json sources = json::parse(event.text(0), nullptr, false);
        if (!sources.is_array()) {
            return false;
        }
        for (const auto& source : sources) {
            if (!source.is_string() || source.get<std::string>() != collection.local_device_id) {
                return false;
            }
        }
    }
    return found;
}

// Notes that the request was offered to `device`; one still pending a minute after its offer marks the
// device unreachable for it for ten minutes, and the next candidate is chosen.
std::optional<std::string> offer(database::Connection& db, const Collection& collection,
                                 const RequestRow& request, const std::set<std::string>& online) {
    // Each overdue offer marks its device unreachable, so the next choose_source passes over it;
    // after eight overdue devices in one call no source is given.
    for (int attempt = 0; attempt < 8; ++attempt) {
        const auto device = choose_source(db, collection, request, online);
        if (!device) {
            return std::nullopt;
        }
        const std::int64_t now = database::now_ms();
        auto state = db.prepare(
            "SELECT status, last_seen_at_ms FROM sync_content_replicas WHERE item_id = ?1 AND version = ?2 "
            "AND "
            "device_id = ?3");
        state.bind(1, request.item_id).bind(2, request.version).bind(3, *device);
        const bool has_row = state.step();
        // Example: offered at t, checked at t + 60,000 ms, so overdue; at t + 59,999 the offer
        // still stands.
        const bool overdue =
            has_row && state.text(0) == "offered" && state.int64(1) <= now - offer_timeout_ms;
        state.reset();
        if (overdue) {
            db.prepare(
                  "UPDATE sync_content_replicas SET status = 'unreachable', last_seen_at_ms = ?4 WHERE "
                  "item_id = "
                  "?1 AND version = ?2 AND device_id = ?3")
                .bind(1, request.item_id)
                .bind(2, request.version)
                .bind(3, *device)
                .bind(4, now)
                .run();
            continue;
        }
        // A new row starts as 'offered' with the request's hash; an existing row is updated only
        // when it is not already offered, so the one-minute timeout keeps counting from the first
        // offer.
        if (!has_row) {
            db.prepare(
                  "INSERT INTO sync_content_replicas (item_id, version, device_id, content_hash, status, "
                  "last_seen_at_ms) VALUES (?1, ?2, ?3, ?4, 'offered', ?5)")
                .bind(1, request.item_id)
                .bind(2, request.version)
                .bind(3, *device)
                .bind(4, request.hash)
                .bind(5, now)
                .run();
        } else {
            db.prepare(
                  "UPDATE sync_content_replicas SET status = 'offered', last_seen_at_ms = ?4 WHERE item_id = "
                  "?1 "
                  "AND version = ?2 AND device_id = ?3 AND status <> 'offered'")
                .bind(1, request.item_id)
                .bind(2, request.version)
                .bind(3, *device)
                .bind(4, now)
                .run();
        }
        return device;
    }
    return std::nullopt;
}

// True when the request was offered to a device before and has not been placed since.
bool offered_before(database::Connection& db, const RequestRow& request) {
    // Must be read before offer() in the same round, since offer() itself sets 'offered'; it
    // therefore reports an offer from an earlier listing.
    auto query = db.prepare(
        "SELECT EXISTS(SELECT 1 FROM sync_content_replicas WHERE item_id = ?1 AND version = ?2 AND status = "
        "'offered')");
    query.bind(1, request.item_id).bind(2, request.version);
    query.step();
    return query.int64(0) != 0;
}

// The path of the event the request fetches, when it differs from the request's local target.
std::optional<std::string> head_event_path(database::Connection& db, std::string_view root_id,
                                           const RequestRow& request) {
    auto query = db.prepare(
        "SELECT relative_path FROM sync_change_log WHERE root_id = ?1 AND item_id = ?2 AND version = ?3 AND "
        "origin_device_id = ?4 LIMIT 1");
    query.bind(1, root_id)
        .bind(2, request.item_id)
        .bind(3, request.version)
        .bind(4, request.preferred_source);
    // No event for the request's version, or one at the same path, gives nullopt and the request
    // keeps its own path.
    if (!query.step() || query.text(0) == request.path) {
        return std::nullopt;
    }
    return query.text(0);
}

// selectedSourceDeviceId and conflictId become JSON null when absent, so the caller always sees
// every key.
ojson request_json(const RequestRow& request, const std::optional<std::string>& source) {
    ojson info;
    info["id"] = request.id;
    info["itemId"] = request.item_id;
    info["version"] = request.version;
    info["relativePath"] = request.path;
    info["contentHash"] = request.hash;
    info["sizeBytes"] = request.size;
    info["preferredSourceDeviceId"] = request.preferred_source;
    info["selectedSourceDeviceId"] = source ? ojson(*source) : ojson(nullptr);
    info["requestKind"] = request.request_kind;
    info["conflictId"] = request.conflict_id ? ojson(*request.conflict_id) : ojson(nullptr);
    info["status"] = request.status;
    return info;
}

// The listing changes state before it answers: stale requests become conflicts, orphaned requests
// of this device's own versions are retired, outranked ones are dropped, and only then are up to
// 32 requests offered to sources.
ojson list_sync_content_requests(Context& context, const Args& args) {
    // Arguments are read first, so a missing or mistyped one fails with invalid_argument before
    // any state changes.
    const auto online_list = args.texts("onlineDeviceIds");
    const Root root = enabled_root(context, args.text("rootId"));
    const Collection collection = require_collection(context.db, root.id);
    // Both run before the request table is read, so the queries below see their effects.
    run_maintenance(context, root);
    release_abandoned_placements(context, root);
    auto& db = context.db;
    const std::set<std::string> online(online_list.begin(), online_list.end());

    // A request nobody could serve for a day shows up as an unresolved conflict (once).
    {
        std::vector<RequestRow> stale;
        const std::vector<std::string> ids =
            root_texts(db,
                       "SELECT id FROM sync_content_requests WHERE root_id = ?1 AND status = 'pending' AND "
                       "created_at_ms < ?2",
                       root.id, database::now_ms() - stale_request_ms);
        for (const auto& id : ids) {
            const auto request = request_by_id(db, root.id, id);
            ConflictRow row;
            row.item_id = request->item_id;
            row.remote_version = request->version;
            // The request id is built into the event id, e.g. "stale-request:" plus the id, so
            // each conflict row points at one request.
            row.remote_event_id = "stale-request:" + request->id;
            row.reason = "local_change_before_content";
            row.status = "unresolved";
            row.local_path = request->path;
            row.remote_hash = request->hash;
            row.remote_device = request->preferred_source;
            row.local_device = collection.local_device_id;
            row.copy_status = "failed";
            insert_conflict(db, root.id, row);
        }
    }

    // A request for a version that this device made itself, in an earlier life of its index (its own
    // events come back from its peers after the index was lost), when no other device is known to hold
    // that content and it is nowhere here either: nobody can ever serve it. This device, the only one
    // that could speak for that version, records the item's deletion (nothing on disk changes), which
    // ends the wait here and on every device that asked for the same version. The same holds when the
    // content lives here as another item (the rescan after the loss found the file again and the user
    // moved it): nothing is lost with the old item, and its name may hold other content by now. A replica
    // another device reported counts only until that device wrote other content of the item itself: its
    // user edited over that version, so it can serve it no more.
    {
        std::vector<RequestRow> orphans;
        // Selects pending requests for versions this device originated where no other device
        // reports a replica of that hash that it has not since overwritten with a create or modify
        // of other content, and where either another live, available entry here holds the hash, or
        // neither the local file index nor any available entry holds it.
        const std::vector<std::string> ids = root_texts(
            db,
            "SELECT r.id FROM sync_content_requests r WHERE r.root_id = ?1 AND r.status = 'pending' AND "
            "r.preferred_source_device_id = ?2 AND NOT EXISTS(SELECT 1 FROM sync_content_replicas p WHERE "
            "p.item_id = r.item_id AND p.device_id <> ?2 AND p.content_hash = r.content_hash AND p.status IN "
            "('available', 'offered', 'unreachable') AND NOT EXISTS(SELECT 1 FROM sync_change_log l WHERE "
            "l.root_id = r.root_id AND l.item_id = p.item_id AND l.origin_device_id = p.device_id AND "
            "l.version > p.version AND l.operation_kind IN ('create', 'modify') AND l.content_hash <> "
            "p.content_hash)) AND (EXISTS(SELECT 1 FROM sync_entries k WHERE "
            "k.root_id = r.root_id AND k.item_id <> r.item_id AND k.content_hash = r.content_hash AND "
            "k.is_deleted = 0 AND k.content_available = 1) OR NOT EXISTS(SELECT 1 FROM local_files f WHERE "
            "f.root_id = r.root_id AND f.blake3_hash = r.content_hash AND f.deleted_at_ms IS NULL) AND NOT "
            "EXISTS(SELECT 1 FROM sync_entries e WHERE e.root_id = r.root_id AND e.content_hash = "
            "r.content_hash AND e.is_deleted = 0 AND e.content_available = 1))",
            root.id, collection.local_device_id);
        // A second check on the head event: it must name this device as the only holder.
        for (const auto& id : ids) {
            if (auto request = request_by_id(db, root.id, id);
                request && only_self_holds(db, collection, *request)) {
                orphans.push_back(std::move(*request));
            }
        }
        // Retired only while root_is_quiet holds; otherwise the orphans stay pending and are
        // reconsidered by a later listing. All retirements share one transaction.
        if (!orphans.empty() && root_is_quiet(db, root.id)) {
            database::Transaction transaction(db);
            for (const auto& request : orphans) {
                // The delete goes straight to the log without trash, and the item's requests are
                // removed with it.
                LocalChange gone = local_change("delete", "file", request.item_id, request.path);
                gone.to_trash = false;
                emit_local_change(context, root, collection, gone);
                delete_requests_of_item(db, root.id, request.item_id);
            }
            transaction.commit();
        }
    }

    // A request that a change recorded here since outranks is no longer wanted; nothing else would drop it
    // when no later event of the item arrives.
    {
        // Items whose entry here already has a version at or above a pending request's version;
        // drop_outranked_request decides for each item.
        const std::vector<std::string> items = root_texts(
            db,
            "SELECT DISTINCT r.item_id FROM sync_content_requests r JOIN sync_entries e ON e.root_id = "
            "r.root_id AND e.item_id = r.item_id WHERE r.root_id = ?1 AND r.status = 'pending' AND "
            "e.version >= r.version",
            root.id);
        database::Transaction transaction(db);
        for (const auto& item : items) {
            drop_outranked_request(db, root, collection, item);
        }
        transaction.commit();
    }

    // The 32 oldest pending requests, with id breaking ties in created time, so repeated listings
    // return a stable order.
    const std::vector<std::string> ids =
        root_texts(db,
                   "SELECT id FROM sync_content_requests WHERE root_id = ?1 AND status = 'pending' ORDER BY "
                   "created_at_ms, id LIMIT 32",
                   root.id);
    ojson requests = ojson::array();
    database::Transaction transaction(db);
    for (const auto& id : ids) {
        auto request = request_by_id(db, root.id, id);
        // Read before offer() marks the request as offered in this round.
        const bool listed_before = offered_before(db, *request);
        const auto source = offer(db, collection, *request, online);
        // Changes the path only when a source was found and the request was offered in an earlier
        // listing.
        if (source && listed_before) {
            // Listed before and still not placed: the fetch of the local target failed, so this time the
            // fetch asks for the path of the head event itself, where its origin keeps the content when a
            // remap here put the target elsewhere.
            if (const auto path = head_event_path(db, root.id, *request)) {
                request->path = *path;
            }
        }
        // A request is listed even without a source; selectedSourceDeviceId is then null.
        requests.push_back(request_json(*request, source));
    }
    transaction.commit();
    return ojson{{"requests", requests}};
}

// ---------------------------------------------------------------------------------------------------
// completeSyncContentRequest

fs::path staged_file(Context& context, const Root& root, const std::string& text) {
    // The path is made lexically normal before the check, so ".." segments cannot step out of the
    // download folder or the root's .pelmar-staging; it must also be a regular file, otherwise
    // staged_file_invalid is thrown.
    const fs::path path = fs::path(text).lexically_normal();
    const bool allowed = path.is_absolute() &&
                         (paths::lies_below_on_disk(context.support_folder() / "remote_downloads", path) ||
                          paths::lies_below_on_disk(root.path / ".pelmar-staging", path));
    if (!allowed || !regular_file(path)) {
        fail("staged_file_invalid",
             "The staged file must be a regular file in the download or staging folder.");
    }
    return path;
}

void remove_quietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

// Places one fetched file. run() first records an unrecorded local edit, then decides against any
// local change made since the request (conflict copies or version history), settles what stands at
// the target, moves the content there through the root's staging folder, and records the
// completion. stage() moves the staged file into the staging folder once and reuses it afterwards.
// The context, root and collection are held by reference and must outlive the object.
class Placement {
  public:
    Placement(Context& context, const Root& root, const Collection& collection, RequestRow request,
              fs::path staged)
        : m_context(context),
          m_db(context.db),
          m_root(root),
          m_collection(collection),
          m_request(std::move(request)),
          m_staged(std::move(staged)) {}

    void run() {
        // The entry may be absent when the item has no row here yet; every later step checks for
        // that.
        auto entry = entry_by_item(m_db, m_root.id, m_request.item_id);
        // 1. An edit nobody recorded yet is recorded first.
        if (entry && entry_on_disk(m_root, *entry) && !entry_clean(m_db, m_root, *entry)) {
            // Recorded in its own transaction before the decision, and the entry is then read
            // again because the emit changed its version and hash.
            const fs::path full = m_root.path / entry->path;
            database::Transaction transaction(m_db);
            emit_local_change(
                m_context, m_root, m_collection,
                local_change("modify", "file", entry->item_id, entry->path, std::nullopt, hash_file(full),
                             static_cast<std::int64_t>(regular_file(full)->size)));
            transaction.commit();
            entry = entry_by_item(m_db, m_root.id, m_request.item_id);
        }
        bool kept_copy = false;
        std::optional<std::string> conflict_id;
        // The target is remapped once, before the decision transaction, and is used by the
        // local-win copy, the removal check and the placement alike.
        const std::string target_path = remap_path(m_db, m_root, m_request.path);
        {
            database::Transaction transaction(m_db);
            // 2. A local change since the request was made: the loser becomes a conflict copy.
            if (entry && local_change_since_request(*entry)) {
                ConflictRow row;
                row.item_id = m_request.item_id;
                row.local_version = entry->version;
                row.remote_version = m_request.version;
                row.remote_event_id = "local:" + uuid::new_v4();
                row.reason = "local_change_before_content";
                row.local_path = entry->path;
                row.local_hash = entry->hash;
                row.remote_hash = m_request.hash;
                row.local_device = m_collection.local_device_id;
                row.remote_device = m_request.preferred_source;
                // Ranks decide the winner and a tie goes to the remote side, so local content wins
                // only when it ranks strictly higher.
                const bool local_wins =
                    entry_rank(m_db, m_root.id, *entry) > request_rank(m_db, m_root.id, m_request);
                row.resolution = local_wins ? "local_wins" : "remote_wins";
                conflict_id = insert_conflict(m_db, m_root.id, row);
                if (local_wins) {
                    // Local wins: the fetched content becomes the conflict copy (at the target
                    // when the entry is deleted), the item's requests are deleted, and nothing is
                    // placed at the target.
                    make_conflict_copy(m_context, m_root, m_collection, m_request.item_id,
                                       entry->deleted ? target_path : entry->path, m_request.version,
                                       m_request.preferred_source, conflict_id, stage(), m_request.hash,
                                       m_request.size);
                    delete_requests_of_item(m_db, m_root.id, m_request.item_id);
                    transaction.commit();
                    return;
                }
                // Remote wins over different local content that stands on disk: the local file is
                // kept as a conflict copy, and kept_copy later triggers the resolve event.
                if (entry_on_disk(m_root, *entry) && entry->hash != m_request.hash) {
                    make_conflict_copy(m_context, m_root, m_collection, entry->item_id, entry->path,
                                       entry->version, entry->origin, conflict_id, m_root.path / entry->path,
                                       entry->hash.value_or(""), entry->size);
                    kept_copy = true;
                }
            } else if (entry && entry_on_disk(m_root, *entry)) {
                // 3. The request wins over content this device had placed or recorded before.
                if (m_request.conflict_id && entry->hash != m_request.hash) {
                    conflict_id = m_request.conflict_id;
                    make_conflict_copy(m_context, m_root, m_collection, entry->item_id, entry->path,
                                       entry->version, entry->origin, conflict_id, m_root.path / entry->path,
                                       entry->hash.value_or(""), entry->size);
                    kept_copy = true;
                } else {
                    // Otherwise the replaced content is saved to version history, but only when
                    // its hash is known, not empty, and different from the incoming one.
                    if (entry->hash && !entry->hash->empty() && entry->hash != m_request.hash) {
                        version_history::capture_version(
                            m_db, m_root.id, entry->item_id, static_cast<std::uint64_t>(entry->version),
                            entry->path, *entry->hash, static_cast<std::uint64_t>(entry->size),
                            m_collection.local_device_id);
                    }
                    // The item's old file stands at another path than the target: a delete marker
                    // is written before the removal and the path is marked vacated after it, so
                    // the item does not stand at two names. A failed removal throws.
                    if (entry->path != target_path) {
                        insert_marker(m_db, m_root.id, entry->path, "delete");
                        fault_points::file_operation(checked_target(m_root, entry->path));
                        fs::remove(checked_target(m_root, entry->path));
                        mark_local_vacated(m_db, m_root.id, entry->path);
                    }
                }
            }
            transaction.commit();
        }

        // 4. Place the content at the target through the staging folder. What stands at the target is
        // settled now that the content is here, so only a device that can serve the content records it.
        std::string place_path = target_path;
        // Read again because steps 2 and 3 may have changed the entry.
        entry = entry_by_item(m_db, m_root.id, m_request.item_id);
        // Replacing means the item's own live file already stands at the target; it is overwritten
        // in place and no collision needs settling.
        const bool replacing = entry && !entry->deleted && entry->entity == "file" &&
                               entry->path == target_path &&
                               regular_file(checked_target(m_root, target_path));
        // A placement cut short after its file was in place left that file unrecorded: a file at the
        // target holding exactly the requested content counts as placed, not as another item met there.
        const bool placed_before = !replacing && !live_entry_at(m_db, m_root.id, target_path) &&
                                   holds_requested_content(checked_target(m_root, target_path));
        // At most three rounds. Each round lets settle_file_arrival decide about what stands at
        // the current name, and the loop repeats only while something unrecorded that is not the
        // requested content stands at the name it returned.
        if (!replacing && !placed_before) {
            database::Transaction transaction(m_db);
            // The entry that held the name may not be what stands on disk there (its file went with a
            // folder the host recorded alone, and the user's file now at that name is not recorded
            // yet): once that entry has given way, what stands there is settled in its turn.
            for (int round = 0; round < 3; ++round) {
                const auto settled =
                    settle_file_arrival(m_context, m_root, m_collection,
                                        Arrival{m_request.item_id, m_request.version,
                                                m_request.preferred_source, m_request.hash, m_request.size},
                                        place_path);
                if (!settled) {
                    delete_requests_of_item(m_db, m_root.id, m_request.item_id);
                    transaction.commit();
                    // Retired in favour of an equal file: the download is not wanted any more.
                    if (m_in_staging) {
                        remove_quietly(*m_in_staging);
                    }
                    remove_quietly(m_staged);
                    return;
                }
                place_path = *settled;
                if (!untracked_at(place_path)) {
                    break;
                }
            }
            transaction.commit();
        }
        const fs::path target = checked_target(m_root, place_path);
        bool already_there = false;
        std::optional<DiskFile> placed;  // the size and time of the bytes that carry the request's hash
        // Something at the target is accepted only when it is a regular file with exactly the
        // requested size and hash; anything else fails with upload_collision. placed keeps that
        // file's size and time.
        if (!replacing && entry_exists(target)) {
            const auto file = regular_file(target);
            already_there = file && file->size == static_cast<std::uint64_t>(m_request.size) &&
                            hash_file(target) == m_request.hash;
            placed = file;
            if (!already_there) {
                fail("upload_collision",
                     "An untracked entry appeared at " + place_path + " while the content was placed.");
            }
        }
        // stage() runs at this point at the latest; the marker naming the staged file and hash is
        // written before the file appears at the target.
        if (!already_there) {
            const fs::path staged = stage();
            placed = regular_file(staged);  // a rename keeps both
            make_folders(m_db, m_root, paths::parent(place_path));
            insert_marker(m_db, m_root.id, place_path, "any", staged, m_request.hash);
            // Flushed before and after the rename: a power cut leaves the old file or the new one.
            if (!durable_file::commit(
                    staged, target,
                    replacing ? durable_file::Existing::replace : durable_file::Existing::keep)) {
                remove_quietly(staged);
                fail("upload_collision",
                     "An entry appeared at " + place_path + " while the content was placed.");
            }
        }

        // 5. Record it.
        database::Transaction transaction(m_db);
        // placed passes on the size and time of the bytes that carry the requested hash.
        complete_request_locally(m_context, m_root, m_collection, m_request, place_path, placed);
        // conflict_id is always set when kept_copy is true, since both branches that set kept_copy
        // also set it.
        if (kept_copy) {
            // This device now builds on the winner: its next edit is a fast-forward everywhere.
            const std::string event_id =
                emit_local_change(m_context, m_root, m_collection,
                                  local_change("resolve", "file", m_request.item_id, place_path, std::nullopt,
                                               m_request.hash, m_request.size));
            // kept_copy_item_id is looked up by following the conflict's resolution_event_id into
            // the change log; the subquery gives NULL when no such event exists.
            m_db.prepare(
                    "INSERT INTO sync_conflict_resolutions (id, conflict_id, root_id, resolution, "
                    "resolved_by_device_id, "
                    "canonical_item_id, canonical_version, canonical_content_hash, kept_copy_item_id, "
                    "created_at_ms) "
                    "SELECT ?1, ?2, ?3, 'remote_wins', ?4, ?5, ?6, ?7, (SELECT item_id FROM sync_change_log "
                    "WHERE "
                    "event_id = (SELECT resolution_event_id FROM sync_conflicts WHERE id = ?2)), ?8")
                .bind(1, uuid::new_v4())
                .bind(2, *conflict_id)
                .bind(3, m_root.id)
                .bind(4, m_collection.local_device_id)
                .bind(5, m_request.item_id)
                .bind(6, m_request.version)
                .bind(7, m_request.hash)
                .bind(8, database::now_ms())
                .run();
            (void)event_id;
        }
        transaction.commit();
        // Only a cross-filesystem copy leaves the original download behind; after a rename nothing
        // stands at m_staged any more.
        if (m_copied && entry_exists(m_staged)) {
            remove_quietly(m_staged);
        }
    }

  private:
    // Something stands on disk at `path` that is neither the requested content nor a recorded item's.
    bool untracked_at(const std::string& path) const {
        // Returns false when nothing stands there or the file there already holds the requested
        // content; otherwise true only when no live entry claims the path.
        const fs::path full = checked_target(m_root, path);
        if (!entry_exists(full) || holds_requested_content(full)) {
            return false;
        }
        return !live_entry_at(m_db, m_root.id, path);
    }

    // The size is compared first, so the file is hashed only when the sizes match.
    bool holds_requested_content(const fs::path& path) const {
        const auto file = regular_file(path);
        return file && file->size == static_cast<std::uint64_t>(m_request.size) &&
               hash_file(path) == m_request.hash;
    }

    // An entry at or above the requested version always counts. A lower version counts only when
    // this device made it and its event was applied at or after the request was created: a request
    // from 1000 ms and a local event applied at 1500 ms count.
    bool local_change_since_request(const EntryRow& entry) {
        if (entry.version >= m_request.version) {
            return true;
        }
        if (entry.origin != m_collection.local_device_id) {
            return false;
        }
        auto query = m_db.prepare(
            "SELECT EXISTS(SELECT 1 FROM sync_change_log WHERE root_id = ?1 AND item_id = ?2 AND version = "
            "?3 AND "
            "origin_device_id = ?4 AND applied_at_ms >= ?5)");
        query.bind(1, m_root.id)
            .bind(2, entry.item_id)
            .bind(3, entry.version)
            .bind(4, entry.origin)
            .bind(5, m_request.created_at_ms);
        query.step();
        return query.int64(0) != 0;
    }

    // The staged content inside the root's staging folder, checked once more when it was copied there.
    fs::path stage() {
        // Memoized: the first call moves the download into the staging folder, and every later
        // call returns the same path.
        if (m_in_staging) {
            return *m_in_staging;
        }
        const fs::path folder = m_root.path / ".pelmar-staging";
        fs::create_directories(folder);
        const fs::path staged = folder / (uuid::new_v4() + ".tmp");
        fault_points::file_operation(staged);
        // A rename works within one file system; EXDEV falls back to a hashed copy, and any other
        // error throws system_error.
        if (::rename(m_staged.c_str(), staged.c_str()) != 0) {
            if (errno != EXDEV) {
                throw std::system_error(errno, std::generic_category(), "rename " + m_staged.string());
            }
            const auto free_bytes = database::available_space(folder.string());
            // When the free space is unknown the check is skipped; otherwise the request size plus
            // copy_reserve_bytes must be free.
            if (free_bytes && *free_bytes < static_cast<std::uint64_t>(m_request.size) + copy_reserve_bytes) {
                fail("insufficient_disk_space", "There is not enough free space to place the file.");
            }
            const auto hash = file_copy::copy_file_content(m_staged, staged, file_copy::Hash::blake3);
            // A copy whose BLAKE3 hash differs is removed and the action fails; the original
            // download is left where it is.
            if (hash != m_request.hash) {
                remove_quietly(staged);
                fail("content_hash_mismatch", "The copied content does not match the requested hash.");
            }
            m_copied = true;
        }
        m_in_staging = staged;
        return staged;
    }

    Context& m_context;
    database::Connection& m_db;
    const Root& m_root;
    const Collection& m_collection;
    RequestRow m_request;
    fs::path m_staged;
    // Set once by stage(); run() uses it to remove the staged copy when the arriving item is
    // retired.
    std::optional<fs::path> m_in_staging;
    // True only after the cross-filesystem copy, which leaves m_staged in place to be removed at
    // the end of run().
    bool m_copied = false;
};

ojson complete_sync_content_request(Context& context, const Args& args) {
    const std::string request_id = args.text("contentRequestId");
    const std::string staged_text = args.text("stagedPath");
    const Root root = enabled_root(context, args.text("rootId"));
    const Collection collection = require_collection(context.db, root.id);
    // Folder moves captured since are carried to the entries below them first: the placement looks for the
    // item's present file at its entry's path.
    run_maintenance(context, root);
    // The request is looked up after maintenance, so the rows are current.
    const auto request = request_by_id(context.db, root.id, request_id);
    if (!request) {
        fail("content_request_not_found", "The content request was not found: " + request_id + ".");
    }
    // The staged path is checked even for a request that is no longer pending, so only a file in
    // the allowed folders is ever removed.
    const fs::path staged = staged_file(context, root, staged_text);
    if (request->status != "pending") {
        remove_quietly(staged);  // superseded meanwhile: the content is no longer wanted
        return ojson::object();
    }
    const auto file = regular_file(staged);
    // A large file whose size matches goes to background placement; only the size is compared
    // here, before any hashing.
    if (static_cast<std::int64_t>(file->size) == request->size && needs_background_placement(request->size)) {
        start_background_placement(context, root, *request, staged);
        return ojson::object();
    }
    // A size or hash mismatch deletes the download before failing, so the same bytes are not
    // offered again.
    if (static_cast<std::int64_t>(file->size) != request->size || hash_file(staged) != request->hash) {
        remove_quietly(staged);  // never served again from the download cache
        fail("content_hash_mismatch", "The staged file does not match the requested size and BLAKE3 hash.");
    }
    Placement(context, root, collection, *request, staged).run();
    return ojson::object();
}

// ---------------------------------------------------------------------------------------------------
// This device's files as peers see them

// The hash of a file: the index's when it is still fresh, else computed now (and the index refreshed,
// so that the import notices a change the watcher missed).
std::string current_hash(database::Connection& db, const Root& root, const std::string& relative,
                         const DiskFile& file) {
    // A fresh index hash is used as it is. Otherwise the file is hashed and its index row upserted
    // with the size and modification time seen now, marked as seen by the engine and not claimed
    // for a scan.
    if (const auto hash = fresh_indexed_hash(db, root.id, relative, file)) {
        return *hash;
    }
    const std::string hash = hash_file(root.path / relative);
    local_index::LocalFile row;
    row.root_id = root.id;
    row.relative_path = relative;
    row.size_bytes = static_cast<std::int64_t>(file.size);
    row.modified_at_ms = file.modified_at_ms;
    row.created_from_modified = true;
    row.blake3_hash = hash;
    row.seen_by = "engine";
    row.claim_for_scan = false;
    local_index::upsert_file(db, row);
    return hash;
}

// The path goes through checked_relative and checked_target before it is read; anything that is
// not a regular file there gives file_not_found. The answer holds the absolute path, the size and
// the hash.
ojson resolve_remote_file(Context& context, const Args& args) {
    const std::string relative_text = args.text("relativePath");
    const Root root = enabled_root(context, args.text("rootId"));
    const std::string relative = checked_relative(relative_text);
    const fs::path full = checked_target(root, relative);
    const auto file = regular_file(full);
    if (!file) {
        fail("file_not_found", "The file was not found: " + relative + ".");
    }
    ojson data;
    data["path"] = full.string();
    data["size"] = file->size;
    data["hash"] = current_hash(context.db, root, relative, *file);
    return data;
}

// No dot, or only a leading dot, gives ""; ".bashrc" has no extension. "Report.PDF" gives "pdf"
// and "a.tar.gz" gives "gz".
std::string lower_extension(const std::string& name) {
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) {
        return "";
    }
    std::string ext = name.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext;
}

std::string preview_action(bool directory, const std::string& name, std::string_view mime) {
    // The sets are allocated on the first call and never destroyed, so they stay valid even during
    // program exit.
    static const std::set<std::string, std::less<>>& external =
        *new std::set<std::string, std::less<>>{"doc", "docx", "xls", "xlsx", "ppt", "pptx"};
    static const std::set<std::string, std::less<>>& documents =
        *new std::set<std::string, std::less<>>{"odt", "ods", "odp", "rtf", "hwp", "hwpx"};
    static const std::set<std::string, std::less<>>& text = *new std::set<std::string, std::less<>>{
        "txt",  "md",   "markdown", "csv", "tsv", "json", "xml", "yaml", "yml", "log",   "ini", "conf", "cfg",
        "toml", "html", "htm",      "c",   "h",   "cc",   "cpp", "hpp",  "cs",  "java",  "js",  "ts",   "py",
        "rb",   "go",   "rs",       "sh",  "ps1", "bat",  "sql", "css",  "kt",  "swift", "php"};
    if (directory) {
        return "folder";
    }
    const std::string ext = lower_extension(name);
    // The MIME checks come before the extension checks: a file with an image/, audio/ or video/
    // type is a photo, audio or video whatever its name. Example: "notes.MD" gives text_edit and
    // "data.bin" gives download.
    if (mime.starts_with("image/")) {
        return "photo";
    }
    if (mime.starts_with("audio/")) {
        return "audio";
    }
    if (mime.starts_with("video/")) {
        return "video";
    }
    if (ext == "pdf") {
        return "pdf";
    }
    if (external.contains(ext)) {
        return "external_edit";
    }
    if (documents.contains(ext)) {
        return "document";
    }
    if (text.contains(ext)) {
        return "text_edit";
    }
    return "download";
}

// Walks a folder depth first, in sorted order, and collects JSON entries. An optional search keeps
// only entries whose name key contains the search key, and exclusions are loaded once per listing.
class Lister {
  public:
    Lister(Context& context, const Root& root, std::optional<std::string> search)
        : m_db(context.db), m_root(root), m_exclusions(scanner::load_exclusions(context.db, root.id)) {
        if (search) {
            // The search is reduced to its path key, the same key used for names in list(), so
            // matching follows that key's rules.
            m_search = paths::path_key(*search);
        }
    }

    void list(const std::string& folder, bool recursive) {
        std::vector<std::pair<std::string, bool>> children;  // name, is folder
        std::error_code error;
        // An error opening or advancing the iterator ends the loop quietly, so an unreadable
        // folder simply contributes no children.
        for (fs::directory_iterator it(m_root.path / folder, error), end; !error && it != end;
             it.increment(error)) {
            const std::string name = scanner::path_text(it->path().filename());
            const std::string relative = paths::join(folder, name);
            const auto status = it->symlink_status(error);
            // Symlinks, reserved paths and excluded paths are skipped, as is an entry whose status
            // fails; anything else that is neither a folder nor a regular file is dropped below.
            if (error || fs::is_symlink(status) || paths::is_reserved_path(relative) ||
                m_exclusions.matches(relative)) {
                // Cleared so that one entry's status failure does not end the iteration, which
                // stops on any error.
                error.clear();
                continue;
            }
            if (fs::is_directory(status) || fs::is_regular_file(status)) {
                children.emplace_back(name, fs::is_directory(status));
            }
        }
        // Pairs sort by name and then by the folder flag, so the output order is stable.
        std::sort(children.begin(), children.end());
        for (const auto& [name, is_folder] : children) {
            const std::string relative = paths::join(folder, name);
            // The search filters only what is added: recursion still descends into a folder whose
            // own name does not match.
            if (m_search.empty() || paths::path_key(name).find(m_search) != std::string::npos) {
                add(relative, name, is_folder);
            }
            if (is_folder && recursive) {
                list(relative, true);
            }
        }
    }

    ojson take() { return std::move(m_entries); }

  private:
    void add(const std::string& relative, const std::string& name, bool is_folder) {
        // Checked before each add, so the listing fails as soon as a 200,001st entry would be
        // added.
        if (m_entries.size() >= max_listing) {
            fail("listing_too_large", "The folder holds more than 200,000 entries.");
        }
        const fs::path full = m_root.path / relative;
        ojson entry;
        entry["relativePath"] = relative;
        entry["name"] = name;
        entry["entryType"] = is_folder ? "directory" : "file";
        std::optional<DiskFile> file = is_folder ? std::nullopt : regular_file(full);
        struct stat info {};
        std::int64_t modified = 0;
        // lstat reads the entry's own time; on failure the time stays 0. Example: 12 s and
        // 345,678,901 ns give 12,345 ms.
        if (::lstat(full.c_str(), &info) == 0) {
            modified =
                static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1'000'000;
        }
        entry["size"] = file ? file->size : 0;
        entry["modifiedAtMs"] = modified;
        const std::string_view mime = is_folder ? std::string_view() : scanner::mime_type_for(relative);
        entry["mimeType"] = is_folder ? ojson(nullptr) : ojson(std::string(mime));
        ojson hash = nullptr;
        if (file) {
            // A fresh index hash is preferred; otherwise only files up to 16 MiB are hashed, and a
            // hashing failure or a larger file leaves the hash null.
            if (const auto fresh = fresh_indexed_hash(m_db, m_root.id, relative, *file)) {
                hash = *fresh;
            } else if (file->size <= max_hashed_listing_file) {
                try {
                    hash = hash_file(full);
                } catch (const std::exception&) {
                    hash = nullptr;
                }
            }
        }
        entry["hash"] = hash;
        entry["previewAction"] = preview_action(is_folder, name, mime);
        const auto live = live_entry_at(m_db, m_root.id, relative);
        // The version is shown only when the live entry's path matches exactly; an entry spelled
        // otherwise leaves it null.
        entry["version"] = live && live->path == relative ? ojson(live->version) : ojson(nullptr);
        // These fields are always null in this listing.
        entry["capturedAtMs"] = nullptr;
        entry["album"] = nullptr;
        entry["latitude"] = nullptr;
        entry["longitude"] = nullptr;
        m_entries.push_back(std::move(entry));
    }

    database::Connection& m_db;
    const Root& m_root;
    scanner::ExclusionSet m_exclusions;
    std::string m_search;
    ojson m_entries = ojson::array();
};

ojson list_remote_entries(Context& context, const Args& args) {
    const std::string folder_text = args.text("relativePath");
    const bool recursive = args.flag("recursive");
    const auto search = args.optional_text("search");
    const Root root = enabled_root(context, args.text("rootId"));
    std::string folder;
    // An empty folder or "/" means the root itself; any other path is checked before it is used.
    if (!folder_text.empty() && folder_text != "/") {
        folder = checked_relative(folder_text);
        checked_target(root, folder);
    }
    if (!is_directory_entry(root.path / folder)) {
        fail("folder_not_found", "The folder was not found: " + folder + ".");
    }
    // An empty search string is treated as no search.
    Lister lister(context, root, search && !search->empty() ? search : std::nullopt);
    lister.list(folder, recursive);
    return ojson{{"entries", lister.take()}};
}

}  // namespace

// Runs the placement directly; the pending status, size and hash checks made by
// complete_sync_content_request are not made here.
void place_content(Context& context, const Root& root, const Collection& collection,
                   const RequestRow& request, const fs::path& staged) {
    Placement(context, root, collection, request, staged).run();
}

// Registers the four content actions under the names callers use.
void register_content_actions(std::vector<std::pair<std::string, Handler>>& table) {
    table.emplace_back("listSyncContentRequests", list_sync_content_requests);
    table.emplace_back("completeSyncContentRequest", complete_sync_content_request);
    table.emplace_back("resolveRemoteFile", resolve_remote_file);
    table.emplace_back("listRemoteEntries", list_remote_entries);
}

}  // namespace pelmar::sync_core

// The outbound side of replication: collections and their hello, status, the batches built for a peer
// from its cursor, and their acknowledgement.
#include <algorithm>
#include <limits>

#include "core.h"
#include "engine/capture/sync_protocol.h"
#include "engine/support/file_modes.h"
#include "engine/support/uuid.h"

namespace pelmar::sync_core {
namespace {

constexpr std::int64_t max_batch_changes = 256;
constexpr std::int64_t max_batch_scan = 4096;

void check_identifier(const std::string& value, std::string_view key) {
    if (value.empty() || value.size() > 128 || std::any_of(value.begin(), value.end(), [](char c) {
            return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
        })) {
        Args::invalid(key);
    }
}

// ---------------------------------------------------------------------------------------------------
// Actions

ojson configure_sync(Context& context, const Args& args) {
    auto& db = context.db;
    const std::string collection_id = args.text("collectionId");
    const std::string device_id = args.text("localDeviceId");
    check_identifier(collection_id, "collectionId");
    check_identifier(device_id, "localDeviceId");
    const Root root = load_root(context, args.text("rootId"));
    if (const auto existing = find_collection(db, root.id)) {
        if (existing->collection_id != collection_id || existing->local_device_id != device_id) {
            fail("sync_collection_conflict", "This folder is already bound to another sync collection.");
        }
        run_maintenance(context, root);
        return sync_status(context, root, *existing);
    }
    auto bound =
        db.prepare("SELECT root_id FROM sync_collections WHERE collection_id = ?1 AND local_device_id = ?2");
    bound.bind(1, collection_id).bind(2, device_id);
    if (bound.step()) {
        fail("sync_collection_in_use",
             "The sync collection is already bound to another folder on this device.");
    }
    // Origin sequences start from the clock, above any this device used before in the collection, so
    // that peers never take a new event for one they already hold.
    const std::int64_t floor =
        std::stoll(get_setting(db, "core.originFloor." + collection_id + "." + device_id).value_or("0"));
    const std::int64_t first = std::max(database::now_ms(), floor + 1);
    const Collection collection{collection_id, device_id};
    {
        database::Transaction transaction(db);
        const std::int64_t now = database::now_ms();
        db.prepare(
              "INSERT INTO sync_collections (root_id, collection_id, local_device_id, local_origin_sequence, "
              "configured_at_ms, updated_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?5)")
            .bind(1, root.id)
            .bind(2, collection_id)
            .bind(3, device_id)
            .bind(4, first - 1)
            .bind(5, now)
            .run();
        sync_protocol::ChangeLogEvent hello;
        hello.event_id = uuid::new_v4();
        hello.collection_id = collection_id;
        hello.root_id = root.id;
        hello.origin_device_id = device_id;
        hello.item_id = "collection";
        hello.operation_kind = "hello";
        hello.entity_kind = "collection";
        hello.relative_path = "";
        hello.source_device_id = device_id;
        sync_protocol::append_change_log(db, hello);
        set_setting(db, "core.dirMoveWatermark." + root.id,
                    std::to_string(max_journal_sequence(db, root.id)));
        transaction.commit();
    }
    run_maintenance(context, root, true);
    return sync_status(context, root, collection);
}

ojson get_sync_status(Context& context, const Args& args) {
    const Root root = load_root(context, args.text("rootId"));
    const Collection collection = require_collection(context.db, root.id);
    run_maintenance(context, root);
    return sync_status(context, root, collection);
}

std::int64_t peer_cursor(database::Connection& db, std::string_view root_id, std::string_view peer) {
    auto query = db.prepare(
        "SELECT outgoing_acked_sequence FROM sync_peer_cursors WHERE root_id = ?1 AND peer_device_id = ?2");
    query.bind(1, root_id).bind(2, peer);
    return query.step() ? query.int64(0) : 0;
}

void set_peer_cursor(database::Connection& db, std::string_view root_id, std::string_view peer,
                     std::int64_t value, bool acknowledged) {
    const std::int64_t now = database::now_ms();
    db.prepare(
          "INSERT INTO sync_peer_cursors (root_id, peer_device_id, outgoing_acked_sequence, "
          "last_acknowledged_at_ms, "
          "updated_at_ms) VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(root_id, peer_device_id) DO UPDATE SET "
          "outgoing_acked_sequence = excluded.outgoing_acked_sequence, last_acknowledged_at_ms = "
          "COALESCE(excluded.last_acknowledged_at_ms, last_acknowledged_at_ms), updated_at_ms = "
          "excluded.updated_at_ms")
        .bind(1, root_id)
        .bind(2, peer)
        .bind(3, value)
        .bind(4, acknowledged ? std::optional<std::int64_t>(now) : std::nullopt)
        .bind(5, now)
        .run();
}

// The hello reset of a peer's cursor: when it happened and the hello's origin sequence.
std::pair<std::int64_t, std::int64_t> cursor_reset(database::Connection& db, const std::string& root_id,
                                                   const std::string& peer) {
    const auto stored = get_setting(db, "core.cursorReset." + root_id + "." + peer);
    if (!stored) {
        return {0, 0};
    }
    const json value = json::parse(*stored, nullptr, false);
    if (!value.is_object()) {
        return {0, 0};
    }
    return {value.value("atMs", std::int64_t{0}), value.value("originSequence", std::int64_t{0})};
}

// The batches recently built for a peer: the cursor each started from, its "throughSequence", and the
// lowest origin sequence among the peer's own events it left out (none: no such event). An
// acknowledgement names only the sequence, so this is how one is matched to the batches it may belong to.
struct IssuedBatch {
    std::int64_t from = 0;
    std::int64_t through = 0;
    std::int64_t skipped_from = std::numeric_limits<std::int64_t>::max();
};

constexpr std::size_t remembered_batches = 64;

std::vector<IssuedBatch> issued_batches(database::Connection& db, const std::string& root_id,
                                        const std::string& peer) {
    std::vector<IssuedBatch> batches;
    const auto stored = get_setting(db, "core.batchesIssued." + root_id + "." + peer);
    const json value = stored ? json::parse(*stored, nullptr, false) : json();
    if (value.is_array()) {
        for (const auto& batch : value) {
            if (batch.is_array() && (batch.size() == 2 || batch.size() == 3) &&
                std::all_of(batch.begin(), batch.end(),
                            [](const json& v) { return v.is_number_integer(); })) {
                IssuedBatch issued{batch[0].get<std::int64_t>(), batch[1].get<std::int64_t>()};
                if (batch.size() == 3) {
                    issued.skipped_from = batch[2].get<std::int64_t>();
                }
                batches.push_back(issued);
            }
        }
    }
    return batches;
}

void store_issued_batches(database::Connection& db, const std::string& root_id, const std::string& peer,
                          std::vector<IssuedBatch> batches) {
    if (batches.size() > remembered_batches) {
        batches.erase(batches.begin(), batches.end() - remembered_batches);
    }
    json value = json::array();
    for (const auto& batch : batches) {
        if (batch.skipped_from == std::numeric_limits<std::int64_t>::max()) {
            value.push_back({batch.from, batch.through});
        } else {
            value.push_back({batch.from, batch.through, batch.skipped_from});
        }
    }
    set_setting(db, "core.batchesIssued." + root_id + "." + peer, value.dump());
}

// A batch built before the peer started over whose acknowledgement would skip what the peer's new index
// never received: it began above the cursor the peer has now, or it left out events of the peer's
// earlier life (taken then for events the peer held; "floor" is the origin sequence of its newest hello).
bool built_for_earlier_life(const IssuedBatch& batch, std::int64_t through, std::int64_t cursor,
                            std::int64_t floor) {
    return batch.through == through && (batch.from > cursor || batch.skipped_from < floor);
}

bool any_built_for_earlier_life(const std::vector<IssuedBatch>& batches, std::int64_t through,
                                std::int64_t cursor, std::int64_t floor) {
    return std::any_of(batches.begin(), batches.end(), [&](const IssuedBatch& batch) {
        return built_for_earlier_life(batch, through, cursor, floor);
    });
}

ojson create_sync_batch(Context& context, const Args& args) {
    auto& db = context.db;
    const std::string peer = args.text("peerDeviceId");
    check_identifier(peer, "peerDeviceId");
    const std::int64_t max_changes = args.integer("maxChanges");
    if (max_changes < 1) {
        Args::invalid("maxChanges");
    }
    const Root root = enabled_root(context, args.text("rootId"));
    const Collection collection = require_collection(db, root.id);
    run_maintenance(context, root);
    if (!peer_selected(db, root.id, peer)) {
        fail("sync_peer_not_allowed", "This folder does not sync with that device.");
    }
    const std::int64_t cursor = peer_cursor(db, root.id, peer);
    const std::int64_t floor = cursor_reset(db, root.id, peer).second;
    const std::int64_t limit = std::min(max_changes, max_batch_changes);

    ojson changes = ojson::array();
    std::vector<std::int64_t> sequences;                          // of the changes taken
    std::vector<std::pair<std::int64_t, std::int64_t>> left_out;  // the peer's own: (journal, origin seq.)
    std::int64_t through = cursor;
    auto rows = db.prepare(
        "SELECT journal_sequence, event_id, origin_device_id, origin_sequence, item_id, operation_kind, "
        "entity_kind, "
        "base_version, version, old_relative_path, relative_path, content_hash, size_bytes, "
        "source_device_ids_json, "
        "created_at_ms FROM sync_change_log WHERE root_id = ?1 AND journal_sequence > ?2 ORDER BY "
        "journal_sequence "
        "LIMIT ?3");
    rows.bind(1, root.id).bind(2, cursor).bind(3, max_batch_scan);
    while (rows.step()) {
        through = rows.int64(0);
        // The peer has its own events, except those of an earlier life of its database.
        if (rows.text(2) == peer && rows.int64(3) >= floor) {
            left_out.emplace_back(through, rows.int64(3));
            continue;
        }
        json sources = json::parse(rows.text(13), nullptr, false);
        ojson source_list = ojson::array();
        if (sources.is_array()) {
            for (const auto& source : sources) {
                if (source.is_string()) {
                    source_list.push_back(source.get<std::string>());
                }
            }
        }
        ojson change;
        change["eventId"] = rows.text(1);
        change["originDeviceId"] = rows.text(2);
        change["originSequence"] = rows.int64(3);
        change["itemId"] = rows.text(4);
        change["operationKind"] = rows.text(5);
        change["entityKind"] = rows.text(6);
        change["baseVersion"] = rows.int64(7);
        change["version"] = rows.int64(8);
        change["oldRelativePath"] = rows.is_null(9) ? ojson(nullptr) : ojson(rows.text(9));
        change["relativePath"] = rows.text(10);
        change["contentHash"] = rows.is_null(11) ? ojson(nullptr) : ojson(rows.text(11));
        change["sizeBytes"] = rows.int64(12);
        change["sourceDeviceIds"] = source_list;
        change["createdAtMs"] = rows.int64(14);
        // An owner-only folder says so, for the other device to keep; older readers pass over the key.
        // (A file's bits go with its content.)
        if (rows.text(6) == "directory" && rows.text(5) != "delete") {
            if (const auto mode = file_modes::shared_mode(root.path / rows.text(10))) {
                change["posixMode"] = *mode;
            }
        }
        changes.push_back(std::move(change));
        sequences.push_back(through);
        if (static_cast<std::int64_t>(changes.size()) >= limit) {
            break;
        }
    }
    rows.reset();
    if (changes.empty() && through > cursor) {
        set_peer_cursor(db, root.id, peer, through, false);  // nothing there the peer needs
    }
    if (!changes.empty()) {
        // This batch must not end where a batch built before the peer started over ended, or the
        // acknowledgement of either could not be told apart: it ends one change earlier instead. A batch
        // of one change holds everything the peer needs up to its end, so the older batch ending there
        // holds it too and its acknowledgement is harmless.
        auto batches = issued_batches(db, root.id, peer);
        while (any_built_for_earlier_life(batches, through, cursor, floor)) {
            if (through != sequences.back()) {
                through = sequences.back();  // the rows after its last change are scanned again next time
            } else if (changes.size() > 1) {
                changes.erase(changes.size() - 1);
                sequences.pop_back();
                through = sequences.back();
            } else {
                break;
            }
        }
        std::erase_if(batches, [&](const IssuedBatch& batch) {
            return built_for_earlier_life(batch, through, cursor, floor);
        });
        IssuedBatch issued{cursor, through};
        for (const auto& [sequence, origin_sequence] : left_out) {
            if (sequence <= through) {
                issued.skipped_from = std::min(issued.skipped_from, origin_sequence);
            }
        }
        batches.push_back(issued);
        store_issued_batches(db, root.id, peer, std::move(batches));
        set_setting(db, "core.batchIssued." + root.id + "." + peer, std::to_string(database::now_ms()));
    }
    ojson batch;
    batch["protocolVersion"] = 1;
    batch["collectionId"] = collection.collection_id;
    batch["fromDeviceId"] = collection.local_device_id;
    batch["throughSequence"] = through;
    batch["changes"] = std::move(changes);
    return batch;
}

ojson acknowledge_sync_batch(Context& context, const Args& args) {
    auto& db = context.db;
    const std::string peer = args.text("peerDeviceId");
    check_identifier(peer, "peerDeviceId");
    const std::int64_t through = args.integer("throughSequence");
    if (through < 0) {
        Args::invalid("throughSequence");
    }
    const Root root = load_root(context, args.text("rootId"));
    require_collection(db, root.id);
    if (through > max_journal_sequence(db, root.id)) {
        return ojson::object();  // not a sequence this device ever sent
    }
    const auto issued = get_setting(db, "core.batchIssued." + root.id + "." + peer);
    if (issued && cursor_reset(db, root.id, peer).first > std::stoll(*issued)) {
        return ojson::object();  // the peer started over after this batch was built
    }
    const std::int64_t cursor = peer_cursor(db, root.id, peer);
    if (any_built_for_earlier_life(issued_batches(db, root.id, peer), through, cursor,
                                   cursor_reset(db, root.id, peer).second)) {
        return ojson::object();  // a batch built before the peer started over, delivered late
    }
    set_peer_cursor(db, root.id, peer, std::max(cursor, through), true);
    return ojson::object();
}

}  // namespace

// The root's newest change-log sequence (0 while the log is empty): one indexed read, cheap enough for
// a caller that asks several times a second whether there is anything new to send.
ojson get_change_log_head(Context& context, const Args& args) {
    const Root root = load_root(context, args.text("rootId"));
    auto query = context.db.prepare(
        "SELECT COALESCE(MAX(journal_sequence), 0) FROM sync_change_log WHERE root_id = ?1");
    query.bind(1, root.id);
    query.step();
    ojson head;
    head["rootId"] = root.id;
    head["throughSequence"] = query.int64(0);
    return head;
}

ojson sync_status(Context& context, const Root& root, const Collection& collection) {
    auto& db = context.db;
    auto count = [&](const char* sql) {
        auto query = db.prepare(sql);
        query.bind(1, root.id);
        query.step();
        return query.int64(0);
    };
    const std::int64_t withheld =
        std::stoll(get_setting(db, "core.withheldDeletes." + root.id).value_or("0"));
    ojson status;
    status["rootId"] = root.id;
    status["collectionId"] = collection.collection_id;
    status["localDeviceId"] = collection.local_device_id;
    status["pendingLocalOperations"] = count(
                                           "SELECT COUNT(*) FROM sync_operations WHERE root_id = ?1 AND "
                                           "status IN ('pending', 'retry', 'blocked', "
                                           "'processing')") +
                                       withheld;
    status["journalEntries"] = count("SELECT COUNT(*) FROM sync_change_log WHERE root_id = ?1");
    status["pendingContentRequests"] = count(
        "SELECT COUNT(*) FROM sync_content_requests WHERE root_id = ?1 AND status IN ('pending', "
        "'placing')");
    status["unresolvedConflicts"] =
        count("SELECT COUNT(*) FROM sync_conflicts WHERE root_id = ?1 AND status = 'unresolved'");
    return status;
}

void register_journal_actions(std::vector<std::pair<std::string, Handler>>& table) {
    table.emplace_back("configureSync", configure_sync);
    table.emplace_back("getSyncStatus", get_sync_status);
    table.emplace_back("getChangeLogHead", get_change_log_head);
    table.emplace_back("createSyncBatch", create_sync_batch);
    table.emplace_back("acknowledgeSyncBatch", acknowledge_sync_batch);
}

}  // namespace pelmar::sync_core

// The rows the sync core library writes before the transfer engine takes a job on, for the
// transfer tests: the root with its staging folder, the connected peer, a job's chunk rows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "engine/blake3/blake3.h"
#include "engine/index/database.h"
#include "support/index_fixture.h"

namespace pelmar::testing {

// Root "r1" at `root` with its staging folder, and the connected peer connection "pc1" to
// "windows-peer" that the tests' jobs name.
inline void add_root_and_peer(database::Connection& connection, const std::filesystem::path& root) {
    std::filesystem::create_directories(root / ".pelmar-staging");
    insert_row(connection, "sync_roots",
               {{"id", "r1"}, {"path", root.string()}, {"created_at_ms", 1}, {"updated_at_ms", 1}});
    insert_row(connection, "peer_connections",
               {{"id", "pc1"},
                {"remote_device_id", "windows-peer"},
                {"transport_kind", "local_test"},
                {"status", "connected"},
                {"created_at_ms", 1},
                {"updated_at_ms", 1}});
}

// One row per `chunk_size` bytes of `content` for job `job_id`, each with the BLAKE3 checksum of its
// own bytes; with `status` when given, else the table's default.
inline void add_chunk_rows(database::Connection& connection, const std::string& job_id,
                           const std::string& content, std::int64_t chunk_size,
                           const std::optional<std::string>& status = std::nullopt) {
    const auto size = static_cast<std::int64_t>(content.size());
    for (std::int64_t offset = 0; offset < size; offset += chunk_size) {
        const std::string piece =
            content.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(chunk_size));
        Row row = {{"job_id", job_id},
                   {"chunk_index", offset / chunk_size},
                   {"offset_bytes", offset},
                   {"size_bytes", static_cast<std::int64_t>(piece.size())},
                   {"checksum", blake3::hash_hex(piece)}};
        if (status) {
            row.emplace_back("status", *status);
        }
        insert_row(connection, "transfer_chunks", row);
    }
}

}  // namespace pelmar::testing

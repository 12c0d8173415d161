// The read side of the registered sync roots and of the settings that gate their transfers. The host
// never writes these rows; the sync core library and the application do.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/index/database.h"

namespace pelmar::database {

// One registered root as listed.
struct SyncRootRecord {
    std::string id;
    std::string display_name;  // the stored name, or one derived from the path when it is blank
    std::string path;          // absolute folder path on this PC
    std::optional<std::uint64_t> available_space_bytes;  // absent when the volume cannot be asked
    bool enabled = false;
    std::string status;
    std::int64_t file_count = 0;
    std::int64_t total_size = 0;
    std::int64_t error_count = 0;
    std::optional<std::int64_t> last_scan_at_ms;
};

// Every `sync_roots` row in ascending `created_at_ms` order. Throws `Error` unchanged.
std::vector<SyncRootRecord> list_sync_roots(Connection& connection);

// The name a root is shown with: the stored name exactly as stored when it holds anything but white
// space, else the path's last component ("\" and "/" both separate), else the whole path.
std::string root_display_name(std::string_view stored_name, std::string_view path);

// Free bytes available on the volume that holds `path`, or none when it cannot be read.
std::optional<std::uint64_t> available_space(const std::string& path);

}  // namespace pelmar::database

namespace pelmar::watcher {
class StatementCache;
}

namespace pelmar::root_config {

// The transfer gate of one enabled root.
struct RootTransferSettings {
    std::string root_path;
    bool wifi_only = false;
    bool allow_metered = true;
    std::optional<std::uint64_t> speed_limit_bps;  // none: no limit
};

// The device's current connection as the application last reported it.
struct NetworkState {
    std::string network_type;  // e.g. "wifi", "ethernet", "unknown"
    bool metered = false;
};

// Thrown by `read_network_state` when no state has been reported yet.
class NoRowsError : public database::Error {
  public:
    NoRowsError();
};

// Enabled roots that have a settings row, longest root path first. A stored value of the wrong kind
// (e.g. a negative speed limit) throws `database::Error`.
std::vector<RootTransferSettings> list_root_transfer_settings(database::Connection& connection);
// The same through a connection's kept statements.
std::vector<RootTransferSettings> list_root_transfer_settings(watcher::StatementCache& statements);

// The newest `network_runtime_state` row of any device. Throws `NoRowsError` when there is none.
NetworkState read_network_state(database::Connection& connection);
NetworkState read_network_state(watcher::StatementCache& statements);

}  // namespace pelmar::root_config

#include "engine/index/selective_sync.h"

#include "engine/index/typed_row.h"

namespace pelmar::selective_sync {

namespace {

// A rule covers a path when it is the root rule, when its snapshot is the path, or when its snapshot
// is a folder above the path.
bool covers(const SelectiveSyncRule& rule, std::string_view path) {
    if (rule.directory_item_id == root_item_id) {
        return true;
    }
    const std::string_view snapshot = rule.relative_path_snapshot;
    if (snapshot == path) {
        return true;
    }
    return !snapshot.empty() && snapshot.size() < path.size() &&
           path.substr(0, snapshot.size()) == snapshot && path[snapshot.size()] == '/';
}

}  // namespace

std::vector<SelectiveSyncRule> load_rules(database::Connection& connection, std::string_view root_id,
                                          std::string_view device_id) {
    static const database::TypedColumns& columns =
        *new database::TypedColumns{"directory_item_id", "relative_path_snapshot", "mode"};
    // Ordered so that which of two equally long rules wins does not depend on the query plan.
    auto query = connection.prepare("SELECT " + columns.select_list() +
                                    " FROM selective_sync_rules WHERE root_id = ?1 AND device_id = ?2"
                                    " ORDER BY directory_item_id");
    query.bind(1, root_id).bind(2, device_id);
    std::vector<SelectiveSyncRule> rules;
    while (query.step()) {
        rules.push_back({columns.text(query, 0), columns.text(query, 1), columns.text(query, 2)});
    }
    return rules;
}

std::string mode_for(const std::vector<SelectiveSyncRule>& rules, const std::optional<std::string>& item_id,
                     std::string_view relative_path) {
    if (item_id) {
        for (const auto& rule : rules) {
            if (rule.directory_item_id == *item_id) {
                return rule.mode;
            }
        }
    }
    const SelectiveSyncRule* best = nullptr;
    for (const auto& rule : rules) {
        if (covers(rule, relative_path) &&
            (best == nullptr || rule.relative_path_snapshot.size() >= best->relative_path_snapshot.size())) {
            best = &rule;
        }
    }
    return best != nullptr ? best->mode : std::string("included");
}

std::string effective_mode(database::Connection& connection, std::string_view root_id,
                           std::string_view device_id, const std::optional<std::string>& item_id,
                           std::string_view relative_path) {
    return mode_for(load_rules(connection, root_id, device_id), item_id, relative_path);
}

}  // namespace pelmar::selective_sync

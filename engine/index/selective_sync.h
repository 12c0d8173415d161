// Selective sync: which folders of a root a device keeps ("included"), keeps as placeholders
// ("online_only") or leaves out ("excluded"). A folder's rule applies to everything beneath it unless a
// deeper rule says otherwise.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/index/database.h"

namespace pelmar::selective_sync {

// The id of the rule that stands for the root folder itself; it matches every path.
inline constexpr std::string_view root_item_id = "__root__";

struct SelectiveSyncRule {
    std::string directory_item_id;       // the folder's sync item id, or `root_item_id`
    std::string relative_path_snapshot;  // the folder's "/"-separated path when the rule was written
    std::string mode;                    // "included", "online_only" or "excluded"
};

// The rules of one root for one device, in load order. Throws `database::Error` (its text is the error).
std::vector<SelectiveSyncRule> load_rules(database::Connection& connection, std::string_view root_id,
                                          std::string_view device_id);

// The mode that applies to an item: a rule for the item's own id decides; otherwise the matching rule
// with the longest snapshot (the later one on a tie); otherwise "included". Paths compare exactly and
// case-sensitively. Throws `database::Error` when the rules cannot be loaded.
std::string effective_mode(database::Connection& connection, std::string_view root_id,
                           std::string_view device_id, const std::optional<std::string>& item_id,
                           std::string_view relative_path);

// The same decision over rules already loaded.
std::string mode_for(const std::vector<SelectiveSyncRule>& rules, const std::optional<std::string>& item_id,
                     std::string_view relative_path);

}  // namespace pelmar::selective_sync

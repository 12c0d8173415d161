#include "core.h"

namespace pelmar::sync_core {
void register_apply_actions(std::vector<std::pair<std::string, Handler>>&) {}
}  // namespace pelmar::sync_core

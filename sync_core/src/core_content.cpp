#include "core.h"

namespace pelmar::sync_core {
void register_content_actions(std::vector<std::pair<std::string, Handler>>&) {}
}  // namespace pelmar::sync_core

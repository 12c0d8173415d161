// The schema of the sync index. Table, column and index definitions are shared with the sync core
// library over the same file, so every name, type, default and constraint here is part of the format.
#include "database.h"

namespace pelmar::database {

std::string_view schema_script() {
    static constexpr std::string_view script = R"sql(
PRAGMA journal_mode=WAL;
PRAGMA synchronous=NORMAL;
PRAGMA foreign_keys=ON;
)sql";
    return script;
}

std::string_view late_index_script() {
    static constexpr std::string_view script = R"sql(
)sql";
    return script;
}

}  // namespace pelmar::database

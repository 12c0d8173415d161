// The engine's heavy headers: JSON and SQLite.
#pragma once

#include <nlohmann/json.hpp>
#include <sqlite3.h>

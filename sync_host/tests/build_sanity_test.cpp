/*
 * Checks that the tests link against SQLite and that its library version number exceeds a fixed
 * floor.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

TEST(Toolchain, LinksSqlite) { EXPECT_GT(sqlite3_libversion_number(), 3030000); }

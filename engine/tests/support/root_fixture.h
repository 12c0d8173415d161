// A sync index with one registered root folder in a temporary folder, for the scanner and watcher
// tests, plus small helpers to lay out files and to wait for work done on other threads.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "engine/index/database.h"
#include "support/index_fixture.h"
#include "support/test_support.h"

namespace pelmar::testing {

class RootFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(root());
        add_root("r1", root().string());
    }

    std::filesystem::path database_path() const { return m_temp / "index" / "pelmar-index.sqlite3"; }
    std::filesystem::path root() const { return m_temp / "root"; }
    const TempFolder& temp() const { return m_temp; }
    database::Connection open() const { return database::open_index(database_path()); }

    void add_root(const std::string& id, const std::string& path, bool enabled = true) {
        auto connection = open();
        insert_row(connection, "sync_roots",
                   {{"id", id},
                    {"path", path},
                    {"enabled", std::int64_t{enabled ? 1 : 0}},
                    {"created_at_ms", database::now_ms()},
                    {"updated_at_ms", database::now_ms()}});
    }

    // Writes `content` to root()/relative, making the folders on the way.
    std::filesystem::path write(const std::string& relative, const std::string& content = "x") const {
        const auto path = root() / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    std::int64_t count(const std::string& sql) const {
        auto connection = open();
        return query_int(connection, sql);
    }
    std::string text(const std::string& sql) const {
        auto connection = open();
        return query_text(connection, sql);
    }

  private:
    TempFolder m_temp;
};

}  // namespace pelmar::testing

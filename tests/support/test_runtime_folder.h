// A runtime folder (XDG_RUNTIME_DIR) of the test program's own. Without one, Qt falls back to a
// shared folder in the system's temporary folder, warns about it and leaves it behind; with the
// user's own, tests would put sockets and locks among the desktop session's. The folder is made
// before the program's Qt application and removed after its last test.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace pelmar::testing {

class TestRuntimeFolder {
  public:
    // Makes an owner-only folder and points XDG_RUNTIME_DIR at it; the second call keeps the first
    // folder. A folder that cannot be made fails the program at once: every later failure would
    // otherwise be a puzzle about Qt's fallback.
    static void ensure() {
        std::string& path = current();
        if (!path.empty()) {
            return;
        }
        std::error_code error;
        std::filesystem::path base = std::filesystem::temp_directory_path(error);
        if (error) {
            base = "/tmp";
        }
        std::string pattern = (base / "pelmar-test-runtime-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {  // mkdtemp makes it 0700, as Qt requires
            std::perror("cannot make the test runtime folder");
            std::abort();
        }
        path = pattern;
        ::setenv("XDG_RUNTIME_DIR", path.c_str(), 1);
    }

    // Removes the folder with whatever is left in it; nothing when none was made.
    static void remove() {
        std::string& path = current();
        if (path.empty()) {
            return;
        }
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
        ::unsetenv("XDG_RUNTIME_DIR");
        path.clear();
    }

  private:
    static std::string& current() {
        static std::string path;
        return path;
    }
};

// Removes the folder after the last test of every program that includes this header.
class TestRuntimeFolderEnvironment : public ::testing::Environment {
  public:
    void TearDown() override { TestRuntimeFolder::remove(); }
};

inline ::testing::Environment* const testRuntimeFolderEnvironment =
    ::testing::AddGlobalTestEnvironment(new TestRuntimeFolderEnvironment);

}  // namespace pelmar::testing

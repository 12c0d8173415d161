/*
 * Exercises the scanner: glob matching and its compile errors, media types by extension,
 * whole-file hashing, and scan_root over a real temporary root and index. Each scan test inserts a
 * running scan_jobs row, calls scan_root with the index path, root id r1 and that job id, then
 * reads local_files, local_directories, scan_errors and scan_jobs back through fresh connections.
 * Scans share one index within a test, so tests chain them to check hash reuse, row identity, the
 * sweeping of vanished entries and which rows a rescan writes. The permission test forks and drops
 * to an unprivileged user when run as root.
 */
#include "engine/scan/scanner.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/support/paths.h"
#include "engine/watch/watcher.h"
#include "support/root_fixture.h"
#include "support/test_support.h"

namespace pelmar::scanner {
namespace {

namespace fs = std::filesystem;
using testing::RootFixture;

// ---------------------------------------------------------------------------------------------------
// Glob patterns

struct GlobCase {
    const char* pattern;
    const char* path;
    // Whether the whole path matches the pattern.
    bool matches;
};

TEST(GlobTest, MatchesWholeRelativePathsCaseSensitively) {
    const GlobCase cases[] = {
        // "**/" also matches at the top; case counts
        {"**/Thumbs.db", "Thumbs.db", true},
        {"**/Thumbs.db", "a/b/Thumbs.db", true},
        {"**/Thumbs.db", "thumbs.db", false},
        {"**/Thumbs.db", "aThumbs.db", false},
        {"**/Thumbs.db", "Thumbs.db/x", false},
        // a bare name is one top-level entry
        {"build", "build", true},
        {"build", "a/build", false},
        {"**/build", "a/build", true},
        // "*" and "?" cross "/"
        {"*.tmp", "a/b/c.tmp", true},
        {"*.tmp", "c.tmp.x", false},
        {"a?c", "a/c", true},
        {"a**b", "a/x/b", true},
        // folder contents
        {"**/.git/**", ".git/x", true},
        {"**/.git/**", "a/.git/x/y", true},
        {"**/.git/**", ".git", false},
        {"**/.git/**", "a/.gitx/y", false},
        {"a/**", "a/x/y", true},
        {"a/**", "a", false},
        {"a/**/b", "a/b", true},
        {"a/**/b", "a/x/y/b", true},
        {"a/**/b", "ab", false},
        {"**", "any/thing", true},
        // classes
        {"[abc].txt", "b.txt", true},
        {"[!abc].txt", "d.txt", true},
        {"[^abc].txt", "a.txt", false},
        {"[a-c]x", "bx", true},
        {"[a-c]x", "dx", false},
        {"[]]", "]", true},
        {"[a-]", "-", true},
        {"a[!b]c", "a/c", true},
        // alternatives
        {"*.{jpg,png}", "a/b.png", true},
        {"*.{jpg,png}", "b.gif", false},
        {"{a,b/c}/x", "b/c/x", true},
        // "\" is an ordinary character
        {"a\\b", "a\\b", true},
        {"a\\*", "a\\xyz", true},
        {"a\\*", "a*", false},
        // characters, not bytes
        {"?", "é", true},
        {"Été/*", "Été/ß", true},
        {"Été/*", "été/ß", false},
    };
    // Each pattern is compiled afresh per case; a mismatch prints pattern and path.
    for (const auto& c : cases) {
        EXPECT_EQ(Glob::compile(c.pattern).matches(c.path), c.matches) << c.pattern << " vs " << c.path;
    }
}

TEST(GlobTest, RefusesPatternsThatDoNotCompile) {
    // Each pattern is paired with a fragment the GlobError text must contain; it is found by
    // substring, so the message may say more.
    const std::pair<const char*, const char*> cases[] = {
        {"[", "unclosed character class"},
        {"a/[b", "unclosed character class"},
        {"*.{jpg,png", "unclosed alternative group"},
        {"{a,{b}}", "cannot be nested"},
        {"[z-a]", "invalid character range 'z-a'"},
    };
    for (const auto& [pattern, reason] : cases) {
        // ADD_FAILURE instead of FAIL, so the loop goes on to the other patterns.
        try {
            Glob::compile(pattern);
            ADD_FAILURE() << pattern << " compiled";
        } catch (const GlobError& error) {
            EXPECT_NE(std::string(error.what()).find(reason), std::string::npos)
                << pattern << ": " << error.what();
        }
    }
}

// ---------------------------------------------------------------------------------------------------
// Media types

TEST(MimeTest, TakesTheTypeOfTheLastExtension) {
    // Only the text after the last dot of the last component counts, and its case is ignored; a
    // leading dot, a trailing dot, a dot only in a folder name or an unknown extension give
    // application/octet-stream.
    const std::pair<const char*, const char*> cases[] = {
        {"a/photo.JPG", "image/jpeg"},
        {"archive.tar.gz", "application/gzip"},
        {"notes.md", "text/markdown"},
        {"README", "application/octet-stream"},
        {".profile", "application/octet-stream"},
        {"trailing.", "application/octet-stream"},
        {"a.b/c", "application/octet-stream"},
        {"x.unknownext", "application/octet-stream"},
    };
    for (const auto& [path, type] : cases) {
        EXPECT_EQ(mime_type_for(path), type) << path;
    }
}

// ---------------------------------------------------------------------------------------------------
// Content hash

using testing::b3sum;

// The hash tests need only the fixture's temporary root.
class HashFileTest : public RootFixture {};

// The read loop ends early once a short read reaches the size the file was opened with; every size
// around the buffer's edges must still hash whole.
TEST_F(HashFileTest, HashesWholeFilesThroughAnyBufferSize) {
    // Sizes sit at zero and just below, at and above multiples of the buffer sizes 7 and 8 and of
    // 1024.
    const std::size_t sizes[] = {0, 1, 6, 7, 8, 13, 14, 15, 1024, 1025, 3 * 1024 + 5};
    const std::size_t buffers[] = {1, 7, 8, 4096};
    for (const std::size_t size : sizes) {
        std::string content(size, '\0');
        for (std::size_t i = 0; i < size; ++i) {
            // Byte i is 'a' + (i * 7) % 26, so 0, 1, 2 give a, h, o; the content does not repeat
            // with a short period.
            content[i] = static_cast<char>('a' + i * 7 % 26);
        }
        const auto file = write("sized/" + std::to_string(size) + ".bin", content);
        // b3sum from the test support gives the reference hash to compare with.
        const std::string expected = b3sum(file);
        // First through hash_file's own buffer, then through each buffer size the caller passes.
        EXPECT_EQ(hash_file(file), expected) << size;
        for (const std::size_t buffer_size : buffers) {
            std::vector<std::uint8_t> buffer(buffer_size);
            EXPECT_EQ(hash_file(file, buffer), expected) << size << " bytes through " << buffer_size;
        }
    }
}

TEST_F(HashFileTest, RefusesWhatIsNotARegularFile) {
    // A FIFO, the root folder and a missing path each must raise system_error instead of being
    // hashed.
    const fs::path fifo = root() / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::vector<std::uint8_t> buffer(64);
    for (const fs::path& path : {fifo, root(), root() / "missing"}) {
        EXPECT_THROW(hash_file(path, buffer), std::system_error) << path;
    }
}

// ---------------------------------------------------------------------------------------------------
// Scans

class ScanTest : public RootFixture {
  protected:
    // Creates a running job and scans under it; the scan's error text when it fails.
    std::optional<std::string> scan() {
        // Job ids are numbered per fixture, so each scan gets its own job row and its own
        // scan_errors.
        job_id = "queued_job-" + std::to_string(++m_jobs);
        {
            // This connection closes at the end of the block, before scan_root opens the index
            // itself.
            auto connection = open();
            testing::insert_row(connection, "scan_jobs",
                                {{"id", job_id},
                                 {"root_id", "r1"},
                                 {"status", "running"},
                                 {"phase", "startup"},
                                 {"started_at_ms", database::now_ms()}});
        }
        // Any exception becomes its message, so tests compare a failure as an optional string.
        try {
            scan_root(database_path(), "r1", job_id);
            return std::nullopt;
        } catch (const std::exception& error) {
            return error.what();
        }
    }

    // Collects the first column of every row into a set: duplicates collapse and row order is
    // lost.
    std::set<std::string> column_set(const std::string& sql) const {
        auto connection = open();
        auto query = connection.prepare(sql);
        std::set<std::string> values;
        while (query.step()) {
            values.insert(query.text(0));
        }
        return values;
    }
    std::set<std::string> files() const { return column_set("SELECT relative_path FROM local_files"); }
    std::set<std::string> folders() const {
        return column_set("SELECT relative_path FROM local_directories");
    }
    // Errors of the latest scan job only, keyed by their path and giving the error code.
    std::map<std::string, std::string> errors() const {
        auto connection = open();
        auto query =
            connection.prepare("SELECT relative_path, error_code FROM scan_errors WHERE scan_job_id = ?1");
        query.bind(1, job_id);
        std::map<std::string, std::string> result;
        while (query.step()) {
            result[query.text(0)] = query.text(1);
        }
        return result;
    }
    std::string hash_of(const std::string& relative) const {
        return text("SELECT blake3_hash FROM local_files WHERE relative_path = '" + relative + "'");
    }
    std::string job(const std::string& column) const {
        return text("SELECT " + column + " FROM scan_jobs WHERE id = '" + job_id + "'");
    }
    std::int64_t job_count(const std::string& column) const {
        return count("SELECT " + column + " FROM scan_jobs WHERE id = '" + job_id + "'");
    }

    // Id of the latest scan job, read by job(), job_count() and errors().
    std::string job_id;

  private:
    // Count of scans so far in this test, used only to number job ids.
    int m_jobs = 0;
};

TEST_F(ScanTest, IndexesTheTreeWithItsExclusionsLinksAndHashes) {
    write("a/b.txt", "hello");
    write("a/nested/deep/c.md", "# title");
    write("empty.bin", "");
    write("big.dat", std::string((1 << 20) + 1, 'z'));  // crosses the 1 MiB read block
    write("été/ÄÖ.txt", "umlaut");
    write(".git/config", "x");
    write("a/.git/HEAD", "x");
    // The exclusions are case sensitive: Thumbs.db and desktop.ini are left out, thumbs.db and
    // Desktop.ini are indexed.
    write("Thumbs.db", "x");
    write("thumbs.db", "kept");
    write("desktop.ini", "x");
    write("Desktop.ini", "kept");
    // The reserved trash folder is left out at the top whatever its case; the same name deeper
    // down is an ordinary folder.
    write(".PELMAR-trash/z", "reserved");
    write("a/.pelmar-trash/w", "not reserved below the top");
    // Links to a file and to a folder are not followed, and each is reported as an error.
    fs::create_symlink(root() / "a" / "b.txt", root() / "link");
    fs::create_directory_symlink(root() / "a", root() / "linkdir");

    ASSERT_EQ(scan(), std::nullopt);

    const std::set<std::string> expected_files = {"a/b.txt",     "a/nested/deep/c.md", "empty.bin",
                                                  "big.dat",     "été/ÄÖ.txt",         "thumbs.db",
                                                  "Desktop.ini", "a/.pelmar-trash/w"};
    EXPECT_EQ(files(), expected_files);
    // The .git folders, the top trash folder and the links leave no folder rows.
    EXPECT_EQ(folders(), (std::set<std::string>{"a", "a/nested", "a/nested/deep", "été", "a/.pelmar-trash"}));
    for (const auto& file : expected_files) {
        EXPECT_EQ(hash_of(file), b3sum(root() / file)) << file;
    }
    EXPECT_EQ(text("SELECT mime_type FROM local_files WHERE relative_path = 'a/nested/deep/c.md'"),
              "text/markdown");
    // The path key lowercases the non-ASCII letters as well.
    EXPECT_EQ(text("SELECT path_key FROM local_files WHERE relative_path = 'été/ÄÖ.txt'"), "été/äö.txt");
    struct stat info {};
    ASSERT_EQ(::stat((root() / "a/b.txt").c_str(), &info), 0);
    // modified_at_ms is the stat mtime cut to milliseconds: seconds * 1000 plus nanoseconds /
    // 1,000,000.
    EXPECT_EQ(count("SELECT modified_at_ms FROM local_files WHERE relative_path = 'a/b.txt'"),
              std::int64_t{info.st_mtim.tv_sec} * 1000 + info.st_mtim.tv_nsec / 1000000);

    const std::string root_text = root().string();
    EXPECT_EQ(errors(), (std::map<std::string, std::string>{{root_text + "/link", "symlink_skipped"},
                                                            {root_text + "/linkdir", "symlink_skipped"}}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM scan_errors WHERE message = 'Symbolic links are not followed.'"),
              2);

    // 8 files + 5 folders + 2 links; nothing excluded is counted
    EXPECT_EQ(job("status"), "completed");
    EXPECT_EQ(job("phase"), "completed");
    EXPECT_EQ(job_count("total_entries"), 15);
    EXPECT_EQ(job_count("processed_entries"), 15);
    EXPECT_EQ(job_count("file_count"), 8);
    EXPECT_EQ(job_count("directory_count"), 5);
    EXPECT_EQ(job_count("error_count"), 2);
    // Sizes in the order of expected_files: 5 for hello, 7 for "# title", 0, 1 MiB + 1, 6 for
    // umlaut, 4 and 4 for the two "kept", 26 for the text of the lower trash file.
    const std::int64_t total_size = 5 + 7 + 0 + (1 << 20) + 1 + 6 + 4 + 4 + 26;
    EXPECT_EQ(job_count("total_size"), total_size);
    // After a successful scan the root is idle again and holds the job's counters.
    EXPECT_EQ(text("SELECT status FROM sync_roots WHERE id = 'r1'"), "idle");
    EXPECT_EQ(count("SELECT file_count FROM sync_roots WHERE id = 'r1'"), 8);
    EXPECT_EQ(count("SELECT total_size FROM sync_roots WHERE id = 'r1'"), total_size);
    EXPECT_EQ(count("SELECT error_count FROM sync_roots WHERE id = 'r1'"), 2);
    EXPECT_EQ(count("SELECT last_scan_at_ms IS NOT NULL FROM sync_roots WHERE id = 'r1'"), 1);
}

TEST_F(ScanTest, RescanReusesUnchangedHashesKeepsRowIdentityAndSweepsWhatIsGone) {
    const auto same = write("same.txt", "aaaa");
    const auto touched = write("touched.txt", "bbbb");
    write("gone/file.txt", "cccc");
    ASSERT_EQ(scan(), std::nullopt);
    const std::string same_hash = hash_of("same.txt");
    {
        auto connection = open();
        // Fields the scan does not own, item id and version, must outlive a rescan; the deleted
        // mark must be cleared because the file is still there.
        connection.exec(
            "UPDATE local_files SET sync_item_id = 'item-1', version = 3, deleted_at_ms = 1 "
            "WHERE relative_path = 'same.txt'");
    }

    // Same size and time: the stored hash stands even though the content changed.
    struct stat before {};
    ASSERT_EQ(::stat(same.c_str(), &before), 0);
    // The content changes but keeps its 4 bytes, and the old times are put back below.
    std::ofstream(same, std::ios::binary) << "AAAA";
    // utimensat takes the access time and then the modification time; putting both back hides the
    // write.
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, same.c_str(), times, 0), 0);
    // Same size, newer time: hashed again.
    std::ofstream(touched, std::ios::binary) << "BBBB";
    // A modification time 10 seconds later makes the scan hash the file again.
    const timespec later[2] = {{before.st_mtim.tv_sec + 10, 0}, {before.st_mtim.tv_sec + 10, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, touched.c_str(), later, 0), 0);
    fs::remove_all(root() / "gone");

    ASSERT_EQ(scan(), std::nullopt);
    // The stale hash stands, so a file with the same size and time is not read again.
    EXPECT_EQ(hash_of("same.txt"), same_hash);
    EXPECT_EQ(hash_of("touched.txt"), b3sum(touched));
    EXPECT_EQ(text("SELECT sync_item_id || '/' || version || '/' || COALESCE(deleted_at_ms, 'live') "
                   "FROM local_files WHERE relative_path = 'same.txt'"),
              "item-1/3/live");
    EXPECT_EQ(files(), (std::set<std::string>{"same.txt", "touched.txt"}));
    // The gone folder and its file are swept, and no other folder was ever there.
    EXPECT_TRUE(folders().empty());
}

TEST_F(ScanTest, EmptyRootSweepsEveryRowAndCompletes) {
    write("a/x.txt");
    ASSERT_EQ(scan(), std::nullopt);
    fs::remove_all(root() / "a");

    // With nothing left to list, the scan still completes and sweeps every row.
    ASSERT_EQ(scan(), std::nullopt);
    EXPECT_TRUE(files().empty());
    EXPECT_TRUE(folders().empty());
    EXPECT_EQ(job("status"), "completed");
    // The counters are summed; a sum of 0 means each is 0, as none can be negative.
    EXPECT_EQ(job_count("total_entries + processed_entries + file_count + error_count"), 0);
    EXPECT_EQ(count("SELECT file_count + total_size + error_count FROM sync_roots WHERE id = 'r1'"), 0);
}

TEST_F(ScanTest, IgnoreRulesApplyPerRootAndToAllRoots) {
    // A second root, whose own rule must not reach r1.
    add_root("r2", (temp() / "other").string());
    {
        auto connection = open();
        // A NULL root_id applies to every root; enabled 0 switches the *.log rule off; the *.md
        // rule belongs to r2 only.
        const testing::Row rules[] = {
            {{"root_id", nullptr}, {"pattern", "*.tmp"}},
            {{"root_id", "r1"}, {"pattern", "build"}},
            {{"root_id", "r1"}, {"pattern", "**/cache"}},
            {{"root_id", "r1"}, {"pattern", "*.log"}, {"enabled", std::int64_t{0}}},
            {{"root_id", "r2"}, {"pattern", "*.md"}},
        };
        for (const auto& rule : rules) {
            testing::insert_row(connection, "ignore_rules", rule);
        }
    }
    for (const char* name :
         {"x.tmp", "a/b/c.tmp", "build/x", "a/build/y", "cache/z", "a/cache/w", "n.log", "k.md"}) {
        write(name);
    }
    ASSERT_EQ(scan(), std::nullopt);
    EXPECT_EQ(files(), (std::set<std::string>{"a/build/y", "n.log", "k.md"}));
    // Excluded folders get no row, while a/b stays though its only file was excluded.
    EXPECT_EQ(folders(), (std::set<std::string>{"a", "a/b", "a/build"}));
}

TEST_F(ScanTest, InvalidIgnoreRuleEndsTheScanBeforeAnythingChanges) {
    write("kept.txt");
    ASSERT_EQ(scan(), std::nullopt);
    // The file is gone from disk, so a sweep would drop its row; it must stay.
    fs::remove(root() / "kept.txt");
    {
        auto connection = open();
        testing::insert_row(connection, "ignore_rules", {{"root_id", "r1"}, {"pattern", "["}});
    }
    const auto error = scan();
    ASSERT_TRUE(error.has_value());
    // rfind from position 0 checks that the message begins with this prefix.
    EXPECT_EQ(error->rfind("Invalid ignore rule '[': ", 0), 0u) << *error;
    // The job row is left as it was inserted and the root's status is not changed.
    EXPECT_EQ(job("status") + "/" + job("phase"), "running/startup");
    EXPECT_EQ(text("SELECT status FROM sync_roots WHERE id = 'r1'"), "idle");
    EXPECT_EQ(files(), std::set<std::string>{"kept.txt"});
}

TEST_F(ScanTest, AsciiCaseCollisionIsReportedAndNotIndexed) {
    write("Report.txt", "one");
    write("report.txt", "two");
    ASSERT_EQ(scan(), std::nullopt);
    // Whichever the listing gives first gets the row; the other one is the collision.
    const auto indexed = files();
    ASSERT_EQ(indexed.size(), 1u);
    // The one indexed spelling decides which name is the collision.
    const std::string other = *indexed.begin() == "Report.txt" ? "report.txt" : "Report.txt";
    EXPECT_EQ(errors(), (std::map<std::string, std::string>{{(root() / other).string(), "case_collision"}}));
    EXPECT_EQ(
        count("SELECT COUNT(*) FROM scan_errors WHERE message = 'Another path differs only by letter case.'"),
        1);

    // A rename that only changes case: reported once, swept, then indexed under the new name.
    fs::remove(root() / "report.txt");
    fs::remove(root() / "Report.txt");
    write(other == "report.txt" ? "report.txt" : "Report.txt", "renamed");
    ASSERT_EQ(scan(), std::nullopt);
    // The first rescan reports the new spelling against the old row, which it sweeps; only the
    // second rescan indexes the file under its new name.
    EXPECT_TRUE(files().empty());
    ASSERT_EQ(scan(), std::nullopt);
    EXPECT_EQ(files(), std::set<std::string>{other});
}

TEST_F(ScanTest, NamesDifferingOnlyInNonAsciiCaseShareOneRowWithoutError) {
    write("Ä.txt", "upper");
    write("ä.txt", "lower");
    ASSERT_EQ(scan(), std::nullopt);
    // The two names share one key, so they share one row and no collision is reported, unlike the
    // ASCII case above.
    EXPECT_EQ(count("SELECT COUNT(*) FROM local_files WHERE path_key = 'ä.txt'"), 1);
    EXPECT_TRUE(errors().empty());
}

TEST_F(ScanTest, UnlistableRootFailsWithoutSweepingAnything) {
    write("a/x.txt");
    ASSERT_EQ(scan(), std::nullopt);
    const auto moved = temp() / "unmounted";
    // Moving the root folder away leaves a path that cannot be listed.
    fs::rename(root(), moved);

    const auto error = scan();
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->find(root().string()), std::string::npos) << *error;
    // The earlier rows all stay: a root that cannot be listed is not taken for an empty one.
    EXPECT_EQ(files(), std::set<std::string>{"a/x.txt"});
    EXPECT_EQ(folders(), std::set<std::string>{"a"});
    EXPECT_EQ(errors(), (std::map<std::string, std::string>{{root().string(), "access_denied"}}));
    EXPECT_EQ(job("status"), "running");  // the scan job's owner (the reconcile) marks it failed
}

// Runs `body` as an unprivileged user when the tests run as root, so that permissions bite.
bool run_unprivileged(const fs::path& shared_folder, const std::function<void()>& body) {
    // Without root rights permissions already apply, so the body runs in this process.
    if (::geteuid() != 0) {
        body();
        return true;
    }
    // The other user must reach the index and the root.
    for (const auto& entry : fs::recursive_directory_iterator(shared_folder)) {
        if (entry.is_regular_file() && entry.path().parent_path().filename() == "index") {
            fs::permissions(entry.path(), fs::perms::all & ~fs::perms::owner_exec & ~fs::perms::group_exec &
                                              ~fs::perms::others_exec);
        }
    }
    // The shared folder is made readable and traversable for others, and its index folder fully
    // open to all.
    fs::permissions(shared_folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(shared_folder / "index", fs::perms::all);
    // The child drops supplementary groups, then its group, then its user; setuid comes last
    // because after it setgid would no longer be allowed, and any failure exits with 2.
    const pid_t child = ::fork();
    if (child == 0) {
        constexpr uid_t nobody = 65534;
        if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) {
            ::_exit(2);
        }
        // Any exception exits with 1; _exit ends the child without running the parent's exit
        // handlers or static destructors.
        try {
            body();
        } catch (...) {
            ::_exit(1);
        }
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // True only for a normal exit with status 0.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(ScanTest, WhatCannotBeReadThisTimeKeepsItsRows) {
    write("secret.txt", "old content");
    write("locked/inner/deep.txt", "inside");
    write("open.txt", "fine");
    ASSERT_EQ(scan(), std::nullopt);
    const std::string old_hash = hash_of("secret.txt");

    // The new content has another size, so the scan tries to hash it again and cannot read it.
    write("secret.txt", "new content that nobody may read");
    fs::permissions(root() / "secret.txt", fs::perms::none);
    fs::permissions(root() / "locked", fs::perms::none);
    // scan() is bypassed here, so the job row is inserted by hand under a fixed id.
    job_id = "queued_unprivileged";
    {
        auto connection = open();
        testing::insert_row(connection, "scan_jobs",
                            {{"id", job_id}, {"root_id", "r1"}, {"status", "running"}, {"phase", "startup"}});
    }
    // When run as root, scan_root runs in the child that dropped its rights.
    const bool scanned = run_unprivileged(temp().path(), [&] { scan_root(database_path(), "r1", job_id); });
    // The locked folder is opened again before the assertions, so the fixture can remove it.
    fs::permissions(root() / "locked", fs::perms::owner_all);
    ASSERT_TRUE(scanned);

    const auto problems = errors();
    if (problems.empty()) {
        GTEST_SKIP() << "permissions do not restrict this user";
    }
    EXPECT_EQ(problems,
              (std::map<std::string, std::string>{{(root() / "secret.txt").string(), "hash_failed"},
                                                  {(root() / "locked").string(), "access_denied"}}));
    EXPECT_EQ(job("status"), "completed");
    // The unreadable file and everything under the unlistable folder keep their rows, and the job
    // still completes.
    EXPECT_EQ(files(), (std::set<std::string>{"secret.txt", "locked/inner/deep.txt", "open.txt"}));
    EXPECT_EQ(folders(), (std::set<std::string>{"locked", "locked/inner"}));
    // The row keeps the hash from before, since the new content could not be read.
    EXPECT_EQ(hash_of("secret.txt"), old_hash);
}

TEST_F(ScanTest, RescanOfUnchangedFilesLeavesTheRowsAFullRewriteWouldLeave) {
    // Each file's row is made stale in one column the scan owns, while size and time still match.
    const std::vector<std::pair<std::string, std::string>> stale = {
        {"created.txt", "created_at_ms = 12345"},
        {"hidden.txt", "is_hidden = 1"},
        {"typed.txt", "mime_type = 'application/x-stale'"},
        {"deleted.txt", "deleted_at_ms = 7"},
        {"untouched.txt", ""},
    };
    for (const auto& [name, change] : stale) {
        write(name, "content of " + name);
    }
    ASSERT_EQ(scan(), std::nullopt);
    // Every column the scan owns, joined into one string per row, with '-' or 'live' for NULL, so
    // whole rows can be compared as sets.
    const std::string rows_sql =
        "SELECT id || '|' || relative_path || '|' || size_bytes || '|' || COALESCE(modified_at_ms, '-') || "
        "'|' || COALESCE(created_at_ms, '-') || '|' || mime_type || '|' || blake3_hash || '|' || is_hidden "
        "|| "
        "'|' || COALESCE(deleted_at_ms, 'live') FROM local_files";
    const std::set<std::string> scanned = column_set(rows_sql);
    {
        auto connection = open();
        for (const auto& [name, change] : stale) {
            if (!change.empty()) {
                connection.exec("UPDATE local_files SET " + change + " WHERE relative_path = '" + name + "'");
            }
        }
    }
    // Checks the updates above really changed the rows before the rescan.
    ASSERT_NE(column_set(rows_sql), scanned);

    const std::string first_job = job_id;
    ASSERT_EQ(scan(), std::nullopt);
    EXPECT_EQ(column_set(rows_sql), scanned);
    // The stale rows were written again; the untouched one was not written at all.
    EXPECT_EQ(count("SELECT COUNT(*) FROM local_files WHERE last_seen_job_id = '" + job_id + "'"),
              static_cast<std::int64_t>(stale.size()) - 1);
    EXPECT_EQ(text("SELECT last_seen_job_id FROM local_files WHERE relative_path = 'untouched.txt'"),
              first_job);
    // The job still counts all 5 files, written or not.
    EXPECT_EQ(job_count("file_count"), static_cast<std::int64_t>(stale.size()));
}

// An unchanged rescan writes no row of the index; a rescan after changes writes the changed rows only,
// and still sweeps what is gone, also among rows that earlier rescans left unwritten.
TEST_F(ScanTest, RescanWritesOnlyTheRowsOfWhatChanged) {
    for (const char* name : {"a/one.txt", "a/two.txt", "b/three.txt", "b/inner/four.txt"}) {
        write(name, std::string("content of ") + name);
    }
    ASSERT_EQ(scan(), std::nullopt);
    {
        auto connection = open();
        // Triggers record each insert, update and delete on both index tables, so the test sees
        // exactly which rows a rescan writes.
        connection.exec(
            "CREATE TABLE index_writes (what TEXT); "
            "CREATE TRIGGER files_inserted AFTER INSERT ON local_files BEGIN "
            "INSERT INTO index_writes VALUES ('insert ' || new.relative_path); END; "
            "CREATE TRIGGER files_updated AFTER UPDATE ON local_files BEGIN "
            "INSERT INTO index_writes VALUES ('update ' || new.relative_path); END; "
            "CREATE TRIGGER files_deleted AFTER DELETE ON local_files BEGIN "
            "INSERT INTO index_writes VALUES ('delete ' || old.relative_path); END; "
            "CREATE TRIGGER folders_inserted AFTER INSERT ON local_directories BEGIN "
            "INSERT INTO index_writes VALUES ('insert ' || new.relative_path); END; "
            "CREATE TRIGGER folders_updated AFTER UPDATE ON local_directories BEGIN "
            "INSERT INTO index_writes VALUES ('update ' || new.relative_path); END; "
            "CREATE TRIGGER folders_deleted AFTER DELETE ON local_directories BEGIN "
            "INSERT INTO index_writes VALUES ('delete ' || old.relative_path); END;");
    }
    // Returns the writes recorded so far and clears them for the next scan.
    const auto writes = [&] {
        const auto found = column_set("SELECT what FROM index_writes");
        open().exec("DELETE FROM index_writes");
        return found;
    };

    ASSERT_EQ(scan(), std::nullopt);
    // An unchanged rescan writes nothing yet still counts 4 files and 3 folders: a, b and b/inner.
    EXPECT_EQ(writes(), std::set<std::string>{});
    EXPECT_EQ(job_count("file_count"), 4);
    EXPECT_EQ(job_count("directory_count"), 3);

    // Longer content changes the size, so only this file's row is updated.
    write("a/two.txt", "a longer content of a/two.txt");
    write("c/five.txt", "new");
    fs::remove(root() / "b" / "inner" / "four.txt");
    fs::remove(root() / "b" / "inner");
    ASSERT_EQ(scan(), std::nullopt);
    EXPECT_EQ(writes(), (std::set<std::string>{"update a/two.txt", "insert c", "insert c/five.txt",
                                               "delete b/inner", "delete b/inner/four.txt"}));
    EXPECT_EQ(files(), (std::set<std::string>{"a/one.txt", "a/two.txt", "b/three.txt", "c/five.txt"}));
    EXPECT_EQ(folders(), (std::set<std::string>{"a", "b", "c"}));

    // The rows of a were left unwritten by the rescans before, and they are swept all the same.
    fs::remove_all(root() / "a");
    ASSERT_EQ(scan(), std::nullopt);
    EXPECT_EQ(writes(), (std::set<std::string>{"delete a", "delete a/one.txt", "delete a/two.txt"}));
    EXPECT_EQ(files(), (std::set<std::string>{"b/three.txt", "c/five.txt"}));
}

TEST_F(ScanTest, AnotherConnectionSeesProgressAndIndexedFilesWhileALargeScanRuns) {
    // 20 folders of 1000 files each: 20 + 20,000 = 20,020 entries.
    constexpr int folders = 20;
    constexpr int files_per_folder = 1000;
    for (int folder = 0; folder < folders; ++folder) {
        const fs::path path = root() / ("d" + std::to_string(folder));
        fs::create_directories(path);
        for (int file = 0; file < files_per_folder; ++file) {
            std::ofstream(path / ("f" + std::to_string(file)), std::ios::binary) << folder << '/' << file;
        }
    }
    constexpr std::int64_t entries = folders + folders * files_per_folder;

    struct Seen {
        std::int64_t processed;
        std::int64_t files;
    };
    std::vector<Seen> while_running;
    std::atomic<bool> done = false;
    std::optional<std::string> failure;
    // The scan runs in its own thread while this one polls through a second connection.
    std::thread scanner([&] {
        failure = scan();
        done = true;
    });
    {
        auto reader = open();
        // One statement, so that the job row and the file rows come from the same snapshot.
        auto poll = reader.prepare(
            "SELECT (SELECT processed_entries FROM scan_jobs WHERE root_id = 'r1' AND status = 'running' "
            "AND phase = 'indexing'), (SELECT COUNT(*) FROM local_files WHERE root_id = 'r1')");
        while (!done) {
            poll.reset();
            ASSERT_TRUE(poll.step());
            // The first column is NULL unless the job is running in its indexing phase; only those
            // polls are kept.
            if (!poll.is_null(0)) {
                while_running.push_back({poll.int64(0), poll.int64(1)});
            }
            poll.reset();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    scanner.join();
    ASSERT_EQ(failure, std::nullopt);
    EXPECT_EQ(job("status"), "completed");
    EXPECT_EQ(job_count("processed_entries"), entries);

    std::set<std::int64_t> progress_values;
    for (const Seen& seen : while_running) {
        // Only samples taken mid-scan with some files already visible count as progress seen.
        if (seen.processed > 0 && seen.processed < entries && seen.files > 0) {
            progress_values.insert(seen.processed);
        }
        // Progress is written every 25 entries, so it never trails the visible rows by more.
        EXPECT_LE(seen.files, seen.processed + 25) << seen.processed;
    }
    // At least 3 different values in mid-scan show that progress is committed while the scan runs,
    // not only at its end.
    EXPECT_GE(progress_values.size(), 3u) << while_running.size() << " polls while the scan ran";
}

}  // namespace
}  // namespace pelmar::scanner

/*
 * Table-driven checks of the path helpers: containment by folder, by absolute root and by
 * case-folded key; whether a relative path escapes or stays inside a root; splitting, joining and
 * rebasing; stripping a root; reserved folder names; and `checked_relative_path` under local and
 * portable rules. `path_key` lowercasing is checked last. Each table pairs an input with its
 * expected result and labels failures with the input.
 */
#include "engine/support/paths.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace pelmar::paths {
namespace {

// Containment is judged on whole components after resolving "." and "..":
// "/data/root/../other/a.txt" leaves the root, "/data/root/./sub/../a.txt" is inside it, and
// "/data/rooted" is not below "/data/root".
TEST(PathContainment, WholeComponentsAfterLexicalNormalisation) {
    struct Case {
        const char* folder;
        const char* candidate;
        bool strictly;
        bool or_equal;
    };
    const Case cases[] = {
        {"/data/root", "/data/root/a.txt", true, true},
        {"/data/root/", "/data/root/sub/a.txt", true, true},
        {"/data/root", "/data/root", false, true},
        {"/data/root", "/data/root/", false, true},
        {"/data/root", "/data/rooted/a.txt", false, false},
        {"/data/root", "/data/root/../other/a.txt", false, false},
        {"/data/root", "/data/root/./sub/../a.txt", true, true},
        {"/data/root/sub", "/data/root", false, false},
        {"/", "/a", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.folder) + " ~ " + c.candidate);
        EXPECT_EQ(lies_below(c.folder, c.candidate), c.strictly);
        // Equal paths count only under `Containment::below_or_equal`.
        EXPECT_EQ(lies_below(c.folder, c.candidate, Containment::below_or_equal), c.or_equal);
    }
}

TEST(PathContainment, AbsolutePathsCompareWholeComponentsInEitherSeparatorStyle) {
    struct Case {
        std::string path;
        std::string root;
        bool inside;
    };
    // Both separator styles and repeated separators are accepted; the drive letter matches in
    // either case ("D:" in "d:"), but other letters must match exactly. An equal path counts as
    // inside, a relative path never lies in an absolute root, and an empty root contains nothing.
    const std::vector<Case> cases = {
        {"/data/Data/a", "/data/Data", true},
        {"/data/Database/a", "/data/Data", false},
        {"/data/data/a", "/data/Data", false},  // letter case counts
        {"//data///Data/a", "/data/Data/", true},
        {R"(D:\Photos\Trip\a.jpg)", R"(d:\Photos)", true},
        {R"(D:\Photos\Trip\a.jpg)", "D:/Photos/Trip", true},
        {R"(D:\photos\a.jpg)", R"(D:\Photos)", false},
        {"/data/Data", "/data/Data", true},
        {"data/Data/a", "/data/Data", false},
        {"/data", "/data/Data", false},
        {"/anything", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(starts_with_components(c.path, c.root), c.inside) << c.path << " in " << c.root;
    }
}

// The same folder by key may differ in case from the path: rows and peers treat them as one item.
TEST(PathContainment, KeyContainmentFoldsCaseButNotPartialNames) {
    // Case folding covers non-ASCII letters ("Été" in "ÉTÉ") but never lets "Photos2" or "Photo"
    // match "Photos".
    const std::tuple<const char*, const char*, bool> cases[] = {
        {"Photos/Trip/a.jpg", "photos", true},
        {"PHOTOS", "Photos", true},
        {"Photos2/a", "Photos", false},
        {"Photo", "Photos", false},
        {"Été/x", "ÉTÉ", true},
        {"a/b", "a/b/c", false},
    };
    for (const auto& [path, folder, within] : cases) {
        EXPECT_EQ(key_lies_within(path, folder), within) << path << " in " << folder;
    }
}

// A path from a peer is read as a Windows path; a path of this device's own index is a name here.
TEST(PathContainment, PeerPathsEscapeOnDrivePrefixesButLocalNamesDoNot) {
    // "c:x" both escapes a root as a peer path and stays inside as a local name; the empty path
    // does neither, and "a/..b" is an ordinary name, not a parent step.
    const std::tuple<const char*, bool, bool> cases[] = {
        // path, escapes_root, stays_inside_root
        {"a/b", false, true}, {"../a", true, false},  {"a/../../b", true, false}, {"/a", true, false},
        {"c:x", true, true},  {"a/..b", false, true}, {"", false, false},
    };
    for (const auto& [path, escapes, stays] : cases) {
        EXPECT_EQ(escapes_root(path), escapes) << path;
        EXPECT_EQ(stays_inside_root(path), stays) << path;
    }
}

TEST(PathPieces, SplitJoinParentNameAndRebase) {
    EXPECT_EQ(split(""), std::vector<std::string_view>{});
    EXPECT_EQ(split("a"), std::vector<std::string_view>{"a"});
    // Empty pieces are kept: the doubled and the trailing separator each give one empty piece.
    EXPECT_EQ(split("a//b/"), (std::vector<std::string_view>{"a", "", "b", ""}));
    EXPECT_EQ(join("", "a"), "a");
    EXPECT_EQ(join("a/b", "c"), "a/b/c");
    EXPECT_EQ(parent("a/b/c.txt"), "a/b");
    EXPECT_EQ(parent("c.txt"), "");
    EXPECT_EQ(name("a/b/c.txt"), "c.txt");
    EXPECT_EQ(name("c.txt"), "c.txt");
    // Rebasing keeps the moved item's own case below the new folder.
    EXPECT_EQ(rebase("Old/Sub/File.TXT", "old", "New/Place"), "New/Place/Sub/File.TXT");
    // The old folder is matched without regard to case; an empty old folder puts the whole path
    // below the new one.
    EXPECT_EQ(rebase("Old", "old", "New"), "New");
    EXPECT_EQ(rebase("a/b", "", "x"), "x/a/b");
}

TEST(PathPieces, RelativePathRemovesWholeRootComponents) {
    // Unrelated paths, including "/database" against "/data", come back unchanged; backslashes
    // become slashes, and an invalid UTF-8 byte becomes the encoded replacement character U+FFFD.
    const std::tuple<const char*, const char*, std::string> cases[] = {
        {"/data", "/data", ""},
        {"/data", "/data/Photos/a.jpg", "Photos/a.jpg"},
        {"/data/", "/data/a", "a"},
        {"/data", "/database/a", "/database/a"},
        {"/data", "/other/x", "/other/x"},
        {"/data", "/data/a\\b", "a/b"},
        {"/data", "/data/bad\xff.txt", "bad\xEF\xBF\xBD.txt"},
    };
    for (const auto& [root, entry, expected] : cases) {
        EXPECT_EQ(relative_path(root, entry), expected) << root << " | " << entry;
    }
}

TEST(ReservedFolders, ReservedOnlyAsFirstComponent) {
    // Matching folds case and accepts either separator, but only for a whole first component: a
    // leading separator, a deeper position or a longer name such as ".pelmar-trashcan" is not
    // reserved.
    const std::pair<const char*, bool> cases[] = {
        {".PELMAR-TRASH/items/x", true}, {".pelmar-history", true},       {".pelmar-staging/x", true},
        {".pelmar-trash\\x", true},      {"a/.pelmar-trash/x", false},    {".pelmar-trashcan", false},
        {"/.pelmar-trash", false},       {"\\.pelmar-staging\\x", false},
    };
    for (const auto& [path, reserved] : cases) {
        EXPECT_EQ(is_reserved_path(path), reserved) << path;
    }
}

// One check, two rule sets: every name a file here may have, and names that may cross to any device.
TEST(RelativePathCheck, LocalAndPortableRules) {
    struct Case {
        std::string input;
        std::string local;     // the checked path, or the reason
        std::string portable;  // the same under the portable rules
    };
    // 255 bytes is the longest name both rule sets accept; 256 fails only under portable rules,
    // and a 32,769-byte path fails only there too.
    const std::string longest_name(255, 'n');
    const std::string too_long_name(256, 'n');
    const std::string too_long_path(32'769, 'a');
    // Local rules reject a trash folder at any depth while accepting the history folder; portable
    // rules also reject names such as "con.txt" and "Lpt9", yet accept "COM0".
    const std::vector<Case> cases = {
        {"a\\b\\report.txt", "a/b/report.txt", "a/b/report.txt"},
        {".pelmar-history/x", ".pelmar-history/x", ".pelmar-history/x"},
        {"COM0", "COM0", "COM0"},
        {longest_name, longest_name, longest_name},
        {"", "invalid relative path", "invalid relative path"},
        {"/a", "invalid relative path", "invalid relative path"},
        {"\\a", "invalid relative path", "invalid relative path"},
        {std::string("a\0b", 3), "invalid relative path", "invalid relative path"},
        {too_long_path, too_long_path, "invalid relative path"},
        {"../a", "relative path escapes the sync root", "relative path escapes the sync root"},
        {"a/../../b", "relative path escapes the sync root", "relative path escapes the sync root"},
        {"C:a", "relative path escapes the sync root", "relative path escapes the sync root"},
        {"x:\\y", "relative path escapes the sync root", "relative path escapes the sync root"},
        {"x:y", "relative path escapes the sync root", "relative path escapes the sync root"},
        {"a/./b", "a/./b", "unsafe file name"},
        {"a//b", "a//b", "unsafe file name"},
        {"a/", "a/", "unsafe file name"},
        {"ab:c", "ab:c", "unsafe file name"},
        {"a.", "a.", "unsafe file name"},
        {"a ", "a ", "unsafe file name"},
        {"a?b", "a?b", "unsafe file name"},
        {"tab\there", "tab\there", "unsafe file name"},
        {"c1\xC2\x85", "c1\xC2\x85", "unsafe file name"},
        {too_long_name, too_long_name, "unsafe file name"},
        {"con.txt", "con.txt", "reserved sync path"},
        {"Lpt9", "Lpt9", "reserved sync path"},
        {".PELMAR-TRASH/x", "reserved trash path", "reserved sync path"},
        {"a/b/.Pelmar-Trash", "reserved trash path", "reserved sync path"},
    };
    // An `InvalidPath` becomes its message, so success and failure compare against one string.
    const auto outcome = [](const std::string& input, NameRules rules) {
        try {
            return checked_relative_path(input, rules);
        } catch (const InvalidPath& error) {
            return std::string(error.what());
        }
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("input: " + c.input.substr(0, 40));
        EXPECT_EQ(outcome(c.input, NameRules::local), c.local);
        EXPECT_EQ(outcome(c.input, NameRules::portable), c.portable);
    }
    // 32,768 bytes is the longest path that may cross devices.
    std::string longest;
    // Adds 200-byte components while another fits: the loop stops at 32,600 bytes, and 168 't's
    // then make exactly 32,768, with no name over 255.
    while (longest.size() + 200 < 32'768) {
        longest += std::string(199, 's') + "/";
    }
    longest += std::string(32'768 - longest.size(), 't');
    EXPECT_EQ(checked_relative_path(longest, NameRules::portable).size(), 32'768u);
}

TEST(PathKey, FullUnicodeLowerCase) {
    EXPECT_EQ(path_key("Docs/Report.TXT"), "docs/report.txt");
    EXPECT_EQ(path_key("ÄÖÜ/ΣΟΦΙΑ"), "äöü/σοφια");
    // Full lowercasing maps "İ" to "i" plus a combining dot, so a key can be longer in bytes than
    // its path.
    EXPECT_EQ(path_key("İstanbul"), "i̇stanbul");
    EXPECT_EQ(path_key("Photos/ÉTÉ.JPG"), "photos/été.jpg");
}

}  // namespace
}  // namespace pelmar::paths

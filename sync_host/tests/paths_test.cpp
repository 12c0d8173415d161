/*
 * Checks two path helpers through expected results. lies_below compares a folder and a candidate
 * by whole components after resolving "." and ".." lexically. path_key lower-cases the full
 * Unicode text of a path.
 */
#include <gtest/gtest.h>

#include "paths.h"

namespace pelmar::paths {
namespace {

TEST(PathContainment, WholeComponentsAfterLexicalNormalisation) {
    struct Case {
        const char* folder;
        const char* candidate;
        bool strictly;
        bool or_equal;
    };
    // Each case lists both expected answers: strict containment, and containment that also accepts
    // the folder itself. A trailing slash names the same folder, and "/data/rooted" shows that a
    // shared string prefix is not enough.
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
        EXPECT_EQ(lies_below(c.folder, c.candidate, Containment::below_or_equal), c.or_equal);
    }
}

TEST(PathKey, FullUnicodeLowerCase) {
    EXPECT_EQ(path_key("Docs/Report.TXT"), "docs/report.txt");
    EXPECT_EQ(path_key("ÄÖÜ/ΣΟΦΙΑ"), "äöü/σοφια");
    EXPECT_EQ(path_key("İstanbul"), "i̇stanbul");
}

}  // namespace
}  // namespace pelmar::paths

// Files that other devices send in: where an upload is staged and where it may land, and the two-step
// save of an edited file that refuses to overwrite a change made here since the editor read the file.
#include <fstream>

#include "support/core_exchange.h"

namespace pelmar::testing {
namespace {

namespace fs = std::filesystem;

class UploadsTest : public ::testing::Test {
  protected:
    TempFolder temp;
    Device a{temp.path(), "a", "device-a"};

    void SetUp() override {
        a.write("notes/today.md", "first");
        a.scan();
        a.configure("c1");
    }

    json prepare(const std::string& folder, const std::string& name, json resume_key = nullptr) const {
        return a.call("prepareRemoteUpload", {{"rootId", a.root_id()},
                                              {"relativePath", folder},
                                              {"fileName", name},
                                              {"resumeKey", resume_key}});
    }

    std::string version_of(const std::string& file_id) const {
        return a.ok("textProbe",
                    {{"payload", {{"rootId", a.root_id()}, {"fileId", file_id}}}})["fileVersion"];
    }

    json save_payload(const std::string& expected, const std::string& job) const {
        return {{"rootId", a.root_id()},
                {"fileId", "notes\\today.md"},
                {"expectedVersion", expected},
                {"jobId", job},
                {"size", 6}};
    }

    static void write_file(const fs::path& path, const std::string& text) {
        std::ofstream out(path, std::ios::binary);
        out << text;
    }
};

TEST_F(UploadsTest, AnUploadIsStagedInsideTheRootAndLandsOnlyInsideIt) {
    const json keyed = prepare("in/2024", "a.jpg", "resume-1");
    ASSERT_TRUE(keyed["ok"]) << keyed.dump();
    EXPECT_EQ(keyed["data"]["destinationPath"], (a.root() / "in/2024/a.jpg").string());
    const std::string staged = keyed["data"]["temporaryPath"];
    EXPECT_EQ(fs::path(staged).parent_path(), a.root() / ".pelmar-staging");
    EXPECT_EQ(fs::path(staged).filename().string().rfind("upload-", 0), 0u);
    // The same resume key finds the same staged file; none gives a new one each time.
    EXPECT_EQ(prepare("in/2024", "a.jpg", "resume-1")["data"]["temporaryPath"], staged);
    EXPECT_NE(prepare("", "a.jpg")["data"]["temporaryPath"], prepare("", "a.jpg")["data"]["temporaryPath"]);

    struct Case {
        std::string folder;
        std::string name;
        std::string code;
    };
    const std::vector<Case> refused{
        {"", "../escape.txt", "invalid_path"},
        {"", "sub/name.txt", "invalid_path"},
        {"", "sub\\name.txt", "invalid_path"},
        {"../..", "x.txt", "invalid_path"},
        {"in/../../x", "x.txt", "invalid_path"},
        {".pelmar-staging", "x.txt", "invalid_path"},
        {"", "", "invalid_path"},
        // A copy named "." or ".." would name a folder, not a file beside the original.
        {"notes", ".", "invalid_path"},
        {"notes", "..", "invalid_path"},
        {"notes", "today.md", "upload_collision"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.folder + " | " + c.name);
        const json reply = prepare(c.folder, c.name);
        ASSERT_FALSE(reply["ok"]);
        EXPECT_EQ(reply["error"]["code"], c.code);
    }
}

TEST_F(UploadsTest, ATextSaveReplacesTheFileOnlyFromTheVersionTheEditorRead) {
    const std::string before = version_of("notes/today.md");
    EXPECT_EQ(a.error("textPrepareSave", {{"payload", save_payload("stale", "job-1")}}), "text_conflict");

    const json prepared = a.ok("textPrepareSave", {{"payload", save_payload(before, "job-2")}});
    EXPECT_EQ(prepared["destinationPath"], (a.root() / "notes/today.md").string());
    write_file(prepared["temporaryPath"].get<std::string>(), "second");
    // A change made here between the two steps wins: the save is refused and recorded as a conflict.
    a.write("notes/today.md", "changed here");
    const json conflict = a.call("textCompleteSave", {{"payload", save_payload(before, "job-2")},
                                                      {"stagedPath", prepared["temporaryPath"]}});
    ASSERT_FALSE(conflict["ok"]);
    EXPECT_EQ(conflict["error"]["code"], "text_conflict");
    EXPECT_EQ(a.read("notes/today.md"), "changed here");
    EXPECT_EQ(a.count("SELECT COUNT(*) FROM text_conflicts WHERE status = 'unresolved'"), 1);

    const std::string current = version_of("notes/today.md");
    const json again = a.ok("textPrepareSave", {{"payload", save_payload(current, "job-3")}});
    write_file(again["temporaryPath"].get<std::string>(), "third!");
    // Only the staged file of that very save is taken.
    EXPECT_EQ(a.error("textCompleteSave", {{"payload", save_payload(current, "job-3")},
                                           {"stagedPath", (a.root() / "notes/today.md").string()}}),
              "staged_file_invalid");
    const json saved = a.ok("textCompleteSave", {{"payload", save_payload(current, "job-3")},
                                                 {"stagedPath", again["temporaryPath"]}});
    EXPECT_EQ(a.read("notes/today.md"), "third!");
    EXPECT_EQ(saved["fileId"], "notes/today.md");
    EXPECT_EQ(saved["size"], 6);
    EXPECT_EQ(saved["fileVersion"], version_of("notes/today.md"));
    EXPECT_FALSE(fs::exists(again["temporaryPath"].get<std::string>()));
    EXPECT_EQ(a.count("SELECT COUNT(*) FROM text_save_jobs WHERE id = 'job-3' AND status = 'completed'"), 1);

    // The save is a change of this device that reaches its peers.
    Device b{temp.path(), "b", "device-b"};
    b.configure("c1");
    exchange_until_quiet(a, b);
    EXPECT_EQ(b.read("notes/today.md"), "third!");
}

}  // namespace
}  // namespace pelmar::testing

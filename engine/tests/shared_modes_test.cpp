// What travels of a file's permissions and what a device makes of it: owner-only and executable only,
// never more access than the receiving user's own defaults give; and local copies (trash, history,
// placed content) keep the exact permissions of what they copy, whatever the umask.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "engine/history/file_copy.h"
#include "engine/support/file_modes.h"
#include "support/index_fixture.h"

namespace pelmar {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

void write_with_mode(const fs::path& path, mode_t mode) {
    std::ofstream(path) << "content";
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

TEST(SharedModesTest, OnlyOwnerOnlyAndExecutableAreSentAndTheyNeverWidenAccess) {
    testing::TempFolder temp;
    struct Case {
        mode_t sender;  // the entry on the sending device
        bool directory;
        std::optional<int> sent;  // what goes on the wire
        mode_t local;             // what the receiver created, from its umask
        mode_t placed;            // after the sent bits are applied
    };
    const Case cases[] = {
        {0600, false, 0600, 0644, 0600},         {0644, false, std::nullopt, 0644, 0644},
        {0640, false, std::nullopt, 0644, 0644}, {0755, false, 0755, 0644, 0755},
        {0700, false, 0700, 0644, 0700},         {0700, false, 0700, 0640, 0700},
        {0711, false, 0711, 0640, 0750},  // executable where readable here, no further
        {0755, false, 0755, 0600, 0700},  // a stricter receiver stays strict
        {0700, true, 0700, 0755, 0700},          {0755, true, std::nullopt, 0755, 0755},
        {0711, true, std::nullopt, 0755, 0755},  // a folder's x bits are no news
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.sender) + (c.directory ? " folder" : " file"));
        const fs::path sender = temp / "sender";
        const fs::path receiver = temp / "receiver";
        fs::remove_all(sender);
        fs::remove_all(receiver);
        if (c.directory) {
            fs::create_directory(sender);
            fs::create_directory(receiver);
            ASSERT_EQ(::chmod(sender.c_str(), c.sender), 0);
            ASSERT_EQ(::chmod(receiver.c_str(), c.local), 0);
        } else {
            write_with_mode(sender, c.sender);
            write_with_mode(receiver, c.local);
        }
        EXPECT_EQ(file_modes::shared_mode(sender), c.sent);
        if (c.sent) {
            EXPECT_TRUE(file_modes::apply_shared_mode(receiver, *c.sent));
        }
        EXPECT_EQ(mode_of(receiver), c.placed);
    }
    // Special bits from a peer are never applied, and a link is neither read nor followed.
    write_with_mode(temp / "plain", 0644);
    EXPECT_TRUE(file_modes::apply_shared_mode(temp / "plain", 07755));
    EXPECT_EQ(mode_of(temp / "plain"), 0755u);
    fs::create_symlink(temp / "plain", temp / "link");
    EXPECT_EQ(file_modes::shared_mode(temp / "link"), std::nullopt);
    EXPECT_FALSE(file_modes::apply_shared_mode(temp / "link", 0600));
    EXPECT_EQ(mode_of(temp / "plain"), 0755u);
}

TEST(SharedModesTest, ACopyKeepsTheModeOfWhatItCopiesWhateverTheUmask) {
    testing::TempFolder temp;
    for (const mode_t mask : {mode_t(022), mode_t(077), mode_t(0)}) {
        const mode_t previous = ::umask(mask);
        for (const mode_t mode : {mode_t(0600), mode_t(0755), mode_t(0644), mode_t(0700)}) {
            SCOPED_TRACE(std::to_string(mask) + " " + std::to_string(mode));
            const fs::path source = temp / "source";
            const fs::path copy = temp / "copy";
            fs::remove(source);
            fs::remove(copy);
            write_with_mode(source, mode);
            file_copy::copy_file_content(source, copy);
            EXPECT_EQ(mode_of(copy), mode);
            file_copy::replace_with_copy(source, temp / "replaced");
            EXPECT_EQ(mode_of(temp / "replaced"), mode);
        }
        ::umask(previous);
    }
}

}  // namespace
}  // namespace pelmar

/*
 * Tests the BLAKE3 hasher under every kernel this CPU supports. The parameterized suite forces
 * each backend in SetUp and clears it in TearDown. It then checks fixed test vectors, compares
 * random files with the b3sum program, and checks that splitting the input across update calls
 * never changes the digest. A separate, unparameterized test checks that hash_file_hex reports
 * unreadable paths as std::system_error with the matching code. TempDir supplies a scratch
 * directory that is removed with its contents when it goes out of scope.
 */
#include "engine/blake3/blake3.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace pelmar::blake3 {
// Failure messages name the kernel.
void PrintTo(Backend backend, std::ostream* out) {
    *out << backend_name(backend);
}
}  // namespace pelmar::blake3

namespace fs = std::filesystem;
namespace blake3 = pelmar::blake3;

namespace {

// The input of the published test vectors: byte i is i % 251.
std::string pattern(std::size_t size) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        data[i] = static_cast<char>(i % 251);
    }
    return data;
}

using pelmar::testing::b3sum;
using pelmar::testing::random_bytes;

class TempDir {
  public:
    // mkdtemp replaces the trailing XXXXXX in place, so the pattern is held in a mutable string
    // and copied to m_path only after it succeeds.
    TempDir() {
        std::string pattern_path = (fs::temp_directory_path() / "pelmar-blake3-XXXXXX").string();
        if (!::mkdtemp(pattern_path.data())) {
            throw std::system_error(errno, std::generic_category(), "mkdtemp");
        }
        m_path = pattern_path;
    }
    // Removal errors are swallowed so that the destructor never throws during teardown.
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    const fs::path& path() const { return m_path; }

    // The stream is a temporary, so the file is flushed and closed before the path is returned.
    fs::path write(const std::string& name, const std::string& content) const {
        const fs::path file = m_path / name;
        std::ofstream(file, std::ios::binary)
            .write(content.data(), static_cast<std::streamsize>(content.size()));
        return file;
    }

  private:
    fs::path m_path;
};

// Searches each PATH entry for an executable b3sum, falling back to /usr/bin:/bin when PATH is
// unset. An empty entry, as in "a::b", is tried as the relative path "b3sum".
bool b3sum_available() {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    // The loop runs while start <= size so that the empty entry after a trailing ':' is still
    // visited. An npos from find is clamped to size, which ends the last entry.
    while (start <= dirs.size()) {
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        if (::access((fs::path(dirs.substr(start, end - start)) / "b3sum").c_str(), X_OK) == 0) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

// Hashes `data` fed to update in pieces of the given sizes, cycling through them.
std::string hash_in_pieces(const std::string& data, const std::vector<std::size_t>& pieces) {
    blake3::Hasher hasher;
    std::size_t offset = 0;
    // The index i cycles through the piece list, and the last piece is clipped to what remains.
    // For example, 10 bytes in pieces {4} are fed as 4, 4 and 2.
    for (std::size_t i = 0; offset < data.size(); ++i) {
        const std::size_t size = std::min(pieces[i % pieces.size()], data.size() - offset);
        hasher.update(data.data() + offset, size);
        offset += size;
    }
    return blake3::to_hex(hasher.finalize());
}

// Every test runs once per kernel this CPU supports, forced for the whole test.
class Blake3Test : public testing::TestWithParam<blake3::Backend> {
  protected:
    void SetUp() override {
        // Forcing must take effect, or the test would run another kernel without saying so.
        blake3::set_forced_backend(GetParam());
        ASSERT_EQ(blake3::active_backend(), GetParam());
    }
    // Resetting to nullopt restores automatic selection, so later tests start unforced.
    void TearDown() override { blake3::set_forced_backend(std::nullopt); }
};

TEST_P(Blake3Test, MatchesPublishedVectors) {
    // Lengths around the chunk (1024 bytes) and tree boundaries; digests as b3sum prints them.
    const struct {
        std::size_t length;
        const char* hex;
    } vectors[] = {
        {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
        {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213"},
        {1023, "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11"},
        {1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7"},
        {1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444"},
        {2048, "e776b6028c7cd22a4d0ba182a8bf62205d2ef576467e838ed6f2529b85fba24a"},
        {2049, "5f4d72f40d7a5f82b15ca2b2e44b1de3c2ef86c426c95c1af0b6879522563030"},
        {3072, "b98cb0ff3623be03326b373de6b9095218513e64f1ee2edd2525c7ad1e5cffd2"},
        {3073, "7124b49501012f81cc7f11ca069ec9226cecb8a2c850cfe644e327d22d3e1cd3"},
        {4096, "015094013f57a5277b59d8475c0501042c0b642e531b0a1c8f58d2163229e969"},
        {4097, "9b4052b38f1c5fc8b1f9ff7ac7b27cd242487b3d890d15c96a1c25b8aa0fb995"},
        {5120, "9cadc15fed8b5d854562b26a9536d9707cadeda9b143978f319ab34230535833"},
        {5121, "628bd2cb2004694adaab7bbd778a25df25c47b9d4155a55f8fbd79f2fe154cff"},
        {6144, "3e2e5b74e048f3add6d21faab3f83aa44d3b2278afb83b80b3c35164ebeca205"},
        {6145, "f1323a8631446cc50536a9f705ee5cb619424d46887f3c376c695b70e0f0507f"},
        {7168, "61da957ec2499a95d6b8023e2b0e604ec7f6b50e80a9678b89d2628e99ada77a"},
        {7169, "a003fc7a51754a9b3c7fae0367ab3d782dccf28855a03d435f8cfe74605e7817"},
        {8192, "aae792484c8efe4f19e2ca7d371d8c467ffb10748d8a5a1ae579948f718a2a63"},
        {8193, "bab6c09cb8ce8cf459261398d2e7aef35700bf488116ceb94a36d0f5f1b7bc3b"},
        {16384, "f875d6646de28985646f34ee13be9a576fd515f76b5b0a26bb324735041ddde4"},
        {31744, "62b6960e1a44bcc1eb1a611a8d6235b6b4b78f32e7abc4fb4c6cdcce94895c47"},
        {102400, "bc3e3d41a1146b069abffad3c0d44860cf664390afce4d9661f7902e7943e085"},
    };
    // pattern rebuilds the same i % 251 input at each length, so every digest can be compared with
    // the table.
    for (const auto& vector : vectors) {
        SCOPED_TRACE("length " + std::to_string(vector.length));
        EXPECT_EQ(blake3::hash_hex(pattern(vector.length)), vector.hex);
    }
}

TEST_P(Blake3Test, RandomFilesMatchReference) {
    // The reference is required, not optional: without b3sum the test fails instead of being
    // skipped.
    ASSERT_TRUE(b3sum_available())
        << "b3sum, the reference to compare with, is not installed: tools/debian-packages.txt lists it and "
           "./dev.sh installs it";
    // Sizes from a few bytes to several read blocks, so that chunk, batch and read-block boundaries
    // fall at arbitrary places; the fixed seed makes a failure reproducible.
    std::mt19937_64 random(0x5eed0b1a3e);
    // Three sizes are drawn from each inclusive range, twelve files in all, from a few bytes up to
    // 5 MiB.
    const std::size_t ranges[][2] = {{0, 4096}, {4096, 65536}, {65536, 1 << 20}, {1 << 20, 5 << 20}};
    TempDir dir;
    for (const auto& range : ranges) {
        for (int i = 0; i < 3; ++i) {
            const std::size_t size = std::uniform_int_distribution<std::size_t>(range[0], range[1])(random);
            SCOPED_TRACE("size " + std::to_string(size));
            // The size in the file name matches the file to the trace message of a failing case.
            const fs::path file = dir.write("random-" + std::to_string(size), random_bytes(random, size));
            EXPECT_EQ(blake3::hash_file_hex(file), b3sum(file));
        }
    }
}

TEST_P(Blake3Test, AnySplitOfTheInputGivesTheSameHash) {
    std::mt19937_64 random(42);
    // Large enough for several batches of whole chunks, and not a multiple of any piece size.
    const std::string data = random_bytes(random, (1 << 20) + 300 * 1024 + 123);
    // The one-call hash is the reference that every split must reproduce.
    const std::string whole = blake3::hash_hex(data);

    std::vector<std::vector<std::size_t>> splits = {{1},
                                                    {63},
                                                    {64},
                                                    {65},
                                                    {1023},
                                                    {1024},
                                                    {1025},
                                                    {4097},
                                                    {(512 << 10) - 1},
                                                    {1, 1023, 1},
                                                    {3000, 1024 * 17, 5},
                                                    {1 << 20},
                                                    {(1 << 20) + 1}};
    std::vector<std::size_t> random_split;
    // Sixty-four random piece sizes from 1 to 90,000 bytes; hash_in_pieces starts the list again
    // if it runs out before the input does.
    for (int i = 0; i < 64; ++i) {
        random_split.push_back(std::uniform_int_distribution<std::size_t>(1, 90000)(random));
    }
    splits.push_back(random_split);
    for (const auto& split : splits) {
        SCOPED_TRACE("first piece " + std::to_string(split.front()) + " of " + std::to_string(split.size()));
        EXPECT_EQ(hash_in_pieces(data, split), whole);
    }

    // Empty updates change nothing, and finalize leaves the hasher ready for more input.
    blake3::Hasher hasher;
    hasher.update(data.data(), 5000);
    // A null pointer with zero length must be accepted as an empty update.
    hasher.update(nullptr, 0);
    // finalize is called mid-stream and input then continues, so it must leave the hasher's state
    // as it was.
    EXPECT_EQ(blake3::to_hex(hasher.finalize()), blake3::hash_hex(std::string_view(data).substr(0, 5000)));
    hasher.update(data.data() + 5000, data.size() - 5000);
    EXPECT_EQ(blake3::to_hex(hasher.finalize()), whole);
}

// Creates one instance per supported backend. The generated name drops '.' characters because
// gtest parameter names may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Kernels, Blake3Test, testing::ValuesIn(blake3::supported_backends()),
                         [](const testing::TestParamInfo<blake3::Backend>& info) {
                             std::string name(blake3::backend_name(info.param));
                             std::erase(name, '.');
                             return name;
                         });

// Not parameterized: the file errors checked here do not depend on the kernel.
TEST(Blake3FileTest, UnreadableFileThrowsTheSystemError) {
    TempDir dir;
    const struct {
        fs::path path;
        std::errc error;
    } cases[] = {
        {dir.path() / "missing", std::errc::no_such_file_or_directory},
        {dir.path(), std::errc::is_a_directory},
    };
    // Each path must throw a system_error whose code equals the expected generic condition:
    // no_such_file_or_directory for the missing file and is_a_directory for the directory itself.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        try {
            blake3::hash_file_hex(c.path);
            // Reached only when no exception was thrown.
            ADD_FAILURE() << "no exception";
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code(), std::make_error_code(c.error));
        }
    }
}

}  // namespace

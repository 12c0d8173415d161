// BLAKE3 content hashes (the default 32-byte hash mode), written from the published algorithm.
//
// The hasher compresses many chunks side by side with the widest vector kernel the CPU offers
// (SSE4.1, AVX2 or AVX-512, chosen at run time), and combines the chunk results in parallel too.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmar::blake3 {

using Digest = std::array<std::uint8_t, 32>;

// The compression kernels, from the plain C++ one to the widest vector one.
enum class Backend { portable, sse41, avx2, avx512 };

std::string_view backend_name(Backend backend);

// Every backend this CPU and operating system can run, portable first.
std::vector<Backend> supported_backends();

// The backend that hashers created from now on use.
Backend active_backend();

// Makes new hashers use `backend` (for tests and benchmarks); nullopt returns to the best one.
// Throws std::invalid_argument when this CPU cannot run it. Hashers that already exist keep theirs.
void set_forced_backend(std::optional<Backend> backend);

namespace detail {
struct Kernels;
}

class Hasher {
  public:
    Hasher();

    // Adds input; any split of the same bytes into calls gives the same digest.
    void update(const void* data, std::size_t size);
    void update(std::string_view data) { update(data.data(), data.size()); }

    // The digest of everything added so far; the hasher stays usable for more input.
    Digest finalize() const;

  private:
    using Cv = std::array<std::uint8_t, 32>;

    void hash_whole_chunks(const std::uint8_t* input, std::size_t input_chunks);
    void push_subtree(Cv cv, std::uint64_t first_chunk, std::uint64_t chunk_count);

    const detail::Kernels* m_kernels;
    // The last chunk seen: it cannot be hashed until it is known whether more input follows,
    // because only the final chunk or parent is hashed as the root.
    std::array<std::uint8_t, 1024> m_chunk{};
    std::size_t m_chunk_len = 0;
    // Index of the chunk in m_chunk, which is also the number of chunks already hashed.
    std::uint64_t m_chunk_counter = 0;
    // Chaining values of the completed subtrees, largest first: one per set bit of m_chunk_counter.
    std::array<Cv, 54> m_stack{};
    std::size_t m_stack_len = 0;
};

// 64 lower-case hexadecimal digits.
std::string to_hex(const Digest& digest);

std::string hash_hex(std::string_view data);

// Streams the file through a hasher in large blocks. Throws std::system_error with the operating
// system's error when the file cannot be opened or read.
std::string hash_file_hex(const std::filesystem::path& path);

}  // namespace pelmar::blake3

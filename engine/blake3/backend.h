// Internal interface between the hasher and its compression kernels.
//
// Every kernel file is compiled with its own instruction-set flags, so nothing here may be an inline
// non-template function: the linker keeps one copy of such a function for the whole program, and it
// could be the copy compiled for an instruction set this CPU lacks. Constants and the declarations
// of the per-file kernels are safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "engine/blake3/blake3.h"

namespace pelmar::blake3::detail {

inline constexpr std::size_t kBlockLen = 64;
inline constexpr std::size_t kChunkLen = 1024;
inline constexpr std::size_t kBlocksPerChunk = kChunkLen / kBlockLen;
inline constexpr std::size_t kCvLen = 32;

// Domain flags of the compression function (hash mode needs only these four).
inline constexpr std::uint8_t kChunkStart = 1;
inline constexpr std::uint8_t kChunkEnd = 2;
inline constexpr std::uint8_t kParent = 4;
inline constexpr std::uint8_t kRoot = 8;

inline constexpr std::uint32_t kIv[8] = {0x6A09E667u, 0xBB67AE85u, 0x3C6EF372u, 0xA54FF53Au,
                                         0x510E527Fu, 0x9B05688Cu, 0x1F83D9ABu, 0x5BE0CD19u};

// The message word order of each of the seven rounds: round 0 takes the words as they are, and each
// later round applies the fixed permutation to the previous round's order.
inline constexpr std::array<std::array<std::uint8_t, 16>, 7> kSchedule = [] {
    constexpr std::uint8_t permutation[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
    std::array<std::array<std::uint8_t, 16>, 7> schedule{};
    for (std::uint8_t i = 0; i < 16; ++i) {
        schedule[0][i] = i;
    }
    for (std::size_t round = 1; round < 7; ++round) {
        for (std::size_t i = 0; i < 16; ++i) {
            schedule[round][i] = schedule[round - 1][permutation[i]];
        }
    }
    return schedule;
}();

// Compresses one block into the chaining value `cv` (eight words, replaced by the first half of the
// output, which is also the 32-byte digest when `flags` has kRoot).
void compress(std::uint32_t cv[8], const std::uint8_t block[kBlockLen], std::uint8_t block_len,
              std::uint64_t counter, std::uint8_t flags);

// Hashes a group of inputs side by side, one per vector lane: input i is `blocks` whole blocks at
// inputs[i], its counter is `counter` (+ i when `increment_counter`), its first block gets
// `flags | flags_start`, its last `flags | flags_end`, and its 32-byte chaining value goes to
// out + 32 * i. Every lane must be filled: callers pad short groups with repeated inputs.
using GroupFn = void (*)(const std::uint8_t* const* inputs, std::size_t blocks, std::uint64_t counter,
                         bool increment_counter, std::uint8_t flags, std::uint8_t flags_start,
                         std::uint8_t flags_end, std::uint8_t* out);

void hash_group1_portable(const std::uint8_t* const* inputs, std::size_t blocks, std::uint64_t counter,
                          bool increment_counter, std::uint8_t flags, std::uint8_t flags_start,
                          std::uint8_t flags_end, std::uint8_t* out);
#if PELMAR_BLAKE3_X86
void hash_group4_sse41(const std::uint8_t* const* inputs, std::size_t blocks, std::uint64_t counter,
                       bool increment_counter, std::uint8_t flags, std::uint8_t flags_start,
                       std::uint8_t flags_end, std::uint8_t* out);
void hash_group8_avx2(const std::uint8_t* const* inputs, std::size_t blocks, std::uint64_t counter,
                      bool increment_counter, std::uint8_t flags, std::uint8_t flags_start,
                      std::uint8_t flags_end, std::uint8_t* out);
void hash_group16_avx512(const std::uint8_t* const* inputs, std::size_t blocks, std::uint64_t counter,
                         bool increment_counter, std::uint8_t flags, std::uint8_t flags_start,
                         std::uint8_t flags_end, std::uint8_t* out);
#endif

// The group kernels one backend may use, widest first; the last one is always one lane wide.
struct Kernels {
    Backend backend;
    std::size_t count;
    std::array<std::size_t, 4> widths;
    std::array<GroupFn, 4> groups;
};

// The kernels a new hasher uses: the forced backend, or else the best this CPU supports.
const Kernels& current_kernels();

// Hashes any number of inputs with the backend's widest kernel, and the remainder with the narrowest
// kernel that holds it (padded), so that a few leftover inputs still run side by side.
void hash_many(const Kernels& kernels, const std::uint8_t* const* inputs, std::size_t count,
               std::size_t blocks, std::uint64_t counter, bool increment_counter, std::uint8_t flags,
               std::uint8_t flags_start, std::uint8_t flags_end, std::uint8_t* out);

}  // namespace pelmar::blake3::detail

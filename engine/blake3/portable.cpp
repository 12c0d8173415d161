// The plain C++ kernel: one input at a time, words read and written little-endian on any CPU.
#include "engine/blake3/rounds.h"

namespace pelmar::blake3::detail {
namespace {

// Builds the word from four bytes with shifts, so the result is little-endian whatever the host's
// byte order, and p needs no alignment.
std::uint32_t load_le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The inverse of load_le32: byte 0 gets the low eight bits and byte 3 the high eight.
void store_le32(std::uint8_t* p, std::uint32_t value) {
    p[0] = static_cast<std::uint8_t>(value);
    p[1] = static_cast<std::uint8_t>(value >> 8);
    p[2] = static_cast<std::uint8_t>(value >> 16);
    p[3] = static_cast<std::uint8_t>(value >> 24);
}

// The one-lane Ops for rounds.h: V is a plain word, so set1 and load return the value itself, and
// each rotation is a pair of shifts whose amounts sum to 32 (rotr12 is >> 12 | << 20).
struct ScalarOps {
    using V = std::uint32_t;
    static constexpr std::size_t kLanes = 1;

    static V set1(std::uint32_t x) { return x; }
    static V load(const std::uint32_t* p) { return *p; }
    static V add(V a, V b) { return a + b; }
    static V xor_(V a, V b) { return a ^ b; }
    static V rotr16(V a) { return a >> 16 | a << 16; }
    static V rotr12(V a) { return a >> 12 | a << 20; }
    static V rotr8(V a) { return a >> 8 | a << 24; }
    static V rotr7(V a) { return a >> 7 | a << 25; }

    // Only inputs[0] is read, as there is one lane; word i comes from bytes 4i to 4i+3 of the
    // block at offset.
    static void load_message(const std::uint8_t* const* inputs, std::size_t offset, V* m) {
        for (std::size_t i = 0; i < 16; ++i) {
            m[i] = load_le32(inputs[0] + offset + 4 * i);
        }
    }
    static void store_cvs(const V* h, std::uint8_t* out) {
        for (std::size_t i = 0; i < 8; ++i) {
            store_le32(out + 4 * i, h[i]);
        }
    }
};

}  // namespace

void compress(std::uint32_t cv[8], const std::uint8_t block[kBlockLen], std::uint8_t block_len,
              std::uint64_t counter, std::uint8_t flags) {
    std::uint32_t m[16];
    // The block is passed as a one-entry input list, so the group kernel's loader serves the
    // single compression too.
    ScalarOps::load_message(&block, 0, m);
    // The 64-bit counter is split into its low and high words, which become state words 12 and 13.
    compress_lanes<ScalarOps>(cv, m, static_cast<std::uint32_t>(counter),
                              static_cast<std::uint32_t>(counter >> 32), block_len, flags);
}

void hash_group1_portable(const std::uint8_t* const* inputs, std::size_t blocks, std::uint64_t counter,
                          bool increment_counter, std::uint8_t flags, std::uint8_t flags_start,
                          std::uint8_t flags_end, std::uint8_t* out) {
    hash_group<ScalarOps>(inputs, blocks, counter, increment_counter, flags, flags_start, flags_end, out);
}

}  // namespace pelmar::blake3::detail

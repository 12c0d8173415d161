// The SSE4.1 kernel: four inputs side by side, one 128-bit vector per state word.
#include <immintrin.h>

#include "engine/blake3/rounds.h"

namespace pelmar::blake3::detail {
namespace {

// The four-lane Ops: each vector holds the same state word of four inputs, with lane k in element
// k.
struct Sse41Ops {
    using V = __m128i;
    static constexpr std::size_t kLanes = 4;
    // Each lane's line four blocks ahead is asked for early, as in the AVX2 kernel: input streamed from
    // main memory otherwise leaves the rounds waiting.
    static constexpr std::size_t kPrefetchAhead = 4 * kBlockLen;

    static V set1(std::uint32_t x) { return _mm_set1_epi32(static_cast<int>(x)); }
    // This aligned load needs 16-byte alignment, which the alignas(64) counter arrays in
    // hash_group provide.
    static V load(const std::uint32_t* p) { return _mm_load_si128(reinterpret_cast<const V*>(p)); }
    static V add(V a, V b) { return _mm_add_epi32(a, b); }
    static V xor_(V a, V b) { return _mm_xor_si128(a, b); }
    static V rotr16(V a) {
        // Rotating by 16 or 8 moves whole bytes, so one byte shuffle does it; for 16, each word's
        // bytes are taken in the order 2, 3, 0, 1.
        return _mm_shuffle_epi8(a, _mm_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
    }
    // 12 and 7 are not multiples of 8, so these rotations take two shifts and an or.
    static V rotr12(V a) { return _mm_or_si128(_mm_srli_epi32(a, 12), _mm_slli_epi32(a, 20)); }
    static V rotr8(V a) {
        return _mm_shuffle_epi8(a, _mm_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12));
    }
    static V rotr7(V a) { return _mm_or_si128(_mm_srli_epi32(a, 7), _mm_slli_epi32(a, 25)); }

    // Rows in, columns out: r[i] word k becomes r[k] word i.
    static void transpose(V* r) {
        // Worked through: a0 is r0w0 r1w0 r0w1 r1w1 and a2 is r2w0 r3w0 r2w1 r3w1, so their low
        // halves give r0w0 r1w0 r2w0 r3w0, the new r[0].
        const V a0 = _mm_unpacklo_epi32(r[0], r[1]);
        const V a1 = _mm_unpackhi_epi32(r[0], r[1]);
        const V a2 = _mm_unpacklo_epi32(r[2], r[3]);
        const V a3 = _mm_unpackhi_epi32(r[2], r[3]);
        r[0] = _mm_unpacklo_epi64(a0, a2);
        r[1] = _mm_unpackhi_epi64(a0, a2);
        r[2] = _mm_unpacklo_epi64(a1, a3);
        r[3] = _mm_unpackhi_epi64(a1, a3);
    }

    // Quarter q reads message words 4q to 4q+3 of every lane as one row each; after the transpose
    // rows[j] holds word 4q+j of all four lanes. The unaligned load accepts any input address.
    static void load_message(const std::uint8_t* const* inputs, std::size_t offset, V* m) {
        for (std::size_t quarter = 0; quarter < 4; ++quarter) {
            V* rows = m + 4 * quarter;
            for (std::size_t lane = 0; lane < kLanes; ++lane) {
                rows[lane] =
                    _mm_loadu_si128(reinterpret_cast<const V*>(inputs[lane] + offset + 16 * quarter));
            }
            transpose(rows);
        }
        // The prefetch is issued after this block's loads, for each lane's data 256 bytes further
        // on.
        for (std::size_t lane = 0; lane < kLanes; ++lane) {
            _mm_prefetch(reinterpret_cast<const char*>(inputs[lane] + offset + kPrefetchAhead), _MM_HINT_T0);
        }
    }

    static void store_cvs(const V* h, std::uint8_t* out) {
        // Transposing words 0-3 and 4-7 back gives each lane its first and second 16 bytes, stored
        // little-endian as in the portable kernel.
        V low[4] = {h[0], h[1], h[2], h[3]};
        V high[4] = {h[4], h[5], h[6], h[7]};
        transpose(low);
        transpose(high);
        for (std::size_t lane = 0; lane < kLanes; ++lane) {
            _mm_storeu_si128(reinterpret_cast<V*>(out + 32 * lane), low[lane]);
            _mm_storeu_si128(reinterpret_cast<V*>(out + 32 * lane + 16), high[lane]);
        }
    }
};

}  // namespace

void hash_group4_sse41(const std::uint8_t* const* inputs, std::size_t blocks, std::uint64_t counter,
                       bool increment_counter, std::uint8_t flags, std::uint8_t flags_start,
                       std::uint8_t flags_end, std::uint8_t* out) {
    hash_group<Sse41Ops>(inputs, blocks, counter, increment_counter, flags, flags_start, flags_end, out);
}

}  // namespace pelmar::blake3::detail



// The AVX-512 kernel: sixteen inputs side by side, one 512-bit vector per state word, with the
// rotations done by a single instruction each.
#include <immintrin.h>

#include "engine/blake3/rounds.h"

namespace pelmar::blake3::detail {
namespace {

struct Avx512Ops {
    using V = __m512i;
    static constexpr std::size_t kLanes = 16;
    // Sixteen inputs 1 KiB apart are more streams than the hardware prefetcher follows well, so
    // each lane asks for its data a few blocks ahead (past an input's end this is only a hint).
    static constexpr std::size_t kPrefetchAhead = 4 * kBlockLen;

    static V set1(std::uint32_t x) { return _mm512_set1_epi32(static_cast<int>(x)); }
    static V load(const std::uint32_t* p) { return _mm512_load_si512(p); }
    static V add(V a, V b) { return _mm512_add_epi32(a, b); }
    static V xor_(V a, V b) { return _mm512_xor_si512(a, b); }
    static V rotr16(V a) { return _mm512_ror_epi32(a, 16); }
    static V rotr12(V a) { return _mm512_ror_epi32(a, 12); }
    static V rotr8(V a) { return _mm512_ror_epi32(a, 8); }
    static V rotr7(V a) { return _mm512_ror_epi32(a, 7); }

    // First half of the 16x16 transpose, on four rows at a time: afterwards, in each 128-bit
    // quarter q, r[k] holds word 4q+k of the four rows.
    static void transpose4(V* r) {
        const V a0 = _mm512_unpacklo_epi32(r[0], r[1]);
        const V a1 = _mm512_unpackhi_epi32(r[0], r[1]);
        const V a2 = _mm512_unpacklo_epi32(r[2], r[3]);
        const V a3 = _mm512_unpackhi_epi32(r[2], r[3]);
        r[0] = _mm512_unpacklo_epi64(a0, a2);
        r[1] = _mm512_unpackhi_epi64(a0, a2);
        r[2] = _mm512_unpacklo_epi64(a1, a3);
        r[3] = _mm512_unpackhi_epi64(a1, a3);
    }

    static void load_message(const std::uint8_t* const* inputs, std::size_t offset, V* m) {
        V b[16];
        for (std::size_t lane = 0; lane < kLanes; ++lane) {
            b[lane] = _mm512_loadu_si512(inputs[lane] + offset);
            _mm_prefetch(reinterpret_cast<const char*>(inputs[lane] + offset + kPrefetchAhead), _MM_HINT_T0);
        }
        for (std::size_t group = 0; group < 4; ++group) {
            transpose4(b + 4 * group);
        }
        // Word 4q+k of every row is quarter q of b[k], b[4+k], b[8+k] and b[12+k]: gather those
        // quarters in two steps of 128-bit lane shuffles.
        for (std::size_t k = 0; k < 4; ++k) {
            const V c_low = _mm512_shuffle_i32x4(b[k], b[4 + k], 0x44);   // b[k].q0 q1, b[4+k].q0 q1
            const V c_high = _mm512_shuffle_i32x4(b[k], b[4 + k], 0xEE);  // b[k].q2 q3, b[4+k].q2 q3
            const V d_low = _mm512_shuffle_i32x4(b[8 + k], b[12 + k], 0x44);
            const V d_high = _mm512_shuffle_i32x4(b[8 + k], b[12 + k], 0xEE);
            m[k] = _mm512_shuffle_i32x4(c_low, d_low, 0x88);
            m[4 + k] = _mm512_shuffle_i32x4(c_low, d_low, 0xDD);
            m[8 + k] = _mm512_shuffle_i32x4(c_high, d_high, 0x88);
            m[12 + k] = _mm512_shuffle_i32x4(c_high, d_high, 0xDD);
        }
    }

    static void store_cvs(const V* h, std::uint8_t* out) {
        V b[8] = {h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7]};
        transpose4(b);
        transpose4(b + 4);
        // Lane 4q+k: words 0-3 are quarter q of b[k], words 4-7 quarter q of b[4+k].
        for (std::size_t k = 0; k < 4; ++k) {
            std::uint8_t* lane = out + 32 * k;
            _mm_storeu_si128(reinterpret_cast<__m128i*>(lane), _mm512_castsi512_si128(b[k]));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(lane + 16), _mm512_castsi512_si128(b[4 + k]));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(lane + 128), _mm512_extracti32x4_epi32(b[k], 1));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(lane + 144), _mm512_extracti32x4_epi32(b[4 + k], 1));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(lane + 256), _mm512_extracti32x4_epi32(b[k], 2));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(lane + 272), _mm512_extracti32x4_epi32(b[4 + k], 2));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(lane + 384), _mm512_extracti32x4_epi32(b[k], 3));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(lane + 400), _mm512_extracti32x4_epi32(b[4 + k], 3));
        }
    }
};

}  // namespace

void hash_group16_avx512(const std::uint8_t* const* inputs, std::size_t blocks, std::uint64_t counter,
                         bool increment_counter, std::uint8_t flags, std::uint8_t flags_start,
                         std::uint8_t flags_end, std::uint8_t* out) {
    hash_group<Avx512Ops>(inputs, blocks, counter, increment_counter, flags, flags_start, flags_end, out);
}

}  // namespace pelmar::blake3::detail

// The AVX2 kernel: eight inputs side by side, one 256-bit vector per state word.
#include <immintrin.h>

#include "engine/blake3/rounds.h"

namespace pelmar::blake3::detail {
namespace {

struct Avx2Ops {
    using V = __m256i;
    static constexpr std::size_t kLanes = 8;
    // Eight inputs 1 KiB apart, read from main memory, are more streams than the hardware prefetcher
    // keeps ahead of; asking for each lane's line four blocks early keeps the rounds fed (past an
    // input's end this is only a hint).
    static constexpr std::size_t kPrefetchAhead = 4 * kBlockLen;

    static V set1(std::uint32_t x) { return _mm256_set1_epi32(static_cast<int>(x)); }
    static V load(const std::uint32_t* p) { return _mm256_load_si256(reinterpret_cast<const V*>(p)); }
    static V add(V a, V b) { return _mm256_add_epi32(a, b); }
    static V xor_(V a, V b) { return _mm256_xor_si256(a, b); }
    static V rotr16(V a) {
        return _mm256_shuffle_epi8(a, _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13,
                                                       2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
    }
    static V rotr12(V a) { return _mm256_or_si256(_mm256_srli_epi32(a, 12), _mm256_slli_epi32(a, 20)); }
    static V rotr8(V a) {
        return _mm256_shuffle_epi8(a, _mm256_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12,
                                                       1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12));
    }
    static V rotr7(V a) { return _mm256_or_si256(_mm256_srli_epi32(a, 7), _mm256_slli_epi32(a, 25)); }

    // Rows in, columns out: r[i] word k becomes r[k] word i.
    static void transpose(V* r) {
        const V a0 = _mm256_unpacklo_epi32(r[0], r[1]);
        const V a1 = _mm256_unpackhi_epi32(r[0], r[1]);
        const V a2 = _mm256_unpacklo_epi32(r[2], r[3]);
        const V a3 = _mm256_unpackhi_epi32(r[2], r[3]);
        const V a4 = _mm256_unpacklo_epi32(r[4], r[5]);
        const V a5 = _mm256_unpackhi_epi32(r[4], r[5]);
        const V a6 = _mm256_unpacklo_epi32(r[6], r[7]);
        const V a7 = _mm256_unpackhi_epi32(r[6], r[7]);
        // In each 128-bit half h, bk holds word 4h+k of rows 0-3 and b(4+k) the same of rows 4-7.
        const V b0 = _mm256_unpacklo_epi64(a0, a2);
        const V b1 = _mm256_unpackhi_epi64(a0, a2);
        const V b2 = _mm256_unpacklo_epi64(a1, a3);
        const V b3 = _mm256_unpackhi_epi64(a1, a3);
        const V b4 = _mm256_unpacklo_epi64(a4, a6);
        const V b5 = _mm256_unpackhi_epi64(a4, a6);
        const V b6 = _mm256_unpacklo_epi64(a5, a7);
        const V b7 = _mm256_unpackhi_epi64(a5, a7);
        r[0] = _mm256_permute2x128_si256(b0, b4, 0x20);
        r[1] = _mm256_permute2x128_si256(b1, b5, 0x20);
        r[2] = _mm256_permute2x128_si256(b2, b6, 0x20);
        r[3] = _mm256_permute2x128_si256(b3, b7, 0x20);
        r[4] = _mm256_permute2x128_si256(b0, b4, 0x31);
        r[5] = _mm256_permute2x128_si256(b1, b5, 0x31);
        r[6] = _mm256_permute2x128_si256(b2, b6, 0x31);
        r[7] = _mm256_permute2x128_si256(b3, b7, 0x31);
    }

    static void load_message(const std::uint8_t* const* inputs, std::size_t offset, V* m) {
        for (std::size_t half = 0; half < 2; ++half) {
            V* rows = m + 8 * half;
            for (std::size_t lane = 0; lane < kLanes; ++lane) {
                rows[lane] =
                    _mm256_loadu_si256(reinterpret_cast<const V*>(inputs[lane] + offset + 32 * half));
            }
            transpose(rows);
        }
        for (std::size_t lane = 0; lane < kLanes; ++lane) {
            _mm_prefetch(reinterpret_cast<const char*>(inputs[lane] + offset + kPrefetchAhead), _MM_HINT_T0);
        }
    }

    static void store_cvs(const V* h, std::uint8_t* out) {
        V rows[8] = {h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7]};
        transpose(rows);
        for (std::size_t lane = 0; lane < kLanes; ++lane) {
            _mm256_storeu_si256(reinterpret_cast<V*>(out + 32 * lane), rows[lane]);
        }
    }
};

}  // namespace

void hash_group8_avx2(const std::uint8_t* const* inputs, std::size_t blocks, std::uint64_t counter,
                      bool increment_counter, std::uint8_t flags, std::uint8_t flags_start,
                      std::uint8_t flags_end, std::uint8_t* out) {
    hash_group<Avx2Ops>(inputs, blocks, counter, increment_counter, flags, flags_start, flags_end, out);
}

}  // namespace pelmar::blake3::detail

// The compression rounds, written once for every kernel.
//
// `Ops` supplies the lane type and its operations: a plain uint32_t for the portable kernel, or a
// vector holding the same state word of several inputs for the wide kernels. Each kernel file must
// pass its own `Ops` type from an unnamed namespace, so that every instantiation here stays local to
// the file and is compiled with that file's instruction-set flags only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "engine/blake3/backend.h"

namespace pelmar::blake3::detail {

#define PELMAR_BLAKE3_INLINE inline __attribute__((always_inline))

// The quarter-round. A round applies it to the four columns, then to the four diagonals. Writing the
// quarter-rounds one after another (rather than step by step across all four) keeps fewer values
// live, which avoids register spills; the CPU still overlaps the independent quarter-rounds.
template <class Ops>
PELMAR_BLAKE3_INLINE void g(typename Ops::V& a, typename Ops::V& b, typename Ops::V& c, typename Ops::V& d,
                            typename Ops::V x, typename Ops::V y) {
    a = Ops::add(Ops::add(a, b), x);
    d = Ops::rotr16(Ops::xor_(d, a));
    c = Ops::add(c, d);
    b = Ops::rotr12(Ops::xor_(b, c));
    a = Ops::add(Ops::add(a, b), y);
    d = Ops::rotr8(Ops::xor_(d, a));
    c = Ops::add(c, d);
    b = Ops::rotr7(Ops::xor_(b, c));
}

template <class Ops, std::size_t R>
PELMAR_BLAKE3_INLINE void round(typename Ops::V* v, const typename Ops::V* m) {
    constexpr auto s = kSchedule[R];
    g<Ops>(v[0], v[4], v[8], v[12], m[s[0]], m[s[1]]);
    g<Ops>(v[1], v[5], v[9], v[13], m[s[2]], m[s[3]]);
    g<Ops>(v[2], v[6], v[10], v[14], m[s[4]], m[s[5]]);
    g<Ops>(v[3], v[7], v[11], v[15], m[s[6]], m[s[7]]);
    g<Ops>(v[0], v[5], v[10], v[15], m[s[8]], m[s[9]]);
    g<Ops>(v[1], v[6], v[11], v[12], m[s[10]], m[s[11]]);
    g<Ops>(v[2], v[7], v[8], v[13], m[s[12]], m[s[13]]);
    g<Ops>(v[3], v[4], v[9], v[14], m[s[14]], m[s[15]]);
}

template <class Ops, std::size_t... R>
PELMAR_BLAKE3_INLINE void all_rounds(typename Ops::V* v, const typename Ops::V* m,
                                     std::index_sequence<R...>) {
    (round<Ops, R>(v, m), ...);
}

// Runs the compression of one block in every lane: v[0..7] holds the chaining values on entry and
// the new ones (first half of the output) on return.
template <class Ops>
PELMAR_BLAKE3_INLINE void compress_lanes(typename Ops::V* h, const typename Ops::V* m,
                                         typename Ops::V counter_low, typename Ops::V counter_high,
                                         typename Ops::V block_len, typename Ops::V flags) {
    typename Ops::V v[16] = {h[0],
                             h[1],
                             h[2],
                             h[3],
                             h[4],
                             h[5],
                             h[6],
                             h[7],
                             Ops::set1(kIv[0]),
                             Ops::set1(kIv[1]),
                             Ops::set1(kIv[2]),
                             Ops::set1(kIv[3]),
                             counter_low,
                             counter_high,
                             block_len,
                             flags};
    all_rounds<Ops>(v, m, std::make_index_sequence<7>{});
    for (std::size_t i = 0; i < 8; ++i) {
        h[i] = Ops::xor_(v[i], v[i + 8]);
    }
}

// The group kernel: every lane hashes `blocks` whole blocks of its own input. `Ops` adds the lane
// count kLanes, load_message (the 16 message words of every lane at a byte offset, one vector per
// word) and store_cvs (each lane's eight chaining-value words to out + 32 * lane).
template <class Ops>
PELMAR_BLAKE3_INLINE void hash_group(const std::uint8_t* const* inputs, std::size_t blocks,
                                     std::uint64_t counter, bool increment_counter, std::uint8_t flags,
                                     std::uint8_t flags_start, std::uint8_t flags_end, std::uint8_t* out) {
    using V = typename Ops::V;
    alignas(64) std::uint32_t low[Ops::kLanes];
    alignas(64) std::uint32_t high[Ops::kLanes];
    for (std::size_t lane = 0; lane < Ops::kLanes; ++lane) {
        const std::uint64_t lane_counter = counter + (increment_counter ? lane : 0);
        low[lane] = static_cast<std::uint32_t>(lane_counter);
        high[lane] = static_cast<std::uint32_t>(lane_counter >> 32);
    }
    const V counter_low = Ops::load(low);
    const V counter_high = Ops::load(high);
    const V block_len = Ops::set1(static_cast<std::uint32_t>(kBlockLen));

    V h[8];
    for (std::size_t i = 0; i < 8; ++i) {
        h[i] = Ops::set1(kIv[i]);
    }
    for (std::size_t block = 0; block < blocks; ++block) {
        std::uint8_t block_flags = flags;
        if (block == 0) {
            block_flags |= flags_start;
        }
        if (block + 1 == blocks) {
            block_flags |= flags_end;
        }
        V m[16];
        Ops::load_message(inputs, block * kBlockLen, m);
        compress_lanes<Ops>(h, m, counter_low, counter_high, block_len, Ops::set1(block_flags));
    }
    Ops::store_cvs(h, out);
}

}  // namespace pelmar::blake3::detail

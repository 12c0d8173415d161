// Choosing the kernels at run time, and spreading any number of inputs over them.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string>

#include "engine/blake3/backend.h"

namespace pelmar::blake3 {
namespace detail {
namespace {

// Each table lists widths widest first, with the kernel at the same index in groups, and count is
// how many entries are in use. Every table here ends with width 1, so hash_many always has a
// kernel for any remainder.
constexpr Kernels kPortable{Backend::portable, 1, {1}, {hash_group1_portable}};
#if PELMAR_BLAKE3_X86
constexpr Kernels kSse41{Backend::sse41, 2, {4, 1}, {hash_group4_sse41, hash_group1_portable}};
constexpr Kernels kAvx2{
    Backend::avx2, 3, {8, 4, 1}, {hash_group8_avx2, hash_group4_sse41, hash_group1_portable}};
constexpr Kernels kAvx512{Backend::avx512,
                          4,
                          {16, 8, 4, 1},
                          {hash_group16_avx512, hash_group8_avx2, hash_group4_sse41, hash_group1_portable}};
#endif

// The AVX2 and AVX-512 checks also require the narrower features, because their tables fall back
// to the narrower kernels for leftover inputs.
bool cpu_supports(Backend backend) {
#if PELMAR_BLAKE3_X86
    // The compiler's feature test also asks the operating system whether it saves the wider
    // registers, so a CPU feature disabled by the kernel counts as missing.
    __builtin_cpu_init();
    switch (backend) {
        case Backend::portable:
            return true;
        case Backend::sse41:
            return __builtin_cpu_supports("sse4.1");
        case Backend::avx2:
            return __builtin_cpu_supports("sse4.1") && __builtin_cpu_supports("avx2");
        case Backend::avx512:
            return __builtin_cpu_supports("sse4.1") && __builtin_cpu_supports("avx2") &&
                   __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
    }
    // Reached only for a value outside the four listed backends.
    return false;
#else
    return backend == Backend::portable;
#endif
}

// Without x86 support, and for any unknown value, the portable table is returned.
const Kernels& kernels_of(Backend backend) {
    switch (backend) {
#if PELMAR_BLAKE3_X86
        case Backend::sse41:
            return kSse41;
        case Backend::avx2:
            return kAvx2;
        case Backend::avx512:
            return kAvx512;
#endif
        default:
            return kPortable;
    }
}

const Kernels& best_kernels() {
    // Computed once, on first use. supported_backends lists backends from narrowest to widest, so
    // back() is the widest one this CPU runs. The list is never empty because portable is always
    // supported.
    static const Kernels& best = kernels_of(supported_backends().back());
    return best;
}

// Null means no forced choice, so the best supported table is used. The release stores in
// set_forced_backend pair with the acquire load in current_kernels.
std::atomic<const Kernels*> forced{nullptr};

}  // namespace

const Kernels& current_kernels() {
    const Kernels* kernels = forced.load(std::memory_order_acquire);
    return kernels ? *kernels : best_kernels();
}

void hash_many(const Kernels& kernels, const std::uint8_t* const* inputs, std::size_t count,
               std::size_t blocks, std::uint64_t counter, bool increment_counter, std::uint8_t flags,
               std::uint8_t flags_start, std::uint8_t flags_end, std::uint8_t* out) {
    const std::size_t widest = kernels.widths[0];
    // For example, with the AVX2 table and 13 inputs: one 8-wide call, leaving 5. The counter
    // moves on by the group width only when counters increment per input.
    while (count >= widest) {
        kernels.groups[0](inputs, blocks, counter, increment_counter, flags, flags_start, flags_end, out);
        inputs += widest;
        count -= widest;
        counter += increment_counter ? widest : 0;
        out += widest * kCvLen;
    }
    if (count == 0) {
        return;
    }
    // The narrowest kernel that takes the rest in one go; its spare lanes repeat the last input and
    // their results are dropped.
    std::size_t pick = kernels.count - 1;
    // Scans from the narrowest entry toward the widest. With 5 left: width 1, then width 4 are
    // both too small, so the 8-wide kernel is picked. Its lanes 5-7 repeat input 4.
    while (kernels.widths[pick] < count) {
        --pick;
    }
    const std::size_t width = kernels.widths[pick];
    if (width == 1) {
        kernels.groups[pick](inputs, blocks, counter, increment_counter, flags, flags_start, flags_end, out);
        return;
    }
    // Sized for 16, the widest width in any table.
    const std::uint8_t* padded[16];
    std::uint8_t padded_out[16 * kCvLen];
    for (std::size_t i = 0; i < width; ++i) {
        padded[i] = inputs[std::min(i, count - 1)];
    }
    kernels.groups[pick](padded, blocks, counter, increment_counter, flags, flags_start, flags_end,
                         padded_out);
    // Only the first count chaining values are copied, so out needs room for no more than count
    // entries.
    std::memcpy(out, padded_out, count * kCvLen);
}

}  // namespace detail

std::string_view backend_name(Backend backend) {
    switch (backend) {
        case Backend::portable:
            return "portable";
        case Backend::sse41:
            return "sse4.1";
        case Backend::avx2:
            return "avx2";
        case Backend::avx512:
            return "avx512";
    }
    return "unknown";
}

std::vector<Backend> supported_backends() {
    std::vector<Backend> backends;
    // This order, narrowest to widest, is what best_kernels relies on when it takes the last
    // entry.
    for (Backend backend : {Backend::portable, Backend::sse41, Backend::avx2, Backend::avx512}) {
        if (detail::cpu_supports(backend)) {
            backends.push_back(backend);
        }
    }
    return backends;
}

Backend active_backend() {
    return detail::current_kernels().backend;
}

void set_forced_backend(std::optional<Backend> backend) {
    if (!backend) {
        detail::forced.store(nullptr, std::memory_order_release);
        return;
    }
    // The check runs before the store, so a failed call leaves the previous setting in place.
    if (!detail::cpu_supports(*backend)) {
        throw std::invalid_argument("this CPU cannot run the " + std::string(backend_name(*backend)) +
                                    " BLAKE3 kernel");
    }
    detail::forced.store(&detail::kernels_of(*backend), std::memory_order_release);
}

}  // namespace pelmar::blake3

/*
 * Produces random version-4 UUID text. random_v4_bytes fills 16 bytes from getrandom and stamps
 * the version and variant bits, and format renders them as lower-case hex, with or without four
 * hyphens.
 */
#include "engine/support/uuid.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <system_error>

namespace pelmar::uuid {

namespace {

std::array<std::uint8_t, 16> random_v4_bytes() {
    std::array<std::uint8_t, 16> bytes{};
    std::size_t filled = 0;
    // getrandom may return fewer bytes than asked for or be interrupted by a signal, so the loop
    // retries until all 16 are filled; any other error throws.
    while (filled < bytes.size()) {
        const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::system_error(errno, std::generic_category(), "random source unavailable");
        }
        filled += static_cast<std::size_t>(got);
    }
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return bytes;
}

std::string format(bool hyphens) {
    static constexpr char digits[] = "0123456789abcdef";
    const auto bytes = random_v4_bytes();
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Hyphens go before bytes 4, 6, 8 and 10, giving the 8-4-4-4-12 digit grouping.
        if (hyphens && (i == 4 || i == 6 || i == 8 || i == 10)) {
            text.push_back('-');
        }
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 0x0F]);
    }
    return text;
}

}  // namespace

std::string new_v4() {
    return format(true);
}

std::string new_v4_simple() {
    return format(false);
}

}  // namespace pelmar::uuid

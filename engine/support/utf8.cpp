/*
 * Converts between UTF-8 bytes and code points, putting U+FFFD in place of malformed input. The
 * private decode_one reads one sequence and advances a shared position, and append writes one code
 * point. decode_lossy and sanitize both run decode_one over the input until the position reaches
 * its end, while encode runs append over each code point. sanitize copies the original bytes of
 * each well-formed sequence rather than re-encoding them, so valid input comes back byte for byte.
 */
#include "engine/support/utf8.h"

namespace pelmar::utf8 {

namespace {

// The code point that stands in for every malformed sequence; decode_one returns it, and sanitize
// writes it out as fresh UTF-8.
constexpr char32_t replacement = 0xFFFD;

// Continuation bytes have the form 10xxxxxx; any other byte ends a multi-byte sequence early.
bool is_continuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

// Decodes the sequence at `bytes[pos]`; returns the code point and advances `pos` past it. An invalid
// sequence yields U+FFFD and advances by its longest valid-looking prefix (at least one byte).
char32_t decode_one(std::string_view bytes, std::size_t& pos) {
    const auto lead = static_cast<unsigned char>(bytes[pos]);
    if (lead < 0x80) {
        ++pos;
        return lead;
    }
    struct Form {
        std::size_t length;
        char32_t lead_bits;
        char32_t minimum;
    };
    Form form{};
    // Leads 0xC0 and 0xC1 fall to the else branch because they could only start an overlong
    // two-byte form, and leads above 0xF4 would pass U+10FFFF. Example: "\xC3\xA9" takes the
    // two-byte form with lead bits 0x03, and 0x03 << 6 | 0x29 gives 0xE9.
    if (lead >= 0xC2 && lead <= 0xDF) {
        form = {2, 0x1Fu & lead, 0x80};
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        form = {3, 0x0Fu & lead, 0x800};
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        form = {4, 0x07u & lead, 0x10000};
    } else {
        ++pos;
        return replacement;
    }
    const std::size_t length = form.length;
    const char32_t minimum = form.minimum;
    char32_t value = form.lead_bits;
    std::size_t used = 1;
    for (; used < length; ++used) {
        // A truncated or interrupted sequence consumes only the bytes read so far. For
        // "\xE2\x82A", pos moves by two and the "A" is then decoded as itself.
        if (pos + used >= bytes.size() || !is_continuation(static_cast<unsigned char>(bytes[pos + used]))) {
            pos += used;
            return replacement;
        }
        value = (value << 6) | (static_cast<unsigned char>(bytes[pos + used]) & 0x3F);
    }
    pos += length;
    // This is checked only after all continuation bytes are consumed, so an overlong form, a value
    // past U+10FFFF or a surrogate is skipped whole and yields one replacement.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return replacement;
    }
    return value;
}

// Picks the one- to four-byte form by the code point's range. For example, U+00E9 gives 0xC0|0x03
// and then 0x80|0x29.
void append(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

std::u32string decode_lossy(std::string_view bytes) {
    std::u32string out;
    // Each code point takes at least one byte, so the byte count bounds the number of code points.
    out.reserve(bytes.size());
    for (std::size_t pos = 0; pos < bytes.size();) {
        out.push_back(decode_one(bytes, pos));
    }
    return out;
}

std::string encode(std::u32string_view text) {
    std::string out;
    // A lower bound only: code points of U+0080 and above grow the string past it.
    out.reserve(text.size());
    for (const char32_t cp : text) {
        append(out, cp);
    }
    return out;
}

std::string sanitize(std::string_view bytes) {
    // Fast path: most names are valid, and pure ASCII is common.
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t pos = 0; pos < bytes.size();) {
        const std::size_t start = pos;
        const char32_t cp = decode_one(bytes, pos);
        // A three-byte replacement whose bytes are EF BF BD is a genuine U+FFFD in the input and
        // is copied like any valid sequence. Every other replacement stands for malformed bytes
        // and is written out fresh.
        if (cp == replacement && !(pos - start == 3 && bytes.substr(start, 3) == "\xEF\xBF\xBD")) {
            append(out, replacement);
        } else {
            out.append(bytes.substr(start, pos - start));
        }
    }
    return out;
}

}  // namespace pelmar::utf8

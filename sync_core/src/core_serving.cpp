// What peers ask of this device's files beyond listing and resolving them: the text probe of a file
// opened for editing, the tags of an audio file, and the fingerprints of the files the duplicate
// finder of another device compares with its own.
#include <algorithm>
#include <array>
#include <fstream>

#include "core.h"

namespace pelmar::sync_core {

namespace {

// Tags and cover art are looked for only near the start of a file.
constexpr std::size_t tag_window_bytes = 4u * 1024 * 1024;
// Cover art larger than this is not returned, whether it comes from ID3 or MP4 tags.
constexpr std::size_t max_art_bytes = 1024u * 1024;
// The upper bound on entries in one manifest, counted over all roots together.
constexpr std::int64_t max_manifest_files = 200'000;

// A resolved request target: the enabled root, the checked relative path, its full path on disk
// and what regular_file reported about it.
struct ServedFile {
    Root root;
    std::string relative;
    fs::path full;
    DiskFile disk;
};

// Resolves a root id and a relative path to a file in an enabled root. When regular_file gives
// nothing for the path, the call fails with file_not_found.
ServedFile served_file(Context& context, const std::string& root_id, const std::string& relative_text) {
    const Root root = enabled_root(context, root_id);
    const std::string relative = checked_relative(relative_text);
    const fs::path full = checked_target(root, relative);
    const auto disk = regular_file(full);
    if (!disk) {
        fail("file_not_found", "The file was not found: " + relative + ".");
    }
    return ServedFile{root, relative, full, *disk};
}

// Uses the indexed hash when fresh_indexed_hash returns one for the file's current disk state.
// Otherwise it computes the hash with hash_file.
std::string version_of(Context& context, const ServedFile& file) {
    if (auto hash = fresh_indexed_hash(context.db, file.root.id, file.relative, file.disk)) {
        return *hash;
    }
    return hash_file(file.full);
}

// The fileId is taken as a relative path in the root. The reply echoes the checked path, the
// version hash and the size, and it reports utf-8 as the encoding without looking at the content.
ojson text_probe(Context& context, const Args& args) {
    const Args payload = args.nested("payload");
    const std::string file_id = payload.text("fileId");
    const ServedFile file = served_file(context, payload.text("rootId"), file_id);
    ojson data;
    data["fileId"] = file.relative;
    data["fileVersion"] = version_of(context, file);
    data["size"] = file.disk.size;
    data["encoding"] = "utf-8";
    return data;
}

// ---------------------------------------------------------------------------------------------------
// Audio tags

std::string base64(const std::string& bytes) {
    // The standard alphabet, with "=" padding added below.
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Four characters for every three bytes, rounded up: 4 input bytes reserve 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Handles whole groups of three bytes. The loop leaves i at the start of an incomplete group,
    // if there is one.
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    // One or two leftover bytes are filled with zero bits on the right and then padded. For
    // example, the single byte 0x4D becomes "TQ==".
    if (i + 1 == bytes.size()) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        const unsigned v =
            (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// Encodes a code point in one to four UTF-8 bytes, chosen by its range. For example, 0xE9 becomes
// 0xC3 0xA9.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Converts UTF-16 bytes in the given byte order and stops at a zero unit. An odd final byte is
// ignored.
std::string utf16_to_utf8(std::string_view bytes, bool big_endian) {
    std::string out;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const auto a = static_cast<unsigned char>(bytes[i]);
        const auto b = static_cast<unsigned char>(bytes[i + 1]);
        std::uint32_t unit = big_endian ? (a << 8 | b) : (b << 8 | a);
        if (unit == 0) {
            break;
        }
        // A high surrogate followed by a low one becomes a single code point: D83D DE00 gives
        // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. Without a valid low unit, the high unit is
        // encoded as it stands.
        if (unit >= 0xD800 && unit < 0xDC00 && i + 3 < bytes.size()) {
            const auto c = static_cast<unsigned char>(bytes[i + 2]);
            const auto d = static_cast<unsigned char>(bytes[i + 3]);
            const std::uint32_t low = big_endian ? (c << 8 | d) : (d << 8 | c);
            if (low >= 0xDC00 && low < 0xE000) {
                unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                i += 2;
            }
        }
        append_utf8(out, unit);
    }
    return out;
}

// The text of an ID3v2 text frame body: an encoding byte, then Latin-1, UTF-16 with BOM, UTF-16BE or UTF-8.
std::string id3_text(std::string_view body) {
    if (body.empty()) {
        return "";
    }
    const auto encoding = static_cast<unsigned char>(body[0]);
    std::string_view text = body.substr(1);
    switch (encoding) {
        // Latin-1 bytes equal their code points, so each byte is re-encoded as UTF-8, and the text
        // ends at the first NUL.
        case 0: {
            std::string out;
            for (const char c : text) {
                if (c == '\0') {
                    break;
                }
                append_utf8(out, static_cast<unsigned char>(c));
            }
            return out;
        }
        case 1:
            // The two BOM bytes are skipped. Only a first byte of 0xFE is read as big endian, and
            // any other BOM as little endian. A body shorter than two bytes gives empty text.
            if (text.size() >= 2) {
                const bool big = static_cast<unsigned char>(text[0]) == 0xFE;
                return utf16_to_utf8(text.substr(2), big);
            }
            return "";
        case 2:
            return utf16_to_utf8(text, true);
        // Encoding 3 (UTF-8) and any unknown value are copied raw up to the first NUL, or whole if
        // there is none.
        default:
            return std::string(text.substr(0, text.find('\0')));
    }
}

// Reads a big-endian 32-bit value. The caller makes sure four bytes exist at at.
std::uint32_t be32(std::string_view b, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 24 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3]));
}

// ID3 sizes use 7 bits per byte, so the bytes 00 00 02 01 give 2 << 7 | 1 = 257.
std::uint32_t synchsafe(std::string_view b, std::size_t at) {
    return (static_cast<unsigned char>(b[at]) & 0x7F) << 21 |
           (static_cast<unsigned char>(b[at + 1]) & 0x7F) << 14 |
           (static_cast<unsigned char>(b[at + 2]) & 0x7F) << 7 |
           (static_cast<unsigned char>(b[at + 3]) & 0x7F);
}

// Each field stays unset when no tag supplied it. art holds raw image bytes.
struct AudioTags {
    std::optional<std::string> title, artist, album, art, art_mime;
};

// Reads an ID3v2.3 or v2.4 tag at the very start of head. Any other version, or no tag, leaves
// tags unchanged.
void read_id3(std::string_view head, AudioTags& tags) {
    if (head.size() < 10 || head.substr(0, 3) != "ID3") {
        return;
    }
    const int major = static_cast<unsigned char>(head[3]);
    if (major != 3 && major != 4) {
        return;
    }
    // The tag size in bytes 6 to 9 excludes the 10-byte header. It is clamped to the bytes read,
    // so a tag larger than the window is parsed only as far as the window goes.
    const std::size_t end = std::min<std::size_t>(head.size(), 10 + synchsafe(head, 6));
    std::size_t at = 10;
    // Each frame has a 4-byte id, a 4-byte size (synchsafe in v2.4, plain in v2.3) and 2 flag
    // bytes before its body. A zero first id byte marks padding and ends the walk.
    while (at + 10 <= end) {
        const std::string_view id = head.substr(at, 4);
        if (id[0] == '\0') {
            break;
        }
        const std::size_t size = major == 4 ? synchsafe(head, at + 4) : be32(head, at + 4);
        // A frame claiming more bytes than remain stops parsing, and earlier results are kept.
        if (size > end - at - 10) {
            break;
        }
        const std::string_view body = head.substr(at + 10, size);
        // A later copy of a text frame replaces an earlier one, while only the first usable
        // picture is taken.
        if (id == "TIT2") {
            tags.title = id3_text(body);
        } else if (id == "TPE1") {
            tags.artist = id3_text(body);
        } else if (id == "TALB") {
            tags.album = id3_text(body);
        } else if (id == "APIC" && !tags.art && body.size() > 4) {
            // An APIC body holds an encoding byte, a NUL-terminated MIME type and one picture-type
            // byte. Then comes a description ended by one NUL, or by two for UTF-16 encodings, and
            // then the image.
            const auto encoding = static_cast<unsigned char>(body[0]);
            const std::size_t mime_end = body.find('\0', 1);
            if (mime_end != std::string_view::npos && mime_end + 2 < body.size()) {
                const std::string mime(body.substr(1, mime_end - 1));
                std::size_t description = mime_end + 2;  // after the picture type
                const bool wide = encoding == 1 || encoding == 2;
                // The description is stepped through in units of one byte, or two for wide
                // encodings, so a terminator is only found on a unit boundary.
                std::size_t pos = description;
                while (pos < body.size()) {
                    if (!wide && body[pos] == '\0') {
                        pos += 1;
                        break;
                    }
                    if (wide && pos + 1 < body.size() && body[pos] == '\0' && body[pos + 1] == '\0') {
                        pos += 2;
                        break;
                    }
                    pos += wide ? 2 : 1;
                }
                // An image that is empty or over max_art_bytes is skipped, which leaves art unset
                // for a later APIC frame.
                if (pos < body.size() && body.size() - pos <= max_art_bytes) {
                    tags.art = std::string(body.substr(pos));
                    tags.art_mime = mime.empty() ? "image/jpeg" : mime;
                }
            }
        }
        at += 10 + size;
    }
}

// MP4: moov/udta/meta/ilst items "©nam", "©ART", "©alb", "covr", each holding a "data" atom.
void read_mp4_atoms(std::string_view bytes, AudioTags& tags, int depth) {
    std::size_t at = 0;
    // Walks the sibling atoms in bytes. depth stops recursion after eight levels.
    while (depth < 8 && at + 8 <= bytes.size()) {
        // The 32-bit size includes the header. A size of 1 means a 64-bit size follows the type,
        // and a size of 0 means the atom runs to the end of bytes.
        std::uint64_t size = be32(bytes, at);
        const std::string_view type = bytes.substr(at + 4, 4);
        std::size_t header = 8;
        if (size == 1 && at + 16 <= bytes.size()) {
            size = static_cast<std::uint64_t>(be32(bytes, at + 8)) << 32 | be32(bytes, at + 12);
            header = 16;
        } else if (size == 0) {
            size = bytes.size() - at;
        }
        // An atom smaller than its header, or longer than the bytes left, stops the walk. Since
        // only the head of the file is read, a moov atom that does not fit in the window yields no
        // tags.
        if (size < header || size > bytes.size() - at) {
            break;
        }
        const std::string_view body = bytes.substr(at + header, size - header);
        // Container atoms are walked into. The item names are split after "\xA9" because A, a and
        // b are hex digits and would otherwise extend the escape.
        if (type == "moov" || type == "udta" || type == "ilst") {
            read_mp4_atoms(body, tags, depth + 1);
        } else if (type == "meta" && body.size() >= 4) {
            read_mp4_atoms(body.substr(4), tags, depth + 1);  // a full atom: version and flags first
        } else if (type == "\xA9nam" ||
                   type ==
                       "\xA9"
                       "ART" ||
                   type ==
                       "\xA9"
                       "alb" ||
                   type == "covr") {
            // Only the first child is read, and only if it is a "data" atom. It holds its size,
            // "data", a 32-bit word whose low 24 bits give the value type, four more bytes, and
            // then the value from offset 16.
            if (body.size() >= 16 && body.substr(4, 4) == "data") {
                const std::uint32_t data_size = be32(body, 0);
                const std::uint32_t kind = be32(body, 8) & 0xFFFFFF;
                if (data_size >= 16 && data_size <= body.size()) {
                    // MP4 text values are copied as raw bytes with no conversion.
                    const std::string value(body.substr(16, data_size - 16));
                    if (type == "covr") {
                        if (!tags.art && value.size() <= max_art_bytes) {
                            tags.art = value;
                            // A value type of 14 is taken as PNG, and any other as JPEG.
                            tags.art_mime = kind == 14 ? "image/png" : "image/jpeg";
                        }
                    } else if (type == "\xA9nam") {
                        tags.title = value;
                    } else if (type ==
                               "\xA9"
                               "ART") {
                        tags.artist = value;
                    } else {
                        tags.album = value;
                    }
                }
            }
        }
        at += static_cast<std::size_t>(size);
    }
}

// Reads up to tag_window_bytes from the start of the file and tries ID3 first. MP4 atoms are tried
// only when ID3 yields no title, artist, album or art, and fallbacks are filled in afterwards.
ojson read_remote_media_metadata(Context& context, const Args& args) {
    const std::string relative_text = args.text("relativePath");
    const ServedFile file = served_file(context, args.text("rootId"), relative_text);
    std::string head(std::min<std::uint64_t>(file.disk.size, tag_window_bytes), '\0');
    {
        std::ifstream in(file.full, std::ios::binary);
        // A short or failed read fails the call with io_error. A zero-byte file reads nothing and
        // goes on.
        if (!in.read(head.data(), static_cast<std::streamsize>(head.size()))) {
            fail("io_error", "The file could not be read: " + file.relative + ".");
        }
    }
    AudioTags tags;
    read_id3(head, tags);
    if (!tags.title && !tags.artist && !tags.album && !tags.art) {
        read_mp4_atoms(head, tags, 0);
    }
    // The format is the lowercased extension without its dot, and the title falls back to the
    // stem: "Music/Song.MP3" gives "mp3" and "Song".
    const fs::path name = fs::path(file.relative).filename();
    std::string format = name.extension().string();
    if (!format.empty()) {
        format.erase(0, 1);
    }
    std::transform(format.begin(), format.end(), format.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    ojson data;
    data["title"] = tags.title && !tags.title->empty() ? *tags.title : name.stem().string();
    data["format"] = format;
    data["artist"] = tags.artist ? ojson(*tags.artist) : ojson(nullptr);
    data["album"] = tags.album ? ojson(*tags.album) : ojson(nullptr);
    // Duration is always reported as 0; nothing here measures it.
    data["durationMs"] = 0;
    data["albumArtBase64"] = tags.art ? ojson(base64(*tags.art)) : ojson(nullptr);
    data["albumArtMimeType"] = tags.art_mime ? ojson(*tags.art_mime) : ojson(nullptr);
    return data;
}

// ---------------------------------------------------------------------------------------------------
// Duplicate fingerprints

ojson duplicate_fingerprint_manifest(Context& context, const Args& args) {
    // The device id in every fileKey and in the reply comes from the caller's argument.
    const std::string device_id = args.text("localDeviceId");
    const auto asked = args.optional_text("rootId");
    std::vector<Root> roots;
    std::optional<std::string> manifest_root;
    // Lists enabled roots in creation order, so disabled roots never appear in a manifest.
    auto all = context.db.prepare("SELECT id, path, enabled FROM sync_roots ORDER BY created_at_ms");
    std::vector<Root> enabled;
    while (all.step()) {
        Root root{all.text(0), fs::path(all.text(1)), all.int64(2) != 0};
        if (root.enabled) {
            enabled.push_back(std::move(root));
        }
    }
    // When no root is asked for, every enabled root is included and rootId in the reply is null.
    if (!asked) {
        roots = enabled;
    } else {
        // The asking device names its own root, which is the collection of a replica held here.
        for (const Root& root : enabled) {
            if (root.id == *asked) {
                roots.push_back(root);
                break;
            }
        }
        // The value is tried as the collection id of an enabled root only when no root id matches.
        // An unmatched value yields an empty list with rootId null.
        if (roots.empty()) {
            for (const Root& root : enabled) {
                const auto collection = find_collection(context.db, root.id);
                if (collection && collection->collection_id == *asked) {
                    roots.push_back(root);
                    break;
                }
            }
        }
        if (!roots.empty()) {
            manifest_root = roots.front().id;
        }
    }
    ojson files = ojson::array();
    std::int64_t count = 0;
    for (const Root& root : roots) {
        // A root path ending in a separator has an empty filename, so the parent's name is used:
        // "/data/music/" gives "music".
        std::string root_name = root.path.filename().string();
        if (root_name.empty()) {
            root_name = root.path.parent_path().filename().string();
        }
        // Selects only live, non-empty files with a recorded hash, in path order within each root.
        auto rows = context.db.prepare(
            "SELECT relative_path, size_bytes, blake3_hash, modified_at_ms FROM local_files WHERE root_id = "
            "?1 "
            "AND deleted_at_ms IS NULL AND size_bytes > 0 AND blake3_hash IS NOT NULL ORDER BY "
            "relative_path");
        rows.bind(1, root.id);
        // The cap counts across roots, so later roots may be cut short or left out entirely.
        while (rows.step() && count < max_manifest_files) {
            ojson entry;
            // fileKey joins the device id, the root id and the relative path with colons.
            entry["fileKey"] = device_id + ":" + root.id + ":" + rows.text(0);
            entry["rootId"] = root.id;
            entry["rootName"] = root_name;
            entry["relativePath"] = rows.text(0);
            entry["sizeBytes"] = rows.int64(1);
            entry["contentHash"] = rows.text(2);
            entry["modifiedAtMs"] = rows.is_null(3) ? ojson(nullptr) : ojson(rows.int64(3));
            files.push_back(std::move(entry));
            ++count;
        }
    }
    ojson data;
    data["manifestVersion"] = 1;
    data["deviceId"] = device_id;
    data["rootId"] = manifest_root ? ojson(*manifest_root) : ojson(nullptr);
    data["generatedAtMs"] = database::now_ms();
    data["files"] = std::move(files);
    return data;
}

}  // namespace

// Registers the three actions under their wire names.
void register_serving_actions(std::vector<std::pair<std::string, Handler>>& table) {
    table.emplace_back("textProbe", text_probe);
    table.emplace_back("readRemoteMediaMetadata", read_remote_media_metadata);
    table.emplace_back("duplicateFingerprintManifest", duplicate_fingerprint_manifest);
}

}  // namespace pelmar::sync_core

/*
 * Maps a file path to a media type by looking up the lowercased extension of its last component in
 * a constant table sorted by extension, using a binary search over that table. A name without an
 * extension, or with an extension the table lacks, gets application/octet-stream. A compile-time
 * check guards the sort order that the lookup depends on, so an entry added out of place fails the
 * build instead of silently making lookups miss. The returned views point into string literals, so
 * callers may keep them for the life of the program.
 */
#include "engine/scan/scanner_mime.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

namespace pelmar::scanner {

namespace {

using Entry = std::pair<std::string_view, std::string_view>;

// The registered (or, where none is registered, the established) type of each extension; where an
// extension has several, the preferred one.
constexpr std::array table = {
    Entry{"3g2", "video/3gpp2"},
    Entry{"3gp", "video/3gpp"},
    Entry{"7z", "application/x-7z-compressed"},
    Entry{"aac", "audio/aac"},
    Entry{"ai", "application/postscript"},
    Entry{"aif", "audio/x-aiff"},
    Entry{"aifc", "audio/x-aiff"},
    Entry{"aiff", "audio/x-aiff"},
    Entry{"apk", "application/vnd.android.package-archive"},
    Entry{"apng", "image/apng"},
    Entry{"arw", "image/x-sony-arw"},
    Entry{"asf", "video/x-ms-asf"},
    Entry{"asm", "text/x-asm"},
    Entry{"atom", "application/atom+xml"},
    Entry{"au", "audio/basic"},
    Entry{"avi", "video/x-msvideo"},
    Entry{"avif", "image/avif"},
    Entry{"bat", "application/x-msdownload"},
    Entry{"bin", "application/octet-stream"},
    Entry{"bmp", "image/bmp"},
    Entry{"bz", "application/x-bzip"},
    Entry{"bz2", "application/x-bzip2"},
    Entry{"c", "text/x-c"},
    Entry{"cab", "application/vnd.ms-cab-compressed"},
    Entry{"cc", "text/x-c"},
    Entry{"cer", "application/pkix-cert"},
    Entry{"cpp", "text/x-c"},
    Entry{"cr2", "image/x-canon-cr2"},
    Entry{"crt", "application/x-x509-ca-cert"},
    Entry{"cs", "text/plain"},
    Entry{"css", "text/css"},
    Entry{"csv", "text/csv"},
    Entry{"cxx", "text/x-c"},
    Entry{"deb", "application/x-debian-package"},
    Entry{"der", "application/x-x509-ca-cert"},
    Entry{"dll", "application/x-msdownload"},
    Entry{"dmg", "application/x-apple-diskimage"},
    Entry{"dng", "image/x-adobe-dng"},
    Entry{"doc", "application/msword"},
    Entry{"docm", "application/vnd.ms-word.document.macroenabled.12"},
    Entry{"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    Entry{"dot", "application/msword"},
    Entry{"dotx", "application/vnd.openxmlformats-officedocument.wordprocessingml.template"},
    Entry{"eml", "message/rfc822"},
    Entry{"eot", "application/vnd.ms-fontobject"},
    Entry{"eps", "application/postscript"},
    Entry{"epub", "application/epub+zip"},
    Entry{"exe", "application/x-msdownload"},
    Entry{"flac", "audio/flac"},
    Entry{"flv", "video/x-flv"},
    Entry{"gif", "image/gif"},
    Entry{"go", "text/x-go"},
    Entry{"gz", "application/gzip"},
    Entry{"h", "text/x-c"},
    Entry{"heic", "image/heic"},
    Entry{"heif", "image/heif"},
    Entry{"hh", "text/x-c"},
    Entry{"hpp", "text/x-c"},
    Entry{"htm", "text/html"},
    Entry{"html", "text/html"},
    Entry{"ico", "image/vnd.microsoft.icon"},
    Entry{"ics", "text/calendar"},
    Entry{"ini", "text/plain"},
    Entry{"iso", "application/x-iso9660-image"},
    Entry{"jar", "application/java-archive"},
    Entry{"java", "text/x-java-source"},
    Entry{"jfif", "image/jpeg"},
    Entry{"jpe", "image/jpeg"},
    Entry{"jpeg", "image/jpeg"},
    Entry{"jpg", "image/jpeg"},
    Entry{"js", "text/javascript"},
    Entry{"json", "application/json"},
    Entry{"jsonld", "application/ld+json"},
    Entry{"jxl", "image/jxl"},
    Entry{"key", "application/vnd.apple.keynote"},
    Entry{"kml", "application/vnd.google-earth.kml+xml"},
    Entry{"kmz", "application/vnd.google-earth.kmz"},
    Entry{"log", "text/plain"},
    Entry{"m3u", "audio/x-mpegurl"},
    Entry{"m3u8", "application/vnd.apple.mpegurl"},
    Entry{"m4a", "audio/mp4"},
    Entry{"m4v", "video/x-m4v"},
    Entry{"markdown", "text/markdown"},
    Entry{"md", "text/markdown"},
    Entry{"mid", "audio/midi"},
    Entry{"midi", "audio/midi"},
    Entry{"mjs", "text/javascript"},
    Entry{"mkv", "video/x-matroska"},
    Entry{"mov", "video/quicktime"},
    Entry{"mp3", "audio/mpeg"},
    Entry{"mp4", "video/mp4"},
    Entry{"mpeg", "video/mpeg"},
    Entry{"mpg", "video/mpeg"},
    Entry{"msg", "application/vnd.ms-outlook"},
    Entry{"msi", "application/x-msdownload"},
    Entry{"nef", "image/x-nikon-nef"},
    Entry{"numbers", "application/vnd.apple.numbers"},
    Entry{"odg", "application/vnd.oasis.opendocument.graphics"},
    Entry{"odp", "application/vnd.oasis.opendocument.presentation"},
    Entry{"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    Entry{"odt", "application/vnd.oasis.opendocument.text"},
    Entry{"oga", "audio/ogg"},
    Entry{"ogg", "audio/ogg"},
    Entry{"ogv", "video/ogg"},
    Entry{"opus", "audio/opus"},
    Entry{"otf", "font/otf"},
    Entry{"pages", "application/vnd.apple.pages"},
    Entry{"pdf", "application/pdf"},
    Entry{"pem", "application/x-pem-file"},
    Entry{"php", "application/x-httpd-php"},
    Entry{"pl", "text/x-perl"},
    Entry{"png", "image/png"},
    Entry{"pps", "application/vnd.ms-powerpoint"},
    Entry{"ppsx", "application/vnd.openxmlformats-officedocument.presentationml.slideshow"},
    Entry{"ppt", "application/vnd.ms-powerpoint"},
    Entry{"pptm", "application/vnd.ms-powerpoint.presentation.macroenabled.12"},
    Entry{"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    Entry{"ps", "application/postscript"},
    Entry{"ps1", "text/plain"},
    Entry{"psd", "image/vnd.adobe.photoshop"},
    Entry{"py", "text/x-python"},
    Entry{"rar", "application/vnd.rar"},
    Entry{"raw", "image/x-panasonic-raw"},
    Entry{"rb", "text/x-ruby"},
    Entry{"rpm", "application/x-rpm"},
    Entry{"rs", "text/x-rust"},
    Entry{"rss", "application/rss+xml"},
    Entry{"rtf", "application/rtf"},
    Entry{"sh", "application/x-sh"},
    Entry{"sql", "application/sql"},
    Entry{"srt", "application/x-subrip"},
    Entry{"svg", "image/svg+xml"},
    Entry{"svgz", "image/svg+xml"},
    Entry{"swf", "application/x-shockwave-flash"},
    Entry{"tar", "application/x-tar"},
    Entry{"tgz", "application/gzip"},
    Entry{"tif", "image/tiff"},
    Entry{"tiff", "image/tiff"},
    Entry{"toml", "application/toml"},
    Entry{"ts", "video/mp2t"},
    Entry{"tsv", "text/tab-separated-values"},
    Entry{"ttf", "font/ttf"},
    Entry{"txt", "text/plain"},
    Entry{"vcf", "text/vcard"},
    Entry{"vsd", "application/vnd.visio"},
    Entry{"vtt", "text/vtt"},
    Entry{"wasm", "application/wasm"},
    Entry{"wav", "audio/wav"},
    Entry{"weba", "audio/webm"},
    Entry{"webm", "video/webm"},
    Entry{"webmanifest", "application/manifest+json"},
    Entry{"webp", "image/webp"},
    Entry{"wma", "audio/x-ms-wma"},
    Entry{"wmv", "video/x-ms-wmv"},
    Entry{"woff", "font/woff"},
    Entry{"woff2", "font/woff2"},
    Entry{"xhtml", "application/xhtml+xml"},
    Entry{"xls", "application/vnd.ms-excel"},
    Entry{"xlsb", "application/vnd.ms-excel.sheet.binary.macroenabled.12"},
    Entry{"xlsm", "application/vnd.ms-excel.sheet.macroenabled.12"},
    Entry{"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    Entry{"xml", "application/xml"},
    Entry{"xz", "application/x-xz"},
    Entry{"yaml", "application/yaml"},
    Entry{"yml", "application/yaml"},
    Entry{"zip", "application/zip"},
    Entry{"zst", "application/zstd"},
};

// Requires strictly increasing order under string_view's byte-wise comparison, the same comparison
// the lookup uses. Because the order is strict, a duplicated extension also fails, since !(a < a)
// holds. Digits sort before letters, so "3g2" precedes "7z", and a prefix sorts first, so "m3u"
// precedes "m3u8", which precedes "m4a".
constexpr bool sorted_by_extension() {
    for (std::size_t i = 1; i < table.size(); ++i) {
        if (!(table[i - 1].first < table[i].first)) {
            return false;
        }
    }
    return true;
}
// The check runs during compilation because both the function and the table are constexpr; an
// unsorted table stops the build with this message rather than producing wrong answers at run
// time.
static_assert(sorted_by_extension(), "the table is searched by halving; keep it sorted by extension");

// Returned both for names without an extension and for unknown extensions; it is also the table's
// value for "bin", so "x.bin", "x" and "x.unknown" all give the same answer.
constexpr std::string_view fallback = "application/octet-stream";

}  // namespace

std::string_view mime_type_for(std::string_view path) {
    // Either separator ends a folder, so "dir\\file.TXT" and "dir/file.txt" resolve alike; with no
    // separator the whole path is the name. Cutting here first means a dot in a folder name, as in
    // "a.b/c", is never taken for an extension.
    const auto slash = path.find_last_of("/\\");
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // The last dot wins, so "archive.tar.gz" yields "gz" and maps to application/gzip rather than
    // to the tar type.
    const auto dot = name.rfind('.');
    // A name that only starts with a dot (".profile") or ends with one has no extension.
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) {
        return fallback;
    }
    // Copied into a std::string because the view cannot be written; only ASCII A to Z are lowered,
    // so other bytes, including UTF-8 sequences, pass unchanged and simply match no table key.
    std::string extension(name.substr(dot + 1));
    for (char& c : extension) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    // lower_bound returns the first entry not less than the key; the comparator takes the entry on
    // the left and the key on the right, the order lower_bound passes them. "JPG" lowered to "jpg"
    // lands on the "jpg" entry, while "jp" lands on "jpe", which the equality test below then
    // rejects.
    const auto it =
        std::lower_bound(table.begin(), table.end(), extension,
                         [](const Entry& entry, const std::string& key) { return entry.first < key; });
    // The position alone is not a match, so equality is checked; keys that sort after "zst", such
    // as "zzz", reach end() and also fall back.
    if (it != table.end() && it->first == extension) {
        return it->second;
    }
    return fallback;
}

}  // namespace pelmar::scanner

/*
 * Converts remote listing entries and roots between the sync core's JSON replies and typed
 * records, and names image request operations. Preview actions go through one shared name table in
 * both directions, so reading and writing use the same spellings. fromJson reads required keys
 * through the require helpers and optional keys through helpers that yield empty values, and
 * toJson writes every field back under the same keys.
 */
#include "bridge/remote_entry.h"

#include <array>
#include <utility>

#include "common/json_reader.h"
#include "common/millisecond_time.h"

namespace pelmar {
namespace {

// Each enumerator appears once, with a distinct name, so both lookups below find at most one
// match. The array size must equal the number of entries. An enumerator added without an entry
// here is written as "download" and can never be read back.
constexpr std::array<std::pair<RemotePreviewAction, const char*>, 9> kPreviewActionNames = {{
    {RemotePreviewAction::folder, "folder"},
    {RemotePreviewAction::photo, "photo"},
    {RemotePreviewAction::audio, "audio"},
    {RemotePreviewAction::video, "video"},
    {RemotePreviewAction::pdf, "pdf"},
    {RemotePreviewAction::document, "document"},
    {RemotePreviewAction::textEdit, "text_edit"},
    {RemotePreviewAction::externalEdit, "external_edit"},
    {RemotePreviewAction::download, "download"},
}};

// Latitude and longitude are read through here. A value that json::isAbsent accepts gives an empty
// result. Any JSON number passes isDouble, so 48 and 48.5 are both accepted. A string such as
// "48.5" throws instead of being parsed.
std::optional<double> optionalReal(const QJsonObject& object, const QString& key) {
    const QJsonValue value = object.value(key);
    if (json::isAbsent(value)) {
        return std::nullopt;
    }
    if (!value.isDouble()) {
        throw JsonTypeError(QStringLiteral("Expected a number or null at \"%1\".").arg(key));
    }
    return value.toDouble();
}

// Either an empty timestamp or no value at all becomes a JSON null instead of a number, so the key
// is still written.
OrderedJson millisecondsOrNull(const std::optional<Timestamp>& time) {
    return time ? OrderedJson(toEpochMilliseconds(*time)) : OrderedJson();
}

}  // namespace

// Linear search of the shared table. The closing "download" is reached only for a value outside
// the nine listed enumerators, for example one produced by a cast.
QString remotePreviewActionWireName(RemotePreviewAction action) {
    for (const auto& [value, name] : kPreviewActionNames) {
        if (value == action) {
            return QString::fromLatin1(name);
        }
    }
    return QStringLiteral("download");
}

// The match is exact and case-sensitive, so "Photo" or " photo" reads as download, just as a
// missing key does.
RemotePreviewAction remotePreviewActionFromWire(const std::optional<QString>& wireName) {
    if (wireName) {
        for (const auto& [value, name] : kPreviewActionNames) {
            if (*wireName == QLatin1String(name)) {
                return value;
            }
        }
    }
    return RemotePreviewAction::download;
}

// Fields are filled in declaration order. If a require helper rejects a key, no partly filled
// entry is returned.
RemoteEntry RemoteEntry::fromJson(const QJsonObject& object) {
    RemoteEntry entry;
    entry.relativePath = json::requireString(object, QStringLiteral("relativePath"));
    entry.name = json::requireString(object, QStringLiteral("name"));
    // optionalString gives an optional. An empty optional never equals "directory", so a missing
    // key and a key such as "Directory" both give a file.
    entry.entryType = json::optionalString(object, QStringLiteral("entryType")) == QStringLiteral("directory")
                          ? RemoteEntryType::directory
                          : RemoteEntryType::file;
    entry.size = json::requireTruncatedNumber(object, QStringLiteral("size"));
    entry.modifiedAt = json::optionalMillisecondTime(object, QStringLiteral("modifiedAtMs"));
    entry.mimeType = json::optionalString(object, QStringLiteral("mimeType"));
    entry.hash = json::optionalString(object, QStringLiteral("hash"));
    // The key is optional. Its absence reaches remotePreviewActionFromWire as an empty optional
    // and maps to download.
    entry.previewAction =
        remotePreviewActionFromWire(json::optionalString(object, QStringLiteral("previewAction")));
    entry.version = json::optionalTruncatedNumber(object, QStringLiteral("version"));
    entry.capturedAt = json::optionalMillisecondTime(object, QStringLiteral("capturedAtMs"));
    entry.album = json::optionalString(object, QStringLiteral("album"));
    entry.latitude = optionalReal(object, QStringLiteral("latitude"));
    entry.longitude = optionalReal(object, QStringLiteral("longitude"));
    return entry;
}

// The entry type and preview action are written back as the same wire names that fromJson accepts,
// so a written entry can be read again.
OrderedJson RemoteEntry::toJson() const {
    return OrderedJson::object({
        {QStringLiteral("relativePath"), relativePath},
        {QStringLiteral("name"), name},
        {QStringLiteral("entryType"), isDirectory() ? QStringLiteral("directory") : QStringLiteral("file")},
        {QStringLiteral("size"), size},
        {QStringLiteral("modifiedAtMs"), millisecondsOrNull(modifiedAt)},
        {QStringLiteral("mimeType"), mimeType},
        {QStringLiteral("hash"), hash},
        {QStringLiteral("previewAction"), remotePreviewActionWireName(previewAction)},
        {QStringLiteral("version"), version},
        {QStringLiteral("capturedAtMs"), millisecondsOrNull(capturedAt)},
        {QStringLiteral("album"), album},
        {QStringLiteral("latitude"), latitude},
        {QStringLiteral("longitude"), longitude},
    });
}

// The braced list is evaluated left to right. A reply missing several keys is therefore judged on
// "id" first, then "name", then the two counts.
RemoteRoot RemoteRoot::fromJson(const QJsonObject& object) {
    return RemoteRoot{json::requireString(object, QStringLiteral("id")),
                      json::requireString(object, QStringLiteral("name")),
                      json::requireTruncatedNumber(object, QStringLiteral("fileCount")),
                      json::requireTruncatedNumber(object, QStringLiteral("totalSize"))};
}

// Writes the same four keys that fromJson requires.
OrderedJson RemoteRoot::toJson() const {
    return OrderedJson::object({{QStringLiteral("id"), id},
                                {QStringLiteral("name"), name},
                                {QStringLiteral("fileCount"), fileCount},
                                {QStringLiteral("totalSize"), totalSize}});
}

// Any type other than thumbnail, including preview, gives the preview operation.
QString remoteImageRequestOperation(RemoteImageRequestType type) {
    return type == RemoteImageRequestType::thumbnail ? QStringLiteral("IMAGE_THUMBNAIL_REQUEST")
                                                     : QStringLiteral("IMAGE_PREVIEW_REQUEST");
}

}  // namespace pelmar

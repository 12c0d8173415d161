// One file or folder of another device's listing, in the form the answering side writes and the
// sync core's "listRemoteEntries" returns.
#pragma once

#include <QJsonObject>
#include <QString>
#include <optional>

#include "common/ordered_json.h"
#include "common/timestamp.h"

namespace pelmar {

enum class RemoteEntryType { directory, file };

// How a client opens an entry.
enum class RemotePreviewAction {
    folder,
    photo,
    audio,
    video,
    pdf,
    document,
    textEdit,
    externalEdit,
    download
};

// "folder", "photo", "audio", "video", "pdf", "document", "text_edit", "external_edit", "download".
QString remotePreviewActionWireName(RemotePreviewAction action);
// Every text that is not one of the first eight wire names, and none, reads as `download`.
RemotePreviewAction remotePreviewActionFromWire(const std::optional<QString>& wireName);

struct RemoteEntry {
    QString relativePath;  // "/"-separated, inside the root; also the entry's file id
    QString name;
    RemoteEntryType entryType = RemoteEntryType::file;
    qint64 size = 0;
    std::optional<Timestamp> modifiedAt;
    std::optional<QString> mimeType;
    std::optional<QString> hash;  // the file's version
    RemotePreviewAction previewAction = RemotePreviewAction::download;
    std::optional<qint64> version;
    std::optional<Timestamp> capturedAt;
    std::optional<QString> album;
    std::optional<double> latitude;
    std::optional<double> longitude;

    // "entryType" "directory" gives a directory and any other text, or none, a file; times are
    // epoch milliseconds.
    static RemoteEntry fromJson(const QJsonObject& object);
    // All thirteen keys, nulls included; times as epoch milliseconds rounded down.
    OrderedJson toJson() const;

    bool isDirectory() const { return entryType == RemoteEntryType::directory; }

    bool operator==(const RemoteEntry&) const = default;
};

// One shared root of another device.
struct RemoteRoot {
    QString id;
    QString name;
    qint64 fileCount = 0;
    qint64 totalSize = 0;

    // All four keys are required; the counts are numbers taken as integers.
    static RemoteRoot fromJson(const QJsonObject& object);
    OrderedJson toJson() const;

    bool operator==(const RemoteRoot&) const = default;
};

// Thumbnail or preview of a remote image.
enum class RemoteImageRequestType { thumbnail, preview };
// "IMAGE_THUMBNAIL_REQUEST" or "IMAGE_PREVIEW_REQUEST".
QString remoteImageRequestOperation(RemoteImageRequestType type);

// The answer to an image request: the decoded bytes and their size; the capture time is 0 when the
// reply names none.
struct RemoteImagePayload {
    QByteArray bytes;
    qint64 width = 0;
    qint64 height = 0;
    qint64 capturedAtMs = 0;

    bool operator==(const RemoteImagePayload&) const = default;
};

}  // namespace pelmar

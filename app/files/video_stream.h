// The requesting side's records of a video on another device: what its probe reply says (length,
// picture height, size, whether it plays as it is, its audio and subtitle streams) and the quality a
// player asks a transcode for.
#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>
#include <chrono>

namespace pelmar {

struct VideoTrackInfo {
    qint64 index = 0;  // the stream's index inside the file
    QString codec;
    QString language;
    QString title;

    // "index" is required; codec "unknown", language "und" and an empty title when absent.
    static VideoTrackInfo fromJson(const QJsonObject& object);
    // The title, or "<language> (<codec>)" when it has none.
    QString displayName() const;
};

struct RemoteVideoMetadata {
    std::chrono::microseconds duration{0};
    qint64 height = 0;
    qint64 size = 0;
    bool directPlay = false;
    bool ffmpegAvailable = false;
    QList<VideoTrackInfo> audioTracks;
    QList<VideoTrackInfo> subtitleTracks;
    bool chunkedRangeTransport = false;

    // Strict: a key of another type than allowed, or no numeric "size", is a type error.
    static RemoteVideoMetadata fromJson(const QJsonObject& reply);
};

enum class VideoQuality { automatic, original, p1080, p720, p480 };

// "Auto", "Original", "1080p", "720p", "480p".
QString videoQualityLabel(VideoQuality quality);
// What "VIDEO_TRANSCODE_START" sends: "1080p", "720p", and "480p" for every other value.
QString videoQualityWireName(VideoQuality quality);

}  // namespace pelmar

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

// When a player moves on in its playlist. Positions and durations are microseconds; "position" is on
// the video's own timeline unless said otherwise.

// The player reached the end of the video: completed, or stopped (not buffering) within 1 s of the
// end (100 ms for clips shorter than 2 s).
bool shouldAutoAdvanceVideo(bool alreadyAdvanced, bool buffering, bool completed, std::chrono::microseconds total,
                            bool hasError, bool loading, bool playing, int playlistLength,
                            std::chrono::microseconds position, bool busy);
// A transcode's playlist started over (player's own timeline): progress had reached the last 5 s and
// the position fell back to the first 2 s.
bool shouldAutoAdvanceAfterHlsWrap(bool alreadyAdvanced, std::chrono::microseconds position,
                                   std::chrono::microseconds duration, int playlistLength,
                                   std::chrono::microseconds lastProgressedPosition, bool busy);
// The source's own timeline ended: within 750 ms of the end, or fallen back by 5 s after having been
// within 10 s of it.
bool shouldAutoAdvanceBySourceTimeline(bool alreadyAdvanced, std::chrono::microseconds position,
                                       std::chrono::microseconds maxPosition, bool userWantsPlay,
                                       int playlistLength, std::chrono::microseconds total, bool busy);
// "Previous" restarts the current item past its first 2 s.
bool shouldRestartCurrentVideoOnPrevious(std::chrono::microseconds position);

}  // namespace pelmar

/*
 * Reads a remote device's video probe reply and its track entries into records, maps quality
 * choices to display labels and to the names sent for a transcode, and decides from player state
 * when a playlist moves to its next item. The three auto-advance tests cover different timelines
 * and are independent; each first returns false while busy, after an advance has already happened,
 * or for a playlist of one item or none.
 */
#include "files/video_stream.h"

#include "common/json_reader.h"

namespace pelmar {

VideoTrackInfo VideoTrackInfo::fromJson(const QJsonObject& object) {
    VideoTrackInfo track;
    track.index = json::requireTruncatedNumber(object, "index");
    // An absent codec becomes "unknown" and an absent language "und", so displayName always has
    // both parts to show.
    track.codec = json::optionalString(object, "codec").value_or(QStringLiteral("unknown"));
    track.language = json::optionalString(object, "language").value_or(QStringLiteral("und"));
    track.title = json::optionalString(object, "title").value_or(QString());
    return track;
}

QString VideoTrackInfo::displayName() const {
    // For an untitled track with language "und" and codec "opus", this gives "und (opus)".
    return title.isEmpty() ? QStringLiteral("%1 (%2)").arg(language, codec) : title;
}

RemoteVideoMetadata RemoteVideoMetadata::fromJson(const QJsonObject& reply) {
    // These keys and "width" are checked only: their values are never stored in the record.
    for (const char* key : {"container", "videoCodec", "audioCodec"}) {
        json::checkOptionalString(reply, QString::fromLatin1(key));
    }
    json::optionalTruncatedNumber(reply, "width");
    if (!json::isAbsent(reply.value("hardwareEncoders"))) {
        json::requireStringList(reply, "hardwareEncoders");
    }
    RemoteVideoMetadata metadata;
    // The reply gives milliseconds and the field holds microseconds, so 1500 becomes 1,500,000 µs;
    // an absent key gives zero.
    metadata.duration =
        std::chrono::milliseconds(json::optionalTruncatedNumber(reply, "durationMs").value_or(0));
    metadata.height = json::optionalTruncatedNumber(reply, "height").value_or(0);
    metadata.size = json::requireTruncatedNumber(reply, "size");
    metadata.directPlay = json::optionalBool(reply, "directPlay", false);
    metadata.ffmpegAvailable = json::optionalBool(reply, "ffmpegAvailable", false);
    metadata.audioTracks =
        json::readList(json::optionalObjectList(reply, "audioTracks"), VideoTrackInfo::fromJson);
    metadata.subtitleTracks =
        json::readList(json::optionalObjectList(reply, "subtitleTracks"), VideoTrackInfo::fromJson);
    // True only for the exact string "chunked_v1"; another value, another type or no key gives
    // false.
    metadata.chunkedRangeTransport =
        reply.value("rangeTransport") == QJsonValue(QStringLiteral("chunked_v1"));
    return metadata;
}

QString videoQualityLabel(VideoQuality quality) {
    switch (quality) {
        case VideoQuality::automatic:
            return QStringLiteral("Auto");
        case VideoQuality::original:
            return QStringLiteral("Original");
        case VideoQuality::p1080:
            return QStringLiteral("1080p");
        case VideoQuality::p720:
            return QStringLiteral("720p");
        case VideoQuality::p480:
            return QStringLiteral("480p");
    }
    // Reached only for a value outside the enum, which is also labelled "480p".
    return QStringLiteral("480p");
}

QString videoQualityWireName(VideoQuality quality) {
    if (quality == VideoQuality::p1080) {
        return QStringLiteral("1080p");
    }
    // Automatic and original both go out as "480p".
    return quality == VideoQuality::p720 ? QStringLiteral("720p") : QStringLiteral("480p");
}

using std::chrono::microseconds;
using namespace std::chrono_literals;

bool shouldAutoAdvanceVideo(bool alreadyAdvanced, bool buffering, bool completed, microseconds total,
                            bool hasError, bool loading, bool playing, int playlistLength,
                            microseconds position, bool busy) {
    if (hasError || busy || loading || alreadyAdvanced || playlistLength <= 1) {
        return false;
    }
    // For a 90 s video the margin is 1 s, so the test below passes from 89 s on; for a 1.5 s clip
    // it is 100 ms, so from 1.4 s.
    const microseconds margin = total >= 2s ? microseconds(1s) : microseconds(100ms);
    if (total <= 0us || position < total - margin) {
        return false;
    }
    if (completed) {
        return true;
    }
    // Not completed: it advances only when the player has also stopped playing and is not
    // buffering.
    return !playing && !buffering;
}

bool shouldAutoAdvanceAfterHlsWrap(bool alreadyAdvanced, microseconds position, microseconds duration,
                                   int playlistLength, microseconds lastProgressedPosition, bool busy) {
    // Under 6 s the last-5 s and first-2 s windows would overlap, so no wrap can be told apart.
    if (busy || alreadyAdvanced || playlistLength <= 1 || duration < 6s) {
        return false;
    }
    // For a 60 s video, progress at 57 s followed by a position of 1 s gives 57 ≥ 55, 1 ≤ 2 and 56
    // ≥ 5, so it advances.
    return lastProgressedPosition >= duration - 5s && position <= 2s &&
           lastProgressedPosition - position >= 5s;
}

bool shouldAutoAdvanceBySourceTimeline(bool alreadyAdvanced, microseconds position, microseconds maxPosition,
                                       bool userWantsPlay, int playlistLength, microseconds total, bool busy) {
    if (!userWantsPlay || busy || alreadyAdvanced || playlistLength <= 1 || total <= 0us) {
        return false;
    }
    // For a 100 s source, a position of 99.3 s advances at once.
    if (position >= total - 750ms) {
        return true;
    }
    // For a 100 s source, having reached 92 s and now being at 85 s gives 92 ≥ 90 and 7 ≥ 5, so it
    // advances.
    return maxPosition >= total - 10s && maxPosition - position >= 5s;
}

bool shouldRestartCurrentVideoOnPrevious(microseconds position) {
    return position > 2s;
}

}  // namespace pelmar

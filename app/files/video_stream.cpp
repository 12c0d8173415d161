#include "files/video_stream.h"

#include "common/json_reader.h"

namespace pelmar {

VideoTrackInfo VideoTrackInfo::fromJson(const QJsonObject& object) {
    VideoTrackInfo track;
    track.index = json::requireTruncatedNumber(object, "index");
    track.codec = json::optionalString(object, "codec").value_or(QStringLiteral("unknown"));
    track.language = json::optionalString(object, "language").value_or(QStringLiteral("und"));
    track.title = json::optionalString(object, "title").value_or(QString());
    return track;
}

QString VideoTrackInfo::displayName() const {
    return title.isEmpty() ? QStringLiteral("%1 (%2)").arg(language, codec) : title;
}

RemoteVideoMetadata RemoteVideoMetadata::fromJson(const QJsonObject& reply) {
    for (const char* key : {"container", "videoCodec", "audioCodec"}) {
        json::checkOptionalString(reply, QString::fromLatin1(key));
    }
    json::optionalTruncatedNumber(reply, "width");
    if (!json::isAbsent(reply.value("hardwareEncoders"))) {
        json::requireStringList(reply, "hardwareEncoders");
    }
    RemoteVideoMetadata metadata;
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
    return QStringLiteral("480p");
}

QString videoQualityWireName(VideoQuality quality) {
    if (quality == VideoQuality::p1080) {
        return QStringLiteral("1080p");
    }
    return quality == VideoQuality::p720 ? QStringLiteral("720p") : QStringLiteral("480p");
}

}  // namespace pelmar

/*
 * Serves a peer's media requests on this PC. It probes a shared video with ffprobe, runs one
 * FFmpeg HLS transcode per peer session into a cache folder and hands out its playlist and
 * segments, cuts thumbnails and subtitle tracks, and makes AAC audio copies; image variants and
 * document conversions go to their own helper objects. Video state (resolved files, transcodes,
 * start counters) is keyed by the asking peer's device id joined with its session id. probeVideo
 * records the resolved file, startVideoTranscode reserves a slot, launches FFmpeg and waits for
 * the first finished segment, and readVideoSegment waits for each named file. Closing a session
 * kills its FFmpeg, deletes its folder and audio copy, and makes any start still waiting give up.
 */
#include "media/desktop_media_pipeline.h"

#include "common/json_reader.h"
#include "media/desktop_document_conversions.h"
#include "media/desktop_image_variants.h"
#include "media/media_tool_runner.h"
#include "media/media_tool_settings.h"
#include "media/transcode_output_watch.h"
#include "peer/p2p_errors.h"

#include <QCoroProcess>
#include <QCoroTimer>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QThread>
#include <QUuid>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>

namespace pelmar {

using namespace std::chrono_literals;

namespace {

// One day in milliseconds: start positions and durations are clamped to 0 .. this, and a VOD
// playlist never lists more than 86 400 one-second segments.
constexpr qint64 kMaxPositionMs = 86'400'000;
// 16 MiB: the largest segment readVideoSegment sends back in one base64 reply.
constexpr qint64 kSegmentTransferLimit = 16 * 1024 * 1024;
// FFmpeg starts a segment only at a key frame on or after each whole second. A container usually
// runs a little past its last picture (the last audio frame, rounding), and such a tail stays in
// the last segment: listed on its own it would name a file FFmpeg never makes.
constexpr qint64 kShortestTailSegmentMs = 100;
// Bounds both the start's wait for a first playable segment and each segment read's wait for its
// file.
constexpr auto kPlayableWait = 30s;
// The longest wait for the transcode's folder to change before it is read again anyway: a change
// wakes the wait at once, and the folder is still looked at this often (a longer bound made a
// transcode under heavy load miss its first segment until the 30 s limit).
constexpr auto kOutputLookInterval = 100ms;

// The six digits are the second of the video to grab; both accessory patterns are anchored, so a
// name with a path separator never matches.
const QRegularExpression kThumbnailName(QStringLiteral("^thumbnail-(\\d{6})\\.jpg$"));
// The one to four digits are the input stream index that createVideoAccessory passes to -map.
const QRegularExpression kSubtitleName(QStringLiteral("^subtitle-(\\d{1,4})\\.vtt$"));
// Only the playlist and six-digit segment names can be read from a transcode folder, so a
// requested name cannot point outside it.
const QRegularExpression kStreamFileName(QStringLiteral("^(index\\.m3u8|segment-\\d{6}\\.ts)$"));
// Trailing whitespace is allowed so that a line ending in "\r\n" still matches after splitting on
// '\n'.
const QRegularExpression kPlaylistSegmentLine(QStringLiteral("^(segment-\\d{6}\\.ts)\\s*$"));

// Sessions are the asking peer's own: the same id from another peer is another session.
QString sessionKey(const QString& owner, const QString& sessionId) {
    // The 0x1f separator lets closeMediaSession split a key back at its first separator into owner
    // and session id.
    return owner + QChar(0x1f) + sessionId;
}

// A file-system name for a peer's session id that cannot reach outside its cache folder.
QString keyFileName(const QString& key) {
    // 64 lowercase hex characters of the SHA-256, so any key, whatever its characters, becomes a
    // fixed-length name made only of 0-9 and a-f.
    return QString::fromLatin1(QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha256).toHex());
}

QString ownerOf(const QJsonObject& arguments) {
    // A request without a peer id gets the empty owner, which is also the owner transcodeAudio
    // uses.
    return json::optionalString(arguments, QStringLiteral("_peer_device_id")).value_or(QString());
}

// "Clip.MP4" gives "mp4", "README" gives an empty string, and only the part after the last dot of
// the file name counts.
QString extensionOf(const QString& path) {
    const QString name = QFileInfo(path).fileName();
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? QString() : name.mid(dot + 1).toLower();
}

// Chosen by suffix alone; any other name, such as "subtitle-3.vtt", falls through to WebVTT.
QString mimeTypeFor(const QString& name) {
    if (name.endsWith(QLatin1String(".m3u8"))) {
        return QStringLiteral("application/vnd.apple.mpegurl");
    }
    if (name.endsWith(QLatin1String(".ts"))) {
        return QStringLiteral("video/mp2t");
    }
    if (name.endsWith(QLatin1String(".jpg"))) {
        return QStringLiteral("image/jpeg");
    }
    return QStringLiteral("text/vtt");
}

// A number argument truncated toward zero; none when absent or null.
std::optional<qint64> truncatedNumber(const QJsonObject& arguments, const char* key) {
    const QJsonValue value = arguments.value(QLatin1String(key));
    // isDouble is false for strings, booleans, null and absent keys, so "5" given as text counts
    // as no value.
    if (!value.isDouble()) {
        return std::nullopt;
    }
    // Clamping before the cast keeps very large doubles inside the qint64 range; 1234.9 becomes
    // 1234 and -0.5 becomes 0.
    return static_cast<qint64>(std::clamp(std::trunc(value.toDouble()), -9.0e18, 9.0e18));
}

// Whole seconds, a dot, then milliseconds padded to three digits: 61234 gives "61.234" and 5 gives
// "0.005"; used for -ss and #EXTINF, where the values are positive.
QString threeDecimals(qint64 milliseconds) {
    return QStringLiteral("%1.%2").arg(milliseconds / 1000).arg(milliseconds % 1000, 3, 10, QLatin1Char('0'));
}

// What ffprobe said of recently opened videos, by path and content hash: opening the same video again
// (a seek, the next quality, another player) reads the same answer without starting ffprobe again.
class ProbeOutputCache {
  public:
    // Created once with new and never deleted, so the same cache is shared by every pipeline and
    // still exists while anything runs at shutdown.
    static ProbeOutputCache& shared() {
        static ProbeOutputCache* cache = new ProbeOutputCache();
        return *cache;
    }

    // Returns a copy taken under the lock, so the caller keeps its output even if a later keep
    // evicts the entry.
    std::optional<QByteArray> find(const QString& key) {
        const std::lock_guard lock(m_mutex);
        const auto found = m_outputs.constFind(key);
        return found == m_outputs.constEnd() ? std::nullopt : std::optional<QByteArray>(*found);
    }

    // Keeping a key that is already present replaces its output but leaves its place in the order,
    // so eviction goes by first insertion, not by last use: the 33rd distinct key drops the oldest
    // one.
    void keep(const QString& key, const QByteArray& output) {
        const std::lock_guard lock(m_mutex);
        if (!m_outputs.contains(key)) {
            m_order.append(key);
        }
        m_outputs.insert(key, output);
        while (m_order.size() > kEntries) {
            m_outputs.remove(m_order.takeFirst());
        }
    }

  private:
    // m_order lists each key in m_outputs exactly once, oldest first; both are only touched under
    // m_mutex.
    static constexpr qsizetype kEntries = 32;
    std::mutex m_mutex;
    QHash<QString, QByteArray> m_outputs;
    QStringList m_order;
};

// A failed ffprobe output (unexpected types, a stream without a numeric index).
struct ProbeOutputError {};

// Absent or null reads as an empty string; any other non-string type throws ProbeOutputError,
// which makes probeVideo return its base reply.
QString optionalText(const QJsonObject& object, const char* key) {
    const QJsonValue value = object.value(QLatin1String(key));
    if (value.isUndefined() || value.isNull()) {
        return QString();
    }
    if (!value.isString()) {
        throw ProbeOutputError{};
    }
    return value.toString();
}

// A track entry for the peer: the stream index truncated to an integer, the codec or "unknown",
// the language or "und", and the title or an empty string; a stream without a numeric index or
// with non-object tags throws.
QJsonObject trackOf(const QJsonObject& stream) {
    const QJsonValue index = stream.value(QStringLiteral("index"));
    if (!index.isDouble()) {
        throw ProbeOutputError{};
    }
    const QJsonValue tagsValue = stream.value(QStringLiteral("tags"));
    if (!tagsValue.isUndefined() && !tagsValue.isNull() && !tagsValue.isObject()) {
        throw ProbeOutputError{};
    }
    const QJsonObject tags = tagsValue.toObject();
    const QString codec = optionalText(stream, "codec_name");
    const QString language = optionalText(tags, "language");
    return QJsonObject{{"index", static_cast<qint64>(std::trunc(index.toDouble()))},
                       {"codec", codec.isEmpty() ? QStringLiteral("unknown") : codec},
                       {"language", language.isEmpty() ? QStringLiteral("und") : language},
                       {"title", optionalText(tags, "title")}};
}

// The ffprobe column of the probe reply, computed on a copy of the base reply.
QJsonObject describeWithProbe(QJsonObject reply, const QByteArray& output, const QString& extension) {
    // Any output that is not a JSON object, such as an empty or cut-off one, throws
    // ProbeOutputError.
    const QJsonDocument document = QJsonDocument::fromJson(output);
    if (!document.isObject()) {
        throw ProbeOutputError{};
    }
    const QJsonObject root = document.object();
    const QJsonValue streamsValue = root.value(QStringLiteral("streams"));
    const QJsonValue formatValue = root.value(QStringLiteral("format"));
    // Missing "streams" or "format" are allowed and read as an empty array or object; only a
    // present value of the wrong type throws.
    if ((!streamsValue.isUndefined() && !streamsValue.isArray()) ||
        (!formatValue.isUndefined() && !formatValue.isObject())) {
        throw ProbeOutputError{};
    }
    const QJsonObject format = formatValue.toObject();
    std::optional<QJsonObject> video, audio;
    QJsonArray audioTracks, subtitleTracks;
    // The first video and first audio streams give the reply's codecs and size; every audio and
    // subtitle stream is listed in file order, and streams of other types are ignored.
    for (const QJsonValue& value : streamsValue.toArray()) {
        if (!value.isObject()) {
            throw ProbeOutputError{};
        }
        const QJsonObject stream = value.toObject();
        const QString type = optionalText(stream, "codec_type");
        if (type == QLatin1String("video") && !video) {
            video = stream;
        } else if (type == QLatin1String("audio")) {
            if (!audio) {
                audio = stream;
            }
            audioTracks.append(trackOf(stream));
        } else if (type == QLatin1String("subtitle")) {
            subtitleTracks.append(trackOf(stream));
        }
    }
    const QString formatName = optionalText(format, "format_name");
    // ffprobe names a format as a comma list, e.g. "mov,mp4,m4a,3gp,3g2,mj2" gives "mov"; with no
    // format name the file extension stands in.
    const QString container = formatName.isEmpty() ? extension : formatName.section(QLatin1Char(','), 0, 0);
    const QString videoName = video ? optionalText(*video, "codec_name") : QString();
    const QString audioName = audio ? optionalText(*audio, "codec_name") : QString();
    const QString videoCodec = videoName.isEmpty() ? QStringLiteral("unknown") : videoName;
    const QString audioCodec = audioName.isEmpty() ? QStringLiteral("none") : audioName;
    // Duration is a string of seconds: "12.3456" gives 12346 ms, and text that does not parse or
    // is not finite leaves 0.
    qint64 durationMs = 0;
    const QJsonValue duration = format.value(QStringLiteral("duration"));
    if (duration.isString()) {
        bool ok = false;
        const double seconds = duration.toString().toDouble(&ok);
        if (ok && std::isfinite(seconds)) {
            durationMs = std::llround(seconds * 1000.0);
        }
    }
    // Width or height of the chosen video stream, truncated; 0 when there is no video stream or
    // the value is not a number.
    const auto dimension = [&](const char* key) -> qint64 {
        const QJsonValue value = video ? video->value(QLatin1String(key)) : QJsonValue();
        return value.isDouble() ? static_cast<qint64>(std::trunc(value.toDouble())) : 0;
    };
    static const QStringList mp4Family = {"mov", "mp4", "m4a", "3gp", "3g2", "mj2"};
    reply.insert("container", container);
    reply.insert("videoCodec", videoCodec);
    reply.insert("audioCodec", audioCodec);
    reply.insert("durationMs", durationMs);
    reply.insert("width", dimension("width"));
    reply.insert("height", dimension("height"));
    // Direct play only for an MP4-family container with H.264 video and AAC, MP3 or no audio;
    // anything else needs the transcode.
    reply.insert("directPlay",
                 mp4Family.contains(container) && videoCodec == QLatin1String("h264") &&
                     (audioCodec == QLatin1String("aac") || audioCodec == QLatin1String("mp3") ||
                      audioCodec == QLatin1String("none")));
    reply.insert("audioTracks", audioTracks);
    reply.insert("subtitleTracks", subtitleTracks);
    return reply;
}

// Newest modification time and total size of the files anywhere under `folder`.
std::pair<QDateTime, qint64> folderUsage(const QString& folder) {
    // Starts at the epoch, so an empty folder sorts as the oldest; symlinks are skipped, so
    // nothing outside the folder is counted.
    QDateTime newest = QDateTime::fromMSecsSinceEpoch(0, Qt::UTC);
    qint64 size = 0;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        size += info.size();
        newest = std::max(newest, info.lastModified().toUTC());
    }
    return {newest, size};
}

}  // namespace

// Any quality other than "1080p" or "720p", including an empty one, gets the 480p plan; the height
// is an upper bound applied in the scale filter.
VideoTranscodePlan videoQualityPlan(const QString& quality) {
    VideoTranscodePlan plan;
    if (quality == QLatin1String("1080p")) {
        plan.height = 1080;
        plan.bitrate = "4M", plan.maxrate = "5M", plan.bufsize = "8M";
    } else if (quality == QLatin1String("720p")) {
        plan.height = 720;
        plan.bitrate = "2500k", plan.maxrate = "3M", plan.bufsize = "5M";
    } else {
        plan.height = 480;
        plan.bitrate = "1200k", plan.maxrate = "1500k", plan.bufsize = "2400k";
    }
    return plan;
}

// e.g. a 50 % CPU limit on 8 processors gives a share of 4, and a maxThreads of 2 lowers it to 2;
// the share itself is never below 1.
int videoTranscodeThreads(qint64 maxThreads, qint64 cpuPercentLimit, int processors) {
    const qint64 share = std::max<qint64>(1, cpuPercentLimit * processors / 100);
    return static_cast<int>(std::min(maxThreads, share));
}

QString videoEncoderFor(const QString& hardwareAcceleration, bool nvenc, bool qsv, bool amf) {
    // A hardware encoder is used only where this machine's probe passed its test encode: otherwise
    // every transcode would fail on a PC without that hardware.
    if (hardwareAcceleration == QLatin1String("nvenc") && nvenc) {
        return QStringLiteral("h264_nvenc");
    }
    if (hardwareAcceleration == QLatin1String("qsv") && qsv) {
        return QStringLiteral("h264_qsv");
    }
    if (hardwareAcceleration == QLatin1String("amf") && amf) {
        return QStringLiteral("h264_amf");
    }
    return QStringLiteral("libx264");
}

QStringList videoTranscodeArguments(const VideoTranscodePlan& plan, const QString& source,
                                    const QString& folder) {
    // "-ss" placed before "-i" makes FFmpeg seek in the input, so the output's first second is the
    // asked start position.
    QStringList args{"-hide_banner", "-loglevel", "error", "-y"};
    if (plan.startMs > 0) {
        args << "-ss" << threeDecimals(plan.startMs);
    }
    args << "-fflags"
         << "+genpts"
         << "-i" << source << "-map"
         << "0:v:0";
    // A chosen audio track maps input stream N by its absolute index; the trailing "?" lets a
    // video without that audio stream still transcode.
    args << "-map"
         << (plan.audioTrack ? QStringLiteral("0:%1?").arg(*plan.audioTrack) : QStringLiteral("0:a:0?"));
    // Timestamps restart at zero; the scale keeps the aspect ratio with an even width and never
    // enlarges: a 720-line source at 1080p stays 720 lines. The comma is escaped for the filter
    // graph.
    args << "-vf" << QStringLiteral("setpts=PTS-STARTPTS,scale=-2:min(%1\\,ih)").arg(plan.height);
    // Audio is resampled to fill timestamp gaps and made to start at zero, keeping it aligned with
    // the reset video.
    args << "-af"
         << "aresample=async=1:first_pts=0,asetpts=PTS-STARTPTS";
    args << "-c:v" << plan.encoder;
    args << "-b:v" << plan.bitrate << "-maxrate" << plan.maxrate << "-bufsize" << plan.bufsize;
    args << "-threads" << QString::number(plan.threads) << "-filter_threads" << QString::number(plan.threads);
    if (plan.encoder == QLatin1String("libx264")) {
        args << "-preset"
             << "veryfast";
    }
    // A key frame forced every second, together with "-hls_time 1", gives one-second segments,
    // which buildVideoVodPlaylist relies on when it lists segments before they exist.
    args << "-force_key_frames"
         << "expr:gte(t,n_forced*1)";
    args << "-c:a"
         << "aac"
         << "-b:a"
         << "160k";
    args << "-avoid_negative_ts"
         << "make_zero";
    // An event playlist with list size 0 keeps every segment listed, and temp_file writes each
    // segment under a temporary name before renaming it, so a listed name refers to a finished
    // file.
    args << "-f"
         << "hls"
         << "-hls_time"
         << "1"
         << "-hls_list_size"
         << "0"
         << "-hls_playlist_type"
         << "event"
         << "-hls_flags"
         << "independent_segments+temp_file";
    args << "-hls_segment_filename" << folder + "/segment-%06d.ts";
    args << folder + "/index.m3u8";
    return args;
}

// Lists every segment of a transcode up front so the player knows the full length. e.g. 2050 ms
// gives count 3, but its 50 ms tail is under 100 ms, so two segments of 1.000 and 1.050 s; 2500 ms
// gives three, the last 0.500 s; 0 is clamped to one 0.001 s segment.
QString buildVideoVodPlaylist(qint64 durationMs) {
    const qint64 ms = std::clamp<qint64>(durationMs, 1, kMaxPositionMs);
    qint64 count = (ms + 999) / 1000;
    if (count > 1 && ms - 1000 * (count - 1) < kShortestTailSegmentMs) {
        --count;
    }
    QString text = QStringLiteral(
        "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n"
        "#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-INDEPENDENT-SEGMENTS\n");
    for (qint64 i = 0; i < count; ++i) {
        text += QStringLiteral("#EXTINF:%1,\nsegment-%2.ts\n")
                    .arg(threeDecimals(i + 1 == count ? ms - 1000 * i : 1000))
                    .arg(i, 6, 10, QLatin1Char('0'));
    }
    text += QStringLiteral("#EXT-X-ENDLIST\n");
    return text;
}

// Walks transcode folders newest first and keeps each one while the running total fits the limit;
// kept folders always stay and always count. e.g. limit 10 with folders of 6, 5 and 3 (newest
// first): keep 6, remove 5 (11 > 10), keep 3 (total 9).
void trimVideoTranscodeCache(const QString& cacheFolder, qint64 limitBytes, const QSet<QString>& kept) {
    QDir cache(cacheFolder);
    if (!cache.exists()) {
        return;
    }
    struct Folder {
        QString path;
        QDateTime time;
        qint64 size;
    };
    QList<Folder> folders;
    for (const QFileInfo& info : cache.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks)) {
        const auto [time, size] = folderUsage(info.absoluteFilePath());
        folders.append({info.absoluteFilePath(), time, size});
    }
    // Stable, so folders with equal times keep the directory listing's order.
    std::stable_sort(folders.begin(), folders.end(),
                     [](const Folder& a, const Folder& b) { return a.time > b.time; });
    qint64 total = 0;
    for (const Folder& folder : folders) {
        if (!kept.contains(folder.path) && total + folder.size > limitBytes) {
            QDir(folder.path).removeRecursively();
        } else {
            total += folder.size;
        }
    }
}

// Both helpers get the same support folder and the same resolver, so every media operation
// resolves files through the provider.
DesktopMediaPipeline::DesktopMediaPipeline(QString supportFolder, ResolveDownload resolveDownload,
                                           QObject* parent)
    : QObject(parent),
      m_supportFolder(std::move(supportFolder)),
      m_resolveDownload(std::move(resolveDownload)),
      m_images(std::make_unique<DesktopImageVariants>(m_supportFolder, m_resolveDownload)),
      m_documents(std::make_unique<DesktopDocumentConversions>(m_supportFolder, m_resolveDownload)) {}

// Copies the keys first because endVideoTranscode removes from m_transcodes; each running FFmpeg
// is killed and its folder deleted.
DesktopMediaPipeline::~DesktopMediaPipeline() {
    const QStringList keys = m_transcodes.keys();
    for (const QString& key : keys) {
        endVideoTranscode(key);
    }
}

QString DesktopMediaPipeline::transcodeCacheFolder() const {
    return m_supportFolder + QStringLiteral("/video_transcode_cache");
}

// The same path startVideoTranscode builds for the session's transcode output.
QString DesktopMediaPipeline::sessionFolder(const QString& owner, const QString& sessionId) const {
    return transcodeCacheFolder() + QLatin1Char('/') + keyFileName(sessionKey(owner, sessionId));
}

// A video session recorded by probeVideo wins; otherwise the document helper's session of the same
// peer and id is asked.
std::optional<SyncCoreResolvedFile> DesktopMediaPipeline::mediaSession(const QString& owner,
                                                                       const QString& sessionId) const {
    const auto found = m_mediaSessions.constFind(sessionKey(owner, sessionId));
    if (found != m_mediaSessions.constEnd()) {
        return *found;
    }
    return m_documents->session(owner, sessionId);
}

// Resolves the shared video, records it as this peer's session, and describes it for the player.
// The QPointer tells whether the pipeline still exists after each await.
QCoro::Task<QJsonObject> DesktopMediaPipeline::probeVideo(QJsonObject arguments) {
    QPointer<DesktopMediaPipeline> self(this);
    const QString sessionId = json::requireString(arguments, "session_id");
    const QString key = sessionKey(ownerOf(arguments), sessionId);
    const SyncCoreResolvedFile file = m_resolveDownload(json::requireString(arguments, "root_id"),
                                                        json::requireString(arguments, "file_id"));
    // An absent file_version never equals the resolved hash, so the peer must name the exact
    // content it saw.
    if (json::optionalString(arguments, "file_version") != file.hash) {
        throw P2pException("file_version_changed", "The video changed while it was being opened.");
    }
    // Recorded before any wait, so the start, thumbnails and subtitles find the file even when
    // ffprobe later fails.
    m_mediaSessions.insert(key, file);

    auto loading = MediaToolSettings::load(m_supportFolder);
    const MediaToolSettings settings = co_await std::move(loading);
    auto finding = settings.knownFfmpeg(true);
    const std::optional<QString> ffmpeg = co_await std::move(finding);
    const QString extension = extensionOf(file.path);
    const bool mp4 = extension == QLatin1String("mp4") || extension == QLatin1String("m4v");
    // A guess from the extension alone; it is the reply whenever ffprobe is missing, fails or
    // returns unusable output.
    QJsonObject base{{"container", extension},
                     {"videoCodec", mp4 ? "h264-or-compatible" : "unknown"},
                     {"audioCodec", mp4 ? "aac-or-compatible" : "unknown"},
                     {"durationMs", 0},
                     {"width", 0},
                     {"height", 0},
                     {"size", file.size},
                     {"directPlay", mp4},
                     {"ffmpegAvailable", ffmpeg.has_value()},
                     {"hardwareEncoders", QJsonArray()},
                     {"audioTracks", QJsonArray()},
                     {"subtitleTracks", QJsonArray()}};
    // ffprobe is looked for next to the found FFmpeg; without it the guess is all the peer gets.
    const std::optional<QString> ffprobe = ffmpeg ? ffprobePath(*ffmpeg) : std::nullopt;
    if (!ffprobe) {
        co_return base;
    }
    // Each part sits on its own line, so a different ffprobe, path or content gives a different
    // key.
    const QString probeKey = *ffprobe + QLatin1Char('\n') + file.path + QLatin1Char('\n') + file.hash;
    // Without a content hash the path alone does not say that the video is the same one.
    std::optional<QByteArray> output =
        file.hash.isEmpty() ? std::nullopt : ProbeOutputCache::shared().find(probeKey);
    if (!output) {
        auto running =
            runMediaTool(*ffprobe, {"-v", "error", "-show_format", "-show_streams", "-of", "json", file.path},
                         kProbeLimit);
        const MediaToolRun run = co_await std::move(running);
        // A failed or timed-out ffprobe run is not cached, so the next open tries again.
        if (!self || !run.succeeded()) {
            co_return base;
        }
        output = run.standardOutput;
        if (!file.hash.isEmpty()) {
            ProbeOutputCache::shared().keep(probeKey, *output);
        }
    }
    try {
        // The base reply is passed by value, so a throw halfway leaves base untouched for the
        // fallback.
        QJsonObject described = describeWithProbe(base, *output, extension);
        co_return described;
    } catch (const ProbeOutputError&) {
        co_return base;
    }
}

// Starts a transcode for this peer's session at the asked quality and position and returns its
// playlist once the first segment is playable. Every await is followed by a check that the
// pipeline still exists and the session was not closed meanwhile.
QCoro::Task<QJsonObject> DesktopMediaPipeline::startVideoTranscode(QJsonObject arguments) {
    QPointer<DesktopMediaPipeline> self(this);
    const QString sessionId = json::requireString(arguments, "session_id");
    const QString key = sessionKey(ownerOf(arguments), sessionId);
    // A stop of this session while the start waits (settings, FFmpeg's check, the encoder probe) ends
    // the start too: otherwise it would go on to run a transcode nobody stops, holding a slot.
    m_startsInFlight[key] += 1;
    // A close during this start stores a serial greater than this value in m_closedWhileStarting.
    const quint64 closesBefore = m_closeSerial;
    // Runs on every exit; the last start of the key clears both records, so a later start is not
    // stopped by an old close.
    const auto finishing = qScopeGuard([self, key] {
        if (self && --self->m_startsInFlight[key] == 0) {
            self->m_startsInFlight.remove(key);
            self->m_closedWhileStarting.remove(key);
        }
    });
    const auto ensureNotStopped = [&] {
        if (!self || self->m_closedWhileStarting.value(key, 0) > closesBefore) {
            throw P2pException("video_session_missing", "The video transcode session is no longer available.");
        }
    };
    SyncCoreResolvedFile file;
    // A probed session's file is reused; without a probe the file is resolved now.
    if (const auto known = m_mediaSessions.constFind(key); known != m_mediaSessions.constEnd()) {
        file = *known;
    } else {
        file = m_resolveDownload(json::requireString(arguments, "root_id"),
                                 json::requireString(arguments, "file_id"));
    }
    if (json::optionalString(arguments, "file_version") != file.hash) {
        throw P2pException("file_version_changed", "The video changed before transcoding started.");
    }
    auto loading = MediaToolSettings::load(m_supportFolder);
    const MediaToolSettings settings = co_await std::move(loading);
    auto resolving = settings.knownFfmpeg(true);
    const std::optional<QString> ffmpeg = co_await std::move(resolving);
    ensureNotStopped();
    if (!ffmpeg) {
        throw P2pException("ffmpeg_not_enabled",
                           "Optional FFmpeg transcoding is not enabled on the source device.");
    }
    const QString busyMessage =
        QStringLiteral("The source device reached its concurrent video transcode limit.");
    // A start of the same session that is still preparing holds this session's only slot.
    if (m_startingTranscodes.contains(key)) {
        throw P2pException("video_transcode_busy", busyMessage);
    }
    // A running transcode of this session is ended first, so a restart at another position or
    // quality frees its own slot and its folder.
    endVideoTranscode(key);
    // The slot is taken before the first wait so that overlapping starts cannot all pass the test.
    if (m_transcodes.size() + m_startingTranscodes.size() >= settings.maxVideoTranscodes) {
        throw P2pException("video_transcode_busy", busyMessage);
    }
    m_startingTranscodes.insert(key);
    // Gives the slot back when the start fails before its session is registered.
    struct SlotRelease {
        QPointer<DesktopMediaPipeline> owner;
        QString key;
        bool held = true;
        ~SlotRelease() {
            if (owner && held) {
                owner->m_startingTranscodes.remove(key);
            }
        }
    } release{self, key};

    VideoTranscodePlan plan =
        videoQualityPlan(json::optionalString(arguments, "quality").value_or(QString()));
    const QString accel = settings.hardwareAcceleration;
    // Hardware encoders are probed only when one is configured; a failed probe leaves every flag
    // false, so videoEncoderFor returns libx264.
    if (accel == QLatin1String("nvenc") || accel == QLatin1String("qsv") || accel == QLatin1String("amf")) {
        auto probing = MediaToolProber::shared().probe(settings);
        MediaToolProbe hardware;
        try {
            hardware = co_await std::move(probing);
        } catch (const MediaToolException&) {
            // No verified hardware encoder: software encoding still works.
        }
        plan.encoder = videoEncoderFor(accel, hardware.nvenc, hardware.qsv, hardware.amf);
    }
    ensureNotStopped();
    // A non-number audio track means the first audio stream; negative or huge positions are
    // clamped to 0 .. one day.
    plan.audioTrack = truncatedNumber(arguments, "audio_track");
    plan.startMs =
        std::clamp<qint64>(truncatedNumber(arguments, "start_position_ms").value_or(0), 0, kMaxPositionMs);
    plan.durationMs =
        std::clamp<qint64>(truncatedNumber(arguments, "duration_ms").value_or(0), 0, kMaxPositionMs);
    plan.threads = videoTranscodeThreads(settings.maxThreads, settings.videoCpuPercentLimit,
                                         QThread::idealThreadCount());

    // Folders of running transcodes and of every start still preparing, this one included, are
    // never trimmed.
    QSet<QString> kept;
    for (const auto& session : std::as_const(m_transcodes)) {
        kept.insert(session->directory);
    }
    for (const QString& starting : std::as_const(m_startingTranscodes)) {
        kept.insert(transcodeCacheFolder() + QLatin1Char('/') + keyFileName(starting));
    }
    trimVideoTranscodeCache(transcodeCacheFolder(), settings.maxCacheBytes, kept);
    const QString folder = transcodeCacheFolder() + QLatin1Char('/') + keyFileName(key);
    if (!QDir().mkpath(folder)) {
        throw P2pException("video_transcode_failed",
                           QStringLiteral("The transcode folder %1 could not be created.").arg(folder));
    }

    // generation is unique per started process, so waiters of a replaced transcode of the same key
    // can tell it is no longer theirs.
    auto session = std::make_shared<TranscodeSession>();
    session->directory = folder;
    session->generation = m_nextGeneration++;
    session->process = std::make_unique<QProcess>();
    QProcess& process = *session->process;
    process.setProgram(*ffmpeg);
    process.setArguments(videoTranscodeArguments(plan, file.path, folder));
    // FFmpeg's messages are not kept; null devices mean it can never block on a full pipe.
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.setStandardInputFile(QProcess::nullDevice());
    applyProcessCpuPolicy(process, plan.threads);
    process.start();
    // On a failed start the folder is removed and the exception leaves, which lets release return
    // the slot.
    if (!process.waitForStarted(10'000)) {
        const QString error = process.errorString();
        QDir(folder).removeRecursively();
        throw P2pException("video_transcode_failed",
                           QStringLiteral("FFmpeg could not be started: %1").arg(error));
    }
    // From here the slot is counted through m_transcodes, so the starting mark is dropped and
    // release must not drop it again.
    m_transcodes.insert(key, session);
    m_startingTranscodes.remove(key);
    release.held = false;

    // Throws if FFmpeg exits, the session is ended or 30 s pass without a finished segment.
    auto waiting = waitForPlayableHlsPlaylist(key, session->generation);
    co_await std::move(waiting);

    QString playlist;
    // Without a known duration the peer gets FFmpeg's own event playlist as it stands; otherwise a
    // full VOD list from the start position, e.g. duration 10 000 and start 3000 give seven
    // one-second segments.
    if (plan.durationMs < 1) {
        QFile current(folder + QStringLiteral("/index.m3u8"));
        if (current.open(QIODevice::ReadOnly)) {
            playlist = QString::fromUtf8(current.readAll());
        }
    } else {
        playlist = buildVideoVodPlaylist(std::max<qint64>(plan.durationMs - plan.startMs, 1));
    }
    co_return QJsonObject{{"sessionId", sessionId},
                          {"playlist", playlist},
                          {"quality", QStringLiteral("%1p").arg(plan.height)},
                          {"encoder", plan.encoder},
                          {"startPositionMs", plan.startMs},
                          {"segmentDurationMs", 1000},
                          {"cpuThreads", plan.threads}};
}

// Null when the key has no transcode or its transcode is a newer one than the caller waited on.
QProcess* DesktopMediaPipeline::liveProcess(const QString& key, quint64 generation) const {
    const auto found = m_transcodes.constFind(key);
    if (found == m_transcodes.constEnd() || (*found)->generation != generation) {
        return nullptr;
    }
    return (*found)->process.get();
}

// Returns once FFmpeg's playlist names a first segment that has bytes on disk, checking again on
// each folder change or every 100 ms. The session is looked up on every pass because it may be
// ended or replaced while waiting.
QCoro::Task<void> DesktopMediaPipeline::waitForPlayableHlsPlaylist(QString key, quint64 generation) {
    QPointer<DesktopMediaPipeline> self(this);
    QElapsedTimer clock;
    clock.start();
    std::unique_ptr<TranscodeOutputWatch> watch;
    while (true) {
        if (clock.elapsed() >= std::chrono::milliseconds(kPlayableWait).count()) {
            throw P2pException("video_segment_timeout",
                               "Timed out while preparing the playable video stream.");
        }
        QProcess* process = self ? liveProcess(key, generation) : nullptr;
        if (!process) {
            throw P2pException("video_session_missing",
                               "The video transcode session is no longer available.");
        }
        // liveProcess just confirmed the session, so this lookup finds it.
        const QString folder = m_transcodes.value(key)->directory;
        if (!watch) {
            // Built once, on the first pass, for the folder and process of the generation being
            // waited on.
            watch = std::make_unique<TranscodeOutputWatch>(folder, process);
        }
        QFile playlist(folder + QStringLiteral("/index.m3u8"));
        if (playlist.size() >= 1 && playlist.open(QIODevice::ReadOnly)) {
            const QStringList lines = QString::fromUtf8(playlist.readAll()).split(QLatin1Char('\n'));
            // Only the first segment line counts: it is either playable, which ends the wait, or
            // not yet, which ends the scan.
            for (const QString& line : lines) {
                const QRegularExpressionMatch match = kPlaylistSegmentLine.match(line);
                if (match.hasMatch()) {
                    if (QFileInfo(folder + QLatin1Char('/') + match.captured(1)).size() > 0) {
                        co_return;
                    }
                    break;
                }
            }
        }
        // Checked after reading the playlist, so a segment finished just before FFmpeg exited is
        // still found.
        if (process->state() == QProcess::NotRunning) {
            throw P2pException("video_transcode_failed",
                               QStringLiteral("FFmpeg exited before producing a playable video segment (%1).")
                                   .arg(process->exitCode()));
        }
        auto changing = watch->next(kOutputLookInterval);
        co_await std::move(changing);
    }
}

// Waits until the named segment has bytes, with the same generation checks and wake-ups as the
// playlist wait. A file already written returns at once, before the process is looked at.
QCoro::Task<void> DesktopMediaPipeline::waitForFile(QString key, quint64 generation, QString file) {
    QPointer<DesktopMediaPipeline> self(this);
    QElapsedTimer clock;
    clock.start();
    std::unique_ptr<TranscodeOutputWatch> watch;
    while (clock.elapsed() < std::chrono::milliseconds(kPlayableWait).count()) {
        if (QFileInfo(file).size() > 0) {
            co_return;
        }
        QProcess* process = self ? liveProcess(key, generation) : nullptr;
        if (!process) {
            throw P2pException("video_session_missing",
                               "The video transcode session is no longer available.");
        }
        if (!watch) {
            watch = std::make_unique<TranscodeOutputWatch>(QFileInfo(file).absolutePath(), process);
        }
        if (process->state() == QProcess::NotRunning) {
            // The last segment may have been finished just as FFmpeg ended.
            if (QFileInfo(file).size() > 0) {
                co_return;
            }
            throw P2pException(
                "video_transcode_failed",
                QStringLiteral("FFmpeg exited before producing the requested video segment (%1).")
                    .arg(process->exitCode()));
        }
        auto changing = watch->next(kOutputLookInterval);
        co_await std::move(changing);
    }
    throw P2pException("video_segment_timeout", "Timed out while preparing the video stream.");
}

// Reports stopped even when the session had nothing running.
QJsonObject DesktopMediaPipeline::stopVideoTranscode(const QJsonObject& arguments) {
    const QString sessionId = json::requireString(arguments, "session_id");
    closePeerMediaSession(ownerOf(arguments), sessionId);
    return QJsonObject{{"sessionId", sessionId}, {"stopped", true}};
}

// Taking the session out first makes liveProcess return null, so any waiter of it ends with
// video_session_missing. FFmpeg gets up to 5 s to die before its folder is deleted.
void DesktopMediaPipeline::endVideoTranscode(const QString& key) {
    const std::shared_ptr<TranscodeSession> session = m_transcodes.take(key);
    if (!session) {
        return;
    }
    if (session->process->state() != QProcess::NotRunning) {
        session->process->kill();
        session->process->waitForFinished(5000);
    }
    QDir(session->directory).removeRecursively();
}

// Ends everything the peer's session holds: a waiting start, the transcode, the recorded file, an
// audio copy and the document session.
void DesktopMediaPipeline::closePeerMediaSession(const QString& peerDeviceId, const QString& sessionId) {
    const QString key = sessionKey(peerDeviceId, sessionId);
    // Only a start in flight is marked; the serial only grows, so the mark is newer than that
    // start's closesBefore.
    if (m_startsInFlight.contains(key)) {
        m_closedWhileStarting.insert(key, ++m_closeSerial);
    }
    endVideoTranscode(key);
    m_mediaSessions.remove(key);
    const QString copy = m_audioCopies.take(key);
    if (!copy.isEmpty()) {
        QFile::remove(copy);
    }
    m_documents->closePeerSession(peerDeviceId, sessionId);
}

// Ends the session id for every peer holding it, found by splitting each key at the 0x1f
// separator; audio copies, kept under the empty owner, are ended through the same call.
void DesktopMediaPipeline::closeMediaSession(const QString& sessionId) {
    QSet<QString> owners;
    const auto collect = [&](const QStringList& keys) {
        for (const QString& key : keys) {
            const int separator = key.indexOf(QChar(0x1f));
            if (key.mid(separator + 1) == sessionId) {
                owners.insert(key.left(separator));
            }
        }
    };
    collect(m_transcodes.keys());
    collect(m_mediaSessions.keys());
    collect(m_audioCopies.keys());
    for (const QString& owner : std::as_const(owners)) {
        closePeerMediaSession(owner, sessionId);
    }
    m_documents->closeSession(sessionId);
}

// These forward image and document requests to their helpers unchanged; the pipeline keeps no
// state of its own for them.
QCoro::Task<QJsonObject> DesktopMediaPipeline::createImageVariant(QString operation, QJsonObject arguments) {
    auto making = m_images->createImageVariant(std::move(operation), std::move(arguments));
    co_return co_await std::move(making);
}

QCoro::Task<QJsonObject> DesktopMediaPipeline::probeDocument(QJsonObject arguments) {
    auto probing = m_documents->probeDocument(std::move(arguments));
    co_return co_await std::move(probing);
}

QCoro::Task<QJsonObject> DesktopMediaPipeline::startDocumentConversion(QJsonObject arguments) {
    auto starting = m_documents->startDocumentConversion(std::move(arguments));
    co_return co_await std::move(starting);
}

QCoro::Task<QJsonObject> DesktopMediaPipeline::documentConversionStatus(QJsonObject arguments) {
    co_return m_documents->documentConversionStatus(arguments);
}

QCoro::Task<QJsonObject> DesktopMediaPipeline::cancelDocumentConversion(QJsonObject arguments) {
    co_return m_documents->cancelDocumentConversion(arguments);
}

void DesktopMediaPipeline::setSessionPublisher(SessionPublisher publisher) {
    m_documents->setSessionPublisher(std::move(publisher));
}

// Thumbnails and subtitles need only a recorded media session, not a running transcode, so they
// are handled before the transcode lookup.
QCoro::Task<QJsonObject> DesktopMediaPipeline::readVideoSegment(QJsonObject arguments) {
    const QString name = json::requireString(arguments, "name");
    const QString sessionId = json::requireString(arguments, "session_id");
    const QString key = sessionKey(ownerOf(arguments), sessionId);
    if (kThumbnailName.match(name).hasMatch() || kSubtitleName.match(name).hasMatch()) {
        auto making = createVideoAccessory(key, name);
        co_return co_await std::move(making);
    }
    const auto found = m_transcodes.constFind(key);
    if (found == m_transcodes.constEnd()) {
        throw P2pException("video_session_missing", "The video transcode session is no longer available.");
    }
    // The name is checked before it is joined to the folder path.
    if (!kStreamFileName.match(name).hasMatch()) {
        throw P2pException("invalid_video_segment", "The requested video segment name is invalid.");
    }
    const QString path = (*found)->directory + QLatin1Char('/') + name;
    // Segments that FFmpeg has not yet reached are waited for, so a player may ask ahead of the
    // encoder.
    auto waiting = waitForFile(key, (*found)->generation, path);
    co_await std::move(waiting);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw P2pException("video_transcode_failed",
                           QStringLiteral("The video segment %1 could not be read.").arg(name));
    }
    // The size is checked before reading, so an oversized segment is never loaded into memory.
    if (file.size() > kSegmentTransferLimit) {
        throw P2pException("video_segment_too_large",
                           "The generated video segment exceeded the transfer limit.");
    }
    const QByteArray data = file.readAll();
    co_return QJsonObject{
        {"name", name}, {"mimeType", mimeTypeFor(name)}, {"data", QString::fromLatin1(data.toBase64())}};
}

// Runs FFmpeg once for a thumbnail or a subtitle track of a recorded media session and returns the
// result as base64, deleting the file it made.
QCoro::Task<QJsonObject> DesktopMediaPipeline::createVideoAccessory(QString key, QString name) {
    const auto found = m_mediaSessions.constFind(key);
    if (found == m_mediaSessions.constEnd()) {
        throw P2pException("video_session_missing", "The video session is no longer available.");
    }
    const SyncCoreResolvedFile source = *found;
    auto finding = findFfmpeg(m_supportFolder);
    const std::optional<QString> ffmpeg = co_await std::move(finding);
    if (!ffmpeg) {
        throw P2pException("ffmpeg_not_enabled",
                           "Preview thumbnails and embedded subtitle extraction need optional FFmpeg.");
    }
    const QString folder = m_supportFolder + QStringLiteral("/video_accessory_cache");
    if (!QDir().mkpath(folder)) {
        throw P2pException("video_accessory_failed",
                           QStringLiteral("FFmpeg could not prepare %1: the folder %2 could not be created.")
                               .arg(name, folder));
    }
    // One output per run: two identical requests at once must not delete each other's file.
    const QString output = folder + QLatin1Char('/') + keyFileName(key).left(16) + QLatin1Char('-') +
                           QUuid::createUuid().toString(QUuid::Id128) + QLatin1Char('-') + name;
    QStringList args{"-hide_banner", "-loglevel", "error", "-y"};
    if (const QRegularExpressionMatch thumbnail = kThumbnailName.match(name); thumbnail.hasMatch()) {
        // e.g. "thumbnail-000075.jpg" seeks to second 75, writes one frame 320 pixels wide with an
        // even height.
        args << "-ss" << QString::number(thumbnail.captured(1).toLongLong()) << "-i" << source.path
             << "-frames:v"
             << "1"
             << "-vf"
             << "scale=320:-2" << output;
    } else {
        // e.g. "subtitle-3.vtt" maps input stream 3 and converts it to WebVTT.
        args << "-i" << source.path << "-map"
             << "0:" + kSubtitleName.match(name).captured(1) << "-f"
             << "webvtt" << output;
    }
    auto running = runMediaTool(*ffmpeg, args, kAccessoryLimit);
    const MediaToolRun run = co_await std::move(running);
    QFile file(output);
    // Data is read only when the run succeeded and the file opens; the file is then closed and
    // removed whether or not it was made.
    const QByteArray data = run.succeeded() && file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    const bool made = run.succeeded() && file.isOpen();
    file.close();
    QFile::remove(output);
    if (!made) {
        // A timeout gets its own message; otherwise FFmpeg's error output is passed on to the
        // peer.
        const QString detail = run.timedOut ? QStringLiteral("FFmpeg did not finish within its time limit.")
                                            : QString::fromUtf8(run.standardError);
        throw P2pException("video_accessory_failed",
                           QStringLiteral("FFmpeg could not prepare %1: %2").arg(name, detail));
    }
    co_return QJsonObject{
        {"name", name}, {"mimeType", mimeTypeFor(name)}, {"data", QString::fromLatin1(data.toBase64())}};
}

// Makes an AAC copy of a file whose audio the peer cannot play and returns it in place of the
// original. The key has an empty owner, so the same session id from any peer shares one output
// file.
QCoro::Task<SyncCoreResolvedFile> DesktopMediaPipeline::transcodeAudio(SyncCoreResolvedFile file,
                                                                       QString sessionId) {
    QPointer<DesktopMediaPipeline> self(this);
    const QString key = sessionKey(QString(), sessionId);
    auto finding = findFfmpeg(m_supportFolder);
    const std::optional<QString> ffmpeg = co_await std::move(finding);
    // The pipeline may have gone while FFmpeg was looked for (its device shut down).
    if (!self) {
        throw P2pException("audio_transcode_failed", "The audio copy is no longer being made on the source device.");
    }
    if (!ffmpeg) {
        throw P2pException("audio_codec_unsupported",
                           QStringLiteral("지원하지 않는 오디오 코덱이며 FFmpeg 변환기를 찾을 수 없습니다."));
    }
    const QString folder = m_supportFolder + QStringLiteral("/media_transcode_cache");
    if (!QDir().mkpath(folder)) {
        throw P2pException("audio_transcode_failed",
                           QStringLiteral("오디오 변환에 실패했습니다: %1").arg(folder));
    }
    // The same key always gives the same .m4a, so a new copy for the session overwrites the old
    // one.
    const QString output = folder + QLatin1Char('/') + keyFileName(key) + QStringLiteral(".m4a");
    auto running = runMediaTool(*ffmpeg,
                                {"-hide_banner", "-loglevel", "error", "-y", "-i", file.path, "-vn", "-c:a",
                                 "aac", "-b:a", "192k", output},
                                kAudioCopyLimit);
    const MediaToolRun run = co_await std::move(running);
    const QFileInfo made(output);
    // A failed run leaves no partial copy behind.
    if (!run.succeeded() || !made.exists()) {
        QFile::remove(output);
        const QString detail = run.timedOut ? QStringLiteral("FFmpeg did not finish within its time limit.")
                                            : QString::fromUtf8(run.standardError);
        throw P2pException("audio_transcode_failed", QStringLiteral("오디오 변환에 실패했습니다: ") + detail);
    }
    // Registered only while the pipeline exists, so closing the session can delete it later.
    if (self) {
        m_audioCopies.insert(key, output);
    }
    // The copy keeps the original's hash, so version checks of the session still compare against
    // the source content.
    co_return SyncCoreResolvedFile{output, made.size(), file.hash};
}

// Builds the provider and its media pipeline for one device. The support folder defaults to the
// folder of the sync database.
std::shared_ptr<DesktopP2pFileProvider> createDesktopFileProvider(
    std::shared_ptr<SyncCoreBridge> syncCore, QString deviceId,
    DesktopP2pFileProvider::BackupFolder backupFolder, DesktopP2pFileProvider::BackupRefresh backupRefresh,
    std::optional<QString> supportFolder) {
    const QString folder = supportFolder.value_or(QFileInfo(syncCore->databasePath()).absolutePath());
    // The pipeline lives inside the provider; it reaches the provider only while that exists.
    auto owner = std::make_shared<std::weak_ptr<DesktopP2pFileProvider>>();
    auto media =
        std::make_shared<DesktopMediaPipeline>(folder, [owner](const QString& rootId, const QString& path) {
            const std::shared_ptr<DesktopP2pFileProvider> provider = owner->lock();
            if (!provider) {
                throw P2pException("media_unavailable", "Media operations are not available on this PC.");
            }
            return provider->resolveDownload(QJsonObject{{"rootId", rootId}, {"path", path}});
        });
    media->documents().useSyncCore(syncCore);
    auto provider = std::make_shared<DesktopP2pFileProvider>(
        std::move(syncCore), std::move(deviceId), std::move(backupFolder), std::move(backupRefresh),
        std::move(media), folder);
    *owner = provider;
    return provider;
}

std::function<std::shared_ptr<SessionFileProvider>(FileProviderArguments)> desktopFileProviderFactory() {
    // No support folder is passed, so each provider uses its database folder.
    return [](FileProviderArguments arguments) -> std::shared_ptr<SessionFileProvider> {
        return createDesktopFileProvider(std::move(arguments.syncCore), std::move(arguments.deviceId),
                                         std::move(arguments.backupDestination),
                                         std::move(arguments.refreshBackupFiles));
    };
}

}  // namespace pelmar

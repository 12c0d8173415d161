/*
 * Tests the desktop media pipeline end to end: the pure helpers that plan a video transcode
 * (quality ladder, thread count, encoder choice, ffmpeg arguments, VOD playlists, cache trimming),
 * then probing, HLS transcoding, accessory files and audio copies run against real sample files
 * and the installed ffmpeg and ffprobe. ServingPc builds a pipeline over a temporary shared folder
 * whose resolver maps root id "root" to that folder. It writes the media tool settings into the
 * support folder before any call. Each test then probes or starts sessions keyed by a peer device
 * id plus a session id, and checks the replies, error codes, ffmpeg child processes and the cache
 * folders left behind.
 */
#include "media/desktop_media_pipeline.h"
#include "media/media_tool_settings.h"
#include "peer/p2p_errors.h"

#include "media/tests/p2p_error_code.h"
#include "test_support/qt_application.h"
#include "test_support/task_outcome.h"

#include "support/media_samples.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <vector>

using namespace pelmar;
using pelmar::testing::finishTask;
using pelmar::testing::MediaSamples;

namespace {

// Hex SHA-256 of the whole file. The pipeline compares this against the request's file_version to
// detect a changed file.
QString sha256Of(const QString& path) {
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    return QString::fromLatin1(QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex());
}

// One PC serving one shared folder ("root") with its own support folder.
struct ServingPc {
    QTemporaryDir temp;
    QString support = temp.path() + "/support";
    QString shared = temp.path() + "/shared";
    DesktopMediaPipeline pipeline{
        support, [this](const QString& rootId, const QString& path) {
            // Any root id other than "root" throws root_not_found, which the pipeline passes back
            // as the request's error code.
            if (rootId != "root") {
                throw P2pException("root_not_found", "The folder was not found.");
            }
            const QString file = shared + "/" + path;
            // The resolver rehashes on every call, so a file edited after args() was built no
            // longer matches its file_version.
            return SyncCoreResolvedFile{file, QFileInfo(file).size(), sha256Of(file)};
        }};

    // The settings are saved before any pipeline call, so every probe and start reads this ffmpeg
    // switch, ffmpeg path, acceleration choice and transcode limit from the support folder.
    explicit ServingPc(bool ffmpegEnabled = true, qint64 maxTranscodes = 1, QString acceleration = "auto") {
        QDir().mkpath(shared);
        MediaToolSettings settings = MediaToolSettings{}.copyWith({.ffmpegEnabled = ffmpegEnabled,
                                                                   .ffmpegPath = "/usr/bin/ffmpeg",
                                                                   .hardwareAcceleration = acceleration,
                                                                   .maxVideoTranscodes = maxTranscodes});
        EXPECT_FALSE(finishTask(settings.save(support)).error);
    }
    // Copies a sample into the shared folder, optionally under another relative name. It creates
    // any subfolders the name needs and returns the name, which is also the file id.
    QString share(const QString& sample, const QString& as = {}) {
        const QString name = as.isEmpty() ? sample : as;
        QDir().mkpath(QFileInfo(shared + "/" + name).absolutePath());
        QFile::copy(MediaSamples::get().path(sample), shared + "/" + name);
        return name;
    }
    // file_version is the current hash, so these arguments pass the version check unless a test
    // overwrites it. The peer defaults to "windows-a".
    QJsonObject args(const QString& fileId, const QString& sessionId, const QString& peer = "windows-a") {
        return QJsonObject{{"root_id", "root"},
                           {"file_id", fileId},
                           {"file_version", sha256Of(shared + "/" + fileId)},
                           {"session_id", sessionId},
                           {"_peer_device_id", peer}};
    }
    QJsonObject probe(const QString& fileId, const QString& sessionId) {
        return finishTask(pipeline.probeVideo(args(fileId, sessionId))).get();
    }
};

using media_testing::errorCode;

// Writes the bytes to a temporary file with the given suffix so ffprobe can tell the format, then
// runs ffprobe for up to 20 seconds. It returns the parsed JSON, an empty object if the output is
// not JSON.
QJsonObject ffprobe(const QByteArray& data, const QString& suffix) {
    QTemporaryDir dir;
    const QString path = dir.path() + "/probe" + suffix;
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(data);
    file.close();
    QProcess process;
    process.start("ffprobe", {"-v", "error", "-show_streams", "-of", "json", path});
    process.waitForFinished(20'000);
    return QJsonDocument::fromJson(process.readAllStandardOutput()).object();
}

// Counts live processes named ffmpeg whose parent is this test process by reading
// /proc/<pid>/stat. Field 1 there is the command in parentheses and field 3 is the parent pid.
int ffmpegChildren() {
    int count = 0;
    for (const QString& pid : QDir("/proc").entryList(QDir::Dirs)) {
        QFile stat("/proc/" + pid + "/stat");
        if (stat.open(QIODevice::ReadOnly)) {
            const QList<QByteArray> fields = stat.readAll().split(' ');
            if (fields.size() > 3 && fields[1] == "(ffmpeg)" &&
                fields[3].toLongLong() == QCoreApplication::applicationPid()) {
                ++count;
            }
        }
    }
    return count;
}

}  // namespace

// The ladder rows show that an unknown quality such as "2160p", or an empty one, falls back to the
// 480p plan.
TEST(VideoTranscodePlanTest, LadderThreadsAndEncoderChoice) {
    const struct {
        QString quality;
        int height;
        QString bitrate, maxrate, bufsize;
    } ladder[] = {{"1080p", 1080, "4M", "5M", "8M"},
                  {"720p", 720, "2500k", "3M", "5M"},
                  {"2160p", 480, "1200k", "1500k", "2400k"},
                  {"", 480, "1200k", "1500k", "2400k"}};
    for (const auto& row : ladder) {
        const VideoTranscodePlan plan = videoQualityPlan(row.quality);
        EXPECT_EQ(plan.height, row.height) << row.quality.toStdString();
        EXPECT_EQ(QStringList({plan.bitrate, plan.maxrate, plan.bufsize}),
                  QStringList({row.bitrate, row.maxrate, row.bufsize}));
    }
    // Each row is max threads, percent of processors, processor count and expected threads. The
    // rows fit "percent of processors, rounded down, capped at max threads, at least 1": 50% of 6
    // gives 3; the cap of 2 wins; 20% of 1 gives 0.2, raised to 1; 90% of 8 is 7.2, giving 7.
    const struct {
        qint64 maxThreads, percent;
        int processors, expected;
    } threads[] = {{8, 50, 6, 3}, {2, 50, 6, 2}, {8, 20, 1, 1}, {8, 90, 8, 7}, {1, 90, 16, 1}};
    for (const auto& row : threads) {
        EXPECT_EQ(videoTranscodeThreads(row.maxThreads, row.percent, row.processors), row.expected)
            << row.maxThreads << "/" << row.percent << "/" << row.processors;
    }
    // The three flags line up with nvenc, qsv and amf availability. "auto", "none" and any name
    // outside those three give libx264, as does a named encoder whose flag is false.
    EXPECT_EQ(videoEncoderFor("auto", true, true, true), "libx264");
    EXPECT_EQ(videoEncoderFor("none", true, true, true), "libx264");
    EXPECT_EQ(videoEncoderFor("nvenc", true, false, false), "h264_nvenc");
    EXPECT_EQ(videoEncoderFor("qsv", true, true, false), "h264_qsv");
    EXPECT_EQ(videoEncoderFor("amf", false, false, true), "h264_amf");
    EXPECT_EQ(videoEncoderFor("nvenc", false, true, true), "libx264");  // not verified here
    EXPECT_EQ(videoEncoderFor("vaapi", true, true, true), "libx264");
}

// Fixes the full argument order for a software 720p plan. startMs 83500 becomes "-ss 83.500", and
// audioTrack 2 maps stream "0:2?", where the "?" keeps a file without that stream from failing.
TEST(VideoTranscodePlanTest, ArgumentRowsInOrder) {
    VideoTranscodePlan plan = videoQualityPlan("720p");
    plan.startMs = 83'500;
    plan.audioTrack = 2;
    plan.threads = 3;
    EXPECT_EQ(videoTranscodeArguments(plan, "/v/in.mkv", "/c/s"),
              QStringList({"-hide_banner",
                           "-loglevel",
                           "error",
                           "-y",
                           "-ss",
                           "83.500",
                           "-fflags",
                           "+genpts",
                           "-i",
                           "/v/in.mkv",
                           "-map",
                           "0:v:0",
                           "-map",
                           "0:2?",
                           "-vf",
                           "setpts=PTS-STARTPTS,scale=-2:min(720\\,ih)",
                           "-af",
                           "aresample=async=1:first_pts=0,asetpts=PTS-STARTPTS",
                           "-c:v",
                           "libx264",
                           "-b:v",
                           "2500k",
                           "-maxrate",
                           "3M",
                           "-bufsize",
                           "5M",
                           "-threads",
                           "3",
                           "-filter_threads",
                           "3",
                           "-preset",
                           "veryfast",
                           "-force_key_frames",
                           "expr:gte(t,n_forced*1)",
                           "-c:a",
                           "aac",
                           "-b:a",
                           "160k",
                           "-avoid_negative_ts",
                           "make_zero",
                           "-f",
                           "hls",
                           "-hls_time",
                           "1",
                           "-hls_list_size",
                           "0",
                           "-hls_playlist_type",
                           "event",
                           "-hls_flags",
                           "independent_segments+temp_file",
                           "-hls_segment_filename",
                           "/c/s/segment-%06d.ts",
                           "/c/s/index.m3u8"}));

    // The 1080p plan keeps its default start of 0 and its default audio track, so no -ss is
    // emitted and audio maps "0:a:0?". The hardware encoder gets no -preset.
    VideoTranscodePlan hardware = videoQualityPlan("1080p");
    hardware.encoder = "h264_nvenc";
    const QStringList args = videoTranscodeArguments(hardware, "/v/in.mkv", "/c/s");
    EXPECT_FALSE(args.contains("-ss"));
    EXPECT_FALSE(args.contains("-preset"));
    EXPECT_EQ(args[args.indexOf("-c:v") + 1], "h264_nvenc");
    EXPECT_EQ(args[args.indexOf("0:v:0") + 2], "0:a:0?");
}

// For 2500 ms the playlist has two 1.000 s segments and a 0.500 s tail, numbered with six digits
// from zero.
TEST(VideoTranscodePlanTest, VodPlaylists) {
    const auto segmentLines = [](const QString& playlist) { return playlist.split('\n').filter("#EXTINF:"); };
    EXPECT_EQ(buildVideoVodPlaylist(2500),
              "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n"
              "#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-INDEPENDENT-SEGMENTS\n"
              "#EXTINF:1.000,\nsegment-000000.ts\n#EXTINF:1.000,\nsegment-000001.ts\n"
              "#EXTINF:0.500,\nsegment-000002.ts\n#EXT-X-ENDLIST\n");
    // A duration of 1 ms, or a negative one, still yields one segment of 0.001 s, so a playlist is
    // never empty.
    EXPECT_EQ(segmentLines(buildVideoVodPlaylist(1)), QStringList{"#EXTINF:0.001,"});
    EXPECT_EQ(segmentLines(buildVideoVodPlaylist(-20)), QStringList{"#EXTINF:0.001,"});
    // 540000 ms gives exactly 540 one-second segments, the last named segment-000539.ts.
    const QString long_ = buildVideoVodPlaylist(540'000);
    EXPECT_EQ(segmentLines(long_).size(), 540);
    EXPECT_TRUE(long_.contains("segment-000539.ts\n#EXT-X-ENDLIST\n"));
    // 90,000,000 ms is 25 hours, but the playlist stops at 86,400 segments, one day of one-second
    // segments.
    EXPECT_EQ(segmentLines(buildVideoVodPlaylist(90'000'000)).size(), 86'400);
    // A tail of a few milliseconds stays in the last segment; a longer one is a segment of its own.
    EXPECT_EQ(segmentLines(buildVideoVodPlaylist(3031)),
              (QStringList{"#EXTINF:1.000,", "#EXTINF:1.000,", "#EXTINF:1.031,"}));
    // A 100 ms tail is long enough to get its own segment, unlike the 31 ms tail above, which was
    // folded into 1.031.
    EXPECT_EQ(segmentLines(buildVideoVodPlaylist(3100)),
              (QStringList{"#EXTINF:1.000,", "#EXTINF:1.000,", "#EXTINF:1.000,", "#EXTINF:0.100,"}));
    // With no full segment before it, a 40 ms duration is its own single segment.
    EXPECT_EQ(segmentLines(buildVideoVodPlaylist(40)), QStringList{"#EXTINF:0.040,"});
}

// Each folder's size is that of the files inside it, and its age comes from their modification
// time.
TEST(VideoTranscodeCacheTest, TrimDeletesOldFoldersThatDoNotFitAndKeepsRunningOnes) {
    const qint64 mb = 1'000'000;
    const auto makeFolder = [](const QString& path, qint64 size, int ageSeconds) {
        QDir().mkpath(path + "/inner");
        QFile file(path + "/inner/segment-000000.ts");
        file.open(QIODevice::WriteOnly);
        file.resize(size);
        file.setFileTime(QDateTime::currentDateTimeUtc().addSecs(-ageSeconds),
                         QFileDevice::FileModificationTime);
    };
    QTemporaryDir cache;
    makeFolder(cache.path() + "/a", 6 * mb, 10);
    makeFolder(cache.path() + "/b", 6 * mb, 20);
    makeFolder(cache.path() + "/c", 3 * mb, 30);
    // With a 10 MB limit: a (6 MB, newest) fits, b would bring the total to 12 MB and is deleted,
    // and c (3 MB) still fits at 9 MB. A folder that does not fit is skipped rather than ending
    // the scan.
    trimVideoTranscodeCache(cache.path(), 10 * mb, {});
    EXPECT_EQ(QDir(cache.path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot), QStringList({"a", "c"}));

    // A running session's folder stays even above the limit, and still counts.
    makeFolder(cache.path() + "/d", 12 * mb, 40);
    // c is running and counts its 3 MB, and a adds 6 MB for 9. The 12 MB folder d does not fit and
    // is deleted.
    trimVideoTranscodeCache(cache.path(), 10 * mb, {cache.path() + "/c"});
    EXPECT_EQ(QDir(cache.path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot), QStringList({"a", "c"}));
    // a is running and kept even though its 6 MB alone exceeds the 5 MB limit. Its size still
    // counts, so c no longer fits and is deleted.
    trimVideoTranscodeCache(cache.path(), 5 * mb, {cache.path() + "/a"});
    EXPECT_EQ(QDir(cache.path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot), QStringList({"a"}));
    // Trimming a folder that does not exist, with a zero limit, must simply return.
    trimVideoTranscodeCache(cache.path() + "/missing", 0, {});
}

// With ffprobe available, the reply carries the real container and codecs. h264 with aac plays
// directly, and the default "auto" acceleration lists no hardware encoders.
TEST(VideoProbeTest, FfprobeDescribesContainersCodecsAndTracks) {
    ServingPc pc;
    const QJsonObject mp4 = pc.probe(pc.share("sample.mp4"), "s1");
    EXPECT_EQ(mp4["container"], "mov");
    EXPECT_EQ(mp4["videoCodec"], "h264");
    EXPECT_EQ(mp4["audioCodec"], "aac");
    EXPECT_EQ(mp4["directPlay"], true);
    EXPECT_EQ(mp4["ffmpegAvailable"], true);
    EXPECT_EQ(mp4["width"], 640);
    EXPECT_EQ(mp4["height"], 360);
    EXPECT_NEAR(mp4["durationMs"].toDouble(), 3000, 100);
    EXPECT_EQ(mp4["size"].toInteger(), QFileInfo(pc.shared + "/sample.mp4").size());
    EXPECT_EQ(mp4["hardwareEncoders"], QJsonArray());
    EXPECT_EQ(mp4["audioTracks"].toArray().size(), 1);
    // A successful probe registers a media session under the peer and session id, which later
    // segment reads rely on.
    EXPECT_TRUE(pc.pipeline.mediaSession("windows-a", "s1").has_value());

    const QJsonObject mkv = pc.probe(pc.share("sample.mkv"), "s2");
    EXPECT_EQ(mkv["container"], "matroska");
    EXPECT_EQ(mkv["videoCodec"], "hevc");
    EXPECT_EQ(mkv["audioCodec"], "ac3");
    EXPECT_EQ(mkv["directPlay"], false);
    // Track indexes are stream indexes in the file: the mkv's audio is stream 1 and its subtitle
    // stream 2, with "kor" and "und" languages taken from the file.
    EXPECT_EQ(mkv["audioTracks"],
              QJsonArray({QJsonObject{{"index", 1}, {"codec", "ac3"}, {"language", "kor"}, {"title", ""}}}));
    EXPECT_EQ(
        mkv["subtitleTracks"],
        QJsonArray({QJsonObject{{"index", 2}, {"codec", "subrip"}, {"language", "und"}, {"title", ""}}}));

    // A video with no audio stream reports audioCodec "none" and still plays directly.
    const QJsonObject silent = pc.probe(pc.share("silent.mp4"), "s3");
    EXPECT_EQ(silent["audioCodec"], "none");
    EXPECT_EQ(silent["directPlay"], true);
}

// With ffmpeg disabled, the same mkv content is described only by the file name's extension,
// matched case-insensitively. Duration is always 0.
TEST(VideoProbeTest, WithoutFfprobeTheExtensionDecides) {
    const struct {
        QString name;
        bool enabled;
        QString container, video, audio;
        bool direct;
    } cases[] = {
        {"movie.MP4", false, "mp4", "h264-or-compatible", "aac-or-compatible", true},
        {"clip.mkv", false, "mkv", "unknown", "unknown", false},
        {"README", false, "", "unknown", "unknown", false},
        {"ok.m4v", false, "m4v", "h264-or-compatible", "aac-or-compatible", true},
    };
    for (const auto& c : cases) {
        ServingPc pc(c.enabled);
        const QJsonObject reply = pc.probe(pc.share("sample.mkv", c.name), "s");
        EXPECT_EQ(reply["container"].toString(), c.container) << c.name.toStdString();
        EXPECT_EQ(reply["videoCodec"].toString(), c.video) << c.name.toStdString();
        EXPECT_EQ(reply["audioCodec"].toString(), c.audio) << c.name.toStdString();
        EXPECT_EQ(reply["directPlay"].toBool(), c.direct) << c.name.toStdString();
        EXPECT_EQ(reply["durationMs"], 0);
        EXPECT_EQ(reply["ffmpegAvailable"], false);
    }

    // Enabled, but no ffprobe beside the ffmpeg that was chosen.
    ServingPc lonely;
    // A symlink to ffmpeg in a folder with no ffprobe beside it: ffmpeg counts as available, but
    // the probe falls back to the extension ("mkv", not "matroska").
    const QString ffmpeg = lonely.temp.path() + "/bin/ffmpeg";
    QDir().mkpath(lonely.temp.path() + "/bin");
    QFile::link("/usr/bin/ffmpeg", ffmpeg);
    ASSERT_FALSE(
        finishTask(
            MediaToolSettings{}.copyWith({.ffmpegEnabled = true, .ffmpegPath = ffmpeg}).save(lonely.support))
            .error);
    const QJsonObject reply = lonely.probe(lonely.share("sample.mkv"), "s");
    EXPECT_EQ(reply["ffmpegAvailable"], true);
    EXPECT_EQ(reply["container"], "mkv");
}

// A stale file_version fails the probe with its own message, and no session is left registered for
// it.
TEST(VideoProbeTest, AChangedFileFailsAndLeavesNoSession) {
    ServingPc pc;
    QJsonObject args = pc.args(pc.share("sample.mp4"), "s1");
    args["file_version"] = "an-older-hash";
    QString message;
    EXPECT_EQ(errorCode(finishTask(pc.pipeline.probeVideo(args)), &message), "file_version_changed");
    EXPECT_EQ(message, "The video changed while it was being opened.");
    EXPECT_FALSE(pc.pipeline.mediaSession("windows-a", "s1").has_value());

    // An unknown root fails through the resolver's exception. A missing session_id fails too,
    // still without registering a session.
    args = pc.args("sample.mp4", "s1");
    args["root_id"] = "elsewhere";
    EXPECT_EQ(errorCode(finishTask(pc.pipeline.probeVideo(args))), "root_not_found");
    args = pc.args("sample.mp4", "s1");
    args.remove("session_id");
    EXPECT_TRUE(finishTask(pc.pipeline.probeVideo(args)).error);
    EXPECT_FALSE(pc.pipeline.mediaSession("windows-a", "s1").has_value());
}

// The probed duration runs past 3000 ms, so the playlist ends in a short tail segment. Every name
// the playlist lists must then be readable, including that tail.
TEST(VideoTranscodeTest, EverySegmentOfThePlaylistFromTheProbedDurationIsServed) {
    ServingPc pc;
    const QJsonObject probe = pc.probe(pc.share("sample.mkv"), "whole");
    ASSERT_GT(probe["durationMs"].toInteger(), 3000);  // the audio runs a little past the last picture
    QJsonObject start = pc.args("sample.mkv", "whole");
    start["duration_ms"] = probe["durationMs"];
    const QJsonObject reply = finishTask(pc.pipeline.startVideoTranscode(start)).get();
    const QStringList names = reply["playlist"].toString().split('\n').filter(".ts");
    ASSERT_FALSE(names.isEmpty());
    for (const QString& name : names) {
        const auto served = finishTask(pc.pipeline.readVideoSegment({{"session_id", "whole"},
                                                                     {"name", name},
                                                                     {"root_id", "root"},
                                                                     {"_peer_device_id", "windows-a"}}));
        EXPECT_EQ(errorCode(served), "") << name.toStdString();
    }
    pc.pipeline.closePeerMediaSession("windows-a", "whole");
}

TEST(VideoTranscodeTest, TranscodeServesPlaylistSegmentsThumbnailsAndSubtitlesThenStops) {
    ServingPc pc;
    pc.probe(pc.share("sample.mkv"), "watch");
    QJsonObject start = pc.args("sample.mkv", "watch");
    // 3000 ms at the default 480p quality gives exactly three 1.000 s segments, and the one start
    // counts as one running transcode.
    start["duration_ms"] = 3000;
    const QJsonObject reply = finishTask(pc.pipeline.startVideoTranscode(start)).get();
    EXPECT_EQ(reply["encoder"], "libx264");
    EXPECT_EQ(reply["quality"], "480p");
    EXPECT_EQ(reply["startPositionMs"], 0);
    EXPECT_EQ(reply["segmentDurationMs"], 1000);
    EXPECT_GE(reply["cpuThreads"].toInt(), 1);
    EXPECT_EQ(reply["playlist"].toString().split('\n').filter("#EXTINF:1.000,").size(), 3);
    EXPECT_EQ(pc.pipeline.runningTranscodes(), 1);

    // Segment reads name the session, peer and root. The peer is part of the session key, so
    // another peer with the same session id is a different session.
    const auto segment = [&](const QString& name, const QString& peer = "windows-a") {
        QJsonObject args{
            {"session_id", "watch"}, {"name", name}, {"root_id", "root"}, {"_peer_device_id", peer}};
        return finishTask(pc.pipeline.readVideoSegment(args));
    };
    // Segments are decoded from base64 and probed to confirm h264 at the plan's 480 lines.
    for (const QString name : {"segment-000000.ts", "segment-000002.ts"}) {
        const QJsonObject data = segment(name).get();
        EXPECT_EQ(data["mimeType"], "video/mp2t");
        const QJsonObject streams =
            ffprobe(QByteArray::fromBase64(data["data"].toString().toLatin1()), ".ts");
        const QJsonObject video = streams["streams"].toArray()[0].toObject();
        EXPECT_EQ(video["codec_name"], "h264") << name.toStdString();
        EXPECT_EQ(video["height"], 480) << name.toStdString();
    }
    const QJsonObject playlist = segment("index.m3u8").get();
    EXPECT_EQ(playlist["mimeType"], "application/vnd.apple.mpegurl");
    EXPECT_TRUE(QByteArray::fromBase64(playlist["data"].toString().toLatin1()).startsWith("#EXTM3U"));

    // Thumbnails are numbered with six digits and come back 320 pixels wide. The subtitle name
    // carries the stream index 2 reported by the probe.
    const QJsonObject thumbnail = segment("thumbnail-000001.jpg").get();
    EXPECT_EQ(thumbnail["mimeType"], "image/jpeg");
    EXPECT_EQ(QImage::fromData(QByteArray::fromBase64(thumbnail["data"].toString().toLatin1())).width(), 320);
    const QJsonObject subtitle = segment("subtitle-2.vtt").get();
    EXPECT_EQ(subtitle["mimeType"], "text/vtt");
    EXPECT_TRUE(QByteArray::fromBase64(subtitle["data"].toString().toLatin1()).startsWith("WEBVTT"));
    // Thumbnails and subtitles are built in the accessory cache and removed from it once served.
    EXPECT_TRUE(QDir(pc.support + "/video_accessory_cache").isEmpty());

    // Names must match exactly: lowercase, six-digit numbers, a bounded subtitle index and no path
    // parts. A well-formed segment name beyond what ffmpeg produced fails as a transcode error
    // instead.
    const struct {
        QString name;
        QString code;
    } refused[] = {{"INDEX.M3U8", "invalid_video_segment"},
                   {"thumbnail-01.jpg", "invalid_video_segment"},
                   {"subtitle-12345.vtt", "invalid_video_segment"},
                   {"../index.m3u8", "invalid_video_segment"},
                   {"segment-000099.ts", "video_transcode_failed"}};
    for (const auto& r : refused) {
        EXPECT_EQ(errorCode(segment(r.name)), r.code) << r.name.toStdString();
    }
    // Another peer naming the same session id reaches nothing of it, and its STOP stops nothing.
    EXPECT_EQ(errorCode(segment("segment-000000.ts", "windows-c")), "video_session_missing");
    EXPECT_EQ(errorCode(segment("thumbnail-000001.jpg", "windows-c")), "video_session_missing");
    EXPECT_EQ(pc.pipeline.stopVideoTranscode({{"session_id", "watch"}, {"_peer_device_id", "windows-c"}}),
              (QJsonObject{{"sessionId", "watch"}, {"stopped", true}}));
    EXPECT_EQ(pc.pipeline.runningTranscodes(), 1);

    // The owner's stop ends the ffmpeg process and deletes the session folder. Later reads of
    // segments or accessories then find no session.
    const QString folder = pc.pipeline.sessionFolder("windows-a", "watch");
    EXPECT_TRUE(QDir(folder).exists());
    pc.pipeline.stopVideoTranscode({{"session_id", "watch"}, {"_peer_device_id", "windows-a"}});
    EXPECT_EQ(pc.pipeline.runningTranscodes(), 0);
    EXPECT_FALSE(QDir(folder).exists());
    EXPECT_EQ(ffmpegChildren(), 0);
    EXPECT_EQ(errorCode(segment("segment-000000.ts")), "video_session_missing");
    EXPECT_EQ(errorCode(segment("thumbnail-000001.jpg")), "video_session_missing");
}

namespace {
// Awaits the already created start tasks one after another and collects each error code, an empty
// string for a success, in the order the tasks were given.
QCoro::Task<QList<QString>> startAll(std::vector<QCoro::Task<QJsonObject>> starts) {
    QList<QString> codes;
    for (auto& start : starts) {
        auto outcome = co_await pelmar::testing::captureOutcome(std::move(start));
        codes.append(errorCode(outcome));
    }
    co_return codes;
}
}  // namespace

TEST(VideoTranscodeTest, OverlappingStartsNeverExceedTheLimit) {
    // With a hardware choice the start waits for the encoder probe between its limit test and the
    // entry of its session, so overlapping starts really overlap there.
    ServingPc pc(true, 1, "nvenc");
    pc.share("sample.mp4");
    std::vector<QCoro::Task<QJsonObject>> starts;
    for (int i = 0; i < 5; ++i) {
        starts.push_back(pc.pipeline.startVideoTranscode(pc.args("sample.mp4", QString("s%1").arg(i))));
    }
    QList<QString> codes = finishTask(startAll(std::move(starts))).get();
    // Whether the nvenc test encode passed on this machine decides which encoder the restart below
    // should report.
    const bool nvenc = finishTask(probe(MediaToolSettings{})).get().nvenc;
    // Of five overlapping starts with a limit of 1, exactly one succeeds and four get
    // video_transcode_busy, with at most one ffmpeg child.
    EXPECT_EQ(codes.count(QString()), 1) << codes.join(",").toStdString();
    EXPECT_EQ(codes.count("video_transcode_busy"), 4);
    EXPECT_LE(ffmpegChildren(), 1);
    EXPECT_EQ(pc.pipeline.runningTranscodes(), 1);

    // A restart of the running session replaces it instead of counting against the limit.
    const QString running = QString("s%1").arg(codes.indexOf(QString()));
    QJsonObject seek = pc.args("sample.mp4", running);
    seek["start_position_ms"] = 1000;
    const QJsonObject restarted = finishTask(pc.pipeline.startVideoTranscode(seek)).get();
    EXPECT_EQ(restarted["startPositionMs"], 1000);
    // Only a hardware encoder that passed its test encode here is used.
    EXPECT_EQ(restarted["encoder"], nvenc ? "h264_nvenc" : "libx264");
    EXPECT_EQ(pc.pipeline.runningTranscodes(), 1);
    // The restart kept the one slot, so a start under a new session id is still busy.
    EXPECT_EQ(errorCode(finishTask(pc.pipeline.startVideoTranscode(pc.args("sample.mp4", "other")))),
              "video_transcode_busy");
    // Closing the peer's session ends its ffmpeg process and leaves the transcode cache empty.
    pc.pipeline.closePeerMediaSession("windows-a", running);
    EXPECT_EQ(ffmpegChildren(), 0);
    EXPECT_TRUE(QDir(pc.pipeline.transcodeCacheFolder()).isEmpty());
}

TEST(VideoTranscodeTest, AStopWhileTheStartWaitsEndsTheStartAndFreesTheSlot) {
    // The encoder probe of a hardware choice holds the start between its slot and its process.
    ServingPc pc(true, 1, "nvenc");
    pc.share("sample.mp4");
    auto starting = pc.pipeline.startVideoTranscode(pc.args("sample.mp4", "left"));
    // The start must already be suspended in its encoder probe, holding the slot but not yet
    // counted as running.
    ASSERT_EQ(pc.pipeline.runningTranscodes(), 0) << "the start did not wait";
    // The player leaves (or restarts elsewhere) before the start answered.
    pc.pipeline.stopVideoTranscode({{"session_id", "left"}, {"_peer_device_id", "windows-a"}});
    // The stop ends the waiting start with video_session_missing, and it leaves neither a running
    // count nor an ffmpeg process.
    EXPECT_EQ(errorCode(finishTask(std::move(starting))), "video_session_missing");
    EXPECT_EQ(pc.pipeline.runningTranscodes(), 0);
    EXPECT_EQ(ffmpegChildren(), 0);
    // The next playback's start, right after, gets the one slot; a stop of another peer's session of
    // the same id while it waits ends nothing of it.
    auto next = pc.pipeline.startVideoTranscode(pc.args("sample.mp4", "next"));
    // This stop comes from another peer, so it must not end the waiting "next" start, which then
    // takes the single slot.
    pc.pipeline.stopVideoTranscode({{"session_id", "next"}, {"_peer_device_id", "windows-c"}});
    const auto started = finishTask(std::move(next));
    EXPECT_EQ(errorCode(started), "");
    EXPECT_EQ(pc.pipeline.runningTranscodes(), 1);
    // A session stopped and started again under its own id (a seek's restart) is not refused.
    pc.pipeline.stopVideoTranscode({{"session_id", "next"}, {"_peer_device_id", "windows-a"}});
    QJsonObject again = pc.args("sample.mp4", "next");
    again["start_position_ms"] = 1000;
    EXPECT_EQ(errorCode(finishTask(pc.pipeline.startVideoTranscode(again))), "");
    pc.pipeline.closePeerMediaSession("windows-a", "next");
    EXPECT_EQ(ffmpegChildren(), 0);
}

TEST(VideoTranscodeTest, PeerSessionIdsNeverReachOutsideTheCaches) {
    ServingPc pc;
    pc.share("sample.mp4");
    // Where the id would point if it were used as a folder name.
    const QString outside = pc.temp.path() + "/outside";
    QDir().mkpath(outside);
    QFile sentinel(outside + "/sentinel");
    sentinel.open(QIODevice::WriteOnly);
    sentinel.write("keep");
    sentinel.close();

    // The reply echoes the id unchanged, while the session folder stays inside the transcode cache
    // folder.
    const QJsonObject reply =
        finishTask(pc.pipeline.startVideoTranscode(pc.args("sample.mp4", "../../outside"))).get();
    EXPECT_EQ(reply["sessionId"], "../../outside");
    EXPECT_TRUE(pc.pipeline.sessionFolder("windows-a", "../../outside")
                    .startsWith(pc.pipeline.transcodeCacheFolder() + "/"));
    // Stopping deletes only the cache folder, so the sentinel survives and the cache ends empty.
    pc.pipeline.stopVideoTranscode({{"session_id", "../../outside"}, {"_peer_device_id", "windows-a"}});
    EXPECT_TRUE(QFile::exists(outside + "/sentinel"));
    EXPECT_TRUE(QDir(pc.pipeline.transcodeCacheFolder()).isEmpty());
}

// With ffmpeg disabled, starts are refused with a readable message.
TEST(VideoTranscodeTest, DisabledFfmpegOrChangedFileRefusesToStart) {
    ServingPc disabled(false);
    QString message;
    EXPECT_EQ(errorCode(finishTask(disabled.pipeline.startVideoTranscode(
                            disabled.args(disabled.share("sample.mp4"), "s"))),
                        &message),
              "ffmpeg_not_enabled");
    EXPECT_EQ(message, "Optional FFmpeg transcoding is not enabled on the source device.");
    // The thumbnail request carries no root_id, and the probe below opens the session it names.
    // The read is still refused because ffmpeg is off.
    QJsonObject thumbnail{
        {"session_id", "s"}, {"name", "thumbnail-000000.jpg"}, {"_peer_device_id", "windows-a"}};
    disabled.probe("sample.mp4", "s");
    EXPECT_EQ(errorCode(finishTask(disabled.pipeline.readVideoSegment(thumbnail))), "ffmpeg_not_enabled");

    ServingPc pc;
    // A stale file_version refuses the start with a message of its own, distinct from the probe's,
    // and leaves nothing running.
    QJsonObject changed = pc.args(pc.share("sample.mp4"), "s");
    changed["file_version"] = "old";
    EXPECT_EQ(errorCode(finishTask(pc.pipeline.startVideoTranscode(changed)), &message),
              "file_version_changed");
    EXPECT_EQ(message, "The video changed before transcoding started.");
    EXPECT_EQ(pc.pipeline.runningTranscodes(), 0);
}

// A text file with a video extension: the probe's result is not checked, but the thumbnail built
// from it must fail.
TEST(VideoAccessoryTest, AFailedRunLeavesNothingBehind) {
    ServingPc pc;
    QFile text(pc.shared + "/notes.mp4");
    text.open(QIODevice::WriteOnly);
    text.write("not a video at all");
    text.close();
    pc.probe("notes.mp4", "s");
    QString message;
    const auto outcome = finishTask(pc.pipeline.readVideoSegment(
        {{"session_id", "s"}, {"name", "thumbnail-000000.jpg"}, {"_peer_device_id", "windows-a"}}));
    EXPECT_EQ(errorCode(outcome, &message), "video_accessory_failed");
    // The failure message names the requested accessory and then carries ffmpeg's reason. The
    // accessory cache stays empty afterward.
    EXPECT_TRUE(message.startsWith("FFmpeg could not prepare thumbnail-000000.jpg: "))
        << message.toStdString();
    EXPECT_TRUE(QDir(pc.support + "/video_accessory_cache").isEmpty());
}

// The source sits in the shared folder under a subfolder with the cache's name, so deleting the
// wrong file would show.
TEST(AudioTranscodeTest, CopyIsServedAndOnlyTheCopyIsDeletedOnClose) {
    ServingPc pc;
    // A user's own file in a shared folder that happens to have the cache's name.
    const QString song = pc.share("talk.m4b", "media_transcode_cache/song.flac");
    const SyncCoreResolvedFile own{pc.shared + "/" + song, QFileInfo(pc.shared + "/" + song).size(), "h1"};
    // The session id tries to climb out of the cache. The copy keeps the source's hash and still
    // lands in the support folder's cache.
    const SyncCoreResolvedFile copy = finishTask(pc.pipeline.transcodeAudio(own, "../../song")).get();
    EXPECT_EQ(copy.hash, "h1");
    EXPECT_TRUE(copy.path.startsWith(pc.support + "/media_transcode_cache/"));
    EXPECT_EQ(copy.size, QFileInfo(copy.path).size());
    EXPECT_GT(copy.size, 0);
    // The copy's bytes are probed as .m4a to confirm they were encoded to aac.
    EXPECT_EQ(ffprobe(
                  [&] {
                      QFile f(copy.path);
                      f.open(QIODevice::ReadOnly);
                      return f.readAll();
                  }(),
                  ".m4a")["streams"]
                  .toArray()[0]
                  .toObject()["codec_name"],
              "aac");

    // Closing the session deletes only the cached copy; the user's file with the cache-like path
    // stays.
    pc.pipeline.closeMediaSession("../../song");
    EXPECT_FALSE(QFile::exists(copy.path));
    EXPECT_TRUE(QFile::exists(own.path));

    // With ffmpeg disabled, audio conversion fails as an unsupported codec, with the message
    // shown.
    ServingPc disabled(false);
    QString message;
    EXPECT_EQ(errorCode(finishTask(disabled.pipeline.transcodeAudio(own, "s")), &message),
              "audio_codec_unsupported");
    EXPECT_EQ(message, QString("지원하지 않는 오디오 코덱이며 FFmpeg 변환기를 찾을 수 없습니다."));

    // A source that does not exist fails the conversion and leaves no partial copy in the cache.
    const SyncCoreResolvedFile broken{pc.shared + "/missing.m4b", 0, "h2"};
    EXPECT_EQ(errorCode(finishTask(pc.pipeline.transcodeAudio(broken, "t")), &message),
              "audio_transcode_failed");
    EXPECT_TRUE(QDir(pc.support + "/media_transcode_cache").isEmpty());
}

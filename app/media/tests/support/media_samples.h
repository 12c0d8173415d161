// Small media files made by the real ffmpeg: sample.mp4 (H.264 + AAC), sample.mkv (HEVC 1280x720 +
// AC-3 tagged "kor" + an SRT stream), silent.mp4 (H.264 320x240 without audio) and talk.m4b (AAC).
// The app tests share one set made once per test program (640x360, 3 s; the short ones 1 s); the
// end-to-end tests make longer ones into the folders their devices serve.
#pragma once

#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace pelmar::testing {

// Writes `output` with the real ffmpeg from `arguments` (its inputs and encoders).
inline void makeMediaSample(const QString& output, QStringList arguments) {
    arguments.prepend("-y");
    arguments.prepend("error");
    arguments.prepend("-loglevel");
    arguments.append(output);
    QProcess ffmpeg;
    ffmpeg.start("ffmpeg", arguments);
    ASSERT_TRUE(ffmpeg.waitForFinished(120'000) && ffmpeg.exitCode() == 0)
        << output.toStdString() << ": " << ffmpeg.readAllStandardError().toStdString();
}

// How long the samples run and how large sample.mp4's picture is; the subtitle cues must end within
// `seconds`.
struct MediaSampleShape {
    int seconds = 3;       // sample.mp4 and sample.mkv
    int shortSeconds = 1;  // silent.mp4 and talk.m4b
    QString mp4Size = "640x360";
    QByteArray subtitles;  // the SRT text muxed into sample.mkv
};

// Writes the four samples into `folder`; the subtitle file goes to `subtitlePath` (outside `folder`
// where its listing matters). Call it under ASSERT_NO_FATAL_FAILURE.
inline void makeMediaSamples(const QString& folder, const QString& subtitlePath,
                             const MediaSampleShape& shape) {
    {
        QFile srt(subtitlePath);
        ASSERT_TRUE(srt.open(QIODevice::WriteOnly | QIODevice::Truncate)) << subtitlePath.toStdString();
        srt.write(shape.subtitles);
    }
    const QString seconds = QString::number(shape.seconds);
    const QString shortSeconds = QString::number(shape.shortSeconds);
    ASSERT_NO_FATAL_FAILURE(makeMediaSample(
        folder + "/sample.mp4",
        {"-f", "lavfi", "-i", "testsrc2=duration=" + seconds + ":size=" + shape.mp4Size + ":rate=25", "-f",
         "lavfi", "-i", "sine=duration=" + seconds, "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
         "yuv420p", "-c:a", "aac", "-shortest"}));
    // Cut by time, not by the shortest stream: the subtitle stream ends with its last cue.
    ASSERT_NO_FATAL_FAILURE(
        makeMediaSample(folder + "/sample.mkv", {"-f",
                                                 "lavfi",
                                                 "-i",
                                                 "testsrc2=duration=" + seconds + ":size=1280x720:rate=25",
                                                 "-f",
                                                 "lavfi",
                                                 "-i",
                                                 "sine=duration=" + seconds,
                                                 "-i",
                                                 subtitlePath,
                                                 "-map",
                                                 "0:v",
                                                 "-map",
                                                 "1:a",
                                                 "-map",
                                                 "2:s",
                                                 "-c:v",
                                                 "libx265",
                                                 "-preset",
                                                 "ultrafast",
                                                 "-x265-params",
                                                 "log-level=error",
                                                 "-c:a",
                                                 "ac3",
                                                 "-metadata:s:a:0",
                                                 "language=kor",
                                                 "-c:s",
                                                 "srt",
                                                 "-t",
                                                 seconds}));
    ASSERT_NO_FATAL_FAILURE(
        makeMediaSample(folder + "/silent.mp4",
                        {"-f", "lavfi", "-i", "testsrc2=duration=" + shortSeconds + ":size=320x240:rate=25",
                         "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"}));
    ASSERT_NO_FATAL_FAILURE(
        makeMediaSample(folder + "/talk.m4b",
                        {"-f", "lavfi", "-i", "sine=duration=" + shortSeconds, "-c:a", "aac", "-f", "mp4"}));
}

class MediaSamples {
  public:
    static const MediaSamples& get() {
        static MediaSamples samples;
        return samples;
    }
    QString folder() const { return m_dir.path(); }
    QString path(const QString& name) const { return m_dir.path() + "/" + name; }

  private:
    MediaSamples() {
        makeMediaSamples(m_dir.path(), path("subs.srt"),
                         {.subtitles = "1\n00:00:00,000 --> 00:00:01,500\nHello\n\n2\n00:00:02,000 --> "
                                       "00:00:03,000\nAgain\n"});
    }
    QTemporaryDir m_dir;
};

}  // namespace pelmar::testing

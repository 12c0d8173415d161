// Small media files made once per test program by the real ffmpeg: sample.mp4 (H.264 + AAC,
// 640x360, 3 s), sample.mkv (HEVC 1280x720 + AC-3 tagged "kor" + an SRT stream, 3 s), silent.mp4
// (H.264 without audio) and talk.m4b (AAC).
#pragma once

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

namespace pelmar::testing {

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
        QFile srt(path("subs.srt"));
        srt.open(QIODevice::WriteOnly);
        srt.write("1\n00:00:00,000 --> 00:00:01,500\nHello\n\n2\n00:00:02,000 --> 00:00:03,000\nAgain\n");
        srt.close();
        make({"-f", "lavfi", "-i", "testsrc2=duration=3:size=640x360:rate=25", "-f", "lavfi", "-i",
              "sine=duration=3", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a",
              "aac", "-shortest", path("sample.mp4")});
        make({"-f",
              "lavfi",
              "-i",
              "testsrc2=duration=3:size=1280x720:rate=25",
              "-f",
              "lavfi",
              "-i",
              "sine=duration=3",
              "-i",
              path("subs.srt"),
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
              "-shortest",
              path("sample.mkv")});
        make({"-f", "lavfi", "-i", "testsrc2=duration=1:size=320x240:rate=25", "-c:v", "libx264", "-preset",
              "ultrafast", "-pix_fmt", "yuv420p", path("silent.mp4")});
        make({"-f", "lavfi", "-i", "sine=duration=1", "-c:a", "aac", "-f", "mp4", path("talk.m4b")});
    }
    void make(QStringList arguments) {
        arguments.prepend("-y");
        arguments.prepend("error");
        arguments.prepend("-loglevel");
        QProcess ffmpeg;
        ffmpeg.start("ffmpeg", arguments);
        EXPECT_TRUE(ffmpeg.waitForFinished(60'000) && ffmpeg.exitCode() == 0)
            << arguments.last().toStdString() << ": " << ffmpeg.readAllStandardError().toStdString();
    }
    QTemporaryDir m_dir;
};

}  // namespace pelmar::testing

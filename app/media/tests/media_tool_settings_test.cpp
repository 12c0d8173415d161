/*
 * Tests the media tool settings and the ffmpeg and LibreOffice lookup and probing built on them,
 * using small shell scripts that append each run's arguments to runs.log so a test can count
 * exactly which runs happened. Settings tests cover loading (defaults as a whole on any bad input,
 * clamping, truncation), saving (key order, replacing, failing on an impossible folder) and
 * reading back. Resolution tests walk the candidate order of chosen path, PELMAR_FFMPEG_PATH and
 * PATH. Probe tests check that overlapping probes share one run and that the cache expires under
 * an injected clock, and the runner test checks the kill at a time limit.
 */
#include "media/media_tool_settings.h"
#include "media/media_tool_runner.h"

#include "support/scoped_environment.h"
#include "test_support/qt_application.h"
#include "test_support/task_outcome.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

using namespace pelmar;
using pelmar::testing::finishTask;

namespace {

// ASSERT_TRUE in this void helper only leaves the helper; the calling test keeps going, so a
// failed write shows up later as a wrong result.
void writeFile(const QString& path, const QByteArray& text) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
}

// A missing or unreadable file reads as an empty array, which runs() turns into an empty list.
QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A stand-in ffmpeg: logs each run's arguments, answers "-version", lists the encoders given and
// passes the test encode of the ones named in `working`.
QString writeStandInFfmpeg(const QString& folder, const QString& encoders, const QString& working,
                           int versionExit = 0) {
    const QString path = folder + "/ffmpeg";
    // The script branches on its first arguments: "-version" prints two lines and exits with
    // versionExit; a second argument of "-encoders" waits 0.3 s and lists each name in `encoders`;
    // any other run is a test encode that exits 0 only when "-c:v NAME " appears with a trailing
    // space for some NAME in `working`. The first arg() fills %1 to %3 and the second fills %4.
    const QString script = QStringLiteral(R"(#!/bin/sh
echo "$*" >> "%1/runs.log"
if [ "$1" = "-version" ]; then echo "ffmpeg version stand-in-1.0"; echo "second line"; exit %4; fi
if [ "$2" = "-encoders" ]; then sleep 0.3; for e in %2; do echo " V....D $e   an encoder"; done; exit 0; fi
for e in %3; do case "$*" in *"-c:v $e "*) exit 0;; esac; done
exit 1
)")
                               .arg(folder, encoders, working)
                               .arg(versionExit);
    writeFile(path, script.toUtf8());
    // Adds the owner's execute bit so the file can be run directly as a program.
    QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::ExeOwner);
    return path;
}

QStringList runs(const QString& folder) {
    // One line per run, in order; removeAll drops the empty piece left after the final newline.
    QStringList lines = QString::fromUtf8(readFile(folder + "/runs.log")).split('\n');
    lines.removeAll(QString());
    return lines;
}

// Keeps the test's environment variables from leaking into the next test.
class ScopedEnvironment : public pelmar::testing::ScopedEnvironment {
  public:
    // Only these two variables are saved and restored; the tests below change nothing else in the
    // environment.
    ScopedEnvironment() : pelmar::testing::ScopedEnvironment({"PATH", "PELMAR_FFMPEG_PATH"}) {}
};

}  // namespace

// Any wrong type or non-object JSON gives the full defaults rather than a partial read, so a valid
// "ffmpegEnabled": true is lost beside a text count. Counts are truncated, then clamped: 0 threads
// becomes 1, 95 percent becomes 90, 1.9 transcodes becomes 1, and 12.7 threads stays 12. Byte
// limits are only truncated, so -5 stays -5 and 12.9 becomes 12. Null means the default, and
// unknown keys are ignored.
TEST(MediaToolSettingsTest, LoadReadsClampsOrFallsBackAsAWhole) {
    MediaToolSettings clamped;
    clamped.maxThreads = 1;
    clamped.videoCpuPercentLimit = 90;
    clamped.maxVideoTranscodes = 1;
    MediaToolSettings negativeCache;
    negativeCache.maxCacheBytes = -5;
    MediaToolSettings mixed;
    mixed.ffmpegEnabled = true;
    mixed.ffmpegPath = "/opt/ffmpeg";
    mixed.hardwareAcceleration = "vaapi";
    mixed.maxThreads = 8;
    mixed.maxDocumentConversions = 2;
    mixed.documentCacheBytes = 12;
    const struct {
        const char* name;
        std::optional<QByteArray> text;  // none: no file at all
        MediaToolSettings expected;
    } cases[] = {
        {"missing file", std::nullopt, MediaToolSettings{}},
        {"not json", QByteArray("{oops"), MediaToolSettings{}},
        {"not an object", QByteArray("[1,2]"), MediaToolSettings{}},
        {"clamped and truncated",
         QByteArray(R"({"maxThreads": 0, "videoCpuPercentLimit": 95, "maxVideoTranscodes": 1.9})"), clamped},
        {"a count as text spoils valid fields too",
         QByteArray(R"({"ffmpegEnabled": true, "maxThreads": "4"})"), MediaToolSettings{}},
        {"a boolean as number", QByteArray(R"({"ffmpegEnabled": 1})"), MediaToolSettings{}},
        {"byte limit not clamped", QByteArray(R"({"maxCacheBytes": -5})"), negativeCache},
        {"nulls are defaults", QByteArray(R"({"maxThreads": null, "ffmpegPath": null})"),
         MediaToolSettings{}},
        {"unknown values and keys kept or ignored",
         QByteArray(R"({"ffmpegEnabled": true, "ffmpegPath": "/opt/ffmpeg", "hardwareAcceleration": "vaapi",
                       "maxThreads": 12.7, "maxDocumentConversions": 2, "documentCacheBytes": 12.9, "other": []})"),
         mixed},
    };
    // A fresh folder per case, so no earlier case's file is read.
    for (const auto& c : cases) {
        QTemporaryDir support;
        if (c.text) {
            writeFile(MediaToolSettings::filePath(support.path()), *c.text);
        }
        EXPECT_EQ(finishTask(MediaToolSettings::load(support.path())).get(), c.expected) << c.name;
    }
}

TEST(MediaToolSettingsTest, SaveWritesEveryKeyInOrderAndLoadsBack) {
    QTemporaryDir temp;
    // Two folder levels that do not exist yet, so save must create the whole path.
    const QString support = temp.path() + "/new/support";
    const MediaToolSettings settings = MediaToolSettings{}.copyWith({.ffmpegEnabled = true,
                                                                     .ffmpegPath = "/usr/bin/ffmpeg",
                                                                     .hardwareAcceleration = "qsv",
                                                                     .maxThreads = 4});
    ASSERT_FALSE(finishTask(settings.save(support)).error);

    const QByteArray text = readFile(MediaToolSettings::filePath(support));
    QStringList order;
    for (const char* key :
         {"ffmpegEnabled", "ffmpegPath", "hardwareAcceleration", "maxThreads", "maxVideoTranscodes",
          "videoCpuPercentLimit", "maxCacheBytes", "libreOfficeEnabled", "libreOfficePath",
          "maxDocumentConversions", "documentCacheBytes"}) {
        // indexOf gives -1 for a missing key, which EXPECT_GE reports; the collected positions
        // must then rise strictly, proving the written key order.
        EXPECT_GE(text.indexOf(QByteArray("\"") + key + "\""), 0) << key;
        order << QString::number(text.indexOf(QByteArray("\"") + key + "\""));
    }
    for (int i = 1; i < order.size(); ++i) {
        EXPECT_LT(order[i - 1].toInt(), order[i].toInt()) << text.constData();
    }
    // The default cache limit, 4294967296, is written as a plain integer even though it exceeds
    // the 32-bit range.
    EXPECT_TRUE(text.contains("\"maxCacheBytes\":4294967296")) << text.constData();
    // A successful save leaves no ".part" file beside the settings file.
    EXPECT_FALSE(QFile::exists(MediaToolSettings::filePath(support) + ".part"));
    EXPECT_EQ(finishTask(MediaToolSettings::load(support)).get(), settings);

    // A second save replaces the first.
    const MediaToolSettings off = settings.copyWith({.ffmpegEnabled = false});
    ASSERT_FALSE(finishTask(off.save(support)).error);
    EXPECT_EQ(finishTask(MediaToolSettings::load(support)).get(), off);
    // copyWith changes only the named fields; the cache limit carries over from the first
    // settings.
    EXPECT_EQ(off.maxCacheBytes, settings.maxCacheBytes);
}

TEST(MediaToolSettingsTest, SaveIntoAFolderThatCannotExistFails) {
    QTemporaryDir temp;
    // A plain file stands where a folder of the target path must go, so the folder can never be
    // created.
    writeFile(temp.path() + "/blocker", "a file where the folder should go");
    const auto outcome = finishTask(MediaToolSettings{}.save(temp.path() + "/blocker/support"));
    ASSERT_TRUE(outcome.error);
    // The failure arrives as a MediaToolException stored in the task's outcome, not as a throw
    // from save() itself.
    EXPECT_THROW(std::rethrow_exception(outcome.error), MediaToolException);
}

// A candidate counts only when its "-version" run succeeds; the order tried is the chosen path,
// then PELMAR_FFMPEG_PATH, then PATH.
TEST(MediaToolResolutionTest, CandidatesAreTriedInOrderAndOnlyWorkingOnesCount) {
    ScopedEnvironment environment;
    QTemporaryDir chosen, fromVariable, onPath, broken;
    const QString chosenFfmpeg = writeStandInFfmpeg(chosen.path(), "", "");
    const QString variableFfmpeg = writeStandInFfmpeg(fromVariable.path(), "", "");
    const QString pathFfmpeg = writeStandInFfmpeg(onPath.path(), "", "");
    // Exits 1 on "-version", so resolution must treat it as not working.
    const QString brokenFfmpeg = writeStandInFfmpeg(broken.path(), "", "", 1);
    // onPath's folder comes first on PATH, so its ffmpeg is found before any installed one.
    qputenv("PATH", onPath.path().toUtf8() + ":/usr/bin:/bin");

    const MediaToolSettings enabled = MediaToolSettings{}.copyWith({.ffmpegEnabled = true});

    // Disabled: nothing runs at all; not required: found.
    qunsetenv("PELMAR_FFMPEG_PATH");
    const MediaToolSettings disabled = MediaToolSettings{}.copyWith({.ffmpegPath = chosenFfmpeg});
    // With ffmpeg disabled, resolvedFfmpeg() returns none without running any candidate;
    // resolvedFfmpeg(false) skips that check and accepts the chosen path after exactly one
    // "-version" run.
    EXPECT_EQ(finishTask(disabled.resolvedFfmpeg()).get(), std::nullopt);
    EXPECT_TRUE(runs(chosen.path()).isEmpty());
    EXPECT_EQ(finishTask(disabled.resolvedFfmpeg(false)).get(), chosenFfmpeg);
    EXPECT_EQ(runs(chosen.path()), QStringList{"-version"});

    const struct {
        const char* name;
        QString path;
        std::optional<QByteArray> variable;
        std::optional<QString> expected;
    } cases[] = {
        {"chosen path trimmed", "  " + chosenFfmpeg + " ", variableFfmpeg.toUtf8(), chosenFfmpeg},
        {"blank path skipped", "   ", variableFfmpeg.toUtf8(), variableFfmpeg},
        {"failing version test skipped", brokenFfmpeg, variableFfmpeg.toUtf8(), variableFfmpeg},
        {"missing file skipped", chosen.path() + "/nothing", variableFfmpeg.toUtf8(), variableFfmpeg},
        {"empty variable tried, then PATH", "", QByteArray(""), pathFfmpeg},
        {"variable untrimmed", "", " " + variableFfmpeg.toUtf8(), pathFfmpeg},
        {"unset variable, then PATH", "", std::nullopt, pathFfmpeg},
    };
    // The chosen path is trimmed and skipped when blank, failing or missing; the variable is not
    // trimmed, so " path" fails and PATH answers, and an empty or unset variable also falls
    // through to PATH.
    for (const auto& c : cases) {
        if (c.variable) {
            qputenv("PELMAR_FFMPEG_PATH", *c.variable);
        } else {
            qunsetenv("PELMAR_FFMPEG_PATH");
        }
        EXPECT_EQ(finishTask(enabled.copyWith({.ffmpegPath = c.path}).resolvedFfmpeg()).get(), c.expected)
            << c.name;
    }

    // With no usable candidate anywhere, resolution gives none and probe() gives the default,
    // unavailable result.
    qputenv("PATH", "/nonexistent");
    qunsetenv("PELMAR_FFMPEG_PATH");
    EXPECT_EQ(finishTask(enabled.copyWith({.ffmpegPath = brokenFfmpeg}).resolvedFfmpeg()).get(),
              std::nullopt);
    EXPECT_EQ(finishTask(probe(enabled.copyWith({.ffmpegPath = brokenFfmpeg}))).get(), MediaToolProbe{});
}

TEST(MediaToolResolutionTest, LibreOfficeDisabledIsNoneAndMissingProbesAsUnavailable) {
    ScopedEnvironment environment;
    qputenv("PATH", "/nonexistent");
    QTemporaryDir folder;
    const QString soffice = folder.path() + "/soffice";
    // The script logs to its own folder and prints a version padded with spaces, which the probe
    // must trim.
    writeFile(soffice,
              "#!/bin/sh\necho \"$*\" >> \"$(dirname \"$0\")/runs.log\"\necho '  Office 7.4 build  '\n");
    QFile::setPermissions(soffice, QFile::permissions(soffice) | QFileDevice::ExeOwner);

    const MediaToolSettings settings = MediaToolSettings{}.copyWith({.libreOfficePath = soffice});
    // LibreOffice is disabled by default, so resolution gives none and runs nothing;
    // resolvedLibreOffice(false) finds the chosen path.
    EXPECT_EQ(finishTask(settings.resolvedLibreOffice()).get(), std::nullopt);
    EXPECT_TRUE(runs(folder.path()).isEmpty());
    EXPECT_EQ(finishTask(settings.resolvedLibreOffice(false)).get(), soffice);
    EXPECT_EQ(finishTask(probeDocumentTool(settings)).get(),
              (DocumentToolProbe{true, soffice, QString("Office 7.4 build")}));
    // Default settings name no path and PATH holds nothing, so the probe is the default,
    // unavailable value.
    EXPECT_EQ(finishTask(probeDocumentTool(MediaToolSettings{})).get(), DocumentToolProbe{});
}

namespace {
// Collects the results of two probe tasks in the order given.
QCoro::Task<std::pair<MediaToolProbe, MediaToolProbe>> both(QCoro::Task<MediaToolProbe> a,
                                                            QCoro::Task<MediaToolProbe> b) {
    MediaToolProbe first = co_await std::move(a);
    MediaToolProbe second = co_await std::move(b);
    co_return std::pair{first, second};
}
}  // namespace

TEST(MediaToolProbeTest, OverlappingProbesShareOneRunAndTheCacheLastsTenMinutes) {
    QTemporaryDir folder;
    const QString ffmpeg = writeStandInFfmpeg(folder.path(), "libx264 h264_nvenc h264_qsv", "h264_qsv");
    QDateTime now = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC);
    // The clock lambda reads `now` by reference, so the test moves time by assigning to it.
    MediaToolProber prober([&now] { return now; });
    const MediaToolSettings settings = MediaToolSettings{}.copyWith({.ffmpegPath = ffmpeg});

    auto firstProbe = prober.probe(settings);
    auto secondProbe = prober.probe(settings);
    // Each probe call resolves the path with its own "-version" run, while only one shared probe
    // run adds a third "-version", one encoder listing and the test encodes.
    const auto [first, second] = finishTask(both(std::move(firstProbe), std::move(secondProbe))).get();
    // Only h264_qsv passes its test encode, so only the middle of the three flags is set; the
    // version is just the first output line.
    const MediaToolProbe expected{true, ffmpeg, QString("ffmpeg version stand-in-1.0"), false, true, false};
    EXPECT_EQ(first, expected);
    EXPECT_EQ(second, expected);
    const QStringList shared = runs(folder.path());
    EXPECT_EQ(shared.count("-version"), 3) << shared.join(" | ").toStdString();  // two resolutions, one probe
    EXPECT_EQ(shared.count("-hide_banner -encoders"), 1);
    EXPECT_EQ(shared.filter("-c:v").size(), 2);  // nvenc and qsv; amf is not listed

    // At five minutes the cached result answers, and only the resolution's check is added to the
    // log.
    now = now.addSecs(5 * 60);
    EXPECT_EQ(finishTask(prober.probe(settings)).get(), expected);
    EXPECT_EQ(runs(folder.path()).size(), shared.size() + 1);  // the resolution's check only

    // Eleven minutes in total is past the ten-minute cache, so the encoder listing runs a second
    // time.
    now = now.addSecs(6 * 60);
    EXPECT_EQ(finishTask(prober.probe(settings)).get(), expected);
    EXPECT_EQ(runs(folder.path()).count("-hide_banner -encoders"), 2);
}

TEST(MediaToolProbeTest, WithoutHardwareEncodersNoTestEncodeRuns) {
    QTemporaryDir folder;
    // libx264 and aac start no test encode, even though libx264 would pass one.
    const QString ffmpeg = writeStandInFfmpeg(folder.path(), "libx264 aac", "libx264");
    MediaToolProber prober;
    const MediaToolProbe result =
        finishTask(prober.probe(MediaToolSettings{}.copyWith({.ffmpegPath = ffmpeg}))).get();
    EXPECT_TRUE(result.available);
    EXPECT_FALSE(result.nvenc || result.qsv || result.amf);
    EXPECT_TRUE(runs(folder.path()).filter("-c:v").isEmpty());
}

TEST(MediaToolProbeTest, RealFfmpegProbesAndHasFfprobeBesideIt) {
    ScopedEnvironment environment;
    qunsetenv("PELMAR_FFMPEG_PATH");
    MediaToolProber prober;
    const MediaToolProbe result = finishTask(prober.probe(MediaToolSettings{})).get();
    // Needs a real ffmpeg on PATH; the variable is unset so nothing else is tried first.
    ASSERT_TRUE(result.available) << "ffmpeg must be installed (tools/debian-packages.txt)";
    EXPECT_TRUE(result.version->startsWith("ffmpeg version")) << result.version->toStdString();
    // ffprobePath gives the ffprobe in the same folder as ffmpeg, and none when no such file
    // exists there.
    EXPECT_EQ(ffprobePath(*result.path), QFileInfo(*result.path).absolutePath() + "/ffprobe");

    QTemporaryDir lonely;
    const QString standIn = writeStandInFfmpeg(lonely.path(), "", "");
    EXPECT_EQ(ffprobePath(standIn), std::nullopt);
}

// With no settings file ffmpeg is disabled and nothing is found; once a save enables it, the next
// call reads the new file and finds ffmpeg through the untouched PATH.
TEST(MediaToolProbeTest, FindFfmpegReadsTheSettingsFileEachTime) {
    ScopedEnvironment environment;
    qunsetenv("PELMAR_FFMPEG_PATH");
    QTemporaryDir support;
    EXPECT_EQ(finishTask(findFfmpeg(support.path())).get(), std::nullopt);
    ASSERT_FALSE(
        finishTask(MediaToolSettings{}.copyWith({.ffmpegEnabled = true}).save(support.path())).error);
    EXPECT_TRUE(finishTask(findFfmpeg(support.path())).get().has_value());
}

TEST(MediaToolRunnerTest, AToolThatNeverEndsIsKilledAtItsLimit) {
    QElapsedTimer timer;
    timer.start();
    // A 30 s sleep under a 300 ms limit must be killed, reported as started and timed out, and
    // finish well within 5 s.
    const MediaToolRun run =
        finishTask(runMediaTool("/bin/sleep", {"30"}, std::chrono::milliseconds(300))).get();
    EXPECT_TRUE(run.started);
    EXPECT_TRUE(run.timedOut);
    EXPECT_FALSE(run.succeeded());
    EXPECT_LT(timer.elapsed(), 5000);

    const MediaToolRun missing =
        finishTask(runMediaTool("/nonexistent/tool", {}, std::chrono::milliseconds(300))).get();
    // A program that cannot be launched is reported as not started.
    EXPECT_FALSE(missing.started);
}

/*
 * Reads and writes the media tool settings as JSON, picks a working ffmpeg and soffice, and probes
 * FFmpeg for its version and hardware encoders. A tool is chosen by running each candidate (the
 * user's path, an environment variable, then PATH) with a version argument through runMediaTool
 * and taking the first that exits with 0. Passed runs can be kept in a process-wide cache keyed by
 * path and argument, and a cached pass holds only while the file's device, inode, size and
 * modification time are unchanged. FFmpeg probes go through MediaToolProber, which keeps finished
 * probes per executable for ten minutes and lets later callers for the same path await the one
 * probe in flight. Saving writes a ".part" file, syncs it and renames it over the target.
 */
#include "media/media_tool_settings.h"
#include "common/signal_wait.h"

#include "common/ordered_json.h"
#include "media/media_tool_runner.h"

#include <QCoroSignal>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <algorithm>
#include <cmath>
#include <mutex>

#include <sys/stat.h>
#include <unistd.h>

namespace pelmar {

namespace {

// How long a probe of FFmpeg, and a passed version run of a tool, are taken as still true.
constexpr qint64 kProbeLifetimeMs = 600'000;

// A key of another type than its field's makes the whole file unreadable.
struct UnreadableSettings {};

// An absent key or JSON null gives the fallback. Any other non-bool value throws
// UnreadableSettings, which fromJsonText catches to return the defaults for every field, not just
// this one.
bool readBool(const QJsonObject& object, const char* key, bool fallback) {
    const QJsonValue value = object.value(QLatin1String(key));
    if (value.isUndefined() || value.isNull()) {
        return fallback;
    }
    if (!value.isBool()) {
        throw UnreadableSettings{};
    }
    return value.toBool();
}

// Same rule as readBool: absent or null gives the fallback, and a number, bool, array or object
// throws.
QString readText(const QJsonObject& object, const char* key, const QString& fallback) {
    const QJsonValue value = object.value(QLatin1String(key));
    if (value.isUndefined() || value.isNull()) {
        return fallback;
    }
    if (!value.isString()) {
        throw UnreadableSettings{};
    }
    return value.toString();
}

// The value is truncated toward zero, bounded to ±9e18 so the cast to qint64 is defined, then
// clamped into `range` when one is given. With range 1..8: 3.7 gives 3, 12 gives 8, -1e30 becomes
// -9e18 and then 1. A string such as "4" throws.
qint64 readCount(const QJsonObject& object, const char* key, qint64 fallback,
                 std::optional<std::pair<qint64, qint64>> range) {
    const QJsonValue value = object.value(QLatin1String(key));
    if (value.isUndefined() || value.isNull()) {
        return fallback;
    }
    if (!value.isDouble()) {
        throw UnreadableSettings{};
    }
    const double truncated = std::trunc(value.toDouble());
    // Far outside any range: clamp before converting so the conversion stays defined.
    const double bounded = std::clamp(truncated, -9.0e18, 9.0e18);
    qint64 count = static_cast<qint64>(bounded);
    if (range) {
        count = std::clamp(count, range->first, range->second);
    }
    return count;
}

// The program file as it stands: a tool replaced or rebuilt at the same path is another one.
struct ToolFileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};

    // All four parts must match, nanoseconds included, so a file rebuilt with the same size but a
    // new modification time counts as another tool.
    bool operator==(const ToolFileStamp& other) const {
        return device == other.device && inode == other.inode && size == other.size &&
               modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
    }
};

// stat follows symbolic links, so the stamp describes the target file. A missing path, a failed
// stat or anything that is not a regular file (a directory, for one) gives no stamp.
std::optional<ToolFileStamp> stampOf(const QString& path) {
    struct stat status {};
    if (::stat(QFile::encodeName(path).constData(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return std::nullopt;
    }
    return ToolFileStamp{status.st_dev, status.st_ino, status.st_size, status.st_mtim};
}

// Tools that passed their version run, so that opening a video does not start the program once more
// only to learn what is already known. A pass counts for as long as the file is unchanged, at most
// as long as a probe is kept; a failure is never kept, so a tool that was repaired is found at once.
class WorkingToolCache {
  public:
    // Created on the first call and never deleted; the language makes that first initialisation of
    // a local static happen once even under concurrent calls.
    static WorkingToolCache& shared() {
        static WorkingToolCache* cache = new WorkingToolCache();
        return *cache;
    }

    // A hit needs the same key, an identical stamp and an entry younger than kProbeLifetimeMs
    // (600000 ms). A stale or mismatched entry is left in place and is overwritten by the next
    // remember for that key.
    bool knows(const QString& key, const ToolFileStamp& stamp) {
        const std::lock_guard lock(m_mutex);
        const auto found = m_passed.constFind(key);
        return found != m_passed.constEnd() && found->stamp == stamp &&
               found->age.elapsed() < kProbeLifetimeMs;
    }

    // insert replaces any earlier entry for the key, so the age restarts from this pass.
    void remember(const QString& key, const ToolFileStamp& stamp) {
        const std::lock_guard lock(m_mutex);
        Entry entry{stamp, {}};
        entry.age.start();
        m_passed.insert(key, entry);
    }

  private:
    struct Entry {
        ToolFileStamp stamp;
        QElapsedTimer age;
    };
    std::mutex m_mutex;
    QHash<QString, Entry> m_passed;
};

// True when `path` names a file that runs `argument` to its end with exit code 0. With `reusePassed` a
// pass of the unchanged file is taken from the cache without running the program.
QCoro::Task<bool> toolWorks(QString path, QString argument, bool reusePassed) {
    // Without a stamp nothing is run and nothing can be cached. An empty path skips the stat
    // entirely.
    const std::optional<ToolFileStamp> stamp = path.isEmpty() ? std::nullopt : stampOf(path);
    if (!stamp) {
        co_return false;
    }
    // The newline keeps the same file run with different arguments in separate cache entries.
    const QString key = path + QLatin1Char('\n') + argument;
    if (reusePassed && WorkingToolCache::shared().knows(key, *stamp)) {
        co_return true;
    }
    // Only a run that succeeded is remembered. A failure, timeout or crash is never stored, so the
    // next call runs the program again.
    auto run = runMediaTool(path, {argument}, kToolVersionLimit);
    const MediaToolRun result = co_await std::move(run);
    if (result.succeeded()) {
        WorkingToolCache::shared().remember(key, *stamp);
    }
    co_return result.succeeded();
}

// Candidates are tried one after another in list order. The first that works is returned and later
// ones are never run. An empty list gives nullopt, and a duplicate is run again unless its pass is
// cached.
QCoro::Task<std::optional<QString>> firstWorking(QStringList candidates, QString argument,
                                                 bool reusePassed = false) {
    for (const QString& candidate : candidates) {
        auto works = toolWorks(candidate, argument, reusePassed);
        if (co_await std::move(works)) {
            co_return candidate;
        }
    }
    co_return std::nullopt;
}

// The program of that name on PATH (absolute), or an empty text.
QString onPath(const QString& program) {
    // findExecutable gives an empty string when nothing is found; each caller drops empty results
    // before testing.
    return QStandardPaths::findExecutable(program);
}

}  // namespace

// Each field set in `changes` overrides; unset ones keep this value. The two byte limits have no
// entry in Changes, so they always come from *this through the copy.
MediaToolSettings MediaToolSettings::copyWith(const Changes& changes) const {
    MediaToolSettings next = *this;
    next.ffmpegEnabled = changes.ffmpegEnabled.value_or(ffmpegEnabled);
    next.ffmpegPath = changes.ffmpegPath.value_or(ffmpegPath);
    next.hardwareAcceleration = changes.hardwareAcceleration.value_or(hardwareAcceleration);
    next.maxThreads = changes.maxThreads.value_or(maxThreads);
    next.maxVideoTranscodes = changes.maxVideoTranscodes.value_or(maxVideoTranscodes);
    next.videoCpuPercentLimit = changes.videoCpuPercentLimit.value_or(videoCpuPercentLimit);
    next.libreOfficeEnabled = changes.libreOfficeEnabled.value_or(libreOfficeEnabled);
    next.libreOfficePath = changes.libreOfficePath.value_or(libreOfficePath);
    next.maxDocumentConversions = changes.maxDocumentConversions.value_or(maxDocumentConversions);
    return next;
}

// A parse error or a top level that is not an object gives the defaults. For example,
// {"maxThreads": 20, "ffmpegEnabled": true} gives maxThreads 8, ffmpegEnabled true and defaults
// elsewhere, while {"ffmpegEnabled": "yes"} gives the defaults for every field.
MediaToolSettings MediaToolSettings::fromJsonText(const QByteArray& text) {
    const MediaToolSettings defaults;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        return defaults;
    }
    const QJsonObject object = document.object();
    try {
        MediaToolSettings settings;
        settings.ffmpegEnabled = readBool(object, "ffmpegEnabled", defaults.ffmpegEnabled);
        settings.ffmpegPath = readText(object, "ffmpegPath", defaults.ffmpegPath);
        settings.hardwareAcceleration =
            readText(object, "hardwareAcceleration", defaults.hardwareAcceleration);
        // Ranges: threads 1..8, video transcodes and document conversions 1..2, CPU percent
        // 20..90. The two byte limits get no range, so a negative number read from the file is
        // kept as it is.
        settings.maxThreads = readCount(object, "maxThreads", defaults.maxThreads, {{1, 8}});
        settings.maxVideoTranscodes =
            readCount(object, "maxVideoTranscodes", defaults.maxVideoTranscodes, {{1, 2}});
        settings.videoCpuPercentLimit =
            readCount(object, "videoCpuPercentLimit", defaults.videoCpuPercentLimit, {{20, 90}});
        settings.maxCacheBytes = readCount(object, "maxCacheBytes", defaults.maxCacheBytes, std::nullopt);
        settings.libreOfficeEnabled = readBool(object, "libreOfficeEnabled", defaults.libreOfficeEnabled);
        settings.libreOfficePath = readText(object, "libreOfficePath", defaults.libreOfficePath);
        settings.maxDocumentConversions =
            readCount(object, "maxDocumentConversions", defaults.maxDocumentConversions, {{1, 2}});
        settings.documentCacheBytes =
            readCount(object, "documentCacheBytes", defaults.documentCacheBytes, std::nullopt);
        return settings;
    } catch (const UnreadableSettings&) {
        return defaults;
    }
}

// Each field is written under the same key that fromJsonText reads it from.
QByteArray MediaToolSettings::toJson() const {
    return OrderedJson::object({{"ffmpegEnabled", ffmpegEnabled},
                                {"ffmpegPath", ffmpegPath},
                                {"hardwareAcceleration", hardwareAcceleration},
                                {"maxThreads", maxThreads},
                                {"maxVideoTranscodes", maxVideoTranscodes},
                                {"videoCpuPercentLimit", videoCpuPercentLimit},
                                {"maxCacheBytes", maxCacheBytes},
                                {"libreOfficeEnabled", libreOfficeEnabled},
                                {"libreOfficePath", libreOfficePath},
                                {"maxDocumentConversions", maxDocumentConversions},
                                {"documentCacheBytes", documentCacheBytes}})
        .toJson();
}

QString MediaToolSettings::filePath(const QString& supportFolder) {
    return supportFolder + QLatin1Char('/') + QLatin1String(kMediaToolSettingsFileName);
}

// A missing file and a file that cannot be opened both give the defaults, and the content then
// goes through fromJsonText's fallbacks. The read itself is blocking.
QCoro::Task<MediaToolSettings> MediaToolSettings::load(QString supportFolder) {
    QFile file(filePath(supportFolder));
    if (!file.exists() || !file.open(QIODevice::ReadOnly)) {
        co_return MediaToolSettings{};
    }
    co_return fromJsonText(file.readAll());
}

// mkpath also succeeds when the folder already exists. Every failure throws MediaToolException
// with the code "settings_write_failed".
QCoro::Task<void> MediaToolSettings::save(QString supportFolder) const {
    if (!QDir().mkpath(supportFolder)) {
        throw MediaToolException("settings_write_failed",
                                 QStringLiteral("The folder %1 could not be created.").arg(supportFolder));
    }
    const QString target = filePath(supportFolder);
    const QString part = target + QStringLiteral(".part");
    QFile out(part);
    const QByteArray text = toJson();
    // fsync puts the bytes on disk before the rename makes them the settings file. On a short
    // write, flush or sync failure the ".part" file stays behind; the next save truncates it.
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(text) != text.size() ||
        !out.flush() || ::fsync(out.handle()) != 0) {
        throw MediaToolException("settings_write_failed",
                                 QStringLiteral("%1 could not be written: %2").arg(part, out.errorString()));
    }
    out.close();
    // QFile::rename does not overwrite, so the old file is removed first. Between the remove and
    // the rename, load finds no file and returns the defaults.
    if (QFile::exists(target) && !QFile::remove(target)) {
        throw MediaToolException("settings_write_failed",
                                 QStringLiteral("%1 could not be replaced.").arg(target));
    }
    if (!QFile::rename(part, target)) {
        throw MediaToolException("settings_write_failed",
                                 QStringLiteral("%1 could not be renamed to %2.").arg(part, target));
    }
    co_return;
}

QCoro::Task<std::optional<QString>> MediaToolSettings::resolvedFfmpeg(bool requireEnabled) const {
    auto resolving = ffmpegResolution(requireEnabled, false);
    co_return co_await std::move(resolving);
}

QCoro::Task<std::optional<QString>> MediaToolSettings::knownFfmpeg(bool requireEnabled) const {
    auto resolving = ffmpegResolution(requireEnabled, true);
    co_return co_await std::move(resolving);
}

// Candidate order: the trimmed user path, PELMAR_FFMPEG_PATH when set (untrimmed; set but empty
// gives an empty candidate, which toolWorks rejects), then ffmpeg on PATH. resolvedFfmpeg passes
// reusePassed false and always runs the candidates; knownFfmpeg passes true.
QCoro::Task<std::optional<QString>> MediaToolSettings::ffmpegResolution(bool requireEnabled,
                                                                        bool reusePassed) const {
    if (requireEnabled && !ffmpegEnabled) {
        co_return std::nullopt;
    }
    QStringList candidates;
    const QString chosen = ffmpegPath.trimmed();
    if (!chosen.isEmpty()) {
        candidates << chosen;
    }
    if (qEnvironmentVariableIsSet("PELMAR_FFMPEG_PATH")) {
        candidates << qEnvironmentVariable("PELMAR_FFMPEG_PATH");
    }
    const QString installed = onPath(QStringLiteral("ffmpeg"));
    if (!installed.isEmpty()) {
        candidates << installed;
    }
    auto found = firstWorking(candidates, QStringLiteral("-version"), reusePassed);
    co_return co_await std::move(found);
}

// Same order as for FFmpeg. An unset variable or an empty path adds an empty string, which
// removeAll drops. Passes are never reused here, so each call runs candidates until one works.
QCoro::Task<std::optional<QString>> MediaToolSettings::resolvedLibreOffice(bool requireEnabled) const {
    if (requireEnabled && !libreOfficeEnabled) {
        co_return std::nullopt;
    }
    QStringList candidates{libreOfficePath.trimmed(), qEnvironmentVariable("PELMAR_LIBREOFFICE_PATH"),
                           onPath(QStringLiteral("soffice"))};
    candidates.removeAll(QString());
    auto found = firstWorking(candidates, QStringLiteral("--version"));
    co_return co_await std::move(found);
}

// One probe in flight: later callers wait for `finished` and read the outcome.
class MediaProbeFlight : public QObject {
    Q_OBJECT
  public:
    // Set before finished is emitted; a waiter checks it so it never waits for a signal already
    // sent.
    bool done = false;
    // Set only when the probe succeeded; `error` is set only when it threw, so exactly one of the
    // two is filled once done is true.
    std::optional<MediaToolProbe> result;
    std::exception_ptr error;
  Q_SIGNALS:
    void finished();
};

// Held through shared_ptr by the running call and by every waiter, so the notifier outlives its
// removal from m_inFlight until the last reader is done.
struct MediaToolProber::Flight {
    MediaProbeFlight notifier;
};

// The clock supplies "now" for the cache age, so a test can move time without waiting.
MediaToolProber::MediaToolProber(Clock clock) : m_clock(std::move(clock)) {}

// Created on the first call and never deleted, like the tool cache.
MediaToolProber& MediaToolProber::shared() {
    static MediaToolProber* prober = new MediaToolProber();
    return *prober;
}

// Resolves with requireEnabled false, so a disabled FFmpeg is still probed; no working ffmpeg
// gives an empty probe with available false. The cache is keyed by the resolved path. When two
// calls for one path overlap, the first starts runFlight, and the second finds the flight, waits
// for finished, then copies its result or rethrows its exception.
QCoro::Task<MediaToolProbe> MediaToolProber::probe(MediaToolSettings settings) {
    auto resolving = settings.resolvedFfmpeg(false);
    const std::optional<QString> path = co_await std::move(resolving);
    if (!path) {
        co_return MediaToolProbe{};
    }
    const auto cached = m_cache.constFind(*path);
    if (cached != m_cache.constEnd() && cached->finishedAt.msecsTo(m_clock()) < kProbeLifetimeMs) {
        MediaToolProbe result = cached->probe;
        co_return result;
    }
    std::shared_ptr<Flight> flight = m_inFlight.value(*path);
    if (!flight) {
        flight = std::make_shared<Flight>();
        m_inFlight.insert(*path, flight);
        auto running = runFlight(*path, flight);
        co_return co_await std::move(running);
    }
    if (!flight->notifier.done) {
        auto finished = nextSignal(&flight->notifier, &MediaProbeFlight::finished);
        co_await std::move(finished);
    }
    if (flight->notifier.error) {
        std::rethrow_exception(flight->notifier.error);
    }
    MediaToolProbe shared = *flight->notifier.result;
    co_return shared;
}

// A result is cached only on success, so a failed probe is tried again by the next call. The
// flight leaves m_inFlight before finished is emitted, so any later call hits the cache or starts
// a fresh probe instead of joining a finished one.
QCoro::Task<MediaToolProbe> MediaToolProber::runFlight(QString path, std::shared_ptr<Flight> flight) {
    try {
        auto probing = probeFfmpegBinary(path);
        flight->notifier.result = co_await std::move(probing);
        m_cache.insert(path, CachedProbe{*flight->notifier.result, m_clock()});
    } catch (...) {
        flight->notifier.error = std::current_exception();
    }
    m_inFlight.remove(path);
    flight->notifier.done = true;
    Q_EMIT flight->notifier.finished();
    if (flight->notifier.error) {
        std::rethrow_exception(flight->notifier.error);
    }
    // A copy: QCoro moves from the returned object, and the waiters read the flight's result later.
    MediaToolProbe result = *flight->notifier.result;
    co_return result;
}

QCoro::Task<MediaToolProbe> probe(MediaToolSettings settings) {
    auto probing = MediaToolProber::shared().probe(std::move(settings));
    co_return co_await std::move(probing);
}

// The two runs go one after the other. If either fails to start or times out, ffmpeg_probe_failed
// is thrown; a crash or nonzero exit of the version run only makes available false. The version is
// the trimmed first line of stdout, and with no newline indexOf gives -1 and left(-1) keeps the
// whole text.
QCoro::Task<MediaToolProbe> probeFfmpegBinary(QString path) {
    auto versionRun = runMediaTool(path, {QStringLiteral("-version")}, kToolVersionLimit);
    const MediaToolRun version = co_await std::move(versionRun);
    auto encodersRun =
        runMediaTool(path, {QStringLiteral("-hide_banner"), QStringLiteral("-encoders")}, kToolVersionLimit);
    const MediaToolRun encoders = co_await std::move(encodersRun);
    for (const MediaToolRun* run : {&version, &encoders}) {
        if (!run->started || run->timedOut) {
            throw MediaToolException("ffmpeg_probe_failed",
                                     run->timedOut
                                         ? QStringLiteral("FFmpeg did not answer within its time limit.")
                                         : QStringLiteral("FFmpeg could not be started."));
        }
    }
    MediaToolProbe result;
    result.available = !version.crashed && version.exitCode == 0;
    result.path = path;
    const QString versionText = QString::fromUtf8(version.standardOutput);
    result.version = versionText.left(versionText.indexOf(QLatin1Char('\n'))).trimmed();
    const QString encoderList = QString::fromUtf8(encoders.standardOutput);
    // Matching is a substring search over the whole encoder list. Each listed encoder is then
    // test-encoded in turn, up to kEncoderTestLimit (8 s) each; an encoder that is not listed
    // keeps its flag false.
    const std::pair<const char*, bool*> hardware[] = {
        {"h264_nvenc", &result.nvenc}, {"h264_qsv", &result.qsv}, {"h264_amf", &result.amf}};
    for (const auto& [encoder, flag] : hardware) {
        if (encoderList.contains(QLatin1String(encoder))) {
            auto test = encoderWorks(path, QLatin1String(encoder));
            *flag = co_await std::move(test);
        }
    }
    co_return result;
}

// Encodes one 32x32 frame from a generated colour source into the null muxer, with only errors
// logged. The encoder passes only if that exits with 0 in time, which shows it runs on this
// machine and not just that it is built in.
QCoro::Task<bool> encoderWorks(QString path, QString encoder) {
    auto run = runMediaTool(
        path,
        {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "color=size=32x32:rate=1:duration=0.1",
         "-frames:v", "1", "-c:v", encoder, "-f", "null", "-"},
        kEncoderTestLimit);
    const MediaToolRun result = co_await std::move(run);
    co_return result.succeeded();
}

// Resolution already ran --version once. It is run again here to capture the version text. A start
// failure or timeout gives an empty probe with no path, while a crash or nonzero exit keeps the
// path with available false.
QCoro::Task<DocumentToolProbe> probeDocumentTool(MediaToolSettings settings) {
    auto resolving = settings.resolvedLibreOffice(false);
    const std::optional<QString> path = co_await std::move(resolving);
    if (!path) {
        co_return DocumentToolProbe{};
    }
    auto run = runMediaTool(*path, {QStringLiteral("--version")}, kToolVersionLimit);
    const MediaToolRun result = co_await std::move(run);
    if (!result.started || result.timedOut) {
        co_return DocumentToolProbe{};
    }
    co_return DocumentToolProbe{!result.crashed && result.exitCode == 0, *path,
                                QString::fromUtf8(result.standardOutput).trimmed()};
}

// The settings are loaded anew on every call and FFmpeg must be enabled. resolvedFfmpeg runs the
// version test each time, with no cached pass reused.
QCoro::Task<std::optional<QString>> findFfmpeg(QString supportFolder) {
    auto loading = MediaToolSettings::load(supportFolder);
    const MediaToolSettings settings = co_await std::move(loading);
    auto resolving = settings.resolvedFfmpeg(true);
    co_return co_await std::move(resolving);
}

// A relative ffmpeg path is resolved against the current directory. isFile follows links and does
// not check that the file can be executed.
std::optional<QString> ffprobePath(const QString& ffmpegPath) {
    const QString candidate = QFileInfo(ffmpegPath).absoluteDir().filePath(QStringLiteral("ffprobe"));
    if (QFileInfo(candidate).isFile()) {
        return candidate;
    }
    return std::nullopt;
}

}  // namespace pelmar

#include "media_tool_settings.moc"

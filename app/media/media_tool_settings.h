// The user's choices for the optional media tools ("media-tools.json" in the support folder), the
// rules that pick a working ffmpeg and soffice, and the probes that the tools screen shows.
#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QString>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace pelmar {

inline constexpr auto kMediaToolSettingsFileName = "media-tools.json";

struct MediaToolSettings {
    bool ffmpegEnabled = false;
    QString ffmpegPath;
    QString hardwareAcceleration = QStringLiteral("auto");
    qint64 maxThreads = 2;
    qint64 maxVideoTranscodes = 1;
    qint64 videoCpuPercentLimit = 50;
    qint64 maxCacheBytes = 4'294'967'296;
    bool libreOfficeEnabled = false;
    QString libreOfficePath;
    qint64 maxDocumentConversions = 1;
    qint64 documentCacheBytes = 1'073'741'824;

    bool operator==(const MediaToolSettings&) const = default;

    // The two byte limits are left out on purpose: they are changed by editing the file only.
    struct Changes {
        std::optional<bool> ffmpegEnabled = std::nullopt;
        std::optional<QString> ffmpegPath = std::nullopt;
        std::optional<QString> hardwareAcceleration = std::nullopt;
        std::optional<qint64> maxThreads = std::nullopt;
        std::optional<qint64> maxVideoTranscodes = std::nullopt;
        std::optional<qint64> videoCpuPercentLimit = std::nullopt;
        std::optional<bool> libreOfficeEnabled = std::nullopt;
        std::optional<QString> libreOfficePath = std::nullopt;
        std::optional<qint64> maxDocumentConversions = std::nullopt;
    };
    MediaToolSettings copyWith(const Changes& changes) const;

    // Decodes the file's text; anything unreadable gives the defaults, never an error.
    static MediaToolSettings fromJsonText(const QByteArray& text);
    QByteArray toJson() const;

    static QString filePath(const QString& supportFolder);
    // Never fails: a missing or unreadable file gives the defaults.
    static QCoro::Task<MediaToolSettings> load(QString supportFolder);
    // Writes "<file>.part", flushes it, then replaces the file. Errors are thrown.
    QCoro::Task<void> save(QString supportFolder) const;

    // A working ffmpeg (or soffice): the path, or none. With `requireEnabled` a disabled tool is
    // none without any test run.
    QCoro::Task<std::optional<QString>> resolvedFfmpeg(bool requireEnabled = true) const;
    QCoro::Task<std::optional<QString>> resolvedLibreOffice(bool requireEnabled = true) const;
    // As `resolvedFfmpeg`, except that a program file that passed its version run and is unchanged
    // since (within the probe's ten minutes) is taken without running it again: for opening and
    // starting a video, where that run only delays the first picture.
    QCoro::Task<std::optional<QString>> knownFfmpeg(bool requireEnabled = true) const;

  private:
    QCoro::Task<std::optional<QString>> ffmpegResolution(bool requireEnabled, bool reusePassed) const;
};

struct MediaToolProbe {
    bool available = false;
    std::optional<QString> path;
    std::optional<QString> version;
    bool nvenc = false;
    bool qsv = false;
    bool amf = false;

    bool operator==(const MediaToolProbe&) const = default;
};

struct DocumentToolProbe {
    bool available = false;
    std::optional<QString> path;
    std::optional<QString> version;

    bool operator==(const DocumentToolProbe&) const = default;
};

// The FFmpeg probe with its cache (10 minutes) and one probe per executable at a time. The
// application uses the process-wide `shared()` one; tests make their own with their own clock.
class MediaToolProber {
  public:
    using Clock = std::function<QDateTime()>;
    explicit MediaToolProber(Clock clock = &QDateTime::currentDateTimeUtc);

    static MediaToolProber& shared();

    QCoro::Task<MediaToolProbe> probe(MediaToolSettings settings);

  private:
    struct Flight;
    struct CachedProbe {
        MediaToolProbe probe;
        QDateTime finishedAt;
    };
    QCoro::Task<MediaToolProbe> runFlight(QString path, std::shared_ptr<Flight> flight);

    Clock m_clock;
    QHash<QString, CachedProbe> m_cache;
    QHash<QString, std::shared_ptr<Flight>> m_inFlight;
};

QCoro::Task<MediaToolProbe> probe(MediaToolSettings settings);
QCoro::Task<MediaToolProbe> probeFfmpegBinary(QString path);
QCoro::Task<bool> encoderWorks(QString path, QString encoder);
QCoro::Task<DocumentToolProbe> probeDocumentTool(MediaToolSettings settings);

// The serving side: the settings file read anew for every request, FFmpeg only when enabled.
QCoro::Task<std::optional<QString>> findFfmpeg(QString supportFolder);
// "ffprobe" in the folder of the given ffmpeg, when that file exists.
std::optional<QString> ffprobePath(const QString& ffmpegPath);

}  // namespace pelmar

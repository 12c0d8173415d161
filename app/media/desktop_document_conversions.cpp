/*
 * Serves peers' document preview requests: a probe says which kind of preview a file can have, a
 * start runs a headless LibreOffice conversion to PDF in a per-job folder, and status, cancel and
 * session closes read or end that work. Jobs and sessions are keyed by the asking peer's device id
 * and the protocol id, joined by 0x1f, so equal ids from two peers stay apart.
 * runDocumentConversion polls the converter every 100 ms until it exits, runs out of time or its
 * job is cancelled, then stores the PDF in m_sessions and hands it to the publisher. State changes
 * are recorded through m_syncCore when one is set. Each coroutine re-checks a QPointer to itself
 * after every wait.
 */
#include "media/desktop_document_conversions.h"

#include "common/json_reader.h"
#include "files/desktop_p2p_file_provider.h"
#include "media/media_tool_settings.h"
#include "peer/p2p_errors.h"

#include <QCoroTimer>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <QUrl>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <csignal>

#include <algorithm>

namespace pelmar {

using namespace std::chrono_literals;

namespace {

// Each polling round also collects the converter's error output; a cancel is noticed at the end of
// the current sleep.
constexpr auto kPollInterval = 100ms;
const QString kUnsupportedMessage = QStringLiteral("This document format is not supported for preview.");

// Requests without "_peer_device_id" get an empty owner and so share one key space.
QString ownerOf(const QJsonObject& arguments) {
    return json::optionalString(arguments, "_peer_device_id").value_or(QString());
}

// closeSession and the m_starting walk in startDocumentConversion split keys back at the first
// 0x1f.
QString keyOf(const QString& owner, const QString& id) {
    return owner + QChar(0x1f) + id;
}

// Lowercased text after the file name's last dot: "Report.DOCX" gives "docx", "a.tar.gz" gives
// "gz", a name without a dot gives an empty string.
QString extensionOf(const QString& path) {
    const QString name = QFileInfo(path).fileName();
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? QString() : name.mid(dot + 1).toLower();
}

// LibreOffice listens for its other instances on a socket named after its profile, in /tmp (or
// /var/tmp) whatever TMPDIR says, and removes it only when it ends by itself. The name is
// "OSL_PIPE_<uid>_SingleOfficeIPC_" and the MD5 of the profile URL without its final slash, taken over
// the URL's UTF-16 code units, each byte in hex without leading zeros.
void removeOfficePipe(const QProcess& process) {
    // runDocumentConversion passes the profile as this argument; the socket name is rebuilt from
    // it.
    static const QString kProfileArgument = QStringLiteral("-env:UserInstallation=");
    for (const QString& argument : process.arguments()) {
        if (!argument.startsWith(kProfileArgument)) {
            continue;
        }
        QString url = argument.mid(kProfileArgument.size());
        // The profile URL passed in ends with "/", so it is stripped here to hash the URL without
        // its final slash.
        while (url.endsWith(QLatin1Char('/'))) {
            url.chop(1);
        }
        // Hashes the raw UTF-16 code units as stored in memory, two bytes per unit.
        const QByteArray digest = QCryptographicHash::hash(
            QByteArray(reinterpret_cast<const char*>(url.utf16()), url.size() * qsizetype(sizeof(char16_t))),
            QCryptographicHash::Md5);
        QString name = QStringLiteral("OSL_PIPE_%1_SingleOfficeIPC_").arg(::getuid());
        // Byte 0x0a adds "a" and 0xff adds "ff": no padding, as the socket name requires.
        for (const char byte : digest) {
            name += QString::number(static_cast<unsigned char>(byte), 16);
        }
        for (const char* folder : {"/tmp", "/var/tmp"}) {
            const QString path = QString::fromLatin1(folder) + QLatin1Char('/') + name;
            struct stat info {};
            // lstat does not follow links, and only a socket owned by this user is removed.
            if (::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISSOCK(info.st_mode) &&
                info.st_uid == ::getuid()) {
                ::unlink(QFile::encodeName(path).constData());
            }
        }
    }
}

// The converter runs in a process group of its own: soffice is a launcher that starts the real
// converter as its child, and only the whole group can be stopped. A stopped converter leaves its
// socket behind, which goes with it.
void stopProcessGroup(QProcess& process) {
    // kill with a negative pid signals the whole group, which exists because the child made itself
    // a group leader whose id is its pid.
    const qint64 pid = process.processId();
    bool stopped = false;
    if (pid > 0) {
        stopped = ::kill(-static_cast<pid_t>(pid), SIGKILL) == 0;
    }
    // The launcher itself is killed and waited for up to 5 s if the group signal left it running.
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(5000);
        stopped = true;
    }
    // Without a signal sent, the converter ended by itself and removed its socket, so nothing is
    // touched.
    if (stopped) {
        removeOfficePipe(process);
    }
}

qint64 nowMs() {
    return QDateTime::currentMSecsSinceEpoch();
}

}  // namespace

// Shared by m_jobs and its conversion coroutine, which keeps it after m_jobs drops it. state takes
// "queued", "converting", "ready", "failed" or "cancelled".
struct DesktopDocumentConversions::Job {
    QString jobId;
    QString sessionId;
    QString fileId;
    QString sourceFormat;
    SyncCoreResolvedFile file;
    QString directory;
    QString state = QStringLiteral("queued");
    double progress = 0;
    // Set only when the conversion fails.
    std::optional<QString> error;
    bool cancelled = false;
    bool ended = false;  // closed with its session or replaced by a start of the same id
    // Present while a converter runs; reset once its group has been stopped.
    std::unique_ptr<QProcess> process;
    // Set only when the job reaches "ready".
    std::optional<SyncCoreResolvedFile> result;
    QJsonObject requestArguments;  // the asking peer and connection
    QString owner;
};

// "pdf" is absent: probeDocument serves PDFs as they are. "csv" is convertible, yet a probe
// without a converter shows it as plain text.
bool isConvertibleDocumentFormat(const QString& extension) {
    static const QSet<QString> formats = {"doc", "docx", "xls", "xlsx", "ppt", "pptx",
                                          "odt", "ods",  "odp", "rtf",  "csv", "hwp"};
    return formats.contains(extension);
}

// Each direct subfolder is one entry: its size sums every file below it and its time is the newest
// file change, so a folder with no files dates from the epoch and is removed as stale.
void trimDocumentPreviewCache(const QString& folder, qint64 limitBytes, const QSet<QString>& kept,
                               const QDateTime& now) {
    QDir cache(folder);
    if (!cache.exists()) {
        return;
    }
    struct Entry {
        QString path;
        QDateTime time;
        qint64 size = 0;
    };
    QList<Entry> entries;
    for (const QFileInfo& info : cache.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks)) {
        const QString path = info.absoluteFilePath();
        if (kept.contains(path)) {
            continue;
        }
        Entry entry{path, QDateTime::fromMSecsSinceEpoch(0, Qt::UTC), 0};
        QDirIterator it(path, QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            it.next();
            entry.size += it.fileInfo().size();
            entry.time = std::max(entry.time, it.fileInfo().lastModified().toUTC());
        }
        entries.append(entry);
    }
    // Newest first, so the byte limit keeps the most recently changed folders.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.time > b.time; });
    // Folders unchanged for a day are removed whatever their size.
    const QDateTime oldest = now.addSecs(-86'400);
    qint64 total = 0;
    for (const Entry& entry : std::as_const(entries)) {
        // Example: limit 100 MB, recent folders of 60, 50 and 30 MB newest first: 60 stays (total
        // 60), 50 goes (110 > 100), 30 stays (90). Kept folders never count toward the total.
        if (entry.time < oldest || total + entry.size > limitBytes) {
            QDir(entry.path).removeRecursively();
        } else {
            total += entry.size;
        }
    }
}

DesktopDocumentConversions::DesktopDocumentConversions(QString supportFolder, ResolveFile resolveFile,
                                                       QObject* parent)
    : QObject(parent), m_supportFolder(std::move(supportFolder)), m_resolveFile(std::move(resolveFile)) {}

// Stops every job's converter group; the job folders stay on disk.
DesktopDocumentConversions::~DesktopDocumentConversions() {
    for (const std::shared_ptr<Job>& job : std::as_const(m_jobs)) {
        if (job->process) {
            stopProcessGroup(*job->process);
        }
    }
}

QString DesktopDocumentConversions::cacheFolder() const {
    return m_supportFolder + QStringLiteral("/document_preview_cache");
}

QString DesktopDocumentConversions::jobFolder(const QString& owner, const QString& jobId) const {
    // Named by a hash: job ids come from peers, and two peers may use the same one.
    return cacheFolder() + QLatin1Char('/') +
           QString::fromLatin1(
               QCryptographicHash::hash(keyOf(owner, jobId).toUtf8(), QCryptographicHash::Sha256).toHex());
}

// Jobs still being prepared are not in m_jobs and are counted through m_starting instead.
int DesktopDocumentConversions::activeConversions() const {
    int active = 0;
    for (const std::shared_ptr<Job>& job : m_jobs) {
        if (job->state == QLatin1String("queued") || job->state == QLatin1String("converting")) {
            ++active;
        }
    }
    return active;
}

// The file recorded for a peer's session: the original PDF for a PDF probe, else the converted PDF
// once ready.
std::optional<SyncCoreResolvedFile> DesktopDocumentConversions::session(const QString& owner,
                                                                        const QString& sessionId) const {
    const auto found = m_sessions.constFind(keyOf(owner, sessionId));
    return found == m_sessions.constEnd() ? std::nullopt : std::optional(*found);
}

QCoro::Task<QJsonObject> DesktopDocumentConversions::probeDocument(QJsonObject arguments) {
    QPointer<DesktopDocumentConversions> self(this);
    // m_resolveFile may throw, which ends the probe before any wait.
    const SyncCoreResolvedFile file =
        m_resolveFile(json::requireString(arguments, "root_id"), json::requireString(arguments, "file_id"));
    // A request without "file_version" never equals the hash and is rejected as well.
    if (json::optionalString(arguments, "file_version") != file.hash) {
        throw P2pException("file_version_changed", "The document changed while it was being opened.");
    }
    const QString sessionId = DesktopP2pFileProvider::documentProtocolId(arguments.value("session_id"),
                                                                          QStringLiteral("session_id"));
    const QString extension = extensionOf(file.path);
    auto loading = MediaToolSettings::load(m_supportFolder);
    const MediaToolSettings settings = co_await std::move(loading);
    auto resolving = settings.resolvedLibreOffice(true);
    // True when the settings resolve a converter executable.
    const bool converter = (co_await std::move(resolving)).has_value();
    // The awaits above may outlive this object; nothing past this line touches its members
    // otherwise.
    if (!self) {
        throw P2pException("media_unavailable", "Media operations are not available on this PC.");
    }
    const bool canPrint = json::optionalBool(arguments, "can_print", true);
    const bool canDownload = json::optionalBool(arguments, "can_download", true);
    const QString fileVersion = json::optionalString(arguments, "file_version").value_or(QString());
    QJsonObject reply{{"sessionId", sessionId}, {"fileVersion", fileVersion}, {"canDownload", canDownload}};
    if (extension == QLatin1String("pdf")) {
        reply.insert("format", "pdf");
        reply.insert("kind", "pdf");
        reply.insert("previewSupported", true);
        reply.insert("size", file.size);
        reply.insert("converterAvailable", converter);
        reply.insert("canPrint", canPrint);
        // Only a PDF probe opens a session at once; converted previews get theirs when ready.
        m_sessions.insert(keyOf(ownerOf(arguments), sessionId), file);
    } else if (extension == QLatin1String("csv") && !converter) {
        reply.insert("format", "csv");
        reply.insert("kind", "text");
        reply.insert("previewSupported", true);
        reply.insert("size", file.size);
        reply.insert("converterAvailable", false);
        reply.insert("canPrint", false);
        // CSV without a converter is answered inline with the first kTextPreviewBytes, and no
        // session is opened.
        reply.insert("textPreview", DesktopP2pFileProvider::readTextPreview(file.path, kTextPreviewBytes));
    } else {
        const bool convertible = isConvertibleDocumentFormat(extension);
        reply.insert("format", extension);
        reply.insert("kind", "converted_pdf");
        reply.insert("previewSupported", convertible && converter);
        // A converted size is not known until conversion, so 0 is reported.
        reply.insert("size", 0);
        reply.insert("converterAvailable", converter);
        reply.insert("canPrint", canPrint);
        // An unsupported format is reported ahead of a missing converter.
        if (!convertible) {
            reply.insert("failureReason", kUnsupportedMessage);
        } else if (!converter) {
            reply.insert("failureReason",
                         "LibreOffice preview conversion is not enabled on the source device.");
        }
    }
    co_return reply;
}

QCoro::Task<QJsonObject> DesktopDocumentConversions::startDocumentConversion(QJsonObject arguments) {
    QPointer<DesktopDocumentConversions> self(this);
    if (!m_recovered && m_syncCore) {
        // Jobs that a previous run left "queued" or "converting" never finish: the sync core marks
        // them interrupted once, before this provider's first conversion.
        m_syncCore->recoverDocumentConversions();
    }
    // Set even without a sync core, so recovery is never attempted later in this object's life.
    m_recovered = true;
    // Ids are checked first: they name folders and sessions.
    const QString jobId = DesktopP2pFileProvider::documentProtocolId(arguments.value("job_id"), "job_id");
    const QString sessionId =
        DesktopP2pFileProvider::documentProtocolId(arguments.value("session_id"), "session_id");
    const QString owner = ownerOf(arguments);
    const QString key = keyOf(owner, jobId);
    const SyncCoreResolvedFile file =
        m_resolveFile(json::requireString(arguments, "root_id"), json::requireString(arguments, "file_id"));
    // The same version check as the probe: a missing or stale "file_version" stops the start.
    if (json::optionalString(arguments, "file_version") != file.hash) {
        throw P2pException("file_version_changed", "The document changed before conversion started.");
    }
    const QString format = extensionOf(file.path);
    if (!isConvertibleDocumentFormat(format)) {
        throw P2pException("document_preview_unsupported", kUnsupportedMessage);
    }
    const QString busyMessage =
        QStringLiteral("The source device is already converting the maximum number of documents.");
    const QString unavailableMessage =
        QStringLiteral("LibreOffice conversion is not enabled on the source device.");
    auto loading = MediaToolSettings::load(m_supportFolder);
    const MediaToolSettings settings = co_await std::move(loading);
    if (!self) {
        throw P2pException("media_unavailable", "Media operations are not available on this PC.");
    }
    // Checked before the busy tests, so a disabled converter is reported as unavailable even when
    // slots are full.
    if (!settings.libreOfficeEnabled) {
        throw P2pException("document_converter_unavailable", unavailableMessage);
    }
    // A start of the same job that is still preparing holds the job's only converter.
    if (m_starting.contains(key)) {
        throw P2pException("document_converter_busy", busyMessage);
    }
    // A job started again ends its earlier run first, so only one converter works in its folder.
    if (const std::shared_ptr<Job> earlier = m_jobs.take(key)) {
        // The earlier run's coroutine sees cancelled and returns without recording; endJob has
        // already stopped its group and deleted its folder.
        earlier->cancelled = true;
        earlier->state = QStringLiteral("cancelled");
        endJob(*earlier);
        m_sessions.remove(keyOf(owner, earlier->sessionId));
        publish(*earlier, std::nullopt);
    }
    // The slot is taken before the first wait, so that overlapping starts cannot all pass the test.
    if (activeConversions() + m_starting.size() >= settings.maxDocumentConversions) {
        throw P2pException("document_converter_busy", busyMessage);
    }
    m_starting.insert(key);
    struct SlotRelease {
        QPointer<DesktopDocumentConversions> owner;
        QString key;
        ~SlotRelease() {
            if (owner) {
                owner->m_starting.remove(key);
            }
        }
    } release{self, key};

    auto resolving = settings.resolvedLibreOffice(true);
    const std::optional<QString> soffice = co_await std::move(resolving);
    if (!self) {
        throw P2pException("media_unavailable", "Media operations are not available on this PC.");
    }
    if (!soffice) {
        throw P2pException("document_converter_unavailable", unavailableMessage);
    }
    // Folders of live jobs and of starts still preparing, this one included, are spared by the
    // trim.
    QSet<QString> kept;
    for (const std::shared_ptr<Job>& job : std::as_const(m_jobs)) {
        kept.insert(job->directory);
    }
    for (const QString& starting : std::as_const(m_starting)) {
        const qsizetype separator = starting.indexOf(QChar(0x1f));
        // Rebuilds each preparing job's folder name from the owner and job id on either side of
        // the first 0x1f.
        kept.insert(jobFolder(starting.left(separator), starting.mid(separator + 1)));
    }
    // Runs before this job's folder is recreated, so the limit applies to the other folders.
    trimDocumentPreviewCache(cacheFolder(), settings.documentCacheBytes, kept,
                              QDateTime::currentDateTimeUtc());

    auto job = std::make_shared<Job>();
    job->jobId = jobId;
    job->sessionId = sessionId;
    job->fileId = json::requireString(arguments, "file_id");
    job->sourceFormat = format;
    job->file = file;
    job->directory = jobFolder(owner, jobId);
    job->owner = owner;
    job->requestArguments = arguments;
    // Empties the folder of anything an earlier run of the same owner and id left.
    QDir(job->directory).removeRecursively();  // what an earlier run of this id left
    if (!QDir().mkpath(job->directory)) {
        throw P2pException("document_conversion_failed",
                           QStringLiteral("The preview folder %1 could not be created.").arg(job->directory));
    }
    // From here the job counts as active through its "queued" state rather than through
    // m_starting.
    m_jobs.insert(key, job);
    m_starting.remove(key);
    record(*job);
    // Its first step runs before this returns: the reply already says "converting".
    runDocumentConversion(job, *soffice, settings.documentCacheBytes);
    co_return QJsonObject{{"jobId", jobId}, {"state", "converting"}, {"progress", 0.1}};
}

QCoro::Task<> DesktopDocumentConversions::runDocumentConversion(std::shared_ptr<Job> job, QString soffice,
                                                                 qint64 sizeLimit) {
    QPointer<DesktopDocumentConversions> self(this);
    job->state = QStringLiteral("converting");
    job->progress = 0.1;
    // Copied once, so a later change to m_conversionLimit does not alter a running job's limit.
    const std::chrono::milliseconds limit = m_conversionLimit;
    try {
        const QString profile = job->directory + QStringLiteral("/profile");
        const QString output = job->directory + QStringLiteral("/output");
        if (!QDir().mkpath(profile) || !QDir().mkpath(output)) {
            throw P2pException(
                "document_conversion_failed",
                QStringLiteral("The preview folder %1 could not be prepared.").arg(job->directory));
        }
        // The profile URL ends in "/"; removeOfficePipe strips it again to find the socket name.
        QString profileUrl = QUrl::fromLocalFile(profile).toString(QUrl::FullyEncoded);
        if (!profileUrl.endsWith(QLatin1Char('/'))) {
            profileUrl += QLatin1Char('/');
        }
        job->process = std::make_unique<QProcess>();
        QProcess& process = *job->process;
        process.setProgram(soffice);
        process.setArguments({QStringLiteral("-env:UserInstallation=") + profileUrl, "--headless",
                              "--invisible", "--nologo", "--nodefault", "--norestore", "--convert-to", "pdf",
                              "--outdir", output, job->file.path});
        process.setStandardOutputFile(QProcess::nullDevice());
        process.setStandardInputFile(QProcess::nullDevice());
        // Its own process group, so that it can be stopped with everything it starts, and below
        // normal priority, so that a conversion never slows this PC's own work.
        process.setChildProcessModifier([] {
            ::setpgid(0, 0);
            ::setpriority(PRIO_PROCESS, 0, 10);
        });
        process.start();
        // A start failure is reported with exit code -1, like a timeout.
        if (!process.waitForStarted(10'000)) {
            throw P2pException(
                "document_conversion_failed",
                QStringLiteral("LibreOffice conversion failed (-1): %1").arg(process.errorString()));
        }
        job->state = QStringLiteral("converting");
        record(*job);

        QByteArray standardError;
        QElapsedTimer clock;
        clock.start();
        int exitCode = -1;
        while (true) {
            // Error output is drained every round so it can go into the failure message.
            standardError += process.readAllStandardError();
            if (process.state() == QProcess::NotRunning) {
                // A crashed converter counts as exit code -1.
                exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
                break;
            }
            // A timeout stops the whole group and ends as a failure with code -1.
            if (clock.elapsed() >= limit.count()) {
                stopProcessGroup(process);
                exitCode = -1;
                break;
            }
            co_await QCoro::sleepFor(kPollInterval);
            if (!self || job->cancelled || !job->process) {
                break;
            }
        }
        // A cancelled job keeps the state its canceller set; nothing is recorded or published
        // here.
        if (!self || job->cancelled) {
            if (job->process) {
                job->process.reset();
            }
            co_return;
        }
        if (job->process) {
            standardError += job->process->readAllStandardError();
            // Anything the launcher left behind in its group goes with it.
            stopProcessGroup(*job->process);
        }
        // A job closed with its session reads no output, so it fails below instead of publishing.
        const QFileInfoList pdfs =
            job->ended ? QFileInfoList() : QDir(output).entryInfoList({QStringLiteral("*.pdf")}, QDir::Files);
        // Exactly one PDF must come out, and only after a zero exit code.
        if (exitCode != 0 || pdfs.size() != 1) {
            throw P2pException("document_conversion_failed",
                               QStringLiteral("LibreOffice conversion failed (%1): %2")
                                   .arg(QString::number(exitCode), QString::fromUtf8(standardError)));
        }
        // A single preview larger than the whole cache limit is refused.
        if (pdfs.first().size() > sizeLimit) {
            throw P2pException("document_preview_too_large",
                               "The converted preview exceeds the configured document cache limit.");
        }
        // The PDF carries the source file's hash as its version.
        const SyncCoreResolvedFile pdf{pdfs.first().absoluteFilePath(), pdfs.first().size(), job->file.hash};
        if (m_syncCore) {
            // The preview record expires one day after conversion.
            m_syncCore->recordDocumentPreview({.previewId = job->sessionId,
                                               .fileId = job->fileId,
                                               .fileVersion = job->file.hash,
                                               .sourceFormat = job->sourceFormat,
                                               .previewPath = pdf.path,
                                               .previewSize = pdf.size,
                                               .expiresAtMs = nowMs() + 86'400'000});
        }
        job->result = pdf;
        job->progress = 1;
        job->state = QStringLiteral("ready");
        record(*job);
        // The session now serves the PDF, which the publisher also receives.
        m_sessions.insert(keyOf(job->owner, job->sessionId), pdf);
        publish(*job, pdf);
    } catch (...) {
        QString code = QStringLiteral("document_conversion_failed");
        QString message;
        // Rethrown to sort it: P2pException and SyncCoreException keep their own codes, other
        // std::exception types keep the default code with their text, and anything else gets the
        // default code with an empty message.
        try {
            throw;
        } catch (const P2pException& error) {
            code = error.code();
            message = error.message();
        } catch (const SyncCoreException& error) {
            code = error.code();
            message = error.message();
        } catch (const std::exception& error) {
            message = QString::fromUtf8(error.what());
        }
        // A destroyed object or a cancelled job records nothing further.
        if (self && !job->cancelled) {
            job->state = QStringLiteral("failed");
            job->error = message;
            try {
                record(*job);
                if (m_syncCore) {
                    m_syncCore->recordDocumentConversionError(job->jobId, job->fileId, code, message);
                }
            } catch (...) {
                // The job's state is what the requester reads; the record is a log of it.
            }
        }
    }
    // Reached after success or failure; the cancelled path returned earlier, after endJob had
    // stopped the group.
    if (job->process) {
        stopProcessGroup(*job->process);
        job->process.reset();
    }
}

QJsonObject DesktopDocumentConversions::documentConversionStatus(const QJsonObject& arguments) {
    const QString jobId = DesktopP2pFileProvider::documentProtocolId(arguments.value("job_id"), "job_id");
    // Lookup is scoped to the asking peer, so another peer's job with the same id stays hidden.
    const std::shared_ptr<Job> job = m_jobs.value(keyOf(ownerOf(arguments), jobId));
    if (!job) {
        throw P2pException("document_job_missing", "The document conversion job is no longer available.");
    }
    return QJsonObject{
        {"jobId", jobId},
        {"state", job->state},
        {"progress", job->progress},
        {"size",
         job->result && job->state == QLatin1String("ready") ? QJsonValue(job->result->size) : QJsonValue()},
        {"error", job->error ? QJsonValue(*job->error) : QJsonValue()}};
}

QJsonObject DesktopDocumentConversions::cancelDocumentConversion(const QJsonObject& arguments) {
    const QString jobId = DesktopP2pFileProvider::documentProtocolId(arguments.value("job_id"), "job_id");
    // The job stays in m_jobs marked cancelled, so status can still report it; an unknown id still
    // gets "cancelled": true.
    if (const std::shared_ptr<Job> job = m_jobs.value(keyOf(ownerOf(arguments), jobId))) {
        job->cancelled = true;
        job->state = QStringLiteral("cancelled");
        endJob(*job);
        m_sessions.remove(keyOf(job->owner, job->sessionId));
        publish(*job, std::nullopt);
        try {
            record(*job);
        } catch (...) {
            // The cancel itself is done; the record is a log of it.
        }
    }
    return QJsonObject{{"cancelled", true}};
}

void DesktopDocumentConversions::closePeerSession(const QString& owner, const QString& sessionId) {
    m_sessions.remove(keyOf(owner, sessionId));
    // The keys are copied first because matching jobs are removed while walking them.
    const QStringList keys = m_jobs.keys();
    for (const QString& key : keys) {
        const std::shared_ptr<Job> job = m_jobs.value(key);
        if (job->owner == owner && job->sessionId == sessionId) {
            m_jobs.remove(key);
            // Ended without the cancelled flag or a publish; the job's coroutine then finds no
            // output and fails.
            endJob(*job);
        }
    }
}

void DesktopDocumentConversions::closeSession(const QString& sessionId) {
    QSet<QString> owners;
    // Owners are gathered from both sessions and jobs, so a peer with only a running job is closed
    // too.
    for (auto it = m_sessions.constBegin(); it != m_sessions.constEnd(); ++it) {
        const qsizetype separator = it.key().indexOf(QChar(0x1f));
        if (it.key().mid(separator + 1) == sessionId) {
            owners.insert(it.key().left(separator));
        }
    }
    for (const std::shared_ptr<Job>& job : std::as_const(m_jobs)) {
        if (job->sessionId == sessionId) {
            owners.insert(job->owner);
        }
    }
    for (const QString& owner : std::as_const(owners)) {
        closePeerSession(owner, sessionId);
    }
}

// Also deletes the job folder, output included, so a ready preview in it is gone.
void DesktopDocumentConversions::endJob(Job& job) {
    job.ended = true;
    if (job.process) {
        stopProcessGroup(*job.process);
    }
    QDir(job.directory).removeRecursively();
}

void DesktopDocumentConversions::record(const Job& job) const {
    if (!m_syncCore) {
        return;
    }
    std::optional<qint64> processId;
    // A process id is recorded only while converting, so a finished job never reports a stale one.
    if (job.process && job.state == QLatin1String("converting")) {
        processId = job.process->processId();
    }
    m_syncCore->recordDocumentConversionJob({.jobId = job.jobId,
                                             .fileId = job.fileId,
                                             .fileVersion = job.file.hash,
                                             .sourceFormat = job.sourceFormat,
                                             .jobStatus = job.state,
                                             .jobProgress = job.progress,
                                             .processId = processId,
                                             .errorMessage = job.error});
}

void DesktopDocumentConversions::publish(const Job& job, std::optional<SyncCoreResolvedFile> file) {
    // Without a publisher, results and cancellations are only kept in this object and the records.
    if (m_publisher) {
        m_publisher(job.requestArguments, job.sessionId, std::move(file));
    }
}

}  // namespace pelmar

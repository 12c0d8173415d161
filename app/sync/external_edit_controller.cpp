/*
 * Lets the user edit a peer's Office document in a local application through a cached copy, then
 * send the edit back. initialize either creates a session (probe the version, check free space,
 * download into a cache folder of its own, hash it as the baseline) or resumes a stored one. After
 * that, a precise timer drives checkForChanges, which waits for the copy's size and time to settle
 * before hashing it. upload, the conflict answers, protectCache/unlockCache and discard then move
 * the session through its states. Every session change is written to the store through store().
 * The flags m_checking, m_busy and m_opening keep each kind of work to one run at a time, and
 * after each await a QPointer tells whether the controller still exists.
 */
#include "sync/external_edit_controller.h"

#include <sys/stat.h>

#include <QCoroSignal>
#include <QCryptographicHash>
#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "common/app_log.h"
#include "common/precise_sleep.h"
#include "files/file_transfers.h"
#include "files/remote_media.h"
#include "peer/p2p_errors.h"

namespace pelmar {
namespace {

// A state the edit itself refuses; its text reads "Bad state: " and the message.
class ExternalEditStateError : public std::runtime_error {
  public:
    explicit ExternalEditStateError(const QString& message)
        : std::runtime_error(("Bad state: " + message).toStdString()) {}
};

// The cached copy could not be examined (on some systems an application holds it exclusively).
class CacheFileError : public std::runtime_error {
  public:
    explicit CacheFileError(const QString& message) : std::runtime_error(message.toStdString()) {}
};

// Wall-clock milliseconds, used for the session's timestamps and for the due time of a scheduled
// cleanup.
qint64 nowMs() {
    return QDateTime::currentMSecsSinceEpoch();
}
// Microseconds, used to tell apart the ids made here: session ids, upload ids and conflict ids.
qint64 nowMicros() {
    return Timestamp::now().microsecondsSinceEpoch();
}

// Size and modification time are compared with the values stored in the session, so an unchanged
// copy is detected without hashing it.
struct FileStatus {
    qint64 size = 0;
    qint64 modifiedAtMs = 0;
};

// Modification time is truncated to milliseconds, e.g. tv_sec 12 and tv_nsec 345678901 give 12345.
// A failed stat throws CacheFileError, which runCheck treats as the file being held open.
FileStatus statusOf(const QString& path) {
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0) {
        throw CacheFileError(
            QStringLiteral("Cannot read %1: %2").arg(path, QString::fromLocal8Bit(strerror(errno))));
    }
    return FileStatus{qint64(info.st_size),
                      qint64(info.st_mtim.tv_sec) * 1000 + qint64(info.st_mtim.tv_nsec) / 1'000'000};
}

// Opens and closes the copy: this fails while an application holds the file exclusively.
void openForReading(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw CacheFileError(QStringLiteral("Cannot open %1: %2").arg(path, file.errorString()));
    }
}

// Streams the whole file through SHA-256 and returns lowercase hex. Failing to open or read it
// throws CacheFileError.
QString sha256OfFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw CacheFileError(QStringLiteral("Cannot open %1: %2").arg(path, file.errorString()));
    }
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&file)) {
        throw CacheFileError(QStringLiteral("Cannot read %1: %2").arg(path, file.errorString()));
    }
    return QString::fromLatin1(hash.result().toHex());
}

// Copies over `to` in one step: a reader never sees half a document.
void replaceWithCopy(const QString& from, const QString& to) {
    // The temporary file sits next to the target, e.g. "doc.docx.download", so the rename stays
    // within one folder.
    const QString temporary = to + QStringLiteral(".download");
    // QFile::copy does not overwrite, so a leftover temporary from an earlier run is removed
    // first.
    QFile::remove(temporary);
    if (!QFile::copy(from, temporary)) {
        throw std::runtime_error(QStringLiteral("Cannot copy %1 to %2.").arg(from, to).toStdString());
    }
    // rename replaces an existing `to` in one step, so readers see either the old or the new file.
    if (::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(to).constData()) != 0) {
        QFile::remove(temporary);
        throw std::runtime_error(QStringLiteral("Cannot replace %1.").arg(to).toStdString());
    }
}

// A real folder (not a link) at `path`.
bool isRealFolder(const QString& path) {
    struct stat info {};
    // lstat does not follow links, so a link that points at a folder gives false.
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

// Turns any captured failure into display text. P2pException gives its message, other standard
// exceptions their what() (e.g. "Bad state: ..."), and anything else a fixed text.
QString externalEditErrorText(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const P2pException& e) {
        return e.message();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("Unknown failure.");
    }
}

namespace {

// The service is held through a QPointer and looked up at each call. Once the QObject is
// destroyed, the call throws a peer_offline P2pException instead of using a dead pointer.
template <typename T>
std::function<T*()> requireOf(T* service) {
    QPointer<T> guarded(service);
    return [guarded]() -> T* {
        if (!guarded) {
            throw P2pException(QStringLiteral("peer_offline"), QStringLiteral("The peer service has stopped."));
        }
        return guarded.data();
    };
}

}  // namespace

// probe goes through RemoteMedia; download, save and the conflict-copy upload go through
// FileTransfers. Each callback resolves its service only when it is invoked.
ExternalEditPeer ExternalEditPeer::of(RemoteMedia* media, FileTransfers* transfers) {
    const auto requireMedia = requireOf(media);
    const auto require = requireOf(transfers);
    ExternalEditPeer peer;
    peer.probe = [require = requireMedia](RemoteEntry entry, QString deviceId, QString rootId,
                           QString probeId) -> QCoro::Task<RemoteTextMetadata> {
        auto probing = require()->requestTextProbe(std::move(entry), std::move(deviceId), std::move(rootId),
                                                   std::move(probeId));
        co_return co_await std::move(probing);
    };
    peer.download = [require](RemoteEntry entry, QString deviceId, QString rootId) -> QCoro::Task<QString> {
        auto downloading =
            require()->downloadExternalEdit(std::move(entry), std::move(deviceId), std::move(rootId));
        co_return co_await std::move(downloading);
    };
    peer.save = [require](QString expectedVersion, QString fileId, QString localPath, QString deviceId,
                          QString rootId, QString jobId) -> QCoro::Task<QString> {
        auto saving =
            require()->saveExternalEdit(std::move(expectedVersion), std::move(fileId), std::move(localPath),
                                        std::move(deviceId), std::move(rootId), std::move(jobId));
        co_return co_await std::move(saving);
    };
    peer.uploadConflictCopy = [require](QString remotePath, QString localPath, QString deviceId,
                                        QString rootId) -> QCoro::Task<> {
        auto uploading = require()->uploadExternalConflictCopy(std::move(remotePath), std::move(localPath),
                                                               std::move(deviceId), std::move(rootId));
        co_await std::move(uploading);
    };
    return peer;
}

// m_session starts from options.resume. When that is empty, initialize creates a new session.
ExternalEditController::ExternalEditController(Options options, QObject* parent)
    : QObject(parent), m_options(std::move(options)), m_session(m_options.resume) {
    m_poll.setTimerType(Qt::PreciseTimer);
    // Each tick starts a detached check. A tick that arrives while a check still runs is skipped.
    connect(&m_poll, &QTimer::timeout, this, [this] {
        if (m_checking) {
            return;  // one check at a time: the running one settles the change
        }
        // The coroutine takes the QPointer as a parameter, so it lives in the coroutine frame
        // after the lambda returns. A failed check is logged and shown, and polling goes on.
        [](QPointer<ExternalEditController> self) -> QCoro::Task<> {
            try {
                auto checking = self->checkForChanges();
                co_await std::move(checking);
            } catch (...) {
                const QString text = externalEditErrorText(std::current_exception());
                appLog(QStringLiteral("[EXTERNAL_EDIT] check failed error=%1").arg(text));
                if (self) {
                    self->m_error = text;
                    self->notify();
                }
            }
        }(this);
    });
}

ExternalEditController::~ExternalEditController() = default;

// Only stops polling; the session and its cache stay as they are.
void ExternalEditController::dispose() {
    m_poll.stop();
}

// Zero makes finishCache remove the folder at once; any other value schedules the removal through
// the store.
void ExternalEditController::setCleanupDelay(std::chrono::seconds delay) {
    m_cleanupDelay = delay;
    notify();
}

// An upload needs an editable, writable, changed copy that the last check saw settled. No other
// send-back may be running, and the copy must not be encrypted, so a protected cache has to be
// unlocked first.
bool ExternalEditController::canUpload() const {
    return m_options.editable && m_session && !m_session->readOnly && m_session->changed() && m_stable &&
           !m_busy && !m_session->encrypted;
}

// The folder is used for removal, so the id must be a single path component. For example "..",
// "a/b" or "a\b" give nullopt.
std::optional<QString> ExternalEditController::cacheFolder() const {
    if (!m_session) {
        return std::nullopt;
    }
    // The id may come from a stored row: it must name exactly one folder inside the cache.
    const QString& id = m_session->id;
    if (id.isEmpty() || id == QLatin1String(".") || id == QLatin1String("..") || id.contains(u'/') ||
        id.contains(u'\\') || id.contains(QChar(0))) {
        return std::nullopt;
    }
    return m_options.store->cacheRoot() + u'/' + id;
}

// The encrypted twin of the cached copy, e.g. "doc.docx" becomes "doc.docx.pelmar". Without a
// session the result is empty.
QString ExternalEditController::twinPath() const {
    return m_session ? m_session->localPath + QStringLiteral(".pelmar") : QString();
}

// Uses the supplied cache keys when present, otherwise the host.
ExternalEditCrypto ExternalEditController::crypto() const {
    return m_options.cacheKeys ? ExternalEditCrypto(*m_options.cacheKeys)
                               : ExternalEditCrypto(m_options.host);
}

// Assigns the member first and then upserts the row. The session changes in this file all pass
// through here, so the UI and the stored row follow the same states.
void ExternalEditController::store(const ExternalEditSession& session) {
    m_session = session;
    m_options.store->upsert(session);
}

// Keeps the text for display and logs it.
void ExternalEditController::setError(std::exception_ptr error) {
    m_error = externalEditErrorText(error);
    appLog(QStringLiteral("[EXTERNAL_EDIT] failed error=%1").arg(*m_error));
}

// ---------------------------------------------------------------------------------------------------
// Start

QCoro::Task<> ExternalEditController::initialize() {
    // After each co_await, `self` tells whether the controller was destroyed while suspended. If
    // so, the code returns without touching members.
    QPointer<ExternalEditController> self(this);
    m_loading = true;
    m_error.reset();
    notify();
    try {
        // Only Office documents can be edited this way; other files fail before any network work.
        if (!isOfficeExternalEdit(m_options.entry.name)) {
            throw ExternalEditStateError(QStringLiteral("This file is not a supported Office document."));
        }
        if (!m_session) {
            auto creating = createSession();
            co_await std::move(creating);
        } else {
            // The stored path is used only when it is the copy inside this session's own cache folder.
            const std::optional<QString> folder = cacheFolder();
            // For example, "/cache/external-1-2/doc.docx" has absolutePath "/cache/external-1-2",
            // which must equal cacheFolder().
            const bool inCache = folder && QFileInfo(m_session->localPath).absolutePath() == *folder;
            // A protected session has only its twin, so either file is enough to resume.
            if (!inCache || (!QFileInfo::exists(m_session->localPath) && !QFileInfo::exists(twinPath()))) {
                throw ExternalEditStateError(QStringLiteral("The recoverable edit cache no longer exists."));
            }
            auto checking = checkForChanges();
            co_await std::move(checking);
        }
        if (!self) {
            co_return;
        }
        // Polling starts only after a successful start; a failed start leaves the timer stopped.
        m_poll.start(m_timing.poll);
    } catch (...) {
        if (!self) {
            co_return;
        }
        setError(std::current_exception());
    }
    // Reached both after success and after a recorded error, so loading always ends unless the
    // controller is gone.
    m_loading = false;
    notify();
}

QCoro::Task<> ExternalEditController::createSession() {
    QPointer<ExternalEditController> self(this);
    const RemoteEntry entry = m_options.entry;
    // Hashes of the path, the shifted name and the size are XORed, and the top bit is cleared.
    // Together with the microsecond time, this forms the session id, which also serves as the
    // probe id.
    const quint64 entryHash =
        quint64(qHash(entry.relativePath) ^ (qHash(entry.name) << 1) ^ qHash(entry.size)) &
        0x7fffffffffffffffULL;
    const QString id = QStringLiteral("external-%1-%2").arg(nowMicros()).arg(entryHash);
    auto probing = m_options.peer.probe(entry, m_options.peerDeviceId, m_options.rootId, id);
    const RemoteTextMetadata probe = co_await std::move(probing);
    if (!self) {
        co_return;
    }
    const QString folder = m_options.store->cacheRoot() + u'/' + id;
    if (!QDir().mkpath(folder)) {
        throw std::runtime_error(QStringLiteral("Cannot create %1.").arg(folder).toStdString());
    }
    auto asking = m_options.host.availableStorageBytes(folder);
    const qint64 available = co_await std::move(asking);
    if (!self) {
        co_return;
    }
    // The check needs twice the document size plus the margin, e.g. a size of 1000 bytes requires
    // 2000 bytes plus kStorageMarginBytes.
    const qint64 required = 2 * probe.size + kStorageMarginBytes;
    // An answer of zero or less is taken as unknown and does not block.
    if (available > 0 && available < required) {
        // The new folder is removed, so a refused session leaves no empty cache folder.
        QDir(folder).removeRecursively();
        throw ExternalEditStateError(
            QStringLiteral("Not enough storage for a recoverable edit cache. %1 bytes are required.")
                .arg(required));
    }
    auto downloading = m_options.peer.download(entry, m_options.peerDeviceId, m_options.rootId);
    const QString downloaded = co_await std::move(downloading);
    if (!self) {
        co_return;
    }
    const QString localPath = folder + u'/' + externalEditCacheFileName(entry.name);
    // The download is copied into the cache folder under its cache name, and the downloaded file
    // is deleted afterwards.
    replaceWithCopy(downloaded, localPath);
    if (QFileInfo::exists(downloaded)) {
        QFile::remove(downloaded);
    }
    // The copy's size, time and hash become the baseline. The current hash starts equal to it, so
    // the new session counts as unchanged.
    const FileStatus status = statusOf(localPath);
    const QString hash = sha256OfFile(localPath);
    ExternalEditSession session;
    session.id = id;
    session.peerDeviceId = m_options.peerDeviceId;
    session.rootId = m_options.rootId;
    session.fileId = entry.relativePath;
    session.fileName = entry.name;
    session.mimeType = officeMimeType(entry.name);
    session.baseVersion = probe.fileVersion;
    session.localPath = localPath;
    session.baselineHash = hash;
    session.currentHash = hash;
    session.state = m_options.editable ? external_edit_state::ready : external_edit_state::readOnly;
    // The session can be read-only even when its state is ready: the peer may refuse edits that
    // this side allows.
    session.readOnly = !m_options.editable || !probe.canEdit;
    session.encrypted = false;
    session.openedAtMs = nowMs();
    session.updatedAtMs = session.openedAtMs;
    session.sizeBytes = status.size;
    session.modifiedAtMs = status.modifiedAtMs;
    store(session);
    // Marked stable, so the first poll hashes again only when the size or time differs from the
    // stored values.
    m_stable = true;
}

// ---------------------------------------------------------------------------------------------------
// Watching the copy

QCoro::Task<> ExternalEditController::checkForChanges() {
    // A second caller returns at once. m_checking is cleared on success and on failure alike, and
    // the failure is rethrown to the caller.
    if (m_checking) {
        co_return;
    }
    m_checking = true;
    QPointer<ExternalEditController> self(this);
    try {
        auto checking = runCheck();
        co_await std::move(checking);
    } catch (...) {
        if (self) {
            m_checking = false;
        }
        throw;
    }
    if (self) {
        m_checking = false;
    }
}

QCoro::Task<> ExternalEditController::runCheck() {
    // The check skips sessions that are encrypted or busy, and copies that do not exist. It stats
    // the copy, waits the settle time and stats it again. If size and time stayed the same, it
    // hashes the copy and records ready or modified.
    QPointer<ExternalEditController> self(this);
    const auto watching = [this] {
        return m_session && !m_session->encrypted && !m_busy && QFileInfo::exists(m_session->localPath);
    };
    if (!watching()) {
        co_return;
    }
    const QString path = m_session->localPath;
    // The copy could not be examined, which is taken as an application holding it: the session is
    // marked as being edited and as unsettled.
    const auto holdOpen = [this] {
        m_stable = false;
        store(m_session->copyWith(external_edit_state::editing, nowMs()));
        notify();
    };
    FileStatus before;
    try {
        before = statusOf(path);
    } catch (const CacheFileError&) {
        holdOpen();
        co_return;
    }
    // The stored values match and the last check settled, so there is nothing to do. While
    // unsettled, the copy is rechecked even when the values match.
    if (before.size == m_session->sizeBytes && before.modifiedAtMs == m_session->modifiedAtMs && m_stable) {
        co_return;
    }
    m_stable = false;
    notify();
    auto waiting = preciseSleep(m_timing.settle);
    co_await std::move(waiting);
    // An upload, a protection or a discard may have taken the copy over meanwhile.
    if (!self || !watching() || m_session->localPath != path) {
        co_return;
    }
    FileStatus after;
    QString hash;
    try {
        after = statusOf(path);
        // Besides confirming the size and time, the copy is opened to see whether an application
        // still holds it exclusively.
        openForReading(path);
        // For example, a size of 500 before and 520 after means a save is still running. The copy
        // stays unsettled, and the next tick tries again.
        if (after.size != before.size || after.modifiedAtMs != before.modifiedAtMs) {
            co_return;  // still being written; the next look tries again
        }
        hash = sha256OfFile(path);
    } catch (const CacheFileError&) {
        holdOpen();
        co_return;
    }
    // Equal to the baseline means ready, even when the time changed, such as a save that made no
    // edits.
    const QString state =
        hash == m_session->baselineHash ? external_edit_state::ready : external_edit_state::modified;
    m_stable = true;
    // The new size and time are stored, so the next tick compares against them and does not hash
    // again.
    store(m_session->copyWith(
        state, nowMs(), {.currentHash = hash, .modifiedAtMs = after.modifiedAtMs, .sizeBytes = after.size}));
    notify();
}

// ---------------------------------------------------------------------------------------------------
// Opening

QCoro::Task<> ExternalEditController::openExternal(bool chooseApplication) {
    // One open at a time. An encrypted cache is decrypted first, because the application needs the
    // plain copy.
    if (!m_session || m_opening) {
        co_return;
    }
    auto running =
        runFlagged(&ExternalEditController::m_opening, [this, chooseApplication]() -> QCoro::Task<> {
            QPointer<ExternalEditController> self(this);
            if (m_session->encrypted) {
                auto unlocking = unlockOrThrow();
                co_await std::move(unlocking);
                if (!self) {
                    co_return;
                }
            }
            auto opening = m_options.host.openForEdit(m_session->localPath, chooseApplication);
            co_await std::move(opening);
            if (!self) {
                co_return;
            }
            const bool edits = m_options.editable && !m_session->readOnly;
            store(m_session->copyWith(edits ? external_edit_state::editing : external_edit_state::readOnly,
                                      nowMs()));
        });
    co_await std::move(running);
}

// Sets the flag named by the member pointer, clears the error, and runs the step. A failure
// becomes m_error and is not rethrown. The flag is cleared afterwards unless the controller is
// gone.
QCoro::Task<> ExternalEditController::runFlagged(bool ExternalEditController::*flag,
                                                 std::function<QCoro::Task<>()> step) {
    QPointer<ExternalEditController> self(this);
    this->*flag = true;
    m_error.reset();
    notify();
    try {
        auto stepping = step();
        co_await std::move(stepping);
    } catch (...) {
        if (!self) {
            co_return;
        }
        setError(std::current_exception());
    }
    if (!self) {
        co_return;
    }
    this->*flag = false;
    notify();
}

// ---------------------------------------------------------------------------------------------------
// Sending the edit back

QCoro::Task<> ExternalEditController::upload() {
    // The steps are: record an uploading row, probe the remote version, and then either record a
    // conflict or save with the expected base version. Any failure ends as a conflict, when the
    // peer names one, or as uploadFailed.
    if (!m_session || !canUpload()) {
        co_return;
    }
    QPointer<ExternalEditController> self(this);
    m_busy = true;
    m_error.reset();
    m_conflictRemoteVersion.reset();
    // The same id ties together the uploading, completed, failed or conflict rows of this attempt.
    const QString uploadId = QStringLiteral("office-upload-%1").arg(nowMicros());
    try {
        m_options.store->recordUpload({uploadId, m_session->id, m_session->baseVersion, std::nullopt,
                                       QStringLiteral("uploading"), m_session->sizeBytes, std::nullopt});
        store(m_session->copyWith(external_edit_state::uploading, nowMs()));
        notify();
        RemoteEntry entry = m_options.entry;
        auto verifying = m_options.peer.probe(entry, m_options.peerDeviceId, m_options.rootId,
                                              m_session->id + QStringLiteral("-verify"));
        const RemoteTextMetadata probe = co_await std::move(verifying);
        if (!self) {
            co_return;
        }
        // The remote file changed since the baseline, so nothing is sent and the conflict is
        // recorded.
        if (probe.fileVersion != m_session->baseVersion) {
            recordConflict(uploadId, probe.fileVersion);
        } else {
            auto saving = m_options.peer.save(m_session->baseVersion, m_session->fileId, m_session->localPath,
                                              m_options.peerDeviceId, m_options.rootId, uploadId);
            const QString newVersion = co_await std::move(saving);
            if (!self) {
                co_return;
            }
            m_options.store->recordUpload({uploadId, m_session->id, m_session->baseVersion, newVersion,
                                           QStringLiteral("completed"), m_session->sizeBytes, std::nullopt});
            // The new remote version becomes the base and the current hash becomes the baseline,
            // so the sent edit is the new starting point.
            store(m_session->copyWith(external_edit_state::completed, nowMs(),
                                      {.baseVersion = newVersion, .baselineHash = m_session->currentHash}));
            finishCacheShowingFailure();
        }
    } catch (...) {
        if (!self) {
            co_return;
        }
        // The peer may still refuse the save with text_conflict after the probe matched. That
        // refusal is handled as a conflict and not as a failure.
        const std::exception_ptr failure = std::current_exception();
        std::optional<QString> conflictVersion;
        try {
            std::rethrow_exception(failure);
        } catch (const P2pException& e) {
            if (e.code() == QLatin1String("text_conflict")) {
                const QString& message = e.message();
                // The version is the text after the last ':', e.g. "changed: v7" gives "v7".
                // Without a ':', lastIndexOf returns -1, and the whole trimmed message is used.
                conflictVersion = message.mid(message.lastIndexOf(u':') + 1).trimmed();
            }
        } catch (...) {
        }
        // Recording the outcome can itself throw; that failure is shown instead.
        try {
            if (conflictVersion) {
                recordConflict(uploadId, *conflictVersion);
            } else {
                setError(failure);
                m_options.store->recordUpload({uploadId, m_session->id, m_session->baseVersion, std::nullopt,
                                               QStringLiteral("failed"), m_session->sizeBytes, *m_error});
                store(m_session->copyWith(external_edit_state::uploadFailed, nowMs()));
            }
        } catch (...) {
            if (!self) {
                co_return;
            }
            setError(std::current_exception());
        }
    }
    if (!self) {
        co_return;
    }
    // m_busy is cleared on every path where the controller survives, including failures.
    m_busy = false;
    notify();
}

// Records a conflict upload row and an unresolved conflict row holding the local hash, then sets
// the conflict state. The remote version is kept for keepConflictCopy.
void ExternalEditController::recordConflict(const QString& uploadId, const QString& remoteVersion) {
    m_conflictRemoteVersion = remoteVersion;
    m_options.store->recordUpload({uploadId, m_session->id, m_session->baseVersion, std::nullopt,
                                   QStringLiteral("conflict"), m_session->sizeBytes,
                                   QStringLiteral("remote_version_changed")});
    m_options.store->recordConflict({QStringLiteral("office-conflict-%1").arg(nowMicros()), m_session->id,
                                     m_session->baseVersion, remoteVersion, m_session->currentHash,
                                     std::nullopt, QStringLiteral("unresolved")});
    store(m_session->copyWith(external_edit_state::conflict, nowMs()));
}

// A delay of 60 seconds, for example, schedules removal 60000 ms from now. When the id is unusable
// for a folder, nothing is scheduled.
void ExternalEditController::finishCache() {
    if (m_cleanupDelay.count() == 0) {
        removeCacheFolder();
        return;
    }
    const std::optional<QString> folder = cacheFolder();
    if (!folder) {
        return;
    }
    m_options.store->scheduleCleanup({QStringLiteral("cleanup-") + m_session->id, *folder,
                                      nowMs() + qint64(m_cleanupDelay.count()) * 1000});
}

// The edit has gone back by now: a cache that cannot be removed or scheduled is said, and the edit
// stays completed.
void ExternalEditController::finishCacheShowingFailure() {
    try {
        finishCache();
    } catch (...) {
        setError(std::current_exception());
    }
}

// Both the cache root and the session folder must be real folders, so removal never follows a
// link. A folder that does not exist is skipped silently.
void ExternalEditController::removeCacheFolder() {
    // Only ever a real folder directly inside the cache, whatever the stored id says.
    const std::optional<QString> folder = cacheFolder();
    if (!folder || !isRealFolder(m_options.store->cacheRoot()) || !isRealFolder(*folder)) {
        return;
    }
    if (!QDir(*folder).removeRecursively()) {
        throw std::runtime_error(QStringLiteral("Cannot remove %1.").arg(*folder).toStdString());
    }
}

// ---------------------------------------------------------------------------------------------------
// Answers to a conflict. Their failures show in the error text: a conflict copy that never arrived
// must not pass unnoticed.

QCoro::Task<> ExternalEditController::keepConflictCopy() {
    // The local copy is uploaded under a conflict name built from the file, this device's id and
    // today's ISO date. The conflict is then recorded as resolved, the session completes, and the
    // cache is finished.
    if (!m_session || m_busy) {
        co_return;
    }
    auto running = runFlagged(&ExternalEditController::m_busy, [this]() -> QCoro::Task<> {
        QPointer<ExternalEditController> self(this);
        const QString remotePath = externalEditConflictName(m_session->fileId, m_options.deviceId,
                                                            QDate::currentDate().toString(Qt::ISODate));
        auto uploading = m_options.peer.uploadConflictCopy(remotePath, m_session->localPath,
                                                           m_options.peerDeviceId, m_options.rootId);
        co_await std::move(uploading);
        if (!self) {
            co_return;
        }
        // When no remote version was recorded, the base version stands in as the remote side.
        m_options.store->recordConflict(
            {QStringLiteral("resolved-%1").arg(nowMicros()), m_session->id, m_session->baseVersion,
             m_conflictRemoteVersion.value_or(m_session->baseVersion), m_session->currentHash,
             QStringLiteral("conflict_copy"), QStringLiteral("resolved")});
        m_conflictRemoteVersion.reset();
        store(m_session->copyWith(external_edit_state::completed, nowMs()));
        finishCacheShowingFailure();
    });
    co_await std::move(running);
}

// The peer's current version replaces the cached copy, and local edits are lost. The probed
// version and the new hash become the baseline, so the session is ready and unchanged.
QCoro::Task<> ExternalEditController::downloadLatest() {
    if (!m_session || m_busy) {
        co_return;
    }
    auto running = runFlagged(&ExternalEditController::m_busy, [this]() -> QCoro::Task<> {
        QPointer<ExternalEditController> self(this);
        RemoteEntry entry = m_options.entry;
        auto probing = m_options.peer.probe(entry, m_options.peerDeviceId, m_options.rootId,
                                            m_session->id + QStringLiteral("-latest"));
        const RemoteTextMetadata probe = co_await std::move(probing);
        if (!self) {
            co_return;
        }
        auto downloading = m_options.peer.download(entry, m_options.peerDeviceId, m_options.rootId);
        const QString downloaded = co_await std::move(downloading);
        if (!self) {
            co_return;
        }
        replaceWithCopy(downloaded, m_session->localPath);
        if (QFileInfo::exists(downloaded)) {
            QFile::remove(downloaded);
        }
        const FileStatus status = statusOf(m_session->localPath);
        const QString hash = sha256OfFile(m_session->localPath);
        m_conflictRemoteVersion.reset();
        m_stable = true;
        store(m_session->copyWith(external_edit_state::ready, nowMs(),
                                  {.baseVersion = probe.fileVersion,
                                   .baselineHash = hash,
                                   .currentHash = hash,
                                   .modifiedAtMs = status.modifiedAtMs,
                                   .sizeBytes = status.size}));
    });
    co_await std::move(running);
}

// Leaves the conflict and returns to modified, keeping the local edits, so they can be uploaded
// again or resolved later.
QCoro::Task<> ExternalEditController::cancelConflict() {
    if (!m_session) {
        co_return;
    }
    m_error.reset();
    try {
        m_conflictRemoteVersion.reset();
        store(m_session->copyWith(external_edit_state::modified, nowMs()));
    } catch (...) {
        setError(std::current_exception());
    }
    notify();
}

// ---------------------------------------------------------------------------------------------------
// Encrypted cache

QCoro::Task<> ExternalEditController::protectCache() {
    // The plain copy is encrypted into the twin, and the twin's hash and size are recorded. Only
    // then is the plain copy removed, so one readable form always remains.
    if (!m_session || m_session->encrypted || m_busy) {
        co_return;
    }
    QPointer<ExternalEditController> self(this);
    m_error.reset();
    try {
        const QString twin = twinPath();
        ExternalEditCrypto cipher = crypto();
        auto encrypting = cipher.encrypt(m_session->localPath, twin);
        const ExternalEditCacheDigest digest = co_await std::move(encrypting);
        if (!self) {
            co_return;
        }
        // What was encrypted is recorded, so that unlocking can tell this document from any other.
        try {
            store(m_session->copyWith(
                external_edit_state::protectedCache, nowMs(),
                {.currentHash = digest.sha256, .encrypted = true, .sizeBytes = digest.size}));
        } catch (...) {
            // The digest could not be stored, so the twin could not be verified later; it is
            // removed and the plain copy stays.
            QFile::remove(twin);
            throw;
        }
        // A failed remove counts only when the file is still there.
        if (!QFile::remove(m_session->localPath) && QFileInfo::exists(m_session->localPath)) {
            throw std::runtime_error(
                QStringLiteral("Cannot remove the plain copy %1.").arg(m_session->localPath).toStdString());
        }
    } catch (...) {
        if (!self) {
            co_return;
        }
        setError(std::current_exception());
    }
    notify();
}

// Decrypts the twin back to the local path, checked against the recorded hash and size. It then
// removes the twin and takes the new size and time. Failures propagate to the caller, openExternal
// or unlockCache.
QCoro::Task<> ExternalEditController::unlockOrThrow() {
    if (!m_session || !m_session->encrypted) {
        co_return;
    }
    QPointer<ExternalEditController> self(this);
    const QString twin = twinPath();
    ExternalEditCrypto cipher = crypto();
    auto decrypting = cipher.decrypt(twin, m_session->localPath,
                                     ExternalEditCacheDigest{m_session->currentHash, m_session->sizeBytes});
    co_await std::move(decrypting);
    if (!self) {
        co_return;
    }
    QFile::remove(twin);
    const FileStatus status = statusOf(m_session->localPath);
    // The decrypted copy is taken as settled, so the next poll hashes only if it changes again.
    m_stable = true;
    store(m_session->copyWith(
        m_session->changed() ? external_edit_state::modified : external_edit_state::ready, nowMs(),
        {.encrypted = false, .modifiedAtMs = status.modifiedAtMs, .sizeBytes = status.size}));
}

// Unlocks the cache the same way opening does, but reports a failure as error text instead of
// throwing.
QCoro::Task<> ExternalEditController::unlockCache() {
    if (!m_session || !m_session->encrypted) {
        co_return;
    }
    QPointer<ExternalEditController> self(this);
    m_error.reset();
    try {
        auto unlocking = unlockOrThrow();
        co_await std::move(unlocking);
    } catch (...) {
        if (!self) {
            co_return;
        }
        setError(std::current_exception());
    }
    if (self) {
        notify();
    }
}

// The cache folder is removed before the state changes. If the removal throws, the session keeps
// its state and the error is shown.
QCoro::Task<> ExternalEditController::discard() {
    if (!m_session) {
        co_return;
    }
    m_error.reset();
    try {
        removeCacheFolder();
        store(m_session->copyWith(external_edit_state::discarded, nowMs()));
    } catch (...) {
        setError(std::current_exception());
    }
    notify();
}

}  // namespace pelmar

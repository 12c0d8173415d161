// The receiving ends of uploads and downloads and the names of staged and cached files.
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <memory>

#include "engine/support/file_modes.h"
#include "files/p2p_file_transfers.h"
#include "files/p2p_frames.h"
#include "peer/p2p_data_channel_service.h"
#include "peer/p2p_errors.h"

namespace pelmar {

namespace {

const QString kUploadChunkInvalid = QStringLiteral("업로드 청크 검증에 실패했습니다.");
const QString kUploadSizeMismatch = QStringLiteral("업로드 파일 크기가 원본과 일치하지 않습니다.");
const QString kUploadHashMismatch = QStringLiteral("업로드 전체 체크섬이 원본과 일치하지 않습니다.");
const QString kUploadCollision = QStringLiteral("대상 파일이 전송 중 생성되었습니다.");
const QString kDownloadChunkInvalid = QStringLiteral("다운로드 청크 검증에 실패했습니다.");
const QString kDownloadSizeMismatch = QStringLiteral("다운로드 크기가 원본과 일치하지 않습니다.");
const QString kDownloadHashMismatch = QStringLiteral("다운로드 전체 체크섬이 원본과 일치하지 않습니다.");

QString fileError(const QFile& file, const QString& what) {
    return QStringLiteral("%1 %2: %3").arg(what, file.fileName(), file.errorString());
}

void writeAll(QFile& file, const QByteArray& bytes) {
    // A short write counts as a failure. Callers advance their offset only after this returns, so
    // a failed chunk leaves the offset where it was.
    if (file.write(bytes) != bytes.size()) {
        throw P2pException(p2p_errors::kOperationFailed, fileError(file, QStringLiteral("Could not write")));
    }
}

}  // namespace

// Whole files are hashed before they are served and after they arrive, on the event loop: OpenSSL's
// digest uses the processor's SHA instructions and is many times faster than Qt's own, which held a
// 1 GiB transfer (and every other session) up for seconds at each end.
QString sha256HexOfFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw P2pException(p2p_errors::kOperationFailed, fileError(file, QStringLiteral("Could not read")));
    }
    // The deleter frees the context on every exit, including the throws inside the read loop.
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        throw P2pException(p2p_errors::kOperationFailed, QStringLiteral("SHA-256 is not available."));
    }
    // The file is read in 1 MiB blocks. An empty file leaves the loop at the first read and yields
    // the digest of no bytes.
    QByteArray block(1024 * 1024, Qt::Uninitialized);
    while (true) {
        const qint64 read = file.read(block.data(), block.size());
        if (read < 0) {
            throw P2pException(p2p_errors::kOperationFailed,
                               fileError(file, QStringLiteral("Could not read")));
        }
        if (read == 0) {
            break;
        }
        EVP_DigestUpdate(context.get(), block.constData(), size_t(read));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    // toHex gives lower-case text, so callers must compare against lower-case hex: 32 digest bytes
    // make 64 characters.
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(digest), int(length)).toHex());
}

// With an announced size of 100: a staged file of 40 bytes resumes at 40, one of 100 resumes at
// 100 so only the final checks remain, and one of 120 is deleted and restarts at 0.
qint64 resumableUploadOffset(const QString& file, qint64 size) {
    const QFileInfo info(file);
    if (!info.exists()) {
        return 0;
    }
    if (info.size() <= size) {
        return info.size();
    }
    QFile::remove(file);
    return 0;
}

QString safeManagedBackupSegment(const QString& text) {
    QString safe;
    safe.reserve(text.size());
    for (const QChar c : text) {
        // Code points below 0x20 are control characters. The rest are the characters Windows
        // refuses in names.
        const bool refused = c.unicode() < 0x20 || QStringLiteral("<>:\"/\\|?*").contains(c);
        safe.append(refused ? QChar(u'_') : c);
    }
    // The ".." step runs after the character step. "a/../b?" becomes "a_.._b_", then "a___b_". "
    // ...  " becomes "_." after replacing and trimming.
    safe.replace(QStringLiteral(".."), QStringLiteral("_"));
    return safe.trimmed();
}

bool renameWithoutReplacing(const QString& from, const QString& to) {
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(to);
    // RENAME_NOREPLACE makes the existence check and the move one kernel operation. Relative paths
    // resolve against the working directory (AT_FDCWD).
    if (::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    // EEXIST means something already stands at `to`; `from` is left where it was.
    if (errno == EEXIST) {
        return false;
    }
    // Only the codes for "not supported here" fall through to the link path; every other error is
    // thrown.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
        throw P2pException(
            p2p_errors::kOperationFailed,
            QStringLiteral("Could not move %1 to %2: %3").arg(from, to, qt_error_string(errno)));
    }
    // A file system without the no-replace rename: a hard link refuses an existing name just the same.
    if (::link(source.constData(), target.constData()) != 0) {
        // link also refuses an existing name with EEXIST. On success both names point at the same
        // file, and unlinking the source leaves it only at `to`.
        if (errno == EEXIST) {
            return false;
        }
        throw P2pException(
            p2p_errors::kOperationFailed,
            QStringLiteral("Could not move %1 to %2: %3").arg(from, to, qt_error_string(errno)));
    }
    ::unlink(source.constData());
    return true;
}

// ---------------------------------------------------------------------------------------------------
// Upload sink

P2pUploadSink::P2pUploadSink(QString id, QString connectionId, QJsonObject arguments, QString temporaryPath,
                             QString destinationPath, std::optional<QByteArray> fileKey, bool editMode,
                             qint64 size)
    : m_id(std::move(id)),
      m_connectionId(std::move(connectionId)),
      m_arguments(std::move(arguments)),
      m_temporaryPath(std::move(temporaryPath)),
      m_destinationPath(std::move(destinationPath)),
      m_fileKey(std::move(fileKey)),
      m_editMode(editMode),
      m_size(size) {}

P2pUploadSink::~P2pUploadSink() = default;

bool P2pUploadSink::hasResumeKey() const {
    return m_arguments.value(QStringLiteral("resumeKey")).isString();
}

// Only a request with a text "resumeKey" resumes. Without one the offset is 0, and Truncate
// discards any staged bytes. When resuming, Append makes writes continue at m_offset, which the
// peer's next chunk must name.
void P2pUploadSink::open() {
    const QString folder = QFileInfo(m_temporaryPath).absolutePath();
    if (!QDir().mkpath(folder)) {
        throw P2pException(p2p_errors::kOperationFailed, QStringLiteral("Could not create %1.").arg(folder));
    }
    m_offset = hasResumeKey() ? resumableUploadOffset(m_temporaryPath, m_size) : 0;
    m_file.setFileName(m_temporaryPath);
    const QIODevice::OpenMode mode =
        m_offset == 0 ? QIODevice::WriteOnly | QIODevice::Truncate : QIODevice::WriteOnly | QIODevice::Append;
    if (!m_file.open(mode)) {
        throw P2pException(p2p_errors::kOperationFailed, fileError(m_file, QStringLiteral("Could not open")));
    }
}

void P2pUploadSink::add(const QByteArray& bytes, qint64 checksum, qint64 offset) {
    // Bytes past the announced size are refused too: the peer must not fill this disk.
    if (offset != m_offset || qint64(frameCrc32(bytes)) != checksum || m_offset + bytes.size() > m_size) {
        throw P2pException(QStringLiteral("upload_chunk_invalid"), kUploadChunkInvalid);
    }
    writeAll(m_file, bytes);
    m_offset += bytes.size();
}

QString P2pUploadSink::finish() {
    if (m_file.isOpen()) {
        // The flush runs before the close so a pending write error is caught; the file is closed
        // either way.
        const bool flushed = m_file.flush();
        m_file.close();
        if (!flushed) {
            throw P2pException(p2p_errors::kOperationFailed,
                               fileError(m_file, QStringLiteral("Could not write")));
        }
    }
    // A size mismatch leaves the staged file on disk, so a resumable upload can continue from it
    // later.
    if (m_offset != m_size) {
        throw P2pException(QStringLiteral("upload_size_mismatch"), kUploadSizeMismatch);
    }
    if (sha256HexOfFile(m_temporaryPath) != m_arguments.value(QStringLiteral("sha256")).toString()) {
        // A hash mismatch deletes the staged file, so the next attempt starts again from 0.
        QFile::remove(m_temporaryPath);
        throw P2pException(QStringLiteral("upload_hash_mismatch"), kUploadHashMismatch);
    }
    // In edit mode the verified staged file is returned as it is; nothing is moved to the
    // destination.
    if (m_editMode) {
        return m_temporaryPath;
    }
    const QString folder = QFileInfo(m_destinationPath).absolutePath();
    if (!QDir().mkpath(folder)) {
        throw P2pException(p2p_errors::kOperationFailed, QStringLiteral("Could not create %1.").arg(folder));
    }
    // Checked and placed in one step: whatever appeared at the destination meanwhile stays untouched.
    if (!renameWithoutReplacing(m_temporaryPath, m_destinationPath)) {
        throw P2pException(QStringLiteral("upload_collision"), kUploadCollision);
    }
    return m_destinationPath;
}

void P2pUploadSink::abort() {
    if (m_file.isOpen()) {
        m_file.close();
    }
    // With a resume key the staged bytes stay for a later open of the same path; without one they
    // are deleted.
    if (!hasResumeKey() && QFileInfo::exists(m_temporaryPath)) {
        QFile::remove(m_temporaryPath);
    }
}

// ---------------------------------------------------------------------------------------------------
// Download sink

P2pDownloadSink::P2pDownloadSink(QString id, RemoteEntry entry, QString partPath, qint64 resumeOffset)
    : done(std::make_shared<P2pCompletion>()),
      m_id(std::move(id)),
      m_entry(std::move(entry)),
      m_partPath(std::move(partPath)),
      m_nextOffset(resumeOffset) {}

P2pDownloadSink::~P2pDownloadSink() = default;

void P2pDownloadSink::emitProgress(RemoteDownloadProgress::Stage stage) {
    if (progress) {
        // Until setMetadata runs, totalBytes is 0 and receivedBytes is the resume offset.
        progress(RemoteDownloadProgress{m_id, m_entry.relativePath, stage, m_nextOffset, m_size});
    }
}

void P2pDownloadSink::open() {
    m_file.setFileName(m_partPath);
    // Appending keeps what an earlier attempt stored; the resume offset is its length.
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::Append)) {
        throw P2pException(p2p_errors::kOperationFailed, fileError(m_file, QStringLiteral("Could not open")));
    }
    emitProgress(RemoteDownloadProgress::Stage::opened);
}

void P2pDownloadSink::setMetadata(qint64 size, const QString& sha256) {
    m_size = size;
    m_sha256 = sha256;
    emitProgress(RemoteDownloadProgress::Stage::metadata);
}

void P2pDownloadSink::add(const QByteArray& bytes, qint64 checksum, qint64 offset) {
    // The size is 0 before setMetadata, so any non-empty chunk arriving earlier fails the bound
    // check.
    if (offset != m_nextOffset || qint64(frameCrc32(bytes)) != checksum || m_nextOffset + bytes.size() > m_size) {
        throw P2pException(QStringLiteral("chunk_validation_failed"), kDownloadChunkInvalid);
    }
    writeAll(m_file, bytes);
    m_nextOffset += bytes.size();
    emitProgress(RemoteDownloadProgress::Stage::chunk);
}

void P2pDownloadSink::finish() {
    // Finishing is idempotent: a sink that already completed is left unchanged. Each failure below
    // goes through fail, which completes it once.
    if (done->isDone()) {
        return;
    }
    if (m_file.isOpen()) {
        const bool flushed = m_file.flush();
        m_file.close();
        if (!flushed) {
            fail(fileError(m_file, QStringLiteral("Could not write")));
            return;
        }
    }
    if (m_nextOffset != m_size) {
        // A size mismatch keeps the ".part" file, while a hash mismatch deletes it, so the next
        // attempt restarts from 0.
        fail(kDownloadSizeMismatch);  // the ".part" file stays for the next attempt
        return;
    }
    QString actual;
    try {
        actual = sha256HexOfFile(m_partPath);
    } catch (...) {
        fail(p2pErrorText(std::current_exception()));
        return;
    }
    if (actual != m_sha256) {
        QFile::remove(m_partPath);
        fail(kDownloadHashMismatch);
        return;
    }
    if (sharedMode) {
        // The mode is applied to the ".part" file before the rename, so the file appears under its
        // final name with that mode already set.
        file_modes::apply_shared_mode(QFile::encodeName(m_partPath).toStdString(), *sharedMode);
    }
    // Five characters are cut from the end: "/cache/abc.part" becomes "/cache/abc". An existing
    // file with that name is removed first.
    const QString final = m_partPath.chopped(int(QStringLiteral(".part").size()));
    if (QFileInfo::exists(final)) {
        QFile::remove(final);
    }
    if (::rename(QFile::encodeName(m_partPath).constData(), QFile::encodeName(final).constData()) != 0) {
        fail(QStringLiteral("Could not move %1 to %2: %3").arg(m_partPath, final, qt_error_string(errno)));
        return;
    }
    finalPath = final;
    emitProgress(RemoteDownloadProgress::Stage::complete);
    // finalPath is set before completion, so anything woken by `done` can read it.
    done->complete(true);
}

// The file is closed and "failed" progress is emitted on every call. Only the first failure is
// recorded in `failure` and completes `done`, so the first cause is the one kept.
void P2pDownloadSink::fail(const QString& message) {
    if (m_file.isOpen()) {
        m_file.close();
    }
    emitProgress(RemoteDownloadProgress::Stage::failed);
    if (!done->isDone()) {
        failure = std::make_exception_ptr(P2pException(QStringLiteral("download_failed"), message));
        done->complete(false);
    }
}

// ---------------------------------------------------------------------------------------------------
// Names

QString remoteDownloadVersionKey(const RemoteEntry& entry) {
    // The remote hash is used when present. Otherwise the key combines size and modification time,
    // e.g. "42:unknown" for a 42-byte file with no time, so any change in size or time gives a new
    // cache name.
    if (entry.hash) {
        return *entry.hash;
    }
    const QString time =
        entry.modifiedAt ? entry.modifiedAt->toQDateTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"))
                         : QStringLiteral("unknown");
    return QString::number(entry.size) + QLatin1Char(':') + time;
}

QString remoteDownloadCacheName(const QString& deviceId, const QString& rootId, const RemoteEntry& entry) {
    // NUL separators keep fields apart: device "ab" with root "c" gives a different text than
    // device "a" with root "bc".
    const QString text = deviceId + QChar(0) + rootId + QChar(0) + entry.relativePath + QChar(0) +
                         remoteDownloadVersionKey(entry);
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

QString uploadResumeKey(const QString& fileName, const QString& deviceId, const QString& relativeDirectory,
                        const std::optional<QString>& requestedKey, const QString& rootId,
                        const QString& sha256, qint64 size) {
    QString text = QStringLiteral("pelmar-upload-v1") + QChar(0);
    // A requested key of only white space trims to empty and counts as none, so the content fields
    // are used instead.
    const QString requested = requestedKey.value_or(QString()).trimmed();
    if (!requested.isEmpty()) {
        text += QStringLiteral("requested") + QChar(0) + requested;
    } else {
        QString folder = relativeDirectory;
        // Backslashes become slashes, so "a\b" and "a/b" give the same key.
        folder.replace(QLatin1Char('\\'), QLatin1Char('/'));
        text += QStringList{deviceId, rootId, folder, fileName, QString::number(size), sha256}.join(QChar(0));
    }
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

}  // namespace pelmar

// Whole files between devices: the receiving ends of uploads (on the answering side) and downloads
// (on the requesting side), the sending end of uploads, and the names that let an interrupted transfer
// continue from the bytes already held. Every chunk is checked against its offset, its CRC-32 and
// the announced size before it is written; the whole file against its SHA-256 before it is placed.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QJsonObject>
#include <QString>
#include <memory>
#include <optional>

#include "common/timestamp.h"
#include "bridge/remote_entry.h"

namespace pelmar {

class P2pCompletion;

// One event of the download-progress stream.
struct RemoteDownloadProgress {
    enum class Stage { opened, metadata, chunk, complete, failed };
    QString transferId;
    QString relativePath;
    Stage stage = Stage::opened;
    qint64 receivedBytes = 0;
    qint64 totalBytes = 0;  // 0 until the other device announced the size
};

// Lower-case hex SHA-256.
QString sha256HexOfFile(const QString& path);

// The receiving end of one upload on the answering side (its design name has a leading underscore,
// which C++ reserves).
class P2pUploadSink {
  public:
    P2pUploadSink(QString id, QString connectionId, QJsonObject arguments, QString temporaryPath,
                  QString destinationPath, std::optional<QByteArray> fileKey, bool editMode, qint64 size);
    ~P2pUploadSink();

    // Creates the staging folder, continues a staged file of the same resume key or starts afresh.
    void open();
    // Appends one verified chunk; "upload_chunk_invalid" for a wrong offset or checksum, or for bytes
    // that would reach past the announced size (nothing is written then).
    void add(const QByteArray& bytes, qint64 checksum, qint64 offset);
    // Checks size and SHA-256 and places the file; returns the final path.
    QString finish();
    // Closes the file; without a resume key the staged file is deleted.
    void abort();

    const QString& id() const { return m_id; }
    const QString& connectionId() const { return m_connectionId; }
    const QJsonObject& arguments() const { return m_arguments; }
    const std::optional<QByteArray>& fileKey() const { return m_fileKey; }
    qint64 offset() const { return m_offset; }
    qint64 size() const { return m_size; }
    bool editMode() const { return m_editMode; }
    const QString& temporaryPath() const { return m_temporaryPath; }

  private:
    bool hasResumeKey() const;

    QString m_id;
    QString m_connectionId;
    QJsonObject m_arguments;
    QString m_temporaryPath;
    QString m_destinationPath;
    std::optional<QByteArray> m_fileKey;
    bool m_editMode = false;
    qint64 m_size = 0;
    qint64 m_offset = 0;
    QFile m_file;
};

// Staged length to continue from: the file's length when it is at most `size`; a longer staged file
// is deleted and the upload starts over; none gives 0.
qint64 resumableUploadOffset(const QString& file, qint64 size);

// Peer-given names as one safe path segment: the characters Windows refuses in names and control
// characters become "_", then every ".." does, then surrounding white space goes.
QString safeManagedBackupSegment(const QString& text);

// Moves `from` to `to` unless something already stands at `to` (false then, `from` untouched).
bool renameWithoutReplacing(const QString& from, const QString& to);

// The receiving end of one download attempt on the requesting side.
class P2pDownloadSink {
  public:
    P2pDownloadSink(QString id, RemoteEntry entry, QString partPath, qint64 resumeOffset);
    ~P2pDownloadSink();

    void open();
    void setMetadata(qint64 size, const QString& sha256);
    // "chunk_validation_failed" for a wrong offset or checksum, or bytes past the announced size.
    void add(const QByteArray& bytes, qint64 checksum, qint64 offset);
    // Checks size and SHA-256 and moves the ".part" file to its final name; completes the sink.
    void finish();
    // Completes the sink with "download_failed" and the message, unless it completed already.
    void fail(const QString& message);

    const QString& id() const { return m_id; }
    const RemoteEntry& entry() const { return m_entry; }
    qint64 nextOffset() const { return m_nextOffset; }
    qint64 size() const { return m_size; }

    std::optional<QString> connectionId;
    std::optional<QByteArray> fileKey;
    // The serving device's "posixMode" of the file, applied to the finished file (file_modes.h).
    std::optional<int> sharedMode;
    const std::shared_ptr<P2pCompletion> done;
    // Set when `done` completed: the final path, or the failure.
    QString finalPath;
    std::exception_ptr failure;
    // Progress events go here.
    std::function<void(const RemoteDownloadProgress&)> progress;

  private:
    void emitProgress(RemoteDownloadProgress::Stage stage);
    void completeWith(std::exception_ptr error);

    QString m_id;
    RemoteEntry m_entry;
    QString m_partPath;
    qint64 m_nextOffset = 0;
    qint64 m_size = 0;
    QString m_sha256;
    QFile m_file;
};

// The sending end of one upload attempt.
struct P2pUploadSource {
    QString sha256;
    qint64 size = 0;
    QByteArray fileKey;
    std::optional<QString> connectionId;
    std::shared_ptr<P2pCompletion> ready;
    qint64 readyOffset = 0;
    std::shared_ptr<P2pCompletion> complete;
    QJsonObject result;
    std::exception_ptr failure;  // set with either completion failing
};

// The cache name of a remote file: hex SHA-256 of device, root, path and version key, NUL-joined.
QString remoteDownloadCacheName(const QString& deviceId, const QString& rootId, const RemoteEntry& entry);
// The entry's hash, else "<size>:<local modification time with milliseconds>" or "<size>:unknown".
QString remoteDownloadVersionKey(const RemoteEntry& entry);

// The resume key of an upload: hex SHA-256 of "pelmar-upload-v1", NUL, and either "requested", NUL and
// the trimmed requested key, or device, root, folder (with "/"), name, size and SHA-256, NUL-joined.
QString uploadResumeKey(const QString& fileName, const QString& deviceId, const QString& relativeDirectory,
                        const std::optional<QString>& requestedKey, const QString& rootId,
                        const QString& sha256, qint64 size);

}  // namespace pelmar

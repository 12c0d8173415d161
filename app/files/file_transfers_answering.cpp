// The answering side of whole-file transfers: files served to a requesting device or browser in
// sealed, checksummed chunks, and uploads received into a sink that checks every chunk, the size and
// the SHA-256 before the file is placed, within the share's limits.
#include "files/file_transfers.h"

#include <QCoroTimer>
#include <QPointer>
#include <QFile>
#include <QFileInfo>

#include "common/app_log.h"
#include "common/json_reader.h"
#include "common/ordered_json.h"
#include "engine/support/file_modes.h"
#include "files/desktop_p2p_file_provider.h"
#include "files/p2p_file_session.h"
#include "files/p2p_file_transfers.h"
#include "files/remote_file_protocol.h"
#include "peer/e2ee_key_manager.h"
#include "peer/p2p_data_channel_service.h"
#include "api/pelmar_api_client.h"
#include "api/pelmar_api_exception.h"

namespace pelmar {

namespace {

// Fixed English messages for error frames; the permission, scope, size and quota refusals send
// them without a code.
const QString kNoDownloadPermission = QStringLiteral("This connection does not have download permission.");
const QString kNoUploadPermission = QStringLiteral("This connection does not have upload permission.");
const QString kNoEditPermission = QStringLiteral("This connection does not have edit permission.");
const QString kFolderNotAuthorized = QStringLiteral("The requested folder is not authorized.");
const QString kExtensionRefused = QStringLiteral("This file extension is not allowed by the share.");
const QString kFileTooLarge = QStringLiteral("This file exceeds the share file size limit.");
const QString kQuotaExceeded = QStringLiteral("The share upload quota would be exceeded.");
const QString kSessionEnded = QStringLiteral("The remote connection ended before the file was sent.");
const QString kNegativeSize = QStringLiteral("The upload size must not be negative.");
const QString kNegativeOffset = QStringLiteral("The download offset must not be negative.");

// Inserted after peerArguments, so the session's own device id and replica flag replace any values
// the peer sent under these keys; only a same-account session that is not a web share may write a
// managed backup.
void addPeerKeys(QJsonObject& arguments, const LinkSession& session) {
    arguments.insert("_peer_device_id", session.peerDeviceId);
    arguments.insert("_allow_managed_replica", session.sameAccount && !session.webShare);
}

// Text after the last slash, or the whole path when it has none; used only as the name in transfer
// reports.
QString lastSegment(const QString& path) {
    return path.section(QLatin1Char('/'), -1);
}

// Gives the P2pException's code for error frames and reports; any other exception gives nullopt,
// so callers fall back to a default code or none.
std::optional<QString> codeOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const P2pException& e) {
        return e.code();
    } catch (...) {
        return std::nullopt;
    }
}

// Frames for a closed channel are dropped without error, so a peer that went away never makes a
// sender throw.
void send(const LinkSession& session, const OrderedJson& frame) {
    if (session.channelOpen()) {
        session.sendText(frame.toJson());
    }
}

// Keys go out in the order type, id, code (only when known), message.
void sendUploadError(const LinkSession& session, const QString& id, const std::optional<QString>& code,
                     const QString& message) {
    OrderedJson frame = OrderedJson::object({{"type", "upload_error"}, {"id", id}});
    if (code) {
        frame.insert("code", *code);
    }
    frame.insert("message", message);
    send(session, frame);
}

// Reporting is optional per session; without a callback nothing is recorded.
void report(const LinkSession& session, const QString& name, qint64 size, bool succeeded,
            std::optional<QString> code = std::nullopt) {
    if (session.reportTransfer) {
        session.reportTransfer(name, size, succeeded, code);
    }
}

}  // namespace

// Looks up the peer's public keys, scoped to the shared folder unless the root is a managed-backup
// root.
QCoro::Task<QJsonObject> FileTransfers::transferPeerKey(QString deviceId, QString rootId) {
    // The mobile-backup folder is no shared folder: its uploads use the whole device's grant.
    const std::optional<QString> folder =
        rootId.startsWith(QLatin1String("managed-backup:")) ? std::nullopt : std::optional<QString>(rootId);
    // Without a lookup no sealed transfer can start; the exception reaches the caller's catch and
    // becomes an error frame.
    if (!m_peerKeyLookup) {
        throw P2pException("device_key_unavailable", "This PC cannot look up another device's keys.");
    }
    auto lookingUp = m_peerKeyLookup(deviceId, folder);
    co_return co_await std::move(lookingUp);
}

// ---------------------------------------------------------------------------------------------------
// Downloads

QCoro::Task<> FileTransfers::handleDownloadRequest(LinkSessionPointer session, QJsonObject frame) {
    // Without a text id there is nothing to address an answer to, so the request throws instead of
    // answering.
    const QJsonValue idValue = frame.value("id");
    if (!idValue.isString()) {
        throw JsonTypeError(QStringLiteral("The download request has no text id."));
    }
    const QString id = idValue.toString();
    QJsonObject arguments = peerArguments(frame.value("arguments").toObject());
    // isP2pDownloadAllowed decides from the session's download and edit flags together with the
    // requested path and purpose; a refusal is a download_error frame, not an exception.
    if (!isP2pDownloadAllowed(session->canDownload, session->canEdit, json::optionalString(arguments, "path"),
                              json::optionalString(arguments, "purpose"))) {
        send(*session, OrderedJson::object(
                           {{"type", "download_error"}, {"id", id}, {"message", kNoDownloadPermission}}));
        co_return;
    }
    addPeerKeys(arguments, *session);
    // A scoped session may reach only its own root; a missing rootId compares unequal and is
    // refused.
    if (session->scope && arguments.value("rootId") != QJsonValue(*session->scope)) {
        send(*session, OrderedJson::object(
                           {{"type", "download_error"}, {"id", id}, {"message", kFolderNotAuthorized}}));
        co_return;
    }
    // Served on its own: the session's next frame is handled while the file goes out.
    serveDownload(session, id, arguments);
}

// Streams one file as a download_start header, download_chunk frames from the start offset, then
// download_end; any exception becomes a download_error frame and a failed report. `self` is
// checked after each await, since this object may be gone when the coroutine resumes.
QCoro::Task<> FileTransfers::serveDownload(LinkSessionPointer session, QString id, QJsonObject arguments) {
    QPointer<FileTransfers> self(this);
    const QString name = lastSegment(arguments.value("path").toString());
    try {
        if (!m_requests.provider()) {
            throw P2pException(p2p_errors::kOperationFailed, QStringLiteral("This PC does not serve files."));
        }
        const SyncCoreResolvedFile file = m_requests.provider()->resolveDownload(arguments);
        // The offset lets an interrupted download resume, and it is clamped to the file size; for
        // example size 100 with offset 150 starts at 100 and sends the header and end with no
        // chunks.
        const qint64 requested = json::optionalTruncatedNumber(arguments, "offset").value_or(0);
        if (requested < 0) {
            throw P2pException(QStringLiteral("invalid_offset"), kNegativeOffset);
        }
        const qint64 start = std::min(requested, file.size);
        // SHA-256 of the whole file, even when resuming, so the requester can check the joined
        // result.
        const QString sha256 = sha256HexOfFile(file.path);
        std::optional<QByteArray> fileKey;
        OrderedJson startFrame = OrderedJson::object({{"type", "download_start"},
                                                      {"id", id},
                                                      {"size", file.size},
                                                      {"hash", file.hash},
                                                      {"sha256", sha256},
                                                      {"offset", start}});
        // An owner-only or executable file says so, for the other device to keep; readers that do not
        // know the key pass over it.
        if (const std::optional<int> mode =
                file_modes::shared_mode(QFile::encodeName(file.path).toStdString())) {
            startFrame.insert("posixMode", *mode);
        }
        // Web-share sessions get plain Base64 chunks; any other peer gets a fresh file key for
        // this download, sealed to the peer's agreement key.
        if (!session->webShare) {
            auto lookingUp = transferPeerKey(session->peerDeviceId, arguments.value("rootId").toString());
            const QJsonObject peerKey = co_await std::move(lookingUp);
            if (!self) {
                co_return;
            }
            fileKey = E2eeKeyManager::newFileKey();
            // The context names this transfer id and direction; it travels in the header with the
            // envelope.
            const QString context = QStringLiteral("transfer:") + id + QStringLiteral(":download");
            const E2eeKeyEnvelope envelope = E2eeKeyManager::sealKey(
                *fileKey, context, json::requireString(peerKey, "agreementPublicKey"));
            startFrame.insert("e2ee", OrderedJson::object({{"required", true},
                                                           {"keyContext", context},
                                                           {"keyEnvelope", envelope.toJson()}}));
        }
        // The header goes out before the file is opened, so a read failure after it arrives as a
        // download_error following the start.
        send(*session, startFrame);
        QFile input(file.path);
        if (!input.open(QIODevice::ReadOnly) || !input.seek(start)) {
            throw P2pException(p2p_errors::kOperationFailed,
                               QStringLiteral("Could not read %1: %2").arg(file.path, input.errorString()));
        }
        qint64 position = start;
        // The loop stops when the file is sent, the session stops, or a read returns nothing, such
        // as a file that shrank after it was resolved.
        while (position < file.size && session->active()) {
            // Each read is at most kTransferChunkSize and never past the resolved size; with 10
            // bytes left it reads 10.
            const QByteArray clear =
                input.read(std::min(p2p_frames::kTransferChunkSize, file.size - position));
            if (clear.isEmpty()) {
                break;
            }
            // Offset, length and CRC-32 describe the clear bytes, not the sealed ones.
            OrderedJson chunk = OrderedJson::object({{"type", "download_chunk"},
                                                     {"id", id},
                                                     {"offset", position},
                                                     {"clearLength", qint64(clear.size())},
                                                     {"checksum", qint64(frameCrc32(clear))}});
            if (fileKey) {
                // Each chunk is sealed with the file key, its offset and the transfer id.
                const E2eeEncryptedChunk sealed = E2eeKeyManager::encryptChunk(clear, *fileKey, position, id);
                chunk.insert("encryptionVersion", 1);
                chunk.insert("algorithm", QString::fromLatin1(E2eeEncryptedChunk::kAlgorithm));
                chunk.insert("nonce", sealed.nonce);
                chunk.insert("mac", sealed.mac);
                chunk.insert("data", sealed.data);
            } else {
                chunk.insert("data", QString::fromLatin1(clear.toBase64()));
            }
            send(*session, chunk);
            // Backpressure: while the channel buffers more than the threshold, it waits in fixed
            // steps; a session without a bufferedAmount callback never waits.
            while (session->active() && session->bufferedAmount &&
                   session->bufferedAmount() > p2p_frames::kChannelBufferThreshold) {
                auto waiting = QCoro::sleepFor(p2p_frames::kTransferSenderWaitStep);
                co_await std::move(waiting);
            }
            if (!self) {
                co_return;
            }
            // Advances by the bytes actually read, which may be fewer than asked.
            position += clear.size();
        }
        input.close();
        // A channel that ended under the loop carried only part of the file: that is no success.
        if (!session->active() || !session->channelOpen()) {
            appLog(QStringLiteral("[P2P_TRANSFER] download cut short id=%1 sent=%2 size=%3")
                       .arg(id)
                       .arg(position)
                       .arg(file.size));
            report(*session, name, 0, false, p2p_errors::kConnectionInterrupted);
            co_return;
        }
        // Sent only after every chunk went out on a live channel; the report counts the full size
        // even when the download resumed from an offset.
        send(*session, OrderedJson::object({{"type", "download_end"}, {"id", id}}));
        report(*session, name, file.size, true);
    } catch (...) {
        // Taken before the `self` check, so the failure is still held when it is reported.
        const std::exception_ptr failure = std::current_exception();
        if (!self) {
            co_return;
        }
        send(*session, OrderedJson::object(
                           {{"type", "download_error"}, {"id", id}, {"message", p2pErrorText(failure)}}));
        report(*session, name, 0, false, codeOf(failure).value_or(QStringLiteral("download_failed")));
    }
}

// ---------------------------------------------------------------------------------------------------
// Uploads

QCoro::Task<> FileTransfers::handleUploadStart(LinkSessionPointer session, QJsonObject frame) {
    // Checks the start frame, permissions, limits and scope, opens a sink and answers upload_ready
    // with the offset to continue from; each refusal is an upload_error frame rather than an
    // exception.
    QPointer<FileTransfers> self(this);
    const QJsonValue idValue = frame.value("id");
    if (!idValue.isString()) {
        throw JsonTypeError(QStringLiteral("The upload has no text id."));
    }
    const QString id = idValue.toString();
    QJsonObject arguments = peerArguments(frame.value("arguments").toObject());
    // A malformed start gets no answer (the chain logs the failure).
    json::checkOptionalString(arguments, "mode");
    // These checks throw only on a wrong-typed field; a missing field passes.
    json::checkOptionalString(arguments, "fileName");
    json::checkOptionalNumber(arguments, "size");
    const std::optional<QString> mode = json::optionalString(arguments, "mode");
    // Edit modes need edit permission and every other mode upload permission; the refusal text
    // follows the permission that was needed.
    const P2pSharePermission needed = requiredSharePermissionForUploadMode(mode);
    if (!p2pSessionHasPermission(*session, needed)) {
        sendUploadError(*session, id, std::nullopt,
                        needed == P2pSharePermission::edit ? kNoEditPermission : kNoUploadPermission);
        co_return;
    }
    addPeerKeys(arguments, *session);
    const QString fileName = json::optionalString(arguments, "fileName").value_or(QString());
    // A missing size counts as 0 and so passes the size and quota limits below.
    const qint64 size = json::optionalTruncatedNumber(arguments, "size").value_or(0);
    if (size < 0) {
        sendUploadError(*session, id, std::nullopt, kNegativeSize);
        co_return;
    }
    // Extension, size and quota limits apply only to ordinary uploads; edit uploads are bounded by
    // the provider's per-mode limits instead.
    const bool editMode = DesktopP2pFileProvider::isEditUploadMode(mode);
    if (!editMode) {
        // The extension is the lowercased text after the last dot: "a.tar.GZ" gives "gz", and a
        // name without a dot gives an empty extension that must itself be listed. An empty list
        // allows every extension.
        const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
        const QString extension = dot < 0 ? QString() : fileName.mid(dot + 1).toLower();
        if (!session->allowedExtensions.isEmpty() && !session->allowedExtensions.contains(extension)) {
            sendUploadError(*session, id, std::nullopt, kExtensionRefused);
            co_return;
        }
        if (session->maxFileSizeBytes && *session->maxFileSizeBytes < size) {
            sendUploadError(*session, id, std::nullopt, kFileTooLarge);
            report(*session, fileName, size, false, QStringLiteral("file_size_limit"));
            co_return;
        }
        if (session->uploadQuotaBytes) {
            // Uploads still running on this connection count as well: two together must not pass it.
            qint64 running = 0;
            // Sums the announced sizes of the non-edit sinks open on this connection. Example:
            // quota 100, uploaded 40, one running upload of 30; a new 30 fits exactly, a new 31
            // makes 101 and is refused.
            for (const auto& sink : std::as_const(m_uploadSinks)) {
                if (sink->connectionId() == session->connectionId && !sink->editMode()) {
                    running += sink->size();
                }
            }
            if (*session->uploadQuotaBytes < size + *session->uploadedBytes + running) {
                sendUploadError(*session, id, std::nullopt, kQuotaExceeded);
                co_return;
            }
        }
    }
    // Checked after the limits, so an out-of-scope upload can be refused for a limit first.
    if (session->scope && arguments.value("rootId") != QJsonValue(*session->scope)) {
        sendUploadError(*session, id, std::nullopt, kFolderNotAuthorized);
        co_return;
    }
    try {
        std::optional<QByteArray> fileKey;
        // Every peer except a web share must send an e2ee block whose envelope this device's key
        // manager opens; a missing block or key manager fails the upload through the catch.
        if (!session->webShare) {
            const QJsonObject e2ee = json::requireObject(arguments, "e2ee");
            const QString context = json::requireString(e2ee, "keyContext");
            const E2eeKeyEnvelope envelope =
                E2eeKeyEnvelope::fromJson(json::requireObject(e2ee, "keyEnvelope"));
            if (!m_keyManager) {
                throw P2pException(p2p_errors::kOperationFailed,
                                   QString::fromLatin1(E2eeKeyManager::kIdentityUnavailable));
            }
            auto opening = m_keyManager->openKey(context, envelope);
            fileKey = co_await std::move(opening);
            if (!self) {
                co_return;
            }
        }
        if (!m_requests.provider()) {
            throw P2pException(p2p_errors::kOperationFailed, QStringLiteral("This PC does not serve files."));
        }
        // The provider chooses the paths by kind (backup, ordinary, edit), and its exceptions
        // become upload_error frames.
        const DesktopP2pFileProvider::UploadPaths paths = m_requests.provider()->prepareUpload(arguments);
        auto sink = std::make_shared<P2pUploadSink>(id, session->connectionId, arguments, paths.temporaryPath,
                                                    paths.destinationPath, fileKey, editMode, size);
        // Opened before it is registered, so a sink whose open throws never enters the table.
        sink->open();
        // A repeated start with the same id aborts the earlier sink, so each id has at most one
        // sink.
        if (const auto previous = m_uploadSinks.take(id)) {
            previous->abort();
        }
        m_uploadSinks.insert(id, sink);
        // The sink's offset tells the sender where to continue.
        send(*session,
             OrderedJson::object({{"type", "upload_ready"}, {"id", id}, {"offset", sink->offset()}}));
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        if (self) {
            sendUploadError(*session, id, codeOf(failure), p2pErrorText(failure));
        }
    }
}

// Chunks for an unknown id, or for a sink opened on another connection, are dropped silently, so
// one connection cannot feed another's upload.
void FileTransfers::handleUploadChunk(LinkSessionPointer session, const QJsonObject& frame) {
    const QString id = frame.value("id").toString();
    const std::shared_ptr<P2pUploadSink> sink = m_uploadSinks.value(id);
    if (!sink || sink->connectionId() != session->connectionId) {
        return;
    }
    try {
        const qint64 offset = json::requireTruncatedNumber(frame, "offset");
        QByteArray clear;
        // Web-share data is strict Base64 and any decoding error fails the chunk; other peers'
        // chunks are opened with the sink's file key, offset and id.
        if (session->webShare) {
            const auto decoded = QByteArray::fromBase64Encoding(json::requireString(frame, "data").toLatin1(),
                                                                QByteArray::AbortOnBase64DecodingErrors);
            if (!decoded) {
                throw FormatError(QStringLiteral("The chunk's data is not Base64."));
            }
            clear = decoded.decoded;
        } else {
            if (!sink->fileKey()) {
                throw P2pException(QStringLiteral("e2ee_key_missing"),
                                   QStringLiteral("Encrypted upload key is missing."));
            }
            clear = E2eeKeyManager::decryptChunk(json::requireTruncatedNumber(frame, "clearLength"),
                                                 *sink->fileKey(), frame, offset, id);
        }
        // Any failure in decoding, decrypting or adding ends the whole upload, not just this
        // chunk.
        sink->add(clear, json::requireTruncatedNumber(frame, "checksum"), offset);
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        // Removed before the abort and the error frame, so later chunks and the end frame for this
        // id are ignored.
        m_uploadSinks.remove(id);
        sink->abort();
        sendUploadError(*session, id, std::nullopt, p2pErrorText(failure));
    }
}

// Finishes the sink, lets the provider complete the upload, accounts its bytes against the quota
// and answers upload_complete; any failure aborts the sink and sends upload_error.
QCoro::Task<> FileTransfers::handleUploadEnd(LinkSessionPointer session, QJsonObject frame) {
    QPointer<FileTransfers> self(this);
    const QString id = frame.value("id").toString();
    const std::shared_ptr<P2pUploadSink> sink = m_uploadSinks.value(id);
    if (!sink || sink->connectionId() != session->connectionId) {
        co_return;
    }
    // Removed first, so a duplicate end frame or a late chunk finds nothing.
    m_uploadSinks.remove(id);
    const QJsonObject& arguments = sink->arguments();
    const QString fileName = arguments.value("fileName").toString();
    try {
        const QString finalPath = sink->finish();
        if (!m_requests.provider()) {
            throw P2pException(p2p_errors::kOperationFailed, QStringLiteral("This PC does not serve files."));
        }
        auto completing = m_requests.provider()->completeUpload(arguments, finalPath);
        const QJsonObject result = co_await std::move(completing);
        if (!self) {
            co_return;
        }
        // Only ordinary uploads count against the quota. Same-account, web-share and unscoped
        // sessions count locally; other scoped sessions are recorded with the server, whose
        // running total replaces the local one.
        if (!sink->editMode()) {
            if (session->sameAccount || session->webShare || !session->scope) {
                *session->uploadedBytes += sink->offset();
            } else {
                try {
                    auto recording = m_api.recordShareUpload(sink->offset(), *session->scope, m_deviceId, id,
                                                             session->peerDeviceId);
                    const qint64 total = co_await std::move(recording);
                    if (!self) {
                        co_return;
                    }
                    *session->uploadedBytes = total;
                } catch (...) {
                    // The server's own message is preferred when the failure is a
                    // PelmarApiException; otherwise the generic error text stays.
                    const std::exception_ptr failure = std::current_exception();
                    QString message = p2pErrorText(failure);
                    try {
                        std::rethrow_exception(failure);
                    } catch (const PelmarApiException& error) {
                        message = error.message();
                    } catch (...) {
                    }
                    // completeUpload has already run here, so only the placed file is taken back
                    // before the upload counts as failed.
                    if (QFileInfo::exists(finalPath)) {
                        QFile::remove(finalPath);
                    }
                    throw P2pException(
                        QStringLiteral("upload_accounting_failed"),
                        QStringLiteral("The server rejected shared-folder upload accounting: ") + message);
                }
            }
        }
        send(*session,
             OrderedJson::object({{"type", "upload_complete"}, {"id", id}, {"result", QJsonValue(result)}}));
        report(*session, fileName, sink->offset(), true);
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        // The sink is already out of the table, so the abort concerns only its files.
        sink->abort();
        if (!self) {
            co_return;
        }
        sendUploadError(*session, id, codeOf(failure), p2pErrorText(failure));
        // The failure report counts the bytes the sink had received, with "upload_failed" when the
        // failure carries no code.
        report(*session, fileName, sink->offset(), false,
               codeOf(failure).value_or(QStringLiteral("upload_failed")));
    }
}

}  // namespace pelmar

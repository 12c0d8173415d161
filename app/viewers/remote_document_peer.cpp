/*
 * Builds a RemoteDocumentPeer whose operations forward to the peer service behind a PeerFilesHold.
 * Six of them go to the media service and the download goes to the transfer service. Each closure
 * captures its own copy of the hold and resolves the service only when it is called, so the peer
 * can be copied freely and kept by the screen that uses it.
 */
#include "viewers/remote_document_peer.h"

#include "files/file_transfers.h"
#include "files/peer_files.h"
#include "files/remote_media.h"
#include "viewers/peer_files_hold.h"

namespace pelmar {

RemoteDocumentPeer RemoteDocumentPeer::of(const PeerFiles& files) {
    // Made once here and copied into each lambda below.
    const PeerFilesHold hold(files);
    RemoteDocumentPeer peer;
    peer.probe = [hold](bool canDownload, bool canPrint, RemoteEntry entry, QString deviceId, QString rootId,
                         QString sessionId) -> QCoro::Task<RemoteDocumentMetadata> {
        // The service is copied into the coroutine frame before the first suspension. A coroutine
        // lambda's captures live in the lambda object, not in its frame, while the by-value
        // arguments do live in the frame.
        const auto service = hold.media();
        auto probing = service->requestDocumentProbe(canDownload, canPrint, std::move(entry), std::move(deviceId),
                                                     std::move(rootId), std::move(sessionId));
        // The request is started before the await; its result or exception passes straight to the
        // caller.
        co_return co_await std::move(probing);
    };
    peer.startConversion = [hold](RemoteEntry entry, QString jobId, QString deviceId, QString rootId,
                                   QString sessionId) -> QCoro::Task<DocumentConversionStatus> {
        const auto service = hold.media();
        auto starting = service->startDocumentConversion(std::move(entry), std::move(jobId), std::move(deviceId),
                                                         std::move(rootId), std::move(sessionId));
        co_return co_await std::move(starting);
    };
    peer.conversionStatus = [hold](QString jobId, QString deviceId) -> QCoro::Task<DocumentConversionStatus> {
        const auto service = hold.media();
        auto asking = service->documentConversionStatus(std::move(jobId), std::move(deviceId));
        co_return co_await std::move(asking);
    };
    peer.cancelConversion = [hold](QString jobId, QString deviceId) -> QCoro::Task<> {
        const auto service = hold.media();
        auto cancelling = service->cancelDocumentConversion(std::move(jobId), std::move(deviceId));
        // Nothing is returned, but a failure still reaches the caller as an exception.
        co_await std::move(cancelling);
    };
    peer.range = [hold](RemoteEntry entry, qint64 length, qint64 offset, QString deviceId, QString rootId,
                         qint64 sequence, QString sessionId) -> QCoro::Task<MediaRangeResponse> {
        const auto service = hold.media();
        auto reading = service->requestDocumentRange(std::move(entry), length, offset, std::move(deviceId),
                                                     std::move(rootId), sequence, std::move(sessionId));
        co_return co_await std::move(reading);
    };
    peer.closeSession = [hold](QString deviceId, QString sessionId) -> QCoro::Task<> {
        const auto service = hold.media();
        auto closing = service->closeDocumentSession(std::move(deviceId), std::move(sessionId));
        co_await std::move(closing);
    };
    peer.download = [hold](RemoteEntry entry, QString deviceId, QString rootId) -> QCoro::Task<QString> {
        // The download goes through the transfer service, unlike every other call here.
        const auto service = hold.transfers();
        auto downloading = service->download(std::move(entry), std::move(deviceId), std::move(rootId));
        co_return co_await std::move(downloading);
    };
    return peer;
}

}  // namespace pelmar

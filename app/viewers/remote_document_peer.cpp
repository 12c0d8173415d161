#include "viewers/remote_document_peer.h"

#include "files/file_transfers.h"
#include "files/peer_files.h"
#include "files/remote_media.h"
#include "peer/p2p_errors.h"

namespace pelmar {
namespace {

// Held for the whole call, so the protocol outlives a request that is still running.
template <typename T>
std::function<std::shared_ptr<T>()> holderOf(const std::shared_ptr<T>& service) {
    const std::weak_ptr<T> weak = service;
    return [weak]() -> std::shared_ptr<T> {
        auto held = weak.lock();
        if (!held) {
            throw P2pException(QStringLiteral("peer_offline"), QStringLiteral("The peer service has stopped."));
        }
        return held;
    };
}

}  // namespace

RemoteDocumentPeer RemoteDocumentPeer::of(const PeerFiles& files) {
    const auto media = holderOf(files.media);
    const auto transfers = holderOf(files.transfers);
    RemoteDocumentPeer peer;
    peer.probe = [media](bool canDownload, bool canPrint, RemoteEntry entry, QString deviceId, QString rootId,
                         QString sessionId) -> QCoro::Task<RemoteDocumentMetadata> {
        const auto service = media();
        auto probing = service->requestDocumentProbe(canDownload, canPrint, std::move(entry), std::move(deviceId),
                                                     std::move(rootId), std::move(sessionId));
        co_return co_await std::move(probing);
    };
    peer.startConversion = [media](RemoteEntry entry, QString jobId, QString deviceId, QString rootId,
                                   QString sessionId) -> QCoro::Task<DocumentConversionStatus> {
        const auto service = media();
        auto starting = service->startDocumentConversion(std::move(entry), std::move(jobId), std::move(deviceId),
                                                         std::move(rootId), std::move(sessionId));
        co_return co_await std::move(starting);
    };
    peer.conversionStatus = [media](QString jobId, QString deviceId) -> QCoro::Task<DocumentConversionStatus> {
        const auto service = media();
        auto asking = service->documentConversionStatus(std::move(jobId), std::move(deviceId));
        co_return co_await std::move(asking);
    };
    peer.cancelConversion = [media](QString jobId, QString deviceId) -> QCoro::Task<> {
        const auto service = media();
        auto cancelling = service->cancelDocumentConversion(std::move(jobId), std::move(deviceId));
        co_await std::move(cancelling);
    };
    peer.range = [media](RemoteEntry entry, qint64 length, qint64 offset, QString deviceId, QString rootId,
                         qint64 sequence, QString sessionId) -> QCoro::Task<MediaRangeResponse> {
        const auto service = media();
        auto reading = service->requestDocumentRange(std::move(entry), length, offset, std::move(deviceId),
                                                     std::move(rootId), sequence, std::move(sessionId));
        co_return co_await std::move(reading);
    };
    peer.closeSession = [media](QString deviceId, QString sessionId) -> QCoro::Task<> {
        const auto service = media();
        auto closing = service->closeDocumentSession(std::move(deviceId), std::move(sessionId));
        co_await std::move(closing);
    };
    peer.download = [transfers](RemoteEntry entry, QString deviceId, QString rootId) -> QCoro::Task<QString> {
        const auto service = transfers();
        auto downloading = service->download(std::move(entry), std::move(deviceId), std::move(rootId));
        co_return co_await std::move(downloading);
    };
    return peer;
}

}  // namespace pelmar

/*
 * Builds the three file protocols of one link over the same frame table and session source. Custom
 * deleters chain their lifetimes: the request protocol's deleter holds the keep-alive, and the
 * transfers' and media's deleters hold the request protocol, which both use by reference. The
 * request protocol therefore outlives both, and the keep-alive outlives all three.
 */
#include "files/peer_files.h"

#include "files/file_transfers.h"
#include "files/remote_file_protocol.h"
#include "files/remote_media.h"

namespace pelmar {

PeerFiles PeerFiles::build(FrameHandlers& frames, LinkSessionSource sessions, PelmarApiClient& api,
                           QString deviceId, DesktopP2pFileProvider* provider, std::shared_ptr<void> keepAlive) {
    PeerFiles files;
    files.requests = std::shared_ptr<RemoteFileProtocol>(
        new RemoteFileProtocol(frames, std::move(sessions), provider),
        [keepAlive](RemoteFileProtocol* requests) { delete requests; });
    const std::shared_ptr<RemoteFileProtocol> requests = files.requests;
    files.transfers = std::shared_ptr<FileTransfers>(new FileTransfers(frames, *requests, api, std::move(deviceId)),
                                                     [requests](FileTransfers* transfers) { delete transfers; });
    files.media = std::shared_ptr<RemoteMedia>(new RemoteMedia(frames, *requests),
                                               [requests](RemoteMedia* media) { delete media; });
    return files;
}

}  // namespace pelmar

// The file protocols of one session above one peer link, built together: the remote file protocol
// (requests and their answers), the whole-file transfers and the media, document and text ranges.
// Each registers its frames in the link's table; screens and services take the one they use.
#pragma once

#include <QString>
#include <memory>

#include "peer/frame_handlers.h"
#include "peer/link_session.h"

namespace pelmar {

class DesktopP2pFileProvider;
class P2pDataChannelService;
class FileTransfers;
class PelmarApiClient;
class RemoteFileProtocol;
class RemoteMedia;

struct PeerFiles {
    std::shared_ptr<RemoteFileProtocol> requests;
    std::shared_ptr<FileTransfers> transfers;
    std::shared_ptr<RemoteMedia> media;
    // The link they run on, for what players ask of the connection itself (relay policy, the
    // transport's figures); none where the protocols run without a link (tests).
    std::shared_ptr<P2pDataChannelService> link;

    // Builds the three over `frames` and `sessions`. `keepAlive` (the provider's owner, say) lives
    // as long as any of them; `frames`, `api` and the provider must outlive the building call's
    // owner. A caller holding one of them keeps the request protocol it uses alive too.
    static PeerFiles build(FrameHandlers& frames, LinkSessionSource sessions, PelmarApiClient& api,
                           QString deviceId, DesktopP2pFileProvider* provider,
                           std::shared_ptr<void> keepAlive = nullptr);
};

}  // namespace pelmar

/*
 * Turns the weak references to the session's media and transfer protocols into strong ones for the
 * length of a call, throwing a peer-offline P2pException once the session has released them.
 */
#include "viewers/peer_files_hold.h"

#include "peer/p2p_errors.h"

namespace pelmar {
namespace {

template <typename T>
std::shared_ptr<T> held(const std::weak_ptr<T>& service) {
    auto kept = service.lock();
    if (!kept) {
        throw P2pException(p2p_errors::kPeerOffline, QStringLiteral("The peer service has stopped."));
    }
    return kept;
}

}  // namespace

PeerFilesHold::PeerFilesHold(const PeerFiles& files) : m_media(files.media), m_transfers(files.transfers) {}

std::shared_ptr<RemoteMedia> PeerFilesHold::media() const {
    return held(m_media);
}

std::shared_ptr<FileTransfers> PeerFilesHold::transfers() const {
    return held(m_transfers);
}

}  // namespace pelmar

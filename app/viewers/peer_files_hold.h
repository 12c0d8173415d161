// A page's hold on the protocols of the session it reads through: it keeps none of them alive by
// itself, and hands one out for the length of a call, so that a request still running keeps its
// protocol. Once the session has let them go, a call fails as "peer_offline".
#pragma once

#include <memory>

#include "files/peer_files.h"

namespace pelmar {

class PeerFilesHold {
  public:
    explicit PeerFilesHold(const PeerFiles& files);

    std::shared_ptr<RemoteMedia> media() const;
    std::shared_ptr<FileTransfers> transfers() const;

  private:
    std::weak_ptr<RemoteMedia> m_media;
    std::weak_ptr<FileTransfers> m_transfers;
};

}  // namespace pelmar

// The transfers of drags, drops and the shared folder browser over the session's peer service.
#pragma once

#include <functional>
#include <memory>

#include "files/peer_files.h"
#include "home/native_file_transfer.h"

namespace pelmar {

class DesktopSessionController;

// The session's real peer service, or none while the session runs without one.
PeerFiles sessionPeerFiles(const DesktopSessionController& controller);

// Reaches the peer service anew for every call, so that a service the session rebuilt (after a wake)
// is the one used; each call keeps the service it started on until it ends.
class P2pRemoteFileTransfers : public RemoteFileTransfers {
  public:
    using ServiceSource = std::function<PeerFiles()>;

    explicit P2pRemoteFileTransfers(ServiceSource source);

    QCoro::Task<QList<RemoteEntry>> listEntries(QString path, QString deviceId, bool recursive,
                                                QString rootId) override;
    // A plain download into the download cache.
    QCoro::Task<QString> download(RemoteEntry entry, QString deviceId, QString rootId) override;
    QCoro::Task<> upload(qint64 dateTakenMs, QString fileName, QString localPath, QString deviceId,
                         QString relativeDirectory, QString rootId) override;

  private:
    PeerFiles service() const;

    ServiceSource m_source;
};

}  // namespace pelmar

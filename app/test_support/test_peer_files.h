// One side of the file protocols without a peer link, for tests that join two sides with their own
// sessions: the frame table the protocols registered in, and the protocols themselves.
#pragma once

#include <QJsonObject>
#include <QString>

#include "files/file_transfers.h"
#include "files/peer_files.h"
#include "files/remote_file_protocol.h"
#include "files/remote_media.h"
#include "peer/frame_handlers.h"

namespace pelmar::testing {

struct TestPeerFiles {
    TestPeerFiles(PelmarApiClient& api, QString deviceId, DesktopP2pFileProvider* provider)
        : files(PeerFiles::build(frames, LinkSessionSource{}, api, std::move(deviceId), provider)) {}

    // One frame as the link would hand it on.
    QCoro::Task<> handle(LinkSessionPointer session, QJsonObject frame) {
        return frames.handle(std::move(session), std::move(frame));
    }
    // The connection ended, as the link reports a session that ended.
    void endConnection(const QString& connectionId, const P2pException& error) {
        LinkSession session;
        session.connectionId = connectionId;
        frames.endSession(session, error);
    }

    RemoteFileProtocol* requests() const { return files.requests.get(); }
    FileTransfers* transfers() const { return files.transfers.get(); }
    RemoteMedia* media() const { return files.media.get(); }

    FrameHandlers frames;
    PeerFiles files;
};

}  // namespace pelmar::testing

// The table through which the peer link hands each data-channel frame to the protocol that handles
// its type, and tells the protocols when a session ended. Each protocol registers its frame types
// and its clean-up when it is built; the link (or a test that joins two protocols without WebRTC)
// calls `handle` for every frame in the dispatcher's order and `endSession` once per session.
#pragma once

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>

#include <QCoroTask>

#include "peer/link_session.h"
#include "peer/p2p_errors.h"

namespace pelmar {

class FrameHandlers {
  public:
    using Handler = std::function<QCoro::Task<>(LinkSessionPointer session, QJsonObject frame)>;
    using SessionEndHandler = std::function<void(const LinkSession& session, const P2pException& error)>;

    // `handler` receives every frame of these types; a type has one handler, the last registered.
    void registerFrameHandler(const QStringList& types, Handler handler);
    // `handler` runs when a session ends, after those registered before it.
    void registerSessionEndHandler(SessionEndHandler handler);

    // One frame of an active session: its type's handler, whose failure is logged. Frames of an
    // inactive session and of a type nobody handles are ignored.
    QCoro::Task<> handle(LinkSessionPointer session, QJsonObject frame) const;
    // A session ended: requests, transfers and ranges that went out on it fail with `error`.
    void endSession(const LinkSession& session, const P2pException& error) const;

  private:
    QHash<QString, Handler> m_handlers;
    QList<SessionEndHandler> m_sessionEnds;
};

}  // namespace pelmar

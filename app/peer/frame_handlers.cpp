/*
 * Keeps the frame-type-to-handler table and the list of session-end callbacks, and dispatches to
 * them. Registration fills both before frames flow; handle then looks up one handler per frame,
 * and endSession calls every callback in registration order.
 */
#include "peer/frame_handlers.h"

#include "common/app_log.h"

namespace pelmar {

void FrameHandlers::registerFrameHandler(const QStringList& types, Handler handler) {
    for (const QString& type : types) {
        // QHash::insert replaces an earlier handler stored under the same type, which is why the
        // last registration wins.
        m_handlers.insert(type, handler);
    }
}

void FrameHandlers::registerSessionEndHandler(SessionEndHandler handler) {
    m_sessionEnds.append(std::move(handler));
}

QCoro::Task<> FrameHandlers::handle(LinkSessionPointer session, QJsonObject frame) const {
    if (!session || !session->active()) {
        co_return;
    }
    // A frame whose "type" is missing or not text gives an empty key, which finds no handler
    // unless one was registered for the empty type.
    const Handler handler = m_handlers.value(frame.value(QStringLiteral("type")).toString());
    if (!handler) {
        co_return;  // no protocol speaks this type
    }
    // The try covers both creating the task and awaiting it, so a throw before the handler's first
    // suspension is logged like a later one and never reaches the dispatcher.
    try {
        auto handling = handler(std::move(session), std::move(frame));
        co_await std::move(handling);
    } catch (...) {
        appLog(QStringLiteral("[P2P_MESSAGE] handler failed: ") + p2pErrorText(std::current_exception()));
    }
}

void FrameHandlers::endSession(const LinkSession& session, const P2pException& error) const {
    for (const SessionEndHandler& handler : m_sessionEnds) {
        handler(session, error);
    }
}

}  // namespace pelmar

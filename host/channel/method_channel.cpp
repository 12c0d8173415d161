/*
 * Routes in-process method calls between the host and the application through one process-wide
 * switchboard keyed by channel name, with a host slot and an application slot for each name.
 * Installing a handler stores only a weak pointer there and hands the strong one back in a
 * HandlerRegistration, so dropping that object silences the handler. Invoking looks the slot up
 * under the mutex and then calls the handler outside it. callHost turns error and not-implemented
 * replies into exceptions.
 */
#include "channel/method_channel.h"

#include <QHash>

#include <mutex>

namespace pelmar::channel {
namespace {

enum class Side { Host, Application };

struct Endpoints {
    std::weak_ptr<MethodHandler> host;
    std::weak_ptr<MethodHandler> application;
};

// The process-wide switchboard. It lives in this shared library so that the host program and the
// module it loads see the same one.
class Switchboard {
  public:
    static Switchboard& instance() {
        static Switchboard board;
        return board;
    }

    // An empty handler clears the slot and returns an inactive registration. Otherwise the new
    // handler replaces whatever was there, so the latest install on a name and side wins, and an
    // earlier registration's handler stops answering even while that registration is alive.
    HandlerRegistration install(const QString& name, Side side, MethodHandler handler) {
        if (!handler) {
            std::lock_guard lock(m_mutex);
            slot(name, side).reset();
            return {};
        }
        // Built before the lock is taken, so the mutex is not held while the handler is moved to
        // the heap.
        auto shared = std::make_shared<MethodHandler>(std::move(handler));
        std::lock_guard lock(m_mutex);
        slot(name, side) = shared;
        return HandlerRegistration(shared);
    }

    std::shared_ptr<MethodHandler> find(const QString& name, Side side) {
        std::lock_guard lock(m_mutex);
        // lock() yields null once the registration has been destroyed, and invoke reports that as
        // not implemented.
        return slot(name, side).lock();
    }

  private:
    std::weak_ptr<MethodHandler>& slot(const QString& name, Side side) {
        // operator[] creates an empty Endpoints for a name not seen yet, and both of its slots
        // start expired.
        Endpoints& endpoints = m_channels[name];
        return side == Side::Host ? endpoints.host : endpoints.application;
    }

    std::mutex m_mutex;
    QHash<QString, Endpoints> m_channels;
};

MethodReply invoke(const QString& name, Side side, const QString& method, const QVariant& arguments) {
    // The handler is held for the whole call: it may replace or drop its own registration (the
    // host's "exitApplication" closes the window that owns it) without pulling itself away.
    std::shared_ptr<MethodHandler> handler = Switchboard::instance().find(name, side);
    if (!handler) {
        return MethodReply::notImplemented();
    }
    return (*handler)(MethodCall{method, arguments});
}

}  // namespace

// what() carries "code: message", while code() and message() keep the two parts separate.
ChannelCallError::ChannelCallError(QString code, QString message)
    : std::runtime_error((code + QStringLiteral(": ") + message).toStdString()),
      m_code(std::move(code)),
      m_message(std::move(message)) {}

ChannelNotImplementedError::ChannelNotImplementedError(const QString& channel, const QString& method)
    : std::runtime_error(QStringLiteral("No implementation found for method %1 on channel %2")
                             .arg(method, channel)
                             .toStdString()),
      m_method(method) {}

MethodChannel::MethodChannel(QString name) : m_name(std::move(name)) {}

HandlerRegistration MethodChannel::setHostHandler(MethodHandler handler) const {
    return Switchboard::instance().install(m_name, Side::Host, std::move(handler));
}

HandlerRegistration MethodChannel::setApplicationHandler(MethodHandler handler) const {
    return Switchboard::instance().install(m_name, Side::Application, std::move(handler));
}

MethodReply MethodChannel::invokeHost(const QString& method, const QVariant& arguments) const {
    return invoke(m_name, Side::Host, method, arguments);
}

MethodReply MethodChannel::invokeApplication(const QString& method, const QVariant& arguments) const {
    return invoke(m_name, Side::Application, method, arguments);
}

QVariant MethodChannel::callHost(const QString& method, const QVariant& arguments) const {
    MethodReply reply = invokeHost(method, arguments);
    switch (reply.kind()) {
        case MethodReply::Kind::Success:
            return reply.value();
        case MethodReply::Kind::Error:
            throw ChannelCallError(reply.errorCode(), reply.errorMessage());
        case MethodReply::Kind::NotImplemented:
            break;
    }
    throw ChannelNotImplementedError(m_name, method);
}

}  // namespace pelmar::channel

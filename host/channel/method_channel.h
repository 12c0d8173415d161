// The channel between the host program and the application module.
//
// Both sides live in one process: a call is a method name plus one QVariant argument, and the side
// that answers does so before the call returns. Values are the standard codec's set: null, bool,
// int, qint64, double, QString, QByteArray, QVariantList and QVariantMap. A `MethodChannel` is a
// light handle: every handle with the same name reaches the same two handlers, so a caller may make
// a fresh handle for each call or keep one.
#pragma once

#include <QString>
#include <QVariant>

#include <functional>
#include <memory>
#include <stdexcept>

namespace pelmar::channel {

// The one channel that the host program answers.
inline constexpr char kHostChannelName[] = "dev.vora.pelmar/windows";

struct MethodCall {
    QString method;
    QVariant arguments;
};

// A success value (null included), an error (snake_case code and one English sentence) or the
// answer that the method does not exist.
class MethodReply {
  public:
    enum class Kind { Success, Error, NotImplemented };

    static MethodReply success(QVariant value = {}) {
        return MethodReply(Kind::Success, std::move(value), {}, {});
    }
    static MethodReply error(QString code, QString message) {
        return MethodReply(Kind::Error, {}, std::move(code), std::move(message));
    }
    static MethodReply notImplemented() { return MethodReply(Kind::NotImplemented, {}, {}, {}); }

    Kind kind() const { return m_kind; }
    bool isSuccess() const { return m_kind == Kind::Success; }
    const QVariant& value() const { return m_value; }
    const QString& errorCode() const { return m_code; }
    const QString& errorMessage() const { return m_message; }

  private:
    MethodReply(Kind kind, QVariant value, QString code, QString message)
        : m_kind(kind), m_value(std::move(value)), m_code(std::move(code)), m_message(std::move(message)) {}

    Kind m_kind;
    QVariant m_value;
    QString m_code;
    QString m_message;
};

// An error reply, raised to the caller by `MethodChannel::call*`.
class ChannelCallError : public std::runtime_error {
  public:
    ChannelCallError(QString code, QString message);
    const QString& code() const noexcept { return m_code; }
    const QString& message() const noexcept { return m_message; }

  private:
    QString m_code;
    QString m_message;
};

// The other side has no handler, or its handler does not know the method.
class ChannelNotImplementedError : public std::runtime_error {
  public:
    ChannelNotImplementedError(const QString& channel, const QString& method);
    const QString& method() const noexcept { return m_method; }

  private:
    QString m_method;
};

using MethodHandler = std::function<MethodReply(const MethodCall&)>;

// Keeps a handler installed. The channel holds the handler only weakly: when the registration is
// destroyed the handler stops answering (unless a newer one has replaced it already), and a call
// that is running keeps its handler alive until it returns.
class HandlerRegistration {
  public:
    HandlerRegistration() = default;
    explicit HandlerRegistration(std::shared_ptr<MethodHandler> handler) : m_handler(std::move(handler)) {}
    bool isActive() const { return m_handler != nullptr; }

  private:
    std::shared_ptr<MethodHandler> m_handler;
};

class MethodChannel {
  public:
    explicit MethodChannel(QString name);

    const QString& name() const { return m_name; }

    // The host program answers the application's calls; the application answers the host's.
    [[nodiscard]] HandlerRegistration setHostHandler(MethodHandler handler) const;
    [[nodiscard]] HandlerRegistration setApplicationHandler(MethodHandler handler) const;

    // One call, answered before it returns; not-implemented when that side has no handler.
    MethodReply invokeHost(const QString& method, const QVariant& arguments = {}) const;
    MethodReply invokeApplication(const QString& method, const QVariant& arguments = {}) const;

    // As invokeHost, but an error reply throws `ChannelCallError` and a not-implemented reply
    // throws `ChannelNotImplementedError`.
    QVariant callHost(const QString& method, const QVariant& arguments = {}) const;

  private:
    QString m_name;
};

}  // namespace pelmar::channel

// The in-process channel: who answers, when nobody does, and how errors reach the caller.
#include "channel/method_channel.h"

#include <gtest/gtest.h>

#include <optional>

namespace pelmar::channel {
namespace {

// The host handler answers "method:arguments". A second MethodChannel object with the same name
// reaches it, while a different name gets NotImplemented.
TEST(MethodChannel, HandlesWithTheSameNameReachTheSameHandlersAndOtherNamesDoNot) {
    const MethodChannel host(QStringLiteral("test.channel/same"));
    const auto registration = host.setHostHandler([](const MethodCall& call) {
        return MethodReply::success(call.method + u':' + call.arguments.toString());
    });

    // callHost returns the reply's value directly. The next test shows that it throws on error and
    // NotImplemented replies.
    EXPECT_EQ(MethodChannel(QStringLiteral("test.channel/same")).callHost(QStringLiteral("echo"), 5),
              QVariant(QStringLiteral("echo:5")));
    EXPECT_EQ(MethodChannel(QStringLiteral("test.channel/other")).invokeHost(QStringLiteral("echo")).kind(),
              MethodReply::Kind::NotImplemented);
    // The application's side is a separate endpoint of the same channel.
    EXPECT_EQ(host.invokeApplication(QStringLiteral("echo")).kind(), MethodReply::Kind::NotImplemented);
}

// callHost turns an error reply into ChannelCallError, carrying code and message, and a
// NotImplemented reply into ChannelNotImplementedError, carrying the method name. invokeHost
// returns these replies instead.
TEST(MethodChannel, ErrorsAndMissingMethodsReachTheCallerAsExceptions) {
    const MethodChannel channel(QStringLiteral("test.channel/errors"));
    const auto registration = channel.setHostHandler([](const MethodCall& call) {
        if (call.method == QLatin1String("fails")) {
            return MethodReply::error(QStringLiteral("open_failed"), QStringLiteral("No application."));
        }
        return MethodReply::notImplemented();
    });

    try {
        channel.callHost(QStringLiteral("fails"));
        FAIL() << "no exception";
    } catch (const ChannelCallError& error) {
        EXPECT_EQ(error.code(), QStringLiteral("open_failed"));
        EXPECT_EQ(error.message(), QStringLiteral("No application."));
    }
    try {
        channel.callHost(QStringLiteral("unknown"));
        FAIL() << "no exception";
    } catch (const ChannelNotImplementedError& error) {
        EXPECT_EQ(error.method(), QStringLiteral("unknown"));
    }
}

TEST(MethodChannel, AHandlerAnswersWhileItsRegistrationLivesAndANewerOneWins) {
    const MethodChannel channel(QStringLiteral("test.channel/lifetime"));
    // answer(n) builds a handler that ignores the call and succeeds with n, so the reply shows
    // which registration answered.
    const auto answer = [](int n) { return [n](const MethodCall&) { return MethodReply::success(n); }; };
    std::optional<HandlerRegistration> first = channel.setApplicationHandler(answer(1));
    EXPECT_EQ(channel.invokeApplication(QStringLiteral("x")).value(), QVariant(1));

    // Registering again replaces the first handler while the first registration object still
    // lives.
    std::optional<HandlerRegistration> second = channel.setApplicationHandler(answer(2));
    first.reset();  // the older registration going away leaves the newer one in place
    EXPECT_EQ(channel.invokeApplication(QStringLiteral("x")).value(), QVariant(2));

    // With no live registration, calls fall back to NotImplemented rather than to an older
    // handler.
    second.reset();
    EXPECT_EQ(channel.invokeApplication(QStringLiteral("x")).kind(), MethodReply::Kind::NotImplemented);
}

TEST(MethodChannel, AHandlerThatRemovesItselfDuringTheCallStillAnswers) {
    const MethodChannel channel(QStringLiteral("test.channel/self-removal"));
    auto registration = std::make_unique<HandlerRegistration>();
    const QString captured = QStringLiteral("still here");
    *registration = channel.setHostHandler([&registration, captured](const MethodCall&) {
        registration.reset();  // as "exitApplication" does when it ends the window that owns it
        return MethodReply::success(captured);
    });
    EXPECT_EQ(channel.invokeHost(QStringLiteral("exit")).value(), QVariant(captured));
    // The registration is gone after the first call, so the second one finds no handler.
    EXPECT_EQ(channel.invokeHost(QStringLiteral("exit")).kind(), MethodReply::Kind::NotImplemented);
}

}  // namespace
}  // namespace pelmar::channel

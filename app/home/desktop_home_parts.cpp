/*
 * Implements the home window's shared helpers as thin forwards. Texts come from the current
 * AppStrings or from a fresh English one, symbols from the application style, and folder paths
 * from the session controller's normalization. failureOf awaits a piece of work and turns what it
 * throws into the text a failure shows.
 */
#include "home/desktop_home_parts.h"

#include <QApplication>

#include "api/pelmar_api_exception.h"
#include "channel/method_channel.h"
#include "l10n/app_strings.h"
#include "session/desktop_session_controller.h"

namespace pelmar::home_parts {

QString localized(const char* key) {
    return AppStrings::current().text(QString::fromLatin1(key));
}

QString localized(const char* key, const QHash<QString, QString>& values) {
    return AppStrings::current().text(QString::fromLatin1(key), values);
}

QString english(const char* key) {
    return AppStrings(QStringLiteral("en")).text(QString::fromLatin1(key));
}

QIcon standardIcon(QStyle::StandardPixmap pixmap) {
    return QApplication::style()->standardIcon(pixmap);
}

QString failureText(const std::exception& error) {
    // The application's own API errors are checked first, so they show their message rather than
    // what(). Any other std::exception falls back to its UTF-8 what() text.
    if (const auto* api = dynamic_cast<const PelmarApiException*>(&error)) {
        return api->message();
    }
    // The host program's refusal: its message, not its code.
    if (const auto* host = dynamic_cast<const channel::ChannelCallError*>(&error)) {
        return host->message();
    }
    return QString::fromUtf8(error.what());
}

QString normalized(const QString& path) {
    return DesktopSessionController::normalizedDesktopPath(path);
}

// Only std::exception and its subclasses are caught here; a successful run gives std::nullopt.
QCoro::Task<std::optional<QString>> failureOf(QCoro::Task<> work) {
    std::optional<QString> failure;
    try {
        co_await std::move(work);
    } catch (const std::exception& error) {
        failure = failureText(error);
    }
    co_return failure;
}

}  // namespace pelmar::home_parts

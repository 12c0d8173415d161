/*
 * Provides helpers shared by the settings pages: a failure's text, keyed and literal texts through
 * AppStrings::current(), an auto-raised symbol button, and a yes-or-no question built on
 * askSyncPageQuestion.
 */
#include "settings/settings_parts.h"

#include <QToolButton>

#include "api/pelmar_api_exception.h"
#include "l10n/app_strings.h"
#include "sync/sync_root_page_parts.h"

namespace pelmar {

// A PelmarApiException gives its message. Any other exception gives its what(), read as UTF-8.
QString settingsFailureText(const std::exception& error) {
    if (const auto* api = dynamic_cast<const PelmarApiException*>(&error)) {
        return api->message();
    }
    return QString::fromUtf8(error.what());
}

QString settingsText(const char* key, const QHash<QString, QString>& values) {
    return AppStrings::current().text(QString::fromUtf8(key), values);
}

QString settingsLiteral(const QString& text) {
    return AppStrings::current().literal(text);
}

// The icon comes from the button's own style, and the tooltip is the only text shown.
QToolButton* settingsSymbolButton(const QString& objectName, QStyle::StandardPixmap symbol, const QString& tooltip) {
    auto* button = new QToolButton;
    button->setObjectName(objectName);
    button->setAutoRaise(true);
    button->setIcon(button->style()->standardIcon(symbol));
    button->setToolTip(tooltip);
    return button;
}

// Offers one emphasised choice whose key is "yes". Any other answer, including none when the
// dialog is closed, yields false.
QCoro::Task<bool> askSettingsQuestion(QWidget* parent, QString objectName, QString title, QString text,
                                      QString noLabel, QString yesLabel) {
    QCoro::Task<std::optional<QString>> asking = askSyncPageQuestion(
        parent, std::move(objectName), std::move(title), std::move(text), std::move(noLabel),
        {{QStringLiteral("yes"), std::move(yesLabel), QStringLiteral("yes"), true}});
    const std::optional<QString> answer = co_await std::move(asking);
    co_return answer == QStringLiteral("yes");
}

}  // namespace pelmar

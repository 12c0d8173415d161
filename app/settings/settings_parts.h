// What the device, NAS and settings pages share: the text of a failure, keyed and literal texts in
// the interface language, symbol buttons and a question dialog that answers yes or no.
#pragma once

#include <QCoroTask>
#include <QHash>
#include <QString>
#include <QStyle>
#include <exception>

class QToolButton;
class QWidget;

namespace pelmar {

// A server or peer error's message, any other failure's own text.
QString settingsFailureText(const std::exception& error);

// The table text of `key` with its slots filled, in the interface language.
QString settingsText(const char* key, const QHash<QString, QString>& values = {});
// An English literal shown in the interface language where the tables know it.
QString settingsLiteral(const QString& text);

QToolButton* settingsSymbolButton(const QString& objectName, QStyle::StandardPixmap symbol, const QString& tooltip);

// Asks in a window-modal dialog named `objectName`; true only when the user pressed its emphasised
// button, named "yes". Closing the dialog or its cancel button ("dialogCancel") answers false.
QCoro::Task<bool> askSettingsQuestion(QWidget* parent, QString objectName, QString title, QString text,
                                      QString noLabel, QString yesLabel);

}  // namespace pelmar

// Pieces the home window's files share: its texts in the interface language and in English, its
// symbols, the text a failure shows, the comparable form of a folder path, and the awaiting of work
// whose failure the window shows.
#pragma once

#include <QCoroTask>
#include <QHash>
#include <QIcon>
#include <QString>
#include <QStyle>
#include <exception>
#include <optional>

namespace pelmar::home_parts {

// The key's text in the interface language.
QString localized(const char* key);
// The key's text in the interface language with its placeholders filled.
QString localized(const char* key, const QHash<QString, QString>& values);
// The key's English text.
QString english(const char* key);

QIcon standardIcon(QStyle::StandardPixmap pixmap);

// The text a failure shows: the message of the application's own errors, else the error's text.
QString failureText(const std::exception& error);

// A folder path in the form two paths of one folder share.
QString normalized(const QString& path);

// Awaits `work`; the text of its failure, none when it succeeded.
QCoro::Task<std::optional<QString>> failureOf(QCoro::Task<> work);

}  // namespace pelmar::home_parts

// Strict readers for the JSON objects that the account server and the peers send.
//
// Every record reader goes through these helpers so that a missing key or a value of the wrong JSON
// type fails the same way everywhere: `JsonTypeError` for a missing or mistyped value, `FormatError`
// for a text that is not what it claims to be (a date-time that does not parse, malformed UTF-8).
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>
#include <stdexcept>

#include "common/timestamp.h"

namespace pelmar {

// A required value is missing or has the wrong JSON type.
class JsonTypeError : public std::runtime_error {
  public:
    explicit JsonTypeError(const QString& message) : std::runtime_error(message.toStdString()) {}
};

// A value has the right type but not a readable form.
class FormatError : public std::runtime_error {
  public:
    explicit FormatError(const QString& message) : std::runtime_error(message.toStdString()) {}
};

namespace json {

// Absent keys and JSON null count as "not given" for the optional readers.
bool isAbsent(const QJsonValue& value);

// The JSON parser keeps integral numbers as 64-bit integers and everything else as a double.
bool isInteger(const QJsonValue& value);

QJsonObject requireObject(const QJsonObject& object, const QString& key);
std::optional<QJsonObject> optionalObject(const QJsonObject& object, const QString& key);

QString requireString(const QJsonObject& object, const QString& key);
std::optional<QString> optionalString(const QJsonObject& object, const QString& key);

bool requireBool(const QJsonObject& object, const QString& key);
// Absent or null gives `fallback`; any other non-boolean value fails.
bool optionalBool(const QJsonObject& object, const QString& key, bool fallback);

// A JSON number without a fractional part.
qint64 requireInteger(const QJsonObject& object, const QString& key);
std::optional<qint64> optionalInteger(const QJsonObject& object, const QString& key);

// Any JSON number, truncated toward zero.
qint64 requireTruncatedNumber(const QJsonObject& object, const QString& key);
std::optional<qint64> optionalTruncatedNumber(const QJsonObject& object, const QString& key);
// A number or null/absent, checked for its kind although the caller keeps nothing.
void checkOptionalNumber(const QJsonObject& object, const QString& key);
void checkOptionalString(const QJsonObject& object, const QString& key);

// An ISO-8601 date-time text; a text that does not parse is a `FormatError`.
Timestamp requireDateTime(const QJsonObject& object, const QString& key);
std::optional<Timestamp> optionalDateTime(const QJsonObject& object, const QString& key);
Timestamp parseDateTime(const QString& text, const QString& key);

// A list whose every item is a text.
QStringList requireStringList(const QJsonObject& object, const QString& key);
// Absent or null gives an empty list.
QStringList optionalStringList(const QJsonObject& object, const QString& key);

// A list whose every item is an object.
QList<QJsonObject> requireObjectList(const QJsonObject& object, const QString& key);
// Absent or null gives an empty list.
QList<QJsonObject> optionalObjectList(const QJsonObject& object, const QString& key);

// Reads every item with `reader`; the first item that fails fails the whole list.
template <typename Reader>
auto readList(const QList<QJsonObject>& items, Reader reader) {
    QList<decltype(reader(QJsonObject{}))> result;
    result.reserve(items.size());
    for (const QJsonObject& item : items) {
        result.append(reader(item));
    }
    return result;
}

}  // namespace json
}  // namespace pelmar

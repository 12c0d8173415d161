/*
 * Reads typed values out of JSON objects by key and throws JsonTypeError naming the key and the
 * expected kind when a value is missing or of the wrong kind. The require readers go through
 * present, which treats an absent key and JSON null alike as missing. For those the optional
 * readers return none, a fallback or an empty list, and otherwise apply the same type check.
 * Date-time readers read a text first and then parse it, so a wrong kind is a JsonTypeError and an
 * unreadable text a FormatError.
 */
#include "common/json_reader.h"

#include <QVariant>
#include <cmath>

namespace pelmar::json {
namespace {

// The message names the key and the expected kind, for example Expected an integer at "size".
[[noreturn]] void fail(const QString& key, const char* expected) {
    throw JsonTypeError(QStringLiteral("Expected %1 at \"%2\".").arg(QLatin1String(expected), key));
}

// Both an absent key and JSON null fail here, so null never satisfies a required key.
QJsonValue present(const QJsonObject& object, const QString& key, const char* expected) {
    QJsonValue value = object.value(key);
    if (isAbsent(value)) {
        fail(key, expected);
    }
    return value;
}

// Integral numbers are returned as they are held; only other numbers go through a double, so a
// large integer loses no digits to rounding.
qint64 truncated(const QJsonValue& value, const QString& key) {
    if (!value.isDouble()) {
        fail(key, "a number");
    }
    if (isInteger(value)) {
        return value.toInteger();
    }
    // Truncation is toward zero: 2.9 gives 2 and -2.9 gives -2.
    const double number = std::trunc(value.toDouble());
    // The bounds are ±2^63, the range of qint64; a double outside it, NaN or infinity cannot be
    // cast without overflow, so it fails instead.
    if (!std::isfinite(number) || number >= 9.2233720368547758e18 || number < -9.2233720368547758e18) {
        fail(key, "a number in the 64-bit range");
    }
    return static_cast<qint64>(number);
}

}  // namespace

bool isAbsent(const QJsonValue& value) {
    return value.isUndefined() || value.isNull();
}

bool isInteger(const QJsonValue& value) {
    // Depends on the value reporting a LongLong variant for integral numbers; a number such as 1.5
    // reports a double and fails every integer reader.
    return value.isDouble() && value.toVariant().typeId() == QMetaType::LongLong;
}

QJsonObject requireObject(const QJsonObject& object, const QString& key) {
    QJsonValue value = present(object, key, "an object");
    if (!value.isObject()) {
        fail(key, "an object");
    }
    return value.toObject();
}

std::optional<QJsonObject> optionalObject(const QJsonObject& object, const QString& key) {
    QJsonValue value = object.value(key);
    if (isAbsent(value)) {
        return std::nullopt;
    }
    if (!value.isObject()) {
        fail(key, "an object or null");
    }
    return value.toObject();
}

QString requireString(const QJsonObject& object, const QString& key) {
    QJsonValue value = present(object, key, "a text");
    if (!value.isString()) {
        fail(key, "a text");
    }
    return value.toString();
}

std::optional<QString> optionalString(const QJsonObject& object, const QString& key) {
    QJsonValue value = object.value(key);
    if (isAbsent(value)) {
        return std::nullopt;
    }
    if (!value.isString()) {
        fail(key, "a text or null");
    }
    return value.toString();
}

bool requireBool(const QJsonObject& object, const QString& key) {
    QJsonValue value = present(object, key, "a boolean");
    if (!value.isBool()) {
        fail(key, "a boolean");
    }
    return value.toBool();
}

bool optionalBool(const QJsonObject& object, const QString& key, bool fallback) {
    QJsonValue value = object.value(key);
    if (isAbsent(value)) {
        return fallback;
    }
    if (!value.isBool()) {
        fail(key, "a boolean or null");
    }
    return value.toBool();
}

qint64 requireInteger(const QJsonObject& object, const QString& key) {
    QJsonValue value = present(object, key, "an integer");
    if (!isInteger(value)) {
        fail(key, "an integer");
    }
    return value.toInteger();
}

std::optional<qint64> optionalInteger(const QJsonObject& object, const QString& key) {
    QJsonValue value = object.value(key);
    if (isAbsent(value)) {
        return std::nullopt;
    }
    if (!isInteger(value)) {
        fail(key, "an integer or null");
    }
    return value.toInteger();
}

qint64 requireTruncatedNumber(const QJsonObject& object, const QString& key) {
    return truncated(present(object, key, "a number"), key);
}

std::optional<qint64> optionalTruncatedNumber(const QJsonObject& object, const QString& key) {
    QJsonValue value = object.value(key);
    if (isAbsent(value)) {
        return std::nullopt;
    }
    return truncated(value, key);
}

// Only the JSON kind is checked and the value is never read, so any number passes.
void checkOptionalNumber(const QJsonObject& object, const QString& key) {
    QJsonValue value = object.value(key);
    if (!isAbsent(value) && !value.isDouble()) {
        fail(key, "a number or null");
    }
}

void checkOptionalString(const QJsonObject& object, const QString& key) {
    // The text read here is thrown away; only the failure on a present value that is not a text
    // matters.
    optionalString(object, key);
}

Timestamp parseDateTime(const QString& text, const QString& key) {
    std::optional<Timestamp> parsed = Timestamp::parseIso8601(text);
    // A text that does not parse is a FormatError rather than a JsonTypeError, and the message
    // carries the text itself.
    if (!parsed) {
        throw FormatError(QStringLiteral("Invalid date-time at \"%1\": %2").arg(key, text));
    }
    return *parsed;
}

Timestamp requireDateTime(const QJsonObject& object, const QString& key) {
    return parseDateTime(requireString(object, key), key);
}

std::optional<Timestamp> optionalDateTime(const QJsonObject& object, const QString& key) {
    // A present value that is not a text fails as a JsonTypeError before any parsing is tried.
    std::optional<QString> text = optionalString(object, key);
    if (!text) {
        return std::nullopt;
    }
    return parseDateTime(*text, key);
}

QStringList requireStringList(const QJsonObject& object, const QString& key) {
    QJsonValue value = present(object, key, "a list of texts");
    if (!value.isArray()) {
        fail(key, "a list of texts");
    }
    // An empty array gives an empty list; the first item that is not a text throws, so no partial
    // list is ever returned.
    QStringList result;
    for (const QJsonValue& item : value.toArray()) {
        if (!item.isString()) {
            fail(key, "a list of texts");
        }
        result.append(item.toString());
    }
    return result;
}

QStringList optionalStringList(const QJsonObject& object, const QString& key) {
    // Only absent and null give an empty list; a present value of the wrong kind still fails
    // inside requireStringList.
    if (isAbsent(object.value(key))) {
        return {};
    }
    return requireStringList(object, key);
}

QList<QJsonObject> requireObjectList(const QJsonObject& object, const QString& key) {
    QJsonValue value = present(object, key, "a list of objects");
    if (!value.isArray()) {
        fail(key, "a list of objects");
    }
    QList<QJsonObject> result;
    for (const QJsonValue& item : value.toArray()) {
        if (!item.isObject()) {
            fail(key, "a list of objects");
        }
        result.append(item.toObject());
    }
    return result;
}

QList<QJsonObject> optionalObjectList(const QJsonObject& object, const QString& key) {
    if (isAbsent(object.value(key))) {
        return {};
    }
    return requireObjectList(object, key);
}

}  // namespace pelmar::json

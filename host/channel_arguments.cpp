/*
 * Converts loosely typed channel values into the exact types the host's methods expect, returning
 * none or 0 instead of coercing across types. A QString is never parsed as a number, and a number
 * is never turned into text.
 */
#include "channel_arguments.h"

namespace pelmar::host {

std::int32_t ReadIntValue(const QVariant& value) {
    switch (value.typeId()) {
        case QMetaType::Int:
            return value.toInt();
        case QMetaType::LongLong:
            // Going through uint32 keeps the low 32 bits: 4294967297 gives 1, and 4294967295 gives
            // -1.
            return static_cast<std::int32_t>(static_cast<std::uint32_t>(value.toLongLong()));
        default:
            return 0;
    }
}

std::optional<QString> ReadStringArgument(const QVariantMap& arguments, const QString& key) {
    const auto it = arguments.constFind(key);
    if (it == arguments.constEnd()) {
        return std::nullopt;
    }
    return textArgument(*it);
}

std::int32_t ReadIntArgument(const QVariantMap& arguments, const QString& key) {
    return ReadIntValue(arguments.value(key));
}

std::optional<QVariantMap> mapArgument(const QVariant& argument) {
    if (argument.typeId() != QMetaType::QVariantMap) {
        return std::nullopt;
    }
    return argument.toMap();
}

std::optional<QString> textArgument(const QVariant& argument) {
    if (argument.typeId() != QMetaType::QString) {
        return std::nullopt;
    }
    return argument.toString();
}

}  // namespace pelmar::host

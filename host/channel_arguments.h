// Reading the host channel's arguments the way every method of the host does.
#pragma once

#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <cstdint>
#include <optional>

namespace pelmar::host {

// A 32-bit integer as it is, a 64-bit integer cut to its low 32 bits (two's complement); anything
// else, null included, is 0.
std::int32_t ReadIntValue(const QVariant& value);

// The text stored under `key`; none when the key is absent or its value is not a text.
std::optional<QString> ReadStringArgument(const QVariantMap& arguments, const QString& key);

// `ReadIntValue` of the value under `key`; 0 when the key is absent.
std::int32_t ReadIntArgument(const QVariantMap& arguments, const QString& key);

// The argument as a map or a text, when it is exactly that.
std::optional<QVariantMap> mapArgument(const QVariant& argument);
std::optional<QString> textArgument(const QVariant& argument);

}  // namespace pelmar::host

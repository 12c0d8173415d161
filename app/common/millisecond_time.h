// Epoch-millisecond times in JSON, held as `Timestamp`.
//
// The sync core and the peer protocol carry instants as numbers of milliseconds since the epoch
// ("...AtMs"). A number is truncated toward zero; one outside the range of dates that a
// date-time can hold (±8.64e15 ms, about ±275,000 years) is a `FormatError`.
#pragma once

#include <QJsonObject>
#include <QString>
#include <optional>

#include "common/timestamp.h"

namespace pelmar::json {

Timestamp requireMillisecondTime(const QJsonObject& object, const QString& key);
// Absent or null gives none.
std::optional<Timestamp> optionalMillisecondTime(const QJsonObject& object, const QString& key);

}  // namespace pelmar::json

namespace pelmar {

// The instant as epoch milliseconds, rounded down (also before 1970).
qint64 toEpochMilliseconds(Timestamp time);

}  // namespace pelmar

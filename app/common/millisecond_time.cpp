/*
 * Turns epoch-millisecond JSON numbers into Timestamp after a range check, and turns a Timestamp
 * back into epoch milliseconds rounded down.
 */
#include "common/millisecond_time.h"

#include "common/json_reader.h"

namespace pelmar::json {
namespace {

constexpr qint64 kLargestMilliseconds = 8'640'000'000'000'000;

Timestamp fromMilliseconds(qint64 milliseconds, const QString& key) {
    // The bound also keeps milliseconds * 1000 well inside the qint64 range, so the multiplication
    // below cannot overflow.
    if (milliseconds > kLargestMilliseconds || milliseconds < -kLargestMilliseconds) {
        throw FormatError(
            QStringLiteral("Invalid millisecond time at \"%1\": %2").arg(key).arg(milliseconds));
    }
    return Timestamp::fromMicroseconds(milliseconds * 1000);
}

}  // namespace

Timestamp requireMillisecondTime(const QJsonObject& object, const QString& key) {
    return fromMilliseconds(requireTruncatedNumber(object, key), key);
}

std::optional<Timestamp> optionalMillisecondTime(const QJsonObject& object, const QString& key) {
    const std::optional<qint64> milliseconds = optionalTruncatedNumber(object, key);
    if (!milliseconds) {
        return std::nullopt;
    }
    return fromMilliseconds(*milliseconds, key);
}

}  // namespace pelmar::json

namespace pelmar {

qint64 toEpochMilliseconds(Timestamp time) {
    const qint64 microseconds = time.microsecondsSinceEpoch();
    qint64 milliseconds = microseconds / 1000;
    // Division truncates toward zero, so a negative remainder means the quotient must drop by one:
    // -1500 µs gives -1 and then -2 ms.
    if (microseconds % 1000 < 0) {
        --milliseconds;
    }
    return milliseconds;
}

}  // namespace pelmar

/*
 * Holds an instant as signed microseconds since the epoch and converts it from and to QDateTime,
 * the system clock and ISO-8601 texts. Conversions through QDateTime work in milliseconds. Parsing
 * therefore adds the sub-millisecond microseconds back separately, and formatting splits them off
 * with floor division.
 */
#include "common/timestamp.h"

#include <QRegularExpression>
#include <chrono>

namespace pelmar {
namespace {

qint64 floorDiv(qint64 value, qint64 divisor) {
    qint64 quotient = value / divisor;
    // Integer division truncates toward zero; when there is a remainder and the signs differ, the
    // quotient drops by one, so -1500 / 1000 gives -2, not -1.
    if ((value % divisor != 0) && ((value < 0) != (divisor < 0))) {
        --quotient;
    }
    return quotient;
}

}  // namespace

Timestamp Timestamp::fromQDateTime(const QDateTime& dateTime) {
    return Timestamp(dateTime.toMSecsSinceEpoch() * 1000);
}

Timestamp Timestamp::now() {
    using namespace std::chrono;
    return Timestamp(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
}

std::optional<Timestamp> Timestamp::parseIso8601(const QString& text) {
    // Accepts a basic or extended date with an optional time, fraction and zone; seconds need
    // minutes, and a zone may only follow a time.
    static const QRegularExpression pattern(QStringLiteral(
        R"(^([+-]\d{6}|\d{4})-?(\d\d)-?(\d\d)(?:[Tt ](\d\d)(?::?(\d\d)(?::?(\d\d)(?:[.,](\d+))?)?)?)"
        R"((?:\s*([Zz])|\s*([+-])(\d\d)(?::?(\d\d))?)?)?$)"));
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    const int year = match.captured(1).toInt();
    const QDate date(year, match.captured(2).toInt(), match.captured(3).toInt());
    const int hour = match.captured(4).isEmpty() ? 0 : match.captured(4).toInt();
    const int minute = match.captured(5).isEmpty() ? 0 : match.captured(5).toInt();
    const int second = match.captured(6).isEmpty() ? 0 : match.captured(6).toInt();
    // Impossible dates such as February 30 fail QDate's check, and an hour of 24 or a second of 60
    // is refused.
    if (!date.isValid() || hour > 23 || minute > 59 || second > 59) {
        return std::nullopt;
    }
    // The fraction is padded or cut to six digits: .5 gives 500000 µs and .1234567 gives 123456,
    // so digits past microseconds are dropped, not rounded.
    const QString fraction = (match.captured(7) + QStringLiteral("000000")).left(6);
    const qint64 microsOfSecond = fraction.toLongLong();
    // The time carries no milliseconds; every sub-second digit is added as microseconds at the
    // end.
    const QTime time(hour, minute, second, 0);

    QDateTime dateTime;
    const bool utc = !match.captured(8).isEmpty();
    const bool offset = !match.captured(9).isEmpty();
    if (utc || offset) {
        int offsetSeconds = 0;
        if (offset) {
            const int offsetHours = match.captured(10).toInt();
            const int offsetMinutes = match.captured(11).isEmpty() ? 0 : match.captured(11).toInt();
            if (offsetHours > 23 || offsetMinutes > 59) {
                return std::nullopt;
            }
            offsetSeconds = (offsetHours * 3600 + offsetMinutes * 60) * (match.captured(9) == "-" ? -1 : 1);
        }
        dateTime = QDateTime(date, time, Qt::OffsetFromUTC, offsetSeconds);
    } else {
        // A text without a zone is read in the local time zone.
        dateTime = QDateTime(date, time, Qt::LocalTime);
    }
    if (!dateTime.isValid()) {
        return std::nullopt;
    }
    return Timestamp(dateTime.toMSecsSinceEpoch() * 1000 + microsOfSecond);
}

QDateTime Timestamp::toQDateTime() const {
    return QDateTime::fromMSecsSinceEpoch(floorDiv(m_microseconds, 1000), Qt::LocalTime);
}

QString Timestamp::format(Qt::TimeSpec spec) const {
    const qint64 millis = floorDiv(m_microseconds, 1000);
    // The remainder lies in 0..999 because millis was floored: -1500 µs gives -2 ms and 500.
    const qint64 extraMicros = m_microseconds - millis * 1000;
    QString text =
        QDateTime::fromMSecsSinceEpoch(millis, spec).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
    if (extraMicros != 0) {
        // Three more digits follow the milliseconds only when there are microseconds, so .123
        // becomes .123456; otherwise the text ends at milliseconds.
        text += QStringLiteral("%1").arg(extraMicros, 3, 10, QLatin1Char('0'));
    }
    return text;
}

QString Timestamp::toUtcIsoString() const {
    // The Z is added by hand because the format pattern writes no zone.
    return format(Qt::UTC) + QLatin1Char('Z');
}

QString Timestamp::toLocalIsoString() const {
    return format(Qt::LocalTime);
}

}  // namespace pelmar

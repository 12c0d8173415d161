// An instant with microsecond precision.
//
// QDateTime stops at milliseconds, but the stored session and the texts sent to the server carry
// microseconds when there are any, so instants are kept as microseconds since the Unix epoch and
// converted to local or UTC texts only when written.
#pragma once

#include <QDateTime>
#include <QString>
#include <compare>
#include <optional>

namespace pelmar {

class Timestamp {
  public:
    constexpr Timestamp() = default;

    static constexpr Timestamp fromMicroseconds(qint64 microseconds) { return Timestamp(microseconds); }
    static Timestamp fromQDateTime(const QDateTime& dateTime);
    static Timestamp now();

    // Reads an ISO-8601 date or date-time ("2026-12-13", "2026-12-13T18:30:27.123456", with "Z" or an
    // offset). A text without a zone designator is local time. None when the text is not such a form.
    static std::optional<Timestamp> parseIso8601(const QString& text);

    constexpr qint64 microsecondsSinceEpoch() const { return m_microseconds; }
    QDateTime toQDateTime() const;  // local time, microseconds dropped

    // "2026-12-13T17:30:27.123Z", with three more digits when the microseconds are not zero.
    QString toUtcIsoString() const;
    // The same form in local time without a zone designator.
    QString toLocalIsoString() const;

    constexpr Timestamp addMicroseconds(qint64 microseconds) const {
        return Timestamp(m_microseconds + microseconds);
    }
    constexpr Timestamp addSeconds(qint64 seconds) const { return addMicroseconds(seconds * 1'000'000); }

    constexpr auto operator<=>(const Timestamp&) const = default;

  private:
    constexpr explicit Timestamp(qint64 microseconds) : m_microseconds(microseconds) {}
    QString format(Qt::TimeSpec spec) const;

    qint64 m_microseconds = 0;
};

}  // namespace pelmar

// The expiry row of the space dialogs: a title, the chosen expiry or "No expiration" below it, and
// a calendar button that picks a day from tomorrow to a given number of days ahead. The chosen
// day's local midnight is the expiry; cancelling the picker keeps the previous choice.
#pragma once

#include <QDate>
#include <QDateTime>
#include <QWidget>
#include <optional>
#include <utility>

#include "common/timestamp.h"

namespace pelmar {

class L10nText;

class ExpiryChoice : public QWidget {
    Q_OBJECT
  public:
    ExpiryChoice(const QString& title, int latestDays, QWidget* parent = nullptr);

    std::optional<Timestamp> expiry() const { return m_expiry; }
    // Sets the expiry as the picker would.
    void chooseDay(const QDate& day);
    // The first and last day the picker offers from `now`.
    static std::pair<QDate, QDate> dayRange(const QDateTime& now, int latestDays);

  private:
    void pick();

    int m_latestDays;
    std::optional<Timestamp> m_expiry;
    L10nText* m_value = nullptr;
};

}  // namespace pelmar

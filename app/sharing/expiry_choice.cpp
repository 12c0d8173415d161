/*
 * Builds a settings row whose label shows the chosen expiry and whose calendar button opens a
 * modal day picker. The picker's bounds come from the static dayRange, which takes the moment as a
 * parameter instead of reading the clock. An accepted pick goes through chooseDay, which stores
 * the day's local midnight in m_expiry and relabels the row. Until a day is chosen, expiry() is
 * empty and the label reads the no-expiration text.
 */
#include "sharing/expiry_choice.h"

#include <QCalendarWidget>
#include <QDialog>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include "l10n/app_strings.h"
#include "l10n/l10n_text.h"
#include "sharing/collaboration_texts.h"
#include "sharing/share_texts.h"

namespace pelmar {
namespace {

constexpr qint64 kSecondsPerDay = 86'400;

}  // namespace

ExpiryChoice::ExpiryChoice(const QString& title, int latestDays, QWidget* parent)
    : QWidget(parent), m_latestDays(latestDays) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    auto* texts = new QVBoxLayout();
    texts->addWidget(new L10nText(title, this));
    m_value = new L10nText(shareText(QStringLiteral("No expiration"), QStringLiteral("만료 없음")), this);
    m_value->setObjectName(QStringLiteral("expiryValue"));
    texts->addWidget(m_value);
    row->addLayout(texts, 1);
    auto* calendar = new QToolButton(this);
    calendar->setObjectName(QStringLiteral("expiryPicker"));
    calendar->setIcon(
        QIcon::fromTheme(QStringLiteral("x-office-calendar"), style()->standardIcon(QStyle::SP_FileDialogContentsView)));
    calendar->setToolTip(AppStrings::current().literal(
        shareText(QStringLiteral("Set expiration"), QStringLiteral("만료일 설정"))));
    connect(calendar, &QToolButton::clicked, this, &ExpiryChoice::pick);
    row->addWidget(calendar);
}

std::pair<QDate, QDate> ExpiryChoice::dayRange(const QDateTime& now, int latestDays) {
    // Both ends are moments a whole number of days after now, reduced to their dates: with
    // latestDays 7 the first day is the one after now's date and the last is seven days after it.
    return {now.addSecs(kSecondsPerDay).date(), now.addSecs(kSecondsPerDay * latestDays).date()};
}

void ExpiryChoice::chooseDay(const QDate& day) {
    // The stored moment is the first instant of the chosen day in local time.
    m_expiry = Timestamp::fromQDateTime(QDateTime(day, QTime(0, 0), Qt::LocalTime));
    m_value->setSourceText(collaborationDateTimeText(*m_expiry));
}

void ExpiryChoice::pick() {
    QDialog picker(this);
    picker.setObjectName(QStringLiteral("expiryCalendar"));
    auto* layout = new QVBoxLayout(&picker);
    auto* calendar = new QCalendarWidget(&picker);
    const auto [first, last] = dayRange(QDateTime::currentDateTime(), m_latestDays);
    calendar->setDateRange(first, last);
    calendar->setSelectedDate(QDate());
    layout->addWidget(calendar);
    // Activating a day, by double-click or Enter, accepts the dialog without pressing OK.
    connect(calendar, &QCalendarWidget::activated, &picker, &QDialog::accept);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &picker);
    connect(buttons, &QDialogButtonBox::accepted, &picker, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, &picker, &QDialog::reject);
    layout->addWidget(buttons);
    // Cancelling, or accepting without a valid selected day, leaves the previous expiry and label
    // unchanged.
    if (picker.exec() == QDialog::Accepted && calendar->selectedDate().isValid()) {
        chooseDay(calendar->selectedDate());
    }
}

}  // namespace pelmar

/*
 * Shared helpers for the per-root sync pages: failure text, byte sizes, localised literals,
 * replacing a page's content widget, scrolling row lists, an error banner, and a question dialog
 * awaited as a coroutine. renewContent and replaceContent work through a reference to the page's
 * own pointer, so the page always holds the new widget. askSyncPageQuestion maps each button's
 * index to a dialog result code above Accepted and maps the code back to the button's answer.
 */
#include "sync/sync_root_page_parts.h"

#include <QApplication>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include "widgets/dialog_answer.h"
#include "l10n/app_strings.h"
#include "bridge/sync_core_bridge.h"

namespace pelmar {

QString syncPageFailureText(const std::exception& error) {
    // A SyncCoreException supplies its message(); any other exception falls back to what(),
    // decoded as UTF-8.
    if (const auto* core = dynamic_cast<const SyncCoreException*>(&error)) {
        return core->message();
    }
    return QString::fromUtf8(error.what());
}

QString formatSyncPageBytes(qint64 bytes) {
    static const char* const kUnits[] = {"B", "KB", "MB", "GB", "TB"};
    // Values below 1024, including negative ones, are printed as whole bytes without a decimal.
    if (bytes < 1024) {
        return QString::number(bytes) + QStringLiteral(" B");
    }
    double value = double(bytes);
    int unit = 0;
    // Divides until the value is below 1024 or the unit reaches TB, so 1,288,490,189 bytes go to
    // 1258291.2 KB, then 1228.8 MB, then 1.2 GB. Larger amounts stay in TB even above 1024.
    while (value >= 1024.0 && unit < 4) {
        value /= 1024.0;
        ++unit;
    }
    return QString::number(value, 'f', 1) + QLatin1Char(' ') + QLatin1String(kUnits[unit]);
}

QString syncPageLiteral(const QString& text) {
    return AppStrings::current().literal(text);
}

QVBoxLayout* renewContent(QWidget*& content, int spacing) {
    // The page's pointer is reassigned below, so it never refers to the widget that is queued for
    // deletion.
    if (content != nullptr) {
        content->hide();
        content->deleteLater();
    }
    content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    if (spacing >= 0) {
        column->setSpacing(spacing);
    }
    return column;
}

QVBoxLayout* replaceContent(QWidget*& content, QVBoxLayout* column, int spacing) {
    QVBoxLayout* inner = renewContent(content, spacing);
    // The column adopts the new widget; the returned layout belongs to the new content, not to the
    // column.
    column->addWidget(content);
    return inner;
}

QScrollArea* framelessScroll(const QString& objectName) {
    auto* scroll = new QScrollArea;
    if (!objectName.isEmpty()) {
        scroll->setObjectName(objectName);
    }
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    return scroll;
}

RowList rowList(const QString& objectName, int spacing) {
    QScrollArea* scroll = framelessScroll(objectName);
    auto* list = new QWidget;
    auto* rows = new QVBoxLayout(list);
    rows->setContentsMargins(0, 0, 0, 0);
    if (spacing >= 0) {
        rows->setSpacing(spacing);
    }
    // The scroll area takes ownership of the list; callers add rows to the returned layout and
    // place the scroll area themselves.
    scroll->setWidget(list);
    return {scroll, rows};
}

SyncPageErrorBanner::SyncPageErrorBanner(const QString& text, const QString& dismissTooltip, QWidget* parent)
    : QFrame(parent) {
    setObjectName(QStringLiteral("errorBanner"));
    setStyleSheet(QStringLiteral("#errorBanner { background: #FDECEC; border-radius: 10px; }"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 8, 8, 8);
    auto* icon = new QLabel;
    icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxCritical).pixmap(20, 20));
    row->addWidget(icon);
    m_text = new QLabel(text);
    m_text->setObjectName(QStringLiteral("errorText"));
    m_text->setWordWrap(true);
    // Selectable, so the user can copy the error text.
    m_text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_text->setStyleSheet(QStringLiteral("color: #B3261E;"));
    row->addWidget(m_text, 1);
    m_dismiss = new QToolButton;
    m_dismiss->setObjectName(QStringLiteral("dismissError"));
    m_dismiss->setIcon(style()->standardIcon(QStyle::SP_TitleBarCloseButton));
    m_dismiss->setToolTip(dismissTooltip);
    m_dismiss->setAutoRaise(true);
    // Only forwards the click; the banner does not remove itself, so whoever owns it must handle
    // dismissed.
    connect(m_dismiss, &QToolButton::clicked, this, &SyncPageErrorBanner::dismissed);
    row->addWidget(m_dismiss);
}

QString SyncPageErrorBanner::text() const {
    return m_text->text();
}

QCoro::Task<std::optional<QString>> askSyncPageQuestion(QWidget* parent, QString objectName, QString title,
                                                        QString text, QString cancelLabel,
                                                        QList<SyncPageDialogButton> buttons) {
    // Parented to the top-level window. WA_DeleteOnClose deletes the dialog when it closes, so the
    // QPointer lets later code see that it is gone.
    QPointer<QDialog> dialog = new QDialog(parent ? parent->window() : nullptr);
    dialog->setObjectName(objectName);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(title);
    auto* column = new QVBoxLayout(dialog);
    auto* heading = new QLabel(title);
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
    column->addWidget(heading);
    auto* body = new QLabel(text);
    body->setObjectName(QStringLiteral("dialogText"));
    body->setWordWrap(true);
    column->addWidget(body);
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    auto* cancel = new QPushButton(cancelLabel);
    cancel->setObjectName(QStringLiteral("dialogCancel"));
    // Cancelling gives Rejected (0), which maps to an index outside the button list.
    QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    row->addWidget(cancel);
    // Results above Accepted name the button, so a closed dialog (Rejected) never reads as a choice.
    for (int i = 0; i < buttons.size(); ++i) {
        auto* button = new QPushButton(buttons[i].label);
        button->setObjectName(buttons[i].objectName);
        if (buttons[i].emphasised) {
            // The emphasised button answers Enter; the others have autoDefault turned off so that
            // gaining focus does not make them the default.
            button->setDefault(true);
            QFont strong = button->font();
            strong.setBold(true);
            button->setFont(strong);
        } else {
            button->setAutoDefault(false);
        }
        // Accepted is 1, so the first button gives 2 and the second gives 3.
        const int result = QDialog::Accepted + 1 + i;
        QObject::connect(button, &QPushButton::clicked, dialog, [dialog, result] {
            if (dialog) {
                dialog->done(result);
            }
        });
        row->addWidget(button);
    }
    column->addLayout(row);
    auto answering = dialogResult(dialog.data());
    const int result = co_await std::move(answering);
    // A result of 3 gives index 1, Rejected gives -2 and Accepted gives -1, and every value
    // outside the list returns no answer.
    const int index = result - QDialog::Accepted - 1;
    if (index < 0 || index >= buttons.size()) {
        co_return std::nullopt;
    }
    const QString answer = buttons[index].answer;
    co_return answer;
}

}  // namespace pelmar

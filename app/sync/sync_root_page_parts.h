// Pieces that the per-root sync pages (selective sync, file versions, trash) share: the text of a
// failure, byte amounts, the error banner and the question dialog with its own buttons.
#pragma once

#include <QCoroTask>
#include <QFrame>
#include <QList>
#include <QString>
#include <exception>
#include <optional>

class QLabel;
class QToolButton;

namespace pelmar {

// A sync core error's message, any other failure's own text.
QString syncPageFailureText(const std::exception& error);

// "1023 B", "1.0 KB", "1.2 GB", "3.5 TB": steps of 1024, one decimal except for bytes.
QString formatSyncPageBytes(qint64 bytes);

// An English literal in the interface language.
QString syncPageLiteral(const QString& text);

// Shows the widget when the scope ends.
struct ShowWhenFilled {
    QWidget* widget;
    ~ShowWhenFilled() { widget->show(); }
};

// A tinted row with an error symbol, the text and a close button that asks to clear it.
class SyncPageErrorBanner : public QFrame {
    Q_OBJECT

  public:
    SyncPageErrorBanner(const QString& text, const QString& dismissTooltip, QWidget* parent = nullptr);

    QString text() const;
    QToolButton* dismissButton() const { return m_dismiss; }

  signals:
    void dismissed();

  private:
    QLabel* m_text;
    QToolButton* m_dismiss;
};

// One button of a question dialog: its label, the answer it gives and whether it is the emphasised
// one. The dialog's first button is the cancel button, which answers nothing.
struct SyncPageDialogButton {
    QString objectName;
    QString label;
    QString answer;
    bool emphasised = false;
};

// Asks in a window-modal dialog and returns the chosen button's answer; none when the user cancels
// or closes the dialog. `text` may hold several lines.
QCoro::Task<std::optional<QString>> askSyncPageQuestion(QWidget* parent, QString objectName, QString title,
                                                        QString text, QString cancelLabel,
                                                        QList<SyncPageDialogButton> buttons);

}  // namespace pelmar

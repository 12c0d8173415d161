// Pieces that the per-root sync pages (selective sync, file versions, trash, folder sync) share: the
// text of a failure, byte amounts, the content widget each rebuild replaces, the scrolling row list, the
// error banner and the question dialog with its own buttons.
#pragma once

#include <QCoroTask>
#include <QFrame>
#include <QList>
#include <QString>
#include <exception>
#include <optional>

class QLabel;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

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

// Drops the page's content widget, if any, and makes an empty one in its place with a column without
// margins; `spacing` below zero keeps the style's. A row's control may be the sender of the change
// being shown, so the old content is hidden now and deleted once the event loop is back.
QVBoxLayout* renewContent(QWidget*& content, int spacing = -1);

// renewContent, and adds the new content to the page's column. It stays hidden until shown: a
// ShowWhenFilled on it shows it once it is filled.
QVBoxLayout* replaceContent(QWidget*& content, QVBoxLayout* column, int spacing = -1);

// A frameless scroll area that resizes its widget to its width.
QScrollArea* framelessScroll(const QString& objectName = {});

// A frameless scroll area holding one column of rows without margins.
struct RowList {
    QScrollArea* scroll;
    QVBoxLayout* rows;
};
RowList rowList(const QString& objectName, int spacing = -1);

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

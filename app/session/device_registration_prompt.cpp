/*
 * Shows a modal question over the caller's window asking whether this PC may join the account, and
 * turns the user's answer into the result of a coroutine. The function first waits one event-loop
 * turn. It then builds the dialog over the context's window and awaits the `answered` signal of a
 * small carrier object. The dialog's `finished` and `destroyed` signals both feed that carrier,
 * which passes on only the first of them, so the coroutine resumes once and gets true only for
 * Add.
 */
#include "session/device_registration_prompt.h"

#include <qcorosignal.h>
#include <qcorotimer.h>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include "l10n/app_strings.h"

namespace pelmar {
namespace {

// Carries the answer out of the dialog, also when the dialog goes away with its window unanswered.
class PromptAnswer : public QObject {
    Q_OBJECT

  public:
    // Only the first call emits. A dialog closed by a button emits `finished` and later, when it
    // deletes itself, `destroyed` as well; the second `give(false)` must not resume the already
    // finished wait or overwrite the answer.
    void give(bool answer) {
        if (!m_given) {
            m_given = true;
            emit answered(answer);
        }
    }

  signals:
    void answered(bool answer);

  private:
    bool m_given = false;
};

}  // namespace

QCoro::Task<bool> showDeviceRegistrationPrompt(QWidget* context, QString hostName) {
    // The guard turns null if the context widget is deleted during the one-turn wait, which the
    // check below relies on.
    QPointer<QWidget> screen(context);
    // Let the frame in progress finish first.
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    if (!screen) {
        co_return false;
    }
    const AppStrings strings = AppStrings::current();
    QPointer<QDialog> dialog = new QDialog(screen->window());
    dialog->setObjectName(QStringLiteral("deviceRegistrationPrompt"));
    // The dialog frees itself once it is closed, so nothing else deletes it, and its destruction
    // is also the fallback answer path connected below.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setModal(true);
    dialog->setWindowTitle(strings.text(QStringLiteral("addThisDeviceTitle")));
    auto* column = new QVBoxLayout(dialog);
    auto* title = new QLabel(strings.text(QStringLiteral("addThisDeviceTitle")));
    QFont titleFont = title->font();
    titleFont.setPixelSize(20);
    titleFont.setWeight(QFont::Bold);
    title->setFont(titleFont);
    column->addWidget(title);
    auto* text = new QLabel(
        strings.text(QStringLiteral("addThisDeviceDescription"), {{QStringLiteral("name"), hostName}}));
    text->setTextFormat(Qt::PlainText);
    text->setWordWrap(true);
    text->setMinimumWidth(360);
    column->addWidget(text);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* cancel = new QPushButton(strings.text(QStringLiteral("cancel")));
    cancel->setObjectName(QStringLiteral("registrationCancel"));
    // Add is the default button, so Enter accepts; Cancel must not become the default when it
    // takes focus.
    cancel->setAutoDefault(false);
    auto* add = new QPushButton(strings.text(QStringLiteral("addDevice")));
    add->setObjectName(QStringLiteral("registrationAdd"));
    add->setDefault(true);
    buttons->addWidget(cancel);
    buttons->addWidget(add);
    column->addLayout(buttons);
    QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    QObject::connect(add, &QPushButton::clicked, dialog, &QDialog::accept);

    // Deleted later, not here: the answer may arrive inside the dialog's own destruction.
    auto* carrier = new PromptAnswer;
    QObject::connect(dialog, &QDialog::finished, carrier,
                     [carrier](int result) { carrier->give(result == QDialog::Accepted); });
    // Covers a dialog that goes away without finishing, for example with its parent window; if
    // `finished` already answered, `give` ignores this.
    QObject::connect(dialog, &QObject::destroyed, carrier, [carrier] { carrier->give(false); });
    dialog->open();
    // Resumes on the first `answered` emission, whichever path produced it.
    const bool accepted = co_await qCoro(carrier, &PromptAnswer::answered);
    carrier->deleteLater();
    co_return accepted;
}

}  // namespace pelmar

#include "device_registration_prompt.moc"

/*
 * Turns a dialog's finished signal into an awaitable result through a separate DialogAnswer object
 * that outlives the dialog and forwards only the first answer.
 */
#include "widgets/dialog_answer.h"

#include <QCoroSignal>
#include <QDialog>

namespace pelmar {

// Only the first call emits, since a dialog that finishes and is then destroyed reaches both
// connections.
void DialogAnswer::give(int result) {
    if (!m_given) {
        m_given = true;
        emit answered(result);
    }
}

QCoro::Task<int> dialogResult(QDialog* dialog) {
    auto* carrier = new DialogAnswer;
    QObject::connect(dialog, &QDialog::finished, carrier, [carrier](int result) { carrier->give(result); });
    QObject::connect(dialog, &QObject::destroyed, carrier, [carrier] { carrier->give(QDialog::Rejected); });
    dialog->open();
    const int result = co_await qCoro(carrier, &DialogAnswer::answered);
    carrier->deleteLater();
    co_return result;
}

}  // namespace pelmar

// Waiting for a dialog's answer inside a coroutine.
#pragma once

#include <QCoroTask>
#include <QObject>

class QDialog;

namespace pelmar {

// Carries a dialog's result past the dialog's own deletion: a dialog that deletes itself on close
// can be gone before a coroutine waiting on its own signal resumes.
class DialogAnswer : public QObject {
    Q_OBJECT

  public:
    void give(int result);

  signals:
    void answered(int result);

  private:
    bool m_given = false;
};

// Opens the dialog (window-modal) and returns its result; a dialog destroyed unanswered is rejected.
QCoro::Task<int> dialogResult(QDialog* dialog);

}  // namespace pelmar

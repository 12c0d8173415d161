// The page of one external edit: its state and cache, a conflict when there is one, and the buttons
// that open the document in a local application, send it back, protect the cache and discard the
// edit. It owns its controller and disposes it when it closes; the session and cache stay, so the
// recovery page can offer the edit again.
#pragma once

#include <QCoroTask>
#include <QPointer>
#include <memory>

#include "sync/external_edit_controller.h"
#include "widgets/page_frame.h"

class QToolButton;
class QVBoxLayout;

namespace pelmar {

// "0.3 KB", "1.5 MB", "2.0 GB": one decimal, KB below a mebibyte.
QString externalEditSizeText(qint64 bytes);
// The status heading of a state.
QString externalEditStateText(const QString& state, bool stable);

class ExternalEditScreen : public DesktopPageScaffold {
    Q_OBJECT

  public:
    static constexpr std::chrono::milliseconds kResumeDelay{500};

    explicit ExternalEditScreen(std::unique_ptr<ExternalEditController> controller,
                                QWidget* parent = nullptr);
    ~ExternalEditScreen() override;

    ExternalEditController* controller() const { return m_controller.get(); }
    bool returning() const { return m_returning; }
    // What the application's return to the foreground does: after a short pause, one look at the copy.
    QCoro::Task<> applicationResumed();

  private:
    void rebuild();
    QWidget* statusPanel();
    QWidget* conflictPanel();
    QWidget* buttonRow();
    QCoro::Task<> confirmDiscard();
    // Runs one of the controller's operations from a button; whatever it throws is shown, never lost.
    void run(QCoro::Task<> (ExternalEditController::*operation)());

    std::unique_ptr<ExternalEditController> m_controller;
    QVBoxLayout* m_layout;
    QPointer<QWidget> m_content;
    QToolButton* m_cleanupMenu;
    bool m_returning = false;
};

}  // namespace pelmar

// The "Family & team" page of the share centre: the family and team spaces of the account, with
// cards to create a space or join one with an invitation code; when the controller has an open
// space, that space's detail instead. The page owns no data: it shows its `CollaborationController`
// and hands every action to it. Its controls are disabled while an operation runs, and the
// operations' failures show in its banner.
#pragma once

#include <QCoroTask>
#include <QWidget>
#include <optional>

#include "api/collaboration_records.h"

class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace pelmar {

class CollaborationController;
class L10nText;

class CollaborationScreen : public QWidget {
    Q_OBJECT
  public:
    explicit CollaborationScreen(CollaborationController& controller, QWidget* parent = nullptr);

    CollaborationController& controller() const { return m_controller; }
    // The banner's text: the controller's error, else a failure of the page's own (activity).
    QString bannerText() const;
    // Shows a failure that the controller does not record, until the next operation starts.
    void showFailure(const QString& text);

    QCoro::Task<> createSpace(CollaborationSpaceType type);
    QCoro::Task<> join();

  private:
    void rebuild();
    QWidget* spaceList();

    CollaborationController& m_controller;
    std::optional<QString> m_pageFailure;
    QProgressBar* m_progress = nullptr;
    QWidget* m_banner = nullptr;
    L10nText* m_bannerText = nullptr;
    QVBoxLayout* m_content = nullptr;
    QWidget* m_shown = nullptr;
};

}  // namespace pelmar

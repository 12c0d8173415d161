// The page that lists the external edits the sync core library still holds and reopens one of them.
#pragma once

#include <QCoroTask>
#include <QList>
#include <QPointer>
#include <functional>
#include <memory>
#include <optional>

#include "sync/desktop_external_edit_store.h"
#include "widgets/page_frame.h"

class QListWidget;
class QVBoxLayout;

namespace pelmar {

class L10nText;

class ExternalEditRecoveryScreen : public DesktopPageScaffold {
    Q_OBJECT

  public:
    // Opens the edit page of a session; completes once that page has closed.
    using OpenSession = std::function<QCoro::Task<>(ExternalEditSession)>;

    ExternalEditRecoveryScreen(std::shared_ptr<DesktopExternalEditStore> store, OpenSession open,
                               QWidget* parent = nullptr);

    // Reads the list again (also the refresh button).
    QCoro::Task<> load();
    const QList<ExternalEditSession>& sessions() const { return m_sessions; }
    bool loading() const { return m_loading; }
    const std::optional<QString>& error() const { return m_error; }

  private:
    void rebuild();
    QCoro::Task<> open(ExternalEditSession session);

    std::shared_ptr<DesktopExternalEditStore> m_store;
    OpenSession m_open;
    QList<ExternalEditSession> m_sessions;
    bool m_loading = true;
    std::optional<QString> m_error;
    QVBoxLayout* m_layout;
    QPointer<QWidget> m_content;
    L10nText* m_errorText;
};

}  // namespace pelmar

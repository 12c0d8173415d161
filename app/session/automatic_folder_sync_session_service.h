// The session's folder sync on the real orchestrator, with the session's peer service as its
// transport and the sync core bridge as its core.
#pragma once

#include <memory>

#include "files/session_service_factories.h"

namespace pelmar {

class AutomaticFolderSyncOrchestrator;

class AutomaticFolderSyncSessionService : public SessionFolderSync {
  public:
    explicit AutomaticFolderSyncSessionService(std::shared_ptr<AutomaticFolderSyncOrchestrator> orchestrator);
    // Closes the orchestrator; a pass under way keeps it alive until the pass ends.
    ~AutomaticFolderSyncSessionService() override;

    // The factory of the session's default options. No folder sync (none) without a sync core or
    // with a peer service that is not the application's own.
    static std::unique_ptr<SessionFolderSync> create(FolderSyncArguments arguments);

    QCoro::Task<> start() override;
    void trigger() override;
    void close() override;
    FolderSyncOutcome outcome() const override;

    AutomaticFolderSyncOrchestrator& orchestrator() const { return *m_orchestrator; }

  private:
    std::shared_ptr<AutomaticFolderSyncOrchestrator> m_orchestrator;
};

}  // namespace pelmar

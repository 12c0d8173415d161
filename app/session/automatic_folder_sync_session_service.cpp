/*
 * Adapts the shared orchestrator to the session's folder sync interface. The static create builds
 * an orchestrator only when the sync core, the peer transfers and the device list are all present.
 * Every other member forwards straight to that orchestrator.
 */
#include "session/automatic_folder_sync_session_service.h"

#include "files/file_transfers.h"
#include "sync/automatic_folder_sync_orchestrator.h"
#include "bridge/sync_core_bridge.h"

namespace pelmar {

AutomaticFolderSyncSessionService::AutomaticFolderSyncSessionService(
    std::shared_ptr<AutomaticFolderSyncOrchestrator> orchestrator)
    : m_orchestrator(std::move(orchestrator)) {}

AutomaticFolderSyncSessionService::~AutomaticFolderSyncSessionService() {
    m_orchestrator->close();
}

std::unique_ptr<SessionFolderSync> AutomaticFolderSyncSessionService::create(FolderSyncArguments arguments) {
    // When any of the three parts is missing the result is null, and the controller then runs with
    // no folder sync.
    if (!arguments.syncCore || !arguments.peers.transfers || !arguments.devices) {
        return nullptr;
    }
    return std::make_unique<AutomaticFolderSyncSessionService>(AutomaticFolderSyncOrchestrator::create(
        arguments.syncCore, std::move(arguments.devices), arguments.deviceId, arguments.peers.transfers));
}

QCoro::Task<> AutomaticFolderSyncSessionService::start() {
    // A local copy of the shared pointer lives in the coroutine frame, so the orchestrator stays
    // alive for the whole await even if this service is destroyed in the meantime.
    const std::shared_ptr<AutomaticFolderSyncOrchestrator> orchestrator = m_orchestrator;
    QCoro::Task<> starting = orchestrator->start();
    co_await std::move(starting);
}

void AutomaticFolderSyncSessionService::trigger() {
    m_orchestrator->trigger();
}

void AutomaticFolderSyncSessionService::close() {
    m_orchestrator->close();
}

FolderSyncOutcome AutomaticFolderSyncSessionService::outcome() const {
    return m_orchestrator->outcome();
}

}  // namespace pelmar

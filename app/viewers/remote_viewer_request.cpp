/*
 * Holds the process's page builders, one per kind of screen, in a single static map that every
 * caller shares.
 */
#include "viewers/remote_viewer_request.h"

namespace pelmar {

RemoteViewerMap& RemoteViewerMap::instance() {
    static RemoteViewerMap map;
    return map;
}

void RemoteViewerMap::registerViewer(RemoteViewerScreen screen, RemoteViewerBuilder builder) {
    // Registering a kind again replaces its earlier builder.
    m_builders[screen] = std::move(builder);
}

void RemoteViewerMap::unregisterViewer(RemoteViewerScreen screen) {
    m_builders.erase(screen);
}

QWidget* RemoteViewerMap::build(const RemoteViewerRequest& request) const {
    const auto found = m_builders.find(request.screen);
    return found == m_builders.end() ? nullptr : found->second(request);
}

}  // namespace pelmar

// The share centre as the home window opens it: a controller over the signed-in session, made each
// time the centre opens, and the page that owns it until the page closes.
#pragma once

#include <memory>

class QWidget;

namespace pelmar {

class DesktopSessionController;
class ShareCenterController;

// A new share centre state over the session's API client, device id, shared folders and this PC's
// sync roots; none before this PC is registered.
std::unique_ptr<ShareCenterController> shareCenterControllerFor(DesktopSessionController& session);

// The share centre page over `controller`, which the page owns from then on.
QWidget* shareCenterPage(std::unique_ptr<ShareCenterController> controller);

// Registers the share centre with the home window's screen map (the "P2P links" entry's page).
void registerSharingPages();

}  // namespace pelmar

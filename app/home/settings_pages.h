// The device security, NAS status and application settings pages as the home window opens them.
#pragma once

namespace pelmar {

// Registers the three pages with the home window's screen map.
void registerSettingsPages();

}  // namespace pelmar

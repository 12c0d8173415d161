/*
 * One process-wide table from `DesktopScreen` to builder: registering replaces any earlier builder
 * for that screen, and `build` returns null when there is none.
 */
#include "home/desktop_screen_map.h"

namespace pelmar {

DesktopScreenMap& DesktopScreenMap::instance() {
    static DesktopScreenMap map;
    return map;
}

void DesktopScreenMap::registerScreen(DesktopScreen screen, DesktopScreenBuilder builder) {
    m_builders[screen] = std::move(builder);
}

void DesktopScreenMap::unregisterScreen(DesktopScreen screen) {
    m_builders.erase(screen);
}

bool DesktopScreenMap::has(DesktopScreen screen) const {
    return m_builders.count(screen) != 0;
}

QWidget* DesktopScreenMap::build(DesktopScreen screen, const DesktopScreenArguments& arguments) const {
    const auto found = m_builders.find(screen);
    // A builder may itself return null, for example when its arguments lack what it needs.
    return found == m_builders.end() ? nullptr : found->second(arguments);
}

}  // namespace pelmar

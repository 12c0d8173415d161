/*
 * Keeps one process-wide launcher slot. launchUrl uses the launcher placed there, otherwise the
 * desktop services. Each guard installs its launcher and restores the one it replaced, so guards
 * nest in stack order.
 */
#include "platform/url_launcher.h"

#include <QDesktopServices>

namespace pelmar {
namespace {

UrlLauncher& currentLauncher() {
    static UrlLauncher launcher;
    return launcher;
}

}  // namespace

bool launchUrl(const QUrl& url) {
    // An empty std::function tests false, which is what sends the call on to the desktop.
    if (const UrlLauncher& launcher = currentLauncher()) {
        return launcher(url);
    }
    return QDesktopServices::openUrl(url);
}

ScopedUrlLauncher::ScopedUrlLauncher(UrlLauncher launcher) : m_previous(std::move(currentLauncher())) {
    currentLauncher() = std::move(launcher);
}

ScopedUrlLauncher::~ScopedUrlLauncher() {
    currentLauncher() = std::move(m_previous);
}

}  // namespace pelmar

// Opening a web address in the user's browser. Every such opening in the application goes through
// here, so a test can see what would have been opened instead of starting a browser.
#pragma once

#include <QUrl>
#include <functional>

namespace pelmar {

using UrlLauncher = std::function<bool(const QUrl&)>;

// Opens the address with the desktop's handler for its scheme; false when none took it.
bool launchUrl(const QUrl& url);

// Replaces the desktop's handler until the returned guard ends (tests only).
class ScopedUrlLauncher {
  public:
    explicit ScopedUrlLauncher(UrlLauncher launcher);
    ~ScopedUrlLauncher();
    ScopedUrlLauncher(const ScopedUrlLauncher&) = delete;
    ScopedUrlLauncher& operator=(const ScopedUrlLauncher&) = delete;

  private:
    UrlLauncher m_previous;
};

}  // namespace pelmar

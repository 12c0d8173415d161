// Keeps the display awake while anything plays: a process-wide set of owners; the first owner turns
// the desktop's screen-saver inhibition on (org.freedesktop.ScreenSaver over the session bus, when
// that service is there), the last one to leave turns it off. Adding a present owner or removing an
// absent one changes nothing.
#pragma once

#include <QDBusConnection>
#include <QSet>
#include <optional>

namespace pelmar {

class PlaybackWakeLock {
  public:
    static void acquire(const void* owner);
    static void release(const void* owner);
    static bool isHeldBy(const void* owner);
    // Whether the display is currently kept awake.
    static bool isEnabled();
    // The bus the screen saver is asked on; the session bus unless a test hands in its own.
    static void useBus(std::optional<QDBusConnection> bus);

  private:
    static PlaybackWakeLock& instance();
    QDBusConnection bus() const;
    void enable();
    void disable();
    void unInhibit(uint cookie);

    QSet<const void*> m_owners;
    std::optional<QDBusConnection> m_bus;
    // The answer of the last Inhibit; asked without blocking, so it may still be on its way.
    std::optional<uint> m_cookie;
    bool m_inhibiting = false;
    bool m_enabled = false;
};

}  // namespace pelmar

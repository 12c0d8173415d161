// The host program's main window: it holds the application's content, answers the host channel
// and keeps the tray icon.
//
// Closing the window only hides it while a tray icon can bring it back; the application and the
// tray keep running, and the program ends when the application calls "exitApplication". Where the
// desktop has no notification area, closing the window ends the program, since nothing could show
// it again. The tray menu and the window's own menu both offer Exit.
#pragma once

#include "channel/method_channel.h"
#include "platform/autostart.h"
#include "platform/document_actions.h"
#include "platform/secure_storage.h"

#include <QHash>
#include <QMainWindow>

#include <cstdint>
#include <functional>
#include <memory>

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace pelmar::host {

// The operating-system services behind the channel's methods. Tests point them at temporary
// folders and a recording shell.
struct HostServices {
    platform::SecureStorage secureStorage{QString()};
    platform::AutoStartEntry autoStart{QString(), QString()};
    QString powerSupplyFolder;
    std::function<bool()> networkMetered;
    std::shared_ptr<platform::DesktopShell> shell;
    // Whether the desktop has a notification area for the tray icon.
    std::function<bool()> trayAvailable;

    static HostServices forCurrentUser();
};

class HostWindow : public QMainWindow {
    Q_OBJECT

  public:
    HostWindow(bool started_in_background, HostServices services,
               const QString& channelName = QString::fromLatin1(channel::kHostChannelName));
    ~HostWindow() override;

    // The channel that the application calls and that tray actions go out on.
    const channel::MethodChannel& hostChannel() const { return host_channel; }

    // Answers one call of the application, before returning.
    channel::MethodReply HandleMethodCall(const channel::MethodCall& call);
    // Tells the application about a tray menu choice: "pause", "resume" or "exit".
    void SendTrayAction(const QString& action);

    // Adds the tray icon when the desktop has a notification area; false when it has none.
    bool AddTrayIcon();
    void UpdateTrayStatus(const QString& state, std::int32_t uploads, std::int32_t downloads,
                          const QString& locale);
    void ShowSystemNotification(const QString& title, const QString& message);

    // Shows the window on the event loop's first pass, unless the program started in the background.
    void showOnFirstFrame();
    // Shows the window, restored when minimised, in front ("Open Pelmar" and clicks on the icon).
    void showFromTray();
    // A second start of the program for the same profile handed over its arguments: the window
    // comes to the front, unless that start was a background one (at login).
    void takeSecondStart(const QStringList& arguments);
    // When set, the end of the window ends the event loop with exit code 0.
    void setQuitOnClose(bool quit) { quit_on_close = quit; }

    bool startedInBackground() const { return started_in_background; }
    bool exitRequested() const { return exit_requested; }
    bool trayIconAdded() const { return tray_icon_added; }
    bool syncPaused() const { return sync_paused; }
    const QString& trayStatus() const { return tray_status; }
    const QString& trayLocale() const { return tray_locale; }
    // The tooltip that the icon shows (or would show, while it is not added).
    QString trayTooltipText() const;
    QMenu* trayMenu() const { return tray_menu; }
    // The window's own menu, which offers Exit where no tray does.
    QMenu* windowMenu() const { return window_menu; }

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    using Method = channel::MethodReply (HostWindow::*)(const QVariant&);
    static const QHash<QString, Method>& methods();

    channel::MethodReply getPowerState(const QVariant& argument);
    channel::MethodReply getAutoStart(const QVariant& argument);
    channel::MethodReply setAutoStart(const QVariant& argument);
    channel::MethodReply setTrayStatus(const QVariant& argument);
    channel::MethodReply showSystemNotification(const QVariant& argument);
    channel::MethodReply exitApplication(const QVariant& argument);
    channel::MethodReply secureRead(const QVariant& argument);
    channel::MethodReply secureWrite(const QVariant& argument);
    channel::MethodReply secureDelete(const QVariant& argument);
    channel::MethodReply decodeImageWithWic(const QVariant& argument);
    channel::MethodReply availableStorageBytes(const QVariant& argument);
    channel::MethodReply openFile(const QVariant& argument);
    channel::MethodReply openFileWith(const QVariant& argument);
    channel::MethodReply printFile(const QVariant& argument);
    channel::MethodReply documentVerb(const QVariant& argument, platform::DocumentVerb verb);

    void buildTrayMenu();
    void buildWindowMenu();
    // The window menu's Exit: as the tray's, the application saves its work and calls
    // "exitApplication"; without an application to ask, the program ends at once.
    void requestExit();
    bool trayAvailable() const;
    void refreshTrayMenu();
    void OnDestroy();

    HostServices services;
    const bool started_in_background;
    bool exit_requested = false;
    bool quit_on_close = false;
    bool destroyed = false;
    bool tray_icon_added = false;
    bool sync_paused = false;
    QString tray_locale = QStringLiteral("en");
    QString tray_status;

    channel::MethodChannel host_channel;
    channel::HandlerRegistration handler_registration;
    QSystemTrayIcon* tray_icon = nullptr;
    QMenu* tray_menu = nullptr;
    QAction* tray_status_action = nullptr;
    QAction* tray_open_action = nullptr;
    QAction* tray_toggle_action = nullptr;
    QAction* tray_exit_action = nullptr;
    QMenu* window_menu = nullptr;
    QAction* window_exit_action = nullptr;
};

}  // namespace pelmar::host

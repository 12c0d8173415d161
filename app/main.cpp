// The application module's entry point: the host program calls `pelmar_app_main` with its window
// once, before its event loop runs. Start-up then runs from the event loop in this order: the
// interface language, the sync service's language, the background sync service, and the root
// screen. The account server's address comes from "--server-url <address>", else from the
// PELMAR_SERVER_URL environment variable.
#include <QHBoxLayout>
#include <QLabel>
#include <QMainWindow>
#include <QPointer>
#include <QProcessEnvironment>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QVBoxLayout>

#include <cstdio>
#include <optional>

#include "channel/app_module.h"
#include "common/private_folder.h"
#include "home/desktop_mobile_backup_screen.h"
#include "home/desktop_shared_folder_browser_screen.h"
#include "home/remote_library_screen.h"
#include "l10n/app_locale_controller.h"
#include "l10n/app_strings.h"
#include "session/desktop_session_controller.h"
#include "sharing/share_qr.h"
#include "app_root_screen.h"
#include "sync/background_sync_service.h"
#include "sync/desktop_folder_sync_screen.h"
#include "home/settings_pages.h"
#include "home/sharing_pages.h"
#include "home/sync_root_pages.h"
#include "viewers/pelmar_audio_handler.h"
#include "viewers/remote_music_player_screen.h"
#include "viewers/remote_text_editor_screen.h"
#include "viewers/remote_video_player_screen.h"
#include "widgets/progress_spinner.h"

namespace pelmar {
namespace {

constexpr char kServerUrlOption[] = "--server-url";
constexpr char kServerUrlVariable[] = "PELMAR_SERVER_URL";

std::optional<QString> serverAddress(const QStringList& arguments) {
    const QString option = QString::fromLatin1(kServerUrlOption);
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        if (arguments[i] == option && i + 1 < arguments.size()) {
            return arguments[i + 1];
        }
        if (arguments[i].startsWith(option + QLatin1Char('='))) {
            return arguments[i].mid(option.size() + 1);
        }
    }
    const QString fromEnvironment =
        QProcessEnvironment::systemEnvironment().value(QString::fromLatin1(kServerUrlVariable)).trimmed();
    if (!fromEnvironment.isEmpty()) {
        return fromEnvironment;
    }
    return std::nullopt;
}

// A sentence in the middle of the window, for when there is nothing else to show; it also goes to
// the terminal that started the program.
QWidget* notice(const QString& text) {
    std::fprintf(stderr, "[STARTUP] %s\n", qPrintable(text));
    auto* page = new QWidget;
    auto* column = new QVBoxLayout(page);
    auto* label = new QLabel(text);
    label->setObjectName(QStringLiteral("startUpNotice"));
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignCenter);
    label->setMaximumWidth(560);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Between equal stretches rather than aligned, so the wrapped text gets its full width and height.
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    row->addWidget(label, 100);
    row->addStretch(1);
    column->addStretch(1);
    column->addLayout(row);
    column->addStretch(1);
    return page;
}

void show(QStackedWidget* holder, QWidget* page) {
    holder->addWidget(page);
    holder->setCurrentWidget(page);
}

QCoro::Task<> startUp(QPointer<QStackedWidget> holder, std::optional<QString> address) {
    std::optional<QString> failure;
    try {
        // The process's one audio player and media-session handler, before anything can play.
        AudioRuntime::initialize();
        AppLocaleController& locale = AppLocaleController::instance();
        auto initializing = locale.initialize();
        co_await std::move(initializing);
        BackgroundSyncService& backgroundSync = BackgroundSyncService::instance();
        backgroundSync.followLanguageOf(locale);
        auto starting = backgroundSync.initialize();
        co_await std::move(starting);
    } catch (const std::exception& error) {
        failure = QString::fromUtf8(error.what());
    }
    if (!holder) {
        co_return;
    }
    const AppStrings strings = AppStrings::current();
    if (failure) {
        show(holder,
             notice(strings.text(QStringLiteral("startUpFailed"), {{QStringLiteral("error"), *failure}})));
        co_return;
    }
    new PelmarApp(holder);
    if (!address) {
        show(holder, notice(strings.text(QStringLiteral("serverAddressMissing"))));
        co_return;
    }
    try {
        show(holder, new AppRootScreen(DesktopSessionController::Options::defaults(QUrl(*address))));
    } catch (const std::exception& error) {
        // An address that is not a URL, or plain http to another computer.
        show(holder, notice(strings.text(QStringLiteral("startUpFailed"),
                                         {{QStringLiteral("error"), QString::fromUtf8(error.what())}})));
    }
}

}  // namespace
}  // namespace pelmar

extern "C" Q_DECL_EXPORT bool pelmar_app_main(QMainWindow& window,
                                              const pelmar::channel::MethodChannel& channel,
                                              const QStringList& arguments) {
    // The services reach the host program through the channel's name.
    Q_UNUSED(channel);
    // The support folder holds the index, keys, caches and staged downloads: the user's own.
    pelmar::makePrivateFolder(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation));
    // QR images shared by the last run are not left lying in the temporary folder.
    pelmar::removeShareQrLeftovers();
    window.setWindowTitle(QStringLiteral("Pelmar"));
    auto* holder = new QStackedWidget(&window);
    holder->setObjectName(QStringLiteral("pelmarRoot"));
    auto* waiting = new QWidget;
    auto* column = new QVBoxLayout(waiting);
    column->addWidget(new pelmar::ProgressSpinner(40), 0, Qt::AlignCenter);
    holder->addWidget(waiting);
    window.setCentralWidget(holder);
    // The home window's sections that other screens provide.
    pelmar::DesktopMobileBackupScreen::registerScreen();
    pelmar::registerSharedFolderBrowserScreen();
    pelmar::registerRemoteLibraryScreens();
    pelmar::registerSyncRootPages();
    // Text files of shared folders open in the remote text editor.
    pelmar::RemoteTextEditorScreen::registerViewer();
    // Videos of shared folders open in the remote video player.
    pelmar::RemoteVideoPlayerScreen::registerViewer();
    // Audio files of shared folders and of the music library open in the remote music player.
    pelmar::RemoteMusicPlayerScreen::registerViewer();
    pelmar::registerFolderSyncScreen();
    pelmar::registerSettingsPages();
    pelmar::registerSharingPages();
    pelmar::startUp(holder, pelmar::serverAddress(arguments));
    return true;
}

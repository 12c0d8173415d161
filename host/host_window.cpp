/*
 * Implements the host's main window, which answers the application's calls on the host channel,
 * keeps a tray icon and menu whose texts follow the status the application reports, and decides
 * what closing and exiting mean. Each call is dispatched by method name through a static table to
 * a member that checks its QVariant argument and replies with success, a snake_case error or
 * not-implemented. Platform work goes through the HostServices passed in. To exit, the menus ask
 * the application over the channel, and the window menu ends the program itself when no
 * application answers; OnDestroy then removes the tray icon and posts the event loop's exit.
 */
#include "host_window.h"

#include "channel_arguments.h"
#include "host_icon.h"
#include "platform/image_transcoder.h"
#include "platform/network_cost.h"
#include "platform/power_status.h"
#include "platform/storage_space.h"
#include "tray_texts.h"

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QMenu>
#include <QMenuBar>
#include <QSystemTrayIcon>
#include <QTimer>

#include <algorithm>
#include <cstdio>

namespace pelmar::host {

using channel::MethodCall;
using channel::MethodReply;

namespace {

const QString kInvalidArgument = QStringLiteral("invalid_argument");
const QString kDocumentFailure =
    QStringLiteral("The system could not find an application for this document.");

MethodReply invalidArgument(const char* message) {
    return MethodReply::error(kInvalidArgument, QString::fromLatin1(message));
}

MethodReply secureWriteFailed() {
    return MethodReply::error(QStringLiteral("secure_write_failed"),
                              QStringLiteral("Secure storage could not store the value."));
}

MethodReply wicDecodeFailed() {
    return MethodReply::error(
        QStringLiteral("wic_decode_failed"),
        QStringLiteral("The system could not decode the image. Install HEIF image support or "
                       "configure FFmpeg."));
}

}  // namespace

// Members left empty are checked before use: networkMetered falls back to false, and trayAvailable
// falls back to Qt's own check.
HostServices HostServices::forCurrentUser() {
    HostServices services;
    services.secureStorage = platform::SecureStorage::forCurrentUser();
    services.autoStart = platform::AutoStartEntry::forCurrentUser();
    services.powerSupplyFolder = QString::fromLatin1(platform::kPowerSupplyFolder);
    services.networkMetered = &platform::isNetworkMetered;
    services.shell = std::make_shared<platform::SystemDesktopShell>();
    services.trayAvailable = &QSystemTrayIcon::isSystemTrayAvailable;
    return services;
}

// The handler is registered before the menus and tray are built, and the registration is kept in a
// member, so the handler answers until the window is destroyed. The constructor does not show the
// window; showOnFirstFrame does.
HostWindow::HostWindow(bool started_in_background, HostServices services, const QString& channelName)
    : services(std::move(services)),
      started_in_background(started_in_background),
      tray_status(QString::fromLatin1(kTrayStartStatus)),
      host_channel(channelName) {
    setWindowTitle(QStringLiteral("pelmar"));
    setWindowIcon(pelmarIcon());
    // Logical pixels: Qt scales them to the monitor's DPI.
    move(10, 10);
    resize(1280, 720);
    setCentralWidget(new QWidget(this));

    handler_registration =
        host_channel.setHostHandler([this](const MethodCall& call) { return HandleMethodCall(call); });
    buildTrayMenu();
    buildWindowMenu();
    AddTrayIcon();
}

// Clearing quit_on_close first keeps OnDestroy from posting an exit. If OnDestroy already ran
// through an exit or a close, its destroyed flag makes this call return at once.
HostWindow::~HostWindow() {
    quit_on_close = false;  // being torn down is not a request to end the program
    OnDestroy();
}

// Built once on first use. A method name missing here is answered as not implemented, so adding a
// host method means adding both a member and a row.
const QHash<QString, HostWindow::Method>& HostWindow::methods() {
    static const QHash<QString, Method> table{
        {QStringLiteral("getPowerState"), &HostWindow::getPowerState},
        {QStringLiteral("getAutoStart"), &HostWindow::getAutoStart},
        {QStringLiteral("setAutoStart"), &HostWindow::setAutoStart},
        {QStringLiteral("setTrayStatus"), &HostWindow::setTrayStatus},
        {QStringLiteral("showSystemNotification"), &HostWindow::showSystemNotification},
        {QStringLiteral("exitApplication"), &HostWindow::exitApplication},
        {QStringLiteral("secureRead"), &HostWindow::secureRead},
        {QStringLiteral("secureWrite"), &HostWindow::secureWrite},
        {QStringLiteral("secureDelete"), &HostWindow::secureDelete},
        {QStringLiteral("decodeImageWithWic"), &HostWindow::decodeImageWithWic},
        {QStringLiteral("availableStorageBytes"), &HostWindow::availableStorageBytes},
        {QStringLiteral("openFile"), &HostWindow::openFile},
        {QStringLiteral("openFileWith"), &HostWindow::openFileWith},
        {QStringLiteral("printFile"), &HostWindow::printFile},
    };
    return table;
}

MethodReply HostWindow::HandleMethodCall(const MethodCall& call) {
    const Method method = methods().value(call.method, nullptr);
    if (!method) {
        return MethodReply::notImplemented();
    }
    // Calls the member through a pointer-to-member on this window, passing the raw argument for
    // the member to check.
    return (this->*method)(call.arguments);
}

void HostWindow::SendTrayAction(const QString& action) {
    host_channel.invokeApplication(QStringLiteral("trayAction"), action);
}

// Without a readable power status, the reply holds only metered; batteryPercent is added only when
// the supply reports one.
MethodReply HostWindow::getPowerState(const QVariant&) {
    QVariantMap state;
    state.insert(QStringLiteral("metered"), services.networkMetered ? services.networkMetered() : false);
    if (const auto power = platform::readPowerStatus(services.powerSupplyFolder)) {
        if (power->batteryPercent) {
            state.insert(QStringLiteral("batteryPercent"), *power->batteryPercent);
        }
        state.insert(QStringLiteral("charging"), power->onExternalPower);
    }
    return MethodReply::success(state);
}

MethodReply HostWindow::getAutoStart(const QVariant&) {
    return MethodReply::success(services.autoStart.IsAutoStartEnabled());
}

MethodReply HostWindow::setAutoStart(const QVariant& argument) {
    // A non-bool argument fails with the same error as a refused update, and the setter is not
    // called for it.
    if (argument.typeId() != QMetaType::Bool || !services.autoStart.SetAutoStartEnabled(argument.toBool())) {
        return MethodReply::error(QStringLiteral("auto_start_failed"),
                                  QStringLiteral("The system could not update the user startup entry."));
    }
    return MethodReply::success();
}

MethodReply HostWindow::setTrayStatus(const QVariant& argument) {
    const auto arguments = mapArgument(argument);
    if (!arguments) {
        return invalidArgument("Tray status is required.");
    }
    const auto state = ReadStringArgument(*arguments, QStringLiteral("state"));
    if (!state) {
        return invalidArgument("Tray state is required.");
    }
    // Missing or non-integer counts read as 0, and a missing or non-text locale falls back to
    // English.
    UpdateTrayStatus(*state, ReadIntArgument(*arguments, QStringLiteral("uploads")),
                     ReadIntArgument(*arguments, QStringLiteral("downloads")),
                     ReadStringArgument(*arguments, QStringLiteral("locale")).value_or(QStringLiteral("en")));
    return MethodReply::success();
}

MethodReply HostWindow::showSystemNotification(const QVariant& argument) {
    const auto arguments = mapArgument(argument);
    // A non-map argument leaves both parts empty, so it fails with the same message as a missing
    // field.
    const auto title = arguments ? ReadStringArgument(*arguments, QStringLiteral("title")) : std::nullopt;
    const auto message = arguments ? ReadStringArgument(*arguments, QStringLiteral("message")) : std::nullopt;
    if (!title || !message) {
        return invalidArgument("Notification title and message are required.");
    }
    ShowSystemNotification(*title, *message);
    return MethodReply::success();
}

MethodReply HostWindow::exitApplication(const QVariant&) {
    exit_requested = true;
    // exit_requested is set before close(), so closeEvent does not turn this close into a hide.
    close();
    // A window that was never shown may not see a close event; the end must happen all the same.
    OnDestroy();
    return MethodReply::success();
}

MethodReply HostWindow::secureRead(const QVariant& argument) {
    const auto key = textArgument(argument);
    if (!key) {
        return invalidArgument("A storage key is required.");
    }
    const auto value = services.secureStorage.SecureRead(*key);
    // A key with no stored value is a success with a null value, not an error.
    return MethodReply::success(value ? QVariant(*value) : QVariant());
}

MethodReply HostWindow::secureWrite(const QVariant& argument) {
    const auto arguments = mapArgument(argument);
    if (!arguments) {
        return invalidArgument("Storage arguments are required.");
    }
    // A present key with a non-text value passes this check and then fails below as a write error,
    // not as an invalid argument.
    if (!arguments->contains(QStringLiteral("key")) || !arguments->contains(QStringLiteral("value"))) {
        return invalidArgument("Key and value are required.");
    }
    const auto key = ReadStringArgument(*arguments, QStringLiteral("key"));
    const auto value = ReadStringArgument(*arguments, QStringLiteral("value"));
    if (!key || !value || !services.secureStorage.SecureWrite(*key, *value)) {
        return secureWriteFailed();
    }
    return MethodReply::success();
}

MethodReply HostWindow::secureDelete(const QVariant& argument) {
    const auto key = textArgument(argument);
    if (!key) {
        return invalidArgument("A storage key is required.");
    }
    QString error;
    // The storage layer fills error, and its text becomes the reply's message.
    if (!services.secureStorage.SecureDelete(*key, &error)) {
        return MethodReply::error(QStringLiteral("secure_delete_failed"), error);
    }
    return MethodReply::success();
}

MethodReply HostWindow::decodeImageWithWic(const QVariant& argument) {
    const auto arguments = mapArgument(argument);
    if (!arguments) {
        return invalidArgument("Image arguments are required.");
    }
    const auto input = ReadStringArgument(*arguments, QStringLiteral("inputPath"));
    const auto output = ReadStringArgument(*arguments, QStringLiteral("outputPath"));
    if (!input || !output) {
        return wicDecodeFailed();
    }
    // Quality arrives as a whole percent and is passed as a fraction, so 85 becomes 0.85. An
    // absent quality, width or height reads as 0.
    const std::int32_t quality = ReadIntArgument(*arguments, QStringLiteral("quality"));
    const auto height = static_cast<std::uint32_t>(ReadIntArgument(*arguments, QStringLiteral("height")));
    const auto width = static_cast<std::uint32_t>(ReadIntArgument(*arguments, QStringLiteral("width")));
    if (!platform::TranscodeImageWithWic(*input, *output, width, height, quality / 100.0)) {
        return wicDecodeFailed();
    }
    return MethodReply::success();
}

MethodReply HostWindow::availableStorageBytes(const QVariant& argument) {
    const auto path = textArgument(argument);
    if (!path) {
        return invalidArgument("A cache path is required.");
    }
    const auto bytes = platform::availableStorageBytes(*path);
    if (!bytes) {
        return MethodReply::error(QStringLiteral("storage_query_failed"),
                                  QStringLiteral("The system could not query available storage."));
    }
    return MethodReply::success(QVariant::fromValue<qint64>(*bytes));
}

MethodReply HostWindow::openFile(const QVariant& argument) {
    return documentVerb(argument, platform::DocumentVerb::Open);
}

MethodReply HostWindow::openFileWith(const QVariant& argument) {
    return documentVerb(argument, platform::DocumentVerb::OpenWith);
}

MethodReply HostWindow::printFile(const QVariant& argument) {
    return documentVerb(argument, platform::DocumentVerb::Print);
}

MethodReply HostWindow::documentVerb(const QVariant& argument, platform::DocumentVerb verb) {
    const auto path = textArgument(argument);
    if (!path) {
        return invalidArgument("A document path is required.");
    }
    // A missing shell fails the same way as a verb the system refused. Printing reports
    // print_failed; both kinds of opening report open_failed.
    if (!services.shell || !platform::runDocumentVerb(*services.shell, verb, *path)) {
        return MethodReply::error(verb == platform::DocumentVerb::Print ? QStringLiteral("print_failed")
                                                                        : QStringLiteral("open_failed"),
                                  kDocumentFailure);
    }
    return MethodReply::success();
}

// Once added, the icon stays until OnDestroy clears the flag. The icon's menu is the one
// buildTrayMenu made, so buildTrayMenu must run first, as it does in the constructor.
bool HostWindow::AddTrayIcon() {
    if (tray_icon_added) {
        return true;
    }
    if (!trayAvailable()) {
        return false;  // no notification area now; the next notification tries again
    }
    tray_icon = new QSystemTrayIcon(pelmarIcon(), this);
    tray_icon->setToolTip(trayTooltipText());
    tray_icon->setContextMenu(tray_menu);
    // A single click or a double click restores the window; other activations are left to Qt,
    // which shows the context menu.
    connect(tray_icon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) {
            showFromTray();
        }
    });
    connect(tray_icon, &QSystemTrayIcon::messageClicked, this, &HostWindow::showFromTray);
    tray_icon->show();
    tray_icon_added = true;
    return true;
}

void HostWindow::UpdateTrayStatus(const QString& state, std::int32_t uploads, std::int32_t downloads,
                                  const QString& locale) {
    // The locale and pause flag are stored before the menu is refreshed, because refreshTrayMenu
    // reads them to pick its texts.
    tray_locale = locale;
    sync_paused = state == QLatin1String("paused");
    tray_status = trayStatusLine(state, uploads, downloads, locale);
    if (tray_icon) {
        tray_icon->setToolTip(trayTooltipText());
    }
    refreshTrayMenu();
}

void HostWindow::ShowSystemNotification(const QString& title, const QString& message) {
    // With no tray, the notification is dropped and the call still replies with success.
    if (!tray_icon_added && !AddTrayIcon()) {
        return;
    }
    tray_icon->showMessage(cutToUnits(title, kBalloonTitleUnits), cutToUnits(message, kBalloonMessageUnits),
                           QSystemTrayIcon::Warning);
}

QString HostWindow::trayTooltipText() const {
    return trayTooltip(tray_status);
}

void HostWindow::buildTrayMenu() {
    tray_menu = new QMenu(this);
    // Action texts start empty and are filled by refreshTrayMenu, which also runs on each status
    // update, so the menu follows the last reported locale.
    tray_status_action = tray_menu->addAction(QString());
    tray_status_action->setObjectName(QStringLiteral("trayStatus"));
    tray_status_action->setEnabled(false);
    tray_menu->addSeparator();
    tray_open_action = tray_menu->addAction(QString(), this, &HostWindow::showFromTray);
    tray_open_action->setObjectName(QStringLiteral("trayOpen"));
    // The host does not change its pause state itself; the menu follows the application's report.
    tray_toggle_action = tray_menu->addAction(QString(), this, [this] {
        // Both the label and the request read sync_paused, so a click asks for the opposite of the
        // last reported state.
        SendTrayAction(sync_paused ? QStringLiteral("resume") : QStringLiteral("pause"));
    });
    tray_toggle_action->setObjectName(QStringLiteral("trayToggleSync"));
    tray_menu->addSeparator();
    // Exit only asks the application, which saves its work and then calls "exitApplication".
    tray_exit_action =
        tray_menu->addAction(QString(), this, [this] { SendTrayAction(QStringLiteral("exit")); });
    tray_exit_action->setObjectName(QStringLiteral("trayExit"));
    refreshTrayMenu();
}

void HostWindow::refreshTrayMenu() {
    const TrayTexts& texts = trayTextsFor(tray_locale);
    tray_status_action->setText(tray_status);
    tray_open_action->setText(texts.open);
    tray_toggle_action->setText(sync_paused ? texts.resume : texts.pause);
    tray_exit_action->setText(texts.exit);
    // On the first refresh, which buildTrayMenu triggers, the window menu does not exist yet; that
    // is why this action is checked before use.
    if (window_exit_action) {
        window_exit_action->setText(texts.exit);
    }
}

void HostWindow::buildWindowMenu() {
    // The exit entry uses the platform's Quit shortcut and the same localized text as the tray's
    // exit entry.
    window_menu = menuBar()->addMenu(QStringLiteral("Pelmar"));
    window_menu->setObjectName(QStringLiteral("windowMenu"));
    window_exit_action = window_menu->addAction(trayTextsFor(tray_locale).exit, this, &HostWindow::requestExit);
    window_exit_action->setObjectName(QStringLiteral("windowExit"));
    window_exit_action->setShortcut(QKeySequence::Quit);
}

void HostWindow::requestExit() {
    // Calls the application directly rather than through SendTrayAction, because the reply decides
    // what happens next.
    const MethodReply reply = host_channel.invokeApplication(QStringLiteral("trayAction"), QStringLiteral("exit"));
    if (reply.kind() == MethodReply::Kind::NotImplemented) {
        // No application to ask: the menu's promise is kept here.
        exitApplication(QVariant());
    }
}

bool HostWindow::trayAvailable() const {
    return services.trayAvailable ? services.trayAvailable() : QSystemTrayIcon::isSystemTrayAvailable();
}

void HostWindow::takeSecondStart(const QStringList& arguments) {
    std::fprintf(stderr, "[HOST] second start handed over arguments=%s\n",
                 qPrintable(arguments.join(QLatin1Char(' '))));
    // Any argument that contains --background, even inside a longer argument, keeps the window
    // hidden.
    const bool background = std::any_of(arguments.begin(), arguments.end(), [](const QString& argument) {
        return argument.contains(QLatin1String("--background"));
    });
    if (!background) {
        showFromTray();
    }
}

void HostWindow::showOnFirstFrame() {
    // A zero-delay timer fires once the event loop runs. The icon is set again there, and an exit
    // requested in the meantime keeps the window hidden.
    QTimer::singleShot(0, this, [this] {
        setWindowIcon(pelmarIcon());
        if (!started_in_background && !exit_requested) {
            show();
        }
    });
}

void HostWindow::showFromTray() {
    // After an exit request nothing brings the window back, not even a late tray click or a second
    // start.
    if (exit_requested) {
        return;
    }
    // Clearing only the minimized bit keeps a maximized or full-screen state.
    setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
}

void HostWindow::closeEvent(QCloseEvent* event) {
    // AddTrayIcon is tried here as well, so a tray that has appeared since startup still lets a
    // close hide the window.
    if (!exit_requested && (tray_icon_added || AddTrayIcon())) {
        // Closing only hides: the application and the tray keep running.
        hide();
        event->ignore();
        return;
    }
    // Without a tray nothing could bring a hidden window back: closing ends the program.
    exit_requested = true;
    OnDestroy();
    event->accept();
}

void HostWindow::OnDestroy() {
    // Runs at most once, although exitApplication, closeEvent and the destructor can each reach
    // it.
    if (destroyed) {
        return;
    }
    destroyed = true;
    // The pointer is cleared after deletion, so UpdateTrayStatus then skips the tooltip, and a
    // later notification builds a new icon through AddTrayIcon.
    if (tray_icon) {
        tray_icon->hide();
        delete tray_icon;
        tray_icon = nullptr;
    }
    tray_icon_added = false;
    if (quit_on_close && QCoreApplication::instance()) {
        // Posted, so that it also ends a loop that has not started yet.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
    }
}

}  // namespace pelmar::host

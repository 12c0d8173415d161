// The host program: the window, the tray and the operating-system services around the
// application module, which it loads from data/app.so beside itself.
#include "app_module_loader.h"
#include "host_window.h"
#include "single_instance_guard.h"

#include <QApplication>
#include <QStringList>

#include <cstdio>
#include <cstring>

namespace {

constexpr int kHandOverTimeoutMs = 10000;

}  // namespace

int main(int argc, char** argv) {
    // The module gets the command line as given, before Qt takes out the options it knows.
    QStringList arguments;
    bool startedInBackground = false;
    for (int i = 0; i < argc; ++i) {
        // Anywhere in the command line, program path included, and in this letter case only.
        startedInBackground = startedInBackground || std::strstr(argv[i], "--background") != nullptr;
        if (i > 0) {
            arguments << QString::fromLocal8Bit(argv[i]);
        }
    }

    QApplication application(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("dev.vora"));
    QApplication::setApplicationName(QStringLiteral("pelmar"));
    QGuiApplication::setDesktopFileName(QStringLiteral("dev.vora.pelmar"));
    // "exitApplication" ends the program, and so does closing the window where no tray could bring
    // it back (HostWindow::closeEvent); a hidden window or a closed menu does not.
    QApplication::setQuitOnLastWindowClosed(false);

    // One Pelmar per profile: a later start hands its command line to the running one and ends.
    const auto guard = pelmar::host::SingleInstanceGuard::forCurrentUser();
    QString error;
    switch (guard->claim(&error)) {
        case pelmar::host::SingleInstanceGuard::Claim::First:
            break;
        case pelmar::host::SingleInstanceGuard::Claim::Later:
            if (guard->handOver(arguments, kHandOverTimeoutMs, &error)) {
                return 0;
            }
            std::fprintf(stderr, "pelmar: Pelmar already runs for this profile but did not answer: %s\n",
                         qPrintable(error));
            return 1;
        case pelmar::host::SingleInstanceGuard::Claim::Unguarded:
            std::fprintf(stderr, "pelmar: cannot make sure that only one Pelmar runs: %s\n", qPrintable(error));
            break;
    }

    const auto entry = pelmar::host::loadAppModule(QCoreApplication::applicationDirPath(), &error);
    if (!entry) {
        std::fprintf(stderr, "pelmar: %s\n", qPrintable(error));
        return 1;
    }

    pelmar::host::HostWindow window(startedInBackground, pelmar::host::HostServices::forCurrentUser());
    window.setQuitOnClose(true);
    guard->onSecondStart([&window](const QStringList& later) { window.takeSecondStart(later); });
    window.showOnFirstFrame();
    if (!(*entry)(window, window.hostChannel(), arguments)) {
        std::fprintf(stderr, "pelmar: the application module did not start\n");
        return 1;
    }
    return QApplication::exec();
}

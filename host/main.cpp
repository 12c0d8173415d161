// The host program: the window, the tray and the operating-system services around the
// application module, which it loads from data/app.so beside itself.
#include "app_module_loader.h"
#include "host_window.h"

#include <QApplication>
#include <QStringList>

#include <cstdio>
#include <cstring>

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
    // Only "exitApplication" ends the program; a hidden window or a closed menu does not.
    QApplication::setQuitOnLastWindowClosed(false);

    QString error;
    const auto entry = pelmar::host::loadAppModule(QCoreApplication::applicationDirPath(), &error);
    if (!entry) {
        std::fprintf(stderr, "pelmar: %s\n", qPrintable(error));
        return 1;
    }

    pelmar::host::HostWindow window(startedInBackground, pelmar::host::HostServices::forCurrentUser());
    window.setQuitOnClose(true);
    window.showOnFirstFrame();
    if (!(*entry)(window, window.hostChannel(), arguments)) {
        std::fprintf(stderr, "pelmar: the application module did not start\n");
        return 1;
    }
    return QApplication::exec();
}

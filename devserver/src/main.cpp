// The stand-in account server as a program: `pelmar_devserver [--port N] [--database FILE]
// [--test-hooks]`. It listens on 127.0.0.1 only.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <cstdio>

#include "account_server.h"

// Parses the options, builds the server and runs the Qt event loop; it exits with 2 for a bad
// port, with 1 when listening fails or the server throws, and otherwise with the event loop's own
// result.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("pelmar_devserver"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Local stand-in for the Pelmar account server."));
    parser.addHelpOption();
    // The default is 8787; port 0 lets the listening socket pick a free port, and the printed base
    // URL then shows which one it took.
    const QCommandLineOption portOption(QStringLiteral("port"),
                                        QStringLiteral("TCP port on 127.0.0.1 (0: any)."),
                                        QStringLiteral("port"), QStringLiteral("8787"));
    const QCommandLineOption databaseOption(QStringLiteral("database"),
                                            QStringLiteral("SQLite file (default: in memory)."),
                                            QStringLiteral("file"), QStringLiteral(":memory:"));
    const QCommandLineOption testHooksOption(
        QStringLiteral("test-hooks"),
        QStringLiteral("Serve the /pelmar/test/ routes that steer the server."));
    parser.addOption(portOption);
    parser.addOption(databaseOption);
    parser.addOption(testHooksOption);
    parser.process(app);

    bool portOk = false;
    const uint port = parser.value(portOption).toUInt(&portOk);
    // toUInt accepts values far above 65535, so this check keeps the later cast to quint16 from
    // wrapping; 70000 would otherwise become port 4464.
    if (!portOk || port > 65535) {
        std::fprintf(stderr, "pelmar_devserver: invalid port %s\n", qPrintable(parser.value(portOption)));
        return 2;
    }
    pelmar::devserver::DevServerOptions options;
    options.databasePath = parser.value(databaseOption);
    options.testHooks = parser.isSet(testHooksOption);
    // The server is built inside the try, so an exception from its construction or from the event
    // loop ends the program with code 1 and the exception's message.
    try {
        pelmar::devserver::AccountServer server(options);
        if (!server.listen(static_cast<quint16>(port))) {
            std::fprintf(stderr, "pelmar_devserver: cannot listen: %s\n", qPrintable(server.errorString()));
            return 1;
        }
        std::printf("pelmar_devserver listening on %s\n", qPrintable(server.baseUrl().toString()));
        // Flushed at once, so a process reading stdout through a pipe sees the listening line
        // while the event loop runs, not when the program ends.
        std::fflush(stdout);
        return app.exec();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "pelmar_devserver: %s\n", error.what());
        return 1;
    }
}

// The `pelmar` program itself, run as a process with the test module in place of the application.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// Bounds every wait on a process or on a condition in this file.
constexpr int kDeadlineMs = 60000;
// The module path comes from the build, just as the default bin folder does.
const QString kFixtureModule = QStringLiteral(PELMAR_HOST_FIXTURE_MODULE);

// The build's bin/ folder: PELMAR_BIN_DIR when the test runner sets it, else where it was built.
QString binFolder() {
    return qEnvironmentVariable("PELMAR_BIN_DIR", QStringLiteral(PELMAR_HOST_BIN_DIR));
}

// exitCode stays -1 when the process timed out or crashed. report stays empty when no report file
// was written or it could not be opened.
struct ProgramRun {
    int exitCode = -1;
    QString errors;
    QJsonObject report;
};

// A copy of the program in a folder of its own, with whatever module the test puts in data/.
class Installation {
  public:
    // Each Installation owns a fresh temporary root holding the program folder and a home/ tree.
    // folderName becomes part of the program's path, which the background cases rely on.
    explicit Installation(const QString& folderName = QStringLiteral("install")) {
        m_folder = m_root.filePath(folderName);
        QDir().mkpath(m_folder);
        const QString program = binFolder() + QStringLiteral("/pelmar");
        EXPECT_TRUE(QFile::copy(program, programPath())) << program.toStdString();
    }

    QString programPath() const { return m_folder + QStringLiteral("/pelmar"); }
    QString home(const QString& relative) const {
        return m_root.filePath(QStringLiteral("home/") + relative);
    }

    void installModule(const QString& module) const {
        QDir().mkpath(m_folder + QStringLiteral("/data"));
        // Whatever module the test passes is always installed as data/app.so inside the program
        // folder.
        EXPECT_TRUE(QFile::copy(module, m_folder + QStringLiteral("/data/app.so")));
    }

    // The user's runtime folder, where the profile's lock and socket lie.
    QString runtimeFolder() const { return home(QStringLiteral("runtime")); }

    // Starts the program in the installation's home without waiting for it.
    void start(QProcess& process, const QStringList& arguments) const {
        // The runtime folder is created with owner-only permissions before every start. HOME and
        // the XDG variables point into the temporary root, so autostart entries, stored data,
        // locks and sockets stay there. The offscreen platform needs no display.
        QDir().mkpath(runtimeFolder());
        QFile::setPermissions(runtimeFolder(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HOME"), home(QString()));
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home(QStringLiteral(".config")));
        environment.insert(QStringLiteral("XDG_DATA_HOME"), home(QStringLiteral(".local/share")));
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeFolder());
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        process.setProcessEnvironment(environment);
        process.start(programPath(), arguments);
    }

    // Arguments are taken by value, so appending --report leaves the caller's list untouched. An
    // old report is removed first, so a run that writes none yields an empty report. On timeout
    // the process is killed and a default ProgramRun with exit code -1 is returned.
    ProgramRun run(QStringList arguments) const {
        const QString reportPath = m_root.filePath(QStringLiteral("report.json"));
        QFile::remove(reportPath);
        arguments << QStringLiteral("--report") << reportPath;

        QProcess process;
        start(process, arguments);
        ProgramRun run;
        if (!process.waitForFinished(kDeadlineMs)) {
            process.kill();
            process.waitForFinished();
            ADD_FAILURE() << "pelmar did not end";
            return run;
        }
        run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        run.errors = QString::fromLocal8Bit(process.readAllStandardError());
        QFile report(reportPath);
        if (report.open(QIODevice::ReadOnly)) {
            run.report = QJsonDocument::fromJson(report.readAll()).object();
        }
        return run;
    }

  private:
    QTemporaryDir m_root;
    QString m_folder;
};

// Reads report.calls[label]. The result is an empty object when the label or the calls section is
// missing.
QJsonObject reply(const ProgramRun& run, const char* label) {
    return run.report["calls"].toObject()[label].toObject();
}

TEST(HostProgram, RunsTheModuleAnswersItsCallsAndEndsWithZeroWhenItAsksToExit) {
    Installation installation;
    installation.installModule(kFixtureModule);
    const ProgramRun run = installation.run({});

    EXPECT_EQ(run.exitCode, 0) << run.errors.toStdString();
    // These are the window state, tray text and tray actions that the fixture module reports at
    // exit.
    EXPECT_EQ(
        run.report["windowAtExit"].toObject(),
        (QJsonObject{
            {"visible", true}, {"title", "pelmar"}, {"x", 10}, {"y", 10}, {"width", 1280}, {"height", 720}}));
    EXPECT_EQ(run.report["trayExitText"], QJsonValue("Exit"));
    EXPECT_EQ(run.report["trayActions"].toArray(), QJsonArray({"exit"}));
    // The test passes no arguments, so the command line the module sees starts with the --report
    // pair that run appended.
    EXPECT_EQ(run.report["arguments"].toArray().first(), QJsonValue("--report"));

    EXPECT_EQ(reply(run, "getAutoStartBefore")["value"], QJsonValue(false));
    EXPECT_EQ(reply(run, "setAutoStart")["kind"], QJsonValue("success"));
    EXPECT_EQ(reply(run, "getAutoStartAfter")["value"], QJsonValue(true));
    EXPECT_EQ(reply(run, "setTrayStatus")["kind"], QJsonValue("success"));
    EXPECT_EQ(reply(run, "secureRead")["value"], QJsonValue(QStringLiteral("비밀 fixture value")));
    EXPECT_TRUE(reply(run, "getPowerState")["value"].toObject().contains("metered"));
    EXPECT_EQ(reply(run, "wrongCase")["kind"], QJsonValue("notImplemented"));

    // setAutoStart wrote a desktop entry that starts this copy's quoted path with --background.
    QFile entry(installation.home(QStringLiteral(".config/autostart/pelmar.desktop")));
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
    EXPECT_TRUE(
        QString::fromUtf8(entry.readAll())
            .contains(QStringLiteral("\nExec=\"%1\" --background\n").arg(installation.programPath())));

    QFile secret(installation.home(QStringLiteral(".local/share/Pelmar/Secure/fixture_secret.bin")));
    ASSERT_TRUE(secret.open(QIODevice::ReadOnly));
    // The secret lies on disk, but the file does not contain its plain text.
    EXPECT_FALSE(secret.readAll().contains("fixture value"));
}

TEST(HostProgram, BackgroundIsAnyCaseSensitiveMentionInTheCommandLine) {
    // Background mode is on when "--background" appears as a case-sensitive substring of the
    // command line. That includes the program's own path (the tools--background folder) and
    // partial words like --backgrounded. A match split over two arguments does not count.
    const struct {
        const char* folder;
        QStringList arguments;
        bool background;
    } cases[] = {
        {"install", {"--background"}, true},      {"install", {"--backgrounded"}, true},
        {"install", {"x--background"}, true},     {"install", {"--BACKGROUND"}, false},
        {"install", {"--back", "ground"}, false}, {"tools--background", {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(
            QStringLiteral("%1 %2").arg(QLatin1String(c.folder), c.arguments.join(u' ')).toStdString());
        Installation installation(QString::fromLatin1(c.folder));
        installation.installModule(kFixtureModule);
        const ProgramRun run = installation.run(c.arguments);
        EXPECT_EQ(run.exitCode, 0) << run.errors.toStdString();
        // The window is visible at exit only when background mode was off.
        EXPECT_EQ(run.report["windowAtExit"].toObject()["visible"], QJsonValue(!c.background));
        EXPECT_EQ(run.report["trayActions"].toArray(), QJsonArray({"exit"}));
    }
}

// One Pelmar per profile: a later start hands its command line to the running one and ends with
// zero; once the first is gone, even killed with its lock and socket left behind, a start runs.
TEST(HostProgram, ALaterStartOfTheSameProfileHandsOverItsArgumentsAndEnds) {
    Installation installation;
    installation.installModule(kFixtureModule);
    QProcess first;
    // The test relies on --stay to keep the first instance running until it is killed below.
    installation.start(first, {QStringLiteral("--stay")});
    ASSERT_TRUE(first.waitForStarted(kDeadlineMs));
    const QDir runtime(installation.runtimeFolder());
    // Waits for the profile's socket to appear in the runtime folder. QDir::System is needed
    // because sockets are not listed as ordinary files.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return !runtime.entryList({QStringLiteral("pelmar-*.socket")}, QDir::System).isEmpty(); },
        kDeadlineMs));

    QProcess later;
    // "a b" is one argument containing a space. The first instance logs the handed-over arguments
    // joined by spaces.
    installation.start(later, {QStringLiteral("--open"), QStringLiteral("a b")});
    ASSERT_TRUE(later.waitForFinished(kDeadlineMs));
    EXPECT_EQ(later.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(later.exitCode(), 0) << later.readAllStandardError().toStdString();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            // The message is looked for in the first instance's stderr while polling, until the
            // deadline.
            return first.readAllStandardError().contains("[HOST] second start handed over arguments=--open a b");
        },
        kDeadlineMs));
    EXPECT_EQ(first.state(), QProcess::Running);

    // Killing leaves the lock and socket in the runtime folder. The run that follows must still
    // start as a new first instance and exit with zero.
    first.kill();
    ASSERT_TRUE(first.waitForFinished(kDeadlineMs));
    const ProgramRun run = installation.run({});
    EXPECT_EQ(run.exitCode, 0) << run.errors.toStdString();
    EXPECT_EQ(run.report["trayActions"].toArray(), QJsonArray({"exit"}));
}

TEST(HostProgram, WithoutAWorkingModuleItSaysSoAndEndsWithOne) {
    // A real shared library without a pelmar_app_main entry point.
    const QString channelLibrary = binFolder() + QStringLiteral("/libpelmar_channel.so");
    const struct {
        const char* label;
        QString module;  // empty: no module at all
        QStringList arguments;
        const char* message;
    } cases[] = {
        {"missing", QString(), {}, "is missing"},
        {"no entry point", channelLibrary, {}, "has no entry point pelmar_app_main"},
        {"entry point fails", kFixtureModule, {"--fail-start"}, "did not start"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Installation installation;
        if (!c.module.isEmpty()) {
            installation.installModule(c.module);
        }
        const ProgramRun run = installation.run(c.arguments);
        // In every case the program prints the reason on stderr, exits with 1 and writes no
        // report.
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_TRUE(run.errors.contains(QLatin1String(c.message))) << run.errors.toStdString();
        EXPECT_TRUE(run.report.isEmpty());
    }
}

}  // namespace

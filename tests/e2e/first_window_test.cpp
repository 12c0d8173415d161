// Pelmar as a newcomer meets it, on a real X display (Xvfb): the program against the stand-in
// account server shows its window, the sign-in screen is drawn, and signing in with the keyboard
// and accepting the question to add this PC reaches the home window and registers the device.
// The screenshots stay in the build folder's artifacts/ for people to look at.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QThread>

#include <sqlite3.h>
#include <csignal>
#include <functional>

namespace {

// The account registered before sign-in and typed into the window.
constexpr char kEmail[] = "newcomer@example.test";
constexpr char kPassword[] = "a long enough password";

QString binDir() {
    // An empty value when the variable is unset makes the program paths relative to the working
    // directory.
    return QString::fromLocal8Bit(qgetenv("PELMAR_BIN_DIR"));
}

bool waitUntil(const std::function<bool()>& condition, int timeoutMs) {
    // The condition is tested before any waiting, so a true condition returns at once. Between
    // tests, events are processed for up to 20 ms and the thread sleeps 20 ms, which lets QProcess
    // and network replies update.
    QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired()) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(20);
    }
    return true;
}

class FirstWindowTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Created once for the whole suite and never deleted. argc and argv are static because
        // QCoreApplication keeps referring to them.
        if (QCoreApplication::instance() == nullptr) {
            static int argc = 1;
            static char name[] = "first_window_test";
            static char* argv[] = {name, nullptr};
            new QCoreApplication(argc, argv);
        }
    }

    void SetUp() override {
        // Xvfb provides the display, xdotool finds windows and types, and import takes the
        // screenshots.
        for (const char* tool : {"Xvfb", "xdotool", "import"}) {
            ASSERT_FALSE(QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
                << tool << " is not installed: tools/debian-packages.txt lists it and ./dev.sh installs it";
        }
        ASSERT_TRUE(home.isValid());
        environment = QProcessEnvironment::systemEnvironment();
        // Every XDG location points inside the temporary home, so the program's data, settings and
        // database stay there.
        for (const char* folder : {"data", "config", "state", "cache", "runtime"}) {
            ASSERT_TRUE(QDir(home.path()).mkpath(QString::fromLatin1(folder)));
        }
        // The runtime folder is limited to its owner, as the XDG rules demand of XDG_RUNTIME_DIR.
        QFile::setPermissions(home.filePath("runtime"),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        environment.insert("HOME", home.path());
        environment.insert("XDG_DATA_HOME", home.filePath("data"));
        environment.insert("XDG_CONFIG_HOME", home.filePath("config"));
        environment.insert("XDG_STATE_HOME", home.filePath("state"));
        environment.insert("XDG_CACHE_HOME", home.filePath("cache"));
        environment.insert("XDG_RUNTIME_DIR", home.filePath("runtime"));
        // The default platform is used so the program draws on the Xvfb display. The server
        // address is unset so only --server-url supplies one, and the second test gets none.
        environment.remove("QT_QPA_PLATFORM");
        environment.remove("PELMAR_SERVER_URL");
        // English is forced so the window names searched for below match.
        environment.insert("LANG", "C.UTF-8");
        environment.insert("LANGUAGE", "en");
        startServer();
        startDisplay();
    }

    void TearDown() override {
        // Pelmar stops first, then the sync host it started, then the display and the account
        // server it used.
        stop(pelmar);
        stopSyncHosts();
        stop(xvfb);
        stop(server);
    }

    static void stop(QProcess& process) {
        // Polite termination first; a process still running after 5 seconds is killed.
        if (process.state() == QProcess::NotRunning) {
            return;
        }
        process.terminate();
        if (!process.waitForFinished(5000)) {
            process.kill();
            process.waitForFinished(5000);
        }
    }

    // The sync host that the application started detached, found by its runtime folder.
    void stopSyncHosts() {
        // The data home is the temporary one, so this path matches only processes started by this
        // test.
        const QByteArray runtime = QDir(home.filePath("data")).filePath("dev.vora/pelmar/runtime").toUtf8();
        for (const QString& entry :
             QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            bool numeric = false;
            const int pid = entry.toInt(&numeric);
            QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(entry));
            if (!numeric || !cmdline.open(QIODevice::ReadOnly)) {
                continue;
            }
            // /proc/<pid>/cmdline separates arguments with NUL and ends with one, so the last
            // element is empty; i + 1 < size keeps the pair lookup in range.
            const QList<QByteArray> arguments = cmdline.readAll().split('\0');
            for (qsizetype i = 0; i + 1 < arguments.size(); ++i) {
                if (arguments[i] == "--runtime-dir" && arguments[i + 1] == runtime) {
                    ::kill(pid, SIGKILL);
                }
            }
        }
    }

    void startServer() {
        server.setProcessEnvironment(environment);
        // Port 0 lets the server pick a free port, which is then read from its output. The
        // database file is the one registeredDevices reads.
        server.start(QDir(binDir()).filePath("pelmar_devserver"),
                     {"--port", "0", "--database", home.filePath("accounts.sqlite3")});
        ASSERT_TRUE(server.waitForStarted(10'000));
        // Output is accumulated across polls because the listening line may arrive in more than
        // one read.
        static const QRegularExpression listening(
            QStringLiteral("listening on (http://127\\.0\\.0\\.1:\\d+/pelmar)"));
        QString output;
        ASSERT_TRUE(waitUntil(
            [&] {
                output += QString::fromUtf8(server.readAllStandardOutput());
                const auto match = listening.match(output);
                if (match.hasMatch()) {
                    serverUrl = match.captured(1);
                }
                return !serverUrl.isEmpty();
            },
            10'000))
            << output.toStdString();
    }

    // Xvfb on a display number of its own; it reports the number once it accepts clients.
    void startDisplay() {
        // Parented to the Xvfb process object, so the file is removed along with it.
        QTemporaryFile* displayFile = new QTemporaryFile(&xvfb);
        ASSERT_TRUE(displayFile->open());
        xvfb.setProcessEnvironment(environment);
        xvfb.setStandardErrorFile(QProcess::nullDevice());
        // "-displayfd 1" writes the chosen number to standard output. "-noreset": by default the server
        // resets whenever its last client leaves, and drops a client that connects meanwhile; the test's
        // short-lived xdotool clients come and go while Pelmar connects.
        xvfb.setStandardOutputFile(displayFile->fileName());
        // The screen is larger than the 1280x720 window expected later, so the whole window can be
        // captured.
        xvfb.start(QStringLiteral("Xvfb"), {"-displayfd", "1", "-noreset", "-screen", "0", "1600x900x24",
                                            "-nolisten", "tcp", "-auth", home.filePath("xauthority")});
        ASSERT_TRUE(xvfb.waitForStarted(10'000));
        ASSERT_TRUE(waitUntil(
            [&] {
                QFile file(displayFile->fileName());
                if (!file.open(QIODevice::ReadOnly)) {
                    return false;
                }
                const QByteArray number = file.readAll().trimmed();
                if (number.isEmpty()) {
                    return false;
                }
                // The display name is ":" followed by the number Xvfb wrote.
                display = QStringLiteral(":") + QString::fromLatin1(number);
                return true;
            },
            15'000));
        environment.insert("DISPLAY", display);
        // Clients find the display through DISPLAY alone.
        environment.remove("XAUTHORITY");
    }

    // Runs an X tool on the display; its standard output, trimmed.
    QString tool(const QString& program, const QStringList& arguments, int* exitCode = nullptr) {
        QProcess process;
        process.setProcessEnvironment(environment);
        process.start(program, arguments);
        // Waits up to 30 seconds. The exit code is reported only when asked for.
        process.waitForFinished(30'000);
        if (exitCode != nullptr) {
            *exitCode = process.exitCode();
        }
        return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
    }

    // The first visible window with this exact name.
    QString findWindow(const QString& name, int timeoutMs = 30'000) {
        QString id;
        waitUntil(
            [&] {
                // The name is anchored as a regular expression, so callers must escape special
                // characters, as "\\?" does below. Only the first matching window id is kept.
                id = tool("xdotool", {"search", "--onlyvisible", "--name", "^" + name + "$"})
                         .section('\n', 0, 0);
                return !id.isEmpty();
            },
            timeoutMs);
        return id;
    }

    QImage screenshot(const QString& windowId, const QString& name) {
        // PELMAR_ARTIFACT_DIR is fixed at build time.
        const QString folder = QString::fromLatin1(PELMAR_ARTIFACT_DIR);
        QDir().mkpath(folder);
        const QString path = QDir(folder).filePath(name);
        // An older screenshot is removed so a failed import yields a null image instead of a stale
        // one.
        QFile::remove(path);
        int exitCode = -1;
        tool("import", {"-window", windowId, path}, &exitCode);
        EXPECT_EQ(exitCode, 0);
        return QImage(path);
    }

    static int distinctColours(const QImage& image) {
        QSet<QRgb> colours;
        // Every fourth pixel in each direction is sampled; a 1280x720 image gives 320 * 180 =
        // 57,600 samples.
        for (int y = 0; y < image.height(); y += 4) {
            for (int x = 0; x < image.width(); x += 4) {
                colours.insert(image.pixel(x, y));
            }
        }
        return colours.size();
    }

    void createAccount() {
        QNetworkAccessManager network;
        QNetworkRequest request(QUrl(serverUrl + "/auth/register"));
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        QNetworkReply* reply = network.post(
            request,
            QJsonDocument(QJsonObject{{"email", kEmail}, {"password", kPassword}, {"displayName", "New"}})
                .toJson(QJsonDocument::Compact));
        // The reply finishes only while events are processed, which waitUntil does.
        ASSERT_TRUE(waitUntil([&] { return reply->isFinished(); }, 10'000));
        // 201 means the account was created.
        ASSERT_EQ(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 201)
            << reply->readAll().toStdString();
        reply->deleteLater();
    }

    QStringList registeredDevices() {
        QStringList ids;
        sqlite3* db = nullptr;
        // Opened read-only. On a failed open or prepare the list comes back empty, and closing or
        // finalizing a null handle does nothing.
        if (sqlite3_open_v2(home.filePath("accounts.sqlite3").toUtf8().constData(), &db, SQLITE_OPEN_READONLY,
                            nullptr) == SQLITE_OK) {
            sqlite3_stmt* statement = nullptr;
            if (sqlite3_prepare_v2(db, "SELECT device_public_id FROM devices", -1, &statement, nullptr) ==
                SQLITE_OK) {
                while (sqlite3_step(statement) == SQLITE_ROW) {
                    ids.append(
                        QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0))));
                }
            }
            sqlite3_finalize(statement);
        }
        sqlite3_close(db);
        return ids;
    }

    QTemporaryDir home;
    QProcessEnvironment environment;
    QProcess server;
    QProcess xvfb;
    QProcess pelmar;
    QString serverUrl;
    QString display;
    // readAll consumes output, so everything read is collected here for later searches and failure
    // messages.
    QString pelmarOutput;
};

TEST_F(FirstWindowTest, SignsInWithTheKeyboardAddsThisPcAndReachesHome) {
    // The account exists before the program starts, so signing in can succeed.
    createAccount();
    pelmar.setProcessEnvironment(environment);
    pelmar.setProcessChannelMode(QProcess::MergedChannels);
    pelmar.start(QDir(binDir()).filePath("pelmar"), {"--server-url", serverUrl});
    ASSERT_TRUE(pelmar.waitForStarted(10'000));
    // Every call appends what Pelmar wrote since the last one and returns all output so far.
    const auto output = [&] {
        pelmarOutput += QString::fromUtf8(pelmar.readAll());
        return pelmarOutput;
    };

    const QString window = findWindow(QStringLiteral("Pelmar"));
    ASSERT_FALSE(window.isEmpty()) << output().toStdString();
    const QString geometry = tool("xdotool", {"getwindowgeometry", window});
    EXPECT_TRUE(geometry.contains(QStringLiteral("Geometry: 1280x720"))) << geometry.toStdString();

    // The sign-in screen once the stored session (none) was looked for.
    ASSERT_TRUE(waitUntil([&] { return output().contains(QStringLiteral("[ROOT] screen=signIn")); }, 30'000))
        << output().toStdString();
    // The log line can come before the screen is painted, so the screenshot waits briefly.
    QThread::msleep(500);
    QCoreApplication::processEvents();
    const QImage signIn = screenshot(window, QStringLiteral("first-window-sign-in.png"));
    ASSERT_FALSE(signIn.isNull());
    EXPECT_EQ(signIn.size(), QSize(1280, 720));
    // Drawn, not blank: the symbol, text and fields give many colours.
    EXPECT_GT(distinctColours(signIn), 50);

    // The email field has the focus; Tab leads to the password and Enter signs in.
    tool("xdotool", {"windowactivate", "--sync", window});
    tool("xdotool", {"windowfocus", "--sync", window});
    // 15 between keystrokes paces the typing.
    tool("xdotool", {"type", "--delay", "15", QString::fromLatin1(kEmail)});
    tool("xdotool", {"key", "Tab"});
    tool("xdotool", {"type", "--delay", "15", QString::fromLatin1(kPassword)});
    tool("xdotool", {"key", "Return"});

    // "?" is escaped because findWindow matches names as a regular expression.
    const QString prompt = findWindow(QStringLiteral("Add this device\\?"));
    ASSERT_FALSE(prompt.isEmpty()) << output().toStdString();
    tool("xdotool", {"windowfocus", "--sync", prompt});
    // Return accepts the question to add this PC.
    tool("xdotool", {"key", "Return"});

    ASSERT_TRUE(waitUntil([&] { return output().contains(QStringLiteral("[ROOT] screen=home")); }, 30'000))
        << output().toStdString();
    QThread::msleep(300);
    QCoreApplication::processEvents();
    EXPECT_GT(distinctColours(screenshot(window, QStringLiteral("first-window-home.png"))), 50);
    // Exactly one device is registered after sign-in, and its id starts with "windows-".
    const QStringList devices = registeredDevices();
    ASSERT_EQ(devices.size(), 1);
    EXPECT_TRUE(devices.first().startsWith(QStringLiteral("windows-"))) << devices.first().toStdString();
    // The signed-in program registered this device on the server's signaling socket.
    EXPECT_TRUE(waitUntil(
        [&] {
            return output().contains(QStringLiteral("[DEVICE_WS] authenticated deviceId=") + devices.first());
        },
        15'000))
        << output().toStdString();
}

TEST_F(FirstWindowTest, WithoutAServerAddressTheWindowSaysSo) {
    pelmar.setProcessEnvironment(environment);
    pelmar.setProcessChannelMode(QProcess::MergedChannels);
    // No arguments, and SetUp removed PELMAR_SERVER_URL, so the program has no server address.
    pelmar.start(QDir(binDir()).filePath("pelmar"), {});
    ASSERT_TRUE(pelmar.waitForStarted(10'000));
    const QString window = findWindow(QStringLiteral("Pelmar"));
    ASSERT_FALSE(window.isEmpty());
    const QString expected = QStringLiteral(
        "[STARTUP] No server address is set. Start Pelmar with --server-url <address> or set "
        "PELMAR_SERVER_URL.");
    EXPECT_TRUE(waitUntil(
        [&] {
            pelmarOutput += QString::fromUtf8(pelmar.readAll());
            return pelmarOutput.contains(expected);
        },
        30'000))
        << pelmarOutput.toStdString();
    // The root screen is never reached without a server.
    EXPECT_FALSE(pelmarOutput.contains(QStringLiteral("[ROOT]")));
    // The bar is lower than on the sign-in screen: more than two colours show the window drew
    // something.
    EXPECT_GT(distinctColours(screenshot(window, QStringLiteral("first-window-no-server.png"))), 2);
}

}  // namespace

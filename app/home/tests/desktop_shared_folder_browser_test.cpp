// The shared folder browser of a signed-in session (real controller, real peer service) on the stand-in
// server program, browsing device B, a test node process that serves "Shared" over real WebRTC on
// loopback. The save and open dialogs and the opened screens are answered and recorded by the test.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <utime.h>
#include <QAbstractButton>
#include <QBuffer>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDragEnterEvent>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QTest>
#include <QThread>
#include <QToolButton>
#include <algorithm>
#include <csignal>
#include <deque>

#include "common/app_log.h"
#include "home/desktop_remote_photo_screen.h"
#include "home/desktop_screen_map.h"
#include "home/desktop_shared_folder_browser_screen.h"
#include "home/native_file_drag_drop.h"
#include "host_window.h"
#include "screen_capture.h"
#include "l10n/app_locale_controller.h"
#include "l10n/l10n_text.h"
#include "peer/p2p_data_channel_service.h"
#include "session/desktop_session_controller.h"
#include "files/file_transfers.h"
#include "files/peer_files.h"
#include "files/remote_file_protocol.h"
#include "home/tests/peer_session_options.h"
#include "screen_capture.h"
#include "support/host_fixture.h"
#include "support/test_nodes.h"
#include "sync/desktop_text_draft_store.h"
#include "bridge/sync_core_bridge.h"
#include "test_support/task_outcome.h"
#include "media/tests/support/media_samples.h"
#include "test_support/pulse_audio_sink.h"
#include "viewers/pelmar_audio_handler.h"
#include "viewers/remote_video_player_screen.h"

// Readable failures.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace pelmar {
namespace {

using e2e::TestNode;
using testing::run;

// Credentials and the device id used by every signed-in case; the guest account exists only for
// the permission test.
const QString kEmail = QStringLiteral("browser@example.test");
const QString kGuestEmail = QStringLiteral("guest@example.test");
const QString kPassword = QStringLiteral("correct horse battery");
const QString kDeviceB = QStringLiteral("windows-5c5c5c5c-aaaa-4bbb-8ccc-00000000000b");
// The exact refusal text the peer layer reports, compared verbatim in the permission test.
const QString kPermissionForbidden =
    QStringLiteral("This connection does not have permission for the requested operation.");

// Gives every wait in this file the same default limit of 30 seconds.
bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 30'000) {
    return e2e::waitUntil(condition, timeoutMs, 5);
}

// Deterministic content whose bytes differ by position and seed, so a truncated, shifted or
// swapped copy changes the hash. Example with seed 1: bytes 1, 32, 63, 94, ... wrapping modulo
// 256.
QByteArray patterned(int size, char seed) {
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i) {
        bytes[i] = char((i * 31 + seed) & 0xff);
    }
    return bytes;
}

// Fixture for the end-to-end browser cases: the host window answers method-channel calls, a server
// runs, and device B runs as a separate node process. Each test decides which files B serves and
// which dialog answers this PC gets.
class SharedFolderBrowserTest : public e2e::AcrossDevicesWithHooks {
  protected:
    // Method calls arriving on the channel go to the host window. The app log sink records every
    // line with its time since the test began; connectionRequests() later reads these lines.
    void SetUp() override {
        hostRegistration = channel.setHostHandler(
            [this](const channel::MethodCall& call) { return window.HandleMethodCall(call); });
        ASSERT_NO_FATAL_FAILURE(startServer(QStringLiteral("Owner"), kEmail, kPassword));
        previousSink = setAppLogSink([this](const QString& line) {
            logLines.append({clock.elapsed(), line});
        });
        clock.start();
    }

    // The screen is destroyed before the controller because it was built on *controller and refers
    // to it. The log sink is restored so later tests do not write into this fixture. On failure,
    // B's log and the captured lines are printed.
    void TearDown() override {
        screen.reset();
        controller.reset();
        setAppLogSink(previousSink);
        if (HasFailure()) {
            printNodeLogs({"b"});
            for (const auto& [at, line] : logLines) {
                std::cerr << at << " " << line.toStdString() << "\n";
            }
        }
    }

    // B serving "Shared" with the given files (relative path → content) and empty folders.
    void startProvider(const QList<std::pair<QString, QByteArray>>& files,
                       const QStringList& emptyFolders = {}) {
        // ASSERT_NO_FATAL_FAILURE carries a fatal failure inside either helper out of this one, so
        // the test stops there.
        ASSERT_NO_FATAL_FAILURE(writeShared(files, emptyFolders));
        ASSERT_NO_FATAL_FAILURE(launchProvider());
    }
    void writeShared(const QList<std::pair<QString, QByteArray>>& files,
                     const QStringList& emptyFolders = {}) {
        // The last folder name, "Shared", becomes the title and the root breadcrumb of the screens
        // below.
        sharedPath = dir.filePath(QStringLiteral("folders/Shared"));
        ASSERT_TRUE(QDir().mkpath(sharedPath));
        for (const auto& [relative, content] : files) {
            // Nested relative paths need their parent folders before the file can be opened.
            QDir().mkpath(QFileInfo(sharedPath + u'/' + relative).absolutePath());
            QFile file(sharedPath + u'/' + relative);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(content);
        }
        for (const QString& folder : emptyFolders) {
            ASSERT_TRUE(QDir().mkpath(sharedPath + u'/' + folder));
        }
    }
    // B is started under kDeviceB and the folder is added as its root. The returned id is the
    // folderPublicId by which sharedFolder() finds the share.
    void launchProvider() {
        b = launchNode(QStringLiteral("b"), kDeviceB, kEmail, kPassword);
        ASSERT_TRUE(b->isReady());
        rootId = e2e::addRoot(*b, sharedPath);
        ASSERT_FALSE(rootId.isEmpty());
    }

    // This PC, signed in as `email` with the real peer service.
    void signIn(const QString& email = kEmail) {
        // This PC's own support folder, kept apart from B's files inside the same test folder.
        const QString supportFolder = dir.filePath(QStringLiteral("a-support"));
        DesktopSessionController::Options options =
            testing::peerSessionOptions(serverUrl, channel, supportFolder, QStringLiteral("browser-pc"));
        // The callback passed first always answers true.
        controller = std::make_unique<DesktopSessionController>(
            [](QString) -> QCoro::Task<bool> { co_return true; }, std::move(options));
        run(controller->login(email, kPassword, false));
        ASSERT_TRUE(controller->session());
        const PeerFiles peerFiles = controller->peerFiles();
        ASSERT_NE(peerFiles.link, nullptr);
        peerFiles.link->setPeerLinkTestOptions({{QStringLiteral("127.0.0.1")}, false});
        // Transfers use the same support folder as the session.
        peerFiles.transfers->useSupportFolder(supportFolder);
    }

    // The share of B's folder as this session sees it.
    SharedFolder sharedFolder() {
        // Matches on rootId; when no share matches, a failure is recorded and a default folder is
        // returned, so callers go on and fail on their own checks.
        for (const SharedFolder& folder : controller->sharedFolders()) {
            if (folder.folderPublicId == rootId) {
                return folder;
            }
        }
        ADD_FAILURE() << "the session does not see the shared folder";
        return {};
    }

    // Builds a new screen, replacing and destroying any earlier one. The save dialog records each
    // proposed name and answers with the next queued path; an empty queue answers nothing, which
    // acts as cancelling. The open dialog answers pickAnswer. Viewer requests are recorded instead
    // of opening pages.
    void openScreen(SharedFolder folder) {
        DesktopSharedFolderBrowserScreen::Options options;
        options.dialogs.saveFile = [this](QWidget*, QString proposed) -> QCoro::Task<std::optional<QString>> {
            proposals.append(proposed);
            std::optional<QString> answer;
            if (!saveAnswers.empty()) {
                answer = saveAnswers.front();
                saveAnswers.pop_front();
            }
            co_return answer;
        };
        options.dialogs.openFiles = [this](QWidget*) -> QCoro::Task<QStringList> { co_return pickAnswer; };
        options.openViewer = [this](const RemoteViewerRequest& request) { opened.append(request); };
        screen = std::make_unique<DesktopSharedFolderBrowserScreen>(*controller, std::move(folder),
                                                                    std::move(options));
        screen->resize(1200, 800);
        screen->show();
    }

    // Idle means no listing runs and no download or upload is busy.
    bool idle() const { return !screen->loading() && !screen->busy(); }
    void waitIdle(int timeoutMs = 40'000) {
        ASSERT_TRUE(waitUntil([&] { return idle(); }, timeoutMs));
    }

    // Names in the order the rows are shown, after sorting and search filtering.
    QStringList shownNames() const {
        QStringList names;
        for (SharedEntryRow* row : screen->rows()) {
            names.append(row->entry().name);
        }
        return names;
    }
    // The first row with this name, or null when none is shown.
    SharedEntryRow* row(const QString& name) const {
        for (SharedEntryRow* row : screen->rows()) {
            if (row->entry().name == name) {
                return row;
            }
        }
        return nullptr;
    }
    // An L10nText cell gives its untranslated source text and a plain QLabel gives its text. The
    // marker strings make a missing row or cell visible in the failure message.
    QString cell(const QString& name, const char* objectName) const {
        SharedEntryRow* found = row(name);
        if (!found) {
            return QStringLiteral("<no row>");
        }
        if (auto* text = found->findChild<L10nText*>(QLatin1String(objectName))) {
            return text->sourceText();
        }
        auto* label = found->findChild<QLabel*>(QLatin1String(objectName));
        return label ? label->text() : QStringLiteral("<no cell>");
    }
    // Processing events first lets a just-built list become visible. Only an empty-folder text
    // visible within the screen counts, since older hidden lists can still hold one.
    bool emptyTextShown() {
        // A new list is shown by the event loop; replaced ones linger hidden until they are deleted.
        QCoreApplication::processEvents();
        for (auto* empty : screen->findChildren<L10nText*>(QStringLiteral("emptyFolder"))) {
            if (empty->isVisibleTo(screen.get()) &&
                empty->sourceText() == QStringLiteral("이 폴더가 비어 있습니다.")) {
                return true;
            }
        }
        return false;
    }
    // A missing row is a fatal failure here, so callers wrap the call in ASSERT_NO_FATAL_FAILURE.
    void doubleClick(const QString& name) {
        SharedEntryRow* found = row(name);
        ASSERT_NE(found, nullptr) << name.toStdString();
        QTest::mouseDClick(found, Qt::LeftButton);
    }
    // When this PC asked the server for a connection to B, in ms since the test began.
    QList<qint64> connectionRequests() const {
        QList<qint64> times;
        for (const auto& [at, line] : logLines) {
            if (line.startsWith(QStringLiteral("[P2P_CONNECT] request peer=") + kDeviceB)) {
                times.append(at);
            }
        }
        return times;
    }

    host::testing::HostHome home;
    // Members are built in declaration order, so home exists before the window takes its services.
    host::HostWindow window{true, home.services(), host::testing::uniqueChannelName()};
    channel::MethodChannel channel{host::testing::uniqueChannelName()};
    channel::HandlerRegistration hostRegistration;
    AppLogSink previousSink;
    QElapsedTimer clock;
    QList<std::pair<qint64, QString>> logLines;

    std::unique_ptr<TestNode> b;
    QString sharedPath;
    QString rootId;
    std::unique_ptr<DesktopSessionController> controller;
    std::unique_ptr<DesktopSharedFolderBrowserScreen> screen;
    QStringList proposals;
    // A queue because one test answers several save dialogs in turn; each dialog consumes one
    // answer.
    std::deque<QString> saveAnswers;
    // The same list answers every file pick.
    QStringList pickAnswer;
    QList<RemoteViewerRequest> opened;
};

// 5,000,000 bytes is 4.77 MB and shows as "4.8 MB". 1,073,741,823 bytes is just under 1 GB and
// stays "1024.0 MB". A folder shows no size even though it carries 4096.
TEST(SharedFolderBrowserTextsTest, SizesDatesTypesAndProposedNames) {
    const auto file = [](qint64 size) {
        RemoteEntry entry;
        entry.size = size;
        return entry;
    };
    const QList<std::pair<qint64, QString>> sizes = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {1'048'575, "1024.0 KB"},
        {1'048'576, "1.0 MB"},
        {5'000'000, "4.8 MB"},
        {1'073'741'823, "1024.0 MB"},
        {1'073'741'824, "1.0 GB"},
    };
    for (const auto& [size, text] : sizes) {
        EXPECT_EQ(DesktopSharedFolderBrowserScreen::formatSize(file(size)), text) << size;
    }
    RemoteEntry folder;
    folder.entryType = RemoteEntryType::directory;
    folder.size = 4096;
    EXPECT_EQ(DesktopSharedFolderBrowserScreen::formatSize(folder), QString());
    // The folder type text is compared as the source string.
    EXPECT_EQ(DesktopSharedFolderBrowserScreen::fileType(folder), QStringLiteral("파일 폴더"));

    // Seconds are dropped, not rounded: 09:07:59 shows as 09:07.
    EXPECT_EQ(DesktopSharedFolderBrowserScreen::formatDate(QDateTime(QDate(2024, 3, 5), QTime(9, 7, 59))),
              QStringLiteral("2024-03-05 09:07"));
    // A three-digit year is shown as is, without padding.
    EXPECT_EQ(DesktopSharedFolderBrowserScreen::formatDate(QDateTime(QDate(987, 12, 31), QTime(23, 0))),
              QStringLiteral("987-12-31 23:00"));
    // No time gives an empty cell.
    EXPECT_EQ(DesktopSharedFolderBrowserScreen::formatDate(std::nullopt), QString());

    // Only the last segment after either "/" or "\" is proposed. A trailing separator is dropped
    // ("notes\\" becomes "notes"). ".", "..", an empty name and a name whose last segment is ".."
    // become "download". Control characters, including NUL, newline and DEL, are removed. Spaces
    // are kept, even leading ones.
    const QList<std::pair<QString, QString>> names = {
        {"report.txt", "report.txt"},
        {"..\\..\\escape.txt", "escape.txt"},
        {"../../etc/passwd", "passwd"},
        {"notes\\", "notes"},
        {"..", "download"},
        {".", "download"},
        {"", "download"},
        {"a\\..", "download"},
        {QString::fromUtf8("bad\x01na\nme\x7f.txt"), "badname.txt"},
        {QStringLiteral("nul") + QChar(0) + QStringLiteral("name.txt"), "nulname.txt"},
        {" spaced .txt", " spaced .txt"},
    };
    for (const auto& [name, proposal] : names) {
        EXPECT_EQ(safeProposedFileName(name), proposal) << name.toStdString();
    }
}

TEST_F(SharedFolderBrowserTest, ListsFoldersFirstFiltersBySearchAndWalksIntoFoldersWithBreadcrumbs) {
    // One empty folder and two nested ones test folder-first sorting and walking down two levels.
    ASSERT_NO_FATAL_FAILURE(writeShared({{"Alpha.txt", "alpha"},
                                         {"report.txt", patterned(1024, 1)},
                                         {"zz/inside.txt", "z"},
                                         {"a/x.txt", "x"},
                                         {"a/b/deep.txt", "deep"}},
                                        {"Empty"}));
    // A modification time the date column shows as written.
    const QDateTime modified(QDate(2024, 3, 5), QTime(9, 7, 30));
    // The modification time is set before B starts serving the folder, so the listing carries it.
    // The seconds (:30) must not appear in the date column.
    const utimbuf times{modified.toSecsSinceEpoch(), modified.toSecsSinceEpoch()};
    ASSERT_EQ(utime(QFile::encodeName(sharedPath + "/report.txt").constData(), &times), 0);
    ASSERT_NO_FATAL_FAILURE(launchProvider());
    ASSERT_NO_FATAL_FAILURE(signIn());
    openScreen(sharedFolder());

    // While the first listing runs: whom it connects to in words (not a thin bar), no empty text,
    // home and parent disabled.
    EXPECT_TRUE(screen->loading());
    EXPECT_FALSE(emptyTextShown());
    EXPECT_FALSE(screen->findChild<QProgressBar*>("loadingBar")->isVisible());
    QLabel* connecting = nullptr;
    // Replaced lists stay as hidden children, so the last label visible within the screen is the
    // current one.
    for (QLabel* label : screen->findChildren<QLabel*>("connectingText")) {
        if (label->isVisibleTo(screen.get())) {
            connecting = label;  // replaced lists linger hidden until they are deleted
        }
    }
    ASSERT_NE(connecting, nullptr);
    // The connecting text names the provider as the header shows it.
    EXPECT_EQ(connecting->text(),
              QStringLiteral("Connecting to %1…").arg(screen->findChild<QLabel*>("providerName")->text()));
    ASSERT_NO_FATAL_FAILURE(waitIdle());
    ASSERT_FALSE(screen->error().has_value()) << screen->error()->toStdString();
    EXPECT_FALSE(screen->findChild<QProgressBar*>("loadingBar")->isVisible());
    // Folders come first, then files, each group sorted without regard to case: "Empty" falls
    // between "a" and "zz".
    EXPECT_EQ(shownNames(), (QStringList{"a", "Empty", "zz", "Alpha.txt", "report.txt"}));
    EXPECT_EQ(cell("a", "entryType"), QStringLiteral("파일 폴더"));
    EXPECT_EQ(cell("a", "entrySize"), QString());
    // The 1024-byte file shows as "1.0 KB", as in the size table above.
    EXPECT_EQ(cell("report.txt", "entrySize"), QStringLiteral("1.0 KB"));
    EXPECT_EQ(cell("report.txt", "entryDate"), QStringLiteral("2024-03-05 09:07"));
    EXPECT_EQ(cell("report.txt", "entryType"), QStringLiteral("텍스트 문서"));
    // At the root there is nowhere to go home or up to, so both buttons are disabled.
    EXPECT_FALSE(screen->findChild<QPushButton*>("homeButton")->isEnabled());
    EXPECT_FALSE(screen->findChild<QPushButton*>("upButton")->isEnabled());
    // The header's provider name must equal B's display name in the controller's device list.
    const auto provider =
        std::find_if(controller->devices().begin(), controller->devices().end(),
                     [](const CloudDevice& device) { return device.devicePublicId == kDeviceB; });
    ASSERT_NE(provider, controller->devices().end());
    EXPECT_EQ(screen->findChild<QLabel*>("providerName")->text(), provider->displayName);
    // The provider dot reports the online state through its "online" property.
    EXPECT_TRUE(screen->findChild<QLabel*>("providerDot")->property("online").toBool());
    EXPECT_EQ(screen->findChild<L10nText*>("providerState")->sourceText(), QStringLiteral("온라인"));
    // The title is the shared folder's name.
    EXPECT_EQ(screen->title(), QStringLiteral("Shared"));

    // The search ignores case and blanks around it; one that matches nothing shows the empty text.
    QLineEdit* search = screen->findChild<QLineEdit*>("searchField");
    // The typed text "  REP " is trimmed and matched without regard to case, so only report.txt
    // remains.
    QTest::keyClicks(search, "  REP ");
    EXPECT_EQ(shownNames(), QStringList{"report.txt"});
    EXPECT_FALSE(emptyTextShown());
    search->setText("nothing-like-this");
    EXPECT_TRUE(shownNames().isEmpty());
    EXPECT_TRUE(emptyTextShown());
    // The search "a" keeps both "a" and "Alpha.txt" shown for the clicks that follow.
    search->setText("a");

    // A click selects a row; a double click walks into the folder and clears the search.
    QTest::mouseClick(row("Alpha.txt"), Qt::LeftButton);
    // A single click selects a row and reports it by name.
    EXPECT_EQ(screen->selected(), QStringLiteral("Alpha.txt"));
    EXPECT_TRUE(row("Alpha.txt")->isSelected());
    ASSERT_NO_FATAL_FAILURE(doubleClick("a"));
    // Walking into a folder clears the search state and the field at once, before the new listing
    // arrives.
    EXPECT_EQ(screen->searchText(), QString());
    EXPECT_EQ(search->text(), QString());
    ASSERT_NO_FATAL_FAILURE(waitIdle());
    EXPECT_EQ(shownNames(), (QStringList{"b", "x.txt"}));
    // The selection does not carry over into the new folder.
    EXPECT_FALSE(screen->selected().has_value());
    ASSERT_NO_FATAL_FAILURE(doubleClick("b"));
    ASSERT_NO_FATAL_FAILURE(waitIdle());
    // The current path joins the folders walked into with "/".
    EXPECT_EQ(screen->currentPath(), QStringLiteral("a/b"));
    EXPECT_EQ(shownNames(), QStringList{"deep.txt"});
    QStringList crumbs;
    QStringList crumbPaths;
    for (QPushButton* crumb : screen->breadcrumbs()) {
        crumbs.append(crumb->text());
        crumbPaths.append(crumb->property("path").toString());
    }
    // The first crumb carries the folder's name with an empty path; each later crumb carries the
    // path up to its own segment.
    EXPECT_EQ(crumbs, (QStringList{"Shared", "a", "b"}));
    EXPECT_EQ(crumbPaths, (QStringList{"", "a", "a/b"}));
    EXPECT_TRUE(screen->findChild<QPushButton*>("homeButton")->isEnabled());
    EXPECT_TRUE(screen->findChild<QPushButton*>("upButton")->isEnabled());

    // Up goes to "a", the crumb "Shared" back to the root.
    QTest::mouseClick(screen->findChild<QPushButton*>("upButton"), Qt::LeftButton);
    ASSERT_NO_FATAL_FAILURE(waitIdle());
    EXPECT_EQ(screen->currentPath(), QStringLiteral("a"));
    QTest::mouseClick(screen->breadcrumbs().first(), Qt::LeftButton);
    ASSERT_NO_FATAL_FAILURE(waitIdle());
    EXPECT_EQ(screen->currentPath(), QString());
    // Back at the root, the five entries show again, since the search was cleared.
    EXPECT_EQ(shownNames().size(), 5);

    // An empty folder says so, but only once its listing is done.
    screen->navigateTo("Empty");
    EXPECT_TRUE(screen->loading());
    EXPECT_FALSE(emptyTextShown());
    ASSERT_NO_FATAL_FAILURE(waitIdle());
    EXPECT_TRUE(shownNames().isEmpty());
    EXPECT_TRUE(emptyTextShown());
}

// Another device's folder as a new user meets it, on a real X display and kept as artifacts: first
// the words saying whom the window connects to, then the folder's files.
TEST_F(SharedFolderBrowserTest, AnotherDevicesFolderAsANewUserSeesItUnderXvfb) {
    // Without an X display the screen capture below cannot work.
    ASSERT_TRUE(testing::onXDisplay()) << "tools/run-test puts this case on an X display";
    ASSERT_NO_FATAL_FAILURE(startProvider({{"Holiday plan.txt", "Pack the tent."},
                                           {"Budget.csv", patterned(4096, 2)},
                                           {"Photos/beach.txt", "sand"}},
                                          {"Letters"}));
    ASSERT_NO_FATAL_FAILURE(signIn());
    // The X server of this program does not expose its windows once the other device's process runs
    // beside it (seen here only); the page's own rendering is kept then.
    const auto picture = [&] {
        const QImage fromScreen = testing::captureFromScreen(screen.get(), 3'000);
        return fromScreen.isNull() ? screen->grab().toImage() : fromScreen;
    };
    openScreen(sharedFolder());
    // One pass of the event loop so the connecting state is painted before it is grabbed.
    QCoreApplication::processEvents();
    if (screen->loading()) {
        // At once: the listing may end while the screen is waited for.
        testing::saveArtifact(screen->grab().toImage(), QStringLiteral("shared-folder-connecting.png"));
    }
    ASSERT_NO_FATAL_FAILURE(waitIdle());
    ASSERT_FALSE(screen->error().has_value()) << screen->error()->toStdString();
    // Folders first, then files, each sorted without regard to case.
    EXPECT_EQ(shownNames(), (QStringList{"Letters", "Photos", "Budget.csv", "Holiday plan.txt"}));
    const QImage shot = picture();
    // looksDrawn rejects a blank capture, and a saved artifact returns a non-empty path.
    EXPECT_TRUE(testing::looksDrawn(shot));
    EXPECT_FALSE(testing::saveArtifact(shot, QStringLiteral("shared-folder.png")).isEmpty());
}

// B is quit and the server is polled until it lists B offline, so the screen opens against a
// provider the account already knows is gone.
TEST_F(SharedFolderBrowserTest, AStoppedProviderIsReconnectedAndListedOnceMoreAfter350msThenShowsTheError) {
    ASSERT_NO_FATAL_FAILURE(startProvider({{"one.txt", "1"}}));
    ASSERT_NO_FATAL_FAILURE(signIn());
    const SharedFolder folder = sharedFolder();

    // B stops, and the server knows it.
    b->command({{"cmd", "quit"}});
    ASSERT_TRUE(b->process.waitForFinished(20'000));
    ASSERT_TRUE(waitUntil([&] {
        for (const CloudDevice& device : run(controller->api().listDevices())) {
            if (device.devicePublicId == kDeviceB) {
                return !device.isOnline();
            }
        }
        return false;
    }));
    // The screen is built from the folder captured while B was still online.
    openScreen(folder);
    EXPECT_TRUE(screen->loading());
    // Two listings with their connection attempts can take a while, hence the longer limit.
    ASSERT_NO_FATAL_FAILURE(waitIdle(60'000));

    // Each listing asks for a connection twice itself; the screen lists once more, 350 ms after the
    // first listing gave up, and then shows the error.
    const QList<qint64> requests = connectionRequests();
    // Two listings of two requests each make four. requests[1] is the first listing's last
    // attempt, and requests[2] is the second listing's first, at least 350 ms later.
    ASSERT_EQ(requests.size(), 4);
    EXPECT_GE(requests[2] - requests[1], 350);
    ASSERT_TRUE(screen->error().has_value());
    // The peer layer's message, as the server gave it.
    EXPECT_EQ(*screen->error(), QStringLiteral("The device is not connected."));
    // The banner shows the same error as its source text.
    EXPECT_EQ(screen->findChild<L10nText*>("errorText")->sourceText(), *screen->error());
    EXPECT_TRUE(screen->findChild<QWidget*>("errorBanner")->isVisibleTo(screen.get()));
    EXPECT_FALSE(emptyTextShown());
    // The header marks B offline once the listing has failed.
    EXPECT_FALSE(screen->findChild<QLabel*>("providerDot")->property("online").toBool());
    EXPECT_EQ(screen->findChild<L10nText*>("providerState")->sourceText(), QStringLiteral("오프라인"));

    // The account may list B online again before a connection to it works: the header does not say
    // "Online" beside an error that it could not be reached.
    CloudDevice listedOnline;
    for (const CloudDevice& device : controller->devices()) {
        if (device.devicePublicId == kDeviceB) {
            listedOnline = device;
        }
    }
    ASSERT_EQ(listedOnline.devicePublicId, kDeviceB);
    listedOnline.onlineStatus = QStringLiteral("online");
    controller->applyDeviceCatalogEvent(
        DeviceCatalogEvent{DeviceCatalogEventType::online, kDeviceB, listedOnline, std::nullopt});
    EXPECT_EQ(screen->findChild<L10nText*>("providerState")->sourceText(), QStringLiteral("Unreachable"));
    EXPECT_FALSE(screen->findChild<QLabel*>("providerDot")->property("online").toBool());

    // "Try again" lists again, the same way.
    QTest::mouseClick(screen->findChild<QPushButton*>("retryButton"), Qt::LeftButton);
    EXPECT_TRUE(screen->loading());
    EXPECT_FALSE(screen->error().has_value());
    ASSERT_NO_FATAL_FAILURE(waitIdle(60'000));
    EXPECT_EQ(connectionRequests().size(), 8);
    EXPECT_TRUE(screen->error().has_value());
}

TEST_F(SharedFolderBrowserTest, APermissionRefusalIsShownAtOnce) {
    // A separate client with a 10-second timeout registers the guest account on the server.
    PelmarApiClient guest(serverUrl, std::chrono::milliseconds(10'000));
    run(guest.registerAccount(QStringLiteral("Guest"), kGuestEmail, kPassword));
    ASSERT_NO_FATAL_FAILURE(startProvider({{"hidden.txt", "h"}}));
    // The share gives the guest no rights at all, so B refuses the listing.
    postTest(QStringLiteral("/test/shares"),
             {{"folderPublicId", rootId},
              {"email", kGuestEmail},
              {"permissions", QJsonObject{{"canView", false},
                                          {"canDownload", false},
                                          {"canPrint", false},
                                          {"canEdit", false},
                                          {"canUpload", false},
                                          {"canRename", false},
                                          {"canMove", false},
                                          {"canDelete", false},
                                          {"canShare", false},
                                          {"canManage", false},
                                          {"canViewOwnUploads", false},
                                          {"canEditOwnUploads", false},
                                          {"uploadQuotaBytes", QJsonValue::Null},
                                          {"uploadedBytes", 0},
                                          {"allowedExtensions", QJsonArray()}}}});
    ASSERT_NO_FATAL_FAILURE(signIn(kGuestEmail));
    // The folder is filled from rootId, the name and B's id directly, rather than looked up in the
    // guest session's share list.
    SharedFolder folder;
    folder.folderPublicId = rootId;
    folder.name = QStringLiteral("Shared");
    folder.providerDeviceId = kDeviceB;
    openScreen(folder);
    ASSERT_NO_FATAL_FAILURE(waitIdle());
    ASSERT_TRUE(screen->error().has_value());
    // The refusal text is shown verbatim.
    EXPECT_EQ(*screen->error(), kPermissionForbidden);
    // A refusal is not retried: one connection request, against four for an offline provider.
    EXPECT_EQ(connectionRequests().size(), 1);
    EXPECT_FALSE(emptyTextShown());
    // Without the permissions to download or upload, rows offer no download and there is no upload.
    EXPECT_EQ(screen->findChild<QPushButton*>("uploadButton"), nullptr);
}

TEST_F(SharedFolderBrowserTest, WithoutAProviderNothingIsAskedAndTheBannerSaysSo) {
    ASSERT_NO_FATAL_FAILURE(startProvider({{"one.txt", "1"}}));
    ASSERT_NO_FATAL_FAILURE(signIn());
    SharedFolder folder = sharedFolder();
    // Without a provider id the screen has nothing to connect to.
    folder.providerDeviceId.reset();
    openScreen(folder);
    // The error shows at once, with no loading and no connection request.
    EXPECT_FALSE(screen->loading());
    EXPECT_EQ(screen->error(), QStringLiteral("이 공유 폴더의 제공 기기 정보가 없습니다."));
    EXPECT_TRUE(connectionRequests().isEmpty());
}

TEST_F(SharedFolderBrowserTest, SavesAFileThroughATemporaryNameAndKeepsTheOldFileWhenTheCopyFails) {
    // 300,000 bytes, far above the 64 KiB file size limit set later in this test.
    const QByteArray report = patterned(300'000, 7);
    const QByteArray escape = patterned(5'000, 9);
    // On Linux the backslashes are ordinary characters, so B holds a single file literally named
    // "..\\..\\escape.txt" inside "deep".
    ASSERT_NO_FATAL_FAILURE(startProvider({{"report.txt", report}, {"deep/..\\..\\escape.txt", escape}}));
    ASSERT_NO_FATAL_FAILURE(signIn());
    openScreen(sharedFolder());
    ASSERT_NO_FATAL_FAILURE(waitIdle());
    const QString target = dir.filePath(QStringLiteral("saved"));
    ASSERT_TRUE(QDir().mkpath(target));

    // The row's download button asks where, proposing the name, and saves there.
    saveAnswers.push_back(target + "/report copy.txt");
    // The row's download button exists only when the share allows downloads.
    QPushButton* download = row("report.txt")->findChild<QPushButton*>("downloadButton");
    ASSERT_NE(download, nullptr);
    QTest::mouseClick(download, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !screen->noticeSource().isEmpty(); }, 60'000));
    // The dialog was opened once, proposing the entry's own name.
    EXPECT_EQ(proposals, QStringList{"report.txt"});
    // The source text and its English rendering both carry the chosen path.
    EXPECT_EQ(screen->noticeSource(), "저장 완료: " + target + "/report copy.txt");
    EXPECT_EQ(screen->noticeText(), "Saved: " + target + "/report copy.txt");
    // The saved copy matches B's bytes exactly.
    EXPECT_EQ(e2e::sha256OfFile(target + "/report copy.txt"), e2e::sha256(report));

    // A name that climbs out of its folder on Windows is proposed as its last plain segment.
    screen->navigateTo("deep");
    ASSERT_NO_FATAL_FAILURE(waitIdle());
    ASSERT_EQ(shownNames(), QStringList{"..\\..\\escape.txt"});
    const QString chosen = dir.filePath(QStringLiteral("chosen"));
    ASSERT_TRUE(QDir().mkpath(chosen));
    proposals.clear();
    // The answer uses the same last segment that the dialog is expected to propose.
    saveAnswers.push_back(chosen + "/" + safeProposedFileName("..\\..\\escape.txt"));
    // A snapshot of the test folder, to prove that nothing was written beside the chosen folder
    // either.
    const QStringList aroundBefore = QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    run(screen->download(screen->entries().first()));
    EXPECT_EQ(proposals, QStringList{"escape.txt"});
    // B itself refuses to serve a path that climbs out of its folder; the notice says so and nothing
    // is written, in the chosen folder or around it.
    EXPECT_TRUE(screen->noticeSource().startsWith("Invalid relative path"))
        << screen->noticeSource().toStdString();
    // The listing includes hidden entries, so a leftover temporary file would show up here.
    EXPECT_TRUE(QDir(chosen).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty());
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), aroundBefore);

    // Cancelling the dialog saves nothing and says nothing.
    const QString lastNotice = screen->noticeSource();
    // The previous answer was consumed and the queue is now empty, so this dialog answers nothing.
    run(screen->download(screen->entries().first()));
    EXPECT_EQ(screen->noticeSource(), lastNotice);

    // The copy over an existing file fails half-way (this process may write no more than 64 KiB per
    // file now): the old file stays as it was and no temporary file is left beside it.
    screen->navigateTo(QString());
    ASSERT_NO_FATAL_FAILURE(waitIdle());
    const QString old = target + "/keep.txt";
    {
        QFile file(old);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("the user's own file");
    }
    // The current limit is kept so it can be restored right after the download.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // With SIGXFSZ ignored, a write past the limit fails with an error instead of killing the test
    // process.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    // 64 KiB is far below report.txt's 300,000 bytes, so the copy fails part-way.
    small.rlim_cur = 64 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    saveAnswers.push_back(old);
    RemoteEntry reportEntry;
    for (const RemoteEntry& entry : screen->entries()) {
        if (entry.name == "report.txt") {
            reportEntry = entry;
        }
    }
    // finishTask collects the outcome without rethrowing; the download itself must not throw,
    // since its failure goes to the notice.
    const auto outcome = testing::finishTask(screen->download(reportEntry));
    // The limit and the handler are restored before any assertion, so failure output and later
    // writes are not cut off.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);
    EXPECT_FALSE(outcome.error);
    EXPECT_TRUE(screen->noticeSource().startsWith("Could not write " + old))
        << screen->noticeSource().toStdString();
    QFile kept(old);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), QByteArray("the user's own file"));
    // Hidden files are listed too. Only the user's file and the earlier saved copy are there, so
    // no temporary file was left.
    EXPECT_EQ(QDir(target).entryList(QDir::Files | QDir::Hidden),
              (QStringList{"keep.txt", "report copy.txt"}));
}

TEST_F(SharedFolderBrowserTest, UploadsPickedFilesIntoTheFolderShownAndListsItAgain) {
    ASSERT_NO_FATAL_FAILURE(startProvider({{"a/existing.txt", "e"}}));
    ASSERT_NO_FATAL_FAILURE(signIn());
    openScreen(sharedFolder());
    ASSERT_NO_FATAL_FAILURE(waitIdle());
    ASSERT_NO_FATAL_FAILURE(doubleClick("a"));
    ASSERT_NO_FATAL_FAILURE(waitIdle());
    const QString local = dir.filePath(QStringLiteral("local"));
    ASSERT_TRUE(QDir().mkpath(local));
    // Two sizes that differ, so each uploaded file can be told apart by its hash.
    const QByteArray first = patterned(200'000, 3);
    const QByteArray second = patterned(70'001, 4);
    for (const auto& [name, content] : {std::pair{"first.bin", first}, std::pair{"second.bin", second}}) {
        QFile file(local + "/" + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    // The open dialog answers both paths at once.
    pickAnswer = {local + "/first.bin", local + "/second.bin"};
    QPushButton* upload = screen->findChild<QPushButton*>("uploadButton");
    ASSERT_NE(upload, nullptr);
    QTest::mouseClick(upload, Qt::LeftButton);
    // The screen becomes busy and disables the upload button as soon as it is clicked.
    EXPECT_TRUE(screen->busy());
    EXPECT_FALSE(upload->isEnabled());
    ASSERT_TRUE(waitUntil([&] { return !screen->busy(); }, 60'000));
    EXPECT_FALSE(screen->error().has_value()) << screen->error().value_or("").toStdString();
    EXPECT_EQ(screen->noticeSource(), QStringLiteral("파일 업로드가 완료되었습니다."));
    // Both files land in "a", the folder shown at the time, with identical bytes.
    EXPECT_EQ(e2e::sha256OfFile(sharedPath + "/a/first.bin"), e2e::sha256(first));
    EXPECT_EQ(e2e::sha256OfFile(sharedPath + "/a/second.bin"), e2e::sha256(second));
    // The folder is listed again after the upload, so the new files appear in sorted order.
    ASSERT_NO_FATAL_FAILURE(waitIdle());
    EXPECT_EQ(shownNames(), (QStringList{"existing.txt", "first.bin", "second.bin"}));
}

TEST_F(SharedFolderBrowserTest, WithoutTheUploadRightThereIsNoUploadButtonAndDropsDoNothing) {
    ASSERT_NO_FATAL_FAILURE(startProvider({{"a/existing.txt", "e"}}));
    ASSERT_NO_FATAL_FAILURE(signIn());
    SharedFolder folder = sharedFolder();
    // The share really grants upload, so clearing it below is what the test checks.
    ASSERT_TRUE(folder.canUpload);
    folder.canUpload = false;
    openScreen(folder);
    ASSERT_NO_FATAL_FAILURE(waitIdle());
    EXPECT_EQ(screen->findChild<QPushButton*>("uploadButton"), nullptr);

    const QString local = dir.filePath(QStringLiteral("dropped.txt"));
    {
        QFile file(local);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("dropped");
    }
    QList<NativeFileDropRegion*> regions;
    QCoreApplication::processEvents();
    // Only visible regions count; hidden ones from replaced lists remain as children.
    for (auto* region : screen->findChildren<NativeFileDropRegion*>()) {
        if (region->isVisible()) {
            regions.append(region);
        }
    }
    ASSERT_EQ(regions.size(), 2);  // the list and the folder "a"
    for (NativeFileDropRegion* region : regions) {
        // Drops are disabled, and a synthetic drop sent straight to the region is not accepted
        // either.
        EXPECT_FALSE(region->isDropEnabled());
        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(local)});
        QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(region, &drop);
        EXPECT_FALSE(drop.isAccepted());
    }
    // Time for any upload that was wrongly started to reach B.
    QTest::qWait(1500);
    EXPECT_FALSE(QFile::exists(sharedPath + "/dropped.txt"));
    EXPECT_FALSE(QFile::exists(sharedPath + "/a/dropped.txt"));
    // At most the listing's own connection: a drop must not connect to B.
    EXPECT_TRUE(connectionRequests().size() <= 1);
}

TEST_F(SharedFolderBrowserTest, AnEarlierListingThatAnswersLateDoesNotReplaceALaterOne) {
    ASSERT_NO_FATAL_FAILURE(startProvider({{"a/x.txt", "x"}, {"a/b/deep.txt", "deep"}}));
    ASSERT_NO_FATAL_FAILURE(signIn());
    openScreen(sharedFolder());
    ASSERT_NO_FATAL_FAILURE(waitIdle());

    // B answers what arrives from now on 2.5 s late; "a" is asked for, then B answers at once again
    // and "a/b" is asked for.
    ASSERT_TRUE(b->command({{"cmd", "mute"}, {"delayMs", 2500}}).value("ok").toBool());
    // Counts listing requests for `path` that arrived at B, read from B's logged frames.
    const auto listingsOf = [&](const QString& path) {
        int count = 0;
        for (const e2e::LoggedFrame& frame : e2e::framesOf(framesOf("b"), "in", "rpc_request")) {
            if (frame.frame.value("arguments").toObject().value("path").toString() == path) {
                ++count;
            }
        }
        return count;
    };
    screen->navigateTo("a");
    // B must have received the request for "a" before it is unmuted; otherwise that request would
    // not be the delayed one.
    ASSERT_TRUE(waitUntil([&] { return listingsOf("a") == 1; }));
    ASSERT_TRUE(b->command({{"cmd", "mute"}, {"muted", false}}).value("ok").toBool());
    screen->navigateTo("a/b");
    ASSERT_NO_FATAL_FAILURE(waitIdle());
    EXPECT_EQ(shownNames(), QStringList{"deep.txt"});

    // The answer for "a" arrives after that and changes nothing.
    const auto answersFor = [&](const QString& path) {
        QString requestId;
        for (const e2e::LoggedFrame& frame : e2e::framesOf(framesOf("b"), "in", "rpc_request")) {
            if (frame.frame.value("arguments").toObject().value("path").toString() == path) {
                requestId = frame.id();
            }
        }
        return e2e::framesOf(framesOf("b"), "out", "rpc_response").size() > 0 && [&] {
            for (const e2e::LoggedFrame& frame : e2e::framesOf(framesOf("b"), "out", "rpc_response")) {
                if (frame.id() == requestId) {
                    return true;
                }
            }
            return false;
        }();
    };
    ASSERT_TRUE(waitUntil([&] { return answersFor("a"); }, 15'000));
    // Time for the screen to receive and handle the late answer before its state is checked.
    QTest::qWait(500);
    EXPECT_EQ(screen->currentPath(), QStringLiteral("a/b"));
    EXPECT_EQ(shownNames(), QStringList{"deep.txt"});
    EXPECT_FALSE(screen->loading());
    EXPECT_FALSE(screen->error().has_value());
}

TEST_F(SharedFolderBrowserTest, OpeningFilesAsksForTheirScreensWithTheirArguments) {
    ASSERT_NO_FATAL_FAILURE(startProvider({{"photo.jpg", "jpeg"},
                                           {"Zed.mp4", "v1"},
                                           {"alpha.mp4", "v2"},
                                           {"Mid.mp4", "v3"},
                                           {"song.mp3", "a1"},
                                           {"Another.mp3", "a2"},
                                           {"paper.pdf", "%PDF"},
                                           {"notes.txt", "hello"},
                                           {"data.bin", "bytes"}}));
    ASSERT_NO_FATAL_FAILURE(signIn());
    openScreen(sharedFolder());
    ASSERT_NO_FATAL_FAILURE(waitIdle());
    // The entries in the listing's own order, which differs from the order shown.
    const QList<RemoteEntry> listed = screen->entries();
    const auto listedOf = [&](RemotePreviewAction action) {
        QList<RemoteEntry> found;
        for (const RemoteEntry& entry : listed) {
            if (entry.previewAction == action) {
                found.append(entry);
            }
        }
        return found;
    };
    const QList<RemoteEntry> videos = listedOf(RemotePreviewAction::video);
    const QList<RemoteEntry> audio = listedOf(RemotePreviewAction::audio);
    ASSERT_EQ(videos.size(), 3);
    ASSERT_EQ(audio.size(), 2);
    // Every viewer request must carry this same protocol object.
    const std::shared_ptr<RemoteFileProtocol> service =
        controller->peerFiles().requests;

    // Expects exactly one request per double click, aimed at B's root and naming the clicked file.
    const auto openedFor = [&](const QString& name) -> RemoteViewerRequest {
        opened.clear();
        doubleClick(name);
        if (opened.size() != 1) {
            ADD_FAILURE() << name.toStdString() << " opened " << opened.size() << " screens";
            return {};
        }
        const RemoteViewerRequest request = opened.first();
        EXPECT_EQ(request.peer.requests, service);
        EXPECT_EQ(request.providerDeviceId, kDeviceB);
        EXPECT_EQ(request.rootId, rootId);
        EXPECT_EQ(request.entry.name, name);
        return request;
    };
    const RemoteViewerRequest photo = openedFor("photo.jpg");
    EXPECT_EQ(photo.screen, RemoteViewerScreen::photo);
    // Photos are asked to use the persistent image cache.
    EXPECT_TRUE(photo.persistentImageCache);

    // The video's place in the listing's order of videos, which here is not the order shown.
    QStringList shownVideos;
    for (const RemoteEntry& entry : screen->visibleEntries()) {
        if (entry.previewAction == RemotePreviewAction::video) {
            shownVideos.append(entry.name);
        }
    }
    // The shown order sorts without regard to case.
    EXPECT_EQ(shownVideos, (QStringList{"alpha.mp4", "Mid.mp4", "Zed.mp4"}));
    const RemoteViewerRequest video = openedFor("alpha.mp4");
    EXPECT_EQ(video.screen, RemoteViewerScreen::videoPlayer);
    // The playlist keeps the listing's order, and startIndex points into that list, not into the
    // shown one.
    EXPECT_EQ(video.playlist, videos);
    ASSERT_GE(video.startIndex, 0);
    EXPECT_EQ(videos[video.startIndex].name, QStringLiteral("alpha.mp4"));
    EXPECT_NE(video.startIndex, 0) << "the listing should not already be in the shown order";
    // No subtitle files are served, so there are no candidates.
    EXPECT_TRUE(video.subtitleCandidates.isEmpty());
    EXPECT_FALSE(video.flag);

    const RemoteViewerRequest song = openedFor("song.mp3");
    EXPECT_EQ(song.screen, RemoteViewerScreen::musicPlayer);
    EXPECT_EQ(song.playlist, audio);
    EXPECT_EQ(audio[song.startIndex].name, QStringLiteral("song.mp3"));
    EXPECT_FALSE(song.flag);

    const RemoteViewerRequest pdf = openedFor("paper.pdf");
    EXPECT_EQ(pdf.screen, RemoteViewerScreen::documentViewer);
    EXPECT_TRUE(pdf.canDownload);
    // The print right follows the share.
    EXPECT_EQ(pdf.canPrint, sharedFolder().canPrint);
    // With the download right, the document viewer gets a download callback.
    EXPECT_TRUE(bool(pdf.onDownload));

    // The text editor gets a draft store over the session's sync core and this device's id; what it
    // saves there comes back.
    const RemoteViewerRequest text = openedFor("notes.txt");
    EXPECT_EQ(text.screen, RemoteViewerScreen::textEditor);
    EXPECT_EQ(text.canEdit, sharedFolder().canEdit);
    // The editor is given this device's id as its local device name.
    EXPECT_EQ(text.localDeviceName, *controller->deviceId());
    ASSERT_NE(text.draftStore, nullptr);
    EXPECT_EQ(text.draftStore->bridge(), controller->syncCore());
    // A draft saved through the store loads back with its content for the same file, device and
    // root.
    run(text.draftStore->save("draft-1", kDeviceB, rootId, "notes.txt", "v1", "utf-8", "hello, edited"));
    const std::optional<TextDraft> draft = run(text.draftStore->load("notes.txt", kDeviceB, rootId));
    ASSERT_TRUE(draft.has_value());
    EXPECT_EQ(draft->content, QStringLiteral("hello, edited"));

    // A file without a screen is saved instead; a document without the download right offers none.
    opened.clear();
    // A file with no viewer opens the save dialog instead. The queue is empty, so nothing is
    // saved.
    doubleClick("data.bin");
    EXPECT_TRUE(opened.isEmpty());
    EXPECT_EQ(proposals, QStringList{"data.bin"});
    SharedFolder viewOnly = sharedFolder();
    viewOnly.canDownload = false;
    // Replaces the screen with one for a share without the download right.
    openScreen(viewOnly);
    ASSERT_NO_FATAL_FAILURE(waitIdle());
    // The row offers no download button.
    EXPECT_EQ(row("paper.pdf")->findChild<QPushButton*>("downloadButton"), nullptr);
    const RemoteViewerRequest viewed = openedFor("paper.pdf");
    EXPECT_FALSE(viewed.canDownload);
    EXPECT_FALSE(bool(viewed.onDownload));
}

TEST_F(SharedFolderBrowserTest, ADoubleClickedPhotoShowsItsPreviewFromTheProviderAndThenFromTheCache) {
    // The persistent cache goes to the support folder; here one inside the test's folder.
    const QByteArray oldDataHome = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", dir.filePath(QStringLiteral("data-home")).toUtf8());
    // Restores the variable, or unsets it when it was unset, and removes the photo viewer
    // registered below, so later tests do not inherit either.
    const auto restore = qScopeGuard([&] {
        if (oldDataHome.isEmpty()) {
            qunsetenv("XDG_DATA_HOME");
        } else {
            qputenv("XDG_DATA_HOME", oldDataHome);
        }
        RemoteViewerMap::instance().unregisterViewer(RemoteViewerScreen::photo);
    });
    // A 1200×900 JPEG built in memory is served as photo.jpg.
    QImage image(1200, 900, QImage::Format_RGB32);
    image.fill(Qt::darkGreen);
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    ASSERT_TRUE(buffer.open(QIODevice::WriteOnly) && image.save(&buffer, "JPEG"));
    ASSERT_NO_FATAL_FAILURE(startProvider({{"photo.jpg", jpeg}}));
    ASSERT_NO_FATAL_FAILURE(signIn());

    // Registers the real photo page, so a double click builds it through the viewer map.
    DesktopRemotePhotoScreen::registerViewer();
    std::vector<std::unique_ptr<QWidget>> pages;
    DesktopSharedFolderBrowserScreen::Options options;
    // No openViewer is set here; pages handed to openPage are owned by this vector and deleted at
    // the end of the test.
    options.openPage = [&](QWidget* page) { pages.emplace_back(page); };
    screen =
        std::make_unique<DesktopSharedFolderBrowserScreen>(*controller, sharedFolder(), std::move(options));
    screen->resize(1200, 800);
    screen->show();
    ASSERT_NO_FATAL_FAILURE(waitIdle());
    ASSERT_EQ(screen->entries().size(), 1);
    const RemoteEntry entry = screen->entries().first();
    // The cache path is built from the same key as the page's request: a preview bounded to
    // 1920×1920 at quality 88.
    const QString cached = AppLocaleController::applicationSupportFolder() + "/remote_media_cache/" +
                           RemoteImageCacheService::imageFileName(RemoteImageCacheService::cacheKey(
                               entry, kDeviceB, rootId, RemoteImageRequestType::preview, 1920, 1920, 88));
    // Proves the cache really followed XDG_DATA_HOME into the test folder.
    ASSERT_TRUE(cached.startsWith(dir.path()));

    // Double clicks the photo, then shows the newest page and waits for its load, which starts on
    // show.
    const auto openPhoto = [&]() -> DesktopRemotePhotoScreen* {
        doubleClick("photo.jpg");
        if (pages.empty()) {
            return nullptr;
        }
        auto* photo = qobject_cast<DesktopRemotePhotoScreen*>(pages.back().get());
        if (photo != nullptr) {
            photo->resize(800, 600);
            photo->show();
            EXPECT_TRUE(waitUntil([&] { return !photo->loading(); }, 60'000));
        }
        return photo;
    };
    // The provider makes the preview; the page shows it and the cache keeps it.
    DesktopRemotePhotoScreen* first = openPhoto();
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->showsImage()) << first->errorText().toStdString();
    ASSERT_TRUE(QFile::exists(cached));
    QImage stored(cached);
    // The cached preview keeps the photo's 1200×900 size, since it already fits the 1920 bound.
    EXPECT_EQ(stored.size(), QSize(1200, 900));
    // Metadata is kept beside the cached image under the same name with ".json" added.
    EXPECT_TRUE(QFile::exists(cached + ".json"));

    // With the provider gone, the photo still opens, from the cache.
    b->command({{"cmd", "quit"}});
    ASSERT_TRUE(b->process.waitForFinished(20'000));
    // With B gone, the second page can only load the image from the cache.
    DesktopRemotePhotoScreen* second = openPhoto();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(pages.size(), 2u);
    EXPECT_TRUE(second->showsImage()) << second->errorText().toStdString();
}

// Hangul in a text shown on screen (the file names here are plain ASCII).
bool holdsHangul(const QString& text) {
    // The code points cover Hangul syllables (U+AC00–U+D7A3), Hangul Jamo (U+1100–U+11FF) and
    // compatibility Jamo (U+3130–U+318F).
    return std::any_of(text.begin(), text.end(), [](QChar c) {
        return (c.unicode() >= 0xAC00 && c.unicode() <= 0xD7A3) || (c.unicode() >= 0x1100 && c.unicode() <= 0x11FF) ||
               (c.unicode() >= 0x3130 && c.unicode() <= 0x318F);
    });
}

// Every text the screen shows in labels and buttons that still carries Hangul.
QStringList hangulShownIn(QWidget* screen) {
    // Visible labels, and visible buttons including their tooltips, are checked. Each hit gives
    // the widget's object name so a failure points at it.
    QStringList found;
    for (QLabel* label : screen->findChildren<QLabel*>()) {
        if (label->isVisibleTo(screen) && holdsHangul(label->text())) {
            found.append(label->objectName() + ": " + label->text());
        }
    }
    for (QAbstractButton* button : screen->findChildren<QAbstractButton*>()) {
        if (button->isVisibleTo(screen) && (holdsHangul(button->text()) || holdsHangul(button->toolTip()))) {
            found.append(button->objectName() + ": " + button->text() + " / " + button->toolTip());
        }
    }
    return found;
}

TEST_F(SharedFolderBrowserTest, AnotherDevicesFolderSpeaksEnglishAndJapaneseWithTypesDropHintAndAFailedDownload) {
    ASSERT_NO_FATAL_FAILURE(startProvider({{"cover.jpg", patterned(4'000, 1)},
                                           {"song.mp3", patterned(4'000, 2)},
                                           {"manual.pdf", patterned(4'000, 3)},
                                           {"notes.txt", "notes"},
                                           {"gone-en.bin", patterned(4'000, 4)},
                                           {"gone-ja.bin", patterned(4'000, 5)}},
                                          {"photos"}));
    ASSERT_NO_FATAL_FAILURE(signIn());
    const QString target = dir.filePath(QStringLiteral("saved"));
    ASSERT_TRUE(QDir().mkpath(target));
    // English is set back at the end, whatever happens, so later tests start from the same
    // language.
    const auto restoreLanguage =
        qScopeGuard([] { QCoro::waitFor(AppLocaleController::instance().setLanguage(QStringLiteral("en"))); });
    // Counts rounds, because each round's failed download removes one of B's files.
    int round = 0;
    for (const QString language : {QStringLiteral("en"), QStringLiteral("ja")}) {
        SCOPED_TRACE(language.toStdString());
        QCoro::waitFor(AppLocaleController::instance().setLanguage(language));
        openScreen(sharedFolder());
        ASSERT_NO_FATAL_FAILURE(waitIdle());
        // Each round's failed download took one file away on B.
        ASSERT_EQ(shownNames().size(), 7 - round++) << shownNames().join(u',').toStdString();
        // The Type column names each kind in the window's language.
        for (const QString& name : {QStringLiteral("photos"), QStringLiteral("cover.jpg"), QStringLiteral("song.mp3"),
                                    QStringLiteral("manual.pdf"), QStringLiteral("notes.txt")}) {
            // Each type cell must be filled and hold no Hangul.
            auto* typeCell = row(name) ? row(name)->findChild<QLabel*>(QStringLiteral("entryType")) : nullptr;
            ASSERT_NE(typeCell, nullptr) << name.toStdString();
            const QString type = typeCell->text();
            EXPECT_FALSE(type.isEmpty()) << name.toStdString();
            EXPECT_FALSE(holdsHangul(type)) << name.toStdString() << ": " << type.toStdString();
        }

        // A download of a file that left B meanwhile fails; B's error reaches the notice translated.
        const QString goneName = QStringLiteral("gone-") + language + QStringLiteral(".bin");
        // The file is removed on B while the listing still shows it, so the download fails on B's
        // side.
        ASSERT_TRUE(QFile::remove(sharedPath + u'/' + goneName));
        saveAnswers.push_back(target + u'/' + goneName);
        RemoteEntry gone;
        for (const RemoteEntry& entry : screen->entries()) {
            if (entry.name == goneName) {
                gone = entry;
            }
        }
        ASSERT_EQ(gone.name, goneName);
        run(screen->download(gone));
        ASSERT_FALSE(screen->noticeSource().isEmpty());
        // The failed download's notice is shown in the window's language.
        EXPECT_FALSE(holdsHangul(screen->noticeText()))
            << screen->noticeSource().toStdString() << " shown as " << screen->noticeText().toStdString();
        if (language == QStringLiteral("ja")) {
            // Under Japanese, the shown text differs from the source, so a translation was
            // applied.
            EXPECT_NE(screen->noticeText(), screen->noticeSource()) << "shown untranslated";
        }

        // Dragging a file over the list shows where it would go, in the window's language.
        QPointer<QWidget> region = screen->findChild<QWidget*>(QStringLiteral("listDropRegion"));
        ASSERT_NE(region, nullptr);
        QMimeData dragged;
        dragged.setUrls({QUrl::fromLocalFile(dir.filePath(QStringLiteral("saved")))});
        // A drag-enter event alone makes the drop hint show.
        QDragEnterEvent enter(QPoint(40, 40), Qt::CopyAction, &dragged, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(region, &enter);

        // The page as drawn, kept for people to look at (this program's windows are drawn offscreen).
        QCoreApplication::processEvents();
        const QImage shot = screen->grab().toImage();
        EXPECT_TRUE(testing::looksDrawn(shot));
        testing::saveArtifact(shot, QStringLiteral("shared-folder-browser-") + language + QStringLiteral(".png"));
        // No text visible anywhere on the page still carries Hangul.
        EXPECT_EQ(hangulShownIn(screen.get()), QStringList());
        if (region) {
            QDragLeaveEvent leave;
            QCoreApplication::sendEvent(region, &leave);
        }
        // The screen is destroyed before the next round, so the next one is built entirely under
        // the new language.
        screen.reset();
    }
}

TEST_F(SharedFolderBrowserTest, TheScreenMapBuildsTheBrowserAndViewerPagesGoWhereTheHomeWindowShowsPages) {
    ASSERT_NO_FATAL_FAILURE(startProvider({{"photo.jpg", "jpeg"}}));
    ASSERT_NO_FATAL_FAILURE(signIn());
    // Registers the browser with the screen map; it is unregistered again at the end of the test.
    registerSharedFolderBrowserScreen();
    QList<QWidget*> pages;
    DesktopScreenArguments arguments;
    arguments.controller = controller.get();
    arguments.openPage = [&](QWidget* page) { pages.append(page); };
    arguments.folderPublicId = QStringLiteral("no-such-folder");
    // The map builds nothing for a folder id the session does not share.
    EXPECT_EQ(DesktopScreenMap::instance().build(DesktopScreen::sharedFolderBrowser, arguments), nullptr);
    arguments.folderPublicId = rootId;
    std::unique_ptr<QWidget> page(
        DesktopScreenMap::instance().build(DesktopScreen::sharedFolderBrowser, arguments));
    auto* browser = qobject_cast<DesktopSharedFolderBrowserScreen*>(page.get());
    ASSERT_NE(browser, nullptr);
    EXPECT_EQ(browser->title(), QStringLiteral("Shared"));
    // The built page holds the session's share for rootId.
    EXPECT_EQ(browser->sharedFolder(), sharedFolder());
    ASSERT_TRUE(waitUntil([&] { return !browser->loading(); }));

    // The page that the viewer map builds for a file goes to the home window's page stack.
    RemoteViewerRequest seen;
    // This viewer records the request and returns an empty widget, so only the path from the map
    // to openPage is tested.
    RemoteViewerMap::instance().registerViewer(RemoteViewerScreen::photo,
                                               [&](const RemoteViewerRequest& request) {
                                                   seen = request;
                                                   return new QWidget;
                                               });
    ASSERT_EQ(browser->entries().size(), 1);
    // The built page goes to openPage; unregistering right away keeps the fake viewer out of later
    // tests.
    browser->openEntry(browser->entries().first());
    RemoteViewerMap::instance().unregisterViewer(RemoteViewerScreen::photo);
    ASSERT_EQ(pages.size(), 1);
    EXPECT_EQ(seen.entry.name, QStringLiteral("photo.jpg"));
    EXPECT_EQ(seen.screen, RemoteViewerScreen::photo);
    // The file changed while its page was open (an editor saved it): closing the page lists the folder
    // again, with the file's new size.
    {
        QFile changed(sharedPath + QStringLiteral("/photo.jpg"));
        ASSERT_TRUE(changed.open(QIODevice::WriteOnly));
        changed.write(QByteArray(3000, 'j'));
    }
    // Deleting the page makes the browser list the folder again, so it is loading immediately
    // afterwards.
    qDeleteAll(pages);
    EXPECT_TRUE(browser->loading());
    EXPECT_TRUE(waitUntil(
        [&] {
            if (!browser->loading() && browser->entries().size() == 1 &&
                browser->entries().first().size != 3000) {
                browser->reload();  // B's index may not have seen the change yet
            }
            return !browser->loading() && browser->entries().size() == 1 &&
                   browser->entries().first().size == 3000;
        },
        30'000));
    DesktopScreenMap::instance().unregisterScreen(DesktopScreen::sharedFolderBrowser);
}

TEST_F(SharedFolderBrowserTest, AVideoOfTheListingPlaysInTheVideoPlayerThroughTheLoopbackProxy) {
    // A static sink, so PulseAudio is started once per process and kept for any later case.
    static pelmar::testing::PulseAudioSink audio;
    static const bool audioStarted = audio.start();
    ASSERT_TRUE(audioStarted) << "pulseaudio is not installed: tools/debian-packages.txt lists it";
    AudioRuntime::initialize();
    // An empty shared folder; the only file is the sample made next.
    ASSERT_NO_FATAL_FAILURE(writeShared({}));
    // Ten seconds of 640×360 test pattern at 25 fps with a sine tone, encoded as H.264 video and
    // AAC audio.
    ASSERT_NO_FATAL_FAILURE(pelmar::testing::makeMediaSample(
        sharedPath + "/sample.mp4",
        {"-f", "lavfi", "-i", "testsrc2=duration=10:size=640x360:rate=25", "-f", "lavfi", "-i", "sine=duration=10",
         "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"}));
    ASSERT_NO_FATAL_FAILURE(launchProvider());
    ASSERT_NO_FATAL_FAILURE(signIn());
    openScreen(sharedFolder());
    ASSERT_NO_FATAL_FAILURE(waitIdle());
    // The recorded request is built by the real video player through the viewer map, and the
    // player is unregistered at once.
    doubleClick(QStringLiteral("sample.mp4"));
    ASSERT_EQ(opened.size(), 1);
    RemoteVideoPlayerScreen::registerViewer();
    std::unique_ptr<QWidget> page(RemoteViewerMap::instance().build(opened.first()));
    RemoteViewerMap::instance().unregisterViewer(RemoteViewerScreen::videoPlayer);
    auto* player = qobject_cast<RemoteVideoPlayerScreen*>(page.get());
    ASSERT_NE(player, nullptr);
    player->resize(960, 640);
    player->show();
    // Waits until a frame has been drawn, or until loading ended without a player, which is a
    // failure whose text is printed below.
    ASSERT_TRUE(waitUntil(
        [&] {
            return !player->surface()->frame().isNull() ||
                   (!player->controller()->loading() && !player->controller()->player());
        },
        60'000));
    ASSERT_FALSE(player->surface()->frame().isNull()) << player->controller()->errorText().value_or("").toStdString();
    // Playback must advance past one second, not just show a first frame.
    ASSERT_TRUE(waitUntil([&] { return player->controller()->absolutePosition() > std::chrono::seconds(1); }));

    // B was asked for the video as the player does: the probe, then video ranges of that session.
    const QString session = player->controller()->activeSessionId();
    // Exactly one probe reached B, and it belongs to the player's active session.
    QStringList probes;
    for (const e2e::LoggedFrame& frame : e2e::framesOf(framesOf("b"), "in", "rpc_request")) {
        if (frame.frame.value("operation") == QLatin1String("VIDEO_PROBE_REQUEST")) {
            probes.append(frame.frame.value("arguments").toObject().value("session_id").toString());
        }
    }
    EXPECT_EQ(probes, QStringList{session});
    const QList<e2e::LoggedFrame> ranges = e2e::framesOf(framesOf("b"), "in", "VIDEO_RANGE_REQUEST");
    ASSERT_FALSE(ranges.isEmpty());
    // The player's own reads go first (100); the proxy's read-ahead asks below them.
    EXPECT_EQ(ranges.first().frame.value("priority").toInt(), 100);
    for (const e2e::LoggedFrame& range : ranges) {
        EXPECT_EQ(range.frame.value("session_id").toString(), session);
        EXPECT_LE(range.frame.value("priority").toInt(), 100);
        EXPECT_EQ(range.frame.value("response_transport").toString(), QStringLiteral("chunked_v1"));
    }
    // The sample plays without B being asked to transcode.
    EXPECT_TRUE(e2e::framesOf(framesOf("b"), "in", "VIDEO_TRANSCODE_START").isEmpty());

    // Leaving the page ends the session on B.
    page.reset();
    EXPECT_TRUE(waitUntil([&] { return !e2e::framesOf(framesOf("b"), "in", "VIDEO_SESSION_STOP").isEmpty(); }));
}

}  // namespace
}  // namespace pelmar

// The photo, video and music libraries of a signed-in session (real controller, real peer service) on
// the stand-in server program, reading device B, a test node process that serves "Camera" over real
// WebRTC on loopback. The account also holds C, a computer that is never online, and a web session.
// Opened pages and player requests are recorded by the test; screenshots go to artifacts/.
#include "test_support/widget_application.h"

#include <gtest/gtest.h>

#include <utime.h>
#include <deque>
#include <QBuffer>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QListView>
#include <QListWidget>
#include <QMimeData>
#include <QJsonArray>
#include <QLineEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QToolButton>
#include <sys/stat.h>
#include <QTest>
#include <QVideoFrame>
#include <QVideoSink>

#include "api/pelmar_api_client.h"
#include "bridge/sync_core_bridge.h"
#include "files/file_transfers.h"
#include "files/peer_files.h"
#include "peer/p2p_data_channel_service.h"
#include "files/remote_file_protocol.h"
#include "home/media_library_grid.h"
#include "home/native_file_drag_drop.h"
#include "home/remote_documents_screen.h"
#include "home/remote_media_list_screen.h"
#include "home/remote_photos_screen.h"
#include "host_window.h"
#include "screen_capture.h"
#include "l10n/app_strings.h"
#include "l10n/l10n_text.h"
#include "peer/p2p_data_channel_service.h"
#include "session/desktop_session_controller.h"
#include "support/host_fixture.h"
#include "support/test_nodes.h"
#include "test_support/task_outcome.h"
#include "viewers/media_library_model.h"
#include "viewers/media_library_store.h"
#include "viewers/media_thumbnail_loader.h"
#include "viewers/photo_viewer_page.h"
#include "viewers/photo_viewer_screen.h"
#include "viewers/remote_image_cache_service.h"
#include "viewers/pelmar_audio_handler.h"
#include "viewers/play_history_store.h"
#include "viewers/remote_video_player_controller.h"
#include "viewers/remote_video_player_screen.h"
#include "viewers/video_controls.h"
#include "media/tests/support/huge_png.h"
#include "media/tests/support/media_samples.h"
#include "test_support/loopback_relay.h"
#include "test_support/pulse_audio_sink.h"
#include "viewers/remote_document_viewer_screen.h"
#include "viewers/remote_music_controller.h"
#include "viewers/remote_music_player_screen.h"
#include "sync/desktop_external_edit_store.h"
#include "sync/external_edit_controller.h"
#include "sync/external_edit_recovery_screen.h"
#include "sync/external_edit_screen.h"

inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}
inline void PrintTo(const QStringList& texts, std::ostream* out) {
    *out << '[' << texts.join(", ").toStdString() << ']';
}

namespace pelmar {
namespace {

using e2e::TestNode;
using testing::run;

const QString kEmail = QStringLiteral("libraries@example.test");
const QString kPassword = QStringLiteral("correct horse battery");
const QString kDeviceB = QStringLiteral("windows-5c5c5c5c-aaaa-4bbb-8ccc-00000000000b");
const QString kDeviceC = QStringLiteral("windows-5c5c5c5c-aaaa-4bbb-8ccc-00000000000c");

bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 60'000) {
    return e2e::waitUntil(condition, timeoutMs, 5);
}

QByteArray jpeg(QColor colour) {
    QImage image(640, 480, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 80);
    return bytes;
}

long distinctColours(const QImage& image) {
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); y += 4) {
        for (int x = 0; x < image.width(); x += 4) {
            colours.insert(image.pixel(x, y));
        }
    }
    return colours.size();
}

// The most memory this process has held at once.
long peakMemoryKiB() {
    QFile status("/proc/self/status");
    status.open(QIODevice::ReadOnly);
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:")) {
            return line.mid(6).trimmed().split(' ').first().toLong();
        }
    }
    return -1;
}

class RemoteLibrariesTest : public e2e::AcrossDevicesWithHooks {
  protected:
    void SetUp() override {
        // What the host is asked to print or open is kept (with the file's state at that moment) instead of
        // reaching a printer or another application.
        hostRegistration = channel.setHostHandler([this](const channel::MethodCall& call) {
            if (call.method == QLatin1String("printFile") || call.method == QLatin1String("openFile")) {
                const QString path = call.arguments.toString();
                handedToHost.append({call.method, path, e2e::sha256OfFile(path), modeOf(path),
                                     modeOf(QFileInfo(path).absolutePath())});
                return channel::MethodReply::success();
            }
            return window.HandleMethodCall(call);
        });
        ASSERT_NO_FATAL_FAILURE(startServer(QStringLiteral("Owner"), kEmail, kPassword));
    }

    void TearDown() override {
        pages.clear();
        library.reset();
        controller.reset();
        if (HasFailure()) {
            printNodeLogs({"b"});
        }
    }

    // "Camera": photos in months of 2024 and 2023 (Trip.JPG in 2024/Trip), one whose capture date only
    // its EXIF data holds, two videos, a subtitle file and three tracks; and an "Other" root.
    void startProvider() {
        camera = dir.filePath("folders/Camera");
        const QList<std::tuple<QString, QColor, QDateTime>> photos = {
            {"2024/Trip/Trip.JPG", Qt::red, QDateTime(QDate(2024, 3, 9), QTime(10, 0))},
            {"2024/Trip/sea.jpg", Qt::blue, QDateTime(QDate(2024, 3, 30), QTime(10, 0))},
            {"beach.jpg", Qt::yellow, QDateTime(QDate(2023, 7, 14), QTime(10, 0))},
            {"old/exif.jpg", Qt::green, QDateTime(QDate(2024, 1, 5), QTime(10, 0))},
        };
        for (const auto& [path, colour, time] : photos) {
            write(path, jpeg(colour), time);
        }
        // The capture date is in the file only: the thumbnail reports it.
        QProcess exiftool;
        exiftool.start("exiftool", {"-q", "-overwrite_original", "-DateTimeOriginal=2022:12:25 18:30:05",
                                    camera + "/old/exif.jpg"});
        ASSERT_TRUE(exiftool.waitForFinished(60'000) && exiftool.exitCode() == 0);
        const QDateTime exifFileTime(QDate(2024, 1, 5), QTime(10, 0));
        const utimbuf times{exifFileTime.toSecsSinceEpoch(), exifFileTime.toSecsSinceEpoch()};
        ASSERT_EQ(::utime(QFile::encodeName(camera + "/old/exif.jpg").constData(), &times), 0);
        const QDateTime other(QDate(2024, 2, 1), QTime(9, 0));
        write("clips/first.mp4", "not really a video", other);
        write("clips/second.mkv", "not really a video either", other);
        write("clips/a.SRT", "1\n00:00:00,000 --> 00:00:01,000\nhello\n", other);
        for (const char* track : {"music/one.mp3", "music/deep/two.mp3", "music/three.flac"}) {
            write(track, "audio", other);
        }
        const QString otherRoot = dir.filePath("folders/Other");
        ASSERT_TRUE(QDir().mkpath(otherRoot));
        QFile subtitlesOnly(otherRoot + "/only.srt");
        ASSERT_TRUE(subtitlesOnly.open(QIODevice::WriteOnly));
        subtitlesOnly.write("1\n");
        subtitlesOnly.close();

        b = launchNode(QStringLiteral("b"), kDeviceB, kEmail, kPassword);
        ASSERT_TRUE(b->isReady());
        cameraId = e2e::addRoot(*b, camera);
        otherId = e2e::addRoot(*b, otherRoot);
        ASSERT_FALSE(cameraId.isEmpty() || otherId.isEmpty());

        // C, never online, and a web session of the account.
        PelmarApiClient api(serverUrl, std::chrono::milliseconds(10000));
        testing::await(api.login(kEmail, kPassword));
        for (const auto& [id, name, platform] : {std::tuple{kDeviceC, "C", "windows"},
                                                 std::tuple{QStringLiteral("web-1"), "Browser", "web"}}) {
            const QJsonObject body{{"devicePublicId", id}, {"displayName", name}, {"platform", platform},
                                   {"deviceType", "desktop"}, {"appVersion", "0.1.0"}, {"osVersion", "x"}};
            testing::await(api.sendRequest("POST", "/devices", OrderedJson(QJsonValue(body))));
        }
    }

    static int modeOf(const QString& path) {
        struct stat info {};
        return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 0777) : -1;
    }

    static QString toolOutput(const QString& program, const QStringList& arguments) {
        QProcess process;
        process.start(program, arguments);
        process.waitForFinished(180'000);
        EXPECT_EQ(process.exitCode(), 0) << program.toStdString() << " " << process.readAllStandardError().toStdString();
        return QString::fromUtf8(process.readAllStandardOutput());
    }

    // "Docs": report.pdf (30 pages that LibreOffice made from a flat text document with headings: a
    // chapter and its section per page pair), secret.pdf (the same, encrypted), report.rtf, notes.csv,
    // notes.txt, "report draft.docx" and run.desktop; B converts with LibreOffice.
    void startDocuments() {
        ASSERT_TRUE(QFileInfo(QStringLiteral("/usr/bin/soffice")).isExecutable());
        docs = dir.filePath("folders/Docs");
        ASSERT_TRUE(QDir().mkpath(docs));
        const QString work = dir.filePath("doc-work");
        ASSERT_TRUE(QDir().mkpath(work));
        QString body;
        for (int chapter = 1; chapter <= 15; ++chapter) {
            body += QStringLiteral("<text:h text:style-name=\"Break\" text:outline-level=\"1\">Chapter %1</text:h>"
                                   "<text:p>Opening words of chapter %1.</text:p>"
                                   "<text:h text:style-name=\"Break\" text:outline-level=\"2\">Section %1.1</text:h>"
                                   "<text:p>Details of chapter %1.</text:p>")
                        .arg(chapter);
        }
        const QString fodt = QStringLiteral(
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
            "<office:document xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
            "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
            "xmlns:style=\"urn:oasis:names:tc:opendocument:xmlns:style:1.0\" "
            "xmlns:fo=\"urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0\" office:version=\"1.2\" "
            "office:mimetype=\"application/vnd.oasis.opendocument.text\">"
            "<office:automatic-styles><style:style style:name=\"Break\" style:family=\"paragraph\">"
            "<style:paragraph-properties fo:break-before=\"page\"/></style:style></office:automatic-styles>"
            "<office:body><office:text>%1</office:text></office:body></office:document>").arg(body);
        QFile source(work + "/report.fodt");
        ASSERT_TRUE(source.open(QIODevice::WriteOnly));
        source.write(fodt.toUtf8());
        source.close();
        toolOutput("soffice", {"-env:UserInstallation=file://" + work + "/profile", "--headless", "--convert-to",
                               "pdf", "--outdir", work, work + "/report.fodt"});
        ASSERT_TRUE(QFile::copy(work + "/report.pdf", docs + "/report.pdf"));
        toolOutput("qpdf", {"--encrypt", "open-sesame", "owner-secret", "256", "--", work + "/report.pdf",
                            docs + "/secret.pdf"});
        const QDateTime time(QDate(2024, 5, 1), QTime(9, 0));
        camera = docs;
        write("report.rtf", "{\\rtf1\\ansi Pelmar quarterly report\\par Second line\\par}", time);
        write("notes.csv", "id,state\n1,ok\n2,error in row\n3,ERROR\n4,fine\n", time);
        write("notes.txt", "plain notes\n", time);
        write("report draft.docx", "PK\x03\x04 draft", time);
        write("run.desktop", "[Desktop Entry]\nExec=sh -c true\n", time);
        ASSERT_NO_FATAL_FAILURE(useConverter(true));
        b = launchNode(QStringLiteral("b"), kDeviceB, kEmail, kPassword);
        ASSERT_TRUE(b->isReady());
        docsId = e2e::addRoot(*b, docs);
        ASSERT_FALSE(docsId.isEmpty());
    }

    // B's media-tool settings, which it reads at every request: LibreOffice on or off, one at a time.
    void useConverter(bool on) {
        QDir().mkpath(dataOf("b") + "/support");
        QFile tools(dataOf("b") + "/support/media-tools.json");
        ASSERT_TRUE(tools.open(QIODevice::WriteOnly));
        tools.write(QJsonDocument(QJsonObject{{"libreOfficeEnabled", on},
                                              {"libreOfficePath", "/usr/bin/soffice"},
                                              {"maxDocumentConversions", 1}})
                        .toJson());
    }

    std::unique_ptr<RemoteDocumentViewerScreen> viewerFor(const RemoteViewerRequest& request) {
        RemoteDocumentViewerScreen::Options options;
        options.actions = DocumentExternalActions(channel);
        options.supportFolder = supportFolder;
        options.temporaryFolder = dir.filePath("tmp");
        QDir().mkpath(options.temporaryFolder);
        auto viewer = std::make_unique<RemoteDocumentViewerScreen>(
            RemoteDocumentPeer::of(request.peer), request.providerDeviceId, request.rootId, request.entry,
            request.canDownload, request.canPrint, request.onDownload, options);
        viewer->resize(900, 1000);
        viewer->show();
        return viewer;
    }

    int cardIndex(RemoteDocumentsScreen* library, const QString& name) {
        for (int i = 0; i < library->cards().size(); ++i) {
            if (library->cards()[i]->entry().name == name) {
                return i;
            }
        }
        ADD_FAILURE() << "no card " << name.toStdString();
        return -1;
    }

    void write(const QString& relative, const QByteArray& content, const QDateTime& time) {
        const QString path = camera + u'/' + relative;
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
        file.close();
        const utimbuf times{time.toSecsSinceEpoch(), time.toSecsSinceEpoch()};
        ASSERT_EQ(::utime(QFile::encodeName(path).constData(), &times), 0);
    }

    // B with FFmpeg on in its media tools, serving `folder` (its root's id in `rootId`); A signed in.
    void launchBWithFfmpegServing(const QString& folder, QString& rootId) {
        const QString bSupport = dataOf("b") + "/support";
        ASSERT_TRUE(QDir().mkpath(bSupport));
        {
            QFile tools(bSupport + "/media-tools.json");
            ASSERT_TRUE(tools.open(QIODevice::WriteOnly | QIODevice::Truncate));
            tools.write(QJsonDocument(QJsonObject{{"ffmpegEnabled", true}, {"ffmpegPath", "/usr/bin/ffmpeg"}})
                            .toJson());
        }
        b = launchNode(QStringLiteral("b"), kDeviceB, kEmail, kPassword);
        ASSERT_TRUE(b->isReady());
        rootId = e2e::addRoot(*b, folder);
        ASSERT_FALSE(rootId.isEmpty());
        ASSERT_NO_FATAL_FAILURE(signIn());
    }

    void signIn() {
        DesktopSessionController::Options options = DesktopSessionController::Options::defaults(serverUrl);
        options.channel = channel;
        supportFolder = dir.filePath(QStringLiteral("a-support"));
        QDir().mkpath(supportFolder);
        const QString libraryFolder = qEnvironmentVariable("PELMAR_BIN_DIR");
        options.createSyncCore = [folder = supportFolder, libraryFolder] {
            return SyncCoreBridge::create(folder, libraryFolder);
        };
        options.platform.hostName = [] { return QStringLiteral("library-pc"); };
        options.platform.osVersion = [] { return QStringLiteral("Debian GNU/Linux 12 (bookworm)"); };
        options.platform.appVersion = [] { return QStringLiteral("0.1.0"); };
        options.platform.connectionKinds = [] {
            return QSet<NetworkConnectionKind>{NetworkConnectionKind::ethernet};
        };
        options.platform.wifiName = [] { return std::optional<QString>(); };
        options.backgroundSync = nullptr;
        options.services.fileProvider = nullptr;
        options.services.folderSync = nullptr;
        options.services.mobileBackup = nullptr;
        options.log = [](const QString&) {};
        controller = std::make_unique<DesktopSessionController>(
            [](QString) -> QCoro::Task<bool> { co_return true; }, std::move(options));
        run(controller->login(kEmail, kPassword, false));
        ASSERT_TRUE(controller->session());
        const PeerFiles peerFiles = controller->peerFiles();
        ASSERT_NE(peerFiles.link, nullptr);
        peerFiles.link->setPeerLinkTestOptions({{QStringLiteral("127.0.0.1")}, relayOnly});
        peerFiles.transfers->useSupportFolder(supportFolder);
    }

    RemoteLibraryScreen::Options libraryOptions() {
        RemoteLibraryScreen::Options options;
        options.supportFolder = supportFolder;
        options.openPage = [this](QWidget* page) { pages.emplace_back(page); };
        options.openViewer = [this](const RemoteViewerRequest& request) { opened.append(request); };
        return options;
    }

    template <typename Screen>
    Screen* show(Screen* screen) {
        library.reset(screen);
        screen->resize(1100, 800);
        screen->show();
        EXPECT_TRUE(waitUntil([&] { return !screen->loading(); }));
        return screen;
    }

    QList<e2e::LoggedFrame> bRequests(const QString& operation) {
        QList<e2e::LoggedFrame> found;
        for (const e2e::LoggedFrame& frame : e2e::framesOf(framesOf("b"), "in", "rpc_request")) {
            if (frame.frame.value("operation").toString() == operation) {
                found.append(frame);
            }
        }
        return found;
    }

    static QStringList names(const QList<RemoteEntry>& entries) {
        QStringList found;
        for (const RemoteEntry& entry : entries) {
            found.append(entry.name);
        }
        return found;
    }

    void screenshot(QWidget* widget, const QString& name) {
        const QImage shot = widget->grab().toImage();
        QDir().mkpath(PELMAR_ARTIFACT_DIR);
        shot.save(QStringLiteral(PELMAR_ARTIFACT_DIR "/") + name);
        EXPECT_GT(distinctColours(shot), 20) << name.toStdString();
    }

    // A's players play on an audio device of the test's own, started once per program.
    void useOwnSoundDevice() {
        static pelmar::testing::PulseAudioSink sound;
        static const bool soundStarted = sound.start();
        ASSERT_TRUE(soundStarted) << "pulseaudio is not installed: tools/debian-packages.txt lists it";
        AudioRuntime::initialize();
    }

    // B serves "Movies" with FFmpeg on, holding the samples ffmpeg makes from each one's arguments; A is
    // signed in with its video list shown. A's players play on an audio device of the test's own.
    void serveMovies(const QList<std::pair<QString, QStringList>>& samples) {
        ASSERT_NO_FATAL_FAILURE(useOwnSoundDevice());
        const QString movies = dir.filePath("folders/Movies");
        ASSERT_TRUE(QDir().mkpath(movies));
        for (const auto& [name, arguments] : samples) {
            ASSERT_NO_FATAL_FAILURE(testing::makeMediaSample(movies + "/" + name, arguments));
        }
        ASSERT_NO_FATAL_FAILURE(launchBWithFfmpegServing(movies, moviesId));
        movieList = show(new RemoteMediaListScreen(RemoteLibraryScreen::Kind::videos, *controller, libraryOptions()));
        ASSERT_EQ(movieList->items().size(), samples.size());
    }

    RemoteEntry movie(const QString& name) const {
        for (const RemoteEntry& entry : movieList->items()) {
            if (entry.name == name) {
                return entry;
            }
        }
        ADD_FAILURE() << "no video " << name.toStdString();
        return {};
    }

    // A player of B's video (in a playlist of the named ones when given) over the session's real peer
    // service, and the place on the video's own timeline of every frame it showed.
    struct WatchedVideo {
        std::shared_ptr<RemoteVideoPlayerController> player;
        std::shared_ptr<std::vector<std::chrono::microseconds>> positions =
            std::make_shared<std::vector<std::chrono::microseconds>>();

        // Waits for a new frame at or past `position`.
        bool frameAtOrPast(std::chrono::microseconds position, int ms) const {
            const size_t from = positions->size();
            return waitUntil([&] {
                return std::any_of(positions->begin() + qsizetype(from), positions->end(),
                                   [&](auto at) { return at >= position; });
            }, ms);
        }
        // Waits until the player stands still with a player of its own, not busy.
        bool settled(int ms = 120'000) const {
            return waitUntil([&] { return player->player() && !player->busy() && !player->loading(); }, ms);
        }
        std::string error() const { return player->errorText().value_or("").toStdString(); }
    };

    WatchedVideo watchMovie(const QString& name, const QStringList& playlist = {}) {
        const PeerFiles peerFiles = controller->peerFiles();
        EXPECT_NE(peerFiles.link, nullptr);
        RemoteVideoPlayerController::Options options;
        options.peer = RemoteVideoPeer::of(peerFiles);
        options.providerDeviceId = kDeviceB;
        options.rootId = moviesId;
        options.entry = movie(name);
        for (const QString& item : playlist) {
            options.playlist.append(movie(item));
        }
        options.supportFolder = supportFolder;
        WatchedVideo watched;
        watched.player = RemoteVideoPlayerController::create(std::move(options));
        QObject::connect(watched.player->videoSink(), &QVideoSink::videoFrameChanged, watched.player.get(),
                         [positions = watched.positions, self = watched.player.get()](const QVideoFrame& frame) {
                             if (frame.isValid()) {
                                 positions->push_back(self->timelineOffset() +
                                                      std::chrono::microseconds(std::max<qint64>(0, frame.startTime())));
                             }
                         });
        return watched;
    }

    // The requests B got of one operation, their arguments merged in, in the order they came.
    QList<QJsonObject> askedOfB(const QString& operation) const {
        QList<QJsonObject> found;
        for (const e2e::LoggedFrame& frame : framesOf("b")) {
            if (frame.direction == "in" &&
                (frame.type() == operation || frame.frame.value("operation").toString() == operation)) {
                QJsonObject merged = frame.frame;
                const QJsonObject arguments = frame.frame.value("arguments").toObject();
                for (auto it = arguments.begin(); it != arguments.end(); ++it) {
                    merged.insert(it.key(), it.value());
                }
                found.append(merged);
            }
        }
        return found;
    }

    // ffmpeg arguments of a test clip: `seconds` long, `size` pictures at 25 frames a second with a key
    // frame each second, a sine tone; Matroska clips get AC-3 sound (which players do not read) and a
    // second audio track when `tracks` is 2.
    static QStringList clip(int seconds, const QString& size, bool matroska, int tracks = 1) {
        const QString length = QString::number(seconds);
        QStringList arguments{"-f", "lavfi", "-i", "testsrc2=duration=" + length + ":size=" + size + ":rate=25"};
        for (int track = 0; track < tracks; ++track) {
            arguments << "-f" << "lavfi" << "-i"
                      << QStringLiteral("sine=duration=%1:frequency=%2").arg(length).arg(440 * (track + 1));
        }
        arguments << "-map" << "0:v";
        for (int track = 0; track < tracks; ++track) {
            arguments << "-map" << QString::number(track + 1) + ":a";
        }
        arguments << "-c:v" << "libx264" << "-preset" << "ultrafast" << "-pix_fmt" << "yuv420p" << "-g" << "25"
                  << "-c:a" << (matroska ? "ac3" : "aac") << "-t" << length;
        return arguments;
    }

    QString moviesId;
    RemoteMediaListScreen* movieList = nullptr;
    // A reaches other devices only through a relay (the test-only option of its peer service).
    bool relayOnly = false;

    host::testing::HostHome home;
    host::HostWindow window{true, home.services(), host::testing::uniqueChannelName()};
    channel::MethodChannel channel{host::testing::uniqueChannelName()};
    channel::HandlerRegistration hostRegistration;

    struct HostCall {
        QString method;
        QString path;
        QString sha256;
        int fileMode;
        int folderMode;
    };
    QList<HostCall> handedToHost;
    QString docs;
    QString docsId;
    std::unique_ptr<TestNode> b;
    QString camera;
    QString cameraId;
    QString otherId;
    QString supportFolder;
    std::unique_ptr<DesktopSessionController> controller;
    std::unique_ptr<QWidget> library;
    std::vector<std::unique_ptr<QWidget>> pages;
    QList<RemoteViewerRequest> opened;
};

TEST_F(RemoteLibrariesTest, PhotosOfAnotherDeviceGroupByMonthOpenInTheViewerAndKeepFavourites) {
    ASSERT_NO_FATAL_FAILURE(startProvider());
    ASSERT_NO_FATAL_FAILURE(signIn());
    auto* photos = show(new RemotePhotosScreen(*controller, libraryOptions()));

    // B and C are the providers, B (online) chosen; this PC and the web session are not offered.
    QStringList items;
    for (int i = 0; i < photos->deviceSelector()->count(); ++i) {
        items.append(photos->deviceSelector()->itemText(i));
    }
    const AppStrings strings = AppStrings::current();
    EXPECT_EQ(items, (QStringList{kDeviceB + " (" + strings.text("online") + ")",
                                  "C (" + strings.text("offline") + ")"}));
    ASSERT_TRUE(photos->device());
    EXPECT_EQ(photos->device()->devicePublicId, kDeviceB);
    ASSERT_TRUE(photos->root());
    EXPECT_EQ(photos->root()->id, cameraId);
    EXPECT_EQ(photos->entries().size(), 6);  // four photos and two videos

    MediaLibraryGrid* grid = photos->grid();
    ASSERT_NE(grid, nullptr);
    ASSERT_TRUE(waitUntil([&] { return grid->ready(); }));
    // Thumbnails of the tiles in sight come from B at 320 × 320, quality 76; the one whose file holds a
    // capture date moves to that month.
    ASSERT_TRUE(waitUntil([&] {
        return grid->store()->capturedAt(mediaItemKey(kDeviceB, cameraId, "old/exif.jpg")).has_value();
    }));
    ASSERT_TRUE(waitUntil([&] {
        QStringList headers;
        for (const MediaLibraryGroup& group : grid->groups()) {
            headers.append(group.header());
        }
        return headers == QStringList{"2024년 03월  2", "2024년 02월  2", "2023년 07월  1", "2022년 12월  1"};
    }));
    const QList<e2e::LoggedFrame> thumbnails = bRequests("IMAGE_THUMBNAIL_REQUEST");
    ASSERT_FALSE(thumbnails.isEmpty());
    const QJsonObject arguments = thumbnails.first().frame.value("arguments").toObject();
    EXPECT_EQ(arguments.value("requested_width").toInt(), 320);
    EXPECT_EQ(arguments.value("requested_height").toInt(), 320);
    EXPECT_EQ(arguments.value("quality").toInt(), 76);
    EXPECT_LE(grid->thumbnails()->mostInFlight(), MediaThumbnailLoader::kMaxInFlight);
    ASSERT_TRUE(waitUntil([&] {
        return grid->thumbnails()->state(mediaItemKey(kDeviceB, cameraId, "2024/Trip/Trip.JPG")) ==
               MediaThumbnailLoader::State::ready;
    }));
    screenshot(photos, "remote-photos-month-grid.png");

    // Search by name or album; favourites.
    grid->setSearchText("  trip ");
    QStringList found;
    for (const MediaLibraryItem& item : grid->items()) {
        found.append(item.entry.name);
    }
    EXPECT_EQ(found, (QStringList{"sea.jpg", "Trip.JPG"}));
    grid->setSearchText({});
    grid->setMode(MediaGroupMode::favorites);
    EXPECT_EQ(grid->emptyText(), "표시할 사진이나 동영상이 없습니다.");
    run(grid->toggleFavorite(mediaItemKey(kDeviceB, cameraId, "beach.jpg")));
    EXPECT_EQ(grid->groups().size(), 1);
    EXPECT_TRUE(run(MediaLibraryStore::load(supportFolder)).isFavorite(mediaItemKey(kDeviceB, cameraId, "beach.jpg")));
    grid->setMode(MediaGroupMode::month);

    // A photo opens at its place among the photos only; its preview comes from B at 1920 × 1080, 88.
    grid->open(mediaItemKey(kDeviceB, cameraId, "2024/Trip/Trip.JPG"));
    ASSERT_EQ(pages.size(), 1u);
    auto* viewer = qobject_cast<PhotoViewerScreen*>(pages.back().get());
    ASSERT_NE(viewer, nullptr);
    EXPECT_EQ(names(viewer->photos()), (QStringList{"Trip.JPG", "sea.jpg", "beach.jpg", "exif.jpg"}));
    EXPECT_EQ(viewer->index(), 0);
    viewer->resize(900, 700);
    viewer->show();
    ASSERT_TRUE(waitUntil([&] { return viewer->currentPage() && !viewer->currentPage()->loading(); }));
    EXPECT_TRUE(viewer->currentPage()->showsImage()) << viewer->currentPage()->errorText().toStdString();
    EXPECT_EQ(viewer->currentPage()->sizeText(), "640 x 480");
    const QList<e2e::LoggedFrame> previews = bRequests("IMAGE_PREVIEW_REQUEST");
    ASSERT_EQ(previews.size(), 1);
    const QJsonObject previewArguments = previews.first().frame.value("arguments").toObject();
    EXPECT_EQ(previewArguments.value("requested_width").toInt(), 1920);
    EXPECT_EQ(previewArguments.value("requested_height").toInt(), 1080);
    EXPECT_EQ(previewArguments.value("quality").toInt(), 88);
    screenshot(viewer, "remote-photo-viewer.png");
    // The next page asks for its preview; going back asks nothing.
    viewer->next();
    ASSERT_TRUE(waitUntil([&] { return !viewer->currentPage()->loading(); }));
    viewer->previous();
    EXPECT_EQ(bRequests("IMAGE_PREVIEW_REQUEST").size(), 2);

    // The original: B confirms the version (0, 0, 100), then the file comes whole.
    run(viewer->showOriginal());
    ASSERT_TRUE(viewer->originalPath()) << viewer->errorText().toStdString();
    EXPECT_EQ(e2e::sha256OfFile(*viewer->originalPath()), e2e::sha256OfFile(camera + "/2024/Trip/Trip.JPG"));
    const QList<e2e::LoggedFrame> originals = bRequests("IMAGE_ORIGINAL_REQUEST");
    ASSERT_EQ(originals.size(), 1);
    const QJsonObject originalArguments = originals.first().frame.value("arguments").toObject();
    EXPECT_EQ(originalArguments.value("requested_width").toInt(), 0);
    EXPECT_EQ(originalArguments.value("requested_height").toInt(), 0);
    EXPECT_EQ(originalArguments.value("quality").toInt(), 100);
    // After B's file changes, the viewer says so.
    viewer->next();
    write("2024/Trip/sea.jpg", jpeg(Qt::magenta), QDateTime::currentDateTime());
    run(viewer->showOriginal());
    EXPECT_FALSE(viewer->originalPath());
    EXPECT_FALSE(viewer->errorText().isEmpty());

    // A video tile opens the player with every video in listing order.
    grid->open(mediaItemKey(kDeviceB, cameraId, "clips/second.mkv"));
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened[0].screen, RemoteViewerScreen::videoPlayer);
    EXPECT_EQ(names(opened[0].playlist), (QStringList{"first.mp4", "second.mkv"}));
    EXPECT_EQ(opened[0].startIndex, 1);

    // A second grid answers from the disk cache without asking B.
    const auto askedFor = [&](const QString& path) {
        qsizetype count = 0;
        for (const e2e::LoggedFrame& frame : bRequests("IMAGE_THUMBNAIL_REQUEST")) {
            count += frame.frame.value("arguments").toObject().value("file_id").toString() == path ? 1 : 0;
        }
        return count;
    };
    EXPECT_EQ(askedFor("2024/Trip/Trip.JPG"), 1);
    auto* again = show(new RemotePhotosScreen(*controller, libraryOptions()));
    ASSERT_TRUE(waitUntil([&] { return again->grid() && again->grid()->ready(); }));
    ASSERT_TRUE(waitUntil([&] {
        return again->grid()->thumbnails()->state(mediaItemKey(kDeviceB, cameraId, "2024/Trip/Trip.JPG")) ==
               MediaThumbnailLoader::State::ready;
    }));
    EXPECT_EQ(askedFor("2024/Trip/Trip.JPG"), 1);
    EXPECT_TRUE(again->grid()->store()->isFavorite(mediaItemKey(kDeviceB, cameraId, "beach.jpg")));

    // C cannot be reached: the listing's failure shows.
    again->chooseDevice(kDeviceC);
    ASSERT_TRUE(waitUntil([&] { return !again->loading(); }, 120'000));
    EXPECT_TRUE(again->error().has_value());
    EXPECT_TRUE(again->entries().isEmpty());
}

// What the grid keeps: the cache trimmed when it opens, a star and a reported capture date written to
// the store file, and the settings dialog's choices (the location option lists B's root again).
TEST_F(RemoteLibrariesTest, TheGridTrimsItsCacheStoresStarsAndDatesAndAppliesItsSettings) {
    ASSERT_NO_FATAL_FAILURE(startProvider());
    ASSERT_NO_FATAL_FAILURE(signIn());
    // A week's retention and a 1,000,000-byte cache that already holds a stale file and two that,
    // with what this grid adds, are too many: the older of the two goes, the newer stays.
    const QString cache = supportFolder + "/remote_media_cache";
    ASSERT_TRUE(QDir().mkpath(cache));
    const auto put = [&](const QString& name, int bytes, int ageDays) {
        QFile file(cache + "/" + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(bytes, 'x'));
        ASSERT_TRUE(file.flush());
        file.setFileTime(QDateTime::currentDateTimeUtc().addDays(-ageDays), QFileDevice::FileModificationTime);
    };
    put("stale.jpg", 10, 8);
    put("older.jpg", 700'000, 2);
    put("newer.jpg", 400'000, 1);
    const QString storePath = supportFolder + "/" + MediaLibraryStore::kFileName;
    {
        QFile store(storePath);
        ASSERT_TRUE(store.open(QIODevice::WriteOnly));
        store.write(R"({"settings":{"cacheMaxBytes":1000000,"cacheRetentionDays":7}})");
    }
    // A grid on B's root, not shown yet: it paints no tile and so loads no thumbnail, and only its
    // opening can trim.
    const PeerFiles peerFiles = controller->peerFiles();
    ASSERT_NE(peerFiles.link, nullptr);
    const QList<RemoteEntry> listed = run(peerFiles.requests->listEntries(QString(), kDeviceB, true, cameraId));
    int openings = 0;
    const MediaLibraryGrid::OpenAction count = [&](const RemoteEntry&) { ++openings; };
    auto* grid = new MediaLibraryGrid(peerFiles, kDeviceB, cameraId, listed, count, count, {supportFolder, nullptr});
    library.reset(grid);
    grid->resize(1100, 800);
    ASSERT_TRUE(waitUntil([&] { return grid->ready(); }));
    EXPECT_EQ(grid->thumbnails()->started(), 0);
    const QStringList cached = QDir(cache).entryList(QDir::Files);
    EXPECT_TRUE(cached.contains("newer.jpg")) << cached.join(", ").toStdString();
    EXPECT_FALSE(cached.contains("older.jpg") || cached.contains("stale.jpg")) << cached.join(", ").toStdString();
    grid->show();

    const auto storeText = [&] {
        QFile file(storePath);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    };
    // The capture date that only exif.jpg's file holds is reported with its thumbnail and written.
    const QString exifKey = mediaItemKey(kDeviceB, cameraId, "old/exif.jpg");
    ASSERT_TRUE(waitUntil([&] { return run(MediaLibraryStore::load(supportFolder)).capturedAt(exifKey).has_value(); }));
    EXPECT_EQ(*run(MediaLibraryStore::load(supportFolder)).capturedAt(exifKey),
              QDateTime(QDate(2022, 12, 25), QTime(18, 30, 5)));

    // Its tile moves from January 2024 to the end, after beach.jpg of July 2023.
    const QString beach = mediaItemKey(kDeviceB, cameraId, "beach.jpg");
    ASSERT_TRUE(waitUntil([&] { return grid->model()->rowOfKey(exifKey) > grid->model()->rowOfKey(beach); }));

    // A click on a tile's star: the file holds settings, favourites and capture dates, in that order.
    const QRect tile = grid->view()->visualRect(grid->model()->index(grid->model()->rowOfKey(beach)));
    ASSERT_FALSE(tile.isEmpty());
    QTest::mouseClick(grid->view()->viewport(), Qt::LeftButton, {}, MediaLibraryGrid::starRect(tile).center());
    ASSERT_TRUE(waitUntil([&] { return storeText().contains(beach); })) << storeText().toStdString();
    const QString text = storeText();
    EXPECT_TRUE(text.startsWith(R"({"settings":{"showLocation":false,"shareLocation":false,"cacheThumbnails":true,)"
                                R"("cacheMaxBytes":1000000,"cacheRetentionDays":7},"favorites":[")" + beach +
                                R"("],"capturedDates":{)"))
        << text.toStdString();
    EXPECT_TRUE(grid->store()->isFavorite(beach));
    EXPECT_EQ(openings, 0);  // the star does not open the photo

    // The settings dialog: Cancel keeps everything as it was.
    const auto dialogOf = [&]() -> QDialog* {
        QDialog* found = nullptr;
        EXPECT_TRUE(waitUntil([&] {
            found = grid->findChild<QDialog*>("mediaSettingsDialog");
            return found != nullptr && found->isVisible();
        }));
        return found;
    };
    const QString beforeCancel = storeText();
    auto cancelled = grid->editSettings();
    QDialog* dialog = dialogOf();
    ASSERT_NE(dialog, nullptr);
    dialog->findChild<QCheckBox*>("cacheThumbnails")->setChecked(false);
    dialog->findChild<QPushButton*>("mediaSettingsCancel")->click();
    run(std::move(cancelled));
    EXPECT_EQ(storeText(), beforeCancel);

    // "위치 정보 표시" and 30 days saved: stored, and the root is listed again asking for locations.
    const auto listings = [&](bool includeLocation) {
        qsizetype count = 0;
        for (const e2e::LoggedFrame& frame : bRequests("entries.list")) {
            const QJsonObject arguments = frame.frame.value("arguments").toObject();
            count += arguments.value("rootId").toString() == cameraId &&
                             arguments.value("recursive").toBool() &&
                             arguments.value("includeLocation").toBool() == includeLocation
                         ? 1
                         : 0;
        }
        return count;
    };
    EXPECT_EQ(listings(true), 0);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    auto saving = grid->editSettings();
    dialog = dialogOf();
    ASSERT_NE(dialog, nullptr);
    EXPECT_FALSE(dialog->findChild<QCheckBox*>("showLocation")->isChecked());
    dialog->findChild<QCheckBox*>("showLocation")->setChecked(true);
    auto* retention = dialog->findChild<QComboBox*>("cacheRetentionDays");
    retention->setCurrentIndex(retention->findData(30));
    dialog->findChild<QPushButton*>("mediaSettingsSave")->click();
    run(std::move(saving));
    const MediaPrivacySettings saved = run(MediaLibraryStore::load(supportFolder)).settings();
    EXPECT_TRUE(saved.showLocation);
    EXPECT_FALSE(saved.shareLocation);
    EXPECT_TRUE(saved.cacheThumbnails);
    EXPECT_EQ(saved.cacheRetentionDays, 30);
    EXPECT_EQ(saved.cacheMaxBytes, 1'000'000);
    EXPECT_EQ(listings(true), 1);
    EXPECT_TRUE(run(MediaLibraryStore::load(supportFolder)).isFavorite(beach));

    // Caching off: thumbnails come into this user's private folder, not the support folder (once
    // what was asked for through the persistent cache has come).
    ASSERT_TRUE(waitUntil([&] { return grid->thumbnails()->inFlight() == 0; }));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    auto uncached = grid->editSettings();
    dialog = dialogOf();
    ASSERT_NE(dialog, nullptr);
    dialog->findChild<QCheckBox*>("cacheThumbnails")->setChecked(false);
    dialog->findChild<QPushButton*>("mediaSettingsSave")->click();
    run(std::move(uncached));
    const QString privateCache = RemoteImageCacheService::privateTemporaryFolder() + "/remote_media_cache";
    EXPECT_EQ(grid->images()->cacheFolder(), privateCache);
    EXPECT_EQ(modeOf(RemoteImageCacheService::privateTemporaryFolder()), 0700);
    const QStringList before = QDir(cache).entryList(QDir::Files);
    const QString sea = mediaItemKey(kDeviceB, cameraId, "2024/Trip/sea.jpg");
    ASSERT_TRUE(waitUntil([&] { return grid->thumbnails()->state(sea) == MediaThumbnailLoader::State::ready; }));
    EXPECT_FALSE(QDir(privateCache).entryList(QDir::Files).isEmpty());
    EXPECT_EQ(QDir(cache).entryList(QDir::Files), before);
}

// With location shown, a tile whose entry carries coordinates gets a pin; without it, none does.
TEST_F(RemoteLibrariesTest, PinsMarkPhotosWithALocationOnlyWhenLocationsAreShown) {
    supportFolder = dir.filePath("pins-support");
    QList<RemoteEntry> entries;
    for (const char* name : {"here.jpg", "nowhere.jpg"}) {
        QJsonObject entry{{"relativePath", name}, {"name", name}, {"size", 1000}, {"hash", "v1"},
                          {"previewAction", "photo"}, {"modifiedAtMs", qint64(1709978400000)}};
        if (QLatin1String(name) == QLatin1String("here.jpg")) {
            entry.insert("latitude", 37.5);
            entry.insert("longitude", 127.25);
        }
        entries.append(RemoteEntry::fromJson(entry));
    }
    const auto pinPixels = [&](bool showLocation, const QString& name) {
        std::shared_ptr<MediaLibraryStore> store = run(MediaLibraryStore::shared(supportFolder));
        run(store->updateSettings(store->settings().copyWith(showLocation, false, false, 7)));
        MediaLibraryGrid grid(PeerFiles{}, kDeviceB, "root-1", entries, {}, {}, {supportFolder, nullptr});
        grid.resize(600, 500);
        grid.show();
        EXPECT_TRUE(waitUntil([&] { return grid.ready(); }));
        const int row = grid.model()->rowOfKey(mediaItemKey(kDeviceB, "root-1", name));
        const QRect tile = grid.view()->visualRect(grid.model()->index(row));
        const QImage shot = grid.view()->viewport()->grab(tile).toImage();
        int red = 0;
        for (int y = 0; y < shot.height(); ++y) {
            for (int x = 0; x < shot.width(); ++x) {
                red += shot.pixelColor(x, y) == QColor(0xD93025) ? 1 : 0;
            }
        }
        return red;
    };
    EXPECT_GT(pinPixels(true, "here.jpg"), 40);
    EXPECT_EQ(pinPixels(true, "nowhere.jpg"), 0);
    EXPECT_EQ(pinPixels(false, "here.jpg"), 0);
}

TEST_F(RemoteLibrariesTest, WithoutAnotherDeviceTheLibrarySaysSo) {
    ASSERT_NO_FATAL_FAILURE(signIn());
    auto* photos = show(new RemotePhotosScreen(*controller, libraryOptions()));
    EXPECT_EQ(photos->deviceSelector()->count(), 0);
    EXPECT_FALSE(photos->device());
    EXPECT_EQ(photos->emptyText(), AppStrings::current().text("noProviderDevices"));
}

// Eight loads of one image at once reach B as one request and all get the whole JPEG; a picture
// of 600 megapixels on B has no preview, and its original, downloaded whole, is refused with a clear
// text without A ever holding its pixels.
TEST_F(RemoteLibrariesTest, OneRequestServesLoadsOfOneImageAndAHugeOriginalFailsClearly) {
    ASSERT_NO_FATAL_FAILURE(startProvider());
    ASSERT_TRUE(testing::writeHugePng(camera + "/huge.png", 30000, 20000));
    ASSERT_NO_FATAL_FAILURE(signIn());
    const PeerFiles peerFiles = controller->peerFiles();
    ASSERT_NE(peerFiles.link, nullptr);
    const QList<RemoteEntry> listed = run(peerFiles.requests->listEntries(QString(), kDeviceB, true, cameraId));
    const auto entryOf = [&](const QString& name) {
        for (const RemoteEntry& entry : listed) {
            if (entry.name == name) {
                return entry;
            }
        }
        ADD_FAILURE() << "no entry " << name.toStdString();
        return RemoteEntry();
    };

    const RemoteEntry beach = entryOf("beach.jpg");
    std::vector<std::shared_ptr<RemoteImageCacheService>> caches;
    std::vector<QCoro::Task<testing::TaskOutcome<CachedRemoteImage>>> loads;
    for (int i = 0; i < 8; ++i) {
        caches.push_back(std::make_shared<RemoteImageCacheService>(
            peerFiles, true, RemoteImageCacheService::Options{supportFolder, dir.filePath("tmp"), {}}));
    }
    for (const auto& cache : caches) {
        loads.push_back(testing::captureOutcome(
            cache->load(beach, kDeviceB, cameraId, RemoteImageRequestType::preview, 1920, 1080, 88)));
    }
    for (auto& load : loads) {
        const auto outcome = run(std::move(load));
        ASSERT_FALSE(outcome.error);
        const QString path = outcome.get().path;
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        EXPECT_TRUE(bytes.startsWith("\xFF\xD8") && bytes.endsWith("\xFF\xD9")) << path.toStdString();
        EXPECT_EQ(QImage::fromData(bytes, "JPEG").size(), QSize(640, 480));
    }
    const QList<e2e::LoggedFrame> previews = bRequests("IMAGE_PREVIEW_REQUEST");
    ASSERT_EQ(previews.size(), 1);
    EXPECT_EQ(previews[0].frame.value("arguments").toObject().value("file_id").toString(), "beach.jpg");

    PhotoViewerScreen viewer(caches[0], PhotoViewerScreen::peerOf(peerFiles), kDeviceB, cameraId, {entryOf("huge.png")}, 0);
    viewer.resize(900, 700);
    viewer.show();
    ASSERT_TRUE(waitUntil([&] { return viewer.currentPage() && !viewer.currentPage()->loading(); }));
    EXPECT_FALSE(viewer.currentPage()->showsImage());
    EXPECT_TRUE(viewer.currentPage()->errorText().contains("30000")) << viewer.currentPage()->errorText().toStdString();
    // B hands the file over whole; A reads its size and refuses to decode it.
    run(viewer.showOriginal());
    ASSERT_TRUE(viewer.originalPath()) << viewer.errorText().toStdString();
    EXPECT_EQ(e2e::sha256OfFile(*viewer.originalPath()), e2e::sha256OfFile(camera + "/huge.png"));
    ASSERT_TRUE(waitUntil([&] { return !viewer.currentPage()->loading(); }));
    EXPECT_FALSE(viewer.currentPage()->showsImage());
    EXPECT_EQ(viewer.currentPage()->errorText(), "This image is too large to show here (30000 x 20000 pixels).");
    EXPECT_LT(peakMemoryKiB(), 1024 * 1024);
}

// The month grid and the viewer as the X server shows them: drawn, not blank.
TEST_F(RemoteLibrariesTest, MonthGridAndPhotoViewerOnScreenUnderXvfb) {
    ASSERT_TRUE(testing::onXDisplay()) << "tools/run-test puts this case on an X display";
    ASSERT_NO_FATAL_FAILURE(startProvider());
    ASSERT_NO_FATAL_FAILURE(signIn());
    auto* photos = show(new RemotePhotosScreen(*controller, libraryOptions()));
    MediaLibraryGrid* grid = photos->grid();
    ASSERT_NE(grid, nullptr);
    ASSERT_TRUE(waitUntil([&] { return grid->ready(); }));
    const QString trip = mediaItemKey(kDeviceB, cameraId, "2024/Trip/Trip.JPG");
    ASSERT_TRUE(waitUntil([&] {
        return grid->thumbnails()->state(trip) == MediaThumbnailLoader::State::ready &&
               grid->thumbnails()->inFlight() == 0;
    }));
    const QImage gridShot = testing::captureFromScreen(photos);
    testing::saveArtifact(gridShot, "remote-photos-month-grid-on-screen.png");
    EXPECT_TRUE(testing::looksDrawn(gridShot));

    grid->open(trip);
    ASSERT_EQ(pages.size(), 1u);
    auto* viewer = qobject_cast<PhotoViewerScreen*>(pages.back().get());
    ASSERT_NE(viewer, nullptr);
    viewer->resize(900, 700);
    viewer->show();
    ASSERT_TRUE(waitUntil([&] { return viewer->currentPage() && !viewer->currentPage()->loading(); }));
    ASSERT_TRUE(viewer->currentPage()->showsImage()) << viewer->currentPage()->errorText().toStdString();
    const QImage viewerShot = testing::captureFromScreen(viewer);
    testing::saveArtifact(viewerShot, "remote-photo-viewer-on-screen.png");
    EXPECT_TRUE(testing::looksDrawn(viewerShot));
}

// B answers the listing of one root late; the root chosen after it, answered at once, stays shown
// when the late answer comes.
TEST_F(RemoteLibrariesTest, ALateListingOfAnEarlierRootDoesNotReplaceTheNewerOne) {
    ASSERT_NO_FATAL_FAILURE(startProvider());
    ASSERT_NO_FATAL_FAILURE(signIn());
    auto* videos = show(new RemoteMediaListScreen(RemoteLibraryScreen::Kind::videos, *controller, libraryOptions()));
    ASSERT_EQ(videos->root()->id, cameraId);
    const auto listingOf = [&](const QString& root) {
        QString id;
        for (const e2e::LoggedFrame& frame : bRequests("entries.list")) {
            if (frame.frame.value("arguments").toObject().value("rootId").toString() == root) {
                id = frame.id();
            }
        }
        return id;
    };
    const auto answered = [&](const QString& id) {
        for (const e2e::LoggedFrame& frame : e2e::framesOf(framesOf("b"), "out", "rpc_response")) {
            if (frame.id() == id) {
                return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(b->command({{"cmd", "mute"}, {"delayMs", 2500}}).value("ok").toBool());
    videos->chooseRoot(otherId);
    ASSERT_TRUE(waitUntil([&] { return !listingOf(otherId).isEmpty(); }));
    const QString late = listingOf(otherId);
    ASSERT_TRUE(b->command({{"cmd", "mute"}, {"muted", false}}).value("ok").toBool());
    videos->chooseRoot(cameraId);
    ASSERT_TRUE(waitUntil([&] { return !videos->loading() && !videos->items().isEmpty(); }));
    EXPECT_FALSE(answered(late));
    EXPECT_EQ(names(videos->items()), (QStringList{"first.mp4", "second.mkv"}));

    ASSERT_TRUE(waitUntil([&] { return answered(late); }, 15'000));
    QTest::qWait(500);
    EXPECT_EQ(videos->root()->id, cameraId);
    EXPECT_EQ(names(videos->items()), (QStringList{"first.mp4", "second.mkv"}));
    EXPECT_TRUE(videos->emptyText().isEmpty());
    EXPECT_FALSE(videos->loading());
}

// The device list cannot be fetched when the page opens: the page stops loading and says why.
TEST_F(RemoteLibrariesTest, AFailedDeviceListAtOpeningIsShownInsteadOfLoadingForEver) {
    ASSERT_NO_FATAL_FAILURE(signIn());
    server.process.kill();
    ASSERT_TRUE(server.process.waitForFinished(10'000));
    auto* photos = show(new RemotePhotosScreen(*controller, libraryOptions()));
    EXPECT_FALSE(photos->loading());
    ASSERT_TRUE(photos->error().has_value());
    EXPECT_FALSE(photos->error()->isEmpty());
    EXPECT_FALSE(photos->findChild<QProgressBar*>("libraryProgress")->isVisible());
    auto* errorLine = photos->findChild<L10nText*>("libraryError");
    EXPECT_TRUE(errorLine->isVisible());
    EXPECT_EQ(errorLine->sourceText(), *photos->error());
}

TEST_F(RemoteLibrariesTest, VideosAndMusicOpenThePlayersAndADroppedFileLandsInTheRoot) {
    ASSERT_NO_FATAL_FAILURE(startProvider());
    ASSERT_NO_FATAL_FAILURE(signIn());
    auto* videos = show(new RemoteMediaListScreen(RemoteLibraryScreen::Kind::videos, *controller, libraryOptions()));
    EXPECT_EQ(names(videos->items()), (QStringList{"first.mp4", "second.mkv"}));
    ASSERT_EQ(videos->cards().size(), 2);
    videos->activate(1);
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened[0].screen, RemoteViewerScreen::videoPlayer);
    EXPECT_EQ(opened[0].startIndex, 1);
    EXPECT_EQ(opened[0].entry.name, "second.mkv");
    EXPECT_EQ(opened[0].subtitleCandidates, QStringList{"clips/a.SRT"});

    // A root with only subtitle files has no videos; a newer choice wins over an older listing.
    videos->chooseRoot(otherId);
    videos->chooseRoot(cameraId);
    videos->chooseRoot(otherId);
    ASSERT_TRUE(waitUntil([&] { return !videos->loading(); }));
    EXPECT_EQ(videos->root()->id, otherId);
    EXPECT_EQ(names(videos->entries()), QStringList{"only.srt"});
    EXPECT_EQ(videos->emptyText(), AppStrings::current().text("noRemoteVideos"));

    auto* music = show(new RemoteMediaListScreen(RemoteLibraryScreen::Kind::music, *controller, libraryOptions()));
    // The tracks in listing order, wherever they lie.
    const QStringList tracks = names(music->entries());
    EXPECT_EQ(QSet<QString>(tracks.begin(), tracks.end()), (QSet<QString>{"one.mp3", "two.mp3", "three.flac"}));
    EXPECT_EQ(names(music->items()), tracks);
    QTest::mouseClick(music->cards()[2], Qt::LeftButton);
    ASSERT_EQ(opened.size(), 2);
    EXPECT_EQ(opened[1].screen, RemoteViewerScreen::musicPlayer);
    EXPECT_EQ(opened[1].startIndex, 2);
    EXPECT_EQ(opened[1].entry.name, tracks[2]);
    EXPECT_EQ(names(opened[1].playlist), tracks);

    // A file dropped on the page lands in the root's top folder and the list is read again.
    const QString local = dir.filePath("four.mp3");
    QFile file(local);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("dropped track");
    file.close();
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(local)});
    // A drop reaches the region the drag entered, as a real drag's does.
    ASSERT_TRUE(music->dropRegion()->isDropEnabled());
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(music->dropRegion(), &enter);
    QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(music->dropRegion(), &drop);
    EXPECT_TRUE(drop.isAccepted());
    ASSERT_TRUE(waitUntil([&] { return music->items().size() == 4; }, 120'000));
    EXPECT_EQ(e2e::sha256OfFile(camera + "/four.mp3"), e2e::sha256OfFile(local));
}

// A video of B plays in A's player over the real link: directly, from where it was left, and
// transcoded on B; what B was asked is read from B's frame log.
TEST_F(RemoteLibrariesTest, AnotherDevicesVideoPlaysDirectlyFromWhereItWasLeftAndTranscoded) {
    ASSERT_NO_FATAL_FAILURE(useOwnSoundDevice());
    const QString movies = dir.filePath("folders/Movies");
    ASSERT_TRUE(QDir().mkpath(movies));
    ASSERT_NO_FATAL_FAILURE(testing::makeMediaSample(
        movies + "/walk.mp4", {"-f", "lavfi", "-i", "testsrc2=duration=40:size=320x240:rate=10", "-f", "lavfi",
                               "-i", "sine=duration=40", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                               "yuv420p", "-g", "10", "-c:a", "aac", "-shortest"}));
    ASSERT_NO_FATAL_FAILURE(testing::makeMediaSample(
        movies + "/match.mkv", {"-f", "lavfi", "-i", "testsrc2=duration=4:size=1920x1080:rate=25", "-f", "lavfi",
                                "-i", "sine=duration=4", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                                "yuv420p", "-c:a", "ac3", "-shortest"}));
    QString moviesId;
    ASSERT_NO_FATAL_FAILURE(launchBWithFfmpegServing(movies, moviesId));
    auto* videos = show(new RemoteMediaListScreen(RemoteLibraryScreen::Kind::videos, *controller, libraryOptions()));
    ASSERT_EQ(names(videos->items()), (QStringList{"match.mkv", "walk.mp4"}));
    const PeerFiles peerFiles = controller->peerFiles();
    ASSERT_NE(peerFiles.link, nullptr);

    struct Playback {
        std::shared_ptr<RemoteVideoPlayerController> player;
        int frames = 0;
        std::optional<std::chrono::microseconds> firstAt;
    };
    const auto play = [&](const RemoteEntry& entry) {
        auto playback = std::make_shared<Playback>();
        RemoteVideoPlayerController::Options options;
        options.peer = RemoteVideoPeer::of(peerFiles);
        options.providerDeviceId = kDeviceB;
        options.rootId = moviesId;
        options.entry = entry;
        options.supportFolder = supportFolder;
        playback->player = RemoteVideoPlayerController::create(std::move(options));
        RemoteVideoPlayerController* player = playback->player.get();
        QObject::connect(player->videoSink(), &QVideoSink::videoFrameChanged, player,
                         [playback = playback.get(), player](const QVideoFrame& frame) {
                             if (!frame.isValid()) {
                                 return;
                             }
                             ++playback->frames;
                             if (!playback->firstAt) {
                                 playback->firstAt = player->timelineOffset() +
                                                     std::chrono::microseconds(std::max<qint64>(0, frame.startTime()));
                             }
                         });
        player->start();
        EXPECT_TRUE(waitUntil([&] { return playback->frames >= 3 || (!player->loading() && !player->player()); },
                              120'000));
        EXPECT_GE(playback->frames, 3) << player->errorText().value_or("").toStdString();
        return playback;
    };
    const auto asked = [&](const QString& what) { return askedOfB(what); };

    // Directly: byte ranges of the file itself, no transcode.
    const RemoteEntry walk = videos->items()[1];
    auto direct = play(walk);
    EXPECT_FALSE(asked("VIDEO_PROBE_REQUEST").isEmpty());
    EXPECT_FALSE(asked("VIDEO_RANGE_REQUEST").isEmpty());
    EXPECT_TRUE(asked("VIDEO_TRANSCODE_START").isEmpty());
    run(direct->player->disposePlayback());
    direct.reset();

    // From where it was left: the first frame shown is at the stored position.
    VideoPlayHistoryStore(supportFolder).save(walk.relativePath, walk.hash, std::chrono::milliseconds(15'000),
                                              std::chrono::milliseconds(0));
    auto resumed = play(walk);
    ASSERT_TRUE(resumed->firstAt);
    EXPECT_GE(*resumed->firstAt, std::chrono::seconds(14));
    run(resumed->player->disposePlayback());
    resumed.reset();

    // A Matroska file is transcoded on B, at 720p under Auto.
    auto transcoded = play(videos->items()[0]);
    const QList<QJsonObject> starts = asked("VIDEO_TRANSCODE_START");
    ASSERT_EQ(starts.size(), 1);
    EXPECT_EQ(starts[0].value("quality").toString(), "720p");
    run(transcoded->player->disposePlayback());
    EXPECT_TRUE(waitUntil([&] { return !asked("VIDEO_SESSION_STOP").isEmpty(); }));
}

// B's tracks play in A's music player over the real link: the screen opens at the second track and
// asks B for that track alone, Next and Previous move through B's tracks, and a screen opened again
// on the queue resumes the track where the first one was closed. What B was asked is read from B's
// frame log.
TEST_F(RemoteLibrariesTest, AnotherDevicesMusicPlaysAsAQueueThatResumesWhenOpenedAgain) {
    ASSERT_NO_FATAL_FAILURE(useOwnSoundDevice());
    PelmarAudioHandler& handler = *AudioRuntime::handler();
    const QString music = dir.filePath("folders/Music");
    ASSERT_TRUE(QDir().mkpath(music));
    const QList<std::pair<QString, QStringList>> tracks = {
        {"01 Intro.mp3", {"-c:a", "libmp3lame", "-b:a", "64k", "-metadata", "title=Intro"}},
        {"02 Song.flac", {"-c:a", "flac"}},
        {"03 Talk.m4b", {"-c:a", "aac", "-f", "mp4"}},
        {"04 Tone.ogg", {"-c:a", "libvorbis"}},
    };
    for (const auto& [name, codec] : tracks) {
        ASSERT_NO_FATAL_FAILURE(testing::makeMediaSample(
            music + u'/' + name, QStringList{"-f", "lavfi", "-i", "sine=frequency=440:duration=30"} + codec));
    }
    const QString bSupport = dataOf("b") + "/support";
    ASSERT_TRUE(QDir().mkpath(bSupport));
    {
        QFile tools(bSupport + "/media-tools.json");
        ASSERT_TRUE(tools.open(QIODevice::WriteOnly | QIODevice::Truncate));
        tools.write(
            QJsonDocument(QJsonObject{{"ffmpegEnabled", true}, {"ffmpegPath", "/usr/bin/ffmpeg"}}).toJson());
    }
    b = launchNode(QStringLiteral("b"), kDeviceB, kEmail, kPassword);
    ASSERT_TRUE(b->isReady());
    const QString musicId = e2e::addRoot(*b, music);
    ASSERT_FALSE(musicId.isEmpty());
    ASSERT_NO_FATAL_FAILURE(signIn());
    auto* list = show(new RemoteMediaListScreen(RemoteLibraryScreen::Kind::music, *controller, libraryOptions()));
    // The music library lists the usual audio kinds; an audiobook's ".m4b" is not among them.
    const QStringList listed = names(list->items());
    ASSERT_EQ(QSet<QString>(listed.begin(), listed.end()),
              (QSet<QString>{"01 Intro.mp3", "02 Song.flac", "04 Tone.ogg"}));
    const int start = int(listed.indexOf("02 Song.flac"));
    list->activate(start);
    ASSERT_EQ(opened.size(), 1);
    const RemoteViewerRequest request = opened[0];
    ASSERT_EQ(request.screen, RemoteViewerScreen::musicPlayer);
    ASSERT_EQ(request.playlist.size(), 3);

    const auto asked = [&](const QString& what) {
        QStringList files;
        for (const e2e::LoggedFrame& frame : framesOf("b")) {
            if (frame.direction == "in" &&
                (frame.type() == what || frame.frame.value("operation").toString() == what)) {
                const QJsonObject arguments = frame.frame.value("arguments").toObject();
                files.append(arguments.value("file_id").toString(frame.frame.value("file_id").toString()));
            }
        }
        return files;
    };
    const auto open = [&] {
        RemoteMusicController::Options options;
        options.peer = RemoteVideoPeer::of(request.peer);
        options.providerDeviceId = request.providerDeviceId;
        options.rootId = request.rootId;
        options.entries = request.playlist;
        options.initialIndex = request.startIndex;
        options.supportFolder = supportFolder;
        auto screen = std::make_unique<RemoteMusicPlayerScreen>(RemoteMusicController::create(std::move(options)));
        screen->resize(720, 900);
        screen->show();
        EXPECT_TRUE(waitUntil([&] { return !screen->controller()->loading(); }, 60'000)) << "the player kept loading";
        EXPECT_FALSE(screen->controller()->errorText()) << screen->controller()->errorText()->toStdString();
        return screen;
    };
    const auto playsPast = [&](int index, std::chrono::milliseconds past) {
        return waitUntil([&] { return handler.currentIndex() == index && handler.position() > past; }, 60'000);
    };

    // Opened at the second track: B is asked for its metadata alone, and it plays.
    auto screen = open();
    ASSERT_TRUE(playsPast(start, std::chrono::milliseconds(300))) << "at " << handler.position().count();
    EXPECT_EQ(asked("MEDIA_METADATA_REQUEST"), QStringList{request.playlist[start].relativePath});
    EXPECT_EQ(handler.queue().size(), 3);

    // Next plays the next of B's tracks; Previous early in a track goes back to the one before.
    run(screen->controller()->next());
    // (Next from the last track goes round to the first; Previous from the first to the last.)
    ASSERT_TRUE(playsPast((start + 1) % 3, std::chrono::milliseconds(300))) << "Next did not play the next track";
    run(screen->controller()->previous());
    ASSERT_TRUE(playsPast(start, std::chrono::milliseconds(300))) << "Previous did not go back";

    // Closed at 12 s and opened again: the track resumes there.
    handler.seek(std::chrono::milliseconds(12'000));
    ASSERT_TRUE(playsPast(start, std::chrono::milliseconds(12'000))) << "the seek did not arrive";
    screen.reset();
    handler.stop();
    screen = open();
    ASSERT_TRUE(playsPast(start, std::chrono::milliseconds(11'500)))
        << "the reopened track did not resume; at " << handler.position().count();
    screen->controller()->stop();
    EXPECT_TRUE(waitUntil([&] { return !asked("MEDIA_SESSION_CLOSE").isEmpty(); })) << "B saw no session closed";
}

TEST_F(RemoteLibrariesTest, AnotherDevicesTranscodeSeeksOnItsOwnTimelineAndRecoversFromAStall) {
    ASSERT_NO_FATAL_FAILURE(useOwnSoundDevice());
    const QString movies = dir.filePath("folders/Movies");
    ASSERT_TRUE(QDir().mkpath(movies));
    ASSERT_NO_FATAL_FAILURE(testing::makeMediaSample(
        movies + "/long.mkv", {"-f", "lavfi", "-i", "testsrc2=duration=60:size=320x240:rate=10", "-f", "lavfi",
                               "-i", "sine=duration=60", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                               "yuv420p", "-g", "10", "-c:a", "ac3", "-shortest"}));
    QString moviesId;
    ASSERT_NO_FATAL_FAILURE(launchBWithFfmpegServing(movies, moviesId));
    auto* videos = show(new RemoteMediaListScreen(RemoteLibraryScreen::Kind::videos, *controller, libraryOptions()));
    ASSERT_EQ(names(videos->items()), QStringList{"long.mkv"});
    const PeerFiles peerFiles = controller->peerFiles();
    ASSERT_NE(peerFiles.link, nullptr);

    RemoteVideoPlayerController::Options options;
    options.peer = RemoteVideoPeer::of(peerFiles);
    options.providerDeviceId = kDeviceB;
    options.rootId = moviesId;
    options.entry = videos->items()[0];
    options.supportFolder = supportFolder;
    auto player = RemoteVideoPlayerController::create(std::move(options));
    auto positions = std::make_shared<std::vector<std::chrono::microseconds>>();
    QObject::connect(player->videoSink(), &QVideoSink::videoFrameChanged, player.get(),
                     [positions, self = player.get()](const QVideoFrame& frame) {
                         if (frame.isValid()) {
                             positions->push_back(self->timelineOffset() +
                                                  std::chrono::microseconds(std::max<qint64>(0, frame.startTime())));
                         }
                     });
    const auto frameAtOrPast = [&](std::chrono::microseconds position, int ms) {
        const size_t from = positions->size();
        return waitUntil([&] {
            return std::any_of(positions->begin() + qsizetype(from), positions->end(),
                               [&](auto at) { return at >= position; });
        }, ms);
    };
    const auto logged = [&](const QString& operation) {
        QList<std::pair<int, QJsonObject>> found;
        const QList<e2e::LoggedFrame> frames = framesOf("b");
        for (int i = 0; i < frames.size(); ++i) {
            const e2e::LoggedFrame& frame = frames[i];
            if (frame.direction == "in" && frame.frame.value("operation").toString() == operation) {
                found.append({i, frame.frame.value("arguments").toObject()});
            }
        }
        return found;
    };
    player->start();
    ASSERT_TRUE(waitUntil([&] { return positions->size() >= 3 || (!player->loading() && !player->player()); },
                          120'000));
    ASSERT_TRUE(player->hlsProxy()) << player->errorText().value_or("").toStdString();

    // A seek ends B's transcode and starts a new one at 6 s; the time reads 00:06 at once.
    const QString firstSession = player->activeSessionId();
    auto seeked = std::make_shared<bool>(false);
    auto seeking = [](std::shared_ptr<RemoteVideoPlayerController> c, std::shared_ptr<bool> done) -> QCoro::Task<> {
        auto committing = c->commitSeek(std::chrono::seconds(6));
        co_await std::move(committing);
        *done = true;
    }(player, seeked);
    ASSERT_TRUE(waitUntil([&] { return *seeked; }, 90'000)) << "the seek did not end";
    ASSERT_TRUE(player->player()) << player->errorText().value_or("").toStdString();
    EXPECT_EQ(VideoControls::clockText(player->absolutePosition()), "00:06");
    const auto stops = logged("VIDEO_TRANSCODE_STOP");
    const auto starts = logged("VIDEO_TRANSCODE_START");
    ASSERT_EQ(stops.size(), 1);
    ASSERT_EQ(starts.size(), 2);
    EXPECT_EQ(stops[0].second.value("session_id").toString(), firstSession);
    EXPECT_LT(stops[0].first, starts[1].first);
    EXPECT_EQ(starts[1].second.value("start_position_ms").toInteger(), 6000);
    ASSERT_TRUE(frameAtOrPast(std::chrono::seconds(7), 60'000)) << "no frames after the seek";

    // B answers 25 s late (later than the segments read ahead can cover): after 12 s without progress
    // one restart where playback stood; B answers at once again and playback goes on from there.
    ASSERT_TRUE(b->command({{"cmd", "mute"}, {"delayMs", 25000}}).value("ok").toBool());
    // Where the player stood when it stopped moving, as the controller reads it. The last frame the sink
    // got can lie seconds behind it on a busy machine, where late frames are dropped.
    std::chrono::microseconds standing{0};
    ASSERT_TRUE(waitUntil(
        [&] {
            if (player->restartCount() == 0) {
                standing = player->absolutePosition();
            }
            return player->restartCount() == 1;
        },
        90'000))
        << "no restart";
    const std::chrono::microseconds stalledAt = positions->back();
    ASSERT_TRUE(b->command({{"cmd", "mute"}, {"muted", false}}).value("ok").toBool());
    ASSERT_TRUE(waitUntil([&] { return player->player() && !player->busy(); }, 90'000))
        << player->errorText().value_or("").toStdString();
    ASSERT_TRUE(frameAtOrPast(stalledAt, 60'000)) << "playback did not go on";
    const auto restarts = logged("VIDEO_TRANSCODE_START");
    ASSERT_EQ(restarts.size(), 3);
    EXPECT_NEAR(double(restarts[2].second.value("start_position_ms").toInteger()),
                double(standing.count() / 1000), 1000.0);
    EXPECT_EQ(player->restartCount(), 1);
    run(player->disposePlayback());
}

// A playlist of three of B's clips in A's player over the real link: a plays to its end and b (a
// Matroska file with a stored position) opens as a transcode from its beginning; Next on the last
// opens the first; Previous past 2 s starts the video over, within 2 s opens the one before.
TEST_F(RemoteLibrariesTest, AnotherDevicesPlaylistMovesOnAtTheEndAndBothWaysOnRequest) {
    ASSERT_NO_FATAL_FAILURE(serveMovies({{"a.mp4", clip(4, "320x240", false)},
                                         {"b.mkv", clip(8, "320x240", true)},
                                         {"c.mp4", clip(4, "320x240", false)}}));
    const RemoteEntry b = movie("b.mkv");
    VideoPlayHistoryStore(supportFolder).save(b.relativePath, b.hash, std::chrono::milliseconds(6000),
                                              std::chrono::milliseconds(8000));
    WatchedVideo watched = watchMovie("a.mp4", {"a.mp4", "b.mkv", "c.mp4"});
    RemoteVideoPlayerController& player = *watched.player;
    player.start();
    ASSERT_TRUE(watched.settled()) << watched.error();
    ASSERT_TRUE(waitUntil([&] { return player.playlistIndex() == 1 && player.player() && !player.busy(); }, 120'000))
        << "b did not open: " << watched.error();
    ASSERT_TRUE(watched.frameAtOrPast(std::chrono::microseconds(0), 60'000)) << "b shows nothing";
    const QList<QJsonObject> starts = askedOfB("VIDEO_TRANSCODE_START");
    ASSERT_EQ(starts.size(), 1);
    EXPECT_EQ(starts[0].value("file_id").toString(), b.relativePath);
    EXPECT_EQ(starts[0].value("start_position_ms").toInteger(), 0);

    player.nextVideo();
    ASSERT_TRUE(waitUntil([&] { return player.playlistIndex() == 2 && player.player() && !player.busy(); }, 120'000))
        << watched.error();
    // Next on the last video opens the first, played directly; b's transcode ended on B.
    player.nextVideo();
    ASSERT_TRUE(waitUntil([&] { return player.playlistIndex() == 0 && player.player() && !player.busy(); }, 120'000))
        << watched.error();
    EXPECT_TRUE(player.mediaProxy());
    EXPECT_EQ(askedOfB("VIDEO_PROBE_REQUEST").last().value("file_id").toString(), movie("a.mp4").relativePath);
    EXPECT_EQ(askedOfB("VIDEO_TRANSCODE_START").size(), 1);

    // Previous, paused where it is asked so that the position cannot pass 2 s meanwhile.
    run(player.commitSeek(std::chrono::milliseconds(2500)));
    player.togglePlayback();
    ASSERT_GE(player.absolutePosition(), std::chrono::milliseconds(2500));
    const qsizetype probes = askedOfB("VIDEO_PROBE_REQUEST").size();
    const size_t from = watched.positions->size();
    player.previousVideo();
    ASSERT_TRUE(waitUntil([&] {
        return !player.busy() && watched.positions->size() > from &&
               watched.positions->back() < std::chrono::seconds(1);
    }, 30'000)) << "not back at the start";
    EXPECT_EQ(player.playlistIndex(), 0);
    EXPECT_EQ(askedOfB("VIDEO_PROBE_REQUEST").size(), probes);
    run(player.commitSeek(std::chrono::milliseconds(1500)));
    ASSERT_LT(player.absolutePosition(), std::chrono::seconds(2));
    player.previousVideo();
    ASSERT_TRUE(waitUntil([&] { return player.playlistIndex() == 2 && player.player() && !player.busy(); }, 120'000))
        << watched.error();
    run(player.disposePlayback());
}

// Quality and audio track changes over the real link: each ends B's session and starts a new transcode at
// the quality asked ("480p", then "1080p" for Original), one slot on B sufficing; the second audio
// track under Auto keeps the 720p it resolved and the choice shows Auto again.
TEST_F(RemoteLibrariesTest, AnotherDevicesTranscodeChangesQualityAndAudioTrack) {
    ASSERT_NO_FATAL_FAILURE(serveMovies({{"two.mkv", clip(6, "1920x1080", true, 2)}}));
    WatchedVideo watched = watchMovie("two.mkv");
    RemoteVideoPlayerController& player = *watched.player;
    player.start();
    ASSERT_TRUE(watched.settled()) << watched.error();
    ASSERT_EQ(player.metadata()->audioTracks.size(), 2);
    const qint64 second = player.metadata()->audioTracks[1].index;

    const struct {
        std::function<QCoro::Task<>()> change;
        QString quality;
        std::optional<qint64> audioTrack;
        VideoQuality shown;
    } changes[] = {
        {[&] { return player.changeQuality(VideoQuality::p480); }, "480p", std::nullopt, VideoQuality::p480},
        {[&] { return player.changeQuality(VideoQuality::original); }, "1080p", std::nullopt, VideoQuality::original},
        {[&] { return player.changeQuality(VideoQuality::automatic); }, "720p", std::nullopt, VideoQuality::automatic},
        {[&] { return player.changeAudioTrack(second); }, "720p", second, VideoQuality::automatic},
    };
    for (const auto& step : changes) {
        const qsizetype stops = askedOfB("VIDEO_SESSION_STOP").size();
        const QString old = player.activeSessionId();
        run(step.change());
        ASSERT_TRUE(watched.settled()) << step.quality.toStdString() << ": " << watched.error();
        ASSERT_TRUE(watched.frameAtOrPast(std::chrono::microseconds(0), 60'000)) << step.quality.toStdString();
        const QJsonObject start = askedOfB("VIDEO_TRANSCODE_START").last();
        EXPECT_EQ(start.value("quality").toString(), step.quality);
        EXPECT_EQ(start.value("audio_track").isNull() ? std::nullopt : std::optional(start.value("audio_track").toInteger()),
                  step.audioTrack) << step.quality.toStdString();
        EXPECT_NE(start.value("session_id").toString(), old);
        // The old playback was taken down: its session ended on B (one transcode slot sufficed).
        EXPECT_EQ(askedOfB("VIDEO_SESSION_STOP").size(), stops + 1);
        EXPECT_EQ(askedOfB("VIDEO_SESSION_STOP").last().value("session_id").toString(), old);
        EXPECT_EQ(player.selectedQuality(), step.shown);
        EXPECT_FALSE(player.errorText()) << watched.error();
    }
    EXPECT_EQ(player.audioTrack(), second);
    run(player.disposePlayback());
}

// B quits while A plays its video directly: A's player shows the failure on the card with "다시 연결";
// with B back the button plays on.
TEST_F(RemoteLibrariesTest, AnotherDevicesVideoWhoseDeviceEndsShowsTheRetryThatPlaysOnWhenItIsBack) {
    ASSERT_NO_FATAL_FAILURE(serveMovies({{"long.mp4", clip(120, "320x240", false)}}));
    WatchedVideo watched = watchMovie("long.mp4");
    auto* screen = new RemoteVideoPlayerScreen(watched.player);  // starts the playback
    ASSERT_TRUE(watched.settled()) << watched.error();
    ASSERT_TRUE(watched.frameAtOrPast(std::chrono::microseconds(0), 60'000));
    b->process.kill();
    b->process.waitForFinished(10'000);
    // Past what the player and the proxy hold: the reads reach for B.
    auto seeking = watched.player->commitSeek(std::chrono::seconds(100));
    ASSERT_TRUE(waitUntil([&] { return watched.player->errorText().has_value() && !watched.player->busy(); }, 120'000))
        << "no failure shown";
    EXPECT_FALSE(screen->stage()->errorCard()->isHidden());
    EXPECT_EQ(screen->stage()->cardRetry()->text(), AppStrings::current().literal("다시 연결"));

    b = launchNode(QStringLiteral("b"), kDeviceB, kEmail, kPassword);
    ASSERT_TRUE(b->isReady());
    const size_t from = watched.positions->size();
    screen->stage()->cardRetry()->click();
    ASSERT_TRUE(watched.settled()) << watched.error();
    ASSERT_TRUE(waitUntil([&] { return watched.positions->size() > from + 3; }, 60'000)) << "no frames after the retry";
    EXPECT_FALSE(watched.player->errorText());
    EXPECT_TRUE(screen->stage()->errorCard()->isHidden());
    delete screen;
}

// A reaches B only through a TURN relay on loopback (coturn, handed out by the server): B's video
// plays, and the app bar shows the data relayed for it as "보조 연결 x.x MB".
TEST_F(RemoteLibrariesTest, AnotherDevicesVideoPlaysThroughTheRelayAndTheAppBarShowsTheRelayedSize) {
    ASSERT_FALSE(testing::LoopbackRelay::program().isEmpty())
        << "turnserver is not installed: tools/debian-packages.txt lists coturn and ./dev.sh installs it";
    testing::LoopbackRelay relay;
    ASSERT_TRUE(relay.start()) << relay.process.readAll().toStdString();
    postTest("/test/network", {{"relays", QJsonArray{testing::LoopbackRelay::relayJson("loopback", relay.port, 1)}}});
    relayOnly = true;
    ASSERT_NO_FATAL_FAILURE(serveMovies({{"walk.mp4", clip(60, "640x360", false)}}));
    WatchedVideo watched = watchMovie("walk.mp4");
    auto* screen = new RemoteVideoPlayerScreen(watched.player);  // starts the playback
    ASSERT_TRUE(watched.settled()) << watched.error();
    ASSERT_TRUE(watched.frameAtOrPast(std::chrono::seconds(1), 60'000)) << "no frames through the relay";
    EXPECT_TRUE(watched.player->mediaProxy());
    // The transport statistics come every 2 s: the link is a relayed one and data crossed it.
    ASSERT_TRUE(waitUntil([&] { return watched.player->relayed() && watched.player->sessionBytes() > 0; }, 30'000))
        << "relayed " << watched.player->relayed() << " bytes " << watched.player->sessionBytes();
    const PeerFiles peerFiles = controller->peerFiles();
    ASSERT_NE(peerFiles.link, nullptr);
    EXPECT_TRUE(peerFiles.link->mediaTransportStats(kDeviceB).relay);
    EXPECT_FALSE(screen->relayText()->isHidden());
    const auto relayedText = [&] {
        return AppStrings::current().literal("보조 연결") + " " +
               QString::number(double(watched.player->sessionBytes()) / 1'048'576.0, 'f', 1) + " MB";
    };
    EXPECT_TRUE(waitUntil([&] { return screen->relayText()->text() == relayedText(); }, 5'000))
        << screen->relayText()->text().toStdString() << " vs " << relayedText().toStdString();
    RecordProperty("relayText", screen->relayText()->text().toStdString());
    EXPECT_GE(watched.positions->size(), 10u);
    EXPECT_FALSE(watched.player->errorText()) << watched.error();
    delete screen;
}

TEST_F(RemoteLibrariesTest, DocumentsOfAnotherDevicePageSearchPrintAndOpenHere) {
    ASSERT_NO_FATAL_FAILURE(startDocuments());
    ASSERT_NO_FATAL_FAILURE(signIn());
    std::deque<std::optional<QString>> saveAnswers;
    FileDialogs dialogs;
    dialogs.saveFile = [&](QWidget*, QString) -> QCoro::Task<std::optional<QString>> {
        std::optional<QString> answer = saveAnswers.empty() ? std::nullopt : saveAnswers.front();
        if (!saveAnswers.empty()) {
            saveAnswers.pop_front();
        }
        co_return answer;
    };
    auto* library = show(new RemoteDocumentsScreen(*controller, libraryOptions(), dialogs));
    ASSERT_TRUE(library->root());
    EXPECT_EQ(library->root()->id, docsId);
    QStringList listed = names(library->entries());
    listed.sort();
    EXPECT_EQ(listed, (QStringList{"notes.csv", "notes.txt", "report draft.docx", "report.pdf", "report.rtf",
                                   "run.desktop", "secret.pdf"}));

    // The account's own shared folder for "Docs" gives edit rights: a text file opens for editing, and
    // so does an office file's external edit (which, without a folder, would be read-only).
    library->activate(cardIndex(library, "notes.txt"));
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened[0].screen, RemoteViewerScreen::textEditor);
    EXPECT_TRUE(opened[0].canEdit);
    library->activate(cardIndex(library, "report draft.docx"));
    ASSERT_EQ(pages.size(), 1u);
    auto* edit = qobject_cast<ExternalEditScreen*>(pages.back().get());
    ASSERT_NE(edit, nullptr);
    EXPECT_TRUE(edit->controller()->editable());
    pages.clear();
    // "openAsText" on a PDF opens the editor for it.
    library->act(cardIndex(library, "report.pdf"), RemoteDocumentsScreen::DocumentAction::openAsText);
    ASSERT_EQ(opened.size(), 2);
    EXPECT_EQ(opened[1].screen, RemoteViewerScreen::textEditor);
    EXPECT_EQ(opened[1].entry.name, "report.pdf");
    // The recovery list opens over the sync core's store.
    library->openRecovery();
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_NE(qobject_cast<ExternalEditRecoveryScreen*>(pages.back().get()), nullptr);
    pages.clear();

    // Download: an existing file is refused and left as it was; otherwise the file arrives whole.
    const QString existing = dir.filePath("existing.pdf");
    {
        QFile file(existing);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("mine");
    }
    const RemoteEntry reportEntry = library->cards()[cardIndex(library, "report.pdf")]->entry();
    saveAnswers = {existing, dir.filePath("saved.pdf")};
    run(library->download(reportEntry));
    EXPECT_EQ(library->notice(), "The selected destination already exists.");
    EXPECT_EQ(e2e::sha256OfFile(existing), e2e::sha256(QByteArray("mine")));
    run(library->download(reportEntry));
    EXPECT_EQ(library->notice(), "");
    EXPECT_EQ(e2e::sha256OfFile(dir.filePath("saved.pdf")), e2e::sha256OfFile(docs + "/report.pdf"));

    // report.pdf in the viewer: probed, paged in ranges of B's file.
    library->activate(cardIndex(library, "report.pdf"));
    ASSERT_EQ(opened.size(), 3);
    EXPECT_EQ(opened[2].screen, RemoteViewerScreen::documentViewer);
    EXPECT_TRUE(opened[2].canDownload && opened[2].canPrint && opened[2].onDownload);
    std::unique_ptr<RemoteDocumentViewerScreen> viewer = viewerFor(opened[2]);
    ASSERT_TRUE(waitUntil([&] { return viewer->pdfReady() && !viewer->pageView()->image().isNull(); }, 120'000))
        << viewer->error().value_or(viewer->notice()).toStdString();
    const QList<e2e::LoggedFrame> probes = bRequests("DOCUMENT_PROBE_REQUEST");
    ASSERT_EQ(probes.size(), 1);
    const QJsonObject probe = probes[0].frame.value("arguments").toObject();
    EXPECT_TRUE(QRegularExpression("^document-\\d+-\\d+$").match(probe.value("session_id").toString()).hasMatch());
    EXPECT_EQ(probe.value("session_id").toString(), viewer->sessionId());
    EXPECT_TRUE(probe.value("can_print").toBool() && probe.value("can_download").toBool());
    EXPECT_EQ(viewer->findChild<L10nText*>("pageText")->sourceText(), "1 / 30");
    EXPECT_FALSE(viewer->button("previousPage")->isEnabled());
    const QList<e2e::LoggedFrame> ranges = e2e::framesOf(framesOf("b"), "in", "DOCUMENT_RANGE_REQUEST");
    ASSERT_FALSE(ranges.isEmpty());
    QSet<qint64> sequences;
    for (const e2e::LoggedFrame& range : ranges) {
        EXPECT_LE(range.frame.value("length").toInteger(), 524'288);
        sequences.insert(range.frame.value("sequence").toInteger());
    }
    EXPECT_EQ(sequences.size(), ranges.size());
    viewer->goToPage(30);
    EXPECT_FALSE(viewer->button("nextPage")->isEnabled());

    // Search finds a heading and draws its boxes; the outline lists the headings depth first.
    run(viewer->search("Section 7.1"));
    EXPECT_EQ(viewer->matchText(), "1 / 1");
    ASSERT_TRUE(waitUntil([&] { return !viewer->pageView()->currentBoxes().isEmpty(); }));
    screenshot(viewer.get(), "remote-document-search.png");
    const QList<PdfDocumentEngine::OutlineNode> outline = run(viewer->outline());
    ASSERT_EQ(outline.size(), 30);
    EXPECT_EQ(outline[0].title, "Chapter 1");
    EXPECT_EQ(outline[0].depth, 0);
    EXPECT_EQ(outline[1].title, "Section 1.1");
    EXPECT_EQ(outline[1].depth, 1);
    EXPECT_EQ(outline[2].title, "Chapter 2");
    const QImage upright = viewer->pageView()->image();
    for (int i = 0; i < 4; ++i) {
        viewer->rotate();
    }
    ASSERT_TRUE(waitUntil([&] { return viewer->pageView()->image() == upright; }));

    // Print: the host gets preview.pdf from a private folder, equal to B's file.
    run(viewer->print());
    ASSERT_EQ(handedToHost.size(), 1) << viewer->notice().toStdString();
    EXPECT_EQ(handedToHost[0].method, "printFile");
    EXPECT_EQ(QFileInfo(handedToHost[0].path).fileName(), "preview.pdf");
    EXPECT_EQ(handedToHost[0].folderMode, 0700);
    EXPECT_EQ(handedToHost[0].sha256, e2e::sha256OfFile(docs + "/report.pdf"));
    const QString printFolder = *viewer->printFolder();
    viewer.reset();
    EXPECT_FALSE(QFileInfo::exists(printFolder));
    ASSERT_TRUE(waitUntil([&] { return bRequests("DOCUMENT_SESSION_CLOSE").size() +
                                       e2e::framesOf(framesOf("b"), "in", "DOCUMENT_SESSION_CLOSE").size() == 1; }));

    const auto viewerOf = [&](const QString& name) {
        RemoteViewerRequest request = opened[2];
        request.entry = library->cards()[cardIndex(library, name)]->entry();
        return viewerFor(request);
    };
    // secret.pdf asks for its password; the right one opens it.
    viewer = viewerOf("secret.pdf");
    QLineEdit* password = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        password = viewer->findChild<QLineEdit*>("passwordField");
        return password != nullptr;
    }, 120'000));
    password->setText("open-sesame");
    viewer->findChild<QPushButton*>("passwordOpen")->click();
    ASSERT_TRUE(waitUntil([&] { return viewer->pdfReady(); }, 60'000)) << viewer->notice().toStdString();
    EXPECT_EQ(viewer->pageCount(), 30);

    // report.rtf: converted on B with progress; Cancel ends the job there and closes the page.
    viewer = viewerOf("report.rtf");
    bool closed = false;
    QObject::connect(viewer.get(), &DesktopPageScaffold::backRequested, [&] { closed = true; });
    ASSERT_TRUE(waitUntil([&] { return !viewer->jobId().isEmpty(); }, 60'000));
    EXPECT_EQ(viewer->findChild<L10nText*>("conversionText")->sourceText(), "Preparing document preview");
    EXPECT_FALSE(viewer->action("printAction")->isEnabled());
    viewer->button("cancelConversion")->click();
    ASSERT_TRUE(waitUntil([&] { return closed; }, 60'000));
    const auto cancelsOf = [&](const QString& job) {
        qsizetype count = 0;
        for (const e2e::LoggedFrame& frame : bRequests("DOCUMENT_CONVERSION_CANCEL")) {
            count += frame.frame.value("arguments").toObject().value("job_id").toString() == job ? 1 : 0;
        }
        return count;
    };
    const QString cancelledJob = viewer->jobId();
    EXPECT_GE(cancelsOf(cancelledJob), 1);
    ASSERT_TRUE(waitUntil([&] { return cancelsOf(cancelledJob) >= 2; }));
    // Leaving in the middle of a conversion cancels it too; B's one converter slot is free again after.
    viewer = viewerOf("report.rtf");
    ASSERT_TRUE(waitUntil([&] { return !viewer->jobId().isEmpty(); }, 60'000));
    const QString leftJob = viewer->jobId();
    viewer.reset();
    // (A second cancel follows once B has answered the start: the first may have come before B had
    // the job.)
    ASSERT_TRUE(waitUntil([&] { return cancelsOf(leftJob) >= 2; }));
    // And left alone, the conversion ends in pages.
    viewer = viewerOf("report.rtf");
    ASSERT_TRUE(waitUntil([&] { return viewer->pdfReady() || viewer->error(); }, 180'000));
    ASSERT_TRUE(viewer->pdfReady()) << viewer->error().value_or(viewer->notice()).toStdString();
    EXPECT_GE(viewer->pageCount(), 1);

    // notes.csv with LibreOffice off on B: its lines, filtered in any case, without a range read.
    ASSERT_NO_FATAL_FAILURE(useConverter(false));
    const qsizetype rangesBefore = e2e::framesOf(framesOf("b"), "in", "DOCUMENT_RANGE_REQUEST").size();
    viewer = viewerOf("notes.csv");
    ASSERT_TRUE(waitUntil([&] { return !viewer->loading(); }, 60'000));
    ASSERT_EQ(viewer->bodyState(), RemoteDocumentViewerScreen::BodyState::text) << viewer->error().value_or("").toStdString();
    viewer->setTextFilter("ERROR");
    EXPECT_EQ(viewer->visibleTextLines(), (QStringList{"2,error in row", "3,ERROR"}));
    viewer.reset();
    EXPECT_EQ(e2e::framesOf(framesOf("b"), "in", "DOCUMENT_RANGE_REQUEST").size(), rangesBefore);

    // Open in another app: the docx is staged 0600 (B itself refuses names with ":" or "?", whose
    // replacement the viewer's own tests show); the launcher is refused.
    handedToHost.clear();
    viewer = viewerOf("report draft.docx");
    ASSERT_TRUE(waitUntil([&] { return viewer->metadata() || viewer->error(); }, 60'000));
    ASSERT_TRUE(viewer->metadata()) << viewer->error().value_or("").toStdString();
    run(viewer->openInAnotherApp());
    ASSERT_EQ(handedToHost.size(), 1) << viewer->notice().toStdString();
    EXPECT_EQ(handedToHost[0].method, "openFile");
    EXPECT_EQ(QFileInfo(handedToHost[0].path).fileName(), "report draft.docx");
    EXPECT_EQ(handedToHost[0].fileMode, 0600);
    EXPECT_EQ(handedToHost[0].sha256, e2e::sha256OfFile(docs + "/report draft.docx"));
    const QString staged = handedToHost[0].path;
    viewer.reset();
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(staged).absolutePath()));
    viewer = viewerOf("run.desktop");
    ASSERT_TRUE(waitUntil([&] { return viewer->metadata() || viewer->error(); }, 60'000));
    ASSERT_TRUE(viewer->metadata()) << viewer->error().value_or("").toStdString();
    run(viewer->openInAnotherApp());
    EXPECT_EQ(handedToHost.size(), 1);
    EXPECT_FALSE(viewer->notice().isEmpty());
}

// The stand-in lists "Docs" to the account as a view-only shared folder (no edit, no print): nothing
// opens for editing, the viewer gets no print right, a download still works and never replaces a
// file, and a recoverable edit reopens on the device and root it was made on.
TEST_F(RemoteLibrariesTest, AViewOnlyFolderOpensDocumentsReadOnlyAndARecoveredEditKeepsItsPlace) {
    docs = dir.filePath("folders/Docs");
    camera = docs;
    const QDateTime time(QDate(2024, 5, 1), QTime(9, 0));
    write("notes.txt", "plain notes\n", time);
    write("report draft.docx", "PK\x03\x04 draft", time);
    write("report.pdf", "%PDF-1.4 a few bytes\n", time);
    b = launchNode(QStringLiteral("b"), kDeviceB, kEmail, kPassword);
    ASSERT_TRUE(b->isReady());
    docsId = e2e::addRoot(*b, docs);
    ASSERT_FALSE(docsId.isEmpty());
    postTest(QStringLiteral("/test/shares"),
             {{"folderPublicId", docsId},
              {"email", kEmail},
              {"permissions", QJsonObject{{"canView", true}, {"canDownload", true}, {"canPrint", false},
                                          {"canEdit", false}, {"allowedExtensions", QJsonArray()}}}});
    ASSERT_NO_FATAL_FAILURE(signIn());
    std::deque<std::optional<QString>> saveAnswers;
    FileDialogs dialogs;
    dialogs.saveFile = [&](QWidget*, QString) -> QCoro::Task<std::optional<QString>> {
        std::optional<QString> answer = saveAnswers.empty() ? std::nullopt : saveAnswers.front();
        if (!saveAnswers.empty()) {
            saveAnswers.pop_front();
        }
        co_return answer;
    };
    auto* library = show(new RemoteDocumentsScreen(*controller, libraryOptions(), dialogs));
    ASSERT_TRUE(library->root());
    ASSERT_EQ(library->root()->id, docsId);

    // The text file opens in the editor, read-only; so does the office file's edit, by a tap or the menu.
    library->activate(cardIndex(library, "notes.txt"));
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened[0].screen, RemoteViewerScreen::textEditor);
    EXPECT_FALSE(opened[0].canEdit);
    for (const bool fromMenu : {false, true}) {
        const int card = cardIndex(library, "report draft.docx");
        if (fromMenu) {
            library->act(card, RemoteDocumentsScreen::DocumentAction::externalEdit);
        } else {
            library->activate(card);
        }
        ASSERT_EQ(pages.size(), 1u) << fromMenu;
        auto* edit = qobject_cast<ExternalEditScreen*>(pages.back().get());
        ASSERT_NE(edit, nullptr) << fromMenu;
        EXPECT_FALSE(edit->controller()->editable()) << fromMenu;
        pages.clear();
    }
    // "openAsText" on the PDF opens the editor, read-only too; the viewer may download but not print.
    library->act(cardIndex(library, "report.pdf"), RemoteDocumentsScreen::DocumentAction::openAsText);
    ASSERT_EQ(opened.size(), 2);
    EXPECT_EQ(opened[1].screen, RemoteViewerScreen::textEditor);
    EXPECT_EQ(opened[1].entry.name, "report.pdf");
    EXPECT_FALSE(opened[1].canEdit);
    library->activate(cardIndex(library, "report.pdf"));
    ASSERT_EQ(opened.size(), 3);
    EXPECT_EQ(opened[2].screen, RemoteViewerScreen::documentViewer);
    EXPECT_TRUE(opened[2].canDownload && opened[2].onDownload);
    EXPECT_FALSE(opened[2].canPrint);

    // A download onto an existing file is refused and leaves it; elsewhere the file arrives whole.
    const QString existing = dir.filePath("existing.txt");
    {
        QFile file(existing);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("mine");
    }
    const RemoteEntry notes = library->cards()[cardIndex(library, "notes.txt")]->entry();
    saveAnswers = {existing, dir.filePath("saved.txt")};
    run(library->download(notes));
    EXPECT_EQ(library->notice(), "The selected destination already exists.");
    EXPECT_EQ(e2e::sha256OfFile(existing), e2e::sha256(QByteArray("mine")));
    run(library->download(notes));
    EXPECT_EQ(library->notice(), "");
    EXPECT_EQ(e2e::sha256OfFile(dir.filePath("saved.txt")), e2e::sha256OfFile(docs + "/notes.txt"));

    // An edit made on C's "Drafts" is listed for recovery and reopens there, not on the shown B/"Docs".
    ExternalEditSession recovered;
    recovered.id = "recovered-1";
    recovered.peerDeviceId = kDeviceC;
    recovered.rootId = "drafts-of-c";
    recovered.fileId = "plans/plan.docx";
    recovered.fileName = "plan.docx";
    recovered.mimeType = officeMimeType("plan.docx");
    recovered.baseVersion = "v1";
    recovered.localPath = dir.filePath("a-support/external_edit_cache/recovered-1/plan.docx");
    recovered.baselineHash = "aaaa";
    recovered.currentHash = "bbbb";
    recovered.state = external_edit_state::modified;
    recovered.openedAtMs = QDateTime::currentMSecsSinceEpoch() - 60'000;
    recovered.updatedAtMs = recovered.openedAtMs + 1000;
    recovered.sizeBytes = 12;
    recovered.modifiedAtMs = recovered.updatedAtMs;
    DesktopExternalEditStore(controller->syncCore()).upsert(recovered);
    library->openRecovery();
    ASSERT_EQ(pages.size(), 1u);
    auto* recovery = qobject_cast<ExternalEditRecoveryScreen*>(pages.back().get());
    ASSERT_NE(recovery, nullptr);
    ASSERT_TRUE(waitUntil([&] { return !recovery->loading(); }));
    ASSERT_EQ(recovery->sessions().size(), 1);
    auto* sessions = recovery->findChild<QListWidget*>("sessionList");
    ASSERT_NE(sessions, nullptr);
    emit sessions->itemClicked(sessions->item(0));
    ASSERT_TRUE(waitUntil([&] { return pages.size() == 2u; }));
    auto* reopened = qobject_cast<ExternalEditScreen*>(pages.back().get());
    ASSERT_NE(reopened, nullptr);
    EXPECT_EQ(reopened->controller()->peerDeviceId(), kDeviceC);
    EXPECT_EQ(reopened->controller()->rootId(), "drafts-of-c");
    EXPECT_EQ(reopened->controller()->entry().relativePath, "plans/plan.docx");
    EXPECT_FALSE(reopened->controller()->editable());
}

}  // namespace
}  // namespace pelmar

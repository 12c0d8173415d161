// The mobile backup screen, offscreen, over a real backup service whose folder holds real files and
// whose settings live in the host window's secure storage. Opening a file goes through the host
// window's shell, which records it; the file manager is a stub on a private D-Bus session bus.
#include "test_support/widget_application.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QToolButton>

#include "home/desktop_mobile_backup_screen.h"
#include "host_window.h"
#include "platform/desktop_secure_storage.h"
#include "support/host_fixture.h"
#include "sync/tests/mobile_backup_fixture.h"
#include "test_support/task_outcome.h"

namespace pelmar {
namespace {

using namespace mobile_backup_testing;

// The file manager's D-Bus service as a stub: it records what it was asked to show.
class FileManagerStub : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")

  public:
    QStringList shown;

  public slots:
    // Exported as a D-Bus method because the test registers this object with ExportAllSlots; every
    // URI passed in is appended, and the second argument is ignored.
    void ShowItems(const QStringList& uris, const QString&) { shown += uris; }
};

// A session bus of the test's own, so nothing reaches the desktop of whoever runs the tests. Its
// socket lies in a folder of the test's own, removed with the bus (the session configuration would
// put it in the system's temporary folder and leave it there when the daemon is killed).
class PrivateBus {
  public:
    // dbus-daemon writes its address as one line on stdout (descriptor 1), and that line is read
    // here; if the daemon does not start or prints nothing within five seconds each, `address`
    // stays empty, which the test checks before using the bus.
    PrivateBus() {
        m_daemon.start(QStringLiteral("dbus-daemon"),
                       {"--session", "--nofork", "--print-address=1", "--address=unix:dir=" + m_folder.path()});
        if (m_daemon.waitForStarted(5000) && m_daemon.waitForReadyRead(5000)) {
            address = QString::fromUtf8(m_daemon.readLine()).trimmed();
        }
    }
    // Each named connection made through `connect` is dropped from Qt's per-process registry
    // before the daemon is killed. The socket folder goes last, because members are destroyed in
    // reverse order and `m_folder` is declared first.
    ~PrivateBus() {
        for (const QString& name : m_names) {
            QDBusConnection::disconnectFromBus(name);
        }
        m_daemon.kill();
        m_daemon.waitForFinished(3000);
    }
    // The name is recorded so the destructor can disconnect it; callers check `isConnected()`,
    // since an empty or dead address gives a connection that is not connected.
    QDBusConnection connect(const QString& name) {
        m_names.append(name);
        return QDBusConnection::connectToBus(address, name);
    }

    // Empty when the daemon failed to start or report its address.
    QString address;

  private:
    QTemporaryDir m_folder;
    QProcess m_daemon;
    QStringList m_names;
};

// Each test builds its own service and screen; `devices` and the service are read through lambdas,
// so later changes to them are seen the next time the screen asks.
class MobileBackupScreenTest : public MobileBackupFixture {
  protected:
    // A service without a transport that publishes nowhere: the screen only reads its files.
    MobileBackupService& makeService() {
        // The publishing coroutine returns at once and the transport factory yields a null
        // pointer, so nothing ever leaves the test.
        return MobileBackupFixture::makeService([](MobileBackupConfiguration) -> QCoro::Task<> { co_return; },
                                                [] { return std::shared_ptr<MobileBackupTransport>(); });
    }

    // A service over `destination()` with files whose names give their order, newest first.
    MobileBackupService& startWithFiles(const QStringList& names, bool enabled = true) {
        // One instant for all files, so file i is exactly i minutes older than the first; with
        // five names, f0 is now and f4 is 240 seconds earlier, while their sizes run from 100 to
        // 500 bytes.
        const QDateTime now = QDateTime::currentDateTime();
        for (int i = 0; i < names.size(); ++i) {
            const QString path = destination() + QStringLiteral("/Pixel/Camera/") + names[i];
            // Creates Pixel/Camera under the destination; repeating it for the same folder does
            // nothing.
            QDir().mkpath(QFileInfo(path).absolutePath());
            QFile file(path);
            EXPECT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(QByteArray(100 * (i + 1), 'x'));
            // Written out first: a write that reaches the disk later would move the time again.
            EXPECT_TRUE(file.flush());
            // Set only after the flush, so the requested time is the one the file keeps.
            file.setFileTime(now.addSecs(-60 * i), QFileDevice::FileModificationTime);
        }
        // Stored before the service exists, so `initialize` finds backups enabled for android-1
        // with this destination.
        store(mobileBackupConfigurationToJson({enabled, destination(), {"android-1"}}));
        MobileBackupService& backup = makeService();
        run(backup.initialize());
        return backup;
    }

    // Callers may pass their own reveal or folder actions; missing ones are replaced by recorders,
    // while `documents` is always routed through the channel, so opened files show up in the
    // shell's requests.
    DesktopMobileBackupScreen& show(DesktopMobileBackupScreen::Options options = {}) {
        if (!options.revealFile) {
            options.revealFile = [this](QString path) { revealed.append(path); };
        }
        if (!options.openFolder) {
            options.openFolder = [this](QString path) { openedFolders.append(path); };
        }
        options.documents = DocumentExternalActions(channel);
        screen = std::make_unique<DesktopMobileBackupScreen>([this] { return service.get(); },
                                                             [this] { return devices; }, options);
        // Tall enough for the rows of these tests to have valid rectangles; the following
        // processEvents lets the pending show and layout work run.
        screen->resize(900, 1400);
        screen->show();
        QCoreApplication::processEvents();
        return *screen;
    }

    // Empty when the screen shows no phone tiles.
    QList<QCheckBox*> switches() const {
        return screen->findChildren<QCheckBox*>(QStringLiteral("deviceSwitch"));
    }

    QToolButton* refreshButton() const { return screen->findChild<QToolButton*>(QStringLiteral("refresh")); }

    // The file paths of these rows.
    QSet<QString> rows(const QList<int>& indexes) const {
        QSet<QString> paths;
        for (int i : indexes) {
            paths.insert(screen->fileModel()->files().at(i).path);
        }
        return paths;
    }

    // ASSERT_TRUE inside a void helper returns only from the helper, so the calling test continues
    // after a failed lookup.
    void click(int row, Qt::KeyboardModifiers modifiers = Qt::NoModifier,
               Qt::MouseButton button = Qt::LeftButton) {
        MobileBackupFileView* view = screen->fileView();
        const QRect rect = view->visualRect(screen->fileModel()->index(row));
        ASSERT_TRUE(rect.isValid()) << row;
        QTest::mouseClick(view->viewport(), button, modifiers, rect.center());
    }

    // Paths of every open request the host window's shell recorded, in request order.
    QStringList openedFiles() const {
        QStringList opened;
        for (const auto& request : home.shell->requests) {
            opened.append(request.path);
        }
        return opened;
    }

    std::unique_ptr<DesktopMobileBackupScreen> screen;
    QStringList revealed;
    QStringList openedFolders;
};

// 1023 stays in bytes while 1024 becomes 1.0 KB; 1048575 bytes is 1023.999 KB, which prints as
// 1024.0 KB and not 1.0 MB, so the unit is picked from the raw byte count before rounding.
TEST(MobileBackupSizeTest, SizesUseOneDecimalFromAKibibyteOn) {
    const QList<std::pair<qint64, QString>> cases{
        {0, "0 B"},       {512, "512 B"},         {1023, "1023 B"},    {1024, "1.0 KB"},
        {1536, "1.5 KB"}, {1048575, "1024.0 KB"}, {1048576, "1.0 MB"}, {1073741824, "1.0 GB"},
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(formatMobileBackupSize(bytes), text) << bytes;
    }
}

// Only a Windows device is known, so no phone qualifies; `startWithFiles({})` writes no files, so
// the empty-list placeholder shows as well.
TEST_F(MobileBackupScreenTest, WithoutPhonesTheCardShowsAndNoSwitch) {
    devices = {cloudDevice("windows-1", "Desk", "windows")};
    startWithFiles({});
    show();
    auto* card = screen->findChild<QWidget*>(QStringLiteral("noMobileDevices"));
    ASSERT_NE(card, nullptr);
    EXPECT_TRUE(card->isVisible());
    EXPECT_TRUE(switches().isEmpty());
    EXPECT_TRUE(screen->findChild<QWidget*>(QStringLiteral("mobileBackupFilesEmpty"))->isVisible());

    // A phone that joins the account gets its tile at the session's next change.
    devices.append(cloudDevice("ios-2", "iPhone", "ios"));
    // The card is gone rather than hidden, and the new switch is off because ios-2 is not among
    // the stored device ids.
    screen->sessionChanged();
    EXPECT_EQ(screen->findChild<QWidget*>(QStringLiteral("noMobileDevices")), nullptr);
    ASSERT_EQ(switches().size(), 1);
    EXPECT_FALSE(switches().first()->isChecked());
}

TEST_F(MobileBackupScreenTest, ControlsWaitForADestinationAndASwitchChangesThePhones) {
    devices = {cloudDevice("android-1", "Pixel", "android"), cloudDevice("ios-2", "iPhone", "ios")};
    // Not initialized yet: no destination at all.
    makeService();
    // The chooser stub records each dialog title and always answers with this folder.
    QString chosen = dir.filePath(QStringLiteral("chosen"));
    DesktopMobileBackupScreen::Options options;
    QStringList titles;
    options.chooseFolder = [&](QWidget*, QString title) -> std::optional<QString> {
        titles.append(title);
        return chosen;
    };
    show(options);
    ASSERT_EQ(switches().size(), 2);
    for (QCheckBox* toggle : switches()) {
        EXPECT_FALSE(toggle->isEnabled());
    }
    EXPECT_FALSE(refreshButton()->isEnabled());
    EXPECT_EQ(screen->findChild<QLabel*>(QStringLiteral("mobileBackupDestination"))->text(),
              QStringLiteral("No backup folder selected"));

    // A blank stored folder counts as chosen for the switches, not for the refresh.
    run(storage.write(QString::fromLatin1(DesktopSecureStorage::kMobileBackupKey),
                      mobileBackupConfigurationToJson({true, QStringLiteral(" "), {"android-1"}})));
    // Re-reading storage gives the service the blank destination written just above.
    run(service->initialize());
    for (QCheckBox* toggle : switches()) {
        EXPECT_TRUE(toggle->isEnabled());
    }
    EXPECT_FALSE(refreshButton()->isEnabled());
    auto* choose = screen->findChild<QPushButton*>(QStringLiteral("chooseMobileBackupFolder"));
    EXPECT_EQ(choose->text(), QStringLiteral("Choose folder"));

    // The chosen folder is saved asynchronously, hence the wait on the service's configuration.
    choose->click();
    ASSERT_TRUE(waitUntil([&] { return service->configuration().destinationPath == chosen; }));
    EXPECT_EQ(titles, QStringList{"Choose a dedicated mobile backup folder"});
    EXPECT_TRUE(refreshButton()->isEnabled());
    EXPECT_EQ(choose->text(), QStringLiteral("Change folder"));
    EXPECT_EQ(screen->findChild<QLabel*>(QStringLiteral("mobileBackupDestination"))->text(), chosen);

    // The iPhone's switch adds it to the phones that are backed up.
    QCheckBox* iphone = nullptr;
    // Tiles are told apart by their `deviceId` property, not by their order.
    for (QCheckBox* toggle : switches()) {
        if (toggle->property("deviceId").toString() == QLatin1String("ios-2")) {
            iphone = toggle;
        }
    }
    ASSERT_NE(iphone, nullptr);
    // Turning the switch on appends the phone after the ones already stored, giving android-1 then
    // ios-2.
    iphone->click();
    ASSERT_TRUE(waitUntil([&] { return service->configuration().deviceIds.contains("ios-2"); }));
    EXPECT_EQ(service->configuration().deviceIds, QStringList({"android-1", "ios-2"}));
}

TEST_F(MobileBackupScreenTest, ClicksKeysAndShiftRangesFollowOneSelectionTable) {
    devices = {cloudDevice("android-1", "Pixel", "android")};
    startWithFiles({"f0.jpg", "f1.jpg", "f2.jpg", "f3.mp4", "f4.png"});
    show();
    ASSERT_EQ(screen->fileModel()->files().size(), 5);
    EXPECT_EQ(screen->fileModel()->files().first().name, QStringLiteral("f0.jpg"));

    // Each step starts where the one before ended.
    struct Step {
        const char* what;
        std::function<void()> act;
        QList<int> selected;
        std::optional<int> anchor;
    };
    const Qt::KeyboardModifiers shift = Qt::ShiftModifier;
    const Qt::KeyboardModifiers ctrl = Qt::ControlModifier;
    MobileBackupFileView* view = screen->fileView();
    // Trace: Ctrl on row 1 deselects it but still moves the anchor to 1; Ctrl+Shift on row 3 then
    // adds rows 1 to 3 to {0, 2, 4}, making all five, and keeps anchor 1. Escape and Ctrl+A change
    // the selection but never the anchor.
    const QList<Step> steps{
        {"Shift without an anchor selects only that file", [&] { click(3, shift); }, {3}, 3},
        {"a click selects one file", [&] { click(2); }, {2}, 2},
        {"Shift after the third file ranges from it", [&] { click(4, shift); }, {2, 3, 4}, 2},
        {"Shift upwards replaces the range", [&] { click(0, shift); }, {0, 1, 2}, 2},
        {"Ctrl adds a file", [&] { click(4, ctrl); }, {0, 1, 2, 4}, 4},
        {"Ctrl removes a selected file", [&] { click(1, ctrl); }, {0, 2, 4}, 1},
        {"Ctrl+Shift adds the range", [&] { click(3, ctrl | shift); }, {0, 1, 2, 3, 4}, 1},
        {"Escape empties the selection", [&] { QTest::keyClick(view, Qt::Key_Escape); }, {}, 1},
        {"Ctrl+A selects every file", [&] { QTest::keyClick(view, Qt::Key_A, ctrl); }, {0, 1, 2, 3, 4}, 1},
        {"a right click on a selected file keeps the selection",
         [&] { click(2, Qt::NoModifier, Qt::RightButton); },
         {0, 1, 2, 3, 4},
         1},
    };
    // Steps share one screen, so a failing step also skews the expectations of the steps after it.
    for (const Step& step : steps) {
        step.act();
        QCoreApplication::processEvents();
        EXPECT_EQ(screen->selection(), rows(step.selected)) << step.what;
        EXPECT_EQ(screen->anchor(), step.anchor) << step.what;
    }
    EXPECT_EQ(screen->findChild<QLabel*>(QStringLiteral("selectedCount"))->text(),
              QStringLiteral("5 item(s) selected"));
    // The earlier right click may have left the file menu open; it is closed before the clicks
    // that follow.
    if (auto* menu = screen->findChild<QMenu*>(QStringLiteral("mobileBackupFileMenu"))) {
        menu->close();
    }

    // Enter opens the one selected file, and does nothing with two.
    click(0);
    click(1, ctrl);
    QTest::keyClick(view, Qt::Key_Return);
    QCoreApplication::processEvents();
    EXPECT_TRUE(openedFiles().isEmpty());
    // A plain click leaves only row 1 selected; the open request goes through the shell
    // asynchronously, hence the wait.
    click(1);
    QTest::keyClick(view, Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return !openedFiles().isEmpty(); }));
    EXPECT_EQ(openedFiles(), QStringList{screen->fileModel()->files().at(1).path});
}

TEST_F(MobileBackupScreenTest, SelectedFilesThatLeaveTheListLeaveTheSelection) {
    devices = {cloudDevice("android-1", "Pixel", "android")};
    startWithFiles({"a.jpg", "b.jpg", "c.jpg"});
    show();
    // Rows 0 and 2 are selected; the file in row 2 is then deleted from disk.
    click(0);
    click(2, Qt::ControlModifier);
    const QString gone = screen->fileModel()->files().at(2).path;
    const QString kept = screen->fileModel()->files().at(0).path;
    ASSERT_TRUE(QFile::remove(gone));
    // A rescan is needed before the screen can notice the deletion; the counts and the selection
    // must both follow it.
    run(service->refreshFiles());
    EXPECT_EQ(screen->selection(), QSet<QString>{kept});
    EXPECT_EQ(screen->fileModel()->files().size(), 2);
    EXPECT_EQ(screen->findChild<QLabel*>(QStringLiteral("selectedCount"))->text(),
              QStringLiteral("1 item(s) selected"));
    EXPECT_EQ(screen->findChild<QLabel*>(QStringLiteral("fileCount"))->text(), QStringLiteral("2"));

    // The grid shows the same files and keeps the selection.
    screen->findChild<QToolButton*>(QStringLiteral("gridView"))->click();
    EXPECT_TRUE(screen->gridMode());
    EXPECT_EQ(screen->selection(), QSet<QString>{kept});
}

TEST_F(MobileBackupScreenTest, ThumbnailsAreDecodedInTheBackgroundAndABrokenImageIsMarked) {
    devices = {cloudDevice("android-1", "Pixel", "android")};
    // broken.jpg holds 100 'x' bytes, so decoding it as an image fails.
    startWithFiles({"broken.jpg"});
    QImage photo(640, 480, QImage::Format_RGB32);
    photo.fill(Qt::red);
    const QString photoPath = destination() + QStringLiteral("/Pixel/Camera/photo.jpg");
    ASSERT_TRUE(photo.save(photoPath));
    // photo.jpg was written after the service's first scan, so it appears only after this refresh.
    run(service->refreshFiles());
    show();
    MobileBackupFileModel* model = screen->fileModel();
    ASSERT_EQ(model->files().size(), 2);
    for (const MobileBackupFile& file : model->files()) {
        // The first request per file starts decoding; until it is done, the model answers with no
        // pixmap.
        model->thumbnail(file, 112);
    }
    // Each file ends up either decoded or marked broken; the wait ends once none is still pending.
    ASSERT_TRUE(waitUntil([&] {
        for (const MobileBackupFile& file : model->files()) {
            if (!model->thumbnail(file, 112) && !model->isBroken(file, 112)) {
                return false;
            }
        }
        return true;
    }));
    for (const MobileBackupFile& file : model->files()) {
        if (file.path == photoPath) {
            const std::optional<QPixmap> thumbnail = model->thumbnail(file, 112);
            ASSERT_TRUE(thumbnail);
            // The 640 by 480 photo comes back at 112 by 112, square for the requested size.
            EXPECT_EQ(thumbnail->size(), QSize(112, 112));
        } else {
            EXPECT_TRUE(model->isBroken(file, 112));
        }
    }
}

TEST_F(MobileBackupScreenTest, OpenInFileManagerAsksTheFileManagerOverDBusElseOpensTheFolder) {
    PrivateBus bus;
    ASSERT_FALSE(bus.address.isEmpty()) << "dbus-daemon did not start";
    // Two named connections on the same private bus: one plays the file manager, the other is the
    // caller.
    QDBusConnection server = bus.connect(QStringLiteral("file-manager"));
    QDBusConnection client = bus.connect(QStringLiteral("pelmar"));
    ASSERT_TRUE(server.isConnected() && client.isConnected());

    devices = {cloudDevice("android-1", "Pixel", "android")};
    // A space in the name checks that the stub receives the exact URI QUrl builds for the path.
    startWithFiles({"a b.jpg"});
    QStringList fallback;
    DesktopMobileBackupScreen::Options options;
    // Reveals go through D-Bus on the client connection; when that fails, the folder to open is
    // recorded in `fallback`.
    options.revealFile = [&](QString path) {
        revealInFileManager(path, client, [&](QString folder) { fallback.append(folder); });
    };
    show(options);
    const QString path = screen->fileModel()->files().first().path;

    // No file manager on the bus yet: the folder opens instead.
    click(0, Qt::NoModifier, Qt::RightButton);
    auto* menu = screen->findChild<QMenu*>(QStringLiteral("mobileBackupFileMenu"));
    ASSERT_NE(menu, nullptr);
    QAction* reveal = menu->findChild<QAction*>(QStringLiteral("openInFileManager"));
    ASSERT_NE(reveal, nullptr);
    reveal->trigger();
    ASSERT_TRUE(waitUntil([&] { return !fallback.isEmpty(); }));
    EXPECT_EQ(fallback, QStringList{QFileInfo(path).absolutePath()});

    // Once the stub is registered under the file manager's path and service name, the same action
    // reaches ShowItems; `fallback` staying at one entry shows the folder was not opened a second
    // time.
    FileManagerStub stub;
    ASSERT_TRUE(server.registerObject(QStringLiteral("/org/freedesktop/FileManager1"), &stub,
                                      QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(server.registerService(QStringLiteral("org.freedesktop.FileManager1")));
    reveal->trigger();
    ASSERT_TRUE(waitUntil([&] { return !stub.shown.isEmpty(); }));
    EXPECT_EQ(stub.shown, QStringList{QUrl::fromLocalFile(path).toString()});
    EXPECT_EQ(fallback.size(), 1);
}

}  // namespace
}  // namespace pelmar

#include "desktop_mobile_backup_screen_test.moc"

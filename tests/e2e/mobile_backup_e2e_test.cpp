// A phone backs up to this PC across processes: the stand-in server and a test node registered as an
// android phone run as programs; this PC is the signed-in session in the test, with its real peer
// service, file provider and backup service from the default options, its settings in a host
// window's secure storage. Copies are compared by SHA-256; what the phone was asked for is read
// back from its frame log.
#include "test_support/widget_application.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QThread>

#include "home/desktop_mobile_backup_screen.h"
#include "host_window.h"
#include "peer/p2p_data_channel_service.h"
#include "platform/desktop_secure_storage.h"
#include "session/desktop_session_controller.h"
#include "files/file_transfers.h"
#include "files/peer_files.h"
#include "support/host_fixture.h"
#include "support/test_nodes.h"
#include "sync/mobile_backup_service.h"
#include "bridge/sync_core_bridge.h"

namespace pelmar {
namespace {

using testing::await;

const QString kEmail = QStringLiteral("backup@example.test");
const QString kPassword = QStringLiteral("correct horse battery");
const QString kPhone = QStringLiteral("android-7d7d7d7d-aaaa-4bbb-8ccc-00000000000a");

bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 60'000) {
    return e2e::waitUntil(condition, timeoutMs, 5);
}

QByteArray randomBytes(int size) {
    QByteArray bytes(size, Qt::Uninitialized);
    for (char& byte : bytes) {
        byte = char(QRandomGenerator::global()->bounded(256));
    }
    return bytes;
}

QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class MobileBackupAcrossDevices : public e2e::AcrossDevices {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        // This PC's per-user folders (documents, application data) lie in the test folder.
        pcHome = dir.filePath(QStringLiteral("pc-home"));
        QDir().mkpath(pcHome);
        qputenv("HOME", pcHome.toUtf8());
        qputenv("XDG_DATA_HOME", (pcHome + QStringLiteral("/data")).toUtf8());
        qputenv("XDG_CONFIG_HOME", (pcHome + QStringLiteral("/config")).toUtf8());
        ASSERT_NO_FATAL_FAILURE(startServer(QStringLiteral("Owner"), kEmail, kPassword));
        registration = channel.setHostHandler(
            [this](const channel::MethodCall& call) { return window.HandleMethodCall(call); });
    }

    void TearDown() override {
        if (controller) {
            await(controller->logout());
            controller.reset();
        }
        if (phone) {
            phone->command({{"cmd", "quit"}});
        }
    }

    // The phone: a test node that registers as an android device and serves its "Camera" folder.
    void startPhone() {
        camera = dir.filePath(QStringLiteral("phone/Camera"));
        QDir().mkpath(camera + QStringLiteral("/DCIM"));
        for (const auto& [name, bytes] : {std::pair{QStringLiteral("DCIM/a.jpg"), randomBytes(150'000)},
                                          std::pair{QStringLiteral("DCIM/b.mp4"), randomBytes(400'000)},
                                          std::pair{QStringLiteral("doc.pdf"), randomBytes(20'000)}}) {
            QFile file(camera + u'/' + name);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(bytes);
        }
        phone = std::make_unique<e2e::TestNode>();
        e2e::NodeSettings settings{serverUrl,       kEmail, kPassword,          kPhone,
                                   dataOf("phone"), {},     frameLogOf("phone")};
        settings.name = QStringLiteral("Pixel 8");
        settings.platform = QStringLiteral("android");
        phone->launch(settings);
        ASSERT_TRUE(phone->isReady()) << e2e::compactText(phone->ready);
        cameraRoot = e2e::addRoot(*phone, camera);
        ASSERT_FALSE(cameraRoot.isEmpty());
    }

    // This PC signed in with the default services; its peer links use loopback as the nodes do.
    void signInPc() {
        DesktopSessionController::Options options = DesktopSessionController::Options::defaults(serverUrl);
        options.channel = channel;
        const QString support = pcHome + QStringLiteral("/support");
        const QString library = e2e::binary("");
        options.createSyncCore = [support, library] { return SyncCoreBridge::create(support, library); };
        options.backgroundSync = nullptr;
        options.platform.hostName = [] { return QStringLiteral("backup-pc"); };
        auto peers = options.services.peerService;
        options.services.peerService = [peers](PeerServiceArguments arguments) {
            PeerServiceParts parts = peers(std::move(arguments));
            parts.files.link->setPeerLinkTestOptions({{QStringLiteral("127.0.0.1")}, false});
            return parts;
        };
        controller = std::make_unique<DesktopSessionController>(
            [](QString) -> QCoro::Task<bool> { co_return true; }, std::move(options));
        await(controller->login(kEmail, kPassword, true));
        ASSERT_TRUE(controller->deviceId());
        ASSERT_NE(backup(), nullptr);
    }

    MobileBackupService* backup() const {
        return controller ? dynamic_cast<MobileBackupService*>(controller->mobileBackup()) : nullptr;
    }

    int downloadRequests() const {
        return int(e2e::framesOf(framesOf("phone"), QStringLiteral("in"), QStringLiteral("download_request"))
                       .size());
    }

    QString pcHome;
    QString camera;
    QString cameraRoot;
    host::testing::HostHome hostHome;
    host::HostWindow window{true, hostHome.services(), host::testing::uniqueChannelName()};
    channel::MethodChannel channel{host::testing::uniqueChannelName()};
    channel::HandlerRegistration registration;
    std::unique_ptr<e2e::TestNode> phone;
    std::unique_ptr<DesktopSessionController> controller;
};

TEST_F(MobileBackupAcrossDevices, ThePcPullsThePhonesMediaOnceAndAgainWhenItChangesAndListsItsPushes) {
    ASSERT_NO_FATAL_FAILURE(startPhone());
    ASSERT_NO_FATAL_FAILURE(signInPc());
    const QString pc = *controller->deviceId();
    MobileBackupService& service = *backup();

    // First start with nothing stored: the default folder, every phone, enabled; stored and published.
    const QString destination = pcHome + QStringLiteral("/Documents/Pelmar Mobile Backup");
    const std::optional<QString> stored = await(
        DesktopSecureStorage(channel).read(QString::fromLatin1(DesktopSecureStorage::kMobileBackupKey)));
    ASSERT_TRUE(stored);
    EXPECT_EQ(QJsonDocument::fromJson(stored->toUtf8()).object(),
              (QJsonObject{
                  {"destinationPath", destination}, {"deviceIds", QJsonArray{kPhone}}, {"enabled", true}}));
    PelmarApiClient other(serverUrl, std::chrono::milliseconds(10'000));
    await(other.login(kEmail, kPassword));
    EXPECT_TRUE(waitUntil([&] { return await(other.getBackupTarget(kPhone)) == pc; }, 20'000));

    // The first run copies the photo and the video, not the document.
    ASSERT_TRUE(waitUntil([&] {
        const MobileBackupDeviceStatus status = service.statuses().value(kPhone);
        return !status.running && (status.lastCompletedAt || status.error);
    })) << "no backup pass ended";
    ASSERT_FALSE(service.statuses().value(kPhone).error)
        << service.statuses().value(kPhone).error->toStdString();
    const QString copies = destination + QStringLiteral("/Pixel 8/Camera");
    for (const QString name : {"DCIM/a.jpg", "DCIM/b.mp4"}) {
        EXPECT_EQ(e2e::sha256(readAll(copies + u'/' + name)), e2e::sha256(readAll(camera + u'/' + name)))
            << name.toStdString();
    }
    EXPECT_FALSE(QFileInfo::exists(copies + QStringLiteral("/doc.pdf")));
    EXPECT_EQ(service.manifest().keys(),
              QStringList({kPhone + u':' + cameraRoot + QStringLiteral(":DCIM/a.jpg"),
                           kPhone + u':' + cameraRoot + QStringLiteral(":DCIM/b.mp4")}));
    EXPECT_TRUE(QFileInfo::exists(service.manifestFileFor(destination)));
    // Nothing stays behind in the download staging folder.
    const QString staging =
        controller->peerFiles().transfers->downloadCacheFolder();
    EXPECT_TRUE(QDir(staging).entryList(QDir::Files | QDir::NoDotAndDotDot).isEmpty())
        << QDir(staging).entryList(QDir::Files).join(',').toStdString();
    const int requested = downloadRequests();
    EXPECT_EQ(requested, 2);

    // A second run asks the phone for nothing.
    await(service.runSync());
    EXPECT_EQ(downloadRequests(), requested);

    // A changed photo is copied again once the phone has seen the change.
    const QByteArray edited = randomBytes(160'000);
    {
        QFile file(camera + QStringLiteral("/DCIM/a.jpg"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(edited);
    }
    EXPECT_TRUE(waitUntil([&] {
        await(service.runSync());
        return readAll(copies + QStringLiteral("/DCIM/a.jpg")) == edited;
    }));
    EXPECT_EQ(downloadRequests(), requested + 1);

    // A photo the phone pushes as a managed backup lands in the same folder and in the screen's list.
    DesktopMobileBackupScreen screen(*controller);
    const QString pushed = dir.filePath(QStringLiteral("phone/pushed.jpg"));
    {
        QFile file(pushed);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(randomBytes(50'000));
    }
    const QJsonObject upload = phone->command({{"cmd", "upload"},
                                               {"deviceId", pc},
                                               {"rootId", QStringLiteral("managed-backup:") + pc},
                                               {"file", pushed}},
                                              60'000);
    ASSERT_TRUE(upload.value("ok").toBool()) << e2e::compactText(upload);
    const auto listed = [&] {
        for (const MobileBackupFile& file : screen.fileModel()->files()) {
            if (file.name == QLatin1String("pushed.jpg")) {
                return file.path;
            }
        }
        return QString();
    };
    ASSERT_TRUE(waitUntil([&] { return !listed().isEmpty(); }, 20'000));
    EXPECT_TRUE(listed().startsWith(destination + u'/' + kPhone + u'/'));
    EXPECT_EQ(e2e::sha256(readAll(listed())), e2e::sha256(readAll(pushed)));
}

}  // namespace
}  // namespace pelmar

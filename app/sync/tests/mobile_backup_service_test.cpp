// The phone backup over a scripted phone: real files in a temporary folder, the host window's real
// secure storage, and a transport that serves roots, entries and downloads from memory the way the
// data channel service does (each download is a fresh file in a staging folder).
#include <gtest/gtest.h>

#include <QCoroTimer>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>

#include "host_window.h"
#include "peer/p2p_errors.h"
#include "platform/desktop_secure_storage.h"
#include "support/host_fixture.h"
#include "sync/mobile_backup_service.h"
#include "sync/tests/mobile_backup_fixture.h"
#include "test_support/task_outcome.h"

namespace pelmar {
namespace {

using namespace std::chrono_literals;
using namespace mobile_backup_testing;

// Returns an empty array when the file cannot be opened, so a missing copy fails any check that
// expects real bytes rather than throwing.
QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Creates the parent folders first so a test can place a file at any depth; the ASSERT only leaves
// this helper, not the calling test.
void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write(bytes);
}

// The name is the last path segment, so "DCIM/a.jpg" gets the name "a.jpg"; entries built without
// a hash all share "h1", which is enough because the manifest key also holds the path.
RemoteEntry mediaEntry(const QString& path, std::optional<QString> hash = QStringLiteral("h1"),
                       RemotePreviewAction action = RemotePreviewAction::photo) {
    RemoteEntry entry;
    entry.relativePath = path;
    entry.name = path.section(u'/', -1);
    entry.hash = std::move(hash);
    entry.previewAction = action;
    return entry;
}

// A phone as the data channel shows it: roots, their entries and each entry's bytes. Every call is
// written to the journal; while `hold` is set, listing the roots waits.
class ScriptedPhones : public MobileBackupTransport {
  public:
    // `staging` is where each download is written before the service takes it over.
    explicit ScriptedPhones(QString staging) : m_staging(std::move(staging)) {}

    // One scripted phone; tests fill its fields directly and may change them between runs to
    // simulate edits on the phone.
    struct Phone {
        QList<RemoteRoot> roots;
        QMap<QString, QList<RemoteEntry>> entries;  // by root id
        QMap<QString, QByteArray> bytes;            // by "root/path"
        // Set only by tests that need a phone to fail; listing its entries or downloading still
        // works.
        std::optional<P2pException> failure;        // every listing of the roots fails with it
    };

    // The call is journaled before waiting, so a held run already shows "roots <id>" and a test
    // can tell which phone it stopped at.
    QCoro::Task<QList<RemoteRoot>> listRoots(QString deviceId) override {
        journal.append(QStringLiteral("roots ") + deviceId);
        // Polls every 5 ms through a coroutine sleep so the event loop keeps turning and the test
        // can call the service while the run is stuck here.
        while (hold) {
            QCoro::Task<> pausing = QCoro::sleepFor(5ms);
            co_await std::move(pausing);
        }
        // operator[] adds an empty Phone for an unknown id, so a phone with no script lists no
        // roots instead of failing.
        const Phone& phone = phones[deviceId];
        if (phone.failure) {
            // Throws a copy, so the stored failure stays and every later listing of this phone
            // fails the same way.
            throw *phone.failure;
        }
        co_return phone.roots;
    }
    QCoro::Task<QList<RemoteEntry>> listEntries(QString deviceId, QString rootId) override {
        journal.append(QStringLiteral("entries %1 %2").arg(deviceId, rootId));
        // An unknown root id yields an empty list.
        co_return phones[deviceId].entries.value(rootId);
    }
    // Bytes are looked up by "root/path", the same key form the tests use in `bytes`; an entry
    // with no bytes gives an empty file.
    QCoro::Task<QString> download(RemoteEntry entry, QString deviceId, QString rootId) override {
        journal.append(QStringLiteral("download %1 %2 %3").arg(deviceId, rootId, entry.relativePath));
        // A running counter names each staged file, so two downloads never share a file and a
        // leftover is easy to spot in the staging folder.
        const QString staged = QStringLiteral("%1/%2").arg(m_staging).arg(++m_downloads);
        // The folder is made on each call, since nothing else creates it before the first
        // download.
        QDir().mkpath(m_staging);
        QFile file(staged);
        file.open(QIODevice::WriteOnly);
        file.write(phones[deviceId].bytes.value(rootId + u'/' + entry.relativePath));
        co_return staged;
    }

    // filter matches substrings, so this keeps just the download lines in journal order.
    QStringList downloads() const { return journal.filter(QStringLiteral("download ")); }

    QMap<QString, Phone> phones;
    QStringList journal;
    bool hold = false;

  private:
    QString m_staging;
    int m_downloads = 0;
};

// Runs each service test against the scripted phones and records every configuration the service
// publishes.
class MobileBackupServiceTest : public MobileBackupFixture {
  protected:
    // The service calls back into `published` and `transport`, which go before the fixture's members.
    ~MobileBackupServiceTest() override { service.reset(); }

    // The base SetUp registers the host handler first; `transport` must exist before any test
    // calls makeService, which captures it.
    void SetUp() override {
        MobileBackupFixture::SetUp();
        transport = std::make_shared<ScriptedPhones>(staging());
    }

    // Lies inside the "support" folder given to the service, so the staging area moves with the
    // service's own files.
    QString staging() const { return path("support/remote_downloads"); }

    // The publisher only records, and the transport source hands out the same shared
    // ScriptedPhones each time, so a service made again after a reset sees the same phones and
    // journal.
    MobileBackupService& makeService() {
        return MobileBackupFixture::makeService(
            [this](MobileBackupConfiguration configuration) -> QCoro::Task<> {
                published.append(configuration);
                co_return;
            },
            [this]() -> std::shared_ptr<MobileBackupTransport> { return transport; });
    }

    // A configured service over one phone "Pixel" with a "Camera" root.
    MobileBackupService& startWithCamera(const QList<RemoteEntry>& entries,
                                         const QMap<QString, QByteArray>& bytes) {
        // One phone with one Camera root; `bytes` keys are paths inside the root, prefixed here
        // with "root-cam/".
        devices = {cloudDevice("android-1", "Pixel")};
        ScriptedPhones::Phone& p = transport->phones["android-1"];
        p.roots = {RemoteRoot{"root-cam", "Camera", 0, 0}};
        p.entries["root-cam"] = entries;
        for (auto it = bytes.begin(); it != bytes.end(); ++it) {
            p.bytes["root-cam/" + it.key()] = it.value();
        }
        // Storing before the service is built makes initialize read this configuration instead of
        // writing defaults.
        store(mobileBackupConfigurationToJson({true, destination(), {"android-1"}}));
        MobileBackupService& backup = makeService();
        run(backup.initialize());
        // initialize starts the first pass without waiting for it; the helper returns only once
        // the phone has a status and is no longer marked running.
        EXPECT_TRUE(waitUntil([&] {
            return !backup.isRunning() && backup.statuses().contains("android-1") &&
                   !backup.statuses().value("android-1").running;
        }));
        return backup;
    }

    // runSync can return while the run goes on, so this waits for isRunning to clear before the
    // test inspects results.
    void runToEnd(MobileBackupService& backup, std::optional<QString> deviceId = std::nullopt,
                  bool photoRootsOnly = false) {
        run(backup.runSync(deviceId, photoRootsOnly));
        ASSERT_TRUE(waitUntil([&] { return !backup.isRunning(); }));
    }

    // Each configuration the service published, in order.
    QList<MobileBackupConfiguration> published;
    std::shared_ptr<ScriptedPhones> transport;
};

// The cases show that any field of the wrong type, a list with a non-string, or text that is not a
// JSON object discards the whole configuration, while duplicate ids collapse to their first place.
TEST(MobileBackupConfigurationTest, StoredTextOfTheWrongShapeReadsAsTheEmptyConfiguration) {
    struct Case {
        const char* text;
        MobileBackupConfiguration expected;
    };
    // A default-built configuration, the value every malformed text should read as.
    const MobileBackupConfiguration empty;
    const QList<Case> cases{
        {R"({"destinationPath":"/b","deviceIds":["p1","p2","p1"],"enabled":true})",
         {true, "/b", {"p1", "p2"}}},
        {R"({"destinationPath":null,"deviceIds":null,"enabled":null})", empty},
        {R"({})", empty},
        {R"({"destinationPath":"  ","enabled":true})", {true, QStringLiteral("  "), {}}},
        {R"({"destinationPath":5,"enabled":true})", empty},
        {R"({"destinationPath":"/b","deviceIds":["p1",2],"enabled":true})", empty},
        {R"({"destinationPath":"/b","deviceIds":"p1","enabled":true})", empty},
        {R"({"destinationPath":"/b","enabled":"yes"})", empty},
        {R"(["/b"])", empty},
        {"not json", empty},
    };
    for (const Case& c : cases) {
        // The raw text is streamed on failure so the failing case is named.
        EXPECT_EQ(mobileBackupConfigurationFromJson(QString::fromUtf8(c.text)), c.expected) << c.text;
    }
    // A whitespace-only destination is read back as stored, yet does not count as configured.
    EXPECT_FALSE(MobileBackupConfiguration({true, QStringLiteral("  "), {}}).isConfigured());
    // Writing keeps a missing destination as an explicit null, and the keys come out in
    // alphabetical order.
    EXPECT_EQ(mobileBackupConfigurationToJson({false, std::nullopt, {"p1"}}),
              QStringLiteral(R"({"destinationPath":null,"deviceIds":["p1"],"enabled":false})"));
}

// Per the cases: relative segments that are exactly "." or ".." are dropped, backslashes split
// like slashes, each segment is trimmed and empty ones vanish, a segment that trims to ".." turns
// into "__", and reserved or control characters become "_".
TEST(MobileBackupTargetTest, EveryTargetLiesInsideItsPhonesAndRootsFolder) {
    const QString base = QStringLiteral("/data/backup");
    struct Case {
        QString device, root, relative, expected;  // expected relative to base, or the failure text
    };
    // Device and root names are never dropped: "." gives "_", ".." gives "__", a blank name gives
    // "_", and a relative path with no segment left throws.
    const QList<Case> cases{
        {"Pixel", "Camera", "DCIM/a.jpg", "Pixel/Camera/DCIM/a.jpg"},
        {"Pixel", "Camera", "../../x.jpg", "Pixel/Camera/x.jpg"},
        {"Pixel", "Camera", "DCIM\\..\\.\\b.jpg", "Pixel/Camera/DCIM/b.jpg"},
        {"Pixel", "Camera", "a:b?c*d|e\"f<g>h\x01.jpg", "Pixel/Camera/a_b_c_d_e_f_g_h_.jpg"},
        {"Pixel", "Camera", "  /DCIM/ /c.jpg", "Pixel/Camera/DCIM/c.jpg"},
        {"Pixel", "Camera", " ../ .. /d.jpg", "Pixel/Camera/__/__/d.jpg"},
        {"Pixel", "..", "x.jpg", "Pixel/__/x.jpg"},
        {"..", ".", "x.jpg", "__/_/x.jpg"},
        {"<>:", "   ", "x.jpg", "___/_/x.jpg"},
        {"Pixel", "Camera", "../..", "Bad state: The backup file path is invalid."},
        {"Pixel", "Camera", "./ /", "Bad state: The backup file path is invalid."},
        {"Pixel", "Camera", "", "Bad state: The backup file path is invalid."},
    };
    for (const Case& c : cases) {
        QString got;
        try {
            // Both the result and the thrown MobileBackupPathError are reduced to one string so a
            // single expected column covers both outcomes.
            got = MobileBackupService::safeTargetPath(base, c.device, c.root, c.relative);
            // Every accepted target has to begin with the base and a slash, which is what keeps it
            // inside the backup folder.
            ASSERT_TRUE(got.startsWith(base + u'/'));
            // Cuts the base and its slash so the expectation is written relative to the base.
            got = got.mid(base.size() + 1);
        } catch (const MobileBackupPathError& error) {
            got = QString::fromUtf8(error.what());
        }
        EXPECT_EQ(got, c.expected) << c.device.toStdString() << " | " << c.root.toStdString() << " | "
                                   << c.relative.toStdString();
    }
}

TEST(MobileBackupTargetTest, PhotoRootsAndManifestValues) {
    // "dcim-7" counts through its id even though its name is "Phone", and names in other scripts
    // count too; "Documents" and "Music" do not.
    const QList<std::pair<RemoteRoot, bool>> roots{
        {{"r1", "Camera", 0, 0}, true},     {{"r2", "My Photos", 0, 0}, true},
        {{"dcim-7", "Phone", 0, 0}, true},  {{"r4", "IMAGES", 0, 0}, true},
        {{"r5", "내 사진", 0, 0}, true},    {{"r6", "写真", 0, 0}, true},
        {{"r7", "Documents", 0, 0}, false}, {{"r8", "Music", 0, 0}, false},
    };
    for (const auto& [root, photo] : roots) {
        EXPECT_EQ(MobileBackupService::isPhotoRoot(root), photo) << root.name.toStdString();
    }

    RemoteEntry entry = mediaEntry("DCIM/a.jpg", QStringLiteral("abc"));
    entry.size = 1234;
    // The key joins device id, root id and relative path with colons.
    EXPECT_EQ(MobileBackupService::manifestKey("p1", "r1", entry), QStringLiteral("p1:r1:DCIM/a.jpg"));
    // A hash, when present, is the whole value.
    EXPECT_EQ(MobileBackupService::manifestValue(entry), QStringLiteral("abc"));
    entry.hash.reset();
    // Without a hash the value is "size:modified", with "null" when the phone gave no modification
    // time.
    EXPECT_EQ(MobileBackupService::manifestValue(entry), QStringLiteral("1234:null"));
    // The time is local and carries 7 ms, which shows up as ".007" in the value.
    const QDateTime local(QDate(2024, 5, 1), QTime(10, 20, 30, 7));
    entry.modifiedAt = Timestamp::fromQDateTime(local);
    EXPECT_EQ(MobileBackupService::manifestValue(entry), QStringLiteral("1234:2024-05-01 10:20:30.007"));
}

// With nothing stored, initialize chooses the defaults itself: enabled, a folder under Documents,
// and the phone ids only.
TEST_F(MobileBackupServiceTest, FirstStartStoresTheDefaultsAndCopiesPhotosAndVideosOnce) {
    // Only the android and ios devices end up in deviceIds below; the offline iPhone is selected
    // even though no run visits it.
    devices = {cloudDevice("android-1", "Pixel"), cloudDevice("windows-2", "Desk", "windows"),
               cloudDevice("ios-3", "iPhone", "ios", "offline")};
    ScriptedPhones::Phone& p = transport->phones["android-1"];
    // Documents is listed first, yet the journal shows Camera visited first, since photo roots go
    // ahead of the rest.
    p.roots = {RemoteRoot{"root-docs", "Documents", 0, 0}, RemoteRoot{"root-cam", "Camera", 0, 0}};
    // A directory entry that must be listed but never downloaded.
    RemoteEntry folder = mediaEntry("DCIM");
    folder.entryType = RemoteEntryType::directory;
    p.entries["root-cam"] = {folder, mediaEntry("DCIM/a.jpg"),
                             mediaEntry("DCIM/b.mp4", "h2", RemotePreviewAction::video),
                             mediaEntry("doc.pdf", "h3", RemotePreviewAction::pdf)};
    p.entries["root-docs"] = {mediaEntry("scan.png", "h4")};
    p.bytes["root-cam/DCIM/a.jpg"] = "photo a";
    p.bytes["root-cam/DCIM/b.mp4"] = "video b";
    p.bytes["root-docs/scan.png"] = "scan";

    MobileBackupService& backup = makeService();
    QSignalSpy changes(&backup, &MobileBackupService::changed);
    run(backup.initialize());

    const QString defaultFolder = path("Documents/Pelmar Mobile Backup");
    const MobileBackupConfiguration expected{true, defaultFolder, {"android-1", "ios-3"}};
    EXPECT_EQ(backup.configuration(), expected);
    // The defaults are written to secure storage in the same JSON form the configuration reader
    // expects.
    EXPECT_EQ(stored(), mobileBackupConfigurationToJson(expected));
    ASSERT_FALSE(published.isEmpty());
    // The last published configuration is the defaults themselves.
    EXPECT_EQ(published.constLast(), expected);
    ASSERT_TRUE(waitUntil([&] { return backup.statuses().value("android-1").lastCompletedAt.has_value(); }));
    EXPECT_GT(changes.count(), 0);

    // Photo roots go first; the offline phone and the PC are not visited.
    EXPECT_EQ(transport->journal,
              QStringList({"roots android-1", "entries android-1 root-cam",
                           "download android-1 root-cam DCIM/a.jpg", "download android-1 root-cam DCIM/b.mp4",
                           "entries android-1 root-docs", "download android-1 root-docs scan.png"}));
    EXPECT_EQ(readAll(defaultFolder + "/Pixel/Camera/DCIM/a.jpg"), "photo a");
    EXPECT_EQ(readAll(defaultFolder + "/Pixel/Camera/DCIM/b.mp4"), "video b");
    EXPECT_EQ(readAll(defaultFolder + "/Pixel/Documents/scan.png"), "scan");
    // The pdf entry was skipped, so no copy exists for it.
    EXPECT_FALSE(QFileInfo::exists(defaultFolder + "/Pixel/Camera/doc.pdf"));
    // The staged downloads were moved, not copied: nothing stays behind in the staging folder.
    EXPECT_TRUE(QDir(staging()).entryList(QDir::Files).isEmpty());
    // No half-written ".pelmar-part" file remains next to the copies.
    EXPECT_TRUE(
        QDir(defaultFolder + "/Pixel/Camera/DCIM").entryList({"*.pelmar-part"}, QDir::Files).isEmpty());

    const MobileBackupDeviceStatus status = backup.statuses().value("android-1");
    EXPECT_FALSE(status.running);
    // Three files copied: a.jpg, b.mp4 and scan.png.
    EXPECT_EQ(status.copiedCount, 3);
    EXPECT_FALSE(status.error);
    QStringList visible;
    for (const MobileBackupFile& file : backup.visibleFiles()) {
        visible.append(file.relativePath + (file.isVideo ? " video" : ""));
    }
    visible.sort();
    EXPECT_EQ(visible, QStringList({"Pixel/Camera/DCIM/a.jpg", "Pixel/Camera/DCIM/b.mp4 video",
                                    "Pixel/Documents/scan.png"}));

    // The manifest lives in the support folder, named by the SHA-256 hex of the destination path
    // plus ".json", so each destination keeps its own manifest.
    const QString manifestFile = backup.manifestFileFor(defaultFolder);
    EXPECT_EQ(QFileInfo(manifestFile).fileName(),
              QString::fromLatin1(
                  QCryptographicHash::hash(defaultFolder.toUtf8(), QCryptographicHash::Sha256).toHex()) +
                  ".json");
    const QJsonObject manifest = QJsonDocument::fromJson(readAll(manifestFile)).object();
    EXPECT_EQ(manifest.value("android-1:root-cam:DCIM/a.jpg").toString(), QStringLiteral("h1"));
    // Three keys, one per copied file; the directory and the pdf leave no record.
    EXPECT_EQ(manifest.size(), 3);

    // Nothing new: a second run downloads nothing.
    transport->journal.clear();
    runToEnd(backup);
    EXPECT_TRUE(transport->downloads().isEmpty()) << transport->journal.join('\n').toStdString();

    // A changed photo is copied again over its own copy.
    p.entries["root-cam"][1].hash = QStringLiteral("h1-changed");
    p.bytes["root-cam/DCIM/a.jpg"] = "photo a, edited";
    runToEnd(backup);
    EXPECT_EQ(transport->downloads(), QStringList{"download android-1 root-cam DCIM/a.jpg"});
    EXPECT_EQ(readAll(defaultFolder + "/Pixel/Camera/DCIM/a.jpg"), "photo a, edited");
    // The count accumulates over runs: three from the first pass plus one.
    EXPECT_EQ(backup.statuses().value("android-1").copiedCount, 4);

    // A restarted service reads the same manifest and copies nothing again.
    service.reset();
    transport->journal.clear();
    MobileBackupService& again = makeService();
    run(again.initialize());
    ASSERT_TRUE(waitUntil([&] { return again.statuses().value("android-1").lastCompletedAt.has_value(); }));
    EXPECT_TRUE(transport->downloads().isEmpty());
}

// Tests that hostile root and entry names are cleaned up, and that one refused entry does not stop
// the rest of the pass.
TEST_F(MobileBackupServiceTest, HostilePhoneNamesStayInsideTheirFolderAndNeverBlockTheOtherFiles) {
    devices = {cloudDevice("android-1", "Pixel")};
    ScriptedPhones::Phone& p = transport->phones["android-1"];
    // A root named ".." becomes the folder "__" under the phone's folder.
    p.roots = {RemoteRoot{"root-x", "..", 0, 0}};
    // "../.." has no segment left and is refused; "a:b.jpg" and "a?b.jpg" both clean to "a_b.jpg".
    p.entries["root-x"] = {mediaEntry("../../x.jpg"), mediaEntry("../.."), mediaEntry("a:b.jpg"),
                           mediaEntry("a?b.jpg"), mediaEntry("z.jpg")};
    p.bytes["root-x/../../x.jpg"] = "x";
    p.bytes["root-x/a:b.jpg"] = "colon";
    p.bytes["root-x/a?b.jpg"] = "question";
    p.bytes["root-x/z.jpg"] = "z";
    // Files just above the destination that an escaping path could reach.
    writeFile(path("sentinel.jpg"), "untouched");
    writeFile(path("x.jpg"), "untouched");
    store(mobileBackupConfigurationToJson({true, destination(), {"android-1"}}));

    MobileBackupService& backup = makeService();
    run(backup.initialize());
    ASSERT_TRUE(waitUntil([&] { return backup.statuses().value("android-1").lastCompletedAt.has_value(); }));

    const QString own = destination() + "/Pixel/__";
    EXPECT_EQ(readAll(own + "/x.jpg"), "x");
    EXPECT_EQ(readAll(own + "/a_b.jpg"), "colon");
    // The second file to claim "a_b.jpg" gets " (1)" before its extension.
    EXPECT_EQ(readAll(own + "/a_b (1).jpg"), "question");
    EXPECT_EQ(readAll(own + "/z.jpg"), "z");
    EXPECT_EQ(readAll(path("sentinel.jpg")), "untouched");
    EXPECT_EQ(readAll(path("x.jpg")), "untouched");
    QStringList everything;
    // Walks the whole destination so any stray, staged or part file would show up.
    for (QDirIterator it(destination(), QDir::Files, QDirIterator::Subdirectories); it.hasNext();) {
        everything.append(QDir(destination()).relativeFilePath(it.next()));
    }
    everything.sort();
    EXPECT_EQ(everything,
              QStringList({"Pixel/__/a_b (1).jpg", "Pixel/__/a_b.jpg", "Pixel/__/x.jpg", "Pixel/__/z.jpg"}));

    // The refused entry is shown, and the pass still counts as done.
    const MobileBackupDeviceStatus status = backup.statuses().value("android-1");
    // Four copies, although one of the five entries was refused.
    EXPECT_EQ(status.copiedCount, 4);
    // The refused entry's error is kept in the status even though the pass finished and set
    // lastCompletedAt.
    EXPECT_EQ(status.error, QStringLiteral("Bad state: The backup file path is invalid."));

    // A changed "a?b.jpg" replaces its own copy, not the other one.
    p.entries["root-x"][3].hash = QStringLiteral("h-new");
    p.bytes["root-x/a?b.jpg"] = "question, edited";
    runToEnd(backup);
    EXPECT_EQ(readAll(own + "/a_b.jpg"), "colon");
    EXPECT_EQ(readAll(own + "/a_b (1).jpg"), "question, edited");
    // Journal not cleared: four downloads from the first pass plus the one changed file; the
    // refused entry is never downloaded.
    EXPECT_EQ(transport->downloads().size(), 5);
}

// Tests that calls made while a run is going on merge into a single rerun, and that a tick never
// starts a run alongside a running one.
TEST_F(MobileBackupServiceTest, CallsDuringARunCollapseIntoOneRerunAndTicksNeverStartASecondRun) {
    devices = {cloudDevice("android-A", "A"), cloudDevice("android-B", "B")};
    for (const QString id : {"android-A", "android-B"}) {
        transport->phones[id].roots = {RemoteRoot{"cam", "Camera", 0, 0},
                                       RemoteRoot{"docs", "Documents", 0, 0}};
    }
    store(mobileBackupConfigurationToJson({true, destination(), {"android-A", "android-B"}}));
    // Holding makes the first run stop at A's roots, so the calls below all land while it is
    // running.
    transport->hold = true;
    MobileBackupService& backup = makeService();
    run(backup.initialize());
    ASSERT_TRUE(waitUntil([&] { return backup.isRunning(); }));

    backup.syncNow(QStringLiteral("android-A"), true);
    backup.syncNow(std::nullopt, true);
    backup.syncNow(QStringLiteral("android-B"), false);
    // Ticks during a run start nothing, but they still count toward the twelve-tick cycle checked
    // at the end.
    for (int i = 0; i < 3; ++i) {
        backup.runTick();
    }
    // Nothing beyond the held listing: neither the calls nor the ticks started anything.
    EXPECT_EQ(transport->journal, QStringList{"roots android-A"});

    // Cleared so that a second "roots android-A" can only come from the rerun.
    transport->journal.clear();
    transport->hold = false;
    // Seeing A's roots once more means the rerun has begun; the next wait lets it finish.
    ASSERT_TRUE(waitUntil([&] { return transport->journal.count("roots android-A") == 1; }));
    ASSERT_TRUE(waitUntil([&] { return !backup.isRunning(); }));
    QCoreApplication::processEvents();
    // The first run ends with B; the one rerun is for A only (the first call that named a phone) and
    // covers all roots (one call asked for them).
    EXPECT_EQ(transport->journal,
              QStringList({"entries android-A cam", "entries android-A docs", "roots android-B",
                           "entries android-B cam", "entries android-B docs", "roots android-A",
                           "entries android-A cam", "entries android-A docs"}));

    // The twelfth tick visits all roots, the others photo roots only.
    transport->journal.clear();
    // Fourth tick counting the three during the run; four lines are two phones' roots plus their
    // Camera entries only.
    backup.runTick();
    ASSERT_TRUE(waitUntil([&] { return transport->journal.size() == 4 && !backup.isRunning(); }));
    EXPECT_FALSE(transport->journal.contains("entries android-A docs"));
    // Ticks five to eleven, each waited out so none overlaps the next.
    for (int i = 5; i < 12; ++i) {
        backup.runTick();
        ASSERT_TRUE(waitUntil([&] { return !backup.isRunning(); }));
    }
    transport->journal.clear();
    // The twelfth tick: six lines, both roots of both phones.
    backup.runTick();
    ASSERT_TRUE(waitUntil([&] { return transport->journal.size() == 6 && !backup.isRunning(); }));
    EXPECT_TRUE(transport->journal.contains("entries android-A docs"));
}

// Tests that one phone's failure stays on that phone and leaves its earlier results as they were.
TEST_F(MobileBackupServiceTest, AFailingPhoneKeepsItsCountAndTheRunGoesOnWithTheNext) {
    devices = {cloudDevice("android-A", "A"), cloudDevice("android-B", "B")};
    transport->phones["android-A"].roots = {RemoteRoot{"cam", "Camera", 0, 0}};
    transport->phones["android-A"].entries["cam"] = {mediaEntry("a.jpg")};
    transport->phones["android-B"].roots = {RemoteRoot{"cam", "Camera", 0, 0}};
    transport->phones["android-B"].entries["cam"] = {mediaEntry("b.jpg")};
    store(mobileBackupConfigurationToJson({true, destination(), {"android-A", "android-B"}}));
    MobileBackupService& backup = makeService();
    run(backup.initialize());
    // Waiting for B means the first pass covered both phones, since B comes after A.
    ASSERT_TRUE(waitUntil([&] { return backup.statuses().value("android-B").lastCompletedAt.has_value(); }));
    const QDateTime firstPass = *backup.statuses().value("android-A").lastCompletedAt;

    // From here every listing of A's roots throws.
    transport->phones["android-A"].failure = P2pException("peer_offline", "The device is not reachable.");
    transport->phones["android-B"].entries["cam"].append(mediaEntry("c.jpg"));
    runToEnd(backup);
    const MobileBackupDeviceStatus a = backup.statuses().value("android-A");
    // The status keeps the exception's message text.
    EXPECT_EQ(a.error, QStringLiteral("The device is not reachable."));
    EXPECT_EQ(a.copiedCount, 1);
    // A failed pass leaves the previous completion time in place.
    EXPECT_EQ(a.lastCompletedAt, firstPass);
    EXPECT_FALSE(a.running);
    EXPECT_EQ(backup.statuses().value("android-B").copiedCount, 2);
    // B's folder is its display name; c.jpg has no scripted bytes, so its copy is empty but
    // present.
    EXPECT_TRUE(QFileInfo::exists(destination() + "/B/Camera/c.jpg"));
}

// Tests that the file list is built from the destination folder itself, with no backup run needed.
TEST_F(MobileBackupServiceTest, TheListShowsMediaOnlyNewestFirstWithoutPartFilesOrLinks) {
    // Disabled but with a destination, so the list still has a folder to read.
    store(mobileBackupConfigurationToJson({false, destination(), {}}));
    const QDateTime now = QDateTime::currentDateTime();
    // Ages in seconds give the order: new.MOV (10) before mid.heic (100) before old.jpg (300).
    const QList<std::pair<QString, int>> files{{"P/C/old.jpg", 300},         {"P/C/new.MOV", 10},
                                               {"P/C/mid.heic", 100},        {"P/C/skip.pdf", 5},
                                               {"P/C/a.jpg.pelmar-part", 1}, {"P/C/noext", 2}};
    for (const auto& [name, age] : files) {
        writeFile(destination() + u'/' + name, "x");
        QFile file(destination() + u'/' + name);
        // The file must be open for setFileTime to apply.
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        file.setFileTime(now.addSecs(-age), QFileDevice::FileModificationTime);
    }
    // A symbolic link to a listed photo, which must not appear a second time.
    QFile::link(destination() + "/P/C/old.jpg", destination() + "/P/C/link.jpg");
    MobileBackupService& backup = makeService();
    run(backup.initialize());
    QStringList listed;
    for (const MobileBackupFile& file : backup.visibleFiles()) {
        listed.append(file.relativePath + (file.isVideo ? " video" : ""));
    }
    // The pdf, the part file, the file with no extension and the link are left out; the upper-case
    // ".MOV" still counts as a video.
    EXPECT_EQ(listed, QStringList({"P/C/new.MOV video", "P/C/mid.heic", "P/C/old.jpg"}));
    // Not enabled: nothing ran.
    EXPECT_TRUE(transport->journal.isEmpty());
}

// Tests that a manifest write failing before its rename leaves the old file in place.
TEST_F(MobileBackupServiceTest, AManifestWriteThatFailsBeforeTheRenameLeavesTheOldManifest) {
    const QString file = path("support/mobile_backup/m.json");
    writeMobileBackupManifestAtomically(file, {{"k", "old"}});
    const QString name = QFileInfo(file).fileName();
    // The injected failure names the manifest file after "fail:", so the next write throws before
    // replacing it.
    qputenv("PELMAR_FAULT_BEFORE_RENAME", ("fail:" + name).toUtf8());
    EXPECT_THROW(writeMobileBackupManifestAtomically(file, {{"k", "new"}}), std::runtime_error);
    // Cleared at once so the later write in this test and other tests are not affected.
    qunsetenv("PELMAR_FAULT_BEFORE_RENAME");
    EXPECT_EQ(QJsonDocument::fromJson(readAll(file)).object().value("k").toString(), QStringLiteral("old"));
    writeMobileBackupManifestAtomically(file, {{"k", "new"}});
    EXPECT_EQ(QJsonDocument::fromJson(readAll(file)).object().value("k").toString(), QStringLiteral("new"));
    // The successful write leaves no ".new" temporary next to the manifest.
    EXPECT_FALSE(QFileInfo::exists(file + ".new"));
}

// Tests that switching phones on and off and moving the destination each change what is copied and
// where.
TEST_F(MobileBackupServiceTest, SwitchesAndANewFolderChangeWhatIsBackedUpAndWhere) {
    MobileBackupService& backup = startWithCamera({mediaEntry("a.jpg")}, {{"a.jpg", "a"}});
    // Added after the first pass, so ios-2 is new to the configuration.
    devices.append(cloudDevice("ios-2", "iPhone", "ios"));
    transport->phones["ios-2"].roots = {RemoteRoot{"cam", "Camera", 0, 0}};
    transport->phones["ios-2"].entries["cam"] = {mediaEntry("i.jpg")};
    transport->phones["ios-2"].bytes["cam/i.jpg"] = "i";

    published.clear();
    transport->journal.clear();
    run(backup.setDeviceEnabled("ios-2", true));
    ASSERT_TRUE(waitUntil([&] { return backup.statuses().contains("ios-2") && !backup.isRunning(); }));
    // The new id is appended after the existing one.
    EXPECT_EQ(backup.configuration().deviceIds, QStringList({"android-1", "ios-2"}));
    EXPECT_EQ(mobileBackupConfigurationFromJson(*stored()).deviceIds, QStringList({"android-1", "ios-2"}));
    // One switch publishes exactly one configuration.
    ASSERT_EQ(published.size(), 1);
    // Only the phone that was switched on is visited.
    EXPECT_EQ(transport->journal.filter("roots "), QStringList{"roots ios-2"});
    EXPECT_EQ(readAll(destination() + "/iPhone/Camera/i.jpg"), "i");

    // Switching a phone off keeps the files already copied from it.
    run(backup.setDeviceEnabled("android-1", false));
    EXPECT_EQ(backup.configuration().deviceIds, QStringList{"ios-2"});
    EXPECT_TRUE(QFileInfo::exists(destination() + "/Pixel/Camera/a.jpg"));

    // A new folder has its own, empty manifest: everything is copied into it in full.
    transport->journal.clear();
    const QString other = path("elsewhere/backup");
    // The new destination has its own empty manifest, so ios-2's file is downloaded again in full.
    run(backup.setDestination(other));
    ASSERT_TRUE(waitUntil([&] { return transport->downloads().size() == 1 && !backup.isRunning(); }));
    EXPECT_EQ(backup.configuration(), (MobileBackupConfiguration{true, other, {"ios-2"}}));
    EXPECT_EQ(readAll(other + "/iPhone/Camera/i.jpg"), "i");
    // The list now reads only from the new folder.
    EXPECT_TRUE(backup.visibleFiles().size() == 1 &&
                backup.visibleFiles().first().path == other + "/iPhone/Camera/i.jpg");
    // The old folder's manifest stays for when it is chosen again.
    EXPECT_TRUE(QFileInfo::exists(backup.manifestFileFor(destination())));
}

}  // namespace
}  // namespace pelmar

// The duplicate finder over the shipped sync core library on a scanned root in a temporary folder,
// driven through its controls and dialogs offscreen. Other devices answer through a scripted request
// (their manifests are made by the same library in their names); the process tests show the request
// crossing to a real device.
#include "test_support/widget_application.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QToolButton>
#include <memory>
#include <stdexcept>

#include "bridge/sync_core_bridge.h"
#include "sync/duplicate_files_screen.h"
#include "sync/sync_root_page_parts.h"
#include "test_support/dialog_queries.h"
#include "test_support/sync_core_scan.h"
#include "test_support/wait_until.h"
#include "widgets/progress_spinner.h"

namespace pelmar {
namespace {

using testing::waitUntil;

const QString kThisPc = QStringLiteral("pc-1");

// Creates the parent folders first so nested paths such as copy/a.jpg can be written in one call;
// the ASSERT ends only this helper, so a failed open in SetUp does not stop SetUp itself.
void writeFile(const QString& path, const QByteArray& content) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

// Gives an empty array when the file cannot be opened, so a missing file simply compares unequal
// to the expected content.
QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Builds a CloudDevice from literals; only the id, display name and status text are filled, and
// the status text is what decides whether the screen asks that device.
CloudDevice device(const char* id, const char* name, const char* status) {
    CloudDevice d;
    d.devicePublicId = QString::fromUtf8(id);
    d.displayName = QString::fromUtf8(name);
    d.onlineStatus = QString::fromUtf8(status);
    return d;
}

// A scanned root "Photos" holding a.jpg and its copy copy/a.jpg, and a file of its own.
class DuplicateFilesScreenTest : public ::testing::Test {
  protected:
    // Each test gets its own library data folder and its own root; the two 2048-byte files of 'a'
    // are the one duplicate group, notes.txt has no twin, and the scan must reach "completed"
    // before any screen is opened.
    void SetUp() override {
        // An empty PELMAR_BIN_DIR stops SetUp here, before a bridge is created.
        const QByteArray binDir = qgetenv("PELMAR_BIN_DIR");
        ASSERT_FALSE(binDir.isEmpty()) << "PELMAR_BIN_DIR names the program folder; ctest sets it";
        bridge = std::make_unique<SyncCoreBridge>(
            SyncCoreBridge::create(support.path(), QString::fromLocal8Bit(binDir)));
        // The scanned folder lives in a temporary directory apart from the library's own data
        // folder, so the library's data and the scanned files never mix.
        folder = elsewhere.filePath("Photos");
        writeFile(folder + "/a.jpg", QByteArray(2048, 'a'));
        writeFile(folder + "/copy/a.jpg", QByteArray(2048, 'a'));
        writeFile(folder + "/notes.txt", "only one");
        root = bridge->registerRoot(folder);
        ASSERT_EQ(testing::scanToTheEnd(*bridge, root.id), "completed");
    }

    // Dialogs are top-level windows, not children of the page, so any left open by a failed test
    // are closed here before the page that opened them is destroyed.
    void TearDown() override {
        for (QWidget* window : QApplication::topLevelWidgets()) {
            if (qobject_cast<QDialog*>(window) != nullptr) {
                window->close();
            }
        }
        page.reset();
    }

    // The page owns the screen; the returned pointer stays valid until the next open() or
    // TearDown, and showing the page at a real size is what makes the isVisibleTo checks
    // meaningful.
    DuplicateFilesScreen* open(QList<CloudDevice> devices, DuplicateFilesScreen::FingerprintRequest request) {
        auto* screen = new DuplicateFilesScreen(*bridge, kThisPc, root, std::move(devices), std::move(request));
        page.reset(screen);
        page->resize(900, 700);
        page->show();
        return screen;
    }

    // Clicks the scan button, then waits until the screen is idle and holds either a result or an
    // error; a stored error fails the test with its own text.
    void scan(DuplicateFilesScreen* screen) {
        page->findChild<QToolButton*>(QStringLiteral("scanDuplicates"))->click();
        ASSERT_TRUE(waitUntil([&] { return !screen->isWorking() && (screen->scanResult() || screen->errorText()); }));
        ASSERT_FALSE(screen->errorText()) << screen->errorText()->toStdString();
    }

    // Waits up to 10 seconds for the cleanup dialog, keeps its question text in lastQuestion for
    // later checks, and then clicks the named button.
    void answer(const QString& button) {
        QDialog* asked = testing::openDialog(QStringLiteral("cleanupDialog"), 10'000);
        ASSERT_NE(asked, nullptr);
        lastQuestion = asked->findChild<QLabel*>(QStringLiteral("dialogText"))->text();
        asked->findChild<QPushButton*>(button)->click();
    }

    // Takes the newest snack bar among the page's direct children, or an empty string when there
    // is none, so callers can wait for the text to become non-empty.
    QString snack() const {
        const auto bars = page->findChildren<SnackBar*>(QString(), Qt::FindDirectChildrenOnly);
        return bars.isEmpty() ? QString() : bars.last()->text();
    }

    // Counts only widgets visible within the page, so labels and rows hidden by the screen's
    // current state are left out.
    template <typename Widget>
    QList<Widget*> visible(const QString& name) const {
        QList<Widget*> shown;
        for (Widget* widget : page->findChildren<Widget*>(name)) {
            if (widget->isVisibleTo(page.get())) {
                shown.append(widget);
            }
        }
        return shown;
    }

    // The rows of one file, by its path, in the group shown first.
    QWidget* fileRow(const QString& key) const {
        // Returns the first visible row whose fileKey property matches, or null; the loop follows
        // child order, so the group laid out first wins.
        for (QWidget* row : visible<QWidget>(QStringLiteral("duplicateFile"))) {
            if (row->property("fileKey").toString() == key) {
                return row;
            }
        }
        return nullptr;
    }

    // Builds keys as device:rootId:path, the same layout whose device prefix manifestBelongsTo
    // checks.
    QString key(const QString& device, const QString& path) const { return device + ":" + root.id + ":" + path; }

    // Members are destroyed in reverse order: the page first, then the bridge, and only after that
    // are both temporary folders removed.
    QTemporaryDir support;
    QTemporaryDir elsewhere;
    std::unique_ptr<SyncCoreBridge> bridge;
    QString folder;
    SyncRootInfo root;
    std::unique_ptr<QWidget> page;
    QString lastQuestion;
};

TEST_F(DuplicateFilesScreenTest, KeepsTheFirstLocalCopyAndTrashesTheMarkedOneAfterAYes) {
    auto* screen = open({}, nullptr);
    // The title is built from the root folder's name.
    EXPECT_EQ(screen->title(), "Duplicates in Photos");
    EXPECT_EQ(visible<QLabel>(QStringLiteral("runScanHint")).size(), 1);
    // Without a way to ask other devices the switch stays off.
    EXPECT_FALSE(page->findChild<QCheckBox*>(QStringLiteral("includePeers"))->isEnabled());

    // One group of two 2048-byte files shows as 2.0 KB reclaimable, which is the size of the
    // single copy that would be removed.
    ASSERT_NO_FATAL_FAILURE(scan(screen));
    EXPECT_EQ(visible<QLabel>(QStringLiteral("duplicateSummary"))[0]->text(),
              "1 groups | 2 files | 2.0 KB potentially reclaimable");
    ASSERT_EQ(screen->scanResult()->groups.size(), 1);
    const QString group = screen->scanResult()->groups[0].id;
    // The first local copy, a.jpg, is picked as the original, and the copy in copy/ is the only
    // file marked for removal.
    EXPECT_EQ(screen->originals().value(group), key(kThisPc, "a.jpg"));
    EXPECT_EQ(screen->removals().value(group), (QSet<QString>{key(kThisPc, "copy/a.jpg")}));
    EXPECT_EQ(visible<QLabel>(QStringLiteral("groupHeading"))[0]->text(), "2 exact copies | 2.0 KB each");
    EXPECT_EQ(fileRow(key(kThisPc, "a.jpg"))->findChild<QLabel*>(QStringLiteral("keepLabel"))->text(), "Keep");
    EXPECT_EQ(fileRow(key(kThisPc, "a.jpg"))->findChild<QLabel*>(QStringLiteral("fileOwner"))->text(),
              "Photos | This device");
    EXPECT_TRUE(fileRow(key(kThisPc, "copy/a.jpg"))->findChild<QCheckBox*>(QStringLiteral("removeMark"))->isChecked());

    // Cancelling moves nothing.
    visible<QPushButton>(QStringLiteral("reviewCleanup"))[0]->click();
    // Cancel is pressed first so the test can read the question and confirm that the copy is still
    // there afterwards.
    ASSERT_NO_FATAL_FAILURE(answer(QStringLiteral("dialogCancel")));
    EXPECT_EQ(lastQuestion,
              "1 file(s) will be rechecked and moved to Pelmar Trash. The selected original will remain unchanged.");
    EXPECT_TRUE(QFile::exists(folder + "/copy/a.jpg"));

    visible<QPushButton>(QStringLiteral("reviewCleanup"))[0]->click();
    ASSERT_NO_FATAL_FAILURE(answer(QStringLiteral("confirm")));
    // The snack bar and the idle state are both awaited, because the cleanup is followed by a
    // rescan.
    ASSERT_TRUE(waitUntil([&] { return !snack().isEmpty() && !screen->isWorking(); }));
    EXPECT_EQ(snack(), "Moved 1 file(s) to trash.");
    EXPECT_FALSE(QFile::exists(folder + "/copy/a.jpg"));
    EXPECT_EQ(readFile(folder + "/a.jpg"), QByteArray(2048, 'a'));
    QStringList trashed;
    // The trash records each moved file by its path relative to the root.
    for (const TrashItemInfo& item : bridge->listTrash(root.id)) {
        trashed.append(item.originalRelativePath);
    }
    EXPECT_EQ(trashed, (QStringList{"copy/a.jpg"}));
    // The rescan that followed finds nothing left.
    EXPECT_TRUE(screen->scanResult()->groups.isEmpty());
    EXPECT_EQ(visible<QLabel>(QStringLiteral("noDuplicates"))[0]->text(), "No exact duplicates found");
}

TEST_F(DuplicateFilesScreenTest, ACopyEditedAfterTheScanStaysAndIsCountedAsChanged) {
    auto* screen = open({}, nullptr);
    ASSERT_NO_FATAL_FAILURE(scan(screen));
    // The new content has the same 2048-byte size, so only a recheck of the content can tell that
    // the copy changed after the scan.
    writeFile(folder + "/copy/a.jpg", QByteArray(2048, 'b'));

    visible<QPushButton>(QStringLiteral("reviewCleanup"))[0]->click();
    ASSERT_NO_FATAL_FAILURE(answer(QStringLiteral("confirm")));
    ASSERT_TRUE(waitUntil([&] { return !snack().isEmpty() && !screen->isWorking(); }));
    // The changed copy is counted as changed or failed rather than moved, and it keeps its new
    // bytes.
    EXPECT_EQ(snack(), "Moved 0 file(s) to trash; 1 changed or failed.");
    EXPECT_EQ(readFile(folder + "/copy/a.jpg"), QByteArray(2048, 'b'));
    EXPECT_TRUE(bridge->listTrash(root.id).isEmpty());
}

// The original is the user's choice: a marked copy chosen as the original is unmarked, the former
// original becomes an ordinary row, and with nothing marked there is nothing to clean up.
TEST_F(DuplicateFilesScreenTest, ChoosingAnotherOriginalUnmarksIt) {
    auto* screen = open({}, nullptr);
    ASSERT_NO_FATAL_FAILURE(scan(screen));
    const QString group = screen->scanResult()->groups[0].id;
    // Choosing copy/a.jpg as the original takes it out of the removal set, which leaves the group
    // with nothing marked.
    fileRow(key(kThisPc, "copy/a.jpg"))->findChild<QToolButton*>(QStringLiteral("originalChoice"))->click();
    EXPECT_EQ(screen->originals().value(group), key(kThisPc, "copy/a.jpg"));
    EXPECT_TRUE(screen->removals().value(group).isEmpty());
    auto* former = fileRow(key(kThisPc, "a.jpg"))->findChild<QCheckBox*>(QStringLiteral("removeMark"));
    ASSERT_NE(former, nullptr);
    EXPECT_FALSE(former->isChecked());
    // With nothing marked in any group, the review button stays disabled.
    EXPECT_FALSE(visible<QPushButton>(QStringLiteral("reviewCleanup"))[0]->isEnabled());

    // Ticking the former original puts it in the removal set and enables cleanup again.
    former->click();
    EXPECT_EQ(screen->removals().value(group), (QSet<QString>{key(kThisPc, "a.jpg")}));
    EXPECT_TRUE(visible<QPushButton>(QStringLiteral("reviewCleanup"))[0]->isEnabled());
}

// Only online devices other than this PC are asked, one after the other, each named while it is
// asked. A device that cannot answer, or whose reply speaks for files that are not its own (this
// PC's above all), is not compared, and the summary says so; its reply never reaches the scan.
TEST_F(DuplicateFilesScreenTest, DevicesThatCannotBeComparedAreNamedAndLeftOut) {
    // honest is a real manifest made in phone-b's name; posingAsThisPc holds keys of pc-1;
    // foreignKeys claims to come from phone-f but still carries pc-1's keys.
    const QJsonObject honest = bridge->duplicateFingerprintManifest(QStringLiteral("phone-b"), root.id);
    QJsonObject posingAsThisPc = bridge->duplicateFingerprintManifest(kThisPc, root.id);
    QJsonObject foreignKeys = posingAsThisPc;
    foreignKeys.insert(QStringLiteral("deviceId"), QStringLiteral("phone-f"));
    const QMap<QString, QJsonObject> replies = {
        {QStringLiteral("phone-b"), honest},
        {QStringLiteral("phone-e"), posingAsThisPc},
        {QStringLiteral("phone-f"), foreignKeys},
    };
    // pc-1 is this PC itself, tablet-c is offline, and laptop-d has status "lan" but no scripted
    // reply, so asking it throws.
    const QList<CloudDevice> devices = {
        device("pc-1", "This PC", "online"),      device("phone-b", "Phone B", "online"),
        device("tablet-c", "Tablet C", "offline"), device("laptop-d", "Laptop D", "lan"),
        device("phone-e", "Phone E", "online"),   device("phone-f", "Phone F", "online"),
    };
    QStringList asked;
    DuplicateFilesScreen* screen = nullptr;
    // Each call records the device together with the name the screen shows as being asked at that
    // moment. screen is captured by reference and set just below, before any scan can call it.
    // Devices without a reply throw.
    auto request = [&](QString deviceId, QString rootId) -> QCoro::Task<QJsonObject> {
        asked.append(deviceId + "@" + screen->asking().value_or("-"));
        EXPECT_EQ(rootId, root.id);
        if (!replies.contains(deviceId)) {
            throw std::runtime_error("The device did not answer.");
        }
        co_return replies.value(deviceId);
    };
    screen = open(devices, request);

    // With the switch off nothing is asked.
    ASSERT_NO_FATAL_FAILURE(scan(screen));
    EXPECT_TRUE(asked.isEmpty());
    EXPECT_EQ(screen->scanResult()->groups.size(), 1);

    page->findChild<QCheckBox*>(QStringLiteral("includePeers"))->click();
    ASSERT_TRUE(screen->includePeers());
    ASSERT_NO_FATAL_FAILURE(scan(screen));
    // Asking follows the list order; pc-1 and the offline tablet are skipped, while the "lan"
    // device is still asked.
    EXPECT_EQ(asked, (QStringList{"phone-b@Phone B", "laptop-d@Laptop D", "phone-e@Phone E", "phone-f@Phone F"}));
    // Laptop D failed by throwing; Phone E and Phone F replied with keys that are not their own.
    EXPECT_EQ(screen->notCompared(), (QStringList{"Laptop D", "Phone E", "Phone F"}));
    EXPECT_EQ(visible<QLabel>(QStringLiteral("notCompared"))[0]->text(), "Not compared: Laptop D, Phone E, Phone F");

    // Phone B's copies join the groups as remote copies; nothing else came in, and nothing remote
    // counts as this PC's.
    int remote = 0;
    for (const DuplicateGroupInfo& group : screen->scanResult()->groups) {
        for (const DuplicateFileInfo& file : group.files) {
            if (file.isLocal) {
                EXPECT_EQ(file.deviceId, kThisPc);
                continue;
            }
            ++remote;
            EXPECT_EQ(file.deviceId, "phone-b");
            QWidget* row = fileRow(file.fileKey);
            ASSERT_NE(row, nullptr);
            auto* choice = row->findChild<QToolButton*>(QStringLiteral("originalChoice"));
            EXPECT_FALSE(choice->isEnabled());
            EXPECT_EQ(choice->toolTip(), "Remote copy");
            EXPECT_EQ(row->findChild<QLabel*>(QStringLiteral("remoteHint"))->toolTip(),
                      "Review and remove on the owning device");
            EXPECT_TRUE(row->findChild<QLabel*>(QStringLiteral("fileOwner"))->text().endsWith(" | phone-b"));
        }
    }
    // Phone B's manifest covers the same root, so each of its three files lands in a group as a
    // remote copy.
    EXPECT_EQ(remote, 3);  // a.jpg, copy/a.jpg and notes.txt on Phone B
    // notes.txt: one local copy, the rest remote: an original, nothing to remove.
    for (const DuplicateGroupInfo& group : screen->scanResult()->groups) {
        // Only the notes.txt group has two files, one local and one on Phone B; the a.jpg group
        // has four.
        if (group.files.size() == 2) {
            EXPECT_EQ(screen->originals().value(group.id), key(kThisPc, "notes.txt"));
            EXPECT_TRUE(screen->removals().value(group.id).isEmpty());
        }
    }
}

// Each case is a reply checked against phone-b; a reply belongs only when it names phone-b, has a
// file list, and every key carries phone-b's prefix.
TEST(DuplicateManifestTest, AReplyBelongsToTheAskedDeviceOnlyWhenEveryKeyIsItsOwn) {
    const auto manifest = [](const char* device, QStringList keys) {
        QJsonArray files;
        for (const QString& key : keys) {
            files.append(QJsonObject{{"fileKey", key}});
        }
        return QJsonObject{{"deviceId", QString::fromUtf8(device)}, {"files", files}};
    };
    const struct {
        const char* name;
        QJsonObject reply;
        bool belongs;
    } cases[] = {
        {"its own keys", manifest("phone-b", {"phone-b:r:a.jpg", "phone-b:r:b.jpg"}), true},
        {"no files", manifest("phone-b", {}), true},
        {"names another device", manifest("pc-1", {"pc-1:r:a.jpg"}), false},
        {"one key of another device", manifest("phone-b", {"phone-b:r:a.jpg", "pc-1:r:b.jpg"}), false},
        {"a key that only starts like the id", manifest("phone-b", {"phone-bx:r:a.jpg"}), false},
        {"no file list", QJsonObject{{"deviceId", "phone-b"}}, false},
        {"an empty object", QJsonObject(), false},
    };
    // The case name is added to each failure message, so a failing row can be identified.
    for (const auto& c : cases) {
        EXPECT_EQ(DuplicateFilesScreen::manifestBelongsTo(c.reply, QStringLiteral("phone-b")), c.belongs) << c.name;
    }
}

}  // namespace
}  // namespace pelmar

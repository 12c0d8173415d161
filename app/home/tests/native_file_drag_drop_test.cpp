// Dragging entries out and dropping files in, apart from the window: the formats files are announced
// under, the contents of a drag (local items, a selection, another device's file and folder, staged on
// this PC), hostile names from another device, names of dropped copies, and uploads of drops to another
// device through a stand-in that serves a local folder with the peer service's three calls.
#include "test_support/widget_application.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QDirIterator>
#include <QDropEvent>
#include <QFile>
#include <QLabel>
#include <QMimeData>
#include <QTemporaryDir>
#include <QTest>
#include <chrono>
#include <filesystem>

#include "home/native_file_drag_drop.h"
#include "home/native_file_transfer.h"
#include "test_support/task_outcome.h"

namespace pelmar {
namespace {

using testing::run;

// Missing parent folders are created first, so a test can write a deep path in one call; a file
// that cannot be opened fails through ASSERT, which returns from this helper only.
void write(const QString& path, const QByteArray& contents) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(contents);
}

QByteArray read(const QString& path) {
    QFile file(path);
    // A file that cannot be opened reads as "<missing>", so a comparison with expected contents
    // fails with a readable value.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Every file below a folder, relative and sorted.
QStringList filesBelow(const QString& folder) {
    QStringList files;
    // Folders themselves are not listed, so an empty folder leaves no trace in the result;
    // QDir::Hidden keeps dotfiles in it.
    QDirIterator walk(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        // Paths are made relative to the folder, so results can be compared whatever temporary
        // path the folder has.
        files.append(QDir(folder).relativeFilePath(walk.next()));
    }
    files.sort();
    return files;
}

// Another device's shared root, served from a local folder through the peer service's three calls.
class LocalFolderTransfers : public RemoteFileTransfers {
  public:
    explicit LocalFolderTransfers(QString root, QString cache)
        : m_root(std::move(root)), m_cache(std::move(cache)) {}

    // When a test sets `listing`, every call returns it unchanged, whatever path is asked.
    // Otherwise the folder under m_root is walked, and each relativePath is relative to m_root
    // rather than to the listed path: listing "Photos" recursively gives "Photos/2024/a.jpg", not
    // "2024/a.jpg".
    QCoro::Task<QList<RemoteEntry>> listEntries(QString path, QString, bool recursive, QString) override {
        ++listings;
        if (listing) {
            co_return *listing;
        }
        QList<RemoteEntry> entries;
        QDirIterator walk(QDir(m_root).filePath(path), QDir::AllEntries | QDir::NoDotAndDotDot,
                          recursive ? QDirIterator::Subdirectories : QDirIterator::NoIteratorFlags);
        while (walk.hasNext()) {
            const QFileInfo info(walk.next());
            RemoteEntry entry;
            entry.relativePath = QDir(m_root).relativeFilePath(info.absoluteFilePath());
            entry.name = info.fileName();
            entry.entryType = info.isDir() ? RemoteEntryType::directory : RemoteEntryType::file;
            entry.size = info.size();
            entries.append(entry);
        }
        co_return entries;
    }
    // The first download is saved as "1" in the cache folder, the second as "2", and so on. The
    // old file is removed first because QFile::copy does not overwrite an existing file. A source
    // that does not exist throws, so the caller's task fails.
    QCoro::Task<QString> download(RemoteEntry entry, QString, QString) override {
        downloads.append(entry.relativePath);
        // The download cache names files by a counter, as a real cache would by a key.
        const QString local = QDir(m_cache).filePath(QString::number(downloads.size()));
        QFile::remove(local);
        if (!QFile::copy(QDir(m_root).filePath(entry.relativePath), local)) {
            throw std::runtime_error("no such file on the other device");
        }
        co_return local;
    }
    // The call is recorded before the checks and before the failUploads throw, so a refused upload
    // still appears in uploads and uploadedFrom. The target's folders are created first, which
    // keeps the dropped tree's shape under the root.
    QCoro::Task<> upload(qint64 dateTakenMs, QString fileName, QString localPath, QString deviceId,
                         QString relativeDirectory, QString rootId) override {
        uploads.append({relativeDirectory, fileName});
        uploadedFrom.append(localPath);
        EXPECT_EQ(deviceId, QStringLiteral("phone-1"));
        EXPECT_EQ(rootId, QStringLiteral("root-1"));
        EXPECT_GT(dateTakenMs, 0);
        if (failUploads) {
            throw std::runtime_error("The other device refused the upload.");
        }
        const QString target = QDir(QDir(m_root).filePath(relativeDirectory)).filePath(fileName);
        QDir().mkpath(QFileInfo(target).path());
        QFile::copy(localPath, target);
        co_return;
    }

    // When set, this replaces the real walk for every listEntries call; `listings` still counts
    // each call.
    std::optional<QList<RemoteEntry>> listing;
    int listings = 0;
    QStringList downloads;
    // Pairs of (relativeDirectory, fileName) in call order; a test that cannot rely on the order
    // sorts them before comparing.
    QList<std::pair<QString, QString>> uploads;
    QStringList uploadedFrom;
    bool failUploads = false;

  private:
    QString m_root;
    QString m_cache;
};

// The name is the last path segment, so "Shots/photo.JPG" gives "photo.JPG"; a test that wants a
// name that does not match its path overwrites entry.name afterwards.
RemoteEntry remote(const QString& relativePath, bool directory) {
    RemoteEntry entry;
    entry.relativePath = relativePath;
    entry.name = relativePath.section(QLatin1Char('/'), -1);
    entry.entryType = directory ? RemoteEntryType::directory : RemoteEntryType::file;
    return entry;
}

class DragDropTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // There are four separate folders: temporary stands in for the system's temporary folder,
        // device is the other device's shared root, cache receives LocalFolderTransfers'
        // downloads, and local holds this PC's own files.
        ASSERT_TRUE(temporary.isValid() && device.isValid() && cache.isValid() && local.isValid());
        // Staging goes to the system's temporary folder: here one of the test's own.
        previousTemp = qgetenv("TMPDIR");
        qputenv("TMPDIR", temporary.path().toLocal8Bit());
    }
    void TearDown() override { qputenv("TMPDIR", previousTemp); }

    QTemporaryDir temporary;
    QTemporaryDir device;
    QTemporaryDir cache;
    QTemporaryDir local;
    QByteArray previousTemp;
    // transfers is declared after the QTemporaryDirs, and members are initialized in declaration
    // order, so device and cache already hold their paths when it is built.
    LocalFolderTransfers transfers{device.path(), cache.path()};

    // The ids here are the ones LocalFolderTransfers::upload expects, so items built this way pass
    // its checks.
    DragItem remoteItem(const RemoteEntry& entry) {
        DragItem item;
        item.transfers = &transfers;
        item.deviceId = QStringLiteral("phone-1");
        item.rootId = QStringLiteral("root-1");
        item.entry = entry;
        return item;
    }
};

// Case is ignored, as the "JPG" and "MKV" rows show. Kinds without a Windows clipboard name have
// an empty windowsName. A name with no extension, and one ending in ".gz", both fall back to
// "web:unknown" with no MIME type.
TEST(VirtualFileFormatTest, KindsFollowTheExtensionCaseIgnored) {
    const struct {
        const char* name;
        const char* windowsName;
        const char* firstIdentifier;
        const char* mime;
    } cases[] = {
        {"photo.JPG", "JFIF", "public.jpeg", "image/jpeg"},
        {"a.jpeg", "JFIF", "public.jpeg", "image/jpeg"},
        {"shot.png", "PNG", "public.png", "image/png"},
        {"x.gif", "GIF", "com.compuserve.gif", "image/gif"},
        {"clip.MKV", "", "org.matroska.mkv", "video/x-matroska"},
        {"server.log", "", "public.utf8-plain-text", "text/plain"},
        {"deck.pptx", "", "org.openxmlformats.presentationml.presentation",
         "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
        {"setup.exe", "", "com.microsoft.windows-executable", "application/x-msdownload"},
        {"README", "", "web:unknown", ""},
        {"archive.tar.gz", "", "web:unknown", ""},
    };
    for (const auto& c : cases) {
        const VirtualFileFormat format = formatFor(QLatin1String(c.name));
        EXPECT_EQ(format.windowsName, QLatin1String(c.windowsName)) << c.name;
        EXPECT_EQ(format.typeIdentifiers.value(0), QLatin1String(c.firstIdentifier)) << c.name;
        EXPECT_EQ(format.mimeType, QLatin1String(c.mime)) << c.name;
    }
    // A kind can carry several identifiers; the table above checks only the first of them.
    EXPECT_EQ(formatFor("notes.txt").typeIdentifiers,
              (QStringList{"public.utf8-plain-text", "public.plain-text"}));
    // Every kind but the generic one has a MIME type.
    EXPECT_EQ(knownFileMimeTypes().size(), 31);
}

// The number goes before the last extension, so "archive.tar.gz" becomes "archive.tar (1).gz". A
// name whose only dot leads, such as ".gitignore", gets its number at the end, like a name with no
// extension.
TEST(DropNamesTest, NumberedNamesAndRemoteJoins) {
    const std::pair<const char*, const char*> numbered[] = {
        {"report.pdf", "report (1).pdf"},
        {"archive.tar.gz", "archive.tar (1).gz"},
        {".gitignore", ".gitignore (1)"},
        {"name", "name (1)"},
    };
    for (const auto& [name, first] : numbered) {
        EXPECT_EQ(numberedName(QLatin1String(name), 1), QLatin1String(first)) << name;
    }
    // Backslashes count as separators, and empty parts and extra slashes are dropped, so the three
    // parts join to "backup/Photos/2024".
    EXPECT_EQ(joinRemotePath({"backup/", "", "\\Photos\\2024/"}), QStringLiteral("backup/Photos/2024"));
    EXPECT_EQ(joinRemotePath({"", "Photos"}), QStringLiteral("Photos"));
    // "//" contains no path component, so nameOf has no name to return and throws.
    EXPECT_THROW(nameOf(QStringLiteral("//")), DropError);
    for (const char* bad : {"", ".", "..", "a/b"}) {
        EXPECT_FALSE(isSingleComponentName(QLatin1String(bad))) << bad;
    }
    // A name with an embedded NUL character is not a single component either.
    EXPECT_FALSE(isSingleComponentName(QStringLiteral("a") + QChar(0)));
}

TEST_F(DragDropTest, CopiesKeepCaseAndRefuseAFolderIntoItselfEvenThroughALink) {
    QDir(local.path()).mkpath(QStringLiteral("data/Photos/2024"));
    QDir(local.path()).mkpath(QStringLiteral("data/photos"));
    write(local.path() + QStringLiteral("/data/Photos/2024/a.jpg"), "a");
    const QString photos = local.path() + QStringLiteral("/data/Photos");
    // Photos into photos is a copy: the names differ on this file system.
    const QString copied = copyDroppedPathToDirectory(photos, local.path() + QStringLiteral("/data/photos"));
    EXPECT_EQ(copied, local.path() + QStringLiteral("/data/photos/Photos"));
    EXPECT_EQ(read(copied + QStringLiteral("/2024/a.jpg")), QByteArray("a"));
    // Into itself, below itself, or below itself reached through a link: refused, nothing made.
    ::symlink(QFile::encodeName(photos + QStringLiteral("/2024")).constData(),
              QFile::encodeName(local.path() + QStringLiteral("/data/shortcut")).constData());
    for (const QString& target :
         {photos, photos + QStringLiteral("/2024"), local.path() + QStringLiteral("/data/shortcut")}) {
        try {
            copyDroppedPathToDirectory(photos, target);
            // This line runs only if no exception was thrown, so a copy that should have been
            // refused fails the test.
            ADD_FAILURE() << target.toStdString();
        } catch (const DropError& error) {
            EXPECT_STREQ(error.what(), "A folder cannot be copied into itself.");
        }
    }
    // The source tree still holds just its one file, so none of the refused copies created
    // anything inside it.
    EXPECT_EQ(filesBelow(photos), QStringList{QStringLiteral("2024/a.jpg")});
    // Dropped contents without a usable name become dropped-file, then dropped-file (1).
    EXPECT_EQ(QFileInfo(writeDroppedStreamToDirectory("  ", "x", local.path())).fileName(),
              QStringLiteral("dropped-file"));
    // The first call already made "dropped-file", so this one is numbered; a name of only spaces
    // was treated the same as an empty one.
    EXPECT_EQ(QFileInfo(writeDroppedStreamToDirectory("", "y", local.path())).fileName(),
              QStringLiteral("dropped-file (1)"));
}

TEST_F(DragDropTest, DragContentsHoldEachItemOnceWithRemoteEntriesStagedHere) {
    write(local.path() + QStringLiteral("/a.txt"), "a");
    write(local.path() + QStringLiteral("/b.txt"), "b");
    write(device.path() + QStringLiteral("/Photos/2024/a.jpg"), "jpeg a");
    write(device.path() + QStringLiteral("/Photos/b.jpg"), "jpeg b");
    QDir(device.path()).mkpath(QStringLiteral("Photos/empty"));
    write(device.path() + QStringLiteral("/Shots/photo.JPG"), "remote jpeg");

    // Local items, one of them twice: each once, as file URLs with their keys.
    const DragItem a{local.path() + QStringLiteral("/a.txt")};
    const DragItem b{local.path() + QStringLiteral("/b.txt")};
    // a is given twice, but the URLs and item keys each list it once, in the order first seen. A
    // local item's key is its path, and no download happens for it.
    std::unique_ptr<QMimeData> selection(run(dragMimeData({a, b, a}, temporary.path())));
    EXPECT_EQ(selection->urls(),
              (QList<QUrl>{QUrl::fromLocalFile(*a.localPath), QUrl::fromLocalFile(*b.localPath)}));
    EXPECT_EQ(selection->data(kItemKeysMimeType), (*a.localPath + "\n" + *b.localPath).toUtf8());
    EXPECT_TRUE(transfers.downloads.isEmpty());

    // Another device's file: fetched, staged under its own name in a new staging folder, offered as
    // a file and as its kind.
    std::unique_ptr<QMimeData> file(
        run(dragMimeData({remoteItem(remote("Shots/photo.JPG", false))}, temporary.path())));
    ASSERT_EQ(file->urls().size(), 1);
    const QString staged = file->urls().first().toLocalFile();
    EXPECT_EQ(QFileInfo(staged).fileName(), QStringLiteral("photo.JPG"));
    // Every drag stages into a new folder whose name starts with "pelmar-drag-" and ends with "-"
    // plus the item's name; the file inside keeps its name with its case.
    EXPECT_TRUE(QFileInfo(staged).path().section('/', -1).startsWith(QStringLiteral("pelmar-drag-")));
    EXPECT_TRUE(QFileInfo(staged).path().endsWith(QStringLiteral("-photo.JPG")));
    EXPECT_EQ(read(staged), QByteArray("remote jpeg"));
    // The ".JPG" name maps to image/jpeg, so the staged bytes are also offered under that MIME
    // type. The item key joins device, root and path with colons.
    EXPECT_EQ(file->data("image/jpeg"), QByteArray("remote jpeg"));
    EXPECT_EQ(file->data(kItemKeysMimeType), QByteArray("phone-1:root-1:Shots/photo.JPG"));

    // Another device's folder: downloaded whole, tree kept, empty folders left out; a second drag makes
    // a second staging folder.
    std::unique_ptr<QMimeData> folder(
        run(dragMimeData({remoteItem(remote("Photos", true))}, temporary.path())));
    ASSERT_EQ(folder->urls().size(), 1);
    const QString stagedFolder = folder->urls().first().toLocalFile();
    EXPECT_EQ(QFileInfo(stagedFolder).fileName(), QStringLiteral("Photos"));
    // Only files are downloaded, so the staged tree keeps "2024/a.jpg" and "b.jpg" but not the
    // empty folder.
    EXPECT_EQ(filesBelow(stagedFolder), (QStringList{"2024/a.jpg", "b.jpg"}));
    EXPECT_EQ(read(stagedFolder + QStringLiteral("/2024/a.jpg")), QByteArray("jpeg a"));
    EXPECT_FALSE(QFileInfo::exists(stagedFolder + QStringLiteral("/empty")));
    std::unique_ptr<QMimeData> again(
        run(dragMimeData({remoteItem(remote("Photos", true))}, temporary.path())));
    // A repeated drag of the same folder stages again instead of reusing the earlier copy, and the
    // earlier copy stays.
    EXPECT_NE(again->urls().first().toLocalFile(), stagedFolder);
    EXPECT_TRUE(QFileInfo::exists(stagedFolder));

    // Staging folders older than a day go at the next drag; newer ones stay.
    const QString old = QFileInfo(stagedFolder).path();
    // The first staging folder is dated 49 hours back. The drag below carries only a local item,
    // yet it still removes that folder, while the folder staged moments ago stays.
    std::filesystem::last_write_time(old.toStdString(),
                                     std::filesystem::file_time_type::clock::now() - std::chrono::hours(49));
    std::unique_ptr<QMimeData> later(run(dragMimeData({a}, temporary.path())));
    EXPECT_FALSE(QFileInfo::exists(old));
    EXPECT_TRUE(QFileInfo::exists(again->urls().first().toLocalFile()));
}

TEST_F(DragDropTest, AnotherDevicesNamesThatLeaveTheStagingFolderFailTheDrag) {
    write(device.path() + QStringLiteral("/Photos/ok.jpg"), "ok");
    write(device.path() + QStringLiteral("/Photos/x"), "x");
    const struct {
        const char* label;
        std::optional<QList<RemoteEntry>> listing;
        RemoteEntry dragged;
    } cases[] = {
        {"a parent reference", QList<RemoteEntry>{remote("Photos/ok.jpg", false), remote("../x", false)},
         remote("Photos", true)},
        {"an absolute path", QList<RemoteEntry>{remote("/etc/x", false)}, remote("Photos", true)},
        {"a climb inside the path", QList<RemoteEntry>{remote("Photos/a/../../x", false)},
         remote("Photos", true)},
        {"a name with a slash", std::nullopt,
         [] {
             RemoteEntry entry = remote("Photos/x", false);
             entry.name = QStringLiteral("../x");
             return entry;
         }()},
        {"a dot-dot name", std::nullopt,
         [] {
             RemoteEntry entry = remote("Photos", true);
             entry.name = QStringLiteral("..");
             return entry;
         }()},
    };
    // Staging below a folder of its own, so that anything written beside it would show.
    const QString staging = temporary.path() + QStringLiteral("/staging");
    for (const auto& c : cases) {
        // The listing is reset for each case, so the last two cases go back to walking the real
        // folder.
        transfers.listing = c.listing;
        // Downloads are cleared so each case is judged only by its own calls.
        transfers.downloads.clear();
        EXPECT_THROW(run(dragMimeData({remoteItem(c.dragged)}, staging)), DropError) << c.label;
        EXPECT_TRUE(transfers.downloads.isEmpty()) << c.label;
    }
    // Nothing landed beside or above the staging folders.
    QStringList outside;
    // Failed drags may leave their pelmar-drag- folders behind; only other entries beside them
    // count as escapes.
    for (const QFileInfo& info : QDir(staging).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot)) {
        if (!info.fileName().startsWith(QStringLiteral("pelmar-drag-"))) {
            outside.append(info.fileName());
        }
    }
    EXPECT_TRUE(outside.isEmpty()) << outside.join(',').toStdString();
    // The temporary folder holds nothing but staging, so nothing was written above it either.
    EXPECT_EQ(QDir(temporary.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("staging")});
}

TEST_F(DragDropTest, DropsOnAnotherDevicesFolderUploadIntoTheTreeAndLeaveNoStagedFile) {
    write(local.path() + QStringLiteral("/Photos/2024/a.jpg"), "a");
    write(local.path() + QStringLiteral("/Photos/b.jpg"), "b");
    ::symlink("/etc/hostname",
              QFile::encodeName(local.path() + QStringLiteral("/Photos/link.jpg")).constData());
    int uploaded = 0;
    QStringList errors;
    auto* child = new QLabel(QStringLiteral("folder"));
    // In order: the transfers, the device and root ids that upload() checks, the target directory
    // "backup" under the root, the label, a child widget, a callback run once per finished drop,
    // and a callback given the error text of a failed drop.
    RemoteUploadDropRegion region(
        &transfers, QStringLiteral("phone-1"), QStringLiteral("root-1"), QStringLiteral("backup"),
        QStringLiteral("Drop files here"), child, [&] { ++uploaded; },
        [&](QString message) { errors.append(message); }, true);
    region.resize(200, 100);
    region.show();
    // A drop reaches the region the drag entered, as a real drag's does.
    const auto dropData = [&](QMimeData* data) {
        QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&region, &enter);
        QDropEvent event(QPointF(5, 5), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&region, &event);
    };
    QMimeData folder;
    folder.setUrls({QUrl::fromLocalFile(local.path() + QStringLiteral("/Photos"))});
    dropData(&folder);
    // One drop of two files calls the success callback once, so uploaded reaches 1, not 2.
    ASSERT_TRUE(QTest::qWaitFor([&] { return uploaded == 1; }, 10'000));
    // The order of the uploads is not fixed, so they are sorted first; the dropped folder's own
    // name is kept under "backup".
    std::sort(transfers.uploads.begin(), transfers.uploads.end());
    EXPECT_EQ(transfers.uploads, (QList<std::pair<QString, QString>>{{"backup/Photos", "b.jpg"},
                                                                     {"backup/Photos/2024", "a.jpg"}}));

    // Contents without a file: staged in a file of their own for the upload, removed after it, also
    // when the upload fails.
    QMimeData contents;
    // Raw bytes without a URL or a name are uploaded as "dropped-file" into the target directory.
    contents.setData("image/png", "png bytes");
    transfers.uploads.clear();
    dropData(&contents);
    ASSERT_TRUE(QTest::qWaitFor([&] { return uploaded == 2; }, 10'000));
    EXPECT_EQ(transfers.uploads, (QList<std::pair<QString, QString>>{{"backup", "dropped-file"}}));
    EXPECT_EQ(read(device.path() + QStringLiteral("/backup/dropped-file")), QByteArray("png bytes"));
    transfers.failUploads = true;
    dropData(&contents);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !errors.isEmpty(); }, 10'000));
    // The error callback receives the text of the exception thrown by upload(), and the success
    // count stays at 2.
    EXPECT_EQ(errors, QStringList{QStringLiteral("The other device refused the upload.")});
    EXPECT_EQ(uploaded, 2);
    // Files staged for a drop are looked for in temporary because SetUp pointed TMPDIR there.
    EXPECT_TRUE(
        QDir(temporary.path()).entryList({QStringLiteral("pelmar-drop-*")}, QDir::AllEntries).isEmpty());

    // Without a device the region takes nothing.
    RemoteUploadDropRegion nowhere(
        &transfers, std::nullopt, QStringLiteral("root-1"), QString(), QStringLiteral("Drop files here"),
        new QLabel, [] {}, [](QString) {}, true);
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &folder, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&nowhere, &enter);
    // With no device id the drag enter is refused, so a real drag would never get to drop here.
    EXPECT_FALSE(enter.isAccepted());
}

}  // namespace
}  // namespace pelmar

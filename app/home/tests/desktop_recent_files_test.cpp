// The recent files: which paths count as the application's own, the stored list and its limits,
// whole-file replacement and concurrent writers, the files shown per root and their short dates.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <thread>

#include "home/desktop_home_values.h"
#include "home/desktop_recent_file_store.h"

namespace pelmar {
namespace {

// Fixture for the recent-files tests: each test gets a fresh temporary folder, and every helper
// builds a new store over "<temp>/support", so what one store wrote is only seen by the next one
// through the file on disk.
class RecentFilesTest : public ::testing::Test {
  protected:
    // The temporary folder must exist; without it every path below would point into nothing and
    // the tests would fail for unrelated reasons.
    void SetUp() override { ASSERT_TRUE(folder.isValid()); }

    // Each call constructs a new DesktopRecentFileStore whose path callback always answers the
    // same support folder. Consecutive store() calls in one test therefore read back one another's
    // records, as separate windows would.
    DesktopRecentFileStore store() const {
        const QString path = folder.path() + QStringLiteral("/support");
        return DesktopRecentFileStore([path] { return path; });
    }
    // Reads the stored JSON directly, bypassing load()'s filtering. A missing file gives an empty
    // array, and so does text that is not a JSON array, because QJsonDocument::array() returns an
    // empty array for any other document.
    QJsonArray stored() const {
        QFile file(store().filePath());
        if (!file.open(QIODevice::ReadOnly)) {
            return {};
        }
        return QJsonDocument::fromJson(file.readAll()).array();
    }
    // Creates the support folder first, because the store may not have written anything yet. It
    // then writes the raw bytes, so a test can plant malformed content. Opening WriteOnly
    // truncates any earlier content.
    void writeStored(const QByteArray& text) const {
        QDir().mkpath(folder.path() + QStringLiteral("/support"));
        QFile file(store().filePath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    }
    // Goes through load(), so the result already reflects the store's skipping, de-duplication and
    // newest-first order, unlike stored().
    QStringList loadedPaths() const {
        QStringList paths;
        for (const DesktopRecentFileRecord& record : store().load()) {
            paths.append(record.path);
        }
        return paths;
    }

    // QTemporaryDir removes the folder and everything the store wrote when the fixture is
    // destroyed.
    QTemporaryDir folder;
};

// The cases show the matching rules. Case is ignored (".Pelmar-Trash", "PELMAR-HISTORY").
// Backslash-separated Windows paths are split too. The name must be a whole path segment, so
// "pelmar-history2", ".pelmarx" and "my.pelmar" do not count. The last segment counts as well, as
// in "/data/PELMAR-HISTORY".
TEST(PelmarInternalPathTest, HidesTheApplicationsOwnFoldersOnly) {
    const std::pair<const char*, bool> cases[] = {
        {"/data/.pelmar/x.txt", true},
        {"/data/.Pelmar-Trash/x.txt", true},
        {"C:\\data\\.pelmar-incoming\\x.txt", true},
        {"/data/pelmar-history/x.txt", true},
        {"/data/PELMAR-HISTORY", true},
        {"/data/pelmar-history2/x.txt", false},
        {"/data/.pelmarx/x.txt", false},
        {"/data/my.pelmar/x.txt", false},
        {"/data/report.txt", false},
    };
    // The path is streamed into a failing expectation so the report names the case that broke.
    for (const auto& [path, internal] : cases) {
        EXPECT_EQ(isPelmarInternalPath(QString::fromUtf8(path)), internal) << path;
    }
}

// Trace of the expected list. The records are a, A, b, "//a" and a trash path. "A.TXT" stays
// separate from "a.txt" because case is kept. "/data//a.txt" replaces "/data/a.txt" and moves to
// the front under its newest spelling. The trash path is never stored. The result is //a, b, A.
TEST_F(RecentFilesTest, RecordPutsThePathFirstOncePerPathCaseKept) {
    store().record(QStringLiteral("/data/a.txt"));
    store().record(QStringLiteral("/data/A.TXT"));
    store().record(QStringLiteral("/data/b.txt"));
    store().record(QStringLiteral("/data//a.txt"));  // the same file as /data/a.txt
    store().record(QStringLiteral("/data/.pelmar-trash/c.txt"));
    EXPECT_EQ(loadedPaths(), (QStringList{"/data//a.txt", "/data/b.txt", "/data/A.TXT"}));
    const QJsonObject first = stored().first().toObject();
    // QJsonObject::keys() is sorted, so this checks that each stored element holds exactly these
    // two keys and nothing else.
    EXPECT_EQ(first.keys(), (QStringList{"openedAtMs", "path"}));
    // The time is stored as milliseconds since the epoch; the 5-second tolerance absorbs a slow
    // test machine.
    EXPECT_NEAR(first.value("openedAtMs").toDouble(), QDateTime::currentMSecsSinceEpoch(), 5'000);
}

// A rename in the window takes the recent files along: the renamed file, and the files of a renamed
// folder, keep their places under their new paths; no old name stays behind.
TEST_F(RecentFilesTest, ARenameTakesTheRecordsAlongAndKeepsTheirOrder) {
    store().record(QStringLiteral("/data/a.txt"));
    store().record(QStringLiteral("/data/docs/x.txt"));
    store().record(QStringLiteral("/data/docsy.txt"));
    store().record(QStringLiteral("/data/b.txt"));
    // The list is captured before the renames so the renamed record's time can be compared with
    // its old one.
    const QList<DesktopRecentFileRecord> before = store().load();
    store().renamed(QStringLiteral("/data/a.txt"), QStringLiteral("/data/c.txt"));
    // A folder rename moves "/data/docs/x.txt" but leaves "/data/docsy.txt" alone, so a prefix
    // only matches when it ends at a path separator.
    store().renamed(QStringLiteral("/data/docs"), QStringLiteral("/data/papers"));
    // Newest first before the renames: b, docsy, docs/x, a. After them, each record keeps its
    // place and only its path changes.
    EXPECT_EQ(loadedPaths(),
              (QStringList{"/data/b.txt", "/data/docsy.txt", "/data/papers/x.txt", "/data/c.txt"}));
    // before.last() is the oldest record, a.txt. Its renamed successor c.txt keeps the same
    // openedAt, so a rename does not count as an opening.
    EXPECT_EQ(store().load().last().openedAt, before.last().openedAt);
    // A rename of something never opened writes nothing.
    const QDateTime written = QFileInfo(store().filePath()).lastModified();
    // Neither path was ever recorded, so the file's modification time must stay exactly the one
    // captured just above.
    store().renamed(QStringLiteral("/else/z.txt"), QStringLiteral("/else/y.txt"));
    EXPECT_EQ(QFileInfo(store().filePath()).lastModified(), written);
}

// 101 records (0 through 100) go in against a limit of 100. The file itself holds 100 entries, the
// newest (file-100) is first, and file-0, the oldest, is gone.
TEST_F(RecentFilesTest, TheHundredAndFirstFilePushesTheOldestOut) {
    for (int i = 0; i <= 100; ++i) {
        store().record(QStringLiteral("/data/file-%1.txt").arg(i));
    }
    EXPECT_EQ(stored().size(), 100);
    const QStringList paths = loadedPaths();
    ASSERT_EQ(paths.size(), 100);
    EXPECT_EQ(paths.first(), QStringLiteral("/data/file-100.txt"));
    EXPECT_FALSE(paths.contains(QStringLiteral("/data/file-0.txt")));
}

// Two kinds of bad input are tested. A single bad element is skipped on its own. A present value
// of the wrong JSON type, such as a number for the path or text for the time, makes the whole list
// read as empty.
TEST_F(RecentFilesTest, LoadSkipsBadElementsAndReadsAMistypedListAsEmpty) {
    struct Case {
        const char* label;
        const char* text;
        QStringList paths;
    };
    // Trace of the first case. "/a" has time 1000 and "/b" has 3000.7, and a fractional time is
    // accepted. "x" is not an object, the ".pelmar" path is internal, "  " is blank, "/c" has no
    // time and a null path is dropped; each of these is skipped. "/a/" names the same file as "/a"
    // and is dropped without lending its later time 9000, so "/b" sorts ahead of "/a".
    const Case cases[] = {
        {"newest first, internal, blank and duplicate skipped",
         R"([{"path":"/a","openedAtMs":1000},{"path":"/b","openedAtMs":3000.7},"x",
             {"path":"/x/.pelmar/y","openedAtMs":5000},{"path":"  ","openedAtMs":6000},
             {"path":"/a/","openedAtMs":9000},{"path":"/c"},{"path":null,"openedAtMs":1}])",
         {"/b", "/a"}},
        {"a numeric path empties the list",
         R"([{"path":"/a","openedAtMs":1},{"path":5,"openedAtMs":2}])",
         {}},
        {"a text time empties the list", R"([{"path":"/a","openedAtMs":"1"}])", {}},
        {"not JSON", "{", {}},
        {"not an array", R"({"path":"/a","openedAtMs":1})", {}},
    };
    // Each case overwrites the file completely, so no case inherits data from the one before.
    for (const Case& c : cases) {
        writeStored(c.text);
        EXPECT_EQ(loadedPaths(), c.paths) << c.label;
    }
}

// Recording must replace the whole file or leave the old one untouched. The file is made
// immutable, so the replacement cannot happen.
TEST_F(RecentFilesTest, AFailedReplacementKeepsTheOldFile) {
    store().record(QStringLiteral("/data/kept.txt"));
    const QByteArray before = QJsonDocument(stored()).toJson(QJsonDocument::Compact);
    // An immutable file cannot be replaced by a rename, even by the superuser.
    const int fd = ::open(store().filePath().toLocal8Bit().constData(), O_RDONLY);
    ASSERT_GE(fd, 0);
    int flags = 0;
    // The comma operator sets the immutable bit in the flags just read and then writes them back.
    // Both steps run only if reading the flags succeeded. Setting the bit needs file system
    // support and the CAP_LINUX_IMMUTABLE capability, hence the skip below.
    const bool immutable = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                           (flags |= FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
    if (!immutable) {
        ::close(fd);
        // The descriptor is closed before skipping; GTEST_SKIP returns from the test body.
        GTEST_SKIP() << "this file system or user cannot make a file immutable";
    }
    // The store reports the failed replacement as std::runtime_error rather than failing silently.
    EXPECT_THROW(store().record(QStringLiteral("/data/new.txt")), std::runtime_error);
    // The bit is cleared again before any assertion can end the test; otherwise QTemporaryDir
    // could not delete the file afterwards.
    flags &= ~FS_IMMUTABLE_FL;
    ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    ::close(fd);
    // The file's content is compared byte for byte with the compact JSON captured before the
    // failed record.
    EXPECT_EQ(QJsonDocument(stored()).toJson(QJsonDocument::Compact), before);
    EXPECT_EQ(loadedPaths(), QStringList{QStringLiteral("/data/kept.txt")});
    // Nothing half-written is left beside it.
    EXPECT_EQ(QDir(folder.path() + QStringLiteral("/support")).entryList(QDir::Files),
              QStringList{DesktopRecentFileStore::kFileName});
}

// Four threads each hold their own store and record 15 distinct paths, 60 in total, which is below
// the limit of 100. All 60 loading back holds only if each record rewrites the file without losing
// entries another writer added meanwhile.
TEST_F(RecentFilesTest, RecordsAtTheSameTimeKeepEveryPath) {
    constexpr int kWriters = 4;
    constexpr int kEach = 15;
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([this, w] {
            // Captures this only to call store(), which reads the fixture's folder path and
            // nothing else.
            const DesktopRecentFileStore own = store();  // a store of its own, as another window has
            for (int i = 0; i < kEach; ++i) {
                own.record(QStringLiteral("/data/w%1-%2.txt").arg(w).arg(i));
            }
        });
    }
    for (std::thread& writer : writers) {
        writer.join();
    }
    // A smaller count would mean one writer's rewrite erased another's entries.
    EXPECT_EQ(store().load().size(), kWriters * kEach);
}

// Checks which records become shown files: a record must exist on disk and lie inside a root. When
// roots nest, the file belongs to the deepest root that holds it.
TEST_F(RecentFilesTest, ShownFilesExistInsideARootAndBelongToTheDeepestOne) {
    const QString work = folder.path() + QStringLiteral("/Work");
    const QString photos = work + QStringLiteral("/Photos");
    QDir().mkpath(photos + QStringLiteral("/2024/Trip"));
    // Writes `size` bytes so each file's reported size can be told apart from the others.
    const auto touch = [](const QString& path, int size) {
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write(QByteArray(size, 'x'));
    };
    touch(photos + QStringLiteral("/2024/Trip/x.jpg"), 3);
    touch(photos + QStringLiteral("/top.jpg"), 4);
    touch(work + QStringLiteral("/notes.txt"), 5);
    touch(folder.path() + QStringLiteral("/outside.txt"), 6);
    // The photo root lies inside the work root and has no display name; the work root has one.
    SyncRootInfo workRoot;
    workRoot.id = QStringLiteral("w");
    workRoot.displayName = QStringLiteral("Work");
    workRoot.path = work;
    SyncRootInfo photoRoot;
    photoRoot.id = QStringLiteral("p");
    photoRoot.path = photos;
    // Five records: gone.txt does not exist and outside.txt lies under no root, so both are
    // expected to drop out. The other three keep their record order.
    const QList<DesktopRecentFileRecord> records{
        {photos + QStringLiteral("/2024/Trip/x.jpg"), QDateTime::currentDateTime()},
        {work + QStringLiteral("/gone.txt"), QDateTime::currentDateTime()},
        {photos + QStringLiteral("/top.jpg"), QDateTime::currentDateTime()},
        {folder.path() + QStringLiteral("/outside.txt"), QDateTime::currentDateTime()},
        {work + QStringLiteral("/notes.txt"), QDateTime::currentDateTime()},
    };
    const QList<RecentLocalFile> files = recentLocalFiles(records, {workRoot, photoRoot});
    ASSERT_EQ(files.size(), 3);
    // x.jpg lies inside both roots and goes to "p", the deeper one.
    EXPECT_EQ(files[0].root.id, QStringLiteral("p"));
    // With no display name set, the location begins with the root folder's own name, followed by
    // the subfolders down to the file.
    EXPECT_EQ(files[0].location(), QStringLiteral("Photos/2024/Trip"));
    // The size comes from the file on disk: three bytes written by touch.
    EXPECT_EQ(files[0].size, 3);
    EXPECT_EQ(files[1].location(), QStringLiteral("Photos"));
    EXPECT_EQ(files[2].root.id, QStringLiteral("w"));
    EXPECT_EQ(files[2].name(), QStringLiteral("notes.txt"));
    // A file directly in its root shows only the root's name as its location.
    EXPECT_EQ(files[2].location(), QStringLiteral("Work"));
}

// The reference time is fixed at 14:30 so every case is computed from the same clock.
TEST(ShortDateTest, JustNowTimeOfDayOrMonthAndDay) {
    // Less than a minute ago, and even two minutes in the future, shows the given "Just now" text.
    // A time earlier the same day shows as a zero-padded hour and minute. Any earlier day shows as
    // month/day without padding or year, even six years back. 14:29 on the previous day is just
    // over 24 hours earlier and already counts as a date.
    const QDateTime now(QDate(2026, 6, 15), QTime(14, 30, 0));
    const struct {
        QDateTime time;
        const char* expected;
    } cases[] = {
        {now.addSecs(-59), "Just now"},
        {now.addSecs(120), "Just now"},
        {QDateTime(QDate(2026, 6, 15), QTime(9, 5)), "09:05"},
        {QDateTime(QDate(2026, 3, 3), QTime(23, 59)), "3/3"},
        {QDateTime(QDate(2019, 3, 3), QTime(1, 0)), "3/3"},
        {QDateTime(QDate(2026, 6, 14), QTime(14, 29)), "6/14"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shortDate(c.time, QStringLiteral("Just now"), now), QLatin1String(c.expected))
            << c.time.toString(Qt::ISODate).toStdString();
    }
}

// Units step by 1024 and show one decimal above bytes. 1048575 is 1023.999 KB, which rounds to
// "1024.0 KB" while staying in KB. TB is the largest unit, so 2048 TB stays "2048.0 TB". 5LL << 40
// is five times 2^40.
TEST(FormatBytesTest, UnitsAndDecimals) {
    const std::pair<qint64, const char*> cases[] = {
        {0, "0 B"},          {1023, "1023 B"},      {1024, "1.0 KB"},
        {1536, "1.5 KB"},    {2048, "2.0 KB"},      {1048575, "1024.0 KB"},
        {1048576, "1.0 MB"}, {5LL << 40, "5.0 TB"}, {2048LL << 40, "2048.0 TB"},
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(formatBytes(bytes), QLatin1String(text)) << bytes;
    }
}

}  // namespace
}  // namespace pelmar

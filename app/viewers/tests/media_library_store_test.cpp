// The photo library's preferences file: what a stored file loads as, what each change writes, and
// how a listed photo gets its key, album and date.
#include <gtest/gtest.h>

#include <QDir>
#include <memory>
#include <QFile>
#include <QTemporaryDir>

#include "test_support/qt_application.h"
#include "test_support/task_outcome.h"
#include "viewers/media_library_store.h"

namespace pelmar {
namespace {

using testing::finishTask;
using testing::run;

// Each test gets its own temporary folder, so the preferences file starts absent and no test sees
// another's writes.
class MediaLibraryStoreTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }

    // This is the store's own file path, so the helpers read and write exactly the file the store
    // uses.
    QString path() const { return MediaLibraryStore::filePath(dir.path()); }
    // An ASSERT here leaves only this helper, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    void writeFile(const QByteArray& text) {
        QFile file(path());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    }
    QByteArray readFile() const {
        QFile file(path());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // Every call is a fresh load from disk, apart from any store the test already holds.
    MediaLibraryStore load() { return run(MediaLibraryStore::load(dir.path())); }

    QTemporaryDir dir;
};

// The cases show what a load keeps. Nulls count as absent, and non-text favourites are skipped,
// yet a single value of the wrong type in any section, or a wrong top-level shape, discards the
// whole file for defaults.
TEST_F(MediaLibraryStoreTest, LoadsWhatTheFileHoldsAndFallsBackWhollyOnAnyWrongValue) {
    // The expected settings are defaults with one or two fields changed, so each case pins down
    // exactly what was read.
    MediaPrivacySettings retention3;
    retention3.cacheRetentionDays = 3;
    MediaPrivacySettings truncated;
    truncated.cacheMaxBytes = 1000;
    truncated.showLocation = true;
    const struct {
        const char* why;
        QByteArray text;  // empty: no file
        MediaPrivacySettings settings;
        QStringList favorites;
        QStringList dateKeys;
    } cases[] = {
        {"no file", "", {}, {}, {}},
        {"only the retention", R"({"settings":{"cacheRetentionDays":3}})", retention3, {}, {}},
        {"numbers are truncated",
         R"({"settings":{"showLocation":true,"cacheMaxBytes":1000.9},"capturedDates":{"d:r:a.jpg":1700000000000.7}})",
         truncated,
         {},
         {"d:r:a.jpg"}},
        {"nulls read as absent", R"({"settings":null,"favorites":null,"capturedDates":null})", {}, {}, {}},
        {"favourites keep only texts",
         R"({"favorites":[1,"d:r:a.jpg",true,"d:r:b.jpg",null]})",
         {},
         {"d:r:a.jpg", "d:r:b.jpg"},
         {}},
        {"a text capture date drops everything",
         R"({"settings":{"showLocation":true},"favorites":["d:r:a.jpg"],"capturedDates":{"d:r:a.jpg":"soon"}})",
         {},
         {},
         {}},
        {"a text flag", R"({"settings":{"cacheThumbnails":"yes"},"favorites":["k"]})", {}, {}, {}},
        {"a text size", R"({"settings":{"cacheMaxBytes":"1"}})", {}, {}, {}},
        {"settings not an object", R"({"settings":[],"favorites":["k"]})", {}, {}, {}},
        {"favourites not a list", R"({"favorites":{"k":1}})", {}, {}, {}},
        {"dates not an object", R"({"favorites":["k"],"capturedDates":[1]})", {}, {}, {}},
        {"a list at the top", R"([{"favorites":["k"]}])", {}, {}, {}},
        {"not JSON", R"({"favorites":["k"])", {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Removing the file first means a case with no text really has no file, rather than the
        // previous case's.
        QFile::remove(path());
        if (!c.text.isEmpty()) {
            ASSERT_NO_FATAL_FAILURE(writeFile(c.text));
        }
        const MediaLibraryStore store = load();
        EXPECT_EQ(store.settings(), c.settings);
        EXPECT_EQ(store.favorites(), c.favorites);
        EXPECT_EQ(store.capturedDateKeys(), c.dateKeys);
        // path() is the same whether or not the file exists.
        EXPECT_EQ(store.path(), path());
    }
    QFile::remove(path());
    // A fractional date, 1700000000000.7, truncates to 1700000000000 ms and comes back in local
    // time. A key never recorded has no date.
    writeFile(R"({"capturedDates":{"d:r:a.jpg":1700000000000.7}})");
    EXPECT_EQ(load().capturedAt("d:r:a.jpg")->toMSecsSinceEpoch(), 1700000000000);
    EXPECT_EQ(load().capturedAt("d:r:a.jpg")->timeSpec(), Qt::LocalTime);
    EXPECT_FALSE(load().capturedAt("d:r:b.jpg").has_value());
}

// A save writes every section in a fixed order: settings with all their fields, defaults included,
// then favourites sorted by UTF-16 code units, then dates in the order they were first recorded.
TEST_F(MediaLibraryStoreTest, SavesTheWholeFileInItsFixedOrderWithFavouritesInUtf16Order) {
    writeFile(R"({"settings":{"cacheRetentionDays":3}})");
    MediaLibraryStore store = load();
    // U+FF21 sorts after the surrogate pair of U+1F600 by UTF-16 code units, before it by code points.
    for (const QString& key :
         {QStringLiteral("d:r:b.jpg"), QStringLiteral("d:r:\uFF21.jpg"), QStringLiteral("d:r:\U0001F600.jpg"),
          QStringLiteral("d:r:A.jpg"), QStringLiteral("d:r:가.jpg")}) {
        run(store.toggleFavorite(key));
    }
    // z is recorded before a, and the saved object keeps that order rather than sorting it.
    run(store.recordCapturedAt("d:r:z.jpg", 1700000000002));
    run(store.recordCapturedAt("d:r:a.jpg", 1700000000001));
    EXPECT_EQ(
        QString::fromUtf8(readFile()),
        QStringLiteral(R"({"settings":{"showLocation":false,"shareLocation":false,"cacheThumbnails":true,)"
                       R"("cacheMaxBytes":268435456,"cacheRetentionDays":3},)"
                       R"("favorites":["d:r:A.jpg","d:r:b.jpg","d:r:가.jpg","d:r:)"
                       "\U0001F600"
                       R"(.jpg","d:r:)"
                       "\uFF21"
                       R"(.jpg"],)"
                       R"("capturedDates":{"d:r:z.jpg":1700000000002,"d:r:a.jpg":1700000000001}})"));
    // After a save, no ".part" file is left beside the real one.
    EXPECT_FALSE(QFile::exists(path() + ".part"));

    // What was saved loads back as it was.
    const MediaLibraryStore again = load();
    EXPECT_EQ(again.settings(), store.settings());
    EXPECT_TRUE(again.isFavorite(QStringLiteral("d:r:\U0001F600.jpg")));
    EXPECT_EQ(again.capturedAt("d:r:z.jpg")->toMSecsSinceEpoch(), 1700000000002);

    // Settings: the cache size always comes along unchanged.
    run(store.updateSettings(store.settings().copyWith(true, true, false, 30)));
    const MediaPrivacySettings saved = load().settings();
    EXPECT_TRUE(saved.showLocation && saved.shareLocation && !saved.cacheThumbnails);
    EXPECT_EQ(saved.cacheRetentionDays, 30);
    EXPECT_EQ(saved.cacheMaxBytes, 268435456);
}

// The file is written only when memory changes. Deleting it between steps shows whether a step
// wrote it.
TEST_F(MediaLibraryStoreTest, WritesOnlyForARealChange) {
    MediaLibraryStore store = load();
    // Nothing new to record: no file appears.
    run(store.recordCapturedAt("d:r:a.jpg", 0));
    run(store.recordCapturedAt("d:r:a.jpg", -5));
    EXPECT_FALSE(QFile::exists(path()));
    EXPECT_FALSE(store.capturedAt("d:r:a.jpg").has_value());

    run(store.recordCapturedAt("d:r:a.jpg", 1700000000000));
    ASSERT_TRUE(QFile::exists(path()));
    // The same value again leaves the file alone (it is gone, and stays gone).
    ASSERT_TRUE(QFile::remove(path()));
    run(store.recordCapturedAt("d:r:a.jpg", 1700000000000));
    EXPECT_FALSE(QFile::exists(path()));
    // A new value for a known key replaces it in its place.
    run(store.recordCapturedAt("d:r:b.jpg", 5));
    run(store.recordCapturedAt("d:r:a.jpg", 7));
    EXPECT_EQ(store.capturedDateKeys(), (QStringList{"d:r:a.jpg", "d:r:b.jpg"}));
    EXPECT_EQ(store.capturedAt("d:r:a.jpg")->toMSecsSinceEpoch(), 7);

    // Toggling twice writes twice and leaves the key out.
    ASSERT_TRUE(QFile::remove(path()));
    run(store.toggleFavorite("d:r:a.jpg"));
    EXPECT_TRUE(store.isFavorite("d:r:a.jpg"));
    ASSERT_TRUE(QFile::remove(path()));
    run(store.toggleFavorite("d:r:a.jpg"));
    EXPECT_FALSE(store.isFavorite("d:r:a.jpg"));
    ASSERT_TRUE(QFile::exists(path()));
    EXPECT_TRUE(load().favorites().isEmpty());
}

// shared returns one instance per folder path, so toggles made through either pointer land in the
// same list, and the file ends up with both.
TEST_F(MediaLibraryStoreTest, GridsOpenAtOnceShareOneStoreSoNeitherSaveDropsTheOthersFavourite) {
    std::shared_ptr<MediaLibraryStore> first = run(MediaLibraryStore::shared(dir.path()));
    std::shared_ptr<MediaLibraryStore> second = run(MediaLibraryStore::shared(dir.path()));
    EXPECT_EQ(first, second);
    run(first->toggleFavorite("d:r:one.jpg"));
    run(second->toggleFavorite("d:r:two.jpg"));
    run(second->recordCapturedAt("d:r:two.jpg", 1711843200000));
    const MediaLibraryStore reread = load();
    EXPECT_EQ(reread.favorites(), (QStringList{"d:r:one.jpg", "d:r:two.jpg"}));
    EXPECT_EQ(reread.capturedAt("d:r:two.jpg")->toMSecsSinceEpoch(), 1711843200000);
    // The save renames its copy over the file: no part file stays beside it.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{MediaLibraryStore::kFileName});
    // Another folder has its own store.
    QTemporaryDir other;
    EXPECT_NE(run(MediaLibraryStore::shared(other.path())), first);
}

// A failing save surfaces as MediaLibraryStoreError from the task, while the change stays applied
// in memory.
TEST_F(MediaLibraryStoreTest, AFailedSaveIsReportedAndKeepsTheChangeInMemory) {
    // The support folder cannot be created: a file stands where it should be.
    const QString blocked = dir.filePath("blocked");
    QFile blocker(blocked);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // This folder path runs through a regular file, so it cannot be created.
    MediaLibraryStore store = run(MediaLibraryStore::load(blocked + "/support"));
    const auto outcome = finishTask(store.toggleFavorite("d:r:a.jpg"));
    ASSERT_TRUE(outcome.error);
    EXPECT_THROW(outcome.get(), MediaLibraryStoreError);
    EXPECT_TRUE(store.isFavorite("d:r:a.jpg"));

    // The file's place is a folder: the rename fails, the old folder stays, no ".part" is left behind.
    ASSERT_TRUE(QDir().mkpath(path()));
    MediaLibraryStore other = load();
    EXPECT_THROW(run(other.recordCapturedAt("d:r:a.jpg", 9)), MediaLibraryStoreError);
    EXPECT_EQ(other.capturedAt("d:r:a.jpg")->toMSecsSinceEpoch(), 9);
    EXPECT_TRUE(QFileInfo(path()).isDir());
}

// The entry carries only its path, name and album; it has no dates or preview action.
RemoteEntry entryAt(const QString& relativePath, std::optional<QString> album = std::nullopt) {
    RemoteEntry entry;
    entry.relativePath = relativePath;
    entry.name = relativePath.section('/', -1);
    entry.album = std::move(album);
    return entry;
}

// album() uses a non-blank album after trimming, else the entry's immediate parent folder, else
// "기타". So "2024/Trip/a.jpg" gives "Trip", not "2024".
TEST(MediaLibraryItemTest, AlbumKeyAndDate) {
    const struct {
        QString path;
        std::optional<QString> album;
        QString expected;
    } albums[] = {
        {"2024/Trip/a.jpg", std::nullopt, "Trip"},
        {"a.jpg", std::nullopt, "기타"},
        {"a.jpg", "   ", "기타"},
        {"2024/Trip/a.jpg", "  Summer trip ", "Summer trip"},
        {"Trip/a.jpg", "", "Trip"},
    };
    for (const auto& c : albums) {
        SCOPED_TRACE(c.path.toStdString());
        // The item is built as not a favourite, with no reported capture date.
        const MediaLibraryItem item{entryAt(c.path, c.album), false, std::nullopt};
        EXPECT_EQ(item.album(), c.expected);
    }

    MediaLibraryItem item{entryAt("2024/Trip/a.jpg"), false, std::nullopt};
    // The key is device, root and relative path joined by colons, the same form the store tests
    // use.
    EXPECT_EQ(item.favoriteKey("phone-1", "root-9"), QStringLiteral("phone-1:root-9:2024/Trip/a.jpg"));

    // The reported capture date, else the entry's capture time, else its modification time, else 1970.
    EXPECT_EQ(item.effectiveDate(), QDateTime(QDate(1970, 1, 1), QTime(0, 0), Qt::LocalTime));
    const QDateTime modified(QDate(2023, 5, 1), QTime(8, 0), Qt::LocalTime);
    const QDateTime captured(QDate(2022, 7, 3), QTime(9, 30), Qt::LocalTime);
    const QDateTime reported(QDate(2021, 1, 2), QTime(10, 15), Qt::LocalTime);
    item.entry.modifiedAt = Timestamp::fromQDateTime(modified);
    EXPECT_EQ(item.effectiveDate(), modified);
    item.entry.capturedAt = Timestamp::fromQDateTime(captured);
    EXPECT_EQ(item.effectiveDate(), captured);
    item.capturedAt = reported;
    EXPECT_EQ(item.effectiveDate(), reported);
}

}  // namespace
}  // namespace pelmar

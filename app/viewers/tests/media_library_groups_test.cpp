// How the remote photo grid arranges what a root holds: which entries show, how search and the
// favourites mode filter, the order by date, the group names of each mode, and dates learnt later.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "test_support/qt_application.h"
#include "test_support/task_outcome.h"
#include "viewers/media_library_groups.h"
#include "viewers/media_library_store.h"

namespace pelmar {

// Prints QStrings quoted, and lists bracketed and comma-joined, so failure messages show readable
// text.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}
inline void PrintTo(const QStringList& texts, std::ostream* out) {
    *out << '[' << texts.join(", ").toStdString() << ']';
}

namespace {

using testing::run;

// The name is the path's last segment, and the hash is "v-" plus the path, so each entry's hash
// differs. A date given as nullopt leaves that field unset.
RemoteEntry media(const QString& path, RemotePreviewAction action, std::optional<QDateTime> modified,
                  std::optional<QDateTime> captured = std::nullopt, std::optional<QString> album = std::nullopt) {
    RemoteEntry entry;
    entry.relativePath = path;
    entry.name = path.section(u'/', -1);
    entry.previewAction = action;
    entry.hash = QStringLiteral("v-") + path;
    if (modified) {
        entry.modifiedAt = Timestamp::fromQDateTime(*modified);
    }
    if (captured) {
        entry.capturedAt = Timestamp::fromQDateTime(*captured);
    }
    entry.album = album;
    return entry;
}

QDateTime at(int year, int month, int day) {
    return QDateTime(QDate(year, month, day), QTime(12, 0), Qt::LocalTime);
}

QStringList names(const QList<MediaLibraryItem>& items) {
    QStringList found;
    for (const MediaLibraryItem& item : items) {
        found.append(item.entry.name);
    }
    return found;
}

class MediaLibraryGroupsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        // Of these seven, the text note and the song are neither photos nor videos, so five items
        // are expected to show; undated.png has no date at all.
        entries = {
            media("2024/Trip/Trip.JPG", RemotePreviewAction::photo, at(2024, 3, 9)),
            media("beach.jpg", RemotePreviewAction::photo, at(2024, 5, 1), at(2023, 7, 14), "Summer trip"),
            media("clip.mp4", RemotePreviewAction::video, at(2024, 3, 2)),
            media("notes.txt", RemotePreviewAction::textEdit, at(2025, 1, 1)),
            media("song.mp3", RemotePreviewAction::audio, at(2025, 1, 1)),
            media("undated.png", RemotePreviewAction::photo, std::nullopt),
            media("2024/Trip/late.jpg", RemotePreviewAction::photo, at(2024, 3, 30)),
        };
    }
    // The store is opened on first use and then kept, so every call in one test sees the same
    // favourites and recorded dates.
    MediaLibraryStore& store() {
        if (!m_store) {
            m_store = run(MediaLibraryStore::shared(dir.path()));
        }
        return *m_store;
    }
    // Always device "dev" and root "root"; the favourite keys the tests build must use the same
    // pair.
    QList<MediaLibraryItem> items(MediaGroupMode mode, const QString& search = {}) {
        return mediaLibraryItems(entries, store(), "dev", "root", mode, search);
    }
    QStringList headers(MediaGroupMode mode, const QString& search = {}) {
        QStringList found;
        for (const MediaLibraryGroup& group : groupMediaItems(items(mode, search), mode)) {
            found.append(group.header());
        }
        return found;
    }

    QTemporaryDir dir;
    QList<RemoteEntry> entries;
    std::shared_ptr<MediaLibraryStore> m_store;
};

// Traced order: late (03-30), Trip (03-09), clip (03-02), then beach by its capture date
// 2023-07-14 rather than its 2024-05-01 modification, with undated last.
TEST_F(MediaLibraryGroupsTest, KeepsPhotosAndVideosNewestFirstWithUndatedOnesLast) {
    EXPECT_EQ(names(items(MediaGroupMode::month)),
              (QStringList{"late.jpg", "Trip.JPG", "clip.mp4", "beach.jpg", "undated.png"}));
}

// A header is the name, two spaces and the count. In album mode, Trip's two come from their
// folder, clip and undated have no folder and fall under "기타", and beach has its own album. Groups
// follow their newest item, so "기타" (clip, 03-02) comes before "Summer trip" (2023).
TEST_F(MediaLibraryGroupsTest, NamesGroupsByModeInTheOrderTheirNewestItemComes) {
    const struct {
        MediaGroupMode mode;
        QStringList headers;
    } cases[] = {
        {MediaGroupMode::year, {"2024년  3", "2023년  1", "날짜 정보 없음  1"}},
        {MediaGroupMode::month, {"2024년 03월  3", "2023년 07월  1", "날짜 정보 없음  1"}},
        {MediaGroupMode::day, {"2024.03.30  1", "2024.03.09  1", "2024.03.02  1", "2023.07.14  1", "날짜 정보 없음  1"}},
        {MediaGroupMode::album, {"Trip  2", "기타  2", "Summer trip  1"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(headers(c.mode), c.headers) << int(c.mode);
    }
}

// The search is trimmed and matched without regard to case. late.jpg matches only through its
// folder album "Trip", and beach.jpg through "Summer trip". Spaces alone keep all five items.
TEST_F(MediaLibraryGroupsTest, SearchMatchesNameOrAlbumInAnyCaseAndBlanksFilterNothing) {
    EXPECT_EQ(names(items(MediaGroupMode::month, "  trip ")), (QStringList{"late.jpg", "Trip.JPG", "beach.jpg"}));
    EXPECT_EQ(names(items(MediaGroupMode::month, "CLIP")), QStringList{"clip.mp4"});
    EXPECT_EQ(items(MediaGroupMode::month, "   ").size(), 5);
    EXPECT_TRUE(items(MediaGroupMode::month, "nothing like it").isEmpty());
}

// Keys are device, root and path, so the toggle for root "other" does not count here. The two
// favourites share one group in date order, clip before undated.
TEST_F(MediaLibraryGroupsTest, FavouritesModeShowsOnlyFavouritesInOneGroup) {
    EXPECT_TRUE(items(MediaGroupMode::favorites).isEmpty());
    run(store().toggleFavorite(mediaItemKey("dev", "root", "clip.mp4")));
    run(store().toggleFavorite(mediaItemKey("dev", "root", "undated.png")));
    // Another root's favourite of the same path is not this one.
    run(store().toggleFavorite(mediaItemKey("dev", "other", "beach.jpg")));
    EXPECT_EQ(headers(MediaGroupMode::favorites), QStringList{"즐겨찾기  2"});
    const QList<MediaLibraryItem> favourites = items(MediaGroupMode::favorites);
    EXPECT_EQ(names(favourites), (QStringList{"clip.mp4", "undated.png"}));
    EXPECT_TRUE(favourites.first().favorite);
}

// The recorded date moves undated.png out of the no-date group into December 2022. Reloading from
// the folder shows the date was written to the file.
TEST_F(MediaLibraryGroupsTest, AReportedCaptureDateRegroupsItsItemAndIsRemembered) {
    const QString key = mediaItemKey("dev", "root", "undated.png");
    run(store().recordCapturedAt(key, at(2022, 12, 25).toMSecsSinceEpoch()));
    EXPECT_EQ(headers(MediaGroupMode::month), (QStringList{"2024년 03월  3", "2023년 07월  1", "2022년 12월  1"}));
    const MediaLibraryStore reread = run(MediaLibraryStore::load(dir.path()));
    EXPECT_EQ(reread.capturedAt(key), at(2022, 12, 25));
}

}  // namespace
}  // namespace pelmar

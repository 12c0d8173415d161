// The play histories over a real file in a temporary support folder: what a save stores near the end,
// what a load reads from damaged files, that other writers' keys survive, that a failed write keeps
// the old file, and that saves one after another lose no update.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include "test_support/qt_application.h"
#include "viewers/play_history_store.h"

namespace pelmar {
namespace {

using namespace std::chrono_literals;

QJsonObject readJson(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()).object() : QJsonObject();
}

void writeText(const QString& path, const QByteArray& text) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
}

TEST(PlayHistoryStoreTest, ANearEndPositionIsStoredAsZeroByEachPlayersMargin) {
    struct Case {
        const char* name;
        bool video;
        std::chrono::milliseconds position;
        std::chrono::milliseconds duration;
        qint64 stored;
    };
    const Case cases[] = {
        {"video 9:45 of 10:00", true, 585'000ms, 600'000ms, 0},
        {"video 9:35 of 10:00", true, 575'000ms, 600'000ms, 575'000},
        {"music 2:53 of 3:00", false, 173'000ms, 180'000ms, 0},
        {"music 2:51 of 3:00", false, 171'000ms, 180'000ms, 171'000},
        {"no length known", true, 9'999'000ms, 0ms, 9'999'000},
    };
    for (const Case& c : cases) {
        QTemporaryDir folder;
        const PlayHistoryStore store =
            c.video ? PlayHistoryStore(VideoPlayHistoryStore(folder.path())) : MusicPlayHistoryStore(folder.path());
        store.save("Movies/a.mp4", QStringLiteral("h1"), c.position, c.duration);
        EXPECT_EQ(readJson(store.filePath()).value("Movies/a.mp4:h1").toInteger(-1), c.stored) << c.name;
        EXPECT_EQ(store.load("Movies/a.mp4", QStringLiteral("h1")), std::chrono::milliseconds(c.stored)) << c.name;
    }
}

TEST(PlayHistoryStoreTest, DamagedFilesReadAsZeroAndAreReplacedByAnObjectWhileOtherKeysSurvive) {
    QTemporaryDir folder;
    const VideoPlayHistoryStore video(folder.path() + "/missing/parents");
    EXPECT_EQ(video.load("a.mp4", QStringLiteral("h")), 0ms);  // no file
    video.save("a.mp4", QStringLiteral("h"), 61'900ms, 0ms);   // creates the folders
    EXPECT_EQ(video.load("a.mp4", QStringLiteral("h")), 61'900ms);

    const MusicPlayHistoryStore music(folder.path());
    const QString path = music.filePath();
    EXPECT_TRUE(path.endsWith("/music-play-history.json"));
    for (const QByteArray& damaged : {QByteArray("[1,2]"), QByteArray("{not json"), QByteArray("\"text\"")}) {
        writeText(path, damaged);
        EXPECT_EQ(music.load("t.mp3", std::nullopt), 0ms) << damaged.toStdString();
        music.save("t.mp3", std::nullopt, 5'000ms, 180'000ms);
        EXPECT_EQ(readJson(path), (QJsonObject{{"t.mp3:", 5000}})) << damaged.toStdString();
    }
    // Keys and values of other writers stay as they were; values that are no numbers read as zero.
    writeText(path, R"({"other:x":"kept","frac:y":1500.9,"t.mp3:":1})");
    EXPECT_EQ(music.load("other", QStringLiteral("x")), 0ms);
    EXPECT_EQ(music.load("frac", QStringLiteral("y")), 1500ms);
    music.save("t.mp3", std::nullopt, 7'000ms, 0ms);
    EXPECT_EQ(readJson(path), (QJsonObject{{"other:x", "kept"}, {"frac:y", 1500.9}, {"t.mp3:", 7000}}));
}

TEST(PlayHistoryStoreTest, AFailedWriteKeepsTheOldHistoryWhole) {
    QTemporaryDir folder;
    const VideoPlayHistoryStore store(folder.path());
    store.save("a.mp4", QStringLiteral("h"), 30'000ms, 600'000ms);
    const QByteArray before = [&] {
        QFile file(store.filePath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }();
    // A folder that refuses new entries, even to the superuser: the replacement cannot be written
    // beside the history, so it cannot be renamed over it.
    if (QProcess::execute("chattr", {"+i", folder.path()}) != 0) {
        GTEST_SKIP() << "chattr +i is not available here";
    }
    EXPECT_THROW(store.save("a.mp4", QStringLiteral("h"), 45'000ms, 600'000ms), std::runtime_error);
    QProcess::execute("chattr", {"-i", folder.path()});
    QFile after(store.filePath());
    ASSERT_TRUE(after.open(QIODevice::ReadOnly));
    EXPECT_EQ(after.readAll(), before);
    EXPECT_EQ(QDir(folder.path()).entryList(QDir::Files), QStringList{"video-play-history.json"});
}

TEST(PlayHistoryStoreTest, TwentySavesQueuedAtOnceEachKeepTheirKey) {
    QTemporaryDir folder;
    const VideoPlayHistoryStore store(folder.path());
    int done = 0;
    for (int n = 0; n < 20; ++n) {
        QTimer::singleShot(0, [&store, &done, n] {
            store.save(QStringLiteral("v%1.mp4").arg(n), QStringLiteral("h"), std::chrono::milliseconds(1000 * n + 1),
                       0ms);
            ++done;
        });
    }
    while (done < 20) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    const QJsonObject stored = readJson(store.filePath());
    EXPECT_EQ(stored.size(), 20);
    for (int n = 0; n < 20; ++n) {
        EXPECT_EQ(stored.value(QStringLiteral("v%1.mp4:h").arg(n)).toInteger(), 1000 * n + 1) << n;
    }
}

}  // namespace
}  // namespace pelmar

// The image cache over a provider that the test answers: file names, hits without a request, the
// fallback of a preview to the whole file, loads of one photo at once, and keeping the folder small.
#include <gtest/gtest.h>

#include <QCoroSignal>
#include <QCoroTimer>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>

#include "peer/p2p_errors.h"
#include "test_support/qt_application.h"
#include "test_support/task_outcome.h"
#include "viewers/remote_image_cache_service.h"

namespace pelmar {

// Prints a QString quoted, as the text its toStdString conversion gives, for test failure
// messages.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}
inline void PrintTo(const QStringList& texts, std::ostream* out) {
    *out << '[' << texts.join(", ").toStdString() << ']';
}
// Prints a cached image as {path, WxH, capturedAtMs}, so a failed EXPECT_EQ on CachedRemoteImage
// shows all four fields.
inline void PrintTo(const CachedRemoteImage& image, std::ostream* out) {
    *out << '{' << image.path.toStdString() << ", " << image.width << "x" << image.height << ", "
         << image.capturedAtMs << '}';
}

namespace {

using namespace std::chrono_literals;
using testing::finishTask;
using testing::run;

// One call to the provider's requestImage, kept field by field so a test can check exactly what
// the service passed on: entry, device, root, kind of image and the requested box and quality.
struct ImageCall {
    RemoteEntry entry;
    QString deviceId;
    QString rootId;
    RemoteImageRequestType type;
    int width;
    int height;
    int quality;
};

// Lets answers wait until the test opens it.
class Gate : public QObject {
    Q_OBJECT
  public:
    // The flag is set before the signal, so an answer that starts after opening skips the wait,
    // while one already waiting resumes on opened(). A gate never closes again.
    void open() {
        m_open = true;
        emit opened();
    }
    bool isOpen() const { return m_open; }
  signals:
    void opened();

  private:
    bool m_open = false;
};

class RemoteImageCacheServiceTest : public ::testing::Test {
  protected:
    // Each test gets three fresh folders: support is the persistent cache root, temporary the
    // passing cache root, and downloads holds the whole file that the download fallback hands
    // back. The entry's hash "v1" is its version, which ends up in the cache key.
    void SetUp() override {
        ASSERT_TRUE(support.isValid() && temporary.isValid() && downloads.isValid());
        entry.relativePath = QStringLiteral("2024/Trip/a.jpg");
        entry.name = QStringLiteral("a.jpg");
        entry.hash = QStringLiteral("v1");
        entry.previewAction = RemotePreviewAction::photo;
        downloaded = downloads.filePath("a.jpg");
        QFile whole(downloaded);
        ASSERT_TRUE(whole.open(QIODevice::WriteOnly));
        whole.write("the whole photo");
    }

    // The provider: records every call; answers with `answer` (or throws what `fail` gives).
    RemoteImageCacheService::Peer peer() {
        // Every provider call is recorded before its answer is awaited, so calls.size() counts
        // requests even while a gate holds them back.
        RemoteImageCacheService::Peer p;
        p.requestImage = [this](RemoteEntry e, QString device, QString root, RemoteImageRequestType type,
                                int width, int height, int quality) {
            calls.append({e, device, root, type, width, height, quality});
            // The running call count goes to answer, so the first request yields "JPEG#1…", the
            // second "JPEG#2…", and tests can tell which reply reached a file.
            return answer(int(calls.size()));
        };
        // The download fallback ignores device and root, records the relative path asked for and
        // always returns the file written in SetUp.
        p.download = [this](RemoteEntry e, QString, QString) -> QCoro::Task<QString> {
            downloadsAsked.append(e.relativePath);
            const QString path = downloaded;
            co_return path;
        };
        return p;
    }
    // Waits on the gate if one is set and still closed, then either rethrows the error that fail
    // produces or returns a payload.
    QCoro::Task<RemoteImagePayload> answer(int call) {
        if (gate) {
            // The gate pointer is copied once, so the same Gate is both checked and awaited even
            // if the test later points gate at another one.
            Gate* waitingOn = gate;
            if (!waitingOn->isOpen()) {
                co_await qCoro(waitingOn, &Gate::opened);
            }
        }
        if (fail) {
            std::rethrow_exception(fail());
        }
        RemoteImagePayload payload;
        // For call 1 this is "JPEG#1" followed by 4096 'b' characters, 4102 bytes in all; the size
        // matters to the trim tests and the content to the shared-request test.
        payload.bytes = QByteArray("JPEG#") + QByteArray::number(call) + QByteArray(4096, char('a' + call));
        // Fixed size and capture time, which a fresh load reports back unchanged.
        payload.width = 640;
        payload.height = 480;
        payload.capturedAtMs = 1700000000123;
        co_return payload;
    }
    RemoteImageCacheService service(bool persistent, RemoteImageCacheLimits limits = {}) {
        // persistent true puts the cache under support, false under temporary; limits are handed
        // to the service as given.
        return RemoteImageCacheService(peer(), persistent, {support.path(), temporary.path(), limits});
    }
    CachedRemoteImage load(const RemoteImageCacheService& cache, RemoteImageRequestType type,
                           const RemoteEntry& e) {
        // Every load uses device "phone", root "root-1", a 1920x1080 box and quality 88, the same
        // values as the key checked in the first test.
        return run(cache.load(e, "phone", "root-1", type, 1920, 1080, 88));
    }
    QString cacheFolder() const { return support.path() + "/remote_media_cache"; }
    QStringList cacheFiles(const QString& folder) const {
        // Plain and hidden files, no folders, sorted by name, so a listing can be compared with an
        // expected list directly.
        return QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name);
    }
    static QByteArray read(const QString& path) {
        QFile file(path);
        // A missing or unreadable file reads as an empty array.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QTemporaryDir support;
    QTemporaryDir temporary;
    QTemporaryDir downloads;
    RemoteEntry entry;
    QString downloaded;
    QList<ImageCall> calls;
    QStringList downloadsAsked;
    // When set, every answer throws the exception this returns instead of sending a payload; when
    // empty, answers succeed.
    std::function<std::exception_ptr()> fail;
    // Null means answers go out at once.
    Gate* gate = nullptr;
};

TEST_F(RemoteImageCacheServiceTest, NamesItsFilesByTheKeysDigest) {
    // The key joins device, root, relative path, version, kind, width, height and quality with
    // colons.
    EXPECT_EQ(RemoteImageCacheService::cacheKey(entry, "phone", "root-1", RemoteImageRequestType::preview,
                                                1920, 1080, 88),
              QStringLiteral("phone:root-1:2024/Trip/a.jpg:v1:preview:1920:1080:88"));
    EXPECT_EQ(RemoteImageCacheService::cacheKey(entry, "phone", "root-1", RemoteImageRequestType::thumbnail,
                                                320, 320, 76),
              QStringLiteral("phone:root-1:2024/Trip/a.jpg:v1:thumbnail:320:320:76"));
    // The SHA-256 of those UTF-8 bytes, as sha256sum prints it.
    EXPECT_EQ(RemoteImageCacheService::imageFileName("phone:root-1:2024/Trip/a.jpg:v1:preview:1920:1080:88"),
              QStringLiteral("f680c84230e83e94c04656117092ae417471efb584d8f9bc06e8314c81a413f0.jpg"));

    // A persistent cache lives under the support folder, a passing one under the temporary folder.
    EXPECT_EQ(service(true).cacheFolder(), cacheFolder());
    EXPECT_EQ(service(false).cacheFolder(), temporary.path() + "/remote_media_cache");

    // A new version of the same photo is a new file; the old one stays.
    const RemoteImageCacheService cache = service(true);
    const CachedRemoteImage first = load(cache, RemoteImageRequestType::preview, entry);
    // Only the version differs, so the key and therefore the file name differ: two requests and
    // two files.
    RemoteEntry changed = entry;
    changed.hash = QStringLiteral("v2");
    const CachedRemoteImage second = load(cache, RemoteImageRequestType::preview, changed);
    EXPECT_NE(first.path, second.path);
    EXPECT_EQ(calls.size(), 2);
    EXPECT_TRUE(QFile::exists(first.path) && QFile::exists(second.path));
}

TEST_F(RemoteImageCacheServiceTest, APersistentCacheAnswersAgainFromItsFilesWithTheRequestedBox) {
    const RemoteImageCacheService cache = service(true);
    const CachedRemoteImage fresh = load(cache, RemoteImageRequestType::preview, entry);
    ASSERT_EQ(calls.size(), 1);
    // The service passes the entry, device, root, kind and box through to the provider unchanged.
    EXPECT_EQ(calls[0].entry, entry);
    EXPECT_EQ(calls[0].deviceId, QStringLiteral("phone"));
    EXPECT_EQ(calls[0].rootId, QStringLiteral("root-1"));
    EXPECT_EQ(calls[0].type, RemoteImageRequestType::preview);
    EXPECT_EQ(std::tuple(calls[0].width, calls[0].height, calls[0].quality), std::tuple(1920, 1080, 88));
    const QString name = RemoteImageCacheService::imageFileName(RemoteImageCacheService::cacheKey(
        entry, "phone", "root-1", RemoteImageRequestType::preview, 1920, 1080, 88));
    // A fresh image reports the provider's size.
    EXPECT_EQ(fresh, (CachedRemoteImage{cacheFolder() + "/" + name, 640, 480, 1700000000123}));
    EXPECT_TRUE(read(fresh.path).startsWith("JPEG#1"));
    // Next to the image, a small JSON file keeps only the capture time, since a hit cannot learn
    // it from the provider.
    EXPECT_EQ(read(fresh.path + ".json"), QByteArray(R"({"capturedAtMs":1700000000123})"));
    // Exactly the image and its JSON file remain; no half-written file is left behind.
    EXPECT_EQ(cacheFiles(cacheFolder()), (QStringList{name, name + ".json"}));

    // A hit asks nothing and reports the box it was asked for.
    EXPECT_EQ(load(cache, RemoteImageRequestType::preview, entry),
              (CachedRemoteImage{fresh.path, 1920, 1080, 1700000000123}));
    EXPECT_EQ(calls.size(), 1);

    // Whatever happened to the capture-time file, a hit still answers, with time 0 or what can be read.
    const struct {
        const char* why;
        std::optional<QByteArray> metadata;  // none: no file
        qint64 capturedAtMs;
    } metadata[] = {
        {"missing", std::nullopt, 0},
        {"not JSON", "{capturedAtMs:", 0},
        {"a text", R"({"capturedAtMs":"1700000000123"})", 0},
        {"no key", R"({})", 0},
        {"a list", R"([1700000000123])", 0},
        {"a fraction", R"({"capturedAtMs":1700000000999.9})", 1700000000999},
    };
    for (const auto& c : metadata) {
        SCOPED_TRACE(c.why);
        // Removed first in every case, so the "missing" case really has no file.
        QFile::remove(fresh.path + ".json");
        if (c.metadata) {
            QFile file(fresh.path + ".json");
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(*c.metadata);
        }
        EXPECT_EQ(load(cache, RemoteImageRequestType::preview, entry).capturedAtMs, c.capturedAtMs);
    }
    // None of the six hits above reached the provider.
    EXPECT_EQ(calls.size(), 1);
}

TEST_F(RemoteImageCacheServiceTest, APassingCacheFetchesEveryTimeIntoTheTemporaryFolder) {
    // A passing cache never answers from its files: the same key gives the same path, but each
    // load asks again, rewrites the file and reports the provider's 640x480.
    const RemoteImageCacheService cache = service(false);
    const CachedRemoteImage first = load(cache, RemoteImageRequestType::thumbnail, entry);
    const CachedRemoteImage second = load(cache, RemoteImageRequestType::thumbnail, entry);
    EXPECT_EQ(calls.size(), 2);
    EXPECT_EQ(first.path, second.path);
    EXPECT_TRUE(first.path.startsWith(temporary.path() + "/remote_media_cache/"));
    EXPECT_EQ(std::tuple(second.width, second.height), std::tuple(640, 480));
    // The file holds the latest answer.
    EXPECT_TRUE(read(second.path).startsWith("JPEG#2"));
    // The persistent folder is never created by a passing cache.
    EXPECT_FALSE(QDir(cacheFolder()).exists());
}

TEST_F(RemoteImageCacheServiceTest, OnlyAPreviewOnADroppedConnectionFallsBackToTheWholeFile) {
    // Makes an error maker for a given P2P code; fail calls it once per answer.
    const auto p2p = [](const char* code) {
        return [code] { return std::make_exception_ptr(P2pException(code, "failed")); };
    };
    const auto plain = [] { return std::make_exception_ptr(std::runtime_error("data channel is closed")); };
    const struct {
        const char* why;
        RemoteImageRequestType type;
        std::function<std::exception_ptr()> error;
        bool fallsBack;
    } cases[] = {
        {"preview, connection interrupted", RemoteImageRequestType::preview, p2p("connection_interrupted"),
         true},
        {"preview, peer offline", RemoteImageRequestType::preview, p2p("peer_offline"), true},
        {"preview, channel closed", RemoteImageRequestType::preview, plain, true},
        {"thumbnail, connection interrupted", RemoteImageRequestType::thumbnail,
         p2p("connection_interrupted"), false},
        {"preview, the provider refused", RemoteImageRequestType::preview, p2p("image_variant_failed"),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        downloadsAsked.clear();
        fail = c.error;
        // finishTask keeps the task's result or exception instead of letting it throw into the
        // test.
        const auto outcome = finishTask(service(true).load(entry, "phone", "root-1", c.type, 1920, 1080, 88));
        if (c.fallsBack) {
            // The fallback reports the downloaded file, the requested box and time 0, as the entry
            // carries no times yet.
            EXPECT_EQ(outcome.get(), (CachedRemoteImage{downloaded, 1920, 1080, 0}));
            EXPECT_EQ(downloadsAsked, QStringList{entry.relativePath});
        } else {
            ASSERT_TRUE(outcome.error);
            // The provider's own error, unchanged.
            EXPECT_EQ(p2pErrorText(outcome.error), p2pErrorText(c.error()));
            EXPECT_TRUE(downloadsAsked.isEmpty());
        }
        // Nothing is kept for a photo that did not come as an image variant.
        EXPECT_TRUE(cacheFiles(cacheFolder()).isEmpty());
    }

    // The whole file's time: the capture time, else the modification time.
    fail = p2p("connection_failed");
    RemoteEntry dated = entry;
    // 1600000000000999 µs becomes 1600000000000 ms, the leftover microseconds dropped; once a
    // capture time is set, it wins over the modification time.
    dated.modifiedAt = Timestamp::fromMicroseconds(1600000000000'999);
    EXPECT_EQ(load(service(true), RemoteImageRequestType::preview, dated).capturedAtMs, 1600000000000);
    dated.capturedAt = Timestamp::fromMicroseconds(1500000000000'000);
    EXPECT_EQ(load(service(true), RemoteImageRequestType::preview, dated).capturedAtMs, 1500000000000);
}

// With no version no cache key can be formed, so the load fails with missing_file_version and this
// exact message before the provider or the download is asked.
TEST_F(RemoteImageCacheServiceTest, APhotoWithoutAVersionFailsBeforeAskingAnything) {
    entry.hash.reset();
    const auto outcome = finishTask(
        service(true).load(entry, "phone", "root-1", RemoteImageRequestType::preview, 1920, 1080, 88));
    ASSERT_TRUE(outcome.error);
    try {
        std::rethrow_exception(outcome.error);
    } catch (const P2pException& error) {
        EXPECT_EQ(error.code(), QStringLiteral("missing_file_version"));
        EXPECT_EQ(error.message(), QStringLiteral("파일 버전이 없습니다."));
    }
    EXPECT_TRUE(calls.isEmpty());
    EXPECT_TRUE(downloadsAsked.isEmpty());
}

TEST_F(RemoteImageCacheServiceTest, LoadsOfOnePhotoAtOnceShareOneRequestAndLeaveAWholeFile) {
    // Another running copy of the program is writing this photo right now, under the plain part name.
    const QString name = RemoteImageCacheService::imageFileName(RemoteImageCacheService::cacheKey(
        entry, "phone", "root-1", RemoteImageRequestType::preview, 1920, 1080, 88));
    ASSERT_TRUE(QDir().mkpath(cacheFolder()));
    // A part file under the plain name, written outside the service, stands for another process's
    // write in progress.
    const QString foreignPart = cacheFolder() + "/" + name + ".part";
    {
        QFile part(foreignPart);
        ASSERT_TRUE(part.open(QIODevice::WriteOnly));
        part.write("half of another copy's image");
    }

    Gate held;
    // The gate holds every answer back, so all eight loads are in flight at once before any reply
    // arrives.
    gate = &held;
    // Eight tiles and viewers, each with a cache service of its own, over one folder.
    std::vector<RemoteImageCacheService> caches;
    std::vector<QCoro::Task<testing::TaskOutcome<CachedRemoteImage>>> loads;
    for (int i = 0; i < 8; ++i) {
        caches.push_back(service(true));
    }
    for (const RemoteImageCacheService& cache : caches) {
        // captureOutcome starts each load and stores its result or error, so the loads run side by
        // side.
        loads.push_back(testing::captureOutcome(
            cache.load(entry, "phone", "root-1", RemoteImageRequestType::preview, 1920, 1080, 88)));
    }
    // The timer only fires once waitFor below runs the event loop; 50 ms later the single request
    // is let through.
    QTimer::singleShot(50, &held, [&] { held.open(); });
    QStringList paths;
    for (auto& load : loads) {
        const auto outcome = QCoro::waitFor(std::move(load));
        paths.append(outcome.get().path);
    }
    // One request served all eight services, and all got the same file with call 1's bytes.
    EXPECT_EQ(calls.size(), 1);
    EXPECT_EQ(paths, QStringList(8, paths.first()));
    EXPECT_EQ(read(paths.first()), QByteArray("JPEG#1") + QByteArray(4096, 'b'));
    // The other copy's write is left alone, and this one leaves no part file of its own.
    EXPECT_EQ(read(foreignPart), QByteArray("half of another copy's image"));
    // Only the image, its JSON and the foreign part file remain.
    EXPECT_EQ(cacheFiles(cacheFolder()), (QStringList{name, name + ".json", name + ".part"}));

    // Once done, a passing cache asks again; a failure reaches every waiter and the next load retries.
    Gate failing;
    gate = &failing;
    // A new gate holds the failing answer until both thumbnail loads wait on it.
    fail = [] { return std::make_exception_ptr(P2pException("file_changed", "changed")); };
    const RemoteImageCacheService passing = service(false);
    auto failedA = testing::captureOutcome(
        passing.load(entry, "phone", "root-1", RemoteImageRequestType::thumbnail, 320, 320, 76));
    auto failedB = testing::captureOutcome(
        passing.load(entry, "phone", "root-1", RemoteImageRequestType::thumbnail, 320, 320, 76));
    QTimer::singleShot(20, &failing, [&] { failing.open(); });
    EXPECT_TRUE(QCoro::waitFor(std::move(failedA)).error);
    EXPECT_TRUE(QCoro::waitFor(std::move(failedB)).error);
    // The count goes from 1 to 2: both waiters shared one failed request and both got its error.
    EXPECT_EQ(calls.size(), 2);
    fail = nullptr;
    // The failure is not remembered: with fail cleared, the next load asks again and succeeds,
    // making 3 calls.
    EXPECT_FALSE(load(passing, RemoteImageRequestType::thumbnail, entry).path.isEmpty());
    EXPECT_EQ(calls.size(), 3);
}

TEST(RemoteImageCachePrivateFolderTest, APassingCacheWithoutAFolderUsesAPrivateOneOfThisProcess) {
    // No folder is given and nothing is loaded, so an empty Peer is enough.
    const RemoteImageCacheService cache(RemoteImageCacheService::Peer{}, false);
    const QString folder = RemoteImageCacheService::privateTemporaryFolder();
    EXPECT_EQ(cache.cacheFolder(), folder + "/remote_media_cache");
    // The folder name has the fixed prefix, and its template part has been filled in rather than
    // left literal.
    EXPECT_TRUE(folder.startsWith(QDir::tempPath() + "/pelmar-media-"));
    EXPECT_NE(folder, QDir::tempPath() + "/pelmar-media-XXXXXX");
    // No permission bits beyond the owner's own may be set on the private folder.
    EXPECT_EQ(QFileInfo(folder).permissions() & ~(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                  QFile::ReadUser | QFile::WriteUser | QFile::ExeUser),
              QFileDevice::Permissions());
    EXPECT_FALSE(QFileInfo(folder).isSymLink());
}

// Cache files with chosen ages and sizes.
class RemoteImageCacheTrimTest : public RemoteImageCacheServiceTest {
  protected:
    // Writes bytes of 'x' and flushes before setting the time, so a pending write cannot reset the
    // modification time afterwards; the age is counted back from now in days and minutes.
    void put(const QString& name, int bytes, int ageDays, int ageMinutes = 0) {
        QFile file(cacheFolder() + "/" + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(bytes, 'x'));
        ASSERT_TRUE(file.flush());
        file.setFileTime(QDateTime::currentDateTimeUtc().addDays(-ageDays).addSecs(-60 * ageMinutes),
                         QFileDevice::FileModificationTime);
    }
    void SetUp() override {
        RemoteImageCacheServiceTest::SetUp();
        // Trim tests put files in before any load, so the folder must already exist.
        ASSERT_TRUE(QDir().mkpath(cacheFolder()));
    }
};

// Limits are given as {bytes, days}, and 0 turns a limit off. With 14 days, a.jpg (20 days) goes
// with its JSON, yet b.jpg.json at 40 days stays, because b.jpg is 10 days old.
TEST_F(RemoteImageCacheTrimTest, DropsWhatIsTooOldThenTheOldestUntilTheRestFits) {
    const struct {
        const char* why;
        RemoteImageCacheLimits limits;
        QStringList kept;
    } cases[] = {
        {"no limits", {0, 0}, {"a.jpg", "a.jpg.json", "b.jpg", "b.jpg.json", "c.jpg", "d.jpg", "d.jpg.json"}},
        {"older than 14 days", {0, 14}, {"b.jpg", "b.jpg.json", "c.jpg", "d.jpg", "d.jpg.json"}},
        {"older than 1 day", {0, 1}, {"d.jpg", "d.jpg.json"}},
        // 4000 + 100 (a), 3000 + 100 (b), 2000 (c), 1000 + 100 (d) = 10300 bytes.
        {"fits", {10300, 0}, {"a.jpg", "a.jpg.json", "b.jpg", "b.jpg.json", "c.jpg", "d.jpg", "d.jpg.json"}},
        {"one byte too many", {10299, 0}, {"b.jpg", "b.jpg.json", "c.jpg", "d.jpg", "d.jpg.json"}},
        {"room for the newest two", {3100, 0}, {"c.jpg", "d.jpg", "d.jpg.json"}},
        {"both", {1100, 30}, {"d.jpg", "d.jpg.json"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        for (const QString& file : cacheFiles(cacheFolder())) {
            QFile::remove(cacheFolder() + "/" + file);
        }
        // An image and its capture-time file go together; the image's use counts for both.
        put("a.jpg", 4000, 20);
        put("a.jpg.json", 100, 20);
        put("b.jpg", 3000, 10);
        put("b.jpg.json", 100, 40);
        put("c.jpg", 2000, 5);
        put("d.jpg", 1000, 0, 5);
        put("d.jpg.json", 100, 0, 5);
        // trim is called on the folder alone, with no service.
        RemoteImageCacheService::trim(cacheFolder(), c.limits);
        EXPECT_EQ(cacheFiles(cacheFolder()), c.kept);
    }
}

TEST_F(RemoteImageCacheTrimTest, KeepsTheImageJustWrittenAndWritesInProgress) {
    put("old.jpg", 5000, 1);
    put("old.jpg.json", 10, 1);
    put("stale.jpg.0123456789abcdef.part", 300, 0, 90);  // left by a crash
    put("young.jpg.fedcba9876543210.part", 300, 0, 1);   // another load is writing it
    put("used.jpg", 10, 3);

    // The loaded image is larger than the whole limit: it stays; everything else that can go, goes.
    const RemoteImageCacheService cache = service(true, {4000, 2});
    const CachedRemoteImage image = load(cache, RemoteImageRequestType::thumbnail, entry);
    const QString name = QFileInfo(image.path).fileName();
    EXPECT_EQ(cacheFiles(cacheFolder()),
              (QStringList{name, name + ".json", "young.jpg.fedcba9876543210.part"}));
}

TEST_F(RemoteImageCacheTrimTest, AnImageInUseOutlivesOlderOnes) {
    const RemoteImageCacheService cache = service(true, {9000, 14});
    const CachedRemoteImage seen = load(cache, RemoteImageRequestType::thumbnail, entry);
    const QString seenName = QFileInfo(seen.path).fileName();
    // Both files are made to look a week old, older than the other photo.
    for (const QString& path : {seen.path, seen.path + ".json"}) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        // Opened for writing so its modification time can be set back a week.
        file.setFileTime(QDateTime::currentDateTimeUtc().addDays(-7), QFileDevice::FileModificationTime);
    }
    put("other.jpg", 3000, 3);
    // Looking at it again makes it the newest.
    load(cache, RemoteImageRequestType::thumbnail, entry);
    ASSERT_EQ(calls.size(), 1);
    // A new photo overflows the limit: the least recently used one goes.
    RemoteEntry next = entry;
    next.relativePath = QStringLiteral("2024/Trip/b.jpg");
    // 4132 (seen) + 3000 (other) + 4132 (next) = 11264 bytes exceeds 9000; dropping other.jpg
    // leaves 8264, which fits.
    const QString nextName = QFileInfo(load(cache, RemoteImageRequestType::thumbnail, next).path).fileName();
    QStringList expected{seenName, seenName + ".json", nextName, nextName + ".json"};
    expected.sort();
    EXPECT_EQ(cacheFiles(cacheFolder()), expected);
}

}  // namespace
}  // namespace pelmar

#include "remote_image_cache_service_test.moc"

/*
 * Tests the desktop image-variant service: the box-fitting size rule, EXIF date parsing, thumbnail
 * and preview creation with its on-disk cache, the HEIF path through FFmpeg and the host decoder,
 * identical requests running at once, and cache trimming. Sample photos are made once per process
 * by ffmpeg, exiftool and heif-enc into one temporary folder. Each test builds its own ServingPc,
 * copies a photo into that PC's shared folder and awaits createImageVariant through finishTask.
 * The resolver lambda and the channel handler inside ServingPc let tests control file lookup and
 * count host decoder calls, and errorCode reads back failures.
 */
#include "media/desktop_image_variants.h"
#include "media/media_tool_settings.h"
#include "peer/p2p_errors.h"

#include "media/tests/p2p_error_code.h"
#include "test_support/qt_application.h"
#include "test_support/task_outcome.h"

#include "support/huge_png.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QUuid>
#include <vector>

using namespace pelmar;
using pelmar::testing::finishTask;

namespace {

// Hex SHA-256 of the whole file read into memory; both the request's file_version and the resolver
// use it, so the two agree until the file's bytes change.
QString sha256Of(const QString& path) {
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    return QString::fromLatin1(QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex());
}

// Waits at most 60 seconds; a program that cannot start, hangs, crashes or exits non-zero all give
// false.
bool run(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    return process.waitForFinished(60'000) && process.exitStatus() == QProcess::NormalExit &&
           process.exitCode() == 0;
}

// Photos made once per test program: a 4000×3000 JPEG stored sideways (orientation 6) with a
// capture date, a small PNG, a 20000×100 panorama and a HEIF photo.
class Photos {
  public:
    // The function-local static builds the photos on first use only, so the external tools run
    // once per test program and the folder lasts until the program exits.
    static const Photos& get() {
        static Photos photos;
        return photos;
    }
    QString path(const QString& name) const { return m_dir.path() + "/" + name; }

  private:
    // EXPECT_TRUE marks the current test failed but lets the remaining tools run. Writing
    // "-Orientation#=6" stores the raw tag value, so the pixels stay 4000×3000 while the tag says
    // they must be turned to 3000×4000.
    Photos() {
        EXPECT_TRUE(run("ffmpeg", {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                   "testsrc2=size=4000x3000", "-frames:v", "1", path("photo.jpg")}));
        EXPECT_TRUE(run("exiftool", {"-q", "-overwrite_original", "-Orientation#=6",
                                     "-DateTimeOriginal=2023:07:14 18:30:05", path("photo.jpg")}));
        // At 100×50 the picture is smaller than both the thumbnail and preview boxes used below,
        // which shows that nothing is ever enlarged.
        QImage small(100, 50, QImage::Format_RGB32);
        small.fill(Qt::darkGreen);
        small.save(path("small.png"));
        // A 200:1 strip, so fitting it into a small box would shrink its height below one pixel
        // without the 1 % floor.
        QImage panorama(20000, 100, QImage::Format_RGB32);
        panorama.fill(Qt::blue);
        panorama.save(path("panorama.png"));
        // Only the input for heif-enc below; no test shares it directly.
        QImage seed(640, 480, QImage::Format_RGB32);
        seed.fill(Qt::red);
        seed.save(path("seed.png"));
        // A format that only FFmpeg reads here.
        EXPECT_TRUE(run("ffmpeg", {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                   "testsrc2=size=2000x1500", "-frames:v", "1", path("scan.pcx")}));
        // Encodes the red seed picture at quality 50 into the HEIF photo used by the HEIF test.
        EXPECT_TRUE(run("heif-enc", {"-q", "50", path("seed.png"), "-o", path("photo.heic")}));
    }
    // Removed with its files when the static Photos is destroyed at program exit.
    QTemporaryDir m_dir;
};

// What the host program's decoder was asked, and how it answers.
struct HostDecoder {
    // Absent makes the handler answer notImplemented without counting a call; Converts and Fails
    // both count.
    enum class Mode { Converts, Fails, Absent } mode = Mode::Converts;
    int calls = 0;
    QVariantMap lastArguments;
};

// One PC serving one shared folder ("root") with its own support folder and host channel.
struct ServingPc {
    // Members initialise in declaration order: support and shared need temp's path, and images
    // needs support, shared (through this) and channel, so all of them must stay declared above
    // images.
    QTemporaryDir temp;
    QString support = temp.path() + "/support";
    QString shared = temp.path() + "/shared";
    // A fresh UUID gives each ServingPc its own channel name, so handlers from separate cases in
    // one test never meet.
    channel::MethodChannel channel{"test.images/" + QUuid::createUuid().toString(QUuid::Id128)};
    // The handler lambda holds its own copy of this pointer, and the test reads calls and
    // lastArguments through the same object.
    std::shared_ptr<HostDecoder> host = std::make_shared<HostDecoder>();
    channel::HandlerRegistration registration =
        channel.setHostHandler([host = host](const channel::MethodCall& call) {
            // Any other method, or Absent mode, is reported as not implemented before anything is
            // recorded.
            if (call.method != "decodeImageWithWic" || host->mode == HostDecoder::Mode::Absent) {
                return channel::MethodReply::notImplemented();
            }
            ++host->calls;
            host->lastArguments = call.arguments.toMap();
            if (host->mode == HostDecoder::Mode::Fails) {
                return channel::MethodReply::error("wic_decode_failed", "The image could not be decoded.");
            }
            // A stand-in for the host's decoder: a plain picture of the asked box.
            QImage made(host->lastArguments["width"].toInt(), host->lastArguments["height"].toInt() / 2,
                        QImage::Format_RGB32);
            made.fill(Qt::gray);
            made.save(host->lastArguments["outputPath"].toString(), "jpeg");
            return channel::MethodReply::success();
        });
    // Resolver: a root other than "root" throws root_not_found, a missing file throws
    // file_not_found, otherwise it returns the full path, size and a hash taken at each call, so
    // an edited file gets a new version.
    DesktopImageVariants images{support,
                                [this](const QString& rootId, const QString& path) {
                                    if (rootId != "root") {
                                        throw P2pException("root_not_found", "The folder was not found.");
                                    }
                                    const QString file = shared + "/" + path;
                                    if (!QFile::exists(file)) {
                                        throw P2pException("file_not_found", "The file was not found.");
                                    }
                                    return SyncCoreResolvedFile{file, QFileInfo(file).size(), sha256Of(file)};
                                },
                                channel};

    // Settings are saved into the support folder before any request, so each variant request reads
    // whether FFmpeg is enabled; a failed save fails the test.
    explicit ServingPc(bool ffmpegEnabled = false) {
        QDir().mkpath(shared);
        MediaToolSettings settings =
            MediaToolSettings{}.copyWith({.ffmpegEnabled = ffmpegEnabled, .ffmpegPath = "/usr/bin/ffmpeg"});
        EXPECT_FALSE(finishTask(settings.save(support)).error);
    }
    // The returned name is the file_id; a name given in "as" lets one photo be shared under a
    // different file name.
    QString share(const QString& photo, const QString& as = {}) {
        const QString name = as.isEmpty() ? photo : as;
        QFile::copy(Photos::get().path(photo), shared + "/" + name);
        return name;
    }
    // file_version is hashed from the shared copy at call time; request_id is always "req-1",
    // which the reply echoes.
    QJsonObject args(const QString& fileId, double width, double height, double quality) {
        return QJsonObject{{"root_id", "root"},
                           {"file_id", fileId},
                           {"file_version", sha256Of(shared + "/" + fileId)},
                           {"requested_width", width},
                           {"requested_height", height},
                           {"quality", quality},
                           {"request_id", "req-1"}};
    }
    pelmar::testing::TaskOutcome<QJsonObject> variant(const QJsonObject& arguments,
                                                      const QString& operation = "IMAGE_THUMBNAIL_REQUEST") {
        return finishTask(images.createImageVariant(operation, arguments));
    }
    // QDir::Hidden makes dot-named files show, so a leftover temporary file would break the counts
    // below; results are sorted by name.
    QStringList cached(const QString& pattern) const {
        return QDir(images.cacheFolder()).entryList({pattern}, QDir::Files | QDir::Hidden, QDir::Name);
    }
};

using media_testing::errorCode;

// The reply carries the JPEG as base64 text in "bytes".
QImage jpegOf(const QJsonObject& reply) {
    return QImage::fromData(QByteArray::fromBase64(reply["bytes"].toString().toLatin1()), "JPEG");
}

// Local time, the zone exifDateMilliseconds reads EXIF dates in.
qint64 localMs(int year, int month, int day, int hour, int minute, int second) {
    return QDateTime(QDate(year, month, day), QTime(hour, minute, second), Qt::LocalTime).toMSecsSinceEpoch();
}

// Example: 4000×3000 into 320 scales by min(320/4000, 320/3000) = 0.08, giving 320×240. 1000×333
// into 500 scales by 0.5, so 166.5 rounds up to 167. 20000×100 into 32 would scale by 0.0016;
// holding the scale at 0.01 gives 200×1. 30×1 into 10 gives a height of 1/3, which is kept at 1
// rather than 0.
TEST(ImageVariantSizeTest, FitsTheBoxNeverEnlargesAndRoundsHalvesAway) {
    const struct {
        QSize source;
        int box;
        QSize expected;
    } cases[] = {
        {{4000, 3000}, 320, {320, 240}}, {{3000, 4000}, 320, {240, 320}},
        {{100, 50}, 1920, {100, 50}},    {{20000, 100}, 32, {200, 1}},  // scale held at 1 %
        {{1000, 333}, 500, {500, 167}},                                 // 166.5 goes up
        {{30, 1}, 10, {10, 1}},          {{5000, 5000}, 2160, {2160, 2160}},
    };
    // The same number serves as box width and height.
    for (const auto& c : cases) {
        EXPECT_EQ(imageVariantSize(c.source, c.box, c.box), c.expected)
            << c.source.width() << "x" << c.source.height();
    }
}

// Text after the first 19 characters is ignored; empty, one character short, out-of-range fields
// or blank digits all give 0.
TEST(ExifDateTest, ReadsLocalTimeAndRefusesShortOrBrokenTexts) {
    EXPECT_EQ(exifDateMilliseconds("2023:07:14 18:30:05"), localMs(2023, 7, 14, 18, 30, 5));
    EXPECT_EQ(exifDateMilliseconds("2023:07:14 18:30:05 trailing"), localMs(2023, 7, 14, 18, 30, 5));
    for (const QString& text : {QString(), QString("2023:07:14 18:30:0"), QString("2023:13:45 99:99:99"),
                                QString("    :  :     :  :  ")}) {
        EXPECT_EQ(exifDateMilliseconds(text), 0) << text.toStdString();
    }
}

// Stored 4000×3000 with orientation 6, so upright it is 3000×4000 and a 320 box gives 240×320; the
// EXIF capture date comes back in captured_at_ms.
TEST(ImageVariantTest, SidewaysPhotoBecomesUprightWithItsCaptureDateAndRepeatsFromTheCache) {
    ServingPc pc;
    const QString photo = pc.share("photo.jpg");
    const QJsonObject first = pc.variant(pc.args(photo, 320, 320, 76)).get();
    EXPECT_EQ(first["width"].toInt(), 240);
    EXPECT_EQ(first["height"].toInt(), 320);
    EXPECT_EQ(first["captured_at_ms"].toInteger(), localMs(2023, 7, 14, 18, 30, 5));
    EXPECT_EQ(first["request_id"].toString(), "req-1");
    EXPECT_EQ(first["file_id"].toString(), photo);
    EXPECT_EQ(first["mime_type"].toString(), "image/jpeg");
    const QImage jpeg = jpegOf(first);
    EXPECT_EQ(jpeg.size(), QSize(240, 320));
    // Upright: the test pattern's wide side now runs top to bottom.
    ASSERT_EQ(pc.cached("*.jpg").size(), 1);
    ASSERT_EQ(pc.cached("*.json").size(), 1);
    EXPECT_EQ(pc.cached("*").size(), 2);  // no temporary file left behind

    // Modification times taken now show below whether a cache hit rewrites either file.
    const QString jpegPath = pc.images.cacheFolder() + "/" + pc.cached("*.jpg")[0];
    const QString jsonPath = pc.images.cacheFolder() + "/" + pc.cached("*.json")[0];
    const QDateTime written = QFileInfo(jpegPath).lastModified();
    const QDateTime jsonWritten = QFileInfo(jsonPath).lastModified();
    // A hit: the same bytes, the stored capture time, nothing rewritten.
    const QJsonObject again = pc.variant(pc.args(photo, 320, 320, 76)).get();
    EXPECT_EQ(again["bytes"], first["bytes"]);
    EXPECT_EQ(again["captured_at_ms"], first["captured_at_ms"]);
    EXPECT_EQ(QFileInfo(jpegPath).lastModified(), written);
    EXPECT_EQ(QFileInfo(jsonPath).lastModified(), jsonWritten);
    // Without its ".json" a cached variant has no capture time; a broken one fails the request.
    QFile::remove(jsonPath);
    EXPECT_EQ(pc.variant(pc.args(photo, 320, 320, 76)).get()["captured_at_ms"].toInteger(), 0);
    // A capture time stored as text instead of a number makes the entry unreadable, and the
    // request fails instead of falling back to a fresh decode.
    QFile broken(jsonPath);
    broken.open(QIODevice::WriteOnly);
    broken.write(R"({"capturedAtMs":"yesterday"})");
    broken.close();
    EXPECT_EQ(errorCode(pc.variant(pc.args(photo, 320, 320, 76))), "image_cache_invalid");
}

// A 10 box is raised to 32, so 100×50 scales by 0.32 to 32×16. The 32 box at quality 95 then adds
// no file, so it shares the first request's cache entry although the first asked quality 100.
TEST(ImageVariantTest, ClampedRequestsShareOneEntryWhileOperationsAndVersionsDoNot) {
    ServingPc pc;
    const QString photo = pc.share("small.png");
    const QJsonObject tiny = pc.variant(pc.args(photo, 10, 10, 100)).get();
    EXPECT_EQ(QSize(tiny["width"].toInt(), tiny["height"].toInt()), QSize(32, 16));
    pc.variant(pc.args(photo, 32, 32, 95)).get();
    EXPECT_EQ(pc.cached("*.jpg").size(), 1);
    // Same file, near-same box, but a preview operation: a second cache entry, so the operation is
    // part of the key.
    pc.variant(pc.args(photo, 32.9, 32.2, 95.5), "IMAGE_PREVIEW_REQUEST").get();
    EXPECT_EQ(pc.cached("*.jpg").size(), 2);
    // A 100×50 picture in a preview box keeps its size.
    const QJsonObject preview = pc.variant(pc.args(photo, 1920, 1080, 88), "IMAGE_PREVIEW_REQUEST").get();
    EXPECT_EQ(QSize(preview["width"].toInt(), preview["height"].toInt()), QSize(100, 50));
    // A PNG carries no EXIF date, so the capture time is 0.
    EXPECT_EQ(preview["captured_at_ms"].toInteger(), 0);

    QString message;
    QJsonObject stale = pc.args(photo, 320, 320, 76);
    // A version that no longer matches the file's current hash is refused with
    // file_version_changed and the message checked next.
    stale["file_version"] = "0000";
    EXPECT_EQ(errorCode(pc.variant(stale), &message), "file_version_changed");
    EXPECT_EQ(message, "원본 파일이 변경되어 캐시가 무효화되었습니다.");
    QJsonObject missingBox = pc.args(photo, 320, 320, 76);
    // Without requested_height the request fails with some error code; this test does not fix
    // which one.
    missingBox.remove("requested_height");
    EXPECT_FALSE(errorCode(pc.variant(missingBox)).isEmpty());
    QJsonObject otherRoot = pc.args(photo, 320, 320, 76);
    // The resolver throws for this root, and its error code reaches the caller unchanged.
    otherRoot["root_id"] = "elsewhere";
    EXPECT_EQ(errorCode(pc.variant(otherRoot)), "root_not_found");
}

TEST(ImageVariantTest, PanoramaKeepsOnePercentOfItsSize) {
    ServingPc pc;
    const QJsonObject reply = pc.variant(pc.args(pc.share("panorama.png"), 32, 32, 76)).get();
    EXPECT_EQ(QSize(reply["width"].toInt(), reply["height"].toInt()), QSize(200, 1));
    EXPECT_EQ(jpegOf(reply).size(), QSize(200, 1));
}

// 30000×30000 is 900 million pixels in a file under 4 MiB; it is refused from its claimed size,
// with FFmpeg enabled, no host call and nothing written to the cache.
TEST(ImageVariantTest, PictureClaimingTooManyPixelsIsRefusedBeforeAnyDecoderRuns) {
    ServingPc pc(/*ffmpegEnabled=*/true);
    ASSERT_TRUE(pelmar::testing::writeHugePng(pc.shared + "/bomb.png", 30000, 30000));
    ASSERT_LT(QFileInfo(pc.shared + "/bomb.png").size(), 4 * 1024 * 1024);
    QString message;
    EXPECT_EQ(errorCode(pc.variant(pc.args("bomb.png", 320, 320, 76)), &message), "image_too_large");
    EXPECT_EQ(message, "The picture is too large to preview (30000 × 30000 pixels).");
    EXPECT_EQ(pc.host->calls, 0);
    EXPECT_TRUE(pc.cached("*").isEmpty());
}

// Per case: whether FFmpeg is enabled, how the host answers, the expected error code (empty for
// success) and host call count. With FFmpeg disabled, a failing or absent host gives
// heic_decoder_unavailable; with FFmpeg enabled and failing, a failing host gives
// heic_decode_failed.
TEST(ImageVariantTest, HeifPhotosGoThroughFfmpegThenTheHostDecoder) {
    const struct {
        const char* name;
        bool ffmpeg;
        HostDecoder::Mode host;
        const char* code;
        int hostCalls;
    } cases[] = {
        // This FFmpeg cannot read HEIF stills, so the host's decoder makes the variant.
        {"host decodes", false, HostDecoder::Mode::Converts, "", 1},
        {"ffmpeg fails, host decodes", true, HostDecoder::Mode::Converts, "", 1},
        {"nothing decodes", false, HostDecoder::Mode::Fails, "heic_decoder_unavailable", 1},
        {"no host decoder", false, HostDecoder::Mode::Absent, "heic_decoder_unavailable", 0},
        {"ffmpeg fails twice", true, HostDecoder::Mode::Fails, "heic_decode_failed", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServingPc pc(c.ffmpeg);
        pc.host->mode = c.host;
        const QString photo = pc.share("photo.heic");
        QString message;
        const auto outcome = pc.variant(pc.args(photo, 320, 320, 76));
        EXPECT_EQ(errorCode(outcome, &message), c.code);
        EXPECT_EQ(pc.host->calls, c.hostCalls);
        if (QString(c.code).isEmpty()) {
            const QJsonObject reply = outcome.get();
            // 320×160 is the handler's half-height picture, proving the host made the variant.
            EXPECT_EQ(QSize(reply["width"].toInt(), reply["height"].toInt()), QSize(320, 160));
            EXPECT_EQ(reply["captured_at_ms"].toInteger(), 0);
            // The host is given the resolved full path and the request's quality unchanged.
            EXPECT_EQ(pc.host->lastArguments["inputPath"].toString(), pc.shared + "/" + photo);
            EXPECT_EQ(pc.host->lastArguments["quality"].toInt(), 76);
            EXPECT_EQ(pc.cached("*").size(), 2);  // the variant and its ".json", nothing hidden
        } else {
            EXPECT_TRUE(pc.cached("*").isEmpty());
        }
        // The same message whether the host failed or was absent.
        if (QString(c.code) == "heic_decoder_unavailable") {
            EXPECT_EQ(
                message,
                "HEIC 디코더가 없습니다. libheif(HEIF 이미지 지원)나 FFmpeg를 설치하거나 PELMAR_FFMPEG_PATH를 "
                "설정하세요.");
        }
        if (QString(c.code) == "heic_decode_failed") {
            // The failure message carries FFmpeg's own error text after the fixed prefix.
            EXPECT_TRUE(message.startsWith("libheif와 FFmpeg가 HEIC 이미지를 변환하지 못했습니다: "));
            EXPECT_TRUE(message.contains("Invalid data")) << message.toStdString();
        }
    }
}

// All eight tasks are created before any is awaited, so they run at once on the same cache key;
// each must get a whole JPEG, all identical to the one file left in the cache. photo.jpg turns
// upright to 240×320, and the 2000×1500 PCX fits to 320×240, with no host call for either.
TEST(ImageVariantTest, IdenticalRequestsAtOnceAllGetCompleteJpegs) {
    // Decoded here, and converted by eight FFmpeg runs at once.
    const struct {
        const char* photo;
        QSize size;
    } cases[] = {{"photo.jpg", {240, 320}}, {"scan.pcx", {320, 240}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.photo);
        ServingPc pc(/*ffmpegEnabled=*/true);
        const QString photo = pc.share(c.photo);
        std::vector<QCoro::Task<QJsonObject>> tasks;
        for (int i = 0; i < 8; ++i) {
            tasks.push_back(
                pc.images.createImageVariant("IMAGE_THUMBNAIL_REQUEST", pc.args(photo, 320, 320, 76)));
        }
        QByteArray first;
        for (auto& task : tasks) {
            const QJsonObject reply = finishTask(std::move(task)).get();
            const QByteArray bytes = QByteArray::fromBase64(reply["bytes"].toString().toLatin1());
            EXPECT_TRUE(bytes.endsWith("\xff\xd9"));  // the JPEG's end marker: nothing cut short
            EXPECT_EQ(QImage::fromData(bytes, "JPEG").size(), c.size);
            if (first.isEmpty()) {
                first = bytes;
            }
            EXPECT_EQ(bytes, first);
        }
        EXPECT_EQ(pc.cached("*").size(), 2);
        QFile cached(pc.images.cacheFolder() + "/" + pc.cached("*.jpg")[0]);
        cached.open(QIODevice::ReadOnly);
        EXPECT_EQ(cached.readAll(), first);
        EXPECT_EQ(pc.host->calls, 0);
    }
}

// Sizes: newest 300 KiB, middle 300 KiB, oldest 100 KiB, each with a 20-byte ".json", limit 500
// KiB. Going newest first, 300 KiB fits, adding middle reaches 600 KiB and passes the limit, so
// middle and every older entry go, oldest too, though 300 + 100 would fit.
TEST(ImageCacheTrimTest, OldestVariantsGoWithTheirDetailsUntilTheNewestFit) {
    QTemporaryDir temp;
    // A folder name holding ".jpg" must not lead the trim to another file.
    const QString folder = temp.path() + "/holiday.jpg.d/media_provider_cache";
    QDir().mkpath(folder);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Writes a JPEG of the given KiB and a 20-byte ".json", both dated minutesAgo minutes before
    // now, so age alone sets the order.
    const auto variant = [&](const QString& key, int kib, int minutesAgo) {
        for (const QString& suffix : {QString(".jpg"), QString(".json")}) {
            QFile file(folder + "/" + key + suffix);
            file.open(QIODevice::WriteOnly);
            file.write(QByteArray(suffix == ".jpg" ? kib * 1024 : 20, 'x'));
            file.setFileTime(now.addSecs(-60 * minutesAgo), QFileDevice::FileModificationTime);
        }
    };
    variant("newest", 300, 1);
    variant("middle", 300, 2);
    variant("oldest", 100, 3);
    // Where replacing the first ".jpg" of the whole path would lead.
    QDir().mkpath(temp.path() + "/holiday.json.d/media_provider_cache");
    QFile decoy(temp.path() + "/holiday.json.d/media_provider_cache/middle.jpg");
    decoy.open(QIODevice::WriteOnly);
    decoy.close();
    // The dot-named partial file is larger than the whole limit yet must survive, so files still
    // being written are never counted or removed.
    QFile writing(folder + "/.partial-abc.jpg");  // a variant still being written
    writing.open(QIODevice::WriteOnly);
    writing.write(QByteArray(900 * 1024, 'x'));
    writing.close();

    // Once the running total passes the limit every older variant goes, even one that would fit.
    trimImageCache(folder, 500 * 1024);
    EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name),
              QStringList({".partial-abc.jpg", "newest.jpg", "newest.json"}));
    // The decoy survives, so each ".json" path comes from the variant's own file name, not from
    // the whole path.
    EXPECT_TRUE(QFile::exists(temp.path() + "/holiday.json.d/media_provider_cache/middle.jpg"));

    // A missing folder with limit 0 must simply return.
    trimImageCache(temp.path() + "/missing", 0);  // nothing to trim
}

}  // namespace

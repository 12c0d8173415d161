// Photos and documents of one device previewed on another, as processes: the stand-in server and
// test nodes on loopback over real WebRTC data channels, requests sent through "rpc".
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTimeZone>

#include "media/tests/support/huge_png.h"
#include "support/test_nodes.h"

namespace pelmar {
namespace {

using e2e::addRoot;
using e2e::errorCode;
using e2e::errorMessage;
using e2e::TestNode;

const QString kEmail = QStringLiteral("previews@example.test");
const QString kPassword = QStringLiteral("correct horse battery");
const QString kDeviceA = QStringLiteral("windows-5e5e5e5e-aaaa-4bbb-8ccc-00000000000a");
const QString kDeviceB = QStringLiteral("windows-5e5e5e5e-aaaa-4bbb-8ccc-00000000000b");

std::string text(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

void runTool(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    ASSERT_TRUE(process.waitForFinished(120'000) && process.exitCode() == 0)
        << program.toStdString() << ": " << process.readAllStandardError().toStdString();
}

// The peak resident memory of a process (VmHWM), in bytes.
qint64 peakMemory(qint64 pid) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    status.open(QIODevice::ReadOnly);
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:")) {
            return line.mid(6).trimmed().split(' ').first().toLongLong() * 1024;
        }
    }
    return -1;
}

class PreviewsAcrossDevices : public e2e::AcrossDevices {
  protected:
    void SetUp() override {
        // The nodes read capture dates as local time of this zone (UTC+9, no daylight saving).
        qputenv("TZ", "KST-9");
        ASSERT_NO_FATAL_FAILURE(startServer(QStringLiteral("Previews"), kEmail, kPassword));
    }
    void TearDown() override {
        if (HasFailure()) {
            printNodeLogs({"a", "b"});
        }
    }

    // The entries of B's root as A lists them, by path.
    QHash<QString, QJsonObject> entries(TestNode& a, const QString& root) {
        const QJsonObject listed = a.command({{"cmd", "list"}, {"deviceId", kDeviceB}, {"rootId", root}});
        EXPECT_TRUE(listed.value("ok").toBool()) << text(listed);
        QHash<QString, QJsonObject> byPath;
        for (const QJsonValue& entry : listed.value("entries").toArray()) {
            byPath.insert(entry.toObject().value("relativePath").toString(), entry.toObject());
        }
        return byPath;
    }

    static QJsonObject imageArguments(const QString& root, const QJsonObject& entry, int width, int height,
                                      int quality) {
        return QJsonObject{{"root_id", root},
                           {"file_id", entry.value("relativePath").toString()},
                           {"file_version", entry.value("hash").toString()},
                           {"requested_width", width},
                           {"requested_height", height},
                           {"quality", quality},
                           {"request_id", "r-1"}};
    }

    static QJsonObject thumbnail(TestNode& a, const QJsonObject& arguments) {
        return a.command({{"cmd", "rpc"},
                          {"deviceId", kDeviceB},
                          {"operation", "IMAGE_THUMBNAIL_REQUEST"},
                          {"arguments", arguments}},
                         120'000);
    }

    QStringList cacheFiles(const QString& pattern) const {
        return QDir(dataOf("b") + "/support/media_provider_cache")
            .entryList({pattern}, QDir::Files | QDir::Hidden, QDir::Name);
    }
};

QImage jpegOf(const QJsonObject& result) {
    return QImage::fromData(QByteArray::fromBase64(result.value("bytes").toString().toLatin1()), "JPEG");
}

TEST_F(PreviewsAcrossDevices, PhotosOfThisPcBecomeBoundedJpegVariantsOnAnotherDevice) {
    const QString photos = dir.filePath("folders/Photos");
    ASSERT_TRUE(QDir().mkpath(photos));
    ASSERT_NO_FATAL_FAILURE(e2e::makeSample(
        photos + "/photo.jpg", {"-f", "lavfi", "-i", "testsrc2=size=4000x3000", "-frames:v", "1"}));
    ASSERT_NO_FATAL_FAILURE(
        runTool("exiftool", {"-q", "-overwrite_original", "-Orientation#=6",
                             "-DateTimeOriginal=2023:07:14 18:30:05", photos + "/photo.jpg"}));
    ASSERT_NO_FATAL_FAILURE(e2e::makeSample(
        photos + "/panorama.png", {"-f", "lavfi", "-i", "color=c=blue:size=20000x100", "-frames:v", "1"}));
    ASSERT_NO_FATAL_FAILURE(e2e::makeSample(
        dir.filePath("seed.png"), {"-f", "lavfi", "-i", "testsrc2=size=640x480", "-frames:v", "1"}));
    ASSERT_NO_FATAL_FAILURE(
        runTool("heif-enc", {"-q", "50", dir.filePath("seed.png"), "-o", photos + "/photo.heic"}));
    ASSERT_TRUE(testing::writeHugePng(photos + "/bomb.png", 30000, 30000));

    auto b = launchNode("b", kDeviceB, kEmail, kPassword);
    auto a = launchNode("a", kDeviceA, kEmail, kPassword);
    ASSERT_TRUE(a->isReady() && b->isReady());
    const QString root = addRoot(*b, photos);
    ASSERT_FALSE(root.isEmpty());
    const QHash<QString, QJsonObject> listed = entries(*a, root);
    ASSERT_EQ(listed.size(), 4);

    // 4000×3000 stored sideways: upright 240×320, dated in B's local time.
    const QJsonObject first = thumbnail(*a, imageArguments(root, listed["photo.jpg"], 320, 320, 76));
    ASSERT_TRUE(first.value("ok").toBool()) << text(first);
    const QJsonObject variant = first.value("result").toObject();
    EXPECT_EQ(variant.value("width").toInt(), 240);
    EXPECT_EQ(variant.value("height").toInt(), 320);
    EXPECT_EQ(jpegOf(variant).size(), QSize(240, 320));
    EXPECT_EQ(variant.value("captured_at_ms").toInteger(),
              QDateTime(QDate(2023, 7, 14), QTime(9, 30, 5), QTimeZone::utc()).toMSecsSinceEpoch());
    EXPECT_EQ(variant.value("mime_type").toString(), "image/jpeg");
    EXPECT_EQ(variant.value("request_id").toString(), "r-1");
    ASSERT_EQ(cacheFiles("*").size(), 2);
    const QString cachedJpeg = dataOf("b") + "/support/media_provider_cache/" + cacheFiles("*.jpg").first();
    const QDateTime written = QFileInfo(cachedJpeg).lastModified();

    // A repeat is a hit: the same variant, the cache untouched.
    const QJsonObject again = thumbnail(*a, imageArguments(root, listed["photo.jpg"], 320, 320, 76));
    ASSERT_TRUE(again.value("ok").toBool()) << text(again);
    EXPECT_EQ(again.value("result").toObject().value("bytes"), variant.value("bytes"));
    EXPECT_EQ(again.value("result").toObject().value("captured_at_ms"), variant.value("captured_at_ms"));
    EXPECT_EQ(QFileInfo(cachedJpeg).lastModified(), written);
    EXPECT_EQ(cacheFiles("*").size(), 2);

    // A 10×10 box at quality 100 is the 32×32 entry at 95.
    const QJsonObject tiny = thumbnail(*a, imageArguments(root, listed["photo.jpg"], 10, 10, 100));
    ASSERT_TRUE(tiny.value("ok").toBool()) << text(tiny);
    EXPECT_EQ(cacheFiles("*.jpg").size(), 2);
    const QJsonObject clamped = thumbnail(*a, imageArguments(root, listed["photo.jpg"], 32, 32, 95));
    EXPECT_EQ(clamped.value("result").toObject().value("bytes"),
              tiny.value("result").toObject().value("bytes"));
    EXPECT_EQ(cacheFiles("*.jpg").size(), 2);
    // The scale stops at 1 %.
    EXPECT_EQ(tiny.value("result").toObject().value("width").toInt(), 30);
    EXPECT_EQ(tiny.value("result").toObject().value("height").toInt(), 40);

    const QJsonObject panorama = thumbnail(*a, imageArguments(root, listed["panorama.png"], 32, 32, 76));
    ASSERT_TRUE(panorama.value("ok").toBool()) << text(panorama);
    EXPECT_EQ(jpegOf(panorama.value("result").toObject()).size(), QSize(200, 1));

    // HEIF: FFmpeg is off on B, so the host program's decoder makes it; with that failing too
    // there is no decoder left.
    const QJsonObject heif = thumbnail(*a, imageArguments(root, listed["photo.heic"], 320, 320, 76));
    ASSERT_TRUE(heif.value("ok").toBool()) << text(heif);
    EXPECT_EQ(jpegOf(heif.value("result").toObject()).size(), QSize(320, 240));
    ASSERT_TRUE(b->command({{"cmd", "host-decoder"}, {"working", false}}).value("ok").toBool());
    const QJsonObject undecodable = thumbnail(*a, imageArguments(root, listed["photo.heic"], 640, 640, 76));
    EXPECT_EQ(errorCode(undecodable), "remote_error");
    EXPECT_EQ(errorMessage(undecodable),
              "HEIC 디코더가 없습니다. Microsoft HEIF Image Extensions를 설치하거나 PELMAR_FFMPEG_PATH를 "
              "설정하세요.");

    // A small file claiming 30000×30000 pixels is refused without B decoding it.
    const QJsonObject bomb = thumbnail(*a, imageArguments(root, listed["bomb.png"], 320, 320, 76));
    EXPECT_EQ(errorCode(bomb), "remote_error");
    EXPECT_EQ(errorMessage(bomb), "The picture is too large to preview (30000 × 30000 pixels).");
    const qint64 peak = peakMemory(b->process.processId());
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, qint64(1) << 30);

    // Eight identical requests at once (a box not asked before): eight complete JPEGs, one entry.
    const QJsonObject burst =
        a->command({{"cmd", "rpc-burst"},
                    {"deviceId", kDeviceB},
                    {"operation", "IMAGE_PREVIEW_REQUEST"},
                    {"arguments", imageArguments(root, listed["photo.jpg"], 1920, 1080, 88)},
                    {"count", 8}},
                   120'000);
    ASSERT_TRUE(burst.value("ok").toBool()) << text(burst);
    const QJsonArray results = burst.value("results").toArray();
    ASSERT_EQ(results.size(), 8);
    for (const QJsonValue& result : results) {
        ASSERT_TRUE(result.toObject().value("ok").toBool()) << text(result.toObject());
        const QByteArray bytes = QByteArray::fromBase64(
            result.toObject().value("result").toObject().value("bytes").toString().toLatin1());
        EXPECT_TRUE(bytes.endsWith("\xff\xd9"));
        EXPECT_EQ(QImage::fromData(bytes, "JPEG").size(), QSize(810, 1080));
    }
    EXPECT_TRUE(cacheFiles(".*").isEmpty());  // no half-written file left
}

}  // namespace
}  // namespace pelmar

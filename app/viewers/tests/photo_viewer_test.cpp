// The photo viewer over a provider the test answers: its pager asks for each page's preview once,
// the original is confirmed then downloaded and shown, failures are shown on the viewer, and an image
// of too many pixels is refused with a clear text without being decoded.
#include "test_support/widget_application.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include "media/tests/support/huge_png.h"
#include "peer/p2p_errors.h"
#include "test_support/task_outcome.h"
#include "test_support/wait_until.h"
#include "viewers/photo_viewer_page.h"
#include "viewers/photo_viewer_screen.h"
#include "viewers/remote_image_cache_service.h"

namespace pelmar {
namespace {

// Encodes a solid image of the given size and colour as JPEG bytes in memory. It serves both as
// the preview payload and as the original written to disk.
QByteArray jpeg(int width, int height, QColor colour) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG");
    return bytes;
}

// Returns this process's peak resident memory in KiB, read from the VmHWM line of
// /proc/self/status, or -1 if no such line is found. For "VmHWM:   123456 kB", mid(6) leaves "
// 123456 kB", trimming and splitting on spaces leaves "123456", and the result is 123456.
long peakMemoryKiB() {
    QFile status("/proc/self/status");
    status.open(QIODevice::ReadOnly);
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:")) {
            return line.mid(6).trimmed().split(' ').first().toLong();
        }
    }
    return -1;
}

// Fixture with four photo entries p0.jpg to p3.jpg, hashed v0 to v3. Its image cache service's
// peer records each request as "name WxH@quality" and always answers with an 800x600 JPEG,
// whatever size was asked for.
class PhotoViewerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        for (int i = 0; i < 4; ++i) {
            RemoteEntry entry;
            entry.relativePath = QStringLiteral("p%1.jpg").arg(i);
            entry.name = entry.relativePath;
            entry.hash = QStringLiteral("v%1").arg(i);
            entry.previewAction = RemotePreviewAction::photo;
            photos.append(entry);
        }
        RemoteImageCacheService::Peer peer;
        // Every request is recorded, and each must be for a preview. Originals reach the viewer
        // only through the screen's own peer, so a request of any other type fails the test.
        peer.requestImage = [this](RemoteEntry entry, QString, QString, RemoteImageRequestType type, int width,
                                   int height, int quality) -> QCoro::Task<RemoteImagePayload> {
            asked.append(QStringLiteral("%1 %2x%3@%4").arg(entry.name).arg(width).arg(height).arg(quality));
            EXPECT_EQ(type, RemoteImageRequestType::preview);
            RemoteImagePayload payload{jpeg(800, 600, Qt::darkCyan), 800, 600, 0};
            co_return payload;
        };
        images = std::make_shared<RemoteImageCacheService>(
            peer, true, RemoteImageCacheService::Options{dir.filePath("support"), dir.filePath("tmp"), {}});
    }

    // Builds the viewer's peer for originals. Validation records the entry's name and throws a
    // file_changed P2pException while `changed` is set. Download returns whatever path the
    // callback gives at the moment it is called.
    PhotoViewerScreen::Peer original(std::function<QString()> path) {
        PhotoViewerScreen::Peer peer;
        peer.validateOriginal = [this](RemoteEntry entry, QString, QString) -> QCoro::Task<> {
            validated.append(entry.name);
            if (changed) {
                throw P2pException("file_changed", "The file changed on the other device.");
            }
            co_return;
        };
        peer.download = [path](RemoteEntry, QString, QString) -> QCoro::Task<QString> { co_return path(); };
        return peer;
    }

    // Polls until the viewer has a current page that has finished loading, giving up after 20
    // seconds; false means it timed out.
    bool waitShown(PhotoViewerScreen& viewer) {
        return testing::waitUntil([&] { return viewer.currentPage() && !viewer.currentPage()->loading(); }, 20'000);
    }

    QTemporaryDir dir;
    QList<RemoteEntry> photos;
    std::shared_ptr<RemoteImageCacheService> images;
    QStringList asked;
    QStringList validated;
    bool changed = false;
};

TEST_F(PhotoViewerTest, PagesAskForEachPreviewOnceAndTheOriginalReplacesThePager) {
    const QString originalPath = dir.filePath("original.jpg");
    QFile written(originalPath);
    ASSERT_TRUE(written.open(QIODevice::WriteOnly));
    written.write(jpeg(1600, 1200, Qt::darkRed));
    written.close();
    // The viewer opens on index 2, so the first title is p2.jpg and the first preview asked for is
    // p2's.
    PhotoViewerScreen viewer(images, original([&] { return originalPath; }), "dev", "root", photos, 2);
    viewer.resize(900, 700);
    viewer.show();
    ASSERT_TRUE(waitShown(viewer));
    EXPECT_EQ(viewer.title(), "p2.jpg");
    EXPECT_TRUE(viewer.currentPage()->showsImage());
    EXPECT_EQ(viewer.currentPage()->sizeText(), "800 x 600");
    viewer.next();
    ASSERT_TRUE(waitShown(viewer));
    viewer.previous();
    ASSERT_TRUE(waitShown(viewer));
    // Going to p3 and back asks for p3's preview once and does not ask for p2's again. Each
    // request uses the 1920x1080 box at quality 88.
    EXPECT_EQ(asked, (QStringList{"p2.jpg 1920x1080@88", "p3.jpg 1920x1080@88"}));
    viewer.next();
    viewer.next();  // past the end stays on the last photo
    EXPECT_EQ(viewer.index(), 3);

    // run() drives the coroutine to its end. The original is validated for the current entry only
    // (p3), then downloaded, and its path is kept.
    testing::run(viewer.showOriginal());
    EXPECT_EQ(validated, QStringList{"p3.jpg"});
    ASSERT_EQ(viewer.originalPath(), originalPath);
    ASSERT_TRUE(waitShown(viewer));
    EXPECT_TRUE(viewer.currentPage()->showsImage());
    EXPECT_FALSE(viewer.busy());
    EXPECT_EQ(viewer.title(), "p3.jpg");

    // A changed file is said so on the viewer, and the pager stays.
    changed = true;
    // With `changed` set, validation throws, so nothing is downloaded. The exception's message
    // becomes the viewer's error text and no original path is kept.
    viewer.previous();
    testing::run(viewer.showOriginal());
    EXPECT_FALSE(viewer.originalPath().has_value());
    EXPECT_EQ(viewer.errorText(), "The file changed on the other device.");
    EXPECT_EQ(viewer.title(), "p2.jpg");
}

// A 30000 x 20000 PNG has 600 million pixels, about 2.4 GB at four bytes a pixel. A peak under 1
// GiB (1024 * 1024 KiB) therefore shows that it was refused from its header without being decoded.
TEST_F(PhotoViewerTest, AnOriginalOfTooManyPixelsIsRefusedWithoutBeingDecoded) {
    const QString huge = dir.filePath("huge.png");
    ASSERT_TRUE(testing::writeHugePng(huge, 30000, 20000));
    PhotoViewerScreen viewer(images, original([&] { return huge; }), "dev", "root", photos, 0);
    viewer.resize(900, 700);
    viewer.show();
    ASSERT_TRUE(waitShown(viewer));
    testing::run(viewer.showOriginal());
    ASSERT_TRUE(waitShown(viewer));
    EXPECT_FALSE(viewer.currentPage()->showsImage());
    EXPECT_EQ(viewer.currentPage()->errorText(),
              "This image is too large to show here (30000 x 20000 pixels).");
    EXPECT_LT(peakMemoryKiB(), 1024 * 1024);

    // Within the bound, an image is decoded no larger than the box asked for.
    const QString large = dir.filePath("large.jpg");
    QFile file(large);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(jpeg(4000, 3000, Qt::gray));
    file.close();
    // decode yields either a QImage or a QString error. A 4000x3000 image fitted into a 1000x1000
    // box keeps its aspect ratio: scaled by 0.25, it becomes 1000x750.
    const auto decoded = PhotoViewerPage::decode(large, QSize(1000, 1000));
    ASSERT_TRUE(std::holds_alternative<QImage>(decoded));
    EXPECT_EQ(std::get<QImage>(decoded).size(), QSize(1000, 750));
    // A file that does not exist yields the error alternative, even with an empty box.
    EXPECT_TRUE(std::holds_alternative<QString>(PhotoViewerPage::decode(dir.filePath("none.jpg"), {})));
}

}  // namespace
}  // namespace pelmar

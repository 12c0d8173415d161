// The single-photo page of the shared folder browser over an image load that the test answers: what it
// asks for, the spinner, the image or the failure's text, zooming.
#include "test_support/widget_application.h"

#include <gtest/gtest.h>

#include <QCoroTimer>
#include <QImage>
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>

#include "home/desktop_remote_photo_screen.h"
#include "peer/p2p_errors.h"

namespace pelmar {
namespace {

// One recorded call of the image load, with every argument the page passed, so the test can check
// what it asked for.
struct LoadCall {
    RemoteEntry entry;
    QString deviceId;
    QString rootId;
    RemoteImageRequestType type;
    int width;
    int height;
    int quality;
};

class DesktopRemotePhotoScreenTest : public ::testing::Test {
  protected:
    // The entry stands for a photo; its hash and name are what the page receives and shows as its
    // title.
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        entry.relativePath = QStringLiteral("trip/beach.jpg");
        entry.name = QStringLiteral("beach.jpg");
        entry.hash = QStringLiteral("v1");
        entry.previewAction = RemotePreviewAction::photo;
    }

    // A load that waits a little, records its call and answers with `answer`.
    RemoteImageLoad load(std::function<CachedRemoteImage()> answer) {
        // The coroutine appends the call before its first suspension, so a call is visible as soon
        // as show() starts the load. The 150 ms sleep keeps the page in its loading state long
        // enough to be observed. answer() runs only after the sleep, so an exception it throws
        // surfaces as a failure of the awaited task. The capture of this holds because the fixture
        // outlives every screen in a test.
        return [this, answer](RemoteEntry e, QString device, QString root, RemoteImageRequestType type,
                              int width, int height, int quality) -> QCoro::Task<CachedRemoteImage> {
            calls.append({e, device, root, type, width, height, quality});
            auto waiting = QCoro::sleepFor(std::chrono::milliseconds(150));
            co_await std::move(waiting);
            co_return answer();
        };
    }

    QTemporaryDir dir;
    RemoteEntry entry;
    QList<LoadCall> calls;
};

// The test image is 400×300 and saved as a real JPEG, so the page has a file it can decode and
// fit.
TEST_F(DesktopRemotePhotoScreenTest, ShowsTheSpinnerThenThePreviewFittedAndZoomable) {
    const QString path = dir.filePath("preview.jpg");
    QImage image(400, 300, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    ASSERT_TRUE(image.save(path, "JPEG"));
    DesktopRemotePhotoScreen screen(load([&] {
                                        return CachedRemoteImage{path, 400, 300, 0};
                                    }),
                                    "phone", "root-1", entry);
    // The size is set before show() so the fitted size is computed against an 800×600 page.
    screen.resize(800, 600);
    // Nothing is asked for before the page is shown.
    EXPECT_TRUE(calls.isEmpty());
    screen.show();
    // Showing starts exactly one load. It asks for a preview bounded to 1920×1920 at quality 88
    // for the given device and root.
    ASSERT_EQ(calls.size(), 1);
    EXPECT_EQ(calls[0].entry, entry);
    EXPECT_EQ(calls[0].deviceId, QStringLiteral("phone"));
    EXPECT_EQ(calls[0].rootId, QStringLiteral("root-1"));
    EXPECT_EQ(calls[0].type, RemoteImageRequestType::preview);
    EXPECT_EQ(calls[0].width, 1920);
    EXPECT_EQ(calls[0].height, 1920);
    EXPECT_EQ(calls[0].quality, 88);
    EXPECT_TRUE(screen.loading());
    EXPECT_FALSE(screen.showsImage());
    EXPECT_EQ(screen.findChild<QLabel*>("photoTitle")->text(), QStringLiteral("beach.jpg"));

    // Loading ends once the 150 ms answer has arrived and been decoded; the 5-second limit only
    // guards against a hang.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !screen.loading(); }, 5000));
    EXPECT_TRUE(screen.showsImage());
    EXPECT_EQ(screen.errorText(), QString());
    // Shown again, the page asks nothing more.
    screen.hide();
    // A second show() reuses the loaded image instead of asking again.
    screen.show();
    EXPECT_EQ(calls.size(), 1);

    // Zooming in and back out, never below the fitted size.
    screen.zoomBy(2.0);
    EXPECT_DOUBLE_EQ(screen.zoom(), 2.0);
    screen.zoomBy(0.1);
    EXPECT_DOUBLE_EQ(screen.zoom(), 1.0);
    screen.zoomBy(100.0);
    EXPECT_DOUBLE_EQ(screen.zoom(), 8.0);
}

// Every failure kind ends the loading state with error text and no image.
TEST_F(DesktopRemotePhotoScreenTest, AFailedLoadShowsItsText) {
    const QString unreadable = dir.filePath("not-an-image.jpg");
    QFile file(unreadable);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("no jpeg here");
    file.close();
    struct Case {
        const char* label;
        std::function<CachedRemoteImage()> answer;
        QString text;
    };
    const QList<Case> cases = {
        {"peer error",
         []() -> CachedRemoteImage {
             // For a peer error, the page shows the exception's message text, not its code.
             throw P2pException(QStringLiteral("missing_file_version"),
                                QStringLiteral("파일 버전이 없습니다."));
         },
         QStringLiteral("파일 버전이 없습니다.")},
        {"other error", []() -> CachedRemoteImage { throw std::runtime_error("disk full"); },
         QStringLiteral("disk full")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A new screen for each case, because a shown page never loads a second time.
        DesktopRemotePhotoScreen screen(load(c.answer), "phone", "root-1", entry);
        screen.show();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !screen.loading(); }, 5000));
        EXPECT_EQ(screen.errorText(), c.text);
        EXPECT_FALSE(screen.showsImage());
    }
    // A file that does not decode is a failure too, not an empty page.
    DesktopRemotePhotoScreen screen(load([&] {
                                        // The load succeeds but points at bytes that are not a
                                        // JPEG, so the failure comes from decoding alone.
                                        return CachedRemoteImage{unreadable, 1, 1, 0};
                                    }),
                                    "phone", "root-1", entry);
    screen.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !screen.loading(); }, 5000));
    EXPECT_FALSE(screen.errorText().isEmpty());
    EXPECT_FALSE(screen.showsImage());
}

}  // namespace
}  // namespace pelmar

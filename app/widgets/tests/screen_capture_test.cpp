// The screenshot support that tests of every page use: a case named ...UnderXvfb draws on a real X
// display and its window is read back from the screen as painted.
#include "test_support/widget_application.h"

#include <QFile>
#include <QPainter>

#include "screen_capture.h"

namespace pelmar {
namespace {

// Four quadrants of known colours with a gradient band, so that a grab can be checked pixel by pixel
// and is not blank.
class Quadrants : public QWidget {
  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        const int w = width() / 2;
        const int h = height() / 2;
        painter.fillRect(0, 0, w, h, QColor(200, 30, 30));
        painter.fillRect(w, 0, width() - w, h, QColor(30, 200, 30));
        painter.fillRect(0, h, w, height() - h, QColor(30, 30, 200));
        painter.fillRect(w, h, width() - w, height() - h, QColor(230, 230, 40));
        QLinearGradient band(0, 0, width(), 0);
        band.setColorAt(0, Qt::black);
        band.setColorAt(1, Qt::white);
        painter.fillRect(0, h - 10, width(), 20, band);
    }
};

TEST(ScreenCaptureTest, AWindowIsReadBackFromTheXScreenAsPaintedUnderXvfb) {
    ASSERT_TRUE(testing::onXDisplay()) << "tools/run-test puts this case on an X display";
    Quadrants window;
    window.setWindowTitle(QStringLiteral("Quadrants"));
    window.setGeometry(40, 60, 400, 300);
    const QImage shot = testing::captureFromScreen(&window);
    ASSERT_EQ(shot.size(), QSize(400, 300));
    EXPECT_EQ(QColor(shot.pixel(100, 70)), QColor(200, 30, 30));
    EXPECT_EQ(QColor(shot.pixel(300, 70)), QColor(30, 200, 30));
    EXPECT_EQ(QColor(shot.pixel(100, 230)), QColor(30, 30, 200));
    EXPECT_EQ(QColor(shot.pixel(300, 230)), QColor(230, 230, 40));
    EXPECT_TRUE(testing::looksDrawn(shot));
    const QString saved = testing::saveArtifact(shot, QStringLiteral("screen-capture-check.png"));
    ASSERT_FALSE(saved.isEmpty());
    EXPECT_EQ(QImage(saved).size(), shot.size());
    QFile::remove(saved);
}

TEST(ScreenCaptureTest, OffscreenGivesNoScreenGrabAndPlainImagesDoNotLookDrawn) {
    ASSERT_FALSE(testing::onXDisplay());
    Quadrants window;
    window.resize(100, 100);
    EXPECT_TRUE(testing::captureFromScreen(&window).isNull());

    QImage blank(200, 100, QImage::Format_RGB32);
    blank.fill(Qt::white);
    EXPECT_FALSE(testing::looksDrawn(blank));
    EXPECT_FALSE(testing::looksDrawn(QImage()));
    EXPECT_TRUE(testing::looksDrawn(window.grab().toImage()));
}

}  // namespace
}  // namespace pelmar

// Screenshots of real windows for people to look at. A case whose name ends in "UnderXvfb" runs on an
// X display of its own (tools/run-test); there a window is shown as a user would see it and grabbed
// from the X screen, so what is saved is what the display server composed, not a widget's own
// rendering of itself. Saved files stay in the build folder's artifacts/.
#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QSet>
#include <QThread>
#include <QWidget>
#include <QWindow>

namespace pelmar::testing {

// True on a real X display (a case named ...UnderXvfb under ctest), false on the offscreen platform.
inline bool onXDisplay() {
    return QGuiApplication::platformName() == QLatin1String("xcb");
}

// Shows the window, waits until the X server has exposed and Qt has painted it, and grabs its area of
// the screen. A null image when there is no X display or the window never became visible.
inline QImage captureFromScreen(QWidget* window, int timeoutMs = 10'000) {
    if (!onXDisplay() || window == nullptr) {
        return {};
    }
    window->show();
    window->raise();
    window->activateWindow();
    const QDeadlineTimer deadline(timeoutMs);
    while (window->windowHandle() == nullptr || !window->windowHandle()->isExposed()) {
        if (deadline.hasExpired()) {
            return {};
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(10);
    }
    // Painting follows the expose event; a few rounds of events let layouts settle and paint.
    for (int round = 0; round < 20; ++round) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(10);
    }
    window->repaint();
    QCoreApplication::processEvents();
    QScreen* screen = window->screen();
    if (screen == nullptr) {
        return {};
    }
    const QRect area(window->mapToGlobal(QPoint(0, 0)), window->size());
    return screen->grabWindow(0, area.x(), area.y(), area.width(), area.height()).toImage();
}

// Whether a screenshot shows something: not null and more than a handful of colours (a blank or
// single-colour grab has one or two).
inline bool looksDrawn(const QImage& image, int minimumColours = 16) {
    if (image.isNull() || image.width() < 8 || image.height() < 8) {
        return false;
    }
    QSet<QRgb> colours;
    const int stepX = qMax(1, image.width() / 200);
    const int stepY = qMax(1, image.height() / 200);
    for (int y = 0; y < image.height(); y += stepY) {
        for (int x = 0; x < image.width(); x += stepX) {
            colours.insert(image.pixel(x, y));
            if (colours.size() >= minimumColours) {
                return true;
            }
        }
    }
    return false;
}

// Saves the image under the build's artifacts/ folder; the path written, or empty when it failed.
inline QString saveArtifact(const QImage& image, const QString& fileName) {
    QString folder = qEnvironmentVariable("PELMAR_ARTIFACT_DIR");
    if (folder.isEmpty()) {
        folder = QDir::currentPath() + QStringLiteral("/artifacts");
    }
    if (!QDir().mkpath(folder)) {
        return {};
    }
    const QString path = QDir(folder).filePath(fileName);
    return image.save(path) ? path : QString();
}

}  // namespace pelmar::testing

/*
 * Builds one viewer page from four layers stacked on top of each other, with the size caption
 * raised above the image view, the error label and the spinner. showFile runs decode on a worker
 * thread and awaits it in the coroutine. It then either calls showError or puts the decoded image
 * into the scene and fits it. fit and zoomBy share m_zoom: fit resets it to 1 together with the
 * view's transform, and zoomBy scales by the ratio of the clamped new zoom to the old one, so
 * m_zoom tracks the scale relative to the fitted view. eventFilter takes wheel events from the
 * viewport and turns them into zoom steps.
 */
#include "viewers/photo_viewer_page.h"

#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QImageReader>
#include <QLabel>
#include <QPointer>
#include <QStackedLayout>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>

#include <QCoroFuture>

#include "l10n/app_strings.h"
#include "widgets/progress_spinner.h"

namespace pelmar {
namespace {

// Zoom is measured relative to the fitted view, so 1.0 means the whole image fits the page and
// zooming out further than that is refused.
constexpr double kMinimumZoom = 1.0;
constexpr double kMaximumZoom = 8.0;

}  // namespace

PhotoViewerPage::PhotoViewerPage(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("photoViewerPage"));
    auto* stack = new QStackedLayout(this);
    // StackAll keeps every layer visible at once, so each widget's hide/show decides what appears,
    // not a current index.
    stack->setStackingMode(QStackedLayout::StackAll);
    // The spinner is shown through its host widget, and showFile and showError hide that host
    // rather than the spinner itself.
    m_spinner = new ProgressSpinner(40);
    auto* spinnerHost = new QWidget;
    auto* spinnerRow = new QVBoxLayout(spinnerHost);
    spinnerRow->addWidget(m_spinner, 0, Qt::AlignCenter);
    m_error = new QLabel;
    m_error->setObjectName(QStringLiteral("photoPageError"));
    m_error->setTextFormat(Qt::PlainText);
    m_error->setAlignment(Qt::AlignCenter);
    m_error->setWordWrap(true);
    m_error->setStyleSheet(QStringLiteral("color: white;"));
    m_error->hide();
    // The scene is parented to the page. Scroll bars are off, so panning happens only by hand
    // drag, and zoom stays anchored under the mouse.
    m_view = new QGraphicsView(new QGraphicsScene(this));
    m_view->setObjectName(QStringLiteral("photoPageView"));
    m_view->setBackgroundBrush(Qt::black);
    m_view->setFrameShape(QFrame::NoFrame);
    m_view->setDragMode(QGraphicsView::ScrollHandDrag);
    m_view->setTransformationAnchor(QGraphicsView::AnchorUnderMouse);
    m_view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Wheel events on the viewport reach eventFilter first, so they zoom instead of scrolling.
    m_view->viewport()->installEventFilter(this);
    m_view->hide();
    auto* sizeHost = new QWidget;
    // The caption layer sits on top but lets clicks and drags through to the view beneath it.
    sizeHost->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* sizeColumn = new QVBoxLayout(sizeHost);
    sizeColumn->setContentsMargins(12, 12, 12, 12);
    sizeColumn->addStretch(1);
    m_size = new QLabel;
    m_size->setObjectName(QStringLiteral("photoPageSize"));
    m_size->setStyleSheet(QStringLiteral("color: rgba(255, 255, 255, 150);"));
    m_size->hide();
    sizeColumn->addWidget(m_size, 0, Qt::AlignRight | Qt::AlignBottom);
    stack->addWidget(sizeHost);
    stack->addWidget(m_view);
    stack->addWidget(m_error);
    stack->addWidget(spinnerHost);
    // Raised after all the layers were added, so the caption is drawn above the view.
    sizeHost->raise();
}

// Uses only a local QImageReader and so can run on any thread. It reads the header size first, so
// oversized files are refused before any pixels are decoded. Example: a 12000 × 9000 image has 108
// 000 000 pixels, which is above kMaxPixels, so the imageTooLarge text comes back with those two
// numbers.
std::variant<QImage, QString> PhotoViewerPage::decode(const QString& path, QSize box) {
    QImageReader reader(path);
    reader.setAutoTransform(true);
    const QSize size = reader.size();
    if (!size.isValid()) {
        QString reason = reader.errorString();
        // When the reader gives no reason, the generic localized text is returned instead.
        return reason.isEmpty() ? AppStrings::current().text(QStringLiteral("imageUnreadable")) : reason;
    }
    // Widened to 64 bits so the product of two large int dimensions cannot overflow.
    if (qint64(size.width()) * size.height() > kMaxPixels) {
        return AppStrings::current().text(
            QStringLiteral("imageTooLarge"),
            {{QStringLiteral("width"), QString::number(size.width())},
             {QStringLiteral("height"), QString::number(size.height())}});
    }
    // Only scales down. A 4000 × 3000 file in a 1920 × 1080 box is read at 1440 × 1080, while an
    // image that already fits, or an invalid box, keeps its own size.
    if (box.isValid() && (size.width() > box.width() || size.height() > box.height())) {
        reader.setScaledSize(size.scaled(box, Qt::KeepAspectRatio));
    }
    QImage image = reader.read();
    if (image.isNull()) {
        return reader.errorString();
    }
    return image;
}

QCoro::Task<> PhotoViewerPage::showFile(QString path, QSize box, QString sizeText) {
    // The page may be destroyed while the worker decodes, so this guard tells after the await
    // whether it still exists.
    QPointer<PhotoViewerPage> self(this);
    m_loading = true;
    m_error->hide();
    // The lambda copies path and box and calls only the static decode, so the worker holds no
    // pointer into the page.
    auto decoding = QtConcurrent::run([path, box] { return decode(path, box); });
    const std::variant<QImage, QString> decoded = co_await std::move(decoding);
    if (!self) {
        co_return;
    }
    if (const QString* failure = std::get_if<QString>(&decoded)) {
        showError(*failure);
        co_return;
    }
    const QImage& image = std::get<QImage>(decoded);
    m_loading = false;
    m_spinner->parentWidget()->hide();
    // Clearing the scene deletes the previous pixmap item before m_item is replaced.
    m_view->scene()->clear();
    m_item = m_view->scene()->addPixmap(QPixmap::fromImage(image));
    m_item->setTransformationMode(Qt::SmoothTransformation);
    // Pinning the scene rect to the image stops panning at its edges.
    m_view->scene()->setSceneRect(m_item->boundingRect());
    m_imageSize = image.size();
    m_view->show();
    m_size->setText(sizeText);
    m_size->setVisible(!sizeText.isEmpty());
    fit();
}

// Ends loading, hides every other layer and shows the text. The label was set to plain text, so
// markup in the text is not rendered.
void PhotoViewerPage::showError(const QString& text) {
    m_loading = false;
    m_spinner->parentWidget()->hide();
    m_view->hide();
    m_size->hide();
    m_error->setText(text);
    m_error->show();
}

// True only once an image was placed and while the view is visible, so it turns false after
// showError even if an earlier image exists.
bool PhotoViewerPage::showsImage() const {
    return m_item != nullptr && !m_view->isHidden();
}

QString PhotoViewerPage::errorText() const {
    return m_error->isHidden() ? QString() : m_error->text();
}

QString PhotoViewerPage::sizeText() const {
    return m_size->isHidden() ? QString() : m_size->text();
}

void PhotoViewerPage::fit() {
    if (m_item == nullptr) {
        return;
    }
    // The transform is reset first so that the fit does not compound with an earlier zoom.
    m_view->resetTransform();
    m_view->fitInView(m_item, Qt::KeepAspectRatio);
    m_zoom = 1.0;
}

void PhotoViewerPage::zoomBy(double factor) {
    if (m_item == nullptr) {
        return;
    }
    // Example: at 6.4, a wheel step of 1.25 gives 8.0. At 8.0 the clamp returns 8.0 again, so
    // nothing changes.
    const double next = std::clamp(m_zoom * factor, kMinimumZoom, kMaximumZoom);
    if (next == m_zoom) {
        return;
    }
    // scale multiplies the current transform, so the view is scaled by the ratio: from 1.0 to 1.25
    // by 1.25, and from 8.0 down to 6.4 by 0.8.
    m_view->scale(next / m_zoom, next / m_zoom);
    m_zoom = next;
}

void PhotoViewerPage::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // Only the fitted state follows the page's size; a zoomed image keeps its scale on resize.
    if (m_zoom == 1.0) {
        fit();
    }
}

bool PhotoViewerPage::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_view->viewport() && event->type() == QEvent::Wheel) {
        const auto* wheel = static_cast<QWheelEvent*>(event);
        // Horizontal-only wheel events pass on untouched. The two factors are reciprocal, so one
        // step in and one step out return to about the same zoom.
        if (wheel->angleDelta().y() != 0) {
            zoomBy(wheel->angleDelta().y() > 0 ? 1.25 : 0.8);
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace pelmar

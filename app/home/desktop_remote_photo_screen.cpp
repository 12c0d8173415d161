#include "home/desktop_remote_photo_screen.h"

#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QPointer>
#include <QStackedLayout>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>

#include "viewers/remote_viewer_request.h"
#include "peer/p2p_errors.h"
#include "widgets/progress_spinner.h"

namespace pelmar {
namespace {

constexpr double kMinimumZoom = 1.0;
constexpr double kMaximumZoom = 8.0;

}  // namespace

DesktopRemotePhotoScreen::DesktopRemotePhotoScreen(RemoteImageLoad load, QString providerDeviceId,
                                                   QString rootId, RemoteEntry entry, QWidget* parent)
    : QWidget(parent),
      m_load(std::move(load)),
      m_deviceId(std::move(providerDeviceId)),
      m_rootId(std::move(rootId)),
      m_entry(std::move(entry)) {
    setObjectName(QStringLiteral("remotePhotoScreen"));
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("#remotePhotoScreen { background: black; } QLabel { color: white; }"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* bar = new QWidget;
    auto* barRow = new QHBoxLayout(bar);
    barRow->setContentsMargins(8, 6, 16, 6);
    auto* back = new QToolButton;
    back->setObjectName(QStringLiteral("photoBack"));
    back->setIcon(style()->standardIcon(QStyle::SP_ArrowBack));
    back->setAutoRaise(true);
    connect(back, &QToolButton::clicked, this, &DesktopRemotePhotoScreen::closeRequested);
    barRow->addWidget(back);
    auto* title = new QLabel(m_entry.name);
    title->setObjectName(QStringLiteral("photoTitle"));
    title->setTextFormat(Qt::PlainText);
    barRow->addWidget(title, 1);
    column->addWidget(bar);

    auto* stackHost = new QWidget;
    auto* stack = new QStackedLayout(stackHost);
    stack->setStackingMode(QStackedLayout::StackAll);
    m_spinner = new ProgressSpinner(40);
    auto* spinnerHost = new QWidget;
    auto* spinnerRow = new QVBoxLayout(spinnerHost);
    spinnerRow->addWidget(m_spinner, 0, Qt::AlignCenter);
    m_error = new QLabel;
    m_error->setObjectName(QStringLiteral("photoError"));
    m_error->setTextFormat(Qt::PlainText);
    m_error->setAlignment(Qt::AlignCenter);
    m_error->setWordWrap(true);
    m_error->hide();
    m_view = new QGraphicsView(new QGraphicsScene(this));
    m_view->setObjectName(QStringLiteral("photoView"));
    m_view->setBackgroundBrush(Qt::black);
    m_view->setFrameShape(QFrame::NoFrame);
    m_view->setDragMode(QGraphicsView::ScrollHandDrag);
    m_view->setTransformationAnchor(QGraphicsView::AnchorUnderMouse);
    m_view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_view->viewport()->installEventFilter(this);
    m_view->hide();
    stack->addWidget(m_view);
    stack->addWidget(m_error);
    stack->addWidget(spinnerHost);
    column->addWidget(stackHost, 1);
}

QString DesktopRemotePhotoScreen::errorText() const {
    return m_error->isHidden() ? QString() : m_error->text();
}

bool DesktopRemotePhotoScreen::showsImage() const {
    return m_item != nullptr && !m_view->isHidden();
}

void DesktopRemotePhotoScreen::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The preview is asked for once, when the page is first shown.
    if (!m_started) {
        m_started = true;
        load();
    }
}

QCoro::Task<> DesktopRemotePhotoScreen::load() {
    QPointer<DesktopRemotePhotoScreen> self(this);
    std::optional<CachedRemoteImage> image;
    std::exception_ptr failure;
    try {
        auto loading = m_load(m_entry, m_deviceId, m_rootId, RemoteImageRequestType::preview, kPreviewBox,
                              kPreviewBox, kPreviewQuality);
        image = co_await std::move(loading);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) {
        co_return;
    }
    m_loading = false;
    m_spinner->parentWidget()->hide();
    QImage decoded;
    if (image) {
        QImageReader reader(image->path);
        reader.setAutoTransform(true);
        decoded = reader.read();
        if (decoded.isNull()) {
            m_error->setText(reader.errorString());
            m_error->show();
            co_return;
        }
    } else {
        m_error->setText(p2pErrorText(failure));
        m_error->show();
        co_return;
    }
    m_item = m_view->scene()->addPixmap(QPixmap::fromImage(decoded));
    m_item->setTransformationMode(Qt::SmoothTransformation);
    m_view->scene()->setSceneRect(m_item->boundingRect());
    m_view->show();
    fit();
}

void DesktopRemotePhotoScreen::fit() {
    if (m_item == nullptr) {
        return;
    }
    m_view->resetTransform();
    m_view->fitInView(m_item, Qt::KeepAspectRatio);
    m_zoom = 1.0;
}

void DesktopRemotePhotoScreen::zoomBy(double factor) {
    if (m_item == nullptr) {
        return;
    }
    const double next = std::clamp(m_zoom * factor, kMinimumZoom, kMaximumZoom);
    if (next == m_zoom) {
        return;
    }
    m_view->scale(next / m_zoom, next / m_zoom);
    m_zoom = next;
}

void DesktopRemotePhotoScreen::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (m_zoom == 1.0) {
        fit();
    }
}

bool DesktopRemotePhotoScreen::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_view->viewport() && event->type() == QEvent::Wheel) {
        const auto* wheel = static_cast<QWheelEvent*>(event);
        zoomBy(wheel->angleDelta().y() > 0 ? 1.25 : 0.8);
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void DesktopRemotePhotoScreen::registerViewer() {
    RemoteViewerMap::instance().registerViewer(
        RemoteViewerScreen::photo, [](const RemoteViewerRequest& request) -> QWidget* {
            if (!request.peer.requests) {
                return nullptr;
            }
            // The page holds its cache; a load still running when the page goes keeps what it needs.
            auto cache =
                std::make_shared<RemoteImageCacheService>(request.peer, request.persistentImageCache);
            RemoteImageLoad load = [cache](RemoteEntry entry, QString deviceId, QString rootId,
                                           RemoteImageRequestType type, int width, int height, int quality) {
                return cache->load(std::move(entry), std::move(deviceId), std::move(rootId), type, width,
                                   height, quality);
            };
            return new DesktopRemotePhotoScreen(std::move(load), request.providerDeviceId, request.rootId,
                                                request.entry);
        });
}

}  // namespace pelmar

/*
 * Shows one photo from another device's shared folder on a full page. The constructor builds a bar
 * with a back button and the file name, with a `PhotoViewerPage` below it. The first `showEvent`
 * starts the `load` coroutine. That coroutine asks the injected image load for a 1920-box preview
 * and hands the cached file, or the failure's text, to the page. The state accessors and zoom
 * calls pass straight through to that page. `registerViewer` puts a builder in the remote viewer
 * map that gives each page its own cache service.
 */
#include "home/desktop_remote_photo_screen.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include "viewers/photo_viewer_page.h"
#include "viewers/remote_viewer_request.h"
#include "peer/p2p_errors.h"

namespace pelmar {

DesktopRemotePhotoScreen::DesktopRemotePhotoScreen(RemoteImageLoad load, QString providerDeviceId,
                                                   QString rootId, RemoteEntry entry, QWidget* parent)
    : QWidget(parent),
      m_load(std::move(load)),
      m_deviceId(std::move(providerDeviceId)),
      m_rootId(std::move(rootId)),
      m_entry(std::move(entry)) {
    // The object name is what the style sheet's `#remotePhotoScreen` selector matches;
    // `WA_StyledBackground` lets that background be painted.
    setObjectName(QStringLiteral("remotePhotoScreen"));
    setAttribute(Qt::WA_StyledBackground);
    // The `QLabel` rule reaches every label below this widget, title included, so text stays white
    // on black.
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
    // The name comes from the other device, so it is shown as plain text and any markup in it
    // appears literally.
    title->setTextFormat(Qt::PlainText);
    barRow->addWidget(title, 1);
    column->addWidget(bar);

    // The page takes all the height left under the bar.
    m_page = new PhotoViewerPage;
    column->addWidget(m_page, 1);
}

// This and the accessors below read the page's state, so they report the page's loading, error,
// image and zoom as they stand.
bool DesktopRemotePhotoScreen::loading() const {
    return m_page->loading();
}

QString DesktopRemotePhotoScreen::errorText() const {
    return m_page->errorText();
}

bool DesktopRemotePhotoScreen::showsImage() const {
    return m_page->showsImage();
}

double DesktopRemotePhotoScreen::zoom() const {
    return m_page->zoom();
}

void DesktopRemotePhotoScreen::zoomBy(double factor) {
    m_page->zoomBy(factor);
}

void DesktopRemotePhotoScreen::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The preview is asked for once, when the page is first shown.
    if (!m_started) {
        m_started = true;
        // The task is not awaited. It runs on its own, and the rest of `showEvent` does not wait
        // for the fetch.
        load();
    }
}

QCoro::Task<> DesktopRemotePhotoScreen::load() {
    // The guard lets the coroutine see, after its await, whether the page was destroyed while the
    // fetch ran.
    QPointer<PhotoViewerPage> page(m_page);
    std::optional<CachedRemoteImage> image;
    std::exception_ptr failure;
    try {
        // Width and height are both `kPreviewBox`, so the preview fits inside a 1920×1920 square
        // at quality 88.
        auto loading = m_load(m_entry, m_deviceId, m_rootId, RemoteImageRequestType::preview, kPreviewBox,
                              kPreviewBox, kPreviewQuality);
        image = co_await std::move(loading);
    } catch (...) {
        // Every exception is kept instead of thrown, because nothing awaits this task.
        failure = std::current_exception();
    }
    // If the page is gone, the result is dropped and nothing is shown.
    if (!page) {
        co_return;
    }
    // An image is only absent when the load threw, so `failure` then holds the exception to
    // describe.
    if (!image) {
        page->showError(p2pErrorText(failure));
        co_return;
    }
    // The file is shown in the same box it was requested for. An empty third argument is passed to
    // `showFile`.
    auto showing = page->showFile(image->path, QSize(kPreviewBox, kPreviewBox), QString());
    co_await std::move(showing);
}

void DesktopRemotePhotoScreen::registerViewer() {
    RemoteViewerMap::instance().registerViewer(
        RemoteViewerScreen::photo, [](const RemoteViewerRequest& request) -> QWidget* {
            // Without the peer's request service no page is built, and the builder returns null.
            if (!request.peer.requests) {
                return nullptr;
            }
            // The page holds its cache; a load still running when the page goes keeps what it needs.
            auto cache =
                std::make_shared<RemoteImageCacheService>(request.peer, request.persistentImageCache);
            // The lambda owns a share of the cache. Storing it in `m_load` keeps that cache alive
            // for as long as the page lives.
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

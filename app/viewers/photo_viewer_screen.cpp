/*
 * Runs a pager over a list of remote photos, keeping one preview page per nearby index in m_pages
 * and showing one page at a time in a stacked widget. showPage clamps the index, builds a missing
 * page and starts loadPreview on it, then drops pages more than half of kKeptPages away from the
 * index. showOriginal validates and downloads the current photo's full file through the Peer
 * callbacks and shows it on an extra page over the pager; moving to another page deletes that
 * extra page. The m_busy flag blocks a second fetch, and refreshBar recomputes the title and
 * button states after each change.
 */
#include "viewers/photo_viewer_screen.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QStackedWidget>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include "l10n/app_strings.h"
#include "files/file_transfers.h"
#include "files/peer_files.h"
#include "files/remote_file_protocol.h"
#include "peer/p2p_errors.h"
#include "viewers/photo_viewer_page.h"
#include "viewers/remote_image_cache_service.h"

namespace pelmar {
namespace {

// Every bar button is an auto-raised tool button with an object name for lookup and a tooltip that
// may be empty.
QToolButton* barButton(const QString& name, const QIcon& icon, const QString& tooltip) {
    auto* button = new QToolButton;
    button->setObjectName(name);
    button->setIcon(icon);
    button->setToolTip(tooltip);
    button->setAutoRaise(true);
    return button;
}

}  // namespace

// Wraps the request and transfer services of files into the two Peer callbacks. Each lambda
// captures its own copy of the service member, not a reference to files.
PhotoViewerScreen::Peer PhotoViewerScreen::peerOf(const PeerFiles& files) {
    return Peer{[service = files.requests](RemoteEntry entry, QString deviceId, QString rootId) {
                    return service->validateImageOriginal(std::move(entry), std::move(deviceId), std::move(rootId));
                },
                [service = files.transfers](RemoteEntry entry, QString deviceId, QString rootId) {
                    return service->download(std::move(entry), std::move(deviceId), std::move(rootId));
                }};
}

PhotoViewerScreen::PhotoViewerScreen(std::shared_ptr<RemoteImageCacheService> images, Peer peer,
                                     QString deviceId, QString rootId, QList<RemoteEntry> photos,
                                     int initialIndex, QWidget* parent)
    : QWidget(parent),
      m_images(std::move(images)),
      m_peer(std::move(peer)),
      m_deviceId(std::move(deviceId)),
      m_rootId(std::move(rootId)),
      m_photos(std::move(photos)) {
    setObjectName(QStringLiteral("photoViewerScreen"));
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("#photoViewerScreen { background: black; } QLabel, QToolButton { color: white; }"));
    // Strong focus lets the screen receive the arrow and Escape keys handled in keyPressEvent.
    setFocusPolicy(Qt::StrongFocus);
    const AppStrings strings = AppStrings::current();
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* bar = new QWidget;
    auto* barRow = new QHBoxLayout(bar);
    barRow->setContentsMargins(8, 6, 16, 6);
    QToolButton* back = barButton(QStringLiteral("photoViewerBack"), style()->standardIcon(QStyle::SP_ArrowBack), {});
    connect(back, &QToolButton::clicked, this, &PhotoViewerScreen::closeRequested);
    barRow->addWidget(back);
    m_title = new QLabel;
    m_title->setObjectName(QStringLiteral("photoViewerTitle"));
    m_title->setTextFormat(Qt::PlainText);
    barRow->addWidget(m_title, 1);
    m_viewOriginal = barButton(QStringLiteral("viewOriginal"), style()->standardIcon(QStyle::SP_DesktopIcon),
                               strings.text(QStringLiteral("viewOriginal")));
    m_viewOriginal->setText(QStringLiteral("HD"));
    m_viewOriginal->setToolButtonStyle(Qt::ToolButtonTextOnly);
    m_downloadOriginal = barButton(QStringLiteral("downloadOriginal"),
                                   style()->standardIcon(QStyle::SP_ArrowDown),
                                   strings.text(QStringLiteral("downloadOriginal")));
    // Both buttons start the same full-resolution fetch.
    for (QToolButton* button : {m_viewOriginal, m_downloadOriginal}) {
        connect(button, &QToolButton::clicked, this, [this] { showOriginal(); });
        barRow->addWidget(button);
    }
    column->addWidget(bar);

    auto* pager = new QWidget;
    auto* pagerRow = new QHBoxLayout(pager);
    pagerRow->setContentsMargins(0, 0, 0, 0);
    m_previous = barButton(QStringLiteral("photoPrevious"), style()->standardIcon(QStyle::SP_ArrowLeft), {});
    m_next = barButton(QStringLiteral("photoNext"), style()->standardIcon(QStyle::SP_ArrowRight), {});
    connect(m_previous, &QToolButton::clicked, this, &PhotoViewerScreen::previous);
    connect(m_next, &QToolButton::clicked, this, &PhotoViewerScreen::next);
    m_stack = new QStackedWidget;
    pagerRow->addWidget(m_previous);
    pagerRow->addWidget(m_stack, 1);
    pagerRow->addWidget(m_next);
    column->addWidget(pager, 1);

    m_error = new QLabel;
    m_error->setObjectName(QStringLiteral("photoViewerError"));
    m_error->setTextFormat(Qt::PlainText);
    m_error->setWordWrap(true);
    m_error->setStyleSheet(QStringLiteral("color: #FF8A80; padding: 8px 16px;"));
    m_error->hide();
    column->addWidget(m_error);

    // An empty list passes 0, and showPage then only refreshes the bar. Otherwise the initial
    // index is clamped into range: 9 with 4 photos becomes 3.
    showPage(m_photos.isEmpty() ? 0 : std::clamp(initialIndex, 0, int(m_photos.size()) - 1));
}

QString PhotoViewerScreen::title() const {
    return m_title->text();
}

QString PhotoViewerScreen::errorText() const {
    return m_error->isHidden() ? QString() : m_error->text();
}

PhotoViewerPage* PhotoViewerScreen::currentPage() const {
    return qobject_cast<PhotoViewerPage*>(m_stack->currentWidget());
}

void PhotoViewerScreen::showPage(int index) {
    if (m_photos.isEmpty()) {
        refreshBar();
        return;
    }
    index = std::clamp(index, 0, int(m_photos.size()) - 1);
    // The first call counts as a change even at index 0, since m_index starts at 0 and no page
    // exists yet.
    const bool changed = index != m_index || m_pages.isEmpty();
    m_index = index;
    // A shown original is removed even when the index stays the same, so calling showPage with the
    // current index returns to the preview.
    if (changed || m_originalPath) {
        // Leaving a page (or the full-resolution file) goes back to the pager.
        m_originalPath.reset();
        if (m_originalPage != nullptr) {
            // Deleted later, not at once, because the page's own showFile coroutine may still be
            // running; its QPointer guard sees the page vanish.
            m_originalPage->deleteLater();
            m_originalPage = nullptr;
        }
        m_error->hide();
    }
    // value() gives nullptr for an index that has no page yet.
    PhotoViewerPage* page = m_pages.value(index);
    if (page == nullptr) {
        page = new PhotoViewerPage;
        m_pages.insert(index, page);
        m_stack->addWidget(page);
        // The preview loads asynchronously, and the new page shows its spinner until then.
        loadPreview(page, m_photos[index]);
    }
    m_stack->setCurrentWidget(page);
    // Pages far from the current one go; coming back builds them again from the cache.
    for (auto it = m_pages.begin(); it != m_pages.end();) {
        // With kKeptPages 5, pages more than 2 indices away are removed: at index 7, pages 5 to 9
        // stay.
        if (std::abs(it.key() - index) > kKeptPages / 2) {
            it.value()->deleteLater();
            it = m_pages.erase(it);
        } else {
            ++it;
        }
    }
    refreshBar();
}

// Takes the page as a QPointer because the pager may delete it while the cache load runs. The page
// belongs to the stack, so if the screen is destroyed its pages go too, and the check after the
// await covers that case. The cache pointer is copied into the coroutine frame so the service
// stays alive across the await.
QCoro::Task<> PhotoViewerScreen::loadPreview(QPointer<PhotoViewerPage> page, RemoteEntry entry) {
    std::shared_ptr<RemoteImageCacheService> images = m_images;
    std::optional<CachedRemoteImage> image;
    std::exception_ptr failure;
    // Exceptions are kept in failure and handled after the try block. A load that yields no image
    // and throws nothing also reaches showError, with an empty failure.
    try {
        auto loading = images->load(entry, m_deviceId, m_rootId, RemoteImageRequestType::preview,
                                    kPreviewWidth, kPreviewHeight, kPreviewQuality);
        image = co_await std::move(loading);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!page) {
        co_return;
    }
    if (!image) {
        page->showError(p2pErrorText(failure));
        co_return;
    }
    // The file is decoded into the preview box, so a cached file larger than 1920 × 1080 is scaled
    // down. The caption shows the size the cache reports.
    auto showing = page->showFile(image->path, QSize(kPreviewWidth, kPreviewHeight),
                                  QStringLiteral("%1 x %2").arg(image->width).arg(image->height));
    co_await std::move(showing);
}

QCoro::Task<> PhotoViewerScreen::showOriginal() {
    // While a fetch runs, further clicks return at once; refreshBar also disables both buttons.
    if (m_busy || m_photos.isEmpty()) {
        co_return;
    }
    QPointer<PhotoViewerScreen> self(this);
    // Entry and index are copied before any await so that a page change during the fetch can be
    // detected afterwards.
    const RemoteEntry entry = m_photos[m_index];
    const int index = m_index;
    m_busy = true;
    m_originalPath.reset();
    m_error->hide();
    refreshBar();
    std::optional<QString> path;
    std::exception_ptr failure;
    try {
        // Validation must succeed before the download starts, and a throw from either step skips
        // the rest and lands in failure.
        auto validating = m_peer.validateOriginal(entry, m_deviceId, m_rootId);
        co_await std::move(validating);
        auto downloading = m_peer.download(entry, m_deviceId, m_rootId);
        path = co_await std::move(downloading);
    } catch (...) {
        failure = std::current_exception();
    }
    // The screen may have been closed during the fetch, in which case nothing else is touched.
    if (!self) {
        co_return;
    }
    m_busy = false;
    // A failure goes to the screen's error strip under the pager, not onto a page.
    if (!path) {
        m_error->setText(p2pErrorText(failure));
        m_error->show();
        refreshBar();
        co_return;
    }
    // m_busy is already cleared here, so this refresh enables the buttons again.
    if (index != m_index) {
        refreshBar();
        co_return;  // the user went on to another photo meanwhile
    }
    m_originalPath = path;
    m_originalPage = new PhotoViewerPage;
    m_stack->addWidget(m_originalPage);
    m_stack->setCurrentWidget(m_originalPage);
    refreshBar();
    // The original is decoded for the screen it is shown on, however large the file.
    const QSize box = m_stack->size() * m_stack->devicePixelRatioF() * 2;
    // Guarded because a page change during the decode deletes the original page.
    QPointer<PhotoViewerPage> page(m_originalPage);
    // Example: a 1000 × 700 stack at pixel ratio 2 gives a 4000 × 2800 box. An empty stack, as
    // before the first layout, falls back to 3840 × 2160.
    auto showing = page->showFile(*path, box.isValid() && !box.isEmpty() ? box : QSize(3840, 2160), {});
    co_await std::move(showing);
}

void PhotoViewerScreen::refreshBar() {
    // Reading m_photos[m_index] relies on showPage having clamped the index before storing it.
    m_title->setText(m_photos.isEmpty() ? QString() : m_photos[m_index].name);
    m_viewOriginal->setEnabled(!m_busy && !m_photos.isEmpty());
    m_downloadOriginal->setEnabled(!m_busy && !m_photos.isEmpty());
    m_previous->setEnabled(m_index > 0);
    // With a single photo, or with none, both arrows are disabled.
    m_next->setEnabled(m_index + 1 < m_photos.size());
}

// Arrow keys page and Escape asks to close; every other key goes to QWidget's default handling.
void PhotoViewerScreen::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Left:
            previous();
            return;
        case Qt::Key_Right:
            next();
            return;
        case Qt::Key_Escape:
            emit closeRequested();
            return;
        default:
            QWidget::keyPressEvent(event);
    }
}

}  // namespace pelmar

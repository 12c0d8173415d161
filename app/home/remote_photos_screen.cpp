/*
 * The photo library's page: a MediaLibraryGrid built once from the chosen device, root and
 * entries, then given new inputs through setInputs on each later refresh. A photo tapped in the
 * grid opens PhotoViewerScreen on the root's photos, using a shared image cache that is created on
 * first use. A video tapped in the grid opens the video player through the base openViewer, with
 * the root's videos as the playlist.
 */
#include "home/remote_photos_screen.h"

#include <QPointer>

#include "home/media_library_grid.h"
#include "files/peer_files.h"
#include "viewers/photo_viewer_screen.h"
#include "viewers/remote_image_cache_service.h"

namespace pelmar {

RemotePhotosScreen::RemotePhotosScreen(DesktopSessionController& controller, Options options, QWidget* parent)
    : RemoteLibraryScreen(Kind::photos, controller, std::move(options), parent) {}

// Created on first use and then kept; without a request channel it is built with an empty peer,
// and later changes to the peer service do not replace it.
std::shared_ptr<RemoteImageCacheService> RemotePhotosScreen::images() {
    if (!m_images) {
        RemoteImageCacheService::Options cacheOptions;
        cacheOptions.supportFolder = options().supportFolder;
        const PeerFiles service = peerService();
        m_images = service.requests ? std::make_shared<RemoteImageCacheService>(service, true, cacheOptions)
                           : std::make_shared<RemoteImageCacheService>(RemoteImageCacheService::Peer{}, true,
                                                                       cacheOptions);
    }
    return m_images;
}

void RemotePhotosScreen::refreshContent() {
    // With nothing to show, no grid is made; the base refresh then shows the empty text because no
    // content widget exists.
    if (entries().isEmpty() || !device() || !root()) {
        return;
    }
    // The grid is built once; later refreshes only pass the current device, root and entries to
    // it.
    if (m_grid == nullptr) {
        QPointer<RemotePhotosScreen> self(this);
        MediaLibraryGrid::Options gridOptions;
        gridOptions.supportFolder = options().supportFolder;
        gridOptions.transfers = transfers();
        m_grid = new MediaLibraryGrid(
            peerService(), device()->devicePublicId, root()->id, entries(),
            [self](const RemoteEntry& entry) {
                if (self) {
                    self->openPhoto(entry);
                }
            },
            [self](const RemoteEntry& entry) {
                if (self) {
                    self->openVideo(entry);
                }
            },
            gridOptions);
        setContent(m_grid);
        return;
    }
    m_grid->setInputs(device()->devicePublicId, root()->id, entries());
}

PhotoViewerScreen* RemotePhotosScreen::openPhoto(const RemoteEntry& entry) {
    const PeerFiles service = peerService();
    if (!service.requests || !device() || !root()) {
        return nullptr;
    }
    // Only photos form the viewer's list, and the tapped entry is found by relative path; with no
    // match, the viewer starts at 0. For example, entries [a.jpg, b.mp4, c.jpg] with a tap on
    // c.jpg give photos [a.jpg, c.jpg] and index 1.
    QList<RemoteEntry> photos;
    int index = 0;
    for (const RemoteEntry& candidate : entries()) {
        if (candidate.previewAction == RemotePreviewAction::photo) {
            if (candidate.relativePath == entry.relativePath) {
                index = int(photos.size());
            }
            photos.append(candidate);
        }
    }
    // The viewer is also returned, and nullptr is returned when there is no request channel or no
    // device or root.
    auto* viewer = new PhotoViewerScreen(images(), PhotoViewerScreen::peerOf(service), device()->devicePublicId,
                                         root()->id, photos, index);
    openPage(viewer);
    return viewer;
}

void RemotePhotosScreen::openVideo(const RemoteEntry& entry) {
    if (!device() || !root()) {
        return;
    }
    RemoteViewerRequest request = viewerRequestFor(RemoteViewerScreen::videoPlayer, entry);
    // The playlist holds only videos, in listing order; if none matches the tapped path,
    // startIndex keeps the request's default.
    for (const RemoteEntry& candidate : entries()) {
        if (candidate.previewAction == RemotePreviewAction::video) {
            if (candidate.relativePath == entry.relativePath) {
                request.startIndex = int(request.playlist.size());
            }
            request.playlist.append(candidate);
        }
    }
    openViewer(request);
}

}  // namespace pelmar

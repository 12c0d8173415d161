// The photos and videos of another device's shared root in the media grid. A photo opens the photo
// viewer at its place among the root's photos (videos are not paged through); a video opens the
// video player with every video of the root as its playlist.
#pragma once

#include <memory>

#include "home/remote_library_screen.h"

namespace pelmar {

class MediaLibraryGrid;
class PhotoViewerScreen;
class RemoteImageCacheService;

class RemotePhotosScreen : public RemoteLibraryScreen {
    Q_OBJECT

  public:
    RemotePhotosScreen(DesktopSessionController& controller, Options options, QWidget* parent = nullptr);

    MediaLibraryGrid* grid() const { return m_grid; }
    // The viewer's cache of previews, kept for as long as the library and shared by its viewers.
    std::shared_ptr<RemoteImageCacheService> images();

    PhotoViewerScreen* openPhoto(const RemoteEntry& entry);
    void openVideo(const RemoteEntry& entry);

  protected:
    void refreshContent() override;

  private:
    MediaLibraryGrid* m_grid = nullptr;
    std::shared_ptr<RemoteImageCacheService> m_images;
};

}  // namespace pelmar

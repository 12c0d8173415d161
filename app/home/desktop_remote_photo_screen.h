// One photo of a shared folder, full page: a black page whose bar shows the photo's name, a spinner
// while the preview is fetched, then the preview fitted into the page, zoomable and movable, or the
// failure's text.
#pragma once

#include <QCoroTask>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

#include "bridge/remote_entry.h"
#include "viewers/remote_image_cache_service.h"

namespace pelmar {

class PhotoViewerPage;

// The image cache's load: (entry, device id, root id, type, width, height, quality) → the local file.
using RemoteImageLoad = std::function<QCoro::Task<CachedRemoteImage>(
    RemoteEntry entry, QString deviceId, QString rootId, RemoteImageRequestType type, int width, int height,
    int quality)>;

class DesktopRemotePhotoScreen : public QWidget {
    Q_OBJECT

  public:
    // The box and quality of the preview this page asks for.
    static constexpr int kPreviewBox = 1920;
    static constexpr int kPreviewQuality = 88;

    DesktopRemotePhotoScreen(RemoteImageLoad load, QString providerDeviceId, QString rootId,
                             RemoteEntry entry, QWidget* parent = nullptr);

    // Lets the shared folder browser open photos here: each page fetches through its own image cache
    // on the request's peer service, kept across runs when the request asks for it.
    static void registerViewer();

    bool loading() const;
    // The failure's text, empty while loading or once the image shows.
    QString errorText() const;
    bool showsImage() const;
    double zoom() const;
    void zoomBy(double factor);

  signals:
    // The bar's back button.
    void closeRequested();

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    QCoro::Task<> load();

    RemoteImageLoad m_load;
    QString m_deviceId;
    QString m_rootId;
    RemoteEntry m_entry;
    bool m_started = false;
    PhotoViewerPage* m_page;
};

}  // namespace pelmar

// The photo viewer of the remote photo library: a black full-window pager over the library's photos,
// starting at the tapped one. Each page shows the provider's 1920 × 1080 preview (from the image
// cache) with pan and zoom and its size; the bar shows the photo's name and two buttons that fetch
// the full-resolution file (after the provider confirms the version) and show it instead of the
// pager. Fetch failures are shown on the viewer.
#pragma once

#include <QCoroTask>
#include <QList>
#include <QMap>
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include "bridge/remote_entry.h"

class QLabel;
class QStackedWidget;
class QToolButton;

namespace pelmar {

struct PeerFiles;
class PhotoViewerPage;
class RemoteImageCacheService;

class PhotoViewerScreen : public QWidget {
    Q_OBJECT

  public:
    static constexpr int kPreviewWidth = 1920;
    static constexpr int kPreviewHeight = 1080;
    static constexpr int kPreviewQuality = 88;
    // Pages kept built around the current one; farther ones are built again (from the cache).
    static constexpr int kKeptPages = 5;

    // What the viewer asks the provider for the full-resolution file.
    struct Peer {
        // Fails when the photo has no version or the provider's file has changed.
        std::function<QCoro::Task<>(RemoteEntry entry, QString deviceId, QString rootId)> validateOriginal;
        // The whole file's local path.
        std::function<QCoro::Task<QString>(RemoteEntry entry, QString deviceId, QString rootId)> download;
    };
    static Peer peerOf(const PeerFiles& service);

    PhotoViewerScreen(std::shared_ptr<RemoteImageCacheService> images, Peer peer, QString deviceId,
                      QString rootId, QList<RemoteEntry> photos, int initialIndex, QWidget* parent = nullptr);

    int index() const { return m_index; }
    const QList<RemoteEntry>& photos() const { return m_photos; }
    bool busy() const { return m_busy; }
    const std::optional<QString>& originalPath() const { return m_originalPath; }
    QString title() const;
    // The failure of the last full-resolution fetch, empty when none.
    QString errorText() const;
    // The page shown: a preview page, or the full-resolution page once fetched.
    PhotoViewerPage* currentPage() const;

    // The pager: shows the photo at `index` (clamped), building its page when needed.
    void showPage(int index);
    void next() { showPage(m_index + 1); }
    void previous() { showPage(m_index - 1); }
    // Confirms the current photo's version, downloads it and shows it in place of the pager.
    QCoro::Task<> showOriginal();

  signals:
    void closeRequested();

  protected:
    void keyPressEvent(QKeyEvent* event) override;

  private:
    QCoro::Task<> loadPreview(QPointer<PhotoViewerPage> page, RemoteEntry entry);
    void refreshBar();

    std::shared_ptr<RemoteImageCacheService> m_images;
    Peer m_peer;
    QString m_deviceId;
    QString m_rootId;
    QList<RemoteEntry> m_photos;
    int m_index = 0;
    bool m_busy = false;
    std::optional<QString> m_originalPath;
    QMap<int, PhotoViewerPage*> m_pages;
    PhotoViewerPage* m_originalPage = nullptr;
    QStackedWidget* m_stack;
    QLabel* m_title;
    QLabel* m_error;
    QToolButton* m_viewOriginal;
    QToolButton* m_downloadOriginal;
    QToolButton* m_previous;
    QToolButton* m_next;
};

}  // namespace pelmar

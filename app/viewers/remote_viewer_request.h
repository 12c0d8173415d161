// What the shared folder browser asks for when it opens a file of another device in a player, a
// viewer, the text editor or the photo page: which screen, and everything that screen is given.
// The screens themselves register a builder per kind; the browser shows whatever page a builder
// returns and does nothing for a kind that has none.
#pragma once

#include <QList>
#include <QString>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>

#include "bridge/remote_entry.h"
#include "files/peer_files.h"

namespace pelmar {

class DesktopTextDraftStore;

enum class RemoteViewerScreen { photo, musicPlayer, videoPlayer, documentViewer, textEditor };

struct RemoteViewerRequest {
    RemoteViewerScreen screen = RemoteViewerScreen::documentViewer;
    // The file protocols of the session that reach the provider device.
    PeerFiles peer;
    QString providerDeviceId;
    QString rootId;
    RemoteEntry entry;
    // The photo page: its image cache keeps previews across runs.
    bool persistentImageCache = false;
    // The players: the folder's entries of the same kind in listing order, and where the entry is.
    QList<RemoteEntry> playlist;
    int startIndex = 0;
    // The video player: no subtitle candidates are offered from a plain listing.
    QStringList subtitleCandidates;
    // The players' last argument; the browser always passes false.
    bool flag = false;
    // The document viewer.
    bool canDownload = false;
    bool canPrint = false;
    std::function<void()> onDownload;  // none when downloads are not allowed
    // The text editor.
    std::shared_ptr<DesktopTextDraftStore> draftStore;
    bool canEdit = false;
    QString localDeviceName;
};

using RemoteViewerBuilder = std::function<QWidget*(const RemoteViewerRequest&)>;

// The process's builders, one per kind of screen.
class RemoteViewerMap {
  public:
    static RemoteViewerMap& instance();

    void registerViewer(RemoteViewerScreen screen, RemoteViewerBuilder builder);
    void unregisterViewer(RemoteViewerScreen screen);
    // A new page for the request, or none when its kind has no builder.
    QWidget* build(const RemoteViewerRequest& request) const;

  private:
    std::map<RemoteViewerScreen, RemoteViewerBuilder> m_builders;
};

}  // namespace pelmar

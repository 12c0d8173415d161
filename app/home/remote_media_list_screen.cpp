/*
 * Shows a shared root's videos or its music as a scrolling column of cards built on the base
 * library's card column. refreshContent rebuilds the cards only when the list of matching entries
 * has changed. Each card reports a tap as its index and also offers the entry as a draggable
 * remote file. activate builds a viewer request with the whole list as the playlist, the tapped
 * index as the start, and for videos the root's subtitle paths.
 */
#include "home/remote_media_list_screen.h"

#include <QPointer>
#include <QScrollArea>
#include <QStyle>
#include <QVBoxLayout>

#include "home/native_file_drag_drop.h"

namespace pelmar {

RemoteMediaListScreen::RemoteMediaListScreen(Kind kind, DesktopSessionController& controller, Options options,
                                             QWidget* parent)
    : RemoteLibraryScreen(kind, controller, std::move(options), parent) {
    // Any kind other than videos is named as music here.
    setObjectName(kind == Kind::videos ? QStringLiteral("remoteVideos") : QStringLiteral("remoteMusic"));
}

QList<RemoteEntry> RemoteMediaListScreen::items() const {
    // The filter is needed because keeps() lets every entry through for videos; any kind other
    // than videos looks for audio.
    const RemotePreviewAction wanted = kind() == Kind::videos ? RemotePreviewAction::video : RemotePreviewAction::audio;
    QList<RemoteEntry> found;
    for (const RemoteEntry& entry : entries()) {
        if (entry.previewAction == wanted) {
            found.append(entry);
        }
    }
    return found;
}

// Searches all entries of the root, whatever their action, and matches case-insensitively. For
// example, "Film.EN.SRT" matches, and its relative path is returned.
QStringList RemoteMediaListScreen::subtitles() const {
    QStringList found;
    for (const RemoteEntry& entry : entries()) {
        const QString name = entry.name.toLower();
        if (name.endsWith(QLatin1String(".srt")) || name.endsWith(QLatin1String(".vtt"))) {
            found.append(entry.relativePath);
        }
    }
    return found;
}

void RemoteMediaListScreen::refreshContent() {
    const QList<RemoteEntry> shown = items();
    // An unchanged list keeps the existing cards; an empty m_cards, as before the first build,
    // forces a rebuild.
    if (shown == m_shown && !m_cards.isEmpty()) {
        return;
    }
    m_shown = shown;
    // Only the pointer list is cleared; the old card widgets go away with the old scroll area when
    // setContent replaces it.
    m_cards.clear();
    if (shown.isEmpty()) {
        setContent(nullptr);
        return;
    }
    QScrollArea* scroll = nullptr;
    QVBoxLayout* column = newCardColumn(scroll);
    const QIcon icon =
        style()->standardIcon(kind() == Kind::videos ? QStyle::SP_MediaPlay : QStyle::SP_MediaVolume);
    QPointer<RemoteMediaListScreen> self(this);
    RemoteFileTransfers* fileTransfers = transfers();
    // The device and root are captured when the cards are built, and each drag uses those values.
    const std::optional<QString> deviceId = device() ? std::optional(device()->devicePublicId) : std::nullopt;
    const std::optional<QString> rootId = root() ? std::optional(root()->id) : std::nullopt;
    for (int i = 0; i < shown.size(); ++i) {
        auto* card = new RemoteEntryCard(shown[i], icon);
        // Only the index is captured; activate reads items() again and ignores an index that is
        // out of range by then.
        connect(card, &RemoteEntryCard::activated, this, [self, i] {
            if (self) {
                self->activate(i);
            }
        });
        new NativeFileDraggable(card, [fileTransfers, deviceId, rootId, entry = shown[i]] {
            return QList<DragItem>{DragItem::remote(fileTransfers, deviceId, rootId, entry)};
        });
        column->addWidget(card);
        m_cards.append(card);
    }
    column->addStretch(1);
    setContent(scroll);
}

void RemoteMediaListScreen::activate(int index) {
    const QList<RemoteEntry> shown = items();
    // Taps are ignored until both a device and a root are chosen, and when the index no longer
    // fits the list.
    if (!device() || !root() || index < 0 || index >= shown.size()) {
        return;
    }
    RemoteViewerRequest request = viewerRequestFor(
        kind() == Kind::videos ? RemoteViewerScreen::videoPlayer : RemoteViewerScreen::musicPlayer,
        shown[index]);
    request.playlist = shown;
    request.startIndex = index;
    if (kind() == Kind::videos) {
        // Only the video player gets subtitle candidates.
        request.subtitleCandidates = subtitles();
    }
    openViewer(request);
}

}  // namespace pelmar

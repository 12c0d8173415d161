// The videos or the music of another device's shared root as a list of cards, one per file in
// listing order. A video opens the video player with every video of the root as playlist and the
// root's subtitle files (".srt", ".vtt", any case, anywhere) as candidates; a track opens the music
// player with the whole list as its queue.
#pragma once

#include <QStringList>

#include "home/remote_library_screen.h"

namespace pelmar {

class RemoteMediaListScreen : public RemoteLibraryScreen {
    Q_OBJECT

  public:
    // `kind` is videos or music.
    RemoteMediaListScreen(Kind kind, DesktopSessionController& controller, Options options,
                          QWidget* parent = nullptr);

    // The cards' entries: the videos, or the tracks.
    QList<RemoteEntry> items() const;
    // The subtitle files of the root.
    QStringList subtitles() const;
    QList<RemoteEntryCard*> cards() const { return m_cards; }
    // A tap on the card at `index`.
    void activate(int index);

  protected:
    bool hasContent() const override { return !items().isEmpty(); }
    void refreshContent() override;

  private:
    QList<RemoteEntry> m_shown;
    QList<RemoteEntryCard*> m_cards;
};

}  // namespace pelmar

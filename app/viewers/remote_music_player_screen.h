// The page that plays the audio files of a folder of another device: the cover, title and artist of
// the current track, its position slider and times, the control row (shuffle, previous, play/pause,
// next, repeat, stop), the relay banner and the connection's status line, with a queue sheet that
// lists every track. The playback is the controller's, which the page creates, starts at once and
// disposes on closing; the music plays on after the page has gone.
#pragma once

#include <QDialog>
#include <QWidget>
#include <chrono>
#include <memory>

#include "viewers/remote_music_controller.h"
#include "widgets/page_frame.h"

class QLabel;
class QListWidget;
class QPushButton;
class QSlider;
class QStackedWidget;
class QToolButton;

namespace pelmar {

class AppStrings;
class L10nText;
class ProgressSpinner;
struct RemoteViewerRequest;

// The modal list of the queue at the bottom of the window, 62 % of its height.
class MusicQueueSheet : public QDialog {
    Q_OBJECT

  public:
    MusicQueueSheet(std::shared_ptr<RemoteMusicController> controller, QWidget* window);

    QListWidget* list() const { return m_list; }
    // A tap on a row: plays the track (unless a switch runs) and closes the sheet when done.
    void activate(int row);

  private:
    void refresh();

    std::shared_ptr<RemoteMusicController> m_controller;
    QListWidget* m_list;
};

class RemoteMusicPlayerScreen : public DesktopPageScaffold {
    Q_OBJECT

  public:
    // Starts the controller's `initialize` at once.
    explicit RemoteMusicPlayerScreen(std::shared_ptr<RemoteMusicController> controller, QWidget* parent = nullptr);
    ~RemoteMusicPlayerScreen() override;

    static RemoteMusicPlayerScreen* fromRequest(const RemoteViewerRequest& request);
    // Registers the music player's page with the browser's viewers.
    static void registerViewer();

    // "3:07": minutes without a leading zero, two-digit seconds.
    static QString clockText(std::chrono::milliseconds position);
    // "800.0 KB" below 1 MiB, "1.5 MB" from it on.
    static QString dataText(qint64 bytes);
    // The status line under the controls.
    static QString statusLine(const AppStrings& strings, bool relayed, std::chrono::milliseconds buffered,
                              qint64 sessionBytes);

    RemoteMusicController* controller() const { return m_controller.get(); }
    QToolButton* queueButton() const { return m_queueButton; }
    QPushButton* retryButton() const { return m_retry; }
    L10nText* errorLabel() const { return m_errorText; }
    QToolButton* previousButton() const { return m_previous; }
    QToolButton* nextButton() const { return m_next; }
    QToolButton* playButton() const { return m_playPause; }
    ProgressSpinner* switchIndicator() const { return m_switching; }
    QSlider* slider() const { return m_slider; }
    QLabel* positionLabel() const { return m_position; }
    QLabel* durationLabel() const { return m_duration; }
    QLabel* cover() const { return m_cover; }
    L10nText* statusLabel() const { return m_status; }
    // Opens the queue sheet (the queue button's action); the sheet closes itself.
    MusicQueueSheet* openQueue();

  private:
    void refresh();
    void showPosition();

    std::shared_ptr<RemoteMusicController> m_controller;
    QStackedWidget* m_states;  // loading, failed, playing
    QToolButton* m_queueButton;
    L10nText* m_errorText;
    QPushButton* m_retry;
    QWidget* m_banner;
    L10nText* m_bannerText;
    QLabel* m_cover;
    QString m_coverPath;
    L10nText* m_title;
    L10nText* m_subtitle;
    QSlider* m_slider;
    QLabel* m_position;
    QLabel* m_duration;
    QToolButton* m_shuffle;
    QToolButton* m_previous;
    ProgressSpinner* m_switching;
    QToolButton* m_playPause;
    QToolButton* m_next;
    QToolButton* m_repeat;
    QToolButton* m_stop;
    L10nText* m_status;
};

}  // namespace pelmar

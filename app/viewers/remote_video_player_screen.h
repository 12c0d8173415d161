// The page that plays a video of another device: the picture (painted from the player's frames) with
// the subtitle line, a play and pause button with the position, the loading veil while a video opens,
// and the failure column with the retry button and, in a playlist, the moves to the video before and
// after. The playback itself is the controller's; leaving the page hands it its take-down.
#pragma once

#include <QImage>
#include <QWidget>
#include <memory>

#include "viewers/remote_video_player_controller.h"
#include "widgets/page_frame.h"

class QLabel;
class QPushButton;
class QSlider;
class QStackedWidget;
class QToolButton;
class QVideoFrame;

namespace pelmar {

class L10nText;
struct RemoteViewerRequest;

// The picture of the current player at its aspect ratio (16:9 when the player reports none), with the
// subtitle under the position drawn in white on a translucent box at 82 % of the height.
class VideoSurface : public QWidget {
    Q_OBJECT

  public:
    explicit VideoSurface(std::shared_ptr<RemoteVideoPlayerController> controller, QWidget* parent = nullptr);

    const QImage& frame() const { return m_frame; }
    // The subtitle text painted last; empty without one.
    const QString& shownSubtitle() const { return m_subtitle; }
    int framesPainted() const { return m_framesPainted; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    void onFrame(const QVideoFrame& frame);

    std::shared_ptr<RemoteVideoPlayerController> m_controller;
    QImage m_frame;
    QString m_subtitle;
    int m_framesPainted = 0;
};

class RemoteVideoPlayerScreen : public DesktopPageScaffold {
    Q_OBJECT

  public:
    // Starts the first open at once.
    explicit RemoteVideoPlayerScreen(std::shared_ptr<RemoteVideoPlayerController> controller,
                                     QWidget* parent = nullptr);
    ~RemoteVideoPlayerScreen() override;

    static RemoteVideoPlayerScreen* fromRequest(const RemoteViewerRequest& request);
    // Registers the video player's page with the browser's viewers.
    static void registerViewer();

    RemoteVideoPlayerController* controller() const { return m_controller.get(); }
    VideoSurface* surface() const { return m_surface; }
    // The failure column's retry button ("다시 연결", or "직접 연결 다시 시도" when the relay allowance ran out).
    QPushButton* retryButton() const { return m_retry; }
    L10nText* errorLabel() const { return m_errorText; }

  private:
    void refresh();

    std::shared_ptr<RemoteVideoPlayerController> m_controller;
    QStackedWidget* m_states;  // loading, failed, playing
    VideoSurface* m_surface;
    L10nText* m_errorText;
    QPushButton* m_retry;
    QPushButton* m_previous;
    QPushButton* m_next;
    QToolButton* m_playPause;
    QSlider* m_slider;
    QLabel* m_time;
    L10nText* m_overlayError;
};

}  // namespace pelmar

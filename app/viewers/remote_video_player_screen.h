// The page that plays a video of another device. Layers from the bottom: the app bar (outside full
// screen; the relayed data while the connection runs through a relay), the stage with the picture
// and the control panel, the transition while a video opens (the last preview under a veil), the
// failure column, and over a playing picture the loading veil or the failure card. Full screen is
// the window's: the picture fills it, the panel lies over its bottom edge and fades away 3 s after
// the last tap while playing; Back then leaves full screen instead of the page.
#pragma once

#include <QImage>
#include <QWidget>
#include <memory>

#include "viewers/playback_clock.h"
#include "viewers/remote_video_player_controller.h"
#include "widgets/page_frame.h"

class QGraphicsOpacityEffect;
class QLabel;
class QPropertyAnimation;
class QPushButton;
class QStackedWidget;
class QToolButton;
class QVideoFrame;

namespace pelmar {

class L10nText;
class ProgressSpinner;
class VideoControls;
struct RemoteViewerRequest;

// The picture of the current player at its aspect ratio (16:9 when the player reports none), with the
// subtitle under the position drawn in white on a translucent box at 82 % of the height, and a
// spinner over it while the player buffers.
class VideoSurface : public QWidget {
    Q_OBJECT

  public:
    explicit VideoSurface(std::shared_ptr<RemoteVideoPlayerController> controller, QWidget* parent = nullptr);

    const QImage& frame() const { return m_frame; }
    // The subtitle text painted last; empty without one.
    const QString& shownSubtitle() const { return m_subtitle; }
    int framesPainted() const { return m_framesPainted; }
    // Where the picture is drawn inside the surface.
    QRect pictureRect() const;
    void refresh();

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    void onFrame(const QVideoFrame& frame);

    std::shared_ptr<RemoteVideoPlayerController> m_controller;
    ProgressSpinner* m_buffering;
    QImage m_frame;
    QString m_subtitle;
    int m_framesPainted = 0;
};

// The surface with the control panel, the notice line, the loading veil and the failure card.
class VideoStage : public QWidget {
    Q_OBJECT

  public:
    static constexpr std::chrono::milliseconds kFadeTime{180};
    static constexpr std::chrono::seconds kHideAfter{3};

    explicit VideoStage(std::shared_ptr<RemoteVideoPlayerController> controller, QWidget* parent = nullptr);

    VideoSurface* surface() const { return m_surface; }
    VideoControls* controls() const { return m_controls; }
    QWidget* veil() const { return m_veil; }
    QWidget* errorCard() const { return m_card; }
    L10nText* cardText() const { return m_cardText; }
    QPushButton* cardRetry() const { return m_cardRetry; }
    QLabel* notice() const { return m_notice; }
    // The panel shows and takes input (in full screen it may be faded away).
    bool controlsVisible() const { return m_controlsVisible; }

    void setFullScreen(bool fullScreen);
    void refresh();

  signals:
    void retryRequested();

  protected:
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

  private:
    void relayout();
    void scheduleHide();
    void setControlsVisible(bool visible);
    bool playing() const;

    std::shared_ptr<RemoteVideoPlayerController> m_controller;
    VideoSurface* m_surface;
    VideoControls* m_controls;
    QLabel* m_notice;
    QWidget* m_veil;
    QWidget* m_card;
    L10nText* m_cardText;
    QPushButton* m_cardRetry;
    QGraphicsOpacityEffect* m_fade;
    QPropertyAnimation* m_fadeAnimation;
    std::unique_ptr<PlaybackClock::Timer> m_hideTimer;
    bool m_fullScreen = false;
    bool m_controlsVisible = true;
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
    VideoStage* stage() const { return m_stage; }
    VideoSurface* surface() const;
    VideoControls* controls() const;
    // The failure column's retry button ("다시 연결", or "직접 연결 다시 시도" when the relay allowance ran out).
    QPushButton* retryButton() const { return m_retry; }
    L10nText* errorLabel() const { return m_errorText; }
    QPushButton* failureExitFullScreen() const { return m_failureExit; }
    // The back arrow over a picture that is not playing normally in full screen.
    QToolButton* exitArrow() const { return m_exitArrow; }
    QLabel* relayText() const { return m_relayText; }
    // 0 loading, 1 failed, 2 playing.
    int shownState() const;

    bool fullScreen() const { return m_fullScreen; }
    void toggleFullScreen();
    // What the page's back button does: leaves full screen when in it, else asks to close the page.
    void requestBack();

  private:
    void refresh();

    std::shared_ptr<RemoteVideoPlayerController> m_controller;
    QStackedWidget* m_states;  // loading, failed, playing
    QWidget* m_transition;
    VideoStage* m_stage;
    L10nText* m_errorText;
    QPushButton* m_retry;
    QPushButton* m_previous;
    QPushButton* m_next;
    QPushButton* m_failureExit;
    QToolButton* m_exitArrow;
    QLabel* m_relayText;
    bool m_fullScreen = false;
};

}  // namespace pelmar

// The video player's control panel on a dark strip: the seek slider (milliseconds of the video's
// own timeline) with a preview box over it while it is dragged, the six buttons, the time line and,
// outside full screen, the row of menus (speed, quality, audio track, subtitles). It holds no state
// of its own: `refresh` reads the controller.
#pragma once

#include <QStyle>
#include <QWidget>
#include <chrono>
#include <memory>

class QLabel;
class QMenu;
class QSlider;
class QToolButton;

namespace pelmar {

class L10nText;
class RemoteVideoPlayerController;

class VideoControls : public QWidget {
    Q_OBJECT

  public:
    static constexpr int kPreviewHeight = 96;
    static constexpr QSize kThumbnailSize{128, 72};

    explicit VideoControls(std::shared_ptr<RemoteVideoPlayerController> controller, QWidget* parent = nullptr);

    // Follows the controller; `fullScreen` hides the menu row.
    void refresh(bool fullScreen);

    // "05:03" below an hour, "1:02:03" from one hour on.
    static QString clockText(std::chrono::microseconds position);
    // "position / total", and " · 2.5 Mbps" with " relay" while relayed when the bitrate is known.
    static QString timeLine(std::chrono::microseconds position, std::chrono::microseconds total, qint64 bitrate,
                            bool relayed);
    // The slider's upper end: the total in milliseconds, at least 1, inside an int.
    static int sliderMaximum(std::chrono::microseconds total);

    QSlider* slider() const { return m_slider; }
    QLabel* timeText() const { return m_time; }
    QWidget* previewBox() const { return m_preview; }
    QLabel* thumbnail() const { return m_thumbnail; }
    QToolButton* button(const QString& objectName) const;
    QWidget* menuRow() const { return m_menuRow; }
    // The menus of the row, filled each time one opens.
    QMenu* speedMenu() const;
    QMenu* qualityMenu() const;
    QMenu* audioMenu() const;
    QMenu* subtitleMenu() const;

  signals:
    void fullScreenToggled();

  private:
    QToolButton* makeButton(const QString& objectName, QStyle::StandardPixmap icon);
    QToolButton* makeMenu(const QString& objectName, const QString& tooltip);
    void fillSpeed(QMenu* menu);
    void fillQuality(QMenu* menu);
    void fillAudio(QMenu* menu);
    void fillSubtitles(QMenu* menu);
    void seekBy(std::chrono::seconds step);

    std::shared_ptr<RemoteVideoPlayerController> m_controller;
    QWidget* m_preview;
    QLabel* m_thumbnail;
    QLabel* m_previewTime;
    QSlider* m_slider;
    QToolButton* m_previous;
    QToolButton* m_back;
    QToolButton* m_playPause;
    QToolButton* m_forward;
    QToolButton* m_next;
    QToolButton* m_fullScreen;
    QLabel* m_time;
    QWidget* m_menuRow;
    QToolButton* m_speed;
    QToolButton* m_quality;
    QToolButton* m_audio;
    QToolButton* m_subtitles;
    QByteArray m_shownThumbnail;
};

}  // namespace pelmar

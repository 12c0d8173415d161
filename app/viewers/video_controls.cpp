/*
 * Builds the video player's control strip and keeps it in step with a RemoteVideoPlayerController.
 * The constructor lays out the preview box, slider, button row, time label and a scrolling menu
 * row, then connects each widget's signal to a controller call. User actions flow one way, into
 * the controller, with seeks, quality, audio and subtitle changes handed to its launch together
 * with a short label. The flow back is refresh, called from outside, which reads the controller's
 * state into icons, slider, texts and visibility. The four menus are rebuilt from the controller
 * each time one is about to open.
 */
#include "viewers/video_controls.h"

#include <QActionGroup>
#include <QHBoxLayout>
#include <QLabel>
#include <QMediaPlayer>
#include <QMenu>
#include <QScrollArea>
#include <QSlider>
#include <QToolButton>
#include <QVBoxLayout>

#include "l10n/app_strings.h"
#include "viewers/remote_video_player_controller.h"

namespace pelmar {

using namespace std::chrono_literals;
using std::chrono::microseconds;
using std::chrono::milliseconds;

namespace {

// Looks the Korean source text up in the current language's strings; tooltips and menu labels pass
// through it, while refresh's play and full-screen tooltips do not.
QString shown(const QString& text) {
    return AppStrings::current().literal(text);
}

// Rates in menu order; fillSpeed checks the one matching the player's current rate, so a rate
// outside this list leaves no item checked.
const double kSpeeds[] = {0.5, 1.0, 1.25, 1.5, 2.0};

// Whole numbers are detected by truncating through qint64: 2.0 truncates to 2, which is equal, so
// one decimal is forced; 1.25 truncates to 1, which is not, so QString::number's shortest form is
// used.
QString speedLabel(double speed) {
    // 1.0 and 2.0 keep their decimal: "1.0x", "2.0x", "1.25x".
    const QString number = speed == double(qint64(speed)) ? QString::number(speed, 'f', 1) : QString::number(speed);
    return number + u'x';
}

}  // namespace

VideoControls::VideoControls(std::shared_ptr<RemoteVideoPlayerController> controller, QWidget* parent)
    : QWidget(parent), m_controller(std::move(controller)) {
    setObjectName(QStringLiteral("videoControls"));
    // Without this attribute a plain QWidget subclass does not paint the style sheet's background
    // rule for #videoControls.
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("#videoControls { background: rgba(20, 20, 20, 230); } QLabel { color: white; }"
                                 " QToolButton { color: white; }"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(12, 6, 12, 6);
    column->setSpacing(4);

    // Fixed height so the strip's layout stays put; refresh shows the box only while the
    // controller reports a preview position.
    m_preview = new QWidget;
    m_preview->setObjectName(QStringLiteral("videoSeekPreview"));
    m_preview->setFixedHeight(kPreviewHeight);
    auto* previewColumn = new QVBoxLayout(m_preview);
    previewColumn->setContentsMargins(0, 0, 0, 0);
    previewColumn->setSpacing(2);
    m_thumbnail = new QLabel;
    m_thumbnail->setObjectName(QStringLiteral("videoSeekThumbnail"));
    m_thumbnail->setFixedSize(kThumbnailSize);
    m_previewTime = new QLabel;
    m_previewTime->setObjectName(QStringLiteral("videoPreviewTime"));
    previewColumn->addWidget(m_thumbnail, 0, Qt::AlignHCenter);
    previewColumn->addWidget(m_previewTime, 0, Qt::AlignHCenter);
    m_preview->hide();
    column->addWidget(m_preview);

    // Values are milliseconds of the video; refresh resets the range on every call because the
    // total can change.
    m_slider = new QSlider(Qt::Horizontal);
    m_slider->setObjectName(QStringLiteral("videoSlider"));
    column->addWidget(m_slider);

    auto* buttons = new QHBoxLayout;
    m_previous = makeButton(QStringLiteral("videoPrevious"), QStyle::SP_MediaSkipBackward);
    m_previous->setToolTip(shown(QStringLiteral("이전 영상")));
    m_back = makeButton(QStringLiteral("videoBack10"), QStyle::SP_MediaSeekBackward);
    m_back->setToolTip(shown(QStringLiteral("10초 뒤로")));
    m_playPause = makeButton(QStringLiteral("videoPlayPause"), QStyle::SP_MediaPlay);
    m_playPause->setIconSize(QSize(34, 34));
    m_forward = makeButton(QStringLiteral("videoForward10"), QStyle::SP_MediaSeekForward);
    m_forward->setToolTip(shown(QStringLiteral("10초 앞으로")));
    m_next = makeButton(QStringLiteral("videoNext"), QStyle::SP_MediaSkipForward);
    m_next->setToolTip(shown(QStringLiteral("다음 영상")));
    m_fullScreen = makeButton(QStringLiteral("videoFullScreen"), QStyle::SP_TitleBarMaxButton);
    // A stretch before each button and one after the last spread the six buttons evenly across the
    // width.
    for (QToolButton* button : {m_previous, m_back, m_playPause, m_forward, m_next, m_fullScreen}) {
        buttons->addStretch();
        buttons->addWidget(button);
    }
    buttons->addStretch();
    column->addLayout(buttons);

    m_time = new QLabel;
    m_time->setObjectName(QStringLiteral("videoTime"));
    column->addWidget(m_time);

    // The menu row scrolls sideways instead of squeezing its buttons on a narrow strip; its height
    // is measured once, after the four menu buttons are in the row.
    auto* scroller = new QScrollArea;
    scroller->setObjectName(QStringLiteral("videoMenuRow"));
    scroller->setFrameShape(QFrame::NoFrame);
    scroller->setWidgetResizable(true);
    scroller->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroller->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroller->setStyleSheet(QStringLiteral("background: transparent;"));
    auto* row = new QWidget;
    auto* menus = new QHBoxLayout(row);
    menus->setContentsMargins(0, 0, 0, 0);
    m_speed = makeMenu(QStringLiteral("videoSpeedMenu"), QStringLiteral("재생 속도"));
    m_quality = makeMenu(QStringLiteral("videoQualityMenu"), QStringLiteral("화질"));
    m_audio = makeMenu(QStringLiteral("videoAudioMenu"), QStringLiteral("오디오 트랙"));
    m_subtitles = makeMenu(QStringLiteral("videoSubtitleMenu"), QStringLiteral("자막"));
    for (QToolButton* menu : {m_speed, m_quality, m_audio, m_subtitles}) {
        menus->addWidget(menu);
    }
    menus->addStretch();
    scroller->setWidget(row);
    scroller->setFixedHeight(row->sizeHint().height() + 4);
    m_menuRow = scroller;
    column->addWidget(m_menuRow);
    // Menus are filled on aboutToShow, so each opening reflects the controller's current metadata,
    // tracks and selection.
    connect(m_speed->menu(), &QMenu::aboutToShow, this, [this] { fillSpeed(m_speed->menu()); });
    connect(m_quality->menu(), &QMenu::aboutToShow, this, [this] { fillQuality(m_quality->menu()); });
    connect(m_audio->menu(), &QMenu::aboutToShow, this, [this] { fillAudio(m_audio->menu()); });
    connect(m_subtitles->menu(), &QMenu::aboutToShow, this, [this] { fillSubtitles(m_subtitles->menu()); });

    // Each drag step only asks for a preview; the actual seek is committed once, on release, from
    // the slider's final value.
    connect(m_slider, &QSlider::sliderMoved, this,
            [this](int value) { m_controller->previewSeek(milliseconds(value)); });
    connect(m_slider, &QSlider::sliderReleased, this, [this] {
        m_controller->launch(m_controller->commitSeek(milliseconds(m_slider->value())), QStringLiteral("seek"));
    });
    // Previous and next are enabled by refresh only when the playlist has at least two items.
    connect(m_previous, &QToolButton::clicked, this, [this] { m_controller->previousVideo(); });
    connect(m_next, &QToolButton::clicked, this, [this] { m_controller->nextVideo(); });
    // The ten-second jumps go through seekBy, which keeps the target inside the video.
    connect(m_back, &QToolButton::clicked, this, [this] { seekBy(-10s); });
    connect(m_forward, &QToolButton::clicked, this, [this] { seekBy(10s); });
    connect(m_playPause, &QToolButton::clicked, this, [this] { m_controller->togglePlayback(); });
    // The button only emits the signal; the full-screen state reaches this widget as refresh's
    // argument.
    connect(m_fullScreen, &QToolButton::clicked, this, &VideoControls::fullScreenToggled);
}

// Created without a parent; adding it to the layout installed on this widget reparents it, which
// is how button() can find it with findChild.
QToolButton* VideoControls::makeButton(const QString& objectName, QStyle::StandardPixmap icon) {
    auto* button = new QToolButton;
    button->setObjectName(objectName);
    button->setIcon(style()->standardIcon(icon));
    button->setIconSize(QSize(24, 24));
    button->setAutoRaise(true);
    return button;
}

// InstantPopup opens the menu on any click; the menu is parented to the button and is deleted with
// it.
QToolButton* VideoControls::makeMenu(const QString& objectName, const QString& tooltip) {
    auto* button = new QToolButton;
    button->setObjectName(objectName);
    button->setToolTip(shown(tooltip));
    button->setText(shown(tooltip));
    button->setPopupMode(QToolButton::InstantPopup);
    button->setMenu(new QMenu(button));
    return button;
}

// Searches all descendants by object name, so menu buttons such as "videoSpeedMenu" are found too;
// an unknown name gives nullptr.
QToolButton* VideoControls::button(const QString& objectName) const {
    return findChild<QToolButton*>(objectName);
}

QMenu* VideoControls::speedMenu() const {
    return m_speed->menu();
}

QMenu* VideoControls::qualityMenu() const {
    return m_quality->menu();
}

QMenu* VideoControls::audioMenu() const {
    return m_audio->menu();
}

QMenu* VideoControls::subtitleMenu() const {
    return m_subtitles->menu();
}

// Truncates to whole seconds and turns negatives into zero. Example: 3,723.9 s gives 3,723 s,
// hours 1, minutes 62 % 60 = 2, seconds 3, so "1:02:03". Hours are neither padded nor capped.
QString VideoControls::clockText(microseconds position) {
    const qint64 seconds = std::max<qint64>(0, position.count() / 1'000'000);
    const qint64 hours = seconds / 3600;
    const QString minutesSeconds = QStringLiteral("%1:%2")
                                       .arg(seconds / 60 % 60, 2, 10, QLatin1Char('0'))
                                       .arg(seconds % 60, 2, 10, QLatin1Char('0'));
    return hours > 0 ? QStringLiteral("%1:%2").arg(hours).arg(minutesSeconds) : minutesSeconds;
}

// Bitrate is divided by 1,000,000 and shown to one decimal: timeLine(65 s, 3600 s, 2,500,000,
// true) gives "01:05 / 1:00:00 · 2.5 Mbps relay".
QString VideoControls::timeLine(microseconds position, microseconds total, qint64 bitrate, bool relayed) {
    QString line = clockText(position) + QStringLiteral(" / ") + clockText(total);
    if (bitrate > 0) {
        line += QStringLiteral(" · ") + QString::number(double(bitrate) / 1'000'000.0, 'f', 1) +
                QStringLiteral(" Mbps");
        if (relayed) {
            line += QStringLiteral(" relay");
        }
    }
    return line;
}

// Microseconds become milliseconds; an unknown or zero total still yields the range 0..1, and
// anything past INT_MAX milliseconds (about 24.8 days) is capped.
int VideoControls::sliderMaximum(microseconds total) {
    return int(std::clamp<qint64>(total.count() / 1000, 1, std::numeric_limits<int>::max()));
}

// Steps from the current absolute position; the inner max keeps the upper bound from going below
// zero, since std::clamp needs its low bound not above its high one. Example: at 0:05, going back
// 10 s gives -5 s, clamped to 0.
void VideoControls::seekBy(std::chrono::seconds step) {
    const RemoteVideoPlayerController& c = *m_controller;
    microseconds target = c.absolutePosition() + step;
    target = std::clamp(target, 0us, std::max(0us, c.totalDuration()));
    m_controller->launch(m_controller->commitSeek(target), QStringLiteral("seek"));
}

// Reads everything from the controller on each call, so it can be called as often as the state
// changes.
void VideoControls::refresh(bool fullScreen) {
    const RemoteVideoPlayerController& c = *m_controller;
    QMediaPlayer* player = c.player();
    // With no player yet, the button shows the play icon.
    const bool playing = player && player->playbackState() == QMediaPlayer::PlayingState;
    const bool moves = c.playlist().size() >= 2;
    m_previous->setEnabled(moves);
    m_next->setEnabled(moves);
    // These two tooltips and the full-screen ones are shown as they are, in every language.
    m_playPause->setIcon(style()->standardIcon(playing ? QStyle::SP_MediaPause : QStyle::SP_MediaPlay));
    m_playPause->setToolTip(playing ? QStringLiteral("일시정지") : QStringLiteral("재생"));
    m_fullScreen->setIcon(style()->standardIcon(fullScreen ? QStyle::SP_TitleBarNormalButton
                                                           : QStyle::SP_TitleBarMaxButton));
    m_fullScreen->setToolTip(fullScreen ? QStringLiteral("전체 화면 종료") : QStringLiteral("전체 화면"));

    // A drag preview takes precedence over the playback position, so the handle, time line and
    // preview follow the pointer.
    const microseconds total = c.totalDuration();
    const microseconds position = c.previewPosition().value_or(c.absolutePosition());
    const int maximum = sliderMaximum(total);
    m_slider->setRange(0, maximum);
    // While the handle is held, its value is left alone so refresh does not pull it back under the
    // pointer; the range is still updated.
    if (!m_slider->isSliderDown()) {
        m_slider->setValue(int(std::clamp<qint64>(position.count() / 1000, 0, maximum)));
    }
    m_time->setText(timeLine(position, total, c.bitrate(), c.relayed()));

    const bool dragging = c.previewPosition().has_value();
    m_preview->setVisible(dragging);
    if (dragging) {
        m_previewTime->setText(clockText(*c.previewPosition()));
        // Decodes only when the bytes differ from the copy kept in m_shownThumbnail, so repeated
        // refreshes during a drag do not decode and scale the same image again.
        if (c.seekThumbnail() != m_shownThumbnail) {
            m_shownThumbnail = c.seekThumbnail();
            QPixmap picture;
            // Bytes that fail to decode leave a null pixmap, and the label is cleared.
            picture.loadFromData(m_shownThumbnail);
            // Cropped to fill the box.
            m_thumbnail->setPixmap(picture.isNull() ? QPixmap()
                                                    : picture
                                                          .scaled(kThumbnailSize, Qt::KeepAspectRatioByExpanding,
                                                                  Qt::SmoothTransformation)
                                                          .copy(QRect(QPoint(0, 0), kThumbnailSize)));
        }
        // With no thumbnail bytes the label is hidden, leaving only the time in the preview box.
        m_thumbnail->setVisible(!c.seekThumbnail().isEmpty());
    }

    m_menuRow->setVisible(!fullScreen);
    const auto& metadata = c.metadata();
    // The audio menu appears only with more than one audio track; the subtitle menu appears when
    // matching subtitle files or embedded tracks exist.
    m_audio->setVisible(metadata && metadata->audioTracks.size() > 1);
    m_subtitles->setVisible(!c.matchingSubtitles().isEmpty() || (metadata && !metadata->subtitleTracks.isEmpty()));
}

void VideoControls::fillSpeed(QMenu* menu) {
    menu->clear();
    auto* group = new QActionGroup(menu);
    // Without a player, 1.0 counts as the current rate.
    const double current = m_controller->player() ? m_controller->player()->playbackRate() : 1.0;
    for (const double speed : kSpeeds) {
        QAction* action = menu->addAction(speedLabel(speed));
        action->setCheckable(true);
        action->setChecked(qFuzzyCompare(speed, current));
        group->addAction(action);
        // Speed acts on the QMediaPlayer directly rather than through the controller, and does
        // nothing if no player exists when the item is chosen.
        connect(action, &QAction::triggered, this, [this, speed] {
            if (QMediaPlayer* player = m_controller->player()) {
                player->setPlaybackRate(speed);
            }
        });
    }
}

// The five qualities come in a fixed order; the checked one matches selectedQuality, and a choice
// is run through changeQuality.
void VideoControls::fillQuality(QMenu* menu) {
    menu->clear();
    auto* group = new QActionGroup(menu);
    for (const VideoQuality quality : {VideoQuality::automatic, VideoQuality::original, VideoQuality::p1080,
                                       VideoQuality::p720, VideoQuality::p480}) {
        QAction* action = menu->addAction(shown(videoQualityLabel(quality)));
        action->setCheckable(true);
        action->setChecked(quality == m_controller->selectedQuality());
        group->addAction(action);
        connect(action, &QAction::triggered, this, [this, quality] {
            m_controller->launch(m_controller->changeQuality(quality), QStringLiteral("quality"));
        });
    }
}

// Without metadata the menu stays empty; tracks are identified by their index field, not by their
// position in the list.
void VideoControls::fillAudio(QMenu* menu) {
    menu->clear();
    if (!m_controller->metadata()) {
        return;
    }
    auto* group = new QActionGroup(menu);
    for (const VideoTrackInfo& track : m_controller->metadata()->audioTracks) {
        QAction* action = menu->addAction(track.displayName());
        action->setCheckable(true);
        action->setChecked(m_controller->audioTrack() == track.index);
        group->addAction(action);
        // The lambda keeps only the number, not a reference to the track in the metadata list.
        const qint64 index = track.index;
        connect(action, &QAction::triggered, this, [this, index] {
            m_controller->launch(m_controller->changeAudioTrack(index), QStringLiteral("audio track"));
        });
    }
}

// Items come in a fixed order: Off, embedded tracks, then matching files; none of them is
// checkable.
void VideoControls::fillSubtitles(QMenu* menu) {
    menu->clear();
    connect(menu->addAction(shown(QStringLiteral("Off"))), &QAction::triggered, this, [this] {
        m_controller->launch(m_controller->loadSubtitle(std::nullopt), QStringLiteral("subtitle"));
    });
    if (m_controller->metadata()) {
        for (const VideoTrackInfo& track : m_controller->metadata()->subtitleTracks) {
            const qint64 index = track.index;
            connect(menu->addAction(track.displayName()), &QAction::triggered, this, [this, index] {
                m_controller->launch(m_controller->loadInternalSubtitle(index), QStringLiteral("subtitle"));
            });
        }
    }
    for (const RemoteEntry& file : m_controller->matchingSubtitles()) {
        // The entry is copied into the lambda, so the choice still works if the controller's list
        // changes while the menu is open.
        connect(menu->addAction(file.name), &QAction::triggered, this, [this, file] {
            m_controller->launch(m_controller->loadSubtitle(file), QStringLiteral("subtitle"));
        });
    }
}

}  // namespace pelmar

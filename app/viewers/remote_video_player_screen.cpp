/*
 * Shows one remote video playback as a stack of three states: loading (the last preview frame
 * under a veil), a failure column, and the playing stage. The stage layers the video surface, the
 * controls, the relay notice, a loading veil and an error card. The controller's `changed` signal
 * drives `refresh`, which picks the state from the player, `loading` and `errorText`, then passes
 * it down to the stage and the surface. Full screen is toggled on the top-level window and handed
 * to the stage, which fades the controls out while playing. Destroying the screen disconnects it
 * and calls `leave`, so the controller takes itself down in the background.
 */
#include "viewers/remote_video_player_screen.h"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QMediaPlayer>
#include <QMouseEvent>
#include <QPainter>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVideoFrame>
#include <QVideoSink>

#include "l10n/app_strings.h"
#include "l10n/l10n_text.h"
#include "viewers/remote_video_peer.h"
#include "viewers/remote_viewer_request.h"
#include "viewers/video_controls.h"
#include "widgets/progress_spinner.h"

namespace pelmar {

using namespace std::chrono_literals;
using std::chrono::microseconds;

namespace {

// These values are stack indices, so they must follow the order in which the constructor adds the
// transition, failure and stage widgets.
enum StateIndex { kLoading = 0, kFailed = 1, kPlaying = 2 };

// Plain labels and buttons get their Korean source strings through this, while L10nText widgets
// are given the source text itself.
QString shown(const QString& text) {
    return AppStrings::current().literal(text);
}

// Once the relay allowance has run out, the retry asks for a direct connection again; otherwise it
// is a plain reconnect. Both the failure column and the stage's error card use this text.
QString retryText(const RemoteVideoPlayerController& controller) {
    return controller.relayQuotaExceeded() ? QStringLiteral("직접 연결 다시 시도") : QStringLiteral("다시 연결");
}

// The app bar's action: the data carried through the relay.
QLabel* relayBytesText() {
    // Created without a parent for the scaffold's action row. The constructor finds it again by
    // this object name, so the two names must stay the same.
    auto* label = new QLabel;
    label->setObjectName(QStringLiteral("videoRelayBytes"));
    return label;
}

// The largest rectangle of width/height `ratio` that fits in `area`, centred. At 1280x800 and 16/9
// the width gives a height of 720, so it is (0,40,1280,720). At 1000x400 the height of 562 is too
// tall, so the width becomes int(400*16/9)=711 at x=144.
QRect fitted(QSize area, double ratio) {
    QSize picture(area.width(), int(area.width() / ratio));
    if (picture.height() > area.height()) {
        picture = QSize(int(area.height() * ratio), area.height());
    }
    return QRect(QPoint((area.width() - picture.width()) / 2, (area.height() - picture.height()) / 2), picture);
}

// While a video opens: the last preview (if any) fitted on black under a translucent veil, and a
// spinner in the centre.
class TransitionLoading : public QWidget {
  public:
    explicit TransitionLoading(std::shared_ptr<RemoteVideoPlayerController> controller)
        : m_controller(std::move(controller)) {
        setObjectName(QStringLiteral("videoTransitionLoading"));
        auto* column = new QVBoxLayout(this);
        column->addStretch();
        column->addWidget(new ProgressSpinner(40), 0, Qt::AlignCenter);
        column->addStretch();
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), Qt::black);
        const QByteArray& bytes = m_controller->transitionFrame();
        // Decodes only when the controller's bytes changed since the last paint, so repaints
        // during loading reuse the image.
        if (bytes != m_bytes) {
            m_bytes = bytes;
            m_picture = QImage::fromData(bytes);
        }
        // The height check keeps the ratio division away from zero. A frame that fails to decode
        // just leaves black under the veil.
        if (!m_picture.isNull() && m_picture.height() > 0) {
            painter.setRenderHint(QPainter::SmoothPixmapTransform);
            painter.drawImage(fitted(size(), double(m_picture.width()) / m_picture.height()), m_picture);
        }
        // The veil is painted whether or not there is a picture, so the spinner always sits on a
        // dimmed black.
        painter.fillRect(rect(), QColor(0, 0, 0, 140));
    }

  private:
    std::shared_ptr<RemoteVideoPlayerController> m_controller;
    QByteArray m_bytes;
    QImage m_picture;
};

}  // namespace

// --- surface

VideoSurface::VideoSurface(std::shared_ptr<RemoteVideoPlayerController> controller, QWidget* parent)
    : QWidget(parent), m_controller(std::move(controller)), m_buffering(new ProgressSpinner(36, this)) {
    setObjectName(QStringLiteral("videoSurface"));
    setMinimumSize(320, 180);
    // paintEvent fills every pixel with black first, so Qt need not clear the background.
    setAttribute(Qt::WA_OpaquePaintEvent);
    m_buffering->setObjectName(QStringLiteral("videoBuffering"));
    m_buffering->hide();
    connect(m_controller->videoSink(), &QVideoSink::videoFrameChanged, this, &VideoSurface::onFrame);
}

// A frame that does not convert keeps the last good image on screen instead of blinking to black.
// The repaint still happens, so the subtitle follows the playback.
void VideoSurface::onFrame(const QVideoFrame& frame) {
    const QImage image = frame.toImage();
    if (!image.isNull()) {
        m_frame = image;
    }
    update();
}

QRect VideoSurface::pictureRect() const {
    // Before the first frame, a 16:9 picture is assumed.
    const double ratio =
        m_frame.isNull() || m_frame.height() == 0 ? 16.0 / 9.0 : double(m_frame.width()) / m_frame.height();
    return fitted(size(), ratio);
}

void VideoSurface::refresh() {
    const QMediaPlayer* player = m_controller->player();
    // The spinner appears only while the player buffers or stalls; with no player it stays hidden.
    const bool buffering = player && (player->mediaStatus() == QMediaPlayer::BufferingMedia ||
                                      player->mediaStatus() == QMediaPlayer::StalledMedia);
    m_buffering->setVisible(buffering);
    update();
}

void VideoSurface::resizeEvent(QResizeEvent*) {
    const QSize spinner = m_buffering->sizeHint();
    m_buffering->setGeometry(QRect(QPoint((width() - spinner.width()) / 2, (height() - spinner.height()) / 2), spinner));
}

void VideoSurface::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    if (!m_frame.isNull()) {
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(pictureRect(), m_frame);
        // Counts only paints that drew a frame.
        ++m_framesPainted;
    }
    // Cues are looked up on the video's own timeline (offset plus player position), because a
    // transcode started mid-video shifts the player's clock by the timeline offset.
    const auto subtitle = m_controller->player() ? m_controller->subtitleAt(m_controller->absolutePosition())
                                                 : std::optional<QString>();
    m_subtitle = subtitle.value_or(QString());
    if (m_subtitle.isEmpty()) {
        return;
    }
    QFont font = painter.font();
    font.setPointSizeF(18);
    painter.setFont(font);
    // Wrapping width leaves 24 px on each side.
    const QRect bounds = painter.fontMetrics().boundingRect(QRect(0, 0, width() - 48, height()),
                                                            Qt::AlignHCenter | Qt::TextWordWrap, m_subtitle);
    // Alignment 0.82 on a -1..1 scale: 91 % of the free height from the top.
    const int centreY = int(height() * 0.91);
    QRect box = bounds.adjusted(-8, -8, 8, 8);
    // The centre is clamped so the box never runs past the bottom. On a 720-high surface centreY
    // is 655, and a 200-high box is moved up to a centre of 620, ending at 720.
    box.moveCenter(QPoint(width() / 2, std::min(centreY, height() - box.height() / 2)));
    painter.fillRect(box, QColor(0, 0, 0, 160));
    painter.setPen(Qt::white);
    painter.drawText(box.adjusted(8, 8, -8, -8), Qt::AlignHCenter | Qt::TextWordWrap, m_subtitle);
}

// --- stage

VideoStage::VideoStage(std::shared_ptr<RemoteVideoPlayerController> controller, QWidget* parent)
    : QWidget(parent),
      m_controller(controller),
      m_surface(new VideoSurface(controller, this)),
      m_controls(new VideoControls(controller, this)) {
    setObjectName(QStringLiteral("videoStage"));
    m_notice = new QLabel(this);
    m_notice->setObjectName(QStringLiteral("videoNotice"));
    m_notice->setWordWrap(true);
    m_notice->setAlignment(Qt::AlignCenter);
    m_notice->setStyleSheet(
        QStringLiteral("background: rgba(30, 30, 30, 220); color: white; border-radius: 8px; padding: 8px;"));
    m_notice->hide();

    // The veil covers the whole stage; refresh shows it only while a player exists and is still
    // loading.
    m_veil = new QWidget(this);
    m_veil->setObjectName(QStringLiteral("videoVeil"));
    m_veil->setAttribute(Qt::WA_StyledBackground);
    m_veil->setStyleSheet(QStringLiteral("#videoVeil { background: rgba(0, 0, 0, 140); }"));
    auto* veilColumn = new QVBoxLayout(m_veil);
    veilColumn->addWidget(new ProgressSpinner(40), 0, Qt::AlignCenter);
    m_veil->hide();

    m_card = new QWidget(this);
    m_card->setObjectName(QStringLiteral("videoErrorCard"));
    m_card->setAttribute(Qt::WA_StyledBackground);
    m_card->setStyleSheet(QStringLiteral("#videoErrorCard { background: rgba(24, 24, 24, 235); border-radius: 12px; }"));
    auto* cardColumn = new QVBoxLayout(m_card);
    cardColumn->setContentsMargins(20, 16, 20, 16);
    m_cardText = new L10nText;
    m_cardText->setObjectName(QStringLiteral("videoErrorCardText"));
    m_cardText->setWordWrap(true);
    m_cardText->setAlignment(Qt::AlignCenter);
    m_cardText->setStyleSheet(QStringLiteral("color: white;"));
    cardColumn->addWidget(m_cardText);
    m_cardRetry = new QPushButton(style()->standardIcon(QStyle::SP_BrowserReload), QString());
    m_cardRetry->setObjectName(QStringLiteral("videoErrorCardRetry"));
    cardColumn->addWidget(m_cardRetry, 0, Qt::AlignCenter);
    m_card->hide();
    // The card's retry is passed on as `retryRequested`, which the screen connects to the
    // controller.
    connect(m_cardRetry, &QPushButton::clicked, this, &VideoStage::retryRequested);

    // The controls fade through this opacity effect, which the animation drives over kFadeTime.
    m_fade = new QGraphicsOpacityEffect(m_controls);
    m_fade->setOpacity(1.0);
    m_controls->setGraphicsEffect(m_fade);
    m_fadeAnimation = new QPropertyAnimation(m_fade, "opacity", this);
    m_fadeAnimation->setDuration(int(kFadeTime.count()));
    scheduleHide();
}

// No player counts as not playing, so no hide timer is armed.
bool VideoStage::playing() const {
    const QMediaPlayer* player = m_controller->player();
    return player && player->playbackState() == QMediaPlayer::PlayingState;
}

void VideoStage::setFullScreen(bool fullScreen) {
    m_fullScreen = fullScreen;
    setControlsVisible(true);
    scheduleHide();
    refresh();
}

void VideoStage::scheduleHide() {
    // Resetting first cancels any pending hide, so each call restarts the countdown. The callback
    // checks again because full screen or playback may have changed by then.
    m_hideTimer.reset();
    if (!m_fullScreen || !playing()) {
        return;
    }
    m_hideTimer = m_controller->clock().start(kHideAfter, false, [this] {
        if (m_fullScreen && playing()) {
            setControlsVisible(false);
        }
    });
}

void VideoStage::setControlsVisible(bool visible) {
    if (m_controlsVisible == visible) {
        return;
    }
    m_controlsVisible = visible;
    // Hidden controls take no input while they fade away.
    m_controls->setAttribute(Qt::WA_TransparentForMouseEvents, !visible);
    m_fadeAnimation->stop();
    m_fadeAnimation->setStartValue(m_fade->opacity());
    m_fadeAnimation->setEndValue(visible ? 1.0 : 0.0);
    m_fadeAnimation->start();
}

// In full screen a click that reaches the stage toggles the controls, and shown controls get a new
// hide countdown. Outside full screen the press takes the default path.
void VideoStage::mousePressEvent(QMouseEvent* event) {
    if (!m_fullScreen) {
        QWidget::mousePressEvent(event);
        return;
    }
    setControlsVisible(!m_controlsVisible);
    if (m_controlsVisible) {
        scheduleHide();
    }
    event->accept();
}

void VideoStage::refresh() {
    const RemoteVideoPlayerController& c = *m_controller;
    // Paused or stopped playback brings the controls back and cancels the hide, so they cannot
    // stay hidden while nothing plays.
    if (!playing() && !m_controlsVisible) {
        m_hideTimer.reset();
        setControlsVisible(true);
    }
    m_controls->refresh(m_fullScreen);
    m_surface->refresh();
    const bool hasPlayer = c.player() != nullptr;
    m_veil->setVisible(hasPlayer && c.loading());
    // The error card shows only with a player, once loading has ended with an error. Without a
    // player the screen's failure state shows the error instead.
    const bool card = hasPlayer && !c.loading() && c.errorText().has_value();
    m_card->setVisible(card);
    if (card) {
        m_cardText->setSourceText(*c.errorText());
        m_cardRetry->setText(shown(retryText(c)));
    }
    const auto& notice = c.notice();
    m_notice->setVisible(notice.has_value());
    if (notice) {
        // Built from parts, so the sentence and the label are translated separately while the size
        // text is kept as given.
        m_notice->setText(shown(notice->sentence) + u' ' + shown(QStringLiteral("남은 용량")) + u' ' +
                          notice->remaining);
    }
    relayout();
}

void VideoStage::resizeEvent(QResizeEvent*) {
    relayout();
}

void VideoStage::relayout() {
    const int panel = m_controls->sizeHint().height();
    // In full screen the controls lie over the bottom of the picture; otherwise the picture ends
    // above them. max(0, …) keeps geometry valid on stages shorter than the panel.
    if (m_fullScreen) {
        m_surface->setGeometry(rect());
        m_controls->setGeometry(0, height() - panel, width(), panel);
    } else {
        m_surface->setGeometry(0, 0, width(), std::max(0, height() - panel));
        m_controls->setGeometry(0, std::max(0, height() - panel), width(), panel);
    }
    m_controls->raise();
    // The notice is at most 520 px wide, keeps 16 px margins at the sides and sits 16 px from the
    // top.
    const int noticeWidth = std::min(width() - 32, 520);
    m_notice->setFixedWidth(std::max(0, noticeWidth));
    m_notice->adjustSize();
    m_notice->move((width() - m_notice->width()) / 2, 16);
    m_notice->raise();
    m_veil->setGeometry(rect());
    // The raise order puts the controls, notice, veil and card on top of one another in that
    // order, so the card stays above the veil.
    m_veil->raise();
    const int cardWidth = std::min(width() - 48, 480);
    m_card->setFixedWidth(std::max(0, cardWidth));
    m_card->adjustSize();
    const QRect picture = m_surface->geometry();
    // The card is centred on the picture area rather than on the whole stage, so the controls
    // panel does not push it off centre.
    m_card->move((width() - m_card->width()) / 2, picture.center().y() - m_card->height() / 2);
    m_card->raise();
}

// --- screen

RemoteVideoPlayerScreen::RemoteVideoPlayerScreen(std::shared_ptr<RemoteVideoPlayerController> controller,
                                                 QWidget* parent)
    : DesktopPageScaffold(QString(), new QStackedWidget, {relayBytesText()}, nullptr, QMargins(0, 0, 0, 0), parent),
      m_controller(std::move(controller)) {
    setObjectName(QStringLiteral("remoteVideoPlayerScreen"));
    // The body is the QStackedWidget handed to the scaffold above, so the cast holds.
    m_states = static_cast<QStackedWidget*>(body());
    m_states->setStyleSheet(QStringLiteral("background: black; color: white;"));
    // Found by the object name set in relayBytesText. It stays hidden until the controller reports
    // a relayed connection.
    m_relayText = findChild<QLabel*>(QStringLiteral("videoRelayBytes"));
    m_relayText->hide();

    m_transition = new TransitionLoading(m_controller);
    m_states->addWidget(m_transition);

    // Failed: the text, the retry button, the playlist moves and, in full screen, the way out of it.
    auto* failed = new QWidget;
    failed->setObjectName(QStringLiteral("videoFailure"));
    auto* failedLayout = new QVBoxLayout(failed);
    failedLayout->addStretch();
    m_errorText = new L10nText;
    m_errorText->setObjectName(QStringLiteral("videoErrorText"));
    m_errorText->setAlignment(Qt::AlignCenter);
    m_errorText->setWordWrap(true);
    m_errorText->setStyleSheet(QStringLiteral("color: white;"));
    failedLayout->addWidget(m_errorText);
    m_retry = new QPushButton(style()->standardIcon(QStyle::SP_BrowserReload), QString());
    m_retry->setObjectName(QStringLiteral("videoRetry"));
    failedLayout->addWidget(m_retry, 0, Qt::AlignCenter);
    auto* moves = new QHBoxLayout;
    m_previous = new QPushButton(shown(QStringLiteral("이전 영상")));
    m_previous->setObjectName(QStringLiteral("videoPreviousInPlaylist"));
    m_next = new QPushButton(shown(QStringLiteral("다음 영상")));
    m_next->setObjectName(QStringLiteral("videoNextInPlaylist"));
    moves->addStretch();
    moves->addWidget(m_previous);
    moves->addWidget(m_next);
    moves->addStretch();
    failedLayout->addLayout(moves);
    m_failureExit = new QPushButton(shown(QStringLiteral("전체화면 종료")));
    m_failureExit->setObjectName(QStringLiteral("videoFailureExitFullScreen"));
    m_failureExit->setFlat(true);
    failedLayout->addWidget(m_failureExit, 0, Qt::AlignCenter);
    failedLayout->addStretch();
    m_states->addWidget(failed);

    m_stage = new VideoStage(m_controller);
    m_states->addWidget(m_stage);

    // Made a child of the stack so it floats over every state at the top-left corner. refresh
    // decides when it shows.
    m_exitArrow = new QToolButton(m_states);
    m_exitArrow->setObjectName(QStringLiteral("videoExitFullScreenArrow"));
    m_exitArrow->setIcon(style()->standardIcon(QStyle::SP_ArrowBack));
    m_exitArrow->setIconSize(QSize(24, 24));
    m_exitArrow->setToolTip(shown(QStringLiteral("전체화면 종료")));
    m_exitArrow->setAutoRaise(true);
    m_exitArrow->move(8, 8);
    m_exitArrow->hide();

    connect(m_retry, &QPushButton::clicked, this, [this] { m_controller->retryPlayback(); });
    connect(m_stage, &VideoStage::retryRequested, this, [this] { m_controller->retryPlayback(); });
    connect(m_next, &QPushButton::clicked, this, [this] { m_controller->nextVideo(); });
    connect(m_previous, &QPushButton::clicked, this, [this] {
        // The failure column moves back directly, without the restart rule of Previous.
        m_controller->previousInPlaylist();
    });
    connect(m_failureExit, &QPushButton::clicked, this, [this] { toggleFullScreen(); });
    connect(m_exitArrow, &QToolButton::clicked, this, [this] { toggleFullScreen(); });
    connect(m_stage->controls(), &VideoControls::fullScreenToggled, this, [this] { toggleFullScreen(); });
    // Back leaves full screen first; the page stack listens to `backRequested`.
    if (auto* back = findChild<QToolButton*>(QStringLiteral("pageBack"))) {
        // The scaffold's back button is rewired from `backRequested` to requestBack, so back in
        // full screen only leaves full screen.
        disconnect(back, &QToolButton::clicked, this, &DesktopPageScaffold::backRequested);
        connect(back, &QToolButton::clicked, this, [this] { requestBack(); });
    }
    // Connected before `start`, so changes made while starting reach refresh; the direct refresh
    // then shows the state as it stands.
    connect(m_controller.get(), &RemoteVideoPlayerController::changed, this, &RemoteVideoPlayerScreen::refresh);
    m_controller->start();
    refresh();
}

RemoteVideoPlayerScreen::~RemoteVideoPlayerScreen() {
    // Disconnecting first keeps `changed` from reaching this screen while it is being destroyed.
    // `leave` then lets the controller finish its own take-down.
    m_controller->disconnect(this);
    m_controller->leave();
    // A screen that is its own window is not restored.
    if (m_fullScreen && window() != this) {
        window()->showNormal();
    }
}

VideoSurface* RemoteVideoPlayerScreen::surface() const {
    return m_stage->surface();
}

VideoControls* RemoteVideoPlayerScreen::controls() const {
    return m_stage->controls();
}

// One of the StateIndex values.
int RemoteVideoPlayerScreen::shownState() const {
    return m_states->currentIndex();
}

// Acts on the top-level window, then tells the stage so it re-lays the controls and arms or
// cancels their hide.
void RemoteVideoPlayerScreen::toggleFullScreen() {
    m_fullScreen = !m_fullScreen;
    if (m_fullScreen) {
        window()->showFullScreen();
    } else {
        window()->showNormal();
    }
    m_stage->setFullScreen(m_fullScreen);
    refresh();
}

void RemoteVideoPlayerScreen::requestBack() {
    if (m_fullScreen) {
        toggleFullScreen();
        return;
    }
    emit backRequested();
}

void RemoteVideoPlayerScreen::refresh() {
    const RemoteVideoPlayerController& c = *m_controller;
    // currentVideo indexes the playlist, so the title is only set when there is one.
    if (!c.playlist().isEmpty()) {
        setTitle(c.currentVideo().name);
    }
    if (QWidget* topBar = findChild<QWidget*>(QStringLiteral("pageTopBar"))) {
        topBar->setVisible(!m_fullScreen);
    }
    m_relayText->setVisible(c.relayed());
    if (c.relayed()) {
        // Shown in MiB with one decimal: 1,572,864 relayed bytes read "1.5 MB".
        m_relayText->setText(shown(QStringLiteral("보조 연결")) + u' ' +
                             QString::number(double(c.sessionBytes()) / 1'048'576.0, 'f', 1) + QStringLiteral(" MB"));
    }
    const bool hasPlayer = c.player() != nullptr;
    m_retry->setText(shown(retryText(c)));
    // Previous and next appear only when the playlist has at least two videos.
    const bool playlistMoves = c.playlist().size() >= 2;
    m_previous->setVisible(playlistMoves);
    m_next->setVisible(playlistMoves);
    m_failureExit->setVisible(m_fullScreen);
    // Any player means the stage, even while loading or failed; the stage then shows its veil or
    // card. Without a player, a finished load with an error shows the failure column, and
    // everything else shows loading.
    if (hasPlayer) {
        m_states->setCurrentIndex(kPlaying);
    } else if (!c.loading() && c.errorText()) {
        m_states->setCurrentIndex(kFailed);
        m_errorText->setSourceText(*c.errorText());
    } else {
        m_states->setCurrentIndex(kLoading);
        m_transition->update();
    }
    // In full screen the arrow is offered whenever the stage controls are absent or not yet
    // usable: no player, still loading, or an error.
    m_exitArrow->setVisible(m_fullScreen && (!hasPlayer || c.loading() || c.errorText()));
    m_exitArrow->raise();
    m_stage->refresh();
}

RemoteVideoPlayerScreen* RemoteVideoPlayerScreen::fromRequest(const RemoteViewerRequest& request) {
    // Only the peer, device, root, entry, playlist and start index come from the request. Subtitle
    // candidates stay empty, and the support folder, audio handler and clock take the defaults the
    // header describes.
    RemoteVideoPlayerController::Options options;
    options.peer = RemoteVideoPeer::of(request.peer);
    options.providerDeviceId = request.providerDeviceId;
    options.rootId = request.rootId;
    options.entry = request.entry;
    options.playlist = request.playlist;
    options.initialIndex = request.startIndex;
    return new RemoteVideoPlayerScreen(RemoteVideoPlayerController::create(std::move(options)));
}

void RemoteVideoPlayerScreen::registerViewer() {
    RemoteViewerMap::instance().registerViewer(RemoteViewerScreen::videoPlayer,
                                               [](const RemoteViewerRequest& request) -> QWidget* {
                                                   // A request whose peer has no media gets no viewer.
                                                   if (!request.peer.media) {
                                                       return nullptr;
                                                   }
                                                   return fromRequest(request);
                                               });
}

}  // namespace pelmar

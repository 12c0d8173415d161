#include "viewers/remote_video_player_screen.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMediaPlayer>
#include <QPainter>
#include <QPushButton>
#include <QSlider>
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
#include "widgets/progress_spinner.h"

namespace pelmar {

using namespace std::chrono_literals;
using std::chrono::microseconds;

namespace {

enum StateIndex { kLoading = 0, kFailed = 1, kPlaying = 2 };

// "05:03" below an hour, "1:02:03" from one hour on.
QString clockText(microseconds position) {
    const qint64 seconds = std::max<qint64>(0, position.count() / 1'000'000);
    const qint64 hours = seconds / 3600;
    const QString minutesSeconds =
        QStringLiteral("%1:%2").arg(seconds / 60 % 60, 2, 10, QLatin1Char('0')).arg(seconds % 60, 2, 10, QLatin1Char('0'));
    return hours > 0 ? QStringLiteral("%1:%2").arg(hours).arg(minutesSeconds) : minutesSeconds;
}

}  // namespace

VideoSurface::VideoSurface(std::shared_ptr<RemoteVideoPlayerController> controller, QWidget* parent)
    : QWidget(parent), m_controller(std::move(controller)) {
    setObjectName(QStringLiteral("videoSurface"));
    setMinimumSize(320, 180);
    setAttribute(Qt::WA_OpaquePaintEvent);
    connect(m_controller->videoSink(), &QVideoSink::videoFrameChanged, this, &VideoSurface::onFrame);
}

void VideoSurface::onFrame(const QVideoFrame& frame) {
    const QImage image = frame.toImage();
    if (!image.isNull()) {
        m_frame = image;
    }
    update();
}

void VideoSurface::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    const double ratio =
        m_frame.isNull() || m_frame.height() == 0 ? 16.0 / 9.0 : double(m_frame.width()) / m_frame.height();
    QSize area = size();
    QSize picture(area.width(), int(area.width() / ratio));
    if (picture.height() > area.height()) {
        picture = QSize(int(area.height() * ratio), area.height());
    }
    const QRect target(QPoint((area.width() - picture.width()) / 2, (area.height() - picture.height()) / 2), picture);
    if (!m_frame.isNull()) {
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(target, m_frame);
        ++m_framesPainted;
    }
    const auto subtitle = m_controller->player() ? m_controller->subtitleAt(m_controller->absolutePosition())
                                                 : std::optional<QString>();
    m_subtitle = subtitle.value_or(QString());
    if (m_subtitle.isEmpty()) {
        return;
    }
    QFont font = painter.font();
    font.setPointSizeF(18);
    painter.setFont(font);
    const QRect bounds = painter.fontMetrics().boundingRect(QRect(0, 0, width() - 48, height()),
                                                            Qt::AlignHCenter | Qt::TextWordWrap, m_subtitle);
    // Alignment 0.82 on a -1..1 scale: 91 % of the free height from the top.
    const int centreY = int(height() * 0.91);
    QRect box = bounds.adjusted(-8, -8, 8, 8);
    box.moveCenter(QPoint(width() / 2, std::min(centreY, height() - box.height() / 2)));
    painter.fillRect(box, QColor(0, 0, 0, 160));
    painter.setPen(Qt::white);
    painter.drawText(box.adjusted(8, 8, -8, -8), Qt::AlignHCenter | Qt::TextWordWrap, m_subtitle);
}

RemoteVideoPlayerScreen::RemoteVideoPlayerScreen(std::shared_ptr<RemoteVideoPlayerController> controller,
                                                 QWidget* parent)
    : DesktopPageScaffold(QString(), new QStackedWidget, {}, nullptr, QMargins(0, 0, 0, 0), parent),
      m_controller(std::move(controller)) {
    setObjectName(QStringLiteral("remoteVideoPlayerScreen"));
    m_states = static_cast<QStackedWidget*>(body());
    m_states->setStyleSheet(QStringLiteral("background: black; color: white;"));

    // Loading: a spinner on black.
    auto* loading = new QWidget;
    loading->setObjectName(QStringLiteral("videoTransitionLoading"));
    auto* loadingLayout = new QVBoxLayout(loading);
    loadingLayout->addStretch();
    loadingLayout->addWidget(new ProgressSpinner(40), 0, Qt::AlignCenter);
    loadingLayout->addStretch();
    m_states->addWidget(loading);

    // Failed: the text, the retry button and the playlist moves.
    auto* failed = new QWidget;
    failed->setObjectName(QStringLiteral("videoFailure"));
    auto* failedLayout = new QVBoxLayout(failed);
    failedLayout->addStretch();
    m_errorText = new L10nText;
    m_errorText->setObjectName(QStringLiteral("videoErrorText"));
    m_errorText->setAlignment(Qt::AlignCenter);
    m_errorText->setStyleSheet(QStringLiteral("color: white;"));
    failedLayout->addWidget(m_errorText);
    m_retry = new QPushButton(style()->standardIcon(QStyle::SP_BrowserReload), QString());
    m_retry->setObjectName(QStringLiteral("videoRetry"));
    failedLayout->addWidget(m_retry, 0, Qt::AlignCenter);
    auto* moves = new QHBoxLayout;
    m_previous = new QPushButton(AppStrings::current().literal(QStringLiteral("이전 영상")));
    m_previous->setObjectName(QStringLiteral("videoPreviousInPlaylist"));
    m_next = new QPushButton(AppStrings::current().literal(QStringLiteral("다음 영상")));
    m_next->setObjectName(QStringLiteral("videoNextInPlaylist"));
    moves->addStretch();
    moves->addWidget(m_previous);
    moves->addWidget(m_next);
    moves->addStretch();
    failedLayout->addLayout(moves);
    failedLayout->addStretch();
    m_states->addWidget(failed);

    // Playing: the surface, an error line over it, and the controls.
    auto* playing = new QWidget;
    auto* playingLayout = new QVBoxLayout(playing);
    playingLayout->setContentsMargins(0, 0, 0, 0);
    m_surface = new VideoSurface(m_controller);
    playingLayout->addWidget(m_surface, 1);
    m_overlayError = new L10nText;
    m_overlayError->setObjectName(QStringLiteral("videoOverlayError"));
    m_overlayError->setStyleSheet(QStringLiteral("background: #222; color: white; border-radius: 8px; padding: 8px;"));
    m_overlayError->hide();
    playingLayout->addWidget(m_overlayError);
    auto* controls = new QHBoxLayout;
    controls->setContentsMargins(12, 6, 12, 6);
    m_playPause = new QToolButton;
    m_playPause->setObjectName(QStringLiteral("videoPlayPause"));
    m_slider = new QSlider(Qt::Horizontal);
    m_slider->setObjectName(QStringLiteral("videoSlider"));
    m_time = new QLabel;
    m_time->setObjectName(QStringLiteral("videoTime"));
    controls->addWidget(m_playPause);
    controls->addWidget(m_slider, 1);
    controls->addWidget(m_time);
    playingLayout->addLayout(controls);
    m_states->addWidget(playing);

    connect(m_retry, &QPushButton::clicked, this, [this] { m_controller->retryPlayback(); });
    connect(m_next, &QPushButton::clicked, this, [this] { m_controller->nextVideo(); });
    connect(m_previous, &QPushButton::clicked, this, [this] {
        // The failure column moves back directly, without the restart rule of Previous.
        m_controller->previousInPlaylist();
    });
    connect(m_playPause, &QToolButton::clicked, this, [this] { m_controller->togglePlayback(); });
    connect(m_slider, &QSlider::sliderReleased, this, [this] {
        auto seeking = m_controller->commitSeek(std::chrono::milliseconds(m_slider->value()));
        Q_UNUSED(seeking);
    });
    connect(m_controller.get(), &RemoteVideoPlayerController::changed, this, &RemoteVideoPlayerScreen::refresh);
    m_controller->start();
    refresh();
}

RemoteVideoPlayerScreen::~RemoteVideoPlayerScreen() {
    m_controller->disconnect(this);
    m_controller->leave();
}

void RemoteVideoPlayerScreen::refresh() {
    const RemoteVideoPlayerController& c = *m_controller;
    if (!c.playlist().isEmpty()) {
        setTitle(c.currentVideo().name);
    }
    const bool hasPlayer = c.player() != nullptr;
    const QString retryText = c.relayQuotaExceeded() ? QStringLiteral("직접 연결 다시 시도") : QStringLiteral("다시 연결");
    m_retry->setText(AppStrings::current().literal(retryText));
    const bool playlistMoves = c.playlist().size() >= 2;
    m_previous->setVisible(playlistMoves);
    m_next->setVisible(playlistMoves);
    if (hasPlayer) {
        m_states->setCurrentIndex(kPlaying);
    } else if (c.loading()) {
        m_states->setCurrentIndex(kLoading);
    } else {
        m_states->setCurrentIndex(c.errorText() ? kFailed : kLoading);
        m_errorText->setSourceText(c.errorText().value_or(QString()));
    }
    m_overlayError->setVisible(hasPlayer && !c.loading() && c.errorText());
    m_overlayError->setSourceText(c.errorText().value_or(QString()));
    if (hasPlayer) {
        const bool playing = c.player()->playbackState() == QMediaPlayer::PlayingState;
        m_playPause->setIcon(style()->standardIcon(playing ? QStyle::SP_MediaPause : QStyle::SP_MediaPlay));
        m_playPause->setToolTip(playing ? QStringLiteral("일시정지") : QStringLiteral("재생"));
        const microseconds total = c.totalDuration();
        // Milliseconds inside an int, whatever length a peer reports.
        const qint64 totalMs = std::clamp<qint64>(total.count() / 1000, 1, std::numeric_limits<int>::max());
        m_slider->setRange(0, int(totalMs));
        if (!m_slider->isSliderDown()) {
            m_slider->setValue(int(std::clamp<qint64>(c.absolutePosition().count() / 1000, 0, totalMs)));
        }
        m_time->setText(clockText(c.absolutePosition()) + QStringLiteral(" / ") + clockText(total));
    }
    m_surface->update();
}

RemoteVideoPlayerScreen* RemoteVideoPlayerScreen::fromRequest(const RemoteViewerRequest& request) {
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
                                                   if (!request.peer.media) {
                                                       return nullptr;
                                                   }
                                                   return fromRequest(request);
                                               });
}

}  // namespace pelmar

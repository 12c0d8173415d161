/*
 * Builds the desktop music player screen and its queue sheet on top of a RemoteMusicController.
 * The screen is a three-page stack (loading, failure, player), and refresh picks the page from the
 * controller's read-outs each time the controller or the audio handler reports a change. Buttons,
 * the slider and the repeat menu call straight into the controller, and asynchronous calls run as
 * detached coroutines. The screen starts initialize when it is built and disposes the controller
 * when it is destroyed, while the handler's playback continues. Requests reach the screen through
 * a factory registered with the viewer map.
 */
#include "viewers/remote_music_player_screen.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPixmap>
#include <QPushButton>
#include <QSlider>
#include <QStackedWidget>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>
#include <limits>

#include "l10n/app_strings.h"
#include "l10n/l10n_text.h"
#include "media/media_stream_proxy.h"
#include "viewers/remote_video_peer.h"
#include "viewers/remote_viewer_request.h"
#include "widgets/progress_spinner.h"

namespace pelmar {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

namespace {

// These values are page indexes, so they must follow the order in which the constructor adds the
// loading, failure and playing pages to the stack.
enum StateIndex { kLoading = 0, kFailed = 1, kPlaying = 2 };

QString literal(const QString& text) {
    return AppStrings::current().literal(text);
}

// The icon takes two thirds of `size` and the button adds 12 pixels around it. For example, size
// 36 gives a 24-pixel icon on a 48-pixel button.
QToolButton* controlButton(QStyle::StandardPixmap icon, const QString& tooltip, int size, const QString& name) {
    auto* button = new QToolButton;
    button->setObjectName(name);
    button->setIcon(QApplication::style()->standardIcon(icon));
    button->setIconSize(QSize(size * 2 / 3, size * 2 / 3));
    button->setFixedSize(size + 12, size + 12);
    button->setToolTip(tooltip);
    return button;
}

// "Artist · Album" of a track.
QString artistAndAlbum(const MediaPeerRequests::Metadata& metadata) {
    return metadata.artist + QStringLiteral(" · ") + metadata.album;
}

// The player's length of the current track, else the metadata's, else zero.
milliseconds trackLength(const RemoteMusicController& controller) {
    // The handler's length counts only while there is a current track, so a duration left over
    // from another queue never shows once the index is outside the sources.
    if (const auto known = controller.handler()->duration(); known && controller.currentMetadata()) {
        return *known;
    }
    const auto metadata = controller.currentMetadata();
    return metadata ? metadata->duration : 0ms;
}

}  // namespace

// Whole seconds, with negatives clamped to zero and minutes not folded into hours. For example,
// 125 400 ms gives "2:05", 3 725 000 ms gives "62:05", and -3 000 ms gives "0:00".
QString RemoteMusicPlayerScreen::clockText(milliseconds position) {
    const qint64 seconds = std::max<qint64>(0, position.count() / 1000);
    return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

QString RemoteMusicPlayerScreen::dataText(qint64 bytes) {
    if (bytes >= 1'048'576) {
        return QString::number(double(bytes) / 1'048'576.0, 'f', 1) + QStringLiteral(" MB");
    }
    return QString::number(double(bytes) / 1024.0, 'f', 1) + QStringLiteral(" KB");
}

// The connection kind, the buffered whole seconds (never negative) and the session data size fill
// the "musicStatusLine" template of the given strings.
QString RemoteMusicPlayerScreen::statusLine(const AppStrings& strings, bool relayed, milliseconds buffered,
                                            qint64 sessionBytes) {
    const QString connection = strings.literal(relayed ? QStringLiteral("서버 보조 연결") : QStringLiteral("P2P 직접 연결"));
    return strings.text(QStringLiteral("musicStatusLine"),
                        {{QStringLiteral("connection"), connection},
                         {QStringLiteral("seconds"), QString::number(std::max<qint64>(0, buffered.count() / 1000))},
                         {QStringLiteral("size"), dataText(sessionBytes)}});
}

// A frameless modal sheet that deletes itself on close and covers the lower 62% of the window. In
// an 800×1000 window it is 620 tall and its top sits at window y 380, mapped to screen
// coordinates. With no window it is only resized, to 800×372.
MusicQueueSheet::MusicQueueSheet(std::shared_ptr<RemoteMusicController> controller, QWidget* window)
    : QDialog(window, Qt::FramelessWindowHint | Qt::Dialog), m_controller(std::move(controller)) {
    setObjectName(QStringLiteral("musicQueueSheet"));
    setModal(true);
    setAttribute(Qt::WA_DeleteOnClose);
    const QRect area = window ? window->rect() : QRect(0, 0, 800, 600);
    const int height = int(area.height() * 0.62);
    if (window) {
        const QPoint topLeft = window->mapToGlobal(QPoint(0, area.height() - height));
        setGeometry(QRect(topLeft, QSize(area.width(), height)));
    } else {
        resize(area.width(), height);
    }
    auto* layout = new QVBoxLayout(this);
    auto* handle = new QFrame;
    handle->setObjectName(QStringLiteral("dragHandle"));
    handle->setFixedSize(40, 4);
    handle->setStyleSheet(QStringLiteral("background: #bbb; border-radius: 2px;"));
    layout->addWidget(handle, 0, Qt::AlignHCenter);
    auto* title = new L10nText(QStringLiteral("재생목록"));
    QFont font = title->font();
    font.setBold(true);
    font.setPointSizeF(font.pointSizeF() * 1.2);
    title->setFont(font);
    layout->addWidget(title);
    m_list = new QListWidget;
    m_list->setObjectName(QStringLiteral("musicQueueList"));
    m_list->setTextElideMode(Qt::ElideRight);
    m_list->setIconSize(QSize(24, 24));
    layout->addWidget(m_list, 1);
    connect(m_list, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) { activate(m_list->row(item)); });
    // Keeps the list in step with the controller for as long as the sheet is open, for example
    // when a track switch moves the current mark.
    connect(m_controller.get(), &RemoteMusicController::changed, this, &MusicQueueSheet::refresh);
    refresh();
}

// Rebuilds every row on each change. The current track gets the speaker icon, and title and
// "Artist · Album" sit on two lines.
void MusicQueueSheet::refresh() {
    const auto& sources = m_controller->sources();
    const int current = m_controller->currentIndex();
    m_list->clear();
    for (int i = 0; i < sources.size(); ++i) {
        const auto& metadata = sources[i]->metadata;
        auto* item = new QListWidgetItem(
            style()->standardIcon(i == current ? QStyle::SP_MediaVolume : QStyle::SP_FileIcon),
            literal(metadata.title) + u'\n' + literal(artistAndAlbum(metadata)));
        m_list->addItem(item);
    }
    // The index is checked against the rows, so a current index outside the sources selects
    // nothing.
    if (current >= 0 && current < m_list->count()) {
        m_list->setCurrentRow(current);
    }
}

// The guarded pointer lets the coroutine see whether the sheet was already closed and deleted (it
// deletes on close) before it closes it again.
void MusicQueueSheet::activate(int row) {
    QPointer<MusicQueueSheet> self(this);
    // Controller, sheet and row are passed as parameters rather than captured. This copies them
    // into the coroutine frame, which outlives this temporary lambda, and the shared pointer keeps
    // the controller alive until playAt ends.
    auto picking = [](std::shared_ptr<RemoteMusicController> controller, QPointer<MusicQueueSheet> sheet,
                      int row) -> QCoro::Task<> {
        auto playing = controller->playAt(row);
        co_await std::move(playing);
        if (sheet) {
            sheet->close();
        }
    }(m_controller, self, row);
    Q_UNUSED(picking);
}

// The queue button is created inline for the scaffold's header, so it is found again below by its
// object name. The body passed here is the stack that holds the three pages.
RemoteMusicPlayerScreen::RemoteMusicPlayerScreen(std::shared_ptr<RemoteMusicController> controller, QWidget* parent)
    : DesktopPageScaffold(QStringLiteral("원격 음악"), new QStackedWidget,
                          {controlButton(QStyle::SP_FileDialogListView, literal(QStringLiteral("재생목록")), 24,
                                         QStringLiteral("musicQueueButton"))},
                          nullptr, QMargins(24, 12, 24, 16), parent),
      m_controller(std::move(controller)) {
    setObjectName(QStringLiteral("remoteMusicPlayerScreen"));
    m_queueButton = findChild<QToolButton*>(QStringLiteral("musicQueueButton"));
    m_states = static_cast<QStackedWidget*>(body());

    auto* loading = new QWidget;
    auto* loadingLayout = new QVBoxLayout(loading);
    loadingLayout->addStretch();
    loadingLayout->addWidget(new ProgressSpinner(40), 0, Qt::AlignCenter);
    loadingLayout->addStretch();
    m_states->addWidget(loading);

    auto* failed = new QWidget;
    auto* failedLayout = new QVBoxLayout(failed);
    failedLayout->addStretch();
    m_errorText = new L10nText;
    m_errorText->setObjectName(QStringLiteral("musicErrorText"));
    m_errorText->setAlignment(Qt::AlignCenter);
    failedLayout->addWidget(m_errorText);
    m_retry = new QPushButton(style()->standardIcon(QStyle::SP_BrowserReload), QString());
    m_retry->setObjectName(QStringLiteral("musicRetry"));
    failedLayout->addWidget(m_retry, 0, Qt::AlignCenter);
    failedLayout->addStretch();
    m_states->addWidget(failed);

    auto* playing = new QWidget;
    auto* column = new QVBoxLayout(playing);
    m_banner = new QWidget;
    m_banner->setObjectName(QStringLiteral("musicRelayBanner"));
    m_banner->setStyleSheet(QStringLiteral("#musicRelayBanner { background: #fff4e0; border-radius: 8px; }"));
    auto* bannerRow = new QHBoxLayout(m_banner);
    auto* bannerIcon = new QLabel;
    bannerIcon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(20, 20));
    bannerRow->addWidget(bannerIcon);
    m_bannerText = new L10nText;
    m_bannerText->setObjectName(QStringLiteral("musicRelayNotice"));
    bannerRow->addWidget(m_bannerText, 1);
    column->addWidget(m_banner);
    column->addStretch();
    m_cover = new QLabel;
    m_cover->setObjectName(QStringLiteral("musicCover"));
    m_cover->setFixedSize(260, 260);
    m_cover->setAlignment(Qt::AlignCenter);
    column->addWidget(m_cover, 0, Qt::AlignCenter);
    column->addStretch();
    m_title = new L10nText;
    m_title->setObjectName(QStringLiteral("musicTitle"));
    m_title->setOverflow(L10nText::Overflow::Ellipsis);
    m_title->setMaxLines(1);
    QFont titleFont = m_title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.6);
    titleFont.setBold(true);
    m_title->setFont(titleFont);
    column->addWidget(m_title);
    m_subtitle = new L10nText;
    m_subtitle->setObjectName(QStringLiteral("musicArtistAlbum"));
    m_subtitle->setOverflow(L10nText::Overflow::Ellipsis);
    m_subtitle->setMaxLines(1);
    column->addWidget(m_subtitle);
    m_slider = new QSlider(Qt::Horizontal);
    m_slider->setObjectName(QStringLiteral("musicSlider"));
    column->addWidget(m_slider);
    auto* times = new QHBoxLayout;
    m_position = new QLabel(QStringLiteral("0:00"));
    m_position->setObjectName(QStringLiteral("musicPosition"));
    m_duration = new QLabel(QStringLiteral("0:00"));
    m_duration->setObjectName(QStringLiteral("musicDuration"));
    times->addWidget(m_position);
    times->addStretch();
    times->addWidget(m_duration);
    column->addLayout(times);

    auto* controls = new QHBoxLayout;
    controls->addStretch();
    m_shuffle = controlButton(QStyle::SP_BrowserReload, literal(QStringLiteral("셔플")), 28, QStringLiteral("musicShuffle"));
    m_shuffle->setCheckable(true);
    m_previous = controlButton(QStyle::SP_MediaSkipBackward, literal(QStringLiteral("이전 곡")), 36,
                               QStringLiteral("musicPrevious"));
    // A small spinner parented to the Previous button and centred on it (16 px inset on a 48-px
    // button). refresh shows it while the controller is busy, with the button's icon removed.
    m_switching = new ProgressSpinner(16, m_previous);
    m_switching->setObjectName(QStringLiteral("musicSwitching"));
    m_switching->move((m_previous->width() - 16) / 2, (m_previous->height() - 16) / 2);
    m_switching->hide();
    m_playPause = controlButton(QStyle::SP_MediaPlay, QStringLiteral("재생"), 42, QStringLiteral("musicPlayPause"));
    m_next = controlButton(QStyle::SP_MediaSkipForward, literal(QStringLiteral("다음 곡")), 36, QStringLiteral("musicNext"));
    m_repeat = controlButton(QStyle::SP_BrowserReload, literal(QStringLiteral("반복")), 28, QStringLiteral("musicRepeat"));
    m_repeat->setPopupMode(QToolButton::InstantPopup);
    auto* repeatMenu = new QMenu(m_repeat);
    repeatMenu->setObjectName(QStringLiteral("musicRepeatMenu"));
    for (const auto& [text, mode] : {std::pair{QStringLiteral("반복 없음"), AudioRepeatMode::none},
                                     std::pair{QStringLiteral("한 곡 반복"), AudioRepeatMode::one},
                                     std::pair{QStringLiteral("전체 반복"), AudioRepeatMode::all}}) {
        repeatMenu->addAction(literal(text), this, [this, mode] { m_controller->setRepeat(mode); });
    }
    m_repeat->setMenu(repeatMenu);
    m_stop = controlButton(QStyle::SP_MediaStop, literal(QStringLiteral("정지")), 28, QStringLiteral("musicStop"));
    for (QToolButton* button : {m_shuffle, m_previous, m_playPause, m_next, m_repeat, m_stop}) {
        controls->addWidget(button);
    }
    controls->addStretch();
    column->addLayout(controls);
    m_status = new L10nText;
    m_status->setObjectName(QStringLiteral("musicStatus"));
    m_status->setAlignment(Qt::AlignCenter);
    column->addWidget(m_status);
    m_states->addWidget(playing);

    // The click only starts the retry. Its coroutine holds its own copy of the controller, so it
    // keeps running if the screen goes away first.
    connect(m_retry, &QPushButton::clicked, this, [this] {
        auto retrying = [](std::shared_ptr<RemoteMusicController> controller) -> QCoro::Task<> {
            auto running = controller->retry();
            co_await std::move(running);
        }(m_controller);
        Q_UNUSED(retrying);
    });
    connect(m_queueButton, &QToolButton::clicked, this, [this] { openQueue(); });
    // The toggle reads the handler's shuffle state rather than the button's checked flag, so the
    // two cannot drift apart.
    connect(m_shuffle, &QToolButton::clicked, this, [this] {
        m_controller->setShuffle(!m_controller->handler()->state().shuffle);
    });
    connect(m_previous, &QToolButton::clicked, this, [this] {
        auto moving = m_controller->previous();
        Q_UNUSED(moving);
    });
    connect(m_next, &QToolButton::clicked, this, [this] {
        auto moving = m_controller->next();
        Q_UNUSED(moving);
    });
    connect(m_playPause, &QToolButton::clicked, this, [this] { m_controller->togglePlay(); });
    connect(m_stop, &QToolButton::clicked, this, [this] { m_controller->stop(); });
    // Slider values are milliseconds, because showPosition sets its range from the track length in
    // milliseconds.
    connect(m_slider, &QSlider::sliderMoved, this, [this](int value) { m_controller->seek(milliseconds(value)); });
    connect(m_controller.get(), &RemoteMusicController::changed, this, &RemoteMusicPlayerScreen::refresh);
    PelmarAudioHandler* handler = m_controller->handler();
    // Position updates only touch the slider and clocks; other handler state changes trigger a
    // full refresh.
    connect(handler, &PelmarAudioHandler::positionChanged, this, &RemoteMusicPlayerScreen::showPosition);
    connect(handler, &PelmarAudioHandler::stateChanged, this, &RemoteMusicPlayerScreen::refresh);
    // Loading starts as soon as the screen exists. The refresh that follows shows the loading page
    // until initialize reports through `changed`.
    auto initializing = [](std::shared_ptr<RemoteMusicController> controller) -> QCoro::Task<> {
        auto running = controller->initialize();
        co_await std::move(running);
    }(m_controller);
    Q_UNUSED(initializing);
    refresh();
}

// The handler outlives the screen, so its signals are cut first, and only then is the controller
// disposed (position saved, listeners dropped). Playback is not stopped here.
RemoteMusicPlayerScreen::~RemoteMusicPlayerScreen() {
    m_controller->handler()->disconnect(this);
    m_controller->dispose();
}

// Returns nullptr while there are no sources; otherwise the sheet opens modally and deletes itself
// when closed.
MusicQueueSheet* RemoteMusicPlayerScreen::openQueue() {
    if (m_controller->sources().isEmpty()) {
        return nullptr;
    }
    auto* sheet = new MusicQueueSheet(m_controller, window());
    sheet->open();
    return sheet;
}

void RemoteMusicPlayerScreen::refresh() {
    const RemoteMusicController& c = *m_controller;
    m_queueButton->setEnabled(!c.sources().isEmpty());
    // When the relay allowance has run out, the retry button offers a direct connection instead of
    // a plain reconnect.
    m_retry->setText(literal(c.relayQuotaExceeded() ? QStringLiteral("직접 연결 다시 시도") : QStringLiteral("다시 연결")));
    // Positions are updated before any page choice, so the clocks stay current even on the loading
    // and failure pages.
    showPosition();
    // Loading takes precedence over an error text, and only a state with neither reaches the
    // player page.
    if (c.loading()) {
        m_states->setCurrentIndex(kLoading);
        return;
    }
    if (c.errorText()) {
        m_errorText->setSourceText(*c.errorText());
        m_states->setCurrentIndex(kFailed);
        return;
    }
    m_states->setCurrentIndex(kPlaying);
    m_banner->setVisible(c.relayNotice().has_value());
    m_bannerText->setSourceText(c.relayNotice().value_or(QString()));
    const auto metadata = c.currentMetadata();
    // A cover file is looked up only when the current track's metadata names album art.
    const QString coverPath = metadata && !metadata->albumArt.isEmpty() ? c.albumArtPath(c.currentIndex()) : QString();
    // The image is reloaded only when the path changes or nothing is shown. After a failed load
    // the fallback icon counts as shown, so the same path is not retried.
    if (coverPath != m_coverPath || m_cover->pixmap().isNull()) {
        m_coverPath = coverPath;
        const QPixmap art(coverPath);
        if (!coverPath.isEmpty() && !art.isNull()) {
            // The image fills 260×260 and is then cut from its top-left corner. For example, a
            // 520×390 image scales to 347×260 and keeps its left 260 columns.
            m_cover->setPixmap(art.scaled(260, 260, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation)
                                   .copy(0, 0, 260, 260));
        } else {
            m_cover->setPixmap(style()->standardIcon(QStyle::SP_DriveCDIcon).pixmap(160, 160));
        }
    }
    m_title->setSourceText(metadata ? metadata->title : QString());
    m_subtitle->setSourceText(metadata ? artistAndAlbum(*metadata) : QString());
    const bool playing = c.handler()->playing();
    m_playPause->setIcon(style()->standardIcon(playing ? QStyle::SP_MediaPause : QStyle::SP_MediaPlay));
    m_playPause->setToolTip(playing ? QStringLiteral("일시정지") : QStringLiteral("재생"));
    m_shuffle->setChecked(c.handler()->state().shuffle);
    // While a switch is running, Previous and Next are disabled and the spinner replaces
    // Previous's icon.
    m_previous->setEnabled(!c.busy());
    m_previous->setIcon(c.busy() ? QIcon() : style()->standardIcon(QStyle::SP_MediaSkipBackward));
    m_switching->setVisible(c.busy());
    m_next->setEnabled(!c.busy());
    m_status->setSourceText(
        statusLine(AppStrings::current(), c.relayed(), c.handler()->state().bufferedPosition, c.sessionBytes()));
}

void RemoteMusicPlayerScreen::showPosition() {
    const RemoteMusicController& c = *m_controller;
    // Milliseconds inside an int, whatever length a peer reports.
    const qint64 length = trackLength(c).count();
    // The slider's int range is clamped to [1, INT_MAX]: an unknown length of 0 gives range 0–1,
    // and an oversized length a peer reports cannot overflow.
    const int maximum = int(std::clamp<qint64>(length, 1, std::numeric_limits<int>::max()));
    const milliseconds position = c.handler()->position();
    m_slider->setRange(0, maximum);
    // The value is left alone while the user drags, so position updates do not pull the handle
    // back; the drag seeks through sliderMoved.
    if (!m_slider->isSliderDown()) {
        m_slider->setValue(int(std::clamp<qint64>(position.count(), 0, maximum)));
    }
    m_position->setText(clockText(position));
    // The duration clock shows the unclamped length.
    m_duration->setText(clockText(milliseconds(length)));
}

RemoteMusicPlayerScreen* RemoteMusicPlayerScreen::fromRequest(const RemoteViewerRequest& request) {
    RemoteMusicController::Options options;
    options.peer = RemoteVideoPeer::of(request.peer);
    options.providerDeviceId = request.providerDeviceId;
    options.rootId = request.rootId;
    // A request without a playlist plays its single entry. Support folder and audio handler keep
    // their defaults.
    options.entries = request.playlist.isEmpty() ? QList<RemoteEntry>{request.entry} : request.playlist;
    options.initialIndex = request.startIndex;
    return new RemoteMusicPlayerScreen(RemoteMusicController::create(std::move(options)));
}

void RemoteMusicPlayerScreen::registerViewer() {
    RemoteViewerMap::instance().registerViewer(RemoteViewerScreen::musicPlayer,
                                               [](const RemoteViewerRequest& request) -> QWidget* {
                                                   // Requests whose peer has no media give no screen.
                                                   if (!request.peer.media) {
                                                       return nullptr;
                                                   }
                                                   return fromRequest(request);
                                               });
}

}  // namespace pelmar

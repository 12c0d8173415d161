/*
 * Browses a folder that another device shares: one directory level at a time is listed through the
 * session's peer file service. The listing, path, search text, selection, error and the loading
 * and busy flags live in members. `refresh` rebuilds the header, toolbar and list from them.
 * `reload`, `download` and `pickAndUpload` are coroutines; after each await they check a QPointer
 * to the screen before touching it, and `reload` also drops results from listings that a newer one
 * replaced. Double-clicking a row opens a folder in place, and a file through the remote viewer
 * map or the options' hook. Rows and the list also act as drag sources and upload drop targets.
 */
#include "home/desktop_shared_folder_browser_screen.h"

#include <QApplication>
#include <QCoroSignal>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QSaveFile>
#include <QScrollArea>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "common/precise_sleep.h"
#include "home/desktop_remote_photo_screen.h"
#include "home/desktop_screen_map.h"
#include "home/native_file_drag_drop.h"
#include "l10n/app_strings.h"
#include "l10n/l10n_text.h"
#include "files/file_transfers.h"
#include "files/remote_file_protocol.h"
#include "peer/p2p_errors.h"
#include "session/desktop_session_controller.h"
#include "sync/desktop_text_draft_store.h"
#include "widgets/page_frame.h"
#include "widgets/progress_spinner.h"

namespace pelmar {
namespace {

// The texts below are source texts. `literal` and `L10nText` look them up in the current
// language's tables, and some are also kept as the source of a notice.
const QString kNoProvider = QStringLiteral("이 공유 폴더의 제공 기기 정보가 없습니다.");
const QString kTerminalReplaceFailed =
    QStringLiteral("종료된 연결을 새 연결로 교체하지 못했습니다. 잠시 후 다시 시도해 주세요.");
const QString kSavedTemplate = QStringLiteral("저장 완료: {path}");
const QString kUploadCompleted = QStringLiteral("파일 업로드가 완료되었습니다.");
const QString kEmptyFolder = QStringLiteral("이 폴더가 비어 있습니다.");
const QString kRemoteDevice = QStringLiteral("원격 기기");
const QString kOnline = QStringLiteral("온라인");
const QString kOffline = QStringLiteral("오프라인");
// The device is listed online but the connection to it could not be made.
const QString kUnreachable = QStringLiteral("Unreachable");
const QString kRefresh = QStringLiteral("새로고침");
const QString kHome = QStringLiteral("홈");
const QString kParentFolder = QStringLiteral("상위 폴더");
const QString kSearchHint = QStringLiteral("파일 검색");
const QString kUpload = QStringLiteral("업로드");
const QString kTryAgain = QStringLiteral("다시 시도");
const QString kDownload = QStringLiteral("다운로드");
const QString kUploadIntoFolder = QStringLiteral("{name} 폴더에 업로드");
const QString kDropHere = QStringLiteral("여기에 놓아 휴대폰으로 업로드");
// The retry of a listing that failed on its connection waits this long after reconnecting.
constexpr std::chrono::milliseconds kListingRetryPause{350};

// Returns the current language's text for a source text.
QString literal(const QString& text) {
    return AppStrings::current().literal(text);
}

QToolButton* refreshActionButton() {
    auto* button = new QToolButton;
    button->setObjectName(QStringLiteral("refreshAction"));
    button->setIcon(QApplication::style()->standardIcon(QStyle::SP_BrowserReload));
    button->setToolTip(literal(kRefresh));
    return button;
}

// Pads a value to two digits with a leading zero: 7 gives "07", and 12 stays "12".
QString twoDigits(int value) {
    return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0'));
}

QLabel* iconLabel(const QIcon& icon, int size) {
    auto* label = new QLabel;
    label->setPixmap(icon.pixmap(size, size));
    label->setFixedSize(size, size);
    return label;
}

// Tints a standard icon: folders amber, files blue.
QIcon tinted(const QIcon& icon, const QColor& colour) {
    // SourceIn keeps the icon's alpha and replaces every colour, so the 32×32 result is the icon's
    // outline filled with one colour.
    QPixmap pixmap = icon.pixmap(32, 32);
    QPainter painter(&pixmap);
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(pixmap.rect(), colour);
    painter.end();
    return QIcon(pixmap);
}

}  // namespace

// ------------------------------------------------------------------ row

SharedEntryRow::SharedEntryRow(const RemoteEntry& entry, QWidget* parent) : QFrame(parent), m_entry(entry) {
    setObjectName(QStringLiteral("sharedEntryRow"));
    setAttribute(Qt::WA_StyledBackground);
    // Applies the transparent style at creation, so an unselected row has a style sheet from the
    // start.
    setSelected(false);
}

void SharedEntryRow::setSelected(bool selected) {
    m_selected = selected;
    setStyleSheet(selected ? QStringLiteral("#sharedEntryRow { background: #DCE8FB; border-radius: 6px; }")
                           : QStringLiteral("#sharedEntryRow { background: transparent; }"));
}

void SharedEntryRow::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        // Only a left press selects the row. Other buttons still reach the base class.
        emit clicked();
    }
    QFrame::mousePressEvent(event);
}

void SharedEntryRow::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        // Qt delivers a press before the double click, so the row is selected before it opens.
        emit doubleClicked();
    }
    QFrame::mouseDoubleClickEvent(event);
}

// ------------------------------------------------------------------ screen

DesktopSharedFolderBrowserScreen::DesktopSharedFolderBrowserScreen(DesktopSessionController& controller,
                                                                   SharedFolder sharedFolder, Options options,
                                                                   QWidget* parent)
    : DesktopPageScaffold(sharedFolder.name, new QWidget, {refreshActionButton()}, nullptr,
                          QMargins(24, 20, 24, 24), parent),
      m_controller(controller),
      m_folder(std::move(sharedFolder)),
      m_options(std::move(options)) {
    setObjectName(QStringLiteral("sharedFolderBrowser"));
    // The transfers object may outlive the controller. Through this guard it gets an empty
    // `PeerFiles` once the controller is gone, instead of a dangling reference.
    QPointer<DesktopSessionController> source(&controller);
    m_transfers =
        std::make_shared<P2pRemoteFileTransfers>([source]() -> PeerFiles {
            return source ? sessionPeerFiles(*source) : PeerFiles();
        });
    // The widgets must exist before `refresh`, which writes to all of them.
    buildStructure();
    refresh();
    // The device's dot follows the account's device list as it changes.
    connect(&m_controller, &DesktopSessionController::changed, this,
            &DesktopSharedFolderBrowserScreen::refreshHeader);
    // The header reads the device list at each rebuild; the refresh's outcome does not matter here.
    [](QPointer<DesktopSessionController> controller) -> QCoro::Task<> {
        // Errors from refreshing the device list are swallowed; the header keeps showing whatever
        // list the controller has.
        try {
            if (controller) {
                auto refreshing = controller->refreshDevices();
                co_await std::move(refreshing);
            }
        } catch (...) {
        }
    }(source);
    // Starts the listing of `m_currentPath`; the task runs on while the constructor returns.
    reload();
}

DesktopSharedFolderBrowserScreen::DesktopSharedFolderBrowserScreen(DesktopSessionController& controller,
                                                                   SharedFolder sharedFolder)
    : DesktopSharedFolderBrowserScreen(controller, std::move(sharedFolder), Options()) {}

DesktopSharedFolderBrowserScreen::~DesktopSharedFolderBrowserScreen() = default;

PeerFiles DesktopSharedFolderBrowserScreen::peerFiles() const {
    // The session is asked again on each call, so every operation uses the peer services as they
    // are at that moment.
    return sessionPeerFiles(m_controller);
}

std::optional<QString> DesktopSharedFolderBrowserScreen::providerDeviceId() const {
    // An empty id counts as no provider, the same as a missing one.
    if (!m_folder.providerDeviceId || m_folder.providerDeviceId->isEmpty()) {
        return std::nullopt;
    }
    return m_folder.providerDeviceId;
}

QString DesktopSharedFolderBrowserScreen::noticeText() const {
    // Only snack bars directly under this screen count, and the first visible one wins.
    const auto bars = findChildren<SnackBar*>(QString(), Qt::FindDirectChildrenOnly);
    for (SnackBar* bar : bars) {
        if (bar->isVisible()) {
            return bar->text();
        }
    }
    return QString();
}

void DesktopSharedFolderBrowserScreen::showNotice(const QString& source, const QString& shown) {
    // Keeps the untranslated text of the notice beside the translated text shown.
    m_noticeSource = source;
    SnackBar::show(this, shown);
}

// ------------------------------------------------------------------ operations

QCoro::Task<> DesktopSharedFolderBrowserScreen::reload() {
    QPointer<DesktopSharedFolderBrowserScreen> self(this);
    const PeerFiles service = peerFiles();
    const std::optional<QString> device = providerDeviceId();
    // Listings may finish out of order: only the newest one started applies its outcome.
    const quint64 generation = ++m_loadGeneration;
    // Without a service or a provider device no request is made; the banner shows `kNoProvider`
    // instead.
    if (!service.requests || !device) {
        m_loading = false;
        m_error = kNoProvider;
        refresh();
        co_return;
    }
    m_loading = true;
    m_error.reset();
    // This refresh shows the connecting state or the loading bar before the await.
    refresh();
    // The path and root are copied before the awaits, so this request keeps listing the folder it
    // started with.
    const QString path = m_currentPath;
    const QString rootId = m_folder.folderPublicId;
    std::optional<QList<RemoteEntry>> listed;
    std::exception_ptr failure;
    try {
        auto listing = service.requests->listEntries(path, *device, false, rootId);
        listed = co_await std::move(listing);
    } catch (...) {
        failure = std::current_exception();
    }
    // One retry: reconnect, restart signaling too after a terminal state error, pause for 350 ms,
    // then list again. If the second attempt fails, that failure is the one reported.
    if (failure && isRetryableP2pConnectionError(failure)) {
        const bool terminal = isTerminalP2pStateError(failure);
        // The first failure is cleared, so a successful retry leaves no error; a failed retry sets
        // it again in the catch.
        failure = nullptr;
        try {
            auto reconnecting = service.requests->reconnectPeer(*device, rootId);
            co_await std::move(reconnecting);
            if (terminal) {
                auto signaling = service.requests->restartSignaling();
                co_await std::move(signaling);
            }
            auto waiting = preciseSleep(kListingRetryPause);
            co_await std::move(waiting);
            auto listing = service.requests->listEntries(path, *device, false, rootId);
            listed = co_await std::move(listing);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    // The screen may have been destroyed, or a newer listing started, during any of the awaits
    // above.
    if (!self || generation != m_loadGeneration) {
        co_return;
    }
    // What the header says of the device follows what the connection found.
    m_unreachable = !listed && isRetryableP2pConnectionError(failure);
    if (listed) {
        m_entries = *listed;
        // A new listing clears the selection; rows are matched by relative path, and the path may
        // no longer exist.
        m_selected.reset();
    } else {
        // On failure the previous entries stay, so the old list remains under the banner.
        m_error = friendlyError(failure);
    }
    m_loading = false;
    refresh();
}

void DesktopSharedFolderBrowserScreen::navigateTo(const QString& path) {
    m_currentPath = path;
    // The search and selection are cleared on every move to another folder.
    setSearchText(QString());
    m_selected.reset();
    reload();
}

void DesktopSharedFolderBrowserScreen::goUp() {
    // At the root, whose path is empty, there is nothing above.
    if (m_currentPath.isEmpty()) {
        return;
    }
    // Drops the last segment: "a/b/c" becomes "a/b", and "a" becomes "", the root.
    QStringList segments = m_currentPath.split(u'/');
    segments.removeLast();
    m_currentPath = segments.join(u'/');
    setSearchText(QString());
    reload();
}

void DesktopSharedFolderBrowserScreen::setSearchText(const QString& text) {
    m_search = text;
    if (m_searchField && m_searchField->text() != text) {
        // Blocking signals stops the field's `textChanged` from calling back into this method.
        const QSignalBlocker quiet(m_searchField);
        m_searchField->setText(text);
    }
    // The list is rebuilt on every change of the search, one keystroke at a time when typing.
    refreshList();
}

QList<RemoteEntry> DesktopSharedFolderBrowserScreen::visibleEntries() const {
    // This is a case-insensitive substring match on the trimmed query, so "  Rep " matches
    // "Report.pdf". An empty query shows everything.
    const QString query = m_search.trimmed().toLower();
    QList<RemoteEntry> shown;
    for (const RemoteEntry& entry : m_entries) {
        if (query.isEmpty() || entry.name.toLower().contains(query)) {
            shown.append(entry);
        }
    }
    // Folders come first, then entries by name ignoring case. The stable sort keeps the listing's
    // order for names that differ only in case.
    std::stable_sort(shown.begin(), shown.end(), [](const RemoteEntry& a, const RemoteEntry& b) {
        if (a.isDirectory() != b.isDirectory()) {
            return a.isDirectory();
        }
        return a.name.toLower() < b.name.toLower();
    });
    return shown;
}

void DesktopSharedFolderBrowserScreen::openEntry(const RemoteEntry& entry) {
    if (entry.isDirectory()) {
        m_currentPath = entry.relativePath;
        setSearchText(QString());
        reload();
        return;
    }
    const PeerFiles service = peerFiles();
    const std::optional<QString> device = providerDeviceId();
    // Without a service or provider device the double click does nothing.
    if (!service.requests || !device) {
        return;
    }
    RemoteViewerRequest request;
    request.peer = service;
    request.providerDeviceId = *device;
    request.rootId = m_folder.folderPublicId;
    request.entry = entry;
    // The players get the folder's entries of their kind in the order the listing gave them.
    const auto playlistOf = [&](RemotePreviewAction action) {
        // The playlist is built from all listed entries, not the filtered or sorted view. For
        // example, with [a.mp3, b.jpg, c.mp3] and c.mp3 opened, the playlist is [a.mp3, c.mp3]
        // with start index 1.
        for (const RemoteEntry& candidate : m_entries) {
            if (candidate.previewAction == action) {
                if (candidate.relativePath == entry.relativePath) {
                    request.startIndex = int(request.playlist.size());
                }
                request.playlist.append(candidate);
            }
        }
    };
    switch (entry.previewAction) {
        case RemotePreviewAction::photo:
            request.screen = RemoteViewerScreen::photo;
            // Photo previews are kept in the cache that persists across runs.
            request.persistentImageCache = true;
            break;
        case RemotePreviewAction::audio:
            request.screen = RemoteViewerScreen::musicPlayer;
            playlistOf(RemotePreviewAction::audio);
            break;
        case RemotePreviewAction::video:
            request.screen = RemoteViewerScreen::videoPlayer;
            playlistOf(RemotePreviewAction::video);
            break;
        case RemotePreviewAction::pdf:
        case RemotePreviewAction::document:
        case RemotePreviewAction::externalEdit: {
            request.screen = RemoteViewerScreen::documentViewer;
            request.canDownload = m_folder.canDownload;
            request.canPrint = m_folder.canPrint;
            if (m_folder.canDownload) {
                QPointer<DesktopSharedFolderBrowserScreen> self(this);
                // The callback holds only a QPointer, so a viewer that outlives this screen makes
                // the download do nothing.
                request.onDownload = [self, entry] {
                    if (self) {
                        self->download(entry);
                    }
                };
            }
            break;
        }
        case RemotePreviewAction::textEdit: {
            const std::shared_ptr<SyncCoreBridge> bridge = m_controller.syncCore();
            // The text editor needs the sync core bridge for its draft store; without it nothing
            // opens.
            if (!bridge) {
                return;
            }
            request.screen = RemoteViewerScreen::textEditor;
            request.draftStore = std::make_shared<DesktopTextDraftStore>(bridge);
            request.canEdit = m_folder.canEdit;
            // The device id stands in as the local device name, and "Desktop" is used when there
            // is none.
            request.localDeviceName = m_controller.deviceId().value_or(QStringLiteral("Desktop"));
            break;
        }
        case RemotePreviewAction::download:
            download(entry);
            return;
        case RemotePreviewAction::folder:
            // Folders are handled before the switch, so this case only ends it without opening
            // anything.
            return;
    }
    openViewer(request);
}

void DesktopSharedFolderBrowserScreen::openViewer(const RemoteViewerRequest& request) {
    // With the hook set, the screen neither builds the page nor watches it close, so no reload
    // follows.
    if (m_options.openViewer) {
        m_options.openViewer(request);
        return;
    }
    QWidget* page = RemoteViewerMap::instance().build(request);
    if (page == nullptr) {
        return;
    }
    // An editor may have saved the file: the list is read again when the page closes, so that it shows
    // the file's new size and time.
    QPointer<DesktopSharedFolderBrowserScreen> self(this);
    // The connection's context is this screen, so the slot is dropped if the screen dies first;
    // the QPointer check covers the rest.
    connect(page, &QObject::destroyed, this, [self] {
        if (self) {
            self->reload();
        }
    });
    // `openPage` puts the page in the caller's stack. Otherwise it becomes its own window, deleted
    // on close, which sends `destroyed` and so the reload.
    if (m_options.openPage) {
        m_options.openPage(page);
    } else {
        page->setAttribute(Qt::WA_DeleteOnClose);
        page->show();
    }
}

QCoro::Task<> DesktopSharedFolderBrowserScreen::download(RemoteEntry entry) {
    QPointer<DesktopSharedFolderBrowserScreen> self(this);
    const PeerFiles service = peerFiles();
    const std::optional<QString> device = providerDeviceId();
    // This needs a transfer service, a provider, the download right and a save dialog; if any is
    // missing it returns without a word.
    if (!service.transfers || !device || !m_folder.canDownload || !m_options.dialogs.saveFile) {
        co_return;
    }
    const QString rootId = m_folder.folderPublicId;
    // The other device names the file: the proposal is one plain name in the folder the dialog shows.
    auto asking = m_options.dialogs.saveFile(this, safeProposedFileName(entry.name));
    const std::optional<QString> target = co_await std::move(asking);
    // An empty or missing answer means the dialog was cancelled.
    if (!self || !target || target->isEmpty()) {
        co_return;
    }
    std::exception_ptr failure;
    try {
        // The file is first downloaded into a cache, then copied to the chosen path on a worker so
        // the UI thread does not block.
        auto downloading = service.transfers->download(entry, *device, rootId);
        const QString cached = co_await std::move(downloading);
        const QString chosen = *target;
        auto copying = copyIntoPlaceOnWorker(cached, chosen);
        co_await std::move(copying);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) {
        co_return;
    }
    if (failure) {
        // The other device words its errors in its own source language: shown through the tables.
        const QString message = p2pErrorText(failure);
        showNotice(message, literal(message));
        co_return;
    }
    QString source = kSavedTemplate;
    QString shown = literal(kSavedTemplate);
    // For example, with target "C:/x/a.jpg", `{path}` is replaced in both the source and the
    // translated template, so both name the saved file.
    showNotice(source.replace(QLatin1String("{path}"), *target),
               shown.replace(QLatin1String("{path}"), *target));
}

QCoro::Task<> DesktopSharedFolderBrowserScreen::pickAndUpload() {
    QPointer<DesktopSharedFolderBrowserScreen> self(this);
    const std::optional<QString> device = providerDeviceId();
    // `m_busy` refuses a second upload while one is running.
    if (!m_folder.canUpload || m_busy || !peerFiles().requests || !device || !m_options.dialogs.openFiles) {
        co_return;
    }
    auto picking = m_options.dialogs.openFiles(this);
    const QStringList paths = co_await std::move(picking);
    if (!self || paths.isEmpty()) {
        co_return;
    }
    // Setting busy before the refresh shows the loading bar and disables the upload button.
    m_busy = true;
    m_error.reset();
    refresh();
    const std::shared_ptr<P2pRemoteFileTransfers> transfers = m_transfers;
    const QString directory = m_currentPath;
    const QString rootId = m_folder.folderPublicId;
    std::exception_ptr failure;
    try {
        // Files upload one after another. The first failure stops the rest, and files already sent
        // stay uploaded.
        for (const QString& path : paths) {
            auto uploading = uploadDroppedPath(transfers.get(), *device, directory, rootId, path);
            co_await std::move(uploading);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) {
        co_return;
    }
    m_busy = false;
    if (failure) {
        m_error = friendlyError(failure);
        refresh();
    } else {
        refresh();
        // The reload lets the new files appear in the list.
        afterUpload();
    }
}

void DesktopSharedFolderBrowserScreen::afterUpload() {
    showNotice(kUploadCompleted, literal(kUploadCompleted));
    reload();
}

// The drop regions report upload failures through this method; the message goes straight to the
// banner.
void DesktopSharedFolderBrowserScreen::dropError(const QString& message) {
    m_error = message;
    refresh();
}

// ------------------------------------------------------------------ texts

QString DesktopSharedFolderBrowserScreen::friendlyError(const std::exception_ptr& error) {
    // Terminal state errors get `kTerminalReplaceFailed`; every other error goes through
    // `p2pErrorText`.
    if (isTerminalP2pStateError(error)) {
        return kTerminalReplaceFailed;
    }
    return p2pErrorText(error);
}

// Returns a source text, which the type column shows through `L10nText`.
QString DesktopSharedFolderBrowserScreen::fileType(const RemoteEntry& entry) {
    if (entry.isDirectory()) {
        return QStringLiteral("파일 폴더");
    }
    switch (entry.previewAction) {
        case RemotePreviewAction::photo:
            return QStringLiteral("이미지");
        case RemotePreviewAction::audio:
            return QStringLiteral("오디오");
        case RemotePreviewAction::video:
            return QStringLiteral("비디오");
        case RemotePreviewAction::pdf:
            return QStringLiteral("PDF 문서");
        case RemotePreviewAction::document:
        case RemotePreviewAction::externalEdit:
            return QStringLiteral("문서");
        case RemotePreviewAction::textEdit:
            return QStringLiteral("텍스트 문서");
        case RemotePreviewAction::folder:
        case RemotePreviewAction::download:
            break;
    }
    // The folder and download actions, like any file without a known kind, get the generic type.
    return QStringLiteral("파일");
}

QString DesktopSharedFolderBrowserScreen::formatDate(const std::optional<QDateTime>& time) {
    // A missing or invalid time gives an empty cell rather than a placeholder.
    if (!time || !time->isValid()) {
        return QString();
    }
    const QDateTime local = time->toLocalTime();
    const QDate date = local.date();
    const QTime clock = local.time();
    // The time is shown in local time as year, two-digit month and day, then hour and minute.
    // March gives "03" and 9 o'clock gives "09".
    return QStringLiteral("%1-%2-%3 %4:%5")
        .arg(QString::number(date.year()), twoDigits(date.month()), twoDigits(date.day()),
             twoDigits(clock.hour()), twoDigits(clock.minute()));
}

QString DesktopSharedFolderBrowserScreen::formatSize(const RemoteEntry& entry) {
    // Folders show no size.
    if (entry.isDirectory()) {
        return QString();
    }
    const qint64 bytes = entry.size;
    // Sizes use steps of 1024 with one decimal: 1,536 bytes gives "1.5 KB", 5,242,880 gives "5.0
    // MB", and 1,073,741,824 or more gives GB.
    if (bytes < 1024) {
        return QStringLiteral("%1 B").arg(bytes);
    }
    if (bytes < 1'048'576) {
        return QStringLiteral("%1 KB").arg(double(bytes) / 1024.0, 0, 'f', 1);
    }
    if (bytes >= 1'073'741'824) {
        return QStringLiteral("%1 GB").arg(double(bytes) / 1'073'741'824.0, 0, 'f', 1);
    }
    return QStringLiteral("%1 MB").arg(double(bytes) / 1'048'576.0, 0, 'f', 1);
}

QIcon DesktopSharedFolderBrowserScreen::entryIcon(const RemoteEntry& entry) {
    // The colours are made once per process, but each call tints the icon again.
    static const QColor amber(0xF5, 0xA6, 0x23);
    static const QColor blue(0x2F, 0x6F, 0xDE);
    const QStyle* style = QApplication::style();
    if (entry.isDirectory()) {
        return tinted(style->standardIcon(QStyle::SP_DirIcon), amber);
    }
    QStyle::StandardPixmap pixmap = QStyle::SP_FileIcon;
    switch (entry.previewAction) {
        case RemotePreviewAction::photo:
            pixmap = QStyle::SP_DesktopIcon;
            break;
        case RemotePreviewAction::audio:
            pixmap = QStyle::SP_MediaVolume;
            break;
        case RemotePreviewAction::video:
            pixmap = QStyle::SP_MediaPlay;
            break;
        case RemotePreviewAction::pdf:
        case RemotePreviewAction::document:
        case RemotePreviewAction::externalEdit:
        case RemotePreviewAction::textEdit:
            pixmap = QStyle::SP_FileDialogDetailedView;
            break;
        // Other actions keep the plain file icon.
        default:
            break;
    }
    return tinted(style->standardIcon(pixmap), blue);
}

// ------------------------------------------------------------------ widgets

void DesktopSharedFolderBrowserScreen::buildStructure() {
    // `body()` is the scaffold's content widget, passed in as `new QWidget` in the constructor's
    // initializer.
    auto* column = new QVBoxLayout(body());
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);

    // Header card: the providing device and whether it is online.
    auto* header = new QWidget;
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(0, 0, 0, 0);
    m_deviceIcon = new QLabel;
    m_deviceIcon->setObjectName(QStringLiteral("providerIcon"));
    headerRow->addWidget(m_deviceIcon);
    m_deviceName = new QLabel;
    m_deviceName->setObjectName(QStringLiteral("providerName"));
    m_deviceName->setTextFormat(Qt::PlainText);
    QFont bold = m_deviceName->font();
    bold.setBold(true);
    m_deviceName->setFont(bold);
    headerRow->addWidget(m_deviceName);
    headerRow->addSpacing(12);
    m_onlineDot = new QLabel;
    m_onlineDot->setObjectName(QStringLiteral("providerDot"));
    m_onlineDot->setFixedSize(10, 10);
    headerRow->addWidget(m_onlineDot);
    m_onlineText = new L10nText;
    m_onlineText->setObjectName(QStringLiteral("providerState"));
    headerRow->addWidget(m_onlineText);
    headerRow->addStretch(1);
    column->addWidget(new DesktopSurfaceCard(header, QMargins(16, 12, 16, 12)));

    // Toolbar.
    auto* toolbar = new QWidget;
    auto* tools = new QHBoxLayout(toolbar);
    tools->setContentsMargins(0, 0, 0, 0);
    // Tooltips go through `literal`, so they appear in the current language.
    const auto toolButton = [&](const char* name, QStyle::StandardPixmap icon, const QString& tip) {
        auto* button = new QPushButton(style()->standardIcon(icon), QString());
        button->setObjectName(QLatin1String(name));
        button->setToolTip(literal(tip));
        tools->addWidget(button);
        return button;
    };
    m_homeButton = toolButton("homeButton", QStyle::SP_DirHomeIcon, kHome);
    // Home goes to the empty path, the shared folder's root.
    connect(m_homeButton, &QPushButton::clicked, this, [this] { navigateTo(QString()); });
    m_upButton = toolButton("upButton", QStyle::SP_FileDialogToParent, kParentFolder);
    connect(m_upButton, &QPushButton::clicked, this, [this] { goUp(); });
    m_refreshButton = toolButton("refreshButton", QStyle::SP_BrowserReload, kRefresh);
    connect(m_refreshButton, &QPushButton::clicked, this, [this] { reload(); });
    m_breadcrumbBar = new QWidget;
    m_breadcrumbBar->setObjectName(QStringLiteral("breadcrumbs"));
    m_breadcrumbLayout = new QHBoxLayout(m_breadcrumbBar);
    m_breadcrumbLayout->setContentsMargins(0, 0, 0, 0);
    m_breadcrumbLayout->setSpacing(2);
    tools->addWidget(m_breadcrumbBar, 1);
    m_searchField = new QLineEdit;
    m_searchField->setObjectName(QStringLiteral("searchField"));
    m_searchField->setPlaceholderText(literal(kSearchHint));
    m_searchField->setMaximumWidth(260);
    connect(m_searchField, &QLineEdit::textChanged, this,
            [this](const QString& text) { setSearchText(text); });
    tools->addWidget(m_searchField);
    // Without upload rights no upload button is made; `refreshToolbar` checks for it before use.
    if (m_folder.canUpload) {
        m_uploadButton = new QPushButton(style()->standardIcon(QStyle::SP_ArrowUp), literal(kUpload));
        m_uploadButton->setObjectName(QStringLiteral("uploadButton"));
        connect(m_uploadButton, &QPushButton::clicked, this, [this] { pickAndUpload(); });
        tools->addWidget(m_uploadButton);
    }
    column->addWidget(toolbar);

    m_progress = new QProgressBar;
    m_progress->setObjectName(QStringLiteral("loadingBar"));
    // A 0–0 range makes an indeterminate bar, which only shows that work is going on.
    m_progress->setRange(0, 0);
    m_progress->setTextVisible(false);
    m_progress->setMaximumHeight(4);
    column->addWidget(m_progress);

    // Error banner.
    m_banner = new QWidget;
    m_banner->setObjectName(QStringLiteral("errorBanner"));
    m_banner->setAttribute(Qt::WA_StyledBackground);
    m_banner->setStyleSheet(QStringLiteral("#errorBanner { background: #FDECEC; border-radius: 8px; }"));
    auto* bannerRow = new QHBoxLayout(m_banner);
    m_bannerText = new L10nText;
    m_bannerText->setObjectName(QStringLiteral("errorText"));
    bannerRow->addWidget(m_bannerText, 1);
    auto* retry = new QPushButton(literal(kTryAgain));
    retry->setObjectName(QStringLiteral("retryButton"));
    connect(retry, &QPushButton::clicked, this, [this] { reload(); });
    bannerRow->addWidget(retry);
    column->addWidget(m_banner);

    // Column header, then the list (rebuilt with each state change).
    auto* columns = new QWidget;
    auto* columnRow = new QHBoxLayout(columns);
    // The 44-pixel left margin and 96-pixel trailing space, with widths 140, 110 and 90, line the
    // headings up with the row cells built in `refreshList`.
    columnRow->setContentsMargins(44, 0, 12, 0);
    const auto heading = [&](const QString& text, int stretch, int width) {
        auto* label = new L10nText(text);
        if (width > 0) {
            label->setFixedWidth(width);
        }
        columnRow->addWidget(label, stretch);
    };
    heading(QStringLiteral("이름"), 1, 0);
    heading(QStringLiteral("수정한 날짜"), 0, 140);
    heading(QStringLiteral("유형"), 0, 110);
    heading(QStringLiteral("크기"), 0, 90);
    columnRow->addSpacing(96);
    column->addWidget(columns);
    m_listSlot = new QVBoxLayout;
    m_listSlot->setContentsMargins(0, 0, 0, 0);
    column->addLayout(m_listSlot, 1);

    // The scaffold's refresh action is found by the object name set in `refreshActionButton`.
    m_refreshAction = findChild<QToolButton*>(QStringLiteral("refreshAction"));
    connect(m_refreshAction, &QToolButton::clicked, this, [this] { reload(); });
}

void DesktopSharedFolderBrowserScreen::refresh() {
    refreshHeader();
    refreshToolbar();
    // A first listing says in words whom it waits for (the list region); later ones show the bar.
    m_progress->setVisible((m_loading && !m_entries.isEmpty()) || m_busy);
    m_banner->setVisible(m_error.has_value());
    // An empty source text clears the banner's text when there is no error.
    m_bannerText->setSourceText(m_error.value_or(QString()));
    refreshList();
}

void DesktopSharedFolderBrowserScreen::refreshHeader() {
    std::optional<CloudDevice> device;
    if (m_folder.providerDeviceId) {
        // The device is looked up in the controller's current list on every refresh, so the header
        // follows device list changes.
        for (const CloudDevice& candidate : m_controller.devices()) {
            if (candidate.devicePublicId == *m_folder.providerDeviceId) {
                device = candidate;
                break;
            }
        }
    }
    // A device missing from the list counts as a computer.
    const bool mobile = device && device->deviceType == QLatin1String("mobile");
    m_deviceIcon->setPixmap(
        style()->standardIcon(mobile ? QStyle::SP_DriveCDIcon : QStyle::SP_ComputerIcon).pixmap(28, 28));
    m_deviceIcon->setProperty("deviceKind", mobile ? QStringLiteral("phone") : QStringLiteral("computer"));
    // Names are tried in order: the listed device's display name, then the name stored with the
    // folder, then `kRemoteDevice`.
    if (device && !device->displayName.isEmpty()) {
        m_deviceName->setText(device->displayName);
    } else if (m_folder.providerDeviceName && !m_folder.providerDeviceName->isEmpty()) {
        m_deviceName->setText(*m_folder.providerDeviceName);
    } else {
        m_deviceName->setText(literal(kRemoteDevice));
    }
    const bool listedOnline = device && device->isOnline();
    // There are three states. Online means listed online and reached. `kUnreachable` means listed
    // online, but the last listing failed to connect. Offline means not listed as online.
    const bool online = listedOnline && !m_unreachable;
    m_onlineDot->setStyleSheet(QStringLiteral("background: %1; border-radius: 5px;")
                                   .arg(online ? QStringLiteral("#22A35A") : QStringLiteral("#9AA0A6")));
    m_onlineDot->setProperty("online", online);
    m_onlineText->setSourceText(online ? kOnline : listedOnline ? kUnreachable : kOffline);
}

void DesktopSharedFolderBrowserScreen::refreshToolbar() {
    // Home and up are enabled only away from the root and when no listing is running.
    const bool away = !m_loading && !m_currentPath.isEmpty();
    m_homeButton->setEnabled(away);
    m_upButton->setEnabled(away);
    m_refreshButton->setEnabled(!m_loading);
    m_refreshAction->setEnabled(!m_loading);
    if (m_uploadButton) {
        m_uploadButton->setEnabled(!m_loading && !m_busy);
    }
    // Old crumbs are hidden and deleted later, because this can run inside a crumb's own click
    // handler (`navigateTo` to `reload` to `refresh`).
    while (QLayoutItem* item = m_breadcrumbLayout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
    const auto crumb = [&](const QString& text, const QString& path) {
        auto* button = new QPushButton(text);
        button->setObjectName(QStringLiteral("breadcrumb"));
        button->setFlat(true);
        button->setProperty("path", path);
        button->setEnabled(!m_loading);
        connect(button, &QPushButton::clicked, this, [this, path] { navigateTo(path); });
        m_breadcrumbLayout->addWidget(button);
    };
    crumb(m_folder.name, QString());
    QStringList upTo;
    // For the path "a/b" the crumbs are: the folder name (root), ›, "a" (path "a"), ›, "b" (path
    // "a/b").
    for (const QString& segment : m_currentPath.split(u'/', Qt::SkipEmptyParts)) {
        upTo.append(segment);
        auto* chevron = new QLabel(QStringLiteral("›"));
        m_breadcrumbLayout->addWidget(chevron);
        crumb(segment, upTo.join(u'/'));
    }
    m_breadcrumbLayout->addStretch(1);
}

void DesktopSharedFolderBrowserScreen::refreshList() {
    // `setSearchText` may reach this method before `buildStructure` has made the slot.
    if (m_listSlot == nullptr) {
        return;
    }
    QPointer<DesktopSharedFolderBrowserScreen> self(this);
    if (m_listRegion) {
        // Rows may be in the middle of their own event (a double click opens a folder).
        m_listSlot->removeWidget(m_listRegion);
        m_listRegion->hide();
        m_listRegion->deleteLater();
    }
    // The old rows are deleted with the old region; the list is emptied now so the click handlers
    // no longer reach them.
    m_rows.clear();
    m_emptyText = nullptr;

    const PeerFiles service = peerFiles();
    const std::optional<QString> device = providerDeviceId();
    const QString rootId = m_folder.folderPublicId;
    RemoteFileTransfers* transfers = m_transfers.get();
    // Rows are drag sources only with the download right, a transfer service and a provider
    // device.
    const bool draggable = m_folder.canDownload && service.transfers && device;
    // Drop regions may call back after the screen is gone; the QPointer makes that a no-op.
    const auto uploaded = [self] {
        if (self) {
            self->afterUpload();
        }
    };
    const auto failed = [self](QString message) {
        if (self) {
            self->dropError(message);
        }
    };

    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("entryList"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* host = new QWidget;
    auto* rows = new QVBoxLayout(host);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(2);
    const QList<RemoteEntry> shown = visibleEntries();
    // The connecting placeholder names the device from the header, which `refresh` has already
    // updated.
    if (m_loading && m_entries.isEmpty()) {
        auto* connecting = new QWidget;
        connecting->setObjectName(QStringLiteral("connectingState"));
        auto* column = new QVBoxLayout(connecting);
        column->addStretch(1);
        column->addWidget(new ProgressSpinner(28), 0, Qt::AlignCenter);
        auto* text = new QLabel(AppStrings::current().text(QStringLiteral("connectingToDevice"),
                                                           {{QStringLiteral("device"), m_deviceName->text()}}));
        text->setObjectName(QStringLiteral("connectingText"));
        text->setTextFormat(Qt::PlainText);
        text->setAlignment(Qt::AlignCenter);
        column->addWidget(text);
        column->addStretch(1);
        rows->addWidget(connecting);
    }
    // `shown` is the filtered list, so a search with no matches also shows `kEmptyFolder`.
    if (shown.isEmpty() && !m_loading && !m_error) {
        m_emptyText = new L10nText(kEmptyFolder);
        m_emptyText->setObjectName(QStringLiteral("emptyFolder"));
        m_emptyText->setAlignment(Qt::AlignCenter);
        rows->addWidget(m_emptyText);
    }
    for (const RemoteEntry& entry : shown) {
        auto* row = new SharedEntryRow(entry);
        // Selection is matched by relative path, so it survives rebuilds of the list.
        row->setSelected(m_selected == entry.relativePath);
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(12, 6, 12, 6);
        line->addWidget(iconLabel(entryIcon(entry), 22));
        auto* name = new QLabel;
        name->setObjectName(QStringLiteral("entryName"));
        name->setTextFormat(Qt::PlainText);
        name->setMinimumWidth(80);
        name->setText(entry.name);
        // The name ignores its width hint, so a long name is cut off instead of pushing the fixed
        // columns aside.
        name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        line->addWidget(name, 1);
        std::optional<QDateTime> modified;
        if (entry.modifiedAt) {
            modified = entry.modifiedAt->toQDateTime();
        }
        auto* date = new QLabel(formatDate(modified));
        date->setObjectName(QStringLiteral("entryDate"));
        date->setFixedWidth(140);
        line->addWidget(date);
        auto* type = new L10nText(fileType(entry));
        type->setObjectName(QStringLiteral("entryType"));
        type->setFixedWidth(110);
        line->addWidget(type);
        auto* size = new QLabel(formatSize(entry));
        size->setObjectName(QStringLiteral("entrySize"));
        size->setFixedWidth(90);
        line->addWidget(size);
        auto* trailing = new QWidget;
        trailing->setFixedWidth(96);
        auto* trailingRow = new QHBoxLayout(trailing);
        trailingRow->setContentsMargins(0, 0, 0, 0);
        if (entry.isDirectory()) {
            trailingRow->addStretch(1);
            trailingRow->addWidget(new QLabel(QStringLiteral("›")));
        } else if (m_folder.canDownload) {
            auto* download = new QPushButton(literal(kDownload));
            download->setObjectName(QStringLiteral("downloadButton"));
            connect(download, &QPushButton::clicked, this, [self, entry] {
                if (self) {
                    self->download(entry);
                }
            });
            trailingRow->addWidget(download);
        }
        line->addWidget(trailing);
        const QString key = entry.relativePath;
        // A click selects only this row and deselects every other row in the current list.
        connect(row, &SharedEntryRow::clicked, this, [self, key] {
            if (!self) {
                return;
            }
            self->m_selected = key;
            for (SharedEntryRow* other : self->m_rows) {
                other->setSelected(other->entry().relativePath == key);
            }
        });
        connect(row, &SharedEntryRow::doubleClicked, this, [self, entry] {
            if (self) {
                self->openEntry(entry);
            }
        });
        if (draggable) {
            new NativeFileDraggable(row, [transfers, device, rootId, entry] {
                return QList<DragItem>{DragItem::remote(transfers, device, rootId, entry)};
            });
        }
        m_rows.append(row);
        // Each folder row is wrapped in its own drop region that uploads into that folder. File
        // rows are added to the list as they are.
        if (entry.isDirectory()) {
            rows->addWidget(new RemoteUploadDropRegion(transfers, device, rootId, entry.relativePath,
                                                       AppStrings::current().literal(kUploadIntoFolder).replace(QStringLiteral("{name}"), entry.name), row, uploaded, failed,
                                                       m_folder.canUpload && service.transfers != nullptr));
        } else {
            rows->addWidget(row);
        }
    }
    rows->addStretch(1);
    scroll->setWidget(host);
    // The whole list sits in a drop region that uploads into the current folder. Uploading is
    // allowed only with upload rights and a transfer service.
    m_listRegion = new RemoteUploadDropRegion(transfers, device, rootId, m_currentPath, AppStrings::current().literal(kDropHere), scroll,
                                              uploaded, failed, m_folder.canUpload && service.transfers != nullptr);
    m_listRegion->setObjectName(QStringLiteral("listDropRegion"));
    m_listSlot->addWidget(m_listRegion);
}

QList<SharedEntryRow*> DesktopSharedFolderBrowserScreen::rows() const {
    return m_rows;
}

QList<QPushButton*> DesktopSharedFolderBrowserScreen::breadcrumbs() const {
    QList<QPushButton*> found;
    for (int i = 0; i < m_breadcrumbLayout->count(); ++i) {
        // Chevron labels and the stretch are skipped, so only the crumb buttons are returned, in
        // order.
        if (auto* button = qobject_cast<QPushButton*>(m_breadcrumbLayout->itemAt(i)->widget())) {
            found.append(button);
        }
    }
    return found;
}

// ------------------------------------------------------------------ registration

void registerSharedFolderBrowserScreen() {
    // The photo viewer is registered here, so the browser opens photos on its own page without
    // further setup.
    DesktopRemotePhotoScreen::registerViewer();
    DesktopScreenMap::instance().registerScreen(
        DesktopScreen::sharedFolderBrowser, [](const DesktopScreenArguments& arguments) -> QWidget* {
            // Null is returned without a controller or a folder id, so no page opens.
            if (arguments.controller == nullptr || !arguments.folderPublicId) {
                return nullptr;
            }
            // The folder is found by public id among the controller's shared folders; an unknown
            // id also returns null.
            for (const SharedFolder& folder : arguments.controller->sharedFolders()) {
                if (folder.folderPublicId == *arguments.folderPublicId) {
                    DesktopSharedFolderBrowserScreen::Options options;
                    options.openPage = arguments.openPage;
                    return new DesktopSharedFolderBrowserScreen(*arguments.controller, folder,
                                                                std::move(options));
                }
            }
            return nullptr;
        });
}

}  // namespace pelmar

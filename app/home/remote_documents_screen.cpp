/*
 * Builds the documents page on the remote library screen. `refreshContent` turns the entries into
 * cards, each with a menu and a drag source. Taps go through `activate` and menu entries through
 * `act`, which open the text editor, the external-edit page or the document viewer, or start a
 * download. Rights come from the shared folder whose public id matches the root, looked up in the
 * controller's list each time. Callbacks hold a `QPointer` to the screen and the card's index, so
 * they do nothing once the screen is gone. A download's failure is kept as notice text and shown
 * in a label that is rebuilt with the cards.
 */
#include "home/remote_documents_screen.h"

#include <QDateTime>
#include <QFileInfo>
#include <QMenu>
#include <QPointer>
#include <QScrollArea>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include "api/shared_folder.h"
#include "files/file_transfers.h"
#include "files/peer_files.h"
#include "home/native_file_drag_drop.h"
#include "l10n/app_strings.h"
#include "l10n/l10n_text.h"
#include "peer/p2p_errors.h"
#include "session/desktop_session_controller.h"
#include "sync/desktop_external_edit_store.h"
#include "sync/desktop_text_draft_store.h"
#include "sync/external_edit_controller.h"
#include "sync/external_edit_recovery_screen.h"
#include "sync/external_edit_screen.h"
#include "sync/external_edit_session.h"

namespace pelmar {
namespace {

// Reads the key from the current string table at call time.
QString localized(const char* key) {
    return AppStrings::current().text(QLatin1String(key));
}

}  // namespace

RemoteDocumentsScreen::RemoteDocumentsScreen(DesktopSessionController& controller, Options options,
                                             FileDialogs dialogs, QWidget* parent)
    : RemoteLibraryScreen(Kind::documents, controller, std::move(options), parent), m_dialogs(std::move(dialogs)) {
    setObjectName(QStringLiteral("remoteDocuments"));
    m_recovery = new QToolButton;
    m_recovery->setObjectName(QStringLiteral("recoverExternalEdits"));
    m_recovery->setIcon(style()->standardIcon(QStyle::SP_BrowserReload));
    m_recovery->setToolTip(localized("recoverExternalEdits"));
    m_recovery->setAutoRaise(true);
    connect(m_recovery, &QToolButton::clicked, this, [this] { openRecovery(); });
    // At the end of the title bar, as the other pages' actions are.
    if (auto* bar = findChild<QWidget*>(QStringLiteral("pageTopBar")); bar && bar->layout()) {
        bar->layout()->addWidget(m_recovery);
    }
}

// Every entry gets openAsText and download. An externalEdit entry gets externalEdit first, giving
// externalEdit, openAsText, download.
QList<RemoteDocumentsScreen::DocumentAction> RemoteDocumentsScreen::actionsFor(const RemoteEntry& entry) {
    QList<DocumentAction> actions;
    if (entry.previewAction == RemotePreviewAction::externalEdit) {
        actions.append(DocumentAction::externalEdit);
    }
    actions.append(DocumentAction::openAsText);
    actions.append(DocumentAction::download);
    return actions;
}

// Linear search by `folderPublicId` in which the first match wins. Null means no shared folder
// matches the root, and callers then fall back to their defaults.
const SharedFolder* RemoteDocumentsScreen::sharedFolder(const QString& rootId) const {
    for (const SharedFolder& folder : controller().sharedFolders()) {
        if (folder.folderPublicId == rootId) {
            return &folder;
        }
    }
    return nullptr;
}

QString RemoteDocumentsScreen::localDeviceName() const {
    // Falls back to the fixed name "Desktop" when the controller has no device id.
    return controller().deviceId().value_or(QStringLiteral("Desktop"));
}

void RemoteDocumentsScreen::refreshContent() {
    // Skips the rebuild only when the entries are unchanged and cards exist. An unchanged empty
    // list passes through and just clears the content again.
    if (entries() == m_shown && !m_cards.isEmpty()) {
        return;
    }
    m_shown = entries();
    // The pointers are reset before building. With `m_notice` null, `setNotice` leaves the old
    // label alone while the list is empty.
    m_cards.clear();
    m_notice = nullptr;
    if (m_shown.isEmpty()) {
        setContent(nullptr);
        return;
    }
    QScrollArea* scroll = nullptr;
    QVBoxLayout* column = newCardColumn(scroll);
    m_notice = new L10nText(m_noticeText);
    m_notice->setObjectName(QStringLiteral("documentsNotice"));
    m_notice->setStyleSheet(QStringLiteral("color: #D93025;"));
    m_notice->setVisible(!m_noticeText.isEmpty());
    column->addWidget(m_notice);
    // Device, root and transfers are read once here and copied into every drag closure. A drag
    // therefore uses the device and root shown when the cards were built, not when the drag
    // starts.
    QPointer<RemoteDocumentsScreen> self(this);
    RemoteFileTransfers* fileTransfers = transfers();
    const std::optional<QString> deviceId = device() ? std::optional(device()->devicePublicId) : std::nullopt;
    const std::optional<QString> rootId = root() ? std::optional(root()->id) : std::nullopt;
    for (int i = 0; i < m_shown.size(); ++i) {
        const RemoteEntry& entry = m_shown[i];
        const QIcon icon = style()->standardIcon(entry.previewAction == RemotePreviewAction::pdf
                                                     ? QStyle::SP_FileDialogDetailedView
                                                     : QStyle::SP_FileIcon);
        auto* card = new RemoteEntryCard(entry, icon);
        // Only the index is captured; `activate` and `act` bounds-check it against `m_shown`.
        connect(card, &RemoteEntryCard::activated, this, [self, i] {
            if (self) {
                self->activate(i);
            }
        });
        auto* menuButton = new QToolButton;
        menuButton->setObjectName(QStringLiteral("cardMenu"));
        menuButton->setText(QStringLiteral("⋮"));
        menuButton->setAutoRaise(true);
        menuButton->setPopupMode(QToolButton::InstantPopup);
        auto* menu = new QMenu(menuButton);
        for (const DocumentAction action : actionsFor(entry)) {
            // Any action other than externalEdit or openAsText maps to the "download" key.
            const char* key = action == DocumentAction::externalEdit ? "editInExternalApp"
                              : action == DocumentAction::openAsText ? "openAsText"
                                                                     : "download";
            menu->addAction(localized(key), this, [self, i, action] {
                if (self) {
                    self->act(i, action);
                }
            });
        }
        menuButton->setMenu(menu);
        if (auto* row = card->layout()) {
            row->addWidget(menuButton);
        }
        // The callback builds a list with a single remote drag item each time it is called.
        new NativeFileDraggable(card, [fileTransfers, deviceId, rootId, entry] {
            return QList<DragItem>{DragItem::remote(fileTransfers, deviceId, rootId, entry)};
        });
        column->addWidget(card);
        m_cards.append(card);
    }
    column->addStretch(1);
    setContent(scroll);
}

void RemoteDocumentsScreen::activate(int index) {
    // Nothing opens without a device or root, and indexes out of range are ignored.
    if (!device() || !root() || index < 0 || index >= m_shown.size()) {
        return;
    }
    const RemoteEntry entry = m_shown[index];
    const SharedFolder* folder = sharedFolder(root()->id);
    switch (entry.previewAction) {
        case RemotePreviewAction::textEdit:
            // The defaults differ when no shared folder matches: the text editor may edit, while
            // an external edit may not.
            openText(entry, folder ? folder->canEdit : true);
            return;
        case RemotePreviewAction::externalEdit:
            openExternalEdit(entry, folder ? folder->canEdit : false, nullptr);
            return;
        default:
            break;
    }
    // Every other preview action opens the document viewer. Download and print default to allowed
    // when no folder matches, and the download callback is attached only when downloading is
    // allowed.
    RemoteViewerRequest request = viewerRequestFor(RemoteViewerScreen::documentViewer, entry);
    request.canDownload = folder ? folder->canDownload : true;
    request.canPrint = folder ? folder->canPrint : true;
    if (request.canDownload) {
        QPointer<RemoteDocumentsScreen> self(this);
        // The `QPointer` makes the viewer's download button do nothing once this screen is gone.
        request.onDownload = [self, entry] {
            if (self) {
                self->download(entry);
            }
        };
    }
    openViewer(request);
}

void RemoteDocumentsScreen::act(int index, DocumentAction action) {
    if (index < 0 || index >= m_shown.size()) {
        return;
    }
    const RemoteEntry entry = m_shown[index];
    // Unlike `activate`, `act` does not require a device or root up front. The externalEdit case
    // checks the entry kind, device and root itself, and `openText` and `download` check them
    // inside.
    const SharedFolder* folder = root() ? sharedFolder(root()->id) : nullptr;
    switch (action) {
        case DocumentAction::externalEdit:
            if (entry.previewAction == RemotePreviewAction::externalEdit && device() && root()) {
                openExternalEdit(entry, folder ? folder->canEdit : false, nullptr);
            }
            return;
        case DocumentAction::openAsText:
            openText(entry, folder ? folder->canEdit : true);
            return;
        case DocumentAction::download:
            download(entry);
            return;
    }
}

void RemoteDocumentsScreen::openText(const RemoteEntry& entry, bool mayEdit) {
    const std::shared_ptr<SyncCoreBridge> bridge = controller().syncCore();
    if (!device() || !root() || !bridge) {
        return;
    }
    RemoteViewerRequest request = viewerRequestFor(RemoteViewerScreen::textEditor, entry);
    request.draftStore = std::make_shared<DesktopTextDraftStore>(bridge);
    request.canEdit = mayEdit;
    request.localDeviceName = localDeviceName();
    openViewer(request);
}

void RemoteDocumentsScreen::openExternalEdit(const RemoteEntry& entry, bool mayEdit,
                                             const ExternalEditSession* recovered) {
    // A recovered session supplies its own peer device and root, which may differ from those
    // shown. Otherwise the current device and root are used, and any missing value returns without
    // opening anything.
    const std::optional<QString> deviceId =
        recovered ? std::optional(recovered->peerDeviceId)
                  : (device() ? std::optional(device()->devicePublicId) : std::nullopt);
    const std::optional<QString> rootId =
        recovered ? std::optional(recovered->rootId) : (root() ? std::optional(root()->id) : std::nullopt);
    const std::shared_ptr<SyncCoreBridge> bridge = controller().syncCore();
    const PeerFiles service = peerService();
    // The external-edit peer is built from both media and transfers, so both must be present.
    if (!bridge || !service.media || !service.transfers || !deviceId || !rootId) {
        return;
    }
    ExternalEditController::Options options;
    options.editable = mayEdit;
    options.deviceId = localDeviceName();
    options.entry = entry;
    options.peer = ExternalEditPeer::of(service.media.get(), service.transfers.get());
    options.peerDeviceId = *deviceId;
    options.rootId = *rootId;
    if (recovered) {
        options.resume = *recovered;
    }
    options.store = std::make_shared<DesktopExternalEditStore>(bridge);
    openPage(new ExternalEditScreen(std::make_unique<ExternalEditController>(std::move(options))));
}

void RemoteDocumentsScreen::openRecovery() {
    const std::shared_ptr<SyncCoreBridge> bridge = controller().syncCore();
    if (!bridge) {
        return;
    }
    QPointer<RemoteDocumentsScreen> self(this);
    // Rebuilds a `RemoteEntry` from the saved session: `fileId` becomes the relative path,
    // `baseVersion` the hash and `modifiedAtMs` the modified time. Editing follows the shared
    // folder of the session's own root and is off when none matches.
    auto open = [self](ExternalEditSession session) -> QCoro::Task<> {
        if (!self) {
            co_return;
        }
        RemoteEntry entry;
        entry.relativePath = session.fileId;
        entry.name = session.fileName;
        entry.entryType = RemoteEntryType::file;
        entry.size = session.sizeBytes;
        entry.modifiedAt = Timestamp::fromQDateTime(QDateTime::fromMSecsSinceEpoch(session.modifiedAtMs));
        entry.mimeType = session.mimeType;
        entry.hash = session.baseVersion;
        entry.previewAction = RemotePreviewAction::externalEdit;
        const SharedFolder* folder = self->sharedFolder(session.rootId);
        self->openExternalEdit(entry, folder ? folder->canEdit : false, &session);
    };
    openPage(new ExternalEditRecoveryScreen(std::make_shared<DesktopExternalEditStore>(bridge), open));
}

QString RemoteDocumentsScreen::notice() const {
    return m_noticeText;
}

// The text is stored even without a label, and the next rebuild creates its label from this stored
// text.
void RemoteDocumentsScreen::setNotice(const QString& text) {
    m_noticeText = text;
    if (m_notice != nullptr) {
        m_notice->setSourceText(text);
        m_notice->setVisible(!text.isEmpty());
    }
}

// `self` is taken before the first wait. The method stops when the screen is gone after the save
// dialog, and again after the transfer.
QCoro::Task<> RemoteDocumentsScreen::download(RemoteEntry entry) {
    QPointer<RemoteDocumentsScreen> self(this);
    const PeerFiles service = peerService();
    if (!device() || !root() || !service.transfers || !m_dialogs.saveFile) {
        co_return;
    }
    // The ids are copied before waiting, so changing the shown device during the dialog does not
    // redirect the download.
    const QString deviceId = device()->devicePublicId;
    const QString rootId = root()->id;
    // The other device names the file: the proposal is one plain name in the folder the dialog shows.
    auto asking = m_dialogs.saveFile(this, safeProposedFileName(entry.name));
    const std::optional<QString> target = co_await std::move(asking);
    // A cancelled dialog, meaning no value or an empty path, ends quietly and leaves the notice
    // unchanged.
    if (!self || !target || target->isEmpty()) {
        co_return;
    }
    std::exception_ptr failure;
    try {
        auto downloading = service.transfers->download(entry, deviceId, rootId);
        // The whole file is downloaded to the cache first, and only then is the target checked.
        const QString cached = co_await std::move(downloading);
        const QString chosen = *target;
        // An existing target is refused rather than replaced. `QFileInfo::exists` follows links,
        // so `isSymLink` also catches a link whose target is missing.
        if (QFileInfo::exists(chosen) || QFileInfo(chosen).isSymLink()) {
            throw std::runtime_error("The selected destination already exists.");
        }
        auto copying = copyIntoPlaceOnWorker(cached, chosen);
        co_await std::move(copying);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) {
        co_return;
    }
    setNotice(failure ? p2pErrorText(failure) : QString());
}

}  // namespace pelmar

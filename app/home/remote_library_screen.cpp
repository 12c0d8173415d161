/*
 * A base page for browsing another device's library: a device selector and a shared-root selector,
 * a busy bar, an error line, and a stacked slot that shows either the subclass's content or a
 * centred empty text. On first show it refreshes the device list, selects the first online
 * provider, lists that provider's roots, selects the first root, lists the whole root and keeps
 * the entries the Kind accepts. Each selectDevice and selectRoot takes a new m_selection number,
 * and a listing that finishes after a newer choice drops its result. refresh() rebuilds every
 * widget from the state fields, swaps the upload drop region when the device or root has changed,
 * and asks the subclass for its content through refreshContent and hasContent. RemoteEntryCard is
 * the clickable row that subclasses put in their card columns.
 */
#include "home/remote_library_screen.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QProgressBar>
#include <QScrollArea>
#include <QStackedLayout>
#include <QVBoxLayout>

#include "home/native_file_drag_drop.h"
#include "home/p2p_remote_file_transfers.h"
#include "l10n/app_strings.h"
#include "l10n/l10n_text.h"
#include "files/remote_file_protocol.h"
#include "peer/p2p_errors.h"
#include "session/desktop_session_controller.h"

namespace pelmar {
namespace {

// Looks the key up in the string table that is current at the time of the call.
QString localized(const char* key) {
    return AppStrings::current().text(QLatin1String(key));
}

// The return after the switch covers values outside the four named enumerators.
const char* titleKey(RemoteLibraryScreen::Kind kind) {
    switch (kind) {
        case RemoteLibraryScreen::Kind::photos:
            return "remoteLibrary";
        case RemoteLibraryScreen::Kind::videos:
            return "remoteVideos";
        case RemoteLibraryScreen::Kind::music:
            return "remoteMusic";
        case RemoteLibraryScreen::Kind::documents:
            return "remoteDocuments";
    }
    return "remoteLibrary";
}

const char* emptyKey(RemoteLibraryScreen::Kind kind) {
    switch (kind) {
        case RemoteLibraryScreen::Kind::photos:
            return "noRemotePhotos";
        case RemoteLibraryScreen::Kind::videos:
            return "noRemoteVideos";
        case RemoteLibraryScreen::Kind::music:
            return "noRemoteMusic";
        case RemoteLibraryScreen::Kind::documents:
            return "noRemoteDocuments";
    }
    return "noRemotePhotos";
}

// Puts the label above the field with no margins and a 4-pixel gap; the returned host has no
// parent until the caller adds it to a layout.
QWidget* labelled(const QString& label, QWidget* field) {
    auto* host = new QWidget;
    auto* column = new QVBoxLayout(host);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    column->addWidget(new QLabel(label));
    column->addWidget(field);
    return host;
}

}  // namespace

// m_column is never added to m_bodyLayout here; rebindDropRegion hands it to each drop region it
// makes, and it is the region that goes into the body layout.
RemoteLibraryScreen::RemoteLibraryScreen(Kind kind, DesktopSessionController& controller, Options options,
                                         QWidget* parent)
    : DesktopPageScaffold(localized(titleKey(kind)), new QWidget, {}, nullptr, QMargins(24, 20, 24, 24), parent),
      m_kind(kind),
      m_controller(controller),
      m_options(std::move(options)) {
    setObjectName(QStringLiteral("remoteLibrary"));
    // The transfers callback holds a guarded pointer rather than the reference, so it yields an
    // empty PeerFiles once the controller is destroyed.
    QPointer<DesktopSessionController> source(&controller);
    m_transfers =
        std::make_shared<P2pRemoteFileTransfers>([source]() -> PeerFiles {
            return source ? sessionPeerFiles(*source) : PeerFiles();
        });

    m_bodyLayout = new QVBoxLayout(body());
    m_bodyLayout->setContentsMargins(0, 0, 0, 0);
    m_column = new QWidget;
    auto* column = new QVBoxLayout(m_column);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);

    auto* selectors = new QWidget;
    auto* selectorRow = new QHBoxLayout(selectors);
    selectorRow->setContentsMargins(0, 0, 0, 0);
    m_deviceSelector = new QComboBox;
    m_deviceSelector->setObjectName(QStringLiteral("deviceSelector"));
    m_rootSelector = new QComboBox;
    m_rootSelector->setObjectName(QStringLiteral("rootSelector"));
    selectorRow->addWidget(labelled(localized("fileProviderDevice"), m_deviceSelector), 1);
    selectorRow->addWidget(labelled(localized("sharedRoot"), m_rootSelector), 1);
    // Each item's data holds the device or root id, and the choice is resolved by that id, not by
    // the row index.
    connect(m_deviceSelector, &QComboBox::activated, this,
            [this](int index) { chooseDevice(m_deviceSelector->itemData(index).toString()); });
    connect(m_rootSelector, &QComboBox::activated, this,
            [this](int index) { chooseRoot(m_rootSelector->itemData(index).toString()); });
    column->addWidget(new DesktopSurfaceCard(selectors, QMargins(16, 12, 16, 12)));

    m_progress = new QProgressBar;
    m_progress->setObjectName(QStringLiteral("libraryProgress"));
    // A range of 0 to 0 makes the bar an indeterminate busy indicator.
    m_progress->setRange(0, 0);
    m_progress->setTextVisible(false);
    m_progress->setFixedHeight(4);
    column->addWidget(m_progress);
    m_errorLine = new L10nText;
    m_errorLine->setObjectName(QStringLiteral("libraryError"));
    m_errorLine->setStyleSheet(QStringLiteral("color: #D93025;"));
    column->addWidget(m_errorLine);

    auto* slot = new QWidget;
    // The empty text is the stack's first page and stays there; setContent adds or removes the
    // single content page beside it.
    m_contentSlot = new QStackedLayout(slot);
    m_empty = new L10nText;
    m_empty->setObjectName(QStringLiteral("libraryEmpty"));
    m_empty->setAlignment(Qt::AlignCenter);
    m_contentSlot->addWidget(m_empty);
    column->addWidget(slot, 1);
    // The library's own content is filled in once it is shown (a constructor cannot reach it).
    rebindDropRegion();
}

RemoteLibraryScreen::~RemoteLibraryScreen() = default;

// Keeps the controller's order and drops web sessions and this device; while this device's id is
// still unknown, no device is dropped by id.
QList<CloudDevice> RemoteLibraryScreen::providers() const {
    QList<CloudDevice> found;
    const std::optional<QString>& self = m_controller.deviceId();
    for (const CloudDevice& device : m_controller.devices()) {
        if (device.platform != QLatin1String("web") && (!self || device.devicePublicId != *self)) {
            found.append(device);
        }
    }
    return found;
}

// Read again on every call, so a peer service that starts or stops later is picked up.
PeerFiles RemoteLibraryScreen::peerService() const {
    return sessionPeerFiles(m_controller);
}

RemoteFileTransfers* RemoteLibraryScreen::transfers() const {
    return m_transfers.get();
}

// Videos keep every entry, directories and photos included; RemoteMediaListScreen::items narrows
// them later. For documents, a file whose action is pdf is kept, but a directory whose action is
// download is not.
bool RemoteLibraryScreen::keeps(Kind kind, const RemoteEntry& entry) {
    switch (kind) {
        case Kind::photos:
            return entry.previewAction == RemotePreviewAction::photo ||
                   entry.previewAction == RemotePreviewAction::video;
        case Kind::videos:
            return true;
        case Kind::music:
            return entry.previewAction == RemotePreviewAction::audio;
        case Kind::documents:
            switch (entry.previewAction) {
                case RemotePreviewAction::pdf:
                case RemotePreviewAction::document:
                case RemotePreviewAction::externalEdit:
                case RemotePreviewAction::textEdit:
                case RemotePreviewAction::download:
                    return !entry.isDirectory();
                default:
                    return false;
            }
    }
    return false;
}

// m_started makes the loading run only once per screen, on the first show; refresh runs first so
// the selectors and busy bar appear before any network reply. The initialize task is not awaited
// here.
void RemoteLibraryScreen::showEvent(QShowEvent* event) {
    DesktopPageScaffold::showEvent(event);
    if (!m_started) {
        m_started = true;
        refresh();
        initialize();
    }
}

QCoro::Task<> RemoteLibraryScreen::initialize() {
    // The screen can be destroyed while the device refresh is pending; self is checked before any
    // member is touched again.
    QPointer<RemoteLibraryScreen> self(this);
    std::exception_ptr failure;
    try {
        // The exception is only saved inside the handler and handled after the self check, because
        // the members must not be written on a destroyed screen.
        auto refreshing = m_controller.refreshDevices();
        co_await std::move(refreshing);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) {
        co_return;
    }
    if (failure) {
        // Nothing can be chosen without the device list: say why instead of loading for ever.
        m_loading = false;
        m_error = p2pErrorText(failure);
        refresh();
        co_return;
    }
    // Takes the first online provider in list order and skips offline ones; if none is online,
    // loading stops and refresh shows the empty text.
    for (const CloudDevice& device : providers()) {
        if (device.isOnline()) {
            auto selecting = selectDevice(device);
            co_await std::move(selecting);
            co_return;
        }
    }
    if (self) {
        m_loading = false;
        refresh();
    }
}

QCoro::Task<> RemoteLibraryScreen::selectDevice(CloudDevice device) {
    QPointer<RemoteLibraryScreen> self(this);
    // This number replaces any earlier one, so a root or entry listing still pending from a
    // previous choice drops its result.
    const quint64 selection = ++m_selection;
    m_device = device;
    m_loading = true;
    m_error.reset();
    // Only the photo library clears the previous device's roots and entries at once; the other
    // libraries keep showing them until the new listing arrives.
    if (m_kind == Kind::photos) {
        m_roots.clear();
        m_root.reset();
        m_entries.clear();
    }
    refresh();
    try {
        const PeerFiles service = peerService();
        // Throwing routes a missing peer service through the same catch block, which shows it as
        // the error line.
        if (!service.requests) {
            throw P2pException(QStringLiteral("peer_service_not_running"), localized("peerServiceNotRunning"));
        }
        auto listing = service.requests->listRoots(device.devicePublicId);
        const QList<RemoteRoot> roots = co_await std::move(listing);
        if (!self || selection != m_selection) {
            co_return;  // a newer choice has taken over
        }
        m_roots = roots;
        // The first root is chosen automatically. selectRoot takes a newer selection number, so
        // this call's own ending is skipped; with no roots, loading stops and no root is chosen.
        if (!roots.isEmpty()) {
            auto selecting = selectRoot(roots.first());
            co_await std::move(selecting);
            co_return;
        }
    } catch (...) {
        // A failed listing writes its error only while its selection is still the newest.
        if (self && selection == m_selection) {
            m_error = p2pErrorText(std::current_exception());
        }
    }
    if (self && selection == m_selection) {
        m_loading = false;
        refresh();
    }
}

QCoro::Task<> RemoteLibraryScreen::selectRoot(RemoteRoot root) {
    QPointer<RemoteLibraryScreen> self(this);
    // The bump also supersedes the selectDevice call that may have started this call; that caller
    // simply returns after awaiting it.
    const quint64 selection = ++m_selection;
    m_root = root;
    m_loading = true;
    // Other libraries clear the previous error on a root change; the music library keeps it until
    // selectDevice clears it or a new error replaces it.
    if (m_kind != Kind::music) {
        m_error.reset();
    }
    refresh();
    try {
        const PeerFiles service = peerService();
        if (!service.requests || !m_device) {
            throw P2pException(QStringLiteral("peer_service_not_running"), localized("peerServiceNotRunning"));
        }
        // The listing starts at the root's top (empty path); the loop below then keeps only what
        // keeps() accepts for this Kind.
        auto listing = service.requests->listEntries(QString(), m_device->devicePublicId, true, root.id);
        const QList<RemoteEntry> listed = co_await std::move(listing);
        if (!self || selection != m_selection) {
            co_return;
        }
        // For example, in a music library, a listing of song.mp3 (audio), cover.jpg (photo) and a
        // folder keeps only song.mp3.
        QList<RemoteEntry> kept;
        for (const RemoteEntry& entry : listed) {
            if (keeps(m_kind, entry)) {
                kept.append(entry);
            }
        }
        // On failure m_entries keeps its previous contents and only the error changes.
        m_entries = kept;
    } catch (...) {
        if (self && selection == m_selection) {
            m_error = p2pErrorText(std::current_exception());
        }
    }
    if (self && selection == m_selection) {
        m_loading = false;
        refresh();
    }
}

// Searches the current providers; an id that is no longer offered does nothing. The returned task
// is discarded.
void RemoteLibraryScreen::chooseDevice(const QString& devicePublicId) {
    for (const CloudDevice& device : providers()) {
        if (device.devicePublicId == devicePublicId) {
            selectDevice(device);
            return;
        }
    }
}

// Matches against the roots of the current device only.
void RemoteLibraryScreen::chooseRoot(const QString& rootId) {
    for (const RemoteRoot& root : m_roots) {
        if (root.id == rootId) {
            selectRoot(root);
            return;
        }
    }
}

// Returns the untranslated source text of the empty label, or an empty string while the content
// page is the current one.
QString RemoteLibraryScreen::emptyText() const {
    return m_contentSlot->currentWidget() == m_empty ? m_empty->sourceText() : QString();
}

// Giving the same widget again does nothing, and nullptr leaves only the empty page. The old
// content is removed from the stack and deleted later, so it is not destroyed while its own events
// are still on the stack.
void RemoteLibraryScreen::setContent(QWidget* content) {
    if (m_content == content) {
        return;
    }
    if (m_content != nullptr) {
        m_contentSlot->removeWidget(m_content);
        m_content->deleteLater();
    }
    m_content = content;
    if (content != nullptr) {
        m_contentSlot->addWidget(content);
    }
}

// m_device and m_root are dereferenced unchecked; the callers shown check both before calling.
RemoteViewerRequest RemoteLibraryScreen::viewerRequestFor(RemoteViewerScreen screen,
                                                          const RemoteEntry& entry) const {
    RemoteViewerRequest request;
    request.screen = screen;
    request.peer = peerService();
    request.providerDeviceId = m_device->devicePublicId;
    request.rootId = m_root->id;
    request.entry = entry;
    return request;
}

// The scroll area has no parent until the caller passes it to setContent.
QVBoxLayout* RemoteLibraryScreen::newCardColumn(QScrollArea*& scroll) const {
    scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("libraryCards"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* host = new QWidget;
    auto* column = new QVBoxLayout(host);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    // The layout is in place before the host goes in, so the cards added later show.
    scroll->setWidget(host);
    return column;
}

// The signal blockers keep clear, addItem and setCurrentIndex from notifying listeners while the
// selectors are rebuilt.
void RemoteLibraryScreen::refresh() {
    const QList<CloudDevice> devices = providers();
    const QSignalBlocker deviceBlocker(m_deviceSelector);
    m_deviceSelector->clear();
    for (const CloudDevice& device : devices) {
        QString text = device.displayName;
        // Only the photo library adds the online or offline marker to device names.
        if (m_kind == Kind::photos) {
            text += QStringLiteral(" (") + localized(device.isOnline() ? "online" : "offline") + u')';
        }
        m_deviceSelector->addItem(text, device.devicePublicId);
    }
    // findData gives -1 when the chosen device is no longer among the providers, which leaves the
    // selector blank.
    m_deviceSelector->setCurrentIndex(m_device ? m_deviceSelector->findData(m_device->devicePublicId) : -1);
    const QSignalBlocker rootBlocker(m_rootSelector);
    m_rootSelector->clear();
    for (const RemoteRoot& root : m_roots) {
        m_rootSelector->addItem(root.name, root.id);
    }
    m_rootSelector->setCurrentIndex(m_root ? m_rootSelector->findData(m_root->id) : -1);

    m_progress->setVisible(m_loading);
    m_errorLine->setSourceText(m_error.value_or(QString()));
    m_errorLine->setVisible(m_error.has_value());
    // The drop region is rebound before the content refresh, so it already targets the chosen
    // device and root.
    rebindDropRegion();
    refreshContent();
    // Content shows only when the subclass has some and a content widget exists. For example, a
    // photo library that has entries but has built no grid still shows the empty text.
    if (hasContent() && m_content != nullptr) {
        m_contentSlot->setCurrentWidget(m_content);
    } else {
        // With no providers at all, the text says so; otherwise it is the Kind's own empty text.
        m_empty->setSourceText(localized(devices.isEmpty() ? "noProviderDevices" : emptyKey(m_kind)));
        m_contentSlot->setCurrentWidget(m_empty);
    }
}

void RemoteLibraryScreen::rebindDropRegion() {
    // The region uploads into the device and root it was made for: a new choice makes a new one
    // around the same page.
    const std::optional<QString> deviceId =
        m_device ? std::optional<QString>(m_device->devicePublicId) : std::nullopt;
    const std::optional<QString> rootId = m_root ? std::optional<QString>(m_root->id) : std::nullopt;
    // "No device" and "no root" are both stored as an empty string. A refresh that keeps the same
    // pair returns here, while switching from one root to another makes a new region.
    if (m_dropRegion != nullptr && m_dropRegion->property("boundDevice").toString() == deviceId.value_or(QString()) &&
        m_dropRegion->property("boundRoot").toString() == rootId.value_or(QString())) {
        return;
    }
    QPointer<RemoteLibraryScreen> self(this);
    // The first callback lists again whatever root is current when it fires, not the root bound
    // here; the second shows its message in the error line.
    auto* region = new RemoteUploadDropRegion(
        m_transfers.get(), deviceId, rootId, QString(), localized("dropFilesHere"), m_column,
        [self] {
            if (self && self->m_root) {
                self->selectRoot(*self->m_root);
            }
        },
        [self](QString message) {
            if (self) {
                self->m_error = message;
                self->refresh();
            }
        },
        true);
    region->setObjectName(QStringLiteral("libraryDropRegion"));
    region->setProperty("boundDevice", deviceId.value_or(QString()));
    region->setProperty("boundRoot", rootId.value_or(QString()));
    // The new region goes into the layout before the old one is hidden and queued for deletion, so
    // the page never has no drop region.
    m_bodyLayout->addWidget(region);
    if (m_dropRegion != nullptr) {
        m_dropRegion->hide();
        m_dropRegion->deleteLater();
    }
    m_dropRegion = region;
}

// A null page is ignored; without a host openPage, the page becomes its own window and deletes
// itself when closed.
void RemoteLibraryScreen::openPage(QWidget* page) {
    if (page == nullptr) {
        return;
    }
    if (m_options.openPage) {
        m_options.openPage(page);
    } else {
        page->setAttribute(Qt::WA_DeleteOnClose);
        page->show();
    }
}

// A host openViewer takes over completely; otherwise the viewer map builds the page, and a null
// result is ignored by openPage.
void RemoteLibraryScreen::openViewer(const RemoteViewerRequest& request) {
    if (m_options.openViewer) {
        m_options.openViewer(request);
        return;
    }
    openPage(RemoteViewerMap::instance().build(request));
}

// ------------------------------------------------------------------ cards

RemoteEntryCard::RemoteEntryCard(const RemoteEntry& entry, const QIcon& icon, QWidget* parent)
    : QFrame(parent), m_entry(entry) {
    setObjectName(QStringLiteral("remoteEntryCard"));
    setCursor(Qt::PointingHandCursor);
    // The selector names the card's object name, so only the frame gets the white rounded border,
    // not its child labels.
    setStyleSheet(QStringLiteral("#remoteEntryCard { background: white; border: 1px solid #E0E3E7; "
                                 "border-radius: 10px; }"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 10, 14, 10);
    auto* symbol = new QLabel;
    symbol->setPixmap(icon.pixmap(28, 28));
    row->addWidget(symbol);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* name = new QLabel(entry.name);
    name->setObjectName(QStringLiteral("cardTitle"));
    // Plain text format makes a name or path that looks like markup show literally.
    name->setTextFormat(Qt::PlainText);
    QFont bold = name->font();
    bold.setBold(true);
    name->setFont(bold);
    auto* path = new QLabel(entry.relativePath);
    path->setObjectName(QStringLiteral("cardSubtitle"));
    path->setTextFormat(Qt::PlainText);
    path->setStyleSheet(QStringLiteral("color: #5F6368;"));
    texts->addWidget(name);
    texts->addWidget(path);
    row->addLayout(texts, 1);
}

void RemoteEntryCard::mouseReleaseEvent(QMouseEvent* event) {
    // Activation needs a left-button release inside the card, so a press dragged off the card does
    // not open it; the base handler still runs in every case.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
        emit activated();
    }
    QFrame::mouseReleaseEvent(event);
}

}  // namespace pelmar

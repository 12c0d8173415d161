/*
 * Builds and drives the home window: a stack of pages whose bottom page holds a sidebar and a
 * workspace, with other screens pushed above it and popped off again. refresh is the central
 * redraw: it brings the sidebar, header and banner in line with the state fields (section, roots,
 * selected root, loading and adding flags, error text), then rebuildBody picks and builds the
 * workspace body. Asynchronous tasks such as loadRoots, addFolder, refreshWorkspace, openTrash and
 * the sharing tasks change that state and then call refresh. Each guards itself with a QPointer,
 * because the screen may be destroyed while it awaits. Two timers poll: one for the connection
 * line, one that follows the sync core's folder figures.
 */
#include "home/desktop_home_screen.h"

#include <QCoroSignal>
#include <QDialog>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QHostInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include "api/shared_folder.h"
#include "bridge/sync_core_bridge.h"
#include "common/signal_wait.h"
#include "home/desktop_dashboard.h"
#include "home/desktop_dashboard_layouts.h"
#include "home/sharing_pages.h"
#include "sharing/share_center_controller.h"
#include "home/desktop_home_parts.h"
#include "home/desktop_local_file_grid.h"
#include "home/desktop_remote_photo_screen.h"
#include "home/device_names.h"
#include "viewers/photo_viewer_screen.h"
#include "home/native_file_drag_drop.h"
#include "home/native_file_transfer.h"
#include "l10n/app_locale_controller.h"
#include "l10n/app_strings.h"
#include "l10n/counted_text.h"
#include "session/desktop_session_controller.h"
#include "widgets/dialog_answer.h"
#include "widgets/page_frame.h"
#include "widgets/progress_spinner.h"
#include "widgets/dialog_folders.h"

namespace pelmar {

using home_parts::english;
using home_parts::failureOf;
using home_parts::failureText;
using home_parts::localized;
using home_parts::normalized;
using home_parts::standardIcon;

namespace {

constexpr int kSidebarWidth = 242;
// How often the folder figures are read again from the sync core while the window shows them.
constexpr std::chrono::milliseconds kRootsFollowInterval{1500};

// The system's folder picker, window-modal, answered without blocking the event loop.
QCoro::Task<std::optional<QString>> systemFolderPicker(QWidget* window, QString title) {
    // A QPointer is used because WA_DeleteOnClose deletes the dialog once it closes; the pointer
    // then turns null instead of dangling.
    QPointer<QFileDialog> dialog = new QFileDialog(window, title);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly);
    startDialogInUserFolders(dialog, DialogFolder::pickFolder);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    // Read when accepted: the dialog deletes itself on close.
    auto chosen = std::make_shared<QStringList>();
    QObject::connect(dialog, &QFileDialog::accepted, dialog,
                     [dialog, chosen] { *chosen = dialog->selectedFiles(); });
    auto answering = dialogResult(dialog.data());
    const int result = co_await std::move(answering);
    // A cancelled dialog, or an accepted one with no selection, gives std::nullopt; otherwise the
    // first selected path is returned.
    if (result != QDialog::Accepted || chosen->isEmpty()) {
        co_return std::nullopt;
    }
    co_return chosen->first();
}

// Fills the options the caller left unset with the defaults. The constructor and addFolder then
// call supportFolder and pickFolder without checking them.
DesktopHomeScreen::Options completed(DesktopHomeScreen::Options options) {
    if (!options.supportFolder) {
        options.supportFolder = &AppLocaleController::applicationSupportFolder;
    }
    if (!options.pickFolder) {
        options.pickFolder = &systemFolderPicker;
    }
    return options;
}

// How a sidebar entry reacts to a click. divider and space only shape the list and get no button,
// which is why their items carry a null key.
enum class EntryAction { section, sharing, trash, screen, devices, divider, space };

// section matters only for section entries. screen is opened by screen, sharing and devices
// entries, and refresh also checks it to enable the sharing entry and the mobile-backup section
// entry. Entries that use neither field keep the defaults.
struct SidebarItem {
    EntryAction action;
    const char* key;
    QStyle::StandardPixmap icon;
    DesktopSection section = DesktopSection::folders;
    DesktopScreen screen = DesktopScreen::appSettings;
};

// The sidebar from top to bottom.
const SidebarItem kSidebar[] = {
    {EntryAction::section, "myFolders", QStyle::SP_DirIcon, DesktopSection::folders},
    {EntryAction::section, "sharedFolders", QStyle::SP_DirLinkIcon, DesktopSection::shared},
    {EntryAction::section, "mobileBackup", QStyle::SP_DriveFDIcon, DesktopSection::mobileBackup,
     DesktopScreen::mobileBackup},
    {EntryAction::sharing, "p2pLinks", QStyle::SP_DriveNetIcon, {}, DesktopScreen::shareCenter},
    {EntryAction::trash, "trash", QStyle::SP_TrashIcon},
    {EntryAction::divider, nullptr, {}},
    {EntryAction::screen, "photos", QStyle::SP_FileDialogContentsView, {}, DesktopScreen::remotePhotos},
    {EntryAction::screen, "music", QStyle::SP_MediaVolume, {}, DesktopScreen::remoteMusic},
    {EntryAction::screen, "videos", QStyle::SP_MediaPlay, {}, DesktopScreen::remoteVideos},
    {EntryAction::screen, "documents", QStyle::SP_FileIcon, {}, DesktopScreen::remoteDocuments},
    {EntryAction::devices, "devices", QStyle::SP_ComputerIcon, {}, DesktopScreen::deviceSecurity},
    {EntryAction::screen, "nasStatus", QStyle::SP_DriveHDIcon, {}, DesktopScreen::nasStatus},
    {EntryAction::space, nullptr, {}},
    {EntryAction::screen, "settings", QStyle::SP_FileDialogDetailedView, {}, DesktopScreen::appSettings},
};

}  // namespace

// Pairs a static sidebar item with the button built for it. item points into kSidebar, whose
// static storage outlives the screen.
struct DesktopHomeScreen::SidebarEntry {
    const SidebarItem* item;
    QPushButton* button;
};

// Delegates with empty Options, which completed then fills with the defaults.
DesktopHomeScreen::DesktopHomeScreen(DesktopSessionController& controller, QWidget* parent)
    : DesktopHomeScreen(controller, Options{}, parent) {}

DesktopHomeScreen::DesktopHomeScreen(DesktopSessionController& controller, Options options, QWidget* parent)
    : QWidget(parent),
      m_controller(controller),
      m_options(completed(std::move(options))),
      m_recentStore(m_options.supportFolder) {
    setObjectName(QStringLiteral("desktopHomeScreen"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    // Index 0 of the stack is the main page built below; openPageCount and closeTopPage count
    // every page above it.
    m_pages = new QStackedWidget;
    outer->addWidget(m_pages);

    auto* main = new QWidget;
    auto* row = new QHBoxLayout(main);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    m_pages->addWidget(main);

    auto* sidebar = new QWidget;
    sidebar->setObjectName(QStringLiteral("homeSidebar"));
    sidebar->setFixedWidth(kSidebarWidth);
    auto* sidebarColumn = new QVBoxLayout(sidebar);
    sidebarColumn->setContentsMargins(16, 18, 12, 14);
    // buildSidebar creates m_statusDot and m_statusText. refreshStatus writes to them, and the
    // refresh at the end of the constructor reaches it, so the sidebar must be built first.
    buildSidebar(sidebarColumn);
    row->addWidget(sidebar);
    auto* divider = new QFrame;
    divider->setFrameShape(QFrame::VLine);
    divider->setFrameShadow(QFrame::Plain);
    row->addWidget(divider);

    m_workspace = new QWidget;
    m_workspace->setObjectName(QStringLiteral("homeWorkspace"));
    auto* workspaceColumn = new QVBoxLayout(m_workspace);
    workspaceColumn->setContentsMargins(28, 22, 28, 22);
    workspaceColumn->setSpacing(14);
    row->addWidget(m_workspace, 1);

    m_header = new QWidget;
    auto* headerRow = new QHBoxLayout(m_header);
    headerRow->setContentsMargins(0, 0, 0, 0);
    m_title = new QLabel;
    m_title->setObjectName(QStringLiteral("workspaceTitle"));
    QFont titleFont = m_title->font();
    titleFont.setPixelSize(24);
    titleFont.setWeight(QFont::ExtraBold);
    m_title->setFont(titleFont);
    headerRow->addWidget(m_title, 1);
    m_refresh = new QToolButton;
    m_refresh->setObjectName(QStringLiteral("workspaceRefresh"));
    m_refresh->setIcon(standardIcon(QStyle::SP_BrowserReload));
    m_refresh->setAutoRaise(true);
    connect(m_refresh, &QToolButton::clicked, this, [this] { refreshWorkspace(); });
    headerRow->addWidget(m_refresh);
    m_addFolder = new QPushButton;
    m_addFolder->setObjectName(QStringLiteral("workspaceAddFolder"));
    m_addFolder->setIcon(standardIcon(QStyle::SP_FileDialogNewFolder));
    connect(m_addFolder, &QPushButton::clicked, this, [this] { addFolder(); });
    // Its layout is emptied and refilled with a fresh folder picker on every refresh.
    m_rootPickerHolder = new QWidget;
    auto* pickerRow = new QHBoxLayout(m_rootPickerHolder);
    pickerRow->setContentsMargins(0, 0, 0, 0);
    headerRow->addWidget(m_rootPickerHolder);
    // Kept hidden here; refresh shows it only in the folders section while m_addingFolder is set.
    m_addingSpinner = new ProgressSpinner(16);
    m_addingSpinner->hide();
    headerRow->addWidget(m_addingSpinner);
    headerRow->addWidget(m_addFolder);
    workspaceColumn->addWidget(m_header);

    // Shown by refresh only when error text is set and the body is not one of the inline bodies
    // that draw their own banner.
    m_banner = new QWidget;
    m_banner->setObjectName(QStringLiteral("errorBanner"));
    m_banner->setAttribute(Qt::WA_StyledBackground);
    m_banner->setStyleSheet(QStringLiteral("#errorBanner { background: #FDECEC; border-radius: 10px; }"));
    auto* bannerRow = new QHBoxLayout(m_banner);
    auto* bannerIcon = new QLabel;
    bannerIcon->setPixmap(standardIcon(QStyle::SP_MessageBoxCritical).pixmap(18, 18));
    bannerRow->addWidget(bannerIcon);
    m_bannerText = new QLabel;
    m_bannerText->setObjectName(QStringLiteral("errorBannerText"));
    m_bannerText->setTextFormat(Qt::PlainText);
    m_bannerText->setWordWrap(true);
    bannerRow->addWidget(m_bannerText, 1);
    auto* bannerClose = new QToolButton;
    bannerClose->setObjectName(QStringLiteral("errorBannerClose"));
    bannerClose->setIcon(standardIcon(QStyle::SP_DialogCloseButton));
    bannerClose->setAutoRaise(true);
    connect(bannerClose, &QToolButton::clicked, this, [this] { setErrorText(std::nullopt); });
    bannerRow->addWidget(bannerClose);
    workspaceColumn->addWidget(m_banner);

    // The workspace body is swapped in and out of this layout by rebuildBody.
    m_bodyHolder = new QVBoxLayout;
    workspaceColumn->addLayout(m_bodyHolder, 1);

    // Any change of the session (devices, shared folders, peer service) goes through the full
    // refresh.
    connect(&m_controller, &DesktopSessionController::changed, this, &DesktopHomeScreen::refresh);
    // The controller tells when signalling registers or drops; the line also looks again every
    // second, so a peer service that does not report a change is still shown right.
    m_statusTimer.setInterval(1000);
    connect(&m_statusTimer, &QTimer::timeout, this, &DesktopHomeScreen::refreshStatus);
    m_statusTimer.start();
    // followRoots itself returns early unless the folders section is showing and no load is
    // running, so the timer can run the whole time.
    m_rootsTimer.setInterval(kRootsFollowInterval);
    connect(&m_rootsTimer, &QTimer::timeout, this, &DesktopHomeScreen::followRoots);
    m_rootsTimer.start();
    // The first refresh draws with empty roots. loadRoots is started without being awaited, and
    // its result arrives through a later refresh.
    refresh();
    loadRoots();
}

DesktopHomeScreen::~DesktopHomeScreen() = default;

void DesktopHomeScreen::buildSidebar(QVBoxLayout* column) {
    column->setSpacing(10);
    column->addWidget(new PelmarBrandTitle(34, 20));

    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    // The vertical bar is always on, so the entries keep the same width whether or not the list
    // scrolls.
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* list = new QWidget;
    list->setObjectName(QStringLiteral("sidebarEntries"));
    auto* entries = new QVBoxLayout(list);
    entries->setContentsMargins(0, 6, 4, 6);
    entries->setSpacing(2);
    for (const SidebarItem& item : kSidebar) {
        if (item.action == EntryAction::divider) {
            auto* line = new QFrame;
            line->setFrameShape(QFrame::HLine);
            line->setFrameShadow(QFrame::Plain);
            entries->addWidget(line);
            continue;
        }
        if (item.action == EntryAction::space) {
            // Pushes Settings to the bottom when the window is tall enough.
            entries->addStretch(1);
            continue;
        }
        auto* button = new QPushButton;
        // Object names follow the item keys, for example sidebar_trash.
        button->setObjectName(QStringLiteral("sidebar_%1").arg(QLatin1String(item.key)));
        button->setIcon(standardIcon(item.icon));
        button->setFlat(true);
        button->setMinimumHeight(38);
        button->setCursor(Qt::PointingHandCursor);
        button->setStyleSheet(
            QStringLiteral("QPushButton { text-align: left; padding-left: 12px; border: none; border-left: "
                           "3px solid transparent; "
                           "border-radius: 8px; }"
                           "QPushButton[selected=\"true\"] { background: #E6EEFC; border-left: 3px solid "
                           "#2864D9; font-weight: bold; }"
                           // An entry whose screen is not there yet.
                           "QPushButton:disabled { color: #A0A6B1; }"));
        // The entry is kept so that refresh can retranslate the button, mark the selected section
        // and enable or disable it.
        m_entries.append(new SidebarEntry{&item, button});
        // Capturing item by reference is fine because it refers into the static kSidebar array.
        // The switch routes the click by the item's action.
        connect(button, &QPushButton::clicked, this, [this, &item] {
            switch (item.action) {
                case EntryAction::section:
                    selectSection(item.section);
                    break;
                case EntryAction::sharing:
                    openSharing();
                    break;
                case EntryAction::screen:
                    openScreen(item.screen);
                    break;
                case EntryAction::trash:
                    openTrash();
                    break;
                case EntryAction::devices:
                    openDevices();
                    break;
                case EntryAction::divider:
                case EntryAction::space:
                    break;
            }
        });
        entries->addWidget(button);
    }
    scroll->setWidget(list);
    column->addWidget(scroll, 1);

    // The connection line under the list; refreshStatus fills its dot and text.
    auto* status = new QWidget;
    auto* statusRow = new QHBoxLayout(status);
    statusRow->setContentsMargins(8, 4, 0, 0);
    m_statusDot = new QLabel;
    m_statusDot->setObjectName(QStringLiteral("connectionDot"));
    m_statusDot->setFixedSize(10, 10);
    statusRow->addWidget(m_statusDot);
    m_statusText = new QLabel;
    m_statusText->setObjectName(QStringLiteral("connectionStatus"));
    statusRow->addWidget(m_statusText, 1);
    column->addWidget(status);
}

// The number of pages pushed above the main page; 0 means only the main page shows.
int DesktopHomeScreen::openPageCount() const {
    return m_pages->count() - 1;
}

// Pushes a page on top of the stack and records its closer at the same position in m_pageClosers,
// so both lists grow and shrink together. Each back or close handler acts only while its page is
// the current one, so a signal from a page no longer on top does not pop another page.
void DesktopHomeScreen::open(QWidget* page, std::function<void()> onClosed) {
    // The page's own frame, or the frame a page wraps itself in (the share centre), carries the back button.
    auto* scaffold = qobject_cast<DesktopPageScaffold*>(page);
    if (scaffold == nullptr) {
        // Only direct children are searched, so a frame nested deeper inside the page does not
        // take over the back button.
        scaffold = page->findChild<DesktopPageScaffold*>(QString(), Qt::FindDirectChildrenOnly);
    }
    if (scaffold != nullptr) {
        scaffold->setBackVisible(true);
        connect(scaffold, &DesktopPageScaffold::backRequested, this, [this, page] {
            if (m_pages->currentWidget() == page) {
                closeTopPage();
            }
        });
    }
    if (auto* photo = qobject_cast<DesktopRemotePhotoScreen*>(page)) {
        connect(photo, &DesktopRemotePhotoScreen::closeRequested, this, [this, photo] {
            if (m_pages->currentWidget() == photo) {
                closeTopPage();
            }
        });
    }
    if (auto* viewer = qobject_cast<PhotoViewerScreen*>(page)) {
        connect(viewer, &PhotoViewerScreen::closeRequested, this, [this, viewer] {
            if (m_pages->currentWidget() == viewer) {
                closeTopPage();
            }
        });
    }
    m_pages->addWidget(page);
    m_pageClosers.append(std::move(onClosed));
    m_pages->setCurrentWidget(page);
}

// Pops the top page. The page is removed at once but deleted later, because the request may come
// from a button inside it. The closer runs last, after the page below is already current.
void DesktopHomeScreen::closeTopPage() {
    if (openPageCount() == 0) {
        return;
    }
    QWidget* page = m_pages->widget(m_pages->count() - 1);
    m_pages->removeWidget(page);
    page->deleteLater();
    m_pages->setCurrentIndex(m_pages->count() - 1);
    // takeLast pairs with the append in open, so the closer taken belongs to the page just
    // removed; it may be empty.
    const std::function<void()> onClosed = m_pageClosers.takeLast();
    if (onClosed) {
        onClosed();
    }
}

// Builds a screen from the screen map and pushes it; when the map builds nothing, nothing opens.
void DesktopHomeScreen::openScreen(DesktopScreen screen) {
    DesktopScreenArguments arguments;
    arguments.controller = &m_controller;
    // The libraries and the settings show further pages above themselves.
    QPointer<DesktopHomeScreen> self(this);
    // Pages the opened screen pushes later go onto this stack. If the home screen is gone by then,
    // the page has nowhere to go and is deleted.
    arguments.openPage = [self](QWidget* page) {
        if (self) {
            self->open(page);
        } else {
            delete page;
        }
    };
    if (QWidget* page = DesktopScreenMap::instance().build(screen, arguments)) {
        open(page);
    }
}

// The folders section redraws from the roots already loaded; only the shared section reads devices
// and advertised roots again.
void DesktopHomeScreen::selectSection(DesktopSection section) {
    m_section = section;
    refresh();
    if (section == DesktopSection::shared) {
        refreshWorkspace();
    }
}

// Outside the shared section this is just loadRoots. In the shared section the spinner shows while
// the devices are refreshed and the advertised roots are read.
QCoro::Task<> DesktopHomeScreen::refreshWorkspace() {
    QPointer<DesktopHomeScreen> self(this);
    if (m_section != DesktopSection::shared) {
        auto loading = loadRoots();
        co_await std::move(loading);
        co_return;
    }
    m_rootsLoading = true;
    refresh();
    // A failed device refresh does not stop the advertised roots from being read. Its text is kept
    // and shown at the end, and a success clears the banner.
    auto refreshing = failureOf(m_controller.refreshDevices());
    const std::optional<QString> failure = co_await std::move(refreshing);
    if (!self) {
        co_return;
    }
    auto advertising = loadAdvertisedRoots();
    co_await std::move(advertising);
    if (!self) {
        co_return;
    }
    // Cleared through self only after both awaits; setErrorText then calls refresh, which drops
    // the spinner.
    self->m_rootsLoading = false;
    self->setErrorText(failure);
}

// The root is chosen in order: the argument, then the selected root, then the first root. When
// there are no roots at all, a snack bar asks for a folder first.
QCoro::Task<> DesktopHomeScreen::openTrash(std::optional<SyncRootInfo> root) {
    if (!root) {
        root = m_selectedRoot;
    }
    if (!root && !m_roots.isEmpty()) {
        root = m_roots.first();
    }
    if (!root) {
        SnackBar::show(this, localized("selectFolderFirst"));
        co_return;
    }
    QPointer<DesktopHomeScreen> self(this);
    std::optional<QString> failure;
    try {
        auto ensuring = m_controller.ensureCore();
        const std::shared_ptr<SyncCoreBridge> bridge = co_await std::move(ensuring);
        if (!self) {
            co_return;
        }
        // The trash screen is built for the id of the root this returns, not for the id of the
        // root that was asked for.
        const SyncRootInfo managed = ensureManagedRoot(*bridge, *root);
        refresh();
        DesktopScreenArguments arguments;
        arguments.controller = &m_controller;
        arguments.syncCore = bridge.get();
        arguments.rootId = managed.id;
        QWidget* page = DesktopScreenMap::instance().build(DesktopScreen::trash, arguments);
        if (page == nullptr) {
            throw std::runtime_error("This version has no trash screen.");
        }
        // Keeps the bridge for as long as the trash page lives.
        connect(page, &QObject::destroyed, page, [bridge] {});
        // When the trash page closes and a folder is still being browsed, the current directory of
        // the managed root is read again.
        open(page, [this, self, managed] {
            if (self && m_selectedRoot && m_currentDirectory) {
                browseDirectory(managed, *m_currentDirectory);
            }
        });
    } catch (const std::exception& error) {
        failure = failureText(error);
    }
    if (failure && self) {
        // The English prefix goes before the failure text; the banner later passes the whole
        // string through AppStrings::literal.
        self->setErrorText(english("trashOpenFailed") + QLatin1Char(' ') + *failure);
    }
}

// Needs three things: a peer service, a device id for this PC, and a device-security screen in the
// map.
bool DesktopHomeScreen::devicesAvailable() const {
    // Before this PC is registered there is no peer service and nothing to show.
    return m_controller.p2p() != nullptr && m_controller.deviceId() &&
           DesktopScreenMap::instance().has(DesktopScreen::deviceSecurity);
}

void DesktopHomeScreen::openDevices() {
    if (!devicesAvailable()) {
        return;
    }
    openScreen(DesktopScreen::deviceSecurity);
}

// ------------------------------------------------------------------ roots

void DesktopHomeScreen::followRoots() {
    const std::shared_ptr<SyncCoreBridge> bridge = m_controller.syncCore();
    if (!bridge || m_rootsLoading || m_section != DesktopSection::folders) {
        return;
    }
    QList<SyncRootInfo> listed;
    try {
        // namedRoots gives replica folders the same display names the loaded list has, so the
        // comparison below does not see a name change on every tick.
        listed = namedRoots(bridge->listRoots());
    } catch (const std::exception&) {
        return;  // the next load reports it
    }
    // changed collects both kinds of news: a new folder-sync outcome and new figures for a root
    // already shown.
    bool changed = false;
    if (const SessionFolderSync* sync = m_controller.folderSync()) {
        FolderSyncOutcome outcome = sync->outcome();
        if (outcome != m_syncOutcome) {
            m_syncOutcome = std::move(outcome);
            changed = true;
        }
    }
    for (const SyncRootInfo& current : listed) {
        const auto shown = std::find_if(m_roots.begin(), m_roots.end(),
                                        [&](const SyncRootInfo& root) { return root.id == current.id; });
        // A listed root that is not shown yet means a folder was added elsewhere, so the whole
        // list is loaded again instead of being patched.
        if (shown == m_roots.end()) {
            loadRoots();
            return;
        }
        // The stored copy takes the fresh counts, sizes and state in place.
        if (*shown != current) {
            *shown = current;
            changed = true;
        }
    }
    if (!changed) {
        return;
    }
    // m_selectedRoot is a separate copy, so it takes the fresh figures by matching the id.
    if (m_selectedRoot) {
        for (const SyncRootInfo& root : m_roots) {
            if (root.id == m_selectedRoot->id) {
                m_selectedRoot = root;
            }
        }
    }
    // Counts change many times while a folder is scanned: the cards take them in place, so a card the
    // user is clicking, or whose menu is open, stays.
    if (!m_selectedRoot && updateDashboardInPlace()) {
        return;
    }
    refresh();
}

// Loads the folder list: the sync core's roots, plus any remembered paths the core does not know
// yet. It then restores the selection by id, browses the selected folder, and starts the
// recent-files read.
QCoro::Task<> DesktopHomeScreen::loadRoots() {
    QPointer<DesktopHomeScreen> self(this);
    // Loads may overlap (Refresh during a load); only the latest started one is applied, so an older,
    // slower load never replaces a newer list.
    const quint64 generation = ++m_rootsGeneration;
    std::optional<QString> failure;
    QList<SyncRootInfo> roots;
    try {
        auto ensuring = m_controller.ensureCore();
        const std::shared_ptr<SyncCoreBridge> bridge = co_await std::move(ensuring);
        roots = namedRoots(bridge->listRoots());
        auto reading = m_controller.loadRememberedFolderPaths();
        const QStringList remembered = co_await std::move(reading);
        QSet<QString> known;
        // Paths are compared in normalized form, so two spellings of one folder count once. A
        // remembered path that repeats is also registered only once, because it is added to known
        // here.
        for (const SyncRootInfo& root : roots) {
            known.insert(normalized(root.path));
        }
        for (const QString& path : remembered) {
            if (known.contains(normalized(path))) {
                continue;
            }
            known.insert(normalized(path));
            try {
                roots.append(bridge->registerRoot(path));
            } catch (const std::exception&) {
                // When registering fails, the path is still shown as a remembered root if it is an
                // existing folder; otherwise it is left out.
                if (QFileInfo(path).isDir()) {
                    roots.append(rememberedRoot(path));
                }
            }
        }
    } catch (const std::exception& error) {
        // Any failure outside the per-path registration (the core, listing, or reading the
        // remembered paths) ends the load with its text.
        failure = failureText(error);
    }
    if (!self || generation != m_rootsGeneration) {
        co_return;
    }
    // On failure the roots already shown stay, and only the banner changes.
    if (failure) {
        m_rootsLoading = false;
        setErrorText(failure);
        co_return;
    }
    std::optional<SyncRootInfo> selected;
    // The selection survives a reload only when a root with the same id is still listed; otherwise
    // the browsed directory and its entries are dropped.
    if (m_selectedRoot) {
        for (const SyncRootInfo& root : roots) {
            if (root.id == m_selectedRoot->id) {
                selected = root;
            }
        }
    }
    m_roots = roots;
    m_selectedRoot = selected;
    if (!selected) {
        m_currentDirectory.reset();
        m_directoryEntries.clear();
    }
    m_rootsLoading = false;
    // Reset directly, not through setErrorText, because refresh follows on the next line.
    m_errorText.reset();
    refresh();
    if (selected) {
        // Browsing starts again at the folder's top path rather than at the directory the user was
        // in.
        auto browsing = browseDirectory(*selected, selected->path);
        co_await std::move(browsing);
        if (!self) {
            co_return;
        }
    }
    // Not awaited: the recent files arrive through showRecentFiles on their own.
    loadRecentFiles(roots);
    if (roots.isEmpty() && !m_firstFolderPromptShown) {
        // Set before the prompt is deferred, so repeated loads with no roots ask only once for
        // this screen. The single-shot timer opens the prompt after control is back in the event
        // loop.
        m_firstFolderPromptShown = true;
        QTimer::singleShot(0, this, [this] { showFirstFolderPrompt(); });
    }
}

QCoro::Task<> DesktopHomeScreen::addFolder() {
    // The guard is set only after a folder has been picked. While the picker is up, this flag does
    // not block a second call.
    if (m_addingFolder) {
        co_return;
    }
    QPointer<DesktopHomeScreen> self(this);
    // Read before the picker opens. Only the very first folder is selected and browsed; later ones
    // return to the dashboard.
    const bool hadRoots = !m_roots.isEmpty();
    auto picking = m_options.pickFolder(window(), localized("chooseFolder"));
    const std::optional<QString> picked = co_await std::move(picking);
    // A cancelled picker, a blank path or a screen destroyed while picking ends here without any
    // state change.
    if (!self || !picked || picked->trimmed().isEmpty()) {
        co_return;
    }
    const QString path = *picked;
    m_addingFolder = true;
    m_errorText.reset();
    refresh();
    std::optional<QString> warning;
    try {
        // The path is remembered first. If registering below throws, the loadRoots at the end
        // finds it among the remembered paths and tries again, or shows it as a remembered root if
        // the folder exists.
        auto remembering = m_controller.rememberFolderPath(path);
        co_await std::move(remembering);
        if (!self) {
            co_return;
        }
        const std::shared_ptr<SyncCoreBridge> bridge = m_controller.syncCore();
        std::optional<SyncRootInfo> added;
        // Without a running sync core the folder is only remembered and shown; there is nothing to
        // register, publish, watch or scan.
        if (!bridge) {
            added = rememberedRoot(path);
        } else {
            const SyncRootInfo root = bridge->registerRoot(path);
            auto publishing = m_controller.publishLocalRoot(root);
            co_await std::move(publishing);
            if (!self) {
                co_return;
            }
            added = root;
        }
        // A root with the same id is removed before appending, so adding a folder twice leaves one
        // entry, moved to the end.
        m_roots.removeIf([&](const SyncRootInfo& root) { return root.id == added->id; });
        m_roots.append(*added);
        selectRoot(hadRoots ? std::nullopt : added);
        if (!hadRoots) {
            auto browsing = browseDirectory(*added, added->path);
            co_await std::move(browsing);
            if (!self) {
                co_return;
            }
        }
        // Failures of the watcher and the scan do not undo the folder. Only the first of them
        // becomes the warning.
        if (bridge) {
            try {
                bridge->startWatcher(added->id);
            } catch (const std::exception& error) {
                warning = failureText(error);
            }
            try {
                bridge->startScan(added->id);
            } catch (const std::exception& error) {
                if (!warning) {
                    warning = failureText(error);
                }
            }
        }
    } catch (const SessionEnded&) {
        // When the session ends during setup, the task returns at once, skipping the reload and
        // the warning.
        co_return;
    } catch (const std::exception& error) {
        warning = english("folderSetupFailed") + QLatin1Char(' ') + failureText(error);
    }
    // Awaited before the warning is set, because a successful loadRoots clears m_errorText and
    // would otherwise erase it.
    auto loading = loadRoots();
    co_await std::move(loading);
    if (!self) {
        co_return;
    }
    // The flag is cleared only after the reload, so the add button stays disabled and the spinner
    // shows until the new list is in.
    m_addingFolder = false;
    if (warning) {
        setErrorText(warning);
    } else {
        refresh();
    }
}

QCoro::Task<> DesktopHomeScreen::showFirstFolderPrompt() {
    QPointer<DesktopHomeScreen> self(this);
    QPointer<QDialog> dialog = new QDialog(window());
    dialog->setObjectName(QStringLiteral("firstFolderPrompt"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(localized("firstFolderQuestion"));
    // Wide enough that the window manager's title bar shows the question whole.
    dialog->setMinimumWidth(std::max(440, dialog->fontMetrics().horizontalAdvance(dialog->windowTitle()) + 200));
    auto* column = new QVBoxLayout(dialog);
    auto* iconLabel = new QLabel;
    iconLabel->setPixmap(standardIcon(QStyle::SP_FileDialogNewFolder).pixmap(40, 40));
    column->addWidget(iconLabel, 0, Qt::AlignCenter);
    auto* title = new QLabel(localized("firstFolderQuestion"));
    title->setObjectName(QStringLiteral("firstFolderTitle"));
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    column->addWidget(title);
    auto* content = new QLabel(localized("noFoldersDescription"));
    content->setWordWrap(true);
    column->addWidget(content);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* later = new QPushButton(localized("later"));
    later->setObjectName(QStringLiteral("firstFolderLater"));
    later->setFlat(true);
    connect(later, &QPushButton::clicked, dialog, &QDialog::reject);
    buttons->addWidget(later);
    auto* choose = new QPushButton(standardIcon(QStyle::SP_DirOpenIcon), localized("chooseFolder"));
    choose->setObjectName(QStringLiteral("firstFolderChoose"));
    choose->setDefault(true);
    connect(choose, &QPushButton::clicked, dialog, &QDialog::accept);
    buttons->addWidget(choose);
    column->addLayout(buttons);
    // The dialog deletes itself on close, so it is held by a QPointer and its result is awaited
    // without blocking.
    auto answering = dialogResult(dialog.data());
    const int result = co_await std::move(answering);
    // A folder is picked only if the user chose to and the home screen still exists and is
    // showing.
    if (result == QDialog::Accepted && self && isVisible()) {
        auto adding = addFolder();
        co_await std::move(adding);
    }
}

QCoro::Task<> DesktopHomeScreen::manageFolders() {
    QPointer<DesktopHomeScreen> self(this);
    DesktopScreenArguments arguments;
    arguments.controller = &m_controller;
    // When no core is running, get() on the empty shared_ptr gives nullptr, and the folder-sync
    // screen receives that.
    arguments.syncCore = m_controller.syncCore().get();
    arguments.openSharing = [self](std::optional<SyncRootInfo> root) {
        if (self) {
            self->openSharing(std::move(root));
        }
    };
    arguments.openPage = [self](QWidget* page) {
        if (self) {
            self->open(page);
        } else {
            delete page;
        }
    };
    // The screen gets the same picker as addFolder, whether the default system dialog or one
    // passed in Options.
    arguments.pickFolder = m_options.pickFolder;
    QWidget* page = DesktopScreenMap::instance().build(DesktopScreen::folderSync, arguments);
    if (page == nullptr) {
        co_return;
    }
    open(page);
    // Resumes once the page is actually deleted, which happens after closeTopPage's deleteLater
    // runs.
    co_await nextSignal(page, &QObject::destroyed);
    if (!self) {
        co_return;
    }
    // The folder screen may have changed which folders are shared, so the shared folders are
    // reconciled and the roots reloaded after it closes.
    auto reconciling = failureOf(m_controller.reconcileLocalSharedFolders());
    const std::optional<QString> failure = co_await std::move(reconciling);
    if (failure && self) {
        setErrorText(failure);
    }
    if (self) {
        auto loading = loadRoots();
        co_await std::move(loading);
    }
}

QCoro::Task<> DesktopHomeScreen::openSharing(std::optional<SyncRootInfo> root) {
    QPointer<DesktopHomeScreen> self(this);
    // With no share centre for this session, nothing opens.
    std::unique_ptr<ShareCenterController> center = shareCenterControllerFor(m_controller);
    if (!center) {
        co_return;
    }
    if (root) {
        // A folder that is not shared yet is shared first, so that the centre opens on it; when that
        // fails the centre does not open and the failure is shown here.
        const QList<SharedFolder>& folders = m_controller.sharedFolders();
        // A root counts as shared when the current user owns a shared folder whose public id
        // equals the root's id.
        const auto shared = std::find_if(folders.begin(), folders.end(), [&](const SharedFolder& folder) {
            return folder.ownedByCurrentUser && folder.folderPublicId == root->id;
        });
        if (shared == folders.end()) {
            // The lambda gives failureOf the plain Task<> it takes. A failed registration is then
            // shown as text instead of leaving this task.
            const auto registerRoot = [](ShareCenterController* center, SyncRootInfo root) -> QCoro::Task<> {
                auto registering = center->registerRoot(std::move(root));
                co_await std::move(registering);
            };
            auto registering = failureOf(registerRoot(center.get(), *root));
            const std::optional<QString> failure = co_await std::move(registering);
            if (!self) {
                co_return;
            }
            if (failure) {
                setErrorText(failure);
                co_return;
            }
        } else {
            // An already shared folder is only selected in the centre. Unlike registration, a
            // failure here is not caught.
            auto selecting = center->selectFolder(*shared);
            co_await std::move(selecting);
            if (!self) {
                co_return;
            }
        }
    }
    // The centre's controller moves into its page; center is empty after this line.
    QWidget* page = shareCenterPage(std::move(center));
    open(page);
    co_await nextSignal(page, &QObject::destroyed);
    // The centre may have joined or left folders: the devices and their folders are read again. (One
    // opened from a shared folder's card leaves that to its own actions.)
    if (!self) {
        co_return;
    }
    // The devices are read again after every close, then the screen is redrawn if it still exists.
    auto refreshing = m_controller.refreshDevices();
    co_await std::move(refreshing);
    if (self) {
        refresh();
    }
}

QCoro::Task<> DesktopHomeScreen::openSharedFolder(SharedFolder folder) {
    QPointer<DesktopHomeScreen> self(this);
    std::unique_ptr<ShareCenterController> center = shareCenterControllerFor(m_controller);
    if (!center) {
        co_return;
    }
    // The centre opens on the folder even when its invitations cannot be read now; the failure is
    // told instead of the menu choice doing nothing.
    auto selecting = failureOf(center->selectFolder(folder));
    const std::optional<QString> failure = co_await std::move(selecting);
    if (self) {
        // The centre opens even after a failed selection; the failure follows as a snack bar.
        open(shareCenterPage(std::move(center)));
        if (failure) {
            SnackBar::show(this, AppStrings::current().literal(*failure));
        }
    }
}

// Opens the browser for one shared folder through the screen map. Pages it pushes go onto this
// stack, like openScreen's.
void DesktopHomeScreen::browseSharedFolder(const SharedFolder& folder) {
    DesktopScreenArguments arguments;
    arguments.controller = &m_controller;
    arguments.folderPublicId = folder.folderPublicId;
    QPointer<DesktopHomeScreen> self(this);
    arguments.openPage = [self](QWidget* page) {
        if (self) {
            self->open(page);
        } else {
            delete page;
        }
    };
    if (QWidget* page = DesktopScreenMap::instance().build(DesktopScreen::sharedFolderBrowser, arguments)) {
        open(page);
    }
}
// ------------------------------------------------------------------ building

void DesktopHomeScreen::setErrorText(std::optional<QString> text) {
    // Every change, including clearing to nullopt, redraws, so both the banner and the dashboard's
    // own banner follow m_errorText.
    m_errorText = std::move(text);
    refresh();
}

void DesktopHomeScreen::changeEvent(QEvent* event) {
    // A language change retranslates the whole screen. rebuildBody's body kind includes the
    // language, so the body is rebuilt too.
    if (event->type() == QEvent::LanguageChange) {
        refresh();
    }
    QWidget::changeEvent(event);
}

void DesktopHomeScreen::refreshStatus() {
    const SessionPeerService* peer = m_controller.p2p();
    // Online only while a peer service exists and its signalling is registered; anything else
    // shows as offline.
    const bool online = peer != nullptr && peer->signalingRegistered();
    m_statusText->setText(localized(online ? "online" : "offline"));
    m_statusDot->setStyleSheet(QStringLiteral("background: %1; border-radius: 5px;")
                                   .arg(QLatin1String(online ? "#1E8E3E" : "#9AA0A6")));
}

bool DesktopHomeScreen::isPublishedRoot(const SyncRootInfo& root) const {
    const QList<SharedFolder>& folders = m_controller.sharedFolders();
    // A root counts as published when the user owns a shared folder whose public id equals the
    // root's id.
    return std::any_of(folders.begin(), folders.end(), [&](const SharedFolder& folder) {
        return folder.ownedByCurrentUser && folder.folderPublicId == root.id;
    });
}

bool DesktopHomeScreen::allRootsHealthy() const {
    // With no roots this is true, since all_of over an empty range holds.
    return std::all_of(m_roots.begin(), m_roots.end(),
                       [](const SyncRootInfo& root) { return root.errorCount == 0; });
}

QString DesktopHomeScreen::deviceName(const QString& deviceId) const {
    return deviceDisplayName(m_controller, deviceId);
}

// Replaces the display name of a replica folder with the shared folder's name, plus the name of
// the device it comes from when one is known. All other roots pass through unchanged.
QList<SyncRootInfo> DesktopHomeScreen::namedRoots(QList<SyncRootInfo> roots) const {
    const std::shared_ptr<SyncCoreBridge> bridge = m_controller.syncCore();
    for (SyncRootInfo& root : roots) {
        // Another device's folder is synced into "managed_replicas/<digest>" of the sync index's folder.
        // (The sync core names a folder by its own name unless it was given another.)
        const QFileInfo path(root.path);
        // A root is renamed only if its display name is blank or equal to its file name, and its
        // parent folder is named managed_replicas. For example, ".../managed_replicas/x" shown as
        // "x" is renamed, but shown as "Holiday" it is left alone.
        if ((!root.displayName.trimmed().isEmpty() && root.displayName != path.fileName()) ||
            QFileInfo(path.path()).fileName() != QLatin1String("managed_replicas")) {
            continue;
        }
        // The collection id is asked for once per root and cached. A failed request caches
        // nothing, so it is asked again next time.
        if (!m_replicaCollections.contains(root.id) && bridge) {
            try {
                m_replicaCollections.insert(root.id, bridge->getDeviceSyncStatus(root.id).collectionId);
            } catch (const std::exception&) {
                continue;  // asked again on the next reading
            }
        }
        const QString collection = m_replicaCollections.value(root.id);
        // The first shared folder with this collection id and a non-blank name names the root. If
        // none matches, the root keeps its name.
        for (const SharedFolder& folder : m_controller.sharedFolders()) {
            if (folder.folderPublicId != collection || folder.name.trimmed().isEmpty()) {
                continue;
            }
            QString device = folder.providerDeviceName.value_or(QString());
            // The provider's own name comes first; failing that, the provider's device id is
            // looked up.
            if (device.trimmed().isEmpty() && folder.providerDeviceId) {
                device = deviceName(*folder.providerDeviceId);
            }
            root.displayName = device.trimmed().isEmpty()
                                   ? folder.name
                                   : localized("replicaFolderName", {{QStringLiteral("folder"), folder.name},
                                                                     {QStringLiteral("device"), device}});
            break;
        }
    }
    return roots;
}

// Sums up sync over the enabled roots. The status line goes by priority: roots with errors, then a
// folder-sync failure, then a running transfer, then all current.
DesktopHomeScreen::SyncSummary DesktopHomeScreen::syncSummary() const {
    SyncSummary summary;
    std::optional<QDateTime> lastSynced;
    const FolderSyncRootOutcome* failed = nullptr;
    bool transferring = false;
    for (const SyncRootInfo& root : m_roots) {
        const auto outcome = m_syncOutcome.constFind(root.id);
        if (!root.enabled) {
            continue;
        }
        // A root with no outcome yet counts as transferring only when folder sync runs and the
        // root is published.
        if (outcome == m_syncOutcome.cend()) {
            // A shared folder the folder sync has not reached yet is about to be synced.
            transferring = transferring || (m_controller.folderSync() != nullptr && isPublishedRoot(root));
            continue;
        }
        // Only the first failure found is kept, and it names the device in the status.
        if (outcome->failure && failed == nullptr) {
            failed = &*outcome;
        }
        transferring = transferring || outcome->transferring;
        // Keeps the latest lastSynced among the roots.
        if (outcome->lastSynced && (!lastSynced || *outcome->lastSynced > *lastSynced)) {
            lastSynced = outcome->lastSynced;
        }
    }
    if (!allRootsHealthy()) {
        summary.healthy = false;
        summary.status = localized("syncNeedsAttention");
    } else if (failed != nullptr) {
        summary.healthy = false;
        summary.status = failed->failedDeviceId
                             ? localized("syncFailedWithDevice",
                                         {{QStringLiteral("device"), deviceName(*failed->failedDeviceId)}})
                             : localized("folderSyncFailed");
    } else if (transferring) {
        summary.status = localized("syncInProgress");
    } else {
        summary.status = localized("allFilesCurrent");
    }
    if (failed != nullptr) {
        summary.detail = AppStrings::current().literal(*failed->failure);
    } else if (!lastSynced) {
        summary.detail = localized("notSyncedYet");
    } else if (lastSynced->secsTo(QDateTime::currentDateTimeUtc()) < 60) {
        summary.detail = localized("lastSyncJustNow");
    } else {
        summary.detail = localized("lastSyncAt", {{QStringLiteral("time"),
                                                   shortDate(lastSynced->toLocalTime(), localized("justNow"))}});
    }
    return summary;
}

// withLabel shows the selected root's label on the button. The dashboard passes false, so it
// always shows "My folders".
QWidget* DesktopHomeScreen::buildRootPicker(bool withLabel) {
    auto* picker = new QToolButton;
    picker->setObjectName(QStringLiteral("rootPicker"));
    picker->setIcon(standardIcon(QStyle::SP_DirIcon));
    picker->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    picker->setText((withLabel && m_selectedRoot ? m_selectedRoot->label() : localized("myFolders")) +
                    QStringLiteral(" ▾"));
    picker->setToolTip(localized("myFolders"));
    picker->setPopupMode(QToolButton::InstantPopup);
    // The menu is the picker's child, so it goes with the picker when refresh empties the holder.
    auto* menu = new QMenu(picker);
    QPointer<DesktopHomeScreen> self(this);
    for (const SyncRootInfo& root : m_roots) {
        QAction* action = menu->addAction(standardIcon(QStyle::SP_DirIcon), root.label());
        action->setData(root.id);
        connect(action, &QAction::triggered, this, [self, root] {
            if (self) {
                self->openFolder(root);
            }
        });
    }
    picker->setMenu(menu);
    return picker;
}

void DesktopHomeScreen::showRootMenu(const SyncRootInfo& root, QPoint globalPosition) {
    // The highlight is stored before the menu opens, so the rebuilt dashboard marks this root's
    // card.
    m_highlightedRootId = root.id;
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("rootMenu"));
    // The menu deletes itself once closed, so each call builds a fresh one.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QPointer<DesktopHomeScreen> self(this);
    QAction* open = menu->addAction(localized("openFolder"));
    open->setData(QStringLiteral("open"));
    connect(open, &QAction::triggered, this, [self, root] {
        if (self) {
            self->openFolder(root);
        }
    });
    QAction* manage = menu->addAction(localized("manageFolder"));
    manage->setData(QStringLiteral("manage"));
    connect(manage, &QAction::triggered, this, [self] {
        if (self) {
            self->manageFolders();
        }
    });
    QAction* trash = menu->addAction(localized("trash"));
    trash->setData(QStringLiteral("trash"));
    connect(trash, &QAction::triggered, this, [self, root] {
        if (self) {
            self->openTrash(root);
        }
    });
    menu->popup(globalPosition);
    // The redraw with the highlight runs only after this handler returns and control is back in
    // the event loop.
    QTimer::singleShot(0, this, [this] { refresh(); });
}

// Builds the texts of one folder card. The status goes by priority: not published, then disabled,
// then failed, then up to date when nothing transfers, and "enabled" otherwise, which covers both
// transferring and not yet reached.
FolderCardTexts DesktopHomeScreen::folderCardTexts(const SyncRootInfo& root) const {
    FolderCardTexts texts;
    texts.label = root.label();
    texts.summary = countedText(AppStrings::current(), QStringLiteral("filesCount"), root.fileCount) +
                    QStringLiteral(" · ") + formatBytes(root.totalSize);
    const auto outcome = m_syncOutcome.constFind(root.id);
    const char* status = "enabled";  // until the folder sync has reached it
    if (!isPublishedRoot(root)) {
        status = "shareAvailable";
    } else if (!root.enabled) {
        status = "disabled";
    } else if (outcome != m_syncOutcome.cend() && outcome->failure) {
        status = "folderSyncFailed";
    } else if (outcome != m_syncOutcome.cend() && !outcome->transferring) {
        status = "folderUpToDate";
    }
    texts.status = localized(status);
    texts.enabled = root.enabled;
    texts.highlighted = m_highlightedRootId == root.id;
    texts.openText = localized("openFolder");
    texts.manageText = localized("manageFolder");
    return texts;
}

QString DesktopHomeScreen::dashboardSummaryText() const {
    // The file count is summed in qint64 so that many large folders do not overflow an int.
    qint64 files = 0;
    for (const SyncRootInfo& root : m_roots) {
        files += root.fileCount;
    }
    const AppStrings strings = AppStrings::current();
    return countedText(strings, QStringLiteral("folderCount"), m_roots.size()) + QStringLiteral(" · ") +
           countedText(strings, QStringLiteral("fileCount"), files);
}

// Updates the cards' texts in place. It returns false, so the caller rebuilds, unless the body is
// the card-view dashboard, there is one card per root, and each card takes its update.
bool DesktopHomeScreen::updateDashboardInPlace() {
    // The dashboard keeps the name folderDashboard because rebuildBody renames only bodies without
    // a name.
    if (m_body == nullptr || m_body->objectName() != QStringLiteral("folderDashboard") || !m_cardView) {
        return false;
    }
    // The search is recursive, so cards are found inside their drop regions and the flow layout.
    const QList<ClickableFrame*> cards = m_body->findChildren<ClickableFrame*>(QStringLiteral("folderCard"));
    auto* summary = m_body->findChild<QLabel*>(QStringLiteral("dashboardSummary"));
    if (summary == nullptr || cards.size() != m_roots.size()) {
        return false;
    }
    for (const SyncRootInfo& root : m_roots) {
        const auto card = std::find_if(cards.begin(), cards.end(), [&](ClickableFrame* shown) {
            return shown->property("rootId").toString() == root.id;
        });
        if (card == cards.end() || !updateFolderCard(*card, folderCardTexts(root))) {
            return false;
        }
    }
    summary->setText(dashboardSummaryText());
    const SyncSummary sync = syncSummary();
    if (QWidget* card = m_body->findChild<QWidget*>(QStringLiteral("syncStatusCard"))) {
        updateSyncStatusCard(card, sync.healthy, sync.status, sync.detail);
    }
    if (auto* bar = m_body->findChild<QLabel*>(QStringLiteral("statusBarText"))) {
        bar->setText(sync.status);
    }
    if (auto* symbol = m_body->findChild<QLabel*>(QStringLiteral("statusBarIcon"))) {
        setStatusBarHealthy(symbol, sync.healthy);
    }
    return true;
}

// Builds the panel from the first-eight list and the loading flag; a click opens the file as a
// file, not as a folder.
QWidget* DesktopHomeScreen::buildRecentFilesPanel() {
    QPointer<DesktopHomeScreen> self(this);
    return recentFilesPanel(m_recentFiles, m_recentFilesLoading,
                            {localized("noRecentFiles"), localized("name"), localized("location"),
                             localized("modified"), localized("size"), localized("justNow")},
                            [self](const RecentLocalFile& file) {
                                if (self) {
                                    self->openEntity(file.path, false);
                                }
                            });
}

// Swaps the recent-files panel in the live body for a freshly built one.
void DesktopHomeScreen::showRecentFiles() {
    QWidget* shown = m_body ? m_body->findChild<QWidget*>(QStringLiteral("recentFilesPanel")) : nullptr;
    if (shown == nullptr || shown->parentWidget() == nullptr || shown->parentWidget()->layout() == nullptr) {
        return;  // only the dashboard shows them, and it is built with the current list
    }
    QWidget* replacement = buildRecentFilesPanel();
    // replaceWidget gives back the old layout item, which is deleted; the old panel itself is
    // deleted on the next line.
    delete shown->parentWidget()->layout()->replaceWidget(shown, replacement);
    delete shown;
}

QWidget* DesktopHomeScreen::buildDashboard() {
    QPointer<DesktopHomeScreen> self(this);
    auto* dashboard = new QWidget;
    dashboard->setObjectName(QStringLiteral("folderDashboard"));
    dashboard->setStyleSheet(QStringLiteral("QWidget#folderDashboard { background: white; }"));
    auto* column = new QVBoxLayout(dashboard);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);

    // Header: title and summary, then the actions.
    auto* header = new QWidget;
    header->setObjectName(QStringLiteral("dashboardHeader"));
    auto* headerLayout = new ResponsiveHeaderLayout(760, 16, header);
    auto* titleBox = new QWidget;
    titleBox->setObjectName(QStringLiteral("dashboardTitle"));
    auto* titleColumn = new QVBoxLayout(titleBox);
    titleColumn->setContentsMargins(0, 0, 0, 0);
    auto* title = new QLabel(localized("myFolders"));
    QFont titleFont = title->font();
    titleFont.setPixelSize(26);
    titleFont.setBold(true);
    title->setFont(titleFont);
    titleColumn->addWidget(title);
    auto* summary = new QLabel(dashboardSummaryText());
    summary->setObjectName(QStringLiteral("dashboardSummary"));
    titleColumn->addWidget(summary);
    headerLayout->addWidget(titleBox);
    auto* actions = new QWidget;
    actions->setObjectName(QStringLiteral("dashboardActions"));
    auto* actionRow = new QHBoxLayout(actions);
    actionRow->setContentsMargins(0, 0, 0, 0);
    actionRow->setSpacing(8);
    auto* refreshButton = new QToolButton;
    refreshButton->setObjectName(QStringLiteral("dashboardRefresh"));
    refreshButton->setIcon(standardIcon(QStyle::SP_BrowserReload));
    refreshButton->setToolTip(localized("refresh"));
    // Disabled during a load, since refresh rebuilds the dashboard once the load ends.
    refreshButton->setEnabled(!m_rootsLoading);
    connect(refreshButton, &QToolButton::clicked, this, [self] {
        if (self) {
            self->loadRoots();
        }
    });
    actionRow->addWidget(refreshButton);
    actionRow->addWidget(buildRootPicker(false));
    actionRow->addWidget(
        viewToggle(m_cardView, localized("gridView"), localized("listView"), [self](bool value) {
            if (self) {
                self->setCardView(value);
            }
        }));
    auto* add = new QPushButton(standardIcon(QStyle::SP_FileDialogNewFolder), localized("addFolder"));
    add->setObjectName(QStringLiteral("dashboardAddFolder"));
    add->setEnabled(!m_addingFolder);
    // The spinner sits next to the disabled add button while a folder is being added.
    if (m_addingFolder) {
        actionRow->addWidget(new ProgressSpinner(16));
    }
    connect(add, &QPushButton::clicked, this, [self] {
        if (self) {
            self->addFolder();
        }
    });
    actionRow->addWidget(add);
    headerLayout->addWidget(actions);
    column->addWidget(header);

    // The dashboard draws its own banner, because refresh hides the workspace header and banner
    // while the dashboard shows.
    if (m_errorText) {
        auto* banner = new QFrame;
        banner->setObjectName(QStringLiteral("dashboardBanner"));
        banner->setStyleSheet(
            QStringLiteral("QFrame#dashboardBanner { background: #FDECEC; border-radius: 10px; }"));
        auto* row = new QHBoxLayout(banner);
        auto* bannerIcon = new QLabel;
        bannerIcon->setPixmap(standardIcon(QStyle::SP_MessageBoxCritical).pixmap(18, 18));
        row->addWidget(bannerIcon);
        auto* text = new QLabel(AppStrings::current().literal(*m_errorText));
        text->setObjectName(QStringLiteral("dashboardBannerText"));
        text->setTextFormat(Qt::PlainText);
        text->setWordWrap(true);
        row->addWidget(text, 1);
        auto* close = new QToolButton;
        close->setObjectName(QStringLiteral("dashboardBannerClose"));
        close->setIcon(standardIcon(QStyle::SP_DialogCloseButton));
        close->setAutoRaise(true);
        connect(close, &QToolButton::clicked, this, [self] {
            if (self) {
                self->setErrorText(std::nullopt);
            }
        });
        row->addWidget(close);
        column->addWidget(banner);
    }

    // Body: the main column and the rail.
    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("dashboardScroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* body = new QWidget;
    body->setObjectName(QStringLiteral("dashboardBody"));
    auto* split = new ResponsiveSplitLayout(860, 280, 24, body);

    auto* main = new QWidget;
    main->setObjectName(QStringLiteral("dashboardMain"));
    auto* mainColumn = new QVBoxLayout(main);
    mainColumn->setContentsMargins(0, 0, 0, 0);
    mainColumn->setSpacing(0);
    // m_cardView chooses between the card flow and the tile list. updateDashboardInPlace works
    // only on the card flow.
    if (m_cardView) {
        auto* cards = new QWidget;
        cards->setObjectName(QStringLiteral("dashboardCards"));
        auto* flow = new CardFlowLayout(cards);
        for (const SyncRootInfo& root : m_roots) {
            ClickableFrame* card = folderCard(
                folderCardTexts(root),
                [self, root] {
                    if (self) {
                        // In place: rebuilding the dashboard here would delete the card whose menu
                        // the same click may be opening.
                        self->m_highlightedRootId = root.id;
                        // The search runs over the whole screen, so every folder card's highlight
                        // is updated, not just the clicked one.
                        for (ClickableFrame* shown : self->findChildren<ClickableFrame*>(QStringLiteral("folderCard"))) {
                            setFolderCardHighlighted(shown, shown->property("rootId").toString() == root.id);
                        }
                    }
                },
                [self, root] {
                    if (self) {
                        self->openFolder(root);
                    }
                },
                [self, root](QPoint position) {
                    if (self) {
                        self->showRootMenu(root, position);
                    }
                },
                [self] {
                    if (self) {
                        self->manageFolders();
                    }
                });
            // rootId ties a card to its root for updateDashboardInPlace and for the highlight loop
            // above.
            card->setProperty("rootId", root.id);
            // Dragging a card carries the folder's own path.
            new NativeFileDraggable(card, [path = root.path] { return QList<DragItem>{DragItem{path}}; });
            // A paused folder takes no drops; it can still be dragged out.
            auto* region = new NativeFileDropRegion(
                card, localized("dropFilesHere"), root.enabled,
                [self, root](QString path) -> QCoro::Task<> {
                    if (self) {
                        auto dropping = self->dropPathInto(path, root.path);
                        co_await std::move(dropping);
                    }
                },
                [self, root](QString name, QByteArray contents) -> QCoro::Task<> {
                    if (self) {
                        auto dropping = self->dropStreamInto(name, contents, root.path);
                        co_await std::move(dropping);
                    }
                },
                [self](QString message) {
                    if (self) {
                        self->setErrorText(message);
                    }
                });
            region->setObjectName(QStringLiteral("folderCardDropRegion"));
            region->setProperty("rootId", root.id);
            flow->addWidget(region);
        }
        mainColumn->addWidget(cards);
    } else {
        auto* list = new QFrame;
        list->setObjectName(QStringLiteral("dashboardList"));
        list->setStyleSheet(
            QStringLiteral("QFrame#dashboardList { border: 1px solid #E3E6EA; border-radius: 14px; }"));
        auto* listColumn = new QVBoxLayout(list);
        listColumn->setSpacing(0);
        for (qsizetype i = 0; i < m_roots.size(); ++i) {
            // Copied by value, because the tile's lambdas capture it.
            const SyncRootInfo root = m_roots[i];
            if (i > 0) {
                auto* line = new QFrame;
                line->setFrameShape(QFrame::HLine);
                listColumn->addWidget(line);
            }
            ClickableFrame* tile = rootListTile(
                root, countedText(AppStrings::current(), QStringLiteral("filesCount"), root.fileCount),
                [self, root] {
                    if (self) {
                        self->openFolder(root);
                    }
                },
                [self, root](QPoint position) {
                    if (self) {
                        self->showRootMenu(root, position);
                    }
                });
            tile->setProperty("rootId", root.id);
            listColumn->addWidget(tile);
        }
        mainColumn->addWidget(list);
    }
    mainColumn->addSpacing(34);
    auto* recentRow = new QHBoxLayout;
    auto* recentHeading = new QLabel(localized("recentFiles"));
    QFont headingFont = recentHeading->font();
    headingFont.setBold(true);
    headingFont.setPixelSize(18);
    recentHeading->setFont(headingFont);
    recentRow->addWidget(recentHeading, 1);
    auto* viewAll = new QPushButton(localized("viewAll") + QStringLiteral(" ›"));
    viewAll->setObjectName(QStringLiteral("recentViewAll"));
    viewAll->setFlat(true);
    connect(viewAll, &QPushButton::clicked, this, [self] {
        if (self) {
            self->showRecentFilesDialog(localized("recentFiles"));
        }
    });
    recentRow->addWidget(viewAll);
    mainColumn->addLayout(recentRow);
    mainColumn->addSpacing(8);
    mainColumn->addWidget(buildRecentFilesPanel());
    split->addWidget(main);

    auto* rail = new QWidget;
    rail->setObjectName(QStringLiteral("dashboardRail"));
    auto* railColumn = new QVBoxLayout(rail);
    railColumn->setContentsMargins(0, 0, 0, 0);
    railColumn->setSpacing(16);
    // May be null when no peer service exists; the card then shows this PC offline.
    const SessionPeerService* peer = m_controller.p2p();
    ConnectedDevicesTexts deviceTexts;
    deviceTexts.title = localized("connectedDevices");
    deviceTexts.thisPcName =
        QHostInfo::localHostName() + QStringLiteral(" (") + localized("thisDevice") + QLatin1Char(')');
    deviceTexts.platform = QStringLiteral("Linux");
    deviceTexts.online = localized("online");
    deviceTexts.offline = localized("offline");
    deviceTexts.addDevice = localized("addDevice");
    // This PC is online for the other devices while its signalling is registered.
    deviceTexts.thisPcOnline = peer != nullptr && peer->signalingRegistered();
    // Left empty when devicesAvailable is false, so the card receives no action for opening the
    // devices screen.
    std::function<void()> openDevicesScreen;
    if (devicesAvailable()) {
        openDevicesScreen = [self] {
            if (self) {
                self->openDevices();
            }
        };
    }
    railColumn->addWidget(connectedDevicesCard(
        deviceTexts, m_controller.devices(),
        [self] {
            if (self) {
                // The refresh is started but not awaited; its result reaches the screen through
                // the controller's changed signal.
                self->m_controller.refreshDevices();
            }
        },
        openDevicesScreen));
    const SyncSummary sync = syncSummary();
    // The same status text feeds both the sync card and the status bar at the bottom.
    const QString statusText = sync.status;
    railColumn->addWidget(syncStatusCard(localized("syncStatus"), sync.healthy, statusText,
                                         sync.detail, localized("syncHistory"), [self] {
                                             if (self) {
                                                 self->showRecentFilesDialog(localized("syncHistory"));
                                             }
                                         }));
    // Gives an empty function for a screen the map does not have, so that quick-access tile has no
    // action.
    const auto screenAction = [self](DesktopScreen screen) -> std::function<void()> {
        if (!DesktopScreenMap::instance().has(screen)) {
            return {};
        }
        return [self, screen] {
            if (self) {
                self->openScreen(screen);
            }
        };
    };
    railColumn->addWidget(quickAccessCard(
        localized("quickAccess"), {{QStringLiteral("photos"), localized("photos"), QColor(0x1A73E8),
                                    screenAction(DesktopScreen::remotePhotos)},
                                   {QStringLiteral("videos"), localized("videos"), QColor(0x8E24AA),
                                    screenAction(DesktopScreen::remoteVideos)},
                                   {QStringLiteral("music"), localized("music"), QColor(0xD93025),
                                    screenAction(DesktopScreen::remoteMusic)},
                                   {QStringLiteral("documents"), localized("documents"), QColor(0x4FC3F7),
                                    screenAction(DesktopScreen::remoteDocuments)}}));
    railColumn->addStretch(1);
    split->addWidget(rail);
    scroll->setWidget(body);
    column->addWidget(scroll, 1);

    // Counts only the devices online now, for the status bar's device count.
    int online = 0;
    for (const CloudDevice& device : m_controller.devices()) {
        online += device.isOnline() ? 1 : 0;
    }
    column->addWidget(
        desktopStatusBar(statusText, countedText(AppStrings::current(), QStringLiteral("deviceCount"), online),
                         sync.healthy));
    return dashboard;
}

// Reads which root ids each of the account's devices advertises, keyed by device id.
// isGoneSharedFolder then judges shared folders by this map.
QCoro::Task<> DesktopHomeScreen::loadAdvertisedRoots() {
    QPointer<DesktopHomeScreen> self(this);
    QHash<QString, QSet<QString>> advertised;
    try {
        auto listing = m_controller.api().listMobileProviderCapabilities();
        const QList<QJsonObject> providers = co_await std::move(listing);
        for (const QJsonObject& provider : providers) {
            const QJsonValue capabilities = provider.value(QStringLiteral("capabilities"));
            const QString deviceId = provider.value(QStringLiteral("devicePublicId")).toString();
            // Providers whose capabilities are not an object, or that have no device id, are
            // skipped. Root ids that are not strings are skipped too.
            if (!capabilities.isObject() || deviceId.isEmpty()) {
                continue;
            }
            // The entry is created even when the roots array is empty, so every folder of that
            // device then counts as gone.
            QSet<QString>& roots = advertised[deviceId];
            for (const QJsonValue& root : capabilities.toObject().value(QStringLiteral("roots")).toArray()) {
                const QJsonValue id = root.toObject().value(QStringLiteral("rootId"));
                if (id.isString()) {
                    roots.insert(id.toString());
                }
            }
        }
    } catch (const std::exception&) {
        // An unreadable answer leaves the map empty, and isGoneSharedFolder is false for every
        // folder.
        advertised.clear();  // unknown: no card is marked
    }
    if (self) {
        m_advertisedRoots = std::move(advertised);
    }
}

bool DesktopHomeScreen::isGoneSharedFolder(const SharedFolder& folder) const {
    // Only the account's own devices advertise their folders to it; another account's folder is
    // judged by its owner.
    if (!folder.ownedByCurrentUser || !folder.providerDeviceId) {
        return false;
    }
    // Gone only when the provider device is in the map and does not advertise the folder. For
    // example, with device D advertising {a}, D's folder b is gone, but a folder from a device
    // missing from the map is not.
    const auto roots = m_advertisedRoots.constFind(*folder.providerDeviceId);
    return roots != m_advertisedRoots.cend() && !roots->contains(folder.folderPublicId);
}

QCoro::Task<> DesktopHomeScreen::removeGoneSharedFolder(SharedFolder folder) {
    QPointer<DesktopHomeScreen> self(this);
    // Deletes the shared folder, then reads the devices again, so the card goes with the next
    // refresh.
    const auto remove = [](DesktopSessionController& controller, QString id) -> QCoro::Task<> {
        auto deleting = controller.api().deleteSharedFolder(id);
        co_await std::move(deleting);
        auto refreshing = controller.refreshDevices();
        co_await std::move(refreshing);
    };
    auto removing = failureOf(remove(m_controller, folder.folderPublicId));
    const std::optional<QString> failure = co_await std::move(removing);
    if (self) {
        // A success passes std::nullopt here, which also clears any earlier banner.
        setErrorText(failure);
    }
}

QWidget* DesktopHomeScreen::buildSharedGrid() {
    QSet<QString> localIds;
    for (const SyncRootInfo& root : m_roots) {
        localIds.insert(root.id);
    }
    // Only the shared folders that remoteSharedFolders keeps, given the local root ids, become
    // cards.
    const QList<SharedFolder> folders = remoteSharedFolders(localIds, m_controller.sharedFolders());
    if (folders.isEmpty()) {
        return new DesktopEmptyState(standardIcon(QStyle::SP_DirLinkIcon), localized("noSharedFolders"));
    }
    QPointer<DesktopHomeScreen> self(this);
    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    auto* grid = new QWidget;
    grid->setObjectName(QStringLiteral("sharedFolderGrid"));
    auto* flow = new CardFlowLayout(grid);
    for (const SharedFolder& folder : folders) {
        std::function<void()> manage;
        // Manage is offered to the owner or to a member who may manage; everyone else gets no
        // manage action.
        if (folder.ownedByCurrentUser || folder.canManage) {
            manage = [self, folder] {
                if (self) {
                    self->openSharedFolder(folder);
                }
            };
        }
        QString goneNote;
        std::function<void()> remove;
        if (isGoneSharedFolder(folder)) {
            // isGoneSharedFolder holds only when providerDeviceId is set, so the dereference has a
            // value. value_or still calls deviceName even when a provider name exists.
            goneNote = localized("sharedFolderGone",
                                 {{QStringLiteral("device"), folder.providerDeviceName.value_or(
                                                                 deviceName(*folder.providerDeviceId))}});
            remove = [self, folder] {
                if (self) {
                    self->removeGoneSharedFolder(folder);
                }
            };
        }
        flow->addWidget(sharedFolderCard(
            folder, localized("shared"),
            [self, folder] {
                if (self) {
                    self->browseSharedFolder(folder);
                }
            },
            manage, goneNote, remove));
    }
    scroll->setWidget(grid);
    return scroll;
}

void DesktopHomeScreen::refresh() {
    const DesktopScreenMap& map = DesktopScreenMap::instance();
    for (SidebarEntry* entry : m_entries) {
        const SidebarItem& item = *entry->item;
        // Texts are set on every refresh, so a language change reaches the sidebar.
        entry->button->setText(localized(item.key));
        const bool selected = item.action == EntryAction::section && item.section == m_section;
        // The style is re-applied only when the property actually changes, because the
        // [selected="true"] rule does not take effect on its own after a dynamic property change.
        if (entry->button->property("selected").toBool() != selected) {
            entry->button->setProperty("selected", selected);
            entry->button->style()->unpolish(entry->button);
            entry->button->style()->polish(entry->button);
        }
        bool available = true;
        // Screens, the sharing entry and the mobile-backup section depend on the screen map, and
        // devices on devicesAvailable. The folders, shared and trash entries stay enabled.
        if (item.action == EntryAction::screen || item.action == EntryAction::sharing ||
            (item.action == EntryAction::section && item.section == DesktopSection::mobileBackup)) {
            available = map.has(item.screen);
        } else if (item.action == EntryAction::devices) {
            available = devicesAvailable();
        }
        entry->button->setEnabled(available);
    }
    refreshStatus();

    // The dashboard shows in the folders section when nothing is loading, roots exist and none is
    // selected.
    const bool dashboard =
        m_section == DesktopSection::folders && !m_rootsLoading && !m_roots.isEmpty() && !m_selectedRoot;
    // Mobile backup and the dashboard draw their own header and banner, so the workspace ones are
    // hidden for them.
    const bool inline_ = m_section == DesktopSection::mobileBackup || dashboard;
    m_header->setVisible(!inline_);
    m_title->setText(localized(m_section == DesktopSection::shared ? "sharedFolders" : "myFolders"));
    m_refresh->setToolTip(localized("refresh"));
    m_refresh->setEnabled(!m_rootsLoading);
    const bool folders = m_section == DesktopSection::folders;
    m_addFolder->setVisible(folders);
    m_addFolder->setText(localized("addFolder"));
    m_addFolder->setEnabled(!m_addingFolder);
    m_addingSpinner->setVisible(folders && m_addingFolder);
    // takeAt(0) empties the holder one item at a time, deleting each old picker and its item
    // before a new picker is added.
    while (QLayoutItem* item = m_rootPickerHolder->layout()->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    if (folders && !m_roots.isEmpty()) {
        m_rootPickerHolder->layout()->addWidget(buildRootPicker(true));
    }
    m_banner->setVisible(!inline_ && m_errorText.has_value());
    m_bannerText->setText(m_errorText ? AppStrings::current().literal(*m_errorText) : QString());
    rebuildBody();
}

// Chooses the workspace body by state and builds it. Mobile backup, the spinner and the file grid
// are reused while their kind and language stay the same; the other bodies are built anew each
// time.
void DesktopHomeScreen::rebuildBody() {
    QString kind;
    if (m_section == DesktopSection::mobileBackup) {
        kind = QStringLiteral("mobileBackup");
    } else if (m_rootsLoading) {
        kind = QStringLiteral("loading");
    } else if (m_section == DesktopSection::folders && m_selectedRoot) {
        kind = QStringLiteral("grid");
    } else {
        // The dashboard, the empty state and the shared grid are built anew from the current state.
        kind = QStringLiteral("rebuilt");
    }
    kind += QLatin1Char('|') + AppStrings::current().language();
    // For example, "grid|en" twice keeps the grid and only shows the listing again, while
    // "rebuilt|en" is rebuilt on every call.
    if (kind == m_bodyKind && m_body != nullptr && !kind.startsWith(QLatin1String("rebuilt"))) {
        if (m_grid != nullptr && m_selectedRoot) {
            showListing();
        }
        return;
    }
    m_bodyKind = kind;
    if (m_body != nullptr) {
        m_bodyHolder->removeWidget(m_body);
        // Out of the window at once; deleted once the event loop is back, as a button of the old
        // body may be what led here.
        m_body->hide();
        // Taken out of the parent at once, so the old body stops showing and findChild searches no
        // longer reach it.
        m_body->setParent(nullptr);
        m_body->deleteLater();
        m_body = nullptr;
        // m_grid points into the old body, so it is cleared with it.
        m_grid = nullptr;
    }

    QPointer<DesktopHomeScreen> self(this);
    if (m_section == DesktopSection::mobileBackup) {
        DesktopScreenArguments arguments;
        arguments.controller = &m_controller;
        m_body = DesktopScreenMap::instance().build(DesktopScreen::mobileBackup, arguments);
    } else if (m_rootsLoading) {
        m_body = new QWidget;
        auto* centre = new QVBoxLayout(m_body);
        centre->addWidget(new ProgressSpinner(36), 0, Qt::AlignCenter);
    } else if (m_section == DesktopSection::folders && m_selectedRoot) {
        m_grid = new DesktopLocalFileGrid;
        connect(m_grid, &DesktopLocalFileGrid::upRequested, this, &DesktopHomeScreen::goUp);
        connect(m_grid, &DesktopLocalFileGrid::openRequested, this,
                [this](const LocalEntry& entry) { openEntity(entry.path, entry.directory); });
        connect(m_grid, &DesktopLocalFileGrid::renameRequested, this,
                [this](const LocalEntry& entry) { renameEntity(entry); });
        connect(m_grid, &DesktopLocalFileGrid::trashRequested, this, [this] { moveSelectionToTrash(); });
        connect(m_grid, &DesktopLocalFileGrid::propertiesRequested, this,
                &DesktopHomeScreen::showSelectionProperties);
        connect(m_grid, &DesktopLocalFileGrid::openTrashRequested, this, [this] { openTrash(); });
        connect(m_grid, &DesktopLocalFileGrid::openInFileManagerRequested, this, [this] {
            if (m_currentDirectory) {
                // Not awaited and not reported: the file manager shows itself or nothing happens.
                [](DocumentExternalActions documents, QString path) -> QCoro::Task<> {
                    try {
                        auto opening = documents.open(path);
                        co_await std::move(opening);
                    } catch (...) {
                    }
                }(m_options.documents, *m_currentDirectory);
            }
        });
        connect(m_grid, &DesktopLocalFileGrid::pathDropped, this,
                [this](QString path, QString directory) { dropPathInto(path, directory); });
        connect(m_grid, &DesktopLocalFileGrid::streamDropped, this,
                [this](QString name, QByteArray contents, QString directory) {
                    dropStreamInto(name, contents, directory);
                });
        connect(m_grid, &DesktopLocalFileGrid::dropFailed, this,
                [this](QString message) { setErrorText(message); });
        // Reset for the new grid before its first listing is shown.
        m_shownListing = 0;
        showListing();
        m_body = m_grid;
    } else if (m_section == DesktopSection::folders && m_roots.isEmpty()) {
        m_body = emptyFolders(localized("noFolders"), localized("noFoldersDescription"),
                              localized("chooseFolder"), [self] {
                                  if (self) {
                                      self->addFolder();
                                  }
                              });
    } else if (m_section == DesktopSection::folders) {
        m_body = buildDashboard();
    } else {
        m_body = buildSharedGrid();
    }
    // A screen map that builds no mobile-backup screen still leaves an empty body in place.
    if (m_body == nullptr) {
        m_body = new QWidget;
    }
    // Only a body without a name becomes workspaceBody, so the dashboard keeps the name
    // updateDashboardInPlace looks for.
    m_body->setObjectName(m_body->objectName().isEmpty() ? QStringLiteral("workspaceBody")
                                                         : m_body->objectName());
    m_body->setProperty("workspaceBody", true);
    m_bodyHolder->addWidget(m_body, 1);
}

}  // namespace pelmar

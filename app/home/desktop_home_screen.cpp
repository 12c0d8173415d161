#include "home/desktop_home_screen.h"

#include <QApplication>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include "l10n/app_strings.h"
#include "l10n/l10n_text.h"
#include "session/desktop_session_controller.h"
#include "session/shared_folder.h"
#include "widgets/page_frame.h"
#include "widgets/progress_spinner.h"

namespace pelmar {
namespace {

constexpr int kSidebarWidth = 242;

QString localized(const char* key) {
    return AppStrings::current().text(QString::fromLatin1(key));
}

QString english(const char* key) {
    return AppStrings(QStringLiteral("en")).text(QString::fromLatin1(key));
}

QIcon standardIcon(QStyle::StandardPixmap pixmap) {
    return QApplication::style()->standardIcon(pixmap);
}

enum class EntryAction { section, sharing, trash, screen, devices, divider, space };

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

struct DesktopHomeScreen::SidebarEntry {
    const SidebarItem* item;
    QPushButton* button;
};

DesktopHomeScreen::DesktopHomeScreen(DesktopSessionController& controller, QWidget* parent)
    : QWidget(parent), m_controller(controller) {
    setObjectName(QStringLiteral("desktopHomeScreen"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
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
    headerRow->addWidget(m_addFolder);
    workspaceColumn->addWidget(m_header);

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

    m_bodyHolder = new QVBoxLayout;
    workspaceColumn->addLayout(m_bodyHolder, 1);

    connect(&m_controller, &DesktopSessionController::changed, this, &DesktopHomeScreen::refresh);
    // The controller tells when signalling registers or drops; the line also looks again every
    // second, so a peer service that does not report a change is still shown right.
    m_statusTimer.setInterval(1000);
    connect(&m_statusTimer, &QTimer::timeout, this, &DesktopHomeScreen::refreshStatus);
    m_statusTimer.start();
    refresh();
}

DesktopHomeScreen::~DesktopHomeScreen() = default;

void DesktopHomeScreen::buildSidebar(QVBoxLayout* column) {
    column->setSpacing(10);
    column->addWidget(new PelmarBrandTitle(34, 20));

    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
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
                           "#2864D9; font-weight: bold; }"));
        m_entries.append(new SidebarEntry{&item, button});
        connect(button, &QPushButton::clicked, this, [this, &item] {
            switch (item.action) {
                case EntryAction::section:
                    selectSection(item.section);
                    break;
                case EntryAction::sharing:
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

int DesktopHomeScreen::openPageCount() const {
    return m_pages->count() - 1;
}

void DesktopHomeScreen::open(QWidget* page, std::function<void()> onClosed) {
    if (auto* scaffold = qobject_cast<DesktopPageScaffold*>(page)) {
        scaffold->setBackVisible(true);
        connect(scaffold, &DesktopPageScaffold::backRequested, this, [this, scaffold] {
            if (m_pages->currentWidget() == scaffold) {
                closeTopPage();
            }
        });
    }
    m_pages->addWidget(page);
    m_pageClosers.append(std::move(onClosed));
    m_pages->setCurrentWidget(page);
}

void DesktopHomeScreen::closeTopPage() {
    if (openPageCount() == 0) {
        return;
    }
    QWidget* page = m_pages->widget(m_pages->count() - 1);
    m_pages->removeWidget(page);
    page->deleteLater();
    m_pages->setCurrentIndex(m_pages->count() - 1);
    const std::function<void()> onClosed = m_pageClosers.takeLast();
    if (onClosed) {
        onClosed();
    }
}

void DesktopHomeScreen::openScreen(DesktopScreen screen) {
    DesktopScreenArguments arguments;
    arguments.controller = &m_controller;
    if (QWidget* page = DesktopScreenMap::instance().build(screen, arguments)) {
        open(page);
    }
}

void DesktopHomeScreen::selectSection(DesktopSection section) {
    m_section = section;
    refresh();
    if (section == DesktopSection::shared) {
        refreshWorkspace();
    }
}

QCoro::Task<> DesktopHomeScreen::refreshWorkspace() {
    if (m_section != DesktopSection::shared) {
        // The folders section reloads its roots; that load belongs to the folder list, which
        // this window does not have yet.
        co_return;
    }
    QPointer<DesktopHomeScreen> self(this);
    m_rootsLoading = true;
    refresh();
    std::optional<QString> failure;
    try {
        auto refreshing = m_controller.refreshDevices();
        co_await std::move(refreshing);
    } catch (const std::exception& error) {
        failure = QString::fromUtf8(error.what());
    }
    if (!self) {
        co_return;
    }
    self->m_rootsLoading = false;
    self->setErrorText(failure);
}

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
        DesktopScreenArguments arguments;
        arguments.controller = &m_controller;
        arguments.syncCore = bridge.get();
        arguments.rootId = root->id;
        QWidget* page = DesktopScreenMap::instance().build(DesktopScreen::trash, arguments);
        if (page == nullptr) {
            throw std::runtime_error("This version has no trash screen.");
        }
        // Keeps the bridge for as long as the trash page lives.
        connect(page, &QObject::destroyed, page, [bridge] {});
        open(page);
    } catch (const std::exception& error) {
        failure = QString::fromUtf8(error.what());
    }
    if (failure && self) {
        self->setErrorText(english("trashOpenFailed") + QLatin1Char(' ') + *failure);
    }
}

void DesktopHomeScreen::openDevices() {
    // Before this PC is registered there is no peer service and nothing to show.
    if (m_controller.p2p() == nullptr || !m_controller.deviceId()) {
        return;
    }
    openScreen(DesktopScreen::deviceSecurity);
}

void DesktopHomeScreen::setErrorText(std::optional<QString> text) {
    m_errorText = std::move(text);
    refresh();
}

void DesktopHomeScreen::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange) {
        refresh();
    }
    QWidget::changeEvent(event);
}

void DesktopHomeScreen::refreshStatus() {
    const SessionPeerService* peer = m_controller.p2p();
    const bool online = peer != nullptr && peer->signalingRegistered();
    m_statusText->setText(localized(online ? "online" : "offline"));
    m_statusDot->setStyleSheet(QStringLiteral("background: %1; border-radius: 5px;")
                                   .arg(QLatin1String(online ? "#1E8E3E" : "#9AA0A6")));
}

void DesktopHomeScreen::refresh() {
    const DesktopScreenMap& map = DesktopScreenMap::instance();
    for (SidebarEntry* entry : m_entries) {
        const SidebarItem& item = *entry->item;
        entry->button->setText(localized(item.key));
        const bool selected = item.action == EntryAction::section && item.section == m_section;
        if (entry->button->property("selected").toBool() != selected) {
            entry->button->setProperty("selected", selected);
            entry->button->style()->unpolish(entry->button);
            entry->button->style()->polish(entry->button);
        }
        bool available = true;
        if (item.action == EntryAction::screen || item.action == EntryAction::sharing ||
            item.action == EntryAction::devices ||
            (item.action == EntryAction::section && item.section == DesktopSection::mobileBackup)) {
            available = map.has(item.screen);
        }
        entry->button->setEnabled(available);
    }
    refreshStatus();

    const bool inline_ = m_section == DesktopSection::mobileBackup;
    m_header->setVisible(!inline_);
    m_title->setText(localized(m_section == DesktopSection::shared ? "sharedFolders" : "myFolders"));
    m_refresh->setToolTip(localized("refresh"));
    // Reloading this PC's folders comes with the folder list; until then only the shared
    // section has something to refresh.
    m_refresh->setEnabled(!m_rootsLoading && m_section == DesktopSection::shared);
    m_addFolder->setVisible(m_section == DesktopSection::folders);
    m_addFolder->setText(localized("addFolder"));
    m_addFolder->setEnabled(false);
    m_banner->setVisible(!inline_ && m_errorText.has_value());
    m_bannerText->setText(m_errorText ? AppStrings::current().literal(*m_errorText) : QString());
    rebuildBody();
}

void DesktopHomeScreen::rebuildBody() {
    QString kind;
    QStringList sharedNames;
    if (m_section == DesktopSection::mobileBackup) {
        kind = QStringLiteral("mobileBackup");
    } else if (m_rootsLoading) {
        kind = QStringLiteral("loading");
    } else if (m_section == DesktopSection::folders) {
        kind = QStringLiteral("folders");
    } else {
        for (const SharedFolder& folder : m_controller.sharedFolders()) {
            sharedNames.append(folder.name);
        }
        kind = QStringLiteral("shared:") + sharedNames.join(QChar(0));
    }
    kind += QLatin1Char('|') + AppStrings::current().language();
    if (kind == m_bodyKind && m_body != nullptr) {
        return;
    }
    m_bodyKind = kind;
    if (m_body != nullptr) {
        m_bodyHolder->removeWidget(m_body);
        // Out of the window at once; deleted once the event loop is back, as a button of the old
        // body may be what led here.
        m_body->hide();
        m_body->setParent(nullptr);
        m_body->deleteLater();
        m_body = nullptr;
    }

    if (m_section == DesktopSection::mobileBackup) {
        DesktopScreenArguments arguments;
        arguments.controller = &m_controller;
        m_body = DesktopScreenMap::instance().build(DesktopScreen::mobileBackup, arguments);
    } else if (m_rootsLoading) {
        m_body = new QWidget;
        auto* centre = new QVBoxLayout(m_body);
        centre->addWidget(new ProgressSpinner(36), 0, Qt::AlignCenter);
    } else if (m_section == DesktopSection::folders) {
        m_body = new DesktopEmptyState(standardIcon(QStyle::SP_DirIcon), localized("noFolders"),
                                       localized("noFoldersDescription"));
    } else if (sharedNames.isEmpty()) {
        m_body = new DesktopEmptyState(standardIcon(QStyle::SP_DirLinkIcon), localized("noSharedFolders"));
    } else {
        auto* list = new QWidget;
        auto* column = new QVBoxLayout(list);
        for (const QString& name : sharedNames) {
            auto* label = new QLabel(name);
            label->setObjectName(QStringLiteral("sharedFolderName"));
            label->setTextFormat(Qt::PlainText);
            column->addWidget(new DesktopSurfaceCard(label, QMargins(16, 12, 16, 12)));
        }
        column->addStretch(1);
        m_body = list;
    }
    if (m_body == nullptr) {
        m_body = new QWidget;
    }
    m_body->setObjectName(QStringLiteral("workspaceBody"));
    m_bodyHolder->addWidget(m_body, 1);
}

}  // namespace pelmar

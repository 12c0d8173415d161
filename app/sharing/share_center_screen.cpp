/*
 * Presents a ShareCenterController as a page with three tabs whose indices match the pages of a
 * stacked widget: joining and listing reachable folders, managing the user's own folders and their
 * invitations, and a family and team page made on demand. Each changed() from the controller runs
 * rebuild, which deletes and recreates every row from the controller's current state. A timer and
 * the application becoming active start refreshes unless one is running. User actions are
 * coroutines that call the controller, show failures in a snack bar, and check a QPointer, often
 * with visibility, after awaiting before touching the page.
 */
#include "sharing/share_center_screen.h"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTabBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "l10n/app_strings.h"
#include "l10n/l10n_text.h"
#include "peer/p2p_errors.h"
#include "sharing/collaboration_controller.h"
#include "sharing/collaboration_screen.h"
#include "sharing/create_invitation_dialog.h"
#include "sharing/created_invitation_dialog.h"
#include "sharing/share_center_controller.h"
#include "sharing/share_invitation_rows.h"
#include "sharing/share_texts.h"
#include "widgets/page_frame.h"
#include "widgets/progress_spinner.h"

namespace pelmar {
namespace {

// Auto-refresh period of 10 seconds; setRefreshInterval replaces it.
constexpr std::chrono::milliseconds kRefreshInterval{10'000};
// The error colour of the application's screens.
const QColor kErrorColour(0xC6, 0x28, 0x28);

// Both language forms go through shareText and are resolved by the current AppStrings into a plain
// QString for buttons, tooltips and tabs.
QString literal(const QString& english, const QString& korean) {
    return AppStrings::current().literal(shareText(english, korean));
}

// deleteLater defers each removal to the event loop, so a row whose own signal is still being
// handled when rebuild runs is not destroyed under it.
void clearLayout(QVBoxLayout* layout) {
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->deleteLater();
        }
        delete item;
    }
}

// A page that scrolls, its column returned.
QVBoxLayout* scrollingPage(QStackedWidget* pages) {
    auto* scroll = new QScrollArea(pages);
    scroll->setWidgetResizable(true);
    auto* content = new QWidget(scroll);
    auto* column = new QVBoxLayout(content);
    scroll->setWidget(content);
    pages->addWidget(scroll);
    return column;
}

// A dialog of a list with a title, 520 pixels wide, closed by its one button.
QDialog* listDialog(QWidget* parent, const QString& title, const QString& closeText, QVBoxLayout*& rows) {
    // rows receives the list's column, placed above the close button, for the caller to fill.
    auto* dialog = new QDialog(parent);
    // Deleted on close, since callers open these dialogs without waiting and keep no owning
    // pointer.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(AppStrings::current().literal(title));
    dialog->setMinimumWidth(520);
    auto* column = new QVBoxLayout(dialog);
    rows = new QVBoxLayout();
    column->addLayout(rows);
    auto* close = new QPushButton(AppStrings::current().literal(closeText), dialog);
    QObject::connect(close, &QPushButton::clicked, dialog, &QDialog::accept);
    column->addWidget(close, 0, Qt::AlignRight);
    return dialog;
}

// Two lines of text in a row of a list dialog.
QWidget* twoLineRow(QWidget* parent, const QString& first, const QString& second) {
    auto* row = new QWidget(parent);
    auto* texts = new QVBoxLayout(row);
    texts->addWidget(new L10nText(first, row));
    texts->addWidget(new L10nText(second, row));
    return row;
}

// Plain English names; the final return covers a value outside the listed roles.
QString memberRoleLabel(ShareRole role) {
    switch (role) {
        case ShareRole::viewOnly:
            return QStringLiteral("View only");
        case ShareRole::submissionOnly:
            return QStringLiteral("Submission only");
        case ShareRole::upload:
            return QStringLiteral("Upload");
        case ShareRole::edit:
            return QStringLiteral("Edit");
        case ShareRole::admin:
            return QStringLiteral("Administrator");
    }
    return {};
}

// The last part of a path split at "/" ("\" is a legal name character here).
QString rootTitle(const QString& path) {
    // For example /home/me/Photos gives Photos; a path ending in / gives an empty title.
    return path.section(u'/', -1);
}

}  // namespace

ShareCenterScreen::ShareCenterScreen(ShareCenterController& controller, ShareSheet shareSheet,
                                     QWidget* parent)
    : QWidget(parent), m_controller(controller), m_shareSheet(std::move(shareSheet)) {
    auto* body = new QWidget(this);
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    m_progress = new QProgressBar(body);
    // A 0 to 0 range makes the bar an indeterminate busy indicator, shown only while loading.
    m_progress->setRange(0, 0);
    m_progress->setMaximumHeight(4);
    m_progress->setTextVisible(false);
    column->addWidget(m_progress);
    m_banner = new QWidget(body);
    m_banner->setObjectName(QStringLiteral("shareCenterBanner"));
    auto* bannerRow = new QHBoxLayout(m_banner);
    m_bannerText = new L10nText(QString(), m_banner);
    m_bannerText->setObjectName(QStringLiteral("shareCenterBannerText"));
    bannerRow->addWidget(m_bannerText, 1);
    auto* retry = new QPushButton(literal(QStringLiteral("Retry"), QStringLiteral("다시 시도")), m_banner);
    // refresh reports its failures through error(), which this banner shows, so the task is
    // started without being awaited.
    connect(retry, &QPushButton::clicked, this, [this] { m_controller.refresh(); });
    bannerRow->addWidget(retry);
    column->addWidget(m_banner);
    m_pages = new QStackedWidget(body);
    column->addWidget(m_pages, 1);

    m_refresh = new QToolButton(this);
    m_refresh->setIcon(QIcon::fromTheme(QStringLiteral("view-refresh")));
    m_refresh->setToolTip(literal(QStringLiteral("Refresh"), QStringLiteral("새로고침")));
    connect(m_refresh, &QToolButton::clicked, this, [this] { m_controller.refresh(); });
    // Tabs are added in the same order as the pages below: join, manage, family and team.
    m_tabs = new QTabBar(this);
    m_tabs->addTab(literal(QStringLiteral("P2P access"), QStringLiteral("P2P 접속")));
    m_tabs->addTab(literal(QStringLiteral("Create P2P"), QStringLiteral("P2P 생성")));
    // A tab reads "&" as the mark of its shortcut letter: doubled, it is shown as itself.
    m_tabs->addTab(literal(QStringLiteral("Family & team"), QStringLiteral("가족 및 팀"))
                       .replace(QLatin1Char('&'), QStringLiteral("&&")));
    connect(m_tabs, &QTabBar::currentChanged, this, &ShareCenterScreen::showTab);
    m_collaboration = new CollaborationController(
        m_controller.api(), [controller = &m_controller] { return controller->ownedFolders(); }, this);
    auto* scaffold = new DesktopPageScaffold(literal(QStringLiteral("P2P links"), QStringLiteral("P2P 링크")),
                                             body, {m_refresh}, m_tabs);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(scaffold);

    // "P2P access": the join card, then every folder the account reaches.
    QVBoxLayout* joinPage = scrollingPage(m_pages);
    m_code = new QLineEdit(this);
    m_code->setObjectName(QStringLiteral("shareCode"));
    m_code->setPlaceholderText(AppStrings::current().literal(QStringLiteral("VORA-T3QZ-7WNB")));
    m_code->setAccessibleName(
        literal(QStringLiteral("Share code or link"), QStringLiteral("공유 코드 또는 링크")));
    m_code->setInputMethodHints(Qt::ImhPreferUppercase);
    m_password = new QLineEdit(this);
    m_password->setObjectName(QStringLiteral("sharePassword"));
    m_password->setEchoMode(QLineEdit::Password);
    m_password->setPlaceholderText(
        literal(QStringLiteral("Password, when required"), QStringLiteral("비밀번호(설정된 경우)")));
    m_join = new QPushButton(QIcon::fromTheme(QStringLiteral("go-next")),
                             literal(QStringLiteral("Join folder"), QStringLiteral("공유 폴더 참여")), this);
    connect(m_join, &QPushButton::clicked, this, [this] { join(); });
    joinPage->addWidget(m_code);
    joinPage->addWidget(m_password);
    joinPage->addWidget(m_join);
    joinPage->addWidget(new L10nText(
        shareText(QStringLiteral("Accessible folders"), QStringLiteral("접근 가능한 폴더")), this));
    // Filled by rebuildJoinTab, one card per folder the controller lists.
    m_accessible = new QVBoxLayout();
    joinPage->addLayout(m_accessible);
    joinPage->addStretch(1);

    // "Create P2P": local roots, the folder choice, its four actions and the invitations.
    QVBoxLayout* manage = scrollingPage(m_pages);
    // Filled by rebuildManageTab with the local sync roots, above the folder choice.
    m_roots = new QVBoxLayout();
    manage->addLayout(m_roots);
    m_folderChoice = new QComboBox(this);
    m_folderChoice->setObjectName(QStringLiteral("sharedFolderChoice"));
    // activated fires only on a user's choice, so the clear and setCurrentIndex done by rebuild do
    // not start a new selection. The item data holds the folder's public id, matched against the
    // same owned list that filled the combo.
    connect(m_folderChoice, &QComboBox::activated, this, [this](int index) {
        const QString id = m_folderChoice->itemData(index).toString();
        for (const SharedFolder& folder : m_controller.ownedFolders()) {
            if (folder.folderPublicId == id) {
                // Folder and controller are coroutine parameters rather than captures, so they are
                // kept in the coroutine frame after this slot returns and the lambda object is
                // gone.
                auto selecting = [](ShareCenterController* controller, SharedFolder chosen) -> QCoro::Task<> {
                    try {
                        auto running = controller->selectFolder(chosen);
                        co_await std::move(running);
                    } catch (...) {
                        // The page stays as it was; the next refresh shows the server's state.
                    }
                };
                selecting(&m_controller, folder);
                return;
            }
        }
    });
    manage->addWidget(m_folderChoice);
    auto* actions = new QHBoxLayout();
    const auto action = [&](const QString& text, const char* icon) {
        auto* button = new QPushButton(QIcon::fromTheme(QLatin1String(icon)), text, this);
        actions->addWidget(button);
        return button;
    };
    m_create = action(literal(QStringLiteral("Create invitation"), QStringLiteral("공유 링크 만들기")),
                      "insert-link");
    m_members = action(literal(QStringLiteral("Members"), QStringLiteral("사용자 관리")), "system-users");
    m_activity =
        action(literal(QStringLiteral("Activity"), QStringLiteral("활동 기록")), "document-open-recent");
    m_stopSharing = action(AppStrings::current().text(QStringLiteral("deleteSharedFolder")), "folder-remove");
    connect(m_create, &QPushButton::clicked, this, [this] { createInvitation(); });
    connect(m_members, &QPushButton::clicked, this, [this] { showMembers(); });
    connect(m_activity, &QPushButton::clicked, this, [this] { showActivity(); });
    connect(m_stopSharing, &QPushButton::clicked, this, [this] { stopSharing(); });
    manage->addLayout(actions);
    // Invitation rows from the controller, rebuilt on each change.
    m_invitations = new QVBoxLayout();
    manage->addLayout(m_invitations);
    manage->addStretch(1);

    // "Family & team": a holder whose page is made when the tab is shown.
    m_collaborationHolder = new QWidget(m_pages);
    auto* holderLayout = new QVBoxLayout(m_collaborationHolder);
    holderLayout->setContentsMargins(0, 0, 0, 0);
    m_pages->addWidget(m_collaborationHolder);

    // Every changed() rebuilds the whole page.
    connect(&m_controller, &ShareCenterController::changed, this, &ShareCenterScreen::rebuild);
    // The timer and regaining application focus both refresh, but never while a refresh is already
    // running.
    connect(&m_timer, &QTimer::timeout, this, &ShareCenterScreen::refreshUnlessLoading);
    m_timer.start(kRefreshInterval);
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive) {
            refreshUnlessLoading();
        }
    });
    // The first load is started without being awaited; its progress and results arrive through
    // changed(), and rebuild fills the page at once from the folders the controller was given.
    m_controller.initialize();
    rebuild();
}

// Any collaboration page is discarded on every tab switch, so returning to the family and team tab
// builds a fresh one. Hiding first removes it from view at once while deleteLater defers the
// deletion.
void ShareCenterScreen::showTab(int index) {
    m_pages->setCurrentIndex(index);
    if (m_collaborationScreen) {
        m_collaborationScreen->hide();
        m_collaborationScreen->deleteLater();
        m_collaborationScreen = nullptr;
    }
    // Index 2 is the family and team tab, the third added.
    if (index == 2) {
        m_collaborationScreen = new CollaborationScreen(*m_collaboration, m_collaborationHolder);
        m_collaborationHolder->layout()->addWidget(m_collaborationScreen);
    }
}

// QTimer::start restarts the timer, so the next tick comes a full interval from now.
void ShareCenterScreen::setRefreshInterval(std::chrono::milliseconds interval) {
    m_timer.start(interval);
}

void ShareCenterScreen::setClock(std::function<Timestamp()> now) {
    m_now = std::move(now);
    // Rows compute invitation state from m_now, so they are rebuilt against the new clock.
    rebuild();
}

void ShareCenterScreen::refreshUnlessLoading() {
    // Skipping while loading keeps timer ticks and activation from stacking overlapped refreshes.
    if (!m_controller.loading()) {
        m_controller.refresh();
    }
}

void ShareCenterScreen::showFailure(const QString& text) {
    SnackBar::show(this, text);
}

void ShareCenterScreen::rebuild() {
    // The refresh button is disabled during loading; the error banner appears only while error()
    // holds text.
    m_refresh->setEnabled(!m_controller.loading());
    m_progress->setVisible(m_controller.loading());
    m_banner->setVisible(m_controller.error().has_value());
    // With no error the banner text is set empty as well as hidden.
    m_bannerText->setSourceText(m_controller.error().value_or(QString()));
    rebuildJoinTab();
    rebuildManageTab();
}

void ShareCenterScreen::rebuildJoinTab() {
    clearLayout(m_accessible);
    for (const SharedFolder& folder : m_controller.folders()) {
        auto* card = new QWidget(this);
        card->setObjectName(QStringLiteral("accessibleFolder"));
        auto* row = new QHBoxLayout(card);
        auto* icon = new QLabel(card);
        // Owned folders get the public-share icon, others a plain folder.
        icon->setPixmap(QIcon::fromTheme(folder.ownedByCurrentUser ? QStringLiteral("folder-publicshare")
                                                                   : QStringLiteral("folder"))
                            .pixmap(24, 24));
        row->addWidget(icon);
        auto* texts = new QVBoxLayout();
        // Folder names are bold, above the access label from shareAccessLabel.
        auto* name = new L10nText(folder.name, card);
        QFont bold = name->font();
        bold.setBold(true);
        name->setFont(bold);
        texts->addWidget(name);
        auto* access = new L10nText(shareAccessLabel(folder), card);
        access->setObjectName(QStringLiteral("accessLabel"));
        texts->addWidget(access);
        row->addLayout(texts, 1);
        m_accessible->addWidget(card);
    }
}

void ShareCenterScreen::rebuildManageTab() {
    clearLayout(m_roots);
    // The local roots section, with its heading and divider, appears only when the controller has
    // roots.
    if (!m_controller.localRoots().isEmpty()) {
        m_roots->addWidget(new L10nText(
            shareText(QStringLiteral("Local sync folders"), QStringLiteral("로컬 동기화 폴더")), this));
        for (const SyncRootInfo& root : m_controller.localRoots()) {
            auto* line = new QWidget(this);
            line->setObjectName(QStringLiteral("localRoot"));
            auto* row = new QHBoxLayout(line);
            auto* texts = new QVBoxLayout();
            texts->addWidget(new L10nText(rootTitle(root.path), line));
            texts->addWidget(new L10nText(root.path, line));
            row->addLayout(texts, 1);
            // A root counts as shared when some listed folder's public id equals the root's id.
            const bool shared =
                std::any_of(m_controller.folders().cbegin(), m_controller.folders().cend(),
                            [&](const SharedFolder& folder) { return folder.folderPublicId == root.id; });
            auto* end = new QToolButton(line);
            end->setObjectName(shared ? QStringLiteral("rootShared") : QStringLiteral("enableSharing"));
            end->setIcon(
                QIcon::fromTheme(shared ? QStringLiteral("emblem-ok") : QStringLiteral("emblem-shared")));
            // A shared root's button stays disabled with no tooltip; an unshared one starts
            // enableSharing with a copy of its root.
            if (shared) {
                end->setEnabled(false);
            } else {
                end->setToolTip(literal(QStringLiteral("Enable sharing"), QStringLiteral("공유 활성화")));
                connect(end, &QToolButton::clicked, this, [this, root] { enableSharing(root); });
            }
            row->addWidget(end);
            m_roots->addWidget(line);
        }
        auto* divider = new QFrame(this);
        divider->setFrameShape(QFrame::HLine);
        m_roots->addWidget(divider);
    }

    // Refilled on each rebuild from the owned folders. current stays -1, showing the placeholder,
    // when nothing is selected or the selection is not among them; a selection that is the third
    // owned folder gives index 2.
    m_folderChoice->clear();
    m_folderChoice->setPlaceholderText(literal(QStringLiteral("Shared folder"), QStringLiteral("공유 폴더")));
    const std::optional<SharedFolder>& selected = m_controller.selectedFolder();
    int current = -1;
    for (const SharedFolder& folder : m_controller.ownedFolders()) {
        if (selected && folder.folderPublicId == selected->folderPublicId) {
            current = m_folderChoice->count();
        }
        m_folderChoice->addItem(folder.name, folder.folderPublicId);
    }
    m_folderChoice->setCurrentIndex(current);
    // Each action needs the selected folder's own right: sharing to create, managing for members
    // and activity, ownership to stop sharing; all are disabled with no selection.
    m_create->setEnabled(selected && selected->canShare);
    m_members->setEnabled(selected && selected->canManage);
    m_activity->setEnabled(selected && selected->canManage);
    m_stopSharing->setEnabled(selected && selected->ownedByCurrentUser);

    clearLayout(m_invitations);
    // Rows follow the controller's order, newest invitation first.
    for (const ShareInvitation& invitation : m_controller.invitations()) {
        m_invitations->addWidget(invitationRow(invitation));
    }
}

QWidget* ShareCenterScreen::invitationRow(const ShareInvitation& invitation) {
    // State and summary both take the time from m_now, so a clock set through setClock decides
    // them.
    const InvitationState state = invitationState(invitation, m_now());
    const QColor colour = invitationColour(state, kErrorColour);
    auto* row = new QWidget(this);
    row->setObjectName(QStringLiteral("invitationRow"));
    auto* line = new QHBoxLayout(row);
    auto* icon = new QLabel(row);
    icon->setPixmap(QIcon::fromTheme(state.unavailable() ? QStringLiteral("network-offline")
                                                         : QStringLiteral("insert-link"))
                        .pixmap(24, 24));
    line->addWidget(icon);
    auto* texts = new QVBoxLayout();
    auto* title = new QHBoxLayout();
    title->addWidget(new L10nText(shareRoleLabel(invitation.role), row));
    auto* badge = new L10nText(invitationBadge(state), row);
    badge->setObjectName(QStringLiteral("invitationBadge"));
    // The badge uses the state colour for text, 12 percent opacity for its fill and 45 percent for
    // its border; HexArgb names carry that alpha into the style sheet.
    QColor fill = colour;
    fill.setAlphaF(0.12);
    QColor border = colour;
    border.setAlphaF(0.45);
    badge->setStyleSheet(
        QStringLiteral("color: %1; background: %2; border: 1px solid %3; border-radius: 9px; "
                       "padding: 1px 8px; font-weight: bold; font-size: 12pt;")
            .arg(colour.name(QColor::HexArgb), fill.name(QColor::HexArgb), border.name(QColor::HexArgb)));
    title->addWidget(badge);
    title->addStretch(1);
    texts->addLayout(title);
    auto* summary = new L10nText(invitationLine(invitation, m_controller.folders(), m_now()), row);
    summary->setObjectName(QStringLiteral("invitationLine"));
    texts->addWidget(summary);
    line->addLayout(texts, 1);
    auto* qr = new QToolButton(row);
    qr->setObjectName(QStringLiteral("invitationQrButton"));
    qr->setIcon(QIcon::fromTheme(QStringLiteral("view-barcode-qr")));
    qr->setToolTip(literal(QStringLiteral("View code, QR, and link"), QStringLiteral("코드·QR·링크 보기")));
    // Unavailable invitations cannot show their code or QR, from this button or from the menu;
    // deleting stays available.
    qr->setEnabled(!state.unavailable());
    // The invitation is copied into the closure, since the controller's list it came from is
    // replaced on the next change.
    connect(qr, &QToolButton::clicked, this, [this, invitation] { showStoredInvitation(invitation); });
    line->addWidget(qr);
    auto* options = new QToolButton(row);
    options->setObjectName(QStringLiteral("invitationOptions"));
    options->setToolTip(literal(QStringLiteral("Link options"), QStringLiteral("링크 옵션")));
    options->setPopupMode(QToolButton::InstantPopup);
    options->setIcon(QIcon::fromTheme(QStringLiteral("open-menu")));
    // The menu is parented to its button and deleted with the row.
    auto* menu = new QMenu(options);
    QAction* view = menu->addAction(
        literal(QStringLiteral("View code, QR, and link"), QStringLiteral("코드·QR·링크 보기")));
    view->setEnabled(!state.unavailable());
    connect(view, &QAction::triggered, this, [this, invitation] { showStoredInvitation(invitation); });
    // Browser transfer history is offered only for invitations that carry a provider device id.
    if (invitation.providerDeviceId) {
        QAction* transfers = menu->addAction(
            literal(QStringLiteral("Browser transfer history"), QStringLiteral("브라우저 전송 기록")));
        connect(transfers, &QAction::triggered, this, [this, invitation] { showWebTransfers(invitation); });
    }
    QAction* remove =
        menu->addAction(literal(QStringLiteral("Delete link"), QStringLiteral("공유 링크 삭제")));
    connect(remove, &QAction::triggered, this, [this, invitation] { deleteLink(invitation); });
    options->setMenu(menu);
    line->addWidget(options);
    return row;
}

QCoro::Task<> ShareCenterScreen::join() {
    // m_joining and the disabled button keep a second press from redeeming while the first is
    // pending.
    if (m_joining) {
        co_return;
    }
    QPointer<ShareCenterScreen> self(this);
    m_joining = true;
    m_join->setEnabled(false);
    try {
        auto redeeming = m_controller.redeem(m_code->text(), m_password->text());
        const SharedFolder joined = co_await std::move(redeeming);
        if (!self) {
            co_return;
        }
        // Fields are cleared only after a successful join; after a failure the user can correct
        // them and retry.
        m_code->clear();
        m_password->clear();
        if (isVisible()) {
            SnackBar::show(this, joined.name + AppStrings::current().literal(QStringLiteral(" share added")));
        }
    } catch (...) {
        if (self && isVisible()) {
            showFailure(p2pErrorText(std::current_exception()));
        }
    }
    // Reset on success and failure alike, but only while the screen still exists.
    if (self) {
        m_joining = false;
        m_join->setEnabled(true);
    }
}

QCoro::Task<> ShareCenterScreen::createInvitation() {
    // The folder is copied before the modal dialog, whose event loop may rebuild the page and
    // change the selection.
    const std::optional<SharedFolder> folder = m_controller.selectedFolder();
    if (!folder) {
        co_return;
    }
    QPointer<ShareCenterScreen> self(this);
    CreateInvitationDialog dialog(*folder, m_controller.deviceId(), this);
    // A cancelled dialog, or one accepted without options, creates nothing.
    if (dialog.exec() != QDialog::Accepted || !dialog.result()) {
        co_return;
    }
    try {
        auto creating = m_controller.create(*dialog.result());
        const CreatedShareInvitation created = co_await std::move(creating);
        if (self && isVisible()) {
            // Opened without waiting and deleted on close, it shows the new invitation's details.
            auto* shown = new CreatedInvitationDialog(created, m_shareSheet, this);
            shown->setAttribute(Qt::WA_DeleteOnClose);
            shown->open();
        }
    } catch (...) {
        if (self && isVisible()) {
            showFailure(p2pErrorText(std::current_exception()));
        }
    }
}

void ShareCenterScreen::showStoredInvitation(const ShareInvitation& invitation) {
    // fromInvitation gives nothing when the stored invitation lacks recoverable details; the user
    // is then told to recreate the link.
    const std::optional<CreatedShareInvitation> details = CreatedShareInvitation::fromInvitation(invitation);
    if (!details) {
        QMessageBox box(
            QMessageBox::Information,
            literal(QStringLiteral("Link details unavailable"),
                    QStringLiteral("링크 정보를 확인할 수 없습니다")),
            literal(
                QStringLiteral("This link was created before recoverable link details were supported. "
                               "Delete it and create a new link to view and copy its code, QR code, "
                               "and browser link."),
                QStringLiteral("이 링크는 코드 재확인 기능이 추가되기 전에 생성되었습니다. 삭제 후 새 링크를 "
                               "만들면 공유 코드, QR 코드, 브라우저 링크를 언제든 다시 확인하고 복사할 수 "
                               "있습니다.")),
            QMessageBox::NoButton, this);
        box.setObjectName(QStringLiteral("linkDetailsUnavailable"));
        box.addButton(literal(QStringLiteral("OK"), QStringLiteral("확인")), QMessageBox::AcceptRole);
        box.exec();
        return;
    }
    auto* shown = new CreatedInvitationDialog(*details, m_shareSheet, this);
    shown->setAttribute(Qt::WA_DeleteOnClose);
    shown->open();
}

QCoro::Task<> ShareCenterScreen::deleteLink(ShareInvitation invitation) {
    // The confirmation is modal, and the invitation was copied into the coroutine, so a rebuild
    // during it does not change what is deleted.
    QMessageBox box(
        QMessageBox::Question,
        literal(QStringLiteral("Delete this share link?"), QStringLiteral("이 공유 링크를 삭제할까요?")),
        literal(QStringLiteral("The code, QR code, and browser link will stop working immediately."),
                QStringLiteral("공유 코드, QR 코드, 브라우저 링크를 즉시 사용할 수 없게 됩니다.")),
        QMessageBox::NoButton, this);
    box.setObjectName(QStringLiteral("deleteLinkConfirmation"));
    box.addButton(literal(QStringLiteral("Cancel"), QStringLiteral("취소")), QMessageBox::RejectRole);
    QPushButton* yes =
        box.addButton(literal(QStringLiteral("Delete"), QStringLiteral("삭제")), QMessageBox::AcceptRole);
    box.exec();
    // Only the Delete button proceeds; Cancel, Escape or closing the box all leave the link.
    if (box.clickedButton() != yes) {
        co_return;
    }
    QPointer<ShareCenterScreen> self(this);
    try {
        auto deleting = m_controller.deleteInvitation(invitation);
        // On success the controller removes the row and emits changed(), which rebuilds the list.
        co_await std::move(deleting);
    } catch (...) {
        // The link still works: the user must not believe otherwise.
        if (self && isVisible()) {
            showFailure(p2pErrorText(std::current_exception()));
        }
    }
}

QCoro::Task<> ShareCenterScreen::enableSharing(SyncRootInfo root) {
    QPointer<ShareCenterScreen> self(this);
    try {
        auto registering = m_controller.registerRoot(root);
        // Success needs no message: the controller's refresh and selection show the newly shared
        // folder.
        co_await std::move(registering);
    } catch (...) {
        if (self && isVisible()) {
            showFailure(p2pErrorText(std::current_exception()));
        }
    }
}

QCoro::Task<> ShareCenterScreen::showMembers() {
    QPointer<ShareCenterScreen> self(this);
    QList<ShareMember> members;
    try {
        auto listing = m_controller.members();
        members = co_await std::move(listing);
    } catch (...) {
        // A failed load ends quietly, with no dialog and no message.
        co_return;
    }
    // The page may have been closed or hidden while the list loaded; no dialog is opened then.
    if (!self || !isVisible()) {
        co_return;
    }
    QVBoxLayout* rows = nullptr;
    QDialog* dialog = listDialog(this, QStringLiteral("Share members"), QStringLiteral("Close"), rows);
    dialog->setObjectName(QStringLiteral("shareMembers"));
    if (members.isEmpty()) {
        rows->addWidget(new L10nText(QStringLiteral("No members"), dialog));
    }
    // The dialog deletes itself on close, so apply tracks it through a QPointer that then becomes
    // null.
    QPointer<QDialog> shown(dialog);
    for (const ShareMember& member : members) {
        auto* line = new QWidget(dialog);
        auto* row = new QHBoxLayout(line);
        // Members without an email are shown by user id.
        row->addWidget(twoLineRow(line, member.email.value_or(member.userId), memberRoleLabel(member.role)),
                       1);
        auto* menuButton = new QToolButton(line);
        menuButton->setObjectName(QStringLiteral("memberMenu"));
        menuButton->setPopupMode(QToolButton::InstantPopup);
        menuButton->setIcon(QIcon::fromTheme(QStringLiteral("open-menu")));
        auto* menu = new QMenu(menuButton);
        // A change that fails leaves the dialog open with the failure shown; one that succeeds closes it.
        const auto apply = [this, shown](std::function<QCoro::Task<>()> change) -> QCoro::Task<> {
            try {
                auto changing = change();
                co_await std::move(changing);
                // The dialog closes only if it still exists; the member list it shows is not
                // refreshed in place.
                if (shown) {
                    shown->accept();
                }
            } catch (...) {
                if (shown && shown->isVisible()) {
                    SnackBar::show(shown, p2pErrorText(std::current_exception()));
                }
            }
        };
        // Every role is offered, including the member's current one.
        for (const ShareRole role : {ShareRole::viewOnly, ShareRole::submissionOnly, ShareRole::upload,
                                     ShareRole::edit, ShareRole::admin}) {
            QAction* choice = menu->addAction(AppStrings::current().literal(memberRoleLabel(role)));
            // Each role choice and the removal go through apply with the member and role copied
            // into the closure.
            connect(choice, &QAction::triggered, this, [this, apply, member, role] {
                apply([this, member, role] { return m_controller.updateMember(member, role); });
            });
        }
        menu->addSeparator();
        QAction* remove = menu->addAction(AppStrings::current().literal(QStringLiteral("Remove access")));
        connect(remove, &QAction::triggered, this, [this, apply, member] {
            apply([this, member] { return m_controller.removeMember(member); });
        });
        menuButton->setMenu(menu);
        row->addWidget(menuButton);
        rows->addWidget(line);
    }
    dialog->open();
}

QCoro::Task<> ShareCenterScreen::showActivity() {
    QPointer<ShareCenterScreen> self(this);
    QList<ShareActivity> entries;
    try {
        auto listing = m_controller.activity();
        entries = co_await std::move(listing);
    } catch (...) {
        co_return;
    }
    if (!self || !isVisible()) {
        co_return;
    }
    QVBoxLayout* rows = nullptr;
    QDialog* dialog = listDialog(this, QStringLiteral("Share activity"), QStringLiteral("Close"), rows);
    dialog->setObjectName(QStringLiteral("shareActivity"));
    if (entries.isEmpty()) {
        rows->addWidget(new L10nText(QStringLiteral("No activity"), dialog));
    }
    for (const ShareActivity& entry : entries) {
        // Each entry shows its action text above its creation time in local ISO form.
        rows->addWidget(twoLineRow(dialog, entry.action, entry.createdAt.toLocalIsoString()));
    }
    dialog->open();
}

QCoro::Task<> ShareCenterScreen::showWebTransfers(ShareInvitation invitation) {
    QPointer<ShareCenterScreen> self(this);
    QList<WebShareTransfer> transfers;
    // Only reached from the menus of invitations with a provider device id.
    try {
        auto listing = m_controller.webTransfers(invitation);
        transfers = co_await std::move(listing);
    } catch (...) {
        co_return;
    }
    if (!self || !isVisible()) {
        co_return;
    }
    QVBoxLayout* rows = nullptr;
    QDialog* dialog =
        listDialog(this, QStringLiteral("Browser transfer history"), QStringLiteral("Done"), rows);
    dialog->setObjectName(QStringLiteral("browserTransfers"));
    if (transfers.isEmpty()) {
        rows->addWidget(new L10nText(QStringLiteral("No browser transfers have been recorded."), dialog));
    }
    for (const WebShareTransfer& transfer : transfers) {
        auto* line = new QWidget(dialog);
        auto* row = new QHBoxLayout(line);
        auto* icon = new QLabel(line);
        // An up arrow for uploads, a down arrow otherwise.
        icon->setPixmap(
            QIcon::fromTheme(transfer.isUpload() ? QStringLiteral("go-up") : QStringLiteral("go-down"))
                .pixmap(20, 20));
        row->addWidget(icon);
        // Files with no name get a localised placeholder.
        const QString name =
            transfer.fileName.value_or(AppStrings::current().literal(QStringLiteral("Unnamed file")));
        // The second line joins the raw byte count and the connection method, then the local time
        // on a new line; a fileSize of 2048 reads 2048 bytes followed by the method.
        row->addWidget(
            twoLineRow(line, name,
                       QString::number(transfer.fileSize) + QStringLiteral(" bytes - ") +
                           transfer.connectionMethod + u'\n' + transfer.createdAt.toLocalIsoString()),
            1);
        auto* outcome = new QLabel(line);
        // The outcome of each transfer is shown only by icon.
        outcome->setPixmap(QIcon::fromTheme(transfer.succeeded ? QStringLiteral("emblem-ok")
                                                               : QStringLiteral("dialog-error"))
                               .pixmap(20, 20));
        row->addWidget(outcome);
        rows->addWidget(line);
    }
    dialog->open();
}

QCoro::Task<> ShareCenterScreen::stopSharing() {
    const std::optional<SharedFolder> folder = m_controller.selectedFolder();
    if (!folder || !folder->ownedByCurrentUser) {
        co_return;
    }
    // One copy of the current strings serves the whole confirmation box.
    const AppStrings strings = AppStrings::current();
    // The warning names the folder by replacing {name} in the localised description.
    QMessageBox box(QMessageBox::Warning, strings.text(QStringLiteral("deleteSharedFolderQuestion")),
                    strings.text(QStringLiteral("deleteSharedFolderDescription"))
                        .replace(QStringLiteral("{name}"), folder->name),
                    QMessageBox::NoButton, this);
    box.setObjectName(QStringLiteral("stopSharingConfirmation"));
    box.addButton(strings.text(QStringLiteral("cancel")), QMessageBox::RejectRole);
    QPushButton* yes =
        box.addButton(strings.text(QStringLiteral("stopSharingFolder")), QMessageBox::AcceptRole);
    box.exec();
    // Only the confirm button proceeds; any other way out keeps the folder shared.
    if (box.clickedButton() != yes) {
        co_return;
    }
    QPointer<ShareCenterScreen> self(this);
    try {
        // The controller deletes the folder, refreshes the session's devices, then reloads the
        // list, which rebuilds this page.
        auto deleting = m_controller.deleteOwnedFolder(*folder);
        co_await std::move(deleting);
    } catch (...) {
        // Others would keep their access: the user must see that the folder is still shared.
        if (self && isVisible()) {
            showFailure(p2pErrorText(std::current_exception()));
        }
    }
}

}  // namespace pelmar

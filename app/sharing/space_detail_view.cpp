/*
 * Builds the page for one open family or team space: a scrollable column with a header of back,
 * name and refresh, a note, a row of action buttons, then the members, the subgroups and the
 * connected folders. Which buttons and row menus appear follows two flags taken from the detail:
 * whether the account can manage the space and whether the space is an organization. Buttons start
 * the SpaceDialogs coroutines with a QPointer to the page and a copy of the detail, so a dialog
 * can tell when the page is gone. Controller calls made here run as tasks that are started and not
 * awaited, and their failures are dropped because the page's banner reports them.
 */
#include "sharing/space_detail_view.h"

#include <QApplication>
#include <QFrame>
#include <QStyle>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "l10n/app_strings.h"
#include "l10n/l10n_text.h"
#include "sharing/collaboration_controller.h"
#include "sharing/collaboration_screen.h"
#include "sharing/collaboration_texts.h"
#include "sharing/share_texts.h"
#include "sharing/space_dialogs.h"

namespace pelmar {
namespace {

// The pair is chosen first, and the chosen text then goes through the app's translation table, so
// a Korean interface gets the Korean text and any other language looks up the English one.
QString literal(const QString& english, const QString& korean) {
    return AppStrings::current().literal(shareText(english, korean));
}

QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    return line;
}

// The chosen text goes into an L10nText; only the weight is changed, and the size stays the
// style's own.
L10nText* heading(const QString& english, const QString& korean, QWidget* parent) {
    auto* text = new L10nText(shareText(english, korean), parent);
    QFont font = text->font();
    font.setBold(true);
    text->setFont(font);
    return text;
}

// A theme icon, or the style's own picture where the desktop has no icon theme.
QIcon themed(const char* name, QStyle::StandardPixmap fallback) {
    // QIcon::fromTheme returns the fallback when the theme has no icon of that name, so the back,
    // refresh and row buttons keep a picture.
    return QIcon::fromTheme(QLatin1String(name), QApplication::style()->standardIcon(fallback));
}

QLabel* icon(const char* name, QWidget* parent) {
    auto* label = new QLabel(parent);
    // This has no fallback: when the theme lacks the name, the icon is null and the label stays
    // empty. The size is fixed at 24 by 24.
    label->setPixmap(QIcon::fromTheme(QLatin1String(name)).pixmap(24, 24));
    return label;
}

// Maps a folder kind to a theme icon name; any kind not listed, such as "team" or "common", gets
// the shared-folder icon.
const char* folderIcon(const QString& kind) {
    if (kind == QLatin1String("family_photos")) {
        return "folder-pictures";
    }
    if (kind == QLatin1String("personal")) {
        return "folder-locked";
    }
    if (kind == QLatin1String("submission")) {
        return "go-up";
    }
    return "folder-publicshare";
}

}  // namespace

SpaceDetailView::SpaceDetailView(CollaborationScreen& page, CollaborationSpaceDetail detail,
                                 std::function<void()> onBack)
    : QWidget(&page), m_page(page), m_detail(std::move(detail)) {
    setObjectName(QStringLiteral("spaceDetail"));
    // Every management control below depends on this flag, while team only adds the Add subgroup
    // button.
    const bool manager = m_detail.space.canManage();
    const bool team = m_detail.space.type == CollaborationSpaceType::organization;
    CollaborationController& controller = page.controller();
    // The guarded pointer is copied into the button lambdas, so a dialog that outlives the page
    // sees it as null instead of reaching a deleted screen.
    const QPointer<CollaborationScreen> pagePointer(&page);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    // A resizable widget makes the content stretch to the viewport's width.
    scroll->setWidgetResizable(true);
    outer->addWidget(scroll);
    auto* content = new QWidget(scroll);
    auto* column = new QVBoxLayout(content);
    scroll->setWidget(content);

    auto* header = new QHBoxLayout();
    auto* back = new QToolButton(content);
    back->setObjectName(QStringLiteral("spaceBack"));
    back->setIcon(themed("go-previous", QStyle::SP_ArrowBack));
    back->setToolTip(literal(QStringLiteral("Back"), QStringLiteral("뒤로")));
    // The callback is copied into the lambda, so it lives as long as the connection does.
    connect(back, &QToolButton::clicked, this, [onBack] { onBack(); });
    header->addWidget(back);
    auto* title = new QLabel(m_detail.space.name, content);
    title->setObjectName(QStringLiteral("spaceTitle"));
    // Space names come from users, so plain text keeps any markup in them from being rendered.
    title->setTextFormat(Qt::PlainText);
    QFont large = title->font();
    // One and a half times the default point size; for example, 10 pt becomes 15 pt.
    large.setPointSizeF(large.pointSizeF() * 1.5);
    title->setFont(large);
    header->addWidget(title, 1);
    auto* refresh = new QToolButton(content);
    refresh->setObjectName(QStringLiteral("spaceRefresh"));
    refresh->setIcon(themed("view-refresh", QStyle::SP_BrowserReload));
    refresh->setToolTip(literal(QStringLiteral("Refresh"), QStringLiteral("새로고침")));
    // The space is copied into the lambda, so the reload uses the space as it was when this view
    // was built.
    connect(refresh, &QToolButton::clicked, this, [&controller, space = m_detail.space] {
        // The coroutine lambda has no captures and takes its inputs as parameters. Parameters are
        // copied into the coroutine frame, while captures would stay in the lambda object, which
        // is gone as soon as the enclosing lambda returns.
        auto reloading = [](CollaborationController* shown, CollaborationSpace chosen) -> QCoro::Task<> {
            try {
                QCoro::Task<> running = shown->select(chosen);
                co_await std::move(running);
            } catch (...) {
                // The banner shows it.
            }
        };
        // The task is started and dropped without being awaited; the coroutine runs on by itself
        // until select finishes.
        reloading(&controller, space);
    });
    header->addWidget(refresh);
    column->addLayout(header);

    auto* note = new QFrame(content);
    note->setFrameShape(QFrame::StyledPanel);
    auto* noteRow = new QVBoxLayout(note);
    // Managers get instructions for inviting; everyone else is told who manages their access.
    auto* sentence = new L10nText(
        manager ? shareText(QStringLiteral("Create an invitation code here, send it to a member, then assign folders "
                                           "and permissions after they join."),
                            QStringLiteral("여기에서 초대 코드를 만들어 구성원에게 전달하세요. 참여가 끝나면 폴더와 "
                                           "권한을 지정할 수 있습니다."))
                : shareText(QStringLiteral("Your access is managed by the family or team administrator."),
                            QStringLiteral("내 접근 권한은 가족 또는 팀 관리자가 관리합니다.")),
        note);
    sentence->setWordWrap(true);
    noteRow->addWidget(sentence);
    column->addWidget(note);

    auto* actions = new QHBoxLayout();
    // Each button gets a theme icon and a text through literal. A filled button becomes the
    // dialog's default, and only the Leave button is drawn flat.
    const auto action = [&](const QString& english, const QString& korean, const char* iconName, const char* name,
                            bool filled) {
        auto* button = new QPushButton(QIcon::fromTheme(QLatin1String(iconName)), literal(english, korean), content);
        button->setObjectName(QLatin1String(name));
        button->setDefault(filled);
        button->setFlat(!filled && QLatin1String(name) == QLatin1String("spaceLeave"));
        actions->addWidget(button);
        return button;
    };
    if (manager) {
        QPushButton* invite = action(QStringLiteral("Create invitation code"), QStringLiteral("초대 코드 만들기"),
                                     "list-add-user", "spaceInvite", true);
        connect(invite, &QPushButton::clicked, this,
                [pagePointer, detail = m_detail] { SpaceDialogs::invite(pagePointer, detail); });
        if (team) {
            QPushButton* addTeam = action(QStringLiteral("Add subgroup"), QStringLiteral("하위 팀 추가"),
                                          "system-users", "spaceAddTeam", false);
            connect(addTeam, &QPushButton::clicked, this, [pagePointer] { SpaceDialogs::addTeam(pagePointer); });
        }
        QPushButton* connectFolder = action(QStringLiteral("Connect folder"), QStringLiteral("폴더 연결"),
                                            "folder-new", "spaceConnectFolder", false);
        // With no shared folders of its own, the account has nothing to connect, so the button is
        // disabled and its tooltip says why. connectFolder checks the same list again and returns
        // early when it is empty.
        if (controller.ownedFolders().isEmpty()) {
            connectFolder->setEnabled(false);
            connectFolder->setToolTip(AppStrings::current().literal(
                QStringLiteral("Share a folder of this PC first; only your own shared folders can be connected.")));
        }
        connect(connectFolder, &QPushButton::clicked, this,
                [pagePointer, detail = m_detail] { SpaceDialogs::connectFolder(pagePointer, detail); });
        QPushButton* block = action(QStringLiteral("Block lost device"), QStringLiteral("분실 기기 차단"),
                                    "edit-delete", "spaceBlockDevice", false);
        connect(block, &QPushButton::clicked, this, [pagePointer] { SpaceDialogs::blockDevice(pagePointer); });
    }
    QPushButton* activity =
        action(QStringLiteral("Activity"), QStringLiteral("활동 기록"), "document-open-recent", "spaceActivity", false);
    connect(activity, &QPushButton::clicked, this, [pagePointer] { SpaceDialogs::activity(pagePointer); });
    // Leave is offered only to members who cannot manage the space.
    if (!manager) {
        QPushButton* leave =
            action(QStringLiteral("Leave"), QStringLiteral("나가기"), "system-log-out", "spaceLeave", false);
        connect(leave, &QPushButton::clicked, this, [pagePointer] { SpaceDialogs::leave(pagePointer); });
    }
    // The stretch keeps the buttons packed to the left.
    actions->addStretch(1);
    column->addLayout(actions);

    column->addWidget(heading(QStringLiteral("Members"), QStringLiteral("구성원"), content));
    // Rows follow the order in which the detail lists the members.
    for (const CollaborationMember& member : m_detail.members) {
        column->addWidget(memberRow(member, manager));
    }
    // The whole Subgroups section, divider included, is left out when the space has no teams.
    if (!m_detail.teams.isEmpty()) {
        column->addWidget(divider(content));
        column->addWidget(heading(QStringLiteral("Subgroups"), QStringLiteral("하위 팀"), content));
        // This is worked out once for all team rows: every assign button is disabled together when
        // the space has no active member.
        const bool anyone = !SpaceDialogs::teamCandidates(m_detail).isEmpty();
        for (const CollaborationTeam& each : m_detail.teams) {
            auto* row = new QWidget(content);
            row->setObjectName(QStringLiteral("teamRow"));
            auto* layout = new QHBoxLayout(row);
            layout->addWidget(icon("system-users", row));
            auto* name = new QLabel(each.name, row);
            name->setTextFormat(Qt::PlainText);
            layout->addWidget(name, 1);
            if (manager) {
                auto* assign = new QToolButton(row);
                assign->setObjectName(QStringLiteral("assignMember"));
                assign->setIcon(themed("list-add-user", QStyle::SP_FileDialogNewFolder));
                assign->setToolTip(literal(QStringLiteral("Assign member"), QStringLiteral("구성원 배정")));
                if (!anyone) {
                    assign->setEnabled(false);
                    assign->setToolTip(AppStrings::current().literal(QStringLiteral("No active member to choose.")));
                }
                // Each row's lambda copies its own team, so the dialog assigns into the team of
                // the row that was clicked.
                connect(assign, &QToolButton::clicked, this, [pagePointer, detail = m_detail, each] {
                    SpaceDialogs::assignMember(pagePointer, detail, each);
                });
                layout->addWidget(assign);
            }
            column->addWidget(row);
        }
    }
    // The Connected folders heading is shown even when the list below it is empty.
    column->addWidget(divider(content));
    column->addWidget(heading(QStringLiteral("Connected folders"), QStringLiteral("연결된 폴더"), content));
    for (const CollaborationFolder& folder : m_detail.folders) {
        column->addWidget(folderRow(folder, manager));
    }
    // The final stretch holds the rows at the top when they are shorter than the scroll area.
    column->addStretch(1);
}

QWidget* SpaceDetailView::memberRow(const CollaborationMember& member, bool manager) {
    // The row is parented to the view; adding it to the column layout then moves it into the
    // content widget.
    auto* row = new QWidget(this);
    row->setObjectName(QStringLiteral("memberRow"));
    auto* layout = new QHBoxLayout(row);
    layout->addWidget(icon("user-identity", row));
    auto* texts = new QVBoxLayout();
    auto* name = new QLabel(member.label(), row);
    name->setObjectName(QStringLiteral("memberName"));
    name->setTextFormat(Qt::PlainText);
    texts->addWidget(name);
    // Only "active" is translated; any other status string from the record, such as "blocked", is
    // shown as it is.
    const QString status = member.status == QLatin1String("active")
                               ? literal(QStringLiteral("Active"), QStringLiteral("사용 중"))
                               : member.status;
    // For example, a role text "Member" with an active status gives "Member · Active".
    auto* subtitle = new QLabel(collaborationRoleText(member.role) + QStringLiteral(" · ") + status, row);
    subtitle->setObjectName(QStringLiteral("memberSubtitle"));
    subtitle->setTextFormat(Qt::PlainText);
    texts->addWidget(subtitle);
    layout->addLayout(texts, 1);
    // The space owner's row never gets this menu, so the owner cannot be given another role,
    // blocked or removed from this screen.
    if (manager && member.userId != m_detail.space.ownerUserId) {
        auto* menuButton = new QToolButton(row);
        menuButton->setObjectName(QStringLiteral("memberMenu"));
        menuButton->setIcon(themed("open-menu", QStyle::SP_ToolBarVerticalExtensionButton));
        menuButton->setToolTip(literal(QStringLiteral("Member actions"), QStringLiteral("구성원 관리")));
        // InstantPopup opens the menu on the first click on the button.
        menuButton->setPopupMode(QToolButton::InstantPopup);
        auto* menu = new QMenu(menuButton);
        CollaborationController& controller = m_page.controller();
        const QPointer<CollaborationScreen> page(&m_page);
        // There is one action per role allowed for the space's type. Picking one changes the role
        // at once, with no confirmation.
        for (const QString& role : collaborationRolesFor(m_detail.space.type)) {
            menu->addAction(collaborationRoleText(role), this, [&controller, member, role] {
                // This follows the refresh button's pattern: a coroutine lambda without captures,
                // whose parameters are copied into its frame, started and not awaited.
                auto changing = [](CollaborationController* shown, CollaborationMember who,
                                   QString chosen) -> QCoro::Task<> {
                    try {
                        QCoro::Task<> running = shown->setMemberRole(who, chosen);
                        co_await std::move(running);
                    } catch (...) {
                        // The banner shows it.
                    }
                };
                changing(&controller, member, role);
            });
        }
        menu->addSeparator();
        // Blocking and removing go through changeStatus, which asks for confirmation before it
        // calls the controller.
        menu->addAction(literal(QStringLiteral("Block account"), QStringLiteral("계정 차단")), this,
                        [page, member] { SpaceDialogs::changeStatus(page, member, QStringLiteral("blocked")); });
        menu->addAction(literal(QStringLiteral("Remove member"), QStringLiteral("구성원 삭제")), this,
                        [page, member] { SpaceDialogs::changeStatus(page, member, QStringLiteral("removed")); });
        menuButton->setMenu(menu);
        layout->addWidget(menuButton);
    }
    return row;
}

QWidget* SpaceDetailView::folderRow(const CollaborationFolder& folder, bool manager) {
    auto* row = new QWidget(this);
    row->setObjectName(QStringLiteral("folderRow"));
    auto* layout = new QHBoxLayout(row);
    layout->addWidget(icon(folderIcon(folder.kind), row));
    auto* texts = new QVBoxLayout();
    auto* name = new QLabel(folder.folderName, row);
    name->setTextFormat(Qt::PlainText);
    texts->addWidget(name);
    // For kind "family_photos" and scope "space", the subtitle reads "family photos - space
    // ownership"; these words are not translated.
    QString subtitle = QString(folder.kind).replace(u'_', u' ') + QStringLiteral(" - ") + folder.ownershipScope +
                       QStringLiteral(" ownership");
    if (folder.expiresAt) {
        // The label is plain text, so the newline puts the expiry on a second line.
        subtitle += QStringLiteral("\nExpires ") + collaborationDateTimeText(*folder.expiresAt);
    }
    auto* subtitleLabel = new QLabel(subtitle, row);
    subtitleLabel->setObjectName(QStringLiteral("folderSubtitle"));
    subtitleLabel->setTextFormat(Qt::PlainText);
    texts->addWidget(subtitleLabel);
    layout->addLayout(texts, 1);
    if (manager) {
        auto* permission = new QToolButton(row);
        permission->setObjectName(QStringLiteral("memberPermission"));
        permission->setIcon(themed("security-medium", QStyle::SP_FileDialogDetailedView));
        permission->setToolTip(literal(QStringLiteral("Member permission"), QStringLiteral("구성원 권한")));
        // The button is disabled when no active member other than the folder's custodian is left
        // to receive a grant, the same check memberPermission makes before opening.
        if (SpaceDialogs::grantCandidates(m_detail, folder).isEmpty()) {
            permission->setEnabled(false);
            permission->setToolTip(AppStrings::current().literal(QStringLiteral("No active member to choose.")));
        }
        const QPointer<CollaborationScreen> page(&m_page);
        connect(permission, &QToolButton::clicked, this,
                [page, detail = m_detail, folder] { SpaceDialogs::memberPermission(page, detail, folder); });
        layout->addWidget(permission);
    }
    return row;
}

}  // namespace pelmar

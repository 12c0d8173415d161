/*
 * Runs the management dialogs of a family or team space as coroutines: each builds a dialog that
 * is deleted on close, waits for the user's answer, then calls one controller operation with the
 * choices. Choices are copied into coroutine locals by signal connections while the dialog is
 * open, so they can still be read after the await, when the dialog may already be deleted. Each
 * flow checks its QPointer to the page before using it after an await, and stops when the page is
 * gone. Most controller failures end a flow quietly, since the page's banner shows them.
 * teamCandidates and grantCandidates decide who can be picked, and the detail view also uses them
 * to disable its buttons.
 */
#include "sharing/space_dialogs.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "l10n/app_strings.h"
#include "l10n/l10n_text.h"
#include "peer/p2p_errors.h"
#include "sharing/collaboration_controller.h"
#include "sharing/collaboration_screen.h"
#include "sharing/collaboration_texts.h"
#include "sharing/expiry_choice.h"
#include "sharing/share_texts.h"
#include "widgets/dialog_answer.h"
#include "widgets/progress_spinner.h"

namespace pelmar {
namespace {

// The day limit handed to the invitation's ExpiryChoice, one year.
constexpr int kInvitationLatestDays = 365;
// The day limit handed to a folder grant's ExpiryChoice, 3650 days or about ten years.
constexpr int kGrantLatestDays = 3650;

// Without a Korean text, the English is looked up in the translation table directly. With a pair,
// shareText picks first, so a Korean interface uses the Korean text as the lookup key.
QString literal(const QString& english, const QString& korean = QString()) {
    return AppStrings::current().literal(korean.isEmpty() ? english : shareText(english, korean));
}

// A dialog deleted on close, with a form for its choices and the actions Cancel and `confirm`.
struct Form {
    QDialog* dialog;
    // The rows for the dialog's choices; choice and field append to them.
    QFormLayout* fields;
    // The dialog's outer column: the form rows, then a stretch, then the button box.
    QVBoxLayout* column;
};

Form form(CollaborationScreen* page, const QString& objectName, const QString& title, const QString& confirm,
          const QString& cancel = literal(QStringLiteral("Cancel"), QStringLiteral("취소"))) {
    auto* dialog = new QDialog(page);
    dialog->setObjectName(objectName);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(title);
    auto* column = new QVBoxLayout(dialog);
    auto* fields = new QFormLayout();
    column->addLayout(fields);
    auto* buttons = new QDialogButtonBox(dialog);
    buttons->addButton(cancel, QDialogButtonBox::RejectRole);
    // The confirm button is named dialogConfirm, the same name changeStatus gives its own confirm
    // button.
    buttons->addButton(confirm, QDialogButtonBox::AcceptRole)->setObjectName(QStringLiteral("dialogConfirm"));
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    // The stretch keeps the button box at the bottom when the dialog is taller than its rows.
    column->addStretch(1);
    column->addWidget(buttons);
    // form only builds the dialog; the caller adds its rows and then waits in confirmed.
    return {dialog, fields, column};
}

QComboBox* choice(Form& made, const QString& objectName, const QString& label) {
    auto* box = new QComboBox(made.dialog);
    box->setObjectName(objectName);
    // The label goes through literal without a Korean text, so callers that want the Korean pair
    // pass shareText's result as the label.
    made.fields->addRow(literal(label), box);
    return box;
}

QLineEdit* field(Form& made, const QString& objectName, const QString& label) {
    auto* line = new QLineEdit(made.dialog);
    line->setObjectName(objectName);
    made.fields->addRow(literal(label), line);
    return line;
}

// Runs a controller operation; its failure is in the page's banner already and ends the flow.
template <typename T>
QCoro::Task<std::optional<T>> attempt(QCoro::Task<T> operation) {
    // An exception of any type becomes std::nullopt, so the caller learns only that the operation
    // failed, not why.
    try {
        T value = co_await std::move(operation);
        co_return value;
    } catch (...) {
        co_return std::nullopt;
    }
}

// The overload for operations without a value returns true on success and false on any exception.
QCoro::Task<bool> attempt(QCoro::Task<> operation) {
    try {
        co_await std::move(operation);
        co_return true;
    } catch (...) {
        co_return false;
    }
}

// The Form is taken by value and only its dialog is used. Any result other than QDialog::Accepted
// counts as a no.
QCoro::Task<bool> confirmed(Form made) {
    QCoro::Task<int> answering = dialogResult(made.dialog);
    const int result = co_await std::move(answering);
    co_return result == QDialog::Accepted;
}

// The invitation code, large and selectable, with "Copy code" and "Done".
void showCode(CollaborationScreen* page, const QString& code) {
    auto* dialog = new QDialog(page);
    dialog->setObjectName(QStringLiteral("invitationCodeDialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(literal(QStringLiteral("Invitation code created"), QStringLiteral("초대 코드가 만들어졌습니다")));
    auto* column = new QVBoxLayout(dialog);
    auto* envelope = new QLabel(dialog);
    envelope->setPixmap(QIcon::fromTheme(QStringLiteral("mail-message")).pixmap(32, 32));
    column->addWidget(envelope, 0, Qt::AlignHCenter);
    column->addWidget(new L10nText(shareText(QStringLiteral("Invitation code created"),
                                             QStringLiteral("초대 코드가 만들어졌습니다")),
                                   dialog));
    auto* sentence = new L10nText(
        shareText(QStringLiteral("Send this code to the person you want to invite. They can enter it in P2P links > "
                                 "Family & team."),
                  QStringLiteral("초대할 사람에게 아래 코드를 보내세요. 상대방은 P2P 링크 > 가족 및 팀에서 입력하면 "
                                 "됩니다.")),
        dialog);
    sentence->setWordWrap(true);
    column->addWidget(sentence);
    auto* panel = new QFrame(dialog);
    panel->setStyleSheet(QStringLiteral("QFrame { background: palette(alternate-base); border-radius: 8px; }"));
    auto* panelColumn = new QVBoxLayout(panel);
    auto* shown = new QLabel(code, panel);
    shown->setObjectName(QStringLiteral("invitationCode"));
    shown->setTextFormat(Qt::PlainText);
    // Mouse selection lets the code be copied by hand as well as with Copy code.
    shown->setTextInteractionFlags(Qt::TextSelectableByMouse);
    shown->setAlignment(Qt::AlignCenter);
    QFont font = shown->font();
    font.setBold(true);
    // The font is 1.8 times the default size with 1.2 pixels added between letters; for example,
    // 10 pt becomes 18 pt.
    font.setPointSizeF(font.pointSizeF() * 1.8);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 1.2);
    shown->setFont(font);
    panelColumn->addWidget(shown);
    column->addWidget(panel);
    auto* buttons = new QHBoxLayout();
    auto* copy = new QPushButton(QIcon::fromTheme(QStringLiteral("edit-copy")),
                                 literal(QStringLiteral("Copy code"), QStringLiteral("코드 복사")), dialog);
    copy->setObjectName(QStringLiteral("copyCode"));
    // The code is copied into the lambda, and the snack bar appears over the code dialog rather
    // than the page.
    QObject::connect(copy, &QPushButton::clicked, dialog, [dialog, code] {
        QGuiApplication::clipboard()->setText(code);
        SnackBar::show(dialog, literal(QStringLiteral("Code copied"), QStringLiteral("코드를 복사했습니다.")));
    });
    auto* done = new QPushButton(literal(QStringLiteral("Done"), QStringLiteral("완료")), dialog);
    QObject::connect(done, &QPushButton::clicked, dialog, &QDialog::accept);
    buttons->addWidget(copy);
    buttons->addStretch(1);
    buttons->addWidget(done);
    column->addLayout(buttons);
    // open shows the dialog window-modal and returns at once, so showCode does not wait for Done.
    dialog->open();
}

void fillMembers(QComboBox* box, const QList<CollaborationMember>& members) {
    for (const CollaborationMember& member : members) {
        // The items carry userId as data, but callers pick from candidates by position, so the
        // order here must match the list passed in.
        box->addItem(member.label(), member.userId);
    }
}

}  // namespace

// Only members whose status is exactly "active" are offered; any other status leaves a member out.
QList<CollaborationMember> SpaceDialogs::teamCandidates(const CollaborationSpaceDetail& detail) {
    QList<CollaborationMember> active;
    for (const CollaborationMember& member : detail.members) {
        if (member.status == QLatin1String("active")) {
            active.append(member);
        }
    }
    return active;
}

QList<CollaborationMember> SpaceDialogs::grantCandidates(const CollaborationSpaceDetail& detail,
                                                         const CollaborationFolder& folder) {
    QList<CollaborationMember> eligible;
    // This starts from teamCandidates and drops the folder's custodian; for example, three active
    // members, one of whom keeps the folder, leave two candidates.
    for (const CollaborationMember& member : teamCandidates(detail)) {
        if (member.userId != folder.custodianUserId) {
            eligible.append(member);
        }
    }
    return eligible;
}

QCoro::Task<> SpaceDialogs::invite(QPointer<CollaborationScreen> page, CollaborationSpaceDetail detail) {
    const CollaborationSpaceType type = detail.space.type;
    const bool family = type == CollaborationSpaceType::family;
    Form made = form(page, QStringLiteral("invitationDialog"),
                     family ? literal(QStringLiteral("Create family invitation code"), QStringLiteral("가족 초대 코드 만들기"))
                            : literal(QStringLiteral("Create team invitation code"), QStringLiteral("팀 초대 코드 만들기")),
                     literal(QStringLiteral("Create code"), QStringLiteral("코드 만들기")));
    auto* intro = new L10nText(shareText(QStringLiteral("Anyone with the code can join unless you restrict it to an "
                                                        "email address."),
                                         QStringLiteral("이메일을 지정하지 않으면 코드를 받은 사람이 참여할 수 있습니다.")),
                               made.dialog);
    intro->setWordWrap(true);
    made.fields->addRow(intro);
    QLineEdit* email = field(made, QStringLiteral("invitationEmail"),
                             shareText(QStringLiteral("Recipient email (optional)"), QStringLiteral("초대할 이메일(선택)")));
    email->setInputMethodHints(Qt::ImhEmailCharactersOnly);
    made.fields->addRow(new L10nText(shareText(QStringLiteral("When entered, only that Pelmar account can use the code."),
                                               QStringLiteral("입력하면 해당 Pelmar 계정만 코드를 사용할 수 있습니다.")),
                                     made.dialog));
    QComboBox* role =
        choice(made, QStringLiteral("invitationRole"), shareText(QStringLiteral("Permission role"), QStringLiteral("구성원 역할")));
    for (const QString& value : collaborationRolesFor(type)) {
        role->addItem(collaborationRoleText(value), value);
    }
    // Family spaces preselect family_member and other spaces preselect member. If the list lacks
    // that value, findData gives -1 and the box is left with no selection.
    role->setCurrentIndex(role->findData(family ? QStringLiteral("family_member")
                                                                                  : QStringLiteral("member")));
    auto* expiry = new ExpiryChoice(shareText(QStringLiteral("Invitation expiration"), QStringLiteral("초대 만료일")),
                                    kInvitationLatestDays, made.dialog);
    made.fields->addRow(expiry);
    // Seeded with the preselected role, because currentIndexChanged fires only when the selection
    // changes afterwards.
    QString chosenRole = role->currentData().toString();
    QString typed;
    std::optional<Timestamp> chosenExpiry;
    // The lambdas write into coroutine locals by reference. They use the dialog as context, so the
    // connections end when the dialog is deleted.
    QObject::connect(role, &QComboBox::currentIndexChanged, made.dialog,
                     [&chosenRole, role] { chosenRole = role->currentData().toString(); });
    QObject::connect(email, &QLineEdit::textChanged, made.dialog, [&typed](const QString& text) { typed = text; });
    // The expiry is read at the moment of acceptance, while the ExpiryChoice still exists; after
    // the await the dialog may already be deleted.
    QObject::connect(made.dialog, &QDialog::accepted, made.dialog, [&chosenExpiry, expiry] { chosenExpiry = expiry->expiry(); });
    QCoro::Task<bool> answering = confirmed(made);
    const bool accepted = co_await std::move(answering);
    // A cancelled dialog or a page that is gone sends nothing.
    if (!accepted || !page) {
        co_return;
    }
    const QString trimmed = typed.trimmed();
    QCoro::Task<std::optional<QString>> inviting = attempt(page->controller().invite(
        chosenRole, trimmed.isEmpty() ? std::nullopt : std::optional(trimmed), chosenExpiry));
    const std::optional<QString> code = co_await std::move(inviting);
    // The code dialog opens only when the invitation succeeded and the page is still alive and
    // visible.
    if (code && page && page->isVisible()) {
        showCode(page, *code);
    }
}

QCoro::Task<> SpaceDialogs::addTeam(QPointer<CollaborationScreen> page) {
    Form made = form(page, QStringLiteral("addTeamDialog"), literal(QStringLiteral("Add team")), literal(QStringLiteral("Add")),
                     literal(QStringLiteral("Cancel")));
    QLineEdit* name = field(made, QStringLiteral("teamName"), QStringLiteral("Team name"));
    QString typed;
    QObject::connect(name, &QLineEdit::textChanged, made.dialog, [&typed](const QString& text) { typed = text; });
    QCoro::Task<bool> answering = confirmed(made);
    const bool accepted = co_await std::move(answering);
    // A name that is blank after trimming ends the flow without a call, even when Add was pressed.
    if (!accepted || !page || typed.trimmed().isEmpty()) {
        co_return;
    }
    QCoro::Task<bool> creating = attempt(page->controller().createTeam(typed.trimmed()));
    co_await std::move(creating);
}

QCoro::Task<> SpaceDialogs::assignMember(QPointer<CollaborationScreen> page, CollaborationSpaceDetail detail,
                                         CollaborationTeam team) {
    const QList<CollaborationMember> candidates = teamCandidates(detail);
    // The view disables its button in this case; this check also keeps the dialog from opening
    // with an empty member list.
    if (candidates.isEmpty()) {
        co_return;
    }
    Form made = form(page, QStringLiteral("assignMemberDialog"), literal(QStringLiteral("Assign to ")) + team.name,
                     literal(QStringLiteral("Assign")), literal(QStringLiteral("Cancel")));
    QComboBox* member = choice(made, QStringLiteral("assignMember"), QStringLiteral("Member"));
    fillMembers(member, candidates);
    QComboBox* role = choice(made, QStringLiteral("assignRole"), QStringLiteral("Team role"));
    role->addItem(literal(QStringLiteral("Team administrator")), QStringLiteral("team_admin"));
    role->addItem(literal(QStringLiteral("Member")), QStringLiteral("member"));
    role->addItem(literal(QStringLiteral("External user")), QStringLiteral("external"));
    // Index 2 is External user and 1 is Member, in the order of the addItem calls above. The
    // default follows the first candidate, who is the one shown first in the member box.
    role->setCurrentIndex(candidates[0].role == QLatin1String("external") ? 2 : 1);
    // Position 0 matches the first candidate, the one the box shows at the start.
    int memberIndex = 0;
    QString teamRole = role->currentData().toString();
    QObject::connect(member, &QComboBox::currentIndexChanged, made.dialog, [&memberIndex](int index) { memberIndex = index; });
    QObject::connect(role, &QComboBox::currentIndexChanged, made.dialog,
                     [&teamRole, role] { teamRole = role->currentData().toString(); });
    QCoro::Task<bool> answering = confirmed(made);
    const bool accepted = co_await std::move(answering);
    if (!accepted || !page) {
        co_return;
    }
    QCoro::Task<bool> assigning =
        attempt(page->controller().assignTeamMember(team, candidates.value(memberIndex), teamRole));
    co_await std::move(assigning);
}

QCoro::Task<> SpaceDialogs::connectFolder(QPointer<CollaborationScreen> page, CollaborationSpaceDetail detail) {
    const QList<SharedFolder> owned = page->controller().ownedFolders();
    if (owned.isEmpty()) {
        co_return;
    }
    const bool family = detail.space.type == CollaborationSpaceType::family;
    Form made = form(page, QStringLiteral("connectFolderDialog"), literal(QStringLiteral("Add managed folder")),
                     literal(QStringLiteral("Add")), literal(QStringLiteral("Cancel")));
    QComboBox* folder = choice(made, QStringLiteral("connectFolder"), QStringLiteral("Folder"));
    for (const SharedFolder& shared : owned) {
        folder->addItem(shared.name, shared.folderPublicId);
    }
    QComboBox* kind = choice(made, QStringLiteral("connectKind"), QStringLiteral("Folder type"));
    // Family spaces offer personal, common and family_photos, and other spaces offer team and
    // submission. Labels replace underscores, so family_photos is listed as "family photos".
    const QStringList kinds = family ? QStringList{"personal", "common", "family_photos"} : QStringList{"team", "submission"};
    for (const QString& value : kinds) {
        kind->addItem(literal(QString(value).replace(u'_', u' ')), value);
    }
    // Preselects common for a family and team for any other space.
    kind->setCurrentIndex(family ? 1 : 0);
    QComboBox* scope = choice(made, QStringLiteral("connectScope"), QStringLiteral("Data ownership"));
    scope->addItem(literal(QStringLiteral("Family or organization")), QStringLiteral("space"));
    scope->addItem(literal(QStringLiteral("Folder custodian")), QStringLiteral("member"));
    QComboBox* team = nullptr;
    // The team box appears only for a non-family space that has teams.
    if (!family && !detail.teams.isEmpty()) {
        team = choice(made, QStringLiteral("connectTeam"), QStringLiteral("Team"));
        for (const CollaborationTeam& each : detail.teams) {
            team->addItem(each.name, each.teamId);
        }
    }
    int folderIndex = 0;
    QString chosenKind = kind->currentData().toString();
    QString chosenScope = QStringLiteral("space");
    // This starts at the first team whenever the space has teams, and changes only through the
    // team box.
    std::optional<QString> teamId = detail.teams.isEmpty() ? std::nullopt : std::optional(detail.teams[0].teamId);
    QObject::connect(folder, &QComboBox::currentIndexChanged, made.dialog, [&folderIndex](int index) { folderIndex = index; });
    QObject::connect(kind, &QComboBox::currentIndexChanged, made.dialog,
                     [&chosenKind, kind] { chosenKind = kind->currentData().toString(); });
    QObject::connect(scope, &QComboBox::currentIndexChanged, made.dialog,
                     [&chosenScope, scope] { chosenScope = scope->currentData().toString(); });
    if (team) {
        QObject::connect(team, &QComboBox::currentIndexChanged, made.dialog,
                         [&teamId, team] { teamId = team->currentData().toString(); });
    }
    QCoro::Task<bool> answering = confirmed(made);
    const bool accepted = co_await std::move(answering);
    if (!accepted || !page) {
        co_return;
    }
    // A personal folder always stays with its custodian.
    const QString sentScope = chosenKind == QLatin1String("personal") ? QStringLiteral("member") : chosenScope;
    QCoro::Task<bool> linking =
        attempt(page->controller().linkFolder(owned.value(folderIndex), chosenKind, sentScope, teamId));
    co_await std::move(linking);
}

QCoro::Task<> SpaceDialogs::memberPermission(QPointer<CollaborationScreen> page, CollaborationSpaceDetail detail,
                                             CollaborationFolder folder) {
    const QList<CollaborationMember> candidates = grantCandidates(detail, folder);
    if (candidates.isEmpty()) {
        co_return;
    }
    Form made = form(page, QStringLiteral("memberPermissionDialog"), literal(QStringLiteral("Member folder permission")),
                     literal(QStringLiteral("Apply")), literal(QStringLiteral("Cancel")));
    QComboBox* member = choice(made, QStringLiteral("permissionMember"), QStringLiteral("Member"));
    fillMembers(member, candidates);
    QComboBox* role = choice(made, QStringLiteral("permissionRole"), QStringLiteral("Permission"));
    // Pairs of shown text and sent value, in the order the box lists them.
    const std::pair<const char*, const char*> roles[] = {{"View only", "view_only"},
                                                         {"Submission only", "submission_only"},
                                                         {"Upload", "upload"},
                                                         {"Edit", "edit"},
                                                         {"Administrator", "admin"}};
    for (const auto& [text, value] : roles) {
        role->addItem(literal(QLatin1String(text)), QLatin1String(value));
    }
    // Submission folders preselect submission_only, and every other kind preselects edit.
    role->setCurrentIndex(role->findData(folder.kind == QLatin1String("submission") ? QStringLiteral("submission_only")
                                                                                    : QStringLiteral("edit")));
    auto* expiry = new ExpiryChoice(QStringLiteral("Access expiration"), kGrantLatestDays, made.dialog);
    made.fields->addRow(expiry);
    int memberIndex = 0;
    QString chosenRole = role->currentData().toString();
    std::optional<Timestamp> chosenExpiry;
    QObject::connect(member, &QComboBox::currentIndexChanged, made.dialog, [&memberIndex](int index) { memberIndex = index; });
    QObject::connect(role, &QComboBox::currentIndexChanged, made.dialog,
                     [&chosenRole, role] { chosenRole = role->currentData().toString(); });
    // As in invite, the expiry is read at acceptance, before the dialog can be deleted.
    QObject::connect(made.dialog, &QDialog::accepted, made.dialog, [&chosenExpiry, expiry] { chosenExpiry = expiry->expiry(); });
    QCoro::Task<bool> answering = confirmed(made);
    const bool accepted = co_await std::move(answering);
    if (!accepted || !page) {
        co_return;
    }
    QCoro::Task<bool> granting =
        attempt(page->controller().setFolderGrant(folder, candidates.value(memberIndex), chosenRole, chosenExpiry));
    co_await std::move(granting);
}

QCoro::Task<> SpaceDialogs::blockDevice(QPointer<CollaborationScreen> page) {
    Form made = form(page, QStringLiteral("blockDeviceDialog"), literal(QStringLiteral("Block lost device")),
                     literal(QStringLiteral("Block")), literal(QStringLiteral("Cancel")));
    QLineEdit* device = field(made, QStringLiteral("blockDeviceId"), QStringLiteral("Device ID"));
    QLineEdit* reason = field(made, QStringLiteral("blockReason"), QStringLiteral("Reason"));
    QString typedDevice;
    QString typedReason;
    QObject::connect(device, &QLineEdit::textChanged, made.dialog, [&typedDevice](const QString& text) { typedDevice = text; });
    QObject::connect(reason, &QLineEdit::textChanged, made.dialog, [&typedReason](const QString& text) { typedReason = text; });
    QCoro::Task<bool> answering = confirmed(made);
    const bool accepted = co_await std::move(answering);
    // A device ID that is blank after trimming ends the flow without a call.
    if (!accepted || !page || typedDevice.trimmed().isEmpty()) {
        co_return;
    }
    const QString why = typedReason.trimmed();
    QCoro::Task<bool> blocking =
        attempt(page->controller().blockDevice(typedDevice.trimmed(), why.isEmpty() ? std::nullopt : std::optional(why)));
    const bool blocked = co_await std::move(blocking);
    // Success gets a snack bar on the page, and only while the page is alive and visible.
    if (blocked && page && page->isVisible()) {
        SnackBar::show(page, literal(QStringLiteral("Device blocked")));
    }
}

QCoro::Task<> SpaceDialogs::leave(QPointer<CollaborationScreen> page) {
    Form made = form(page, QStringLiteral("leaveDialog"), literal(QStringLiteral("Leave this space?")),
                     literal(QStringLiteral("Leave")), literal(QStringLiteral("Cancel")));
    auto* text = new L10nText(QStringLiteral("Personal folders remain owned by you. Access to shared folders is removed."),
                              made.dialog);
    text->setWordWrap(true);
    made.fields->addRow(text);
    QCoro::Task<bool> answering = confirmed(made);
    const bool accepted = co_await std::move(answering);
    if (!accepted || !page) {
        co_return;
    }
    QCoro::Task<bool> leaving = attempt(page->controller().leave());
    co_await std::move(leaving);
}

QCoro::Task<> SpaceDialogs::activity(QPointer<CollaborationScreen> page) {
    QList<CollaborationActivity> entries;
    try {
        // The load is not run through attempt: its failure is caught here and put on the page as a
        // message built from the exception.
        QCoro::Task<QList<CollaborationActivity>> loading = page->controller().activity();
        entries = co_await std::move(loading);
    } catch (...) {
        if (page) {
            page->showFailure(p2pErrorText(std::current_exception()));
        }
        co_return;
    }
    // After loading, the list is shown only on a page that is still alive and visible.
    if (!page || !page->isVisible()) {
        co_return;
    }
    auto* dialog = new QDialog(page);
    dialog->setObjectName(QStringLiteral("activityDialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(literal(QStringLiteral("Activity")));
    dialog->setMinimumWidth(520);
    auto* column = new QVBoxLayout(dialog);
    // An empty list gets a note instead of rows; the Done button is added either way.
    if (entries.isEmpty()) {
        column->addWidget(new L10nText(QStringLiteral("No activity recorded."), dialog));
    }
    for (const CollaborationActivity& entry : entries) {
        auto* row = new QHBoxLayout();
        auto* history = new QLabel(dialog);
        history->setPixmap(QIcon::fromTheme(QStringLiteral("document-open-recent")).pixmap(22, 22));
        row->addWidget(history);
        auto* texts = new QVBoxLayout();
        auto* action = new QLabel(collaborationActivityText(entry.action), dialog);
        action->setObjectName(QStringLiteral("activityAction"));
        action->setTextFormat(Qt::PlainText);
        texts->addWidget(action);
        // Each entry shows its action text with its creation time below it.
        texts->addWidget(new QLabel(collaborationDateTimeText(entry.createdAt), dialog));
        row->addLayout(texts, 1);
        column->addLayout(row);
    }
    auto* done = new QPushButton(literal(QStringLiteral("Done")), dialog);
    QObject::connect(done, &QPushButton::clicked, dialog, &QDialog::accept);
    column->addWidget(done, 0, Qt::AlignRight);
    dialog->open();
}

QCoro::Task<> SpaceDialogs::changeStatus(QPointer<CollaborationScreen> page, CollaborationMember member,
                                         QString status) {
    // Only "blocked" picks the block texts; any other status, "removed" included, gets the remove
    // texts.
    const bool blocking = status == QLatin1String("blocked");
    QMessageBox* box = new QMessageBox(
        QMessageBox::Question,
        blocking ? literal(QStringLiteral("Block account"), QStringLiteral("계정 차단"))
                 : literal(QStringLiteral("Remove member"), QStringLiteral("구성원 삭제")),
        (blocking ? literal(QStringLiteral("Block this member? They lose access to the space's folders at once."))
                  : literal(QStringLiteral("Remove this member? They lose access to the space's folders at once."))) +
            QStringLiteral("\n\n") + member.label(),
        QMessageBox::NoButton, page);
    box->setObjectName(QStringLiteral("memberStatusConfirmation"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    // The member's label follows the question after a blank line, and plain text keeps it from
    // being read as markup.
    box->setTextFormat(Qt::PlainText);
    box->addButton(literal(QStringLiteral("Cancel"), QStringLiteral("취소")), QMessageBox::RejectRole);
    QPushButton* yes =
        box->addButton(blocking ? literal(QStringLiteral("Block")) : literal(QStringLiteral("Remove")), QMessageBox::AcceptRole);
    yes->setObjectName(QStringLiteral("dialogConfirm"));
    // The box's result code is not relied on. agreed turns true only through a click on the
    // confirm button, so Cancel or closing the box leaves it false.
    bool agreed = false;
    QObject::connect(yes, &QPushButton::clicked, box, [&agreed] { agreed = true; });
    QCoro::Task<int> answering = dialogResult(box);
    co_await std::move(answering);
    if (!agreed || !page) {
        co_return;
    }
    // The status is sent exactly as the caller passed it.
    QCoro::Task<bool> changing = attempt(page->controller().setMemberStatus(member, status));
    co_await std::move(changing);
}

}  // namespace pelmar

/*
 * Builds the collaboration page on top of a `CollaborationController`: a busy bar, an error banner
 * with Retry, and below them either the open space's detail view or the list of spaces with create
 * and join actions. Every `changed` from the controller and every failure reported through
 * `showFailure` ends in `rebuild`, which throws the shown content away and builds it again from
 * the controller's current state. Dialog-driven actions ask for text with `askText`, check that
 * the screen still exists, then call the controller and leave any failure to the banner. The
 * constructor starts the first load itself.
 */
#include "sharing/collaboration_screen.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "l10n/app_strings.h"
#include "l10n/l10n_text.h"
#include "peer/p2p_errors.h"
#include "sharing/collaboration_controller.h"
#include "sharing/collaboration_texts.h"
#include "sharing/share_texts.h"
#include "sharing/space_detail_view.h"
#include "widgets/dialog_answer.h"

namespace pelmar {
namespace {

// Below this width a space-kind card puts its button under the texts, across the card.
constexpr int kWideCardWidth = 560;

// Picks the current language's side of the English and Korean pair through the app's strings.
QString literal(const QString& english, const QString& korean) {
    return AppStrings::current().literal(shareText(english, korean));
}

// A 32 by 32 pixmap of the theme icon; an icon the theme lacks gives an empty label.
QLabel* icon(const char* name, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setPixmap(QIcon::fromTheme(QLatin1String(name)).pixmap(32, 32));
    return label;
}

QFrame* card(QWidget* parent) {
    auto* frame = new QFrame(parent);
    frame->setFrameShape(QFrame::StyledPanel);
    return frame;
}

L10nText* boldText(const QString& text, QWidget* parent) {
    auto* label = new L10nText(text, parent);
    QFont font = label->font();
    font.setBold(true);
    label->setFont(font);
    return label;
}

// A family or team card: icon, title and description in a row, and the create button at the right
// when the card is wide enough, else below them across the card.
class SpaceKindCard : public QFrame {
  public:
    // The button is made elsewhere and reparented here, so the card owns it and deletes it with
    // itself. Column 1 takes all the spare width, which pushes a wide card's button to the right
    // edge.
    SpaceKindCard(const char* iconName, const QString& title, const QString& description, QPushButton* button,
                  QWidget* parent)
        : QFrame(parent), m_button(button) {
        setFrameShape(QFrame::StyledPanel);
        setObjectName(QStringLiteral("spaceKindCard"));
        m_layout = new QGridLayout(this);
        m_layout->addWidget(icon(iconName, this), 0, 0, Qt::AlignTop);
        auto* texts = new QVBoxLayout();
        texts->addWidget(boldText(title, this));
        auto* body = new L10nText(description, this);
        body->setWordWrap(true);
        texts->addWidget(body);
        m_layout->addLayout(texts, 0, 1);
        m_layout->setColumnStretch(1, 1);
        button->setParent(this);
        place();
    }

  protected:
    // The base handler runs first so `width()` in `place` already holds the new size.
    void resizeEvent(QResizeEvent* event) override {
        QFrame::resizeEvent(event);
        place();
    }

  private:
    // Example: at a width of 600 the button sits in row 0, column 2, at its preferred width; at
    // 500 it moves to row 1, spans all three columns and stretches across the card.
    void place() {
        const bool wide = width() >= kWideCardWidth;
        // `m_placed` starts empty, so the first call always places the button; after that the
        // layout changes only when the width crosses `kWideCardWidth`, not on every resize.
        if (m_placed && *m_placed == wide) {
            return;
        }
        m_placed = wide;
        // The button is taken out of the grid before it is added again, so it never holds two
        // cells.
        m_layout->removeWidget(m_button);
        if (wide) {
            m_button->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
            m_layout->addWidget(m_button, 0, 2, Qt::AlignVCenter);
        } else {
            m_button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
            m_layout->addWidget(m_button, 1, 0, 1, 3);
        }
    }

    QPushButton* m_button;
    QGridLayout* m_layout = nullptr;
    std::optional<bool> m_placed;
};

// One numbered step of the introduction: the number in a small filled circle, then the text.
QWidget* guideStep(int number, const QString& text, QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* badge = new QLabel(QString::number(number), row);
    badge->setAlignment(Qt::AlignCenter);
    badge->setFixedSize(22, 22);
    // A radius of half the 22 pixel side turns the square badge into a circle, in the palette's
    // highlight colours.
    badge->setStyleSheet(QStringLiteral("border-radius: 11px; background: palette(highlight); "
                                        "color: palette(highlighted-text);"));
    layout->addWidget(badge);
    auto* label = new L10nText(text, row);
    label->setWordWrap(true);
    layout->addWidget(label, 1);
    return row;
}

// A dialog of one text field with its actions; returns the field's text on confirmation.
QCoro::Task<std::optional<QString>> askText(QWidget* parent, const QString& objectName, const QString& title,
                                            const QString& description, const QString& label,
                                            const QString& hint, const QString& guidance, const QString& confirm,
                                            bool upperCase) {
    // `WA_DeleteOnClose` removes the dialog once it closes, so its field can no longer be read
    // after the answer; the text is mirrored into a local for that reason.
    auto* dialog = new QDialog(parent);
    dialog->setObjectName(objectName);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(title);
    auto* column = new QVBoxLayout(dialog);
    if (!description.isEmpty()) {
        column->addWidget(new L10nText(description, dialog));
    }
    column->addWidget(new L10nText(label, dialog));
    auto* field = new QLineEdit(dialog);
    field->setObjectName(QStringLiteral("dialogField"));
    field->setPlaceholderText(hint);
    if (upperCase) {
        field->setInputMethodHints(Qt::ImhPreferUppercase);
        // `textEdited` fires only for user edits, not for `setText`, so upper-casing here does not
        // call itself again. The cursor is saved and restored because `setText` puts it at the
        // end.
        QObject::connect(field, &QLineEdit::textEdited, field, [field](const QString& text) {
            const int cursor = field->cursorPosition();
            field->setText(text.toUpper());
            field->setCursorPosition(cursor);
        });
    }
    column->addWidget(field);
    if (!guidance.isEmpty()) {
        column->addWidget(new L10nText(guidance, dialog));
    }
    auto* buttons = new QDialogButtonBox(dialog);
    buttons->addButton(literal(QStringLiteral("Cancel"), QStringLiteral("취소")), QDialogButtonBox::RejectRole);
    buttons->addButton(confirm, QDialogButtonBox::AcceptRole)->setObjectName(QStringLiteral("dialogConfirm"));
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    column->addWidget(buttons);
    field->setFocus();
    QString text;
    // The local lives in the coroutine frame, which outlasts the dialog, so writing to it through
    // the reference stays valid until the dialog is gone.
    QObject::connect(field, &QLineEdit::textChanged, dialog, [&text](const QString& now) { text = now; });
    QCoro::Task<int> answering = dialogResult(dialog);
    const int result = co_await std::move(answering);
    // Cancel, Escape or closing the window all return no text; confirming returns the text
    // untrimmed, even when empty, so callers decide what to do with blank input.
    if (result != QDialog::Accepted) {
        co_return std::nullopt;
    }
    co_return text;
}

}  // namespace

// Owns no controller: the reference must stay valid as long as this screen does.
CollaborationScreen::CollaborationScreen(CollaborationController& controller, QWidget* parent)
    : QWidget(parent), m_controller(controller) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    m_progress = new QProgressBar(this);
    m_progress->setObjectName(QStringLiteral("collaborationProgress"));
    // A range of 0 to 0 makes the bar an endless busy indicator; its visibility alone shows
    // `loading`.
    m_progress->setRange(0, 0);
    m_progress->setMaximumHeight(4);
    m_progress->setTextVisible(false);
    column->addWidget(m_progress);
    m_banner = new QWidget(this);
    m_banner->setObjectName(QStringLiteral("collaborationBanner"));
    auto* bannerRow = new QHBoxLayout(m_banner);
    m_bannerText = new L10nText(QString(), m_banner);
    m_bannerText->setObjectName(QStringLiteral("collaborationBannerText"));
    m_bannerText->setWordWrap(true);
    bannerRow->addWidget(m_bannerText, 1);
    auto* retry = new QPushButton(literal(QStringLiteral("Retry"), QStringLiteral("다시 시도")), m_banner);
    retry->setObjectName(QStringLiteral("collaborationRetry"));
    // The refresh is started without being awaited; its failure is swallowed here because the
    // controller already puts the text in `error`, which the banner shows.
    connect(retry, &QPushButton::clicked, this, [this] {
        auto refreshing = [](CollaborationController* controller) -> QCoro::Task<> {
            try {
                QCoro::Task<> running = controller->refresh();
                co_await std::move(running);
            } catch (...) {
                // The banner shows it.
            }
        };
        refreshing(&m_controller);
    });
    bannerRow->addWidget(retry);
    column->addWidget(m_banner);
    m_content = new QVBoxLayout();
    column->addLayout(m_content, 1);

    // A page failure is cleared as soon as a new operation starts, so the banner then shows only
    // that operation's outcome; every notification rebuilds the page.
    connect(&m_controller, &CollaborationController::changed, this, [this] {
        if (m_controller.loading()) {
            m_pageFailure.reset();
        }
        rebuild();
    });
    rebuild();
    // Started after the first `rebuild`, so the page already exists when the first `changed`
    // arrives; a failure stays in `error` and the banner.
    m_controller.initialize();
}

// The controller's error takes precedence; the screen's own failure shows only when the controller
// has none, and an empty text hides the banner.
QString CollaborationScreen::bannerText() const {
    if (m_controller.error()) {
        return *m_controller.error();
    }
    return m_pageFailure.value_or(QString());
}

// Kept until the next operation starts; see the `changed` handler in the constructor.
void CollaborationScreen::showFailure(const QString& text) {
    m_pageFailure = text;
    rebuild();
}

void CollaborationScreen::rebuild() {
    m_progress->setVisible(m_controller.loading());
    m_bannerText->setSourceText(bannerText());
    m_banner->setVisible(!bannerText().isEmpty());
    // Removing the old content from the layout and its parent right away keeps only one view
    // visible, while its deletion waits for the event loop.
    if (m_shown) {
        // Out of the page at once (a rebuild may run inside one of its own signals, so it is
        // deleted later).
        m_content->removeWidget(m_shown);
        m_shown->setParent(nullptr);
        m_shown->deleteLater();
    }
    // An open space always wins over the list. The close callback rebuilds itself because
    // `closeSpace` emits no `changed`.
    if (const std::optional<CollaborationSpaceDetail>& open = m_controller.openSpace()) {
        m_shown = new SpaceDetailView(*this, *open, [this] {
            m_controller.closeSpace();
            rebuild();
        });
    } else {
        m_shown = spaceList();
    }
    m_shown->setParent(this);
    // While an operation runs the whole content is disabled, which keeps the screens to one
    // operation at a time.
    m_shown->setEnabled(!m_controller.loading());
    m_content->addWidget(m_shown, 1);
}

// Built anew on each `rebuild` from `spaces()`, so the list always matches the controller's last
// accepted listing.
QWidget* CollaborationScreen::spaceList() {
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("spaceList"));
    scroll->setWidgetResizable(true);
    auto* content = new QWidget(scroll);
    auto* column = new QVBoxLayout(content);
    scroll->setWidget(content);

    QFrame* intro = card(content);
    auto* introColumn = new QVBoxLayout(intro);
    auto* introTitle = new QHBoxLayout();
    introTitle->addWidget(icon("system-users", intro));
    introTitle->addWidget(boldText(shareText(QStringLiteral("Keep family and team folders connected"),
                                             QStringLiteral("가족·팀 폴더를 계속 연결해 두세요")),
                                   intro),
                          1);
    introColumn->addLayout(introTitle);
    auto* description = new L10nText(
        shareText(QStringLiteral("Unlike a one-time P2P link, a family or team space keeps members, folder "
                                 "permissions, and activity together."),
                  QStringLiteral("일회성 P2P 링크와 달리 구성원, 폴더 권한, 활동 기록을 하나의 공간에서 계속 "
                                 "관리할 수 있습니다.")),
        intro);
    description->setWordWrap(true);
    introColumn->addWidget(description);
    introColumn->addWidget(guideStep(
        1, shareText(QStringLiteral("Create a family or team space."), QStringLiteral("가족 또는 팀 공간을 만듭니다.")),
        intro));
    introColumn->addWidget(
        guideStep(2,
                  shareText(QStringLiteral("Open it and select “Create invitation code”."),
                            QStringLiteral("공간을 연 뒤 “초대 코드 만들기”를 누릅니다.")),
                  intro));
    introColumn->addWidget(
        guideStep(3, shareText(QStringLiteral("Send the code."), QStringLiteral("코드를 전달합니다.")), intro));
    column->addWidget(intro);

    // The lambda captures by reference only for the moment of building; each button's click
    // handler copies the space type.
    const auto createButton = [&](const QString& text, const char* name, CollaborationSpaceType type) {
        auto* button = new QPushButton(text, content);
        button->setObjectName(QLatin1String(name));
        connect(button, &QPushButton::clicked, this, [this, type] { createSpace(type); });
        return button;
    };
    column->addWidget(new SpaceKindCard(
        "user-home",
        shareText(QStringLiteral("Family space"), QStringLiteral("가족 공간")),
        shareText(QStringLiteral("Share common folders and family photos, and block a lost family device."),
                  QStringLiteral("공용 폴더와 가족 사진을 함께 쓰고, 잃어버린 가족 기기를 차단할 수 있습니다.")),
        createButton(literal(QStringLiteral("Create family space"), QStringLiteral("가족 공간 만들기")),
                     "createFamilySpace", CollaborationSpaceType::family),
        content));
    column->addWidget(new SpaceKindCard(
        "go-home",
        shareText(QStringLiteral("Team space"), QStringLiteral("팀 공간")),
        shareText(QStringLiteral("Organize members into teams, collect files in submission folders, and review "
                                 "activity and permissions."),
                  QStringLiteral("구성원을 팀별로 나누고 제출 폴더, 활동 기록, 권한을 함께 관리합니다.")),
        createButton(literal(QStringLiteral("Create team space"), QStringLiteral("팀 공간 만들기")),
                     "createTeamSpace", CollaborationSpaceType::organization),
        content));

    QFrame* joinCard = card(content);
    auto* joinRow = new QHBoxLayout(joinCard);
    joinRow->addWidget(icon("list-add-user", joinCard));
    auto* joinTexts = new QVBoxLayout();
    joinTexts->addWidget(boldText(
        shareText(QStringLiteral("Join with invitation code"), QStringLiteral("초대 코드로 참여")), joinCard));
    joinTexts->addWidget(new L10nText(shareText(QStringLiteral("Enter the code sent by a family or team manager."),
                                                QStringLiteral("가족·팀 관리자가 보낸 코드를 입력하세요.")),
                                      joinCard));
    joinRow->addLayout(joinTexts, 1);
    auto* enter = new QPushButton(QIcon::fromTheme(QStringLiteral("go-next")),
                                  literal(QStringLiteral("Enter code"), QStringLiteral("코드 입력")), joinCard);
    enter->setObjectName(QStringLiteral("enterCode"));
    connect(enter, &QPushButton::clicked, this, [this] { join(); });
    joinRow->addWidget(enter);
    column->addWidget(joinCard);

    column->addWidget(
        boldText(shareText(QStringLiteral("My family and teams"), QStringLiteral("내 가족 및 팀")), content));
    for (const CollaborationSpace& space : m_controller.spaces()) {
        auto* row = new QPushButton(content);
        row->setObjectName(QStringLiteral("spaceCard"));
        row->setFlat(true);
        auto* rowLayout = new QHBoxLayout(row);
        rowLayout->addWidget(icon(space.type == CollaborationSpaceType::family ? "user-home" : "go-home", row));
        auto* texts = new QVBoxLayout();
        texts->addWidget(new L10nText(space.name, row));
        texts->addWidget(new L10nText(collaborationSpaceTypeLabel(space.type) + QStringLiteral(" · ") +
                                          collaborationRoleText(space.currentUserRole),
                                      row));
        rowLayout->addLayout(texts, 1);
        rowLayout->addWidget(icon("go-next", row));
        row->setMinimumHeight(56);
        // The row copies the space, so a click still works after the list it came from has been
        // replaced. The wrapping coroutine only swallows the failure, which the banner shows.
        connect(row, &QPushButton::clicked, this, [this, space] {
            auto selecting = [](CollaborationController* controller, CollaborationSpace chosen) -> QCoro::Task<> {
                try {
                    QCoro::Task<> running = controller->select(chosen);
                    co_await std::move(running);
                } catch (...) {
                    // The banner shows it.
                }
            };
            selecting(&m_controller, space);
        });
        column->addWidget(row);
    }
    // The hint appears only when the account has no spaces, below the empty heading.
    if (m_controller.spaces().isEmpty()) {
        auto* empty = new L10nText(shareText(QStringLiteral("Create a space or enter an invitation code to get started."),
                                             QStringLiteral("공간을 만들거나 초대 코드를 입력해 시작하세요.")),
                                   content);
        empty->setObjectName(QStringLiteral("noSpaces"));
        empty->setAlignment(Qt::AlignCenter);
        column->addWidget(empty);
    }
    column->addStretch(1);
    return scroll;
}

// The guard matters because the dialog can stay open while the screen is destroyed; after it
// closes, only `self` says whether `this` is still alive.
QCoro::Task<> CollaborationScreen::createSpace(CollaborationSpaceType type) {
    QPointer<CollaborationScreen> self(this);
    const bool family = type == CollaborationSpaceType::family;
    const QString title = family ? shareText(QStringLiteral("Create family space"), QStringLiteral("가족 공간 만들기"))
                                 : shareText(QStringLiteral("Create team space"), QStringLiteral("팀 공간 만들기"));
    QCoro::Task<std::optional<QString>> asking = askText(
        this, QStringLiteral("createSpaceDialog"), AppStrings::current().literal(title), QString(),
        shareText(QStringLiteral("Space name"), QStringLiteral("공간 이름")), QString(),
        family ? shareText(QStringLiteral("Example: Our family"), QStringLiteral("예: 우리 가족"))
               : shareText(QStringLiteral("Example: Vora project team"), QStringLiteral("예: 보라 프로젝트팀")),
        literal(QStringLiteral("Create"), QStringLiteral("만들기")), false);
    const std::optional<QString> name = co_await std::move(asking);
    // A cancelled dialog and a name of only spaces both end here without a request; the trimmed
    // name is what gets sent.
    if (!self || !name || name->trimmed().isEmpty()) {
        co_return;
    }
    try {
        QCoro::Task<> creating = m_controller.createSpace(type, name->trimmed());
        co_await std::move(creating);
    } catch (...) {
        // The banner shows it.
    }
}

QCoro::Task<> CollaborationScreen::join() {
    QPointer<CollaborationScreen> self(this);
    // The upper-case flag turns typed letters into capitals as they are entered; the placeholder
    // is only a hint text.
    QCoro::Task<std::optional<QString>> asking = askText(
        this, QStringLiteral("joinSpaceDialog"),
        literal(QStringLiteral("Join with invitation code"), QStringLiteral("초대 코드로 참여")),
        shareText(QStringLiteral("Enter the code created by the family or team manager."),
                  QStringLiteral("가족 또는 팀 관리자가 만든 초대 코드를 입력하세요.")),
        shareText(QStringLiteral("Invitation code"), QStringLiteral("초대 코드")),
        AppStrings::current().literal(QStringLiteral("VORA-T3QZ-7WNB")), QString(),
        literal(QStringLiteral("Join"), QStringLiteral("참여")), true);
    const std::optional<QString> code = co_await std::move(asking);
    // Only a cancel stops here: an empty or untrimmed code is still passed on as typed.
    if (!self || !code) {
        co_return;
    }
    try {
        QCoro::Task<> accepting = m_controller.accept(*code);
        co_await std::move(accepting);
    } catch (...) {
        // The banner shows it.
    }
}

}  // namespace pelmar

/*
 * Draws the page for one external edit from its controller's state and turns clicks into
 * controller operations. Every changed signal rebuilds the whole body: a spinner while loading, a
 * message when there is no session, or else a status card, an error banner, a conflict card and a
 * button grid. Operations run as detached coroutines, and failures that escape them are only
 * logged. The page also checks for changes when the application becomes active again, and it
 * closes after a confirmed discard that left no error. The screen owns the controller and stops
 * its polling when destroyed.
 */
#include "sync/external_edit_screen.h"

#include <QActionGroup>
#include <QApplication>
#include <QCoroSignal>
#include <QDialog>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "common/app_log.h"
#include "common/precise_sleep.h"
#include "widgets/dialog_answer.h"
#include "l10n/app_strings.h"
#include "l10n/l10n_text.h"
#include "widgets/progress_spinner.h"

namespace pelmar {
namespace {

// Returns the translated text for a source literal; buttons and menu actions also keep the
// untranslated text in a sourceText property.
QString tr(const char* text) {
    return AppStrings::current().literal(QString::fromUtf8(text));
}

// Every label made here can be selected with the mouse, so paths, versions and errors can be
// copied.
L10nText* text(const QString& value, const char* objectName = nullptr) {
    auto* label = new L10nText(value);
    if (objectName) {
        label->setObjectName(QString::fromLatin1(objectName));
    }
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

QPushButton* button(const char* label, QStyle::StandardPixmap icon) {
    auto* made = new QPushButton(QApplication::style()->standardIcon(icon), tr(label));
    made->setProperty("sourceText", QString::fromUtf8(label));
    return made;
}

QToolButton* namedToolButton(const char* name) {
    auto* made = new QToolButton;
    made->setObjectName(QString::fromLatin1(name));
    return made;
}

// Menu entries for the cleanup delay: 0, one day (86,400 s) and seven days (7 × 86,400 = 604,800
// s). Rebuild matches them to actions by their untranslated label.
struct CleanupChoice {
    const char* label;
    qint64 seconds;
};
constexpr CleanupChoice kCleanupChoices[] = {
    {"Delete after upload", 0},
    {"Keep for 1 day", 86'400},
    {"Keep for 7 days", 604'800},
};

}  // namespace

// Uses binary units with one decimal place. 1,572,864 bytes shows as 1.5 MB and 1,610,612,736 as
// 1.5 GB. Anything under 1 MiB stays in KB, so 512 bytes shows as 0.5 KB and 0 as 0.0 KB.
QString externalEditSizeText(qint64 bytes) {
    constexpr double kKiB = 1024.0;
    constexpr double kMiB = 1'048'576.0;
    constexpr double kGiB = 1'073'741'824.0;
    if (bytes >= qint64(kGiB)) {
        return QString::number(double(bytes) / kGiB, 'f', 1) + QStringLiteral(" GB");
    }
    if (bytes >= qint64(kMiB)) {
        return QString::number(double(bytes) / kMiB, 'f', 1) + QStringLiteral(" MB");
    }
    return QString::number(double(bytes) / kKiB, 'f', 1) + QStringLiteral(" KB");
}

// Only the modified state depends on stable; an unknown state is shown as its raw value.
QString externalEditStateText(const QString& state, bool stable) {
    namespace s = external_edit_state;
    if (state == s::ready)
        return QStringLiteral("Ready to edit");
    if (state == s::editing)
        return QStringLiteral("External editor opened");
    if (state == s::modified) {
        return stable ? QStringLiteral("Changes detected and stable")
                      : QStringLiteral("Waiting for file save to finish");
    }
    if (state == s::uploading)
        return QStringLiteral("Uploading in background");
    if (state == s::uploadFailed)
        return QStringLiteral("Upload failed; local edit preserved");
    if (state == s::conflict)
        return QStringLiteral("Remote version changed");
    if (state == s::protectedCache)
        return QStringLiteral("Cache encrypted");
    if (state == s::readOnly)
        return QStringLiteral("Read-only permission");
    if (state == s::completed)
        return QStringLiteral("Upload complete");
    return state;
}

ExternalEditScreen::ExternalEditScreen(std::unique_ptr<ExternalEditController> controller, QWidget* parent)
    : DesktopPageScaffold(controller->entry().name, new QWidget, {namedToolButton("cleanupPolicy")}, nullptr,
                          QMargins(24, 20, 24, 24), parent),
      m_controller(std::move(controller)) {
    m_layout = new QVBoxLayout(body());
    m_layout->setContentsMargins(0, 0, 0, 0);
    // The app bar's one action: how long the cache stays once the edit has gone back.
    m_cleanupMenu = findChild<QToolButton*>(QStringLiteral("cleanupPolicy"));
    m_cleanupMenu->setToolTip(tr("Cache cleanup policy"));
    m_cleanupMenu->setIcon(QApplication::style()->standardIcon(QStyle::SP_TrashIcon));
    m_cleanupMenu->setPopupMode(QToolButton::InstantPopup);
    auto* menu = new QMenu(m_cleanupMenu);
    // The action group keeps at most one choice checked. A click only passes the delay to the
    // controller; rebuild sets the check marks from the controller's delay.
    auto* group = new QActionGroup(menu);
    for (const CleanupChoice& choice : kCleanupChoices) {
        QAction* action = menu->addAction(tr(choice.label));
        action->setProperty("sourceText", QString::fromUtf8(choice.label));
        action->setCheckable(true);
        group->addAction(action);
        connect(action, &QAction::triggered, this, [this, seconds = choice.seconds] {
            m_controller->setCleanupDelay(std::chrono::seconds(seconds));
        });
    }
    m_cleanupMenu->setMenu(menu);

    connect(m_controller.get(), &ExternalEditController::changed, this, &ExternalEditScreen::rebuild);
    // Returning to the application, for example from the external editor, starts a change check.
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive) {
            applicationResumed();
        }
    });
    // The first rebuild shows the spinner, since the controller starts out loading.
    rebuild();
    run(&ExternalEditController::initialize);
}

ExternalEditScreen::~ExternalEditScreen() {
    // Disconnecting first keeps a changed signal, from dispose or later, from rebuilding a page
    // that is being destroyed.
    disconnect(m_controller.get(), nullptr, this, nullptr);
    m_controller->dispose();
}

void ExternalEditScreen::run(QCoro::Task<> (ExternalEditController::*operation)()) {
    // Starts a coroutine at once and drops its task. The caller does not wait, and a failure that
    // escapes the operation goes to the log, not onto the page.
    [](QPointer<ExternalEditScreen> self, QCoro::Task<> (ExternalEditController::*op)()) -> QCoro::Task<> {
        try {
            auto running = (self->m_controller.get()->*op)();
            co_await std::move(running);
        } catch (const std::exception& error) {
            appLog(QStringLiteral("[EXTERNAL_EDIT] operation failed error=%1")
                       .arg(QString::fromUtf8(error.what())));
        }
    }(this, operation);
}

QCoro::Task<> ExternalEditScreen::applicationResumed() {
    // m_returning keeps repeated activations from starting overlapping checks; nothing is checked
    // before a session exists.
    if (m_returning || m_controller->loading() || !m_controller->session()) {
        co_return;
    }
    QPointer<ExternalEditScreen> self(this);
    m_returning = true;
    try {
        auto pausing = preciseSleep(kResumeDelay);
        co_await std::move(pausing);
        // The page may close during the pause, so self is tested before the controller is touched.
        if (!self) {
            co_return;
        }
        auto checking = m_controller->checkForChanges();
        co_await std::move(checking);
    } catch (const std::exception& error) {
        appLog(QStringLiteral("[EXTERNAL_EDIT] resume check failed error=%1")
                   .arg(QString::fromUtf8(error.what())));
    }
    // Cleared only while the page still exists. A failed check clears it too, so the next
    // activation tries again.
    if (self) {
        m_returning = false;
    }
}

void ExternalEditScreen::rebuild() {
    const ExternalEditController& edit = *m_controller;
    // Once a session exists, its file name replaces the entry's name in the title.
    setTitle(edit.session() ? edit.session()->fileName : edit.entry().name);
    // Check marks follow the controller's delay. Actions are found by their untranslated label, so
    // a change of language does not break the match.
    for (QAction* action : m_cleanupMenu->menu()->actions()) {
        for (const CleanupChoice& choice : kCleanupChoices) {
            if (action->property("sourceText").toString() == QLatin1String(choice.label)) {
                action->setChecked(edit.cleanupDelay().count() == choice.seconds);
            }
        }
    }
    // The old content may hold the button whose click led here: it goes once that click is over.
    if (m_content) {
        m_content->hide();
        m_content->deleteLater();
    }
    QWidget* content = nullptr;
    // Loading takes precedence even when a session already exists.
    if (edit.loading()) {
        content = new QWidget;
        auto* centre = new QVBoxLayout(content);
        centre->addWidget(new ProgressSpinner, 0, Qt::AlignCenter);
    } else if (!edit.session()) {
        // A failure while starting, else nothing to show.
        L10nText* message =
            text(edit.error() ? *edit.error() : QStringLiteral("Edit session is unavailable."),
                 edit.error() ? "fatalError" : "unavailable");
        message->setAlignment(Qt::AlignCenter);
        content = new QWidget;
        auto* centre = new QVBoxLayout(content);
        centre->setContentsMargins(24, 24, 24, 24);
        centre->addWidget(message, 0, Qt::AlignCenter);
    } else {
        auto* column = new QWidget;
        auto* rows = new QVBoxLayout(column);
        rows->addWidget(statusPanel());
        // When a session is present, a failure shows as a banner above the actions instead of
        // replacing the page.
        if (edit.error()) {
            L10nText* banner = text(*edit.error(), "errorBanner");
            banner->setStyleSheet(
                QStringLiteral("background:#fdecea;color:#b3261e;padding:10px;border-radius:8px;"));
            banner->setWordWrap(true);
            rows->addWidget(banner);
        }
        // The conflict card appears only while the controller holds a conflicting remote version.
        if (edit.conflictRemoteVersion()) {
            rows->addWidget(conflictPanel());
        }
        rows->addWidget(buttonRow());
        rows->addStretch(1);
        auto* scroll = new QScrollArea;
        scroll->setWidgetResizable(true);
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setWidget(column);
        content = scroll;
    }
    content->setObjectName(QStringLiteral("externalEditContent"));
    m_content = content;
    m_layout->addWidget(content);
    content->show();
}

QWidget* ExternalEditScreen::statusPanel() {
    const ExternalEditController& edit = *m_controller;
    const ExternalEditSession& session = *edit.session();
    auto* panel = new QWidget;
    panel->setObjectName(QStringLiteral("statusPanel"));
    auto* rows = new QVBoxLayout(panel);
    auto* heading = new QHBoxLayout;
    auto* icon = new QLabel;
    icon->setObjectName(QStringLiteral("statusIcon"));
    QString role = QStringLiteral("document");
    QStyle::StandardPixmap pixmap = QStyle::SP_FileIcon;
    // The lock takes precedence over the edit marker: a read-only or non-editable session never
    // shows the changed icon.
    if (!edit.editable() || session.readOnly) {
        role = QStringLiteral("lock");
        pixmap = QStyle::SP_MessageBoxWarning;
    } else if (edit.isChanged()) {
        role = QStringLiteral("edit_note");
        pixmap = QStyle::SP_FileDialogDetailedView;
    }
    icon->setProperty("iconRole", role);
    icon->setPixmap(QApplication::style()->standardIcon(pixmap).pixmap(24, 24));
    heading->addWidget(icon);
    L10nText* state = text(externalEditStateText(session.state, edit.stable()), "statusText");
    QFont bold = state->font();
    bold.setBold(true);
    state->setFont(bold);
    heading->addWidget(state, 1);
    rows->addLayout(heading);
    rows->addWidget(text(QStringLiteral("Cache: ") + session.localPath, "cacheLine"));
    rows->addWidget(text(QStringLiteral("Size: ") + externalEditSizeText(session.sizeBytes), "sizeLine"));
    rows->addWidget(text(QStringLiteral("Base version: ") + session.baseVersion.left(16), "baseVersionLine"));
    if (edit.isChanged()) {
        rows->addWidget(
            text(QStringLiteral("The local cache differs from the downloaded version."), "changedLine"));
    }
    if (edit.busy()) {
        auto* bar = new QProgressBar;
        bar->setObjectName(QStringLiteral("busyBar"));
        // A 0..0 range makes the bar indeterminate for as long as the controller is busy.
        bar->setRange(0, 0);
        bar->setMaximumHeight(4);
        bar->setTextVisible(false);
        rows->addWidget(bar);
    }
    // The status panel is wrapped in a plain surface card; the conflict card below uses a warm
    // background and wider margins.
    return new DesktopSurfaceCard(panel);
}

QWidget* ExternalEditScreen::conflictPanel() {
    auto* panel = new QWidget;
    panel->setObjectName(QStringLiteral("conflictPanel"));
    auto* rows = new QVBoxLayout(panel);
    L10nText* heading = text(QStringLiteral("Concurrent edit detected"));
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
    rows->addWidget(heading);
    rows->addWidget(text(QStringLiteral("The original will not be overwritten. Choose how to continue.")));
    auto* buttons = new QHBoxLayout;
    struct Answer {
        const char* label;
        QStyle::StandardPixmap icon;
        QCoro::Task<> (ExternalEditController::*operation)();
    };
    // Each answer pairs a label, an icon and a controller operation that run() starts when the
    // button is clicked.
    for (const Answer& answer :
         {Answer{"Upload conflict copy", QStyle::SP_ArrowUp, &ExternalEditController::keepConflictCopy},
          Answer{"Download remote latest", QStyle::SP_ArrowDown, &ExternalEditController::downloadLatest},
          Answer{"Keep both", QStyle::SP_DialogApplyButton, &ExternalEditController::keepConflictCopy},
          Answer{"Cancel upload", QStyle::SP_DialogCancelButton, &ExternalEditController::cancelConflict}}) {
        QPushButton* choice = button(answer.label, answer.icon);
        connect(choice, &QPushButton::clicked, this, [this, op = answer.operation] { run(op); });
        buttons->addWidget(choice);
    }
    buttons->addStretch(1);
    rows->addLayout(buttons);
    return new DesktopSurfaceCard(panel, QMargins(20, 20, 20, 20), QMargins(), QColor(0xfff4e5));
}

QWidget* ExternalEditScreen::buttonRow() {
    const ExternalEditController& edit = *m_controller;
    const ExternalEditSession& session = *edit.session();
    // Upload, and the editing wording of the open button, appear only when the controller is
    // editable and the session is not read-only.
    const bool edits = edit.editable() && !session.readOnly;
    auto* row = new QWidget;
    row->setObjectName(QStringLiteral("buttonRow"));
    // Several rows when the page is narrow.
    auto* grid = new QGridLayout(row);
    QList<QPushButton*> buttons;

    QPushButton* open =
        button(edits ? "Open in external app" : "Open read-only", QStyle::SP_DialogOpenButton);
    // Both open buttons are disabled while an open is in progress.
    open->setEnabled(!edit.opening());
    connect(open, &QPushButton::clicked, this, [this] {
        [](QPointer<ExternalEditScreen> self) -> QCoro::Task<> {
            auto opening = self->m_controller->openExternal(false);
            co_await std::move(opening);
        }(this);
    });
    buttons.append(open);

    QPushButton* choose = button("Choose application", QStyle::SP_DirOpenIcon);
    choose->setEnabled(!edit.opening());
    connect(choose, &QPushButton::clicked, this, [this] {
        [](QPointer<ExternalEditScreen> self) -> QCoro::Task<> {
            auto opening = self->m_controller->openExternal(true);
            co_await std::move(opening);
        }(this);
    });
    buttons.append(choose);

    if (edits) {
        QPushButton* upload = button("Upload edited file", QStyle::SP_ArrowUp);
        // While busy, a spinner is placed inside the button where the icon was.
        upload->setEnabled(edit.canUpload());
        if (edit.busy()) {
            upload->setIcon(QIcon());
            auto* spinner = new ProgressSpinner(16, upload);
            spinner->setObjectName(QStringLiteral("uploadSpinner"));
            spinner->move(6, 6);
        }
        connect(upload, &QPushButton::clicked, this, [this] { run(&ExternalEditController::upload); });
        buttons.append(upload);
    }

    // Protect or unlock is chosen from the session's encrypted flag when the row is built; the
    // next rebuild swaps the button once the state changes.
    QPushButton* protect = session.encrypted ? button("Unlock protected cache", QStyle::SP_DialogOkButton)
                                             : button("Protect sensitive cache", QStyle::SP_DialogSaveButton);
    protect->setEnabled(!edit.busy());
    connect(protect, &QPushButton::clicked, this, [this, encrypted = session.encrypted] {
        run(encrypted ? &ExternalEditController::unlockCache : &ExternalEditController::protectCache);
    });
    buttons.append(protect);

    QPushButton* discard = button("Discard local edit", QStyle::SP_TrashIcon);
    discard->setEnabled(!edit.busy());
    connect(discard, &QPushButton::clicked, this, [this] { confirmDiscard(); });
    buttons.append(discard);

    // Places three buttons per grid row. With all five, open, choose and upload fill row 0, and
    // protect and discard fill row 1. Without upload, protect joins row 0 and discard sits alone
    // in row 1.
    for (int i = 0; i < buttons.size(); ++i) {
        grid->addWidget(buttons[i], i / 3, i % 3);
    }
    return row;
}

QCoro::Task<> ExternalEditScreen::confirmDiscard() {
    QPointer<ExternalEditScreen> self(this);
    // WA_DeleteOnClose deletes the dialog once it is answered, so it is held in a QPointer.
    QPointer<QDialog> dialog = new QDialog(this);
    dialog->setObjectName(QStringLiteral("discardDialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(tr("Discard local edit?"));
    auto* rows = new QVBoxLayout(dialog);
    L10nText* title = text(QStringLiteral("Discard local edit?"));
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    rows->addWidget(title);
    rows->addWidget(
        text(QStringLiteral("The recoverable cache will be removed. The remote file is unchanged.")));
    auto* box = new QDialogButtonBox;
    QPushButton* cancel = box->addButton(tr("Cancel"), QDialogButtonBox::RejectRole);
    cancel->setProperty("sourceText", QStringLiteral("Cancel"));
    QPushButton* confirm = box->addButton(tr("Discard"), QDialogButtonBox::AcceptRole);
    confirm->setProperty("sourceText", QStringLiteral("Discard"));
    connect(box, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    connect(box, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    rows->addWidget(box);
    auto answering = dialogResult(dialog.data());
    const int answer = co_await std::move(answering);
    // The page may have closed while the dialog was open; nothing runs then, or when the answer is
    // not Discard.
    if (!self || answer != QDialog::Accepted) {
        co_return;
    }
    try {
        // A failure that escapes discard is only logged; the controller's error decides below
        // whether the page closes.
        auto discarding = m_controller->discard();
        co_await std::move(discarding);
    } catch (const std::exception& error) {
        appLog(
            QStringLiteral("[EXTERNAL_EDIT] discard failed error=%1").arg(QString::fromUtf8(error.what())));
    }
    // A discard that failed stays on the page with its error shown.
    if (self && !m_controller->error()) {
        emit backRequested();
    }
}

}  // namespace pelmar

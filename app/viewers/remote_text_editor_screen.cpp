/*
 * Puts one remote text file on screen and keeps the page and its controller in step. The
 * controller's field holds the file's exact text, while the editing surface shows it with CRLF
 * pairs turned into plain line breaks. TextSurfaceForm remembers which breaks had a carriage
 * return and puts them back as edits come in. pushFieldToSurface and pullSurfaceToField copy text
 * and selection each way, with m_syncing stopping each from setting off the other. Every change
 * the controller reports goes through refresh, which picks the page (spinner, load error or
 * editor) and redraws buttons, banners and gutter. Save conflicts, draft recovery and leaving with
 * unsaved text are each asked through a coroutine dialog.
 */
#include "viewers/remote_text_editor_screen.h"

#include <algorithm>

#include <QApplication>
#include <QButtonGroup>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollBar>
#include <QSplitter>
#include <QStackedWidget>
#include <QStyle>
#include <QTextBlock>
#include <QTextBrowser>
#include <QToolButton>
#include <QVBoxLayout>

#include "common/app_log.h"
#include "widgets/dialog_answer.h"
#include "viewers/remote_viewer_request.h"
#include "l10n/app_strings.h"
#include "l10n/l10n_text.h"
#include "peer/p2p_errors.h"
#include "widgets/progress_spinner.h"

namespace pelmar {
namespace {

// Looks the English source text up in the current application strings, so every visible label goes
// through one translation table.
QString literal(const char* text) {
    return AppStrings::current().literal(QString::fromUtf8(text));
}

// The caller owns the new label once it adds it to a layout; the object name lets styles and tests
// find it.
L10nText* text(const QString& value, const char* objectName = nullptr) {
    auto* label = new L10nText(value);
    if (objectName) {
        label->setObjectName(QString::fromLatin1(objectName));
    }
    return label;
}

// The untranslated label is kept as the "sourceText" property. The overflow menu copies this
// property onto its items.
QToolButton* actionButton(const char* name, const char* label) {
    auto* made = new QToolButton;
    made->setObjectName(QString::fromLatin1(name));
    made->setText(literal(label));
    made->setToolTip(literal(label));
    made->setProperty("sourceText", QString::fromUtf8(label));
    made->setAutoRaise(true);
    return made;
}

QPushButton* pushButton(const char* name, const char* label) {
    auto* made = new QPushButton(literal(label));
    made->setObjectName(QString::fromLatin1(name));
    made->setProperty("sourceText", QString::fromUtf8(label));
    return made;
}

// The order here is only the order the scaffold is handed the buttons; the constructor finds each
// one again by these object names.
QList<QWidget*> appBarActions() {
    return {actionButton("undoAction", "Undo"),
            actionButton("redoAction", "Redo"),
            actionButton("findAction", "Find and replace"),
            actionButton("saveCopyAction", "Save copy"),
            actionButton("saveAction", "Save"),
            actionButton("discardAction", "Discard changes"),
            actionButton("moreActions", "More editor actions")};
}

// Takes the text after the last dot, lower-cased. For example, "notes.JSON" gives "json",
// "archive.tar.gz" gives "gz" and "Makefile" gives an empty string.
QString extensionOf(const QString& name) {
    const qsizetype dot = name.lastIndexOf(u'.');
    return dot < 0 ? QString() : name.mid(dot + 1).toLower();
}

// A dialog with a bold title, a message and buttons that each finish it with their own code.
struct Question {
    // A QPointer, because the dialog deletes itself on close and may be gone by the time a waiting
    // coroutine resumes.
    QPointer<QDialog> dialog;
    QVBoxLayout* rows;
    QDialogButtonBox* buttons;

    // Only the title row is laid out here. The caller adds its own rows, then adds `buttons` last
    // so they sit at the bottom.
    Question(QWidget* parent, const char* name, const char* title) {
        dialog = new QDialog(parent);
        dialog->setObjectName(QString::fromLatin1(name));
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->setWindowTitle(literal(title));
        rows = new QVBoxLayout(dialog);
        L10nText* heading = text(QString::fromUtf8(title), "dialogTitle");
        QFont bold = heading->font();
        bold.setBold(true);
        heading->setFont(bold);
        rows->addWidget(heading);
        buttons = new QDialogButtonBox;
    }
    // The code passed to done() is what the awaiting caller compares against. A `filled` button
    // becomes the default, so Enter picks it.
    QPushButton* add(const char* name, const char* label, int code, bool filled = false) {
        QPushButton* made = pushButton(name, label);
        made->setDefault(filled);
        buttons->addButton(made, QDialogButtonBox::ActionRole);
        // The dialog is the context object, so the connection dies with it. The lambda captures
        // the pointer as it was at the time of the call.
        QObject::connect(made, &QPushButton::clicked, dialog, [d = dialog, code] { d->done(code); });
        return made;
    }
};

}  // namespace

// ------------------------------------------------------------------ the text surface's form

void TextSurfaceForm::adopt(const QString& text) {
    // Keeps one entry per line break, in order: true when the character before the '\n' is '\r'.
    // For example, "a\r\nb\nc" gives [true, false].
    m_crlf.clear();
    for (qsizetype i = text.indexOf(u'\n'); i >= 0; i = text.indexOf(u'\n', i + 1)) {
        m_crlf.append(i > 0 && text.at(i - 1) == u'\r');
    }
    // The shown form is stored so the next edited() call can diff against what the surface
    // displayed.
    m_shown = shown(text);
}

QString TextSurfaceForm::shown(const QString& text) const {
    // Replaces only "\r\n" pairs. A lone '\r' stays in the shown text unchanged.
    return QString(text).replace(QLatin1String("\r\n"), QLatin1String("\n"));
}

QString TextSurfaceForm::edited(const QString& shownText) {
    // The edited stretch lies between the longest common start and the longest common end of the old
    // and the new text; the line breaks before and after it are the old ones, in order.
    const qsizetype common = std::min(m_shown.size(), shownText.size());
    // Longest common prefix of the old and new shown text, counted in UTF-16 units.
    qsizetype prefix = 0;
    while (prefix < common && m_shown.at(prefix) == shownText.at(prefix)) {
        ++prefix;
    }
    qsizetype suffix = 0;
    // The suffix is capped at common - prefix, so the prefix and suffix never overlap even when
    // text was only inserted or only deleted.
    while (suffix < common - prefix &&
           m_shown.at(m_shown.size() - 1 - suffix) == shownText.at(shownText.size() - 1 - suffix)) {
        ++suffix;
    }
    // Breaks inside the unchanged head and tail keep their old endings. Breaks in the edited
    // middle all get one ending, `typed`.
    const qsizetype before = QStringView(shownText).left(prefix).count(u'\n');
    const qsizetype after = QStringView(shownText).right(suffix).count(u'\n');
    const qsizetype breaks = shownText.count(u'\n');
    const qsizetype oldBreaks = m_crlf.size();
    // `typed` is the ending of the first old break at or after the edit, or, past the end, the
    // last old break's ending. A file with no breaks gets plain '\n'. For example, with old
    // "a\nb\nc" and flags [true, true], new "a\nb\n\nc" gives prefix 4, suffix 1, before 2 and
    // after 0. `typed` is then the last flag, true, and the result is "a\r\nb\r\n\r\nc".
    const bool typed = before < oldBreaks ? m_crlf.at(before) : (oldBreaks > 0 && m_crlf.last());
    QList<bool> endings;
    endings.reserve(breaks);
    // mid() clamps its range, so a prefix that holds more breaks than the old text had cannot read
    // past the list.
    endings.append(m_crlf.mid(0, before));
    for (qsizetype i = before; i < breaks - after; ++i) {
        endings.append(typed);
    }
    endings.append(m_crlf.mid(oldBreaks - after, after));

    QString text;
    // Reserves one extra unit for every '\r' that will be put back.
    text.reserve(shownText.size() + endings.count(true));
    qsizetype line = 0;
    for (const QChar c : shownText) {
        // `line` counts breaks in step with `endings`; both come from the same count of '\n' in
        // shownText, so at() stays in range.
        if (c == u'\n' && endings.at(line++)) {
            text.append(u'\r');
        }
        text.append(c);
    }
    // The new flags and shown text become the baseline for the next diff, so edits stack one after
    // another.
    m_crlf = std::move(endings);
    m_shown = shownText;
    return text;
}

int TextSurfaceForm::shownPosition(const QString& text, int position) const {
    // Turns an offset in the exact text into one in the shown text by taking off one unit for each
    // "\r\n" before it. For example, offset 3 in "a\r\nb" becomes 2.
    return position - int(QStringView(text).left(position).count(u"\r\n"));
}

int TextSurfaceForm::editedPosition(const QString& shownText, int position) const {
    // The reverse mapping adds one unit for each recorded '\r' among the breaks before the shown
    // offset. For example, offset 2 in "a\nb" with flags [true] becomes 3. The count is capped at
    // the flag list's size, so text typed past the known breaks adds nothing.
    const qsizetype breaks = std::min<qsizetype>(QStringView(shownText).left(position).count(u'\n'), m_crlf.size());
    return position + int(std::count(m_crlf.cbegin(), m_crlf.cbegin() + breaks, true));
}

// ------------------------------------------------------------------ the page

RemoteTextEditorScreen::RemoteTextEditorScreen(std::unique_ptr<RemoteTextEditorController> controller,
                                               QString deviceLabel, QWidget* parent)
    : DesktopPageScaffold(controller->entry().name, new QWidget, appBarActions(), nullptr,
                          QMargins(0, 0, 0, 0), parent),
      m_controller(std::move(controller)),
      m_deviceLabel(std::move(deviceLabel)) {
    // The page's widgets are built in the order the state stack's indexes need: 0 spinner, 1 load
    // error, 2 editor.
    setObjectName(QStringLiteral("remoteTextEditor"));
    // The app bar folds its actions into a menu when narrow, so it must not hold the page wide.
    layout()->setSizeConstraint(QLayout::SetNoConstraint);
    // The app bar buttons are found again by the object names appBarActions gave them.
    m_undo = findChild<QToolButton*>(QStringLiteral("undoAction"));
    m_redo = findChild<QToolButton*>(QStringLiteral("redoAction"));
    m_find = findChild<QToolButton*>(QStringLiteral("findAction"));
    m_saveCopy = findChild<QToolButton*>(QStringLiteral("saveCopyAction"));
    m_save = findChild<QToolButton*>(QStringLiteral("saveAction"));
    m_discard = findChild<QToolButton*>(QStringLiteral("discardAction"));
    m_more = findChild<QToolButton*>(QStringLiteral("moreActions"));
    m_more->setText(QString());
    m_more->setIcon(style()->standardIcon(QStyle::SP_ToolBarVerticalExtensionButton));
    m_more->setPopupMode(QToolButton::InstantPopup);
    m_moreMenu = new QMenu(m_more);
    m_more->setMenu(m_moreMenu);

    // Undo and redo go straight to the controller's history; the surface's own undo is turned off
    // in buildSurface.
    RemoteTextEditorController* c = m_controller.get();
    connect(m_undo, &QToolButton::clicked, c, &RemoteTextEditorController::undo);
    connect(m_redo, &QToolButton::clicked, c, &RemoteTextEditorController::redo);
    connect(m_find, &QToolButton::clicked, this, &RemoteTextEditorScreen::openFindAndReplace);
    connect(m_saveCopy, &QToolButton::clicked, this, [this] { openSaveAs(); });
    connect(m_save, &QToolButton::clicked, this, [this] { saveFromScreen(); });
    connect(m_discard, &QToolButton::clicked, this, [this] { m_controller->discardChanges(); });
    // The menu mirrors these four buttons in this order; refresh relies on that order when it
    // copies their enabled state onto the items.
    for (QToolButton* item : {m_undo, m_redo, m_saveCopy, m_discard}) {
        QAction* action = m_moreMenu->addAction(item->text());
        action->setObjectName(item->objectName() + QStringLiteral("Item"));
        action->setProperty("sourceText", item->property("sourceText"));
        // Choosing an item clicks the matching button, so the two share one handler whether or not
        // the button is shown.
        connect(action, &QAction::triggered, item, &QToolButton::click);
    }

    // Back goes through the unsaved-changes question; the page stack listens to `backRequested`.
    if (auto* back = findChild<QToolButton*>(QStringLiteral("pageBack"))) {
        // Swaps the scaffold's direct back connection for requestLeave, so dirty text is asked
        // about first.
        disconnect(back, &QToolButton::clicked, this, &DesktopPageScaffold::backRequested);
        connect(back, &QToolButton::clicked, this, [this] { requestLeave(); });
    }

    auto* column = new QVBoxLayout(body());
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    m_states = new QStackedWidget;
    column->addWidget(m_states);

    auto* spinnerPage = new QWidget;
    auto* spinnerRow = new QVBoxLayout(spinnerPage);
    m_spinner = new ProgressSpinner;
    spinnerRow->addWidget(m_spinner, 0, Qt::AlignCenter);
    m_states->addWidget(spinnerPage);

    m_loadError = text(QString(), "loadError");
    m_loadError->setAlignment(Qt::AlignCenter);
    m_states->addWidget(m_loadError);

    auto* editorPage = new QWidget;
    auto* rows = new QVBoxLayout(editorPage);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);
    m_toolbar = buildToolbar();
    rows->addWidget(m_toolbar);
    m_partialBanner = buildBanner("partialBanner", &m_partialText, &m_loadFull);
    m_loadFull->setText(literal("Load full file"));
    m_loadFull->setProperty("sourceText", QStringLiteral("Load full file"));
    connect(m_loadFull, &QPushButton::clicked, this, [this] {
        // The QPointer is taken by value into the coroutine frame. The page may be closed while
        // the full file is still loading.
        [](QPointer<RemoteTextEditorScreen> self) -> QCoro::Task<> {
            try {
                auto loading = self->m_controller->loadFull();
                co_await std::move(loading);
            } catch (...) {
                // The page stays as it was: partial and read-only.
                appLog(QStringLiteral("[TEXT_EDITOR] load_full_failed error=") +
                       p2pErrorText(std::current_exception()));
            }
        }(this);
    });
    // The partial banner sits above the read-only and retry banners; refresh decides which ones
    // are visible.
    rows->addWidget(m_partialBanner);
    QPushButton* none = nullptr;
    // This banner wants no action of its own; `none` only gives buildBanner somewhere to put the
    // button it creates.
    m_readOnlyBanner = buildBanner("readOnlyBanner", &m_readOnlyText, &none);
    m_readOnlyText->setSourceText(QStringLiteral("Read-only: this share does not allow editing."));
    rows->addWidget(m_readOnlyBanner);
    m_retryBanner = buildBanner("retryBanner", &m_retryText, &m_retryNow);
    m_retryNow->setText(literal("Retry now"));
    m_retryNow->setProperty("sourceText", QStringLiteral("Retry now"));
    connect(m_retryNow, &QPushButton::clicked, this, [this] { saveFromScreen(); });
    rows->addWidget(m_retryBanner);

    // The content stack is 0 for the text surface and 1 for the Markdown preview; refresh picks
    // the index.
    m_content = new QStackedWidget;
    m_surface = buildSurface();
    m_content->addWidget(m_surface);
    m_preview = new QTextBrowser;
    m_preview->setObjectName(QStringLiteral("markdownPreview"));
    m_preview->setFrameShape(QFrame::NoFrame);
    m_preview->document()->setDocumentMargin(16);
    m_preview->setOpenLinks(false);
    m_content->addWidget(m_preview);
    rows->addWidget(m_content, 1);
    m_states->addWidget(editorPage);

    // Field changes go straight to the surface; controller changes redraw everything else.
    connect(&c->field(), &RemoteTextField::changed, this, &RemoteTextEditorScreen::pushFieldToSurface);
    connect(c, &RemoteTextEditorController::changed, this, &RemoteTextEditorScreen::refresh);
    // The controller starts out loading, so this first pass shows the spinner. initialize is
    // called only after the connections exist, so none of its updates is missed.
    refresh();
    c->initialize();
}

RemoteTextEditorScreen::~RemoteTextEditorScreen() {
    // Disconnects first, so nothing the surface or controller emits while the page is being taken
    // apart reaches its handlers.
    disconnect(m_text, nullptr, this, nullptr);
    disconnect(m_controller.get(), nullptr, this, nullptr);
    disconnect(&m_controller->field(), nullptr, this, nullptr);
    // The controller outlives the page until its draft is stored and its sessions are closed.
    [](RemoteTextEditorController* controller) -> QCoro::Task<> {
        QPointer<RemoteTextEditorController> guarded(controller);
        auto disposing = controller->dispose();
        co_await std::move(disposing);
        if (guarded) {
            guarded->deleteLater();
        }
    }(m_controller.release());
}

// Builds the controller from the request. The local device name, or "Desktop" when empty, is kept
// for naming conflict copies.
RemoteTextEditorScreen* RemoteTextEditorScreen::fromRequest(const RemoteViewerRequest& request) {
    RemoteTextEditorController::Options options;
    options.peer = RemoteTextPeer::of(request.peer);
    options.draftStore = request.draftStore;
    options.peerDeviceId = request.providerDeviceId;
    options.rootId = request.rootId;
    options.entry = request.entry;
    options.canEdit = request.canEdit;
    const QString label =
        request.localDeviceName.isEmpty() ? QStringLiteral("Desktop") : request.localDeviceName;
    return new RemoteTextEditorScreen(std::make_unique<RemoteTextEditorController>(std::move(options)),
                                      label);
}

void RemoteTextEditorScreen::registerViewer() {
    RemoteViewerMap::instance().registerViewer(RemoteViewerScreen::textEditor,
                                               [](const RemoteViewerRequest& request) -> QWidget* {
                                                   // Without a media peer or a draft store the
                                                   // registration returns no screen at all.
                                                   if (!request.peer.media || !request.draftStore) {
                                                       return nullptr;
                                                   }
                                                   return fromRequest(request);
                                               });
}

// Creates a hidden banner; refresh shows it. The label is written back through `label`, and an
// action button through `action` when that pointer is non-null. The button starts with an empty
// label for the caller to fill in.
QWidget* RemoteTextEditorScreen::buildBanner(const char* name, L10nText** label, QPushButton** action) {
    auto* banner = new QFrame;
    banner->setObjectName(QString::fromLatin1(name));
    // The style sheet names the frame by its object name, so only the frame gets the background,
    // not its children.
    banner->setStyleSheet(QStringLiteral("#%1 { background: #FFF4E5; border-bottom: 1px solid #F0D9B5; }")
                              .arg(QString::fromLatin1(name)));
    auto* row = new QHBoxLayout(banner);
    row->setContentsMargins(16, 8, 16, 8);
    *label = text(QString(), "bannerText");
    row->addWidget(*label, 1);
    if (action) {
        *action = pushButton("bannerAction", "");
        row->addWidget(*action);
    }
    banner->hide();
    return banner;
}

QWidget* RemoteTextEditorScreen::buildToolbar() {
    auto* bar = new QFrame;
    bar->setObjectName(QStringLiteral("editorToolbar"));
    bar->setFixedHeight(48);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(12, 0, 12, 0);
    RemoteTextEditorController* c = m_controller.get();

    m_wrap = new QToolButton;
    m_wrap->setObjectName(QStringLiteral("wrapToggle"));
    m_wrap->setIcon(style()->standardIcon(QStyle::SP_BrowserReload));
    m_wrap->setAutoRaise(true);
    // The toggle flips the controller's value; the tooltip and wrap mode follow from it in
    // refresh.
    connect(m_wrap, &QToolButton::clicked, this, [this] { m_controller->setWrap(!m_controller->wrap()); });
    row->addWidget(m_wrap);

    QToolButton* smaller = actionButton("fontSmaller", "Decrease font size");
    smaller->setText(QStringLiteral("A-"));
    // Each press changes the size by one pixel; the label between the buttons shows the
    // controller's rounded value after refresh.
    connect(smaller, &QToolButton::clicked, c, [c] { c->changeFont(-1); });
    row->addWidget(smaller);
    m_fontSize = new QLabel;
    m_fontSize->setObjectName(QStringLiteral("fontSize"));
    row->addWidget(m_fontSize);
    QToolButton* larger = actionButton("fontLarger", "Increase font size");
    larger->setText(QStringLiteral("A+"));
    connect(larger, &QToolButton::clicked, c, [c] { c->changeFont(1); });
    row->addWidget(larger);

    m_markdownSwitch = new QWidget;
    m_markdownSwitch->setObjectName(QStringLiteral("markdownSwitch"));
    auto* modes = new QHBoxLayout(m_markdownSwitch);
    modes->setContentsMargins(8, 0, 0, 0);
    modes->setSpacing(0);
    // A QButtonGroup is exclusive by default, so exactly one of edit and preview stays checked. Id
    // 0 is edit and id 1 is preview.
    m_markdownModes = new QButtonGroup(m_markdownSwitch);
    QToolButton* edit = actionButton("markdownEdit", "Edit");
    edit->setText(QStringLiteral("\u270E"));
    QToolButton* preview = actionButton("markdownPreviewMode", "Preview");
    preview->setText(QStringLiteral("\U0001F441"));
    for (QToolButton* mode : {edit, preview}) {
        mode->setCheckable(true);
        modes->addWidget(mode);
    }
    m_markdownModes->addButton(edit, 0);
    m_markdownModes->addButton(preview, 1);
    connect(m_markdownModes, &QButtonGroup::idClicked, c, [c](int id) { c->setPreview(id == 1); });
    row->addWidget(m_markdownSwitch);

    // Shown only for .json and .xml files (see refresh).
    m_format = actionButton("formatDocument", "Format document");
    connect(m_format, &QToolButton::clicked, c, &RemoteTextEditorController::formatStructured);
    row->addWidget(m_format);
    row->addStretch(1);

    // The wide toolbar shows this status text; the narrow one shows only the info icon, which
    // carries the same facts in its tooltip.
    m_status = new QLabel;
    m_status->setObjectName(QStringLiteral("editorStatus"));
    row->addWidget(m_status);
    m_statusInfo = new QToolButton;
    m_statusInfo->setObjectName(QStringLiteral("editorStatusInfo"));
    m_statusInfo->setIcon(style()->standardIcon(QStyle::SP_MessageBoxInformation));
    m_statusInfo->setAutoRaise(true);
    row->addWidget(m_statusInfo);
    return bar;
}

QWidget* RemoteTextEditorScreen::buildSurface() {
    auto* surface = new QWidget;
    auto* row = new QHBoxLayout(surface);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);

    // The gutter is a second, read-only text view with one number per line. It uses the same font
    // as the text, so its rows line up with the editor's.
    m_gutter = new QPlainTextEdit;
    m_gutter->setObjectName(QStringLiteral("lineNumbers"));
    m_gutter->setFixedWidth(58);
    m_gutter->setReadOnly(true);
    m_gutter->setFrameShape(QFrame::NoFrame);
    m_gutter->setFocusPolicy(Qt::NoFocus);
    m_gutter->setTextInteractionFlags(Qt::NoTextInteraction);
    m_gutter->setLineWrapMode(QPlainTextEdit::NoWrap);
    m_gutter->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_gutter->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_gutter->setStyleSheet(QStringLiteral("QPlainTextEdit { padding: 8px 6px 24px 0px; }"));
    QPalette muted = m_gutter->palette();
    muted.setColor(QPalette::Text, QColor(0x8A, 0x94, 0xA6));
    m_gutter->setPalette(muted);
    // It moves with the text only: wheel and keys on it do nothing.
    m_gutter->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(m_gutter);

    auto* divider = new QFrame;
    divider->setFrameShape(QFrame::VLine);
    divider->setFixedWidth(1);
    row->addWidget(divider);

    m_text = new QPlainTextEdit;
    m_text->setObjectName(QStringLiteral("editorText"));
    m_text->setFrameShape(QFrame::NoFrame);
    // The editor keeps its own history: undo and redo go through it, not through the surface.
    m_text->setUndoRedoEnabled(false);
    m_text->setStyleSheet(QStringLiteral("QPlainTextEdit { padding: 8px 16px 24px 12px; }"));
    row->addWidget(m_text, 1);

    // The gutter's scroll bar has no policy of its own, so it follows the text. The value is
    // clamped because the gutter's range can be shorter than the editor's.
    connect(m_text->verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int value) {
        QScrollBar* gutter = m_gutter->verticalScrollBar();
        gutter->setValue(std::clamp(value, 0, gutter->maximum()));
    });
    // All three signals go through the same copy into the field, so text, caret and selection
    // changes each reach the controller.
    connect(m_text, &QPlainTextEdit::textChanged, this, &RemoteTextEditorScreen::pullSurfaceToField);
    connect(m_text, &QPlainTextEdit::cursorPositionChanged, this,
            &RemoteTextEditorScreen::pullSurfaceToField);
    connect(m_text, &QPlainTextEdit::selectionChanged, this, &RemoteTextEditorScreen::pullSurfaceToField);
    return surface;
}

void RemoteTextEditorScreen::pushFieldToSurface() {
    // Set while either direction is copying. setPlainText and setTextCursor fire the surface's
    // signals, and setValue fires the field's; this flag makes both return early.
    if (m_syncing) {
        return;
    }
    m_syncing = true;
    const RemoteTextField& field = m_controller->field();
    // The surface is reset only when the field holds text it is not already showing. An edit that
    // came from the surface itself keeps its cursor and scroll position.
    if (field.text() != m_shownFieldText) {
        m_form.adopt(field.text());
        m_text->setPlainText(m_form.shown(field.text()));
        m_shownFieldText = field.text();
    }
    // Field offsets count every '\r'; the surface does not, so both ends are mapped first.
    const int anchor = m_form.shownPosition(field.text(), field.selectionStart());
    const int position = m_form.shownPosition(field.text(), field.selectionEnd());
    QTextCursor cursor = m_text->textCursor();
    // Setting the anchor first and then the position with KeepAnchor keeps the direction of a
    // selection made backwards.
    if (cursor.anchor() != anchor || cursor.position() != position) {
        cursor.setPosition(anchor);
        cursor.setPosition(position, QTextCursor::KeepAnchor);
        m_text->setTextCursor(cursor);
    }
    m_syncing = false;
}

void RemoteTextEditorScreen::pullSurfaceToField() {
    if (m_syncing) {
        return;
    }
    m_syncing = true;
    // The raw text keeps non-breaking spaces, which the plain-text form turns into spaces.
    QString shownText = m_text->document()->toRawText();
    // QTextDocument separates blocks with U+2029 in its raw text; these become '\n' before the
    // diff.
    shownText.replace(QChar::ParagraphSeparator, u'\n');
    const QTextCursor cursor = m_text->textCursor();
    // The field wants start <= end, while the cursor's anchor may lie after its position.
    const int start = std::min(cursor.anchor(), cursor.position());
    const int end = std::max(cursor.anchor(), cursor.position());
    const QString edited = m_form.edited(shownText);
    // Stored before setValue, so the field's change signal, once the flag is cleared again, does
    // not make pushFieldToSurface rewrite the same text.
    m_shownFieldText = edited;
    m_controller->field().setValue(edited, m_form.editedPosition(shownText, start),
                                   m_form.editedPosition(shownText, end));
    m_syncing = false;
}

void RemoteTextEditorScreen::resizeEvent(QResizeEvent* event) {
    DesktopPageScaffold::resizeEvent(event);
    refresh();
}

void RemoteTextEditorScreen::layoutActions() {
    // At kWideActionsWidth or more the four secondary actions are shown as buttons; below it they
    // are reached through the menu.
    const bool wide = width() >= kWideActionsWidth;
    for (QToolButton* action : {m_undo, m_redo, m_saveCopy, m_discard}) {
        action->setVisible(wide);
    }
    m_more->setVisible(!wide);
}

void RemoteTextEditorScreen::refresh() {
    RemoteTextEditorController* c = m_controller.get();
    layoutActions();
    const bool editable = c->editable();
    const bool dirty = c->dirty();
    // historyIndex is -1 before any history exists, so undo is disabled then. Redo needs a later
    // entry to move to.
    m_undo->setEnabled(editable && c->historyIndex() > 0);
    m_redo->setEnabled(editable && c->historyIndex() < c->history().size() - 1);
    m_find->setEnabled(!c->loading());
    m_saveCopy->setEnabled(editable);
    m_save->setEnabled(editable && dirty && !c->saving());
    m_discard->setEnabled(dirty);
    // The menu items are the same four buttons, in the order they were added; each item copies its
    // button's enabled state.
    const QList<QAction*> items = m_moreMenu->actions();
    for (int i = 0; i < items.size(); ++i) {
        items[i]->setEnabled(QList<QToolButton*>{m_undo, m_redo, m_saveCopy, m_discard}[i]->isEnabled());
    }

    if (c->loading()) {
        m_states->setCurrentIndex(0);
        return;
    }
    // A load error replaces the editor only while there is no metadata. An error that comes after
    // the file was opened, such as a failed save, shows in the retry banner instead.
    if (c->error() && !c->metadata()) {
        m_loadError->setSourceText(*c->error());
        m_states->setCurrentIndex(1);
        return;
    }
    m_states->setCurrentIndex(2);

    // Toolbar. The two word-wrap tooltips are shown as they are.
    m_wrap->setToolTip(c->wrap() ? QStringLiteral("Disable word wrap") : QStringLiteral("Enable word wrap"));
    m_fontSize->setText(QString::number(qRound(c->fontSize())));
    m_markdownSwitch->setVisible(c->isMarkdown());
    if (QAbstractButton* mode = m_markdownModes->button(c->preview() ? 1 : 0)) {
        mode->setChecked(true);
    }
    const QString extension = extensionOf(c->entry().name);
    m_format->setVisible(extension == QLatin1String("json") || extension == QLatin1String("xml"));
    m_format->setEnabled(editable);
    // The controller counts '\n' plus one, so an empty file has one line and a trailing break adds
    // an empty last line.
    const int lineCount = c->lineCount();
    const QString lines = QString::number(lineCount) + literal(" lines");
    const bool wideStatus = m_toolbar->width() >= kWideStatusWidth;
    m_status->setVisible(wideStatus);
    m_statusInfo->setVisible(!wideStatus);
    m_status->setText(c->encoding().toUpper() + QStringLiteral("  ") + lines +
                      (c->saving() ? QStringLiteral("  ") + literal("Saving") : QString()));
    m_statusInfo->setToolTip(c->encoding().toUpper() + QStringLiteral(", ") + lines);

    // Banners.
    m_partialBanner->setVisible(c->partial());
    if (c->partial()) {
        // Example: an 8 MiB file is at or under the 20 MiB full-load limit and gets the load
        // button; a 30 MiB file stays read-only with the first 512 KiB shown.
        const bool canLoad = c->metadata()->size <= RemoteTextEditorController::kFullLoadLimit;
        m_partialText->setSourceText(
            canLoad ? QStringLiteral("Large file: showing the first 512 KB. Load the full file to edit.")
                    : QStringLiteral("Large file: showing the first 512 KB in read-only mode."));
        m_loadFull->setVisible(canLoad);
    }
    // The read-only banner is held back while the partial banner shows, so only one explains why
    // the text cannot be edited.
    m_readOnlyBanner->setVisible(!c->partial() && !editable);
    m_retryBanner->setVisible(c->retryPending());
    if (c->retryPending()) {
        // The retry banner shows the controller's error when there is one, else a generic queued
        // message.
        m_retryText->setSourceText(c->error().value_or(
            QStringLiteral("Save is queued and will retry when the connection returns.")));
    }

    // Content.
    const bool preview = c->preview() && c->isMarkdown();
    m_content->setCurrentIndex(preview ? 1 : 0);
    // The preview is rebuilt only while it is the visible page, so typing in edit mode never
    // renders Markdown.
    if (preview) {
        m_preview->setMarkdown(c->text());
    }
    m_text->setReadOnly(!editable);
    m_text->setLineWrapMode(c->wrap() ? QPlainTextEdit::WidgetWidth : QPlainTextEdit::NoWrap);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPixelSize(qRound(c->fontSize()));
    mono.setLetterSpacing(QFont::AbsoluteSpacing, 0);
    // The font is set only when it differs. Setting it again would relayout both views on every
    // refresh.
    if (m_text->font() != mono) {
        m_text->setFont(mono);
        m_gutter->setFont(mono);
    }
    // The gutter is rebuilt only when the line count changes, or on first use, when its document
    // is still empty.
    if (m_gutter->blockCount() != lineCount || m_gutter->document()->isEmpty()) {
        QStringList numbers;
        numbers.reserve(lineCount);
        for (int i = 1; i <= lineCount; ++i) {
            numbers.append(QString::number(i));
        }
        m_gutter->setPlainText(numbers.join(u'\n'));
        QTextOption right = m_gutter->document()->defaultTextOption();
        right.setAlignment(Qt::AlignRight);
        m_gutter->document()->setDefaultTextOption(right);
    }

    // Asks about a stored draft only once per page, even though refresh runs on every change.
    if (!m_draftPrompted && c->draft()) {
        m_draftPrompted = true;
        promptDraft();
    }
}

QCoro::Task<> RemoteTextEditorScreen::promptDraft() {
    // Every await is followed by a check that the page still exists before its members are used.
    QPointer<RemoteTextEditorScreen> self(this);
    const QString when =
        m_controller->draft()->updatedAt.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm"));
    Question ask(this, "recoverDraftDialog", "Recover local draft?");
    ask.rows->addWidget(text(QStringLiteral("A draft from ") + when +
                                 QStringLiteral(" is available. The remote file will not be overwritten "
                                                "automatically."),
                             "dialogMessage"));
    ask.add("discardDraftButton", "Discard draft", 1);
    ask.add("recoverButton", "Recover", 2, true);
    ask.rows->addWidget(ask.buttons);
    auto answering = dialogResult(ask.dialog.data());
    const int answer = co_await std::move(answering);
    if (!self) {
        co_return;
    }
    // Only "Recover" restores. Any other ending, including closing the dialog, discards the stored
    // draft.
    if (answer == 2) {
        m_controller->restoreDraft();
        co_return;
    }
    try {
        auto discarding = m_controller->discardDraft();
        co_await std::move(discarding);
    } catch (...) {
        appLog(QStringLiteral("[TEXT_EDITOR] draft_discard_failed error=") +
               p2pErrorText(std::current_exception()));
    }
}

QCoro::Task<> RemoteTextEditorScreen::requestLeave() {
    QPointer<RemoteTextEditorScreen> self(this);
    // With nothing unsaved the page leaves at once, with no question.
    if (!m_controller->dirty()) {
        emit backRequested();
        co_return;
    }
    Question ask(this, "discardChangesDialog", "Discard changes?");
    ask.rows->addWidget(
        text(QStringLiteral("The local draft remains recoverable unless you discard it."), "dialogMessage"));
    ask.add("continueEditingButton", "Continue editing", 1);
    ask.add("closeButton", "Close", 2, true);
    ask.rows->addWidget(ask.buttons);
    auto answering = dialogResult(ask.dialog.data());
    const int answer = co_await std::move(answering);
    // Only "Close" leaves. Per the controller's dispose contract, dirty text is kept as a draft
    // when the page goes.
    if (self && answer == 2) {
        emit backRequested();
    }
}

QCoro::Task<> RemoteTextEditorScreen::saveFromScreen() {
    QPointer<RemoteTextEditorScreen> self(this);
    auto saving = m_controller->save();
    const bool saved = co_await std::move(saving);
    if (!self) {
        co_return;
    }
    // The snack bar appears only while the page is visible; a save that finishes after the page
    // was hidden just returns.
    if (saved) {
        if (isVisible()) {
            SnackBar::show(this, literal("Saved safely."));
        }
        co_return;
    }
    // A false result covers nothing to do, a failure with a retry pending, and a conflict. Only a
    // conflict, seen as a recorded conflict version, opens the comparison.
    if (m_controller->conflictVersion()) {
        auto settling = conflictFlow();
        co_await std::move(settling);
    }
}

QCoro::Task<> RemoteTextEditorScreen::conflictFlow() {
    QPointer<RemoteTextEditorScreen> self(this);
    std::pair<QString, QString> remote;
    // If the current remote text cannot be read, the flow stops; the conflict stays recorded for
    // the next save.
    try {
        auto loading = m_controller->loadCurrentForComparison();
        remote = co_await std::move(loading);
    } catch (...) {
        appLog(QStringLiteral("[TEXT_EDITOR] compare_failed error=") +
               p2pErrorText(std::current_exception()));
        co_return;
    }
    if (!self) {
        co_return;
    }
    Question ask(this, "remoteChangedDialog", "Remote file changed");
    auto* panes = new QSplitter;
    panes->setObjectName(QStringLiteral("comparePanes"));
    panes->setMinimumSize(900, 460);
    panes->setChildrenCollapsible(false);
    // Each pane is a read-only monospaced copy of one side, built fresh for this dialog.
    const auto pane = [](const char* name, const char* title, const QString& content) {
        auto* column = new QWidget;
        column->setObjectName(QString::fromLatin1(name));
        auto* rows = new QVBoxLayout(column);
        rows->addWidget(text(QString::fromUtf8(title), "paneTitle"));
        auto* view = new QPlainTextEdit(content);
        view->setObjectName(QStringLiteral("paneText"));
        view->setReadOnly(true);
        view->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
        rows->addWidget(view, 1);
        return column;
    };
    panes->addWidget(pane("localPane", "Local draft", m_controller->text()));
    panes->addWidget(pane("remotePane", "Current remote", remote.first));
    // Side by side when there is room, else one above the other.
    panes->setOrientation(width() >= 650 || panes->minimumWidth() >= 650 ? Qt::Horizontal : Qt::Vertical);
    ask.rows->addWidget(panes, 1);
    // The answer codes start at 1, so a dialog closed without a choice falls to the default case.
    enum Answer { useRemote = 1, keepBoth = 2, manualMerge = 3 };
    ask.add("useRemoteButton", "Use remote", useRemote);
    ask.add("keepBothButton", "Keep both", keepBoth);
    ask.add("manualMergeButton", "Manual merge", manualMerge, true);
    ask.rows->addWidget(ask.buttons);
    auto answering = dialogResult(ask.dialog.data());
    const int answer = co_await std::move(answering);
    if (!self) {
        co_return;
    }
    switch (answer) {
        case useRemote:
            m_controller->useRemote(remote.first, remote.second);
            break;
        case keepBoth:
            try {
                // The local text is uploaded first, under a name built from this device's label;
                // the remote text is taken only after the copy succeeds.
                auto copying = m_controller->saveCopy(m_controller->conflictCopyName(m_deviceLabel));
                co_await std::move(copying);
            } catch (...) {
                // Without the copy the local text would be lost: the remote version is not taken.
                appLog(QStringLiteral("[TEXT_EDITOR] conflict_copy_failed error=") +
                       p2pErrorText(std::current_exception()));
                co_return;
            }
            // Checked again because the page may have closed during the upload.
            if (self) {
                m_controller->useRemote(remote.first, remote.second);
            }
            break;
        case manualMerge:
            // Only the remote version is handed on; the local text on this page is not replaced.
            m_controller->continueManualMerge(remote.second);
            break;
        default:
            break;  // dismissed: the conflict waits and the next save checks again
    }
}

void RemoteTextEditorScreen::openFindAndReplace() {
    // The dialog is non-modal and deletes itself on close, so the user can keep typing in the
    // editor while it is open.
    auto* dialog = new QDialog(this);
    dialog->setObjectName(QStringLiteral("findReplaceDialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(literal("Find and replace"));
    auto* rows = new QVBoxLayout(dialog);
    auto* find = new QLineEdit;
    find->setObjectName(QStringLiteral("findField"));
    find->setPlaceholderText(literal("Find"));
    rows->addWidget(find);
    auto* replace = new QLineEdit;
    replace->setObjectName(QStringLiteral("replaceField"));
    replace->setPlaceholderText(literal("Replace with"));
    rows->addWidget(replace);
    auto* buttons = new QDialogButtonBox;
    QPushButton* next = pushButton("findNextButton", "Find next");
    QPushButton* one = pushButton("replaceButton", "Replace");
    QPushButton* all = pushButton("replaceAllButton", "Replace all");
    all->setDefault(true);
    for (QPushButton* b : {next, one, all}) {
        // autoDefault is off so that focus on a button does not make it the default; only "Replace
        // all" is.
        b->setAutoDefault(false);
        buttons->addButton(b, QDialogButtonBox::ActionRole);
    }
    rows->addWidget(buttons);
    // A QPointer, because the dialog can outlive the controller once the page is destroyed and the
    // controller goes through its own deleteLater.
    QPointer<RemoteTextEditorController> c = m_controller.get();
    // The replace buttons follow editable on every controller change; "Find next" stays usable in
    // read-only and partial views.
    const auto enable = [c, one, all] {
        const bool editable = c && c->editable();
        one->setEnabled(editable);
        all->setEnabled(editable);
    };
    enable();
    connect(c, &RemoteTextEditorController::changed, dialog, enable);
    connect(next, &QPushButton::clicked, dialog, [c, find] {
        if (c) {
            c->findNext(find->text());
        }
    });
    // Enter in the find field means "Find next".
    connect(find, &QLineEdit::returnPressed, next, &QPushButton::click);
    connect(one, &QPushButton::clicked, dialog, [c, find, replace] {
        if (c) {
            c->replaceSelection(find->text(), replace->text());
        }
    });
    connect(all, &QPushButton::clicked, dialog, [c, find, replace] {
        if (c) {
            c->replaceAll(find->text(), replace->text());
        }
    });
    dialog->show();
    find->setFocus();
}

QCoro::Task<> RemoteTextEditorScreen::openSaveAs() {
    QPointer<RemoteTextEditorScreen> self(this);
    Question ask(this, "saveAsDialog", "Save as");
    // Starts with the current file name, to be changed into the name of the copy.
    auto* name = new QLineEdit(m_controller->entry().name);
    name->setObjectName(QStringLiteral("fileNameField"));
    name->setPlaceholderText(literal("File name"));
    ask.rows->addWidget(name);
    ask.add("cancelButton", "Cancel", 1);
    ask.add("saveCopyButton", "Save copy", 2, true);
    ask.rows->addWidget(ask.buttons);
    // Enter in the name field finishes the dialog with the same code as "Save copy".
    connect(name, &QLineEdit::returnPressed, ask.dialog, [d = ask.dialog] { d->done(2); });
    name->setFocus();
    QString chosen;
    // The name is read when the dialog finishes, before the awaited result comes back, because the
    // field is deleted with the dialog.
    connect(ask.dialog, &QDialog::finished, name, [&chosen, name] { chosen = name->text(); });
    auto answering = dialogResult(ask.dialog.data());
    const int answer = co_await std::move(answering);
    // Cancel, closing the dialog or the page going away all end here without uploading anything.
    if (!self || answer != 2) {
        co_return;
    }
    try {
        // The chosen name is passed on as typed; a failed copy is only logged, and the editor text
        // stays as it was.
        auto copying = m_controller->saveCopy(chosen);
        co_await std::move(copying);
    } catch (...) {
        appLog(QStringLiteral("[TEXT_EDITOR] save_copy_failed error=") +
               p2pErrorText(std::current_exception()));
    }
}

}  // namespace pelmar

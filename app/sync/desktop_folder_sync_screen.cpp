/*
 * Lists the sync roots the bridge reports as cards and lets the user add, move, pause, scan and
 * remove them, opening per-root pages through the callbacks in Options. refresh reads the roots
 * into m_roots. scan and addFolder record scan jobs in m_jobs under the root's id, and a
 * one-second timer polls the running ones and reloads the roots when one ends. Every change ends
 * in rebuild, which recreates the whole content from m_roots, m_jobs, m_busy, m_loading and
 * m_error. m_busy holds the roots with a move or removal in progress, and coroutines guard `this`
 * with QPointer because the page may be destroyed while they are suspended.
 */
#include "sync/desktop_folder_sync_screen.h"

#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QFileDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "widgets/dialog_answer.h"
#include "l10n/app_strings.h"
#include "sync/desktop_root_settings_screen.h"
#include "bridge/sync_core_bridge.h"
#include "sync/sync_root_page_parts.h"
#include "widgets/progress_spinner.h"
#include "widgets/dialog_folders.h"

namespace pelmar {

namespace {

// Looks the key up in the current AppStrings, filling its placeholders from `values`.
QString localized(const char* key, const QHash<QString, QString>& values = {}) {
    return AppStrings::current().text(QString::fromUtf8(key), values);
}

// The object name is how the constructor finds the button again after handing it to the scaffold.
QToolButton* symbolButton(const QString& name, QStyle::StandardPixmap symbol, const QString& tooltip) {
    auto* button = new QToolButton;
    button->setObjectName(name);
    button->setAutoRaise(true);
    button->setIcon(button->style()->standardIcon(symbol));
    button->setToolTip(tooltip);
    return button;
}

// Default for Options.pickFolder. Gives nullopt when the dialog is cancelled, is gone by the time
// it finishes, or has no selection; otherwise it gives the first selected path.
QCoro::Task<std::optional<QString>> systemFolderPicker(QWidget* parent, QString title) {
    // Parenting to the top-level window keeps the window-modal dialog on the whole window; a null
    // parent gives a free-standing dialog.
    auto* dialog = new QFileDialog(parent ? parent->window() : nullptr, title);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly);
    startDialogInUserFolders(dialog, DialogFolder::pickFolder);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // The dialog deletes itself on close, so the guard is checked before its selection is read.
    QPointer<QFileDialog> guard(dialog);
    const int result = co_await dialogResult(dialog);
    if (result != QDialog::Accepted || !guard || guard->selectedFiles().isEmpty()) {
        co_return std::nullopt;
    }
    co_return guard->selectedFiles().first();
}

}  // namespace

// The add button is built inline for the scaffold's header and looked up by name below; the body
// is an empty widget that rebuild fills.
DesktopFolderSyncScreen::DesktopFolderSyncScreen(const SyncCoreBridge* bridge, Options options,
                                                 QWidget* parent)
    : DesktopPageScaffold(localized("syncedFolders"), new QWidget,
                          {symbolButton(QStringLiteral("addSyncFolder"), QStyle::SP_FileDialogNewFolder,
                                        localized("addSyncFolder"))},
                          nullptr, QMargins(24, 20, 24, 24), parent),
      m_bridge(bridge),
      m_options(std::move(options)) {
    setObjectName(QStringLiteral("folderSyncScreen"));
    if (!m_options.pickFolder) {
        m_options.pickFolder = &systemFolderPicker;
    }
    // The name must match the one passed to symbolButton above, or m_add is null when it is used
    // on the next line.
    m_add = findChild<QToolButton*>(QStringLiteral("addSyncFolder"));
    // Without a bridge nothing can be registered, so adding stays off.
    m_add->setEnabled(m_bridge != nullptr);
    connect(m_add, &QToolButton::clicked, this, [this] { addFolder(); });
    m_column = new QVBoxLayout(body());
    m_column->setContentsMargins(0, 0, 0, 0);
    m_poll = new QTimer(this);
    // Polls once a second; a tick with no running job asks the bridge nothing.
    m_poll->setInterval(1000);
    connect(m_poll, &QTimer::timeout, this, [this] { pollActiveJobs(); });
    m_poll->start();
    // Builds the content once before any roots are read, so the page is never blank.
    rebuild();
    // Deferred to the event loop so the roots are read after construction returns.
    QTimer::singleShot(0, this, [this] { refresh(); });
}

// Turns two spellings of one folder into one key. Example: "D:\Photos\" becomes "D:/Photos/"; if
// the folder exists, its canonical absolute path with links resolved is returned, otherwise the
// trailing slash is dropped and cleanPath gives "D:/Photos".
QString DesktopFolderSyncScreen::normalizedPath(const QString& path) {
    QString key = path;
    key.replace(QLatin1Char('\\'), QLatin1Char('/'));
    // A link names the folder it points to: two roots must not be one folder under two names.
    const QString canonical = QFileInfo(key).canonicalFilePath();
    // canonicalFilePath is empty for a path that does not exist, so such paths are only tidied as
    // text.
    if (!canonical.isEmpty()) {
        return canonical;
    }
    // Stops at one character so a bare "/" is kept.
    while (key.size() > 1 && key.endsWith(QLatin1Char('/'))) {
        key.chop(1);
    }
    return QDir::cleanPath(key);
}

// True when another root already names the same folder; `exceptRootId` skips the root being moved,
// and addFolder passes an empty id.
bool DesktopFolderSyncScreen::isRegistered(const QString& path, const QString& exceptRootId) const {
    const QString key = normalizedPath(path);
    for (const SyncRootInfo& other : m_roots) {
        if (other.id != exceptRootId && normalizedPath(other.path) == key) {
            return true;
        }
    }
    return false;
}

// Strips the Windows extended-length prefix for display: "\\?\C:\Data" shows as "C:\Data"; other
// paths pass unchanged.
QString DesktopFolderSyncScreen::displayPath(const QString& path) {
    static const QString kPrefix = QStringLiteral("\\\\?\\");
    return path.startsWith(kPrefix) ? path.mid(kPrefix.size()) : path;
}

QString DesktopFolderSyncScreen::formatBytes(qint64 bytes) {
    return formatSyncPageBytes(bytes);
}

// A root with no recorded job counts as not running.
bool DesktopFolderSyncScreen::isRunning(const QString& rootId) const {
    const auto found = m_jobs.constFind(rootId);
    return found != m_jobs.constEnd() && found->status == QLatin1String("running");
}

void DesktopFolderSyncScreen::showError(const std::exception& error) {
    m_error = syncPageFailureText(error);
    rebuild();
}

// Runs to completion without suspending. m_roots changes only after listRoots succeeds, so a
// failure keeps the cards shown; without a bridge the list is empty and the empty state appears.
QCoro::Task<> DesktopFolderSyncScreen::refresh() {
    try {
        QList<SyncRootInfo> roots = m_bridge ? m_bridge->listRoots() : QList<SyncRootInfo>{};
        m_roots = std::move(roots);
        m_loading = false;
        // Success clears any banner, which is why callers that want to keep an error set it again
        // after reloading.
        m_error.reset();
        rebuild();
    } catch (const std::exception& error) {
        m_loading = false;
        showError(error);
    }
    co_return;
}

QCoro::Task<> DesktopFolderSyncScreen::pollActiveJobs() {
    if (m_bridge == nullptr) {
        co_return;
    }
    // Iterates a copy because the loop inserts into m_jobs and awaits a reload.
    const QMap<QString, ScanJobInfo> jobs = m_jobs;
    QPointer<DesktopFolderSyncScreen> self(this);
    for (auto it = jobs.begin(); it != jobs.end(); ++it) {
        if (it->status != QLatin1String("running")) {
            continue;
        }
        try {
            // m_jobs is keyed by root id, but the bridge is asked by the job's own id.
            const ScanJobInfo job = m_bridge->getScanJob(it->id);
            if (!self) {
                co_return;
            }
            m_jobs.insert(it.key(), job);
            rebuild();
            if (job.status != QLatin1String("running")) {
                // The scan's end brings new figures; an error the user is reading about another
                // action stays unless the reload itself fails.
                const std::optional<QString> shown = m_error;
                auto reloading = refresh();
                co_await std::move(reloading);
                // Only restores when an error was shown before and the reload cleared it; a failed
                // reload keeps its own text.
                if (self && shown && !m_error) {
                    m_error = shown;
                    rebuild();
                }
            }
        } catch (const std::exception& error) {
            if (!self) {
                co_return;
            }
            showError(error);
        }
        // Each job step may have rebuilt or reloaded, so the page is checked again before the next
        // job.
        if (!self) {
            co_return;
        }
    }
}

QCoro::Task<> DesktopFolderSyncScreen::scan(SyncRootInfo root) {
    // A paused root or one with a running scan is skipped, so at most one running job per root is
    // tracked.
    if (m_bridge == nullptr || !root.enabled || isRunning(root.id)) {
        co_return;
    }
    try {
        const QString jobId = m_bridge->startScan(root.id);
        // Stores the job's first snapshot; the poll timer follows it from the next tick.
        m_jobs.insert(root.id, m_bridge->getScanJob(jobId));
        rebuild();
    } catch (const std::exception& error) {
        showError(error);
    }
}

QCoro::Task<> DesktopFolderSyncScreen::addFolder() {
    if (m_bridge == nullptr) {
        co_return;
    }
    QPointer<DesktopFolderSyncScreen> self(this);
    auto picking = m_options.pickFolder(this, localized("chooseSyncFolderDialog"));
    // The page may close while the picker is open, hence the guard check below.
    const std::optional<QString> chosen = co_await std::move(picking);
    if (!self || !chosen || chosen->isEmpty()) {
        co_return;
    }
    // Checked against the roots as of the last reload.
    if (isRegistered(*chosen, QString())) {
        m_error = localized("folderAlreadyRegistered");
        rebuild();
        co_return;
    }
    std::optional<QString> failure;
    try {
        // Registers, watches, starts the first scan when enabled, then reloads. A failing step
        // skips the rest and its text becomes the banner; steps already done stay done.
        const SyncRootInfo root = m_bridge->registerRoot(*chosen);
        m_bridge->startWatcher(root.id);
        if (root.enabled && !isRunning(root.id)) {
            const QString jobId = m_bridge->startScan(root.id);
            m_jobs.insert(root.id, m_bridge->getScanJob(jobId));
        }
        const QList<SyncRootInfo> roots = m_bridge->listRoots();
        m_roots = roots;
        m_error.reset();
    } catch (const std::exception& error) {
        failure = syncPageFailureText(error);
    }
    if (failure) {
        m_error = failure;
    }
    rebuild();
}

// Moves a root to another folder: pick, check, confirm, then move in the core, update the
// remembered list, restart watching, scan and reload.
QCoro::Task<> DesktopFolderSyncScreen::changeFolder(SyncRootInfo root) {
    if (m_bridge == nullptr || m_busy.contains(root.id)) {
        co_return;
    }
    QPointer<DesktopFolderSyncScreen> self(this);
    auto picking = m_options.pickFolder(this, localized("chooseReplacementFolder"));
    const std::optional<QString> chosen = co_await std::move(picking);
    if (!self || !chosen || chosen->isEmpty()) {
        co_return;
    }
    // Same folder after normalizing, e.g. "D:\Photos" against "D:/Photos/", so nothing changes.
    if (normalizedPath(*chosen) == normalizedPath(root.path)) {
        co_return;
    }
    // The root's own id is excluded so only other roots count as conflicts.
    if (isRegistered(*chosen, root.id)) {
        m_error = localized("folderAlreadyRegistered");
        rebuild();
        co_return;
    }
    auto asking =
        askSyncPageQuestion(this, QStringLiteral("changeFolderDialog"), localized("changeFolder"),
                            localized("changeFolderWarning"), localized("cancel"),
                            {SyncPageDialogButton{QStringLiteral("confirm"), localized("changeFolder"),
                                                  QStringLiteral("yes"), true}});
    const std::optional<QString> answer = co_await std::move(asking);
    // Re-checked after the dialog because another action on this root may have started while it
    // was open.
    if (!self || answer != QStringLiteral("yes") || m_busy.contains(root.id)) {
        co_return;
    }
    // Marking the root busy and rebuilding disables its tile's controls for the whole move.
    m_busy.insert(root.id);
    m_error.reset();
    rebuild();
    // The bridge outlives the page, so the move can finish even when the page closes meanwhile.
    const SyncCoreBridge* bridge = m_bridge;
    // Copied so the callback can still run after the page closes.
    const auto replacePath = m_options.replacePath;
    std::optional<QString> failure;
    // The core on the new folder while the remembered list still names the old one would make the
    // next reconcile drop the root's shared folder: until both moved, a failure moves the root back.
    bool moved = false;
    bool recorded = false;
    try {
        if (root.enabled) {
            bridge->stopWatcher(root.id);
        }
        // replacePath is given the path the core returns rather than the picked one.
        const SyncRootInfo updated = bridge->updateRootPath(root.id, *chosen);
        moved = true;
        if (replacePath) {
            auto replacing = replacePath(root.path, updated.path);
            co_await std::move(replacing);
        }
        recorded = true;
        if (updated.enabled) {
            bridge->startWatcher(updated.id);
        }
        // After the list is updated the move stands; the scan and reload touch members, so they
        // are skipped when the page is gone.
        if (!self) {
            co_return;
        }
        auto scanning = scan(updated);
        co_await std::move(scanning);
        auto reloading = refresh();
        co_await std::move(reloading);
    } catch (const std::exception& error) {
        failure = syncPageFailureText(error);
    }
    // Moves the core back only when the list was not updated, and restarts the old watcher only
    // for an enabled root that was not recorded; errors in this rollback are swallowed.
    if (failure) {
        try {
            if (moved && !recorded) {
                bridge->updateRootPath(root.id, root.path);
            }
            if (root.enabled && !recorded) {
                bridge->startWatcher(root.id);
            }
        } catch (const std::exception&) {
            // The failure the user sees is the one that stopped the move.
        }
        // The reload clears the banner on success, so the move's failure is set afterwards.
        if (self) {
            auto reloading = refresh();
            co_await std::move(reloading);
        }
        if (self) {
            m_error = failure;
        }
    }
    // Busy is cleared only on a live page; a closed page has no tile to re-enable.
    if (self) {
        m_busy.remove(root.id);
        rebuild();
    }
}

// Removes a root after confirmation: stops its watcher, removes it in the core, runs the
// forgetFolder callback and drops its job.
QCoro::Task<> DesktopFolderSyncScreen::removeFolder(SyncRootInfo root) {
    if (m_bridge == nullptr || m_busy.contains(root.id)) {
        co_return;
    }
    QPointer<DesktopFolderSyncScreen> self(this);
    auto asking =
        askSyncPageQuestion(this, QStringLiteral("removeFolderDialog"), localized("removeSyncFolderTitle"),
                            localized("removeSyncFolderDescription"), localized("cancel"),
                            {SyncPageDialogButton{QStringLiteral("confirm"), localized("removeSyncFolder"),
                                                  QStringLiteral("yes"), true}});
    const std::optional<QString> answer = co_await std::move(asking);
    if (!self || answer != QStringLiteral("yes")) {
        co_return;
    }
    m_busy.insert(root.id);
    m_error.reset();
    rebuild();
    // Copied so the callback survives the page closing during the await.
    const auto forgetFolder = m_options.forgetFolder;
    std::optional<QString> failure;
    try {
        if (root.enabled) {
            m_bridge->stopWatcher(root.id);
        }
        m_bridge->removeRoot(root.id);
        if (forgetFolder) {
            auto forgetting = forgetFolder(root);
            co_await std::move(forgetting);
        }
        // The await before this may have outlived the page.
        if (self) {
            m_jobs.remove(root.id);
        }
    } catch (const std::exception& error) {
        failure = syncPageFailureText(error);
    }
    if (!self) {
        co_return;
    }
    // Reloads even after a failure so the cards show what the core now holds.
    auto reloading = refresh();
    co_await std::move(reloading);
    if (!self) {
        co_return;
    }
    // Shown after the reload, which would otherwise clear it again on success.
    if (failure) {
        m_error = failure;
    }
    m_busy.remove(root.id);
    rebuild();
}

// Called when the switch is clicked, after it has already flipped; a refused or failed change
// rebuilds from m_roots, which puts the switch back.
QCoro::Task<> DesktopFolderSyncScreen::toggle(SyncRootInfo root, bool enabled) {
    if (m_bridge == nullptr || m_busy.contains(root.id)) {
        rebuild();  // the switch shows the root's state again
        co_return;
    }
    try {
        // Stores the flag first, then starts or stops the watcher to match, then reloads the
        // roots.
        m_bridge->setRootEnabled(root.id, enabled);
        if (enabled) {
            m_bridge->startWatcher(root.id);
        } else {
            m_bridge->stopWatcher(root.id);
        }
        m_roots = m_bridge->listRoots();
        m_error.reset();
        rebuild();
    } catch (const std::exception& error) {
        showError(error);
    }
}

// The builder may return null for a kind it does not provide; a built page with nowhere to open is
// deleted rather than left without an owner.
void DesktopFolderSyncScreen::openRootPage(RootPage kind, const SyncRootInfo& root) {
    QWidget* page = m_options.buildRootPage ? m_options.buildRootPage(kind, root) : nullptr;
    if (page == nullptr) {
        return;
    }
    if (m_options.openPage) {
        m_options.openPage(page);
    } else {
        delete page;
    }
}

// Opens the root's settings page, giving it the known devices, this PC's device id and, when
// provided, a sharing action bound to this root.
void DesktopFolderSyncScreen::settings(const SyncRootInfo& root) {
    if (m_bridge == nullptr) {
        return;
    }
    DesktopRootSettingsScreen::Options options;
    options.devices = m_options.devices;
    options.localDeviceId = m_options.deviceId;
    if (m_options.openSharing) {
        options.manageSharing = [open = m_options.openSharing, root] { open(root); };
    }
    auto* page = new DesktopRootSettingsScreen(*m_bridge, root, std::move(options));
    QPointer<DesktopFolderSyncScreen> self(this);
    // Reloads the roots after the settings are saved so the card shows the new values.
    connect(page, &DesktopRootSettingsScreen::saved, this, [self] {
        if (self) {
            self->refresh();
        }
    });
    if (m_options.openPage) {
        m_options.openPage(page);
    } else {
        delete page;
    }
}

// Recreates all content from the page's state; nothing in the old widgets is kept.
void DesktopFolderSyncScreen::rebuild() {
    const bool present = m_bridge != nullptr;
    m_add->setEnabled(present);
    QVBoxLayout* column = renewContent(m_content, 12);
    // While loading, only a spinner is shown, added without a scroll area.
    if (m_loading) {
        column->addWidget(new ProgressSpinner, 0, Qt::AlignCenter);
        m_column->addWidget(m_content);
        return;
    }
    // No roots: an empty state whose button adds a folder, disabled without a bridge.
    if (m_roots.isEmpty()) {
        auto* choose = new QPushButton(localized("chooseSyncFolder"));
        choose->setObjectName(QStringLiteral("chooseSyncFolder"));
        choose->setEnabled(present);
        connect(choose, &QPushButton::clicked, this, [this] { addFolder(); });
        auto* empty = new DesktopEmptyState(style()->standardIcon(QStyle::SP_FileDialogNewFolder),
                                            localized("chooseSyncFolderDialog"), std::nullopt, choose);
        empty->setObjectName(QStringLiteral("folderSyncEmptyState"));
        column->addWidget(empty);
    } else {
        for (const SyncRootInfo& root : m_roots) {
            column->addWidget(rootTile(root));
        }
    }
    // The banner sits below the cards; dismissing it clears the error and rebuilds.
    if (m_error) {
        auto* banner = new SyncPageErrorBanner(*m_error, localized("dismiss"));
        connect(banner, &SyncPageErrorBanner::dismissed, this, [this] {
            m_error.reset();
            rebuild();
        });
        column->addWidget(banner);
    }
    // Pushes the cards to the top when they are shorter than the page.
    column->addStretch(1);
    QScrollArea* scroll = framelessScroll();
    scroll->setWidget(m_content);
    m_column->addWidget(scroll);
    // The scroll area owns the content; replacing it replaces both.
    m_content = scroll;
}

// Builds one root's card. The switch, change and remove are off while a scan runs or the root is
// busy; scan also needs the root enabled; the other page buttons are off only while busy. Each
// action captures the root as it was at this rebuild.
QWidget* DesktopFolderSyncScreen::rootTile(const SyncRootInfo& root) {
    const bool running = isRunning(root.id);
    const bool busy = m_busy.contains(root.id);
    auto* inner = new QWidget;
    auto* column = new QVBoxLayout(inner);
    column->setContentsMargins(0, 0, 0, 0);

    auto* head = new QHBoxLayout;
    auto* icon = new QLabel;
    icon->setPixmap(style()->standardIcon(QStyle::SP_DirIcon).pixmap(28, 28));
    head->addWidget(icon);
    auto* names = new QVBoxLayout;
    auto* label = new QLabel(root.label());
    label->setObjectName(QStringLiteral("rootLabel"));
    QFont bold = label->font();
    bold.setBold(true);
    label->setFont(bold);
    auto* path = new QLabel(displayPath(root.path));
    path->setObjectName(QStringLiteral("rootPath"));
    names->addWidget(label);
    names->addWidget(path);
    head->addLayout(names, 1);
    auto* status = new QFrame;
    status->setObjectName(root.enabled ? QStringLiteral("statusEnabled") : QStringLiteral("statusPaused"));
    status->setStyleSheet(root.enabled
                              ? QStringLiteral("QFrame { background: #e3f4e6; border-radius: 8px; }")
                              : QStringLiteral("QFrame { background: #eeeeee; border-radius: 8px; }"));
    auto* statusRow = new QHBoxLayout(status);
    auto* statusText = new QVBoxLayout;
    statusText->addWidget(new QLabel(localized("syncFolderEnabled")));
    auto* description =
        new QLabel(localized(root.enabled ? "syncFolderEnabledDescription" : "syncFolderPausedDescription"));
    description->setObjectName(QStringLiteral("statusDescription"));
    description->setWordWrap(true);
    statusText->addWidget(description);
    statusRow->addLayout(statusText, 1);
    auto* toggleSwitch = new QCheckBox;
    toggleSwitch->setObjectName(QStringLiteral("rootEnabled"));
    toggleSwitch->setChecked(root.enabled);
    toggleSwitch->setEnabled(!running && !busy);
    connect(toggleSwitch, &QCheckBox::clicked, this, [this, root](bool checked) { toggle(root, checked); });
    statusRow->addWidget(toggleSwitch);
    head->addWidget(status);
    column->addLayout(head);

    auto* summary =
        new QLabel(localized("indexedFolderSummary",
                             {{QStringLiteral("files"), QString::number(root.fileCount)},
                              {QStringLiteral("size"), formatBytes(root.totalSize)},
                              {QStringLiteral("free"), root.availableSpace ? formatBytes(*root.availableSpace)
                                                                           : QStringLiteral("-")}}));
    summary->setObjectName(QStringLiteral("rootSummary"));
    column->addWidget(summary);

    if (running) {
        // A running root always has an entry, so operator[] finds it here.
        const ScanJobInfo& job = m_jobs[root.id];
        auto* bar = new QProgressBar;
        bar->setObjectName(QStringLiteral("scanProgress"));
        bar->setTextVisible(false);
        // Known progress is shown in thousandths, e.g. 0.375 becomes 375 of 1000; unknown progress
        // sets a 0 to 0 range, which shows Qt's busy bar.
        if (const std::optional<double> progress = job.progress()) {
            bar->setRange(0, 1000);
            bar->setValue(int(*progress * 1000));
        } else {
            bar->setRange(0, 0);
        }
        column->addWidget(bar);
        // Discovery shows no counts; later phases show processed of total entries.
        auto* phase =
            new QLabel(job.phase == QLatin1String("discovering")
                           ? localized("discoveringFiles")
                           : localized("indexingFiles",
                                       {{QStringLiteral("processed"), QString::number(job.processedEntries)},
                                        {QStringLiteral("total"), QString::number(job.totalEntries)}}));
        phase->setObjectName(QStringLiteral("scanPhase"));
        column->addWidget(phase);
    }

    auto* divider = new QFrame;
    divider->setFrameShape(QFrame::HLine);
    column->addWidget(divider);
    auto* actions = new QHBoxLayout;
    auto* scanButton =
        new QPushButton(style()->standardIcon(QStyle::SP_BrowserReload), localized("scanFolder"));
    scanButton->setObjectName(QStringLiteral("scanFolder"));
    scanButton->setFlat(true);
    scanButton->setEnabled(root.enabled && !running && !busy);
    connect(scanButton, &QPushButton::clicked, this, [this, root] { scan(root); });
    actions->addWidget(scanButton);

    // The name serves as the button's object name and as its tooltip's string key.
    const auto pageButton = [&](const char* name, QStyle::StandardPixmap symbol, bool enabled,
                                std::function<void()> action) {
        auto* button = symbolButton(QString::fromUtf8(name), symbol, localized(name));
        button->setEnabled(enabled);
        connect(button, &QToolButton::clicked, this, std::move(action));
        actions->addWidget(button);
    };
    // The finder tells this PC's copies by its device id: without one it stays off.
    pageButton("duplicateFiles", QStyle::SP_FileDialogListView, !busy && m_options.deviceId.has_value(),
               [this, root] { openRootPage(RootPage::duplicateFiles, root); });
    pageButton("changeFolder", QStyle::SP_DirOpenIcon, !running && !busy,
               [this, root] { changeFolder(root); });
    pageButton("folderSettings", QStyle::SP_FileDialogDetailedView, !busy, [this, root] { settings(root); });
    pageButton("selectiveSync", QStyle::SP_FileDialogContentsView, !busy,
               [this, root] { openRootPage(RootPage::selectiveSync, root); });
    pageButton("fileVersions", QStyle::SP_FileDialogInfoView, !busy,
               [this, root] { openRootPage(RootPage::fileVersions, root); });
    pageButton("trash", QStyle::SP_TrashIcon, !busy,
               [this, root] { openRootPage(RootPage::trash, root); });
    actions->addStretch(1);
    auto* remove = new QPushButton(localized("removeSyncFolder"));
    remove->setObjectName(QStringLiteral("removeSyncFolder"));
    remove->setStyleSheet(QStringLiteral("QPushButton { color: #b3261e; }"));
    // While busy, a spinner shows next to the remove button in place of its icon.
    if (!busy) {
        remove->setIcon(style()->standardIcon(QStyle::SP_TrashIcon));
    } else {
        actions->addWidget(new ProgressSpinner);
    }
    remove->setEnabled(!running && !busy);
    connect(remove, &QPushButton::clicked, this, [this, root] { removeFolder(root); });
    actions->addWidget(remove);
    column->addLayout(actions);

    // The card wraps the layout above and is what the page stacks.
    auto* card = new DesktopSurfaceCard(inner);
    card->setObjectName(QStringLiteral("rootCard"));
    return card;
}

}  // namespace pelmar

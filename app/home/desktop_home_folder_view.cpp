/*
 * Lets the home screen browse the local folders of a chosen sync root and act on their files:
 * open, move to the trash, rename, show properties and take drops. Browsing state is shared by
 * every method here: the selected root, the current directory, its entries, a busy flag, a
 * generation that lets only the latest listing land, and a counter of finished listings that
 * showListing compares with the one last shown. Slow work runs in coroutines, either off the UI
 * thread or through the sync core, and each one checks a QPointer to the screen after every await,
 * because the screen can be destroyed meanwhile. Changes made on disk are followed by a scan and a
 * fresh listing through afterLocalDrop or browseDirectory.
 */
#include "home/desktop_home_screen.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <QCoroFuture>
#include <QDialog>
#include <QFileInfo>
#include <QLocale>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <QtConcurrent>

#include "bridge/sync_core_bridge.h"
#include "home/desktop_dashboard_layouts.h"
#include "home/desktop_home_parts.h"
#include "home/desktop_local_file_grid.h"
#include "home/native_file_transfer.h"
#include "session/desktop_session_controller.h"
#include "widgets/dialog_answer.h"

namespace pelmar {

using home_parts::failureOf;
using home_parts::failureText;
using home_parts::localized;
using home_parts::normalized;

// Clearing the selection also drops the directory and its entries, so no listing of the previous
// root stays behind.
void DesktopHomeScreen::selectRoot(std::optional<SyncRootInfo> root) {
    m_selectedRoot = std::move(root);
    if (!m_selectedRoot) {
        m_currentDirectory.reset();
        m_directoryEntries.clear();
    }
    refresh();
}

// A disabled root is first enabled and watched through the core; a disabled or unpublished root is
// then published and the root list reloaded. Any failure there shows its text, and the root is
// then neither selected nor browsed. The highlight is set first so the card is marked at once.
QCoro::Task<> DesktopHomeScreen::openFolder(SyncRootInfo root) {
    QPointer<DesktopHomeScreen> self(this);
    m_highlightedRootId = root.id;
    if (!root.enabled || !isPublishedRoot(root)) {
        try {
            if (!root.enabled) {
                auto ensuring = m_controller.ensureCore();
                const std::shared_ptr<SyncCoreBridge> bridge = co_await std::move(ensuring);
                // The core's answer replaces `root`, so the selection made further down carries
                // the enabled state.
                root = bridge->setRootEnabled(root.id, true);
                bridge->startWatcher(root.id);
            }
            auto publishing = m_controller.publishLocalRoot(root);
            co_await std::move(publishing);
            if (!self) {
                co_return;
            }
            auto loading = loadRoots();
            co_await std::move(loading);
        } catch (const std::exception& error) {
            if (self) {
                setErrorText(failureText(error));
            }
            co_return;
        }
        // loadRoots may have outlived the screen, so the screen is checked again after it.
        if (!self) {
            co_return;
        }
    }
    // Browsing starts at the root's own path; selectRoot only sets the root, and the directory
    // comes with the listing.
    selectRoot(root);
    auto browsing = browseDirectory(root, root.path);
    co_await std::move(browsing);
}

QCoro::Task<> DesktopHomeScreen::browseDirectory(SyncRootInfo root, QString directory) {
    QPointer<DesktopHomeScreen> self(this);
    // Only the latest started listing is shown: an older one that ends later is dropped.
    const quint64 generation = ++m_directoryGeneration;
    // While listing, the grid keeps the old entries with the busy flag set, under the current
    // directory, or under the requested one when nothing is browsed yet.
    m_directoryBusy = true;
    if (m_grid != nullptr) {
        m_grid->setContent(m_currentDirectory.value_or(directory), displayDirectoryPath(), m_directoryEntries,
                           true, false);
    }
    // Listed off the UI thread; a failure comes back as its text.
    using Listing = std::pair<std::optional<QList<LocalEntry>>, std::optional<QString>>;
    // The directory is captured by value, because the listing runs on another thread after this
    // frame is suspended.
    QFuture<Listing> listing = QtConcurrent::run([directory]() -> Listing {
        try {
            return {listLocalDirectory(directory), std::nullopt};
        } catch (const std::exception& error) {
            return {std::nullopt, QString::fromUtf8(error.what())};
        }
    });
    const auto [entries, failure] = co_await std::move(listing);
    if (!self || generation != m_directoryGeneration) {
        co_return;
    }
    m_directoryBusy = false;
    // Only a successful listing moves the root and directory; a failure shows its text and keeps
    // the previous listing. Incrementing m_listings tells showListing that these entries are new.
    if (entries) {
        m_selectedRoot = root;
        m_currentDirectory = directory;
        m_directoryEntries = *entries;
        ++m_listings;
        refresh();
    } else {
        setErrorText(failure);
    }
}

// Directories are browsed within the selected root and are ignored when none is selected. A file
// is opened by the host and then recorded as recent; if opening fails, the failure text is shown
// and nothing is recorded.
QCoro::Task<> DesktopHomeScreen::openEntity(QString path, bool directory) {
    QPointer<DesktopHomeScreen> self(this);
    if (directory) {
        if (m_selectedRoot) {
            auto browsing = browseDirectory(*m_selectedRoot, path);
            co_await std::move(browsing);
        }
        co_return;
    }
    // A recent file renamed or deleted outside the window: said so, rather than the host's guess.
    if (!QFileInfo::exists(path)) {
        setErrorText(localized("fileNoLongerThere"));
        // Reloaded so the missing file can drop out of the recent list.
        loadRecentFiles(m_roots);
        co_return;
    }
    auto opening = failureOf(m_options.documents.open(path));
    const std::optional<QString> failure = co_await std::move(opening);
    if (!self) {
        co_return;
    }
    if (failure) {
        setErrorText(failure);
        co_return;
    }
    try {
        m_recentStore.record(path);
    } catch (const std::exception&) {
        // The file is open; a recent list that cannot be written only misses this entry.
    }
    loadRecentFiles(m_roots);
}

// Example: root /data/Sync with current /data/Sync/Docs/A browses /data/Sync/Docs; at /data/Sync
// itself, or with nothing browsed, it returns to the list of roots.
void DesktopHomeScreen::goUp() {
    if (!m_selectedRoot || !m_currentDirectory) {
        selectRoot(std::nullopt);
        return;
    }
    const QString current = normalized(*m_currentDirectory);
    if (current == normalized(m_selectedRoot->path)) {
        selectRoot(std::nullopt);
        return;
    }
    browseDirectory(*m_selectedRoot, QFileInfo(current).path());
}

// Needs a grid and a selected root: both are dereferenced, since value_or evaluates its argument.
// newListing is true only on the first showing after each finished listing, and false on a later
// redraw of the same entries.
void DesktopHomeScreen::showListing() {
    const bool newListing = m_shownListing != m_listings;
    m_shownListing = m_listings;
    m_grid->setContent(m_currentDirectory.value_or(m_selectedRoot->path), displayDirectoryPath(),
                       m_directoryEntries, m_directoryBusy, newListing);
}

void DesktopHomeScreen::setCardView(bool cardView) {
    m_cardView = cardView;
    refresh();
}

// Example: root /data/Sync with /data/Sync/Docs/a.txt gives "Docs/a.txt"; the root itself gives an
// empty string; a path outside the root comes back whole. The trailing slash keeps /data/Sync2
// from matching /data/Sync.
QString DesktopHomeScreen::relativeDirectoryPath(const SyncRootInfo& root, const QString& path) {
    // As on disk: the sync core acts on exactly these names, and "Report.PDF" is not "report.pdf".
    const QString base = normalized(root.path);
    const QString target = normalized(path);
    const QString prefix = base.endsWith(QLatin1Char('/')) ? base : base + QLatin1Char('/');
    if (target.startsWith(prefix)) {
        return target.mid(prefix.size());
    }
    return target == base ? QString() : target;
}

// Example: a root labelled "Sync" at Docs/Reports reads "Sync / Docs / Reports", and at its own
// path it reads just "Sync".
QString DesktopHomeScreen::displayDirectoryPath() const {
    if (!m_selectedRoot || !m_currentDirectory) {
        return QString();
    }
    const QString relative = relativeDirectoryPath(*m_selectedRoot, *m_currentDirectory);
    if (relative.isEmpty() || normalized(*m_currentDirectory) == normalized(m_selectedRoot->path)) {
        return m_selectedRoot->label();
    }
    return m_selectedRoot->label() + QStringLiteral(" / ") +
           relative.split(QLatin1Char('/'), Qt::SkipEmptyParts).join(QStringLiteral(" / "));
}

// Finds the core's root with the same normalized path, or registers one. When its id differs,
// every entry with that path in m_roots and a matching selection are replaced, so later calls use
// the core's id.
SyncRootInfo DesktopHomeScreen::ensureManagedRoot(const SyncCoreBridge& bridge, const SyncRootInfo& root) {
    const QString key = normalized(root.path);
    std::optional<SyncRootInfo> managed;
    for (const SyncRootInfo& listed : bridge.listRoots()) {
        if (normalized(listed.path) == key) {
            managed = listed;
            break;
        }
    }
    if (!managed) {
        managed = bridge.registerRoot(root.path);
    }
    if (managed->id != root.id) {
        // A placeholder becomes the registered root in the window's list.
        for (SyncRootInfo& listed : m_roots) {
            if (normalized(listed.path) == key) {
                listed = *managed;
            }
        }
        if (m_selectedRoot && m_selectedRoot->id == root.id) {
            m_selectedRoot = managed;
        }
    }
    return *managed;
}

// Resolves to true only when the dialog is accepted; closing it any other way rejects. The dialog
// deletes itself on close, hence the QPointer.
QCoro::Task<bool> DesktopHomeScreen::confirm(QString name, QString title, QString text, QString confirmText) {
    QPointer<QDialog> dialog = new QDialog(window());
    dialog->setObjectName(name);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(title);
    auto* column = new QVBoxLayout(dialog);
    auto* titleLabel = new QLabel(title);
    QFont bold = titleLabel->font();
    bold.setBold(true);
    titleLabel->setFont(bold);
    column->addWidget(titleLabel);
    auto* textLabel = new QLabel(text);
    textLabel->setObjectName(QStringLiteral("dialogText"));
    textLabel->setWordWrap(true);
    column->addWidget(textLabel);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* cancel = new QPushButton(localized("cancel"));
    cancel->setObjectName(QStringLiteral("dialogCancel"));
    connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    buttons->addWidget(cancel);
    auto* ok = new QPushButton(confirmText);
    ok->setObjectName(QStringLiteral("dialogConfirm"));
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, dialog, &QDialog::accept);
    buttons->addWidget(ok);
    column->addLayout(buttons);
    auto answering = dialogResult(dialog.data());
    const int result = co_await std::move(answering);
    co_return result == QDialog::Accepted;
}

// The selection is read before asking, so the confirmed count is what gets moved. The screen and
// the root are checked again after the dialog and after the core is ready, because either may be
// gone by then.
QCoro::Task<> DesktopHomeScreen::moveSelectionToTrash() {
    if (!m_selectedRoot || m_grid == nullptr) {
        co_return;
    }
    const QList<LocalEntry> selected = m_grid->selectedEntries();
    if (selected.isEmpty()) {
        co_return;
    }
    QPointer<DesktopHomeScreen> self(this);
    auto asking = confirm(
        QStringLiteral("moveToTrashDialog"), localized("moveToTrash"),
        localized("moveToTrashConfirm", {{QStringLiteral("count"), QString::number(selected.size())}}),
        localized("moveToTrash"));
    const bool yes = co_await std::move(asking);
    if (!yes || !self || !m_selectedRoot) {
        co_return;
    }
    try {
        auto ensuring = m_controller.ensureCore();
        const std::shared_ptr<SyncCoreBridge> bridge = co_await std::move(ensuring);
        if (!self || !m_selectedRoot) {
            co_return;
        }
        const SyncRootInfo managed = ensureManagedRoot(*bridge, *m_selectedRoot);
        QStringList paths;
        for (const LocalEntry& entry : selected) {
            // The core takes paths relative to the managed root, exactly as on disk.
            paths.append(relativeDirectoryPath(managed, entry.path));
        }
        const qint64 moved = bridge->movePathsToTrash(
            managed.id, paths, m_controller.deviceId().value_or(QStringLiteral("desktop-local")));
        // Example: 2 moved of 3 stores a text naming both counts for refresh to show; the rest of
        // the steps still run.
        if (moved != paths.size()) {
            m_errorText =
                localized("trashMovePartial", {{QStringLiteral("moved"), QString::number(moved)},
                                               {QStringLiteral("count"), QString::number(paths.size())}});
        }
        if (m_grid != nullptr) {
            m_grid->clearSelection();
        }
        try {
            bridge->startScan(managed.id);
        } catch (const std::exception&) {
            // The watcher and the next scan find the change anyway.
        }
        refresh();
        if (m_currentDirectory) {
            auto browsing = browseDirectory(managed, *m_currentDirectory);
            co_await std::move(browsing);
        }
    } catch (const std::exception& error) {
        if (self) {
            setErrorText(failureText(error));
        }
    }
}

QCoro::Task<> DesktopHomeScreen::renameEntity(LocalEntry entry) {
    QPointer<DesktopHomeScreen> self(this);
    QPointer<QDialog> dialog = new QDialog(window());
    dialog->setObjectName(QStringLiteral("renameDialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(localized("rename"));
    auto* column = new QVBoxLayout(dialog);
    column->addWidget(new QLabel(localized("fileName")));
    auto* field = new QLineEdit(entityName(entry.path));
    field->setObjectName(QStringLiteral("renameField"));
    column->addWidget(field);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* cancel = new QPushButton(localized("cancel"));
    cancel->setObjectName(QStringLiteral("dialogCancel"));
    connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    buttons->addWidget(cancel);
    auto* ok = new QPushButton(localized("confirm"));
    ok->setObjectName(QStringLiteral("dialogConfirm"));
    connect(ok, &QPushButton::clicked, dialog, &QDialog::accept);
    connect(field, &QLineEdit::returnPressed, dialog, &QDialog::accept);
    buttons->addWidget(ok);
    column->addLayout(buttons);
    QString answer;
    // The text is copied when the dialog is accepted, because the dialog, and the field with it,
    // is deleted on close.
    connect(dialog, &QDialog::accepted, dialog, [&answer, field] { answer = field->text(); });
    field->setFocus();
    auto answering = dialogResult(dialog.data());
    const int result = co_await std::move(answering);
    if (!self || result != QDialog::Accepted) {
        co_return;
    }
    const QString name = answer.trimmed();
    if (name.isEmpty() || name == entityName(entry.path)) {
        co_return;
    }
    if (name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\'))) {
        setErrorText(localized("invalidFileName"));
        co_return;
    }
    const QString target = QFileInfo(entry.path).path() + QLatin1Char('/') + name;
    // Looked at without following links (a dangling link is there too), and renamed so that nothing
    // that appears meanwhile is replaced.
    struct stat info {};
    if (::lstat(QFile::encodeName(target).constData(), &info) == 0) {
        setErrorText(localized("fileAlreadyExists"));
        co_return;
    }
    if (::renameat2(AT_FDCWD, QFile::encodeName(entry.path).constData(), AT_FDCWD,
                    QFile::encodeName(target).constData(), RENAME_NOREPLACE) != 0) {
        // EEXIST means something took the name between the check and the rename; any other error
        // shows the system's own text.
        setErrorText(errno == EEXIST ? localized("fileAlreadyExists")
                                     : QString::fromLocal8Bit(std::strerror(errno)));
        co_return;
    }
    // The recent files name it by its new name from now on.
    try {
        m_recentStore.renamed(entry.path, target);
    } catch (const std::exception&) {
        // The list stays as it was; opening the old name then says the file is gone.
    }
    loadRecentFiles(m_roots);
    auto after = afterLocalDrop();
    co_await std::move(after);
    if (self && m_grid != nullptr) {
        m_grid->setSelection({target});
    }
}

// Counts only files that still exist; directories and links add nothing, so a folder's contents
// are not in the total. The dialog opens without blocking and deletes itself on close.
void DesktopHomeScreen::showSelectionProperties() {
    if (m_grid == nullptr) {
        return;
    }
    const QList<LocalEntry> selected = m_grid->selectedEntries();
    qint64 total = 0;
    for (const LocalEntry& entry : selected) {
        if (!entry.directory && !entry.link) {
            const QFileInfo info(entry.path);
            if (info.exists()) {
                total += info.size();
            }
        }
    }
    auto* dialog = new QDialog(window());
    dialog->setObjectName(QStringLiteral("propertiesDialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(localized("properties"));
    auto* column = new QVBoxLayout(dialog);
    QStringList lines{localized("selectedItems", {{QStringLiteral("count"), QString::number(selected.size())}}),
                      localized("totalSize") + QStringLiteral(": ") + formatBytes(total),
                      localized("location") + QStringLiteral(": ") + displayDirectoryPath()};
    // One item: its name and when it was last changed as well.
    if (selected.size() == 1) {
        const QFileInfo info(selected.first().path);
        lines.append(localized("name") + QStringLiteral(": ") + info.fileName());
        if (info.exists()) {
            lines.append(localized("modified") + QStringLiteral(": ") +
                         QLocale().toString(info.lastModified(), QLocale::ShortFormat));
        }
    }
    auto* text = new QLabel(lines.join(QLatin1Char('\n')));
    // Plain text, so file names that look like markup read as they are.
    text->setTextFormat(Qt::PlainText);
    text->setObjectName(QStringLiteral("dialogText"));
    column->addWidget(text);
    auto* ok = new QPushButton(localized("confirm"));
    ok->setObjectName(QStringLiteral("dialogConfirm"));
    connect(ok, &QPushButton::clicked, dialog, &QDialog::accept);
    column->addWidget(ok, 0, Qt::AlignRight);
    dialog->open();
}

namespace {

// Runs file work off the UI thread and brings back its failure's text (an exception does not cross
// the thread as itself).
QCoro::Task<std::optional<QString>> offThread(std::function<void()> work) {
    QFuture<std::optional<QString>> running = QtConcurrent::run([work]() -> std::optional<QString> {
        try {
            work();
            return std::nullopt;
        } catch (const std::exception& error) {
            return QString::fromUtf8(error.what());
        }
    });
    co_return co_await std::move(running);
}

}  // namespace

QCoro::Task<> DesktopHomeScreen::dropPathInto(QString path, QString directory) {
    // Captured by value: the work runs on another thread after this call has returned.
    auto dropping = dropOffThread([path, directory] { copyDroppedPathToDirectory(path, directory); });
    co_await std::move(dropping);
}

QCoro::Task<> DesktopHomeScreen::dropStreamInto(QString name, QByteArray contents, QString directory) {
    auto dropping = dropOffThread(
        [name, contents, directory] { writeDroppedStreamToDirectory(name, contents, directory); });
    co_await std::move(dropping);
}

// A failure only shows its text; success scans and relists through afterLocalDrop.
QCoro::Task<> DesktopHomeScreen::dropOffThread(std::function<void()> work) {
    QPointer<DesktopHomeScreen> self(this);
    auto working = offThread(std::move(work));
    const std::optional<QString> failure = co_await std::move(working);
    if (!self) {
        co_return;
    }
    if (failure) {
        setErrorText(failure);
        co_return;
    }
    auto after = afterLocalDrop();
    co_await std::move(after);
}

// Scans only when a core is already running, without starting one. Then it relists the current
// directory, or reloads the roots when nothing is browsed.
QCoro::Task<> DesktopHomeScreen::afterLocalDrop() {
    QPointer<DesktopHomeScreen> self(this);
    if (m_selectedRoot && m_controller.syncCore()) {
        try {
            m_controller.syncCore()->startScan(m_selectedRoot->id);
        } catch (const std::exception&) {
            // A placeholder or a paused root is scanned later.
        }
    }
    if (!m_selectedRoot || !m_currentDirectory) {
        auto loading = loadRoots();
        co_await std::move(loading);
        co_return;
    }
    auto browsing = browseDirectory(*m_selectedRoot, *m_currentDirectory);
    co_await std::move(browsing);
}

}  // namespace pelmar

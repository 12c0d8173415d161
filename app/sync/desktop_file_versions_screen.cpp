/*
 * Lists one sync root's saved file versions as rows, each with a details button and a restore
 * button. The constructor builds the layout, then defers the first `load` to the event loop.
 * `load` asks the bridge synchronously, keeps either the versions or a failure text, clears the
 * loading flag and rebuilds the whole content. `rebuild` only reads `m_loading`, `m_versions` and
 * `m_error`, and every change to them is followed by a rebuild. Restoring asks the user for a
 * mode, calls the bridge and reloads; comparing opens a dialog that deletes itself.
 */
#include "sync/desktop_file_versions_screen.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "widgets/dialog_answer.h"
#include "l10n/l10n_text.h"
#include "bridge/sync_core_bridge.h"
#include "sync/sync_root_page_parts.h"
#include "widgets/progress_spinner.h"

namespace pelmar {

namespace {

QString lit(const char* text) {
    return syncPageLiteral(QString::fromUtf8(text));
}

// Falls back in two steps: no id gives "Unknown device"; an id with no name lookup shows the raw
// id; otherwise the lookup decides the text.
QString deviceName(const std::optional<QString>& deviceId,
                   const DesktopFileVersionsScreen::DeviceNames& names) {
    if (!deviceId) {
        return lit("Unknown device");
    }
    return names ? names(*deviceId) : *deviceId;
}

}  // namespace

// Delegates with an empty `DeviceNames`, which `deviceName` treats as no lookup, so devices show
// by their raw ids.
DesktopFileVersionsScreen::DesktopFileVersionsScreen(const SyncCoreBridge& bridge, QString rootId,
                                                     QString rootLabel, QWidget* parent)
    : DesktopFileVersionsScreen(bridge, std::move(rootId), std::move(rootLabel), DeviceNames(), parent) {}

DesktopFileVersionsScreen::DesktopFileVersionsScreen(const SyncCoreBridge& bridge, QString rootId,
                                                     QString rootLabel, DeviceNames deviceNames,
                                                     QWidget* parent)
    : DesktopPageScaffold(rootLabel + QStringLiteral(" versions"), new QWidget, {}, nullptr,
                          QMargins(24, 20, 24, 24), parent),
      m_bridge(bridge),
      m_rootId(std::move(rootId)),
      m_deviceNames(std::move(deviceNames)) {
    setObjectName(QStringLiteral("fileVersionsScreen"));
    m_column = new QVBoxLayout(body());
    m_column->setContentsMargins(0, 0, 0, 0);
    rebuild();
    // A zero-delay single shot lets the constructor return before the synchronous bridge call
    // runs. The timer is tied to this screen, so it never fires after the screen is gone.
    QTimer::singleShot(0, this, &DesktopFileVersionsScreen::load);
}

QString DesktopFileVersionsScreen::formatTime(const Timestamp& time) {
    return time.toQDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

// The units the rest of the window writes sizes in (the dashboard, the folder view), so that one
// file's size reads the same on every screen.
QString DesktopFileVersionsScreen::formatSize(qint64 bytes) {
    constexpr double kKiB = 1024.0;
    // Binary steps with one decimal: 1023 gives "1023 B", 1536 gives "1.5 KB" and 5,242,880 gives
    // "5.0 MB". Negative sizes fall into this first branch.
    if (bytes < 1024) {
        return QString::number(bytes) + QStringLiteral(" B");
    }
    if (bytes < 1024 * 1024) {
        return QString::number(double(bytes) / kKiB, 'f', 1) + QStringLiteral(" KB");
    }
    if (bytes < 1024LL * 1024 * 1024) {
        return QString::number(double(bytes) / (kKiB * kKiB), 'f', 1) + QStringLiteral(" MB");
    }
    return QString::number(double(bytes) / (kKiB * kKiB * kKiB), 'f', 1) + QStringLiteral(" GB");
}

// Builds seven "label: value" lines joined by newlines. "Stored on" names the storage device when
// one is set, and otherwise shows the storage kind text.
QString DesktopFileVersionsScreen::details(const FileVersionInfo& version, const DeviceNames& deviceNames) {
    const auto line = [](const char* label, const QString& value) {
        return lit(label) + QStringLiteral(": ") + value;
    };
    return QStringList{line("Path", version.relativePath),
                       line("Version", QString::number(version.version)),
                       line("Created", formatTime(version.createdAt)),
                       line("Modified by", deviceName(version.modifiedDeviceId, deviceNames)),
                       line("Size", formatSize(version.sizeBytes)),
                       line("Hash", version.contentHash),
                       line("Stored on", version.storageDeviceId ? deviceName(version.storageDeviceId, deviceNames)
                                                                 : version.storageKind)}
        .join(QLatin1Char('\n'));
}

// On failure `m_versions` keeps the previous list, so the old rows still show above the error. On
// success any earlier error is cleared, including one left by `restore`.
void DesktopFileVersionsScreen::load() {
    try {
        m_versions = m_bridge.listFileVersions(m_rootId);
        m_error.reset();
    } catch (const std::exception& error) {
        m_error = syncPageFailureText(error);
    }
    m_loading = false;
    rebuild();
}

// Takes the version by value so the coroutine frame owns it once the button's handler has
// returned.
QCoro::Task<> DesktopFileVersionsScreen::restore(FileVersionInfo version) {
    QPointer<DesktopFileVersionsScreen> self(this);
    auto asking = askSyncPageQuestion(
        this, QStringLiteral("restoreVersionDialog"), lit("Restore version"),
        version.relativePath + QLatin1Char('\n') + lit("Version ") + QString::number(version.version) +
            QStringLiteral("\n\n") +
            lit("Replacing preserves the current content as another version. Restoring as a new file leaves "
                "the current file untouched."),
        lit("Cancel"),
        {{QStringLiteral("restoreAsNewFile"), lit("New file"), QStringLiteral("new_file"), false},
         {QStringLiteral("restoreReplace"), lit("Replace"), QStringLiteral("overwrite"), true}});
    const std::optional<QString> answer = co_await std::move(asking);
    // The screen may be destroyed while the question is open. A missing answer (Cancel) ends
    // without touching the bridge.
    if (!self || !answer) {
        co_return;
    }
    try {
        // The answer goes to the bridge unchanged as the restore mode.
        const FileVersionRestoreResult restored = m_bridge.restoreFileVersion(m_rootId, version.id, *answer);
        // The core names where the content went: a new file takes a name of its own.
        SnackBar::show(this, lit("Restored to ") + restored.relativePath + QStringLiteral("."));
        // Reloads to show the changed version set; this also clears any earlier error.
        load();
    } catch (const std::exception& error) {
        // The current rows stay, and the failure text shows under them.
        m_error = syncPageFailureText(error);
        rebuild();
    }
}

QCoro::Task<> DesktopFileVersionsScreen::compare(FileVersionInfo version) {
    // Parented to the window and deleted on close, so the dialog cleans up after itself. Nothing
    // after the await touches this screen, so no liveness check is needed.
    auto* dialog = new QDialog(window());
    dialog->setObjectName(QStringLiteral("versionDetailsDialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(lit("Version details"));
    auto* column = new QVBoxLayout(dialog);
    auto* heading = new QLabel(lit("Version details"));
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
    column->addWidget(heading);
    auto* text = new QLabel(details(version, m_deviceNames));
    text->setObjectName(QStringLiteral("detailsText"));
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(text);
    auto* close = new QPushButton(lit("Close"));
    close->setObjectName(QStringLiteral("detailsClose"));
    connect(close, &QPushButton::clicked, dialog, &QDialog::accept);
    column->addWidget(close, 0, Qt::AlignRight);
    auto answering = dialogResult(dialog);
    co_await std::move(answering);
}

void DesktopFileVersionsScreen::rebuild() {
    QVBoxLayout* column = replaceContent(m_content, m_column);
    // Shown once filled: a child added to a shown widget would only appear after the event loop ran.
    const ShowWhenFilled showing{m_content};
    if (m_loading) {
        column->addWidget(new ProgressSpinner(32), 1, Qt::AlignCenter);
        return;
    }
    const auto [scroll, rows] = rowList(QStringLiteral("versionList"));
    if (m_versions.isEmpty()) {
        auto* empty = new QWidget;
        empty->setObjectName(QStringLiteral("noVersionsRow"));
        auto* row = new QHBoxLayout(empty);
        auto* icon = new QLabel;
        icon->setPixmap(style()->standardIcon(QStyle::SP_BrowserReload).pixmap(24, 24));
        row->addWidget(icon);
        row->addWidget(new L10nText(QStringLiteral("No saved versions")), 1);
        rows->addWidget(empty);
    }
    for (const FileVersionInfo& version : m_versions) {
        rows->addWidget(buildRow(version));
    }
    // Added after the rows, so a failed reload or restore shows its text below whichever list is
    // still held.
    if (m_error) {
        auto* error = new QLabel(*m_error);
        error->setObjectName(QStringLiteral("errorText"));
        error->setWordWrap(true);
        error->setStyleSheet(QStringLiteral("color: #B3261E;"));
        rows->addWidget(error);
    }
    // The stretch keeps the rows packed at the top of the scroll area.
    rows->addStretch(1);
    column->addWidget(scroll, 1);
}

QWidget* DesktopFileVersionsScreen::buildRow(const FileVersionInfo& version) {
    auto* rowWidget = new QWidget;
    rowWidget->setObjectName(QStringLiteral("versionRow"));
    // Tags the row with the version's id so the row can be matched to its version from outside.
    rowWidget->setProperty("versionId", version.id);
    auto* row = new QHBoxLayout(rowWidget);
    auto* icon = new QLabel;
    icon->setPixmap(style()->standardIcon(QStyle::SP_FileIcon).pixmap(24, 24));
    row->addWidget(icon);
    auto* texts = new QVBoxLayout;
    auto* title = new QLabel(version.relativePath);
    title->setObjectName(QStringLiteral("versionPath"));
    texts->addWidget(title);
    // Only the first 12 characters of the hash fit on the row; the details dialog shows the full
    // hash.
    auto* subtitle = new QLabel(lit("Version ") + QString::number(version.version) + QStringLiteral(" | ") +
                                formatSize(version.sizeBytes) + QStringLiteral(" | ") +
                                formatTime(version.createdAt) + QLatin1Char('\n') +
                                deviceName(version.modifiedDeviceId, m_deviceNames) +
                                QStringLiteral(" | ") + version.contentHash.left(12));
    subtitle->setObjectName(QStringLiteral("versionDetail"));
    texts->addWidget(subtitle);
    row->addLayout(texts, 1);
    const auto button = [&](const char* name, const char* tooltip, QStyle::StandardPixmap symbol) {
        auto* b = new QToolButton;
        b->setObjectName(QString::fromUtf8(name));
        b->setAutoRaise(true);
        b->setIcon(style()->standardIcon(symbol));
        b->setToolTip(lit(tooltip));
        row->addWidget(b);
        return b;
    };
    // Each handler captures its own copy of the version. Because the screen is the connection's
    // context, a click after destruction starts nothing. The started coroutines are not awaited.
    connect(button("compareVersion", "Compare version details", QStyle::SP_FileDialogInfoView),
            &QToolButton::clicked, this, [this, version] { compare(version); });
    connect(button("restoreVersion", "Restore version", QStyle::SP_BrowserReload), &QToolButton::clicked,
            this, [this, version] { restore(version); });
    return rowWidget;
}

}  // namespace pelmar

/*
 * Finds exact duplicates in one sync root and moves chosen local extra copies to trash. A scan may
 * first ask each reachable peer for a fingerprint manifest, keep only replies whose files all
 * belong to that peer, and pass them to the bridge's scan. Each group starts with its first local
 * file as original and its other local files marked; the user may change both before a confirmed
 * cleanup, which calls the bridge and rescans. Every change ends in rebuild, which recreates the
 * body from member state, and m_working blocks actions until a scan or cleanup ends.
 */
#include "sync/duplicate_files_screen.h"

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include "bridge/sync_core_bridge.h"
#include "sync/sync_root_page_parts.h"
#include "widgets/progress_spinner.h"

namespace pelmar {

namespace {

// Every user-facing text on the page goes through syncPageLiteral after UTF-8 decoding.
QString lit(const char* text) {
    return syncPageLiteral(QString::fromUtf8(text));
}

// The object name is what the constructor later uses to find the scaffold's scan button again.
QToolButton* symbolButton(const QString& name, QStyle::StandardPixmap symbol, const QString& tooltip) {
    auto* button = new QToolButton;
    button->setObjectName(name);
    button->setAutoRaise(true);
    button->setIcon(button->style()->standardIcon(symbol));
    button->setToolTip(tooltip);
    return button;
}

QLabel* centredText(const QString& name, const QString& text) {
    auto* label = new QLabel(text);
    label->setObjectName(name);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    return label;
}

// Only devices whose status is "online" or "lan" are asked for fingerprints; every other status
// skips the device.
bool isReachable(const CloudDevice& device) {
    return device.onlineStatus == QLatin1String("online") || device.onlineStatus == QLatin1String("lan");
}

}  // namespace

DuplicateFilesScreen::DuplicateFilesScreen(const SyncCoreBridge& bridge, QString localDeviceId,
                                           SyncRootInfo root, QList<CloudDevice> devices,
                                           FingerprintRequest requestFingerprints, QWidget* parent)
    : DesktopPageScaffold(lit("Duplicates in ") + root.label(), new QWidget,
                          {symbolButton(QStringLiteral("scanDuplicates"), QStyle::SP_FileDialogContentsView,
                                        lit("Scan duplicates"))},
                          nullptr, QMargins(24, 20, 24, 24), parent),
      m_bridge(bridge),
      m_localDeviceId(std::move(localDeviceId)),
      m_root(std::move(root)),
      m_devices(std::move(devices)),
      m_requestFingerprints(std::move(requestFingerprints)) {
    setObjectName(QStringLiteral("duplicateFilesScreen"));
    // The scaffold holds the action button, so it is found again by the object name given in
    // symbolButton; rebuild dereferences m_scanAction, so this must come before the first rebuild.
    m_scanAction = findChild<QToolButton*>(QStringLiteral("scanDuplicates"));
    connect(m_scanAction, &QToolButton::clicked, this, [this] { scan(); });
    // Each rebuild puts a fresh content widget into this column.
    m_column = new QVBoxLayout(body());
    m_column->setContentsMargins(0, 0, 0, 0);
    rebuild();
}

// Example: asking "dev1", the key "dev1:a.jpg" passes, but "dev10:a.jpg" and "dev2:a.jpg" fail,
// because of the colon. A files entry that is not an object has no fileKey and fails. An empty
// files array passes, and a missing or non-array one fails.
bool DuplicateFilesScreen::manifestBelongsTo(const QJsonObject& reply, const QString& deviceId) {
    if (deviceId.isEmpty() || reply.value(QStringLiteral("deviceId")).toString() != deviceId) {
        return false;
    }
    const QJsonValue files = reply.value(QStringLiteral("files"));
    if (!files.isArray()) {
        return false;
    }
    const QString prefix = deviceId + QLatin1Char(':');
    for (const QJsonValue& file : files.toArray()) {
        if (!file.toObject().value(QStringLiteral("fileKey")).toString().startsWith(prefix)) {
            return false;
        }
    }
    return true;
}

// Falls back to the public id when the display name is blank or only whitespace, so the progress
// and not-compared texts still name the device.
QString DuplicateFilesScreen::deviceName(const CloudDevice& device) const {
    return device.displayName.trimmed().isEmpty() ? device.devicePublicId : device.displayName;
}

// Ignored while working and when no fingerprint request was supplied, the same conditions that
// disable the switch in rebuild.
void DuplicateFilesScreen::setIncludePeers(bool include) {
    if (m_working || !m_requestFingerprints) {
        return;
    }
    m_includePeers = include;
    rebuild();
}

// Only a local file of the group can become the original. It is also taken out of the group's
// removals, so it cannot be both kept and trashed. The previous original is not marked again.
void DuplicateFilesScreen::chooseOriginal(const QString& groupId, const QString& fileKey) {
    if (m_working || !m_scan) {
        return;
    }
    for (const DuplicateGroupInfo& group : m_scan->groups) {
        if (group.id != groupId) {
            continue;
        }
        for (const DuplicateFileInfo& file : group.files) {
            if (file.fileKey == fileKey && file.isLocal) {
                m_originals.insert(groupId, fileKey);
                m_removals[groupId].remove(fileKey);
                rebuild();
            }
        }
    }
}

// The current original can never be marked, and remote files are never marked because only local
// keys match.
void DuplicateFilesScreen::setMarked(const QString& groupId, const QString& fileKey, bool marked) {
    if (m_working || !m_scan || m_originals.value(groupId) == fileKey) {
        return;
    }
    for (const DuplicateGroupInfo& group : m_scan->groups) {
        if (group.id != groupId) {
            continue;
        }
        for (const DuplicateFileInfo& file : group.files) {
            if (file.fileKey == fileKey && file.isLocal) {
                if (marked) {
                    m_removals[groupId].insert(fileKey);
                } else {
                    m_removals[groupId].remove(fileKey);
                }
                rebuild();
            }
        }
    }
}

// The guard is here and not in runScan, because cleanup calls runScan directly while m_working is
// still true.
QCoro::Task<> DuplicateFilesScreen::scan() {
    if (m_working) {
        co_return;
    }
    auto scanning = runScan();
    co_await std::move(scanning);
}

QCoro::Task<> DuplicateFilesScreen::runScan() {
    // After each await, this pointer shows whether the page was destroyed while waiting, and if so
    // the coroutine returns without touching members.
    QPointer<DuplicateFilesScreen> self(this);
    m_working = true;
    m_error.reset();
    rebuild();
    QList<QJsonObject> manifests;
    QStringList notCompared;
    if (m_includePeers && m_requestFingerprints) {
        // The copies live in the coroutine frame, so the loop and the request call do not read
        // members of a page that may be destroyed during an await.
        const QList<CloudDevice> devices = m_devices;
        const FingerprintRequest request = m_requestFingerprints;
        const QString rootId = m_root.id;
        for (const CloudDevice& device : devices) {
            // Skips unreachable devices and this PC itself.
            if (!isReachable(device) || device.devicePublicId == m_localDeviceId) {
                continue;
            }
            // Shown as "Asking <name>" under the busy bar while this device's reply is awaited.
            m_asking = deviceName(device);
            rebuild();
            std::optional<QJsonObject> reply;
            // One failing device does not stop the scan; the remaining devices are still asked.
            try {
                auto requesting = request(device.devicePublicId, rootId);
                reply = co_await std::move(requesting);
            } catch (const std::exception&) {
                // Listed below the summary as not compared.
            }
            if (!self) {
                co_return;
            }
            // A reply that speaks for other files than the asked device's would let them pass for
            // copies on another device (this PC's, above all): that device is not compared.
            if (reply && manifestBelongsTo(*reply, device.devicePublicId)) {
                manifests.append(*reply);
            } else {
                notCompared.append(deviceName(device));
            }
        }
        m_asking.reset();
    }
    // The bridge call is made without awaiting. If it fails, the previous scan result and
    // not-compared list stay as they were, and only the error banner is added.
    try {
        DuplicateScanInfo result = m_bridge.scanDuplicates(m_localDeviceId, m_root.id, manifests);
        applyScan(std::move(result));
        m_notCompared = notCompared;
    } catch (const std::exception& error) {
        m_error = syncPageFailureText(error);
    }
    m_working = false;
    rebuild();
}

// Example: a group with files [remote R, local A, local B, local C] gets A as original and {B, C}
// marked. A group with one local file gets an empty removal set. A group with only remote files
// gets no entry in either map, which keeps its Review cleanup button disabled.
void DuplicateFilesScreen::applyScan(DuplicateScanInfo scan) {
    m_originals.clear();
    m_removals.clear();
    for (const DuplicateGroupInfo& group : scan.groups) {
        bool first = true;
        for (const DuplicateFileInfo& file : group.files) {
            if (!file.isLocal) {
                continue;
            }
            if (first) {
                m_originals.insert(group.id, file.fileKey);
                m_removals.insert(group.id, {});
                first = false;
            } else {
                m_removals[group.id].insert(file.fileKey);
            }
        }
    }
    m_scan = std::move(scan);
}

// Nothing happens unless the group has an original and at least one marked copy, the same test
// that enables the group's Review cleanup button.
QCoro::Task<> DuplicateFilesScreen::cleanup(QString groupId) {
    if (m_working || !m_originals.contains(groupId) || m_removals.value(groupId).isEmpty()) {
        co_return;
    }
    QPointer<DuplicateFilesScreen> self(this);
    const qsizetype count = m_removals.value(groupId).size();
    auto asking = askSyncPageQuestion(
        this, QStringLiteral("cleanupDialog"), lit("Move duplicates to trash?"),
        QString::number(count) +
            lit(" file(s) will be rechecked and moved to Pelmar Trash. The selected original will remain "
                "unchanged."),
        lit("Cancel"),
        {SyncPageDialogButton{QStringLiteral("confirm"), lit("Move to trash"), QStringLiteral("yes"), true}});
    const std::optional<QString> answer = co_await std::move(asking);
    // The state is checked again after the answer, because the page may be gone, or a scan may
    // have started or replaced the groups, while the dialog was open.
    if (!self || answer != QStringLiteral("yes") || m_working || !m_originals.contains(groupId)) {
        co_return;
    }
    const QString original = m_originals.value(groupId);
    const QSet<QString> marked = m_removals.value(groupId);
    QStringList removeKeys;
    // In the group's order, so that the core meets the copies as the user saw them.
    for (const DuplicateGroupInfo& group : m_scan->groups) {
        if (group.id == groupId) {
            for (const DuplicateFileInfo& file : group.files) {
                if (marked.contains(file.fileKey)) {
                    removeKeys.append(file.fileKey);
                }
            }
        }
    }
    m_working = true;
    m_error.reset();
    rebuild();
    DuplicateCleanupResult result;
    try {
        // On failure no rescan runs, so the groups and marks stay as they were before the attempt.
        result = m_bridge.cleanupDuplicates(m_localDeviceId, groupId, original, removeKeys);
    } catch (const std::exception& error) {
        m_error = syncPageFailureText(error);
        m_working = false;
        rebuild();
        co_return;
    }
    // Example: removed 3 and failed 1 give "Moved 3 file(s) to trash; 1 changed or failed."; when
    // failed is 0 the second part is left out.
    QString message = lit("Moved ") + QString::number(result.removed) + lit(" file(s) to trash");
    if (result.failed != 0) {
        message += QStringLiteral("; ") + QString::number(result.failed) + lit(" changed or failed");
    }
    SnackBar::show(this, message + QLatin1Char('.'));
    // The rescan drops the removed files from the groups, recomputes originals and marks, and sets
    // m_working back to false at its end.
    auto rescanning = runScan();
    co_await std::move(rescanning);
}

// Recreates the whole body from member state on every call, so the widgets hold no state of their
// own; the scan button follows m_working.
void DuplicateFilesScreen::rebuild() {
    m_scanAction->setEnabled(!m_working);
    QVBoxLayout* column = replaceContent(m_content, m_column);
    const ShowWhenFilled showing{m_content};
    const auto [scroll, rows] = rowList(QStringLiteral("duplicateList"));

    auto* peers = new QWidget;
    auto* peersRow = new QHBoxLayout(peers);
    peersRow->setContentsMargins(0, 0, 0, 0);
    auto* peersText = new QVBoxLayout;
    peersText->addWidget(new QLabel(lit("Include online devices")));
    auto* peersHint = new QLabel(lit("Compares exact file fingerprints over authenticated P2P."));
    peersHint->setWordWrap(true);
    peersText->addWidget(peersHint);
    peersRow->addLayout(peersText, 1);
    auto* peersSwitch = new QCheckBox;
    peersSwitch->setObjectName(QStringLiteral("includePeers"));
    peersSwitch->setChecked(m_includePeers);
    peersSwitch->setEnabled(m_requestFingerprints != nullptr && !m_working);
    connect(peersSwitch, &QCheckBox::clicked, this, [this](bool checked) { setIncludePeers(checked); });
    peersRow->addWidget(peersSwitch);
    rows->addWidget(peers);

    if (m_working) {
        auto* bar = new QProgressBar;
        bar->setObjectName(QStringLiteral("duplicateProgress"));
        // A 0..0 range makes Qt draw an indeterminate busy bar, since neither the peer requests
        // nor the bridge scan report progress.
        bar->setRange(0, 0);
        bar->setTextVisible(false);
        bar->setMaximumHeight(4);
        rows->addWidget(bar);
        if (m_asking) {
            auto* asking = new QLabel(lit("Asking ") + *m_asking);
            asking->setObjectName(QStringLiteral("askingDevice"));
            rows->addWidget(asking);
        }
    }
    // The last successful result stays visible below the busy bar while a new scan or cleanup
    // runs.
    if (m_scan) {
        auto* summary = new QLabel(QString::number(m_scan->groups.size()) + lit(" groups | ") +
                                   QString::number(m_scan->duplicateFiles) + lit(" files | ") +
                                   formatSyncPageBytes(m_scan->reclaimableBytes) +
                                   lit(" potentially reclaimable"));
        summary->setObjectName(QStringLiteral("duplicateSummary"));
        rows->addWidget(summary);
        if (!m_notCompared.isEmpty()) {
            // A device that could not be asked leaves copies out: the summary says whose.
            auto* missing = new QLabel(lit("Not compared: ") + m_notCompared.join(QStringLiteral(", ")));
            missing->setObjectName(QStringLiteral("notCompared"));
            missing->setWordWrap(true);
            rows->addWidget(missing);
        }
        if (m_scan->groups.isEmpty()) {
            rows->addWidget(centredText(QStringLiteral("noDuplicates"), lit("No exact duplicates found")));
        }
        for (const DuplicateGroupInfo& group : m_scan->groups) {
            rows->addWidget(groupBlock(group));
        }
    } else if (!m_working) {
        rows->addWidget(
            centredText(QStringLiteral("runScanHint"), lit("Run a scan to review exact duplicates")));
    }
    if (m_error) {
        auto* banner = new SyncPageErrorBanner(*m_error, lit("Dismiss"));
        // Dismissing only clears the error and redraws; the scan result is untouched.
        connect(banner, &SyncPageErrorBanner::dismissed, this, [this] {
            m_error.reset();
            rebuild();
        });
        rows->addWidget(banner);
    }
    rows->addStretch(1);
    column->addWidget(scroll, 1);
}

QWidget* DuplicateFilesScreen::groupBlock(const DuplicateGroupInfo& group) {
    auto* block = new QWidget;
    block->setObjectName(QStringLiteral("duplicateGroup"));
    block->setProperty("groupId", group.id);
    auto* column = new QVBoxLayout(block);
    column->setContentsMargins(0, 0, 0, 0);
    auto* divider = new QFrame;
    divider->setFrameShape(QFrame::HLine);
    column->addWidget(divider);
    auto* head = new QHBoxLayout;
    auto* icon = new QLabel;
    icon->setPixmap(style()
                        ->standardIcon(group.isPhoto ? QStyle::SP_FileDialogContentsView
                                                     : QStyle::SP_FileDialogDetailedView)
                        .pixmap(20, 20));
    head->addWidget(icon);
    // The count includes remote copies, so it can exceed the number of files that can be cleaned
    // up here.
    auto* heading = new QLabel(QString::number(group.files.size()) + lit(" exact copies | ") +
                               formatSyncPageBytes(group.sizeBytes) + lit(" each"));
    heading->setObjectName(QStringLiteral("groupHeading"));
    head->addWidget(heading, 1);
    auto* review = new QPushButton(style()->standardIcon(QStyle::SP_TrashIcon), lit("Review cleanup"));
    review->setObjectName(QStringLiteral("reviewCleanup"));
    // This mirrors the guard at the start of cleanup, so a disabled button and an ignored click
    // have the same causes.
    review->setEnabled(!m_working && m_originals.contains(group.id) && !m_removals.value(group.id).isEmpty());
    // The group id is captured by value, because the group belongs to m_scan, which a rescan
    // replaces.
    connect(review, &QPushButton::clicked, this, [this, id = group.id] { cleanup(id); });
    head->addWidget(review);
    column->addLayout(head);
    for (const DuplicateFileInfo& file : group.files) {
        column->addWidget(fileRow(group, file));
    }
    return block;
}

// Each row ends with one of three widgets: a network icon for a remote copy, a Keep label for the
// chosen original, or a removal checkbox for any other local file.
QWidget* DuplicateFilesScreen::fileRow(const DuplicateGroupInfo& group, const DuplicateFileInfo& file) {
    const bool original = m_originals.value(group.id) == file.fileKey;
    auto* rowWidget = new QWidget;
    rowWidget->setObjectName(QStringLiteral("duplicateFile"));
    rowWidget->setProperty("fileKey", file.fileKey);
    auto* row = new QHBoxLayout(rowWidget);
    row->setContentsMargins(0, 0, 0, 0);
    auto* choice = symbolButton(QStringLiteral("originalChoice"),
                                original ? QStyle::SP_DialogApplyButton : QStyle::SP_DialogNoButton,
                                file.isLocal ? lit("Keep this original") : lit("Remote copy"));
    // A click toggles the check mark, but chooseOriginal then rebuilds, so the shown state always
    // comes from m_originals.
    choice->setCheckable(true);
    choice->setChecked(original);
    if (file.isLocal) {
        choice->setEnabled(!m_working);
        connect(choice, &QToolButton::clicked, this,
                [this, id = group.id, key = file.fileKey] { chooseOriginal(id, key); });
    } else {
        choice->setEnabled(false);
    }
    row->addWidget(choice);
    auto* texts = new QVBoxLayout;
    auto* title = new QLabel;
    title->setObjectName(QStringLiteral("filePath"));
    // Long paths are cut in the middle to 480 pixels, so the start of the path and the file name
    // stay visible; the tooltip holds the full path.
    title->setText(title->fontMetrics().elidedText(file.relativePath, Qt::ElideMiddle, 480));
    title->setToolTip(file.relativePath);
    texts->addWidget(title);
    // A file without a root name is labelled as a remote folder, and a remote file shows its raw
    // device id rather than a display name.
    auto* owner = new QLabel(file.rootName.value_or(lit("Remote folder")) + QStringLiteral(" | ") +
                             (file.isLocal ? lit("This device") : file.deviceId));
    owner->setObjectName(QStringLiteral("fileOwner"));
    texts->addWidget(owner);
    row->addLayout(texts, 1);
    if (!file.isLocal) {
        auto* hint = new QLabel;
        hint->setObjectName(QStringLiteral("remoteHint"));
        hint->setPixmap(style()->standardIcon(QStyle::SP_DriveNetIcon).pixmap(20, 20));
        hint->setToolTip(lit("Review and remove on the owning device"));
        row->addWidget(hint);
    } else if (original) {
        auto* keep = new QLabel(lit("Keep"));
        keep->setObjectName(QStringLiteral("keepLabel"));
        row->addWidget(keep);
    } else {
        auto* mark = new QCheckBox;
        mark->setObjectName(QStringLiteral("removeMark"));
        mark->setChecked(m_removals.value(group.id).contains(file.fileKey));
        mark->setEnabled(!m_working);
        connect(mark, &QCheckBox::clicked, this,
                [this, id = group.id, key = file.fileKey](bool checked) { setMarked(id, key, checked); });
        row->addWidget(mark);
    }
    return rowWidget;
}

}  // namespace pelmar

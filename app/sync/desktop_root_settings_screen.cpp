/*
 * Builds and runs the settings form for one sync root. The constructor shows a spinner and queues
 * load on the event loop. load reads the root's whole configuration from the core, replaces the
 * content with a scrollable form and seeds the values no field holds: storage kind and device,
 * selected devices, share role and speed limit. Toggles and combo boxes keep those values, and the
 * enabled or visible state of dependent inputs, in step through refreshEnabled. save checks the
 * text fields, builds a configuration from the form and writes it in one synchronous call; on
 * success the page reports it and asks to go back, and on failure the error shows under the form.
 */
#include "sync/desktop_root_settings_screen.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "l10n/l10n_text.h"
#include "bridge/sync_core_bridge.h"
#include "sync/sync_root_page_parts.h"
#include "widgets/progress_spinner.h"
#include "widgets/dialog_folders.h"

namespace pelmar {

namespace {

// Bytes in one GiB as a double, so GiB values in the storage field divide and multiply without
// integer truncation; kMiB stays integral because speed labels show whole MiB.
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
constexpr qint64 kMiB = 1024 * 1024;

QString lit(const char* text) {
    return syncPageLiteral(QString::fromUtf8(text));
}

// One offered combo box entry: the string held by the core and kept as item data, and the English
// label shown to the user.
struct Choice {
    const char* wire;
    const char* label;
};

constexpr Choice kRoles[] = {{"view_only", "View only"},
                             {"submission_only", "Submission only"},
                             {"upload", "Upload"},
                             {"edit", "Edit"},
                             {"admin", "Administrator"}};

constexpr Choice kStorageKinds[] = {
    {"local", "This device"}, {"device", "Mounted storage device"}, {"nas", "Mounted NAS"}};

// The offered choices; a value the core holds that is not among them is shown as it is, so that
// saving without touching the field keeps it.
template <size_t N>
QComboBox* choices(const QString& name, const Choice (&offered)[N], const QString& current) {
    auto* box = new QComboBox;
    box->setObjectName(name);
    for (const Choice& choice : offered) {
        box->addItem(lit(choice.label), QString::fromUtf8(choice.wire));
    }
    // Example: when the core holds a role that is not in kRoles, findData gives -1, so an item
    // with that raw string as both text and data is appended and selected; m_shareRole keeps the
    // string, and save writes it back.
    int index = box->findData(current);
    if (index < 0) {
        box->addItem(current, current);
        index = box->count() - 1;
    }
    box->setCurrentIndex(index);
    return box;
}

QCheckBox* toggle(const QString& name, const char* label, bool on) {
    auto* box = new QCheckBox(lit(label));
    box->setObjectName(name);
    box->setChecked(on);
    return box;
}

QLineEdit* field(const QString& name, const QString& text) {
    auto* edit = new QLineEdit(text);
    edit->setObjectName(name);
    return edit;
}

// Stacks a caption above an input with no outer margins; the caption goes through L10nText rather
// than lit.
QWidget* labelled(const char* label, QWidget* input) {
    auto* box = new QWidget;
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    column->addWidget(new L10nText(QString::fromUtf8(label)));
    column->addWidget(input);
    return box;
}

}  // namespace

// The save tool button is built inside the scaffold's argument list, so it is fetched back by its
// object name once the scaffold holds it; the body shows a centred spinner until load replaces
// m_content.
DesktopRootSettingsScreen::DesktopRootSettingsScreen(const SyncCoreBridge& bridge, SyncRootInfo root,
                                                     Options options, QWidget* parent)
    : DesktopPageScaffold(QStringLiteral("Folder settings"), new QWidget, {[] {
                              auto* save = new QToolButton;
                              save->setObjectName(QStringLiteral("saveAction"));
                              save->setAutoRaise(true);
                              save->setIcon(save->style()->standardIcon(QStyle::SP_DialogSaveButton));
                              save->setToolTip(lit("Save"));
                              return save;
                          }()},
                          nullptr, QMargins(24, 20, 24, 24), parent),
      m_bridge(bridge),
      m_root(std::move(root)),
      m_options(std::move(options)) {
    setObjectName(QStringLiteral("rootSettingsScreen"));
    m_saveAction = findChild<QToolButton*>(QStringLiteral("saveAction"));
    connect(m_saveAction, &QToolButton::clicked, this, &DesktopRootSettingsScreen::save);
    m_column = new QVBoxLayout(body());
    m_column->setContentsMargins(0, 0, 0, 0);
    m_content = new QWidget;
    auto* waiting = new QVBoxLayout(m_content);
    waiting->addWidget(new ProgressSpinner(32), 1, Qt::AlignCenter);
    m_column->addWidget(m_content);
    // m_loaded is still false here, so this only disables the toolbar save action; the form
    // widgets it also touches do not exist yet.
    refreshEnabled();
    // A zero timer defers the synchronous core read, so the page and its spinner can show before
    // the read runs.
    QTimer::singleShot(0, this, &DesktopRootSettingsScreen::load);
}

// Example: current 3145728 (3 MiB) is not a preset, so it is appended, and the sort gives 0, 1, 3,
// 5, 10 and 50 MiB; none or a preset value leaves the five presets.
QList<qint64> DesktopRootSettingsScreen::displayedSpeedLimits(std::optional<qint64> current) {
    QList<qint64> limits{0, 1048576, 5242880, 10485760, 52428800};
    if (current && !limits.contains(*current)) {
        limits.append(*current);
    }
    std::sort(limits.begin(), limits.end());
    return limits;
}

QString DesktopRootSettingsScreen::speedLimitLabel(qint64 bytesPerSecond) {
    if (bytesPerSecond == 0) {
        return lit("Unlimited");
    }
    // Integer division by one MiB: 1572864 bytes per second shows as "1 MB/s".
    return QString::number(bytesPerSecond / kMiB) + QStringLiteral(" MB/s");
}

// Runs from the constructor's timer and again from Retry; each run discards the previous content
// and builds the whole form anew from what the read returned.
void DesktopRootSettingsScreen::load() {
    SyncRootConfiguration configuration;
    try {
        configuration = m_bridge.getRootConfiguration(m_root.id);
        // Set only after the read returned, so an exception leaves m_loaded as it was and save
        // stays disabled.
        m_loaded = true;
    } catch (const std::exception& error) {
        m_error = syncPageFailureText(error);
    }
    if (m_loaded) {
        m_storageKind = configuration.versionStorageKind;
        m_storageDeviceId = configuration.versionStorageDeviceId;
        // Selected device ids are copied without duplicates, keeping the core's order.
        m_selectedDeviceIds.clear();
        for (const QString& id : configuration.selectedDeviceIds) {
            if (!m_selectedDeviceIds.contains(id)) {
                m_selectedDeviceIds.append(id);
            }
        }
        m_shareRole = configuration.defaultShareRole;
        m_speedLimit = configuration.speedLimitBps;
    } else {
        // The form keeps the values it had before the read.
        configuration.displayName.clear();
        configuration.shareEnabled = false;
        configuration.syncAllDevices = true;
        configuration.wifiOnly = false;
        configuration.allowMetered = true;
        configuration.versioningEnabled = true;
    }
    m_loading = false;

    // The old content is hidden and deleted later rather than at once: when Retry starts this
    // load, its button lives inside that content and is still emitting the click.
    m_content->hide();
    m_content->deleteLater();
    m_content = new QWidget;
    // The guard covers the rest of load, so the new content shows only after every field and
    // connection below exists.
    const ShowWhenFilled showing{m_content};
    auto* outer = new QVBoxLayout(m_content);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("settingsForm"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* form = new QWidget;
    auto* column = new QVBoxLayout(form);
    column->setSpacing(10);
    // Without a successful read, the number fields stay empty instead of showing a
    // default-constructed configuration's values.
    const auto number = [&](qint64 value) { return m_loaded ? QString::number(value) : QString(); };

    column->addWidget(new DesktopSectionHeading(QStringLiteral("General")));
    m_name = field(QStringLiteral("folderName"), configuration.displayName);
    m_name->setMaxLength(100);
    column->addWidget(labelled("Folder name", m_name));
    auto* path = new QLabel(m_root.path);
    path->setObjectName(QStringLiteral("rootPath"));
    path->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(path);
    auto* id = new QLabel(QStringLiteral("ID: ") + m_root.id);
    id->setObjectName(QStringLiteral("rootId"));
    id->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(id);

    column->addWidget(new DesktopSectionHeading(QStringLiteral("Sharing and permissions")));
    m_shareEnabled = toggle(QStringLiteral("shareEnabled"), "Sharing enabled", configuration.shareEnabled);
    column->addWidget(m_shareEnabled);
    // The role box is seeded from m_shareRole, which holds the loaded role or, after a failed
    // read, the member's initial value.
    m_role = choices(QStringLiteral("defaultRole"), kRoles, m_shareRole);
    column->addWidget(labelled("Default permission", m_role));
    auto* manage = new QPushButton(lit("Manage sharing"));
    manage->setObjectName(QStringLiteral("manageSharing"));
    manage->setFlat(true);
    // The button does nothing when the opener gave no manageSharing callback.
    connect(manage, &QPushButton::clicked, this, [this] {
        if (m_options.manageSharing) {
            m_options.manageSharing();
        }
    });
    column->addWidget(manage, 0, Qt::AlignLeft);

    column->addWidget(new DesktopSectionHeading(QStringLiteral("Devices")));
    m_allDevices =
        toggle(QStringLiteral("syncAllDevices"), "Sync with all my devices", configuration.syncAllDevices);
    column->addWidget(m_allDevices);
    m_deviceRows = new QWidget;
    auto* deviceColumn = new QVBoxLayout(m_deviceRows);
    deviceColumn->setContentsMargins(16, 0, 0, 0);
    // One tick per account device other than this PC. Ticks write straight into
    // m_selectedDeviceIds, and save sends that list whether or not the rows are visible.
    for (const CloudDevice& device : m_options.devices) {
        if (m_options.localDeviceId && device.devicePublicId == *m_options.localDeviceId) {
            continue;
        }
        auto* tick = new QCheckBox(device.displayName + QLatin1Char('\n') + device.platform +
                                   QStringLiteral(" | ") + device.onlineStatus);
        tick->setObjectName(QStringLiteral("deviceTick"));
        tick->setProperty("deviceId", device.devicePublicId);
        tick->setChecked(m_selectedDeviceIds.contains(device.devicePublicId));
        const QString deviceId = device.devicePublicId;
        connect(tick, &QCheckBox::toggled, this, [this, deviceId](bool on) {
            // Ids of devices no longer listed stay in the set; only this one changes.
            if (on && !m_selectedDeviceIds.contains(deviceId)) {
                m_selectedDeviceIds.append(deviceId);
            } else if (!on) {
                m_selectedDeviceIds.removeAll(deviceId);
            }
        });
        deviceColumn->addWidget(tick);
    }
    column->addWidget(m_deviceRows);

    column->addWidget(new DesktopSectionHeading(QStringLiteral("Exclusions")));
    m_ignore = new QPlainTextEdit(configuration.ignorePatterns.join(QLatin1Char('\n')));
    m_ignore->setObjectName(QStringLiteral("ignorePatterns"));
    m_ignore->setPlaceholderText(QStringLiteral("*.tmp\nbuild/**"));
    // The height spans three to eight text lines plus 12 pixels; with a 16-pixel line spacing,
    // that is 60 to 140 pixels.
    const int line = m_ignore->fontMetrics().lineSpacing();
    m_ignore->setMinimumHeight(3 * line + 12);
    m_ignore->setMaximumHeight(8 * line + 12);
    column->addWidget(labelled("Ignore patterns", m_ignore));

    column->addWidget(new DesktopSectionHeading(QStringLiteral("Network")));
    m_wifiOnly = toggle(QStringLiteral("wifiOnly"), "Wi-Fi only", configuration.wifiOnly);
    column->addWidget(m_wifiOnly);
    m_metered = toggle(QStringLiteral("allowMetered"), "Allow metered networks", configuration.allowMetered);
    column->addWidget(m_metered);
    // The row gets its layout here and its buttons from rebuildSpeedLimits, which treats that
    // layout as a QHBoxLayout.
    m_speedRow = new QWidget;
    m_speedRow->setObjectName(QStringLiteral("speedLimits"));
    new QHBoxLayout(m_speedRow);
    m_speedRow->layout()->setContentsMargins(0, 0, 0, 0);
    column->addWidget(m_speedRow);
    rebuildSpeedLimits();

    column->addWidget(new DesktopSectionHeading(QStringLiteral("Version history")));
    m_versioning =
        toggle(QStringLiteral("keepVersions"), "Keep previous versions", configuration.versioningEnabled);
    column->addWidget(m_versioning);
    auto* numbers = new QHBoxLayout;
    m_retention = field(QStringLiteral("retentionDays"), number(configuration.versionRetentionDays));
    m_maxEntries = field(QStringLiteral("versionsPerFile"), number(configuration.versionMaxEntries));
    numbers->addWidget(labelled("Retention days", m_retention));
    numbers->addWidget(labelled("Versions per file", m_maxEntries));
    column->addLayout(numbers);
    // The field shows one decimal of GiB, which cannot hold most byte counts: a save with the text as
    // loaded writes the loaded bytes back rather than the rounded text.
    m_loadedStorageBytes = configuration.versionMaxStorageBytes;
    // Example: 5000000000 loaded bytes show as "4.7"; saving that text unchanged writes 5000000000
    // again, while changing it to "5" writes 5368709120.
    m_loadedStorageText =
        m_loaded ? QString::number(double(configuration.versionMaxStorageBytes) / kGiB, 'f', 1) : QString();
    m_maxStorage = field(QStringLiteral("maxStorage"), m_loadedStorageText);
    column->addWidget(labelled("Maximum version storage (GiB)", m_maxStorage));
    // Like the role box, the storage kind box keeps an unknown loaded kind as an extra entry.
    m_kind = choices(QStringLiteral("storageKind"), kStorageKinds, m_storageKind);
    column->addWidget(labelled("Version storage", m_kind));
    m_storagePathRow = new QWidget;
    auto* pathRow = new QHBoxLayout(m_storagePathRow);
    pathRow->setContentsMargins(0, 0, 0, 0);
    m_storagePath =
        field(QStringLiteral("storagePath"), configuration.versionStoragePath.value_or(QString()));
    // Read-only, so the path changes only through the folder picker.
    m_storagePath->setReadOnly(true);
    pathRow->addWidget(labelled("Mounted storage path", m_storagePath), 1);
    auto* pick = new QToolButton;
    pick->setObjectName(QStringLiteral("chooseStorageFolder"));
    pick->setIcon(style()->standardIcon(QStyle::SP_DirOpenIcon));
    pick->setToolTip(lit("Choose storage folder"));
    connect(pick, &QToolButton::clicked, this, [this] {
        const std::optional<QString> chosen =
            m_options.chooseFolder ? m_options.chooseFolder(this) : [this]() -> std::optional<QString> {
            const QString folder = QFileDialog::getExistingDirectory(this, lit("Choose storage folder"),
                                                                     dialogStartFolder(DialogFolder::pickFolder));
            rememberDialogChoice(DialogFolder::pickFolder, folder);
            return folder.isEmpty() ? std::nullopt : std::optional<QString>(folder);
        }();
        if (chosen && m_storagePath != nullptr) {
            m_storagePath->setText(*chosen);
        }
    });
    pathRow->addWidget(pick, 0, Qt::AlignBottom);
    column->addWidget(m_storagePathRow);

    m_errorLabel = new QLabel;
    m_errorLabel->setObjectName(QStringLiteral("errorText"));
    m_errorLabel->setWordWrap(true);
    m_errorLabel->setStyleSheet(QStringLiteral("color: #B3261E;"));
    column->addWidget(m_errorLabel);
    if (!m_loaded) {
        // Nothing may be saved over a configuration that was never read: the read can be tried again.
        auto* retry = new QPushButton(style()->standardIcon(QStyle::SP_BrowserReload), lit("Retry"));
        retry->setObjectName(QStringLiteral("retryLoad"));
        // The error is cleared first because a successful load never clears it; a failing read
        // sets it again.
        connect(retry, &QPushButton::clicked, this, [this] {
            m_error.reset();
            load();
        });
        column->addWidget(retry, 0, Qt::AlignLeft);
    }
    // A second save button at the foot of the form; it and the toolbar action both call save, and
    // refreshEnabled enables them together.
    m_saveButton = new QPushButton(style()->standardIcon(QStyle::SP_DialogSaveButton), lit("Save"));
    m_saveButton->setObjectName(QStringLiteral("saveButton"));
    connect(m_saveButton, &QPushButton::clicked, this, &DesktopRootSettingsScreen::save);
    column->addWidget(m_saveButton, 0, Qt::AlignLeft);
    column->addStretch(1);
    scroll->setWidget(form);
    outer->addWidget(scroll);
    m_column->addWidget(m_content);

    // These are connected only after the boxes got their loaded states, so building the form fires
    // none of these slots; the calls at the end apply the dependent states once.
    for (QCheckBox* box : {m_shareEnabled, m_allDevices, m_wifiOnly, m_versioning}) {
        connect(box, &QCheckBox::toggled, this, &DesktopRootSettingsScreen::refreshEnabled);
    }
    // currentIndex is -1 only for an empty box; the guard keeps m_shareRole from becoming an empty
    // string in that case.
    connect(m_role, &QComboBox::currentIndexChanged, this, [this] {
        if (m_role->currentIndex() >= 0) {
            m_shareRole = m_role->currentData().toString();
        }
    });
    connect(m_kind, &QComboBox::currentIndexChanged, this, [this] {
        // The storage kind decides whether the path row shows, so every change of it goes through
        // refreshEnabled.
        m_storageKind =
            m_kind->currentIndex() >= 0 ? m_kind->currentData().toString() : QStringLiteral("local");
        refreshEnabled();
    });
    showError();
    refreshEnabled();
}

// Removes every old item of the speed row, deleting the buttons it held (the trailing stretch has
// no widget). It then adds one exclusive checkable button per displayed limit.
void DesktopRootSettingsScreen::rebuildSpeedLimits() {
    auto* row = static_cast<QHBoxLayout*>(m_speedRow->layout());
    while (QLayoutItem* item = row->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    auto* group = new QButtonGroup(m_speedRow);
    group->setExclusive(true);
    for (const qint64 limit : displayedSpeedLimits(m_speedLimit)) {
        auto* segment = new QPushButton(speedLimitLabel(limit));
        segment->setObjectName(QStringLiteral("speedLimit"));
        segment->setProperty("bytesPerSecond", limit);
        segment->setCheckable(true);
        // No limit is held as none, so value_or(0) checks the "Unlimited" button; clicking that
        // button stores none again rather than 0.
        segment->setChecked(limit == m_speedLimit.value_or(0));
        connect(segment, &QPushButton::clicked, this,
                [this, limit] { m_speedLimit = limit == 0 ? std::nullopt : std::optional<qint64>(limit); });
        group->addButton(segment);
        row->addWidget(segment);
    }
    row->addStretch(1);
}

// Saving is allowed only after a successful read and while no load or save runs. The early return
// covers the constructor's call, made before load built the form; after that, every form pointer
// used below is set.
void DesktopRootSettingsScreen::refreshEnabled() {
    const bool canSave = m_loaded && !m_loading && !m_saving;
    m_saveAction->setEnabled(canSave);
    if (m_saveButton == nullptr) {
        return;
    }
    m_saveButton->setEnabled(canSave);
    m_role->setEnabled(m_shareEnabled->isChecked());
    m_deviceRows->setVisible(!m_allDevices->isChecked());
    m_metered->setEnabled(!m_wifiOnly->isChecked());
    const bool versions = m_versioning->isChecked();
    // The version policy inputs are greyed out together when versions are not kept; save still
    // reads and checks their text.
    for (QWidget* input : {static_cast<QWidget*>(m_retention), static_cast<QWidget*>(m_maxEntries),
                           static_cast<QWidget*>(m_maxStorage), static_cast<QWidget*>(m_kind)}) {
        input->setEnabled(versions);
    }
    m_storagePathRow->setVisible(m_storageKind != QLatin1String("local"));
}

// The label exists only once the form is built; before that, an error lives in m_error alone.
void DesktopRootSettingsScreen::showError() {
    if (m_errorLabel != nullptr) {
        m_errorLabel->setText(m_error.value_or(QString()));
        m_errorLabel->setVisible(m_error.has_value());
    }
}

// Example: "2" gives 2 × 1073741824 = 2147483648 bytes; "-1", "abc" or an empty field gives none,
// which save reports as a form error.
std::optional<qint64> DesktopRootSettingsScreen::maxStorageBytes(const QString& text) const {
    const QString trimmed = text.trimmed();
    // The trimmed text is compared, so spaces around an unchanged value still count as unchanged.
    if (m_loaded && trimmed == m_loadedStorageText) {
        return m_loadedStorageBytes;
    }
    bool ok = false;
    const double gib = trimmed.toDouble(&ok);
    if (!ok || !std::isfinite(gib) || gib < 0) {
        return std::nullopt;
    }
    // 2^63 bytes and more do not fit the signed 64-bit count the core keeps.
    const double bytes = std::round(gib * kGiB);
    if (!std::isfinite(bytes) || bytes >= 9223372036854775808.0) {
        return std::nullopt;
    }
    return qint64(bytes);
}

// Ignored until a read has succeeded, while a load or save runs, and before the form exists.
void DesktopRootSettingsScreen::save() {
    if (!m_loaded || m_loading || m_saving || m_name == nullptr) {
        return;
    }
    bool daysOk = false;
    bool entriesOk = false;
    // Both counts must parse as whole numbers; an empty or fractional field fails to parse and
    // blocks the save.
    const qint64 days = m_retention->text().trimmed().toLongLong(&daysOk);
    const qint64 entries = m_maxEntries->text().trimmed().toLongLong(&entriesOk);
    const QString name = m_name->text().trimmed();
    const std::optional<qint64> storageBytes = maxStorageBytes(m_maxStorage->text());
    if (name.isEmpty() || !daysOk || !entriesOk || !storageBytes) {
        m_error = lit("Check the folder name and version policy.");
        showError();
        return;
    }
    // Set and shown before the synchronous write, so both save controls are disabled while it
    // runs.
    m_saving = true;
    m_error.reset();
    showError();
    refreshEnabled();
    bool written = false;
    try {
        // Built afresh from the form and the page's held values, not from the loaded copy; a field
        // not assigned here keeps the type's default.
        SyncRootConfiguration configuration;
        configuration.rootId = m_root.id;
        configuration.displayName = name;
        configuration.shareEnabled = m_shareEnabled->isChecked();
        configuration.defaultShareRole = m_shareRole;
        configuration.syncAllDevices = m_allDevices->isChecked();
        configuration.selectedDeviceIds = m_selectedDeviceIds;
        for (const QString& pattern : m_ignore->toPlainText().split(QLatin1Char('\n'))) {
            if (!pattern.trimmed().isEmpty()) {
                configuration.ignorePatterns.append(pattern.trimmed());
            }
        }
        configuration.wifiOnly = m_wifiOnly->isChecked();
        configuration.allowMetered = m_metered->isChecked();
        configuration.speedLimitBps = m_speedLimit;
        configuration.versioningEnabled = m_versioning->isChecked();
        configuration.versionRetentionDays = days;
        configuration.versionMaxEntries = entries;
        configuration.versionMaxStorageBytes = *storageBytes;
        configuration.versionStorageKind = m_storageKind;
        // The storage path and device are sent only for a non-local kind; for "local" they stay
        // unset.
        if (m_storageKind != QLatin1String("local")) {
            configuration.versionStoragePath = m_storagePath->text().trimmed();
            configuration.versionStorageDeviceId = m_storageDeviceId;
        }
        m_bridge.updateRootConfiguration(configuration);
        written = true;
    } catch (const std::exception& error) {
        m_error = syncPageFailureText(error);
    }
    // Cleared whatever the outcome, so the controls come back; on failure the page stays open and
    // shows the error.
    m_saving = false;
    showError();
    refreshEnabled();
    if (written) {
        // saved is emitted before backRequested, so the opener can react to the new configuration
        // before the page is asked to close.
        emit saved();
        emit backRequested();
    }
}

}  // namespace pelmar

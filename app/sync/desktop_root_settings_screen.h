// The settings the sync core keeps for one sync root: its name, sharing defaults, the devices it
// syncs with, ignore patterns, network limits and version history. The page reads the whole
// configuration once, edits a copy and writes it back whole in one call; `saved` tells the opener
// that the configuration changed, and the page then asks to be closed.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

#include "api/cloud_device.h"
#include "bridge/sync_core_records.h"
#include "widgets/page_frame.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace pelmar {

class SyncCoreBridge;

class DesktopRootSettingsScreen : public DesktopPageScaffold {
    Q_OBJECT

  public:
    struct Options {
        // The account's devices and this PC's id (none before it is registered).
        QList<CloudDevice> devices;
        std::optional<QString> localDeviceId;
        // Opens the sharing of this root.
        std::function<void()> manageSharing;
        // The folder picker for mounted version storage; none when cancelled.
        std::function<std::optional<QString>(QWidget* parent)> chooseFolder;
    };

    // `bridge` must outlive the page. The configuration is read as soon as the event loop runs.
    DesktopRootSettingsScreen(const SyncCoreBridge& bridge, SyncRootInfo root, Options options,
                              QWidget* parent = nullptr);

    void load();
    // Checks the form and writes the configuration.
    void save();

    bool isLoading() const { return m_loading; }
    bool isSaving() const { return m_saving; }
    bool isLoaded() const { return m_loaded; }
    const std::optional<QString>& errorText() const { return m_error; }

    // The preset limits in bytes per second plus `current` when it is set and not one of them,
    // ascending; 0 stands for no limit.
    static QList<qint64> displayedSpeedLimits(std::optional<qint64> current);
    // "Unlimited", "1 MB/s", "0 MB/s" for a limit below one MiB per second.
    static QString speedLimitLabel(qint64 bytesPerSecond);

  signals:
    // The configuration was written; the page closes itself right after.
    void saved();

  private:
    void buildForm();
    void refreshEnabled();
    void rebuildDevices();
    void rebuildSpeedLimits();
    void showError();
    // The bytes of the "Maximum version storage (GiB)" text: the loaded count while the text is as
    // loaded, else the GiB value; none for a negative, non-finite or too large value.
    std::optional<qint64> maxStorageBytes(const QString& text) const;

    const SyncCoreBridge& m_bridge;
    SyncRootInfo m_root;
    Options m_options;
    bool m_loading = true;
    bool m_saving = false;
    // Save stays off until a read succeeded: writing the pre-load defaults back would wipe the
    // root's real configuration.
    bool m_loaded = false;
    qint64 m_loadedStorageBytes = 0;
    QString m_loadedStorageText;
    std::optional<QString> m_error;

    // The form's values that no field holds.
    QString m_storageKind = QStringLiteral("local");
    std::optional<QString> m_storageDeviceId;
    QStringList m_selectedDeviceIds;
    QString m_shareRole = QStringLiteral("edit");
    std::optional<qint64> m_speedLimit;

    QToolButton* m_saveAction;
    QVBoxLayout* m_column;
    QWidget* m_content = nullptr;
    QLineEdit* m_name = nullptr;
    QCheckBox* m_shareEnabled = nullptr;
    QComboBox* m_role = nullptr;
    QCheckBox* m_allDevices = nullptr;
    QWidget* m_deviceRows = nullptr;
    QPlainTextEdit* m_ignore = nullptr;
    QCheckBox* m_wifiOnly = nullptr;
    QCheckBox* m_metered = nullptr;
    QWidget* m_speedRow = nullptr;
    QCheckBox* m_versioning = nullptr;
    QLineEdit* m_retention = nullptr;
    QLineEdit* m_maxEntries = nullptr;
    QLineEdit* m_maxStorage = nullptr;
    QComboBox* m_kind = nullptr;
    QWidget* m_storagePathRow = nullptr;
    QLineEdit* m_storagePath = nullptr;
    QLabel* m_errorLabel = nullptr;
    QPushButton* m_saveButton = nullptr;
};

}  // namespace pelmar

// The earlier versions of files that the sync core keeps for one sync root: one row per version in
// the core's order, its details, and a restore over the current file or beside it as a new file.
#pragma once

#include <QCoroTask>
#include <QList>
#include <QString>
#include <functional>
#include <optional>

#include "bridge/sync_core_records.h"
#include "widgets/page_frame.h"

class QVBoxLayout;

namespace pelmar {

class SyncCoreBridge;

class DesktopFileVersionsScreen : public DesktopPageScaffold {
    Q_OBJECT

  public:
    // The name people read for a device the versions name by id.
    using DeviceNames = std::function<QString(const QString& deviceId)>;

    // `bridge` must outlive the page. The list is read as soon as the event loop runs.
    DesktopFileVersionsScreen(const SyncCoreBridge& bridge, QString rootId, QString rootLabel,
                              QWidget* parent = nullptr);
    DesktopFileVersionsScreen(const SyncCoreBridge& bridge, QString rootId, QString rootLabel,
                              DeviceNames deviceNames, QWidget* parent = nullptr);

    // Lists the versions again; a failure keeps the rows shown.
    void load();
    // Asks how to restore and restores.
    QCoro::Task<> restore(FileVersionInfo version);
    // Shows the version's details; nothing is sent to the core.
    QCoro::Task<> compare(FileVersionInfo version);

    bool isLoading() const { return m_loading; }
    const QList<FileVersionInfo>& versions() const { return m_versions; }
    const std::optional<QString>& errorText() const { return m_error; }

    // "2025-03-04 09:05:07" in the PC's local time.
    static QString formatTime(const Timestamp& time);
    // "1023 B", "1.5 KiB", "1.0 MiB", "2.0 GiB".
    static QString formatSize(qint64 bytes);
    // The seven lines of the details dialog; devices by their names where `deviceNames` is given.
    static QString details(const FileVersionInfo& version, const DeviceNames& deviceNames = {});

  private:
    void rebuild();
    QWidget* buildRow(const FileVersionInfo& version);

    const SyncCoreBridge& m_bridge;
    QString m_rootId;
    DeviceNames m_deviceNames;
    QList<FileVersionInfo> m_versions;
    bool m_loading = true;
    std::optional<QString> m_error;

    QVBoxLayout* m_column;
    QWidget* m_content = nullptr;
};

}  // namespace pelmar

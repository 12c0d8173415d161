// Files with exactly the same content inside one sync root of this PC and, when the user asks for it,
// on the account's other online devices. The user keeps one local copy of each group and moves the
// other local copies to the root's trash; remote copies are shown but never removed from here. The
// sync core scans and cleans up; each other device contributes the fingerprint manifest it sends.
#pragma once

#include <QCoroTask>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

#include "api/cloud_device.h"
#include "bridge/sync_core_records.h"
#include "widgets/page_frame.h"

class QCheckBox;
class QToolButton;
class QVBoxLayout;

namespace pelmar {

class SyncCoreBridge;

class DuplicateFilesScreen : public DesktopPageScaffold {
    Q_OBJECT

  public:
    // Asks one device for its fingerprint manifest of this PC's root (`deviceId`, `rootId`) and
    // returns the reply; throws when the device cannot be asked or refuses.
    using FingerprintRequest = std::function<QCoro::Task<QJsonObject>(QString deviceId, QString rootId)>;

    // `bridge` must outlive the page. Without `requestFingerprints` other devices cannot be included.
    // No scan runs until the user starts one.
    DuplicateFilesScreen(const SyncCoreBridge& bridge, QString localDeviceId, SyncRootInfo root,
                         QList<CloudDevice> devices, FingerprintRequest requestFingerprints,
                         QWidget* parent = nullptr);

    // Asks the online devices (when included), then scans; nothing while working.
    QCoro::Task<> scan();
    // Asks, then moves the group's marked copies to the trash and scans again.
    QCoro::Task<> cleanup(QString groupId);
    void chooseOriginal(const QString& groupId, const QString& fileKey);
    void setMarked(const QString& groupId, const QString& fileKey, bool marked);
    void setIncludePeers(bool include);

    bool isWorking() const { return m_working; }
    bool includePeers() const { return m_includePeers; }
    const std::optional<DuplicateScanInfo>& scanResult() const { return m_scan; }
    const QMap<QString, QString>& originals() const { return m_originals; }
    const QMap<QString, QSet<QString>>& removals() const { return m_removals; }
    const std::optional<QString>& errorText() const { return m_error; }
    // The names of the devices the last scan asked but could not compare.
    const QStringList& notCompared() const { return m_notCompared; }
    // The name of the device being asked, while a scan asks one.
    const std::optional<QString>& asking() const { return m_asking; }

    // True when `reply` is a manifest of `deviceId` that speaks for that device's files only: its
    // "deviceId" is the device and every "fileKey" starts with the device's id and ":".
    static bool manifestBelongsTo(const QJsonObject& reply, const QString& deviceId);

  private:
    QCoro::Task<> runScan();
    void applyScan(DuplicateScanInfo scan);
    QString deviceName(const CloudDevice& device) const;
    void rebuild();
    QWidget* groupBlock(const DuplicateGroupInfo& group);
    QWidget* fileRow(const DuplicateGroupInfo& group, const DuplicateFileInfo& file);

    const SyncCoreBridge& m_bridge;
    QString m_localDeviceId;
    SyncRootInfo m_root;
    QList<CloudDevice> m_devices;
    FingerprintRequest m_requestFingerprints;

    std::optional<DuplicateScanInfo> m_scan;
    QMap<QString, QString> m_originals;
    QMap<QString, QSet<QString>> m_removals;
    bool m_working = false;
    bool m_includePeers = false;
    std::optional<QString> m_error;
    QStringList m_notCompared;
    std::optional<QString> m_asking;

    QToolButton* m_scanAction;
    QVBoxLayout* m_column;
    QWidget* m_content = nullptr;
};

}  // namespace pelmar

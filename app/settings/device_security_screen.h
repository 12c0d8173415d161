// The devices of the account and their end-to-end keys: the key approvals other devices wait for,
// the account's other devices with their online state (revoke a key, remove a device), devices of
// other accounts linked through a short code (create, redeem, disconnect), and the account's
// recovery package, whose key is shown once. The list follows the server's device catalogue live.
#pragma once

#include <QCoroTask>
#include <QDateTime>
#include <QList>
#include <QMetaObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <optional>

#include "api/api_records.h"
#include "api/cloud_device.h"
#include "api/session_services.h"
#include "widgets/page_frame.h"

class QLineEdit;
class QToolButton;
class QVBoxLayout;

namespace pelmar {

class DeviceRepository;
class PelmarApiClient;

class DeviceSecurityScreen : public DesktopPageScaffold {
    Q_OBJECT

  public:
    struct Inputs {
        // Key operations and catalogue events. The session may replace its peer service while the
        // page is open; the page then fails its key operations instead of reaching a gone service.
        QPointer<SessionPeerService> peerService;
        PelmarApiClient* api = nullptr;             // device links
        DeviceRepository* repository = nullptr;     // the account's devices
        std::function<QCoro::Task<>()> refreshDevices;  // the session's own device refresh
        QList<CloudDevice> devices;  // the session's list when the page opens
        QString deviceId;            // this PC
    };

    // Every pointer in `inputs` must outlive the page. Refreshes once it is first shown.
    explicit DeviceSecurityScreen(Inputs inputs, QWidget* parent = nullptr);
    ~DeviceSecurityScreen() override;

    // Pending approvals, then the devices; busy meanwhile.
    QCoro::Task<> refresh();
    // Each asks first; nothing is sent when the user says no.
    QCoro::Task<> approve(PendingDeviceApproval approval);
    QCoro::Task<> revoke(CloudDevice device);
    QCoro::Task<> remove(CloudDevice device);
    QCoro::Task<> disconnectLinkedDevice(CloudDevice device);
    QCoro::Task<> createLinkCode();
    // Redeems the code typed in the field (upper case, surrounding blanks removed).
    QCoro::Task<> redeemLinkCode();
    QCoro::Task<> createRecoveryKey();
    // A catalogue event from the peer service: the list changes and is sorted again.
    void applyCatalogEvent(const DeviceCatalogEvent& event);

    bool isBusy() const { return m_busy; }
    const std::optional<QString>& errorText() const { return m_error; }
    const QList<PendingDeviceApproval>& pendingApprovals() const { return m_pending; }
    const QList<CloudDevice>& devices() const { return m_devices; }
    const std::optional<DeviceLinkInvitation>& linkCode() const { return m_linkCode; }
    const std::optional<QString>& recoveryKey() const { return m_recoveryKey; }
    QLineEdit* linkCodeField() const { return m_codeField; }

    // "2025-03-07 14:05:09.000" in the PC's local time; microseconds only when not zero.
    static QString formatTime(const Timestamp& time);
    // The device's name for a request's requester: "Unknown device" when it is not in the list.
    static QString requesterName(const QJsonObject& request, const QList<CloudDevice>& devices);

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    // Busy, the action, the error on failure; not busy again when the page still exists.
    QCoro::Task<bool> runAction(std::function<QCoro::Task<>()> action);
    QCoro::Task<bool> confirm(QString objectName, QString title, QString text, QString cancelLabel,
                              QString confirmLabel);
    QCoro::Task<> reloadDevices();
    // The peer service, or a failure when it is gone.
    static SessionPeerService& peerOf(const QPointer<SessionPeerService>& service);
    void rebuild();
    QWidget* buildLinkCard();
    QWidget* buildPendingRow(const PendingDeviceApproval& approval);
    QWidget* buildRecoveryRow();
    QWidget* buildDeviceRow(const CloudDevice& device);

    Inputs m_inputs;
    QList<PendingDeviceApproval> m_pending;
    QList<CloudDevice> m_devices;
    bool m_busy = false;
    bool m_started = false;
    std::optional<QString> m_error;
    std::optional<DeviceLinkInvitation> m_linkCode;
    std::optional<QString> m_recoveryKey;
    QMetaObject::Connection m_catalogSubscription;

    QToolButton* m_refresh;
    QLineEdit* m_codeField;
    QVBoxLayout* m_column;
    QWidget* m_content = nullptr;
};

}  // namespace pelmar

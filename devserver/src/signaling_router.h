// The stand-in server's signaling socket: one WebSocket per device at "/pelmar/ws/signaling" on the
// server's own port.
//
// The bearer token is checked on the upgrade request, before any WebSocket exists. A socket then
// registers one device of the token's account ("register-device" → "registered"); a newer socket of
// the same device closes the older one. The router announces devices coming and going to the
// account's other registered devices, answers "logout-device", and sets up peer connections:
// "connection-request" opens a connection between two devices of one account, or from a device of
// an account that a folder was shared with to that folder on its provider device, and the set-up
// messages of a connection ("connection-accept", "offer", "answer", "ice-candidate") pass only
// between its two devices, rebuilt from their known keys so nothing else a sender adds is forwarded.
//
// Browsers that open a share link reach the folder's provider device through a second socket,
// "/pelmar/ws/web-share?share=<web share id>" (no token: the link's id is what a browser holds). Each
// such socket is one browser session with a new web session id; the router speaks the device side's
// "web-share-*" messages to the provider and a small browser-side set to the browser (see
// devserver/README.md).
//
// Other parts of the stand-in reach the devices through `sendToAccountDevices` and `sendToDevice`.
// Tests steer the router through the hooks at the end of the class (also served as
// "/pelmar/test/signaling/..." routes when the server runs with test hooks).
#pragma once

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWebSocketServer>
#include <functional>
#include <optional>

#include "http_server.h"

class QTcpSocket;
class QWebSocket;

namespace pelmar::devserver {

// What the router asks of the account store.
struct SignalingDirectory {
    // The account of a valid, unexpired access token.
    std::function<std::optional<QString>(const QString& accessToken)> accountForToken;
    // The account a device belongs to.
    std::function<std::optional<QString>(const QString& deviceId)> accountOfDevice;
    // The permission object of another account's connection to a folder on the target device: none
    // unless the folder was shared with that account and the target device provides it.
    std::function<std::optional<QJsonObject>(const QString& accountId, const QString& folderPublicId,
                                             const QString& targetDeviceId)>
        sharedFolderPermissions;
    // Whether the device may no longer reach the folder (a space blocked it as lost).
    std::function<bool(const QString& deviceId, const QString& folderPublicId)> deviceBlockedFromFolder;
    // The device as device lists show it (for catalog events), or an empty object.
    std::function<QJsonObject(const QString& deviceId)> deviceJson;
    // The device that provides a shared folder, if the folder exists and one does.
    std::function<std::optional<QString>(const QString& folderPublicId)> folderProvider;
    // A browser opens a session on a web share: false refuses it (an expired or used-up link); a
    // session that is let in counts as one use.
    std::function<bool(const QString& webShareId)> webSessionStarting;
    // The provider reported a browser transfer ("web-share-complete") of a session on the web share.
    std::function<void(const QString& webShareId, const QJsonObject& report)> webTransferReported;
    std::function<void(const QString&)> log;
};

// A peer connection that the router set up between two devices.
struct SignalingConnection {
    QString connectionId;
    QString fromDeviceId;
    QString toDeviceId;
    std::optional<QString> folderPublicId;
    // The last "connection-state" each device reported, by device id.
    QHash<QString, QJsonObject> reportedStates;
};

// A folder's browser link: what a browser that opens it may do, through which device.
struct WebShare {
    QString webShareId;
    QString folderPublicId;
    QString providerDeviceId;
    QJsonObject permissions;
    QJsonValue maxFileSizeBytes;   // a number, or undefined for none
    QJsonValue uploadQuotaBytes;   // a number, or undefined for none
    QJsonValue allowedExtensions;  // a list, or undefined for none
};

class SignalingRouter : public QObject {
    Q_OBJECT
  public:
    explicit SignalingRouter(SignalingDirectory directory, QObject* parent = nullptr);
    ~SignalingRouter() override;

    static constexpr qint64 kDefaultHeartbeatIntervalSeconds = 20;
    // Signaling carries descriptions, candidates and small notices; a message (or one of its frames)
    // larger than this closes its socket before the server buffers it.
    static constexpr qint64 kMaxMessageBytes = 1024 * 1024;

    // Takes a WebSocket upgrade request whose bytes are still unread on `socket`. Requests for another
    // path, without a valid token, or refused by a test hook are answered over HTTP and closed; the
    // rest go to the WebSocket handshake. The router takes the socket either way.
    void handleUpgrade(const HttpRequest& request, QTcpSocket* socket);

    // --- for the rest of the stand-in ---
    // Whether a socket of the device is registered now.
    bool isOnline(const QString& deviceId) const;
    // Sends `message` to every registered device of the account except `exceptDeviceId`.
    void sendToAccountDevices(const QString& accountId, const QJsonObject& message,
                              const QString& exceptDeviceId = QString());
    // Sends `message` to the device when it is registered; false when it is not.
    bool sendToDevice(const QString& deviceId, const QJsonObject& message);
    // A "DEVICE_*" catalog event about `deviceId` for the account's other registered devices; the
    // device record is added when the device still exists.
    void announceDevice(const QString& accountId, const QString& type, const QString& deviceId);

    const QHash<QString, SignalingConnection>& connections() const { return m_connections; }

    // --- test hooks ---
    // The hooks act on the device's registered socket, else on the last socket that asked to register
    // it. Breaks that socket without a closing handshake; false when there is none.
    bool dropDevice(const QString& deviceId);
    // Sends any text as one frame to the device's socket (registered or not); false when it has none.
    bool injectToDevice(const QString& deviceId, const QString& text);
    // Every frame a device sent, in order, decoded (a frame that is no JSON object is kept as
    // {"_raw": text}); frames are filed under the device a socket registered, and "register-device"
    // under the device it names.
    QList<QJsonObject> framesFrom(const QString& deviceId) const { return m_framesByDevice.value(deviceId); }
    // The same frames as the texts that arrived.
    QStringList rawFramesFrom(const QString& deviceId) const { return m_rawFramesByDevice.value(deviceId); }
    void clearFrames() {
        m_framesByDevice.clear();
        m_rawFramesByDevice.clear();
    }
    // The next `count` upgrades are answered 503 and closed.
    void refuseNextUpgrades(int count) { m_upgradesToRefuse = count; }
    // While set, "register-device" is recorded but not answered.
    void setWithholdRegistered(bool withhold) { m_withholdRegistered = withhold; }
    // The "heartbeatIntervalSeconds" sent with "registered", sent as given (zero and negative too).
    void setHeartbeatIntervalSeconds(qint64 seconds) { m_heartbeatIntervalSeconds = seconds; }
    // Messages of these types are recorded but neither answered nor acted on.
    void setIgnoredTypes(const QStringList& types) { m_ignoredTypes = types; }
    // How many upgrade requests arrived (refused ones included).
    int upgradeCount() const { return m_upgradeCount; }

    // A browser link to the folder; none when the folder has no provider device.
    // `webShareId` names it (an invitation's id); a new id when empty.
    std::optional<WebShare> createWebShare(const QString& folderPublicId, const QJsonObject& permissions,
                                           const QJsonObject& limits, const QString& webShareId = {});
    // Revokes a browser link: its live sessions end, the provider told "share-access-revoked".
    void removeWebShare(const QString& webShareId);
    // Ends a peer connection the server no longer allows: both devices get `message` with its id.
    void endConnection(const QString& connectionId, QJsonObject message);

    // The "/test/signaling/..." routes (path below "/pelmar"); none for another path.
    std::optional<HttpResponse> handleTestRoute(const HttpRequest& request, const QString& path);

  private:
    struct Client {
        QPointer<QWebSocket> socket;
        QString accountId;
        QString deviceId;      // set once registered
        QString webSessionId;  // a browser's socket: its session; no account, never a device
    };
    // One browser on a share link, between its socket and the provider device.
    struct WebSession {
        QString webSessionId;
        QString providerDeviceId;
        QPointer<QWebSocket> browser;  // none for a session a test hook started
        QString webShareId;
    };

    void acceptPending();
    void receive(QWebSocket* socket, const QString& text);
    void socketClosed(QWebSocket* socket);
    void handleRegister(Client& client, const QJsonObject& message);
    void handleConnectionRequest(Client& client, const QJsonObject& message);
    void relay(Client& client, const QJsonObject& message);
    void recordState(Client& client, const QJsonObject& message);
    void startWebSession(QWebSocket* socket, const WebShare& share);
    void receiveFromBrowser(Client& client, const QJsonObject& message);
    void relayToBrowser(Client& client, const QJsonObject& message);
    void recordWebTransfer(Client& client, const QJsonObject& message);
    void endWebSessionsOf(const QString& providerDeviceId);
    void sendTo(QWebSocket* socket, const QJsonObject& message);
    void sendError(QWebSocket* socket, const QString& code, const QString& message,
                   const QJsonObject& ids = {});
    void log(const QString& line) const;
    QWebSocket* socketOfDevice(const QString& deviceId) const;

    SignalingDirectory m_directory;
    QWebSocketServer m_server;
    // Upgrades handed to the handshake: the client's port (unique among open loopback connections)
    // to the account its token named.
    QHash<quint16, QString> m_pendingAccounts;
    QHash<quint16, QString> m_pendingBrowsers;  // the same for browsers: port → web share id
    QHash<QWebSocket*, Client> m_clients;
    QHash<QString, QWebSocket*> m_registered;          // device id → its current socket
    QHash<QString, QPointer<QWebSocket>> m_claimedBy;  // device id → the last socket that asked for it
    QHash<QString, SignalingConnection> m_connections;
    QHash<QString, WebShare> m_webShares;      // by web share id
    QHash<QString, WebSession> m_webSessions;  // by web session id
    QHash<QString, QList<QJsonObject>> m_framesByDevice;
    QHash<QString, QStringList> m_rawFramesByDevice;
    int m_upgradesToRefuse = 0;
    int m_upgradeCount = 0;
    bool m_withholdRegistered = false;
    QStringList m_ignoredTypes;
    qint64 m_heartbeatIntervalSeconds = kDefaultHeartbeatIntervalSeconds;
};

}  // namespace pelmar::devserver

/*
 * Routes WebSocket signaling between devices of one account, and between a sharing device and a
 * browser that opened a web share link; it also exposes test hooks that steer and inspect that
 * routing. handleUpgrade checks each HTTP upgrade's path, then its share id or bearer token, and
 * parks the result under the peer port. acceptPending matches each finished WebSocket to that
 * entry and files it as a Client. receive records every text frame under its sender and dispatches
 * it by "type" to registration, connection setup, relay between peers or the browser-share path.
 * Closing a socket unwinds the map entries that point at it, and account and folder decisions come
 * from SignalingDirectory callbacks, each of which may be unset.
 */
#include "signaling_router.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTcpSocket>
#include <QUrlQuery>
#include <QUuid>
#include <QWebSocket>
#include <cstdio>

namespace pelmar::devserver {
namespace {

// handleUpgrade accepts only these two paths: the first serves devices with a bearer token, the
// second serves browsers holding a share id.
constexpr char kSignalingPath[] = "/pelmar/ws/signaling";
constexpr char kWebSharePath[] = "/pelmar/ws/web-share";

// The ids are copied to the top level so the peer can match the error to its request; for example,
// ids {"requestId":"r1"} give {"type":"error","requestId":"r1","error":{"code":…,"message":…}}.
// "error" is inserted after the ids, so an id key with that name is overwritten.
QJsonObject errorMessage(const QString& code, const QString& message, const QJsonObject& ids) {
    QJsonObject error{{"type", "error"}};
    for (auto it = ids.begin(); it != ids.end(); ++it) {
        error.insert(it.key(), it.value());
    }
    error.insert(QStringLiteral("error"), QJsonObject{{"code", code}, {"message", message}});
    return error;
}

// Two devices of one account reach each other with every right.
QJsonObject sameAccountPermissions() {
    // handleConnectionRequest sends this object, with all ten flags true, in both the ack and the
    // request whenever the target belongs to the caller's account.
    return QJsonObject{{"canView", true},   {"canDownload", true}, {"canPrint", true}, {"canEdit", true},
                       {"canUpload", true}, {"canRename", true},   {"canMove", true},  {"canDelete", true},
                       {"canShare", true},  {"canManage", true}};
}

// A refused upgrade never becomes a WebSocket, so it is answered as plain HTTP on the raw TCP
// socket. The socket is deleted only once it reports disconnected, which lets the response be
// written out first.
void answerAndClose(QTcpSocket* socket, int status, const QByteArray& text) {
    QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + ' ' + httpReasonPhrase(status) + "\r\n";
    out += "Content-Type: text/plain; charset=utf-8\r\nContent-Length: " + QByteArray::number(text.size()) +
           "\r\nConnection: close\r\n\r\n" + text;
    socket->write(out);
    socket->disconnectFromHost();
    QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
}

// Returns a value only for a JSON string, so a missing key, a null or a number all give nullopt;
// for example, "deviceId": 5 is treated as absent, not as "5".
std::optional<QString> optionalText(const QJsonObject& message, const char* key) {
    const QJsonValue value = message.value(QLatin1String(key));
    return value.isString() ? std::optional<QString>(value.toString()) : std::nullopt;
}

}  // namespace

// The server never listens on its own: it only takes the sockets that handleUpgrade hands over,
// and each handover ends in newConnection and then acceptPending.
SignalingRouter::SignalingRouter(SignalingDirectory directory, QObject* parent)
    : QObject(parent),
      m_directory(std::move(directory)),
      m_server(QStringLiteral("pelmar_devserver"), QWebSocketServer::NonSecureMode) {
    connect(&m_server, &QWebSocketServer::newConnection, this, &SignalingRouter::acceptPending);
}

SignalingRouter::~SignalingRouter() {
    // The sockets must not report their closing into a router that is going away.
    for (auto it = m_clients.begin(); it != m_clients.end(); ++it) {
        if (it.value().socket) {
            it.value().socket->disconnect(this);
        }
    }
}

// Falls back to stderr when no log callback is set, so refusals and registrations are still
// printed.
void SignalingRouter::log(const QString& line) const {
    if (m_directory.log) {
        m_directory.log(line);
    } else {
        std::fprintf(stderr, "%s\n", line.toUtf8().constData());
    }
}

// The router takes ownership of the TCP socket before any check, so the socket belongs to the
// router on every branch. Every attempt is counted, including refused ones. The checks run in this
// order: path, forced refusal, then share id or bearer token.
void SignalingRouter::handleUpgrade(const HttpRequest& request, QTcpSocket* socket) {
    socket->setParent(this);
    ++m_upgradeCount;
    if (request.path != kSignalingPath && request.path != kWebSharePath) {
        answerAndClose(socket, 404, "No such endpoint.");
        return;
    }
    // Each refusal uses up one unit of the count set by the refuse-upgrades hook; a count of 2
    // answers the next two upgrades with 503 and lets the third through. Because the path is
    // checked first, 404 answers use up nothing.
    if (m_upgradesToRefuse > 0) {
        --m_upgradesToRefuse;
        answerAndClose(socket, 503, "Signaling is unavailable.");
        return;
    }
    if (request.path == kWebSharePath) {
        // '+' is rewritten to %20 before decoding because QUrlQuery keeps '+' literal; share=a+b
        // therefore looks up the id "a b".
        QByteArray query = request.query;
        query.replace('+', "%20");
        const QString shareId =
            QUrlQuery(QString::fromLatin1(query)).queryItemValue(QStringLiteral("share"), QUrl::FullyDecoded);
        if (!m_webShares.contains(shareId)) {
            answerAndClose(socket, 404, "The share link is invalid or was revoked.");
            return;
        }
        // The WebSocket handshake finishes after this call returns, so the share id is kept under
        // the peer port until acceptPending takes it for the socket with that port.
        m_pendingBrowsers.insert(socket->peerPort(), shareId);
        m_server.handleConnection(socket);
        return;
    }
    // Only the case-sensitive "Bearer " prefix is read, and the token is everything after its
    // seven characters, read as Latin-1. If accountForToken is unset, every device upgrade gets
    // 401.
    const QByteArray authorization = request.header("authorization");
    std::optional<QString> accountId;
    if (authorization.startsWith("Bearer ") && m_directory.accountForToken) {
        accountId = m_directory.accountForToken(QString::fromLatin1(authorization.mid(7)));
    }
    if (!accountId) {
        answerAndClose(socket, 401, "The access token is invalid or has expired.");
        return;
    }
    // As with browsers, the account waits under the peer port until acceptPending files the
    // socket.
    m_pendingAccounts.insert(socket->peerPort(), *accountId);
    m_server.handleConnection(socket);
}

// Drains every WebSocket whose handshake has finished. The frame and message limits are set before
// any signal is connected. A browser socket gets a Client with no account and starts a web session
// at once. A device socket needs a parked account, and is aborted if it has none.
void SignalingRouter::acceptPending() {
    while (QWebSocket* socket = m_server.nextPendingConnection()) {
        socket->setMaxAllowedIncomingFrameSize(kMaxMessageBytes);
        socket->setMaxAllowedIncomingMessageSize(kMaxMessageBytes);
        // Browser entries are looked up before account entries.
        if (m_pendingBrowsers.contains(socket->peerPort())) {
            const QString shareId = m_pendingBrowsers.take(socket->peerPort());
            socket->setParent(this);
            m_clients.insert(socket, Client{socket, QString(), QString(), QString()});
            connect(socket, &QWebSocket::textMessageReceived, this,
                    [this, socket](const QString& text) { receive(socket, text); });
            connect(socket, &QWebSocket::disconnected, this, [this, socket] { socketClosed(socket); });
            // This call comes after the Client is filed because startWebSession writes the session
            // id into m_clients[socket].
            startWebSession(socket, m_webShares.value(shareId));
            continue;
        }
        const std::optional<QString> accountId =
            m_pendingAccounts.contains(socket->peerPort())
                ? std::optional(m_pendingAccounts.take(socket->peerPort()))
                : std::nullopt;
        if (!accountId) {
            // A socket with no parked account is cut off at once instead of being kept
            // unauthenticated.
            socket->abort();
            socket->deleteLater();
            continue;
        }
        socket->setParent(this);
        // A device client starts with an empty device id, so receive answers everything but
        // register-device with device_not_registered until handleRegister fills the id.
        m_clients.insert(socket, Client{socket, *accountId, QString(), QString()});
        connect(socket, &QWebSocket::textMessageReceived, this,
                [this, socket](const QString& text) { receive(socket, text); });
        connect(socket, &QWebSocket::disconnected, this, [this, socket] { socketClosed(socket); });
    }
}

// Messages to a null or unconnected socket are dropped without a report, so callers can send to
// peers that may have just left without checking first.
void SignalingRouter::sendTo(QWebSocket* socket, const QJsonObject& message) {
    if (socket != nullptr && socket->state() == QAbstractSocket::ConnectedState) {
        socket->sendTextMessage(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
    }
}

void SignalingRouter::sendError(QWebSocket* socket, const QString& code, const QString& message,
                                const QJsonObject& ids) {
    sendTo(socket, errorMessage(code, message, ids));
}

// Frames from a socket that is no longer in m_clients, such as one replaced by a newer socket, are
// ignored entirely. All other frames are first recorded, then dispatched.
void SignalingRouter::receive(QWebSocket* socket, const QString& text) {
    auto found = m_clients.find(socket);
    if (found == m_clients.end()) {
        return;
    }
    Client& client = found.value();
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
    // Text that is not a JSON object, such as broken JSON or an array, is wrapped as {"_raw":
    // text} so it can still be recorded; the check below keeps it from being dispatched.
    const QJsonObject message = document.isObject() ? document.object() : QJsonObject{{"_raw", text}};
    const QString type = message.value(QStringLiteral("type")).toString();

    // Browser frames are filed under "web:<session id>" and device frames under the registered id.
    // A register-device frame from an unregistered socket is filed under the id it claims. Any
    // other frame from an unregistered socket is not kept.
    QString filedUnder = client.deviceId;
    if (!client.webSessionId.isEmpty()) {
        filedUnder = QStringLiteral("web:") + client.webSessionId;
    } else if (type == QLatin1String("register-device")) {
        filedUnder = message.value(QStringLiteral("deviceId")).toString();
    }
    if (!filedUnder.isEmpty()) {
        // The parsed object and the exact text are both kept; the "sent" test hook returns the raw
        // texts.
        m_framesByDevice[filedUnder].append(message);
        m_rawFramesByDevice[filedUnder].append(text);
    }
    // Ignored types, set by the "ignore" hook, are still recorded above but get no reaction and no
    // error.
    if (!document.isObject() || m_ignoredTypes.contains(type)) {
        return;
    }
    // Browser clients are routed before the device checks, so a browser never reaches the
    // device-only types below.
    if (!client.webSessionId.isEmpty()) {
        receiveFromBrowser(client, message);
        return;
    }

    if (type == QLatin1String("register-device")) {
        handleRegister(client, message);
        return;
    }
    // Every type handled after this point needs a registered device.
    if (client.deviceId.isEmpty()) {
        sendError(socket, QStringLiteral("device_not_registered"),
                  QStringLiteral("Register this device on the socket first."));
        return;
    }
    if (type == QLatin1String("heartbeat")) {
        return;  // kept in the frames; the socket being open is what counts
    }
    // The logout is only acknowledged: the registration and the online status stay until the
    // socket closes.
    if (type == QLatin1String("logout-device")) {
        sendTo(socket, QJsonObject{{"type", "device-logout-ack"}});
        return;
    }
    if (type == QLatin1String("connection-request")) {
        handleConnectionRequest(client, message);
        return;
    }
    // These types pass between the two devices of an existing connection.
    if (type == QLatin1String("connection-accept") || type == QLatin1String("offer") ||
        type == QLatin1String("answer") || type == QLatin1String("ice-candidate")) {
        relay(client, message);
        return;
    }
    if (type == QLatin1String("connection-state")) {
        recordState(client, message);
        return;
    }
    // These types go from a sharing device back to its browser.
    if (type == QLatin1String("web-share-accept") || type == QLatin1String("web-share-reject") ||
        type == QLatin1String("web-share-answer") || type == QLatin1String("web-share-ice-candidate")) {
        relayToBrowser(client, message);
        return;
    }
    // Completion reports from the provider go to the directory callback.
    if (type == QLatin1String("web-share-complete")) {
        recordWebTransfer(client, message);
        return;
    }
    // Any other type is kept in the frames and otherwise ignored.
}

// A claimed device id is accepted only when the directory says it belongs to this socket's
// account. A socket that already holds one device id cannot switch to another, but registering the
// same id again is accepted and sends "registered" again.
void SignalingRouter::handleRegister(Client& client, const QJsonObject& message) {
    QWebSocket* socket = client.socket;
    const std::optional<QString> deviceId = optionalText(message, "deviceId");
    const std::optional<QString> owner =
        deviceId && m_directory.accountOfDevice ? m_directory.accountOfDevice(*deviceId) : std::nullopt;
    if (!deviceId || !owner || *owner != client.accountId) {
        log(QStringLiteral("[DEVSERVER] signaling registration refused deviceId=%1")
                .arg(deviceId.value_or(QStringLiteral("<none>"))));
        sendError(socket, QStringLiteral("device_not_found"),
                  QStringLiteral("This device is not registered to the account."));
        return;
    }
    if (!client.deviceId.isEmpty() && client.deviceId != *deviceId) {
        sendError(socket, QStringLiteral("device_mismatch"),
                  QStringLiteral("This socket is registered for another device."));
        return;
    }
    // The claim is recorded before the withhold check, so socketOfDevice can still find a socket
    // that asked to register but was never answered.
    m_claimedBy.insert(*deviceId, socket);
    // While withholding is on, the socket gets no "registered" reply and no online announcement,
    // and client.deviceId stays empty, so its later messages get device_not_registered.
    if (m_withholdRegistered) {
        return;
    }
    // wasOnline is read before the insert, so a device that reconnects while its old socket is
    // still registered is not announced online a second time.
    const bool wasOnline = m_registered.contains(*deviceId);
    QWebSocket* older = m_registered.value(*deviceId);
    client.deviceId = *deviceId;
    m_registered.insert(*deviceId, socket);
    if (older != nullptr && older != socket) {
        // The device moved to a new socket: the old one is closed without announcing it offline.
        m_clients.remove(older);
        // The old socket is taken out of m_clients and cut off from this router before it closes,
        // so its disconnected signal never reaches socketClosed; otherwise socketClosed would
        // close the browsers of a device that is still online.
        older->disconnect(this);
        older->close(QWebSocketProtocol::CloseCodeNormal, QStringLiteral("replaced by a newer socket"));
        older->deleteLater();
    }
    sendTo(socket,
           QJsonObject{{"type", "registered"}, {"heartbeatIntervalSeconds", m_heartbeatIntervalSeconds}});
    log(QStringLiteral("[DEVSERVER] signaling registered deviceId=%1").arg(*deviceId));
    if (!wasOnline) {
        // announceDevice sends the event to the account's other registered devices, but never to
        // the device itself.
        announceDevice(client.accountId, QStringLiteral("DEVICE_ONLINE"), *deviceId);
    }
}

// Runs on each disconnected signal still connected to this router. For a socket not in m_clients,
// take returns an empty Client, so both checks below return after the socket is scheduled for
// deletion.
void SignalingRouter::socketClosed(QWebSocket* socket) {
    const Client client = m_clients.take(socket);
    socket->deleteLater();
    if (!client.webSessionId.isEmpty()) {
        // The browser left: its provider ends the session.
        const WebSession session = m_webSessions.take(client.webSessionId);
        if (!session.providerDeviceId.isEmpty()) {
            sendToDevice(session.providerDeviceId,
                         QJsonObject{{"type", "web-share-close"}, {"webSessionId", session.webSessionId}});
        }
        return;
    }
    // A socket that never finished registering, or that is no longer the registered one for its
    // device, leaves the registry alone, so a newer socket for the same device stays online.
    if (client.deviceId.isEmpty() || m_registered.value(client.deviceId) != socket) {
        return;
    }
    m_registered.remove(client.deviceId);
    // The browsers this device was serving are closed before the offline announcement goes out.
    endWebSessionsOf(client.deviceId);
    log(QStringLiteral("[DEVSERVER] signaling closed deviceId=%1").arg(client.deviceId));
    // Connections this device took part in stay in m_connections; only endConnection removes them.
    announceDevice(client.accountId, QStringLiteral("DEVICE_OFFLINE"), client.deviceId);
}

bool SignalingRouter::isOnline(const QString& deviceId) const {
    return m_registered.contains(deviceId);
}

void SignalingRouter::sendToAccountDevices(const QString& accountId, const QJsonObject& message,
                                           const QString& exceptDeviceId) {
    // The walk goes over registered devices, so only sockets with a device id can receive; the
    // account comes from each socket's Client, and a registered socket with no Client is skipped.
    for (auto it = m_registered.cbegin(); it != m_registered.cend(); ++it) {
        if (it.key() == exceptDeviceId) {
            continue;
        }
        const auto client = m_clients.constFind(it.value());
        if (client != m_clients.cend() && client->accountId == accountId) {
            sendTo(it.value(), message);
        }
    }
}

// Returns false only when the device has no registered socket; a registered socket that is no
// longer connected still gives true, though sendTo drops the message.
bool SignalingRouter::sendToDevice(const QString& deviceId, const QJsonObject& message) {
    QWebSocket* socket = m_registered.value(deviceId);
    if (socket == nullptr) {
        return false;
    }
    sendTo(socket, message);
    return true;
}

// When deviceJson returns a non-empty record, the event also carries that record and its
// lastSeenAt; otherwise it carries only the type and deviceId.
void SignalingRouter::announceDevice(const QString& accountId, const QString& type, const QString& deviceId) {
    QJsonObject event{{"type", type}, {"deviceId", deviceId}};
    const QJsonObject device = m_directory.deviceJson ? m_directory.deviceJson(deviceId) : QJsonObject();
    if (!device.isEmpty()) {
        event.insert(QStringLiteral("device"), device);
        event.insert(QStringLiteral("lastSeenAt"), device.value(QStringLiteral("lastSeenAt")));
    }
    sendToAccountDevices(accountId, event, deviceId);
}

// Validates the fields, decides the permissions, checks that the target is online, then creates a
// connection and tells both ends. Errors echo requestId whenever it was a string.
void SignalingRouter::handleConnectionRequest(Client& client, const QJsonObject& message) {
    QWebSocket* socket = client.socket;
    const std::optional<QString> requestId = optionalText(message, "requestId");
    const std::optional<QString> target = optionalText(message, "toDeviceId");
    const QJsonObject ids = requestId ? QJsonObject{{"requestId", *requestId}} : QJsonObject{};
    if (!requestId || !target) {
        sendError(socket, QStringLiteral("invalid_request"),
                  QStringLiteral("A connection request needs \"requestId\" and \"toDeviceId\"."), ids);
        return;
    }
    const QJsonValue folderValue = message.value(QStringLiteral("folderPublicId"));
    // folderPublicId may be absent, null or a string; a value such as 42 is refused, and null
    // means no folder.
    if (!folderValue.isUndefined() && !folderValue.isNull() && !folderValue.isString()) {
        sendError(socket, QStringLiteral("invalid_request"),
                  QStringLiteral("\"folderPublicId\" must be a text."), ids);
        return;
    }
    const std::optional<QString> owner =
        m_directory.accountOfDevice ? m_directory.accountOfDevice(*target) : std::nullopt;
    // A target the directory does not know has no owner, so it is never same-account and gets no
    // permissions below.
    const bool sameAccount = owner && *owner == client.accountId;
    // Another account reaches only a folder shared with it, with the rights it was given.
    std::optional<QJsonObject> permissions =
        sameAccount ? std::optional(sameAccountPermissions()) : std::nullopt;
    // A request to another account needs a string folder and the sharedFolderPermissions callback;
    // the rights it returns are dropped again if the requesting device is blocked from that
    // folder. Within one account, the folder is never checked.
    if (owner && !sameAccount && folderValue.isString() && m_directory.sharedFolderPermissions) {
        permissions = m_directory.sharedFolderPermissions(client.accountId, folderValue.toString(), *target);
        if (m_directory.deviceBlockedFromFolder &&
            m_directory.deviceBlockedFromFolder(client.deviceId, folderValue.toString())) {
            permissions.reset();
        }
    }
    // A device asking for itself is refused even within its own account. Permission is checked
    // before presence, so a caller without rights gets "forbidden" whether or not the target is
    // online.
    if (!permissions || *target == client.deviceId) {
        sendError(socket, QStringLiteral("forbidden"), QStringLiteral("This device cannot be reached."), ids);
        return;
    }
    QWebSocket* targetSocket = m_registered.value(*target);
    if (targetSocket == nullptr) {
        sendError(socket, QStringLiteral("peer_offline"), QStringLiteral("The device is not connected."),
                  ids);
        return;
    }
    SignalingConnection connection;
    // Each request gets a fresh UUID, so repeating a requestId creates a second, separate
    // connection.
    connection.connectionId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    connection.fromDeviceId = client.deviceId;
    connection.toDeviceId = *target;
    if (folderValue.isString()) {
        connection.folderPublicId = folderValue.toString();
    }
    // The connection stays stored until endConnection removes it; socketClosed leaves it in place.
    m_connections.insert(connection.connectionId, connection);
    const QJsonValue folder =
        connection.folderPublicId ? QJsonValue(*connection.folderPublicId) : QJsonValue(QJsonValue::Null);
    // The requester's ack carries its requestId. The target's notice carries fromDeviceId and the
    // folder, which is null when there is none. Both ends get the same permissions.
    sendTo(socket, QJsonObject{{"type", "connection-request-ack"},
                               {"requestId", *requestId},
                               {"connectionId", connection.connectionId},
                               {"sameAccount", sameAccount},
                               {"permissions", *permissions}});
    sendTo(targetSocket, QJsonObject{{"type", "connection-requested"},
                                     {"connectionId", connection.connectionId},
                                     {"fromDeviceId", client.deviceId},
                                     {"folderPublicId", folder},
                                     {"sameAccount", sameAccount},
                                     {"permissions", *permissions}});
}

// Either end of a connection may send. The forwarded message is rebuilt from the type, the
// connectionId and just the sdp or candidate, so any other field the sender adds is dropped;
// connection-accept carries only the type and the id. If the other end is offline, the message is
// lost without an error.
void SignalingRouter::relay(Client& client, const QJsonObject& message) {
    const QString type = message.value(QStringLiteral("type")).toString();
    const std::optional<QString> connectionId = optionalText(message, "connectionId");
    const auto connection = connectionId ? m_connections.constFind(*connectionId) : m_connections.cend();
    if (connection == m_connections.cend() ||
        (connection->fromDeviceId != client.deviceId && connection->toDeviceId != client.deviceId)) {
        log(QStringLiteral("[DEVSERVER] signaling relay refused type=%1 deviceId=%2")
                .arg(type, client.deviceId));
        sendError(client.socket, QStringLiteral("connection_not_found"),
                  QStringLiteral("No such connection for this device."),
                  connectionId ? QJsonObject{{"connectionId", *connectionId}} : QJsonObject{});
        return;
    }
    QJsonObject forwarded{{"type", type}, {"connectionId", connection->connectionId}};
    if (type == QLatin1String("offer") || type == QLatin1String("answer")) {
        forwarded.insert(QStringLiteral("sdp"), message.value(QStringLiteral("sdp")));
    } else if (type == QLatin1String("ice-candidate")) {
        forwarded.insert(QStringLiteral("candidate"), message.value(QStringLiteral("candidate")));
    }
    // The check above made the sender one of the two ends, so the receiver is the other end.
    const QString other =
        connection->fromDeviceId == client.deviceId ? connection->toDeviceId : connection->fromDeviceId;
    sendToDevice(other, forwarded);
}

// Keeps the latest connection-state message per device for each connection, replacing the one
// before it; reports for unknown connections or from devices outside the connection are dropped
// without a reply.
void SignalingRouter::recordState(Client& client, const QJsonObject& message) {
    const std::optional<QString> connectionId = optionalText(message, "connectionId");
    auto connection = connectionId ? m_connections.find(*connectionId) : m_connections.end();
    if (connection == m_connections.end() ||
        (connection->fromDeviceId != client.deviceId && connection->toDeviceId != client.deviceId)) {
        return;
    }
    connection->reportedStates.insert(client.deviceId, message);
}

// Returns nullopt when no device provides the folder or folderProvider is unset. An empty
// webShareId gets a UUID, while a given id replaces any share stored under it. The limits are
// copied as raw JSON values, and startWebSession forwards each one only when it has the expected
// type.
std::optional<WebShare> SignalingRouter::createWebShare(const QString& folderPublicId,
                                                        const QJsonObject& permissions,
                                                        const QJsonObject& limits,
                                                        const QString& webShareId) {
    const std::optional<QString> provider =
        m_directory.folderProvider ? m_directory.folderProvider(folderPublicId) : std::nullopt;
    if (!provider) {
        return std::nullopt;
    }
    WebShare share{webShareId.isEmpty() ? QUuid::createUuid().toString(QUuid::WithoutBraces) : webShareId,
                   folderPublicId,
                   *provider,
                   permissions,
                   limits.value(QStringLiteral("maxFileSizeBytes")),
                   limits.value(QStringLiteral("uploadQuotaBytes")),
                   limits.value(QStringLiteral("allowedExtensions"))};
    m_webShares.insert(share.webShareId, share);
    return share;
}

// The browser is refused with an error and a close when the provider is not registered, or when
// webSessionStarting returns false; that callback is consulted only after the online check. A
// refused browser has no session id, so its later socketClosed just deletes it.
void SignalingRouter::startWebSession(QWebSocket* socket, const WebShare& share) {
    if (!m_registered.contains(share.providerDeviceId)) {
        sendTo(socket, errorMessage(QStringLiteral("peer_offline"),
                                    QStringLiteral("The sharing device is not connected."), {}));
        socket->close(QWebSocketProtocol::CloseCodeNormal, QStringLiteral("provider offline"));
        return;
    }
    if (m_directory.webSessionStarting && !m_directory.webSessionStarting(share.webShareId)) {
        sendTo(socket, errorMessage(QStringLiteral("share_link_unavailable"),
                                    QStringLiteral("The share link expired or reached its usage limit."), {}));
        socket->close(QWebSocketProtocol::CloseCodeNormal, QStringLiteral("link unavailable"));
        return;
    }
    WebSession session{QUuid::createUuid().toString(QUuid::WithoutBraces), share.providerDeviceId, socket,
                       share.webShareId};
    // Setting the id on the Client is what makes receive send this socket's frames to
    // receiveFromBrowser, and what makes socketClosed end the session.
    m_clients[socket].webSessionId = session.webSessionId;
    m_webSessions.insert(session.webSessionId, session);
    QJsonObject requested{{"type", "web-share-requested"},
                          {"webSessionId", session.webSessionId},
                          {"folderPublicId", share.folderPublicId},
                          {"permissions", share.permissions}};
    // For example, maxFileSizeBytes 1048576 is forwarded, while a string value or a missing one is
    // left out.
    if (share.maxFileSizeBytes.isDouble()) {
        requested.insert(QStringLiteral("maxFileSizeBytes"), share.maxFileSizeBytes);
    }
    if (share.uploadQuotaBytes.isDouble()) {
        requested.insert(QStringLiteral("uploadQuotaBytes"), share.uploadQuotaBytes);
    }
    if (share.allowedExtensions.isArray()) {
        requested.insert(QStringLiteral("allowedExtensions"), share.allowedExtensions);
    }
    // The browser learns its session id before the provider hears of the request; the provider's
    // accept or answer comes back through relayToBrowser.
    sendTo(socket, QJsonObject{{"type", "session"}, {"webSessionId", session.webSessionId}});
    sendToDevice(share.providerDeviceId, requested);
}

// Frames are dropped without a reply when the session is gone, for example after a reject. Only
// offer and ice-candidate are forwarded, renamed to their web-share-* types for the device.
void SignalingRouter::receiveFromBrowser(Client& client, const QJsonObject& message) {
    const QString type = message.value(QStringLiteral("type")).toString();
    const auto session = m_webSessions.constFind(client.webSessionId);
    if (session == m_webSessions.cend()) {
        return;
    }
    // Rebuilt from the keys the provider reads, so nothing else a browser adds reaches the device.
    QJsonObject forwarded{{"webSessionId", session->webSessionId}};
    if (type == QLatin1String("offer")) {
        forwarded.insert(QStringLiteral("type"), QStringLiteral("web-share-offer"));
        forwarded.insert(QStringLiteral("sdp"), message.value(QStringLiteral("sdp")));
    } else if (type == QLatin1String("ice-candidate")) {
        forwarded.insert(QStringLiteral("type"), QStringLiteral("web-share-ice-candidate"));
        forwarded.insert(QStringLiteral("candidate"), message.value(QStringLiteral("candidate")));
    } else {
        sendError(client.socket, QStringLiteral("invalid_request"),
                  QStringLiteral("A browser sends \"offer\" and \"ice-candidate\" only."));
        return;
    }
    sendToDevice(session->providerDeviceId, forwarded);
}

void SignalingRouter::relayToBrowser(Client& client, const QJsonObject& message) {
    const QString type = message.value(QStringLiteral("type")).toString();
    const std::optional<QString> webSessionId = optionalText(message, "webSessionId");
    const auto session = webSessionId ? m_webSessions.constFind(*webSessionId) : m_webSessions.cend();
    // Only the session's own provider may answer; any other device gets web_session_not_found.
    if (session == m_webSessions.cend() || session->providerDeviceId != client.deviceId) {
        log(QStringLiteral("[DEVSERVER] web share relay refused type=%1 deviceId=%2")
                .arg(type, client.deviceId));
        sendError(client.socket, QStringLiteral("web_session_not_found"),
                  QStringLiteral("No such browser session for this device."));
        return;
    }
    // browser is null for sessions made by the web-sessions hook, and sendTo then sends nothing.
    QWebSocket* browser = session->browser;
    if (type == QLatin1String("web-share-accept")) {
        sendTo(browser, QJsonObject{{"type", "accepted"}});
    } else if (type == QLatin1String("web-share-answer")) {
        sendTo(browser, QJsonObject{{"type", "answer"}, {"sdp", message.value(QStringLiteral("sdp"))}});
    } else if (type == QLatin1String("web-share-ice-candidate")) {
        sendTo(browser, QJsonObject{{"type", "ice-candidate"},
                                    {"candidate", message.value(QStringLiteral("candidate"))}});
    } else {  // "web-share-reject": the session ends here, without a close for the provider
        sendTo(browser, QJsonObject{{"type", "rejected"},
                                    {"reason", message.value(QStringLiteral("reason")).toString()}});
        // The session and the Client are removed, and the socket is cut off from this router,
        // before the close, so socketClosed never runs for it and the provider gets no
        // web-share-close.
        m_webSessions.remove(session->webSessionId);
        if (browser != nullptr) {
            m_clients.remove(browser);
            browser->disconnect(this);
            browser->close(QWebSocketProtocol::CloseCodeNormal, QStringLiteral("rejected"));
            browser->deleteLater();
        }
    }
}

// Passes the provider's report to webTransferReported together with the share id; reports about
// sessions the sending device does not provide are dropped without a reply.
void SignalingRouter::recordWebTransfer(Client& client, const QJsonObject& message) {
    const std::optional<QString> webSessionId = optionalText(message, "webSessionId");
    const auto session = webSessionId ? m_webSessions.constFind(*webSessionId) : m_webSessions.cend();
    if (session == m_webSessions.cend() || session->providerDeviceId != client.deviceId) {
        return;
    }
    if (m_directory.webTransferReported) {
        m_directory.webTransferReported(session->webShareId, message);
    }
}

// Removing the share makes new browser upgrades for it get 404. The matching sessions are then
// collected and erased before anyone is told. Each provider gets share-access-revoked, with the
// session id sent under "connectionId", and each browser is closed.
void SignalingRouter::removeWebShare(const QString& webShareId) {
    m_webShares.remove(webShareId);
    QList<WebSession> ended;
    for (auto it = m_webSessions.begin(); it != m_webSessions.end();) {
        if (it->webShareId == webShareId) {
            ended.append(*it);
            it = m_webSessions.erase(it);
        } else {
            ++it;
        }
    }
    for (const WebSession& session : std::as_const(ended)) {
        sendToDevice(session.providerDeviceId,
                     QJsonObject{{"type", "share-access-revoked"}, {"connectionId", session.webSessionId}});
        if (session.browser) {
            // The Client is removed before the close, so when the browser's disconnect reaches
            // socketClosed it finds no session and sends no web-share-close on top of the
            // revocation.
            m_clients.remove(session.browser.data());
            session.browser->close(QWebSocketProtocol::CloseCodeNormal, QStringLiteral("link revoked"));
        }
    }
}

// Adds connectionId to the caller's message and sends it to both ends; an unknown id does nothing.
void SignalingRouter::endConnection(const QString& connectionId, QJsonObject message) {
    const auto connection = m_connections.constFind(connectionId);
    if (connection == m_connections.cend()) {
        return;
    }
    message.insert(QStringLiteral("connectionId"), connectionId);
    // Both ids are copied first because the iterator cannot be used after the erase.
    const QString from = connection->fromDeviceId;
    const QString to = connection->toDeviceId;
    m_connections.erase(connection);
    sendToDevice(from, message);
    sendToDevice(to, message);
}

// Every session of the provider is erased before any browser is closed, so the browsers'
// socketClosed finds no session and sends nothing to the provider that left. QPointer skips
// browsers that are already gone, as well as hook sessions that never had one.
void SignalingRouter::endWebSessionsOf(const QString& providerDeviceId) {
    QList<QPointer<QWebSocket>> browsers;
    for (auto it = m_webSessions.begin(); it != m_webSessions.end();) {
        if (it->providerDeviceId == providerDeviceId) {
            browsers.append(it->browser);
            it = m_webSessions.erase(it);
        } else {
            ++it;
        }
    }
    for (const QPointer<QWebSocket>& browser : browsers) {
        if (browser) {
            browser->close(QWebSocketProtocol::CloseCodeGoingAway, QStringLiteral("the sharing device left"));
        }
    }
}

// Used by the drop and inject hooks: prefers the registered socket, and otherwise takes the socket
// that claimed the device, as long as its Client still exists.
QWebSocket* SignalingRouter::socketOfDevice(const QString& deviceId) const {
    if (QWebSocket* registered = m_registered.value(deviceId)) {
        return registered;
    }
    // A socket that asked to register the device but was not answered yet.
    const QPointer<QWebSocket> claimed = m_claimedBy.value(deviceId);
    return claimed && m_clients.contains(claimed.data()) ? claimed.data() : nullptr;
}

bool SignalingRouter::dropDevice(const QString& deviceId) {
    QWebSocket* socket = socketOfDevice(deviceId);
    if (socket == nullptr) {
        return false;
    }
    // abort drops the connection at once, with no closing handshake.
    socket->abort();
    return true;
}

// Sends the text exactly as given, bypassing sendTo; returns false when there is no socket or it
// is not connected.
bool SignalingRouter::injectToDevice(const QString& deviceId, const QString& text) {
    QWebSocket* socket = socketOfDevice(deviceId);
    if (socket == nullptr || socket->state() != QAbstractSocket::ConnectedState) {
        return false;
    }
    socket->sendTextMessage(text);
    return true;
}

// Returns nullopt for paths outside the prefix so the caller can try other routes. "sent" is the
// only GET hook, and every other hook needs POST.
std::optional<HttpResponse> SignalingRouter::handleTestRoute(const HttpRequest& request,
                                                             const QString& path) {
    static const QString kPrefix = QStringLiteral("/test/signaling/");
    if (!path.startsWith(kPrefix)) {
        return std::nullopt;
    }
    const auto json = [](int status, const QJsonObject& body) {
        return HttpResponse{status, "application/json; charset=utf-8",
                            QJsonDocument(body).toJson(QJsonDocument::Compact)};
    };
    const auto bad = [&](const QString& message) {
        return json(400,
                    QJsonObject{{"error", QJsonObject{{"code", "invalid_request"}, {"message", message}}}});
    };
    const QString action = path.mid(kPrefix.size());
    // A missing or invalid body becomes an empty object, so missing fields are then either
    // reported as 400 or read as empty strings and false.
    const QJsonObject body = QJsonDocument::fromJson(request.body).object();
    if (request.method == "GET" && action == QLatin1String("sent")) {
        QByteArray query = request.query;
        query.replace('+', "%20");
        // deviceId is decoded the same way as the share id, with '+' read as a space.
        const QString deviceId = QUrlQuery(QString::fromLatin1(query))
                                     .queryItemValue(QStringLiteral("deviceId"), QUrl::FullyDecoded);
        QJsonArray frames;
        for (const QString& frame : rawFramesFrom(deviceId)) {
            frames.append(frame);
        }
        return json(200, QJsonObject{{"messages", frames}});
    }
    if (request.method != "POST") {
        return json(405, QJsonObject{{"error", QJsonObject{{"code", "method_not_allowed"},
                                                           {"message", "Test hooks take POST."}}}});
    }
    if (action == QLatin1String("web-shares")) {
        const QJsonValue folder = body.value(QStringLiteral("folderPublicId"));
        const QJsonValue permissions = body.value(QStringLiteral("permissions"));
        if (!folder.isString() || !permissions.isObject()) {
            return bad(QStringLiteral("A web share needs \"folderPublicId\" and a \"permissions\" object."));
        }
        // The whole body is passed as the limits, so maxFileSizeBytes, uploadQuotaBytes and
        // allowedExtensions sit at the top level beside folderPublicId.
        const std::optional<WebShare> share = createWebShare(folder.toString(), permissions.toObject(), body);
        if (!share) {
            return json(404,
                        QJsonObject{{"error", QJsonObject{{"code", "share_folder_not_found"},
                                                          {"message", "No device provides this folder."}}}});
        }
        return json(200, QJsonObject{{"webShareId", share->webShareId}});
    }
    if (action == QLatin1String("web-sessions")) {
        // A browser session without a browser, so that a test can report its transfers as the provider.
        const auto share = m_webShares.constFind(body.value(QStringLiteral("webShareId")).toString());
        if (share == m_webShares.cend()) {
            return json(404, QJsonObject{{"error", QJsonObject{{"code", "web_share_not_found"},
                                                               {"message", "No such web share."}}}});
        }
        // With no browser socket, anything relayToBrowser sends for this session is dropped.
        const WebSession session{QUuid::createUuid().toString(QUuid::WithoutBraces), share->providerDeviceId,
                                 nullptr, share->webShareId};
        m_webSessions.insert(session.webSessionId, session);
        return json(200, QJsonObject{{"webSessionId", session.webSessionId}});
    }
    if (action == QLatin1String("drop")) {
        // dropped reports only whether a socket was found and aborted.
        const bool dropped = dropDevice(body.value(QStringLiteral("deviceId")).toString());
        return json(200, QJsonObject{{"dropped", dropped}});
    }
    if (action == QLatin1String("inject")) {
        const QJsonValue message = body.value(QStringLiteral("message"));
        if (!message.isObject()) {
            return bad(QStringLiteral("\"message\" must be an object."));
        }
        const bool sent = injectToDevice(
            body.value(QStringLiteral("deviceId")).toString(),
            QString::fromUtf8(QJsonDocument(message.toObject()).toJson(QJsonDocument::Compact)));
        return json(200, QJsonObject{{"sent", sent}});
    }
    if (action == QLatin1String("refuse-upgrades")) {
        if (!body.value(QStringLiteral("count")).isDouble()) {
            return bad(QStringLiteral("\"count\" must be a number."));
        }
        refuseNextUpgrades(body.value(QStringLiteral("count")).toInt());
        return json(200, QJsonObject{});
    }
    if (action == QLatin1String("withhold-registered")) {
        // A missing "withhold" reads as false, which turns withholding off.
        setWithholdRegistered(body.value(QStringLiteral("withhold")).toBool());
        return json(200, QJsonObject{});
    }
    if (action == QLatin1String("ignore")) {
        QStringList types;
        // Each entry is read with toString, so a non-string entry becomes an empty string; a
        // missing list passes an empty one.
        for (const QJsonValue& type : body.value(QStringLiteral("types")).toArray()) {
            types.append(type.toString());
        }
        setIgnoredTypes(types);
        return json(200, QJsonObject{});
    }
    if (action == QLatin1String("heartbeat-interval")) {
        if (!body.value(QStringLiteral("seconds")).isDouble()) {
            return bad(QStringLiteral("\"seconds\" must be a number."));
        }
        // "seconds" must be a JSON number; a string such as "30" is refused above.
        setHeartbeatIntervalSeconds(body.value(QStringLiteral("seconds")).toInteger());
        return json(200, QJsonObject{});
    }
    return json(
        404, QJsonObject{{"error", QJsonObject{{"code", "not_found"}, {"message", "No such test hook."}}}});
}

}  // namespace pelmar::devserver

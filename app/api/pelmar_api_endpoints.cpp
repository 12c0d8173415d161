// The endpoint operations of `PelmarApiClient`: one `sendRequest` each, with the exact method, path,
// query and body key order the server expects, and the reply read into its record.
//
// Every coroutine copies the shared core before its first suspension and uses only that copy
// afterwards (see pelmar_api_client.h). Each request task is started in its own statement and awaited
// by name: g++ 12 may destroy the temporaries of a full-expression that suspends twice, so no
// argument copies may live across a `co_await`.
#include <QCoroAbstractSocket>
#include <QElapsedTimer>
#include <QTcpSocket>
#include <vector>

#include "common/json_reader.h"
#include "api/api_client_core.h"
#include "api/pelmar_api_client.h"

namespace pelmar {
namespace {

// Built once and shared by every endpoint.
const QString kGet = QStringLiteral("GET");
const QString kPost = QStringLiteral("POST");
const QString kPut = QStringLiteral("PUT");
const QString kPatch = QStringLiteral("PATCH");
const QString kDelete = QStringLiteral("DELETE");

// Short form of the client's path-segment encoder, used for every identifier placed in a path.
QString segment(const QString& value) {
    return PelmarApiClient::encodePathSegment(value);
}

// An absent instant becomes JSON null, so the key is always present in the body. A set one is sent
// as a UTC ISO string.
OrderedJson utcOrNull(const std::optional<Timestamp>& instant) {
    return instant ? OrderedJson(instant->toUtcIsoString()) : OrderedJson(nullptr);
}

// The connect time to a relay's probe target in whole milliseconds, or none when it has no target or
// the connection fails within the limit.
QCoro::Task<std::optional<qint64>> measureRelay(RelayEndpoint relay) {
    // Bounds each probe; a relay that cannot be connected within 1.5 seconds counts as
    // unreachable.
    constexpr std::chrono::milliseconds kConnectLimit{1500};
    // Relays without a probe target are never contacted.
    const std::optional<RelayProbeTarget> target = relay.probeTarget();
    if (!target) {
        co_return std::nullopt;
    }
    // Owned across the suspension and freed when the coroutine ends, on every path.
    auto socket = std::make_unique<QTcpSocket>();
    QElapsedTimer stopwatch;
    stopwatch.start();
    auto coroSocket = qCoro(socket.get());
    QCoro::Task<bool> connecting =
        coroSocket.connectToHost(target->host, static_cast<quint16>(target->port), QIODevice::ReadWrite,
                                 QAbstractSocket::AnyIPProtocol, kConnectLimit);
    const bool connected = co_await std::move(connecting);
    // Taken right after the connect finishes, so it includes any host name lookup as well as the
    // TCP handshake.
    const qint64 elapsed = stopwatch.elapsed();
    // Closes the connection at once; only the connect time is wanted, and nothing is sent.
    socket->abort();
    if (!connected) {
        co_return std::nullopt;
    }
    co_return elapsed;
}

}  // namespace

// ---------------------------------------------------------------- authentication and account

QCoro::Task<AuthSession> PelmarApiClient::login(QString email, QString password) {
    // Sent anonymously because no session exists yet. The email is trimmed and the password is
    // sent exactly as typed. `parseSession` stores the new session in the core, so later signed-in
    // requests use it; the refresh callback is not called.
    auto core = m_core;
    const OrderedJson body = OrderedJson::object(
        {{QStringLiteral("email"), email.trimmed()}, {QStringLiteral("password"), password}});
    QCoro::Task<QJsonObject> pending = core->request(kPost, QStringLiteral("/auth/login"), body, kAnonymous);
    const QJsonObject reply = co_await std::move(pending);
    co_return core->parseSession(reply);
}

QCoro::Task<AuthSession> PelmarApiClient::registerAccount(QString displayName, QString email,
                                                          QString password) {
    auto core = m_core;
    // Keys go out as email, password, displayName, whatever the parameter order; the email and
    // display name are trimmed.
    const OrderedJson body = OrderedJson::object({
        {QStringLiteral("email"), email.trimmed()},
        {QStringLiteral("password"), password},
        {QStringLiteral("displayName"), displayName.trimmed()},
    });
    QCoro::Task<QJsonObject> pending =
        core->request(kPost, QStringLiteral("/auth/register"), body, kAnonymous);
    const QJsonObject reply = co_await std::move(pending);
    co_return core->parseSession(reply);
}

QCoro::Task<> PelmarApiClient::logout() {
    auto core = m_core;
    // Without a session nothing is sent and the call succeeds.
    if (!core->session) {
        co_return;
    }
    const OrderedJson body =
        OrderedJson::object({{QStringLiteral("refreshToken"), core->session->refreshToken}});
    // The session is cleared whether or not the server accepts the logout, and any failure is
    // rethrown only after that.
    std::exception_ptr failure;
    try {
        QCoro::Task<QJsonObject> pending =
            core->request(kPost, QStringLiteral("/auth/logout"), body, kSignedIn);
        co_await std::move(pending);
    } catch (...) {
        failure = std::current_exception();
    }
    core->session.reset();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

QCoro::Task<> PelmarApiClient::deleteAccount() {
    auto core = m_core;
    // The confirmation literal is a fixed string the body always carries.
    const OrderedJson body = OrderedJson::object({{QStringLiteral("confirmation"), "DELETE_ACCOUNT"}});
    QCoro::Task<QJsonObject> pending =
        core->request(kDelete, QStringLiteral("/auth/account"), body, kSignedIn);
    co_await std::move(pending);
    // Reached only when the request succeeds; a failed deletion throws first and keeps the
    // session.
    core->session.reset();
}

QCoro::Task<> PelmarApiClient::requestPasswordReset(QString email) {
    auto core = m_core;
    // Anonymous, and the reply is ignored; success just means the server accepted the request.
    const OrderedJson body = OrderedJson::object({{QStringLiteral("email"), email.trimmed()}});
    QCoro::Task<QJsonObject> pending =
        core->request(kPost, QStringLiteral("/auth/password-reset/request"), body, kAnonymous);
    co_await std::move(pending);
}

QCoro::Task<> PelmarApiClient::resetPassword(QString email, QString code, QString newPassword) {
    auto core = m_core;
    // The email and code are trimmed; the new password is sent unchanged.
    const OrderedJson body = OrderedJson::object({
        {QStringLiteral("email"), email.trimmed()},
        {QStringLiteral("code"), code.trimmed()},
        {QStringLiteral("newPassword"), newPassword},
    });
    QCoro::Task<QJsonObject> pending =
        core->request(kPost, QStringLiteral("/auth/password-reset/complete"), body, kAnonymous);
    co_await std::move(pending);
}

QCoro::Task<BrowserOAuthStart> PelmarApiClient::startBrowserOAuth(QString codeChallenge,
                                                                  SocialProvider provider) {
    auto core = m_core;
    const OrderedJson body = OrderedJson::object({
        {QStringLiteral("provider"), socialProviderName(provider)},
        {QStringLiteral("codeChallenge"), codeChallenge},
    });
    QCoro::Task<QJsonObject> pending =
        core->request(kPost, QStringLiteral("/auth/oauth/browser/start"), body, kAnonymous);
    const QJsonObject reply = co_await std::move(pending);
    // All three fields are required, so a missing one throws. expiresIn is only checked for
    // presence and type, and its value is discarded.
    const QString flowId = json::requireString(reply, QStringLiteral("flowId"));
    const QString urlText = json::requireString(reply, QStringLiteral("authorizationUrl"));
    json::requireInteger(reply, QStringLiteral("expiresIn"));
    // A URL that strict parsing rejects raises FormatError naming the text received.
    const QUrl url(urlText, QUrl::StrictMode);
    if (!url.isValid()) {
        throw FormatError(QStringLiteral("Invalid authorization URL: %1").arg(urlText));
    }
    co_return BrowserOAuthStart{flowId, url};
}

QCoro::Task<AuthSession> PelmarApiClient::completeBrowserSocial(BrowserSocialAuthAttempt attempt) {
    auto core = m_core;
    // Completes the browser sign-in anonymously with the verifier matching the challenge given to
    // `startBrowserOAuth`, then stores the session.
    const OrderedJson body = OrderedJson::object({
        {QStringLiteral("flowId"), attempt.flowId},
        {QStringLiteral("codeVerifier"), attempt.codeVerifier},
    });
    QCoro::Task<QJsonObject> pending =
        core->request(kPost, QStringLiteral("/auth/oauth/browser/complete"), body, kAnonymous);
    const QJsonObject reply = co_await std::move(pending);
    co_return core->parseSession(reply);
}

QCoro::Task<> PelmarApiClient::linkBrowserSocial(BrowserSocialAuthAttempt attempt) {
    auto core = m_core;
    const OrderedJson body = OrderedJson::object({
        {QStringLiteral("flowId"), attempt.flowId},
        {QStringLiteral("codeVerifier"), attempt.codeVerifier},
    });
    // Same body as completion but signed in, and the reply is ignored, so the current session is
    // left as it is.
    QCoro::Task<QJsonObject> pending =
        core->request(kPost, QStringLiteral("/auth/oauth/browser/link"), body, kSignedIn);
    co_await std::move(pending);
}

QCoro::Task<RelayUsage> PelmarApiClient::getSubscription() {
    auto core = m_core;
    QCoro::Task<QJsonObject> pending =
        core->request(kGet, QStringLiteral("/subscription/me"), std::nullopt, kSignedIn);
    const QJsonObject reply = co_await std::move(pending);
    // Both numbers are required; the quota is read from the nested "limits" object.
    const qint64 usage = json::requireTruncatedNumber(reply, QStringLiteral("relayUsageBytes"));
    const QJsonObject limits = json::requireObject(reply, QStringLiteral("limits"));
    co_return RelayUsage{usage, json::requireTruncatedNumber(limits, QStringLiteral("relayQuotaBytes"))};
}

// ---------------------------------------------------------------- devices and links

QCoro::Task<QList<CloudDevice>> PelmarApiClient::listDevices(std::optional<QString> excludeDeviceId) {
    auto core = m_core;
    QueryPairs query;
    // Without an exclusion the path is plain "/devices"; with one it becomes
    // "/devices?excludeDeviceId=<id>".
    if (excludeDeviceId) {
        query.append({QStringLiteral("excludeDeviceId"), *excludeDeviceId});
    }
    QCoro::Task<QJsonObject> pending =
        core->request(kGet, QStringLiteral("/devices") + buildQuery(query), std::nullopt, kSignedIn);
    const QJsonObject reply = co_await std::move(pending);
    // A missing "devices" list throws, and each entry is parsed with CloudDevice::fromJson.
    co_return json::readList(json::requireObjectList(reply, QStringLiteral("devices")),
                             CloudDevice::fromJson);
}

QCoro::Task<CloudDevice> PelmarApiClient::registerDevice(QString appVersion, QString devicePublicId,
                                                         QString displayName, QString osVersion) {
    auto core = m_core;
    // The platform and device type are fixed literals; the caller supplies only identity and
    // version strings.
    const OrderedJson body = OrderedJson::object({
        {QStringLiteral("devicePublicId"), devicePublicId},
        {QStringLiteral("displayName"), displayName},
        {QStringLiteral("platform"), "windows"},
        {QStringLiteral("deviceType"), "computer"},
        {QStringLiteral("appVersion"), appVersion},
        {QStringLiteral("osVersion"), osVersion},
    });
    QCoro::Task<QJsonObject> pending = core->request(kPost, QStringLiteral("/devices"), body, kSignedIn);
    const QJsonObject reply = co_await std::move(pending);
    co_return CloudDevice::fromJson(json::requireObject(reply, QStringLiteral("device")));
}

QCoro::Task<> PelmarApiClient::deleteDevice(QString devicePublicId) {
    auto core = m_core;
    // The id is percent-encoded, so a '/' in it cannot reach another path.
    QCoro::Task<QJsonObject> pending = core->request(
        kDelete, QStringLiteral("/devices/") + segment(devicePublicId), std::nullopt, kSignedIn);
    co_await std::move(pending);
}

QCoro::Task<DeviceLinkInvitation> PelmarApiClient::createDeviceLinkInvitation(QString sourceDeviceId) {
    auto core = m_core;
    const OrderedJson body = OrderedJson::object({{QStringLiteral("sourceDeviceId"), sourceDeviceId}});
    QCoro::Task<QJsonObject> pending =
        core->request(kPost, QStringLiteral("/devices/link-invitations"), body, kSignedIn);
    const QJsonObject reply = co_await std::move(pending);
    // The returned invitation carries the code, its expiry and the device limit, all three
    // required.
    co_return DeviceLinkInvitation{json::requireString(reply, QStringLiteral("code")),
                                   json::requireDateTime(reply, QStringLiteral("expiresAt")),
                                   json::requireTruncatedNumber(reply, QStringLiteral("maxDevices"))};
}

QCoro::Task<> PelmarApiClient::redeemDeviceLink(QString code, QString targetDeviceId) {
    auto core = m_core;
    // The code is only trimmed here, not normalized through shareCodeFromInput, and is sent after
    // targetDeviceId.
    const OrderedJson body = OrderedJson::object({
        {QStringLiteral("targetDeviceId"), targetDeviceId},
        {QStringLiteral("code"), code.trimmed()},
    });
    QCoro::Task<QJsonObject> pending =
        core->request(kPost, QStringLiteral("/devices/link-redeem"), body, kSignedIn);
    co_await std::move(pending);
}

QCoro::Task<> PelmarApiClient::removeDeviceLink(QString linkId) {
    auto core = m_core;
    // Removes one link by its id; the reply is ignored.
    QCoro::Task<QJsonObject> pending =
        core->request(kDelete, QStringLiteral("/devices/links/") + segment(linkId), std::nullopt, kSignedIn);
    co_await std::move(pending);
}

QCoro::Task<std::optional<QString>> PelmarApiClient::getBackupTarget(QString sourceDeviceId) {
    auto core = m_core;
    QCoro::Task<QJsonObject> pending = core->request(
        kGet, QStringLiteral("/devices/%1/relationships/backup-target").arg(segment(sourceDeviceId)),
        std::nullopt, kSignedIn);
    const QJsonObject reply = co_await std::move(pending);
    // A missing, null or non-object relationship means no backup target, and so does a
    // relationship without targetDeviceId.
    const QJsonValue relationship = reply.value(QStringLiteral("relationship"));
    if (!relationship.isObject()) {
        co_return std::nullopt;
    }
    co_return json::optionalString(relationship.toObject(), QStringLiteral("targetDeviceId"));
}

QCoro::Task<> PelmarApiClient::setBackupTarget(QString sourceDeviceId, QString targetDeviceId) {
    auto core = m_core;
    // PUT sets the target for the source device named in the path; clearBackupTarget removes it
    // with DELETE on the same path.
    const OrderedJson body = OrderedJson::object({{QStringLiteral("targetDeviceId"), targetDeviceId}});
    QCoro::Task<QJsonObject> pending = core->request(
        kPut, QStringLiteral("/devices/%1/relationships/backup-target").arg(segment(sourceDeviceId)), body,
        kSignedIn);
    co_await std::move(pending);
}

QCoro::Task<> PelmarApiClient::clearBackupTarget(QString sourceDeviceId) {
    auto core = m_core;
    QCoro::Task<QJsonObject> pending = core->request(
        kDelete, QStringLiteral("/devices/%1/relationships/backup-target").arg(segment(sourceDeviceId)),
        std::nullopt, kSignedIn);
    co_await std::move(pending);
}

// ---------------------------------------------------------------- network, NAS and the mobile provider

QCoro::Task<IceConfiguration> PelmarApiClient::getNetworkIceConfiguration(
    QString deviceId, std::optional<QString> connectionId) {
    auto core = m_core;
    // deviceId is always in the query; connectionId is added after it only when given.
    QueryPairs query{{QStringLiteral("deviceId"), deviceId}};
    if (connectionId) {
        query.append({QStringLiteral("connectionId"), *connectionId});
    }
    QCoro::Task<QJsonObject> pending = core->request(
        kGet, QStringLiteral("/network/ice-servers") + buildQuery(query), std::nullopt, kSignedIn);
    const QJsonObject reply = co_await std::move(pending);
    // A missing "relays" list throws before any probe starts.
    const QList<RelayEndpoint> relays =
        json::readList(json::requireObjectList(reply, QStringLiteral("relays")), RelayEndpoint::fromJson);

    // Measure every relay at once and wait for all of them.
    std::vector<QCoro::Task<std::optional<qint64>>> probes;
    for (const RelayEndpoint& relay : relays) {
        probes.push_back(measureRelay(relay));
    }
    QHash<QString, qint64> latencies;
    QList<std::optional<qint64>> measured;
    // Results are collected in relay order, so measured[i] belongs to relays[i] in both loops
    // below.
    for (auto& probe : probes) {
        measured.append(co_await std::move(probe));
    }
    // Only reachable relays get an entry in the latency map; unreachable ones are left out instead
    // of being given a value.
    for (qsizetype i = 0; i < relays.size(); ++i) {
        if (measured[i]) {
            latencies.insert(relays[i].id, *measured[i]);
        }
    }
    const QList<RelayEndpoint> ranked = rankRelayEndpoints(relays, latencies);

    // Nothing is reported when the server listed no relays.
    if (!relays.isEmpty()) {
        OrderedJson samples = OrderedJson::array();
        for (qsizetype i = 0; i < relays.size(); ++i) {
            // One sample per relay in the server's order: reachable ones carry their milliseconds
            // with a null failure code, and unreachable ones carry "tcp_probe_failed".
            samples.append(OrderedJson::object({
                {QStringLiteral("relayServerId"), relays[i].id},
                {QStringLiteral("latencyMs"), measured[i]},
                {QStringLiteral("reachable"), measured[i].has_value()},
                {QStringLiteral("failureCode"),
                 measured[i] ? OrderedJson(nullptr) : OrderedJson(QStringLiteral("tcp_probe_failed"))},
            }));
        }
        // The report is awaited, so it delays the result, but any std::exception it raises is
        // swallowed and the ranking stays as computed.
        try {
            const OrderedJson body = OrderedJson::object({
                {QStringLiteral("deviceId"), deviceId},
                {QStringLiteral("networkType"), "other"},
                {QStringLiteral("samples"), samples},
            });
            QCoro::Task<QJsonObject> pending =
                core->request(kPost, QStringLiteral("/network/relay-latency"), body, kSignedIn);
            co_await std::move(pending);
        } catch (const std::exception&) {
            // The latency report is advisory; its failure changes nothing here.
        }
    }

    // The playback policy comes from the same reply; servers are appended in ranked order, each
    // relay contributing all its ICE servers.
    IceConfiguration configuration{RelayPlaybackPolicy::fromJson(reply), {}};
    for (const RelayEndpoint& relay : ranked) {
        configuration.servers.append(relay.iceServers());
    }
    co_return configuration;
}

QCoro::Task<NetworkSyncPolicy> PelmarApiClient::getSyncNetworkPolicy() {
    auto core = m_core;
    QCoro::Task<QJsonObject> pending =
        core->request(kGet, QStringLiteral("/network/sync-policy"), std::nullopt, kSignedIn);
    const QJsonObject reply = co_await std::move(pending);
    // The policy must be a nested "policy" object; NetworkSyncPolicy::fromJson then gives any
    // missing key its default.
    co_return NetworkSyncPolicy::fromJson(json::requireObject(reply, QStringLiteral("policy")));
}

QCoro::Task<QList<NasDeviceStatus>> PelmarApiClient::listNasStatuses() {
    auto core = m_core;
    QCoro::Task<QJsonObject> pending =
        core->request(kGet, QStringLiteral("/nas/devices"), std::nullopt, kSignedIn);
    const QJsonObject reply = co_await std::move(pending);
    // A missing "devices" list throws here, unlike the mobile-provider list below.
    co_return json::readList(json::requireObjectList(reply, QStringLiteral("devices")),
                             NasDeviceStatus::fromJson);
}

QCoro::Task<QList<QJsonObject>> PelmarApiClient::listMobileProviderCapabilities() {
    auto core = m_core;
    QCoro::Task<QJsonObject> pending =
        core->request(kGet, QStringLiteral("/mobile-provider/devices"), std::nullopt, kSignedIn);
    const QJsonObject reply = co_await std::move(pending);
    // The entries are returned as raw objects, read with the optional list reader instead of the
    // required one.
    co_return json::optionalObjectList(reply, QStringLiteral("devices"));
}

QCoro::Task<> PelmarApiClient::updateMobileProviderCapabilities(
    QString devicePublicId, std::optional<MobileBackupCapability> mobileBackup,
    QList<ProviderRootCapability> roots) {
    auto core = m_core;
    OrderedJson rootList = OrderedJson::array();
    for (const ProviderRootCapability& root : roots) {
        rootList.append(root.toJson());
    }
    // The provider state and the three support flags are fixed values; only the roots and the
    // optional backup block come from the caller.
    OrderedJson body = OrderedJson::object({
        {QStringLiteral("providerState"), "available"},
        {QStringLiteral("roots"), rootList},
        {QStringLiteral("supportsRangeRequests"), true},
        {QStringLiteral("supportsAtomicReplace"), true},
        {QStringLiteral("backgroundWindowLimited"), false},
    });
    // Inserted after the fixed keys, so when present mobileBackup is the last key of the body.
    if (mobileBackup) {
        body.insert(QStringLiteral("mobileBackup"), mobileBackup->toJson());
    }
    QCoro::Task<QJsonObject> pending = core->request(
        kPatch, QStringLiteral("/mobile-provider/devices/%1/capabilities").arg(segment(devicePublicId)), body,
        kSignedIn);
    co_await std::move(pending);
}

QCoro::Task<QList<CloudDevice>> PelmarApiClient::listFolderProviderDevices(QString folderPublicId) {
    auto core = m_core;
    QCoro::Task<QJsonObject> pending = core->request(
        kGet, QStringLiteral("/mobile-provider/folders/%1/devices").arg(segment(folderPublicId)),
        std::nullopt, kSignedIn);
    const QJsonObject reply = co_await std::move(pending);
    // Read with the optional list reader, then each entry is parsed as a CloudDevice.
    co_return json::readList(json::optionalObjectList(reply, QStringLiteral("devices")),
                             CloudDevice::fromJson);
}

QCoro::Task<> PelmarApiClient::queueMobileProviderRequest(std::optional<QString> folderPublicId,
                                                          QString operation, QString protocolOperation,
                                                          QString requesterDeviceId, QString targetDeviceId) {
    auto core = m_core;
    // folderPublicId is always sent, as null when absent. The requested operation is nested under
    // "payload", and the request expires after 3600 seconds.
    const OrderedJson body = OrderedJson::object({
        {QStringLiteral("requesterDeviceId"), requesterDeviceId},
        {QStringLiteral("targetDeviceId"), targetDeviceId},
        {QStringLiteral("folderPublicId"), folderPublicId},
        {QStringLiteral("operation"), operation},
        {QStringLiteral("payload"),
         OrderedJson::object({{QStringLiteral("protocolOperation"), protocolOperation}})},
        {QStringLiteral("expiresInSeconds"), 3600},
    });
    QCoro::Task<QJsonObject> pending =
        core->request(kPost, QStringLiteral("/mobile-provider/requests"), body, kSignedIn);
    co_await std::move(pending);
}

// ---------------------------------------------------------------- shared folders, invitations, browser links

QCoro::Task<QList<SharedFolder>> PelmarApiClient::listShares() {
    auto core = m_core;
    QCoro::Task<QJsonObject> pending =
        core->request(kGet, QStringLiteral("/shares"), std::nullopt, kSignedIn);
    const QJsonObject reply = co_await std::move(pending);
    // The shares list lives under "folders", and a missing list throws.
    co_return json::readList(json::requireObjectList(reply, QStringLiteral("folders")),
                             SharedFolder::fromJson);
}

QCoro::Task<SharedFolder> PelmarApiClient::registerSharedFolder(QString folderPublicId, QString name,
                                                                std::optional<QString> providerDeviceId) {
    auto core = m_core;
    OrderedJson body = OrderedJson::object({
        {QStringLiteral("folderPublicId"), folderPublicId},
        {QStringLiteral("name"), name},
    });
    // Added last and only when given, so otherwise the key is left out instead of being sent as
    // null.
    if (providerDeviceId) {
        body.insert(QStringLiteral("providerDeviceId"), *providerDeviceId);
    }
    QCoro::Task<QJsonObject> pending =
        core->request(kPost, QStringLiteral("/shares/folders"), body, kSignedIn);
    const QJsonObject reply = co_await std::move(pending);
    co_return SharedFolder::fromJson(json::requireObject(reply, QStringLiteral("folder")));
}

QCoro::Task<> PelmarApiClient::deleteSharedFolder(QString folderPublicId) {
    auto core = m_core;
    QCoro::Task<QJsonObject> pending = core->request(
        kDelete, QStringLiteral("/shares/folders/") + segment(folderPublicId), std::nullopt, kSignedIn);
    co_await std::move(pending);
}

QCoro::Task<QList<ShareInvitation>> PelmarApiClient::listShareInvitations(QString folderPublicId) {
    auto core = m_core;
    // The same path as listOwnedShareInvitations, narrowed to one folder by the query.
    const QString path = QStringLiteral("/shares/invitations") +
                         buildQuery({{QStringLiteral("folderPublicId"), folderPublicId}});
    QCoro::Task<QJsonObject> pending = core->request(kGet, path, std::nullopt, kSignedIn);
    const QJsonObject reply = co_await std::move(pending);
    co_return json::readList(json::requireObjectList(reply, QStringLiteral("invitations")),
                             ShareInvitation::fromJson);
}

QCoro::Task<QList<ShareInvitation>> PelmarApiClient::listOwnedShareInvitations() {
    auto core = m_core;
    QCoro::Task<QJsonObject> pending =
        core->request(kGet, QStringLiteral("/shares/invitations"), std::nullopt, kSignedIn);
    const QJsonObject reply = co_await std::move(pending);
    co_return json::readList(json::requireObjectList(reply, QStringLiteral("invitations")),
                             ShareInvitation::fromJson);
}

QCoro::Task<CreatedShareInvitation> PelmarApiClient::createShareInvitation(ShareCreateOptions options) {
    auto core = m_core;
    // The options serialize their own body.
    QCoro::Task<QJsonObject> pending =
        core->request(kPost, QStringLiteral("/shares/invitations"), options.toJson(), kSignedIn);
    const QJsonObject reply = co_await std::move(pending);
    // The whole reply is parsed, not a nested key.
    co_return CreatedShareInvitation::fromJson(reply);
}

QCoro::Task<SharedFolder> PelmarApiClient::redeemShare(QString code, std::optional<QString> devicePublicId,
                                                       QString password) {
    auto core = m_core;
    // The code is normalized first; an input that is not a share code throws "invalid_share_code"
    // to the awaiting caller and no request is sent.
    OrderedJson body = OrderedJson::object({{QStringLiteral("code"), shareCodeFromInput(code)}});
    // An empty password is left out of the body; otherwise keys follow as code, password,
    // devicePublicId.
    if (!password.isEmpty()) {
        body.insert(QStringLiteral("password"), password);
    }
    if (devicePublicId) {
        body.insert(QStringLiteral("devicePublicId"), *devicePublicId);
    }
    QCoro::Task<QJsonObject> pending =
        core->request(kPost, QStringLiteral("/shares/redeem"), body, kSignedIn);
    const QJsonObject reply = co_await std::move(pending);
    co_return SharedFolder::fromJson(json::requireObject(reply, QStringLiteral("folder")));
}

QCoro::Task<QList<ShareActivity>> PelmarApiClient::listShareActivity(QString folderPublicId) {
    auto core = m_core;
    QCoro::Task<QJsonObject> pending = core->request(
        kGet, QStringLiteral("/shares/%1/activity").arg(segment(folderPublicId)), std::nullopt, kSignedIn);
    const QJsonObject reply = co_await std::move(pending);
    // A missing "activity" list throws.
    co_return json::readList(json::requireObjectList(reply, QStringLiteral("activity")),
                             ShareActivity::fromJson);
}

QCoro::Task<QList<ShareMember>> PelmarApiClient::listShareMembers(QString folderPublicId) {
    auto core = m_core;
    QCoro::Task<QJsonObject> pending = core->request(
        kGet, QStringLiteral("/shares/%1/members").arg(segment(folderPublicId)), std::nullopt, kSignedIn);
    const QJsonObject reply = co_await std::move(pending);
    // A missing "members" list throws.
    co_return json::readList(json::requireObjectList(reply, QStringLiteral("members")),
                             ShareMember::fromJson);
}

QCoro::Task<> PelmarApiClient::updateShareMember(QString folderPublicId, ShareRole role, QString userId) {
    auto core = m_core;
    // The role goes out under its wire name from shareRoleWireName.
    const OrderedJson body = OrderedJson::object({{QStringLiteral("role"), shareRoleWireName(role)}});
    QCoro::Task<QJsonObject> pending = core->request(
        kPatch, QStringLiteral("/shares/%1/members/%2").arg(segment(folderPublicId), segment(userId)), body,
        kSignedIn);
    co_await std::move(pending);
}

QCoro::Task<> PelmarApiClient::removeShareMember(QString folderPublicId, QString userId) {
    auto core = m_core;
    // Both ids are encoded separately into their own path slots.
    QCoro::Task<QJsonObject> pending = core->request(
        kDelete, QStringLiteral("/shares/%1/members/%2").arg(segment(folderPublicId), segment(userId)),
        std::nullopt, kSignedIn);
    co_await std::move(pending);
}

QCoro::Task<qint64> PelmarApiClient::recordShareUpload(qint64 bytesUploaded, QString folderPublicId,
                                                       QString providerDevicePublicId, QString transferId,
                                                       QString uploaderDevicePublicId) {
    auto core = m_core;
    // Keys follow the server's order, not the parameter order.
    const OrderedJson body = OrderedJson::object({
        {QStringLiteral("providerDevicePublicId"), providerDevicePublicId},
        {QStringLiteral("uploaderDevicePublicId"), uploaderDevicePublicId},
        {QStringLiteral("transferId"), transferId},
        {QStringLiteral("bytesUploaded"), bytesUploaded},
    });
    QCoro::Task<QJsonObject> pending = core->request(
        kPost, QStringLiteral("/shares/%1/upload-usage").arg(segment(folderPublicId)), body, kSignedIn);
    const QJsonObject reply = co_await std::move(pending);
    // Returns the server's "uploadedBytes" figure, not the bytesUploaded value that was sent.
    co_return json::requireTruncatedNumber(reply, QStringLiteral("uploadedBytes"));
}

QCoro::Task<> PelmarApiClient::revokeWebShareLink(QString webShareId) {
    auto core = m_core;
    // Revokes the browser link by its id; the reply is ignored.
    QCoro::Task<QJsonObject> pending =
        core->request(kDelete, QStringLiteral("/web-shares/") + segment(webShareId), std::nullopt, kSignedIn);
    co_await std::move(pending);
}

QCoro::Task<QList<WebShareTransfer>> PelmarApiClient::listWebShareTransfers(QString webShareId) {
    auto core = m_core;
    QCoro::Task<QJsonObject> pending = core->request(
        kGet, QStringLiteral("/web-shares/%1/activity").arg(segment(webShareId)), std::nullopt, kSignedIn);
    const QJsonObject reply = co_await std::move(pending);
    // A missing "transfers" list is read with the optional reader.
    co_return json::readList(json::optionalObjectList(reply, QStringLiteral("transfers")),
                             WebShareTransfer::fromJson);
}

// ---------------------------------------------------------------- family and team spaces

QCoro::Task<QList<CollaborationSpace>> PelmarApiClient::listCollaborationSpaces() {
    auto core = m_core;
    QCoro::Task<QJsonObject> pending =
        core->request(kGet, QStringLiteral("/collaboration/spaces"), std::nullopt, kSignedIn);
    const QJsonObject reply = co_await std::move(pending);
    // A missing "spaces" list is read with the optional reader.
    co_return json::readList(json::optionalObjectList(reply, QStringLiteral("spaces")),
                             CollaborationSpace::fromJson);
}

QCoro::Task<CollaborationSpace> PelmarApiClient::createCollaborationSpace(QString name,
                                                                          CollaborationSpaceType type) {
    auto core = m_core;
    // The space type goes out by its name from collaborationSpaceTypeName, before the name.
    const OrderedJson body = OrderedJson::object({
        {QStringLiteral("type"), collaborationSpaceTypeName(type)},
        {QStringLiteral("name"), name},
    });
    QCoro::Task<QJsonObject> pending =
        core->request(kPost, QStringLiteral("/collaboration/spaces"), body, kSignedIn);
    const QJsonObject reply = co_await std::move(pending);
    co_return CollaborationSpace::fromJson(json::requireObject(reply, QStringLiteral("space")));
}

QCoro::Task<CollaborationSpaceDetail> PelmarApiClient::collaborationSpaceDetail(QString spaceId) {
    auto core = m_core;
    QCoro::Task<QJsonObject> pending = core->request(
        kGet, QStringLiteral("/collaboration/spaces/") + segment(spaceId), std::nullopt, kSignedIn);
    const QJsonObject reply = co_await std::move(pending);
    // The whole reply is parsed as the detail record.
    co_return CollaborationSpaceDetail::fromJson(reply);
}

QCoro::Task<QList<CollaborationActivity>> PelmarApiClient::collaborationActivity(QString spaceId) {
    auto core = m_core;
    QCoro::Task<QJsonObject> pending =
        core->request(kGet, QStringLiteral("/collaboration/spaces/%1/activity").arg(segment(spaceId)),
                      std::nullopt, kSignedIn);
    const QJsonObject reply = co_await std::move(pending);
    // A missing "activity" list is read with the optional reader, unlike listShareActivity.
    co_return json::readList(json::optionalObjectList(reply, QStringLiteral("activity")),
                             CollaborationActivity::fromJson);
}

QCoro::Task<CollaborationSpace> PelmarApiClient::acceptCollaborationInvitation(QString code) {
    auto core = m_core;
    // The invitation code goes through the same normalization as a share code, so it must also be
    // in the "VORA-XXXX-XXXX" form or it throws before sending.
    const OrderedJson body = OrderedJson::object({{QStringLiteral("code"), shareCodeFromInput(code)}});
    QCoro::Task<QJsonObject> pending =
        core->request(kPost, QStringLiteral("/collaboration/invitations/accept"), body, kSignedIn);
    const QJsonObject reply = co_await std::move(pending);
    co_return CollaborationSpace::fromJson(json::requireObject(reply, QStringLiteral("space")));
}

QCoro::Task<CollaborationTeam> PelmarApiClient::createCollaborationTeam(QString name, QString spaceId) {
    auto core = m_core;
    // Only the name is in the body; the space comes from the path.
    const OrderedJson body = OrderedJson::object({{QStringLiteral("name"), name}});
    QCoro::Task<QJsonObject> pending = core->request(
        kPost, QStringLiteral("/collaboration/spaces/%1/teams").arg(segment(spaceId)), body, kSignedIn);
    const QJsonObject reply = co_await std::move(pending);
    co_return CollaborationTeam::fromJson(json::requireObject(reply, QStringLiteral("team")));
}

QCoro::Task<QString> PelmarApiClient::createCollaborationInvitation(std::optional<Timestamp> expiresAt,
                                                                    std::optional<QString> invitedEmail,
                                                                    QString role, QString spaceId) {
    auto core = m_core;
    // invitedEmail and expiresAt are always present and are null when absent; the reply's "code"
    // is required and returned.
    const OrderedJson body = OrderedJson::object({
        {QStringLiteral("role"), role},
        {QStringLiteral("invitedEmail"), invitedEmail},
        {QStringLiteral("expiresAt"), utcOrNull(expiresAt)},
    });
    QCoro::Task<QJsonObject> pending = core->request(
        kPost, QStringLiteral("/collaboration/spaces/%1/invitations").arg(segment(spaceId)), body, kSignedIn);
    const QJsonObject reply = co_await std::move(pending);
    co_return json::requireString(reply, QStringLiteral("code"));
}

QCoro::Task<CollaborationFolder> PelmarApiClient::linkCollaborationFolder(
    QString defaultRole, QString folderPublicId, QString kind, QString ownershipScope, QString spaceId,
    std::optional<QString> teamId) {
    auto core = m_core;
    // teamId is null when absent, and expiresAt is always sent as null.
    const OrderedJson body = OrderedJson::object({
        {QStringLiteral("folderPublicId"), folderPublicId},
        {QStringLiteral("kind"), kind},
        {QStringLiteral("ownershipScope"), ownershipScope},
        {QStringLiteral("teamId"), teamId},
        {QStringLiteral("defaultRole"), defaultRole},
        {QStringLiteral("expiresAt"), nullptr},
    });
    QCoro::Task<QJsonObject> pending = core->request(
        kPost, QStringLiteral("/collaboration/spaces/%1/folders").arg(segment(spaceId)), body, kSignedIn);
    const QJsonObject reply = co_await std::move(pending);
    co_return CollaborationFolder::fromJson(json::requireObject(reply, QStringLiteral("folder")));
}

QCoro::Task<QString> PelmarApiClient::blockCollaborationDevice(QString devicePublicId,
                                                               std::optional<QString> reason,
                                                               QString spaceId) {
    auto core = m_core;
    // reason is null when absent; the reply's "blockId" is required and returned.
    const OrderedJson body = OrderedJson::object({
        {QStringLiteral("devicePublicId"), devicePublicId},
        {QStringLiteral("reason"), reason},
    });
    QCoro::Task<QJsonObject> pending =
        core->request(kPost, QStringLiteral("/collaboration/spaces/%1/device-blocks").arg(segment(spaceId)),
                      body, kSignedIn);
    const QJsonObject reply = co_await std::move(pending);
    co_return json::requireString(reply, QStringLiteral("blockId"));
}

QCoro::Task<> PelmarApiClient::assignCollaborationTeamMember(QString role, QString spaceId, QString teamId,
                                                             QString memberId) {
    auto core = m_core;
    const OrderedJson body = OrderedJson::object({{QStringLiteral("role"), role}});
    // Three encoded ids fill the path in space, team, member order, though the role comes first
    // among the parameters.
    QCoro::Task<QJsonObject> pending =
        core->request(kPut,
                      QStringLiteral("/collaboration/spaces/%1/teams/%2/members/%3")
                          .arg(segment(spaceId), segment(teamId), segment(memberId)),
                      body, kSignedIn);
    co_await std::move(pending);
}

QCoro::Task<> PelmarApiClient::setCollaborationFolderGrant(std::optional<Timestamp> expiresAt, QString role,
                                                           QString spaceId, QString folderId,
                                                           QString memberId) {
    auto core = m_core;
    // No expiry is sent as null, so the key is always present.
    const OrderedJson body = OrderedJson::object({
        {QStringLiteral("role"), role},
        {QStringLiteral("expiresAt"), utcOrNull(expiresAt)},
    });
    QCoro::Task<QJsonObject> pending =
        core->request(kPut,
                      QStringLiteral("/collaboration/spaces/%1/folders/%2/grants/%3")
                          .arg(segment(spaceId), segment(folderId), segment(memberId)),
                      body, kSignedIn);
    co_await std::move(pending);
}

QCoro::Task<> PelmarApiClient::updateCollaborationMember(QString spaceId, QString memberId,
                                                         std::optional<QString> role,
                                                         std::optional<QString> status) {
    auto core = m_core;
    // Only the fields given are sent; with neither, the body is an empty object.
    OrderedJson body = OrderedJson::object();
    if (role) {
        body.insert(QStringLiteral("role"), *role);
    }
    if (status) {
        body.insert(QStringLiteral("status"), *status);
    }
    QCoro::Task<QJsonObject> pending = core->request(
        kPatch,
        QStringLiteral("/collaboration/spaces/%1/members/%2").arg(segment(spaceId), segment(memberId)), body,
        kSignedIn);
    co_await std::move(pending);
}

QCoro::Task<> PelmarApiClient::leaveCollaborationSpace(QString spaceId) {
    auto core = m_core;
    // DELETE on the caller's own membership of the space; the reply is ignored.
    QCoro::Task<QJsonObject> pending =
        core->request(kDelete, QStringLiteral("/collaboration/spaces/%1/membership").arg(segment(spaceId)),
                      std::nullopt, kSignedIn);
    co_await std::move(pending);
}

// ---------------------------------------------------------------- end-to-end keys

QCoro::Task<QJsonObject> PelmarApiClient::lookupE2eeDeviceKey(std::optional<QString> folderPublicId,
                                                              QString requesterDeviceId,
                                                              QString targetDeviceId) {
    auto core = m_core;
    OrderedJson body = OrderedJson::object({
        {QStringLiteral("requesterDeviceId"), requesterDeviceId},
        {QStringLiteral("targetDeviceId"), targetDeviceId},
    });
    // Added after the two device ids and only when given.
    if (folderPublicId) {
        body.insert(QStringLiteral("folderPublicId"), *folderPublicId);
    }
    QCoro::Task<QJsonObject> pending =
        core->request(kPost, QStringLiteral("/e2ee/device-keys/lookup"), body, kSignedIn);
    const QJsonObject reply = co_await std::move(pending);
    co_return json::requireObject(reply, QStringLiteral("key"));
}

QCoro::Task<QJsonObject> PelmarApiClient::registerE2eeDeviceKey(QString agreementPublicKey,
                                                                QString bindingSignature, QString deviceId,
                                                                qint64 keyVersion, QString signingPublicKey) {
    auto core = m_core;
    // Keys follow the server's order, not the parameter order; the reply's "key" object is
    // required.
    const OrderedJson body = OrderedJson::object({
        {QStringLiteral("agreementPublicKey"), agreementPublicKey},
        {QStringLiteral("signingPublicKey"), signingPublicKey},
        {QStringLiteral("bindingSignature"), bindingSignature},
        {QStringLiteral("keyVersion"), keyVersion},
    });
    QCoro::Task<QJsonObject> pending =
        core->request(kPut, QStringLiteral("/e2ee/devices/%1/keys").arg(segment(deviceId)), body, kSignedIn);
    const QJsonObject reply = co_await std::move(pending);
    co_return json::requireObject(reply, QStringLiteral("key"));
}

QCoro::Task<> PelmarApiClient::revokeE2eeDevice(QString approvingDeviceId, QString deviceId,
                                                QString revocationSignature) {
    auto core = m_core;
    // DELETE with a body; the reason is a fixed text.
    const OrderedJson body = OrderedJson::object({
        {QStringLiteral("approvingDeviceId"), approvingDeviceId},
        {QStringLiteral("reason"), "Revoked by the account owner"},
        {QStringLiteral("revocationSignature"), revocationSignature},
    });
    QCoro::Task<QJsonObject> pending = core->request(
        kDelete, QStringLiteral("/e2ee/devices/%1/keys").arg(segment(deviceId)), body, kSignedIn);
    co_await std::move(pending);
}

QCoro::Task<QList<QJsonObject>> PelmarApiClient::listE2eeDeviceApprovals() {
    auto core = m_core;
    QCoro::Task<QJsonObject> pending =
        core->request(kGet, QStringLiteral("/e2ee/device-approvals"), std::nullopt, kSignedIn);
    const QJsonObject reply = co_await std::move(pending);
    // A missing "requests" list throws; entries are returned as raw objects.
    co_return json::requireObjectList(reply, QStringLiteral("requests"));
}

QCoro::Task<QJsonObject> PelmarApiClient::requestE2eeDeviceApproval(QString challengeHash, qint64 keyVersion,
                                                                    QString requestingDeviceId) {
    auto core = m_core;
    // The reply's nested "request" object is required and returned.
    const OrderedJson body = OrderedJson::object({
        {QStringLiteral("requestingDeviceId"), requestingDeviceId},
        {QStringLiteral("keyVersion"), keyVersion},
        {QStringLiteral("challengeHash"), challengeHash},
    });
    QCoro::Task<QJsonObject> pending =
        core->request(kPost, QStringLiteral("/e2ee/device-approvals"), body, kSignedIn);
    const QJsonObject reply = co_await std::move(pending);
    co_return json::requireObject(reply, QStringLiteral("request"));
}

QCoro::Task<> PelmarApiClient::approveE2eeDevice(QString approvalSignature, QString approvingDeviceId,
                                                 QString requestId) {
    auto core = m_core;
    // The request id goes in the path; the body carries only the approver and its signature.
    const OrderedJson body = OrderedJson::object({
        {QStringLiteral("approvingDeviceId"), approvingDeviceId},
        {QStringLiteral("approvalSignature"), approvalSignature},
    });
    QCoro::Task<QJsonObject> pending = core->request(
        kPost, QStringLiteral("/e2ee/device-approvals/%1/approve").arg(segment(requestId)), body, kSignedIn);
    co_await std::move(pending);
}

QCoro::Task<> PelmarApiClient::putE2eeRecoveryPackage(OrderedJson encryptedBundle, QString salt,
                                                      QString verifier) {
    auto core = m_core;
    // keyVersion is fixed at 1, and the bundle is nested as given, keeping the order it was built
    // with.
    const OrderedJson body = OrderedJson::object({
        {QStringLiteral("keyVersion"), 1},
        {QStringLiteral("encryptedBundle"), encryptedBundle},
        {QStringLiteral("verifier"), verifier},
        {QStringLiteral("salt"), salt},
    });
    QCoro::Task<QJsonObject> pending =
        core->request(kPut, QStringLiteral("/e2ee/recovery-envelope"), body, kSignedIn);
    co_await std::move(pending);
}

}  // namespace pelmar

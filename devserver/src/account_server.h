// A stand-in for the Pelmar account server: the REST interface under "/pelmar" on a loopback port,
// accounts, sessions and devices in SQLite, Argon2id password hashes, random bearer tokens with an
// expiry, and every error in the server's envelope {"error": {"code", "message", "details"}}.
//
// It is a test double of an outside service, used by the tests and for running the program locally.
// The latest requests are recorded as they arrived (at most 1,000 of them and 16 MiB of bodies, so a
// long run does not keep every request), and tests may intercept requests to answer them their own
// way (an HTML page, a late answer, no answer at all).
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "http_server.h"
#include "password_hasher.h"
#include "signaling_router.h"

namespace pelmar::devserver {

class SqliteDb;
class SqliteStatement;

// The address the stand-in's browser sign-in page offers for finishing a flow as a test user.
inline constexpr char kBrowserTestUserEmail[] = "browser.tester@pelmar.test";

struct DevServerOptions {
    QString databasePath = QStringLiteral(":memory:");
    qint64 accessTokenLifetimeSeconds = 900;
    qint64 refreshTokenLifetimeSeconds = 30LL * 24 * 3600;
    qint64 protocolVersion = 2;
    Argon2Cost passwordCost;
    // Served by GET /network/ice-servers: the relays and the allowance keys beside them.
    QJsonArray relays;
    QJsonObject relayPolicy{{"relayAllowed", true}, {"relayAction", "allow"}};
    qint64 relayQuotaBytes = 10LL * 1024 * 1024 * 1024;
    // Served by GET /network/sync-policy.
    QJsonObject syncPolicy{{"revision", 1}, {"source", "administrator"}};
    // Serves the "/pelmar/test/..." routes that steer the stand-in (never on for real use).
    bool testHooks = false;
    // A connection without a complete request for this long is closed.
    std::chrono::milliseconds connectionIdleTimeout{30'000};
    // Where the server's own log lines go; standard error when not set.
    std::function<void(const QString&)> log;
};

struct RecordedRequest {
    QString method;
    QString target;  // the raw target below "/pelmar", e.g. "/devices?excludeDeviceId=a+b"
    QByteArray body;
    QByteArray authorization;
    QByteArray contentType;
};

class AccountServer : public QObject {
    Q_OBJECT
  public:
    explicit AccountServer(DevServerOptions options = {}, QObject* parent = nullptr);
    ~AccountServer() override;

    bool listen(quint16 port = 0);
    quint16 port() const { return m_http.port(); }
    QString errorString() const { return m_http.errorString(); }
    // "http://127.0.0.1:<port>/pelmar"
    QUrl baseUrl() const;

    DevServerOptions& options() { return m_options; }
    // The signaling socket's router: its hooks, and the calls that send to an account's devices.
    SignalingRouter& signaling() { return *m_signaling; }

    const QList<RecordedRequest>& requests() const { return m_requests; }
    QList<RecordedRequest> requestsTo(const QString& method, const QString& targetPrefix) const;
    void clearRequests() {
        m_requests.clear();
        m_recordedBodyBytes = 0;
    }

    // Runs before routing; returns true when it has taken the request (answered now, later or never).
    using Interceptor = std::function<bool(const RecordedRequest&, std::shared_ptr<HttpResponder>)>;
    void setInterceptor(Interceptor interceptor) { m_interceptor = std::move(interceptor); }

    // Test helpers: expire an account's access tokens now; the newest reset code sent to an address.
    void expireAccessTokens(const QString& email);
    QString lastResetCode(const QString& email) const { return m_resetCodes.value(email.toLower()); }

    // The browser sign-in: the newest flow started, and the provider's side of a flow finished as
    // the person with this address. An address without an account gets a new account; one whose
    // account has no identity of that provider yet makes the flow answer "account_link_required"
    // until a password sign-in links it. Returns false for an unknown or expired flow.
    QString lastBrowserFlowId() const { return m_lastBrowserFlowId; }
    bool finishBrowserFlow(const QString& flowId, const QString& email);

    // Test hooks for what the stand-in cannot see by itself: a device's presence without a signaling
    // socket (a socket's own presence needs no hook) and link, and a
    // folder of one account that another account sees (as a member, not as its owner).
    void setDeviceOnline(const QString& devicePublicId, bool online);
    void setDeviceLinked(const QString& devicePublicId, bool linked);
    void listFolderForAccount(const QString& folderPublicId, const QString& email);
    // The same with the member's permission object (its flags and upload limits): listed with it, and
    // the member's devices may open connections to the folder on its provider device with those rights
    // ("sameAccount" false). A folder the account lists already (its own) is listed once, with these
    // permissions. Also served as POST "/pelmar/test/shares" {"folderPublicId","email",
    // "permissions"} when the server runs with test hooks.
    void shareFolderWithAccount(const QString& folderPublicId, const QString& email, QJsonObject permissions);
    // What GET "/nas/devices" answers: these agents' statuses, or an error with `failStatus` when it
    // is not 0. Also served as POST "/pelmar/test/nas-devices" {"devices": [...], "failStatus": 500}.
    void setNasStatuses(QJsonArray devices, int failStatus = 0) {
        m_nasDevices = std::move(devices);
        m_nasFailureStatus = failStatus;
    }

    // ---- end-to-end keys (e2ee_routes.cpp)
    // A message the server sends to one device over the signaling socket.
    struct SentSignal {
        QString deviceId;
        QJsonObject message;
    };
    // Every signal the key routes sent so far, in order, whether or not the device was connected to
    // hear it; the registered devices get them over the signaling socket.
    const QList<SentSignal>& sentSignals() const { return m_sentSignals; }
    // Test hooks: answer the next key registration with `reply` instead of handling it; store a
    // device's key as if registered, with whatever binding signature is given; fail the next
    // provider listing of a folder; the recovery envelope stored for an account.
    void scriptNextKeyReply(HttpResponse reply) { m_scriptedKeyReply = std::move(reply); }
    void storeDeviceKeyUnchecked(const QString& devicePublicId, const QString& agreementPublicKey,
                                 const QString& signingPublicKey, const QString& bindingSignature,
                                 qint64 keyVersion, const QString& approvalState);
    void failNextFolderListing(const QString& folderPublicId) {
        m_failingFolderListings.insert(folderPublicId);
    }
    std::optional<QJsonObject> storedRecoveryEnvelope(const QString& accountId);

    static HttpResponse jsonResponse(int status, const QJsonObject& body);
    static HttpResponse errorResponse(int status, const QString& code, const QString& message,
                                      const QJsonObject& details = {});

  private:
    struct Context;
    struct Route;
    void handle(const HttpRequest& request, std::shared_ptr<HttpResponder> responder);
    HttpResponse dispatch(const HttpRequest& request, const QString& path);
    void createSchema();
    void addRoutes();
    void addRoute(const char* method, const char* pattern, bool authenticated,
                  HttpResponse (AccountServer::*handler)(Context&));
    void log(const QString& line) const;

    // Handlers grouped by area.
    HttpResponse health(Context& context);
    HttpResponse registerAccount(Context& context);
    HttpResponse login(Context& context);
    HttpResponse refresh(Context& context);
    HttpResponse logout(Context& context);
    HttpResponse deleteAccount(Context& context);
    HttpResponse requestPasswordReset(Context& context);
    HttpResponse completePasswordReset(Context& context);
    HttpResponse startBrowserOAuth(Context& context);
    HttpResponse completeBrowserOAuth(Context& context);
    HttpResponse linkBrowserOAuth(Context& context);
    HttpResponse browserAuthorizePage(Context& context);
    HttpResponse browserAuthorizeSubmit(Context& context);
    HttpResponse subscription(Context& context);
    HttpResponse listDevices(Context& context);
    HttpResponse registerDevice(Context& context);
    HttpResponse deleteDevice(Context& context);
    HttpResponse getBackupTarget(Context& context);
    HttpResponse setBackupTarget(Context& context);
    HttpResponse clearBackupTarget(Context& context);
    HttpResponse iceServers(Context& context);
    HttpResponse relayLatency(Context& context);
    HttpResponse queueMobileProviderRequest(Context& context);
    // The "/test/requests" and "/test/network" hooks: the requests that arrived at a path, and the
    // relays and relay allowance that GET "/network/ice-servers" serves, set while running.
    std::optional<HttpResponse> handleServerTestRoute(const HttpRequest& request, const QString& path);
    HttpResponse syncPolicy(Context& context);
    HttpResponse nasDevices(Context& context);
    HttpResponse listProviderCapabilities(Context& context);
    HttpResponse updateProviderCapabilities(Context& context);
    HttpResponse listShares(Context& context);
    HttpResponse registerSharedFolder(Context& context);
    HttpResponse deleteSharedFolder(Context& context);
    HttpResponse recordShareUpload(Context& context);

    // Device links between accounts and the NAS list (device_link_routes.cpp).
    void addDeviceLinkRoutes();
    HttpResponse createDeviceLinkInvitation(Context& context);
    HttpResponse redeemDeviceLink(Context& context);
    HttpResponse removeDeviceLink(Context& context);
    // Devices of other accounts linked to one of the account's devices.
    QStringList devicesLinkedToAccount(const QString& accountId);
    std::optional<HttpResponse> nasTestRoute(const HttpRequest& request);
    QJsonArray m_nasDevices;
    int m_nasFailureStatus = 0;

    // Share invitations, members, activity and browser links (share_routes.cpp).
    void addShareRoutes();
    // The browser links of the active invitations, made again when the server starts.
    void restoreWebShares();
    HttpResponse listShareInvitations(Context& context);
    HttpResponse createShareInvitation(Context& context);
    HttpResponse redeemShare(Context& context);
    HttpResponse listShareMembers(Context& context);
    HttpResponse updateShareMember(Context& context);
    HttpResponse removeShareMember(Context& context);
    HttpResponse listShareActivity(Context& context);
    HttpResponse revokeWebShare(Context& context);
    HttpResponse listWebShareTransfers(Context& context);
    // The rights of an account in a folder: every right for the owner, a member's own, else none.
    struct FolderAccess {
        bool owner = false;
        QString ownerAccountId;
        QJsonObject permissions;
    };
    std::optional<FolderAccess> folderAccess(const QString& accountId, const QString& folderPublicId);
    // The folders an account joined, as GET "/shares" lists them.
    void addJoinedFolders(const QString& accountId, QJsonArray& folders);
    std::optional<QJsonObject> memberPermissions(const QString& accountId, const QString& folderPublicId);
    QJsonObject invitationJson(SqliteStatement& row);
    void addShareActivity(const QString& folderPublicId, const QString& action);
    // Ends the live connections of an account's devices to the folder (every other account's when
    // `accountId` is empty), telling both devices `type`.
    void endShareConnections(const QString& folderPublicId, const QString& accountId, const QString& type);
    void recordWebTransfer(const QString& invitationId, const QJsonObject& report);
    bool startWebSession(const QString& invitationId);

    // Family and team spaces (collaboration_routes.cpp).
    void addCollaborationRoutes();
    HttpResponse listCollaborationSpaces(Context& context);
    HttpResponse createCollaborationSpace(Context& context);
    HttpResponse collaborationSpaceDetail(Context& context);
    HttpResponse collaborationActivity(Context& context);
    HttpResponse acceptCollaborationInvitation(Context& context);
    HttpResponse createCollaborationInvitation(Context& context);
    HttpResponse createCollaborationTeam(Context& context);
    HttpResponse assignCollaborationTeamMember(Context& context);
    HttpResponse updateCollaborationMember(Context& context);
    HttpResponse linkCollaborationFolder(Context& context);
    HttpResponse setCollaborationFolderGrant(Context& context);
    HttpResponse blockCollaborationDevice(Context& context);
    HttpResponse leaveCollaborationSpace(Context& context);
    struct SpaceMembership {
        QString spaceType;
        QString ownerAccountId;
        QString role;
    };
    // The caller's active membership, else 404; a manager's, else 403.
    SpaceMembership requireSpaceMember(const QString& spaceId, const QString& accountId);
    SpaceMembership requireSpaceManager(const QString& spaceId, const QString& accountId);
    // 404 unless the account is an active member of the space / the team belongs to the space.
    void requireActiveMember(const QString& spaceId, const QString& accountId);
    void requireTeam(const QString& spaceId, const QString& teamId);
    QJsonObject collaborationSpaceJson(const QString& spaceId, const QString& accountId);
    QJsonArray collaborationFoldersJson(const QString& spaceId);
    // The rights an account holds in a folder through the spaces that connect it, if any.
    std::optional<QJsonObject> collaborationRights(const QString& accountId, const QString& folderPublicId);
    // Whether a manager of a space that connects the folder blocked the device.
    bool deviceBlockedFromFolder(const QString& devicePublicId, const QString& folderPublicId);
    // The folders an account reaches through its spaces, as GET "/shares" lists them; folders already
    // in `folders` are left as they are.
    void addCollaborationFolders(const QString& accountId, QJsonArray& folders);
    // Ends the live connections to the space's folders of the account's devices, or of one device.
    void endSpaceConnections(const QString& spaceId, const QString& accountId,
                             const std::optional<QString>& devicePublicId, const QString& type);
    void addCollaborationActivity(const QString& spaceId, const QString& action, const QString& actorAccountId,
                                  const std::optional<QString>& targetAccountId);
    // A member's rights for a share role: the role's permission keys, management for "admin" only.
    static QJsonObject shareRoleRights(const QString& role);

    struct BrowserFlow {
        QString flowId;
        QString provider;
        QString state;  // "pending", "finished" or "link_required"
        QString email;
        QString accountId;
    };
    // The flow named in the body, after its code verifier was checked against its challenge.
    BrowserFlow verifiedBrowserFlow(Context& context);

    // End-to-end keys and approvals.
    void addE2eeRoutes();
    // POST "/test/e2ee/device-keys": stores a device's key as given, its binding unchecked
    // {"devicePublicId","agreementPublicKey","signingPublicKey","bindingSignature","keyVersion","approvalState"}.
    std::optional<HttpResponse> deviceKeyTestRoute(const HttpRequest& request);
    HttpResponse putDeviceKey(Context& context);
    HttpResponse revokeDeviceKey(Context& context);
    HttpResponse lookupDeviceKey(Context& context);
    HttpResponse requestDeviceApproval(Context& context);
    HttpResponse listDeviceApprovals(Context& context);
    HttpResponse approveDevice(Context& context);
    HttpResponse putRecoveryEnvelope(Context& context);
    HttpResponse listFolderProviderDevices(Context& context);
    QJsonObject deviceKeyJson(const QString& devicePublicId);
    QJsonObject approvalJson(const QString& requestId);
    void requireApprovedSigner(Context& context, const QString& devicePublicId, const QString& signature,
                               const QString& text, const char* errorCode);
    // An account's own shared folder, or one of another account that it sees as a member.
    bool folderVisibleToAccount(const QString& accountId, const QString& folderPublicId);
    // Sends to every device of the account but `exceptDeviceId` that is on the signaling socket.
    void signalAccountDevices(const QString& accountId, const QString& exceptDeviceId,
                              const QJsonObject& message);

    QJsonObject issueSession(const QString& accountId, const QString& sessionId);
    QJsonObject accountJson(const QString& accountId);
    QJsonObject deviceJson(const QString& devicePublicId);
    void requireOwnDevice(Context& context, const QString& devicePublicId);
    std::optional<QString> accountForAccessToken(const QString& token);
    std::optional<QString> accountOfDevice(const QString& devicePublicId);

    DevServerOptions m_options;
    HttpServer m_http;
    std::unique_ptr<SqliteDb> m_db;
    QList<Route> m_routes;
    void record(RecordedRequest request);

    QList<RecordedRequest> m_requests;
    qsizetype m_recordedBodyBytes = 0;
    // When each address asked for a reset code within the last hour.
    QHash<QString, QList<qint64>> m_resetRequests;
    Interceptor m_interceptor;
    QHash<QString, QString> m_resetCodes;
    QString m_lastBrowserFlowId;

    // State of the test hooks above.
    void addTestDeviceState(const QString& devicePublicId, QJsonObject& device) const;
    void addFoldersListedForAccount(const QString& accountId, QJsonArray& folders);
    QSet<QString> m_onlineDevices;
    QSet<QString> m_linkedDevices;
    // Bytes uploaded into each shared folder per uploading account, the transfers already counted, and
    // the folders whose usage reports a test route makes the server refuse.
    QHash<QString, qint64> m_uploadUsage;
    QSet<QString> m_countedUploads;
    QSet<QString> m_refusedUploadUsage;
    struct ForeignFolder {
        QString folderPublicId;
        QString email;  // of the account that sees it
        QJsonObject permissions;
    };
    QList<ForeignFolder> m_foreignFolders;
    // The "uploadedBytes" the newest share of the folder with the account starts from; 0 without one.
    qint64 uploadedBytesOfShare(const QString& accountId, const QString& folderPublicId);
    // The member's permission object for a connection from its device to the folder's provider
    // device; none unless the folder is shared with the account and `targetDeviceId` provides it.
    std::optional<QJsonObject> sharedFolderPermissions(const QString& accountId,
                                                       const QString& folderPublicId,
                                                       const QString& targetDeviceId);
    std::optional<HttpResponse> shareFolderRoute(const HttpRequest& request);
    std::unique_ptr<SignalingRouter> m_signaling;

    QList<SentSignal> m_sentSignals;
    std::optional<HttpResponse> m_scriptedKeyReply;
    QSet<QString> m_failingFolderListings;
};

}  // namespace pelmar::devserver

// The application's client of the account server's REST interface.
//
// Every endpoint is one request of the client's shared core, sent signed in or anonymously
// (`ApiRequestOptions`): signed in, it carries the bearer token, refreshed shortly before it expires (one
// refresh shared by all concurrent callers), and is sent once more after a 401. Every request insists
// on a JSON answer and turns every failure the server reports into a `PelmarApiException`.
//
// The client's state lives in a shared core that each running request keeps alive, so a request
// that is still waiting for its answer when the client is destroyed finishes safely (with the abort
// error) instead of touching a deleted object.
#pragma once

#include <QCoroTask>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "common/ordered_json.h"
#include "api/relay_records.h"
#include "api/account.h"
#include "api/api_records.h"
#include "api/cloud_device.h"
#include "api/network_sync_policy.h"
#include "api/pelmar_api_exception.h"
#include "api/provider_capabilities.h"
#include "api/shared_folder.h"
#include "api/collaboration_records.h"
#include "api/share_records.h"

namespace pelmar {

// "localhost" in any letter case, or a loopback address: the only hosts spoken to over plain http.
bool isLoopbackHost(const QString& host);

// How one request to the server is sent.
struct ApiRequestOptions {
    // Carries the session's bearer token, refreshed first when it is about to expire.
    bool authenticated = true;
    // After a 401, refreshes the token once and sends the request again.
    bool retryAfterRefresh = true;
};
// The two forms the endpoints use.
inline constexpr ApiRequestOptions kSignedIn{};
inline constexpr ApiRequestOptions kAnonymous{.authenticated = false};

namespace detail {
class ApiClientCore;
}

// Key and value pairs of a query string, in order.
using QueryPairs = QList<std::pair<QString, QString>>;

class PelmarApiClient {
  public:
    // A request that receives no data at all for this long fails with "request_timeout". The limit
    // is on silence, not on the whole transfer, so slow but progressing answers are never cut.
    static constexpr std::chrono::milliseconds kDefaultTransferTimeout{60'000};

    // `baseUrl` is the service address whose path is "/pelmar", without a trailing slash. It must be
    // https, except on a loopback host (the local stand-in server), so tokens never travel in clear.
    explicit PelmarApiClient(const QUrl& baseUrl,
                             std::chrono::milliseconds transferTimeout = kDefaultTransferTimeout);
    ~PelmarApiClient();
    PelmarApiClient(const PelmarApiClient&) = delete;
    PelmarApiClient& operator=(const PelmarApiClient&) = delete;

    QUrl baseUrl() const;

    std::optional<AuthSession> session() const;
    void setSession(std::optional<AuthSession> session);
    void setOnSessionRefreshed(std::function<QCoro::Task<>(AuthSession)> callback);
    void setOnSessionInvalidated(std::function<QCoro::Task<>()> callback);

    // Closes the HTTP client at once; requests in flight fail. The client is not used afterwards.
    void close();

    // --- request core ---
    QCoro::Task<QJsonObject> sendRequest(QString method, QString path,
                                      std::optional<OrderedJson> body = std::nullopt,
                                      ApiRequestOptions options = kSignedIn);
    static bool tokenNeedsRefresh(const AuthSession& session);
    QCoro::Task<> refreshTokens(std::optional<QString> staleAccessToken = std::nullopt);
    AuthSession sessionFromReply(const QJsonObject& reply);
    QCoro::Task<> requireCompatibleServer();

    // --- encoding helpers ---
    // Percent-encodes a path slot as a URI component (letters, digits and -_.!~*'() stay).
    static QString encodePathSegment(const QString& value);
    // "?k=v&..." with form-encoded keys and values (a space becomes "+"); empty for no pairs.
    static QString buildQuery(const QueryPairs& pairs);
    // A share or space code typed or pasted as a link, as "VORA-XXXX-XXXX"; throws
    // "invalid_share_code" (400) for anything else.
    static QString shareCodeFromInput(const QString& input);

    // --- authentication and account ---
    QCoro::Task<AuthSession> login(QString email, QString password);
    QCoro::Task<AuthSession> registerAccount(QString displayName, QString email, QString password);
    QCoro::Task<> logout();
    QCoro::Task<> deleteAccount();
    QCoro::Task<> requestPasswordReset(QString email);
    QCoro::Task<> resetPassword(QString email, QString code, QString newPassword);
    QCoro::Task<BrowserOAuthStart> startBrowserOAuth(QString codeChallenge, SocialProvider provider);
    QCoro::Task<AuthSession> completeBrowserSocial(BrowserSocialAuthAttempt attempt);
    QCoro::Task<> linkBrowserSocial(BrowserSocialAuthAttempt attempt);
    QCoro::Task<RelayUsage> getSubscription();

    // --- devices and links ---
    QCoro::Task<QList<CloudDevice>> listDevices(std::optional<QString> excludeDeviceId = std::nullopt);
    QCoro::Task<CloudDevice> registerDevice(QString appVersion, QString devicePublicId, QString displayName,
                                            QString osVersion);
    QCoro::Task<> deleteDevice(QString devicePublicId);
    QCoro::Task<DeviceLinkInvitation> createDeviceLinkInvitation(QString sourceDeviceId);
    QCoro::Task<> redeemDeviceLink(QString code, QString targetDeviceId);
    QCoro::Task<> removeDeviceLink(QString linkId);
    QCoro::Task<std::optional<QString>> getBackupTarget(QString sourceDeviceId);
    QCoro::Task<> setBackupTarget(QString sourceDeviceId, QString targetDeviceId);
    QCoro::Task<> clearBackupTarget(QString sourceDeviceId);

    // --- network, NAS and the mobile provider ---
    QCoro::Task<IceConfiguration> getNetworkIceConfiguration(
        QString deviceId, std::optional<QString> connectionId = std::nullopt);
    QCoro::Task<NetworkSyncPolicy> getSyncNetworkPolicy();
    QCoro::Task<QList<NasDeviceStatus>> listNasStatuses();
    QCoro::Task<QList<QJsonObject>> listMobileProviderCapabilities();
    QCoro::Task<> updateMobileProviderCapabilities(QString devicePublicId,
                                                   std::optional<MobileBackupCapability> mobileBackup,
                                                   QList<ProviderRootCapability> roots);
    QCoro::Task<QList<CloudDevice>> listFolderProviderDevices(QString folderPublicId);
    QCoro::Task<> queueMobileProviderRequest(std::optional<QString> folderPublicId, QString operation,
                                             QString protocolOperation, QString requesterDeviceId,
                                             QString targetDeviceId);

    // --- shared folders, invitations and browser links ---
    QCoro::Task<QList<SharedFolder>> listShares();
    QCoro::Task<SharedFolder> registerSharedFolder(QString folderPublicId, QString name,
                                                   std::optional<QString> providerDeviceId = std::nullopt);
    QCoro::Task<> deleteSharedFolder(QString folderPublicId);
    QCoro::Task<QList<ShareInvitation>> listShareInvitations(QString folderPublicId);
    QCoro::Task<QList<ShareInvitation>> listOwnedShareInvitations();
    QCoro::Task<CreatedShareInvitation> createShareInvitation(ShareCreateOptions options);
    QCoro::Task<SharedFolder> redeemShare(QString code, std::optional<QString> devicePublicId = std::nullopt,
                                          QString password = QString());
    QCoro::Task<QList<ShareActivity>> listShareActivity(QString folderPublicId);
    QCoro::Task<QList<ShareMember>> listShareMembers(QString folderPublicId);
    QCoro::Task<> updateShareMember(QString folderPublicId, ShareRole role, QString userId);
    QCoro::Task<> removeShareMember(QString folderPublicId, QString userId);
    QCoro::Task<qint64> recordShareUpload(qint64 bytesUploaded, QString folderPublicId,
                                          QString providerDevicePublicId, QString transferId,
                                          QString uploaderDevicePublicId);
    QCoro::Task<> revokeWebShareLink(QString webShareId);
    QCoro::Task<QList<WebShareTransfer>> listWebShareTransfers(QString webShareId);

    // --- family and team spaces ---
    QCoro::Task<QList<CollaborationSpace>> listCollaborationSpaces();
    QCoro::Task<CollaborationSpace> createCollaborationSpace(QString name, CollaborationSpaceType type);
    QCoro::Task<CollaborationSpaceDetail> collaborationSpaceDetail(QString spaceId);
    QCoro::Task<QList<CollaborationActivity>> collaborationActivity(QString spaceId);
    QCoro::Task<CollaborationSpace> acceptCollaborationInvitation(QString code);
    QCoro::Task<CollaborationTeam> createCollaborationTeam(QString name, QString spaceId);
    QCoro::Task<QString> createCollaborationInvitation(std::optional<Timestamp> expiresAt,
                                                       std::optional<QString> invitedEmail, QString role,
                                                       QString spaceId);
    QCoro::Task<CollaborationFolder> linkCollaborationFolder(QString defaultRole, QString folderPublicId,
                                                             QString kind, QString ownershipScope,
                                                             QString spaceId, std::optional<QString> teamId);
    QCoro::Task<QString> blockCollaborationDevice(QString devicePublicId, std::optional<QString> reason,
                                                  QString spaceId);
    QCoro::Task<> assignCollaborationTeamMember(QString role, QString spaceId, QString teamId,
                                                QString memberId);
    QCoro::Task<> setCollaborationFolderGrant(std::optional<Timestamp> expiresAt, QString role,
                                              QString spaceId, QString folderId, QString memberId);
    QCoro::Task<> updateCollaborationMember(QString spaceId, QString memberId, std::optional<QString> role,
                                            std::optional<QString> status);
    QCoro::Task<> leaveCollaborationSpace(QString spaceId);

    // --- end-to-end keys ---
    QCoro::Task<QJsonObject> lookupE2eeDeviceKey(std::optional<QString> folderPublicId,
                                                 QString requesterDeviceId, QString targetDeviceId);
    QCoro::Task<QJsonObject> registerE2eeDeviceKey(QString agreementPublicKey, QString bindingSignature,
                                                   QString deviceId, qint64 keyVersion,
                                                   QString signingPublicKey);
    QCoro::Task<> revokeE2eeDevice(QString approvingDeviceId, QString deviceId, QString revocationSignature);
    QCoro::Task<QList<QJsonObject>> listE2eeDeviceApprovals();
    QCoro::Task<QJsonObject> requestE2eeDeviceApproval(QString challengeHash, qint64 keyVersion,
                                                       QString requestingDeviceId);
    QCoro::Task<> approveE2eeDevice(QString approvalSignature, QString approvingDeviceId, QString requestId);
    // The envelope keeps the key order it was built with.
    QCoro::Task<> putE2eeRecoveryPackage(OrderedJson encryptedBundle, QString salt, QString verifier);

  private:
    std::shared_ptr<detail::ApiClientCore> m_core;
};

}  // namespace pelmar

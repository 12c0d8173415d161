// The stand-in server's test hooks: presence and links of devices, which it cannot observe without
// a signalling service, and folders of one account that another account sees as a member, with the
// rights its devices' connections to the folder get.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "account_server.h"
#include "sqlite_db.h"

namespace pelmar::devserver {

namespace {

// The permissions of the newest share of the folder with the account: a later share of the same
// folder with the same account replaces what an earlier one granted.
template <typename Shares>
std::optional<QJsonObject> newestSharePermissions(SqliteDb& db, const Shares& shares,
                                                  const QString& accountId, const QString& folderPublicId) {
    // Walks the entries newest first, because `shareFolderWithAccount` only appends, so the first
    // match is the latest share of this folder.
    for (auto it = shares.crbegin(); it != shares.crend(); ++it) {
        if (it->folderPublicId != folderPublicId) {
            continue;
        }
        // An entry counts only if its address belongs to this very account; an entry for an
        // address with no account, or with another account's, is passed over and the scan goes on
        // to older entries.
        auto viewer = db.prepare("SELECT 1 FROM accounts WHERE email = ?1 AND id = ?2");
        viewer.bind(1, it->email).bind(2, accountId);
        if (viewer.step()) {
            return it->permissions;
        }
    }
    // No entry for the folder names this account.
    return std::nullopt;
}

}  // namespace

// Insert and remove on a set repeat harmlessly; `addTestDeviceState` reads the set when a device
// is listed.
void AccountServer::setDeviceOnline(const QString& devicePublicId, bool online) {
    if (online) {
        m_onlineDevices.insert(devicePublicId);
    } else {
        m_onlineDevices.remove(devicePublicId);
    }
}

void AccountServer::setDeviceLinked(const QString& devicePublicId, bool linked) {
    if (linked) {
        m_linkedDevices.insert(devicePublicId);
    } else {
        m_linkedDevices.remove(devicePublicId);
    }
}

// The default member rights: view and download, no edit, and an empty `allowedExtensions` array.
void AccountServer::listFolderForAccount(const QString& folderPublicId, const QString& email) {
    shareFolderWithAccount(folderPublicId, email,
                           QJsonObject{{"canView", true},
                                       {"canDownload", true},
                                       {"canEdit", false},
                                       {"allowedExtensions", QJsonArray()}});
}

void AccountServer::shareFolderWithAccount(const QString& folderPublicId, const QString& email,
                                           QJsonObject permissions) {
    // Duplicates are kept, not merged. Example: sharing folder F with one address twice, first
    // with canEdit false and then true, lists F once with canEdit true, and connections get
    // canEdit true.
    m_foreignFolders.append({folderPublicId, email, std::move(permissions)});
}

std::optional<QJsonObject> AccountServer::sharedFolderPermissions(const QString& accountId,
                                                                  const QString& folderPublicId,
                                                                  const QString& targetDeviceId) {
    // The connection's target must be the folder's provider device; an unknown folder, or one with
    // no provider (a null text never equals the target), yields no rights.
    auto provider =
        m_db->prepare("SELECT provider_device_id FROM shared_folders WHERE folder_public_id = ?1");
    provider.bind(1, folderPublicId);
    if (!provider.step() || provider.optionalText(0) != targetDeviceId) {
        return std::nullopt;
    }
    // Rights from `memberPermissions` take precedence over the entries set by the test hooks.
    if (std::optional<QJsonObject> member = memberPermissions(accountId, folderPublicId)) {
        return member;
    }
    return newestSharePermissions(*m_db, m_foreignFolders, accountId, folderPublicId);
}

qint64 AccountServer::uploadedBytesOfShare(const QString& accountId, const QString& folderPublicId) {
    const std::optional<QJsonObject> permissions =
        newestSharePermissions(*m_db, m_foreignFolders, accountId, folderPublicId);
    // `toInteger` yields 0 when "uploadedBytes" is missing or not a whole number, so an entry
    // without it starts from 0.
    return permissions ? permissions->value(QStringLiteral("uploadedBytes")).toInteger() : 0;
}

std::optional<HttpResponse> AccountServer::shareFolderRoute(const HttpRequest& request) {
    // A body that is not a JSON object parses to an empty object and fails the checks below with
    // 400.
    const QJsonObject body = QJsonDocument::fromJson(request.body).object();
    const QJsonValue folder = body.value(QStringLiteral("folderPublicId"));
    const QJsonValue email = body.value(QStringLiteral("email"));
    const QJsonValue permissions = body.value(QStringLiteral("permissions"));
    if (!folder.isString() || !email.isString() || !permissions.isObject()) {
        return errorResponse(
            400, QStringLiteral("invalid_request"),
            QStringLiteral("A share needs \"folderPublicId\", \"email\" and a \"permissions\" object."));
    }
    // The route checks that the folder and the account exist when it is called;
    // `shareFolderWithAccount` itself checks neither, and the listing skips entries whose account
    // or folder is missing.
    auto known = m_db->prepare("SELECT 1 FROM shared_folders WHERE folder_public_id = ?1");
    known.bind(1, folder.toString());
    if (!known.step()) {
        return errorResponse(404, QStringLiteral("share_folder_not_found"),
                             QStringLiteral("No such shared folder."));
    }
    auto member = m_db->prepare("SELECT 1 FROM accounts WHERE email = ?1");
    member.bind(1, email.toString());
    if (!member.step()) {
        return errorResponse(404, QStringLiteral("account_not_found"),
                             QStringLiteral("No account has this address."));
    }
    shareFolderWithAccount(folder.toString(), email.toString(), permissions.toObject());
    // Success answers with an empty JSON object.
    return jsonResponse(200, QJsonObject{});
}

// Only adds keys, never sets them false, so a device outside both sets keeps whatever status its
// own listing gave it.
void AccountServer::addTestDeviceState(const QString& devicePublicId, QJsonObject& device) const {
    if (m_onlineDevices.contains(devicePublicId)) {
        device.insert(QStringLiteral("onlineStatus"), QStringLiteral("online"));
    }
    if (m_linkedDevices.contains(devicePublicId)) {
        device.insert(QStringLiteral("linked"), true);
    }
}

void AccountServer::addFoldersListedForAccount(const QString& accountId, QJsonArray& folders) {
    for (const auto& [folderId, email, permissions] : std::as_const(m_foreignFolders)) {
        // Each entry's address is looked up anew, so an account made after the hook was called
        // still sees the folder.
        auto viewer = m_db->prepare("SELECT id FROM accounts WHERE email = ?1");
        viewer.bind(1, email);
        if (!viewer.step() || viewer.text(0) != accountId) {
            continue;
        }
        // The LEFT JOIN keeps a folder whose provider device has no row; its provider name is then
        // null.
        auto folder = m_db->prepare(
            "SELECT f.name, f.provider_device_id, d.display_name FROM shared_folders f "
            "LEFT JOIN devices d ON d.device_public_id = f.provider_device_id WHERE f.folder_public_id = ?1");
        folder.bind(1, folderId);
        // A folder no longer in `shared_folders` is not listed.
        if (!folder.step()) {
            continue;
        }
        // A folder the account already lists (its own, say) keeps its place and takes the listed rights,
        // so a test can narrow what the account may do in it.
        bool listed = false;
        for (QJsonValueRef known : folders) {
            // `toObject` returns a copy, so the changed entry is written back through the
            // reference afterwards.
            QJsonObject entry = known.toObject();
            if (entry.value(QStringLiteral("folderPublicId")).toString() == folderId) {
                entry.insert(QStringLiteral("permissions"), permissions);
                known = entry;
                listed = true;
                break;
            }
        }
        if (listed) {
            continue;
        }
        // A folder without a provider device is listed as "unpublished", with null provider
        // fields.
        const std::optional<QString> provider = folder.optionalText(1);
        const std::optional<QString> providerName = folder.optionalText(2);
        folders.append(QJsonObject{
            {"folderPublicId", folderId},
            {"name", folder.text(0)},
            {"ownedByCurrentUser", false},
            {"providerDeviceId", provider ? QJsonValue(*provider) : QJsonValue(QJsonValue::Null)},
            {"providerDeviceName", providerName ? QJsonValue(*providerName) : QJsonValue(QJsonValue::Null)},
            {"providerStatus", provider ? "published" : "unpublished"},
            {"permissions", permissions}});
    }
}

}  // namespace pelmar::devserver

// The stand-in server's test hooks: presence and links of devices, which it cannot observe without
// a signalling service, and folders of one account that another account sees as a member.
#include <QJsonArray>
#include <QJsonObject>

#include "account_server.h"
#include "sqlite_db.h"

namespace pelmar::devserver {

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

void AccountServer::listFolderForAccount(const QString& folderPublicId, const QString& email) {
    m_foreignFolders.append({folderPublicId, email});
}

void AccountServer::addTestDeviceState(const QString& devicePublicId, QJsonObject& device) const {
    if (m_onlineDevices.contains(devicePublicId)) {
        device.insert(QStringLiteral("onlineStatus"), QStringLiteral("online"));
    }
    if (m_linkedDevices.contains(devicePublicId)) {
        device.insert(QStringLiteral("linked"), true);
    }
}

void AccountServer::addFoldersListedForAccount(const QString& accountId, QJsonArray& folders) {
    for (const auto& [folderId, email] : std::as_const(m_foreignFolders)) {
        auto viewer = m_db->prepare("SELECT id FROM accounts WHERE email = ?1");
        viewer.bind(1, email);
        if (!viewer.step() || viewer.text(0) != accountId) {
            continue;
        }
        auto folder = m_db->prepare(
            "SELECT f.name, f.provider_device_id, d.display_name FROM shared_folders f "
            "LEFT JOIN devices d ON d.device_public_id = f.provider_device_id WHERE f.folder_public_id = ?1");
        folder.bind(1, folderId);
        if (!folder.step()) {
            continue;
        }
        const std::optional<QString> provider = folder.optionalText(1);
        const std::optional<QString> providerName = folder.optionalText(2);
        folders.append(QJsonObject{
            {"folderPublicId", folderId},
            {"name", folder.text(0)},
            {"ownedByCurrentUser", false},
            {"providerDeviceId", provider ? QJsonValue(*provider) : QJsonValue(QJsonValue::Null)},
            {"providerDeviceName", providerName ? QJsonValue(*providerName) : QJsonValue(QJsonValue::Null)},
            {"providerStatus", provider ? "published" : "unpublished"},
            {"permissions", QJsonObject{{"canView", true},
                                        {"canDownload", true},
                                        {"canEdit", false},
                                        {"allowedExtensions", QJsonArray()}}}});
    }
}

}  // namespace pelmar::devserver

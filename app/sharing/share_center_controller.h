// The state behind the share centre: the shared folders the account reaches, the invitations the
// user may manage, the folder chosen for management, and whether a refresh runs or last failed.
// Every share operation goes to the server; nothing is kept on disk.
//
// Runs on the application's event loop and tells its listeners (`changed`) after each change. The
// home window creates one each time it opens the share centre and disposes it after the centre
// closes.
//
// Overlapping refreshes: only the latest one started writes what it loaded (an older one that ends
// later is dropped), and `loading` stays true until the last one has ended.
#pragma once

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "api/share_records.h"
#include "api/shared_folder.h"
#include "bridge/sync_core_records.h"

namespace pelmar {

class PelmarApiClient;

class ShareCenterController : public QObject {
    Q_OBJECT
  public:
    // `refreshDevices` is the session's device refresh, which reloads its shared folders too.
    ShareCenterController(PelmarApiClient& api, QString deviceId, QList<SharedFolder> folders,
                          QList<SyncRootInfo> localRoots, std::function<QCoro::Task<>()> refreshDevices,
                          QObject* parent = nullptr);

    const QList<SharedFolder>& folders() const { return m_folders; }
    QList<SharedFolder> ownedFolders() const;
    const QList<ShareInvitation>& invitations() const { return m_invitations; }
    const std::optional<SharedFolder>& selectedFolder() const { return m_selectedFolder; }
    const QList<SyncRootInfo>& localRoots() const { return m_localRoots; }
    const QString& deviceId() const { return m_deviceId; }
    // The signed-in account's server client, which the family and team tab uses too.
    PelmarApiClient& api() const { return *m_api; }
    bool loading() const { return m_refreshesRunning > 0; }
    const std::optional<QString>& error() const { return m_error; }

    // The first load, run once: later calls, and calls while it runs, share it.
    QCoro::Task<> initialize();
    // Reloads the folders and invitations; a failure becomes `error`, never an exception.
    QCoro::Task<> refresh();
    QCoro::Task<> selectFolder(std::optional<SharedFolder> folder);
    // Shares a local root under its label and selects it.
    QCoro::Task<SharedFolder> registerRoot(SyncRootInfo root);
    // Joins a folder with a code or link. Once the server has accepted the code the folder is
    // returned; a failing reload afterwards becomes `error` (a retry would spend a second use).
    QCoro::Task<SharedFolder> redeem(QString input, QString password);
    // Creates an invitation; the same holds for a failing reload afterwards.
    QCoro::Task<CreatedShareInvitation> create(ShareCreateOptions options);
    QCoro::Task<> deleteInvitation(ShareInvitation invitation);
    QCoro::Task<> deleteOwnedFolder(SharedFolder folder);
    QCoro::Task<QList<ShareActivity>> activity();
    QCoro::Task<QList<ShareMember>> members();
    QCoro::Task<> updateMember(ShareMember member, ShareRole role);
    QCoro::Task<> removeMember(ShareMember member);
    QCoro::Task<QList<WebShareTransfer>> webTransfers(ShareInvitation invitation);

  signals:
    void changed();
    // The first load has ended, well or not.
    void initialized();

  private:
    // Every invitation the user may manage, active ones only, one per id, newest first.
    QCoro::Task<QList<ShareInvitation>> loadInvitations(QList<SharedFolder> folders);
    // Reloads the invitations after an operation; a failure becomes `error`.
    QCoro::Task<> reloadInvitationsQuietly();
    // Keeps the selection on a folder of the list, with that folder's newest record.
    void reselect();

    PelmarApiClient* m_api;
    QString m_deviceId;
    QList<SharedFolder> m_folders;
    QList<SyncRootInfo> m_localRoots;
    std::function<QCoro::Task<>()> m_refreshDevices;
    QList<ShareInvitation> m_invitations;
    std::optional<SharedFolder> m_selectedFolder;
    std::optional<QString> m_error;
    int m_refreshesRunning = 0;
    quint64 m_latestRefresh = 0;
    bool m_initialized = false;
    bool m_firstLoadRunning = false;
};

}  // namespace pelmar

/*
 * Keeps the share centre's folders, manageable invitations, selected folder, last error and count
 * of running refreshes, and emits changed() after changes. refresh fetches the share list, then
 * loads invitations for it. loadInvitations asks for the user's own invitations plus those of each
 * non-owned folder the user may share, then merges them. Other operations call the server first
 * and then run a full refresh or reload only the invitations. Methods that write state after an
 * await first check a QPointer to the controller, and a generation number keeps an older,
 * overlapped refresh from overwriting newer results.
 */
#include "sharing/share_center_controller.h"
#include "common/signal_wait.h"

#include <QCoroSignal>
#include <QHash>
#include <QPointer>
#include <algorithm>
#include <vector>

#include "api/pelmar_api_client.h"
#include "peer/p2p_errors.h"
#include "sharing/share_texts.h"

namespace pelmar {

ShareCenterController::ShareCenterController(PelmarApiClient& api, QString deviceId,
                                             QList<SharedFolder> folders, QList<SyncRootInfo> localRoots,
                                             std::function<QCoro::Task<>()> refreshDevices, QObject* parent)
    : QObject(parent),
      m_api(&api),
      m_deviceId(std::move(deviceId)),
      m_folders(std::move(folders)),
      m_localRoots(std::move(localRoots)),
      m_refreshDevices(std::move(refreshDevices)) {}

QList<SharedFolder> ShareCenterController::ownedFolders() const {
    QList<SharedFolder> owned;
    for (const SharedFolder& folder : m_folders) {
        if (folder.ownedByCurrentUser) {
            owned.append(folder);
        }
    }
    return owned;
}

QCoro::Task<> ShareCenterController::initialize() {
    if (m_initialized) {
        co_return;
    }
    // A call made while the first load runs waits for initialized() instead of starting a second
    // refresh.
    if (m_firstLoadRunning) {
        co_await nextSignal(this, &ShareCenterController::initialized);
        co_return;
    }
    QPointer<ShareCenterController> self(this);
    m_firstLoadRunning = true;
    // refresh catches every failure itself, so this await does not throw and initialized() is
    // reached as long as the controller survives.
    auto loading = refresh();
    co_await std::move(loading);
    if (!self) {
        co_return;
    }
    m_firstLoadRunning = false;
    m_initialized = true;
    emit initialized();
}

QCoro::Task<> ShareCenterController::refresh() {
    QPointer<ShareCenterController> self(this);
    // The generation is fixed before the first await. If refresh A takes 1 and refresh B then
    // takes 2, A's results arriving after B started fail the generation check and are dropped.
    const quint64 generation = ++m_latestRefresh;
    // A count rather than a flag: with two refreshes overlapping, loading() stays true until both
    // have decremented it.
    ++m_refreshesRunning;
    // Clearing the error and emitting at once lets the view hide the old banner and show progress
    // before any reply arrives.
    m_error.reset();
    emit changed();
    try {
        auto listing = m_api->listShares();
        QList<SharedFolder> folders = co_await std::move(listing);
        if (!self) {
            co_return;
        }
        if (generation == m_latestRefresh) {
            m_folders = folders;
            reselect();
        }
        // Invitations are loaded from the folders this refresh fetched, even when a newer refresh
        // has replaced m_folders; the generation check decides whether they are kept.
        auto loading = loadInvitations(folders);
        QList<ShareInvitation> invitations = co_await std::move(loading);
        if (!self) {
            co_return;
        }
        if (generation == m_latestRefresh) {
            m_invitations = invitations;
        }
    } catch (...) {
        if (!self) {
            co_return;
        }
        if (generation == m_latestRefresh) {
            m_error = p2pErrorText(std::current_exception());
        }
    }
    // Reached after success and after a caught failure; only the early returns for a destroyed
    // controller skip it.
    --m_refreshesRunning;
    emit changed();
}

// With a selection whose public id is still listed, the fresh record replaces it; otherwise the
// selection falls to the first owned folder, or to none when the user owns nothing.
void ShareCenterController::reselect() {
    if (m_selectedFolder) {
        const auto same = std::find_if(m_folders.cbegin(), m_folders.cend(), [&](const SharedFolder& folder) {
            return folder.folderPublicId == m_selectedFolder->folderPublicId;
        });
        if (same != m_folders.cend()) {
            // The new record: rights taken away must not stay enabled on the page.
            m_selectedFolder = *same;
            return;
        }
    }
    const QList<SharedFolder> owned = ownedFolders();
    m_selectedFolder = owned.isEmpty() ? std::nullopt : std::optional(owned.first());
}

QCoro::Task<QList<ShareInvitation>> ShareCenterController::loadInvitations(QList<SharedFolder> folders) {
    // Every list is asked for at once; the first failure fails the whole load.
    std::vector<QCoro::Task<QList<ShareInvitation>>> requests;
    requests.push_back(m_api->listOwnedShareInvitations());
    for (const SharedFolder& folder : folders) {
        if (!folder.ownedByCurrentUser && folder.canShare) {
            requests.push_back(m_api->listShareInvitations(folder.folderPublicId));
        }
    }
    QList<QList<ShareInvitation>> replies;
    std::exception_ptr failure;
    // Each request is awaited in turn so every one completes; only the first exception is kept and
    // rethrown after all have finished, discarding the replies that succeeded.
    for (QCoro::Task<QList<ShareInvitation>>& request : requests) {
        try {
            QList<ShareInvitation> reply = co_await std::move(request);
            replies.append(reply);
        } catch (...) {
            if (!failure) {
                failure = std::current_exception();
            }
        }
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    QList<ShareInvitation> merged;
    QHash<QString, qsizetype> positions;
    // Replies are merged in request order, owned invitations first. An id seen again overwrites
    // the earlier entry in place: if id x comes first in the owned list and again in a folder's
    // list, x keeps position 0 but holds the folder list's copy.
    for (const QList<ShareInvitation>& reply : std::as_const(replies)) {
        for (const ShareInvitation& invitation : reply) {
            if (!invitation.active) {
                continue;
            }
            if (const auto at = positions.constFind(invitation.id); at != positions.cend()) {
                merged[*at] = invitation;
            } else {
                positions.insert(invitation.id, merged.size());
                merged.append(invitation);
            }
        }
    }
    // Stable, so invitations created at the same microsecond keep their merged order.
    std::stable_sort(merged.begin(), merged.end(), [](const ShareInvitation& a, const ShareInvitation& b) {
        return a.createdAt.microsecondsSinceEpoch() > b.createdAt.microsecondsSinceEpoch();
    });
    co_return merged;
}

// Neither clears the error, emits changed() nor moves the loading count; its caller emits once
// afterwards.
QCoro::Task<> ShareCenterController::reloadInvitationsQuietly() {
    QPointer<ShareCenterController> self(this);
    try {
        auto loading = loadInvitations(m_folders);
        QList<ShareInvitation> invitations = co_await std::move(loading);
        if (self) {
            m_invitations = invitations;
        }
    } catch (...) {
        if (self) {
            m_error = p2pErrorText(std::current_exception());
        }
    }
}

QCoro::Task<> ShareCenterController::selectFolder(std::optional<SharedFolder> folder) {
    QPointer<ShareCenterController> self(this);
    m_selectedFolder = std::move(folder);
    // Emitted before the invitations load so the page shows the new selection at once; a failing
    // load throws to the caller and leaves the previous invitations.
    emit changed();
    auto loading = loadInvitations(m_folders);
    QList<ShareInvitation> invitations = co_await std::move(loading);
    if (!self) {
        co_return;
    }
    m_invitations = invitations;
    emit changed();
}

QCoro::Task<SharedFolder> ShareCenterController::registerRoot(SyncRootInfo root) {
    QPointer<ShareCenterController> self(this);
    auto registering = m_api->registerSharedFolder(root.id, root.label(), m_deviceId);
    const SharedFolder registered = co_await std::move(registering);
    if (!self) {
        co_return registered;
    }
    // The full refresh brings the new folder into m_folders, where it is then looked up by public
    // id; if the refreshed list lacks it, for example after a failed refresh, the selection
    // becomes empty.
    auto refreshing = refresh();
    co_await std::move(refreshing);
    if (!self) {
        co_return registered;
    }
    const auto found = std::find_if(m_folders.cbegin(), m_folders.cend(), [&](const SharedFolder& folder) {
        return folder.folderPublicId == registered.folderPublicId;
    });
    m_selectedFolder = found == m_folders.cend() ? std::nullopt : std::optional(*found);
    emit changed();
    co_return registered;
}

QCoro::Task<SharedFolder> ShareCenterController::redeem(QString input, QString password) {
    QPointer<ShareCenterController> self(this);
    auto redeeming = m_api->redeemShare(input, m_deviceId, password);
    const SharedFolder joined = co_await std::move(redeeming);
    if (!self) {
        co_return joined;
    }
    // The server has already accepted the code, so a failing device refresh is recorded rather
    // than thrown.
    std::optional<QString> devicesFailure;
    try {
        auto refreshingDevices = m_refreshDevices();
        co_await std::move(refreshingDevices);
    } catch (...) {
        devicesFailure = p2pErrorText(std::current_exception());
    }
    if (!self) {
        co_return joined;
    }
    auto refreshing = refresh();
    co_await std::move(refreshing);
    // Set only after refresh, which clears m_error when it starts; an error from the refresh
    // itself takes precedence.
    if (self && devicesFailure && !m_error) {
        m_error = devicesFailure;
        emit changed();
    }
    co_return joined;
}

QCoro::Task<CreatedShareInvitation> ShareCenterController::create(ShareCreateOptions options) {
    QPointer<ShareCenterController> self(this);
    auto creating = m_api->createShareInvitation(std::move(options));
    const CreatedShareInvitation created = co_await std::move(creating);
    if (!self) {
        co_return created;
    }
    auto reloading = reloadInvitationsQuietly();
    co_await std::move(reloading);
    if (self) {
        emit changed();
    }
    co_return created;
}

QCoro::Task<> ShareCenterController::deleteInvitation(ShareInvitation invitation) {
    QPointer<ShareCenterController> self(this);
    auto revoking = m_api->revokeWebShareLink(invitation.id);
    co_await std::move(revoking);
    if (!self) {
        co_return;
    }
    // Removed locally instead of reloading; a failing revoke throws before this, leaving the list
    // unchanged.
    m_invitations.removeIf([&](const ShareInvitation& kept) { return kept.id == invitation.id; });
    emit changed();
}

QCoro::Task<> ShareCenterController::deleteOwnedFolder(SharedFolder folder) {
    if (!folder.ownedByCurrentUser) {
        co_return;
    }
    QPointer<ShareCenterController> self(this);
    auto deleting = m_api->deleteSharedFolder(folder.folderPublicId);
    co_await std::move(deleting);
    if (!self) {
        co_return;
    }
    // Unlike redeem, a failing device refresh here propagates to the caller and the list refresh
    // does not run.
    auto refreshingDevices = m_refreshDevices();
    co_await std::move(refreshingDevices);
    if (!self) {
        co_return;
    }
    auto refreshing = refresh();
    co_await std::move(refreshing);
}

QCoro::Task<QList<ShareActivity>> ShareCenterController::activity() {
    // Without a selection these folder queries return an empty list without asking the server.
    if (!m_selectedFolder) {
        co_return QList<ShareActivity>();
    }
    auto listing = m_api->listShareActivity(m_selectedFolder->folderPublicId);
    QList<ShareActivity> entries = co_await std::move(listing);
    co_return entries;
}

QCoro::Task<QList<ShareMember>> ShareCenterController::members() {
    if (!m_selectedFolder) {
        co_return QList<ShareMember>();
    }
    auto listing = m_api->listShareMembers(m_selectedFolder->folderPublicId);
    QList<ShareMember> entries = co_await std::move(listing);
    co_return entries;
}

QCoro::Task<> ShareCenterController::updateMember(ShareMember member, ShareRole role) {
    // Without a selection the change is skipped silently; neither this nor removeMember refreshes
    // or emits changed().
    if (!m_selectedFolder) {
        co_return;
    }
    auto updating = m_api->updateShareMember(m_selectedFolder->folderPublicId, role, member.userId);
    co_await std::move(updating);
}

QCoro::Task<> ShareCenterController::removeMember(ShareMember member) {
    if (!m_selectedFolder) {
        co_return;
    }
    auto removing = m_api->removeShareMember(m_selectedFolder->folderPublicId, member.userId);
    co_await std::move(removing);
}

QCoro::Task<QList<WebShareTransfer>> ShareCenterController::webTransfers(ShareInvitation invitation) {
    // Keyed by the invitation id alone, so no folder selection is needed.
    auto listing = m_api->listWebShareTransfers(invitation.id);
    QList<WebShareTransfer> transfers = co_await std::move(listing);
    co_return transfers;
}

}  // namespace pelmar

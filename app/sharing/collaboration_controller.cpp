/*
 * Keeps the account's collaboration spaces and the open space's detail, loaded and changed through
 * the API client. Each public operation except `activity` puts its steps in a lambda handed to
 * `run`, which keeps the busy count and the last error and emits `changed` before and after.
 * Inside those lambdas, `listSpaces` and `open` fetch first and write `m_spaces` or `m_open` only
 * if their generation counter has not moved on meanwhile. Most operations that change a space end
 * by calling `open` on its id again, so the detail matches the server.
 */
#include "sharing/collaboration_controller.h"

#include <QPointer>
#include <stdexcept>

#include "api/pelmar_api_client.h"
#include "peer/p2p_errors.h"

namespace pelmar {

// Only a pointer to the client is kept, so the client must outlive this controller; `ownedFolders`
// is called afresh on every read.
CollaborationController::CollaborationController(PelmarApiClient& api,
                                                 std::function<QList<SharedFolder>()> ownedFolders,
                                                 QObject* parent)
    : QObject(parent), m_api(&api), m_ownedFolders(std::move(ownedFolders)) {}

// Bumping the open generation makes any `open` still waiting for its reply see a stale number and
// drop it, so a closed space cannot come back.
void CollaborationController::closeSpace() {
    ++m_openGeneration;
    m_open.reset();
}

// The guard is taken before the first suspension: if the controller is destroyed while `action`
// runs, nothing below touches a member and the failure is swallowed. Otherwise the error text is
// set, the count falls and listeners are told, in that order, so a `changed` handler already sees
// the final `loading` and `error`. Example: two overlapping runs leave `m_running` at 1 when the
// first ends, so `loading` stays true.
QCoro::Task<> CollaborationController::run(std::function<QCoro::Task<>()> action) {
    QPointer<CollaborationController> self(this);
    ++m_running;
    m_error.reset();
    emit changed();
    // The failure is held instead of left to propagate, so the bookkeeping below runs on both
    // paths before it is rethrown.
    std::exception_ptr failure;
    try {
        QCoro::Task<> acting = action();
        co_await std::move(acting);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) {
        co_return;
    }
    if (failure) {
        m_error = p2pErrorText(failure);
    }
    --m_running;
    emit changed();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

QString CollaborationController::openSpaceId() const {
    if (!m_open) {
        throw std::runtime_error("No space is open.");
    }
    return m_open->space.spaceId;
}

// Example: listings A (generation 1) and B (generation 2) overlap; if A's reply comes last, 1
// differs from 2 and it is dropped. A failed request throws out of the await and leaves `m_spaces`
// as it was.
QCoro::Task<> CollaborationController::listSpaces() {
    QPointer<CollaborationController> self(this);
    const quint64 generation = ++m_listGeneration;
    QCoro::Task<QList<CollaborationSpace>> listing = m_api->listCollaborationSpaces();
    QList<CollaborationSpace> spaces = co_await std::move(listing);
    if (self && generation == m_listGeneration) {
        m_spaces = std::move(spaces);
    }
}

// `closeSpace` shares this counter, so both a close and a newer open make this reply stale; a
// failure leaves the open space untouched.
QCoro::Task<> CollaborationController::open(QString spaceId) {
    QPointer<CollaborationController> self(this);
    const quint64 generation = ++m_openGeneration;
    QCoro::Task<CollaborationSpaceDetail> loading = m_api->collaborationSpaceDetail(spaceId);
    CollaborationSpaceDetail detail = co_await std::move(loading);
    if (self && generation == m_openGeneration) {
        m_open = std::move(detail);
    }
}

QCoro::Task<> CollaborationController::initialize() {
    try {
        QCoro::Task<> refreshing = refresh();
        co_await std::move(refreshing);
    } catch (...) {
        // `error` shows it; the banner's Retry tries again.
    }
}

QCoro::Task<> CollaborationController::refresh() {
    QCoro::Task<> running = run([this]() -> QCoro::Task<> {
        QCoro::Task<> listing = listSpaces();
        co_await std::move(listing);
        // With no space open, only the list is refreshed.
        if (!m_open) {
            co_return;
        }
        // The id is copied because `open` replaces `m_open`. When the new list no longer holds
        // this id, the space is neither reloaded nor closed, and `m_open` keeps its last detail.
        const QString openId = m_open->space.spaceId;
        for (const CollaborationSpace& space : std::as_const(m_spaces)) {
            if (space.spaceId == openId) {
                QCoro::Task<> reloading = open(openId);
                co_await std::move(reloading);
                co_return;
            }
        }
    });
    co_await std::move(running);
}

QCoro::Task<> CollaborationController::select(CollaborationSpace space) {
    QCoro::Task<> running = run([this, id = space.spaceId]() -> QCoro::Task<> {
        QCoro::Task<> opening = open(id);
        co_await std::move(opening);
    });
    co_await std::move(running);
}

// The list is fetched before the joined space opens, so it already appears in `spaces`; a failure
// at any step skips the steps after it and lands in `error`.
QCoro::Task<> CollaborationController::accept(QString code) {
    QCoro::Task<> running = run([this, code]() -> QCoro::Task<> {
        QCoro::Task<CollaborationSpace> accepting = m_api->acceptCollaborationInvitation(code);
        const CollaborationSpace joined = co_await std::move(accepting);
        QCoro::Task<> listing = listSpaces();
        co_await std::move(listing);
        QCoro::Task<> opening = open(joined.spaceId);
        co_await std::move(opening);
    });
    co_await std::move(running);
}

QCoro::Task<> CollaborationController::createSpace(CollaborationSpaceType type, QString name) {
    QCoro::Task<> running = run([this, type, name]() -> QCoro::Task<> {
        QCoro::Task<CollaborationSpace> creating = m_api->createCollaborationSpace(name, type);
        const CollaborationSpace created = co_await std::move(creating);
        QCoro::Task<> listing = listSpaces();
        co_await std::move(listing);
        QCoro::Task<> opening = open(created.spaceId);
        co_await std::move(opening);
    });
    co_await std::move(running);
}

QCoro::Task<> CollaborationController::createTeam(QString name) {
    QCoro::Task<> running = run([this, name]() -> QCoro::Task<> {
        // Read inside the lambda, so "no space open" is framed and shown like any other failure.
        const QString spaceId = openSpaceId();
        QCoro::Task<CollaborationTeam> creating = m_api->createCollaborationTeam(name, spaceId);
        co_await std::move(creating);
        QCoro::Task<> reloading = open(spaceId);
        co_await std::move(reloading);
    });
    co_await std::move(running);
}

// The id is read before the frame starts, but its absence throws inside the lambda, so it still
// reaches `error`. Capturing `code` by reference holds because `run` is awaited before `code` is
// returned. No reload follows.
QCoro::Task<QString> CollaborationController::invite(QString role, std::optional<QString> email,
                                                     std::optional<Timestamp> expiresAt) {
    QString code;
    const std::optional<QString> spaceId = m_open ? std::optional(m_open->space.spaceId) : std::nullopt;
    QCoro::Task<> running = run([&, spaceId]() -> QCoro::Task<> {
        if (!spaceId) {
            throw std::runtime_error("No space is open.");
        }
        QCoro::Task<QString> inviting = m_api->createCollaborationInvitation(expiresAt, email, role, *spaceId);
        code = co_await std::move(inviting);
    });
    co_await std::move(running);
    co_return code;
}

QCoro::Task<> CollaborationController::setFolderGrant(CollaborationFolder folder, CollaborationMember member,
                                                      QString role, std::optional<Timestamp> expiresAt) {
    QCoro::Task<> running = run([this, folder, member, role, expiresAt]() -> QCoro::Task<> {
        QCoro::Task<> granting = m_api->setCollaborationFolderGrant(expiresAt, role, openSpaceId(),
                                                                    folder.spaceFolderId, member.userId);
        co_await std::move(granting);
    });
    co_await std::move(running);
}

QCoro::Task<> CollaborationController::assignTeamMember(CollaborationTeam team, CollaborationMember member,
                                                        QString role) {
    QCoro::Task<> running = run([this, team, member, role]() -> QCoro::Task<> {
        const QString spaceId = openSpaceId();
        QCoro::Task<> assigning = m_api->assignCollaborationTeamMember(role, spaceId, team.teamId, member.userId);
        co_await std::move(assigning);
        QCoro::Task<> reloading = open(spaceId);
        co_await std::move(reloading);
    });
    co_await std::move(running);
}

QCoro::Task<> CollaborationController::setMemberRole(CollaborationMember member, QString role) {
    QCoro::Task<> running = run([this, member, role]() -> QCoro::Task<> {
        const QString spaceId = openSpaceId();
        // Only the role is sent; the status argument stays empty.
        QCoro::Task<> updating = m_api->updateCollaborationMember(spaceId, member.userId, role, std::nullopt);
        co_await std::move(updating);
        QCoro::Task<> reloading = open(spaceId);
        co_await std::move(reloading);
    });
    co_await std::move(running);
}

QCoro::Task<> CollaborationController::setMemberStatus(CollaborationMember member, QString status) {
    QCoro::Task<> running = run([this, member, status]() -> QCoro::Task<> {
        const QString spaceId = openSpaceId();
        // The counterpart of `setMemberRole`: only the status is sent.
        QCoro::Task<> updating = m_api->updateCollaborationMember(spaceId, member.userId, std::nullopt, status);
        co_await std::move(updating);
        QCoro::Task<> reloading = open(spaceId);
        co_await std::move(reloading);
    });
    co_await std::move(running);
}

QCoro::Task<> CollaborationController::leave() {
    QCoro::Task<> running = run([this]() -> QCoro::Task<> {
        QCoro::Task<> leaving = m_api->leaveCollaborationSpace(openSpaceId());
        co_await std::move(leaving);
        // The space is closed before the list is fetched again, so no pending detail reply can
        // reopen it. Since `closeSpace` emits nothing, the final `changed` from `run` tells the
        // page.
        closeSpace();
        QCoro::Task<> listing = listSpaces();
        co_await std::move(listing);
    });
    co_await std::move(running);
}

QCoro::Task<QList<CollaborationActivity>> CollaborationController::activity() {
    // Outside any frame, so with no space open the failure reaches only the awaiting caller, and
    // `loading` and `error` do not change.
    QCoro::Task<QList<CollaborationActivity>> loading = m_api->collaborationActivity(openSpaceId());
    QList<CollaborationActivity> entries = co_await std::move(loading);
    co_return entries;
}

QCoro::Task<> CollaborationController::blockDevice(QString devicePublicId, std::optional<QString> reason) {
    QCoro::Task<> running = run([this, devicePublicId, reason]() -> QCoro::Task<> {
        // The text the block request returns is discarded, and the space is not reloaded.
        QCoro::Task<QString> blocking = m_api->blockCollaborationDevice(devicePublicId, reason, openSpaceId());
        co_await std::move(blocking);
    });
    co_await std::move(running);
}

QCoro::Task<> CollaborationController::linkFolder(SharedFolder folder, QString kind, QString ownershipScope,
                                                  std::optional<QString> teamId) {
    QCoro::Task<> running = run([this, folder, kind, ownershipScope, teamId]() -> QCoro::Task<> {
        const QString spaceId = openSpaceId();
        // Only the exact kind "submission" gets "submission_only"; every other kind, an empty one
        // included, gets "edit".
        const QString defaultRole =
            kind == QLatin1String("submission") ? QStringLiteral("submission_only") : QStringLiteral("edit");
        QCoro::Task<CollaborationFolder> linking = m_api->linkCollaborationFolder(
            defaultRole, folder.folderPublicId, kind, ownershipScope, spaceId, teamId);
        co_await std::move(linking);
        QCoro::Task<> reloading = open(spaceId);
        co_await std::move(reloading);
    });
    co_await std::move(running);
}

}  // namespace pelmar

// The family and team spaces of the signed-in account: the list of spaces, the space open on the
// collaboration page, and every change to them, all through the server. The share centre creates
// one for its "Family & team" tab and disposes it when it closes, so the list and the open space
// survive switching tabs.
//
// Every operation but `activity` runs framed: `loading` is true while one runs, `error` holds the text
// of the last failure (and the failure still reaches the caller). The screens start one operation at
// a time (their controls are disabled while `loading`); should two still overlap, `loading` stays true
// until both have ended, and only the newest operation that opens or reloads a space writes the open
// space, so a slow older reply never replaces a newer choice. The same holds for the list of spaces.
#pragma once

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QString>
#include <functional>
#include <optional>

#include "api/collaboration_records.h"
#include "api/shared_folder.h"
#include "common/timestamp.h"

namespace pelmar {

class PelmarApiClient;

class CollaborationController : public QObject {
    Q_OBJECT
  public:
    // `ownedFolders` returns the shared folders the account owns at the moment it is asked.
    CollaborationController(PelmarApiClient& api, std::function<QList<SharedFolder>()> ownedFolders,
                            QObject* parent = nullptr);

    const QList<CollaborationSpace>& spaces() const { return m_spaces; }
    const std::optional<CollaborationSpaceDetail>& openSpace() const { return m_open; }
    bool loading() const { return m_running > 0; }
    const std::optional<QString>& error() const { return m_error; }
    QList<SharedFolder> ownedFolders() const { return m_ownedFolders(); }

    // Closes the open space without telling the listeners (the page rebuilds by itself); a reply
    // still on its way for it is dropped.
    void closeSpace();

    // `refresh`, with its failure left in `error` only.
    QCoro::Task<> initialize();
    // Lists the spaces again; the open space is reloaded when the list still holds it.
    QCoro::Task<> refresh();
    QCoro::Task<> select(CollaborationSpace space);
    // Joins with an invitation code or link as typed, then opens the joined space.
    QCoro::Task<> accept(QString code);
    QCoro::Task<> createSpace(CollaborationSpaceType type, QString name);

    // These act on the open space and fail when none is open.
    QCoro::Task<> createTeam(QString name);
    // Returns the new invitation code.
    QCoro::Task<QString> invite(QString role, std::optional<QString> email, std::optional<Timestamp> expiresAt);
    QCoro::Task<> setFolderGrant(CollaborationFolder folder, CollaborationMember member, QString role,
                                 std::optional<Timestamp> expiresAt);
    QCoro::Task<> assignTeamMember(CollaborationTeam team, CollaborationMember member, QString role);
    QCoro::Task<> setMemberRole(CollaborationMember member, QString role);
    QCoro::Task<> setMemberStatus(CollaborationMember member, QString status);
    QCoro::Task<> leave();
    // Not framed: a failure reaches the caller only.
    QCoro::Task<QList<CollaborationActivity>> activity();
    QCoro::Task<> blockDevice(QString devicePublicId, std::optional<QString> reason);
    // "defaultRole" is "submission_only" for a submission folder and "edit" for every other kind.
    QCoro::Task<> linkFolder(SharedFolder folder, QString kind, QString ownershipScope,
                             std::optional<QString> teamId);

  signals:
    void changed();

  private:
    // The frame of every operation: `loading`, `error`, a notification at each end.
    QCoro::Task<> run(std::function<QCoro::Task<>()> action);
    // The open space's id, or a failure when none is open.
    QString openSpaceId() const;
    // Lists the spaces; the reply is written only if no newer listing started meanwhile.
    QCoro::Task<> listSpaces();
    // Makes the space's detail the open space, unless another open-space change started meanwhile.
    QCoro::Task<> open(QString spaceId);

    PelmarApiClient* m_api;
    std::function<QList<SharedFolder>()> m_ownedFolders;
    QList<CollaborationSpace> m_spaces;
    std::optional<CollaborationSpaceDetail> m_open;
    std::optional<QString> m_error;
    int m_running = 0;
    quint64 m_listGeneration = 0;
    quint64 m_openGeneration = 0;
};

}  // namespace pelmar

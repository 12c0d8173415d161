// The dialogs of an open family or team space: creating an invitation code and showing it, adding a
// team, assigning a member to a team, connecting an owned shared folder, a member's folder
// permission, blocking a lost device, leaving, and the activity log. Each flow gathers its choices,
// then runs one operation of the page's controller; a failure shows in the page's banner and ends
// the flow.
#pragma once

#include <QCoroTask>
#include <QList>
#include <QPointer>

#include "api/collaboration_records.h"

namespace pelmar {

class CollaborationScreen;

class SpaceDialogs {
  public:
    static QCoro::Task<> invite(QPointer<CollaborationScreen> page, CollaborationSpaceDetail detail);
    static QCoro::Task<> addTeam(QPointer<CollaborationScreen> page);
    static QCoro::Task<> assignMember(QPointer<CollaborationScreen> page, CollaborationSpaceDetail detail,
                                      CollaborationTeam team);
    static QCoro::Task<> connectFolder(QPointer<CollaborationScreen> page, CollaborationSpaceDetail detail);
    static QCoro::Task<> memberPermission(QPointer<CollaborationScreen> page, CollaborationSpaceDetail detail,
                                          CollaborationFolder folder);
    static QCoro::Task<> blockDevice(QPointer<CollaborationScreen> page);
    static QCoro::Task<> leave(QPointer<CollaborationScreen> page);
    static QCoro::Task<> activity(QPointer<CollaborationScreen> page);
    // Asks before blocking or removing a member ("blocked" or "removed"), naming the member.
    static QCoro::Task<> changeStatus(QPointer<CollaborationScreen> page, CollaborationMember member,
                                      QString status);

    // Who may be put into a team: the active members. Who may get a folder grant: the active
    // members but the folder's custodian.
    static QList<CollaborationMember> teamCandidates(const CollaborationSpaceDetail& detail);
    static QList<CollaborationMember> grantCandidates(const CollaborationSpaceDetail& detail,
                                                      const CollaborationFolder& folder);
};

}  // namespace pelmar

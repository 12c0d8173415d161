// What the share centre shows of an invitation and a folder: whether an invitation can still be
// used and in which colour it is shown, its one-line summary, the date-time text of the share
// centre, and the access label of a folder.
#pragma once

#include <QColor>
#include <QList>
#include <QString>

#include "api/share_records.h"
#include "api/shared_folder.h"
#include "common/timestamp.h"

namespace pelmar {

struct InvitationState {
    bool expired = false;       // it has an expiry that is not after now
    bool limitReached = false;  // it has a use limit that its uses have reached

    bool unavailable() const { return expired || limitReached; }
};

InvitationState invitationState(const ShareInvitation& invitation, const Timestamp& now);
// The error colour when expired, amber 0xFFD97706 when used up, green 0xFF16A36A otherwise.
QColor invitationColour(const InvitationState& state, const QColor& errorColour);
// "Expired", "Usage limit reached" or "Active".
QString invitationBadge(const InvitationState& state);
// "<folder> · <uses> uses · <expiry>", the folder named from `folders` (its id when missing).
QString invitationLine(const ShareInvitation& invitation, const QList<SharedFolder>& folders,
                       const Timestamp& now);
// The local time as "yyyy-MM-dd HH:mm" with a plain year.
QString shareDateTimeText(const Timestamp& instant);
// "Administrator", "Edit", "View only", "Submission only" or "Upload", from the folder's rights.
QString shareAccessLabel(const SharedFolder& folder);

}  // namespace pelmar

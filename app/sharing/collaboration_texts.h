// The labels that every family and team screen shows for the values of a space: space and team
// roles, the space type, activity entries and date-times.
#pragma once

#include <QString>

#include "api/collaboration_records.h"
#include "common/timestamp.h"

namespace pelmar {

// "Family manager", "Team administrator", ... in the interface language; a role outside the table
// is shown as its value with blanks for its underscores.
QString collaborationRoleText(const QString& role);
// "Family" or "Team".
QString collaborationSpaceTypeLabel(CollaborationSpaceType type);
// A dotted action name with blanks for its dots ("member invited").
QString collaborationActivityText(const QString& action);
// Local time as "2026-12-15 09:05:00.000", with three more digits when the microseconds are not zero.
QString collaborationDateTimeText(Timestamp time);

}  // namespace pelmar

/*
 * Turns collaboration values into display text. Known roles come from a fixed table of
 * English/Korean pairs that is handed to shareText. Unknown roles and dotted action names get
 * spaces in place of their separators. The space type picks one of two pairs, and timestamps swap
 * the ISO "T" for a space.
 */
#include "sharing/collaboration_texts.h"

#include <QHash>
#include <utility>

#include "sharing/share_texts.h"

namespace pelmar {

QString collaborationRoleText(const QString& role) {
    // Built once on first call; two keys share the "Team administrator" pair.
    static const QHash<QString, std::pair<QString, QString>> labels = {
        {"family_manager", {"Family manager", "가족 관리자"}},
        {"family_member", {"Family member", "가족 구성원"}},
        {"organization_owner", {"Team owner", "팀 소유자"}},
        {"organization_admin", {"Team administrator", "팀 관리자"}},
        {"team_admin", {"Team administrator", "팀 관리자"}},
        {"member", {"Member", "구성원"}},
        {"external", {"External user", "외부 사용자"}},
    };
    const auto found = labels.constFind(role);
    if (found == labels.constEnd()) {
        // A role missing from the table, such as "guest_viewer", comes out as "guest viewer",
        // untranslated.
        return QString(role).replace(u'_', u' ');
    }
    return shareText(found->first, found->second);
}

QString collaborationSpaceTypeLabel(CollaborationSpaceType type) {
    // Every type other than family gets the Team pair.
    return type == CollaborationSpaceType::family ? shareText(QStringLiteral("Family"), QStringLiteral("가족"))
                                                  : shareText(QStringLiteral("Team"), QStringLiteral("팀"));
}

QString collaborationActivityText(const QString& action) {
    return QString(action).replace(u'.', u' ');
}

QString collaborationDateTimeText(Timestamp time) {
    return time.toLocalIsoString().replace(u'T', u' ');
}

}  // namespace pelmar

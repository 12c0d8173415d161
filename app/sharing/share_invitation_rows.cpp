/*
 * Derives what the share centre shows of an invitation from its expiry, use count and use limit,
 * checked against a clock the caller passes in. invitationState feeds the colour, the badge and
 * the expiry part of invitationLine, so for the same `now` all three agree. Folder names and
 * access labels come from the SharedFolder records.
 */
#include "sharing/share_invitation_rows.h"

#include <QDateTime>

#include "sharing/share_texts.h"

namespace pelmar {
namespace {

constexpr QRgb kUsedUpColour = 0xFFD97706;
constexpr QRgb kActiveColour = 0xFF16A36A;

}  // namespace

InvitationState invitationState(const ShareInvitation& invitation, const Timestamp& now) {
    InvitationState state;
    // An expiry equal to now, to the microsecond, already counts as expired, and an invitation
    // without an expiry never expires.
    state.expired = invitation.expiresAt &&
                    invitation.expiresAt->microsecondsSinceEpoch() <= now.microsecondsSinceEpoch();
    // Example: with a limit of 5, the fifth use reaches it; a limit of 0 counts as reached even
    // with no uses.
    state.limitReached = invitation.maxUses && invitation.useCount >= *invitation.maxUses;
    return state;
}

QColor invitationColour(const InvitationState& state, const QColor& errorColour) {
    // Expiry is checked before the limit, so an invitation that is both expired and used up shows
    // the error colour and the "Expired" badge.
    if (state.expired) {
        return errorColour;
    }
    return QColor::fromRgba(state.limitReached ? kUsedUpColour : kActiveColour);
}

QString invitationBadge(const InvitationState& state) {
    if (state.expired) {
        return shareText(QStringLiteral("Expired"), QStringLiteral("만료됨"));
    }
    if (state.limitReached) {
        return shareText(QStringLiteral("Usage limit reached"), QStringLiteral("사용 한도 도달"));
    }
    return shareText(QStringLiteral("Active"), QStringLiteral("활성"));
}

QString shareDateTimeText(const Timestamp& instant) {
    const QDateTime local = instant.toQDateTime().toLocalTime();
    // The year comes from QString::number, so it is not zero-padded as "yyyy" would pad it; only
    // month, day and time use the format string.
    return QString::number(local.date().year()) + local.toString(QStringLiteral("-MM-dd HH:mm"));
}

QString invitationLine(const ShareInvitation& invitation, const QList<SharedFolder>& folders,
                       const Timestamp& now) {
    // The public id stands in when no listed folder matches, and the first matching folder's name
    // wins.
    QString folderPart = invitation.folderPublicId;
    for (const SharedFolder& folder : folders) {
        if (folder.folderPublicId == invitation.folderPublicId) {
            folderPart = folder.name;
            break;
        }
    }
    const QString uses = QString::number(invitation.useCount);
    // Example: 3 uses with no limit reads "3 / unlimited uses", and with a limit of 10 it reads "3
    // / 10 uses".
    const QString usesPart = shareText(
        uses + QStringLiteral(" / ") +
            (invitation.maxUses ? QString::number(*invitation.maxUses) : QStringLiteral("unlimited")) +
            QStringLiteral(" uses"),
        QStringLiteral("사용 ") + uses + QStringLiteral(" / ") +
            (invitation.maxUses ? QString::number(*invitation.maxUses) : QStringLiteral("제한 없음")) +
            QStringLiteral("회"));
    QString expiryPart;
    if (!invitation.expiresAt) {
        expiryPart = shareText(QStringLiteral("no expiration"), QStringLiteral("만료 없음"));
    } else if (invitationState(invitation, now).expired) {
        expiryPart = shareText(QStringLiteral("expired"), QStringLiteral("만료됨")) + QStringLiteral(" (") +
                     shareDateTimeText(*invitation.expiresAt) + u')';
    } else {
        expiryPart = shareText(QStringLiteral("expires"), QStringLiteral("만료")) + u' ' +
                     shareDateTimeText(*invitation.expiresAt);
    }
    return folderPart + QStringLiteral(" · ") + usesPart + QStringLiteral(" · ") + expiryPart;
}

QString shareAccessLabel(const SharedFolder& folder) {
    // Order matters: manage beats edit, no upload right reads "View only" whatever canView says,
    // and only uploaders without view rights get "Submission only".
    if (folder.canManage) {
        return QStringLiteral("Administrator");
    }
    if (folder.canEdit) {
        return QStringLiteral("Edit");
    }
    if (!folder.canUpload) {
        return QStringLiteral("View only");
    }
    if (!folder.canView) {
        return QStringLiteral("Submission only");
    }
    return QStringLiteral("Upload");
}

}  // namespace pelmar

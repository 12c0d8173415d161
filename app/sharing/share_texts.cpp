/*
 * Supplies the words of the sharing screens: a pick between an English and a Korean text by the
 * interface language code, a fixed label for each share role, and a table of labels for permission
 * keys.
 */
#include "sharing/share_texts.h"

#include <QHash>

#include "l10n/app_strings.h"

namespace pelmar {

QString shareText(const QString& english, const QString& korean) {
    // Only the exact language code "ko" picks the Korean text; every other language, Japanese
    // included, gets the English one.
    return AppStrings::current().language() == QLatin1String("ko") ? korean : english;
}

QString shareRoleLabel(ShareRole role) {
    switch (role) {
        case ShareRole::viewOnly:
            return shareText(QStringLiteral("Read only"), QStringLiteral("읽기 전용"));
        case ShareRole::submissionOnly:
            return shareText(QStringLiteral("Submit only"), QStringLiteral("제출 전용"));
        case ShareRole::upload:
            return shareText(QStringLiteral("Read and upload"), QStringLiteral("읽기 및 업로드"));
        case ShareRole::edit:
            return shareText(QStringLiteral("Read and write"), QStringLiteral("읽기 및 쓰기"));
        case ShareRole::admin:
            return shareText(QStringLiteral("Administrator"), QStringLiteral("관리자"));
    }
    // Reached only for a value outside the five listed roles, which then gets an empty label.
    return {};
}

QString sharePermissionLabel(const QString& key) {
    // Built once, on the first call; these labels are English only and do not go through
    // shareText.
    static const QHash<QString, QString> labels = {{"canView", "View file list and files"},
                                                   {"canDownload", "Download files"},
                                                   {"canPrint", "Print documents"},
                                                   {"canUpload", "Upload new files"},
                                                   {"canEdit", "Edit existing files"},
                                                   {"canRename", "Rename files"},
                                                   {"canMove", "Move files"},
                                                   {"canDelete", "Delete files"},
                                                   {"canViewOwnUploads", "View own uploads"},
                                                   {"canEditOwnUploads", "Edit own uploads"}};
    // An unknown key is shown as itself, so "canShare" would appear as "canShare".
    return labels.value(key, key);
}

}  // namespace pelmar

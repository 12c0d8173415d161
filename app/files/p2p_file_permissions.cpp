/*
 * Maps each remote operation name and each upload mode to the one permission it needs, and checks
 * that permission against the session's matching flag. An operation missing from the table has no
 * permission at all, and the caller refuses it before any rights are checked. Downloads need the
 * download flag, except Office files fetched for the edit cache, which need the edit flag. Peer
 * arguments are stripped of every key that could state a right, so those keys come only from the
 * receiver.
 */
#include <QHash>
#include <QStringList>

#include "files/p2p_file_session.h"

namespace pelmar {

std::optional<P2pSharePermission> requiredSharePermissionForOperation(const QString& operation) {
    // The table is built once, on the first call, in a thread-safe static initializer. Seventeen
    // names need view. No operation needs download or upload: those come from the download and
    // upload-mode checks in this file.
    static const QHash<QString, P2pSharePermission> table = [] {
        QHash<QString, P2pSharePermission> out;
        for (const char* name :
             {"roots.list", "entries.list", "IMAGE_THUMBNAIL_REQUEST", "IMAGE_PREVIEW_REQUEST",
              "IMAGE_ORIGINAL_REQUEST", "MEDIA_METADATA_REQUEST", "MEDIA_SESSION_OPEN_REQUEST",
              "VIDEO_PROBE_REQUEST", "VIDEO_TRANSCODE_START", "VIDEO_TRANSCODE_STOP", "VIDEO_SEGMENT_REQUEST",
              "DOCUMENT_PROBE_REQUEST", "DOCUMENT_CONVERT_START", "DOCUMENT_CONVERSION_STATUS",
              "DOCUMENT_CONVERSION_CANCEL", "TEXT_PROBE_REQUEST", "DUPLICATE_FINGERPRINT_REQUEST"}) {
            out.insert(QString::fromLatin1(name), P2pSharePermission::view);
        }
        out.insert("SYNC_BATCH_PUSH", P2pSharePermission::edit);
        out.insert("SYNC_ROOT_RESOLVE", P2pSharePermission::edit);
        out.insert("entries.delete", P2pSharePermission::delete_);
        out.insert("folders.delete", P2pSharePermission::delete_);
        out.insert("entries.rename", P2pSharePermission::rename);
        out.insert("folders.rename", P2pSharePermission::rename);
        out.insert("entries.move", P2pSharePermission::move);
        out.insert("folders.move", P2pSharePermission::move);
        return out;
    }();
    const auto found = table.constFind(operation);
    // Exact, case-sensitive lookup: "Roots.list" is not found and yields nullopt.
    return found == table.constEnd() ? std::nullopt : std::optional(*found);
}

P2pSharePermission requiredSharePermissionForUploadMode(const std::optional<QString>& mode) {
    // An empty optional compares unequal to both strings, so no mode at all needs upload.
    return mode == QStringLiteral("text_save") || mode == QStringLiteral("external_edit")
               ? P2pSharePermission::edit
               : P2pSharePermission::upload;
}

bool p2pSessionHasPermission(const LinkSession& session, P2pSharePermission permission) {
    switch (permission) {
        case P2pSharePermission::view:
            return session.canView;
        case P2pSharePermission::download:
            return session.canDownload;
        case P2pSharePermission::upload:
            return session.canUpload;
        case P2pSharePermission::edit:
            return session.canEdit;
        case P2pSharePermission::delete_:
            return session.canDelete;
        case P2pSharePermission::rename:
            return session.canRename;
        case P2pSharePermission::move:
            return session.canMove;
    }
    // Reached only for a value outside the enumerators, since every named case returns.
    return false;
}

bool isOfficeEditPath(const std::optional<QString>& path) {
    if (!path) {
        return false;
    }
    // Only the text after the last dot counts, lower-cased. "Report.DOCX" matches. "a.docx.zip"
    // gives "zip" and does not match. A trailing dot gives an empty extension and does not match
    // either.
    const qsizetype dot = path->lastIndexOf(QLatin1Char('.'));
    if (dot < 0) {
        return false;
    }
    static const QStringList office = {"doc", "docx", "xls", "xlsx", "ppt", "pptx"};
    return office.contains(path->mid(dot + 1).toLower());
}

bool isP2pDownloadAllowed(bool canDownload, bool canEdit, const std::optional<QString>& path,
                          const std::optional<QString>& purpose) {
    // Only this pair changes the required flag. With purpose "external_edit_cache", canDownload
    // false and canEdit true, "a.xlsx" is allowed and "a.txt" is refused.
    if (purpose == QStringLiteral("external_edit_cache") && isOfficeEditPath(path)) {
        return canEdit;
    }
    return canDownload;
}

QJsonObject peerArguments(QJsonObject arguments) {
    // erase returns the next iterator, so the loop advances only on kept keys. The match is
    // case-sensitive, so "CAN_edit" stays.
    for (auto it = arguments.begin(); it != arguments.end();) {
        if (it.key().startsWith(QLatin1Char('_')) || it.key().startsWith(QLatin1String("can_"))) {
            it = arguments.erase(it);
        } else {
            ++it;
        }
    }
    return arguments;
}

}  // namespace pelmar

/*
 * Reads a document probe reply into the preview description. The three required strings come from
 * `json::requireString`. The optional flags default to false, the size is truncated and defaults
 * to 0, and the failure reason and text preview stay empty when absent.
 */
#include "files/remote_document_metadata.h"

#include "common/json_reader.h"

namespace pelmar {

RemoteDocumentMetadata RemoteDocumentMetadata::fromJson(const QJsonObject& reply) {
    RemoteDocumentMetadata metadata;
    metadata.sessionId = json::requireString(reply, "sessionId");
    metadata.format = json::requireString(reply, "format");
    // Compared as JSON values, so a missing or non-string "kind" matches neither branch and leaves
    // the default PDF kind.
    const QJsonValue kind = reply.value("kind");
    if (kind == QJsonValue(QStringLiteral("converted_pdf"))) {
        metadata.kind = DocumentPreviewKind::convertedPdf;
    } else if (kind == QJsonValue(QStringLiteral("text"))) {
        metadata.kind = DocumentPreviewKind::text;
    }
    metadata.previewSupported = json::optionalBool(reply, "previewSupported", false);
    metadata.size = json::optionalTruncatedNumber(reply, "size").value_or(0);
    metadata.fileVersion = json::requireString(reply, "fileVersion");
    json::optionalBool(reply, "converterAvailable", false);
    metadata.canPrint = json::optionalBool(reply, "canPrint", false);
    metadata.canDownload = json::optionalBool(reply, "canDownload", false);
    metadata.failureReason = json::optionalString(reply, "failureReason");
    metadata.textPreview = json::optionalString(reply, "textPreview");
    return metadata;
}

}  // namespace pelmar

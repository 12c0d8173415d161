// How a document of another device can be previewed here: the reply to its document probe.
#pragma once

#include <QJsonObject>
#include <QString>
#include <optional>

namespace pelmar {

enum class DocumentPreviewKind { pdf, convertedPdf, text };

struct RemoteDocumentMetadata {
    QString sessionId;
    QString format;
    DocumentPreviewKind kind = DocumentPreviewKind::pdf;
    bool previewSupported = false;
    qint64 size = 0;
    QString fileVersion;
    bool canPrint = false;
    bool canDownload = false;
    std::optional<QString> failureReason;
    std::optional<QString> textPreview;

    // "sessionId", "format" and "fileVersion" are required; "kind" other than "converted_pdf" and
    // "text" reads as a PDF.
    static RemoteDocumentMetadata fromJson(const QJsonObject& reply);
};

}  // namespace pelmar

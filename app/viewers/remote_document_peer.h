// What the document viewer asks of the device that holds a document: the probe, the conversion to
// PDF and its status, the byte ranges of the PDF, the end of the document session and a download of
// the original. Tests script these; `of` gives the peer service's own.
#pragma once

#include <QCoroTask>
#include <QString>
#include <functional>

#include "bridge/remote_entry.h"
#include "files/p2p_media_ranges.h"
#include "files/remote_document_metadata.h"

namespace pelmar {

struct PeerFiles;

struct RemoteDocumentPeer {
    std::function<QCoro::Task<RemoteDocumentMetadata>(bool canDownload, bool canPrint, RemoteEntry entry,
                                                      QString deviceId, QString rootId, QString sessionId)>
        probe;
    std::function<QCoro::Task<DocumentConversionStatus>(RemoteEntry entry, QString jobId, QString deviceId,
                                                        QString rootId, QString sessionId)>
        startConversion;
    std::function<QCoro::Task<DocumentConversionStatus>(QString jobId, QString deviceId)> conversionStatus;
    std::function<QCoro::Task<>(QString jobId, QString deviceId)> cancelConversion;
    std::function<QCoro::Task<MediaRangeResponse>(RemoteEntry entry, qint64 length, qint64 offset,
                                                  QString deviceId, QString rootId, qint64 sequence,
                                                  QString sessionId)>
        range;
    std::function<QCoro::Task<>(QString deviceId, QString sessionId)> closeSession;
    // The whole original into the download cache; its local path.
    std::function<QCoro::Task<QString>(RemoteEntry entry, QString deviceId, QString rootId)> download;

    // The peer service's own operations; a call after the service is gone fails as "peer_offline".
    static RemoteDocumentPeer of(const PeerFiles& files);
};

}  // namespace pelmar

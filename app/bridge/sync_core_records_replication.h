// The replication records: a batch of changes that one device builds for another, the result of
// applying it, and the content that the applying device still has to fetch. They come from the sync
// core library and also travel between devices ("SYNC_BATCH_PUSH" and its reply), so each has a
// writer whose output its reader takes back unchanged. Every key is kept; readers follow the rules
// of sync_core_records.h.
#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

#include "common/ordered_json.h"

namespace pelmar {

struct SyncChangeInfo {
    QString eventId;
    QString originDeviceId;
    qint64 originSequence = 0;
    QString itemId;
    QString operationKind;
    QString entityKind;
    qint64 baseVersion = 0;
    qint64 version = 0;
    std::optional<QString> oldRelativePath;  // the path before a move
    QString relativePath;
    std::optional<QString> contentHash;
    qint64 sizeBytes = 0;
    QStringList sourceDeviceIds;
    qint64 createdAtMs = 0;
    // The permission bits of an owner-only folder on the device that sent the change; carried only
    // then, so that other readers never see the key.
    std::optional<qint64> posixMode;

    static SyncChangeInfo fromJson(const QJsonObject& object);
    OrderedJson toJson() const;

    bool operator==(const SyncChangeInfo&) const = default;
};

// The data of "createSyncBatch", the "syncBatch" of "applySyncBatch" and of "SYNC_BATCH_PUSH".
struct SyncBatchInfo {
    qint64 protocolVersion = 0;
    QString collectionId;        // the replication collection the batch belongs to
    QString fromDeviceId;        // the device that built it
    qint64 throughSequence = 0;  // the last sequence it covers
    QList<SyncChangeInfo> changes;

    static SyncBatchInfo fromJson(const QJsonObject& object);
    OrderedJson toJson() const;

    bool operator==(const SyncBatchInfo&) const = default;
};

// An element of "requests" of "listSyncContentRequests" and of "contentRequests".
struct SyncContentRequestInfo {
    QString id;
    QString itemId;
    qint64 version = 0;
    QString relativePath;
    QString contentHash;
    qint64 sizeBytes = 0;
    QString preferredSourceDeviceId;
    std::optional<QString> selectedSourceDeviceId;  // none: no source can serve it now
    QString requestKind;
    std::optional<QString> conflictId;
    QString status;

    static SyncContentRequestInfo fromJson(const QJsonObject& object);
    OrderedJson toJson() const;

    bool operator==(const SyncContentRequestInfo&) const = default;
};

// The data of "applySyncBatch", sent back as the reply to "SYNC_BATCH_PUSH".
struct SyncApplyResult {
    qint64 applied = 0;
    qint64 duplicates = 0;
    qint64 conflicts = 0;
    QList<SyncContentRequestInfo> contentRequests;

    static SyncApplyResult fromJson(const QJsonObject& object);
    OrderedJson toJson() const;

    bool operator==(const SyncApplyResult&) const = default;
};

}  // namespace pelmar

/*
 * Reads and writes the replication records that travel between devices, so each writer's output
 * can be read back by its reader unchanged. Each `fromJson` takes the keys one at a time through
 * the strict `json::` readers and throws `JsonTypeError` at the first required key that is
 * missing, null or mistyped, so no partly filled record is returned. Each `toJson` writes an
 * `OrderedJson` object with its keys in field order. Nested lists (`changes`, `contentRequests`)
 * are read element by element with `readList` and written with `writeList`, so one bad element
 * fails the whole record.
 */
#include "bridge/sync_core_records_replication.h"

#include "common/json_reader.h"

namespace pelmar {
namespace {

using json::optionalString;
using json::requireObjectList;
using json::requireString;
using json::requireTruncatedNumber;

// Builds a JSON array by calling each record's own `toJson` in list order, so nested records are
// written exactly as single ones are; an empty list gives `[]`, never null.
template <typename Record>
OrderedJson writeList(const QList<Record>& records) {
    OrderedJson list = OrderedJson::array();
    for (const Record& record : records) {
        list.append(record.toJson());
    }
    return list;
}

}  // namespace

// Keys are read in field order, and the first one that fails throws, so the caller either gets a
// whole change or none.
SyncChangeInfo SyncChangeInfo::fromJson(const QJsonObject& object) {
    SyncChangeInfo change;
    change.eventId = requireString(object, QStringLiteral("eventId"));
    change.originDeviceId = requireString(object, QStringLiteral("originDeviceId"));
    // Numbers are truncated toward zero, so a sequence sent as 4.9 reads as 4.
    change.originSequence = requireTruncatedNumber(object, QStringLiteral("originSequence"));
    change.itemId = requireString(object, QStringLiteral("itemId"));
    change.operationKind = requireString(object, QStringLiteral("operationKind"));
    change.entityKind = requireString(object, QStringLiteral("entityKind"));
    change.baseVersion = requireTruncatedNumber(object, QStringLiteral("baseVersion"));
    change.version = requireTruncatedNumber(object, QStringLiteral("version"));
    // `oldRelativePath` and `contentHash` are optional: a missing key and a null both read as
    // none.
    change.oldRelativePath = optionalString(object, QStringLiteral("oldRelativePath"));
    change.relativePath = requireString(object, QStringLiteral("relativePath"));
    change.contentHash = optionalString(object, QStringLiteral("contentHash"));
    change.sizeBytes = requireTruncatedNumber(object, QStringLiteral("sizeBytes"));
    // Must be an array of strings; an empty array is accepted and reads as an empty list.
    change.sourceDeviceIds = json::requireStringList(object, QStringLiteral("sourceDeviceIds"));
    change.createdAtMs = requireTruncatedNumber(object, QStringLiteral("createdAtMs"));
    // Optional like the strings above: missing or null reads as none, a real is truncated.
    change.posixMode = json::optionalTruncatedNumber(object, QStringLiteral("posixMode"));
    return change;
}

OrderedJson SyncChangeInfo::toJson() const {
    // Every key but `posixMode` is always written in this fixed order, with empty optionals
    // written as null; the bridge test expects `"oldRelativePath":null` in exactly this position.
    OrderedJson object = OrderedJson::object({
        {QStringLiteral("eventId"), eventId},
        {QStringLiteral("originDeviceId"), originDeviceId},
        {QStringLiteral("originSequence"), originSequence},
        {QStringLiteral("itemId"), itemId},
        {QStringLiteral("operationKind"), operationKind},
        {QStringLiteral("entityKind"), entityKind},
        {QStringLiteral("baseVersion"), baseVersion},
        {QStringLiteral("version"), version},
        {QStringLiteral("oldRelativePath"), oldRelativePath},
        {QStringLiteral("relativePath"), relativePath},
        {QStringLiteral("contentHash"), contentHash},
        {QStringLiteral("sizeBytes"), sizeBytes},
        {QStringLiteral("sourceDeviceIds"), OrderedJson::stringArray(sourceDeviceIds)},
        {QStringLiteral("createdAtMs"), createdAtMs},
    });
    // Appended only when set, after `createdAtMs`, so a change without it carries no `posixMode`
    // key at all rather than a null.
    if (posixMode) {
        object.insert(QStringLiteral("posixMode"), *posixMode);
    }
    return object;
}

SyncBatchInfo SyncBatchInfo::fromJson(const QJsonObject& object) {
    SyncBatchInfo batch;
    // The protocol version is only read and kept here; nothing in this reader compares it with a
    // supported value.
    batch.protocolVersion = requireTruncatedNumber(object, QStringLiteral("protocolVersion"));
    batch.collectionId = requireString(object, QStringLiteral("collectionId"));
    batch.fromDeviceId = requireString(object, QStringLiteral("fromDeviceId"));
    batch.throughSequence = requireTruncatedNumber(object, QStringLiteral("throughSequence"));
    // `requireObjectList` throws unless `changes` is an array of objects; `readList` then runs
    // `SyncChangeInfo::fromJson` on each element, so one malformed change rejects the whole batch.
    batch.changes =
        json::readList(requireObjectList(object, QStringLiteral("changes")), SyncChangeInfo::fromJson);
    return batch;
}

OrderedJson SyncBatchInfo::toJson() const {
    // `changes` goes through `writeList`, so an empty batch is written with `"changes":[]`, which
    // `fromJson` accepts.
    return OrderedJson::object({
        {QStringLiteral("protocolVersion"), protocolVersion},
        {QStringLiteral("collectionId"), collectionId},
        {QStringLiteral("fromDeviceId"), fromDeviceId},
        {QStringLiteral("throughSequence"), throughSequence},
        {QStringLiteral("changes"), writeList(changes)},
    });
}

SyncContentRequestInfo SyncContentRequestInfo::fromJson(const QJsonObject& object) {
    SyncContentRequestInfo request;
    request.id = requireString(object, QStringLiteral("id"));
    request.itemId = requireString(object, QStringLiteral("itemId"));
    request.version = requireTruncatedNumber(object, QStringLiteral("version"));
    request.relativePath = requireString(object, QStringLiteral("relativePath"));
    request.contentHash = requireString(object, QStringLiteral("contentHash"));
    request.sizeBytes = requireTruncatedNumber(object, QStringLiteral("sizeBytes"));
    // The preferred source is required, while the selected source may be absent when no source can
    // serve the content now.
    request.preferredSourceDeviceId = requireString(object, QStringLiteral("preferredSourceDeviceId"));
    request.selectedSourceDeviceId = optionalString(object, QStringLiteral("selectedSourceDeviceId"));
    request.requestKind = requireString(object, QStringLiteral("requestKind"));
    request.conflictId = optionalString(object, QStringLiteral("conflictId"));
    request.status = requireString(object, QStringLiteral("status"));
    return request;
}

OrderedJson SyncContentRequestInfo::toJson() const {
    // Every key is always written, with `selectedSourceDeviceId` and `conflictId` as null when
    // they are empty, so the reader's optional keys come back as none.
    return OrderedJson::object({
        {QStringLiteral("id"), id},
        {QStringLiteral("itemId"), itemId},
        {QStringLiteral("version"), version},
        {QStringLiteral("relativePath"), relativePath},
        {QStringLiteral("contentHash"), contentHash},
        {QStringLiteral("sizeBytes"), sizeBytes},
        {QStringLiteral("preferredSourceDeviceId"), preferredSourceDeviceId},
        {QStringLiteral("selectedSourceDeviceId"), selectedSourceDeviceId},
        {QStringLiteral("requestKind"), requestKind},
        {QStringLiteral("conflictId"), conflictId},
        {QStringLiteral("status"), status},
    });
}

// The three counts are required even when zero; a reply missing any one of them throws.
SyncApplyResult SyncApplyResult::fromJson(const QJsonObject& object) {
    SyncApplyResult result;
    result.applied = requireTruncatedNumber(object, QStringLiteral("applied"));
    result.duplicates = requireTruncatedNumber(object, QStringLiteral("duplicates"));
    result.conflicts = requireTruncatedNumber(object, QStringLiteral("conflicts"));
    // Each request goes through `SyncContentRequestInfo::fromJson`, so a single bad request fails
    // the whole result.
    result.contentRequests = json::readList(requireObjectList(object, QStringLiteral("contentRequests")),
                                            SyncContentRequestInfo::fromJson);
    return result;
}

OrderedJson SyncApplyResult::toJson() const {
    // Written as the reply to a pushed batch; the content requests use `writeList` and so match
    // what `fromJson` reads back.
    return OrderedJson::object({
        {QStringLiteral("applied"), applied},
        {QStringLiteral("duplicates"), duplicates},
        {QStringLiteral("conflicts"), conflicts},
        {QStringLiteral("contentRequests"), writeList(contentRequests)},
    });
}

}  // namespace pelmar

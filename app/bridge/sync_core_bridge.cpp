/*
 * Turns each typed bridge method into one JSON request for a loaded sync core library, then turns
 * the reply envelope back into records or exceptions. Every request carries the action name and
 * the database path, plus the method's own keys. invoke sends the request through the library's
 * call function and frees the reply through its free function. It also checks that the reply is
 * UTF-8 and a JSON object, and then reads "ok", "error" and "data". invokeForObject narrows data
 * to an object, and most methods hand that object, or one key of it, to a record's fromJson. The
 * bridge holds only the database path and the library handle, and every method is const.
 */
#include "bridge/sync_core_bridge.h"

#include <QCoreApplication>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStringDecoder>
#include <cstring>

#include "l10n/app_locale_controller.h"
#include "common/json_reader.h"

namespace pelmar {
namespace {

using Member = OrderedJson::Member;

// Hands a reply back to the library when the call that received it ends, however it ends.
class ReplyRelease {
  public:
    // Takes over a non-null reply string together with the library function that must free it.
    ReplyRelease(char* reply, SyncCoreFreeFunction release) : m_reply(reply), m_release(release) {}
    // Runs on a normal return and while an exception unwinds. A reply rejected as bad UTF-8, bad
    // JSON or an error envelope is therefore still handed back to the library.
    ~ReplyRelease() { m_release(m_reply); }
    // Copying is forbidden so that the release function runs exactly once per reply.
    ReplyRelease(const ReplyRelease&) = delete;
    ReplyRelease& operator=(const ReplyRelease&) = delete;

  private:
    // The library-owned reply. It is not freed with delete or free, only with m_release.
    char* m_reply;
    // Free function taken from the same library that produced the reply.
    SyncCoreFreeFunction m_release;
};

// Checks the encoding and the shape of the reply before any key is read. The action name appears
// in both error messages so that a failure can be traced to its request.
QJsonObject parseReplyEnvelope(const QString& action, const QByteArray& text) {
    // The stateless decoder judges this text on its own. Only its error flag is used, and the
    // decoded string is thrown away.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    utf8.decode(text);
    if (utf8.hasError()) {
        throw FormatError(QStringLiteral("The sync core's reply to \"%1\" is not UTF-8.").arg(action));
    }
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    // A reply that is valid JSON but not an object, such as "[1]" or "true", fails in the same way
    // as unparsable text.
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        throw FormatError(
            QStringLiteral("The sync core's reply to \"%1\" is not a JSON object.").arg(action));
    }
    return document.object();
}

// Keeps the given order. An empty list becomes an empty JSON array, not a null.
OrderedJson objectList(const QList<QJsonObject>& objects) {
    OrderedJson list = OrderedJson::array();
    for (const QJsonObject& object : objects) {
        list.append(QJsonValue(object));
    }
    return list;
}

// Requires data[key] to be a list of objects and maps each one through Record::fromJson, so one
// bad element fails the whole list. The key is given as Latin-1 text, for example "items" or
// "entries".
template <typename Record>
QList<Record> readRecords(const QJsonObject& data, const char* key) {
    return json::readList(json::requireObjectList(data, QString::fromLatin1(key)), Record::fromJson);
}

}  // namespace

// m_what keeps a UTF-8 copy of the message in the exception itself. It is built from m_message, so
// it relies on m_message being declared before m_what in the class.
SyncCoreException::SyncCoreException(QString code, QString message)
    : m_code(std::move(code)), m_message(std::move(message)), m_what(m_message.toUtf8()) {}

// apiVersion and mode are still required, so a reply without them fails. Only engineReady is kept.
SyncCoreProbe SyncCoreProbe::fromJson(const QJsonObject& data) {
    json::requireTruncatedNumber(data, QStringLiteral("apiVersion"));
    json::requireString(data, QStringLiteral("mode"));
    return {.engineReady = json::requireBool(data, QStringLiteral("engineReady"))};
}

// Default locations: the support folder comes from AppLocaleController, and the library is looked
// for next to the executable.
SyncCoreBridge SyncCoreBridge::create() {
    return create(AppLocaleController::applicationSupportFolder(), QCoreApplication::applicationDirPath());
}

// The library is opened before the folder is created. A library that fails to load is therefore
// reported even when the folder could also not be made.
SyncCoreBridge SyncCoreBridge::create(const QString& supportFolder, const QString& libraryFolder) {
    // An empty folder path is rejected here, before mkpath could act on the current directory.
    if (supportFolder.isEmpty()) {
        throw SyncCoreLoadError(QStringLiteral("The application support folder is unavailable."));
    }
    SyncCoreLibrary library = openSyncCoreLibrary(libraryFolder);
    const QDir support(supportFolder);
    // mkpath(".") creates the folder and any missing parents. It also succeeds when the folder
    // already exists, so create can be called on every start.
    if (!support.mkpath(QStringLiteral("."))) {
        throw SyncCoreLoadError(QStringLiteral("The application support folder could not be created: %1")
                                    .arg(support.absolutePath()));
    }
    // The database path is absolute. It is sent unchanged as "databasePath" in every request.
    return SyncCoreBridge(support.absoluteFilePath(kDatabaseFileName), library);
}

// Stores only the path and the library handle. The library is not called here.
SyncCoreBridge::SyncCoreBridge(QString databasePath, SyncCoreLibrary library)
    : m_databasePath(std::move(databasePath)), m_library(library) {}

// Used by every method below. The base keys come first, then the caller's keys in the order given,
// for example action, databasePath, rootId, path for updateRootPath.
QJsonValue SyncCoreBridge::invoke(const QString& action, std::initializer_list<Member> keys) const {
    OrderedJson request = OrderedJson::object(
        {{QStringLiteral("action"), action}, {QStringLiteral("databasePath"), m_databasePath}});
    for (const Member& key : keys) {
        request.insert(key.first, key.second);
    }
    // The encoded request stays alive across the call and is freed here; QByteArray ends it with NUL.
    const QByteArray requestText = request.toJson();

    // Blocks until the library answers. The request text must stay alive until then, which
    // requestText guarantees.
    char* reply = m_library.call(requestText.constData());
    if (reply == nullptr) {
        // With a null reply nothing is handed back to the library. For this reason the release
        // guard is created only after this check.
        throw FormatError(QStringLiteral("The sync core returned no reply to \"%1\".").arg(action));
    }
    // Created before any parsing, so every throw below still frees the reply.
    const ReplyRelease release(reply, m_library.freeString);
    // The reply must end in a NUL byte. Its bytes are copied into a QByteArray before the guard
    // frees the original.
    const QJsonObject envelope = parseReplyEnvelope(action, QByteArray(reply, qsizetype(std::strlen(reply))));

    // Only the boolean true counts as success. "ok": 1, "ok": "true" or a missing "ok" all take
    // the error path, and there an envelope without an "error" object fails inside requireObject.
    if (envelope.value(QStringLiteral("ok")) != QJsonValue(true)) {
        const QJsonObject error = json::requireObject(envelope, QStringLiteral("error"));
        throw SyncCoreException(json::requireString(error, QStringLiteral("code")),
                                json::requireString(error, QStringLiteral("message")));
    }
    // Even an action whose callers ignore the result must supply "data". A missing value, or one
    // that json::isAbsent accepts, throws.
    const QJsonValue data = envelope.value(QStringLiteral("data"));
    if (json::isAbsent(data)) {
        throw JsonTypeError(QStringLiteral("Expected the reply's \"data\" to \"%1\".").arg(action));
    }
    return data;
}

// Most methods use this. A list or scalar in "data" throws a JsonTypeError that names the action.
QJsonObject SyncCoreBridge::invokeForObject(const QString& action, std::initializer_list<Member> keys) const {
    const QJsonValue data = invoke(action, keys);
    if (!data.isObject()) {
        throw JsonTypeError(QStringLiteral("Expected an object at \"data\" of \"%1\".").arg(action));
    }
    return data.toObject();
}

// Sends only the base keys, so the library sees just the action and the database path.
SyncCoreProbe SyncCoreBridge::probe() const {
    return SyncCoreProbe::fromJson(invokeForObject(QStringLiteral("probe")));
}

// The only method that expects a list directly in "data" rather than under a key.
QList<SyncRootInfo> SyncCoreBridge::listRoots() const {
    const QJsonValue data = invoke(QStringLiteral("listRoots"));
    if (!data.isArray()) {
        throw JsonTypeError(QStringLiteral("Expected a list of roots at \"data\" of \"listRoots\"."));
    }
    QList<SyncRootInfo> roots;
    // An empty array gives an empty list. One non-object element, as in [{...}, 3], fails the
    // whole call.
    for (const QJsonValue& root : data.toArray()) {
        if (!root.isObject()) {
            throw JsonTypeError(QStringLiteral("Expected a list of roots at \"data\" of \"listRoots\"."));
        }
        roots.append(SyncRootInfo::fromJson(root.toObject()));
    }
    return roots;
}

// Returns the root as the library records it after registration, parsed from the reply.
SyncRootInfo SyncCoreBridge::registerRoot(const QString& path) const {
    return SyncRootInfo::fromJson(
        invokeForObject(QStringLiteral("registerRoot"), {{QStringLiteral("path"), path}}));
}

// Returns the root record with the new path as read back from the reply.
SyncRootInfo SyncCoreBridge::updateRootPath(const QString& rootId, const QString& path) const {
    return SyncRootInfo::fromJson(
        invokeForObject(QStringLiteral("updateRootPath"),
                        {{QStringLiteral("rootId"), rootId}, {QStringLiteral("path"), path}}));
}

// "enabled" is sent as a JSON boolean.
SyncRootInfo SyncCoreBridge::setRootEnabled(const QString& rootId, bool enabled) const {
    return SyncRootInfo::fromJson(
        invokeForObject(QStringLiteral("setRootEnabled"),
                        {{QStringLiteral("rootId"), rootId}, {QStringLiteral("enabled"), enabled}}));
}

// The reply is discarded, but it must still be an object, otherwise this throws.
void SyncCoreBridge::removeRoot(const QString& rootId) const {
    invokeForObject(QStringLiteral("removeRoot"), {{QStringLiteral("rootId"), rootId}});
}

// Returns only the job id. getScanJob takes that id to read the job's state.
QString SyncCoreBridge::startScan(const QString& rootId) const {
    return json::requireString(
        invokeForObject(QStringLiteral("startScan"), {{QStringLiteral("rootId"), rootId}}),
        QStringLiteral("jobId"));
}

ScanJobInfo SyncCoreBridge::getScanJob(const QString& jobId) const {
    return ScanJobInfo::fromJson(
        invokeForObject(QStringLiteral("getScanJob"), {{QStringLiteral("jobId"), jobId}}));
}

// Starting a watcher and stopping one (below) both return the watcher's status record.
WatcherStatusInfo SyncCoreBridge::startWatcher(const QString& rootId) const {
    return WatcherStatusInfo::fromJson(
        invokeForObject(QStringLiteral("startWatcher"), {{QStringLiteral("rootId"), rootId}}));
}

WatcherStatusInfo SyncCoreBridge::stopWatcher(const QString& rootId) const {
    return WatcherStatusInfo::fromJson(
        invokeForObject(QStringLiteral("stopWatcher"), {{QStringLiteral("rootId"), rootId}}));
}

// The configuration sits one level down, under "configuration".
SyncRootConfiguration SyncCoreBridge::getRootConfiguration(const QString& rootId) const {
    const QJsonObject data =
        invokeForObject(QStringLiteral("getRootConfiguration"), {{QStringLiteral("rootId"), rootId}});
    return SyncRootConfiguration::fromJson(json::requireObject(data, QStringLiteral("configuration")));
}

// The root id is sent on its own beside the full configuration. What comes back is the
// configuration read from the reply, not the argument.
SyncRootConfiguration SyncCoreBridge::updateRootConfiguration(
    const SyncRootConfiguration& configuration) const {
    const QJsonObject data = invokeForObject(QStringLiteral("updateRootConfiguration"),
                                             {{QStringLiteral("rootId"), configuration.rootId},
                                              {QStringLiteral("payload"), configuration.toJson()}});
    return SyncRootConfiguration::fromJson(json::requireObject(data, QStringLiteral("configuration")));
}

// The reply object itself is the policy record.
TrashPolicyInfo SyncCoreBridge::getTrashPolicy(const QString& rootId) const {
    return TrashPolicyInfo::fromJson(
        invokeForObject(QStringLiteral("getTrashPolicy"), {{QStringLiteral("rootId"), rootId}}));
}

// Each element of "items" is parsed through TrashItemInfo::fromJson.
QList<TrashItemInfo> SyncCoreBridge::listTrash(const QString& rootId) const {
    return readRecords<TrashItemInfo>(
        invokeForObject(QStringLiteral("listTrash"), {{QStringLiteral("rootId"), rootId}}), "items");
}

// Restores one record. The batch and folder variants below differ only in the action name and the
// key that selects what to restore.
TrashActionResult SyncCoreBridge::restoreTrashEntry(const QString& rootId,
                                                    const QString& trashRecordId) const {
    return TrashActionResult::fromJson(invokeForObject(
        QStringLiteral("restoreTrashEntry"),
        {{QStringLiteral("rootId"), rootId}, {QStringLiteral("trashRecordId"), trashRecordId}}));
}

TrashActionResult SyncCoreBridge::restoreTrashBatch(const QString& rootId,
                                                    const QString& deletionBatchId) const {
    return TrashActionResult::fromJson(invokeForObject(
        QStringLiteral("restoreTrashBatch"),
        {{QStringLiteral("rootId"), rootId}, {QStringLiteral("deletionBatchId"), deletionBatchId}}));
}

TrashActionResult SyncCoreBridge::restoreTrashFolder(const QString& rootId, const QString& folderPath) const {
    return TrashActionResult::fromJson(
        invokeForObject(QStringLiteral("restoreTrashFolder"),
                        {{QStringLiteral("rootId"), rootId}, {QStringLiteral("folderPath"), folderPath}}));
}

// The ids are sent as a JSON array of strings. An empty list is sent as an empty array.
TrashActionResult SyncCoreBridge::permanentlyDeleteTrash(const QString& rootId,
                                                         const QStringList& trashRecordIds) const {
    return TrashActionResult::fromJson(
        invokeForObject(QStringLiteral("permanentlyDeleteTrash"),
                        {{QStringLiteral("rootId"), rootId},
                         {QStringLiteral("trashRecordIds"), OrderedJson::stringArray(trashRecordIds)}}));
}

// Returns the "moved" count that the library reports, which is taken as a whole number.
qint64 SyncCoreBridge::movePathsToTrash(const QString& rootId, const QStringList& relativePaths,
                                        const QString& localDeviceId) const {
    const QJsonObject data =
        invokeForObject(QStringLiteral("movePathsToTrash"),
                        {{QStringLiteral("rootId"), rootId},
                         {QStringLiteral("relativePaths"), OrderedJson::stringArray(relativePaths)},
                         {QStringLiteral("localDeviceId"), localDeviceId}});
    return json::requireTruncatedNumber(data, QStringLiteral("moved"));
}

// Each element of "versions" is parsed through FileVersionInfo::fromJson.
QList<FileVersionInfo> SyncCoreBridge::listFileVersions(const QString& rootId) const {
    return readRecords<FileVersionInfo>(
        invokeForObject(QStringLiteral("listFileVersions"), {{QStringLiteral("rootId"), rootId}}),
        "versions");
}

// restoreMode is passed through as free text. The result sits under "restored".
FileVersionRestoreResult SyncCoreBridge::restoreFileVersion(const QString& rootId,
                                                            const QString& versionRecordId,
                                                            const QString& restoreMode) const {
    const QJsonObject data = invokeForObject(QStringLiteral("restoreFileVersion"),
                                             {{QStringLiteral("rootId"), rootId},
                                              {QStringLiteral("versionRecordId"), versionRecordId},
                                              {QStringLiteral("restoreMode"), restoreMode}});
    return FileVersionRestoreResult::fromJson(json::requireObject(data, QStringLiteral("restored")));
}

// Each element of "nodes" is parsed through SelectiveSyncNode::fromJson.
QList<SelectiveSyncNode> SyncCoreBridge::listSelectiveSync(const QString& rootId) const {
    return readRecords<SelectiveSyncNode>(
        invokeForObject(QStringLiteral("listSelectiveSync"), {{QStringLiteral("rootId"), rootId}}), "nodes");
}

// The three settings travel together in a nested "payload" object. The mode is written with
// selectiveSyncModeWireName, and the result sits under "result".
SelectiveSyncResult SyncCoreBridge::updateSelectiveSync(const QString& rootId,
                                                        const QStringList& directoryItemIds,
                                                        SelectiveSyncMode mode, bool removeLocal) const {
    const OrderedJson payload = OrderedJson::object({
        {QStringLiteral("directoryItemIds"), OrderedJson::stringArray(directoryItemIds)},
        {QStringLiteral("mode"), selectiveSyncModeWireName(mode)},
        {QStringLiteral("removeLocal"), removeLocal},
    });
    const QJsonObject data =
        invokeForObject(QStringLiteral("updateSelectiveSync"),
                        {{QStringLiteral("rootId"), rootId}, {QStringLiteral("payload"), payload}});
    return SelectiveSyncResult::fromJson(json::requireObject(data, QStringLiteral("result")));
}

// rootId is always sent as a key, whether or not it holds a value. The remote manifests go in as a
// JSON array in the given order.
DuplicateScanInfo SyncCoreBridge::scanDuplicates(const QString& localDeviceId,
                                                 const std::optional<QString>& rootId,
                                                 const QList<QJsonObject>& remoteManifests) const {
    return DuplicateScanInfo::fromJson(
        invokeForObject(QStringLiteral("scanDuplicates"),
                        {{QStringLiteral("localDeviceId"), localDeviceId},
                         {QStringLiteral("rootId"), rootId},
                         {QStringLiteral("remoteManifests"), objectList(remoteManifests)}}));
}

DuplicateCleanupResult SyncCoreBridge::cleanupDuplicates(const QString& localDeviceId,
                                                         const QString& duplicateGroupId,
                                                         const QString& originalFileKey,
                                                         const QStringList& removeFileKeys) const {
    return DuplicateCleanupResult::fromJson(
        invokeForObject(QStringLiteral("cleanupDuplicates"),
                        {{QStringLiteral("localDeviceId"), localDeviceId},
                         {QStringLiteral("duplicateGroupId"), duplicateGroupId},
                         {QStringLiteral("originalFileKey"), originalFileKey},
                         {QStringLiteral("removeFileKeys"), OrderedJson::stringArray(removeFileKeys)}}));
}

// Unlike scanDuplicates, this leaves the "rootId" key out entirely when no root is given. The data
// object is returned unparsed.
QJsonObject SyncCoreBridge::duplicateFingerprintManifest(const QString& localDeviceId,
                                                         const std::optional<QString>& rootId) const {
    if (rootId) {
        return invokeForObject(
            QStringLiteral("duplicateFingerprintManifest"),
            {{QStringLiteral("localDeviceId"), localDeviceId}, {QStringLiteral("rootId"), *rootId}});
    }
    return invokeForObject(QStringLiteral("duplicateFingerprintManifest"),
                           {{QStringLiteral("localDeviceId"), localDeviceId}});
}

// Links a root to a collection for this device and returns the resulting sync status.
DeviceSyncStatusInfo SyncCoreBridge::configureSync(const QString& rootId, const QString& collectionId,
                                                   const QString& localDeviceId) const {
    return DeviceSyncStatusInfo::fromJson(
        invokeForObject(QStringLiteral("configureSync"), {{QStringLiteral("rootId"), rootId},
                                                          {QStringLiteral("collectionId"), collectionId},
                                                          {QStringLiteral("localDeviceId"), localDeviceId}}));
}

// The action on the wire is "getSyncStatus", not the method's name.
DeviceSyncStatusInfo SyncCoreBridge::getDeviceSyncStatus(const QString& rootId) const {
    return DeviceSyncStatusInfo::fromJson(
        invokeForObject(QStringLiteral("getSyncStatus"), {{QStringLiteral("rootId"), rootId}}));
}

// Reads "throughSequence" from the "getChangeLogHead" reply.
std::optional<qint64> SyncCoreBridge::changeLogHead(const QString& rootId) const {
    return json::requireTruncatedNumber(
        invokeForObject(QStringLiteral("getChangeLogHead"), {{QStringLiteral("rootId"), rootId}}),
        QStringLiteral("throughSequence"));
}

// maxChanges is sent as given. Any limit on it is left to the library.
SyncBatchInfo SyncCoreBridge::createSyncBatch(const QString& rootId, const QString& peerDeviceId,
                                              qint64 maxChanges) const {
    return SyncBatchInfo::fromJson(
        invokeForObject(QStringLiteral("createSyncBatch"), {{QStringLiteral("rootId"), rootId},
                                                            {QStringLiteral("peerDeviceId"), peerDeviceId},
                                                            {QStringLiteral("maxChanges"), maxChanges}}));
}

// throughSequence is sent as given, and the reply is discarded once it is known to be an object.
void SyncCoreBridge::acknowledgeSyncBatch(const QString& rootId, const QString& peerDeviceId,
                                          qint64 throughSequence) const {
    invokeForObject(QStringLiteral("acknowledgeSyncBatch"),
                    {{QStringLiteral("rootId"), rootId},
                     {QStringLiteral("peerDeviceId"), peerDeviceId},
                     {QStringLiteral("throughSequence"), throughSequence}});
}

// The batch record is encoded again through its toJson, so a SyncBatchInfo such as one from
// createSyncBatch travels as JSON.
SyncApplyResult SyncCoreBridge::applySyncBatch(const QString& rootId, const QString& peerDeviceId,
                                               const SyncBatchInfo& batch) const {
    return SyncApplyResult::fromJson(
        invokeForObject(QStringLiteral("applySyncBatch"), {{QStringLiteral("rootId"), rootId},
                                                           {QStringLiteral("peerDeviceId"), peerDeviceId},
                                                           {QStringLiteral("syncBatch"), batch.toJson()}}));
}

// The online device ids go as a string array. Each element of "requests" is parsed into a record.
QList<SyncContentRequestInfo> SyncCoreBridge::listSyncContentRequests(
    const QString& rootId, const QStringList& onlineDeviceIds) const {
    return readRecords<SyncContentRequestInfo>(
        invokeForObject(QStringLiteral("listSyncContentRequests"),
                        {{QStringLiteral("rootId"), rootId},
                         {QStringLiteral("onlineDeviceIds"), OrderedJson::stringArray(onlineDeviceIds)}}),
        "requests");
}

// Reports the staged path for a content request. Only an object reply is required back.
void SyncCoreBridge::completeSyncContentRequest(const QString& rootId, const QString& contentRequestId,
                                                const QString& stagedPath) const {
    invokeForObject(QStringLiteral("completeSyncContentRequest"),
                    {{QStringLiteral("rootId"), rootId},
                     {QStringLiteral("contentRequestId"), contentRequestId},
                     {QStringLiteral("stagedPath"), stagedPath}});
}

// "search" is sent as a key even when it holds no value. Each element of "entries" goes through
// RemoteEntry::fromJson.
QList<RemoteEntry> SyncCoreBridge::listRemoteEntries(const QString& rootId, const QString& relativePath,
                                                     bool recursive,
                                                     const std::optional<QString>& search) const {
    return readRecords<RemoteEntry>(
        invokeForObject(QStringLiteral("listRemoteEntries"), {{QStringLiteral("rootId"), rootId},
                                                              {QStringLiteral("relativePath"), relativePath},
                                                              {QStringLiteral("recursive"), recursive},
                                                              {QStringLiteral("search"), search}}),
        "entries");
}

// "path", "size" and "hash" are all required. Size is taken as a whole number.
SyncCoreResolvedFile SyncCoreBridge::resolveRemoteFile(const QString& rootId,
                                                       const QString& relativePath) const {
    const QJsonObject data =
        invokeForObject(QStringLiteral("resolveRemoteFile"),
                        {{QStringLiteral("rootId"), rootId}, {QStringLiteral("relativePath"), relativePath}});
    return {
        .path = json::requireString(data, QStringLiteral("path")),
        .size = json::requireTruncatedNumber(data, QStringLiteral("size")),
        .hash = json::requireString(data, QStringLiteral("hash")),
    };
}

// Both returned paths are required. resumeKey is always sent as a key, with or without a value.
SyncCoreUploadPaths SyncCoreBridge::prepareRemoteUpload(const QString& rootId, const QString& relativePath,
                                                        const QString& fileName,
                                                        const std::optional<QString>& resumeKey) const {
    const QJsonObject data = invokeForObject(QStringLiteral("prepareRemoteUpload"),
                                             {{QStringLiteral("rootId"), rootId},
                                              {QStringLiteral("relativePath"), relativePath},
                                              {QStringLiteral("fileName"), fileName},
                                              {QStringLiteral("resumeKey"), resumeKey}});
    return {
        .temporaryPath = json::requireString(data, QStringLiteral("temporaryPath")),
        .destinationPath = json::requireString(data, QStringLiteral("destinationPath")),
    };
}

// Returns the library's metadata object unparsed.
QJsonObject SyncCoreBridge::readRemoteMediaMetadata(const QString& rootId,
                                                    const QString& relativePath) const {
    return invokeForObject(
        QStringLiteral("readRemoteMediaMetadata"),
        {{QStringLiteral("rootId"), rootId}, {QStringLiteral("relativePath"), relativePath}});
}

// The text actions put their arguments in a nested "payload" object instead of at the top level of
// the request.
QJsonObject SyncCoreBridge::textProbe(const QString& rootId, const QString& fileId) const {
    return invokeForObject(
        QStringLiteral("textProbe"),
        {{QStringLiteral("payload"),
          OrderedJson::object({{QStringLiteral("rootId"), rootId}, {QStringLiteral("fileId"), fileId}})}});
}

// The caller's object is forwarded unchanged as "payload".
QJsonObject SyncCoreBridge::textPrepareSave(const QJsonObject& payload) const {
    return invokeForObject(QStringLiteral("textPrepareSave"),
                           {{QStringLiteral("payload"), QJsonValue(payload)}});
}

// stagedPath sits beside the payload, at the top level of the request.
QJsonObject SyncCoreBridge::textCompleteSave(const QJsonObject& payload, const QString& stagedPath) const {
    return invokeForObject(
        QStringLiteral("textCompleteSave"),
        {{QStringLiteral("payload"), QJsonValue(payload)}, {QStringLiteral("stagedPath"), stagedPath}});
}

// The reply is checked to be an object and then discarded.
void SyncCoreBridge::textOpenSession(const OrderedJson& payload) const {
    invokeForObject(QStringLiteral("textOpenSession"), {{QStringLiteral("payload"), payload}});
}

// The session is named only by its id.
void SyncCoreBridge::textCloseSession(const QString& id) const {
    invokeForObject(QStringLiteral("textCloseSession"),
                    {{QStringLiteral("payload"), OrderedJson::object({{QStringLiteral("id"), id}})}});
}

// The three keys that name a draft go in the payload. A reply without "draft" gives an empty
// result instead of throwing.
std::optional<QJsonObject> SyncCoreBridge::textLoadDraft(const QString& peerDeviceId, const QString& rootId,
                                                         const QString& fileId) const {
    const QJsonObject data =
        invokeForObject(QStringLiteral("textLoadDraft"),
                        {{QStringLiteral("payload"), OrderedJson::object({
                                                         {QStringLiteral("peerDeviceId"), peerDeviceId},
                                                         {QStringLiteral("rootId"), rootId},
                                                         {QStringLiteral("fileId"), fileId},
                                                     })}});
    return json::optionalObject(data, QStringLiteral("draft"));
}

// Sends every draft field in the payload, including the base version and encoding with the
// content.
void SyncCoreBridge::textSaveDraft(const TextDraftSaveRecord& draft) const {
    invokeForObject(QStringLiteral("textSaveDraft"),
                    {{QStringLiteral("payload"), OrderedJson::object({
                                                     {QStringLiteral("id"), draft.id},
                                                     {QStringLiteral("peerDeviceId"), draft.peerDeviceId},
                                                     {QStringLiteral("rootId"), draft.rootId},
                                                     {QStringLiteral("fileId"), draft.fileId},
                                                     {QStringLiteral("baseVersion"), draft.baseVersion},
                                                     {QStringLiteral("encoding"), draft.encoding},
                                                     {QStringLiteral("content"), draft.content},
                                                 })}});
}

// Deletes a draft by the same three keys that textLoadDraft uses.
void SyncCoreBridge::textDeleteDraft(const QString& peerDeviceId, const QString& rootId,
                                     const QString& fileId) const {
    invokeForObject(QStringLiteral("textDeleteDraft"),
                    {{QStringLiteral("payload"), OrderedJson::object({
                                                     {QStringLiteral("peerDeviceId"), peerDeviceId},
                                                     {QStringLiteral("rootId"), rootId},
                                                     {QStringLiteral("fileId"), fileId},
                                                 })}});
}

// Unlike the text actions, the job's fields go at the top level of the request, not in a payload.
void SyncCoreBridge::recordDocumentConversionJob(const DocumentConversionJobRecord& job) const {
    invokeForObject(QStringLiteral("recordDocumentConversionJob"),
                    {{QStringLiteral("jobId"), job.jobId},
                     {QStringLiteral("fileId"), job.fileId},
                     {QStringLiteral("fileVersion"), job.fileVersion},
                     {QStringLiteral("sourceFormat"), job.sourceFormat},
                     {QStringLiteral("jobStatus"), job.jobStatus},
                     {QStringLiteral("jobProgress"), job.jobProgress},
                     {QStringLiteral("processId"), job.processId},
                     {QStringLiteral("errorMessage"), job.errorMessage}});
}

// The error code and message are sent as text, next to the job id and file id.
void SyncCoreBridge::recordDocumentConversionError(const QString& jobId, const QString& fileId,
                                                   const QString& errorCode,
                                                   const QString& errorMessage) const {
    invokeForObject(QStringLiteral("recordDocumentConversionError"),
                    {{QStringLiteral("jobId"), jobId},
                     {QStringLiteral("fileId"), fileId},
                     {QStringLiteral("errorCode"), errorCode},
                     {QStringLiteral("errorMessage"), errorMessage}});
}

// The preview's fields go at the top level, including its size and expiry in milliseconds.
void SyncCoreBridge::recordDocumentPreview(const DocumentPreviewRecord& preview) const {
    invokeForObject(QStringLiteral("recordDocumentPreview"),
                    {{QStringLiteral("previewId"), preview.previewId},
                     {QStringLiteral("fileId"), preview.fileId},
                     {QStringLiteral("fileVersion"), preview.fileVersion},
                     {QStringLiteral("sourceFormat"), preview.sourceFormat},
                     {QStringLiteral("previewPath"), preview.previewPath},
                     {QStringLiteral("previewSize"), preview.previewSize},
                     {QStringLiteral("expiresAtMs"), preview.expiresAtMs}});
}

// Returns the "interruptedJobs" count, taken as a whole number.
qint64 SyncCoreBridge::recoverDocumentConversions() const {
    return json::requireTruncatedNumber(invokeForObject(QStringLiteral("recoverDocumentConversions")),
                                        QStringLiteral("interruptedJobs"));
}

// The caller's payload is forwarded as built.
void SyncCoreBridge::externalEditUpsertSession(const OrderedJson& payload) const {
    invokeForObject(QStringLiteral("externalEditUpsertSession"), {{QStringLiteral("payload"), payload}});
}

// uploadedVersion and error are left out of the payload when empty, rather than sent as null. The
// key order is id, sessionId, baseVersion, then uploadedVersion if present, then status,
// bytesTotal, then error if present.
void SyncCoreBridge::externalEditRecordUpload(const ExternalEditUploadRecord& record) const {
    OrderedJson payload = OrderedJson::object({{QStringLiteral("id"), record.id},
                                               {QStringLiteral("sessionId"), record.sessionId},
                                               {QStringLiteral("baseVersion"), record.baseVersion}});
    if (record.uploadedVersion) {
        payload.insert(QStringLiteral("uploadedVersion"), *record.uploadedVersion);
    }
    payload.insert(QStringLiteral("status"), record.status);
    payload.insert(QStringLiteral("bytesTotal"), record.bytesTotal);
    if (record.error) {
        payload.insert(QStringLiteral("error"), *record.error);
    }
    invokeForObject(QStringLiteral("externalEditRecordUpload"), {{QStringLiteral("payload"), payload}});
}

// resolution is left out when empty. status always comes after it.
void SyncCoreBridge::externalEditRecordConflict(const ExternalEditConflictRecord& record) const {
    OrderedJson payload = OrderedJson::object({{QStringLiteral("id"), record.id},
                                               {QStringLiteral("sessionId"), record.sessionId},
                                               {QStringLiteral("baseVersion"), record.baseVersion},
                                               {QStringLiteral("remoteVersion"), record.remoteVersion},
                                               {QStringLiteral("localHash"), record.localHash}});
    if (record.resolution) {
        payload.insert(QStringLiteral("resolution"), *record.resolution);
    }
    payload.insert(QStringLiteral("status"), record.status);
    invokeForObject(QStringLiteral("externalEditRecordConflict"), {{QStringLiteral("payload"), payload}});
}

// The cleanup target and the earliest time for it go in the payload.
void SyncCoreBridge::externalEditScheduleCleanup(const ExternalEditCleanupRecord& record) const {
    invokeForObject(QStringLiteral("externalEditScheduleCleanup"),
                    {{QStringLiteral("payload"), OrderedJson::object({
                                                     {QStringLiteral("id"), record.id},
                                                     {QStringLiteral("targetPath"), record.targetPath},
                                                     {QStringLiteral("notBeforeMs"), record.notBeforeMs},
                                                 })}});
}

// Returns "sessions" as raw objects, without parsing them into records.
QList<QJsonObject> SyncCoreBridge::externalEditListRecoverable() const {
    return json::requireObjectList(invokeForObject(QStringLiteral("externalEditListRecoverable")),
                                   QStringLiteral("sessions"));
}

// The whole runtime snapshot goes in one payload.
void SyncCoreBridge::updateNetworkRuntime(const SyncCoreNetworkRuntime& runtime) const {
    invokeForObject(QStringLiteral("updateNetworkRuntime"),
                    {{QStringLiteral("payload"),
                      OrderedJson::object({
                          {QStringLiteral("deviceId"), runtime.deviceId},
                          {QStringLiteral("networkType"), runtime.networkType},
                          {QStringLiteral("networkName"), runtime.networkName},
                          {QStringLiteral("metered"), runtime.metered},
                          {QStringLiteral("batteryPercent"), runtime.batteryPercent},
                          {QStringLiteral("charging"), runtime.charging},
                          {QStringLiteral("timezoneOffsetMinutes"), runtime.timezoneOffsetMinutes},
                      })}});
}

// Returns the policy as the library read it back under "policy", not the argument.
NetworkSyncPolicy SyncCoreBridge::applyAdministratorNetworkPolicy(const NetworkSyncPolicy& policy) const {
    const QJsonObject data = invokeForObject(QStringLiteral("applyAdministratorNetworkPolicy"),
                                             {{QStringLiteral("payload"), policy.toJson()}});
    return NetworkSyncPolicy::fromJson(json::requireObject(data, QStringLiteral("policy")));
}

}  // namespace pelmar

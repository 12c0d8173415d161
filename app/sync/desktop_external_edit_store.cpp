/*
 * Passes each external-edit record to the shared sync core bridge, one synchronous call per
 * method. Sessions go in as JSON and come back through `ExternalEditSession::fromJson`. The store
 * keeps no state apart from the bridge pointer.
 */
#include "sync/desktop_external_edit_store.h"

#include <QFileInfo>

namespace pelmar {

DesktopExternalEditStore::DesktopExternalEditStore(std::shared_ptr<const SyncCoreBridge> bridge)
    : m_bridge(std::move(bridge)) {}

void DesktopExternalEditStore::upsert(const ExternalEditSession& session) const {
    m_bridge->externalEditUpsertSession(session.toJson());
}

void DesktopExternalEditStore::recordUpload(const ExternalEditUploadRecord& record) const {
    m_bridge->externalEditRecordUpload(record);
}

void DesktopExternalEditStore::recordConflict(const ExternalEditConflictRecord& record) const {
    m_bridge->externalEditRecordConflict(record);
}

void DesktopExternalEditStore::scheduleCleanup(const ExternalEditCleanupRecord& record) const {
    m_bridge->externalEditScheduleCleanup(record);
}

QList<ExternalEditSession> DesktopExternalEditStore::recoverable() const {
    QList<ExternalEditSession> sessions;
    for (const QJsonObject& item : m_bridge->externalEditListRecoverable()) {
        sessions.append(ExternalEditSession::fromJson(item));
    }
    return sessions;
}

// Worked out from the database path each time rather than stored: a database at
// /data/pelmar/index.db gives /data/pelmar/external_edit_cache.
QString DesktopExternalEditStore::cacheRoot() const {
    return QFileInfo(m_bridge->databasePath()).absolutePath() + QStringLiteral("/external_edit_cache");
}

}  // namespace pelmar

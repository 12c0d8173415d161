// Where external edits are recorded: the sessions, their uploads, conflicts and cache removals, each
// one synchronous call into the sync core library. The library keeps the records in the sync index,
// reports the edits that can be taken up again and removes scheduled cache folders when they are due.
#pragma once

#include <QList>
#include <QString>
#include <memory>

#include "sync/external_edit_session.h"
#include "bridge/sync_core_bridge.h"

namespace pelmar {

class DesktopExternalEditStore {
  public:
    explicit DesktopExternalEditStore(std::shared_ptr<const SyncCoreBridge> bridge);

    void upsert(const ExternalEditSession& session) const;
    void recordUpload(const ExternalEditUploadRecord& record) const;
    void recordConflict(const ExternalEditConflictRecord& record) const;
    void scheduleCleanup(const ExternalEditCleanupRecord& record) const;
    // The edits the library still holds as recoverable, newest first.
    QList<ExternalEditSession> recoverable() const;

    // "<support folder>/external_edit_cache": the one folder whose contents the library removes, in
    // the support folder that holds its index.
    QString cacheRoot() const;

  private:
    std::shared_ptr<const SyncCoreBridge> m_bridge;
};

}  // namespace pelmar

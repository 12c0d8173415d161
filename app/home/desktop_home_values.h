// The values the home window derives from its roots, recent files and shared folders, apart from the
// widgets that show them.
#pragma once

#include <QDateTime>
#include <QList>
#include <QSet>
#include <QString>

#include "home/desktop_recent_file_store.h"
#include "api/shared_folder.h"
#include "bridge/sync_core_records.h"

namespace pelmar {

// "1023 B", "1.5 KB" ... "TB"; beyond 1024 TB the value stays in TB.
QString formatBytes(qint64 bytes);

// `justNow` within a minute of `now` (or in the future), the time of day on the same day, else
// month/day.
QString shortDate(const QDateTime& time, const QString& justNow,
                  const QDateTime& now = QDateTime::currentDateTime());

// The stand-in root of a remembered folder that the sync core cannot register: its id is stable for
// the normalized path while the program runs.
SyncRootInfo rememberedRoot(const QString& path);

// Whether the path lies strictly inside the root's folder.
bool pathBelongsToRoot(const QString& path, const SyncRootInfo& root);

// The last non-empty segment of the path, "\" read as "/"; the whole path when there is none.
QString entityName(const QString& path);

// The shared folders that another device provides, once per folder id: a later entry's data at the
// earlier entry's place.
QList<SharedFolder> remoteSharedFolders(const QSet<QString>& localRootIds,
                                        const QList<SharedFolder>& sharedFolders);

// One recent file as the dashboard shows it.
struct RecentLocalFile {
    SyncRootInfo root;
    QString path;
    QDateTime modified;
    qint64 size = 0;

    QString name() const { return entityName(path); }
    // The root's label, followed by the folders between the root and the file.
    QString location() const;
};

// The records that still exist as files inside one of the roots (the deepest root wins), in
// record order. Reads the file system.
QList<RecentLocalFile> recentLocalFiles(const QList<DesktopRecentFileRecord>& records,
                                        QList<SyncRootInfo> roots);

}  // namespace pelmar

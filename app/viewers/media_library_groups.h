// How the remote photo library arranges its photos and videos: which entries it shows, in which
// order, and under which group headers (year, month, day, album, or all favourites in one group).
#pragma once

#include <QList>
#include <QString>

#include "bridge/remote_entry.h"
#include "viewers/media_library.h"

namespace pelmar {

class MediaLibraryStore;

// The grid's grouping, in the order its selector shows them.
enum class MediaGroupMode { year, month, day, album, favorites };

struct MediaLibraryGroup {
    QString name;  // a literal of the tables or a date text ("2024년 03월")
    QList<MediaLibraryItem> items;

    // The name, two blanks and the number of items: "2024년 03월  12".
    QString header() const;
};

// The photos and videos among `entries`, with their favourite flag and stored capture date, only
// favourites in that mode, filtered by `search` (trimmed, any case, in the name or the album) and
// sorted by effective date, newest first.
QList<MediaLibraryItem> mediaLibraryItems(const QList<RemoteEntry>& entries, const MediaLibraryStore& store,
                                          const QString& deviceId, const QString& rootId,
                                          MediaGroupMode mode, const QString& search);

// The group an item falls into; items dated 1970 (no date at all) go under "날짜 정보 없음".
QString mediaGroupName(const MediaLibraryItem& item, MediaGroupMode mode);

// Sorted items in groups, each group where its first item is; items keep their order inside.
QList<MediaLibraryGroup> groupMediaItems(const QList<MediaLibraryItem>& items, MediaGroupMode mode);

}  // namespace pelmar

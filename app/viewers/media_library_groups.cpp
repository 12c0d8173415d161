/*
 * Turns remote entries into the photo grid's content. mediaLibraryItems keeps the photos and
 * videos, and attaches to each its favourite flag and stored capture date from the store. It then
 * filters by mode and search text and sorts the items newest first. groupMediaItems cuts that
 * sorted list into named groups using mediaGroupName. Store keys are built from the device and
 * root identifiers, so the same identifiers must be passed that the store's keys were made with.
 */
#include "viewers/media_library_groups.h"

#include <QHash>
#include <algorithm>

#include "viewers/media_library_store.h"

namespace pelmar {

QString MediaLibraryGroup::header() const {
    return name + QStringLiteral("  ") + QString::number(items.size());
}

QList<MediaLibraryItem> mediaLibraryItems(const QList<RemoteEntry>& entries, const MediaLibraryStore& store,
                                          const QString& deviceId, const QString& rootId,
                                          MediaGroupMode mode, const QString& search) {
    // The needle is trimmed and lowered once, so a search of "  Beach " matches a name "beach.jpg"
    // or an album containing "beach". An empty or all-blank search keeps every item.
    const QString needle = search.trimmed().toLower();
    QList<MediaLibraryItem> items;
    for (const RemoteEntry& entry : entries) {
        if (entry.previewAction != RemotePreviewAction::photo &&
            entry.previewAction != RemotePreviewAction::video) {
            continue;
        }
        MediaLibraryItem item;
        item.entry = entry;
        const QString key = item.favoriteKey(deviceId, rootId);
        item.favorite = store.isFavorite(key);
        item.capturedAt = store.capturedAt(key);
        if (mode == MediaGroupMode::favorites && !item.favorite) {
            continue;
        }
        if (!needle.isEmpty() && !entry.name.toLower().contains(needle) &&
            !item.album().toLower().contains(needle)) {
            continue;
        }
        items.append(std::move(item));
    }
    // Each date once, not once per comparison.
    QList<std::pair<QDateTime, qsizetype>> order;
    order.reserve(items.size());
    for (qsizetype i = 0; i < items.size(); ++i) {
        order.append({items[i].effectiveDate(), i});
    }
    // Descending on the cached dates. stable_sort keeps items with equal dates in the order the
    // entries came in.
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    QList<MediaLibraryItem> sorted;
    sorted.reserve(items.size());
    for (const auto& [date, index] : order) {
        sorted.append(items[index]);
    }
    return sorted;
}

QString mediaGroupName(const MediaLibraryItem& item, MediaGroupMode mode) {
    if (mode == MediaGroupMode::album) {
        return item.album();
    }
    if (mode == MediaGroupMode::favorites) {
        return QStringLiteral("즐겨찾기");
    }
    const QDate date = item.effectiveDate().date();
    // An effective date in 1970 is taken as no date, so it is tested before any date text is
    // built.
    if (date.year() == 1970) {
        return QStringLiteral("날짜 정보 없음");
    }
    // Month and day are padded to two digits, so 5 March 2024 gives "03" and, in day mode,
    // "2024.03.05". Album and favourites returned above, so the default branch is reached only in
    // day mode.
    const QString month = QStringLiteral("%1").arg(date.month(), 2, 10, QLatin1Char('0'));
    switch (mode) {
        case MediaGroupMode::year:
            return QStringLiteral("%1년").arg(date.year());
        case MediaGroupMode::month:
            return QStringLiteral("%1년 %2월").arg(date.year()).arg(month);
        default:
            return QStringLiteral("%1.%2.%3").arg(date.year()).arg(month).arg(date.day(), 2, 10, QLatin1Char('0'));
    }
}

QList<MediaLibraryGroup> groupMediaItems(const QList<MediaLibraryItem>& items, MediaGroupMode mode) {
    QList<MediaLibraryGroup> groups;
    // Maps a group name to its index in `groups`, so an item joins its group in one lookup. If a
    // name comes back after other groups, its items still go to that name's first group rather
    // than starting a new one.
    QHash<QString, qsizetype> positions;
    for (const MediaLibraryItem& item : items) {
        const QString name = mediaGroupName(item, mode);
        auto found = positions.constFind(name);
        if (found == positions.constEnd()) {
            found = positions.insert(name, groups.size());
            groups.append(MediaLibraryGroup{name, {}});
        }
        groups[*found].items.append(item);
    }
    return groups;
}

}  // namespace pelmar

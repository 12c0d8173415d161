/*
 * Flattens the grouped library into one list model. setGroups lays out each group as a header row
 * followed by one row per item, and records which row holds each item key. data serves the text
 * and roles the view paints from. touch lets callers repaint a single tile found by its key.
 */
#include "viewers/media_library_model.h"

#include "l10n/app_strings.h"

namespace pelmar {

void MediaLibraryModel::setGroups(const QList<MediaLibraryGroup>& groups, const QString& deviceId,
                                  const QString& rootId) {
    beginResetModel();
    m_rows.clear();
    m_rowOfKey.clear();
    for (const MediaLibraryGroup& group : groups) {
        m_rows.append(Row{group, std::nullopt, {}});
        for (const MediaLibraryItem& item : group.items) {
            const QString key = item.favoriteKey(deviceId, rootId);
            // The index is taken before the append, so it is the tile's own row. A key met twice
            // ends up pointing at its last row.
            m_rowOfKey.insert(key, int(m_rows.size()));
            m_rows.append(Row{std::nullopt, item, key});
        }
    }
    endResetModel();
}

int MediaLibraryModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant MediaLibraryModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= m_rows.size()) {
        return {};
    }
    const Row& row = m_rows[index.row()];
    switch (role) {
        case Qt::DisplayRole:
            if (row.header) {
                // The header text is the group name passed through the current strings' literal
                // lookup, then two blanks and the item count.
                return AppStrings::current().literal(row.header->name) + QStringLiteral("  ") +
                       QString::number(row.header->items.size());
            }
            return row.item->entry.name;
        case headerRole:
            return bool(row.header);
        case keyRole:
            return row.key;
        default:
            return {};
    }
}

void MediaLibraryModel::touch(const QString& key) {
    const int found = rowOfKey(key);
    if (found >= 0) {
        const QModelIndex at = index(found);
        emit dataChanged(at, at);
    }
}

}  // namespace pelmar

// The rows of the remote photo grid's view: per group a header row, then its tiles. The view lays
// headers out across the whole width and tiles as squares, and paints only the rows in sight, so only
// visible tiles ask for their thumbnails.
#pragma once

#include <QAbstractListModel>
#include <QHash>
#include <QList>
#include <optional>

#include "viewers/media_library_groups.h"

namespace pelmar {

class MediaLibraryModel : public QAbstractListModel {
    Q_OBJECT

  public:
    enum Role { headerRole = Qt::UserRole + 1, keyRole };

    struct Row {
        std::optional<MediaLibraryGroup> header;  // set on header rows (its items included)
        std::optional<MediaLibraryItem> item;     // set on tile rows
        QString key;                              // the item's key on tile rows
    };

    explicit MediaLibraryModel(QObject* parent = nullptr) : QAbstractListModel(parent) {}

    // Replaces all rows; keys are built with the device and root.
    void setGroups(const QList<MediaLibraryGroup>& groups, const QString& deviceId, const QString& rootId);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

    const Row& row(int index) const { return m_rows[index]; }
    // The tile row of an item key, or -1.
    int rowOfKey(const QString& key) const { return m_rowOfKey.value(key, -1); }
    // Repaints the tile of `key`.
    void touch(const QString& key);

  private:
    QList<Row> m_rows;
    QHash<QString, int> m_rowOfKey;
};

}  // namespace pelmar

// The entries of one folder of this PC as the directory view shows them.
#pragma once

#include <QDateTime>
#include <QList>
#include <QString>

namespace pelmar {

struct LocalEntry {
    QString path;  // absolute, "/" separated, as on disk
    QString name;
    bool directory = false;  // a link is never a directory here: it is listed, not followed
    bool link = false;
    qint64 size = 0;
    QDateTime modified;

    bool operator==(const LocalEntry&) const = default;
};

// Folders first, then files, each by lower-cased name (exact name breaking ties); the
// application's own folders are left out. Throws `std::runtime_error` when the folder cannot be read.
QList<LocalEntry> listLocalDirectory(const QString& directory);

}  // namespace pelmar

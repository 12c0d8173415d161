/*
 * Lists one folder of this PC for the directory view, hidden and system entries included and the
 * application's own names skipped, ordered as the header describes.
 */
#include "home/desktop_local_entries.h"

#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <stdexcept>

#include "home/desktop_recent_file_store.h"

namespace pelmar {

QList<LocalEntry> listLocalDirectory(const QString& directory) {
    QDir dir(directory);
    if (!dir.exists()) {
        // A missing folder throws instead of giving an empty list, so callers can tell it from an
        // empty folder.
        throw std::runtime_error(("The folder does not exist: " + directory).toStdString());
    }
    const QFileInfoList infos = dir.entryInfoList(
        QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::NoSort);
    QList<LocalEntry> entries;
    for (const QFileInfo& info : infos) {
        if (isPelmarInternalPath(info.fileName())) {
            continue;
        }
        LocalEntry entry;
        entry.path = info.absoluteFilePath();
        entry.name = info.fileName();
        entry.link = info.isSymLink();
        // A link to a folder is flagged as a link with size 0, never as a directory, so it is not
        // entered.
        entry.directory = info.isDir() && !entry.link;
        entry.size = entry.directory || entry.link ? 0 : info.size();
        entry.modified = info.lastModified();
        entries.append(std::move(entry));
    }
    std::sort(entries.begin(), entries.end(), [](const LocalEntry& a, const LocalEntry& b) {
        if (a.directory != b.directory) {
            return a.directory;
        }
        const int order = a.name.toLower().compare(b.name.toLower());
        // Names equal when lower-cased fall back to a case-sensitive compare, so "Readme" and
        // "README" keep a fixed order.
        return order != 0 ? order < 0 : a.name < b.name;
    });
    return entries;
}

}  // namespace pelmar

#include "home/desktop_home_values.h"

#include <QFileInfo>
#include <QMap>
#include <algorithm>
#include <cmath>

#include "session/desktop_session_controller.h"

namespace pelmar {
namespace {

QString normalized(const QString& path) {
    return DesktopSessionController::normalizedDesktopPath(path);
}

// Only backslashes change; letter case and trailing slashes are kept as given.
QString slashed(QString path) {
    return path.replace(QLatin1Char('\\'), QLatin1Char('/'));
}

}  // namespace

// Divides by 1024 until the value is below 1024 or the unit is TB; bytes are shown whole, larger
// units with one decimal. Example: 1536 is divided once to 1.5, giving "1.5 KB".
QString formatBytes(qint64 bytes) {
    static const char* const kUnits[] = {"B", "KB", "MB", "GB", "TB"};
    double value = static_cast<double>(bytes);
    int unit = 0;
    while (value >= 1024 && unit < 4) {
        value /= 1024;
        ++unit;
    }
    return QStringLiteral("%1 %2").arg(value, 0, 'f', unit == 0 ? 0 : 1).arg(QLatin1String(kUnits[unit]));
}

QString shortDate(const QDateTime& time, const QString& justNow, const QDateTime& now) {
    const QDateTime local = time.toLocalTime();
    const QDateTime current = now.toLocalTime();
    // A time after now gives a negative difference, so it also counts as just now.
    if (local.msecsTo(current) < 60'000) {
        return justNow;
    }
    if (local.date() == current.date()) {
        return local.toString(QStringLiteral("HH:mm"));
    }
    // Month and day are written without zero padding.
    return QStringLiteral("%1/%2").arg(local.date().month()).arg(local.date().day());
}

// The path is kept exactly as given and only the id uses the normalized form, so two spellings
// that normalize alike get the same id.
SyncRootInfo rememberedRoot(const QString& path) {
    SyncRootInfo root;
    // qHash is seeded per process, which is all an id that lives while the program runs needs.
    root.id = QStringLiteral("remembered-%1").arg(qHash(normalized(path)));
    root.path = path;
    root.enabled = true;
    return root;
}

bool pathBelongsToRoot(const QString& path, const SyncRootInfo& root) {
    const QString base = normalized(root.path);
    // The trailing slash makes the root folder itself fail, and also a sibling sharing the root's
    // name as a prefix, such as /data/photos2 for root /data/photos.
    const QString prefix = base.endsWith(QLatin1Char('/')) ? base : base + QLatin1Char('/');
    return normalized(path).startsWith(prefix);
}

QString entityName(const QString& path) {
    const QStringList parts = slashed(path).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    return parts.isEmpty() ? path : parts.last();
}

QList<SharedFolder> remoteSharedFolders(const QSet<QString>& localRootIds,
                                        const QList<SharedFolder>& sharedFolders) {
    QList<SharedFolder> kept;
    // Maps each folder id to its index in kept, so a duplicate overwrites its earlier slot in
    // place: entries A1, B, A2 give A2, B.
    QMap<QString, qsizetype> positions;
    for (const SharedFolder& folder : sharedFolders) {
        if (localRootIds.contains(folder.folderPublicId)) {
            continue;
        }
        const auto found = positions.constFind(folder.folderPublicId);
        if (found != positions.constEnd()) {
            kept[*found] = folder;
        } else {
            positions.insert(folder.folderPublicId, kept.size());
            kept.append(folder);
        }
    }
    return kept;
}

QString RecentLocalFile::location() const {
    const QString rootPath = slashed(root.path);
    const QString filePath = slashed(path);
    // A file outside the root's path falls back to its bare name, which yields only the root
    // label. Example: root C:/Data and file C:/Data/a/b/x.txt leave a/b/x.txt, split into a, b,
    // x.txt, giving "<label>/a/b".
    QString remainder = filePath.startsWith(rootPath) ? filePath.mid(rootPath.size()) : name();
    if (remainder.startsWith(QLatin1Char('/'))) {
        remainder = remainder.mid(1);
    }
    const QStringList parts = remainder.split(QLatin1Char('/'));
    if (parts.size() < 2) {
        return root.label();
    }
    return root.label() + QLatin1Char('/') + parts.mid(0, parts.size() - 1).join(QLatin1Char('/'));
}

QList<RecentLocalFile> recentLocalFiles(const QList<DesktopRecentFileRecord>& records,
                                        QList<SyncRootInfo> roots) {
    // The most specific root first, so a file of a nested root belongs to that root.
    std::stable_sort(roots.begin(), roots.end(),
                     [](const auto& a, const auto& b) { return a.path.size() > b.path.size(); });
    QList<RecentLocalFile> files;
    for (const DesktopRecentFileRecord& record : records) {
        if (isPelmarInternalPath(record.path)) {
            continue;
        }
        const auto root = std::find_if(roots.begin(), roots.end(), [&](const SyncRootInfo& r) {
            return pathBelongsToRoot(record.path, r);
        });
        if (root == roots.end()) {
            continue;
        }
        // Records whose file was removed or became a folder are dropped; time and size are read
        // from disk now, not taken from the record.
        const QFileInfo info(record.path);
        if (!info.exists() || !info.isFile()) {
            continue;
        }
        files.append({*root, record.path, info.lastModified(), info.size()});
    }
    return files;
}

}  // namespace pelmar

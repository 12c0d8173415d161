/*
 * Keeps a list of recently opened local files as a JSON array of `path` and `openedAtMs` objects.
 * `load` reads that file leniently: if it is missing or cannot be read, the result is no records
 * rather than an error. `record` and `renamed` edit the list only through `change`, which holds a
 * lock file across the steps of reading, editing, trimming to `kMaximumRecords` and writing. Other
 * windows and processes that write the same file therefore see each other's changes. The new text
 * replaces the file only once it is complete. Paths inside the application's own working folders
 * are never added.
 */
#include "home/desktop_recent_file_store.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLockFile>
#include <QSaveFile>
#include <QSet>
#include <algorithm>
#include <stdexcept>

#include "session/desktop_session_controller.h"

namespace pelmar {
namespace {

// Thrown by `parse` when an element is the wrong shape; `load` turns it into an empty list, so one
// such element hides every record.
struct UnreadableList {};

QString normalized(const QString& path) {
    return DesktopSessionController::normalizedDesktopPath(path);
}

// The records of the file's text in file order; throws `UnreadableList` when an element is of the
// wrong shape, which makes the whole list unreadable.
QList<DesktopRecentFileRecord> parse(const QByteArray& text) {
    // Invalid JSON, or a top-level value that is not an array, returns no records without
    // throwing; `load` treats both cases the same.
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError || !document.isArray()) {
        return {};
    }
    QList<DesktopRecentFileRecord> records;
    // Holds normalized paths, so two spellings of the same file count as one and only the first in
    // file order is kept, whatever its time.
    QSet<QString> seen;
    for (const QJsonValue& element : document.array()) {
        if (!element.isObject()) {
            continue;
        }
        const QJsonObject object = element.toObject();
        const QJsonValue path = object.value(QStringLiteral("path"));
        const QJsonValue opened = object.value(QStringLiteral("openedAtMs"));
        // A missing or null field is allowed and skips the element. A field of another type, such
        // as a number for `path`, throws and makes the whole list unreadable.
        if (!(path.isString() || path.isNull() || path.isUndefined())) {
            throw UnreadableList();
        }
        if (!(opened.isDouble() || opened.isNull() || opened.isUndefined())) {
            throw UnreadableList();
        }
        // This skips a record when its path is empty or only spaces, or when it has no time.
        if (!path.isString() || path.toString().trimmed().isEmpty() || !opened.isDouble()) {
            continue;
        }
        const double milliseconds = opened.toDouble();
        // Beyond what a date can hold the list is not one this program wrote.
        if (!(milliseconds > -8.64e15 && milliseconds < 8.64e15)) {
            throw UnreadableList();
        }
        const QString text = path.toString();
        // Internal paths are dropped here as well as in `record`, so a file written elsewhere
        // cannot bring them back.
        if (isPelmarInternalPath(text) || seen.contains(normalized(text))) {
            continue;
        }
        seen.insert(normalized(text));
        records.append({text, QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(milliseconds))});
    }
    return records;
}

}  // namespace

// Backslashes become slashes first, so "C:\\x\\.pelmar-trash\\a" splits into "C:", "x",
// ".pelmar-trash" and "a", and the third segment matches. Matching is on whole segments, so
// "my.pelmar" does not count.
bool isPelmarInternalPath(const QString& path) {
    QString slashed = path;
    slashed.replace(QLatin1Char('\\'), QLatin1Char('/'));
    for (const QString& segment : slashed.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        const QString lower = segment.toLower();
        if (lower == QLatin1String(".pelmar") || lower.startsWith(QLatin1String(".pelmar-")) ||
            lower == QLatin1String("pelmar-history")) {
            return true;
        }
    }
    return false;
}

DesktopRecentFileStore::DesktopRecentFileStore(std::function<QString()> supportFolder)
    : m_supportFolder(std::move(supportFolder)) {}

QString DesktopRecentFileStore::filePath() const {
    // The folder callback is asked again on every call, so a change of support folder applies at
    // once. An empty answer throws instead of resolving to a path under the working folder.
    const QString folder = m_supportFolder();
    if (folder.isEmpty()) {
        throw std::runtime_error("The application support folder is not known.");
    }
    return QDir(folder).filePath(kFileName);
}

QList<DesktopRecentFileRecord> DesktopRecentFileStore::load() const {
    QFile file(filePath());
    // A missing file or one that cannot be opened reads as empty instead of throwing.
    if (!file.exists() || !file.open(QIODevice::ReadOnly)) {
        return {};
    }
    QList<DesktopRecentFileRecord> records;
    try {
        records = parse(file.readAll());
    } catch (const UnreadableList&) {
        return {};
    }
    // The sort is stable, so records with equal times keep their file order. The newest comes
    // first, and trimming then keeps the 100 newest.
    std::stable_sort(records.begin(), records.end(),
                     [](const auto& a, const auto& b) { return a.openedAt > b.openedAt; });
    if (records.size() > kMaximumRecords) {
        records.resize(kMaximumRecords);
    }
    return records;
}

void DesktopRecentFileStore::record(const QString& path) const {
    // Internal paths are ignored without taking the lock or touching the file.
    if (isPelmarInternalPath(path)) {
        return;
    }
    change([&](QList<DesktopRecentFileRecord>& records) {
        const QString key = normalized(path);
        // This removes every earlier record of the same normalized path, so re-opening a file
        // moves it to the top instead of adding a second row.
        records.removeIf([&](const DesktopRecentFileRecord& loaded) { return normalized(loaded.path) == key; });
        // Prepending puts the record first even before `change` trims. With 100 stored records and
        // a new path, 101 are kept in memory and `change` drops the oldest.
        records.prepend({path, QDateTime::currentDateTime()});
    });
}

void DesktopRecentFileStore::renamed(const QString& from, const QString& to) const {
    const QString old = normalized(from);
    // Appending the slash keeps "/a/bc" from matching a rename of "/a/b"; only "/a/b" itself and
    // paths under "/a/b/" match.
    const QString inside = old + QLatin1Char('/');
    bool touched = false;
    // This first pass reads without the lock. It only decides whether a write is needed; `change`
    // loads the list again under the lock and edits that copy.
    QList<DesktopRecentFileRecord> current = load();
    for (const DesktopRecentFileRecord& record : current) {
        const QString key = normalized(record.path);
        touched = touched || key == old || key.startsWith(inside);
    }
    if (!touched) {
        return;  // nothing to write
    }
    change([&](QList<DesktopRecentFileRecord>& records) {
        for (DesktopRecentFileRecord& record : records) {
            const QString key = normalized(record.path);
            if (key == old) {
                record.path = to;
            } else if (key.startsWith(inside)) {
                // The rest is taken from the normalized key. For example, with from "/a/b", to
                // "/x" and a record "/a/b/c/d.txt", `mid` gives "c/d.txt" and the new path is
                // "/x/c/d.txt". The record keeps its time.
                record.path = QDir(to).filePath(key.mid(inside.size()));
            }
        }
    });
}

void DesktopRecentFileStore::change(const std::function<void(QList<DesktopRecentFileRecord>&)>& edit) const {
    const QString target = filePath();
    // The support folder may not exist yet on first use; the lock file and the list file both need
    // it.
    if (!QDir().mkpath(QFileInfo(target).absolutePath())) {
        throw std::runtime_error("The folder of the recent files cannot be created.");
    }
    // Read, change and write as one step for every writer of this file.
    QLockFile lock(target + QStringLiteral(".lock"));
    // A lock file older than 10 seconds counts as stale and can be taken over, so a writer that
    // crashed does not block the others for good.
    lock.setStaleLockTime(10'000);
    // `lock()` waits for as long as another writer holds the lock. A false result means the lock
    // could not be taken at all.
    if (!lock.lock()) {
        throw std::runtime_error("The recent files are locked by another writer.");
    }
    // The list is loaded again inside the lock, so an edit made by another writer between this
    // call's start and the lock is kept.
    QList<DesktopRecentFileRecord> records = load();
    edit(records);
    // This trims after the edit, so both `record` and `renamed` write at most `kMaximumRecords`.
    if (records.size() > kMaximumRecords) {
        records.resize(kMaximumRecords);
    }
    QJsonArray array;
    for (const DesktopRecentFileRecord& record : records) {
        // Times are written as milliseconds since the epoch, the form that `parse` reads back into
        // a QDateTime.
        array.append(QJsonObject{{QStringLiteral("path"), record.path},
                                 {QStringLiteral("openedAtMs"), record.openedAt.toMSecsSinceEpoch()}});
    }
    // The old list stays whole until the new one has replaced it in one rename.
    QSaveFile file(target);
    if (!file.open(QIODevice::WriteOnly)) {
        throw std::runtime_error(("The recent files cannot be written: " + file.errorString()).toStdString());
    }
    file.write(QJsonDocument(array).toJson(QJsonDocument::Compact));
    // `commit` is the step that replaces the target. On failure the old list is left in place and
    // the lock is released as `lock` goes out of scope.
    if (!file.commit()) {
        throw std::runtime_error(("The recent files cannot be written: " + file.errorString()).toStdString());
    }
}

}  // namespace pelmar

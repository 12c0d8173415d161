/*
 * Copies and uploads what a drop brings and stages what a drag takes out. A local drop lands in
 * its directory through a hidden temporary sibling that is renamed in under the first free
 * numbered name, so a partly written file never appears under its final name and nothing existing
 * is replaced. Uploads send each regular file with its modification time through
 * RemoteFileTransfers, a dropped folder file by file below a folder of its name. Remote entries
 * for a drag are downloaded into a fresh staging folder in the temporary folder, each path checked
 * to stay inside it, and removeOldDragStaging deletes such folders once a day old.
 */
#include "home/native_file_transfer.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QTemporaryFile>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>

#include "engine/support/paths.h"

namespace pelmar {
namespace {

namespace fs = std::filesystem;

// One row of the extension table: the lower-case extensions it covers and the format they map to.
struct Kind {
    QStringList extensions;
    VirtualFileFormat format;
};

// Each extension appears in one row only, and the row order is the order knownFileMimeTypes
// reports and firstFileFormat searches.
const QList<Kind>& kinds() {
    static const QList<Kind> table = {
        {{"jpg", "jpeg"}, {"JFIF", {"public.jpeg"}, "image/jpeg"}},
        {{"png"}, {"PNG", {"public.png"}, "image/png"}},
        {{"gif"}, {"GIF", {"com.compuserve.gif"}, "image/gif"}},
        {{"webp"}, {"", {"org.webmproject.webp"}, "image/webp"}},
        {{"heic"}, {"", {"public.heic"}, "image/heic"}},
        {{"heif"}, {"", {"public.heif"}, "image/heif"}},
        {{"mp4"}, {"", {"public.mpeg-4"}, "video/mp4"}},
        {{"mov"}, {"", {"com.apple.quicktime-movie"}, "video/quicktime"}},
        {{"mkv"}, {"", {"org.matroska.mkv"}, "video/x-matroska"}},
        {{"avi"}, {"", {"public.avi"}, "video/x-msvideo"}},
        {{"webm"}, {"", {"org.webmproject.webm"}, "video/webm"}},
        {{"mp3"}, {"", {"public.mp3"}, "audio/mpeg"}},
        {{"m4a"}, {"", {"public.mpeg-4-audio"}, "audio/mp4"}},
        {{"aac"}, {"", {"public.aac-audio"}, "audio/aac"}},
        {{"wav"}, {"", {"public.wav"}, "audio/wav"}},
        {{"flac"}, {"", {"org.xiph.flac"}, "audio/flac"}},
        {{"pdf"}, {"", {"com.adobe.pdf"}, "application/pdf"}},
        {{"doc"}, {"", {"com.microsoft.word.doc"}, "application/msword"}},
        {{"docx"},
         {"",
          {"org.openxmlformats.wordprocessingml.document"},
          "application/vnd.openxmlformats-officedocument.wordprocessingml.document"}},
        {{"xls"}, {"", {"com.microsoft.excel.xls"}, "application/vnd.ms-excel"}},
        {{"xlsx"},
         {"",
          {"org.openxmlformats.spreadsheetml.sheet"},
          "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"}},
        {{"ppt"}, {"", {"com.microsoft.powerpoint.ppt"}, "application/vnd.ms-powerpoint"}},
        {{"pptx"},
         {"",
          {"org.openxmlformats.presentationml.presentation"},
          "application/vnd.openxmlformats-officedocument.presentationml.presentation"}},
        {{"csv"}, {"", {"public.comma-separated-values-text"}, "text/csv"}},
        {{"txt", "log"}, {"", {"public.utf8-plain-text", "public.plain-text"}, "text/plain"}},
        {{"json"}, {"", {"public.json"}, "application/json"}},
        {{"zip"}, {"", {"public.zip-archive"}, "application/zip"}},
        {{"rar"}, {"", {"com.rarlab.rar"}, "application/x-rar-compressed"}},
        {{"7z"}, {"", {"org.7-zip.7-zip-archive"}, "application/x-7z-compressed"}},
        {{"apk"}, {"", {"com.android.package-archive"}, "application/vnd.android.package-archive"}},
        {{"exe"}, {"", {"com.microsoft.windows-executable"}, "application/x-msdownload"}},
    };
    return table;
}

// Turns Windows separators into slashes so "a\\b" and "a/b" split alike.
QString slashed(QString path) {
    return path.replace(QLatin1Char('\\'), QLatin1Char('/'));
}

fs::path toPath(const QString& path) {
    return fs::path(path.toStdString());
}

// What lies at a path, links not followed.
enum class Kindof { missing, file, folder, link, other };
// Uses lstat, so a link is reported as a link even when it points to a file or folder, and any
// lstat failure, not only absence, counts as missing.
Kindof kindAt(const QString& path) {
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0) {
        return Kindof::missing;
    }
    if (S_ISLNK(info.st_mode)) {
        return Kindof::link;
    }
    if (S_ISDIR(info.st_mode)) {
        return Kindof::folder;
    }
    return S_ISREG(info.st_mode) ? Kindof::file : Kindof::other;
}

// Builds the message from errno, so it must be called before anything else can change errno.
[[noreturn]] void failWithErrno(const QString& what) {
    throw DropError(
        (what + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno))).toStdString());
}

// Moves a complete file or folder in under the first free numbered form of `name`: the rename
// refuses to replace anything, so two drops racing for one name end under two names.
QString moveInUnderFreeName(const QString& staged, const QString& directory, const QString& name) {
    for (int n = 0;; ++n) {
        const QString candidate = QDir(directory).filePath(numberedName(name, n));
        if (::renameat2(AT_FDCWD, QFile::encodeName(staged).constData(), AT_FDCWD,
                        QFile::encodeName(candidate).constData(), RENAME_NOREPLACE) == 0) {
            return candidate;
        }
        // EEXIST and ENOTEMPTY both mean the name is taken, the latter when a non-empty folder
        // blocks a folder rename. Example: "a.jpg" is tried as "a.jpg", then "a (1).jpg", "a
        // (2).jpg". Any other error ends the loop with the system's message.
        if (errno != EEXIST && errno != ENOTEMPTY) {
            failWithErrno(QStringLiteral("Could not place ") + name);
        }
    }
}

// Claims a new folder under the first free numbered form of `name`.
QString createFreeFolder(const QString& directory, const QString& name) {
    for (int n = 0;; ++n) {
        const QString candidate = QDir(directory).filePath(numberedName(name, n));
        // mkdir fails with EEXIST when the name is taken, which makes claiming the folder atomic
        // against other drops.
        if (::mkdir(QFile::encodeName(candidate).constData(), 0777) == 0) {
            return candidate;
        }
        if (errno != EEXIST) {
            failWithErrno(QStringLiteral("Could not create ") + candidate);
        }
    }
}

// A hidden sibling in `directory` that the application's views never list.
QString writeStaged(const QString& directory, const std::function<void(QFile&)>& fill) {
    // The leading dot hides the file, and the XXXXXX part makes the name unique within the
    // directory.
    QTemporaryFile staged(QDir(directory).filePath(QStringLiteral(".pelmar-drop-XXXXXX")));
    // Auto-removal stays on while filling, so a throw from fill or flush deletes the partial file
    // when the QTemporaryFile goes out of scope.
    staged.setAutoRemove(true);
    if (!staged.open()) {
        throw DropError(("Could not write into " + directory + ": " + staged.errorString()).toStdString());
    }
    fill(staged);
    if (!staged.flush()) {
        throw DropError(("Could not write into " + directory + ": " + staged.errorString()).toStdString());
    }
    staged.close();
    // Turned off only after a successful flush, so the complete file outlives this object and can
    // be renamed into place.
    staged.setAutoRemove(false);
    return staged.fileName();
}

QString copyFileUnderFreeName(const QString& source, const QString& directory, const QString& name) {
    QFile input(source);
    if (!input.open(QIODevice::ReadOnly)) {
        throw DropError(("Could not read " + source + ": " + input.errorString()).toStdString());
    }
    const QString staged = writeStaged(directory, [&](QFile& output) {
        QByteArray buffer;
        // Reads in 1 MiB chunks; an empty read means either end of file or an error, which the
        // check after the loop tells apart.
        while (!(buffer = input.read(1 << 20)).isEmpty()) {
            if (output.write(buffer) != buffer.size()) {
                throw DropError(
                    ("Could not write into " + directory + ": " + output.errorString()).toStdString());
            }
        }
        if (input.error() != QFileDevice::NoError) {
            throw DropError(("Could not read " + source + ": " + input.errorString()).toStdString());
        }
    });
    // If placing fails the staged copy is removed before the error goes on, so no hidden file is
    // left behind.
    try {
        const QString placed = moveInUnderFreeName(staged, directory, name);
        // The copy keeps the source's modification time.
        QFile(placed).setFileTime(QFileInfo(source).lastModified(), QFileDevice::FileModificationTime);
        return placed;
    } catch (...) {
        QFile::remove(staged);
        throw;
    }
}

// A new folder for one staging, never one that existed before.
QString createStagingFolder(const QString& temporaryFolder, const char* prefix, const QString& name) {
    // Creates the temporary folder first when it does not exist yet.
    QDir().mkpath(temporaryFolder);
    // Microseconds, never the same twice in this process.
    static std::atomic<qint64> last{0};
    for (;;) {
        const qint64 now = std::chrono::duration_cast<std::chrono::microseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
        qint64 previous = last.load();
        qint64 stamp = 0;
        do {
            // The compare-exchange loop keeps stamps strictly increasing across threads: with now
            // 1000 and previous 1000 the stamp becomes 1001, and a failed exchange reloads
            // previous and tries again.
            stamp = std::max(now, previous + 1);
        } while (!last.compare_exchange_weak(previous, stamp));
        const QString candidate =
            QDir(temporaryFolder)
                .filePath(QLatin1String(prefix) + QString::number(stamp) + QLatin1Char('-') + name);
        // Mode 0700 keeps the staged copies readable only by the current user; EEXIST tries the
        // next stamp.
        if (::mkdir(QFile::encodeName(candidate).constData(), 0700) == 0) {
            return candidate;
        }
        if (errno != EEXIST) {
            failWithErrno(QStringLiteral("Could not create ") + candidate);
        }
    }
}

// The local place of a remote relative path below a staging folder, or a failure when the other
// device's path would leave it.
QString containedDestination(const QString& folder, const QString& relativePath) {
    const QStringList parts = relativePath.split(QLatin1Char('/'));
    // An empty path splits into one empty part, but is refused here with its own message before
    // the per-part check.
    if (relativePath.isEmpty()) {
        throw DropError(("The other device sent an unusable path: " + relativePath).toStdString());
    }
    for (const QString& part : parts) {
        // Every part must be a single name, so "a/../b" and "a//b" are refused before any path is
        // built.
        if (!isSingleComponentName(part)) {
            throw DropError(("The other device sent an unusable path: " + relativePath).toStdString());
        }
    }
    const QString destination = folder + QLatin1Char('/') + parts.join(QLatin1Char('/'));
    // A final containment check, judged by paths::lies_below, of the joined destination against
    // the staging folder.
    if (!paths::lies_below(toPath(folder), toPath(destination))) {
        throw DropError(("The other device sent a path outside its folder: " + relativePath).toStdString());
    }
    return destination;
}

}  // namespace

VirtualFileFormat formatFor(const QString& name) {
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // The extension after the last dot, lower-cased: "IMG.JPG" gives "jpg"; a name without a dot
    // gives an empty extension, which no row holds.
    const QString extension = dot < 0 ? QString() : name.mid(dot + 1).toLower();
    for (const Kind& kind : kinds()) {
        if (kind.extensions.contains(extension)) {
            return kind.format;
        }
    }
    // Unknown names get an empty MIME type, which callers use to add no file contents.
    return {QString(), {QStringLiteral("web:unknown")}, QString()};
}

const QStringList& knownFileMimeTypes() {
    // Built once: the distinct MIME types in table order, so "text/plain", shared by "txt" and
    // "log", appears once.
    static const QStringList types = [] {
        QStringList list;
        for (const Kind& kind : kinds()) {
            if (!list.contains(kind.format.mimeType)) {
                list.append(kind.format.mimeType);
            }
        }
        return list;
    }();
    return types;
}

QString nameOf(const QString& path) {
    // Takes the last non-empty component after normalising slashes: "C:\\dir\\a.txt" gives "a.txt"
    // and "/a/b/" gives "b"; "/" or an empty path throws.
    const QStringList parts = slashed(path).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (parts.isEmpty()) {
        throw DropError(("The path has no name: " + path).toStdString());
    }
    return parts.last();
}

bool isSingleComponentName(const QString& name) {
    // Refuses the empty name, "." and "..", any slash and any NUL character.
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
           !name.contains(QLatin1Char('/')) && !name.contains(QChar(0));
}

QString numberedName(const QString& name, int n) {
    if (n == 0) {
        return name;
    }
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // A dot at position 0 is not an extension: ".bashrc" numbered 2 becomes ".bashrc (2)", while
    // "photo.tar.gz" becomes "photo.tar (2).gz".
    const QString stem = dot > 0 ? name.left(dot) : name;
    const QString extension = dot > 0 ? name.mid(dot) : QString();
    return QStringLiteral("%1 (%2)%3").arg(stem).arg(n).arg(extension);
}

// Strips leading and trailing slashes from each part and drops empty parts: {"/Docs/", "",
// "Trip\\day1"} gives "Docs/Trip/day1".
QString joinRemotePath(const QStringList& parts) {
    QStringList kept;
    for (const QString& part : parts) {
        QString cleaned = slashed(part);
        while (cleaned.startsWith(QLatin1Char('/'))) {
            cleaned.remove(0, 1);
        }
        while (cleaned.endsWith(QLatin1Char('/'))) {
            cleaned.chop(1);
        }
        if (!cleaned.isEmpty()) {
            kept.append(cleaned);
        }
    }
    return kept.join(QLatin1Char('/'));
}

QString copyDroppedPathToDirectory(const QString& path, const QString& directory) {
    const Kindof kind = kindAt(path);
    // Links, special files and missing paths are skipped and an empty string is returned.
    if (kind != Kindof::file && kind != Kindof::folder) {
        return QString();
    }
    const QString name = nameOf(path);
    if (kind == Kindof::file) {
        return copyFileUnderFreeName(path, directory, name);
    }
    // Real paths, case kept: /data/Photos into /data/photos is allowed, and a folder reached again
    // through a link below it is refused.
    std::error_code error;
    // Resolved to real paths so that a directory reached through a link is compared with what it
    // points to.
    const fs::path source = fs::canonical(toPath(path), error);
    const fs::path target = fs::canonical(toPath(directory), error);
    if (error) {
        throw DropError(("Could not read " + directory).toStdString());
    }
    // Refuses a target equal to the source or below it, which would otherwise make the walk copy
    // into the folder it is reading.
    if (paths::lies_below(source, target, paths::Containment::below_or_equal)) {
        throw DropError("A folder cannot be copied into itself.");
    }
    // The copy gets its own freshly created folder, numbered when the name is taken, so it never
    // merges into an existing one.
    const QString created = createFreeFolder(directory, name);
    QDirIterator walk(path, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                      QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        const QString entry = walk.next();
        const QString relative = QDir(path).relativeFilePath(entry);
        const QString destination = QDir(created).filePath(relative);
        // Entries are classified with lstat, so links found during the walk are neither followed
        // nor copied.
        switch (kindAt(entry)) {
            case Kindof::folder:
                if (!QDir().mkpath(destination)) {
                    throw DropError(("Could not create " + destination).toStdString());
                }
                break;
            case Kindof::file: {
                const QString parent = QFileInfo(destination).path();
                QDir().mkpath(parent);
                // Each file goes through the same staged write and rename as a single drop, into a
                // folder this call created.
                copyFileUnderFreeName(entry, parent, QFileInfo(destination).fileName());
                break;
            }
            default:
                break;  // links and special files are not copied
        }
    }
    return created;
}

QString writeDroppedStreamToDirectory(const QString& name, const QByteArray& contents,
                                      const QString& directory) {
    // Falls back to the fixed name when the given name is blank or has no component such as "///";
    // otherwise only its last component is kept, so "a/b.txt" becomes "b.txt".
    QString fileName = QStringLiteral("dropped-file");
    try {
        if (!name.trimmed().isEmpty()) {
            fileName = nameOf(name);
        }
    } catch (const DropError&) {
    }
    const QString staged = writeStaged(directory, [&](QFile& output) {
        if (output.write(contents) != contents.size()) {
            throw DropError(
                ("Could not write into " + directory + ": " + output.errorString()).toStdString());
        }
    });
    try {
        return moveInUnderFreeName(staged, directory, fileName);
    } catch (...) {
        QFile::remove(staged);
        throw;
    }
}

namespace {

QCoro::Task<> uploadFile(RemoteFileTransfers* transfers, QString file, QString deviceId,
                         QString relativeDirectory, QString rootId, QString fileName) {
    // The local modification time in milliseconds since the epoch is sent along with the file.
    const qint64 modified = QFileInfo(file).lastModified().toMSecsSinceEpoch();
    auto uploading = transfers->upload(modified, fileName, file, deviceId, relativeDirectory, rootId);
    co_await std::move(uploading);
}

}  // namespace

QCoro::Task<> uploadDroppedPath(RemoteFileTransfers* transfers, QString deviceId, QString relativeDirectory,
                                QString rootId, QString path) {
    const Kindof kind = kindAt(path);
    // A single file is sent straight into the target directory under its own name.
    if (kind == Kindof::file) {
        auto uploading = uploadFile(transfers, path, deviceId, relativeDirectory, rootId, nameOf(path));
        co_await std::move(uploading);
        co_return;
    }
    // Links, special files and missing paths upload nothing and raise no error.
    if (kind != Kindof::folder) {
        co_return;
    }
    const QString folderName = nameOf(path);
    // All regular files are collected before any upload starts; empty subfolders yield nothing to
    // send.
    QStringList files;
    QDirIterator walk(path, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                      QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        const QString entry = walk.next();
        if (kindAt(entry) == Kindof::file) {
            files.append(entry);
        }
    }
    for (const QString& file : files) {
        const QString relative = QDir(path).relativeFilePath(file);
        const qsizetype slash = relative.lastIndexOf(QLatin1Char('/'));
        const QString sub = slash < 0 ? QString() : relative.left(slash);
        // Example: target "Docs", dropped folder "Trip" and file "day1/a.jpg" give
        // "Docs/Trip/day1"; a file at the folder's top gives "Docs/Trip".
        const QString target = joinRemotePath({relativeDirectory, joinRemotePath({folderName, sub})});
        auto uploading = uploadFile(transfers, file, deviceId, target, rootId, nameOf(file));
        // Files go one at a time, and a failing upload stops the rest by propagating its
        // exception.
        co_await std::move(uploading);
    }
}

QCoro::Task<> uploadDroppedStream(QString name, RemoteFileTransfers* transfers, QString deviceId,
                                  QString relativeDirectory, QString rootId, QByteArray contents) {
    // nameOf throws for a name with no component, before anything is staged.
    const QString fileName = nameOf(name);
    // Its own new folder, so the file is never one that existed or that another drop uses.
    const QString folder = createStagingFolder(QDir::tempPath(), kDropStagingPrefix, fileName);
    const QString file = QDir(folder).filePath(fileName);
    std::exception_ptr failure;
    try {
        QFile output(file);
        // NewOnly refuses to open a file that already exists.
        if (!output.open(QIODevice::WriteOnly | QIODevice::NewOnly) ||
            output.write(contents) != contents.size() || !output.flush()) {
            throw DropError(("Could not stage the dropped file: " + output.errorString()).toStdString());
        }
        output.close();
        auto uploading = uploadFile(transfers, file, deviceId, relativeDirectory, rootId, fileName);
        co_await std::move(uploading);
    } catch (...) {
        failure = std::current_exception();
    }
    // Cleanup runs on success and failure alike, before any failure is rethrown.
    QFile::remove(file);
    QDir().rmdir(folder);
    if (failure) {
        std::rethrow_exception(failure);
    }
}

void removeOldDragStaging(const QString& temporaryFolder) {
    const QDateTime dayAgo = QDateTime::currentDateTime().addDays(-1);
    // Only real folders carrying the drag staging prefix are considered; links are excluded both
    // in the listing and in the loop.
    const QFileInfoList folders = QDir(temporaryFolder)
                                      .entryInfoList({QLatin1String(kDragStagingPrefix) + QLatin1Char('*')},
                                                     QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks);
    for (const QFileInfo& folder : folders) {
        if (!folder.isSymLink() && folder.lastModified() < dayAgo) {
            std::error_code ignored;
            // Removal errors are ignored; a folder left behind is tried again by the next sweep.
            fs::remove_all(toPath(folder.absoluteFilePath()), ignored);
        }
    }
}

QCoro::Task<QString> materializeRemoteEntry(RemoteEntry entry, RemoteFileTransfers* transfers,
                                            QString deviceId, QString rootId, QString temporaryFolder) {
    // The name becomes the single top-level item of the staging folder, so it must be one plain
    // component.
    if (!isSingleComponentName(entry.name)) {
        throw DropError(("The other device sent an unusable name: " + entry.name).toStdString());
    }
    const QString staging = createStagingFolder(temporaryFolder, kDragStagingPrefix, entry.name);
    const QString top = containedDestination(staging, entry.name);
    if (!entry.isDirectory()) {
        auto downloading = transfers->download(entry, deviceId, rootId);
        const QString local = co_await std::move(downloading);
        // The downloaded file is copied to the fresh staging folder, so the copy never meets an
        // existing file there.
        if (!QFile::copy(local, top)) {
            throw DropError(("Could not stage " + entry.name).toStdString());
        }
        co_return top;
    }
    if (!QDir().mkdir(top)) {
        throw DropError(("Could not create " + top).toStdString());
    }
    auto listing = transfers->listEntries(entry.relativePath, deviceId, true, rootId);
    const QList<RemoteEntry> all = co_await std::move(listing);
    // Listed paths below the entry lose this prefix: entry "Trip" and listed "Trip/day1/a.jpg"
    // give "day1/a.jpg" below the top folder; a path without the prefix is used whole.
    const QString prefix = entry.relativePath + QLatin1Char('/');
    // Every path is checked before anything is fetched: one bad entry fails the drag whole.
    QList<std::pair<RemoteEntry, QString>> files;
    for (const RemoteEntry& listed : all) {
        // Folders in the listing are skipped; the folders of staged files are made when each file
        // is copied, so empty folders do not appear.
        if (listed.isDirectory()) {
            continue;
        }
        const QString relative = listed.relativePath.startsWith(prefix)
                                     ? listed.relativePath.mid(prefix.size())
                                     : listed.relativePath;
        files.append({listed, containedDestination(top, relative)});
    }
    // Downloads run one after another, and a failure leaves the staging folder for
    // removeOldDragStaging to clear.
    for (const auto& [listed, destination] : files) {
        auto downloading = transfers->download(listed, deviceId, rootId);
        const QString local = co_await std::move(downloading);
        QDir().mkpath(QFileInfo(destination).path());
        if (!QFile::copy(local, destination)) {
            throw DropError(("Could not stage " + listed.relativePath).toStdString());
        }
    }
    co_return top;
}

}  // namespace pelmar

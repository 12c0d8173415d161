// The file side of dragging entries out of the application and dropping files into it: the names and
// formats a dragged file is offered under, the staging of remote entries on this PC before a drag,
// and copying, writing and uploading what was dropped.
//
// Dropped files never replace anything: every target name is claimed exclusively, taking the next
// free " (n)" name on a clash, and contents are written to a hidden sibling first and moved in under
// the claimed name only once complete.
#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>
#include <stdexcept>

#include "bridge/remote_entry.h"

namespace pelmar {

// The peer service's calls that drags and drops of another device's files use.
class RemoteFileTransfers {
  public:
    virtual ~RemoteFileTransfers() = default;
    // The entries below a folder of the device's root; `path` is "/"-separated, empty for the top.
    virtual QCoro::Task<QList<RemoteEntry>> listEntries(QString path, QString deviceId, bool recursive,
                                                        QString rootId) = 0;
    // Downloads a file and returns the local path of its copy.
    virtual QCoro::Task<QString> download(RemoteEntry entry, QString deviceId, QString rootId) = 0;
    // Ends only once the other device has stored the file.
    virtual QCoro::Task<> upload(qint64 dateTakenMs, QString fileName, QString localPath, QString deviceId,
                                 QString relativeDirectory, QString rootId) = 0;
};

// A failure that people read as it stands.
class DropError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The kind of file a dragged file is announced as; the generic kind has only "web:unknown".
struct VirtualFileFormat {
    QString windowsName;
    QStringList typeIdentifiers;
    QString mimeType;

    bool operator==(const VirtualFileFormat&) const = default;
};
VirtualFileFormat formatFor(const QString& name);
// The MIME types of every known kind, for recognising dropped contents.
const QStringList& knownFileMimeTypes();

// The last non-empty segment, "\" read as "/". Throws `DropError` when there is none.
QString nameOf(const QString& path);
// Whether a name given by another device can be one component of a local path.
bool isSingleComponentName(const QString& name);
// "stem (n).ext" for n >= 1; n = 0 gives the name itself. A leading "." does not start an extension.
QString numberedName(const QString& name, int n);
// Parts joined with "/", each with "\" read as "/" and outer "/" removed; empty parts dropped.
QString joinRemotePath(const QStringList& parts);

// Copies a dropped file or folder into `directory` under a free name and returns the new path;
// a link or a missing path copies nothing and returns an empty text. A folder dropped into itself
// or below itself (compared as real paths, case kept) fails with "A folder cannot be copied into
// itself." before anything is created. Links inside a dropped folder are skipped.
QString copyDroppedPathToDirectory(const QString& path, const QString& directory);
// Writes dropped contents into `directory` under `name` (or "dropped-file") made free, and returns
// the new path.
QString writeDroppedStreamToDirectory(const QString& name, const QByteArray& contents,
                                      const QString& directory);

// Uploads a dropped file, or every file of a dropped folder into "<relativeDirectory>/<folder>/<sub>",
// one after the other; links and missing paths send nothing.
QCoro::Task<> uploadDroppedPath(RemoteFileTransfers* transfers, QString deviceId, QString relativeDirectory,
                                QString rootId, QString path);
// Uploads dropped contents through a temporary file that is removed whatever happens.
QCoro::Task<> uploadDroppedStream(QString name, RemoteFileTransfers* transfers, QString deviceId,
                                  QString relativeDirectory, QString rootId, QByteArray contents);

// The temporary folder where remote entries are staged for drags, and its folders' prefix.
inline constexpr char kDragStagingPrefix[] = "pelmar-drag-";
inline constexpr char kDropStagingPrefix[] = "pelmar-drop-";
// Removes staging folders of earlier drags that are older than a day.
void removeOldDragStaging(const QString& temporaryFolder);
// The local path holding the entry's contents: a downloaded file is copied into a new staging
// folder under its own name; a folder is downloaded whole, its tree kept, into a new staging folder
// named after it. Names and paths from the other device that would leave the staging folder fail
// the whole operation.
QCoro::Task<QString> materializeRemoteEntry(RemoteEntry entry, RemoteFileTransfers* transfers,
                                            QString deviceId, QString rootId, QString temporaryFolder);

}  // namespace pelmar

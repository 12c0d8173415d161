/*
 * Creates a folder with its parents and narrows the last one to access by its owner only.
 */
#include "common/private_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>

namespace pelmar {

bool makePrivateFolder(const QString& path) {
    if (!QDir().mkpath(path)) {
        return false;
    }
    const QByteArray name = QFile::encodeName(path);
    struct stat info {};
    // Because lstat does not follow links, a symbolic link is not a folder and is left alone; mode
    // 0755 becomes 0700.
    if (::lstat(name.constData(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
        (info.st_mode & 077) != 0) {
        ::chmod(name.constData(), info.st_mode & 0700);
    }
    return true;
}

}  // namespace pelmar

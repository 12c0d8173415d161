/*
 * Remembers, for each kind of file dialog, the folder last chosen in QSettings and starts the next
 * dialog of that kind there. dialogStartFolder falls back from the remembered folder to a standard
 * location for the kind, then to home, and checks that each candidate still exists as a directory.
 * rememberDialogChoice stores a folder derived from the chosen path. startDialogInUserFolders ties
 * both to a QFileDialog.
 */
#include "widgets/dialog_folders.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

namespace pelmar {
namespace {

// Each kind has its own key, so picking a folder does not change where open or save dialogs start.
QString settingsKey(DialogFolder kind) {
    switch (kind) {
        case DialogFolder::pickFolder:
            return QStringLiteral("fileDialogs/lastFolderPicked");
        case DialogFolder::openFiles:
            return QStringLiteral("fileDialogs/lastFolderOpened");
        case DialogFolder::saveFile:
            return QStringLiteral("fileDialogs/lastFolderSaved");
    }
    return QString();
}

QString standardFolder(DialogFolder kind) {
    switch (kind) {
        case DialogFolder::pickFolder:
            return QDir::homePath();
        case DialogFolder::openFiles:
            return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
        case DialogFolder::saveFile:
            return QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    }
    return QDir::homePath();
}

// An empty setting counts as no folder before the file system is asked.
bool isFolder(const QString& path) {
    return !path.isEmpty() && QFileInfo(path).isDir();
}

}  // namespace

QString dialogStartFolder(DialogFolder kind) {
    const QString last = QSettings().value(settingsKey(kind)).toString();
    if (isFolder(last)) {
        return last;
    }
    const QString standard = standardFolder(kind);
    return isFolder(standard) ? standard : QDir::homePath();
}

// Examples: opening /home/u/a.txt stores /home/u; picking the folder /home/u/music stores that
// folder; a save path to a not-yet-existing file stores its parent.
void rememberDialogChoice(DialogFolder kind, const QString& chosenPath) {
    if (chosenPath.isEmpty()) {
        return;
    }
    const QFileInfo chosen(chosenPath);
    const QString folder = kind == DialogFolder::pickFolder && chosen.isDir() ? chosen.absoluteFilePath()
                                                                              : chosen.absolutePath();
    QSettings().setValue(settingsKey(kind), folder);
}

void startDialogInUserFolders(QFileDialog* dialog, DialogFolder kind) {
    dialog->setDirectory(dialogStartFolder(kind));
    // Only accepted selections are recorded, and only the first file is used, since multiple
    // selected files share one folder.
    QObject::connect(dialog, &QFileDialog::filesSelected, dialog, [kind](const QStringList& files) {
        if (!files.isEmpty()) {
            rememberDialogChoice(kind, files.first());
        }
    });
}

}  // namespace pelmar

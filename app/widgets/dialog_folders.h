// Where the file dialogs start: in the user's own folders, never in the program's working folder,
// and where the user last went with a dialog of the same kind.
#pragma once

#include <QString>

class QFileDialog;

namespace pelmar {

enum class DialogFolder {
    pickFolder,  // choosing a folder to sync or to keep backups in: the home folder first
    openFiles,   // choosing files to upload: Documents first
    saveFile,    // saving a download: Downloads first
};

// The folder that a dialog of this kind starts in: the last folder chosen with one, while it
// exists; else the kind's standard folder when it exists; else the home folder.
QString dialogStartFolder(DialogFolder kind);

// Remembers the folder of a chosen path (the folder itself for `pickFolder`) for the next dialog of
// the kind. The memory lasts across starts of the program.
void rememberDialogChoice(DialogFolder kind, const QString& chosenPath);

// Points the dialog at the kind's start folder and remembers what the user accepts in it.
void startDialogInUserFolders(QFileDialog* dialog, DialogFolder kind);

}  // namespace pelmar

// The system's file dialogs as the screens reach them: one seam, so that tests answer in their place.
#pragma once

#include <QCoroTask>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

class QWidget;

namespace pelmar {

struct FileDialogs {
    // The save dialog proposing `proposedName`; none when cancelled.
    std::function<QCoro::Task<std::optional<QString>>(QWidget* parent, QString proposedName)> saveFile;
    // The open dialog for several files; empty when cancelled.
    std::function<QCoro::Task<QStringList>(QWidget* parent)> openFiles;

    // `QFileDialog`, window-modal over `parent`.
    static FileDialogs system();
};

// A name that another device gave, made fit to be proposed in a save dialog: its last segment
// ("/" and "\" both separate), without NUL or control characters; "download" when nothing usable is
// left or only "." or "..". The proposal thus never points outside the folder the dialog shows.
QString safeProposedFileName(const QString& name);

// Copies `source` to `target` through a temporary file beside the target that replaces it only once
// it is complete, so a copy that fails leaves whatever stood at the target as it was. Returns the
// failure's text, empty on success.
QString copyIntoPlace(const QString& source, const QString& target);
// `copyIntoPlace` on a worker thread, so a large file does not hold up the window; throws
// `std::runtime_error` with the failure's text.
QCoro::Task<> copyIntoPlaceOnWorker(QString source, QString target);

}  // namespace pelmar

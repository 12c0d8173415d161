/*
 * Provides the system file dialogs as awaitable functions, plus helpers for saving a received
 * file. saveFile and openFiles each open a self-deleting QFileDialog, collect the chosen paths
 * through filesSelected into a shared list, and await the dialog's result. safeProposedFileName
 * reduces a foreign name to one usable file name. copyIntoPlace writes through QSaveFile so the
 * target is only replaced on commit, and copyIntoPlaceOnWorker runs it on a thread pool and turns
 * its error text into an exception.
 */
#include "home/file_dialogs.h"

#include <QFile>
#include <QFileDialog>
#include <QSaveFile>
#include <QPointer>
#include <QtConcurrent>
#include <stdexcept>

#include <QCoroFuture>

#include "widgets/dialog_answer.h"
#include "widgets/dialog_folders.h"

namespace pelmar {

FileDialogs FileDialogs::system() {
    FileDialogs dialogs;
    dialogs.saveFile = [](QWidget* parent, QString proposedName) -> QCoro::Task<std::optional<QString>> {
        // QPointer tracks the dialog, which deletes itself on close because of WA_DeleteOnClose.
        QPointer<QFileDialog> dialog = new QFileDialog(parent);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->setAcceptMode(QFileDialog::AcceptSave);
        dialog->setFileMode(QFileDialog::AnyFile);
        startDialogInUserFolders(dialog, DialogFolder::saveFile);
        dialog->selectFile(proposedName);
        // The answer is read when the dialog is accepted, before it deletes itself.
        auto chosen = std::make_shared<QStringList>();
        QObject::connect(dialog, &QFileDialog::filesSelected,
                         [chosen](const QStringList& files) { *chosen = files; });
        auto answering = dialogResult(dialog.data());
        const int result = co_await std::move(answering);
        // Accepted with no selected path is treated like a cancel.
        if (result != QDialog::Accepted || chosen->isEmpty()) {
            co_return std::nullopt;
        }
        co_return QString(chosen->first());
    };
    dialogs.openFiles = [](QWidget* parent) -> QCoro::Task<QStringList> {
        QPointer<QFileDialog> dialog = new QFileDialog(parent);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->setAcceptMode(QFileDialog::AcceptOpen);
        dialog->setFileMode(QFileDialog::ExistingFiles);
        startDialogInUserFolders(dialog, DialogFolder::openFiles);
        auto chosen = std::make_shared<QStringList>();
        QObject::connect(dialog, &QFileDialog::filesSelected,
                         [chosen](const QStringList& files) { *chosen = files; });
        auto answering = dialogResult(dialog.data());
        const int result = co_await std::move(answering);
        // Only the result is checked here; an accepted dialog with nothing selected yields the
        // empty list.
        if (result != QDialog::Accepted) {
            co_return QStringList();
        }
        co_return QStringList(*chosen);
    };
    return dialogs;
}

QString safeProposedFileName(const QString& name) {
    QString cleaned;
    for (const QChar c : name) {
        // Drops C0 control characters (which include NUL) and DEL.
        if (c.unicode() < 0x20 || c.unicode() == 0x7f) {
            continue;
        }
        // Backslashes become slashes so both act as separators: "a\b/../c" becomes "a/b/../c",
        // whose segments are a, b, .., c, giving "c".
        cleaned.append(c == u'\\' ? QChar(u'/') : c);
    }
    const QStringList segments = cleaned.split(u'/', Qt::SkipEmptyParts);
    const QString last = segments.isEmpty() ? QString() : segments.last();
    // "dir/.." ends in "..", and a name of only control characters leaves nothing; both give
    // "download".
    if (last.isEmpty() || last == QLatin1String(".") || last == QLatin1String("..")) {
        return QStringLiteral("download");
    }
    return last;
}

QString copyIntoPlace(const QString& source, const QString& target) {
    // Reads and writes in 1 MiB chunks, so memory stays bounded for large files.
    constexpr qint64 kCopyChunk = 1 << 20;
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly)) {
        return QStringLiteral("Could not read the downloaded file: %1").arg(in.errorString());
    }
    QSaveFile out(target);
    // Without the direct-write fallback, open fails when no temporary file can be made, instead of
    // writing into the target itself.
    out.setDirectWriteFallback(false);
    if (!out.open(QIODevice::WriteOnly)) {
        return QStringLiteral("Could not write %1: %2").arg(target, out.errorString());
    }
    QByteArray buffer;
    while (!in.atEnd()) {
        buffer = in.read(kCopyChunk);
        // An empty read counts as failure only when the device reports an error.
        if (buffer.isEmpty() && in.error() != QFileDevice::NoError) {
            // cancelWriting makes commit discard the temporary file, leaving the target untouched.
            out.cancelWriting();
            return QStringLiteral("Could not read the downloaded file: %1").arg(in.errorString());
        }
        if (out.write(buffer) != buffer.size()) {
            const QString reason = out.errorString();
            out.cancelWriting();
            return QStringLiteral("Could not write %1: %2").arg(target, reason);
        }
    }
    // commit replaces the target with the finished temporary file; a failure here is still
    // reported.
    if (!out.commit()) {
        return QStringLiteral("Could not write %1: %2").arg(target, out.errorString());
    }
    return QString();
}

QCoro::Task<> copyIntoPlaceOnWorker(QString source, QString target) {
    // The lambda takes its own copies of both paths for the worker thread.
    QFuture<QString> copying = QtConcurrent::run([source, target] { return copyIntoPlace(source, target); });
    const QString copyError = co_await std::move(copying);
    if (!copyError.isEmpty()) {
        // An empty error text means success, so the task then simply completes.
        throw std::runtime_error(copyError.toStdString());
    }
}

}  // namespace pelmar

/*
 * Checks document paths and hands them to a desktop shell. runDocumentVerb refuses missing paths,
 * non-regular files and runnable files, then dispatches the verb, with printing limited to
 * printable types. A file counts as runnable by its own name, its resolved target's name, its
 * content type or a leading "#!". The system shell opens through Qt's desktop services. It asks
 * the desktop portal's OpenURI chooser over the session bus, passing a file descriptor. It prints
 * by running lp under a time limit.
 */
#include "platform/document_actions.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QDesktopServices>
#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QProcess>
#include <QStandardPaths>
#include <QUrl>

#include <fcntl.h>
#include <unistd.h>

namespace pelmar::host::platform {
namespace {

// Types that a desktop launches instead of showing: native and foreign programs, interpreted
// scripts (most script types inherit application/x-executable) and desktop entries.
const char* const kRunnableTypes[] = {
    "application/x-executable",
    "application/x-sharedlib",
    "application/x-shellscript",
    "application/x-desktop",
    "application/x-ms-dos-executable",
    "application/x-msdownload",
    "application/x-msi",
    "application/vnd.appimage",
    "application/x-java-archive",
    "application/x-java-jnlp-file",
    "text/x-python",
    "text/x-python3",
    "application/x-perl",
    "application/x-ruby",
    "application/x-php",
    "text/x-tcl",
    "application/x-csh",
};

// Matched by inheritance, so subtypes of these, such as text formats derived from text/plain, are
// printable too.
const char* const kPrintableTypes[] = {"application/pdf", "application/postscript",
                                       "text/plain",      "image/jpeg",
                                       "image/png",       "image/gif",
                                       "image/tiff",      "image/bmp"};

bool inheritsAny(const QMimeType& type, const char* const* begin, const char* const* end) {
    for (auto it = begin; it != end; ++it) {
        if (type.inherits(QLatin1String(*it))) {
            return true;
        }
    }
    return false;
}

// Upper bound on how long the blocking portal call waits before falling back to the default
// application.
constexpr int kPortalTimeoutMs = 2000;
// Handing a job to the print system is quick; a scheduler that does not answer is a failure.
constexpr int kPrintTimeoutMs = 30000;

}  // namespace

bool isRunnableFile(const QString& path) {
    const QFileInfo info(path);
    const QString target = info.canonicalFilePath();
    const QMimeDatabase mime;
    // Both the given name and the symlink target's name are checked, so a link named like a
    // document that points to a program is refused.
    for (const QString& name : {info.fileName(), QFileInfo(target).fileName()}) {
        if (name.endsWith(QLatin1String(".desktop"), Qt::CaseInsensitive) ||
            inheritsAny(mime.mimeTypeForFile(name, QMimeDatabase::MatchExtension), std::begin(kRunnableTypes),
                        std::end(kRunnableTypes))) {
            return true;
        }
    }
    // Judged by the target's bytes, so a program renamed with a document extension is still
    // caught.
    if (inheritsAny(mime.mimeTypeForFile(target, QMimeDatabase::MatchContent), std::begin(kRunnableTypes),
                    std::end(kRunnableTypes))) {
        return true;
    }
    // Any file that names its interpreter is a script, known to the type database or not.
    QFile file(target);
    return file.open(QIODevice::ReadOnly) && file.read(2) == "#!";
}

bool isPrintableFile(const QString& path) {
    const QMimeDatabase mime;
    // Without a match mode the database weighs both the name and the content.
    return inheritsAny(mime.mimeTypeForFile(path), std::begin(kPrintableTypes), std::end(kPrintableTypes));
}

bool runDocumentVerb(DesktopShell& shell, DocumentVerb verb, const QString& path) {
    const QFileInfo info(path);
    if (path.isEmpty() || !info.exists()) {
        return false;
    }
    // For a folder, Open and OpenWith go to the shell and Print is refused.
    if (info.isDir()) {
        // A folder opens in the file manager; it cannot be printed.
        return verb != DocumentVerb::Print &&
               (verb == DocumentVerb::Open ? shell.open(info.absoluteFilePath())
                                           : shell.openWith(info.absoluteFilePath()));
    }
    // Devices, sockets and pipes are refused along with runnable files.
    if (!info.isFile() || isRunnableFile(path)) {
        return false;
    }
    switch (verb) {
        case DocumentVerb::Open:
            return shell.open(info.absoluteFilePath());
        case DocumentVerb::OpenWith:
            return shell.openWith(info.absoluteFilePath());
        case DocumentVerb::Print:
            return isPrintableFile(path) && shell.print(info.absoluteFilePath());
    }
    // Reached only for a value outside the three verbs.
    return false;
}

bool SystemDesktopShell::open(const QString& path) {
    return QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

bool SystemDesktopShell::openWith(const QString& path) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    // O_PATH names the file without opening it for reading, and O_CLOEXEC keeps the descriptor out
    // of started programs.
    const int fd = ::open(QFile::encodeName(path).constData(), O_PATH | O_CLOEXEC);
    if (bus.isConnected() && fd >= 0) {
        QDBusMessage request = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.portal.Desktop"),
            QStringLiteral("/org/freedesktop/portal/desktop"),
            QStringLiteral("org.freedesktop.portal.OpenURI"), QStringLiteral("OpenFile"));
        // No parent window, the descriptor, and "ask" so the portal shows the chooser instead of
        // picking an application.
        request << QString() << QVariant::fromValue(QDBusUnixFileDescriptor(fd))
                << QVariantMap{{QStringLiteral("ask"), true}};
        const QDBusMessage reply = bus.call(request, QDBus::Block, kPortalTimeoutMs);
        ::close(fd);
        // An error reply or a timeout falls through to opening with the default application.
        if (reply.type() == QDBusMessage::ReplyMessage) {
            return true;
        }
    } else if (fd >= 0) {
        ::close(fd);
    }
    // No portal to ask the user: the default application is the closest the desktop offers.
    return open(path);
}

bool SystemDesktopShell::print(const QString& path) {
    // lp is searched on PATH, and a system without it cannot print.
    const QString lp = QStandardPaths::findExecutable(QStringLiteral("lp"));
    if (lp.isEmpty()) {
        return false;
    }
    // The path is absolute, so it can never be read as an option.
    QProcess job;
    job.setProgram(lp);
    job.setArguments({path});
    // Standard input is the null device, so lp cannot wait on the host's input.
    job.setStandardInputFile(QProcess::nullDevice());
    job.start();
    // A job still running after 30 s is killed and reaped before failing.
    if (!job.waitForFinished(kPrintTimeoutMs)) {
        job.kill();
        job.waitForFinished();
        return false;
    }
    // Success needs a normal exit with code 0, and a crash or any other code is a failure.
    return job.exitStatus() == QProcess::NormalExit && job.exitCode() == 0;
}

}  // namespace pelmar::host::platform

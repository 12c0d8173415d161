/*
 * Reads and writes the XDG autostart entry that starts the program at login. The entry lives at
 * autostart/pelmar.desktop in the configuration folder given at construction, and forCurrentUser
 * pairs the user's generic configuration folder with the running executable. Enabling writes a
 * minimal [Desktop Entry] group atomically, with an Exec value from execLine. Disabling deletes
 * the file. The enabled check reads the file back and looks for the two keys that tell a desktop
 * to skip it.
 */
#include "platform/autostart.h"

#include "platform/atomic_file.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <cerrno>
#include <cstdio>

namespace pelmar::host::platform {
namespace {

// The same bound as the registry value that the Windows form reads.
constexpr qint64 kMaxEntryBytes = 65536;

}  // namespace

AutoStartEntry::AutoStartEntry(QString configFolder, QString programPath)
    : m_configFolder(std::move(configFolder)), m_programPath(std::move(programPath)) {}

AutoStartEntry AutoStartEntry::forCurrentUser() {
    return AutoStartEntry(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation),
                          QCoreApplication::applicationFilePath());
}

QString AutoStartEntry::entryPath() const {
    return QDir(m_configFolder).filePath(QStringLiteral("autostart/pelmar.desktop"));
}

// Example: /opt/a b$c%d becomes /opt/a b\$c%%d after the first pass, then "/opt/a b\\$c%%d"
// --background after the second.
QString AutoStartEntry::execLine(const QString& programPath) {
    // Inside double quotes, '"', '`', '$' and '\' take a backslash and '%' is doubled; then the
    // string rules of the file escape backslashes and control characters once more.
    QString quoted;
    for (const QChar c : programPath) {
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\') {
            quoted += u'\\';
        } else if (c == u'%') {
            // A percent sign starts a field code in Exec values, so a literal one is written as
            // %%.
            quoted += u'%';
        }
        quoted += c;
    }
    QString value = QStringLiteral("\"");
    // Works on the already escaped text, so each backslash from the first pass is doubled again.
    for (const QChar c : quoted) {
        switch (c.unicode()) {
            case u'\\':
                value += QStringLiteral("\\\\");
                break;
            case u'\n':
                value += QStringLiteral("\\n");
                break;
            case u'\t':
                value += QStringLiteral("\\t");
                break;
            case u'\r':
                value += QStringLiteral("\\r");
                break;
            default:
                value += c;
        }
    }
    return value + QStringLiteral("\" --background");
}

bool AutoStartEntry::IsAutoStartEnabled() const {
    QFile file(entryPath());
    const QFileInfo info(file);
    // A missing entry, a non-file, a file over 64 KiB or one that cannot be opened all count as
    // disabled.
    if (!info.isFile() || info.size() > kMaxEntryBytes || !file.open(QIODevice::ReadOnly)) {
        return false;
    }
    bool inMainGroup = false;
    for (const QByteArray& raw : file.readAll().split('\n')) {
        const QByteArray line = raw.trimmed();
        // Only keys inside [Desktop Entry] count; any other group header switches the check off
        // until that group comes again.
        if (line.startsWith('[')) {
            inMainGroup = line == "[Desktop Entry]";
        } else if (inMainGroup && (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false")) {
            return false;
        }
    }
    // A readable entry without either key, even an empty file, counts as enabled.
    return true;
}

bool AutoStartEntry::SetAutoStartEnabled(bool enabled) const {
    // Without a configuration folder there is no place for the entry, so both enabling and
    // disabling fail.
    if (m_configFolder.isEmpty()) {
        return false;
    }
    const QString path = entryPath();
    if (!enabled) {
        // A file that is already absent (ENOENT) counts as removed.
        return std::remove(QFile::encodeName(path).constData()) == 0 || errno == ENOENT;
    }
    // Creates the autostart folder, and any parents, before writing.
    if (m_programPath.isEmpty() || !QDir().mkpath(QFileInfo(path).absolutePath())) {
        return false;
    }
    const QString entry = QStringLiteral(
                              "[Desktop Entry]\n"
                              "Type=Application\n"
                              "Name=Pelmar\n"
                              "Exec=%1\n"
                              "Terminal=false\n")
                              .arg(execLine(m_programPath));
    // Owner read-write and others read-only, as the atomic write applies the mode to the new file.
    return writeFileAtomically(path, entry.toUtf8(), 0644);
}

}  // namespace pelmar::host::platform

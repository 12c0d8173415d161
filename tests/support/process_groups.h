// The running processes of this machine, as the tests of started converters and tools see them.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>
#include <QSet>
#include <QString>

namespace pelmar::testing {

// The process groups of the running processes whose command line mentions `text` (zombies left
// out). A program that starts each run in a group of its own counts its runs this way, helpers
// and children included.
inline QSet<QString> processGroupsMentioning(const QByteArray& text) {
    QSet<QString> groups;
    for (const QString& pid : QDir("/proc").entryList(QDir::Dirs)) {
        QFile cmdline("/proc/" + pid + "/cmdline");
        QFile stat("/proc/" + pid + "/stat");
        if (!cmdline.open(QIODevice::ReadOnly) || !stat.open(QIODevice::ReadOnly)) {
            continue;
        }
        // The name in parentheses may hold spaces: the fields after it are state, parent, group.
        const QByteArray line = stat.readAll();
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (cmdline.readAll().contains(text) && fields.size() > 2 && fields[0] != "Z") {
            groups.insert(QString::fromLatin1(fields[2]));
        }
    }
    return groups;
}

}  // namespace pelmar::testing

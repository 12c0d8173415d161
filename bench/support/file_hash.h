// The hex SHA-256 of a file's bytes: the content version the sync core reports for a scanned file,
// and what the benchmarks across devices compare moved files by.
#pragma once

#include <QCryptographicHash>
#include <QFile>
#include <QString>

namespace pelmar::bench {

// Read in pieces, so that large files need no room of their size; empty when it cannot be read.
inline QString hashOf(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    return QString::fromLatin1(hash.result().toHex());
}

}  // namespace pelmar::bench

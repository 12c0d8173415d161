// The content version the media benchmarks give a file: the hex SHA-256 of its bytes, as the sync
// core reports it for a scanned file.
#pragma once

#include <QCryptographicHash>
#include <QFile>
#include <QString>

namespace pelmar::bench {

inline QString hashOf(const QString& path) {
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    return QString::fromLatin1(QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex());
}

}  // namespace pelmar::bench

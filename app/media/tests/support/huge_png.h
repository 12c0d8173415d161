// A valid grey PNG of any size, written row by row through zlib so that making it needs almost no
// memory: a tiny file whose decoding would need gigabytes.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QtEndian>

#include <zlib.h>

namespace pelmar::testing {

inline bool writeHugePng(const QString& path, quint32 width, quint32 height) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        return false;
    }
    const auto chunk = [&](const char* type, const QByteArray& data) {
        char length[4];
        qToBigEndian<quint32>(static_cast<quint32>(data.size()), length);
        file.write(length, 4);
        QByteArray body(type, 4);
        body += data;
        file.write(body);
        char crc[4];
        qToBigEndian<quint32>(
            static_cast<quint32>(crc32(0, reinterpret_cast<const Bytef*>(body.constData()), body.size())),
            crc);
        file.write(crc, 4);
    };
    file.write("\x89PNG\r\n\x1a\n", 8);
    QByteArray header(13, '\0');
    qToBigEndian<quint32>(width, header.data());
    qToBigEndian<quint32>(height, header.data() + 4);
    header[8] = 8;  // bit depth; colour type 0 (grey), no interlace
    chunk("IHDR", header);

    z_stream stream{};
    deflateInit(&stream, Z_BEST_SPEED);
    const QByteArray row(static_cast<qsizetype>(width) + 1, '\0');  // filter byte 0, black pixels
    QByteArray out(1 << 20, '\0');
    QByteArray compressed;
    for (quint32 y = 0; y < height; ++y) {
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(row.constData()));
        stream.avail_in = static_cast<uInt>(row.size());
        const int flush = y + 1 == height ? Z_FINISH : Z_NO_FLUSH;
        do {
            stream.next_out = reinterpret_cast<Bytef*>(out.data());
            stream.avail_out = static_cast<uInt>(out.size());
            deflate(&stream, flush);
            compressed.append(out.constData(), out.size() - stream.avail_out);
        } while (stream.avail_out == 0);
        if (compressed.size() > (1 << 20)) {
            chunk("IDAT", compressed);
            compressed.clear();
        }
    }
    deflateEnd(&stream);
    if (!compressed.isEmpty()) {
        chunk("IDAT", compressed);
    }
    chunk("IEND", QByteArray());
    return file.error() == QFile::NoError;
}

}  // namespace pelmar::testing

/*
 * Encodes a share payload as a QR code with libqrencode and paints it, or saves it as a PNG in a
 * per-process folder under TMPDIR or /tmp. privateFolder makes that folder once with mkdtemp and
 * keeps its path in madeFolder. removeShareQrLeftovers reads the same path to spare the running
 * process's folder, so calling it after a PNG is written keeps that PNG.
 */
#include "sharing/share_qr.h"

#include <fcntl.h>
#include <qrencode.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QBuffer>
#include <QDir>
#include <QPainter>
#include <cerrno>
#include <filesystem>
#include <memory>

namespace pelmar {
namespace {

constexpr int kQuietZoneModules = 4;
constexpr int kPngPixels = 1024;
constexpr char kFolderPrefix[] = "pelmar-share-qr-";

QString temporaryRoot() {
    // An unset or empty TMPDIR falls back to /tmp.
    const QByteArray fromEnvironment = qgetenv("TMPDIR");
    return fromEnvironment.isEmpty() ? QStringLiteral("/tmp") : QString::fromLocal8Bit(fromEnvironment);
}

// This process's private folder once made.
QString& madeFolder() {
    // Stays empty until mkdtemp succeeds, so a failed attempt is retried on the next call.
    static QString folder;
    return folder;
}

// This process's private folder, made on first use.
std::optional<QString> privateFolder() {
    if (madeFolder().isEmpty()) {
        // mkdtemp rewrites the six X's in place, which is why the pattern is a writable byte
        // array.
        QByteArray pattern = QFile::encodeName(temporaryRoot() + u'/' + QLatin1String(kFolderPrefix) +
                                               QStringLiteral("XXXXXX"));
        if (::mkdtemp(pattern.data()) == nullptr) {
            return std::nullopt;
        }
        madeFolder() = QFile::decodeName(pattern);
    }
    return madeFolder();
}

bool writeAll(int descriptor, const QByteArray& bytes) {
    qsizetype written = 0;
    while (written < bytes.size()) {
        // Writes may be partial, so the loop resumes from the offset; EINTR retries, and a
        // zero-byte write counts as failure so the loop cannot spin.
        const ssize_t step = ::write(descriptor, bytes.constData() + written, size_t(bytes.size() - written));
        if (step < 0 && errno == EINTR) {
            continue;
        }
        if (step <= 0) {
            return false;
        }
        written += step;
    }
    // A failed fsync reports the whole write as failed.
    return ::fsync(descriptor) == 0;
}

}  // namespace

QImage renderShareQr(const QString& payload, QrErrorCorrection level, int pixels) {
    const QByteArray text = payload.toUtf8();
    // Version 0 lets libqrencode pick the smallest symbol that fits, and 8-bit mode encodes the
    // UTF-8 bytes unchanged.
    const std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeString8bit(text.constData(), 0,
                                level == QrErrorCorrection::low ? QR_ECLEVEL_L : QR_ECLEVEL_M),
        &QRcode_free);
    // A payload too long for any version gives a null code; the unique_ptr frees the code on every
    // return.
    if (!code || pixels <= 0) {
        return {};
    }
    // Example: a 21-module code spans 29 modules, and at 1024 pixels the edges fall at m*1024/29
    // rounded down, so modules are 35 or 36 pixels wide.
    const int modules = code->width + 2 * kQuietZoneModules;
    QImage image(pixels, pixels, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::black);
    // Module edges are rounded to whole pixels so that neighbouring modules meet without gaps.
    const auto edge = [&](int module) { return int(qint64(module) * pixels / modules); };
    for (int y = 0; y < code->width; ++y) {
        for (int x = 0; x < code->width; ++x) {
            // Only the low bit of each libqrencode byte marks a dark module; the other bits are
            // ignored.
            if (code->data[y * code->width + x] & 1) {
                const int left = edge(x + kQuietZoneModules);
                const int top = edge(y + kQuietZoneModules);
                painter.drawRect(left, top, edge(x + kQuietZoneModules + 1) - left,
                                 edge(y + kQuietZoneModules + 1) - top);
            }
        }
    }
    return image;
}

std::optional<QString> writeShareQrPng(const QString& code, const QString& payload) {
    const QImage image = renderShareQr(payload, QrErrorCorrection::medium, kPngPixels);
    if (image.isNull()) {
        return std::nullopt;
    }
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG") || png.isEmpty()) {
        return std::nullopt;
    }
    const std::optional<QString> folder = privateFolder();
    if (!folder) {
        return std::nullopt;
    }
    QString safeCode;
    // Other characters are dropped, so the code cannot add a path separator; two codes differing
    // only in dropped characters share one file name.
    for (const QChar c : code) {
        if ((c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'-') {
            safeCode.append(c);
        }
    }
    const QString path = *folder + QStringLiteral("/pelmar-share-") + safeCode + QStringLiteral(".png");
    const QByteArray encoded = QFile::encodeName(path);
    ::unlink(encoded.constData());
    const int descriptor =
        ::open(encoded.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (descriptor < 0) {
        return std::nullopt;
    }
    const bool written = writeAll(descriptor, png);
    ::close(descriptor);
    if (!written) {
        ::unlink(encoded.constData());
        return std::nullopt;
    }
    return path;
}

void removeShareQrLeftovers() {
    namespace fs = std::filesystem;
    // The running process's folder, if made, is skipped so that its PNGs stay.
    const QString current = madeFolder();
    std::error_code error;
    for (const fs::directory_entry& entry :
         fs::directory_iterator(fs::path(QFile::encodeName(temporaryRoot()).toStdString()), error)) {
        const QString name = QFile::decodeName(QByteArray::fromStdString(entry.path().filename().string()));
        if (!name.startsWith(QLatin1String(kFolderPrefix))) {
            continue;
        }
        struct stat info {};
        const std::string path = entry.path().string();
        // lstat: a link with the folder's name is not followed, and another user's folder is left alone.
        if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid() ||
            QFile::decodeName(QByteArray::fromStdString(path)) == current) {
            continue;
        }
        // Removal failures land in `error` and do not stop the loop.
        fs::remove_all(entry.path(), error);
    }
}

}  // namespace pelmar

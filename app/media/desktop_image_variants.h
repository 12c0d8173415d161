// JPEG variants of shared photos for peers' grids and viewers ("IMAGE_THUMBNAIL_REQUEST" and
// "IMAGE_PREVIEW_REQUEST"): a photo is decoded from its file in a short-lived worker, turned
// upright, scaled down to fit the asked box and encoded once; later requests for the same box,
// quality and version read the cached JPEG. Pictures the built-in codecs cannot read go through
// FFmpeg or the host program's decoder.
#pragma once

#include "channel/method_channel.h"
#include "bridge/sync_core_bridge.h"

#include <QByteArray>
#include <QCoroTask>
#include <QJsonObject>
#include <QObject>
#include <QSize>
#include <QString>
#include <functional>

namespace pelmar {

// Input of the worker: the source file (decoded from disk, never read whole into memory), the box
// and the JPEG quality, all clamped.
struct _ImageGenerationRequest {
    QString path;
    int requestedWidth = 0;
    int requestedHeight = 0;
    int quality = 0;
};

// Output of the worker.
struct _GeneratedImage {
    QByteArray jpeg;
    int width = 0;
    int height = 0;
    qint64 capturedAtMs = 0;
};

// A picture whose header gives more pixels than this is refused before any decoder runs: a small
// file can claim a huge canvas, and decoding it would take all memory.
inline constexpr qint64 kMaxImagePixels = 100'000'000;
inline constexpr qint64 kImageCacheLimitBytes = 536'870'912;

// The variant's size: scale = min(box ÷ size) clamped to 0.01 .. 1, each side rounded half away
// from zero and at least 1.
QSize imageVariantSize(QSize source, int boxWidth, int boxHeight);
// "YYYY:MM:DD HH:MM:SS" as local time of this PC in epoch milliseconds; 0 when absent, shorter than
// 19 characters or not a date.
qint64 exifDateMilliseconds(const QString& text);
// Decodes, orients, scales and encodes (runs in a worker). Throws `P2pException` when the picture
// is too large or the codec cannot read it.
_GeneratedImage generateImage(const _ImageGenerationRequest& request);
// The JPEG's width and height; capture time 0.
_GeneratedImage decodeGeneratedImage(const QByteArray& jpeg);
// Keeps the newest variants whose sizes add up to `limitBytes`; every older one goes with its
// ".json".
void trimImageCache(const QString& folder, qint64 limitBytes);

class DesktopImageVariants : public QObject {
    Q_OBJECT
  public:
    // The file a peer names: throws the resolution's own error when it is not shared or not found.
    using ResolveFile = std::function<SyncCoreResolvedFile(const QString& rootId, const QString& path)>;

    DesktopImageVariants(QString supportFolder, ResolveFile resolveFile,
                         channel::MethodChannel hostChannel =
                             channel::MethodChannel(QString::fromLatin1(channel::kHostChannelName)),
                         QObject* parent = nullptr);

    QCoro::Task<QJsonObject> createImageVariant(QString operation, QJsonObject arguments);
    QString cacheFolder() const;

    // FFmpeg, then the host program's decoder, then FFmpeg again; the JPEG lands at `outputPath`
    // only when it is complete.
    QCoro::Task<_GeneratedImage> decodeImageWithPlatformFallback(int height, QString inputPath,
                                                                  QString outputPath, int quality, int width);

  private:
    QString m_supportFolder;
    ResolveFile m_resolveFile;
    channel::MethodChannel m_hostChannel;
};

}  // namespace pelmar

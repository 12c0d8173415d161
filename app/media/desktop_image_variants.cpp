/*
 * Makes downscaled JPEG previews of image files and keeps them in a cache folder.
 * createImageVariant reads and clamps the request, refuses a file whose hash no longer matches the
 * requested version, and hashes all parameters into a cache key that names a JPEG and a JSON side
 * file holding the capture time. A usable cached JPEG is returned as it is. Otherwise
 * generateImage decodes and encodes on a QtConcurrent worker, whose failures come back as
 * WorkerOutcome values rather than exceptions. If that fails or cannot be written,
 * decodeImageWithPlatformFallback tries FFmpeg, then the host's decodeImageWithWic call, then
 * FFmpeg again, and after each new variant the folder is trimmed to its byte limit.
 */
#include "media/desktop_image_variants.h"

#include "common/json_reader.h"
#include "media/media_tool_runner.h"
#include "media/media_tool_settings.h"
#include "peer/p2p_errors.h"

#include <QBuffer>
#include <QCoroFuture>
#include <QCryptographicHash>
#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QJsonDocument>
#include <QPainter>
#include <QPointer>
#include <QSaveFile>
#include <QTime>
#include <QUuid>
#include <QVariantMap>
#include <QtConcurrent>

#include <libexif/exif-data.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>

namespace pelmar {

namespace {

// Each FFmpeg run in the fallback path may take up to one minute before runMediaTool reports it as
// timed out.
constexpr std::chrono::milliseconds kImageFallbackLimit{60'000};
const QString kChangedMessage = QStringLiteral("원본 파일이 변경되어 캐시가 무효화되었습니다.");
const QString kUndecodableMessage = QStringLiteral("지원하지 않거나 손상된 이미지 형식입니다.");
const QString kNoDecoderMessage = QStringLiteral(
    "HEIC 디코더가 없습니다. libheif(HEIF 이미지 지원)나 FFmpeg를 설치하거나 PELMAR_FFMPEG_PATH를 설정하세요.");
const QString kDecodeFailedMessage = QStringLiteral("libheif와 FFmpeg가 HEIC 이미지를 변환하지 못했습니다: ");

// What a worker hands back: the image, or the failure it met (exceptions do not cross QFuture
// unless they are Qt's own kind).
struct WorkerOutcome {
    // Left default-constructed whenever `error` is set; takeOutcome reads only one of the two
    // fields.
    _GeneratedImage image;
    std::optional<P2pException> error;
};

// Runs `work` on the global thread pool and turns a P2pException, or any std::exception (wrapped
// as image_generation_failed), into an outcome value, so the awaiting coroutine can rethrow it on
// its own side.
template <typename Work>
QFuture<WorkerOutcome> runWorker(Work work) {
    return QtConcurrent::run([work]() -> WorkerOutcome {
        try {
            return WorkerOutcome{work(), std::nullopt};
        } catch (const P2pException& error) {
            return WorkerOutcome{{}, error};
        } catch (const std::exception& error) {
            return WorkerOutcome{{},
                                 P2pException("image_generation_failed", QString::fromUtf8(error.what()))};
        }
    });
}

// Rethrows a copy of the worker's failure, so a single call both unwraps the image and propagates
// the error.
_GeneratedImage takeOutcome(WorkerOutcome outcome) {
    if (outcome.error) {
        throw *outcome.error;
    }
    return std::move(outcome.image);
}

// Reads a required number, truncated, and pins it into [low, high]; e.g. a requested_width of 5000
// becomes 2160 and one of 10 becomes 32.
int clampedArgument(const QJsonObject& arguments, const char* key, int low, int high) {
    return static_cast<int>(
        std::clamp<qint64>(json::requireTruncatedNumber(arguments, QLatin1String(key)), low, high));
}

// Gives 2.5 → 3 and −2.5 → −3, unlike banker's rounding.
qint64 roundHalfAway(double value) {
    return static_cast<qint64>(std::llround(value));  // llround rounds halves away from zero
}

// The capture date of the photo's EXIF data: "DateTimeOriginal" of the EXIF directory, else
// "DateTime" of the main image directory. libexif reads only the file's metadata segment.
qint64 exifCaptureTime(const QString& path) {
    // Returns 0 (no capture time) when the file has no readable EXIF data.
    ExifData* data = exif_data_new_from_file(QFile::encodeName(path).constData());
    if (!data) {
        return 0;
    }
    const auto text = [&](ExifIfd ifd, ExifTag tag) -> QString {
        ExifEntry* entry = exif_content_get_entry(data->ifd[ifd], tag);
        if (!entry) {
            return {};
        }
        // Zero-filled so the text stays terminated; libexif cuts the value down to fit the 64
        // bytes.
        char value[64] = {};
        exif_entry_get_value(entry, value, sizeof value);
        return QString::fromLatin1(value);
    };
    QString date = text(EXIF_IFD_EXIF, EXIF_TAG_DATE_TIME_ORIGINAL);
    if (date.isEmpty()) {
        date = text(EXIF_IFD_0, EXIF_TAG_DATE_TIME);
    }
    exif_data_unref(data);
    // A missing or malformed date ends up as 0 as well.
    return exifDateMilliseconds(date);
}

P2pException tooLarge(QSize size) {
    return P2pException("image_too_large",
                        QStringLiteral("The picture is too large to preview (%1 × %2 pixels).")
                            .arg(size.width())
                            .arg(size.height()));
}

// Refuses a picture whose header claims more pixels than the bound, before anything decodes it.
void checkPixelBound(const QString& path) {
    // Only the header is read here; a picture whose size cannot be read passes, and generateImage
    // refuses it later.
    QImageReader reader(path);
    const QSize size = reader.size();
    // Widened to 64 bits so that width × height cannot overflow int before the comparison.
    if (size.isValid() && qint64(size.width()) * size.height() > kMaxImagePixels) {
        throw tooLarge(size);
    }
}

QByteArray readWhole(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw P2pException("file_read_failed", file.errorString());
    }
    return file.readAll();
}

// Replaces the file at `path` only once the new content is complete, so that a reader never meets
// a half-written variant.
void writeAtomically(const QString& path, const QByteArray& bytes) {
    // QSaveFile writes to a temporary file and commit() renames it over `path`; on any failure the
    // old file stays as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        throw P2pException(
            "image_cache_write_failed",
            QStringLiteral("The image variant could not be written: %1").arg(file.errorString()));
    }
}

// Reads the capture time stored beside a cached JPEG: a missing side file or a missing key counts
// as 0 (unknown), while an unreadable or malformed file gives nullopt.
std::optional<qint64> cachedCaptureTime(const QString& jsonPath) {
    QFile file(jsonPath);
    if (!file.exists()) {
        return 0;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
    if (!document.isObject()) {
        return std::nullopt;
    }
    const QJsonValue value = document.object().value(QStringLiteral("capturedAtMs"));
    if (value.isUndefined()) {
        return 0;
    }
    if (!value.isDouble()) {
        return std::nullopt;
    }
    // Stored as a JSON double; truncation undoes any fraction.
    return static_cast<qint64>(std::trunc(value.toDouble()));
}

}  // namespace

// Fits `source` inside the box without enlarging it. For example, 4000×3000 in a 1080×1080 box
// gives a scale of min(0.27, 0.36) = 0.27 and 1080×810. A 500×400 picture keeps its size because
// the scale is clamped to 1.0. The 0.01 floor and the max(1, …) keep every side at least one
// pixel.
QSize imageVariantSize(QSize source, int boxWidth, int boxHeight) {
    const double scale = std::clamp(
        std::min(double(boxWidth) / source.width(), double(boxHeight) / source.height()), 0.01, 1.0);
    return QSize(static_cast<int>(std::max<qint64>(1, roundHalfAway(source.width() * scale))),
                 static_cast<int>(std::max<qint64>(1, roundHalfAway(source.height() * scale))));
}

// Expects EXIF's "YYYY:MM:DD HH:MM:SS" form and rebuilds it as "YYYY-MM-DDTHH:MM:SS" from fixed
// offsets, so the separator characters in the text are ignored. Anything shorter than 19
// characters, or not a valid date after the rebuild, gives 0.
qint64 exifDateMilliseconds(const QString& text) {
    if (text.size() < 19) {
        return 0;
    }
    const QString iso = text.mid(0, 4) + QLatin1Char('-') + text.mid(5, 2) + QLatin1Char('-') +
                        text.mid(8, 2) + QLatin1Char('T') + text.mid(11, 8);
    const QDateTime parsed = QDateTime::fromString(iso, Qt::ISODate);
    if (!parsed.isValid()) {
        return 0;
    }
    // EXIF dates carry no zone, so the result is read as this machine's local time.
    return QDateTime(parsed.date(), parsed.time(), Qt::LocalTime).toMSecsSinceEpoch();
}

_GeneratedImage generateImage(const _ImageGenerationRequest& request) {
    QImageReader reader(request.path);
    const QSize stored = reader.size();
    // An unreadable header or a zero-sized picture is refused before any pixel is decoded.
    if (!stored.isValid() || stored.isEmpty()) {
        throw P2pException("image_decode_failed", kUndecodableMessage);
    }
    if (qint64(stored.width()) * stored.height() > kMaxImagePixels) {
        throw tooLarge(stored);
    }
    // The pixels are stored sideways for orientations 5 to 8: the box applies to the upright picture.
    const bool sideways = reader.transformation().testFlag(QImageIOHandler::TransformationRotate90);
    const QSize upright = sideways ? stored.transposed() : stored;
    const QSize target = imageVariantSize(upright, request.requestedWidth, request.requestedHeight);
    // The decoder scales while it reads (JPEG decodes at a fraction of its size directly), then the
    // rest is averaged down; the orientation is applied to the scaled pixels.
    reader.setAutoTransform(true);
    reader.setScaledSize(sideways ? target.transposed() : target);
    // QImageReader takes the limit in megabytes: four bytes per pixel at the pixel bound, plus one
    // so that integer division cannot cut it below that.
    reader.setAllocationLimit(static_cast<int>(kMaxImagePixels * 4 / (1024 * 1024)) + 1);
    QImage image = reader.read();
    if (image.isNull()) {
        throw P2pException("image_decode_failed", kUndecodableMessage);
    }
    // Decoders that cannot hit the requested size exactly are brought to `target` here; e.g. a
    // JPEG decoded at an eighth of its size and still larger than the box.
    if (image.size() != target) {
        image = image.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }
    // Drawing onto a white RGB32 canvas replaces every transparent or translucent pixel with its
    // blend over white.
    if (image.hasAlphaChannel()) {
        // JPEG has no transparency: transparent parts show as white, as viewers draw them.
        QImage opaque(image.size(), QImage::Format_RGB32);
        opaque.fill(Qt::white);
        QPainter(&opaque).drawImage(0, 0, image);
        image = opaque;
    }
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(request.quality);
    if (!writer.write(image)) {
        throw P2pException("image_encode_failed", writer.errorString());
    }
    // The capture time is read from the source file itself, not from the re-encoded JPEG, which
    // keeps no EXIF.
    return _GeneratedImage{jpeg, image.width(), image.height(), exifCaptureTime(request.path)};
}

// Reads only the JPEG header to learn its size and does not decode the pixels. The capture time is
// left 0 for the caller to fill in from the side file.
_GeneratedImage decodeGeneratedImage(const QByteArray& jpeg) {
    QBuffer buffer;
    buffer.setData(jpeg);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "jpeg");
    const QSize size = reader.size();
    if (!size.isValid()) {
        throw P2pException("image_decode_failed", kUndecodableMessage);
    }
    return _GeneratedImage{jpeg, size.width(), size.height(), 0};
}

// Sorts variants newest first and sums their sizes. The first one that pushes the total past the
// limit is deleted with its side file, and so is every older one, since the total keeps growing.
// With a limit of 10 and sizes 4, 5, 3 (newest first), the totals 4, 9, 12 delete only the third.
void trimImageCache(const QString& folder, qint64 limitBytes) {
    QDir dir(folder);
    // Hidden files are variants still being written; they are not in the cache yet.
    QFileInfoList variants = dir.entryInfoList({QStringLiteral("*.jpg")}, QDir::Files | QDir::NoSymLinks);
    // stable_sort keeps the directory order among files with equal times, so the same files go on
    // every run.
    std::stable_sort(variants.begin(), variants.end(), [](const QFileInfo& a, const QFileInfo& b) {
        return a.lastModified() > b.lastModified();
    });
    qint64 total = 0;
    for (const QFileInfo& variant : std::as_const(variants)) {
        total += variant.size();
        if (total > limitBytes) {
            const QString path = variant.absoluteFilePath();
            QFile::remove(path);
            QFile::remove(path.left(path.size() - 4) + QStringLiteral(".json"));
        }
    }
}

// The host channel is used only by the fallback path, for its decodeImageWithWic call.
DesktopImageVariants::DesktopImageVariants(QString supportFolder, ResolveFile resolveFile,
                                           channel::MethodChannel hostChannel, QObject* parent)
    : QObject(parent),
      m_supportFolder(std::move(supportFolder)),
      m_resolveFile(std::move(resolveFile)),
      m_hostChannel(std::move(hostChannel)) {}

QString DesktopImageVariants::cacheFolder() const {
    return m_supportFolder + QStringLiteral("/media_provider_cache");
}

// Answers one variant request. The arguments need root_id, file_id, file_version and numeric
// requested_width, requested_height and quality; missing ones make the json helpers throw before
// any file is touched.
QCoro::Task<QJsonObject> DesktopImageVariants::createImageVariant(QString operation, QJsonObject arguments) {
    // Used to notice that the object was destroyed while the coroutine was suspended on a worker.
    QPointer<DesktopImageVariants> self(this);
    const QString rootId = json::requireString(arguments, "root_id");
    const QString fileId = json::requireString(arguments, "file_id");
    const QString fileVersion = json::requireString(arguments, "file_version");
    const int width = clampedArgument(arguments, "requested_width", 32, 2160);
    const int height = clampedArgument(arguments, "requested_height", 32, 2160);
    const int quality = clampedArgument(arguments, "quality", 40, 95);

    const SyncCoreResolvedFile file = m_resolveFile(rootId, fileId);
    // The requester names the version it saw: if the file's current hash differs, no preview is
    // made, so a stale version cannot reach the cache.
    if (fileVersion != file.hash) {
        throw P2pException("file_version_changed", kChangedMessage);
    }
    const QString folder = cacheFolder();
    if (!QDir().mkpath(folder)) {
        throw P2pException("image_cache_write_failed",
                           QStringLiteral("The image cache folder %1 could not be created.").arg(folder));
    }
    // Every parameter that changes the output is in the key, so any change (even quality 80
    // against 81) gets its own file, and repeated requests share one.
    const QString key = QString::fromLatin1(
        QCryptographicHash::hash(QStringList{operation, rootId, fileId, fileVersion, QString::number(width),
                                             QString::number(height), QString::number(quality)}
                                     .join(QLatin1Char(':'))
                                     .toUtf8(),
                                 QCryptographicHash::Sha256)
            .toHex());
    const QString jpegPath = folder + QLatin1Char('/') + key + QStringLiteral(".jpg");
    const QString jsonPath = folder + QLatin1Char('/') + key + QStringLiteral(".json");

    std::optional<_GeneratedImage> variant;
    if (QFile::exists(jpegPath)) {
        QFile cached(jpegPath);
        // A variant trimmed meanwhile, or one that no longer decodes, is made again.
        if (cached.open(QIODevice::ReadOnly)) {
            const QByteArray bytes = cached.readAll();
            cached.close();
            auto decoding = runWorker([bytes] { return decodeGeneratedImage(bytes); });
            const WorkerOutcome decoded = co_await decoding;
            if (!decoded.error) {
                // A decodable JPEG with a broken side file is an error rather than a regeneration.
                const std::optional<qint64> captured = cachedCaptureTime(jsonPath);
                if (!captured) {
                    throw P2pException("image_cache_invalid", "The cached image details could not be read.");
                }
                variant = decoded.image;
                variant->capturedAtMs = *captured;
            }
        }
    }
    if (!variant) {
        // Runs before the worker starts, so an oversized picture is refused without waiting on the
        // pool.
        checkPixelBound(file.path);
        const _ImageGenerationRequest request{file.path, width, height, quality};
        auto generating = runWorker([request] { return generateImage(request); });
        WorkerOutcome generated = co_await generating;
        if (!self) {
            throw P2pException("media_unavailable", "Media operations are not available on this PC.");
        }
        // An oversized picture is final; any other decoder failure goes on to the platform
        // fallback below.
        if (generated.error && generated.error->code() == QLatin1String("image_too_large")) {
            throw *generated.error;
        }
        bool written = false;
        if (!generated.error) {
            // The JSON side file goes first, so whoever finds the JPEG also finds its capture
            // time.
            try {
                writeAtomically(jsonPath,
                                QJsonDocument(QJsonObject{{"capturedAtMs", generated.image.capturedAtMs}})
                                    .toJson(QJsonDocument::Compact));
                writeAtomically(jpegPath, generated.image.jpeg);
                written = true;
            } catch (const P2pException&) {
                // The fallback writes the variant itself.
            }
        }
        if (written) {
            variant = std::move(generated.image);
        } else {
            auto falling = decodeImageWithPlatformFallback(height, file.path, jpegPath, quality, width);
            variant = co_await std::move(falling);
        }
        // Runs only after a new variant is made; a cache hit never trims.
        trimImageCache(folder, kImageCacheLimitBytes);
    }
    // An absent request_id is echoed as JSON null, and any other value is passed back unchanged.
    co_return QJsonObject{
        {"request_id",
         arguments.value("request_id").isUndefined() ? QJsonValue() : arguments.value("request_id")},
        {"file_id", fileId},
        {"file_version", fileVersion},
        {"width", variant->width},
        {"height", variant->height},
        {"captured_at_ms", variant->capturedAtMs},
        {"bytes", QString::fromLatin1(variant->jpeg.toBase64())},
        {"mime_type", "image/jpeg"}};
}

// Makes the variant with external decoders when Qt cannot read the picture or its result could not
// be written. The result goes to a private hidden file, is checked by decoding its header, and is
// then renamed onto `outputPath`.
QCoro::Task<_GeneratedImage> DesktopImageVariants::decodeImageWithPlatformFallback(int height,
                                                                                    QString inputPath,
                                                                                    QString outputPath,
                                                                                    int quality, int width) {
    // Members are copied into locals before the first suspension, so the steps after an await do
    // not read them through `this`.
    QPointer<DesktopImageVariants> self(this);
    const QString supportFolder = m_supportFolder;
    const channel::MethodChannel hostChannel = m_hostChannel;
    // Each run writes its own hidden file, renamed onto the variant once complete: identical
    // requests at once never meet each other's half-written JPEG.
    const QFileInfo output(outputPath);
    const QString temporary = output.absolutePath() + QStringLiteral("/.") + output.completeBaseName() +
                              QLatin1Char('-') + QUuid::createUuid().toString(QUuid::Id128) +
                              QStringLiteral(".jpg");
    // Maps quality 40–95 onto FFmpeg's -q:v scale, where lower is better. Quality 82 gives 18 / 4
    // = 4.5 → 5, and quality 95 gives 1.25 → 1, raised to the floor of 2.
    const QString q = QString::number(std::max<qint64>(2, roundHalfAway((100 - quality) / 4.0)));
    const QStringList ffmpegArguments{
        "-hide_banner",
        "-loglevel",
        "error",
        "-y",
        "-i",
        inputPath,
        "-vf",
        QStringLiteral("scale=%1:%2:force_original_aspect_ratio=decrease").arg(width).arg(height),
        "-q:v",
        q,
        temporary};
    // Deletes the hidden file on every exit, thrown or not; after a successful rename the path no
    // longer exists and the removal does nothing.
    struct TemporaryFile {
        QString path;
        ~TemporaryFile() { QFile::remove(path); }
    } cleanup{temporary};

    auto finding = findFfmpeg(supportFolder);
    std::optional<QString> ffmpeg = co_await std::move(finding);
    bool made = false;
    if (ffmpeg) {
        auto running = runMediaTool(*ffmpeg, ffmpegArguments, kImageFallbackLimit);
        const MediaToolRun run = co_await std::move(running);
        made = run.succeeded() && QFile::exists(temporary);
    }
    // The host call is tried whenever FFmpeg is missing, fails, times out or leaves no file.
    if (!made) {
        bool hostFailed = false;
        try {
            // A call that returns without throwing is taken as having written `temporary`;
            // readWhole below throws file_read_failed if it did not.
            hostChannel.callHost(QStringLiteral("decodeImageWithWic"), QVariantMap{{"inputPath", inputPath},
                                                                                   {"outputPath", temporary},
                                                                                   {"width", width},
                                                                                   {"height", height},
                                                                                   {"quality", quality}});
        } catch (const channel::ChannelCallError&) {
            hostFailed = true;
        } catch (const channel::ChannelNotImplementedError&) {
            hostFailed = true;
        }
        // FFmpeg is looked up and run once more only when the host call itself failed, and its
        // error or timeout becomes the reported failure.
        if (hostFailed) {
            QFile::remove(temporary);
            auto findingAgain = findFfmpeg(supportFolder);
            ffmpeg = co_await std::move(findingAgain);
            // A blank tool path counts as no FFmpeg at all.
            if (!ffmpeg || ffmpeg->trimmed().isEmpty()) {
                throw P2pException("heic_decoder_unavailable", kNoDecoderMessage);
            }
            auto running = runMediaTool(*ffmpeg, ffmpegArguments, kImageFallbackLimit);
            const MediaToolRun run = co_await std::move(running);
            if (!run.succeeded()) {
                const QString detail = run.timedOut
                                           ? QStringLiteral("FFmpeg did not finish within its time limit.")
                                           : QString::fromUtf8(run.standardError);
                throw P2pException("heic_decode_failed", kDecodeFailedMessage + detail);
            }
        }
    }
    // Whichever tool produced it, the file must decode as a JPEG; one that does not is reported as
    // image_decode_failed.
    const QByteArray jpeg = readWhole(temporary);
    auto decoding = runWorker([jpeg] { return decodeGeneratedImage(jpeg); });
    WorkerOutcome decoded = co_await decoding;
    _GeneratedImage image = takeOutcome(std::move(decoded));
    // Checked before anything is written into the cache folder of an object that no longer exists.
    if (!self) {
        throw P2pException("media_unavailable", "Media operations are not available on this PC.");
    }
    // The details first, then the picture: whoever finds the JPEG also finds its capture time.
    writeAtomically(outputPath.left(outputPath.size() - 4) + QStringLiteral(".json"),
                    QJsonDocument(QJsonObject{{"capturedAtMs", 0}}).toJson(QJsonDocument::Compact));
    // The hidden file is already complete, so the rename makes the whole JPEG appear at once under
    // the cache name.
    if (std::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(outputPath).constData()) !=
        0) {
        throw P2pException("image_cache_write_failed",
                           QStringLiteral("The image variant could not be written: %1").arg(outputPath));
    }
    co_return image;
}

}  // namespace pelmar

/*
 * Decodes the first frame of an image file, scales it down to fit a target box and writes it out
 * as a JPEG. Files whose header libheif recognises go through decodeHeif, and all others go
 * through QImageReader. TranscodeImageWithWic runs the steps in order: decode, transcodedSize,
 * smooth scaling and clampedJpegQuality. It then writes through a QSaveFile, so the output file is
 * replaced only on commit.
 */
#include "platform/image_transcoder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QSaveFile>

#include <libheif/heif.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace pelmar::host::platform {
namespace {

// Only the first 64 bytes are sniffed. A file that cannot be opened, or that libheif reports as
// unknown or unsupported, falls through to Qt's readers.
bool isHeifFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return false;
    }
    const QByteArray head = file.read(64);
    return heif_check_filetype(reinterpret_cast<const uint8_t*>(head.constData()),
                               static_cast<int>(head.size())) == heif_filetype_yes_supported;
}

// Qt has no HEIF reader on Linux; libheif decodes the primary image (its rotation and mirroring
// applied, as they belong to the picture).
QImage decodeHeif(const QString& path) {
    using Context = std::unique_ptr<heif_context, decltype(&heif_context_free)>;
    using Handle = std::unique_ptr<heif_image_handle, decltype(&heif_image_handle_release)>;
    using Image = std::unique_ptr<heif_image, decltype(&heif_image_release)>;

    // Declared before the unique_ptrs below, so heif_init runs before the context is allocated.
    // Because locals are destroyed in reverse order, heif_deinit runs only after the image, handle
    // and context have been released.
    struct Library {
        Library() { heif_init(nullptr); }
        ~Library() { heif_deinit(); }
    } library;
    Context context(heif_context_alloc(), &heif_context_free);
    if (!context ||
        heif_context_read_from_file(context.get(), QFile::encodeName(path).constData(), nullptr).code !=
            heif_error_Ok) {
        return {};
    }
    heif_image_handle* rawHandle = nullptr;
    if (heif_context_get_primary_image_handle(context.get(), &rawHandle).code != heif_error_Ok) {
        return {};
    }
    Handle handle(rawHandle, &heif_image_handle_release);
    const bool alpha = heif_image_handle_has_alpha_channel(handle.get()) != 0;
    heif_image* rawImage = nullptr;
    // Interleaved RGB or RGBA yields a single plane that maps straight onto a Qt format. The RGBA
    // variant is requested only when the handle reports an alpha channel.
    if (heif_decode_image(handle.get(), &rawImage, heif_colorspace_RGB,
                          alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, nullptr)
            .code != heif_error_Ok) {
        return {};
    }
    Image image(rawImage, &heif_image_release);
    const int width = heif_image_get_width(image.get(), heif_channel_interleaved);
    const int height = heif_image_get_height(image.get(), heif_channel_interleaved);
    int stride = 0;
    const uint8_t* pixels = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
    if (!pixels || width <= 0 || height <= 0) {
        return {};
    }
    // The stride is passed through, so any row padding in libheif's buffer is skipped and not read
    // as pixels.
    const QImage view(pixels, width, height, stride, alpha ? QImage::Format_RGBA8888 : QImage::Format_RGB888);
    return view.copy();  // the view borrows libheif's buffer, which goes with `image`
}

QImage decodeFirstFrame(const QString& path) {
    if (isHeifFile(path)) {
        return decodeHeif(path);
    }
    QImageReader reader(path);
    return reader.read();  // the first frame; later frames are not read
}

}  // namespace

// Example: a 4000x3000 source with a 1000x1000 target gives a factor of min(1, 0.25, 0.333) =
// 0.25, so the result is 1000x750. A target of 0 gives a factor of 0, which the max(1, …) turns
// into 1x1. A source smaller than the target keeps its size, because the factor never exceeds 1.
QSize transcodedSize(QSize source, std::uint32_t targetWidth, std::uint32_t targetHeight) {
    const double factor = std::min({1.0, static_cast<double>(targetWidth) / source.width(),
                                    static_cast<double>(targetHeight) / source.height()});
    const int width = std::max(1, static_cast<int>(source.width() * factor));
    const int height = std::max(1, static_cast<int>(source.height() * factor));
    return {width, height};
}

double clampedJpegQuality(double quality) {
    return std::clamp(quality, 0.4, 0.95);
}

bool TranscodeImageWithWic(const QString& inputPath, const QString& outputPath, std::uint32_t targetWidth,
                           std::uint32_t targetHeight, double quality) {
    const QImage frame = decodeFirstFrame(inputPath);
    if (frame.isNull() || frame.width() <= 0 || frame.height() <= 0) {
        return false;
    }
    const QSize size = transcodedSize(frame.size(), targetWidth, targetHeight);
    // When no scaling is needed, the frame is used as it is, without a resampling pass.
    const QImage scaled =
        size == frame.size() ? frame : frame.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);

    // Creates the output's parent folders. If that fails, nothing is opened or written.
    if (!QDir().mkpath(QFileInfo(outputPath).absolutePath())) {
        return false;
    }
    QSaveFile output(outputPath);
    if (!output.open(QIODevice::WriteOnly)) {
        return false;
    }
    QImageWriter writer(&output, "jpeg");
    writer.setQuality(static_cast<int>(std::lround(clampedJpegQuality(quality) * 100)));
    // Converting to RGB888 drops any alpha channel, since JPEG stores three channels. commit runs
    // only after a successful write; otherwise the QSaveFile is discarded and any earlier file at
    // outputPath stays as it was.
    return writer.write(scaled.convertToFormat(QImage::Format_RGB888)) && output.commit();
}

}  // namespace pelmar::host::platform

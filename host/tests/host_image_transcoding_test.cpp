// "decodeImageWithWic": an image file in, a bounded baseline JPEG out.
#include "host_window.h"
#include "platform/image_transcoder.h"
#include "support/host_fixture.h"

#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QPainter>

#include <libheif/heif.h>

#include <gtest/gtest.h>

#include <climits>

namespace pelmar::host {
namespace {

using channel::MethodReply;
using platform::clampedJpegQuality;
using platform::transcodedSize;
using testing::HostHome;

// Every failing decode in this file must answer with exactly this text, whatever the cause: text
// input, a truncated PNG or a missing file.
const QString kDecodeFailure =
    QStringLiteral("The system could not decode the image. Install HEIF image support or configure FFmpeg.");

// Left half red, right half blue: enough to see that the picture survived, not only its size.
QImage twoColourImage(int width, int height) {
    // Format_RGB32 has no alpha channel, and the two fills cover every pixel. The right half
    // starts at width / 2 and spans width - width / 2, so odd widths leave no gap: width 5 gives 2
    // red columns and 3 blue ones.
    QImage image(width, height, QImage::Format_RGB32);
    QPainter painter(&image);
    painter.fillRect(0, 0, width / 2, height, Qt::red);
    painter.fillRect(width / 2, 0, width - width / 2, height, Qt::blue);
    return image;
}

// Samples sit at a quarter and three quarters of the width, far from the red/blue edge where JPEG
// blurs colours. The 200 and 60 thresholds leave room for lossy colour shift.
void expectTwoColours(const QImage& image) {
    const QColor left = image.pixelColor(image.width() / 4, image.height() / 2);
    const QColor right = image.pixelColor(image.width() * 3 / 4, image.height() / 2);
    EXPECT_GT(left.red(), 200);
    EXPECT_LT(left.blue(), 60);
    EXPECT_GT(right.blue(), 200);
    EXPECT_LT(right.red(), 60);
}

class ImageTranscodingTest : public ::testing::Test {
  protected:
    // Goes through invokeHost, which hands back the reply itself, so tests can inspect error
    // codes. Width, height and quality are QVariants so any value can travel over the channel
    // unchanged.
    MethodReply decode(const QString& input, const QString& output, QVariant width, QVariant height,
                       QVariant quality) {
        return window.hostChannel().invokeHost(QStringLiteral("decodeImageWithWic"),
                                               QVariantMap{{"inputPath", input},
                                                           {"outputPath", output},
                                                           {"width", width},
                                                           {"height", height},
                                                           {"quality", quality}});
    }
    // EXPECT rather than ASSERT: the path is still returned when saving fails, and the decode step
    // then reports its own failure.
    QString savePng(const QString& name, const QImage& image) {
        const QString path = home.path(name);
        EXPECT_TRUE(image.save(path, "PNG"));
        return path;
    }

    HostHome home;
    // Members initialise in declaration order, so home exists before the window takes
    // home.services(). A unique channel name keeps this window's handlers apart from other
    // windows, because channels with the same name share handlers.
    HostWindow window{false, home.services(), testing::uniqueChannelName()};
};

TEST(ImageTranscoding, OutputSizeNeverEnlargesAndNeverVanishes) {
    // Traced with one scale for both sides and no enlargement: 4000x3000 into 1920x1080 is limited
    // by height (1080/3000 = 0.36), giving 1440x1080. Portrait 3000x4000 uses 1080/4000 = 0.27,
    // giving 810x1080. A zero bound still gives 1x1. 3x1000 into height 10 scales the width to
    // 0.03, which is kept at 1.
    const struct {
        QSize source;
        std::uint32_t width;
        std::uint32_t height;
        QSize expected;
    } cases[] = {
        {{4000, 3000}, 1920, 1080, {1440, 1080}},
        {{3000, 4000}, 1920, 1080, {810, 1080}},
        {{100, 50}, 1920, 1080, {100, 50}},
        {{4000, 3000}, 0, 1080, {1, 1}},
        {{4000, 3000}, UINT32_MAX, 1080, {1440, 1080}},  // -1 over the channel
        {{4000, 3000}, 1920, UINT32_MAX, {1920, 1440}},
        {{3, 1000}, 1920, 10, {1, 10}},
    };
    // The streamed sizes name the failing case, since EXPECT_EQ alone would not show which row
    // broke.
    for (const auto& c : cases) {
        EXPECT_EQ(transcodedSize(c.source, c.width, c.height), c.expected)
            << c.source.width() << "x" << c.source.height() << " into " << c.width << "x" << c.height;
    }
}

TEST(ImageTranscoding, QualityIsClampedToTheJpegRange) {
    const struct {
        double requested;
        double used;
    } cases[] = {{1.00, 0.95}, {0.20, 0.4}, {0.88, 0.88}, {0.0, 0.4}, {-0.5, 0.4}, {0.95, 0.95}, {0.4, 0.4}};
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(clampedJpegQuality(c.requested), c.used) << c.requested;
    }
}

// The output lies three folders deep under a cache folder that does not exist yet, so the decode
// must create the parent folders.
TEST_F(ImageTranscodingTest, ALargePhotoBecomesABoundedJpegInANewFolder) {
    const QString input = savePng(QStringLiteral("photo.png"), twoColourImage(4000, 3000));
    const QString output = home.path(QStringLiteral("cache/variants/deep/photo.jpg"));

    // 4000x3000 bounded by 1920x1080 gives 1440x1080, the same as the first row of the size table.
    const MethodReply reply = decode(input, output, 1920, 1080, 88);
    ASSERT_TRUE(reply.isSuccess()) << reply.errorMessage().toStdString();
    // A successful decode answers with an empty value, not with the output path.
    EXPECT_EQ(reply.value(), QVariant());

    QImageReader reader(output);
    EXPECT_EQ(reader.format(), QByteArray("jpeg"));
    const QImage jpeg = reader.read();
    ASSERT_FALSE(jpeg.isNull());
    EXPECT_EQ(jpeg.size(), QSize(1440, 1080));
    // The JPEG has no alpha channel, even though the reader could produce one for other formats.
    EXPECT_FALSE(jpeg.hasAlphaChannel());
    expectTwoColours(jpeg);
}

TEST_F(ImageTranscodingTest, QualityOutsideTheRangeWritesTheSameFileAsItsBound) {
    const QString input = savePng(QStringLiteral("small.png"), twoColourImage(320, 200));
    // Each quality writes its own q<quality>.jpg and returns the raw bytes, or an empty array when
    // the file is missing. Comparing bytes relies on the encoder giving identical output for
    // identical input and quality.
    const auto encoded = [&](int quality) {
        const QString output = home.path(QStringLiteral("q%1.jpg").arg(quality));
        EXPECT_TRUE(decode(input, output, 1920, 1080, quality).isSuccess());
        QFile file(output);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    // Channel qualities 100 and 20 give the same bytes as 95 and 40, which matches the 0.95 and
    // 0.4 bounds of clampedJpegQuality.
    EXPECT_EQ(encoded(100), encoded(95));
    EXPECT_EQ(encoded(20), encoded(40));
    // 88 differs from both bounds, so the quality really reaches the encoder and is not fixed at
    // one bound.
    EXPECT_NE(encoded(88), encoded(95));
    EXPECT_NE(encoded(88), encoded(40));
    // The small source is not enlarged.
    EXPECT_EQ(QImage(home.path(QStringLiteral("q88.jpg"))).size(), QSize(320, 200));
}

// The three inputs are text, a PNG cut to its first 40 bytes and a path that does not exist. The
// out/ folder is never created beforehand, and no output file may appear for any of them.
TEST_F(ImageTranscodingTest, WhatCannotBeDecodedFailsAndWritesNothing) {
    const QString text = home.write(QStringLiteral("notes.txt"), "this is not an image\n");
    const QString truncated = home.path(QStringLiteral("cut.png"));
    {
        // The block closes both QFiles, so the 40 bytes reach disk before the decode opens
        // cut.png.
        const QString full = savePng(QStringLiteral("full.png"), twoColourImage(64, 64));
        QFile source(full);
        ASSERT_TRUE(source.open(QIODevice::ReadOnly));
        QFile cut(truncated);
        ASSERT_TRUE(cut.open(QIODevice::WriteOnly));
        cut.write(source.read(40));
    }
    for (const QString& input : {text, truncated, home.path(QStringLiteral("missing.heic"))}) {
        // The output name includes the input's file name, so each case checks its own file and not
        // one left by an earlier case.
        const QString output = home.path(QStringLiteral("out/") + QFileInfo(input).fileName() + ".jpg");
        const MethodReply reply = decode(input, output, 1920, 1080, 88);
        EXPECT_EQ(reply.errorCode(), QStringLiteral("wic_decode_failed")) << input.toStdString();
        EXPECT_EQ(reply.errorMessage(), kDecodeFailure);
        EXPECT_FALSE(QFileInfo::exists(output));
    }
}

TEST_F(ImageTranscodingTest, HeifPhotosAreDecoded) {
    // Both directions are needed: the encoder writes the test input and the host decodes it.
    // Without them the test is skipped, not failed.
    if (!heif_have_encoder_for_format(heif_compression_HEVC) ||
        !heif_have_decoder_for_format(heif_compression_HEVC)) {
        GTEST_SKIP() << "libheif has no HEVC codec here";
    }
    // RGB888 packs each row as width * 3 bytes, matching libheif's interleaved 8-bit RGB plane.
    const QImage source = twoColourImage(640, 480).convertToFormat(QImage::Format_RGB888);
    const QString input = home.path(QStringLiteral("photo.heic"));
    {
        heif_context* context = heif_context_alloc();
        heif_encoder* encoder = nullptr;
        ASSERT_EQ(heif_context_get_encoder_for_format(context, heif_compression_HEVC, &encoder).code,
                  heif_error_Ok);
        heif_image* image = nullptr;
        heif_image_create(source.width(), source.height(), heif_colorspace_RGB, heif_chroma_interleaved_RGB,
                          &image);
        heif_image_add_plane(image, heif_channel_interleaved, source.width(), source.height(), 8);
        int stride = 0;
        uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
        for (int y = 0; y < source.height(); ++y) {
            // Rows are copied one at a time because the plane's stride may be larger than width *
            // 3.
            std::memcpy(plane + y * stride, source.constScanLine(y), static_cast<size_t>(source.width() * 3));
        }
        heif_encoder_set_lossy_quality(encoder, 90);
        ASSERT_EQ(heif_context_encode_image(context, image, encoder, nullptr, nullptr).code, heif_error_Ok);
        ASSERT_EQ(heif_context_write_to_file(context, QFile::encodeName(input).constData()).code,
                  heif_error_Ok);
        heif_image_release(image);
        heif_encoder_release(encoder);
        heif_context_free(context);
    }
    const QString output = home.path(QStringLiteral("photo.jpg"));
    // 640x480 bounded by 320x320 scales by 0.5 to 320x240; the height bound is not reached.
    const MethodReply reply = decode(input, output, 320, 320, 88);
    ASSERT_TRUE(reply.isSuccess()) << reply.errorMessage().toStdString();
    const QImage jpeg(output, "JPEG");
    EXPECT_EQ(jpeg.size(), QSize(320, 240));
    expectTwoColours(jpeg);
}

}  // namespace
}  // namespace pelmar::host

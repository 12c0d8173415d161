// Turning an image that the application cannot decode itself (HEIF photos above all) into a JPEG
// of bounded size, for "decodeImageWithWic".
#pragma once

#include <QSize>
#include <QString>

#include <cstdint>

namespace pelmar::host::platform {

// The output size: the source scaled by min(1, width / source width, height / source height),
// each side truncated and at least 1. The targets are unsigned, so a negative number sent over the
// channel does not limit its side.
QSize transcodedSize(QSize source, std::uint32_t targetWidth, std::uint32_t targetHeight);

// The JPEG quality used for a requested one: clamped to 0.4 .. 0.95.
double clampedJpegQuality(double quality);

// Decodes the first frame of `inputPath`, scales it down to fit the target and writes a baseline
// 24-bit JPEG to `outputPath`, creating its missing folders. The output appears only when it is
// complete. False when any step fails.
bool TranscodeImageWithWic(const QString& inputPath, const QString& outputPath, std::uint32_t targetWidth,
                           std::uint32_t targetHeight, double quality);

}  // namespace pelmar::host::platform

// QR images of share invitations: on screen, and as a PNG file handed to the share sheet.
//
// The PNG lies in a folder of this user only (0700, made with a random name by mkdtemp, so nothing
// planted beforehand can stand in for it), is created 0600 without following a link, and the whole
// folder is removed at the next start of the application.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>
#include <optional>

namespace pelmar {

enum class QrErrorCorrection { low, medium };

// The payload as black square modules on white, the four-module quiet zone kept, scaled to
// `pixels` square; a null image when the payload cannot be encoded.
QImage renderShareQr(const QString& payload, QrErrorCorrection level, int pixels);

// Writes the PNG of `payload` (error correction M, 1024 pixels) as "pelmar-share-<code>.png" into
// this process's private folder, replacing the file of the last share of the same code. The code
// part holds only the code's letters, digits and hyphens. None when there is no image or the file
// could not be written.
std::optional<QString> writeShareQrPng(const QString& code, const QString& payload);

// Removes the private folders that earlier runs left in the temporary folder (this user's only,
// without following links).
void removeShareQrLeftovers();

}  // namespace pelmar

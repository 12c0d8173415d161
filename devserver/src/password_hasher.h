// Argon2id password hashes in the standard encoded form ("$argon2id$v=19$m=...,t=...,p=...$salt$hash").
#pragma once

#include <QByteArray>
#include <QString>

namespace pelmar::devserver {

struct Argon2Cost {
    quint32 timeCost = 2;
    quint32 memoryKiB = 19 * 1024;
    quint32 parallelism = 1;
};

QString hashPassword(const QString& password, const Argon2Cost& cost = {});
bool verifyPassword(const QString& password, const QString& encodedHash);

// Random bytes from the system's secure source, as unpadded base64url.
QString randomToken(int bytes = 32);
// `length` characters drawn uniformly from A-Z and 0-9 by the system's secure source.
QString randomCode(int length);
// The SHA-256 of a token as hexadecimal: tokens are stored only in this form.
QString tokenDigest(const QString& token);

}  // namespace pelmar::devserver

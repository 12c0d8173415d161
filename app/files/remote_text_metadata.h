// The session under which a text file of another device is read and written back: the reply to
// its text probe.
#pragma once

#include <QJsonObject>
#include <QString>

namespace pelmar {

struct RemoteTextMetadata {
    QString sessionId;
    QString fileId;
    QString fileVersion;
    qint64 size = 0;
    bool canEdit = false;

    // All but "canEdit" are required; "size" is truncated.
    static RemoteTextMetadata fromJson(const QJsonObject& reply);
};

}  // namespace pelmar

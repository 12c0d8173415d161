// What this PC advertises at the server's mobile-provider endpoint: its published roots and its phone
// backup service.
#pragma once

#include <QString>
#include <QStringList>

#include "common/ordered_json.h"

namespace pelmar {

struct ProviderRootCapability {
    QString rootId;
    QString name;
    qint64 fileCount = 0;
    qint64 totalSize = 0;

    // {"rootId", "name", "fileCount", "totalSize", "providerType": "directory", "readOnly": false,
    //  "canUpload": true, "canEdit": true, "canDelete": true}.
    OrderedJson toJson() const;
};

struct MobileBackupCapability {
    bool enabled = false;
    QStringList sourceDeviceIds;
    QString destinationLabel;

    // {"enabled", "sourceDeviceIds", "destinationLabel"}.
    OrderedJson toJson() const;
};

}  // namespace pelmar

// What the automatic folder sync last did with each folder of this PC, so that the window can say
// whether a folder is being synced, is up to date, or could not reach another device.
#pragma once

#include <QDateTime>
#include <QHash>
#include <QString>
#include <optional>

namespace pelmar {

struct FolderSyncRootOutcome {
    // Changes went out or contents came in during the folder's latest step: it is being synced. A
    // step with nothing to move ends that.
    bool transferring = false;
    // The device a push or fetch of the folder's latest step failed with, and the cause; none when
    // that step went through.
    std::optional<QString> failedDeviceId;
    std::optional<QString> failure;
    // When a step of the folder last ended with nothing failed.
    std::optional<QDateTime> lastSynced;

    bool operator==(const FolderSyncRootOutcome&) const = default;
};

// By sync root id; a folder the sync has not reached yet is missing.
using FolderSyncOutcome = QHash<QString, FolderSyncRootOutcome>;

}  // namespace pelmar

// The application's own folders (support, download staging, replicas, caches) are for this user only.
#pragma once

#include <QString>

namespace pelmar {

// Creates `path` with its parents, then narrows `path` itself to 0700 when it is a folder of this user
// and allows others more (an existing folder included; links are not followed). False when the
// folder could not be created.
bool makePrivateFolder(const QString& path);

}  // namespace pelmar

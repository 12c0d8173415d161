// Opening the sync core library `pelmar_sync_core` and binding its two C exports.
//
// The library is taken from one folder by its absolute path, never through the loader's search
// order, so that a file of the same name elsewhere on the search path is never run in its place.
// Each library file is loaded once per process and stays loaded.
#pragma once

#include <QString>
#include <stdexcept>

namespace pelmar {

// `create` of the bridge failed: the library or one of its exports is missing, the file is not a
// loadable library, or there is no support folder for the database.
class SyncCoreLoadError : public std::runtime_error {
  public:
    explicit SyncCoreLoadError(const QString& message) : std::runtime_error(message.toStdString()) {}
};

// Takes a NUL-terminated UTF-8 JSON request and returns a NUL-terminated UTF-8 JSON reply that the
// library owns.
using SyncCoreCallFunction = char* (*)(const char* request);
// Releases one reply of the call function.
using SyncCoreFreeFunction = void (*)(char* reply);

struct SyncCoreLibrary {
    SyncCoreCallFunction call = nullptr;
    SyncCoreFreeFunction freeString = nullptr;
};

// "libpelmar_sync_core.so" here, "pelmar_sync_core.dll" in a Windows build.
QString syncCoreLibraryFileName();

// Loads the library file of that name from `folder` (made absolute) and binds
// "pelmar_sync_core_call", then "pelmar_sync_core_free_string". Throws `SyncCoreLoadError` with the
// loader's message. Called from the application's event loop only.
SyncCoreLibrary openSyncCoreLibrary(const QString& folder);

}  // namespace pelmar

/*
 * Finds this platform's library file in one folder, loads it with QLibrary and binds its call and
 * free exports into a SyncCoreLibrary of plain function pointers. A process-wide table keyed by
 * absolute path hands back the same pair on later calls, so each file is loaded and resolved once.
 */
#include "bridge/sync_core_library.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QLibrary>

namespace pelmar {
namespace {

constexpr const char* kCallExport = "pelmar_sync_core_call";
constexpr const char* kFreeExport = "pelmar_sync_core_free_string";

}  // namespace

QString syncCoreLibraryFileName() {
#ifdef Q_OS_WIN
    return QStringLiteral("pelmar_sync_core.dll");
#else
    return QStringLiteral("libpelmar_sync_core.so");
#endif
}

SyncCoreLibrary openSyncCoreLibrary(const QString& folder) {
    // Nothing unloads the library: the bridges hold plain function pointers into it.
    static QHash<QString, SyncCoreLibrary> opened;

    const QString path = QDir(folder).absoluteFilePath(syncCoreLibraryFileName());
    // A path that was already bound returns its pair without touching the loader; a failed load is
    // never stored, so the next call for that path tries again.
    if (const auto found = opened.constFind(path); found != opened.constEnd()) {
        return *found;
    }
    // Checked first so that a missing file gets a message naming the path instead of the loader's
    // own text.
    if (!QFileInfo(path).isFile()) {
        throw SyncCoreLoadError(QStringLiteral("The sync core library is missing: %1").arg(path));
    }

    QLibrary library(path);
    if (!library.load()) {
        throw SyncCoreLoadError(library.errorString());
    }
    // On a missing export the load is undone before throwing, and the path never reaches the
    // table.
    const auto bind = [&library, &path](const char* name) {
        QFunctionPointer function = library.resolve(name);
        if (!function) {
            library.unload();
            throw SyncCoreLoadError(QStringLiteral("The sync core library %1 has no export \"%2\".")
                                        .arg(path, QLatin1String(name)));
        }
        return function;
    };
    SyncCoreLibrary bound;
    bound.call = reinterpret_cast<SyncCoreCallFunction>(bind(kCallExport));
    bound.freeString = reinterpret_cast<SyncCoreFreeFunction>(bind(kFreeExport));
    // The QLibrary object goes out of scope without unloading, which keeps the library loaded.
    opened.insert(path, bound);
    return bound;
}

}  // namespace pelmar

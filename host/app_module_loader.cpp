/*
 * Locates the application module in the program folder, loads it and resolves its entry symbol.
 * Each failure is reported through `error`: a missing file, a load error carrying the loader's own
 * text, or an absent entry point. Each check returns before the next one runs, so the caller gets
 * exactly one reason, and a non-empty result is always a resolved entry.
 */
#include "app_module_loader.h"

#include <QDir>
#include <QFileInfo>
#include <QLibrary>

namespace pelmar::host {

QString appModulePath(const QString& programFolder) {
    return QDir(programFolder)
        .filePath(QLatin1String(channel::kAppModuleFolder) + u'/' + QLatin1String(channel::kAppModuleFile));
}

std::optional<channel::AppEntryFunction> loadAppModule(const QString& programFolder, QString* error) {
    const QString path = appModulePath(programFolder);
    if (!QFileInfo(path).isFile()) {
        *error = QStringLiteral("the application module %1 is missing").arg(QDir::toNativeSeparators(path));
        return std::nullopt;
    }
    // Not unloaded when `library` goes: the module's code runs until the process ends.
    QLibrary library(path);
    if (!library.load()) {
        *error = QStringLiteral("the application module %1 could not be loaded: %2")
                     .arg(path, library.errorString());
        return std::nullopt;
    }
    const auto entry = reinterpret_cast<channel::AppEntryFunction>(library.resolve(channel::kAppEntrySymbol));
    if (!entry) {
        *error = QStringLiteral("the application module %1 has no entry point %2")
                     .arg(path, QLatin1String(channel::kAppEntrySymbol));
        return std::nullopt;
    }
    return entry;
}

}  // namespace pelmar::host

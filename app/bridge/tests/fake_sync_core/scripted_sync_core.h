// The tests' handle on the scripted stand-in for the sync core library: the same loaded copy that
// the code under test calls into (a library file is loaded once per process). It answers from
// replies queued in order or set per action, and records every request.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLibrary>
#include <QList>
#include <QString>
#include <stdexcept>

#include "bridge/sync_core_library.h"

namespace pelmar::testing {

// The folder that holds the scripted library under the real library's file name.
inline const QString kScriptedLibraryFolder = QStringLiteral(PELMAR_FAKE_SYNC_CORE_DIR "/scripted");

struct ScriptedSyncCore {
    void (*reset)() = nullptr;
    void (*pushReply)(const char*) = nullptr;
    void (*setActionReply)(const char* action, const char* reply) = nullptr;
    int (*requestCount)() = nullptr;
    const char* (*request)(int) = nullptr;
    int (*liveReplies)() = nullptr;
    int (*releases)() = nullptr;
    int (*strayReleases)() = nullptr;

    // Loaded on first use; throws when the library or one of its exports is missing.
    static ScriptedSyncCore& instance() {
        static ScriptedSyncCore core = load();
        return core;
    }

    // The last request exactly as written.
    QString lastRequest() const { return QString::fromUtf8(request(requestCount() - 1)); }

    // The requests of one action, in order.
    QList<QJsonObject> requestsOf(const char* action) const {
        QList<QJsonObject> found;
        for (int i = 0; i < requestCount(); ++i) {
            const QJsonObject object = QJsonDocument::fromJson(request(i)).object();
            if (object.value(QStringLiteral("action")).toString() == QLatin1String(action)) {
                found.append(object);
            }
        }
        return found;
    }

  private:
    template <typename Function>
    static void bind(QLibrary& library, Function& function, const char* name) {
        function = reinterpret_cast<Function>(library.resolve(name));
        if (!function) {
            throw std::runtime_error(library.errorString().toStdString());
        }
    }

    static ScriptedSyncCore load() {
        QLibrary library(QDir(kScriptedLibraryFolder).filePath(syncCoreLibraryFileName()));
        ScriptedSyncCore core;
        bind(library, core.reset, "fake_sync_core_reset");
        bind(library, core.pushReply, "fake_sync_core_push_reply");
        bind(library, core.setActionReply, "fake_sync_core_set_action_reply");
        bind(library, core.requestCount, "fake_sync_core_request_count");
        bind(library, core.request, "fake_sync_core_request");
        bind(library, core.liveReplies, "fake_sync_core_live_replies");
        bind(library, core.releases, "fake_sync_core_releases");
        bind(library, core.strayReleases, "fake_sync_core_stray_releases");
        return core;
    }
};

}  // namespace pelmar::testing

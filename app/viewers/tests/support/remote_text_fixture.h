// What the text editor tests share: the device that holds the file played in memory (the content's
// SHA-256 is its version), timers the test fires itself, and drafts in the real sync core library in
// a temporary support folder.
#pragma once

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QMap>
#include <QTemporaryDir>

#include "peer/p2p_errors.h"
#include "sqlite_row.h"
#include "bridge/sync_core_bridge.h"
#include "test_support/api_test_support.h"
#include "viewers/remote_text_editor_controller.h"

// Lets GoogleTest print QString and QStringList values in quotes and brackets in failure messages
// instead of as raw bytes.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}
inline void PrintTo(const QStringList& texts, std::ostream* out) {
    *out << '[' << texts.join(", ").toStdString() << ']';
}

namespace pelmar::testing {

using namespace std::chrono_literals;

// Lowercase hex SHA-256 of the bytes; the fake device uses it as a file's version, so any content
// change gives a new version.
inline QString sha256(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// A file that cannot be opened reads the same as an empty one.
inline QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The device that serves the files, with every request it was sent.
struct TextServingDevice {
    QMap<QString, QByteArray> files;  // by file id
    bool canEdit = true;

    QStringList probes;   // session ids
    QStringList ranges;   // "session offset+length #sequence"
    QStringList closes;   // session ids
    QStringList saves;    // "fileId expected=<first 8 of the version>"
    QStringList uploads;  // "folder|name"
    QStringList stagedPaths;
    // While set, every probe is recorded and then fails with this error; unlike saveFailure it is
    // not cleared.
    std::exception_ptr probeFailure;
    // Thrown on every range request after it is recorded, before the version check.
    std::exception_ptr rangeFailure;
    std::exception_ptr saveFailure;  // once
    std::function<void()> beforeSave;
    std::function<void()> beforeUpload;  // once, before the staged file is read

    // A file id that is not held hashes the empty array, so even a missing file has a version.
    QString version(const QString& fileId) const { return sha256(files.value(fileId)); }

    // The lambdas capture this, so the device must outlive the peer it returns; each handler
    // records its request before anything can fail.
    RemoteTextPeer peer() {
        RemoteTextPeer peer;
        peer.probe = [this](RemoteEntry entry, QString, QString,
                            QString sessionId) -> QCoro::Task<RemoteTextMetadata> {
            probes.append(sessionId);
            if (probeFailure) {
                std::rethrow_exception(probeFailure);
            }
            co_return RemoteTextMetadata{sessionId, entry.relativePath, version(entry.relativePath),
                                         qint64(files.value(entry.relativePath).size()), canEdit};
        };
        peer.range = [this](QString fileId, std::optional<QString> fileVersion, qint64 length, qint64 offset,
                            QString, QString, qint64 sequence,
                            QString sessionId) -> QCoro::Task<MediaRangeResponse> {
            ranges.append(
                QStringLiteral("%1 %2+%3 #%4").arg(sessionId).arg(offset).arg(length).arg(sequence));
            if (rangeFailure) {
                std::rethrow_exception(rangeFailure);
            }
            // A version that differs from the current content, or no version at all, fails with
            // file_version_changed.
            if (fileVersion != version(fileId)) {
                throw P2pException("file_version_changed", "The file changed.");
            }
            const QByteArray& bytes = files[fileId];
            // The last flag is set once offset + length reaches the file's size: for the 23-byte
            // notes file, offset 16 and length 8 give 24 ≥ 23, so that reply is the last.
            co_return MediaRangeResponse{bytes.mid(offset, length), offset + length >= bytes.size()};
        };
        peer.closeSession = [this](QString, QString sessionId) -> QCoro::Task<> {
            closes.append(sessionId);
            co_return;
        };
        // Steps in order: record the save, throw the one-shot failure if set, run the one-shot
        // hook (which can change the file underneath), refuse with text_conflict if the version is
        // no longer the expected one, then take the staged file's content and return its new
        // version.
        peer.save = [this](QString expected, QString fileId, QString, QString, QString,
                           QString localPath) -> QCoro::Task<QString> {
            saves.append(fileId + " expected=" + expected.left(8));
            stagedPaths.append(localPath);
            if (auto failure = std::exchange(saveFailure, nullptr)) {
                std::rethrow_exception(failure);
            }
            if (beforeSave) {
                std::exchange(beforeSave, nullptr)();
            }
            if (version(fileId) != expected) {
                throw P2pException("text_conflict",
                                   "The file changed since it was opened: " + version(fileId));
            }
            files[fileId] = readFile(localPath);
            co_return version(fileId);
        };
        // No version check here: the staged file is stored under "folder/name", or under the bare
        // name when folder is empty, replacing any file of that id.
        peer.upload = [this](QString name, QString localPath, QString, QString folder,
                             QString) -> QCoro::Task<> {
            uploads.append(folder + u'|' + name);
            stagedPaths.append(localPath);
            if (beforeUpload) {
                std::exchange(beforeUpload, nullptr)();
            }
            files[folder.isEmpty() ? name : folder + u'/' + name] = readFile(localPath);
            co_return;
        };
        return peer;
    }
};

// Timers that run only when the test fires them.
struct ManualTimers {
    // One started timer; live is shared with the cancel function handed back, so either cancelling
    // or firing turns it off.
    struct Pending {
        std::chrono::milliseconds delay;
        std::function<void()> action;
        std::shared_ptr<bool> live;
    };
    std::vector<Pending> pending;

    // Entries are never removed from pending; a cancelled or fired timer only has live set to
    // false, so waiting() and fire() skip it.
    RemoteTextEditorController::Scheduler scheduler() {
        return [this](std::chrono::milliseconds delay, std::function<void()> action) {
            auto live = std::make_shared<bool>(true);
            pending.push_back({delay, std::move(action), live});
            return std::function<void()>([live] { *live = false; });
        };
    }
    // How many started timers of that delay are still waiting.
    int waiting(std::chrono::milliseconds delay) const {
        return int(std::count_if(pending.begin(), pending.end(),
                                 [&](const Pending& p) { return *p.live && p.delay == delay; }));
    }
    // Runs every waiting timer of that delay, as the time passing would.
    void fire(std::chrono::milliseconds delay) {
        // Due timers are collected and marked off before any action runs, so an action that starts
        // a new timer of the same delay does not run in this pass, and growing pending cannot
        // disturb the loop.
        std::vector<Pending> due;
        for (Pending& p : pending) {
            if (*p.live && p.delay == delay) {
                *p.live = false;
                due.push_back(p);
            }
        }
        for (Pending& p : due) {
            p.action();
        }
    }
};

class RemoteTextFixture : public ::testing::Test {
  protected:
    // PELMAR_BIN_DIR must name the program folder; the sync core bridge keeps its data under core
    // in the temporary folder, and the draft store works through that bridge.
    void SetUp() override {
        ASSERT_TRUE(support.isValid());
        const QByteArray binDir = qgetenv("PELMAR_BIN_DIR");
        ASSERT_FALSE(binDir.isEmpty()) << "PELMAR_BIN_DIR names the program folder; ctest sets it";
        ASSERT_TRUE(QDir().mkpath(support.filePath("core")));
        bridge = std::make_shared<SyncCoreBridge>(
            SyncCoreBridge::create(support.filePath("core"), QString::fromLocal8Bit(binDir)));
        store = std::make_shared<DesktopTextDraftStore>(bridge);
        device.files["docs/notes.txt"] = "first line\nsecond line\n";
    }

    // The size comes from the device's current content for that id, or 0 when it holds none.
    RemoteEntry entry(const QString& fileId = QStringLiteral("docs/notes.txt")) const {
        RemoteEntry e;
        e.relativePath = fileId;
        e.name = fileId.section(u'/', -1);
        e.size = device.files.value(fileId).size();
        e.previewAction = RemotePreviewAction::textEdit;
        return e;
    }

    std::unique_ptr<RemoteTextEditorController> controller(
        const QString& fileId = QStringLiteral("docs/notes.txt"), bool canEdit = true) {
        RemoteTextEditorController::Options options;
        options.peer = device.peer();
        options.draftStore = store;
        options.peerDeviceId = QStringLiteral("windows-b");
        options.rootId = QStringLiteral("R");
        options.entry = entry(fileId);
        options.canEdit = canEdit;
        options.supportFolder = support.filePath("app");
        options.scheduler = timers.scheduler();
        return std::make_unique<RemoteTextEditorController>(std::move(options));
    }

    // Awaits initialize and reports an error as a failed expectation, but still returns the editor
    // so the test can go on.
    std::unique_ptr<RemoteTextEditorController> opened(
        const QString& fileId = QStringLiteral("docs/notes.txt"), bool canEdit = true) {
        auto editor = controller(fileId, canEdit);
        await(editor->initialize());
        EXPECT_FALSE(editor->error()) << editor->error().value_or("").toStdString();
        return editor;
    }

    // Types as a user would: the text changes, the caret lands at its end.
    static void type(RemoteTextEditorController& editor, const QString& text) {
        editor.field().setText(text);
    }

    std::optional<TextDraft> storedDraft(const QString& fileId = QStringLiteral("docs/notes.txt")) {
        return await(store->load(fileId, QStringLiteral("windows-b"), QStringLiteral("R")));
    }

    // Returns the first row for that session id: file id, file version, encoding, mode, and
    // whether closed_at_ms is set.
    QStringList sessionRow(const QString& id) const {
        return firstRowOf(bridge->databasePath(),
                          "SELECT file_id, file_version, encoding, mode, closed_at_ms IS NOT NULL FROM "
                          "text_edit_sessions WHERE id = '" +
                              id + "'");
    }

    // Names of the plain files staged under app/text_drafts in the support folder.
    QStringList stagedFiles() const {
        return QDir(support.filePath("app/text_drafts")).entryList(QDir::Files);
    }

    // Declared first among the members, so it is destroyed last, after the bridge and store that
    // use it.
    QTemporaryDir support;
    std::shared_ptr<SyncCoreBridge> bridge;
    std::shared_ptr<DesktopTextDraftStore> store;
    TextServingDevice device;
    ManualTimers timers;
};

}  // namespace pelmar::testing

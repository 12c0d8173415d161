// What the external edit tests share: the other device played by a folder (the content's SHA-256 is
// its version), the host channel answered by a recording handler, and the real sync core library
// in a temporary support folder.
#pragma once

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QTemporaryDir>
#include <QTest>

#include "peer/p2p_errors.h"
#include "sqlite_row.h"
#include "sync/external_edit_controller.h"
#include "test_support/api_test_support.h"

// Failures print texts as texts.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}
// Prints a string list as its items joined by ", " inside brackets, so {"a", "b"} shows as [a, b];
// unlike the single-text printer above, the items carry no quotes.
inline void PrintTo(const QStringList& texts, std::ostream* out) {
    *out << '[' << texts.join(", ").toStdString() << ']';
}

namespace pelmar::testing {

using namespace std::chrono_literals;

// Gives an empty array whenever the file cannot be opened, so a missing file reads the same as an
// empty one and its version is the hash of no bytes.
inline QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Creates the parent folders first, so a path such as Reports/Plan.docx under a fresh root can be
// written. A failed open is a fatal failure that returns from this helper only; the caller keeps
// running.
inline void writeAll(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// Lower-case hex of the SHA-256 digest, 64 characters. OtherDevice uses it as a file's version, so
// two files with the same bytes share a version.
inline QString sha256(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// The device that holds the document: a folder, with the content's hash as its version.
struct OtherDevice {
    // Folder that stands for the device; each file id is a path relative to it.
    QString root;
    // Every probe id in call order, appended before any probe failure is thrown.
    QStringList probeIds;
    // Number of downloads so far, which also numbers the staged copies.
    int downloads = 0;
    // Job id of every save call, including calls that then throw.
    QStringList saveJobs;
    // When set, the matching peer call throws this exception instead of doing its work. The fields
    // are read at call time, so a test can set them after the peer was made.
    std::optional<P2pException> probeFailure;
    std::optional<P2pException> saveFailure;
    std::optional<P2pException> copyFailure;
    bool changeBeforeSave = false;  // another edit lands between the version probe and the save

    // Plain concatenation, so the id is used exactly as given, separators included.
    QString file(const QString& fileId) const { return root + u'/' + fileId; }
    QString version(const QString& fileId) const { return sha256(readAll(file(fileId))); }

    // The lambdas capture this, so the device must outlive the returned peer and any controller
    // holding it. Every call reads and writes this object's files and counters.
    ExternalEditPeer peer() {
        ExternalEditPeer peer;
        // The answer is built from the file as it is now: its hash as the version and its current
        // byte count as the size. The two unnamed texts are ignored.
        peer.probe = [this](RemoteEntry entry, QString, QString,
                            QString probeId) -> QCoro::Task<RemoteTextMetadata> {
            probeIds.append(probeId);
            if (probeFailure) {
                throw *probeFailure;
            }
            co_return RemoteTextMetadata{probeId, entry.relativePath, version(entry.relativePath),
                                         qint64(readAll(file(entry.relativePath)).size()), true};
        };
        peer.download = [this](RemoteEntry entry, QString, QString) -> QCoro::Task<QString> {
            ++downloads;
            // Staged copies go into the root's parent folder as download-1, download-2 and so on.
            // The counter keeps the names apart, since QFile::copy does not overwrite an existing
            // target.
            const QString staged = root + QStringLiteral("/../download-%1").arg(downloads);
            QFile::copy(file(entry.relativePath), staged);
            co_return staged;
        };
        // Acts as a conditional save. The expected version must equal the hash of the file at the
        // moment of the save; otherwise a text_conflict exception names the current version.
        peer.save = [this](QString expected, QString fileId, QString localPath, QString, QString,
                           QString jobId) -> QCoro::Task<QString> {
            saveJobs.append(jobId);
            if (saveFailure) {
                throw *saveFailure;
            }
            // Writing here makes the current hash differ from the version the caller probed, so
            // the conflict branch below is taken.
            if (changeBeforeSave) {
                writeAll(file(fileId), "changed during the upload");
            }
            if (version(fileId) != expected) {
                throw P2pException("text_conflict",
                                   "The file changed since it was opened: " + version(fileId));
            }
            // On success the file takes the local copy's bytes, and the returned version is their
            // hash.
            writeAll(file(fileId), readAll(localPath));
            co_return version(fileId);
        };
        // Writes the local copy at remotePath under the root, creating folders as needed, so a
        // conflict copy shows up as one more file of the device.
        peer.uploadConflictCopy = [this](QString remotePath, QString localPath, QString,
                                         QString) -> QCoro::Task<> {
            if (copyFailure) {
                throw *copyFailure;
            }
            writeAll(file(remotePath), readAll(localPath));
            co_return;
        };
        return peer;
    }
};

class ExternalEditFixture : public ::testing::Test {
  protected:
    // Both temporary folders must exist before anything else. The bridge loads the sync core from
    // the folder named by PELMAR_BIN_DIR and keeps its data in the support folder, and the store
    // shares that bridge.
    void SetUp() override {
        ASSERT_TRUE(support.isValid() && elsewhere.isValid());
        const QByteArray binDir = qgetenv("PELMAR_BIN_DIR");
        ASSERT_FALSE(binDir.isEmpty()) << "PELMAR_BIN_DIR names the program folder; ctest sets it";
        bridge = std::make_shared<SyncCoreBridge>(
            SyncCoreBridge::create(support.path(), QString::fromLocal8Bit(binDir)));
        store = std::make_shared<DesktopExternalEditStore>(bridge);
        // The device's folder is named R inside the second temporary folder. It starts with one
        // 10-byte file, "first plan", which is the default entry every controller opens.
        remote.root = elsewhere.filePath("R");
        writeAll(remote.file("Reports/Plan.docx"), "first plan");
        hostRegistration =
            channel::MethodChannel(kChannel).setHostHandler([this](const channel::MethodCall& call) {
                if (call.method == "openFile" || call.method == "openFileWith") {
                    const QString path = call.arguments.toString();
                    // The log line is the method, a space and the path, plus " (missing)" when no
                    // file exists at that path at the moment the call arrives.
                    opened.append(call.method + u' ' + path + (QFile::exists(path) ? "" : " (missing)"));
                    return channel::MethodReply::success();
                }
                if (call.method == "availableStorageBytes") {
                    return channel::MethodReply::success(QVariant(available));
                }
                if (call.method == "secureRead") {
                    const QString key = call.arguments.toString();
                    // An unknown key answers with an empty QVariant rather than an empty text.
                    return channel::MethodReply::success(secrets.contains(key) ? QVariant(secrets.value(key))
                                                                               : QVariant());
                }
                if (call.method == "secureWrite") {
                    const QVariantMap map = call.arguments.toMap();
                    secrets.insert(map.value("key").toString(), map.value("value").toString());
                    return channel::MethodReply::success();
                }
                return channel::MethodReply::notImplemented();
            });
    }

    // The name is the last path segment and the size is the device's current byte count. For
    // example, Reports/Plan.docx gives Plan.docx and 10 while the file still holds "first plan".
    RemoteEntry entry(const QString& fileId = QStringLiteral("Reports/Plan.docx")) const {
        RemoteEntry e;
        e.relativePath = fileId;
        e.name = fileId.section(u'/', -1);
        e.size = readAll(remote.file(fileId)).size();
        return e;
    }

    // A default RemoteEntry has an empty name, which selects the default entry. Each controller
    // gets a fresh peer over the same device and the shared store.
    std::unique_ptr<ExternalEditController> controller(
        bool editable = true, std::optional<ExternalEditSession> resume = std::nullopt,
        RemoteEntry which = RemoteEntry()) {
        ExternalEditController::Options options;
        options.editable = editable;
        options.deviceId = QStringLiteral("windows-a:b");
        options.entry = which.name.isEmpty() ? entry() : which;
        options.peer = remote.peer();
        options.peerDeviceId = QStringLiteral("windows-b");
        options.rootId = QStringLiteral("R");
        options.resume = std::move(resume);
        options.store = store;
        options.host = DocumentExternalActions(channel::MethodChannel(kChannel));
        auto made = std::make_unique<ExternalEditController>(std::move(options));
        made->useTiming({100ms, 400ms});
        // Keeps two logs on every change signal: the session states, with a repeat of the last
        // state dropped, and one line per settled record holding the state, a space and the first
        // eight characters of the hash.
        QObject::connect(made.get(), &ExternalEditController::changed, made.get(), [this, c = made.get()] {
            if (c->session() && (states.isEmpty() || states.last() != c->session()->state)) {
                states.append(c->session()->state);
            }
            // Every record a finished check stores is new (its update time and hash).
            if (c->stable() && c->session() && c->session() != lastSettled) {
                lastSettled = c->session();
                settled.append(c->session()->state + u' ' + c->session()->currentHash.left(8));
            }
        });
        return made;
    }

    // A started edit, its copy's path and cache folder.
    std::unique_ptr<ExternalEditController> started(bool editable = true) {
        auto edit = controller(editable);
        await(edit->initialize());
        EXPECT_FALSE(edit->error()) << edit->error().value_or("").toStdString();
        return edit;
    }

    // Saves the copy as an editor would and waits until the edit has settled on it.
    void save(ExternalEditController& edit, const QByteArray& content) {
        // Writes the bytes over the session's local copy. It then waits up to 5000 ms until the
        // edit is stable and its current hash equals the hash of exactly those bytes.
        writeAll(edit.session()->localPath, content);
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return edit.stable() && edit.session()->currentHash == sha256(content); }, 5000));
    }

    // Searches the store's recoverable sessions by id; returns nullopt when none matches.
    std::optional<ExternalEditSession> recorded(const QString& id) const {
        for (const ExternalEditSession& session : store->recoverable()) {
            if (session.id == id) {
                return session;
            }
        }
        return std::nullopt;
    }

    // One row of the sync index, as the library stored it.
    QStringList row(const QString& sql) const { return testing::firstRowOf(bridge->databasePath(), sql); }

    static inline const QString kChannel = QStringLiteral("test.external-edit");
    QTemporaryDir support;
    QTemporaryDir elsewhere;
    std::shared_ptr<SyncCoreBridge> bridge;
    std::shared_ptr<DesktopExternalEditStore> store;
    OtherDevice remote;
    // The registration returned by setHostHandler, kept for the whole test.
    channel::HandlerRegistration hostRegistration;
    // Lines logged by the host handler for openFile and openFileWith calls.
    QStringList opened;
    // Answer to availableStorageBytes; zero unless a test sets it.
    qint64 available = 0;
    QHash<QString, QString> secrets;
    // Session states in the order seen, with no two equal neighbours.
    QStringList states;
    QStringList settled;
    // Last session written to settled, compared with each new one so a record is logged once.
    std::optional<ExternalEditSession> lastSettled;
};

}  // namespace pelmar::testing

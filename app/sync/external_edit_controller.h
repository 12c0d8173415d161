// One external edit: a document of another device taken into this PC's private cache, opened in a
// local application, watched for saved changes, sent back with a version check, with a change on
// the other device settled as a conflict, and the cache encrypted while nobody works on it.
//
// Runs on the application's event loop and informs its listeners (`changed`) after every change of
// what it shows. Every step is recorded in the sync core library through the store, so an edit whose
// application or PC stopped can be taken up again.
#pragma once

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "bridge/remote_entry.h"
#include "platform/document_external_actions.h"
#include "sync/desktop_external_edit_store.h"
#include "sync/external_edit_crypto.h"
#include "sync/external_edit_session.h"
#include "files/remote_text_metadata.h"

namespace pelmar {

class FileTransfers;
class RemoteMedia;

// What an edit asks of the device that holds the document.
struct ExternalEditPeer {
    // "TEXT_PROBE_REQUEST" with the probe id as "session_id".
    std::function<QCoro::Task<RemoteTextMetadata>(RemoteEntry, QString deviceId, QString rootId,
                                                  QString probeId)>
        probe;
    // Downloads with the purpose "external_edit_cache"; the path of the downloaded file.
    std::function<QCoro::Task<QString>(RemoteEntry, QString deviceId, QString rootId)> download;
    // Writes the copy over the remote file when its version is still the expected one; the new version.
    std::function<QCoro::Task<QString>(QString expectedVersion, QString fileId, QString localPath,
                                       QString deviceId, QString rootId, QString jobId)>
        save;
    // Uploads the copy as a new file at that path of the root.
    std::function<QCoro::Task<>(QString remotePath, QString localPath, QString deviceId, QString rootId)>
        uploadConflictCopy;

    // The peer service's own operations; a call after the service is gone fails as "peer_offline".
    static ExternalEditPeer of(RemoteMedia* media, FileTransfers* transfers);
};

class ExternalEditController : public QObject {
    Q_OBJECT

  public:
    struct Options {
        bool editable = false;
        QString deviceId;  // this device, named in conflict copies
        RemoteEntry entry;
        ExternalEditPeer peer;
        QString peerDeviceId;
        QString rootId;
        std::optional<ExternalEditSession> resume;
        std::shared_ptr<DesktopExternalEditStore> store;
        DocumentExternalActions host;
        // The cache key's secure storage; by default the host's.
        std::optional<ExternalEditCrypto::KeyStore> cacheKeys;
    };

    // How often the copy is looked at and how long a change must stay still before it counts.
    struct Timing {
        std::chrono::milliseconds poll{1000};
        std::chrono::milliseconds settle{2000};
    };

    static constexpr qint64 kStorageMarginBytes = 67'108'864;
    static constexpr qint64 kOneDaySeconds = 86'400;

    explicit ExternalEditController(Options options, QObject* parent = nullptr);
    ~ExternalEditController() override;

    void useTiming(Timing timing) { m_timing = timing; }

    QCoro::Task<> initialize();
    QCoro::Task<> openExternal(bool chooseApplication = false);
    QCoro::Task<> checkForChanges();
    QCoro::Task<> upload();
    QCoro::Task<> keepConflictCopy();
    QCoro::Task<> downloadLatest();
    QCoro::Task<> cancelConflict();
    QCoro::Task<> protectCache();
    QCoro::Task<> unlockCache();
    QCoro::Task<> discard();
    // Stops the poll.
    void dispose();

    bool editable() const { return m_options.editable; }
    const RemoteEntry& entry() const { return m_options.entry; }
    // The device and shared root the edited file lies in.
    const QString& peerDeviceId() const { return m_options.peerDeviceId; }
    const QString& rootId() const { return m_options.rootId; }
    const std::optional<ExternalEditSession>& session() const { return m_session; }
    bool loading() const { return m_loading; }
    bool busy() const { return m_busy; }
    bool opening() const { return m_opening; }
    bool stable() const { return m_stable; }
    const std::optional<QString>& error() const { return m_error; }
    const std::optional<QString>& conflictRemoteVersion() const { return m_conflictRemoteVersion; }
    std::chrono::seconds cleanupDelay() const { return m_cleanupDelay; }
    void setCleanupDelay(std::chrono::seconds delay);
    bool polling() const { return m_poll.isActive(); }

    bool isChanged() const { return m_session && m_session->changed(); }
    bool canUpload() const;

    // "<cache root>/<session id>", or none when the id would name anything but one folder inside it.
    std::optional<QString> cacheFolder() const;
    QString twinPath() const;

  signals:
    void changed();

  private:
    QCoro::Task<> createSession();
    QCoro::Task<> runCheck();
    QCoro::Task<> unlockOrThrow();
    // Runs `step` with `flag` raised and the last error cleared; its failure becomes the error, and
    // the flag comes down when it ends. Nothing is touched once the controller is gone.
    QCoro::Task<> runFlagged(bool ExternalEditController::*flag, std::function<QCoro::Task<>()> step);
    void recordConflict(const QString& uploadId, const QString& remoteVersion);
    void finishCache();
    void finishCacheShowingFailure();
    void removeCacheFolder();
    void store(const ExternalEditSession& session);
    void setError(std::exception_ptr error);
    void notify() { emit changed(); }
    ExternalEditCrypto crypto() const;

    Options m_options;
    Timing m_timing;
    std::optional<ExternalEditSession> m_session;
    bool m_loading = true;
    bool m_busy = false;
    bool m_opening = false;
    bool m_stable = false;
    bool m_checking = false;
    std::optional<QString> m_error;
    std::optional<QString> m_conflictRemoteVersion;
    std::chrono::seconds m_cleanupDelay{0};
    QTimer m_poll;
};

// The text people read for a failure: a peer error's message, else the failure's own text.
QString externalEditErrorText(std::exception_ptr error);

}  // namespace pelmar

// Shared documents previewed on other devices ("DOCUMENT_PROBE_REQUEST", "DOCUMENT_CONVERT_START",
// "DOCUMENT_CONVERSION_STATUS", "DOCUMENT_CONVERSION_CANCEL"): a PDF is read as it is, a CSV can be
// shown as text, and office documents are converted to PDF by LibreOffice in a job of their own
// that the requester polls. The PDF of a probed or converted document is read in ranges under the
// document session.
//
// Jobs and document sessions belong to the peer device that asked ("_peer_device_id"): another
// peer naming the same id reaches nothing of them.
#pragma once

#include "bridge/sync_core_bridge.h"

#include <QCoroTask>
#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QSet>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QProcess;

namespace pelmar {

// The extensions LibreOffice converts to PDF here.
bool isConvertibleDocumentFormat(const QString& extension);

// Deletes every subfolder of `folder` (other than those in `kept`) last written more than a day
// before `now`, and the oldest of the rest that do not fit under `limitBytes`.
void trimDocumentPreviewCache(const QString& folder, qint64 limitBytes, const QSet<QString>& kept,
                               const QDateTime& now);

class DesktopDocumentConversions : public QObject {
    Q_OBJECT
  public:
    using ResolveFile = std::function<SyncCoreResolvedFile(const QString& rootId, const QString& path)>;
    // Enters (or, without a file, withdraws) a document session's PDF for range serving, under the
    // connection named in `requestArguments`.
    using SessionPublisher = std::function<void(const QJsonObject& requestArguments, const QString& sessionId,
                                                std::optional<SyncCoreResolvedFile> file)>;

    static constexpr std::chrono::milliseconds kConversionLimit{600'000};
    static constexpr qint64 kTextPreviewBytes = 524'288;

    DesktopDocumentConversions(QString supportFolder, ResolveFile resolveFile, QObject* parent = nullptr);
    ~DesktopDocumentConversions() override;

    QCoro::Task<QJsonObject> probeDocument(QJsonObject arguments);
    QCoro::Task<QJsonObject> startDocumentConversion(QJsonObject arguments);
    QJsonObject documentConversionStatus(const QJsonObject& arguments);
    QJsonObject cancelDocumentConversion(const QJsonObject& arguments);

    // Ends one peer's document session: its conversions stop, their folders go, the jobs are
    // forgotten and the session's PDF is no longer served.
    void closePeerSession(const QString& owner, const QString& sessionId);
    void closeSession(const QString& sessionId);
    std::optional<SyncCoreResolvedFile> session(const QString& owner, const QString& sessionId) const;

    void setSessionPublisher(SessionPublisher publisher) { m_publisher = std::move(publisher); }
    // Where jobs and previews are recorded; without one nothing is recorded (jobs still run).
    void useSyncCore(std::shared_ptr<SyncCoreBridge> syncCore) { m_syncCore = std::move(syncCore); }
    // Tests shorten the time a conversion may take.
    void setConversionLimit(std::chrono::milliseconds limit) { m_conversionLimit = limit; }
    QString cacheFolder() const;
    QString jobFolder(const QString& owner, const QString& jobId) const;
    int activeConversions() const;

  private:
    struct Job;
    QCoro::Task<> runDocumentConversion(std::shared_ptr<Job> job, QString soffice, qint64 sizeLimit);
    // Stops the job's converter with every process it started and deletes its folder.
    void endJob(Job& job);
    void record(const Job& job) const;
    void publish(const Job& job, std::optional<SyncCoreResolvedFile> file);

    QString m_supportFolder;
    ResolveFile m_resolveFile;
    std::shared_ptr<SyncCoreBridge> m_syncCore;
    SessionPublisher m_publisher;
    std::chrono::milliseconds m_conversionLimit = kConversionLimit;
    bool m_recovered = false;
    QHash<QString, std::shared_ptr<Job>> m_jobs;      // owner 0x1f job id
    QSet<QString> m_starting;                         // starts that hold a slot but have no job yet
    QHash<QString, SyncCoreResolvedFile> m_sessions;  // owner 0x1f session id: the PDF read in ranges
};

}  // namespace pelmar

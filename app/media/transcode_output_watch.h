// Waiting on a transcode's output folder: wakes when a file appears, is renamed or removed there (FFmpeg
// renames its playlist into place after each segment) or when the transcoder ends, so a waiter reads the
// folder again at once instead of on a fixed poll. Where the folder cannot be watched (no notification
// slots left), each wait ends after a short pause instead.
#pragma once

#include <QFileSystemWatcher>
#include <QObject>
#include <QString>
#include <chrono>

#include <QCoroTask>

class QProcess;

namespace pelmar {

class TranscodeOutputWatch : public QObject {
    Q_OBJECT

  public:
    TranscodeOutputWatch(const QString& folder, QProcess* process);

    // Returns once the folder changed or the process ended since the last call, or after `limit`.
    QCoro::Task<> next(std::chrono::milliseconds limit);

  Q_SIGNALS:
    void woken();

  private:
    void wake();

    QFileSystemWatcher m_watcher;
    bool m_watching = false;
    bool m_woken = false;
};

}  // namespace pelmar

#include "media/transcode_output_watch.h"
#include "common/signal_wait.h"

#include <QProcess>

#include <QCoroSignal>

namespace pelmar {

namespace {

// The pause between two looks at a folder that cannot be watched.
constexpr std::chrono::milliseconds kUnwatchedPause{100};

}  // namespace

TranscodeOutputWatch::TranscodeOutputWatch(const QString& folder, QProcess* process) {
    m_watching = m_watcher.addPath(folder);
    connect(&m_watcher, &QFileSystemWatcher::directoryChanged, this, &TranscodeOutputWatch::wake);
    if (process) {
        connect(process, &QProcess::finished, this, &TranscodeOutputWatch::wake);
        connect(process, &QProcess::errorOccurred, this, &TranscodeOutputWatch::wake);
    }
}

void TranscodeOutputWatch::wake() {
    m_woken = true;
    Q_EMIT woken();
}

QCoro::Task<> TranscodeOutputWatch::next(std::chrono::milliseconds limit) {
    // A change that came while the caller was reading the folder counts: it is not waited for again.
    if (!m_woken) {
        auto waiting = nextSignal(this, &TranscodeOutputWatch::woken,
                                  m_watching ? limit : std::min(limit, kUnwatchedPause));
        co_await std::move(waiting);
    }
    m_woken = false;
}

}  // namespace pelmar

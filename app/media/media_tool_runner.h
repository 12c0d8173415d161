// Running ffmpeg, ffprobe and soffice as child processes: always an argument list, never a shell,
// always with a time limit after which the child is killed.
#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <QStringList>
#include <chrono>
#include <exception>

class QProcess;

namespace pelmar {

// A failure of the media tools with a stable code and a sentence for people.
class MediaToolException : public std::exception {
  public:
    MediaToolException(QString code, QString message);

    const QString& code() const { return m_code; }
    const QString& message() const { return m_message; }
    const char* what() const noexcept override { return m_what.constData(); }

  private:
    QString m_code;
    QString m_message;
    QByteArray m_what;
};

struct MediaToolRun {
    bool started = false;   // false: the program could not be started at all
    bool timedOut = false;  // killed at the time limit
    bool crashed = false;
    int exitCode = -1;
    QByteArray standardOutput;
    QByteArray standardError;

    // Ran to its end by itself and exited with 0.
    bool succeeded() const { return started && !timedOut && !crashed && exitCode == 0; }
};

// Time limits of the short tool runs.
inline constexpr std::chrono::milliseconds kToolVersionLimit{10'000};
inline constexpr std::chrono::milliseconds kEncoderTestLimit{8'000};
inline constexpr std::chrono::milliseconds kProbeLimit{20'000};
inline constexpr std::chrono::milliseconds kAccessoryLimit{30'000};
inline constexpr std::chrono::milliseconds kAudioCopyLimit{120'000};

// Runs `program` with `arguments` to its end and captures both output streams; a child still
// running at `limit` is killed and reported as timed out.
QCoro::Task<MediaToolRun> runMediaTool(QString program, QStringList arguments,
                                       std::chrono::milliseconds limit);

// Makes the child of `process` run at a lower priority (nice 10) on the first `threads` logical
// processors. It is applied in the child between fork and exec, so FFmpeg never runs a moment
// unrestricted; errors are ignored because the transcode works without it.
void applyProcessCpuPolicy(QProcess& process, int threads);

}  // namespace pelmar

// An audio device of a test program's own: a PulseAudio daemon with one null sink, reached through a
// socket in a temporary folder, so that the players have somewhere to play to on a machine without
// sound. Started before the first player and stopped by its process id when the program ends.
#pragma once

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

namespace pelmar::testing {

class PulseAudioSink {
  public:
    // Starts the daemon and points the process's PulseAudio clients at it; false when the daemon is
    // not installed or did not come up in 10 s.
    bool start() {
        const QString program = QStandardPaths::findExecutable(QStringLiteral("pulseaudio"));
        if (program.isEmpty() || !m_dir.isValid()) {
            return false;
        }
        const QString socket = m_dir.path() + QStringLiteral("/native");
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_dir.path());
        environment.insert(QStringLiteral("HOME"), m_dir.path());
        m_daemon.setProcessEnvironment(environment);
        m_daemon.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_daemon.setStandardOutputFile(QProcess::nullDevice());
        m_daemon.start(program, {QStringLiteral("-n"), QStringLiteral("--daemonize=no"),
                                 QStringLiteral("--exit-idle-time=-1"), QStringLiteral("--disallow-exit"),
                                 QStringLiteral("--log-level=error"),
                                 QStringLiteral("--load=module-null-sink sink_name=pelmar_test_sink"),
                                 QStringLiteral("--load=module-native-protocol-unix auth-anonymous=1 socket=") + socket});
        if (!m_daemon.waitForStarted(10'000)) {
            return false;
        }
        for (int i = 0; i < 200 && !QFile::exists(socket); ++i) {
            QThread::msleep(50);
        }
        qputenv("PULSE_SERVER", ("unix:" + socket).toUtf8());
        return QFile::exists(socket);
    }

    ~PulseAudioSink() {
        if (m_daemon.state() != QProcess::NotRunning) {
            m_daemon.kill();
            m_daemon.waitForFinished(5'000);
        }
    }

  private:
    QTemporaryDir m_dir;
    QProcess m_daemon;
};

}  // namespace pelmar::testing

#include "media/media_tool_runner.h"
#include "common/signal_wait.h"

#include <QCoroProcess>
#include <QCoroSignal>
#include <QProcess>
#include <memory>

#include <sched.h>
#include <sys/resource.h>

namespace pelmar {

MediaToolException::MediaToolException(QString code, QString message)
    : m_code(std::move(code)),
      m_message(std::move(message)),
      m_what((m_code + QStringLiteral(": ") + m_message).toUtf8()) {}

QCoro::Task<MediaToolRun> runMediaTool(QString program, QStringList arguments,
                                       std::chrono::milliseconds limit) {
    MediaToolRun run;
    auto process = std::make_unique<QProcess>();
    process->setProgram(program);
    process->setArguments(arguments);
    process->start(QIODevice::ReadOnly);
    // A program that cannot start (missing, not executable, not a program) leaves the starting
    // state at once; waiting for the start alone would hold the caller for the whole limit.
    if (process->state() == QProcess::Starting) {
        auto leftStarting = nextSignal(process.get(), &QProcess::stateChanged, limit);
        co_await std::move(leftStarting);
    }
    const bool started = process->state() == QProcess::Running;
    if (!started) {
        process->kill();
        process->waitForFinished(1000);
        co_return run;
    }
    run.started = true;
    const bool finished = co_await qCoro(*process).waitForFinished(limit);
    if (!finished && process->state() != QProcess::NotRunning) {
        process->kill();
        process->waitForFinished(5000);
        run.timedOut = true;
    }
    run.crashed = process->exitStatus() == QProcess::CrashExit;
    run.exitCode = process->exitCode();
    run.standardOutput = process->readAllStandardOutput();
    run.standardError = process->readAllStandardError();
    co_return run;
}

void applyProcessCpuPolicy(QProcess& process, int threads) {
    process.setChildProcessModifier([threads] {
        // Only async-signal-safe calls here: the child is between fork and exec.
        (void)setpriority(PRIO_PROCESS, 0, 10);
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int cpu = 0; cpu < threads && cpu < CPU_SETSIZE; ++cpu) {
            CPU_SET(cpu, &set);
        }
        (void)sched_setaffinity(0, sizeof(set), &set);
    });
}

}  // namespace pelmar

// A program the benchmarks drive over its standard streams: one JSON command in, one line out.
#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QString>

namespace pelmar::bench {

// A program read line by line.
class Lines {
  public:
    // When the object goes while its program still runs, the program is killed and then waited on
    // for at most 5 s.
    ~Lines() {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
    // Returns the next whole line of standard output without its newline, keeping any bytes after
    // it for the next call; an empty string when `ms` pass or the program stops before a newline
    // arrives, which reads the same as an empty line.
    QString next(int ms) {
        QElapsedTimer clock;
        clock.start();
        while (true) {
            const qsizetype end = m_buffer.indexOf('\n');
            if (end >= 0) {
                const QString line = QString::fromUtf8(m_buffer.left(end));
                m_buffer.remove(0, end + 1);
                return line;
            }
            if (clock.elapsed() > ms || process.state() == QProcess::NotRunning) {
                return {};
            }
            // Waits at most 100 ms at a time, so the deadline and the program's state are checked
            // again.
            process.waitForReadyRead(100);
            m_buffer += process.readAllStandardOutput();
        }
    }
    // Sends the command as one compact JSON line and parses the line that follows; an empty object
    // when no line came or it was not a JSON object.
    QJsonObject command(const QJsonObject& command, int ms) {
        process.write(QJsonDocument(command).toJson(QJsonDocument::Compact) + '\n');
        process.waitForBytesWritten(5000);
        return QJsonDocument::fromJson(next(ms).toUtf8()).object();
    }
    QProcess process;

  private:
    QByteArray m_buffer;
};

}  // namespace pelmar::bench

// Devices as processes for the end-to-end tests: a program read line by line, the test node with its
// command exchange, and the node's frame log read back.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStringList>
#include <QUrl>

namespace pelmar::e2e {

inline QString binary(const char* name) {
    return qEnvironmentVariable("PELMAR_BIN_DIR") + u'/' + QLatin1String(name);
}

// A program whose standard output is read line by line.
class LineProcess {
  public:
    ~LineProcess() {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }

    void start(const QString& program, const QStringList& arguments) {
        process.setProcessChannelMode(QProcess::SeparateChannels);
        process.setReadChannel(QProcess::StandardOutput);
        process.start(program, arguments);
    }

    // The next line, or an empty text after `ms`.
    QString nextLine(int ms = 30000) {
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
                m_buffer += process.readAllStandardOutput();
                if (m_buffer.indexOf('\n') >= 0) {
                    continue;
                }
                return {};
            }
            process.waitForReadyRead(100);
            m_buffer += process.readAllStandardOutput();
            QCoreApplication::processEvents();
        }
    }

    QProcess process;

  private:
    QByteArray m_buffer;
};

struct NodeSettings {
    QUrl server;
    QString email;
    QString password;
    QString deviceId;
    QString dataDir;
    QStringList serve;
    QString frameLog;      // none when empty
    QString backupFolder = QString();  // the node's mobile-backup folder; none when empty
    QString lan = QString();  // "lo": LAN discovery and links on loopback; off when empty
};

// One pelmar_test_node; its diagnostics go to node.log in its data folder.
class TestNode : public LineProcess {
  public:
    QJsonObject ready;

    void launch(const NodeSettings& settings) {
        QStringList arguments = {"--server",
                                 settings.server.toString(),
                                 "--email",
                                 settings.email,
                                 "--password",
                                 settings.password,
                                 "--device-id",
                                 settings.deviceId,
                                 "--data",
                                 settings.dataDir,
                                 "--ice-local-address",
                                 "127.0.0.1"};
        for (const QString& folder : settings.serve) {
            arguments << "--serve" << folder;
        }
        if (!settings.frameLog.isEmpty()) {
            arguments << "--frame-log" << settings.frameLog;
        }
        if (!settings.backupFolder.isEmpty()) {
            arguments << "--backup-folder" << settings.backupFolder;
        }
        if (!settings.lan.isEmpty()) {
            arguments << "--lan" << settings.lan;
        }
        QDir().mkpath(settings.dataDir);
        process.setProcessChannelMode(QProcess::SeparateChannels);
        process.setStandardErrorFile(settings.dataDir + QStringLiteral("/node.log"));
        start(binary("pelmar_test_node"), arguments);
        ready = QJsonDocument::fromJson(nextLine().toUtf8()).object();
    }

    bool isReady() const { return ready.value(QStringLiteral("event")).toString() == QLatin1String("ready"); }

    // Sends the command and waits for its answer.
    QJsonObject command(QJsonObject command, int ms = 40000) {
        send(command);
        return answer(ms);
    }

    // Sends the command without waiting; `answer` reads the answers in the order they were sent.
    void send(QJsonObject command) {
        command.insert(QStringLiteral("id"), QString::number(++m_nextId));
        process.write(QJsonDocument(command).toJson(QJsonDocument::Compact) + '\n');
        m_unanswered.append(QString::number(m_nextId));
    }

    QJsonObject answer(int ms = 40000) {
        const QJsonObject answer = QJsonDocument::fromJson(nextLine(ms).toUtf8()).object();
        const QString expected = m_unanswered.isEmpty() ? QString() : m_unanswered.takeFirst();
        EXPECT_EQ(answer.value(QStringLiteral("id")).toString(), expected) << "answer out of turn";
        return answer;
    }

    QString rootId(const QString& name) const {
        for (const QJsonValue& root : ready.value(QStringLiteral("roots")).toArray()) {
            if (root.toObject().value(QStringLiteral("name")).toString() == name) {
                return root.toObject().value(QStringLiteral("id")).toString();
            }
        }
        return {};
    }

  private:
    int m_nextId = 0;
    QStringList m_unanswered;
};

// One frame of a node's frame log: when, which way ("in" or "out"), on which connection, the text
// as it went and that text read as JSON.
struct LoggedFrame {
    qint64 atMs = 0;
    QString direction;
    QString peerDeviceId;
    QString connectionId;
    QString text;
    QJsonObject frame;

    QString type() const { return frame.value(QStringLiteral("type")).toString(); }
    QString id() const { return frame.value(QStringLiteral("id")).toString(); }
};

inline QList<LoggedFrame> readFrameLog(const QString& path) {
    QList<LoggedFrame> frames;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return frames;
    }
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.isEmpty()) {
            continue;
        }
        const QJsonObject entry = QJsonDocument::fromJson(line).object();
        LoggedFrame frame;
        frame.atMs = entry.value(QStringLiteral("atMs")).toInteger();
        frame.direction = entry.value(QStringLiteral("direction")).toString();
        frame.peerDeviceId = entry.value(QStringLiteral("peerDeviceId")).toString();
        frame.connectionId = entry.value(QStringLiteral("connectionId")).toString();
        frame.text = entry.value(QStringLiteral("text")).toString();
        frame.frame = QJsonDocument::fromJson(frame.text.toUtf8()).object();
        frames.append(frame);
    }
    return frames;
}

// The frames of one direction and type, in log order.
inline QList<LoggedFrame> framesOf(const QList<LoggedFrame>& frames, const QString& direction,
                                   const QString& type) {
    QList<LoggedFrame> out;
    for (const LoggedFrame& frame : frames) {
        if (frame.direction == direction && frame.type() == type) {
            out.append(frame);
        }
    }
    return out;
}

}  // namespace pelmar::e2e

// Devices as processes for the end-to-end tests: a program read line by line, the test node with its
// command exchange, and the node's frame log read back.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QUrl>
#include <QUrlQuery>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <iostream>
#include <memory>

#include "api/pelmar_api_client.h"
#include "test_support/api_test_support.h"
#include "test_support/wait_until.h"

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
    QString frameLog = QString();      // none when empty
    QString backupFolder = QString();  // the node's mobile-backup folder; none when empty
    QString lan = QString();           // "lo": LAN discovery and links on loopback; off when empty
    QString name = QString();          // the display name; the device id when empty
    QString platform = QString();      // "android" or "ios" registers a phone; this PC's kind when empty
    int maxOpenFiles = 0;              // the node's descriptor limit (soft and hard); inherited when 0
    QString manifestReply = QString();  // a JSON file answering duplicate fingerprint requests; none when empty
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
        if (!settings.name.isEmpty()) {
            arguments << "--name" << settings.name;
        }
        if (!settings.platform.isEmpty()) {
            arguments << "--platform" << settings.platform;
        }
        if (!settings.manifestReply.isEmpty()) {
            arguments << "--manifest-reply" << settings.manifestReply;
        }
        QDir().mkpath(settings.dataDir);
        process.setProcessChannelMode(QProcess::SeparateChannels);
        process.setStandardErrorFile(settings.dataDir + QStringLiteral("/node.log"));
        if (settings.maxOpenFiles > 0) {
            const rlim_t limit = rlim_t(settings.maxOpenFiles);
            process.setChildProcessModifier([limit] {
                const rlimit both{limit, limit};
                ::setrlimit(RLIMIT_NOFILE, &both);
            });
        }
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

// A node's answer as one line of JSON, for failure messages.
inline std::string compactText(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

inline QString errorCode(const QJsonObject& answer) {
    return answer.value("error").toObject().value("code").toString();
}

inline QString errorMessage(const QJsonObject& answer) {
    return answer.value("error").toObject().value("message").toString();
}

inline QString sha256(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// The SHA-256 of a file's bytes; empty when it cannot be read.
inline QString sha256OfFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    return QString::fromLatin1(hash.result().toHex());
}

// Runs the event loop until `condition` holds or `ms` passed, looking again every `pauseMs`; the
// event loop carries the commands written to the nodes meanwhile.
inline bool waitUntil(const std::function<bool()>& condition, int ms = 60000, int pauseMs = 20) {
    return testing::waitUntil(condition, ms, pauseMs);
}

// Adds the folder to the node's served roots; its root id.
inline QString addRoot(TestNode& node, const QString& path) {
    const QJsonObject answer = node.command({{"cmd", "add-root"}, {"path", path}}, 150000);
    EXPECT_TRUE(answer.value("ok").toBool()) << compactText(answer);
    return answer.value("root").toObject().value("id").toString();
}

// The stand-in server on loopback with one registered account, and a test folder for the nodes' data
// and frame logs.
class AcrossDevices : public ::testing::Test {
  protected:
    // Starts the server and registers the account; call it from SetUp under ASSERT_NO_FATAL_FAILURE.
    void startServer(const QString& displayName, const QString& email, const QString& password) {
        testing::ensureQtApplication();
        ASSERT_TRUE(dir.isValid());
        server.start(binary("pelmar_devserver"), {"--port", "0", "--test-hooks"});
        const QString banner = server.nextLine(15000);
        const QRegularExpressionMatch match =
            QRegularExpression(QStringLiteral("listening on (\\S+)")).match(banner);
        ASSERT_TRUE(match.hasMatch()) << banner.toStdString();
        serverUrl = QUrl(match.captured(1));
        PelmarApiClient client(serverUrl, std::chrono::milliseconds(10000));
        testing::await(client.registerAccount(displayName, email, password));
    }

    // A node of `email` with its data folder and frame log under the test folder, and its
    // mobile-backup folder when one is given.
    std::unique_ptr<TestNode> launchNode(const QString& name, const QString& deviceId, const QString& email,
                                         const QString& password, const QString& backupFolder = QString()) {
        auto node = std::make_unique<TestNode>();
        node->launch(
            {serverUrl, email, password, deviceId, dataOf(name), {}, frameLogOf(name), backupFolder});
        EXPECT_TRUE(node->isReady()) << name.toStdString() << ": " << compactText(node->ready);
        return node;
    }

    QString dataOf(const QString& name) const { return dir.filePath(name); }
    QString frameLogOf(const QString& name) const {
        return dir.filePath(name + QStringLiteral("-frames.jsonl"));
    }
    QList<LoggedFrame> framesOf(const QString& name) const { return readFrameLog(frameLogOf(name)); }

    // A folder holding one file under the test folder.
    QString folderWith(const QString& name, const QString& file, const QByteArray& content) {
        const QString path = dir.filePath(QStringLiteral("folders/") + name);
        EXPECT_TRUE(QDir().mkpath(path));
        QFile out(path + u'/' + file);
        EXPECT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(content);
        return path;
    }

    // The end of each node's log, for the reader of a failure.
    void printNodeLogs(std::initializer_list<const char*> names) const {
        for (const char* name : names) {
            QFile log(dataOf(QString::fromLatin1(name)) + "/node.log");
            if (log.open(QIODevice::ReadOnly)) {
                std::cerr << "---- node " << name << "\n" << log.readAll().right(6000).toStdString() << "\n";
            }
        }
    }

    // A failed case moves its test folder (the nodes' indexes, logs and frame logs) into the folder
    // PELMAR_KEEP_FAILED_RUNS names, for a fault that shows only now and then.
    void TearDown() override {
        const QString keep = qEnvironmentVariable("PELMAR_KEEP_FAILED_RUNS");
        if (HasFailure() && !keep.isEmpty() && dir.isValid()) {
            const QString kept = QDir(keep).filePath(QFileInfo(dir.path()).fileName());
            if (QDir().mkpath(keep) && QDir().rename(dir.path(), kept)) {
                dir.setAutoRemove(false);
                std::cerr << "kept the test folder in " << kept.toStdString() << "\n";
            }
        }
    }

    QTemporaryDir dir;
    LineProcess server;
    QUrl serverUrl;
};

// With the server's test hooks: what a device sent it, and test-only posts.
class AcrossDevicesWithHooks : public AcrossDevices {
  protected:
    // What the device sent to the server, frame by frame as it arrived.
    QStringList sentBy(const QString& deviceId) {
        QUrl url = serverUrl;
        url.setPath(url.path() + QStringLiteral("/test/signaling/sent"));
        url.setQuery(QUrlQuery{{QStringLiteral("deviceId"), deviceId}});
        QNetworkReply* reply = network.get(QNetworkRequest(url));
        EXPECT_TRUE(QTest::qWaitFor([&] { return reply->isFinished(); }, 10000));
        QStringList frames;
        for (const QJsonValue& frame :
             QJsonDocument::fromJson(reply->readAll()).object().value(QStringLiteral("messages")).toArray()) {
            frames.append(frame.toString());
        }
        reply->deleteLater();
        return frames;
    }

    void postTest(const QString& path, const QJsonObject& body) {
        QUrl url = serverUrl;
        url.setPath(url.path() + path);
        QNetworkRequest request(url);
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        QNetworkReply* reply = network.post(request, QJsonDocument(body).toJson(QJsonDocument::Compact));
        EXPECT_TRUE(QTest::qWaitFor([&] { return reply->isFinished(); }, 10000));
        EXPECT_EQ(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200)
            << path.toStdString();
        reply->deleteLater();
    }

    QNetworkAccessManager network;
};

}  // namespace pelmar::e2e

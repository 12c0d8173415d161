// The device that serves a folder to the players' tests: device B's answering side over the real sync
// core and media pipeline (ffprobe, FFmpeg on), reached by device A's real peer service through
// data-channel frames that the test logs and may hold back. A's players play on an audio device of
// the test program's own.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "api/pelmar_api_client.h"
#include "bridge/sync_core_bridge.h"
#include "files/desktop_p2p_file_provider.h"
#include "media/desktop_media_pipeline.h"
#include "media/media_tool_settings.h"
#include "peer/link_session.h"
#include "test_support/pulse_audio_sink.h"
#include "test_support/sync_core_scan.h"
#include "test_support/task_outcome.h"
#include "test_support/test_peer_files.h"
#include "viewers/pelmar_audio_handler.h"

namespace pelmar::testing {

// Runs the event loop until the condition holds or the time is up.
inline bool waitFor(const std::function<bool()>& condition,
                    std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

inline void waitAWhile(std::chrono::milliseconds time) {
    waitFor([] { return false; }, time);
}

// Runs the task on the event loop for at most `limit`; none when it did not end by then (the task
// goes on by itself and the caller fails the test with its own message).
template <typename T>
std::optional<TaskOutcome<T>> finishWithin(QCoro::Task<T> task, std::chrono::milliseconds limit) {
    auto outcome = std::make_shared<std::optional<TaskOutcome<T>>>();
    auto running = [](QCoro::Task<T> task, std::shared_ptr<std::optional<TaskOutcome<T>>> outcome) -> QCoro::Task<> {
        auto capturing = captureOutcome(std::move(task));
        outcome->emplace(co_await std::move(capturing));
    }(std::move(task), outcome);
    waitFor([&] { return outcome->has_value(); }, limit);
    return *outcome;
}

// Starts the test program's own audio device once and the process's audio handler.
inline void startAudio() {
    static PulseAudioSink sink;
    static const bool started = sink.start();
    ASSERT_TRUE(started) << "pulseaudio is not installed: tools/debian-packages.txt lists it";
    AudioRuntime::initialize();
}

class ServingDevice {
  public:
    ServingDevice() = default;
    ServingDevice(const ServingDevice&) = delete;
    ServingDevice& operator=(const ServingDevice&) = delete;
    // A's request side can outlive the device (a player's proxy holds it while its late reads and
    // closes run out): from now on they find the link gone instead of a device that no longer exists.
    ~ServingDevice() {
        *m_alive = false;
        if (a) {
            a->requests()->useSessionSource(LinkSessionSource{});
        }
        for (const auto& end : {toB, atB}) {
            if (end) {
                end->isActive = [] { return false; };
                end->isChannelOpen = [] { return false; };
                end->sendText = [](const QByteArray&) {};
            }
        }
    }

    // Serves `folderName` with the given files (copied from `samples`); call under
    // ASSERT_NO_FATAL_FAILURE.
    void serve(const QString& folderName, const QString& samples, const QStringList& names) {
        const QString ffmpeg = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
        ASSERT_FALSE(ffmpeg.isEmpty()) << "ffmpeg is not installed";
        bridge = std::make_shared<SyncCoreBridge>(
            SyncCoreBridge::create(support.path(), QString::fromLocal8Bit(qgetenv("PELMAR_BIN_DIR"))));
        rootFolder = shared.filePath(folderName);
        ASSERT_TRUE(QDir().mkpath(rootFolder));
        for (const QString& name : names) {
            ASSERT_TRUE(QFile::copy(samples + "/" + name, rootFolder + "/" + name)) << name.toStdString();
        }
        root = bridge->registerRoot(rootFolder).id;
        ASSERT_EQ(scanToTheEnd(*bridge, root), "completed");
        ASSERT_FALSE(finishTask(MediaToolSettings{}
                                    .copyWith({.ffmpegEnabled = true, .ffmpegPath = ffmpeg})
                                    .save(support.path()))
                         .error);
        media = std::make_shared<DesktopMediaPipeline>(support.path(), [this](const QString& rootId,
                                                                              const QString& path) {
            return provider->resolveDownload(QJsonObject{{"rootId", rootId}, {"path", path}});
        });
        provider = std::make_unique<DesktopP2pFileProvider>(
            bridge, "windows-b", [] { return std::nullopt; }, []() -> QCoro::Task<> { co_return; }, media);
        api = std::make_unique<PelmarApiClient>(QUrl("http://127.0.0.1:9/pelmar"), std::chrono::milliseconds(5000));
        b = std::make_unique<TestPeerFiles>(*api, "windows-b", provider.get());
        a = std::make_unique<TestPeerFiles>(*api, "windows-a", nullptr);
        toB = std::make_shared<LinkSession>();
        atB = std::make_shared<LinkSession>();
        for (const auto& end : {toB, atB}) {
            end->connectionId = "connection-a";
            end->isActive = [] { return true; };
            end->isChannelOpen = [] { return true; };
            end->bufferedAmount = [] { return qint64(0); };
        }
        toB->peerDeviceId = "windows-b";
        atB->peerDeviceId = "windows-a";
        atB->scope = root;
        atB->canView = true;
        toB->sendText = [this](const QByteArray& text) { deliver(text, framesToB, b.get(), atB); };
        atB->sendText = [this](const QByteArray& text) { deliver(text, framesFromB, a.get(), toB); };
        a->requests()->useSessionSource(LinkSessionSource{
            [this](QString, std::optional<QString>, QString, QString, bool) -> QCoro::Task<LinkSessionPointer> {
                LinkSessionPointer session = toB;
                co_return session;
            },
            [](QString, std::optional<QString>) -> QCoro::Task<> { co_return; },
            [this](QString, std::optional<QString>) -> LinkSessionPointer { return toB; }});
    }

    RemoteEntry entryOf(const QString& name) {
        for (const RemoteEntry& e : bridge->listRemoteEntries(root, "", false, std::nullopt)) {
            if (e.name == name) {
                return e;
            }
        }
        ADD_FAILURE() << "no entry " << name.toStdString();
        return RemoteEntry{};
    }

    // The frames A sent of one operation (an "rpc_request" by its operation, else by its type),
    // with the arguments of a request merged in.
    QList<QJsonObject> sent(const QString& operation) const {
        QList<QJsonObject> found;
        for (const QJsonObject& frame : framesToB) {
            if (frame.value("operation") == operation || frame.value("type") == operation) {
                QJsonObject merged = frame;
                const QJsonObject arguments = frame.value("arguments").toObject();
                for (auto it = arguments.begin(); it != arguments.end(); ++it) {
                    merged.insert(it.key(), it.value());
                }
                found.append(merged);
            }
        }
        return found;
    }

    QTemporaryDir support;
    QTemporaryDir shared;
    std::shared_ptr<SyncCoreBridge> bridge;
    QString rootFolder;
    QString root;
    std::shared_ptr<DesktopMediaPipeline> media;
    std::unique_ptr<DesktopP2pFileProvider> provider;
    std::unique_ptr<PelmarApiClient> api;
    std::unique_ptr<TestPeerFiles> b;
    std::unique_ptr<TestPeerFiles> a;
    std::shared_ptr<LinkSession> toB;
    std::shared_ptr<LinkSession> atB;
    QList<QJsonObject> framesToB;
    QList<QJsonObject> framesFromB;
    // Frames to B of an operation arrive after this many milliseconds when one is set.
    QHash<QString, int> delays;

  private:
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);

    void deliver(const QByteArray& text, QList<QJsonObject>& log, TestPeerFiles* to,
                 std::shared_ptr<LinkSession> session) {
        const QJsonObject frame = QJsonDocument::fromJson(text).object();
        log.append(frame);
        const QString kind = frame.value("operation").toString(frame.value("type").toString());
        const int delay = &log == &framesToB ? delays.value(kind, 0) : 0;
        QTimer::singleShot(delay, to->requests(), [to, session, frame, alive = m_alive] {
            if (*alive) {
                to->handle(session, frame);
            }
        });
    }
};

}  // namespace pelmar::testing

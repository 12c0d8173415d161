// A folder served through the real sync core, and one end of a data channel as the file protocol
// sees it: what the range and proxy benchmarks read across their peer pair.
#pragma once

#include <QCoreApplication>
#include <QJsonDocument>
#include <QLatin1String>
#include <QString>
#include <QThread>
#include <QUrl>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "files/desktop_p2p_file_provider.h"
#include "files/p2p_file_session.h"
#include "files/p2p_media_ranges.h"
#include "media/desktop_media_pipeline.h"
#include "peer/p2p_data_channel_service.h"
#include "test_support/test_peer_files.h"
#include "peer/peer_link.h"
#include "peer_pair.h"
#include "api/pelmar_api_client.h"
#include "bridge/sync_core_bridge.h"

namespace pelmar::bench {

// The sync core kept in `supportFolder`, with `folder` registered and scanned; its root id in `root`.
inline std::shared_ptr<SyncCoreBridge> scannedBridge(const QString& supportFolder, const QString& folder,
                                                     QString& root) {
    auto bridge = std::make_shared<SyncCoreBridge>(
        SyncCoreBridge::create(supportFolder, QCoreApplication::applicationDirPath() + "/../bin"));
    root = bridge->registerRoot(folder).id;
    const QString job = bridge->startScan(root);
    while (bridge->getScanJob(job).status != QLatin1String("completed")) {
        QThread::msleep(50);
    }
    return bridge;
}

// One end of the connection as the file protocol sees it.
inline std::shared_ptr<LinkSession> endOf(PeerDataChannel* channel, const QString& peer) {
    auto end = std::make_shared<LinkSession>();
    end->connectionId = QStringLiteral("bench-connection");
    end->peerDeviceId = peer;
    end->canView = true;
    end->isActive = [] { return true; };
    end->isChannelOpen = [channel] { return channel->isOpen(); };
    end->bufferedAmount = [channel] { return qint64(channel->bufferedAmount()); };
    end->sendText = [channel](const QByteArray& text) { channel->sendText(QString::fromUtf8(text)); };
    return end;
}

// Hands each text that arrives at either end of the pair to that end's service.
inline void deliverMessages(Pair& pair, testing::TestPeerFiles& a, std::shared_ptr<LinkSession> toB,
                            testing::TestPeerFiles& b, std::shared_ptr<LinkSession> atB) {
    QObject::connect(pair.atB, &PeerDataChannel::textMessageReceived, b.requests(), [&b, atB](const QString& text) {
        b.handle(atB, QJsonDocument::fromJson(text.toUtf8()).object());
    });
    QObject::connect(pair.atA, &PeerDataChannel::textMessageReceived, a.requests(), [&a, toB](const QString& text) {
        a.handle(toB, QJsonDocument::fromJson(text.toUtf8()).object());
    });
}

// Device A's and device B's peer services joined by one loopback data channel, B answering from
// `provider` within the folder it is opened for. Nothing reaches a server: the pair needs none.
// Device B's answering side over a folder its sync core serves: the provider, and the media pipeline
// that finds files through it. Held on the heap, as the pipeline keeps a pointer to the provider.
struct ServingDevice {
    std::unique_ptr<DesktopP2pFileProvider> provider;
    std::shared_ptr<DesktopMediaPipeline> media;
};

inline std::unique_ptr<ServingDevice> servingDevice(const QString& supportFolder,
                                                    std::shared_ptr<SyncCoreBridge> bridge,
                                                    const QString& deviceId = QStringLiteral("windows-b")) {
    auto device = std::make_unique<ServingDevice>();
    ServingDevice* held = device.get();
    device->media = std::make_shared<DesktopMediaPipeline>(supportFolder, [held](const QString& root,
                                                                                 const QString& path) {
        return held->provider->resolveDownload(QJsonObject{{"rootId", root}, {"path", path}});
    });
    device->provider = std::make_unique<DesktopP2pFileProvider>(
        std::move(bridge), deviceId, [] { return std::nullopt; }, []() -> QCoro::Task<> { co_return; },
        device->media);
    return device;
}

struct ServicePair {
    explicit ServicePair(DesktopP2pFileProvider* provider)
        : a(api, QStringLiteral("windows-a"), nullptr), b(api, QStringLiteral("windows-b"), provider) {}

    // Opens the channel with B's end scoped to `root` and hands each end's texts to its service;
    // false when the channel did not open.
    bool connect(const QString& root) {
        pair = connectPair();
        if (!pair) {
            return false;
        }
        toB = endOf(pair->atA, QStringLiteral("windows-b"));
        atB = endOf(pair->atB, QStringLiteral("windows-a"));
        atB->scope = root;
        deliverMessages(*pair, a, toB, b, atB);
        return true;
    }

    // A's file sessions to B: every one is the open channel, also the one a session's close is sent on.
    LinkSessionSource sessionsToB() const {
        return {[toB = toB](QString, std::optional<QString>, QString, QString,
                            bool) -> QCoro::Task<LinkSessionPointer> {
                    LinkSessionPointer session = toB;
                    co_return session;
                },
                [](QString, std::optional<QString>) -> QCoro::Task<> { co_return; },
                [toB = toB](QString, std::optional<QString>) -> LinkSessionPointer { return toB; }};
    }

    PelmarApiClient api{QUrl(QStringLiteral("http://127.0.0.1:9/pelmar")), std::chrono::milliseconds(5000)};
    testing::TestPeerFiles a;
    testing::TestPeerFiles b;
    std::optional<Pair> pair;
    std::shared_ptr<LinkSession> toB;
    std::shared_ptr<LinkSession> atB;
};

// Reads `fileBytes` in sequential ranges of `rangeBytes` with `inFlight` asked at once; the bytes that
// arrived. `request` asks for the range at an offset with its sequence number.
inline QCoro::Task<qint64> readSequentially(
    qint64 fileBytes, qint64 rangeBytes, std::size_t inFlight,
    std::function<QCoro::Task<MediaRangeResponse>(qint64 offset, qint64 sequence)> request) {
    qint64 received = 0;
    qint64 next = 0;
    qint64 sequence = 0;
    std::deque<QCoro::Task<MediaRangeResponse>> window;
    while (next < fileBytes || !window.empty()) {
        while (window.size() < inFlight && next < fileBytes) {
            window.push_back(request(next, ++sequence));
            next += rangeBytes;
        }
        QCoro::Task<MediaRangeResponse> first = std::move(window.front());
        window.pop_front();
        const MediaRangeResponse response = co_await std::move(first);
        received += response.bytes.size();
    }
    co_return received;
}

}  // namespace pelmar::bench

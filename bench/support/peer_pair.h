// Two peer links in one process joined by a data channel over loopback, and the coroutine runner the
// benchmarks drive them with.
#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QFile>
#include <QList>
#include <QRandomGenerator>
#include <QString>
#include <QTest>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <QCoroTask>

#include "peer/p2p_errors.h"
#include "peer/peer_link.h"

namespace pelmar::bench {

// Runs the task on the event loop until it ends; its result, or none when it threw.
template <typename T>
std::optional<T> run(QCoro::Task<T> task) {
    std::optional<T> result;
    bool done = false;
    auto wrapper = [&](QCoro::Task<T> inner) -> QCoro::Task<> {
        try {
            result = co_await std::move(inner);
        } catch (...) {
            std::fprintf(stderr, "step failed: %s\n", qPrintable(p2pErrorText(std::current_exception())));
        }
        done = true;
    };
    wrapper(std::move(task));
    while (!done) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    return result;
}

inline QCoro::Task<bool> unit(QCoro::Task<> task) {
    co_await std::move(task);
    co_return true;
}

// A's link and the channel it opened, and B's link and the channel it was offered.
struct Pair {
    std::unique_ptr<PeerLink> a;
    std::unique_ptr<PeerLink> b;
    PeerDataChannel* atA = nullptr;
    PeerDataChannel* atB = nullptr;
};

// Links with host candidates on 127.0.0.1 only.
inline PeerLinkConfiguration loopbackConfiguration() {
    PeerLinkConfiguration configuration;
    configuration.iceLocalAddresses = {QStringLiteral("127.0.0.1")};
    return configuration;
}

// Offer, answer and candidates passed by hand; the pair once both ends of the channel are open.
inline std::optional<Pair> connectPair(const PeerLinkConfiguration& configuration = loopbackConfiguration()) {
    Pair pair;
    pair.a = std::make_unique<PeerLink>(configuration);
    pair.b = std::make_unique<PeerLink>(configuration);
    auto queuedForB = std::make_shared<QList<PeerIceCandidate>>();
    auto queuedForA = std::make_shared<QList<PeerIceCandidate>>();
    PeerLink* a = pair.a.get();
    PeerLink* b = pair.b.get();
    QObject::connect(a, &PeerLink::iceCandidate, [b, queuedForB](const PeerIceCandidate& c) {
        b->hasRemoteDescription() ? b->addIceCandidate(c) : queuedForB->append(c);
    });
    QObject::connect(b, &PeerLink::iceCandidate, [a, queuedForA](const PeerIceCandidate& c) {
        a->hasRemoteDescription() ? a->addIceCandidate(c) : queuedForA->append(c);
    });
    Pair* target = &pair;
    QObject::connect(b, &PeerLink::dataChannel,
                     [target](PeerDataChannel* channel) { target->atB = channel; });
    pair.atA = a->createDataChannel(QStringLiteral("pelmar-files"), QStringLiteral("pelmar-file-v1"));
    const auto offer = run(a->createOffer());
    if (!offer || !run(unit(a->setLocalDescription(*offer))) || !run(unit(b->setRemoteDescription(*offer)))) {
        return std::nullopt;
    }
    for (const PeerIceCandidate& c : std::exchange(*queuedForB, {})) {
        b->addIceCandidate(c);
    }
    const auto answer = run(b->createAnswer());
    if (!answer || !run(unit(b->setLocalDescription(*answer))) ||
        !run(unit(a->setRemoteDescription(*answer)))) {
        return std::nullopt;
    }
    for (const PeerIceCandidate& c : std::exchange(*queuedForA, {})) {
        a->addIceCandidate(c);
    }
    if (!QTest::qWaitFor([&] { return pair.atA->isOpen() && pair.atB && pair.atB->isOpen(); }, 20000)) {
        return std::nullopt;
    }
    return pair;
}

// A file of `bytes` random bytes, written in blocks of `block` bytes.
inline void writeRandomFile(const QString& path, qint64 bytes, qint64 block) {
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    QByteArray data(block, '\0');
    for (qint64 written = 0; written < bytes; written += data.size()) {
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(data.data()), data.size() / 4);
        file.write(data);
    }
}

}  // namespace pelmar::bench

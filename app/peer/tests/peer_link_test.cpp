// Two real WebRTC links in one process, joined over loopback the way two devices are joined through
// the server: descriptions and trickled candidates handed across as texts.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <memory>

#include "peer/p2p_errors.h"
#include "peer/peer_link.h"
#include "test_support/qt_application.h"
#include "test_support/task_outcome.h"

namespace pelmar {
namespace {

using namespace std::chrono_literals;
using testing::finishTask;

// One side: its link, the candidates of the other side that wait for the remote description, and
// the channel it got.
struct Side {
    // Owned by the side. The fixture wires its signals to the other side, so it lives as long as
    // the test.
    std::unique_ptr<PeerLink> link;
    // Candidates from the other side that arrived before this link had a remote description. flush
    // hands them over once it has one, keeping their arrival order.
    QList<PeerIceCandidate> queued;
    // Stays null on B until the dataChannel signal fires.
    PeerDataChannel* channel = nullptr;

    void addOrQueue(const PeerIceCandidate& candidate) {
        if (link->hasRemoteDescription()) {
            link->addIceCandidate(candidate);
        } else {
            queued.append(candidate);
        }
    }
    void flush() {
        // std::exchange empties queued before the loop runs, so a second flush hands nothing over
        // twice.
        for (const PeerIceCandidate& candidate : std::exchange(queued, {})) {
            link->addIceCandidate(candidate);
        }
    }
};

PeerLinkConfiguration loopbackConfiguration() {
    PeerLinkConfiguration configuration;
    configuration.iceLocalAddresses = {QStringLiteral("127.0.0.1")};
    return configuration;
}

// A (offerer) and B (answerer) with an open "pelmar-files" channel on both ends.
class PeerLinkPair : public ::testing::Test {
  protected:
    void SetUp() override {
        a.link = std::make_unique<PeerLink>(loopbackConfiguration());
        b.link = std::make_unique<PeerLink>(loopbackConfiguration());
        // Candidates are trickled as soon as they are gathered, possibly before the other side has
        // a remote description, hence addOrQueue rather than a direct add.
        QObject::connect(a.link.get(), &PeerLink::iceCandidate,
                         [this](const PeerIceCandidate& c) { b.addOrQueue(c); });
        QObject::connect(b.link.get(), &PeerLink::iceCandidate,
                         [this](const PeerIceCandidate& c) { a.addOrQueue(c); });
        QObject::connect(b.link.get(), &PeerLink::dataChannel,
                         [this](PeerDataChannel* channel) { b.channel = channel; });
        // The channel is created before createOffer so that the offer describes it. B only learns
        // of it through the dataChannel signal.
        a.channel =
            a.link->createDataChannel(QStringLiteral("pelmar-files"), QStringLiteral("pelmar-file-v1"));

        const PeerSessionDescription offer = finishTask(a.link->createOffer()).get();
        ASSERT_EQ(offer.type, QStringLiteral("offer"));
        finishTask(a.link->setLocalDescription(offer)).get();
        finishTask(b.link->setRemoteDescription(offer)).get();
        // Candidates from A that came in while B had no remote description are handed over now.
        b.flush();
        const PeerSessionDescription answer = finishTask(b.link->createAnswer()).get();
        ASSERT_EQ(answer.type, QStringLiteral("answer"));
        finishTask(b.link->setLocalDescription(answer)).get();
        finishTask(a.link->setRemoteDescription(answer)).get();
        // Same for B's candidates that reached A before the answer did.
        a.flush();

        // b.channel is checked for null because it is only set once B's dataChannel signal has
        // fired.
        ASSERT_TRUE(QTest::qWaitFor(
            [this] { return a.channel->isOpen() && b.channel && b.channel->isOpen(); }, 20000))
            << "the data channel did not open on both ends";
    }

    Side a;
    Side b;
};

// A frame of exactly 48 KiB whose content follows from its sequence number.
QString frameFor(int sequence) {
    constexpr int kFrameBytes = 48 * 1024;
    // With sequence 42 the head is {"seq":000042,"d":" at 19 characters. The tail adds 2, leaving
    // 49131 characters of filler.
    const QString head = QStringLiteral("{\"seq\":%1,\"d\":\"").arg(sequence, 6, 10, QLatin1Char('0'));
    const QString tail = QStringLiteral("\"}");
    QString filler;
    filler.reserve(kFrameBytes);
    // The 64 hex characters of the SHA-256 of the decimal sequence number. Every character is
    // ASCII, so the frame is 49152 bytes in UTF-8 as well.
    const QByteArray seed =
        QCryptographicHash::hash(QByteArray::number(sequence), QCryptographicHash::Sha256).toHex();
    // The 64-character seed is appended 768 times (49152 characters), then cut to 49131. Because
    // the cut uses head.size(), the total stays 48 KiB whatever the number of digits.
    while (filler.size() < kFrameBytes - head.size() - tail.size()) {
        filler += QString::fromLatin1(seed);
    }
    filler.truncate(kFrameBytes - head.size() - tail.size());
    return head + filler + tail;
}

TEST_F(PeerLinkPair, ChannelArrivesWithItsLabelProtocolAndOrderOverAHostPair) {
    EXPECT_EQ(b.channel->label(), QStringLiteral("pelmar-files"));
    EXPECT_EQ(b.channel->protocol(), QStringLiteral("pelmar-file-v1"));
    EXPECT_TRUE(b.channel->ordered());
    ASSERT_TRUE(QTest::qWaitFor([this] { return a.link->state() == PeerLink::State::Connected; }, 10000));

    std::optional<SelectedCandidatePair> pair;
    // The pair is assigned inside the lambda, so it holds the last polled value once the wait
    // succeeds.
    ASSERT_TRUE(QTest::qWaitFor([&] { return (pair = a.link->selectedCandidatePair()).has_value(); }, 10000));
    EXPECT_EQ(pair->localType, QStringLiteral("host"));
    EXPECT_EQ(pair->remoteType, QStringLiteral("host"));
    EXPECT_EQ(pair->localAddress, QStringLiteral("127.0.0.1"));
    EXPECT_EQ(pair->remoteAddress, QStringLiteral("127.0.0.1"));
    // A host-to-host pair on loopback goes through no relay and no reflexive address.
    EXPECT_FALSE(pair->isRelayed());
    EXPECT_FALSE(pair->usesReflexiveAddress());

    // Text goes both ways, the byte counters follow it.
    QStringList atA;
    QStringList atB;
    QObject::connect(a.channel, &PeerDataChannel::textMessageReceived,
                     [&](const QString& t) { atA.append(t); });
    QObject::connect(b.channel, &PeerDataChannel::textMessageReceived,
                     [&](const QString& t) { atB.append(t); });
    // The non-ASCII characters make the round trip cover UTF-8 encoding on both ends.
    a.channel->sendText(QStringLiteral("{\"type\":\"hello\",\"text\":\"grüß dich\"}"));
    b.channel->sendText(QStringLiteral("{\"type\":\"hello-ack\"}"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return atA.size() == 1 && atB.size() == 1; }, 10000));
    EXPECT_EQ(atB.first(), QStringLiteral("{\"type\":\"hello\",\"text\":\"grüß dich\"}"));
    EXPECT_EQ(atA.first(), QStringLiteral("{\"type\":\"hello-ack\"}"));
    // Compared only after both messages have arrived, so each sender's count matches what its peer
    // read.
    EXPECT_EQ(a.link->bytesSent(), b.link->bytesReceived());
    EXPECT_EQ(b.link->bytesSent(), a.link->bytesReceived());
}

QCoro::Task<> sendFrames(PeerDataChannel* channel, int count, quint64* largestBuffered) {
    for (int sequence = 0; sequence < count; ++sequence) {
        // Each frame's send is awaited before the next one is built, so at most one frame waits on
        // back pressure at a time.
        QCoro::Task<> sending = channel->sendTextWithBackPressure(frameFor(sequence));
        co_await std::move(sending);
        *largestBuffered = std::max(*largestBuffered, channel->bufferedAmount());
    }
}

TEST_F(PeerLinkPair, ThousandFramesOf48KiBArriveInOrderThroughBackPressure) {
    // 1000 frames of 49152 bytes each, 49,152,000 bytes in all.
    constexpr int kFrames = 1000;
    int received = 0;
    int outOfOrder = 0;
    QObject::connect(b.channel, &PeerDataChannel::textMessageReceived, [&](const QString& text) {
        // received doubles as the expected sequence number. A missing, repeated or reordered frame
        // makes the regenerated text differ.
        if (text != frameFor(received)) {
            ++outOfOrder;
        }
        ++received;
    });
    quint64 largestBuffered = 0;
    // .get() returns once every frame has been handed to the channel. Delivery is then awaited
    // separately, for up to 90 s.
    finishTask(sendFrames(a.channel, kFrames, &largestBuffered)).get();

    ASSERT_TRUE(QTest::qWaitFor([&] { return received == kFrames; }, 90000)) << "received " << received;
    EXPECT_EQ(outOfOrder, 0);
    // The sender filled the channel up to the mark and never far past it.
    EXPECT_GE(largestBuffered, PeerDataChannel::kSendHighWaterBytes);
    // The upper bound allows at most one frame's worth above the mark.
    EXPECT_LT(largestBuffered, PeerDataChannel::kSendHighWaterBytes + 48 * 1024);
    EXPECT_EQ(b.channel->messagesReceived(), quint64(kFrames));
    EXPECT_EQ(b.channel->bytesReceived(), quint64(kFrames) * 48 * 1024);
}

TEST_F(PeerLinkPair, ClosingOneSideClosesThePeersChannelAndStopsSending) {
    a.link->close();
    EXPECT_EQ(a.link->state(), PeerLink::State::Closed);
    // Both states are checked right after close returns, without waiting on the event loop.
    EXPECT_EQ(a.channel->state(), PeerDataChannel::State::Closed);
    try {
        a.channel->sendText(QStringLiteral("{}"));
        // Reached only if sendText did not throw. Any exception other than P2pException would
        // leave the test uncaught.
        ADD_FAILURE() << "a closed channel took a frame";
    } catch (const P2pException& error) {
        EXPECT_EQ(error.code(), p2p_errors::kConnectionInterrupted);
    }
    EXPECT_TRUE(
        QTest::qWaitFor([this] { return b.channel->state() == PeerDataChannel::State::Closed; }, 20000))
        << "the peer's channel stayed open";
}

TEST(PeerLinkTest, UnreadableDescriptionsFailTheStep) {
    // A plain test without the fixture, so it starts the Qt application itself.
    testing::ensureQtApplication();
    PeerLink link(loopbackConfiguration());
    // Three ways to be unreadable: text that is not SDP, an empty SDP, and an unknown type
    // carrying a minimal SDP.
    const QList<PeerSessionDescription> cases = {
        {QStringLiteral("offer"), QStringLiteral("not a session description")},
        {QStringLiteral("offer"), QString()},
        {QStringLiteral("rollback-please"), QStringLiteral("v=0\r\n")},
    };
    for (const PeerSessionDescription& description : cases) {
        // A failed step does not throw here. The exception comes back in outcome.error and is
        // rethrown below to check its code.
        const auto outcome = finishTask(link.setRemoteDescription(description));
        ASSERT_TRUE(outcome.error) << description.type.toStdString() << " / "
                                   << description.sdp.toStdString();
        try {
            std::rethrow_exception(outcome.error);
        } catch (const P2pException& error) {
            EXPECT_EQ(error.code(), p2p_errors::kConnectionFailed);
        }
        // The link keeps no description after any failed attempt, so each case starts from the
        // same state.
        EXPECT_FALSE(link.hasRemoteDescription());
    }
}

}  // namespace
}  // namespace pelmar

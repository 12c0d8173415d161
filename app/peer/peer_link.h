// One WebRTC peer connection with its data channels, as the peer service sees it. The WebRTC stack
// (GStreamer's webrtcbin) stays behind this header: nothing here names a GObject, and every event
// of the stack, which arrives on its own streaming threads, is copied and queued onto the thread
// that owns the link (the Qt event loop) before a signal is emitted.
//
// A link is used from that one thread only. Descriptions and candidates travel as plain texts so
// that the service can put them on the wire as they are.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <chrono>
#include <memory>
#include <optional>

#include <QCoroTask>

namespace pelmar {

namespace peer_link_detail {
struct LinkCore;
struct ChannelCore;
}  // namespace peer_link_detail

struct PeerSessionDescription {
    QString type;  // "offer" or "answer"
    QString sdp;
};

struct PeerIceCandidate {
    QString candidate;
    std::optional<QString> sdpMid;
    std::optional<int> sdpMLineIndex;
};

// The candidate pair that ICE selected, as its agent names it.
struct SelectedCandidatePair {
    QString localType;  // "host", "srflx", "prflx" or "relay"
    QString remoteType;
    QString localAddress;
    quint16 localPort = 0;
    QString remoteAddress;
    quint16 remotePort = 0;
    QString protocol;  // "udp" or "tcp"

    bool isRelayed() const;
    bool usesReflexiveAddress() const;
};

struct PeerLinkConfiguration {
    // ICE server maps: "urls" (a text or a list of texts) and, for relays, "username" and
    // "credential". The stack takes one STUN server: the first "stun:" url counts.
    QList<QJsonObject> iceServers;
    // Test settings, unset in the product. ICE ignores loopback interfaces unless an address is
    // named here; naming addresses also limits the host candidates to them.
    QStringList iceLocalAddresses;
    // Only relayed candidate pairs.
    bool relayOnly = false;
};

// One data channel of a link. Owned by its link; it lives until the link is destroyed.
class PeerDataChannel : public QObject {
    Q_OBJECT
  public:
    enum class State { Connecting, Open, Closing, Closed };

    // Sending pauses at this buffered amount and resumes once the channel drained to the low mark:
    // peers close a channel that queues far more than this.
    static constexpr quint64 kSendHighWaterBytes = 4 * 1024 * 1024;
    static constexpr quint64 kResumeLowWaterBytes = 1024 * 1024;

    ~PeerDataChannel() override;

    QString label() const { return m_label; }
    QString protocol() const { return m_protocol; }
    bool ordered() const { return m_ordered; }
    State state() const { return m_state; }
    bool isOpen() const { return m_state == State::Open; }

    // Queues one text frame. Fails with P2pException "connection_interrupted" when the channel is
    // not open or the stack refuses the frame.
    void sendText(const QString& text);
    // Waits while the buffered amount is at the high-water mark (until the low-water event), then
    // sends. Fails like `sendText`, also when the channel closes while waiting.
    QCoro::Task<> sendTextWithBackPressure(QString text);

    quint64 bufferedAmount() const;
    // `bufferedAmountLow` fires when the buffered amount falls to this value (1 MiB at first).
    void setBufferedAmountLowThreshold(quint64 bytes);

    quint64 bytesSent() const { return m_bytesSent; }
    quint64 bytesReceived() const { return m_bytesReceived; }
    quint64 messagesReceived() const { return m_messagesReceived; }

    void close();

  signals:
    void stateChanged(pelmar::PeerDataChannel::State state);
    void textMessageReceived(const QString& text);
    void binaryMessageReceived(const QByteArray& bytes);
    void bufferedAmountLow();
    void errorOccurred(const QString& message);

  private:
    friend class PeerLink;
    friend struct peer_link_detail::LinkCore;
    explicit PeerDataChannel(std::shared_ptr<peer_link_detail::ChannelCore> core, QObject* parent);
    void setState(State state);

    std::shared_ptr<peer_link_detail::ChannelCore> m_core;
    QString m_label;
    QString m_protocol;
    bool m_ordered = true;
    State m_state = State::Connecting;
    quint64 m_bytesSent = 0;
    quint64 m_bytesReceived = 0;
    quint64 m_messagesReceived = 0;
};

class PeerLink : public QObject {
    Q_OBJECT
  public:
    enum class State { New, Connecting, Connected, Disconnected, Failed, Closed };

    // How long a description step may take inside the stack before it counts as failed.
    static constexpr std::chrono::milliseconds kStepLimit{15'000};
    // How long a closed link keeps its transport running so that its channel closings reach the peer.
    static constexpr std::chrono::milliseconds kCloseGrace{300};

    // Fails with P2pException "connection_failed" when the WebRTC stack is missing or refuses the
    // configuration.
    explicit PeerLink(const PeerLinkConfiguration& configuration, QObject* parent = nullptr);
    ~PeerLink() override;

    // The stack makes one DTLS certificate per process (an RSA key: from a tenth of a second to
    // several seconds of CPU on a busy machine), when the first link's transport is made. Called
    // where a connection must open within a short limit, this makes it ahead, on a worker thread,
    // so that the first link does not spend that limit on it. Later calls do nothing; a link made
    // meanwhile waits for the certificate in progress instead of making another.
    static void prepareInBackground();

    // Opens a channel that is negotiated in-band, ordered and reliable; call before `createOffer`.
    PeerDataChannel* createDataChannel(const QString& label, const QString& protocol);

    // The description steps; each fails with P2pException "connection_failed" when the stack
    // rejects it or the text cannot be read.
    QCoro::Task<PeerSessionDescription> createOffer();
    QCoro::Task<PeerSessionDescription> createAnswer();
    QCoro::Task<> setLocalDescription(PeerSessionDescription description);
    QCoro::Task<> setRemoteDescription(PeerSessionDescription description);
    bool hasRemoteDescription() const { return m_remoteDescriptionSet; }

    // Adds a candidate of the peer; the remote description must be set (the stack applies its
    // steps in the order they are given). An empty candidate text is ignored.
    void addIceCandidate(const PeerIceCandidate& candidate);

    State state() const { return m_state; }
    static QString stateName(State state);

    // The pair ICE selected for the data transport; none before ICE connected.
    std::optional<SelectedCandidatePair> selectedCandidatePair() const;
    // Text bytes sent and received over this link's channels.
    quint64 bytesSent() const;
    quint64 bytesReceived() const;

    // Closes the channels and ends the connection; the state becomes Closed. Idempotent.
    void close();

  signals:
    void iceCandidate(const pelmar::PeerIceCandidate& candidate);
    void stateChanged(pelmar::PeerLink::State state);
    // A channel the peer opened.
    void dataChannel(pelmar::PeerDataChannel* channel);

  private:
    friend struct peer_link_detail::LinkCore;
    void setState(State state);
    PeerDataChannel* adoptChannel(std::shared_ptr<peer_link_detail::ChannelCore> core);

    std::shared_ptr<peer_link_detail::LinkCore> m_core;
    QList<PeerDataChannel*> m_channels;
    State m_state = State::New;
    bool m_remoteDescriptionSet = false;
    bool m_closed = false;
};

}  // namespace pelmar

Q_DECLARE_METATYPE(pelmar::PeerIceCandidate)

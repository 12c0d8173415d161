// LAN discovery and direct LAN links of one peer service.
//
// Discovery: every running device sends a signed announcement by UDP multicast every 4 s (its id,
// its public keys, the TCP port of its LAN links and its network epoch) and keeps a table of the
// devices heard in the last 15 s. An announcement proves only that its sender holds the signing key
// it names; for a device of which this PC holds a current grant, only the grant's keys are taken,
// so nobody else can move a known device's address or keys.
//
// Links: when the server's signaling socket is down, signaling messages travel over a direct TCP
// link to a discovered device for which a current grant is stored. The opener sends a signed
// "hello", the acceptor a signed "hello-ack"; both derive one AES-256-GCM key from their X25519
// identities and the hello nonce, and every line on the link is encrypted and numbered.
//
// Everything runs on the Qt event loop; tables change only between waiting points.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include <QCoroTask>

#include "common/ordered_json.h"
#include "common/timestamp.h"

class QTcpServer;
class QTcpSocket;
class QUdpSocket;

namespace pelmar {

class E2eeKeyManager;
class P2pCompletion;

// A device heard on the LAN: where its last accepted announcement came from and what it named.
struct LanDiscoveredPeer {
    QString deviceId;
    QHostAddress address;
    quint16 port = 0;
    QString agreementPublicKey;
    QString signingPublicKey;
    Timestamp lastSeen;
};

// Reads one JSON object per line from a socket. Lines end at a line feed, a carriage return and a
// line feed, or a lone carriage return; a line that is not UTF-8 JSON of an object, or that grows
// past the bound before its end, is the error "Invalid LAN frame." in its place.
class SocketLineReader : public QObject {
    Q_OBJECT
  public:
    static constexpr qsizetype kMaxLineBytes = 64 * 1024;

    explicit SocketLineReader(QTcpSocket* socket, QObject* parent = nullptr);
    ~SocketLineReader() override;
    // The next object; fails with the line's error, P2pSocketError "LAN channel closed." once the
    // stream ended, or a time-out error when `limit` passes first.
    QCoro::Task<QJsonObject> next(std::optional<std::chrono::milliseconds> limit = std::nullopt);

  private:
    void readAvailable();
    void pushLine(const QByteArray& line);
    void wake();

    QPointer<QTcpSocket> m_socket;
    QByteArray m_buffer;
    bool m_skipLineFeed = false;
    bool m_failed = false;  // an oversized line: nothing after it is read
    bool m_ended = false;
    std::deque<std::variant<QJsonObject, std::exception_ptr>> m_results;
    std::shared_ptr<P2pCompletion> m_waiter;
};

// One authenticated LAN link: its socket, the line reader, the session key and both sequence
// numbers. `listen` hands each decrypted message to the handler and waits for it.
class LanChannel : public QObject {
    Q_OBJECT
  public:
    using MessageHandler = std::function<QCoro::Task<>(QJsonObject)>;

    LanChannel(QTcpSocket* socket, SocketLineReader* reader, QByteArray sessionKey, QString sessionContext,
               MessageHandler handler, QObject* parent = nullptr);
    ~LanChannel() override;

    // Encrypts the message under the next send sequence and writes it as one line; fails with
    // P2pSocketError "LAN channel is closed." on a closed link.
    QCoro::Task<> send(QByteArray messageJson);
    // Starts the read loop: the first error of any kind closes the link.
    void listen();
    void close();
    bool isClosed() const { return m_closed; }
    const QString& sessionContext() const { return m_sessionContext; }

  private:
    QCoro::Task<> readLoop();

    QPointer<QTcpSocket> m_socket;
    QPointer<SocketLineReader> m_reader;
    QByteArray m_sessionKey;
    QString m_sessionContext;
    MessageHandler m_handler;
    qint64 m_sendSequence = 0;
    qint64 m_receiveSequence = 0;
    bool m_closed = false;
};

class LanDirectService : public QObject {
    Q_OBJECT
  public:
    // Hands a message received over a LAN link, marked with its authenticated peer and folder, to
    // the peer service.
    using SignalHandler = std::function<QCoro::Task<>(QJsonObject)>;

    static inline const QHostAddress kMulticastGroup{QStringLiteral("239.255.76.44")};
    static constexpr quint16 kDiscoveryPort = 45444;
    static constexpr int kMulticastTtl = 1;
    static constexpr std::chrono::milliseconds kAnnouncementPeriod{4'000};
    static constexpr std::chrono::milliseconds kNetworkCheckPeriod{5'000};
    static constexpr qint64 kFreshnessMicroseconds = 30'000'000;
    static constexpr qint64 kPeerExpiryMicroseconds = 15'000'000;
    // Accepted announcement nonces are kept while their time may still pass the freshness check.
    // Past this many, new announcements are dropped until older nonces expire: forgetting nonces
    // early would let recorded announcements back in.
    static constexpr qsizetype kMaxRememberedNonces = 16'384;
    static constexpr int kAnnouncementNonceBytes = 18;
    static constexpr int kHelloNonceBytes = 24;
    static constexpr std::chrono::milliseconds kConnectLimit{1'200};
    static constexpr std::chrono::milliseconds kAckLimit{1'200};
    static constexpr std::chrono::milliseconds kHelloLimit{3'000};
    static constexpr char kProtocol[] = "pelmar-lan-v1";
    static constexpr char kAnnounceTag[] = "pelmar-lan-announce-v1";
    static constexpr char kHelloTag[] = "pelmar-lan-hello-v1";
    static constexpr char kAckTag[] = "pelmar-lan-ack-v1";

    // Error texts of the link handshake.
    static constexpr char kInvalidAck[] = "Invalid LAN handshake acknowledgement.";
    static constexpr char kUntrustedAck[] = "Untrusted LAN handshake acknowledgement.";
    static constexpr char kInvalidHello[] = "Invalid LAN handshake.";
    static constexpr char kNoGrant[] = "LAN peer has no current server grant.";
    static constexpr char kInvalidPeerSignature[] = "Invalid LAN peer signature.";
    static constexpr char kChannelIsClosed[] = "LAN channel is closed.";
    static constexpr char kChannelClosed[] = "LAN channel closed.";

    // Settings for tests only, unset in the product: discovery pinned to the named interfaces
    // (joined and sent by each one's IPv4 address), another UDP port and another clock.
    struct TestOptions {
        QStringList interfaces;
        std::optional<quint16> port;
        std::function<Timestamp()> clock;
    };

    LanDirectService(QString deviceId, std::shared_ptr<E2eeKeyManager> keyManager,
                     SignalHandler signalHandler, QObject* parent = nullptr);
    ~LanDirectService() override;

    void setTestOptions(TestOptions options);

    // Loads the identity, binds the sockets, takes the network fingerprint and starts the network
    // check; nothing when already started or closed. Failures reach the caller.
    QCoro::Task<> start();
    // Stops for good: timers, links, sockets; `peerEvents` fires no more.
    QCoro::Task<> close();

    bool canReach(const QString& deviceId);
    QSet<QString> peerDeviceIds();
    std::optional<LanDiscoveredPeer> peer(const QString& deviceId) const;

    // True when the message went out over a LAN link to the device for the scope. A failed link is
    // false (the caller takes the server path); only a failing grant store raises.
    QCoro::Task<bool> send(std::optional<QString> folderPublicId, OrderedJson message, QString deviceId);

    int networkEpoch() const { return m_networkEpoch; }
    // The port of the LAN link server; 0 while unbound.
    quint16 tcpPort() const;
    bool isClosed() const { return m_closed; }
    int linkCount() const { return int(m_links.size()); }

    // The signed texts and the session context, as both ends build them.
    static QString announcementText(const QString& deviceId, qint64 port, qint64 networkEpoch,
                                    qint64 timestamp, const QString& nonce, const QString& agreementPublicKey,
                                    const QString& signingPublicKey);
    static QString helloText(const QString& openerId, const QString& targetId,
                             const std::optional<QString>& folderPublicId, qint64 timestamp,
                             const QString& nonce, const QString& agreementPublicKey,
                             const QString& signingPublicKey);
    static QString ackText(const QString& acceptorId, const QString& openerId,
                           const std::optional<QString>& folderPublicId, qint64 timestamp,
                           const QString& nonce);
    static QString sessionContextFor(const QString& deviceA, const QString& deviceB,
                                   const std::optional<QString>& folderPublicId);
    static QString linkId(const QString& peerDeviceId, const std::optional<QString>& folderPublicId);
    static bool grantMatches(const std::optional<QJsonObject>& grant, const LanDiscoveredPeer& peer,
                              const std::optional<QString>& folderPublicId);

    // The network fingerprint: "name:address" of every non-loopback, non-link-local address, sorted
    // and joined with "|".
    static QString interfaceFingerprint();
    // Also run by the 5 s timer.
    void checkNetworkChange();

  signals:
    void peerEvents(const QSet<QString>& deviceIds);

  private:
    Timestamp now() const;
    bool isFreshTimestamp(qint64 timestampMs) const;
    void bindSockets();
    void rebindDiscoveryPerInterface();
    void joinPinnedInterfaces();
    QCoro::Task<> sendAnnouncement();
    void onDiscovery();
    QCoro::Task<> handleAnnouncement(QByteArray datagram, QHostAddress sender);
    void discardExpiredPeers();
    void emitPeers();
    void forgetExpiredNonces();
    void unbind();
    void closeLinks();
    QCoro::Task<std::shared_ptr<LanChannel>> connectToPeer(LanDiscoveredPeer peer,
                                                      std::optional<QString> folderPublicId,
                                                      QJsonObject grant);
    QCoro::Task<> acceptConnection(QTcpSocket* socket);
    LanChannel::MessageHandler messageHandler(const QString& peerDeviceId,
                                              const std::optional<QString>& folderPublicId);
    void log(const QString& line) const;

    QString m_deviceId;
    std::shared_ptr<E2eeKeyManager> m_keys;
    SignalHandler m_signalHandler;
    TestOptions m_testOptions;
    QList<LanDiscoveredPeer> m_peers;  // insertion order
    QHash<QString, std::shared_ptr<LanChannel>> m_links;
    QHash<QString, std::shared_ptr<P2pCompletion>> m_connecting;
    QHash<QString, qint64> m_nonces;       // accepted announcement nonce -> its time in ms
    QHash<QString, qint64> m_helloNonces;  // accepted hello nonce -> its time in ms
    QUdpSocket* m_udp = nullptr;
    QTcpServer* m_tcp = nullptr;
    QTimer m_announceTimer;
    QTimer m_networkTimer;
    QString m_fingerprint;
    int m_networkEpoch = 0;
    bool m_closed = false;
    // The last announcement failure, logged once while it repeats; empty after a success.
    QString m_announcementFailure;
    int m_repeatedAnnouncementFailures = 0;
};

}  // namespace pelmar

/*
 * Finds other devices of this program on the local network and opens encrypted one-to-one TCP
 * links to them. A signed, timestamped UDP multicast announcement goes out on a timer, and
 * announcements from others fill a list of discovered peers. To send, the service looks up the
 * peer and its stored grant, opens a link with a signed hello and hello-ack, derives a session
 * key, and writes encrypted, numbered JSON lines. SocketLineReader turns socket bytes into JSON
 * objects for the handshake and for LanChannel's read loop, which decrypts each message and passes
 * it to the signal handler. A network timer watches interface addresses; on a change it bumps the
 * epoch, drops peers and links, and binds again.
 */
#include "peer/lan_direct_service.h"

#include <cerrno>
#include <cstring>

#include <QJsonDocument>
#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QStringDecoder>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>
#include <algorithm>

#include "common/app_log.h"
#include "common/json_reader.h"
#include "peer/e2ee_crypto.h"
#include "peer/e2ee_key_manager.h"
#include "peer/p2p_data_channel_service.h"
#include "peer/p2p_errors.h"

namespace pelmar {

namespace crypto = e2ee_crypto;

namespace {

// The socket's error text, with the system's reason where the socket only knows "Unknown error".
QString sendFailureText(const QUdpSocket& socket, int systemError) {
    // The caller passes errno taken right after the failed write. It is added only when Qt reports
    // UnknownSocketError and the code is non-zero, so a code of 0 leaves Qt's text unchanged.
    QString text = socket.errorString();
    if (socket.error() == QAbstractSocket::UnknownSocketError && systemError != 0) {
        text += QStringLiteral(" (%1)").arg(QString::fromLocal8Bit(std::strerror(systemError)));
    }
    return text;
}


QString joinLines(const QStringList& lines) {
    return lines.join(QLatin1Char('\n'));
}

// Each protocol message travels as one line; the trailing line feed is what SocketLineReader on
// the other side splits on.
QByteArray lineOf(const OrderedJson& object) {
    return object.toJson() + '\n';
}

QString text(const char* literal) {
    return QString::fromLatin1(literal);
}

// The folder of a hello: a text names a folder, null the whole device; anything else is no hello.
bool readFolder(const QJsonObject& hello, std::optional<QString>& folder) {
    // A missing key gives an undefined value, which is neither null nor text. A hello without
    // folderPublicId is therefore refused rather than read as the whole device.
    const QJsonValue value = hello.value(QStringLiteral("folderPublicId"));
    if (value.isNull()) {
        folder.reset();
        return true;
    }
    if (value.isString()) {
        folder = value.toString();
        return true;
    }
    return false;
}

bool allStrings(const QJsonObject& object, std::initializer_list<const char*> keys) {
    // A missing key reads as undefined and fails isString, so absent fields and non-text fields
    // are rejected alike.
    return std::all_of(keys.begin(), keys.end(),
                       [&](const char* key) { return object.value(QLatin1String(key)).isString(); });
}

}  // namespace

// ---------------------------------------------------------------- SocketLineReader

SocketLineReader::SocketLineReader(QTcpSocket* socket, QObject* parent) : QObject(parent), m_socket(socket) {
    // Bytes are parsed as they arrive. The constructor also drains bytes that were already
    // buffered before it was connected, since those arrived before this connection could see a
    // readyRead for them.
    connect(socket, &QTcpSocket::readyRead, this, &SocketLineReader::readAvailable);
    connect(socket, &QTcpSocket::disconnected, this, [this] {
        // Remaining bytes are parsed first, so complete lines received before the close are still
        // delivered. Then the reader is marked ended and a waiting next() is woken to see the end.
        readAvailable();
        m_ended = true;
        wake();
    });
    connect(socket, &QTcpSocket::errorOccurred, this, [this] {
        readAvailable();
        m_ended = true;
        wake();
    });
    if (socket->bytesAvailable() > 0) {
        readAvailable();
    }
}

SocketLineReader::~SocketLineReader() {
    // A read that still waits ends now instead of waiting for a socket that is gone.
    m_ended = true;
    // Waking here lets a suspended next() resume, find m_ended set and throw the closed-channel
    // error.
    wake();
}

void SocketLineReader::wake() {
    if (m_waiter) {
        // Only one waiter is held at a time. exchange clears it before completing, so if
        // completing resumes next() and that installs a new waiter, the new one is not cleared
        // afterwards.
        std::exchange(m_waiter, nullptr)->complete();
    }
}

void SocketLineReader::readAvailable() {
    if (!m_socket || m_failed || !m_socket->isOpen()) {
        return;
    }
    m_buffer += m_socket->readAll();
    qsizetype start = 0;
    // Splits on LF, CR or CR LF. For example, buffer "a\r\nb\n": the CR at 1 pushes "a" and sets
    // m_skipLineFeed with start 2. The LF at 2 is then skipped and start becomes 3. The LF at 4
    // pushes "b" and start becomes 5, so nothing is left. Because m_skipLineFeed outlives this
    // call, a CR ending one read and an LF starting the next still count as one line end.
    for (qsizetype i = 0; i < m_buffer.size() && !m_failed; ++i) {
        const char byte = m_buffer.at(i);
        if (byte == '\n' && m_skipLineFeed && i == start) {
            m_skipLineFeed = false;  // the line feed of a carriage return and line feed
            start = i + 1;
            continue;
        }
        // Any byte other than the LF right after a CR cancels the pending skip, so a later LF ends
        // a line of its own.
        m_skipLineFeed = false;
        if (byte == '\n' || byte == '\r') {
            pushLine(m_buffer.mid(start, i - start));
            m_skipLineFeed = byte == '\r';
            start = i + 1;
        }
    }
    // Only the unfinished tail after the last line end is kept. For example, "{}\n{\"a" pushes
    // "{}" and keeps {"a for the next read.
    m_buffer.remove(0, start);
    // A line that never ends would hold memory without bound; the link is given up instead.
    if (!m_failed && m_buffer.size() > kMaxLineBytes) {
        m_failed = true;
        m_buffer.clear();
        m_results.emplace_back(std::make_exception_ptr(FormatError(text(E2eeKeyManager::kInvalidLanFrame))));
    }
    // Waking happens even when no line was completed; next() finds nothing queued, loops and waits
    // again.
    wake();
}

void SocketLineReader::pushLine(const QByteArray& line) {
    // A line over the limit stops all further reading: m_failed also ends the loop in
    // readAvailable, so later bytes of the same read are not parsed.
    if (line.size() > kMaxLineBytes) {
        m_failed = true;
        m_results.emplace_back(std::make_exception_ptr(FormatError(text(E2eeKeyManager::kInvalidLanFrame))));
        return;
    }
    // A stateless decoder made per line keeps a bad byte sequence from affecting the next line.
    // Invalid UTF-8 sets hasError, and the line becomes a format error even if the replaced text
    // would still parse.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString decoded = decoder.decode(line);
    const QJsonDocument document = QJsonDocument::fromJson(decoded.toUtf8());
    if (decoder.hasError() || !document.isObject()) {
        m_results.emplace_back(std::make_exception_ptr(FormatError(text(E2eeKeyManager::kInvalidLanFrame))));
        return;
    }
    m_results.emplace_back(document.object());
}

QCoro::Task<QJsonObject> SocketLineReader::next(std::optional<std::chrono::milliseconds> limit) {
    // The reader is a child of its socket and can be deleted while this coroutine is suspended.
    // self is therefore checked on every pass before any member is touched.
    QPointer<SocketLineReader> self(this);
    // With no limit the wait has no end. With a limit, the remaining time is recomputed on each
    // pass, so repeated wake-ups without a line still stop at the first deadline. For example, a
    // 5000 ms limit woken after 3000 ms waits about 2000 ms more.
    const auto deadline = limit ? std::optional(std::chrono::steady_clock::now() + *limit) : std::nullopt;
    while (true) {
        if (!self) {
            throw P2pSocketError(QAbstractSocket::RemoteHostClosedError,
                                 text(LanDirectService::kChannelClosed));
        }
        // Queued lines and errors are handed out in arrival order, before any end is reported, so
        // lines read just before a disconnect are not lost.
        if (!m_results.empty()) {
            auto result = std::move(m_results.front());
            m_results.pop_front();
            if (auto* failure = std::get_if<std::exception_ptr>(&result)) {
                std::rethrow_exception(*failure);
            }
            co_return std::get<QJsonObject>(std::move(result));
        }
        if (m_ended || m_failed || !m_socket || m_socket->state() != QAbstractSocket::ConnectedState) {
            throw P2pSocketError(QAbstractSocket::RemoteHostClosedError,
                                 text(LanDirectService::kChannelClosed));
        }
        std::optional<std::chrono::milliseconds> left;
        if (deadline) {
            left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline -
                                                                         std::chrono::steady_clock::now());
            if (*left <= std::chrono::milliseconds::zero()) {
                throw P2pSocketError(QAbstractSocket::SocketTimeoutError,
                                     QStringLiteral("No LAN line arrived in time."));
            }
        }
        // A fresh completion replaces m_waiter on each pass. Either wake() completes it or the
        // time left ends the wait; after that the loop checks results, end and deadline again.
        auto waiter = std::make_shared<P2pCompletion>();
        m_waiter = waiter;
        QCoro::Task<bool> waiting = P2pCompletion::wait(waiter, left);
        co_await std::move(waiting);
    }
}

// ---------------------------------------------------------------- LanChannel

LanChannel::LanChannel(QTcpSocket* socket, SocketLineReader* reader, QByteArray sessionKey,
                       QString sessionContext, MessageHandler handler, QObject* parent)
    : QObject(parent),
      m_socket(socket),
      m_reader(reader),
      m_sessionKey(std::move(sessionKey)),
      m_sessionContext(std::move(sessionContext)),
      m_handler(std::move(handler)) {}

// Destroying the channel aborts its socket, so when the last shared_ptr goes, the TCP connection
// goes with it.
LanChannel::~LanChannel() {
    close();
}

QCoro::Task<> LanChannel::send(QByteArray messageJson) {
    // Nothing here waits, so lines leave in call order.
    if (m_closed || !m_socket) {
        throw P2pSocketError(QAbstractSocket::NetworkError, text(LanDirectService::kChannelIsClosed));
    }
    // The sequence advances even if the write then fails. The peer's readLoop passes its own
    // running count as the expected sequence, so lines must be decrypted in exactly the order they
    // were sent.
    const qint64 sequence = m_sendSequence++;
    const QByteArray line =
        lineOf(E2eeKeyManager::encryptLanMessage(m_sessionContext, m_sessionKey, messageJson, sequence));
    // A short write counts as failure; LanDirectService::send closes and forgets the link on any
    // throw from here.
    if (m_socket->write(line) != line.size()) {
        throw P2pSocketError(m_socket->error(), m_socket->errorString());
    }
    m_socket->flush();
    co_return;
}

void LanChannel::listen() {
    // The returned task is not kept. The loop runs on by itself and stops only through m_closed,
    // the reader ending or failing, or the channel being destroyed.
    readLoop();
}

QCoro::Task<> LanChannel::readLoop() {
    QPointer<LanChannel> self(this);
    while (self && !m_closed) {
        try {
            if (!m_reader) {
                break;
            }
            QCoro::Task<QJsonObject> reading = m_reader->next();
            const QJsonObject line = co_await std::move(reading);
            // The channel may have been closed or destroyed while it waited for a line; in that
            // case the line is dropped unread.
            if (!self || m_closed) {
                co_return;
            }
            // The counter advances before decryption. A failed decryption throws into the catch,
            // which ends the loop, so the counter is never reused.
            const qint64 expected = m_receiveSequence++;
            QJsonObject message =
                E2eeKeyManager::decryptLanMessage(m_sessionContext, line, m_sessionKey, expected);
            // Messages are handled one at a time. The next line is not taken from the reader until
            // the handler's task finishes, so a slow handler holds back the whole link.
            QCoro::Task<> handling = m_handler(std::move(message));
            co_await std::move(handling);
        } catch (const std::exception& error) {
            // Once close() has run, the reader's closed-socket error is expected and is not
            // logged.
            if (self && !m_closed) {
                appLog(QStringLiteral("[DEVICE_LAN] link closed context=%1 error=%2")
                           .arg(m_sessionContext, QString::fromUtf8(error.what())));
            }
            break;
        }
    }
    // Every way out of the loop closes the channel, so a read or decrypt failure also aborts the
    // socket.
    if (self) {
        close();
    }
}

void LanChannel::close() {
    if (m_closed) {
        return;
    }
    // Closing is one-way: later calls return early. The socket is aborted at once and deleted
    // later, and the reader goes with it as its child.
    m_closed = true;
    if (m_socket) {
        m_socket->abort();
        m_socket->deleteLater();
    }
}

// ---------------------------------------------------------------- LanDirectService

LanDirectService::LanDirectService(QString deviceId, std::shared_ptr<E2eeKeyManager> keyManager,
                                   SignalHandler signalHandler, QObject* parent)
    : QObject(parent),
      m_deviceId(std::move(deviceId)),
      m_keys(std::move(keyManager)),
      m_signalHandler(std::move(signalHandler)) {
    // Only the network timer is started by start(). bindSockets starts the announce timer and
    // unbind stops it, so announcements run only while sockets are bound.
    m_announceTimer.setInterval(kAnnouncementPeriod);
    m_networkTimer.setInterval(kNetworkCheckPeriod);
    connect(&m_announceTimer, &QTimer::timeout, this, [this] { sendAnnouncement(); });
    connect(&m_networkTimer, &QTimer::timeout, this, &LanDirectService::checkNetworkChange);
}

LanDirectService::~LanDirectService() {
    // Marking the service closed first stops emitPeers and makes running coroutines drop out when
    // they resume. Clearing m_links releases the channels that nothing else holds, which aborts
    // their sockets.
    m_closed = true;
    m_links.clear();
}

void LanDirectService::setTestOptions(TestOptions options) {
    m_testOptions = std::move(options);
}

void LanDirectService::log(const QString& line) const {
    appLog(line);
}

Timestamp LanDirectService::now() const {
    // Every freshness check, nonce window and peer expiry reads this clock, so a test clock moves
    // them all together.
    return m_testOptions.clock ? m_testOptions.clock() : Timestamp::now();
}

bool LanDirectService::isFreshTimestamp(qint64 timestampMs) const {
    // Wire timestamps are in milliseconds and the clock is in microseconds, so the difference is
    // taken in microseconds and judged in both directions. For example, a timestamp 1500 ms old
    // gives 1,500,000 microseconds, and a sender up to the window ahead also passes.
    const qint64 difference = now().microsecondsSinceEpoch() - timestampMs * 1000;
    return std::abs(difference) <= kFreshnessMicroseconds;
}

quint16 LanDirectService::tcpPort() const {
    // Returns 0 while no TCP server is bound, for example before start or after a failed rebind.
    return m_tcp ? m_tcp->serverPort() : 0;
}

QString LanDirectService::linkId(const QString& peerDeviceId, const std::optional<QString>& folderPublicId) {
    // The folder id, or "*" for the whole device, is joined to the peer id with "|". For example,
    // device "d1" with no folder gives "d1|*", so whole-device and per-folder links to one peer
    // are kept apart.
    return peerDeviceId + QLatin1Char('|') + folderPublicId.value_or(QStringLiteral("*"));
}

QString LanDirectService::announcementText(const QString& deviceId, qint64 port, qint64 networkEpoch,
                                           qint64 timestamp, const QString& nonce,
                                           const QString& agreementPublicKey,
                                           const QString& signingPublicKey) {
    // The fields are joined by line feeds after the tag, in a fixed order. Sender and verifier
    // must build the text from the same values in the same order.
    return joinLines({text(kAnnounceTag), deviceId, QString::number(port), QString::number(networkEpoch),
                      QString::number(timestamp), nonce, agreementPublicKey, signingPublicKey});
}

QString LanDirectService::helloText(const QString& openerId, const QString& targetId,
                                    const std::optional<QString>& folderPublicId, qint64 timestamp,
                                    const QString& nonce, const QString& agreementPublicKey,
                                    const QString& signingPublicKey) {
    // An absent folder becomes an empty field here, whereas sessionContextFor and linkId write "*"
    // for it.
    return joinLines({text(kHelloTag), openerId, targetId, folderPublicId.value_or(QString()),
                      QString::number(timestamp), nonce, agreementPublicKey, signingPublicKey});
}

QString LanDirectService::ackText(const QString& acceptorId, const QString& openerId,
                                  const std::optional<QString>& folderPublicId, qint64 timestamp,
                                  const QString& nonce) {
    // The ack repeats the opener's nonce, which ties the signature to that one hello.
    return joinLines({text(kAckTag), acceptorId, openerId, folderPublicId.value_or(QString()),
                      QString::number(timestamp), nonce});
}

QString LanDirectService::sessionContextFor(const QString& deviceA, const QString& deviceB,
                                          const std::optional<QString>& folderPublicId) {
    QStringList ids{deviceA, deviceB};
    // Sorting makes both ends build the same context whichever side opened the link. For example,
    // "b" and "a" with folder "f" both give "a:b:f".
    ids.sort();
    return ids.join(QLatin1Char(':')) + QLatin1Char(':') + folderPublicId.value_or(QStringLiteral("*"));
}

bool LanDirectService::grantMatches(const std::optional<QJsonObject>& grant, const LanDiscoveredPeer& peer,
                                     const std::optional<QString>& folderPublicId) {
    // A grant whose folderPublicId is null covers any request, whole device or folder. A text
    // folder matches only the same requested folder and never a whole-device request. A missing
    // field reads as undefined and matches nothing. The grant's keys must also equal the ones the
    // peer last announced.
    if (!grant) {
        return false;
    }
    const QJsonValue folder = grant->value(QStringLiteral("folderPublicId"));
    const bool folderMatches =
        folder.isNull() || (folderPublicId && folder.isString() && folder.toString() == *folderPublicId);
    return grant->value(QStringLiteral("peerDeviceId")).toString() == peer.deviceId &&
           grant->value(QStringLiteral("agreementPublicKey")).toString() == peer.agreementPublicKey &&
           grant->value(QStringLiteral("signingPublicKey")).toString() == peer.signingPublicKey &&
           folderMatches;
}

QString LanDirectService::interfaceFingerprint() {
    QStringList entries;
    for (const QNetworkInterface& interface : QNetworkInterface::allInterfaces()) {
        for (const QNetworkAddressEntry& entry : interface.addressEntries()) {
            const QHostAddress address = entry.ip();
            if (address.isLoopback() || address.isLinkLocal()) {
                continue;
            }
            entries.append(interface.name() + QLatin1Char(':') + address.toString());
        }
    }
    entries.sort();
    return entries.join(QLatin1Char('|'));
}

// ---------------------------------------------------------------- start and close

QCoro::Task<> LanDirectService::start() {
    // A second start, or a start after close, does nothing. The key manager is initialised before
    // any socket is bound, since announcements need its keys.
    if (m_tcp || m_closed) {
        co_return;
    }
    QPointer<LanDirectService> self(this);
    const auto keys = m_keys;
    QCoro::Task<> loading = keys->initialize();
    co_await std::move(loading);
    // close() may run, or a concurrent start finish, while initialize is awaited, so the same
    // conditions are checked again.
    if (!self || m_tcp || m_closed) {
        co_return;
    }
    try {
        // If binding fails part-way, for example because the discovery port cannot be bound,
        // unbind releases the TCP server and stops the timer that were already set up before the
        // error is rethrown.
        bindSockets();
    } catch (...) {
        unbind();
        throw;
    }
    // The fingerprint is taken after binding, so the first network check compares against the
    // interfaces as they were when the sockets were bound.
    m_fingerprint = interfaceFingerprint();
    m_networkTimer.start();
}

QCoro::Task<> LanDirectService::close() {
    // After this, start does nothing and emitPeers emits nothing. Peers already found stay listed,
    // but no new announcements arrive because the UDP socket is gone.
    m_closed = true;
    m_announceTimer.stop();
    m_networkTimer.stop();
    closeLinks();
    unbind();
    co_return;
}

void LanDirectService::closeLinks() {
    // The map is emptied first. The copy keeps each channel alive until its close() has run.
    const auto links = m_links;
    m_links.clear();
    for (const std::shared_ptr<LanChannel>& link : links) {
        link->close();
    }
}

// Socket pointers are cleared at once and the objects deleted later. An announcement still
// awaiting its keys then sees m_udp changed and drops its datagram.
void LanDirectService::unbind() {
    m_announceTimer.stop();
    if (m_udp) {
        m_udp->close();
        m_udp->deleteLater();
        m_udp = nullptr;
    }
    if (m_tcp) {
        m_tcp->close();
        m_tcp->deleteLater();
        m_tcp = nullptr;
    }
}

// ---------------------------------------------------------------- binding and announcing

void LanDirectService::bindSockets() {
    m_tcp = new QTcpServer(this);
    // Port 0 lets the system choose a free TCP port; announcements tell peers which one was
    // chosen.
    if (!m_tcp->listen(QHostAddress::AnyIPv4, 0)) {
        throw P2pSocketError(
            m_tcp->serverError(),
            QStringLiteral("LAN link server could not listen: %1").arg(m_tcp->errorString()));
    }
    // Each signal drains every pending connection. Each socket is reparented to the service, so a
    // rebind that deletes this server leaves accepted sockets alive.
    connect(m_tcp, &QTcpServer::newConnection, this, [this, server = m_tcp] {
        while (server->hasPendingConnections()) {
            QTcpSocket* socket = server->nextPendingConnection();
            socket->setParent(this);
            acceptConnection(socket);
        }
    });

    m_udp = new QUdpSocket(this);
    const quint16 port = m_testOptions.port.value_or(kDiscoveryPort);
    // ShareAddress lets several sockets on one host bind the same discovery port.
    if (!m_udp->bind(QHostAddress::AnyIPv4, port, QAbstractSocket::ShareAddress)) {
        throw P2pSocketError(
            m_udp->error(),
            QStringLiteral("LAN discovery could not bind port %1: %2").arg(port).arg(m_udp->errorString()));
    }
    // The TTL limits how many routers an announcement may cross.
    m_udp->setSocketOption(QAbstractSocket::MulticastTtlOption, kMulticastTtl);
    connect(m_udp, &QUdpSocket::readyRead, this, &LanDirectService::onDiscovery);

    // With pinned interfaces, every one must join or binding fails. Without pins, if the default
    // join fails the code joins on each interface separately and ignores any that refuse.
    if (!m_testOptions.interfaces.isEmpty()) {
        joinPinnedInterfaces();
    } else if (!m_udp->joinMulticastGroup(kMulticastGroup)) {
        rebindDiscoveryPerInterface();
    }

    m_announceTimer.start();
    // The first announcement goes out at once rather than after one timer period.
    sendAnnouncement();
}

void LanDirectService::rebindDiscoveryPerInterface() {
    for (const QNetworkInterface& interface : QNetworkInterface::allInterfaces()) {
        m_udp->joinMulticastGroup(kMulticastGroup, interface);  // one refusing interface is skipped
    }
}

void LanDirectService::joinPinnedInterfaces() {
    for (const QString& name : std::as_const(m_testOptions.interfaces)) {
        const QNetworkInterface interface = QNetworkInterface::interfaceFromName(name);
        // An unknown name or a refused join throws out of bindSockets, so start fails, or a rebind
        // keeps the old fingerprint and tries again on the next check.
        if (!interface.isValid()) {
            throw P2pSocketError(QAbstractSocket::UnsupportedSocketOperationError,
                                 QStringLiteral("No network interface named %1.").arg(name));
        }
        if (!m_udp->joinMulticastGroup(kMulticastGroup, interface)) {
            throw P2pSocketError(
                m_udp->error(),
                QStringLiteral("LAN discovery could not join on %1: %2").arg(name, m_udp->errorString()));
        }
    }
}

QCoro::Task<> LanDirectService::sendAnnouncement() {
    // Called from the timer, and its task is not kept. Errors therefore stay inside this function,
    // and the service may be destroyed or rebound while keys are read and the text is signed.
    if (!m_udp || !m_tcp) {
        co_return;
    }
    QPointer<LanDirectService> self(this);
    const auto keys = m_keys;
    // self, keys and the socket are taken before the first await, because the service may be
    // destroyed and m_udp replaced during any of the three key calls.
    QPointer<QUdpSocket> udp = m_udp;
    try {
        const qint64 port = m_tcp->serverPort();
        const qint64 epoch = m_networkEpoch;
        // The timestamp is in milliseconds, the unit isFreshTimestamp expects on the receiving
        // side.
        const qint64 timestamp = now().microsecondsSinceEpoch() / 1000;
        const QString nonce = crypto::base64UrlEncode(crypto::randomBytes(kAnnouncementNonceBytes));
        QCoro::Task<QString> agreementTask = keys->agreementPublicKey();
        const QString agreement = co_await std::move(agreementTask);
        QCoro::Task<QString> signingTask = keys->signingPublicKey();
        const QString signing = co_await std::move(signingTask);
        QCoro::Task<QString> signingText =
            keys->sign(announcementText(m_deviceId, port, epoch, timestamp, nonce, agreement, signing));
        const QString signature = co_await std::move(signingText);
        if (!self || !udp || udp != m_udp || m_networkEpoch != epoch) {
            co_return;  // rebound meanwhile: the next announcement carries the new port and epoch
        }
        const QByteArray datagram = OrderedJson::object({
                                                            {QStringLiteral("protocol"), text(kProtocol)},
                                                            {QStringLiteral("type"), "announce"},
                                                            {QStringLiteral("deviceId"), m_deviceId},
                                                            {QStringLiteral("port"), port},
                                                            {QStringLiteral("networkEpoch"), epoch},
                                                            {QStringLiteral("timestamp"), timestamp},
                                                            {QStringLiteral("nonce"), nonce},
                                                            {QStringLiteral("agreementPublicKey"), agreement},
                                                            {QStringLiteral("signingPublicKey"), signing},
                                                            {QStringLiteral("signature"), signature},
                                                        })
                                        .toJson();
        const quint16 destination = m_testOptions.port.value_or(kDiscoveryPort);
        if (m_testOptions.interfaces.isEmpty()) {
            // A negative return means the write failed; errno is passed on so that an unknown Qt
            // error can still be explained.
            if (m_udp->writeDatagram(datagram, kMulticastGroup, destination) < 0) {
                throw P2pSocketError(m_udp->error(), sendFailureText(*m_udp, errno));
            }
        } else {
            // Pinned: out of each named interface only, sent from its own address.
            for (const QString& name : std::as_const(m_testOptions.interfaces)) {
                // The multicast interface setting stays on the socket, so it is set again before
                // each write and each pinned interface sends one copy from its own address.
                m_udp->setMulticastInterface(QNetworkInterface::interfaceFromName(name));
                if (m_udp->writeDatagram(datagram, kMulticastGroup, destination) < 0) {
                    throw P2pSocketError(m_udp->error(), sendFailureText(*m_udp, errno));
                }
            }
        }
        // Success after a run of failures is logged once, with the count: the first failure plus
        // m_repeatedAnnouncementFailures repeats. For example, one logged failure and 4 repeats
        // shows 5.
        if (!m_announcementFailure.isEmpty()) {
            log(QStringLiteral("[DEVICE_LAN] announcements sent again deviceId=%1 after=%2 failures")
                    .arg(m_deviceId)
                    .arg(m_repeatedAnnouncementFailures + 1));
            m_announcementFailure.clear();
            m_repeatedAnnouncementFailures = 0;
        }
    } catch (const std::exception& error) {
        // A failed announcement must not end the program from a timer; the next one tries again.
        // An interface that cannot send multicast fails every time: the failure is told once.
        if (self) {
            const QString failure = QString::fromUtf8(error.what());
            // Failures are compared by their text. A different error logs again and restarts the
            // count at 0.
            if (failure == m_announcementFailure) {
                ++m_repeatedAnnouncementFailures;
            } else {
                log(QStringLiteral("[DEVICE_LAN] announcement failed deviceId=%1 error=%2 (not repeated while it "
                                   "fails the same way)")
                        .arg(m_deviceId, failure));
                m_announcementFailure = failure;
                m_repeatedAnnouncementFailures = 0;
            }
        }
    }
}

// ---------------------------------------------------------------- receiving announcements

void LanDirectService::onDiscovery() {
    // Every queued datagram is read on each signal. Each handleAnnouncement task runs until its
    // first await, so several can be awaiting grants at once.
    while (m_udp && m_udp->hasPendingDatagrams()) {
        const QNetworkDatagram datagram = m_udp->receiveDatagram();
        handleAnnouncement(datagram.data(), datagram.senderAddress());
    }
}

void LanDirectService::forgetExpiredNonces() {
    const qint64 nowMs = now().microsecondsSinceEpoch() / 1000;
    const qint64 windowMs = kFreshnessMicroseconds / 1000;
    for (auto it = m_nonces.begin(); it != m_nonces.end();) {
        // A nonce stays while nowMs minus its timestamp is at most the window. With a window of W
        // ms, a nonce stamped W ms ago stays and one stamped W+1 ms ago is erased.
        it = nowMs - it.value() > windowMs ? m_nonces.erase(it) : std::next(it);
    }
}

QCoro::Task<> LanDirectService::handleAnnouncement(QByteArray datagram, QHostAddress sender) {
    QPointer<LanDirectService> self(this);
    const auto keys = m_keys;
    try {
        const QJsonDocument document = QJsonDocument::fromJson(datagram);
        // Checks run cheapest first: shape, sender, time and port, then signature, then replay,
        // then grants. Any failure drops the datagram without a log line.
        if (!document.isObject()) {
            co_return;
        }
        const QJsonObject announcement = document.object();
        if (announcement.value(QStringLiteral("protocol")).toString() != QLatin1String(kProtocol) ||
            announcement.value(QStringLiteral("type")).toString() != QLatin1String("announce")) {
            co_return;
        }
        if (!allStrings(announcement,
                        {"deviceId", "nonce", "agreementPublicKey", "signingPublicKey", "signature"})) {
            co_return;
        }
        const QString deviceId = announcement.value(QStringLiteral("deviceId")).toString();
        // Announcements from this device, which can come back on the multicast group, are skipped
        // by id.
        if (deviceId.isEmpty() || deviceId == m_deviceId) {
            co_return;
        }
        const QJsonValue timestamp = announcement.value(QStringLiteral("timestamp"));
        // A timestamp that is not an integer, or lies outside the freshness window in either
        // direction, ends handling before any signature work.
        if (!json::isInteger(timestamp) || !isFreshTimestamp(timestamp.toInteger())) {
            co_return;
        }
        const QJsonValue port = announcement.value(QStringLiteral("port"));
        const QJsonValue epoch = announcement.value(QStringLiteral("networkEpoch"));
        // The port must be 1 to 65535 because it is narrowed to quint16 below. For example, 70000
        // would otherwise wrap to 4464.
        if (!json::isInteger(port) || !json::isInteger(epoch) || port.toInteger() < 1 ||
            port.toInteger() > 65535) {
            co_return;
        }
        const QString nonce = announcement.value(QStringLiteral("nonce")).toString();
        const QString agreement = announcement.value(QStringLiteral("agreementPublicKey")).toString();
        const QString signing = announcement.value(QStringLiteral("signingPublicKey")).toString();
        // The text is rebuilt from the received fields and checked with the signing key carried in
        // the same datagram. The signature alone proves only that the sender holds that key.
        const QString signed_ = announcementText(deviceId, port.toInteger(), epoch.toInteger(),
                                                 timestamp.toInteger(), nonce, agreement, signing);
        if (!E2eeKeyManager::verifySignature(
                signing, announcement.value(QStringLiteral("signature")).toString(), signed_)) {
            co_return;
        }
        // Only signed announcements reach the replay set, so junk cannot crowd it; a nonce stays
        // while its time could still pass as fresh.
        forgetExpiredNonces();
        // When the set is full, new announcements are dropped until old nonces expire, which keeps
        // the set bounded.
        if (m_nonces.contains(nonce) || m_nonces.size() >= kMaxRememberedNonces) {
            co_return;
        }
        m_nonces.insert(nonce, timestamp.toInteger());

        // A device of which a current grant is held is taken only with the grant's keys: anyone
        // else naming its id would otherwise steer its links to their own address.
        const int epochBefore = m_networkEpoch;
        QCoro::Task<QList<QJsonObject>> reading = keys->currentLanPeerGrants(deviceId);
        const QList<QJsonObject> grants = co_await std::move(reading);
        if (!self || m_closed || m_networkEpoch != epochBefore) {
            co_return;
        }
        // With no current grant for the device, the signature alone admits it. With grants, at
        // least one grant must carry both announced keys.
        if (!grants.isEmpty() && std::none_of(grants.begin(), grants.end(), [&](const QJsonObject& grant) {
                return grant.value(QStringLiteral("agreementPublicKey")).toString() == agreement &&
                       grant.value(QStringLiteral("signingPublicKey")).toString() == signing;
            })) {
            co_return;
        }

        // A known device is updated in place: address, port, keys and lastSeen. No event is
        // emitted because the set of ids is unchanged; only a new device triggers peerEvents.
        LanDiscoveredPeer peer{deviceId, sender, quint16(port.toInteger()), agreement, signing, now()};
        for (LanDiscoveredPeer& known : m_peers) {
            if (known.deviceId == deviceId) {
                known = std::move(peer);
                co_return;
            }
        }
        m_peers.append(std::move(peer));
        emitPeers();
    } catch (const std::exception&) {
        // A datagram that cannot be handled is dropped without a word.
    }
}

void LanDirectService::discardExpiredPeers() {
    // A peer whose last announcement is older than kPeerExpiryMicroseconds is removed, and
    // peerEvents fires only if one was.
    const Timestamp limit = now().addMicroseconds(-kPeerExpiryMicroseconds);
    const qsizetype before = m_peers.size();
    m_peers.removeIf([&](const LanDiscoveredPeer& peer) { return peer.lastSeen < limit; });
    if (m_peers.size() != before) {
        emitPeers();
    }
}

void LanDirectService::emitPeers() {
    if (m_closed) {
        return;
    }
    // Listeners always receive the whole set of ids, not just what changed.
    QSet<QString> ids;
    for (const LanDiscoveredPeer& peer : std::as_const(m_peers)) {
        ids.insert(peer.deviceId);
    }
    emit peerEvents(ids);
}

bool LanDirectService::canReach(const QString& deviceId) {
    // Expired peers are dropped before the lookup, so a peer that has stopped announcing is not
    // reported reachable.
    discardExpiredPeers();
    return peer(deviceId).has_value();
}

QSet<QString> LanDirectService::peerDeviceIds() {
    discardExpiredPeers();
    QSet<QString> ids;
    for (const LanDiscoveredPeer& peer : std::as_const(m_peers)) {
        ids.insert(peer.deviceId);
    }
    return ids;
}

std::optional<LanDiscoveredPeer> LanDirectService::peer(const QString& deviceId) const {
    for (const LanDiscoveredPeer& peer : m_peers) {
        if (peer.deviceId == deviceId) {
            return peer;
        }
    }
    return std::nullopt;
}

// Runs on the network timer. It first expires peers, then compares fingerprints. On a change, the
// epoch rises first so that announcement tasks still awaiting drop their results. Then peers,
// links and sockets are reset and bound again.
void LanDirectService::checkNetworkChange() {
    if (m_closed) {
        return;
    }
    discardExpiredPeers();
    const QString fingerprint = interfaceFingerprint();
    if (fingerprint == m_fingerprint) {
        return;
    }
    ++m_networkEpoch;
    m_peers.clear();
    emitPeers();
    closeLinks();
    unbind();
    try {
        bindSockets();
        // The fingerprint is stored only after a successful bind, which is what lets a failed
        // rebind be retried.
        m_fingerprint = fingerprint;
    } catch (const std::exception& error) {
        // The old fingerprint stays, so the next check tries again instead of leaving the service
        // unbound until the interfaces change once more.
        unbind();
        log(QStringLiteral("[DEVICE_LAN] rebind failed deviceId=%1 error=%2")
                .arg(m_deviceId, QString::fromUtf8(error.what())));
    }
}

// ---------------------------------------------------------------- links

LanChannel::MessageHandler LanDirectService::messageHandler(const QString& peerDeviceId,
                                                            const std::optional<QString>& folderPublicId) {
    QPointer<LanDirectService> self(this);
    // The handler keeps a QPointer and copies of the ids, and does nothing once the service is
    // gone, closed or has no signal handler.
    return [self, peerDeviceId, folderPublicId](QJsonObject message) -> QCoro::Task<> {
        if (!self || self->m_closed || !self->m_signalHandler) {
            co_return;
        }
        // These fields are set from the link the message arrived on. They replace any same-named
        // fields the peer put inside the encrypted message.
        message.insert(QStringLiteral("_lanDirect"), true);
        message.insert(QStringLiteral("_lanPeerDeviceId"), peerDeviceId);
        message.insert(QStringLiteral("_lanFolderPublicId"),
                       folderPublicId ? QJsonValue(*folderPublicId) : QJsonValue(QJsonValue::Null));
        // The handler is copied before awaiting so the call can finish even if the service is
        // destroyed meanwhile.
        const SignalHandler handler = self->m_signalHandler;
        QCoro::Task<> handling = handler(std::move(message));
        co_await std::move(handling);
    };
}

QCoro::Task<bool> LanDirectService::send(std::optional<QString> folderPublicId, OrderedJson message,
                                         QString deviceId) {
    QPointer<LanDirectService> self(this);
    const auto keys = m_keys;
    discardExpiredPeers();
    const std::optional<LanDiscoveredPeer> target = peer(deviceId);
    if (!target || m_closed) {
        co_return false;
    }
    QCoro::Task<std::optional<QJsonObject>> reading = keys->readLanPeerGrant(deviceId, folderPublicId);
    const std::optional<QJsonObject> grant = co_await std::move(reading);
    // The grant must still name the keys the peer last announced; a peer that re-announced with
    // other keys is not sent to.
    if (!self || m_closed || !grantMatches(grant, *target, folderPublicId)) {
        co_return false;
    }
    const QString id = linkId(deviceId, folderPublicId);
    // One opening per link at a time; later sends wait for it and then use what it left.
    while (m_connecting.contains(id)) {
        const std::shared_ptr<P2pCompletion> pending = m_connecting.value(id);
        QCoro::Task<bool> waiting = P2pCompletion::wait(pending);
        co_await std::move(waiting);
        if (!self || m_closed) {
            co_return false;
        }
    }
    // An open link is reused; only a missing or closed one is replaced by a new connection.
    std::shared_ptr<LanChannel> link = m_links.value(id);
    if (!link || link->isClosed()) {
        auto pending = std::make_shared<P2pCompletion>();
        // The completion marks this link id as being opened. It is completed whether connecting
        // succeeds or fails, so senders waiting on it always wake.
        m_connecting.insert(id, pending);
        std::exception_ptr failure;
        try {
            QCoro::Task<std::shared_ptr<LanChannel>> connecting = connectToPeer(*target, folderPublicId, *grant);
            link = co_await std::move(connecting);
        } catch (...) {
            failure = std::current_exception();
        }
        pending->complete();
        if (!self) {
            co_return false;
        }
        m_connecting.remove(id);
        if (failure) {
            log(QStringLiteral("[DEVICE_LAN] link failed peer=%1 error=%2")
                    .arg(deviceId, p2pErrorText(failure)));
            // A closed channel left under this id is removed so that the next send opens a new
            // one.
            if (m_links.value(id) && m_links.value(id)->isClosed()) {
                m_links.remove(id);
            }
            co_return false;
        }
        // close() ran while the link was being opened, so the new channel is closed instead of
        // being stored.
        if (m_closed) {
            link->close();
            co_return false;
        }
        // A connection accepted from the peer meanwhile may have stored its own channel under this
        // id. The new one replaces it, and the earlier one is closed.
        const std::shared_ptr<LanChannel> earlier = m_links.value(id);
        if (earlier && earlier != link) {
            earlier->close();
        }
        m_links.insert(id, link);
    }
    try {
        QCoro::Task<> sending = link->send(message.toJson());
        co_await std::move(sending);
    } catch (...) {
        // A failed write closes this channel. It is removed from m_links only if it is still the
        // stored one, so a newer link is left alone.
        link->close();
        if (self && m_links.value(id) == link) {
            m_links.remove(id);
        }
        co_return false;
    }
    co_return true;
}

// Opener side of the handshake: connect within kConnectLimit, send a signed hello, read a signed
// hello-ack within kAckLimit, derive the session key, and hand socket and reader to a listening
// LanChannel.
QCoro::Task<std::shared_ptr<LanChannel>> LanDirectService::connectToPeer(LanDiscoveredPeer peer,
                                                                    std::optional<QString> folderPublicId,
                                                                    QJsonObject grant) {
    QPointer<LanDirectService> self(this);
    const auto keys = m_keys;
    QPointer<QTcpSocket> socket = new QTcpSocket(this);
    auto connected = std::make_shared<P2pCompletion>();
    // Either signal completes the same completion, with success or failure. finished is false only
    // when kConnectLimit passes first.
    connect(socket, &QTcpSocket::connected, this, [connected] { connected->complete(true); });
    connect(socket, &QTcpSocket::errorOccurred, this, [connected] { connected->complete(false); });
    socket->connectToHost(peer.address, peer.port);
    QCoro::Task<bool> waiting = P2pCompletion::wait(connected, kConnectLimit);
    const bool finished = co_await std::move(waiting);
    // drop holds the QPointer by reference, so it sees the socket gone if it was deleted meanwhile
    // and does nothing then.
    const auto drop = [&socket] {
        if (socket) {
            socket->abort();
            socket->deleteLater();
        }
    };
    // A timeout is reported as SocketTimeoutError. Otherwise the socket's own error is used, or a
    // closed-channel error if the socket no longer exists.
    if (!self || !socket || !finished || !connected->value()) {
        const QAbstractSocket::SocketError error =
            !finished ? QAbstractSocket::SocketTimeoutError
                      : (socket ? socket->error() : QAbstractSocket::RemoteHostClosedError);
        const QString message =
            !finished ? QStringLiteral("No LAN connection within %1 ms.").arg(kConnectLimit.count())
                      : (socket ? socket->errorString() : text(kChannelClosed));
        drop();
        throw P2pSocketError(error, message);
    }
    // Low delay turns off Nagle's algorithm, so short handshake and message lines go out without
    // waiting to be batched.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    try {
        // The reader is a child of the socket and is freed with it. It exists before the hello is
        // sent, so the ack's bytes are collected from the start.
        auto* reader = new SocketLineReader(socket, socket);
        const qint64 timestamp = now().microsecondsSinceEpoch() / 1000;
        const QString nonce = crypto::base64UrlEncode(crypto::randomBytes(kHelloNonceBytes));
        QCoro::Task<QString> agreementTask = keys->agreementPublicKey();
        const QString agreement = co_await std::move(agreementTask);
        QCoro::Task<QString> signingTask = keys->signingPublicKey();
        const QString signing = co_await std::move(signingTask);
        QCoro::Task<QString> signingHello = keys->sign(
            helloText(m_deviceId, peer.deviceId, folderPublicId, timestamp, nonce, agreement, signing));
        const QString signature = co_await std::move(signingHello);
        if (!self || !socket) {
            throw P2pSocketError(QAbstractSocket::RemoteHostClosedError, text(kChannelClosed));
        }
        socket->write(lineOf(OrderedJson::object({
            {QStringLiteral("protocol"), text(kProtocol)},
            {QStringLiteral("type"), "hello"},
            {QStringLiteral("deviceId"), m_deviceId},
            {QStringLiteral("targetDeviceId"), peer.deviceId},
            {QStringLiteral("folderPublicId"), folderPublicId},
            {QStringLiteral("timestamp"), timestamp},
            {QStringLiteral("nonce"), nonce},
            {QStringLiteral("agreementPublicKey"), agreement},
            {QStringLiteral("signingPublicKey"), signing},
            {QStringLiteral("signature"), signature},
        })));
        socket->flush();

        QCoro::Task<QJsonObject> reading = reader->next(kAckLimit);
        const QJsonObject ack = co_await std::move(reading);
        if (!self || !socket) {
            throw P2pSocketError(QAbstractSocket::RemoteHostClosedError, text(kChannelClosed));
        }
        // The ack must come from the intended device, name this device as target, echo this
        // hello's nonce, and carry a fresh integer timestamp.
        const QJsonValue ackTime = ack.value(QStringLiteral("timestamp"));
        if (ack.value(QStringLiteral("type")).toString() != QLatin1String("hello-ack") ||
            ack.value(QStringLiteral("deviceId")).toString() != peer.deviceId ||
            ack.value(QStringLiteral("targetDeviceId")).toString() != m_deviceId ||
            ack.value(QStringLiteral("nonce")).toString() != nonce || !json::isInteger(ackTime) ||
            !isFreshTimestamp(ackTime.toInteger())) {
            throw FormatError(text(kInvalidAck));
        }
        // The ack is verified with the grant's signing key, not the announced one. ackText is
        // rebuilt from this side's own folder and nonce, so an ack for another hello or folder
        // fails.
        if (!E2eeKeyManager::verifySignature(
                grant.value(QStringLiteral("signingPublicKey")).toString(),
                ack.value(QStringLiteral("signature")).toString(),
                ackText(peer.deviceId, m_deviceId, folderPublicId, ackTime.toInteger(), nonce))) {
            throw FormatError(text(kUntrustedAck));
        }
        // Both sides derive the key from the same sorted context, this hello's nonce and the
        // agreement key held in the grant; a new random nonce gives each link a different input.
        const QString context = sessionContextFor(m_deviceId, peer.deviceId, folderPublicId);
        QCoro::Task<QByteArray> deriving = keys->deriveLanSessionKey(
            context, nonce, grant.value(QStringLiteral("agreementPublicKey")).toString());
        const QByteArray key = co_await std::move(deriving);
        if (!self || !socket) {
            throw P2pSocketError(QAbstractSocket::RemoteHostClosedError, text(kChannelClosed));
        }
        // The channel takes over the socket and reader and starts reading at once. Its messages
        // are tagged with this peer and folder.
        auto channel = std::make_shared<LanChannel>(socket, reader, key, context,
                                                    messageHandler(peer.deviceId, folderPublicId));
        channel->listen();
        co_return channel;
    } catch (...) {
        // Any failure after the connect, including a bad or late ack, aborts the socket, which
        // also frees the reader, and passes the error up to send.
        drop();
        throw;
    }
}

// Acceptor side: read one hello within kHelloLimit and check its fields. A stored grant whose keys
// equal the hello's is required, the signature is verified and a seen nonce is refused. Then a
// signed hello-ack is sent and the channel is installed.
QCoro::Task<> LanDirectService::acceptConnection(QTcpSocket* acceptedSocket) {
    QPointer<LanDirectService> self(this);
    const auto keys = m_keys;
    QPointer<QTcpSocket> socket = acceptedSocket;
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    // The reader is created at once, so lines that arrived together with the connection are not
    // missed.
    auto* reader = new SocketLineReader(socket, socket);
    QString sender;
    try {
        QCoro::Task<QJsonObject> reading = reader->next(kHelloLimit);
        const QJsonObject hello = co_await std::move(reading);
        if (!self || !socket || m_closed) {
            throw P2pSocketError(QAbstractSocket::RemoteHostClosedError, text(kChannelClosed));
        }
        const QJsonValue helloTime = hello.value(QStringLiteral("timestamp"));
        std::optional<QString> folder;
        if (hello.value(QStringLiteral("protocol")).toString() != QLatin1String(kProtocol) ||
            hello.value(QStringLiteral("type")).toString() != QLatin1String("hello") ||
            hello.value(QStringLiteral("targetDeviceId")).toString() != m_deviceId ||
            !json::isInteger(helloTime) || !isFreshTimestamp(helloTime.toInteger()) ||
            !allStrings(hello,
                        {"deviceId", "nonce", "agreementPublicKey", "signingPublicKey", "signature"}) ||
            !readFolder(hello, folder)) {
            throw FormatError(text(kInvalidHello));
        }
        // sender is declared outside the try so the refusal log can name the device once it is
        // known.
        sender = hello.value(QStringLiteral("deviceId")).toString();
        const QString nonce = hello.value(QStringLiteral("nonce")).toString();
        const QString agreement = hello.value(QStringLiteral("agreementPublicKey")).toString();
        const QString signing = hello.value(QStringLiteral("signingPublicKey")).toString();

        QCoro::Task<std::optional<QJsonObject>> grantReading = keys->readLanPeerGrant(sender, folder);
        const std::optional<QJsonObject> grant = co_await std::move(grantReading);
        if (!self || !socket || m_closed) {
            throw P2pSocketError(QAbstractSocket::RemoteHostClosedError, text(kChannelClosed));
        }
        // The keys in the hello must equal the grant's, so naming a device id without holding its
        // keys is refused.
        if (!grant || grant->value(QStringLiteral("agreementPublicKey")).toString() != agreement ||
            grant->value(QStringLiteral("signingPublicKey")).toString() != signing) {
            throw FormatError(text(kNoGrant));
        }
        // The signature is checked with the signing key that the grant check just confirmed, over
        // text rebuilt with this device as target.
        if (!E2eeKeyManager::verifySignature(
                signing, hello.value(QStringLiteral("signature")).toString(),
                helloText(sender, m_deviceId, folder, helloTime.toInteger(), nonce, agreement, signing))) {
            throw FormatError(text(kInvalidPeerSignature));
        }
        // A recorded hello must not open a second link with the same session key: its nonce is
        // refused while its time could still pass as fresh.
        const qint64 nowMs = now().microsecondsSinceEpoch() / 1000;
        // Expired hello nonces are removed before the lookup, using the same window as
        // announcements. A nonce is recorded only after grant and signature have passed.
        for (auto it = m_helloNonces.begin(); it != m_helloNonces.end();) {
            it = nowMs - it.value() > kFreshnessMicroseconds / 1000 ? m_helloNonces.erase(it) : std::next(it);
        }
        if (m_helloNonces.contains(nonce)) {
            throw FormatError(text(kInvalidHello));
        }
        m_helloNonces.insert(nonce, helloTime.toInteger());

        const QString context = sessionContextFor(m_deviceId, sender, folder);
        QCoro::Task<QByteArray> deriving = keys->deriveLanSessionKey(
            context, nonce, grant->value(QStringLiteral("agreementPublicKey")).toString());
        const QByteArray key = co_await std::move(deriving);
        // The ack carries this side's own clock, which the opener checks for freshness.
        const qint64 ackTime = now().microsecondsSinceEpoch() / 1000;
        QCoro::Task<QString> signingAck = keys->sign(ackText(m_deviceId, sender, folder, ackTime, nonce));
        const QString signature = co_await std::move(signingAck);
        if (!self || !socket || m_closed) {
            throw P2pSocketError(QAbstractSocket::RemoteHostClosedError, text(kChannelClosed));
        }
        socket->write(lineOf(OrderedJson::object({
            {QStringLiteral("protocol"), text(kProtocol)},
            {QStringLiteral("type"), "hello-ack"},
            {QStringLiteral("deviceId"), m_deviceId},
            {QStringLiteral("targetDeviceId"), sender},
            {QStringLiteral("folderPublicId"), folder},
            {QStringLiteral("timestamp"), ackTime},
            {QStringLiteral("nonce"), nonce},
            {QStringLiteral("signature"), signature},
        })));
        socket->flush();

        const QString id = linkId(sender, folder);
        // A new hello for the same peer and folder replaces any link already held. The earlier one
        // is taken out of the map before it is closed.
        if (const std::shared_ptr<LanChannel> earlier = m_links.take(id)) {
            earlier->close();
        }
        auto channel =
            std::make_shared<LanChannel>(socket, reader, key, context, messageHandler(sender, folder));
        m_links.insert(id, channel);
        // Sends from this side find this channel through m_links under the same id, so an accepted
        // link is used in both directions.
        channel->listen();
    } catch (const std::exception& error) {
        // Refusals are logged only while the service exists. The socket is aborted either way,
        // ending the connection with no ack sent.
        if (self) {
            log(QStringLiteral("[DEVICE_LAN] link refused peer=%1 error=%2")
                    .arg(sender.isEmpty() ? QStringLiteral("unknown") : sender,
                         QString::fromUtf8(error.what())));
        }
        if (socket) {
            socket->abort();
            socket->deleteLater();
        }
    }
}

}  // namespace pelmar

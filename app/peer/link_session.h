// What a protocol above the peer link sees of one peer session, and how it reaches one. The link
// fills a `LinkSession` from its own session and keeps the rights current; the protocols read it,
// send their frames through it, and the answering side keeps the peer's open media sessions in it.
// A `LinkSessionSource` opens, reopens and finds sessions by device and folder scope; the link gives
// one over its real sessions, tests give their own.
#pragma once

#include <QByteArray>
#include <QSet>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include <QCoroTask>

namespace pelmar {

struct LinkSession {
    QString connectionId;
    QString peerDeviceId;
    std::optional<QString> scope;  // the one root the connection is limited to; none: whole device
    bool webShare = false;         // a browser that opened a share link
    bool sameAccount = false;      // a device of this account

    bool canView = false;
    bool canDownload = false;
    bool canPrint = false;
    bool canEdit = false;
    bool canUpload = false;
    bool canRename = false;
    bool canMove = false;
    bool canDelete = false;

    // The share's upload limits as the peer session holds them: none is unlimited, an empty set of
    // extensions allows every name. `uploadedBytes` is the peer session's own counter.
    std::optional<qint64> uploadQuotaBytes;
    std::optional<qint64> maxFileSizeBytes;
    QSet<QString> allowedExtensions;
    std::shared_ptr<qint64> uploadedBytes = std::make_shared<qint64>(0);

    // Tells a browser peer's server how its transfer ended (nothing for other peers): file name,
    // size, success, failure code.
    std::function<void(const QString&, qint64, bool, const std::optional<QString>&)> reportTransfer;

    // Media, document and text sessions this peer opened and has not closed; shared with the peer
    // session that closes them when it ends.
    std::shared_ptr<QSet<QString>> openMediaSessions = std::make_shared<QSet<QString>>();

    // The session has not been invalidated.
    std::function<bool()> isActive;
    // The data channel exists and is open.
    std::function<bool()> isChannelOpen;
    // Bytes queued in the channel and not yet sent.
    std::function<qint64()> bufferedAmount;
    // Sends one text message; throws when the channel refuses it.
    std::function<void(const QByteArray& text)> sendText;

    bool active() const { return isActive && isActive(); }
    bool channelOpen() const { return active() && isChannelOpen && isChannelOpen() && sendText; }
};

using LinkSessionPointer = std::shared_ptr<LinkSession>;

// How the requesting side of a protocol reaches a peer.
struct LinkSessionSource {
    // A ready session for a device and folder scope; its wake category and operation choose how long
    // opening may take, `resilient` whether the peer may be woken again.
    std::function<QCoro::Task<LinkSessionPointer>(QString deviceId, std::optional<QString> scope, QString wake,
                                                  QString operation, bool resilient)>
        connect;
    // Closes that scope's session so that the next attempt opens a new one.
    std::function<QCoro::Task<>(QString deviceId, std::optional<QString> scope)> reconnect;
    // The session of that scope when one is open, without opening one.
    std::function<LinkSessionPointer(QString deviceId, std::optional<QString> scope)> openSession = nullptr;
    // A session opened within the plain connect limit, without waking the peer; unset, `connect`
    // serves instead.
    std::function<QCoro::Task<LinkSessionPointer>(QString deviceId, std::optional<QString> scope)>
        connectWithoutWake = nullptr;
    // Replaces the signaling socket, even a registered one (after a connection failed for good twice).
    std::function<QCoro::Task<>()> restartSignaling = nullptr;
};

// A new request id: epoch microseconds, "-", and a secure random integer below 2^32.
QString newRequestId();

}  // namespace pelmar

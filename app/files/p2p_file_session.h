// What the remote file protocol sees of one peer session: who the peer is, what the connection may
// do and in which folder, and the data channel it speaks on. The peer-session layer fills it and
// keeps it current; both halves of the protocol read it and the answering side keeps the peer's open
// media sessions in it.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QSet>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

namespace pelmar {

struct P2pFileSession {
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

// The permission an operation or upload needs, each read from one flag of the session.
enum class P2pSharePermission { view, download, upload, edit, delete_, rename, move };

// None for an operation that is not allowed at all.
std::optional<P2pSharePermission> requiredSharePermissionForOperation(const QString& operation);
// "text_save" and "external_edit" need edit; every other mode, and none, needs upload.
P2pSharePermission requiredSharePermissionForUploadMode(const std::optional<QString>& mode);
bool p2pSessionHasPermission(const P2pFileSession& session, P2pSharePermission permission);
// An Office file cached for editing needs edit; every other download needs download.
bool isP2pDownloadAllowed(bool canDownload, bool canEdit, const std::optional<QString>& path,
                          const std::optional<QString>& purpose);
bool _isOfficeEditPath(const std::optional<QString>& path);

// A peer's arguments without the keys that state rights ("_..." and "can_..."): the rights of a
// connection are the receiver's to add, never the peer's to send, and a peer could otherwise have
// them reach the provider wherever the receiver does not overwrite that very key.
QJsonObject peerArguments(QJsonObject arguments);

}  // namespace pelmar

// The rights of a peer session as the remote file protocol checks them: which permission each
// operation and upload needs, whether a session holds it, and a peer's arguments without the keys
// that state rights. (What the protocol sees of a session is the link's `LinkSession`.)
#pragma once

#include <QJsonObject>
#include <QSet>
#include <QString>
#include <optional>

#include "peer/link_session.h"

namespace pelmar {

// The permission an operation or upload needs, each read from one flag of the session.
enum class P2pSharePermission { view, download, upload, edit, delete_, rename, move };

// None for an operation that is not allowed at all.
std::optional<P2pSharePermission> requiredSharePermissionForOperation(const QString& operation);
// "text_save" and "external_edit" need edit; every other mode, and none, needs upload.
P2pSharePermission requiredSharePermissionForUploadMode(const std::optional<QString>& mode);
bool p2pSessionHasPermission(const LinkSession& session, P2pSharePermission permission);
// An Office file cached for editing needs edit; every other download needs download.
bool isP2pDownloadAllowed(bool canDownload, bool canEdit, const std::optional<QString>& path,
                          const std::optional<QString>& purpose);
bool isOfficeEditPath(const std::optional<QString>& path);

// A peer's arguments without the keys that state rights ("_..." and "can_..."): the rights of a
// connection are the receiver's to add, never the peer's to send, and a peer could otherwise have
// them reach the provider wherever the receiver does not overwrite that very key.
QJsonObject peerArguments(QJsonObject arguments);

}  // namespace pelmar

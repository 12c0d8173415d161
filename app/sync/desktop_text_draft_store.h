// The remote text editor's unsaved edits and its editing sessions, kept in the sync index through the
// sync core library, so that an edit of another device's text file survives a closed window or a lost
// connection. The store holds nothing but the bridge: every operation is one library call.
#pragma once

#include <QCoroTask>
#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <memory>
#include <optional>

#include "common/ordered_json.h"

namespace pelmar {

class SyncCoreBridge;

// A saved draft as the library keeps it.
struct TextDraft {
    QString encoding;
    // The whole edited text.
    QString content;
    // When the draft was saved, in local time.
    QDateTime updatedAt;

    // "id", "baseVersion", "encoding", "content" (texts) and "updatedAtMs" (milliseconds since the
    // epoch) are required; a missing or mistyped key is a `JsonTypeError`.
    static TextDraft fromJson(const QJsonObject& object);
};

// One store per opened file; several over the same bridge may be used at once. No operation catches
// or retries: a failed call fails with the bridge's error.
class DesktopTextDraftStore {
  public:
    explicit DesktopTextDraftStore(std::shared_ptr<SyncCoreBridge> bridge);

    const std::shared_ptr<SyncCoreBridge>& bridge() const { return m_bridge; }

    // None when the library keeps no draft for the file.
    QCoro::Task<std::optional<TextDraft>> load(QString fileId, QString peerDeviceId, QString rootId) const;
    // Replaces the file's draft: there is one per peer device, root and file.
    QCoro::Task<> save(QString draftId, QString peerDeviceId, QString rootId, QString fileId,
                       QString baseVersion, QString encoding, QString content) const;
    QCoro::Task<> deleteDraft(QString fileId, QString peerDeviceId, QString rootId) const;
    // `session` is the editor's session object, passed on unchanged ("id", "peerDeviceId", "rootId",
    // "fileId", "fileVersion", "encoding", "mode").
    QCoro::Task<> openSession(OrderedJson session) const;
    QCoro::Task<> closeSession(QString sessionId) const;

  private:
    std::shared_ptr<SyncCoreBridge> m_bridge;
};

}  // namespace pelmar

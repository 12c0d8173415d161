/*
 * Implements the draft store as thin coroutines over the bridge: each method makes one bridge call
 * and finishes without awaiting anything. Loading turns the library's JSON object into a TextDraft
 * and checks the keys it does not keep.
 */
#include "sync/desktop_text_draft_store.h"

#include "common/json_reader.h"
#include "bridge/sync_core_bridge.h"

namespace pelmar {

TextDraft TextDraft::fromJson(const QJsonObject& object) {
    // The id and the base version are the library's business, but a draft without them is broken.
    json::requireString(object, QStringLiteral("id"));
    json::requireString(object, QStringLiteral("baseVersion"));
    TextDraft draft;
    draft.encoding = json::requireString(object, QStringLiteral("encoding"));
    draft.content = json::requireString(object, QStringLiteral("content"));
    // updatedAtMs is read as epoch milliseconds and shown in local time, so devices in different
    // time zones see the same moment as different clock times.
    draft.updatedAt =
        QDateTime::fromMSecsSinceEpoch(json::requireInteger(object, QStringLiteral("updatedAtMs")))
            .toLocalTime();
    return draft;
}

DesktopTextDraftStore::DesktopTextDraftStore(std::shared_ptr<SyncCoreBridge> bridge)
    : m_bridge(std::move(bridge)) {}

QCoro::Task<std::optional<TextDraft>> DesktopTextDraftStore::load(QString fileId, QString peerDeviceId,
                                                                  QString rootId) const {
    // The bridge takes the peer device first and the file last, the reverse of this method's
    // parameter order.
    const std::optional<QJsonObject> draft = m_bridge->textLoadDraft(peerDeviceId, rootId, fileId);
    if (!draft) {
        co_return std::nullopt;
    }
    co_return TextDraft::fromJson(*draft);
}

QCoro::Task<> DesktopTextDraftStore::save(QString draftId, QString peerDeviceId, QString rootId,
                                          QString fileId, QString baseVersion, QString encoding,
                                          QString content) const {
    // Designated initialisers tie each value to its field, so the parameter order, which differs
    // from load and deleteDraft, cannot swap two ids.
    m_bridge->textSaveDraft({.id = draftId,
                             .peerDeviceId = peerDeviceId,
                             .rootId = rootId,
                             .fileId = fileId,
                             .baseVersion = baseVersion,
                             .encoding = encoding,
                             .content = content});
    // Without a co_return the function would not be a coroutine and could not return a Task.
    co_return;
}

QCoro::Task<> DesktopTextDraftStore::deleteDraft(QString fileId, QString peerDeviceId, QString rootId) const {
    m_bridge->textDeleteDraft(peerDeviceId, rootId, fileId);
    co_return;
}

QCoro::Task<> DesktopTextDraftStore::openSession(OrderedJson session) const {
    m_bridge->textOpenSession(session);
    co_return;
}

QCoro::Task<> DesktopTextDraftStore::closeSession(QString sessionId) const {
    m_bridge->textCloseSession(sessionId);
    co_return;
}

}  // namespace pelmar

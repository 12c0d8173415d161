// The bytes of another device's PDF as the document viewer reads them: each range it asks for is one
// document range request, and the answers stay in a cache of at most 32 MiB, kept per exact range
// ("offset:length") and dropped in the order they were first fetched, so that repeated reads of a
// range cost nothing. The print copy reads through the same source.
#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <span>
#include <vector>

#include "viewers/remote_document_peer.h"

namespace pelmar {

class DocumentRangeSource {
  public:
    static constexpr qint64 kCacheLimit = 32 * 1024 * 1024;

    DocumentRangeSource(RemoteDocumentPeer peer, QString providerDeviceId, QString rootId, RemoteEntry entry,
                        QString sessionId, qint64 size);

    qint64 size() const { return m_size; }
    bool closed() const { return m_closed; }
    qint64 cachedBytes() const { return m_cachedBytes; }
    qint64 nextSequence() const { return m_sequence; }

    // Fills `buffer` from its start with the bytes at `position` (at most `length`, clipped to the end
    // of the file and to one reply); the count written. 0 when closed or out of range; a failed
    // request fails the read and caches nothing.
    QCoro::Task<qint64> read(std::span<char> buffer, qint64 position, qint64 length);
    // Ends the source and sends the document session close, once.
    QCoro::Task<> close();

  private:
    struct Block {
        QString key;
        QByteArray bytes;
    };
    Block* find(const QString& key);
    void store(const QString& key, QByteArray bytes);

    RemoteDocumentPeer m_peer;
    QString m_deviceId;
    QString m_rootId;
    RemoteEntry m_entry;
    QString m_sessionId;
    qint64 m_size;
    std::vector<Block> m_cache;  // in order of first fetch
    qint64 m_cachedBytes = 0;
    qint64 m_sequence = 0;
    bool m_closed = false;
};

}  // namespace pelmar

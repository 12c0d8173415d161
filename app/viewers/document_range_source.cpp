/*
 * Serves reads of another device's document by byte range. `read` looks up the exact
 * "position:length" key in `m_cache`; on a miss it asks the peer for that range with a new
 * sequence number and stores the reply through `store`. `store` drops the oldest fetched blocks
 * while the total is over `kCacheLimit`. `close` marks the source closed, empties the cache and
 * sends the session close once. Any read after that returns 0, and a reply that arrives after the
 * close is handed to its reader but not stored.
 */
#include "viewers/document_range_source.h"

#include <algorithm>
#include <cstring>

namespace pelmar {

DocumentRangeSource::DocumentRangeSource(RemoteDocumentPeer peer, QString providerDeviceId, QString rootId,
                                         RemoteEntry entry, QString sessionId, qint64 size)
    : m_peer(std::move(peer)),
      m_deviceId(std::move(providerDeviceId)),
      m_rootId(std::move(rootId)),
      m_entry(std::move(entry)),
      m_sessionId(std::move(sessionId)),
      m_size(size) {}

// A linear scan by key, so only a read with the very same clipped position and length hits; an
// overlapping range is fetched again.
DocumentRangeSource::Block* DocumentRangeSource::find(const QString& key) {
    for (Block& block : m_cache) {
        if (block.key == key) {
            return &block;
        }
    }
    return nullptr;
}

void DocumentRangeSource::store(const QString& key, QByteArray bytes) {
    // A second answer for the same range (two reads missed at once) takes the first one's place.
    if (Block* held = find(key)) {
        // A replacement changes the total by the difference: a held 100-byte block replaced by 120
        // bytes adds 20.
        m_cachedBytes += bytes.size() - held->bytes.size();
        held->bytes = std::move(bytes);
    } else {
        m_cachedBytes += bytes.size();
        m_cache.push_back({key, std::move(bytes)});
    }
    // Eviction runs from the front, oldest fetch first. A single reply larger than the limit
    // evicts itself too: a 40 MiB block is added, then removed, leaving the cache empty. Its
    // reader still gets the bytes, because they were copied out before `store`.
    while (m_cachedBytes > kCacheLimit && !m_cache.empty()) {
        m_cachedBytes -= m_cache.front().bytes.size();
        m_cache.erase(m_cache.begin());
    }
}

QCoro::Task<qint64> DocumentRangeSource::read(std::span<char> buffer, qint64 position, qint64 length) {
    if (m_closed || position < 0 || position >= m_size || length <= 0) {
        co_return 0;
    }
    // Clips to the end of the file before the key is built: size 1000, position 900 and length 500
    // give length 100 and key "900:100".
    length = std::min(length, m_size - position);
    const QString key = QString::number(position) + u':' + QString::number(length);
    QByteArray bytes;
    if (const Block* held = find(key)) {
        bytes = held->bytes;
    } else {
        // The number is taken before the wait, so reads that miss at the same time ask distinctly.
        const qint64 sequence = m_sequence++;
        auto asking = m_peer.range(m_entry, length, position, m_deviceId, m_rootId, sequence, m_sessionId);
        MediaRangeResponse reply = co_await std::move(asking);
        bytes = reply.bytes;
        // A `close` during the wait has already emptied the cache, so the late reply is not stored
        // again.
        if (!m_closed) {
            store(key, std::move(reply.bytes));
        }
    }
    // The reply can be shorter than the requested length, and the buffer smaller than either, so
    // the smaller of the two is copied and returned.
    const qint64 count = std::min<qint64>(qint64(buffer.size()), bytes.size());
    std::memcpy(buffer.data(), bytes.constData(), size_t(count));
    co_return count;
}

QCoro::Task<> DocumentRangeSource::close() {
    if (m_closed) {
        co_return;
    }
    // Set before the await, so a second `close` that comes in while the first is still waiting
    // returns at once.
    m_closed = true;
    m_cache.clear();
    m_cachedBytes = 0;
    auto closing = m_peer.closeSession(m_deviceId, m_sessionId);
    co_await std::move(closing);
}

}  // namespace pelmar

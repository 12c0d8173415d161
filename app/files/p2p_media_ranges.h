// Byte ranges of files that players and viewers of other devices read: the answering side's queue
// and reply cache, the requesting side's reassembly of chunked replies, and the records that media,
// document and text requests return.
//
// A range belongs to a playback, document or text session that an earlier request opened on one
// peer session (a connection). Everything kept per range here is keyed by that owner too, so that a
// peer that learns or guesses another's session id reaches nothing of it.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace pelmar {

struct LinkSession;

namespace p2p_ranges {
// At most this many ranges are read and sent at once for all peers together.
inline constexpr int kMaxRangesInFlight = 4;
inline constexpr int kReplyCacheEntries = 256;
inline constexpr int kDefaultPriority = 50;
inline constexpr int kVideoPriority = 100;
// What a requester asks for at most: players read up to 1 MiB, viewers half of that.
inline constexpr qint64 kMediaRequestLimit = 1'048'576;
inline constexpr qint64 kDocumentRequestLimit = 524'288;
inline constexpr std::chrono::milliseconds kRangeWait{20'000};

inline const QString kForbiddenCode = QStringLiteral("document_range_forbidden");
inline const QString kForbiddenMessage =
    QStringLiteral("The requested media or document range is not authorized.");
inline const QString kAudioVersionChangedMessage = QStringLiteral("음악 파일 버전이 변경되었습니다.");
}  // namespace p2p_ranges

// The four range request types.
const QStringList& mediaRangeRequestTypes();
bool isMediaRangeRequestType(const QString& type);
// The four session close frames.
const QStringList& mediaSessionCloseTypes();
bool isMediaSessionCloseType(const QString& type);

// The frame's "priority" raised to 0, lowered to 100; `fallback` when the value is absent or no
// number.
int clampMediaRangePriority(const QJsonValue& priority, int fallback = p2p_ranges::kDefaultPriority);
// 1,048,576 for "chunked_v1", else what one frame carries (24,576).
qint64 mediaRangeResponseLimit(const std::optional<QString>& transport);

// One range request waiting for a serving slot. (The leading underscore of its design name is left
// out: C++ reserves such names.)
struct PrioritizedMediaRequest {
    std::shared_ptr<LinkSession> session;
    QJsonObject frame;
    int priority = p2p_ranges::kDefaultPriority;
};

// Waiting range requests, highest priority first; equal priorities keep their arrival order.
class MediaRangeQueue {
  public:
    void push(PrioritizedMediaRequest request);
    PrioritizedMediaRequest takeFirst() { return m_items.takeFirst(); }
    bool isEmpty() const { return m_items.isEmpty(); }
    int size() const { return static_cast<int>(m_items.size()); }
    const QList<PrioritizedMediaRequest>& items() const { return m_items; }

  private:
    QList<PrioritizedMediaRequest> m_items;
};

// The last successful range replies, so that a repeated request of the same session and sequence
// is answered again without reading the file. Keyed by the owning connection as well: another
// connection naming the same session and sequence never hits it.
class MediaRangeReplyCache {
  public:
    explicit MediaRangeReplyCache(int capacity = p2p_ranges::kReplyCacheEntries) : m_capacity(capacity) {}

    static QString key(const QString& sessionId, qint64 sequence);
    std::optional<QJsonObject> find(const QString& owner, const QString& key) const;
    // Stores the reply; the oldest entry goes when more than the capacity are held.
    void insert(const QString& owner, const QString& key, QJsonObject reply);
    // The owner's replies of one media session (its close frame).
    void removeSession(const QString& owner, const QString& sessionId);
    // Everything of an owner (its connection ended).
    void removeOwner(const QString& owner);
    int size() const { return static_cast<int>(m_order.size()); }

  private:
    static QString fullKey(const QString& owner, const QString& key);
    int m_capacity;
    QHash<QString, QJsonObject> m_replies;
    QList<QString> m_order;  // insertion order of the full keys
};

// What a range request returns: the bytes and whether they reached the end of the file.
struct MediaRangeResponse {
    QByteArray bytes;
    bool eof = false;
};

// A range reply that did not come in time. (A time-out is no peer failure: the caller decides on
// another attempt.)
class P2pRangeTimeoutError : public std::runtime_error {
  public:
    P2pRangeTimeoutError() : std::runtime_error("The media range request timed out.") {}
};

// The requesting side's buffers of chunked range replies, keyed by "session_id:sequence".
class MediaRangeChunkAssembler {
  public:
    struct Outcome {
        enum class Kind {
            dropped,   // not taken: malformed, out of range, or no request waits for it
            waiting,   // stored; more chunks are needed
            complete,  // every chunk is here: `response` holds the range
            failed,    // the request fails with `code` and `message`
        };
        Kind kind = Kind::dropped;
        QString key;
        MediaRangeResponse response;
        QString code;
        QString message;
    };

    // `pendingConnection(key)` gives the connection that the request of that key went out on, or
    // none when no request of that key waits.
    using PendingConnection = std::function<std::optional<QString>(const QString& key)>;

    Outcome accept(const QString& connectionId, const QJsonObject& frame, const PendingConnection& pending);
    void drop(const QString& key) { m_buffers.remove(key); }
    void dropConnection(const QString& connectionId);
    int bufferCount() const { return static_cast<int>(m_buffers.size()); }

  private:
    struct Buffer {
        QString connectionId;
        int chunkCount = 0;
        double offset = 0;
        double checksum = 0;
        bool eof = false;
        QList<std::optional<QByteArray>> parts;
        int receivedCount = 0;
    };
    QHash<QString, Buffer> m_buffers;
};

// Reads one single-frame "MEDIA_RANGE_RESPONSE" for its waiting request: the range, or the
// P2pException the request fails with.
MediaRangeResponse readMediaRangeResponse(const QJsonObject& frame);

// A played file's description from the reply to "MEDIA_SESSION_OPEN_REQUEST" or
// "MEDIA_METADATA_REQUEST".
struct RemoteMediaMetadata {
    QString title;
    QString artist;
    QString album;
    std::chrono::milliseconds duration{0};
    QString format;
    qint64 size = 0;
    QString mimeType;
    bool chunkedRangeTransport = false;
    std::optional<QByteArray> albumArt;
    std::optional<QString> albumArtMimeType;

    // `fallbackTitle` is the entry's name; `fromMetadata` tells the metadata reply (artist, album,
    // duration and art read from it) from the session-open reply (fixed values).
    static RemoteMediaMetadata fromReply(const QJsonObject& reply, const QString& fallbackTitle,
                                         bool fromMetadata);
};

// The state of a document's conversion to PDF on the device that holds it.
struct DocumentConversionStatus {
    QString state;
    double progress = 0;
    std::optional<qint64> size;
    std::optional<QString> error;

    bool ready() const { return state == QLatin1String("ready"); }
    static DocumentConversionStatus fromJson(const QJsonObject& reply);
};

}  // namespace pelmar

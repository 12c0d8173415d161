/*
 * Opens a text file that lives on another device, edits it locally and writes it back; the file's
 * bytes move only through the RemoteTextPeer function table, and drafts go to the injected draft
 * store. `initialize` probes the file, reads it in ranges (only a prefix when it is large),
 * decodes it and records a session, and only then starts listening to the field. From then on each
 * user change is debounced into the undo history and the draft. `save` probes the version again,
 * stages the encoded text in a local file and sends it against the version the edit was based on;
 * a version mismatch becomes a conflict settled by `useRemote` or `continueManualMerge`, and other
 * failures retry on a timer. The coroutines check a QPointer to `this` after their awaits, and
 * `dispose` stops the timers and closes both the peer session and the store record.
 */
#include "viewers/remote_text_editor_controller.h"

#include <QCryptographicHash>
#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QSaveFile>
#include <QStandardPaths>
#include <QStringDecoder>
#include <QTimer>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>
#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "common/app_log.h"
#include "files/file_transfers.h"
#include "files/peer_files.h"
#include "files/remote_media.h"
#include "peer/p2p_errors.h"
#include "viewers/peer_files_hold.h"

namespace pelmar {
namespace {

// Builds the string one 16-bit unit per byte pair, starting at `from`, so surrogate pairs pass
// through unchanged as two units. Example: bytes FF FE 41 00 with from 2 and littleEndian true
// give the single unit 0x0041, "A".
QString utf16Units(const QByteArray& bytes, qsizetype from, bool littleEndian) {
    QString text;
    const qsizetype units = (bytes.size() - from) / 2;  // a last odd byte is dropped
    text.resize(units);
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.constData()) + from;
    for (qsizetype i = 0; i < units; ++i) {
        const unsigned char first = data[2 * i];
        const unsigned char second = data[2 * i + 1];
        text[i] = QChar(char16_t(littleEndian ? (first | (second << 8)) : ((first << 8) | second)));
    }
    return text;
}

QString errorText(const std::exception_ptr& error) {
    return p2pErrorText(error);
}

// Hashes the UTF-8 bytes of the text and returns the digest as hex; draftId relies on this giving
// the same id for the same device, root and path.
QString sha256Hex(const QString& text) {
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

}  // namespace

// The byte order marks are checked first and set the third field; without one, strict UTF-8 is
// tried, and Latin-1 is the last resort. Latin-1 maps every byte to a character, so it cannot
// fail: the bytes 63 61 66 E9 are invalid UTF-8 and come back as "café" with encoding "latin-1".
DecodedText decodeText(const QByteArray& bytes) {
    if (bytes.startsWith("\xEF\xBB\xBF")) {
        return {QString::fromUtf8(bytes.mid(3)), QStringLiteral("utf-8"), true};
    }
    if (bytes.startsWith("\xFF\xFE")) {
        return {utf16Units(bytes, 2, true), QStringLiteral("utf-16le"), true};
    }
    if (bytes.startsWith("\xFE\xFF")) {
        return {utf16Units(bytes, 2, false), QStringLiteral("utf-16be"), true};
    }
    // Stateless: a sequence cut off at the end counts as invalid, so a partial read that ends
    // inside a character is not taken for UTF-8.
    QStringDecoder strict(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
    QString text = strict.decode(bytes);
    if (!strict.hasError()) {
        return {std::move(text), QStringLiteral("utf-8"), false};
    }
    return {QString::fromLatin1(bytes), QStringLiteral("latin-1"), false};
}

// True when every UTF-16 unit is below 256, which is also true for empty text; writeStagingFile
// uses it to decide whether Latin-1 can still hold the edited text.
bool canEncodeLatin1(const QString& text) {
    return std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() < 256; });
}

// The encoding name picks the branch: the two UTF-16 names write each unit as two bytes in their
// order, "latin-1" uses toLatin1, and any other name, "utf-8" included, gives UTF-8. withBom only
// adds a mark in the UTF-16 and UTF-8 branches.
QByteArray encodeText(const QString& text, const QString& encoding, bool withBom) {
    if (encoding == QLatin1String("utf-16le") || encoding == QLatin1String("utf-16be")) {
        const bool little = encoding == QLatin1String("utf-16le");
        QByteArray bytes;
        // Two bytes per unit plus two for a possible byte order mark, so the loop does not
        // reallocate.
        bytes.reserve(2 * text.size() + 2);
        if (withBom) {
            bytes.append(little ? "\xFF\xFE" : "\xFE\xFF", 2);
        }
        for (const QChar c : text) {
            // Splits the unit into bytes: é (U+00E9) gives low E9 and high 00, written E9 00 for
            // utf-16le and 00 E9 for utf-16be.
            const char low = char(c.unicode() & 0xFF);
            const char high = char(c.unicode() >> 8);
            bytes.append(little ? low : high);
            bytes.append(little ? high : low);
        }
        return bytes;
    }
    if (encoding == QLatin1String("latin-1")) {
        return text.toLatin1();
    }
    QByteArray bytes = withBom ? QByteArray("\xEF\xBB\xBF") : QByteArray();
    bytes.append(text.toUtf8());
    return bytes;
}

// Each lambda captures its own copy of the hold and asks it for the service when called, not when
// the table is built. Probe, range and closeSession go to the media service; save and upload go to
// the transfer service.
RemoteTextPeer RemoteTextPeer::of(const PeerFiles& files) {
    const PeerFilesHold hold(files);
    RemoteTextPeer peer;
    peer.probe = [hold](RemoteEntry entry, QString deviceId, QString rootId,
                           QString sessionId) -> QCoro::Task<RemoteTextMetadata> {
        const auto service = hold.media();
        auto probing = service->requestTextProbe(std::move(entry), std::move(deviceId), std::move(rootId),
                                                 std::move(sessionId));
        co_return co_await std::move(probing);
    };
    peer.range = [hold](QString fileId, std::optional<QString> version, qint64 length, qint64 offset,
                           QString deviceId, QString rootId, qint64 sequence,
                           QString sessionId) -> QCoro::Task<MediaRangeResponse> {
        const auto service = hold.media();
        auto reading =
            service->requestTextRange(std::move(fileId), std::move(version), length, offset,
                                      std::move(deviceId), std::move(rootId), sequence, std::move(sessionId));
        co_return co_await std::move(reading);
    };
    peer.closeSession = [hold](QString deviceId, QString sessionId) -> QCoro::Task<> {
        const auto service = hold.media();
        auto closing = service->closeTextSession(std::move(deviceId), std::move(sessionId));
        co_await std::move(closing);
    };
    peer.save = [hold](QString expectedVersion, QString fileId, QString saveId,
                                             QString deviceId, QString rootId,
                                             QString localPath) -> QCoro::Task<QString> {
        const auto service = hold.transfers();
        auto saving = service->saveText(std::move(expectedVersion), std::move(fileId), std::move(saveId),
                                        std::move(deviceId), std::move(rootId), std::move(localPath));
        co_return co_await std::move(saving);
    };
    peer.upload = [hold](QString fileName, QString localPath, QString deviceId,
                                               QString relativeDirectory, QString rootId) -> QCoro::Task<> {
        const auto service = hold.transfers();
        auto uploading = service->upload(0, std::move(fileName), std::move(localPath), std::move(deviceId),
                                         std::move(relativeDirectory), std::move(rootId));
        co_await std::move(uploading);
    };
    return peer;
}

// Both selection ends are clamped into [0, size] but not ordered, so start may end up after end.
// Example: text "abc" with 5 and -1 gives start 3 and end 0. No signal is emitted when text and
// both ends are unchanged.
void RemoteTextField::setValue(QString text, int selectionStart, int selectionEnd) {
    const int size = int(text.size());
    const int start = std::clamp(selectionStart, 0, size);
    const int end = std::clamp(selectionEnd, 0, size);
    if (text == m_text && start == m_start && end == m_end) {
        return;
    }
    m_text = std::move(text);
    m_start = start;
    m_end = end;
    emit changed();
}

// An empty supportFolder falls back to the application data folder, under which the staging files
// are written.
RemoteTextEditorController::RemoteTextEditorController(Options options, QObject* parent)
    : QObject(parent), m_options(std::move(options)) {
    if (m_options.supportFolder.isEmpty()) {
        m_options.supportFolder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    }
    // The number tells editors of the process apart, even two of one file opened in one microsecond.
    const auto identity = qint64(qHash(quintptr(this)) & 0x7FFF'FFFF'FFFF'FFFFULL);
    // The id is "text-", the current epoch microseconds, a dash and that number; it names both the
    // peer session and the store's session record.
    m_sessionId = QStringLiteral("text-") + epochMicros() + u'-' + QString::number(std::llabs(identity));
    connect(&m_field, &RemoteTextField::changed, this, &RemoteTextEditorController::onFieldChanged);
}

// Cancels pending timers because their actions capture `this` and must not run after destruction.
RemoteTextEditorController::~RemoteTextEditorController() {
    if (m_cancelDebounce) {
        m_cancelDebounce();
    }
    if (m_cancelRetry) {
        m_cancelRetry();
    }
}

QString RemoteTextEditorController::epochMicros() {
    return QString::number(std::chrono::duration_cast<std::chrono::microseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count());
}

// Needs all four: editing allowed by the caller, metadata probed, the peer reporting the file as
// editable, and the whole file loaded rather than a prefix.
bool RemoteTextEditorController::editable() const {
    return m_options.canEdit && m_metadata && m_metadata->canEdit && !m_partial;
}

// Compares the lowercased name, so "README.MD" counts as Markdown too.
bool RemoteTextEditorController::isMarkdown() const {
    const QString name = m_options.entry.name.toLower();
    return name.endsWith(QLatin1String(".md")) || name.endsWith(QLatin1String(".markdown"));
}

// Keyed on device, root and path, not on the session, so a draft left by an earlier editor of the
// same file is found again. writeStagingFile drops the six-character "draft-" prefix with mid(6).
QString RemoteTextEditorController::draftId() const {
    return QStringLiteral("draft-") +
           sha256Hex(m_options.peerDeviceId + u':' + m_options.rootId + u':' + m_options.entry.relativePath);
}

QString RemoteTextEditorController::stagingFolder() const {
    return m_options.supportFolder + QStringLiteral("/text_drafts");
}

// An injected scheduler replaces the timer when one is given. Otherwise a single-shot timer
// parented to this controller runs the action and deletes itself. The returned function cancels
// it; the QPointer turns a cancel after firing or after deletion into a no-op.
std::function<void()> RemoteTextEditorController::schedule(std::chrono::milliseconds delay,
                                                           std::function<void()> action) {
    if (m_options.scheduler) {
        return m_options.scheduler(delay, std::move(action));
    }
    QPointer<QTimer> timer = new QTimer(this);
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    connect(timer, &QTimer::timeout, this, [timer, action = std::move(action)] {
        timer->deleteLater();
        action();
    });
    timer->start(delay);
    return [timer] {
        if (timer) {
            timer->stop();
            timer->deleteLater();
        }
    };
}

// ------------------------------------------------------------------ opening and reading

QCoro::Task<> RemoteTextEditorController::initialize() {
    // The controller may be destroyed while any await below is pending, so each resume checks
    // `self` before touching members.
    QPointer<RemoteTextEditorController> self(this);
    try {
        auto probing =
            m_options.peer.probe(m_options.entry, m_options.peerDeviceId, m_options.rootId, m_sessionId);
        const RemoteTextMetadata probed = co_await std::move(probing);
        if (!self) {
            co_return;
        }
        // Files above kPartialOpenThreshold open read-only with only a prefix loaded; editable()
        // stays false until loadFull succeeds.
        const bool partial = probed.size > kPartialOpenThreshold;
        m_partial = partial;
        // loadContent fills the field, encoding and byte order mark before the metadata is set.
        auto loading = loadContent(probed, partial);
        co_await std::move(loading);
        if (!self) {
            co_return;
        }
        m_metadata = probed;
        // The session record names the mode: "partial_read" for a prefix, else "edit" or
        // "read_only" according to the caller's permission.
        OrderedJson record = OrderedJson::object({
            {"id", m_sessionId},
            {"peerDeviceId", m_options.peerDeviceId},
            {"rootId", m_options.rootId},
            {"fileId", m_options.entry.relativePath},
            {"fileVersion", probed.fileVersion},
            {"encoding", m_encoding},
            {"mode", partial ? "partial_read" : (m_options.canEdit ? "edit" : "read_only")},
        });
        auto opening = m_options.draftStore->openSession(std::move(record));
        co_await std::move(opening);
        if (!self) {
            co_return;
        }
        // A draft found here is only offered; it replaces the text when restoreDraft is called.
        auto finding = m_options.draftStore->load(m_options.entry.relativePath, m_options.peerDeviceId,
                                                  m_options.rootId);
        std::optional<TextDraft> draft = co_await std::move(finding);
        if (!self) {
            co_return;
        }
        m_draft = std::move(draft);
        // Set last: until now onFieldChanged ignores every change, so the loading does not
        // schedule a debounce or a draft.
        m_listening = true;
    } catch (...) {
        if (!self) {
            co_return;
        }
        // A failure in any step ends up as the error text; the loading flag is cleared on both
        // paths.
        m_error = errorText(std::current_exception());
    }
    m_loading = false;
    notify();
}

namespace {

// Reads from the start in ranges, until `length` bytes or an empty reply. Takes copies of what it
// needs: the editor may be gone while a read runs.
QCoro::Task<QByteArray> readTextBytes(RemoteTextPeer peer, QString deviceId, QString rootId,
                                      RemoteTextMetadata metadata, qint64 length) {
    // The offset grows by the bytes actually received, so a short reply is followed by a read of
    // the rest. Example: replies of 4, 4 and 2 bytes for length 10 read at offsets 0, 4 and 8 with
    // sequences 0, 1 and 2.
    QByteArray bytes;
    qint64 offset = 0;
    qint64 sequence = 0;
    while (offset < length) {
        const qint64 asked = std::min(length - offset, RemoteTextEditorController::kRangeLength);
        auto reading = peer.range(metadata.fileId, metadata.fileVersion, asked, offset, deviceId, rootId,
                                  sequence, metadata.sessionId);
        const MediaRangeResponse reply = co_await std::move(reading);
        // An empty reply ends the loop early, so the result may be shorter than `length`.
        if (reply.bytes.isEmpty()) {
            break;
        }
        bytes.append(reply.bytes);
        offset += reply.bytes.size();
        ++sequence;
    }
    co_return bytes;
}

}  // namespace

QCoro::Task<> RemoteTextEditorController::loadContent(RemoteTextMetadata metadata, bool partial) {
    QPointer<RemoteTextEditorController> self(this);
    // A partial open reads at most kPartialReadLength bytes. A prefix cut inside a UTF-8 character
    // fails the strict decode and is shown as Latin-1.
    const qint64 length = partial ? std::min(metadata.size, kPartialReadLength) : metadata.size;
    auto reading = readTextBytes(m_options.peer, m_options.peerDeviceId, m_options.rootId, metadata, length);
    const QByteArray bytes = co_await std::move(reading);
    if (!self) {
        co_return;
    }
    const DecodedText decoded = decodeText(bytes);
    m_encoding = decoded.encoding;
    m_bom = decoded.bom;
    setFieldText(decoded.text, true);
}

// Does nothing without metadata or above kFullLoadLimit. On success the text is reloaded whole and
// m_partial cleared, which can make the editor editable; a failure is rethrown only after the
// loading flag is reset and observers notified.
QCoro::Task<> RemoteTextEditorController::loadFull() {
    if (!m_metadata || m_metadata->size > kFullLoadLimit) {
        co_return;
    }
    QPointer<RemoteTextEditorController> self(this);
    m_loading = true;
    notify();
    std::exception_ptr failure;
    try {
        auto loading = loadContent(*m_metadata, false);
        co_await std::move(loading);
        if (self) {
            m_partial = false;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) {
        co_return;
    }
    m_loading = false;
    notify();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// m_suppress keeps onFieldChanged from scheduling a debounce for this programmatic change. The
// history restarts with this text as its only entry; only with asSaved does the saved baseline
// move.
void RemoteTextEditorController::setFieldText(const QString& text, bool asSaved) {
    m_suppress = true;
    m_field.setText(text);
    m_suppress = false;
    if (asSaved) {
        m_savedText = text;
    }
    m_history = QStringList{text};
    m_historyIndex = 0;
}

// ------------------------------------------------------------------ editing

void RemoteTextEditorController::onFieldChanged() {
    // User edits restart the debounce timer, so history and draft are updated once typing pauses
    // for timing.debounce. Changes made under m_suppress skip the timer but still notify. Calls to
    // setValue are not suppressed, so replacements and formatting also pass through here into the
    // history.
    if (!m_listening) {
        return;
    }
    if (!m_suppress) {
        if (m_cancelDebounce) {
            m_cancelDebounce();
        }
        m_cancelDebounce = schedule(m_options.timing.debounce, [this] {
            m_cancelDebounce = nullptr;
            pushHistory();
            storeDraftLater();
            notify();
        });
    }
    notify();
}

// The current entry is compared first, so a pause with no change adds nothing. After an undo,
// entries past the index are dropped before appending. Example: [a, b, c] at index 1 and new text
// d give [a, b, d] at index 2. Above kHistoryLength the oldest entry goes.
void RemoteTextEditorController::pushHistory() {
    const QString& text = m_field.text();
    if (m_historyIndex >= 0 && m_historyIndex < m_history.size() && m_history.at(m_historyIndex) == text) {
        return;
    }
    if (m_historyIndex + 1 < m_history.size()) {
        m_history.erase(m_history.begin() + (m_historyIndex + 1), m_history.end());
    }
    m_history.append(text);
    if (m_history.size() > kHistoryLength) {
        m_history.removeFirst();
    }
    m_historyIndex = int(m_history.size()) - 1;
}

void RemoteTextEditorController::undo() {
    if (m_historyIndex > 0) {
        --m_historyIndex;
        applyHistory();
    }
}

void RemoteTextEditorController::redo() {
    if (m_historyIndex >= 0 && m_historyIndex < m_history.size() - 1) {
        ++m_historyIndex;
        applyHistory();
    }
}

// Suppressed so the restored text does not come back through the debounce and push a history entry
// of its own; the draft follows the restored text.
void RemoteTextEditorController::applyHistory() {
    m_suppress = true;
    m_field.setText(m_history.at(m_historyIndex));
    m_suppress = false;
    storeDraftLater();
    notify();
}

// Searches case-insensitively from the selection end and wraps to the start once. Example: in "a b
// a" with the selection ending at 1, query "a" selects 4..5; the next call finds nothing after 5
// and selects 0..1.
void RemoteTextEditorController::findNext(const QString& query) {
    if (query.isEmpty()) {
        return;
    }
    const QString& text = m_field.text();
    qsizetype found = text.indexOf(query, m_field.selectionEnd(), Qt::CaseInsensitive);
    if (found < 0) {
        found = text.indexOf(query, 0, Qt::CaseInsensitive);
    }
    if (found >= 0) {
        m_field.setSelection(int(found), int(found + query.size()));
    }
}

// Replaces only when the ordered selection equals the query, ignoring case; otherwise it only
// selects the next match. So the first call selects and the second replaces, leaving the caret
// after the replacement.
void RemoteTextEditorController::replaceSelection(const QString& query, const QString& replacement) {
    const int start = std::min(m_field.selectionStart(), m_field.selectionEnd());
    const int end = std::max(m_field.selectionStart(), m_field.selectionEnd());
    const QString& text = m_field.text();
    if (start != end && QStringView(text).mid(start, end - start).compare(query, Qt::CaseInsensitive) == 0) {
        QString replaced = text;
        replaced.replace(start, end - start, replacement);
        const int caret = start + int(replacement.size());
        m_field.setValue(std::move(replaced), caret, caret);
        return;
    }
    findNext(query);
}

// An empty query returns at once.
void RemoteTextEditorController::replaceAll(const QString& query, const QString& replacement) {
    if (query.isEmpty()) {
        return;
    }
    // QString::replace takes both texts literally: "$1" or "\\" in the replacement stay as written.
    QString replaced = m_field.text();
    replaced.replace(query, replacement, Qt::CaseInsensitive);
    // The caret keeps the old selection end, clamped to the new length in case the replacements
    // made the text shorter.
    const int caret = std::min(m_field.selectionEnd(), int(replaced.size()));
    m_field.setValue(std::move(replaced), caret, caret);
}

namespace {

// Two spaces per level; members keep the order they were written in.
QString formatJson(const QString& text) {
    // Invalid JSON makes parse throw an exception derived from std::exception, which
    // formatStructured turns into its error text.
    const nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(text.toStdString());
    return QString::fromStdString(parsed.dump(2));
}

// Copies the document token by token into an auto-indenting writer, two spaces per level. A parse
// error stops the loop and is thrown after it, so nothing partly formatted is returned.
QString formatXml(const QString& text) {
    QXmlStreamReader reader(text);
    QString out;
    QXmlStreamWriter writer(&out);
    writer.setAutoFormatting(true);
    writer.setAutoFormattingIndent(2);
    while (!reader.atEnd()) {
        reader.readNext();
        if (reader.hasError()) {
            break;
        }
        switch (reader.tokenType()) {
            case QXmlStreamReader::StartDocument:
                // Only a declaration the document had is written back.
                if (!reader.documentVersion().isEmpty()) {
                    writer.writeStartDocument(reader.documentVersion().toString(),
                                              reader.isStandaloneDocument());
                }
                break;
            case QXmlStreamReader::Characters:
                // The indentation is the writer's; whitespace between elements is dropped.
                if (!reader.isWhitespace()) {
                    writer.writeCurrentToken(reader);
                }
                break;
            default:
                writer.writeCurrentToken(reader);
        }
    }
    if (reader.hasError()) {
        throw std::runtime_error(reader.errorString().toStdString());
    }
    // The result always ends in exactly one newline.
    return out.trimmed() + u'\n';
}

}  // namespace

// The extension after the last dot, lowercased, picks the formatter; only "json" and "xml" are
// handled and other files are left as they are. A failure keeps the text and shows the error;
// success clears it.
void RemoteTextEditorController::formatStructured() {
    const QString name = m_options.entry.name;
    const qsizetype dot = name.lastIndexOf(u'.');
    const QString extension = dot < 0 ? QString() : name.mid(dot + 1).toLower();
    if (extension != QLatin1String("json") && extension != QLatin1String("xml")) {
        return;
    }
    QString formatted;
    try {
        formatted =
            extension == QLatin1String("json") ? formatJson(m_field.text()) : formatXml(m_field.text());
    } catch (const std::exception& failure) {
        m_error = QStringLiteral("Formatting failed: ") + QString::fromUtf8(failure.what());
        notify();
        return;
    }
    m_error.reset();
    const int caret = std::min(m_field.selectionEnd(), int(formatted.size()));
    // Goes through setValue without suppression, so the formatted text reaches the history and the
    // draft by the debounce like an edit.
    m_field.setValue(std::move(formatted), caret, caret);
    notify();
}

void RemoteTextEditorController::setPreview(bool value) {
    m_preview = value;
    notify();
}

void RemoteTextEditorController::setWrap(bool value) {
    m_wrap = value;
    notify();
}

void RemoteTextEditorController::changeFont(double delta) {
    // The size stays within [kMinFontSize, kMaxFontSize] however many steps are taken.
    m_fontSize = std::clamp(m_fontSize + delta, kMinFontSize, kMaxFontSize);
    notify();
}

// ------------------------------------------------------------------ drafts

QCoro::Task<> RemoteTextEditorController::storeDraft() {
    // Skipped when nothing changed, when only a prefix is loaded, or before the probe. The draft
    // stores the version the edit is based on, so a later open can tell whether the remote file
    // moved since.
    if (!dirty() || m_partial || !m_metadata) {
        co_return;
    }
    auto saving = m_options.draftStore->save(draftId(), m_options.peerDeviceId, m_options.rootId,
                                             m_options.entry.relativePath, m_metadata->fileVersion,
                                             m_encoding, m_field.text());
    co_await std::move(saving);
}

// The returned task is not awaited; a failure of the store is logged instead of reaching the
// caller.
void RemoteTextEditorController::storeDraftLater() {
    [](QPointer<RemoteTextEditorController> self) -> QCoro::Task<> {
        try {
            auto storing = self->storeDraft();
            co_await std::move(storing);
        } catch (...) {
            appLog(QStringLiteral("[TEXT_EDITOR] draft_store_failed error=") +
                   errorText(std::current_exception()));
        }
    }(this);
}

// Like storeDraftLater, but deletes the draft; a failure is only logged.
void RemoteTextEditorController::discardDraftLater() {
    [](QPointer<RemoteTextEditorController> self) -> QCoro::Task<> {
        try {
            auto discarding = self->discardDraft();
            co_await std::move(discarding);
        } catch (...) {
            appLog(QStringLiteral("[TEXT_EDITOR] draft_discard_failed error=") +
                   errorText(std::current_exception()));
        }
    }(this);
}

void RemoteTextEditorController::restoreDraft() {
    if (!m_draft) {
        return;
    }
    // std::exchange empties m_draft, so the draft is applied once. The field is not marked saved,
    // so the restored text is compared against the remote text as unsaved changes.
    const TextDraft draft = *std::exchange(m_draft, std::nullopt);
    m_encoding = draft.encoding;
    setFieldText(draft.content, false);
    notify();
}

QCoro::Task<> RemoteTextEditorController::discardDraft() {
    QPointer<RemoteTextEditorController> self(this);
    // Cleared before the await, so observers stop offering the draft even if the deletion fails.
    m_draft.reset();
    // The store outlives this editor for as long as the call runs.
    const std::shared_ptr<DesktopTextDraftStore> store = m_options.draftStore;
    auto deleting =
        store->deleteDraft(m_options.entry.relativePath, m_options.peerDeviceId, m_options.rootId);
    co_await std::move(deleting);
    if (self) {
        notify();
    }
}

QCoro::Task<> RemoteTextEditorController::discardChanges() {
    // Returns the field to the last saved text without going through the debounce, drops any
    // pending retry and conflict, then deletes the draft.
    m_suppress = true;
    m_field.setText(m_savedText);
    m_suppress = false;
    m_retryPending = false;
    m_conflictVersion.reset();
    if (m_cancelRetry) {
        m_cancelRetry();
        m_cancelRetry = nullptr;
    }
    auto discarding = discardDraft();
    co_await std::move(discarding);
}

// ------------------------------------------------------------------ writing

QString RemoteTextEditorController::writeStagingFile(const QString& text) {
    // Folder creation failure throws before any bytes are encoded.
    const QString folder = stagingFolder();
    if (!QDir().mkpath(folder)) {
        throw std::runtime_error(QStringLiteral("Could not create %1.").arg(folder).toStdString());
    }
    // The switch to UTF-8 stays in m_encoding, so later saves and drafts keep UTF-8.
    if (m_encoding == QLatin1String("latin-1") && !canEncodeLatin1(text)) {
        // A character beyond Latin-1 would be written as "?": the file becomes UTF-8 instead.
        m_encoding = QStringLiteral("utf-8");
        m_bom = false;
    }
    const QByteArray bytes = encodeText(text, m_encoding, m_bom);
    // The name joins the draft hash, the session id and a running counter, so two writes never
    // share a path. QSaveFile commits by renaming a finished temporary, so a failed write leaves
    // no half-written .part file.
    const QString path = folder + u'/' + draftId().mid(6) + u'-' + m_sessionId + u'-' +
                         QString::number(++m_stagedCount) + QStringLiteral(".part");
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        throw std::runtime_error(
            QStringLiteral("Could not write %1: %2").arg(path, file.errorString()).toStdString());
    }
    return path;
}

QCoro::Task<bool> RemoteTextEditorController::save() {
    // Returns false without doing anything when the file cannot be edited, nothing changed, or a
    // save is already running.
    if (!editable() || !dirty() || m_saving) {
        co_return false;
    }
    QPointer<RemoteTextEditorController> self(this);
    m_saving = true;
    m_error.reset();
    m_conflictVersion.reset();
    notify();
    // A fresh id for each attempt, retries included.
    const QString saveId = QStringLiteral("text-save-") + epochMicros();
    QString staged;
    std::exception_ptr failure;
    bool conflictFound = false;
    try {
        auto probing =
            m_options.peer.probe(m_options.entry, m_options.peerDeviceId, m_options.rootId, m_sessionId);
        const RemoteTextMetadata current = co_await std::move(probing);
        if (!self) {
            co_return false;
        }
        // The file is probed again first: if its version differs from the one the edit is based
        // on, nothing is sent and the editor enters the conflict state.
        if (current.fileVersion != m_metadata->fileVersion) {
            conflictFound = true;
            auto marking = markConflict(current.fileVersion);
            co_await std::move(marking);
        } else {
            const QString text = m_field.text();
            staged = writeStagingFile(text);
            const qint64 size = QFileInfo(staged).size();
            // The expected version lets the peer refuse the write if the file changed after the
            // probe; that refusal arrives as a "text_conflict" error below.
            auto saving = m_options.peer.save(m_metadata->fileVersion, m_options.entry.relativePath, saveId,
                                              m_options.peerDeviceId, m_options.rootId, staged);
            const QString version = co_await std::move(saving);
            if (!self) {
                QFile::remove(staged);
                co_return false;
            }
            // The new size is the staged file's byte count, that is, the encoded size, not the
            // length of the text.
            m_metadata = RemoteTextMetadata{m_sessionId, m_options.entry.relativePath, version, size, true};
            m_savedText = text;
            m_retryPending = false;
            auto discarding = discardDraft();
            co_await std::move(discarding);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Runs on every path that staged a file, success or failure.
    if (!staged.isEmpty()) {
        // The text stays in the editor and in the draft; a retry stages it anew.
        QFile::remove(staged);
    }
    if (!self) {
        co_return false;
    }
    // A conflict found by the probe is not an error: the save reports false with no retry
    // scheduled.
    if (conflictFound && !failure) {
        m_saving = false;
        notify();
        co_return false;
    }
    if (!failure) {
        m_saving = false;
        notify();
        co_return true;
    }
    std::optional<QString> conflictVersion;
    try {
        std::rethrow_exception(failure);
    } catch (const P2pException& error) {
        // The version is taken as the text after the last colon of the message, trimmed; "changed:
        // abc" would give "abc".
        if (error.code() == QLatin1String("text_conflict")) {
            conflictVersion = error.message().section(u':', -1).trimmed();
        } else {
            m_error = error.message();
        }
    } catch (...) {
        m_error = errorText(failure);
    }
    if (conflictVersion) {
        auto marking = markConflict(*conflictVersion);
        co_await std::move(marking);
        if (!self) {
            co_return false;
        }
    } else {
        // Any other failure keeps the message and tries the same save again after timing.retry.
        m_retryPending = true;
        scheduleRetry();
    }
    appLog(QStringLiteral("[TEXT_EDITOR] save_failed session=") + m_sessionId + QStringLiteral(" error=") +
           errorText(failure));
    // The unsent text is put into the draft so it survives closing the editor.
    try {
        auto storing = storeDraft();
        co_await std::move(storing);
    } catch (...) {
        appLog(QStringLiteral("[TEXT_EDITOR] draft_store_failed error=") +
               errorText(std::current_exception()));
    }
    if (!self) {
        co_return false;
    }
    m_saving = false;
    notify();
    co_return false;
}

// A conflict cancels the retry intent: retries would fail the same way until the user picks a
// side. The draft is stored with the version it was based on.
QCoro::Task<> RemoteTextEditorController::markConflict(QString version) {
    QPointer<RemoteTextEditorController> self(this);
    m_conflictVersion = version;
    m_retryPending = false;
    try {
        auto storing = storeDraft();
        co_await std::move(storing);
    } catch (...) {
        appLog(QStringLiteral("[TEXT_EDITOR] draft_store_failed error=") +
               errorText(std::current_exception()));
    }
    if (self) {
        notify();
    }
}

// Only one retry is pending at a time. When it fires it gives up if the editor was disposed, the
// retry was cleared, or a conflict came up; otherwise save runs again and, failing again,
// schedules the next one.
void RemoteTextEditorController::scheduleRetry() {
    if (m_cancelRetry) {
        m_cancelRetry();
    }
    m_cancelRetry = schedule(m_options.timing.retry, [this] {
        m_cancelRetry = nullptr;
        if (m_disposed || !m_retryPending || m_conflictVersion) {
            return;
        }
        [](QPointer<RemoteTextEditorController> self) -> QCoro::Task<> {
            auto saving = self->save();
            co_await std::move(saving);
        }(this);
    });
}

QCoro::Task<> RemoteTextEditorController::saveCopy(QString name) {
    name = name.trimmed();
    // "." and ".." would name the folder itself or its parent, not a new file beside this one.
    if (name.isEmpty() || name.contains(u'/') || name.contains(u'\\') || name == QLatin1String(".") ||
        name == QLatin1String("..")) {
        throw P2pException(QStringLiteral("invalid_file_name"),
                           QStringLiteral("The new file name is invalid."));
    }
    const QString staged = writeStagingFile(m_field.text());
    // The folder is the relative path up to its last slash after backslashes become slashes:
    // "notes\\a.txt" gives "notes", and "a.txt" gives the root "".
    QString fileId = m_options.entry.relativePath;
    fileId.replace(u'\\', u'/');
    const qsizetype slash = fileId.lastIndexOf(u'/');
    const QString folder = slash < 0 ? QString() : fileId.left(slash);
    std::exception_ptr failure;
    try {
        auto uploading =
            m_options.peer.upload(name, staged, m_options.peerDeviceId, folder, m_options.rootId);
        co_await std::move(uploading);
    } catch (...) {
        failure = std::current_exception();
    }
    // The staged file is removed whether the upload worked; the upload's failure is rethrown only
    // after that.
    QFile::remove(staged);
    if (failure) {
        std::rethrow_exception(failure);
    }
}

QCoro::Task<std::pair<QString, QString>> RemoteTextEditorController::loadCurrentForComparison() {
    // A separate session id keeps this read apart from the editor's own session, which stays open.
    const QString compareId = QStringLiteral("text-compare-") + epochMicros();
    // Copies: the editor may be gone when the answer comes.
    const RemoteTextPeer peer = m_options.peer;
    const QString deviceId = m_options.peerDeviceId;
    const QString rootId = m_options.rootId;
    auto probing = peer.probe(m_options.entry, deviceId, rootId, compareId);
    const RemoteTextMetadata current = co_await std::move(probing);
    QByteArray bytes;
    std::exception_ptr failure;
    try {
        auto reading =
            readTextBytes(peer, deviceId, rootId, current, std::min(current.size, kComparisonReadLimit));
        bytes = co_await std::move(reading);
    } catch (...) {
        failure = std::current_exception();
    }
    // The comparison session is closed whether the read succeeded; a failure to close is only
    // logged.
    try {
        auto closing = peer.closeSession(deviceId, compareId);
        co_await std::move(closing);
    } catch (...) {
        appLog(QStringLiteral("[TEXT_EDITOR] compare_close_failed error=") +
               errorText(std::current_exception()));
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return std::pair<QString, QString>{decodeText(bytes).text, current.fileVersion};
}

// Takes the remote text as the new saved state: its size is counted as UTF-8 bytes, the previous
// canEdit is kept, the conflict is cleared and the draft deleted.
void RemoteTextEditorController::useRemote(const QString& text, const QString& version) {
    const bool canEditBefore = m_metadata ? m_metadata->canEdit : false;
    m_metadata = RemoteTextMetadata{m_sessionId, m_options.entry.relativePath, version,
                                    qint64(text.toUtf8().size()), canEditBefore};
    m_conflictVersion.reset();
    setFieldText(text, true);
    discardDraftLater();
    notify();
}

// Rebases the edit onto the remote version, so the next save's probe matches and the merged text
// replaces the remote file. The draft is stored again with that version.
void RemoteTextEditorController::continueManualMerge(const QString& version) {
    if (m_metadata) {
        m_metadata->fileVersion = version;
    }
    m_conflictVersion.reset();
    storeDraftLater();
    notify();
}

// A leading dot does not count as an extension, so ".env" keeps its full name as the stem.
// Characters not allowed in file names on common systems become "_". Example: "notes.md" with
// label "A:B" gives "notes (conflict copy - A_B - YYYY-MM-DD).md".
QString RemoteTextEditorController::conflictCopyName(const QString& deviceLabel) const {
    const QString& name = m_options.entry.name;
    const qsizetype dot = name.lastIndexOf(u'.');
    const bool split = dot > 0;
    const QString stem = split ? name.left(dot) : name;
    const QString extension = split ? name.mid(dot) : QString();
    QString label = deviceLabel;
    for (const QChar c : QStringLiteral("<>:\"/\\|?*")) {
        label.replace(c, u'_');
    }
    const QString today = QDate::currentDate().toString(Qt::ISODate).left(10);
    return stem + QStringLiteral(" (conflict copy - ") + label + QStringLiteral(" - ") + today + u')' +
           extension;
}

// Only the first call does anything. Listening and both timers stop at once; the draft is then
// stored, the peer session closed and the store record closed, each tried even if the one before
// failed, with failures only logged.
QCoro::Task<> RemoteTextEditorController::dispose() {
    if (m_disposed) {
        co_return;
    }
    m_disposed = true;
    m_listening = false;
    if (m_cancelDebounce) {
        m_cancelDebounce();
        m_cancelDebounce = nullptr;
    }
    if (m_cancelRetry) {
        m_cancelRetry();
        m_cancelRetry = nullptr;
    }
    // Copies: every step below is tried, whatever the one before did.
    const RemoteTextPeer peer = m_options.peer;
    const std::shared_ptr<DesktopTextDraftStore> store = m_options.draftStore;
    const QString deviceId = m_options.peerDeviceId;
    const QString sessionId = m_sessionId;
    try {
        auto storing = storeDraft();
        co_await std::move(storing);
    } catch (...) {
        appLog(QStringLiteral("[TEXT_EDITOR] draft_store_failed error=") +
               errorText(std::current_exception()));
    }
    try {
        auto closing = peer.closeSession(deviceId, sessionId);
        co_await std::move(closing);
    } catch (...) {
        appLog(QStringLiteral("[TEXT_EDITOR] session_close_failed error=") +
               errorText(std::current_exception()));
    }
    try {
        auto closing = store->closeSession(sessionId);
        co_await std::move(closing);
    } catch (...) {
        appLog(QStringLiteral("[TEXT_EDITOR] record_close_failed error=") +
               errorText(std::current_exception()));
    }
}

}  // namespace pelmar

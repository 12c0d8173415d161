// One editing session of a text file that lies in a folder another device shares: the file is
// probed and read in byte ranges (only its first 512 KiB when it is large), its encoding detected,
// the text edited with an undo history, drafts kept locally while the user types, and the text
// written back with a version check. Changes made elsewhere meanwhile become a conflict for the user
// to settle; failed saves are retried every 10 s.
//
// Runs on the application's event loop and informs its listeners (`changed`) after every change of
// what it holds. The editor screen creates it, listens to it and disposes it.
#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QDateTime>
#include <QObject>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "files/p2p_media_ranges.h"
#include "bridge/remote_entry.h"
#include "sync/desktop_text_draft_store.h"
#include "files/remote_text_metadata.h"

namespace pelmar {

struct PeerFiles;

struct DecodedText {
    QString text;
    QString encoding;  // "utf-8", "utf-16le", "utf-16be" or "latin-1"
    bool bom = false;

    bool operator==(const DecodedText&) const = default;
};

// A byte-order mark decides the encoding (and is remembered); without one the bytes are UTF-8 when
// they are valid UTF-8 as a whole, else one character per byte.
DecodedText decodeText(const QByteArray& bytes);
// "utf-16le", "utf-16be", "latin-1" or anything else as UTF-8. Latin-1 never gets a mark. The caller
// makes sure a Latin-1 text holds only characters below 256 (`canEncodeLatin1`).
QByteArray encodeText(const QString& text, const QString& encoding, bool withBom);
bool canEncodeLatin1(const QString& text);

// What the editor asks of the device that holds the file.
struct RemoteTextPeer {
    std::function<QCoro::Task<RemoteTextMetadata>(RemoteEntry, QString deviceId, QString rootId,
                                                  QString sessionId)>
        probe;
    std::function<QCoro::Task<MediaRangeResponse>(QString fileId, std::optional<QString> fileVersion,
                                                  qint64 length, qint64 offset, QString deviceId,
                                                  QString rootId, qint64 sequence, QString sessionId)>
        range;
    std::function<QCoro::Task<>(QString deviceId, QString sessionId)> closeSession;
    // Writes the local file over the remote one when its version is still the expected one; the
    // new version, or a "text_conflict" failure naming the current version after its last ":".
    std::function<QCoro::Task<QString>(QString expectedVersion, QString fileId, QString saveId,
                                       QString deviceId, QString rootId, QString localPath)>
        save;
    // A plain upload of the local file into a folder of the root ("" for its top) under a name.
    std::function<QCoro::Task<>(QString fileName, QString localPath, QString deviceId,
                                QString relativeDirectory, QString rootId)>
        upload;

    // The peer service's own operations; a call after the service is gone fails as "peer_offline".
    static RemoteTextPeer of(const PeerFiles& files);
};

// The text and selection the user edits. Offsets are UTF-16 positions; a selection with start ==
// end is a caret.
class RemoteTextField : public QObject {
    Q_OBJECT

  public:
    const QString& text() const { return m_text; }
    int selectionStart() const { return m_start; }
    int selectionEnd() const { return m_end; }
    bool hasSelection() const { return m_start != m_end; }

    // Both are kept within the text; nothing is announced when nothing changes.
    void setValue(QString text, int selectionStart, int selectionEnd);
    void setText(QString text) {
        const int end = int(text.size());
        setValue(std::move(text), end, end);
    }
    void setSelection(int start, int end) { setValue(m_text, start, end); }

  signals:
    void changed();

  private:
    QString m_text;
    int m_start = 0;
    int m_end = 0;
};

class RemoteTextEditorController : public QObject {
    Q_OBJECT

  public:
    static constexpr qint64 kPartialOpenThreshold = 5'242'880;
    static constexpr qint64 kPartialReadLength = 524'288;
    static constexpr qint64 kFullLoadLimit = 20'971'520;
    static constexpr qint64 kRangeLength = 524'288;
    static constexpr qint64 kComparisonReadLimit = 20'971'520;
    static constexpr int kHistoryLength = 100;
    static constexpr double kMinFontSize = 10;
    static constexpr double kMaxFontSize = 24;

    // Runs `action` once after `delay`; the answer cancels it. By default a precise single-shot timer
    // owned by the controller; tests pass their own to fire it at will.
    using Scheduler =
        std::function<std::function<void()>(std::chrono::milliseconds delay, std::function<void()> action)>;
    struct Timing {
        std::chrono::milliseconds debounce{700};
        std::chrono::milliseconds retry{10'000};
    };

    struct Options {
        RemoteTextPeer peer;
        std::shared_ptr<DesktopTextDraftStore> draftStore;
        QString peerDeviceId;
        QString rootId;
        RemoteEntry entry;
        bool canEdit = false;
        // Holds "text_drafts"; by default the application support folder.
        QString supportFolder;
        Timing timing;
        Scheduler scheduler;  // none: the default timers
    };

    explicit RemoteTextEditorController(Options options, QObject* parent = nullptr);
    ~RemoteTextEditorController() override;

    // Opening: probe, read, session record, stored draft. A failure is kept as `error()`.
    QCoro::Task<> initialize();
    // Ends the remote session and the session record; a dirty text is kept as a draft first.
    QCoro::Task<> dispose();

    // --- state
    const QString& sessionId() const { return m_sessionId; }
    RemoteTextField& field() { return m_field; }
    const RemoteTextField& field() const { return m_field; }
    const QString& text() const { return m_field.text(); }
    const std::optional<RemoteTextMetadata>& metadata() const { return m_metadata; }
    const std::optional<TextDraft>& draft() const { return m_draft; }
    const QString& encoding() const { return m_encoding; }
    bool bom() const { return m_bom; }
    bool loading() const { return m_loading; }
    bool saving() const { return m_saving; }
    bool partial() const { return m_partial; }
    bool wrap() const { return m_wrap; }
    bool preview() const { return m_preview; }
    bool retryPending() const { return m_retryPending; }
    double fontSize() const { return m_fontSize; }
    const std::optional<QString>& error() const { return m_error; }
    const std::optional<QString>& conflictVersion() const { return m_conflictVersion; }
    const QString& savedText() const { return m_savedText; }
    const QStringList& history() const { return m_history; }
    int historyIndex() const { return m_historyIndex; }
    const RemoteEntry& entry() const { return m_options.entry; }
    bool canEdit() const { return m_options.canEdit; }

    bool dirty() const { return m_field.text() != m_savedText; }
    bool editable() const;
    int lineCount() const { return int(m_field.text().count(u'\n')) + 1; }
    bool isMarkdown() const;

    // "draft-" + the hex SHA-256 of "peer:root:fileId".
    QString draftId() const;
    // The folder of the staged uploads. Every save and copy stages its own file there, named after
    // the file, this editor's session and the operation, so neither another editor of the same file
    // nor a copy made during a save can overwrite what an upload is reading.
    QString stagingFolder() const;

    // --- reading
    QCoro::Task<> loadFull();

    // --- editing
    void undo();
    void redo();
    void replaceAll(const QString& query, const QString& replacement);
    void replaceSelection(const QString& query, const QString& replacement);
    void findNext(const QString& query);
    void formatStructured();
    void setPreview(bool value);
    void changeFont(double delta);
    void setWrap(bool value);

    // --- drafts
    void restoreDraft();
    QCoro::Task<> discardDraft();
    QCoro::Task<> discardChanges();

    // --- writing
    // True when the text was written; false when there was nothing to do, a conflict was found or
    // the save failed (then retried after the retry delay).
    QCoro::Task<bool> save();
    QCoro::Task<> saveCopy(QString name);
    // The serving device's current text and version; the editor itself is left alone.
    QCoro::Task<std::pair<QString, QString>> loadCurrentForComparison();
    void useRemote(const QString& text, const QString& version);
    void continueManualMerge(const QString& version);
    QString conflictCopyName(const QString& deviceLabel) const;

    bool retryScheduled() const { return bool(m_cancelRetry); }

  signals:
    void changed();

  private:
    static QString epochMicros();
    QCoro::Task<> loadContent(RemoteTextMetadata metadata, bool partial);
    void setFieldText(const QString& text, bool asSaved);
    void onFieldChanged();
    void pushHistory();
    void applyHistory();
    QCoro::Task<> storeDraft();
    void storeDraftLater();
    void discardDraftLater();
    QCoro::Task<> markConflict(QString version);
    void scheduleRetry();
    // Encodes the current text (switching a Latin-1 session that cannot hold it to UTF-8) into a new
    // staging file; its path.
    QString writeStagingFile(const QString& text);
    std::function<void()> schedule(std::chrono::milliseconds delay, std::function<void()> action);
    void notify() { emit changed(); }

    Options m_options;
    QString m_sessionId;
    RemoteTextField m_field;
    std::optional<RemoteTextMetadata> m_metadata;
    std::optional<TextDraft> m_draft;
    QString m_encoding = QStringLiteral("utf-8");
    bool m_bom = false;
    bool m_loading = true;
    bool m_saving = false;
    bool m_partial = false;
    bool m_wrap = true;
    bool m_preview = false;
    bool m_retryPending = false;
    double m_fontSize = 14;
    std::optional<QString> m_error;
    std::optional<QString> m_conflictVersion;
    QString m_savedText;
    QStringList m_history;
    int m_historyIndex = -1;
    bool m_suppress = false;
    bool m_listening = false;
    bool m_disposed = false;
    int m_stagedCount = 0;
    std::function<void()> m_cancelDebounce;
    std::function<void()> m_cancelRetry;
};

}  // namespace pelmar

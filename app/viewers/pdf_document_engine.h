// Reads, renders and searches a PDF whose bytes come in ranges from the UI thread.
//
// The PDF library reads its device synchronously while it parses, renders, searches and builds the
// outline, but the ranges are coroutines of the UI thread (requests to another device). So the
// document and everything that reads it live on one worker thread of their own: its device blocks
// that thread while it posts the read to the UI thread, which fetches the range and wakes it. The UI
// thread never waits on a range and runs no nested loop; every operation is a future it awaits.
// Closing the reads (and destroying the engine) wakes blocked reads with a failure, so the worker
// ends what it was doing at once.
#pragma once

#include <QFuture>
#include <QImage>
#include <QList>
#include <QObject>
#include <QRectF>
#include <QString>
#include <QThread>
#include <atomic>
#include <functional>
#include <memory>
#include <span>

#include <QCoroTask>

namespace pelmar {

class PdfDocumentWorker;
struct PdfRangeBridge;

class PdfDocumentEngine : public QObject {
    Q_OBJECT

  public:
    // The byte source: fills the buffer with the bytes at a position (at most the length), the count.
    using Reader = std::function<QCoro::Task<qint64>(std::span<char> buffer, qint64 position, qint64 length)>;
    // The PDF library's reads are served from aligned blocks of this many bytes, one range each.
    static constexpr qint64 kReadBlock = 64 * 1024;

    enum class OpenState { opened, passwordRequired, incorrectPassword, failed };
    struct OpenResult {
        OpenState state = OpenState::failed;
        int pageCount = 0;
        QString error;
    };
    struct PageImage {
        QImage image;      // turned by the quarter turns asked for
        QSizeF pointSize;  // the page's own size, upright
    };
    // One occurrence of the searched text.
    struct Match {
        int page = 0;          // from 0
        QList<QRectF> boxes;   // in page points, upright (a match can span several)
    };
    struct SearchProgress {
        int searchedPages = 0;
        int totalPages = 0;
        QList<Match> matches;  // in page order
        bool finished = false;
    };
    struct OutlineNode {
        QString title;
        int depth = 0;
        int page = 0;  // from 0
    };

    PdfDocumentEngine(Reader reader, qint64 size, QObject* parent = nullptr);
    // Fails every read still waiting and stops the worker.
    ~PdfDocumentEngine() override;

    // Loads the document, with the password when one is given.
    QFuture<OpenResult> open(QString password = QString());
    // The page rendered `width` pixels wide (before turning), turned by `quarterTurns` clockwise.
    QFuture<PageImage> render(int page, int width, int quarterTurns);
    // Searches every page for `text`; `progress` runs on this thread after each page. A newer search
    // ends an older one. The future gives the final progress.
    QFuture<SearchProgress> search(QString text, std::function<void(const SearchProgress&)> progress);
    // The bookmarks depth first, parents before their children.
    QFuture<QList<OutlineNode>> outline();
    // Fails the waiting reads and every later one.
    void closeReads();

    qint64 readsServed() const { return m_readsServed; }
    qint64 bytesServed() const { return m_bytesServed; }

  private:
    friend struct PdfRangeBridge;
    void serveRead(quint64 id, qint64 position, qint64 length);
    QCoro::Task<> fetch(quint64 id, qint64 position, qint64 length);

    Reader m_reader;
    std::shared_ptr<PdfRangeBridge> m_bridge;
    QThread m_thread;
    PdfDocumentWorker* m_worker;
    std::shared_ptr<std::atomic<int>> m_searchGeneration;
    qint64 m_readsServed = 0;
    qint64 m_bytesServed = 0;
};

// Maps a box in page points to the pixels of a page image `imageSize` (already turned) rendered from
// a page of `pointSize`, turned by `quarterTurns` clockwise.
QRectF pdfBoxInImage(const QRectF& box, const QSizeF& pointSize, const QSize& imageSize, int quarterTurns);

}  // namespace pelmar

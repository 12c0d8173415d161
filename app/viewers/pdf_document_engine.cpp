/*
 * Opens a remote PDF with Qt PDF on a private worker thread, while the bytes arrive through an
 * asynchronous reader on the engine's own thread. The document reads a RangeDevice, whose reads
 * block the worker inside PdfRangeBridge::fetch. The bridge posts serveRead to the engine, whose
 * fetch coroutine runs the reader and hands the bytes back through complete. open, render, search
 * and outline each post a job to the worker and return a QFuture fulfilled there, so jobs run one
 * at a time in the order asked. The destructor closes the bridge first, so a worker blocked in a
 * read can finish and be deleted.
 */
#include "viewers/pdf_document_engine.h"

#include <QIODevice>
#include <QPdfBookmarkModel>
#include <QPdfDocument>
#include <QPdfDocumentRenderOptions>
#include <QPdfLink>
#include <QPdfSearchModel>
#include <QPointer>
#include <QPromise>
#include <QTransform>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

namespace pelmar {

// The meeting point of the worker's blocked reads and the UI thread's fetches.
struct PdfRangeBridge {
    // Guards every field below, and is the lock the condition variable waits with.
    std::mutex mutex;
    std::condition_variable wake;
    bool closed = false;
    PdfDocumentEngine* engine = nullptr;  // posted to only while not closed
    quint64 nextId = 0;
    struct Pending {
        bool done = false;
        std::optional<QByteArray> bytes;
    };
    std::map<quint64, Pending> pending;

    // On the worker thread: the bytes, or none when the fetch failed or the reads were closed.
    std::optional<QByteArray> fetch(qint64 position, qint64 length) {
        std::unique_lock lock(mutex);
        if (closed) {
            return std::nullopt;
        }
        // Ids only grow, so a completion cannot be matched to a later request.
        const quint64 id = nextId++;
        pending[id] = {};
        PdfDocumentEngine* target = engine;
        // Posted while the lock is held; the wait below releases it so the engine's thread can
        // call complete. fetch must therefore run off the engine's thread, since it waits for a
        // read only that thread can serve.
        QMetaObject::invokeMethod(
            target, [target, id, position, length] { target->serveRead(id, position, length); },
            Qt::QueuedConnection);
        // Woken by its own completion or by close. After a close without completion, the result is
        // none.
        wake.wait(lock, [&] { return closed || pending[id].done; });
        std::optional<QByteArray> bytes = pending[id].done ? pending[id].bytes : std::nullopt;
        pending.erase(id);
        return bytes;
    }

    void complete(quint64 id, std::optional<QByteArray> bytes) {
        const std::lock_guard lock(mutex);
        const auto found = pending.find(id);
        if (found != pending.end()) {
            found->second.done = true;
            found->second.bytes = std::move(bytes);
        }
        // Each waiter rechecks its own entry, so waking them all costs only a recheck. A
        // completion for an erased id changes nothing.
        wake.notify_all();
    }

    void close() {
        const std::lock_guard lock(mutex);
        // Once closed, waiting fetches return none, and later ones return at once without posting.
        closed = true;
        wake.notify_all();
    }
};

namespace {

// The PDF library's view of the remote file: a random-access device whose reads block the worker.
// The library reads in many small pieces; they are served from aligned blocks, each one range
// request that the range source keeps, so that nearby reads cost one request between them.
class RangeDevice : public QIODevice {
  public:
    RangeDevice(std::shared_ptr<PdfRangeBridge> bridge, qint64 size) : m_bridge(std::move(bridge)), m_size(size) {}

    bool isSequential() const override { return false; }
    qint64 size() const override { return m_size; }

  protected:
    // pos() is read once; QIODevice moves it forward by the returned count after this returns.
    qint64 readData(char* data, qint64 maxSize) override {
        qint64 done = 0;
        const qint64 at = pos();
        while (done < maxSize && at + done < m_size) {
            const qint64 position = at + done;
            if (m_blockStart < 0 || position < m_blockStart || position >= m_blockStart + m_block.size()) {
                // The block start is aligned down to a multiple of kReadBlock. With a block size
                // B, a read at B + 10 fetches B bytes from B, and any read up to 2B - 1 is then
                // copied from that block without another request.
                const qint64 start = position - position % PdfDocumentEngine::kReadBlock;
                std::optional<QByteArray> got = m_bridge->fetch(start, PdfDocumentEngine::kReadBlock);
                if (!got) {
                    // A failed fetch after some bytes returns what was copied. With nothing copied
                    // it returns -1, the device's error result.
                    return done > 0 ? done : -1;
                }
                // A block that does not reach the wanted offset means the remote file is shorter
                // than m_size, so the loop stops with the bytes it has.
                if (got->size() <= position - start) {
                    break;  // the file ended early
                }
                m_block = std::move(*got);
                m_blockStart = start;
            }
            const qint64 offset = position - m_blockStart;
            // Copies up to the end of the block or of the request, whichever comes first. The loop
            // fetches the next block for the rest.
            const qint64 count = std::min(maxSize - done, qint64(m_block.size()) - offset);
            std::memcpy(data + done, m_block.constData() + offset, size_t(count));
            done += count;
        }
        return done;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

  private:
    std::shared_ptr<PdfRangeBridge> m_bridge;
    qint64 m_size;
    QByteArray m_block;
    qint64 m_blockStart = -1;
};

QPdfDocumentRenderOptions::Rotation rotationOf(int quarterTurns) {
    // Normalises any count to 0 to 3, negatives included: -1 and 3 both give Clockwise270, and 5
    // gives Clockwise90.
    switch (((quarterTurns % 4) + 4) % 4) {
        case 1:
            return QPdfDocumentRenderOptions::Rotation::Clockwise90;
        case 2:
            return QPdfDocumentRenderOptions::Rotation::Clockwise180;
        case 3:
            return QPdfDocumentRenderOptions::Rotation::Clockwise270;
        default:
            return QPdfDocumentRenderOptions::Rotation::None;
    }
}

template <typename T>
void fulfil(const std::shared_ptr<QPromise<T>>& promise, T value) {
    // Adds the single result and finishes, which makes the future ready. The shared pointer keeps
    // the promise alive while the posted lambda holds it.
    promise->addResult(std::move(value));
    promise->finish();
}

}  // namespace

// Lives on the worker thread; everything it owns is touched there only.
class PdfDocumentWorker : public QObject {
  public:
    PdfDocumentWorker(std::shared_ptr<PdfRangeBridge> bridge, qint64 size)
        : m_device(std::make_unique<RangeDevice>(std::move(bridge), size)) {
        // Unbuffered leaves caching to RangeDevice's own block, so QIODevice adds no second buffer
        // over it.
        m_device->open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }

    ~PdfDocumentWorker() override {
        m_document.reset();  // before the device it reads
    }

    PdfDocumentEngine::OpenResult open(const QString& password) {
        using OpenState = PdfDocumentEngine::OpenState;
        // Each open starts a fresh document, so a retry with a password does not reuse a failed
        // load.
        m_document = std::make_unique<QPdfDocument>();
        if (!password.isEmpty()) {
            m_document->setPassword(password);
        }
        // An earlier attempt may have left the position anywhere, and the load must read from the
        // start.
        m_device->seek(0);
        // The device is random access, so the load ends here with every read done (failed ones too):
        // a document without pages lacked bytes the device could not give.
        m_document->load(m_device.get());
        PdfDocumentEngine::OpenResult result;
        const QPdfDocument::Error error = m_document->error();
        if (error == QPdfDocument::Error::None && m_document->pageCount() > 0) {
            result.state = OpenState::opened;
            result.pageCount = m_document->pageCount();
        } else if (error == QPdfDocument::Error::IncorrectPassword) {
            // The same library error becomes passwordRequired when no password was given, and
            // incorrectPassword otherwise.
            result.state = password.isEmpty() ? OpenState::passwordRequired : OpenState::incorrectPassword;
        } else {
            result.state = OpenState::failed;
            result.error = QStringLiteral("The PDF could not be read.");
        }
        if (result.state != OpenState::opened) {
            // Only an opened document is kept, so render, search and outline give empty results
            // until an open succeeds.
            m_document.reset();
        }
        return result;
    }

    PdfDocumentEngine::PageImage render(int page, int width, int quarterTurns) {
        PdfDocumentEngine::PageImage result;
        if (!m_document || page < 0 || page >= m_document->pageCount() || width <= 0) {
            return result;
        }
        result.pointSize = m_document->pagePointSize(page);
        if (result.pointSize.isEmpty()) {
            return result;
        }
        // The height follows the page's aspect ratio at the asked width: an A4 page of 595 x 842
        // points at width 1000 gives 1000 x 1415. An odd number of quarter turns then swaps this
        // to 1415 x 1000, so `width` is the page's upright width.
        QSize size(width, qMax(1, qRound(width * result.pointSize.height() / result.pointSize.width())));
        if (quarterTurns % 2 != 0) {
            size.transpose();
        }
        QPdfDocumentRenderOptions options;
        options.setRotation(rotationOf(quarterTurns));
        result.image = m_document->render(page, size, options);
        return result;
    }

    PdfDocumentEngine::SearchProgress search(const QString& text, int generation,
                                             const std::shared_ptr<std::atomic<int>>& current,
                                             const std::function<void(const PdfDocumentEngine::SearchProgress&)>& report) {
        PdfDocumentEngine::SearchProgress progress;
        if (!m_document || text.isEmpty()) {
            progress.finished = true;
            return progress;
        }
        progress.totalPages = m_document->pageCount();
        QPdfSearchModel model;
        model.setDocument(m_document.get());
        model.setSearchString(text);
        for (int page = 0; page < progress.totalPages; ++page) {
            // The shared generation is checked before each page. A newer search or the destructor
            // bumps it, and this search then returns its partial progress with finished still
            // false.
            if (current->load() != generation) {
                return progress;  // a newer search took over
            }
            for (const QPdfLink& link : model.resultsOnPage(page)) {
                progress.matches.append({page, link.rectangles()});
            }
            progress.searchedPages = page + 1;
            // Each report carries all matches found so far, not just this page's.
            report(progress);
        }
        progress.finished = true;
        return progress;
    }

    QList<PdfDocumentEngine::OutlineNode> outline() {
        QList<PdfDocumentEngine::OutlineNode> nodes;
        if (!m_document) {
            return nodes;
        }
        QPdfBookmarkModel model;
        model.setDocument(m_document.get());
        // Walks depth-first, each node before its children, so the flat list reads in outline
        // order with depth giving the nesting. The std::function lets the lambda call itself.
        const std::function<void(const QModelIndex&, int)> walk = [&](const QModelIndex& parent, int depth) {
            for (int row = 0; row < model.rowCount(parent); ++row) {
                const QModelIndex index = model.index(row, 0, parent);
                nodes.append({model.data(index, int(QPdfBookmarkModel::Role::Title)).toString(), depth,
                              model.data(index, int(QPdfBookmarkModel::Role::Page)).toInt()});
                walk(index, depth + 1);
            }
        };
        walk(QModelIndex(), 0);
        return nodes;
    }

  private:
    std::unique_ptr<RangeDevice> m_device;
    std::unique_ptr<QPdfDocument> m_document;
};

PdfDocumentEngine::PdfDocumentEngine(Reader reader, qint64 size, QObject* parent)
    : QObject(parent),
      m_reader(std::move(reader)),
      m_bridge(std::make_shared<PdfRangeBridge>()),
      m_searchGeneration(std::make_shared<std::atomic<int>>(0)) {
    // The bridge posts reads to this object, so serveRead runs on the thread the engine lives on.
    m_bridge->engine = this;
    // Created without a parent, as moveToThread requires. The destructor's posted lambda deletes
    // it on the worker thread.
    m_worker = new PdfDocumentWorker(m_bridge, size);
    m_worker->moveToThread(&m_thread);
    m_thread.setObjectName(QStringLiteral("pdf-document"));
    m_thread.start();
}

PdfDocumentEngine::~PdfDocumentEngine() {
    // Closing first releases a worker blocked in a read. The bump stops a running search at its
    // next page.
    closeReads();
    ++*m_searchGeneration;
    // Posted last, so every operation asked for before runs (and fails its reads at once) first.
    PdfDocumentWorker* worker = m_worker;
    QThread* thread = &m_thread;
    QMetaObject::invokeMethod(
        worker,
        [worker, thread] {
            delete worker;
            thread->quit();
        },
        Qt::QueuedConnection);
    m_thread.wait();
}

void PdfDocumentEngine::closeReads() {
    m_bridge->close();
}

void PdfDocumentEngine::serveRead(quint64 id, qint64 position, qint64 length) {
    // The task is not awaited. The coroutine holds its own handles and completes the bridge when
    // the read ends.
    auto fetching = fetch(id, position, length);
    Q_UNUSED(fetching);
}

QCoro::Task<> PdfDocumentEngine::fetch(quint64 id, qint64 position, qint64 length) {
    // The frame holds its own handles: the engine may go while the range is on its way.
    const std::shared_ptr<PdfRangeBridge> bridge = m_bridge;
    const Reader reader = m_reader;
    QPointer<PdfDocumentEngine> self(this);
    std::optional<QByteArray> result;
    try {
        // Sized to the request. The reader fills the span and returns how many bytes it wrote, and
        // the buffer is cut to that count, which is shorter near the file's end.
        QByteArray buffer(length, Qt::Uninitialized);
        auto reading = reader(std::span<char>(buffer.data(), size_t(buffer.size())), position, length);
        const qint64 count = co_await std::move(reading);
        buffer.truncate(count);
        // The counters are members, so they are updated only while the engine still exists.
        if (self) {
            ++m_readsServed;
            m_bytesServed += count;
        }
        result = std::move(buffer);
    } catch (...) {
        result.reset();  // the PDF library sees a failed read
    }
    // Completed on every path, failure included, so the worker is never left waiting on a read
    // that has ended.
    bridge->complete(id, std::move(result));
}

QFuture<PdfDocumentEngine::OpenResult> PdfDocumentEngine::open(QString password) {
    auto promise = std::make_shared<QPromise<OpenResult>>();
    promise->start();
    PdfDocumentWorker* worker = m_worker;
    QMetaObject::invokeMethod(
        worker, [worker, promise, password] { fulfil(promise, worker->open(password)); }, Qt::QueuedConnection);
    return promise->future();
}

QFuture<PdfDocumentEngine::PageImage> PdfDocumentEngine::render(int page, int width, int quarterTurns) {
    auto promise = std::make_shared<QPromise<PageImage>>();
    promise->start();
    PdfDocumentWorker* worker = m_worker;
    QMetaObject::invokeMethod(
        worker, [=] { fulfil(promise, worker->render(page, width, quarterTurns)); }, Qt::QueuedConnection);
    return promise->future();
}

QFuture<PdfDocumentEngine::SearchProgress> PdfDocumentEngine::search(
    QString text, std::function<void(const SearchProgress&)> progress) {
    auto promise = std::make_shared<QPromise<SearchProgress>>();
    promise->start();
    // Bumping the shared counter cancels any search still running, which sees the newer value at
    // its next page.
    const int generation = ++*m_searchGeneration;
    const std::shared_ptr<std::atomic<int>> current = m_searchGeneration;
    PdfDocumentWorker* worker = m_worker;
    QPointer<PdfDocumentEngine> self(this);
    // Runs on the worker. Each report is posted back to the engine's thread and dropped there if
    // the engine is gone or a newer search has started, so callers see progress only from the
    // latest search.
    const auto report = [self, progress, current, generation](const SearchProgress& state) {
        QMetaObject::invokeMethod(
            self.data(),
            [self, progress, current, generation, state] {
                if (self && current->load() == generation && progress) {
                    progress(state);
                }
            },
            Qt::QueuedConnection);
    };
    QMetaObject::invokeMethod(
        worker, [=] { fulfil(promise, worker->search(text, generation, current, report)); }, Qt::QueuedConnection);
    return promise->future();
}

QFuture<QList<PdfDocumentEngine::OutlineNode>> PdfDocumentEngine::outline() {
    auto promise = std::make_shared<QPromise<QList<OutlineNode>>>();
    promise->start();
    PdfDocumentWorker* worker = m_worker;
    QMetaObject::invokeMethod(
        worker, [worker, promise] { fulfil(promise, worker->outline()); }, Qt::QueuedConnection);
    return promise->future();
}

QRectF pdfBoxInImage(const QRectF& box, const QSizeF& pointSize, const QSize& imageSize, int quarterTurns) {
    const int turns = ((quarterTurns % 4) + 4) % 4;
    // The image size before rotation: an odd turn count swaps width and height back, so the scale
    // comes from the page's own width.
    const QSizeF upright = turns % 2 == 0 ? QSizeF(imageSize) : QSizeF(imageSize).transposed();
    if (pointSize.isEmpty()) {
        return {};
    }
    // Converts points to pixels. A page 600 points wide rendered 1200 pixels wide gives a scale of
    // 2, so a box at (10, 20) sized 30 x 40 becomes (20, 40) sized 60 x 80.
    const double scale = upright.width() / pointSize.width();
    const QRectF scaled(box.x() * scale, box.y() * scale, box.width() * scale, box.height() * scale);
    QTransform turn;
    switch (turns) {
        case 1:
            // A quarter turn clockwise maps (x, y) to (H - y, x), with H the upright height. With
            // H at 1697, the scaled box above becomes x 1577 to 1657, y 20 to 80.
            turn = QTransform(0, 1, -1, 0, upright.height(), 0);
            break;
        case 2:
            // A half turn maps (x, y) to (W - x, H - y).
            turn = QTransform(-1, 0, 0, -1, upright.width(), upright.height());
            break;
        case 3:
            // Three quarter turns map (x, y) to (y, W - x), with W the upright width.
            turn = QTransform(0, -1, 1, 0, 0, upright.width());
            break;
        default:
            break;
    }
    return turn.mapRect(scaled);
}

}  // namespace pelmar

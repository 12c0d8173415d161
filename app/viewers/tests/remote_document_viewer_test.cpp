// The document viewer and its byte source over a scripted serving device: the range source's
// clipping, cache and close; the viewer's opening sequence (probe, conversion, failures), its page
// engine on a real PDF, the text preview, print through the range source, and the staged copy for
// another application.
#include "test_support/widget_application.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPdfWriter>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <sys/stat.h>

#include <QCoroTimer>

#include "peer/p2p_errors.h"
#include "screen_capture.h"
#include "test_support/task_outcome.h"
#include "viewers/document_range_source.h"
#include "viewers/pdf_document_engine.h"
#include "l10n/l10n_text.h"
#include "viewers/remote_document_viewer_screen.h"

namespace pelmar {
namespace {

using testing::run;

// Waits up to 20 seconds for the condition, running the event loop meanwhile so that coroutine
// replies are delivered.
bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 20'000) {
    return QTest::qWaitFor(condition, timeoutMs);
}

// The engine's answer, the event loop running meanwhile (its reads are served on this thread).
template <typename T>
T settle(QFuture<T> future) {
    // Waits up to 60 seconds for the engine's future, spinning the event loop so that the engine's
    // reads can be served, then returns its result.
    EXPECT_TRUE(QTest::qWaitFor([&] { return future.isFinished(); }, 60'000));
    return future.result();
}

// A serving device in memory: the probe reply, the conversion states in turn, the bytes of the PDF.
struct ScriptedDevice {
    // The reply to every probe; its sessionId is replaced by the one the viewer asked with.
    RemoteDocumentMetadata probe;
    // The conversion states, handed out in order by startConversion and conversionStatus.
    QList<DocumentConversionStatus> statuses;
    QByteArray bytes;
    // Requests as "range offset:length #sequence", "close", "start", "status", "cancel".
    QStringList log;
    // When set, every range request throws after it has been logged.
    bool failRanges = false;
    // Replies come on a later turn of the event loop, as a real device's do.
    bool deferRanges = false;
    // The path that download returns.
    QString downloadedPath;

    // Every lambda captures this, so the device must outlive the peer and anything that keeps a
    // copy of it.
    RemoteDocumentPeer peer() {
        RemoteDocumentPeer peer;
        peer.probe = [this](bool, bool, RemoteEntry, QString, QString,
                            QString sessionId) -> QCoro::Task<RemoteDocumentMetadata> {
            RemoteDocumentMetadata reply = probe;
            reply.sessionId = sessionId;
            co_return reply;
        };
        peer.startConversion = [this](RemoteEntry, QString, QString, QString,
                                      QString) -> QCoro::Task<DocumentConversionStatus> {
            log.append("start");
            // Starting takes the first queued state, or "running" at progress 0 if the queue is
            // empty.
            co_return statuses.isEmpty() ? DocumentConversionStatus{"running", 0, {}, {}} : statuses.takeFirst();
        };
        peer.conversionStatus = [this](QString, QString) -> QCoro::Task<DocumentConversionStatus> {
            log.append("status");
            // A poll takes the next state only while more than one remains, so the last state
            // repeats for good. An empty queue gives "running" at 0.5. With {running 0.25}, start
            // takes that state, and every poll after it reports 0.5.
            co_return statuses.size() > 1 ? statuses.takeFirst()
                                          : statuses.value(0, DocumentConversionStatus{"running", 0.5, {}, {}});
        };
        peer.cancelConversion = [this](QString, QString) -> QCoro::Task<> {
            log.append("cancel");
            co_return;
        };
        // The request is logged before any deferral or failure, so every request appears in the
        // log with its sequence number, including failed ones.
        peer.range = [this](RemoteEntry, qint64 length, qint64 offset, QString, QString, qint64 sequence,
                            QString) -> QCoro::Task<MediaRangeResponse> {
            log.append(QStringLiteral("range %1:%2 #%3").arg(offset).arg(length).arg(sequence));
            // Deferring makes the reply wait for a zero-length timer. Two reads can then be in
            // flight at once, as they are in the concurrency test.
            if (deferRanges) {
                QTimer turn;
                turn.setSingleShot(true);
                turn.start(0);
                co_await turn;
            }
            if (failRanges) {
                throw P2pException("range_failed", "The range could not be read.");
            }
            // A reply carries at most 524288 bytes and is cut short at the end of `bytes`.
            // Truncating `bytes` therefore makes the device give short or empty replies.
            co_return MediaRangeResponse{bytes.mid(offset, std::min<qint64>(length, 524'288)), false};
        };
        peer.closeSession = [this](QString, QString) -> QCoro::Task<> {
            log.append("close");
            co_return;
        };
        peer.download = [this](RemoteEntry, QString, QString) -> QCoro::Task<QString> { co_return downloadedPath; };
        return peer;
    }

    // Only the range entries of the log, without starts, polls, cancels or closes.
    QStringList ranges() const { return log.filter(QStringLiteral("range ")); }
};

// A probe reply that allows preview, printing and downloading, with a 20-character file version.
// The information panel shows only its first 16 characters.
RemoteDocumentMetadata metadataOf(DocumentPreviewKind kind, qint64 size, const QString& format = "pdf") {
    RemoteDocumentMetadata metadata;
    metadata.format = format;
    metadata.kind = kind;
    metadata.previewSupported = true;
    metadata.size = size;
    metadata.fileVersion = "0123456789abcdef0123";
    metadata.canPrint = true;
    metadata.canDownload = true;
    return metadata;
}

// An entry under docs/ with hash v1 that asks for a PDF preview.
RemoteEntry entryNamed(const QString& name) {
    RemoteEntry entry;
    entry.relativePath = "docs/" + name;
    entry.name = name;
    entry.hash = "v1";
    entry.previewAction = RemotePreviewAction::pdf;
    return entry;
}

// A PDF of `pages` pages; page k says "Heading k" and, on every third page, "needle".
QByteArray pdfWithPages(int pages) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QPdfWriter writer(&buffer);
    writer.setPageSize(QPageSize(QPageSize::A4));
    QPainter painter(&writer);
    QFont font = painter.font();
    font.setPointSize(28);
    painter.setFont(font);
    for (int page = 1; page <= pages; ++page) {
        if (page > 1) {
            writer.newPage();
        }
        // Coordinates are in the PDF writer's device units. Each page's heading text is what the
        // search tests look for.
        painter.drawText(QPointF(600, 1200), QStringLiteral("Heading %1").arg(page));
        // On a seven-page PDF, "needle" is on pages 3 and 6, which the engine reports as
        // zero-based pages 2 and 5.
        if (page % 3 == 0) {
            painter.drawText(QPointF(600, 3000), QStringLiteral("needle"));
        }
    }
    painter.end();
    return bytes;
}

// A PDF of three empty pages whose bookmarks are "Sheet1" (page 1) with its child "Totals" (page 2),
// then "Sheet2" (page 3): what a converter makes of a workbook.
QByteArray pdfWithSheetBookmarks() {
    // Objects are numbered 1 to 9 in list order, so "N 0 R" refers to entry N-1. 1 is the catalog,
    // 2 the page tree, 3 to 5 the pages, 6 the outline root, and 7 to 9 the bookmarks.
    const QStringList objects = {
        "<< /Type /Catalog /Pages 2 0 R /Outlines 6 0 R >>",
        "<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R] /Count 3 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 300] >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 300] >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 300] >>",
        "<< /Type /Outlines /First 7 0 R /Last 9 0 R /Count 3 >>",
        "<< /Title (Sheet1) /Parent 6 0 R /Next 9 0 R /First 8 0 R /Last 8 0 R /Count 1 /Dest [3 0 R /XYZ 0 300 0] >>",
        "<< /Title (Totals) /Parent 7 0 R /Dest [4 0 R /XYZ 0 300 0] >>",
        "<< /Title (Sheet2) /Parent 6 0 R /Prev 7 0 R /Dest [5 0 R /XYZ 0 300 0] >>",
    };
    QByteArray pdf = "%PDF-1.4\n";
    QList<qsizetype> offsets;
    for (int i = 0; i < objects.size(); ++i) {
        // Records the byte offset where each object begins, for the cross-reference table.
        offsets.append(pdf.size());
        pdf += QStringLiteral("%1 0 obj\n%2\nendobj\n").arg(i + 1).arg(objects[i]).toLatin1();
    }
    const qsizetype xref = pdf.size();
    // The table has one entry more than there are objects; entry 0 is the free head. Each in-use
    // entry is a 10-digit zero-padded offset, a 5-digit generation, "n", a space and a newline: 20
    // bytes, as PDF requires.
    pdf += QStringLiteral("xref\n0 %1\n0000000000 65535 f \n").arg(objects.size() + 1).toLatin1();
    for (const qsizetype offset : offsets) {
        pdf += QStringLiteral("%1 00000 n \n").arg(offset, 10, 10, QChar('0')).toLatin1();
    }
    // The trailer's Size matches the number of table entries, and startxref gives the table's own
    // offset, so a reader can find every object.
    pdf += QStringLiteral("trailer\n<< /Size %1 /Root 1 0 R >>\nstartxref\n%2\n%%EOF\n")
               .arg(objects.size() + 1)
               .arg(xref)
               .toLatin1();
    return pdf;
}

// The viewer page over a scripted device; what it hands the host (print, open) is kept as
// "method path".
struct ViewerPage {
    std::unique_ptr<RemoteDocumentViewerScreen> screen;
    QTemporaryDir folders;
    // The channel name contains this page's address, so pages alive at the same time never share a
    // channel.
    channel::MethodChannel host{QStringLiteral("test.pelmar/viewer-%1").arg(quintptr(this))};
    channel::HandlerRegistration registration;
    QStringList handed;

    ViewerPage(ScriptedDevice& device, const QString& name, std::function<void()> onDownload = {}) {
        // Every host call is recorded as "method arguments" and succeeds, so print and
        // open-externally can be checked without another application.
        registration = host.setHostHandler([this](const channel::MethodCall& call) {
            handed.append(call.method + u' ' + call.arguments.toString());
            return channel::MethodReply::success();
        });
        RemoteDocumentViewerScreen::Options options;
        options.actions = DocumentExternalActions(host);
        options.supportFolder = folders.filePath("support");
        options.temporaryFolder = folders.filePath("tmp");
        // Only the temporary folder is created here; the support folder is left for the viewer.
        QDir().mkpath(options.temporaryFolder);
        screen = std::make_unique<RemoteDocumentViewerScreen>(device.peer(), "device-b", "root-1", entryNamed(name),
                                                              true, true, std::move(onDownload), options);
        screen->resize(900, 1000);
        screen->show();
    }
};

// A four-page PDF in a viewer page, page 1 painted.
void openFourPages(ScriptedDevice& device, std::unique_ptr<ViewerPage>& page) {
    device.bytes = pdfWithPages(4);
    device.probe = metadataOf(DocumentPreviewKind::pdf, device.bytes.size());
    page = std::make_unique<ViewerPage>(device, "four.pdf");
    RemoteDocumentViewerScreen* viewer = page->screen.get();
    // Ready means the engine has opened the PDF and page 1 has a rendered image. The ASSERT inside
    // a void helper is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(waitUntil([&] { return viewer->pdfReady() && !viewer->pageView()->image().isNull(); }));
}

TEST(DocumentRangeSourceTest, ClipsCachesAndClosesOnce) {
    ScriptedDevice device;
    // Bytes cycle through a to z, so a wrong offset shows up in the copied contents.
    device.bytes = QByteArray(1000, 'x');
    for (int i = 0; i < 1000; ++i) {
        device.bytes[i] = char('a' + i % 26);
    }
    DocumentRangeSource source(device.peer(), "device-b", "root-1", entryNamed("a.pdf"), "document-1-1", 1000);
    QByteArray buffer(2000, '\0');
    // Runs one read to its end into the shared buffer. bufferSize limits the span the source may
    // fill.
    const auto read = [&](qint64 position, qint64 length, qint64 bufferSize = 2000) {
        return run(source.read(std::span<char>(buffer.data(), size_t(bufferSize)), position, length));
    };
    // Trace: reads at the end, at a negative position or of zero length return 0 and send no
    // request. 990+1000 is clipped to 10 and asked as #0. The same range again comes from the
    // cache. 990:5 is a different range, so it is asked again (#1). 0:100 into 40 bytes asks for
    // all 100 but copies 40.
    const struct {
        const char* name;
        qint64 position, length, bufferSize;
        qint64 returned;
        QStringList asked;
    } cases[] = {
        {"at the end", 1000, 10, 2000, 0, {}},
        {"negative position", -1, 10, 2000, 0, {}},
        {"nothing wanted", 0, 0, 2000, 0, {}},
        {"past the end is clipped", 990, 1000, 2000, 10, {"range 990:10 #0"}},
        {"the same range again is cached", 990, 1000, 2000, 10, {}},
        {"an overlapping range is its own", 990, 5, 2000, 5, {"range 990:5 #1"}},
        {"a smaller buffer takes what fits", 0, 100, 40, 40, {"range 0:100 #2"}},
    };
    for (const auto& c : cases) {
        device.log.clear();
        EXPECT_EQ(read(c.position, c.length, c.bufferSize), c.returned) << c.name;
        EXPECT_EQ(device.log, c.asked) << c.name;
    }
    // The last case's 40 bytes came from offset 0, so the buffer now starts with the device's
    // first bytes.
    EXPECT_EQ(buffer.left(10), device.bytes.left(10));
    // Whole replies are cached, including bytes the buffer could not take: 10 + 5 + 100 = 115.
    EXPECT_EQ(source.cachedBytes(), 115);

    // A reply shorter than asked is kept and given as it came, the second time from the cache.
    const QByteArray whole = device.bytes;
    // With 995 bytes on the device, 980:20 gets 15. The first time asks #3, the second is served
    // from the cache, and 115 + 15 = 130 are cached.
    device.bytes.truncate(995);
    for (int time = 0; time < 2; ++time) {
        device.log.clear();
        EXPECT_EQ(read(980, 20), 15) << time;
        EXPECT_EQ(device.log, time == 0 ? QStringList{"range 980:20 #3"} : QStringList{}) << time;
    }
    EXPECT_EQ(source.cachedBytes(), 130);
    device.bytes = whole;

    // A failed request fails the read, caches nothing, and its number stays used.
    device.failRanges = true;
    // The failed request used #4 and cached nothing, so the next request asks again and is
    // numbered #5.
    EXPECT_THROW(read(500, 10), P2pException);
    device.failRanges = false;
    device.log.clear();
    EXPECT_EQ(read(500, 10), 10);
    EXPECT_EQ(device.log, QStringList{"range 500:10 #5"});

    // Closing twice sends one close and empties the cache. After that, reads return 0 without
    // asking the device.
    run(source.close());
    run(source.close());
    EXPECT_EQ(device.log.count("close"), 1);
    EXPECT_EQ(source.cachedBytes(), 0);
    device.log.clear();
    EXPECT_EQ(read(0, 10), 0);
    EXPECT_TRUE(device.log.isEmpty());
}

TEST(DocumentRangeSourceTest, ConcurrentMissesAskDistinctlyAndTheCacheDropsTheFirstFetched) {
    const qint64 block = 524'288;
    // 70 blocks of 512 KiB, that is 35 MiB, which is more than the cache may hold.
    const qint64 size = 70 * block;
    ScriptedDevice device;
    device.bytes = QByteArray(size, 'p');
    device.deferRanges = true;
    DocumentRangeSource source(device.peer(), "device-b", "root-1", entryNamed("big.pdf"), "document-1-1", size);
    QByteArray first(block, '\0'), second(block, '\0');
    // Two reads of one range started together both ask, with their own numbers.
    auto one = source.read(std::span<char>(first.data(), size_t(block)), 0, block);
    auto two = source.read(std::span<char>(second.data(), size_t(block)), 0, block);
    EXPECT_EQ(run(std::move(one)), block);
    EXPECT_EQ(run(std::move(two)), block);
    EXPECT_EQ(device.ranges(), (QStringList{"range 0:524288 #0", "range 0:524288 #1"}));
    EXPECT_EQ(source.cachedBytes(), block);
    // 64 blocks fill 32 MiB; the 65th drops the earliest.
    for (qint64 i = 1; i <= 64; ++i) {
        run(source.read(std::span<char>(first.data(), size_t(block)), i * block, block));
    }
    EXPECT_LE(source.cachedBytes(), DocumentRangeSource::kCacheLimit);
    EXPECT_EQ(source.cachedBytes(), 64 * block);
    // Sequences: #0 and #1 for block 0, then #2 to #65 for blocks 1 to 64. Block 64 is served from
    // the cache, and block 0 was dropped, so it is asked again as #66.
    device.log.clear();
    run(source.read(std::span<char>(first.data(), size_t(block)), 64 * block, block));
    run(source.read(std::span<char>(first.data(), size_t(block)), 0, block));
    EXPECT_EQ(device.ranges(), QStringList{"range 0:524288 #66"});
}

TEST(PdfDocumentEngineTest, PagesRenderTurnSearchAndFailWhenTheReadsClose) {
    const QByteArray pdf = pdfWithPages(7);
    qint64 reads = 0;
    PdfDocumentEngine engine(
        [&](std::span<char> buffer, qint64 position, qint64 length) -> QCoro::Task<qint64> {
            ++reads;
            const QByteArray part = pdf.mid(position, std::min<qint64>(length, qint64(buffer.size())));
            std::memcpy(buffer.data(), part.constData(), size_t(part.size()));
            co_return part.size();
        },
        pdf.size());
    const PdfDocumentEngine::OpenResult opened = settle(engine.open());
    ASSERT_EQ(opened.state, PdfDocumentEngine::OpenState::opened) << opened.error.toStdString();
    EXPECT_EQ(opened.pageCount, 7);
    EXPECT_GT(reads, 0);

    QImage upright;
    // Renders page 0 at each quarter turn. Odd turns are landscape and even turns upright.
    for (int turns = 0; turns < 4; ++turns) {
        const PdfDocumentEngine::PageImage page = settle(engine.render(0, 300, turns));
        ASSERT_FALSE(page.image.isNull()) << turns;
        const bool tall = page.image.height() > page.image.width();
        EXPECT_EQ(tall, turns % 2 == 0) << turns;
        if (turns == 0) {
            upright = page.image;
        }
    }
    // Four turns render the same image as none, so turns are taken modulo 4.
    EXPECT_EQ(settle(engine.render(0, 300, 4)).image, upright);

    // Search ignores case: "NEEDLE" matches "needle" on zero-based pages 2 and 5, and every match
    // carries at least one box.
    const PdfDocumentEngine::SearchProgress found = settle(engine.search("NEEDLE", {}));
    EXPECT_TRUE(found.finished);
    EXPECT_EQ(found.searchedPages, 7);
    QList<int> pages;
    for (const PdfDocumentEngine::Match& match : found.matches) {
        pages.append(match.page);
        EXPECT_FALSE(match.boxes.isEmpty());
    }
    EXPECT_EQ(pages, (QList<int>{2, 5}));
    // The generated PDF has no bookmarks, so its outline is empty.
    EXPECT_TRUE(settle(engine.outline()).isEmpty());

    // Once the reads close, what still needs bytes fails instead of waiting.
    engine.closeReads();
    // A second engine has its reads closed before it opens. Opening then fails at once instead of
    // waiting for bytes.
    PdfDocumentEngine again(
        [](std::span<char>, qint64, qint64) -> QCoro::Task<qint64> { co_return 0; }, pdf.size());
    again.closeReads();
    EXPECT_EQ(settle(again.open()).state, PdfDocumentEngine::OpenState::failed);
}

TEST(PdfDocumentEngineTest, BoxesFollowThePageAsItTurns) {
    const QSizeF page(100, 200);
    const QRectF box(10, 20, 30, 40);
    // Each box is scaled by 2 (page 100x200 into image 200x400) to (20,40,60,80), then turned with
    // the page. After one turn, x = 400 - 40 - 80 = 280 and y = 20, and width and height swap.
    const struct {
        int turns;
        QSize image;
        QRectF expected;
    } cases[] = {
        {0, {200, 400}, {20, 40, 60, 80}},
        {1, {400, 200}, {400 - 40 - 80, 20, 80, 60}},
        {2, {200, 400}, {200 - 20 - 60, 400 - 40 - 80, 60, 80}},
        {3, {400, 200}, {40, 200 - 20 - 60, 80, 60}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pdfBoxInImage(box, page, c.image, c.turns), c.expected) << c.turns;
    }
}

TEST(RemoteDocumentViewerTest, OpeningFailuresShowTheirTextsAndTheOriginalActions) {
    // Each way of failing to open ends in the error state with its own text. Without a reason, the
    // generic text is shown. A "ready" state without a PDF size counts as a failed conversion. A
    // failed state shows the converter's text.
    const struct {
        const char* name;
        RemoteDocumentMetadata probe;
        QList<DocumentConversionStatus> statuses;
        QString error;
    } cases[] = {
        {"unsupported without a reason",
         [] {
             RemoteDocumentMetadata m = metadataOf(DocumentPreviewKind::pdf, 10);
             m.previewSupported = false;
             return m;
         }(),
         {},
         "Document preview is unavailable."},
        {"unsupported with a reason",
         [] {
             RemoteDocumentMetadata m = metadataOf(DocumentPreviewKind::convertedPdf, 0, "docx");
             m.previewSupported = false;
             m.failureReason = "LibreOffice is not installed.";
             return m;
         }(),
         {},
         "LibreOffice is not installed."},
        {"ready without a size", metadataOf(DocumentPreviewKind::convertedPdf, 0, "docx"),
         {{"ready", 1, std::nullopt, std::nullopt}}, "Document conversion failed."},
        {"failed with the converter's text", metadataOf(DocumentPreviewKind::convertedPdf, 0, "docx"),
         {{"running", 0.2, {}, {}}, {"failed", 0.2, {}, QString("The converter stopped.")}},
         "The converter stopped."},
    };
    for (const auto& c : cases) {
        ScriptedDevice device;
        device.probe = c.probe;
        device.statuses = c.statuses;
        bool downloaded = false;
        // The download callback records that the original's download button reached it.
        ViewerPage page(device, "a.docx", [&] { downloaded = true; });
        RemoteDocumentViewerScreen* viewer = page.screen.get();
        ASSERT_TRUE(waitUntil([&] { return !viewer->loading(); })) << c.name;
        EXPECT_EQ(viewer->bodyState(), RemoteDocumentViewerScreen::BodyState::error) << c.name;
        EXPECT_EQ(viewer->error().value_or(""), c.error) << c.name;
        EXPECT_FALSE(viewer->button("retryButton")->isHidden()) << c.name;
        EXPECT_FALSE(viewer->button("openExternallyButton")->isHidden()) << c.name;
        viewer->button("downloadOriginalButton")->click();
        EXPECT_TRUE(downloaded) << c.name;
        // Each failure happens before any byte is read: no range request is sent and no range
        // source exists.
        EXPECT_TRUE(device.ranges().isEmpty()) << c.name;
        EXPECT_FALSE(viewer->rangeSource()) << c.name;
    }
}

TEST(RemoteDocumentViewerTest, AConversionPollsShowsProgressAndCancelEndsIt) {
    ScriptedDevice device;
    device.probe = metadataOf(DocumentPreviewKind::convertedPdf, 0, "rtf");
    // Start takes the running 0.25 state. Every poll after it reports 0.5, which is the progress
    // expected once two polls have been made.
    device.statuses = {{"running", 0.25, {}, {}}};
    ViewerPage page(device, "report.rtf");
    RemoteDocumentViewerScreen* viewer = page.screen.get();
    bool closed = false;
    // Cancelling leaves the viewer through backRequested, so the test waits for that signal.
    QObject::connect(viewer, &DesktopPageScaffold::backRequested, [&] { closed = true; });
    ASSERT_TRUE(waitUntil([&] { return device.log.count("status") >= 2; }));
    EXPECT_TRUE(viewer->jobId().startsWith("doc-job-"));
    EXPECT_EQ(viewer->bodyState(), RemoteDocumentViewerScreen::BodyState::loading);
    EXPECT_DOUBLE_EQ(viewer->conversionProgress(), 0.5);
    EXPECT_EQ(viewer->findChild<L10nText*>("conversionText")->sourceText(), "Preparing document preview");
    // Print has nothing to copy while the conversion runs.
    EXPECT_FALSE(viewer->action("printAction")->isEnabled());
    viewer->button("cancelConversion")->click();
    ASSERT_TRUE(waitUntil([&] { return closed; }));
    EXPECT_EQ(device.log.count("cancel"), 1);

    // Leaving in the middle of a conversion ends it on the serving device too.
    ScriptedDevice left;
    left.probe = metadataOf(DocumentPreviewKind::convertedPdf, 0, "rtf");
    {
        ViewerPage leaving(left, "report.rtf");
        ASSERT_TRUE(waitUntil([&] { return left.log.contains("start"); }));
    }
    ASSERT_TRUE(waitUntil([&] { return left.log.contains("cancel"); }));
    EXPECT_FALSE(left.log.contains("close"));  // no range source existed
}

TEST(RemoteDocumentViewerTest, PagesOfAPdfTurnAndSearchInTheView) {
    ScriptedDevice device;
    std::unique_ptr<ViewerPage> page;
    ASSERT_NO_FATAL_FAILURE(openFourPages(device, page));
    RemoteDocumentViewerScreen* viewer = page->screen.get();
    EXPECT_EQ(viewer->findChild<L10nText*>("pageText")->sourceText(), "1 / 4");
    // The viewer's page numbers start at 1. Previous is disabled on page 1, and Next is disabled
    // on page 4 after three clicks.
    EXPECT_FALSE(viewer->button("previousPage")->isEnabled());
    for (int i = 0; i < 3; ++i) {
        viewer->button("nextPage")->click();
    }
    EXPECT_EQ(viewer->currentPage(), 4);
    EXPECT_FALSE(viewer->button("nextPage")->isEnabled());
    EXPECT_TRUE(viewer->action("printAction")->isEnabled());

    // "needle" is only on page 3 of four, so there is one match and the view jumps there. Its
    // boxes are drawn asynchronously.
    run(viewer->search("needle"));
    EXPECT_EQ(viewer->matchText(), "1 / 1");
    EXPECT_EQ(viewer->currentPage(), 3);
    ASSERT_TRUE(waitUntil([&] { return !viewer->pageView()->currentBoxes().isEmpty(); }));
    run(viewer->search("absent words"));
    EXPECT_EQ(viewer->matchText(), "No matches");

    const QStringList information = [&] {
        QStringList rows;
        for (const auto& [label, value] : viewer->informationRows()) {
            rows.append(label + "=" + value);
        }
        return rows;
    }();
    // The version row shows the first 16 characters of the 20-character version, and the size row
    // uses formatBytes.
    EXPECT_EQ(information, (QStringList{"Name=four.pdf", "Format=PDF",
                                        "Size=" + RemoteDocumentViewerScreen::formatBytes(device.bytes.size()),
                                        "Pages=4", "Version=0123456789abcdef", "Preview=PDF"}));
    // The sheet list of a file without bookmarks says so.
    QWidget* sheets = viewer->showOutlineSheet(true);
    ASSERT_TRUE(waitUntil([&] { return sheets->property("loaded").toBool(); }));
    EXPECT_EQ(sheets->findChild<L10nText*>("outlineEmpty")->sourceText(),
              "The converter did not expose sheet bookmarks for this file.");
    EXPECT_TRUE(sheets->findChild<L10nText*>("outlineEmpty")->isVisibleTo(sheets));
}

TEST(RemoteDocumentViewerTest, TheSheetListShowsTopLevelBookmarksAndTheOutlineAllOfThem) {
    const struct {
        const char* name;
        QByteArray pdf;
        QStringList sheets;   // as listed, the page each goes to after "@"
        QStringList outline;  // with each node's depth
        bool emptyText;
    } cases[] = {
        {"with bookmarks", pdfWithSheetBookmarks(), {"Sheet1@1", "Sheet2@3"},
         {"Sheet1/0", "Totals/1", "Sheet2/0"}, false},
        {"without bookmarks", pdfWithPages(3), {}, {}, true},
    };
    for (const auto& c : cases) {
        ScriptedDevice device;
        device.bytes = c.pdf;
        // The workbook is converted first; the PDF's size comes with "ready".
        device.probe = metadataOf(DocumentPreviewKind::convertedPdf, 0, "xlsx");
        // The "ready" state carries the converted PDF's size, which bounds every read of the
        // preview.
        device.statuses = {{"ready", 1, qint64(c.pdf.size()), std::nullopt}};
        ViewerPage page(device, "book.xlsx");
        RemoteDocumentViewerScreen* viewer = page.screen.get();
        // The viewer's notice is printed on failure to show why the PDF did not open.
        ASSERT_TRUE(waitUntil([&] { return viewer->pdfReady(); })) << c.name << viewer->notice().toStdString();
        EXPECT_EQ(viewer->pageCount(), 3) << c.name;
        ASSERT_FALSE(viewer->action("sheetsAction")->isHidden()) << c.name;
        EXPECT_TRUE(viewer->action("sheetsAction")->isEnabled()) << c.name;

        QWidget* sheets = viewer->showOutlineSheet(true);
        ASSERT_TRUE(waitUntil([&] { return sheets->property("loaded").toBool(); })) << c.name;
        auto* list = sheets->findChild<QListWidget*>("outlineList");
        QStringList listed;
        for (int i = 0; i < list->count(); ++i) {
            // The sheet list shows top-level bookmarks only. UserRole holds a zero-based page,
            // shown here as 1-based.
            listed.append(list->item(i)->text() + "@" + QString::number(list->item(i)->data(Qt::UserRole).toInt() + 1));
        }
        EXPECT_EQ(listed, c.sheets) << c.name;
        EXPECT_EQ(sheets->findChild<L10nText*>("outlineEmpty")->isVisibleTo(sheets), c.emptyText) << c.name;

        QWidget* outline = viewer->showOutlineSheet(false);
        ASSERT_TRUE(waitUntil([&] { return outline->property("loaded").toBool(); })) << c.name;
        auto* nodes = outline->findChild<QListWidget*>("outlineList");
        QStringList shown;
        for (int i = 0; i < nodes->count(); ++i) {
            // The outline lists every node, with its depth in UserRole + 1.
            shown.append(nodes->item(i)->text() + "/" + QString::number(nodes->item(i)->data(Qt::UserRole + 1).toInt()));
        }
        EXPECT_EQ(shown, c.outline) << c.name;
        // An empty outline is an empty sheet, without the sheet list's text.
        EXPECT_FALSE(outline->findChild<L10nText*>("outlineEmpty")->isVisibleTo(outline)) << c.name;
        delete outline;

        // Choosing a sheet closes the list and goes to its page.
        if (list->count() > 1) {
            QPointer<QWidget> open(sheets);
            emit list->itemClicked(list->item(1));
            EXPECT_EQ(viewer->currentPage(), 3) << c.name;
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            EXPECT_TRUE(!open || !open->isVisible()) << c.name;
        } else {
            delete sheets;
        }
    }
}

TEST(RemoteDocumentViewerTest, PageOneWithItsSearchBoxesUnderXvfb) {
    ScriptedDevice device;
    std::unique_ptr<ViewerPage> page;
    ASSERT_NO_FATAL_FAILURE(openFourPages(device, page));
    RemoteDocumentViewerScreen* viewer = page->screen.get();
    run(viewer->search("Heading 1"));
    EXPECT_EQ(viewer->matchText(), "1 / 1");
    EXPECT_EQ(viewer->currentPage(), 1);
    ASSERT_TRUE(waitUntil([&] { return !viewer->pageView()->currentBoxes().isEmpty(); }));

    viewer->resize(900, 800);  // within the display's 900 rows
    const QImage shot = testing::captureFromScreen(viewer);
    ASSERT_FALSE(shot.isNull());
    testing::saveArtifact(shot, "remote-document-page-1-search.png");
    EXPECT_TRUE(testing::looksDrawn(shot));
    // The current match's frame is on the screen where its box is: orange at its left edge.
    const QRectF box = viewer->pageView()->currentBoxes().first();
    // Maps the left middle of the current box from the page view into viewer coordinates. These
    // are the coordinates the capture's pixels are compared in.
    const QPoint edge = viewer->pageView()->mapTo(viewer, QPoint(qRound(box.left()), qRound(box.center().y())));
    bool framed = false;
    // Searches a 7x7 area around that point for an orange pixel (red above 190, green between 80
    // and 160, blue below 60), stopping at the first one found.
    for (int dx = -3; dx <= 3 && !framed; ++dx) {
        for (int dy = -3; dy <= 3 && !framed; ++dy) {
            const QColor pixel = shot.pixelColor(edge + QPoint(dx, dy));
            framed = pixel.red() > 190 && pixel.green() > 80 && pixel.green() < 160 && pixel.blue() < 60;
        }
    }
    EXPECT_TRUE(framed) << edge.x() << "," << edge.y();
}

TEST(RemoteDocumentViewerTest, PrintCopiesThroughTheRangesAndRefusesAShortCopy) {
    // One MiB plus one byte takes three 512 KiB requests, the last for a single byte. The trailing
    // spaces in the expected reads keep "range 1048576:1 " from matching a longer length.
    const qint64 size = 1024 * 1024 + 1;
    const struct {
        const char* name;
        qint64 served;  // bytes the device really has
        QString notice;
        QStringList reads;
    } cases[] = {
        {"whole", size, "", {"range 0:524288 ", "range 524288:524288 ", "range 1048576:1 "}},
        // The second reply ends short; the copy asks for the rest, gets nothing and stops.
        {"short", size - 100, "The temporary print copy is incomplete.",
         {"range 0:524288 ", "range 524288:524288 ", "range 1048477:100 "}},
    };
    for (const auto& c : cases) {
        ScriptedDevice device;
        device.bytes = QByteArray(c.served, 'q');
        device.probe = metadataOf(DocumentPreviewKind::pdf, size);
        ViewerPage page(device, "big.pdf");
        RemoteDocumentViewerScreen* viewer = page.screen.get();
        ASSERT_TRUE(waitUntil([&] { return viewer->rangeSource() && !viewer->loading(); })) << c.name;
        // The page engine finds no PDF in these bytes; whatever it asked for stays out of the count.
        ASSERT_TRUE(waitUntil([&] { return !viewer->notice().isEmpty(); })) << c.name;
        // When the copy is whole, the engine's notice is left as it was and one call is handed to
        // the host. When it is short, the notice is replaced and nothing is handed over.
        run(viewer->print());
        EXPECT_EQ(viewer->notice(), c.notice.isEmpty() ? "The PDF could not be read." : c.notice) << c.name;
        EXPECT_EQ(page.handed.size(), c.notice.isEmpty() ? 1 : 0) << c.name;
        for (const QString& asked : c.reads) {
            EXPECT_FALSE(device.ranges().filter(asked).isEmpty())
                << c.name << " " << asked.toStdString() << " in " << device.ranges().join(", ").toStdString();
        }
        // The print folder exists in both cases and is readable by its owner only.
        ASSERT_TRUE(viewer->printFolder()) << c.name;
        struct stat folderStat {};
        ASSERT_EQ(::stat(QFile::encodeName(*viewer->printFolder()).constData(), &folderStat), 0);
        EXPECT_EQ(folderStat.st_mode & 0777, 0700u) << c.name;
        if (c.notice.isEmpty()) {
            QFile copy(*viewer->printFolder() + "/preview.pdf");
            ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
            EXPECT_EQ(copy.readAll(), device.bytes) << c.name;
        }
        const QString folder = *viewer->printFolder();
        // Destroying the screen removes the print folder and closes the range source exactly once.
        page.screen.reset();
        EXPECT_FALSE(QFileInfo::exists(folder)) << c.name;
        ASSERT_TRUE(waitUntil([&] { return device.log.count("close") == 1; })) << c.name;
    }
}

TEST(RemoteDocumentViewerTest, TextPreviewFiltersLinesInAnyCase) {
    ScriptedDevice device;
    device.probe = metadataOf(DocumentPreviewKind::text, 40, "csv");
    device.probe.textPreview = "id,state\n1,ok\n2,Error here\n3,ERROR\n4,fine";
    ViewerPage page(device, "notes.csv");
    RemoteDocumentViewerScreen* viewer = page.screen.get();
    ASSERT_TRUE(waitUntil([&] { return !viewer->loading(); }));
    EXPECT_EQ(viewer->bodyState(), RemoteDocumentViewerScreen::BodyState::text);
    EXPECT_EQ(viewer->visibleTextLines().size(), 5);
    // The filter keeps lines containing the text in any case and applies as soon as the text is
    // set.
    viewer->findChild<QLineEdit*>("textFilter")->setText("ERROR");
    EXPECT_EQ(viewer->visibleTextLines(), (QStringList{"2,Error here", "3,ERROR"}));
    EXPECT_TRUE(viewer->action("searchAction")->isHidden());
    EXPECT_TRUE(device.ranges().isEmpty());
    page.screen.reset();
    // A text preview reads no ranges, so no range source exists and no close is sent.
    EXPECT_FALSE(device.log.contains("close"));
}

TEST(RemoteDocumentViewerTest, NamesFormatsAndWhatIsHandedToAnotherApplication) {
    const struct {
        qint64 bytes;
        const char* shown;
    } sizes[] = {{1023, "1023 B"}, {1024, "1.0 KB"}, {1048575, "1024.0 KB"}, {1048576, "1.0 MB"},
                 {1073741823, "1024.0 MB"}, {1073741824, "1.0 GB"}};
    for (const auto& c : sizes) {
        EXPECT_EQ(RemoteDocumentViewerScreen::formatBytes(c.bytes), c.shown) << c.bytes;
    }
    const struct {
        QString name;
        QString staged;
    } names[] = {{"report:draft?.docx", "report_draft_.docx"}, {"a<b>|c*\"d\".txt", "a_b__c__d_.txt"},
                 {"..", "_"}, {".", "_"}, {"", "_"}, {QString("tab\there"), "tab_here"}, {"../x.pdf", ".._x.pdf"}};
    for (const auto& c : names) {
        EXPECT_EQ(RemoteDocumentViewerScreen::stagedFileName(c.name), c.staged) << c.name.toStdString();
    }
    const struct {
        const char* name;
        QByteArray head;
        bool refused;
    } kinds[] = {{"run.desktop", "[Des", true}, {"x.SH", "echo", true}, {"report.pdf", "%PDF", false},
                 {"notes.txt", "#!/b", true}, {"tool", "\x7f" "ELF", true}, {"a.docx", "PK\x03\x04", false}};
    for (const auto& c : kinds) {
        EXPECT_EQ(!RemoteDocumentViewerScreen::refusalToOpen(c.name, c.head).isEmpty(), c.refused) << c.name;
    }
}

}  // namespace
}  // namespace pelmar

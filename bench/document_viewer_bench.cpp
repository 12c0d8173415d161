// The document viewer reading another device's PDF over a real WebRTC data channel in one process on
// loopback. The PDF is made here: 200 pages, each with a picture of noise so that the file is about
// 40 MB. Device A's viewer opens it (probe, range source, the page engine on its worker thread): the
// time to page 1 painted and the bytes its ranges fetched for it, the time to page 150 painted after
// that, and the print copy's MB/s. Beside them, the same engine on the same file read from disk, and
// the same copy made from disk. Prints figures; run by hand.
#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QPdfWriter>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <cstdio>
#include <cstring>
#include <memory>

#include <QCoroTask>

#include "files/desktop_p2p_file_provider.h"
#include "media/desktop_media_pipeline.h"
#include "support/peer_pair.h"
#include "support/served_folder.h"
#include "viewers/document_range_source.h"
#include "viewers/pdf_document_engine.h"
#include "viewers/remote_document_viewer_screen.h"

namespace {

using namespace pelmar;
using bench::run;

constexpr int kPages = 200;
constexpr int kPageWidth = 900;  // pixels a page is painted at

// 200 A4 pages, each with its number and a 430 x 430 picture of noise (about 0.2 MB in the file).
void writeLargePdf(const QString& path) {
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    QPdfWriter writer(&file);
    writer.setPageSize(QPageSize(QPageSize::A4));
    writer.setResolution(150);
    QPainter painter(&writer);
    QImage noise(430, 430, QImage::Format_RGB32);
    for (int page = 1; page <= kPages; ++page) {
        if (page > 1) {
            writer.newPage();
        }
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(noise.bits()),
                                             noise.sizeInBytes() / 4);
        painter.drawText(QPointF(100, 100), QStringLiteral("Page %1").arg(page));
        painter.drawImage(QRectF(100, 200, 1000, 1000), noise);
    }
    painter.end();
}

// Waits (running the event loop, which serves the engine's reads) for a future.
template <typename T>
std::optional<T> settle(QFuture<T> future) {
    if (!QTest::qWaitFor([&] { return future.isFinished(); }, 300'000)) {
        return std::nullopt;
    }
    return future.result();
}

struct Figures {
    double firstPageSeconds = 0;
    qint64 firstPageBytes = 0;
    double laterPageSeconds = 0;
    qint64 laterPageBytes = 0;
};

void print(const char* what, const Figures& figures, qint64 fileBytes) {
    std::printf("%-30s  page 1 %6.3f s, %9lld bytes read (%5.2f%% of the file); page 150 %6.3f s, %9lld more\n",
                what, figures.firstPageSeconds, static_cast<long long>(figures.firstPageBytes),
                100.0 * double(figures.firstPageBytes) / double(fileBytes), figures.laterPageSeconds,
                static_cast<long long>(figures.laterPageBytes));
}

// The page engine alone on the file from disk: open, page 1, then page 150.
std::optional<Figures> fromDisk(const QString& path) {
    auto file = std::make_shared<QFile>(path);
    file->open(QIODevice::ReadOnly);
    auto bytesRead = std::make_shared<qint64>(0);
    QElapsedTimer clock;
    clock.start();
    PdfDocumentEngine engine(
        [file, bytesRead](std::span<char> buffer, qint64 position, qint64 length) -> QCoro::Task<qint64> {
            file->seek(position);
            const qint64 count = file->read(buffer.data(), std::min<qint64>(length, qint64(buffer.size())));
            *bytesRead += std::max<qint64>(count, 0);
            co_return count;
        },
        file->size());
    const auto opened = settle(engine.open());
    if (!opened || opened->state != PdfDocumentEngine::OpenState::opened || opened->pageCount != kPages) {
        return std::nullopt;
    }
    const auto first = settle(engine.render(0, kPageWidth, 0));
    Figures figures;
    figures.firstPageSeconds = clock.nsecsElapsed() / 1e9;
    figures.firstPageBytes = *bytesRead;
    clock.restart();
    const auto later = settle(engine.render(149, kPageWidth, 0));
    figures.laterPageSeconds = clock.nsecsElapsed() / 1e9;
    figures.laterPageBytes = *bytesRead - figures.firstPageBytes;
    if (!first || first->image.isNull() || !later || later->image.isNull()) {
        return std::nullopt;
    }
    return figures;
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    QTemporaryDir support;
    QTemporaryDir shared;
    QTemporaryDir work;
    const QString folder = shared.filePath("Docs");
    QDir().mkpath(folder);
    writeLargePdf(folder + "/large.pdf");
    const qint64 fileBytes = QFileInfo(folder + "/large.pdf").size();
    std::printf("a PDF of %d pages, %.1f MB\n", kPages, double(fileBytes) / 1e6);

    QString root;
    const auto bridge = bench::scannedBridge(support.path(), folder, root);
    const auto serving = bench::servingDevice(support.path(), bridge);
    bench::ServicePair services(serving->provider.get());
    if (!services.connect(root)) {
        std::printf("could not connect the data channel\n");
        return 1;
    }
    services.atB->canDownload = true;
    services.atB->canPrint = true;
    services.atB->sameAccount = true;
    LinkSessionSource sessions = services.sessionsToB();
    sessions.openSession = [toB = services.toB](QString, std::optional<QString>) -> LinkSessionPointer {
        return toB;
    };
    services.a.requests()->useSessionSource(sessions);
    RemoteEntry entry;
    for (const RemoteEntry& e : bridge->listRemoteEntries(root, "", false, std::nullopt)) {
        entry = e;
    }

    // Every byte the viewer's ranges bring, counted on the way in.
    RemoteDocumentPeer peer = RemoteDocumentPeer::of(services.a.files);
    auto fetched = std::make_shared<qint64>(0);
    peer.range = [inner = peer.range, fetched](RemoteEntry e, qint64 length, qint64 offset, QString device,
                                               QString rootId, qint64 sequence,
                                               QString session) -> QCoro::Task<MediaRangeResponse> {
        auto asking = inner(std::move(e), length, offset, std::move(device), std::move(rootId), sequence,
                            std::move(session));
        MediaRangeResponse reply = co_await std::move(asking);
        *fetched += reply.bytes.size();
        co_return reply;
    };
    channel::MethodChannel host(QStringLiteral("bench.pelmar/document-viewer"));
    QString printed;
    const channel::HandlerRegistration registration = host.setHostHandler([&](const channel::MethodCall& call) {
        printed = call.arguments.toString();
        return channel::MethodReply::success();
    });
    RemoteDocumentViewerScreen::Options options;
    options.actions = DocumentExternalActions(host);
    options.supportFolder = work.filePath("support");
    options.temporaryFolder = work.path();

    QElapsedTimer clock;
    clock.start();
    RemoteDocumentViewerScreen viewer(peer, "windows-b", root, entry, true, true, {}, options);
    viewer.resize(1000, 1200);
    viewer.show();
    const auto painted = [&](int page) {
        return viewer.pdfReady() && viewer.currentPage() == page && !viewer.pageView()->image().isNull();
    };
    if (!QTest::qWaitFor([&] { return painted(1) || viewer.error(); }, 300'000) || !painted(1)) {
        std::printf("page 1 was not painted: %s\n", qPrintable(viewer.error().value_or(viewer.notice())));
        return 1;
    }
    Figures remote;
    remote.firstPageSeconds = clock.nsecsElapsed() / 1e9;
    remote.firstPageBytes = *fetched;
    // What the engine's reads took, repeated blocks included, as the reference below counts them.
    const qint64 servedForFirstPage = viewer.engine()->bytesServed();
    clock.restart();
    const QImage firstImage = viewer.pageView()->image();
    viewer.goToPage(150);
    if (!QTest::qWaitFor([&] { return painted(150) && viewer.pageView()->image() != firstImage; }, 300'000)) {
        std::printf("page 150 was not painted\n");
        return 1;
    }
    remote.laterPageSeconds = clock.nsecsElapsed() / 1e9;
    remote.laterPageBytes = *fetched - remote.firstPageBytes;

    clock.restart();
    run(bench::unit(viewer.print()));
    const double printSeconds = clock.nsecsElapsed() / 1e9;
    if (printed.isEmpty() || QFileInfo(printed).size() != fileBytes) {
        std::printf("the print copy did not arrive whole: %s\n", qPrintable(viewer.notice()));
        return 1;
    }

    const std::optional<Figures> local = fromDisk(folder + "/large.pdf");
    if (!local) {
        std::printf("the engine could not page the file from disk\n");
        return 1;
    }
    // The print copy's reference: the same 512 KiB steps read from disk and written to a file.
    clock.restart();
    {
        QFile in(folder + "/large.pdf");
        QFile out(work.filePath("copy.pdf"));
        in.open(QIODevice::ReadOnly);
        out.open(QIODevice::WriteOnly);
        QByteArray buffer(524'288, Qt::Uninitialized);
        for (qint64 count; (count = in.read(buffer.data(), buffer.size())) > 0;) {
            out.write(buffer.constData(), count);
        }
    }
    const double diskCopySeconds = clock.nsecsElapsed() / 1e9;

    print("another device, loopback", remote, fileBytes);
    print("the same engine, from disk", *local, fileBytes);
    std::printf("%-30s  (over the ranges the engine read %lld bytes for page 1 as well: its repeated\n"
                "%-30s   reads came from the range source's cache; from disk each read counts)\n",
                "", static_cast<long long>(servedForFirstPage), "");
    std::printf("%-30s  %7.1f MB/s  (%.2f s)\n", "print copy, another device", double(fileBytes) / 1e6 / printSeconds,
                printSeconds);
    std::printf("%-30s  %7.1f MB/s  (%.2f s)\n", "the same copy, from disk", double(fileBytes) / 1e6 / diskCopySeconds,
                diskCopySeconds);
    std::printf("goals: page 1 under 2 s (%s), under a tenth of the file read (%s)\n",
                remote.firstPageSeconds < 2 ? "met" : "missed",
                remote.firstPageBytes * 10 < fileBytes ? "met" : "missed");
    return 0;
}

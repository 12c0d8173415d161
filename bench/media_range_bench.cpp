// Byte ranges over a real WebRTC data channel in one process on loopback: one device reads a 64 MiB
// file of another in sequential 1 MiB ranges with four in flight, through both peer services, the
// file provider and the sync core. Printed beside it: a plain download of the same file over the same
// link (sealed chunks), and the link carrying the same bytes as plain 24,576-byte frames one way, the
// ceiling that any transfer over it has. Prints MB/s; run by hand.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <cstdio>
#include <deque>
#include <memory>
#include <optional>

#include <QCoroTask>

#include "files/desktop_p2p_file_provider.h"
#include "peer/e2ee_key_manager.h"
#include "peer/p2p_data_channel_service.h"
#include "peer/peer_link.h"
#include "api/pelmar_api_client.h"
#include "support/peer_pair.h"
#include "support/served_folder.h"
#include "test_support/memory_secret_store.h"

namespace {

using namespace pelmar;
using namespace std::chrono_literals;
using bench::run;
using bench::unit;
using testing::memorySecretStore;

// Sixty-four 1 MiB ranges make up the whole file.
constexpr qint64 kFileBytes = 64LL * 1024 * 1024;
constexpr qint64 kRangeBytes = 1'048'576;
constexpr int kInFlight = 4;

// The lambda copies the service pointer, entry and root, so the range requests it makes do not
// depend on this function's parameters. The shared helper drives the offsets and sequence numbers.
QCoro::Task<qint64> readSequentially(testing::TestPeerFiles* service, RemoteEntry entry, QString root) {
    return bench::readSequentially(kFileBytes, kRangeBytes, kInFlight,
                                   [service, entry, root](qint64 offset, qint64 sequence) {
                                       // Each call asks device "windows-b" for kRangeBytes at the
                                       // helper's offset, tagged with its sequence number.
                                       return service->media()->requestMediaRange(
                                           entry, kRangeBytes, offset, "windows-b", root, sequence, "bench");
                                   });
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir support;
    QTemporaryDir shared;
    const QString folder = shared.filePath("R");
    QDir().mkpath(folder);
    bench::writeRandomFile(folder + "/clip.bin", kFileBytes, kRangeBytes);
    QString root;
    const auto bridge = bench::scannedBridge(support.path(), folder, root);
    RemoteEntry entry;
    // The served folder holds only clip.bin. The loop keeps the last entry listed, which is that
    // file's.
    for (const RemoteEntry& e : bridge->listRemoteEntries(root, "", false, std::nullopt)) {
        entry = e;
    }
    // Serves the scanned folder as device "windows-b". The first lambda yields no value and the
    // second completes at once.
    DesktopP2pFileProvider provider(
        bridge, "windows-b", [] { return std::nullopt; }, []() -> QCoro::Task<> { co_return; });
    bench::ServicePair services(&provider);
    if (!services.connect(root)) {
        std::printf("could not connect the data channel\n");
        return 1;
    }
    testing::TestPeerFiles& a = services.a;
    testing::TestPeerFiles& b = services.b;
    const auto atB = services.atB;
    // Set on B's record of A before any request is made.
    atB->canDownload = true;
    atB->sameAccount = true;
    // Each side gets its own key manager over an in-memory secret store. The plain download below
    // seals its chunks with these.
    auto keysA = std::make_shared<E2eeKeyManager>("windows-a", memorySecretStore());
    auto keysB = std::make_shared<E2eeKeyManager>("windows-b", memorySecretStore());
    a.transfers()->useKeyManager(keysA);
    b.transfers()->useKeyManager(keysB);
    // An empty key is used if producing the public key fails.
    const QString agreementA = run(keysA->agreementPublicKey()).value_or(QString());
    const QString agreementB = run(keysB->agreementPublicKey()).value_or(QString());
    // The lookup ignores its arguments and always answers with B's agreement key, so the two sides
    // exchange keys with no server.
    a.transfers()->usePeerKeyLookup([agreementB](QString, std::optional<QString>) -> QCoro::Task<QJsonObject> {
        co_return QJsonObject{{"agreementPublicKey", agreementB}};
    });
    b.transfers()->usePeerKeyLookup([agreementA](QString, std::optional<QString>) -> QCoro::Task<QJsonObject> {
        co_return QJsonObject{{"agreementPublicKey", agreementA}};
    });
    QTemporaryDir cache;
    a.transfers()->useSupportFolder(cache.path());
    // A's requests open their sessions to B through the connected pair.
    a.requests()->useSessionSource(services.sessionsToB());
    // Opened before the clock starts, so the session setup is not part of the range figure.
    run(a.media()->openMediaSession(entry, "windows-b", root, "bench"));

    QElapsedTimer clock;
    clock.start();
    const std::optional<qint64> received = run(readSequentially(&a, entry, root));
    const double rangeSeconds = clock.nsecsElapsed() / 1e9;
    // A failed run yields no value. A short total also counts as a failure.
    if (!received || *received != kFileBytes) {
        std::printf("the ranges did not arrive whole\n");
        return 1;
    }
    // MB/s uses decimal megabytes, while the size is printed in MiB: 64 MiB is 67.1 MB.
    std::printf("%-44s  %6.1f MB/s  (%lld MiB in %.2f s)\n", "sequential 1 MiB ranges, 4 in flight",
                double(*received) / 1e6 / rangeSeconds, static_cast<long long>(kFileBytes >> 20),
                rangeSeconds);

    // The same file as a plain download over the same channel.
    clock.restart();
    const std::optional<QString> downloaded = run(a.transfers()->download(entry, "windows-b", root));
    const double downloadSeconds = clock.nsecsElapsed() / 1e9;
    // Only the downloaded file's size is checked, not its bytes.
    if (!downloaded || QFileInfo(*downloaded).size() != kFileBytes) {
        std::printf("the download did not arrive whole\n");
        return 1;
    }
    std::printf("%-44s  %6.1f MB/s  (%lld MiB in %.2f s)\n", "plain download of the same file",
                double(kFileBytes) / 1e6 / downloadSeconds, static_cast<long long>(kFileBytes >> 20),
                downloadSeconds);

    // The same bytes as plain frames one way over the same channel.
    const QString head = QStringLiteral("{\"t\":\"chunk\",\"d\":\"");
    // The head is 18 characters and the filler is 24,556, so the frame plus its closing 2
    // characters is exactly 24,576 bytes of ASCII.
    const QString frame = head + QString(24'576 - head.size() - 2, QLatin1Char('A')) + QStringLiteral("\"}");
    // 67,108,864 / 24,576 gives 2,730 whole frames, just under the file's size. The rate below
    // therefore counts only the bytes that arrived.
    const qint64 count = kFileBytes / 24'576;
    qint64 arrived = 0;
    // B's request handler is detached so the frames are counted, not parsed as requests.
    QObject::disconnect(services.pair->atB, &PeerDataChannel::textMessageReceived, b.requests(), nullptr);
    QObject::connect(services.pair->atB, &PeerDataChannel::textMessageReceived, b.requests(),
                     [&](const QString&) { ++arrived; });
    clock.restart();
    auto sendAll = [&]() -> QCoro::Task<> {
        for (qint64 i = 0; i < count; ++i) {
            // Each send is awaited before the next, so the channel's back pressure sets the pace.
            QCoro::Task<> sending = services.pair->atA->sendTextWithBackPressure(frame);
            co_await std::move(sending);
        }
    };
    run(unit(sendAll()));
    // Sending can finish before the last frames arrive, so arrivals are awaited for up to 300 s.
    if (!QTest::qWaitFor([&] { return arrived == count; }, 300000)) {
        std::printf("only %lld of %lld plain frames arrived\n", static_cast<long long>(arrived),
                    static_cast<long long>(count));
        return 1;
    }
    // The time spans from the first send to the last arrival.
    const double plainSeconds = clock.nsecsElapsed() / 1e9;
    std::printf("%-44s  %6.1f MB/s  (%lld frames of 24,576 bytes in %.2f s)\n",
                "plain frames one way, same channel", double(arrived) * 24'576 / 1e6 / plainSeconds,
                static_cast<long long>(arrived), plainSeconds);
    return 0;
}

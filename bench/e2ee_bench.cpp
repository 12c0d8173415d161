// End-to-end encryption figures: chunk encryption and decryption as a transfer runs them (24 KiB
// chunks, one fresh nonce each, the text form the frames carry), and the cost of the recovery
// verifier's Argon2id.
//
//   e2ee_bench [MiB to move, default 256]
#include <QJsonObject>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "peer/e2ee_crypto.h"
#include "peer/e2ee_key_manager.h"

using Clock = std::chrono::steady_clock;
using namespace pelmar;

namespace {

// Uses the steady clock, so wall-clock adjustments cannot skew the rates.
double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    // The default of 256 MiB gives 268,435,456 / 24,576 = 10,922 whole chunks.
    const long mebibytes = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 256;
    constexpr int kChunk = 24'576;
    const long chunks = mebibytes * 1024 * 1024 / kChunk;
    const QByteArray fileKey = E2eeKeyManager::newFileKey();
    // One random cleartext is used for every chunk. The frames still differ by offset and by their
    // fresh nonces.
    const QByteArray clear = e2ee_crypto::randomBytes(kChunk);
    const QString transfer = QStringLiteral("1765740000000000-42");

    // All frames are kept, so decryption is timed on exactly what encryption produced. Reserving
    // first keeps reallocation out of the timed loop.
    QList<QJsonObject> frames;
    frames.reserve(chunks);
    const Clock::time_point encryptStart = Clock::now();
    for (long i = 0; i < chunks; ++i) {
        // Frame i is tied to offset i * kChunk and this transfer; decryption below passes the same
        // two values. The timed cost includes the conversion to a JSON object.
        frames.append(E2eeKeyManager::encryptChunk(clear, fileKey, i * kChunk, transfer)
                          .toJson()
                          .toJsonValue()
                          .toObject());
    }
    const double encryptSeconds = secondsSince(encryptStart);

    qint64 opened = 0;
    const Clock::time_point decryptStart = Clock::now();
    for (long i = 0; i < chunks; ++i) {
        opened += E2eeKeyManager::decryptChunk(kChunk, fileKey, frames[i], i * kChunk, transfer).size();
    }
    const double decryptSeconds = secondsSince(decryptStart);
    // Every chunk must come back at full size. Otherwise the run exits 1 before any rate is
    // printed.
    if (opened != chunks * kChunk) {
        std::fprintf(stderr, "decrypted %lld bytes, expected %lld\n", static_cast<long long>(opened),
                     static_cast<long long>(chunks) * kChunk);
        return 1;
    }
    const double megabytes = static_cast<double>(chunks) * kChunk / 1e6;
    std::printf("chunks: %ld of %d bytes (%.1f MB)\n", chunks, kChunk, megabytes);
    std::printf("encryptChunk:               %8.1f MB/s\n", megabytes / encryptSeconds);
    std::printf("decryptChunk:               %8.1f MB/s\n", megabytes / decryptSeconds);
    // Total bytes over the sum of both times: the rate for data that is both encrypted and
    // decrypted.
    std::printf("encrypt + decrypt (one way): %7.1f MB/s\n", megabytes / (encryptSeconds + decryptSeconds));

    // Shaped like a recovery key: 32 random bytes followed by the recovery tag.
    const QByteArray password = e2ee_crypto::randomBytes(32) + QByteArray(E2eeKeyManager::kRecoveryKeyTag);
    const QByteArray salt = e2ee_crypto::randomBytes(16);
    // The Argon2id time is averaged over five runs with the recovery parameters.
    constexpr int kRounds = 5;
    const Clock::time_point argonStart = Clock::now();
    for (int i = 0; i < kRounds; ++i) {
        e2ee_crypto::argon2id(password, salt, E2eeKeyManager::kRecoveryPasses,
                              E2eeKeyManager::kRecoveryMemoryKiB, E2eeKeyManager::kRecoveryParallelism, 32);
    }
    std::printf("Argon2id recovery verifier (t=3, m=64 MiB, p=1): %.0f ms each (%d rounds)\n",
                secondsSince(argonStart) * 1000 / kRounds, kRounds);
    return 0;
}

// The music player over the real peer service: device A's proxy reads travel as data-channel frames
// to device B's answering side, which serves "Music" through the real sync core and media pipeline.
// A's handler is the process's real audio player on an audio device of the test's own. The tracks
// are sine tones made by ffmpeg once per run, 30 s each.
#include "test_support/widget_application.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDirIterator>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QSlider>
#include <QToolButton>
#include <algorithm>
#include <iostream>

#include "l10n/app_strings.h"
#include "l10n/l10n_text.h"
#include "media/media_stream_proxy.h"
#include "media/tests/support/media_samples.h"
#include "peer/p2p_errors.h"
#include "screen_capture.h"
#include "viewers/remote_music_controller.h"
#include "viewers/remote_music_player_screen.h"
#include "viewers/remote_viewer_request.h"
#include "viewers/tests/support/serving_device.h"
#include "widgets/progress_spinner.h"

namespace pelmar {
namespace {

using namespace std::chrono_literals;
using pelmar::testing::makeMediaSample;
using pelmar::testing::waitAWhile;
using pelmar::testing::waitFor;
using std::chrono::milliseconds;

// The four track files served as "Music", in queue order: entries[i] in the fixture matches
// kTracks[i], and index 2 is the audiobook (m4b) track while index 3 is the Ogg one.
const QStringList kTracks{"01 Intro.mp3", "02 Song.flac", "03 Talk.m4b", "04 Tone.ogg"};

// Produces the sample folder once per process: the function-local static in get() runs the ffmpeg
// calls on first use, and every later test serves the same files from the same temporary folder.
class MusicSamples {
  public:
    // Initialisation of a function-local static is thread-safe and happens once, so only the first
    // test to ask pays for the encoding.
    static const MusicSamples& get() {
        static MusicSamples samples;
        return samples;
    }
    QString folder() const { return m_dir.path(); }

  private:
    // The cover must be made before track 0, because track 0 takes it as its second ffmpeg input.
    MusicSamples() {
        const QString cover = m_dir.path() + "/cover.png";
        // A single 120x120 test-pattern frame saved as PNG.
        makeMediaSample(cover, {"-f", "lavfi", "-i", "testsrc2=size=120x120", "-frames:v", "1"});
        const QString path = m_dir.path() + "/";
        // Maps the 30 s 440 Hz tone and the cover picture into one MP3 with ID3v2.3 tags; the
        // title "Intro" and artist "Test Tones" are what the cover test later reads back from the
        // player's queue.
        makeMediaSample(path + kTracks[0],
                        {"-f", "lavfi", "-i", "sine=frequency=440:duration=30", "-i", cover, "-map", "0:a", "-map",
                         "1:v", "-c:a", "libmp3lame", "-b:a", "64k", "-c:v", "png", "-id3v2_version", "3",
                         "-metadata", "title=Intro", "-metadata", "artist=Test Tones", "-metadata", "album=Sines",
                         "-metadata:s:v", "comment=Cover (front)"});
        // A plain FLAC tone with no tags; the opening test expects the controller to report its
        // format as "flac".
        makeMediaSample(path + kTracks[1], {"-f", "lavfi", "-i", "sine=frequency=523:duration=30", "-c:a", "flac"});
        // AAC in an MP4 container under an .m4b name; the opening test expects B to serve a copy
        // whose format is "m4a" and whose size differs from the listed entry.
        makeMediaSample(path + kTracks[2],
                        {"-f", "lavfi", "-i", "sine=frequency=660:duration=30", "-c:a", "aac", "-f", "mp4"});
        // The Vorbis track ends the queue, so the skip test's wrap-around and restart cases all
        // pass through it.
        makeMediaSample(path + kTracks[3],
                        {"-f", "lavfi", "-i", "sine=frequency=330:duration=30", "-c:a", "libvorbis"});
    }
    // Removed with its files when the static is destroyed at process exit.
    QTemporaryDir m_dir;
};

// The real peer's requests, with the transport figures and relay policy scripted and, on demand, a
// metadata request that the relay allowance refuses.
class ScriptedRelayPeer : public RemoteVideoPeer, public MediaPeerRequests {
  public:
    // Keeps the real peer alive and takes its media requests once; every forwarding override below
    // calls through m_media.
    explicit ScriptedRelayPeer(std::shared_ptr<RemoteVideoPeer> real) : m_real(std::move(real)), m_media(m_real->media()) {}

    // The returned pointer has a no-op deleter, so the controller's media calls land in this
    // object's overrides without owning it; the shared_ptr the test holds must outlive any
    // controller built on this peer.
    std::shared_ptr<MediaPeerRequests> media() override {
        return std::shared_ptr<MediaPeerRequests>(static_cast<MediaPeerRequests*>(this), [](auto*) {});
    }
    // Both video requests throw logic_error, so any probe or transcode routed through this peer
    // fails the awaiting step instead of reaching B.
    QCoro::Task<RemoteVideoMetadata> requestVideoProbe(RemoteEntry, QString, QString, QString) override {
        throw std::logic_error("not a video");
    }
    QCoro::Task<QJsonObject> startVideoTranscode(std::optional<qint64>, std::chrono::microseconds, RemoteEntry,
                                                 QString, VideoQuality, QString, QString,
                                                 std::chrono::microseconds) override {
        throw std::logic_error("not a video");
    }
    QCoro::Task<> stopVideoTranscode(QString, QString, QString) override { co_return; }
    // Returns whatever the test last put in `policy`; the refresh below also counts its calls so
    // the relay test can tell relayed ticks, which refresh, from direct ones, which do not.
    RelayPlaybackPolicy relayPlaybackPolicy() const override { return policy; }
    QCoro::Task<RelayPlaybackPolicy> refreshRelayPlaybackPolicy() override {
        ++refreshes;
        co_return policy;
    }
    // The same scripted figures come back for any session name.
    TransportStats mediaTransportStats(const QString&) const override { return stats; }

    // With quotaUsed set, the refusal is thrown before any frame is sent, so B never sees this
    // metadata request and the controller gets the relay quota error code and message.
    QCoro::Task<Metadata> requestMediaMetadata(RemoteEntry entry, QString device, QString root,
                                               QString session) override {
        if (quotaUsed) {
            throw P2pException(p2p_errors::kRelayQuotaExceeded, p2p_errors::kRelayQuotaExceededMessage);
        }
        return m_media->requestMediaMetadata(std::move(entry), std::move(device), std::move(root), std::move(session));
    }
    // The remaining media requests pass through unchanged, so sessions, ranges and closes are
    // served by B as usual.
    QCoro::Task<Metadata> openMediaSession(RemoteEntry entry, QString device, QString root, QString session) override {
        return m_media->openMediaSession(std::move(entry), std::move(device), std::move(root), std::move(session));
    }
    QCoro::Task<RangeBytes> requestMediaRange(RemoteEntry entry, qint64 length, qint64 offset, QString device,
                                              QString root, qint64 sequence, QString session) override {
        return m_media->requestMediaRange(std::move(entry), length, offset, std::move(device), std::move(root),
                                          sequence, std::move(session));
    }
    QCoro::Task<RangeBytes> requestVideoRange(RemoteEntry entry, qint64 length, qint64 offset, QString device,
                                              QString root, qint64 sequence, QString session, int priority) override {
        return m_media->requestVideoRange(std::move(entry), length, offset, std::move(device), std::move(root),
                                          sequence, std::move(session), priority);
    }
    QCoro::Task<> closeMediaSession(QString device, QString session) override {
        return m_media->closeMediaSession(std::move(device), std::move(session));
    }
    QCoro::Task<> closeVideoSession(QString device, QString root, QString session) override {
        return m_media->closeVideoSession(std::move(device), std::move(root), std::move(session));
    }
    QCoro::Task<QByteArray> requestVideoSegment(QString name, QString device, QString root, QString session) override {
        return m_media->requestVideoSegment(std::move(name), std::move(device), std::move(root), std::move(session));
    }
    QCoro::Task<> reconnectPeer(QString device, std::optional<QString> root) override {
        return m_media->reconnectPeer(std::move(device), std::move(root));
    }

    // Public so the test can script them between ticks: stats feeds mediaTransportStats, policy
    // feeds both policy calls, quotaUsed arms the refusal, and refreshes counts
    // refreshRelayPlaybackPolicy calls.
    TransportStats stats;
    RelayPlaybackPolicy policy;
    bool quotaUsed = false;
    int refreshes = 0;

  private:
    // m_real holds the wrapped peer; m_media is its media interface, taken once in the
    // constructor.
    std::shared_ptr<RemoteVideoPeer> m_real;
    std::shared_ptr<MediaPeerRequests> m_media;
};

// Drives real controllers and screens against one serving device B; the audio handler is
// process-wide, so each test's queue and position replace the previous test's.
class RemoteMusicPlayerTest : public ::testing::Test {
  protected:
    // Runs once for the whole suite; a fatal failure in startAudio stops the setup there, and the
    // tests after it then fail on the missing audio device.
    static void SetUpTestSuite() {
        // Screens built without a support folder write into a test location of their own.
        QStandardPaths::setTestModeEnabled(true);
        ASSERT_NO_FATAL_FAILURE(testing::startAudio());
    }

    // Each test gets a fresh serving device and its own entries list, built in kTracks order so
    // entries[i] is the i-th track.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(device.serve("Music", MusicSamples::get().folder(), kTracks));
        for (const QString& name : kTracks) {
            entries.append(device.entryOf(name));
        }
    }

    // Controllers are disposed before the handler stops, so their final position saves and session
    // closes are sent while the services still stand.
    void TearDown() override {
        for (const auto& controller : controllers) {
            controller->dispose();
        }
        handler().stop();
        // Let closes in flight end while the services still stand.
        waitAWhile(300ms);
    }

    // Shared by every test in the process; its queue, index and position are what the assertions
    // read.
    static PelmarAudioHandler& handler() { return *AudioRuntime::handler(); }

    // Without a peer the controller talks to A's real files service; an empty queue means the
    // fixture's four entries; each test's own support folder receives the history and covers.
    // Every controller is kept in `controllers` so TearDown disposes it.
    std::shared_ptr<RemoteMusicController> make(int initialIndex, QList<RemoteEntry> queue = {},
                                                std::shared_ptr<RemoteVideoPeer> peer = nullptr) {
        RemoteMusicController::Options options;
        options.peer = peer ? peer : RemoteVideoPeer::of(device.a->files);
        options.providerDeviceId = "windows-b";
        options.rootId = device.root;
        options.entries = queue.isEmpty() ? entries : queue;
        options.initialIndex = initialIndex;
        options.supportFolder = support.path();
        controllers.append(RemoteMusicController::create(std::move(options)));
        return controllers.last();
    }

    // Runs one step of a controller to its end; a step that has not ended after `limit` fails the
    // test with its name.
    static bool finishes(QCoro::Task<> step, const char* what, milliseconds limit = 30s) {
        // finishWithin reports whether the task completed before the limit; on a timeout the
        // step's name and the limit in ms go into the failure.
        if (!testing::finishWithin(std::move(step), limit)) {
            ADD_FAILURE() << what << " did not end within " << limit.count() << " ms";
            return false;
        }
        return true;
    }

    // Builds the queue and waits until the player's position passes `past`.
    std::shared_ptr<RemoteMusicController> playing(int initialIndex, milliseconds past = 300ms) {
        auto controller = make(initialIndex);
        EXPECT_TRUE(finishes(controller->initialize(), "initialize"));
        EXPECT_FALSE(controller->errorText()) << controller->errorText()->toStdString();
        EXPECT_TRUE(waitFor([&] { return handler().position() > past; }, 30s)) << "no progress";
        return controller;
    }

    // Seeks the current track and waits until the player got there.
    void seekTo(milliseconds position) {
        // Arrival is accepted within 400 ms of the target, e.g. a seek to 2500 ms passes once the
        // position reads anything from 2101 to 2899 ms.
        handler().seek(position);
        ASSERT_TRUE(waitFor([&] { return std::chrono::abs(handler().position() - position) < 400ms; }, 10s))
            << "the seek to " << position.count() << " ms did not arrive; at " << handler().position().count();
    }

    // The file_id of each session-open frame A sent to B, in sending order, which is the order in
    // which the controller prepared tracks in the background.
    QStringList openedPaths() const {
        QStringList paths;
        for (const QJsonObject& frame : device.sent("MEDIA_SESSION_OPEN_REQUEST")) {
            paths.append(frame.value("file_id").toString());
        }
        return paths;
    }

    // An empty object when the history has not been written yet, so lookups then fall back to
    // their defaults.
    QJsonObject historyFile() const {
        QFile file(support.path() + "/music-play-history.json");
        return file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()).object() : QJsonObject();
    }
    // History keys are "relativePath:hash" and values are positions in ms; a track with no saved
    // position reads as -1. The entry's hash is dereferenced, so the fixture entries must carry
    // one.
    qint64 stored(int index) const {
        return qint64(historyFile().value(entries[index].relativePath + ":" + *entries[index].hash).toDouble(-1));
    }

    // `support` is a fresh temporary folder per test, so history and covers from one test never
    // reach the next.
    testing::ServingDevice device;
    QTemporaryDir support;
    QList<RemoteEntry> entries;
    QList<std::shared_ptr<RemoteMusicController>> controllers;
};

// Opening at index 1 asks B for metadata once, only for that track, while the handler's queue
// still holds all four items in list order.
TEST_F(RemoteMusicPlayerTest, OpeningAtTheSecondTrackAsksOnlyForItThenPreparesTheRestInQueueOrder) {
    auto controller = playing(1);
    const QList<QJsonObject> metadata = device.sent("MEDIA_METADATA_REQUEST");
    ASSERT_EQ(metadata.size(), 1);
    EXPECT_EQ(metadata[0].value("file_id").toString(), entries[1].relativePath);
    // The first range request must reuse the metadata request's session, so playback started on
    // that session rather than opening another.
    const QString session = metadata[0].value("session_id").toString();
    const QList<QJsonObject> ranges = device.sent("MEDIA_RANGE_REQUEST");
    ASSERT_FALSE(ranges.isEmpty());
    EXPECT_EQ(ranges.first().value("session_id").toString(), session);

    QStringList ids;
    for (const MediaItem& item : handler().queue()) {
        ids.append(item.id);
    }
    EXPECT_EQ(ids, QStringList({entries[0].relativePath, entries[1].relativePath, entries[2].relativePath,
                                entries[3].relativePath}));
    EXPECT_EQ(handler().currentIndex(), 1);
    EXPECT_EQ(controller->currentIndex(), 1);
    EXPECT_EQ(controller->currentMetadata()->format, "flac");

    // Background preparation goes on from the current track and wraps: starting at 1 gives session
    // opens for 2, 3 and then 0.
    ASSERT_TRUE(waitFor([&] { return openedPaths().size() == 3; }, 30s)) << openedPaths().join(", ").toStdString();
    EXPECT_EQ(openedPaths(), QStringList({entries[2].relativePath, entries[3].relativePath, entries[0].relativePath}));
    // The audiobook track, prepared in the background, is served as B's AAC copy.
    ASSERT_TRUE(waitFor([&] { return controller->sources()[2]->sessionReady; }, 30s)) << "track 3 not prepared";
    EXPECT_EQ(controller->sources()[2]->metadata.format, "m4a");
    EXPECT_EQ(controller->sources()[2]->metadata.mimeType, "audio/mp4");
    EXPECT_NE(controller->sources()[2]->metadata.size, entries[2].size);
    // Over 1200 ms the position must advance by more than 500 ms, so the background preparation
    // does not stall playback.
    const milliseconds before = handler().position();
    waitAWhile(1200ms);
    EXPECT_GT(handler().position(), before + 500ms);
}

// The cover extracted from track 0's embedded PNG is saved under a digest name inside
// media_album_art and handed to the player as the item's artwork.
TEST_F(RemoteMusicPlayerTest, TheFirstTracksCoverIsAPngNamedByItsDigestInsideTheCoverFolder) {
    auto controller = playing(0);
    const QString cover = controller->albumArtPath(0);
    const QString expected = RemoteMusicController::albumArtFileName("windows-b", device.root, entries[0],
                                                                     QStringLiteral("image/png"));
    EXPECT_EQ(QFileInfo(cover).fileName(), expected);
    EXPECT_EQ(QFileInfo(cover).absolutePath(), QFileInfo(support.path() + "/media_album_art").absoluteFilePath());
    EXPECT_FALSE(QImage(cover).isNull());
    EXPECT_EQ(handler().queue()[0].artwork, QUrl::fromLocalFile(cover));
    EXPECT_EQ(handler().queue()[0].title, "Intro");
    EXPECT_EQ(handler().queue()[0].artist, "Test Tones");
    // Nothing else was written into the support folder but the history.
    QStringList written;
    // Lists every file under the support folder recursively, as paths relative to it.
    for (QDirIterator it(support.path(), QDir::Files, QDirIterator::Subdirectories); it.hasNext();) {
        written.append(QDir(support.path()).relativeFilePath(it.next()));
    }
    // (The history appears once the first position is saved, which may or may not have happened yet.)
    written.removeAll(QStringLiteral("music-play-history.json"));
    written.sort();
    EXPECT_EQ(written, QStringList({"media_album_art/" + expected})) << written.join(", ").toStdString();
}

// The cover name is a SHA-256 hex digest plus an extension, so a hash like "../../escape" from B
// cannot steer the path.
TEST(RemoteMusicAlbumArt, TheFileNameNeverComesFromTheServingDevicesText) {
    RemoteEntry plain;
    plain.name = "a.mp3";
    plain.relativePath = "Albums/a.mp3";
    plain.hash = "abc";
    RemoteEntry escaping = plain;
    escaping.hash = "../../escape";
    RemoteEntry hashless = plain;
    hashless.hash.reset();
    RemoteEntry otherHashless = hashless;
    otherHashless.relativePath = "Albums/b.mp3";
    const auto name = [](const RemoteEntry& entry, const QString& root = "root-1",
                         std::optional<QString> mime = QString("image/png")) {
        return RemoteMusicController::albumArtFileName("device-b", root, entry, mime);
    };
    // 64 lowercase hex characters, then ".png".
    const QRegularExpression digestPng("^[0-9a-f]{64}\\.png$");
    for (const RemoteEntry& entry : {plain, escaping, hashless}) {
        EXPECT_TRUE(digestPng.match(name(entry)).hasMatch()) << name(entry).toStdString();
    }
    // The digest input is the device id, the root id and "hash:" plus the hash, each followed by a
    // NUL byte; the NULs keep adjacent fields from running together.
    const QByteArray joined = QByteArray("device-b") + '\0' + "root-1" + '\0' + "hash:abc" + '\0';
    EXPECT_EQ(name(plain), QCryptographicHash::hash(joined, QCryptographicHash::Sha256).toHex() + ".png");
    // Two hashless tracks of two queues, and one track of two roots, keep their own covers.
    EXPECT_NE(name(hashless), name(otherHashless));
    EXPECT_NE(name(plain), name(plain, "root-2"));
    EXPECT_NE(name(plain), name(hashless));
    // A JPEG mime type gives ".jpg", and so does an unknown (absent) mime type.
    EXPECT_TRUE(name(plain, "root-1", QString("image/jpeg")).endsWith(".jpg"));
    EXPECT_TRUE(name(plain, "root-1", std::nullopt).endsWith(".jpg"));
}

// Out-of-range start indices are clamped, Next wraps from the last track to the first, and
// Previous follows a 2 s rule: restart the track past it, go back one before it.
TEST_F(RemoteMusicPlayerTest, TheStartIndexIsClampedAndSkipsFollowTheQueueWithTheRestartRule) {
    // The last track is the Ogg one: leaving it (Next from it, and the queue loaded again while it
    // plays) is where the player once froze.
    const QList<RemoteEntry> queue = entries;
    const int last = int(queue.size()) - 1;
    // Each call builds and initialises one controller on the same four-entry queue; failures are
    // recorded but the controller is still returned.
    const auto queued = [&](int initial) {
        auto controller = make(initial, queue);
        EXPECT_TRUE(finishes(controller->initialize(), "initialize"));
        EXPECT_FALSE(controller->errorText()) << controller->errorText().value_or("").toStdString();
        return controller;
    };
    // Out-of-range start indices.
    for (const auto& [initial, start] : {std::pair{9, last}, std::pair{-1, 0}}) {
        auto controller = queued(initial);
        EXPECT_EQ(handler().currentIndex(), start) << initial;
        EXPECT_EQ(device.sent("MEDIA_METADATA_REQUEST").last().value("file_id").toString(),
                  queue[start].relativePath);
        controller->dispose();
    }
    auto controller = queued(last);
    ASSERT_TRUE(waitFor([&] { return handler().position() > 300ms; }, 30s)) << "the last track did not start";
    // Next on the last track (repeat off) wraps to the first.
    ASSERT_TRUE(finishes(controller->next(), "next"));
    EXPECT_EQ(handler().currentIndex(), 0);
    EXPECT_EQ(controller->currentIndex(), 0);
    ASSERT_TRUE(waitFor([&] { return handler().position() > 300ms; }, 20s))
        << "the first track did not start after Next";
    // Previous past 2 s restarts the track; before 2 s it goes back one, from the first track (no
    // previous one with repeat off) to the last, and from there to the one before.
    const struct {
        std::optional<milliseconds> at;
        int expectedIndex;
    } cases[] = {{2500ms, 0}, {1500ms, last}, {std::nullopt, last - 1}};
    for (const auto& c : cases) {
        if (c.at) {
            ASSERT_NO_FATAL_FAILURE(seekTo(*c.at));
        }
        ASSERT_TRUE(finishes(controller->previous(), "previous"));
        EXPECT_EQ(handler().currentIndex(), c.expectedIndex) << c.expectedIndex;
        EXPECT_EQ(controller->currentIndex(), c.expectedIndex);
        // A position between 100 and 1500 ms shows the track started over from its beginning
        // rather than resuming anywhere.
        ASSERT_TRUE(waitFor([&] { return handler().position() > 100ms && handler().position() < 1500ms; }, 10s))
            << "track " << c.expectedIndex << " did not start over; at " << handler().position().count();
    }
    EXPECT_FALSE(controller->busy());
    // The players of the tracks left end on threads of their own; one whose tear-down GStreamer never
    // ends holds up nothing here, but is counted for whoever runs this case many times.
    waitFor([] { return PelmarAudioHandler::playerCount() <= 1; }, 10s);
    std::cout << "[ PLAYERS ] left players still ending: " << PelmarAudioHandler::playerCount() - 1 << std::endl;
}

// A pick from the queue resumes the stored position, while Next starts from zero even when a
// position is stored.
TEST_F(RemoteMusicPlayerTest, AQueuePickResumesItsStoredPositionWhileNextStartsAtZeroAndPositionsAreSaved) {
    MusicPlayHistoryStore store(support.path());
    // Stores 20 s for track 2 and 12 s for track 3, each out of 30 s.
    store.save(entries[2].relativePath, entries[2].hash, 20s, 30s);
    store.save(entries[3].relativePath, entries[3].hash, 12s, 30s);
    auto controller = playing(0);
    ASSERT_TRUE(finishes(controller->playAt(2), "playAt"));
    EXPECT_EQ(handler().currentIndex(), 2);
    // Reaching 19 s within 15 s is only possible by resuming at 20 s; a start from zero would
    // stand at about 15 s at most.
    ASSERT_TRUE(waitFor([&] { return handler().position() > 19s; }, 15s)) << handler().position().count();
    // Leaving track 2 saved its position; Next starts track 3 at its beginning.
    ASSERT_TRUE(waitFor([&] { return handler().position() > 20s; }, 5s))
        << "track 2 did not play past 20 s; at " << handler().position().count();
    ASSERT_TRUE(finishes(controller->next(), "next"));
    EXPECT_EQ(handler().currentIndex(), 3);
    // Leaving track 2 after 20 s must have saved at least 19.5 s, not the stored 20 s left
    // untouched.
    EXPECT_GE(stored(2), 19'500);
    ASSERT_TRUE(waitFor([&] { return handler().position() > 300ms; }, 20s))
        << "track 3 did not start after Next";
    // Under 5 s proves track 3 ignored its stored 12 s.
    EXPECT_LT(handler().position(), 5s);

    // The 2-second tick saves the position once 6 s have passed since the last save; Stop saves at
    // once. The saves keep to the clock, not to playback, which a starved machine may hold up: each
    // is timed when the test sees the file change, and stores the position of its moment.
    struct Save {
        std::chrono::steady_clock::time_point seen;
        qint64 stored;
        milliseconds playing;
    };
    QList<Save> saves;
    const bool threeSaves = waitFor(
        [&] {
            const qint64 now = stored(3);
            // 12 000 is the value stored up front; only a changed value counts as a new save,
            // recorded with when the test saw it and the player's position at that moment.
            if (now != 12'000 && (saves.isEmpty() || saves.last().stored != now)) {
                saves.append({std::chrono::steady_clock::now(), now, handler().position()});
            }
            return saves.size() >= 3;
        },
        40s);
    ASSERT_TRUE(threeSaves) << "saves seen: " << saves.size();
    for (qsizetype i = 0; i < saves.size(); ++i) {
        // Each save stores a position no later than the playing position when it was seen, and no
        // more than 1.5 s before it.
        EXPECT_LE(saves[i].stored, saves[i].playing.count()) << i;
        EXPECT_GE(saves[i].stored, saves[i].playing.count() - 1500) << i;
        if (i > 0) {
            // At least 6 s apart (less the time the test may take to see a change), and no more
            // than the first tick after them, late by a second at most.
            const auto gap = std::chrono::duration_cast<milliseconds>(saves[i].seen - saves[i - 1].seen);
            // With a 2 s tick and a 6 s minimum, consecutive saves land 6 or 8 s apart; 5.5 s and
            // 9 s allow for the time the test takes to notice a change.
            EXPECT_GE(gap, 5500ms) << i;
            EXPECT_LE(gap, 9000ms) << i;
        }
    }
    waitAWhile(1000ms);
    const qint64 atStop = handler().position().count();
    controller->stop();
    // Stop saves at once, so the stored value matches the position at stop within 300 ms.
    EXPECT_NEAR(double(stored(3)), double(atStop), 300.0);
    EXPECT_FALSE(handler().playing());
}

// Disposing the controller saves the position but leaves the handler playing; only another owner
// attaching to the media session stops the music.
TEST_F(RemoteMusicPlayerTest, ClosingKeepsTheMusicPlayingUntilAVideoTakesTheSessionAndPlayAfterStopPlaysAgain) {
    auto controller = playing(1, 1500ms);
    controller->dispose();
    // Playing past 1500 ms before disposal means the save must exceed 1000 ms.
    EXPECT_GT(stored(1), 1000);
    const milliseconds closedAt = handler().position();
    waitAWhile(1000ms);
    EXPECT_TRUE(handler().playing());
    EXPECT_GT(handler().position(), closedAt + 500ms);

    // A video takes the media session: the music stops and B closes the music sessions.
    int owner = 0;
    MediaItem clip;
    clip.id = "clip.mp4";
    // The owner pointer identifies who holds the session; attaching stops the music, and the same
    // pointer releases it below.
    handler().attachExternalMediaSession(clip, {}, &owner);
    EXPECT_FALSE(handler().playing());
    ASSERT_TRUE(waitFor([&] { return !device.sent("MEDIA_SESSION_CLOSE").isEmpty(); }, 10s))
        << "B saw no music session closed";
    QStringList closed;
    for (const QJsonObject& frame : device.sent("MEDIA_SESSION_CLOSE")) {
        closed.append(frame.value("session_id").toString());
    }
    // The closed sessions must include the one opened by the first metadata request, i.e. the
    // music's session.
    EXPECT_TRUE(closed.contains(device.sent("MEDIA_METADATA_REQUEST")[0].value("session_id").toString()));
    handler().detachExternalMediaSession(&owner);

    // Stop, then Play on a living controller: the queue is built again at the stopped track and
    // resumes where it stopped.
    auto second = playing(2, 3000ms);
    controller.reset();
    controller = second;
    const milliseconds stoppedAt = handler().position();
    controller->stop();
    EXPECT_FALSE(handler().playing());
    controller->togglePlay();
    // togglePlay after Stop must rebuild and resume near the stopped position, allowing 500 ms of
    // slack for the save and seek.
    ASSERT_TRUE(waitFor([&] { return handler().playing() && handler().position() > stoppedAt - 500ms; }, 20s))
        << handler().position().count();
    EXPECT_EQ(handler().currentIndex(), 2);
    EXPECT_FALSE(controller->errorText());
}

// After Stop, Play resumes the stopped track at its stored position, while Next and Previous
// rebuild the queue at their target track from its beginning.
TEST_F(RemoteMusicPlayerTest, AfterStopPlayResumesTheStoppedTrackAndTheSkipsBuildTheQueueAtTheirTrack) {
    enum class Action { play, next, previous };
    // (Tracks that B serves as they are: the skips' rule is the subject, not B's copying.)
    const struct {
        Action action;
        const char* name;
        int stoppedIndex;
        int expectedIndex;
        bool fromStoppedPosition;  // else from the track's beginning
    } cases[] = {
        {Action::play, "play", 1, 1, true},
        {Action::next, "next", 0, 1, false},
        {Action::previous, "previous", 1, 0, false},  // stopped past 2 s: it still moves, as nothing plays
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto controller = playing(c.stoppedIndex, 2500ms);
        const milliseconds stoppedAt = handler().position();
        controller->stop();
        ASSERT_FALSE(handler().playing());
        // The count before the action, so exactly one new metadata request shows the queue was
        // built once more.
        const qsizetype asked = device.sent("MEDIA_METADATA_REQUEST").size();
        switch (c.action) {
            case Action::play:
                controller->togglePlay();
                break;
            case Action::next:
                ASSERT_TRUE(finishes(controller->next(), "next"));
                break;
            case Action::previous:
                ASSERT_TRUE(finishes(controller->previous(), "previous"));
                break;
        }
        ASSERT_TRUE(waitFor(
            [&] {
                return handler().playing() && handler().currentIndex() == c.expectedIndex &&
                       handler().position() > (c.fromStoppedPosition ? stoppedAt - 500ms : 300ms);
            },
            20s))
            << "not playing track " << c.expectedIndex << "; at " << handler().currentIndex().value_or(-1) << ", "
            << handler().position().count() << " ms";
        EXPECT_EQ(controller->currentIndex(), c.expectedIndex);
        // Tracks entered by a skip must start from the beginning, i.e. below 2 s here.
        if (!c.fromStoppedPosition) {
            EXPECT_LT(handler().position(), 2000ms);
        }
        // The queue was built again, at that track.
        const QList<QJsonObject> metadata = device.sent("MEDIA_METADATA_REQUEST");
        ASSERT_EQ(metadata.size(), asked + 1);
        EXPECT_EQ(metadata.last().value("file_id").toString(), entries[c.expectedIndex].relativePath);
        EXPECT_FALSE(controller->errorText());
        controller->dispose();
    }
}

// B delays every session open by 1500 ms, so the first controller's background preparation is
// still in flight when it is disposed.
TEST_F(RemoteMusicPlayerTest, ALatePreparationOfADisposedControllerLeavesTheNextQueueAlone) {
    device.delays.insert("MEDIA_SESSION_OPEN_REQUEST", 1500);
    auto first = make(0);
    ASSERT_TRUE(finishes(first->initialize(), "initialize"));
    ASSERT_TRUE(waitFor([&] { return !device.sent("MEDIA_SESSION_OPEN_REQUEST").isEmpty(); }, 10s))
        << "the first preparation never asked B";
    first->dispose();
    // Another screen loads the tracks in the opposite order.
    QList<RemoteEntry> reversed(entries.rbegin(), entries.rend());
    auto second = make(0, reversed);
    ASSERT_TRUE(finishes(second->initialize(), "initialize"));
    const auto ids = [] {
        QStringList found;
        for (const MediaItem& item : handler().queue()) {
            found.append(item.id);
        }
        return found;
    };
    const QStringList expected{reversed[0].relativePath, reversed[1].relativePath, reversed[2].relativePath,
                               reversed[3].relativePath};
    ASSERT_EQ(ids(), expected);
    // The first controller's preparation of its track 2 ends now.
    waitAWhile(3000ms);
    EXPECT_EQ(ids(), expected);
    EXPECT_FALSE(second->errorText());
}

// The relay level comes from the policy's stored usage plus this session's bytes over the quota,
// and a level never falls back once reached.
TEST_F(RemoteMusicPlayerTest, RelayUsageShowsTwoNoticesThenPausesAndRetryRebuilds) {
    // Quota 10 MB with 5 MB already used; the first 1 MB transport sample becomes the session's
    // baseline.
    auto peer = std::make_shared<ScriptedRelayPeer>(RemoteVideoPeer::of(device.a->files));
    peer->policy.relayAllowed = true;
    peer->policy.relayAction = "allow";
    peer->policy.relayQuotaBytes = 10'000'000;
    peer->policy.relayUsageBytes = 5'000'000;
    peer->stats = {.bytes = 1'000'000, .relay = true};
    auto controller = make(0, {}, peer);
    ASSERT_TRUE(finishes(controller->initialize(), "initialize"));
    ASSERT_FALSE(controller->errorText());
    ASSERT_TRUE(waitFor([&] { return handler().playing(); }, 20s))
        << "the queue did not start playing";
    const struct {
        qint64 bytes;  // reported by the transport; the first sample is the baseline
        bool relay;
        int level;
        std::optional<QString> notice;
        bool paused;
    } steps[] = {
        {1'000'000, true, 0, std::nullopt, false},
        {3'000'000, true, 70, "원격 연결 보조 데이터를 70% 이상 사용했습니다.", false},
        {5'100'000, true, 90, "원격 연결 보조 데이터가 10% 미만 남았습니다.", false},
        {4'000'000, true, 90, "원격 연결 보조 데이터가 10% 미만 남았습니다.", false},  // falling back changes nothing
        {6'000'000, true, 100, std::nullopt, true},
    };
    for (const auto& step : steps) {
        peer->stats = {.bytes = step.bytes, .relay = step.relay};
        ASSERT_TRUE(finishes(controller->tick(), "tick"));
        EXPECT_EQ(controller->warnedLevel(), step.level) << step.bytes;
        EXPECT_EQ(controller->relayNotice(), step.notice) << step.bytes;
        // sessionBytes follows the transport figure minus the baseline even when it falls; only
        // the warned level holds.
        EXPECT_EQ(controller->sessionBytes(), step.bytes - 1'000'000);
        EXPECT_EQ(controller->relayQuotaExceeded(), step.paused) << step.bytes;
    }
    EXPECT_EQ(controller->errorText(), RemoteMusicController::allowanceText());
    ASSERT_TRUE(waitFor([&] { return !handler().playing(); }, 5s))
        << "the player did not pause at the allowance";
    // At least one policy refresh per relayed tick, five ticks in all.
    EXPECT_GE(peer->refreshes, 5);

    // Not relayed: no refresh, level 0.
    peer->stats = {.bytes = 0, .relay = false};
    peer->policy.relayUsageBytes = 0;
    ASSERT_TRUE(finishes(controller->retry(), "retry"));
    EXPECT_FALSE(controller->errorText());
    EXPECT_FALSE(controller->relayQuotaExceeded());
    EXPECT_EQ(controller->warnedLevel(), 0);
    ASSERT_TRUE(waitFor([&] { return handler().playing(); }, 20s))
        << "the rebuilt queue did not start playing";
    const int refreshes = peer->refreshes;
    ASSERT_TRUE(finishes(controller->tick(), "tick"));
    EXPECT_EQ(peer->refreshes, refreshes);
    EXPECT_FALSE(controller->relayed());

    // The allowance already used when the queue is built: the failure asks for a direct connection.
    peer->quotaUsed = true;
    auto screen = std::make_unique<RemoteMusicPlayerScreen>(make(1, {}, peer));
    ASSERT_TRUE(waitFor([&] { return !screen->controller()->loading(); }, 20s))
        << "the screen kept loading";
    EXPECT_TRUE(screen->controller()->relayQuotaExceeded());
    EXPECT_EQ(screen->errorLabel()->sourceText(), p2p_errors::kRelayQuotaExceededMessage);
    EXPECT_EQ(screen->retryButton()->text(), AppStrings::current().literal("직접 연결 다시 시도"));
    peer->quotaUsed = false;
    // With the refusal cleared, the retry click must rebuild the queue at the screen's start
    // track, index 1.
    screen->retryButton()->click();
    ASSERT_TRUE(waitFor([&] { return !screen->controller()->loading() && !screen->controller()->errorText(); }, 20s))
        << "the retry did not build the queue: " << screen->controller()->errorText().value_or("").toStdString();
    EXPECT_EQ(handler().currentIndex(), 1);
}

// Clock text truncates to whole seconds and never rolls minutes into hours: 59 999 ms reads 0:59,
// 187 000 ms reads 3:07, 75 min reads 75:00, and negative positions clamp to 0:00.
TEST(RemoteMusicTexts, ClockAndDataAndStatusTextsReadAsOnScreen) {
    const struct {
        milliseconds position;
        const char* text;
    } clocks[] = {{0ms, "0:00"}, {59'999ms, "0:59"}, {187'000ms, "3:07"}, {75min, "75:00"}, {-5s, "0:00"}};
    for (const auto& c : clocks) {
        EXPECT_EQ(RemoteMusicPlayerScreen::clockText(c.position), c.text) << c.position.count();
    }
    const struct {
        qint64 bytes;
        const char* text;
    } sizes[] = {{0, "0.0 KB"}, {819'200, "800.0 KB"}, {1'048'575, "1024.0 KB"}, {1'048'576, "1.0 MB"},
                 {1'572'864, "1.5 MB"}};
    for (const auto& s : sizes) {
        EXPECT_EQ(RemoteMusicPlayerScreen::dataText(s.bytes), s.text) << s.bytes;
    }
    const AppStrings korean(QStringLiteral("ko"));
    // The buffer figure is truncated to whole seconds: 12 900 ms is shown as 12; the relayed flag
    // picks the connection wording.
    EXPECT_EQ(RemoteMusicPlayerScreen::statusLine(korean, false, 12'900ms, 819'200),
              "P2P 직접 연결 · 버퍼 12초 · 보조 데이터 800.0 KB");
    EXPECT_EQ(RemoteMusicPlayerScreen::statusLine(korean, true, 0ms, 1'572'864),
              "서버 보조 연결 · 버퍼 0초 · 보조 데이터 1.5 MB");
    EXPECT_EQ(RemoteMusicPlayerScreen::statusLine(AppStrings(QStringLiteral("en")), false, 3s, 0),
              "Direct P2P connection · buffer 3 s · assist data 0.0 KB");
    // The relay levels.
    RelayPlaybackPolicy policy;
    policy.relayQuotaBytes = 1000;
    policy.relayUsageBytes = 600;
    const struct {
        bool relayed;
        qint64 session;
        int level;
    } levels[] = {{true, 99, 0}, {true, 100, 70}, {true, 300, 90}, {true, 400, 100}, {false, 400, 0}};
    for (const auto& l : levels) {
        EXPECT_EQ(RemoteMusicController::relayLevel(l.relayed, l.session, policy), l.level) << l.session;
    }
    // A zero quota yields level 0 however many bytes were used.
    policy.relayQuotaBytes = 0;
    EXPECT_EQ(RemoteMusicController::relayLevel(true, 1'000'000, policy), 0);
}

// With no entries the screen shows the empty-list error and a reconnect button, has no queue
// sheet, and nothing is sent to B.
TEST_F(RemoteMusicPlayerTest, AnEmptyListShowsTheFailureWithReconnectAndNoQueue) {
    RemoteMusicController::Options options;
    options.peer = RemoteVideoPeer::of(device.a->files);
    options.providerDeviceId = "windows-b";
    options.rootId = device.root;
    options.supportFolder = support.path();
    auto screen = std::make_unique<RemoteMusicPlayerScreen>(RemoteMusicController::create(options));
    ASSERT_TRUE(waitFor([&] { return !screen->controller()->loading(); }, 10s))
        << "the screen kept loading";
    EXPECT_EQ(screen->errorLabel()->sourceText(), "재생할 음악이 없습니다.");
    EXPECT_TRUE(screen->errorLabel()->isVisibleTo(screen.get()));
    EXPECT_EQ(screen->retryButton()->text(), AppStrings::current().literal("다시 연결"));
    EXPECT_FALSE(screen->queueButton()->isEnabled());
    EXPECT_EQ(screen->openQueue(), nullptr);
    // No length known: a 0..1 slider and "0:00".
    EXPECT_EQ(screen->slider()->minimum(), 0);
    EXPECT_EQ(screen->slider()->maximum(), 1);
    EXPECT_EQ(screen->durationLabel()->text(), "0:00");
    EXPECT_TRUE(device.framesToB.isEmpty());
}

TEST_F(RemoteMusicPlayerTest, DuringASwitchTheSkipsAreDisabledAndAQueueTapOnlyClosesTheSheet) {
    RemoteViewerRequest request;
    request.screen = RemoteViewerScreen::musicPlayer;
    request.peer = device.a->files;
    request.providerDeviceId = "windows-b";
    request.rootId = device.root;
    request.entry = entries[0];
    request.playlist = entries;
    request.startIndex = 0;
    // Registers the music screen so RemoteViewerMap builds it for a request of that screen kind.
    RemoteMusicPlayerScreen::registerViewer();
    // Sessions of the tracks after the first open late: a switch waits for its track.
    device.delays.insert("MEDIA_SESSION_OPEN_REQUEST", 2500);
    auto* built = RemoteViewerMap::instance().build(request);
    auto* screen = qobject_cast<RemoteMusicPlayerScreen*>(built);
    ASSERT_TRUE(screen) << "the browser's audio entries open the music player";
    QWidget window;
    window.resize(720, 900);
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(screen);
    window.show();
    ASSERT_TRUE(waitFor([&] { return !screen->controller()->loading(); }, 20s))
        << "the screen kept loading";
    ASSERT_FALSE(screen->controller()->errorText());
    // A switch to a track whose session opens late.
    MusicQueueSheet* sheet = screen->openQueue();
    ASSERT_TRUE(sheet);
    QPointer<MusicQueueSheet> watched(sheet);
    // The Next task is held, not awaited, so the controller is busy from the moment it is created.
    auto moving = screen->controller()->next();
    ASSERT_TRUE(screen->controller()->busy());
    EXPECT_FALSE(screen->previousButton()->isEnabled());
    EXPECT_FALSE(screen->nextButton()->isEnabled());
    EXPECT_TRUE(screen->switchIndicator()->isVisible());
    // A tap on a queue row meanwhile changes nothing and closes the sheet.
    sheet->activate(3);
    ASSERT_TRUE(waitFor([&] { return watched.isNull(); }, 5s))
        << "the queue sheet stayed open";
    ASSERT_TRUE(finishes(std::move(moving), "next"));
    EXPECT_FALSE(screen->controller()->busy());
    EXPECT_TRUE(screen->previousButton()->isEnabled());
    EXPECT_FALSE(screen->switchIndicator()->isVisible());
    waitAWhile(500ms);
    EXPECT_EQ(handler().currentIndex(), 1);
    device.delays.clear();

    // The cover of the first track and the queue sheet, as a picture of the build.
    ASSERT_TRUE(finishes(screen->controller()->playAt(0), "playAt"));
    ASSERT_TRUE(waitFor([&] { return handler().position() > 300ms; }, 30s))
        << "the first track did not start after the pick";
    ASSERT_FALSE(screen->controller()->albumArtPath(0).isEmpty());
    EXPECT_FALSE(screen->cover()->pixmap().isNull());
    EXPECT_EQ(screen->cover()->size(), QSize(260, 260));
    sheet = screen->openQueue();
    ASSERT_TRUE(sheet);
    // The sheet covers 62 % of the window's height: 900 × 0.62 = 558 pixels, within 2.
    EXPECT_NEAR(double(sheet->height()), 900 * 0.62, 2.0);
    ASSERT_EQ(sheet->list()->count(), 4);
    EXPECT_EQ(sheet->list()->currentRow(), 0);
    EXPECT_TRUE(sheet->list()->item(0)->text().startsWith("Intro\n")) << sheet->list()->item(0)->text().toStdString();
    // The window grab does not include the sheet, so the sheet's own grab is painted over the
    // bottom of the picture.
    QImage shot = window.grab().toImage();
    {
        QPainter painter(&shot);
        painter.drawImage(QPoint(0, shot.height() - sheet->height()), sheet->grab().toImage());
    }
    QSet<QRgb> colours;
    // Samples every 16th pixel in each direction; more than 8 distinct colours is a rough sign
    // that the cover and sheet were drawn rather than left blank.
    for (int y = 0; y < shot.height(); y += 16) {
        for (int x = 0; x < shot.width(); x += 16) {
            colours.insert(shot.pixel(x, y));
        }
    }
    EXPECT_GT(colours.size(), 8);
    // The picture is written only when PELMAR_BIN_DIR is set, to the folder above it.
    const QString artifacts = QString::fromLocal8Bit(qgetenv("PELMAR_BIN_DIR"));
    if (!artifacts.isEmpty()) {
        shot.save(artifacts + "/../remote-music-player.png");
    }

    // The status line reads the connection's figures.
    EXPECT_EQ(screen->statusLabel()->sourceText(),
              RemoteMusicPlayerScreen::statusLine(AppStrings::current(), false,
                                                  handler().state().bufferedPosition,
                                                  screen->controller()->sessionBytes()));
}

// Captures the real X screen, so the composed output of both the player window and the separate
// sheet window is checked.
TEST_F(RemoteMusicPlayerTest, ThePlayerWithTheCoverAndThenItsQueueSheetUnderXvfb) {
    ASSERT_TRUE(testing::onXDisplay()) << "tools/run-test puts this case on an X display";
    auto* screen = new RemoteMusicPlayerScreen(make(0));
    QWidget window;
    window.setWindowTitle("Music");
    window.resize(720, 900);
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(screen);
    window.show();
    ASSERT_TRUE(waitFor([&] { return !screen->controller()->loading(); }, 30s)) << "the screen kept loading";
    ASSERT_FALSE(screen->controller()->errorText()) << screen->controller()->errorText()->toStdString();
    ASSERT_TRUE(waitFor([&] { return handler().position() > 1500ms && !screen->cover()->pixmap().isNull(); }, 30s))
        << "the first track did not play with its cover; at " << handler().position().count();

    const QImage player = testing::captureFromScreen(&window);
    ASSERT_FALSE(player.isNull()) << "the window was not exposed";
    EXPECT_EQ(player.size(), window.size());
    EXPECT_TRUE(testing::looksDrawn(player));
    EXPECT_FALSE(testing::saveArtifact(player, "remote-music-player.png").isEmpty());

    // The queue sheet lies over the lower part of the window; the X screen shows both.
    MusicQueueSheet* sheet = screen->openQueue();
    ASSERT_TRUE(sheet);
    // The sheet is a window of its own; capturing before it is exposed would miss it.
    ASSERT_TRUE(waitFor([&] { return sheet->windowHandle() && sheet->windowHandle()->isExposed(); }, 10s));
    ASSERT_EQ(sheet->list()->count(), 4);
    sheet->raise();
    waitAWhile(500ms);
    // Grabbed as it stands: showing and raising the window again would put it over the sheet.
    const QRect area(window.mapToGlobal(QPoint(0, 0)), window.size());
    // Grabbing from the screen over the window's area catches the sheet lying on top, which a grab
    // of the window widget alone would not show.
    const QImage queue = window.screen()->grabWindow(0, area.x(), area.y(), area.width(), area.height()).toImage();
    ASSERT_FALSE(queue.isNull());
    EXPECT_TRUE(sheet->isVisible()) << "capturing the window closed the sheet";
    EXPECT_TRUE(testing::looksDrawn(queue));
    // The queue capture must differ from the earlier player capture, so the sheet is actually on
    // screen.
    EXPECT_NE(queue, player);
    EXPECT_FALSE(testing::saveArtifact(queue, "remote-music-queue.png").isEmpty());
    sheet->close();
}

}  // namespace
}  // namespace pelmar

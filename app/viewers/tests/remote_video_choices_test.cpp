// The video player's choices that need no device: quality by probe and relay allowance, the MIME
// type of a direct playback, the session id, and when the playlist moves on.
#include <gtest/gtest.h>

#include <QRegularExpression>
#include <functional>

#include "files/video_stream.h"
#include "test_support/qt_application.h"
#include "viewers/remote_video_player_controller.h"
#include "viewers/video_controls.h"

namespace pelmar {
namespace {

using namespace std::chrono_literals;
using Controller = RemoteVideoPlayerController;
using std::chrono::microseconds;

// Sets only the three fields these cases vary; the rest keep RemoteVideoMetadata's defaults.
RemoteVideoMetadata probe(bool directPlay, bool ffmpeg, qint64 height) {
    RemoteVideoMetadata metadata;
    metadata.directPlay = directPlay;
    metadata.ffmpegAvailable = ffmpeg;
    metadata.height = height;
    return metadata;
}

// Each row goes through resolveQuality, then transcodeQuality. The effective quality is original
// for a directly playable file, p480 under data saving, p720 for a 1080-line file that needs a
// transcode, and original when FFmpeg is missing, whatever the saving. A transcode of original
// asks for the tier covering the height, capped at 1080. Examples: 720 lines give p720, 721 give
// p1080, 480 give p480 and 2160 give p1080.
TEST(RemoteVideoChoicesTest, QualityFollowsTheProbeTheChoiceAndDataSaving) {
    struct Case {
        const char* name;
        VideoQuality selected;
        RemoteVideoMetadata metadata;
        bool dataSaving;
        VideoQuality effective;
        VideoQuality sent;  // the tier a transcode asks for
    };
    const Case cases[] = {
        {"4K MP4, no saving", VideoQuality::automatic, probe(true, true, 2160), false, VideoQuality::original,
         VideoQuality::p1080},
        {"4K MP4 while throttled", VideoQuality::automatic, probe(true, true, 2160), true, VideoQuality::p480,
         VideoQuality::p480},
        {"MKV 1080", VideoQuality::automatic, probe(false, true, 1080), false, VideoQuality::p720, VideoQuality::p720},
        {"MKV 1080 as Original", VideoQuality::original, probe(false, true, 1080), false, VideoQuality::original,
         VideoQuality::p1080},
        {"720 lines as Original", VideoQuality::original, probe(false, true, 720), false, VideoQuality::original,
         VideoQuality::p720},
        {"721 lines as Original", VideoQuality::original, probe(false, true, 721), false, VideoQuality::original,
         VideoQuality::p1080},
        {"480 lines as Original", VideoQuality::original, probe(false, true, 480), false, VideoQuality::original,
         VideoQuality::p480},
        {"small MKV", VideoQuality::automatic, probe(false, true, 480), false, VideoQuality::p480, VideoQuality::p480},
        {"no FFmpeg, direct file", VideoQuality::automatic, probe(true, false, 1080), true, VideoQuality::original,
         VideoQuality::p1080},
        {"no FFmpeg, MKV", VideoQuality::automatic, probe(false, false, 1080), false, VideoQuality::original,
         VideoQuality::p1080},
    };
    for (const Case& c : cases) {
        const VideoQuality effective = Controller::resolveQuality(c.selected, c.metadata, c.dataSaving);
        EXPECT_EQ(effective, c.effective) << c.name;
        EXPECT_EQ(Controller::transcodeQuality(effective, c.metadata), c.sent) << c.name;
    }
}

// "throttle" always saves data. Under "relay" with a 2'000'000'000 byte quota, usage is set so
// that 600, 400 or 0 MiB remain. For 600 MiB that is 2e9 - 629'145'600 = 1'370'854'400 bytes used.
// Only 400 MiB left turns saving on; with nothing left, saving is off.
TEST(RemoteVideoChoicesTest, DataSavingByTheRelayPolicy) {
    RelayPlaybackPolicy policy;
    policy.relayAction = "throttle";
    EXPECT_TRUE(Controller::dataSavingFor(policy));
    policy.relayAction = "relay";
    policy.relayQuotaBytes = 2'000'000'000;
    for (const auto& [remainingMiB, saving] : {std::pair{600, false}, {400, true}, {0, false}}) {
        policy.relayUsageBytes = policy.relayQuotaBytes - qint64(remainingMiB) * 1'048'576;
        EXPECT_EQ(Controller::dataSavingFor(policy), saving) << remainingMiB << " MiB left";
    }
}

// The extension is matched without regard to case, .m4v counts as MP4, and an unknown or missing
// extension falls back to octet-stream. The session id has the form video-<digits>-<16 digits>,
// and two calls for the same entry must differ.
TEST(RemoteVideoChoicesTest, MimeTypesAndSessionIds) {
    EXPECT_EQ(Controller::videoMime("a.MP4"), "video/mp4");
    EXPECT_EQ(Controller::videoMime("a.m4v"), "video/mp4");
    EXPECT_EQ(Controller::videoMime("a.mov"), "video/quicktime");
    EXPECT_EQ(Controller::videoMime("a.Mkv"), "video/x-matroska");
    EXPECT_EQ(Controller::videoMime("a.avi"), "application/octet-stream");
    EXPECT_EQ(Controller::videoMime("noextension"), "application/octet-stream");
    RemoteEntry entry;
    entry.relativePath = "Movies/a.mp4";
    const QString first = Controller::newSessionId(entry);
    EXPECT_TRUE(QRegularExpression("^video-\\d+-\\d{16}$").match(first).hasMatch()) << first.toStdString();
    EXPECT_NE(Controller::newSessionId(entry), first);
}

TEST(RemoteVideoChoicesTest, ThePlaylistMovesOnAtTheEndOfAVideo) {
    // alreadyAdvanced, buffering, completed, total, hasError, loading, playing, length, position, busy
    EXPECT_TRUE(shouldAutoAdvanceVideo(false, false, true, 60s, false, false, false, 3, 59'100ms, false));
    EXPECT_FALSE(shouldAutoAdvanceVideo(false, false, true, 60s, false, false, false, 1, 60s, false));
    EXPECT_FALSE(shouldAutoAdvanceVideo(false, false, false, 60s, false, false, true, 3, 60s, false));
    EXPECT_FALSE(shouldAutoAdvanceVideo(false, true, false, 60s, false, false, false, 3, 60s, false));
    // Neither completed nor playing: 1450 ms of a 1500 ms clip advances but 1350 ms does not, so
    // the end window lies between 50 and 150 ms.
    EXPECT_TRUE(shouldAutoAdvanceVideo(false, false, false, 1500ms, false, false, false, 2, 1450ms, false));
    EXPECT_FALSE(shouldAutoAdvanceVideo(false, false, false, 1500ms, false, false, false, 2, 1350ms, false));
    EXPECT_FALSE(shouldAutoAdvanceVideo(false, false, true, 60s, true, false, false, 3, 60s, false));
    EXPECT_FALSE(shouldAutoAdvanceVideo(true, false, true, 60s, false, false, false, 3, 60s, false));
    // position, maxPosition, userWantsPlay, length, total
    EXPECT_TRUE(shouldAutoAdvanceBySourceTimeline(false, 59'300ms, 59'300ms, true, 3, 60s, false));
    EXPECT_FALSE(shouldAutoAdvanceBySourceTimeline(false, 59'200ms, 59'200ms, true, 3, 60s, false));
    EXPECT_FALSE(shouldAutoAdvanceBySourceTimeline(false, 59'300ms, 59'300ms, true, 1, 60s, false));
    EXPECT_FALSE(shouldAutoAdvanceBySourceTimeline(false, 59'300ms, 59'300ms, false, 3, 60s, false));
    // A position of 1 s after a maximum of 51 s advances, while 47 s after the same maximum does
    // not; 59.2 s of 60 s is too early, 59.3 s is not.
    EXPECT_TRUE(shouldAutoAdvanceBySourceTimeline(false, 1s, 51s, true, 3, 60s, false));
    EXPECT_FALSE(shouldAutoAdvanceBySourceTimeline(false, 47s, 51s, true, 3, 60s, false));
    // position, duration, length, lastProgressedPosition
    EXPECT_TRUE(shouldAutoAdvanceAfterHlsWrap(false, 1s, 60s, 3, 58s, false));
    EXPECT_FALSE(shouldAutoAdvanceAfterHlsWrap(false, 3s, 60s, 3, 58s, false));
    EXPECT_FALSE(shouldAutoAdvanceAfterHlsWrap(false, 1s, 60s, 3, 54s, false));
    EXPECT_FALSE(shouldAutoAdvanceAfterHlsWrap(false, 1s, 5s, 3, 5s, false));
    // Previous restarts only past 2 s: 2.5 s restarts, exactly 2 s does not.
    EXPECT_TRUE(shouldRestartCurrentVideoOnPrevious(2500ms));
    EXPECT_FALSE(shouldRestartCurrentVideoOnPrevious(2s));
}

TEST(RemoteVideoChoicesTest, WhenThePlaylistMovesOnOrPreviousRestarts) {
    struct Case {
        const char* name;
        bool expected;
        std::function<bool()> predicate;
    };
    // Each case wraps its call in a lambda so the argument list sits next to the name that
    // explains it. "Exactly 750 ms before the end" being true makes that bound inclusive.
    const Case cases[] = {
        // alreadyAdvanced, position, maxPosition, userWantsPlay, length, total, busy
        {"60 s video at 59.3 s in a playlist of three", true,
         [] { return shouldAutoAdvanceBySourceTimeline(false, 59'300ms, 59'300ms, true, 3, 60s, false); }},
        {"exactly 750 ms before the end", true,
         [] { return shouldAutoAdvanceBySourceTimeline(false, 59'250ms, 59'250ms, true, 3, 60s, false); }},
        {"a playlist of one at 59.3 s", false,
         [] { return shouldAutoAdvanceBySourceTimeline(false, 59'300ms, 59'300ms, true, 1, 60s, false); }},
        {"busy at 59.3 s", false,
         [] { return shouldAutoAdvanceBySourceTimeline(false, 59'300ms, 59'300ms, true, 3, 60s, true); }},
        {"no length known", false,
         [] { return shouldAutoAdvanceBySourceTimeline(false, 59'300ms, 59'300ms, true, 3, 0s, false); }},
        // alreadyAdvanced, position, duration, length, lastProgressedPosition, busy
        {"HLS playlist restarted: 58 s of 60 s, back at 1 s", true,
         [] { return shouldAutoAdvanceAfterHlsWrap(false, 1s, 60s, 3, 58s, false); }},
        {"HLS wrap with a playlist of one", false,
         [] { return shouldAutoAdvanceAfterHlsWrap(false, 1s, 60s, 1, 58s, false); }},
        {"HLS wrap already advanced", false,
         [] { return shouldAutoAdvanceAfterHlsWrap(true, 1s, 60s, 3, 58s, false); }},
        // alreadyAdvanced, buffering, completed, total, hasError, loading, playing, length, position, busy
        {"1.5 s clip at 1.45 s, paused, not buffering, playlist of two", true,
         [] { return shouldAutoAdvanceVideo(false, false, false, 1500ms, false, false, false, 2, 1450ms, false); }},
        {"1.5 s clip at 1.35 s", false,
         [] { return shouldAutoAdvanceVideo(false, false, false, 1500ms, false, false, false, 2, 1350ms, false); }},
        {"completed 60 s video, playlist of one", false,
         [] { return shouldAutoAdvanceVideo(false, false, true, 60s, false, false, false, 1, 60s, false); }},
        {"completed while loading", false,
         [] { return shouldAutoAdvanceVideo(false, false, true, 60s, false, true, false, 3, 60s, false); }},
        {"stopped at the end but buffering", false,
         [] { return shouldAutoAdvanceVideo(false, true, false, 60s, false, false, false, 3, 59'500ms, false); }},
        {"previous at 2.5 s restarts", true, [] { return shouldRestartCurrentVideoOnPrevious(2500ms); }},
        {"previous at 1.5 s moves back", false, [] { return shouldRestartCurrentVideoOnPrevious(1500ms); }},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.predicate(), c.expected) << c.name;
    }
}

TEST(RemoteVideoChoicesTest, TimesBitrateAndSliderRange) {
    // Under an hour the text is MM:SS, from an hour it is H:MM:SS, and a negative time shows
    // 00:00.
    const std::pair<microseconds, const char*> times[] = {
        {600s, "10:00"}, {303s, "05:03"}, {3723s, "1:02:03"}, {3900s, "1:05:00"}, {3599s, "59:59"}, {0s, "00:00"},
        {-5s, "00:00"},
    };
    for (const auto& [time, text] : times) {
        EXPECT_EQ(VideoControls::clockText(time), text) << text;
    }
    EXPECT_EQ(VideoControls::timeLine(600s, 3900s, 0, false), "10:00 / 1:05:00");
    // 2'450'000 bits per second shows as 2.5 Mbps with one decimal, and the last flag adds
    // "relay".
    EXPECT_EQ(VideoControls::timeLine(65s, 3599s, 2'450'000, true), "01:05 / 59:59 · 2.5 Mbps relay");
    EXPECT_EQ(VideoControls::timeLine(65s, 3599s, 2'450'000, false), "01:05 / 59:59 · 2.5 Mbps");
    // Milliseconds inside an int, at least 1, whatever length a peer reports.
    EXPECT_EQ(VideoControls::sliderMaximum(0s), 1);
    EXPECT_EQ(VideoControls::sliderMaximum(3900s), 3'900'000);
    // A year is 31'536'000'000 ms, past int's 2'147'483'647, so the maximum is clamped; zero
    // length still gives 1.
    EXPECT_EQ(VideoControls::sliderMaximum(std::chrono::hours(24 * 365)), std::numeric_limits<int>::max());
}

TEST(RemoteVideoChoicesTest, RelayLevelsAndRemainingSizes) {
    const qint64 quota = 10'000;
    // used/quota sets the level: 6'999 of 10'000 (69.99 %) is 0, 7'200 is 70, 9'100 is 90, and
    // 10'000 or more is 100. A session that is not relayed, or a zero quota, gives 0.
    const std::tuple<bool, qint64, qint64, int> levels[] = {
        {true, 6'999, quota, 0}, {true, 7'200, quota, 70}, {true, 9'100, quota, 90}, {true, 10'000, quota, 100},
        {true, 12'000, quota, 100}, {false, 12'000, quota, 0}, {true, 12'000, 0, 0},
    };
    for (const auto& [relayed, used, q, level] : levels) {
        EXPECT_EQ(Controller::relayLevel(relayed, used, q), level) << used << " of " << q << " relayed " << relayed;
    }
    const std::pair<qint64, const char*> sizes[] = {
        {900LL * 1'048'576, "900MB"}, {1'610'612'736, "1.5GB"}, {0, "0MB"}, {1'073'741'823, "1024MB"},
        {1'073'741'824, "1.0GB"},
    };
    for (const auto& [bytes, text] : sizes) {
        EXPECT_EQ(Controller::friendlyDataSize(bytes), text) << bytes;
    }
    const Controller::Notice notice{"원격 연결 보조 데이터를 70% 이상 사용했습니다.", "900MB"};
    // text() joins the message and the remaining size with a fixed label between them, separated
    // by spaces.
    EXPECT_EQ(notice.text(), "원격 연결 보조 데이터를 70% 이상 사용했습니다. 남은 용량 900MB");
}

}  // namespace
}  // namespace pelmar

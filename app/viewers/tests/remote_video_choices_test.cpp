// The video player's choices that need no device: quality by probe and relay allowance, the MIME
// type of a direct playback, the session id, and when the playlist moves on.
#include <gtest/gtest.h>

#include <QRegularExpression>

#include "files/video_stream.h"
#include "test_support/qt_application.h"
#include "viewers/remote_video_player_controller.h"

namespace pelmar {
namespace {

using namespace std::chrono_literals;
using Controller = RemoteVideoPlayerController;

RemoteVideoMetadata probe(bool directPlay, bool ffmpeg, qint64 height) {
    RemoteVideoMetadata metadata;
    metadata.directPlay = directPlay;
    metadata.ffmpegAvailable = ffmpeg;
    metadata.height = height;
    return metadata;
}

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
    EXPECT_TRUE(shouldAutoAdvanceVideo(false, false, false, 1500ms, false, false, false, 2, 1450ms, false));
    EXPECT_FALSE(shouldAutoAdvanceVideo(false, false, false, 1500ms, false, false, false, 2, 1350ms, false));
    EXPECT_FALSE(shouldAutoAdvanceVideo(false, false, true, 60s, true, false, false, 3, 60s, false));
    EXPECT_FALSE(shouldAutoAdvanceVideo(true, false, true, 60s, false, false, false, 3, 60s, false));
    // position, maxPosition, userWantsPlay, length, total
    EXPECT_TRUE(shouldAutoAdvanceBySourceTimeline(false, 59'300ms, 59'300ms, true, 3, 60s, false));
    EXPECT_FALSE(shouldAutoAdvanceBySourceTimeline(false, 59'200ms, 59'200ms, true, 3, 60s, false));
    EXPECT_FALSE(shouldAutoAdvanceBySourceTimeline(false, 59'300ms, 59'300ms, true, 1, 60s, false));
    EXPECT_FALSE(shouldAutoAdvanceBySourceTimeline(false, 59'300ms, 59'300ms, false, 3, 60s, false));
    EXPECT_TRUE(shouldAutoAdvanceBySourceTimeline(false, 1s, 51s, true, 3, 60s, false));
    EXPECT_FALSE(shouldAutoAdvanceBySourceTimeline(false, 47s, 51s, true, 3, 60s, false));
    // position, duration, length, lastProgressedPosition
    EXPECT_TRUE(shouldAutoAdvanceAfterHlsWrap(false, 1s, 60s, 3, 58s, false));
    EXPECT_FALSE(shouldAutoAdvanceAfterHlsWrap(false, 3s, 60s, 3, 58s, false));
    EXPECT_FALSE(shouldAutoAdvanceAfterHlsWrap(false, 1s, 60s, 3, 54s, false));
    EXPECT_FALSE(shouldAutoAdvanceAfterHlsWrap(false, 1s, 5s, 3, 5s, false));
    EXPECT_TRUE(shouldRestartCurrentVideoOnPrevious(2500ms));
    EXPECT_FALSE(shouldRestartCurrentVideoOnPrevious(2s));
}

}  // namespace
}  // namespace pelmar

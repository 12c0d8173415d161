// The readers of probe replies: what each key becomes and which replies fail.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

#include "common/json_reader.h"
#include "files/remote_document_metadata.h"
#include "files/remote_text_metadata.h"
#include "files/video_stream.h"

namespace pelmar {
namespace {

using namespace std::chrono_literals;

// Checks how RemoteVideoMetadata::fromJson reads a probe reply: which keys may be absent, how
// numbers are cut down, which markers switch options on, and which wrong types make the whole
// reading throw JsonTypeError.
TEST(RemoteVideoMetadataTest, ReadsTheProbeReplyStrictly) {
    // With "size" as the only key, every other field is expected to keep its empty default: zero
    // duration, zero height, all three flags false and no tracks.
    const RemoteVideoMetadata bare = RemoteVideoMetadata::fromJson({{"size", 12}});
    EXPECT_EQ(bare.duration, 0us);
    EXPECT_EQ(bare.height, 0);
    EXPECT_FALSE(bare.directPlay || bare.ffmpegAvailable || bare.chunkedRangeTransport);
    EXPECT_TRUE(bare.audioTracks.isEmpty() && bare.subtitleTracks.isEmpty());

    // Fractions are dropped rather than rounded (size 9.5 reads as 9, durationMs 5000.9 as 5000
    // ms), and a null directPlay reads as false instead of failing.
    const RemoteVideoMetadata full = RemoteVideoMetadata::fromJson(
        {{"size", 9.5},
         {"durationMs", 5000.9},
         {"height", 720},
         {"width", 1280},
         {"directPlay", QJsonValue()},
         {"ffmpegAvailable", true},
         {"hardwareEncoders", QJsonArray{"h264_nvenc"}},
         {"audioTracks", QJsonArray{QJsonObject{{"index", 2}}}},
         {"subtitleTracks", QJsonArray{QJsonObject{{"index", 3}, {"codec", "subrip"}, {"title", "Korean"}}}},
         {"rangeTransport", "chunked_v1"}});
    EXPECT_EQ(full.size, 9);
    EXPECT_EQ(full.duration, 5000ms);
    EXPECT_EQ(full.height, 720);
    EXPECT_FALSE(full.directPlay);
    EXPECT_TRUE(full.ffmpegAvailable);
    ASSERT_EQ(full.audioTracks.size(), 1);
    EXPECT_EQ(full.audioTracks[0].index, 2);
    // An audio track given only an index is expected to show "und (unknown)" as its name, while a
    // subtitle track with a title shows that title.
    EXPECT_EQ(full.audioTracks[0].displayName(), "und (unknown)");
    EXPECT_EQ(full.subtitleTracks[0].displayName(), "Korean");
    EXPECT_TRUE(full.chunkedRangeTransport);
    // Only the exact value "chunked_v1" turns on chunked range transport; "chunked_v2" leaves it
    // off without failing the reading.
    EXPECT_FALSE(
        RemoteVideoMetadata::fromJson({{"size", 1}, {"rangeTransport", "chunked_v2"}}).chunkedRangeTransport);

    // Each reply here holds one fault: size missing, or a string where a number belongs, a number
    // where a string belongs, a track that is not an object, a subtitle track with no index, or an
    // encoder name that is not a string.
    const QJsonObject refused[] = {
        {},
        {{"size", "12"}},
        {{"size", 1}, {"directPlay", "yes"}},
        {{"size", 1}, {"container", 4}},
        {{"size", 1}, {"audioTracks", QJsonArray{1}}},
        {{"size", 1}, {"subtitleTracks", QJsonArray{QJsonObject{{"codec", "srt"}}}}},
        {{"size", 1}, {"hardwareEncoders", QJsonArray{1}}},
    };
    for (const QJsonObject& reply : refused) {
        EXPECT_THROW(RemoteVideoMetadata::fromJson(reply), JsonTypeError)
            << QJsonValue(reply).toVariant().toString().toStdString();
    }
    // The quality wire names: automatic and original both go out as "480p", the same as a plain
    // 480p request.
    EXPECT_EQ(videoQualityWireName(VideoQuality::p1080), "1080p");
    EXPECT_EQ(videoQualityWireName(VideoQuality::p720), "720p");
    EXPECT_EQ(videoQualityWireName(VideoQuality::automatic), "480p");
    EXPECT_EQ(videoQualityWireName(VideoQuality::original), "480p");
}

// Checks the document and text probe readers: how the preview kind is chosen, which keys default
// when absent, and which types fail.
TEST(RemoteDocumentAndTextMetadataTest, ReadTheirProbeReplies) {
    const QJsonObject base{{"sessionId", "d1"}, {"format", "docx"}, {"fileVersion", "v"}};
    // Only "converted_pdf" and "text" pick their own kind; any other string, a number or null
    // falls back to pdf rather than failing.
    const struct {
        QJsonValue kind;
        DocumentPreviewKind expected;
    } kinds[] = {{"converted_pdf", DocumentPreviewKind::convertedPdf},
                 {"text", DocumentPreviewKind::text},
                 {"pdf", DocumentPreviewKind::pdf},
                 {"image", DocumentPreviewKind::pdf},
                 {7, DocumentPreviewKind::pdf},
                 {QJsonValue(), DocumentPreviewKind::pdf}};
    for (const auto& c : kinds) {
        QJsonObject reply = base;
        reply.insert("kind", c.kind);
        EXPECT_EQ(RemoteDocumentMetadata::fromJson(reply).kind, c.expected);
    }
    // With only the three required keys present, size is 0, every flag is false and both optional
    // texts are empty.
    const RemoteDocumentMetadata document = RemoteDocumentMetadata::fromJson(base);
    EXPECT_EQ(document.size, 0);
    EXPECT_FALSE(document.previewSupported || document.canPrint || document.canDownload);
    EXPECT_FALSE(document.failureReason || document.textPreview);
    // Copies the base reply and lays the given keys over it, so a key that base also holds is
    // replaced.
    const auto with = [&](const QJsonObject& keys) {
        QJsonObject reply = base;
        for (auto it = keys.begin(); it != keys.end(); ++it) {
            reply.insert(it.key(), it.value());
        }
        return reply;
    };
    // Size 1234.9 reads as 1234; a null canPrint or textPreview counts as absent rather than as a
    // type fault.
    const RemoteDocumentMetadata full = RemoteDocumentMetadata::fromJson(
        with({{"size", 1234.9}, {"previewSupported", true}, {"failureReason", "Slow converter."},
              {"canPrint", QJsonValue()}, {"textPreview", QJsonValue()}, {"converterAvailable", true}}));
    EXPECT_EQ(full.size, 1234);
    EXPECT_TRUE(full.previewSupported);
    EXPECT_EQ(full.failureReason, QString("Slow converter."));
    EXPECT_FALSE(full.canPrint || full.textPreview);

    // A required key missing or not a text, or an optional one of another type, fails the reading
    // (a kept value or not).
    const QJsonObject refused[] = {
        {{"sessionId", "d1"}, {"format", "pdf"}},
        {{"sessionId", 1}, {"format", "pdf"}, {"fileVersion", "v"}},
        with({{"converterAvailable", "yes"}}),
        with({{"previewSupported", "yes"}}),
        with({{"size", "12"}}),
        with({{"canDownload", 1}}),
        with({{"failureReason", false}}),
        with({{"textPreview", QJsonArray{"a"}}}),
    };
    // The failing reply is printed as compact JSON so the message shows which case did not throw.
    for (const QJsonObject& reply : refused) {
        EXPECT_THROW(RemoteDocumentMetadata::fromJson(reply), JsonTypeError)
            << QJsonDocument(reply).toJson(QJsonDocument::Compact).toStdString();
    }

    // Unknown keys such as "extra" are ignored, size 10.8 is cut to 10, and a missing canEdit
    // reads as false.
    const RemoteTextMetadata text = RemoteTextMetadata::fromJson(
        {{"sessionId", "t"}, {"fileId", "a.txt"}, {"fileVersion", "v"}, {"size", 10.8}, {"extra", 1}});
    EXPECT_EQ(text.size, 10);
    EXPECT_FALSE(text.canEdit);
    // Unlike the document reply, size is required here, so leaving it out fails.
    EXPECT_THROW(RemoteTextMetadata::fromJson({{"sessionId", "t"}, {"fileId", "a"}, {"fileVersion", "v"}}),
                 JsonTypeError);
    // canEdit given as the number 1 fails instead of counting as true.
    EXPECT_THROW(
        RemoteTextMetadata::fromJson(
            {{"sessionId", "t"}, {"fileId", "a"}, {"fileVersion", "v"}, {"size", 1}, {"canEdit", 1}}),
        JsonTypeError);
}

}  // namespace
}  // namespace pelmar

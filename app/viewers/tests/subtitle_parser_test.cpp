// The subtitle reader: SubRip and WebVTT blocks, the blocks it skips, time stamps and the lookup.
#include <gtest/gtest.h>

#include "viewers/subtitle_parser.h"

namespace pelmar {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// The byte-order mark, CRLF line ends, cue numbers and tags are all dropped; the lines of a cue
// are joined with "\n", and the cues come back sorted by start even though the file lists them out
// of order.
TEST(SubtitleParserTest, ASubRipFileWithMarksNumbersAndTagsGivesCleanSortedCues) {
    const QString text = QString(QChar(0xFEFF)) +
                         "1\r\n00:00:03,000 --> 00:00:04,500\r\nSecond <b>line</b>\r\n\r\n"
                         "2\r\n00:00:01,000 --> 00:00:02,000\r\n<i>First</i>\r\ncontinued\r\n\r\n\r\n";
    const QList<SubtitleCue> cues = SubtitleParser::parse(text);
    ASSERT_EQ(cues.size(), 2);
    EXPECT_EQ(cues[0], (SubtitleCue{1000ms, 2000ms, "First\ncontinued"}));
    EXPECT_EQ(cues[1], (SubtitleCue{3000ms, 4500ms, "Second line"}));
    EXPECT_EQ(SubtitleParser::textAt(cues, 2000ms), QString("First\ncontinued"));  // ends inclusive
    // 2500 ms falls in the gap between the first cue's end and the second cue's start, so nothing
    // is shown.
    EXPECT_EQ(SubtitleParser::textAt(cues, 2500ms), std::nullopt);
}

// A block that fails to read is dropped on its own, and the blocks around it are still read.
TEST(SubtitleParserTest, BlocksThatDoNotReadAreSkippedOneByOne) {
    struct Case {
        const char* name;
        QString text;
        QList<SubtitleCue> cues;
    };
    // In the last case a lone carriage return acts as a line break, and two of them end a block,
    // just as blank lines do.
    const QList<Case> cases = {
        {"header directly followed by a cue loses that cue",
         "WEBVTT\n00:01.000 --> 00:02.000\nlost\n\n00:03.000 --> 00:04.000\nkept", {{3000ms, 4000ms, "kept"}}},
        {"end before or at start", "00:00:05,000 --> 00:00:05,000\nsame\n\n00:00:06,000 --> 00:00:05,000\nback", {}},
        {"cue settings after the end", "00:00:01.000 --> 00:00:02.000 align:start line:0\nset",
         {{1000ms, 2000ms, "set"}}},
        {"only tags and blanks", "00:00:01,000 --> 00:00:02,000\n<i> </i>\n   ", {}},
        {"no timing line", "1\nJust text", {}},
        {"two arrows", "00:01.000 --> 00:02.000 --> 00:03.000\nx", {}},
        {"bad stamp", "00:xx.000 --> 00:02.000\nx\n\n1:2:3:4 --> 00:02.000\ny", {}},
        {"lone carriage returns", "00:01.000 --> 00:02.000\rcr\r\r00:03.000 --> 00:04.000\rdone",
         {{1000ms, 2000ms, "cr"}, {3000ms, 4000ms, "done"}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SubtitleParser::parse(c.text), c.cues) << c.name;
    }
}

// Both "hh:mm:ss,mmm" and "mm:ss.mmm" are read; an extra fraction digit is rounded: 0.0005 s is
// half a millisecond, so one hour gives 3,600,000 + 1 ms; bare seconds such as "62.5" are refused.
TEST(SubtitleParserTest, TimeStampsInBothFormsAndOverlappingCues) {
    EXPECT_EQ(SubtitleParser::duration("00:01:02,500"), milliseconds(62'500));
    EXPECT_EQ(SubtitleParser::duration("01:02.500"), milliseconds(62'500));
    EXPECT_EQ(SubtitleParser::duration("1:00:00.0005"), milliseconds(3'600'001));  // half away from zero
    EXPECT_EQ(SubtitleParser::duration("62.5"), std::nullopt);
    const QList<SubtitleCue> cues =
        SubtitleParser::parse("00:00:01,000 --> 00:00:05,000\nlong\n\n00:00:02,000 --> 00:00:03,000\nshort");
    // At 2500 ms both cues are showing; the lookup is expected to give the cue that starts first.
    EXPECT_EQ(SubtitleParser::textAt(cues, 2500ms), QString("long"));
}

}  // namespace
}  // namespace pelmar

// Timed subtitle cues from SubRip (".srt") and WebVTT (".vtt") text: blocks separated by blank lines,
// each with a "start --> end" timing line and its text; numbers, headers, cue settings and tags are
// dropped, and blocks that do not read are skipped one by one.
#pragma once

#include <QList>
#include <QString>
#include <chrono>
#include <optional>

namespace pelmar {

struct SubtitleCue {
    std::chrono::milliseconds start{0};
    std::chrono::milliseconds end{0};
    QString text;  // may hold line breaks

    bool operator==(const SubtitleCue&) const = default;
};

class SubtitleParser {
  public:
    // The cues sorted by start.
    static QList<SubtitleCue> parse(QString text);
    // "hh:mm:ss.mmm", "mm:ss.mmm", with "," or "." before the milliseconds; none when it does not read.
    static std::optional<std::chrono::milliseconds> duration(const QString& stamp);
    // The text of the first cue (in sorted order) whose start and end enclose the position.
    static std::optional<QString> textAt(const QList<SubtitleCue>& cues, std::chrono::milliseconds position);

  private:
    static std::optional<SubtitleCue> parseBlock(const QString& block);
};

}  // namespace pelmar

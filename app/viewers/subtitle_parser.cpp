/*
 * Subtitle text is turned into cues, and the cue for a playback position is looked up. parse evens
 * out line endings, drops the first byte-order mark and splits on runs of blank lines. Each block
 * goes through parseBlock, which reads both time stamps with duration. The surviving cues are
 * sorted by start, and textAt scans that sorted list.
 */
#include "viewers/subtitle_parser.h"

#include <QRegularExpression>
#include <QStringList>
#include <algorithm>
#include <cmath>

namespace pelmar {

using std::chrono::milliseconds;

QList<SubtitleCue> SubtitleParser::parse(QString text) {
    // "\r\n" must go first: turning each "\r" into "\n" first would make every Windows line end a
    // blank line and split cues apart.
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(u'\r', u'\n');
    const qsizetype mark = text.indexOf(QChar(0xFEFF));
    if (mark >= 0) {
        text.remove(mark, 1);
    }
    static const QRegularExpression blankLines(QStringLiteral("\n{2,}"));
    QList<SubtitleCue> cues;
    for (const QString& block : text.split(blankLines)) {
        if (auto cue = parseBlock(block)) {
            cues.append(*cue);
        }
    }
    // A stable sort keeps file order among cues with the same start, so textAt returns the one
    // written first.
    std::stable_sort(cues.begin(), cues.end(),
                     [](const SubtitleCue& a, const SubtitleCue& b) { return a.start < b.start; });
    return cues;
}

std::optional<SubtitleCue> SubtitleParser::parseBlock(const QString& block) {
    QStringList lines;
    for (const QString& line : block.split(u'\n')) {
        if (!line.trimmed().isEmpty()) {
            lines.append(line);
        }
    }
    // A block that starts with the WEBVTT header gives no cue, along with any lines that follow it
    // in the same block.
    if (lines.isEmpty() || lines.first().trimmed() == QStringLiteral("WEBVTT")) {
        return std::nullopt;
    }
    // Lines before the timing line, such as an SRT cue number, are ignored.
    const qsizetype timing = lines.indexOf(QRegularExpression(QStringLiteral(".*-->.*")));
    if (timing < 0) {
        return std::nullopt;
    }
    const QStringList parts = lines[timing].split(QStringLiteral("-->"));
    if (parts.size() != 2) {
        return std::nullopt;
    }
    const QString endText = parts[1].trimmed();
    const auto start = duration(parts[0].trimmed());
    // Only the first word after the arrow is read, so WebVTT cue settings after the end stamp are
    // left out.
    const auto end = duration(endText.section(u' ', 0, 0));
    // Cues that last no time, or end before they start, are skipped.
    if (!start || !end || *start >= *end) {
        return std::nullopt;
    }
    static const QRegularExpression tag(QStringLiteral("<[^>]*>"));
    QString text = lines.mid(timing + 1).join(u'\n');
    text.remove(tag);
    text = text.trimmed();
    if (text.isEmpty()) {
        return std::nullopt;
    }
    return SubtitleCue{*start, *end, text};
}

std::optional<milliseconds> SubtitleParser::duration(const QString& stamp) {
    QString value = stamp;
    value.replace(u',', u'.');
    const QStringList parts = value.split(u':');
    if (parts.size() != 2 && parts.size() != 3) {
        return std::nullopt;
    }
    bool ok = false;
    // For "01:02:03,500": seconds 3.5, minutes 2, hours 1, giving 3500 + 120000 + 3600000 =
    // 3723500 ms. Minutes are not range-checked, so "90:00" reads as 5400000.
    const double seconds = parts.last().toDouble(&ok);
    if (!ok) {
        return std::nullopt;
    }
    const qint64 minutes = parts[parts.size() - 2].toLongLong(&ok);
    if (!ok) {
        return std::nullopt;
    }
    qint64 hours = 0;
    if (parts.size() == 3) {
        hours = parts[0].toLongLong(&ok);
        if (!ok) {
            return std::nullopt;
        }
    }
    return milliseconds(qint64(std::round(seconds * 1000)) + minutes * 60'000 + hours * 3'600'000);
}

std::optional<QString> SubtitleParser::textAt(const QList<SubtitleCue>& cues, milliseconds position) {
    for (const SubtitleCue& cue : cues) {
        // Both ends count as inside. Where one cue ends just as the next starts, the earlier cue
        // wins.
        if (cue.start <= position && cue.end >= position) {
            return cue.text;
        }
    }
    return std::nullopt;
}

}  // namespace pelmar

// What the tray shows: the status line, the tooltip and the menu, in English, Korean and Japanese,
// from the rows "tray..." of the application's interface table.
#pragma once

#include <QString>

#include <cstdint>

namespace pelmar::host {

struct TrayTexts {
    QString running;
    QString paused;
    QString unavailable;
    QString uploadLabel;    // ends with a blank
    QString downloadLabel;  // ends with a blank
    QString open;
    QString resume;
    QString pause;
    QString exit;
};

// The status line before the application has reported anything, in every language.
inline constexpr char kTrayStartStatus[] = "Starting background sync";
inline constexpr int kTrayTooltipUnits = 127;
inline constexpr int kBalloonTitleUnits = 63;
inline constexpr int kBalloonMessageUnits = 255;

// Korean for exactly "ko", Japanese for exactly "ja", English for anything else ("ko-KR" too).
const TrayTexts& trayTextsFor(const QString& locale);

// "<state text> | <upload label><uploads> | <download label><downloads>". Only "running" and
// "paused" have their own state text; every other state reads as unavailable.
QString trayStatusLine(const QString& state, std::int32_t uploads, std::int32_t downloads,
                       const QString& locale);

// "Pelmar - " and the status line, cut to what the tray can show.
QString trayTooltip(const QString& statusLine);

// The first `units` UTF-16 units of `text`, without leaving half of a surrogate pair at the end.
QString cutToUnits(const QString& text, int units);

}  // namespace pelmar::host

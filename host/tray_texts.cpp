/*
 * Reads the "tray..." rows of the compiled-in JSON table once into maps from language to text.
 * From them it builds one TrayTexts set each for English, Korean and Japanese, and picks a set by
 * exact locale match. trayStatusLine joins a state text and two labelled counts from the chosen
 * set. trayTooltip puts "Pelmar - " in front and cuts the result with cutToUnits, which counts
 * UTF-16 units and never ends on a lone high surrogate.
 */
#include "tray_texts.h"

#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

// Resources of a static library are registered by hand, outside any namespace.
static void registerHostTexts() {
    // The resource has to be registered before its path can be opened, so readRows calls this
    // first.
    Q_INIT_RESOURCE(host_texts);
}

namespace pelmar::host {
namespace {

// The application's interface table, compiled into the program (host/host_texts.qrc): the tray
// speaks from the same rows as the window.
const QString kTableResource = QStringLiteral(":/host/l10n/main.json");

// Each key's row: language -> text.
using Rows = QHash<QString, QHash<QString, QString>>;

Rows readRows() {
    registerHostTexts();
    Rows rows;
    QFile file(kTableResource);
    // If the resource cannot be opened, the rows stay empty. textsIn then falls back to the key
    // names themselves, so the menu would read "trayRunning" and so on.
    if (!file.open(QIODevice::ReadOnly)) {
        return rows;
    }
    const QJsonArray table = QJsonDocument::fromJson(file.readAll()).array();
    for (const QJsonValue& value : table) {
        const QJsonObject row = value.toObject();
        const QString key = row.value(QStringLiteral("key")).toString();
        // Only the tray keys are kept; the window's other rows in the same table are skipped.
        if (!key.startsWith(QLatin1String("tray"))) {
            continue;
        }
        // Only these three languages are read. An absent language value becomes an empty string,
        // which textsIn treats as missing.
        for (const char* language : {"en", "ko", "ja"}) {
            rows[key].insert(QLatin1String(language), row.value(QLatin1String(language)).toString());
        }
    }
    return rows;
}

TrayTexts textsIn(const Rows& rows, const QString& language) {
    // English where the language's row is missing; the key itself where the table is.
    const auto text = [&](const char* key) {
        const QHash<QString, QString> row = rows.value(QLatin1String(key));
        const QString found = row.value(language);
        // Example: a row whose "ja" text is empty yields its "en" text. A key absent from the
        // table yields the key itself, because the empty default row has no "en" either.
        return !found.isEmpty() ? found : row.value(QStringLiteral("en"), QLatin1String(key));
    };
    return TrayTexts{
        text("trayRunning"),
        text("trayPaused"),
        text("trayUnavailable"),
        text("trayUpload") + QLatin1Char(' '),
        text("trayDownload") + QLatin1Char(' '),
        text("trayOpen"),
        text("trayResume"),
        text("trayPause"),
        text("trayExit"),
    };
}

}  // namespace

const TrayTexts& trayTextsFor(const QString& locale) {
    // Function-local statics are built once on the first call, and their initialisation is
    // thread-safe. Later calls only compare the locale.
    static const Rows rows = readRows();
    static const TrayTexts english = textsIn(rows, QStringLiteral("en"));
    static const TrayTexts korean = textsIn(rows, QStringLiteral("ko"));
    static const TrayTexts japanese = textsIn(rows, QStringLiteral("ja"));
    // The comparison is exact and case-sensitive, so "ko-KR" and "KO" both get English.
    if (locale == QLatin1String("ko")) {
        return korean;
    }
    if (locale == QLatin1String("ja")) {
        return japanese;
    }
    return english;
}

QString trayStatusLine(const QString& state, std::int32_t uploads, std::int32_t downloads,
                       const QString& locale) {
    const TrayTexts& texts = trayTextsFor(locale);
    // States are matched exactly. "Paused", an empty string and anything unknown all take the
    // unavailable text.
    const QString& stateText = state == QLatin1String("running")  ? texts.running
                               : state == QLatin1String("paused") ? texts.paused
                                                                  : texts.unavailable;
    return stateText + QStringLiteral(" | ") + texts.uploadLabel + QString::number(uploads) +
           QStringLiteral(" | ") + texts.downloadLabel + QString::number(downloads);
}

QString trayTooltip(const QString& statusLine) {
    return cutToUnits(QStringLiteral("Pelmar - ") + statusLine, kTrayTooltipUnits);
}

QString cutToUnits(const QString& text, int units) {
    // Text that already fits is returned unchanged, whatever it ends with.
    if (text.size() <= units) {
        return text;
    }
    QString cut = text.left(units);
    // The isEmpty check keeps back() away from an empty cut when units is zero. Example: with 127
    // units and an emoji starting at unit 127, the high surrogate would be last, so it is chopped
    // and 126 units remain.
    if (!cut.isEmpty() && cut.back().isHighSurrogate()) {
        cut.chop(1);
    }
    return cut;
}

}  // namespace pelmar::host

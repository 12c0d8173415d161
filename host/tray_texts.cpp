#include "tray_texts.h"

namespace pelmar::host {

const TrayTexts& trayTextsFor(const QString& locale) {
    static const TrayTexts english{
        QStringLiteral("Syncing"),
        QStringLiteral("Paused"),
        QStringLiteral("Background sync unavailable"),
        QStringLiteral("Upload "),
        QStringLiteral("Download "),
        QStringLiteral("Open Pelmar"),
        QStringLiteral("Resume sync"),
        QStringLiteral("Pause sync"),
        QStringLiteral("Exit"),
    };
    static const TrayTexts korean{
        QStringLiteral("동기화 중"),
        QStringLiteral("일시정지"),
        QStringLiteral("백그라운드 동기화 사용 불가"),
        QStringLiteral("업로드 "),
        QStringLiteral("다운로드 "),
        QStringLiteral("Pelmar 열기"),
        QStringLiteral("동기화 계속"),
        QStringLiteral("동기화 일시정지"),
        QStringLiteral("종료"),
    };
    static const TrayTexts japanese{
        QStringLiteral("同期中"),
        QStringLiteral("一時停止"),
        QStringLiteral("バックグラウンド同期を利用できません"),
        QStringLiteral("アップロード "),
        QStringLiteral("ダウンロード "),
        QStringLiteral("Pelmarを開く"),
        QStringLiteral("同期を再開"),
        QStringLiteral("同期を一時停止"),
        QStringLiteral("終了"),
    };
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
    if (text.size() <= units) {
        return text;
    }
    QString cut = text.left(units);
    if (!cut.isEmpty() && cut.back().isHighSurrogate()) {
        cut.chop(1);
    }
    return cut;
}

}  // namespace pelmar::host

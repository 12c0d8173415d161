/*
 * Paints the program icon at several square sizes and gathers them into one QIcon, from which Qt
 * picks the size each use needs.
 */
#include "host_icon.h"

#include <QFont>
#include <QPainter>
#include <QPixmap>

namespace pelmar::host {

// Drawn rather than shipped, so that the program needs no image files beside it.
QIcon pelmarIcon() {
    QIcon icon;
    for (const int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0x2f, 0x6f, 0xeb));
        // Corner radius and letter size scale with the side: at 32 pixels the radius is 7.04 and
        // the letter is 21 pixels after truncation.
        painter.drawRoundedRect(QRectF(0, 0, size, size), size * 0.22, size * 0.22);
        QFont font = painter.font();
        font.setBold(true);
        font.setPixelSize(static_cast<int>(size * 0.68));
        painter.setFont(font);
        painter.setPen(Qt::white);
        painter.drawText(QRect(0, 0, size, size), Qt::AlignCenter, QStringLiteral("P"));
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

}  // namespace pelmar::host

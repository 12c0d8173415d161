// Draws the product symbol, "assets/branding/pelmar-symbol-1024.png", at build time: a rounded blue
// square holding three linked devices around a shared centre. Usage: draw_pelmar_symbol <out.png>
#include <QColor>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QPointF>
#include <cmath>
#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: draw_pelmar_symbol <out.png>\n");
        return 2;
    }
    constexpr int kSize = 1024;
    QImage image(kSize, kSize, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);

    // The tile: the interface's seed blue, lighter towards the top left.
    QLinearGradient fill(0, 0, kSize, kSize);
    fill.setColorAt(0.0, QColor(0x4A, 0x86, 0xF0));
    fill.setColorAt(1.0, QColor(0x1C, 0x4F, 0xB8));
    QPainterPath tile;
    tile.addRoundedRect(QRectF(32, 32, kSize - 64, kSize - 64), 224, 224);
    painter.fillPath(tile, fill);

    // Three devices on a circle, each linked to the centre and to its neighbours.
    const QPointF centre(kSize / 2.0, kSize / 2.0 + 16);
    constexpr double kRadius = 270;
    QPointF nodes[3];
    for (int i = 0; i < 3; ++i) {
        const double angle = -M_PI / 2 + i * 2 * M_PI / 3;
        nodes[i] = centre + QPointF(std::cos(angle) * kRadius, std::sin(angle) * kRadius);
    }
    QPen ring(QColor(255, 255, 255, 110), 30, Qt::SolidLine, Qt::RoundCap);
    painter.setPen(ring);
    for (int i = 0; i < 3; ++i) {
        painter.drawLine(nodes[i], nodes[(i + 1) % 3]);
    }
    painter.setPen(QPen(Qt::white, 44, Qt::SolidLine, Qt::RoundCap));
    for (const QPointF& node : nodes) {
        painter.drawLine(centre, node);
    }
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::white);
    for (const QPointF& node : nodes) {
        painter.drawEllipse(node, 92, 92);
    }
    painter.drawEllipse(centre, 124, 124);
    painter.setBrush(QColor(0x28, 0x64, 0xD9));
    painter.drawEllipse(centre, 58, 58);
    painter.end();

    if (!image.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
        std::fprintf(stderr, "draw_pelmar_symbol: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}

// Draws the two emblem images at build time: a coloured disc with a white
// symbol, as PNG at each size the icon theme looks for.
//   tessarune-draw-emblems <output folder>
// writes <folder>/<n>x<n>/emblems/emblem-tessarune-{history,modified}.png.
#include <cstdio>
#include <algorithm>
#include <filesystem>

#include <QColor>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

namespace {

// The outline stroked in white, and the part of it inside `filled` filled.
void whiteSymbol(QPainter& p, const QPainterPath& outline, const QRectF& filled) {
    QPen pen(Qt::white, 0.11);
    pen.setJoinStyle(Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    p.drawPath(outline);
    QPainterPath area;
    area.addRect(filled);
    p.fillPath(outline.intersected(area), Qt::white);
}

// In a box of 1 × 1.15: a shield whose right half is filled.
void shield(QPainter& p) {
    QPainterPath outline;
    outline.moveTo(0.5, 0.0);
    outline.cubicTo(0.68, 0.1, 0.85, 0.14, 1.0, 0.15);
    outline.cubicTo(1.0, 0.65, 0.85, 0.95, 0.5, 1.15);
    outline.cubicTo(0.15, 0.95, 0.0, 0.65, 0.0, 0.15);
    outline.cubicTo(0.15, 0.14, 0.32, 0.1, 0.5, 0.0);
    outline.closeSubpath();
    whiteSymbol(p, outline, QRectF(0.5, -0.1, 0.6, 1.4));
}

// In a box of 0.8 × 1.1: a drop filled up to its middle.
void halfDrop(QPainter& p) {
    QPainterPath outline;
    outline.moveTo(0.4, 0.0);
    outline.cubicTo(0.55, 0.25, 0.8, 0.45, 0.8, 0.7);
    outline.cubicTo(0.8, 0.92, 0.62, 1.1, 0.4, 1.1);
    outline.cubicTo(0.18, 1.1, 0.0, 0.92, 0.0, 0.7);
    outline.cubicTo(0.0, 0.45, 0.25, 0.25, 0.4, 0.0);
    outline.closeSubpath();
    whiteSymbol(p, outline, QRectF(-0.1, 0.62, 1.0, 0.6));
}

// 16 units wide: the disc from (0.5, 0.5) with side 15, the symbol scaled
// so its longer side is 62 % of the image, centred.
QImage draw(int pixels, QColor disc, void (*symbol)(QPainter&), double w, double h) {
    QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const double unit = pixels / 16.0;
    p.scale(unit, unit);
    p.setPen(Qt::NoPen);
    p.setBrush(disc);
    p.drawEllipse(QRectF(0.5, 0.5, 15, 15));
    const double target = 16 * 0.62;
    const double scale = target / std::max(w, h);
    p.translate((16 - w * scale) / 2, (16 - h * scale) / 2);
    p.scale(scale, scale);
    symbol(p);
    p.end();
    return image;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
        return 2;
    }
    const QColor green(52, 199, 89), orange(255, 149, 0);
    for (int size : {16, 24, 32, 48}) {
        const auto folder = std::filesystem::path(argv[1]) / (std::to_string(size) + "x" + std::to_string(size)) / "emblems";
        std::filesystem::create_directories(folder);
        if (!draw(size, green, shield, 1.0, 1.15).save(QString::fromStdString((folder / "emblem-tessarune-history.png").string())) ||
            !draw(size, orange, halfDrop, 0.8, 1.1).save(QString::fromStdString((folder / "emblem-tessarune-modified.png").string()))) {
            std::fprintf(stderr, "could not write the emblems under %s\n", folder.c_str());
            return 1;
        }
    }
    return 0;
}

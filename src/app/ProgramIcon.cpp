#include "app/ProgramIcon.h"

#include <QIconEngine>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>

namespace tarvo::app {
namespace {

struct TPalette {
  QColor Disc, Pond, Ripple, Leaf, Vein;
};

// The same shapes and colours as the sample folder's pondrel.svg, on a 64 × 64 grid.
const TPalette kRunning{QColor("#2f7d6d"), QColor("#6cc2ae"), QColor("#e4f4ef"), QColor("#f6f4ee"),
                        QColor("#2f7d6d")};
const TPalette kIdle{QColor("#6b7378"), QColor("#a9b0b4"), QColor("#e6e8e9"), QColor("#f4f4f4"),
                     QColor("#6b7378")};

class TProgramIconEngine : public QIconEngine {
 public:
  explicit TProgramIconEngine(bool running) : running_(running) {}
  void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override {
    painter->save();
    if (mode == QIcon::Disabled) painter->setOpacity(0.4);
    PaintProgramIcon(*painter, rect, running_);
    painter->restore();
  }
  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    QPixmap pixmap(size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    paint(&painter, QRect(QPoint(0, 0), size), mode, state);
    return pixmap;
  }
  QIconEngine* clone() const override { return new TProgramIconEngine(running_); }
  QString key() const override { return QStringLiteral("TarvoProgramIcon"); }
  // Painted, so every size is there: Qt asks for the size it needs instead of scaling one.
  QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override {
    return {{16, 16}, {22, 22}, {24, 24}, {32, 32}, {48, 48}, {64, 64}, {128, 128}, {256, 256}};
  }

 private:
  bool running_;
};

// At the sizes of tray icons and menus (up to 32 pixels) the drawing on the 64 grid, scaled
// down, blurs: the disc reaches the edge and the leaf's vein becomes a grey smear half a pixel
// wide. These sizes get a drawing of their own on their pixel grid: a pixel of room around the
// disc, a leaf a little broader, its vein one whole pixel column, and the pond without its
// ripple below 20 pixels.
void PaintSmallIcon(QPainter& painter, int size, const TPalette& colours) {
  const qreal c = size / 2.0;
  painter.setPen(Qt::NoPen);
  painter.setBrush(colours.Disc);
  painter.drawEllipse(QPointF(c, c), c - 1, c - 1);
  painter.setBrush(colours.Pond);
  const qreal pondY = std::round(size * 0.69);
  painter.drawEllipse(QPointF(c, pondY), std::round(size * 0.31), std::max(1.5, size * 0.11));
  if (size >= 20) {
    painter.setBrush(colours.Ripple);
    painter.drawEllipse(QPointF(c, pondY), std::round(size * 0.17), 1.0);
  }
  // The leaf stands on the pixel column left of the middle, so that its vein fills that column.
  const int column = size / 2 - 1 + (size % 2);
  const qreal axis = column + 0.5;
  const qreal tip = std::round(size * 0.17), base = std::round(size * 0.62);
  const qreal half = std::round(size * 0.19) + 0.5;
  QPainterPath leaf(QPointF(axis - half, base));
  leaf.cubicTo(axis - half, base - (base - tip) * 0.6, axis - 1, tip + 1.5, axis, tip);
  leaf.cubicTo(axis + 1, tip + 1.5, axis + half, base - (base - tip) * 0.6, axis + half, base);
  leaf.closeSubpath();
  painter.setBrush(colours.Leaf);
  painter.drawPath(leaf);
  painter.setRenderHint(QPainter::Antialiasing, false);
  painter.fillRect(QRect(column, static_cast<int>(tip) + 2, 1,
                         static_cast<int>(base) - static_cast<int>(tip) - 2),
                   colours.Vein);
}

}  // namespace

void PaintProgramIcon(QPainter& painter, const QRectF& area, bool running) {
  const TPalette& colours = running ? kRunning : kIdle;
  const qreal side = std::min(area.width(), area.height());
  if (side <= kLargestSmallIcon && side == std::floor(side)) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // Whole pixels: the square's corner on a pixel corner.
    painter.translate(std::floor(area.center().x() - side / 2),
                      std::floor(area.center().y() - side / 2));
    PaintSmallIcon(painter, static_cast<int>(side), colours);
    painter.restore();
    return;
  }
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.translate(area.center().x() - side / 2, area.center().y() - side / 2);
  painter.scale(side / 64.0, side / 64.0);
  painter.setPen(Qt::NoPen);

  painter.setBrush(colours.Disc);
  painter.drawEllipse(QPointF(32, 32), 30, 30);
  painter.setOpacity(0.8);
  painter.setBrush(colours.Pond);
  painter.drawEllipse(QPointF(32, 42), 20, 7);
  painter.setOpacity(0.7);
  painter.setBrush(colours.Ripple);
  painter.drawEllipse(QPointF(32, 42), 12, 3.5);
  painter.setOpacity(1.0);

  QPainterPath leaf(QPointF(22, 38));
  leaf.cubicTo(22, 24, 30, 16, 32, 12);
  leaf.cubicTo(34, 16, 42, 24, 42, 38);
  leaf.closeSubpath();
  painter.setBrush(colours.Leaf);
  painter.drawPath(leaf);
  painter.setPen(QPen(colours.Vein, 2, Qt::SolidLine, Qt::RoundCap));
  painter.drawLine(QPointF(32, 16), QPointF(32, 38));
  painter.restore();
}

QIcon ProgramIcon(bool running) { return QIcon(new TProgramIconEngine(running)); }

QImage ProgramIconImage(int size, bool running) {
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  PaintProgramIcon(painter, QRectF(0, 0, size, size), running);
  return image;
}

}  // namespace tarvo::app

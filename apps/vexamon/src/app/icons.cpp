/*
 * Draws every monitor picture with QPainter at any requested size, with all coordinates given as
 * fractions of that size. MonitorPixmap checks the id against the known set, clears a square
 * pixmap to transparent and picks a drawing routine. MonitorIcon gathers the pixmaps at several
 * sizes into one QIcon. The animation frames and the resting tray icon share DrawTrayIcon and
 * differ only in which dot is lit.
 */
#include "icons.h"

#include <QColor>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QPolygonF>
#include <QRectF>

#include <cmath>

namespace vexamon::app {
namespace {

// A smart card: blue body, gold chip.
void DrawCard(QPainter& p, const QRectF& r) {
  // The pen and corner radius follow the width, so the card looks alike at every size. At size 16
  // the card is 14.08 wide and the pen is about 0.59.
  p.setPen(QPen(QColor(20, 50, 110), r.width() / 24));
  p.setBrush(QColor(52, 110, 200));
  p.drawRoundedRect(r, r.width() / 10, r.width() / 10);
  // The chip sits at fixed fractions of the card, and the two lines cross at its centre.
  const QRectF chip(r.left() + r.width() * 0.14, r.top() + r.height() * 0.30, r.width() * 0.26, r.height() * 0.32);
  p.setPen(QPen(QColor(120, 90, 20), r.width() / 40));
  p.setBrush(QColor(235, 190, 60));
  p.drawRoundedRect(chip, r.width() / 40, r.width() / 40);
  p.drawLine(QPointF(chip.left(), chip.center().y()), QPointF(chip.right(), chip.center().y()));
  p.drawLine(QPointF(chip.center().x(), chip.top()), QPointF(chip.center().x(), chip.bottom()));
}

void DrawTrayIcon(QPainter& p, int size, int frame) {
  const double s = size;
  // At size 32 the card is placed at (1.92, 6.4) and measures 28.16 by 19.2.
  DrawCard(p, QRectF(s * 0.06, s * 0.20, s * 0.88, s * 0.60));
  // Eight dots round the card's right half; the lit one walks round as the
  // frames go by (frame -1: all dim, the resting icon).
  const QPointF centre(s * 0.70, s * 0.50);
  const double radius = s * 0.17;
  for (int i = 0; i < 8; ++i) {
    // Subtracting 90° puts dot 0 at the top. Because y grows downward the dots go clockwise; i=2
    // gives 0°, straight right of the centre.
    const double a = (i * 45.0 - 90.0) * M_PI / 180.0;
    const QPointF at(centre.x() + radius * std::cos(a), centre.y() + radius * std::sin(a));
    // Frame -1 matches no i, so every dot is dim.
    const bool lit = i == frame;
    p.setPen(Qt::NoPen);
    p.setBrush(lit ? QColor(255, 255, 255) : QColor(150, 190, 240));
    // At size 32 a lit dot has radius 2.88 and a dim one 1.6.
    const double d = lit ? s * 0.09 : s * 0.05;
    p.drawEllipse(at, d, d);
  }
}

// A ring, a shaft and two teeth, all in the chip's colours.
void DrawKey(QPainter& p, double s) {
  p.setPen(QPen(QColor(120, 90, 20), s / 12));
  p.setBrush(QColor(235, 190, 60));
  p.drawEllipse(QPointF(s * 0.30, s * 0.50), s * 0.18, s * 0.18);
  p.drawLine(QPointF(s * 0.48, s * 0.50), QPointF(s * 0.92, s * 0.50));
  p.drawLine(QPointF(s * 0.80, s * 0.50), QPointF(s * 0.80, s * 0.68));
  p.drawLine(QPointF(s * 0.68, s * 0.50), QPointF(s * 0.68, s * 0.64));
}

void DrawCertificate(QPainter& p, double s) {
  p.setPen(QPen(QColor(90, 90, 90), s / 20));
  p.setBrush(QColor(250, 250, 240));
  p.drawRect(QRectF(s * 0.12, s * 0.10, s * 0.70, s * 0.80));
  p.setPen(QPen(QColor(120, 120, 120), s / 16));
  // Three lines at 0.28, 0.42 and 0.56 of the height.
  for (int i = 0; i < 3; ++i) p.drawLine(QPointF(s * 0.24, s * (0.28 + i * 0.14)), QPointF(s * 0.70, s * (0.28 + i * 0.14)));
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(200, 40, 40));
  p.drawEllipse(QPointF(s * 0.70, s * 0.76), s * 0.14, s * 0.14);
}

void DrawInfo(QPainter& p, double s) {
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(40, 100, 200));
  p.drawEllipse(QPointF(s / 2, s / 2), s * 0.42, s * 0.42);
  p.setBrush(Qt::white);
  p.drawEllipse(QPointF(s / 2, s * 0.28), s * 0.07, s * 0.07);
  p.drawRect(QRectF(s * 0.44, s * 0.40, s * 0.12, s * 0.36));
}

void DrawStop(QPainter& p, double s) {
  QPolygonF octagon;
  for (int i = 0; i < 8; ++i) {
    // Starting at 22.5° gives the octagon flat top and bottom edges.
    const double a = (22.5 + i * 45.0) * M_PI / 180.0;
    octagon << QPointF(s / 2 + s * 0.44 * std::cos(a), s / 2 + s * 0.44 * std::sin(a));
  }
  p.setPen(QPen(Qt::white, s / 16));
  p.setBrush(QColor(200, 30, 30));
  p.drawPolygon(octagon);
  p.setPen(QPen(Qt::white, s / 8));
  p.drawLine(QPointF(s * 0.32, s * 0.50), QPointF(s * 0.68, s * 0.50));
}

}  // namespace

QPixmap MonitorPixmap(int id, int size) {
  // Only 200–208, 213, 220, 221 and 234 are accepted, and only with a positive size.
  const bool known = (id >= kIconFirstFrame && id <= 208) || id == 213 || id == 220 || id == 221 || id == 234;
  if (!known || size <= 0) return {};
  QPixmap pm(size, size);
  // A new QPixmap's content is undefined, so it is cleared first.
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  const double s = size;
  // Ids 200–207 become frame indices 0–7. The final else is reached only by 234.
  if (id >= kIconFirstFrame && id < kIconFirstFrame + kIconFrames)
    DrawTrayIcon(p, size, id - kIconFirstFrame);
  else if (id == 208)
    DrawTrayIcon(p, size, -1);
  else if (id == 213)
    DrawKey(p, s);
  else if (id == 220)
    DrawCertificate(p, s);
  else if (id == 221)
    DrawInfo(p, s);
  else
    DrawStop(p, s);
  return pm;
}

QIcon MonitorIcon(int id) {
  QIcon icon;
  // Null pixmaps are skipped, so an unknown id gives an empty icon.
  for (int size : {16, 22, 24, 32, 48, 64})
    if (QPixmap pm = MonitorPixmap(id, size); !pm.isNull()) icon.addPixmap(pm);
  return icon;
}

}  // namespace vexamon::app

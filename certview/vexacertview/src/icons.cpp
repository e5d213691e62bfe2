/*
 * Paints every icon with QPainter into a transparent pixmap instead of loading image files. Draw
 * scales a 16-unit grid to the requested pixel size, then combines small shape helpers for the
 * IconId it is given. Colours are passed into the helpers, so one shape serves several icons. Icon
 * asks Draw for a 16-pixel and a 32-pixel picture and puts both into one QIcon.
 */
#include "icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace vexa::certview {
namespace {

// The shared palette; Seal, for example, is drawn in gold, blue or grey depending on the icon.
const QColor kInk(40, 40, 40);
const QColor kPaper(250, 250, 245);
const QColor kBlue(40, 90, 180);
const QColor kGreen(30, 140, 60);
const QColor kRed(200, 40, 40);
const QColor kGold(215, 160, 30);
const QColor kGrey(150, 150, 150);

// A sheet of paper with text lines, on a 16-unit grid.
void Sheet(QPainter& p, const QColor& paper, const QColor& lines) {
  p.setPen(QPen(kInk, 0.8));
  p.setBrush(paper);
  // The .5 offsets centre the thin outline on a pixel row at 16 pixels. The sheet spans 1.5 to
  // 14.5 across and 2.5 to 13.5 down.
  p.drawRect(QRectF(1.5, 2.5, 13, 11));
  p.setPen(QPen(lines, 1.0));
  // The lines stop at 10.5, leaving the lower right corner for a seal.
  for (qreal y : {5.0, 7.5, 10.0}) p.drawLine(QPointF(3.5, y), QPointF(10.5, y));
}

// The round seal of a certificate with its ribbon.
void Seal(QPainter& p, const QColor& colour) {
  // The ribbon is filled first and has no outline. The disc drawn after it, centred at 11.5, 10.5
  // with radius 3, covers the ribbon's top down to 13.5.
  p.setPen(Qt::NoPen);
  p.setBrush(colour.darker(130));
  QPainterPath ribbon;
  ribbon.moveTo(10.5, 12);
  ribbon.lineTo(9.5, 15.5);
  ribbon.lineTo(11.5, 14.5);
  ribbon.lineTo(13.5, 15.5);
  ribbon.lineTo(12.5, 12);
  p.drawPath(ribbon);
  p.setPen(QPen(colour.darker(150), 0.6));
  p.setBrush(colour);
  p.drawEllipse(QPointF(11.5, 10.5), 3.0, 3.0);
}

void Tick(QPainter& p, const QColor& colour) {
  p.setPen(QPen(colour, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  // The tick sits at the lower left, clear of the seal on the right.
  p.drawPolyline(QPolygonF({QPointF(1.5, 11), QPointF(4, 13.5), QPointF(8.5, 8.5)}));
}

void Cross(QPainter& p, const QColor& colour) {
  p.setPen(QPen(colour, 2.0, Qt::SolidLine, Qt::RoundCap));
  // The two strokes meet at 4, 11.5, in the same lower-left area as the tick.
  p.drawLine(QPointF(1.5, 9), QPointF(6.5, 14));
  p.drawLine(QPointF(6.5, 9), QPointF(1.5, 14));
}

// Two hex digits drawn as strokes ("0x" would need a font): a zero and an x.
void HexMark(QPainter& p) {
  p.setPen(QPen(kBlue, 1.4));
  p.setBrush(Qt::NoBrush);
  // The zero covers x 3 to 7, and the x strokes cover 9 to 13, so the two marks do not touch.
  p.drawEllipse(QRectF(3, 5.5, 4, 6));
  p.drawLine(QPointF(9, 7), QPointF(13, 11.5));
  p.drawLine(QPointF(13, 7), QPointF(9, 11.5));
}

void Magnifier(QPainter& p) {
  p.setPen(QPen(kInk, 1.4));
  p.setBrush(QColor(200, 225, 255));
  p.drawEllipse(QPointF(9.5, 9.0), 3.2, 3.2);
  p.setPen(QPen(kInk, 2.0, Qt::SolidLine, Qt::RoundCap));
  // The handle starts just outside the lens, whose radius is 3.2, and runs to the corner.
  p.drawLine(QPointF(12, 11.8), QPointF(14.8, 14.8));
}

// A puzzle piece: an extension of the certificate.
void Piece(QPainter& p, const QColor& colour) {
  p.setPen(QPen(colour.darker(150), 0.8));
  p.setBrush(colour);
  QPainterPath path;
  path.addRect(QRectF(2.5, 5.5, 9, 9));
  // Two discs bulge past the top and right edges of the square. simplified() merges the
  // overlapping shapes into one outline; without it, the default odd-even fill leaves the overlaps
  // empty and the inner edges get stroked.
  path.addEllipse(QPointF(7, 5.0), 2.2, 2.2);
  path.addEllipse(QPointF(12, 10), 2.2, 2.2);
  p.drawPath(path.simplified());
}

void Exclamation(QPainter& p) {
  // White strokes stand out against the red piece of the critical icon.
  p.setPen(QPen(Qt::white, 1.8, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(7, 7.5), QPointF(7, 11));
  p.drawPoint(QPointF(7, 13));
}

QPixmap Draw(IconId id, int size) {
  QPixmap pixmap(size, size);
  // A new QPixmap has undefined contents, so it is cleared to transparent before painting.
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  // Example: a size of 32 scales by 2, so the 13-unit sheet becomes 26 pixels wide and a pen of
  // 0.8 becomes 1.6.
  p.scale(size / 16.0, size / 16.0);
  // An id that is not listed draws nothing, and the pixmap stays fully transparent.
  switch (id) {
    case IconId::Dialog:
      Sheet(p, kPaper, kGrey);
      Seal(p, kGold);
      break;
    case IconId::PlainValue:
      Sheet(p, kPaper, kInk);
      break;
    case IconId::HexValue:
      p.setPen(QPen(kInk, 0.8));
      p.setBrush(QColor(230, 238, 255));
      p.drawRect(QRectF(1.5, 3.5, 13, 10));
      HexMark(p);
      break;
    case IconId::DetailsOnly:
      Sheet(p, kPaper, kGrey);
      Magnifier(p);
      break;
    case IconId::Extension:
      Piece(p, kGreen);
      break;
    case IconId::Critical:
      Piece(p, kRed);
      Exclamation(p);
      break;
    case IconId::UserRegistered:
      Sheet(p, kPaper, kGrey);
      Seal(p, kBlue);
      Tick(p, kGreen);
      break;
    case IconId::CaRegistered:
      Sheet(p, QColor(255, 245, 215), kGrey);
      Seal(p, kGold);
      Tick(p, kGreen);
      break;
    case IconId::NotRegistered:
      Sheet(p, QColor(235, 235, 235), kGrey);
      Seal(p, kGrey);
      Cross(p, kRed);
      break;
  }
  return pixmap;
}

}  // namespace

QIcon Icon(IconId id) {
  // Drawn at each call: no pixmap may outlive the application object.
  QIcon icon;
  // The two sizes let Qt choose a sharp picture for small and for large display.
  icon.addPixmap(Draw(id, 16));
  icon.addPixmap(Draw(id, 32));
  return icon;
}

}  // namespace vexa::certview

// The set's symbols, drawn as vector shapes on a 24 × 24 grid scaled to the box, so they look the
// same on every desktop and in offscreen screenshots (no symbol font is assumed).

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <cmath>
#include <cstddef>
#include <iterator>

#include "ui/macos/widgets_glyphs.h"

namespace app {

namespace {

// The radius is in grid units, and 0 gives square corners. The outline turns clockwise, as a
// circle's does, so a hole made under the winding rule has to be reversed first.
QPainterPath roundRect(qreal x, qreal y, qreal w, qreal h, qreal r) {
  QPainterPath path;
  path.addRoundedRect(QRectF(x, y, w, h), r, r);
  return path;
}

QPainterPath circle(qreal cx, qreal cy, qreal r) {
  QPainterPath path;
  path.addEllipse(QPointF(cx, cy), r, r);
  return path;
}

// Three ellipses stand on a rounded bar. The bar's lower edge at y 18.5 is the cloud's flat base,
// and none of the ellipses reaches below it.
QPainterPath cloud() {
  QPainterPath path;
  path.addEllipse(QPointF(9, 13), 5, 5);
  path.addEllipse(QPointF(14.5, 10.5), 6, 6);
  path.addEllipse(QPointF(18.5, 14.5), 4, 4);
  path.addRoundedRect(QRectF(4, 13, 18.5, 5.5), 2.75, 2.75);
  // The parts turn the same way, so the winding rule fills their union without a path operation.
  path.setFillRule(Qt::WindingFill);
  return path;
}

// The tab is the left part of the top edge: it runs at y 4.5 up to x 9, then slopes down to 7 at x
// 11. The rounded corners are curves whose control point is the sharp corner they replace.
QPainterPath folder() {
  QPainterPath path;
  path.moveTo(2, 7);
  path.quadTo(2, 4.5, 4.5, 4.5);
  path.lineTo(9, 4.5);
  path.lineTo(11, 7);
  path.lineTo(19.5, 7);
  path.quadTo(22, 7, 22, 9.5);
  path.lineTo(22, 17.5);
  path.quadTo(22, 20, 19.5, 20);
  path.lineTo(4.5, 20);
  path.quadTo(2, 20, 2, 17.5);
  path.closeSubpath();
  return path;
}

// A page with a folded corner.
QPainterPath page() {
  QPainterPath path;
  path.moveTo(5, 3.5);
  path.quadTo(5, 2, 6.5, 2);
  path.lineTo(14, 2);
  path.lineTo(19, 7);
  path.lineTo(19, 20.5);
  path.quadTo(19, 22, 17.5, 22);
  path.lineTo(6.5, 22);
  path.quadTo(5, 22, 5, 20.5);
  path.closeSubpath();
  return path;
}

// The corners are left sharp here; the warning sign rounds them with a stroke of its own.
QPainterPath triangle() {
  QPainterPath path;
  path.moveTo(12, 2.5);
  path.lineTo(22.5, 20.5);
  path.lineTo(1.5, 20.5);
  path.closeSubpath();
  return path;
}

// The lower edge is two curves that meet in the tip at (12, 22). They mirror each other about x 12
// (16.5 answers to 7.5, 20 to 4), so a change to one needs the same change in the other.
QPainterPath shield() {
  QPainterPath path;
  path.moveTo(12, 2);
  path.lineTo(20, 5);
  path.lineTo(20, 11);
  path.cubicTo(20, 16.5, 16.5, 20, 12, 22);
  path.cubicTo(7.5, 20, 4, 16.5, 4, 11);
  path.lineTo(4, 5);
  path.closeSubpath();
  return path;
}

QPainterPath octagon() {
  QPainterPath path;
  // The corners take 4.5 units off a square from 2 to 22. b is 24 - a, so both have to move
  // together to keep the shape centred.
  const qreal a = 6.5, b = 17.5;
  path.moveTo(a, 2);
  path.lineTo(b, 2);
  path.lineTo(22, a);
  path.lineTo(22, b);
  path.lineTo(b, 22);
  path.lineTo(a, 22);
  path.lineTo(2, b);
  path.lineTo(2, a);
  path.closeSubpath();
  return path;
}

// A four-pointed star with concave sides.
QPainterPath sparkle(qreal cx, qreal cy, qreal r) {
  // The control points lie on the diagonals, 16% of the radius out from the centre in x and y,
  // which pulls the sides inward. At half the radius the sides would be straight.
  const qreal k = r * 0.16;
  QPainterPath path;
  path.moveTo(cx, cy - r);
  path.quadTo(cx + k, cy - k, cx + r, cy);
  path.quadTo(cx + k, cy + k, cx, cy + r);
  path.quadTo(cx - k, cy + k, cx - r, cy);
  path.quadTo(cx - k, cy - k, cx, cy - r);
  path.closeSubpath();
  return path;
}

// The head ends at y 12 and the shoulders begin at 13.5; the gap between them is what separates
// head from body in one colour.
QPainterPath person() {
  QPainterPath path = circle(12, 7.5, 4.5);
  QPainterPath body;
  body.moveTo(3.5, 21);
  body.cubicTo(3.5, 15.5, 7, 13.5, 12, 13.5);
  body.cubicTo(17, 13.5, 20.5, 15.5, 20.5, 21);
  body.closeSubpath();
  path.addPath(body);
  path.setFillRule(Qt::WindingFill);
  return path;
}

// Ten points, 36 degrees apart, alternate between the outer and the inner radius, beginning at the
// top. The sine is subtracted because y grows downwards. With centre (12, 12.8) and radii 10.5 and
// 4.4 the first point is (12, 2.3) and the second about (9.4, 9.2).
QPainterPath star(qreal cx, qreal cy, qreal outer, qreal inner) {
  QPainterPath path;
  for (int i = 0; i < 10; ++i) {
    const qreal r = i % 2 == 0 ? outer : inner;
    const qreal angle = M_PI / 2 + i * M_PI / 5;
    const QPointF point(cx + r * std::cos(angle), cy - r * std::sin(angle));
    if (i == 0)
      path.moveTo(point);
    else
      path.lineTo(point);
  }
  path.closeSubpath();
  return path;
}

// Draws paths in one colour on a painter it refers to but does not own, so the painter must
// outlive it. The calls leave their last pen and brush set on the painter; paintMacGlyph restores
// the state afterwards.
class Pen {
 public:
  Pen(QPainter& painter, const QColor& color) : painter_(painter), color_(color) {}
  // The width is in grid units and scales with the painter: 2 units are one pixel in a 12-pixel
  // box. The round caps reach half the width past the path's ends, which counts when a line comes
  // near the edge of the grid.
  void line(const QPainterPath& path, qreal width = 2) {
    painter_.setBrush(Qt::NoBrush);
    painter_.setPen(QPen(color_, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter_.drawPath(path);
  }
  // Without a pen the shape keeps its exact size. The path's own fill rule applies, and by default
  // that is the odd-even rule, under which two overlapping parts leave a hole where they meet.
  void fill(const QPainterPath& path) {
    painter_.setPen(Qt::NoPen);
    painter_.setBrush(color_);
    painter_.drawPath(path);
  }
  // Fills a shape with a mark cut out of it (the mark drawn as lines of the given width).
  void fillCut(const QPainterPath& shape, const QPainterPath& mark, qreal width = 2.2) {
    // A line has no area to subtract, so the mark is first turned into the outline of its stroke.
    // The cut is a real hole through which the background shows, not paint in a second colour.
    QPainterPathStroker stroker;
    stroker.setWidth(width);
    stroker.setCapStyle(Qt::RoundCap);
    stroker.setJoinStyle(Qt::RoundJoin);
    fill(shape.subtracted(stroker.createStroke(mark)));
  }
  // Fills a shape with filled marks cut out.
  void fillMinus(const QPainterPath& shape, const QPainterPath& holes) {
    // The holes are areas already and are taken as they are. Their parts should not overlap, since
    // the default odd-even rule would leave the overlap filled.
    fill(shape.subtracted(holes));
  }

 private:
  QPainter& painter_;
  QColor color_;
};

// The path stays open, so stroking it draws no line from the last point back to the first. An
// empty list gives an empty path.
QPainterPath polyline(std::initializer_list<QPointF> points) {
  QPainterPath path;
  bool first = true;
  for (const QPointF& point : points) {
    if (first)
      path.moveTo(point);
    else
      path.lineTo(point);
    first = false;
  }
  return path;
}

// Angles are in degrees from three o'clock, and a positive sweep runs counter-clockwise. Centre
// (12, 9.5), radius 4.5, start 0 and sweep 180 go from (16.5, 9.5) over the top to (7.5, 9.5).
// Moving to the start first keeps arcTo from joining the arc to the origin with a line.
QPainterPath arc(qreal cx, qreal cy, qreal r, qreal start, qreal sweep) {
  QPainterPath path;
  const QRectF box(cx - r, cy - r, 2 * r, 2 * r);
  path.arcMoveTo(box, start);
  path.arcTo(box, start, sweep);
  return path;
}

// A glyph's drawing on the 24-unit grid.
struct Drawing {
  // Read by the compile-time order check alone; drawing finds its entry by position.
  MacGlyph glyph;
  // A plain function pointer, so the table can be a compile-time constant. The lambdas in it may
  // therefore capture nothing and get all they need through the pen.
  void (*draw)(Pen& pen);
};

// Every glyph's drawing, in the glyphs' order: a new glyph is one entry here.
constexpr Drawing kDrawings[] = {
    {MacGlyph::None, [](Pen&) {}},
    {MacGlyph::Cloud, [](Pen& pen) { pen.fill(cloud()); }},
    {MacGlyph::Folder, [](Pen& pen) { pen.fill(folder()); }},
    {MacGlyph::FolderOutline, [](Pen& pen) { pen.line(folder(), 1.8); }},
    {MacGlyph::FolderMinus,
     [](Pen& pen) {
       // The hole in the folder has radius 5.5 and the badge 4.5, which leaves a clear ring one
       // unit wide that sets the badge off from the folder.
       pen.fillMinus(folder(), circle(18, 17, 5.5));
       pen.fillCut(circle(18, 17, 4.5), polyline({{15.8, 17}, {20.2, 17}}), 1.6);
     }},
    {MacGlyph::House,
     [](Pen& pen) {
       QPainterPath roof = polyline({{2.5, 12}, {12, 3}, {21.5, 12}});
       pen.line(roof, 2.2);
       // The door turns against the body: the winding rule leaves it open.
       QPainterPath body = roundRect(5.5, 10.5, 13, 11, 1.5);
       body.addPath(roundRect(10, 15, 4, 6.5, 1).toReversed());
       body.setFillRule(Qt::WindingFill);
       pen.fill(body);
     }},
    {MacGlyph::ArrowsCircle,
     [](Pen& pen) {
       // The two arcs span 150 degrees each and leave gaps of 30 degrees, where the heads sit. The
       // second head is the first turned half round: each coordinate is 24 minus the other's, as
       // 2.5 and 21.5.
       pen.line(arc(12, 12, 8, 30, 150), 2.2);
       pen.line(arc(12, 12, 8, 210, 150), 2.2);
       QPainterPath a = polyline({{2.5, 8}, {4.8, 12.6}, {8.8, 9.6}});
       QPainterPath b = polyline({{21.5, 16}, {19.2, 11.4}, {15.2, 14.4}});
       pen.line(a, 2.2);
       pen.line(b, 2.2);
     }},
    {MacGlyph::Shield, [](Pen& pen) { pen.fill(shield()); }},
    {MacGlyph::ShieldCheck,
     [](Pen& pen) {
       pen.fillCut(shield(), polyline({{8.2, 12}, {11, 14.8}, {16, 9}}), 2.2);
     }},
    {MacGlyph::Gear,
     [](Pen& pen) {
       // Filled by the winding rule: the wheel and its teeth turn one way, the hole the other. A
       // union per tooth cost more than the rest of a start's glyphs together.
       QPainterPath gear = circle(12, 12, 7.2);
       // The tooth is drawn once at the top and turned in steps of 45 degrees. It reaches down to
       // y 6.8 while the wheel's edge is at 4.8, so the two overlap and no seam shows between
       // them.
       for (int i = 0; i < 8; ++i) {
         QPainterPath tooth = roundRect(10.2, 1.8, 3.6, 5, 1);
         QTransform turn;
         // A transform's steps apply to a point in the reverse of the order written: the grid's
         // centre moves to the origin, the turn happens there, and the centre moves back. Without
         // the two moves the tooth would swing about the grid's corner.
         turn.translate(12, 12);
         turn.rotate(45.0 * i);
         turn.translate(-12, -12);
         gear.addPath(turn.map(tooth));
       }
       gear.addPath(circle(12, 12, 3.2).toReversed());
       gear.setFillRule(Qt::WindingFill);
       pen.fill(gear);
     }},
    {MacGlyph::ChevronRight,
     [](Pen& pen) {
       pen.line(polyline({{9, 4.5}, {16.5, 12}, {9, 19.5}}), 2.4);
     }},
    {MacGlyph::ChevronLeft,
     [](Pen& pen) {
       pen.line(polyline({{15, 4.5}, {7.5, 12}, {15, 19.5}}), 2.4);
     }},
    {MacGlyph::ChevronUpDown,
     [](Pen& pen) {
       pen.line(polyline({{7, 9.5}, {12, 4.5}, {17, 9.5}}), 2.6);
       pen.line(polyline({{7, 14.5}, {12, 19.5}, {17, 14.5}}), 2.6);
     }},
    {MacGlyph::Check,
     [](Pen& pen) {
       pen.line(polyline({{4, 12.5}, {9.5, 18}, {20, 6}}), 2.8);
     }},
    {MacGlyph::Plus,
     [](Pen& pen) {
       pen.line(polyline({{12, 4}, {12, 20}}), 2.4);
       pen.line(polyline({{4, 12}, {20, 12}}), 2.4);
     }},
    {MacGlyph::PlusCircleFill,
     [](Pen& pen) {
       // Both bars go into one path, so the disc is cut once. addPath starts the second bar
       // afresh; a lineTo would have drawn a slanted joint between them.
       QPainterPath mark = polyline({{12, 7}, {12, 17}});
       mark.addPath(polyline({{7, 12}, {17, 12}}));
       pen.fillCut(circle(12, 12, 10), mark, 2.2);
     }},
    {MacGlyph::MinusCircleFill,
     [](Pen& pen) {
       pen.fillCut(circle(12, 12, 10), polyline({{7, 12}, {17, 12}}), 2.4);
     }},
    {MacGlyph::CheckCircleFill,
     [](Pen& pen) {
       pen.fillCut(circle(12, 12, 10), polyline({{7.5, 12.3}, {10.8, 15.5}, {16.5, 8.8}}), 2.3);
     }},
    {MacGlyph::Circle, [](Pen& pen) { pen.line(circle(12, 12, 9.5), 1.8); }},
    {MacGlyph::XCircleFill,
     [](Pen& pen) {
       QPainterPath mark = polyline({{8.3, 8.3}, {15.7, 15.7}});
       mark.addPath(polyline({{15.7, 8.3}, {8.3, 15.7}}));
       pen.fillCut(circle(12, 12, 10), mark, 2.3);
     }},
    {MacGlyph::ExclamationCircleFill,
     [](Pen& pen) {
       // The bar ends at y 13.8 and the dot starts at 15.85, so the two holes stay apart.
       QPainterPath holes = roundRect(10.8, 5.8, 2.4, 8, 1.2);
       holes.addPath(circle(12, 17.3, 1.45));
       pen.fillMinus(circle(12, 12, 10), holes);
     }},
    {MacGlyph::InfoCircleFill,
     [](Pen& pen) {
       // Close to the exclamation mark turned upside down: the dot ends at y 8.25 and the bar
       // begins at 10.
       QPainterPath holes = roundRect(10.8, 10, 2.4, 8, 1.2);
       holes.addPath(circle(12, 6.8, 1.45));
       pen.fillMinus(circle(12, 12, 10), holes);
     }},
    {MacGlyph::QuestionCircle,
     [](Pen& pen) {
       pen.line(circle(12, 12, 9.5), 1.8);
       // The hook starts at 160 degrees on the left and sweeps 230 degrees clockwise over the top,
       // ending at the lower right. The line then leads it back to the middle, above the dot.
       QPainterPath mark = arc(12, 9.3, 3.2, 160, -230);
       mark.lineTo(12, 14.2);
       pen.line(mark, 2);
       pen.fill(circle(12, 17.4, 1.3));
     }},
    {MacGlyph::PersonCircleFill,
     [](Pen& pen) {
       // Head and shoulders are holes in the disc. The shoulders' lower edge comes down to y 21
       // while the disc ends at 22, so a rim about one unit wide remains and keeps the circle
       // closed.
       QPainterPath holes = circle(12, 9.3, 3.6);
       QPainterPath body;
       body.moveTo(5.8, 18.6);
       body.cubicTo(7, 15.4, 9.3, 14.4, 12, 14.4);
       body.cubicTo(14.7, 14.4, 17, 15.4, 18.2, 18.6);
       body.cubicTo(16.6, 20.2, 14.4, 21, 12, 21);
       body.cubicTo(9.6, 21, 7.4, 20.2, 5.8, 18.6);
       holes.addPath(body);
       pen.fillMinus(circle(12, 12, 10), holes);
     }},
    {MacGlyph::WarningFill,
     [](Pen& pen) {
       QPainterPath shape = triangle();
       QPainterPathStroker round;
       round.setWidth(2.5);
       round.setJoinStyle(Qt::RoundJoin);
       // Joining the triangle with its own stroke rounds the corners and lets it grow by half the
       // width, 1.25 units. The base then reaches from 0.25 to 23.75, just inside the grid, so a
       // wider stroke would need a smaller triangle.
       shape = shape.united(round.createStroke(shape));
       QPainterPath holes = roundRect(10.9, 8, 2.2, 7, 1.1);
       holes.addPath(circle(12, 17.6, 1.35));
       pen.fillMinus(shape, holes);
     }},
    {MacGlyph::OctagonX,
     [](Pen& pen) {
       QPainterPath mark = polyline({{8.5, 8.5}, {15.5, 15.5}});
       mark.addPath(polyline({{15.5, 8.5}, {8.5, 15.5}}));
       pen.fillCut(octagon(), mark, 2.3);
     }},
    {MacGlyph::OctagonExclamation,
     [](Pen& pen) {
       QPainterPath holes = roundRect(10.9, 5.8, 2.2, 9, 1.1);
       holes.addPath(circle(12, 17.6, 1.4));
       pen.fillMinus(octagon(), holes);
     }},
    {MacGlyph::Clock,
     [](Pen& pen) {
       // Both hands are one line that bends at the centre, so the round join gives a smooth elbow.
       pen.fillCut(circle(12, 12, 10), polyline({{12, 6.5}, {12, 12}, {16, 14.5}}), 2.1);
     }},
    {MacGlyph::Person, [](Pen& pen) { pen.fill(person()); }},
    {MacGlyph::People,
     [](Pen& pen) {
       QPainterPath back = circle(16.5, 7, 3.4);
       QPainterPath backBody;
       backBody.moveTo(14, 12.2);
       backBody.cubicTo(15, 11.6, 15.8, 11.5, 16.5, 11.5);
       backBody.cubicTo(20, 11.5, 23, 13.2, 23, 18);
       // The slanted left edge, from (17.5, 18) back up to (14, 12.2), stays clear of the front
       // figure's shoulders. The two figures share one colour, so this gap is what tells them
       // apart.
       backBody.lineTo(17.5, 18);
       backBody.closeSubpath();
       pen.fill(back.united(backBody));
       QPainterPath front = circle(9, 8, 4);
       QPainterPath body;
       body.moveTo(1.5, 20.5);
       body.cubicTo(1.5, 15.5, 4.5, 13.5, 9, 13.5);
       body.cubicTo(13.5, 13.5, 16.5, 15.5, 16.5, 20.5);
       body.closeSubpath();
       pen.fill(front.united(body));
     }},
    {MacGlyph::Globe,
     [](Pen& pen) {
       pen.line(circle(12, 12, 9.5), 1.8);
       QPainterPath meridian;
       // The ellipse is as tall as the circle and touches it at both poles. The upper and lower
       // parallels stop at x 4.2 and 19.8 because the circle is narrower there: at 5 units from
       // the centre it runs from about 3.9 to 20.1.
       meridian.addEllipse(QPointF(12, 12), 4.2, 9.5);
       pen.line(meridian, 1.6);
       pen.line(polyline({{2.5, 12}, {21.5, 12}}), 1.6);
       pen.line(polyline({{4.2, 7}, {19.8, 7}}), 1.4);
       pen.line(polyline({{4.2, 17}, {19.8, 17}}), 1.4);
     }},
    {MacGlyph::Building,
     [](Pen& pen) {
       QPainterPath tower = roundRect(4, 2.5, 11, 19.5, 1.5);
       tower.addPath(roundRect(15, 9, 6, 13, 1.2));
       QPainterPath windows;
       // Four rows of two windows, 3.8 units apart: the tops are at 5, 8.8, 12.6 and 16.4.
       for (int row = 0; row < 4; ++row) {
         windows.addRect(QRectF(6.3, 5 + row * 3.8, 2.2, 2.2));
         windows.addRect(QRectF(10.5, 5 + row * 3.8, 2.2, 2.2));
       }
       windows.addRect(QRectF(17, 11.5, 2, 2));
       windows.addRect(QRectF(17, 15.5, 2, 2));
       // The two blocks share the edge at x 15; simplifying merges them into one outline before
       // the windows are cut out.
       pen.fillMinus(tower.simplified(), windows);
     }},
    {MacGlyph::Padlock,
     [](Pen& pen) {
       // The shackle is the upper half of a circle with a short leg on either side. The legs go
       // down to y 11 and the body starts at 10.5, so no gap opens between them.
       pen.line(arc(12, 9.5, 4.5, 0, 180), 2.2);
       pen.line(polyline({{7.5, 9.5}, {7.5, 11}}), 2.2);
       pen.line(polyline({{16.5, 9.5}, {16.5, 11}}), 2.2);
       pen.fill(roundRect(4.5, 10.5, 15, 11.5, 2.5));
     }},
    {MacGlyph::Number,
     [](Pen& pen) {
       pen.line(polyline({{9.5, 3.5}, {7.5, 20.5}}), 2);
       pen.line(polyline({{16.5, 3.5}, {14.5, 20.5}}), 2);
       pen.line(polyline({{4.5, 8.5}, {20.5, 8.5}}), 2);
       pen.line(polyline({{3.5, 15.5}, {19.5, 15.5}}), 2);
     }},
    {MacGlyph::QrCode,
     [](Pen& pen) {
       // Draws one corner square, 7 units wide, from its top left. The outline is inset by 0.9,
       // half its width of 1.8, so its outer edge falls exactly on x and x + 7.
       auto finder = [&](qreal x, qreal y) {
         pen.line(roundRect(x + 0.9, y + 0.9, 5.2, 5.2, 1), 1.8);
         pen.fill(QPainterPath(roundRect(x + 2.6, y + 2.6, 1.8, 1.8, 0.3)));
       };
       // Three corners get a square; the lower right one is left to the loose dots.
       finder(2.5, 2.5);
       finder(14.5, 2.5);
       finder(2.5, 14.5);
       QPainterPath dots;
       for (auto [x, y] : {std::pair{14.5, 14.5},
                           {18.5, 14.5},
                           {16.5, 16.5},
                           {14.5, 18.5},
                           std::pair{18.5, 18.5},
                           {20, 20},
                           {11, 3},
                           {11, 11},
                           {3, 11},
                           {7, 11}})
         dots.addRect(QRectF(x, y, 2, 2));
       pen.fill(dots);
     }},
    {MacGlyph::Link,
     [](Pen& pen) {
       // The two links are drawn level, overlapping between x 11 and 13, and then turned 45
       // degrees counter-clockwise about the grid's centre, so the chain rises to the right. Their
       // corner radius of 3 is half their height, which makes the ends round.
       QTransform turn;
       turn.translate(12, 12);
       turn.rotate(-45);
       turn.translate(-12, -12);
       pen.line(turn.map(roundRect(3, 9, 10, 6, 3)), 2);
       pen.line(turn.map(roundRect(11, 9, 10, 6, 3)), 2);
     }},
    {MacGlyph::ArrowsLeftRight,
     [](Pen& pen) {
       pen.line(polyline({{4, 8}, {19, 8}}), 2);
       pen.line(polyline({{15.5, 4.5}, {19.5, 8}, {15.5, 11.5}}), 2);
       pen.line(polyline({{20, 16}, {5, 16}}), 2);
       pen.line(polyline({{8.5, 12.5}, {4.5, 16}, {8.5, 19.5}}), 2);
     }},
    {MacGlyph::ArrowDown,
     [](Pen& pen) {
       pen.line(polyline({{12, 3.5}, {12, 20}}), 2.4);
       pen.line(polyline({{5.5, 13.5}, {12, 20}, {18.5, 13.5}}), 2.4);
     }},
    {MacGlyph::ArrowDownCircle,
     [](Pen& pen) {
       pen.line(circle(12, 12, 9.5), 1.8);
       pen.line(polyline({{12, 6.8}, {12, 16.6}}), 2);
       pen.line(polyline({{8, 12.8}, {12, 16.8}, {16, 12.8}}), 2);
     }},
    {MacGlyph::ArrowUp,
     [](Pen& pen) {
       pen.line(polyline({{12, 20.5}, {12, 4}}), 2.4);
       pen.line(polyline({{5.5, 10.5}, {12, 4}, {18.5, 10.5}}), 2.4);
     }},
    {MacGlyph::Pause,
     [](Pen& pen) {
       QPainterPath bars = roundRect(6, 4, 4, 16, 1.2);
       bars.addPath(roundRect(14, 4, 4, 16, 1.2));
       pen.fill(bars);
     }},
    {MacGlyph::Trash,
     [](Pen& pen) {
       // The lid ends at y 7.4 and the bin starts at 8.5, so a thin gap shows the lid as a
       // separate part. The handle overlaps the lid and merges with it.
       pen.fill(roundRect(3.5, 5, 17, 2.4, 1.2));
       pen.fill(roundRect(9, 2.5, 6, 3.5, 1.2));
       QPainterPath bin;
       bin.moveTo(5.5, 8.5);
       bin.lineTo(18.5, 8.5);
       bin.lineTo(17.3, 20.5);
       bin.quadTo(17.1, 22, 15.6, 22);
       bin.lineTo(8.4, 22);
       bin.quadTo(6.9, 22, 6.7, 20.5);
       bin.closeSubpath();
       // The grooves lean inwards by 0.3 units on their way down, following the bin's tapering
       // sides.
       QPainterPath grooves = polyline({{10, 11.5}, {10.3, 19}});
       grooves.addPath(polyline({{14, 11.5}, {13.7, 19}}));
       pen.fillCut(bin, grooves, 1.5);
     }},
    {MacGlyph::Wrench,
     [](Pen& pen) {
       QPainterPath handle;
       // The wrench is built upright, with its head on top, and turned 45 degrees clockwise at the
       // end. Handle, head and jaw must go through the same turn to stay aligned.
       QTransform turn;
       turn.translate(12, 12);
       turn.rotate(45);
       turn.translate(-12, -12);
       handle.addRoundedRect(QRectF(10, 9, 4, 14), 2, 2);
       QPainterPath head = circle(12, 6.5, 5.5);
       QPainterPath shape = turn.map(handle.united(head));
       // The slot starts at y 0, above the head's top at 1, so the jaw is open at its end instead
       // of being a closed hole.
       QPainterPath jaw = turn.map(roundRect(10.2, 0, 3.6, 7, 1));
       pen.fillMinus(shape, jaw);
     }},
    {MacGlyph::Power,
     [](Pen& pen) {
       // Starting at 125 degrees and sweeping 290 leaves a gap of 70 degrees centred on the top,
       // through which the upright line passes.
       pen.line(arc(12, 13, 8, 125, 290), 2.3);
       pen.line(polyline({{12, 2.5}, {12, 11.5}}), 2.3);
     }},
    {MacGlyph::Sidebar,
     [](Pen& pen) {
       pen.line(roundRect(2.5, 4, 19, 16, 3), 1.8);
       // The pane is inset by 0.9, half the frame's line width, so it begins at the frame's inner
       // edge. Its position and height depend on that width.
       pen.fill(roundRect(3.4, 4.9, 6.6, 14.2, 2));
     }},
    {MacGlyph::Document,
     [](Pen& pen) {
       // The last line is shorter, like the end of a paragraph. The lines are cut out of the
       // filled page, so they show the background.
       QPainterPath lines = polyline({{8.5, 11}, {15.5, 11}});
       lines.addPath(polyline({{8.5, 14.5}, {15.5, 14.5}}));
       lines.addPath(polyline({{8.5, 18}, {13, 18}}));
       pen.fillCut(page(), lines, 1.5);
     }},
    {MacGlyph::Book,
     [](Pen& pen) {
       QPainterPath left;
       left.moveTo(12, 6);
       left.cubicTo(9.5, 4, 6, 3.8, 2.5, 4.5);
       left.lineTo(2.5, 19.5);
       left.cubicTo(6, 18.8, 9.5, 19, 12, 21);
       left.closeSubpath();
       // The mirror image of the left page about x 12 (9.5 answers to 14.5, 2.5 to 21.5). Both
       // pages close along the spine from y 6 to 21, so they meet without a gap.
       QPainterPath right;
       right.moveTo(12, 6);
       right.cubicTo(14.5, 4, 18, 3.8, 21.5, 4.5);
       right.lineTo(21.5, 19.5);
       right.cubicTo(18, 18.8, 14.5, 19, 12, 21);
       right.closeSubpath();
       pen.line(left, 1.8);
       pen.line(right, 1.8);
     }},
    {MacGlyph::ArrowUpRightSquare,
     [](Pen& pen) {
       // The frame runs counter-clockwise from the top edge round to the right one and stays open
       // at the upper right, where the arrow leaves it.
       QPainterPath box = polyline({{11, 4.5}, {6, 4.5}});
       box.quadTo(4, 4.5, 4, 6.5);
       box.lineTo(4, 18);
       box.quadTo(4, 20, 6, 20);
       box.lineTo(17.5, 20);
       box.quadTo(19.5, 20, 19.5, 18);
       box.lineTo(19.5, 13);
       pen.line(box, 1.9);
       pen.line(polyline({{11, 13}, {20.5, 3.5}}), 2);
       pen.line(polyline({{14, 3.5}, {20.5, 3.5}, {20.5, 10}}), 2);
     }},
    {MacGlyph::Bell,
     [](Pen& pen) {
       QPainterPath bell;
       bell.moveTo(12, 3);
       bell.cubicTo(16.5, 3, 18, 6.5, 18, 10);
       bell.lineTo(18, 14);
       bell.lineTo(20.5, 17.5);
       bell.lineTo(3.5, 17.5);
       bell.lineTo(6, 14);
       bell.lineTo(6, 10);
       bell.cubicTo(6, 6.5, 7.5, 3, 12, 3);
       pen.fill(bell);
       // The clapper is what remains of a circle below y 18.5. The bell ends at 17.5, so one unit
       // separates them.
       pen.fill(circle(12, 19.5, 2.5).subtracted(QPainterPath(roundRect(8, 15, 8, 3.5, 0))));
     }},
    {MacGlyph::Key,
     [](Pen& pen) {
       pen.fillMinus(circle(7.5, 12, 5.5), circle(6.3, 12, 1.8));
       // The shaft starts at x 11.5, inside the ring that reaches to 13, and the teeth begin
       // within the shaft's height; the overlaps join the parts into one piece.
       pen.fill(roundRect(11.5, 10.8, 10.5, 2.6, 1));
       pen.fill(roundRect(17, 12.5, 2.4, 4, 0.8));
       pen.fill(roundRect(20, 12.5, 2, 3, 0.8));
     }},
    {MacGlyph::XMark,
     [](Pen& pen) {
       pen.line(polyline({{5.5, 5.5}, {18.5, 18.5}}), 2.4);
       pen.line(polyline({{18.5, 5.5}, {5.5, 18.5}}), 2.4);
     }},
    {MacGlyph::Magnifier,
     [](Pen& pen) {
       pen.line(circle(10, 10, 6.5), 2.2);
       // The handle starts within the width of the ring's line, so the two join.
       pen.line(polyline({{15, 15}, {20.5, 20.5}}), 2.6);
     }},
    {MacGlyph::Sparkles,
     [](Pen& pen) { pen.fill(sparkle(10, 13.5, 8.5).united(sparkle(18.5, 5.5, 4))); }},
    {MacGlyph::Star, [](Pen& pen) { pen.fill(star(12, 12.8, 10.5, 4.4)); }},
    {MacGlyph::StarSlash,
     [](Pen& pen) {
       // The cut is 3.2 wide and the slash drawn into it 1.6, which leaves 0.8 clear on each side
       // between the star and the slash.
       pen.fillCut(star(12, 12.8, 10.5, 4.4), polyline({{3, 3}, {21, 21}}), 3.2);
       pen.line(polyline({{3, 3}, {21, 21}}), 1.6);
     }},
    {MacGlyph::Eye,
     [](Pen& pen) {
       QPainterPath lid;
       lid.moveTo(1.5, 12);
       // A curve like this goes three quarters of the way to its control points: the lid's top is
       // at 12 - 0.75 x 6.5, about 7.1. The hole for the iris reaches 7.8, so it stays inside the
       // lid by less than a unit.
       lid.cubicTo(5, 5.5, 19, 5.5, 22.5, 12);
       lid.cubicTo(19, 18.5, 5, 18.5, 1.5, 12);
       lid.closeSubpath();
       pen.fillMinus(lid, circle(12, 12, 4.2));
       pen.fill(circle(12, 12, 2.3));
     }},
    {MacGlyph::Pencil,
     [](Pen& pen) {
       QPainterPath body;
       body.moveTo(15.5, 3.5);
       body.lineTo(20.5, 8.5);
       body.lineTo(8.5, 20.5);
       body.lineTo(3, 21);
       body.lineTo(3.5, 15.5);
       body.closeSubpath();
       // The cut runs from one long side to the other, parallel to the blunt end, and so parts the
       // end piece from the shaft.
       pen.fillCut(body, polyline({{13, 6}, {18, 11}}), 1.4);
     }},
    {MacGlyph::TwoPages,
     [](Pen& pen) {
       pen.line(roundRect(8, 7, 12, 15, 2), 1.8);
       // Just the left and top edges of the rear page are drawn. The front page is an outline
       // without a fill, so a complete rear page would show through it.
       pen.line(polyline({{4, 17}, {4, 4}, {5.5, 2.5}, {15, 2.5}}), 1.8);
     }},
    {MacGlyph::Tag,
     [](Pen& pen) {
       QPainterPath tag;
       tag.moveTo(2.5, 4.5);
       tag.quadTo(2.5, 2.5, 4.5, 2.5);
       tag.lineTo(11.5, 2.5);
       tag.lineTo(21.5, 12.5);
       tag.lineTo(12.5, 21.5);
       tag.lineTo(2.5, 11.5);
       tag.closeSubpath();
       pen.fillMinus(tag, circle(7.5, 7.5, 2));
     }},
    {MacGlyph::ArrowUturn,
     [](Pen& pen) {
       QPainterPath path = polyline({{8, 10}, {15, 10}});
       // The bend reaches x 19.5, three quarters of the way from 15 to the control points at 21.
       path.cubicTo(21, 10, 21, 20, 15, 20);
       path.lineTo(10, 20);
       pen.line(path, 2.1);
       pen.line(polyline({{12, 5.5}, {7.5, 10}, {12, 14.5}}), 2.1);
     }},
    {MacGlyph::ArrowTurnRight,
     [](Pen& pen) {
       QPainterPath path = polyline({{4, 20}, {4, 14}});
       path.quadTo(4, 10, 8, 10);
       // The shaft stops at x 19, short of the tip at 21.5, so the filled head covers its round
       // end.
       path.lineTo(19, 10);
       pen.line(path, 2.2);
       QPainterPath head;
       head.moveTo(15, 4.5);
       head.lineTo(21.5, 10);
       head.lineTo(15, 15.5);
       head.closeSubpath();
       pen.fill(head);
     }},
    {MacGlyph::ArrowTurnUpRight,
     [](Pen& pen) {
       QPainterPath path = polyline({{4, 21}, {4, 16}});
       path.quadTo(4, 11, 9, 11);
       path.lineTo(19, 11);
       pen.line(path, 2.1);
       pen.line(polyline({{14.5, 6.5}, {19, 11}, {14.5, 15.5}}), 2.1);
     }},
    {MacGlyph::PersonPlus,
     [](Pen& pen) {
       // The figure moves 3 units left to make room, and a circle of radius 5.5 is cleared for the
       // sign. The plus reaches 4.5 from that circle's centre, caps included, so one unit stays
       // clear around it.
       pen.fill(person().translated(-3, 0).subtracted(circle(18, 17, 5.5)));
       pen.line(polyline({{18, 13.5}, {18, 20.5}}), 2);
       pen.line(polyline({{14.5, 17}, {21.5, 17}}), 2);
     }},
    {MacGlyph::PersonX,
     [](Pen& pen) {
       pen.fill(person().translated(-3, 0).subtracted(circle(18, 17, 5.5)));
       // Same figure and clearing as with the plus. The strokes reach 2.5 units in x and y, about
       // 3.5 along the diagonal, so both signs look equally large.
       pen.line(polyline({{15.5, 14.5}, {20.5, 19.5}}), 2);
       pen.line(polyline({{20.5, 14.5}, {15.5, 19.5}}), 2);
     }},
    {MacGlyph::PersonCard,
     [](Pen& pen) {
       QPainterPath marks = circle(8, 10, 2.3);
       QPainterPath body;
       body.moveTo(4, 16.5);
       body.cubicTo(4, 14, 5.5, 13.2, 8, 13.2);
       body.cubicTo(10.5, 13.2, 12, 14, 12, 16.5);
       body.closeSubpath();
       marks.addPath(body);
       marks.addPath(roundRect(14, 9, 6, 1.8, 0.9));
       marks.addPath(roundRect(14, 13, 5, 1.8, 0.9));
       pen.fillMinus(roundRect(1.5, 4.5, 21, 15, 3), marks);
     }},
    {MacGlyph::Clipboard,
     [](Pen& pen) {
       pen.line(roundRect(4.5, 4.5, 15, 17.5, 2.5), 1.8);
       // The clip is filled across the board's top edge and hides the line there.
       pen.fill(roundRect(8, 2, 8, 4.5, 1.5));
     }},
    {MacGlyph::Trays,
     [](Pen& pen) {
       // Three bars, each 5 high, start 6.5 units apart, leaving gaps of 1.5.
       pen.fill(roundRect(3, 3.5, 18, 5, 1.5));
       pen.fill(roundRect(3, 10, 18, 5, 1.5));
       pen.fill(roundRect(3, 16.5, 18, 5, 1.5));
     }},
    {MacGlyph::BellOutline,
     [](Pen& pen) {
       // The path is smaller than the filled bell's because its line adds 0.9 all round: the base
       // from 4.5 to 19.5 ends up at 3.6 to 20.4, close to the other's 3.5 to 20.5.
       QPainterPath bell;
       bell.moveTo(12, 3.8);
       bell.cubicTo(15.8, 3.8, 17.2, 6.8, 17.2, 10);
       bell.lineTo(17.2, 14.2);
       bell.lineTo(19.5, 17);
       bell.lineTo(4.5, 17);
       bell.lineTo(6.8, 14.2);
       bell.lineTo(6.8, 10);
       bell.cubicTo(6.8, 6.8, 8.2, 3.8, 12, 3.8);
       pen.line(bell, 1.8);
       QPainterPath clapper;
       clapper.moveTo(9.8, 19.6);
       clapper.cubicTo(10.4, 21, 13.6, 21, 14.2, 19.6);
       pen.line(clapper, 1.8);
     }},
    {MacGlyph::SpeechBubble,
     [](Pen& pen) {
       QPainterPath bubble = roundRect(2, 3, 20, 14.5, 4);
       QPainterPath tail;
       tail.moveTo(6, 16);
       tail.lineTo(5.5, 21.5);
       tail.lineTo(11.5, 16);
       tail.closeSubpath();
       bubble.addPath(tail);
       bubble.setFillRule(Qt::WindingFill);
       QPainterPath lines = roundRect(6, 7, 12, 1.8, 0.9);
       lines.addPath(roundRect(6, 11, 8, 1.8, 0.9));
       pen.fillMinus(bubble.simplified(), lines);
     }},
    {MacGlyph::CheckSquare,
     [](Pen& pen) {
       pen.fillCut(roundRect(2.5, 2.5, 19, 19, 4.5), polyline({{7, 12.3}, {10.5, 15.8}, {17, 8.5}}),
                   2.4);
     }},
    {MacGlyph::TrayArrowDown,
     [](Pen& pen) {
       QPainterPath tray;
       tray.moveTo(3, 13);
       tray.lineTo(3, 19.5);
       tray.quadTo(3, 21, 4.5, 21);
       tray.lineTo(19.5, 21);
       tray.quadTo(21, 21, 21, 19.5);
       tray.lineTo(21, 13);
       pen.line(tray, 2);
       // The rim dips to y 16 in the middle. The arrow's tip ends above the dip, at 11.3, so it
       // points into the tray without touching it.
       pen.line(polyline({{3, 13}, {8, 13}, {9.5, 16}, {14.5, 16}, {16, 13}, {21, 13}}), 2);
       pen.line(polyline({{12, 2.5}, {12, 11}}), 2);
       pen.line(polyline({{8.5, 7.8}, {12, 11.3}, {15.5, 7.8}}), 2);
     }},
    {MacGlyph::Photo,
     [](Pen& pen) {
       QPainterPath holes;
       QPainterPath hills;
       hills.moveTo(4.5, 17.5);
       hills.lineTo(9.5, 11.5);
       hills.lineTo(13, 15.5);
       hills.lineTo(15.5, 13);
       hills.lineTo(19.5, 17.5);
       hills.closeSubpath();
       // Hills and sun are cut out of the frame. The sun ends at y 10.3 and the highest peak is at
       // 11.5, so the holes do not meet.
       holes.addPath(hills);
       holes.addPath(circle(16, 8.5, 1.8));
       pen.fillMinus(roundRect(2, 4, 20, 16, 3), holes);
     }},
    {MacGlyph::Film,
     [](Pen& pen) {
       QPainterPath holes;
       // Four pairs of perforations run down the edges, 3.8 units apart. The two frames lie
       // between x 7.5 and 16.5, clear of both columns.
       for (int i = 0; i < 4; ++i) {
         holes.addRect(QRectF(3.6, 5.2 + i * 3.8, 2, 2));
         holes.addRect(QRectF(18.4, 5.2 + i * 3.8, 2, 2));
       }
       holes.addRect(QRectF(7.5, 5, 9, 6.2));
       holes.addRect(QRectF(7.5, 12.8, 9, 6.2));
       pen.fillMinus(roundRect(2, 3, 20, 18, 2.5), holes);
     }},
    {MacGlyph::Music,
     [](Pen& pen) {
       QPainterPath notes;
       notes.addEllipse(QPointF(7, 18), 3.2, 2.6);
       notes.addEllipse(QPointF(17.5, 16), 3.2, 2.6);
       notes.addRect(QRectF(8.6, 5.5, 1.8, 12.5));
       notes.addRect(QRectF(19.1, 3.5, 1.8, 12.5));
       QPainterPath beam;
       beam.moveTo(8.6, 5);
       beam.lineTo(20.9, 2.5);
       beam.lineTo(20.9, 6);
       beam.lineTo(8.6, 8.5);
       beam.closeSubpath();
       notes.addPath(beam);
       pen.fill(notes.simplified());
     }},
    {MacGlyph::RichText,
     [](Pen& pen) {
       // The document's lines, one unit higher and cut slightly thinner.
       QPainterPath lines = polyline({{8.5, 10}, {15.5, 10}});
       lines.addPath(polyline({{8.5, 13.5}, {15.5, 13.5}}));
       lines.addPath(polyline({{8.5, 17}, {12.5, 17}}));
       pen.fillCut(page(), lines, 1.4);
     }},
    {MacGlyph::Table,
     [](Pen& pen) {
       QPainterPath grid = polyline({{2, 9.3}, {22, 9.3}});
       grid.addPath(polyline({{2, 14.6}, {22, 14.6}}));
       // The column lines start at the first row line, y 9.3, so the header above it stays one
       // undivided bar.
       grid.addPath(polyline({{9, 9.3}, {9, 20}}));
       grid.addPath(polyline({{15.5, 9.3}, {15.5, 20}}));
       pen.fillCut(roundRect(2, 4, 20, 16, 2.5), grid, 1.3);
     }},
    {MacGlyph::TextPage,
     [](Pen& pen) {
       QPainterPath lines = polyline({{8.5, 9.5}, {15.5, 9.5}});
       lines.addPath(polyline({{8.5, 12.5}, {15.5, 12.5}}));
       lines.addPath(polyline({{8.5, 15.5}, {15.5, 15.5}}));
       lines.addPath(polyline({{8.5, 18.5}, {12.5, 18.5}}));
       pen.fillCut(roundRect(5, 2, 14, 20, 2), lines, 1.3);
     }},
    {MacGlyph::Slides,
     [](Pen& pen) {
       QTransform back;
       back.translate(12, 12);
       back.rotate(-12);
       back.translate(-12, -12);
       // The rear slide is an outline and the front one a filled shape, tilted opposite ways (-12
       // and 8 degrees), so the two stay distinct in a single colour.
       pen.line(back.map(roundRect(3, 5, 15, 11, 1.5)), 1.6);
       QTransform front;
       front.translate(12, 12);
       front.rotate(8);
       front.translate(-12, -12);
       pen.fill(front.map(roundRect(6.5, 8.5, 15, 11, 1.5)));
     }},
    {MacGlyph::Archive,
     [](Pen& pen) {
       pen.fill(roundRect(2.5, 3.5, 19, 5, 1.2));
       // The box starts one unit below the lid, which ends at y 8.5. The short cut near its top is
       // the handle.
       pen.fillCut(roundRect(4, 9.5, 16, 11.5, 1.5), polyline({{9.5, 13}, {14.5, 13}}), 1.8);
     }},
    {MacGlyph::CodeBrackets,
     [](Pen& pen) {
       pen.line(polyline({{7.5, 6.5}, {2.5, 12}, {7.5, 17.5}}), 2.2);
       pen.line(polyline({{16.5, 6.5}, {21.5, 12}, {16.5, 17.5}}), 2.2);
       pen.line(polyline({{13.5, 4.5}, {10.5, 19.5}}), 2);
     }},
    {MacGlyph::PlainText,
     [](Pen& pen) {
       // The page is an outline here and its lines are drawn, where the document glyph has a
       // filled page with the lines cut out.
       pen.line(page(), 1.6);
       QPainterPath lines = polyline({{8.5, 11}, {15.5, 11}});
       lines.addPath(polyline({{8.5, 14.5}, {15.5, 14.5}}));
       lines.addPath(polyline({{8.5, 18}, {13, 18}}));
       pen.line(lines, 1.4);
     }},
    {MacGlyph::BlankPage, [](Pen& pen) { pen.fill(page()); }},
};

// Runs at compile time and compares each entry's glyph with its index. Swapping two entries, say
// the eye and the pencil, makes it false and stops the build instead of showing the wrong symbol.
constexpr bool inGlyphOrder() {
  for (std::size_t i = 0; i < std::size(kDrawings); ++i)
    if (kDrawings[i].glyph != MacGlyph(i)) return false;
  return true;
}
// The order check alone would accept a table that lacks its last entries, so the count is compared
// as well.
static_assert(std::size(kDrawings) == kMacGlyphCount && inGlyphOrder(),
              "one drawing for each glyph, in the glyphs' order");

// Expects a painter already scaled to the 24-unit grid. The glyph's value is the index into the
// table and is not range-checked, so it has to be one of the declared glyphs.
void draw(QPainter& p, MacGlyph glyph, const QColor& color) {
  Pen pen(p, color);
  kDrawings[std::size_t(glyph)].draw(pen);
}

}  // namespace

// Maps the 24-unit grid onto the largest square centred in the box, so a glyph is never stretched.
// A box of 30 x 20 at the origin gives a side of 20, an offset of (5, 0) and a scale of 20 / 24:
// the grid's centre (12, 12) lands on (15, 10). An empty box draws nothing.
void paintMacGlyph(QPainter& painter, MacGlyph glyph, const QRectF& box, const QColor& color) {
  if (glyph == MacGlyph::None || box.isEmpty()) return;
  const qreal side = std::min(box.width(), box.height());
  // Covers the render hint, the transform and the pen and brush set while drawing, so the caller's
  // painter comes back unchanged.
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  // Moving comes before scaling: the offset is in the box's units and would otherwise be scaled
  // too.
  painter.translate(box.center().x() - side / 2, box.center().y() - side / 2);
  painter.scale(side / 24.0, side / 24.0);
  draw(painter, glyph, color);
  painter.restore();
}

// ---------------------------------------------------------------------------------------------
// Glyph widget

MacGlyphView::MacGlyphView(MacGlyph glyph, int size, std::optional<QColor> color, QWidget* parent)
    : QWidget(parent), glyph_(glyph), size_(size), color_(std::move(color)) {
  setFixedSize(size, size);
  // Clicks pass through to the widget beneath, so a glyph inside a button or row does not swallow
  // them.
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void MacGlyphView::setGlyph(MacGlyph glyph) {
  if (glyph_ == glyph) return;
  glyph_ = glyph;
  update();
}

// An empty value drops the fixed colour, and the role or the label colour takes over again.
void MacGlyphView::setColor(std::optional<QColor> color) {
  if (color_ == color) return;
  color_ = std::move(color);
  update();
}

// Functions can't be compared, so the colours they give now are. When both give the same one there
// is no repaint, yet the new role is kept and answers at the next paint. An empty role counts as
// an invalid colour. While a fixed colour is set, it still wins over the role.
void MacGlyphView::setColorRole(std::function<QColor(const MacColors&)> role) {
  const MacColors colors = MacColors::of(this);
  // Must be read before role_ is replaced on the next line.
  const QColor before = role_ ? role_(colors) : QColor();
  role_ = std::move(role);
  if ((role_ ? role_(colors) : QColor()) != before) update();
}

void MacGlyphView::paintEvent(QPaintEvent*) {
  const MacColors colors = MacColors::of(this);
  // A fixed colour comes first, then the role, then the label colour. The role is asked at each
  // paint, so its colour follows the current appearance.
  const QColor color = color_ ? *color_ : (role_ ? role_(colors) : colors.label());
  // Drawn once for each glyph, size and colour: a list paints the same ones row after row, and
  // a shape with a mark cut out costs far more to fill than its picture to copy.
  const qreal ratio = devicePixelRatioF();
  // The key must name everything the picture depends on, or a glyph would get another's picture. A
  // folder at 16 x 16 in opaque black on a screen of ratio 2 gives mac-glyph:2:16x16:4278190080:2.
  const QString key = QStringLiteral("mac-glyph:%1:%2x%3:%4:%5")
                          .arg(int(glyph_))
                          .arg(width())
                          .arg(height())
                          .arg(color.rgba())
                          .arg(ratio);
  const QPixmap picture = macKeptPicture(key, size(), ratio, [&](QPainter& drawing) {
    paintMacGlyph(drawing, glyph_, QRectF(QPointF(0, 0), QSizeF(size())), color);
  });
  QPainter painter(this);
  painter.drawPixmap(0, 0, picture);
}

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// newly added kind.
MacGlyph macGlyphOf(FileKind kind) {
  switch (kind) {
    case FileKind::Folder:
      return MacGlyph::Folder;
    case FileKind::Image:
      return MacGlyph::Photo;
    case FileKind::Video:
      return MacGlyph::Film;
    case FileKind::Audio:
      return MacGlyph::Music;
    case FileKind::Pdf:
      return MacGlyph::RichText;
    case FileKind::Sheet:
      return MacGlyph::Table;
    case FileKind::Doc:
      return MacGlyph::TextPage;
    case FileKind::Slides:
      return MacGlyph::Slides;
    case FileKind::Archive:
      return MacGlyph::Archive;
    case FileKind::Code:
      return MacGlyph::CodeBrackets;
    case FileKind::Text:
      return MacGlyph::PlainText;
    case FileKind::Other:
      return MacGlyph::BlankPage;
  }
  // Reached just by a value outside the enumerators; it gets the same blank page as Other.
  return MacGlyph::BlankPage;
}

}  // namespace app

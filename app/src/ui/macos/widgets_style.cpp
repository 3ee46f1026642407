/*
 * Keeps the application-wide look (forced appearance, contrast, animations) and turns it into
 * colours, fonts and shared painting steps. Colours are not stored in widgets: MacColors::of puts
 * them together from the forced appearance or the palette, the contrast flag and the accent that
 * applies at the widget. That is why a changed setting only needs a repaint. The state is in plain
 * globals without locks, so it belongs to the GUI thread.
 */
#include "ui/macos/widgets_style.h"

#include <QApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPixmapCache>
#include <QVBoxLayout>

#include <cmath>

namespace app {

namespace {

// Empty means no forced appearance: isDark then judges by the palette.
std::optional<MacAppearance> gAppearance;
bool gHighContrast = false;
bool gAnimations = true;
std::optional<QPalette> gSystemPalette;

// The application palette of a forced appearance, so that what Qt draws itself (selections,
// native scroll bars, plain widgets) matches the components.
QPalette paletteOf(const MacColors& colors) {
  // Starts from the saved palette, not the current one, so switching between forced appearances
  // does not pile up changes. paletteOf needs gSystemPalette filled beforehand.
  QPalette palette = *gSystemPalette;
  palette.setColor(QPalette::Window, colors.windowFill());
  palette.setColor(QPalette::WindowText, colors.label());
  palette.setColor(QPalette::Base, colors.fieldFill());
  palette.setColor(QPalette::AlternateBase, colors.groupFill());
  palette.setColor(QPalette::Text, colors.label());
  palette.setColor(QPalette::Button, colors.controlFill());
  palette.setColor(QPalette::ButtonText, colors.label());
  palette.setColor(QPalette::PlaceholderText, colors.tertiaryLabel());
  palette.setColor(QPalette::Highlight, colors.accent);
  palette.setColor(QPalette::HighlightedText, Qt::white);
  palette.setColor(QPalette::ToolTipBase, colors.menuFill());
  palette.setColor(QPalette::ToolTipText, colors.label());
  return palette;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Appearance

void setMacAppearance(std::optional<MacAppearance> appearance) {
  if (gAppearance == appearance) return;
  // Saved once, before the first forced palette replaces it. Going from none to dark to light and
  // back to none therefore restores the palette from before dark.
  if (!gSystemPalette) gSystemPalette = QApplication::palette();
  // Set before setPalette, which notifies widgets: if they ask for colours in response, they must
  // get the new appearance.
  gAppearance = appearance;
  if (appearance) {
    MacColors colors;
    colors.dark = *appearance == MacAppearance::Dark;
    QApplication::setPalette(paletteOf(colors));
  } else {
    QApplication::setPalette(*gSystemPalette);
  }
  for (QWidget* widget : QApplication::allWidgets()) widget->update();
}

std::optional<MacAppearance> macAppearanceOverride() {
  return gAppearance;
}
void setMacHighContrast(bool high) {
  if (gHighContrast == high) return;
  gHighContrast = high;
  for (QWidget* widget : QApplication::allWidgets()) widget->update();
}
bool macHighContrast() {
  return gHighContrast;
}
void setMacAnimations(bool on) {
  // Nothing is repainted, as the flag is only kept for callers to ask.
  gAnimations = on;
}
bool macAnimations() {
  return gAnimations;
}

// ---------------------------------------------------------------------------------------------
// Colours

QColor macMix(const QColor& from, const QColor& to, double share) {
  // A share of 0 gives the first colour and 1 the second; alpha is mixed like the other channels.
  // Black to white at 0.25 gives 0.25 in red, green and blue.
  auto mix = [share](double a, double b) { return a + (b - a) * share; };
  return QColor::fromRgbF(
      float(mix(from.redF(), to.redF())), float(mix(from.greenF(), to.greenF())),
      float(mix(from.blueF(), to.blueF())), float(mix(from.alphaF(), to.alphaF())));
}

// A forced appearance wins over any palette. Otherwise the window colour decides: a grey of 236 is
// light, one of 30 is dark. Without a widget the application's palette is used.
bool MacColors::isDark(const QWidget* place) {
  if (gAppearance) return *gAppearance == MacAppearance::Dark;
  const QPalette palette = place ? place->palette() : QApplication::palette();
  return palette.color(QPalette::Window).lightness() < 128;
}

MacColors MacColors::of(const QWidget* place) {
  MacColors colors;
  colors.dark = isDark(place);
  colors.highContrast = gHighContrast;
  // Without an accent for this place the default of MacColors stays.
  if (auto accent = MacAccent::maybeOf(place)) colors.accent = *accent;
  return colors;
}

// The shadow is a shifted copy of the shape in one colour, without blur, so the caller has to
// paint the shape itself afterwards.
void paintMacShadow(QPainter& painter, const QPainterPath& shape, mac::Shadow shadow) {
  painter.save();
  painter.translate(0, shadow.offset);
  painter.fillPath(shape, QColor::fromRgba(shadow.color));
  painter.restore();
}

void paintMacLightShadow(QPainter& painter, const QPainterPath& shape, const MacColors& colors) {
  if (!colors.dark) paintMacShadow(painter, shape, mac::kLightShadow);
}

// The key must name everything the picture depends on, including size, ratio and colours, because
// a hit is returned without comparing them. The cache may drop pictures, so draw has to be
// repeatable.
QPixmap macKeptPicture(const QString& key, QSize size, qreal ratio,
                       const std::function<void(QPainter&)>& draw) {
  QPixmap picture;
  if (QPixmapCache::find(key, &picture)) return picture;
  picture = QPixmap(size * ratio);
  // Set before the painter opens, so draw works in logical units: a size of 20 × 20 at ratio 2 has
  // 40 × 40 pixels but is drawn as 20 × 20.
  picture.setDevicePixelRatio(ratio);
  picture.fill(Qt::transparent);
  QPainter painter(&picture);
  painter.setRenderHint(QPainter::Antialiasing);
  draw(painter);
  // The painter has to let go of the pixmap before the cache shares it.
  painter.end();
  QPixmapCache::insert(key, picture);
  return picture;
}

void paintMacInBands(QPainter& painter, const QRect& area, int lines,
                     const std::function<void()>& draw) {
  // Calls draw once per band, so it must paint the same thing each time. 100 lines in bands of 32
  // start at 0, 32, 64 and 96, four calls. Bands do not overlap, so translucent ink is not laid
  // twice. The number of lines must be positive, or y would not advance.
  for (int y = area.top(); y <= area.bottom(); y += lines) {
    painter.save();
    // Intersecting keeps a clip the painter already has; replacing it would let draw paint outside
    // that.
    painter.setClipRect(QRect(area.left(), y, area.width(), lines), Qt::IntersectClip);
    draw();
    painter.restore();
  }
}

void paintMacBorder(QPainter& painter, const QRect& area, const QPainterPath& shape,
                    const QColor& ink) {
  // The stroke is turned into a fillable path once, ahead of the bands, instead of being worked
  // out again in each.
  const QPainterPath outline =
      QPainterPathStroker(QPen(ink, mac::kHairlineWidth)).createStroke(shape);
  paintMacInBands(painter, area, mac::kShapeBandLines, [&] { painter.fillPath(outline, ink); });
}

void paintMacMenuBox(QPainter& painter, const QRectF& box, const MacColors& colors) {
  QPainterPath shape;
  const qreal radius = mac::kMenuRadius;
  shape.addRoundedRect(box, radius, radius);
  QColor layer = QColor::fromRgba(mac::kMenuShadow);
  // Whole-number division: an alpha of 60 in 12 shares gives 5 per layer, and an alpha below the
  // number of shares gives 0.
  layer.setAlpha(qAlpha(mac::kMenuShadow) / mac::kMenuShadowShares);
  const int drop = mac::kMenuShadowDrop;
  // From the largest layer to the smallest, each one pixel further in. They overlap, so the shadow
  // is darkest at the box and fades outwards. The lowest edge is kMenuShadowLayers + drop below
  // the box, and the caller must leave that room.
  for (int i = mac::kMenuShadowLayers; i >= 1; --i) {
    QPainterPath shadow;
    shadow.addRoundedRect(box.adjusted(-i, -i + drop, i, i + drop), radius + i, radius + i);
    painter.fillPath(shadow, layer);
  }
  painter.fillPath(shape, colors.menuFill());
  painter.setPen(QPen(colors.hairline(), mac::kHairlineWidth));
  // drawPath also fills with the painter's brush, so the painter should come without one. The pen
  // stays set afterwards.
  painter.drawPath(shape);
}

// ---------------------------------------------------------------------------------------------
// Accent

namespace {

// The accents alive: the colour is looked up on every paint, and a search of a whole window for
// one would cost as much as the paint.
QList<const MacAccent*>& liveAccents() {
  static QList<const MacAccent*> accents;
  return accents;
}

}  // namespace

MacAccent::MacAccent(QWidget* parent) : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  liveAccents().append(this);
}

MacAccent::~MacAccent() {
  // The list holds plain pointers, so an accent must leave it before it is gone; maybeOf reads
  // every entry.
  liveAccents().removeOne(this);
}

void MacAccent::setColor(std::optional<QColor> color) {
  if (color_ == color) return;
  color_ = color;
  // The whole window is repainted, not just the content, since maybeOf also gives this colour to
  // widgets beside the accent.
  QWidget* window = this->window();
  window->update();
  for (QWidget* child : window->findChildren<QWidget*>()) child->update();
}

void MacAccent::setContent(QWidget* content) {
  if (content_ == content) return;
  delete content_;
  content_ = content;
  if (content) layout()->addWidget(content);
}

std::optional<QColor> MacAccent::maybeOf(const QWidget* place) {
  // Climbs from the widget itself to the nearest accent, whose answer is final even when it has no
  // colour. The climb does not stop at a window's edge, so a dialog reaches the accents around its
  // parent.
  for (const QWidget* at = place; at; at = at->parentWidget()) {
    if (auto* accent = qobject_cast<const MacAccent*>(at)) return accent->color();
  }
  // Overlays (alerts, sheets, menus) stand beside the content: the window's accent reaches them.
  if (!place) return std::nullopt;
  const QWidget* window = place->window();
  const MacAccent* found = nullptr;
  for (const MacAccent* accent : liveAccents()) {
    // An accent that is the window itself was already met in the climb above.
    if (accent == window || accent->window() != window) continue;
    // Two in one window: the first in the window's order, as a search finds it.
    if (found) return window->findChild<MacAccent*>()->color();
    found = accent;
  }
  if (found) return found->color();
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Text styles

QFont MacText::font(qreal size, QFont::Weight weight) {
  QFont font = QApplication::font();
  // Pixels, not points, and whole ones: 12.5 becomes 13 and 10.4 becomes 10. Family and other
  // traits come from the application's font.
  font.setPixelSize(int(std::lround(size)));
  font.setWeight(weight);
  return font;
}

QFont MacText::font(MacTextStyle style) {
  switch (style) {
    case MacTextStyle::Body:
      return font(mac::kBodySize);
    case MacTextStyle::Caption:
      return font(mac::kCaptionSize);
    case MacTextStyle::Title: {
      QFont f = font(mac::kTitleSize, QFont::Bold);
      f.setLetterSpacing(QFont::AbsoluteSpacing, mac::kTitleLetterSpacing);
      return f;
    }
    case MacTextStyle::Header:
      return font(mac::kHeaderSize, QFont::DemiBold);
    case MacTextStyle::Emphasized:
      return font(mac::kEmphasizedSize, QFont::DemiBold);
  }
  // Reached only by a value outside the enum; it is treated as Body.
  return font(mac::kBodySize);
}

QColor MacText::color(MacTextStyle style, const MacColors& colors) {
  return style == MacTextStyle::Caption ? colors.secondaryLabel() : colors.label();
}

int MacText::bodyLineHeight() {
  // Rounded up so that a line is not cut: a size of 13 with a factor of 1.3 would be 16.9 and give
  // 17.
  return int(std::ceil(mac::kBodySize * mac::kLineHeight));
}

}  // namespace app

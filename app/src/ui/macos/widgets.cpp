/*
 * Draws a set of macOS-styled Qt widgets by hand, from labels, buttons and fields to pop-ups,
 * rows, groups and the scrolling page. Widgets look their colours up through MacColors::of while
 * painting: a forced appearance comes first, then the palette, and the accent comes from the
 * nearest MacAccent, so a change of either shows at the next repaint. Many setters return early
 * when nothing changes, which lets a page call them on every render. The pop-up, the segmented
 * control and the switch report a choice through their action and wait for setValue to show it.
 * Rows, groups and pages own the widgets put into them.
 */
#include "ui/macos/widgets.h"

#include <QApplication>
#include <QEnterEvent>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QTextLayout>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>

namespace app {

namespace {

// Empty means that the system's appearance is followed. isDark reads this before any palette, so a
// forced appearance outranks the palette of a single widget.
std::optional<MacAppearance> gAppearance;
// Read at the moment a fade or the spinner would start, so switching it off does not stop an
// animation that is already running.
bool gAnimations = true;

QColor rgba(QRgb value) {
  return QColor::fromRgba(value);
}

// The palette in force before the first override, taken once: later on QApplication::palette()
// would return the forced one. paletteOf dereferences it, so setMacAppearance fills it before the
// call.
std::optional<QPalette> gSystemPalette;

// The application palette of a forced appearance, so that what Qt draws itself (selections,
// native scroll bars, plain widgets) matches the components.
QPalette paletteOf(const MacColors& colors) {
  // Starting from a copy of the system palette leaves the roles not named below at the system's
  // values.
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

// Passing no value goes back to the kept system palette. A first call with no value returns at
// once, before any palette is kept, because nothing has been forced yet.
void setMacAppearance(std::optional<MacAppearance> appearance) {
  if (gAppearance == appearance) return;
  if (!gSystemPalette) gSystemPalette = QApplication::palette();
  gAppearance = appearance;
  if (appearance) {
    MacColors colors;
    colors.dark = *appearance == MacAppearance::Dark;
    QApplication::setPalette(paletteOf(colors));
  } else {
    QApplication::setPalette(*gSystemPalette);
  }
  // Colours are looked up during painting, so a repaint is enough to bring the new ones in. A text
  // field notices the change in its own paint event and restyles its editor there.
  for (QWidget* widget : QApplication::allWidgets()) widget->update();
}

std::optional<MacAppearance> macAppearanceOverride() {
  return gAppearance;
}
void setMacAnimations(bool on) {
  gAnimations = on;
}
bool macAnimations() {
  return gAnimations;
}

// Linear in each channel, alpha included: share 0 gives from, share 1 gives to. White mixed
// towards black at 0.18 leaves each colour channel at 1 - 0.18 = 0.82.
QColor macMix(const QColor& from, const QColor& to, double share) {
  auto mix = [share](double a, double b) { return a + (b - a) * share; };
  return QColor::fromRgbF(
      float(mix(from.redF(), to.redF())), float(mix(from.greenF(), to.greenF())),
      float(mix(from.blueF(), to.blueF())), float(mix(from.alphaF(), to.alphaF())));
}

// ---------------------------------------------------------------------------------------------
// Colours

bool MacColors::isDark(const QWidget* place) {
  if (gAppearance) return *gAppearance == MacAppearance::Dark;
  // Without a forced appearance the window colour decides, by a lightness from 0 to 255: 0xECECEC
  // has 236 and counts as light, 0x1E1E1E has 30 and counts as dark. With no widget given, the
  // application's palette is asked.
  const QPalette palette = place ? place->palette() : QApplication::palette();
  return palette.color(QPalette::Window).lightness() < 128;
}

// A snapshot for the moment of the call: a copy kept across a change of appearance or accent would
// hold the old colours, so paint code takes a new one each time. With no accent colour found, the
// default accent of MacColors stays.
MacColors MacColors::of(const QWidget* place) {
  MacColors colors;
  colors.dark = isDark(place);
  if (auto accent = MacAccent::maybeOf(place)) colors.accent = *accent;
  return colors;
}

QColor MacColors::label() const {
  return rgba(dark ? 0xFFF5F5F7 : 0xFF1D1D1F);
}
// These values are ARGB with alpha first: 0x99 is 153 of 255, an ink of 60 percent that lets the
// fill beneath it show through, while 0xFF is opaque.
QColor MacColors::secondaryLabel() const {
  return rgba(dark ? 0x99EBEBF5 : 0x993C3C43);
}
QColor MacColors::tertiaryLabel() const {
  return rgba(dark ? 0x4DEBEBF5 : 0x4D3C3C43);
}
QColor MacColors::controlFill() const {
  return rgba(dark ? 0xFF5C5C60 : 0xFFFFFFFF);
}
QColor MacColors::hairline() const {
  return rgba(dark ? 0x26FFFFFF : 0x16000000);
}
QColor MacColors::hoverTint() const {
  return rgba(dark ? 0x14FFFFFF : 0x0C000000);
}
QColor MacColors::groupFill() const {
  return rgba(dark ? 0xFF2C2C2E : 0xFFFFFFFF);
}
QColor MacColors::groupSeparator() const {
  return rgba(dark ? 0x1AFFFFFF : 0x10000000);
}
QColor MacColors::fieldFill() const {
  return rgba(dark ? 0xFF1C1C1E : 0xFFFFFFFF);
}
QColor MacColors::segmentTrack() const {
  return rgba(dark ? 0x1FFFFFFF : 0x0F000000);
}
QColor MacColors::menuFill() const {
  return rgba(dark ? 0xFF323234 : 0xFFF6F6F8);
}
QColor MacColors::alertFill() const {
  return rgba(dark ? 0xFF2E2E30 : 0xFFEDEDEF);
}
QColor MacColors::sheetFill() const {
  return rgba(dark ? 0xFF2A2A2C : 0xFFF2F2F4);
}
QColor MacColors::danger() const {
  return rgba(0xFFFF453A);
}
QColor MacColors::windowFill() const {
  return rgba(dark ? 0xFF1E1E1E : 0xFFECECEC);
}

// ---------------------------------------------------------------------------------------------
// Accent

MacAccent::MacAccent(QWidget* parent) : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
}

void MacAccent::setColor(std::optional<QColor> color) {
  if (color_ == color) return;
  color_ = color;
  QWidget* window = this->window();
  // maybeOf also serves widgets that stand beside the content, such as an alert, so the repaint
  // covers the whole window and not just this widget's children.
  window->update();
  for (QWidget* child : window->findChildren<QWidget*>()) child->update();
}

// Takes ownership of the content: the old one is deleted when another, or null, is set. The test
// for the same widget has to come first, or the widget would be deleted and then added.
void MacAccent::setContent(QWidget* content) {
  if (content_ == content) return;
  delete content_;
  content_ = content;
  if (content) layout()->addWidget(content);
}

// Climbs from the widget itself through its parents. The nearest accent decides even when its
// colour is unset: an outer accent is not asked then, and MacColors::of falls back to the default.
std::optional<QColor> MacAccent::maybeOf(const QWidget* place) {
  for (const QWidget* at = place; at; at = at->parentWidget()) {
    if (auto* accent = qobject_cast<const MacAccent*>(at)) return accent->color();
  }
  // Overlays (alerts, sheets, menus) stand beside the content: the window's accent reaches them.
  if (place) {
    if (auto* accent = place->window()->findChild<MacAccent*>()) return accent->color();
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Text

QFont MacText::font(qreal size, QFont::Weight weight) {
  // Family and other traits come from the application's font; the size is in pixels, not points,
  // and setPixelSize takes whole numbers, so 12.5 becomes 13.
  QFont font = QApplication::font();
  font.setPixelSize(int(std::lround(size)));
  font.setWeight(weight);
  return font;
}

QFont MacText::font(MacTextStyle style) {
  switch (style) {
    case MacTextStyle::Body:
      return font(13);
    case MacTextStyle::Caption:
      return font(11);
    case MacTextStyle::Title: {
      QFont f = font(22, QFont::Bold);
      f.setLetterSpacing(QFont::AbsoluteSpacing, -0.3);
      return f;
    }
    case MacTextStyle::Header:
      return font(13, QFont::DemiBold);
    case MacTextStyle::Emphasized:
      return font(15, QFont::DemiBold);
  }
  return font(13);
}

QColor MacText::color(MacTextStyle style, const MacColors& colors) {
  return style == MacTextStyle::Caption ? colors.secondaryLabel() : colors.label();
}

namespace {

// Line height as a multiple of the size (1.3 for body and caption).
qreal lineHeight(const QFontMetricsF& metrics, qreal size, MacTextStyle style) {
  // Body text at 13 gives 13 * 1.3 = 16.9, rounded up to 17; a caption at 11 gives 14.3, so 15. A
  // font whose own height is larger than that wins, so its lines do not overlap.
  if (style == MacTextStyle::Body || style == MacTextStyle::Caption)
    return std::max(std::ceil(size * 1.3), std::ceil(metrics.height()));
  return std::ceil(metrics.height());
}

}  // namespace

// font_, metrics_ and line_ are each computed from the ones before, and C++ initialises members in
// the order of their declaration, so the class has to declare them in this order too.
MacLabel::MacLabel(const QString& text, MacTextStyle style, QWidget* parent)
    : QWidget(parent),
      text_(text),
      style_(style),
      font_(MacText::font(style)),
      metrics_(font_),
      line_(lineHeight(metrics_, font_.pixelSize(), style)) {
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  // The height depends on where the text wraps, so layouts are told to ask heightForWidth for it.
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

// New text may change the size as well as the look, so the layout is told along with the repaint.
// The setters for colour and alignment leave the layout out, since neither changes the size.
void MacLabel::setText(const QString& text) {
  if (text_ == text) return;
  text_ = text;
  updateGeometry();
  update();
}

void MacLabel::setTextStyle(MacTextStyle style) {
  if (style_ == style) return;
  style_ = style;
  // takeFont reads style_ to choose the line height, so style_ is set before this call. A font
  // given earlier through setFont is replaced by the style's own.
  takeFont(MacText::font(style));
  updateGeometry();
  update();
}

void MacLabel::setColor(std::optional<QColor> color) {
  if (color_ == color) return;
  color_ = color;
  update();
}

// A role is a function and cannot be compared: the label repaints only when the colour it gives
// now differs, so a page may pass its role again on every render.
void MacLabel::setColorRole(std::function<QColor(const MacColors&)> role) {
  const QColor before = currentColor();
  role_ = std::move(role);
  if (currentColor() != before) update();
}

// Zero means no limit. A limit of 1 also turns wrapping off and lets the label shrink to no width
// at all.
void MacLabel::setMaxLines(int lines) {
  if (maxLines_ == lines) return;
  maxLines_ = lines;
  updateGeometry();
  update();
}

void MacLabel::setAlignment(Qt::Alignment alignment) {
  if (alignment_ == alignment) return;
  alignment_ = alignment;
  update();
}

void MacLabel::setFont(const QFont& font) {
  if (font_ == font) return;
  takeFont(font);
  updateGeometry();
  update();
}

// Font, metrics and line height change together, or lines would be laid out with one font and
// drawn with another. A font set in points reports a pixel size of -1; the line height then falls
// back to the font's own height.
void MacLabel::takeFont(const QFont& font) {
  font_ = font;
  metrics_ = QFontMetricsF(font);
  line_ = lineHeight(metrics_, font.pixelSize(), style_);
}

// A fixed colour beats a role, and a role beats the style's colour. A role set under a fixed
// colour therefore shows once the fixed one is cleared.
QColor MacLabel::currentColor() const {
  const MacColors colors = MacColors::of(this);
  if (color_) return *color_;
  if (role_) return role_(colors);
  return MacText::color(style_, colors);
}

// Breaks the text into the lines to draw; painting, heightForWidth and elided() share the result,
// so they agree. QTextLayout wraps paragraph after paragraph until the line limit is reached, then
// the last line is cut to the width. With a limit of 3 and text that wraps to 5 lines, the first 3
// stay, the third ends in an ellipsis and the height is 3 * line_, rounded up.
MacLabel::Laid MacLabel::lay(int width) const {
  Laid laid;
  const QStringList paragraphs = text_.split(QLatin1Char('\n'));
  const int limit = maxLines_ > 0 ? maxLines_ : INT_MAX;
  for (int p = 0; p < paragraphs.size(); ++p) {
    const QString& paragraph = paragraphs[p];
    // A one-line label is not wrapped: its paragraph stays whole and is cut to the width further
    // down. Without a width there is nothing to wrap to, so a paragraph counts as one line.
    if (maxLines_ == 1 || width <= 0) {
      laid.lines << paragraph;
    } else {
      QTextLayout layout(paragraph, font_);
      layout.beginLayout();
      for (QTextLine textLine = layout.createLine(); textLine.isValid();
           textLine = layout.createLine()) {
        textLine.setLineWidth(width);
        // The space a line broke at belongs to the line but is not drawn: kept, it would push a
        // centred line left by half its width and a full line out of the label.
        QString part = paragraph.mid(textLine.textStart(), textLine.textLength());
        while (!part.isEmpty() && part.back().isSpace()) part.chop(1);
        laid.lines << part;
      }
      layout.endLayout();
      // Makes sure that the list holds a line, because last() below needs one and an empty label
      // is still one line high.
      if (paragraph.isEmpty() && laid.lines.isEmpty()) laid.lines << QString();
    }
    if (laid.lines.size() >= limit) {
      // Text is left over when this paragraph wrapped past the limit or when other paragraphs
      // follow. A text that fills the limit exactly gets no ellipsis.
      const bool more = laid.lines.size() > limit || p + 1 < paragraphs.size();
      laid.lines = laid.lines.mid(0, limit);
      if (more) {
        laid.elided = true;
        laid.lines.last() = laid.lines.last() + QString(QChar(0x2026));
      }
      break;
    }
  }
  if (width > 0) {
    QString& last = laid.lines.last();
    const QString trimmed = last.trimmed();
    // Two cases meet here: text dropped by the limit, where the last line already carries an
    // ellipsis, and a line that is simply too wide. The ellipsis is taken off, the text trimmed
    // and a new one added, so that no space stands before it; elidedText then shortens the whole
    // to the width.
    if (metrics_.horizontalAdvance(trimmed) > width || laid.elided) {
      QString body = laid.elided ? last.chopped(1) : last;
      const QString cut =
          metrics_.elidedText(body.trimmed() + QChar(0x2026), Qt::ElideRight, width);
      laid.elided = laid.elided || cut != trimmed;
      last = cut;
    }
  }
  laid.height = int(std::ceil(line_ * laid.lines.size()));
  return laid;
}

bool MacLabel::elided() const {
  return lay(width()).elided;
}

// Counts the text's own line breaks and not the wraps: two breaks give three lines, or two under a
// limit of 2. The extra pixel of width is room for rounding.
QSize MacLabel::sizeHint() const {
  qreal widest = 0;
  for (const QString& line : text_.split(QLatin1Char('\n')))
    widest = std::max(widest, metrics_.horizontalAdvance(line));
  const int lines = maxLines_ > 0 ? std::min<int>(maxLines_, int(text_.count(u'\n')) + 1)
                                  : int(text_.count(u'\n')) + 1;
  return {int(std::ceil(widest)) + 1, int(std::ceil(line_ * lines))};
}

// A one-line label may be squeezed to nothing, since it elides. A wrapping label asks for 40
// pixels, or for its full width if that is less, so that it does not collapse into a column of
// letters.
QSize MacLabel::minimumSizeHint() const {
  if (maxLines_ == 1) return {0, int(std::ceil(line_))};
  return {std::min(sizeHint().width(), 40), int(std::ceil(line_))};
}

int MacLabel::heightForWidth(int width) const {
  return lay(width).height;
}

void MacLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::TextAntialiasing);
  painter.setFont(font_);
  painter.setPen(currentColor());
  const Laid laid = lay(width());
  qreal y = 0;
  // The lines are placed as one block: two lines of 17 in a label 40 high take 34, so centring
  // starts them at y = 3. With neither flag the block starts at the top.
  if (alignment_ & Qt::AlignVCenter) y = (height() - laid.height) / 2.0;
  if (alignment_ & Qt::AlignBottom) y = height() - laid.height;
  const Qt::Alignment horizontal = alignment_ & Qt::AlignHorizontal_Mask;
  for (const QString& text : laid.lines) {
    painter.drawText(QRectF(0, y, width(), line_), int(horizontal | Qt::AlignVCenter), text);
    y += line_;
  }
}

// ---------------------------------------------------------------------------------------------
// Glyph widget

MacGlyphView::MacGlyphView(MacGlyph glyph, int size, std::optional<QColor> color, QWidget* parent)
    : QWidget(parent), glyph_(glyph), size_(size), color_(std::move(color)) {
  setFixedSize(size, size);
  // The icon takes no mouse events, so a hover or click on it goes to the widget beneath.
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void MacGlyphView::setGlyph(MacGlyph glyph) {
  if (glyph_ == glyph) return;
  glyph_ = glyph;
  update();
}

void MacGlyphView::setColor(std::optional<QColor> color) {
  if (color_ == color) return;
  color_ = std::move(color);
  update();
}

// Roles cannot be compared, so the colours they give now are. No role counts as an invalid colour,
// which differs from any real one, so the first role brings a repaint.
void MacGlyphView::setColorRole(std::function<QColor(const MacColors&)> role) {
  const MacColors colors = MacColors::of(this);
  const QColor before = role_ ? role_(colors) : QColor();
  role_ = std::move(role);
  if ((role_ ? role_(colors) : QColor()) != before) update();
}

void MacGlyphView::setGlyphSize(int size) {
  if (size_ == size) return;
  size_ = size;
  setFixedSize(size, size);
}

void MacGlyphView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const MacColors colors = MacColors::of(this);
  paintMacGlyph(painter, glyph_, rect(),
                color_ ? *color_ : (role_ ? role_(colors) : colors.label()));
}

// ---------------------------------------------------------------------------------------------
// Button

namespace {

// All in pixels: the button's height, the label's font size, the side of the glyph and the padding
// at each end.
struct ButtonMetrics {
  int height;
  int label;
  int glyph;
  int padding;
};

// sizeHint and paintEvent both take their numbers from here, so the room asked for matches the
// room drawn in.
ButtonMetrics metricsOf(MacButtonSize size) {
  switch (size) {
    case MacButtonSize::Small:
      return {22, 11, 12, 10};
    case MacButtonSize::Regular:
      return {28, 13, 14, 14};
    case MacButtonSize::Large:
      return {32, 13, 14, 14};
  }
  return {28, 13, 14, 14};
}

// Paints the shape half a pixel lower; the caller has to fill the shape afterwards, which leaves
// just the lower edge of the shadow in view. save and restore keep the shift from reaching later
// drawing.
void lightShadow(QPainter& painter, const QPainterPath& shape, const MacColors& colors) {
  if (colors.dark) return;
  painter.save();
  painter.translate(0, 0.5);
  painter.fillPath(shape, rgba(0x14000000));
  painter.restore();
}

}  // namespace

MacButton::MacButton(const QString& label, MacButtonKind kind, MacButtonSize size,
                     std::function<void()> action, QWidget* parent)
    : QAbstractButton(parent), action_(std::move(action)), kind_(kind), size_(size) {
  setText(label);
  setFocusPolicy(Qt::TabFocus);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  connect(this, &QAbstractButton::clicked, this, [this] {
    // hitButton turns the mouse away when there is no action, but a press of the space bar does
    // not go through it, so the action is tested here as well.
    if (action_) action_();
  });
  connect(this, &QAbstractButton::pressed, this, &MacButton::animateFill);
  connect(this, &QAbstractButton::released, this, &MacButton::animateFill);
}

// Fill changes run over 90 ms from the fill shown to the fill of the new state.
void MacButton::animateFill() {
  const QColor shown = shownFill();
  if (!macAnimations() || !isVisible()) {
    // At progress 1 shownFill returns the fill of the present state unmixed, so a hidden button,
    // or one without animations, is not left half way.
    fillProgress_ = 1;
    update();
    return;
  }
  fillFrom_ = shown;
  if (!fillAnimation_) {
    fillAnimation_ = new QVariantAnimation(this);
    fillAnimation_->setDuration(90);
    fillAnimation_->setStartValue(0.0);
    fillAnimation_->setEndValue(1.0);
    connect(fillAnimation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
      fillProgress_ = v.toReal();
      update();
    });
  }
  fillAnimation_->stop();
  fillProgress_ = 0;
  fillAnimation_->start();
}

QColor MacButton::shownFill() const {
  const QColor target = currentFill();
  if (fillProgress_ >= 1) return target;
  return macMix(fillFrom_, target, fillProgress_);
}

// Actions are functions: only gaining or losing one changes the look.
void MacButton::setAction(std::function<void()> action) {
  const bool had = bool(action_);
  action_ = std::move(action);
  if (had != bool(action_)) animateFill();
}

// A button without an action counts as inactive even when it is enabled: it is dimmed and gets no
// hover or press tint.
bool MacButton::active() const {
  return isEnabled() && action_;
}

void MacButton::setKind(MacButtonKind kind) {
  if (kind_ == kind) return;
  kind_ = kind;
  update();
}

void MacButton::setButtonSize(MacButtonSize size) {
  if (size_ == size) return;
  size_ = size;
  updateGeometry();
  update();
}

void MacButton::setGlyph(MacGlyph glyph) {
  if (glyph_ == glyph) return;
  glyph_ = glyph;
  updateGeometry();
  update();
}

// A regular button with a label 60 wide and a glyph asks for 60 + 14 + 6 + 2 * 14 = 108 by 28. The
// weight depends on the kind as in paintEvent, because the medium weight runs wider than the
// normal one.
QSize MacButton::sizeHint() const {
  const ButtonMetrics m = metricsOf(size_);
  const QFont font =
      MacText::font(m.label, kind_ == MacButtonKind::Primary ? QFont::Medium : QFont::Normal);
  qreal width = QFontMetricsF(font).horizontalAdvance(text());
  if (glyph_ != MacGlyph::None) width += m.glyph + 6;
  return {int(std::ceil(width)) + 2 * m.padding, m.height};
}

QColor MacButton::currentFill() const {
  const MacColors colors = MacColors::of(this);
  QColor fill = kind_ == MacButtonKind::Primary ? colors.accent : colors.controlFill();
  if (!active()) return fill;
  // Pressed is tested before hovered, since a button under a mouse press is usually hovered too
  // and would otherwise keep the weaker tint.
  if (isDown()) return macMix(fill, Qt::black, 0.18);
  if (hovered_) return macMix(fill, colors.dark ? Qt::white : Qt::black, 0.07);
  return fill;
}

void MacButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const MacColors colors = MacColors::of(this);
  const ButtonMetrics m = metricsOf(size_);
  if (!active()) painter.setOpacity(0.45);
  // Drawn in from the widget's edges so that the outer half of the outline and the shadow below
  // are not cut off. A button 28 high gets a box of 26.5, and half of that as radius rounds its
  // ends fully.
  const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -1);
  const qreal radius = box.height() / 2;
  QPainterPath shape;
  shape.addRoundedRect(box, radius, radius);
  const bool primary = kind_ == MacButtonKind::Primary;
  if (!primary) lightShadow(painter, shape, colors);
  painter.fillPath(shape, shownFill());
  if (!primary) {
    painter.setPen(QPen(colors.hairline(), 1));
    painter.drawPath(shape);
  }
  const QColor ink = primary ? QColor(Qt::white) : colors.label();
  const QFont font = MacText::font(m.label, primary ? QFont::Medium : QFont::Normal);
  const QFontMetricsF metrics(font);
  qreal contentWidth = metrics.horizontalAdvance(text());
  if (glyph_ != MacGlyph::None) contentWidth += m.glyph + 6;
  // Glyph, gap and label are centred as one piece. When the piece does not fit between the
  // paddings it is held to that width, and the label loses its end to an ellipsis below.
  contentWidth = std::min(contentWidth, box.width() - 2 * m.padding);
  qreal x = box.center().x() - contentWidth / 2;
  if (glyph_ != MacGlyph::None) {
    paintMacGlyph(painter, glyph_, QRectF(x, box.center().y() - m.glyph / 2.0, m.glyph, m.glyph),
                  ink);
    x += m.glyph + 6;
  }
  painter.setFont(font);
  painter.setPen(ink);
  // The extra pixel here and in the elided width keeps a label that just fits from being cut by
  // rounding.
  const QRectF textBox(x, box.top(), box.right() - m.padding - x + 1, box.height());
  painter.drawText(textBox, Qt::AlignLeft | Qt::AlignVCenter,
                   metrics.elidedText(text(), Qt::ElideRight, textBox.width() + 1));
}

void MacButton::enterEvent(QEnterEvent* event) {
  hovered_ = true;
  animateFill();
  QAbstractButton::enterEvent(event);
}

void MacButton::leaveEvent(QEvent* event) {
  hovered_ = false;
  animateFill();
  QAbstractButton::leaveEvent(event);
}

// With no action the button accepts no mouse press, so the mouse cannot show it as pressed.
bool MacButton::hitButton(const QPoint& pos) const {
  return action_ && QAbstractButton::hitButton(pos);
}

void MacButton::changeEvent(QEvent* event) {
  if (event->type() == QEvent::EnabledChange) {
    // Forgets the pointer when the button is disabled: enabled again, it shows the plain fill
    // until the pointer next enters.
    if (!isEnabled()) hovered_ = false;
    animateFill();
  }
  QAbstractButton::changeEvent(event);
}

// ---------------------------------------------------------------------------------------------
// Icon button

MacIconButton::MacIconButton(MacGlyph glyph, const QString& accessibleLabel,
                             std::function<void()> action, QWidget* parent)
    : QAbstractButton(parent), glyph_(glyph), action_(std::move(action)) {
  // The face carries a glyph and no text, so the label goes to assistive technologies and into the
  // tool tip. setAccessibleLabel keeps the two in step.
  setAccessibleName(accessibleLabel);
  setToolTip(accessibleLabel);
  setFocusPolicy(Qt::TabFocus);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  connect(this, &QAbstractButton::clicked, this, [this] {
    if (action_) action_();
  });
}

void MacIconButton::setGlyph(MacGlyph glyph) {
  if (glyph_ == glyph) return;
  glyph_ = glyph;
  update();
}

void MacIconButton::setAccessibleLabel(const QString& label) {
  setAccessibleName(label);
  setToolTip(label);
}

void MacIconButton::setAction(std::function<void()> action) {
  action_ = std::move(action);
}

void MacIconButton::setBadgeCount(int count) {
  if (badge_ == count) return;
  badge_ = count;
  update();
}

// Zero and negative counts give no badge, 99 shows as it is, and 100 and above become 99+, which
// bounds the width of the badge.
QString MacIconButton::badgeText() const {
  if (badge_ <= 0) return {};
  return badge_ >= 100 ? QStringLiteral("99+") : QString::number(badge_);
}

// The badge overlaps the top right corner by 5: the widget keeps room for it.
QSize MacIconButton::sizeHint() const {
  return {36 + 5, 28 + 5};
}

void MacIconButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const MacColors colors = MacColors::of(this);
  // The button proper is 36 by 28 and starts 5 below the widget's top. The half pixels put the
  // centre of the one-pixel outline inside that area.
  const QRectF box(0.5, 5.5, 35, 27);
  QPainterPath shape;
  shape.addRoundedRect(box, 7, 7);
  painter.fillPath(shape, hovered_ ? colors.hoverTint() : colors.controlFill());
  painter.setPen(QPen(colors.hairline(), 1));
  painter.drawPath(shape);
  paintMacGlyph(painter, glyph_, QRectF(box.center().x() - 7.5, box.center().y() - 7.5, 15, 15),
                colors.label());
  const QString badge = badgeText();
  if (badge.isEmpty()) return;
  const QFont font = MacText::font(10, QFont::DemiBold);
  // At least as wide as it is high, so a single digit sits in a circle. The right end stands 5
  // past the box: a badge 16 wide runs from 35.5 + 5 - 16 = 24.5 to 40.5, within the widget's 41.
  const qreal width = std::max(16.0, QFontMetricsF(font).horizontalAdvance(badge) + 8);
  const QRectF pill(box.right() + 5 - width, box.top() - 5, width, 16);
  QPainterPath pillShape;
  pillShape.addRoundedRect(pill, 8, 8);
  painter.fillPath(pillShape, colors.danger());
  painter.setFont(font);
  painter.setPen(Qt::white);
  painter.drawText(pill, Qt::AlignCenter, badge);
}

// The badge's corner is no part of the button.
bool MacIconButton::hitButton(const QPoint& pos) const {
  // The same 36 by 28 area that paintEvent draws the button in; a change of the size or the 5
  // above has to be made in both places and in sizeHint.
  return QRect(0, 5, 36, 28).contains(pos);
}

void MacIconButton::enterEvent(QEnterEvent* event) {
  hovered_ = true;
  update();
  QAbstractButton::enterEvent(event);
}

void MacIconButton::leaveEvent(QEvent* event) {
  hovered_ = false;
  update();
  QAbstractButton::leaveEvent(event);
}

// ---------------------------------------------------------------------------------------------
// Link button

MacLinkButton::MacLinkButton(const QString& title, std::function<void()> action, QWidget* parent)
    : QAbstractButton(parent), action_(std::move(action)) {
  setText(title);
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  connect(this, &QAbstractButton::clicked, this, [this] {
    if (action_) action_();
  });
}

void MacLinkButton::setAction(std::function<void()> action) {
  action_ = std::move(action);
}

QSize MacLinkButton::sizeHint() const {
  const QFontMetricsF metrics(MacText::font(13));
  // Room of 4 at the left and right and 6 above and below. paintEvent insets the text by the same
  // amounts, so the two have to change together.
  return {int(std::ceil(metrics.horizontalAdvance(text()))) + 8,
          int(std::ceil(metrics.height())) + 12};
}

void MacLinkButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setFont(MacText::font(13));
  painter.setPen(MacColors::of(this).accent);
  painter.drawText(rect().adjusted(4, 6, -4, -6), Qt::AlignLeft | Qt::AlignVCenter, text());
}

// ---------------------------------------------------------------------------------------------
// Text field

namespace {
// The focus outline spreads 3 around the box; the widget keeps that room on every side.
constexpr int kRing = 3;
}  // namespace

// A drawn frame around a real Qt editor, which does the editing: a QLineEdit for one line, a
// QPlainTextEdit for more. After the constructor exactly one of the two exists, and text() and
// setText() count on that.
MacTextField::MacTextField(const QString& placeholder, QWidget* parent)
    : QWidget(parent), placeholder_(placeholder) {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setFocusPolicy(Qt::StrongFocus);
  setAttribute(Qt::WA_InputMethodEnabled);
  rebuildEditor();
}

QWidget* MacTextField::editor() const {
  if (line_) return line_;
  return area_;
}

QString MacTextField::text() const {
  return line_ ? line_->text() : area_->toPlainText();
}

void MacTextField::setText(const QString& text) {
  // Both editors report text set by code just like typed text, so the changed callback runs for
  // this call too. Leaving equal text alone ends the round when a callback writes the same text
  // back, and keeps the cursor where it is.
  if (this->text() == text) return;
  if (line_)
    line_->setText(text);
  else
    area_->setPlainText(text);
}

void MacTextField::setPlaceholder(const QString& placeholder) {
  if (placeholder_ == placeholder) return;
  placeholder_ = placeholder;
  if (line_)
    line_->setPlaceholderText(placeholder);
  else
    area_->setPlaceholderText(placeholder);
}

QString MacTextField::placeholder() const {
  return placeholder_;
}

void MacTextField::setObscured(bool obscured) {
  if (obscured_ == obscured) return;
  obscured_ = obscured;
  // The multi-line editor has no hidden mode. The flag is still kept in obscured_, and
  // rebuildEditor applies it when a one-line editor is made.
  if (line_) line_->setEchoMode(obscured ? QLineEdit::Password : QLineEdit::Normal);
}

void MacTextField::setAutofocus(bool autofocus) {
  autofocus_ = autofocus;
}

void MacTextField::setGlyph(MacGlyph glyph) {
  if (glyph_ == glyph) return;
  glyph_ = glyph;
  // The glyph pushes the editor's left edge to the right, and restyle is what places the editor.
  restyle();
  update();
}

void MacTextField::setOnSubmit(std::function<void(const QString&)> submit) {
  submit_ = std::move(submit);
}

void MacTextField::setOnChanged(std::function<void(const QString&)> changed) {
  changed_ = std::move(changed);
}

// The width is that of the visible box; the focus ring adds 3 at each side, so 200 fixes the
// widget at 206. Passing no value lifts the fixed width and lets a layout stretch the field again.
void MacTextField::setFieldWidth(std::optional<int> width) {
  width_ = width;
  if (width) {
    setFixedWidth(*width + 2 * kRing);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  } else {
    setMinimumWidth(0);
    setMaximumWidth(QWIDGETSIZE_MAX);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  }
  updateGeometry();
}

void MacTextField::setLines(int lines) {
  lines = std::max(1, lines);
  if (lines_ == lines) return;
  // The editor is replaced, so its text is read first and written into the new one. If it is not
  // empty, that write runs the changed callback once more with the same text. Line counts below 1
  // are taken as 1.
  const QString kept = text();
  lines_ = lines;
  rebuildEditor();
  setText(kept);
}

void MacTextField::setClearButton(bool on) {
  clearButton_ = on;
  // Turned on outside editing, the button waits for the focus; eventFilter then shows it and hides
  // it again.
  if (line_) line_->setClearButtonEnabled(on && line_->hasFocus());
}

void MacTextField::setReadOnly(bool readOnly) {
  readOnly_ = readOnly;
  if (line_) line_->setReadOnly(readOnly);
  if (area_) area_->setReadOnly(readOnly);
}

bool MacTextField::fieldFocused() const {
  return editor() && editor()->hasFocus();
}

// Makes the editor that fits lines_ and deletes the old one. A new editor knows nothing of the
// field, so placeholder, echo mode and read-only state are applied again from the members; the
// text is not, and setLines carries it over.
void MacTextField::rebuildEditor() {
  // The old editor's last focus change comes while it is half destroyed: the filter lets go first.
  if (QWidget* old = editor()) {
    old->removeEventFilter(this);
    line_ = nullptr;
    area_ = nullptr;
    delete old;
  }
  QWidget* editor = nullptr;
  if (lines_ == 1) {
    line_ = new QLineEdit(this);
    line_->setFrame(false);
    line_->setPlaceholderText(placeholder_);
    line_->setEchoMode(obscured_ ? QLineEdit::Password : QLineEdit::Normal);
    line_->setReadOnly(readOnly_);
    connect(line_, &QLineEdit::textChanged, this, [this](const QString& text) {
      if (changed_) changed_(text);
      Q_EMIT textChanged(text);
    });
    connect(line_, &QLineEdit::returnPressed, this, [this] {
      // Taken before the callback runs, so a callback that clears the field does not change what
      // the submitted signal carries. The multi-line editor has no such connection, as Return
      // starts a new line there.
      const QString text = line_->text();
      if (submit_) submit_(text);
      Q_EMIT submitted(text);
    });
    editor = line_;
  } else {
    area_ = new QPlainTextEdit(this);
    area_->setFrameStyle(QFrame::NoFrame);
    area_->setPlaceholderText(placeholder_);
    area_->setReadOnly(readOnly_);
    area_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // QTextDocument has a margin of its own by default. Without it the text starts at the editor's
    // edge, where restyle counts on it for the paddings.
    area_->document()->setDocumentMargin(0);
    connect(area_, &QPlainTextEdit::textChanged, this, [this] {
      const QString text = area_->toPlainText();
      if (changed_) changed_(text);
      Q_EMIT textChanged(text);
    });
    editor = area_;
  }
  editor->installEventFilter(this);
  // The native focus ring is switched off because paintEvent draws one around the whole field,
  // glyph included.
  editor->setAttribute(Qt::WA_MacShowFocusRect, false);
  // Focus given to the field lands in the editor. The focus events arrive there too, which is why
  // the field watches them through the filter above.
  setFocusProxy(editor);
  restyle();
  updateGeometry();
}

// Gives the editor its colours, font and place. It runs for a new editor, a new glyph, a resize
// and a change of style or palette, and from paintEvent when the appearance or the accent differs
// from the pair recorded in styledDark_ and styledAccent_.
void MacTextField::restyle() {
  QWidget* editor = this->editor();
  if (!editor) return;
  const MacColors colors = MacColors::of(this);
  styledDark_ = colors.dark;
  styledAccent_ = colors.accent.rgba();
  if (line_) {
    // Bullets for obscured text need a style sheet, and a style sheet draws the editor with the
    // palette it found when it first polished it: the sheet itself names every colour, so a
    // field made before a switch of the appearance does not keep the old editor fill.
    const auto css = [](const QColor& c) {
      return QStringLiteral("rgba(%1,%2,%3,%4)")
          .arg(c.red())
          .arg(c.green())
          .arg(c.blue())
          .arg(c.alpha());
    };
    const QString sheet =
        QStringLiteral(
            "QLineEdit { lineedit-password-character: 8226; background: transparent; color: %1; "
            "selection-background-color: %2; selection-color: %1; }")
            .arg(css(colors.label()), css(macMix(colors.accent, Qt::transparent, 0.6)));
    // Setting a sheet makes Qt polish the editor anew, so an unchanged one is not set again.
    if (line_->styleSheet() != sheet) line_->setStyleSheet(sheet);
  }
  QPalette palette = editor->palette();
  palette.setColor(QPalette::Base, Qt::transparent);
  palette.setColor(QPalette::Window, Qt::transparent);
  palette.setColor(QPalette::Text, colors.label());
  palette.setColor(QPalette::PlaceholderText, colors.tertiaryLabel());
  palette.setColor(QPalette::Highlight, macMix(colors.accent, Qt::transparent, 0.6));
  palette.setColor(QPalette::HighlightedText, colors.label());
  editor->setPalette(palette);
  editor->setFont(MacText::font(MacTextStyle::Body));
  editor->setAutoFillBackground(false);
  // Without a glyph the text starts 9 inside the box, at 3 + 9 = 12. With one, a margin of 8, the
  // glyph's 14 and a gap of 6 put it at 31; paintEvent draws the glyph with the same 8 and 14.
  const int left = kRing + (glyph_ == MacGlyph::None ? 9 : 8 + 14 + 6);
  const int lineHeight = int(std::ceil(13 * 1.3));
  const int editorHeight = lines_ * lineHeight;
  // A line takes 17, from 13 * 1.3 rounded up. The width stops at 0 when the field is narrower
  // than its own margins, as it can be before its first layout.
  editor->setGeometry(left, kRing + 6, std::max(0, width() - left - 9 - kRing), editorHeight);
}

QSize MacTextField::sizeHint() const {
  const int lineHeight = int(std::ceil(13 * 1.3));
  // One line makes 17 + 12 + 6 = 35: the line, 6 of padding above and below, and the ring's 3 at
  // both edges. restyle places the editor by the same numbers, so a change here belongs there too.
  return {width_.value_or(200) + 2 * kRing, lines_ * lineHeight + 12 + 2 * kRing};
}

QSize MacTextField::minimumSizeHint() const {
  return {width_.value_or(60) + 2 * kRing, sizeHint().height()};
}

void MacTextField::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const MacColors colors = MacColors::of(this);
  // The editor keeps colours of its own: a new appearance or accent reaches it here, before it
  // paints, whatever event brought the change.
  if (colors.dark != styledDark_ || colors.accent.rgba() != styledAccent_) restyle();
  const QRectF box = QRectF(rect()).adjusted(kRing + 0.5, kRing + 0.5, -kRing - 0.5, -kRing - 0.5);
  const bool focused = fieldFocused();
  if (ring_ > 0) {
    // The outline: 3 around a box of radius 8, outside the field itself.
    QPainterPath ring;
    ring.addRoundedRect(box.adjusted(-3, -3, 3, 3), 8, 8);
    QColor outline = colors.accent;
    outline.setAlphaF(float(0.35 * ring_));
    painter.fillPath(ring, outline);
  }
  QPainterPath shape;
  shape.addRoundedRect(box, 7, 7);
  painter.fillPath(shape, colors.fieldFill());
  QColor border = colors.hairline();
  if (focused) {
    border = colors.accent;
    border.setAlphaF(0.6f);
  }
  painter.setPen(QPen(border, 1));
  painter.drawPath(shape);
  if (glyph_ != MacGlyph::None) {
    // In a one-line field the glyph, 14 high, is centred on the box. In a taller field it stays
    // beside the first line, 8 below the top of the box.
    const qreal top = lines_ == 1 ? box.center().y() - 7 : box.top() + 6 + 2;
    paintMacGlyph(painter, glyph_, QRectF(box.left() + 8, top, 14, 14), colors.secondaryLabel());
  }
}

bool MacTextField::event(QEvent* event) {
  switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::InputMethod:
      // Typing into the field reaches its editor. A key the editor ignores comes back here on its
      // way to the parents; it goes on to them then.
      if (QWidget* editor = this->editor(); editor && !forwarding_) {
        forwarding_ = true;
        QCoreApplication::sendEvent(editor, event);
        forwarding_ = false;
        return true;
      }
      break;
    case QEvent::Resize:
      // No layout manages the editor, so its geometry is set again whenever the field changes
      // size.
      restyle();
      break;
    default:
      break;
  }
  return QWidget::event(event);
}

bool MacTextField::eventFilter(QObject* watched, QEvent* event) {
  // The field just listens here: the base class's filter lets the event through, so the editor
  // still handles its own focus change.
  if (watched == editor()) {
    if (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut) {
      const bool in = event->type() == QEvent::FocusIn;
      // The clear button shows only while the field is being edited.
      if (line_) line_->setClearButtonEnabled(clearButton_ && in);
      fadeRing(in);
    }
  }
  return QWidget::eventFilter(watched, event);
}

// The focus outline fades in and out over 120 ms.
void MacTextField::fadeRing(bool in) {
  const qreal target = in ? 1 : 0;
  if (!macAnimations() || !isVisible()) {
    // Without animation, or while the field is hidden, the ring takes its final strength at once.
    ring_ = target;
    update();
    return;
  }
  if (!ringAnimation_) {
    ringAnimation_ = new QVariantAnimation(this);
    ringAnimation_->setDuration(120);
    connect(ringAnimation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
      ring_ = v.toReal();
      update();
    });
  }
  ringAnimation_->stop();
  // Starts from the strength shown now and not from an end: if the focus goes when the ring has
  // reached 0.4, it fades from 0.4 to 0 without a jump.
  ringAnimation_->setStartValue(ring_);
  ringAnimation_->setEndValue(target);
  ringAnimation_->start();
}

void MacTextField::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Works once, at the first show with autofocus set; hiding the field and showing it again leaves
  // the focus where it is.
  if (autofocus_ && !autofocused_) {
    autofocused_ = true;
    editor()->setFocus(Qt::OtherFocusReason);
  }
}

void MacTextField::mousePressEvent(QMouseEvent* event) {
  // A press on the glyph or the padding falls outside the editor and arrives here; it starts
  // editing all the same.
  editor()->setFocus(Qt::MouseFocusReason);
  QWidget::mousePressEvent(event);
}

void MacTextField::changeEvent(QEvent* event) {
  // restyle changes the palette and style of the editor and not those of the field, so it does not
  // bring this event about again.
  if (event->type() == QEvent::StyleChange || event->type() == QEvent::PaletteChange) restyle();
  QWidget::changeEvent(event);
}

// ---------------------------------------------------------------------------------------------
// Pop-up button

namespace {

// One line of an open pop-up menu. A release inside the row or Return, Enter or Space runs choose.
// Arrow keys are not handled here, so they travel up to MacPopupMenu, which moves the focus
// between rows.
class PopupItemRow : public QWidget {
 public:
  PopupItemRow(const QString& label, bool checked, QWidget* parent)
      : QWidget(parent), label_(label), checked_(checked) {
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
  }
  std::function<void()> choose;
  bool highlighted() const { return hovered_ || hasFocus(); }
  QSize sizeHint() const override {
    const qreal text = QFontMetricsF(MacText::font(13)).horizontalAdvance(label_);
    // From the left: 8 of margin, 16 for the check mark, 4 of gap, the text and 8 of margin. Text
    // 150 wide makes 186; text 100 wide would make 136 and is raised to 160.
    return {std::max(160, int(std::ceil(8 + 16 + 4 + text + 8))), 26};
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const MacColors colors = MacColors::of(this);
    QColor ink = colors.label();
    if (highlighted()) {
      QPainterPath shape;
      shape.addRoundedRect(QRectF(rect()), 5, 5);
      painter.fillPath(shape, colors.accent);
      ink = Qt::white;
    }
    if (checked_)
      paintMacGlyph(painter, MacGlyph::Check, QRectF(8 + 2.5, height() / 2.0 - 5.5, 11, 11), ink);
    painter.setFont(MacText::font(13));
    painter.setPen(ink);
    painter.drawText(QRectF(8 + 16 + 4, 0, width() - 8 - 16 - 4 - 8, height()),
                     Qt::AlignLeft | Qt::AlignVCenter, label_);
  }
  void enterEvent(QEnterEvent*) override {
    hovered_ = true;
    update();
  }
  void leaveEvent(QEvent*) override {
    hovered_ = false;
    update();
  }
  void focusInEvent(QFocusEvent*) override { update(); }
  void focusOutEvent(QFocusEvent*) override { update(); }
  void mouseReleaseEvent(QMouseEvent* event) override {
    // The release has to land inside the row, so dragging out before letting go cancels the
    // choice.
    if (rect().contains(event->position().toPoint()) && choose) choose();
  }
  void keyPressEvent(QKeyEvent* event) override {
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter ||
         event->key() == Qt::Key_Space) &&
        choose) {
      choose();
      return;
    }
    QWidget::keyPressEvent(event);
  }

 private:
  QString label_;
  bool checked_;
  bool hovered_ = false;
};

}  // namespace

MacPopup::MacPopup(QWidget* parent) : QWidget(parent) {
  setFocusPolicy(Qt::TabFocus);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

MacPopup::MacPopup(const QList<MacPopupItem>& items, const QVariant& value,
                   std::function<void(const QVariant&)> action, QWidget* parent)
    : MacPopup(parent) {
  items_ = items;
  value_ = value;
  action_ = std::move(action);
}

void MacPopup::setItems(const QList<MacPopupItem>& items) {
  // Compares value and label in order, so a render that passes the same list again leaves an open
  // menu standing. On a real change the menu has to close, because its rows hold indexes into the
  // old list.
  bool same = items.size() == items_.size();
  for (int i = 0; same && i < items.size(); ++i)
    same = items[i].value == items_[i].value && items[i].label == items_[i].label;
  if (same) return;
  items_ = items;
  closeMenu();
  updateGeometry();
  update();
}

void MacPopup::setValue(const QVariant& value) {
  // QVariant can hold numbers of different types to be equal, such as an int 1 and a double 1.0.
  // Comparing the type as well makes sure that the value is stored in the type just given.
  if (value_ == value && value_.typeId() == value.typeId()) return;
  value_ = value;
  update();
}

void MacPopup::setAction(std::function<void(const QVariant&)> action) {
  const bool had = bool(action_);
  action_ = std::move(action);
  // Without an action choose() returns early, so an open menu would offer rows that do nothing.
  if (!action_) closeMenu();
  if (had != bool(action_)) update();
}

bool MacPopup::active() const {
  return isEnabled() && action_;
}

// Gives -1 when the value is none of the items. The menu then marks no row, while shownIndex falls
// back to 0 and the button shows the first item's label.
int MacPopup::checkedIndex() const {
  for (int i = 0; i < items_.size(); ++i)
    if (items_[i].value == value_) return i;
  return -1;
}

int MacPopup::shownIndex() const {
  if (items_.isEmpty()) return -1;
  return std::max(0, checkedIndex());
}

QString MacPopup::shownLabel() const {
  const int index = shownIndex();
  return index < 0 ? QString() : items_[index].label;
}

// As wide as the widest item, so choosing another one moves nothing around it.
QSize MacPopup::sizeHint() const {
  const QFontMetricsF metrics(MacText::font(MacTextStyle::Body));
  qreal text = 0;
  for (const MacPopupItem& item : items_)
    text = std::max(text, metrics.horizontalAdvance(item.label));
  // Margin 10, text, gap 10, the accent square of 16 and 4 behind it: a widest label of 80 makes
  // 120.
  return {int(std::ceil(10 + text + 10 + 16 + 4)), 24};
}

void MacPopup::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const MacColors colors = MacColors::of(this);
  if (!active()) painter.setOpacity(0.45);
  const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -1);
  QPainterPath shape;
  shape.addRoundedRect(box, 7, 7);
  lightShadow(painter, shape, colors);
  painter.fillPath(shape, colors.controlFill());
  painter.setPen(QPen(colors.hairline(), 1));
  painter.drawPath(shape);
  const QRectF square(box.right() - 4 - 16, box.center().y() - 8, 16, 16);
  QPainterPath squareShape;
  squareShape.addRoundedRect(square, 4, 4);
  painter.fillPath(squareShape, colors.accent);
  paintMacGlyph(painter, MacGlyph::ChevronUpDown, square.adjusted(3, 3, -3, -3), Qt::white);
  painter.setFont(MacText::font(MacTextStyle::Body));
  painter.setPen(colors.label());
  const QRectF textBox(10, 0, square.left() - 10 - 10, height());
  painter.drawText(
      textBox, Qt::AlignLeft | Qt::AlignVCenter,
      QFontMetricsF(painter.font()).elidedText(shownLabel(), Qt::ElideRight, textBox.width() + 1));
}

void MacPopup::mousePressEvent(QMouseEvent* event) {
  if (!active() || event->button() != Qt::LeftButton) return;
  if (menuOpen())
    closeMenu();
  else
    openMenu();
}

void MacPopup::keyPressEvent(QKeyEvent* event) {
  if (active() && (event->key() == Qt::Key_Space || event->key() == Qt::Key_Down)) {
    openMenu();
    return;
  }
  QWidget::keyPressEvent(event);
}

void MacPopup::openMenu() {
  // Refuses a second menu while one stands, and an empty list, which would give a box without
  // rows.
  if (!active() || menu_ || items_.isEmpty()) return;
  menu_ = new MacPopupMenu(this);
  menu_->show();
  menu_->raise();
}

// menu_ is cleared before anything else, so a call that comes back here while the menu hides finds
// nothing to close. The focus is looked at before hiding, which moves it, and then returned to the
// pop-up. The menu goes by deleteLater, since the call may come from a mouse or key handler of one
// of its own rows.
void MacPopup::closeMenu() {
  if (!menu_) return;
  MacPopupMenu* menu = menu_;
  menu_ = nullptr;
  const bool hadFocus = menu->isAncestorOf(QApplication::focusWidget());
  menu->hide();
  menu->deleteLater();
  if (hadFocus) setFocus(Qt::PopupFocusReason);
}

void MacPopup::choose(int index) {
  if (!active() || index < 0 || index >= items_.size()) return;
  // Copied before anything else happens, since the action may replace the items. The menu is
  // closed before the action runs. value_ does not change here: the new choice shows when the
  // owner calls setValue.
  const QVariant value = items_[index].value;
  closeMenu();
  action_(value);
}

// The menu covers the window so a click beside it closes it; the box stands 4 below the button.
MacPopupMenu::MacPopupMenu(MacPopup* popup) : QWidget(popup->window()), popup_(popup) {
  setObjectName(popup->objectName().isEmpty() ? QStringLiteral("popup-menu")
                                              : popup->objectName() + QStringLiteral("-menu"));
  setGeometry(parentWidget()->rect());
  markMacModal(this);
  const int checked = popup->checkedIndex();
  int width = 160;
  for (int i = 0; i < popup->items().size(); ++i) {
    auto* row = new PopupItemRow(popup->items()[i].label, i == checked, this);
    row->setObjectName(QStringLiteral("popup-item-%1").arg(i));
    // The row keeps a bare pointer and an index. setItems closes the menu before the index could
    // mean another item, and the destroyed connection below removes the menu together with its
    // pop-up.
    row->choose = [popup, i] { popup->choose(i); };
    width = std::max(width, row->sizeHint().width());
    rows_ << row;
  }
  const QPoint below = popup->mapTo(parentWidget(), QPoint(0, popup->height() + 4));
  // Rows of 26 with 5 above and below: three rows give 5 + 78 + 5 = 88. The same 5 stands at both
  // sides, hence the 10 added to the width.
  int height = 5 + 26 * int(rows_.size()) + 5;
  QRect box(below, QSize(width + 10, height));
  // Keep the box inside the window.
  if (box.right() > rect().right()) box.moveRight(rect().right() - 4);
  // Without room below, the box goes above the pop-up, 4 clear of it. The two limits that follow
  // come last, so the left and top edges stay at least 4 inside the window even if a large box
  // then runs out at the other side.
  if (box.bottom() > rect().bottom())
    box.moveBottom(popup->mapTo(parentWidget(), QPoint(0, -4)).y());
  box.moveLeft(std::max(4, box.left()));
  box.moveTop(std::max(4, box.top()));
  for (int i = 0; i < rows_.size(); ++i)
    rows_[i]->setGeometry(box.left() + 5, box.top() + 5 + 26 * i, width, 26);
  // Kept as a dynamic property: paintEvent draws the box from it, and mousePressEvent tells a
  // press beside the box from one inside by it.
  setProperty("box", box);
  setFocusPolicy(Qt::StrongFocus);
  if (checked >= 0) rows_[checked]->setFocus();
  // The menu stands over the window, not in the pop-up: a pop-up that goes while its menu is open
  // (its sheet closed by a reply) takes the menu along.
  connect(popup, &QObject::destroyed, this, [this] {
    hide();
    deleteLater();
  });
}

void MacPopupMenu::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const MacColors colors = MacColors::of(this);
  const QRectF box = QRectF(property("box").toRect()).adjusted(0.5, 0.5, -0.5, -0.5);
  QPainterPath shape;
  shape.addRoundedRect(box, 9, 9);
  // A soft shadow made of six faint layers, 6 lower than the box. The widest reaches 6 beyond it
  // and the narrowest 1, so they pile up and darken towards the box. The alpha is an integer
  // division: 0x66 / 12 is 102 / 12, so 8 of 255.
  for (int i = 6; i >= 1; --i) {
    QPainterPath shadow;
    shadow.addRoundedRect(box.adjusted(-i, -i + 6, i, i + 6), 9 + i, 9 + i);
    painter.fillPath(shadow, QColor(0, 0, 0, 0x66 / 12));
  }
  painter.fillPath(shape, colors.menuFill());
  painter.setPen(QPen(colors.hairline(), 1));
  painter.drawPath(shape);
}

void MacPopupMenu::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    popup_->closeMenu();
    return;
  }
  if (event->key() == Qt::Key_Down || event->key() == Qt::Key_Up) {
    // With no row focused indexOf gives -1, so Down goes to the first row and Up to -2, which the
    // range test drops. At either end the focus stays put and does not wrap round.
    int index = int(rows_.indexOf(focusWidget()));
    index = event->key() == Qt::Key_Down ? index + 1 : index - 1;
    if (index >= 0 && index < rows_.size()) rows_[index]->setFocus();
    return;
  }
  QWidget::keyPressEvent(event);
}

void MacPopupMenu::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
}

void MacPopupMenu::mousePressEvent(QMouseEvent* event) {
  // A click beside the box closes the menu.
  if (!property("box").toRect().contains(event->position().toPoint())) popup_->closeMenu();
}

// ---------------------------------------------------------------------------------------------
// Row

MacRow::MacRow(const QString& title, QWidget* parent) : QWidget(parent) {
  // The layout has five fixed items: leading slot, gap, texts, gap, chevron. The gaps are made
  // even at width 0, because relayout finds them by the indexes 1 and 3; an item added before them
  // would shift those numbers.
  layout_ = new QHBoxLayout(this);
  layout_->setContentsMargins(14, 9, 14, 9);
  layout_->setSpacing(0);
  // 28 wide for the usual icons; a larger leading widget (a 44-point organisation icon) widens
  // it to its size hint, also when that grows later.
  leadingSlot_ = new QWidget(this);
  leadingSlot_->setMinimumWidth(28);
  leadingSlot_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
  auto* slotLayout = new QHBoxLayout(leadingSlot_);
  slotLayout->setContentsMargins(0, 0, 0, 0);
  slotLayout->setAlignment(Qt::AlignCenter);
  leadingSlot_->hide();
  auto* texts = new QWidget(this);
  auto* textLayout = new QVBoxLayout(texts);
  textLayout->setContentsMargins(0, 0, 0, 0);
  textLayout->setSpacing(1);
  title_ = new MacLabel(title, MacTextStyle::Body, texts);
  title_->setMaxLines(2);
  subtitle_ = new MacLabel({}, MacTextStyle::Caption, texts);
  subtitle_->setMaxLines(3);
  subtitle_->hide();
  // Title and subtitle stand in the middle of the row's height.
  textLayout->addStretch(1);
  textLayout->addWidget(title_);
  textLayout->addWidget(subtitle_);
  textLayout->addStretch(1);
  texts->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  chevron_ = new MacGlyphView(MacGlyph::ChevronRight, 13, std::nullopt, this);
  chevron_->setColorRole([](const MacColors& colors) { return colors.tertiaryLabel(); });
  chevron_->hide();
  layout_->addWidget(leadingSlot_);
  layout_->addSpacing(0);
  layout_->addWidget(texts, 1);
  layout_->addSpacing(0);
  layout_->addWidget(chevron_, 0, Qt::AlignVCenter);
  setMinimumHeight(44);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
  relayout();
}

void MacRow::setTitle(const QString& title) {
  title_->setText(title);
}
QString MacRow::title() const {
  return title_->text();
}

// An empty subtitle is hidden and not just blank, so it takes no line and the title stands alone
// in the middle of the row.
void MacRow::setSubtitle(const QString& subtitle) {
  subtitle_->setText(subtitle);
  subtitle_->setVisible(!subtitle.isEmpty());
}

QString MacRow::subtitle() const {
  return subtitle_->text();
}
void MacRow::setTitleStyle(MacTextStyle style) {
  title_->setTextStyle(style);
}
void MacRow::setTitleColor(std::optional<QColor> color) {
  title_->setColor(std::move(color));
}
void MacRow::setTitleColorRole(std::function<QColor(const MacColors&)> role) {
  title_->setColorRole(std::move(role));
}

// The row owns its leading widget and deletes the old one on a change; null leaves the slot empty,
// and relayout then hides it. The same widget passed again returns before the delete.
void MacRow::setLeading(QWidget* leading) {
  if (leading_ == leading) return;
  delete leading_;
  leading_ = leading;
  if (leading) leadingSlot_->layout()->addWidget(leading);
  relayout();
}

void MacRow::setTrailing(QWidget* trailing) {
  if (trailing_ == trailing) return;
  delete trailing_;
  trailing_ = trailing;
  // Deleting the old widget also took its item out of the layout, so five items are left and the
  // new one goes in at index 4, before the chevron. The second gap keeps index 3, on which
  // relayout relies.
  if (trailing) layout_->insertWidget(layout_->count() - 1, trailing, 0, Qt::AlignVCenter);
  relayout();
}

void MacRow::setOnTap(std::function<void()> tap) {
  const bool had = bool(tap_);
  tap_ = std::move(tap);
  // The new function is stored in any case; cursor, chevron and hover depend only on whether there
  // is one.
  if (had == bool(tap_)) return;
  setCursor(tap_ ? Qt::PointingHandCursor : Qt::ArrowCursor);
  if (!tap_) hovered_ = false;
  relayout();
  update();
}

// A trailing component takes the chevron's place, so a row with a switch or a button shows no
// arrow even if it can be tapped.
bool MacRow::showsChevron() const {
  return tap_ && !trailing_;
}

void MacRow::relayout() {
  leadingSlot_->setVisible(bool(leading_));
  // Gaps: 10 after the leading slot, 12 before the trailing component or the chevron.
  auto* afterLeading = layout_->itemAt(1)->spacerItem();
  afterLeading->changeSize(leading_ ? 10 : 0, 0);
  auto* beforeTrailing = layout_->itemAt(3)->spacerItem();
  beforeTrailing->changeSize(trailing_ || showsChevron() ? 12 : 0, 0);
  chevron_->setVisible(showsChevron());
  // changeSize on a spacer does not tell the layout by itself; without this call the old gaps
  // would stay until something else made it compute again.
  layout_->invalidate();
}

void MacRow::paintEvent(QPaintEvent*) {
  if (!tap_ || !hovered_) return;
  QPainter painter(this);
  painter.fillRect(rect(), MacColors::of(this).hoverTint());
}

void MacRow::enterEvent(QEnterEvent* event) {
  if (tap_) {
    hovered_ = true;
    update();
  }
  QWidget::enterEvent(event);
}

void MacRow::leaveEvent(QEvent* event) {
  hovered_ = false;
  update();
  QWidget::leaveEvent(event);
}

void MacRow::mousePressEvent(QMouseEvent* event) {
  if (tap_ && event->button() == Qt::LeftButton) {
    pressed_ = true;
    // Returning without the base call leaves the press accepted, which makes Qt send the matching
    // release to this row.
    return;
  }
  QWidget::mousePressEvent(event);
}

void MacRow::mouseReleaseEvent(QMouseEvent* event) {
  const bool was = pressed_;
  // Cleared before the tap runs and also when the release falls outside, so one press leads to one
  // tap at the most. Letting go outside the row cancels it.
  pressed_ = false;
  if (was && tap_ && rect().contains(event->position().toPoint())) {
    tap_();
    return;
  }
  QWidget::mouseReleaseEvent(event);
}

// ---------------------------------------------------------------------------------------------
// Group

class MacGroup::Box : public QWidget {
 public:
  explicit Box(QWidget* parent) : QWidget(parent) {
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    // The one-pixel gap between rows is where paintEvent draws the separators; without it they
    // would lie under the rows.
    layout_->setSpacing(1);
  }
  QVBoxLayout* layout_;

  QList<QWidget*> visibleRows() const {
    QList<QWidget*> rows;
    for (int i = 0; i < layout_->count(); ++i)
      if (QWidget* w = layout_->itemAt(i)->widget(); w && !w->isHidden()) rows << w;
    return rows;
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const MacColors colors = MacColors::of(this);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath shape;
    shape.addRoundedRect(box, 12, 12);
    if (!colors.dark) {
      painter.save();
      painter.translate(0, 1);
      painter.fillPath(shape, rgba(0x0A000000));
      painter.restore();
    }
    painter.fillPath(shape, colors.groupFill());
    const QList<QWidget*> rows = visibleRows();
    // A one-pixel line comes out sharp without antialiasing. The loop starts at 1 because a
    // separator stands above each visible row but the first; it begins 14 in, which is also the
    // left margin of a MacRow, and runs to the right edge.
    painter.setRenderHint(QPainter::Antialiasing, false);
    for (int i = 1; i < rows.size(); ++i) {
      const int y = rows[i]->geometry().top() - 1;
      painter.fillRect(QRect(14, y, width() - 14, 1), colors.groupSeparator());
    }
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(colors.hairline(), 1));
    painter.drawPath(shape);
  }
  void resizeEvent(QResizeEvent*) override {
    // Cuts the rows to the rounded shape. A hovered row fills its whole rectangle, and the first
    // and last would otherwise paint over the corners.
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), 12, 12);
    setMask(QRegion(shape.toFillPolygon().toPolygon()));
  }
};

MacGroup::MacGroup(const QString& header, QWidget* parent) : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  // The 20 at the bottom is the distance to whatever follows, so pages can stack groups without
  // spacing of their own.
  layout->setContentsMargins(0, 0, 0, 20);
  layout->setSpacing(0);
  header_ = new MacLabel(header, MacTextStyle::Header, this);
  footer_ = new MacLabel({}, MacTextStyle::Caption, this);
  box_ = new Box(this);
  auto* headerWrap = new QHBoxLayout;
  headerWrap->setContentsMargins(4, 0, 0, 7);
  headerWrap->addWidget(header_);
  auto* footerWrap = new QHBoxLayout;
  footerWrap->setContentsMargins(4, 6, 0, 0);
  footerWrap->addWidget(footer_);
  layout->addLayout(headerWrap);
  layout->addWidget(box_);
  layout->addLayout(footerWrap);
  header_->setVisible(!header.isEmpty());
  headerWrap->setContentsMargins(4, 0, 0, header.isEmpty() ? 0 : 7);
  footer_->hide();
  footerWrap->setContentsMargins(4, 0, 0, 0);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

void MacGroup::setHeader(const QString& header) {
  header_->setText(header);
  header_->setVisible(!header.isEmpty());
  // Index 0 is the header's wrapper, 1 the box and 2 the footer's wrapper, in the order the
  // constructor adds them. An empty text hides the label and drops its margin, so no gap is left;
  // the casts need these two items to be box layouts.
  auto* wrap = static_cast<QBoxLayout*>(layout()->itemAt(0)->layout());
  wrap->setContentsMargins(4, 0, 0, header.isEmpty() ? 0 : 7);
}

void MacGroup::setFooter(const QString& footer) {
  footer_->setText(footer);
  footer_->setVisible(!footer.isEmpty());
  auto* wrap = static_cast<QBoxLayout*>(layout()->itemAt(2)->layout());
  wrap->setContentsMargins(4, footer.isEmpty() ? 0 : 6, 0, 0);
}

QString MacGroup::header() const {
  return header_->text();
}
QString MacGroup::footer() const {
  return footer_->text();
}

void MacGroup::addRow(QWidget* row) {
  insertRow(rowCount(), row);
}

void MacGroup::insertRow(int index, QWidget* row) {
  box_->layout_->insertWidget(index, row);
  box_->update();
}

// Deletes the row. takeRow is the one to use for a row that lives on: it hands the row back
// without a parent, so the caller owns it from then on.
void MacGroup::removeRow(QWidget* row) {
  box_->layout_->removeWidget(row);
  delete row;
  box_->update();
}

QWidget* MacGroup::takeRow(int index) {
  // An index out of range gives null, and nothing is taken.
  QWidget* row = this->row(index);
  if (!row) return nullptr;
  box_->layout_->removeWidget(row);
  row->setParent(nullptr);
  box_->update();
  return row;
}

void MacGroup::clearRows() {
  while (rowCount() > 0) delete takeRow(0);
}

// Hidden rows count here, and the indexes of row, insertRow and takeRow include them.
int MacGroup::rowCount() const {
  return box_->layout_->count();
}

QWidget* MacGroup::row(int index) const {
  if (index < 0 || index >= rowCount()) return nullptr;
  return box_->layout_->itemAt(index)->widget();
}

QList<QWidget*> MacGroup::rows() const {
  QList<QWidget*> out;
  for (int i = 0; i < rowCount(); ++i) out << row(i);
  return out;
}

// Follows the rows in view: of three rows with one hidden, two are seen with one separator between
// them. An empty group gives 0 and not -1.
int MacGroup::separatorCount() const {
  return std::max<int>(0, int(box_->visibleRows().size()) - 1);
}

// ---------------------------------------------------------------------------------------------
// Segmented control

class MacSegmented::Segment : public QAbstractButton {
 public:
  // Asks the owner for its value to set the checked state, so the owner has to know its value
  // before it makes segments.
  Segment(MacSegmented* owner, const MacSegment& segment)
      : QAbstractButton(owner), segment_(segment), owner_(owner) {
    setObjectName(QStringLiteral("seg-") + segment.value);
    setText(segment.label);
    setAccessibleName(segment.label);
    setFocusPolicy(Qt::TabFocus);
    // Checked mirrors the selection, so assistive technologies read it.
    setCheckable(true);
    setChecked(selected());
    connect(this, &QAbstractButton::clicked, this, [this] {
      // Qt has already toggled the checked state by the time clicked comes. This puts it back to
      // the real selection, which moves when the owner receives setValue.
      setChecked(selected());
      if (owner_->action_) owner_->action_(segment_.value);
    });
  }
  bool selected() const { return owner_->value_ == segment_.value; }
  QSize sizeHint() const override {
    // A glyph takes 14 with 9 at each side; a label gets 12 at each side.
    if (segment_.glyph != MacGlyph::None) return {14 + 18, 24};
    // Measured in the selected weight, so the selection moves no segment.
    const QFont font = MacText::font(12, QFont::Medium);
    return {int(std::ceil(QFontMetricsF(font).horizontalAdvance(segment_.label))) + 24, 24};
  }
  MacSegment segment_;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const MacColors colors = MacColors::of(this);
    if (selected()) {
      QPainterPath shape;
      shape.addRoundedRect(QRectF(rect()), 5, 5);
      if (!colors.dark) {
        painter.save();
        painter.translate(0, 0.5);
        painter.fillPath(shape, rgba(0x1F000000));
        painter.restore();
      }
      painter.fillPath(shape, colors.controlFill());
    }
    if (segment_.glyph != MacGlyph::None) {
      paintMacGlyph(painter, segment_.glyph, QRectF(width() / 2.0 - 7, height() / 2.0 - 7, 14, 14),
                    colors.label());
      return;
    }
    painter.setFont(MacText::font(12, selected() ? QFont::Medium : QFont::Normal));
    painter.setPen(colors.label());
    painter.drawText(rect(), Qt::AlignCenter, segment_.label);
  }

 private:
  MacSegmented* owner_;
};

MacSegmented::MacSegmented(QWidget* parent) : QWidget(parent) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(2, 2, 2, 2);
  layout->setSpacing(0);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

MacSegmented::MacSegmented(const QList<MacSegment>& segments, const QString& value,
                           std::function<void(const QString&)> action, QWidget* parent)
    : MacSegmented(parent) {
  // Set before setSegments, whose new segments read value_ to find out which of them is selected.
  value_ = value;
  action_ = std::move(action);
  setSegments(segments);
}

void MacSegmented::setSegments(const QList<MacSegment>& segments) {
  bool same = segments.size() == segments_.size();
  for (int i = 0; same && i < segments.size(); ++i)
    same = segments[i].value == segments_[i].value && segments[i].label == segments_[i].label &&
           segments[i].glyph == segments_[i].glyph;
  // An unchanged list keeps its widgets, and with them the keyboard focus. The test for existing
  // widgets lets a first call through even when the list is empty.
  if (same && !widgets_.isEmpty()) return;
  segments_ = segments;
  rebuild();
}

void MacSegmented::rebuild() {
  // The old segments are deleted at once, which also takes them out of the layout before the new
  // ones are added.
  qDeleteAll(widgets_);
  widgets_.clear();
  for (const MacSegment& segment : segments_) {
    auto* widget = new Segment(this, segment);
    layout()->addWidget(widget);
    widgets_ << widget;
  }
  updateGeometry();
}

// A value that matches no segment leaves none selected.
void MacSegmented::setValue(const QString& value) {
  if (value_ == value) return;
  value_ = value;
  for (Segment* widget : widgets_) {
    widget->setChecked(widget->selected());
    widget->update();
  }
}

void MacSegmented::setAction(std::function<void(const QString&)> action) {
  action_ = std::move(action);
}

QWidget* MacSegmented::segmentWidget(const QString& value) const {
  for (Segment* widget : widgets_)
    if (widget->segment_.value == value) return widget;
  return nullptr;
}

QSize MacSegmented::sizeHint() const {
  // 4 is the margin of 2 at both sides; the height of 28 is a segment's 24 with the same margins.
  int width = 4;
  for (Segment* widget : widgets_) width += widget->sizeHint().width();
  return {width, 28};
}

void MacSegmented::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath shape;
  shape.addRoundedRect(QRectF(rect()), 7, 7);
  painter.fillPath(shape, MacColors::of(this).segmentTrack());
}

// ---------------------------------------------------------------------------------------------
// Switch

MacSwitch::MacSwitch(bool value, std::function<void(bool)> action, QWidget* parent)
    : QAbstractButton(parent), value_(value), action_(std::move(action)) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setFocusPolicy(Qt::TabFocus);
  connect(this, &QAbstractButton::clicked, this, [this] {
    // Reports the value wanted and leaves value_ alone. The knob moves when the owner answers with
    // setValue, so a change that fails leaves the switch where it was.
    if (action_) action_(!value_);
  });
}

void MacSwitch::setValue(bool value) {
  if (value_ == value) return;
  value_ = value;
  update();
}

void MacSwitch::setAction(std::function<void(bool)> action) {
  const bool had = bool(action_);
  action_ = std::move(action);
  if (had != bool(action_)) update();
}

bool MacSwitch::active() const {
  return isEnabled() && action_;
}

void MacSwitch::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const MacColors colors = MacColors::of(this);
  if (!active()) painter.setOpacity(0.45);
  const QRectF track = QRectF(0, 0, 38, 22).adjusted(0.5, 0.5, -0.5, -0.5);
  QPainterPath shape;
  shape.addRoundedRect(track, track.height() / 2, track.height() / 2);
  painter.fillPath(shape,
                   value_ ? colors.accent : (colors.dark ? rgba(0xFF48484A) : rgba(0xFFE3E3E6)));
  if (!value_) {
    painter.setPen(QPen(colors.hairline(), 1));
    painter.drawPath(shape);
  }
  // The track is 37 by 21 after the half-pixel inset, so the knob is 17 across with 2 of play
  // around it. Off, it starts at x = 2.5; on, at 37.5 - 2 - 17 = 18.5.
  const qreal knob = track.height() - 4;
  const qreal x = value_ ? track.right() - 2 - knob : track.left() + 2;
  const QRectF knobBox(x, track.top() + 2, knob, knob);
  painter.setPen(Qt::NoPen);
  painter.setBrush(rgba(0x26000000));
  painter.drawEllipse(knobBox.translated(0, 0.75));
  painter.setBrush(Qt::white);
  painter.drawEllipse(knobBox);
}

// ---------------------------------------------------------------------------------------------
// Status pill, badge icon, brand, kind icon

MacStatusPill::MacStatusPill(const QString& text, const QColor& color, QWidget* parent)
    : QWidget(parent), text_(text), color_(color) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void MacStatusPill::setText(const QString& text) {
  if (text_ == text) return;
  text_ = text;
  updateGeometry();
  update();
}

void MacStatusPill::setColor(const QColor& color) {
  if (color_ == color) return;
  color_ = color;
  update();
}

QSize MacStatusPill::sizeHint() const {
  const QFontMetricsF metrics(MacText::font(11, QFont::DemiBold));
  // Margin 9, dot 7, gap 6, text, margin 9: a text 50 wide makes 81. paintEvent places the dot and
  // the text by the same numbers.
  return {int(std::ceil(9 + 7 + 6 + metrics.horizontalAdvance(text_) + 9)),
          int(std::ceil(4 + std::max<qreal>(metrics.height(), 7) + 4))};
}

void MacStatusPill::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const MacColors colors = MacColors::of(this);
  const QRectF box(rect());
  QPainterPath shape;
  // The radius is half the height, up to 20, so a pill of the usual size has fully round ends.
  shape.addRoundedRect(box, std::min(20.0, box.height() / 2), std::min(20.0, box.height() / 2));
  QColor fill = color_;
  fill.setAlphaF(0.14f);
  painter.fillPath(shape, fill);
  painter.setPen(Qt::NoPen);
  painter.setBrush(color_);
  painter.drawEllipse(QRectF(9, box.center().y() - 3.5, 7, 7));
  painter.setFont(MacText::font(11, QFont::DemiBold));
  painter.setPen(macMix(color_, colors.label(), 0.35));
  painter.drawText(QRectF(9 + 7 + 6, 0, box.width() - 9 - 7 - 6 - 9 + 1, box.height()),
                   Qt::AlignLeft | Qt::AlignVCenter, text_);
}

MacBadgeIcon::MacBadgeIcon(MacGlyph glyph, const QColor& color, int size, QWidget* parent)
    : QWidget(parent), glyph_(glyph), color_(color), size_(size) {
  setFixedSize(sizeHint());
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void MacBadgeIcon::setGlyph(MacGlyph glyph) {
  if (glyph_ == glyph) return;
  glyph_ = glyph;
  update();
}

void MacBadgeIcon::setColor(const QColor& color) {
  if (color_ == color) return;
  color_ = color;
  update();
}

void MacBadgeIcon::setOutlined(bool outlined) {
  if (outlined_ == outlined) return;
  outlined_ = outlined;
  update();
}

void MacBadgeIcon::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // The badge stands 1 in from the left and 0.5 from the top, which leaves room around it for the
  // soft edge and the shadow.
  const QRectF box(1, 0.5, size_, size_);
  // Glyph and corner grow with the badge: at size 50 the glyph is 29 and the radius 13.
  const qreal glyph = 0.58 * size_;
  const QRectF glyphBox(box.center().x() - glyph / 2, box.center().y() - glyph / 2, glyph, glyph);
  // The outlined form is the glyph alone in the badge's colour, at the place it has in the filled
  // form, so switching between them does not move it.
  if (outlined_) {
    paintMacGlyph(painter, glyph_, glyphBox, color_);
    return;
  }
  const qreal radius = 0.26 * size_;
  QPainterPath shape;
  shape.addRoundedRect(box, radius, radius);
  painter.save();
  painter.translate(0, 0.5);
  painter.fillPath(shape, rgba(0x1A000000));
  painter.restore();
  QLinearGradient gradient(box.topLeft(), box.bottomLeft());
  gradient.setColorAt(0, macMix(color_, Qt::white, 0.18));
  gradient.setColorAt(1, color_);
  painter.fillPath(shape, gradient);
  paintMacGlyph(painter, glyph_, glyphBox, Qt::white);
}

MacSpinner::MacSpinner(int radius, QWidget* parent)
    : QWidget(parent), radius_(radius), timer_(new QTimer(this)) {
  setFixedSize(sizeHint());
  setAttribute(Qt::WA_TransparentForMouseEvents);
  timer_->setInterval(80);
  connect(timer_, &QTimer::timeout, this, [this] {
    // Twelve steps of 80 ms make one turn in 960 ms.
    step_ = (step_ + 1) % 12;
    update();
  });
}

void MacSpinner::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The timer runs only while the spinner is shown. With animations off it stands still, and a
  // change of that setting counts from the next show.
  if (macAnimations()) timer_->start();
}

void MacSpinner::hideEvent(QHideEvent* event) {
  timer_->stop();
  QWidget::hideEvent(event);
}

void MacSpinner::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.translate(width() / 2.0, height() / 2.0);
  const QColor base = MacColors::of(this).secondaryLabel();
  const qreal thick = std::max(1.5, radius_ / 5.0);
  for (int i = 0; i < 12; ++i) {
    QColor spoke = base;
    // The spoke at step_ is the faintest, at 0.25 of the base alpha, and the strength rises
    // clockwise to 1 at the spoke just before step_. With step_ 3, spoke 3 gets 0.25 and spoke 2
    // gets 0.25 + 0.75 * 11 / 11 = 1.
    spoke.setAlphaF(float(base.alphaF() * (0.25 + 0.75 * ((i + 12 - step_) % 12) / 11.0)));
    painter.setPen(QPen(spoke, thick, Qt::SolidLine, Qt::RoundCap));
    painter.drawLine(QPointF(0, -radius_ * 0.5), QPointF(0, -radius_ + thick / 2));
    // The painter turns by 30 degrees after each spoke, so the same upright line, drawn twelve
    // times, fills the circle.
    painter.rotate(30);
  }
}

MacBrand::MacBrand(int size, QWidget* parent) : QWidget(parent), size_(size) {
  setFixedSize(sizeHint());
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void MacBrand::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF box(1, 0.5, size_, size_);
  const qreal radius = 0.26 * size_;
  QPainterPath shape;
  shape.addRoundedRect(box, radius, radius);
  painter.save();
  painter.translate(0, 1);
  painter.fillPath(shape, rgba(0x33000000));
  painter.restore();
  QLinearGradient gradient(box.topLeft(), box.bottomRight());
  gradient.setColorAt(0, rgba(0xFF5AA0FF));
  gradient.setColorAt(1, rgba(0xFF0A6CFF));
  painter.fillPath(shape, gradient);
  const qreal glyph = 0.55 * size_;
  paintMacGlyph(painter, MacGlyph::Cloud,
                QRectF(box.center().x() - glyph / 2, box.center().y() - glyph / 2, glyph, glyph),
                Qt::white);
}

MacKindIcon::MacKindIcon(FileKind kind, int size, QWidget* parent)
    : QWidget(parent), kind_(kind), size_(size) {
  setFixedSize(size, size);
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void MacKindIcon::setKind(FileKind kind) {
  if (kind_ == kind) return;
  kind_ = kind;
  update();
}

void MacKindIcon::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  paintMacGlyph(painter, macGlyphOf(kind_), rect(), QColor::fromRgba(fileKindColor(kind_)));
}

// Every kind is named and there is no default label, so a compiler can warn when a new kind is
// missing. The last return serves values outside the enumerators.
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
  return MacGlyph::BlankPage;
}

// ---------------------------------------------------------------------------------------------
// Page

namespace {

// The page's content column: at most 680 wide, centred.
class PageColumn : public QWidget {
 public:
  explicit PageColumn(QWidget* parent) : QWidget(parent) {}
};

// A thin scroll bar over the page's right edge: 3 thick, radius 1.5, at least 18 long, 3 from both
// ends; it shows while scrolling and fades out 1200 ms after scrolling stops, over 250 ms.
class ThinScrollBar : public QWidget {
 public:
  static constexpr int kThickness = 3;
  static constexpr int kInset = 3;
  static constexpr int kMinLength = 18;
  static constexpr int kLingerMs = 1200;
  static constexpr int kFadeMs = 250;

  ThinScrollBar(QScrollArea* area, QWidget* parent) : QWidget(parent), area_(area) {
    setObjectName(QStringLiteral("page-scrollbar"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    linger_.setSingleShot(true);
    linger_.setInterval(kLingerMs);
    fade_.setDuration(kFadeMs);
    fade_.setStartValue(1.0);
    fade_.setEndValue(0.0);
    QObject::connect(&linger_, &QTimer::timeout, this, [this] {
      if (macAnimations()) {
        fade_.start();
      } else {
        opacity_ = 0;
        hide();
      }
    });
    // finished comes when the fade runs to its end and not when wake() stops it, so scrolling
    // during a fade does not hide the bar.
    QObject::connect(&fade_, &QVariantAnimation::finished, this, [this] { hide(); });
    QObject::connect(&fade_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
      opacity_ = v.toReal();
      update();
    });
    QScrollBar* bar = area->verticalScrollBar();
    QObject::connect(bar, &QScrollBar::valueChanged, this, [this] { wake(); });
    // A longer or shorter page changes the bar's proportions but does not bring the bar into view;
    // only a change of the scroll position does.
    QObject::connect(bar, &QScrollBar::rangeChanged, this, [this] { update(); });
    area->installEventFilter(this);
    hide();
  }

  qreal opacity() const { return opacity_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == area_ && (event->type() == QEvent::Resize || event->type() == QEvent::Move)) {
      // The bar is a sibling laid over the area and not part of its layout, so it follows the
      // area's moves and sizes itself. QRect::right() is the last pixel inside, hence the + 1.
      const QRect frame = area_->geometry();
      setGeometry(frame.right() + 1 - kThickness, frame.top(), kThickness, frame.height());
      raise();
    }
    return QWidget::eventFilter(watched, event);
  }

  void paintEvent(QPaintEvent*) override {
    const QScrollBar* bar = area_->verticalScrollBar();
    // With a maximum of 0 the content fits and there is nothing to scroll.
    if (opacity_ <= 0 || bar->maximum() <= 0) return;
    const qreal track = height() - 2 * kInset;
    const qreal total = bar->maximum() - bar->minimum() + bar->pageStep();
    // In a bar 406 high the track is 400. With a page step of 400 and a maximum of 1600 the
    // content is 2000 long, so the thumb is 400 * 400 / 2000 = 80. At value 800 it starts at 3 +
    // (400 - 80) * 800 / 1600 = 163.
    const qreal length = std::max<qreal>(kMinLength, track * bar->pageStep() / total);
    const qreal top = kInset + (track - length) * (bar->value() - bar->minimum()) /
                                   std::max(1, bar->maximum() - bar->minimum());
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor ink = MacColors::of(this).label();
    ink.setAlphaF(float(0.45 * opacity_));
    QPainterPath shape;
    shape.addRoundedRect(QRectF(0, top, kThickness, length), 1.5, 1.5);
    painter.fillPath(shape, ink);
  }

 private:
  // Shows the bar at full strength and starts the wait over, so it stays as long as scrolling goes
  // on. A fade under way is stopped first, or its next step would overwrite the opacity.
  void wake() {
    fade_.stop();
    opacity_ = 1;
    show();
    raise();
    update();
    linger_.start();
  }

  QScrollArea* area_;
  QTimer linger_;
  QVariantAnimation fade_;
  qreal opacity_ = 0;
};

}  // namespace

MacPage::MacPage(const QString& title, QWidget* parent) : QWidget(parent) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  scroll_ = new QScrollArea(this);
  scroll_->setFrameShape(QFrame::NoFrame);
  // The canvas takes the width of the view, so the page scrolls vertically only and labels wrap to
  // the window.
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->viewport()->setAutoFillBackground(false);
  outer->addWidget(scroll_);
  auto* canvas = new QWidget;
  canvas->setAutoFillBackground(false);
  auto* canvasLayout = new QHBoxLayout(canvas);
  canvasLayout->setContentsMargins(28, 36, 28, 28);
  auto* column = new PageColumn(canvas);
  column->setMaximumWidth(680);
  // Beyond 680 the two spacers share the rest, which centres the column.
  canvasLayout->addStretch(0);
  canvasLayout->addWidget(column, 1);
  canvasLayout->addStretch(0);
  auto* columnLayout = new QVBoxLayout(column);
  columnLayout->setContentsMargins(0, 0, 0, 0);
  columnLayout->setSpacing(0);
  header_ = new QHBoxLayout;
  header_->setContentsMargins(2, 0, 0, 22);
  header_->setSpacing(8);
  title_ = new MacLabel(title, MacTextStyle::Title, column);
  title_->setMaxLines(1);
  title_->setAlignment(Qt::AlignLeft | Qt::AlignBottom);
  title_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  header_->addWidget(title_, 1, Qt::AlignBottom);
  columnLayout->addLayout(header_);
  content_ = new QVBoxLayout;
  content_->setContentsMargins(0, 0, 0, 0);
  content_->setSpacing(0);
  columnLayout->addLayout(content_);
  columnLayout->addStretch(1);
  // QScrollArea::setWidget turns the background fill of its widget on, so clearing the flag has to
  // be done once more after this call.
  scroll_->setWidget(canvas);
  // The page paints the window's fill; the scroll area and the canvas stay clear.
  canvas->setAutoFillBackground(false);
  scroll_->viewport()->setAutoFillBackground(false);
  installMacScrollBar(scroll_);
}

void installMacScrollBar(QScrollArea* area) {
  area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The bar belongs to the area's parent and is deleted with it. The area needs that parent before
  // the call, since the bar takes its position in the parent's coordinates; the native bar is
  // hidden but still supplies the values.
  new ThinScrollBar(area, area->parentWidget());
}

void MacPage::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), MacColors::of(this).windowFill());
}

void MacPage::setTitle(const QString& title) {
  title_->setText(title);
}
QString MacPage::title() const {
  return title_->text();
}
void MacPage::addHeaderAction(QWidget* action) {
  // Lined up with the bottom of the title, which is bottom-aligned too; further actions go to the
  // right of the earlier ones.
  header_->addWidget(action, 0, Qt::AlignBottom);
}
void MacPage::addContent(QWidget* content) {
  content_->addWidget(content);
}
void MacPage::insertContent(int index, QWidget* content) {
  content_->insertWidget(index, content);
}

// Deletes the content as well, so the caller must not use the pointer afterwards.
void MacPage::removeContent(QWidget* content) {
  content_->removeWidget(content);
  delete content;
}

int MacPage::contentCount() const {
  return content_->count();
}

QWidget* MacPage::contentAt(int index) const {
  // An index out of range gives null, so callers can probe for content without asking contentCount
  // first.
  if (index < 0 || index >= content_->count()) return nullptr;
  return content_->itemAt(index)->widget();
}

}  // namespace app

#include "ui/macos/widgets_text.h"

#include <QCache>
#include <QCoreApplication>
#include <QHash>
#include <QPainter>
#include <QTextLayout>

#include <algorithm>
#include <climits>
#include <cmath>

namespace app {

namespace {

// Body and caption have a line height as a multiple of the size; the others the font's own.
qreal lineHeight(const QFontMetricsF& metrics, qreal size, MacTextStyle style) {
  if (style == MacTextStyle::Body || style == MacTextStyle::Caption)
    return std::max(std::ceil(size * mac::kLineHeight), std::ceil(metrics.height()));
  return std::ceil(metrics.height());
}

// Lays the layout's text out with the wrap mode, handing each line to place as it is made.
template <class Place>
void layOut(QTextLayout& layout, QTextOption::WrapMode wrap, Place place) {
  QTextOption option;
  option.setWrapMode(wrap);
  layout.setTextOption(option);
  layout.beginLayout();
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine())
    place(line);
  layout.endLayout();
}

// A paragraph as one unbroken line in a font.
struct ShapedLine {
  qreal advance = 0;
  QList<QGlyphRun> glyphs;
};

// Shaping is the dearest part of showing a label, and the same texts come again and again (the
// names, roles and headings of every dialog and list): the shapes of the texts shown last are kept,
// up to this many characters in all, so that a few huge texts cannot hold on to much memory.
constexpr int kKeptShapeChars = 400'000;

QCache<QString, ShapedLine>& shapesKept() {
  static auto* const kept = new QCache<QString, ShapedLine>(kKeptShapeChars);
  // Glyphs hold their fonts: they go with each application, before it takes its fonts down.
  static bool cleared = true;
  if (cleared) {
    cleared = false;
    qAddPostRoutine([] {
      kept->clear();
      cleared = true;
    });
  }
  return *kept;
}

ShapedLine shapeLine(const QString& paragraph, const QFont& font, const QString& fontKey) {
  QCache<QString, ShapedLine>& kept = shapesKept();
  const QString key = fontKey + QChar(0) + paragraph;
  if (const ShapedLine* hit = kept.object(key)) return *hit;
  ShapedLine shaped;
  // Placed as a static text places its own: leading included, from the top; only a line
  // separator starts another line, below the one before.
  QTextLayout layout(paragraph, font);
  qreal y = 0;
  layOut(layout, QTextOption::NoWrap, [&](QTextLine& line) {
    line.setLeadingIncluded(true);
    // Unwrapped, the width only has to hold the line.
    line.setLineWidth(1e6);
    line.setPosition(QPointF(0, y));
    y += line.height();
    shaped.advance = std::max(shaped.advance, line.horizontalAdvance());
  });
  shaped.glyphs = layout.glyphRuns();
  kept.insert(key, new ShapedLine(shaped), std::max<qsizetype>(1, paragraph.size()));
  return shaped;
}

// The lines a paragraph breaks into at a width: lists lay the same texts out at the same widths
// again and again. Kept up to this many characters in all.
constexpr int kKeptBreakChars = 200'000;

QStringList brokenLines(const QString& paragraph, const QFont& font, const QString& fontKey,
                        int width) {
  static auto* const kept = new QCache<QString, QStringList>(kKeptBreakChars);
  const QString key = fontKey + QChar(0) + QString::number(width) + QChar(0) + paragraph;
  if (const QStringList* hit = kept->object(key)) return *hit;
  QStringList lines;
  QTextLayout layout(paragraph, font);
  // A word longer than the line (a file name, an address) breaks where the line ends, so the
  // limit cuts it with an ellipsis instead of the label's edge cutting it mid-letter.
  layOut(layout, QTextOption::WrapAtWordBoundaryOrAnywhere, [&](QTextLine& line) {
    line.setLineWidth(width);
    // The space a line broke at belongs to the line but is not drawn: kept, it would push a
    // centred line left by half its width and a full line out of the label.
    QString part = paragraph.mid(line.textStart(), line.textLength());
    while (!part.isEmpty() && part.back().isSpace()) part.chop(1);
    lines << part;
  });
  kept->insert(key, new QStringList(lines), std::max<qsizetype>(1, paragraph.size()));
  return lines;
}

// A font's key is long to build, and every label files its shapes under its font's.
QString keyOf(const QFont& font) {
  static auto* const keys = new QHash<QFont, QString>;
  auto found = keys->constFind(font);
  if (found == keys->cend()) found = keys->insert(font, font.key());
  return *found;
}

}  // namespace

MacLabel::MacLabel(const QString& text, MacTextStyle style, QWidget* parent)
    : QWidget(parent),
      text_(text),
      style_(style),
      font_(MacText::font(style)),
      metrics_(font_),
      fontKey_(keyOf(font_)) {
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

void MacLabel::setText(const QString& text) {
  if (text_ == text) return;
  text_ = text;
  laid_ = {};
  advances_.reset();
  updateGeometry();
  update();
}

void MacLabel::setTextStyle(MacTextStyle style) {
  if (style_ == style) return;
  style_ = style;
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

void MacLabel::setMaxLines(int lines) {
  if (maxLines_ == lines) return;
  maxLines_ = lines;
  laid_ = {};
  updateGeometry();
  update();
}

void MacLabel::setKeptEnd(qsizetype chars) {
  if (keptEnd_ == chars) return;
  keptEnd_ = chars;
  laid_ = {};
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

void MacLabel::takeFont(const QFont& font) {
  font_ = font;
  laid_ = {};
  advances_.reset();
  metrics_ = QFontMetricsF(font);
  fontKey_ = keyOf(font);
  line_.reset();
}

qreal MacLabel::line() const {
  if (!line_) line_ = lineHeight(metrics_, font_.pixelSize(), style_);
  return *line_;
}

QColor MacLabel::currentColor() const {
  const MacColors colors = MacColors::of(this);
  if (color_) return *color_;
  if (role_) return role_(colors);
  return MacText::color(style_, colors);
}

MacLabel::Laid MacLabel::lay(int width) const {
  Laid laid;
  const QStringList paragraphs = text_.split(QLatin1Char('\n'));
  const int limit = maxLines_ > 0 ? maxLines_ : INT_MAX;
  // The advance of the last line when it is known to fit; negative when not.
  qreal lastFits = -1;
  for (int p = 0; p < paragraphs.size(); ++p) {
    const QString& paragraph = paragraphs[p];
    lastFits = -1;
    if (maxLines_ == 1 || width <= 0) {
      laid.lines << paragraph;
    } else if (const qreal advance = advances()[p];
               advance <= width && !paragraph.contains(QChar::LineSeparator)) {
      // Most labels are one line: laying it out would find that line at a higher price.
      QString line = paragraph;
      while (!line.isEmpty() && line.back().isSpace()) line.chop(1);
      laid.lines << line;
      lastFits = line.size() == paragraph.size() ? advance : advanceOf(line);
    } else {
      laid.lines << brokenLines(paragraph, font_, fontKey_, width);
      if (paragraph.isEmpty() && laid.lines.isEmpty()) laid.lines << QString();
    }
    if (laid.lines.size() >= limit) {
      const bool more = laid.lines.size() > limit || p + 1 < paragraphs.size();
      laid.lines = laid.lines.mid(0, limit);
      if (more) {
        laid.elided = true;
        laid.lines.last() = laid.lines.last() + QString(QChar(mac::kEllipsis));
        lastFits = -1;
      }
      break;
    }
  }
  if (width > 0 && lastFits < 0) {
    QString& last = laid.lines.last();
    const QString trimmed = last.trimmed();
    // A one-line text shown whole is measured already.
    const bool whole =
        !laid.elided && paragraphs.size() == 1 && last == trimmed && last == paragraphs.first();
    const qreal advance = whole ? advances().first() : advanceOf(trimmed);
    if (whole && advance <= width) lastFits = advance;
    const qsizetype kept = std::min(keptEnd_, trimmed.size());
    if (whole && kept > 0 && maxLines_ == 1 && advance > width) {
      const QString end = trimmed.right(kept);
      const qreal room = width - metrics_.horizontalAdvance(end);
      last = metrics_.elidedText(trimmed.left(trimmed.size() - kept), Qt::ElideMiddle,
                                 std::max<qreal>(0, room)) +
             end;
      laid.elided = true;
      lastFits = -1;
    } else if (laid.elided || advance > width) {
      QString body = laid.elided ? last.chopped(1) : last;
      const QString cut =
          metrics_.elidedText(body.trimmed() + QChar(mac::kEllipsis), Qt::ElideRight, width);
      laid.elided = laid.elided || cut != trimmed;
      last = cut;
    }
  }
  for (qsizetype i = 0; i < laid.lines.size(); ++i)
    laid.widths << (i + 1 == laid.lines.size() && lastFits >= 0 ? lastFits
                                                                : advanceOf(laid.lines[i]));
  laid.height = int(std::ceil(line() * laid.lines.size()));
  return laid;
}

const MacLabel::Laid& MacLabel::laidAt(int width) const {
  for (const auto& entry : laid_)
    if (entry && entry->first == width) return entry->second;
  auto& slot = laid_[laidNext_];
  laidNext_ = (laidNext_ + 1) % laid_.size();
  slot.emplace(width, lay(width));
  return slot->second;
}

bool MacLabel::elided() const {
  return laidAt(width()).elided;
}

QStringList MacLabel::shownLines() const {
  return laidAt(width()).lines;
}

QRectF MacLabel::textRect() const {
  const Laid laid = laidAt(width());
  qreal top = 0;
  if (alignment_ & Qt::AlignVCenter) top = (height() - laid.height) / 2.0;
  if (alignment_ & Qt::AlignBottom) top = height() - laid.height;
  const qreal widest =
      laid.widths.isEmpty() ? 0 : *std::max_element(laid.widths.begin(), laid.widths.end());
  qreal left = 0;
  if (alignment_ & Qt::AlignHCenter) left = (width() - widest) / 2;
  if (alignment_ & Qt::AlignRight) left = width() - widest;
  return {left, top, widest, qreal(laid.height)};
}

const QList<qreal>& MacLabel::advances() const {
  if (!advances_) {
    advances_.emplace();
    for (const QString& paragraph : text_.split(QLatin1Char('\n')))
      advances_->append(advanceOf(paragraph));
  }
  return *advances_;
}

qreal MacLabel::advanceOf(const QString& line) const {
  // A line separator breaks a shape into lines: measured as the metrics measure it.
  if (line.contains(QChar::LineSeparator)) return metrics_.horizontalAdvance(line);
  return shapeLine(line, font_, fontKey_).advance;
}

QSize MacLabel::sizeHint() const {
  const QList<qreal>& all = advances();
  const qreal widest = *std::max_element(all.begin(), all.end());
  const int lines = maxLines_ > 0 ? std::min<int>(maxLines_, int(text_.count(u'\n')) + 1)
                                  : int(text_.count(u'\n')) + 1;
  return {int(std::ceil(widest)) + 1, int(std::ceil(line() * lines))};
}

QSize MacLabel::minimumSizeHint() const {
  if (maxLines_ == 1) return {0, int(std::ceil(line()))};
  return {std::min(sizeHint().width(), 40), int(std::ceil(line()))};
}

int MacLabel::heightForWidth(int width) const {
  // A text whose every paragraph fits takes a line each: a layout asks at widths no row is
  // given (its hint's, its minimum's), and laying the text out there would be wasted.
  if (maxLines_ == 1 || width <= 0 ||
      (*std::max_element(advances().begin(), advances().end()) <= width &&
       !text_.contains(QChar::LineSeparator)))
    return sizeHint().height();
  return laidAt(width).height;
}

void MacLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::TextAntialiasing);
  painter.setFont(font_);
  painter.setPen(currentColor());
  const Laid& laid = laidAt(width());
  if (laid.drawn.size() != laid.lines.size()) {
    laid.drawn.clear();
    for (const QString& line : laid.lines)
      laid.drawn.append(shapeLine(line, font_, fontKey_).glyphs);
  }
  qreal y = 0;
  if (alignment_ & Qt::AlignVCenter) y = (height() - laid.height) / 2.0;
  if (alignment_ & Qt::AlignBottom) y = height() - laid.height;
  // Each line on its baseline, centred in its line's height: the lines are laid out already,
  // and drawing into a box would lay each one out again.
  const qreal line = this->line();
  const qreal baseline = (line - (metrics_.ascent() + metrics_.descent())) / 2;
  for (qsizetype i = 0; i < laid.lines.size(); ++i) {
    qreal x = 0;
    if (alignment_ & Qt::AlignHCenter) x = (width() - laid.widths[i]) / 2;
    if (alignment_ & Qt::AlignRight) x = width() - laid.widths[i];
    for (const QGlyphRun& run : laid.drawn[i]) painter.drawGlyphRun(QPointF(x, y + baseline), run);
    y += line;
  }
}

}  // namespace app

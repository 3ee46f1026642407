#pragma once

// The label: a text in one of the set's styles, wrapped and cut to a number of lines.

#include <QFontMetricsF>
#include <QGlyphRun>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <array>
#include <functional>
#include <optional>
#include <utility>

#include "ui/macos/widgets_style.h"

namespace app {

// A text in one of the styles. Wraps at word boundaries, and inside a word longer than the line;
// with a line limit the last line ends in an ellipsis when the text does not fit.
class MacLabel : public QWidget {
  Q_OBJECT
 public:
  explicit MacLabel(const QString& text = {}, MacTextStyle style = MacTextStyle::Body,
                    QWidget* parent = nullptr);
  QString text() const { return text_; }
  void setText(const QString& text);
  MacTextStyle textStyle() const { return style_; }
  void setTextStyle(MacTextStyle style);
  // Overrides the style's colour (status colours, accent titles); none goes back to the style's.
  void setColor(std::optional<QColor> color);
  // Resolved against the appearance at paint time.
  void setColorRole(std::function<QColor(const MacColors&)> role);
  // 0: no limit. 1 also stops wrapping.
  void setMaxLines(int lines);
  // One line only: the last `chars` characters are never cut; a text too long loses characters
  // in the middle of what comes before them (a file name keeps its end, a reason after it stays
  // whole). 0: cut at the end, as usual.
  void setKeptEnd(qsizetype chars);
  void setAlignment(Qt::Alignment alignment);
  void setFont(const QFont& font);
  // The font the text is drawn in (the style's, or the one set).
  const QFont& textFont() const { return font_; }
  QColor currentColor() const;
  // Whether the shown text is cut short.
  bool elided() const;
  // The lines as drawn at the label's width, and the box their text covers.
  QStringList shownLines() const;
  QRectF textRect() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  struct Laid {
    QStringList lines;
    QList<qreal> widths;  // each line's advance
    bool elided = false;
    int height = 0;
    // The lines as drawn, laid out at their first paint: a label painted again (a list laid out
    // anew, a row above it grown) draws them without shaping their text once more.
    mutable QList<QList<QGlyphRun>> drawn;
  };
  Laid lay(int width) const;
  // lay at the last two widths asked, kept until the text, font or line limit change: a layout
  // asks for the height many times at one width, a scroll area measures its list at two (with
  // and without room for its scroll bar), and each paint wants the lines again.
  const Laid& laidAt(int width) const;
  // The font's metrics and line height, kept with the font: measuring a font anew looks its
  // engine up, and layouts ask a label's size many times.
  void takeFont(const QFont& font);
  // Measured when first asked: loading a font's engine costs a start-up dearly, and a label
  // never shown (a hidden row, a screen not reached) should not pay it.
  qreal line() const;
  // Each paragraph's advance, kept with the text and font: layouts ask for heights at several
  // widths, and a line that fits needs no more than its advance.
  const QList<qreal>& advances() const;
  // A line's advance in the label's font, from its kept shape.
  qreal advanceOf(const QString& line) const;

  QString text_;
  MacTextStyle style_;
  QFont font_;
  QFontMetricsF metrics_;
  QString fontKey_;  // what the kept shapes are filed under
  mutable std::optional<qreal> line_;
  std::optional<QColor> color_;
  std::function<QColor(const MacColors&)> role_;
  int maxLines_ = 0;
  qsizetype keptEnd_ = 0;
  Qt::Alignment alignment_ = Qt::AlignLeft | Qt::AlignTop;
  mutable std::array<std::optional<std::pair<int, Laid>>, 2> laid_;
  mutable std::size_t laidNext_ = 0;
  mutable std::optional<QList<qreal>> advances_;
};

}  // namespace app

#include "ui/adaptive_tile.h"

#include <QMouseEvent>
#include <QPainter>

#include "ui/adaptive_rows.h"
#include "ui/macos/widgets_glyphs.h"
#include "ui/macos/widgets_style.h"

namespace app {

namespace {

using mac::kAdaptiveSubtitleGap;
using mac::kAdaptiveTileGap;
using mac::kRowChevron;
using mac::kRowMinHeight;

bool present(const QWidget* part) {
  return part && !part->isHidden();
}

// The size a box layout gives a part that keeps to its hint.
QSize hintedSize(const QWidget* part) {
  return part->sizeHint()
      .expandedTo(part->minimumSizeHint())
      .expandedTo(part->minimumSize())
      .boundedTo(part->maximumSize());
}

// A part the row places itself: given a size now, so that showing it does not first measure it
// for a size of its own that the row's placing then replaces.
void placedByRow(QWidget* part) {
  if (!part->testAttribute(Qt::WA_Resized)) part->resize(0, 0);
}

// Takes a part into the row, shown unless it was hidden on purpose.
void adopt(QWidget* part, QWidget* row) {
  const bool hidden = part->isHidden() && part->testAttribute(Qt::WA_WState_ExplicitShowHide);
  part->setParent(row);
  placedByRow(part);
  if (!hidden) part->show();
}

}  // namespace

AdaptiveTile::AdaptiveTile(const QString& title, const TileOptions& options, QWidget* parent)
    : QWidget(parent) {
  title_ = new MacLabel({}, MacTextStyle::Body, this);
  title_->setFont(MacText::font(mac::kAdaptiveTextSize));
  title_->setMaxLines(mac::kAdaptiveTitleLines);
  title_->setColorRole([this](const MacColors& colors) {
    if (destructive_) return QColor::fromRgba(kAdaptiveDestructive);
    if (accent_) return colors.accent;
    return colors.label();
  });
  subtitle_ = new MacLabel({}, MacTextStyle::Body, this);
  subtitle_->setMaxLines(mac::kAdaptiveSubtitleLines);
  subtitle_->setColorRole([](const MacColors& colors) { return colors.secondaryLabel(); });
  placedByRow(title_);
  placedByRow(subtitle_);
  setMinimumHeight(kRowMinHeight);
  set(title, options);
}

void AdaptiveTile::set(const QString& title, const TileOptions& options) {
  // A page renders every row again on each change: a row whose parts stay as they were asks for
  // no new layout, which would measure and place every row of its list once more.
  bool resized = title_->text() != title || subtitle_->text() != options.subtitle;
  title_->setText(title);
  subtitle_->setText(options.subtitle);
  if (subtitle_->isHidden() != options.subtitle.isEmpty()) {
    subtitle_->setVisible(!options.subtitle.isEmpty());
    resized = true;
  }
  if (const QMargins padding = rowPadding(*this, !options.subtitle.isEmpty());
      padding != padding_) {
    padding_ = padding;
    resized = true;
  }
  // The value is made for the rows that show one: most rows do without.
  if (options.value && !value_) {
    value_ = new MacLabel({}, MacTextStyle::Body, this);
    value_->setFont(MacText::font(mac::kAdaptiveTextSize));
    value_->setMaxLines(1);
    value_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    value_->setColorRole([](const MacColors& colors) { return colors.secondaryLabel(); });
    placedByRow(value_);
    resized = true;
  }
  if (value_) {
    const QString value = options.value.value_or(QString());
    resized = resized || value_->text() != value || value_->isHidden() == options.value.has_value();
    value_->setText(value);
    value_->setVisible(options.value.has_value());
  }
  if (replaceWidget(leading_, options.leading)) {
    if (leading_) adopt(leading_, this);
    resized = true;
  }
  if (replaceWidget(trailing_, options.trailing)) {
    if (trailing_) adopt(trailing_, this);
    resized = true;
  }
  if (chevronWanted_ != options.chevron) {
    chevronWanted_ = options.chevron;
    resized = true;
    update();
  }
  if (accent_ != options.accent || destructive_ != options.destructive) {
    accent_ = options.accent;
    destructive_ = options.destructive;
    title_->update();
  }
  onTap_ = options.onTap;
  onMenu_ = options.onMenu;
  const Qt::CursorShape shape = onTap_ ? Qt::PointingHandCursor : Qt::ArrowCursor;
  if (!testAttribute(Qt::WA_SetCursor) || cursor().shape() != shape) setCursor(shape);
  if (objectName() != options.key) setObjectName(options.key);
  if (!resized) return;
  updateGeometry();
  // A row not shown yet is placed when its list gives it its width.
  if (isVisible()) place();
}

QString AdaptiveTile::title() const {
  return title_->text();
}
QString AdaptiveTile::subtitle() const {
  return subtitle_->isHidden() ? QString() : subtitle_->text();
}

std::optional<QString> AdaptiveTile::value() const {
  if (!value_ || value_->isHidden()) return std::nullopt;
  return value_->text();
}

QColor AdaptiveTile::titleColor() const {
  return title_->currentColor();
}
bool AdaptiveTile::showsChevron() const {
  return chevronWanted_ && !trailing_;
}

AdaptiveTile::Parts AdaptiveTile::parts() const {
  Parts parts;
  if (present(leading_)) {
    parts.leading = hintedSize(leading_);
    parts.width += parts.leading.width() + kAdaptiveTileGap;
    parts.tallest = parts.leading.height();
  }
  if (showsChevron()) {
    parts.width += kRowChevron + kAdaptiveTileGap;
    parts.tallest = std::max(parts.tallest, kRowChevron);
  }
  if (present(trailing_)) {
    parts.trailing = hintedSize(trailing_);
    parts.width += parts.trailing.width() + kAdaptiveTileGap;
    parts.tallest = std::max(parts.tallest, parts.trailing.height());
  }
  if (present(value_)) {
    const int wide =
        std::min(value_->sizeHint().width(), int(window()->width() * mac::kAdaptiveValueShare));
    parts.value = {wide, value_->heightForWidth(wide)};
    parts.width += wide + kAdaptiveTileGap;
    parts.tallest = std::max(parts.tallest, parts.value.height());
  }
  return parts;
}

int AdaptiveTile::rowHeight(const Parts& parts, int texts) const {
  return std::max(kRowMinHeight,
                  padding_.top() + std::max(parts.tallest, texts) + padding_.bottom());
}

// From the start: the leading part, the texts taking what is left; from the end: the chevron,
// the trailing part and the value, which stops at 45 % of the window's width. Parts stand in the
// middle of the row's height, 12 apart.
AdaptiveTile::Placement AdaptiveTile::arrange(int width) const {
  const Parts parts = this->parts();
  Placement p;
  const int textWidth = std::max(0, width - padding_.left() - padding_.right() - parts.width);
  const int titleHeight = title_->heightForWidth(textWidth);
  const int subtitleHeight = present(subtitle_) ? subtitle_->heightForWidth(textWidth) : 0;
  const int texts = titleHeight + (present(subtitle_) ? kAdaptiveSubtitleGap + subtitleHeight : 0);
  p.height = rowHeight(parts, texts);
  const int inner = p.height - padding_.top() - padding_.bottom();
  const auto middle = [&](int x, QSize size) {
    return QRect(QPoint(x, padding_.top() + (inner - size.height()) / 2), size);
  };
  int x = padding_.left();
  if (present(leading_)) {
    p.leading = middle(x, parts.leading);
    x += parts.leading.width() + kAdaptiveTileGap;
  }
  p.title = middle(x, {textWidth, texts});
  p.title.setHeight(titleHeight);
  p.subtitle = QRect(x, p.title.bottom() + 1 + kAdaptiveSubtitleGap, textWidth, subtitleHeight);
  x = width - padding_.right();
  if (showsChevron()) {
    x -= kRowChevron;
    p.chevron = middle(x, {kRowChevron, kRowChevron});
    x -= kAdaptiveTileGap;
  }
  if (present(trailing_)) {
    x -= parts.trailing.width();
    p.trailing = middle(x, parts.trailing);
    x -= kAdaptiveTileGap;
  }
  if (present(value_)) p.value = middle(x - parts.value.width(), parts.value);
  return p;
}

void AdaptiveTile::place() {
  const Placement p = arrange(width());
  title_->setGeometry(p.title);
  subtitle_->setGeometry(p.subtitle);
  if (present(value_)) value_->setGeometry(p.value);
  if (present(leading_)) leading_->setGeometry(p.leading);
  if (present(trailing_)) trailing_->setGeometry(p.trailing);
  if (chevronBox_ != p.chevron) {
    update(chevronBox_);
    chevronBox_ = p.chevron;
    update(chevronBox_);
  }
}

// At the texts' own widths, each line unbroken: measuring them there would lay them out at a
// width no row is given, and lose what is kept for the row's real width.
QSize AdaptiveTile::sizeHint() const {
  const Parts parts = this->parts();
  const QSize title = title_->sizeHint();
  const QSize subtitle = present(subtitle_) ? subtitle_->sizeHint() : QSize();
  const int texts =
      title.height() + (present(subtitle_) ? kAdaptiveSubtitleGap + subtitle.height() : 0);
  return {
      padding_.left() + std::max(title.width(), subtitle.width()) + parts.width + padding_.right(),
      rowHeight(parts, texts)};
}

QSize AdaptiveTile::minimumSizeHint() const {
  return {padding_.left() + title_->minimumSizeHint().width() + parts().width + padding_.right(),
          kRowMinHeight};
}

int AdaptiveTile::heightForWidth(int width) const {
  return arrange(width).height;
}

bool AdaptiveTile::event(QEvent* event) {
  // A part's size changed (a new text, a part shown or hidden).
  if (event->type() == QEvent::LayoutRequest) {
    updateGeometry();
    place();
    return true;
  }
  return QWidget::event(event);
}

void AdaptiveTile::resizeEvent(QResizeEvent* event) {
  place();
  QWidget::resizeEvent(event);
}

void AdaptiveTile::paintEvent(QPaintEvent*) {
  if (!pressed_ && !showsChevron()) return;
  QPainter painter(this);
  const MacColors colors = MacColors::of(this);
  if (pressed_) painter.fillRect(rect(), colors.hoverTint());
  if (showsChevron()) {
    painter.setRenderHint(QPainter::Antialiasing);
    paintMacGlyph(painter, MacGlyph::ChevronRight, chevronBox_, colors.tertiaryLabel());
  }
}

void AdaptiveTile::mousePressEvent(QMouseEvent* event) {
  // The right button's press opens the menu, as the files table's does.
  if (onMenu_ && event->button() == Qt::RightButton) {
    const auto menu = onMenu_;
    menu();
    return;
  }
  if (onTap_ && event->button() == Qt::LeftButton) {
    pressed_ = true;
    update();
    return;
  }
  QWidget::mousePressEvent(event);
}

void AdaptiveTile::mouseReleaseEvent(QMouseEvent* event) {
  const bool was = pressed_;
  pressed_ = false;
  update();
  if (was && onTap_ && rect().contains(event->position().toPoint())) {
    const auto tap = onTap_;
    tap();
    return;
  }
  QWidget::mouseReleaseEvent(event);
}

}  // namespace app

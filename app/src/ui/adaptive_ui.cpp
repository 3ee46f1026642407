#include "ui/adaptive_ui.h"

#include <QApplication>
#include <QClipboard>
#include <QEasingCurve>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QRegularExpression>
#include <QScrollArea>
#include <QStackedLayout>
#include <QTextBoundaryFinder>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <cmath>

#include "display.h"

namespace app {

namespace {

QColor rgba(QRgb value) {
  return QColor::fromRgba(value);
}

// More rows than this, added at once, are shown together.
constexpr qsizetype kShownOneByOne = 1;

// Keeps the widgets of `wanted` in `layout` in that order: kept ones move, missing ones are
// deleted, new ones are added. Other layout items (spacers) stay after the rows. Whether anything
// changed.

bool syncRows(QBoxLayout* layout, QWidget* owner, const QList<QWidget*>& wanted) {
  QList<QWidget*> current;
  for (int i = 0; i < layout->count(); ++i)
    if (QWidget* w = layout->itemAt(i)->widget()) current << w;
  if (current == wanted) return false;
  for (QWidget* w : current) {
    if (wanted.contains(w)) continue;
    layout->removeWidget(w);
    delete w;
  }
  // A row added to a shown owner is shown at once, and each such row costs a pass over its
  // siblings: many rows are added with the owner hidden and shown together with it.
  qsizetype added = 0;
  for (QWidget* w : wanted) added += layout->indexOf(w) < 0;
  const QWidget* focus = QApplication::focusWidget();
  const bool hold =
      added > kShownOneByOne && owner->isVisible() && !(focus && owner->isAncestorOf(focus));
  if (hold) owner->hide();
  // Only rows out of place are touched: taking every row out and back re-parents and re-shows
  // it, and a long list then costs a frame per added row.
  for (int i = 0; i < wanted.size(); ++i) {
    QWidget* w = wanted[i];
    if (layout->itemAt(i) && layout->itemAt(i)->widget() == w) continue;
    const bool kept = layout->indexOf(w) >= 0;
    if (kept)
      layout->removeWidget(w);
    else
      w->setParent(owner);
    layout->insertWidget(i, w);
    if (!kept) w->show();
  }
  if (hold) owner->show();
  return true;
}

// Replaces a taken widget in a slot: the same pointer keeps it, another deletes the previous one.
bool replaceWidget(QPointer<QWidget>& slot, QWidget* widget) {
  if (slot == widget) return false;
  delete slot;
  slot = widget;
  return true;
}

}  // namespace

QString avatarInitials(const QString& name) {
  // Asked on every paint of every avatar: compiled once.
  static const QRegularExpression blanks(QStringLiteral("\\s+"));
  const QStringList words = name.trimmed().split(blanks, Qt::SkipEmptyParts);
  QString out;
  for (int i = 0; i < std::min<qsizetype>(2, words.size()); ++i) {
    const QString& word = words[i];
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, word);
    const qsizetype end = finder.toNextBoundary();
    out += word.left(end > 0 ? end : word.size()).toUpper();
  }
  return out;
}

QMargins rowPadding(const QWidget& row, bool multiline) {
  const DisplayContext context = displayContextOf(row);
  if (const auto padding = tilePadding(context, {.multiline = multiline})) return *padding;
  using namespace mac;
  return context.direction == Qt::RightToLeft
             ? QMargins(kAdaptivePaddingEnd, 0, kAdaptivePaddingStart, 0)
             : QMargins(kAdaptivePaddingStart, 0, kAdaptivePaddingEnd, 0);
}

// ---------------------------------------------------------------------------------------------
// Tile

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
    if (destructive_) return rgba(kAdaptiveDestructive);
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

// ---------------------------------------------------------------------------------------------
// Check and toggle rows

AdaptiveCheck::AdaptiveCheck(const QString& title, bool selected, std::function<void()> onTap,
                             const QString& key, QWidget* parent)
    : AdaptiveTile(title, {}, parent) {
  mark_ = new MacGlyphView(MacGlyph::Check, mac::kAdaptiveCheckMark);
  mark_->setColorRole([](const MacColors& colors) { return colors.accent; });
  // The mark stands in a box of its own width, kept blank when not selected so titles stay aligned.
  auto* box = new QWidget;
  box->setFixedWidth(mac::kAdaptiveCheckBox);
  auto* boxLayout = new QHBoxLayout(box);
  boxLayout->setContentsMargins(0, 0, 0, 0);
  boxLayout->addWidget(mark_, 0, Qt::AlignCenter);
  TileOptions options;
  options.trailing = box;
  options.onTap = std::move(onTap);
  options.key = key;
  set(title, options);
  setSelected(selected);
  selected_ = selected;
}

void AdaptiveCheck::setSelected(bool selected) {
  selected_ = selected;
  mark_->setVisible(selected);
}

void AdaptiveCheck::setTitle(const QString& title) {
  titleLabel()->setText(title);
}

AdaptiveToggle::AdaptiveToggle(const QString& key, std::function<void(bool)> onChanged,
                               const QString& title, bool value, QWidget* parent)
    : QWidget(parent) {
  setObjectName(key);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(rowPadding(*this, false));
  layout->setSpacing(kAdaptiveTileGap);
  title_ = new MacLabel(title, MacTextStyle::Body, this);
  title_->setFont(MacText::font(mac::kAdaptiveTextSize));
  title_->setMaxLines(mac::kAdaptiveTitleLines);
  title_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  switch_ = new MacSwitch(value, std::move(onChanged), this);
  switch_->setObjectName(key.isEmpty() ? QString() : key + QStringLiteral("-switch"));
  layout->addWidget(title_, 1);
  layout->addWidget(switch_, 0, Qt::AlignVCenter);
  setMinimumHeight(kRowMinHeight);
}

void AdaptiveToggle::setTitle(const QString& title) {
  title_->setText(title);
}
void AdaptiveToggle::setValue(bool value) {
  switch_->setValue(value);
}
void AdaptiveToggle::setOnChanged(std::function<void(bool)> onChanged) {
  switch_->setAction(std::move(onChanged));
}
QString AdaptiveToggle::title() const {
  return title_->text();
}

// ---------------------------------------------------------------------------------------------
// Avatar, button, field

AdaptiveAvatar::AdaptiveAvatar(const QString& name, bool group, bool amber, QWidget* parent)
    : QWidget(parent), name_(name), group_(group), amber_(amber) {
  setFixedSize(mac::kAdaptiveAvatar, mac::kAdaptiveAvatar);
}

void AdaptiveAvatar::set(const QString& name, bool group, bool amber) {
  if (name_ == name && group_ == group && amber_ == amber) return;
  name_ = name;
  group_ = group;
  amber_ = amber;
  update();
}

QColor AdaptiveAvatar::discColor() const {
  if (amber_) return rgba(kAdaptiveAmber);
  if (group_) return rgba(kAdaptiveIndigo);
  return MacColors::of(this).accent;
}

// A list shows the same initials in the same colour many times: each disc is drawn once.
void AdaptiveAvatar::paintEvent(QPaintEvent*) {
  using namespace mac;
  const QString initials = this->initials();
  const QColor color = discColor();
  const qreal ratio = devicePixelRatioF();
  const QString key = QStringLiteral("sk-avatar:%1:%2:%3:%4")
                          .arg(group_ ? QStringLiteral("group") : initials)
                          .arg(color.rgba(), 0, 16)
                          .arg(ratio)
                          .arg(width());
  const QPixmap disc = macKeptPicture(key, size(), ratio, [&](QPainter& painter) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawEllipse(QRectF(0, 0, kAdaptiveAvatar, kAdaptiveAvatar));
    if (group_) {
      paintMacGlyph(painter, MacGlyph::People,
                    QRectF(kAdaptiveGroupGlyphInset, kAdaptiveGroupGlyphInset, kAdaptiveGroupGlyph,
                           kAdaptiveGroupGlyph),
                    Qt::white);
    } else {
      painter.setFont(MacText::font(kAdaptiveInitialsSize, QFont::DemiBold));
      painter.setPen(Qt::white);
      painter.drawText(rect(), Qt::AlignCenter, initials);
    }
  });
  QPainter(this).drawPixmap(0, 0, disc);
}

AdaptiveButton::AdaptiveButton(const QString& label, std::function<void()> action,
                               const QString& key, QWidget* parent)
    : QAbstractButton(parent), action_(std::move(action)) {
  setText(label);
  setObjectName(key);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setFocusPolicy(Qt::TabFocus);
  connect(this, &QAbstractButton::clicked, this, [this] {
    if (action_) action_();
  });
}

void AdaptiveButton::setAction(std::function<void()> action) {
  const bool had = bool(action_);
  action_ = std::move(action);
  if (had != bool(action_)) update();
}

QSize AdaptiveButton::sizeHint() const {
  return {mac::kAdaptiveButtonWidth, mac::kAdaptiveButtonHeight};
}

bool AdaptiveButton::hitButton(const QPoint& pos) const {
  return active() && QAbstractButton::hitButton(pos);
}

void AdaptiveButton::paintEvent(QPaintEvent*) {
  using namespace mac;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const MacColors colors = MacColors::of(this);
  QPainterPath shape;
  shape.addRoundedRect(QRectF(rect()), kAdaptiveButtonRadius, kAdaptiveButtonRadius);
  QColor fill = colors.accent;
  QColor ink = Qt::white;
  if (!active()) {
    fill = colors.tone(kAdaptiveButtonOff);
    ink = colors.secondaryLabel();
  } else if (isDown()) {
    fill = macMix(fill, Qt::black, kButtonPressedMix);
  }
  painter.fillPath(shape, fill);
  painter.setFont(MacText::font(kAdaptiveButtonTextSize, QFont::DemiBold));
  painter.setPen(ink);
  const int padding = kAdaptiveButtonPadding;
  painter.drawText(
      rect().adjusted(padding, 0, -padding, 0), Qt::AlignCenter,
      QFontMetricsF(painter.font()).elidedText(text(), Qt::ElideRight, width() - 2 * padding));
}

AdaptiveField::AdaptiveField(const QString& label, AdaptiveKeyboard keyboard,
                             std::function<void(const QString&)> onChanged, const QString& key,
                             QWidget* parent)
    : QWidget(parent), onChanged_(std::move(onChanged)) {
  setObjectName(key);
  auto* layout = new QHBoxLayout(this);
  // The line edit keeps some room of its own before the text; the text lines up with the rows'
  // titles.
  layout->setContentsMargins(rowPadding(*this, false) -
                             QMargins(mac::kAdaptiveFieldEditInset, 0, 0, 0));
  edit_ = new QLineEdit(this);
  edit_->setFrame(false);
  edit_->setPlaceholderText(label);
  edit_->setFont(MacText::font(mac::kAdaptiveTextSize));
  edit_->setAttribute(Qt::WA_MacShowFocusRect, false);
  QPalette palette = edit_->palette();
  palette.setColor(QPalette::Base, Qt::transparent);
  edit_->setPalette(palette);
  switch (keyboard) {
    case AdaptiveKeyboard::Text:
      break;
    case AdaptiveKeyboard::Email:
      edit_->setInputMethodHints(Qt::ImhEmailCharactersOnly | Qt::ImhNoAutoUppercase);
      break;
    case AdaptiveKeyboard::Url:
      edit_->setInputMethodHints(Qt::ImhUrlCharactersOnly | Qt::ImhNoAutoUppercase);
      break;
    case AdaptiveKeyboard::Number:
      edit_->setInputMethodHints(Qt::ImhDigitsOnly);
      break;
    case AdaptiveKeyboard::Phone:
      edit_->setInputMethodHints(Qt::ImhDialableCharactersOnly);
      break;
  }
  layout->addWidget(edit_);
  setFocusProxy(edit_);
  setMinimumHeight(kRowMinHeight);
  connect(edit_, &QLineEdit::textChanged, this, [this](const QString& text) {
    if (onChanged_) onChanged_(text);
  });
}

QString AdaptiveField::text() const {
  return edit_->text();
}

void AdaptiveField::setText(const QString& text) {
  if (edit_->text() != text) edit_->setText(text);
}

void AdaptiveField::setLabel(const QString& label) {
  edit_->setPlaceholderText(label);
}

void AdaptiveField::setOnChanged(std::function<void(const QString&)> onChanged) {
  onChanged_ = std::move(onChanged);
}

// ---------------------------------------------------------------------------------------------
// Section

class AdaptiveSection::Box : public QWidget {
 public:
  static constexpr int kCorner = mac::kAdaptiveSectionRadius;
  explicit Box(QWidget* parent) : QWidget(parent) {
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(0);
  }
  QVBoxLayout* layout_;

 protected:
  void paintEvent(QPaintEvent* event) override {
    QPainter painter(this);
    const MacColors colors = MacColors::of(this);
    const QColor fill = colors.tone(mac::kAdaptiveGroupFill);
    // Only what is exposed: a long list's box is far taller than its view, and scrolling it
    // repaints a strip at a time.
    const QRect exposed = event->rect();
    // Between the corners the box is a plain rectangle: only the strips of the corners are
    // filled as the rounded shape, which costs far more than a rectangle of the same size.
    const QRect straight = exposed & QRect(0, kCorner, width(), height() - 2 * kCorner);
    if (!straight.isEmpty()) painter.fillRect(straight, fill);
    for (const QRect& strip :
         {QRect(0, 0, width(), kCorner), QRect(0, height() - kCorner, width(), kCorner)}) {
      const QRect part = exposed & strip;
      if (part.isEmpty()) continue;
      painter.setRenderHint(QPainter::Antialiasing);
      QPainterPath shape;
      shape.addRoundedRect(QRectF(rect()), kCorner, kCorner);
      painter.setClipRect(part);
      painter.fillPath(shape, fill);
      painter.setClipping(false);
      painter.setRenderHint(QPainter::Antialiasing, false);
    }
    const int start = mac::kAdaptiveSeparatorStart;
    bool first = true;
    for (int i = 0; i < layout_->count(); ++i) {
      QWidget* row = layout_->itemAt(i)->widget();
      if (!row || row->isHidden()) continue;
      if (!first && row->y() >= exposed.top() && row->y() <= exposed.bottom())
        painter.fillRect(QRect(start, row->y(), width() - start, mac::kHairlineWidth),
                         colors.tone(mac::kAdaptiveSeparator));
      first = false;
    }
  }
  void resizeEvent(QResizeEvent*) override {
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), kCorner, kCorner);
    setMask(QRegion(shape.toFillPolygon().toPolygon()));
  }
};

AdaptiveSection::AdaptiveSection(const QList<QWidget*>& rows, const QString& header,
                                 const QString& footer, const QString& key, QWidget* parent)
    : QWidget(parent) {
  using namespace mac;
  setObjectName(key);
  auto* layout = new QVBoxLayout(this);
  layout->setSpacing(0);
  // The header and the footer stand in boxes of their own, hidden when empty: an empty nested
  // layout would still count, and narrow the width the section asks its rows to be measured at.
  auto* headerBox = new QWidget(this);
  auto* headerWrap = new QHBoxLayout(headerBox);
  headerWrap->setContentsMargins(kAdaptiveHeaderInset, kAdaptiveHeaderAbove, kAdaptiveHeaderInset,
                                 kAdaptiveHeaderBelow);
  header_ = new MacLabel({}, MacTextStyle::Body, headerBox);
  header_->setColorRole([](const MacColors& colors) { return colors.secondaryLabel(); });
  header_->setContentsMargins(0, 0, 0, 0);
  headerWrap->addWidget(header_);
  auto* footerBox = new QWidget(this);
  auto* footerWrap = new QHBoxLayout(footerBox);
  footerWrap->setContentsMargins(kAdaptiveHeaderInset, kAdaptiveFooterAbove, kAdaptiveHeaderInset,
                                 0);
  footer_ = new MacLabel({}, MacTextStyle::Body, footerBox);
  footer_->setColorRole([](const MacColors& colors) { return colors.secondaryLabel(); });
  footerWrap->addWidget(footer_);
  box_ = new Box(this);
  layout->addWidget(headerBox);
  layout->addWidget(box_);
  layout->addWidget(footerBox);
  setHeader(header);
  setFooter(footer);
  setRows(rows);
}

void AdaptiveSection::placeMargins() {
  // Above only without a header.
  using namespace mac;
  layout()->setContentsMargins(kAdaptiveSectionSides,
                               header_->parentWidget()->isHidden() ? kAdaptiveSectionAbove : 0,
                               kAdaptiveSectionSides, kAdaptiveSectionBelow);
}

void AdaptiveSection::setHeader(const QString& header) {
  header_->setText(header);
  header_->parentWidget()->setVisible(!header.isEmpty());
  placeMargins();
}

void AdaptiveSection::setFooter(const QString& footer) {
  footer_->setText(footer);
  footer_->parentWidget()->setVisible(!footer.isEmpty());
}

QWidget* AdaptiveSection::box() const {
  return box_;
}

QString AdaptiveSection::header() const {
  return header_->text();
}
QString AdaptiveSection::footer() const {
  return footer_->text();
}

void AdaptiveSection::setRows(const QList<QWidget*>& rows) {
  if (syncRows(box_->layout_, box_, rows)) box_->update();
}

QList<QWidget*> AdaptiveSection::rows() const {
  QList<QWidget*> out;
  for (int i = 0; i < box_->layout_->count(); ++i)
    if (QWidget* w = box_->layout_->itemAt(i)->widget()) out << w;
  return out;
}

// ---------------------------------------------------------------------------------------------
// Scaffold

namespace {

class BackButton : public QAbstractButton {
 public:
  explicit BackButton(QWidget* parent)
      : QAbstractButton(parent), font_(MacText::font(mac::kAdaptiveBarTextSize)), metrics_(font_) {
    setObjectName(QStringLiteral("adaptive-back"));
    setCursor(Qt::PointingHandCursor);
    // A long back title gives way to the page title and ends in an ellipsis.
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
  }
  QSize sizeHint() const override {
    return {int(std::ceil(kTextStart + advance() + mac::kAdaptiveBackInset)),
            mac::kAdaptiveBarHeight};
  }
  QSize minimumSizeHint() const override {
    return {mac::kAdaptiveBackInset + mac::kAdaptiveBackChevronWidth + mac::kAdaptiveBackInset,
            mac::kAdaptiveBarHeight};
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor ink = MacColors::of(this).accent;
    if (isDown()) ink.setAlphaF(float(mac::kAdaptiveBackPressedOpacity));
    paintMacGlyph(
        painter, MacGlyph::ChevronLeft,
        QRectF(mac::kAdaptiveBackInset, height() / 2.0 - mac::kAdaptiveBackChevronHeight / 2.0,
               mac::kAdaptiveBackChevronWidth, mac::kAdaptiveBackChevronHeight),
        ink);
    painter.setFont(font_);
    painter.setPen(ink);
    const QRectF box(kTextStart, 0, width() - kTextStart, height());
    painter.drawText(box, Qt::AlignLeft | Qt::AlignVCenter,
                     advance() <= box.width()
                         ? text()
                         : metrics_.elidedText(text(), Qt::ElideRight, box.width()));
  }

 private:
  static constexpr int kTextStart =
      mac::kAdaptiveBackInset + mac::kAdaptiveBackChevronWidth + mac::kAdaptiveBackGap;

  // The title's advance, measured once per title: layouts ask for the size hint many times.
  qreal advance() const {
    if (measured_ != text()) {
      measured_ = text();
      advance_ = metrics_.horizontalAdvance(*measured_);
    }
    return advance_;
  }

  QFont font_;
  QFontMetricsF metrics_;
  mutable std::optional<QString> measured_;
  mutable qreal advance_ = 0;
};

}  // namespace

AdaptiveScaffold::AdaptiveScaffold(const QString& title, const QList<QWidget*>& rows,
                                   const QString& backTitle, QWidget* trailing, QWidget* bottom,
                                   QWidget* parent)
    : QWidget(parent) {
  // It fills all of itself: what lies under it is not painted first.
  setAttribute(Qt::WA_OpaquePaintEvent);
  outer_ = new QVBoxLayout(this);
  outer_->setContentsMargins(0, 0, 0, 0);
  outer_->setSpacing(0);
  auto* bar = new QWidget(this);
  bar->setObjectName(QStringLiteral("adaptive-bar"));
  bar->setFixedHeight(mac::kAdaptiveBarHeight);
  auto* back = new BackButton(bar);
  back_ = back;
  title_ = new MacLabel(title, MacTextStyle::Body, bar);
  title_->setFont(MacText::font(mac::kAdaptiveBarTextSize, QFont::DemiBold));
  title_->setMaxLines(1);
  title_->setAlignment(Qt::AlignCenter);
  auto* trailingHolder = new QWidget(bar);
  trailingBox_ = new QHBoxLayout(trailingHolder);
  trailingBox_->setContentsMargins(0, 0, mac::kAdaptiveTrailingMargin, 0);
  trailingBox_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  // Back and trailing ends take the same width so the title stays in the middle.
  auto* barLayout = new QGridLayout(bar);
  barLayout->setContentsMargins(0, 0, 0, 0);
  barLayout->addWidget(back_, 0, 0, Qt::AlignLeft | Qt::AlignVCenter);
  barLayout->addWidget(title_, 0, 1);
  barLayout->addWidget(trailingHolder, 0, 2);
  barLayout->setColumnStretch(0, 1);
  barLayout->setColumnStretch(1, 2);
  barLayout->setColumnStretch(2, 1);
  outer_->addWidget(bar);
  scroll_ = new QScrollArea(this);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* canvas = new QWidget;
  list_ = new QVBoxLayout(canvas);
  // Free space below the last row.
  list_->setContentsMargins(0, 0, 0, mac::kAdaptiveListBelow);
  list_->setSpacing(0);
  list_->addStretch(1);
  scroll_->setWidget(canvas);
  canvas->setAutoFillBackground(false);
  scroll_->viewport()->setAutoFillBackground(false);
  outer_->addWidget(scroll_, 1);
  installMacScrollBar(scroll_);
  connect(back_, &QAbstractButton::clicked, this, [this] {
    Q_EMIT backRequested();
    if (AdaptiveNavigator* navigator = AdaptiveNavigator::of(this)) navigator->pop();
  });
  setBackTitle(backTitle);
  setTrailing(trailing);
  setBottom(bottom);
  setRows(rows);
}

void AdaptiveScaffold::setTitle(const QString& title) {
  title_->setText(title);
}
QString AdaptiveScaffold::title() const {
  return title_->text();
}

void AdaptiveScaffold::setBackTitle(const QString& backTitle) {
  if (back_->text() == backTitle) return;
  back_->setText(backTitle);
  back_->updateGeometry();
}

void AdaptiveScaffold::setTrailing(QWidget* trailing) {
  if (replaceWidget(trailing_, trailing) && trailing_) trailingBox_->addWidget(trailing_);
}

void AdaptiveScaffold::setBottom(QWidget* bottom) {
  if (replaceWidget(bottom_, bottom) && bottom_) outer_->addWidget(bottom_);
}

void AdaptiveScaffold::setRows(const QList<QWidget*>& rows) {
  syncRows(list_, scroll_->widget(), rows);
}

QList<QWidget*> AdaptiveScaffold::rows() const {
  QList<QWidget*> out;
  for (int i = 0; i < list_->count(); ++i)
    if (QWidget* w = list_->itemAt(i)->widget()) out << w;
  return out;
}

void AdaptiveScaffold::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const MacColors colors = MacColors::of(this);
  painter.fillRect(rect(), colors.tone(mac::kAdaptiveBackground));
  painter.fillRect(QRect(0, mac::kAdaptiveBarHeight, width(), mac::kHairlineWidth),
                   colors.tone(mac::kAdaptiveSeparator));
}

// ---------------------------------------------------------------------------------------------
// Navigator

AdaptiveNavigator::AdaptiveNavigator(QWidget* root, QWidget* parent) : QWidget(parent) {
  stack_ = new QStackedLayout(this);
  stack_->setContentsMargins(0, 0, 0, 0);
  if (root) push(root);
}

AdaptiveNavigator* AdaptiveNavigator::of(const QWidget* page) {
  for (const QWidget* at = page; at; at = at->parentWidget())
    if (auto* navigator = qobject_cast<const AdaptiveNavigator*>(at))
      return const_cast<AdaptiveNavigator*>(navigator);
  return nullptr;
}

void AdaptiveNavigator::push(QWidget* page, std::function<void(std::optional<QVariant>)> done) {
  entries_ << Entry{page, std::move(done)};
  stack_->addWidget(page);
  stack_->setCurrentWidget(page);
  if (entries_.size() > 1 && macAnimations() && isVisible()) {
    // Slides in from the right.
    auto* slide = new QVariantAnimation(page);
    slide->setStartValue(width());
    slide->setEndValue(0);
    slide->setDuration(mac::kAdaptivePushMs);
    slide->setEasingCurve(QEasingCurve::OutCubic);
    QPointer<QWidget> moving = page;
    connect(slide, &QVariantAnimation::valueChanged, page, [moving](const QVariant& x) {
      if (moving) moving->move(x.toInt(), 0);
    });
    slide->start(QAbstractAnimation::DeleteWhenStopped);
  }
}

void AdaptiveNavigator::pop(std::optional<QVariant> value) {
  if (entries_.isEmpty()) return;
  Entry entry = entries_.takeLast();
  if (entry.page) {
    stack_->removeWidget(entry.page);
    entry.page->hide();
    entry.page->setParent(nullptr);
    entry.page->deleteLater();
  }
  if (!entries_.isEmpty() && entries_.last().page) stack_->setCurrentWidget(entries_.last().page);
  if (entry.done) entry.done(std::move(value));
  if (entries_.isEmpty()) Q_EMIT emptied();
}

QWidget* AdaptiveNavigator::top() const {
  return entries_.isEmpty() ? nullptr : entries_.last().page.data();
}

int AdaptiveNavigator::depth() const {
  return int(entries_.size());
}

// ---------------------------------------------------------------------------------------------
// Action sheet

namespace {

class SheetChoice : public QAbstractButton {
 public:
  SheetChoice(const QString& label, bool destructive, bool cancel, QWidget* parent)
      : QAbstractButton(parent), destructive_(destructive), cancel_(cancel) {
    setText(label);
    setFixedHeight(mac::kAdaptiveChoiceHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFocusPolicy(Qt::TabFocus);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    const MacColors colors = MacColors::of(this);
    if (isDown()) painter.fillRect(rect(), colors.hoverTint());
    painter.setFont(
        MacText::font(mac::kAdaptiveChoiceTextSize, cancel_ ? QFont::DemiBold : QFont::Normal));
    painter.setPen(destructive_ ? rgba(kAdaptiveDestructive) : colors.accent);
    const int padding = mac::kAdaptiveChoicePadding;
    painter.drawText(rect().adjusted(padding, 0, -padding, 0), Qt::AlignCenter, text());
  }

 private:
  bool destructive_;
  bool cancel_;
};

class SheetGroup : public QWidget {
 public:
  explicit SheetGroup(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(mac::kAdaptiveSheetLine);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const MacColors colors = MacColors::of(this);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), mac::kAdaptiveSheetRadius, mac::kAdaptiveSheetRadius);
    painter.fillPath(shape, colors.tone(mac::kAdaptiveSheetFill));
    auto* layout = this->layout();
    for (int i = 1; i < layout->count(); ++i) {
      if (QWidget* w = layout->itemAt(i)->widget(); w && !w->isHidden())
        painter.fillRect(
            QRect(0, w->y() - mac::kAdaptiveSheetLine, width(), mac::kAdaptiveSheetLine),
            colors.tone(mac::kAdaptiveSeparator));
    }
  }
};

}  // namespace

AdaptiveActionSheet::AdaptiveActionSheet(QWidget* window) : QWidget(window) {
  setObjectName(QStringLiteral("adaptive-actions"));
  markMacModal(this);
  setGeometry(window->rect());
  window->installEventFilter(this);
  setFocusPolicy(Qt::StrongFocus);
}

AdaptiveActionSheet* AdaptiveActionSheet::openSheet(const QWidget* place) {
  if (!place) return nullptr;
  for (auto* sheet :
       place->window()->findChildren<AdaptiveActionSheet*>(Qt::FindDirectChildrenOnly))
    if (!sheet->finished_) return sheet;
  return nullptr;
}

void AdaptiveActionSheet::finish(std::optional<QString> key) {
  if (finished_) return;
  finished_ = true;
  hide();
  auto done = std::move(done_);
  if (done) done(std::move(key));
  deleteLater();
}

void AdaptiveActionSheet::place() {
  setGeometry(parentWidget()->rect());
  using namespace mac;
  const int width = std::min(this->width() - 2 * kAdaptiveSheetMargin, kAdaptiveSheetMaxWidth);
  // A long message wraps: the box is as high as its rows need at this width.
  QLayout* layout = box_->layout();
  const int height = layout->hasHeightForWidth() ? layout->totalHeightForWidth(width)
                                                 : layout->sizeHint().height();
  box_->setGeometry((this->width() - width) / 2, this->height() - kAdaptiveSheetMargin - height,
                    width, height);
}

void AdaptiveActionSheet::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), rgba(mac::kAlertBarrier));
}

// A click beside the sheet cancels it.
void AdaptiveActionSheet::mousePressEvent(QMouseEvent* event) {
  if (!box_->geometry().contains(event->position().toPoint())) finish(std::nullopt);
}

void AdaptiveActionSheet::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    finish(std::nullopt);
    return;
  }
  QWidget::keyPressEvent(event);
}

bool AdaptiveActionSheet::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize) place();
  return QWidget::eventFilter(watched, event);
}

// ---------------------------------------------------------------------------------------------
// The layer

AdaptiveUi::AdaptiveUi(QWidget* host, std::function<const L&()> l, bool cu)
    : host_(host), l_(std::move(l)), cu_(cu) {}

QColor AdaptiveUi::tint() const {
  return MacColors::of(host_).accent;
}
QColor AdaptiveUi::secondary() const {
  return MacColors::of(host_).secondaryLabel();
}

AdaptiveScaffold* AdaptiveUi::scaffold(const QString& backTitle, QWidget* bottom,
                                       const QList<QWidget*>& rows, const QString& title,
                                       QWidget* trailing) const {
  return new AdaptiveScaffold(title, rows, backTitle, trailing, bottom);
}

AdaptiveSection* AdaptiveUi::section(const QList<QWidget*>& rows, const QString& header,
                                     const QString& footer, const QString& key) const {
  return new AdaptiveSection(rows, header, footer, key);
}

AdaptiveTile* AdaptiveUi::tile(const QString& title, const TileOptions& options) const {
  return new AdaptiveTile(title, options);
}

AdaptiveCheck* AdaptiveUi::check(std::function<void()> onTap, bool selected, const QString& title,
                                 const QString& key) const {
  return new AdaptiveCheck(title, selected, std::move(onTap), key);
}

AdaptiveToggle* AdaptiveUi::toggle(const QString& key, std::function<void(bool)> onChanged,
                                   const QString& title, bool value) const {
  return new AdaptiveToggle(key, std::move(onChanged), title, value);
}

AdaptiveAvatar* AdaptiveUi::avatar(const QString& name, bool group, bool amber) const {
  return new AdaptiveAvatar(name, group, amber);
}

AdaptiveButton* AdaptiveUi::button(const QString& label, std::function<void()> action,
                                   const QString& key) const {
  return new AdaptiveButton(label, std::move(action), key);
}

AdaptiveField* AdaptiveUi::field(const QString& label, AdaptiveKeyboard keyboard,
                                 std::function<void(const QString&)> onChanged,
                                 const QString& key) const {
  return new AdaptiveField(label, keyboard, std::move(onChanged), key);
}

bool AdaptiveUi::shown() const {
  return host_ && host_->window()->isVisible();
}

void AdaptiveUi::say(const QString& text, std::function<void()> done) const {
  if (!shown()) {
    if (done) done();
    return;
  }
  MacAlert* alert = showMacAlert(
      host_, nullptr, QString(), text,
      {MacAlertButton(QStringLiteral("OK"), {}, true, false, QStringLiteral("say-ok"))},
      [done = std::move(done)](const QVariant&) {
        if (done) done();
      });
  alert->setObjectName(QStringLiteral("adaptive-say"));
}

void AdaptiveUi::guard(GuardedAction action, std::function<void()> done) const {
  const AdaptiveUi self = *this;
  action([self, done = std::move(done)](Result<Done> result) {
    if (result.ok()) {
      if (done) done();
      return;
    }
    QString text = result.failure().text;
    const qsizetype at = text.indexOf(QStringLiteral("Bad state: "));
    if (at >= 0) text.remove(at, 11);
    self.say(text, done);
  });
}

void AdaptiveUi::actions(const QString& title, const QList<ActionChoice>& choices,
                         std::function<void(std::optional<QString>)> done,
                         const QString& message) const {
  // A page already gone has no window to ask in.
  if (!host_) {
    done(std::nullopt);
    return;
  }
  QWidget* window = host_->window();
  auto* sheet = new AdaptiveActionSheet(window);
  sheet->done_ = std::move(done);
  auto* box = new QWidget(sheet);
  sheet->box_ = box;
  auto* layout = new QVBoxLayout(box);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(mac::kAdaptiveSheetGap);
  auto* group = new SheetGroup(box);
  auto* heading = new QWidget(group);
  auto* headingLayout = new QVBoxLayout(heading);
  headingLayout->setContentsMargins(mac::kAdaptiveHeadingPaddingX, mac::kAdaptiveHeadingPaddingY,
                                    mac::kAdaptiveHeadingPaddingX, mac::kAdaptiveHeadingPaddingY);
  headingLayout->setSpacing(mac::kAdaptiveHeadingGap);
  auto* titleLabel = new MacLabel(title, MacTextStyle::Body, heading);
  titleLabel->setObjectName(QStringLiteral("actions-title"));
  titleLabel->setFont(MacText::font(mac::kAdaptiveHeadingSize, QFont::DemiBold));
  titleLabel->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  titleLabel->setColorRole([](const MacColors& colors) { return colors.secondaryLabel(); });
  headingLayout->addWidget(titleLabel);
  if (!message.isEmpty()) {
    auto* messageLabel = new MacLabel(message, MacTextStyle::Body, heading);
    messageLabel->setObjectName(QStringLiteral("actions-message"));
    messageLabel->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    messageLabel->setColorRole([](const MacColors& colors) { return colors.secondaryLabel(); });
    headingLayout->addWidget(messageLabel);
  }
  group->layout()->addWidget(heading);
  for (const ActionChoice& choice : choices) {
    auto* button = new SheetChoice(choice.label, choice.destructive, false, group);
    button->setObjectName(QStringLiteral("action-") + choice.key);
    const QString key = choice.key;
    QObject::connect(button, &QAbstractButton::clicked, sheet,
                     [sheet, key] { sheet->finish(key); });
    group->layout()->addWidget(button);
  }
  layout->addWidget(group);
  auto* cancelGroup = new SheetGroup(box);
  auto* cancel = new SheetChoice(l_().pick("Cancel", "Отмена"), false, true, cancelGroup);
  cancel->setObjectName(QStringLiteral("action-cancel"));
  QObject::connect(cancel, &QAbstractButton::clicked, sheet,
                   [sheet] { sheet->finish(std::nullopt); });
  cancelGroup->layout()->addWidget(cancel);
  layout->addWidget(cancelGroup);
  sheet->place();
  sheet->show();
  sheet->raise();
  sheet->setFocus(Qt::OtherFocusReason);
}

void AdaptiveUi::form(const QString& title, const QList<FormField>& fields,
                      const QString& confirmLabel,
                      std::function<void(std::optional<QStringList>)> done) const {
  if (!host_) {
    done(std::nullopt);
    return;
  }
  auto* content = new QWidget;
  auto* layout = new QVBoxLayout(content);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  QList<QPointer<MacTextField>> edits;
  for (int i = 0; i < fields.size(); ++i) {
    auto* edit = new MacTextField(fields[i].label, content);
    edit->setObjectName(QStringLiteral("form-field-%1").arg(i));
    edit->setText(fields[i].initial.value_or(QString()));
    edit->setObscured(fields[i].hidden);
    layout->addSpacing(mac::kAdaptiveFormGap);
    layout->addWidget(edit);
    edits << edit;
  }
  MacAlert* alert =
      showMacAlert(host_, nullptr, title, QString(), content,
                   {MacAlertButton(confirmLabel, true, true, false, QStringLiteral("form-confirm")),
                    MacAlertButton(l_().pick("Cancel", "Отмена"), false, false, false,
                                   QStringLiteral("form-cancel"))},
                   [edits, done = std::move(done)](const QVariant& confirmed) {
                     if (!confirmed.toBool()) {
                       done(std::nullopt);
                       return;
                     }
                     QStringList texts;
                     for (const auto& edit : edits)
                       texts << (edit ? edit->text().trimmed() : QString());
                     done(texts);
                   });
  alert->setObjectName(QStringLiteral("adaptive-form"));
  if (!edits.isEmpty()) edits.first()->editor()->setFocus(Qt::OtherFocusReason);
}

void AdaptiveUi::copy(const QString& text, const QString& confirmation,
                      std::function<void(Result<Done>)> done) const {
  auto* data = new QMimeData;
  data->setText(text);
  put(data, text, confirmation, std::move(done));
}

void AdaptiveUi::copySecret(const QString& text, const QString& confirmation,
                            std::function<void(Result<Done>)> done) const {
  auto* data = new QMimeData;
  data->setText(text);
  // The hint KDE's clipboard and the managers that follow it honour: not kept in the history.
  data->setData(QStringLiteral("x-kde-passwordManagerHint"), QByteArrayLiteral("secret"));
  put(data, text, confirmation, std::move(done));
}

void AdaptiveUi::put(QMimeData* data, const QString& text, const QString& confirmation,
                     std::function<void(Result<Done>)> done) const {
  QClipboard* clipboard = QGuiApplication::clipboard();
  clipboard->setMimeData(data);
  if (clipboard->text() != text) {
    if (done)
      done(Failure::of(Failure::Kind::Other,
                       l_().pick("The clipboard is unavailable", "Буфер обмена недоступен")));
    return;
  }
  say(confirmation, [done = std::move(done)] {
    if (done) done(Done{});
  });
}

void AdaptiveUi::push(QWidget* page, std::function<void(std::optional<QVariant>)> done) const {
  AdaptiveNavigator* navigator = AdaptiveNavigator::of(host_);
  if (!navigator) {
    delete page;
    if (done) done(std::nullopt);
    return;
  }
  navigator->push(page, std::move(done));
}

}  // namespace app

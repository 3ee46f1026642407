/*
 * Draws and drives the clickable controls on top of QAbstractButton. Qt's clicked signal runs a
 * stored action, looked up at the moment of the click, so a setter can swap it without
 * reconnecting. The segmented control and the switch do not change their own value: they hand the
 * requested one to the action and repaint when setValue is called. In the push button the state
 * picks a target fill, and an animation progress decides how much of it is painted. Size hints and
 * painting share their constants, so the two have to change together.
 */
#include "ui/macos/widgets_buttons.h"

#include <QEnterEvent>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>

namespace app {

namespace {

mac::ButtonMetrics metricsOf(MacButtonSize size) {
  switch (size) {
    case MacButtonSize::Small:
      return mac::kButtonSmall;
    case MacButtonSize::Regular:
      return mac::kButtonRegular;
    case MacButtonSize::Large:
      return mac::kButtonLarge;
  }
  // Only a value from outside the enum gets here. With no default case in the switch, the compiler
  // can warn about a size that was added but not handled.
  return mac::kButtonRegular;
}

}  // namespace

MacButton::MacButton(const QString& label, MacButtonKind kind, MacButtonSize size,
                     std::function<void()> action, QWidget* parent)
    : QAbstractButton(parent), action_(std::move(action)), kind_(kind), size_(size) {
  setText(label);
  setFocusPolicy(Qt::TabFocus);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  connect(this, &QAbstractButton::clicked, this, [this] {
    // The check is needed although hitButton refuses the mouse: the keyboard and click() reach
    // clicked() without asking it, and calling an empty std::function throws.
    if (action_) action_();
  });
  connect(this, &QAbstractButton::pressed, this, &MacButton::animateFill);
  connect(this, &QAbstractButton::released, this, &MacButton::animateFill);
}

// Fill changes run from the fill shown to the fill of the new state.
void MacButton::animateFill() {
  const QColor shown = shownFill();
  // With animations off or the button hidden, a progress of 1 makes shownFill return the target at
  // once.
  if (!macAnimations() || !isVisible()) {
    fillProgress_ = 1;
    update();
    return;
  }
  fillFrom_ = shown;
  // Made on the first animated change and reused after that. As a child of the button it is
  // deleted together with it.
  if (!fillAnimation_) {
    fillAnimation_ = new QVariantAnimation(this);
    fillAnimation_->setDuration(mac::kButtonFillMs);
    fillAnimation_->setStartValue(0.0);
    fillAnimation_->setEndValue(1.0);
    connect(fillAnimation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
      fillProgress_ = v.toReal();
      update();
    });
  }
  // start() does nothing on a running animation, so without stop() a second change would not begin
  // again from 0.
  fillAnimation_->stop();
  fillProgress_ = 0;
  fillAnimation_->start();
}

// The target is worked out on each call rather than stored, so a new kind or appearance shows at
// the next paint, even during a run. At progress 1 fillFrom_ is not read; it is an invalid colour
// until the first animation.
QColor MacButton::shownFill() const {
  const QColor target = currentFill();
  if (fillProgress_ >= 1) return target;
  return macMix(fillFrom_, target, fillProgress_);
}

// Actions are functions: only gaining or losing one changes the look.
void MacButton::setAction(std::function<void()> action) {
  // Two std::function objects cannot be compared, so only their presence is. A caller may pass a
  // fresh lambda on every update without starting an animation.
  const bool had = bool(action_);
  action_ = std::move(action);
  if (had != bool(action_)) animateFill();
}

bool MacButton::active() const {
  return isEnabled() && action_;
}

void MacButton::setKind(MacButtonKind kind) {
  if (kind_ == kind) return;
  kind_ = kind;
  update();
}

void MacButton::setGlyph(MacGlyph glyph) {
  if (glyph_ == glyph) return;
  glyph_ = glyph;
  updateGeometry();
  update();
}

// Measured in the weight that paintEvent uses. If the text took 41.3, the glyph 14, the gap 5 and
// the padding 12, the width would be ceil(60.3) + 24 = 85.
QSize MacButton::sizeHint() const {
  const mac::ButtonMetrics m = metricsOf(size_);
  const QFont font =
      MacText::font(m.label, kind_ == MacButtonKind::Primary ? QFont::Medium : QFont::Normal);
  qreal width = QFontMetricsF(font).horizontalAdvance(text());
  if (glyph_ != MacGlyph::None) width += m.glyph + glyphGap();
  return {int(std::ceil(width)) + 2 * m.padding, m.height};
}

qreal MacButton::glyphGap() const {
  return text().isEmpty() ? 0 : mac::kButtonGlyphGap;
}

// An inactive button keeps its plain fill, whatever the pointer does. Press is tested before hover
// because a pressed button normally has the pointer on it too, and hover would otherwise win.
QColor MacButton::currentFill() const {
  const MacColors colors = MacColors::of(this);
  QColor fill = kind_ == MacButtonKind::Primary ? colors.accent : colors.controlFill();
  if (!active()) return fill;
  if (isDown()) return macMix(fill, Qt::black, mac::kButtonPressedMix);
  if (hovered_) return macMix(fill, colors.dark ? Qt::white : Qt::black, mac::kButtonHoverMix);
  return fill;
}

void MacButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const MacColors colors = MacColors::of(this);
  const mac::ButtonMetrics m = metricsOf(size_);
  // Set before anything is drawn, so it dims shadow, fill, glyph and text alike.
  if (!active()) painter.setOpacity(mac::kDisabledOpacity);
  // Half a pixel in at the sides and top, since a pen straddles its path and its outer half would
  // be cut at the widget's edge; the bottom gives up a whole pixel. A height of 28 leaves 26.5,
  // and half of that, 13.25, rounds the ends fully.
  const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -1);
  const qreal radius = box.height() / 2;
  QPainterPath shape;
  shape.addRoundedRect(box, radius, radius);
  const bool primary = kind_ == MacButtonKind::Primary;
  if (!primary) paintMacLightShadow(painter, shape, colors);
  painter.fillPath(shape, shownFill());
  if (!primary) {
    painter.setPen(QPen(colors.hairline(), mac::kHairlineWidth));
    painter.drawPath(shape);
  }
  const QColor ink = primary ? QColor(Qt::white) : colors.label();
  const QFont font = MacText::font(m.label, primary ? QFont::Medium : QFont::Normal);
  const QFontMetricsF metrics(font);
  qreal contentWidth = metrics.horizontalAdvance(text());
  if (glyph_ != MacGlyph::None) contentWidth += m.glyph + glyphGap();
  // When the button is too narrow, the cap makes the content start at the left padding and the
  // text below is elided.
  contentWidth = std::min(contentWidth, box.width() - 2 * m.padding);
  qreal x = box.center().x() - contentWidth / 2;
  if (glyph_ != MacGlyph::None) {
    paintMacGlyph(painter, glyph_, QRectF(x, box.center().y() - m.glyph / 2.0, m.glyph, m.glyph),
                  ink);
    x += m.glyph + glyphGap();
  }
  painter.setFont(font);
  painter.setPen(ink);
  // The box is one pixel narrower than the widget, which the + 1 makes up for. With a text of 50
  // and a padding of 12 the hint is 74, the box 73 wide and x 12.5, so the text gets 73.5 - 12 -
  // 12.5 + 1 = 50. The further 1 for elidedText keeps rounding from cutting a text that fits.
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

// Refusing the hit keeps a button without an action from going down under the mouse. The enabled
// state needs no test here, as Qt gives a disabled widget no mouse presses.
bool MacButton::hitButton(const QPoint& pos) const {
  return action_ && QAbstractButton::hitButton(pos);
}

void MacButton::changeEvent(QEvent* event) {
  if (event->type() == QEvent::EnabledChange) {
    // The hover is forgotten on disabling, so a button enabled again does not light up for a
    // pointer that may have left.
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
  // A glyph has no text to read out, so the label serves as accessible name and tooltip;
  // setAccessibleLabel keeps the two equal.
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

// No repaint is needed: this button looks the same with and without an action.
void MacIconButton::setAction(std::function<void()> action) {
  action_ = std::move(action);
}

void MacIconButton::setBadgeCount(int count) {
  if (badge_ == count) return;
  badge_ = count;
  update();
}

// Negative counts give an empty text just as zero does, and paintEvent draws no badge for an empty
// text.
QString MacIconButton::badgeText() const {
  if (badge_ <= 0) return {};
  return badge_ >= 100 ? QStringLiteral("99+") : QString::number(badge_);
}

// The badge overlaps the top right corner: the widget keeps room for it.
QSize MacIconButton::sizeHint() const {
  return {mac::kIconButtonWidth + mac::kBadgeOverlap, mac::kIconButtonHeight + mac::kBadgeOverlap};
}

// The button's box, below the badge's room.
QRect MacIconButton::buttonBox() {
  return QRect(0, mac::kBadgeOverlap, mac::kIconButtonWidth, mac::kIconButtonHeight);
}

void MacIconButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const MacColors colors = MacColors::of(this);
  const QRectF box = QRectF(buttonBox()).adjusted(0.5, 0.5, -0.5, -0.5);
  QPainterPath shape;
  shape.addRoundedRect(box, mac::kIconButtonRadius, mac::kIconButtonRadius);
  painter.fillPath(shape, hovered_ ? colors.hoverTint() : colors.controlFill());
  painter.setPen(QPen(colors.hairline(), mac::kHairlineWidth));
  painter.drawPath(shape);
  const qreal glyph = mac::kIconButtonGlyph;
  paintMacGlyph(painter, glyph_,
                QRectF(box.center().x() - glyph / 2, box.center().y() - glyph / 2, glyph, glyph),
                colors.label());
  const QString badge = badgeText();
  if (badge.isEmpty()) return;
  const QFont font = MacText::font(mac::kBadgeTextSize, QFont::DemiBold);
  const qreal width = std::max(
      mac::kBadgeMinWidth, QFontMetricsF(font).horizontalAdvance(badge) + 2 * mac::kBadgePadding);
  // The pill is anchored at its right edge, so a longer count grows to the left over the button.
  // With a button width of 36 the box ends at 35.5 and the pill at 35.5 + kBadgeOverlap, just
  // inside the widget's 36 + kBadgeOverlap.
  const QRectF pill(box.right() + mac::kBadgeOverlap - width, box.top() - mac::kBadgeOverlap, width,
                    mac::kBadgeHeight);
  QPainterPath pillShape;
  pillShape.addRoundedRect(pill, mac::kBadgeRadius, mac::kBadgeRadius);
  painter.fillPath(pillShape, colors.danger());
  painter.setFont(font);
  painter.setPen(Qt::white);
  painter.drawText(pill, Qt::AlignCenter, badge);
}

// The badge's corner is no part of the button.
bool MacIconButton::hitButton(const QPoint& pos) const {
  // A press in the badge's corner is refused here; Qt then ignores the event, and it goes on to
  // the parent widget.
  return buttonBox().contains(pos);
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
  // Rounded up, because a hint cut to whole pixels could be narrower than the text, which
  // paintEvent draws without eliding.
  const QFontMetricsF metrics(MacText::font(mac::kLinkTextSize));
  return {int(std::ceil(metrics.horizontalAdvance(text()))) + 2 * mac::kLinkPaddingX,
          int(std::ceil(metrics.height())) + 2 * mac::kLinkPaddingY};
}

void MacLinkButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setFont(MacText::font(mac::kLinkTextSize));
  painter.setPen(MacColors::of(this).accent);
  painter.drawText(rect().adjusted(mac::kLinkPaddingX, mac::kLinkPaddingY, -mac::kLinkPaddingX,
                                   -mac::kLinkPaddingY),
                   Qt::AlignLeft | Qt::AlignVCenter, text());
}

// ---------------------------------------------------------------------------------------------
// Segmented control

class MacSegmented::Segment : public QAbstractButton {
 public:
  Segment(MacSegmented* owner, const MacSegment& segment)
      : QAbstractButton(owner), segment_(segment), owner_(owner) {
    setObjectName(QStringLiteral("seg-") + segment.value);
    setText(segment.label);
    setAccessibleName(segment.label);
    setFocusPolicy(Qt::TabFocus);
    // Checked mirrors the selection, so assistive technologies read it.
    setCheckable(true);
    // setChecked emits toggled() but not clicked(), so mirroring the selection never runs the
    // action.
    setChecked(selected());
    connect(this, &QAbstractButton::clicked, this, [this] {
      // Qt has already flipped the checked flag when clicked() arrives, and this puts it back.
      // With "a" selected, a click on "b" checks b, this line unchecks it, and setValue("b")
      // checks it again. It stands before the action, so a setValue called from there has the last
      // word.
      setChecked(selected());
      if (owner_->action_) owner_->action_(segment_.value);
    });
  }
  bool selected() const { return owner_->value_ == segment_.value; }
  QSize sizeHint() const override {
    const int height = mac::kSegmentedHeight - 2 * mac::kSegmentedPadding;
    if (segment_.glyph != MacGlyph::None)
      return {int(mac::kSegmentGlyph) + 2 * mac::kSegmentGlyphPadding, height};
    // Measured in the selected weight, so the selection moves no segment.
    const QFont font = MacText::font(mac::kSegmentLabelSize, QFont::Medium);
    return {int(std::ceil(QFontMetricsF(font).horizontalAdvance(segment_.label))) +
                2 * mac::kSegmentLabelPadding,
            height};
  }
  // A copy, so it does not depend on the owner's list, which setSegments replaces before the old
  // segments are deleted.
  MacSegment segment_;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const MacColors colors = MacColors::of(this);
    if (selected()) {
      QPainterPath shape;
      shape.addRoundedRect(QRectF(rect()), mac::kSegmentRadius, mac::kSegmentRadius);
      if (!colors.dark) paintMacShadow(painter, shape, mac::kSegmentShadow);
      painter.fillPath(shape, colors.controlFill());
    }
    if (segment_.glyph != MacGlyph::None) {
      const qreal glyph = mac::kSegmentGlyph;
      paintMacGlyph(painter, segment_.glyph,
                    QRectF(width() / 2.0 - glyph / 2, height() / 2.0 - glyph / 2, glyph, glyph),
                    colors.label());
      // The label of a glyph segment is not drawn, but it remains the accessible name.
      return;
    }
    painter.setFont(
        MacText::font(mac::kSegmentLabelSize, selected() ? QFont::Medium : QFont::Normal));
    painter.setPen(colors.label());
    painter.drawText(rect(), Qt::AlignCenter, segment_.label);
  }

 private:
  MacSegmented* owner_;
};

MacSegmented::MacSegmented(QWidget* parent) : QWidget(parent) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(mac::kSegmentedPadding, mac::kSegmentedPadding, mac::kSegmentedPadding,
                             mac::kSegmentedPadding);
  // sizeHint adds up the padding and the segments alone, so any spacing set here would have to be
  // counted there too.
  layout->setSpacing(0);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

MacSegmented::MacSegmented(const QList<MacSegment>& segments, const QString& value,
                           std::function<void(const QString&)> action, QWidget* parent)
    : MacSegmented(parent) {
  // The value comes before setSegments, since a new segment compares itself with value_ in its
  // constructor.
  value_ = value;
  action_ = std::move(action);
  setSegments(segments);
}

void MacSegmented::setSegments(const QList<MacSegment>& segments) {
  // The sizes are compared first because the loop indexes both lists. An equal list keeps its
  // widgets, and with them the keyboard focus; a single changed label rebuilds them all.
  bool same = segments.size() == segments_.size();
  for (int i = 0; same && i < segments.size(); ++i)
    same = segments[i].value == segments_[i].value && segments[i].label == segments_[i].label &&
           segments[i].glyph == segments_[i].glyph;
  if (same && !widgets_.isEmpty()) return;
  segments_ = segments;
  rebuild();
}

void MacSegmented::rebuild() {
  // Deleting a child widget also takes it out of the layout. qDeleteAll leaves the dead pointers
  // in the list, hence the clear().
  qDeleteAll(widgets_);
  widgets_.clear();
  for (const MacSegment& segment : segments_) {
    auto* widget = new Segment(this, segment);
    layout()->addWidget(widget);
    widgets_ << widget;
  }
  updateGeometry();
}

void MacSegmented::setValue(const QString& value) {
  if (value_ == value) return;
  // Stored before the loop, because selected() compares with it. A value that no segment has
  // leaves all of them unchecked.
  value_ = value;
  for (Segment* widget : widgets_) {
    widget->setChecked(widget->selected());
    widget->update();
  }
}

void MacSegmented::setAction(std::function<void(const QString&)> action) {
  action_ = std::move(action);
}

// Of two segments with equal values the first is found. The pointer is good until the next
// rebuild, which deletes the segments.
QWidget* MacSegmented::segmentWidget(const QString& value) const {
  for (Segment* widget : widgets_)
    if (widget->segment_.value == value) return widget;
  return nullptr;
}

QSize MacSegmented::sizeHint() const {
  int width = 2 * mac::kSegmentedPadding;
  for (Segment* widget : widgets_) width += widget->sizeHint().width();
  return {width, mac::kSegmentedHeight};
}

// Only the track is painted here. Qt draws children after their parent, so the selected segment
// lands on top and the others let the track show through.
void MacSegmented::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath shape;
  shape.addRoundedRect(QRectF(rect()), mac::kSegmentedRadius, mac::kSegmentedRadius);
  painter.fillPath(shape, MacColors::of(this).segmentTrack());
}

// ---------------------------------------------------------------------------------------------
// Switch

MacSwitch::MacSwitch(bool value, std::function<void(bool)> action, QWidget* parent)
    : QAbstractButton(parent), value_(value), action_(std::move(action)) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setFocusPolicy(Qt::TabFocus);
  connect(this, &QAbstractButton::clicked, this, [this] {
    // The switch is not checkable, so value_ is the one record of its state: an off switch passes
    // true and still draws as off until setValue(true).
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
  if (!active()) painter.setOpacity(mac::kDisabledOpacity);
  const QRectF track =
      QRectF(0, 0, mac::kSwitchWidth, mac::kSwitchHeight).adjusted(0.5, 0.5, -0.5, -0.5);
  QPainterPath shape;
  shape.addRoundedRect(track, track.height() / 2, track.height() / 2);
  painter.fillPath(shape, value_ ? colors.accent : colors.tone(mac::kSwitchTrackOff));
  if (!value_) {
    painter.setPen(QPen(colors.hairline(), mac::kHairlineWidth));
    painter.drawPath(shape);
  }
  const qreal inset = mac::kSwitchKnobInset;
  const qreal knob = track.height() - 2 * inset;
  // At 38 × 22 the track runs from 0.5 to 37.5 and is 21 high. Off, the knob starts at 0.5 +
  // inset; on, at 37.5 - inset - (21 - 2 * inset) = 16.5 + inset. It travels 16 whatever the
  // inset.
  const qreal x = value_ ? track.right() - inset - knob : track.left() + inset;
  const QRectF knobBox(x, track.top() + inset, knob, knob);
  // Without this the knob would get an outline: from the hairline pen when off, from the painter's
  // default pen when on.
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor::fromRgba(mac::kSwitchKnobShadow.color));
  painter.drawEllipse(knobBox.translated(0, mac::kSwitchKnobShadow.offset));
  painter.setBrush(Qt::white);
  painter.drawEllipse(knobBox);
}

}  // namespace app

/*
 * Wraps a Qt editor in a field that paints its own box, glyph and focus outline. One child editor
 * exists at a time, a QLineEdit for a single line or a QPlainTextEdit for fixed or growing lines,
 * and rebuildEditor swaps them when the settings ask for the other kind. The settings are kept in
 * the field, so a new editor can be given them again. Text changes and submits come from the
 * editor, go to the stored callback first and then out as a signal. restyle sets the editor's
 * colours and position, and has to run after anything that changes the appearance, the glyph, the
 * width or the number of lines.
 */
#include "ui/macos/widgets_fields.h"

#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextLayout>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>

namespace app {

MacTextField::MacTextField(const QString& placeholder, QWidget* parent)
    : QWidget(parent), placeholder_(placeholder) {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setFocusPolicy(Qt::StrongFocus);
  setAttribute(Qt::WA_InputMethodEnabled);
  // From here on one of line_ and area_ is set, which text() and setText() rely on: they use area_
  // unchecked when there is no line_.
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
  // Setting an equal text would still move the cursor in the editor. The test also lets a change
  // callback write the same text back without causing another round.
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
  // Several lines have no echo mode. The flag is still kept, and rebuildEditor applies it when a
  // line editor is made.
  if (line_) line_->setEchoMode(obscured ? QLineEdit::Password : QLineEdit::Normal);
}

void MacTextField::setAutofocus(bool autofocus) {
  autofocus_ = autofocus;
}

void MacTextField::setGlyph(MacGlyph glyph) {
  if (glyph_ == glyph) return;
  glyph_ = glyph;
  restyle();
  update();
}

void MacTextField::setOnSubmit(std::function<void(const QString&)> submit) {
  submit_ = std::move(submit);
}

void MacTextField::setOnChanged(std::function<void(const QString&)> changed) {
  changed_ = std::move(changed);
}

void MacTextField::setFieldWidth(std::optional<int> width) {
  width_ = width;
  if (width) {
    // The given width is that of the visible box; the room for the focus outline is added on both
    // sides. A width of 200 with a ring of 3 would fix the widget at 206.
    setFixedWidth(*width + 2 * mac::kFieldRing);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  } else {
    // setFixedWidth has set both the minimum and the maximum, so both must be released before the
    // field can stretch again.
    setMinimumWidth(0);
    setMaximumWidth(QWIDGETSIZE_MAX);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  }
  updateGeometry();
}

void MacTextField::setLines(int lines) {
  lines = std::max(1, lines);
  if (lines_ == lines) return;
  // Read before the rebuild, which deletes the editor holding the text. Putting a non-empty text
  // into the new editor counts as a change, so the changed callback runs for it.
  const QString kept = text();
  lines_ = lines;
  rebuildEditor();
  setText(kept);
}

void MacTextField::setGrowing(int maxLines) {
  maxLines = std::max(0, maxLines);
  if (growMax_ == maxLines) return;
  const QString kept = text();
  // Only a change between the two kinds of editor needs a new one. With one line, going from 0 to
  // 5 rebuilds, from 5 to 8 just refits, and back to 0 rebuilds again.
  const bool rebuild = (growMax_ > 0 || lines_ > 1) != (maxLines > 0 || lines_ > 1);
  growMax_ = maxLines;
  if (rebuild) {
    rebuildEditor();
    setText(kept);
  }
  fitLines();
}

// Sets the height of a growing field from its wrapped text. With a cap of 5 and paragraphs that
// wrap to 2, 1 and 4 lines, the count goes 2, 3 and then stops at 5 inside the third paragraph.
void MacTextField::fitLines() {
  if (growMax_ <= 0 || !area_) return;
  const int width = area_->viewport()->width();
  const QFont font = area_->font();
  int count = 0;
  // Laid out here rather than read from the editor, which lays out only the blocks it shows;
  // counting stops at the cap, so a long text costs no more than the lines shown.
  for (QTextBlock block = area_->document()->begin(); block.isValid() && count < growMax_;
       block = block.next()) {
    QTextLayout layout(block.text(), font);
    QTextOption option = area_->document()->defaultTextOption();
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    int lines = 0;
    for (QTextLine line = layout.createLine(); line.isValid() && count + lines < growMax_;
         line = layout.createLine()) {
      // A field not laid out yet can have no width, so at least one pixel is passed on.
      line.setLineWidth(std::max(1, width));
      ++lines;
    }
    layout.endLayout();
    count += std::max(1, lines);
  }
  const int shown = std::clamp(count, 1, growMax_);
  // This return ends the loop in which a new height resizes the field and resizeEvent calls
  // fitLines again: at the same width the count is the same.
  if (shown == shownLines_) return;
  shownLines_ = shown;
  restyle();
  updateGeometry();
}

void MacTextField::setClearButton(bool on) {
  clearButton_ = on;
  // The wish is stored, but the button shows only with the focus; eventFilter turns it on and off
  // as the focus moves.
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

void MacTextField::rebuildEditor() {
  // The old editor's last focus change comes while it is half destroyed: the filter lets go first.
  if (QWidget* old = editor()) {
    old->removeEventFilter(this);
    line_ = nullptr;
    area_ = nullptr;
    delete old;
  }
  QWidget* editor = nullptr;
  // setGrowing decides about a rebuild by the same condition, so the two have to be changed
  // together.
  if (lines_ == 1 && growMax_ == 0) {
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
      // A copy, because the submit callback may clear the field and the signal must still carry
      // the text that was submitted.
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
    area_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    area_->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    // Without a margin the text is as wide as the viewport, which is the width fitLines wraps at,
    // and its height is a plain multiple of the line height.
    area_->document()->setDocumentMargin(0);
    connect(area_, &QPlainTextEdit::textChanged, this, [this] {
      // The fit comes first, so the callback and the signal find the field at its new height.
      fitLines();
      const QString text = area_->toPlainText();
      if (changed_) changed_(text);
      Q_EMIT textChanged(text);
    });
    editor = area_;
  }
  editor->installEventFilter(this);
  // The platform's own focus ring is turned off, as the field draws one itself with fadeRing.
  editor->setAttribute(Qt::WA_MacShowFocusRect, false);
  // A child made after its parent was shown stays hidden until shown itself.
  editor->show();
  // Focus given to the field goes on to the editor. The proxy belongs to one editor, so it is set
  // again for each new one.
  setFocusProxy(editor);
  restyle();
  updateGeometry();
}

void MacTextField::restyle() {
  QWidget* editor = this->editor();
  if (!editor) return;
  const MacColors colors = MacColors::of(this);
  // Kept so that paintEvent can tell when the editor's colours are out of date.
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
            .arg(css(colors.label()),
                 css(macMix(colors.accent, Qt::transparent, mac::kFieldSelectionMix)));
    // Setting a style sheet makes Qt polish the editor anew, so an unchanged sheet is not set
    // again.
    if (line_->styleSheet() != sheet) line_->setStyleSheet(sheet);
  }
  QPalette palette = editor->palette();
  palette.setColor(QPalette::Base, Qt::transparent);
  palette.setColor(QPalette::Window, Qt::transparent);
  palette.setColor(QPalette::Text, colors.label());
  palette.setColor(QPalette::PlaceholderText, colors.tertiaryLabel());
  palette.setColor(QPalette::Highlight,
                   macMix(colors.accent, Qt::transparent, mac::kFieldSelectionMix));
  palette.setColor(QPalette::HighlightedText, colors.label());
  editor->setPalette(palette);
  editor->setFont(MacText::font(MacTextStyle::Body));
  editor->setAutoFillBackground(false);
  const int left =
      mac::kFieldRing + (glyph_ == MacGlyph::None
                             ? mac::kFieldPaddingX
                             : mac::kFieldGlyphLeft + mac::kFieldGlyph + mac::kFieldGlyphGap);
  const int editorHeight = shownLines() * MacText::bodyLineHeight();
  // The editor has to start and end where sizeHint leaves room for it: ring and padding above, the
  // same below. The width is held at 0 or more for a field narrower than its own paddings.
  editor->setGeometry(left, mac::kFieldRing + mac::kFieldPaddingY,
                      std::max(0, width() - left - mac::kFieldPaddingX - mac::kFieldRing),
                      editorHeight);
}

QSize MacTextField::sizeHint() const {
  return {width_.value_or(mac::kFieldDefaultWidth) + 2 * mac::kFieldRing,
          shownLines() * MacText::bodyLineHeight() + 2 * mac::kFieldPaddingY + 2 * mac::kFieldRing};
}

// A width set with setFieldWidth is the minimum as well; without one the field may shrink from the
// default to kFieldMinWidth.
QSize MacTextField::minimumSizeHint() const {
  return {width_.value_or(mac::kFieldMinWidth) + 2 * mac::kFieldRing, sizeHint().height()};
}

void MacTextField::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const MacColors colors = MacColors::of(this);
  // The editor keeps colours of its own: a new appearance or accent reaches it here, before it
  // paints, whatever event brought the change.
  if (colors.dark != styledDark_ || colors.accent.rgba() != styledAccent_) restyle();
  const qreal inset = mac::kFieldRing + 0.5;
  const QRectF box = QRectF(rect()).adjusted(inset, inset, -inset, -inset);
  const bool focused = fieldFocused();
  if (ring_ > 0) {
    // The outline stands around the field, outside its box.
    const qreal spread = mac::kFieldRing;
    QPainterPath ring;
    ring.addRoundedRect(box.adjusted(-spread, -spread, spread, spread), mac::kFieldRingRadius,
                        mac::kFieldRingRadius);
    QColor outline = colors.accent;
    // ring_ runs from 0 to 1 and scales the full opacity, so halfway through a fade the outline
    // has half of it.
    outline.setAlphaF(float(mac::kFieldRingOpacity * ring_));
    painter.fillPath(ring, outline);
  }
  QPainterPath shape;
  shape.addRoundedRect(box, mac::kFieldRadius, mac::kFieldRadius);
  painter.fillPath(shape, colors.fieldFill());
  QColor border = colors.hairline();
  if (focused) {
    border = colors.accent;
    border.setAlphaF(float(mac::kFieldFocusBorderOpacity));
  }
  painter.setPen(QPen(border, mac::kHairlineWidth));
  painter.drawPath(shape);
  if (glyph_ != MacGlyph::None) {
    const qreal glyph = mac::kFieldGlyph;
    // Several lines: the glyph stands beside the first one.
    const qreal top =
        shownLines() == 1 ? box.center().y() - glyph / 2 : box.top() + mac::kFieldPaddingY + 2;
    paintMacGlyph(painter, glyph_, QRectF(box.left() + mac::kFieldGlyphLeft, top, glyph, glyph),
                  colors.secondaryLabel());
  }
}

void MacTextField::resizeEvent(QResizeEvent* event) {
  // restyle gives the editor its new width, and fitLines then wraps at that width; the other way
  // round it would count with the old one.
  restyle();
  fitLines();
  QWidget::resizeEvent(event);
}

bool MacTextField::eventFilter(QObject* watched, QEvent* event) {
  if (watched == area_ && submit_ && event->type() == QEvent::KeyPress) {
    const auto* key = static_cast<QKeyEvent*>(event);
    const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
    // Enter submits and is swallowed, so no line break is added. With Shift, or without a submit
    // callback, it goes through to the editor and breaks the line.
    if (enter && !(key->modifiers() & Qt::ShiftModifier)) {
      const QString text = area_->toPlainText();
      submit_(text);
      Q_EMIT submitted(text);
      return true;
    }
  }
  if (watched == editor()) {
    if (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut) {
      const bool in = event->type() == QEvent::FocusIn;
      // The clear button shows only while the field is being edited.
      if (line_) line_->setClearButtonEnabled(clearButton_ && in);
      // The focus events are only watched here: they are passed on below, and the editor still
      // handles them.
      fadeRing(in);
    }
  }
  return QWidget::eventFilter(watched, event);
}

// The focus outline fades in and out.
void MacTextField::fadeRing(bool in) {
  const qreal target = in ? 1 : 0;
  if (!macAnimations() || !isVisible()) {
    ring_ = target;
    update();
    return;
  }
  if (!ringAnimation_) {
    ringAnimation_ = new QVariantAnimation(this);
    ringAnimation_->setDuration(mac::kFieldRingMs);
    connect(ringAnimation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
      ring_ = v.toReal();
      update();
    });
  }
  ringAnimation_->stop();
  // Starts from the strength shown now, so losing the focus at 0.4 fades from 0.4 to 0 without a
  // jump.
  ringAnimation_->setStartValue(ring_);
  ringAnimation_->setEndValue(target);
  ringAnimation_->start();
}

void MacTextField::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (autofocus_ && !autofocused_) {
    // Set once and not cleared, so a field hidden and shown again does not take the focus back.
    autofocused_ = true;
    editor()->setFocus(Qt::OtherFocusReason);
  }
}

void MacTextField::mousePressEvent(QMouseEvent* event) {
  // Clicks on the glyph, the padding or the ring miss the editor and arrive here, so they are
  // turned into focus for it.
  editor()->setFocus(Qt::MouseFocusReason);
  QWidget::mousePressEvent(event);
}

void MacTextField::changeEvent(QEvent* event) {
  if (event->type() == QEvent::StyleChange || event->type() == QEvent::PaletteChange) restyle();
  QWidget::changeEvent(event);
}

}  // namespace app

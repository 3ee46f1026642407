/*
 * Wraps a frameless line edit as a form row and reports its changes to one replaceable callback.
 * The constructor sets up the editor, its input hints and the signal connection; the other methods
 * then work on the editor or the callback, and no second copy of the text is kept. The callback
 * runs for typed changes and for those made through setText alike.
 */
#include "ui/adaptive_field.h"

#include <QHBoxLayout>
#include <QLineEdit>

#include "ui/adaptive_rows.h"
#include "ui/macos/widgets_style.h"

namespace app {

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
  // The hints only steer input methods. No validator is set, so the text of a Number field can
  // still hold letters.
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
  setMinimumHeight(mac::kRowMinHeight);
  connect(edit_, &QLineEdit::textChanged, this, [this](const QString& text) {
    if (onChanged_) onChanged_(text);
  });
}

QString AdaptiveField::text() const {
  return edit_->text();
}

void AdaptiveField::setText(const QString& text) {
  // Setting equal text again would still move the cursor to the end, so it is skipped; a callback
  // can thus write the same text back while the user types.
  if (edit_->text() != text) edit_->setText(text);
}

void AdaptiveField::setLabel(const QString& label) {
  edit_->setPlaceholderText(label);
}

void AdaptiveField::setOnChanged(std::function<void(const QString&)> onChanged) {
  // The connection reads this member at each change, so an empty function turns the reports off.
  onChanged_ = std::move(onChanged);
}

}  // namespace app

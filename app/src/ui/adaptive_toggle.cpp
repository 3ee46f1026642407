/*
 * Puts a title and a switch side by side in one row, and forwards title, value and callback
 * changes to those two children, which hold the state.
 */
#include "ui/adaptive_toggle.h"

#include <QHBoxLayout>

#include "ui/adaptive_rows.h"
#include "ui/macos/widgets_style.h"

namespace app {

AdaptiveToggle::AdaptiveToggle(const QString& key, std::function<void(bool)> onChanged,
                               const QString& title, bool value, QWidget* parent)
    : QWidget(parent) {
  setObjectName(key);
  auto* layout = new QHBoxLayout(this);
  // False stands for no subtitle, the flag AdaptiveTile works out from its own options.
  layout->setContentsMargins(rowPadding(*this, false));
  layout->setSpacing(mac::kAdaptiveTileGap);
  title_ = new MacLabel(title, MacTextStyle::Body, this);
  title_->setFont(MacText::font(mac::kAdaptiveTextSize));
  title_->setMaxLines(mac::kAdaptiveTitleLines);
  title_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  switch_ = new MacSwitch(value, std::move(onChanged), this);
  // A key of "mute" names the switch "mute-switch"; an empty key leaves it unnamed rather than
  // "-switch".
  switch_->setObjectName(key.isEmpty() ? QString() : key + QStringLiteral("-switch"));
  // The title takes the spare width, so the switch stays at the row's end.
  layout->addWidget(title_, 1);
  layout->addWidget(switch_, 0, Qt::AlignVCenter);
  setMinimumHeight(mac::kRowMinHeight);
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

}  // namespace app

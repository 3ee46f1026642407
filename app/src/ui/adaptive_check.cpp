#include "ui/adaptive_check.h"

#include <QHBoxLayout>

#include "ui/macos/widgets_style.h"

namespace app {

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

}  // namespace app

#pragma once

// The choice row of the adaptive layer.

#include <functional>

#include "ui/adaptive_tile.h"
#include "ui/macos/widgets_glyphs.h"

namespace app {

// A choice row: a check mark in the tint when selected, a blank 24 wide otherwise.
class AdaptiveCheck : public AdaptiveTile {
  Q_OBJECT
 public:
  AdaptiveCheck(const QString& title, bool selected, std::function<void()> onTap,
                const QString& key = {}, QWidget* parent = nullptr);
  void setSelected(bool selected);
  bool selected() const { return selected_; }
  void setTitle(const QString& title);

 private:
  MacGlyphView* mark_;
  bool selected_ = false;
};

}  // namespace app

#pragma once

// The switch row of the adaptive layer.

#include <QWidget>

#include <functional>

#include "ui/macos/widgets_buttons.h"
#include "ui/macos/widgets_text.h"

namespace app {

// A row with a title and a switch; only the switch reacts and reports the new value. The switch
// keeps the value the page sets.
class AdaptiveToggle : public QWidget {
  Q_OBJECT
 public:
  AdaptiveToggle(const QString& key, std::function<void(bool)> onChanged, const QString& title,
                 bool value, QWidget* parent = nullptr);
  void setTitle(const QString& title);
  void setValue(bool value);
  void setOnChanged(std::function<void(bool)> onChanged);
  MacSwitch* toggleSwitch() const { return switch_; }
  QString title() const;

 private:
  MacLabel* title_;
  MacSwitch* switch_;
};

}  // namespace app

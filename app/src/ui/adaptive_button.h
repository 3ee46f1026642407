#pragma once

// The full-width button of the adaptive layer.

#include <QAbstractButton>

#include <functional>

namespace app {

// A filled button over the whole width; without an action it is disabled and grey.
class AdaptiveButton : public QAbstractButton {
  Q_OBJECT
 public:
  AdaptiveButton(const QString& label, std::function<void()> action, const QString& key,
                 QWidget* parent = nullptr);
  void setAction(std::function<void()> action);
  bool active() const { return isEnabled() && bool(action_); }

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool hitButton(const QPoint& pos) const override;

 private:
  std::function<void()> action_;
};

}  // namespace app

#pragma once

// The action sheet of the adaptive layer: the overlay that holds the choices the layer puts in it.

#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

namespace app {

// The open action sheet over the window of a place (choices "action-<key>", "action-cancel").
class AdaptiveActionSheet : public QWidget {
  Q_OBJECT
 public:
  static AdaptiveActionSheet* openSheet(const QWidget* place);
  // Closes it with a key, or none.
  void finish(std::optional<QString> key);
  QWidget* box() const { return box_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  friend class AdaptiveUi;
  explicit AdaptiveActionSheet(QWidget* window);
  void place();
  QWidget* box_ = nullptr;
  std::function<void(std::optional<QString>)> done_;
  bool finished_ = false;
};

}  // namespace app

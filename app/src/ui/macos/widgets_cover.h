#pragma once

// The fixed branded cover screen.

#include <QWidget>

namespace app {

class ZoreruCover : public QWidget {
  Q_OBJECT
 public:
  explicit ZoreruCover(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// The second entry of the interface: the cover as the whole interface, in place of the
// application. Nothing of this system starts it.
QWidget* zoreruCover(QWidget* parent = nullptr);

}  // namespace app

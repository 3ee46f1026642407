#pragma once

// The list row of the adaptive layer.

#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

#include "ui/macos/widgets_text.h"

namespace app {

// What a list row shows besides its title. leading and trailing are widgets the row takes; the
// same pointer again keeps the widget.
struct TileOptions {
  QString subtitle{};  // empty: none
  std::optional<QString> value{};
  QWidget* leading = nullptr;
  QWidget* trailing = nullptr;
  bool chevron = false;
  bool accent = false;
  bool destructive = false;
  std::function<void()> onTap{};
  // A right click on the row: its menu.
  std::function<void()> onMenu{};
  QString key{};
};

// A row lays its parts out itself rather than through nested layouts: a list holds hundreds of
// rows, and each layout and container widget costs every row its making, showing and measuring.
class AdaptiveTile : public QWidget {
  Q_OBJECT
 public:
  explicit AdaptiveTile(const QString& title, const TileOptions& options = {},
                        QWidget* parent = nullptr);
  // Shows the title and options in place.
  void set(const QString& title, const TileOptions& options);
  QString title() const;
  QString subtitle() const;
  std::optional<QString> value() const;
  // The title's colour now: destructive red, else the tint for accent rows, else the label's.
  QColor titleColor() const;
  bool showsChevron() const;
  bool tappable() const { return bool(onTap_); }
  QWidget* leading() const { return leading_; }
  QWidget* trailing() const { return trailing_; }
  MacLabel* titleLabel() const { return title_; }
  MacLabel* subtitleLabel() const { return subtitle_; }
  // None until the row has shown a value.
  MacLabel* valueLabel() const { return value_; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  // Where each part goes in a row of the width, and the row's height.
  struct Placement {
    QRect leading, title, subtitle, value, trailing, chevron;
    int height = 0;
  };
  Placement arrange(int width) const;
  // The sizes of the parts beside the texts, the width they take with their spacing, and the
  // tallest of them.
  struct Parts {
    QSize leading, trailing, value;
    int width = 0;
    int tallest = 0;
  };
  Parts parts() const;
  int rowHeight(const Parts& parts, int texts) const;
  // Moves the parts to their places at the row's width.
  void place();

  MacLabel* title_;
  MacLabel* subtitle_;
  MacLabel* value_ = nullptr;
  QPointer<QWidget> leading_;
  QPointer<QWidget> trailing_;
  QMargins padding_;
  QRect chevronBox_;  // painted, not a widget of its own
  bool chevronWanted_ = false;
  bool accent_ = false;
  bool destructive_ = false;
  bool pressed_ = false;
  std::function<void()> onTap_;
  std::function<void()> onMenu_;
};

}  // namespace app

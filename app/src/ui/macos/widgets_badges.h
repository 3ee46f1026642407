#pragma once

// Status pills, badge icons, the brand mark, kind icons and the activity indicator.

#include <QColor>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

#include "display.h"
#include "ui/macos/widgets_glyphs.h"
#include "ui/macos/widgets_style.h"

class QTimer;

namespace app {

// A pill with a dot and a short text in a status colour.
class MacStatusPill : public QWidget {
  Q_OBJECT
 public:
  MacStatusPill(const QString& text, const QColor& color, QWidget* parent = nullptr);
  void setText(const QString& text);
  QString text() const { return text_; }
  void setColor(const QColor& color);
  QColor color() const { return color_; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  // Where the text starts: after the padding, the dot and the gap.
  static qreal textLeft();

  QString text_;
  QColor color_;
};

// A white glyph on a rounded square with a vertical gradient of a colour (sizes 22, 24, 26).
class MacBadgeIcon : public QWidget {
  Q_OBJECT
 public:
  MacBadgeIcon(MacGlyph glyph, const QColor& color, int size = 26, QWidget* parent = nullptr);
  void setGlyph(MacGlyph glyph);
  MacGlyph glyph() const { return glyph_; }
  void setColor(const QColor& color);
  QColor color() const { return color_; }
  // Outlined: the glyph in the colour on no tile (an unmounted drive's grey folder).
  void setOutlined(bool outlined);

  QSize sizeHint() const override { return {size_ + 2, size_ + 2}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  MacGlyph glyph_;
  QColor color_;
  int size_;
  bool outlined_ = false;
};

// The product's mark: a blue gradient square with a white cloud.
class MacBrand : public QWidget {
  Q_OBJECT
 public:
  explicit MacBrand(int size = 26, QWidget* parent = nullptr);
  QSize sizeHint() const override { return {size_ + 2, size_ + 3}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int size_;
};

// A file kind's glyph in the kind's colour.
class MacKindIcon : public QWidget {
  Q_OBJECT
 public:
  MacKindIcon(FileKind kind, int size = 18, QWidget* parent = nullptr);
  void setKind(FileKind kind);
  FileKind kind() const { return kind_; }

  QSize sizeHint() const override { return {size_, size_}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  FileKind kind_;
  int size_;
};

// A turning activity indicator: twelve spokes in the secondary label colour, radius points from
// the centre. It turns only while shown, and stands still while animations are off.
class MacSpinner : public QWidget {
  Q_OBJECT
 public:
  explicit MacSpinner(int radius = 8, QWidget* parent = nullptr);
  QSize sizeHint() const override { return {2 * radius_, 2 * radius_}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  int radius_;
  int step_ = 0;
  QTimer* timer_;
};

}  // namespace app

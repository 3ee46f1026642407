#pragma once

// What the detail pages of one node share: the colour of a tag, the chip that shows a tag or a
// classification, and the dot of a tag in a list.

#include <QColor>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QWidget>

namespace app {

// The colour of a tag's "color": six hexadecimal digits, the first "#" left out; anything else
// (three digits, a name, a missing value) gives the grey.
QColor tagColor(const QJsonValue& value);

// A small rounded label with a tag's name. Filled: the colour behind white semibold text (a
// classification). Unfilled: a faint wash of the colour with a dot of it before the text (a tag).
class TagChip : public QWidget {
  Q_OBJECT
 public:
  TagChip(const QString& name, const QColor& color, bool filled, QWidget* parent = nullptr);
  void set(const QString& name, const QColor& color, bool filled);
  QString name() const { return name_; }
  QColor color() const { return color_; }
  bool filled() const { return filled_; }
  // The name as drawn at the chip's width (cut with an ellipsis when it does not fit).
  QString shownText() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QFont font() const;
  qreal textLeft() const;

  QString name_;
  QColor color_;
  bool filled_;
};

// The round dot of a tag's colour before its name in a list (14 across unless told).
class TagDot : public QWidget {
  Q_OBJECT
 public:
  explicit TagDot(const QColor& color, int diameter = 14, QWidget* parent = nullptr);
  void setColor(const QColor& color);
  QColor color() const { return color_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor color_;
};

}  // namespace app

#pragma once

// What the detail pages of one node share: the colour of a tag, the chip that shows a tag or a
// classification, and the reader of a list reply.

#include <QColor>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QWidget>

namespace app {

// The grey of a tag whose colour cannot be read.
inline constexpr QRgb kTagGrey = 0xFF9B9B9B;

// The colour of a tag's "color": six hexadecimal digits, the first "#" left out; anything else
// (three digits, a name, a missing value) gives the grey.
QColor tagColor(const QJsonValue& value);

// The records of a reply's "items" list, in order; entries that are no records are skipped, and a
// reply that is no record or has no list gives none.
QList<QJsonObject> replyItems(const QJsonValue& reply);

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

}  // namespace app

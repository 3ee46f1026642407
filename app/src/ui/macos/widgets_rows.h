#pragma once

// Rows and the grouped boxes that hold them.

#include <QColor>
#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>

#include "ui/macos/widgets_glyphs.h"
#include "ui/macos/widgets_style.h"
#include "ui/macos/widgets_text.h"

class QHBoxLayout;

namespace app {

// One row of a group: optional leading component, title with optional subtitle, optional trailing
// component. With a tap action the whole row is clickable and ends in a chevron when it has no
// trailing component.
class MacRow : public QWidget {
  Q_OBJECT
 public:
  explicit MacRow(const QString& title = {}, QWidget* parent = nullptr);
  void setTitle(const QString& title);
  QString title() const;
  // Empty: no subtitle.
  void setSubtitle(const QString& subtitle);
  QString subtitle() const;
  void setTitleStyle(MacTextStyle style);
  // A colour for the title, resolved against the appearance when it paints (accent rows such as
  // "Add server").
  void setTitleColorRole(std::function<QColor(const MacColors&)> role);
  // The row takes the widget (null removes it); the previous one is deleted unless it is the same.
  // The leading slot is 28 wide, or as wide as the widget's size hint when that is wider.
  void setLeading(QWidget* leading);
  void setTrailing(QWidget* trailing);
  QWidget* leading() const { return leading_; }
  QWidget* trailing() const { return trailing_; }
  void setOnTap(std::function<void()> tap);
  bool tappable() const { return bool(tap_); }
  bool showsChevron() const;
  MacLabel* titleLabel() const { return title_; }
  MacLabel* subtitleLabel() const { return subtitle_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void relayout();

  MacLabel* title_;
  MacLabel* subtitle_;
  QWidget* leadingSlot_;
  QPointer<QWidget> leading_;
  QPointer<QWidget> trailing_;
  MacGlyphView* chevron_;
  QHBoxLayout* layout_;
  std::function<void()> tap_;
  bool hovered_ = false;
  bool pressed_ = false;
};

// A rounded box of rows with an optional header above and footer below. Rows are any widgets
// (mostly MacRow); separators are drawn between neighbours.
class MacGroup : public QWidget {
  Q_OBJECT
 public:
  explicit MacGroup(const QString& header = {}, QWidget* parent = nullptr);
  // Empty: none.
  void setHeader(const QString& header);
  void setFooter(const QString& footer);
  QString header() const;
  QString footer() const;
  void addRow(QWidget* row);
  void insertRow(int index, QWidget* row);
  // Removes and deletes the row.
  void removeRow(QWidget* row);
  // Removes the row without deleting it (the caller owns it then).
  QWidget* takeRow(int index);
  void clearRows();
  int rowCount() const;
  QWidget* row(int index) const;
  QList<QWidget*> rows() const;
  // How many separators are drawn (rows − 1 when shown).
  int separatorCount() const;
  MacLabel* headerLabel() const { return header_; }
  MacLabel* footerLabel() const { return footer_; }

 private:
  class Box;
  MacLabel* header_;
  MacLabel* footer_;
  Box* box_;
};

}  // namespace app

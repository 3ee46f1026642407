#pragma once

// The page frame of the adaptive layer.

#include <QList>
#include <QPointer>
#include <QWidget>

#include "ui/macos/widgets_text.h"

class QAbstractButton;
class QHBoxLayout;
class QScrollArea;
class QVBoxLayout;

namespace app {

// The page frame: a navigation bar (back control with the back title, the title in the middle, an
// optional trailing action) over a scrolling list of the rows and an optional fixed bottom element.
class AdaptiveScaffold : public QWidget {
  Q_OBJECT
 public:
  AdaptiveScaffold(const QString& title, const QList<QWidget*>& rows = {},
                   const QString& backTitle = {}, QWidget* trailing = nullptr,
                   QWidget* bottom = nullptr, QWidget* parent = nullptr);
  void setTitle(const QString& title);
  QString title() const;
  void setBackTitle(const QString& backTitle);
  // The widget is taken; null removes it; the same pointer keeps it.
  void setTrailing(QWidget* trailing);
  void setBottom(QWidget* bottom);
  QWidget* trailing() const { return trailing_; }
  QWidget* bottom() const { return bottom_; }
  // As AdaptiveSection::setRows.
  void setRows(const QList<QWidget*>& rows);
  QList<QWidget*> rows() const;
  QAbstractButton* backButton() const { return back_; }
  MacLabel* titleLabel() const { return title_; }
  QScrollArea* scrollArea() const { return scroll_; }

 Q_SIGNALS:
  // The back control was clicked (the navigator pops the page).
  void backRequested();

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QAbstractButton* back_;
  MacLabel* title_;
  QHBoxLayout* trailingBox_;
  QPointer<QWidget> trailing_;
  QPointer<QWidget> bottom_;
  QScrollArea* scroll_;
  QVBoxLayout* list_;
  QVBoxLayout* outer_;
};

}  // namespace app

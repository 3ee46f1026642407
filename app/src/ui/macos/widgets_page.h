#pragma once

// The page frame of the window and its thin scroll bar.

#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

#include "ui/macos/widgets_style.h"
#include "ui/macos/widgets_text.h"

class QHBoxLayout;
class QAbstractScrollArea;
class QScrollArea;
class QVBoxLayout;

namespace app {

// A scrolling page: a title with header actions at its right, then the content components one
// under another, at most 680 wide and centred.
class MacPage : public QWidget {
  Q_OBJECT
 public:
  explicit MacPage(const QString& title = {}, QWidget* parent = nullptr);
  void setTitle(const QString& title);
  QString title() const;
  // Header actions stand right of the title, 8 apart, in the order added.
  void addHeaderAction(QWidget* action);
  void addContent(QWidget* content);
  void insertContent(int index, QWidget* content);
  // Removes and deletes.
  void removeContent(QWidget* content);
  int contentCount() const;
  QWidget* contentAt(int index) const;
  QScrollArea* scrollArea() const { return scroll_; }
  MacLabel* titleLabel() const { return title_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QScrollArea* scroll_;
  MacLabel* title_;
  QHBoxLayout* header_;
  QVBoxLayout* content_;
};

// Gives a scroll area (with a parent widget) the page's thin scroll bar in place of the native one:
// 3 thick over its right edge, shown while scrolling, fading out after 1200 ms.
void installMacScrollBar(QAbstractScrollArea* area);

// A frameless scroll area of a list that fills its width and shows what lies behind it.
QScrollArea* newMacListScroll(QWidget* parent = nullptr);

}  // namespace app

#pragma once

// The context menu of the set: a list of actions opened at the pointer.

#include <QList>
#include <QPoint>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>

#include "ui/macos/widgets_glyphs.h"
#include "ui/macos/widgets_style.h"

namespace app {

// One entry: its glyph and label, whether it is destructive (a red label), and what it runs.
struct MacMenuEntry {
  MacGlyph glyph = MacGlyph::None;
  QString label;
  bool destructive = false;
  std::function<void()> run;
};

// An open context menu. It covers its window, so a click beside the box closes it, and keeps the
// keyboard while open (Up, Down, Return, Escape). Entries carry the key "mac-menu-<label>".
// Choosing one closes the menu first (the focus goes back where it was), then runs the entry.
class MacContextMenu : public QWidget {
  Q_OBJECT
 public:
  // Opens the menu with its top left corner at the point (in the place's coordinates), moved to
  // stay inside the window. A menu already open over that window is closed first.
  static MacContextMenu* open(QWidget* place, const QPoint& at, QList<MacMenuEntry> entries);
  // The menu open over the place's window, or null.
  static MacContextMenu* openOf(const QWidget* place);

  const QList<MacMenuEntry>& entries() const { return entries_; }
  QStringList labels() const;
  // The entry widgets in order.
  QList<QWidget*> entryWidgets() const { return rows_; }
  QRect box() const { return box_; }
  void choose(int index);
  // Closes without running anything.
  void dismiss();

 Q_SIGNALS:
  void closed();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  MacContextMenu(QWidget* window, QList<MacMenuEntry> entries);
  void place(const QPoint& at);

  QList<MacMenuEntry> entries_;
  QList<QWidget*> rows_;
  QRect box_;
  bool done_ = false;
  // Where the keyboard focus goes back to when it closes.
  QPointer<QWidget> previousFocus_;
};

}  // namespace app

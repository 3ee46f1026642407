#pragma once

// What the desktop pages take from the window they stand in: its language and its error alert.
// The main window implements MacWindowBase; the pages know only this, not the window itself.

#include <QWidget>

#include <functional>

#include "result.h"

namespace app {

class AppState;
class L;

// The window's localisation: the state's language, else the system's (English or Russian).
const L& windowL(const AppState& state);

// A window that knows the language its pages speak.
class MacWindowBase : public QWidget {
  Q_OBJECT
 public:
  using QWidget::QWidget;
  virtual const L& l() const = 0;

  // The window a place stands in, if any.
  static const MacWindowBase* of(const QWidget* place);
};

// The error alert of the desktop pages: an orange triangle, "Error" and the failure's text, one
// "OK". Nothing happens when the place is no longer shown.
void macError(QWidget* context, const Failure& error, std::function<void()> done = {});

}  // namespace app

#pragma once

// The web sign-in module: the QtWebEngine side of the web sign-in in a library of its own, which
// WebEngineSession loads on its first opening. The module links the interface's library; the
// interface's library does not link the engine.

#include "ui/desktop_login.h"

namespace app {

// A session of the module; WebEngineSession hands its openings to it.
class EngineSession : public WebSession {
 public:
  // The sign-in window while the session is open, else nullptr.
  virtual QWidget* window() const = 0;
};

}  // namespace app

// The module's entry: a new session whose limit runs on the clock and whose window belongs to
// parent. Both must outlive the session.
extern "C" app::EngineSession* sk_new_engine_session(app::Clock* clock, QWidget* parent);

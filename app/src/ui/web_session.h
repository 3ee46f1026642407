#pragma once

// What the interface and the web sign-in module agree on: a browser sign-in session, the rule for
// the addresses its page goes to, and the module's entry. The module links the interface's library;
// the interface's library does not link the engine, and loads the module on its first opening.

#include <QString>
#include <QUrl>

#include <functional>

#include "result.h"

class QWidget;

namespace app {

class Clock;

// A browser sign-in session: shows one page and answers the whole address through which the page
// called back on the scheme. A session the user closed fails as a user cancel (isUserCancel).
class WebSession {
 public:
  virtual ~WebSession() = default;
  // done runs later on the event loop, never inside open, and not at all once the session is gone.
  virtual void open(const QUrl& page, const QString& callbackScheme,
                    std::function<void(Result<QString>)> done) = 0;
};

// What the sign-in window does with an address the page wants to go to.
enum class WebNavigation { Load, Callback, Refuse };
WebNavigation webNavigation(const QUrl& url, const QString& callbackScheme);

// A session ends after this long on the clock.
inline constexpr qint64 kWebSessionLimitMs = 300 * 1000;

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

#pragma once

// Web sign-in: the core prepares a sign-in, the server's sign-in page runs inside the application,
// and the address through which the page calls back goes to the core to finish it.

#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

#include "result.h"
#include "ui/web_session.h"

class QWidget;

namespace app {

class AppState;
class Clock;

// The session in a window of its own with QtWebEngine: an off-the-record profile per opening, so it
// shares no cookies or site data with anything else; the callback scheme is caught before any
// navigation to it; only http and https pages load; it ends after 300 s on the clock.
// The engine lives in the web sign-in module beside the interface's library, loaded on the first
// opening, so that starting the application maps none of it; without the module an opening fails
// with a text that says so.
class WebEngineSession final : public WebSession {
 public:
  static constexpr qint64 kLimitMs = kWebSessionLimitMs;

  // module: the module's file; by default the one beside the interface's library.
  WebEngineSession(Clock& clock, QWidget* parent, QString module = {});
  ~WebEngineSession() override;

  void open(const QUrl& page, const QString& callbackScheme,
            std::function<void(Result<QString>)> done) override;
  // The sign-in window while the session is open, else nullptr.
  QWidget* window() const;

 private:
  Clock& clock_;
  QWidget* parent_;
  QString module_;
  std::unique_ptr<EngineSession> engine_;
  // The context of a failed opening's ending: none runs once the session is gone.
  QObject guard_;
};

// One web sign-in of the storage: "login_app", the session on its page, "login_app_finish" with the
// callback address unchanged, then one more refresh. Nothing is caught: a failed command, a failed
// or cancelled session reaches done. The session must outlive the sign-in.
void desktopWebLogin(AppState& state, const QString& storageKey,
                     const std::optional<QString>& provider, const std::optional<QString>& url,
                     WebSession& session, QObject* context, std::function<void(Result<Done>)> done);

}  // namespace app

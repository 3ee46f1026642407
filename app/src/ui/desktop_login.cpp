/*
 * Loads the web sign-in module on demand and runs a whole sign-in over it. WebEngineSession finds
 * the module, creates its engine on the first opening and hands that and later openings to the
 * same engine. desktopWebLogin chains the core's start command, the session, the finish command
 * and a refresh; each step passes the completion on to the next or ends the chain with its
 * failure.
 */
#include "ui/desktop_login.h"

#include <dlfcn.h>

#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QPointer>
#include <QTimer>

#include "state.h"

namespace app {

namespace {

// Followed by the loader's reason, which names the module's file.
constexpr const char* kNoModule = "Вход через браузер недоступен: ";

// The web sign-in module beside the library this code is in.
QString moduleBesideInterface() {
  // Asks the loader which file holds webNavigation. If it cannot tell, the module's name alone is
  // returned, and the loader looks for it in its own way.
  Dl_info self{};
  if (::dladdr(reinterpret_cast<void*>(&webNavigation), &self) == 0 || !self.dli_fname)
    return QStringLiteral(SK_WEB_MODULE);
  return QFileInfo(QString::fromLocal8Bit(self.dli_fname)).absolutePath() +
         QStringLiteral("/" SK_WEB_MODULE);
}

// The module's entry, or the loader's reason why not. The module stays loaded: its sessions'
// code must outlive them.
Result<decltype(&sk_new_engine_session)> loadModule(const QString& file) {
  // RTLD_NOW resolves every symbol here, so an incomplete module fails at loading and not in the
  // middle of a sign-in. The handle is deliberately never closed.
  void* handle = ::dlopen(QFile::encodeName(file).constData(), RTLD_NOW | RTLD_LOCAL);
  void* entry = handle ? ::dlsym(handle, "sk_new_engine_session") : nullptr;
  if (!entry) {
    // Covers both a module that did not load and one without the entry. If the loader gives no
    // reason, the file name takes its place.
    const char* reason = ::dlerror();
    return Failure::of(Failure::Kind::Other, QString::fromUtf8(kNoModule) +
                                                 (reason ? QString::fromLocal8Bit(reason) : file));
  }
  return reinterpret_cast<decltype(&sk_new_engine_session)>(entry);
}

}  // namespace

WebEngineSession::WebEngineSession(Clock& clock, QWidget* parent, QString module)
    : clock_(clock),
      parent_(parent),
      module_(module.isEmpty() ? moduleBesideInterface() : std::move(module)) {}

WebEngineSession::~WebEngineSession() = default;

QWidget* WebEngineSession::window() const {
  return engine_ ? engine_->window() : nullptr;
}

void WebEngineSession::open(const QUrl& page, const QString& callbackScheme,
                            std::function<void(Result<QString>)> done) {
  if (!engine_) {
    const auto entry = loadModule(module_);
    if (!entry) {
      // The failure is queued, so done does not run inside open. As engine_ stays empty, the next
      // opening tries to load the module again.
      QTimer::singleShot(0, &guard_,
                         [failure = entry.failure(), done = std::move(done)] { done(failure); });
      return;
    }
    engine_.reset((*entry)(&clock_, parent_));
  }
  engine_->open(page, callbackScheme, std::move(done));
}

void desktopWebLogin(AppState& state, const QString& storageKey,
                     const std::optional<QString>& provider, const std::optional<QString>& url,
                     WebSession& session, QObject* context,
                     std::function<void(Result<Done>)> done) {
  Params params{{QStringLiteral("storage_key"), storageKey}};
  if (provider) params.append({QStringLiteral("provider"), *provider});
  if (url) params.append({QStringLiteral("url"), *url});
  // The session's callback is given no context, so this pointer tells it whether the caller still
  // exists. Once the context is gone, done is not run from there and the finish command is not
  // sent.
  QPointer<QObject> alive(context);
  state.call(
      QStringLiteral("login_app"), params, context,
      [&state, &session, alive, done = std::move(done)](const Reply& started) mutable {
        if (!started) return done(started.failure());
        const QJsonValue scheme = started->value(QStringLiteral("callback_scheme"));
        session.open(
            QUrl(started->value(QStringLiteral("url")).toString()),
            scheme.isString() ? scheme.toString() : QStringLiteral("skerry"),
            [&state, alive, done = std::move(done)](const Result<QString>& callback) mutable {
              if (!alive) return;
              if (!callback) return done(callback.failure());
              state.call(QStringLiteral("login_app_finish"),
                         {{QStringLiteral("callback_url"), *callback}}, alive,
                         [&state, alive, done = std::move(done)](const Reply& finished) mutable {
                           // A failed finish skips the refresh. A failed refresh also reaches
                           // done, so a failure there can follow a sign-in the core has already
                           // finished.
                           if (!finished) return done(finished.failure());
                           state.refresh([alive, done = std::move(done)](Result<Done> refreshed) {
                             if (alive) done(refreshed);
                           });
                         });
            });
      });
}

}  // namespace app

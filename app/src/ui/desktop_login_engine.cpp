#include "ui/web_session.h"

#include <QCloseEvent>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineView>
#include <QWidget>

#include "clock.h"

namespace app {

namespace {

// The sign-in window's first size.
constexpr QSize kWindowSize{520, 680};

// Texts of the session itself; Russian in both interface languages, as the client's own.
constexpr const char* kCancelled = "Вход через браузер отменён";
constexpr const char* kTimedOut = "Вход через браузер не завершён за 5 минут";

class CallbackPage final : public QWebEnginePage {
 public:
  CallbackPage(QWebEngineProfile* profile, QString scheme, std::function<void(QUrl)> onCallback)
      : QWebEnginePage(profile), scheme_(std::move(scheme)), onCallback_(std::move(onCallback)) {
    // The engine asks about an address of another scheme only when this allows it; the answer
    // below then refuses it, so no other program is started for it.
    settings()->setUnknownUrlSchemePolicy(QWebEngineSettings::AllowAllUnknownUrlSchemes);
  }

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType, bool) override {
    switch (webNavigation(url, scheme_)) {
      case WebNavigation::Load:
        return true;
      case WebNavigation::Callback:
        onCallback_(url);
        return false;
      case WebNavigation::Refuse:
        return false;
    }
    return false;
  }

 private:
  QString scheme_;
  std::function<void(QUrl)> onCallback_;
};

// The sign-in window; a close by the user ends the session as a cancel.
class SignInWindow final : public QWidget {
 public:
  explicit SignInWindow(QWidget* parent, std::function<void()> onClose)
      : QWidget(parent, Qt::Window), onClose_(std::move(onClose)) {}
  // Closes without counting as the user's close.
  void dismiss() {
    onClose_ = nullptr;
    close();
  }

 protected:
  void closeEvent(QCloseEvent* event) override {
    if (auto onClose = std::exchange(onClose_, nullptr)) onClose();
    QWidget::closeEvent(event);
  }

 private:
  std::function<void()> onClose_;
};

// The parts of one opening, torn down page first so the profile is released last.
struct Open {
  ~Open() {
    if (window) window->dismiss();
    delete window;
    delete page;
    delete profile;
  }
  std::function<void(Result<QString>)> done;
  QWebEngineProfile* profile = nullptr;
  CallbackPage* page = nullptr;
  QPointer<SignInWindow> window;
  std::unique_ptr<ClockTimer> limit;
};

class WindowSession final : public EngineSession {
 public:
  WindowSession(Clock& clock, QWidget* parent) : clock_(clock), parent_(parent) {}

  void open(const QUrl& page, const QString& callbackScheme,
            std::function<void(Result<QString>)> done) override;
  QWidget* window() const override { return open_ ? open_->window.data() : nullptr; }

 private:
  void finish(Result<QString> outcome);

  Clock& clock_;
  QWidget* parent_;
  std::unique_ptr<Open> open_;
  // The context of the queued endings: none runs once the session is gone.
  QObject guard_;
};

void WindowSession::open(const QUrl& page, const QString& callbackScheme,
                         std::function<void(Result<QString>)> done) {
  open_ = std::make_unique<Open>();
  open_->done = std::move(done);
  // A profile without a storage name is off the record: nothing is kept or shared.
  open_->profile = new QWebEngineProfile();
  open_->page = new CallbackPage(open_->profile, callbackScheme, [this](const QUrl& url) {
    finish(url.toString(QUrl::FullyEncoded));
  });
  open_->window = new SignInWindow(parent_, [this] {
    finish(Failure{Failure::Kind::Host, QString::fromUtf8(kCancelled), QStringLiteral("CANCELED"),
                   std::nullopt});
  });
  open_->window->setObjectName(QStringLiteral("web-login-window"));
  open_->window->resize(kWindowSize);
  auto* layout = new QVBoxLayout(open_->window);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* view = new QWebEngineView(open_->window);
  view->setObjectName(QStringLiteral("web-login-view"));
  view->setPage(open_->page);
  layout->addWidget(view);
  QObject::connect(open_->page, &QWebEnginePage::titleChanged, open_->window,
                   &QWidget::setWindowTitle);
  open_->limit = clock_.schedule(kWebSessionLimitMs, false, [this] {
    finish(Failure::of(Failure::Kind::Timeout, QString::fromUtf8(kTimedOut)));
  });
  open_->window->show();
  if (webNavigation(page, callbackScheme) == WebNavigation::Load) open_->page->load(page);
}

void WindowSession::finish(Result<QString> outcome) {
  if (!open_) return;
  // Inside a page or window call here: the parts go and done runs once that call has returned.
  std::unique_ptr<Open> ended = std::move(open_);
  auto done = std::move(ended->done);
  // The time limit goes with the rest: this may be its own call.
  if (ended->window) ended->window->dismiss();
  QTimer::singleShot(0, &guard_,
                     [ended = std::shared_ptr<Open>(std::move(ended)), done = std::move(done),
                      outcome = std::move(outcome)]() mutable {
                       ended.reset();
                       done(outcome);
                     });
}

}  // namespace

}  // namespace app

app::EngineSession* sk_new_engine_session(app::Clock* clock, QWidget* parent) {
  return new app::WindowSession(*clock, parent);
}

#include "main_window.h"

#include <QPointer>
#include <QTimer>

#include "fp_system.h"
#include "quick_look.h"
#include "servers.h"
#include "sk_shared.h"
#include "state.h"
#include "ui/app_root.h"

namespace runner {

MainWindow::MainWindow(app::SkerryApp* root, QWidget* parent) : QMainWindow(parent), root_(root) {
  setCentralWidget(root_);
  resize(kWidth, kHeight);
  setWindowTitle(QStringLiteral("Skerry"));
  setMinimumSize(kMinWidth, kMinHeight);
}

namespace {

// Waits for the first answer of the active instance's core, then shows the window once.
class StartShow : public QObject {
 public:
  StartShow(MainWindow& window, int limitMs) : QObject(&window), window_(window) {
    app::Servers& servers = window.root().servers();
    connect(&servers, &app::Servers::changed, this, &StartShow::watch);
    watch();
    QTimer::singleShot(limitMs, this, &StartShow::show);
  }

 private:
  bool started() const {
    const app::AppState* state = window_.root().servers().state();
    return state == nullptr || state->status() || state->error();
  }
  // The registry may open another instance first: its state is the one waited for.
  void watch() {
    app::AppState* state = window_.root().servers().state();
    if (state != nullptr && state != watched_) {
      watched_ = state;
      connect(state, &app::AppState::changed, this, [this] {
        if (started()) show();
      });
    }
    if (started()) show();
  }
  void show() {
    if (shown_) return;
    shown_ = true;
    window_.show();
    deleteLater();
  }

  MainWindow& window_;
  QPointer<app::AppState> watched_;
  bool shown_ = false;
};

}  // namespace

void showWhenStarted(MainWindow& window, int limitMs) {
  new StartShow(window, limitMs);
}

app::Result<std::unique_ptr<Host>> Host::start(const QStringList& arguments) {
  // The shared container, where the core binds the extension's socket, is there from the launch
  // on; the answer itself is not needed.
  fp::containerForSecurityApplicationGroup(skfp::kGroup);
  auto registry = StandInFileProvider::userRegistry();
  if (!registry) return registry.failure();
  std::unique_ptr<Host> host(new Host(std::move(*registry)));
  auto root = app::startInterface(host->bridge_, arguments);
  if (!root) return root.failure();
  host->window_ = std::make_unique<MainWindow>(*root);
  QuickLookPanel::setOwner(host->window_.get());
  return host;
}

}  // namespace runner

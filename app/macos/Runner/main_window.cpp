#include "main_window.h"

#include "fp_system.h"
#include "sk_shared.h"
#include "ui/app_root.h"

namespace runner {

MainWindow::MainWindow(app::SkerryApp* root, QWidget* parent) : QMainWindow(parent), root_(root) {
  setCentralWidget(root_);
  resize(kWidth, kHeight);
  setWindowTitle(QStringLiteral("Skerry"));
  setMinimumSize(kMinWidth, kMinHeight);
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
  return host;
}

}  // namespace runner

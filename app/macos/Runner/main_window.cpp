#include "main_window.h"

#include "ui/app_root.h"

namespace runner {

MainWindow::MainWindow(app::SkerryApp* root, QWidget* parent) : QMainWindow(parent), root_(root) {
  setCentralWidget(root_);
  resize(kWidth, kHeight);
  setWindowTitle(QStringLiteral("Skerry"));
  setMinimumSize(kMinWidth, kMinHeight);
}

app::Result<std::unique_ptr<Host>> Host::start(const QStringList& arguments) {
  std::unique_ptr<Host> host(new Host);
  auto root = app::startInterface(host->bridge_, arguments);
  if (!root) return root.failure();
  host->window_ = std::make_unique<MainWindow>(*root);
  return host;
}

}  // namespace runner

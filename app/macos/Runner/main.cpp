// Skerry, the desktop application: the main window with the interface and the host channels.
//
// With --report-drawn it prints "drawn <width>x<height>" on its standard output once its window
// has been painted with the active instance's first status from a running core: the moment the
// start-up benchmark waits for. Then, outside that time, a line "text <pixel size> <weight>
// <text>" for each text the window shows and "texts end": the benchmark's baseline draws the same.

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QPointer>
#include <QWidget>

#include <cstdio>

#include "main_window.h"
#include "servers.h"
#include "state.h"
#include "ui/app_root.h"
#include "ui/macos/widgets_style.h"
#include "ui/macos/widgets_text.h"

namespace {

class DrawnReport : public QObject {
 public:
  explicit DrawnReport(runner::MainWindow& window) : QObject(&window), window_(window) {
    qApp->installEventFilter(this);
    // A status that changes nothing on screen still gets a frame of its own.
    connect(&window.root().servers(), &app::Servers::changed, this, &DrawnReport::watch);
    watch();
  }

  bool eventFilter(QObject* object, QEvent* event) override {
    if (event->type() != QEvent::Paint || !object->isWidgetType() ||
        static_cast<QWidget*>(object)->window() != &window_ || !ready())
      return false;
    qApp->removeEventFilter(this);
    // After the paint under way has finished.
    QMetaObject::invokeMethod(
        this,
        [this] {
          std::printf("drawn %dx%d\n", window_.width(), window_.height());
          std::fflush(stdout);
          reportTexts();
          deleteLater();
        },
        Qt::QueuedConnection);
    return false;
  }

 private:
  bool ready() const {
    const app::AppState* state = window_.root().servers().state();
    return state && state->status().has_value();
  }
  void watch() {
    app::AppState* state = window_.root().servers().state();
    if (!state || state == watched_) return;
    watched_ = state;
    connect(state, &app::AppState::changed, this, [this] {
      if (ready()) window_.update();
    });
  }

  void reportTexts() const {
    const auto line = [](const QFont& font, QString text) {
      text.replace(QLatin1Char('\n'), QLatin1Char(' '));
      std::printf("text %d %d %s\n", font.pixelSize(), int(font.weight()),
                  text.toUtf8().constData());
    };
    for (const QWidget* widget : window_.findChildren<QWidget*>()) {
      if (!widget->isVisibleTo(&window_)) continue;
      if (const auto* label = qobject_cast<const app::MacLabel*>(widget)) {
        if (!label->text().isEmpty()) line(app::MacText::font(label->textStyle()), label->text());
      } else if (const auto* button = qobject_cast<const QAbstractButton*>(widget)) {
        if (!button->text().isEmpty()) line(app::MacText::font(13), button->text());
      }
    }
    std::printf("texts end\n");
    std::fflush(stdout);
  }

  runner::MainWindow& window_;
  QPointer<app::AppState> watched_;
};

}  // namespace

int main(int argc, char** argv) {
  // The web sign-in window (QtWebEngine) needs contexts shared before the application exists.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication application(argc, argv);
  const bool reportDrawn = application.arguments().contains(QStringLiteral("--report-drawn"));
  auto host = runner::Host::start();
  if (!host) {
    std::fprintf(stderr, "Skerry: %s\n", qPrintable(host.failure().text));
    return 1;
  }
  if (reportDrawn) new DrawnReport(host.value()->window());
  host.value()->window().show();
  return application.exec();
}

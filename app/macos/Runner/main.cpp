// Skerry, the desktop application: the main window with the interface and the host channels.
//
// With --report-drawn it prints "drawn <width>x<height>" on its standard output once its window
// has been painted with the active instance's first status from a running core: the moment the
// start-up benchmark waits for. Then, outside that time, a line "text <pixel size> <weight>
// <text>" for each text the window shows and "texts end": the benchmark's baseline draws the same.
//
// With --report-commands it prints "command <command>" whenever a shell command becomes pending,
// and "pair link <link>" for each link of the application's scheme that arrives, as the active
// instance then holds it ("none" when it took none): what the hand-over test reads.
//
// A start while the application runs hands its arguments to the running one and ends.

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QPointer>
#include <QStandardPaths>
#include <QWidget>

#include <cstdio>
#include <thread>

#include "desktop_entry.h"
#include "hand_over.h"
#include "main_window.h"
#include "platform/app_links.h"
#include "platform/system_library.h"
#include "servers.h"
#include "state.h"
#include "ui/app_root.h"
#include "ui/macos/widgets_style.h"
#include "ui/macos/widgets_text.h"
#include "ui/shell_commands.h"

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
        if (!label->text().isEmpty()) line(label->textFont(), label->text());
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

class CommandReport : public QObject {
 public:
  explicit CommandReport(runner::MainWindow& window) : QObject(&window) {
    const app::ShellCommands& commands = app::ShellCommands::shared();
    const auto command = [&commands] {
      if (commands.pending()) line("command", commands.pending()->text());
    };
    connect(&commands, &app::ShellCommands::pendingChanged, this, command);
    // The process arguments' command came before this report.
    command();
    connect(&app::AppLinks::shared(), &app::AppLinks::arrived, this, [&window] {
      const app::AppState* state = window.root().servers().state();
      const bool held = state && state->pendingPairLink();
      line("pair link", held ? state->pendingPairLink()->toString() : QStringLiteral("none"));
    });
  }

 private:
  static void line(const char* what, const QString& text) {
    std::printf("%s %s\n", what, text.toUtf8().constData());
    std::fflush(stdout);
  }
};

// Fontconfig's soname, stable for two decades; the toolkit has it loaded already.
constexpr const char* kFontConfig = "libfontconfig.so.1";

// Reads the desktop's font configuration, as the toolkit would on the first use of a font.
void readFontConfig() {
  if (auto* init = app::systemFunction<int()>(kFontConfig, "FcInit")) init();
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything else: a pairing link's code is out of the command line others can read.
  const QStringList links = runner::takeSchemeArguments(argc, argv);
  // The font configuration is read on a thread of its own while the application starts, and
  // waited for before the window is built: read on the interface's thread at the first label, it
  // would hold that thread for milliseconds of every start.
  std::jthread fontConfig(readFontConfig);
  // The web sign-in window (QtWebEngine) needs contexts shared before the application exists.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication application(argc, argv);
  const QStringList arguments = application.arguments().mid(1) + links;
  const auto fail = [](const QString& text) {
    std::fprintf(stderr, "Skerry: %s\n", qPrintable(text));
  };
  // Without its folder the application still runs, only alone.
  std::unique_ptr<runner::HandOver> handOver;
  if (const auto folder = runner::handOverFolder(qEnvironmentVariable("XDG_RUNTIME_DIR"));
      !folder) {
    fail(folder.failure().text);
  } else {
    auto claimed = runner::HandOver::claim(*folder, arguments);
    if (!claimed) {
      fail(claimed.failure().text);
      return 1;
    }
    if (!claimed.value()) return 0;
    handOver = std::move(claimed.value());
  }
  const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
  const auto entry = runner::writeDesktopEntry(data + QStringLiteral("/applications"),
                                               QCoreApplication::applicationFilePath());
  if (!entry) fail(entry.failure().text);
  const auto menu = runner::writeServiceMenu(data + QStringLiteral("/kio/servicemenus"),
                                             QCoreApplication::applicationFilePath());
  if (!menu) fail(menu.failure().text);

  fontConfig.join();
  auto host = runner::Host::start(arguments);
  if (!host) {
    fail(host.failure().text);
    return 1;
  }
  runner::MainWindow& window = host.value()->window();
  if (handOver)
    QObject::connect(handOver.get(), &runner::HandOver::received, &window,
                     [&services = host.value()->services(), &window](const QStringList& handed) {
                       runner::receive(handed, services, app::AppLinks::shared(), window);
                     });
  if (arguments.contains(QStringLiteral("--report-drawn"))) new DrawnReport(window);
  if (arguments.contains(QStringLiteral("--report-commands"))) new CommandReport(window);
  runner::showWhenStarted(window);
  // The links this start was opened with; its shell command the interface took itself.
  for (const QUrl& link : runner::schemeLinks(arguments)) app::AppLinks::shared().deliver(link);
  return application.exec();
}

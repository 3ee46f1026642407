// The baseline of the start-up benchmark: the least a Qt Widgets program does to open a window.
//   bench_window_baseline WIDTH HEIGHT
// prints "drawn <width>x<height>" on its standard output after the first paint of its window,
// as Skerry does with --report-drawn.

#include <QApplication>
#include <QEvent>
#include <QWidget>

#include <cstdio>
#include <cstdlib>

namespace {

class FirstPaint : public QObject {
 public:
  explicit FirstPaint(QWidget& window) : QObject(&window), window_(window) {
    qApp->installEventFilter(this);
  }
  bool eventFilter(QObject* object, QEvent* event) override {
    if (event->type() != QEvent::Paint || object != &window_) return false;
    qApp->removeEventFilter(this);
    QMetaObject::invokeMethod(
        this,
        [this] {
          std::printf("drawn %dx%d\n", window_.width(), window_.height());
          std::fflush(stdout);
        },
        Qt::QueuedConnection);
    return false;
  }

 private:
  QWidget& window_;
};

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s WIDTH HEIGHT\n", argv[0]);
    return 2;
  }
  QWidget window;
  window.setWindowTitle(QStringLiteral("Skerry"));
  window.resize(std::atoi(argv[1]), std::atoi(argv[2]));
  new FirstPaint(window);
  window.show();
  return application.exec();
}

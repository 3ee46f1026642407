// The baseline of the start-up benchmark: a Qt Widgets program that opens a window and draws texts
// in the application's font, nothing else.
//   bench_window_baseline WIDTH HEIGHT [TEXTS]
// TEXTS is a file of lines "<pixel size> <weight> <text>" (Skerry's report of what its first window
// shows): each is drawn in a row of its own, in that size and weight. Prints "drawn
// <width>x<height>" on its standard output after the first paint of its window, as Skerry does
// with --report-drawn.

#include <QApplication>
#include <QEvent>
#include <QFile>
#include <QPainter>
#include <QWidget>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

struct Text {
  QFont font;
  QString text;
};

std::vector<Text> read_texts(const QString& path) {
  std::vector<Text> texts;
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return texts;
  for (const QByteArray& raw : file.readAll().split('\n')) {
    const QString line = QString::fromUtf8(raw);
    const QString size = line.section(QLatin1Char(' '), 0, 0);
    const QString weight = line.section(QLatin1Char(' '), 1, 1);
    if (size.isEmpty() || weight.isEmpty()) continue;
    QFont font = QApplication::font();
    font.setPixelSize(size.toInt());
    font.setWeight(QFont::Weight(weight.toInt()));
    texts.push_back({font, line.section(QLatin1Char(' '), 2)});
  }
  return texts;
}

class Window : public QWidget {
 public:
  explicit Window(std::vector<Text> texts) : texts_(std::move(texts)) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(rect(), palette().window());
    int y = 0;
    for (const Text& t : texts_) {
      painter.setFont(t.font);
      const int height = painter.fontMetrics().height();
      painter.drawText(QRect(8, y, width() - 16, height), Qt::AlignLeft | Qt::AlignVCenter, t.text);
      y += height;
    }
  }

 private:
  std::vector<Text> texts_;
};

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
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s WIDTH HEIGHT [TEXTS]\n", argv[0]);
    return 2;
  }
  Window window(argc == 4 ? read_texts(QString::fromLocal8Bit(argv[3])) : std::vector<Text>());
  window.setWindowTitle(QStringLiteral("Skerry"));
  window.resize(std::atoi(argv[1]), std::atoi(argv[2]));
  new FirstPaint(window);
  window.show();
  return application.exec();
}

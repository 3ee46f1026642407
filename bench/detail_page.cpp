// The measured side of the details benchmark: the interface's info page and comments page over the
// state of the instance "default" (whose core runs), each opened as the files page opens it, in a
// window of the baseline's size.
//   bench_detail_page NODE_ID ROWS
// where the node has ROWS versions and as many comments. It takes the commands of detail_bench.cpp.

#include <QApplication>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QRegularExpression>
#include <QVBoxLayout>

#include <cstdio>
#include <functional>
#include <memory>

#include "files/comments_page.h"
#include "files/file_info_page.h"
#include "files_side.h"
#include "page_state.h"
#include "ui/adaptive_ui.h"

namespace {

namespace side = sk::bench::files;

// A window whose navigator the pages are pushed onto.
struct Window {
  Window() {
    widget.resize(560, 600);
    auto* layout = new QVBoxLayout(&widget);
    layout->setContentsMargins(0, 0, 0, 0);
    root = new QWidget;
    layout->addWidget(new app::AdaptiveNavigator(root));
    widget.show();
  }
  QWidget widget;
  QWidget* root;
};

// The rows of the window whose keys match, once the page has rendered them.
int rowsOf(const QWidget& window, const QRegularExpression& keys) {
  return static_cast<int>(window.findChildren<app::AdaptiveTile*>(keys).size());
}

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  // Each page has a window of its own: closing one leaves the program waiting for the next.
  application.setQuitOnLastWindowClosed(false);
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s NODE_ID ROWS\n", argv[0]);
    return 2;
  }
  const QJsonObject node{{"id", QString::fromUtf8(argv[1])}, {"type", "file"}};
  const int rows = std::atoi(argv[2]);
  using side::say;

  side::PageState page_state;
  if (!page_state.signedIn()) return 1;
  app::AppState& state = page_state.state;

  std::unique_ptr<Window> window;
  // Opens the page, waits for its first rows drawn, then for all of them, and scrolls them to the
  // end.
  const auto show = [&](const QString& what, const QRegularExpression& keys,
                        const std::function<void(QWidget*)>& open) {
    QElapsedTimer clock;
    clock.start();
    window = std::make_unique<Window>();
    open(window->root);
    // The first rows drawn, then every row there before the scroll.
    if (!side::until([&] { return rowsOf(window->widget, keys) > 0; }))
      return QStringLiteral("error no rows shown");
    QAbstractScrollArea* list = side::tallest(&window->widget);
    if (!list || !side::painted(list->viewport())) return QStringLiteral("error not painted");
    const qint64 drawn = clock.elapsed();
    if (!side::until([&] { return rowsOf(window->widget, keys) == rows; }))
      return QStringLiteral("error %1 rows shown").arg(rowsOf(window->widget, keys));
    list = side::tallest(&window->widget);
    if (!list || !side::painted(list->viewport())) return QStringLiteral("error not painted");
    const int steps = side::scrollThrough(list);
    if (steps < 0) return QStringLiteral("error not painted");
    return QStringLiteral("%1 %2 %3 %4").arg(what).arg(rows).arg(steps).arg(drawn);
  };
  const QRegularExpression versions(QStringLiteral("^info-version-"));
  const QRegularExpression comments(QStringLiteral("^comment-"));
  side::Commands commands({
      {"info",
       [&] {
         return show(QStringLiteral("info"), versions, [&](QWidget* context) {
           app::openFileInfo(context, state, node, true, QStringLiteral("Files"));
         });
       }},
      {"comments",
       [&] {
         return show(QStringLiteral("comments"), comments, [&](QWidget* context) {
           app::openComments(context, state, node, QStringLiteral("Info"), true);
         });
       }},
      {"close",
       [&] {
         window.reset();
         return QStringLiteral("closed");
       }},
  });
  say(QStringLiteral("ready"));
  return application.exec();
}

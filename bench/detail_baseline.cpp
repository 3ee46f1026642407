// The baseline of the details benchmark: a minimal Qt Widgets program that sends the commands the
// info page and the comments page send, over the same socket ("node_info" then "node_versions";
// "comments" page after page with the cursor, one connection a call), and shows the same rows as
// two-line items of a QListView over a QStandardItemModel.
//   bench_detail_baseline SOCKET NODE_ID
// It takes the commands of detail_bench.cpp.

#include <QApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QListView>
#include <QLocale>
#include <QStandardItemModel>
#include <QStringList>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>

#include "control_call.h"
#include "files_side.h"

namespace {

namespace side = sk::bench::files;

using sk::bench::call;
using sk::bench::Outcome;

// A value that is missing, null or no ISO date gives an empty string, which joined() and add()
// then leave out. Otherwise the time is turned to the local zone: "2024-03-05T14:07:00.000Z" reads
// "05.03.2024 15:07" one hour east of UTC.
QString dateTime(const QJsonValue& value) {
  const QDateTime at = QDateTime::fromString(value.toString(), Qt::ISODateWithMs);
  return at.isValid() ? at.toLocalTime().toString(QStringLiteral("dd.MM.yyyy HH:mm")) : QString();
}

// Empty parts are dropped before joining, so that no separator stands alone: {"", "text/plain"}
// gives "text/plain", and nothing but empty parts gives an empty string.
QString joined(const QStringList& parts) {
  QStringList kept;
  for (const QString& part : parts)
    if (!part.isEmpty()) kept.append(part);
  return kept.join(QStringLiteral(" · "));
}

// One window with a list; the rows of a page are put in at once when its last reply came.
class Window : public QWidget {
 public:
  explicit Window(QString socket) : socket_(std::move(socket)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(&view_);
    view_.setModel(&model_);
    view_.setEditTriggers(QAbstractItemView::NoEditTriggers);
    view_.setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    view_.setUniformItemSizes(true);
    resize(560, 600);
  }

  // The second command goes out only from the first one's reply, so the two waits add up. The node
  // is captured by value because the reply it comes from is gone by the time the versions arrive.
  void info(const QString& nodeId) {
    send(
        {{QStringLiteral("cmd"), QStringLiteral("node_info")}, {QStringLiteral("node_id"), nodeId}},
        [this, nodeId](const QJsonValue& node) {
          send({{QStringLiteral("cmd"), QStringLiteral("node_versions")},
                {QStringLiteral("node_id"), nodeId}},
               [this, node = node.toObject()](const QJsonValue& versions) {
                 showInfo(node, versions.toObject().value(QStringLiteral("items")).toArray());
               });
        });
  }

  void comments(const QString& nodeId) {
    collected_ = QJsonArray();
    nextPage(nodeId, std::nullopt);
  }

  // The layout makes the window the parent of view_, yet nothing is deleted twice: members are
  // destroyed before the QWidget base deletes its remaining children, and view_ leaves that list
  // as it goes.
  QListView view_;
  QStandardItemModel model_;
  int rows_ = 0;  // of versions or comments, once shown
  bool shown_ = false;
  // Set by send() when a command fails; shown_ then stays false, so a waiter must look at both.
  std::optional<QString> failure_;

 private:
  // On failure `then` is not called, which ends the chain of commands there.
  void send(const QJsonObject& request, std::function<void(const QJsonValue&)> then) {
    call(socket_, request, [this, then = std::move(then)](Outcome outcome) {
      if (const auto* failure = std::get_if<QString>(&outcome))
        failure_ = *failure;
      else
        then(std::get<QJsonValue>(outcome));
    });
  }

  // Called again from each reply's handler, so pages are fetched strictly one after another and
  // collected_ keeps their order. Only a string counts as a cursor: null or a missing key ends the
  // chain and shows the rows.
  void nextPage(const QString& nodeId, const std::optional<QString>& cursor) {
    QJsonObject request{{QStringLiteral("cmd"), QStringLiteral("comments")},
                        {QStringLiteral("node_id"), nodeId}};
    if (cursor) request.insert(QStringLiteral("cursor"), *cursor);
    send(request, [this, nodeId](const QJsonValue& page) {
      const QJsonObject answer = page.toObject();
      for (const QJsonValue& item : answer.value(QStringLiteral("items")).toArray())
        if (item.isObject()) collected_.append(item);
      const QJsonValue next = answer.value(QStringLiteral("next_cursor"));
      if (next.isString())
        nextPage(nodeId, next.toString());
      else
        showComments();
    });
  }

  // The line break makes the item two lines high; without a subtitle it stays at one. The model
  // takes ownership of the item.
  void add(const QString& title, const QString& subtitle) {
    model_.appendRow(
        new QStandardItem(subtitle.isEmpty() ? title : title + QLatin1Char('\n') + subtitle));
  }

  void showInfo(const QJsonObject& node, const QJsonArray& items) {
    model_.clear();
    const QLocale locale = QLocale::system();
    add(node.value(QStringLiteral("name")).toString(), {});
    const QString name = node.value(QStringLiteral("name")).toString();
    // The type is what follows the last dot: "a.tar.gz" gives "GZ". A name without a dot gives -1
    // and so an empty part, leaving the MIME type alone.
    const auto dot = name.lastIndexOf(QLatin1Char('.'));
    add(QStringLiteral("Type"), joined({dot >= 0 ? name.mid(dot + 1).toUpper() : QString(),
                                        node.value(QStringLiteral("mime")).toString()}));
    add(QStringLiteral("Size"),
        locale.formattedDataSize(node.value(QStringLiteral("size")).toInteger()));
    add(QStringLiteral("Created"), dateTime(node.value(QStringLiteral("created_at"))));
    add(QStringLiteral("Modified"), dateTime(node.value(QStringLiteral("modified_at"))));
    add(QStringLiteral("Owner"), node.value(QStringLiteral("owner_name")).toString());
    add(QStringLiteral("Path"), node.value(QStringLiteral("path")).toString());
    add(QStringLiteral("Comments"), {});
    QList<QJsonObject> versions;
    for (const QJsonValue& item : items)
      if (item.isObject()) versions.append(item.toObject());
    // Highest number first: 1, 3, 2 becomes 3, 2, 1. Equal numbers keep the reply's order, and a
    // missing number counts as 0. The hash row below relies on this order, as it takes the first
    // version whatever is_current says.
    std::stable_sort(versions.begin(), versions.end(), [](const auto& a, const auto& b) {
      return a.value(QStringLiteral("number")).toDouble() >
             b.value(QStringLiteral("number")).toDouble();
    });
    if (!versions.isEmpty())
      add(QStringLiteral("SHA-256"), versions.first().value(QStringLiteral("sha256")).toString());
    add(QStringLiteral("Versions (%1)").arg(versions.size()), {});
    for (const QJsonObject& version : versions) {
      const bool current = version.value(QStringLiteral("is_current")).toBool();
      add(QStringLiteral("Version %1%2")
              .arg(version.value(QStringLiteral("number")).toInteger())
              .arg(current ? QStringLiteral(" · current") : QString()),
          joined({dateTime(version.value(QStringLiteral("created_at"))),
                  locale.formattedDataSize(version.value(QStringLiteral("size")).toInteger()),
                  version.value(QStringLiteral("author_name")).toString()}));
    }
    // Counts the versions only, not the rows of details above them.
    rows_ = static_cast<int>(versions.size());
    shown_ = true;
  }

  void showComments() {
    model_.clear();
    for (const QJsonValue& item : collected_) {
      const QJsonObject comment = item.toObject();
      const QJsonObject author = comment.value(QStringLiteral("author")).toObject();
      // The user's own comments show "You" in place of the author's name, so a subtitle may read
      // "You · 05.03.2024 15:07 · edited".
      const QString who = comment.value(QStringLiteral("mine")).toBool()
                              ? QStringLiteral("You")
                              : author.value(QStringLiteral("name")).toString();
      add(comment.value(QStringLiteral("text")).toString(),
          joined({who, dateTime(comment.value(QStringLiteral("created_at"))),
                  comment.value(QStringLiteral("edited_at")).isString() ? QStringLiteral("edited")
                                                                        : QString()}));
    }
    rows_ = static_cast<int>(collected_.size());
    shown_ = true;
  }

  QString socket_;
  // Kept in the window because every page arrives in a separate callback; comments() empties it
  // before the first request.
  QJsonArray collected_;
};

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  // Each page has a window of its own: closing one leaves the program waiting for the next.
  application.setQuitOnLastWindowClosed(false);
  // Checked after QApplication is built, which takes the options it knows, such as -platform, out
  // of argc and argv.
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s SOCKET NODE_ID\n", argv[0]);
    return 2;
  }
  const QString socket = QString::fromLocal8Bit(argv[1]);
  const QString nodeId = QString::fromUtf8(argv[2]);
  std::unique_ptr<Window> window;

  // Opens a window, runs the load, waits for the rows drawn and scrolls them to the end.
  const auto show = [&](const QString& what, const std::function<void(Window&)>& load) {
    QElapsedTimer clock;
    // Started before the window is built, so the time covers its construction, every request and
    // the first painting, but not the scrolling.
    clock.start();
    window = std::make_unique<Window>(socket);
    window->show();
    load(*window);
    // The order matters: painting is awaited only once rows are there and no command failed. If
    // the wait runs out instead, the text after the colon is empty.
    if (!side::until([&] { return window->shown_ || window->failure_.has_value(); }) ||
        window->failure_ || !side::painted(window->view_.viewport()))
      return QStringLiteral("error not shown: ") + window->failure_.value_or(QString());
    const qint64 drawn = clock.elapsed();
    const int steps = side::scrollThrough(&window->view_);
    if (steps < 0) return QStringLiteral("error not painted");
    // The answer holds the page, its rows, the scroll steps and the milliseconds until drawn, as
    // in "comments 120 45 310".
    return QStringLiteral("%1 %2 %3 %4").arg(what).arg(window->rows_).arg(steps).arg(drawn);
  };
  side::Commands commands({
      {"info", [&] { return show(QStringLiteral("info"), [&](Window& w) { w.info(nodeId); }); }},
      {"comments",
       [&] { return show(QStringLiteral("comments"), [&](Window& w) { w.comments(nodeId); }); }},
      {"close",
       [&] {
         // With no window open this does nothing and still answers "closed".
         window.reset();
         return QStringLiteral("closed");
       }},
  });
  // Said only once the commands are set up.
  side::say(QStringLiteral("ready"));
  return application.exec();
}

// The baseline of the share dialog's benchmark: a minimal Qt Widgets program that sends the
// dialog's commands in the dialog's order over the same socket (the policies, the shares and the
// node at once; then the links with their offers and the LDAP shares, each only where the
// policies allow it), one connection a call, and shows the same rows in a QListView over a
// QStandardItemModel; and a search field that waits 250 ms after the last key, then sends
// "directory_search" and shows the people found in the list.
//   bench_share_baseline SOCKET NODE_ID
// It takes the commands of share_dialog_bench.cpp.

#include <QApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QLineEdit>
#include <QListView>
#include <QStandardItemModel>
#include <QTimer>
#include <QVBoxLayout>

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>

#include "control_call.h"
#include "files_side.h"
#include "share_side.h"

namespace {

namespace side = sk::bench::files;

using sk::bench::call;
using sk::bench::Outcome;

// Each command makes or drops a Window, waits for its replies and its painting, and answers with
// counts or an error. Window::open() sends four calls at once, counts their replies down, and only
// then draws the shares and sends the calls the policies permit. Results land in optionals that
// stay empty until an answer is in; opened() and the handlers in main() read them to know when to
// stop waiting. Typing restarts a timer whose end runs search(), and the people found replace the
// access rows in the same model, so a search has to start from a fully opened window.
constexpr int kSearchPauseMs = 250;

// A result without an "items" array gives an empty array: it counts as no rows, not as a failure.
QJsonArray itemsOf(const QJsonValue& result) {
  return result.toObject().value(QStringLiteral("items")).toArray();
}

class Window : public QWidget {
 public:
  Window(QString socket, QString nodeId) : socket_(std::move(socket)), nodeId_(std::move(nodeId)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(&field_);
    layout->addWidget(&view_);
    view_.setModel(&model_);
    view_.setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Holds because each row is two lines of text: the view may take one row's size for all and
    // skip measuring the rest.
    view_.setUniformItemSizes(true);
    pause_.setSingleShot(true);
    // As the interface's own pause: never early.
    pause_.setTimerType(Qt::PreciseTimer);
    pause_.setInterval(kSearchPauseMs);
    // start() on a running timer begins the interval again: keys at 0 and 100 ms lead to one
    // search, at 350 ms.
    connect(&field_, &QLineEdit::textChanged, &pause_, qOverload<>(&QTimer::start));
    connect(&pause_, &QTimer::timeout, this, &Window::search);
    resize(sk::bench::share::kWidth, sk::bench::share::kHeight);
  }

  void open() {
    const QJsonObject byNode{{QStringLiteral("node_id"), nodeId_}};
    // Replies still awaited, shared because open() returns before they arrive and each callback
    // holds its own copy of base. The follow-up calls go out when it reaches 0. A failed
    // shares_list never calls base, so the count stops short and failure_ ends the wait instead.
    auto left = std::make_shared<int>(4);
    auto base = [this, left] {
      if (--*left > 0) return;
      if (failure_) return;
      showAccess();
      // Only what the policies allow.
      linksOn_ = linkPolicy_.value(QStringLiteral("allowed")) != QJsonValue(false);
      // A missing flag reads as false, so a failed share_policy leaves LDAP shares off; links are
      // off only when "allowed" is exactly false.
      ldapOn_ = sharePolicy_.value(QStringLiteral("ldap_groups")).toBool();
      if (linksOn_) {
        send(QStringLiteral("links_list"), {{QStringLiteral("node_id"), nodeId_}},
             [this](const QJsonValue& result) {
               links_ = itemsOf(result);
               showAccess();
             });
        // The offers are not kept and opened() does not wait for them, yet an error here still
        // sets failure_.
        send(QStringLiteral("link_offers"), {}, [](const QJsonValue&) {});
      }
      if (ldapOn_)
        send(QStringLiteral("node_ldap_shares"), {{QStringLiteral("node_id"), nodeId_}},
             [this](const QJsonValue& result) {
               ldapShares_ = itemsOf(result);
               showAccess();
             });
    };
    send(
        QStringLiteral("share_policy"), {},
        [this, base](const QJsonValue& result) {
          sharePolicy_ = result.toObject();
          base();
        },
        [this, base] { base(); });
    send(
        QStringLiteral("link_policy"), {},
        [this, base](const QJsonValue& result) {
          linkPolicy_ = result.toObject();
          base();
        },
        [this, base] {
          // The false must be explicit: an empty policy would turn the links on.
          linkPolicy_ = {{QStringLiteral("allowed"), false}};
          base();
        });
    send(QStringLiteral("shares_list"), byNode, [this, base](const QJsonValue& result) {
      shares_ = itemsOf(result);
      base();
    });
    send(
        QStringLiteral("node_info"), byNode, [base](const QJsonValue&) { base(); },
        [base] { base(); });
  }

  // The access list and the links are all in.
  bool opened() const {
    // Until the fourth reply linksOn_ and ldapOn_ are still false, so shares_ alone would pass;
    // the row count holds it back, with 20 shares loaded against 0 rows. Once all is in, 20
    // shares, 1 LDAP share and 6 links need 27 rows.
    return shares_ && (!linksOn_ || links_) && (!ldapOn_ || ldapShares_) &&
           model_.rowCount() == shown();
  }
  int shown() const {
    return int(shares_.value_or(QJsonArray()).size() + ldapShares_.value_or(QJsonArray()).size() +
               links_.value_or(QJsonArray()).size());
  }

  // The layout makes these two widgets children of the window. As members they are destroyed
  // before the QWidget base, which takes them off its child list, so they are not deleted twice.
  QLineEdit field_;
  QListView view_;
  QStandardItemModel model_;
  std::optional<QJsonArray> shares_, ldapShares_, links_;
  // Stays set once filled, so waiting on it works for a window's first search; each search command
  // makes a new window.
  std::optional<int> found_;  // people shown for the search's text
  std::optional<QString> failure_;

 private:
  // A failure of a command without its own fallback fails the window.
  void send(const QString& command, QJsonObject params, std::function<void(const QJsonValue&)> ok,
            std::function<void()> failed = {}) {
    params.insert(QStringLiteral("cmd"), command);
    call(socket_, params, [this, command, ok, failed](Outcome outcome) {
      if (const auto* result = std::get_if<QJsonValue>(&outcome)) return ok(*result);
      if (failed) return failed();
      failure_ = command + QStringLiteral(": ") + std::get<QString>(outcome);
    });
  }

  void add(const QString& title, const QString& subtitle) {
    // Both lines go into one item, so rowCount() counts entries, as opened() needs. The model owns
    // the item.
    model_.appendRow(new QStandardItem(title + QLatin1Char('\n') + subtitle));
  }

  // The rows as they are known: the shares, the LDAP shares, then the links.
  void showAccess() {
    // Rebuilt from nothing on each call, because the links and the LDAP shares may arrive in
    // either order and the rows must not depend on it.
    model_.clear();
    for (const QJsonValue& item : shares_.value_or(QJsonArray())) {
      const QJsonObject share = item.toObject();
      const QJsonObject recipient = share.value(QStringLiteral("recipient")).toObject();
      add(recipient.value(QStringLiteral("name")).toString(),
          recipient.value(QStringLiteral("email")).toString() + QStringLiteral(" · ") +
              share.value(QStringLiteral("role")).toString());
    }
    for (const QJsonValue& item : ldapShares_.value_or(QJsonArray())) {
      const QJsonObject share = item.toObject();
      add(share.value(QStringLiteral("group")).toObject().value(QStringLiteral("name")).toString(),
          QStringLiteral("LDAP group · %1 of %2 have an account · %3")
              .arg(share.value(QStringLiteral("members_in_system")).toInt())
              .arg(share.value(QStringLiteral("members_total")).toInt())
              .arg(share.value(QStringLiteral("role")).toString()));
    }
    for (const QJsonValue& item : links_.value_or(QJsonArray())) {
      const QJsonObject link = item.toObject();
      add(link.value(QStringLiteral("name")).toString(),
          link.value(QStringLiteral("access")).toString() + QStringLiteral(" · ") +
              link.value(QStringLiteral("url")).toString());
    }
  }

  void search() {
    const QString text = field_.text().trimmed();
    send(QStringLiteral("directory_search"),
         {{QStringLiteral("q"), text}, {QStringLiteral("kind"), QStringLiteral("user")}},
         [this, text](const QJsonValue& result) {
           // The field changed while the call was under way: this answer belongs to an older text
           // and must not replace the rows.
           if (field_.text().trimmed() != text) return;
           model_.clear();
           const QJsonArray people = itemsOf(result);
           for (const QJsonValue& item : people) {
             const QJsonObject person = item.toObject();
             add(person.value(QStringLiteral("name")).toString(),
                 person.value(QStringLiteral("email")).toString());
           }
           found_ = int(people.size());
         });
  }

  QString socket_;
  QString nodeId_;
  QJsonObject sharePolicy_, linkPolicy_;
  bool linksOn_ = false;
  bool ldapOn_ = false;
  QTimer pause_;
};

}  // namespace

int main(int argc, char** argv) {
  // Comes before the argument check because QApplication removes the options it knows from argc
  // and argv.
  QApplication application(argc, argv);
  application.setQuitOnLastWindowClosed(false);
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s SOCKET NODE_ID\n", argv[0]);
    return 2;
  }
  const QString socket = QString::fromLocal8Bit(argv[1]);
  const QString nodeId = QString::fromUtf8(argv[2]);
  std::unique_ptr<Window> window;

  // Returns nothing on success, else the line to answer with. A failure ends the wait early; after
  // a plain timeout the text behind the colon is empty.
  const auto opened = [&]() -> std::optional<QString> {
    window = std::make_unique<Window>(socket, nodeId);
    window->show();
    window->open();
    if (!side::until([&] { return window->opened() || window->failure_.has_value(); }) ||
        window->failure_ || !side::painted(window->view_.viewport()))
      return QStringLiteral("error not drawn: ") + window->failure_.value_or(QString());
    return std::nullopt;
  };
  std::map<std::string, side::Commands::Handler> handlers{
      {"dialog",
       [&] {
         // shares_ is set once opened() succeeds, but the other two stay empty when the policies
         // rule them out, and then count as 0.
         if (const auto failed = opened()) return *failed;
         return QStringLiteral("dialog %1 %2 %3")
             .arg(window->shares_->size())
             .arg(window->ldapShares_.value_or(QJsonArray()).size())
             .arg(window->links_.value_or(QJsonArray()).size());
       }},
      {"close",
       [&] {
         window.reset();
         return QStringLiteral("closed");
       }},
  };
  for (int k = 0; k < sk::bench::share::kSearchTexts; ++k)
    handlers.emplace("search " + std::to_string(k), [&, k] {
      if (const auto failed = opened()) return *failed;
      window->field_.setFocus();
      QElapsedTimer clock;
      // Loading the dialog is already over, so the time covers the 250 ms pause, the directory
      // call and the painting.
      clock.start();
      window->field_.setText(sk::bench::share::searchText(k));
      if (!side::until(
              [&] { return window->found_.has_value() || window->failure_.has_value(); }) ||
          window->failure_ || !side::painted(window->view_.viewport()))
        return QStringLiteral("error not found: ") + window->failure_.value_or(QString());
      return QStringLiteral("search %1 %2").arg(*window->found_).arg(clock.elapsed());
    });
  side::Commands commands(std::move(handlers));
  side::say(QStringLiteral("ready"));
  return application.exec();
}

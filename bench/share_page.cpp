// The measured side of the share dialog's benchmark: the interface's share dialog of a file over
// the state of the instance "default" (whose core runs), in a window of the baseline's size.
//   bench_share_page NODE_ID
// It takes the commands of share_dialog_bench.cpp.

#include <QApplication>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QVBoxLayout>

#include <cstdio>
#include <memory>

#include "files/share_controller.h"
#include "files/share_dialog.h"
#include "files/share_people_page.h"
#include "files_side.h"
#include "page_state.h"
#include "share_side.h"
#include "ui/adaptive_ui.h"
#include "ui/macos/widgets_fields.h"

namespace {

namespace side = sk::bench::files;

// Answers each command by building a fresh Window around the interface's own dialog page and
// reading the page's controller for what has loaded. Data in the controller is not enough: the
// handlers also wait until the widget named after the last record's id exists, and then for the
// scroll area to be painted. The search pushes a people page onto the same navigator and times
// only the part after the text is set. idText() supplies the end of those widget names; it goes
// through QVariant because QJsonValue::toString() would give an empty string for a numeric id.
QString idText(const QJsonObject& record) {
  return record.value(QStringLiteral("id")).toVariant().toString();
}

// A window with the dialog of the node on its navigator.
struct Window {
  Window(app::AppState& state, const QJsonObject& node, const app::L& l) {
    widget.resize(sk::bench::share::kWidth, sk::bench::share::kHeight);
    auto* layout = new QVBoxLayout(&widget);
    layout->setContentsMargins(0, 0, 0, 0);
    // The page keeps a reference to l, so l must outlive the window; main() declares it, like the
    // state, before the window.
    dialog = new app::ShareDialogPage(state, node, true, app::ShareTab::People,
                                      [&l]() -> const app::L& { return l; });
    navigator = new app::AdaptiveNavigator(dialog);
    layout->addWidget(navigator);
    widget.show();
  }
  // The access list and the links drawn: the rows of the last of each are there.
  QWidget* lastRows() {
    // An empty list has no last row to look for and counts as not drawn, so the file needs at
    // least one share, one LDAP share and one link, or the wait runs out.
    const app::ShareController& c = *dialog->controller();
    if (!c.shares() || !c.links() || !c.ldapShares() || c.links()->isEmpty() ||
        c.ldapShares()->isEmpty() || c.shares()->isEmpty())
      return nullptr;
    // Has to come before the lookups, which search the widgets by name: for id 17 the share's row
    // is "sd-share-17".
    dialog->renderNow();
    QWidget* share =
        widget.findChild<QWidget*>(QStringLiteral("sd-share-") + idText(c.shares()->last()));
    QWidget* ldap = widget.findChild<QWidget*>(QStringLiteral("sd-ldap-share-") +
                                               idText(c.ldapShares()->last()));
    QWidget* link =
        widget.findChild<QWidget*>(QStringLiteral("sd-link-") + idText(c.links()->last()));
    return share && ldap && link ? link : nullptr;
  }
  bool painted() {
    // Without a scroll area there is nothing to check, and the answer is false.
    QAbstractScrollArea* area = side::tallest(&widget);
    return area && side::painted(area->viewport());
  }
  QWidget widget;
  app::ShareDialogPage* dialog;
  // Owned by the widget tree: the layout makes it a child of widget, which deletes it.
  app::AdaptiveNavigator* navigator;
};

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  application.setQuitOnLastWindowClosed(false);
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s NODE_ID\n", argv[0]);
    return 2;
  }
  // The page gets this record as it is, so the name matches the file the benchmark puts on the
  // server.
  const QJsonObject node{
      {"id", QString::fromUtf8(argv[1])}, {"name", QStringLiteral("Отчёт.docx")}, {"type", "file"}};
  side::PageState pageState;
  // Ends before "ready" is printed, so no command is taken without a sign-in.
  if (!pageState.signedIn()) return 1;
  app::AppState& state = pageState.state;
  const std::unique_ptr<app::L> l = app::makeLEn();
  std::unique_ptr<Window> window;

  std::map<std::string, side::Commands::Handler> handlers{
      {"dialog",
       [&] {
         window = std::make_unique<Window>(state, node, *l);
         // The rows lie below the window's fold: the page's scroll area is painted.
         if (!side::until([&] { return window->lastRows() != nullptr; }) || !window->painted())
           return QStringLiteral("error not drawn");
         const app::ShareController& c = *window->dialog->controller();
         return QStringLiteral("dialog %1 %2 %3")
             .arg(c.shares()->size())
             .arg(c.ldapShares()->size())
             .arg(c.links()->size());
       }},
      {"close",
       [&] {
         window.reset();
         return QStringLiteral("closed");
       }},
  };
  for (int k = 0; k < sk::bench::share::kSearchTexts; ++k)
    handlers.emplace("search " + std::to_string(k), [&, k] {
      window = std::make_unique<Window>(state, node, *l);
      app::ShareController* c = window->dialog->controller();
      // Waits for the shares only; links and LDAP rows play no part in the search.
      if (!side::until([&] { return c->shares().has_value(); }))
        return QStringLiteral("error not loaded");
      auto* people = new app::AddPeoplePage(c, true, [&]() -> const app::L& { return *l; });
      window->navigator->push(people);
      app::MacTextField* field = nullptr;
      // Groups and departments must be in before the clock starts, or their loading would count as
      // search time.
      if (!side::until([&] {
            field = window->widget.findChild<app::MacTextField*>(QStringLiteral("sd-search"));
            return field && c->groups().has_value() && c->departments().has_value();
          }))
        return QStringLiteral("error no search field");
      const QString text = sk::bench::share::searchText(k);
      QElapsedTimer clock;
      clock.start();
      field->setText(text);
      QWidget* found = nullptr;
      // The query must equal the text, so that results of another text do not end the wait. No
      // results never ends it either: a search that finds nobody answers with an error, not with
      // 0.
      if (!side::until([&] {
            if (c->searching(app::ShareScope::People) ||
                c->results(app::ShareScope::People).isEmpty() ||
                c->query(app::ShareScope::People) != text)
              return false;
            people->renderNow();
            found = window->widget.findChild<QWidget*>(
                QStringLiteral("sd-found-") + idText(c->results(app::ShareScope::People).last()));
            return found != nullptr;
          }) ||
          !window->painted())
        return QStringLiteral("error not found");
      return QStringLiteral("search %1 %2")
          .arg(c->results(app::ShareScope::People).size())
          .arg(clock.elapsed());
    });
  // Takes over the handlers, which refer to main()'s locals; these stay alive until exec()
  // returns.
  side::Commands commands(std::move(handlers));
  side::say(QStringLiteral("ready"));
  return application.exec();
}

// What a user of the share dialog waits for, against the commands behind it, in the same run.
// The interface is this process and the service `sk-core serve` a process of its own, as on a
// user's machine; the fake server runs here and holds a file shared with 20 people, an LDAP group
// and 6 public links.
//  - The dialog, from its making until the access list and the links are drawn, against the
//    slowest of its seven commands sent alone through the control socket by the same client:
//    at most 1.5 times that.
//  - People search, from the last keystroke until the results are drawn: the 250 ms the search
//    waits for more typing, then at most 1.5 times one "directory_search" round trip alone.
// Medians of the rounds; the ways take turns within a round. The service keeps its sign-in in the
// keyring: the suite runs this under scripts/with-keyring.

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonObject>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "files/share_controller.h"
#include "files/share_dialog.h"
#include "files/share_people_page.h"
#include "ratio.h"
#include "service_process.h"
#include "state.h"
#include "ui/adaptive_ui.h"

namespace {

constexpr const char* kCore = SK_CORE_BIN;
constexpr double kDialogLimit = 1.5;
constexpr double kSearchLimit = 1.5;
constexpr double kDebounceSeconds = 0.25;
constexpr int kWaitMs = 30 * 1000;

std::string gNode;

void seed(sk::fake::FakeServer& server) {
  server.set_share_policy({{"ldap_groups", true}});
  const auto root = server.root_of(server.personal_storage("alice"));
  gNode = server.put_file(root, "Отчёт.docx", "report");
  std::vector<std::string> logins;
  for (int i = 0; i < 20; ++i) {
    sk::fake::UserSpec user;
    user.login = fmt::format("user{}", i);
    user.password = user.login + "-pass";
    user.display_name = fmt::format("Сотрудник Номер{}", i);
    user.email = user.login + "@bench.test";
    server.add_user(user);
    server.share_with(gNode, server.user_id(user.login), i % 2 ? "viewer" : "editor");
    logins.push_back(user.login);
  }
  const auto group = server.add_group("Отдел", logins, {"Новый Сотрудник"});
  server.share_with(gNode, group, "viewer");
  for (int i = 0; i < 6; ++i)
    server.add_link(gNode, {{"name", fmt::format("Ссылка {}", i)}, {"access", "download"}});
}

// Runs the event loop until the condition holds, checked after each batch of events and at least
// every millisecond; false after kWaitMs. The loop sleeps between events: the wait itself must not
// take the processor from what it waits for.
bool until(const std::function<bool()>& condition) {
  QElapsedTimer waited;
  waited.start();
  QTimer tick;
  tick.start(1);
  while (!condition()) {
    if (waited.elapsed() > kWaitMs) return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  return true;
}

// One command through the interface's client, to its reply; seconds, or none when it failed.
std::optional<double> timedCommand(app::AppState& state, const QString& command,
                                   const app::Params& params) {
  QObject context;
  std::optional<bool> ok;
  QElapsedTimer timer;
  timer.start();
  state.ipc().call(command, params, &context, [&](app::Reply reply) { ok = reply.ok(); });
  if (!until([&] { return ok.has_value(); }) || !*ok) return std::nullopt;
  return double(timer.nsecsElapsed()) / 1e9;
}

struct Bench {
  std::unique_ptr<app::L> lang = app::makeLEn();
  app::HostBridge host;
  app::AppState state{app::Instance(QStringLiteral("default")), host};
  QJsonObject node;

  // A shown window with the dialog; the time until its access list and links are drawn.
  std::optional<double> openDialog() {
    QElapsedTimer timer;
    timer.start();
    QWidget window;
    window.resize(560, 760);
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* page = new app::ShareDialogPage(state, node, true, app::ShareTab::People,
                                          [this]() -> const app::L& { return *lang; });
    layout->addWidget(new app::AdaptiveNavigator(page));
    window.show();
    const bool drawn = until([&] {
      const app::ShareController& c = *page->controller();
      if (!c.shares() || !c.links() || !c.ldapShares()) return false;
      page->renderNow();
      return c.shares() && c.links() && c.ldapShares() && !c.ldapShares()->isEmpty() &&
             !c.links()->isEmpty() &&
             window.findChild<QWidget*>(
                 QStringLiteral("sd-ldap-share-") +
                 c.ldapShares()->value(0).value("id").toVariant().toString()) &&
             window.findChild<QWidget*>(QStringLiteral("sd-link-") +
                                        c.links()->value(0).value("id").toVariant().toString());
    });
    if (!drawn) return std::nullopt;
    window.grab();
    return double(timer.nsecsElapsed()) / 1e9;
  }

  // The slowest of the dialog's commands, each sent alone.
  std::optional<double> slowestCommand() {
    const QJsonValue id = node.value("id");
    const QList<QPair<QString, app::Params>> commands{{"share_policy", {}},
                                                      {"link_policy", {}},
                                                      {"shares_list", {{"node_id", id}}},
                                                      {"node_info", {{"node_id", id}}},
                                                      {"links_list", {{"node_id", id}}},
                                                      {"link_offers", {}},
                                                      {"node_ldap_shares", {{"node_id", id}}}};
    double slowest = 0;
    for (const auto& [command, params] : commands) {
      const auto seconds = timedCommand(state, command, params);
      if (!seconds) return std::nullopt;
      slowest = std::max(slowest, *seconds);
    }
    return slowest;
  }

  // The add-people page of a loaded dialog; a search typed into it, timed from the keystroke
  // until the people found are drawn.
  std::optional<double> searchPeople(int round) {
    QWidget window;
    window.resize(560, 760);
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* dialog = new app::ShareDialogPage(state, node, true, app::ShareTab::People,
                                            [this]() -> const app::L& { return *lang; });
    auto* navigator = new app::AdaptiveNavigator(dialog);
    layout->addWidget(navigator);
    window.show();
    if (!until([&] { return dialog->controller()->shares().has_value(); })) return std::nullopt;
    navigator->push(new app::AddPeoplePage(dialog->controller(), true,
                                           [this]() -> const app::L& { return *lang; }));
    app::MacTextField* field = nullptr;
    if (!until([&] {
          field = window.findChild<app::MacTextField*>(QStringLiteral("sd-search"));
          return field && dialog->controller()->groups().has_value() &&
                 dialog->controller()->departments().has_value();
        }))
      return std::nullopt;
    // Another text each round: nothing is answered from what an earlier round left.
    const QString text = QStringLiteral("Номер%1").arg(round % 10);
    QElapsedTimer timer;
    timer.start();
    field->setText(text);
    auto* people = qobject_cast<app::AddPeoplePage*>(navigator->top());
    const bool drawn = until([&] {
      const app::ShareController& c = *dialog->controller();
      if (c.searching() || c.results().isEmpty() || c.query() != text) return false;
      people->renderNow();
      return window.findChild<QWidget*>(QStringLiteral("sd-found-") +
                                        c.results().first().value("id").toVariant().toString()) !=
             nullptr;
    });
    if (!drawn) return std::nullopt;
    window.grab();
    return double(timer.nsecsElapsed()) / 1e9;
  }

  std::optional<double> searchAlone(int round) {
    return timedCommand(state, "directory_search",
                        {{"q", QStringLiteral("Номер%1").arg(round % 10)}, {"kind", "user"}});
  }
};

double median(std::vector<double> seconds) {
  const auto middle = seconds.begin() + static_cast<std::ptrdiff_t>(seconds.size() / 2);
  std::nth_element(seconds.begin(), middle, seconds.end());
  return *middle;
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  sk::bench::ServiceProcess service{"sk-sd-", kCore, {}, seed};
  if (service.failure) {
    std::printf("FAILED set-up: %s\n", service.failure->c_str());
    return 1;
  }
  QApplication application(argc, argv);
  Bench bench;
  bench.node =
      QJsonObject{{"id", QString::fromStdString(gNode)}, {"name", "Отчёт.docx"}, {"type", "file"}};
  const int rounds = sk::bench::short_run() ? 3 : 30;
  std::vector<double> dialog, commands, search, searchCommand;
  // One round first, not counted: the service's and the toolkit's first-use costs.
  for (int round = -1; round < rounds; ++round) {
    std::optional<double> times[4];
    // The ways take turns, each round starting with another one.
    for (int k = 0; k < 4; ++k) {
      const int way = (k + round + 1) % 4;
      switch (way) {
        case 0:
          times[0] = bench.openDialog();
          break;
        case 1:
          times[1] = bench.slowestCommand();
          break;
        case 2:
          times[2] = bench.searchPeople(round + 1);
          break;
        default:
          times[3] = bench.searchAlone(round + 1);
          break;
      }
      if (!times[way]) {
        std::printf("FAILED: way %d of round %d\n", way, round);
        return 1;
      }
    }
    if (round < 0) continue;
    dialog.push_back(*times[0]);
    commands.push_back(*times[1]);
    search.push_back(*times[2]);
    searchCommand.push_back(*times[3]);
  }
  const double dialogS = median(dialog);
  const double commandS = median(commands);
  const double searchS = median(search);
  const double searchCommandS = median(searchCommand);
  if (!(dialogS > 0) || !(commandS > 0) || !(searchS > 0) || !(searchCommandS > 0)) {
    std::printf("FAILED: a side measured no time\n");
    return 1;
  }
  const double dialogRatio = dialogS / commandS;
  const double searchRatio = (searchS - kDebounceSeconds) / searchCommandS;
  std::printf(
      "share dialog drawn: %.2f ms; slowest of its commands alone: %.2f ms; ratio %.2f "
      "(limit %.1f)\n",
      dialogS * 1e3, commandS * 1e3, dialogRatio, kDialogLimit);
  std::printf(
      "people found drawn after the last key: %.2f ms; directory_search alone: %.2f ms; "
      "(found - 250 ms) / search = %.2f (limit %.1f)\n",
      searchS * 1e3, searchCommandS * 1e3, searchRatio, kSearchLimit);
  if (sk::bench::short_run()) return 0;
  return dialogRatio <= kDialogLimit && searchRatio <= kSearchLimit ? 0 : 1;
}

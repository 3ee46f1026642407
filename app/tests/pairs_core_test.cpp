// The folder pairs page against the real core: `sk-core serve` in a temporary home, signed in to
// the in-process fake company server over plain HTTP. A pair is added through the sheet, walked
// through every state the core can be brought to, and each action is driven through its button.

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QtTest>

#include <nlohmann/json.hpp>

#include "l10n/app_localizations.h"
#include "support/files.h"
#include "support/real_core.h"
#include "support/screenshot.h"
#include "support/wait.h"
#include "ui/macos/add_pair_sheet.h"
#include "ui/macos/ignore_editor.h"
#include "ui/macos/pairs_page.h"
#include "ui/macos/widgets.h"

using app::MacButton;
using app::MacRow;
using app::test::waitFor;

namespace {

// The real core of the instance "default" signed in to the fake server, and the page over its
// state on a window-sized host.
struct CorePage : app::test::RealCore {
  CorePage()
      : app::test::RealCore([](sk::fake::FakeServer& fake) {
          // A small threshold, so that three deletions at once stop the pair.
          fake.set_policy({{"sync_allowed", true},
                           {"mount_allowed", true},
                           {"offline_allowed", true},
                           {"mass_delete_threshold", 2}});
        }) {
    signIn();
    page = new app::MacPairsPage(*state, &window, [this](QWidget*, auto done) {
      done(std::optional<QString>(local + "/"));
    });
    window.resize(900, 1100);
    page->resize(900, 1100);
    window.show();
  }
  ~CorePage() { delete page; }

  // Refreshes the status until the condition holds.
  bool refreshUntil(const std::function<bool()>& condition) {
    return waitFor("the refreshed status", [&] { return refresh() && condition(); });
  }
  template <class T = QWidget>
  T* find(const QString& key) {
    return window.findChild<T*>(key);
  }
  void click(const QString& key) {
    auto* button = find<QAbstractButton>(key);
    QVERIFY2(button && button->isVisible() && button->isEnabled(), qPrintable(key));
    QTest::mouseClick(button, Qt::LeftButton);
  }
  QString pill() { return find<app::MacStatusPill>("pair-state-" + id)->text(); }
  bool localHas(const QString& name, const QString& content) {
    return QString::fromUtf8(app::test::readAll(local + "/" + name)) == content;
  }
  std::string put(const std::string& name, const std::string& content) {
    return server->put_file(folder, name, content);
  }

  QWidget window;
  app::MacPairsPage* page = nullptr;
  QString local;
  std::string folder;
  QString id;
};

}  // namespace

class PairsCoreTest : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  void init() { app::setMacAnimations(false); }

  void aPairThroughItsStates() {
    CorePage r;
    // This core keeps no interface language: the window speaks the system's.
    const auto l = app::chooseLanguage(std::nullopt, QLocale::system().uiLanguages()) == "ru"
                       ? app::makeLRu()
                       : app::makeLEn();
    const std::string storage = r.server->personal_storage(r.login);
    const std::string root = r.server->root_of(storage);
    r.folder = r.server->make_folder(root, "Синхронизация");
    r.put("план.txt", "план на неделю\n");
    r.local = r.home.path() + "/Work";
    QVERIFY(QDir().mkpath(r.local));
    {
      QFile note(r.local + "/заметка.txt");
      QVERIFY(note.open(QIODevice::WriteOnly));
      note.write("остаётся на месте\n");
    }

    // The sheet: the storages, then the personal storage's folders, then ours.
    QVERIFY(r.find("pairs-add")->isEnabled());
    r.click("pairs-add");
    auto* sheet = r.find<app::MacAddPairSheet>("add-pair-sheet");
    QVERIFY(sheet != nullptr);
    WAIT_FOR(!sheet->loading());
    QVERIFY2(!sheet->error(), qPrintable(sheet->error().value_or("")));
    const QString rootKey = "add-pair-item-" + QString::fromStdString(root);
    QVERIFY(r.find(rootKey) != nullptr);
    const QString storageTitle = r.find<MacRow>(rootKey)->title();
    QTest::mouseClick(r.find(rootKey), Qt::LeftButton);
    WAIT_FOR(!sheet->loading());
    const QString folderKey = "add-pair-item-" + QString::fromStdString(r.folder);
    QVERIFY2(r.find(folderKey) != nullptr, qPrintable(sheet->error().value_or("")));
    QTest::mouseClick(r.find(folderKey), Qt::LeftButton);
    WAIT_FOR(!sheet->loading());
    r.click("add-pair-choose");
    QCOMPARE(*sheet->localPath(), r.local);
    // The first cycle waits on the server's listing: the pair shows its first comparison.
    r.server->script("GET nodes/*/children", {sk::fake::Step::gated_answer()});
    QPointer<app::MacAddPairSheet> open = sheet;
    r.click("add-pair-create");
    WAIT_FOR(!open);
    QCOMPARE(r.state->pairs().size(), 1);
    const QJsonObject pair = r.state->pairs().first();
    r.id = pair.value("id").toString();
    QCOMPARE(pair.value("remote_title").toString(), storageTitle + " / Синхронизация");
    QCOMPARE(pair.value("local_path").toString(), r.local);
    QCOMPARE(pair.value("direction").toString(), QStringLiteral("both"));
    QVERIFY2(r.pill() == l->pick("First comparison with the server…", "Первая сверка с сервером…"),
             qPrintable(r.find<MacRow>("pair-problem-" + r.id)->title()));
    WAIT_FOR(r.server->gated_requests() == 1);
    r.server->release_gated();
    WAIT_FOR(r.localHas("план.txt", "план на неделю\n"));
    WAIT_FOR(!r.server->node_at(storage, "Синхронизация/заметка.txt").empty());
    QVERIFY(r.refreshUntil(
        [&] { return r.pill() == l->pick("Everything is in sync", "Всё синхронизировано"); }));
    QCOMPARE(r.find<MacRow>("pair-main-" + r.id)->title(), r.local);

    // A file put on the server reaches the local folder; "Sync now" wakes the pair.
    r.put("новости.txt", "свежие новости\n");
    r.click("pair-sync-" + r.id);
    WAIT_FOR(r.localHas("новости.txt", "свежие новости\n"));

    // Pause and resume.
    r.click("pair-pause-" + r.id);
    QVERIFY(r.refreshUntil([&] { return r.pill() == l->pick("Paused", "На паузе"); }));
    QCOMPARE(r.find<MacButton>("pair-pause-" + r.id)->text(), l->pick("Resume", "Продолжить"));
    QCOMPARE(r.find<MacButton>("pair-pause-" + r.id)->kind(), app::MacButtonKind::Primary);
    r.click("pair-pause-" + r.id);
    QVERIFY(r.refreshUntil([&] { return r.state->pairs().first().value("paused") == false; }));
    QCOMPARE(r.find<MacButton>("pair-pause-" + r.id)->text(), l->pick("Pause", "Пауза"));

    // Syncing: a download held by the server.
    r.server->script("GET files/*/content", {sk::fake::Step::gated_answer()});
    r.put("отчёт.txt", "квартальный отчёт\n");
    r.click("pair-sync-" + r.id);
    QVERIFY(r.refreshUntil(
        [&] { return r.pill().startsWith(l->pick("Syncing: ", "Синхронизация: ")); }));
    // The status says so before the request reaches the server: released only once it is held.
    WAIT_FOR(r.server->gated_requests() == 1);
    r.server->release_gated();
    WAIT_FOR(r.localHas("отчёт.txt", "квартальный отчёт\n"));

    // Stopped: a folder of three files goes at once (one server operation, so no cycle sees a
    // part of it), over the threshold of two; "Resume" lets the deletions through.
    const std::string old = r.server->make_folder(r.folder, "Старое");
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) r.server->put_file(old, name, name);
    r.click("pair-sync-" + r.id);
    WAIT_FOR(r.localHas("Старое/c.txt", "c.txt"));
    r.server->trash_node(old);
    r.click("pair-sync-" + r.id);
    QVERIFY(r.refreshUntil([&] {
      return r.pill() == l->pick("Stopped: needs your review", "Остановлено: нужна ваша проверка");
    }));
    auto* problem = r.find<MacRow>("pair-problem-" + r.id);
    QVERIFY(problem->isVisible());
    QVERIFY2(problem->title().startsWith(l->pick("Stopped: ", "Остановлена: ") +
                                         "За один цикл набралось "),
             qPrintable(problem->title()));
    QVERIFY(r.localHas("Старое/a.txt", "a.txt"));
    QCOMPARE(r.find<MacButton>("pair-pause-" + r.id)->text(), l->pick("Resume", "Продолжить"));
    app::test::saveScreenshot(&r.window, "pairs-real-core-stopped");
    r.click("pair-pause-" + r.id);
    WAIT_FOR(!QFile::exists(r.local + "/Старое"));
    QVERIFY(r.refreshUntil([&] { return !r.find("pair-problem-" + r.id)->isVisible(); }));

    // An error: the server refuses the content of a new file.
    std::vector<sk::fake::Step> refusals(
        40, sk::fake::Step::error(403, "forbidden", "Нет доступа к файлу"));
    r.server->script("GET files/*/content", refusals);
    r.put("закрытый.txt", "секрет\n");
    r.click("pair-sync-" + r.id);
    QVERIFY(r.refreshUntil([&] {
      return r.pill() == l->pick("Some errors, will retry automatically",
                                 "Есть ошибки, повторим автоматически");
    }));
    QVERIFY(r.find<MacRow>("pair-problem-" + r.id)
                ->title()
                .startsWith(l->pick("Last error: ", "Последняя ошибка: ")));
    app::test::saveScreenshot(&r.window, "pairs-real-core-error");
    r.server->clear_scripts();

    // The exclusions: every change sends the whole list; the shown list is the core's.
    r.click("pair-ignore-" + r.id);
    auto* editor = r.find<app::IgnoreEditor>("ignore-editor");
    QVERIFY(editor != nullptr);
    auto* input = r.find<app::MacTextField>("ignore-input");
    for (const char* mask : {"  *.bak ", "~*"}) {
      input->setText(QString::fromUtf8(mask));
      r.click("ignore-add");
      WAIT_FOR(!editor->saving());
      QVERIFY2(!editor->error(), qPrintable(editor->error().value_or("")));
    }
    QCOMPARE(editor->masks(), (QStringList{"*.bak", "~*"}));
    QVERIFY(r.find("ignore-*.bak")->isVisible());
    input->setText("docs/*.bak");
    r.click("ignore-add");
    WAIT_FOR(!editor->saving());
    QCOMPARE(r.find<app::MacLabel>("ignore-error")->text(),
             QStringLiteral("маска «docs/*.bak» — для имени файла или папки, без пути: например "
                            "*.bak или node_modules"));
    QCOMPARE(editor->masks(), (QStringList{"*.bak", "~*"}));
    QCOMPARE(input->text(), QStringLiteral("docs/*.bak"));
    r.click("ignore-remove-~*");
    WAIT_FOR(!editor->saving());
    QCOMPARE(editor->masks(), QStringList{"*.bak"});
    r.click("ignore-ok");
    WAIT_FOR(r.find("ignore-editor") == nullptr);
    QCOMPARE(r.state->pairs().first().value("ignore").toArray(), QJsonArray{"*.bak"});
    QCOMPARE(r.find<MacButton>("pair-ignore-" + r.id)->text(),
             l->pick("Exclusions", "Исключения") + ": 1");

    // Remove: a cancelled question sends nothing; "Remove" removes the pair, the files stay.
    r.click("pair-remove-" + r.id);
    auto alerts = app::MacAlert::openAlerts(r.page);
    QCOMPARE(alerts.size(), 1);
    alerts.first()->finish(false);
    QVERIFY(r.refresh());
    QCOMPARE(r.state->pairs().size(), 1);
    r.click("pair-remove-" + r.id);
    alerts = app::MacAlert::openAlerts(r.page);
    QCOMPARE(alerts.size(), 1);
    for (QAbstractButton* button : alerts.first()->buttons())
      if (button->objectName() == "pair-remove-confirm") QTest::mouseClick(button, Qt::LeftButton);
    QVERIFY(r.refreshUntil([&] { return r.state->pairs().isEmpty(); }));
    QVERIFY(r.find("pairs-empty")->isVisible());
    QVERIFY(r.find("pair-" + r.id) == nullptr);
    QVERIFY(r.localHas("заметка.txt", "остаётся на месте\n"));
  }
};

QTEST_MAIN(PairsCoreTest)
#include "pairs_core_test.moc"

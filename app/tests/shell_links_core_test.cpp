// The link copies and the shell commands against the real core and the in-process fake company
// server: public links found, made or left to the share dialog as the policy and the links have
// it, the link for colleagues, and commands that arrive before sign-in and run in the window.

#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QVBoxLayout>
#include <QtTest>

#include <nlohmann/json.hpp>

#include "files/file_info_page.h"
#include "files/share_dialog.h"
#include "files/share_link_page.h"
#include "l10n/app_localizations.h"
#include "support/real_core.h"
#include "support/screenshot.h"
#include "support/table_views.h"
#include "support/views.h"
#include "support/wait.h"
#include "ui/adaptive_page.h"
#include "ui/macos/files/files_page.h"
#include "ui/macos/files/files_table.h"
#include "ui/macos/shell.h"
#include "ui/macos/widgets.h"
#include "ui/shell_commands.h"

using namespace app;
using json = nlohmann::json;

namespace {

// Checks what the link copies and the shell commands do against a real core and a fake server in
// the test's own process. The tests build a LinkCore, prepare the server's policy, links or
// scripted answers, run the action, and compare the message, the clipboard and the pages opened
// with what is expected. Expected addresses and error texts are mostly asked from the core
// directly. The clipboard is shared by the whole application, so the text "before" is put there
// first and marks that nothing was copied.
QString timeIn(int days) {
  // A negative count gives a time in the past: timeIn(-2) is the end of a link that has already
  // expired.
  return QDateTime::currentDateTimeUtc().addDays(days).toString(Qt::ISODate);
}

// The local date of a link's end as the messages show it.
QString dateOf(const QJsonValue& at) {
  // Converted to local time before formatting, since the day can differ: 2030-01-01T22:30:00Z is
  // "02.01.2030" two hours east of UTC. Callers check for a missing end first, because a null
  // value would give an empty text here.
  return QDateTime::fromString(at.toString(), Qt::ISODate).toLocalTime().toString("dd.MM.yyyy");
}

// The real core signed in, and a shown window to run the copies from.
struct LinkCore : test::RealCore {
  // The sign-in is part of the setup, so a test that needs the signed-out state has to log out
  // itself.
  LinkCore() {
    signIn();
    window.resize(1000, 760);
    window.show();
  }
  // A new file of the user's drive, as the core lists it.
  QJsonObject file(const std::string& name) {
    const std::string storage = server->personal_storage(login);
    const std::string id = server->put_file(server->root_of(storage), name, "x");
    // Asked back from the core instead of being built by hand, so that the node has the same
    // fields as in the application.
    return info(id);
  }
  QJsonObject info(const std::string& id) {
    const Reply reply = direct("node_info", {{"node_id", QString::fromStdString(id)}});
    // A failed lookup gives an empty object and leaves the core's text in the log, so a later
    // check on a missing field can be traced to it.
    if (!reply.ok()) qWarning() << reply.failure().text;
    return reply.ok() ? reply.value() : QJsonObject{};
  }
  // Runs copyPublicLink to its end; what it said, and the page it handed over, if any.
  void copyPublic(const QJsonObject& node, const L& l) {
    // Cleared on each run, because one LinkCore serves many copies and the checks look at the last
    // one alone.
    said.clear();
    presented = nullptr;
    bool ended = false;
    copyPublicLink(
        &window, *state, node, true, l, [this](const QString& text) { said << text; },
        [this](QWidget* page) {
          // Remembered before the sheet is opened, so that the test can check which page was
          // handed over.
          presented = page;
          presentSheet(&window, page, QSize(620, 640));
        },
        [&] { ended = true; });
    WAIT_FOR(ended);
  }
  QStringList routes() const {
    QStringList out;
    for (const auto& request : server->requests()) out << QString::fromStdString(request.route);
    return out;
  }
  // Keeps the requests that create links and parses their bodies, in the order they came. Counting
  // starts at the last clear_requests(), so an empty array means that no link was requested since
  // then.
  json linkBodies() const {
    json out = json::array();
    for (const auto& request : server->requests())
      if (request.route == "POST nodes/*/links") out.push_back(json::parse(request.body));
    return out;
  }

  QWidget window;
  QStringList said;
  // A QPointer becomes null when the page is destroyed, so closing the sheet leaves no dangling
  // pointer here.
  QPointer<QWidget> presented;
};

}  // namespace

class ShellLinksCoreTest : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  // The setting is not tied to a window or a core, so it is switched off before each test and on
  // again after it.
  void init() { setMacAnimations(false); }
  void cleanup() { setMacAnimations(true); }

  // What "Copy public link" comes to for each policy and set of links, in both languages.
  void publicLinkOutcomes() {
    LinkCore core;
    const auto en = makeLEn();
    const auto ru = makeLRu();
    // The values -1 and -2 for copied differ in what the server may see: -1 expects exactly one
    // request for a new link, -2 expects none and an untouched clipboard. An index of 0 or more
    // refers to the order in links and also expects no request.
    struct Case {
      const char* name;
      json policy;
      std::vector<json> links;
      json rights;  // null: the owner's
      int copied;   // index of the link expected on the clipboard; -1: a new one; -2: none
      bool dialog;
      const char* en;  // the message before the term; empty: none
      const char* ru;
    };
    // Messages about a copied link stop after the opening bracket. The check adds the term and the
    // closing bracket, so "Public link copied (" becomes "Public link copied (no expiry)".
    const std::vector<Case> cases = {
        {"an active link, though new ones need a password",
         {{"password_required", true}},
         {{{"expires_at", timeIn(7).toStdString()}, {"access", "download"}}},
         nullptr,
         0,
         false,
         "Public link copied (",
         "Публичная ссылка скопирована ("},
        {"an active link without an end",
         json::object(),
         {json::object()},
         nullptr,
         0,
         false,
         "Public link copied (",
         "Публичная ссылка скопирована ("},
        {"expired, without an address and pending links are passed over",
         {{"default_days", 30}},
         {{{"expires_at", timeIn(-2).toStdString()}},
          {{"url", nullptr}},
          {{"status", "pending_approval"}},
          {{"status", "disabled"}}},
         nullptr,
         -1,
         false,
         "Public link created and copied (",
         "Создана и скопирована публичная ссылка ("},
        {"a new link without an end",
         {{"default_days", 0}},
         {},
         nullptr,
         -1,
         false,
         "Public link created and copied (",
         "Создана и скопирована публичная ссылка ("},
        {"approval needed", {{"requires_approval", true}}, {}, nullptr, -2, true, "", ""},
        {"a password needed", {{"password_required", true}}, {}, nullptr, -2, true, "", ""},
        {"addresses hidden, also of an active link",
         {{"url_copyable", false}},
         {json::object()},
         nullptr,
         -2,
         true,
         "",
         ""},
        {"links off by the policy",
         {{"allowed", false}},
         {json::object()},
         nullptr,
         -2,
         false,
         "Public links are turned off for this item",
         "Публичные ссылки на этот объект выключены"},
        {"links off for the node",
         json::object(),
         {json::object()},
         {{"public_link", false}},
         -2,
         false,
         "Public links are turned off for this item",
         "Публичные ссылки на этот объект выключены"},
    };
    // Each case runs once per language with a file of its own: 9 cases and 2 languages give
    // link-1.txt to link-18.txt. Links and rights of one run therefore can't reach the next.
    int n = 0;
    for (const Case& c : cases) {
      for (const L* l : {en.get(), ru.get()}) {
        const QByteArray what = QByteArray(c.name) + " (" + l->localeName().toUtf8() + ")";
        core.server->set_link_policy(c.policy);
        const std::string id =
            core.file("link-" + std::to_string(++n) + ".txt").value("id").toString().toStdString();
        std::vector<std::string> made;
        // The ids are kept in the order of c.links, which is what lets c.copied serve as an index
        // into them.
        for (const json& link : c.links) made.push_back(core.server->add_link(id, link));
        if (!c.rights.is_null()) core.server->set_node_rights(id, c.rights);
        // Read after the links and rights are in place, so that the copy gets a node with the
        // rights of this case.
        const QJsonObject node = core.info(id);
        // The links as listed before the copy. They give the expected address and end of an
        // existing link, and later tell a new link from the old ones.
        QList<QJsonObject> before;
        for (const QJsonValue& link :
             core.direct("links_list", {{"node_id", QString::fromStdString(id)}})
                 ->value("items")
                 .toArray())
          before << link.toObject();
        QGuiApplication::clipboard()->setText("before");
        // Has to come after the preparation and directly before the copy, so that the bodies read
        // below belong to the copy alone.
        core.server->clear_requests();

        core.copyPublic(node, *l);

        const json bodies = core.linkBodies();
        QString expectedUrl = "before";
        QJsonValue expires;
        if (c.copied >= 0) {
          QVERIFY2(bodies.empty(), what);
          for (const QJsonObject& link : before)
            if (link.value("id").toString() == QString::fromStdString(made[size_t(c.copied)])) {
              expectedUrl = link.value("url").toString();
              expires = link.value("expires_at");
            }
        } else if (c.copied == -1) {
          // One download link with the policy's default lifetime and nothing else.
          QCOMPARE(bodies.size(), size_t(1));
          // The lifetime is passed on as the policy has it: 30 is sent as 30, and 0 is sent as 0
          // for a link without an end.
          const json expected{{"access", "download"},
                              {"expires_in_days", c.policy.value("default_days", 7)}};
          // The whole body is compared, so an additional field fails the test as well as a wrong
          // value.
          QVERIFY2(bodies[0] == expected, bodies[0].dump().c_str());
          const auto after = core.direct("links_list", {{"node_id", QString::fromStdString(id)}})
                                 ->value("items")
                                 .toArray();
          // Exactly one link more: the links that were passed over are still listed, and the copy
          // added a single one.
          QCOMPARE(after.size(), before.size() + 1);
          for (const QJsonValue& link : after) {
            bool old = false;
            // The new link is the one whose id was not listed before, so its place in the list
            // doesn't matter.
            for (const QJsonObject& was : before) old |= was.value("id") == link["id"];
            if (old) continue;
            expectedUrl = link["url"].toString();
            expires = link["expires_at"];
          }
        } else {
          QVERIFY2(bodies.empty(), what);
        }
        // Guards the comparison below. If the expected link were not found, expectedUrl would
        // still be "before", and a copy that did nothing would pass.
        QVERIFY2(expectedUrl != "before" || c.copied == -2, what);
        QCOMPARE(QGuiApplication::clipboard()->text(), expectedUrl);

        if (QByteArray(c.en).isEmpty()) {
          QVERIFY2(core.said.isEmpty(), qPrintable(core.said.join("|")));
        } else {
          QString text = l->pick(c.en, c.ru);
          // An end that is null and one that is absent both read as "no expiry". Otherwise the
          // local date follows, as in "Public link copied (until 05.03.2030)".
          if (c.copied != -2)
            text += (expires.isNull() || expires.isUndefined()
                         ? l->pick("no expiry", "без срока")
                         : l->pick("until ", "до ") + dateOf(expires)) +
                    ")";
          QCOMPARE(core.said, QStringList{text});
        }
        QCOMPARE(core.presented != nullptr, c.dialog);
        if (c.dialog) {
          // The share dialog on its links: with no active link it goes on to a new one.
          QVERIFY(qobject_cast<ShareDialogPage*>(core.presented.data()) != nullptr);
          if (c.links.empty()) WAIT_FOR(core.window.findChild<LinkPage*>() != nullptr);
          // All cases share one window, so the dialog is closed before the next case, and the wait
          // covers a sheet that does not disappear at once.
          for (MacSheet* sheet : MacSheet::openSheets(&core.window)) sheet->finish();
          WAIT_FOR(MacSheet::openSheets(&core.window).isEmpty());
        }
      }
    }

    // A failed lookup says the core's text and changes nothing.
    core.server->set_link_policy(json::object());
    const QJsonObject node = core.file("сбой.txt");
    // Two errors, because the lookup is made twice: the direct call takes one to learn the
    // expected text, and the copy takes the other.
    core.server->script("GET nodes/*/links", {sk::fake::Step::error(500, "internal", "Сбой"),
                                              sk::fake::Step::error(500, "internal", "Сбой")});
    const Reply failed = core.direct("links_list", {{"node_id", node.value("id")}});
    QVERIFY(!failed.ok());
    QGuiApplication::clipboard()->setText("before");
    core.copyPublic(node, *en);
    QCOMPARE(core.said, QStringList{"Error: " + failed.failure().text});
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("before"));
    QVERIFY(core.presented == nullptr);
  }

  // The link for colleagues: the reply's, then the node's own, then the web addresses; without
  // any, or when the lookup fails, only the message.
  void colleagueLink() {
    LinkCore core;
    const QJsonObject node = core.file("коллегам.txt");
    const QString id = node.value("id").toString();
    const QJsonObject info = core.info(id.toStdString());
    // The first case below expects this address, so an empty one would make that case meaningless.
    QVERIFY(!info.value("colleague_url").toString().isEmpty());
    // The server's record of the node with only the addresses given.
    const auto answer = [&](const json& urls) {
      // A record without any address. Those of the case are merged in at the top level, so an
      // empty object leaves the node with none.
      json record{{"id", id.toStdString()}, {"type", "file"},        {"name", "коллегам.txt"},
                  {"etag", "e1"},           {"can", json::object()}, {"parent_id", nullptr}};
      record.update(urls);
      core.server->script("GET nodes/*",
                          {sk::fake::Step::raw(200, record.dump(), "application/json")});
    };
    const QString mine = "https://files.example.org/c/mine";
    struct Case {
      const char* name;
      std::optional<json> reply;  // none: the server's own answer
      QJsonObject extra;          // added to the node's map
      QString copied;             // empty: nothing
    };
    // Together the cases fix the order of the sources: the reply's colleague_url, the node's
    // colleague_url, the reply's web_url, the node's web_url. Where two sources are filled, they
    // have different values, so the clipboard shows which one won.
    const std::vector<Case> cases = {
        {"the reply's",
         std::nullopt,
         {{"colleague_url", mine}},
         info.value("colleague_url").toString()},
        {"the node's own before the reply's web address",
         json{{"web_url", "https://files.example.org/web/1"}},
         {{"colleague_url", mine}},
         mine},
        {"the reply's web address",
         json{{"web_url", "https://files.example.org/web/1"}},
         {{"web_url", "https://files.example.org/web/own"}},
         "https://files.example.org/web/1"},
        {"the node's web address",
         json::object(),
         {{"web_url", "https://files.example.org/web/own"}},
         "https://files.example.org/web/own"},
        {"none", json::object(), {}, {}},
    };
    const auto en = makeLEn();
    const auto ru = makeLRu();
    for (const Case& c : cases) {
      for (const L* l : {en.get(), ru.get()}) {
        // Built by hand without an address, so that the ones from extra are all that the node
        // itself brings.
        QJsonObject map{{"id", id}, {"name", "коллегам.txt"}, {"type", "file"}};
        for (auto it = c.extra.begin(); it != c.extra.end(); ++it) map.insert(it.key(), it.value());
        // Set again for each language, since one scripted step answers one lookup. Without a reply
        // in the case, the server answers from its own record.
        if (c.reply) answer(*c.reply);
        QGuiApplication::clipboard()->setText("before");
        QStringList said;
        bool ended = false;
        copyColleagueLink(
            &core.window, *core.state, map, *l, [&](const QString& text) { said << text; },
            [&] { ended = true; });
        WAIT_FOR(ended);
        // One message in either outcome; more than one, or none, is a failure even when the
        // clipboard is right.
        QVERIFY2(said.size() == 1, c.name);
        if (c.copied.isEmpty()) {
          QCOMPARE(said.first(), l->pick("The server did not send a link for colleagues",
                                         "Сервер не прислал ссылку для коллег"));
          QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("before"));
        } else {
          QCOMPARE(said.first(),
                   l->pick("Link for colleagues copied", "Ссылка для коллег скопирована"));
          QCOMPARE(QGuiApplication::clipboard()->text(), c.copied);
        }
      }
    }

    // A failed lookup: the core's text after the prefix.
    core.server->script("GET nodes/*", {sk::fake::Step::error(404, "not_found", "Нет такого"),
                                        sk::fake::Step::error(404, "not_found", "Нет такого")});
    const Reply failed = core.direct("node_info", {{"node_id", id}});
    QVERIFY(!failed.ok());
    QStringList said;
    bool ended = false;
    // This node comes from the core with its other fields, and still the expected message is the
    // error of the lookup.
    copyColleagueLink(
        &core.window, *core.state, node, *ru, [&](const QString& text) { said << text; },
        [&] { ended = true; });
    WAIT_FOR(ended);
    QCOMPARE(said, QStringList{"Ошибка: " + failed.failure().text});
  }

  // The files page's entries for links, sharing and details, in both languages, and what each
  // opens or says.
  void filesPageEntries() {
    LinkCore core;
    const std::string plan =
        core.server->node_at(core.server->personal_storage(core.login), "План.md");
    // Active and without an end, so the copy entry takes this link and its message ends with "(no
    // expiry)" in both passes.
    core.server->add_link(plan, json::object());
    // The page is in place before its window shows, as in the window.
    core.window.hide();
    auto* page = new MacFilesPage(*core.state, &core.window);
    auto* layout = new QVBoxLayout(&core.window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(page);
    core.window.show();
    // The places arrive after the page is built, and clicking has to wait until they are there and
    // the page is idle.
    WAIT_FOR(!page->browser().places().isEmpty() && !page->busy());
    const auto find = [&](const QString& key) { return core.window.findChild<QWidget*>(key); };
    // Row keys contain the node's id, so the id is found through the name among the rows now
    // shown. A name that is not shown gives an empty key.
    const auto rowOf = [&](const QString& name) {
      for (const Node& node : page->shown())
        if (node.value("name").toString() == name) return "mac-row-" + node.value("id").toString();
      return QString();
    };
    // Goes the way of a user: right click on the row, then a click on the entry with this label.
    // The label has to be in the language the window has at that moment.
    const auto entry = [&](const QString& name, const QString& label) {
      test::clickItem(page->table(), rowOf(name), {}, Qt::RightButton);
      MacContextMenu* menu = MacContextMenu::openOf(page);
      QVERIFY(menu != nullptr);
      QVERIFY2(menu->labels().contains(label), qPrintable(menu->labels().join("|")));
      test::click(menu->findChild<QWidget*>("mac-menu-" + label));
    };
    // The sheet that shows the page found, as wide as given; closed again.
    const auto sheetWith = [&](const std::function<QWidget*()>& shown, int width) {
      // The page is passed as a function because it may appear some time after the click; each try
      // looks for it again.
      WAIT_FOR(shown() != nullptr);
      const auto sheets = MacSheet::openSheets(page);
      QCOMPARE(sheets.size(), 1);
      QVERIFY(sheets.first()->isAncestorOf(shown()));
      QCOMPARE(core.window.findChild<AdaptiveNavigator*>()->width(), width);
      sheets.first()->finish();
      // Waits until the sheet objects are gone and not just closed, so that the next search can't
      // find a page of the previous entry.
      WAIT_FOR(core.window.findChildren<MacSheet*>().isEmpty());
    };
    const auto shareDialog = [&]() -> QWidget* {
      return core.window.findChild<ShareDialogPage*>();
    };
    struct Label {
      const char* en;
      const char* ru;
    };
    const Label labels[] = {{"Share", "Поделиться"},
                            {"Public link", "Публичная ссылка"},
                            {"Copy public link", "Скопировать публичную ссылку"},
                            {"Copy link for colleagues", "Скопировать ссылку для коллег"},
                            {"Info", "Сведения"}};
    for (const char* language : {"en", "ru"}) {
      QVERIFY(core.direct("set_ui_language", {{"language", language}}).ok());
      QVERIFY(core.refresh());
      // Taken after the refresh in each pass, since the texts depend on the language the state has
      // just learned.
      const L& l = windowL(*core.state);
      QCOMPARE(l.localeName(), QString::fromLatin1(language));
      // The page is kept between the languages. The first pass enters the personal place, and the
      // second finds the page there already.
      if (page->browser().atRoot()) {
        WAIT_FOR([&] {
          QWidget* row = find("mac-place-personal");
          return row != nullptr && row->isVisible();
        }());
        test::click(find("mac-place-personal"));
        WAIT_FOR(!page->busy() && page->browser().items().has_value());
      }
      test::clickItem(page->table(), rowOf("План.md"), {}, Qt::RightButton);
      const QStringList shown = MacContextMenu::openOf(page)->labels();
      // Dismissed before the entries are tried, because entry() opens a menu of its own.
      MacContextMenu::openOf(page)->dismiss();
      for (const Label& label : labels)
        QVERIFY2(shown.contains(l.pick(label.en, label.ru)), label.en);

      entry("План.md", l.pick("Share", "Поделиться"));
      sheetWith(shareDialog, 620);
      entry("План.md", l.pick("Public link", "Публичная ссылка"));
      sheetWith(shareDialog, 620);
      entry("План.md", l.pick("Info", "Сведения"));
      // The details open in a narrower sheet than the share dialog, 560 against 620.
      sheetWith([&]() -> QWidget* { return core.window.findChild<FileInfoPage*>(); }, 560);

      QGuiApplication::clipboard()->setText("before");
      entry("План.md", l.pick("Copy public link", "Скопировать публичную ссылку"));
      WAIT_FOR(QGuiApplication::clipboard()->text() != "before");
      QCOMPARE(page->table()->statusText(), l.pick("Public link copied (no expiry)",
                                                   "Публичная ссылка скопирована (без срока)"));
      core.clock.advance(4000);
    }
    // Ends the page here, while the state it was built on is still alive.
    delete page;
  }

  // Commands through the window: one given at start and one handed over by the host wait for the
  // sign-in, the later replacing the earlier; then each verb on a file of a folder pair.
  void commandsThroughTheWindow() {
    LinkCore core;
    // Must be set before listen(), which asks the host at once. The empty value means that the
    // host has no command, so the one from the arguments stays pending.
    core.host.answer(kWindowChannel, "takeCommand", HostAnswer::of(QVariant()));
    const std::string storage = core.server->personal_storage(core.login);
    const std::string folder = core.server->make_folder(core.server->root_of(storage), "Работа");
    const std::string fileId = core.server->put_file(folder, "отчёт.txt", "итоги\n");
    const QString local = core.home.path() + "/Работа";
    QVERIFY(QDir().mkpath(local));
    // The pair ties the local folder to the folder on the server. Through it a local path can be
    // matched to a node, which the verbs below need.
    const Reply pair = core.direct("pair_add", {{"local_path", local},
                                                {"remote_root_id", QString::fromStdString(folder)},
                                                {"storage_key", core.key},
                                                {"direction", "both"}});
    QVERIFY2(pair.ok(), qPrintable(pair.failure().text));
    QVERIFY(core.direct("logout", {{"storage_key", core.key}}).ok());
    // The logout went to the core directly, so the state is refreshed before it is asked.
    QVERIFY(core.refresh());
    QVERIFY(!core.state->loggedIn());
    const QString path = local + "/отчёт.txt";

    // Declared before the shell that uses it, so it is destroyed after it. The program's name in
    // front of the verb is passed over when the texts are read.
    ShellCommands commands;
    // Given at start, before the sign-in.
    commands.listen(core.host.bridge, {"Skerry", "--info", path});
    WAIT_FOR(core.host.methods() == QStringList{"takeCommand"});
    qputenv("SK_CORE_BIN", SK_CORE_BIN);
    MacosShell shell(*core.state, commands, ShellCommandRunner::standard());
    shell.resize(1000, 760);
    shell.show();
    bool started = false;
    core.state->start([&] { started = true; });
    WAIT_FOR(started);
    qunsetenv("SK_CORE_BIN");
    // The window is shown and the start has finished, but without a sign-in the command still
    // waits.
    QVERIFY(commands.pending().has_value());

    QObject context;
    // Returns once the host's call is answered. By then the command has been taken in, which is
    // why pending() can be compared right after it.
    const auto deliver = [&](const QVariantList& texts) {
      test::awaited<HostAnswer>([&](auto done) {
        core.host.bridge.invoke(QString::fromLatin1(kWindowChannel), "command", {{"args", texts}},
                                &context, done);
      });
    };
    // The title of the last alert, or an empty text when none is open, so that one helper serves
    // both the waits and the comparisons.
    const auto alertText = [&]() -> QString {
      const auto alerts = MacAlert::openAlerts(&shell);
      return alerts.isEmpty() ? QString() : alerts.last()->title();
    };
    const auto closeAlert = [&] {
      // Its one button, "OK".
      const auto buttons = MacAlert::openAlerts(&shell).last()->buttons();
      QCOMPARE(buttons.size(), 1);
      QCOMPARE(buttons.first()->text(), QStringLiteral("OK"));
      QTest::mouseClick(buttons.first(), Qt::LeftButton);
      WAIT_FOR(MacAlert::openAlerts(&shell).isEmpty());
    };
    const auto closeSheet = [&] {
      QCOMPARE(MacSheet::openSheets(&shell).size(), 1);
      MacSheet::openSheets(&shell).first()->finish();
      WAIT_FOR(shell.findChildren<MacSheet*>().isEmpty());
      // A command may still be in progress after its sheet is gone; the next one is delivered when
      // the window has finished with it.
      WAIT_FOR(!shell.macWindow()->running());
    };
    const QString id = QString::fromStdString(fileId);

    // The sign-in runs the command of the start: the file's details in a sheet of the window.
    core.signIn();
    WAIT_FOR(shell.findChild<FileInfoPage*>() != nullptr);
    // The path on disk has led to the same node that was put on the server, not just to some
    // details page.
    QCOMPARE(shell.findChild<FileInfoPage*>()->node().value("id").toString(), id);
    // A command leaves the pending place when it is run, so a later refresh has nothing to repeat.
    QVERIFY(!commands.pending());
    closeSheet();

    // Two deliveries while the window is hidden: the second replaces the first, and the host is
    // asked nothing more.
    shell.hide();
    deliver({"--share", path});
    deliver({"--colleague-link", path});
    QCOMPARE(commands.pending()->text(), "ShellVerb.colleague " + path);
    QCOMPARE(core.host.methods(), QStringList{"takeCommand"});
    QGuiApplication::clipboard()->setText("before");
    // The command stayed pending while the window was hidden, and is run now that it is visible
    // again.
    shell.show();
    QVERIFY(core.refresh());
    WAIT_FOR(!alertText().isEmpty());
    const L& l = windowL(*core.state);
    QCOMPARE(alertText(), l.pick("Link for colleagues copied", "Ссылка для коллег скопирована"));
    const QJsonObject info = core.info(fileId);
    QVERIFY(!info.value("colleague_url").toString().isEmpty());
    QCOMPARE(QGuiApplication::clipboard()->text(), info.value("colleague_url").toString());
    // This verb opens no sheet, so an open one would mean that the replaced share command had run
    // too.
    QVERIFY(MacSheet::openSheets(&shell).isEmpty());
    closeAlert();
    WAIT_FOR(!shell.macWindow()->running());

    // Share: the dialog on its people.
    deliver({"--share", path});
    WAIT_FOR(shell.findChild<ShareDialogPage*>() != nullptr);
    closeSheet();

    // Link: an active one is copied; with none and approval required, the dialog goes on to a
    // new link.
    const std::string linkId = core.server->add_link(fileId, json::object());
    deliver({"--link", path});
    WAIT_FOR(!alertText().isEmpty());
    QCOMPARE(alertText(),
             l.pick("Public link copied (no expiry)", "Публичная ссылка скопирована (без срока)"));
    const auto links = core.direct("links_list", {{"node_id", id}})->value("items").toArray();
    // Still one link after the copy: the active one was used and no second one was made.
    QCOMPARE(links.size(), 1);
    QCOMPARE(QGuiApplication::clipboard()->text(), links.first()["url"].toString());
    closeAlert();
    // The active link has to go first. The copy prefers an existing link, so the approval rule set
    // below would otherwise have no effect.
    QVERIFY(core.direct("link_delete", {{"link_id", QString::fromStdString(linkId)}}).ok());
    core.server->set_link_policy({{"requires_approval", true}});
    deliver({"--link", path});
    WAIT_FOR(shell.findChild<LinkPage*>() != nullptr);
    // The dialog takes the place of the message, so no alert may be open beside it.
    QVERIFY(alertText().isEmpty());
    closeSheet();
    // The policy belongs to the server and would stay in force for the steps that follow.
    core.server->set_link_policy(json::object());

    // A path outside every folder of the core.
    deliver({"--link", core.home.path() + "/elsewhere.txt"});
    WAIT_FOR(!alertText().isEmpty());
    // Just the prefix is compared, because the rest is the core's own text.
    QVERIFY2(alertText().startsWith(l.pick("Error: ", "Ошибка: ")), qPrintable(alertText()));
    closeAlert();

    // The window's message in every look.
    test::forEachLook([&](const L& look) {
      // The core holds the language, so it is set there and refreshed for each look before the
      // command is delivered.
      QVERIFY(core.direct("set_ui_language", {{"language", look.localeName()}}).ok());
      QVERIFY(core.refresh());
      WAIT_FOR(!shell.macWindow()->running());
      deliver({"--colleague-link", path});
      WAIT_FOR(!alertText().isEmpty());
      QCOMPARE(alertText(),
               look.pick("Link for colleagues copied", "Ссылка для коллег скопирована"));
      // Taken before the alert is closed, so that the message is in the picture.
      test::saveScreenshot(&shell, "shell-command-said");
      // An alert left open would satisfy the wait of the next look at once, with the message of
      // this one.
      closeAlert();
    });
  }
};

QTEST_MAIN(ShellLinksCoreTest)
#include "shell_links_core_test.moc"

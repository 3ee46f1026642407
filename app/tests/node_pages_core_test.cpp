// The tags, views and subscription pages of a node against the real core and the in-process fake
// company server with its demo data: what the pages show and send is checked against the core's
// own answers to the same commands.

#include <QJsonArray>
#include <QtTest>

#include <nlohmann/json.hpp>

#include "files/file_info_text.h"
#include "files/node_tags_page.h"
#include "files/node_views_page.h"
#include "support/page_view.h"
#include "support/real_core.h"
#include "support/wait.h"
#include "ui/macos/widgets_glyphs.h"

using namespace app;
using app::test::click;

namespace {

// The demo report has tags, views and a subscription; the notes have none.
const char* kReport = "/Документы/Отчёт 2024.docx";
const char* kNotes = "/Документы/Заметки.txt";

struct CorePages : test::RealCore, test::PageView {
  explicit CorePages(bool ru = false, const char* path = kNotes) : PageView(ru) {
    signIn();
    storage = server->personal_storage("anna");
    id = server->node_at(storage, path);
    const Reply info = direct("node_info", {{"node_id", QString::fromStdString(id)}});
    QVERIFY2(info.ok(), qPrintable(info.failure().text));
    node = info.value();
  }
  QString back() const { return l->pick("Info", "Сведения"); }
  NodeTagsPage* tags() { return show(new NodeTagsPage(*state, node, true, back(), lang())); }
  NodeViewsPage* views() { return show(new NodeViewsPage(*state, node, true, back(), lang())); }
  SubscriptionPage* subscription() {
    return show(new SubscriptionPage(*state, node, true, back(), lang()));
  }
  // The core's answer to a command about the node.
  QJsonObject asked(const QString& command) {
    const Reply reply = direct(command, {{"node_id", node.value("id")}});
    if (!reply.ok()) QTest::qFail(qPrintable(reply.failure().text), __FILE__, __LINE__);
    return reply.ok() ? reply.value() : QJsonObject{};
  }
  QStringList ids(const QJsonArray& records, const QString& prefix = {}) {
    QStringList out;
    for (const QJsonValue& record : records)
      out << prefix + record.toObject().value("id").toVariant().toString();
    return out;
  }
  QStringList attached() { return ids(asked("node_tags").value("items").toArray()); }
  QJsonObject tagNamed(const QString& name) {
    for (const QJsonValue& tag : asked("tags").value("items").toArray())
      if (tag.toObject().value("name").toString() == name) return tag.toObject();
    return {};
  }
  MacGlyph mark(const QString& key) const {
    auto* glyph = tile(key) ? qobject_cast<MacGlyphView*>(tile(key)->trailing()) : nullptr;
    return glyph ? glyph->glyph() : MacGlyph::None;
  }
  bool on(const QString& key) const { return toggle(key) && toggle(key)->toggleSwitch()->value(); }

  std::string storage;
  std::string id;
  QJsonObject node;
};

}  // namespace

class NodePagesCoreTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void init() { setMacAnimations(false); }
  void cleanup() { setMacAnimations(true); }

  // Every tag of the organisation, checked where the core says it is attached; a tap attaches it
  // and a second one detaches it again.
  void tagsToggled() {
    CorePages p;
    for (const char* name : {"Срочно", "Договоры", "Архив"})
      QVERIFY(p.direct("tag_create", {{"name", name}}).ok());
    const QString first = p.tagNamed("Срочно").value("id").toVariant().toString();
    QVERIFY(p.direct("node_tags_set",
                     {{"node_id", p.node.value("id")}, {"tag_ids", QJsonArray({first})}})
                .ok());
    NodeTagsPage* page = p.tags();
    WAIT_FOR(p.section("tags-list"));
    QCOMPARE(p.keys("tags-list"), p.ids(p.asked("tags").value("items").toArray(), "tag-"));
    QCOMPARE(p.mark("tag-" + first), MacGlyph::CheckCircleFill);

    const QString second = p.tagNamed("Договоры").value("id").toVariant().toString();
    click(p.tile("tag-" + second));
    WAIT_COMPARE(p.mark("tag-" + second), MacGlyph::CheckCircleFill);
    WAIT_FOR(!page->busy());
    QCOMPARE(p.attached(), (QStringList{first, second}));
    click(p.tile("tag-" + first));
    WAIT_COMPARE(p.mark("tag-" + first), MacGlyph::Circle);
    WAIT_FOR(!page->busy());
    QCOMPARE(p.attached(), QStringList{second});
  }

  // With a palette of 8 colours and 10 tags the new tag takes the third colour and is attached at
  // once; a name the server already has adds no second row.
  void tagsCreated() {
    CorePages p;
    const std::vector<std::string> palette{"#C00000", "#00C000", "#0000C0", "#C0C000",
                                           "#C000C0", "#00C0C0", "#808080", "#000000"};
    p.server->set_tag_palette(palette);
    for (int i = 1; i <= 10; ++i)
      QVERIFY(p.direct("tag_create", {{"name", QString("Тег %1").arg(i)}}).ok());
    QCOMPARE(p.asked("tags").value("items").toArray().size(), 10);
    NodeTagsPage* page = p.tags();
    WAIT_FOR(p.tile("tags-new"));
    QCOMPARE(page->palette().size(), 8);
    click(p.tile("tags-new"));
    test::fillForm(p, {"Fresh"});
    WAIT_FOR(!p.tagNamed("Fresh").isEmpty());
    const QJsonObject made = p.tagNamed("Fresh");
    QCOMPARE(made.value("color").toString().toUpper(), QString("#0000C0"));
    const QString key = "tag-" + made.value("id").toVariant().toString();
    WAIT_COMPARE(p.mark(key), MacGlyph::CheckCircleFill);
    WAIT_FOR(!page->busy());
    QCOMPARE(p.attached(), QStringList{made.value("id").toVariant().toString()});
    QCOMPARE(p.keys("tags-list").size(), 11);
    QCOMPARE(p.keys("tags-list").last(), key);

    click(p.tile("tags-new"));
    test::fillForm(p, {"Fresh"});
    WAIT_COMPARE(p.server->requests("POST tags").size(), std::size_t(12));
    WAIT_FOR(!page->busy());
    QCOMPARE(p.keys("tags-list").size(), 11);
    QCOMPARE(p.server->requests("PUT nodes/*/tags").size(), std::size_t(1));
  }

  // Without a palette the new tag goes out with no colour.
  void tagWithoutPalette() {
    CorePages p;
    p.server->set_tag_palette({});
    NodeTagsPage* page = p.tags();
    WAIT_FOR(p.tile("tags-new"));
    QVERIFY(page->palette().isEmpty());
    click(p.tile("tags-new"));
    test::fillForm(p, {"Plain"});
    WAIT_COMPARE(p.server->requests("POST tags").size(), std::size_t(1));
    const std::string body = p.server->requests("POST tags").front().body;
    QVERIFY2(body.find("color") == std::string::npos, body.c_str());
    WAIT_FOR(!page->busy());
  }

  // Views counted by the plural rules of each language.
  void viewsCounted_data() {
    QTest::addColumn<bool>("ru");
    QTest::addColumn<QStringList>("counts");
    QTest::newRow("en") << false << QStringList{"1 view", "2 views", "5 views", "21 views"};
    QTest::newRow("ru") << true
                        << QStringList{"1 просмотр", "2 просмотра", "5 просмотров", "21 просмотр"};
  }
  void viewsCounted() {
    QFETCH(bool, ru);
    QFETCH(QStringList, counts);
    // The demo report's views (boris 3, olga 1, dmitry 21) and more: 1, 2, 5 and 21 in all.
    CorePages p(ru, kReport);
    p.server->add_views(p.id, "anna", 2, "2026-03-01T12:05:00Z");
    p.server->add_views(p.id, "boris", 2);
    p.views();
    WAIT_FOR(p.section("views-list"));
    const QJsonArray items = p.asked("node_views").value("items").toArray();
    QCOMPARE(items.size(), 4);
    QStringList keys;
    QStringList shown;
    for (const QJsonValue& item : items) {
      const QJsonObject view = item.toObject();
      const QString key =
          "view-" + view.value("user").toObject().value("id").toVariant().toString();
      keys << key;
      QVERIFY(p.tile(key));
      const QString last = (ru ? "последний " : "last ") + infoDateTime(view.value("at"));
      QVERIFY2(p.tile(key)->subtitle().endsWith(" · " + last), qPrintable(p.tile(key)->subtitle()));
      shown << p.tile(key)->subtitle().section(" · ", 0, 0);
      QCOMPARE(p.tile(key)->title(), view.value("user").toObject().value("name").toString());
    }
    QCOMPARE(p.keys("views-list"), keys);
    shown.sort();
    counts.sort();
    QCOMPARE(shown, counts);
  }

  void nobodyViewed() {
    CorePages p;
    p.views();
    WAIT_FOR(p.section("views-list"));
    QCOMPARE(p.section("views-list")->footer(), QString("No one has viewed it yet."));
  }

  // The rules of the switches against the real core: one channel cannot be the last to go while
  // an event is on; the last event off unfollows; an event on with no channel brings the first.
  void subscriptionRules() {
    CorePages p;
    p.server->set_subscription_options(
        nlohmann::json::parse(R"([{"id": "edit", "name": "Файл изменён"},
                                  {"id": "comment", "name": "Комментарий"}])"),
        nlohmann::json::parse(R"([{"id": "email"}, {"id": "push", "label": "Push"}])"));
    p.server->set_subscription(p.id, "anna", {"edit"}, {"email"});
    SubscriptionPage* page = p.subscription();
    WAIT_FOR(p.section("sub-channels"));
    QCOMPARE(p.keys("sub-events"), (QStringList{"sub-event-edit", "sub-event-comment"}));
    QVERIFY(p.on("sub-event-edit") && p.on("sub-channel-email") && !p.on("sub-channel-push"));

    test::flip(p.toggle("sub-channel-email"));
    WAIT_COMPARE(p.said(), std::optional<QString>("At least one channel is needed. To unfollow, "
                                                  "turn off the events."));
    QVERIFY(p.on("sub-channel-email"));
    test::closeSaid(p);
    QCOMPARE(p.server->requests("PUT nodes/*/subscription").size(), std::size_t(0));

    test::flip(p.toggle("sub-event-edit"));
    WAIT_COMPARE(p.server->requests("PUT nodes/*/subscription").size(), std::size_t(1));
    WAIT_FOR(!page->busy());
    QVERIFY(!p.on("sub-channel-email") && !p.on("sub-channel-push"));
    QJsonObject now = p.asked("subscription");
    QCOMPARE(p.ids(now.value("channels").toArray()).size(), 2);
    for (const char* list : {"events", "channels"})
      for (const QJsonValue& record : now.value(list).toArray())
        QVERIFY2(!record.toObject().value("on").toBool(), qPrintable(list));

    test::flip(p.toggle("sub-event-comment"));
    WAIT_COMPARE(p.server->requests("PUT nodes/*/subscription").size(), std::size_t(2));
    WAIT_FOR(!page->busy());
    QVERIFY(p.on("sub-event-comment") && p.on("sub-channel-email") && !p.on("sub-channel-push"));
    now = p.asked("subscription");
    QStringList onIds;
    for (const char* list : {"events", "channels"})
      for (const QJsonValue& record : now.value(list).toArray())
        if (record.toObject().value("on").toBool())
          onIds << record.toObject().value("id").toString();
    QCOMPARE(onIds, (QStringList{"comment", "email"}));
  }

  // With no channels at all an event goes out alone; the core refuses it, and the switch goes back
  // with the core's text said.
  void subscriptionRefusedByTheCore() {
    CorePages p;
    p.server->set_subscription_options(
        nlohmann::json::parse(R"([{"id": "edit", "name": "Файл изменён"}])"),
        nlohmann::json::array());
    SubscriptionPage* page = p.subscription();
    WAIT_FOR(p.toggle("sub-event-edit"));
    QVERIFY(!p.section("sub-channels"));
    test::flip(p.toggle("sub-event-edit"));
    WAIT_FOR(p.said());
    QCOMPARE(*p.said(), QString("Выберите, куда присылать"));
    WAIT_FOR(!p.on("sub-event-edit"));
    QVERIFY(!page->events()->first().value("on").toBool());
    test::closeSaid(p);
    WAIT_FOR(!page->busy());
  }
};

QTEST_MAIN(NodePagesCoreTest)
#include "node_pages_core_test.moc"

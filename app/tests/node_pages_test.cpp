// The tags, views and subscription pages of a node against a scripted core, driven through their
// element keys in English and Russian; the tag colour, the tag chip and the reader of list replies
// on their own. The failures a real server does not give on demand are scripted here.

#include <QApplication>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

#include "files/file_info_text.h"
#include "files/node_extras.h"
#include "files/node_tags_page.h"
#include "files/node_views_page.h"
#include "json_text.h"
#include "support/page_view.h"
#include "support/screenshot.h"
#include "support/state_fixture.h"
#include "support/views.h"
#include "support/wait.h"
#include "ui/macos/widgets_badges.h"
#include "ui/macos/widgets_glyphs.h"

using namespace app;
using app::test::Answer;
using app::test::click;
using app::test::object;

namespace {

// A text that does not parse gives a null document, and array() of that is an empty list. A slip
// in a fixture therefore shows up as a page with no rows, not as a parse error.
QJsonArray array(const char* json) {
  return QJsonDocument::fromJson(json).array();
}
// Wraps a list in the object that replyItems unpacks. The tags, node_tags and node_views answers
// all have this shape.
QJsonObject items(const char* json) {
  return QJsonObject{{"items", array(json)}};
}

// The id is a number on purpose: the requests are expected to carry it as the text "41".
const char* kNode = R"({"id": 41, "name": "Отчёт.docx", "type": "file"})";

// One scripted core and one window per instance. The pages load as soon as they are shown, so a
// test scripts its answers first and calls tags(), views() or subscription() after that.
struct Pages : test::StateFixture, test::PageView {
  explicit Pages(bool ru = false) : PageView(ru) {}
  // The requests of one command, in order.
  QList<QJsonObject> sent(const QString& command) const {
    // Parses the whole request log anew on each call, so it can be polled by WAIT_COMPARE. The
    // result is a snapshot: requests made later are not in it.
    QList<QJsonObject> out;
    for (const QByteArray& line : core.requests()) {
      const QJsonObject request = QJsonDocument::fromJson(line).object();
      if (request.value("cmd").toString() == command) out << request;
    }
    return out;
  }
  NodeTagsPage* tags(const char* node = kNode) {
    return show(new NodeTagsPage(*state, object(node), true, l->pick("Info", "Сведения"), lang()));
  }
  NodeViewsPage* views() {
    return show(
        new NodeViewsPage(*state, object(kNode), true, l->pick("Info", "Сведения"), lang()));
  }
  SubscriptionPage* subscription() {
    return show(
        new SubscriptionPage(*state, object(kNode), true, l->pick("Info", "Сведения"), lang()));
  }
  // The glyph at the end of a tag's row.
  MacGlyph mark(const QString& key) const {
    // A missing row, or a row whose trailing widget is no glyph, gives None. That equals neither
    // Circle nor CheckCircleFill, so a wait on a mark keeps polling until the row is there.
    auto* glyph = tile(key) ? qobject_cast<MacGlyphView*>(tile(key)->trailing()) : nullptr;
    return glyph ? glyph->glyph() : MacGlyph::None;
  }
  // A switch that is not on the page reads as off too, so a bare !on() does not prove that it
  // exists. Check the keys or the section first.
  bool on(const QString& key) const { return toggle(key) && toggle(key)->toggleSwitch()->value(); }
};

// Mixes what the pages must cope with: ids as text and as a number, and a colour with #, without
// it and missing. The expected keys, marks and dots below depend on these forms.
const char* kTags = R"([{"id": "5", "name": "Срочно", "color": "#FF3B30"},
                        {"id": 7, "name": "Договоры", "color": "34C759"},
                        {"id": "9", "name": "Архив"}])";

}  // namespace

// Every test builds its own Pages, so scripted answers and logged requests do not carry over from
// one to the next. A slot with a _data twin runs once per row of that table.
class NodePagesTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // The animation switch is global to the process, so cleanup has to turn it back on.
  void init() { setMacAnimations(false); }
  // QtTest runs this after each test and each data row, also when a failed check has left the test
  // early. An appearance set by the screenshots therefore cannot leak into the next test.
  void cleanup() {
    setMacAppearance(std::nullopt);
    setMacAnimations(true);
  }

  // The rule the rows pin down: one # may stand anywhere and is dropped, and exactly six
  // hexadecimal digits must remain. Anything else gives the opaque grey 9B9B9B.
  void tagColors_data() {
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<QRgb>("rgb");
    QTest::newRow("with #") << QJsonValue("#00FF00") << QRgb(0xFF00FF00);
    QTest::newRow("without #") << QJsonValue("00FF00") << QRgb(0xFF00FF00);
    QTest::newRow("lower case") << QJsonValue("#1a2b3c") << QRgb(0xFF1A2B3C);
    QTest::newRow("# inside") << QJsonValue("00#FF00") << QRgb(0xFF00FF00);
    // The decimal digits are read as the colour's text, so 123456 becomes 12 34 56. Using the
    // number itself would give 01 E2 40.
    QTest::newRow("digits as a number") << QJsonValue(123456) << QRgb(0xFF123456);
    QTest::newRow("three digits") << QJsonValue("#0F0") << QRgb(0xFF9B9B9B);
    QTest::newRow("a name") << QJsonValue("green") << QRgb(0xFF9B9B9B);
    QTest::newRow("not hexadecimal") << QJsonValue("#00FG00") << QRgb(0xFF9B9B9B);
    // Six characters long, so a length check lets it through, and number parsers commonly accept a
    // leading plus. The row makes sure that each character has to be a digit.
    QTest::newRow("a sign") << QJsonValue("+0FF00") << QRgb(0xFF9B9B9B);
    QTest::newRow("two #") << QJsonValue("##00FF00") << QRgb(0xFF9B9B9B);
    QTest::newRow("eight digits") << QJsonValue("#FF00FF00") << QRgb(0xFF9B9B9B);
    QTest::newRow("null") << QJsonValue() << QRgb(0xFF9B9B9B);
    // Undefined is what QJsonObject::value gives for an absent key, so a record's colour can be
    // passed on without looking first whether it has one.
    QTest::newRow("missing") << QJsonValue(QJsonValue::Undefined) << QRgb(0xFF9B9B9B);
  }
  // Compares rgba(), which includes the alpha byte, so a right colour that is not fully opaque
  // fails as well.
  void tagColors() {
    QFETCH(QJsonValue, value);
    QFETCH(QRgb, rgb);
    QCOMPARE(tagColor(value).rgba(), rgb);
  }

  // A reply that is no object, has no items or has items that are no list reads as an empty list
  // and not as an error.
  void listReplies() {
    QCOMPARE(replyItems(QJsonValue("items")), QList<QJsonObject>{});
    QCOMPARE(replyItems(QJsonObject{{"items", "no list"}}), QList<QJsonObject>{});
    QCOMPARE(replyItems(QJsonObject{}), QList<QJsonObject>{});
    // Entries that are no objects are dropped and the rest keep their order: of the six here the
    // first and the last remain, with their ids left as a number and a text.
    const QList<QJsonObject> read =
        replyItems(items(R"([{"id": 1}, 2, "three", null, [4], {"id": "5"}])"));
    QCOMPARE(read, (QList<QJsonObject>{object(R"({"id": 1})"), object(R"({"id": "5"})")}));
  }

  // Filled: the colour behind the text; unfilled: a faint wash with a dot of the full colour. A
  // name too long for the chip ends in an ellipsis.
  void chipForms() {
    // The red channel is at its full 255, which the check of the wash below relies on.
    const QColor red(0xFF, 0x3B, 0x30);
    test::Backdrop filledBox(new TagChip("ДСП", red, true));
    test::Backdrop plainBox(new TagChip("Договоры", red, false));
    // Both boxes must be on screen before they are grabbed, so that the chips have their final
    // size and the pixel positions below hold.
    for (test::Backdrop* box : {&filledBox, &plainBox}) {
      box->show();
      WAIT_FOR(app::test::exposed(box));
    }
    auto* filled = filledBox.findChild<TagChip*>();
    auto* plain = plainBox.findChild<TagChip*>();
    const QImage f = filled->grab().toImage();
    const QImage p = plain->grab().toImage();
    // The top padding row, clear of the text; the dot's middle.
    QCOMPARE(QColor(f.pixel(f.width() / 2, 1)), red);
    // This line tells the two forms apart: at the spot where the filled chip has the pure colour,
    // the unfilled one must not.
    QVERIFY(QColor(p.pixel(p.width() / 2, 1)) != red);
    // White and this red both have 255 in the red channel, so a blend of the two stays near 255 at
    // any strength. A wash over a dark ground would fall outside the tolerance of 30.
    QVERIFY(qAbs(QColor(p.pixel(p.width() / 2, 1)).red() - 255) < 30);  // the wash over white
    // The grabbed picture is in device pixels, so the dot's 12 logical pixels from the left are
    // scaled: at a ratio of 2 the column is 24.
    QCOMPARE(QColor(p.pixel(12 * p.devicePixelRatio(), p.height() / 2)), red);
    QVERIFY(plain->sizeHint().width() > filled->sizeHint().width());

    // Ten pixels over the minimum is still too narrow for the eight letters, which forces the
    // shortening.
    plain->setFixedWidth(plain->minimumSizeHint().width() + 10);
    QVERIFY(plain->shownText().endsWith(QChar(0x2026)));
    // At its preferred width the chip shows the whole name again. This holds only if the full text
    // is kept and sizeHint() is worked out from it; a hint taken from the shortened text would
    // leave the chip cut.
    plain->setFixedWidth(plain->sizeHint().width());
    QCOMPARE(plain->shownText(), QString("Договоры"));
  }

  // Ids are compared as texts: a tag attached as 5 and listed as "5" shows checked, and a tap
  // detaches it. Each toggle sends the whole list.
  void tagsToggled() {
    Pages p;
    p.core.script("tags", {Answer::ok(QJsonObject{{"items", array(kTags)}})});
    p.core.script("node_tags", {Answer::ok(items(R"([{"id": 5, "name": "Срочно"}])"))});
    // One answer per tap, in order. The second brings back tag 7, which no tap asked for, to show
    // that the marks follow the core's reply and not the list that was sent.
    p.core.script("node_tags_set",
                  {Answer::ok(items("[]")), Answer::ok(items(R"([{"id": "5"}, {"id": 7}])")),
                   Answer::ok(items(R"([{"id": "5"}, {"id": 7}, {"id": "9"}])"))});
    NodeTagsPage* page = p.tags();
    WAIT_FOR(p.section("tags-list"));
    QCOMPARE(p.keys("tags-list"), (QStringList{"tag-5", "tag-7", "tag-9"}));
    QCOMPARE(p.tile("tag-5")->title(), QString("Срочно"));
    QCOMPARE(p.mark("tag-5"), MacGlyph::CheckCircleFill);
    QCOMPARE(p.mark("tag-7"), MacGlyph::Circle);
    // The colour without # is read as usual, and the tag with no colour gets the grey dot.
    QCOMPARE(qobject_cast<TagDot*>(p.tile("tag-7")->leading())->color().rgba(), 0xFF34C759u);
    QCOMPARE(qobject_cast<TagDot*>(p.tile("tag-9")->leading())->color().rgba(), 0xFF9B9B9Bu);
    QCOMPARE(p.sent("node_tags").first().value("node_id"), QJsonValue("41"));

    // Attached as the number 5 and listed as the text "5". Were the two compared as JSON values,
    // the tag would show unchecked and this tap would attach it a second time.
    click(p.tile("tag-5"));
    WAIT_COMPARE(p.mark("tag-5"), MacGlyph::Circle);
    click(p.tile("tag-5"));
    // Waits for the second reply to be taken over, since the next tap has to build on its list of
    // two.
    WAIT_COMPARE(page->mine().size(), 2);
    WAIT_COMPARE(p.mark("tag-7"), MacGlyph::CheckCircleFill);
    click(p.tile("tag-9"));
    WAIT_COMPARE(p.mark("tag-9"), MacGlyph::CheckCircleFill);
    const QList<QJsonObject> sets = p.sent("node_tags_set");
    QCOMPARE(sets.size(), 3);
    QCOMPARE(sets[0].value("tag_ids").toArray(), QJsonArray());
    QCOMPARE(sets[1].value("tag_ids").toArray(), QJsonArray({"5"}));
    // 7 is in the list though its row was never tapped: it came with the second reply. It also
    // goes out as text although it was a number there.
    QCOMPARE(sets[2].value("tag_ids").toArray(), QJsonArray({"5", "7", "9"}));
    QCOMPARE(sets[2].value("node_id"), QJsonValue("41"));
  }

  // The colour of a new tag walks through the palette by the number of tags there are; without a
  // palette none is sent. The new tag is listed and attached.
  void newTagColour_data() {
    QTest::addColumn<int>("existing");
    QTest::addColumn<QJsonValue>("palette");
    QTest::addColumn<QJsonValue>("colour");
    const QJsonArray eight{"#C00000", "#00C000", "#0000C0", "#C0C000",
                           "#C000C0", "#00C0C0", "#808080", "#000000"};
    // The index is the number of tags modulo the palette's size: 10 % 8 = 2, and entry 2 counted
    // from zero is #0000C0.
    QTest::newRow("10 tags, 8 colours: the third")
        << 10 << QJsonValue(eight) << QJsonValue("#0000C0");
    QTest::newRow("no tags: the first") << 0 << QJsonValue(eight) << QJsonValue("#C00000");
    // With no colours there is nothing to index, and a remainder by a size of 0 is undefined, so
    // this case needs a branch of its own. The expected Undefined means that the request has no
    // color key at all, not a null one.
    QTest::newRow("empty palette: none")
        << 3 << QJsonValue(QJsonArray()) << QJsonValue(QJsonValue::Undefined);
    QTest::newRow("no palette: none")
        << 3 << QJsonValue(QJsonValue::Undefined) << QJsonValue(QJsonValue::Undefined);
  }
  void newTagColour() {
    QFETCH(int, existing);
    QFETCH(QJsonValue, palette);
    QFETCH(QJsonValue, colour);
    Pages p;
    QJsonArray all;
    // Ids run from "1" to the number of tags as texts. In the row with no tags the attached "1" is
    // not listed, yet the test still expects it in the list sent: attached ids are kept even when
    // their tag is unknown.
    for (int i = 0; i < existing; ++i)
      all << QJsonObject{{"id", QString::number(i + 1)}, {"name", QString("Тег %1").arg(i + 1)}};
    QJsonObject tags{{"items", all}};
    // Leaves the key out altogether for the last row, so that a missing palette is tested apart
    // from an empty one.
    if (!palette.isUndefined()) tags.insert("palette", palette);
    p.core.script("tags", {Answer::ok(tags)});
    p.core.script("node_tags", {Answer::ok(items(R"([{"id": "1"}])"))});
    p.core.script("tag_create", {Answer::ok(object(R"({"id": 100, "name": "Новый"})"))});
    p.core.script("node_tags_set", {Answer::ok(items(R"([{"id": "1"}, {"id": 100}])"))});
    NodeTagsPage* page = p.tags();
    WAIT_FOR(p.tile("tags-new"));
    click(p.tile("tags-new"));
    // The spaces around the name must be gone by the time it is sent.
    test::fillForm(p, {"  Fresh  "});
    // Creating takes two requests: after tag_create the row appears, after node_tags_set it gets
    // its check mark. The requests are read only when the page is no longer busy, so both are in
    // the log.
    WAIT_FOR(p.tile("tag-100"));
    WAIT_COMPARE(p.mark("tag-100"), MacGlyph::CheckCircleFill);
    WAIT_FOR(!page->busy());
    // value(0) gives an empty object when no request was made, so the comparisons below fail
    // cleanly where first() would read past the end.
    const QJsonObject create = p.sent("tag_create").value(0);
    QCOMPARE(create.value("name"), QJsonValue("Fresh"));
    QCOMPARE(create.value("color"), colour);
    QCOMPARE(p.keys("tags-list").last(), QString("tag-100"));
    QCOMPARE(p.sent("node_tags_set").value(0).value("tag_ids").toArray(), QJsonArray({"1", "100"}));
  }

  // A name the server maps to an existing tag adds no second row, and attaches the tag only when it
  // was not attached. A cancelled form or a blank name sends nothing.
  void existingNameAndNoName() {
    Pages p;
    p.core.script("tags", {Answer::ok(QJsonObject{{"items", array(kTags)}})});
    p.core.script("node_tags", {Answer::ok(items(R"([{"id": "5"}])"))});
    // The first name comes back as tag 5, which is attached already; the second as tag 7, which is
    // listed but not attached. The typed names differ from the returned ones, so the match has to
    // go by id.
    p.core.script("tag_create", {Answer::ok(object(R"({"id": "5", "name": "Срочно"})")),
                                 Answer::ok(object(R"({"id": "7", "name": "Договоры"})"))});
    p.core.script("node_tags_set", {Answer::ok(items(R"([{"id": "5"}, {"id": 7}])"))});
    NodeTagsPage* page = p.tags();
    WAIT_FOR(p.tile("tags-new"));
    click(p.tile("tags-new"));
    test::fillForm(p, {"urgent"});
    // The request is awaited before busy: the page is idle until the name goes out, so waiting for
    // idle alone could pass too early.
    WAIT_COMPARE(p.sent("tag_create").size(), 1);
    WAIT_FOR(!page->busy());
    QCOMPARE(p.keys("tags-list"), (QStringList{"tag-5", "tag-7", "tag-9"}));
    // Tag 5 is already attached, so the unchanged list is not sent again.
    QCOMPARE(p.sent("node_tags_set").size(), 0);

    click(p.tile("tags-new"));
    test::fillForm(p, {"Contracts"});
    WAIT_COMPARE(p.mark("tag-7"), MacGlyph::CheckCircleFill);
    QCOMPARE(p.keys("tags-list"), (QStringList{"tag-5", "tag-7", "tag-9"}));
    // The answer has the id "7" as text while the list holds the number 7. Comparing them as texts
    // finds the existing row and avoids a second one.
    QCOMPARE(p.sent("node_tags_set").value(0).value("tag_ids").toArray(), QJsonArray({"5", "7"}));

    click(p.tile("tags-new"));
    test::fillForm(p, {"   "});
    // Confirming a blank name closes the form just as cancelling does; the form does not stay open
    // to ask again.
    WAIT_FOR(!p.find("form-field-0"));
    click(p.tile("tags-new"));
    WAIT_FOR(p.find("form-cancel"));
    click(p.find("form-cancel"));
    WAIT_FOR(!p.find("form-field-0"));
    // The next name sent is the third request: neither of them made one before it.
    click(p.tile("tags-new"));
    test::fillForm(p, {"Archive"});
    WAIT_COMPARE(p.sent("tag_create").size(), 3);
    QCOMPARE(p.sent("tag_create").last().value("name"), QJsonValue("Archive"));
    WAIT_FOR(!page->busy());
  }

  // An answer without an id cannot be told from the other tags: nothing is attached, and the list
  // is read again so that whatever the server made shows.
  void createdWithoutId() {
    Pages p;
    // The first answer serves the opening of the page. The second is the re-read after the
    // creation and holds the new tag as 11.
    p.core.script("tags", {Answer::ok(QJsonObject{{"items", array(kTags)}}),
                           Answer::ok(QJsonObject{{"items", array(R"([{"id": "5", "name": "Срочно"},
                               {"id": 7, "name": "Договоры"}, {"id": "9", "name": "Архив"},
                               {"id": "11", "name": "Fresh"}])")}})});
    p.core.script("node_tags", {Answer::ok(items(R"([{"id": "5"}])"))});
    p.core.script("tag_create", {Answer::ok(object(R"({"name": "Fresh"})"))});
    NodeTagsPage* page = p.tags();
    WAIT_FOR(p.tile("tags-new"));
    click(p.tile("tags-new"));
    test::fillForm(p, {"Fresh"});
    WAIT_FOR(p.tile("tag-11"));
    WAIT_FOR(!page->busy());
    QCOMPARE(p.keys("tags-list"), (QStringList{"tag-5", "tag-7", "tag-9", "tag-11"}));
    // The new tag is recognisable by its name only, and the page does not guess: it shows up
    // unchecked, and no node_tags_set goes out.
    QCOMPARE(p.mark("tag-11"), MacGlyph::Circle);
    QCOMPARE(p.sent("node_tags_set").size(), 0);
    QCOMPARE(p.sent("tags").size(), 2);
  }

  // A failed load shows only its text; a failed save is said without "Bad state: " and leaves the
  // marks as saved; a tag whose attaching fails stays listed, unchecked. While a change is sent no
  // row can be tapped.
  void tagFailures() {
    {
      Pages p;
      p.core.script("tags", {Answer::error("сервер недоступен", "network")});
      NodeTagsPage* page = p.tags();
      WAIT_FOR(p.section("tags-error"));
      QCOMPARE(p.section("tags-error")->footer(), QString("сервер недоступен"));
      QVERIFY(p.section("tags-error")->rows().isEmpty());
      // The error section takes the place of everything else. With no list loaded there is nothing
      // to check, and the row for a new tag must not be offered either.
      QVERIFY(!p.section("tags-list") && !p.tile("tags-new") && !p.find("tags-loading"));
      QCOMPARE(page->error(), std::optional<QString>("сервер недоступен"));
    }
    Pages p;
    p.core.script("tags", {Answer::ok(QJsonObject{{"items", array(kTags)}})});
    p.core.script("node_tags", {Answer::ok(items(R"([{"id": "5"}])"))});
    // A held request stays unanswered until answerHeld, which keeps the page in its sending state
    // for as long as the checks need.
    p.core.script("node_tags_set", {Answer::hold()});
    p.core.script("tag_create", {Answer::ok(object(R"({"id": 12, "name": "Новый"})"))});
    NodeTagsPage* page = p.tags();
    WAIT_FOR(p.tile("tag-7"));
    click(p.tile("tag-7"));
    // First the request has to reach the core, then the rows are looked at; the lock covers the
    // other tags and the new-tag row, not just the one tapped.
    WAIT_COMPARE(p.core.held(), 1);
    WAIT_FOR(!p.tile("tag-7")->tappable());
    QVERIFY(!p.tile("tags-new")->tappable() && !p.tile("tag-5")->tappable());
    QVERIFY(
        qobject_cast<MacSpinner*>(p.navigator->top()->findChild<AdaptiveScaffold*>()->trailing()));
    // The failed reply leaves the marks as they were before the tap: 7 unchecked and 5 checked.
    QVERIFY(p.core.answerHeld("node_tags_set", Answer::error("Bad state: тег удалён")));
    WAIT_COMPARE(p.said(), std::optional<QString>("тег удалён"));
    QCOMPARE(p.mark("tag-7"), MacGlyph::Circle);
    QCOMPARE(p.mark("tag-5"), MacGlyph::CheckCircleFill);
    // The page stays busy while the message is open. Only closing it unlocks the rows, so a test
    // that skipped closeSaid would wait here in vain.
    QVERIFY(page->busy());
    test::closeSaid(p);
    WAIT_FOR(p.tile("tag-7")->tappable());
    QVERIFY(!p.navigator->top()->findChild<AdaptiveScaffold*>()->trailing());

    // Now the creation succeeds and only the attaching fails. The tag exists on the server by
    // then, so its row must stay, with an empty circle.
    p.core.script("node_tags_set", {Answer::error("нет прав")});
    click(p.tile("tags-new"));
    test::fillForm(p, {"Fresh"});
    WAIT_COMPARE(p.said(), std::optional<QString>("нет прав"));
    QVERIFY(p.tile("tag-12"));
    QCOMPARE(p.mark("tag-12"), MacGlyph::Circle);
    test::closeSaid(p);
  }

  // A view's line: the count by the language's plural rules, then the last time.
  void viewCounts_data() {
    // 21 is the telling count: in Russian it takes the form of 1, as the last digits decide, while
    // in English only 1 itself is singular. 2 and 5 cover the other two Russian forms.
    QTest::addColumn<bool>("ru");
    QTest::addColumn<int>("count");
    QTest::addColumn<QString>("text");
    QTest::newRow("en 1") << false << 1 << "1 view";
    QTest::newRow("en 2") << false << 2 << "2 views";
    QTest::newRow("en 5") << false << 5 << "5 views";
    QTest::newRow("en 21") << false << 21 << "21 views";
    QTest::newRow("ru 1") << true << 1 << "1 просмотр";
    QTest::newRow("ru 2") << true << 2 << "2 просмотра";
    QTest::newRow("ru 5") << true << 5 << "5 просмотров";
    QTest::newRow("ru 21") << true << 21 << "21 просмотр";
  }
  void viewCounts() {
    QFETCH(bool, ru);
    QFETCH(int, count);
    QFETCH(QString, text);
    Pages p(ru);
    const QString at = "2026-03-01T12:05:00Z";
    // A complete record, one with neither user id nor count, and one without a time. They check
    // the fallback of the key and that each half of the line can be left out.
    QJsonArray views{
        QJsonObject{{"user", QJsonObject{{"id", 3}, {"name", "Анна Смирнова"}}},
                    {"count", count},
                    {"at", at}},
        QJsonObject{{"user", QJsonObject{{"name", "Гость"}}}, {"at", at}},
        QJsonObject{{"user", QJsonObject{{"id", "u9"}, {"name", "Иван"}}}, {"count", count}}};
    p.core.script("node_views", {Answer::ok(QJsonObject{{"items", views}})});
    p.views();
    WAIT_FOR(p.section("views-list"));
    // Without an id the user's name goes into the key, hence view-Гость.
    QCOMPARE(p.keys("views-list"), (QStringList{"view-3", "view-Гость", "view-u9"}));
    // The expected time comes from the app's own formatter, so this test checks the wording and
    // order of the line and not how dates are written.
    const QString last = (ru ? "последний " : "last ") + infoDateTime(QJsonValue(at));
    QCOMPARE(p.tile("view-3")->subtitle(), text + " · " + last);
    // A missing count leaves out the words and the separator; it does not read as 0 views.
    QCOMPARE(p.tile("view-Гость")->subtitle(), last);
    QCOMPARE(p.tile("view-u9")->subtitle(), text);
    QCOMPARE(p.tile("view-3")->title(), QString("Анна Смирнова"));
    QCOMPARE(qobject_cast<AdaptiveAvatar*>(p.tile("view-3")->leading())->initials(), QString("АС"));
    QCOMPARE(p.section("views-list")->footer(), QString());
  }

  void viewsEmptyAndFailed() {
    {
      Pages p;
      p.core.script("node_views", {Answer::ok(items("[]"))});
      p.views();
      WAIT_FOR(p.section("views-list"));
      QCOMPARE(p.section("views-list")->footer(), QString("No one has viewed it yet."));
    }
    Pages p;
    p.core.script("node_views", {Answer::error("узел не найден", "not_found")});
    NodeViewsPage* page = p.views();
    WAIT_FOR(p.section("views-error"));
    QCOMPARE(p.section("views-error")->footer(), QString("узел не найден"));
    // A failure must not look like an empty list: the list section with its text that no one has
    // viewed the file would be a false statement here.
    QVERIFY(!p.section("views-list") && !p.find("views-loading"));
    QVERIFY(!page->views());
  }

  // The rules of the switches: turning off the last event unfollows (no channels sent, every
  // channel shown off); turning on an event with no channel on turns the first one on; the last
  // channel cannot be turned off while an event is on.
  void subscriptionRules() {
    Pages p;
    // One event id is a number, so its key is sub-event-2 and it is sent as the text "2".
    p.core.script("subscription", {Answer::ok(object(R"({
        "events": [{"id": "edit", "name": "Файл изменён", "on": true},
                   {"id": 2, "name": "Новый комментарий", "on": false}],
        "channels": [{"id": "email", "on": true}, {"id": "push", "on": true}]})"))});
    // The answer is an empty object, so what the switches show after a change comes from the
    // page's own state. The tags page differs: it takes its marks from the reply.
    p.core.script("subscription_set", {Answer::ok(QJsonObject{})});
    SubscriptionPage* page = p.subscription();
    WAIT_FOR(p.section("sub-channels"));
    QCOMPARE(p.keys("sub-events"), (QStringList{"sub-event-edit", "sub-event-2"}));
    QCOMPARE(p.keys("sub-channels"), (QStringList{"sub-channel-email", "sub-channel-push"}));
    QVERIFY(p.on("sub-event-edit") && !p.on("sub-event-2"));

    // Both channels on; one off is fine, the last one is refused.
    test::flip(p.toggle("sub-channel-push"));
    WAIT_COMPARE(p.sent("subscription_set").size(), 1);
    WAIT_FOR(!page->busy());
    // A change to one switch still sends both lists whole, with the ids that are on after the
    // change.
    QCOMPARE(p.sent("subscription_set")[0].value("channels").toArray(), QJsonArray({"email"}));
    QCOMPARE(p.sent("subscription_set")[0].value("events").toArray(), QJsonArray({"edit"}));
    test::flip(p.toggle("sub-channel-email"));
    WAIT_COMPARE(p.said(), std::optional<QString>("At least one channel is needed. To unfollow, "
                                                  "turn off the events."));
    WAIT_FOR(p.on("sub-channel-email"));
    test::closeSaid(p);
    // Still one request: the page refuses this change by itself and does not ask the core.
    QCOMPARE(p.sent("subscription_set").size(), 1);

    // The last event off: nothing to follow, no channel sent, every channel shown off.
    test::flip(p.toggle("sub-event-edit"));
    WAIT_COMPARE(p.sent("subscription_set").size(), 2);
    WAIT_FOR(!p.on("sub-channel-email"));
    QVERIFY(!p.on("sub-channel-push") && !p.on("sub-event-edit"));
    QCOMPARE(p.sent("subscription_set")[1].value("events").toArray(), QJsonArray());
    QCOMPARE(p.sent("subscription_set")[1].value("channels").toArray(), QJsonArray());

    // An event on with every channel off: the first channel comes on with it.
    WAIT_FOR(!page->busy());
    test::flip(p.toggle("sub-event-2"));
    WAIT_COMPARE(p.sent("subscription_set").size(), 3);
    QCOMPARE(p.sent("subscription_set")[2].value("events").toArray(), QJsonArray({"2"}));
    // push was on at the start too, but is not brought back: the page turns on the first channel
    // in the list and does not remember the earlier choice.
    QCOMPARE(p.sent("subscription_set")[2].value("channels").toArray(), QJsonArray({"email"}));
    WAIT_FOR(p.on("sub-channel-email"));
    QVERIFY(p.on("sub-event-2") && !p.on("sub-channel-push"));
  }

  // A refused change puts back every switch it moved, the first channel it turned on too, and says
  // the text as it came. While a change is sent every switch is off limits.
  void subscriptionRefused() {
    Pages p;
    // Everything starts off, so a single flip of the event moves two switches, the event and
    // email. Both must go back when the core refuses.
    p.core.script("subscription", {Answer::ok(object(R"({
        "events": [{"id": "edit", "name": "Файл изменён", "on": false}],
        "channels": [{"id": "email", "on": false}, {"id": "sms", "on": false}]})"))});
    p.core.script("subscription_set", {Answer::hold()});
    SubscriptionPage* page = p.subscription();
    WAIT_FOR(p.toggle("sub-event-edit"));
    test::flip(p.toggle("sub-event-edit"));
    WAIT_COMPARE(p.core.held(), 1);
    WAIT_FOR(page->busy());
    WAIT_FOR(!p.toggle("sub-event-edit")->toggleSwitch()->active());
    QVERIFY(!p.toggle("sub-channel-sms")->toggleSwitch()->active());
    // The switches show the new state before the core has answered, which is why a refusal has
    // something to undo.
    QVERIFY(p.on("sub-event-edit") && p.on("sub-channel-email"));
    QVERIFY(p.core.answerHeld("subscription_set", Answer::error("Bad state: подписка недоступна")));
    // Here the prefix stays, while the tags page cuts it off. Sharing one way of reading errors
    // between the two would break one of the tests.
    WAIT_COMPARE(p.said(), std::optional<QString>("Bad state: подписка недоступна"));
    WAIT_FOR(!p.on("sub-event-edit"));
    QVERIFY(!p.on("sub-channel-email") && !p.on("sub-channel-sms"));
    // The page's records must go back along with the switches, or the next change would send email
    // as if it were on.
    QVERIFY(!page->channels()[0].value("on").toBool());
    test::closeSaid(p);
    WAIT_FOR(p.toggle("sub-event-edit")->toggleSwitch()->active());
  }

  // Order of choice: a built-in name for email, push and sms whatever the id's case, then the
  // label, then the bare id. The first row shows the built-in name winning over a label.
  void channelNames_data() {
    QTest::addColumn<bool>("ru");
    QTest::addColumn<QString>("channel");
    QTest::addColumn<QString>("name");
    QTest::newRow("EMAIL en") << false << R"({"id": "EMAIL", "label": "почта"})"
                              << "Email";
    QTest::newRow("Email ru") << true << R"({"id": "Email"})"
                              << "На почту";
    QTest::newRow("push en") << false << R"({"id": "push"})"
                             << "Push notifications";
    QTest::newRow("push ru") << true << R"({"id": "push"})"
                             << "Push-уведомления";
    QTest::newRow("sms ru") << true << R"({"id": "sms"})"
                            << "SMS";
    QTest::newRow("labelled") << true << R"({"id": "tg", "label": "Телеграм"})"
                              << "Телеграм";
    QTest::newRow("bare id") << false << R"({"id": "matrix"})"
                             << "matrix";
    // A null label counts as none, and the numeric id is shown as text.
    QTest::newRow("null label") << false << R"({"id": 4, "label": null})"
                                << "4";
  }
  void channelNames() {
    QFETCH(bool, ru);
    QFETCH(QString, channel);
    QFETCH(QString, name);
    Pages p(ru);
    QJsonObject record = QJsonDocument::fromJson(channel.toUtf8()).object();
    record.insert("on", true);
    // With no events at all the channels are still listed, which lets each row script just one
    // channel.
    p.core.script(
        "subscription",
        {Answer::ok(QJsonObject{{"events", QJsonArray()}, {"channels", QJsonArray{record}}})});
    p.subscription();
    WAIT_FOR(p.section("sub-channels"));
    QCOMPARE(p.section("sub-channels")->rows().size(), 1);
    // The row is taken by its position, so the check does not depend on how an id in capitals is
    // written into its key.
    QCOMPARE(qobject_cast<AdaptiveToggle*>(p.section("sub-channels")->rows()[0])->title(), name);
  }

  void subscriptionLoad() {
    {
      Pages p;
      p.core.script("subscription", {Answer::error("нет связи с сервером", "network")});
      p.subscription();
      WAIT_FOR(p.section("sub-error"));
      QCOMPARE(p.section("sub-error")->footer(), QString("нет связи с сервером"));
      QVERIFY(!p.section("sub-events") && !p.find("sub-loading"));
    }
    // Lists missing, entries that are no records: nothing to show but the empty events section.
    Pages p;
    // The two bad entries are dropped as in replyItems. An empty channels list makes no section,
    // whereas the events section is there even when empty.
    p.core.script("subscription", {Answer::ok(object(R"({"events": [1, "x"]})"))});
    p.subscription();
    WAIT_FOR(p.section("sub-events"));
    QVERIFY(p.section("sub-events")->rows().isEmpty());
    QVERIFY(!p.section("sub-channels"));
  }

  // Each opener pushes its page onto the pages the context stands in, with the back title; done
  // runs when the page has closed.
  void openers() {
    Pages p;
    p.core.script("tags", {Answer::ok(items("[]"))});
    p.core.script("node_tags", {Answer::ok(items("[]"))});
    p.core.script("node_views", {Answer::ok(items("[]"))});
    p.core.script("subscription", {Answer::ok(object(R"({"events": [], "channels": []})"))});
    auto* root = new QWidget;
    p.show(root);
    using Opener = void (*)(QWidget*, AppState&, const QJsonObject&, const QString&, bool,
                            std::function<void()>);
    // The table holds plain function pointers, so the three openers must keep the same signature;
    // a changed parameter in one stops this from compiling.
    const QList<std::pair<Opener, const char*>> openers{
        {&openNodeTags, "app::NodeTagsPage"},
        {&openNodeViews, "app::NodeViewsPage"},
        {&openSubscription, "app::SubscriptionPage"}};
    for (const auto& [open, kind] : openers) {
      int closed = 0;
      // The callback holds a reference to a counter that lives for one turn of the loop. The wait
      // for closed below makes sure it has run before the counter goes.
      open(root, *p.state, object(kNode), "Info", true, [&closed] { ++closed; });
      QCOMPARE(p.navigator->depth(), 2);
      QCOMPARE(p.navigator->top()->metaObject()->className(), kind);
      auto* frame = p.navigator->top()->findChild<AdaptiveScaffold*>();
      WAIT_FOR(frame->backButton()->isVisible());
      WAIT_COMPARE(frame->backButton()->text(), QString("Info"));
      click(frame->backButton());
      WAIT_COMPARE(closed, 1);
      // Back at the root alone, so the next opener starts from the same depth and 2 is right for
      // it again.
      QCOMPARE(p.navigator->depth(), 1);
    }
  }

  // The texts of the three pages as written, in both languages.
  void texts_data() {
    // The 14 texts stand in the order in which texts() collects them. New tag appears twice
    // because the row and the title of the form are checked separately.
    QTest::addColumn<bool>("ru");
    QTest::addColumn<QStringList>("texts");
    // tags title, tags footer, empty footer, new-tag row, form title, field, confirm; views
    // title, empty footer; subscription title, events header, events footer, channels header,
    // the last channel refused
    QTest::newRow("en") << false
                        << QStringList{"Tags",
                                       "Check the tags for this file. Everyone with access to the "
                                       "file sees them.",
                                       "Your organization has no tags yet. Create the first one.",
                                       "New tag",
                                       "New tag",
                                       "Tag name",
                                       "Create",
                                       "Viewed by",
                                       "No one has viewed it yet.",
                                       "Follow changes",
                                       "Notify me when",
                                       "Turn off all events to unfollow.",
                                       "Send to",
                                       "At least one channel is needed. To unfollow, turn off "
                                       "the events."};
    QTest::newRow("ru") << true
                        << QStringList{"Теги",
                                       "Отметьте теги этого файла. Теги видят все сотрудники, у "
                                       "кого есть доступ к файлу.",
                                       "В организации пока нет тегов. Создайте первый.",
                                       "Новый тег",
                                       "Новый тег",
                                       "Название тега",
                                       "Создать",
                                       "Кто просматривал",
                                       "Пока никто не просматривал.",
                                       "Подписка на изменения",
                                       "Сообщать, когда",
                                       "Выключите все события, чтобы отписаться.",
                                       "Куда присылать",
                                       "Нужен хотя бы один способ, иначе сообщать будет некуда. "
                                       "Чтобы отписаться, выключите события."};
  }
  void texts() {
    QFETCH(bool, ru);
    QFETCH(QStringList, texts);
    // Gathers the texts from four pages and compares them in one go at the end. Moving a block or
    // a line below shifts every later text, so the tables have to be changed with it.
    QStringList shown;
    {
      Pages p(ru);
      p.core.script("tags", {Answer::ok(QJsonObject{{"items", array(kTags)}})});
      p.core.script("node_tags", {Answer::ok(items("[]"))});
      p.tags();
      WAIT_FOR(p.section("tags-list"));
      const auto* frame = p.navigator->top()->findChild<AdaptiveScaffold*>();
      shown << frame->title() << p.section("tags-list")->footer();
    }
    {
      Pages p(ru);
      p.core.script("tags", {Answer::ok(items("[]"))});
      p.core.script("node_tags", {Answer::ok(items("[]"))});
      p.tags();
      WAIT_FOR(p.section("tags-list"));
      // The footer differs from the one above because this organisation has no tags; the tags-new
      // row is there all the same.
      shown << p.section("tags-list")->footer() << p.tile("tags-new")->title();
      click(p.tile("tags-new"));
      WAIT_FOR(p.find<MacTextField>("form-field-0"));
      const auto alerts = MacAlert::openAlerts(&p.window);
      shown << alerts.last()->title() << p.find<MacTextField>("form-field-0")->placeholder()
            << p.find<QAbstractButton>("form-confirm")->text();
    }
    {
      Pages p(ru);
      p.core.script("node_views", {Answer::ok(items("[]"))});
      p.views();
      WAIT_FOR(p.section("views-list"));
      shown << p.navigator->top()->findChild<AdaptiveScaffold*>()->title()
            << p.section("views-list")->footer();
    }
    {
      Pages p(ru);
      p.core.script("subscription", {Answer::ok(object(R"({"events": [{"id": 1, "on": true}],
          "channels": [{"id": "email", "on": true}]})"))});
      p.subscription();
      WAIT_FOR(p.section("sub-channels"));
      shown << p.navigator->top()->findChild<AdaptiveScaffold*>()->title()
            << p.section("sub-events")->header() << p.section("sub-events")->footer()
            << p.section("sub-channels")->header();
      // The only channel is on and so is an event, so this flip is refused by the page and brings
      // up the last text of the table.
      test::flip(p.toggle("sub-channel-email"));
      WAIT_FOR(p.said());
      shown << *p.said();
      test::closeSaid(p);
    }
    QCOMPARE(shown, texts);
  }
  // Every page of the node in both languages and appearances: the tags (with tags, none, the new
  // tag's form), the views (a list, none), the subscription, and the two forms of a chip.
  void screenshots() {
    test::forEachLook([&](const L& lang) {
      const bool ru = lang.isRu();
      // A failed check in here returns from this lambda only: the test counts as failed, but the
      // remaining pictures are still taken. It checks that a picture was saved, not what it looks
      // like.
      auto shot = [](QWidget* widget, const QString& name) {
        // Lets pending layout and paint events run first, so that the picture shows the settled
        // page.
        QApplication::processEvents();
        QVERIFY2(!test::saveScreenshot(widget, name).isEmpty(), qPrintable(name));
      };
      {
        Pages p(ru);
        p.core.script("tags", {Answer::ok(QJsonObject{{"items", array(kTags)}})});
        // Two of the three tags are attached, so the picture has both kinds of mark.
        p.core.script("node_tags", {Answer::ok(items(R"([{"id": "5"}, {"id": 7}])"))});
        p.tags();
        WAIT_FOR(p.section("tags-list"));
        shot(&p.window, "node-tags");
        click(p.tile("tags-new"));
        WAIT_FOR(p.find("form-field-0"));
        shot(&p.window, "node-tags-new");
      }
      {
        Pages p(ru);
        p.core.script("tags", {Answer::ok(items("[]"))});
        p.core.script("node_tags", {Answer::ok(items("[]"))});
        p.tags();
        WAIT_FOR(p.section("tags-list"));
        shot(&p.window, "node-tags-empty");
      }
      {
        Pages p(ru);
        // The last person has no time, so the picture also shows a line made of the count alone.
        p.core.script("node_views", {Answer::ok(items(R"([
            {"user": {"id": 3, "name": "Анна Смирнова"}, "count": 21, "at": "2026-03-01T12:05:00Z"},
            {"user": {"id": 4, "name": "Иван Петров"}, "count": 2, "at": "2026-02-11T09:30:00Z"},
            {"user": {"id": 5, "name": "Ольга Кузнецова"}, "count": 1}])"))});
        p.views();
        WAIT_FOR(p.section("views-list"));
        shot(&p.window, "node-views");
      }
      {
        Pages p(ru);
        p.core.script("node_views", {Answer::ok(items("[]"))});
        p.views();
        WAIT_FOR(p.section("views-list"));
        shot(&p.window, "node-views-empty");
      }
      {
        Pages p(ru);
        p.core.script("subscription", {Answer::ok(object(R"({
            "events": [{"id": "edit", "name": "Файл изменён", "on": true},
                       {"id": "comment", "name": "Новый комментарий", "on": false},
                       {"id": "share", "name": "Изменён доступ", "on": true}],
            "channels": [{"id": "email", "on": true}, {"id": "push", "on": false},
                         {"id": "sms", "on": false}]})"))});
        p.subscription();
        WAIT_FOR(p.section("sub-channels"));
        shot(&p.window, "node-subscription");
        // The last channel turned off while events are on: refused, with its message.
        test::flip(p.toggle("sub-channel-email"));
        WAIT_FOR(p.said());
        shot(&p.window, "node-subscription-refused");
      }
      {
        // The chips belong to none of the three pages, so they are laid out in a row of their own.
        auto* row = new QWidget;
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(16, 16, 16, 16);
        layout->setSpacing(6);
        layout->addWidget(new TagChip("ДСП", tagColor(QJsonValue("#FF3B30")), true));
        layout->addWidget(new TagChip("Договоры", tagColor(QJsonValue("#34C759")), false));
        layout->addWidget(new TagChip("Срочно", tagColor(QJsonValue("#0A7AFF")), false));
        // A null colour gives the grey of tags without one.
        layout->addWidget(
            new TagChip(ru ? "Без цвета" : "No colour", tagColor(QJsonValue()), false));
        // Takes up the spare width of the box, so that the chips keep their preferred size and are
        // not stretched.
        layout->addStretch(1);
        test::Backdrop box(row, QSize(460, 60));
        shot(&box, "tag-chips");
      }
    });
  }
};

// The macro supplies main() with the application object that widgets need. The moc include after
// it is required because a class with Q_OBJECT is declared in this source file and not in a
// header.
QTEST_MAIN(NodePagesTest)
#include "node_pages_test.moc"

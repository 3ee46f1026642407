// The comments page against a scripted core, driven through its element keys the way a user drives
// it, in English and Russian: the pages of comments gathered before the list shows and where that
// stops, the rows, the empty list and a failed load, sending, and the menu of the user's own
// comments with its form and its question.

#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QScrollArea>
#include <QWheelEvent>
#include <QtTest>

#include "files/file_info_text.h"
#include "support/comments_view.h"
#include "support/screenshot.h"
#include "support/state_fixture.h"
#include "support/wait.h"

using namespace app;
using app::test::Answer;
using app::test::click;
using app::test::object;

namespace {

const char* kNode = R"({"id": 41, "name": "Отчёт 2024.docx", "type": "file"})";

// Mine and edited; another person's by name; one known only by e-mail; one without an author.
const char* kFirstPage = R"({"items": [
  {"id": 7, "text": "Проверила цифры", "author": {"name": "Анна Смирнова", "email": "anna@corp.ru"},
   "mine": true, "created_at": "2026-03-01T09:05:00Z", "edited_at": "2026-03-01T10:00:00Z"},
  {"id": "8", "text": "Looks good", "author": {"name": "Иван Петров", "email": "ivan@corp.ru"},
   "mine": false, "created_at": "2026-03-02T17:30:00Z", "edited_at": null}
], "next_cursor": "p2"})";
const char* kSecondPage = R"({"items": [
  {"id": 9, "text": "Когда будет итог?", "author": {"name": null, "email": "olga@corp.ru"},
   "created_at": "2026-03-03T08:00:00Z"},
  "not a record"
], "next_cursor": "p3"})";
const char* kThirdPage = R"({"items": [
  {"id": 10, "text": "Готово", "mine": true, "created_at": "2026-03-04T12:00:00Z",
   "edited_at": "2026-03-04T12:30:00Z"}
], "next_cursor": null})";

QJsonObject page(const QJsonArray& items, const QJsonValue& next = QJsonValue::Null) {
  return QJsonObject{{"items", items}, {"next_cursor", next}};
}

QJsonObject comment(int id, const char* text, bool mine = false) {
  return QJsonObject{{"id", id},
                     {"text", text},
                     {"mine", mine},
                     {"author", QJsonObject{{"name", "Анна Смирнова"}}},
                     {"created_at", "2026-03-01T09:05:00Z"}};
}

// Listed before the view: the view goes first.
struct Fixture {
  test::StateFixture f;
};

struct Comments : Fixture, test::CommentsView {
  explicit Comments(bool ru = false) : CommentsView(ru) {}
  void open(bool macStyle = true) { CommentsView::open(*f.state, object(kNode), macStyle); }
  QList<QJsonObject> sent(const QString& command) const {
    QList<QJsonObject> out;
    for (const QByteArray& line : f.core.requests()) {
      const QJsonObject request = QJsonDocument::fromJson(line).object();
      if (request.value("cmd").toString() == command) out << request;
    }
    return out;
  }
  // The list scrolled to its top and pulled further down with the wheel.
  void pull() const {
    QWidget* viewport = page->scaffold()->scrollArea()->viewport();
    const QPointF at = viewport->rect().center();
    QWheelEvent wheel(at, viewport->mapToGlobal(at), {}, {0, 120}, Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(viewport, &wheel);
  }
};

}  // namespace

class CommentsPageTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void init() { setMacAnimations(false); }
  void cleanup() { setMacAnimations(true); }

  // A long list shows its first rows first; every comment is listed once the page settles, in
  // the server's order, and the last one can be scrolled to.
  void longListListsEveryComment() {
    Comments d;
    QJsonArray items;
    QStringList keys;
    for (int i = 1; i <= 150; ++i) {
      items.append(comment(i, "текст"));
      keys << QStringLiteral("comment-%1").arg(i);
    }
    d.f.core.script("comments", {Answer::ok(page(items))});
    d.open();
    QVERIFY(d.page->isVisible());
    WAIT_COMPARE(d.rows(), keys);
    QScrollArea* area = d.page->scaffold()->scrollArea();
    area->ensureWidgetVisible(d.tile("comment-150"));
    WAIT_FOR(!d.tile("comment-150")->visibleRegion().isEmpty());
  }

  // Three pages, the last held: nothing is listed until it came; then every record in the
  // server's order with its author, date and mark, in both languages.
  void allPagesThenTheRows_data() {
    QTest::addColumn<bool>("ru");
    QTest::newRow("en") << false;
    QTest::newRow("ru") << true;
  }
  void allPagesThenTheRows() {
    QFETCH(bool, ru);
    Comments d(ru);
    d.f.core.script("comments", {Answer::ok(object(kFirstPage)), Answer::ok(object(kSecondPage)),
                                 Answer::hold()});
    d.open();
    WAIT_COMPARE(d.f.core.held(), 1);
    QVERIFY(d.find("comment-loading"));
    QVERIFY(d.rows().isEmpty());
    d.f.core.answerHeld(0, Answer::ok(object(kThirdPage)));
    WAIT_COMPARE(d.rows(), QStringList({"comment-7", "comment-8", "comment-9", "comment-10"}));
    QVERIFY(!d.find("comment-loading"));

    const QList<QJsonObject> asked = d.sent("comments");
    QCOMPARE(asked.size(), 3);
    QCOMPARE(asked[0].value("node_id"), QJsonValue("41"));
    QVERIFY(!asked[0].contains("cursor"));
    QCOMPARE(asked[1].value("cursor"), QJsonValue("p2"));
    QCOMPARE(asked[2].value("cursor"), QJsonValue("p3"));

    QCOMPARE(d.find<AdaptiveSection>("comment-list")->header(), QString("Отчёт 2024.docx"));
    const QString you = ru ? "Вы" : "You";
    const QString edited = ru ? "изменён" : "edited";
    auto date = [](const char* at) { return infoDateTime(QJsonValue(at)); };
    struct Row {
      const char* key;
      QString title;
      QString subtitle;
      QString initials;
      bool tappable;
    };
    const QList<Row> expected{
        {"comment-7", "Проверила цифры",
         you + " · " + date("2026-03-01T09:05:00Z") + " · " + edited, "АС", true},
        {"comment-8", "Looks good", "Иван Петров · " + date("2026-03-02T17:30:00Z"), "ИП", false},
        {"comment-9", "Когда будет итог?", "olga@corp.ru · " + date("2026-03-03T08:00:00Z"), "O",
         false},
        {"comment-10", "Готово", you + " · " + date("2026-03-04T12:00:00Z") + " · " + edited,
         ru ? "В" : "Y", true},
    };
    for (const Row& row : expected) {
      AdaptiveTile* tile = d.tile(row.key);
      QVERIFY2(tile, row.key);
      QCOMPARE(tile->title(), row.title);
      QCOMPARE(tile->subtitle(), row.subtitle);
      QCOMPARE(qobject_cast<AdaptiveAvatar*>(tile->leading())->initials(), row.initials);
      QCOMPARE(tile->tappable(), row.tappable);
    }
    QVERIFY(!date("2026-03-01T09:05:00Z").isEmpty());

    // Another person's comment opens nothing.
    click(d.tile("comment-8"));
    QApplication::processEvents();
    QVERIFY(!AdaptiveActionSheet::openSheet(&d.window));
  }

  // A server that repeats a cursor, or never stops handing out new ones: the loop ends and the
  // page shows what it fetched.
  void pagingEnds_data() {
    QTest::addColumn<QList<Answer>>("answers");
    QTest::addColumn<int>("requests");
    QList<Answer> repeated{Answer::ok(page({comment(1, "a")}, "c1")),
                           Answer::ok(page({comment(2, "b")}, "c2")),
                           // The same record again still gets a row of its own.
                           Answer::ok(page({comment(1, "a")}, "c1")),
                           Answer::ok(page({comment(4, "never")}, QJsonValue::Null))};
    QTest::newRow("a cursor seen before") << repeated << 3;
    QList<Answer> endless;
    for (int i = 1; i <= 101; ++i)
      endless << Answer::ok(page({comment(i, "x")}, QStringLiteral("c%1").arg(i)));
    QTest::newRow("page 100") << endless << 100;
  }
  void pagingEnds() {
    QFETCH(QList<Answer>, answers);
    QFETCH(int, requests);
    Comments d;
    d.f.core.script("comments", answers);
    d.open();
    // A hundred round trips: time enough on a busy machine.
    WAIT_COMPARE(d.rows().size(), requests);
    QCOMPARE(d.f.core.count("comments"), requests);
  }

  // No comments; a failed load keeps what was shown and says why until a load succeeds; pulling
  // the list down loads it anew.
  void emptyFailedAndPulled() {
    Comments d;
    d.f.core.script("comments",
                    {Answer::error("нет связи с сервером", "network"), Answer::ok(page({})),
                     Answer::ok(page({comment(5, "first")})), Answer::error("сервер занят")});
    d.open();
    WAIT_FOR(d.find<AdaptiveSection>("comment-error"));
    QCOMPARE(d.find<AdaptiveSection>("comment-error")->footer(), QString("нет связи с сервером"));
    QVERIFY(!d.find("comment-loading"));
    QVERIFY(!d.find("comment-empty"));

    d.pull();
    WAIT_FOR(d.find("comment-empty"));
    QVERIFY(!d.find("comment-error"));
    d.pull();
    WAIT_COMPARE(d.rows(), QStringList{"comment-5"});
    d.pull();
    WAIT_FOR(d.find<AdaptiveSection>("comment-error"));
    QCOMPARE(d.find<AdaptiveSection>("comment-error")->footer(), QString("сервер занят"));
    QCOMPARE(d.rows(), QStringList{"comment-5"});
    QCOMPARE(d.f.core.count("comments"), 4);
  }

  // Blank text cannot be sent; a sent comment is trimmed, shows a spinner while it goes and lands
  // at the end; a failed one is said and its text stays.
  void sending() {
    Comments d;
    d.f.core.script("comments", {Answer::ok(page({comment(1, "old")}))});
    d.open();
    WAIT_COMPARE(d.rows(), QStringList{"comment-1"});
    QVERIFY(!d.send()->isEnabled());
    test::focusField(d.field());
    test::typeKeys("   ");
    test::pressKey(Qt::Key_Return, Qt::ShiftModifier);
    test::typeKeys("\t ");
    QCOMPARE(d.field()->text(), QString("   \n\t "));
    QVERIFY(!d.send()->isEnabled());
    // Return sends, but nothing is there to send.
    test::pressKey(Qt::Key_Return);
    QCOMPARE(d.field()->text(), QString("   \n\t "));
    QVERIFY(d.sent("comment_add").isEmpty());
    d.field()->setText({});

    d.f.core.script("comment_add", {Answer::hold()});
    d.write("  The new version is ready ");
    WAIT_COMPARE(d.f.core.held(), 1);
    QVERIFY(d.page->busy());
    QVERIFY(!d.send()->isEnabled());
    QVERIFY(d.find("comment-sending"));
    QCOMPARE(d.sent("comment_add").first().value("text"), QJsonValue("The new version is ready"));
    QCOMPARE(d.sent("comment_add").first().value("node_id"), QJsonValue("41"));
    d.f.core.answerHeld(0, Answer::ok(comment(2, "The new version is ready", true)));
    WAIT_COMPARE(d.rows(), QStringList({"comment-1", "comment-2"}));
    QVERIFY(d.field()->text().isEmpty());
    QVERIFY(!d.page->busy());
    QVERIFY(!d.find("comment-sending"));
    QVERIFY(!d.send()->isEnabled());

    d.f.core.script("comment_add", {Answer::error("Bad state: комментарии закрыты")});
    d.write("more");
    WAIT_FOR(d.said());
    QCOMPARE(*d.said(), QString("комментарии закрыты"));
    test::closeSaid(d);
    QCOMPARE(d.field()->text(), QString("more"));
    QCOMPARE(d.rows(), QStringList({"comment-1", "comment-2"}));
    QVERIFY(d.send()->isEnabled());

    // From the keyboard: Shift+Return a new line, Return sends what was typed.
    d.f.core.script("comment_add", {Answer::ok(comment(3, "Two\nlines", true))});
    d.field()->setText({});
    test::focusField(d.field());
    test::typeKeys("Two");
    test::pressKey(Qt::Key_Return, Qt::ShiftModifier);
    test::typeKeys("lines");
    test::pressKey(Qt::Key_Return);
    WAIT_COMPARE(d.rows(), QStringList({"comment-1", "comment-2", "comment-3"}));
    QCOMPARE(d.sent("comment_add").last().value("text"), QJsonValue("Two\nlines"));
    QVERIFY(d.field()->text().isEmpty());

    // What is typed while a comment is on its way stays in the field when the comment arrives.
    d.f.core.script("comment_add", {Answer::hold()});
    test::typeKeys("Sent");
    test::pressKey(Qt::Key_Return);
    WAIT_COMPARE(d.f.core.held(), 1);
    test::typeKeys("Next");
    d.f.core.answerHeld(0, Answer::ok(comment(4, "Sent", true)));
    WAIT_COMPARE(d.rows(), QStringList({"comment-1", "comment-2", "comment-3", "comment-4"}));
    QCOMPARE(d.field()->text(), QString("Next"));
  }

  // The field grows with its lines up to five, then scrolls.
  void fieldGrows() {
    Comments d;
    d.f.core.script("comments", {Answer::ok(page({}))});
    d.open();
    WAIT_FOR(d.find("comment-empty"));
    MacTextField* field = d.field();
    const int oneLine = field->height();
    QCOMPARE(field->shownLines(), 1);
    QList<int> heights{oneLine};
    test::focusField(field);
    for (int line = 2; line <= 7; ++line) {
      test::pressKey(Qt::Key_Return, Qt::ShiftModifier);
      test::typeKeys(QStringLiteral("line %1").arg(line));
      WAIT_COMPARE(field->shownLines(), std::min(line, 5));
      WAIT_COMPARE(field->height(), field->sizeHint().height());
      heights << field->height();
    }
    QVERIFY(heights[1] > heights[0] && heights[4] > heights[3]);
    QCOMPARE(heights[5], heights[4]);
    QCOMPARE(heights[6], heights[4]);
    // One long line wraps into lines of its own.
    field->setText(QString(400, QLatin1Char('w')));
    WAIT_FOR(field->shownLines() > 1);
    field->setText("short");
    WAIT_COMPARE(field->shownLines(), 1);
    WAIT_COMPARE(field->height(), oneLine);
  }

  // The own comment's menu: an unchanged or blank edit sends nothing, a changed one lays the
  // reply over the row; deleting asks first.
  void editAndDelete() {
    Comments d;
    d.f.core.script("comments", {Answer::ok(object(kFirstPage)), Answer::ok(object(kThirdPage))});
    d.open();
    WAIT_COMPARE(d.rows().size(), 3);

    for (const QString& typed : {QString("Проверила цифры"), QString("   ")}) {
      d.own("comment-7", "edit");
      WAIT_FOR(d.find<MacTextField>("form-field-0"));
      QCOMPARE(d.find<MacTextField>("form-field-0")->text(), QString("Проверила цифры"));
      d.find<MacTextField>("form-field-0")->setText(typed);
      click(d.find<QAbstractButton>("form-confirm"));
      WAIT_FOR(!d.find("form-field-0"));
    }
    d.own("comment-7", "edit");
    WAIT_FOR(d.find("form-cancel"));
    click(d.find<QAbstractButton>("form-cancel"));
    WAIT_FOR(!d.find("form-field-0"));
    QApplication::processEvents();
    QCOMPARE(d.f.core.count("comment_edit"), 0);

    d.f.core.script("comment_edit",
                    {Answer::ok(QJsonObject{{"id", 7},
                                            {"text", "Проверила цифры ещё раз"},
                                            {"edited_at", "2026-03-05T10:00:00Z"}})});
    d.own("comment-7", "edit");
    WAIT_FOR(d.find<MacTextField>("form-field-0"));
    d.find<MacTextField>("form-field-0")->setText("  Проверила цифры ещё раз ");
    click(d.find<QAbstractButton>("form-confirm"));
    WAIT_COMPARE(d.tile("comment-7")->title(), QString("Проверила цифры ещё раз"));
    const QJsonObject edit = d.sent("comment_edit").first();
    QCOMPARE(edit.value("comment_id"), QJsonValue("7"));
    QCOMPARE(edit.value("text"), QJsonValue("Проверила цифры ещё раз"));
    // The author and the other keys stay from the record.
    QVERIFY(d.tile("comment-7")->subtitle().startsWith("You · "));
    QCOMPARE(d.page->comments()->first().value("author").toObject().value("name"),
             QJsonValue("Анна Смирнова"));

    // Cancelled, then confirmed; a failure leaves the row.
    d.f.core.script("comment_delete",
                    {Answer::error("Bad state: комментарий не найден"), Answer::ok({})});
    d.own("comment-10", "delete");
    WAIT_FOR(d.find("comment-delete-cancel"));
    click(d.find<QAbstractButton>("comment-delete-cancel"));
    WAIT_FOR(!d.find("comment-delete-cancel"));
    QApplication::processEvents();
    QCOMPARE(d.f.core.count("comment_delete"), 0);
    for (int attempt = 0; attempt < 2; ++attempt) {
      d.own("comment-10", "delete");
      WAIT_FOR(d.find("comment-delete-confirm"));
      click(d.find<QAbstractButton>("comment-delete-confirm"));
      if (attempt == 0) {
        WAIT_FOR(d.said() == QString("комментарий не найден"));
        test::closeSaid(d);
        QCOMPARE(d.rows().size(), 3);
      }
    }
    WAIT_COMPARE(d.rows(), QStringList({"comment-7", "comment-8"}));
    QCOMPARE(d.sent("comment_delete").last().value("comment_id"), QJsonValue("10"));
  }

  // A right click on one's own comment opens its menu, as a tap does; on someone else's, nothing.
  void rightClickOnOwnComment() {
    Comments d;
    d.f.core.script("comments", {Answer::ok(object(kFirstPage)), Answer::ok(object(kThirdPage))});
    d.open();
    WAIT_COMPARE(d.rows().size(), 3);
    WAIT_FOR(d.tile("comment-8") && d.tile("comment-8")->isVisible());
    QTest::mouseClick(d.tile("comment-8"), Qt::RightButton);
    QApplication::processEvents();
    QVERIFY(!d.find("action-edit"));
    QTest::mouseClick(d.tile("comment-7"), Qt::RightButton);
    WAIT_FOR(d.find("action-edit") && d.find("action-delete"));
  }

  // The texts of the page, its menu, its form and its question as the system writes them.
  void texts_data() {
    QTest::addColumn<bool>("ru");
    QTest::addColumn<QStringList>("texts");
    QTest::newRow("en") << false
                        << QStringList{"Comments",
                                       "Info",
                                       "Comment",
                                       "Send",
                                       "No comments yet. Write the first one: the owner will be "
                                       "notified.",
                                       "Your comment",
                                       "Edit",
                                       "Delete",
                                       "Edit",
                                       "Comment",
                                       "Save",
                                       "Delete this comment?",
                                       "Delete",
                                       "You",
                                       "edited"};
    QTest::newRow("ru") << true
                        << QStringList{"Комментарии",
                                       "Сведения",
                                       "Комментарий",
                                       "Отправить",
                                       "Комментариев пока нет. Напишите первый: владелец получит "
                                       "уведомление.",
                                       "Ваш комментарий",
                                       "Изменить",
                                       "Удалить",
                                       "Изменить",
                                       "Комментарий",
                                       "Сохранить",
                                       "Удалить комментарий?",
                                       "Удалить",
                                       "Вы",
                                       "изменён"};
  }
  void texts() {
    QFETCH(bool, ru);
    QFETCH(QStringList, texts);
    Comments d(ru);
    d.f.core.script("comments", {Answer::ok(page({})), Answer::ok(object(kThirdPage))});
    d.open();
    WAIT_FOR(d.find("comment-empty"));
    QStringList shown{d.page->scaffold()->title(), d.page->scaffold()->backButton()->text(),
                      d.field()->placeholder(), d.send()->text(),
                      d.find<MacLabel>("comment-empty")->text()};
    d.pull();
    WAIT_COMPARE(d.rows(), QStringList{"comment-10"});
    click(d.tile("comment-10"));
    WAIT_FOR(d.find("actions-title"));
    shown << d.find<MacLabel>("actions-title")->text()
          << d.find<QAbstractButton>("action-edit")->text()
          << d.find<QAbstractButton>("action-delete")->text();
    test::pick(d, "edit");
    WAIT_FOR(d.find("form-field-0"));
    MacAlert* form = MacAlert::openAlerts(&d.window).last();
    shown << form->title() << d.find<MacTextField>("form-field-0")->placeholder()
          << d.find<QAbstractButton>("form-confirm")->text();
    click(d.find<QAbstractButton>("form-cancel"));
    WAIT_FOR(!d.find("form-field-0"));
    d.own("comment-10", "delete");
    WAIT_FOR(d.find("comment-delete-confirm"));
    shown << MacAlert::openAlerts(&d.window).last()->title()
          << d.find<QAbstractButton>("comment-delete-confirm")->text();
    click(d.find<QAbstractButton>("comment-delete-cancel"));
    const QStringList facts = d.tile("comment-10")->subtitle().split(" · ");
    shown << facts.first() << facts.last();
    QCOMPARE(shown, texts);

    // The plain rendering's send control is an icon with the text as its tooltip.
    Comments plain(ru);
    plain.f.core.script("comments", {Answer::ok(page({}))});
    plain.open(false);
    WAIT_FOR(plain.find("comment-empty"));
    QCOMPARE(plain.send()->toolTip(), texts[3]);
    QVERIFY(plain.send()->text().isEmpty());
  }

  // The list, the empty page, a failed load, the own comment's menu, the edit form and the
  // delete question, in both languages and appearances.
  void screenshots() {
    test::forEachLook([&](const L& lang) {
      auto shot = [](Comments& d, const QString& name) {
        QApplication::processEvents();
        QVERIFY2(!test::saveScreenshot(&d.window, name).isEmpty(), qPrintable(name));
      };
      for (bool macStyle : {true, false}) {
        const QString rendering = macStyle ? "" : "-plain";
        Comments d(lang.isRu());
        d.f.core.script("comments",
                        {Answer::ok(object(kFirstPage)), Answer::ok(object(kSecondPage)),
                         Answer::ok(object(kThirdPage))});
        d.open(macStyle);
        WAIT_COMPARE(d.rows().size(), 4);
        // Two lines: the field has grown by one.
        d.field()->setText(lang.pick("Thanks, I will look tonight\nand answer in the morning",
                                     "Спасибо, посмотрю вечером\nи отвечу утром"));
        shot(d, "comments-list" + rendering);
        if (!macStyle) continue;
        click(d.tile("comment-7"));
        WAIT_FOR(d.find("action-edit"));
        shot(d, "comments-own-menu");
        test::pick(d, "edit");
        WAIT_FOR(d.find("form-field-0"));
        shot(d, "comments-edit");
        click(d.find<QAbstractButton>("form-cancel"));
        WAIT_FOR(!d.find("form-field-0"));
        d.own("comment-7", "delete");
        WAIT_FOR(d.find("comment-delete-confirm"));
        shot(d, "comments-delete-question");
        click(d.find<QAbstractButton>("comment-delete-cancel"));
      }
      Comments empty(lang.isRu());
      empty.f.core.script("comments", {Answer::ok(page({}))});
      empty.open();
      WAIT_FOR(empty.find("comment-empty"));
      shot(empty, "comments-empty");
      Comments failed(lang.isRu());
      failed.f.core.script("comments", {Answer::error("нет связи с сервером", "network")});
      failed.open();
      WAIT_FOR(failed.find("comment-error"));
      shot(failed, "comments-error");
    });
  }
};

QTEST_MAIN(CommentsPageTest)
#include "comments_page_test.moc"

// The comments page against the real core and the in-process fake company server: comments on
// three server pages listed at once, then one added, edited and deleted on the page, each checked
// against what the server keeps.

#include <QJsonArray>
#include <QtTest>

#include <algorithm>

#include "support/comments_view.h"
#include "support/real_core.h"
#include "support/wait.h"

using namespace app;
using app::test::click;

namespace {

struct CoreComments : test::RealCore, test::CommentsView {
  CoreComments() {
    signIn();
    const std::string storage = server->personal_storage(login);
    const std::string id = server->node_at(storage, "/Документы/Отчёт 2024.docx");
    const Reply info = direct("node_info", {{"node_id", QString::fromStdString(id)}});
    QVERIFY2(info.ok(), qPrintable(info.failure().text));
    node = info.value();
  }
  // The node's comments as the core lists them now, every page.
  QList<QJsonObject> listed() {
    QList<QJsonObject> out;
    QJsonValue cursor;
    do {
      Params params{{"node_id", node.value("id")}};
      if (cursor.isString()) params.append({"cursor", cursor});
      const Reply reply = direct("comments", params);
      if (!reply.ok()) {
        QTest::qFail(qPrintable(reply.failure().text), __FILE__, __LINE__);
        return out;
      }
      for (const QJsonValue& item : reply->value("items").toArray()) out << item.toObject();
      cursor = reply->value("next_cursor");
    } while (cursor.isString());
    return out;
  }
  // The row of the listed comment with the text.
  QString rowWith(const QString& text) {
    for (const QJsonObject& comment : listed())
      if (comment.value("text").toString() == text) return rowOf(comment);
    return {};
  }
  QString rowOf(const QJsonObject& comment) const {
    return "comment-" + comment.value("id").toVariant().toString();
  }

  QJsonObject node;
};

}  // namespace

class CommentsPageCoreTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void init() { setMacAnimations(false); }
  void cleanup() { setMacAnimations(true); }

  void addEditDeleteOverThreePages() {
    CoreComments d;
    // The demo report's three comments (the user's own edited one and two of colleagues) and
    // three more of the user's own: three pages of two.
    const std::string nodeId = d.node.value("id").toString().toStdString();
    for (const char* text : {"Первый", "Второй", "Третий"})
      d.server->add_comment(nodeId, d.login, text);
    d.server->set_page_size(2);
    d.server->clear_requests();
    d.open(*d.state, d.node);
    WAIT_COMPARE(d.rows().size(), 6);
    QCOMPARE(d.server->requests("GET nodes/*/comments").size(), std::size_t(3));
    const QList<QJsonObject> before = d.listed();
    QStringList expected;
    for (const QJsonObject& comment : before) expected << d.rowOf(comment);
    QCOMPARE(d.rows(), expected);
    QCOMPARE(
        std::count_if(before.begin(), before.end(),
                      [](const QJsonObject& comment) { return comment.value("mine").toBool(); }),
        4);
    for (const QJsonObject& comment : before) {
      AdaptiveTile* row = d.tile(d.rowOf(comment));
      const QString name = comment.value("author").toObject().value("name").toString();
      QVERIFY(!name.isEmpty());
      const bool own = comment.value("mine").toBool();
      QCOMPARE(row->title(), comment.value("text").toString());
      QVERIFY2(row->subtitle().startsWith((own ? QString("You") : name) + " · "),
               qPrintable(row->subtitle()));
      QCOMPARE(row->subtitle().endsWith(" · edited"), comment.value("edited_at").isString());
      QCOMPARE(qobject_cast<AdaptiveAvatar*>(row->leading())->initials(), avatarInitials(name));
      QCOMPARE(row->tappable(), own);
    }

    // Added at the end, as the server lists it.
    d.write("  Seventh, from the page ");
    WAIT_COMPARE(d.rows().size(), 7);
    WAIT_FOR(d.field()->text().isEmpty());
    QList<QJsonObject> now = d.listed();
    QCOMPARE(now.size(), 7);
    QCOMPARE(now.last().value("text"), QJsonValue("Seventh, from the page"));
    QCOMPARE(d.rows().last(), d.rowOf(now.last()));

    // Edited: the new text and the mark, on the page and on the server.
    const QString second = d.rowWith("Второй");
    d.own(second, "edit");
    WAIT_FOR(d.find<MacTextField>("form-field-0"));
    d.find<MacTextField>("form-field-0")->setText("Второй, исправленный");
    click(d.find<QAbstractButton>("form-confirm"));
    WAIT_COMPARE(d.tile(second)->title(), QString("Второй, исправленный"));
    QVERIFY2(d.tile(second)->subtitle().endsWith(" · edited"),
             qPrintable(d.tile(second)->subtitle()));
    QCOMPARE(d.rowWith("Второй, исправленный"), second);
    QVERIFY(d.rowWith("Второй").isEmpty());

    // Deleted after the question.
    const QString third = d.rowWith("Третий");
    d.own(third, "delete");
    WAIT_FOR(d.find("comment-delete-confirm"));
    click(d.find<QAbstractButton>("comment-delete-confirm"));
    WAIT_FOR(!d.tile(third));
    now = d.listed();
    QCOMPARE(now.size(), 6);
    expected.clear();
    for (const QJsonObject& comment : now) expected << d.rowOf(comment);
    QCOMPARE(d.rows(), expected);
    QVERIFY(!d.said());
  }
};

QTEST_MAIN(CommentsPageCoreTest)
#include "comments_page_core_test.moc"

/*
 * Draws two read-only lists, the access summary and the event history, from data held by the share
 * controller. Each constructor hands the page's guard a load request, and render shows a progress
 * row for as long as the controller holds no data. The pages keep no copy of their own: a pass
 * reads the controller's current record and rebuilds the rows from it.
 */
#include "files/share_history.h"

#include "files/share_controller.h"
#include "files/share_text.h"
#include "json_text.h"

namespace app {

namespace {

QString number(const QJsonObject& record, const QString& key) {
  return QString::number(wholeNumber(record.value(key)));
}

}  // namespace

ShareSummaryPage::ShareSummaryPage(ShareController* controller, bool macStyle, LFn l)
    : SharePage(controller, macStyle, std::move(l)) {
  // The request holds a guarded pointer rather than the page, so it does nothing if the controller
  // is gone by the time the guard runs it.
  QPointer<ShareController> c = c_;
  ui_.guard([c](std::function<void(Result<Done>)> done) {
    if (c) c->loadSummary(std::move(done));
  });
}

void ShareSummaryPage::render() {
  const L& l = this->l();
  scaffold_->setTitle(l.pick(texts::kSummary));
  scaffold_->setBackTitle(l.pick(texts::kShare));
  // Leaving here is what permits the dereference below: before the load ends there is no summary
  // to read.
  if (!c_->summary()) {
    scaffold_->setRows({progressRow(QStringLiteral("sd-summary-loading"))});
    return;
  }
  const QJsonObject& summary = *c_->summary();
  auto row = [this](const QString& title, const QString& value, const QString& key) {
    TileOptions options;
    options.key = key;
    options.value = value;
    return ui_.tile(title, options);
  };
  QList<QWidget*> rows;
  rows << ui_.section(
      {row(l.pick("unique users with direct access", "уникальных пользователей с прямым доступом"),
           number(summary, QStringLiteral("unique_users")), QStringLiteral("sd-unique"))},
      l.pick("Total", "Итог"), {}, QStringLiteral("sd-total"));
  // A missing object reads as an empty one, so an answer without by_role simply gives no role
  // rows.
  const QJsonObject counts = summary.value(QStringLiteral("counts")).toObject();
  const QJsonObject byRole = summary.value(QStringLiteral("by_role")).toObject();
  QList<QWidget*> kinds{
      row(l.pick("Individual invitations", "Индивидуальные приглашения"),
          number(counts, QStringLiteral("users")), QStringLiteral("sd-count-users")),
      row(l.pick("Groups with access", "Группы с доступом"),
          number(counts, QStringLiteral("groups")), QStringLiteral("sd-count-groups")),
      row(l.pick("Active public links", "Действующие публичные ссылки"),
          number(counts, QStringLiteral("active_public_links")), QStringLiteral("sd-count-links"))};
  // The list fixes the order of the rows and leaves out roles nobody holds: viewer 3 and editor 0
  // give one row, keyed sd-role-count-viewer. A role outside these three is not shown.
  for (const QString& role :
       {QStringLiteral("viewer"), QStringLiteral("commenter"), QStringLiteral("editor")})
    if (byRole.value(role).toDouble() > 0)
      kinds << row(roleTitle(l, role), number(byRole, role),
                   QStringLiteral("sd-role-count-") + role);
  rows << ui_.section(kinds, l.pick("By access type", "По видам доступа"), {},
                      QStringLiteral("sd-by-kind"));
  scaffold_->setRows(rows);
}

ShareHistoryPage::ShareHistoryPage(ShareController* controller, bool macStyle, LFn l)
    : SharePage(controller, macStyle, std::move(l)) {
  QPointer<ShareController> c = c_;
  ui_.guard([c](std::function<void(Result<Done>)> done) {
    if (c) c->loadEvents(std::move(done));
  });
}

void ShareHistoryPage::render() {
  const L& l = this->l();
  scaffold_->setTitle(l.pick(texts::kHistory));
  scaffold_->setBackTitle(l.pick(texts::kShare));
  if (!c_->events()) {
    scaffold_->setRows({progressRow(QStringLiteral("sd-history-loading"))});
    return;
  }
  // An empty list differs from no list: the load has finished and there were no events, so a note
  // replaces the progress row.
  const QList<QJsonObject>& events = *c_->events();
  if (events.isEmpty()) {
    scaffold_->setRows({ui_.section({}, {},
                                    l.pick("Nothing has been done with this item yet.",
                                           "С этим объектом пока ничего не делали."),
                                    QStringLiteral("sd-history-empty"))});
    return;
  }
  QList<QWidget*> rows;
  int index = 0;
  for (const QJsonObject& event : events) {
    // The subtitle starts with the date and gains the actor's name only if the event has one;
    // otherwise the date stands alone without a separator.
    QStringList facts{shareDate(event.value(QStringLiteral("at")))};
    const QJsonValue actor = event.value(QStringLiteral("actor"));
    if (actor.isObject() && present(actor.toObject(), QStringLiteral("name")))
      facts << textIn(actor.toObject(), QStringLiteral("name"));
    TileOptions row;
    // Keys follow the position in the list, so the first event is sd-event-0 whatever the event
    // is.
    row.key = QStringLiteral("sd-event-") + QString::number(index++);
    row.leading = glyphOf(MacGlyph::Clock, GlyphTone::Secondary);
    row.subtitle = facts.join(QStringLiteral(" · "));
    rows << ui_.tile(eventTitle(l, event), row);
  }
  scaffold_->setRows({ui_.section(rows, {}, {}, QStringLiteral("sd-events"))});
}

}  // namespace app

/*
 * Lets the user pick people, groups, partners or LDAP groups and grants them access with one
 * button. Picks live in two places: people in the controller, everything else in picks_ on the
 * page, so counting and granting have to read both. Taps, typing and scope changes alter that
 * state and schedule a render, which rebuilds the result rows from it around a search bar and a
 * bottom panel that are built once. Granting sends the controller's people first and then the
 * other picks one at a time, gathering failures; the page closes itself only when there are none.
 */
#include "files/share_people_page.h"

#include <QHBoxLayout>
#include <QJsonArray>
#include <QPainter>
#include <QVBoxLayout>

#include "files/share_controller.h"
#include "files/share_text.h"
#include "json_text.h"

namespace app {

namespace {

// The scope and search above the list: margins and gap; the gap in the bar below it; the pick
// mark; a representative's indent under the counterparty; the gap between a row's trailing parts.
constexpr QMargins kTopMargins{20, 12, 20, 4};
constexpr int kTopGap = 10;
constexpr int kBarGap = 8;
constexpr int kPickMark = 22;
constexpr int kRepresentativeIndent = 34;
constexpr int kTrailingGap = 8;

// The scope's key doubles as its segment value. The control hands that string back on a tap, and
// the constructor finds the scope by comparing it with the names of the offered scopes.
QString scopeName(ShareScope scope) {
  return QString::fromLatin1(shareScopeInfo(scope).key);
}

// Empty parts are dropped before joining, so a person with no email and the department "Sales"
// reads "Sales" with no stray dot in front, and two empty parts give an empty string.
QString joined(const QStringList& parts) {
  QStringList shown;
  for (const QString& part : parts)
    if (!part.isEmpty()) shown << part;
  return shown.join(QStringLiteral(" · "));
}

// A filled check circle in the tint when picked, an empty light ring otherwise.
class PickMark : public QWidget {
 public:
  // The state is fixed for the widget's life: a changed pick shows through a new mark made by the
  // next render. The object name differs by state as well, so the two can be told apart without
  // painting.
  PickMark(bool picked) : picked_(picked) {
    setFixedSize(kPickMark, kPickMark);
    setObjectName(picked ? QStringLiteral("sd-picked") : QStringLiteral("sd-unpicked"));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Colours are looked up at each paint rather than stored, so a repaint uses the ones current
    // at that moment.
    const MacColors colors = MacColors::of(this);
    // The inset keeps the ring's stroke inside the widget. With a 22 px mark the ellipse is 19 px
    // wide, and half of the 1.5 px pen reaches 0.75 px outwards, which leaves 0.75 px free at each
    // side. The filled glyph needs no inset and takes the whole rectangle.
    const QRectF box = QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5);
    if (picked_) {
      paintMacGlyph(painter, MacGlyph::CheckCircleFill, QRectF(rect()), colors.accent);
      return;
    }
    painter.setPen(QPen(colors.tertiaryLabel(), 1.5));
    painter.drawEllipse(box);
  }

 private:
  bool picked_;
};

// The fixed panel under the list, with a thin line along its top.
class BottomPanel : public QWidget {
 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(QRect(0, 0, width(), 1), MacColors::of(this).hairline());
  }
};

}  // namespace

// Builds the parts that outlive a render: scope control, search field and bottom panel. Their
// texts, segments and the button's action are left empty here and filled by render(). The
// controller must not be null, since its lists are read directly at the end.
AddPeoplePage::AddPeoplePage(ShareController* controller, bool macStyle, LFn l)
    : SharePage(controller, macStyle, std::move(l)) {
  topRows_ = new QWidget;
  auto* top = new QVBoxLayout(topRows_);
  top->setContentsMargins(kTopMargins);
  top->setSpacing(kTopGap);
  scopeControl_ = new MacSegmented(topRows_);
  // An unknown value matches no scope and changes nothing.
  scopeControl_->setAction([this](const QString& value) {
    for (ShareScope scope : c_->scopes())
      if (scopeName(scope) == value) setScope(scope);
  });
  top->addWidget(scopeControl_, 0, Qt::AlignHCenter);
  queryField_ = new MacTextField(QString(), topRows_);
  queryField_->setObjectName(QStringLiteral("sd-search"));
  // Opened to find someone: the first keys typed go to the search.
  queryField_->setAutofocus(true);
  queryField_->setGlyph(MacGlyph::Magnifier);
  queryField_->setClearButton(true);
  // The lambda reads scope_ when the text changes, not when it is connected, so typing goes to the
  // scope chosen at that moment.
  connect(queryField_, &MacTextField::textChanged, this,
          [this](const QString& text) { c_->search(scope_, text); });
  top->addWidget(queryField_);

  bottom_ = new BottomPanel;
  auto* bottom = new QVBoxLayout(bottom_);
  bottom->setContentsMargins(mac::kShareBarMargins);
  bottom->setSpacing(kBarGap);
  roleControl_ = new MacSegmented(bottom_);
  // The role is set for the current scope, and render() reads it back with the same scope.
  roleControl_->setAction([this](const QString& role) { c_->setRole(scope_, role); });
  bottom->addWidget(roleControl_, 0, Qt::AlignHCenter);
  roleHint_ = new MacLabel(QString(), MacTextStyle::Caption, bottom_);
  roleHint_->setObjectName(QStringLiteral("sd-role-hint"));
  roleHint_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  bottom->addWidget(roleHint_);
  grantButton_ = ui_.button(QString(), {}, QStringLiteral("sd-grant"));
  bottom->addWidget(grantButton_);
  scaffold_->setBottom(bottom_);

  // Groups and departments are requested only if the controller does not hold them yet, so a page
  // opened later on the same controller reuses the loaded lists.
  if (!controller->groups()) controller->loadGroups();
  if (!controller->departments()) controller->loadDepartments();
}

// Only the people scope takes its roles from the controller; the others have a fixed pair.
// render() hides the role control when a single role is left, as there is nothing to choose.
QStringList AddPeoplePage::roles() const {
  if (scope_ == ShareScope::People) return c_->roles();
  return {QStringLiteral("viewer"), QStringLiteral("editor")};
}

// Both stores count, whatever scope is on screen: two groups in picks_ and three people in the
// controller give 5, also while the LDAP scope is shown.
int AddPeoplePage::count() const {
  return int(picks_.size() + c_->picked().size());
}

// The key is the kind, a colon and the id, as toggle() builds it, for example "group:7". The kind
// keeps equal ids of different kinds apart. People are never found here, as they are kept by the
// controller.
bool AddPeoplePage::pickedHere(const QString& key) const {
  for (const auto& pick : picks_)
    if (pick.first == key) return true;
  return false;
}

// scope_ has to change first, because the search is run for it. The text already typed is carried
// over and searched again in the new scope, so switching does not lose the query. Picks made in
// other scopes stay.
void AddPeoplePage::setScope(ShareScope scope) {
  scope_ = scope;
  scheduleRender();
  c_->search(scope_, queryField_->text());
}

// A second tap on the same record removes the pick, so a key appears in picks_ at most once. New
// picks go to the end, and that order is the order they are granted in.
void AddPeoplePage::toggle(const QJsonObject& record, const QString& kind) {
  const QString key = kind + ':' + textIn(record, QStringLiteral("id"));
  for (qsizetype i = 0; i < picks_.size(); ++i) {
    if (picks_[i].first == key) {
      picks_.removeAt(i);
      scheduleRender();
      return;
    }
  }
  // The whole record is kept, not only its id: granting needs it later, when the search results it
  // came from may have been replaced. The kind is stored in the copy because grantPicks() chooses
  // the controller call by it.
  QJsonObject pick = record;
  pick.insert(QStringLiteral("_kind"), kind);
  picks_.append({key, pick});
  scheduleRender();
}

QWidget* AddPeoplePage::mark(bool picked) const {
  return new PickMark(picked);
}

// Runs after setSegments(), since it finds each widget by a segment the control already has. A
// segment without a widget is skipped. The viewer role, for example, ends up as "sd-role-viewer".
void AddPeoplePage::renameSegments(MacSegmented* control, const QString& prefix) const {
  for (const MacSegment& segment : control->segments())
    if (QWidget* widget = control->segmentWidget(segment.value))
      widget->setObjectName(prefix + segment.value);
}

// Everything shown is derived anew from the controller, scope_, picks_ and busy_, so a change of
// any of these needs only scheduleRender().
void AddPeoplePage::render() {
  const L& l = this->l();
  scaffold_->setTitle(l.pick(texts::kAddPeopleAndGroups));
  scaffold_->setBackTitle(l.pick(texts::kShare));

  QList<MacSegment> scopeSegments;
  for (ShareScope scope : c_->scopes()) {
    switch (scope) {
      case ShareScope::People:
        scopeSegments << MacSegment(scopeName(scope), l.pick("People", "Люди"));
        break;
      case ShareScope::Groups:
        scopeSegments << MacSegment(scopeName(scope), l.pick("Groups", "Группы"));
        break;
      case ShareScope::Counterparties:
        scopeSegments << MacSegment(scopeName(scope), l.pick("Partners", "Контрагенты"));
        break;
      case ShareScope::Ldap:
        scopeSegments << MacSegment(scopeName(scope), QStringLiteral("LDAP"));
        break;
    }
  }
  scopeControl_->setSegments(scopeSegments);
  scopeControl_->setValue(scopeName(scope_));
  renameSegments(scopeControl_, QStringLiteral("sd-scope-"));
  switch (scope_) {
    case ShareScope::People:
      queryField_->setPlaceholder(l.pick("Colleague email or name", "Почта или ФИО сотрудника"));
      break;
    case ShareScope::Groups:
      queryField_->setPlaceholder(l.pick("Filter groups by name", "Фильтр групп по имени"));
      break;
    case ShareScope::Counterparties:
      queryField_->setPlaceholder(l.pick("Name or tax ID", "Название или ИНН"));
      break;
    case ShareScope::Ldap:
      queryField_->setPlaceholder(l.pick("LDAP group name", "Название группы LDAP"));
      break;
  }

  // The same topRows_ widget is passed on every render, while the rows after it are new. The
  // search field therefore stays one object, and setScope() can read its text at any time.
  scaffold_->setRows(QList<QWidget*>{topRows_} + results());

  const QStringList roleList = roles();
  QList<MacSegment> roleSegments;
  for (const QString& role : roleList) roleSegments << MacSegment(role, roleTitle(l, role));
  roleControl_->setSegments(roleSegments);
  roleControl_->setValue(c_->role(scope_));
  renameSegments(roleControl_, QStringLiteral("sd-role-"));
  roleControl_->setVisible(roleList.size() > 1);
  roleHint_->setText(roleHint(l, c_->role(scope_)));
  grantButton_->setText(l.pick("Grant access (", "Выдать доступ (") + QString::number(count()) +
                        ')');
  // With nothing picked, or while a grant runs, the button gets an empty action. Without the busy_
  // test a second tap could send the same grants again.
  grantButton_->setAction(count() > 0 && !busy_ ? std::function<void()>([this] { grant(); })
                                                : std::function<void()>());
}

// LDAP leaves the switch and is served by the last return, so each path returns a list.
QList<QWidget*> AddPeoplePage::results() {
  switch (scope_) {
    case ShareScope::People:
      return peopleResults();
    case ShareScope::Groups:
      return groupResults();
    case ShareScope::Counterparties:
      return counterpartyResults();
    case ShareScope::Ldap:
      break;
  }
  return ldapResults();
}

// The order of the checks matters: a running search shows progress whatever results are held, a
// blank query shows the hint and the department tree, and only then does an empty result mean that
// nobody was found.
QList<QWidget*> AddPeoplePage::peopleResults() {
  const L& l = this->l();
  ShareController& c = *c_;
  if (c.searching(ShareScope::People)) return {progressRow(QStringLiteral("sd-searching"))};
  if (c.query(ShareScope::People).trimmed().isEmpty()) {
    QList<QWidget*> rows{ui_.section({}, {},
                                     l.pick("Start typing a name or email. You can pick several "
                                            "people.",
                                            "Начните вводить имя, фамилию или почту. Можно "
                                            "отметить нескольких."),
                                     QStringLiteral("sd-hint"))};
    if (QWidget* tree = departments()) rows << tree;
    return rows;
  }
  if (c.results(ShareScope::People).isEmpty())
    return {ui_.section({}, {}, l.pick(texts::kNobodyFound), QStringLiteral("sd-hint"))};
  QList<QWidget*> rows;
  for (const QJsonObject& person : c.results(ShareScope::People)) {
    const QString id = textIn(person, QStringLiteral("id"));
    // Picked people are compared by id, not by record, so someone ticked in the department tree is
    // also ticked when a search finds them.
    bool picked = false;
    for (const QJsonObject& p : c.picked())
      picked = picked || textIn(p, QStringLiteral("id")) == id;
    TileOptions row;
    row.key = QStringLiteral("sd-found-") + id;
    row.leading = ui_.avatar(textIn(person, QStringLiteral("name")));
    row.subtitle = joined(
        {textIn(person, QStringLiteral("email")), textIn(person, QStringLiteral("department"))});
    row.trailing = mark(picked);
    // The person is captured by value, so the row keeps working after the result list changes.
    row.onTap = [this, person] {
      if (c_) c_->togglePick(person);
    };
    rows << ui_.tile(textIn(person, QStringLiteral("name")), row);
  }
  return {ui_.section(rows, {}, {}, QStringLiteral("sd-results"))};
}

QList<QWidget*> AddPeoplePage::groupResults() {
  const L& l = this->l();
  ShareController& c = *c_;
  // Groups not loaded yet and a loaded but empty list are different states: the first shows
  // progress, the second says there are none.
  if (!c.groups()) return {progressRow(QStringLiteral("sd-groups-loading"))};
  const QList<QJsonObject> groups = c.visibleGroups();
  if (groups.isEmpty())
    return {ui_.section({}, {}, l.pick("No groups available.", "Групп для выдачи нет."),
                        QStringLiteral("sd-hint"))};
  QList<QWidget*> rows;
  for (const QJsonObject& group : groups) {
    const QString id = textIn(group, QStringLiteral("id"));
    TileOptions row;
    row.key = QStringLiteral("sd-group-") + id;
    row.leading = ui_.avatar(textIn(group, QStringLiteral("name")), true);
    if (id.startsWith(QLatin1String("sg:"))) row.subtitle = l.pick("system", "системная");
    row.trailing = mark(pickedHere(QStringLiteral("group:") + id));
    row.onTap = [this, group] { toggle(group, QStringLiteral("group")); };
    rows << ui_.tile(textIn(group, QStringLiteral("name")), row);
  }
  return {ui_.section(rows, {}, {}, QStringLiteral("sd-results"))};
}

QList<QWidget*> AddPeoplePage::counterpartyResults() {
  const L& l = this->l();
  ShareController& c = *c_;
  if (c.query(ShareScope::Counterparties).trimmed().isEmpty())
    return {ui_.section({}, {},
                        l.pick("Find the organization, then share with the whole group or open it "
                               "to pick a representative.",
                               "Найдите организацию, затем выдайте доступ всей группе или откройте "
                               "её, чтобы выбрать представителя."),
                        QStringLiteral("sd-hint"))};
  if (c.results(ShareScope::Counterparties).isEmpty())
    return {ui_.section({}, {}, l.pick(texts::kNobodyFound), QStringLiteral("sd-hint"))};
  QList<QWidget*> sections;
  for (const QJsonObject& counterparty : c.results(ShareScope::Counterparties)) {
    const QString id = textIn(counterparty, QStringLiteral("id"));
    QList<QWidget*> rows;
    TileOptions row;
    row.key = QStringLiteral("sd-cp-") + id;
    row.leading = ui_.avatar(textIn(counterparty, QStringLiteral("name")), false, true);
    const QString inn = textIn(counterparty, QStringLiteral("inn"));
    // With tax ID 123 the line reads "Tax ID 123 · Whole group"; without one only "Whole group" is
    // left. It tells this row, which picks the organization itself, from the representatives below
    // it.
    row.subtitle = joined({inn.isEmpty() ? QString() : l.pick("Tax ID ", "ИНН ") + inn,
                           l.pick("Whole group", "Всей группе")});
    row.trailing = mark(pickedHere(QStringLiteral("cp:") + id));
    row.onTap = [this, counterparty] { toggle(counterparty, QStringLiteral("cp")); };
    rows << ui_.tile(textIn(counterparty, QStringLiteral("name")), row);
    const QString groupId = textIn(counterparty, QStringLiteral("group_id"));
    // Representatives are stored under the counterparty's group_id, not its id. No entry means
    // they were not loaded, and a row offers to load them; a loaded empty list adds no rows at
    // all.
    const auto reps = c.representatives().constFind(groupId);
    if (reps == c.representatives().constEnd()) {
      TileOptions show;
      show.key = QStringLiteral("sd-cp-reps-") + id;
      show.accent = true;
      show.onTap = [this, counterparty] {
        // The inner function takes its own weak pointer instead of the page, so it can check that
        // the controller still exists when it is called.
        QPointer<ShareController> c = c_;
        ui_.guard([c, counterparty](std::function<void(Result<Done>)> done) {
          if (c) c->loadRepresentatives(counterparty, std::move(done));
        });
      };
      rows << ui_.tile(l.pick("Show representatives", "Показать представителей"), show);
    } else {
      for (const QJsonObject& rep : *reps) {
        const QString repId = textIn(rep, QStringLiteral("id"));
        TileOptions repRow;
        repRow.key = QStringLiteral("sd-cp-rep-") + repId;
        auto* indent = new QWidget;
        indent->setFixedSize(kRepresentativeIndent, 1);
        repRow.leading = indent;
        repRow.subtitle = textIn(rep, QStringLiteral("email"));
        // A representative uses the same kind as the organization, with their own id, so both can
        // be picked side by side and both are granted through grantCounterparty().
        repRow.trailing = mark(pickedHere(QStringLiteral("cp:") + repId));
        repRow.onTap = [this, rep] { toggle(rep, QStringLiteral("cp")); };
        rows << ui_.tile(textIn(rep, QStringLiteral("name")), repRow);
      }
    }
    sections << ui_.section(rows, {}, {}, QStringLiteral("sd-cp-section-") + id);
  }
  return sections;
}

QList<QWidget*> AddPeoplePage::ldapResults() {
  const L& l = this->l();
  ShareController& c = *c_;
  const QString about = l.pick(
      "Every group member who already has an account gets access. People who sign in later get "
      "it after “Sync with directory”. Tap a group to see its members.",
      "Доступ получит каждый сотрудник группы, который уже есть в системе. Кто войдёт позже, "
      "получит его после «Сверить с каталогом». Нажмите на группу, чтобы увидеть состав.");
  if (c.searching(ShareScope::Ldap)) return {progressRow(QStringLiteral("sd-searching"))};
  if (c.query(ShareScope::Ldap).trimmed().isEmpty())
    return {ui_.section({}, {}, about, QStringLiteral("sd-hint"))};
  const QList<QJsonObject> groups = c.visibleLdapGroups();
  if (groups.isEmpty())
    return {ui_.section({}, {}, l.pick(texts::kNobodyFound), QStringLiteral("sd-hint"))};
  QList<QWidget*> rows;
  for (const QJsonObject& group : groups) {
    const QString id = textIn(group, QStringLiteral("id"));
    QStringList facts;
    // The count is shown only when the field is a JSON number; a missing one is left out instead
    // of being shown as 0.
    if (group.value(QStringLiteral("member_count")).isDouble()) {
      const QString n = QString::number(wholeNumber(group.value(QStringLiteral("member_count"))));
      facts << l.pick("%1 in group", "В группе %1").arg(n);
    }
    const auto summary = c.ldapMembers().constFind(id);
    const bool loaded = summary != c.ldapMembers().constEnd();
    // The summary adds a second fact once loaded: counts of 12, 9 and 3 give "12 in group · Have
    // an account: 9, not signed in yet: 3". The info button that requests it is then no longer
    // added.
    if (loaded) {
      const QString in = QString::number(wholeNumber(summary->value(QStringLiteral("in_system"))));
      const QString missing =
          QString::number(wholeNumber(summary->value(QStringLiteral("missing"))));
      facts << l.pick("Have an account: %1, not signed in yet: %2",
                      "Есть в системе: %1, ещё не входили: %2")
                   .arg(in, missing);
    }
    auto* trailing = new QWidget;
    auto* box = new QHBoxLayout(trailing);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(kTrailingGap);
    if (!loaded) {
      auto* info =
          new MacIconButton(MacGlyph::InfoCircleFill, l.pick("Members", "Состав"), [this, group] {
            QPointer<ShareController> c = c_;
            ui_.guard([c, group](std::function<void(Result<Done>)> done) {
              if (c) c->loadLdapMembers(group, std::move(done));
            });
          });
      info->setObjectName(QStringLiteral("sd-ldap-info-") + id);
      box->addWidget(info);
    }
    box->addWidget(mark(pickedHere(QStringLiteral("ldap:") + id)));
    TileOptions row;
    row.key = QStringLiteral("sd-ldap-") + id;
    row.leading = ui_.avatar(textIn(group, QStringLiteral("name")), true);
    row.subtitle = facts.join(QStringLiteral(" · "));
    row.trailing = trailing;
    row.onTap = [this, group] { toggle(group, QStringLiteral("ldap")); };
    rows << ui_.tile(textIn(group, QStringLiteral("name")), row);
  }
  return {ui_.section(rows, {}, about, QStringLiteral("sd-results"))};
}

// Returns null when departments are not loaded or there are none, and the caller then adds no
// section.
QWidget* AddPeoplePage::departments() {
  const L& l = this->l();
  ShareController& c = *c_;
  if (!c.departments() || c.departments()->isEmpty()) return nullptr;
  QSet<QString> paths;
  for (const QJsonObject& department : *c.departments())
    paths.insert(textIn(department, QStringLiteral("path")));
  // A department whose parent is not listed hangs under its nearest listed ancestor.
  QHash<QString, QString> parents;
  for (const QString& path : paths) {
    QString prefix = path;
    // Cuts the last path segment until a listed path is found. With "A" and "A/B/C" listed but not
    // "A/B", the department "A/B/C" first tries "A/B", then "A", and is stored under "A". The
    // prefix shrinks at each step, so the loop ends; a path with no listed ancestor gets no entry.
    for (qsizetype cut = prefix.lastIndexOf('/'); cut >= 0; cut = prefix.lastIndexOf('/')) {
      prefix = prefix.left(cut);
      if (paths.contains(prefix)) {
        parents.insert(path, prefix);
        break;
      }
    }
  }
  QList<QWidget*> rows;
  // Only departments without a stored parent start a branch here; the others are added by
  // addDepartment() when their parent is open. Adding them here too would show them twice.
  for (const QJsonObject& department : *c.departments())
    if (!parents.contains(textIn(department, QStringLiteral("path"))))
      addDepartment(rows, department, parents);
  return ui_.section(rows, l.pick("Departments", "Подразделения"), {},
                     QStringLiteral("sd-departments"));
}

// Appends one department and, if it is open, its child departments, then its members, then a row
// for the next page. Rows go into one flat list, so the order of the appends is the order on
// screen.
void AddPeoplePage::addDepartment(QList<QWidget*>& rows, const QJsonObject& department,
                                  const QHash<QString, QString>& parents) {
  const L& l = this->l();
  ShareController& c = *c_;
  const QString path = textIn(department, QStringLiteral("path"));
  // Which departments are open is kept by the controller, so a render does not fold the tree.
  const bool open = c.expanded().contains(path);
  const QString parent = parents.value(path);
  TileOptions row;
  row.key = QStringLiteral("sd-dep-") + path;
  row.leading = glyphOf(parent.isEmpty() ? MacGlyph::Building : MacGlyph::ChevronRight,
                        GlyphTone::Secondary, parent.isEmpty() ? 20 : 14);
  // The nearest listed ancestor's path stands in for indentation; it is empty for a top
  // department, which also gets the building glyph.
  row.subtitle = parent;
  row.trailing =
      glyphOf(open ? MacGlyph::ArrowDown : MacGlyph::ChevronRight, GlyphTone::Secondary, 12);
  row.onTap = [this, path] {
    QPointer<ShareController> c = c_;
    ui_.guard([c, path](std::function<void(Result<Done>)> done) {
      if (c) c->toggleDepartment(path, std::move(done));
    });
  };
  rows << ui_.tile(textIn(department, QStringLiteral("name")), row);
  if (!open) return;
  for (const QJsonObject& child : *c.departments())
    if (parents.value(textIn(child, QStringLiteral("path"))) == path)
      addDepartment(rows, child, parents);
  const auto members = c.members().constFind(path);
  // An open department with no member entry is still loading. Its child departments are already in
  // the list by now, so they can be used meanwhile.
  if (members == c.members().constEnd()) {
    rows << progressRow(QStringLiteral("sd-dep-loading-") + path);
    return;
  }
  if (members->items.isEmpty()) {
    TileOptions empty;
    empty.key = QStringLiteral("sd-dep-empty-") + path;
    rows << ui_.tile(l.pick("No one in this department", "В подразделении никого нет"), empty);
  }
  for (const QJsonObject& person : members->items) {
    const QString id = textIn(person, QStringLiteral("id"));
    bool picked = false;
    for (const QJsonObject& p : c.picked())
      picked = picked || textIn(p, QStringLiteral("id")) == id;
    TileOptions member;
    // The path is part of the key because one person may be listed in two open departments, and
    // the id alone would give both rows the same key.
    member.key = QStringLiteral("sd-dep-member-") + path + '-' + id;
    member.leading = ui_.avatar(textIn(person, QStringLiteral("name")));
    member.subtitle = joined(
        {textIn(person, QStringLiteral("email")), textIn(person, QStringLiteral("department"))});
    member.trailing = mark(picked);
    member.onTap = [this, person] {
      if (c_) c_->togglePick(person);
    };
    rows << ui_.tile(textIn(person, QStringLiteral("name")), member);
  }
  // A cursor means the controller knows of a further page, so the row stays until the last page
  // has none.
  if (members->nextCursor) {
    TileOptions more;
    more.key = QStringLiteral("sd-dep-more-") + path;
    more.accent = true;
    more.onTap = [this, path] {
      QPointer<ShareController> c = c_;
      ui_.guard([c, path](std::function<void(Result<Done>)> done) {
        if (c) c->loadMembers(path, std::move(done));
      });
    };
    rows << ui_.tile(l.pick(texts::kShowMore), more);
  }
}

// Starts the run: busy_ is set before the first request and cleared in finishGrant(). The picks
// are copied up front, so later taps do not change what this run grants.
void AddPeoplePage::grant() {
  busy_ = true;
  scheduleRender();
  QList<QJsonObject> picks;
  for (const auto& pick : picks_) picks << pick.second;
  QPointer<AddPeoplePage> self = this;
  // With no people picked their request is skipped and the chain starts at the other picks.
  if (c_->picked().isEmpty()) {
    grantPicks(picks, {});
    return;
  }
  c_->grantPicked([self, picks](Result<QStringList> granted) {
    if (!self) return;
    // A failure for the people does not stop the run; its text becomes the first entry of the
    // failures and the other picks are still tried.
    self->grantPicks(picks, granted.ok() ? QStringList() : QStringList{granted.failure().text});
  });
}

// Grants the first pick and calls itself with the rest once the reply arrives, so requests go one
// after another. It ends when the list is empty or the controller is gone. Both lists are passed
// by value, so each step owns its state.
void AddPeoplePage::grantPicks(QList<QJsonObject> picks, QStringList failures) {
  if (picks.isEmpty() || !c_) {
    finishGrant(failures);
    return;
  }
  const QJsonObject pick = picks.takeFirst();
  const QString kind = pick.value(QStringLiteral("_kind")).toString();
  QPointer<AddPeoplePage> self = this;
  // Captures the picks after the first was taken off, so only the remaining ones go on. If the
  // page is closed before the reply, the chain stops there and later picks are not sent.
  auto next = [self, pick, picks, failures](Result<Done> result) mutable {
    if (!self) return;
    // A failure is recorded with the pick's name and the run continues: "Sales" with the text
    // "denied" becomes "Sales: denied".
    if (!result.ok())
      failures << textIn(pick, QStringLiteral("name")) + QStringLiteral(": ") +
                      result.failure().text;
    self->grantPicks(picks, failures);
  };
  if (kind == QLatin1String("group"))
    c_->grantGroup(pick, next);
  else if (kind == QLatin1String("cp"))
    c_->grantCounterparty(textIn(pick, QStringLiteral("id")), next);
  else
    c_->grantLdap(pick, next);
}

// Ends each run, successful or not. The picks held by the page are cleared in both cases, and
// clearing busy_ lets the next render give the button its action back.
void AddPeoplePage::finishGrant(const QStringList& failures) {
  picks_.clear();
  busy_ = false;
  scheduleRender();
  if (!failures.isEmpty()) {
    const QString text = failures.join('\n');
    // The collected texts, one per line, are passed to guard() as an operation that fails at once,
    // so they take the same route as a failed load. The return keeps the page open.
    ui_.guard([text](std::function<void(Result<Done>)> done) {
      done(Failure::of(Failure::Kind::Other, text));
    });
    return;
  }
  AdaptiveNavigator* navigator = AdaptiveNavigator::of(this);
  if (!navigator) return;
  const L& l = this->l();
  const QString text = l.pick("Access granted", "Доступ открыт");
  navigator->pop();
  // This page is gone: the dialog under it says it.
  if (QWidget* below = navigator->top()) AdaptiveUi(below, l_, ui_.macStyle()).say(text);
}

}  // namespace app

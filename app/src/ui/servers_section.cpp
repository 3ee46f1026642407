/*
 * Shows the device's servers as rows of one group and keeps them in step with the registry. The
 * constructor builds the fixed parts; `render` does the rest, once at construction and again
 * whenever the registry or the open server's state reports a change. The buttons only call the
 * registry and leave the rows alone, so what is shown comes from its entries. Rows are matched to
 * entries by instance id, and their widgets are reused between redraws.
 */
#include "ui/servers_section.h"

#include <QHBoxLayout>
#include <QLocale>
#include <QVBoxLayout>

#include "l10n/app_localizations.h"
#include "state.h"
#include "ui/macos/widgets.h"

namespace app {

namespace {

// Between the parts at a server row's end.
constexpr int kTrailingGap = 8;
// The mark of the server in use.
constexpr int kCheckGlyph = 14;

}  // namespace

QString serverName(const L& l, const ServerEntry& entry) {
  if (!entry.title.isEmpty()) return entry.title;
  if (!entry.server.isEmpty()) return entry.server;
  return l.pick("New server", "Новый сервер");
}

// With the title "Work", the user "anna" and the server "cloud" this gives "anna · cloud"; with
// the title "cloud" only "anna" is left.
std::optional<QString> serverSubtitle(const ServerEntry& entry) {
  QStringList parts;
  if (!entry.user.isEmpty()) parts << entry.user;
  if (!entry.server.isEmpty() && entry.server != entry.title) parts << entry.server;
  if (parts.isEmpty()) return std::nullopt;
  return parts.join(QStringLiteral(" · "));
}

namespace {

QColor accent(const MacColors& colors) {
  return colors.accent;
}

}  // namespace

// Handles to the parts of a row that `render` updates. Deleting a record frees no widget, so
// dropping a server takes both removeRow and delete.
struct MacServersGroup::Row {
  QString id;
  MacRow* row;
  MacGlyphView* cloud;
  MacGlyphView* check;
  MacButton* open;
  MacButton* remove;
};

MacServersGroup::MacServersGroup(AppState& state, std::function<void(const Failure&)> onError,
                                 QWidget* parent)
    : QWidget(parent), state_(&state), servers_(state.servers()), onError_(std::move(onError)) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  group_ = new MacGroup({}, this);
  group_->setObjectName(QStringLiteral("servers"));
  column->addWidget(group_);
  add_ = new MacRow();
  add_->setObjectName(QStringLiteral("servers-add"));
  auto* plus = new MacGlyphView(MacGlyph::PlusCircleFill, mac::kRowGlyph);
  plus->setColorRole(accent);
  add_->setLeading(plus);
  add_->setTitleColorRole(accent);
  add_->setOnTap([this] {
    if (servers_) servers_->add();
  });
  group_->addRow(add_);
  // Only the registry is connected here; `render` itself finds the open server's state and follows
  // it.
  if (servers_) connect(servers_, &Servers::changed, this, &MacServersGroup::render);
  render();
}

MacServersGroup::~MacServersGroup() {
  qDeleteAll(rows_);
}

const L& MacServersGroup::l() const {
  return windowL(watched_ ? watched_->locale() : std::nullopt);
}

void MacServersGroup::render() {
  // The language is the open server's: the state to follow changes with the active server.
  AppState* open = servers_ ? servers_->state() : state_.data();
  // The old state is let go before the new one is followed, or changes of a server no longer open
  // would go on redrawing the group. Both pointers turn null when their object is destroyed, so
  // each is tested before use.
  if (open != watched_) {
    if (watched_) disconnect(watched_, nullptr, this, nullptr);
    watched_ = open;
    if (watched_) connect(watched_, &AppState::changed, this, &MacServersGroup::render);
  }
  const L& l = this->l();
  const QList<ServerEntry> entries = servers_ ? servers_->entries() : QList<ServerEntry>();
  const QString active = servers_ ? servers_->active() : QString();
  const bool several = entries.size() > 1;
  group_->setHeader(l.pick("Servers", "Серверы"));
  group_->setFooter(several ? l.pick("Each server has its own folders, drive and settings. "
                                     "Switching does not stop syncing the others.",
                                     "У каждого сервера свои папки, диск и настройки. "
                                     "Переключение не останавливает синхронизацию остальных.")
                            : QString());

  QStringList ids;
  for (const ServerEntry& entry : entries) ids << entry.instance;
  QStringList shown;
  for (const Row* row : rows_) shown << row->id;
  // The comparison covers order as well as membership. When only texts or the active server
  // changed, the widgets stay where they are and just the last loop below has work.
  if (ids != shown) {
    // Kept by id, made for new servers, dropped for gone ones, then placed in registry order.
    QList<Row*> rows;
    // With rows A, B, C and the ids C, A, D, the records of C and A move to the new list, D is
    // made, and B is left behind in `rows_`.
    for (const QString& id : ids) {
      const auto kept =
          std::find_if(rows_.begin(), rows_.end(), [&](const Row* row) { return row->id == id; });
      if (kept != rows_.end()) {
        rows << *kept;
        // Taking each match out means that `rows_` ends up holding only the rows whose server is
        // gone, which the loop after this one deletes.
        rows_.erase(kept);
        continue;
      }
      auto* row = new Row{id, new MacRow(), nullptr, nullptr, nullptr, nullptr};
      row->row->setObjectName(QStringLiteral("server-") + id);
      row->cloud = new MacGlyphView(MacGlyph::Cloud, mac::kRowGlyph);
      row->cloud->setColorRole(accent);
      row->row->setLeading(row->cloud);
      auto* trailing = new QWidget();
      auto* line = new QHBoxLayout(trailing);
      line->setContentsMargins(0, 0, 0, 0);
      line->setSpacing(kTrailingGap);
      row->check = new MacGlyphView(MacGlyph::Check, kCheckGlyph);
      row->check->setColorRole(accent);
      row->open = new MacButton({}, MacButtonKind::Secondary, MacButtonSize::Regular, [this, id] {
        if (servers_) servers_->switchTo(id);
      });
      row->open->setObjectName(QStringLiteral("server-open-") + id);
      row->remove = new MacButton({}, MacButtonKind::Secondary, MacButtonSize::Regular, [this, id] {
        if (!servers_) return;
        // The entry is looked up at the press, as its title may have changed since the row was
        // made. An id no longer listed does nothing.
        for (const ServerEntry& entry : servers_->entries())
          if (entry.instance == id) return remove(entry);
      });
      row->remove->setObjectName(QStringLiteral("server-remove-") + id);
      line->addWidget(row->check);
      line->addWidget(row->open);
      line->addWidget(row->remove);
      row->row->setTrailing(trailing);
      rows << row;
    }
    for (Row* gone : rows_) {
      group_->removeRow(gone->row);
      delete gone;
    }
    rows_ = rows;
    // Rows out of place are taken out and put back; "Add server" stays last.
    for (qsizetype i = 0; i < rows_.size(); ++i) {
      MacRow* row = rows_[i]->row;
      // Before step i the places 0 to i-1 are already right. From A, C, "Add server" towards C, A,
      // D: step 0 moves C to the front, step 1 finds A in place, and step 2 finds D nowhere in the
      // group and inserts it at 2, pushing "Add server" to the end.
      if (group_->row(int(i)) == row) continue;
      if (const qsizetype at = group_->rows().indexOf(row); at >= 0) group_->takeRow(int(at));
      group_->insertRow(int(i), row);
      row->show();
    }
  }

  // One index serves both lists: either the ids matched already, or `rows_` was just rebuilt from
  // them in the same order.
  for (qsizetype i = 0; i < rows_.size(); ++i) {
    Row* row = rows_[i];
    const ServerEntry& entry = entries[i];
    const bool isActive = entry.instance == active;
    row->row->setTitle(serverName(l, entry));
    row->row->setSubtitle(serverSubtitle(entry).value_or(QString()));
    // The open server's cloud in the accent colour, the others grey.
    row->cloud->setColor(isActive ? std::nullopt : std::optional(QColor::fromRgba(kMacGrey)));
    row->check->setVisible(isActive);
    row->open->setText(l.pick(texts::kOpen));
    row->open->setVisible(!isActive);
    row->remove->setText(l.pick(texts::kRemove));
    // Removal is offered from two servers up, so a single one shows no such button.
    row->remove->setVisible(several);
  }
  add_->setTitle(l.pick("Add server", "Добавить сервер"));
}

void MacServersGroup::remove(const ServerEntry& entry) {
  const L& l = this->l();
  // The id is copied because the answer comes later, when the list that `entry` refers into is
  // gone.
  const QString id = entry.instance;
  showMacAlert(
      this,
      new MacGlyphView(MacGlyph::WarningFill, mac::kAlertGlyph, QColor::fromRgba(kWarningSign)),
      l.pick("Remove a server from this device", "Убрать сервер с устройства"),
      l.pick("Remove ", "Убрать ") + serverName(l, entry) +
          l.pick(" from this device? The app signs out, and copies of this server's files "
                 "on the device are deleted. Nothing changes on the server.",
                 " с этого устройства? Приложение выйдет из учётной записи, копии файлов "
                 "этого сервера на устройстве удалятся. На сервере ничего не изменится."),
      {{l.pick(texts::kCancel), false, false, false, QStringLiteral("servers-remove-cancel")},
       {l.pick(texts::kRemove), true, false, true, QStringLiteral("servers-remove-confirm")}},
      [this, guard = QPointer<MacServersGroup>(this), id](const QVariant& answer) {
        // The guard is tested first, since `servers_` is a member and cannot be read once the
        // group is destroyed. Only a boolean true removes; an answer of another type counts as a
        // refusal.
        if (!guard || !servers_ || !(answer.typeId() == QMetaType::Bool && answer.toBool())) return;
        servers_->remove(id, this, [this](const Result<Done>& removed) {
          if (!removed && onError_) onError_(removed.failure());
        });
      });
}

}  // namespace app

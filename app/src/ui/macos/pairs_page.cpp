/*
 * Keeps one widget group per sync pair in step with the application state. Each change of the
 * state runs MacPairsPage::render, which matches groups to pairs by key, has each group redraw
 * itself from its pair's map, deletes the groups left over and puts the rest in order. A group
 * stores the last map it was given, and its buttons act on that map. Commands go out through
 * AppState, and their visible effect comes back as another change of the state.
 */
#include "ui/macos/pairs_page.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QPointer>
#include <QUrl>
#include <QVBoxLayout>

#include "display.h"
#include "json_text.h"
#include "l10n/app_localizations.h"
#include "state.h"
#include "ui/macos/ignore_editor.h"
#include "ui/macos/overview_text.h"
#include "ui/macos/window_base.h"

namespace app {

namespace {

// Between a pair's pill and its button, and between its action buttons.
constexpr int kTrailingGap = 8;
constexpr int kButtonGap = 8;

// Texts and colours are set only when they differ, so a status that changed nothing repaints
// nothing.
void setRowText(MacRow* row, const QString& title, const QString& subtitle = {}) {
  if (row->title() != title) row->setTitle(title);
  if (row->subtitle() != subtitle) row->setSubtitle(subtitle);
}

void setButtonText(QAbstractButton* button, const QString& text) {
  if (button->text() != text) button->setText(text);
}

// Syncing and First take the accent, which is passed in because it depends on the window and is
// not a constant like the others.
QColor pillColor(SyncState state, const QColor& accent) {
  switch (state) {
    case SyncState::Stopped:
      return QColor::fromRgba(kMacOrange);
    case SyncState::Paused:
      return QColor::fromRgba(kMacGrey);
    case SyncState::Ok:
      return QColor::fromRgba(kMacGreen);
    case SyncState::Error:
      return QColor::fromRgba(kMacRed);
    case SyncState::Syncing:
    case SyncState::First:
      break;
  }
  return accent;
}

// A missing or unknown direction reads as both ways.
QString directionLabel(const L& l, const QJsonValue& direction) {
  if (direction == QStringLiteral("upload_only")) return l.pick(texts::kUploadOnly);
  if (direction == QStringLiteral("download_only")) return l.pick(texts::kDownloadOnly);
  return l.pick(texts::kBothWays);
}

// Callers can take the size and loop without checking the type: a missing list counts as 0
// entries.
QJsonArray listOrEmpty(const QJsonValue& value) {
  return value.isArray() ? value.toArray() : QJsonArray();
}

// Rows belong to their group from the start; placeRows shows those the pair needs.
MacRow* glyphRow(QWidget* group, const QString& key, MacGlyph glyph, const QColor& color) {
  auto* row = new MacRow({}, group);
  // Without an explicit hide, a child made before its parent is shown would appear together with
  // it, though no one has placed it.
  row->hide();
  row->setObjectName(key);
  row->setLeading(new MacGlyphView(glyph, mac::kRowGlyph, color));
  return row;
}

}  // namespace

// One pair: its group and rows, kept for as long as the status lists the pair and updated in
// place from the pair's map.
class MacPairsPage::PairGroup : public MacGroup {
 public:
  // Builds the widgets once, with empty texts that render fills in. The button callbacks read
  // pair_ when pressed, so they follow each new status without being connected again.
  PairGroup(MacPairsPage* page, const QString& key) : page_(page), key_(key) {
    setObjectName(QStringLiteral("pair-") + key);
    main_ = new MacRow({}, this);
    main_->setObjectName(QStringLiteral("pair-main-") + key);
    main_->setLeading(
        new MacBadgeIcon(MacGlyph::Folder, QColor::fromRgba(kMacCyan), mac::kRowBadge));
    auto* trailing = new QWidget;
    auto* trailingLayout = new QHBoxLayout(trailing);
    trailingLayout->setContentsMargins(0, 0, 0, 0);
    trailingLayout->setSpacing(kTrailingGap);
    pill_ = new MacStatusPill({}, QColor::fromRgba(kMacGrey), trailing);
    pill_->setObjectName(QStringLiteral("pair-state-") + key);
    open_ = new MacButton({}, MacButtonKind::Secondary, MacButtonSize::Small, [this] {
      QDesktopServices::openUrl(
          QUrl::fromLocalFile(textOrEmpty(pair_.value(QStringLiteral("local_path")))));
    });
    open_->setObjectName(QStringLiteral("pair-open-") + key);
    trailingLayout->addWidget(pill_);
    trailingLayout->addWidget(open_);
    main_->setTrailing(trailing);

    problem_ = glyphRow(this, QStringLiteral("pair-problem-") + key, MacGlyph::WarningFill,
                        QColor::fromRgba(kMacOrange));

    explain_ = new MacRow({}, this);
    explain_->hide();
    explain_->setObjectName(QStringLiteral("pair-explain-") + key);
    auto* question = new MacGlyphView(MacGlyph::QuestionCircle, mac::kRowGlyph);
    question->setColorRole([](const MacColors& colors) { return colors.accent; });
    explain_->setLeading(question);
    explain_->setOnTap([this] { explainState(); });

    actions_ = new QWidget(this);
    // Like the rows, the button bar stays hidden until the first placeRows puts it in the group.
    actions_->hide();
    actions_->setObjectName(QStringLiteral("pair-actions-") + key);
    auto* line = new QHBoxLayout(actions_);
    line->setContentsMargins(mac::kSummaryRowMargins);
    line->setSpacing(kButtonGap);
    pause_ = new MacButton({}, MacButtonKind::Secondary, MacButtonSize::Regular, [this] {
      // The command is chosen from the latest map at the moment of the press, by the same test
      // that gives the button its text in render.
      run(pairHeld(pair_) ? QStringLiteral("pair_resume") : QStringLiteral("pair_pause"));
    });
    pause_->setObjectName(QStringLiteral("pair-pause-") + key);
    sync_ = new MacButton({}, MacButtonKind::Secondary, MacButtonSize::Regular, [this] {
      // A held pair would take the command and do nothing: it says why instead.
      if (pairHeld(pair_))
        explainHeld();
      else
        run(QStringLiteral("pair_sync"));
    });
    sync_->setObjectName(QStringLiteral("pair-sync-") + key);
    ignore_ = new MacButton({}, MacButtonKind::Secondary, MacButtonSize::Regular,
                            [this] { showMacIgnoreSheet(page_, page_->state_, pair_); });
    ignore_->setObjectName(QStringLiteral("pair-ignore-") + key);
    remove_ = new MacButton({}, MacButtonKind::Secondary, MacButtonSize::Regular,
                            [this] { confirmRemove(); });
    remove_->setObjectName(QStringLiteral("pair-remove-") + key);
    line->addWidget(pause_);
    line->addWidget(sync_);
    line->addWidget(ignore_);
    line->addStretch(1);
    line->addWidget(remove_);
  }

  // Updates the widgets from the new map, then collects in rows what this pair needs now, in
  // display order: the main row, the problem, the skipped files, the explanation, the buttons.
  // Only placeRows at the end changes the layout.
  void render(const L& l, const QJsonObject& pair) {
    pair_ = pair;
    const QJsonObject status = pair.value(QStringLiteral("status")).toObject();
    const SyncInfo info = syncStateOf(l, pair);
    // The colours are asked of the page, not of this group: a new group is rendered before it is
    // inserted into the page's layout.
    const QColor accent = MacColors::of(page_).accent;
    // Only the address is kept, for the dialogs opened later, so the object passed in must outlive
    // this call and stay valid until the next render.
    l_ = &l;

    const QString header = textOrEmpty(pair.value(QStringLiteral("remote_title")));
    if (this->header() != header) setHeader(header);

    QStringList parts{
        directionLabel(l, pair.value(QStringLiteral("direction"))),
        l.pairFilesTracked(wholeNumber(status.value(QStringLiteral("files_tracked"))))};
    if (present(status.value(QStringLiteral("last_cycle_at"))))
      parts << l.pick(texts::kSynced) + shortDate(status.value(QStringLiteral("last_cycle_at")));
    setRowText(main_, textOrEmpty(pair.value(QStringLiteral("local_path"))),
               parts.join(QStringLiteral("  ·  ")));
    if (pill_->text() != info.label) pill_->setText(info.label);
    const QColor color = pillColor(info.state, accent);
    if (pill_->color() != color) pill_->setColor(color);
    setButtonText(open_, l.pick(texts::kOpenInFinder));

    QList<QWidget*> rows{main_};
    const QJsonValue reason = status.value(QStringLiteral("paused_reason"));
    const QJsonValue error = status.value(QStringLiteral("last_error"));
    if (present(reason) || present(error)) {
      // The cast holds because glyphRow gave problem_ a MacGlyphView as its leading widget;
      // putting another kind of widget there would break it.
      auto* glyph = static_cast<MacGlyphView*>(problem_->leading());
      // A reason for stopping wins over an error: when the status has both, only the reason is
      // shown.
      const bool stopped = present(reason);
      const MacGlyph shape = stopped ? MacGlyph::WarningFill : MacGlyph::ExclamationCircleFill;
      // Shape and colour change together, so comparing the shape is enough. The constructor's
      // orange warning glyph already matches the stopped case.
      if (glyph->glyph() != shape) {
        glyph->setGlyph(shape);
        glyph->setColor(QColor::fromRgba(stopped ? kMacOrange : kMacRed));
      }
      setRowText(problem_, stopped
                               ? l.pick(texts::kStopped) + textForm(reason)
                               : l.pick("Last error: ", "Последняя ошибка: ") + textForm(error));
      rows << problem_;
    }

    const QJsonArray skipped = listOrEmpty(status.value(QStringLiteral("skipped")));
    // The list of rows grows and shrinks at its end, so the numbers in the object names stay
    // without gaps. With 2 rows and 3 skipped files, one row ending in "-2" is added; with 1 file
    // left, the last two rows are dropped.
    while (skipped_.size() < skipped.size())
      skipped_ << glyphRow(this,
                           QStringLiteral("pair-skipped-%1-%2").arg(key_).arg(skipped_.size()),
                           MacGlyph::MinusCircleFill, QColor::fromRgba(kMacOrange));
    while (skipped_.size() > skipped.size()) dropRow(skipped_.takeLast());
    for (int i = 0; i < skipped.size(); ++i) {
      const QString text = textForm(skipped[i]);
      // "name: reason" on one line: a long name gives way in its middle, its end and the reason
      // stay.
      const qsizetype reason = text.indexOf(QStringLiteral(": "));
      // For "a.txt: locked", 13 characters with the separator at 5, the kept end is 13 - 5 = 8
      // characters, ": locked". Text without a separator, or starting with one, gives no positive
      // index and wraps over the usual number of lines.
      skipped_[i]->titleLabel()->setMaxLines(reason > 0 ? 1 : mac::kRowTitleLines);
      skipped_[i]->titleLabel()->setKeptEnd(reason > 0 ? text.size() - reason : 0);
      setRowText(skipped_[i], text);
      rows << skipped_[i];
    }

    setRowText(explain_, l.pick("What does this mean?", "Что это значит?"),
               info.detail.value_or(QString()));
    rows << explain_;

    const bool held = pairHeld(pair);
    setButtonText(pause_, held ? l.pick("Resume", "Продолжить") : l.pick("Pause", "Пауза"));
    // While the pair is held, Resume is the step that gets it going again, so the button takes the
    // primary look.
    const MacButtonKind kind = held ? MacButtonKind::Primary : MacButtonKind::Secondary;
    if (pause_->kind() != kind) pause_->setKind(kind);
    setButtonText(sync_, l.pick("Sync now", "Синхронизировать сейчас"));
    // The number is the length of the pair's ignore list; a value that is not a list shows as 0.
    setButtonText(ignore_,
                  l.pick(texts::kExclusions) + QStringLiteral(": ") +
                      QString::number(listOrEmpty(pair.value(QStringLiteral("ignore"))).size()));
    setButtonText(remove_, l.pick(texts::kRemove));
    rows << actions_;
    placeRows(rows);
  }

 private:
  // Makes the group's rows exactly these, in order; rows taken out stay with the group, hidden.
  void placeRows(const QList<QWidget*>& rows) {
    // The same widgets in the same order need no work, so a status that only changes texts leaves
    // the layout alone.
    if (this->rows() == rows) return;
    // Everything is taken out first, then added in the wanted order. Setting the parent again
    // keeps a removed row owned by the group, so a row not needed now can return later and is
    // destroyed with the group at the latest.
    while (rowCount() > 0) {
      QWidget* row = takeRow(0);
      row->setParent(this);
      row->hide();
    }
    for (QWidget* row : rows) {
      addRow(row);
      // Rows come here hidden, either from their creation or from the loop above.
      row->show();
    }
  }

  // A placed row has to leave through the group, whose list would otherwise still hold it. A row
  // outside that list is a mere child and can be deleted directly.
  void dropRow(QWidget* row) {
    if (rows().contains(row))
      removeRow(row);
    else
      delete row;
  }

  // A command with the pair's id; a failure is shown while the page is on screen.
  void run(const QString& command) {
    // The id goes back as the JSON value it came as, not as the text used for the key.
    page_->state_.call(command, {{QStringLiteral("id"), pair_.value(QStringLiteral("id"))}}, page_,
                       [page = page_](const Reply& reply) {
                         if (!reply) macError(page, reply.failure());
                       });
  }

  // The answer may come after a new status has deleted this group, so the callback does not
  // capture it: it holds a guarded pointer to the page and a copy of the id taken when the
  // question opens.
  void confirmRemove() {
    const L& l = *l_;
    auto* icon = new MacGlyphView(MacGlyph::FolderMinus, mac::kAlertGlyph);
    icon->setColorRole([](const MacColors& colors) { return colors.accent; });
    showMacAlert(
        page_, icon, l.pick(texts::kRemove),
        l.pick("Remove the pair? Local files stay in place.",
               "Убрать пару? Локальные файлы останутся на месте."),
        {{l.pick(texts::kRemove), true, true, false, QStringLiteral("pair-remove-confirm")},
         {l.pick(texts::kCancel), false, false, false, QStringLiteral("pair-remove-cancel")}},
        [page = QPointer<MacPairsPage>(page_),
         id = pair_.value(QStringLiteral("id"))](const QVariant& answer) {
          // Only an exact true removes the pair. Cancel, another answer, or a page that is gone or
          // hidden by then sends nothing.
          if (!page || !page->isVisible() || answer != QVariant(true)) return;
          page->state_.call(QStringLiteral("pair_remove"), {{QStringLiteral("id"), id}}, page,
                            [page = page.data()](const Reply& reply) {
                              if (!reply) macError(page, reply.failure());
                            });
        });
  }

  void explainHeld() {
    const L& l = *l_;
    const QJsonValue reason =
        pair_.value(QStringLiteral("status")).toObject().value(QStringLiteral("paused_reason"));
    // A reason means the core stopped the pair, and the message then quotes it and asks to check
    // the changes first. Without one the user paused it, and only the hint about Resume is shown.
    const bool stopped = !reason.isUndefined() && !reason.isNull();
    const QString title = stopped ? l.pick("Sync is stopped", "Синхронизация остановлена")
                                  : l.pick("The pair is paused", "Пара на паузе");
    QString message =
        l.pick("Press Resume to sync.", "Нажмите «Продолжить», чтобы синхронизировать.");
    if (stopped)
      message = l.pick(texts::kStopped) + textForm(reason) + QStringLiteral(". ") +
                l.pick("Check the changes, then press Resume to sync.",
                       "Проверьте изменения и нажмите «Продолжить», чтобы синхронизировать.");
    showMacAlert(
        page_,
        new MacGlyphView(MacGlyph::WarningFill, mac::kAlertGlyph, QColor::fromRgba(kWarningSign)),
        title, message,
        {{QStringLiteral("OK"), true, true, false, QStringLiteral("pair-sync-held-ok")}});
  }

  void explainState() {
    // Worked out again from the stored map at the tap, so the dialog matches the latest status
    // this group was given.
    const SyncInfo info = syncStateOf(*l_, pair_);
    auto* icon = new MacGlyphView(MacGlyph::InfoCircleFill, mac::kAlertGlyph);
    icon->setColorRole([](const MacColors& colors) { return colors.accent; });
    showMacAlert(page_, icon, info.label, info.explanation,
                 {{QStringLiteral("OK"), true, true, false, QStringLiteral("pair-explain-ok")}});
  }

  // Not owned. It serves as the parent of dialogs and sheets, the source of colours and the way to
  // the state.
  MacPairsPage* page_;
  // The page's key for this group, fixed for its lifetime; rows for skipped files made later still
  // need it for their names.
  QString key_;
  // The map from the last render. It is empty until then, so render must follow construction
  // before a button is used.
  QJsonObject pair_;
  // Null until the first render; the dialogs dereference it without a check.
  const L* l_ = nullptr;
  MacRow* main_;
  MacStatusPill* pill_;
  MacButton* open_;
  MacRow* problem_;
  // One row per skipped file, in the order of the status; each render makes the two lengths equal
  // before filling in the texts.
  QList<MacRow*> skipped_;
  MacRow* explain_;
  QWidget* actions_;
  MacButton* pause_;
  MacButton* sync_;
  MacButton* ignore_;
  MacButton* remove_;
};

MacPairsPage::MacPairsPage(AppState& state, QWidget* parent, LocalFolderChooser chooser)
    : MacPage({}, parent), state_(state), chooser_(std::move(chooser)) {
  setObjectName(QStringLiteral("pairs-page"));
  add_ = new MacButton({}, MacButtonKind::Primary, MacButtonSize::Regular,
                       [this] { showMacSheet(this, new MacAddPairSheet(state_, chooser_)); });
  add_->setObjectName(QStringLiteral("pairs-add"));
  add_->setGlyph(MacGlyph::Plus);
  addHeaderAction(add_);

  // The notice for an empty list is a group of its own above the container of pairs, so render
  // only switches its visibility and the positions in groupsLayout_ count nothing but pairs.
  empty_ = new MacGroup;
  empty_->setObjectName(QStringLiteral("pairs-empty-group"));
  emptyRow_ = new MacRow;
  emptyRow_->setObjectName(QStringLiteral("pairs-empty"));
  emptyRow_->setLeading(
      new MacGlyphView(MacGlyph::ArrowsCircle, mac::kStateGlyph, QColor::fromRgba(kMacGrey)));
  empty_->addRow(emptyRow_);
  addContent(empty_);

  auto* groups = new QWidget;
  groups->setObjectName(QStringLiteral("pairs-groups"));
  groupsLayout_ = new QVBoxLayout(groups);
  groupsLayout_->setContentsMargins(0, 0, 0, 0);
  groupsLayout_->setSpacing(0);
  addContent(groups);

  // The direct render after connecting fills the page at once, without waiting for the next change
  // of the state.
  connect(&state_, &AppState::changed, this, &MacPairsPage::render);
  render();
}

void MacPairsPage::showEvent(QShowEvent* event) {
  MacPage::showEvent(event);
  // The accent of the window the page now stands in.
  render();
}

void MacPairsPage::render() {
  const L& l = windowL(state_);
  if (title() != l.pick(texts::kSyncFolders)) setTitle(l.pick(texts::kSyncFolders));
  setButtonText(add_, l.pick(texts::kAddFolder));
  // One signed-in storage is enough to allow adding a pair; a missing or non-boolean flag counts
  // as signed out.
  bool signedIn = false;
  for (const QJsonObject& storage : state_.storages())
    signedIn = signedIn || storage.value(QStringLiteral("logged_in")).toBool(false);
  add_->setEnabled(signedIn);

  const QList<QJsonObject> pairs = state_.pairs();
  setRowText(emptyRow_, l.pick("No sync pairs yet. Add a local folder and a server folder.",
                               "Пар синхронизации нет. Добавьте локальную папку и папку на "
                               "сервере."));
  empty_->setVisible(pairs.isEmpty());

  // kept becomes the new groups_, and order remembers the sequence of the pairs, which a hash does
  // not keep.
  QHash<QString, PairGroup*> kept;
  QList<PairGroup*> order;
  for (int i = 0; i < pairs.size(); ++i) {
    const QJsonValue idValue = pairs[i].value(QStringLiteral("id"));
    // The key must be unique in one pass. A pair without an id at index 2 gets "#2"; a second pair
    // with id 7 at index 3 gets "7#3", so it does not share a group with the first. Such keys
    // follow the position in the list, not the pair.
    QString key = present(idValue) ? textForm(idValue) : QStringLiteral("#%1").arg(i);
    if (kept.contains(key)) key += QStringLiteral("#%1").arg(i);
    // Taking the group out of groups_ marks it as still in use: whatever remains there after the
    // loop belongs to pairs no longer listed.
    PairGroup* group = groups_.take(key);
    if (group == nullptr) group = new PairGroup(this, key);
    group->render(l, pairs[i]);
    kept.insert(key, group);
    order << group;
  }
  // Deleting a widget also takes it out of its layout. The old hash then holds dead pointers, so
  // it has to be replaced right away.
  qDeleteAll(groups_);
  groups_ = kept;
  // After step i the first i + 1 places are right. Going from A, B, C to C, A, B moves only C to
  // the front; A and B then already stand in place and are skipped.
  for (int i = 0; i < order.size(); ++i) {
    QLayoutItem* at = groupsLayout_->itemAt(i);
    if (at != nullptr && at->widget() == order[i]) continue;
    groupsLayout_->removeWidget(order[i]);
    groupsLayout_->insertWidget(i, order[i]);
    // Qt does not show a child added to a container that is already visible, so a new group needs
    // this.
    order[i]->show();
  }
}

}  // namespace app

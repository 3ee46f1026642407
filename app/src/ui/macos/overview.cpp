/*
 * Shows the app state as a page of row groups and keeps the widgets alive between updates. Each
 * change signal of AppState runs render(), which hands the fresh state to one method per group,
 * and then loadActivity(), which asks the core for recent events and redraws their group only when
 * the list is new. Rows are edited in place, and placeRows() decides which of them a group holds;
 * the rest wait hidden under the page. Groups seldom needed get their rows on first show, so their
 * make method has to run before any code touches those rows.
 */
#include "ui/macos/overview.h"

#include <QHBoxLayout>
#include <QPointer>
#include <QUrl>
#include <QVBoxLayout>

#include "display.h"
#include "json_text.h"
#include "l10n/app_localizations.h"
#include "platform_bridge.h"
#include "state.h"
#include "ui/macos/add_pair_sheet.h"
#include "ui/macos/network.h"
#include "ui/macos/update_group.h"
#include "ui/macos/widgets_storage_picture.h"
#include "ui/macos/window_base.h"
#include "ui/policy_notices.h"

namespace app {

namespace {

// Between buttons side by side; the storage's mark.
constexpr int kButtonGap = 8;
constexpr int kStorageIcon = 44;

// Texts and colours are set only when they differ, so a notification that changed nothing
// repaints nothing.
void setRowText(MacRow* row, const QString& title, const QString& subtitle = {}) {
  if (row->title() != title) row->setTitle(title);
  // A caller that leaves the subtitle out clears the one the row had, because the default is an
  // empty string.
  if (row->subtitle() != subtitle) row->setSubtitle(subtitle);
}

void setLabel(QAbstractButton* button, const QString& text) {
  if (button->text() != text) button->setText(text);
}

void setHeader(MacGroup* group, const QString& header) {
  if (group->header() != header) group->setHeader(header);
}

// The last colour is kept in the dynamic property "tint" and compared there. On a view that has
// not been through here the property is unset and reads as an invalid QColor, so the first call
// sets the colour. Calling setColor() directly on such a view would leave "tint" stale, and a
// later call could then skip a needed change.
void setGlyph(MacGlyphView* view, MacGlyph glyph, const QColor& color) {
  if (view->glyph() != glyph) view->setGlyph(glyph);
  if (view->property("tint").value<QColor>() != color) {
    view->setProperty("tint", color);
    view->setColor(color);
  }
}

void setBadge(MacBadgeIcon* badge, MacGlyph glyph, const QColor& color) {
  if (badge->glyph() != glyph) badge->setGlyph(glyph);
  if (badge->color() != color) badge->setColor(color);
}

// Deletes a row that is gone from the status, in its group or taken out of it.
void dropRow(MacGroup* group, QWidget* row) {
  // A row taken out by placeRows() belongs to the page, not the group, so membership is checked
  // first. The delete is immediate: callers must replace the hash that still holds the pointer
  // right after their loop.
  if (group->rows().contains(row))
    group->removeRow(row);
  else
    delete row;
}

// The layout makes the box the parent of the buttons, so they live as long as the box; they stand
// left to right in list order.
QWidget* buttonBox(QWidget* parent, const QList<QWidget*>& buttons) {
  auto* box = new QWidget(parent);
  auto* row = new QHBoxLayout(box);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(kButtonGap);
  for (QWidget* button : buttons) row->addWidget(button);
  return box;
}

}  // namespace

MacGlyph activityIcon(const QString& kind) {
  if (kind == QStringLiteral("login")) return MacGlyph::PersonCircleFill;
  if (kind == QStringLiteral("sync")) return MacGlyph::ArrowsCircle;
  if (kind == QStringLiteral("skip")) return MacGlyph::MinusCircleFill;
  if (kind == QStringLiteral("error")) return MacGlyph::ExclamationCircleFill;
  if (kind == QStringLiteral("wipe")) return MacGlyph::Trash;
  // A kind not listed above, including the empty text of an entry without a kind, gets the neutral
  // information sign.
  return MacGlyph::InfoCircleFill;
}

// Logins and unknown kinds take the accent, which the caller passes in on each render, so a
// changed accent reaches rows that already exist.
QColor activityColor(const QString& kind, const QColor& accent) {
  if (kind == QStringLiteral("sync")) return QColor::fromRgba(kMacGreen);
  if (kind == QStringLiteral("skip")) return QColor::fromRgba(kMacOrange);
  if (kind == QStringLiteral("error") || kind == QStringLiteral("wipe"))
    return QColor::fromRgba(kMacRed);
  return accent;
}

// Shared by the pair rows and the storage pill, so both word a lost connection alike.
const Text kNoConnectionPill{"No connection", "Нет связи"};

// A sync pair's row: a badge, the summary and a status pill, updated in place.
class MacOverviewPage::PairRow : public MacRow {
 public:
  // The id is used only for the object name here. It is the key the page files the row under,
  // which may be a made-up one such as "#2" for a pair without an id.
  explicit PairRow(const QString& id, QWidget* parent) : MacRow({}, parent) {
    setObjectName(QStringLiteral("overview-pair-") + id);
    badge_ =
        new MacBadgeIcon(MacGlyph::ArrowsCircle, QColor::fromRgba(kMacLightGreen), mac::kRowBadge);
    pill_ = new MacStatusPill({}, QColor::fromRgba(kMacGreen));
    setLeading(badge_);
    setTrailing(pill_);
  }
  // A pair that is not held but cannot reach its server says so rather than "OK".
  void render(const L& l, const QJsonObject& pair, ServerReach reach) {
    const PairSummary summary = pairSummary(l, pair);
    // A hold outranks a lost connection: a held pair keeps its own pill text even when offline.
    // Anything but Online counts as cut, so an untrusted certificate also reads "No connection"
    // here, while the storage row names the real cause.
    const bool cut = !summary.held && reach != ServerReach::Online;
    setRowText(this, summary.title, summary.subtitle);
    setBadge(badge_, summary.held ? MacGlyph::Pause : MacGlyph::ArrowsCircle,
             QColor::fromRgba(summary.held ? kMacOrange : kMacLightGreen));
    const QString pill = cut ? l.pick(kNoConnectionPill) : summary.pill;
    if (pill_->text() != pill) pill_->setText(pill);
    // Orange stands for both a hold and a cut, but the badge follows the hold alone. A pair that
    // is cut and not held therefore shows an orange pill beside green arrows.
    const QColor pillColor = QColor::fromRgba(summary.held || cut ? kMacOrange : kMacGreen);
    if (pill_->color() != pillColor) pill_->setColor(pillColor);
  }

 private:
  MacBadgeIcon* badge_;
  MacStatusPill* pill_;
};

// The order of the addContent() calls is the order of the groups on the page. Rows that come and
// go are kept in members, because later renders move them in and out of their groups instead of
// making them again.
MacOverviewPage::MacOverviewPage(AppState& state, QWidget* parent)
    : MacPage({}, parent), state_(state) {
  setObjectName(QStringLiteral("overview"));

  // First an update to act on; it takes no room otherwise.
  addContent(new MacUpdateGroup(state, true));

  // The groups a start rarely shows get their rows when first shown.
  wiped_ = new MacGroup;
  wiped_->setObjectName(QStringLiteral("overview-wiped-group"));
  addContent(wiped_);

  notices_ = new MacGroup;
  notices_->setObjectName(QStringLiteral("overview-notices"));
  addContent(notices_);

  storage_ = new MacGroup;
  storage_->setObjectName(QStringLiteral("overview-storage-group"));
  storageRow_ = new MacRow;
  storageRow_->setObjectName(QStringLiteral("overview-storage"));
  auto* storageLeading = new QWidget;
  auto* leadingBox = new QHBoxLayout(storageLeading);
  leadingBox->setContentsMargins(0, 0, 0, 0);
  // Both icons sit in the same leading box and renderStorage() shows exactly one of them: the
  // brand when a storage exists, the grey cloud when none does.
  storageIcon_ =
      new BrandIcon(QJsonObject(), kStorageIcon, new MacBrand(kStorageIcon), storageLeading);
  noStorageIcon_ = new MacGlyphView(MacGlyph::Cloud, mac::kStateGlyph, QColor::fromRgba(kMacGrey),
                                    storageLeading);
  leadingBox->addWidget(storageIcon_);
  leadingBox->addWidget(noStorageIcon_);
  storageRow_->setLeading(storageLeading);
  storagePill_ = new MacStatusPill({}, QColor::fromRgba(kMacGrey));
  storagePill_->setObjectName(QStringLiteral("overview-storage-status"));
  storageRow_->setTrailing(storagePill_);
  storage_->addRow(storageRow_);
  // No group holds this row yet, so the page is its parent and it is hidden explicitly; otherwise
  // Qt would show it as a loose child together with the page.
  reachRow_ = new MacRow({}, this);
  reachRow_->hide();
  reachRow_->setObjectName(QStringLiteral("overview-connection"));
  reachRow_->setLeading(
      new MacGlyphView(MacGlyph::WarningFill, mac::kRowGlyph, QColor::fromRgba(kWarningSign)));
  // The organisation's certificate, from its file, after the user has compared its fingerprint.
  addCertificate_ = new MacButton({}, MacButtonKind::Primary, MacButtonSize::Regular, [this] {
    macAddCertificate(this, state_, [this](bool added) {
      // Cancelling or declining answers false and leaves the state alone. After an addition the
      // refresh lets the reach of the server be judged again, which can take this row away.
      if (added) state_.refresh();
    });
  });
  addCertificate_->setObjectName(QStringLiteral("overview-add-certificate"));
  reachRow_->setTrailing(addCertificate_);
  addContent(storage_);

  onboarding_ = new MacGroup;
  onboarding_->setObjectName(QStringLiteral("overview-first-run"));
  addContent(onboarding_);

  drive_ = new MacGroup;
  drive_->setObjectName(QStringLiteral("overview-drive"));
  addContent(drive_);

  pairs_ = new MacGroup;
  pairs_->setObjectName(QStringLiteral("overview-pairs"));
  pairsEmpty_ = new MacRow;
  pairsEmpty_->setObjectName(QStringLiteral("overview-pairs-empty"));
  pairsEmpty_->setLeading(
      new MacGlyphView(MacGlyph::ArrowsCircle, mac::kStateGlyph, QColor::fromRgba(kMacGrey)));
  pairs_->addRow(pairsEmpty_);
  addContent(pairs_);

  activityGroup_ = new MacGroup;
  activityGroup_->setObjectName(QStringLiteral("overview-activity"));
  activityEmpty_ = new MacRow;
  activityEmpty_->setObjectName(QStringLiteral("overview-activity-empty"));
  activityEmpty_->setLeading(
      new MacGlyphView(MacGlyph::Clock, mac::kStateGlyph, QColor::fromRgba(kMacGrey)));
  activityGroup_->addRow(activityEmpty_);
  addContent(activityGroup_);

  // render() first draws the activity already at hand, and loadActivity() then asks for a newer
  // list, so the page does not wait for the reply. Passing this as the context ends the connection
  // when the page is destroyed.
  connect(&state, &AppState::changed, this, [this] {
    render();
    loadActivity();
  });
  // The signal tells only of later changes, so the first fill is done by hand. It has to come
  // after the groups above exist.
  render();
  loadActivity();
}

// Runs once, from render(), when the state first reports a wipe. Later only the visibility of the
// group changes and the row stays.
void MacOverviewPage::makeWipedRow() {
  wipedRow_ = new MacRow;
  wipedRow_->setObjectName(QStringLiteral("overview-wiped"));
  wipedRow_->setLeading(
      new MacGlyphView(MacGlyph::OctagonExclamation, mac::kStateGlyph, QColor::fromRgba(kMacRed)));
  wiped_->addRow(wipedRow_);
}

// diskChoice_ doubles as the mark that these rows exist: renderOnboarding() calls this only while
// it is null. Texts are left empty here and filled by that method in the current language.
void MacOverviewPage::makeOnboardingRows() {
  diskChoice_ = new MacRow;
  diskChoice_->setObjectName(QStringLiteral("overview-first-run-disk"));
  diskChoiceBadge_ =
      new MacBadgeIcon(MacGlyph::Cloud, QColor::fromRgba(kMacDefaultAccent), mac::kRowBadge);
  diskChoice_->setLeading(diskChoiceBadge_);
  folderChoice_ = new MacRow;
  folderChoice_->setObjectName(QStringLiteral("overview-first-run-folder"));
  folderChoice_->setLeading(
      new MacBadgeIcon(MacGlyph::Folder, QColor::fromRgba(kMacCyan), mac::kRowBadge));
  diskEnough_ = new MacButton({}, MacButtonKind::Secondary, MacButtonSize::Regular, [this] {
    // The mark is stored per instance root and read back by renderOnboarding(), so it must be set
    // before the refresh; the other way round a render could still find the choice open.
    markOnboardingDone(state_.instance().root());
    state_.refresh();
  });
  diskEnough_->setObjectName(QStringLiteral("overview-disk-enough"));
  addFolder_ = new MacButton({}, MacButtonKind::Primary, MacButtonSize::Regular, [this] {
    showMacSheet(this, new MacAddPairSheet(state_), mac::kSheetDefaultWidth,
                 [guard = QPointer<MacOverviewPage>(this)](const QVariant&) {
                   if (!guard) return;
                   markOnboardingDone(guard->state_.instance().root());
                   guard->state_.refresh();
                 });
  });
  addFolder_->setObjectName(QStringLiteral("overview-add-folder"));
  addFolder_->setGlyph(MacGlyph::Plus);
  auto* choiceButtons = new QWidget;
  auto* choiceRow = new QHBoxLayout(choiceButtons);
  choiceRow->setContentsMargins(mac::kSummaryRowMargins);
  choiceRow->setSpacing(kButtonGap);
  choiceRow->addStretch(1);
  choiceRow->addWidget(diskEnough_);
  choiceRow->addWidget(addFolder_);
  onboarding_->addRow(diskChoice_);
  onboarding_->addRow(folderChoice_);
  onboarding_->addRow(choiceButtons);
}

// Makes four rows of which renderDrive() shows at most two: the kept-files row when there is such
// a folder, and one of the other three. kept_.row being null is the sign that this has not run
// yet.
void MacOverviewPage::makeDriveRows() {
  kept_ = makeDriveRow(
      QStringLiteral("disk-fp-preserved"),
      new MacGlyphView(MacGlyph::WarningFill, mac::kStateGlyph, QColor::fromRgba(kWarningSign)), 1);
  kept_.first->setKind(MacButtonKind::Primary);
  kept_.first->setObjectName(QStringLiteral("disk-fp-preserved-show"));
  kept_.first->setAction([this] {
    // The folder is read again on the click, as it may have gone since the row was drawn. Clearing
    // it afterwards makes the next renderDrive() leave the row out.
    if (const auto folder = state_.keptFilesFolder()) {
      showFolder(*folder, true);
      state_.clearKeptFilesFolder();
    }
  });
  fpDisabled_ = makeDriveRow(
      QStringLiteral("disk-fp-disabled"),
      new MacGlyphView(MacGlyph::WarningFill, mac::kStateGlyph, QColor::fromRgba(kWarningSign)), 1);
  fpDisabled_.first->setKind(MacButtonKind::Primary);
  fpDisabled_.first->setObjectName(QStringLiteral("disk-fp-open-settings"));
  fpDisabled_.first->setAction(
      [this] { state_.bridge().openFileProviderSettings(this, [](const Result<Done>&) {}); });
  fp_ = makeDriveRow(QStringLiteral("disk-fp"),
                     new MacBadgeIcon(MacGlyph::Folder, QColor::fromRgba(kMacCyan), mac::kRowBadge),
                     1);
  fp_.first->setObjectName(QStringLiteral("disk-fp-open"));
  network_ = makeDriveRow(
      QStringLiteral("disk-net"),
      new MacBadgeIcon(MacGlyph::Folder, QColor::fromRgba(kMacCyan), mac::kRowBadge), 2);
  network_.first->setObjectName(QStringLiteral("disk-open"));
  network_.second->setObjectName(QStringLiteral("disk-mount"));
  // Both open buttons share one action because the mount point is read from the state at the
  // moment of the click. renderDrive() shows either button only while the drive is mounted.
  for (MacButton* open : {fp_.first, network_.first})
    open->setAction([this] {
      showFolder(textOrEmpty(state_.disk().value(QStringLiteral("mount_point"))), false);
    });
  network_.second->setAction([this] {
    // The command follows the state at the click, not the label on the button. A "mounted" that is
    // absent or not a boolean counts as false and sends "mount".
    const QJsonValue mounted = state_.disk().value(QStringLiteral("mounted"));
    run(mounted.isBool() && mounted.toBool() ? QStringLiteral("unmount") : QStringLiteral("mount"));
  });
}

// With fewer than two buttons, second is not assigned here, so only the network row, made with 2,
// may use it. The leading widget is kept as a plain QWidget, and whoever casts it back must know
// which kind the row was given.
MacOverviewPage::DriveRow MacOverviewPage::makeDriveRow(const QString& key, QWidget* leading,
                                                        int buttons) {
  DriveRow out;
  // Owned by the page while no group shows it.
  out.row = new MacRow;
  out.row->setParent(this);
  out.row->hide();
  out.row->setObjectName(key);
  out.leading = leading;
  out.row->setLeading(leading);
  out.first = new MacButton({}, MacButtonKind::Secondary, MacButtonSize::Regular);
  QList<QWidget*> list{out.first};
  if (buttons > 1) {
    out.second = new MacButton({}, MacButtonKind::Secondary, MacButtonSize::Regular);
    list << out.second;
  }
  out.row->setTrailing(buttonBox(out.row, list));
  return out;
}

// Makes the group hold exactly these rows in this order. The comparison is by pointer and order,
// so an unchanged list costs no layout work. Otherwise the group is emptied and refilled: going
// from the storage row alone to storage plus connection takes the first row out and adds both.
void MacOverviewPage::placeRows(MacGroup* group, const QList<QWidget*>& rows) {
  if (group->rows() == rows) return;
  while (group->rowCount() > 0) {
    QWidget* row = group->takeRow(0);
    // Without a new parent a row that is not added back would have no owner, and without hide() it
    // would appear loose on the page.
    row->setParent(this);
    row->hide();
  }
  for (QWidget* row : rows) {
    group->addRow(row);
    // The explicit hide() above outlasts a change of parent, so each row has to be shown again.
    row->show();
  }
}

// Only a failure is handled here, with an alert. A success changes nothing directly; the page
// follows when the state reports a change.
void MacOverviewPage::run(const QString& command) {
  state_.call(command, {}, this, [this](const Reply& reply) {
    if (!reply) macError(this, reply.failure());
  });
}

void MacOverviewPage::loadActivity() {
  state_.ipc().call(QStringLiteral("activity"), {}, this, [this](const Reply& reply) {
    // A failed read keeps the last list on show and raises no alert, unlike run(), since this
    // request repeats with each state change.
    if (!reply) return;
    const QJsonArray fetched = reply->value(QStringLiteral("value")).toArray();
    // Without this test each state change would redraw the group even when the reply brings
    // nothing new.
    if (!activityIsNew(activity_, fetched)) return;
    activity_ = fetched;
    renderActivity(windowL(state_));
  });
}

void MacOverviewPage::render() {
  const L& l = windowL(state_);
  if (title() != l.pick(texts::kOverview)) setTitle(l.pick(texts::kOverview));

  // The row is made before its text is set below. Once made, it gets its text on each render even
  // while the group is hidden, so it follows the current language.
  if (state_.wiped() && wipedRow_ == nullptr) makeWipedRow();
  wiped_->setVisible(state_.wiped());
  if (wipedRow_ != nullptr)
    setRowText(wipedRow_, l.pick("App data was wiped by the administrator. Add the storage again.",
                                 "Данные приложения стёрты по команде администратора. Добавьте "
                                 "хранилище заново."));
  renderNotices(l);
  renderStorage(l);
  renderOnboarding(l);
  renderDrive(l);
  renderPairs(l);
  renderActivity(l);
}

// Matches rows to notices by key. Rows still wanted are taken out of noticeRows_ and collected in
// kept, so what remains in noticeRows_ after the loop belongs to notices that are gone.
void MacOverviewPage::renderNotices(const L& l) {
  const QList<QJsonObject> notices = state_.policyNotices();
  QList<QWidget*> rows;
  QHash<QString, MacRow*> kept;
  for (const QJsonObject& notice : notices) {
    QString key = QStringLiteral("policy-") + textOrEmpty(notice.value(QStringLiteral("kind")));
    // Two notices of one kind would otherwise share a row. With kind "x" at positions 0 and 1 the
    // keys are "policy-x" and "policy-x#1", since rows already holds one entry by then. The suffix
    // is the position, so a repeated notice that moves gets a new row.
    if (kept.contains(key)) key += QStringLiteral("#%1").arg(rows.size());
    MacRow* row = noticeRows_.take(key);
    if (row == nullptr) {
      row = new MacRow;
      row->setObjectName(key);
      row->setLeading(new MacGlyphView(MacGlyph::Clock, mac::kStateGlyph));
      auto* button = new MacButton({}, MacButtonKind::Secondary, MacButtonSize::Regular);
      button->setObjectName(key + QStringLiteral("-action"));
      row->setTrailing(button);
    }
    kept.insert(key, row);
    rows << row;
    const QString level = textOrEmpty(notice.value(QStringLiteral("level")));
    // This cast and the one for the button hold because the rows in noticeRows_ are made only
    // above, with a glyph view in front and a button behind.
    auto* icon = static_cast<MacGlyphView*>(row->leading());
    if (level == QStringLiteral("block"))
      setGlyph(icon, MacGlyph::OctagonX, QColor::fromRgba(kMacLightRed));
    else if (level == QStringLiteral("warn"))
      setGlyph(icon, MacGlyph::WarningFill, QColor::fromRgba(kMacLightOrange));
    else
      setGlyph(icon, MacGlyph::Clock, QColor::fromRgba(kMacGrey));
    setRowText(row, textOrEmpty(notice.value(QStringLiteral("text"))));
    auto* button = static_cast<MacButton*>(row->trailing());
    const std::optional<NoticeAction> action = noticeAction(l, state_, notice);
    button->setVisible(action.has_value());
    if (action) {
      setLabel(button, action->label);
      // Replaced on each render, so a reused row does not keep the action of an earlier notice.
      button->setAction(action->run);
    }
  }
  // Gone rows are dropped before placeRows(), so that it compares against what is left: with A, B,
  // C shown and B gone, the group already holds A, C and need not be refilled.
  for (MacRow* gone : std::as_const(noticeRows_)) dropRow(notices_, gone);
  noticeRows_ = kept;
  placeRows(notices_, rows);
  notices_->setVisible(!rows.isEmpty());
}

// Shows the first storage only, even when the state lists several. With none, the pill is hidden
// and the connection row is taken out of the group.
void MacOverviewPage::renderStorage(const L& l) {
  const auto storages = state_.storages();
  const bool any = !storages.isEmpty();
  storageIcon_->setVisible(any);
  noStorageIcon_->setVisible(!any);
  storagePill_->setVisible(any);
  if (!any) {
    placeRows(storage_, {storageRow_});
    setRowText(storageRow_,
               l.pick("No storage added. Enter the Skerry server address in the Storage section.",
                      "Хранилище не добавлено. Введите адрес сервера Skerry в разделе "
                      "«Хранилище»."));
    return;
  }
  const QJsonObject first = storages.first();
  storageIcon_->setStorage(first);
  const QString server = stripScheme(textOrEmpty(first.value(QStringLiteral("server"))));
  const QJsonValue plain = first.value(QStringLiteral("title"));
  // A storage without a title is named after its server, which then appears in the subtitle too.
  const QString fallback = present(plain) ? textForm(plain) : server;
  QString subtitle = server;
  if (present(first.value(QStringLiteral("user"))))
    subtitle += QStringLiteral("  ·  ") + textForm(first.value(QStringLiteral("user")));
  setRowText(storageRow_, brandTitle(first, fallback), subtitle);
  const QJsonValue loggedIn = first.value(QStringLiteral("logged_in"));
  const bool in = loggedIn.isBool() && loggedIn.toBool();
  // A storage that is not signed in is taken as Online, so it shows a grey "not signed in" pill
  // and no connection row: its reach is not consulted at all.
  const ServerReach reach = in ? serverReach(first) : ServerReach::Online;
  QString pill = in ? l.pick(texts::kSignedIn) : l.pick(texts::kNotSignedIn);
  QColor color = QColor::fromRgba(in ? kMacGreen : kMacGrey);
  if (reach == ServerReach::Offline) {
    pill = l.pick(kNoConnectionPill);
    color = QColor::fromRgba(kMacOrange);
    setRowText(
        reachRow_, l.pick("No connection to the server", "Нет связи с сервером"),
        l.pick("Check the internet and try again.", "Проверьте интернет и попробуйте ещё раз."));
  } else if (reach == ServerReach::Untrusted) {
    pill = l.pick("Certificate not trusted", "Сертификат не принят");
    color = QColor::fromRgba(kMacRed);
    // The core's own words for the refusal, which the certificate button beside them answers.
    setRowText(reachRow_,
               l.pick("The server's certificate is not trusted", "Сертификат сервера не принят"),
               l.pick("The server presented a certificate this device does not trust. If your "
                      "organisation has its own certificate authority, get its certificate from "
                      "your IT department and add it in the app's network settings.",
                      "Сервер предъявил сертификат, которому это устройство не доверяет. Если в "
                      "организации свой центр сертификации, получите его сертификат у ИТ-службы "
                      "и добавьте в настройках сети приложения."));
  }
  if (storagePill_->text() != pill) storagePill_->setText(pill);
  if (storagePill_->color() != color) storagePill_->setColor(color);
  // The connection row serves two cases, and the button helps with only one of them. Offline shows
  // the same row without it.
  addCertificate_->setVisible(reach == ServerReach::Untrusted);
  setLabel(addCertificate_, l.pick(texts::kAddCertificate));
  if (reach == ServerReach::Online)
    placeRows(storage_, {storageRow_});
  else
    placeRows(storage_, {storageRow_, reachRow_});
}

// The choice is offered only while signed in, without sync pairs, and until it has been marked
// done for this instance; adding a pair by any route therefore hides it as well.
void MacOverviewPage::renderOnboarding(const L& l) {
  const bool show =
      state_.loggedIn() && state_.pairs().isEmpty() && !onboardingDone(state_.instance().root());
  if (show && diskChoice_ == nullptr) makeOnboardingRows();
  onboarding_->setVisible(show);
  // The rows may not have been made yet at this point, so nothing below may run while the group is
  // hidden.
  if (!show) return;
  setHeader(onboarding_, l.pick("How do you want to work with files on this computer?",
                                "Как работать с файлами на этом компьютере?"));
  // Replaces the default accent the badge was made with by the one now in use.
  setBadge(diskChoiceBadge_, MacGlyph::Cloud, MacColors::of(this).accent);
  setRowText(diskChoice_, l.pick("Skerry disk", "Диск Skerry"),
             l.pick("All server files appear as a separate disk. A file is downloaded only when "
                    "you open it, so no space is used. Needs network.",
                    "Все файлы сервера видны как отдельный диск. Файл скачивается, только когда вы "
                    "его открываете, место на компьютере не занимается. Нужна сеть."));
  setRowText(folderChoice_, l.pick("Sync folder", "Папка синхронизации"),
             l.pick("A regular folder on this computer that always matches a folder on the "
                    "server. Files stay on the computer and work offline.",
                    "Обычная папка на компьютере, которая всегда совпадает с папкой на сервере. "
                    "Файлы лежат на компьютере и доступны без сети."));
  setLabel(diskEnough_, l.pick("The disk is enough", "Мне хватит диска"));
  setLabel(addFolder_, l.pick("Add a folder", "Добавить папку"));
}

void MacOverviewPage::renderDrive(const L& l) {
  const bool show = state_.loggedIn();
  if (show && kept_.row == nullptr) makeDriveRows();
  drive_->setVisible(show);
  // Before the first sign-in the drive rows do not exist, so the code below relies on this return.
  if (!show) return;
  setHeader(drive_, l.pick(texts::kDrive));
  const QJsonObject disk = state_.disk();
  const QJsonValue mountedValue = disk.value(QStringLiteral("mounted"));
  const bool mounted = mountedValue.isBool() && mountedValue.toBool();
  const bool fileProvider = disk.value(QStringLiteral("mode")) == QStringLiteral("file_provider");
  const QString mountPoint = textOrEmpty(disk.value(QStringLiteral("mount_point")));
  QList<QWidget*> rows;

  if (const auto folder = state_.keptFilesFolder()) {
    rows << kept_.row;
    setRowText(kept_.row, l.pick("Unsent files were kept", "Неотправленные файлы сохранены"),
               l.pick("The Finder drive was turned off before all changes reached the server. "
                      "macOS kept them in a folder; open it and add the files again.",
                      "Диск в Finder был отключён, пока не все правки ушли на сервер. Система "
                      "сохранила их в папку, откройте её и перенесите файлы заново.") +
                   QLatin1Char('\n') + *folder);
    setLabel(kept_.first, l.pick("Show in Finder", "Показать в Finder"));
  }

  // Usable for fp_ and network_ only: their leading widget is a MacBadgeIcon, whereas kept_ and
  // fpDisabled_ carry a MacGlyphView, for which this cast would be invalid.
  const auto folderBadge = [mounted](const DriveRow& row) {
    auto* badge = static_cast<MacBadgeIcon*>(row.leading);
    setBadge(badge, MacGlyph::Folder, QColor::fromRgba(mounted ? kMacCyan : kMacGrey));
    badge->setOutlined(!mounted);
  };
  // Only a definite false leads here. An empty optional, when it is not known whether the
  // extension is on, compares unequal and falls through to the ordinary Finder row.
  if (fileProvider && state_.fileProviderEnabled() == std::optional<bool>(false)) {
    rows << fpDisabled_.row;
    setRowText(
        fpDisabled_.row,
        l.pick("Turn on Skerry in System Settings", "Включите Skerry в Системных настройках"),
        l.pick("macOS does not turn on new Finder drives by itself. Click Open Settings, "
               "find Skerry in the extensions list at the bottom, click the i button and "
               "turn on File Provider.",
               "macOS не включает новые диски в Finder сама. Нажмите «Открыть настройки», "
               "внизу в списке расширений у Skerry нажмите «i» и включите «Источник "
               "файлов»."));
    setLabel(fpDisabled_.first, l.pick("Open Settings", "Открыть настройки"));
  } else if (fileProvider) {
    rows << fp_.row;
    folderBadge(fp_);
    setRowText(
        fp_.row, l.pick("Drive in the Finder sidebar", "Диск в боковой панели Finder"),
        mounted ? mountPoint
                : l.pick("Appears in Finder after you sign in", "Появится в Finder после входа"));
    fp_.first->setVisible(mounted);
    setLabel(fp_.first, l.pick(texts::kOpenInFinder));
  } else {
    rows << network_.row;
    folderBadge(network_);
    // A service that cannot mount (started without mounting, or no mount tools on this system)
    // serves the drive at its address alone: say so, and offer no Mount that can only fail.
    const QString url = textOrEmpty(disk.value(QStringLiteral("webdav_url")));
    // "mountable" must be present and false; a status without the field counts as able to mount.
    // The address must be there as well: with mountable false but no address, the row reads "Drive
    // not mounted" and keeps its Mount button.
    const bool servedOnly =
        !mounted && disk.value(QStringLiteral("mountable")) == QJsonValue(false) && !url.isEmpty();
    QString subtitle = mountPoint;
    if (servedOnly) {
      subtitle = url;
    } else if (!mounted) {
      subtitle = textOrEmpty(disk.value(QStringLiteral("label")));
      // The name falls back step by step: the label, then the volume, then the fixed name, so an
      // unmounted drive does not have an empty subtitle.
      if (subtitle.isEmpty()) subtitle = textOrEmpty(disk.value(QStringLiteral("volume")));
      if (subtitle.isEmpty()) subtitle = QStringLiteral("Skerry");
    }
    setRowText(network_.row,
               mounted ? l.pick("Disk mounted", "Диск подключён")
               : servedOnly ? l.pick("Drive served, not mounted", "Диск работает, не смонтирован")
                            : l.pick("Drive not mounted", "Диск не смонтирован"),
               subtitle);
    network_.first->setVisible(mounted);
    // Mounted shows Open and Unmount, not mounted shows Mount alone, and served only shows neither
    // button.
    network_.second->setVisible(!servedOnly);
    setLabel(network_.first, l.pick(texts::kOpenInFinder));
    setLabel(network_.second,
             mounted ? l.pick("Unmount", "Отмонтировать") : l.pick("Mount", "Смонтировать"));
    // Mount is the main action of its row, while Unmount steps back to the secondary look.
    const MacButtonKind kind = mounted ? MacButtonKind::Secondary : MacButtonKind::Primary;
    if (network_.second->kind() != kind) network_.second->setKind(kind);
  }
  placeRows(drive_, rows);
}

// Works like renderNotices(): rows are matched by id, unmatched ones are dropped, and the order
// follows the state.
void MacOverviewPage::renderPairs(const L& l) {
  setHeader(pairs_, l.pick(texts::kSyncFolders));
  const QList<QJsonObject> pairs = state_.pairs();
  setRowText(pairsEmpty_, l.pick("No sync pairs yet. Add a local folder and a server folder.",
                                 "Пар синхронизации нет. Добавьте локальную папку и папку на "
                                 "сервере."));
  // One reach is worked out from the storages and applied to all the pairs, not judged pair by
  // pair.
  const ServerReach reach = signedInReach(state_.storages());
  QList<QWidget*> rows;
  QHash<QString, PairRow*> kept;
  for (int i = 0; i < pairs.size(); ++i) {
    const QJsonValue idValue = pairs[i].value(QStringLiteral("id"));
    // A pair without an id is keyed by its position, and a repeated id gets the position added:
    // the third pair without an id becomes "#2", and a second "7" at index 3 becomes "7#3". Each
    // pair thus has a row of its own, though such a key changes when the pair moves.
    QString id = present(idValue) ? textForm(idValue) : QStringLiteral("#%1").arg(i);
    if (kept.contains(id)) id += QStringLiteral("#%1").arg(i);
    PairRow* row = pairRows_.take(id);
    if (row == nullptr) row = new PairRow(id, nullptr);
    row->render(l, pairs[i], reach);
    kept.insert(id, row);
    rows << row;
  }
  for (PairRow* gone : std::as_const(pairRows_)) dropRow(pairs_, gone);
  pairRows_ = kept;
  // The empty-list row is a row like the others to placeRows(), which moves it back under the page
  // once a pair exists.
  if (rows.isEmpty()) rows << pairsEmpty_;
  placeRows(pairs_, rows);
}

// Called by render() and by the reply in loadActivity(), so it reads only activity_ and needs no
// new request. Rows are matched by position, not by event: a new entry shifts the texts along the
// same widgets.
void MacOverviewPage::renderActivity(const L& l) {
  setHeader(activityGroup_, l.pick("Recent activity", "Последние события"));
  setRowText(activityEmpty_, l.pick("Nothing has happened yet", "Пока ничего не происходило"));
  const int shown = int(std::min<qsizetype>(activity_.size(), kActivityShown));
  const QColor accent = MacColors::of(this).accent;
  // The pool grows up to kActivityShown and does not shrink. When the list goes from three entries
  // to one, the other two rows leave the group in placeRows() but stay here for reuse.
  while (activityRows_.size() < shown) {
    auto* row = new MacRow;
    row->setObjectName(QStringLiteral("overview-activity-%1").arg(activityRows_.size()));
    row->setLeading(new MacGlyphView(MacGlyph::InfoCircleFill, mac::kRowGlyph));
    activityRows_ << row;
  }
  QList<QWidget*> rows;
  for (int i = 0; i < shown; ++i) {
    // An element that is not an object reads as an empty one and gives a row with the neutral sign
    // and no text.
    const QJsonObject entry = activity_[i].toObject();
    const QString kind = textOrEmpty(entry.value(QStringLiteral("kind")));
    MacRow* row = activityRows_[i];
    setGlyph(static_cast<MacGlyphView*>(row->leading()), activityIcon(kind),
             activityColor(kind, accent));
    setRowText(row, textOrEmpty(entry.value(QStringLiteral("text"))),
               shortDate(entry.value(QStringLiteral("at"))));
    rows << row;
  }
  if (rows.isEmpty()) rows << activityEmpty_;
  placeRows(activityGroup_, rows);
}

}  // namespace app

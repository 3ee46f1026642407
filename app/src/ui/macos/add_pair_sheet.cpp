/*
 * Lets the user pair a local folder with a server folder: choose the local one, pick a direction,
 * walk down the server's folders and create the pair. The choices live in local_, direction_ and
 * crumbs_, the current level in items_, loading_ and error_; changing them is followed by render,
 * which brings the widgets into line. Moving through the folders changes crumbs_ and calls _load,
 * whose reply fills items_ or error_. create sends the deepest crumb as the server folder and
 * closes the sheet on success.
 */
#include "ui/macos/add_pair_sheet.h"

#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QLayout>
#include <QPainter>
#include <QScrollArea>
#include <QStackedLayout>
#include <QVBoxLayout>

#include <algorithm>

#include "json_text.h"
#include "l10n/app_localizations.h"
#include "state.h"
#include "ui/macos/overview_text.h"
#include "ui/macos/widgets.h"
#include "ui/macos/widgets_flow.h"
#include "ui/macos/window_base.h"

namespace app {

namespace {

constexpr const char* kFolderPrompt = "Локальная папка для синхронизации";

// The gaps below the title, the server folders' header and the crumbs, and above the buttons; the
// local folder's badge; the box of the server folders (its corners, the border it keeps clear, the
// spinner, the error's margins); a crumb's chevron and the slot it stands in; the buttons' gap.
constexpr int kTitleBelow = 14;
constexpr int kServerHeaderBelow = 4;
constexpr int kCrumbsBelow = 6;
constexpr int kButtonsAbove = 16;
constexpr int kBadge = 24;
constexpr qreal kBoxRadius = 8;
constexpr QMargins kBoxInset{mac::kHairlineWidth, mac::kHairlineWidth, mac::kHairlineWidth,
                             mac::kHairlineWidth};
constexpr int kSpinner = 8;
constexpr QMargins kErrorMargins{14, 12, 14, 12};
constexpr int kCrumbChevron = 9;
constexpr int kCrumbChevronSlot = 12;
constexpr int kButtonGap = 8;

// The box of the server folders: a thin border with curved corners.
class FramedBox : public QWidget {
 public:
  explicit FramedBox(QWidget* parent) : QWidget(parent) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(MacColors::of(this).hairline(), 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), kBoxRadius, kBoxRadius);
  }
};

// Any value other than the two one-way directions, "both" included, gets the two-way text.
QString directionHint(const L& l, const QString& direction) {
  if (direction == QStringLiteral("upload_only"))
    return l.pick(
        "The computer is the source: changes go to the server, nothing is downloaded",
        "Компьютер — источник: изменения уходят на сервер, с сервера ничего не скачивается");
  if (direction == QStringLiteral("download_only"))
    return l.pick("The server is the source: a copy is downloaded, local edits are not uploaded",
                  "Сервер — источник: на компьютер скачивается копия, локальные правки на сервер "
                  "не уходят");
  return l.pick("Changes go both ways", "Изменения переносятся в обе стороны");
}

// One entry of a "list_remote" reply: a storage carries "root_id" and "title", a folder "id" and
// "name".
MacAddPairSheet::Item itemOf(const QJsonObject& entry) {
  // The storage's fields are tried first, and id and title are settled separately, so one function
  // serves the top level and the folders below it.
  const QJsonValue root = entry.value(QStringLiteral("root_id"));
  const QJsonValue title = entry.value(QStringLiteral("title"));
  return {textOrEmpty(present(root) ? root : entry.value(QStringLiteral("id"))),
          textOrEmpty(present(title) ? title : entry.value(QStringLiteral("name")))};
}

// render runs on every change of the application state, so a text is set just when it differs; an
// unchanged row is left untouched.
void setRowText(MacRow* row, const QString& title) {
  if (row->title() != title) row->setTitle(title);
}

void setButtonText(QAbstractButton* button, const QString& text) {
  if (button->text() != text) button->setText(text);
}

}  // namespace

void systemFolderChooser(QWidget* context, std::function<void(std::optional<QString> path)> done) {
  // Opened in the home folder: the process's working folder means nothing to the user.
  auto* dialog = new QFileDialog(context, QString::fromUtf8(kFolderPrompt), QDir::homePath());
  dialog->setObjectName(QStringLiteral("add-pair-folder-dialog"));
  dialog->setFileMode(QFileDialog::Directory);
  dialog->setOption(QFileDialog::ShowDirsOnly);
  // Nothing else holds the dialog, so closing it is what frees it.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  QObject::connect(dialog, &QFileDialog::fileSelected, dialog, [done](const QString& path) {
    // An empty selection is reported like a cancelled one, so a path passed on is never empty.
    done(path.isEmpty() ? std::nullopt : std::optional<QString>(path));
  });
  QObject::connect(dialog, &QFileDialog::rejected, dialog, [done] { done(std::nullopt); });
  // Returns at once without an event loop of its own; the answer arrives later through done.
  dialog->open();
}

MacAddPairSheet::MacAddPairSheet(AppState& state, LocalFolderChooser chooser, QWidget* parent)
    : QWidget(parent), state_(state), chooser_(std::move(chooser)) {
  // An empty chooser means the system's folder dialog; passing another one replaces the dialog
  // entirely.
  if (!chooser_) chooser_ = systemFolderChooser;
  setObjectName(QStringLiteral("add-pair-sheet"));
  setFixedHeight(kHeight);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(mac::kSheetMargins);
  column->setSpacing(0);

  title_ = new MacLabel({}, MacTextStyle::Title, this);
  column->addWidget(title_);
  column->addSpacing(kTitleBelow);

  group_ = new MacGroup({}, this);
  localRow_ = new MacRow;
  localRow_->setObjectName(QStringLiteral("add-pair-local"));
  localRow_->setLeading(new MacBadgeIcon(MacGlyph::Folder, QColor::fromRgba(kMacCyan), kBadge));
  choose_ = new MacButton({}, MacButtonKind::Secondary, MacButtonSize::Regular,
                          [this] { chooseLocal(); });
  choose_->setObjectName(QStringLiteral("add-pair-choose"));
  localRow_->setTrailing(choose_);
  group_->addRow(localRow_);
  directionRow_ = new MacRow;
  directionRow_->setObjectName(QStringLiteral("add-pair-direction-row"));
  directionPopup_ = new MacPopup;
  directionPopup_->setObjectName(QStringLiteral("add-pair-direction"));
  // The choice goes into direction_ first and render then reads it, which also changes the hint in
  // the row below.
  directionPopup_->setAction([this](const QVariant& value) {
    direction_ = value.toString();
    render();
  });
  directionRow_->setTrailing(directionPopup_);
  group_->addRow(directionRow_);
  hintRow_ = new MacRow;
  hintRow_->setObjectName(QStringLiteral("add-pair-hint"));
  hintRow_->setTitleStyle(MacTextStyle::Caption);
  group_->addRow(hintRow_);
  column->addWidget(group_);

  serverHeader_ = new MacLabel({}, MacTextStyle::Header, this);
  column->addWidget(serverHeader_);
  column->addSpacing(kServerHeaderBelow);
  crumbLine_ = new QWidget(this);
  crumbLine_->setObjectName(QStringLiteral("add-pair-crumbs"));
  new MacFlowLayout(crumbLine_);
  column->addWidget(crumbLine_);
  column->addSpacing(kCrumbsBelow);

  auto* frame = new FramedBox(this);
  frame->setObjectName(QStringLiteral("add-pair-box"));
  // The pages are added as spinner 0, error 1 and list 2. render selects them by these numbers, so
  // the order of the addWidget calls must not change.
  box_ = new QStackedLayout(frame);
  box_->setContentsMargins(kBoxInset);
  auto* spinnerPane = new QWidget(frame);
  auto* spinnerLayout = new QVBoxLayout(spinnerPane);
  auto* spinner = new MacSpinner(kSpinner, spinnerPane);
  spinner->setObjectName(QStringLiteral("add-pair-loading"));
  spinnerLayout->addWidget(spinner, 0, Qt::AlignCenter);
  box_->addWidget(spinnerPane);
  auto* errorPane = new QWidget(frame);
  auto* errorLayout = new QVBoxLayout(errorPane);
  errorLayout->setContentsMargins(kErrorMargins);
  errorText_ = new MacLabel({}, MacTextStyle::Body, errorPane);
  errorText_->setObjectName(QStringLiteral("add-pair-error"));
  errorText_->setColor(QColor::fromRgba(kErrorText));
  errorLayout->addWidget(errorText_);
  errorLayout->addStretch(1);
  box_->addWidget(errorPane);
  auto* scroll = newMacListScroll(frame);
  scroll->setObjectName(QStringLiteral("add-pair-list"));
  list_ = new QWidget;
  listLayout_ = new QVBoxLayout(list_);
  listLayout_->setContentsMargins(0, 0, 0, 0);
  listLayout_->setSpacing(0);
  // The stretch stays last and presses the rows to the top; renderItems inserts its rows in front
  // of it.
  listLayout_->addStretch(1);
  scroll->setWidget(list_);
  // The scroll area fills the widget it takes; the box behind shows through instead.
  list_->setAutoFillBackground(false);
  box_->addWidget(scroll);
  installMacScrollBar(scroll);
  // Takes all the height the fixed-height sheet has left, so a long folder list scrolls instead of
  // making the sheet grow.
  column->addWidget(frame, 1);
  column->addSpacing(kButtonsAbove);

  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(kButtonGap);
  buttons->addStretch(1);
  // The sheet around this widget is looked up at the moment of the press; without one the button
  // does nothing.
  cancel_ = new MacButton({}, MacButtonKind::Secondary, MacButtonSize::Large, [this] {
    if (MacSheet* sheet = MacSheet::of(this)) sheet->finish();
  });
  cancel_->setObjectName(QStringLiteral("add-pair-cancel"));
  create_ = new MacButton({}, MacButtonKind::Primary, MacButtonSize::Large, [this] { create(); });
  create_->setObjectName(QStringLiteral("add-pair-create"));
  buttons->addWidget(cancel_);
  buttons->addWidget(create_);
  column->addLayout(buttons);

  connect(&state_, &AppState::changed, this, &MacAddPairSheet::render);
  // Comes last because it calls render, which touches every widget built above and gives them
  // their first texts.
  _load(std::nullopt);
}

void MacAddPairSheet::chooseLocal() {
  // The answer may arrive after this widget has been destroyed, hence the guarded pointer. A
  // cancelled dialog keeps the folder chosen before.
  chooser_(this, [guard = QPointer<MacAddPairSheet>(this)](std::optional<QString> path) {
    if (!guard || !path) return;
    QString chosen = path->trimmed();
    // Takes off one trailing slash, so "/home/me/Docs/" is kept and shown as "/home/me/Docs".
    if (chosen.endsWith(QLatin1Char('/'))) chosen.chop(1);
    guard->local_ = chosen;
    guard->render();
  });
}

// Without a folder the request carries no folder_id and asks for the top level. The former items
// stay in memory meanwhile, behind the spinner.
void MacAddPairSheet::_load(const std::optional<QString>& folder) {
  loading_ = true;
  error_.reset();
  render();
  // Numbers the loads so that the latest one wins. If the user opens a folder as load 2 and goes
  // back as load 3, reply 2 is dropped even when it arrives last, and cannot fill the wrong level.
  const int load = ++loads_;
  Params params;
  if (folder) params << qMakePair(QStringLiteral("folder_id"), QJsonValue(*folder));
  state_.ipc().call(QStringLiteral("list_remote"), params, this, [this, load](const Reply& reply) {
    // The reply of a level the user has already left.
    if (load != loads_) return;
    if (reply) {
      items_.clear();
      // A reply without a list gives an empty level, not an error.
      for (const QJsonValue& entry : reply->value(QStringLiteral("value")).toArray())
        items_ << itemOf(entry.toObject());
    } else {
      error_ = reply.failure().text;
    }
    loading_ = false;
    render();
  });
}

// The path grows before the reply is there, so the crumbs name the level being loaded, and a
// failed load still leaves them as the way back.
void MacAddPairSheet::open(const Item& item) {
  crumbs_ << item;
  _load(item.id);
}

// A negative index is the first crumb, the top level. With the path A, B, C, index 1 keeps A and B
// and loads B; the last index loads the current level again.
void MacAddPairSheet::openCrumb(int index) {
  if (index < 0) {
    crumbs_.clear();
    _load(std::nullopt);
    return;
  }
  crumbs_ = crumbs_.mid(0, index + 1);
  _load(crumbs_.last().id);
}

void MacAddPairSheet::create() {
  // At the top level no folder has been entered yet, so there is no id to pair with. The button is
  // disabled under the same condition.
  if (!local_ || crumbs_.isEmpty()) return;
  QStringList titles;
  // The titles make the readable path: a storage "Work" with the folder "Docs" inside gives "Work
  // / Docs".
  for (const Item& crumb : std::as_const(crumbs_)) titles << crumb.title;
  state_.call(QStringLiteral("pair_add"),
              {{QStringLiteral("local_path"), *local_},
               {QStringLiteral("remote_root_id"), crumbs_.last().id},
               {QStringLiteral("remote_title"), titles.join(QStringLiteral(" / "))},
               {QStringLiteral("direction"), direction_}},
              this, [this](const Reply& reply) {
                // On failure the sheet stays open with all choices kept, so the user can try
                // again.
                if (!reply) {
                  macError(this, reply.failure());
                  return;
                }
                if (MacSheet* sheet = MacSheet::of(this)) sheet->finish();
              });
}

// Sets every text from the current language and state, and may run at any time after the
// constructor has built the widgets. Most setters are called just for a changed value.
void MacAddPairSheet::render() {
  const L& l = windowL(state_);
  if (title_->text() != l.pick(texts::kAddFolder)) title_->setText(l.pick(texts::kAddFolder));
  setRowText(localRow_,
             local_ ? *local_ : l.pick("Local folder not chosen", "Локальная папка не выбрана"));
  setButtonText(choose_, l.pick("Choose local folder", "Выбрать локальную папку"));
  setRowText(directionRow_, l.pick("Direction", "Направление"));
  const QList<MacPopupItem> directions{
      {QStringLiteral("both"), l.pick(texts::kBothWays)},
      {QStringLiteral("upload_only"), l.pick(texts::kUploadOnly)},
      {QStringLiteral("download_only"), l.pick(texts::kDownloadOnly)}};
  // The list of directions is fixed and its labels change with the language alone, so comparing
  // the first label is enough to tell whether it must be filled again.
  if (directionPopup_->items().isEmpty() ||
      directionPopup_->items().first().label != directions.first().label)
    directionPopup_->setItems(directions);
  // Follows the filling of the list, so that the value has its entry there.
  if (directionPopup_->value() != QVariant(direction_)) directionPopup_->setValue(direction_);
  setRowText(hintRow_, directionHint(l, direction_));
  if (serverHeader_->text() != l.pick(texts::kServerFolder))
    serverHeader_->setText(l.pick(texts::kServerFolder));
  renderCrumbs(l);

  // Loading goes before an error and an error before the list. The rows are brought up to date
  // just when their page is the one shown.
  if (loading_) {
    box_->setCurrentIndex(0);
  } else if (error_) {
    if (errorText_->text() != *error_) errorText_->setText(*error_);
    box_->setCurrentIndex(1);
  } else {
    renderItems();
    box_->setCurrentIndex(2);
  }
  setButtonText(cancel_, l.pick(texts::kCancel));
  setButtonText(create_, l.pick("Create pair", "Создать пару"));
  create_->setEnabled(local_.has_value() && !crumbs_.isEmpty());
}

void MacAddPairSheet::renderCrumbs(const L& l) {
  // On the first call both crumb lists are empty and therefore equal; the check for no widgets is
  // what makes the first link appear.
  if (crumbWidgets_.isEmpty() || shownCrumbs_ != crumbs_) {
    qDeleteAll(crumbWidgets_);
    crumbWidgets_.clear();
    QLayout* flow = crumbLine_->layout();
    auto* files = new MacLinkButton(
        {}, [this] { openCrumb(-1); }, crumbLine_);
    files->setObjectName(QStringLiteral("add-pair-crumb-files"));
    crumbWidgets_ << files;
    // The links hold plain indexes into crumbs_. They stay right because a changed path rebuilds
    // all the links. For the path A, B the widgets are the first link, chevron, A, chevron, B.
    for (int i = 0; i < crumbs_.size(); ++i) {
      auto* chevron =
          new MacGlyphView(MacGlyph::ChevronRight, kCrumbChevron, std::nullopt, crumbLine_);
      chevron->setColorRole([](const MacColors& colors) { return colors.tertiaryLabel(); });
      chevron->setFixedSize(kCrumbChevronSlot, files->sizeHint().height());
      auto* crumb = new MacLinkButton(
          crumbs_[i].title, [this, i] { openCrumb(i); }, crumbLine_);
      crumb->setObjectName(QStringLiteral("add-pair-crumb-%1").arg(i));
      crumbWidgets_ << chevron << crumb;
    }
    for (QWidget* widget : std::as_const(crumbWidgets_)) {
      flow->addWidget(widget);
      // A widget added to a parent that is already on screen stays hidden until it is shown
      // explicitly.
      widget->show();
    }
    shownCrumbs_ = crumbs_;
  }
  // Set outside the rebuild, since the language can change while the path does not. The cast
  // relies on the link to the top level being first in the list.
  setButtonText(static_cast<QAbstractButton*>(crumbWidgets_.first()), l.pick(texts::kFiles));
}

// Matches the rows to the items by id and reuses them, so a repeated render neither rebuilds the
// list nor moves rows that already stand right.
void MacAddPairSheet::renderItems() {
  QHash<QString, MacRow*> kept;
  QList<MacRow*> order;
  for (int i = 0; i < items_.size(); ++i) {
    QString key = items_[i].id;
    // A repeated id gets its position appended, so two entries with the id "7" at positions 0 and
    // 2 are kept as "7" and "7#2". Otherwise the second would push the first row out of the table.
    if (kept.contains(key)) key += QStringLiteral("#%1").arg(i);
    // Taken out of the old table, so what remains there afterwards are the rows without an item.
    MacRow* row = rows_.take(key);
    if (row == nullptr) {
      row = new MacRow;
      row->setObjectName(QStringLiteral("add-pair-item-") + key);
      row->setLeading(new MacKindIcon(FileKind::Folder, 18));
    }
    setRowText(row, items_[i].title);
    // Set anew on reused rows too, because the entry may have a new title, and open puts that
    // title into the crumbs. The item is copied, so the tap does not depend on items_.
    row->setOnTap([this, item = items_[i]] { open(item); });
    kept.insert(key, row);
    order << row;
  }
  // Before the rows are ordered: deleting a widget also removes it from its layout, so the
  // positions below count just the rows that stay.
  qDeleteAll(rows_);
  rows_ = kept;
  for (int i = 0; i < order.size(); ++i) {
    // The stretch has no widget and never matches, so new rows go in before it. Turning A, B, C
    // into C, A, B moves C to the front, after which A and B already match.
    if (listLayout_->itemAt(i) != nullptr && listLayout_->itemAt(i)->widget() == order[i]) continue;
    listLayout_->removeWidget(order[i]);
    listLayout_->insertWidget(i, order[i]);
    order[i]->show();
  }
}

}  // namespace app

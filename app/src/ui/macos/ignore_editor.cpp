/*
 * Edits the exclusion masks of one sync pair by sending the complete new list to the core and
 * showing the list that comes back. Adding and removing both go through _save(), which sets
 * saving_ and error_ around the call; masks_ changes only when a successful reply arrives.
 * render() then brings the widgets in line with these three fields, and it also runs on every
 * AppState change. To keep such redraws cheap it reuses the rows of masks that are still there.
 */
#include "ui/macos/ignore_editor.h"

#include <QHBoxLayout>
#include <QJsonArray>
#include <QScrollArea>
#include <QVBoxLayout>

#include "json_text.h"
#include "l10n/app_localizations.h"
#include "state.h"
#include "ui/macos/overview_text.h"
#include "ui/macos/widgets.h"
#include "ui/macos/window_base.h"

namespace app {

namespace {

// The sheet: its width and gap, the room above the input line and the list and the button, the
// gap beside the input, the error's size.
constexpr int kWidth = 520;
constexpr int kGap = 6;
constexpr int kInputAbove = 4;
constexpr int kInputGap = 8;
constexpr qreal kErrorTextSize = 12;
constexpr int kListAbove = 4;
constexpr int kButtonAbove = 8;

// What the sync engine always leaves alone; shown for information, never sent.
const char* const kBuiltIn[] = {".DS_Store",    "._*",       "~$*",         "*.tmp",   "*.part",
                                "*.crdownload", "Thumbs.db", "desktop.ini", ".~lock.*"};

// Keeps the order of the entries. A missing value or one that is not an array gives an empty list,
// because toArray() then returns an empty array.
QStringList textsOf(const QJsonValue& list) {
  QStringList out;
  for (const QJsonValue& entry : list.toArray()) out << textForm(entry);
  return out;
}

// Writes only a text that differs, so a render caused by an unrelated AppState change leaves the
// label alone.
void setLabelText(MacLabel* label, const QString& text) {
  if (label->text() != text) label->setText(text);
}

void setButtonText(QAbstractButton* button, const QString& text) {
  if (button->text() != text) button->setText(text);
}

}  // namespace

IgnoreEditor::IgnoreEditor(AppState& state, const QJsonObject& pair, IgnoreStyle, QWidget* parent)
    : QWidget(parent),
      state_(state),
      pair_(pair),
      masks_(textsOf(pair.value(QStringLiteral("ignore")))) {
  setObjectName(QStringLiteral("ignore-editor"));
  setFixedHeight(kHeight);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(mac::kSheetMargins);
  column->setSpacing(kGap);

  title_ = new MacLabel({}, MacTextStyle::Title, this);
  column->addWidget(title_);
  remoteTitle_ = new MacLabel({}, MacTextStyle::Caption, this);
  remoteTitle_->setObjectName(QStringLiteral("ignore-pair"));
  column->addWidget(remoteTitle_);
  explanation_ = new MacLabel({}, MacTextStyle::Body, this);
  column->addWidget(explanation_);
  column->addSpacing(kInputAbove);

  auto* inputLine = new QHBoxLayout;
  inputLine->setSpacing(kInputGap);
  input_ = new MacTextField({}, this);
  input_->setObjectName(QStringLiteral("ignore-input"));
  input_->setOnSubmit([this](const QString&) { _add(); });
  add_ = new MacButton({}, MacButtonKind::Primary, MacButtonSize::Regular, [this] { _add(); });
  add_->setObjectName(QStringLiteral("ignore-add"));
  inputLine->addWidget(input_, 1);
  inputLine->addWidget(add_);
  column->addLayout(inputLine);

  errorText_ = new MacLabel({}, MacTextStyle::Body, this);
  errorText_->setObjectName(QStringLiteral("ignore-error"));
  errorText_->setFont(MacText::font(kErrorTextSize));
  errorText_->setColor(QColor::fromRgba(kErrorText));
  column->addWidget(errorText_);
  column->addSpacing(kListAbove);

  auto* scroll = newMacListScroll(this);
  scroll->setObjectName(QStringLiteral("ignore-list"));
  auto* inner = new QWidget;
  auto* innerLayout = new QVBoxLayout(inner);
  innerLayout->setContentsMargins(0, 0, 0, 0);
  group_ = new MacGroup({}, inner);
  // Belongs to the editor and is never put into rows_, so the deletion at the end of render() does
  // not touch it and it can go in and out of the group.
  empty_ = new MacRow({}, this);
  empty_->hide();
  empty_->setObjectName(QStringLiteral("ignore-empty"));
  innerLayout->addWidget(group_);
  innerLayout->addStretch(1);
  scroll->setWidget(inner);
  // The scroll area fills the widget it takes; the box behind shows through instead.
  inner->setAutoFillBackground(false);
  installMacScrollBar(scroll);
  column->addWidget(scroll, 1);

  builtIn_ = new MacLabel({}, MacTextStyle::Caption, this);
  builtIn_->setObjectName(QStringLiteral("ignore-built-in"));
  column->addWidget(builtIn_);
  column->addSpacing(kButtonAbove);
  ok_ = new MacButton(QStringLiteral("OK"), MacButtonKind::Primary, MacButtonSize::Regular, [this] {
    if (MacSheet* sheet = MacSheet::of(this)) sheet->finish();
  });
  ok_->setObjectName(QStringLiteral("ignore-ok"));
  column->addWidget(ok_, 0, Qt::AlignRight);

  connect(&state_, &AppState::changed, this, &IgnoreEditor::render);
  // The widgets above are made with empty texts; this first call fills them and builds the rows.
  render();
}

void IgnoreEditor::_add() {
  const QString mask = input_->text().trimmed();
  // The comparison is exact and made after trimming: with "*.bak" in the list, " *.bak " is
  // dropped without a message, while "*.BAK" goes on to the core. A dropped mask stays in the
  // input.
  if (mask.isEmpty() || masks_.contains(mask)) return;
  _save(masks_ + QStringList{mask});
}

// Takes the whole list wanted, not a difference. masks_ is left as it was until the reply, so
// after a failure the old rows are still shown and the typed mask is still in the input, ready for
// another try.
void IgnoreEditor::_save(const QStringList& masks) {
  saving_ = true;
  error_.reset();
  // Shows the state just set before the request leaves: the add and remove buttons are disabled
  // and the previous error disappears.
  render();
  state_.call(QStringLiteral("pair_ignore_set"),
              {{QStringLiteral("id"), pair_.value(QStringLiteral("id"))},
               {QStringLiteral("patterns"), QJsonArray::fromStringList(masks)}},
              this, [this](const Reply& reply) {
                if (reply) {
                  // The list in the reply is taken even where it differs from the one sent.
                  masks_ = textsOf(reply->value(QStringLiteral("ignore")));
                  input_->setText({});
                } else {
                  error_ = reply.failure().text;
                }
                // Lowered after success and failure alike, and before the render, which would
                // otherwise leave the buttons disabled.
                saving_ = false;
                render();
              });
}

void IgnoreEditor::render() {
  const L& l = windowL(state_);
  setLabelText(title_, l.pick(texts::kExclusions));
  setLabelText(remoteTitle_, textOrEmpty(pair_.value(QStringLiteral("remote_title"))));
  setLabelText(explanation_,
               l.pick("Files and folders with these names are not synced. Files already on the "
                      "server are not deleted on either side.",
                      "Файлы и папки с такими именами не синхронизируются. Уже попавшие на сервер "
                      "не удаляются ни там, ни здесь."));
  const QString placeholder =
      l.pick("Mask, e.g. *.bak or node_modules", "Маска, например *.bak или node_modules");
  if (input_->placeholder() != placeholder) input_->setPlaceholder(placeholder);
  setButtonText(add_, l.pick(texts::kAdd));
  add_->setEnabled(!saving_);
  setLabelText(errorText_, error_.value_or(QString()));
  errorText_->setVisible(error_.has_value());

  QHash<QString, MacRow*> kept;
  QList<QWidget*> rows;
  for (int i = 0; i < masks_.size(); ++i) {
    QString key = masks_[i];
    // Keys must be unique, or one row would replace another in the hash. A repeated mask gets its
    // index: the masks "a", "b", "a" give the keys "a", "b" and "a#2".
    if (kept.contains(key)) key += QStringLiteral("#%1").arg(i);
    // Taking the row out of rows_ means that whatever remains there after the loop belongs to
    // masks no longer listed.
    MacRow* row = rows_.take(key);
    if (row == nullptr) {
      row = new MacRow(masks_[i]);
      row->setObjectName(QStringLiteral("ignore-") + key);
      auto* remove = new MacButton({}, MacButtonKind::Secondary, MacButtonSize::Small,
                                   [this, mask = masks_[i]] {
                                     // Starts from masks_ at the time of the press, not from the
                                     // list the row was made for. removeOne() drops one
                                     // occurrence, so of a repeated mask the others remain.
                                     QStringList left = masks_;
                                     left.removeOne(mask);
                                     _save(left);
                                   });
      remove->setObjectName(QStringLiteral("ignore-remove-") + key);
      row->setTrailing(remove);
    }
    // The cast relies on the trailing widget being the MacButton set when the row was made;
    // another kind of widget there would break it.
    auto* remove = static_cast<MacButton*>(row->trailing());
    setButtonText(remove, l.pick(texts::kRemove));
    remove->setEnabled(!saving_);
    kept.insert(key, row);
    rows << row;
  }
  if (rows.isEmpty()) rows << empty_;
  if (empty_->title() != l.pick(texts::kNoCustomExclusions))
    empty_->setTitle(l.pick(texts::kNoCustomExclusions));
  // Compares the row pointers in order, so a render that only changes texts or saving_ does not
  // take the group apart.
  if (group_->rows() != rows) {
    while (group_->rowCount() > 0) {
      QWidget* row = group_->takeRow(0);
      // A row taken out gets the editor as its parent and is hidden, so it is neither lost nor
      // visible while it waits to be added again or deleted.
      row->setParent(this);
      row->hide();
    }
    for (QWidget* row : std::as_const(rows)) {
      group_->addRow(row);
      row->show();
    }
  }
  // Must follow the regrouping, when the group no longer holds these rows. qDeleteAll() leaves the
  // dangling pointers in the hash; the assignment after it replaces them.
  qDeleteAll(rows_);
  rows_ = kept;

  QStringList builtIn;
  for (const char* mask : kBuiltIn) builtIn << QString::fromUtf8(mask);
  setLabelText(builtIn_, l.pick("Always skipped: ", "Всегда пропускаются: ") +
                             builtIn.join(QStringLiteral(", ")));
}

MacSheet* showMacIgnoreSheet(QWidget* place, AppState& state, const QJsonObject& pair,
                             std::function<void()> closed) {
  // The sheet's result is ignored, since each change was already sent when it was made.
  return showMacSheet(place, new IgnoreEditor(state, pair), kWidth,
                      [closed = std::move(closed)](const QVariant&) {
                        // closed is empty by default, and calling an empty std::function throws.
                        if (closed) closed();
                      });
}

}  // namespace app

/*
 * Lets the user walk the server's places and folders and settle on one as a destination.
 * pickFolder puts a FolderPickerSheet into a sheet; that widget owns a FolderPicker, which drives
 * a FilesListing of its own. Taps and the back button only steer the listing; its changed signal
 * comes back through the picker and makes render() redraw from the current crumbs, items and
 * error. Choosing stores the last crumb in chosen_ before the sheet is finished, and the closing
 * callback reads it from there.
 */
#include "files/folder_picker.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QScrollArea>
#include <QStackedLayout>
#include <QVBoxLayout>

#include <algorithm>

#include "json_text.h"
#include "state.h"
#include "ui/macos/widgets.h"
#include "ui/macos/window_base.h"

namespace app {

namespace {

// Around the sheet's column.
constexpr QMargins kMargins{20, 16, 20, 16};

// The bar: the gap beside the back button, between title and subtitle, and below the bar; the
// loading spinner; the error's margins; the gap below the list; the foot's room above and its gap;
// the size of the text that says why here is not a choice, in the desktop look.
constexpr int kBarGap = 10;
constexpr int kTitleGap = 2;
constexpr int kBarBelow = 14;
constexpr int kSpinner = 8;
constexpr QMargins kErrorMargins{24, 24, 24, 24};
constexpr int kListGap = 8;
constexpr QMargins kBottomMargins{0, 12, 0, 0};
constexpr int kBottomGap = 8;
constexpr int kBlockedTextSize = 14;
// A folder row's glyph.
constexpr int kRowGlyph = 18;

QString quoted(const L& l, const QString& name) {
  return l.pick("\"%1\"", "«%1»").arg(name);
}

// The values are the indexes of body_'s panes, so they must follow the order in which the
// constructor adds them: spinner, error, list.
enum Pane { kLoading, kError, kList };

// A row's tap rebuilds the rows; it runs once the row's own click has returned.
void later(QObject* context, std::function<void()> action) {
  // Queued, the call waits for the event loop and is dropped if the context is destroyed before it
  // runs.
  QMetaObject::invokeMethod(context, std::move(action), Qt::QueuedConnection);
}

}  // namespace

// The quoted name goes in as the argument of one arg() call, so a "%1" inside a file name stays as
// it is.
QString pickPageTitle(const L& l, PickPurpose purpose, const QString& name) {
  const QString n = quoted(l, name);
  switch (purpose) {
    case PickPurpose::Copy:
      return l.pick("Copy %1 to", "Куда скопировать %1").arg(n);
    case PickPurpose::Move:
      return l.pick("Move %1 to", "Куда переместить %1").arg(n);
    case PickPurpose::Upload:
      return l.pick("Where to upload %1", "Куда загрузить %1").arg(n);
    case PickPurpose::Shortcut:
      return l.pick("Where to create a shortcut to %1", "Где создать ярлык на %1").arg(n);
  }
  // Reached only by a value outside the enum. The switch has no default, so a compiler that checks
  // switches can name a purpose left out.
  return {};
}

QString pickConfirmLabel(const L& l, PickPurpose purpose) {
  switch (purpose) {
    case PickPurpose::Copy:
      return l.pick("Copy here", "Копировать сюда");
    case PickPurpose::Move:
      return l.pick("Move here", "Переместить сюда");
    case PickPurpose::Upload:
      return l.pick("Upload here", "Загрузить сюда");
    case PickPurpose::Shortcut:
      return l.pick("Create shortcut here", "Создать ярлык здесь");
  }
  return {};
}

QString pickRootTitle(const L& l, PickPurpose purpose) {
  switch (purpose) {
    case PickPurpose::Copy:
      return l.pick(texts::kCopyToFolder);
    case PickPurpose::Move:
      return l.pick(texts::kMoveToFolder);
    case PickPurpose::Upload:
      return l.pick("Upload to Skerry", "Загрузить в Skerry");
    case PickPurpose::Shortcut:
      return l.pick(texts::kCreateShortcut);
  }
  return {};
}

QString pickBlockText(const L& l, PickBlock block) {
  switch (block) {
    case PickBlock::None:
      return {};
    case PickBlock::CannotAdd:
      return l.pick("You cannot add to this folder: set by the owner or administrator",
                    "В эту папку нельзя добавлять: так решил владелец или администратор");
    case PickBlock::AlreadyHere:
      return l.pick("The item is already in this folder", "Объект уже лежит в этой папке");
  }
  return {};
}

FolderPicker::FolderPicker(AppState& app, Node start, PickPurpose purpose, QSet<QString> exclude,
                           FilesListing::Options options, QObject* parent)
    : QObject(parent),
      browser_(new FilesListing(app, std::move(options), this)),
      start_(std::move(start)),
      purpose_(purpose),
      exclude_(std::move(exclude)) {
  // Signal to signal: the sheet connects to the picker alone and still hears of each change of the
  // listing.
  connect(browser_, &FilesListing::changed, this, &FolderPicker::changed);
}

// The listing is a child and is deleted only after this body, in QObject's destructor. Disposing
// of it first keeps it from signalling a picker that is half gone; the pointer is null if the
// listing was deleted earlier.
FolderPicker::~FolderPicker() {
  if (browser_) browser_->dispose();
}

// Kept apart from the constructor because loadRoot() signals at once, and the owner has to be
// connected by then.
void FolderPicker::begin() {
  browser_->loadRoot();
}

// The mode alone is not enough, since it reads Folder at the root too, where there is no crumb to
// choose.
bool FolderPicker::folderOpen() const {
  return browser_->canGoUp() && browser_->mode() == CrumbMode::Folder;
}

// Built anew from the listing on each call and leaves the listing untouched; while nothing has
// loaded the result is empty.
QList<Node> FolderPicker::folders() const {
  QList<Node> out;
  // For a selection this is empty and matches no folder that has an id, so the selected folders
  // are kept out by exclude_ alone.
  const QString startId = textOrEmpty(start_.value(QStringLiteral("id")));
  for (const Node& node : browser_->items().value_or(QList<Node>())) {
    if (!isFolderNode(node)) continue;
    // Any "shortcut" value at all, a map or not, leaves the entry out; null is no value.
    const QJsonValue shortcut = node.value(QStringLiteral("shortcut"));
    if (!shortcut.isUndefined() && !shortcut.isNull()) continue;
    // External entries carry ids made up in the listing ("ext:" and more), not folder ids of the
    // server.
    if (isExternal(node)) continue;
    const QString id = textOrEmpty(node.value(QStringLiteral("id")));
    if (id == startId || exclude_.contains(id)) continue;
    out << node;
  }
  // Names that differ only in case compare equal, and the stable sort leaves those in the
  // listing's order.
  std::stable_sort(out.begin(), out.end(), [](const Node& a, const Node& b) {
    return textOrEmpty(a.value(QStringLiteral("name"))).toLower() <
           textOrEmpty(b.value(QStringLiteral("name"))).toLower();
  });
  return out;
}

QList<Place> FolderPicker::places() const {
  QList<Place> out;
  for (const Place& place : browser_->places()) {
    const bool offered = place.kind == PlaceKind::Personal || place.kind == PlaceKind::Shared ||
                         place.kind == PlaceKind::Teams;
    if (offered && place.ready()) out << place;
  }
  return out;
}

// None also comes back when no folder is open, so it does not mean by itself that something can be
// chosen; choice() tests folderOpen() as well. The order of the checks decides which reason is
// shown when both apply: missing rights come first.
PickBlock FolderPicker::blocked() const {
  if (!folderOpen()) return PickBlock::None;
  if (!browser_->canCreate()) return PickBlock::CannotAdd;
  // Only a move is stopped by the folder the node already lies in. With "parent_id" "7" and the
  // last crumb's id "7" a move gives AlreadyHere, while a copy, an upload or a shortcut gives
  // None.
  if (purpose_ == PickPurpose::Move &&
      browser_->crumbs().last().id == textOrEmpty(start_.value(QStringLiteral("parent_id"))))
    return PickBlock::AlreadyHere;
  return PickBlock::None;
}

// An open folder guarantees at least one crumb, which last() needs.
std::optional<Crumb> FolderPicker::choice() const {
  if (!folderOpen() || blocked() != PickBlock::None) return std::nullopt;
  return browser_->crumbs().last();
}

// Builds the frame once with empty texts. The labels, the panes and the buttons stay for the life
// of the sheet; render() fills them and replaces only the rows.
FolderPickerSheet::FolderPickerSheet(AppState& app, Node start, PickPurpose purpose, bool macStyle,
                                     QSet<QString> exclude, FilesListing::Options options,
                                     QWidget* parent)
    : QWidget(parent),
      app_(app),
      macStyle_(macStyle),
      picker_(new FolderPicker(app, std::move(start), purpose, std::move(exclude),
                               std::move(options), this)) {
  setObjectName(QStringLiteral("pick-sheet"));
  setFixedSize(kWidth, kHeight);
  // Lets the sheet itself hold the focus that pickFolder gives it; without that keyPressEvent()
  // would not see Escape.
  setFocusPolicy(Qt::StrongFocus);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(kMargins);
  column->setSpacing(0);

  auto* bar = new QHBoxLayout;
  bar->setSpacing(kBarGap);
  backButton_ =
      new MacButton({}, MacButtonKind::Secondary, MacButtonSize::Regular, [this] { back(); });
  backButton_->setObjectName(QStringLiteral("pick-back"));
  bar->addWidget(backButton_, 0, Qt::AlignVCenter);
  auto* titles = new QVBoxLayout;
  titles->setSpacing(kTitleGap);
  title_ = new MacLabel({}, MacTextStyle::Emphasized, this);
  title_->setObjectName(QStringLiteral("pick-title"));
  title_->setMaxLines(1);
  titles->addWidget(title_);
  subtitle_ = new MacLabel({}, MacTextStyle::Caption, this);
  subtitle_->setObjectName(QStringLiteral("pick-subtitle"));
  subtitle_->setMaxLines(1);
  subtitle_->setColorRole([](const MacColors& c) { return c.secondaryLabel(); });
  titles->addWidget(subtitle_);
  bar->addLayout(titles, 1);
  bar->setAlignment(titles, Qt::AlignVCenter);
  column->addLayout(bar);
  column->addSpacing(kBarBelow);

  body_ = new QStackedLayout;
  auto* loadingPane = new QWidget(this);
  auto* loadingLayout = new QVBoxLayout(loadingPane);
  auto* spinner = new MacSpinner(kSpinner, loadingPane);
  spinner->setObjectName(QStringLiteral("pick-loading"));
  loadingLayout->addWidget(spinner, 0, Qt::AlignCenter);
  body_->addWidget(loadingPane);
  auto* errorPane = new QWidget(this);
  auto* errorLayout = new QVBoxLayout(errorPane);
  errorLayout->setContentsMargins(kErrorMargins);
  error_ = new MacLabel({}, MacTextStyle::Body, errorPane);
  error_->setObjectName(QStringLiteral("pick-error"));
  error_->setAlignment(Qt::AlignCenter);
  errorLayout->addWidget(error_, 0, Qt::AlignCenter);
  body_->addWidget(errorPane);
  auto* scroll = newMacListScroll(this);
  scroll->setObjectName(QStringLiteral("pick-list"));
  auto* list = new QWidget;
  list->setAutoFillBackground(false);
  auto* listLayout = new QVBoxLayout(list);
  listLayout->setContentsMargins(0, 0, 0, 0);
  listLayout->setSpacing(kListGap);
  group_ = new MacGroup({}, list);
  group_->setObjectName(QStringLiteral("pick-group"));
  listLayout->addWidget(group_);
  empty_ = new MacLabel({}, MacTextStyle::Body, list);
  empty_->setObjectName(QStringLiteral("pick-empty"));
  empty_->setAlignment(Qt::AlignCenter);
  empty_->setColorRole([](const MacColors& c) { return c.secondaryLabel(); });
  listLayout->addWidget(empty_);
  listLayout->addStretch(1);
  scroll->setWidget(list);
  // The sheet paints its fill; the scroll area and its list stay clear.
  list->setAutoFillBackground(false);
  scroll->viewport()->setAutoFillBackground(false);
  installMacScrollBar(scroll);
  body_->addWidget(scroll);
  column->addLayout(body_, 1);

  bottom_ = new QWidget(this);
  auto* bottomLayout = new QVBoxLayout(bottom_);
  bottomLayout->setContentsMargins(kBottomMargins);
  bottomLayout->setSpacing(kBottomGap);
  blockedText_ = new MacLabel({}, MacTextStyle::Body, bottom_);
  blockedText_->setObjectName(QStringLiteral("pick-blocked"));
  blockedText_->setAlignment(Qt::AlignCenter);
  blockedText_->setColorRole([](const MacColors& c) { return c.secondaryLabel(); });
  bottomLayout->addWidget(blockedText_);
  here_ = new MacButton({}, MacButtonKind::Primary, MacButtonSize::Large, [this] { choose(); });
  here_->setObjectName(QStringLiteral("pick-here"));
  bottomLayout->addWidget(here_, 0, Qt::AlignRight);
  column->addWidget(bottom_);

  // The order matters: render() first draws the waiting state, and the connection must stand
  // before begin(), whose load signals right away and again when the places have come.
  connect(picker_, &FolderPicker::changed, this, &FolderPickerSheet::render);
  render();
  picker_->begin();
}

// Below the root this only steers the listing, and the redraw follows from its signal. At the root
// the sheet closes with chosen_ still empty, so the caller gets no crumb.
void FolderPickerSheet::back() {
  if (picker_->browser().atRoot()) {
    close();
    return;
  }
  picker_->browser().up();
}

// The choice is read from the picker at the moment of the click, and without one the sheet stays
// open. It is stored before close() because the closing callback reads chosen_.
void FolderPickerSheet::choose() {
  chosen_ = picker_->choice();
  if (!chosen_) return;
  close();
}

void FolderPickerSheet::close() {
  if (MacSheet* sheet = MacSheet::of(this)) sheet->finish();
}

// Escape does what the back button does, so it closes the sheet only at the root. The event stays
// accepted and does not travel on to the parent widgets; other keys take the usual way.
void FolderPickerSheet::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    back();
    return;
  }
  QWidget::keyPressEvent(event);
}

// Derives everything it shows from the picker's state and remembers nothing between calls, so it
// may run after any signal, in any order.
void FolderPickerSheet::render() {
  const L& l = windowL(app_);
  FilesListing& browser = picker_->browser();
  const QList<Crumb>& crumbs = browser.crumbs();
  const QString pageTitle = pickPageTitle(
      l, picker_->purpose(), textOrEmpty(picker_->start().value(QStringLiteral("name"))));
  const QString browse = l.pick("Browse", "Обзор");

  // Cancel at the root, Back below it.
  QString backLabel = l.pick(texts::kCancel);
  // In the Mac style the button names the level it leads to: with the crumbs "My drive" and
  // "Reports" it reads "My drive", with "My drive" alone it reads "Browse". The plain style reads
  // Back in both cases.
  if (!crumbs.isEmpty())
    backLabel = macStyle_ && crumbs.size() >= 2 ? crumbs[crumbs.size() - 2].title
                : macStyle_                     ? browse
                                                : l.pick(texts::kBack);
  if (backButton_->text() != backLabel) backButton_->setText(backLabel);
  backButton_->setGlyph(crumbs.isEmpty() ? MacGlyph::None : MacGlyph::ChevronLeft);
  // The Mac style puts the open folder's name in the title and drops the subtitle. The plain style
  // keeps the purpose in the title and tells the position in the subtitle.
  if (macStyle_) {
    title_->setText(crumbs.isEmpty() ? pickRootTitle(l, picker_->purpose()) : browser.title());
    subtitle_->setVisible(false);
  } else {
    title_->setText(pageTitle);
    subtitle_->setText(crumbs.isEmpty() ? browse : browser.title());
    subtitle_->setVisible(true);
  }

  // The error is tested first because it can stand beside items: a failed reload leaves the cached
  // rows in the listing, and the message has to win over them. No error and no items means the
  // answer is still awaited.
  if (browser.error()) {
    error_->setText(*browser.error());
    body_->setCurrentIndex(kError);
  } else if (!browser.items()) {
    body_->setCurrentIndex(kLoading);
  } else {
    body_->setCurrentIndex(kList);
    group_->clearRows();
    if (!crumbs.isEmpty()) {
      group_->setHeader({});
      const QList<Node> folders = picker_->folders();
      for (const Node& folder : folders) {
        auto* row = new MacRow(textOrEmpty(folder.value(QStringLiteral("name"))));
        row->setObjectName(QStringLiteral("pick-") +
                           textOrEmpty(folder.value(QStringLiteral("id"))));
        row->titleLabel()->setMaxLines(macStyle_ ? 3 : 2);
        row->setLeading(new MacGlyphView(MacGlyph::Folder, kRowGlyph, QColor::fromRgba(kMacCyan)));
        // Both closures hold their own copy of the folder, since the local list is gone by the
        // time of a tap and the row itself may be gone when the queued call runs.
        row->setOnTap([this, folder] {
          later(this, [this, folder] { picker_->browser().openFolder(folder); });
        });
        group_->addRow(row);
      }
      // The group and the empty text take turns: exactly one of them is visible under an open
      // crumb.
      group_->setVisible(!folders.isEmpty());
      empty_->setText(l.pick("No subfolders", "Вложенных папок нет"));
      empty_->setVisible(folders.isEmpty());
    } else {
      // In the Mac-styled rendering the places are one section under the page's title.
      group_->setHeader(macStyle_ ? pageTitle : QString());
      if (macStyle_) group_->headerLabel()->setMaxLines(3);
      for (const Place& place : picker_->places()) {
        // The label shown is also handed to openPlace() and becomes the crumb's title, so the
        // heading and the back button repeat the words that were tapped.
        const QString label = placeLabel(l, place);
        auto* row = new MacRow(label);
        row->setObjectName(QStringLiteral("pick-place-") + placeKindName(place.kind));
        row->setLeading(new MacGlyphView(MacGlyph::Folder, kRowGlyph, QColor::fromRgba(kMacCyan)));
        row->setOnTap([this, place, label] {
          later(this, [this, place, label] { picker_->browser().openPlace(place, label); });
        });
        group_->addRow(row);
      }
      group_->setVisible(true);
      empty_->setVisible(false);
    }
  }

  // The foot is hidden away from folders. There blocked() gives None and the button below ends up
  // enabled, but it cannot be seen; choice() would refuse as well.
  bottom_->setVisible(picker_->folderOpen());
  const PickBlock block = picker_->blocked();
  blockedText_->setText(pickBlockText(l, block));
  blockedText_->setVisible(block != PickBlock::None);
  if (macStyle_) {
    QFont font = blockedText_->font();
    font.setPixelSize(kBlockedTextSize);
    blockedText_->setFont(font);
  }
  here_->setText(pickConfirmLabel(l, picker_->purpose()));
  here_->setEnabled(block == PickBlock::None);
}

void pickFolder(QWidget* place, AppState& app, const Node& start, PickPurpose purpose,
                bool macStyle, const QSet<QString>& exclude,
                std::function<void(std::optional<Crumb>)> done, FilesListing::Options options) {
  auto* content = new FolderPickerSheet(app, start, purpose, macStyle, exclude, std::move(options));
  // Turns null if the content is deleted before the sheet's callback runs; the caller then gets no
  // crumb, the same as after a cancel.
  QPointer<FolderPickerSheet> guard(content);
  showMacSheet(place, content, FolderPickerSheet::kWidth, [guard, done](const QVariant&) {
    if (done) done(guard ? guard->chosen() : std::nullopt);
  });
  // Comes after the sheet is shown, so that the keys go to the content and Escape steps back
  // through the folders.
  content->setFocus(Qt::OtherFocusReason);
}

}  // namespace app

/*
 * Draws the files page and turns its clicks, keys and menus into calls on the browser, the search
 * and the action guard. A change in the browser or the search runs listingChanged(), which copies
 * the current listing into shown_, hands its ids to the selection and its items to the table, and
 * ends in render(). Indexes coming from the table and the selection point into shown_, so these
 * three must be updated together. The builders make the widgets mostly without text; render()
 * fills in texts, visibility and enabled states, and so also serves a language change. The widgets
 * must all exist before the models are connected, since a signal may redraw any of them.
 */
#include "ui/macos/files/files_page.h"

#include <QFileDialog>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <limits>

#include "clock.h"
#include "files/action_guard.h"
#include "files/search.h"
#include "json_text.h"
#include "l10n/app_localizations.h"
#include "state.h"
#include "ui/macos/files/files_dialogs.h"
#include "ui/macos/files/files_table.h"
#include "ui/macos/files/files_text.h"
#include "ui/macos/widgets.h"
#include "ui/macos/window_base.h"

namespace app {

namespace {

constexpr int kColumnWidth = 1100;
constexpr int kSearchWidth = 220;
// Between the heading, the toolbar and the list.
constexpr int kColumnGap = 10;
// The spinner in the toolbar while a folder loads.
constexpr int kToolbarSpinner = 7;
// How long a text from say() stands in for the item count: 4000 ms, that is 4 seconds.
constexpr qint64 kStatusMs = 4000;

const QString kName = QStringLiteral("name");

// The switch has no default, so a compiler that warns on unhandled enumerators can point out a new
// kind; the folder after it covers a value outside the enumerators.
MacGlyph placeGlyph(PlaceKind kind) {
  switch (kind) {
    case PlaceKind::Personal:
      return MacGlyph::Cloud;
    case PlaceKind::Shared:
      return MacGlyph::People;
    case PlaceKind::Teams:
      return MacGlyph::People;
    case PlaceKind::Outgoing:
      return MacGlyph::ArrowTurnRight;
    case PlaceKind::Counterparties:
      return MacGlyph::Building;
    case PlaceKind::Links:
      return MacGlyph::Link;
    case PlaceKind::Recent:
      return MacGlyph::Clock;
    case PlaceKind::Favorites:
      return MacGlyph::Star;
    case PlaceKind::Shortcuts:
      return MacGlyph::ArrowTurnUpRight;
    case PlaceKind::Trash:
      return MacGlyph::Trash;
    case PlaceKind::External:
      return MacGlyph::Trays;
  }
  return MacGlyph::Folder;
}

// Translates the browser's sort for the table's header. browserSort() is the way back, so a new
// column has to be added to both or a click on it would come back as the name sort.
MacFilesTable::Sort tableSort(FilesSort sort) {
  switch (sort) {
    case FilesSort::Name:
      return MacFilesTable::Sort::Name;
    case FilesSort::Date:
      return MacFilesTable::Sort::Date;
    case FilesSort::Size:
      return MacFilesTable::Sort::Size;
  }
  return MacFilesTable::Sort::Name;
}

FilesSort browserSort(MacFilesTable::Sort sort) {
  switch (sort) {
    case MacFilesTable::Sort::Name:
      return FilesSort::Name;
    case MacFilesTable::Sort::Date:
      return FilesSort::Date;
    case MacFilesTable::Sort::Size:
      return FilesSort::Size;
  }
  return FilesSort::Name;
}

// render() runs on many model changes while most texts stay the same, so a text that is already
// there is not set again.
void setText(MacLabel* label, const QString& text) {
  if (label->text() != text) label->setText(text);
}

void setText(QAbstractButton* button, const QString& text) {
  if (button->text() != text) button->setText(text);
}

// A row of widgets without margins.
QHBoxLayout* rowLayout(QWidget* row, int spacing = 8) {
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(spacing);
  return layout;
}

// The toolbar: the buttons from the left, wrapping onto further lines where the width ends, and
// the trailing controls (the view switch and the search field) at the right of the last line.
class ToolbarFlow : public QWidget {
 public:
  static constexpr int kGap = 8;

  // Height for width makes the column's layout ask heightForWidth(), so the toolbar gets a taller
  // row when its buttons wrap.
  explicit ToolbarFlow(QWidget* parent) : QWidget(parent) {
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
  }
  // Widgets are placed in the order they are added, and the toolbar becomes their parent, so the
  // given positions are in its own coordinates.
  void addLeading(QWidget* widget) {
    widget->setParent(this);
    leading_ << widget;
  }
  void addTrailing(QWidget* widget) {
    widget->setParent(this);
    trailing_ << widget;
  }
  // To be called after a tool is shown, hidden or given another text. updateGeometry() makes the
  // parent layout ask for the height again, but if the size stays the same no resize event comes,
  // so the widgets are placed here as well.
  void relayout() {
    updateGeometry();
    lay(width(), true);
  }

  bool hasHeightForWidth() const override { return true; }
  // With apply false lay() measures and moves nothing, so the cast away from const changes no
  // widget.
  int heightForWidth(int width) const override {
    return const_cast<ToolbarFlow*>(this)->lay(width, false);
  }
  // The width at which everything stands on one line. A gap is counted after each widget, the last
  // included, so the sum is one gap more than lay() needs.
  QSize sizeHint() const override {
    int width = 0;
    for (QWidget* widget : shown(leading_) + shown(trailing_))
      width += widget->sizeHint().width() + kGap;
    return {width, heightForWidth(width)};
  }
  // The narrowest width is that of the widest single tool, and the height is what the wrapped
  // lines take at that width.
  QSize minimumSizeHint() const override {
    int width = 0;
    for (QWidget* widget : shown(leading_) + shown(trailing_))
      width = std::max(width, widget->sizeHint().width());
    return {width, heightForWidth(width)};
  }

 protected:
  void resizeEvent(QResizeEvent*) override { lay(width(), true); }

 private:
  // isHidden() tells whether the widget itself was hidden. isVisible() would be false for all of
  // them while the page is off screen, and the toolbar would then measure as empty.
  static QList<QWidget*> shown(const QList<QWidget*>& widgets) {
    QList<QWidget*> out;
    for (QWidget* widget : widgets)
      if (!widget->isHidden()) out << widget;
    return out;
  }
  // Places the widgets (when apply) and gives the height they take at the width.
  int lay(int width, bool apply) {
    // The part of a widget above its box: a button with a badge has the badge's room there,
    // and it is its box that lines up with the other controls.
    const auto room = [](QWidget* widget) {
      return qobject_cast<MacIconButton*>(widget) ? mac::kBadgeOverlap : 0;
    };
    // Lines up boxes by their middles. Say a badge button has a hint height of 32 with 4 of badge
    // room, and a plain button has 24. The boxes are 28 and 24, middle is max(4 + 14, 12) = 18,
    // below is max(14, 12) = 14, and the line is 32 high. The plain button's top then lies at 18 -
    // 12 = 6 and the badge button's at 18 - 14 - 4 = 0, which puts both middles at 18.
    struct Line {
      QList<QPair<QWidget*, int>> at;
      int height = 0;
      int middle = 0;  // where the boxes' middles lie
      int below = 0;   // the most any box reaches below its middle
      void add(QWidget* widget, int x, int above) {
        at << qMakePair(widget, x);
        const int box = widget->sizeHint().height() - above;
        middle = std::max(middle, above + box / 2);
        // The lower half takes the odd pixel: a box of 25 has 12 above its middle and 13 below, so
        // no height is lost to the division.
        below = std::max(below, box - box / 2);
        height = middle + below;
      }
    };
    // One line exists from the start, so lines.last() is valid even when no leading tool is shown.
    QList<Line> lines{Line()};
    int x = 0;
    for (QWidget* widget : shown(leading_)) {
      const QSize size = widget->sizeHint();
      // At a width of 300, three buttons of 120 start at 0, at 128 and, as 256 + 120 is too much,
      // at 0 of the next line. The check on x keeps a tool wider than the whole toolbar on the
      // line it starts, instead of leaving an empty line above it.
      if (x > 0 && x + size.width() > width) {
        lines << Line();
        x = 0;
      }
      lines.last().add(widget, x, room(widget));
      x += size.width() + kGap;
    }
    int trailing = 0;
    for (QWidget* widget : shown(trailing_)) trailing += widget->sizeHint().width() + kGap;
    // Takes off the gap counted after the last control; with none shown the sum is 0 and the bound
    // keeps it from becoming -8.
    trailing = std::max(0, trailing - kGap);
    // The trailing controls move to a new line as one group and are never split between lines.
    if (x > 0 && x + trailing > width) lines << Line();
    // The left end of the right-aligned group. When the group is wider than the toolbar it starts
    // at 0, so its first control stays reachable.
    int tx = std::max(0, width - trailing);
    for (QWidget* widget : shown(trailing_)) {
      const QSize size = widget->sizeHint();
      lines.last().add(widget, tx, room(widget));
      tx += size.width() + kGap;
    }
    int y = 0;
    for (const Line& line : lines) {
      if (apply)
        for (const auto& [widget, left] : line.at) {
          const QSize size = widget->sizeHint();
          const int above = room(widget);
          const int box = size.height() - above;
          // The middle of the box goes to the line's middle, then the top moves up by the badge's
          // room, because the geometry covers the badge as well as the box.
          widget->setGeometry(left, y + line.middle - box / 2 - above, size.width(), size.height());
        }
      y += line.height + kGap;
    }
    // Each line added a gap below itself and the last one is taken off: two lines of 32 give 32 +
    // 8 + 32 = 72. A toolbar with nothing shown gives 0.
    return std::max(0, y - kGap);
  }

  QList<QWidget*> leading_;
  QList<QWidget*> trailing_;
};

}  // namespace

// The browser is built from options_.browser and not from the parameter, which has been moved from
// by then. The search works on the browser, so the browser has to come first.
MacFilesPage::MacFilesPage(AppState& state, Options options, QWidget* parent)
    : QWidget(parent),
      state_(state),
      options_(std::move(options)),
      browser_(std::make_unique<FilesBrowser>(state, options_.browser)),
      search_(std::make_unique<FilesSearch>(*browser_)),
      guard_(new ActionGuard(this)) {
  setObjectName(QStringLiteral("mac-files-page"));
  column_ = new QWidget(this);
  auto* layout = new QVBoxLayout(column_);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(kColumnGap);
  buildHeading(layout);
  buildToolbar(layout);
  buildScopeRow(layout);
  buildBulkBar(layout);
  buildErrorGroup(layout);
  buildPlaces(layout);
  buildTable(layout);
  buildSearchFooter(layout);
  // Takes the spare height while neither the places nor the table is shown, so that the error or
  // waiting row stays at the top.
  layout->addStretch(0);
  // Connected after all the builders, because the handlers touch every part of the page. The first
  // listingChanged() gives the widgets their texts and states before loadRoot() asks for the
  // places.
  connectModels();
  listingChanged();
  browser_->loadRoot();
}

// The title and the trail of crumbs below it.
void MacFilesPage::buildHeading(QVBoxLayout* layout) {
  title_ = new MacLabel({}, MacTextStyle::Title, column_);
  title_->setObjectName(QStringLiteral("mac-files-title"));
  title_->setMaxLines(1);
  layout->addWidget(title_);
  path_ = new MacLabel({}, MacTextStyle::Caption, column_);
  path_->setObjectName(QStringLiteral("mac-files-path"));
  path_->setMaxLines(1);
  layout->addWidget(path_);
}

// The buttons of the open folder, the view switch, the bell and the search field.
void MacFilesPage::buildToolbar(QVBoxLayout* layout) {
  auto* toolbar = new ToolbarFlow(column_);
  // The toolbar's class is local to this file, so render() casts toolbar_ back to call relayout();
  // nothing but a ToolbarFlow may be stored here.
  toolbar_ = toolbar;
  up_ = new MacButton({}, MacButtonKind::Secondary, MacButtonSize::Regular, [this] { goUp(); });
  up_->setObjectName(QStringLiteral("mac-files-up"));
  up_->setGlyph(MacGlyph::ChevronLeft);
  upload_ =
      new MacButton({}, MacButtonKind::Secondary, MacButtonSize::Regular, [this] { upload(); });
  upload_->setObjectName(QStringLiteral("mac-files-upload"));
  upload_->setGlyph(MacGlyph::ArrowUp);
  mkdir_ =
      new MacButton({}, MacButtonKind::Secondary, MacButtonSize::Regular, [this] { newFolder(); });
  mkdir_->setObjectName(QStringLiteral("mac-files-mkdir"));
  mkdir_->setGlyph(MacGlyph::Plus);
  emptyTrash_ =
      new MacButton({}, MacButtonKind::Secondary, MacButtonSize::Regular, [this] { emptyTrash(); });
  emptyTrash_->setObjectName(QStringLiteral("trash-empty"));
  emptyTrash_->setGlyph(MacGlyph::Trash);
  refresh_ =
      new MacButton({}, MacButtonKind::Secondary, MacButtonSize::Regular, [this] { refresh(); });
  refresh_->setObjectName(QStringLiteral("mac-files-refresh"));
  refresh_->setGlyph(MacGlyph::ArrowsCircle);
  spinner_ = new MacSpinner(kToolbarSpinner, toolbar);
  spinner_->setObjectName(QStringLiteral("mac-files-spinner"));
  view_ = new MacSegmented(toolbar);
  view_->setObjectName(QStringLiteral("mac-view"));
  // iconsView is static in FilesBrowser and so shared by all pages. The listing is passed on again
  // here because the table's mode is set in listingChanged(), not in render().
  view_->setAction([this](const QString& value) {
    FilesBrowser::iconsView = value == QStringLiteral("icons");
    listingChanged();
  });
  bell_ = new MacIconButton(
      MacGlyph::BellOutline, {}, [this] { notifications(); }, toolbar);
  bell_->setObjectName(QStringLiteral("notifications-bell"));
  searchField_ = new MacTextField({}, toolbar);
  searchField_->setObjectName(QStringLiteral("mac-search"));
  searchField_->setGlyph(MacGlyph::Magnifier);
  searchField_->setClearButton(true);
  searchField_->setFieldWidth(kSearchWidth);
  searchField_->setOnChanged([this](const QString& text) { search_->setText(text); });
  // The order in this list is the order on screen, and hidden tools leave no gap.
  for (QWidget* tool :
       std::initializer_list<QWidget*>{up_, upload_, mkdir_, emptyTrash_, refresh_, spinner_})
    toolbar->addLeading(tool);
  toolbar->addTrailing(view_);
  toolbar->addTrailing(bell_);
  toolbar->addTrailing(searchField_);
  layout->addWidget(toolbar);
}

// Where a search looks: the whole drive or the open folder.
void MacFilesPage::buildScopeRow(QVBoxLayout* layout) {
  scopeRow_ = new QWidget(column_);
  QHBoxLayout* scope = rowLayout(scopeRow_);
  scopeCaption_ = new MacLabel({}, MacTextStyle::Caption, scopeRow_);
  scope_ = new MacSegmented(scopeRow_);
  scope_->setObjectName(QStringLiteral("mac-search-scope"));
  // The values "disk" and "folder" must match the segments that render() sets up.
  scope_->setAction(
      [this](const QString& value) { search_->setWholeDrive(value == QStringLiteral("disk")); });
  scope->addWidget(scopeCaption_, 0, Qt::AlignVCenter);
  scope->addWidget(scope_);
  scope->addStretch(1);
  layout->addWidget(scopeRow_);
}

// The count of a multiple selection and what can be done to it all.
void MacFilesPage::buildBulkBar(QVBoxLayout* layout) {
  bulkBar_ = new QWidget(column_);
  bulkBar_->setObjectName(QStringLiteral("bulk-bar"));
  QHBoxLayout* bulkLine = rowLayout(bulkBar_);
  bulkCount_ = new MacLabel({}, MacTextStyle::Body, bulkBar_);
  bulkCount_->setObjectName(QStringLiteral("bulk-count"));
  bulkLine->addWidget(bulkCount_, 0, Qt::AlignVCenter);
  bulkLine->addStretch(1);
  // The order is shared with the labels in renderSelection(), which are matched to the buttons by
  // position.
  for (const auto& [op, glyph] :
       std::initializer_list<std::pair<BulkOp, MacGlyph>>{{BulkOp::Copy, MacGlyph::TwoPages},
                                                          {BulkOp::Move, MacGlyph::Folder},
                                                          {BulkOp::Tag, MacGlyph::Tag},
                                                          {BulkOp::Trash, MacGlyph::Trash}}) {
    // The capture is written as op = op because a structured binding cannot be captured by its
    // plain name before C++20.
    auto* button = new MacButton({}, MacButtonKind::Secondary, MacButtonSize::Regular,
                                 [this, op = op] { bulk(op); });
    button->setObjectName(QStringLiteral("bulk-") + bulkOpName(op));
    button->setGlyph(glyph);
    bulkLine->addWidget(button);
    bulkButtons_ << button;
  }
  bulkDone_ = new MacButton({}, MacButtonKind::Secondary, MacButtonSize::Regular, [this] {
    if (selection_.shrink()) renderSelection();
  });
  bulkDone_->setObjectName(QStringLiteral("bulk-done"));
  bulkLine->addWidget(bulkDone_);
  layout->addWidget(bulkBar_);
}

// The failure of the last listing.
void MacFilesPage::buildErrorGroup(QVBoxLayout* layout) {
  errorGroup_ = new MacGroup({}, column_);
  errorGroup_->setObjectName(QStringLiteral("mac-files-error"));
  errorRow_ = new MacRow;
  errorRow_->setLeading(
      new MacGlyphView(MacGlyph::WarningFill, mac::kRowGlyph, QColor::fromRgba(kWarningSign)));
  errorGroup_->addRow(errorRow_);
  layout->addWidget(errorGroup_);
  // The waiting row for the root's places. Folders don't use it: there the table is given no items
  // and shows its own spinner.
  loadingGroup_ = new MacGroup({}, column_);
  loadingGroup_->setObjectName(QStringLiteral("mac-files-loading"));
  loadingRow_ = new MacRow;
  loadingRow_->setLeading(new MacSpinner(mac::kRowSpinner));
  loadingGroup_->addRow(loadingRow_);
  layout->addWidget(loadingGroup_, 0, Qt::AlignTop);
}

// The places of the root.
void MacFilesPage::buildPlaces(QVBoxLayout* layout) {
  auto* placesScroll = newMacListScroll(column_);
  auto* placesCanvas = new QWidget;
  placesCanvas->setAutoFillBackground(false);
  auto* placesLayout = new QVBoxLayout(placesCanvas);
  placesLayout->setContentsMargins(0, 0, 0, 0);
  places_ = new MacGroup({}, placesCanvas);
  places_->setObjectName(QStringLiteral("mac-places"));
  placesLayout->addWidget(places_);
  placesLayout->addStretch(1);
  placesScroll->setWidget(placesCanvas);
  // The scroll area is kept and not the group inside it, so that hiding it gives its whole height
  // back to the column.
  placesBox_ = placesScroll;
  // Both this box and the table stretch, but render() never shows them together, so the one on
  // screen gets all the spare height.
  layout->addWidget(placesBox_, 1);
}

// The upload progress and the table, with its clicks, keys and thumbnails.
void MacFilesPage::buildTable(QVBoxLayout* layout) {
  uploading_ = new MacLabel({}, MacTextStyle::Caption, column_);
  uploading_->setObjectName(QStringLiteral("mac-files-uploading"));
  layout->addWidget(uploading_);

  table_ = new MacFilesTable(column_);
  table_->onClick = [this](int index, Qt::KeyboardModifiers modifiers) {
    if (selection_.click(index, modifiers, canSelect())) renderSelection();
  };
  table_->onOpen = [this](int index) {
    // An index past the end is ignored, since shown_ may be shorter than the listing the index was
    // taken from.
    if (index < shown_.size()) open(shown_[index]);
  };
  table_->onMenu = [this](int index, QPoint at) { openMenu(index, at); };
  // Nothing is reordered here: the browser takes the new sort, and the rows change when its
  // changed signal brings a new listing.
  table_->onSort = [this](MacFilesTable::Sort sort) { browser_->setSort(browserSort(sort)); };
  table_->onKey = [this](QKeyEvent* event) { return onKey(event); };
  table_->setThumbSource([this](const QString& id) { return browser_->thumbnails().image(id); });
  // Only the cells in view ask for thumbnails.
  table_->onShownChanged = [this] {
    if (!table_->iconsMode()) return;
    const QPair<int, int> range = table_->shownRange();
    QList<Node> inView;
    // The range includes its last index. With 6 items and a range of 3 to 9 the nodes 3, 4 and 5
    // are asked for; a first index below zero starts at 0.
    for (int i = std::max(0, range.first); i <= range.second && i < shown_.size(); ++i)
      inView << shown_[i];
    browser_->thumbnails().setInView(inView);
  };
  layout->addWidget(table_, 1);
}

// Below the results of a whole-drive search: more of them, or a hint when none.
void MacFilesPage::buildSearchFooter(QVBoxLayout* layout) {
  more_ = new MacButton({}, MacButtonKind::Secondary, MacButtonSize::Regular,
                        [this] { search_->find(true); });
  more_->setObjectName(QStringLiteral("search-more"));
  layout->addWidget(more_, 0, Qt::AlignHCenter);
  hint_ = new MacLabel({}, MacTextStyle::Body, column_);
  hint_->setObjectName(QStringLiteral("mac-files-hint"));
  hint_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  hint_->setColorRole([](const MacColors& colors) { return colors.secondaryLabel(); });
  layout->addWidget(hint_);
}

// Changes of the listing go through listingChanged(); the guard and the app state leave the rows
// alone, so render() is enough for them. The first page of a new search clears the selection,
// whose ids belonged to the former listing. With this as the context the connections end with the
// page.
void MacFilesPage::connectModels() {
  connect(browser_.get(), &FilesBrowser::changed, this, [this] { listingChanged(); });
  connect(search_.get(), &FilesSearch::changed, this, [this] { listingChanged(); });
  connect(search_.get(), &FilesSearch::firstPageStarted, this, [this] { clearSel(); });
  connect(guard_, &ActionGuard::changed, this, [this] { render(); });
  connect(&state_, &AppState::changed, this, [this] { render(); });
}

// The search goes before the browser is disposed of, since it was built on that browser. The
// status timer is let go ahead of both.
MacFilesPage::~MacFilesPage() {
  statusTimer_.reset();
  search_.reset();
  browser_->dispose();
}

const L& MacFilesPage::l() const {
  return windowL(state_);
}

bool MacFilesPage::busy() const {
  return guard_->busy();
}

// Means on screen, not merely existing: messages for a hidden page are dropped. A late callback
// must first check through a QPointer that the page still exists.
bool MacFilesPage::alive() const {
  return isVisible();
}

// Results from the whole drive can't be selected together, even if the folder behind them allows
// it. The clicks, the keys, the bulk bar and the bulk menu all ask here, so they agree.
bool MacFilesPage::canSelect() const {
  return browser_->canSelect() && !search_->diskSearch();
}

void MacFilesPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  render();
}

void MacFilesPage::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // The menu acts on this page's items, so it must not stay open once the page is out of view.
  if (MacContextMenu* menu = MacContextMenu::openOf(this)) menu->dismiss();
}

// The column: at most 1100 wide, centred, from the top padding to the bottom one.
void MacFilesPage::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // Were the side padding 20, a page 1500 wide would give min(1100, 1460) = 1100 with 200 on each
  // side, and a page 800 wide would give 760 with 20 on each side.
  const int width = std::min(kColumnWidth, this->width() - 2 * mac::kPagePaddingX);
  column_->setGeometry((this->width() - width) / 2, mac::kPagePaddingTop, width,
                       height() - mac::kPagePaddingTop - mac::kPagePaddingBottom);
}

void MacFilesPage::paintEvent(QPaintEvent*) {
  QPainter(this).fillRect(rect(), MacColors::of(this).windowFill());
}

void MacFilesPage::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // The texts are set in render(), so a new language needs no new listing.
  if (event->type() == QEvent::LanguageChange) render();
}

// ---------------------------------------------------------------------------------------------
// Rendering

void MacFilesPage::listingChanged() {
  // A search without an answer yet counts as an empty list; render() tells the two cases apart by
  // whether results() holds a value.
  if (search_->diskSearch())
    shown_ = search_->results().value_or(QList<Node>());
  else
    shown_ = browser_->visible(true);
  // The selection is what is shown: ids that left the listing go.
  QStringList ids;
  for (const Node& node : shown_) ids << idOf(node);
  // The ids are in the order of shown_, so an index from the selection names the same item as in
  // the table. This has to follow every new shown_, before anything uses such an index.
  selection_.setShown(ids);
  const bool loading = !search_->diskSearch() && !browser_->items().has_value();
  table_->setIconsMode(FilesBrowser::iconsView && !browser_->inTrash());
  // No list means still loading, while an empty list means an empty folder, for which the table
  // has the text set in render().
  table_->setItems(loading ? std::nullopt : std::optional<QList<Node>>(shown_));
  // Another folder, or the results, start at the top.
  const QString listing =
      search_->diskSearch()
          ? QStringLiteral("search")
          : (browser_->crumbs().isEmpty() ? QString() : browser_->crumbs().last().key());
  // The position is reset on a change of key alone, so a refresh or an upload in the same folder
  // doesn't throw the reader back to the top.
  if (listing != listingKey_) {
    listingKey_ = listing;
    table_->verticalScrollBar()->setValue(0);
  }
  table_->repaintItems();
  // New items can come into view without any scrolling, so the thumbnails are asked for here too;
  // otherwise the icons of a new folder would wait for the first scroll.
  if (table_->onShownChanged) table_->onShownChanged();
  render();
}

// Sets the whole page from the state of the models and keeps nothing of its own, so it may be
// called at any time and repeatedly. It doesn't refresh shown_: a change of the items has to come
// through listingChanged().
void MacFilesPage::render() {
  const L& l = this->l();
  const bool disk = search_->diskSearch();
  const QList<Crumb>& crumbs = browser_->crumbs();
  const bool root = crumbs.isEmpty();
  const bool busy = guard_->busy();

  setText(title_,
          disk ? l.pick(texts::kSearchDrive) : (root ? l.pick(texts::kFiles) : browser_->title()));
  QStringList trail;
  for (const Crumb& crumb : crumbs) trail << crumb.title;
  setText(path_, trail.join(QStringLiteral("  ›  ")));
  path_->setVisible(!root);

  up_->setVisible(browser_->canGoUp());
  // The button carries the name of the folder it leads to: with the crumbs A, B, C that is index
  // 1, B. From a single crumb the way up is the root.
  setText(up_, crumbs.size() > 1 ? crumbs[crumbs.size() - 2].title : l.pick(texts::kFiles));
  const bool create = browser_->canCreate();
  upload_->setVisible(create);
  setText(upload_, l.pick("Choose files", "Выбрать файлы"));
  upload_->setEnabled(!busy);
  mkdir_->setVisible(create);
  setText(mkdir_, l.pick(texts::kNewFolder));
  mkdir_->setEnabled(!busy);
  // Offered where the server keeps its own places and the trash is known to hold something. The
  // has_value() test has to stand before the list is read, since a loading folder has none.
  const bool trashFull = browser_->inTrash() && browser_->serverPlaces() &&
                         browser_->items().has_value() && !browser_->items()->isEmpty();
  emptyTrash_->setVisible(trashFull);
  setText(emptyTrash_, l.pick(texts::kEmptyTrash));
  emptyTrash_->setEnabled(!busy);
  setText(refresh_, l.pick("Refresh", "Обновить"));
  // Nothing listed yet and no failure: the core is still waiting for the server.
  const bool loading = !disk && !browser_->items().has_value() && !browser_->error();
  spinner_->setVisible(busy || loading || search_->searching());

  view_->setVisible(!root && !browser_->inTrash());
  const QList<MacSegment> views{{QStringLiteral("list"), l.pick("List", "Список")},
                                {QStringLiteral("icons"), l.pick("Icons", "Значки")}};
  // The segments are replaced when their text changes and not on each render. Both labels change
  // with the language, so comparing the first is enough.
  if (view_->segments().size() != views.size() || view_->segments()[0].label != views[0].label)
    view_->setSegments(views);
  view_->setValue(FilesBrowser::iconsView ? QStringLiteral("icons") : QStringLiteral("list"));
  const qint64 unread = state_.unread();
  bell_->setGlyph(unread > 0 ? MacGlyph::Bell : MacGlyph::BellOutline);
  bell_->setAccessibleLabel(unread > 0 ? l.pick("Unread: %1", "Непрочитанных: %1").arg(unread)
                                       : l.pick(texts::kNotifications));
  // The count is 64-bit and the badge takes an int, so 2147483648 is shown as 2147483647 instead
  // of overflowing in the cast.
  bell_->setBadgeCount(int(std::min<qint64>(unread, std::numeric_limits<int>::max())));
  searchField_->setPlaceholder(!root && !search_->wholeDrive()
                                   ? l.pick("Search in folder", "Поиск в папке")
                                   : l.pick(texts::kSearchDrive));
  // Must follow the texts, visibility and badge set above, because the toolbar places its tools by
  // their current size hints.
  static_cast<ToolbarFlow*>(toolbar_)->relayout();

  const QString q = search_->q();
  scopeRow_->setVisible(!q.isEmpty() && !root);
  setText(scopeCaption_, l.pick("Search:", "Искать:"));
  const QString inFolder = l.pick("In “%1”", "В «%1»").arg(browser_->title());
  const QList<MacSegment> scopes{{QStringLiteral("disk"), l.pick("Entire drive", "Весь диск")},
                                 {QStringLiteral("folder"), inFolder}};
  // Both labels are compared: the second holds the folder's title and changes on moving to another
  // folder, while the first stays the same.
  if (scope_->segments().size() != scopes.size() ||
      scope_->segments()[0].label != scopes[0].label ||
      scope_->segments()[1].label != scopes[1].label)
    scope_->setSegments(scopes);
  scope_->setValue(search_->wholeDrive() ? QStringLiteral("disk") : QStringLiteral("folder"));

  // The body.
  const std::optional<QString>& searchError = search_->error();
  const bool noResults = !search_->results() || search_->results()->isEmpty();
  std::optional<QString> errorText;
  bool showTable = false;
  if (disk) {
    errorText = searchError;
    // When a further page fails, the results already found stay with the error above them; the
    // table gives way when there is an error and nothing to show.
    showTable = !(noResults && searchError);
  } else if (browser_->error()) {
    errorText = browser_->error();
  } else if (!root) {
    showTable = true;
  }
  errorGroup_->setVisible(errorText.has_value());
  if (errorText && errorRow_->title() != *errorText) errorRow_->setTitle(*errorText);
  // In a folder the table's own spinner stands in for the rows; the places have none.
  const bool placesLoading = root && loading;
  loadingGroup_->setVisible(placesLoading);
  if (placesLoading) {
    const QString waiting = l.pick("Waiting for the server…", "Ждём ответа сервера…");
    if (loadingRow_->title() != waiting) loadingRow_->setTitle(waiting);
  }
  placesBox_->setVisible(!disk && !browser_->error() && root && !placesLoading);
  // isVisibleTo() asks whether the box would show if the page did, so the places are kept up to
  // date while the page itself is hidden.
  if (placesBox_->isVisibleTo(this)) renderPlaces();
  const bool uploading = !disk && !root && browser_->uploadTotal() > 0;
  uploading_->setVisible(uploading);
  // The number is that of the file under way, not of those finished: with 2 of 5 done it says 3 of
  // 5.
  if (uploading)
    setText(uploading_, l.pick("Uploading %1 of %2…", "Загружаем %1 из %2…")
                            .arg(browser_->uploadDone() + 1)
                            .arg(browser_->uploadTotal()));
  table_->setVisible(showTable);
  table_->setL(&l);
  // Search results are shown in the order they came and not by the browser's sort, so sorting is
  // switched off for them.
  table_->setSort(tableSort(browser_->sort()), !disk);
  table_->setLocations(disk);
  QString empty;
  if (disk) {
    // Before the first answer nothing has been searched, so nothing is said not found.
    if (search_->results())
      empty = l.pick("Nothing found for \"%1\"", "По запросу «%1» ничего не нашлось").arg(q);
  } else if (!browser_->query().isEmpty())
    empty = l.pick("Nothing found", "Ничего не найдено");
  else if (browser_->inTrash())
    empty = l.pick("Trash is empty", "Корзина пуста");
  else
    empty = l.pick("Folder is empty", "Папка пуста");
  table_->setEmptyText(empty);
  more_->setVisible(disk && showTable && search_->nextCursor().has_value());
  setText(more_, l.pick(texts::kShowMore));
  more_->setEnabled(!search_->searching());
  // Shown both before the first answer and after an answer without results, but not next to an
  // error.
  hint_->setVisible(disk && noResults && !searchError);
  setText(hint_,
          l.pick("Searches names and contents in every place you have access to.",
                 "Ищем по имени и содержимому во всех местах, к которым у вас есть доступ."));
  renderStatus();
  renderSelection();
}

// A text from say() takes precedence over the item count. It is separate from render() so that the
// timer can restore the count alone.
void MacFilesPage::renderStatus() {
  table_->setStatusText(statusText_ ? *statusText_ : l().filesItemsCount(shown_.size()));
}

// Run by itself when only the selection changes, which spares a full render for each click or
// arrow key. It reads the guard too, so the bulk buttons are disabled while an operation runs.
void MacFilesPage::renderSelection() {
  const L& l = this->l();
  table_->setSelection(selection_.selected());
  // Where items can be picked the bar keeps its room while hidden: its coming and going never
  // moves the rows under the pointer.
  QSizePolicy room = bulkBar_->sizePolicy();
  room.setRetainSizeWhenHidden(canSelect());
  bulkBar_->setSizePolicy(room);
  // One selected item is handled by its own menu; the bar is for a multiple selection.
  bulkBar_->setVisible(multi() && canSelect());
  setText(bulkCount_, l.pick("%1 selected", "Выбрано: %1").arg(selection_.ids().size()));
  setText(bulkDone_, l.pick(texts::kCancel));
  // In the order in which buildBulkBar() made the buttons; a button added there needs its label
  // here at the same position, or the index below runs past the list.
  const QStringList labels{l.pick(texts::kCopy), l.pick(texts::kMove), l.pick(texts::kTag),
                           l.pick(texts::kTrash)};
  for (int i = 0; i < bulkButtons_.size(); ++i) {
    setText(bulkButtons_[i], labels[i]);
    bulkButtons_[i]->setEnabled(!guard_->busy());
  }
}

void MacFilesPage::renderPlaces() {
  const L& l = this->l();
  const QString header = l.pick("Locations", "Места");
  if (places_->header() != header) places_->setHeader(header);
  // Rows are made again only when the places change: a click on a row opens its place, and
  // the row must outlive that click.
  QStringList signature{l.localeName()};
  // The signature covers what a row is drawn from: the language, the kind, the label and whether
  // the place is ready. Anything new that a row shows has to be added, or a change in it won't
  // reach the screen.
  for (const Place& place : browser_->places())
    signature << placeKindName(place.kind) + QLatin1Char(':') + placeLabel(l, place) +
                     (place.ready() ? QStringLiteral(":ready") : QString());
  const QString joined = signature.join(QLatin1Char('|'));
  if (places_->property("signature").toString() == joined) return;
  places_->setProperty("signature", joined);
  places_->clearRows();
  for (const Place& place : browser_->places()) {
    const QString label = placeLabel(l, place);
    auto* row = new MacRow(label);
    row->setObjectName(QStringLiteral("mac-place-") + placeKindName(place.kind));
    const bool ready = place.ready();
    auto* icon = new MacGlyphView(placeGlyph(place.kind), mac::kRowGlyph);
    if (ready)
      icon->setColorRole([](const MacColors& colors) { return colors.accent; });
    else
      icon->setColor(QColor::fromRgba(kMacGrey));
    row->setLeading(icon);
    if (ready) {
      // The place and label are captured by value, so the row doesn't depend on the browser's
      // list, which may be replaced while the row lives on.
      row->setOnTap([this, place, label] { browser_->openPlace(place, label); });
    } else {
      row->setSubtitle(l.pick("Not provided by the server yet", "Сервер пока не отдаёт"));
    }
    places_->addRow(row);
  }
}

// ---------------------------------------------------------------------------------------------
// Selection

void MacFilesPage::selectOne(const QString& id) {
  selection_.selectOne(id);
  renderSelection();
}

void MacFilesPage::clearSel() {
  selection_.clear();
  renderSelection();
}

// The selection decides what a key means and this carries it out. True tells the table the key was
// used, and false leaves it to the table. The index in the result points into shown_.
bool MacFilesPage::onKey(QKeyEvent* event) {
  const FilesKeyResult result =
      selection_.key(event->key(), event->modifiers(), FilesBrowser::iconsView, canSelect());
  switch (result.intent) {
    case FilesKeyIntent::Ignored:
      return false;
    case FilesKeyIntent::None:
      return true;
    case FilesKeyIntent::Selected:
      renderSelection();
      return true;
    case FilesKeyIntent::Moved:
      renderSelection();
      table_->scrollToIndex(result.index);
      // The nodes here and below are passed as copies, since an action may bring a new listing and
      // replace shown_ while it still uses the node.
      followPreview(Node(shown_[result.index]));
      return true;
    case FilesKeyIntent::QuickLook:
      quickLook(Node(shown_[result.index]));
      return true;
    case FilesKeyIntent::Open:
      open(Node(shown_[result.index]));
      return true;
    case FilesKeyIntent::DeleteForever:
      // In the trash only where the menu offers it: a server that keeps its own places.
      if (browser_->inTrash()) {
        if (!browser_->serverPlaces()) return false;
        deleteForever(Node(shown_[result.index]));
        return true;
      }
      // Elsewhere nothing deletes a server item for good at once: the deletion asks, as Delete's
      // does, and says where the item goes (the trash, or for an external one nowhere).
      [[fallthrough]];
    case FilesKeyIntent::Trash: {
      const Node node = shown_[result.index];
      // Only an explicit false forbids the deletion: a missing "delete" reads as undefined, which
      // is not equal to false, and the key still works. In the trash and in whole-drive results
      // the key is left unused.
      if (canOf(node).value(QStringLiteral("delete")) == QJsonValue(false) || browser_->inTrash() ||
          search_->diskSearch())
        return false;
      deleteNode(node);
      return true;
    }
    case FilesKeyIntent::TrashSelection:
      bulk(BulkOp::Trash);
      return true;
  }
  return false;
}

void MacFilesPage::openMenu(int index, const QPoint& at) {
  if (index < 0 || index >= shown_.size()) return;
  const Node node = shown_[index];
  const QString id = idOf(node);
  // With three items selected, a menu on one of them keeps all three and offers the bulk actions;
  // a menu on a fourth makes that one the whole selection first and offers its own actions.
  if (!selection_.selected().contains(id)) selectOne(id);
  const QList<MacMenuEntry> entries = multi() && selection_.selected().contains(id) && canSelect()
                                          ? bulkActions()
                                          : actionsOf(node);
  // An item without actions opens no empty menu, though it has become selected by now.
  if (entries.isEmpty()) return;
  MacContextMenu::open(table_->viewport(), at, entries);
}

// ---------------------------------------------------------------------------------------------
// Shared operations

void MacFilesPage::guard(std::function<void(std::function<void(Result<Done>)>)> action) {
  // The action reports its result through the callback it is given, perhaps after the page is
  // gone, so the failure handler holds a QPointer and tests it before calling alive(). A failure
  // that arrives while the page is hidden shows no alert.
  QPointer<MacFilesPage> self(this);
  guard_->run(std::move(action), [self](const Failure& failure) {
    if (self && self->alive()) self->alert(failure.text);
  });
}

void MacFilesPage::alert(const QString& text) {
  showFilesAlert(this, text);
}

void MacFilesPage::say(const QString& text) {
  // A message for a hidden page is dropped, not kept for later.
  if (!alive()) return;
  statusText_ = text;
  QPointer<MacFilesPage> self(this);
  // When the time is up only the status line is redrawn, and the item count comes back. The
  // QPointer covers a timer that fires after the page is destroyed.
  statusTimer_ = state_.clock().schedule(kStatusMs, false, [self] {
    if (!self) return;
    self->statusText_.reset();
    self->renderStatus();
  });
  renderStatus();
}

}  // namespace app

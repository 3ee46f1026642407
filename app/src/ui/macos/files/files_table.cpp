/*
 * Paints a file listing in one scrolling viewport, as striped rows or as a grid of icon cells,
 * with each item's place worked out from its index and the scroll bar's value. Setters store what
 * they are given and repaint; a new listing or mode also goes through relayout, which places the
 * child widgets, sets the bar's range and reports a changed range of shown items. itemRect and
 * indexAt share the same geometry, so painting and hit testing agree. Clicks and keys change
 * neither selection nor sort here: they go out through callbacks, and the new state has to come
 * back through the setters.
 */
#include "ui/macos/files/files_table.h"

#include <QFontMetricsF>
#include <QJsonValue>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

#include "files/file_node.h"
#include "l10n/app_localizations.h"
#include "ui/macos/files/files_text.h"
#include "ui/macos/widgets.h"

namespace app {

namespace {

// The list: its rows, header and status line.
constexpr int kFilesRowHeight = 28;
// Also the viewport's top margin in the list; relayout and placeBar both count it as 0 in the
// grid, where the head is hidden.
constexpr int kFilesHeadHeight = 26;
constexpr int kFilesStatusHeight = 28;
constexpr int kFilesPadX = 10;
constexpr int kFilesNameIcon = 16;
constexpr int kFilesIconGap = 8;
constexpr int kFilesStar = 10;
// A favourite's star beside its name.
constexpr QRgb kFilesFavoriteStar = 0xFFFFCC00;
// How far below the list's top the loading spinner and the empty list's text stand.
constexpr int kFilesSpinnerTop = 24;
constexpr int kFilesEmptyTop = 28;
// The icon grid: its cells, the tile of each and the name below it.
constexpr int kFilesCellWidth = 104;
// Tile and gaps take 6 + 64 + 4 = 74 of the 116, which leaves 42 for the two lines of the name. A
// larger name font or tile needs a higher cell, since paintCell does not check that the name fits.
constexpr int kFilesCellHeight = 116;
constexpr int kFilesCellTop = 6;
constexpr int kFilesTileWidth = 72;
constexpr int kFilesTileHeight = 64;
// Centred in the 72 by 64 tile, a thumbnail leaves 4 above and below it and 8 at each side, so the
// tint of a selected tile shows around it. The kind icon, at 50, leaves 7 above and below.
constexpr int kFilesThumbSide = 56;
constexpr int kFilesKindIconInTile = 50;
constexpr int kFilesPadlock = 13;
constexpr int kFilesPadlockInset = 2;
constexpr int kFilesCellNameGap = 4;
constexpr qreal kFilesCellNameSize = 12;
constexpr int kFilesGridMargin = 8;
constexpr qreal kFilesTileRadius = 8;

const QString kName = QStringLiteral("name");

// The three columns share the width in the ratio 6 : 3 : 2.
struct Columns {
  QRect name, date, size;
};
// Splits a box into the three columns, for the head and for each row alike, so that titles stand
// over their values. The size column takes what the divisions leave over, so no pixel is lost: a
// box 600 wide has 580 inside the padding, giving 316, 158 and 580 - 316 - 158 = 106.
Columns columnsOf(const QRect& box) {
  const int inner = box.width() - 2 * kFilesPadX;
  const int name = inner * 6 / 11;
  const int date = inner * 3 / 11;
  const int left = box.left() + kFilesPadX;
  return {QRect(left, box.top(), name, box.height()),
          QRect(left + name, box.top(), date, box.height()),
          QRect(left + name + date, box.top(), inner - name - date, box.height())};
}

// Declared ahead because iconNameLines, which is visible outside this file, stands between the two
// unnamed namespaces and calls it.
QStringList twoLines(const QString& text, const QFont& font, qreal width, bool anywhere);

}  // namespace

QStringList iconNameLines(const QString& text, const QFont& font, qreal width) {
  return twoLines(text, font, width, false);
}

namespace {

// Lays the text out for at most two lines and reads back where each line starts and ends. With
// anywhere false it may call itself once with true, to fill a first line that came out too short;
// the second call cannot recurse, as that check asks for anywhere to be false.
QStringList twoLines(const QString& text, const QFont& font, qreal width, bool anywhere) {
  QTextLayout layout(text, font);
  // A word longer than the line breaks where the line ends, as a label's does.
  QTextOption option;
  option.setWrapMode(anywhere ? QTextOption::WrapAnywhere
                              : QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.beginLayout();
  QStringList lines;
  // A line has no length until its width is set, so the order is create, check, set the width,
  // then read the text. A text that fits one line leaves the loop at the invalid second line.
  while (lines.size() < 2) {
    QTextLine line = layout.createLine();
    if (!line.isValid()) break;
    line.setLineWidth(width);
    lines << text.mid(line.textStart(), line.textLength());
  }
  // One more line is asked for just to learn whether text is left over; it is never read. This has
  // to happen before endLayout, after which no line can be created.
  const bool more = layout.createLine().isValid();
  layout.endLayout();
  if (lines.size() == 2 && more) {
    const QString rest = lines[1] + text.mid(text.indexOf(lines[1]) + lines[1].size());
    lines[1] = QFontMetricsF(font).elidedText(rest, Qt::ElideRight, width);
  }
  // A line's text includes the space it broke at, which would push a centred name off its middle.
  for (QString& line : lines) line = line.trimmed();
  // In an icon cell the width is 104 - 8 = 96, so a first line narrower than 32 has the whole name
  // laid out again with breaks at any character. A name of a single line is left as it is, however
  // short.
  if (!anywhere && lines.size() == 2 &&
      QFontMetricsF(font).horizontalAdvance(lines.first()) < width / 3)
    return twoLines(text, font, width, true);
  return lines;
}

}  // namespace

// The head: three columns that set the sort when clicked.
class MacFilesTable::Head : public QWidget {
 public:
  // One clickable title of the head. It keeps no copy of the table's state: language, sort and
  // sortable are read from the table at each paint or click, so the table has to call update on
  // the columns when one of them changes.
  class Column : public QWidget {
   public:
    Column(Head* head, Sort sort) : QWidget(head), head_(head), sort_(sort) {
      // Indexed by the value of Sort, so the names must stay in the order of that enum.
      static const char* keys[] = {"mac-col-name", "mac-col-date", "mac-col-size"};
      setObjectName(QString::fromLatin1(keys[int(sort)]));
    }
    // Empty until the table has been given a language, in which case the column paints no title.
    QString label() const {
      const L* l = head_->table_->l_;
      if (l == nullptr) return {};
      switch (sort_) {
        case Sort::Name:
          return l->pick("Name", "Имя");
        case Sort::Date:
          return l->pick(texts::kModified);
        case Sort::Size:
          return l->pick(texts::kSize);
      }
      return {};
    }
    // Without sortable no column is current, so neither the semibold title nor the chevron
    // appears, whatever sort_ holds.
    bool current() const { return head_->table_->sortable_ && head_->table_->sort_ == sort_; }

   protected:
    void paintEvent(QPaintEvent*) override {
      QPainter painter(this);
      painter.setRenderHint(QPainter::Antialiasing);
      const MacColors colors = MacColors::of(this);
      QFont font = MacText::font(mac::kCaptionSize, current() ? QFont::DemiBold : QFont::Normal);
      painter.setFont(font);
      painter.setPen(colors.secondaryLabel());
      const QString text = label();
      const qreal advance = QFontMetricsF(font).horizontalAdvance(text);
      // The room for the chevron is 3 of gap and 7 of mark. The size title, which is set against
      // the right edge, moves left by these 10 so that the mark still ends inside the column.
      const qreal chevron = current() ? 10 : 0;
      const bool right = sort_ == Sort::Size;
      qreal x = right ? width() - advance - chevron : 0;
      painter.drawText(QRectF(x, 0, advance + 1, height()), Qt::AlignLeft | Qt::AlignVCenter, text);
      if (current()) {
        const qreal side = 7;
        QPainterPath mark;
        // The mark starts 3 after the title and is 7 wide. Its middle point lies lower than its
        // two ends, so it points down.
        const qreal cx = x + advance + 3 + side / 2;
        const qreal cy = height() / 2.0;
        mark.moveTo(cx - side / 2, cy - side / 4);
        mark.lineTo(cx, cy + side / 4);
        mark.lineTo(cx + side / 2, cy - side / 4);
        painter.setPen(QPen(colors.secondaryLabel(), 1.5, Qt::SolidLine, Qt::RoundCap));
        painter.drawPath(mark);
      }
    }
    // Passes the column's sort on and leaves the table's own unchanged; the highlight moves when
    // setSort is called. A click on the current column is reported as well.
    void mousePressEvent(QMouseEvent* event) override {
      MacFilesTable* table = head_->table_;
      if (event->button() == Qt::LeftButton && table->sortable_ && table->onSort)
        table->onSort(sort_);
    }

   private:
    Head* head_;
    Sort sort_;
  };

  explicit Head(MacFilesTable* table) : QWidget(table), table_(table) {
    // place finds the columns by position, so they have to be made in the order name, date, size.
    for (Sort sort : {Sort::Name, Sort::Date, Sort::Size}) columns_ << new Column(this, sort);
  }
  // The columns end above the bottom hairline, which the head paints itself.
  void place() {
    const Columns columns = columnsOf(rect().adjusted(0, 0, 0, -mac::kHairlineWidth));
    columns_[0]->setGeometry(columns.name);
    columns_[1]->setGeometry(columns.date);
    columns_[2]->setGeometry(columns.size);
  }

 protected:
  void resizeEvent(QResizeEvent*) override { place(); }
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(QRect(0, height() - 1, width(), 1), MacColors::of(this).hairline());
  }

 private:
  MacFilesTable* table_;
  QList<Column*> columns_;
};

MacFilesTable::MacFilesTable(QWidget* parent) : QAbstractScrollArea(parent) {
  setObjectName(QStringLiteral("mac-files"));
  setFrameShape(QFrame::NoFrame);
  setFocusPolicy(Qt::StrongFocus);
  // A click on the rows lands on the viewport; through the proxy the keyboard focus goes to the
  // table, whose keyPressEvent then gets the keys.
  viewport()->setFocusProxy(this);
  viewport()->setObjectName(QStringLiteral("mac-rows"));
  viewport()->setAutoFillBackground(false);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  head_ = new Head(this);
  statusBar_ = new QWidget(this);
  status_ = new MacLabel({}, MacTextStyle::Caption, statusBar_);
  status_->setObjectName(QStringLiteral("mac-status"));
  status_->setMaxLines(1);
  empty_ = new MacLabel({}, MacTextStyle::Body, viewport());
  empty_->setObjectName(QStringLiteral("mac-files-empty"));
  empty_->setColorRole([](const MacColors& colors) { return colors.secondaryLabel(); });
  empty_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  empty_->hide();
  spinner_ = new MacSpinner(mac::kRowSpinner, viewport());
  spinner_->hide();
  // One step of the bar is one list row, in the grid as well.
  verticalScrollBar()->setSingleStep(kFilesRowHeight);
  // The scroll area lays its bar out over its whole height; it is put back beside the rows each
  // time it is moved.
  if (QWidget* box = verticalScrollBar()->parentWidget(); box && box != this)
    box->installEventFilter(this);
  // Has to come last, as relayout uses the head, the status line, the spinner and the empty text
  // made above. With no items yet the shown range equals the initial lastShown_, so no callback is
  // called.
  relayout();
}

// Works on the bar's container, the widget the scroll area itself moves, and keeps that widget's x
// and width. In a list 400 high the bar starts at 26 and is 400 - 28 - 26 = 346 high; in the grid
// it starts at 0.
void MacFilesTable::placeBar() {
  QWidget* box = verticalScrollBar()->parentWidget();
  if (!box || box == this) return;
  const QRect frame = contentsRect();
  const int top = frame.top() + (icons_ ? 0 : kFilesHeadHeight);
  const QRect beside(box->x(), top, box->width(),
                     std::max(0, frame.bottom() + 1 - kFilesStatusHeight - top));
  // Setting the geometry sends the move and resize events that eventFilter answers by calling this
  // method again. The comparison ends that circle: the second call finds the box in place.
  if (box->geometry() != beside) box->setGeometry(beside);
}

// The box has its new geometry by the time these events arrive, so placeBar can correct it at
// once. The event is then passed on as usual.
bool MacFilesTable::eventFilter(QObject* watched, QEvent* event) {
  if (watched == verticalScrollBar()->parentWidget() &&
      (event->type() == QEvent::Move || event->type() == QEvent::Resize))
    placeBar();
  return QAbstractScrollArea::eventFilter(watched, event);
}

// Keeps the pointer, not a copy, so the language object must live as long as the table uses it.
// Another object is recognised by its address alone.
void MacFilesTable::setL(const L* l) {
  if (l_ == l) return;
  l_ = l;
  head_->update();
  for (QWidget* column : head_->findChildren<QWidget*>()) column->update();
  viewport()->update();
}

// An absent value and an empty list differ: the first shows the spinner, the second the empty
// text. The selection stays, as it is held by id and not by index. onShownChanged reports indices,
// so a new listing that fills the same range does not call it.
void MacFilesTable::setItems(std::optional<QList<QJsonObject>> items) {
  loaded_ = items.has_value();
  items_ = items ? std::move(*items) : QList<QJsonObject>();
  relayout();
  viewport()->update();
}

void MacFilesTable::setSelection(const QSet<QString>& ids) {
  if (selection_ == ids) return;
  selection_ = ids;
  viewport()->update();
}

void MacFilesTable::setIconsMode(bool icons) {
  if (icons_ == icons) return;
  icons_ = icons;
  // The viewport's name follows the mode, as the prefix in indexOfKey does.
  viewport()->setObjectName(icons ? QStringLiteral("mac-icons") : QStringLiteral("mac-rows"));
  relayout();
  viewport()->update();
}

// Changes just how the head looks and whether it takes clicks; the items keep the order they were
// passed in.
void MacFilesTable::setSort(Sort sort, bool sortable) {
  if (sort_ == sort && sortable_ == sortable) return;
  sort_ = sort;
  sortable_ = sortable;
  for (QWidget* column : head_->findChildren<QWidget*>()) column->update();
}

void MacFilesTable::setEmptyText(const QString& text) {
  if (empty_->text() != text) empty_->setText(text);
}

void MacFilesTable::setStatusText(const QString& text) {
  if (status_->text() != text) status_->setText(text);
}

QString MacFilesTable::statusText() const {
  return status_->text();
}

void MacFilesTable::setThumbSource(std::function<QImage(const QString&)> source) {
  thumbSource_ = std::move(source);
  if (icons_) viewport()->update();
}

void MacFilesTable::repaintItems() {
  viewport()->update();
}

// A key of the other mode is unknown: "mac-row-5" gives -1 while the grid is shown. The search
// runs through the items one by one, and the first with the id wins.
int MacFilesTable::indexOfKey(const QString& key) const {
  const QString prefix = icons_ ? QStringLiteral("mac-cell-") : QStringLiteral("mac-row-");
  if (!key.startsWith(prefix)) return -1;
  const QString id = key.mid(prefix.size());
  for (int i = 0; i < items_.size(); ++i)
    if (idOf(items_[i]) == id) return i;
  return -1;
}

// A viewport 600 wide holds (600 - 16) / 104 = 5 cells. The result is at least 1 even for a
// viewport narrower than a cell, because itemRect, indexAt and relayout divide or multiply by it.
int MacFilesTable::columns() const {
  if (!icons_) return 1;
  return std::max(1, (viewport()->width() - 2 * kFilesGridMargin) / kFilesCellWidth);
}

// The result is in viewport coordinates and moves with the bar, so it must be asked for again
// after a scroll. An index out of range gives an empty rectangle, which scrollToIndex relies on.
QRect MacFilesTable::itemRect(int index) const {
  if (index < 0 || index >= items_.size()) return {};
  const int top = -verticalScrollBar()->value();
  if (!icons_) return QRect(0, top + index * kFilesRowHeight, viewport()->width(), kFilesRowHeight);
  const int perRow = columns();
  // The cells spread over the width, the spare room shared between them.
  const int spare = viewport()->width() - 2 * kFilesGridMargin - perRow * kFilesCellWidth;
  // At a width of 600 with 5 cells, 64 are spare and each cell gets a gap of 12, half of it before
  // the first cell. Item 7 is then in column 2 of row 1, at x = 8 + 6 + 2 * 116 = 246 and,
  // unscrolled, y = 8 + 116 = 124. A single column has no gap, since spare can be negative there.
  const int gap = perRow > 1 ? spare / perRow : 0;
  const int column = index % perRow;
  const int row = index / perRow;
  return QRect(kFilesGridMargin + gap / 2 + column * (kFilesCellWidth + gap),
               top + kFilesGridMargin + row * kFilesCellHeight, kFilesCellWidth, kFilesCellHeight);
}

// Scrolls by the least distance that shows the item, and not at all when it is in view. In a list
// viewport 346 high, row 20 spans 560 to 587, so the bar goes from 0 to 588 - 346 = 242. The bar
// limits the value to its range.
void MacFilesTable::scrollToIndex(int index) {
  const QRect box = itemRect(index);
  if (box.isEmpty()) return;
  QScrollBar* bar = verticalScrollBar();
  if (box.top() < 0)
    bar->setValue(bar->value() + box.top());
  else if (box.bottom() >= viewport()->height())
    bar->setValue(bar->value() + box.bottom() + 1 - viewport()->height());
}

QRect MacFilesTable::keyRect(const QString& key) {
  const int index = indexOfKey(key);
  if (index < 0) return {};
  // Scrolling comes first, because itemRect depends on the bar's value.
  scrollToIndex(index);
  return itemRect(index);
}

// Takes a point in viewport coordinates and gives -1 for a point that lies on no item, including
// the gaps between cells.
int MacFilesTable::indexAt(const QPoint& point) const {
  const int y = point.y() + verticalScrollBar()->value();
  if (!icons_) {
    const int index = y / kFilesRowHeight;
    // The sign of y is checked apart from the index, as integer division rounds towards zero and
    // -5 / 28 would give row 0.
    return y >= 0 && index < items_.size() ? index : -1;
  }
  const int perRow = columns();
  const int row = (y - kFilesGridMargin) / kFilesCellHeight;
  // The same rounding would put a point in the top margin into the first row: (3 - 8) / 116 is 0.
  if (y < kFilesGridMargin || row < 0) return -1;
  for (int column = 0; column < perRow; ++column) {
    const int index = row * perRow + column;
    // Later columns of the row have higher indices still, so the search can stop at the first one
    // past the end.
    if (index >= items_.size()) return -1;
    if (itemRect(index).contains(point)) return index;
  }
  return -1;
}

// Found by division alone, without a walk over the items. A list 346 high at the top shows rows 0
// to 345 / 28 = 12. The empty range (-1, -2) makes a loop from first to last run no times, as in
// paintEvent.
QPair<int, int> MacFilesTable::shownRange() const {
  if (items_.isEmpty() || viewport()->height() <= 0) return {-1, -2};
  const int value = verticalScrollBar()->value();
  const int height = viewport()->height();
  if (!icons_)
    return {std::min(int(items_.size()) - 1, value / kFilesRowHeight),
            std::min(int(items_.size()) - 1, (value + height - 1) / kFilesRowHeight)};
  const int perRow = columns();
  const int first = std::max(0, (value - kFilesGridMargin) / kFilesCellHeight) * perRow;
  // The end of the last row in view. With 5 columns, a height of 372 and no scrolling, (371 - 8) /
  // 116 = 3, so rows 0 to 3 are shown and the last index is 4 * 5 - 1 = 19, before it is limited
  // to the items there are.
  const int last = ((value + height - 1 - kFilesGridMargin) / kFilesCellHeight + 1) * perRow - 1;
  return {std::min(int(items_.size()) - 1, first), std::min(int(items_.size()) - 1, last)};
}

// Needed after each change of size, mode or items. It can be entered again while it runs, because
// new margins or a bar that appears resize the viewport, and viewportEvent then calls it.
void MacFilesTable::relayout() {
  const int head = icons_ ? 0 : kFilesHeadHeight;
  // The margins come first: everything below reads the viewport's width and height, which depend
  // on them.
  setViewportMargins(0, head, 0, kFilesStatusHeight);
  const QRect frame = contentsRect();
  head_->setVisible(!icons_);
  // The head's columns stand over the rows' columns, beside the bar.
  head_->setGeometry(frame.left(), frame.top(), viewport()->width(), kFilesHeadHeight);
  placeBar();
  statusBar_->setGeometry(frame.left(), frame.bottom() + 1 - kFilesStatusHeight, frame.width(),
                          kFilesStatusHeight);
  status_->setGeometry(kFilesPadX, mac::kHairlineWidth, frame.width() - 2 * kFilesPadX,
                       kFilesStatusHeight - mac::kHairlineWidth);
  // The grid's rows are rounded up, so 23 items in 5 columns take (23 + 4) / 5 = 5 rows. They are
  // 2 * 8 + 5 * 116 = 596 high, and a viewport of 372 scrolls by up to 224.
  const int rows = icons_ ? (int(items_.size()) + columns() - 1) / columns() : int(items_.size());
  const int content = icons_ ? (rows > 0 ? 2 * kFilesGridMargin + rows * kFilesCellHeight : 0)
                             : rows * kFilesRowHeight;
  QScrollBar* bar = verticalScrollBar();
  bar->setPageStep(viewport()->height());
  // A shorter range can pull the bar's value back, so the shown range is worked out after this.
  bar->setRange(0, std::max(0, content - viewport()->height()));
  spinner_->setVisible(!loaded_);
  spinner_->move((viewport()->width() - spinner_->width()) / 2, kFilesSpinnerTop);
  empty_->setVisible(loaded_ && items_.isEmpty());
  const int emptyWidth = std::max(0, viewport()->width() - 2 * kFilesPadX);
  empty_->setGeometry(kFilesPadX, kFilesEmptyTop, emptyWidth, empty_->heightForWidth(emptyWidth));
  const QPair<int, int> shown = shownRange();
  if (shown != lastShown_) {
    // Stored before the call, so a callback that leads back here finds the range unchanged and is
    // not called a second time.
    lastShown_ = shown;
    if (onShownChanged) onShownChanged();
  }
}

QSize MacFilesTable::sizeHint() const {
  return {600, 400};
}

void MacFilesTable::resizeEvent(QResizeEvent* event) {
  QAbstractScrollArea::resizeEvent(event);
  relayout();
}

// Nothing is shifted: items are painted from the bar's value, so a repaint is all a scroll needs.
// The callback is called when a row or cell enters or leaves the view, not for each pixel.
void MacFilesTable::scrollContentsBy(int, int) {
  viewport()->update();
  const QPair<int, int> shown = shownRange();
  if (shown != lastShown_) {
    lastShown_ = shown;
    if (onShownChanged) onShownChanged();
  }
}

void MacFilesTable::changeEvent(QEvent* event) {
  QAbstractScrollArea::changeEvent(event);
  if (event->type() == QEvent::FontChange) viewport()->update();
}

// The viewport can change width while the table keeps its size, as when the bar appears or goes.
// The grid's columns and the scroll range depend on that width, so they are worked out again once
// the base class has handled the event.
bool MacFilesTable::viewportEvent(QEvent* event) {
  if (event->type() == QEvent::Resize) {
    const bool result = QAbstractScrollArea::viewportEvent(event);
    relayout();
    return result;
  }
  return QAbstractScrollArea::viewportEvent(event);
}

void MacFilesTable::paintEvent(QPaintEvent* event) {
  // A scroll area's content is painted on the viewport, not on the widget itself. The work depends
  // on the items in view, not on the length of the listing.
  QPainter painter(viewport());
  painter.setRenderHint(QPainter::Antialiasing);
  const QPair<int, int> shown = shownRange();
  const QRect dirty = event->rect();
  for (int i = shown.first; i <= shown.second; ++i) {
    const QRect box = itemRect(i);
    if (!box.intersects(dirty)) continue;
    if (icons_)
      paintCell(painter, i, box);
    else
      paintRow(painter, i, box);
  }
}

void MacFilesTable::setLocations(bool on) {
  if (locations_ == on) return;
  locations_ = on;
  repaintItems();
}

QString MacFilesTable::locationOf(int index) const {
  if (!locations_ || index < 0 || index >= items_.size()) return {};
  const QString path = items_[index].value(QStringLiteral("path")).toString();
  if (!path.startsWith(QLatin1Char('/'))) return {};
  const qsizetype cut = path.lastIndexOf(QLatin1Char('/'));
  // "/Docs/a.txt" gives "/Docs". For "/a.txt" the cut is at 0 and the text before it would be
  // empty, which means that no folder is named, so the top is returned as "/".
  return cut == 0 ? QStringLiteral("/") : path.left(cut);
}

// Lays the name column out from left to right: icon, name, star, then folder, each starting where
// the drawn width of the one before it ends. On the accent fill of a selected row every text and
// mark is white.
void MacFilesTable::paintRow(QPainter& painter, int index, const QRect& box) {
  const MacColors colors = MacColors::of(this);
  const QJsonObject& node = items_[index];
  const bool selected = selection_.contains(idOf(node));
  // The stripes go by index and not by place in the view, so they move along with the rows while
  // scrolling.
  if (selected)
    painter.fillRect(box, colors.accent);
  else if (index % 2 == 1)
    painter.fillRect(box, colors.hoverTint());
  const Columns columns = columnsOf(box);
  const FileKind kind = nodeKind(node);
  const QRectF icon(columns.name.left(), box.center().y() - kFilesNameIcon / 2.0 + 0.5,
                    kFilesNameIcon, kFilesNameIcon);
  paintMacGlyph(painter, macGlyphOf(kind), icon,
                selected ? QColor(Qt::white) : QColor::fromRgba(fileKindColor(kind)));
  const QFont body = MacText::font(MacTextStyle::Body);
  const QFontMetricsF metrics(body);
  const bool favorite = node.value(QStringLiteral("favorite")).toBool();
  const qreal nameLeft = icon.right() + kFilesIconGap;
  // The star's room is taken off before the name is cut, so a long name cannot push the star out
  // of the column. In a row 600 wide the name gets 283, or 269 beside a star.
  const qreal nameRoom = columns.name.right() - nameLeft - kFilesIconGap -
                         (favorite ? kFilesStar + kFilesIconGap / 2 : 0);
  const QString name = metrics.elidedText(node.value(kName).toString(), Qt::ElideRight, nameRoom);
  painter.setFont(body);
  painter.setPen(selected ? QColor(Qt::white) : colors.label());
  const qreal nameWidth = metrics.horizontalAdvance(name);
  painter.drawText(QRectF(nameLeft, box.top(), nameWidth + 1, box.height()),
                   Qt::AlignLeft | Qt::AlignVCenter, name);
  if (favorite)
    paintMacGlyph(painter, MacGlyph::Star,
                  QRectF(nameLeft + nameWidth + kFilesIconGap / 2,
                         box.center().y() - kFilesStar / 2.0 + 0.5, kFilesStar, kFilesStar),
                  selected ? QColor(Qt::white) : QColor::fromRgba(kFilesFavoriteStar));
  const QColor grey = selected ? QColor(Qt::white) : colors.secondaryLabel();
  painter.setPen(grey);
  // The folder after the name, in what room the name leaves.
  const QString location = locationOf(index);
  const qreal locationLeft =
      nameLeft + nameWidth + kFilesIconGap + (favorite ? kFilesStar + kFilesIconGap / 2 : 0);
  const qreal locationRoom = columns.name.right() - kFilesIconGap - locationLeft;
  // A folder with room for less than about three characters is left out. One that is too long is
  // cut in the middle, which keeps both its start and its last folder.
  if (!location.isEmpty() && locationRoom > metrics.averageCharWidth() * 3)
    painter.drawText(QRectF(locationLeft, box.top(), locationRoom, box.height()),
                     Qt::AlignLeft | Qt::AlignVCenter,
                     metrics.elidedText(location, Qt::ElideMiddle, locationRoom));
  const QJsonValue modified = node.value(QStringLiteral("modified_at"));
  if (!modified.isUndefined() && !modified.isNull())
    painter.drawText(columns.date.adjusted(0, 0, -kFilesIconGap, 0),
                     Qt::AlignLeft | Qt::AlignVCenter,
                     metrics.elidedText(shortDate(modified), Qt::ElideRight,
                                        columns.date.width() - kFilesIconGap));
  // nodeSizeText takes a reference to the language, so the column stays blank until setL has
  // passed one.
  if (l_ != nullptr)
    painter.drawText(
        columns.size, Qt::AlignRight | Qt::AlignVCenter,
        metrics.elidedText(nodeSizeText(*l_, node), Qt::ElideLeft, columns.size.width()));
}

// Paints from the back to the front: the tile's tint, the thumbnail or kind icon, the padlock over
// its corner, and the name below.
void MacFilesTable::paintCell(QPainter& painter, int index, const QRect& box) {
  const MacColors colors = MacColors::of(this);
  const QJsonObject& node = items_[index];
  const QString id = idOf(node);
  const bool selected = selection_.contains(id);
  const QRectF tile(box.center().x() - kFilesTileWidth / 2.0, box.top() + kFilesCellTop,
                    kFilesTileWidth, kFilesTileHeight);
  QPainterPath tileShape;
  tileShape.addRoundedRect(tile, kFilesTileRadius, kFilesTileRadius);
  if (selected) {
    QColor tint = colors.accent;
    tint.setAlphaF(0.22f);
    painter.fillPath(tileShape, tint);
  }
  const FileKind kind = nodeKind(node);
  // Asked again at each paint of the cell, so the source should answer from images it already
  // holds. A null image falls back to the icon of the kind.
  const QImage thumb = thumbSource_ ? thumbSource_(id) : QImage();
  if (!thumb.isNull()) {
    const QRectF target(tile.center().x() - kFilesThumbSide / 2.0,
                        tile.center().y() - kFilesThumbSide / 2.0, kFilesThumbSide,
                        kFilesThumbSide);
    // Cropped to fill the square.
    const qreal side = std::min(thumb.width(), thumb.height());
    // An image of 200 by 120 gives a side of 120 and a source that starts at x = 40, so equal
    // strips are lost at both ends and the picture is not stretched.
    const QRectF source((thumb.width() - side) / 2, (thumb.height() - side) / 2, side, side);
    // The rounded clip has to be dropped again by restore, or the padlock, the name and the cells
    // after this one would be cut to it.
    painter.save();
    QPainterPath clip;
    clip.addRoundedRect(target, 4, 4);
    painter.setClipPath(clip);
    painter.drawImage(target, thumb, source);
    painter.restore();
  } else {
    paintMacGlyph(painter, macGlyphOf(kind),
                  QRectF(tile.center().x() - kFilesKindIconInTile / 2.0,
                         tile.center().y() - kFilesKindIconInTile / 2.0, kFilesKindIconInTile,
                         kFilesKindIconInTile),
                  QColor::fromRgba(fileKindColor(kind)));
  }
  const QJsonValue can = node.value(QStringLiteral("can"));
  // The padlock needs an explicit false: a file without "can", or whose "can" does not mention
  // "download", gets none. Folders have none either way.
  if (!isFolderNode(node) && can.isObject() &&
      can.toObject().value(QStringLiteral("download")) == QJsonValue(false))
    paintMacGlyph(
        painter, MacGlyph::Padlock,
        QRectF(tile.right() - kFilesPadlock - kFilesPadlockInset,
               tile.bottom() - kFilesPadlock - kFilesPadlockInset, kFilesPadlock, kFilesPadlock),
        QColor::fromRgba(kMacGrey));
  const QFont font = MacText::font(kFilesCellNameSize);
  const QFontMetricsF metrics(font);
  const qreal room = box.width() - 8;
  const QStringList lines = iconNameLines(node.value(kName).toString(), font, room);
  const qreal line = metrics.height();
  qreal top = tile.bottom() + kFilesCellNameGap;
  painter.setFont(font);
  for (const QString& text : lines) {
    const qreal width = std::min(room, metrics.horizontalAdvance(text));
    // The label is 8 wider than its text, 4 at each side, so a name that fills its room of 96 has
    // a highlight exactly as wide as the cell. Each line has a highlight of its own width.
    const QRectF label(box.center().x() - width / 2 - 4, top, width + 8, line);
    if (selected) {
      QPainterPath shape;
      shape.addRoundedRect(label, 4, 4);
      painter.fillPath(shape, colors.accent);
    }
    painter.setPen(selected ? QColor(Qt::white) : colors.label());
    painter.drawText(label, Qt::AlignCenter, text);
    top += line;
  }
}

// Positions arrive in viewport coordinates, as indexAt expects them. A press beside the items
// takes the focus and calls nothing.
void MacFilesTable::mousePressEvent(QMouseEvent* event) {
  setFocus(Qt::MouseFocusReason);
  const int index = indexAt(event->position().toPoint());
  if (index < 0) return;
  if (event->button() == Qt::RightButton) {
    if (onMenu) onMenu(index, event->position().toPoint());
    return;
  }
  if (onClick) onClick(index, event->modifiers());
}

// Qt sends the first press of a double click as an ordinary press, so onClick has already run for
// the item when onOpen is called.
void MacFilesTable::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  const int index = indexAt(event->position().toPoint());
  if (index >= 0 && onOpen) onOpen(index);
}

// A held key is offered to onKey once; its repeats are ignored. The base class is not called, so
// arrow and page keys do not scroll by themselves, and an unhandled key goes on to the parent
// widget.
void MacFilesTable::keyPressEvent(QKeyEvent* event) {
  if (!event->isAutoRepeat() && onKey && onKey(event)) {
    event->accept();
    return;
  }
  event->ignore();
}

}  // namespace app

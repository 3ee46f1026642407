#pragma once

// The files table: the items of a listing as one scrolling view that paints its rows (list) or
// its icon cells (grid), under a head of sortable columns and above a status line. It holds no
// state of the page: the page passes the items, the selection and the texts, and hears clicks,
// keys and the context menu through callbacks. However many items it shows, it is the same few
// widgets; each item is found by its key ("mac-row-<id>", "mac-cell-<id>"), which keyRect turns
// into the place to click.

#include <QAbstractScrollArea>
#include <QFont>
#include <QImage>
#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class QKeyEvent;

namespace app {

class L;
class MacLabel;
class MacSpinner;

// The one or two centred lines of an icon cell's name at the width, the second cut with an
// ellipsis. Lines break between words, unless that leaves the first line a word much shorter than
// the line ("С" of "С компьютера.txt"): then the first line is filled.
QStringList iconNameLines(const QString& name, const QFont& font, qreal width);

class MacFilesTable : public QAbstractScrollArea {
  Q_OBJECT
 public:
  enum class Sort { Name, Date, Size };

  explicit MacFilesTable(QWidget* parent = nullptr);

  // The language of the head, dates and sizes.
  void setL(const L* l);
  // None: not loaded yet (a spinner in place of the items).
  void setItems(std::optional<QList<QJsonObject>> items);
  int count() const { return int(items_.size()); }
  const QJsonObject& item(int index) const { return items_[index]; }
  void setSelection(const QSet<QString>& ids);
  void setIconsMode(bool icons);
  bool iconsMode() const { return icons_; }
  // The sort in force is drawn semibold with a chevron; without sortable, the head is plain and
  // clicks on it do nothing (search results keep the server's order).
  void setSort(Sort sort, bool sortable);
  // Each row also says in which folder its item lies (whole-drive search results, where items of
  // one name come from many folders).
  void setLocations(bool on);
  // The folder a row names for its item: its path without the item's own name ("/" for the top);
  // empty when rows name none or the item has no path.
  QString locationOf(int index) const;
  // The caption shown when there are no items.
  void setEmptyText(const QString& text);
  void setStatusText(const QString& text);
  QString statusText() const;
  // The decoded thumbnail of a node id, null when there is none; asked for the cells in view.
  void setThumbSource(std::function<QImage(const QString&)> source);
  // Draws the cells again (new thumbnails).
  void repaintItems();

  // The index of an item's key ("mac-row-<id>" in the list, "mac-cell-<id>" in the grid), or -1.
  int indexOfKey(const QString& key) const;
  // Where the item lies in the viewport, scrolled into view first; empty for an unknown key.
  QRect keyRect(const QString& key);
  QRect itemRect(int index) const;
  void scrollToIndex(int index);
  // The items at least partly in view: first and last index, or an empty range (-1, -2).
  QPair<int, int> shownRange() const;

  // Callbacks: a press of the primary button with the modifiers held, a double click, a
  // secondary click at a point of the viewport, a click on a column, a key (true when handled),
  // and a change of the items in view.
  std::function<void(int, Qt::KeyboardModifiers)> onClick;
  std::function<void(int)> onOpen;
  std::function<void(int, QPoint)> onMenu;
  std::function<void(Sort)> onSort;
  std::function<bool(QKeyEvent*)> onKey;
  std::function<void()> onShownChanged;

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void scrollContentsBy(int dx, int dy) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void changeEvent(QEvent* event) override;
  bool viewportEvent(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  class Head;
  int columns() const;
  int indexAt(const QPoint& point) const;
  void relayout();
  // The vertical bar beside the rows only: below the head, above the status line.
  void placeBar();
  void paintRow(QPainter& painter, int index, const QRect& box);
  void paintCell(QPainter& painter, int index, const QRect& box);

  const L* l_ = nullptr;
  QList<QJsonObject> items_;
  bool loaded_ = false;
  QSet<QString> selection_;
  bool icons_ = false;
  Sort sort_ = Sort::Name;
  bool sortable_ = true;
  bool locations_ = false;
  std::function<QImage(const QString&)> thumbSource_;
  Head* head_;
  QWidget* statusBar_;
  MacLabel* status_;
  MacLabel* empty_;
  MacSpinner* spinner_;
  QPair<int, int> lastShown_{-1, -2};
};

}  // namespace app

#pragma once

// The selection of the files table: the ids picked in the order they were added, the anchor the
// keyboard and Shift ranges start from, and what clicks and keys do to them. The items are known
// by their ids in the order shown; no widget is involved.

#include <QSet>
#include <QString>
#include <QStringList>
#include <Qt>

#include <optional>

namespace app {

// What a key asks of the page once the selection has taken its part.
enum class FilesKeyIntent {
  Ignored,         // not a key of the table
  None,            // taken, nothing changed
  Selected,        // the selection changed
  Moved,           // the selection moved to one item, which should come into view
  QuickLook,       // the one selected item
  Open,            // the one selected item
  Trash,           // the one selected item, to the trash where it may go
  DeleteForever,   // the one selected item, where the trash deletes for good
  TrashSelection,  // every selected item
};

struct FilesKeyResult {
  FilesKeyIntent intent = FilesKeyIntent::Ignored;
  int index = -1;  // the item moved to, or the one the intent is for
};

class FilesSelection {
 public:
  // The ids in the order shown. The selection keeps only ids still shown; the anchor stays.
  void setShown(const QStringList& ids);

  const QStringList& ids() const { return ids_; }
  const QSet<QString>& selected() const { return selected_; }
  const std::optional<QString>& anchor() const { return anchor_; }
  bool multi() const { return ids_.size() > 1; }
  // The anchor's place among the items shown, or -1.
  int anchorIndex() const;

  void set(QStringList ids);
  void selectOne(const QString& id);
  void clear();
  // Down to one item: the anchor when it is selected, else the first selected; false when none
  // was selected.
  bool shrink();

  // A click on the index-th item; false when it left the selection as it was. Ctrl toggles and
  // Shift selects the range from the anchor, both only where a selection can be made.
  bool click(int index, Qt::KeyboardModifiers modifiers, bool canSelect);
  // A key with its modifiers; in the icon grid Left and Right move as Up and Down do.
  FilesKeyResult key(int key, Qt::KeyboardModifiers modifiers, bool icons, bool canSelect);

 private:
  QStringList shown_;
  QStringList ids_;
  QSet<QString> selected_;
  std::optional<QString> anchor_;
};

}  // namespace app

/*
 * Keeps the picked ids, their order and the anchor, and turns clicks and keys into changes of them
 * or into an intent for the page. setShown has to run before click or key can reach an item, since
 * both work by index in shown_. Apart from the pruning in setShown, changes go through set, so
 * that ids_ and selected_ hold the same ids.
 */
#include "files/selection.h"

#include <algorithm>

namespace app {

void FilesSelection::setShown(const QStringList& ids) {
  shown_ = ids;
  if (ids_.isEmpty()) return;
  const QSet<QString> present(ids.begin(), ids.end());
  QStringList kept;
  for (const QString& id : ids_)
    if (present.contains(id)) kept << id;
  if (kept.size() != ids_.size()) {
    ids_ = kept;
    selected_ = QSet<QString>(kept.begin(), kept.end());
  }
}

int FilesSelection::anchorIndex() const {
  return anchor_ ? int(shown_.indexOf(*anchor_)) : -1;
}

// Leaves the anchor alone, which lets later Shift clicks stretch or shorten a range from the same
// end.
void FilesSelection::set(QStringList ids) {
  ids_ = std::move(ids);
  selected_ = QSet<QString>(ids_.begin(), ids_.end());
}

void FilesSelection::selectOne(const QString& id) {
  anchor_ = id;
  set({id});
}

void FilesSelection::clear() {
  anchor_.reset();
  set({});
}

bool FilesSelection::shrink() {
  if (ids_.isEmpty()) return false;
  set({anchor_ && selected_.contains(*anchor_) ? *anchor_ : ids_.first()});
  return true;
}

bool FilesSelection::click(int index, Qt::KeyboardModifiers modifiers, bool canSelect) {
  if (index < 0 || index >= shown_.size()) return false;
  const QString id = shown_[index];
  // Command is the Control key here, as everywhere in the window.
  if (canSelect && modifiers.testFlag(Qt::ControlModifier)) {
    QStringList ids = ids_;
    if (selected_.contains(id))
      ids.removeAll(id);
    else
      ids << id;
    anchor_ = id;
    set(ids);
    return true;
  }
  if (canSelect && modifiers.testFlag(Qt::ShiftModifier) && anchor_) {
    const int from = anchorIndex();
    // The anchor may have left the listing, as setShown doesn't clear it; the click then counts as
    // a plain one.
    if (from < 0) {
      selectOne(id);
      return true;
    }
    QStringList ids;
    // The range runs in shown order whichever side the click is on: anchor at 4 and click at 2
    // give items 2, 3 and 4. It replaces the earlier selection.
    for (int i = std::min(from, index); i <= std::max(from, index); ++i) ids << shown_[i];
    set(ids);
    return true;
  }
  if (selected_.contains(id) && multi()) return false;
  selectOne(id);
  return true;
}

FilesKeyResult FilesSelection::key(int key, Qt::KeyboardModifiers modifiers, bool icons,
                                   bool canSelect) {
  const bool command = modifiers.testFlag(Qt::ControlModifier);
  // Linux's Delete does what Command+Backspace does; Shift+Delete deletes for good in the trash.
  const bool shift = modifiers.testFlag(Qt::ShiftModifier);
  const bool trashKey =
      (key == Qt::Key_Backspace && command) || (key == Qt::Key_Delete && !command && !shift);
  const bool foreverKey = key == Qt::Key_Delete && shift && !command;
  const bool forward = key == Qt::Key_Down || (icons && key == Qt::Key_Right);
  const bool back = key == Qt::Key_Up || (icons && key == Qt::Key_Left);
  if (forward || back) {
    if (shown_.isEmpty()) return {FilesKeyIntent::None};
    const int current = anchorIndex();
    const int count = int(shown_.size());
    // With no anchor shown current is -1, and both directions then give 0. Of 5 items, Down from 4
    // stays at 4; without the clamp shown_ would be read past its end.
    const int next =
        forward ? std::max(0, std::min(current + 1, count - 1)) : (current > 0 ? current - 1 : 0);
    selectOne(shown_[next]);
    return {FilesKeyIntent::Moved, next};
  }
  if (command && key == Qt::Key_A && canSelect) {
    // Ids already picked keep their places, and the rest follow in shown order.
    QStringList ids = ids_;
    for (const QString& id : shown_)
      if (!selected_.contains(id)) ids << id;
    set(ids);
    return {FilesKeyIntent::Selected};
  }
  if (ids_.size() < 2) {
    const int current = anchorIndex();
    if (current < 0) return {};
    if (key == Qt::Key_Space && !command) return {FilesKeyIntent::QuickLook, current};
    if ((key == Qt::Key_Return || key == Qt::Key_Enter) && !command)
      return {FilesKeyIntent::Open, current};
    if (trashKey) return {FilesKeyIntent::Trash, current};
    if (foreverKey) return {FilesKeyIntent::DeleteForever, current};
    return {};
  }
  if (trashKey) return {FilesKeyIntent::TrashSelection};
  if (key == Qt::Key_Escape) {
    if (anchor_)
      set({*anchor_});
    else
      clear();
    return {FilesKeyIntent::Selected};
  }
  return {};
}

}  // namespace app

#pragma once

// One operation on a selection of the open folder: copy or move it to a chosen folder, move it to
// the server's trash, or add a tag to all of it. runBulk asks what it needs (a folder, a
// confirmation, a tag) through the page's dialogs or its own, sends one "nodes_bulk" and hands back
// the message to show.

#include <QColor>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <optional>

#include "files/browser.h"
#include "files/folder_picker.h"

namespace app {

class MacGroup;
class MacLabel;

enum class BulkOp { Copy, Move, Tag, Trash };

// "copy", "move", "tag", "trash": the operation's name on the wire and in element keys.
QString bulkOpName(BulkOp op);

// The page's dialogs; an empty one is replaced by runBulk's own.
struct BulkUi {
  // The start record, the purpose (copy or move) and the selected ids; the chosen crumb or none.
  std::function<void(const Node& start, PickPurpose purpose, const QSet<QString>& ids,
                     std::function<void(std::optional<Crumb>)> done)>
      pickFolder;
  // A title and a message; true to go on.
  std::function<void(const QString& title, const QString& message, std::function<void(bool)> done)>
      confirmTrash;
  // A title and the organisation's tags; the chosen tag record or none.
  std::function<void(const QString& title, const QList<QJsonObject>& tags,
                     std::function<void(std::optional<QJsonObject>)> done)>
      pickTag;
};

// Runs op on ids (the selection, in selection order) in the open folder of browser. done gets the
// message to show, none when nothing was done (a dialog cancelled, or page no longer shown, which
// is checked after every dialog so that a late answer sends nothing), or a failure of "tags" or
// "nodes_bulk".
void runBulk(QWidget* page, AppState& app, FilesBrowser& browser, BulkOp op, const QStringList& ids,
             bool macStyle, const BulkUi& ui, Then<std::optional<QString>> done);

// The message when nothing failed, else "Done: …, failed: …".
QString bulkResultText(const L& l, qint64 ok, qint64 failed, const QString& message);
QString bulkTrashMessage(const L& l);
QString bulkNoTagsText(const L& l);
QString bulkTagTitle(const L& l);

// The trash confirmation: an alert with a red bin, the title, the message, a destructive "Delete"
// ("bulk-trash-confirm") and a default "Cancel" ("bulk-trash-cancel"); true only for "Delete".
void confirmBulkTrash(QWidget* place, const L& l, const QString& title, const QString& message,
                      std::function<void(bool)> done);

// The tag choice as a sheet's content, 420 wide: the title, a group of at most 360 of one row per
// tag ("bulk-tag-<id>": a 12-point dot and the name) and "Cancel" ("bulk-tag-cancel").
class BulkTagSheet : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kWidth = 420;
  static constexpr int kListHeight = 360;

  BulkTagSheet(const L& l, const QString& title, const QList<QJsonObject>& tags,
               QWidget* parent = nullptr);
  const std::optional<QJsonObject>& chosen() const { return chosen_; }

 private:
  std::optional<QJsonObject> chosen_;
};

// Opens the tag sheet over the window of place; done gets the chosen tag or none.
void pickBulkTag(QWidget* place, const L& l, const QString& title, const QList<QJsonObject>& tags,
                 std::function<void(std::optional<QJsonObject>)> done);

}  // namespace app

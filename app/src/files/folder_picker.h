#pragma once

// The folder picker: a destination folder on the server for a copy, a move, an upload or a
// shortcut, chosen by walking the places and folders with a browser of its own. FolderPicker is the
// logic; FolderPickerSheet draws it with the component set ("pick-…" keys); pickFolder opens it in
// a sheet and hands back the chosen crumb.

#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

#include "files/listing.h"

class QKeyEvent;
class QStackedLayout;
class QVBoxLayout;

namespace app {

class MacButton;
class MacGroup;
class MacLabel;

enum class PickPurpose { Copy, Move, Upload, Shortcut };

// Why the open folder cannot be chosen.
enum class PickBlock { None, CannotAdd, AlreadyHere };

// The purpose's texts; name is the start node's "name".
QString pickPageTitle(const L& l, PickPurpose purpose, const QString& name);
QString pickConfirmLabel(const L& l, PickPurpose purpose);
// The Mac-styled title of the root.
QString pickRootTitle(const L& l, PickPurpose purpose);
QString pickBlockText(const L& l, PickBlock block);

class FolderPicker : public QObject {
  Q_OBJECT
 public:
  // start: the node being placed, or for a selection a record with an empty "id", the count text
  // as "name" and the selection's folder as "parent_id". exclude: folder ids never offered.
  FolderPicker(AppState& app, Node start, PickPurpose purpose, QSet<QString> exclude = {},
               FilesListing::Options options = {}, QObject* parent = nullptr);
  ~FolderPicker() override;

  FilesListing& browser() const { return *browser_; }
  const Node& start() const { return start_; }
  PickPurpose purpose() const { return purpose_; }

  // Loads the place list.
  void begin();

  // A folder is open (the only kind of crumb that can be chosen).
  bool folderOpen() const;
  // The subfolders offered: no shortcuts, no external folders, not the start node, none excluded;
  // by name.
  QList<Node> folders() const;
  // The ready places a node can be put in: My drive, Shared with me, My teams.
  QList<Place> places() const;
  PickBlock blocked() const;
  // The crumb that choosing hands back now; none while nothing may be chosen.
  std::optional<Crumb> choice() const;

 Q_SIGNALS:
  void changed();

 private:
  QPointer<FilesListing> browser_;
  Node start_;
  PickPurpose purpose_;
  QSet<QString> exclude_;
};

// The picker as a sheet's content, Mac-styled or plain: the top bar with Cancel or Back and the
// title, the places or the subfolders, and under an open folder the reason it is blocked and the
// confirm button. It closes its sheet with the chosen crumb's key as the value (see pickFolder).
class FolderPickerSheet : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kWidth = 560;
  static constexpr int kHeight = 600;

  FolderPickerSheet(AppState& app, Node start, PickPurpose purpose, bool macStyle,
                    QSet<QString> exclude = {}, FilesListing::Options options = {},
                    QWidget* parent = nullptr);

  FolderPicker& picker() const { return *picker_; }
  const std::optional<Crumb>& chosen() const { return chosen_; }
  // Back: one crumb up, or at the root closes without a choice.
  void back();
  void choose();
  void render();

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void close();

  AppState& app_;
  bool macStyle_;
  FolderPicker* picker_;
  std::optional<Crumb> chosen_;
  MacButton* backButton_;
  MacLabel* title_;
  MacLabel* subtitle_;
  QStackedLayout* body_;
  MacLabel* error_;
  MacLabel* empty_;
  MacGroup* group_;
  QWidget* bottom_;
  MacLabel* blockedText_;
  MacButton* here_;
};

// Opens the picker in a sheet 560 wide and 600 high over the window of place; done gets the chosen
// crumb, or none when it was closed without a choice.
void pickFolder(QWidget* place, AppState& app, const Node& start, PickPurpose purpose,
                bool macStyle, const QSet<QString>& exclude,
                std::function<void(std::optional<Crumb>)> done, FilesListing::Options options = {});

}  // namespace app

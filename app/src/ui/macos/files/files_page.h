#pragma once

// The files page of the window: the places of the root, the folders, lists, trash and external
// storages of the page's FilesBrowser in one table, the in-folder filter and the whole-drive
// search, the selection with its bulk bar, and every action of an item with its sheets and alerts.
// It can be made alone with an AppState (no window around it is needed).

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include "files/browser.h"
#include "files/bulk.h"
#include "files/folder_picker.h"
#include "files/selection.h"
#include "ui/macos/widgets_menu.h"

class QKeyEvent;
class QVBoxLayout;

namespace app {

class ActionGuard;
enum class ShareTab;
class AppState;
class ClockTimer;
class FilesSearch;
class MacButton;
class MacFilesTable;
class MacGroup;
class MacIconButton;
class MacLabel;
class MacLinkButton;
class MacRow;
class MacSegmented;
class MacSpinner;
class MacTextField;

class MacFilesPage : public QWidget {
  Q_OBJECT
 public:
  // Asks the user for local files to upload and hands their paths on (none chosen: an empty list).
  using FileChooser = std::function<void(QWidget* place, std::function<void(QStringList)> done)>;
  struct Options {
    // Empty: the system's file dialog.
    FileChooser chooseFiles;
    FilesBrowser::Options browser;
  };

  explicit MacFilesPage(AppState& state, QWidget* parent = nullptr)
      : MacFilesPage(state, Options(), parent) {}
  MacFilesPage(AppState& state, Options options, QWidget* parent = nullptr);
  ~MacFilesPage() override;

  FilesBrowser& browser() { return *browser_; }
  FilesSearch& search() { return *search_; }
  MacFilesTable* table() const { return table_; }
  // The selected ids in the order they were added.
  const QStringList& selection() const { return selection_.ids(); }
  const std::optional<QString>& anchorId() const { return selection_.anchor(); }
  bool busy() const;
  // The items in the order shown.
  const QList<Node>& shown() const { return shown_; }
  // The menu's entries for one item (the context menu lists them).
  QList<MacMenuEntry> actionsOf(const Node& node);

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  const L& l() const;
  bool canSelect() const;
  bool multi() const { return selection_.multi(); }
  bool alive() const;

  // Building, once.
  void buildHeading(QVBoxLayout* layout);
  void buildToolbar(QVBoxLayout* layout);
  void buildScopeRow(QVBoxLayout* layout);
  void buildBulkBar(QVBoxLayout* layout);
  void buildErrorGroup(QVBoxLayout* layout);
  void buildPlaces(QVBoxLayout* layout);
  void buildTable(QVBoxLayout* layout);
  void buildSearchFooter(QVBoxLayout* layout);
  void connectModels();

  // Rendering: the listing (the shown items) and what depends on the selection alone.
  void listingChanged();
  void render();
  void renderSelection();
  void renderPlaces();
  void renderStatus();

  // The selection, shown again after each change.
  void selectOne(const QString& id);
  void clearSel();
  bool onKey(QKeyEvent* event);
  void openMenu(int index, const QPoint& at);

  // Shared operations.
  void guard(std::function<void(std::function<void(Result<Done>)>)> action);
  void say(const QString& text);
  void alert(const QString& text);

  // Actions.
  void open(const Node& node);
  void quickLook(const Node& node);
  // The preview on screen shows the node the selection moved to.
  void followPreview(const Node& node);
  void rename(const Node& node);
  void newFolder();
  void upload();
  void deleteNode(const Node& node);
  void deleteForever(const Node& node);
  void decline(const Node& node);
  void emptyTrash();
  void notifications();
  void requestReshare(const Node& node);
  void copyMove(const Node& node, PickPurpose purpose);
  void share(const Node& node, ShareTab tab);
  void info(const Node& node);
  void copyPublicLink(const Node& node);
  void copyColleagueLink(const Node& node);
  void bulk(BulkOp op);
  void goUp();
  void refresh();
  QList<MacMenuEntry> bulkActions();
  // The parts of an item's menu, in the order the menu lists them.
  QList<MacMenuEntry> viewEntries(const Node& node);
  QList<MacMenuEntry> infoEntries(const Node& node);
  QList<MacMenuEntry> trashEntries(const Node& node);
  QList<MacMenuEntry> favoriteEntries(const Node& node);
  QList<MacMenuEntry> shareEntries(const Node& node);
  QList<MacMenuEntry> placeEntries(const Node& node);
  QList<MacMenuEntry> editEntries(const Node& node);

  AppState& state_;
  Options options_;
  std::unique_ptr<FilesBrowser> browser_;
  std::unique_ptr<FilesSearch> search_;
  ActionGuard* guard_;
  QList<Node> shown_;
  // The crumb (or the search) the table shows, to scroll back to the top when it changes.
  QString listingKey_;
  FilesSelection selection_;
  std::optional<QString> statusText_;
  std::unique_ptr<ClockTimer> statusTimer_;

  QWidget* column_;
  MacLabel* title_;
  MacLabel* path_;
  QWidget* toolbar_;
  MacButton* up_;
  MacButton* upload_;
  MacButton* mkdir_;
  MacButton* emptyTrash_;
  MacButton* refresh_;
  MacSpinner* spinner_;
  MacSegmented* view_;
  MacIconButton* bell_;
  MacTextField* searchField_;
  QWidget* scopeRow_;
  MacLabel* scopeCaption_;
  MacSegmented* scope_;
  QWidget* bulkBar_;
  MacLabel* bulkCount_;
  QList<MacButton*> bulkButtons_;
  MacButton* bulkDone_;
  MacGroup* errorGroup_;
  MacRow* errorRow_;
  // While the places or a folder are on their way: the server may take its time, or none.
  MacGroup* loadingGroup_;
  MacRow* loadingRow_;
  QWidget* placesBox_;
  MacGroup* places_;
  MacLabel* uploading_;
  MacFilesTable* table_;
  MacButton* more_;
  MacLabel* hint_;
};

}  // namespace app

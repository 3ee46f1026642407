#pragma once

// The sheet that creates a sync pair: a local folder chosen through the system's folder dialog, a
// server folder found by walking the storages ("list_remote" straight through the control client,
// so browsing refreshes nothing), a direction, then "pair_add" through the state.

#include <QHash>
#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QScrollArea;
class QStackedLayout;
class QVBoxLayout;

namespace app {

class AppState;
class L;
class MacButton;
class MacGroup;
class MacLabel;
class MacPopup;
class MacRow;

// Asks the user for a local folder and hands back the path as the system gave it (a final "/"
// may be there), or none when the dialog was cancelled or failed.
using LocalFolderChooser =
    std::function<void(QWidget* context, std::function<void(std::optional<QString> path)> done)>;
// The system's folder dialog, captioned with the prompt in Russian (in both languages).
void systemFolderChooser(QWidget* context, std::function<void(std::optional<QString> path)> done);

class MacAddPairSheet : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kHeight = 500;

  struct Item {
    QString id;
    QString title;
    friend bool operator==(const Item&, const Item&) = default;
  };

  // Starts loading the storage list at once. An empty chooser is the system's folder dialog.
  explicit MacAddPairSheet(AppState& state, LocalFolderChooser chooser = {},
                           QWidget* parent = nullptr);

  const std::optional<QString>& localPath() const { return local_; }
  const QString& direction() const { return direction_; }
  const QList<Item>& crumbs() const { return crumbs_; }
  const QList<Item>& items() const { return items_; }
  bool loading() const { return loading_; }
  const std::optional<QString>& error() const { return error_; }

  void chooseLocal();
  // Sets every text and value from the sheet's state and the language.
  void render();

 private:
  // Loads one level: the storage list without a folder.
  void _load(const std::optional<QString>& folder);
  void open(const Item& item);
  void openCrumb(int index);
  void create();
  void renderCrumbs(const L& l);
  void renderItems();

  AppState& state_;
  LocalFolderChooser chooser_;
  std::optional<QString> local_;
  QString direction_ = QStringLiteral("both");
  QList<Item> crumbs_;
  QList<Item> items_;
  bool loading_ = true;
  std::optional<QString> error_;
  // Counts the loads started; a reply of an older load than the last is dropped.
  int loads_ = 0;

  MacLabel* title_;
  MacGroup* group_;
  MacRow* localRow_;
  MacButton* choose_;
  MacRow* directionRow_;
  MacPopup* directionPopup_;
  MacRow* hintRow_;
  MacLabel* serverHeader_;
  QWidget* crumbLine_;
  MacButton* cancel_;
  MacButton* create_;
  QStackedLayout* box_;
  MacLabel* errorText_;
  QWidget* list_;
  QVBoxLayout* listLayout_;
  QHash<QString, MacRow*> rows_;
  // The crumb line's widgets, made anew when the crumbs change.
  QList<Item> shownCrumbs_;
  QList<QWidget*> crumbWidgets_;
};

}  // namespace app

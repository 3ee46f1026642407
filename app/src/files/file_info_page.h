#pragma once

// The details the server keeps of one node: its facts, classification and tags, the pages of its
// comments, tags, viewers and change subscription, the checksum, and the versions of a file to
// open, send on or make current.

#include <QJsonObject>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

#include "files/local_files.h"
#include "ui/adaptive_page.h"

namespace app {

class AppState;
class CopyTarget;

class FileInfoPage : public AdaptivePage {
  Q_OBJECT
 public:
  // back: the title of the back control; l: the page's language (none: the window's); target:
  // where "Send a copy" puts a version (none: the save dialog); cacheRoot: the user's cache
  // folder that holds the fetched copies (empty: $XDG_CACHE_HOME, else ~/.cache).
  FileInfoPage(AppState& app, const QJsonObject& node, bool macStyle, const QString& back = {},
               LFn l = {}, CopyTarget* target = nullptr, const QString& cacheRoot = {});

  const QJsonObject& node() const { return node_; }
  const std::optional<QList<QJsonObject>>& versions() const { return versions_; }
  const std::optional<QString>& error() const { return error_; }
  bool busy() const { return busy_; }
  bool folder() const;
  // The position among the versions of the one that is current now: the one marked so, else the
  // first (the highest number); -1 without versions.
  qsizetype currentIndex() const;
  QString checksum() const;
  // Whether something done from the page (a version made current, comments, tags) changed the
  // node on the server, so that a list showing it is stale.
  bool changed() const { return changed_; }

  // Fetches the node and, for a file, its versions again; done runs when both have answered.
  void load(std::function<void()> done = {});
  // The menu of one version's actions.
  void versionMenu(const QJsonObject& version, bool current);
  // Where a version's copy goes: "open/<safe id>-v<number, else safe version id>/<safe name>"
  // inside the private folder.
  Result<QString> versionCopyPath(const QJsonObject& version) const;

 protected:
  void render() override;

 private:
  QWidget* head();
  QWidget* chips();
  QList<QWidget*> details();
  QWidget* links();
  void restore(const QJsonObject& version, qint64 number);
  void fetchAnd(const QJsonObject& version, bool open);
  void fetch(const QJsonObject& version, std::function<void(Result<QString>)> done);
  void setBusy(bool busy);
  // Loads the page again after a page opened from it has closed, when the condition holds then.
  std::function<void()> reloadAfter(std::function<bool()> when);

  AppState& app_;
  QString back_;
  CopyTarget* target_;
  PrivateCache cache_;
  QJsonObject node_;
  std::optional<QList<QJsonObject>> versions_;
  std::optional<QString> error_;
  bool busy_ = false;
  bool changed_ = false;
  QWidget* head_ = nullptr;
};

// The page over the context (pushed onto its pages, else in a sheet of its window); done runs
// when it has closed.
void openFileInfo(QWidget* context, AppState& app, const QJsonObject& node, bool macStyle,
                  const QString& back = {}, std::function<void()> done = {});

}  // namespace app

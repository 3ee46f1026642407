#pragma once

// The model behind every page that walks the server's files: the places of the root, the trail
// of crumbs down to the open folder, the listing of the open crumb with a cache per crumb, the
// in-folder filter and the sort order, and the file operations on what is listed. It asks the
// core through the state's control client and emits changed() after each change.

#include <QHash>
#include <QImage>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

#include "json_text.h"
#include "l10n/app_localizations.h"
#include "result.h"

namespace app {

class AppState;
class ClockTimer;

using Node = QJsonObject;

// A node's id as text, as ids are compared and sent.
QString idOf(const Node& node);

enum class PlaceKind {
  personal,
  shared,
  teams,
  outgoing,
  counterparties,
  links,
  recent,
  favorites,
  shortcuts,
  trash,
  external,
};
inline constexpr int kPlaceKinds = 11;

enum class CrumbMode { folder, storages, list, trash, external };
enum class FilesSort { name, date, size };

// "personal", "shared", … : the kind's own name, as crumb ids and element keys use it.
QString placeKindName(PlaceKind kind);
QString crumbModeName(CrumbMode mode);

struct Crumb {
  QString id;
  QString title;
  CrumbMode mode = CrumbMode::folder;
  std::optional<QString> kind;     // storages crumb: "team" or "external"
  std::optional<QString> list;     // list crumb: the server's list id
  std::optional<PlaceKind> place;  // first crumb only
  std::optional<QString> conn;     // external crumb below the connection list
  QString path;                    // inside the external connection

  // mode|id|list|kind|conn|path, an absent value written as "null".
  QString key() const;
  bool operator==(const Crumb& other) const { return key() == other.key(); }
};

struct Place {
  PlaceKind kind = PlaceKind::personal;
  std::optional<QString> title;
  std::optional<QString> list;
  bool fromServer = false;
  std::optional<Node> root;
  QList<Node> roots;

  bool ready() const;
};

QString placeTitle(const L& l, PlaceKind kind);
// The server's title in the Russian interface when it has one; the built-in title otherwise.
QString placeLabel(const L& l, const Place& place);
bool isShortcut(const Node& node);

struct TrashCounts {
  qint64 deleted = 0;
  qint64 failed = 0;
};
struct BulkCounts {
  qint64 ok = 0;
  qint64 failed = 0;
};
struct BulkArgs {
  std::optional<QString> parentId;
  QStringList tagAdd;
};

// Refusal of a typed name before anything is sent.
QString badNameText(const L& l);
// A name the user typed for a new folder or a rename that must not be sent: one with "/", or
// "." or "..", which would name another place.
bool isBadTypedName(const QString& name);

// What an operation hands its caller when it ends.
template <class T>
using Then = std::function<void(Result<T>)>;

class FilesBrowser : public QObject {
  Q_OBJECT
 public:
  // Thumbnails: fetches running at once, the side of the decoded image, the largest file fetched.
  static constexpr int kThumbFetches = 4;
  static constexpr int kThumbSide = 168;
  static constexpr qint64 kThumbMaxBytes = 4194304;

  struct Options {
    // The user's cache folder, whose "Skerry/<instance>" holds the open copies and thumbnails;
    // empty: $XDG_CACHE_HOME, else ~/.cache.
    QString cacheRoot;
  };

  FilesBrowser(AppState& app, Options options, QObject* parent = nullptr);
  explicit FilesBrowser(AppState& app, QObject* parent = nullptr)
      : FilesBrowser(app, Options(), parent) {}
  ~FilesBrowser() override;

  // One value for the whole process: the files page's list or icon view.
  static bool iconsView;

  AppState& app() const { return app_; }
  const QList<Crumb>& crumbs() const { return crumbs_; }
  const std::optional<QList<Node>>& items() const { return items_; }
  const QList<QJsonObject>& remotes() const { return remotes_; }
  const std::optional<QString>& error() const { return error_; }
  const QString& query() const { return query_; }
  FilesSort sort() const { return sort_; }
  int uploadDone() const { return uploadDone_; }
  int uploadTotal() const { return uploadTotal_; }
  const QHash<QString, QString>& thumbs() const { return thumbs_; }
  const QSet<QString>& thumbsLoading() const { return thumbsLoading_; }
  // The decoded thumbnail of a node id (at most kThumbSide on its longer side); null when none.
  QImage thumbImage(const QString& id) const { return thumbImages_.value(id); }
  bool disposed() const { return disposed_; }
  const QList<Place>& places() const { return places_; }
  bool serverPlaces() const { return serverPlaces_; }
  const QJsonObject& can() const { return can_; }
  const QHash<QString, QList<Node>>& cache() const { return cache_; }

  CrumbMode mode() const;
  QString title() const;
  std::optional<PlaceKind> place() const;
  bool atRoot() const { return crumbs_.isEmpty(); }
  bool canGoUp() const { return !crumbs_.isEmpty(); }
  bool inTrash() const { return mode() == CrumbMode::trash; }
  bool inList() const { return mode() == CrumbMode::list; }
  bool inExternal() const { return mode() == CrumbMode::external; }
  bool canDecline() const;
  bool canSelect() const;
  bool canCreate() const;

  static bool isExternal(const Node& node);
  static QJsonObject canOf(const Node& node);
  static std::optional<PlaceKind> kindOf(const QString& serverKind);

  // No notification after it; running operations finish and only update the state.
  void dispose();

  // Navigation. Loading failures become error() and a notification; only load() without a crumb
  // fails.
  void loadRoot(Then<Done> done = {});
  void openPlace(const Place& place, const QString& label, Then<Done> done = {});
  void openFolder(const Node& node, std::optional<PlaceKind> place = std::nullopt,
                  Then<Done> done = {});
  void up(Then<Done> done = {});
  void refresh(Then<Done> done = {});
  void load(Then<Done> done = {});
  void setSort(FilesSort sort);
  void setQuery(const QString& text);
  QList<Node> visible(bool foldersFirst = false) const;
  // The instance's offline copies of favourites as node records.
  void offlineFavorites(Then<QList<Node>> done);

  // Operations. Each keeps the crumb it began in: its destination is fixed at its start and an
  // in-place edit lands in that crumb's listing. Control-command failures reach done unchanged.
  // The local path of the file: an offline copy when one matches, else a fresh open copy.
  void download(const Node& node, Then<QString> done);
  // A shortcut's target (from "node_info"), else the node itself.
  void resolve(const Node& node, Then<Node> done);
  // download, then the host opens the file with its default application; the host's failure,
  // or its refusal (the opener's message), is a failure of kind Host.
  void openFile(const Node& node, Then<Done> done);
  // download, then the host's Quick Look panel shows it.
  void quickLook(const Node& node, Then<Done> done);
  // The names the server gave the files sent, in order (a taken name gets another one).
  void upload(const QStringList& paths, Then<QStringList> done);
  void createFolder(const QString& name, Then<Done> done);
  void rename(const Node& node, const QString& name, Then<Done> done);
  // The name the server gave the node in its new folder (a taken name gets another one).
  void moveTo(const Node& node, const QString& parentId, Then<QString> done);
  // The name of the copy.
  void copyTo(const Node& node, const QString& parentId, Then<QString> done);
  void createShortcut(const Node& node, const QString& parentId, Then<QString> done);
  void copyToDrive(const Node& node, Then<QString> done);
  // Into the server's trash; an external entry is deleted.
  void deleteNode(const Node& node, Then<Done> done);
  void deleteForever(const Node& node, Then<Done> done);
  void restore(const Node& node, Then<Done> done);
  // Asks for the node again ("node_info") and lays the answer over its row in the open folder.
  void reloadNode(const Node& node, Then<Done> done);
  void emptyTrash(Then<TrashCounts> done);
  void setFavorite(const Node& node, bool on, Then<Done> done);
  void decline(const Node& node, Then<Done> done);
  void bulk(const QString& op, const QStringList& ids, const BulkArgs& args, Then<BulkCounts> done);

  // Queues a thumbnail for a node shown as an icon; failures are never reported.
  void ensureThumb(const Node& node);
  // The nodes whose cells are in view now: the queue becomes exactly those that still need a
  // thumbnail, so cells scrolled away start no fetch.
  void setThumbsInView(const QList<Node>& nodes);
  // The folder sub inside the private cache folder, made when missing.
  Result<QString> cacheDir(const QString& sub) const;

 Q_SIGNALS:
  void changed();

 private:
  struct Impl;
  void notify();
  Place serverPlace(PlaceKind kind, const QJsonObject& item) const;
  QList<Place> builtInPlaces() const;
  void push(const Crumb& crumb, const QJsonObject& can);
  void reload(const Crumb& crumb, std::function<void()> done);
  void fetch(const Crumb& crumb, Then<QList<Node>> done);
  void fetchList(const Crumb& crumb, Then<QList<Node>> done);
  void fetchTrash(const std::optional<QString>& cursor, QList<Node> sofar, Then<QList<Node>> done);
  void call(const QString& command, const Params& params,
            std::function<void(const QJsonObject&)> ok, std::function<void(const Failure&)> failed);
  std::optional<Crumb> openCrumb() const;
  void editListing(const std::optional<Crumb>& crumb,
                   const std::function<void(QList<Node>&)>& edit);
  void dropFrom(const std::optional<Crumb>& crumb, const QString& id);
  void fetchOpenCopy(const Node& node, Then<QString> done);
  void handOver(const Node& node, bool preview, Then<Done> done);
  void sendNext(const Crumb& crumb, const QStringList& paths, QStringList sent,
                Then<QStringList> done);
  void placeInto(const QString& command, const Node& node, const QString& parentId,
                 Then<QString> done);
  std::function<void(const QJsonObject&)> reloading(const Crumb& crumb, Then<Done> done);
  std::function<void(const QJsonObject&)> dropping(const Node& node, Then<Done> done);
  Failure refusedName() const;
  void dropWanted();
  void pumpThumbs();
  void fetchThumb(const Node& node);
  static QImage decodeThumb(const QString& path);

  AppState& app_;
  Options options_;
  QList<Crumb> crumbs_;
  std::optional<QList<Node>> items_;
  QList<QJsonObject> remotes_;
  std::optional<QString> error_;
  QString query_;
  FilesSort sort_ = FilesSort::name;
  int uploadDone_ = 0;
  int uploadTotal_ = 0;
  QHash<QString, QString> thumbs_;
  QHash<QString, QImage> thumbImages_;
  QSet<QString> thumbsLoading_;
  bool disposed_ = false;
  QList<Place> places_;
  bool serverPlaces_ = false;
  QJsonObject can_;
  QHash<QString, QList<Node>> cache_;
  std::unique_ptr<Impl> impl_;
};

// "telemetry_event" for a node; failures are swallowed.
void reportFileEvent(AppState& app, const QString& type, const Node& node,
                     const std::optional<QString>& target = std::nullopt);

}  // namespace app

#pragma once

// The model behind every page that walks the server's files: the places of the root, the trail
// of crumbs down to the open folder, the listing of the open crumb with a cache per crumb, the
// in-folder filter and the sort order, and the thumbnails of what is listed. It asks the core
// through the state's control client and emits changed() after each change.

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include "files/file_node.h"
#include "files/local_files.h"
#include "files/thumbnails.h"
#include "l10n/app_localizations.h"
#include "result.h"

namespace app {

class AppState;

enum class PlaceKind {
  Personal,
  Shared,
  Teams,
  Outgoing,
  Counterparties,
  Links,
  Recent,
  Favorites,
  Shortcuts,
  Trash,
  External,
};
inline constexpr int kPlaceKinds = 11;

enum class CrumbMode { Folder, Storages, List, Trash, External };
enum class FilesSort { Name, Date, Size };

// "personal", "shared", … : the kind's own name, as crumb ids and element keys use it.
QString placeKindName(PlaceKind kind);
QString crumbModeName(CrumbMode mode);

struct Crumb {
  QString id;
  QString title;
  CrumbMode mode = CrumbMode::Folder;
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
  PlaceKind kind = PlaceKind::Personal;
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

// What an operation hands its caller when it ends.
template <class T>
using Then = std::function<void(Result<T>)>;

class FilesListing : public QObject {
  Q_OBJECT
 public:
  struct Options {
    // The user's cache folder, whose "Skerry/<instance>" holds the open copies and thumbnails;
    // empty: $XDG_CACHE_HOME, else ~/.cache.
    QString cacheRoot;
  };

  FilesListing(AppState& app, Options options, QObject* parent = nullptr);
  explicit FilesListing(AppState& app, QObject* parent = nullptr)
      : FilesListing(app, Options(), parent) {}
  ~FilesListing() override;

  // One value for the whole process: the files page's list or icon view.
  static bool iconsView;

  AppState& app() const { return app_; }
  const QList<Crumb>& crumbs() const { return crumbs_; }
  const std::optional<QList<Node>>& items() const { return items_; }
  const QList<QJsonObject>& remotes() const { return remotes_; }
  const std::optional<QString>& error() const { return error_; }
  const QString& query() const { return query_; }
  FilesSort sort() const { return sort_; }
  Thumbnails& thumbnails() { return thumbs_; }
  const Thumbnails& thumbnails() const { return thumbs_; }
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
  bool inTrash() const { return mode() == CrumbMode::Trash; }
  bool inList() const { return mode() == CrumbMode::List; }
  bool inExternal() const { return mode() == CrumbMode::External; }
  bool canDecline() const;
  bool canSelect() const;
  bool canCreate() const;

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

 Q_SIGNALS:
  void changed();

 protected:
  // What the operations on the listing build on.
  void notify();
  const PrivateCache& privateCache() const { return privateCache_; }
  std::optional<Crumb> openCrumb() const;
  // A crumb an operation began in, listed again: shown when it is still open, else only cached.
  void reload(const Crumb& crumb, std::function<void()> done);
  // The crumb's listing edited in place: the one shown, or the cached one of a crumb left.
  void editListing(const std::optional<Crumb>& crumb,
                   const std::function<void(QList<Node>&)>& edit);
  void dropFrom(const std::optional<Crumb>& crumb, const QString& id);

 private:
  struct Impl;
  Place serverPlace(PlaceKind kind, const QJsonObject& item) const;
  QList<Place> builtInPlaces() const;
  void push(const Crumb& crumb, const QJsonObject& can);
  void fetch(const Crumb& crumb, Then<QList<Node>> done);
  void fetchList(const Crumb& crumb, Then<QList<Node>> done);
  void fetchTrash(const std::optional<QString>& cursor, QList<Node> sofar, Then<QList<Node>> done);

  AppState& app_;
  PrivateCache privateCache_;
  Thumbnails thumbs_;
  QList<Crumb> crumbs_;
  std::optional<QList<Node>> items_;
  QList<QJsonObject> remotes_;
  std::optional<QString> error_;
  QString query_;
  FilesSort sort_ = FilesSort::Name;
  bool disposed_ = false;
  QList<Place> places_;
  bool serverPlaces_ = false;
  QJsonObject can_;
  QHash<QString, QList<Node>> cache_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace app

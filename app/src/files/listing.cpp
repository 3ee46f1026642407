/*
 * Keeps a walk through the server's places as a trail of crumbs, together with the listing of the
 * last one. loadRoot() fetches the storages and places that the rest relies on; an empty trail is
 * that root. Opening something pushes a crumb, and load() shows what the cache holds under the
 * crumb's key while it asks the core again. The answer goes into the cache and is shown if that
 * crumb is still open, since replies may come after the user has moved on. visible() sorts and
 * filters the listing without changing it.
 */
#include "files/listing.h"

#include <QJsonArray>

#include <algorithm>
#include <vector>

#include "json_text.h"
#include "state.h"

namespace app {

// One flag for the whole process, not one per listing.
bool FilesListing::iconsView = false;

namespace {

const QString kFolder = QStringLiteral("folder");

// A value that is no array gives an empty list and entries that are no objects are skipped, so an
// odd reply yields fewer rows instead of a failure.
QList<QJsonObject> mapsOf(const QJsonValue& list) {
  QList<QJsonObject> out;
  for (const QJsonValue& entry : list.toArray())
    if (entry.isObject()) out.append(entry.toObject());
  return out;
}

// Each record passes through fromServer(), so a local path key in a reply is not taken for a file
// of this machine.
QList<Node> nodesFromServer(const QJsonValue& list) {
  QList<Node> out;
  for (const QJsonObject& item : mapsOf(list)) out.append(fromServer(item));
  return out;
}

// Only this code of the core counts as being offline and opens the way to the offline favorites;
// other failures are shown as errors.
bool isNetwork(const Failure& failure) {
  return failure.isIpc() && failure.code == QStringLiteral("network");
}

struct KindRow {
  const char* name;
  const char* server;
  const char* en;
  const char* ru;
};
// Indexed by the value of PlaceKind, so the rows must keep the enum's order; kindOf() turns a row
// number back into a kind. The name is used in crumb ids, the server's spelling only to read its
// reply: "public_links" is read as the kind named "links".
constexpr KindRow kKinds[kPlaceKinds] = {
    {"personal", "personal", "My drive", "Мой диск"},
    {"shared", "shared_with_me", "Shared with me", "Доступные мне"},
    {"teams", "teams", "My teams", "Мои команды"},
    {"outgoing", "outgoing_shares", "Shared by me", "Предоставленные мной"},
    {"counterparties", "counterparties", "My counterparties", "Мои контрагенты"},
    {"links", "public_links", "My public links", "Мои публичные ссылки"},
    {"recent", "recent", "Recent", "Недавние"},
    {"favorites", "favorites", "Favorites", "Избранное"},
    {"shortcuts", "shortcuts", "Shortcuts", "Ярлыки"},
    {"trash", "trash", "Trash", "Корзина"},
    {"external", "external", "External storages", "Внешние хранилища"},
};

// The name is the storage's title, else its kind. A "can" that is no object becomes an empty one,
// which canCreate() takes as permission in a folder.
Node storageNode(const QJsonObject& storage) {
  const std::optional<QString> title = presentText(storage.value(QStringLiteral("title")));
  const QJsonValue can = storage.value(QStringLiteral("can"));
  return Node{{"id", textOrEmpty(storage.value(QStringLiteral("root_id")))},
              {"name", title.value_or(textOrEmpty(storage.value(QStringLiteral("kind"))))},
              {"type", kFolder},
              {"storage_kind", storage.value(QStringLiteral("kind"))},
              {"can", can.isObject() ? can : QJsonObject()}};
}

// The rights are derived from "read_only": when it is true, creating and writing are off; when it
// is missing, the connection counts as writable. The empty path stands for the connection's top
// level.
Node connectionNode(const QJsonObject& item) {
  const QString id = textOrEmpty(item.value(QStringLiteral("id")));
  const bool readOnly = item.value(QStringLiteral("read_only")).toBool(false);
  return Node{
      {"id", QStringLiteral("ext:") + id},
      {"name", textOrEmpty(item.value(QStringLiteral("name")))},
      {"type", kFolder},
      {"ext_kind", item.value(QStringLiteral("kind"))},
      {"external", QJsonObject{{"conn", id}, {"path", QString()}}},
      {"can", QJsonObject{{"read", true}, {"create_children", !readOnly}, {"write", !readOnly}}}};
}

// An entry has no id of the server, so one is made from its connection and path: "3" and
// "docs/a.txt" give "ext:3:docs/a.txt". The path alone could occur in two connections.
Node entryNode(const QString& conn, const QJsonObject& item) {
  const QString path = textOrEmpty(item.value(QStringLiteral("path")));
  Node node{{"id", QStringLiteral("ext:%1:%2").arg(conn, path)},
            {"name", textOrEmpty(item.value(QStringLiteral("name")))},
            {"external", QJsonObject{{"conn", conn}, {"path", path}}},
            {"can", canOf(item)}};
  // A missing or null value leaves the key out of the node altogether, so readers meet either a
  // real value or no key.
  for (const char* key : {"type", "size", "modified_at"}) {
    const QJsonValue value = item.value(QLatin1String(key));
    if (!value.isUndefined() && !value.isNull()) node.insert(QLatin1String(key), value);
  }
  return node;
}

// Sets "offline_path" itself, because here the path comes from the core's list of local copies.
// The rights are fixed to reading and downloading.
Node offlineNode(const QJsonObject& item) {
  Node node{{"id", textOrEmpty(item.value(QStringLiteral("id")))},
            {"name", textOrEmpty(item.value(QStringLiteral("name")))},
            {"type", QStringLiteral("file")},
            {"favorite", true},
            {"offline_path", textOrEmpty(item.value(QStringLiteral("path")))},
            {"can", QJsonObject{{"read", true}, {"download", true}}}};
  for (const char* key : {"size", "modified_at", "mime", "etag"}) {
    const QJsonValue value = item.value(QLatin1String(key));
    if (!value.isUndefined() && !value.isNull()) node.insert(QLatin1String(key), value);
  }
  return node;
}

QString lowerName(const Node& node) {
  return textOrEmpty(node.value(QStringLiteral("name"))).toLower();
}

// The instance's id is part of the folder, which keeps the files of different instances apart.
PrivateCache privateCacheOf(AppState& app, const QString& cacheRoot) {
  return PrivateCache(cacheRoot.isEmpty() ? defaultCacheBase() : cacheRoot,
                      {QStringLiteral("Skerry"), app.instance().id()});
}

}  // namespace

QString placeKindName(PlaceKind kind) {
  return QLatin1String(kKinds[int(kind)].name);
}

QString crumbModeName(CrumbMode mode) {
  switch (mode) {
    case CrumbMode::Folder:
      return QStringLiteral("folder");
    case CrumbMode::Storages:
      return QStringLiteral("storages");
    case CrumbMode::List:
      return QStringLiteral("list");
    case CrumbMode::Trash:
      return QStringLiteral("trash");
    case CrumbMode::External:
      return QStringLiteral("external");
  }
  return {};
}

// Identifies a listing for the cache and for late replies, so all that selects its content is in
// it, while the title and the place are not. Folder "42" gives "folder|42|null|null|null|". An
// absent value is written as "null", which keeps it distinct from an empty one.
QString Crumb::key() const {
  const QString none = QStringLiteral("null");
  return QStringList{crumbModeName(mode), id,  list.value_or(none), kind.value_or(none),
                     conn.value_or(none), path}
      .join(QLatin1Char('|'));
}

// A place named by the server needs a root or a list. A built-in one needs its root, or at least
// one storage for the teams and the external storages; the trash needs nothing, and the remaining
// kinds cannot be opened without the server's list.
bool Place::ready() const {
  if (fromServer) return root.has_value() || list.has_value();
  switch (kind) {
    case PlaceKind::Personal:
    case PlaceKind::Shared:
      return root.has_value();
    case PlaceKind::Teams:
    case PlaceKind::External:
      return !roots.isEmpty();
    case PlaceKind::Trash:
      return true;
    default:
      return false;
  }
}

QString placeTitle(const L& l, PlaceKind kind) {
  return l.pick(kKinds[int(kind)].en, kKinds[int(kind)].ru);
}

// The server's title is used only in the Russian interface; other languages, and an empty title,
// take the built-in one.
QString placeLabel(const L& l, const Place& place) {
  if (place.title && !place.title->isEmpty() && l.isRu()) return *place.title;
  return placeTitle(l, place.kind);
}

// The listing in the order shown, made once per listing and order; a key of the filter only picks
// rows from it. It holds a copy of the listing it was made from: any change to the listing
// detaches the page's copy from it, so other data means another listing.
struct FilesListing::Impl {
  struct Order {
    // Holding this copy keeps its memory in use, so no other listing can turn up at the same
    // address; the pointer comparison in visible() depends on that.
    QList<Node> source;
    FilesSort sort = FilesSort::Name;
    bool foldersFirst = false;
    QList<Node> rows;
    QStringList names;  // lower-cased, as the filter matches them
  };
  std::optional<Order> order;
};

FilesListing::FilesListing(AppState& app, Options options, QObject* parent)
    : QObject(parent),
      app_(app),
      privateCache_(privateCacheOf(app, options.cacheRoot)),
      thumbs_(app, privateCache_),
      impl_(std::make_unique<Impl>()) {
  // A thumbnail that arrives changes no item, but the rows have to be drawn again to show it.
  connect(&thumbs_, &Thumbnails::arrived, this, [this] { notify(); });
}

FilesListing::~FilesListing() = default;

void FilesListing::notify() {
  if (!disposed_) Q_EMIT changed();
}

// Meant for an owner about to go away. The flag silences replies that are still on their way, and
// the disconnect drops the receivers at once; the object itself lives on until it is deleted.
void FilesListing::dispose() {
  disposed_ = true;
  disconnect(this, &FilesListing::changed, nullptr, nullptr);
}

// Folder stands for the root as well, so a caller to whom the difference matters has to look at
// the crumbs first, as canCreate() does.
CrumbMode FilesListing::mode() const {
  return crumbs_.isEmpty() ? CrumbMode::Folder : crumbs_.last().mode;
}
QString FilesListing::title() const {
  return crumbs_.isEmpty() ? QString() : crumbs_.last().title;
}
// Taken from the first crumb, because the place belongs to the whole trail and deeper crumbs do
// not carry it.
std::optional<PlaceKind> FilesListing::place() const {
  return crumbs_.isEmpty() ? std::nullopt : crumbs_.first().place;
}

// One crumb means the top level of the place; inside a shared folder the answer is false.
bool FilesListing::canDecline() const {
  return crumbs_.size() == 1 && place() == PlaceKind::Shared && mode() == CrumbMode::Folder;
}

bool FilesListing::canSelect() const {
  return !crumbs_.isEmpty() && mode() == CrumbMode::Folder && items_ && !items_->isEmpty();
}

// In a folder, empty rights count as permission, and "write" decides only when "create_children"
// is missing or null. So {} and {"write": true} allow creating, while {"create_children": false,
// "write": true} does not. An external listing is stricter: it needs an open connection and an
// explicit true, so the list of connections itself refuses.
bool FilesListing::canCreate() const {
  if (crumbs_.isEmpty()) return false;
  auto isTrue = [this](const char* key) { return can_.value(QLatin1String(key)) == true; };
  if (mode() == CrumbMode::External) return crumbs_.last().conn && isTrue("create_children");
  if (mode() != CrumbMode::Folder) return false;
  if (can_.isEmpty() || isTrue("create_children")) return true;
  const QJsonValue create = can_.value(QStringLiteral("create_children"));
  if (!create.isUndefined() && !create.isNull()) return false;
  return isTrue("write");
}

std::optional<PlaceKind> FilesListing::kindOf(const QString& serverKind) {
  for (int i = 0; i < kPlaceKinds; ++i)
    if (serverKind == QLatin1String(kKinds[i].server)) return PlaceKind(i);
  return std::nullopt;
}

// ---- navigation ----

void FilesListing::loadRoot(Then<Done> done) {
  // The old trail and rows go, and that is signalled, before any call is made, so a view shows its
  // waiting state. places_ and remotes_ keep their former values until the answers are in.
  items_.reset();
  error_.reset();
  crumbs_.clear();
  thumbs_.dropWanted();
  notify();
  auto finish = [this, done](const std::optional<Failure>& failure) {
    // A trail opened meanwhile keeps what it shows.
    if (!crumbs_.isEmpty()) {
      if (done) done(Done{});
      return;
    }
    if (failure) {
      // Starting without a network, with offline favorites on, offers the Favorites place alone.
      // Its list is set but empty: set, so that ready() holds and openPlace() takes it for a list;
      // empty, so that fetchList() goes to the local copies without asking the server.
      if (isNetwork(*failure) && app_.offlineFavoritesOn()) {
        Place offline;
        offline.kind = PlaceKind::Favorites;
        offline.list = QString();
        offline.fromServer = true;
        places_ = {offline};
        serverPlaces_ = true;
        items_ = QList<Node>();
      } else {
        error_ = failure->text;
      }
    }
    notify();
    if (done) done(Done{});
  };
  // The storages have to be there before the places: serverPlace() looks up a root's rights among
  // them, and builtInPlaces() is made from them entirely.
  app_.ipc().call(QStringLiteral("list_remote"), {}, this, [this, finish](const Reply& reply) {
    if (!reply) return finish(reply.failure());
    remotes_ = mapsOf(reply->value(QStringLiteral("value")));
    app_.ipc().call(QStringLiteral("places"), {}, this, [this, finish](const Reply& answer) {
      QList<Place> server;
      if (answer)
        for (const QJsonObject& item : replyItems(*answer)) {
          const auto kind = kindOf(item.value(QStringLiteral("kind")).toString());
          if (!kind) continue;
          server.append(serverPlace(*kind, item));
        }
      // Checked before places_ and items_ are written, since items_ belongs to the crumb opened in
      // the meantime.
      if (!crumbs_.isEmpty()) return finish(std::nullopt);
      // A failed "places" call ends here too, with an empty list, and is no error for the user:
      // the places are then made from the storages.
      serverPlaces_ = !server.isEmpty();
      places_ = serverPlaces_ ? server : builtInPlaces();
      // An empty list, not none: none would mean that the root is still loading.
      items_ = QList<Node>();
      finish(std::nullopt);
    });
  });
}

Place FilesListing::serverPlace(PlaceKind kind, const QJsonObject& item) const {
  Place place;
  place.kind = kind;
  place.title = presentText(item.value(QStringLiteral("title")));
  place.list = presentText(item.value(QStringLiteral("list")));
  place.fromServer = true;
  if (const auto rootId = presentText(item.value(QStringLiteral("root_id")))) {
    QJsonObject can;
    bool found = false;
    for (const QJsonObject& storage : remotes_)
      if (textOrEmpty(storage.value(QStringLiteral("root_id"))) == *rootId) {
        can = canOf(storage);
        found = true;
        break;
      }
    // A team root that matches no storage gets an explicit refusal, because empty rights would let
    // canCreate() allow it. The roots of other kinds keep the empty rights.
    if (!found && kind == PlaceKind::Teams)
      can = QJsonObject{{"create_children", false}, {"write", false}};
    place.root = Node{{"id", *rootId},
                      {"name", place.title.value_or(QString())},
                      {"type", kFolder},
                      {"storage_kind", item.value(QStringLiteral("kind"))},
                      {"can", can}};
  }
  return place;
}

// Makes one place for each kind, in the enum's order, including those with nothing to open;
// ready() tells them apart later. My drive and Shared with me take the first storage of their
// kind, teams and external storages take all of theirs.
QList<Place> FilesListing::builtInPlaces() const {
  auto rootsOf = [this](const char* kind) {
    QList<Node> roots;
    for (const QJsonObject& storage : remotes_)
      if (storage.value(QStringLiteral("kind")).toString() == QLatin1String(kind))
        roots.append(storageNode(storage));
    return roots;
  };
  QList<Place> out;
  for (int i = 0; i < kPlaceKinds; ++i) {
    Place place;
    place.kind = PlaceKind(i);
    if (place.kind == PlaceKind::Personal || place.kind == PlaceKind::Shared) {
      const QList<Node> roots =
          rootsOf(place.kind == PlaceKind::Personal ? "personal" : "shared_with_me");
      if (!roots.isEmpty()) place.root = roots.first();
    } else if (place.kind == PlaceKind::Teams) {
      place.roots = rootsOf("team");
    } else if (place.kind == PlaceKind::External) {
      place.roots = rootsOf("external");
    }
    out.append(place);
  }
  return out;
}

void FilesListing::openPlace(const Place& place, const QString& label, Then<Done> done) {
  query_.clear();
  // Works on the locals by reference and moves done away, so it may run only once and only before
  // openPlace() returns. The root is renamed to the label, which makes the crumb read like the row
  // that was opened.
  auto openRoot = [&] {
    if (!place.root) {
      if (done) done(Done{});
      return;
    }
    Node root = *place.root;
    root.insert(QStringLiteral("name"), label);
    openFolder(root, place.kind, std::move(done));
  };
  Crumb crumb;
  crumb.title = label;
  // Only the first crumb records the place, and place() reads it from there.
  if (crumbs_.isEmpty()) crumb.place = place.kind;
  const QString name = placeKindName(place.kind);
  if (place.kind == PlaceKind::Trash) {
    crumb.id = QStringLiteral("place:trash");
    crumb.mode = CrumbMode::Trash;
  } else if (!place.fromServer) {
    // Without the server's list My drive and Shared with me open as ordinary folders, teams and
    // external storages as a choice among the storages of that kind. The other kinds have nothing
    // to fetch: the trail stays as it is and done still runs.
    if (place.kind == PlaceKind::Personal || place.kind == PlaceKind::Shared) return openRoot();
    if (place.kind != PlaceKind::Teams && place.kind != PlaceKind::External) {
      if (done) done(Done{});
      return;
    }
    crumb.id = QStringLiteral("place:") + name;
    crumb.mode = CrumbMode::Storages;
    crumb.kind =
        place.kind == PlaceKind::Teams ? QStringLiteral("team") : QStringLiteral("external");
  } else if (place.kind == PlaceKind::External) {
    crumb.id = QStringLiteral("place:external");
    crumb.mode = CrumbMode::External;
  } else if (!place.list) {
    return openRoot();
  } else {
    crumb.id = QStringLiteral("place:") + name;
    crumb.mode = CrumbMode::List;
    crumb.list = place.list;
  }
  // These listings have no rights of their own. canCreate() refuses storages, lists and the trash
  // by their mode, and the external place because its crumb has no connection.
  push(crumb, QJsonObject());
  load(std::move(done));
}

void FilesListing::openFolder(const Node& node, std::optional<PlaceKind> place, Then<Done> done) {
  Crumb crumb;
  crumb.id = idOf(node);
  crumb.title = textOrEmpty(node.value(QStringLiteral("name")));
  if (isExternal(node)) {
    crumb.mode = CrumbMode::External;
    crumb.conn = extConn(node);
    crumb.path = extPath(node);
  } else {
    crumb.mode = CrumbMode::Folder;
    if (crumbs_.isEmpty()) crumb.place = place;
  }
  push(crumb, canOf(node));
  // Cleared before load() signals, or the new folder would first appear filtered by the text typed
  // in the old one.
  query_.clear();
  load(std::move(done));
}

// Thumbnails still wanted for the rows left behind are given up along with them.
void FilesListing::push(const Crumb& crumb, const QJsonObject& can) {
  crumbs_.append(crumb);
  can_ = can;
  thumbs_.dropWanted();
}

// From the first crumb, or from none, this leads to the root and fetches the places again. Deeper
// down the parent's cached listing shows at once while it is fetched anew.
void FilesListing::up(Then<Done> done) {
  query_.clear();
  if (crumbs_.size() < 2) return loadRoot(std::move(done));
  crumbs_.removeLast();
  thumbs_.dropWanted();
  load(std::move(done));
}

void FilesListing::refresh(Then<Done> done) {
  if (crumbs_.isEmpty()) return loadRoot(std::move(done));
  load(std::move(done));
}

// Signals first with the cached rows, or with none as the waiting state, and again when the open
// crumb's answer is in. After a failed fetch done still gets Done: the failure is in error_, and
// done only tells that the attempt is over.
void FilesListing::load(Then<Done> done) {
  if (crumbs_.isEmpty()) {
    if (done) done(Failure::of(Failure::Kind::Other, QStringLiteral("нет папки для списка")));
    return;
  }
  // Copied, because the trail can change before the reply comes.
  const Crumb crumb = crumbs_.last();
  const QString key = crumb.key();
  if (cache_.contains(key))
    items_ = cache_.value(key);
  else
    items_.reset();
  error_.reset();
  notify();
  fetch(crumb, [this, key, done](Result<QList<Node>> listing) {
    // Compared by key when the reply arrives. If A was asked for and B is open by now, A's rows go
    // into the cache only and B keeps its own.
    const bool current = !crumbs_.isEmpty() && crumbs_.last().key() == key;
    if (listing) {
      cache_.insert(key, listing.value());
      if (current) {
        items_ = listing.value();
        notify();
      } else if (!crumbs_.isEmpty()) {
        const QString now = crumbs_.last().key();
        if (cache_.contains(now))
          items_ = cache_.value(now);
        else
          items_.reset();
      } else {
        items_ = listing.value();
      }
    } else if (current) {
      // A failure of a crumb left, for the root too, would hide what is shown now.
      error_ = listing.failure().text;
      notify();
    }
    if (done) done(Done{});
  });
}

// A crumb an operation began in, listed again: shown when it is still open, else only cached.
void FilesListing::reload(const Crumb& crumb, std::function<void()> done) {
  if (!crumbs_.isEmpty() && crumbs_.last().key() == crumb.key())
    return load([done](const Result<Done>&) { done(); });
  const QString key = crumb.key();
  fetch(crumb, [this, key, done](Result<QList<Node>> listing) {
    // A failure leaves the older cached listing in place, and done runs either way.
    if (listing) cache_.insert(key, listing.value());
    done();
  });
}

void FilesListing::fetch(const Crumb& crumb, Then<QList<Node>> done) {
  // The listing of a reply's list, each map made a node (or taken as it is).
  auto listed = [done](const char* key, std::function<Node(const QJsonObject&)> make) {
    // The key is held as a bare pointer until the reply comes, so it has to be a string literal or
    // live as long.
    return [done, key, make = std::move(make)](const Reply& reply) {
      if (!reply) return done(reply.failure());
      QList<Node> out;
      for (const QJsonObject& item : mapsOf(reply->value(QLatin1String(key))))
        out.append(make ? make(item) : fromServer(item));
      done(out);
    };
  };
  switch (crumb.mode) {
    case CrumbMode::Folder:
      app_.ipc().call(QStringLiteral("list_children"), {{"folder_id", crumb.id}}, this,
                      listed("value", {}));
      return;
    // Answered from the storages already held, without a call, so done runs before fetch()
    // returns.
    case CrumbMode::Storages: {
      QList<Node> out;
      for (const QJsonObject& storage : remotes_)
        if (storage.value(QStringLiteral("kind")).toString() == crumb.kind.value_or(QString()))
          out.append(storageNode(storage));
      return done(out);
    }
    case CrumbMode::List:
      return fetchList(crumb, std::move(done));
    case CrumbMode::Trash:
      return fetchTrash(std::nullopt, {}, std::move(done));
    case CrumbMode::External:
      // Without a connection the crumb is the external place itself and lists the connections;
      // with one it lists the entries under its path.
      if (!crumb.conn) {
        app_.ipc().call(QStringLiteral("external_list"), {}, this, listed("items", connectionNode));
        return;
      }
      app_.ipc().call(
          QStringLiteral("external_items"), {{"conn", *crumb.conn}, {"path", crumb.path}}, this,
          listed("items",
                 [conn = *crumb.conn](const QJsonObject& item) { return entryNode(conn, item); }));
      return;
  }
}

// For Favorites a network failure is answered with the local copies when those are switched on.
// Other failures, and those of other places, go to the caller unchanged.
void FilesListing::fetchList(const Crumb& crumb, Then<QList<Node>> done) {
  const bool favorites = crumb.place == PlaceKind::Favorites;
  auto failed = [this, favorites, done](const Failure& failure) {
    if (favorites && isNetwork(failure) && app_.offlineFavoritesOn()) return offlineFavorites(done);
    done(failure);
  };
  // This is the Favorites place of an offline start. The network failure is made up here so that
  // it takes the same way to the local copies as a real one.
  if (crumb.list.value_or(QString()).isEmpty() && favorites)
    return failed(Failure::ipc(QString(), QStringLiteral("network")));
  Params params{{"list", crumb.list.value_or(QString())}};
  if (crumb.place == PlaceKind::Recent) params.append({QStringLiteral("recent"), true});
  app_.ipc().call(QStringLiteral("place_items"), params, this, [done, failed](const Reply& reply) {
    if (!reply) return failed(reply.failure());
    done(nodesFromServer(reply->value(QStringLiteral("value"))));
  });
}

// The whole trash: the core gives it a page at a time and a null cursor ends it.
void FilesListing::fetchTrash(const std::optional<QString>& cursor, QList<Node> sofar,
                              Then<QList<Node>> done) {
  // The rows gathered so far travel from call to call, and done runs once: with the whole trash
  // after the last page, or with the failure of whichever page broke off, in which case the
  // earlier rows are dropped.
  Params params;
  if (cursor) params.append({QStringLiteral("cursor"), *cursor});
  app_.ipc().call(QStringLiteral("trash_list"), params, this,
                  [this, cursor, sofar = std::move(sofar), done](const Reply& reply) mutable {
                    if (!reply) return done(reply.failure());
                    sofar.append(nodesFromServer(reply->value(QStringLiteral("items"))));
                    const std::optional<QString> next =
                        presentText(reply->value(QStringLiteral("next_cursor")));
                    // A cursor that does not move would page for ever.
                    if (!next || next->isEmpty() || next == cursor) return done(sofar);
                    fetchTrash(next, std::move(sofar), std::move(done));
                  });
}

void FilesListing::offlineFavorites(Then<QList<Node>> done) {
  app_.ipc().call(QStringLiteral("offline_favorites_list"), {}, this, [done](const Reply& reply) {
    if (!reply) return done(reply.failure());
    QList<Node> out;
    for (const QJsonObject& item : replyItems(*reply)) out.append(offlineNode(item));
    done(out);
  });
}

// Only the wish is stored; the new order is made when visible() is next asked.
void FilesListing::setSort(FilesSort sort) {
  sort_ = sort;
  notify();
}

void FilesListing::setQuery(const QString& text) {
  query_ = text;
  notify();
}

// Constant for the caller, yet it renews the order kept behind impl_, so two threads must not call
// it at once.
QList<Node> FilesListing::visible(bool foldersFirst) const {
  const QList<Node> items = items_.value_or(QList<Node>());
  std::optional<Impl::Order>& order = impl_->order;
  // Copies of a QList share their data until one is changed, so the same address and size mean the
  // same listing, and the test costs the same for ten rows as for ten thousand.
  if (!order || order->sort != sort_ || order->foldersFirst != foldersFirst ||
      order->source.size() != items.size() || order->source.constData() != items.constData()) {
    // Each node's keys once; the sorts compare only those.
    struct Row {
      QString name;
      QString modified;
      double size;
      bool folder;
      qsizetype at;
    };
    std::vector<Row> rows;
    rows.reserve(size_t(items.size()));
    for (qsizetype i = 0; i < items.size(); ++i) {
      const Node& node = items[i];
      // A missing size counts as 0 and a missing date as empty text, so such files come last when
      // sorted by either. Without foldersFirst no row is marked as a folder, and the whole listing
      // is sorted as files.
      rows.push_back({lowerName(node), textOrEmpty(node.value(QStringLiteral("modified_at"))),
                      node.value(QStringLiteral("size")).toDouble(0),
                      foldersFirst && isFolderNode(node), i});
    }
    auto byName = [](const Row& a, const Row& b) { return a.name < b.name; };
    // Folders first, each part stable in the listing's order before its own sort.
    const auto files =
        std::stable_partition(rows.begin(), rows.end(), [](const Row& row) { return row.folder; });
    // Folders go by name whatever sort is chosen; the chosen sort applies only to the part after
    // them.
    std::stable_sort(rows.begin(), files, byName);
    switch (sort_) {
      case FilesSort::Name:
        std::stable_sort(files, rows.end(), byName);
        break;
      case FilesSort::Date:
        // The dates are compared as text, newest first, which follows time as long as they share
        // one year-first format and zone.
        std::stable_sort(files, rows.end(),
                         [](const Row& a, const Row& b) { return a.modified > b.modified; });
        break;
      case FilesSort::Size:
        std::stable_sort(files, rows.end(),
                         [](const Row& a, const Row& b) { return a.size > b.size; });
        break;
    }
    // Rows and names are filled in the same loop, so names[i] belongs to rows[i]; the filter below
    // relies on it.
    Impl::Order made{items, sort_, foldersFirst, {}, {}};
    made.rows.reserve(items.size());
    made.names.reserve(items.size());
    for (Row& row : rows) {
      made.rows.append(items[row.at]);
      made.names.append(std::move(row.name));
    }
    order = std::move(made);
  }
  // Trimmed and lower-cased to match the stored names: " REP" becomes "rep" and finds
  // "Report.pdf". Blanks alone filter nothing.
  const QString q = query_.trimmed().toLower();
  if (q.isEmpty()) return order->rows;
  QList<Node> kept;
  for (qsizetype i = 0; i < order->rows.size(); ++i)
    if (order->names[i].contains(q)) kept.append(order->rows[i]);
  return kept;
}

// ---- for the operations ----

std::optional<Crumb> FilesListing::openCrumb() const {
  if (crumbs_.isEmpty()) return std::nullopt;
  return crumbs_.last();
}

// Lets an operation mend a listing that may have been left since it began. The open crumb's rows
// are changed and signalled; another crumb's cached rows are changed silently, as they are not on
// show. Without a crumb, or with a listing that has not loaded, the edit is not run.
void FilesListing::editListing(const std::optional<Crumb>& crumb,
                               const std::function<void(QList<Node>&)>& edit) {
  if (!crumb) return;
  const QString key = crumb->key();
  if (!crumbs_.isEmpty() && crumbs_.last().key() == key) {
    if (!items_) return;
    edit(*items_);
    notify();
    return;
  }
  // The crumb is no longer open: its cached listing is mended for the way back.
  auto cached = cache_.find(key);
  if (cached != cache_.end()) edit(*cached);
}

// The crumb is the one the item was removed from, which need not be the open one. An id that is
// not in the listing changes no rows.
void FilesListing::dropFrom(const std::optional<Crumb>& crumb, const QString& id) {
  editListing(crumb, [&id](QList<Node>& list) {
    list.removeIf([&id](const Node& node) { return idOf(node) == id; });
  });
}

}  // namespace app

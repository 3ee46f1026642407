#include "files/browser.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QPointer>
#include <QThreadPool>

#include <algorithm>

#include "display.h"
#include "files/local_files.h"
#include "json_text.h"
#include "platform_bridge.h"
#include "state.h"

namespace app {

bool FilesBrowser::iconsView = false;

QString idOf(const Node& node) {
  return textOrEmpty(node.value(QStringLiteral("id")));
}

namespace {

const QString kFolder = QStringLiteral("folder");

bool isFolder(const Node& node) {
  return node.value(QStringLiteral("type")).toString() == kFolder;
}

QList<QJsonObject> mapsOf(const QJsonValue& list) {
  QList<QJsonObject> out;
  for (const QJsonValue& entry : list.toArray())
    if (entry.isObject()) out.append(entry.toObject());
  return out;
}

// A node as the server sent it, without the keys that name local files: only the core says where
// a file of this machine is.
Node fromServer(QJsonObject record) {
  record.remove(QStringLiteral("offline_path"));
  record.remove(QStringLiteral("local_path"));
  return record;
}

QList<Node> nodesFromServer(const QJsonValue& list) {
  QList<Node> out;
  for (const QJsonObject& item : mapsOf(list)) out.append(fromServer(item));
  return out;
}

bool isNetwork(const Failure& failure) {
  return failure.isIpc() && failure.code == QStringLiteral("network");
}

struct KindRow {
  const char* name;
  const char* server;
  const char* en;
  const char* ru;
};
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

Node storageNode(const QJsonObject& storage) {
  const std::optional<QString> title = presentText(storage.value(QStringLiteral("title")));
  const QJsonValue can = storage.value(QStringLiteral("can"));
  return Node{{"id", textOrEmpty(storage.value(QStringLiteral("root_id")))},
              {"name", title.value_or(textOrEmpty(storage.value(QStringLiteral("kind"))))},
              {"type", kFolder},
              {"storage_kind", storage.value(QStringLiteral("kind"))},
              {"can", can.isObject() ? can : QJsonObject()}};
}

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

Node entryNode(const QString& conn, const QJsonObject& item) {
  const QString path = textOrEmpty(item.value(QStringLiteral("path")));
  Node node{{"id", QStringLiteral("ext:%1:%2").arg(conn, path)},
            {"name", textOrEmpty(item.value(QStringLiteral("name")))},
            {"external", QJsonObject{{"conn", conn}, {"path", path}}},
            {"can", FilesBrowser::canOf(item)}};
  for (const char* key : {"type", "size", "modified_at"}) {
    const QJsonValue value = item.value(QLatin1String(key));
    if (!value.isUndefined() && !value.isNull()) node.insert(QLatin1String(key), value);
  }
  return node;
}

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

QString extPath(const Node& node) {
  return textOrEmpty(
      node.value(QStringLiteral("external")).toObject().value(QStringLiteral("path")));
}
QString extConn(const Node& node) {
  return textOrEmpty(
      node.value(QStringLiteral("external")).toObject().value(QStringLiteral("conn")));
}
QString joined(const QString& folder, const QString& name) {
  return folder.isEmpty() ? name : folder + QLatin1Char('/') + name;
}

// The node's "etag" as a parameter, when it has one.
void addEtag(Params& params, const Node& node) {
  if (const auto etag = presentText(node.value(QStringLiteral("etag"))))
    params.append({QStringLiteral("etag"), *etag});
}

QString lowerName(const Node& node) {
  return textOrEmpty(node.value(QStringLiteral("name"))).toLower();
}

// A reply handler that does nothing: commands sent without waiting.
void ignore(const Reply&) {}

// Hands a failure on to the caller unchanged.
template <class T>
std::function<void(const Failure&)> failTo(Then<T> done) {
  return [done = std::move(done)](const Failure& failure) { done(failure); };
}

}  // namespace

QString placeKindName(PlaceKind kind) {
  return QLatin1String(kKinds[int(kind)].name);
}

QString crumbModeName(CrumbMode mode) {
  switch (mode) {
    case CrumbMode::folder:
      return QStringLiteral("folder");
    case CrumbMode::storages:
      return QStringLiteral("storages");
    case CrumbMode::list:
      return QStringLiteral("list");
    case CrumbMode::trash:
      return QStringLiteral("trash");
    case CrumbMode::external:
      return QStringLiteral("external");
  }
  return {};
}

QString Crumb::key() const {
  const QString none = QStringLiteral("null");
  return QStringList{crumbModeName(mode), id,  list.value_or(none), kind.value_or(none),
                     conn.value_or(none), path}
      .join(QLatin1Char('|'));
}

bool Place::ready() const {
  if (fromServer) return root.has_value() || list.has_value();
  switch (kind) {
    case PlaceKind::personal:
    case PlaceKind::shared:
      return root.has_value();
    case PlaceKind::teams:
    case PlaceKind::external:
      return !roots.isEmpty();
    case PlaceKind::trash:
      return true;
    default:
      return false;
  }
}

QString placeTitle(const L& l, PlaceKind kind) {
  return l.pick(kKinds[int(kind)].en, kKinds[int(kind)].ru);
}

QString placeLabel(const L& l, const Place& place) {
  if (place.title && !place.title->isEmpty() && l.isRu()) return *place.title;
  return placeTitle(l, place.kind);
}

bool isShortcut(const Node& node) {
  return node.value(QStringLiteral("shortcut")).isObject();
}

QString badNameText(const L& l) {
  return l.pick("A name cannot contain \"/\" or be \".\" or \"..\"",
                "Имя не может содержать «/» и не может быть «.» или «..»");
}

bool isBadTypedName(const QString& name) {
  return name.contains(QLatin1Char('/')) || name == QStringLiteral(".") ||
         name == QStringLiteral("..");
}

// What the operations share beyond the published state: the private folder, the thumbnail
// queue and the uploads under way.
struct FilesBrowser::Impl {
  PrivateCache cache;
  // Thumbnails asked for and not started, oldest first.
  QList<Node> wanted;
  int fetching = 0;
  int uploads = 0;
  // The listing in the order shown, made once per listing and order; a key of the filter only
  // picks rows from it. It holds a copy of the listing it was made from: any change to the
  // listing detaches the page's copy from it, so other data means another listing.
  struct Order {
    QList<Node> source;
    FilesSort sort = FilesSort::name;
    bool foldersFirst = false;
    QList<Node> rows;
    QStringList names;  // lower-cased, as the filter matches them
  };
  std::optional<Order> order;
};

FilesBrowser::FilesBrowser(AppState& app, Options options, QObject* parent)
    : QObject(parent), app_(app), options_(std::move(options)) {
  const QString base = options_.cacheRoot.isEmpty() ? defaultCacheBase() : options_.cacheRoot;
  impl_ = std::make_unique<Impl>(
      Impl{PrivateCache(base, {QStringLiteral("Skerry"), app_.instance().id()}), {}, 0, 0, {}});
}

FilesBrowser::~FilesBrowser() = default;

void FilesBrowser::notify() {
  if (!disposed_) Q_EMIT changed();
}

void FilesBrowser::dispose() {
  disposed_ = true;
  disconnect(this, &FilesBrowser::changed, nullptr, nullptr);
}

CrumbMode FilesBrowser::mode() const {
  return crumbs_.isEmpty() ? CrumbMode::folder : crumbs_.last().mode;
}
QString FilesBrowser::title() const {
  return crumbs_.isEmpty() ? QString() : crumbs_.last().title;
}
std::optional<PlaceKind> FilesBrowser::place() const {
  return crumbs_.isEmpty() ? std::nullopt : crumbs_.first().place;
}

bool FilesBrowser::canDecline() const {
  return crumbs_.size() == 1 && place() == PlaceKind::shared && mode() == CrumbMode::folder;
}

bool FilesBrowser::canSelect() const {
  return !crumbs_.isEmpty() && mode() == CrumbMode::folder && items_ && !items_->isEmpty();
}

bool FilesBrowser::canCreate() const {
  if (crumbs_.isEmpty()) return false;
  auto isTrue = [this](const char* key) { return can_.value(QLatin1String(key)) == true; };
  if (mode() == CrumbMode::external) return crumbs_.last().conn && isTrue("create_children");
  if (mode() != CrumbMode::folder) return false;
  if (can_.isEmpty() || isTrue("create_children")) return true;
  const QJsonValue create = can_.value(QStringLiteral("create_children"));
  if (!create.isUndefined() && !create.isNull()) return false;
  return isTrue("write");
}

bool FilesBrowser::isExternal(const Node& node) {
  return node.value(QStringLiteral("external")).isObject();
}

QJsonObject FilesBrowser::canOf(const Node& node) {
  return node.value(QStringLiteral("can")).toObject();
}

std::optional<PlaceKind> FilesBrowser::kindOf(const QString& serverKind) {
  for (int i = 0; i < kPlaceKinds; ++i)
    if (serverKind == QLatin1String(kKinds[i].server)) return PlaceKind(i);
  return std::nullopt;
}

// ---- navigation ----

void FilesBrowser::loadRoot(Then<Done> done) {
  items_.reset();
  error_.reset();
  crumbs_.clear();
  dropWanted();
  notify();
  auto finish = [this, done](const std::optional<Failure>& failure) {
    // A trail opened meanwhile keeps what it shows.
    if (!crumbs_.isEmpty()) {
      if (done) done(Done{});
      return;
    }
    if (failure) {
      if (isNetwork(*failure) && app_.offlineFavoritesOn()) {
        Place offline;
        offline.kind = PlaceKind::favorites;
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
  app_.ipc().call(QStringLiteral("list_remote"), {}, this, [this, finish](const Reply& reply) {
    if (!reply) return finish(reply.failure());
    remotes_ = mapsOf(reply->value(QStringLiteral("value")));
    app_.ipc().call(QStringLiteral("places"), {}, this, [this, finish](const Reply& answer) {
      QList<Place> server;
      if (answer)
        for (const QJsonObject& item : mapsOf(answer->value(QStringLiteral("items")))) {
          const auto kind = kindOf(item.value(QStringLiteral("kind")).toString());
          if (!kind) continue;
          server.append(serverPlace(*kind, item));
        }
      if (!crumbs_.isEmpty()) return finish(std::nullopt);
      serverPlaces_ = !server.isEmpty();
      places_ = serverPlaces_ ? server : builtInPlaces();
      items_ = QList<Node>();
      finish(std::nullopt);
    });
  });
}

Place FilesBrowser::serverPlace(PlaceKind kind, const QJsonObject& item) const {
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
    if (!found && kind == PlaceKind::teams)
      can = QJsonObject{{"create_children", false}, {"write", false}};
    place.root = Node{{"id", *rootId},
                      {"name", place.title.value_or(QString())},
                      {"type", kFolder},
                      {"storage_kind", item.value(QStringLiteral("kind"))},
                      {"can", can}};
  }
  return place;
}

QList<Place> FilesBrowser::builtInPlaces() const {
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
    if (place.kind == PlaceKind::personal || place.kind == PlaceKind::shared) {
      const QList<Node> roots =
          rootsOf(place.kind == PlaceKind::personal ? "personal" : "shared_with_me");
      if (!roots.isEmpty()) place.root = roots.first();
    } else if (place.kind == PlaceKind::teams) {
      place.roots = rootsOf("team");
    } else if (place.kind == PlaceKind::external) {
      place.roots = rootsOf("external");
    }
    out.append(place);
  }
  return out;
}

void FilesBrowser::openPlace(const Place& place, const QString& label, Then<Done> done) {
  query_.clear();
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
  if (crumbs_.isEmpty()) crumb.place = place.kind;
  const QString name = placeKindName(place.kind);
  if (place.kind == PlaceKind::trash) {
    crumb.id = QStringLiteral("place:trash");
    crumb.mode = CrumbMode::trash;
  } else if (!place.fromServer) {
    if (place.kind == PlaceKind::personal || place.kind == PlaceKind::shared) return openRoot();
    if (place.kind != PlaceKind::teams && place.kind != PlaceKind::external) {
      if (done) done(Done{});
      return;
    }
    crumb.id = QStringLiteral("place:") + name;
    crumb.mode = CrumbMode::storages;
    crumb.kind =
        place.kind == PlaceKind::teams ? QStringLiteral("team") : QStringLiteral("external");
  } else if (place.kind == PlaceKind::external) {
    crumb.id = QStringLiteral("place:external");
    crumb.mode = CrumbMode::external;
  } else if (!place.list) {
    return openRoot();
  } else {
    crumb.id = QStringLiteral("place:") + name;
    crumb.mode = CrumbMode::list;
    crumb.list = place.list;
  }
  push(crumb, QJsonObject());
  load(std::move(done));
}

void FilesBrowser::openFolder(const Node& node, std::optional<PlaceKind> place, Then<Done> done) {
  Crumb crumb;
  crumb.id = idOf(node);
  crumb.title = textOrEmpty(node.value(QStringLiteral("name")));
  if (isExternal(node)) {
    crumb.mode = CrumbMode::external;
    crumb.conn = extConn(node);
    crumb.path = extPath(node);
  } else {
    crumb.mode = CrumbMode::folder;
    if (crumbs_.isEmpty()) crumb.place = place;
  }
  push(crumb, canOf(node));
  query_.clear();
  load(std::move(done));
}

void FilesBrowser::push(const Crumb& crumb, const QJsonObject& can) {
  crumbs_.append(crumb);
  can_ = can;
  dropWanted();
}

void FilesBrowser::up(Then<Done> done) {
  query_.clear();
  if (crumbs_.size() < 2) return loadRoot(std::move(done));
  crumbs_.removeLast();
  dropWanted();
  load(std::move(done));
}

void FilesBrowser::refresh(Then<Done> done) {
  if (crumbs_.isEmpty()) return loadRoot(std::move(done));
  load(std::move(done));
}

void FilesBrowser::load(Then<Done> done) {
  if (crumbs_.isEmpty()) {
    if (done) done(Failure::of(Failure::Kind::Other, QStringLiteral("нет папки для списка")));
    return;
  }
  const Crumb crumb = crumbs_.last();
  const QString key = crumb.key();
  if (cache_.contains(key))
    items_ = cache_.value(key);
  else
    items_.reset();
  error_.reset();
  notify();
  fetch(crumb, [this, key, done](Result<QList<Node>> listing) {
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
void FilesBrowser::reload(const Crumb& crumb, std::function<void()> done) {
  if (!crumbs_.isEmpty() && crumbs_.last().key() == crumb.key())
    return load([done](const Result<Done>&) { done(); });
  const QString key = crumb.key();
  fetch(crumb, [this, key, done](Result<QList<Node>> listing) {
    if (listing) cache_.insert(key, listing.value());
    done();
  });
}

void FilesBrowser::fetch(const Crumb& crumb, Then<QList<Node>> done) {
  // The listing of a reply's list, each map made a node (or taken as it is).
  auto listed = [done](const char* key, std::function<Node(const QJsonObject&)> make) {
    return [done, key, make = std::move(make)](const Reply& reply) {
      if (!reply) return done(reply.failure());
      QList<Node> out;
      for (const QJsonObject& item : mapsOf(reply->value(QLatin1String(key))))
        out.append(make ? make(item) : fromServer(item));
      done(out);
    };
  };
  switch (crumb.mode) {
    case CrumbMode::folder:
      app_.ipc().call(QStringLiteral("list_children"), {{"folder_id", crumb.id}}, this,
                      listed("value", {}));
      return;
    case CrumbMode::storages: {
      QList<Node> out;
      for (const QJsonObject& storage : remotes_)
        if (storage.value(QStringLiteral("kind")).toString() == crumb.kind.value_or(QString()))
          out.append(storageNode(storage));
      return done(out);
    }
    case CrumbMode::list:
      return fetchList(crumb, std::move(done));
    case CrumbMode::trash:
      return fetchTrash(std::nullopt, {}, std::move(done));
    case CrumbMode::external:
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

void FilesBrowser::fetchList(const Crumb& crumb, Then<QList<Node>> done) {
  const bool favorites = crumb.place == PlaceKind::favorites;
  auto failed = [this, favorites, done](const Failure& failure) {
    if (favorites && isNetwork(failure) && app_.offlineFavoritesOn()) return offlineFavorites(done);
    done(failure);
  };
  if (crumb.list.value_or(QString()).isEmpty() && favorites)
    return failed(Failure::ipc(QString(), QStringLiteral("network")));
  Params params{{"list", crumb.list.value_or(QString())}};
  if (crumb.place == PlaceKind::recent) params.append({QStringLiteral("recent"), true});
  app_.ipc().call(QStringLiteral("place_items"), params, this, [done, failed](const Reply& reply) {
    if (!reply) return failed(reply.failure());
    done(nodesFromServer(reply->value(QStringLiteral("value"))));
  });
}

// The whole trash: the core gives it a page at a time and a null cursor ends it.
void FilesBrowser::fetchTrash(const std::optional<QString>& cursor, QList<Node> sofar,
                              Then<QList<Node>> done) {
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

void FilesBrowser::offlineFavorites(Then<QList<Node>> done) {
  app_.ipc().call(QStringLiteral("offline_favorites_list"), {}, this, [done](const Reply& reply) {
    if (!reply) return done(reply.failure());
    QList<Node> out;
    for (const QJsonObject& item : mapsOf(reply->value(QStringLiteral("items"))))
      out.append(offlineNode(item));
    done(out);
  });
}

void FilesBrowser::setSort(FilesSort sort) {
  sort_ = sort;
  notify();
}

void FilesBrowser::setQuery(const QString& text) {
  query_ = text;
  notify();
}

QList<Node> FilesBrowser::visible(bool foldersFirst) const {
  const QList<Node> items = items_.value_or(QList<Node>());
  std::optional<Impl::Order>& order = impl_->order;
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
      rows.push_back({lowerName(node), textOrEmpty(node.value(QStringLiteral("modified_at"))),
                      node.value(QStringLiteral("size")).toDouble(0),
                      foldersFirst && isFolder(node), i});
    }
    auto byName = [](const Row& a, const Row& b) { return a.name < b.name; };
    // Folders first, each part stable in the listing's order before its own sort.
    const auto files =
        std::stable_partition(rows.begin(), rows.end(), [](const Row& row) { return row.folder; });
    std::stable_sort(rows.begin(), files, byName);
    switch (sort_) {
      case FilesSort::name:
        std::stable_sort(files, rows.end(), byName);
        break;
      case FilesSort::date:
        std::stable_sort(files, rows.end(),
                         [](const Row& a, const Row& b) { return a.modified > b.modified; });
        break;
      case FilesSort::size:
        std::stable_sort(files, rows.end(),
                         [](const Row& a, const Row& b) { return a.size > b.size; });
        break;
    }
    Impl::Order made{items, sort_, foldersFirst, {}, {}};
    made.rows.reserve(items.size());
    made.names.reserve(items.size());
    for (Row& row : rows) {
      made.rows.append(items[row.at]);
      made.names.append(std::move(row.name));
    }
    order = std::move(made);
  }
  const QString q = query_.trimmed().toLower();
  if (q.isEmpty()) return order->rows;
  QList<Node> kept;
  for (qsizetype i = 0; i < order->rows.size(); ++i)
    if (order->names[i].contains(q)) kept.append(order->rows[i]);
  return kept;
}

// ---- operations ----

void FilesBrowser::call(const QString& command, const Params& params,
                        std::function<void(const QJsonObject&)> ok,
                        std::function<void(const Failure&)> failed) {
  app_.ipc().call(command, params, this,
                  [ok = std::move(ok), failed = std::move(failed)](const Reply& reply) {
                    if (!reply) return failed(reply.failure());
                    ok(reply.value());
                  });
}

std::optional<Crumb> FilesBrowser::openCrumb() const {
  if (crumbs_.isEmpty()) return std::nullopt;
  return crumbs_.last();
}

void FilesBrowser::editListing(const std::optional<Crumb>& crumb,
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

void FilesBrowser::dropFrom(const std::optional<Crumb>& crumb, const QString& id) {
  editListing(crumb, [&id](QList<Node>& list) {
    list.removeIf([&id](const Node& node) { return idOf(node) == id; });
  });
}

void FilesBrowser::download(const Node& node, Then<QString> done) {
  // A local copy comes only from the core's own list of offline favourites, never from a path a
  // record carries: the server could name any file of this machine there.
  if (!isExternal(node) && app_.offlineFavoritesOn() &&
      node.value(QStringLiteral("favorite")) == true) {
    app_.ipc().call(
        QStringLiteral("offline_favorites_list"), {}, this, [this, node, done](const Reply& reply) {
          if (reply) {
            const QString id = idOf(node);
            const std::optional<QString> etag = presentText(node.value(QStringLiteral("etag")));
            for (const QJsonObject& item : mapsOf(reply->value(QStringLiteral("items")))) {
              const QString path = textOrEmpty(item.value(QStringLiteral("path")));
              if (textOrEmpty(item.value(QStringLiteral("id"))) != id) continue;
              if (etag && textOrEmpty(item.value(QStringLiteral("etag"))) != *etag) continue;
              if (path.isEmpty() || !QFileInfo(path).isFile()) continue;
              reportFileEvent(app_, QStringLiteral("offline_open"), node);
              return done(path);
            }
          }
          fetchOpenCopy(node, done);
        });
    return;
  }
  fetchOpenCopy(node, std::move(done));
}

void FilesBrowser::fetchOpenCopy(const Node& node, Then<QString> done) {
  const Result<QString> dest = impl_->cache.openCopyPath(safeId(idOf(node)), plainFileName(node));
  if (!dest) return done(dest.failure());
  auto fetched = [this, path = dest.value(), done](const QJsonObject&) {
    const Result<LocalStamp> stamp = sealFetched(path);
    if (!stamp) return done(stamp.failure());
    // Without its stamp the copy counts as changed next time: a new folder then, never harm.
    (void)impl_->cache.rememberFetched(path, stamp.value());
    done(path);
  };
  if (isExternal(node)) {
    call(QStringLiteral("external_download"),
         {{"conn", extConn(node)}, {"path", extPath(node)}, {"dest", dest.value()}}, fetched,
         failTo(done));
    return;
  }
  const QString id = idOf(node);
  call(
      QStringLiteral("download_file"), {{"node_id", id}, {"dest", dest.value()}},
      [this, node, fetched](const QJsonObject& reply) {
        app_.ipc().call(QStringLiteral("recent_add"), {{"node", node}}, this, ignore);
        fetched(reply);
      },
      [this, id, done](const Failure& failure) {
        if (failure.code == QStringLiteral("not_found"))
          app_.ipc().call(QStringLiteral("recent_forget"), {{"id", id}}, this, ignore);
        done(failure);
      });
}

void FilesBrowser::resolve(const Node& node, Then<Node> done) {
  const QJsonValue target =
      node.value(QStringLiteral("shortcut")).toObject().value(QStringLiteral("target_id"));
  if (!isShortcut(node) || target.isUndefined() || target.isNull()) return done(node);
  call(
      QStringLiteral("node_info"), {{"node_id", textForm(target)}},
      [done](const QJsonObject& reply) { done(fromServer(reply)); }, failTo(done));
}

void FilesBrowser::openFile(const Node& node, Then<Done> done) {
  handOver(node, false, std::move(done));
}

void FilesBrowser::quickLook(const Node& node, Then<Done> done) {
  handOver(node, true, std::move(done));
}

void FilesBrowser::handOver(const Node& node, bool preview, Then<Done> done) {
  resolve(node, [this, preview, done](Result<Node> target) {
    if (!target) return done(target.failure());
    download(target.value(), [this, preview, done](Result<QString> path) {
      if (!path) return done(path.failure());
      // The host opens the file; nothing here runs it.
      if (preview)
        app_.bridge().quickLookMac(path.value(), this, done);
      else
        app_.bridge().openFileMac(path.value(), this, [done, path](const Result<bool>& opened) {
          if (!opened) return done(opened.failure());
          // Nothing here could open it: the host's refusal is a failure of the opener.
          if (!opened.value())
            return done(Failure::of(Failure::Kind::Host, openerFailure(path.value())));
          done(Done{});
        });
    });
  });
}

void FilesBrowser::upload(const QStringList& paths, Then<QStringList> done) {
  const std::optional<Crumb> crumb = openCrumb();
  if (paths.isEmpty() || !crumb) return done(QStringList());
  ++impl_->uploads;
  uploadTotal_ += int(paths.size());
  notify();
  sendNext(*crumb, paths, {}, std::move(done));
}

void FilesBrowser::sendNext(const Crumb& crumb, const QStringList& paths, QStringList sent,
                            Then<QStringList> done) {
  auto finish = [this, crumb, paths, sent, done](const std::optional<Failure>& failure) {
    // What this upload did not send leaves the total; the counters rest once none runs.
    uploadTotal_ -= int(paths.size() - sent.size());
    if (--impl_->uploads == 0) uploadTotal_ = uploadDone_ = 0;
    notify();
    reload(crumb, [sent, failure, done] {
      if (failure) return done(*failure);
      done(sent);
    });
  };
  if (sent.size() == paths.size()) return finish(std::nullopt);
  const QString local = paths.at(sent.size());
  const QString name = local.section(QLatin1Char('/'), -1);
  QString command = QStringLiteral("upload_file");
  Params params{{"path", local}, {"parent_id", crumb.id}};
  if (crumb.mode == CrumbMode::external) {
    command = QStringLiteral("external_upload");
    params = {{"conn", crumb.conn.value_or(QString())},
              {"path", joined(crumb.path, name)},
              {"local_path", local}};
  }
  call(
      command, params,
      [this, crumb, paths, sent, name, done](const QJsonObject& reply) mutable {
        ++uploadDone_;
        notify();
        sent << presentText(reply.value(QStringLiteral("name"))).value_or(name);
        sendNext(crumb, paths, sent, done);
      },
      finish);
}

void FilesBrowser::createFolder(const QString& name, Then<Done> done) {
  const std::optional<Crumb> crumb = openCrumb();
  if (!crumb) return done(Failure::of(Failure::Kind::Other, QStringLiteral("нет папки")));
  if (isBadTypedName(name)) return done(refusedName());
  QString command = QStringLiteral("create_folder");
  Params params{{"parent_id", crumb->id}, {"name", name}};
  if (crumb->mode == CrumbMode::external) {
    command = QStringLiteral("external_mkdir");
    params = {{"conn", crumb->conn.value_or(QString())}, {"path", joined(crumb->path, name)}};
  }
  call(command, params, reloading(*crumb, done), failTo(done));
}

void FilesBrowser::rename(const Node& node, const QString& name, Then<Done> done) {
  if (isBadTypedName(name)) return done(refusedName());
  const std::optional<Crumb> crumb = openCrumb();
  auto ok = [this, crumb, done](const QJsonObject& reply) {
    if (crumb) return reloading(*crumb, done)(reply);
    done(Done{});
  };
  if (isExternal(node)) {
    const QString from = extPath(node);
    const int slash = from.lastIndexOf(QLatin1Char('/'));
    const QString to = slash < 0 ? name : from.left(slash) + QLatin1Char('/') + name;
    call(QStringLiteral("external_rename"), {{"conn", extConn(node)}, {"from", from}, {"to", to}},
         ok, failTo(done));
    return;
  }
  Params params{{"node_id", idOf(node)}, {"name", name}};
  addEtag(params, node);
  call(QStringLiteral("rename_node"), params, ok, failTo(done));
}

void FilesBrowser::moveTo(const Node& node, const QString& parentId, Then<QString> done) {
  const std::optional<Crumb> crumb = openCrumb();
  const QString id = idOf(node);
  Params params{{"node_id", id}, {"parent_id", parentId}};
  addEtag(params, node);
  call(
      QStringLiteral("rename_node"), params,
      [this, crumb, id, node, done](const QJsonObject& reply) {
        dropFrom(crumb, id);
        done(presentText(reply.value(QStringLiteral("name")))
                 .value_or(textOrEmpty(node.value(QStringLiteral("name")))));
      },
      failTo(done));
}

void FilesBrowser::reloadNode(const Node& node, Then<Done> done) {
  const std::optional<Crumb> crumb = openCrumb();
  const QString id = idOf(node);
  call(
      QStringLiteral("node_info"), {{"node_id", id}},
      [this, crumb, id, done](const QJsonObject& reply) {
        editListing(crumb, [&](QList<Node>& list) {
          for (Node& row : list)
            if (idOf(row) == id) row = laidOver(row, reply);
        });
        done(Done{});
      },
      failTo(done));
}

void FilesBrowser::copyTo(const Node& node, const QString& parentId, Then<QString> done) {
  placeInto(QStringLiteral("copy_node"), node, parentId, std::move(done));
}

void FilesBrowser::createShortcut(const Node& node, const QString& parentId, Then<QString> done) {
  placeInto(QStringLiteral("shortcut_create"), node, parentId, std::move(done));
}

void FilesBrowser::placeInto(const QString& command, const Node& node, const QString& parentId,
                             Then<QString> done) {
  const std::optional<Crumb> crumb = openCrumb();
  call(
      command, {{"node_id", idOf(node)}, {"parent_id", parentId}},
      [this, crumb, node, parentId, done](const QJsonObject& reply) {
        const QString name = presentText(reply.value(QStringLiteral("name")))
                                 .value_or(textOrEmpty(node.value(QStringLiteral("name"))));
        if (crumb && crumb->id == parentId) return reload(*crumb, [done, name] { done(name); });
        done(name);
      },
      failTo(done));
}

void FilesBrowser::copyToDrive(const Node& node, Then<QString> done) {
  call(
      QStringLiteral("external_copy_to_drive"), {{"conn", extConn(node)}, {"path", extPath(node)}},
      [node, done](const QJsonObject& reply) {
        done(presentText(reply.value(QStringLiteral("name")))
                 .value_or(textOrEmpty(node.value(QStringLiteral("name")))));
      },
      failTo(done));
}

void FilesBrowser::deleteNode(const Node& node, Then<Done> done) {
  if (isExternal(node)) {
    call(QStringLiteral("external_delete"),
         {{"conn", extConn(node)}, {"path", extPath(node)}, {"recursive", isFolder(node)}},
         dropping(node, done), failTo(done));
    return;
  }
  Params params{{"node_id", idOf(node)}};
  addEtag(params, node);
  call(QStringLiteral("delete_node"), params, dropping(node, done), failTo(done));
}

void FilesBrowser::deleteForever(const Node& node, Then<Done> done) {
  call(QStringLiteral("trash_delete"), {{"node_id", idOf(node)}}, dropping(node, done),
       failTo(done));
}

void FilesBrowser::restore(const Node& node, Then<Done> done) {
  call(QStringLiteral("trash_restore"), {{"node_id", idOf(node)}}, dropping(node, done),
       failTo(done));
}

void FilesBrowser::decline(const Node& node, Then<Done> done) {
  call(QStringLiteral("share_decline"), {{"node_id", idOf(node)}}, dropping(node, done),
       failTo(done));
}

void FilesBrowser::emptyTrash(Then<TrashCounts> done) {
  const std::optional<Crumb> crumb = openCrumb();
  call(
      QStringLiteral("trash_empty"), {},
      [this, crumb, done](const QJsonObject& reply) {
        const TrashCounts counts{wholeNumber(reply.value(QStringLiteral("deleted"))),
                                 wholeNumber(reply.value(QStringLiteral("failed")))};
        if (!crumb) return done(counts);
        reload(*crumb, [done, counts] { done(counts); });
      },
      failTo(done));
}

void FilesBrowser::setFavorite(const Node& node, bool on, Then<Done> done) {
  const std::optional<Crumb> crumb = openCrumb();
  const bool favoritesList =
      crumb && crumbs_.first().place == PlaceKind::favorites && crumb->mode == CrumbMode::list;
  const QString id = idOf(node);
  call(
      QStringLiteral("favorite_set"), {{"node_id", id}, {"on", on}},
      [this, crumb, favoritesList, id, on, done](const QJsonObject&) {
        if (app_.offlineFavoritesOn()) app_.syncOfflineFavorites(this, ignore);
        editListing(crumb, [&](QList<Node>& list) {
          if (!on && favoritesList) {
            list.removeIf([&id](const Node& entry) { return idOf(entry) == id; });
            return;
          }
          for (Node& entry : list)
            if (idOf(entry) == id) entry.insert(QStringLiteral("favorite"), on);
        });
        done(Done{});
      },
      failTo(done));
}

void FilesBrowser::bulk(const QString& op, const QStringList& ids, const BulkArgs& args,
                        Then<BulkCounts> done) {
  const std::optional<Crumb> crumb = openCrumb();
  Params params{{"op", op}, {"ids", QJsonArray::fromStringList(ids)}};
  if (args.parentId) params.append({QStringLiteral("parent_id"), *args.parentId});
  if (!args.tagAdd.isEmpty())
    params.append({QStringLiteral("tag_add"), QJsonArray::fromStringList(args.tagAdd)});
  call(
      QStringLiteral("nodes_bulk"), params,
      [this, crumb, done](const QJsonObject& reply) {
        const BulkCounts counts{wholeNumber(reply.value(QStringLiteral("ok"))),
                                wholeNumber(reply.value(QStringLiteral("failed")))};
        if (!crumb) return done(counts);
        reload(*crumb, [done, counts] { done(counts); });
      },
      failTo(done));
}

std::function<void(const QJsonObject&)> FilesBrowser::reloading(const Crumb& crumb,
                                                                Then<Done> done) {
  return [this, crumb, done](const QJsonObject&) { reload(crumb, [done] { done(Done{}); }); };
}

std::function<void(const QJsonObject&)> FilesBrowser::dropping(const Node& node, Then<Done> done) {
  return [this, crumb = openCrumb(), id = idOf(node), done](const QJsonObject&) {
    dropFrom(crumb, id);
    done(Done{});
  };
}

Failure FilesBrowser::refusedName() const {
  return Failure::of(Failure::Kind::Other, badNameText(windowL(app_.locale())));
}

// ---- thumbnails ----

void FilesBrowser::ensureThumb(const Node& node) {
  const QString id = idOf(node);
  const QString name = textOrEmpty(node.value(QStringLiteral("name")));
  const QJsonValue size = node.value(QStringLiteral("size"));
  if (thumbs_.contains(id) || thumbsLoading_.contains(id) || isFolder(node) || isExternal(node) ||
      !isImageName(name) || !size.isDouble() || size.toDouble() > double(kThumbMaxBytes) ||
      canOf(node).value(QStringLiteral("download")) == false)
    return;
  thumbsLoading_.insert(id);
  impl_->wanted.append(node);
  pumpThumbs();
}

void FilesBrowser::setThumbsInView(const QList<Node>& nodes) {
  dropWanted();
  for (const Node& node : nodes) ensureThumb(node);
}

void FilesBrowser::dropWanted() {
  for (const Node& wanted : impl_->wanted) thumbsLoading_.remove(idOf(wanted));
  impl_->wanted.clear();
}

void FilesBrowser::pumpThumbs() {
  while (impl_->fetching < kThumbFetches && !impl_->wanted.isEmpty()) {
    fetchThumb(impl_->wanted.takeFirst());
  }
}

void FilesBrowser::fetchThumb(const Node& node) {
  const QString id = idOf(node);
  QPointer<FilesBrowser> self(this);
  auto settle = [self, id](const std::optional<QString>& path, const QImage& image) {
    if (!self) return;
    --self->impl_->fetching;
    self->thumbsLoading_.remove(id);
    if (path && !image.isNull()) {
      self->thumbs_.insert(id, *path);
      self->thumbImages_.insert(id, image);
      self->notify();
    }
    self->pumpThumbs();
  };
  // Decoding a picture of some megabytes takes long enough to stall the window: it runs on the
  // pool, and the image comes back on the event loop.
  auto decode = [settle](const QString& path) {
    QPointer<QCoreApplication> loop(QCoreApplication::instance());
    QThreadPool::globalInstance()->start([settle, path, loop] {
      const QImage image = decodeThumb(path);
      // At exit the application may be gone; the image then goes nowhere.
      if (loop)
        QMetaObject::invokeMethod(
            loop.data(), [settle, path, image] { settle(path, image); }, Qt::QueuedConnection);
    });
  };
  ++impl_->fetching;
  const Result<QString> folder = cacheDir(QStringLiteral("thumbs"));
  if (!folder) return settle(std::nullopt, {});
  const QString path = folder.value() + QLatin1Char('/') + thumbFileName(node);
  if (sealFetched(path)) return decode(path);
  app_.ipc().call(QStringLiteral("download_file"), {{"node_id", id}, {"dest", path}}, this,
                  [path, settle, decode](const Reply& reply) {
                    if (!reply || !sealFetched(path)) return settle(std::nullopt, {});
                    decode(path);
                  });
}

QImage FilesBrowser::decodeThumb(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  // The reader's allocation limit stays in force: a small file that claims a huge picture is
  // refused before its pixels are made.
  QImageReader reader(&file);
  const QSize full = reader.size();
  if (full.isValid() && (full.width() > kThumbSide || full.height() > kThumbSide))
    reader.setScaledSize(full.scaled(kThumbSide, kThumbSide, Qt::KeepAspectRatio));
  QImage image = reader.read();
  if (image.width() > kThumbSide || image.height() > kThumbSide)
    image = image.scaled(kThumbSide, kThumbSide, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  return image;
}

Result<QString> FilesBrowser::cacheDir(const QString& sub) const {
  return impl_->cache.dir(sub.split(QLatin1Char('/'), Qt::SkipEmptyParts));
}

void reportFileEvent(AppState& app, const QString& type, const Node& node,
                     const std::optional<QString>& target) {
  Params params{{"type", type}};
  const std::optional<QString> id = presentText(node.value(QStringLiteral("id")));
  if (id && !FilesBrowser::isExternal(node)) params.append({QStringLiteral("node_id"), *id});
  params.append({QStringLiteral("name"), textOrEmpty(node.value(QStringLiteral("name")))});
  const QJsonValue size = node.value(QStringLiteral("size"));
  if (size.isDouble() && size.toDouble() == double(qint64(size.toDouble())))
    params.append({QStringLiteral("bytes"), size});
  if (target) params.append({QStringLiteral("target"), *target});
  app.ipc().call(QStringLiteral("telemetry_event"), params, &app, ignore);
}

}  // namespace app

// External storages: other file stores the server fronts for the user, each a
// connection holding a flat map of paths ("/a/b"). Missing connections and
// paths answer 404, changes on a read-only connection 403 with the server's
// code, taken paths and non-empty folders 409.

#include "router.h"

namespace sk::fake {

namespace {

// For query parameters; need_text does the same for fields of a JSON body. Both treat an empty
// value as missing.
std::string need_param(const Request& req, const char* key) {
  const auto value = req.param(key);
  if (!value || value->empty()) fail(400, "invalid_request", std::string("Нужен ") + key);
  return *value;
}

std::string need_text(const json& body, const char* key) {
  const auto it = body.find(key);
  if (it == body.end() || !it->is_string() || it->get<std::string>().empty()) {
    fail(400, "invalid_request", std::string("Нужен ") + key);
  }
  return it->get<std::string>();
}

External& connection(Ctx& c) {
  const auto it = c.m.externals.find(c.seg(1));
  if (it == c.m.externals.end()) fail(404, "not_found", "Подключение не найдено");
  return it->second;
}

// A change on a connection the organisation opened for reading only.
External& writable(Ctx& c) {
  External& e = connection(c);
  if (e.read_only) fail(403, "external_read_only", "Подключение открыто только для чтения");
  return e;
}

// Gives each path one spelling, since the item map is searched by exact text: "a/b/" becomes
// "/a/b" and an empty path becomes "/". The other helpers expect paths in this form.
std::string normal_path(std::string path) {
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // Trailing slashes are gone by now, so "/a/../" has become "/a/.." and is caught by ends_with. A
  // name that merely starts with dots, as in "/..a", is allowed.
  if (path.find("/../") != std::string::npos || path.find("/./") != std::string::npos ||
      path.ends_with("/..") || path.ends_with("/.")) {
    fail(400, "invalid_path", "Недопустимый путь");
  }
  return path;
}

// Needs a normalised path, which has at least one slash. "/a/b" gives "/a"; "/a" gives "/",
// because the slash found at 0 would otherwise leave an empty string.
std::string parent_path(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

// True at any depth but not for the folder itself. The added slash keeps "/ab" from counting as
// inside "/a"; the root needs its own case, since "/" plus a slash would match nothing.
bool is_inside(const std::string& path, const std::string& folder) {
  return folder == "/" ? path != "/" : path.rfind(folder + "/", 0) == 0;
}

// The root is always there without an entry in the map. A file at the path counts as not found.
void require_folder(const External& e, const std::string& path) {
  if (path == "/") return;
  const auto it = e.items.find(path);
  if (it == e.items.end() || !it->second.folder) fail(404, "not_found", "Папка не найдена");
}

// What the user may do with an entry: everything a connection open for writing allows.
json external_rights(const External& e, const ExternalItem& item) {
  // Copying to the drive and downloading only read the connection, so they depend on the entry
  // being a file and not on write access.
  const bool write = !e.read_only;
  return {{"read", true},    {"download", !item.folder},
          {"write", write},  {"create_children", write && item.folder},
          {"rename", write}, {"move", write},
          {"delete", write}, {"copy_to_drive", !item.folder}};
}

json external_item(const External& e, const std::string& path, const ExternalItem& item) {
  json j = {{"name", path.substr(path.rfind('/') + 1)},
            {"path", path},
            {"type", item.folder ? "folder" : "file"},
            {"modified_at", item.modified_at},
            {"can", external_rights(e, item)}};
  // Folders have no blob and so are sent without a size.
  if (item.blob) j["size"] = item.blob->size;
  return j;
}

// A missing path lists the root.
Response external_items(Ctx& c) {
  External& e = connection(c);
  const std::string path = normal_path(c.req.param("path").value_or(""));
  require_folder(e, path);
  json items = json::array();
  for (const auto& [p, item] : e.items) {
    // is_inside admits deeper levels too, so the parent is compared to keep only direct children:
    // listing "/a" shows "/a/b" but not "/a/b/c".
    if (is_inside(p, path) && parent_path(p) == path) items.push_back(external_item(e, p, item));
  }
  return json_answer(200, {{"path", path}, {"items", items}});
}

// Removes a file, or a folder with everything under it when recursive is exactly "true"; without
// that a folder with contents gets 409 and nothing changes.
Response external_delete(Ctx& c) {
  External& e = writable(c);
  const std::string path = normal_path(need_param(c.req, "path"));
  const auto it = e.items.find(path);
  if (it == e.items.end()) fail(404, "not_found", "Нет такого пути");
  const bool recursive = c.req.param("recursive") == std::string("true");
  // Collected first, because erasing an entry inside the loop would invalidate its iterator.
  std::vector<std::string> inner;
  for (const auto& [p, item] : e.items) {
    if (is_inside(p, path)) inner.push_back(p);
  }
  if (!inner.empty() && !recursive) fail(409, "not_empty", "Папка не пуста");
  for (const auto& p : inner) e.items.erase(p);
  e.items.erase(path);
  return no_content();
}

// Renames or moves an entry with all its contents. Every check runs before the first change, so a
// refused request leaves the map as it was. Renaming a path to itself answers 409, as the target
// is taken.
Response external_rename(Ctx& c) {
  External& e = writable(c);
  const json body = c.body();
  const std::string from = normal_path(need_text(body, "from"));
  const std::string to = normal_path(need_text(body, "to"));
  if (!e.items.count(from)) fail(404, "not_found", "Нет такого пути");
  if (e.items.count(to)) fail(409, "exists", "Путь уже занят");
  // Without this, moving "/a" to "/a/b" would pass the parent check, since "/a" still exists, and
  // then leave the folder under a parent that is gone.
  if (is_inside(to, from)) fail(400, "invalid_path", "Нельзя переместить папку в саму себя");
  require_folder(e, parent_path(to));
  std::vector<std::string> moving{from};
  for (const auto& [p, item] : e.items) {
    if (is_inside(p, from)) moving.push_back(p);
  }
  for (const auto& p : moving) {
    auto node = e.items.extract(p);
    // Swaps the prefix and keeps the rest: from "/a" to "/b", "/a/x" becomes "/b" + "/x", and for
    // the entry itself the rest is empty. The extracted node lets the key change without copying
    // the item.
    node.key() = to + p.substr(from.size());
    e.items.insert(std::move(node));
  }
  return json_answer(200, {{"path", to}});
}

// Checks the path at once but leaves hashing and storing to the work closure, so that the slow
// part doesn't run in the handler. A file already at the path is replaced, a folder there is
// refused.
Response external_upload(Ctx& c) {
  External& e = writable(c);
  const std::string path = normal_path(need_param(c.req, "path"));
  require_folder(e, parent_path(path));
  if (const auto it = e.items.find(path); it != e.items.end() && it->second.folder) {
    fail(409, "exists", "По этому пути папка");
  }
  Response r;
  // Holds copies of the id, path and file name, since the request context and the reference e may
  // not outlive the handler.
  r.work = [m = &c.m, conn = e.id, path, file = c.req.body_file] {
    Digests digests;
    if (!digest_file(file, digests)) return error_answer(500, "internal", "Файл не прочитан");
    // Taken only after hashing, so a large file doesn't keep other requests waiting for the model.
    std::lock_guard lock(*m->guard);
    ++m->writes;
    const auto it = m->externals.find(conn);
    // Looked up again by id, because the connection may have been removed while the lock was free.
    if (it == m->externals.end()) return error_answer(404, "not_found", "Подключение не найдено");
    it->second.items[path] = ExternalItem{false, m->store.adopt(file, digests), now_text()};
    return json_answer(201, {{"path", path}, {"size", digests.size}, {"sha256", digests.sha256}});
  };
  return r;
}

// Copies one file into the root of the user's personal storage. It uses connection and not
// writable, as the source is only read and a read-only connection will do.
Response external_copy(Ctx& c) {
  External& e = connection(c);
  const std::string path = normal_path(need_text(c.body(), "path"));
  const auto it = e.items.find(path);
  if (it == e.items.end()) fail(404, "not_found", "Нет такого пути");
  if (it->second.folder) fail(400, "not_a_file", "Копировать можно только файлы");
  Node& root = c.m.node(c.m.storage(c.me().personal_storage).root_id);
  Node& made =
      c.m.make_node(root, c.m.free_name(root, path.substr(path.rfind('/') + 1)), "file", c.me().id);
  // The new node gets the blob the external item already has, so no content is read or hashed
  // here. The version is added before the change is recorded and the node described.
  c.m.add_version(made, it->second.blob, c.me().id);
  c.m.record("created", made);
  return json_answer(200, c.m.node_json(c.me(), made));
}

}  // namespace

void add_external_routes(Routes& routes) {
  routes.add("GET external", [](Ctx& c) {
    json items = json::array();
    for (const auto& [id, e] : c.m.externals) {
      items.push_back({{"id", e.id},
                       {"name", e.title},
                       {"kind", e.kind},
                       {"read_only", e.read_only},
                       {"status", "connected"}});
    }
    return json_answer(200, {{"items", items}});
  });
  routes.add("GET external/*/items", external_items);
  routes.add("POST external/*/folders", [](Ctx& c) {
    External& e = writable(c);
    const std::string path = normal_path(need_text(c.body(), "path"));
    // The root has no entry in the map, so it is named apart from the count.
    if (path == "/" || e.items.count(path)) fail(409, "exists", "Путь уже занят");
    require_folder(e, parent_path(path));
    e.items[path] = ExternalItem{true, nullptr, now_text()};
    return json_answer(201, external_item(e, path, e.items[path]));
  });
  routes.add("POST external/*/rename", external_rename);
  routes.add("DELETE external/*/items", external_delete);
  routes.add("POST external/*/copy-to-drive", external_copy);
  routes.add("GET external/*/content", [](Ctx& c) {
    External& e = connection(c);
    const auto it = e.items.find(normal_path(need_param(c.req, "path")));
    // The folder test also protects the next lines, as a folder's blob is null.
    if (it == e.items.end() || it->second.folder) fail(404, "not_found", "Файл не найден");
    Response r;
    r.file = it->second.blob;
    r.length = it->second.blob->size;
    r.headers.emplace_back("Content-Type", "application/octet-stream");
    return r;
  });
  routes.add("PUT external/*/content", external_upload);
}

}  // namespace sk::fake

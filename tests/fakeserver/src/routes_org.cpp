// The organisation around the files: directory, counterparties, LDAP groups
// and their shares, external storages, notifications, web sign-in requests
// and office sessions.

#include <algorithm>

#include "router.h"

namespace sk::fake {

namespace {

json person(const User& u) {
  return {{"id", u.id},
          {"kind", "user"},
          {"name", u.display_name},
          {"login", u.login},
          {"email", u.email}};
}

json group_entry(const Group& g) {
  return {{"id", g.id}, {"kind", "group"}, {"name", g.name}, {"members_count", g.members.size()}};
}

const std::string kDepartment = "/Компания";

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

Response directory(Ctx& c) {
  const std::string q = c.req.param("q").value_or("");
  const std::string kind = c.req.param("kind").value_or("");
  if (q.empty() && kind != "group") fail(400, "invalid_request", "Нужен q");
  json items = json::array();
  if (kind.empty() || kind == "user") {
    for (const auto& [id, u] : c.m.users) {
      if (contains_icase(u.display_name, q) || contains_icase(u.login, q) ||
          contains_icase(u.email, q)) {
        items.push_back(person(u));
      }
    }
  }
  if (kind.empty() || kind == "group") {
    for (const auto& [id, g] : c.m.groups) {
      if (contains_icase(g.name, q)) items.push_back(group_entry(g));
    }
  }
  if ((kind.empty() || kind == "department") && contains_icase(kDepartment, q)) {
    items.push_back(
        {{"id", kDepartment}, {"kind", "department"}, {"name", "Компания"}, {"path", kDepartment}});
  }
  return json_answer(200, {{"items", items}});
}

Group& group_named(Ctx& c, const std::string& id) {
  const auto it = c.m.groups.find(id);
  if (it == c.m.groups.end()) fail(404, "not_found", "Группа не найдена");
  return it->second;
}

Share& group_share(Ctx& c) {
  const auto it = c.m.shares.find(c.seg(1));
  if (it == c.m.shares.end() || it->second.recipient_kind != "group") {
    fail(404, "not_found", "LDAP-доступ не найден");
  }
  Node* n = c.m.find(it->second.node_id);
  if (!n || !c.m.visible(c.me(), *n)) fail(404, "not_found", "LDAP-доступ не найден");
  c.m.require(c.me(), *n, "share");
  return it->second;
}

// ---- external storages: a flat map of paths ("/a/b") per connection

External& connection(Ctx& c) {
  const auto it = c.m.externals.find(c.seg(1));
  if (it == c.m.externals.end()) fail(404, "not_found", "Подключение не найдено");
  return it->second;
}

std::string normal_path(std::string path) {
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.find("/../") != std::string::npos || path.find("/./") != std::string::npos ||
      path.ends_with("/..") || path.ends_with("/.")) {
    fail(400, "invalid_path", "Недопустимый путь");
  }
  return path;
}

std::string parent_path(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool is_inside(const std::string& path, const std::string& folder) {
  return folder == "/" ? path != "/" : path.rfind(folder + "/", 0) == 0;
}

void require_folder(const External& e, const std::string& path) {
  if (path == "/") return;
  const auto it = e.items.find(path);
  if (it == e.items.end() || !it->second.folder) fail(404, "not_found", "Папка не найдена");
}

json external_item(const std::string& path, const ExternalItem& item) {
  json j = {{"name", path.substr(path.rfind('/') + 1)},
            {"path", path},
            {"type", item.folder ? "folder" : "file"},
            {"modified_at", item.modified_at}};
  if (item.blob) j["size"] = item.blob->size;
  return j;
}

Response external_items(Ctx& c) {
  External& e = connection(c);
  const std::string path = normal_path(c.req.param("path").value_or(""));
  require_folder(e, path);
  json items = json::array();
  for (const auto& [p, item] : e.items) {
    if (is_inside(p, path) && parent_path(p) == path) items.push_back(external_item(p, item));
  }
  return json_answer(200, {{"path", path}, {"items", items}});
}

Response external_delete(Ctx& c) {
  External& e = connection(c);
  const std::string path = normal_path(need_param(c.req, "path"));
  const auto it = e.items.find(path);
  if (it == e.items.end()) fail(404, "not_found", "Нет такого пути");
  const bool recursive = c.req.param("recursive") == std::string("true");
  std::vector<std::string> inner;
  for (const auto& [p, item] : e.items) {
    if (is_inside(p, path)) inner.push_back(p);
  }
  if (!inner.empty() && !recursive) fail(409, "not_empty", "Папка не пуста");
  for (const auto& p : inner) e.items.erase(p);
  e.items.erase(path);
  return no_content();
}

Response external_rename(Ctx& c) {
  External& e = connection(c);
  const json body = c.body();
  const std::string from = normal_path(need_text(body, "from"));
  const std::string to = normal_path(need_text(body, "to"));
  if (!e.items.count(from)) fail(404, "not_found", "Нет такого пути");
  if (e.items.count(to)) fail(409, "exists", "Путь уже занят");
  if (is_inside(to, from)) fail(400, "invalid_path", "Нельзя переместить папку в саму себя");
  require_folder(e, parent_path(to));
  std::vector<std::string> moving{from};
  for (const auto& [p, item] : e.items) {
    if (is_inside(p, from)) moving.push_back(p);
  }
  for (const auto& p : moving) {
    auto node = e.items.extract(p);
    node.key() = to + p.substr(from.size());
    e.items.insert(std::move(node));
  }
  return json_answer(200, {{"path", to}});
}

Response external_upload(Ctx& c) {
  External& e = connection(c);
  const std::string path = normal_path(need_param(c.req, "path"));
  require_folder(e, parent_path(path));
  if (const auto it = e.items.find(path); it != e.items.end() && it->second.folder) {
    fail(409, "exists", "По этому пути папка");
  }
  Response r;
  r.work = [m = &c.m, conn = e.id, path, file = c.req.body_file] {
    Digests digests;
    if (!digest_file(file, digests)) return error_answer(500, "internal", "Файл не прочитан");
    std::lock_guard lock(*m->guard);
    const auto it = m->externals.find(conn);
    if (it == m->externals.end()) return error_answer(404, "not_found", "Подключение не найдено");
    it->second.items[path] = ExternalItem{false, m->store.adopt(file, digests), now_text()};
    return json_answer(201, {{"path", path}, {"size", digests.size}, {"sha256", digests.sha256}});
  };
  return r;
}

Response external_copy(Ctx& c) {
  External& e = connection(c);
  const std::string path = normal_path(need_text(c.body(), "path"));
  const auto it = e.items.find(path);
  if (it == e.items.end()) fail(404, "not_found", "Нет такого пути");
  if (it->second.folder) fail(400, "not_a_file", "Копировать можно только файлы");
  Node& root = c.m.node(c.m.storage(c.me().personal_storage).root_id);
  Node& made =
      c.m.make_node(root, c.m.free_name(root, path.substr(path.rfind('/') + 1)), "file", c.me().id);
  c.m.add_version(made, it->second.blob, c.me().id);
  c.m.record("created", made);
  return json_answer(200, c.m.node_json(c.me(), made));
}

// ---- sign-in requests, notifications, office

LoginRequest& own_login_request(Ctx& c) {
  if (!c.m.login_requests_supported) fail(404, "not_found", "Нет такого адреса");
  const auto it = c.m.login_requests.find(c.seg(1));
  if (it == c.m.login_requests.end() || it->second.user_id != c.me().id ||
      it->second.expires_at <= now_text()) {
    fail(404, "not_found", "Запрос на вход не найден");
  }
  if (it->second.state != "pending") fail(409, "already_decided", "Запрос уже рассмотрен");
  return it->second;
}

std::size_t unread(const std::vector<json>& list) {
  return static_cast<std::size_t>(std::count_if(
      list.begin(), list.end(), [](const json& n) { return !n["read"].get<bool>(); }));
}

}  // namespace

void add_org_routes(Routes& routes) {
  routes.add("GET directory", directory);
  routes.add("GET directory/members", [](Ctx& c) {
    if (need_param(c.req, "path") != kDepartment)
      fail(404, "not_found", "Подразделение не найдено");
    std::vector<json> items;
    for (const auto& [id, u] : c.m.users) items.push_back(person(u));
    return json_answer(200, c.m.page(std::move(items), c.req.param("cursor"),
                                     c.m.limit_param(c.req.param("limit"), 200)));
  });
  routes.add("GET directory/departments", [](Ctx&) {
    return json_answer(
        200,
        {{"items", {{{"path", kDepartment}, {"name", "Компания"}, {"children", json::array()}}}}});
  });
  routes.add("GET counterparties", [](Ctx& c) {
    const std::string q = c.req.param("q").value_or("");
    const std::size_t limit = c.m.limit_param(c.req.param("limit"), 200);
    std::size_t offset = 0;
    if (const auto text = c.req.param("offset")) {
      if (text->empty() || text->size() > 18 ||
          text->find_first_not_of("0123456789") != std::string::npos) {
        fail(400, "invalid_request", "Недопустимое значение offset");
      }
      offset = std::stoul(*text);
    }
    json items = json::array();
    std::size_t total = 0;
    for (const auto& [id, cp] : c.m.counterparties) {
      if (!contains_icase(cp.name, q)) continue;
      if (total >= offset && items.size() < limit) {
        items.push_back({{"id", cp.id},
                         {"name", cp.name},
                         {"representatives_count", cp.representatives.size()}});
      }
      ++total;
    }
    return json_answer(200, {{"items", items}, {"total", total}});
  });
  routes.add("GET counterparties/*/representatives", [](Ctx& c) {
    const auto it = c.m.counterparties.find(c.seg(1));
    if (it == c.m.counterparties.end()) fail(404, "not_found", "Контрагент не найден");
    json items = json::array();
    for (std::size_t i = 0; i < it->second.representatives.size(); ++i) {
      items.push_back({{"id", it->first + "-r" + std::to_string(i + 1)},
                       {"name", it->second.representatives[i]}});
    }
    return json_answer(200, {{"items", items}});
  });
  routes.add("GET ldap-groups", [](Ctx& c) {
    const std::string q = c.req.param("q").value_or("");
    const std::size_t limit = c.m.limit_param(c.req.param("limit"), 200);
    json items = json::array();
    for (const auto& [id, g] : c.m.groups) {
      if (contains_icase(g.name, q) && items.size() < limit) items.push_back(group_entry(g));
    }
    return json_answer(200, {{"items", items}});
  });
  routes.add("GET ldap-groups/members", [](Ctx& c) {
    json items = json::array();
    for (const auto& id : group_named(c, need_param(c.req, "id")).members) {
      items.push_back(person(c.m.user(id)));
    }
    return json_answer(200, {{"items", items}});
  });
  routes.add("GET nodes/*/ldap-shares", [](Ctx& c) {
    const Node& n = c.m.node_for(c.me(), c.seg(1));
    json items = json::array();
    for (const auto& [id, s] : c.m.shares) {
      if (s.node_id != n.id || s.recipient_kind != "group") continue;
      const Group& g = c.m.groups.at(s.recipient_id);
      items.push_back({{"id", s.id},
                       {"group", {{"id", g.id}, {"name", g.name}}},
                       {"role", s.role},
                       {"synced_at", s.synced_at.empty() ? json(nullptr) : json(s.synced_at)}});
    }
    return json_answer(200, {{"items", items}});
  });
  routes.add("POST ldap-shares/*/sync", [](Ctx& c) {
    Share& s = group_share(c);
    s.synced_at = now_text();
    return json_answer(200, {{"id", s.id},
                             {"synced_at", s.synced_at},
                             {"members", c.m.groups.at(s.recipient_id).members.size()}});
  });
  routes.add("DELETE ldap-shares/*", [](Ctx& c) {
    Share& s = group_share(c);
    for (const auto& who : c.m.groups.at(s.recipient_id).members) {
      c.m.record_for("access_revoked", who, s.node_id);
    }
    c.m.shares.erase(s.id);
    return no_content();
  });

  routes.add("GET external", [](Ctx& c) {
    json items = json::array();
    for (const auto& [id, e] : c.m.externals) {
      items.push_back(
          {{"id", e.id}, {"title", e.title}, {"kind", e.kind}, {"status", "connected"}});
    }
    return json_answer(200, {{"items", items}});
  });
  routes.add("GET external/*/items", external_items);
  routes.add("POST external/*/folders", [](Ctx& c) {
    External& e = connection(c);
    const std::string path = normal_path(need_text(c.body(), "path"));
    if (path == "/" || e.items.count(path)) fail(409, "exists", "Путь уже занят");
    require_folder(e, parent_path(path));
    e.items[path] = ExternalItem{true, nullptr, now_text()};
    return json_answer(201, external_item(path, e.items[path]));
  });
  routes.add("POST external/*/rename", external_rename);
  routes.add("DELETE external/*/items", external_delete);
  routes.add("POST external/*/copy-to-drive", external_copy);
  routes.add("GET external/*/content", [](Ctx& c) {
    External& e = connection(c);
    const auto it = e.items.find(normal_path(need_param(c.req, "path")));
    if (it == e.items.end() || it->second.folder) fail(404, "not_found", "Файл не найден");
    Response r;
    r.file = it->second.blob;
    r.length = it->second.blob->size;
    r.headers.emplace_back("Content-Type", "application/octet-stream");
    return r;
  });
  routes.add("PUT external/*/content", external_upload);

  routes.add("GET notifications", [](Ctx& c) {
    const auto& list = c.m.notifications[c.me().id];
    json items = json::array();
    for (auto it = list.rbegin(); it != list.rend(); ++it) items.push_back(*it);
    return json_answer(200, {{"items", items}, {"unread", unread(list)}});
  });
  routes.add("POST notifications/read", [](Ctx& c) {
    const json body = c.body();
    auto& list = c.m.notifications[c.me().id];
    if (body.value("all", json(false)) == json(true)) {
      for (auto& n : list) n["read"] = true;
    } else if (body.contains("ids") && body["ids"].is_array()) {
      for (auto& n : list) {
        if (std::count(body["ids"].begin(), body["ids"].end(), n["id"])) n["read"] = true;
      }
    } else {
      fail(400, "invalid_request", "Нужны ids или all");
    }
    return json_answer(200, {{"unread", unread(list)}});
  });
  routes.add("GET login-requests", [](Ctx& c) {
    if (!c.m.login_requests_supported) fail(404, "not_found", "Нет такого адреса");
    json items = json::array();
    const std::string now = now_text();
    for (const auto& [id, r] : c.m.login_requests) {
      if (r.user_id != c.me().id || r.state != "pending" || r.expires_at <= now) continue;
      items.push_back({{"id", r.id},
                       {"code", r.code},
                       {"created_at", r.created_at},
                       {"expires_at", r.expires_at},
                       {"ip", r.ip.empty() ? json(nullptr) : json(r.ip)},
                       {"user_agent", r.user_agent.empty() ? json(nullptr) : json(r.user_agent)}});
    }
    return json_answer(200, {{"items", items}});
  });
  routes.add("POST login-requests/*/approve", [](Ctx& c) {
    own_login_request(c).state = "approved";
    return no_content();
  });
  routes.add("POST login-requests/*/deny", [](Ctx& c) {
    own_login_request(c).state = "denied";
    return no_content();
  });
  routes.add("POST nodes/*/office-session", [](Ctx& c) {
    const Node& n = c.m.node_for(c.me(), c.seg(1));
    if (n.folder()) fail(400, "not_a_file", "Это папка");
    const json mode = c.body().value("mode", json("view"));
    if (mode != "view" && mode != "edit") fail(400, "invalid_request", "Режим view или edit");
    if (mode == "edit") c.m.require(c.me(), n, "write");
    const std::string token = random_token(18);
    return json_answer(
        200, {{"url", c.m.base_url + "/office/" + token + "?mode=" + mode.get<std::string>()},
              {"expires_at", timestamp(Clock::now() + std::chrono::hours(1))},
              {"mode", mode}});
  });
}

}  // namespace sk::fake

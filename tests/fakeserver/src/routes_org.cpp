// The organisation around the files: directory, counterparties, LDAP groups
// and their shares, notifications, web sign-in requests and office sessions.

#include <algorithm>

#include "router.h"

namespace sk::fake {

namespace {

// The form in which a user appears in the directory and in group member lists. The department is
// given by its name, looked up by the user's department path, and is left out when that path is
// not known.
json person(const Model& m, const User& u) {
  json p = {{"id", u.id},
            {"kind", "user"},
            {"name", u.display_name},
            {"login", u.login},
            {"email", u.email}};
  if (const auto d = m.departments.find(u.department); d != m.departments.end()) {
    p["department"] = d->second;
  }
  return p;
}

// People listed in the group without an account count as members too: 3 members and 2 without an
// account give member_count 5.
json group_entry(const Group& g) {
  return {{"id", g.id},
          {"kind", "group"},
          {"name", g.name},
          {"member_count", g.members.size() + g.without_account.size()}};
}

// A parameter that is present but empty is refused like a missing one, so callers always get some
// text.
std::string need_param(const Request& req, const char* key) {
  const auto value = req.param(key);
  if (!value || value->empty()) fail(400, "invalid_request", std::string("Нужен ") + key);
  return *value;
}

// One search over users, groups and departments, in that order. Without a kind all three are
// searched; with an unknown kind none of the blocks runs and the list is empty.
Response directory(Ctx& c) {
  const std::string q = c.req.param("q").value_or("");
  const std::string kind = c.req.param("kind").value_or("");
  // Only groups may be asked for without a search text.
  if (q.empty() && kind != "group") fail(400, "invalid_request", "Нужен q");
  json items = json::array();
  if (kind.empty() || kind == "user") {
    for (const auto& [id, u] : c.m.users) {
      if (contains_icase(u.display_name, q) || contains_icase(u.login, q) ||
          contains_icase(u.email, q)) {
        items.push_back(person(c.m, u));
      }
    }
  }
  if (kind.empty() || kind == "group") {
    for (const auto& [id, g] : c.m.groups) {
      // LDAP groups are left out here and have their own route, ldap-groups.
      if (!g.ldap && contains_icase(g.name, q)) items.push_back(group_entry(g));
    }
  }
  if (kind.empty() || kind == "department") {
    for (const auto& [path, name] : c.m.departments) {
      if (contains_icase(name, q)) {
        items.push_back({{"id", path}, {"kind", "department"}, {"name", name}, {"path", path}});
      }
    }
  }
  return json_answer(200, {{"items", items}});
}

// An ordinary group's id gives the same 404 as an unknown one, so the LDAP routes do not serve
// other groups.
Group& ldap_group(Ctx& c, const std::string& id) {
  const auto it = c.m.groups.find(id);
  if (it == c.m.groups.end() || !it->second.ldap) fail(404, "not_found", "Группа не найдена");
  return it->second;
}

// Accepts either the counterparty's own id or its group_id, which is why it walks the map instead
// of looking up a key. The closing fail throws, so the function does not run off its end.
Counterparty& counterparty(Ctx& c, const std::string& id) {
  for (auto& [key, cp] : c.m.counterparties) {
    if (cp.group_id == id || cp.id == id) return cp;
  }
  fail(404, "not_found", "Контрагент не найден");
}

// Finds the LDAP share named in the path for a caller about to change it. A share of another kind,
// or on a node the user cannot see, looks just like a missing one; the "share" right is checked
// only after that, so a refusal for lack of rights is given only for a visible node.
Share& ldap_share(Ctx& c) {
  const auto it = c.m.shares.find(c.seg(1));
  if (it == c.m.shares.end() || it->second.recipient_kind != "ldap") {
    fail(404, "not_found", "LDAP-доступ не найден");
  }
  Node* n = c.m.find(it->second.node_id);
  if (!n || !c.m.visible(c.me(), *n)) fail(404, "not_found", "LDAP-доступ не найден");
  c.m.require(c.me(), *n, "share");
  return it->second;
}

// ---- sign-in requests, notifications, office

LoginRequest& own_login_request(Ctx& c) {
  // With the feature switched off the routes answer as if the address did not exist.
  if (!c.m.login_requests_supported) fail(404, "not_found", "Нет такого адреса");
  const auto it = c.m.login_requests.find(c.seg(1));
  // The times are compared as text, which relies on their format sorting in time order. A request
  // whose expiry equals the present moment has already expired.
  if (it == c.m.login_requests.end() || it->second.user_id != c.me().id ||
      it->second.expires_at <= now_text()) {
    fail(404, "not_found", "Запрос на вход не найден");
  }
  // A request is decided once: after an approval or a denial a further attempt gets 409. The
  // callers set the state through the returned reference.
  if (it->second.state != "pending") fail(409, "already_decided", "Запрос уже рассмотрен");
  return it->second;
}

// A notification with no "read" field counts as unread, because the null default is not equal to
// true.
std::size_t unread(const std::vector<json>& list) {
  return static_cast<std::size_t>(std::count_if(
      list.begin(), list.end(), [](const json& n) { return n.value("read", json()) != true; }));
}

}  // namespace

void add_org_routes(Routes& routes) {
  routes.add("GET directory", directory);
  routes.add("GET directory/members", [](Ctx& c) {
    const std::string path = need_param(c.req, "path");
    if (!c.m.departments.count(path)) fail(404, "not_found", "Подразделение не найдено");
    std::vector<const User*> members;
    for (const auto& [id, u] : c.m.users) {
      // Only people placed directly in this department match; those in departments below it have
      // another path.
      if (u.department == path) members.push_back(&u);
    }
    // The server's own caps beat the client's limit, so that short pages can be shown.
    std::size_t limit = std::min(c.m.limit_param(c.req.param("limit"), 200), c.m.page_size);
    // The smallest limit wins, and 0 means no extra cap: a client limit of 200 with page_size 50
    // and directory_page_size 20 gives pages of 20.
    if (c.m.directory_page_size > 0) limit = std::min(limit, c.m.directory_page_size);
    return json_answer(200, c.m.page_of(
                                members, [&](const User* u) { return person(c.m, *u); },
                                c.req.param("cursor"), limit));
  });
  routes.add("GET directory/departments", [](Ctx& c) {
    json items = json::array();
    for (const auto& [path, name] : c.m.departments) {
      items.push_back({{"path", path}, {"name", name}});
    }
    return json_answer(200, {{"items", items}});
  });
  routes.add("GET counterparties", [](Ctx& c) {
    const std::string q = c.req.param("q").value_or("");
    const std::size_t limit = c.m.limit_param(c.req.param("limit"), 200);
    std::size_t offset = 0;
    if (const auto text = c.req.param("offset")) {
      // The digit test keeps out signs and spaces, which stoul would take, and the length test
      // keeps the number to 18 digits, which fit in 64 bits.
      if (text->empty() || text->size() > 18 ||
          text->find_first_not_of("0123456789") != std::string::npos) {
        fail(400, "invalid_request", "Недопустимое значение offset");
      }
      offset = std::stoul(*text);
    }
    json items = json::array();
    std::size_t total = 0;
    for (const auto& [id, cp] : c.m.counterparties) {
      if (!contains_icase(cp.name, q) && !contains_icase(cp.inn, q)) continue;
      // The loop runs on past the page because total must count every match. With offset 2, limit
      // 2 and five matches, the third and fourth are returned and total is 5.
      if (total >= offset && items.size() < limit) {
        json item = {{"id", cp.id},
                     {"group_id", cp.group_id},
                     {"name", cp.name},
                     {"representatives_count", cp.representatives.size()}};
        // An empty inn is left out of the answer, not sent as an empty string. The e-mail of a
        // representative is treated the same way below.
        if (!cp.inn.empty()) item["inn"] = cp.inn;
        items.push_back(std::move(item));
      }
      ++total;
    }
    return json_answer(200, {{"items", items}, {"total", total}});
  });
  routes.add("GET counterparties/*/representatives", [](Ctx& c) {
    json items = json::array();
    for (const auto& r : counterparty(c, c.seg(1)).representatives) {
      json item = {{"id", r.id}, {"name", r.name}};
      if (!r.email.empty()) item["email"] = r.email;
      items.push_back(std::move(item));
    }
    return json_answer(200, {{"items", items}});
  });
  routes.add("GET ldap-groups", [](Ctx& c) {
    const std::string q = c.req.param("q").value_or("");
    const std::size_t limit = c.m.limit_param(c.req.param("limit"), 200);
    json items = json::array();
    for (const auto& [id, g] : c.m.groups) {
      // The list stops growing at the limit, and the answer carries neither a cursor nor a total.
      if (g.ldap && contains_icase(g.name, q) && items.size() < limit) {
        items.push_back(group_entry(g));
      }
    }
    return json_answer(200, {{"items", items}});
  });
  // Joins two lists: members with an account are shown as full directory entries, the others by
  // name alone. The in_system flag on each item tells them apart, and the counts at the end give
  // the size of each part.
  routes.add("GET ldap-groups/members", [](Ctx& c) {
    const Group& g = ldap_group(c, need_param(c.req, "id"));
    json items = json::array();
    for (const auto& id : g.members) {
      json p = person(c.m, c.m.user(id));
      p["in_system"] = true;
      items.push_back(std::move(p));
    }
    for (const auto& name : g.without_account) {
      items.push_back({{"name", name}, {"in_system", false}});
    }
    return json_answer(
        200,
        {{"items", items}, {"in_system", g.members.size()}, {"missing", g.without_account.size()}});
  });
  routes.add("GET nodes/*/ldap-shares", [](Ctx& c) {
    const Node& n = c.m.node_for(c.me(), c.seg(1));
    json items = json::array();
    for (const auto& [id, s] : c.m.shares) {
      // Only shares made on this very node are listed, not those on the folders above it.
      if (s.node_id == n.id && s.recipient_kind == "ldap") items.push_back(ldap_share_json(c.m, s));
    }
    return json_answer(200, {{"items", items}});
  });
  routes.add("POST ldap-shares/*/sync", [](Ctx& c) {
    Share& s = ldap_share(c);
    // Members who signed in since the last sync get access now.
    const std::vector<std::string> before = s.synced;
    s.synced = c.m.groups.at(s.recipient_id).members;
    s.synced_at = now_text();
    for (const auto& who : before) {
      if (!std::count(s.synced.begin(), s.synced.end(), who)) {
        c.m.record_for("access_revoked", who, s.node_id);
      }
    }
    c.m.record("permissions_changed", c.m.nodes.at(s.node_id));
    json answer = ldap_share_json(c.m, s);
    answer["members"] = s.synced.size();
    return json_answer(200, answer);
  });
  routes.add("DELETE ldap-shares/*", [](Ctx& c) {
    Share& s = ldap_share(c);
    // Erasing the share destroys what s refers to, so the steps after it work on this copy.
    const Share gone = s;
    revoke_share(c.m, gone);
    c.m.shares.erase(gone.id);
    c.m.log_event(c.m.nodes.at(gone.node_id), "unshare", c.me().id,
                  {{"recipient", c.m.groups.at(gone.recipient_id).name}});
    return no_content();
  });

  routes.add("GET notifications", [](Ctx& c) {
    // Indexing creates an empty list for a user who has none yet, so a first visit answers with no
    // items and unread 0.
    const auto& list = c.m.notifications[c.me().id];
    json items = json::array();
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
      items.push_back(c.m.notification_json(c.me(), *it));
    }
    return json_answer(200, {{"items", items}, {"unread", unread(list)}});
  });
  routes.add("POST notifications/read", [](Ctx& c) {
    const json body = c.body();
    auto& list = c.m.notifications[c.me().id];
    // "all" counts only as the boolean true and then wins over ids. Anything else in it is
    // ignored, and without an ids array the request is refused.
    if (body.value("all", json(false)) == json(true)) {
      for (auto& n : list) n["read"] = true;
    } else if (body.contains("ids") && body["ids"].is_array()) {
      for (auto& n : list) {
        // Ids that match no notification of this user are passed over without an error.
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
    // The time is read once, so every request in the list is judged against the same moment. The
    // conditions mirror those of own_login_request, so what is listed here can still be decided.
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
    // own_login_request has already refused requests that are expired, decided or somebody else's,
    // so only the new state is left to set.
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
    // The mode stays a json value for this comparison, so a number or null fails it like an
    // unknown word, and get<std::string>() below meets nothing but a string.
    if (mode != "view" && mode != "edit") fail(400, "invalid_request", "Режим view или edit");
    // Viewing needs no more than a node the user can reach; editing also needs the write right.
    if (mode == "edit") c.m.require(c.me(), n, "write");
    const std::string token = random_token(18);
    return json_answer(
        200, {{"url", c.m.base_url + "/office/" + token + "?mode=" + mode.get<std::string>()},
              {"expires_at", timestamp(Clock::now() + std::chrono::hours(1))},
              {"mode", mode}});
  });
}

}  // namespace sk::fake

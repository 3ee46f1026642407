// Sharing: public links with their policy, offers, approvals and e-mail code,
// and shares with people and groups, declines, reshare requests and mail.

#include <set>

#include "router.h"

namespace sk::fake {

namespace {

const std::set<std::string> kLinkAccess = {"view", "download", "edit", "upload"};
const std::set<std::string> kRoles = {"viewer", "commenter", "editor", "manager"};

json default_link_policy() {
  return {{"allowed_access", {"view", "download", "edit", "upload"}},
          {"default_access", "view"},
          {"max_expires_in_days", 365},
          {"require_password", false},
          {"requires_approval", false}};
}

json default_share_policy() {
  return {{"roles", {"viewer", "commenter", "editor", "manager"}},
          {"allow_groups", true},
          {"allow_external", false}};
}

json offers() {
  return {
      {"items",
       {{{"id", 1}, {"title", "Просмотр на неделю"}, {"access", "view"}, {"expires_in_days", 7}},
        {{"id", 2},
         {"title", "Скачивание на месяц"},
         {"access", "download"},
         {"expires_in_days", 30}}}}};
}

json& own_link(Ctx& c) {
  const auto it = c.m.links.find(c.seg(1));
  if (it == c.m.links.end()) fail(404, "not_found", "Ссылка не найдена");
  Node* n = c.m.find(it->second["node_id"].get<std::string>());
  if (!n || !c.m.visible(c.me(), *n)) fail(404, "not_found", "Ссылка не найдена");
  c.m.require(c.me(), *n, "public_link");
  return it->second;
}

// Applies the settings keys of a link body; null clears an optional setting.
void apply_link_settings(Model& m, json& link, const json& body) {
  if (body.contains("offer_id") && !body["offer_id"].is_null()) {
    const json& id = body["offer_id"];
    bool found = false;
    for (const auto& offer : offers()["items"]) {
      if (id.is_number() && offer["id"] == id) {
        found = true;
        link["access"] = offer["access"];
        link["expires_at"] =
            timestamp(Clock::now() + std::chrono::hours(24) * offer["expires_in_days"].get<int>());
      }
    }
    if (!found) fail(400, "unknown_offer", "Нет такого предложения");
    link["offer_id"] = id;
  } else if (body.contains("offer_id")) {
    link["offer_id"] = nullptr;
  }
  if (body.contains("access")) {
    if (!body["access"].is_string() || !kLinkAccess.count(body["access"].get<std::string>())) {
      fail(400, "invalid_access", "Недопустимый уровень доступа");
    }
    link["access"] = body["access"];
  }
  if (body.contains("expires_in_days")) {
    const json& days = body["expires_in_days"];
    if (days.is_null()) {
      link["expires_at"] = nullptr;
    } else if (!days.is_number_unsigned()) {
      fail(400, "invalid_request", "expires_in_days не число");
    } else {
      link["expires_at"] =
          timestamp(Clock::now() + std::chrono::hours(24) * days.get<std::int64_t>());
    }
  }
  if (body.contains("expires_at")) link["expires_at"] = body["expires_at"];
  if (body.contains("downloads_limit")) link["downloads_limit"] = body["downloads_limit"];
  if (body.contains("require_identity")) {
    link["require_identity"] = body["require_identity"].is_boolean() && body["require_identity"];
  }
  if (body.contains("password")) {
    link["has_password"] =
        body["password"].is_string() && !body["password"].get<std::string>().empty();
  }
  if (body.contains("name")) link["name"] = body["name"];
  if (body.contains("emails")) link["emails"] = body["emails"];
  const json policy = m.link_policy.is_null() ? default_link_policy() : m.link_policy;
  if (policy.value("require_password", false) && !link.value("has_password", false)) {
    fail(400, "password_required", "Политика требует пароль для ссылки");
  }
}

Response create_link(Ctx& c) {
  Node& n = c.m.node_for(c.me(), c.seg(1));
  c.m.require(c.me(), n, "public_link");
  const std::string id = c.m.next_id("lnk");
  json link = {{"id", id},
               {"node_id", n.id},
               {"url", c.m.base_url + "/l/" + random_token(9)},
               {"access", "view"},
               {"expires_at", nullptr},
               {"downloads_limit", nullptr},
               {"downloads", 0},
               {"require_identity", false},
               {"has_password", false},
               {"name", nullptr},
               {"email_code", nullptr},
               {"status", "active"},
               {"created_at", now_text()},
               {"created_by", c.m.user_ref(c.me().id)}};
  apply_link_settings(c.m, link, c.body());
  const json policy = c.m.link_policy.is_null() ? default_link_policy() : c.m.link_policy;
  if (policy.value("requires_approval", false)) {
    const std::string approval = c.m.next_id("apr");
    link["status"] = "pending_approval";
    link["approval_id"] = approval;
    c.m.link_approvals[approval] = {{"id", approval},
                                    {"status", "pending"},
                                    {"link_id", id},
                                    {"node_id", n.id},
                                    {"requested_at", now_text()}};
  }
  c.m.links[id] = link;
  c.m.log_event(n, "link_created", c.me().id, {{"link_id", id}});
  return json_answer(201, link);
}

json share_json(Model& m, const Share& s) {
  json recipient = {{"kind", s.recipient_kind}, {"id", s.recipient_id}};
  if (s.recipient_kind == "user") {
    recipient["name"] = m.display_name(s.recipient_id);
  } else if (const auto g = m.groups.find(s.recipient_id); g != m.groups.end()) {
    recipient["name"] = g->second.name;
  }
  return {{"id", s.id},     {"node_id", s.node_id},       {"recipient", recipient},
          {"role", s.role}, {"created_at", s.created_at}, {"created_by", m.user_ref(s.created_by)}};
}

Share& share_of(Ctx& c) {
  const auto it = c.m.shares.find(c.seg(1));
  if (it == c.m.shares.end()) fail(404, "not_found", "Доступ не найден");
  return it->second;
}

void require_manage(Ctx& c, const Share& s) {
  Node* n = c.m.find(s.node_id);
  if (!n || !c.m.visible(c.me(), *n)) fail(404, "not_found", "Доступ не найден");
  c.m.require(c.me(), *n, "share");
}

std::string role_of(const json& body) {
  const std::string role = body.value("role", json("")).is_string() ? body.value("role", "") : "";
  if (!kRoles.count(role)) fail(400, "invalid_role", "Недопустимая роль");
  return role;
}

void revoke(Model& m, const Share& s) {
  std::vector<std::string> losing;
  if (s.recipient_kind == "user") {
    losing.push_back(s.recipient_id);
  } else if (const auto g = m.groups.find(s.recipient_id); g != m.groups.end()) {
    losing = g->second.members;
  }
  for (const auto& who : losing) m.record_for("access_revoked", who, s.node_id);
  m.record("permissions_changed", m.nodes.at(s.node_id));
}

Response add_share(Ctx& c) {
  Node& n = c.m.node_for(c.me(), c.seg(1));
  c.m.require(c.me(), n, "share");
  const json body = c.body();
  std::string recipient = body.value("recipient_id", json("")).is_string()
                              ? body.value("recipient_id", std::string())
                              : std::string();
  if (recipient.rfind("u:", 0) == 0) recipient = recipient.substr(2);
  std::string kind = "user";
  if (recipient.rfind("g:", 0) == 0) recipient = recipient.substr(2);
  if (c.m.groups.count(recipient)) {
    kind = "group";
  } else if (!c.m.users.count(recipient)) {
    fail(404, "recipient_not_found", "Получатель не найден");
  }
  if (recipient == c.me().id) fail(400, "invalid_request", "Нельзя выдать доступ себе");
  const std::string role = role_of(body);
  for (auto& [id, s] : c.m.shares) {
    if (s.node_id == n.id && s.recipient_id == recipient) {
      s.role = role;
      c.m.record("permissions_changed", n);
      return json_answer(200, share_json(c.m, s));
    }
  }
  Share s{c.m.next_id("sh"), n.id, kind, recipient, role, now_text(), c.me().id, {}};
  const json answer = share_json(c.m, s);
  c.m.shares.emplace(s.id, s);
  for (const auto& who : c.m.recipients(n)) {
    c.m.notify(who, {{"kind", "share"},
                     {"node_id", n.id},
                     {"title", n.name},
                     {"text", c.me().display_name + " открыл доступ"}});
  }
  c.m.record("permissions_changed", n);
  c.m.log_event(n, "shared", c.me().id, {{"recipient", recipient}, {"role", role}});
  return json_answer(201, answer);
}

}  // namespace

void add_sharing_routes(Routes& routes) {
  routes.add("GET nodes/*/links", [](Ctx& c) {
    const Node& n = c.m.node_for(c.me(), c.seg(1));
    json items = json::array();
    for (const auto& [id, link] : c.m.links) {
      if (link["node_id"] == n.id) items.push_back(link);
    }
    return json_answer(200, {{"items", items}});
  });
  routes.add("POST nodes/*/links", create_link);
  routes.add("PATCH links/*", [](Ctx& c) {
    json& link = own_link(c);
    apply_link_settings(c.m, link, c.body());
    return json_answer(200, link);
  });
  routes.add("DELETE links/*", [](Ctx& c) {
    c.m.links.erase(own_link(c)["id"].get<std::string>());
    return no_content();
  });
  routes.add("GET link-policy", [](Ctx& c) {
    return json_answer(200, c.m.link_policy.is_null() ? default_link_policy() : c.m.link_policy);
  });
  routes.add("GET link-offers", [](Ctx&) { return json_answer(200, offers()); });
  routes.add("GET link-approvals/*", [](Ctx& c) {
    const auto it = c.m.link_approvals.find(c.seg(1));
    if (it == c.m.link_approvals.end()) fail(404, "not_found", "Запрос на согласование не найден");
    return json_answer(200, it->second);
  });
  routes.add("POST links/*/email", [](Ctx& c) {
    own_link(c);
    const json to = c.body().value("to", json());
    const std::size_t sent = to.is_array() ? to.size() : to.is_string() ? 1 : 0;
    if (sent == 0) fail(400, "invalid_request", "Нужен адресат");
    return json_answer(200, {{"sent", sent}});
  });
  routes.add("PUT links/*/email-code", [](Ctx& c) {
    json& link = own_link(c);
    const json body = c.body();
    link["email_code"] = {{"allowed", body.value("allowed", json::array())},
                          {"has_password", body.contains("password")}};
    return json_answer(200, link);
  });
  routes.add("DELETE links/*/email-code", [](Ctx& c) {
    json& link = own_link(c);
    link["email_code"] = nullptr;
    return json_answer(200, link);
  });

  routes.add("GET nodes/*/shares", [](Ctx& c) {
    const Node& n = c.m.node_for(c.me(), c.seg(1));
    json items = json::array();
    for (const auto& [id, s] : c.m.shares) {
      if (s.node_id == n.id) items.push_back(share_json(c.m, s));
    }
    return json_answer(200, {{"items", items}});
  });
  routes.add("POST nodes/*/shares", add_share);
  routes.add("PATCH shares/*", [](Ctx& c) {
    Share& s = share_of(c);
    require_manage(c, s);
    s.role = role_of(c.body());
    c.m.record("permissions_changed", c.m.nodes.at(s.node_id));
    return json_answer(200, share_json(c.m, s));
  });
  routes.add("DELETE shares/*", [](Ctx& c) {
    Share& s = share_of(c);
    require_manage(c, s);
    const Share gone = s;
    revoke(c.m, gone);
    c.m.shares.erase(gone.id);
    return no_content();
  });
  routes.add("GET share-policy", [](Ctx& c) {
    return json_answer(200, c.m.share_policy.is_null() ? default_share_policy() : c.m.share_policy);
  });
  routes.add("GET shares/outgoing", [](Ctx& c) {
    json items = json::array();
    for (const auto& [id, s] : c.m.shares) {
      if (s.created_by != c.me().id) continue;
      json item = share_json(c.m, s);
      const Node& n = c.m.nodes.at(s.node_id);
      item["node"] = {{"id", n.id}, {"name", n.name}, {"type", n.type}};
      items.push_back(item);
    }
    return json_answer(200, {{"items", items}});
  });
  routes.add("POST shares/*/decline", [](Ctx& c) {
    Share& s = share_of(c);
    if (s.recipient_kind != "user") {
      fail(409, "group_share",
           "Доступ выдан группе или команде: отказаться от него может только владелец папки.");
    }
    if (s.recipient_id != c.me().id) fail(403, "forbidden", "Это не ваш доступ");
    c.m.record_for("access_revoked", c.me().id, s.node_id);
    c.m.shares.erase(s.id);
    return no_content();
  });
  routes.add("POST reshare-requests", [](Ctx& c) {
    json request = c.body();
    if (!request.is_object()) fail(400, "invalid_request", "Нужен объект JSON");
    const std::string id = c.m.next_id("rr");
    request["id"] = id;
    request["status"] = "pending";
    request["requested_by"] = c.me().id;
    c.m.reshare_requests[id] = request;
    return json_answer(201, request);
  });
  routes.add("POST nodes/*/send-by-mail", [](Ctx& c) {
    const Node& n = c.m.node_for(c.me(), c.seg(1));
    const json body = c.body();
    const json to = body.value("to", json());
    const std::size_t sent = to.is_array() ? to.size() : to.is_string() ? 1 : 0;
    if (sent == 0) fail(400, "invalid_request", "Нужен адресат");
    c.m.log_event(n, "sent_by_mail", c.me().id, {{"to", to}});
    return json_answer(200, {{"sent", sent}, {"mode", body.value("mode", json("link"))}});
  });
}

}  // namespace sk::fake

// Sharing: public links with their policy, offers, approvals and e-mail code,
// and shares with people, groups, LDAP groups and counterparties, declines,
// reshare requests and mail.

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <set>

#include "router.h"

namespace sk::fake {

namespace {

// A word outside this set is answered 400. Being in the set is not enough for edit and
// collab_folder, which also need the link policy's permission and otherwise give 403.
const std::set<std::string> kLinkAccess = {"view", "download", "edit", "collab_folder"};
// Used when the share policy has no non-empty "roles" array; see role_of.
const std::vector<std::string> kDefaultRoles = {"viewer", "editor"};

// The ids are a mix of numbers and a string, and they are compared as JSON values, so offer 1 is
// matched by the number 1 and not by the text "1".
json offers() {
  return {{"items",
           {{{"id", 1}, {"name", "Просмотр на неделю"}, {"access", "view"}, {"expires_in_days", 7}},
            {{"id", 2},
             {"name", "Скачивание на месяц"},
             {"access", "download"},
             {"expires_in_days", 30}},
            {{"id", "partner"},
             {"name", "Для партнёров"},
             {"access", "download"},
             {"expires_in_days", 90}}}}};
}

// A time as clients write it ("…Z" or "…+03:00", seconds' fraction allowed); none otherwise.
std::optional<Clock::time_point> parse_time(const std::string& text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, used = 0;
  // %n stores how many characters were read and is not counted in the result, hence 6 for the six
  // numbers. For "2030-01-02T03:04:05Z" used becomes 19, the index of the "Z".
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &used) !=
      6) {
    return std::nullopt;
  }
  std::size_t at = static_cast<std::size_t>(used);
  // The fraction is skipped and not kept, so the result is cut to whole seconds.
  if (at < text.size() && text[at] == '.') {
    ++at;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) ++at;
  }
  long offset = 0;
  // What is left must be exactly the zone. A text that ends after the seconds leaves an empty zone
  // and gives none, since its moment would be ambiguous.
  const std::string zone = text.substr(at);
  int oh = 0, om = 0;
  if (zone == "Z") {
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') &&
             std::sscanf(zone.c_str() + 1, "%2d:%2d", &oh, &om) == 2) {
    // Seconds east of UTC: "+03:00" gives 10800, "-01:30" gives -5400.
    offset = (zone[0] == '+' ? 1 : -1) * (oh * 3600L + om * 60L);
  } else {
    return std::nullopt;
  }
  // std::tm counts years from 1900 and months from 0.
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // timegm reads the fields as UTC, where mktime would apply the host's own zone. The offset is
  // then taken away: 12:00 at "+03:00" is 12:00 minus 10800 seconds, which is 09:00 UTC.
  return Clock::from_time_t(timegm(&tm) - offset);
}

// The link as answered: its state of the moment added.
json link_answer(const json& link) {
  // Works on a copy: is_expired depends on the clock, so it is computed for the answer and not
  // written into the stored link.
  json out = link;
  out["is_expired"] = link_expired(link);
  return out;
}

// Finds the link named in the path and checks that the caller may manage it. The result refers
// into c.m.links, so a handler that erases the link must copy what it still needs first.
json& own_link(Ctx& c) {
  const auto it = c.m.links.find(c.seg(1));
  if (it == c.m.links.end()) fail(404, "not_found", "Ссылка не найдена");
  Node* n = c.m.find(it->second["node_id"].get<std::string>());
  // The same answer as for an unknown link, so someone who cannot see the node does not learn that
  // the link exists. The missing right is reported after this, to those who do see the node.
  if (!n || !c.m.visible(c.me(), *n)) fail(404, "not_found", "Ссылка не найдена");
  c.m.require(c.me(), *n, "public_link");
  return it->second;
}

// A policy key that is absent arrives here as null and counts as an empty list: nothing is listed.
// Values are compared as JSON, so 7 does not match "7".
bool listed(const json& list, const json& value) {
  return list.is_array() && std::find(list.begin(), list.end(), value) != list.end();
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so a Cyrillic letter of two
// bytes counts once: "Пароль" is 12 bytes and gives 6.
std::size_t code_points(const std::string& text) {
  std::size_t n = 0;
  for (const unsigned char ch : text) n += (ch & 0xC0) != 0x80;
  return n;
}

// Applies the settings keys of a link body under the link policy; null clears an optional setting.
void apply_link_settings(Model& m, const Node& node, json& link, const json& body) {
  // Settings are written into link one after another, and a later check may still fail with
  // earlier ones already applied. Callers therefore pass a link that is not the stored one and
  // store it after this returns.
  const json& policy = m.link_policy;
  // Lifts the two expiry checks below; the access and password rules still hold.
  const bool unrestricted = policy.value("unrestricted", false) == true;
  if (body.contains("offer_id") && !body["offer_id"].is_null()) {
    const json& id = body["offer_id"];
    bool found = false;
    // The named copy keeps the items alive through the loop; ranging over offers()["items"]
    // directly would leave a reference into a destroyed temporary.
    const json all = offers();
    for (const auto& offer : all["items"]) {
      if (offer["id"] == id) {
        found = true;
        // The offer comes first, so "access", "expires_in_days" or "expires_at" in the same body
        // replaces what is set here.
        link["access"] = offer["access"];
        link["expires_at"] =
            timestamp(Clock::now() + std::chrono::hours(24) * offer["expires_in_days"].get<int>());
      }
    }
    if (!found) fail(400, "unknown_offer", "Нет такого предложения");
    link["offer_id"] = id;
  } else if (body.contains("offer_id")) {
    // Forgets which offer was chosen, while the access and the expiry that came from it stay as
    // they are.
    link["offer_id"] = nullptr;
  }
  if (body.contains("access")) {
    const json& access = body["access"];
    if (!access.is_string() || !kLinkAccess.count(access.get<std::string>())) {
      fail(400, "invalid_access", "Недопустимый уровень доступа");
    }
    // A collaborative link needs a folder and then either of two permissions: the policy's own
    // flag, or "collab_folder" in its access list.
    if (access == "collab_folder") {
      if (!node.folder()) fail(400, "invalid_access", "Совместной может быть только папка");
      if (policy.value("collab_folder_available", false) != true &&
          !listed(policy.value("access", json()), access)) {
        fail(403, "access_forbidden", "Политика не разрешает такой доступ по ссылке");
      }
    } else if (access != "view" && access != "download" &&
               !listed(policy.value("access", json()), access)) {
      // Of the known words only "edit" can get here: view and download need no mention in the
      // policy, and collab_folder is handled above.
      fail(403, "access_forbidden", "Политика не разрешает такой доступ по ссылке");
    }
    link["access"] = access;
  }
  if (body.contains("expires_in_days")) {
    const json& days = body["expires_in_days"];
    if (days.is_null()) {
      link["expires_at"] = nullptr;
    } else if (!days.is_number_unsigned()) {
      // The JSON parser stores whole numbers from zero up as unsigned, so -1, 7.5 and "7" all end
      // here.
      fail(400, "invalid_request", "expires_in_days не число");
    } else if (!unrestricted && policy.contains("allowed_days") &&
               !listed(policy["allowed_days"], days)) {
      // This stands before the zero case, so a link without an end must be permitted too: with
      // allowed_days [7, 30] both 14 and 0 are refused. A policy without allowed_days sets no
      // limit.
      fail(400, "invalid_expiry", "Политика не разрешает такой срок ссылки");
    } else if (days == 0) {
      link["expires_at"] = nullptr;  // 0: the link does not expire
    } else {
      link["expires_at"] =
          timestamp(Clock::now() + std::chrono::hours(24) * days.get<std::int64_t>());
    }
  }
  // Handled after expires_in_days, so when a body has both, this one decides, and a null here
  // clears the date just computed.
  if (body.contains("expires_at") && !body["expires_at"].is_null()) {
    if (!unrestricted && policy.value("custom_date_allowed", false) != true) {
      fail(400, "invalid_expiry", "Политика не разрешает свою дату окончания");
    }
    const json& at = body["expires_at"];
    const auto when = at.is_string() ? parse_time(at.get<std::string>()) : std::nullopt;
    if (!when) fail(400, "invalid_request", "expires_at не время");
    // The same comparison as in link_expired, so a date accepted here is still ahead at that
    // moment.
    if (*when <= Clock::now()) fail(400, "invalid_expiry", "Дата окончания уже прошла");
    // Keeps the client's own text, offset included. link_expired reads it back with parse_time,
    // which has just accepted it.
    link["expires_at"] = at;
  } else if (body.contains("expires_at")) {
    link["expires_at"] = nullptr;
  }
  // Stored as sent, with no check of its type; null clears the limit.
  if (body.contains("downloads_limit")) link["downloads_limit"] = body["downloads_limit"];
  if (body.contains("require_identity")) {
    // Anything but a JSON true turns the setting off, including null and the text "true".
    link["require_identity"] = body["require_identity"].is_boolean() && body["require_identity"];
  }
  if (body.contains("password")) {
    const json& password = body["password"];
    // An empty string, null or a value of another type removes the password. The link keeps just
    // the has_password flag, not the password itself.
    const bool set = password.is_string() && !password.get<std::string>().empty();
    const json min = policy.value("password_min_length", json(0));
    // A minimum that is missing or not a number becomes 0, which lets a password of any length
    // through. Length is in characters, not bytes, as the error text says.
    const std::int64_t least = min.is_number() ? min.get<std::int64_t>() : 0;
    if (set && static_cast<std::int64_t>(code_points(password.get<std::string>())) < least) {
      fail(400, "password_too_short",
           "Пароль ссылки короче " + std::to_string(least) + " символов");
    }
    link["has_password"] = set;
  }
  if (body.contains("name")) link["name"] = body["name"];
  if (body.contains("emails")) link["emails"] = body["emails"];
  // Checked last, against the resulting state of the link: a PATCH that does not mention the
  // password passes if the link already has one, while a PATCH that clears it fails.
  if (policy.value("password_required", false) == true && !link.value("has_password", false)) {
    fail(400, "password_required", "Политика требует пароль для ссылки");
  }
}

// Mail that cannot be delivered: not an address, or an address in the reserved ".invalid" domain.
bool undeliverable(const json& to) {
  if (!to.is_string()) return true;
  const std::string text = to.get<std::string>();
  const auto at = text.find('@');
  // Refuses an address with nothing before the "@", without an "@", or with nothing after it.
  if (at == 0 || at == std::string::npos || at + 1 == text.size()) return true;
  return text.size() >= 8 && text.compare(text.size() - 8, 8, ".invalid") == 0;
}

// The count sent and the addresses that failed, of a "to" that is a list or one address.
std::pair<std::size_t, json> mail_to(const json& to) {
  // A single address becomes a list of one. Any other type becomes an empty list, giving zero sent
  // and zero failed, which the callers turn into a 400. Three addresses with one undeliverable
  // give 2 sent and 1 failed.
  const json list = to.is_string() ? json::array({to}) : to.is_array() ? to : json::array();
  json failed = json::array();
  for (const auto& address : list) {
    if (undeliverable(address)) failed.push_back(address);
  }
  return {list.size() - failed.size(), failed};
}

// The recipients as one line for the history, those that failed included. An entry that is not a
// string is written as its JSON text.
std::string joined(const json& to) {
  if (to.is_string()) return to.get<std::string>();
  std::string out;
  for (const auto& address : to.is_array() ? to : json::array()) {
    if (!out.empty()) out += ", ";
    out += address.is_string() ? address.get<std::string>() : address.dump();
  }
  return out;
}

// What the history says about a link: its name, when it has one.
json link_details(const json& link) {
  // The name may be absent, null or empty; the details are then an empty object.
  const json name = link.value("name", json());
  return name.is_string() && !name.get<std::string>().empty() ? json{{"name", name}}
                                                              : json::object();
}

// Builds the link completely before storing it: a setting refused by the policy leaves nothing in
// c.m.links and no event in the history.
Response create_link(Ctx& c) {
  Node& n = c.m.node_for(c.me(), c.seg(1));
  c.m.require(c.me(), n, "public_link");
  const json& policy = c.m.link_policy;
  // A policy that does not mention "allowed" permits links.
  if (policy.value("allowed", true) == false) {
    fail(403, "links_forbidden", "Публичные ссылки вам запрещены политикой");
  }
  json link = c.m.new_link(n, c.me().id);
  const std::string id = link["id"];
  apply_link_settings(c.m, n, link, c.body());
  if (policy.value("requires_approval", false) == true) {
    // Nobody outside may open it before the manager approves: no address yet.
    const std::string approval = c.m.next_id("apr");
    link.erase("url");
    link["status"] = "pending_approval";
    link["approval_id"] = approval;
    link["approver_email"] = policy.value("approver_email", json());
    c.m.link_approvals[approval] = {{"id", approval},
                                    {"status", "pending"},
                                    {"link_id", id},
                                    {"node_id", n.id},
                                    {"requested_at", now_text()}};
  }
  // Stores a copy, so changes to link must come before this line.
  c.m.links[id] = link;
  c.m.log_event(n, "link", c.me().id, link_details(link));
  return json_answer(201, link_answer(link));
}

// Looks in groups first, then among counterparties and their representatives, because the id alone
// does not tell which record holds the name. An id found nowhere is returned as it is, so the
// answer still has a name.
std::string recipient_name(Model& m, const Share& s) {
  if (s.recipient_kind == "user") return m.display_name(s.recipient_id);
  if (const auto g = m.groups.find(s.recipient_id); g != m.groups.end()) return g->second.name;
  for (const auto& [id, cp] : m.counterparties) {
    if (cp.id == s.recipient_id) return cp.name;
    for (const auto& r : cp.representatives) {
      if (r.id == s.recipient_id) return r.name;
    }
  }
  return s.recipient_id;
}

// Clients see two kinds of recipient, "user" and "group". A representative is shown as a user and
// a counterparty as a group, both marked with "counterparty": true.
json share_json(Model& m, const Share& s) {
  json recipient = {{"id", s.recipient_id}, {"name", recipient_name(m, s)}};
  if (s.recipient_kind == "user") {
    recipient["kind"] = "user";
    // A user without an address gets no "email" key rather than an empty one.
    if (const std::string& email = m.user(s.recipient_id).email; !email.empty()) {
      recipient["email"] = email;
    }
  } else if (s.recipient_kind == "representative") {
    recipient["kind"] = "user";
    recipient["counterparty"] = true;
    // The share holds just the representative's id, so the address is searched for through the
    // counterparties.
    for (const auto& [id, cp] : m.counterparties) {
      for (const auto& r : cp.representatives) {
        if (r.id == s.recipient_id) recipient["email"] = r.email;
      }
    }
  } else {
    recipient["kind"] = "group";
    if (s.recipient_kind == "counterparty") recipient["counterparty"] = true;
  }
  return {{"id", s.id},     {"node_id", s.node_id},       {"recipient", recipient},
          {"role", s.role}, {"created_at", s.created_at}, {"created_by", m.user_ref(s.created_by)}};
}

Share& share_of(Ctx& c) {
  const auto it = c.m.shares.find(c.seg(1));
  if (it == c.m.shares.end() || it->second.recipient_kind == "ldap") {
    fail(404, "not_found", "Доступ не найден");
  }
  return it->second;
}

// Uses the same 404 text as share_of, so a caller who cannot see the node cannot tell a hidden
// share from a missing one. Lacking the "share" right is checked after that.
void require_manage(Ctx& c, const Share& s) {
  Node* n = c.m.find(s.node_id);
  if (!n || !c.m.visible(c.me(), *n)) fail(404, "not_found", "Доступ не найден");
  c.m.require(c.me(), *n, "share");
}

std::string role_of(Model& m, const json& body) {
  // A role that is missing or not a string becomes "", which is not among the default roles.
  const std::string role = body.value("role", json("")).is_string() ? body.value("role", "") : "";
  const json roles = m.share_policy.value("roles", json());
  // A non-empty list in the policy replaces the default roles, it does not add to them: with
  // ["viewer"] in the policy, "editor" is refused.
  const bool allowed = roles.is_array() && !roles.empty()
                           ? listed(roles, role)
                           : std::count(kDefaultRoles.begin(), kDefaultRoles.end(), role) > 0;
  if (!allowed) fail(400, "invalid_role", "Недопустимая роль");
  return role;
}

}  // namespace

// Without an expires_at text that can be read, the link counts as not expired. The end moment
// itself already counts as expired.
bool link_expired(const json& link) {
  const json at = link.value("expires_at", json());
  if (!at.is_string()) return false;
  const auto when = parse_time(at.get<std::string>());
  return when && *when <= Clock::now();
}

// Announces the loss of access to each member and then the change to the node. It does not erase
// the share: the caller does that afterwards, while the member list can still be worked out from
// it.
void revoke_share(Model& m, const Share& s) {
  for (const auto& who : m.share_members(s)) m.record_for("access_revoked", who, s.node_id);
  Node& n = m.nodes.at(s.node_id);
  m.record("permissions_changed", n);
}

// Compares the group as it is now with s.synced, the members the share was last matched to. With
// members a, b, c, synced a, b and two people without an account, it gives one newcomer,
// members_in_system 2 and members_total 5.
json ldap_share_json(Model& m, const Share& s) {
  const Group& g = m.groups.at(s.recipient_id);
  json warnings = json::array();
  std::size_t newcomers = 0;
  for (const auto& who : g.members) {
    // The comparison adds 1 for a member who is absent from synced and 0 otherwise.
    newcomers += std::count(s.synced.begin(), s.synced.end(), who) == 0;
  }
  if (newcomers > 0) {
    warnings.push_back("Новых сотрудников в группе: " + std::to_string(newcomers) +
                       " — сверьте с каталогом");
  }
  if (!g.without_account.empty()) {
    warnings.push_back("Ещё не входили в систему: " + std::to_string(g.without_account.size()));
  }
  return {{"id", s.id},
          {"group", {{"id", g.id}, {"name", g.name}}},
          {"role", s.role},
          {"members_in_system", s.synced.size()},
          {"members_total", g.members.size() + g.without_account.size()},
          {"warnings", warnings},
          {"synced_at", s.synced_at.empty() ? json(nullptr) : json(s.synced_at)}};
}

void add_sharing_routes(Routes& routes) {
  routes.add("GET nodes/*/links", [](Ctx& c) {
    const Node& n = c.m.node_for(c.me(), c.seg(1));
    json items = json::array();
    // Links that have expired or wait for approval are listed too; is_expired and status tell them
    // apart.
    for (const auto& [id, link] : c.m.links) {
      if (link["node_id"] == n.id) items.push_back(link_answer(link));
    }
    return json_answer(200, {{"items", items}});
  });
  routes.add("POST nodes/*/links", create_link);
  routes.add("PATCH links/*", [](Ctx& c) {
    json& link = own_link(c);
    // The settings go to a copy, so a body refused halfway leaves the stored link as it was.
    json changed = link;
    apply_link_settings(c.m, c.m.nodes.at(link["node_id"].get<std::string>()), changed, c.body());
    link = changed;
    c.m.log_event(c.m.nodes.at(link["node_id"].get<std::string>()), "link_change", c.me().id,
                  link_details(link));
    return json_answer(200, link_answer(link));
  });
  routes.add("DELETE links/*", [](Ctx& c) {
    // A copy, not a reference: the id, the node and the name are needed after the link is erased.
    const json gone = own_link(c);
    c.m.links.erase(gone["id"].get<std::string>());
    c.m.log_event(c.m.nodes.at(gone["node_id"].get<std::string>()), "unlink", c.me().id,
                  link_details(gone));
    return no_content();
  });
  routes.add("GET link-policy", [](Ctx& c) { return json_answer(200, c.m.link_policy); });
  routes.add("GET link-offers", [](Ctx&) { return json_answer(200, offers()); });
  routes.add("GET link-approvals/*", [](Ctx& c) {
    const auto it = c.m.link_approvals.find(c.seg(1));
    if (it == c.m.link_approvals.end()) fail(404, "not_found", "Запрос на согласование не найден");
    return json_answer(200, it->second);
  });
  routes.add("POST links/*/email", [](Ctx& c) {
    // Called for its checks alone; the link itself is not used.
    own_link(c);
    const json to = c.body().value("to", json());
    const auto [sent, failed] = mail_to(to);
    // Both counts are zero when "to" is missing, of a wrong type or an empty list. If there were
    // addresses but all failed, the answer is still 200 with them under "failed".
    if (sent + failed.size() == 0) fail(400, "invalid_request", "Нужен адресат");
    return json_answer(200, {{"sent", sent}, {"failed", failed}});
  });
  routes.add("PUT links/*/email-code", [](Ctx& c) {
    json& link = own_link(c);
    const json body = c.body();
    const json allowed = body.value("allowed", json::array());
    if (!allowed.is_array() || allowed.empty())
      fail(400, "invalid_request", "Нужен список allowed");
    for (const auto& entry : allowed) {
      // A full address, or a mail domain written "@domain".
      const std::string text = entry.is_string() ? entry.get<std::string>() : std::string();
      const auto at = text.find('@');
      // The "@" may stand first, which makes the entry a domain. Something must follow it and a
      // second "@" is refused. An entry that is not a string was turned into "" and fails here.
      if (at == std::string::npos || at + 1 >= text.size() ||
          text.find('@', at + 1) != std::string::npos) {
        fail(400, "invalid_request", "Недопустимый адрес или домен: " + entry.dump());
      }
    }
    // Replaces the earlier setting whole: a later PUT without "password" turns has_password back
    // to false.
    link["email_code"] = {{"allowed", allowed}, {"has_password", body.contains("password")}};
    return json_answer(200, link_answer(link));
  });
  routes.add("DELETE links/*/email-code", [](Ctx& c) {
    json& link = own_link(c);
    // The key stays with null, so the answer shows the setting as switched off.
    link["email_code"] = nullptr;
    return json_answer(200, link_answer(link));
  });

  routes.add("GET nodes/*/shares", [](Ctx& c) {
    const Node& n = c.m.node_for(c.me(), c.seg(1));
    json items = json::array();
    for (const auto& [id, s] : c.m.shares) {
      // LDAP shares are left out here, in line with share_of, which does not find them either.
      if (s.node_id == n.id && s.recipient_kind != "ldap") items.push_back(share_json(c.m, s));
    }
    return json_answer(200, {{"items", items}});
  });
  routes.add("POST nodes/*/shares", [](Ctx& c) {
    Node& n = c.m.node_for(c.me(), c.seg(1));
    c.m.require(c.me(), n, "share");
    const json body = c.body();
    const auto recipient = c.m.recipient(
        body.value("recipient_id", json("")).is_string() ? body.value("recipient_id", "") : "");
    if (recipient.second == c.me().id) fail(400, "invalid_request", "Нельзя выдать доступ себе");
    const std::string role = role_of(c.m, body);
    const auto answer = [&](const Share& s) {
      return s.recipient_kind == "ldap" ? ldap_share_json(c.m, s) : share_json(c.m, s);
    };
    // A recipient has one share per node: granting again changes its role and answers 200 instead
    // of 201, without a notification or a history event.
    for (auto& [id, s] : c.m.shares) {
      if (s.node_id == n.id && s.recipient_id == recipient.second) {
        s.role = role;
        c.m.record("permissions_changed", n);
        return json_answer(200, answer(s));
      }
    }
    const Share& s = c.m.grant(n, recipient, role, c.me().id);
    // A share with a group notifies its members one by one.
    for (const auto& who : c.m.share_members(s)) {
      c.m.notify(who, {{"kind", "shared_with_me"},
                       {"node_id", n.id},
                       {"title", n.name},
                       {"text", c.me().display_name + " открыл доступ"}});
    }
    c.m.log_event(n, "share", c.me().id, {{"recipient", recipient_name(c.m, s)}, {"role", role}});
    return json_answer(201, answer(s));
  });
  routes.add("PATCH shares/*", [](Ctx& c) {
    Share& s = share_of(c);
    require_manage(c, s);
    // role_of fails before the assignment, so a refused role leaves the share as it was.
    s.role = role_of(c.m, c.body());
    const Node& n = c.m.nodes.at(s.node_id);
    c.m.record("permissions_changed", n);
    c.m.log_event(n, "share_change", c.me().id,
                  {{"recipient", recipient_name(c.m, s)}, {"role", s.role}});
    return json_answer(200, share_json(c.m, s));
  });
  routes.add("DELETE shares/*", [](Ctx& c) {
    Share& s = share_of(c);
    require_manage(c, s);
    // The copy outlives the erase below, and the history event still needs the recipient and the
    // node. Revoking comes before erasing.
    const Share gone = s;
    revoke_share(c.m, gone);
    c.m.shares.erase(gone.id);
    c.m.log_event(c.m.nodes.at(gone.node_id), "unshare", c.me().id,
                  {{"recipient", recipient_name(c.m, gone)}});
    return no_content();
  });
  routes.add("GET share-policy", [](Ctx& c) { return json_answer(200, c.m.share_policy); });
  routes.add("GET shares/outgoing", [](Ctx& c) {
    json items = json::array();
    for (const auto& [id, s] : c.m.shares) {
      if (s.created_by != c.me().id) continue;
      // Unlike the list of a node's shares, this one includes LDAP shares, in their own form.
      json item = s.recipient_kind == "ldap" ? ldap_share_json(c.m, s) : share_json(c.m, s);
      const Node& n = c.m.nodes.at(s.node_id);
      item["node"] = {{"id", n.id}, {"name", n.name}, {"type", n.type}};
      items.push_back(item);
    }
    return json_answer(200, {{"items", items}});
  });
  routes.add("POST shares/*/decline", [](Ctx& c) {
    // Does its own lookup instead of share_of, so declining an LDAP share gives the 409 below and
    // not a 404.
    const auto it = c.m.shares.find(c.seg(1));
    if (it == c.m.shares.end()) fail(404, "not_found", "Доступ не найден");
    Share& s = it->second;
    if (s.recipient_kind != "user") {
      fail(409, "group_share",
           "Доступ выдан группе или команде: отказаться от него может только владелец папки.");
    }
    if (s.recipient_id != c.me().id) fail(403, "forbidden", "Это не ваш доступ");
    // Recorded before the erase, after which s no longer refers to anything.
    c.m.record_for("access_revoked", c.me().id, s.node_id);
    c.m.shares.erase(s.id);
    return no_content();
  });
  routes.add("POST reshare-requests", [](Ctx& c) {
    json request = c.body();
    // The keys below are set by name, which the JSON library refuses on an array or a plain value.
    if (!request.is_object()) fail(400, "invalid_request", "Нужен объект JSON");
    const std::string id = c.m.next_id("rr");
    // The server's fields are written over the body, so a client cannot choose its own id, status
    // or requester. Other keys are kept as sent.
    request["id"] = id;
    request["status"] = "pending";
    request["requested_by"] = c.me().id;
    request["owner_notified"] = c.m.reshare_notifies_owner;
    c.m.reshare_requests[id] = request;
    return json_answer(201, request);
  });
  routes.add("POST nodes/*/send-by-mail", [](Ctx& c) {
    const Node& n = c.m.node_for(c.me(), c.seg(1));
    const json body = c.body();
    const json mode = body.value("mode", json("link"));
    if (mode != "link" && mode != "file") fail(400, "invalid_request", "Режим link или file");
    // A folder has no single file to attach, so it can go as a link only.
    if (mode == "file" && n.folder()) {
      fail(400, "invalid_request", "Папку можно отправить только ссылкой");
    }
    const auto [sent, failed] = mail_to(body.value("to", json()));
    if (sent + failed.size() == 0) fail(400, "invalid_request", "Нужен адресат");
    c.m.log_event(n, "mail", c.me().id, {{"recipient", joined(body.value("to", json()))}});
    return json_answer(200, {{"sent", sent}, {"failed", failed}, {"mode", mode}});
  });
}

}  // namespace sk::fake

// What people attach to nodes: tags, comments, subscriptions, views, the
// event history and the access summary.

#include <algorithm>
#include <set>

#include "router.h"

namespace sk::fake {

namespace {

// The text with outer blanks removed and inner ones kept. A missing or non-string value fails
// here, but a text of blanks alone comes back empty and is left to the caller to judge.
std::string trimmed_text(const json& body, const char* key) {
  const auto it = body.find(key);
  if (it == body.end() || !it->is_string())
    fail(400, "invalid_request", std::string("Нужен ") + key);
  std::string text = it->get<std::string>();
  const auto first = text.find_first_not_of(" \t\r\n");
  const auto last = text.find_last_not_of(" \t\r\n");
  // The test for npos comes first, as there is no range to cut in a blank text. For "  a b " first
  // is 2 and last is 4, so 3 characters remain: "a b".
  return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

json tag_json(const Tag& t) {
  return {{"id", t.id}, {"name", t.name}, {"color", t.color}};
}

json node_tags(Model& m, const Node& n) {
  json items = json::array();
  for (const auto& id : n.tag_ids) items.push_back(tag_json(m.tags.at(id)));
  return {{"items", items}};
}

// A comment on a node that is gone or hidden from the caller is answered 404. The 403 is for those
// who see the node but did not write the comment: even the node's owner cannot edit or delete it.
Comment& own_comment(Ctx& c) {
  const auto it = c.m.comments.find(c.seg(1));
  if (it == c.m.comments.end() || !c.m.find(it->second.node_id) ||
      !c.m.visible(c.me(), *c.m.find(it->second.node_id))) {
    fail(404, "not_found", "Комментарий не найден");
  }
  if (it->second.author != c.me().id) fail(403, "forbidden", "Это чужой комментарий");
  return it->second;
}

// Returns a copy whose entries are known to be strings, so callers can read them as text without
// checking again. An empty list is accepted.
json string_list(const json& body, const char* key) {
  const auto it = body.find(key);
  if (it == body.end() || !it->is_array() ||
      !std::all_of(it->begin(), it->end(), [](const json& v) { return v.is_string(); })) {
    fail(400, "invalid_request", std::string("Нужен список строк ") + key);
  }
  return *it;
}

// The ids of the list, each once, every one among the offered records.
json offered_ids(const json& body, const char* key, const json& offered, const char* unknown) {
  // Keeps the order of first appearance: ["a", "b", "a"] gives ["a", "b"]. One unknown id fails
  // the whole list.
  json ids = json::array();
  for (const auto& id : string_list(body, key)) {
    const bool known = std::any_of(offered.begin(), offered.end(),
                                   [&](const json& record) { return record["id"] == id; });
    if (!known) fail(400, "invalid_request", unknown + id.get<std::string>());
    if (!std::count(ids.begin(), ids.end(), id)) ids.push_back(id);
  }
  return ids;
}

// Who has access to the node itself: people one by one (a counterparty's representatives
// among them), groups of every kind, the links that work now, and the shares by role.
json access_summary(Model& m, const User& u, const Node& n) {
  // A set, so a person reached by several shares counts once, while users and groups below count
  // shares. A share with A and one with a group of A and B give unique_users 2, users 1 and groups
  // 1.
  std::set<std::string> people;
  std::size_t users = 0, groups = 0;
  json by_role = json::object();
  for (const auto& [id, share] : m.shares) {
    if (share.node_id != n.id) continue;
    const bool person = share.recipient_kind == "user" || share.recipient_kind == "representative";
    (person ? users : groups) += 1;
    if (share.recipient_kind == "representative") people.insert(share.recipient_id);
    for (const auto& who : m.share_members(share)) people.insert(who);
    // The default 0 starts the count at the first share with that role.
    by_role[share.role] = by_role.value(share.role, 0) + 1;
  }
  std::size_t links = 0;
  for (const auto& [id, link] : m.links) {
    // A link without a status counts as active; one waiting for approval has "pending_approval"
    // and is left out.
    if (link.value("node_id", "") != n.id || link.value("status", "active") != "active") continue;
    links += !link_expired(link);
  }
  // "can" holds the rights of the person asking; the other fields are the same whoever asks.
  return {{"unique_users", people.size()},
          {"counts", {{"users", users}, {"groups", groups}, {"active_public_links", links}}},
          {"by_role", by_role},
          {"owner", m.user_ref(n.owner)},
          {"can", m.rights(u, n)}};
}

}  // namespace

void add_social_routes(Routes& routes) {
  routes.add("GET tags", [](Ctx& c) {
    json items = json::array();
    for (const auto& [id, t] : c.m.tags) items.push_back(tag_json(t));
    return json_answer(200, {{"items", items}, {"palette", c.m.tag_palette}});
  });
  routes.add("POST tags", [](Ctx& c) {
    const json body = c.body();
    const std::string name = trimmed_text(body, "name");
    if (name.empty()) fail(400, "invalid_request", "Имя тега пустое");
    // A name that is taken gives that tag: two people creating one tag get the same.
    for (const auto& [id, t] : c.m.tags) {
      // An exact, case-sensitive match with the trimmed name. The color in the request is then
      // ignored and the existing tag keeps its own.
      if (t.name == name) return json_answer(200, tag_json(t));
    }
    // A color that is missing or not a string falls back to the default instead of failing the
    // request.
    Tag t{c.m.next_id("tag"), name,
          body.value("color", json("#808080")).is_string()
              ? body.value("color", std::string("#808080"))
              : std::string("#808080")};
    // Made before the tag is moved into the map, after which t no longer holds its text.
    const json answer = tag_json(t);
    c.m.tags.emplace(t.id, std::move(t));
    return json_answer(201, answer);
  });
  routes.add("GET tags/*/nodes", [](Ctx& c) {
    if (!c.m.tags.count(c.seg(1))) fail(404, "not_found", "Тег не найден");
    // Pointers into the model avoid copying whole nodes; they are used within this request, which
    // does not change the nodes.
    std::vector<const Node*> tagged;
    for (const auto& [id, n] : c.m.nodes) {
      // Nodes in the trash or hidden from the caller are left out silently, so two people may get
      // different lists for one tag.
      if (!n.trashed && c.m.visible(c.me(), n) &&
          std::count(n.tag_ids.begin(), n.tag_ids.end(), c.seg(1))) {
        tagged.push_back(&n);
      }
    }
    return json_answer(200, c.m.page_of(
                                tagged, [&](const Node* n) { return c.m.node_json(c.me(), *n); },
                                c.req.param("cursor"), std::nullopt));
  });
  routes.add("GET nodes/*/tags", [](Ctx& c) {
    return json_answer(200, node_tags(c.m, c.m.node_for(c.me(), c.seg(1))));
  });
  routes.add("PUT nodes/*/tags", [](Ctx& c) {
    Node& n = c.m.node_for(c.me(), c.seg(1));
    c.m.require(c.me(), n, "write");
    std::vector<std::string> ids;
    for (const auto& id : string_list(c.body(), "tag_ids")) {
      // All ids are checked before the node is touched, so one unknown tag leaves the old set in
      // place.
      if (!c.m.tags.count(id)) fail(400, "unknown_tag", "Нет тега " + id.get<std::string>());
      if (!std::count(ids.begin(), ids.end(), id)) ids.push_back(id);
    }
    // Replaces the whole set; an empty list removes all tags from the node.
    n.tag_ids = std::move(ids);
    c.m.bump(n, c.me().id);
    c.m.record("updated", n);
    return json_answer(200, node_tags(c.m, n));
  });
  routes.add("GET nodes/*/comments", [](Ctx& c) {
    const Node& n = c.m.node_for(c.me(), c.seg(1));
    std::vector<const Comment*> list;
    for (const auto& [id, cm] : c.m.comments) {
      if (cm.node_id == n.id) list.push_back(&cm);
    }
    // Pages are cut from this list, so it is put in order of seq first, to keep the order the same
    // from one request to the next.
    std::sort(list.begin(), list.end(),
              [](const Comment* a, const Comment* b) { return a->seq < b->seq; });
    return json_answer(200,
                       c.m.page_of(
                           list, [&](const Comment* cm) { return c.m.comment_json(c.me(), *cm); },
                           c.req.param("cursor"), std::nullopt));
  });
  routes.add("POST nodes/*/comments", [](Ctx& c) {
    const Node& n = c.m.node_for(c.me(), c.seg(1));
    const std::string text = trimmed_text(c.body(), "text");
    if (text.empty()) fail(400, "invalid_request", "Комментарий пустой");
    const json answer = c.m.comment_json(c.me(), c.m.add_comment(n, c.me().id, text));
    c.m.log_event(n, "comment", c.me().id, {{"text", text}});
    // The owner is not notified about their own comment.
    if (n.owner != c.me().id) {
      c.m.notify(n.owner,
                 {{"kind", "comment"}, {"node_id", n.id}, {"title", n.name}, {"text", text}});
    }
    return json_answer(201, answer);
  });
  routes.add("PATCH comments/*", [](Ctx& c) {
    // The comment is changed in place through the reference, after own_comment has confirmed the
    // author.
    Comment& cm = own_comment(c);
    cm.text = trimmed_text(c.body(), "text");
    cm.edited_at = now_text();
    return json_answer(200, c.m.comment_json(c.me(), cm));
  });
  routes.add("DELETE comments/*", [](Ctx& c) {
    c.m.comments.erase(own_comment(c).id);
    return no_content();
  });
  routes.add("GET nodes/*/subscription", [](Ctx& c) {
    return json_answer(200, c.m.subscription_json(c.me(), c.m.node_for(c.me(), c.seg(1))));
  });
  routes.add("PUT nodes/*/subscription", [](Ctx& c) {
    const Node& n = c.m.node_for(c.me(), c.seg(1));
    const json body = c.body();
    // Both lists are required and replace the earlier subscription whole. The ids are checked
    // against what the model offers, so nothing unknown is stored.
    const json sub = {
        {"events", offered_ids(body, "events", c.m.subscription_events, "Нет события ")},
        {"channels", offered_ids(body, "channels", c.m.subscription_channels, "Нет канала ")}};
    // Events without a channel would have nowhere to go. No events is fine, with or without
    // channels, and is how a subscription is emptied.
    if (!sub["events"].empty() && sub["channels"].empty()) {
      fail(400, "invalid_request", "Выберите, куда присылать");
    }
    // The key is the person and the node together, so one person's choice does not affect
    // another's.
    c.m.subscriptions[{c.me().id, n.id}] = sub;
    return json_answer(200, c.m.subscription_json(c.me(), n));
  });
  routes.add("GET nodes/*/views", [](Ctx& c) {
    const Node& n = c.m.node_for(c.me(), c.seg(1));
    json items = json::array();
    std::uint64_t total = 0;
    // Entries are answered from the last stored to the first. An entry carries its own count, so
    // counts of 3 and 2 give two items and a total of 5.
    for (auto it = n.views.rbegin(); it != n.views.rend(); ++it) {
      items.push_back({{"user", c.m.user_ref(it->user_id)}, {"count", it->count}, {"at", it->at}});
      total += it->count;
    }
    return json_answer(200, {{"items", items}, {"total", total}});
  });
  routes.add("GET nodes/*/events", [](Ctx& c) {
    const Node& n = c.m.node_for(c.me(), c.seg(1));
    // Holds pointers to the events of this node, picked from the one history shared by all nodes;
    // they become JSON later, through event_json.
    std::vector<const NodeEvent*> list;  // newest first
    for (auto it = c.m.node_events.rbegin(); it != c.m.node_events.rend(); ++it) {
      if (it->node_id == n.id) list.push_back(&*it);
    }
    const auto event_json = [&](const NodeEvent* e) {
      return json{{"id", e->id},
                  {"kind", e->kind},
                  {"at", e->at},
                  {"actor", c.m.user_ref(e->actor)},
                  {"details", e->details}};
    };
    return json_answer(200, c.m.page_of(list, event_json, c.req.param("cursor"),
                                        c.m.limit_param(c.req.param("limit"), 1000)));
  });
  routes.add("GET nodes/*/access-summary", [](Ctx& c) {
    // node_for comes first, so a caller who may not see the node fails there before anything is
    // summed up.
    return json_answer(200, access_summary(c.m, c.me(), c.m.node_for(c.me(), c.seg(1))));
  });
}

}  // namespace sk::fake

// Storages, the node tree and the lists over it: children, versions, trash,
// search, favourites and places.

#include <algorithm>
#include <tuple>

#include "router.h"

namespace sk::fake {

namespace {

// A missing key and an explicit null both give an empty string, so callers cannot tell either from
// "". Any other type refuses the request with 400 and names the field.
std::string string_field(const json& body, const char* key) {
  const auto it = body.find(key);
  if (it == body.end() || it->is_null()) return {};
  if (!it->is_string()) fail(400, "invalid_request", std::string("Поле ") + key + " не строка");
  return it->get<std::string>();
}

// An "If-Match" that no longer names the node's state refuses the change.
void check_if_match(const Request& req, const Node& node) {
  // With no If-Match header the change goes ahead unchecked. The etag is accepted bare or in
  // quotes: for etag abc, both abc and "abc" match. The 412 carries the current etag, so the
  // client knows which state it missed.
  const auto match = req.header("If-Match");
  if (match && *match != node.etag && *match != "\"" + node.etag + "\"") {
    fail(412, "precondition_failed", "Файл изменился на сервере", {{"etag", node.etag}});
  }
}

// The user's own space first, then teams, then what others share, each in the
// order they were made.
std::vector<const Storage*> storages_of(Model& m, const User& u) {
  // The position in this list is the first sort key. A kind that is not listed gets the position
  // past the end, 4, and so sorts after the external storages.
  static const std::vector<std::string> kOrder = {"personal", "team", "shared_with_me", "external"};
  const auto rank = [](const Storage* s) {
    const auto at = std::find(kOrder.begin(), kOrder.end(), s->kind);
    // Length is compared before text so that ids with a growing number keep their numeric order:
    // as plain text an id ending in 10 would come before one ending in 9, but it is one character
    // longer.
    return std::make_tuple(at - kOrder.begin(), s->id.size(), s->id);
  };
  // The pointers lead into m.storages, so the result holds only while the storages stay in place.
  std::vector<const Storage*> out;
  for (const auto& [id, st] : m.storages) {
    if (m.storage_visible(u, st)) out.push_back(&st);
  }
  std::sort(out.begin(), out.end(),
            [&](const Storage* a, const Storage* b) { return rank(a) < rank(b); });
  return out;
}

// The requested page of the nodes, each answered as the user sees it.
json nodes_page(Ctx& c, const std::vector<const Node*>& list, std::optional<std::size_t> limit) {
  // The cursor is taken from the request here, so every list answered through this helper pages
  // the same way. A caller whose route takes no limit passes nullopt.
  return c.m.page_of(
      list, [&](const Node* n) { return c.m.node_json(c.me(), *n); }, c.req.param("cursor"), limit);
}

// Segments count from 0, so seg(1) is the id that stands for the first * in a route. A file
// answers 400 rather than an empty list.
Response children(Ctx& c) {
  Node& folder = c.m.node_for(c.me(), c.seg(1));
  if (!folder.folder()) fail(400, "not_a_folder", "Это не папка");
  return json_answer(
      200, nodes_page(c, c.m.listing(c.me(), folder), c.m.limit_param(c.req.param("limit"), 1000)));
}

// Creating a folder that is already there can succeed without making anything: when place_name
// hands back an existing folder, the answer is that folder with 200, and 201 is kept for one newly
// made.
Response create_folder(Ctx& c) {
  const json body = c.body();
  Node& parent = c.m.node_for(c.me(), string_field(body, "parent_id"));
  if (!parent.folder()) fail(400, "not_a_folder", "Это не папка");
  c.m.require(c.me(), parent, "create_children");
  // place_name gives back two things: the name to use, and the id of a node already there when the
  // request is to be settled with that node. An empty id means a new node is to be made.
  auto [name, existing] =
      c.m.place_name(parent, string_field(body, "name"), string_field(body, "on_conflict"));
  if (!existing.empty()) {
    Node& same = c.m.node(existing);
    // Only a folder can stand in for the folder asked for. A file under that name is a conflict,
    // and its id goes into the answer.
    if (!same.folder()) fail(409, "name_conflict", "Имя занято файлом", {{"node_id", same.id}});
    return json_answer(200, c.m.node_json(c.me(), same));
  }
  Node& made = c.m.make_node(parent, name, "folder", c.me().id);
  c.m.bump(c.m.nodes.at(parent.id), c.me().id);
  c.m.record("created", made);
  c.m.log_event(made, "created", c.me().id);
  return json_answer(201, c.m.node_json(c.me(), made));
}

// Renames, moves, or does both in one request. All the checks come before the first assignment to
// the node, so a refused request leaves its name and parent as they were.
Response update_node(Ctx& c) {
  const json body = c.body();
  Node& n = c.m.node_for(c.me(), c.seg(1));
  check_if_match(c.req, n);
  const std::string new_name = string_field(body, "name");
  const std::string new_parent = string_field(body, "parent_id");
  if (new_name.empty() && new_parent.empty())
    fail(400, "invalid_request", "Нужно name или parent_id");
  // Without a parent_id the node's present parent is used, so the name checks below work the same
  // way for a rename and for a move.
  Node& parent = c.m.node_for(c.me(), new_parent.empty() ? n.parent_id : new_parent);
  // Sending the present parent again does not count as a move, so it asks for neither the move
  // right nor create_children.
  if (!new_parent.empty() && new_parent != n.parent_id) {
    c.m.require(c.me(), n, "move");
    c.m.require(c.me(), parent, "create_children");
    // A folder put under itself or under one of its descendants would form a loop cut off from the
    // root. A target that is a file is refused with the same error.
    if (!parent.folder() || parent.id == n.id || c.m.is_ancestor(n, parent)) {
      fail(400, "invalid_move", "Нельзя переместить папку в саму себя");
    }
  }
  // The rename right is needed only when the name really differs, so a client may send the old
  // name along with a move.
  if (!new_name.empty() && new_name != n.name) c.m.require(c.me(), n, "rename");
  // A move without a name keeps the old one, which must still be checked: the new parent may
  // already hold a child called that.
  const std::string wanted = new_name.empty() ? n.name : new_name;
  c.m.check_name(wanted);
  std::string name = wanted;
  if (c.m.child_named(parent, wanted, n.id)) {
    // Only "rename" settles the conflict by picking a free name. Any other value, or none, answers
    // 409 with the id of the node that holds the name.
    if (string_field(body, "on_conflict") != "rename") {
      fail(409, "name_conflict", "Имя уже занято",
           {{"node_id", *c.m.child_named(parent, wanted, n.id)}});
    }
    name = c.m.free_name(parent, wanted);
  }
  // The name is set before move is called, and move runs for a plain rename too, with the present
  // parent. From here on nothing in this method refuses the request.
  n.name = name;
  c.m.move(n, parent, c.me().id);
  c.m.log_event(n, "updated", c.me().id, {{"name", n.name}, {"parent_id", n.parent_id}});
  return json_answer(200, c.m.node_json(c.me(), n));
}

// The node goes to the trash and is not erased. The trash routes below bring it back or purge it.
Response delete_node(Ctx& c) {
  Node& n = c.m.node_for(c.me(), c.seg(1));
  check_if_match(c.req, n);
  c.m.require(c.me(), n, "delete");
  c.m.trash(n, c.me().id);
  c.m.log_event(n, "deleted", c.me().id);
  return no_content();
}

// Copies a file or a folder into a parent. A name already taken can end in a new version of the
// existing file instead of a new node, in which case the answer is 200 and not 201.
Response copy_node(Ctx& c) {
  const json body = c.body();
  Node& source = c.m.node_for(c.me(), c.seg(1));
  Node& parent = c.m.node_for(c.me(), string_field(body, "parent_id"));
  if (!parent.folder()) fail(400, "not_a_folder", "Это не папка");
  c.m.require(c.me(), parent, "create_children");
  // Copying a folder into its own subtree would add to the very tree that is being copied. A file
  // cannot contain the target, so it skips the test.
  if (source.folder() && (parent.id == source.id || c.m.is_ancestor(source, parent))) {
    fail(400, "invalid_move", "Нельзя скопировать папку в саму себя");
  }
  // An absent name and an empty one both mean that the copy keeps the source's name.
  const std::string wanted =
      string_field(body, "name").empty() ? source.name : string_field(body, "name");
  auto [name, existing] = c.m.place_name(parent, wanted, string_field(body, "on_conflict"));
  if (!existing.empty()) {
    Node& target = c.m.node(existing);
    // Overwriting works only from file to file. A folder has no content to add as a version, so a
    // folder on either side is a conflict.
    if (target.folder() || source.folder()) fail(409, "name_conflict", "Имя уже занято");
    // The target keeps its own id and name and receives the source's current blob as a further
    // version.
    c.m.add_version(target, source.current()->blob, c.me().id);
    c.m.record("updated", target);
    return json_answer(200, c.m.node_json(c.me(), target));
  }
  Node& made = c.m.copy(source, parent, name, c.me().id);
  c.m.record("created", made);
  c.m.log_event(made, "copied", c.me().id, {{"from", source.id}});
  return json_answer(201, c.m.node_json(c.me(), made));
}

// An absent key or null gives an empty list, as string_field gives an empty string. One element
// that is not a string refuses the whole request, not just that element.
std::vector<std::string> string_list(const json& body, const char* key) {
  std::vector<std::string> out;
  const auto it = body.find(key);
  if (it == body.end() || it->is_null()) return out;
  if (!it->is_array()) fail(400, "invalid_request", std::string("Поле ") + key + " не список");
  for (const auto& value : *it) {
    if (!value.is_string()) fail(400, "invalid_request", std::string("Поле ") + key + " не список");
    out.push_back(value.get<std::string>());
  }
  return out;
}

// Tags on one node: those to add after those it has, in the order given, once each.
void retag(Model& m, const User& u, Node& n, const std::vector<std::string>& add,
           const std::vector<std::string>& remove) {
  // The right is checked before either list is applied, so a refused node keeps its tags.
  m.require(u, n, "write");
  for (const auto& id : add) {
    if (!std::count(n.tag_ids.begin(), n.tag_ids.end(), id)) n.tag_ids.push_back(id);
  }
  // Removal runs after adding, so an id named in both lists ends up removed: tags [a] with add [b,
  // c] and remove [a, c] become [a, b, c] and then [b].
  std::erase_if(n.tag_ids, [&](const std::string& id) {
    return std::count(remove.begin(), remove.end(), id) > 0;
  });
  m.bump(n, u.id);
  m.record("updated", n);
}

// Many nodes in one request: each id succeeds or fails on its own, a failure named by its HTTP
// status ("409" for a name taken in the target folder). Ids a test refused fail as forbidden.
Response bulk(Ctx& c) {
  const json body = c.body();
  const std::string op = string_field(body, "op");
  // Settling op here lets the loop treat everything that is neither trash nor tag as a move or a
  // copy.
  if (op != "trash" && op != "move" && op != "copy" && op != "tag")
    fail(400, "invalid_request", "Неизвестная операция");
  const auto ids = body.find("ids");
  if (ids == body.end() || !ids->is_array()) fail(400, "invalid_request", "Нужен ids");
  const std::string conflict = string_field(body, "on_conflict");
  const auto tag_add = string_list(body, "tag_add");
  const auto tag_remove = string_list(body, "tag_remove");
  // Tag requests are checked before the loop, so an unknown tag to add refuses the whole request
  // before any node is touched. Ids to remove are not looked up, since removing a tag a node does
  // not have changes nothing.
  if (op == "tag") {
    if (tag_add.empty() && tag_remove.empty())
      fail(400, "invalid_request", "Нужен tag_add или tag_remove");
    for (const auto& id : tag_add) {
      if (!c.m.tags.count(id)) fail(400, "unknown_tag", "Нет тега " + id);
    }
  }
  json results = json::array();
  std::uint64_t ok = 0, failed = 0;
  for (const auto& value : *ids) {
    // A value that is not a string becomes an empty id, so it still takes its place in the results
    // and they stay in step with the ids sent.
    const std::string id = value.is_string() ? value.get<std::string>() : "";
    json item{{"id", id}, {"ok", true}};
    // Nothing is rolled back: nodes handled before a failure stay changed, and the loop goes on.
    // With three ids of which the second is refused, the answer is still 200, with ok 2 and failed
    // 1.
    try {
      Node& n = c.m.node_for(c.me(), id);
      if (c.m.bulk_refused.count(id)) fail(403, "forbidden", "Недостаточно прав");
      if (op == "trash") {
        c.m.require(c.me(), n, "delete");
        c.m.trash(n, c.me().id);
      } else if (op == "tag") {
        retag(c.m, c.me(), n, tag_add, tag_remove);
      } else {
        // The parent is resolved again for each id, inside the try, so a parent_id that cannot be
        // used shows up as a failure of each moved or copied item and not of the request.
        Node& parent = c.m.node_for(c.me(), string_field(body, "parent_id"));
        if (!parent.folder()) fail(400, "not_a_folder", "Это не папка");
        c.m.require(c.me(), parent, "create_children");
        if (n.folder() && (parent.id == n.id || c.m.is_ancestor(n, parent)))
          fail(400, "invalid_move", "Нельзя переместить папку в саму себя");
        if (op == "move") {
          c.m.require(c.me(), n, "move");
          if (c.m.child_named(parent, n.name, n.id)) {
            // A name already taken is settled only by "rename". The check stands before the node
            // is touched, so a refused item keeps its name and place.
            if (conflict != "rename") fail(409, "name_conflict", "Имя уже занято");
            n.name = c.m.free_name(parent, n.name);
          }
          c.m.move(n, parent, c.me().id);
        } else {
          auto [name, existing] = c.m.place_name(parent, n.name, conflict);
          // Unlike the copy of a single node, a bulk copy never adds a version to an existing
          // file: whenever place_name points to an existing node, the item fails with 409.
          if (!existing.empty()) fail(409, "name_conflict", "Имя уже занято");
          Node& made = c.m.copy(n, parent, name, c.me().id);
          c.m.record("created", made);
          // Only a copy has a second id to report. Move, trash and tag keep the id the client
          // sent.
          item["new_id"] = made.id;
        }
      }
      ++ok;
    } catch (const ApiError& e) {
      // The item is replaced as a whole, so nothing from the successful form is left in it. Only
      // ApiError is turned into a result; any other exception ends the request.
      item = {{"id", id}, {"ok", false}, {"error", std::to_string(e.status)}};
      ++failed;
    }
    results.push_back(std::move(item));
  }
  return json_answer(200, {{"results", results}, {"ok", ok}, {"failed", failed}});
}

// A shortcut is a node of its own that has the target's type and points to it through
// shortcut_target. It asks for one right on the target and another on the folder that will hold
// it.
Response make_shortcut(Ctx& c) {
  const json body = c.body();
  Node& target = c.m.node_for(c.me(), c.seg(1));
  c.m.require(c.me(), target, "create_shortcut");
  Node& parent = c.m.node_for(c.me(), string_field(body, "parent_id"));
  c.m.require(c.me(), parent, "create_children");
  const std::string wanted =
      string_field(body, "name").empty() ? target.name : string_field(body, "name");
  auto [name, existing] = c.m.place_name(parent, wanted, string_field(body, "on_conflict"));
  // A shortcut cannot stand in for a node that is already there, so an existing id is a conflict
  // whatever on_conflict asked for.
  if (!existing.empty()) fail(409, "name_conflict", "Имя уже занято");
  Node& made = c.m.make_node(parent, name, target.type, c.me().id);
  // Set before the change is recorded and the answer built, so both find a finished shortcut. A
  // non-empty shortcut_target is also what the "shortcuts" place looks for.
  made.shortcut_target = target.id;
  c.m.record("created", made);
  return json_answer(201, c.m.node_json(c.me(), made));
}

// Versions come in the reverse of their stored order and all in one answer, hence the null
// next_cursor.
Response versions(Ctx& c) {
  Node& n = c.m.node_for(c.me(), c.seg(1));
  json items = json::array();
  for (auto it = n.versions.rbegin(); it != n.versions.rend(); ++it) {
    items.push_back(c.m.version_json(n, *it));
  }
  return json_answer(200, {{"items", items}, {"next_cursor", nullptr}});
}

// Restoring does not rewind the history: the chosen version's blob is added as a further version,
// and those after it stay.
Response restore_version(Ctx& c) {
  Node& n = c.m.node_for(c.me(), c.seg(1));
  check_if_match(c.req, n);
  c.m.require(c.me(), n, "write");
  const auto it = std::find_if(n.versions.begin(), n.versions.end(),
                               [&](const Version& v) { return v.id == c.seg(3); });
  if (it == n.versions.end()) fail(404, "not_found", "Версия не найдена");
  c.m.add_version(n, it->blob, c.me().id);
  c.m.record("updated", n);
  c.m.log_event(n, "version_restored", c.me().id, {{"version_id", c.seg(3)}});
  return json_answer(200, c.m.node_json(c.me(), n));
}

// Lists only nodes marked trash_top, those that stand in the trash in their own right. The latest
// trashed come first.
std::vector<const Node*> trash_of(Model& m, const User& u) {
  std::vector<const Node*> out;
  for (const auto& [id, n] : m.nodes) {
    if (n.trash_top && m.visible(u, n)) out.push_back(&n);
  }
  std::sort(out.begin(), out.end(),
            [](const Node* a, const Node* b) { return a->trashed_at > b->trashed_at; });
  return out;
}

// Finds the entry a restore or purge works on. An unknown id, a node that is not a trash entry and
// one the user may not see all give the same 404, so the answer does not tell them apart.
Node& trashed(Ctx& c) {
  Node* n = c.m.find(c.seg(1));
  if (!n || !n->trash_top || !c.m.visible(c.me(), *n)) fail(404, "not_found", "Нет в корзине");
  return *n;
}

// Matches names only, whatever the case of the letters. Nodes without a parent are left out, so
// the roots of storages do not appear among the results. With no storage_id every storage is
// searched.
std::vector<const Node*> search(Model& m, const User& u, const std::string& q,
                                const std::optional<std::string>& storage_id) {
  std::vector<const Node*> out;
  for (const auto& [id, n] : m.nodes) {
    if (n.trashed || n.parent_id.empty() || !contains_icase(n.name, q)) continue;
    if (storage_id && n.storage_id != *storage_id) continue;
    if (m.visible(u, n)) out.push_back(&n);
  }
  // This is plain string order, so capital Latin letters come before small ones even though the
  // match ignores case.
  std::sort(out.begin(), out.end(), [](const Node* a, const Node* b) { return a->name < b->name; });
  return out;
}

// The lists of the places, each as the user sees it.
std::vector<const Node*> place(Model& m, const User& u, const std::string& kind) {
  std::vector<const Node*> out;
  // Several shares or links can lead to one node, so a node already in the list is not added
  // again: a file shared with three people appears once. Ids that no longer lead to a live,
  // visible node are dropped.
  const auto add = [&](const std::string& id) {
    const Node* n = m.find(id);
    if (n && !n->trashed && m.visible(u, *n) && std::find(out.begin(), out.end(), n) == out.end())
      out.push_back(n);
  };
  if (kind == "teams") {
    for (const Storage* st : storages_of(m, u)) {
      if (st->kind == "team") add(st->root_id);
    }
    return out;
  }
  if (kind == "outgoing" || kind == "counterparties") {
    for (const auto& [id, share] : m.shares) {
      const bool to_counterparty = m.counterparties.count(share.recipient_id) > 0;
      // Both kinds walk the same shares and split them between them: a share whose recipient is a
      // counterparty goes to "counterparties", any other to "outgoing". The comparison of the two
      // booleans picks the matching half.
      if (share.created_by == u.id && (kind == "counterparties") == to_counterparty)
        add(share.node_id);
    }
    return out;
  }
  if (kind == "links") {
    for (const auto& [id, link] : m.links) {
      if (link["created_by"].value("id", "") == u.id) add(link["node_id"].get<std::string>());
    }
    return out;
  }
  // The remaining kinds are read from the nodes themselves. Each node is visited once and kind has
  // one value, so there is no need for the duplicate check in add.
  for (const auto& [id, n] : m.nodes) {
    if (n.trashed || n.parent_id.empty() || !m.visible(u, n)) continue;
    if (kind == "favorites" && u.favorites.count(n.id)) out.push_back(&n);
    // "Recent" means files this user was the last to modify. A file leaves the list once somebody
    // else changes it.
    if (kind == "recent" && !n.folder() && n.modified_by == u.id) out.push_back(&n);
    if (kind == "shortcuts" && !n.shortcut_target.empty() && n.created_by == u.id)
      out.push_back(&n);
  }
  if (kind == "recent") {
    std::sort(out.begin(), out.end(),
              [](const Node* a, const Node* b) { return a->modified_at > b->modified_at; });
  }
  return out;
}

// The names accepted after places/. They are the last part of the paths in places_answer, which is
// not always the id shown there: the entry "outgoing_shares" is read from places/outgoing, and
// "public_links" from places/links.
const std::vector<std::string> kPlaceLists = {"teams",  "outgoing",  "counterparties", "links",
                                              "recent", "favorites", "shortcuts"};

// The user's places in the order the client shows them: the two own roots by id, the others as
// lists to page through. External storages only where the organisation has connected some.
json places_answer(Model& m, const User& u) {
  const std::string api = "/api/client/v1/";
  const auto list = [&](std::string kind, std::string title, std::string path) {
    // The elements of a braced list are evaluated from left to right, so "id" copies kind before
    // "kind" moves it away. Swapping the two would leave the id empty.
    return json{
        {"id", kind}, {"kind", std::move(kind)}, {"title", std::move(title)}, {"list", api + path}};
  };
  json items = json::array();
  items.push_back({{"id", "personal"},
                   {"kind", "personal"},
                   {"title", "Мой диск"},
                   {"root_id", m.storage(u.personal_storage).root_id}});
  items.push_back({{"id", "shared"},
                   {"kind", "shared_with_me"},
                   {"title", "Доступные мне"},
                   {"root_id", m.storage(u.shared_storage).root_id}});
  items.push_back(list("teams", "Мои команды", "places/teams"));
  items.push_back(list("outgoing_shares", "Предоставленные мной", "places/outgoing"));
  items.push_back(list("counterparties", "Мои контрагенты", "places/counterparties"));
  items.push_back(list("public_links", "Мои публичные ссылки", "places/links"));
  items.push_back(list("recent", "Недавние", "places/recent"));
  items.push_back(list("favorites", "Избранное", "places/favorites"));
  items.push_back(list("shortcuts", "Ярлыки", "places/shortcuts"));
  items.push_back(list("trash", "Корзина", "trash"));
  if (!m.externals.empty()) items.push_back(list("external", "Внешние хранилища", "external"));
  return {{"items", items}};
}

}  // namespace

void add_node_routes(Routes& routes) {
  routes.add("GET storages", [](Ctx& c) {
    json items = json::array();
    for (const Storage* st : storages_of(c.m, c.me()))
      items.push_back(c.m.storage_json(c.me(), *st));
    return json_answer(200, {{"items", items}, {"next_cursor", nullptr}});
  });
  routes.add("GET nodes/*", [](Ctx& c) {
    return json_answer(200, c.m.node_json(c.me(), c.m.node_for(c.me(), c.seg(1))));
  });
  routes.add("GET nodes/*/children", children);
  routes.add("POST nodes", create_folder);
  routes.add("PATCH nodes/*", update_node);
  routes.add("DELETE nodes/*", delete_node);
  routes.add("POST nodes/*/copy", copy_node);
  routes.add("POST nodes/bulk", bulk);
  routes.add("POST nodes/*/shortcuts", make_shortcut);
  routes.add("GET nodes/*/versions", versions);
  routes.add("POST nodes/*/versions/*/restore", restore_version);
  // Favourites are kept on the user and not on the node, so marking one bumps no node and records
  // no change. The id goes through node_for first, so a node that cannot be resolved for this user
  // is not added.
  routes.add("PUT nodes/*/favorite", [](Ctx& c) {
    c.me().favorites.insert(c.m.node_for(c.me(), c.seg(1)).id);
    return no_content();
  });
  routes.add("DELETE nodes/*/favorite", [](Ctx& c) {
    c.me().favorites.erase(c.m.node_for(c.me(), c.seg(1)).id);
    return no_content();
  });
  // Takes a cursor but no limit from the client.
  routes.add("GET trash", [](Ctx& c) {
    return json_answer(200, nodes_page(c, trash_of(c.m, c.me()), std::nullopt));
  });
  routes.add("POST trash/*/restore", [](Ctx& c) {
    Node& n = trashed(c);
    c.m.restore(n, c.me().id);
    c.m.log_event(n, "restored", c.me().id);
    return json_answer(200, c.m.node_json(c.me(), n));
  });
  routes.add("DELETE trash/*", [](Ctx& c) {
    c.m.purge(trashed(c));
    return no_content();
  });
  routes.add("DELETE trash", [](Ctx& c) {
    const auto list = trash_of(c.m, c.me());
    // The ids are copied out before the first purge, because the pointers in the list are of no
    // use once their nodes are gone. Each id is then looked up again, and one that is no longer
    // found is skipped.
    std::vector<std::string> ids;
    for (const Node* n : list) ids.push_back(n->id);
    for (const auto& id : ids) {
      if (Node* n = c.m.find(id)) c.m.purge(*n);
    }
    // Counts the trash entries gathered above, not the nodes inside trashed folders.
    return json_answer(200, {{"purged", ids.size()}});
  });
  routes.add("GET search", [](Ctx& c) {
    const std::string q = c.req.param("q").value_or("");
    // A missing q and an empty one are refused alike, so a search cannot be used to list
    // everything.
    if (q.empty()) fail(400, "invalid_request", "Пустой запрос поиска");
    return json_answer(200, nodes_page(c, search(c.m, c.me(), q, c.req.param("storage_id")),
                                       c.m.limit_param(c.req.param("limit"), 1000)));
  });
  routes.add("GET places", [](Ctx& c) { return json_answer(200, places_answer(c.m, c.me())); });
  routes.add("GET places/*", [](Ctx& c) {
    const std::string kind = c.seg(1);
    // place would answer an unknown kind with an empty list, so the 404 has to come from here. A
    // new kind must be added both to kPlaceLists and to place.
    if (std::find(kPlaceLists.begin(), kPlaceLists.end(), kind) == kPlaceLists.end()) {
      fail(404, "not_found", "Нет такого списка");
    }
    return json_answer(
        200, nodes_page(c, place(c.m, c.me(), kind), c.m.limit_param(c.req.param("limit"), 1000)));
  });
}

}  // namespace sk::fake

/*
 * Keeps accounts, storages, node trees, shares, comments and the change feed in memory, under ids
 * drawn from one counter, and applies the rules over them. Moving, trashing and restoring refresh
 * a node's etag through bump and then append to the feed through record, which signals on_change.
 * Access is worked out afresh from storage membership and from shares up the parent chain, and the
 * JSON builders put the result into their answers. Refused requests leave as ApiError through
 * fail, while lookups meant for setup code throw std::invalid_argument. Nothing here takes a lock,
 * so callers must serialise their calls.
 */
#include "model.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <system_error>

namespace sk::fake {

// Never returns. Callers depend on that: they use an iterator or pointer right after the check, or
// end a function with this call and no return statement.
void fail(int status, std::string code, std::string message, json extra) {
  throw ApiError{status, std::move(code), std::move(message), std::move(extra)};
}

Model::Model(std::filesystem::path dir) : store(std::move(dir)) {}

// Removes the part files of uploads still open. The error_code form is used so that a file already
// gone cannot throw out of a destructor.
Model::~Model() {
  std::error_code ec;
  for (const auto& [id, upload] : uploads) std::filesystem::remove(upload.part, ec);
}

// The counter is shared by all prefixes and by the etags, so a number is never used twice. With
// the counter at 0, the first user is u1, its personal storage s2 with root n3 and etag n3-4, and
// its second storage s5 with root n6.
std::string Model::next_id(std::string_view prefix) {
  return std::string(prefix) + std::to_string(++counter_);
}

// ---------------------------------------------------------------- accounts

User& Model::add_user(UserSpec spec) {
  // Both checks run before an id is drawn or anything is stored, so a refused user leaves no
  // trace.
  if (spec.login.empty()) throw std::invalid_argument("a user needs a login");
  if (user_by_login(spec.login)) throw std::invalid_argument("login taken: " + spec.login);
  User u;
  u.id = next_id("u");
  u.login = spec.login;
  u.password = spec.password;
  u.display_name = spec.display_name.empty() ? spec.login : spec.display_name;
  u.email = spec.email;
  u.tenant = spec.tenant;
  u.second_factor = spec.second_factor;
  u.second_factor_channel = spec.second_factor_channel;
  u.cache_key = random_token(32);
  auto& stored = users.emplace(u.id, std::move(u)).first->second;
  // Each user gets two storages with itself as the only member and no quota. The second holds no
  // files of its own: children_of fills its root from the shares.
  stored.personal_storage =
      add_storage("personal", "Мой диск", stored.id, {stored.id}, std::nullopt).id;
  stored.shared_storage =
      add_storage("shared_with_me", "Доступные мне", stored.id, {stored.id}, std::nullopt).id;
  return stored;
}

// For ids that must exist. An unknown one is an error of the calling code, so it does not become a
// 404 answer.
User& Model::user(std::string_view id) {
  const auto it = users.find(std::string(id));
  if (it == users.end()) throw std::invalid_argument("no user " + std::string(id));
  return it->second;
}

User* Model::user_by_login(std::string_view login) {
  for (auto& [id, u] : users) {
    if (u.login == login) return &u;
  }
  return nullptr;
}

User& Model::user_named(std::string_view login) {
  if (User* u = user_by_login(login)) return *u;
  throw std::invalid_argument("no user with login " + std::string(login));
}

// An unknown id is returned as its own name, so answers can still be built for actors without an
// account.
std::string Model::display_name(std::string_view user_id) {
  const auto it = users.find(std::string(user_id));
  return it == users.end() ? std::string(user_id) : it->second.display_name;
}

json Model::user_ref(std::string_view user_id) {
  return {{"id", user_id}, {"name", display_name(user_id)}};
}

// Only builds the record; storing it is up to the caller. The defaults are the open ones: view
// access, no expiry, no download limit, no password.
json Model::new_link(const Node& n, std::string_view creator_id) {
  return {{"id", next_id("lnk")},
          {"node_id", n.id},
          {"url", base_url + "/l/" + random_token(9)},
          {"access", "view"},
          {"expires_at", nullptr},
          {"downloads_limit", nullptr},
          {"opens", 0},
          {"downloads", 0},
          {"require_identity", false},
          {"has_password", false},
          {"name", nullptr},
          {"email_code", nullptr},
          {"status", "active"},
          {"created_at", now_text()},
          {"created_by", user_ref(creator_id)}};
}

// Both tokens are indexed to the session id, and drop_session has to erase the same two entries.
// The session is stored last, after its tokens have been copied into the indexes, because it is
// moved from there.
Session& Model::open_session(const User& user) {
  Session s;
  s.id = next_id("sess");
  s.user_id = user.id;
  s.access_token = "at_" + random_token(24);
  s.refresh_token = "rt_" + random_token(24);
  s.access_expires = Clock::now() + access_ttl;
  s.refresh_expires = Clock::now() + refresh_ttl;
  access_index[s.access_token] = s.id;
  refresh_index[s.refresh_token] = s.id;
  return sessions.emplace(s.id, std::move(s)).first->second;
}

// expires_in is the full lifetime, not the time left, so it is exact only for tokens just made.
json Model::token_answer(const Session& session) {
  const User& u = user(session.user_id);
  json answer = {{"access_token", session.access_token},
                 {"refresh_token", session.refresh_token},
                 {"token_type", "Bearer"},
                 {"expires_in", access_ttl.count()},
                 {"tenant", u.tenant.empty() ? json(nullptr) : json(u.tenant)}};
  if (u.cache_key) answer["cache_key"] = *u.cache_key;
  return answer;
}

// The session stays in the map, marked as revoked, so references to it remain valid. Only the
// token lookups disappear.
void Model::drop_session(Session& session) {
  session.revoked = true;
  access_index.erase(session.access_token);
  refresh_index.erase(session.refresh_token);
}

// ---------------------------------------------------------------- tree

Storage& Model::add_storage(std::string kind, std::string title, std::string owner,
                            std::set<std::string> members, std::optional<std::uint64_t> quota) {
  // Builds the storage together with its root folder, each holding the other's id. The root keeps
  // an empty parent_id, which is how the rest of the model recognises a root.
  Storage s;
  s.id = next_id("s");
  s.kind = std::move(kind);
  s.title = std::move(title);
  s.owner = std::move(owner);
  s.members = std::move(members);
  s.quota_limit = quota;
  Node root;
  root.id = next_id("n");
  root.type = "folder";
  root.name = s.title;
  root.storage_id = s.id;
  root.owner = s.owner;
  root.created_by = root.modified_by = s.owner;
  root.created_at = root.modified_at = now_text();
  root.etag = root.id + "-" + std::to_string(++counter_);
  // Must come before the next line, which moves root away together with its id.
  s.root_id = root.id;
  nodes.emplace(root.id, std::move(root));
  return storages.emplace(s.id, std::move(s)).first->second;
}

Storage& Model::storage(std::string_view id) {
  const auto it = storages.find(std::string(id));
  if (it == storages.end()) fail(404, "not_found", "Хранилище не найдено");
  return it->second;
}

// Finds trashed nodes too and gives null for an unknown id. Use node() where a trashed item has to
// count as missing.
Node* Model::find(std::string_view id) {
  const auto it = nodes.find(std::string(id));
  return it == nodes.end() ? nullptr : &it->second;
}

Node& Model::node(std::string_view id) {
  Node* n = find(id);
  if (!n || n->trashed) fail(404, "not_found", "Файл или папка не найдены");
  return *n;
}

void Model::check_name(std::string_view name) {
  // The length is in bytes, not letters: a name of 127 two-byte Cyrillic letters takes 254 bytes
  // and passes, one of 128 takes 256 and is refused.
  if (name.empty() || name == "." || name == ".." || name.size() > 255 ||
      name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    fail(400, "invalid_name", "Недопустимое имя");
  }
}

// Neither checks the name nor records a change, so callers do both. The owner is the owner of the
// storage, even when the actor is somebody else.
Node& Model::make_node(const Node& parent, std::string name, std::string type,
                       const std::string& actor) {
  Node n;
  n.id = next_id("n");
  n.type = std::move(type);
  n.name = std::move(name);
  n.parent_id = parent.id;
  n.storage_id = parent.storage_id;
  n.owner = storage(parent.storage_id).owner;
  n.created_by = n.modified_by = actor;
  n.created_at = n.modified_at = now_text();
  n.etag = n.id + "-" + std::to_string(++counter_);
  // Copied because the move on the next line empties n, while the id is still needed to link the
  // child and find it again.
  const std::string id = n.id;
  nodes.emplace(id, std::move(n));
  nodes.at(parent.id).children.push_back(id);
  return nodes.at(id);
}

// Trashed children stay in their parent's list, so they are skipped here and do not hold a name.
// With except, a node being renamed is not taken for its own rival.
std::optional<std::string> Model::child_named(const Node& parent, std::string_view name,
                                              std::string_view except) {
  for (const auto& id : parent.children) {
    const Node& child = nodes.at(id);
    if (!child.trashed && child.name == name && child.id != except) return child.id;
  }
  return std::nullopt;
}

// Numbers go before the last extension and start at 2: a taken "a.txt" becomes "a (2).txt", then
// "a (3).txt".
std::string Model::free_name(const Node& parent, std::string_view name) {
  if (!child_named(parent, name)) return std::string(name);
  const auto dot = name.rfind('.');
  // A leading dot does not start an extension, so ".env" becomes ".env (2)" and not " (2).env".
  const bool has_ext = dot != std::string_view::npos && dot > 0;
  const std::string stem(has_ext ? name.substr(0, dot) : name);
  const std::string ext(has_ext ? name.substr(dot) : std::string_view{});
  for (int i = 2;; ++i) {
    std::string candidate = stem + " (" + std::to_string(i) + ")" + ext;
    if (!child_named(parent, candidate)) return candidate;
  }
}

// Decides what becomes of an upload or a new item whose name may be taken. An empty second value
// means create a node under the first; otherwise it is the id of the existing node that should get
// a new version.
std::pair<std::string, std::string> Model::place_name(const Node& parent, std::string name,
                                                      std::string_view on_conflict) {
  check_name(name);
  const auto taken = child_named(parent, name);
  if (!taken) return {std::move(name), {}};
  if (on_conflict == "rename") return {free_name(parent, name), {}};
  if (on_conflict == "new_version") return {std::move(name), *taken};
  // Any other on_conflict value ends here, and the 409 carries the id of the node that holds the
  // name.
  fail(409, "name_conflict", "Имя уже занято", {{"node_id", *taken}});
}

// The counter only grows, so the new etag differs from all earlier ones of the node. modified_at
// is left alone: a rename or move does not count as a change of content.
void Model::bump(Node& node, const std::string& actor) {
  node.etag = node.id + "-" + std::to_string(++counter_);
  node.modified_by = actor;
}

void Model::add_version(Node& node, BlobPtr blob, const std::string& actor,
                        std::string modified_at) {
  Version v;
  v.id = next_id("v");
  // Counts on from the last version and not from the size of the list, so the number keeps rising
  // even if the list is shorter than its last number.
  v.number = node.versions.empty() ? 1 : node.versions.back().number + 1;
  v.blob = std::move(blob);
  v.created_at = now_text();
  v.author = actor;
  node.versions.push_back(std::move(v));
  // An empty time means now. copy passes the source's time here, so a copied file keeps its date.
  node.modified_at = modified_at.empty() ? now_text() : std::move(modified_at);
  node.transformed.reset();
  bump(node, actor);
}

// Walks up from node and compares each parent, so a node is not its own ancestor. The walk ends at
// a root. move does not look for cycles, so a caller has to rule out a target inside the moved
// folder first.
bool Model::is_ancestor(const Node& maybe_ancestor, const Node& node) {
  for (const Node* at = &node; at && !at->parent_id.empty(); at = find(at->parent_id)) {
    if (at->parent_id == maybe_ancestor.id) return true;
  }
  return false;
}

// Serves renames as well: the caller sets the new name, and an unchanged parent makes the feed
// entry "renamed" instead of "moved". A root cannot be moved, as it has no parent to take it from.
void Model::move(Node& node, Node& new_parent, const std::string& actor) {
  const std::string old_parent = node.parent_id;
  if (old_parent != new_parent.id) {
    auto& siblings = nodes.at(old_parent).children;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), node.id), siblings.end());
    new_parent.children.push_back(node.id);
    node.parent_id = new_parent.id;
    // Every node carries its storage id, so a move across storages must rewrite the whole subtree,
    // trashed nodes included. Access and quota are worked out from this field.
    if (node.storage_id != new_parent.storage_id) {
      std::vector<std::string> todo{node.id};
      while (!todo.empty()) {
        Node& n = nodes.at(todo.back());
        todo.pop_back();
        n.storage_id = new_parent.storage_id;
        todo.insert(todo.end(), n.children.begin(), n.children.end());
      }
    }
  }
  bump(node, actor);
  record(old_parent == new_parent.id ? "renamed" : "moved", node, old_parent);
}

// Marks the whole subtree, so that every node below is hidden by its own flag. The node stays in
// its parent's list, which lets restore put it back in place. Only the top gets trash_top, the
// time and the actor, and the feed gets one entry for it.
void Model::trash(Node& node, const std::string& actor) {
  std::vector<std::string> todo{node.id};
  while (!todo.empty()) {
    Node& n = nodes.at(todo.back());
    todo.pop_back();
    n.trashed = true;
    todo.insert(todo.end(), n.children.begin(), n.children.end());
  }
  node.trash_top = true;
  node.trashed_at = now_text();
  node.trashed_by = actor;
  bump(node, actor);
  record("deleted", node);
}

void Model::restore(Node& node, const std::string& actor) {
  Node* parent = find(node.parent_id);
  // With its old folder gone or itself in the trash, the node goes to the root of its storage. It
  // is erased from the old list before it is appended, so it is never listed twice.
  if (!parent || parent->trashed) {
    Node& root = nodes.at(storage(node.storage_id).root_id);
    auto& siblings = parent ? parent->children : root.children;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), node.id), siblings.end());
    root.children.push_back(node.id);
    node.parent_id = root.id;
    parent = &root;
  }
  // Must run while the node is still marked as trashed: child_named skips it then. After the loop
  // below, a node would find its own name taken and become "a (2).txt" for no reason.
  node.name = free_name(*parent, node.name);
  std::vector<std::string> todo{node.id};
  while (!todo.empty()) {
    Node& n = nodes.at(todo.back());
    todo.pop_back();
    n.trashed = false;
    todo.insert(todo.end(), n.children.begin(), n.children.end());
  }
  node.trash_top = false;
  node.trashed_at.clear();
  bump(node, actor);
  record("restored", node);
}

// Removes the node and all its descendants for good, without a feed entry. The caller's reference
// is dead afterwards.
void Model::purge(Node& node) {
  if (Node* parent = find(node.parent_id)) {
    auto& siblings = parent->children;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), node.id), siblings.end());
  }
  std::vector<std::string> todo{node.id};
  while (!todo.empty()) {
    // A copy, because the entry is popped at once and the id is needed until the erase.
    const std::string id = todo.back();
    todo.pop_back();
    const Node& n = nodes.at(id);
    // The children must be queued before the erase, which destroys n and its list.
    todo.insert(todo.end(), n.children.begin(), n.children.end());
    nodes.erase(id);
  }
}

// Copies the live subtree under one new name; the nodes below keep theirs. Only the current
// version is taken, pointing at the same blob, so no file content is duplicated. Tags, labels and
// shares stay with the source, and the caller records the change.
Node& Model::copy(const Node& source, Node& parent, std::string name, const std::string& actor) {
  Node& made = make_node(parent, std::move(name), source.type, actor);
  made.shortcut_target = source.shortcut_target;
  if (const Version* v = source.current()) {
    add_version(made, v->blob, actor, source.modified_at);
  }
  const std::vector<std::string> kids = source.children;
  for (const auto& id : kids) {
    const Node& child = nodes.at(id);
    if (!child.trashed) copy(child, nodes.at(made.id), child.name, actor);
  }
  return nodes.at(made.id);
}

// Names are gathered from the node upwards and joined in reverse. The root's own name is left out,
// so a file "a" in "docs" gives "/docs/a" and the root itself gives "/".
std::string Model::path_of(const Node& node) {
  std::vector<std::string> names;
  for (const Node* at = &node; at && !at->parent_id.empty(); at = find(at->parent_id)) {
    names.push_back(at->name);
  }
  std::string path;
  for (auto it = names.rbegin(); it != names.rend(); ++it) path += "/" + *it;
  return path.empty() ? "/" : path;
}

// Counts the current version of each node and no older ones. Trashed files still count, until
// purge removes them.
std::uint64_t Model::storage_used(std::string_view storage_id) {
  std::uint64_t used = 0;
  for (const auto& [id, n] : nodes) {
    if (n.storage_id == storage_id && n.current()) used += n.current()->blob->size;
  }
  return used;
}

// Goes by the text after the last dot, in lower case, so "Report.PDF" is a PDF. A name without a
// dot or with an unlisted ending gets the general binary type.
std::string Model::mime_of(std::string_view name) {
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {"txt", "text/plain"},
      {"md", "text/markdown"},
      {"csv", "text/csv"},
      {"json", "application/json"},
      {"pdf", "application/pdf"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"zip", "application/zip"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
  };
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const auto it = kTypes.find(lower(name.substr(dot + 1)));
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

// ---------------------------------------------------------------- policies

json Model::default_link_policy() {
  // default_days has to be one of allowed_days, as 7 is here, for the two to agree.
  return {{"allowed", true},
          {"default_days", 7},
          {"allowed_days", {0, 1, 7, 30, 90}},
          {"url_copyable", true},
          {"requires_approval", false},
          {"approver_email", nullptr},
          {"password_required", false},
          {"password_min_length", 8},
          {"custom_date_allowed", true},
          {"unrestricted", false},
          {"collab_folder_available", true},
          {"access", {"view", "download", "edit", "collab_folder"}}};
}

json Model::default_tag_palette() {
  return {"#E53935", "#FB8C00", "#FDD835", "#43A047", "#00ACC1", "#1E88E5", "#8E24AA", "#6D4C41"};
}

json Model::default_subscription_events() {
  // A braced list becomes a JSON object only if each element is a pair that starts with a string.
  // The inner lists qualify, the outer one does not, so the result is an array of objects.
  return {{{"id", "version"}, {"name", "Новая версия"}},
          {{"id", "comment"}, {"name", "Новый комментарий"}},
          {{"id", "rename"}, {"name", "Переименование или перемещение"}},
          {{"id", "share"}, {"name", "Изменение доступа"}},
          {{"id", "delete"}, {"name", "Удаление"}}};
}

json Model::default_subscription_channels() {
  return {{{"id", "email"}, {"label", "Почта"}},
          {{"id", "push"}, {"label", "Push"}},
          {{"id", "messenger"}, {"label", "Корпоративный мессенджер"}}};
}

json Model::default_share_policy() {
  return {{"roles", {"viewer", "commenter", "editor"}},
          {"ldap_groups", true},
          {"counterparties", true}};
}

// ---------------------------------------------------------------- access

bool Model::storage_visible(const User& user, const Storage& storage) {
  return storage.members.count(user.id) > 0;
}

// A group is looked up now, so changes of its members take effect at once. A directory group uses
// the list stored in the share, so its changes show only after that list is refreshed. An unknown
// group has no members.
std::vector<std::string> Model::share_members(const Share& share) {
  if (share.recipient_kind == "user") return {share.recipient_id};
  if (share.recipient_kind == "ldap") return share.synced;
  if (share.recipient_kind == "group") {
    if (const auto g = groups.find(share.recipient_id); g != groups.end()) return g->second.members;
  }
  return {};  // counterparties have no accounts here
}

// Gives the kind and the bare id that grant expects: "u:u1" becomes "user" and "u1". Users are
// tried first, then groups, then counterparties with their representatives. A counterparty's group
// id also leads to the counterparty itself.
std::pair<std::string, std::string> Model::recipient(std::string id) {
  if (id.rfind("u:", 0) == 0 || id.rfind("g:", 0) == 0) id = id.substr(2);
  if (users.count(id)) return {"user", id};
  if (const auto g = groups.find(id); g != groups.end()) {
    return {g->second.ldap ? "ldap" : "group", id};
  }
  for (const auto& [key, cp] : counterparties) {
    if (cp.id == id || cp.group_id == id) return {"counterparty", cp.id};
    for (const auto& r : cp.representatives) {
      if (r.id == id) return {"representative", id};
    }
  }
  fail(404, "recipient_not_found", "Получатель не найден");
}

Share& Model::grant(const Node& node, const std::pair<std::string, std::string>& recipient,
                    std::string role, const std::string& actor) {
  Share s{next_id("sh"),
          node.id,
          recipient.first,
          recipient.second,
          std::move(role),
          now_text(),
          actor,
          {},
          {}};
  // The members are copied at this moment, and share_members reads this copy from then on.
  if (s.recipient_kind == "ldap") {
    s.synced_at = s.created_at;
    s.synced = groups.at(s.recipient_id).members;
  }
  const std::string id = s.id;
  shares.emplace(id, std::move(s));
  record("permissions_changed", node);
  return shares.at(id);
}

// The nearest share wins, as the walk starts at the node itself: a viewer of a folder who is an
// editor of one file in it gets "editor" for that file. On one node the first matching share
// decides. An empty text means no access by share.
std::string Model::share_role(const User& user, const Node& node) {
  for (const Node* at = &node; at; at = at->parent_id.empty() ? nullptr : find(at->parent_id)) {
    for (const auto& [id, share] : shares) {
      if (share.node_id != at->id) continue;
      const auto members = share_members(share);
      if (std::count(members.begin(), members.end(), user.id) > 0) return share.role;
    }
  }
  return {};
}

bool Model::visible(const User& user, const Node& node) {
  return storage_visible(user, storage(node.storage_id)) || !share_role(user, node).empty();
}

// Finds a single role first and derives every flag from it. A storage member counts as owner, and
// only others depend on shares. An editor by share may write and rename a file, but not share it.
json Model::rights(const User& user, const Node& node) {
  const Storage& st = storage(node.storage_id);
  const bool root = node.parent_id.empty();
  std::string role;
  if (st.kind == "shared_with_me") {
    role = "viewer";
  } else if (storage_visible(user, st)) {
    role = "owner";
  } else {
    role = share_role(user, node);
  }
  const bool edit = role == "owner" || role == "manager" || role == "editor";
  const bool manage = role == "owner" || role == "manager";
  // This root is only a view of what others have shared, so nothing can be written to it or
  // created in it.
  const bool virtual_root = st.kind == "shared_with_me" && root;
  json can = {{"read", !role.empty()},
              {"download", !role.empty() && !node.folder()},
              {"write", edit && !virtual_root},
              {"create_children", edit && node.folder() && !virtual_root},
              {"rename", edit && !root},
              {"move", edit && !root},
              {"delete", edit && !root},
              {"share", manage && !root},
              {"public_link", manage && !root},
              {"offline", !role.empty() && !virtual_root},
              {"create_shortcut", !role.empty() && !virtual_root}};
  // Applied last, so an override on the node beats the role, for every user alike.
  for (const auto& [key, value] : node.rights_override.items()) can[key] = value;
  return can;
}

Node& Model::node_for(const User& user, std::string_view id) {
  Node& n = node(id);
  // The same answer as for a missing node, so a user cannot learn that a hidden one exists.
  if (!visible(user, n)) fail(404, "not_found", "Файл или папка не найдены");
  return n;
}

void Model::require(const User& user, const Node& node, const char* right) {
  // The name must be one of the keys built in rights(); an unknown one counts as not granted. Call
  // node_for first, so that a hidden node gives 404 and not 403.
  if (!rights(user, node).value(right, false)) {
    fail(403, "forbidden", "Недостаточно прав");
  }
}

// Looks only at shares on this very node, not on its parents. A user reached by two shares appears
// twice.
std::vector<std::string> Model::recipients(const Node& node) {
  std::vector<std::string> ids;
  for (const auto& [id, share] : shares) {
    if (share.node_id != node.id) continue;
    const auto members = share_members(share);
    ids.insert(ids.end(), members.begin(), members.end());
  }
  return ids;
}

std::vector<const Node*> Model::children_of(const User& user, const Node& folder) {
  std::vector<const Node*> out;
  const Storage& st = storage(folder.storage_id);
  if (st.kind == "shared_with_me" && folder.parent_id.empty()) {
    // A node shared with the user both directly and through a group would come up once per share;
    // this set keeps it to one entry.
    std::set<std::string> seen;
    for (const auto& [id, share] : shares) {
      const Node* n = find(share.node_id);
      // Nodes in a storage the user belongs to are left out, as they are already reachable there.
      if (!n || n->trashed || storage_visible(user, storage(n->storage_id))) continue;
      const auto who = recipients(*n);
      if (std::count(who.begin(), who.end(), user.id) && seen.insert(n->id).second) {
        out.push_back(n);
      }
    }
  } else {
    const Node* target = &folder;
    // A shortcut lists the children of its target. If the target no longer exists, the shortcut's
    // own list is used.
    if (!folder.shortcut_target.empty()) {
      if (const Node* t = find(folder.shortcut_target)) target = t;
    }
    for (const auto& id : target->children) {
      const Node& child = nodes.at(id);
      if (!child.trashed) out.push_back(&child);
    }
  }
  return out;
}

// Keeps the last sorted list, so paging through one big folder does not sort it again for each
// page. The list holds pointers into nodes, so whatever changes the model must also change writes;
// otherwise an old list with dead pointers could be served.
std::vector<const Node*> Model::listing(const User& user, const Node& folder) {
  if (kept_listing_ && kept_listing_->writes == writes && kept_listing_->user_id == user.id &&
      kept_listing_->folder_id == folder.id)
    return kept_listing_->list;
  std::vector<const Node*> out = children_of(user, folder);
  // Folders come first, then names in byte order, so capital Latin letters sort before small ones.
  std::sort(out.begin(), out.end(), [](const Node* a, const Node* b) {
    if (a->folder() != b->folder()) return a->folder();
    return a->name < b->name;
  });
  kept_listing_ = KeptListing{writes, user.id, folder.id, out};
  return out;
}

// ---------------------------------------------------------------- answers

json Model::node_json(const User& user, const Node& node) {
  const Storage& st = storage(node.storage_id);
  json j = {{"id", node.id},
            {"type", node.type},
            {"name", node.name},
            {"storage_id", node.storage_id},
            {"etag", node.etag},
            {"created_at", node.created_at},
            {"modified_at", node.modified_at},
            {"owner", node.owner},
            {"owner_name", display_name(node.owner)},
            {"labels", node.labels},
            {"can", rights(user, node)},
            {"web_url", base_url + "/web/nodes/" + node.id},
            {"colleague_url", base_url + "/c/" + node.id},
            {"favorite", user.favorites.count(node.id) > 0},
            {"created_by", user_ref(node.created_by)},
            {"modified_by", user_ref(node.modified_by)},
            {"comments_count", 0},
            {"views_count", 0}};
  // A user who has only this node by share must not be sent to a parent they cannot open. For them
  // the parent is the root of their own shared storage, where children_of lists the node.
  if (!node.parent_id.empty()) {
    const Node* parent = find(node.parent_id);
    const bool member = storage_visible(user, st);
    j["parent_id"] = member || (parent && !share_role(user, *parent).empty())
                         ? node.parent_id
                         : storages.at(user.shared_storage).root_id;
  }
  j["path"] = path_of(node);
  if (const Version* v = node.current()) {
    j["size"] = v->blob->size;
    j["version_id"] = v->id;
    j["sha256"] = v->blob->sha256;
    j["crc32"] = v->blob->crc32;
    j["mime"] = mime_of(node.name);
    j["versions_count"] = node.versions.size();
  } else if (node.folder()) {
    // Uses the same rules as the listing, so trashed children are not counted.
    j["children_count"] = children_of(user, node).size();
  }
  if (!node.locked_by.empty()) j["locked_by"] = node.locked_by;
  if (!node.shortcut_target.empty()) {
    const Node* target = find(node.shortcut_target);
    j["shortcut"] = {{"target_id", node.shortcut_target},
                     {"target_type", target ? json(target->type) : json(nullptr)}};
  }
  if (!node.tag_ids.empty()) {
    json list = json::array();
    for (const auto& id : node.tag_ids) {
      // Every tag id on a node must still be in tags, or at() throws: removing a tag means
      // removing it from the nodes as well.
      const Tag& t = tags.at(id);
      list.push_back({{"id", t.id}, {"name", t.name}, {"color", t.color}});
    }
    j["tags"] = list;
  }
  std::size_t comment_count = 0;
  // Counted afresh over all comments for each node. Each match adds one, and the sum replaces the
  // 0 set above.
  for (const auto& [id, c] : comments) comment_count += c.node_id == node.id;
  j["comments_count"] = comment_count;
  std::uint64_t views = 0;
  for (const auto& v : node.views) views += v.count;
  j["views_count"] = views;
  if (node.trash_top) j["trashed_at"] = node.trashed_at;
  // Comes last, so an extra field replaces a built one of the same name.
  for (const auto& [key, value] : node.extra.items()) j[key] = value;
  return j;
}

// The version is compared by address to find the current one, so pass a reference into
// node.versions; a copy would never be current.
json Model::version_json(const Node& node, const Version& version) {
  return {{"version_id", version.id},
          {"number", version.number},
          {"size", version.blob->size},
          {"created_at", version.created_at},
          {"author", version.author},
          {"author_name", display_name(version.author)},
          {"title", nullptr},
          {"sha256", version.blob->sha256},
          {"is_current", &version == node.current()}};
}

json Model::storage_json(const User& user, const Storage& st) {
  json j = {{"id", st.id},
            {"kind", st.kind},
            {"title", st.title},
            {"root_id", st.root_id},
            {"can", rights(user, node(st.root_id))}};
  // The shared view stores nothing, so it has no quota. A null limit means unlimited.
  if (st.kind != "shared_with_me") {
    j["quota"] = {{"used", storage_used(st.id)},
                  {"limit", st.quota_limit ? json(*st.quota_limit) : json(nullptr)}};
  }
  j["can"] = rights(user, nodes.at(st.root_id));
  return j;
}

// A missing limit gives the default page size. Zero, a sign, trailing letters and a number too big
// for the type are refused with 400, while a value above the cap is lowered to it: "500" with a
// cap of 200 gives 200.
std::size_t Model::limit_param(const std::optional<std::string>& text, std::size_t cap) {
  if (!text) return page_size;
  std::size_t value = 0;
  const auto* end = text->data() + text->size();
  const auto [ptr, ec] = std::from_chars(text->data(), end, value);
  if (ec != std::errc() || ptr != end || value == 0) {
    fail(400, "invalid_limit", "Недопустимое значение limit");
  }
  return std::min(value, cap);
}

// The cursor is "o" and an offset. With 45 items and a size of 20, the pages end with "o20", "o40"
// and null, the last one holding 5 items. item is called only for the indexes on the page, so
// costly JSON is not built for the rest. An offset past the end gives an empty page.
json Model::page(std::size_t total, const std::function<json(std::size_t)>& item,
                 const std::optional<std::string>& cursor, std::optional<std::size_t> limit) {
  std::size_t offset = 0;
  if (cursor && !cursor->empty()) {
    const std::string raw = percent_decode(*cursor, false);
    if (raw.rfind("o", 0) != 0) fail(400, "invalid_cursor", "Курсор не разобран");
    const auto [ptr, ec] = std::from_chars(raw.data() + 1, raw.data() + raw.size(), offset);
    if (ec != std::errc() || ptr != raw.data() + raw.size()) {
      fail(400, "invalid_cursor", "Курсор не разобран");
    }
  }
  const std::size_t size = limit.value_or(page_size);
  json list = json::array();
  for (std::size_t i = offset; i < total && i < offset + size; ++i) list.push_back(item(i));
  json answer = {{"items", std::move(list)}};
  answer["next_cursor"] =
      offset + size < total ? json("o" + std::to_string(offset + size)) : json(nullptr);
  return answer;
}

// ---------------------------------------------------------------- change feed

void Model::record(std::string op, const Node& node, std::string old_parent) {
  // The entry is in the feed before on_change runs, so a woken reader finds it. Callers therefore
  // change the model first and record afterwards.
  changes.push_back(Change{
      ++seq_, std::move(op), node.id, node.storage_id, std::move(old_parent), now_text(), {}});
  if (on_change) on_change();
}

// An entry for one user alone. The user id makes change_visible skip the storage and share rules,
// so the storage is left empty.
void Model::record_for(std::string op, std::string_view user_id, std::string node_id) {
  changes.push_back(
      Change{++seq_, std::move(op), std::move(node_id), {}, {}, now_text(), std::string(user_id)});
  if (on_change) on_change();
}

// Members of the storage are tested before the node is looked up, so they still see entries of a
// purged node. Those who had it only by share do not, as there is no node left to find a share
// for.
bool Model::change_visible(const User& user, const Change& change) {
  if (!change.user_id.empty()) return change.user_id == user.id;
  const auto st = storages.find(change.storage_id);
  if (st != storages.end() && storage_visible(user, st->second)) return true;
  const Node* n = find(change.node_id);
  return n && !share_role(user, *n).empty();
}

// The epoch travels with the position: epoch 1 and entry 42 give "feed:1:42" before the encoding.
// Changing feed_epoch makes all earlier cursors stale.
std::string Model::cursor_text(std::uint64_t seq) const {
  return base64url("feed:" + std::to_string(feed_epoch) + ":" + std::to_string(seq));
}

std::optional<std::uint64_t> Model::cursor_seq(std::string_view cursor) const {
  const auto raw = base64url_decode(cursor);
  if (!raw) fail(400, "invalid_cursor", "Курсор не разобран");
  const auto parts = split(*raw, ':');
  std::uint64_t epoch = 0, seq = 0;
  if (parts.size() != 3 || parts[0] != "feed" ||
      std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), epoch).ec !=
          std::errc() ||
      std::from_chars(parts[2].data(), parts[2].data() + parts[2].size(), seq).ec != std::errc()) {
    fail(400, "invalid_cursor", "Курсор не разобран");
  }
  // A well-formed cursor from another epoch, or one ahead of the feed, gives no value instead of a
  // 400, so the caller can tell a stale client from a broken request.
  if (epoch != feed_epoch || seq > seq_) return std::nullopt;
  return seq;
}

// A node's own history, apart from the change feed: it does not signal on_change.
void Model::log_event(const Node& node, std::string kind, const std::string& actor, json details) {
  node_events.push_back(
      NodeEvent{next_id("ev"), node.id, std::move(kind), actor, now_text(), std::move(details)});
}

// Fills in only what the caller left out, so a prepared id, time or read state is kept.
void Model::notify(std::string_view user_id, json notification) {
  if (!notification.contains("id")) notification["id"] = next_id("nt");
  if (!notification.contains("at")) notification["at"] = now_text();
  if (!notification.contains("read")) notification["read"] = false;
  if (!notification.contains("action_required")) notification["action_required"] = false;
  notifications[std::string(user_id)].push_back(std::move(notification));
}

json Model::notification_json(const User& user, const json& notification) {
  json j = notification;
  // The stored id is replaced by the full node below, or by nothing if the node is gone, trashed
  // or hidden from the user.
  j.erase("node_id");
  // The node as it is now, and only while the user can see it.
  if (const auto it = notification.find("node_id"); it != notification.end() && it->is_string()) {
    const Node* n = find(it->get<std::string>());
    if (n && !n->trashed && visible(user, *n)) j["node"] = node_json(user, *n);
  }
  return j;
}

// ---------------------------------------------------------------- social

Comment& Model::add_comment(const Node& node, std::string author, std::string text) {
  Comment cm{next_id("cm"), node.id, std::move(author), std::move(text),
             now_text(),    {},      ++comment_seq};
  const std::string id = cm.id;
  return comments.emplace(id, std::move(cm)).first->second;
}

json Model::comment_json(const User& user, const Comment& cm) {
  // The author must be an existing account: user() throws for an unknown id, unlike display_name.
  const User& author = this->user(cm.author);
  return {{"id", cm.id},
          {"node_id", cm.node_id},
          {"text", cm.text},
          {"author", {{"id", author.id}, {"name", author.display_name}, {"email", author.email}}},
          {"mine", cm.author == user.id},
          {"created_at", cm.created_at},
          {"edited_at", cm.edited_at.empty() ? json(nullptr) : json(cm.edited_at)}};
}

// Keeps one entry per user. The counts add up, 3 and 2 giving 5, and the entry moves to the end
// with the new time, so the list runs by latest call.
void Model::add_views(Node& node, const std::string& user_id, std::uint64_t count, std::string at) {
  View v{user_id, count, std::move(at)};
  const auto it = std::find_if(node.views.begin(), node.views.end(),
                               [&](const View& w) { return w.user_id == user_id; });
  if (it != node.views.end()) {
    v.count += it->count;
    node.views.erase(it);
  }
  node.views.push_back(std::move(v));
}

json Model::subscription_json(const User& user, const Node& node) {
  const auto it = subscriptions.find({user.id, node.id});
  const auto marked = [&](const json& offered, const char* key) {
    json list = json::array();
    // Goes over what is offered, not what was chosen, so each option appears with its state, and
    // without a subscription all are off. The record is a copy, so the shared list of offers stays
    // as it was.
    for (json record : offered) {
      const json chosen = it == subscriptions.end() ? json::array() : it->second[key];
      record["on"] = std::count(chosen.begin(), chosen.end(), record["id"]) > 0;
      list.push_back(std::move(record));
    }
    return list;
  };
  return {{"events", marked(subscription_events, "events")},
          {"channels", marked(subscription_channels, "channels")}};
}

// ---------------------------------------------------------------- ranges

void add_range(ByteRanges& ranges, std::uint64_t start, std::uint64_t end) {
  // An end is the first byte after the range, so ranges that only touch are joined as well. Adding
  // 10 to 20 to the ranges 0 to 10 and 20 to 30 leaves the single range 0 to 30.
  ranges.emplace_back(start, end);
  std::sort(ranges.begin(), ranges.end());
  ByteRanges merged;
  for (const auto& r : ranges) {
    if (!merged.empty() && r.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, r.second);
    } else {
      merged.push_back(r);
    }
  }
  ranges = std::move(merged);
}

// Looks for one range that holds the whole span. That is enough only because add_range joins
// neighbours: a span across two stored ranges has a gap in it.
bool covers(const ByteRanges& ranges, std::uint64_t start, std::uint64_t end) {
  return std::any_of(ranges.begin(), ranges.end(),
                     [&](const auto& r) { return r.first <= start && end <= r.second; });
}

json ranges_json(const ByteRanges& ranges) {
  json list = json::array();
  for (const auto& [start, end] : ranges) list.push_back({{"start", start}, {"end", end}});
  return list;
}

}  // namespace sk::fake

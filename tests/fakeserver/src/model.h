#pragma once

// The server's in-memory state and the operations the routes share. Not
// thread-safe: the backend holds its one lock around every use.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "content_store.h"
#include "skfake/fake_server.h"
#include "text.h"

namespace sk::fake {

using json = nlohmann::json;
using ByteRanges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// A refusal with the error body {"error": {"code", "message", ...extra}}.
// Routes raise it; the router turns it into the answer, so it never leaves a
// request's own call.
struct ApiError {
  int status;
  std::string code;
  std::string message;
  json extra = json::object();
};

[[noreturn]] void fail(int status, std::string code, std::string message,
                       json extra = json::object());

struct User {
  std::string id, login, password, display_name, email, tenant;
  std::string second_factor, second_factor_channel;
  bool disabled = false;
  std::optional<std::string> cache_key;
  std::string personal_storage, shared_storage;
  std::string department = "/Компания";  // a path of Model::departments
  std::set<std::string> favorites;
  std::string photo_png;  // empty: the stand-in picture
};

struct Session {
  std::string id, user_id, device_id;
  std::string access_token, refresh_token;
  Clock::time_point access_expires, refresh_expires;
  bool revoked = false;
};

struct PairCode {
  std::string user_id;
  Clock::time_point expires;
  bool used = false;
};

struct DeviceGrant {
  std::string device_code, user_code, device_name, user_id;
  Clock::time_point expires, last_poll;
  std::chrono::seconds interval;
  bool denied = false, used = false;
};

struct AuthCode {
  std::string user_id, challenge, redirect_uri;
  Clock::time_point expires;
  bool used = false;
};

struct MfaChallenge {
  std::string user_id, device_name;
  Clock::time_point expires;
};

struct Device {
  std::string id, user_id, status = "active", registered_at, last_seen_at;
  json registration = json::object();
  json wipe_report;
};

struct Storage {
  std::string id, kind, title, root_id, owner;
  std::set<std::string> members;  // user ids that see the storage
  std::optional<std::uint64_t> quota_limit;
};

struct Version {
  std::string id;
  std::uint64_t number = 0;
  BlobPtr blob;
  std::string created_at, author;
};

// Someone's views of a node: how many and the last one.
struct View {
  std::string user_id;
  std::uint64_t count = 0;
  std::string at;
};

struct Node {
  std::string id, type, name, parent_id, storage_id, etag;
  std::string created_at, modified_at, created_by, modified_by, owner, locked_by;
  std::vector<Version> versions;      // files: the last one is current
  std::vector<std::string> children;  // folders: every child, trashed ones included
  std::string shortcut_target;
  bool trashed = false, trash_top = false;
  std::string trashed_at, trashed_by;
  std::vector<std::string> tag_ids;
  std::vector<View> views;  // one per viewer, the latest viewer last
  BlobPtr transformed;
  std::string transformed_label;
  json rights_override = json::object();
  json labels = json::array();  // the label records the node carries
  json extra = json::object();  // further keys of the node's record, as sent

  bool folder() const { return type == "folder"; }
  const Version* current() const { return versions.empty() ? nullptr : &versions.back(); }
};

struct Change {
  std::uint64_t seq = 0;
  std::string op, node_id, storage_id, old_parent_id, at;
  std::string user_id;  // set when the change concerns one user only
};

struct Upload {
  std::string id, user_id, client_key, parent_id, name, node_id, on_conflict, if_match;
  std::string modified_at, expires_at;
  std::uint64_t size = 0;
  std::uint64_t block_size = 0;  // as announced; a client takes 0 for 1
  std::uint32_t parallel = 1;
  std::filesystem::path part;
  ByteRanges received;  // sorted and merged
  unsigned storing_left = 0;
  bool hashing = false;
  std::string result_node;  // set once completed
};

struct Tag {
  std::string id, name, color;
};

struct Comment {
  std::string id, node_id, author, text, created_at, edited_at;
  std::uint64_t seq = 0;  // the order they were written in
};

struct NodeEvent {
  std::string id, node_id, kind, actor, at;
  json details;
};

// recipient_kind: "user", "group" (a directory group), "ldap" (an LDAP group), "counterparty"
// (the whole organisation) or "representative" (one person of a counterparty).
struct Share {
  std::string id, node_id, recipient_kind, recipient_id, role, created_at, created_by;
  std::string synced_at;            // LDAP shares: when the group was last read
  std::vector<std::string> synced;  // LDAP shares: the members with access since then
};

struct Group {
  std::string id, name;
  std::vector<std::string> members;          // user ids
  bool ldap = false;                         // an LDAP group, else a directory group
  std::vector<std::string> without_account;  // LDAP members who never signed in, by name
};

struct Representative {
  std::string id, name, email;
};

struct Counterparty {
  std::string id, group_id, name, inn;
  std::vector<Representative> representatives;
};

struct ExternalItem {
  bool folder = false;
  BlobPtr blob;
  std::string modified_at;
};

struct External {
  std::string id, title, kind;
  std::map<std::string, ExternalItem> items;  // by path ("/a/b")
  bool read_only = false;                     // changes answer 403
};

struct LoginRequest {
  std::string id, user_id, code, created_at, expires_at, ip, user_agent, state = "pending";
};

class Model {
 public:
  explicit Model(std::filesystem::path dir);
  ~Model();

  // Settings the tests turn.
  std::string base_url;  // "https://127.0.0.1:PORT"
  std::chrono::seconds access_ttl{3600}, refresh_ttl{30 * 24 * 3600};
  std::chrono::seconds device_interval{5}, device_expires{600};
  std::size_t page_size = 100;
  std::size_t directory_page_size = 0;  // caps pages of department members; 0: no cap
  std::uint64_t block_size = 4u << 20;  // announced as it is, 0 included
  std::uint32_t parallel = 4;
  unsigned storing_polls = 0;
  DownloadRedirect redirect = DownloadRedirect::none;
  std::chrono::seconds long_poll_cap{60};
  bool login_requests_supported = true;
  json server_info_patches = json::array();  // applied in order, so a null removes a key
  json policy = json::object();
  json link_policy = default_link_policy(), share_policy = default_share_policy();
  static json default_link_policy();
  static json default_share_policy();
  json tag_palette = default_tag_palette();
  static json default_tag_palette();
  // What a subscription can hold: records with "id" and "name" (events) or "label" (channels).
  json subscription_events = default_subscription_events();
  json subscription_channels = default_subscription_channels();
  static json default_subscription_events();
  static json default_subscription_channels();
  bool reshare_notifies_owner = true;  // what a reshare request answers as "owner_notified"
  std::string browser_user;
  std::string icon_png;  // the organisation's icon; empty: the stand-in picture

  ContentStore store;

  std::map<std::string, std::pair<std::string, std::string>> tenants;  // id -> host, title
  std::map<std::string, User> users;
  std::map<std::string, Session> sessions;
  std::map<std::string, std::string> access_index, refresh_index, spent_refresh;
  std::map<std::string, PairCode> pair_codes;
  std::map<std::string, DeviceGrant> device_grants;  // by device code
  std::map<std::string, AuthCode> auth_codes;
  std::map<std::string, MfaChallenge> challenges;
  std::map<std::string, Device> devices;
  std::map<std::string, Storage> storages;
  std::map<std::string, Node> nodes;
  std::map<std::string, Upload> uploads;
  std::vector<Change> changes;
  std::uint64_t feed_epoch = 1;
  std::map<std::string, Tag> tags;
  std::map<std::string, Comment> comments;
  std::vector<NodeEvent> node_events;
  // (user, node) -> {"events": ids, "channels": ids}, as last set
  std::map<std::pair<std::string, std::string>, json> subscriptions;
  std::uint64_t comment_seq = 0;
  std::map<std::string, json> links;  // by id
  // A new active public link of the node with a fresh id and address, made by the user; not kept.
  json new_link(const Node& n, std::string_view creator_id);
  std::map<std::string, json> link_approvals;
  std::map<std::string, Share> shares;
  std::map<std::string, json> reshare_requests;
  std::map<std::string, Group> groups;
  std::map<std::string, Counterparty> counterparties;
  std::map<std::string, std::string> departments = {{"/Компания", "Компания"}};  // path -> name
  std::map<std::string, External> externals;
  std::set<std::string> bulk_refused;  // node ids that every bulk request fails as forbidden
  std::map<std::string, std::vector<json>> notifications;  // by user id
  std::map<std::string, LoginRequest> login_requests;
  std::map<std::string, std::pair<std::string, std::string>> blob_tokens;  // node, version
  // The update catalogue: its files in listing order, and a page served in place of the
  // generated index.
  std::vector<std::pair<std::string, BlobPtr>> update_files;
  std::optional<std::string> update_index;
  json telemetry = json::array();
  json diagnostics = json::array();
  std::map<std::string, std::set<std::string>> sent_event_ids;  // by user: telemetry dedup

  std::function<void()> on_change;  // wakes the long polls
  // Counts what may have changed the tree: every request but a read, every change a test makes,
  // every upload finished. A listing kept from before another one is read again.
  std::uint64_t writes = 0;
  std::mutex* guard = nullptr;  // the backend's lock, for work done outside a route

  std::string next_id(std::string_view prefix);

  // Accounts and sessions.
  User& add_user(UserSpec spec);
  User& user(std::string_view id);
  User* user_by_login(std::string_view login);
  User& user_named(std::string_view login);  // std::invalid_argument when unknown
  std::string display_name(std::string_view user_id);
  json user_ref(std::string_view user_id);
  Session& open_session(const User& user);
  json token_answer(const Session& session);
  void drop_session(Session& session);

  // Storages and the tree.
  Storage& add_storage(std::string kind, std::string title, std::string owner,
                       std::set<std::string> members, std::optional<std::uint64_t> quota);
  Storage& storage(std::string_view id);
  Node& node(std::string_view id);  // 404 not_found unless it exists and is not in the trash
  Node* find(std::string_view id);
  Node& make_node(const Node& parent, std::string name, std::string type, const std::string& actor);
  std::optional<std::string> child_named(const Node& parent, std::string_view name,
                                         std::string_view except = {});
  std::string free_name(const Node& parent, std::string_view name);
  // Resolves a name clash by the on_conflict word: the name to use, or the id
  // of the node that takes a new version ("new_version"). Refuses "fail".
  std::pair<std::string, std::string> place_name(const Node& parent, std::string name,
                                                 std::string_view on_conflict);
  void check_name(std::string_view name);
  void add_version(Node& node, BlobPtr blob, const std::string& actor,
                   std::string modified_at = {});
  void bump(Node& node, const std::string& actor);
  void move(Node& node, Node& new_parent, const std::string& actor);
  void trash(Node& node, const std::string& actor);
  void restore(Node& node, const std::string& actor);
  void purge(Node& node);
  Node& copy(const Node& source, Node& parent, std::string name, const std::string& actor);
  bool is_ancestor(const Node& maybe_ancestor, const Node& node);
  std::string path_of(const Node& node);
  std::uint64_t storage_used(std::string_view storage_id);
  std::string mime_of(std::string_view name);

  // Who may do what.
  bool storage_visible(const User& user, const Storage& storage);
  std::string share_role(const User& user, const Node& node);  // "" when not shared
  bool visible(const User& user, const Node& node);
  json rights(const User& user, const Node& node);
  Node& node_for(const User& user, std::string_view id);  // visible, else 404
  void require(const User& user, const Node& node, const char* right);
  std::vector<std::string> recipients(const Node& node);       // user ids with a share on it
  std::vector<std::string> share_members(const Share& share);  // the user ids it gives access
  // The kind of recipient an id names ("u:"/"g:" prefixes allowed) and the id as kept;
  // 404 recipient_not_found when it names nobody.
  std::pair<std::string, std::string> recipient(std::string id);
  // A new share; an LDAP group's members with an account get access at once.
  Share& grant(const Node& node, const std::pair<std::string, std::string>& recipient,
               std::string role, const std::string& actor);
  std::vector<const Node*> listing(const User& user, const Node& folder);  // visible children

  // Answer forms.
  json node_json(const User& user, const Node& node);
  json version_json(const Node& node, const Version& version);
  json storage_json(const User& user, const Storage& storage);
  // One page of a list of `total` items after the cursor: `item(i)` is called for the page's
  // items only, so a page of a long list costs the page, not the list.
  json page(std::size_t total, const std::function<json(std::size_t)>& item,
            const std::optional<std::string>& cursor, std::optional<std::size_t> limit);
  template <class T, class Build>
  json page_of(const std::vector<T>& list, Build build, const std::optional<std::string>& cursor,
               std::optional<std::size_t> limit) {
    return page(
        list.size(), [&](std::size_t i) { return build(list[i]); }, cursor, limit);
  }
  std::size_t limit_param(const std::optional<std::string>& text, std::size_t cap);

  // The change feed.
  void record(std::string op, const Node& node, std::string old_parent = {});
  void record_for(std::string op, std::string_view user_id, std::string node_id = {});
  bool change_visible(const User& user, const Change& change);
  std::uint64_t feed_seq() const { return changes.empty() ? 0 : changes.back().seq; }
  std::string cursor_text(std::uint64_t seq) const;
  // The sequence a cursor stands for; none when it belongs to another epoch.
  std::optional<std::uint64_t> cursor_seq(std::string_view cursor) const;

  void log_event(const Node& node, std::string kind, const std::string& actor,
                 json details = json::object());
  // Kept with "id", and "at", "read" and "action_required" unless given; a "node_id" names the
  // node that notification_json answers as "node".
  void notify(std::string_view user_id, json notification);
  json notification_json(const User& user, const json& notification);

  // Social records.
  Comment& add_comment(const Node& node, std::string author, std::string text);
  json comment_json(const User& user, const Comment& comment);
  void add_views(Node& node, const std::string& user_id, std::uint64_t count, std::string at);
  json subscription_json(const User& user, const Node& node);

 private:
  std::vector<const Node*> children_of(const User& user, const Node& folder);  // unordered

  std::uint64_t counter_ = 0;
  std::uint64_t seq_ = 0;
  // The last folder listed, for the next page of it: sorting a large folder for every page made
  // a client that pages through 10,000 entries wait seconds.
  struct KeptListing {
    std::uint64_t writes = 0;
    std::string user_id, folder_id;
    std::vector<const Node*> list;
  };
  std::optional<KeptListing> kept_listing_;
};

// Collects the bytes [start, end) into a sorted list of disjoint ranges.
void add_range(ByteRanges& ranges, std::uint64_t start, std::uint64_t end);
bool covers(const ByteRanges& ranges, std::uint64_t start, std::uint64_t end);
json ranges_json(const ByteRanges& ranges);

}  // namespace sk::fake

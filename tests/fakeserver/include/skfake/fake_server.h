#pragma once

// The fake company server: the client API under /api/client/v1/ over HTTPS (or
// plain HTTP on 127.0.0.1), with in-memory state that tests set up and inspect,
// per-route fault scripts and a log of every request. Asio and Beast stay
// behind the pimpl so that tests including this header compile quickly.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sk::fake {

struct Options {
  bool tls = true;            // false: plain HTTP on 127.0.0.1
  std::uint16_t port = 0;     // 0: an ephemeral port
  std::filesystem::path dir;  // CA, content and uploads; empty: a temp dir removed at stop
  unsigned threads = 0;       // network threads; 0: a small default
  bool seed_demo = false;     // start with the demo data set (demo_credentials())
};

// One scripted answer for a route. The steps of a route are used up in order;
// when none is left the route answers normally again.
struct Step {
  int status = 0;  // 0: the route answers normally (after any delay or fault)
  std::string code, message;
  std::optional<std::uint64_t> retry_after_s;
  std::string action;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> received;
  std::optional<std::string> raw_body;  // sent as is instead of an error body
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};
  bool drop = false;   // close the connection without an answer
  bool stall = false;  // never answer (until the client leaves or stop)
  bool gated = false;  // answer once release_gated() is called (or at stop), not before
  std::optional<std::uint64_t> cut_after;  // close after this many bytes of the body
  bool hold_after_cut = false;  // with cut_after: stay open and silent instead (until stop)
  bool chunked = false;         // the body in chunks; its length announced only by a with_header
  std::optional<std::uint64_t> endless;  // 200 with a body that never ends (see endless_body)
  bool wrong_checksum = false;           // blocks: refused as a mismatch; content: wrong digests

  static Step error(int status, std::string code, std::string message = {});
  static Step raw(int status, std::string body, std::string content_type = "text/html");
  static Step pass();
  static Step delayed(std::chrono::milliseconds delay);
  static Step dropped();
  static Step stalled();
  // Held until the test lets it go: something can happen on the client's side while the request
  // waits, at a point the test knows.
  static Step gated_answer();
  static Step cut(std::uint64_t body_bytes);
  // The answer's head and this many bytes of its body, then silence on an open connection.
  static Step stalled_after(std::uint64_t body_bytes);
  static Step bad_checksum();
  // A 200 whose body has no length and no end: filler in chunks, the connection open. After
  // `silent_after` bytes the server falls silent and holds it until stop, so that a client which
  // reads without a limit stops growing at a size the test chose.
  static Step endless_body(std::uint64_t silent_after);

  Step& retry_after(std::uint64_t seconds);
  Step& with_action(std::string word);
  Step& with_received(std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges);
  Step& with_header(std::string name, std::string value);
  Step& after(std::chrono::milliseconds wait);
  Step& in_chunks();
};

struct LoggedRequest {
  std::string method;
  std::string target;  // raw request target
  std::string path;    // raw path, before percent-decoding
  std::string query;   // raw query, without '?'
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // the first 64 KiB of the body
  std::uint64_t body_size = 0;
  std::string route;  // matched route such as "GET nodes/*"; empty when none
  int status = 0;     // 0 while unanswered or when no answer was sent

  std::optional<std::string> header(std::string_view name) const;  // first, case-insensitive
};

struct UserSpec {
  std::string login;
  std::string password;
  std::string display_name;
  std::string email;
  std::string tenant;
  std::string second_factor;                   // code that the "mfa" grant must send; empty: none
  std::string second_factor_channel = "totp";  // "totp", "sms" or "email"
};

struct StorageSpec {
  std::string kind = "team";  // "personal", "team", "external", ...
  std::string title;
  std::vector<std::string> members;  // logins
  std::optional<std::uint64_t> quota_limit;
};

struct Tokens {
  std::string access_token;
  std::string refresh_token;
  std::string session_id;
};

struct DemoCredentials {
  std::string login, password, second_factor_login, second_factor_password, second_factor_code;
};

enum class DownloadRedirect { none, same_origin, other_origin };

// One item below a folder as the server holds it (trashed items are left out).
struct TreeItem {
  std::string path;  // relative to the folder, components joined with "/"
  std::string id;
  bool folder = false;
  std::string etag;
  std::string modified_at;  // as answered
  // Files only, of the current version.
  std::string version_id;
  std::uint64_t size = 0;
  std::string sha256;  // lower-case hex
  std::string content;

  friend bool operator==(const TreeItem&, const TreeItem&) = default;
};

class FakeServer {
 public:
  // Generates the CA and the server certificate, binds 127.0.0.1 and serves.
  // Throws std::runtime_error when it cannot.
  static std::unique_ptr<FakeServer> start(Options options = {});
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  std::string url() const;      // "https://127.0.0.1:PORT"
  std::string api_url() const;  // url() + "/api/client/v1/"
  std::uint16_t port() const;
  std::filesystem::path ca_path() const;  // PEM of the test CA
  std::filesystem::path dir() const;
  void stop();  // answers nothing more, ends every connection; idempotent

  // Accounts and sign-in. Setters throw std::invalid_argument on unknown ids.
  std::string add_tenant(std::string host, std::string title);
  std::string add_user(UserSpec spec);  // also makes the personal storage; returns the user id
  std::string user_id(std::string_view login) const;
  void set_password(std::string_view login, std::string password);
  void disable_user(std::string_view login, bool disabled = true);
  void set_cache_key(std::string_view login, std::optional<std::string> key);
  void set_token_lifetimes(std::chrono::seconds access, std::chrono::seconds refresh);
  Tokens issue_tokens(std::string_view login);  // a signed-in session without a grant
  void expire_access_tokens();                  // every access token now answers token_expired
  void revoke_sessions(std::string_view login);
  std::string issue_pair_code(std::string_view login,
                              std::chrono::seconds ttl = std::chrono::minutes(10));
  std::string pair_link(std::string_view code) const;  // https://host:port/client-pair?code=…
  void set_device_code_timing(std::chrono::seconds interval, std::chrono::seconds expires_in);
  void approve_device_code(std::string_view user_code, std::string_view login);
  void deny_device_code(std::string_view user_code);
  void set_browser_user(std::string_view login);  // who "signs in" at auth/authorize
  std::string add_login_request(std::string_view login, std::string code, std::string ip = {},
                                std::string user_agent = {});
  std::string login_request_state(std::string_view id) const;  // pending, approved, denied
  void set_login_requests_supported(bool supported);

  // Devices, server information, policy.
  nlohmann::json devices() const;
  void set_device_status(std::string_view device_id, std::string status);
  void set_server_info(const nlohmann::json& patch);  // merged; a null value removes a key
  void set_policy(const nlohmann::json& policy);      // also a policy_changed change
  // The PNG served as the organisation's icon and as a user's photo (a 1x1 stand-in until set).
  void set_icon(std::string png);
  void set_photo(std::string_view login, std::string png);
  void order_wipe(std::string_view login);  // a wipe change for the user
  nlohmann::json telemetry() const;         // every event accepted so far
  nlohmann::json diagnostics() const;       // every diagnostics report received

  // Storages and the node tree.
  std::string add_storage(StorageSpec spec);
  std::string personal_storage(std::string_view login) const;
  std::string root_of(std::string_view storage_id) const;
  std::string make_folder(std::string_view parent_id, std::string name);
  std::string put_file(std::string_view parent_id, std::string name, std::string_view content);
  // Takes over a file on disk (moved into the store, read once for its digests, never held in
  // memory): contents too large to pass as text. Throws std::runtime_error when it cannot.
  std::string put_file_from(std::string_view parent_id, std::string name,
                            const std::filesystem::path& file);
  void put_version(std::string_view node_id, std::string_view content);
  void rename_node(std::string_view node_id, std::string name);
  void move_node(std::string_view node_id, std::string_view new_parent_id);
  void trash_node(std::string_view node_id);
  // Everything below the folder, parents before their children, siblings in listing order.
  std::vector<TreeItem> tree(std::string_view folder_id) const;
  std::string node_at(std::string_view storage_id, std::string_view path) const;  // "" if none
  nlohmann::json node(std::string_view node_id, std::string_view login) const;    // as answered
  std::string content(std::string_view node_id) const;                            // current version
  void set_transformed(std::string_view node_id, std::string content, std::string label);
  void set_node_rights(std::string_view node_id, const nlohmann::json& can);     // overrides
  void set_node_labels(std::string_view node_id, const nlohmann::json& labels);  // a list
  // Keys the node's record carries besides its own, as any server may send them.
  void set_node_extra(std::string_view node_id, const nlohmann::json& keys);
  // From now on these ids fail in every bulk request, each as forbidden (403), while the others
  // go on; an empty list ends it.
  void refuse_in_bulk(std::vector<std::string> node_ids);
  void add_share(std::string_view node_id, std::string_view login, std::string role);
  // A share with any recipient the server knows by id: a user, a directory or LDAP group, a
  // counterparty or one of its representatives. Returns the share's id.
  std::string share_with(std::string_view node_id, std::string_view recipient_id, std::string role);
  // An LDAP group: its members with an account, and the names of those who never signed in.
  std::string add_group(std::string name, std::vector<std::string> logins,
                        std::vector<std::string> without_account = {});
  // One of the LDAP group's people signs in: a member now, with access after the next sync.
  void join_group(std::string_view group_id, std::string_view login);
  // A group of the directory (an id "sg:…" marks a system group); returns its id.
  std::string add_directory_group(std::string name, std::vector<std::string> logins,
                                  std::string id = {});
  // A counterparty and its representatives (names; each gets an id and an address); returns
  // its id. Its "group_id" names it for the list of representatives.
  std::string add_counterparty(std::string name, std::vector<std::string> representatives,
                               std::string inn = {});
  // Departments by path ("/Компания/Продажи"); every user starts in "/Компания".
  void add_department(std::string path, std::string name);
  void set_department(std::string_view login, std::string path);
  // A link made as the node's owner would make it, without the policy's checks: "expires_at"
  // may lie in the past, "opens", "downloads" and "status" are taken as given. Returns its id.
  std::string add_link(std::string_view node_id, const nlohmann::json& fields);
  void approve_link(std::string_view link_id);  // a pending link becomes active, with its address
  // An entry of the node's history ("task.created", …) by the user, now.
  void add_node_event(std::string_view node_id, std::string kind, std::string_view login,
                      const nlohmann::json& details);
  std::string add_external(std::string title, std::string kind = "smb");
  void put_external_file(std::string_view conn, std::string path, std::string_view content);
  // Takes over a file on disk, as put_file_from does.
  void put_external_file_from(std::string_view conn, std::string path,
                              const std::filesystem::path& file);
  void set_external_read_only(std::string_view conn, bool read_only = true);
  // The content of a file of the connection; none when there is no file at the path ("/a/b").
  std::optional<std::string> external_file(std::string_view conn, std::string_view path) const;
  // Kept as given ("kind", "title", "text", …) with "id", "at", "read" and "action_required"
  // filled in when left out; a "node_id" is answered as "node", the record of that node for the
  // user, while it exists and the user sees it.
  void add_notification(std::string_view login, const nlohmann::json& notification);
  // A shortcut to the node in the folder; returns its id.
  std::string make_shortcut(std::string_view parent_id, std::string_view target_id,
                            std::string name);
  // A comment by the user, written now; with `edited_at` it answers as edited then. Comments
  // come in pages of set_page_size. Returns its id.
  std::string add_comment(std::string_view node_id, std::string_view login, std::string text,
                          std::optional<std::string> edited_at = {});
  std::string add_tag(std::string name, std::string color);  // returns its id
  void set_node_tags(std::string_view node_id, std::vector<std::string> tag_ids);
  void set_tag_palette(std::vector<std::string> colors);  // answered with the tags
  // `count` more views of the node by the user, the last of them at `at` (now when empty).
  void add_views(std::string_view node_id, std::string_view login, std::uint64_t count,
                 std::string at = {});
  // What every subscription offers: event records with "id" and "name", channel records with
  // "id" and optionally "label".
  void set_subscription_options(const nlohmann::json& events, const nlohmann::json& channels);
  // The user's subscription to the node: the ids of the events and channels that are on.
  void set_subscription(std::string_view node_id, std::string_view login,
                        std::vector<std::string> events, std::vector<std::string> channels);
  // What reshare requests answer as "owner_notified" from now on (true at start).
  void set_reshare_owner_notified(bool notified);
  // The policies are the defaults with the patch merged in: a null removes a key, a list replaces.
  void set_link_policy(const nlohmann::json& patch);
  void set_share_policy(const nlohmann::json& patch);

  // The update catalogue: a web folder at update_url() ("/updates/", no sign-in) whose index page
  // links every file put here, in the order first put, and a link to the parent folder.
  std::string update_url() const;
  void put_update_file(std::string name, std::string_view content);  // replaces one of that name
  // Takes over a file on disk (moved, never held in memory): packages too large to pass as text.
  void put_update_file_from(std::string name, const std::filesystem::path& file);
  void set_update_index(std::optional<std::string> html);  // none: the generated page

  // Behaviour knobs.
  void set_page_size(std::size_t items);
  void set_directory_page_size(std::size_t items);  // members of a department; 0: no cap
  // Announced to new uploads as given, 0 included; a block size of 0 takes one-byte blocks.
  void set_upload_params(std::uint64_t block_size, std::uint32_t parallel);
  void set_storing_polls(unsigned polls);  // completions answered 503 before the node
  void set_download_redirect(DownloadRedirect mode);
  void set_long_poll_cap(std::chrono::seconds cap);  // longest wait a change request holds
  void reset_change_feed();                          // every cursor given out so far answers reset

  // Fault scripts: route is "METHOD pattern" with the path under the API root
  // ("PUT uploads/*/blocks/*"; '*' is one segment) or an absolute path ("GET /blobs/*").
  void script(std::string_view route, std::vector<Step> steps);
  void clear_scripts();
  // From now on counts every request that reaches the router; the nth of them (1 the first) gets
  // `step` in place of any route script. n = 0 counts without failing anything. With `repeats`,
  // the request right after it gets the step too when it has the same method and target: an HTTP
  // library sends a request once more on a fresh connection when a reused one closes unanswered.
  void fail_nth(std::uint64_t n, Step step, bool repeats = false);
  std::uint64_t counted() const;  // requests counted since the last fail_nth

  // Request log.
  std::vector<LoggedRequest> requests() const;
  std::vector<LoggedRequest> requests(std::string_view route) const;  // matched route only
  void clear_requests();
  // Called with each request as it is logged, before its route runs, on the thread serving it
  // and outside the server's lock: a test acts at the moment a request arrives. Empty: none.
  // Returns once no call of the previous watcher is left; a watcher must not set one itself.
  void on_request(std::function<void(const LoggedRequest&)> watcher);
  std::size_t waiting_requests() const;  // long polls, stalls and gated answers held right now
  std::size_t gated_requests() const;    // the gated answers among them
  std::uint64_t connections_accepted() const;  // since the start
  // Every gated answer held now goes on; later ones wait for the next call.
  void release_gated();

  DemoCredentials demo_credentials() const;

  struct Impl;

 private:
  explicit FakeServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace sk::fake

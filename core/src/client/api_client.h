#pragma once

// The core's handle on one server: request URLs under the client API root, request execution with
// the bearer token and its refresh, the token record of one storage and the sign-in grants. One
// client serves every task that talks to that server; every operation may run concurrently. A
// caller keeps the client alive (its shared handle) until its call has finished.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/async.h"
#include "base/error.h"
#include "base/platform.h"
#include "base/time.h"
#include "client/ratelimit.h"
#include "client/url.h"
#include "models/tokens.h"
#include "platform/secrets.h"
#include "transport/transport.h"

// The records the client's operations answer with, only named here; callers include their headers.
namespace sk::models {
using Body = nlohmann::json;  // as in models/request_body.h
template <class T>
struct Page;
struct Node;
struct SentNode;
struct ChangesPage;
struct Device;
struct Diagnostics;
struct LoginStep;
using LoginOutcome = std::variant<TokenSet, LoginStep>;  // as in models/login.h
struct ServerInfo;
struct Policy;
struct Me;
struct Storage;
struct Version;
struct TokenRequest;
struct LoginRequest;
struct OfficeSession;
struct TelemetryEvent;
struct EventsAccepted;
}  // namespace sk::models

namespace sk::files {
class Fd;
}

namespace sk::client {

// Headers of the client API.
inline constexpr std::string_view kDeviceHeader = "x-sk-device";
inline constexpr std::string_view kSha256Header = "x-sk-sha256";
inline constexpr std::string_view kCrc32Header = "x-sk-crc32";
inline constexpr std::string_view kTransformedHeader = "x-sk-transformed";

// One segment of a request path. A plain text is a word of the endpoint itself; `id` marks text
// that comes from elsewhere (a node id, a server path), which must never turn into "." or "..".
struct Segment {
  Segment(const char* word) : text(word) {}
  Segment(std::string_view text, bool is_id) : text(text), is_id(is_id) {}

  std::string_view text;
  bool is_id = false;
};

inline Segment id(std::string_view text) {
  return Segment(text, true);
}

// One request, described once (client/api_request.h).
struct ApiRequest;

// What a listing reads of each node: all of it, or what a sync cycle compares (id, type, name,
// parent, etag, size, times, version, SHA-256, rights, shortcut), the rest skipped unread. A pair's
// walk lists every folder again on every cycle.
enum class NodeFields { all, sync };

// A picture that the server sent anew, with the entity tag to send back next time.
struct FetchedImage {
  std::string bytes;
  std::optional<std::string> etag;
};
// The server's 304: the picture kept from last time is current.
struct NotModified {};
using ImageDownload = std::variant<NotModified, FetchedImage>;

// A byte range of a content request; the end is inclusive, as HTTP has it.
struct ByteSpan {
  std::uint64_t start = 0;
  std::optional<std::uint64_t> end;  // none: to the end of the file
};

// What a content request asks for.
struct DownloadOptions {
  std::optional<ByteSpan> range;
  std::optional<std::string> version_id;  // none: the current version
  std::optional<std::string> if_none_match;
  // Sent with the range: the entity tag the range continues; a server whose file changed since
  // answers with the whole file instead.
  std::optional<std::string> if_range;
};

// A content answer's body as byte chunks, in order; an empty chunk marks the end.
class ByteStream {
 public:
  explicit ByteStream(std::unique_ptr<transport::BodyReader> body) : body_(std::move(body)) {}
  // The next chunk, or the read failure (a network error).
  Task<Result<std::string>> next();

 private:
  std::unique_ptr<transport::BodyReader> body_;  // none once the end was seen, or for a 304
};

// The answer to a content request. Header texts are kept only when every byte is visible ASCII or
// a tab; any other value counts as no header.
struct ContentResponse {
  std::uint16_t status = 0;
  std::optional<std::uint64_t> content_length;  // from Content-Length
  std::optional<std::string> etag;
  std::optional<std::string> sha256;       // x-sk-sha256
  std::optional<std::string> crc32;        // x-sk-crc32
  std::optional<std::string> transformed;  // x-sk-transformed (empty text when not visible)
  std::optional<std::string> content_range;
  bool accept_ranges = false;                   // Accept-Ranges is exactly "bytes"
  std::unique_ptr<transport::BodyReader> body;  // none for a 304

  // Both consume the answer; a 304 gives nothing. read_all holds at most `limit` bytes: past it
  // the read fails (transport::answer_too_long) and nothing of the body is kept.
  ByteStream bytes_stream() &&;
  Task<Result<std::string>> read_all(std::size_t limit) &&;
};

// The current UTC time; tests give their own clock.
using UtcClock = std::function<Timestamp()>;

// Time left before the record's access token expires: negative once expired, saturated at the
// ends of the range.
std::chrono::nanoseconds remaining_life(const models::StoredTokens& tokens, Timestamp now);
// A request refreshes first when under 30 seconds of life are left.
bool needs_refresh(std::chrono::nanoseconds remaining);

class ApiClient {
 public:
  // `server` is what the user typed: a host, or a whole address. `account` names the token record
  // in the secret store ("tokens:" + storage key, or a word such as "probe").
  static Result<std::shared_ptr<ApiClient>> create(
      std::string_view server, platform::Platform platform,
      std::shared_ptr<secrets::SecretStore> secrets, std::string account,
      transport::TransportConfig config, transport::Executors executors, UtcClock clock = {});

  ApiClient(const ApiClient&) = delete;
  ApiClient& operator=(const ApiClient&) = delete;

  // --- addresses
  const Url& server() const { return server_; }
  // The server address with the path /api/client/v1/.
  const std::string& base_url() const { return base_url_; }
  // The base URL without its final "/", then each segment encoded. Words "." and ".." are left
  // out; an id that is "." or ".." is refused.
  Result<std::string> url(std::initializer_list<Segment> segments) const;
  Result<std::string> url(std::span<const Segment> segments) const;
  // The pairs in order (those without a value left out); a URL without a query gets "?".
  static std::string with_query(std::string url, std::initializer_list<QueryPair> pairs);
  // The segments of a server-given path under /api/client/v1/, as they are (not decoded).
  static Result<std::vector<std::string>> client_api_segments(std::string_view path);

  // --- replaceable parts
  // A new transport for new settings; on failure the current one stays.
  Result<Ok> reconfigure(transport::TransportConfig config);
  std::shared_ptr<transport::Transport> tr() const;
  // Where the client's work runs: requests on `io`, file and lock work on `blocking`.
  const transport::Executors& executors() const { return executors_; }
  void set_limits(std::shared_ptr<ratelimit::RateLimits> limits);
  std::shared_ptr<ratelimit::RateLimits> limits() const;

  // --- the server as the last exchange with it found it
  enum class Reach { unknown, answered, unreachable, untrusted };
  Reach reach() const { return reach_.load(); }

  // --- request execution
  // The HTTP request for one ApiRequest: time limit, headers, token, device id and body.
  Task<Result<transport::HttpRequest>> authorize(const ApiRequest& request);
  // Sends the request; an answer of an accepted status comes back with its body unread.
  Task<Result<transport::HttpResponse>> execute(const ApiRequest& request);

  // GET; the answer must be one JSON value.
  Task<Result<nlohmann::json>> get_value(std::string url, bool authorized);
  // GET of one node; the answer comes back with its body unread.
  Task<Result<transport::HttpResponse>> get_node(const std::string& node_id);
  // GET of one page of nodes.
  Task<Result<models::Page<models::Node>>> get_page(std::string url, bool authorized,
                                                    NodeFields fields = NodeFields::all);
  // The same in two steps: the page's body as text, then its decoding.
  Task<Result<std::string>> get_page_text(std::string url, bool authorized);
  static Result<models::Page<models::Node>> decode_page(const std::string& text, NodeFields fields);
  // A JSON body; the answer must be one JSON value.
  Task<Result<nlohmann::json>> send_with_body(
      std::string method, std::string url, models::Body body,
      std::vector<std::pair<std::string, std::string>> headers, bool authorized);
  // An optional JSON body, authorized; an answer that is not one JSON value gives null.
  Task<Result<nlohmann::json>> send_for_value(std::string method, std::string url,
                                              std::optional<models::Body> body);
  // The answer's body is not read.
  Task<Result<Ok>> send_for_unit(std::string method, std::string url,
                                 std::optional<models::Body> body, bool authorized);
  // A placement body (parent, name, conflict rule); the answer is the placed node.
  Task<Result<models::Node>> send_placement(
      std::string method, std::string url, models::Body body,
      std::vector<std::pair<std::string, std::string>> headers, bool authorized);

  // --- tokens
  // Where the refresh lock file lies; set once by the service host before the client is shared.
  void set_lock_file(std::filesystem::path path);
  // One request to the token endpoint; the client's tokens are not touched.
  Task<Result<models::TokenSet>> token_raw(const models::TokenRequest& request);
  // The stored record into the slot; an unreadable one is logged and ignored.
  Task<Result<Ok>> load_tokens();
  Task<bool> has_tokens();
  // Time left before the access token expires, zero once expired; none when signed out.
  Task<std::optional<std::chrono::nanoseconds>> token_expiry();
  Task<std::optional<std::string>> device_id();
  // Takes a new set: publishes its cache key, stamps it now, keeps the device id, saves.
  Task<Result<Ok>> set_tokens(models::TokenSet set);
  Task<Result<Ok>> set_device_id(std::string id);
  // Forgets the tokens and the cache key, in memory and in the secret store.
  Task<Result<Ok>> clear_tokens();
  // clear_tokens for good: the storage is gone, and no sign-in or refresh that ends later stores
  // its tokens.
  Task<Result<Ok>> retire();
  // Writes the slot to the secret store, or deletes the record when the slot is empty.
  Task<Result<Ok>> persist_tokens();
  // A usable access token: another process's newer record, or a new one from the server.
  Task<Result<Ok>> refresh_tokens();
  // The server's content-cache key last received.
  std::optional<std::string> current_cache_key() const { return cache_key_.get(); }
  Latest<std::optional<std::string>>& cache_key_cell() { return cache_key_; }

  // --- sign-in
  // Grants whose answer may be a further step (password, second factor, pairing code); tokens
  // in the answer are stored.
  Task<Result<models::LoginOutcome>> login_outcome(const models::TokenRequest& request);
  // Grants whose answer must be tokens (device code, browser code); they are stored.
  Task<Result<models::TokenSet>> refresh_with(const models::TokenRequest& request);

  // Server information
  // Unauthenticated; works before sign-in. The tenant goes into the query when given.
  Task<Result<models::ServerInfo>> server_info(std::optional<std::string> tenant);

  // Policy
  Task<Result<models::Policy>> policy();

  // Self-check report: POST diagnostics; the answer's body is not read.
  Task<Result<Ok>> send_diagnostics(const models::Diagnostics& report);

  // Web sign-ins of the account waiting for this device's decision; an error answer keeps its
  // HTTP status.
  Task<Result<std::vector<models::LoginRequest>>> login_requests();
  // Approves (true) or refuses (false) one of them.
  Task<Result<Ok>> decide_login_request(std::string request_id, bool approve);

  // Notifications and office sessions
  Task<Result<nlohmann::json>> notifications();
  // Every notification when `all`, else those of `ids`. An answer that is not JSON gives null.
  Task<Result<nlohmann::json>> mark_notifications_read(std::vector<std::string> ids, bool all);
  // An address of the web office showing the file in `mode`; it carries a token, so it goes into
  // no log line and no error text.
  Task<Result<models::OfficeSession>> office_session(std::string node_id, std::string mode);

  // Usage events
  // POST "events" with the batch in journal order; the server's account of what it took.
  Task<Result<models::EventsAccepted>> send_events(std::vector<models::TelemetryEvent> events);

  // Profile and device
  Task<Result<models::Me>> me();
  // The usage figures as the server gives them.
  Task<Result<nlohmann::json>> usage();

  // Image download
  // A picture at an absolute address (organisation icon, employee photo): conditional on `etag`,
  // at most `limit` bytes, PNG, JPEG or WebP by its first bytes. `label` names it in errors.
  // Authorised only on the client's own server: the token never goes to another origin.
  Task<Result<ImageDownload>> download_image(std::string url, std::string label,
                                             std::optional<std::string> etag, std::uint64_t limit,
                                             bool authorised);

  // Content download
  // GET files/{id}/content with the token, a time limit of a day, and at most one redirect, on the
  // client's own origin and sent without the token.
  Task<Result<ContentResponse>> download_content(std::string node_id, DownloadOptions options);

  // Node listing
  // Multi-page reads are all or nothing; cursors belong to the caller.
  // Every page of the folder's children, in the server's order. With NodeFields::sync each node
  // holds only what a sync cycle compares.
  Task<Result<std::vector<models::Node>>> children(std::string folder_id,
                                                   NodeFields fields = NodeFields::all);
  // The same nodes as one node list's compact text (ipc_json::node_list_text), each page written
  // as it comes.
  Task<Result<std::string>> children_text(std::string folder_id);
  // Pages of a server-given list path under the client API, up to `max` nodes.
  Task<Result<std::vector<models::Node>>> list_all(std::string path, std::uint64_t max);
  Task<Result<nlohmann::json>> places();
  // The first page's items only.
  Task<Result<std::vector<models::Storage>>> storages();
  Task<Result<std::vector<models::Version>>> versions(std::string node_id);
  Task<Result<models::Page<models::Node>>> trash(std::optional<std::string> cursor);
  // How many nodes the trash holds, every page counted.
  Task<Result<std::uint64_t>> trash_count();
  Task<Result<models::Page<models::Node>>> search(std::string q,
                                                  std::optional<std::string> storage_id,
                                                  std::optional<std::string> cursor);
  Task<Result<nlohmann::json>> comments(std::string node_id, std::optional<std::string> cursor);
  Task<Result<nlohmann::json>> node_events(std::string node_id, std::optional<std::string> cursor);
  Task<Result<nlohmann::json>> tag_nodes(std::string tag_id, std::optional<std::string> cursor);
  // A request on the given segments (each one encoded, none may be "." or ".."). A bodiless GET
  // must answer JSON; any other request's answer that is not JSON gives null.
  Task<Result<nlohmann::json>> send_json(
      std::string method, std::vector<std::string> segments,
      std::vector<std::pair<std::string, std::optional<std::string>>> query,
      std::optional<nlohmann::json> body);

  // External storages
  // Listings as the server gives them; a connection id is one path segment, a path inside the
  // connection goes in the query or the body. Changes answer their JSON, or null for none.
  Task<Result<nlohmann::json>> external_sources();
  Task<Result<nlohmann::json>> external_items(std::string conn, std::string path);
  Task<Result<nlohmann::json>> external_create_folder(std::string conn, std::string path);
  Task<Result<nlohmann::json>> external_rename(std::string conn, std::string from, std::string to);
  Task<Result<Ok>> external_delete(std::string conn, std::string path, bool recursive);
  Task<Result<nlohmann::json>> external_copy_to_drive(std::string conn, std::string path);
  // The file's content into `dest`, by way of a temporary file made afresh beside it for this call
  // alone; `dest` is replaced by a rename only with a complete body, and otherwise stays as it
  // was. The number of bytes received.
  Task<Result<std::uint64_t>> external_download(std::string conn, std::string path,
                                                std::filesystem::path dest);
  // The content of a file the caller opened, read through that descriptor from its start.
  Task<Result<nlohmann::json>> external_upload(std::string conn, std::string path,
                                               std::shared_ptr<const files::Fd> file);

  // Change feed
  // The request `changes` sends: the wait capped at 60 seconds, a time limit 30 seconds longer.
  ApiRequest changes_request(const std::optional<std::string>& cursor, std::uint64_t wait_seconds,
                             std::optional<std::uint32_t> limit) const;
  Task<Result<models::ChangesPage>> changes(std::optional<std::string> cursor,
                                            std::uint64_t wait_seconds,
                                            std::optional<std::uint32_t> limit);

  // Node operations
  // `etag`, when given, goes as "If-Match" exactly as it is; a stale one is the server's 412.
  Task<Result<models::Node>> node(std::string node_id);
  // The same node with the object the server sent, for an answer that passes on all of it.
  Task<Result<models::SentNode>> node_as_sent(std::string node_id);
  Task<Result<models::Node>> create_folder(std::string parent_id, std::string name,
                                           std::optional<std::string> on_conflict);
  // Rename, move or both; absent fields are left out of the body.
  Task<Result<models::Node>> update_node(std::string node_id, std::optional<std::string> name,
                                         std::optional<std::string> parent_id,
                                         std::optional<std::string> on_conflict,
                                         std::optional<std::string> etag);
  Task<Result<Ok>> delete_node(std::string node_id, std::optional<std::string> etag);
  Task<Result<models::Node>> copy_node(std::string node_id, std::string parent_id,
                                       std::optional<std::string> name,
                                       std::optional<std::string> on_conflict);
  Task<Result<models::Node>> create_shortcut(std::string node_id, std::string parent_id,
                                             std::optional<std::string> name,
                                             std::optional<std::string> on_conflict);
  Task<Result<models::Node>> restore_from_trash(std::string node_id);
  Task<Result<Ok>> purge_trash_item(std::string node_id);
  Task<Result<nlohmann::json>> empty_trash();
  Task<Result<models::Node>> restore_version(std::string node_id, std::string version_id,
                                             std::optional<std::string> etag);
  Task<Result<Ok>> set_favorite(std::string node_id, bool on);
  Task<Result<nlohmann::json>> tags();
  Task<Result<nlohmann::json>> create_tag(std::string name, std::optional<std::string> color);
  Task<Result<nlohmann::json>> node_tags(std::string node_id);
  Task<Result<nlohmann::json>> set_node_tags(std::string node_id, std::vector<std::string> tag_ids);
  Task<Result<nlohmann::json>> add_comment(std::string node_id, std::string text);
  Task<Result<nlohmann::json>> edit_comment(std::string comment_id, std::string text);
  Task<Result<Ok>> delete_comment(std::string comment_id);
  Task<Result<nlohmann::json>> subscription(std::string node_id);
  Task<Result<nlohmann::json>> set_subscription(std::string node_id,
                                                std::vector<std::string> events,
                                                std::vector<std::string> channels);
  Task<Result<nlohmann::json>> node_views(std::string node_id);
  Task<Result<nlohmann::json>> access_summary(std::string node_id);

  // Links, shares, the directory, counterparties and LDAP (client/links.cpp, client/shares.cpp,
  // client/directory.cpp). Their records are the server's business: answers come back as they
  // are. A GET answer must be JSON; the other answers that are not JSON give null.
  Task<Result<nlohmann::json>> node_links(std::string node_id);
  Task<Result<nlohmann::json>> create_link(std::string node_id, models::Body body);
  Task<Result<nlohmann::json>> update_link(std::string link_id, models::Body body);
  Task<Result<Ok>> delete_link(std::string link_id);
  Task<Result<nlohmann::json>> link_policy();
  Task<Result<nlohmann::json>> link_offers();
  Task<Result<nlohmann::json>> link_approvals(std::string approval_id);
  Task<Result<nlohmann::json>> send_link_email(std::string link_id, models::Body body);
  Task<Result<nlohmann::json>> set_link_email_code(std::string link_id, models::Body body);
  Task<Result<nlohmann::json>> clear_link_email_code(std::string link_id);

  Task<Result<nlohmann::json>> node_shares(std::string node_id);
  Task<Result<nlohmann::json>> share_node(std::string node_id, std::string recipient_id,
                                          std::string role);
  Task<Result<nlohmann::json>> update_share(std::string share_id, std::string role);
  Task<Result<Ok>> delete_share(std::string share_id);
  Task<Result<nlohmann::json>> share_policy();
  Task<Result<nlohmann::json>> outgoing_shares();
  // The answer's body is not read.
  Task<Result<Ok>> decline_share(std::string share_id);
  Task<Result<nlohmann::json>> reshare_request(models::Body body);
  Task<Result<nlohmann::json>> send_by_mail(std::string node_id, models::Body body);

  // Pairs without a value are left out; an empty text is sent as an empty value.
  Task<Result<nlohmann::json>> directory(std::optional<std::string> q,
                                         std::optional<std::string> kind);
  Task<Result<nlohmann::json>> directory_members(std::string path,
                                                 std::optional<std::string> cursor);
  Task<Result<nlohmann::json>> directory_departments();
  Task<Result<nlohmann::json>> counterparties(std::string q, std::uint64_t offset);
  Task<Result<nlohmann::json>> representatives(std::string group_id);
  Task<Result<nlohmann::json>> ldap_groups(std::string q);
  // The group travels in the query, not in the path.
  Task<Result<nlohmann::json>> ldap_group_members(std::string group_id);
  Task<Result<nlohmann::json>> node_ldap_shares(std::string node_id);
  Task<Result<nlohmann::json>> sync_ldap_share(std::string share_id);
  Task<Result<Ok>> delete_ldap_share(std::string share_id);

 private:
  struct Private {};

 public:
  ApiClient(Private, Url server, platform::Platform platform,
            std::shared_ptr<secrets::SecretStore> secrets, std::string account,
            transport::Executors executors, UtcClock clock,
            std::shared_ptr<transport::Transport> transport);

 private:
  Timestamp now() const { return clock_(); }
  // `authorize`, telling which record's token went into the request.
  Task<Result<transport::HttpRequest>> prepare(const ApiRequest& request,
                                               std::optional<Timestamp>* used);
  // `refresh_tokens` for a request that found the record of `used` wanting: when another task
  // has replaced that record meanwhile, the new one serves and nothing is refreshed.
  Task<Result<Ok>> refresh_since(std::optional<Timestamp> used);
  Task<Result<transport::HttpResponse>> send(transport::HttpRequest request);
  // Puts the set into the slot (empties it without one) and saves. A sign-in or sign-out (no
  // `generation`) starts a new generation; a refresh passes the one it began in and changes
  // nothing once another has started.
  Task<Result<Ok>> store_tokens(std::optional<models::TokenSet> set,
                                std::optional<std::uint64_t> generation);
  // The body of the token endpoint's 2xx answer, or the decoded error.
  Task<Result<std::string>> token_answer(const models::TokenRequest& request);
  // A lock wait given up because the caller was cancelled.
  static Error cancelled();
  // Every page of the folder's children, each page's nodes handed to `sink` once decoded, one page
  // at a time and in order. A page whose next one is known is decoded and handed over on the
  // blocking pool while that one is fetched; `sink` must own what it touches, as a cancelled
  // listing does not wait for it.
  Task<Result<Ok>> child_pages(std::string folder_id, NodeFields fields,
                               std::function<void(std::vector<models::Node>)> sink);
  Task<Result<bool>> adopt_newer_stored(Timestamp seen);
  std::optional<std::filesystem::path> lock_file() const;

  const Url server_;
  const std::string base_url_;
  const std::string base_origin_;  // the base URL up to its path: where the token may go
  const platform::Platform platform_;
  const std::shared_ptr<secrets::SecretStore> secrets_;
  const std::string account_;
  const transport::Executors executors_;
  const UtcClock clock_;

  mutable std::shared_mutex parts_mu_;  // held only to copy or swap a handle
  std::shared_ptr<transport::Transport> transport_;
  std::shared_ptr<ratelimit::RateLimits> limits_;
  std::optional<std::filesystem::path> lock_file_;

  // Lock order: refresh lock, then the lock file, then the slot's lock.
  AsyncMutex refresh_lock_;
  AsyncRwLock slot_lock_;
  std::optional<models::StoredTokens> slot_;  // under slot_lock_
  bool retired_ = false;                      // under slot_lock_
  std::uint64_t generation_ = 0;              // under slot_lock_
  Latest<std::optional<std::string>> cache_key_;
  std::atomic<Reach> reach_{Reach::unknown};
};

// The first value of the header when it is visible ASCII or tabs throughout; else none.
std::optional<std::string> visible_header(const transport::HttpResponse& response,
                                          std::string_view name);
// The Content-Length the answer announced, when it is a plain number.
std::optional<std::uint64_t> announced_length(const transport::HttpResponse& response);

// The Error for an answer that was not accepted, from its error body (or its absence).
Task<Error> decode_error_body(transport::HttpResponse& response);
// The answer's whole body as text (ill-formed UTF-8 replaced).
Task<Result<std::string>> response_text(transport::HttpResponse& response);
// The answer's body as one JSON value.
Task<Result<nlohmann::json>> response_value(transport::HttpResponse& response);
// The answer's body as one node.
Task<Result<models::Node>> decode_node_body(transport::HttpResponse& response);
// The same with the server's object it was read from.
Task<Result<models::SentNode>> decode_sent_node_body(transport::HttpResponse& response);
// The answer of both device requests (registration and read-back) as one device record.
Task<Result<models::Device>> decode_device_body(transport::HttpResponse& response);

}  // namespace sk::client

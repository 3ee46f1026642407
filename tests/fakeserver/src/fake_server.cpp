// The public face: starting and stopping, and the state setters tests use.

#include "skfake/fake_server.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "backend.h"
#include "demo_seed.h"
#include "http_server.h"
#include "skfake/pair_code.h"
#include "tls_identity.h"

namespace sk::fake {

// ---------------------------------------------------------------- steps

Step Step::error(int status, std::string code, std::string message) {
  // The factories start from a default Step and set only the fields of one behaviour, so the
  // setters further down can add to the result, as in Step::error(503, "busy", "").retry_after(5).
  Step s;
  s.status = status;
  s.code = std::move(code);
  // An empty message gets a fixed text, which makes a scripted error easy to tell from a real one
  // in a test's output.
  s.message = message.empty() ? "scripted failure" : std::move(message);
  return s;
}

Step Step::raw(int status, std::string body, std::string content_type) {
  Step s;
  s.status = status;
  s.raw_body = std::move(body);
  s.content_type = std::move(content_type);
  return s;
}

Step Step::pass() {
  // A Step with nothing set scripts no fault. It fills a place in a list of steps, so that a later
  // step falls on a later request.
  return Step{};
}

Step Step::delayed(std::chrono::milliseconds delay) {
  Step s;
  s.delay = delay;
  return s;
}

Step Step::dropped() {
  Step s;
  s.drop = true;
  return s;
}

Step Step::stalled() {
  Step s;
  s.stall = true;
  return s;
}

Step Step::gated_answer() {
  Step s;
  s.gated = true;
  return s;
}

Step Step::cut(std::uint64_t body_bytes) {
  Step s;
  s.cut_after = body_bytes;
  return s;
}

Step Step::stalled_after(std::uint64_t body_bytes) {
  // The same limit as cut(), with one flag on top: hold_after_cut tells a body that stops and
  // stays open from one that is cut off.
  Step s = cut(body_bytes);
  s.hold_after_cut = true;
  return s;
}

Step Step::endless_body(std::uint64_t silent_after) {
  Step s;
  s.endless = silent_after;
  return s;
}

Step Step::bad_checksum() {
  Step s;
  s.wrong_checksum = true;
  return s;
}

// The setters return the object itself to allow chaining. On a temporary this reference ends with
// the full expression, so store the chain as a Step, not as a Step&.
Step& Step::retry_after(std::uint64_t seconds) {
  retry_after_s = seconds;
  return *this;
}

Step& Step::with_action(std::string word) {
  action = std::move(word);
  return *this;
}

Step& Step::with_received(std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges) {
  received = std::move(ranges);
  return *this;
}

Step& Step::with_header(std::string name, std::string value) {
  // Appends, so the same name given twice yields two headers. The other setters overwrite what was
  // there.
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

Step& Step::after(std::chrono::milliseconds wait) {
  // Writes the same field as delayed(), so the two waits do not add up and the last one set wins.
  delay = wait;
  return *this;
}

Step& Step::in_chunks() {
  chunked = true;
  return *this;
}

std::optional<std::string> LoggedRequest::header(std::string_view name) const {
  return find_header(headers, name);
}

// ---------------------------------------------------------------- lifecycle

struct FakeServer::Impl {
  std::filesystem::path dir;
  // True when start() made the directory itself; the destructor then deletes all of it and not
  // just the content folder.
  bool own_dir = false;
  // Stays empty unless TLS is on.
  std::filesystem::path ca;
  std::unique_ptr<Backend> backend;
  // Works on the backend by reference, so it is declared after it and has to go first. The
  // destructor resets the two in that order by hand as well.
  std::unique_ptr<HttpServer> http;
  // Set once in start(), before the caller gets the server, and read without the lock from then
  // on.
  std::string url;
  // Keeps its default value when the demo data was not asked for.
  DemoCredentials demo;

  // The single way in this class to reach the model: f runs with the backend's lock held, which
  // keeps it apart from requests being served. The plain auto return type drops references, so a
  // caller gets a copy made before the lock is released. Pointers and references into the model
  // must not leave f inside some other value. The writes counter goes up on every entry, for
  // queries too.
  template <class F>
  auto with_model(F&& f) {
    auto lock = backend->lock();
    ++backend->model().writes;
    return f(backend->model());
  }
};

namespace {

std::filesystem::path make_temp_dir() {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp() replaces the six X in place, so it needs this
  // writable string, which then holds the real path.
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/skfake-XXXXXX";
  if (!mkdtemp(pattern.data())) {
    throw std::runtime_error("cannot make a temporary directory: " +
                             std::error_code(errno, std::generic_category()).message());
  }
  return pattern;
}

// Turns a missing node into an exception, so that a wrong id in a test fails at the call that used
// it. The reference points into the model and is good only inside with_model().
Node& node_of(Model& m, std::string_view id) {
  Node* n = m.find(id);
  if (!n) throw std::invalid_argument("no node " + std::string(id));
  return *n;
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // The write may still sit in the buffer, so the state is tested after a flush. A file that could
  // not be opened ends here too, because its stream is already in a failed state.
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

// A new file node in the folder with one version of the blob, owned by the folder's owner.
std::string create_file(Model& m, std::string_view parent_id, std::string name, BlobPtr blob) {
  // A bad parent id throws here, before any node is made. The owner is copied because the new node
  // and its first version both need the name of an actor, and tests give none.
  Node& parent = node_of(m, parent_id);
  const std::string actor = parent.owner;
  Node& made = m.make_node(parent, std::move(name), "file", actor);
  m.add_version(made, std::move(blob), actor);
  // Recorded last, when the node already has its version, so the event describes a complete file.
  m.record("created", made);
  return made.id;
}

}  // namespace

FakeServer::FakeServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Builds the server in the order its parts depend on each other: directory, certificates, backend,
// listener, address, and the demo data at the end. When it returns, the server accepts requests
// and its url is final.
std::unique_ptr<FakeServer> FakeServer::start(Options options) {
  auto impl = std::make_unique<Impl>();
  impl->own_dir = options.dir.empty();
  impl->dir = impl->own_dir ? make_temp_dir() : options.dir;
  std::filesystem::create_directories(impl->dir);
  std::unique_ptr<FakeServer> server(new FakeServer(std::move(impl)));
  // The Impl has moved into the server by now, so the rest of the function reaches it through this
  // reference and not through impl, which is null.
  Impl& d = *server->impl_;

  ServerConfig config;
  config.tls = options.tls;
  config.port = options.port;
  config.threads = options.threads;
  if (options.tls) {
    const TlsIdentity id = make_tls_identity();
    // The authority's certificate is written out for clients to trust; the server's own chain and
    // key are handed over in memory and not written here.
    d.ca = d.dir / "ca.pem";
    write_file(d.ca, id.ca_pem);
    config.cert_chain_pem = id.cert_chain_pem;
    config.key_pem = id.key_pem;
  }
  d.backend = std::make_unique<Backend>(d.dir / "content");
  d.http = HttpServer::start(config, *d.backend);
  // The port comes from the listener and not from the options, so the address names the port in
  // use. That is why the url can be built only after the start.
  d.url = std::string(options.tls ? "https" : "http") +
          "://127.0.0.1:" + std::to_string(d.http->port());
  // The model needs the address for the links it makes, and a way to wake requests that wait for
  // changes. The callback holds a plain pointer to the listener, so the destructor has to clear it
  // before the listener goes.
  d.with_model([&](Model& m) {
    m.base_url = d.url;
    m.on_change = [http = d.http.get()] { http->wake_long_polls(); };
  });
  // Runs outside with_model(), since each setter the seeding calls takes the lock for itself.
  if (options.seed_demo) d.demo = seed_demo(*server);
  return server;
}

// The steps depend on their order: stop serving, cut the model's pointer to the listener, destroy
// the listener, then the backend it refers to, and delete the files last, when neither of the two
// is left.
FakeServer::~FakeServer() {
  stop();
  impl_->with_model([](Model& m) { m.on_change = nullptr; });
  impl_->http.reset();
  impl_->backend.reset();
  std::error_code ignored;
  // A directory given by the caller stays, and so does ca.pem in it; only the "content" folder is
  // removed. The error code overload is used so that a failed removal does not throw out of a
  // destructor.
  std::filesystem::remove_all(impl_->own_dir ? impl_->dir : impl_->dir / "content", ignored);
}

std::string FakeServer::url() const {
  return impl_->url;
}
std::string FakeServer::api_url() const {
  return impl_->url + "/api/client/v1/";
}
std::uint16_t FakeServer::port() const {
  return impl_->http->port();
}
std::filesystem::path FakeServer::ca_path() const {
  return impl_->ca;
}
std::filesystem::path FakeServer::dir() const {
  return impl_->dir;
}
// Tests may call this before the destructor calls it again, so stopping the listener twice has to
// work. The listener object and the model stay until destruction, which leaves port() and the
// recorded state readable after a stop.
void FakeServer::stop() {
  // A start that failed has no server to stop.
  if (impl_->http) impl_->http->stop();
}
DemoCredentials FakeServer::demo_credentials() const {
  return impl_->demo;
}

// ---------------------------------------------------------------- accounts

std::string FakeServer::add_tenant(std::string host, std::string title) {
  return impl_->with_model([&](Model& m) {
    const std::string id = m.next_id("t");
    m.tenants[id] = {std::move(host), std::move(title)};
    return id;
  });
}

std::string FakeServer::add_user(UserSpec spec) {
  return impl_->with_model([&](Model& m) { return m.add_user(std::move(spec)).id; });
}

std::string FakeServer::user_id(std::string_view login) const {
  return impl_->with_model([&](Model& m) { return m.user_named(login).id; });
}

void FakeServer::set_password(std::string_view login, std::string password) {
  impl_->with_model([&](Model& m) { m.user_named(login).password = std::move(password); });
}

void FakeServer::disable_user(std::string_view login, bool disabled) {
  impl_->with_model([&](Model& m) { m.user_named(login).disabled = disabled; });
}

void FakeServer::set_cache_key(std::string_view login, std::optional<std::string> key) {
  impl_->with_model([&](Model& m) { m.user_named(login).cache_key = std::move(key); });
}

void FakeServer::set_token_lifetimes(std::chrono::seconds access, std::chrono::seconds refresh) {
  // Changes only the lifetimes held by the model. Sessions already open keep their expiry times;
  // expire_access_tokens() is the call that changes those.
  impl_->with_model([&](Model& m) {
    m.access_ttl = access;
    m.refresh_ttl = refresh;
  });
}

Tokens FakeServer::issue_tokens(std::string_view login) {
  return impl_->with_model([&](Model& m) {
    // Opens a session directly, without going through a sign-in request, so a test can start with
    // valid tokens.
    const Session& s = m.open_session(m.user_named(login));
    return Tokens{s.access_token, s.refresh_token, s.id};
  });
}

void FakeServer::expire_access_tokens() {
  impl_->with_model([](Model& m) {
    // Moves the expiry one second into the past for all users. The refresh tokens are left alone,
    // so a client can be tested on renewing its access.
    for (auto& [id, s] : m.sessions) s.access_expires = Clock::now() - std::chrono::seconds(1);
  });
}

void FakeServer::revoke_sessions(std::string_view login) {
  impl_->with_model([&](Model& m) {
    const std::string uid = m.user_named(login).id;
    for (auto& [id, s] : m.sessions) {
      // The loop is walking the map while this runs, so drop_session() must change the session in
      // place and not erase it from the map.
      if (s.user_id == uid) m.drop_session(s);
    }
  });
}

std::string FakeServer::issue_pair_code(std::string_view login, std::chrono::seconds ttl) {
  return impl_->with_model([&](Model& m) {
    const std::string code = std::string(kPairCodePrefix) + random_token(9);
    // The expiry is fixed at this moment. A zero or negative ttl gives a code that has already run
    // out, with no waiting in the test.
    m.pair_codes[code] = PairCode{m.user_named(login).id, Clock::now() + ttl};
    return code;
  });
}

std::string FakeServer::pair_link(std::string_view code) const {
  // The code is encoded but not looked up, so a link can also be built for a code that was not
  // issued.
  return impl_->url + "/client-pair?code=" + form_encode(code);
}

void FakeServer::set_device_code_timing(std::chrono::seconds interval,
                                        std::chrono::seconds expires_in) {
  impl_->with_model([&](Model& m) {
    m.device_interval = interval;
    m.device_expires = expires_in;
  });
}

namespace {
// The grants are keyed by another code, so the one shown to the user is found by walking through
// all of them. A code that matches no grant throws, which catches an approval made before the
// client asked for its code.
DeviceGrant& grant_by_user_code(Model& m, std::string_view user_code) {
  for (auto& [code, g] : m.device_grants) {
    if (g.user_code == user_code) return g;
  }
  throw std::invalid_argument("no device code " + std::string(user_code));
}
}  // namespace

void FakeServer::approve_device_code(std::string_view user_code, std::string_view login) {
  impl_->with_model(
      [&](Model& m) { grant_by_user_code(m, user_code).user_id = m.user_named(login).id; });
}

void FakeServer::deny_device_code(std::string_view user_code) {
  impl_->with_model([&](Model& m) { grant_by_user_code(m, user_code).denied = true; });
}

void FakeServer::set_browser_user(std::string_view login) {
  // The login is stored as text without a lookup here, so a mistyped name is not noticed at this
  // call.
  impl_->with_model([&](Model& m) { m.browser_user = std::string(login); });
}

std::string FakeServer::add_login_request(std::string_view login, std::string code, std::string ip,
                                          std::string user_agent) {
  return impl_->with_model([&](Model& m) {
    LoginRequest r;
    r.id = m.next_id("lr");
    r.user_id = m.user_named(login).id;
    r.code = std::move(code);
    r.created_at = now_text();
    // Ten minutes from now; the state keeps the default of a new LoginRequest, and
    // login_request_state() reads it later.
    r.expires_at = timestamp(Clock::now() + std::chrono::minutes(10));
    r.ip = std::move(ip);
    r.user_agent = std::move(user_agent);
    // Copied out before r is moved into the map: the key and the result are both needed after
    // that, when r.id may be empty. The same pattern returns in the methods for groups, tags and
    // counterparties.
    const std::string id = r.id;
    m.login_requests.emplace(id, std::move(r));
    return id;
  });
}

std::string FakeServer::login_request_state(std::string_view id) const {
  return impl_->with_model([&](Model& m) {
    const auto it = m.login_requests.find(std::string(id));
    if (it == m.login_requests.end()) throw std::invalid_argument("no login request");
    return it->second.state;
  });
}

void FakeServer::set_login_requests_supported(bool supported) {
  impl_->with_model([&](Model& m) { m.login_requests_supported = supported; });
}

// ---------------------------------------------------------------- devices, policy

nlohmann::json FakeServer::devices() const {
  return impl_->with_model([](Model& m) {
    json list = json::array();
    for (const auto& [id, d] : m.devices) {
      // Starts from what the device sent when it registered and lays the server's own fields over
      // it, so a key of the same name in the registration is replaced. "wipe_report" is present
      // only once there is a report, so its absence can be tested too.
      json j = d.registration;
      j["device_id"] = d.id;
      j["user_id"] = d.user_id;
      j["status"] = d.status;
      if (!d.wipe_report.is_null()) j["wipe_report"] = d.wipe_report;
      list.push_back(j);
    }
    return list;
  });
}

void FakeServer::set_device_status(std::string_view device_id, std::string status) {
  impl_->with_model([&](Model& m) {
    const auto it = m.devices.find(std::string(device_id));
    if (it == m.devices.end()) throw std::invalid_argument("no device");
    it->second.status = std::move(status);
  });
}

void FakeServer::set_server_info(const nlohmann::json& patch) {
  // Patches pile up in call order, and a later call does not replace an earlier one. This differs
  // from set_policy(), which swaps the whole document.
  impl_->with_model([&](Model& m) { m.server_info_patches.push_back(patch); });
}

void FakeServer::set_policy(const nlohmann::json& policy) {
  impl_->with_model([&](Model& m) {
    m.policy = policy;
    // Each user gets an event, so clients learn of the new policy from their change feed. Users
    // added later get no event for it.
    for (const auto& [id, u] : m.users) m.record_for("policy_changed", id);
  });
}

void FakeServer::set_icon(std::string png) {
  impl_->with_model([&](Model& m) { m.icon_png = std::move(png); });
}

void FakeServer::set_photo(std::string_view login, std::string png) {
  impl_->with_model([&](Model& m) { m.user_named(login).photo_png = std::move(png); });
}

void FakeServer::order_wipe(std::string_view login) {
  // Only puts an event in the user's feed. The status of the devices stays as it was;
  // set_device_status() changes that.
  impl_->with_model([&](Model& m) { m.record_for("wipe", m.user_named(login).id); });
}

nlohmann::json FakeServer::telemetry() const {
  return impl_->with_model([](Model& m) { return m.telemetry; });
}

nlohmann::json FakeServer::diagnostics() const {
  return impl_->with_model([](Model& m) { return m.diagnostics; });
}

// ---------------------------------------------------------------- tree

std::string FakeServer::add_storage(StorageSpec spec) {
  return impl_->with_model([&](Model& m) {
    std::set<std::string> members;
    for (const auto& login : spec.members) members.insert(m.user_named(login).id);
    // The owner is the first id in the text order of the set, not the first login in the spec. If
    // the ids were "u2" and "u10", "u10" would own the storage. Without members the owner is an
    // empty string.
    const std::string owner = members.empty() ? std::string() : *members.begin();
    return m.add_storage(spec.kind, spec.title, owner, members, spec.quota_limit).id;
  });
}

std::string FakeServer::personal_storage(std::string_view login) const {
  return impl_->with_model([&](Model& m) { return m.user_named(login).personal_storage; });
}

std::string FakeServer::root_of(std::string_view storage_id) const {
  return impl_->with_model([&](Model& m) {
    const auto it = m.storages.find(std::string(storage_id));
    if (it == m.storages.end()) throw std::invalid_argument("no storage");
    return it->second.root_id;
  });
}

std::string FakeServer::make_folder(std::string_view parent_id, std::string name) {
  return impl_->with_model([&](Model& m) {
    Node& parent = node_of(m, parent_id);
    // Tests name no acting user, so the folder's owner stands in as the maker. The event is
    // recorded separately, because make_node() is followed by other steps in some callers.
    Node& made = m.make_node(parent, std::move(name), "folder", parent.owner);
    m.record("created", made);
    return made.id;
  });
}

std::string FakeServer::put_file(std::string_view parent_id, std::string name,
                                 std::string_view content) {
  return impl_->with_model(
      [&](Model& m) { return create_file(m, parent_id, std::move(name), m.store.put(content)); });
}

std::string FakeServer::put_file_from(std::string_view parent_id, std::string name,
                                      const std::filesystem::path& file) {
  Digests digests;
  // The file is read and hashed before the lock is taken, so a large one does not hold up requests
  // meanwhile. adopt() is then given these digests, so the file should stay unchanged during the
  // call.
  if (!digest_file(file, digests)) throw std::runtime_error("cannot read " + file.string());
  return impl_->with_model([&](Model& m) {
    return create_file(m, parent_id, std::move(name), m.store.adopt(file, digests));
  });
}

std::string FakeServer::update_url() const {
  return impl_->url + "/updates/";
}

namespace {

// Replacing keeps the entry at its place in the list, and a new name goes to the end, so the files
// stay in the order in which they were first added. There is one entry for a name.
void put_update(Model& m, std::string name, BlobPtr blob) {
  for (auto& [existing, held] : m.update_files) {
    if (existing == name) {
      held = std::move(blob);
      return;
    }
  }
  m.update_files.emplace_back(std::move(name), std::move(blob));
}

}  // namespace

void FakeServer::put_update_file(std::string name, std::string_view content) {
  impl_->with_model([&](Model& m) { put_update(m, std::move(name), m.store.put(content)); });
}

void FakeServer::put_update_file_from(std::string name, const std::filesystem::path& file) {
  Digests digests;
  if (!digest_file(file, digests)) throw std::runtime_error("cannot read " + file.string());
  impl_->with_model(
      [&](Model& m) { put_update(m, std::move(name), m.store.adopt(file, digests)); });
}

void FakeServer::set_update_index(std::optional<std::string> html) {
  // Passing nullopt takes a page set earlier away again.
  impl_->with_model([&](Model& m) { m.update_index = std::move(html); });
}

void FakeServer::put_version(std::string_view node_id, std::string_view content) {
  impl_->with_model([&](Model& m) {
    Node& n = node_of(m, node_id);
    m.add_version(n, m.store.put(content), n.owner);
    m.record("updated", n);
  });
}

void FakeServer::rename_node(std::string_view node_id, std::string name) {
  impl_->with_model([&](Model& m) {
    Node& n = node_of(m, node_id);
    // The name is set first, because move() is given only the node, the parent and the actor. A
    // rename is then a move into the folder where the node already is, and takes the same path
    // through the model as move_node().
    n.name = std::move(name);
    m.move(n, node_of(m, n.parent_id), n.owner);
  });
}

void FakeServer::move_node(std::string_view node_id, std::string_view new_parent_id) {
  impl_->with_model([&](Model& m) {
    Node& n = node_of(m, node_id);
    m.move(n, node_of(m, new_parent_id), n.owner);
  });
}

void FakeServer::trash_node(std::string_view node_id) {
  impl_->with_model([&](Model& m) {
    Node& n = node_of(m, node_id);
    m.trash(n, n.owner);
  });
}

// Lists everything below the folder with paths relative to it; the folder itself is not in the
// result. The tree is walked under the lock, with the blobs only held, and the files are read
// afterwards.
std::vector<TreeItem> FakeServer::tree(std::string_view folder_id) const {
  std::vector<std::pair<TreeItem, BlobPtr>> found;
  impl_->with_model([&](Model& m) {
    // Depth first with an explicit stack, children pushed in reverse to keep listing order.
    std::vector<std::pair<std::string, const Node*>> todo;
    // A trashed child is not pushed, so nothing below it is reached either. For a folder with "a",
    // which holds "b", and then "c", the stack gets c and a, a is popped and pushes b, and the
    // result is a, a/b, c.
    const auto push_children = [&](const std::string& prefix, const Node& folder) {
      for (auto it = folder.children.rbegin(); it != folder.children.rend(); ++it) {
        const Node& child = m.nodes.at(*it);
        if (!child.trashed) todo.emplace_back(prefix, &child);
      }
    };
    push_children("", node_of(m, folder_id));
    while (!todo.empty()) {
      // Copied out before the pop. push_children() may also grow the vector further down, which
      // would break a reference into it.
      auto [prefix, n] = todo.back();
      todo.pop_back();
      TreeItem item;
      item.path = prefix.empty() ? n->name : prefix + "/" + n->name;
      item.id = n->id;
      item.folder = n->folder();
      item.etag = n->etag;
      item.modified_at = n->modified_at;
      BlobPtr blob;
      // A node without a current version, such as a folder, keeps the default size and hash, and
      // its content stays empty.
      if (const Version* v = n->current()) {
        item.version_id = v->id;
        item.size = v->blob->size;
        item.sha256 = v->blob->sha256;
        blob = v->blob;
      }
      // Has to come before the next line, which moves item and its path away.
      if (n->folder()) push_children(item.path, *n);
      found.emplace_back(std::move(item), std::move(blob));
    }
  });
  // Contents are read outside the lock; a blob stays on disk while it is held here.
  std::vector<TreeItem> out;
  out.reserve(found.size());
  // The list goes out of use here, so the items are moved out of it; the blob of each stays held
  // until the function returns.
  for (auto& [item, blob] : found) {
    if (blob) {
      std::ifstream in(blob->path, std::ios::binary);
      item.content.assign(std::istreambuf_iterator<char>(in), {});
    }
    out.push_back(std::move(item));
  }
  return out;
}

// Follows the path by name from the storage's root. An unknown storage or a missing step gives an
// empty string and not an exception, so a test can ask whether something exists. Empty parts are
// skipped: "/a//b/" finds the same node as "a/b", and an empty path gives the root.
std::string FakeServer::node_at(std::string_view storage_id, std::string_view path) const {
  return impl_->with_model([&](Model& m) -> std::string {
    const auto st = m.storages.find(std::string(storage_id));
    if (st == m.storages.end()) return {};
    const Node* at = &m.nodes.at(st->second.root_id);
    for (const auto& name : split(path, '/')) {
      if (name.empty()) continue;
      const auto child = m.child_named(*at, name);
      if (!child) return {};
      at = &m.nodes.at(*child);
    }
    return at->id;
  });
}

nlohmann::json FakeServer::node(std::string_view node_id, std::string_view login) const {
  return impl_->with_model(
      [&](Model& m) { return m.node_json(m.user_named(login), node_of(m, node_id)); });
}

std::string FakeServer::content(std::string_view node_id) const {
  // Only the pointer to the blob is taken under the lock. Holding it keeps the file on disk while
  // it is read below, even if the node gets a new version in between.
  const BlobPtr blob = impl_->with_model([&](Model& m) {
    const Node& n = node_of(m, node_id);
    if (!n.current()) throw std::invalid_argument("not a file");
    return n.current()->blob;
  });
  std::ifstream in(blob->path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void FakeServer::set_transformed(std::string_view node_id, std::string content, std::string label) {
  impl_->with_model([&](Model& m) {
    Node& n = node_of(m, node_id);
    // Kept beside the versions: the node's own content and history stay as they were, and no
    // change event is recorded.
    n.transformed = m.store.put(content);
    n.transformed_label = std::move(label);
  });
}

void FakeServer::set_node_rights(std::string_view node_id, const nlohmann::json& can) {
  // Replaces an earlier override as a whole and records no event, so a client's feed does not tell
  // of it. The labels and extra keys below behave alike.
  impl_->with_model([&](Model& m) { node_of(m, node_id).rights_override = can; });
}

void FakeServer::set_node_labels(std::string_view node_id, const nlohmann::json& labels) {
  impl_->with_model([&](Model& m) { node_of(m, node_id).labels = labels; });
}

void FakeServer::set_node_extra(std::string_view node_id, const nlohmann::json& keys) {
  impl_->with_model([&](Model& m) { node_of(m, node_id).extra = keys; });
}

void FakeServer::refuse_in_bulk(std::vector<std::string> node_ids) {
  // Each call replaces the set, so an empty list ends the refusals.
  impl_->with_model(
      [&](Model& m) { m.bulk_refused = std::set<std::string>(node_ids.begin(), node_ids.end()); });
}

void FakeServer::add_share(std::string_view node_id, std::string_view login, std::string role) {
  impl_->with_model([&](Model& m) {
    Node& n = node_of(m, node_id);
    // Writes the share straight into the model and records the event by itself, while share_with()
    // goes through grant(). Every call makes a new share under a new id, even for the same person
    // and node.
    const std::string id = m.next_id("sh");
    m.shares[id] = Share{id,      n.id, "user", m.user_named(login).id, std::move(role), now_text(),
                         n.owner, {},   {}};
    m.record("permissions_changed", n);
  });
}

std::string FakeServer::share_with(std::string_view node_id, std::string_view recipient_id,
                                   std::string role) {
  return impl_->with_model([&](Model& m) {
    const Node& n = node_of(m, node_id);
    std::pair<std::string, std::string> recipient;
    // The id may belong to a person, a group, a counterparty or one of its representatives, and
    // recipient() sorts that out. Its ApiError is meant for answers to requests, so it is turned
    // into the invalid_argument that the other setters throw for a wrong id.
    try {
      recipient = m.recipient(std::string(recipient_id));
    } catch (const ApiError&) {
      throw std::invalid_argument("no recipient " + std::string(recipient_id));
    }
    return m.grant(n, recipient, std::move(role), n.owner).id;
  });
}

std::string FakeServer::add_group(std::string name, std::vector<std::string> logins,
                                  std::vector<std::string> without_account) {
  return impl_->with_model([&](Model& m) {
    // The fourth field is true here and false in add_directory_group(), which is what tells the
    // two kinds apart. People without an account are kept by name only, beside the list of member
    // ids.
    Group g{m.next_id("g"), std::move(name), {}, true, std::move(without_account)};
    for (const auto& login : logins) g.members.push_back(m.user_named(login).id);
    const std::string id = g.id;
    m.groups.emplace(id, std::move(g));
    return id;
  });
}

void FakeServer::join_group(std::string_view group_id, std::string_view login) {
  impl_->with_model([&](Model& m) {
    const auto it = m.groups.find(std::string(group_id));
    if (it == m.groups.end()) throw std::invalid_argument("no group " + std::string(group_id));
    const std::string who = m.user_named(login).id;
    auto& members = it->second.members;
    // Joining twice changes nothing, so the member list gets no double entry from here. Shares of
    // the group are not touched.
    if (std::find(members.begin(), members.end(), who) == members.end()) members.push_back(who);
  });
}

std::string FakeServer::add_directory_group(std::string name, std::vector<std::string> logins,
                                            std::string id) {
  return impl_->with_model([&](Model& m) {
    Group g{id.empty() ? m.next_id("dg") : std::move(id), std::move(name), {}, false, {}};
    // Needed because a caller may choose the id. Without the test, emplace() would keep the old
    // group, drop the new one and still return the id as if it had been made.
    if (m.groups.count(g.id)) throw std::invalid_argument("group exists: " + g.id);
    for (const auto& login : logins) g.members.push_back(m.user_named(login).id);
    const std::string made = g.id;
    m.groups.emplace(made, std::move(g));
    return made;
  });
}

std::string FakeServer::add_counterparty(std::string name, std::vector<std::string> representatives,
                                         std::string inn) {
  return impl_->with_model([&](Model& m) {
    Counterparty cp{m.next_id("cp"), {}, std::move(name), std::move(inn), {}};
    cp.group_id = "cpg-" + cp.id;
    for (std::size_t i = 0; i < representatives.size(); ++i) {
      const std::string rid = cp.id + "-r" + std::to_string(i + 1);
      cp.representatives.push_back({rid, std::move(representatives[i]), rid + "@partner.test"});
    }
    const std::string id = cp.id;
    m.counterparties.emplace(id, std::move(cp));
    return id;
  });
}

void FakeServer::add_department(std::string path, std::string name) {
  // The path is the key, so adding it again only changes the name. The departments above it do not
  // have to be listed.
  impl_->with_model([&](Model& m) { m.departments[std::move(path)] = std::move(name); });
}

void FakeServer::set_department(std::string_view login, std::string path) {
  impl_->with_model([&](Model& m) {
    // The department has to be added first, which catches a misspelt path.
    if (!m.departments.count(path)) throw std::invalid_argument("no department " + path);
    m.user_named(login).department = std::move(path);
  });
}

std::string FakeServer::add_external(std::string title, std::string kind) {
  return impl_->with_model([&](Model& m) {
    External e{m.next_id("ext"), std::move(title), std::move(kind), {}};
    const std::string id = e.id;
    m.externals.emplace(id, std::move(e));
    return id;
  });
}

namespace {

// Puts the blob at the path of the connection; folders on the way appear as they would on the far
// side.
void put_external_blob(Model& m, std::string_view conn, std::string path, BlobPtr blob) {
  const auto it = m.externals.find(std::string(conn));
  if (it == m.externals.end()) throw std::invalid_argument("no external storage");
  // Stored paths begin with a slash. "a/b/c.txt" becomes "/a/b/c.txt", and the loop then makes
  // "/a" and "/a/b". The search starts at position 1, or the leading slash would give a folder
  // with an empty name.
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  for (auto slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    // try_emplace() leaves a folder that is already there alone, along with its time. The file
    // itself is assigned below, which replaces earlier content at that path.
    it->second.items.try_emplace(path.substr(0, slash), ExternalItem{true, nullptr, now_text()});
  }
  it->second.items[path] = ExternalItem{false, std::move(blob), now_text()};
}

}  // namespace

void FakeServer::put_external_file(std::string_view conn, std::string path,
                                   std::string_view content) {
  impl_->with_model(
      [&](Model& m) { put_external_blob(m, conn, std::move(path), m.store.put(content)); });
}

void FakeServer::put_external_file_from(std::string_view conn, std::string path,
                                        const std::filesystem::path& file) {
  Digests digests;
  if (!digest_file(file, digests)) throw std::runtime_error("cannot read " + file.string());
  impl_->with_model(
      [&](Model& m) { put_external_blob(m, conn, std::move(path), m.store.adopt(file, digests)); });
}

void FakeServer::set_external_read_only(std::string_view conn, bool read_only) {
  impl_->with_model([&](Model& m) {
    const auto it = m.externals.find(std::string(conn));
    if (it == m.externals.end()) throw std::invalid_argument("no external storage");
    // Only sets the flag. The setters above do not look at it, so a test can still change files on
    // the far side of a read-only connection.
    it->second.read_only = read_only;
  });
}

// An unknown connection throws, while a missing path or a folder gives nullopt, so a test can
// check that a file is gone. The path is looked up as given and needs its leading slash, which is
// not added here as it is on writing.
std::optional<std::string> FakeServer::external_file(std::string_view conn,
                                                     std::string_view path) const {
  const BlobPtr blob = impl_->with_model([&](Model& m) -> BlobPtr {
    const auto it = m.externals.find(std::string(conn));
    if (it == m.externals.end()) throw std::invalid_argument("no external storage");
    const auto item = it->second.items.find(std::string(path));
    if (item == it->second.items.end() || item->second.folder) return nullptr;
    return item->second.blob;
  });
  if (!blob) return std::nullopt;
  std::ifstream in(blob->path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void FakeServer::add_notification(std::string_view login, const nlohmann::json& notification) {
  impl_->with_model([&](Model& m) { m.notify(m.user_named(login).id, notification); });
}

std::string FakeServer::make_shortcut(std::string_view parent_id, std::string_view target_id,
                                      std::string name) {
  return impl_->with_model([&](Model& m) {
    const Node& target = node_of(m, target_id);
    const Node& parent = node_of(m, parent_id);
    // The shortcut takes the target's type, so one to a folder is itself a node of type "folder".
    // It gets no version of its own. The target is read again on the next line, so making a node
    // must leave references to the others valid.
    Node& made = m.make_node(parent, std::move(name), target.type, parent.owner);
    made.shortcut_target = target.id;
    m.record("created", made);
    return made.id;
  });
}

std::string FakeServer::add_comment(std::string_view node_id, std::string_view login,
                                    std::string text, std::optional<std::string> edited_at) {
  return impl_->with_model([&](Model& m) {
    Comment& cm = m.add_comment(node_of(m, node_id), m.user_named(login).id, std::move(text));
    // Without this a comment counts as not edited; the model's add_comment() is not given such a
    // time.
    if (edited_at) cm.edited_at = std::move(*edited_at);
    return cm.id;
  });
}

std::string FakeServer::add_tag(std::string name, std::string color) {
  return impl_->with_model([&](Model& m) {
    Tag t{m.next_id("tag"), std::move(name), std::move(color)};
    const std::string id = t.id;
    m.tags.emplace(id, std::move(t));
    return id;
  });
}

void FakeServer::set_node_tags(std::string_view node_id, std::vector<std::string> tag_ids) {
  impl_->with_model([&](Model& m) {
    Node& n = node_of(m, node_id);
    // All ids are checked before the node changes, so one unknown tag leaves the old tags as they
    // were. The new list replaces the old one, and an empty list clears it.
    for (const auto& id : tag_ids) {
      if (!m.tags.count(id)) throw std::invalid_argument("no tag " + id);
    }
    n.tag_ids = std::move(tag_ids);
    m.record("updated", n);
  });
}

void FakeServer::set_tag_palette(std::vector<std::string> colors) {
  impl_->with_model([&](Model& m) { m.tag_palette = colors; });
}

void FakeServer::add_views(std::string_view node_id, std::string_view login, std::uint64_t count,
                           std::string at) {
  impl_->with_model([&](Model& m) {
    m.add_views(node_of(m, node_id), m.user_named(login).id, count,
                at.empty() ? now_text() : std::move(at));
  });
}

void FakeServer::set_subscription_options(const nlohmann::json& events,
                                          const nlohmann::json& channels) {
  impl_->with_model([&](Model& m) {
    m.subscription_events = events;
    m.subscription_channels = channels;
  });
}

void FakeServer::set_subscription(std::string_view node_id, std::string_view login,
                                  std::vector<std::string> events,
                                  std::vector<std::string> channels) {
  impl_->with_model([&](Model& m) {
    const Node& n = node_of(m, node_id);
    // One entry for each pair of user and node, so a second call replaces the first. The words are
    // stored without comparing them with the options set above.
    m.subscriptions[{m.user_named(login).id, n.id}] = {{"events", events}, {"channels", channels}};
  });
}

void FakeServer::set_reshare_owner_notified(bool notified) {
  impl_->with_model([&](Model& m) { m.reshare_notifies_owner = notified; });
}

void FakeServer::set_link_policy(const nlohmann::json& patch) {
  impl_->with_model([&](Model& m) {
    // Starts from the defaults each time, so patches of earlier calls do not add up and an empty
    // object restores the default policy. A null in the patch removes its key. The share policy
    // below works the same way.
    m.link_policy = Model::default_link_policy();
    m.link_policy.merge_patch(patch);
  });
}

void FakeServer::set_share_policy(const nlohmann::json& patch) {
  impl_->with_model([&](Model& m) {
    m.share_policy = Model::default_share_policy();
    m.share_policy.merge_patch(patch);
  });
}

std::string FakeServer::add_link(std::string_view node_id, const nlohmann::json& fields) {
  return impl_->with_model([&](Model& m) {
    const Node& n = node_of(m, node_id);
    nlohmann::json link = m.new_link(n, n.owner);
    // Read before the merge, so the link is filed under the id the server made even if the fields
    // bring another "id". Fields not named keep the values of new_link(), and a null removes one.
    const std::string id = link["id"];
    link.merge_patch(fields);
    m.links[id] = link;
    return id;
  });
}

void FakeServer::approve_link(std::string_view link_id) {
  impl_->with_model([&](Model& m) {
    const auto it = m.links.find(std::string(link_id));
    if (it == m.links.end()) throw std::invalid_argument("no link " + std::string(link_id));
    nlohmann::json& link = it->second;
    link["status"] = "active";
    // A link that already has an address keeps it, so approving again does not change what was
    // sent out. The test is for a missing key, which is how add_link() leaves a link whose "url"
    // was given as null.
    if (!link.contains("url")) link["url"] = m.base_url + "/l/" + random_token(9);
    // Only a link that went through a request for approval has this key; the request is then
    // closed along with it. One made by add_link() may have none.
    if (const auto approval = link.find("approval_id"); approval != link.end()) {
      m.link_approvals[approval->get<std::string>()]["status"] = "approved";
    }
  });
}

void FakeServer::add_node_event(std::string_view node_id, std::string kind, std::string_view login,
                                const nlohmann::json& details) {
  impl_->with_model([&](Model& m) {
    m.log_event(node_of(m, node_id), std::move(kind), m.user_named(login).id, details);
  });
}

// ---------------------------------------------------------------- knobs

void FakeServer::set_directory_page_size(std::size_t items) {
  impl_->with_model([&](Model& m) { m.directory_page_size = items; });
}

void FakeServer::set_page_size(std::size_t items) {
  // A page of zero items would not move a listing forward, so zero is raised to one.
  impl_->with_model([&](Model& m) { m.page_size = items == 0 ? 1 : items; });
}

void FakeServer::set_upload_params(std::uint64_t block_size, std::uint32_t parallel) {
  impl_->with_model([&](Model& m) {
    m.block_size = block_size;
    m.parallel = parallel;
  });
}

void FakeServer::set_storing_polls(unsigned polls) {
  impl_->with_model([&](Model& m) { m.storing_polls = polls; });
}

void FakeServer::set_download_redirect(DownloadRedirect mode) {
  impl_->with_model([&](Model& m) { m.redirect = mode; });
}

void FakeServer::set_long_poll_cap(std::chrono::seconds cap) {
  impl_->with_model([&](Model& m) { m.long_poll_cap = cap; });
}

void FakeServer::reset_change_feed() {
  impl_->with_model([](Model& m) {
    // The epoch changes before the waiting requests are woken, so they find the new value when
    // they look. The callback runs with the model's lock held. It is empty before start() sets it
    // and after the destructor clears it, hence the test.
    ++m.feed_epoch;
    if (m.on_change) m.on_change();
  });
}

// ---------------------------------------------------------------- scripts, log

void FakeServer::script(std::string_view route, std::vector<Step> steps) {
  // Scripts, the request log and the counters belong to the backend or the listener and not to the
  // model, so these calls do not go through with_model().
  impl_->backend->script(route, std::move(steps));
}

void FakeServer::clear_scripts() {
  impl_->backend->clear_scripts();
}

void FakeServer::fail_nth(std::uint64_t n, Step step, bool repeats) {
  impl_->backend->fail_nth(n, std::move(step), repeats);
}

std::uint64_t FakeServer::counted() const {
  return impl_->backend->counted();
}

std::vector<LoggedRequest> FakeServer::requests() const {
  // nullopt asks for the whole log; the overload below passes a route to narrow it.
  return impl_->backend->requests(std::nullopt);
}

std::vector<LoggedRequest> FakeServer::requests(std::string_view route) const {
  return impl_->backend->requests(route);
}

void FakeServer::clear_requests() {
  impl_->backend->clear_requests();
}

void FakeServer::on_request(std::function<void(const LoggedRequest&)> watcher) {
  impl_->backend->on_request(std::move(watcher));
}

std::size_t FakeServer::waiting_requests() const {
  // Reads a counter without the model's lock, so a test can poll it until a request has reached
  // its wait and only then make the change that should wake it. gated_requests() serves the same
  // way before release_gated().
  return impl_->backend->waiting.load();
}

std::size_t FakeServer::gated_requests() const {
  return impl_->backend->gated.load();
}

std::uint64_t FakeServer::connections_accepted() const {
  return impl_->http->accepted();
}

void FakeServer::release_gated() {
  impl_->http->release_gated();
}

}  // namespace sk::fake

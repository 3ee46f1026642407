/*
 * Answers the server's requests from one in-memory model. A request passes through begin(), which
 * logs it and picks a scripted fault, then answer(), which builds the response from that fault or
 * the matching route, then finish(), which puts the final status in the log under the index that
 * begin() gave. One mutex guards the model, scripts, counters and log. It is not recursive, so a
 * thread holding lock() must not call a method that takes it.
 */
#include "backend.h"

#include <iostream>

namespace sk::fake {

namespace {

constexpr std::uint64_t kJsonBodyLimit = 16u << 20;
// Enough for any JSON body; block bodies are logged by size, not kept whole.
constexpr std::size_t kLoggedBodyBytes = 64u << 10;

// The digests of a scripted "wrong checksum" answer: well-formed, but wrong.
std::string spoiled(std::string digest) {
  // '0' becomes '1' and anything else '0', so "0a1" turns into "100": same length, still hex,
  // different at every position.
  for (auto& c : digest) c = c == '0' ? '1' : '0';
  return digest;
}

}  // namespace

Backend::Backend(std::filesystem::path content_dir) : model_(std::move(content_dir)) {
  // The model keeps the address of this object's mutex, so it must not outlive the Backend.
  model_.guard = &mutex_;
  add_auth_routes(routes_);
  add_account_routes(routes_);
  add_node_routes(routes_);
  add_social_routes(routes_);
  add_sharing_routes(routes_);
  add_org_routes(routes_);
  add_external_routes(routes_);
  add_feed_routes(routes_);
  add_transfer_routes(routes_);
  add_update_routes(routes_);
}

BodyPlan Backend::body_plan(const Request& req) {
  if (req.method == "PUT" && req.api && req.segments.size() == 4 && req.segments[0] == "uploads" &&
      req.segments[2] == "blocks") {
    auto guard = lock();
    const auto it = model_.uploads.find(req.segments[1]);
    // An unknown upload id falls back to the model's block size, so the body still gets a limit
    // and the refusal is left to the route.
    const auto block_size = it == model_.uploads.end() ? model_.block_size : it->second.block_size;
    return {false, std::max<std::uint64_t>(block_size, 1)};
  }
  if (req.method == "PUT" && req.api && req.segments.size() == 3 && req.segments[0] == "external" &&
      req.segments[2] == "content") {
    return {true, 0};
  }
  return {false, kJsonBodyLimit};
}

std::filesystem::path Backend::scratch_file() {
  auto guard = lock();
  return model_.store.scratch_path("in-");
}

// Lock order is watcher_mu_ first, then mutex_. The entry is copied while still locked, because
// the log may grow or be cleared once the mutex is released. The watcher runs without the mutex
// and so may call requests() or script(), but not on_request(), which would wait for the lock this
// thread holds shared.
Backend::Dispatch Backend::begin(const Request& req) {
  const std::shared_lock watching(watcher_mu_);
  auto guard = lock();
  Dispatch d = dispatch(req);
  if (!watcher_) return d;
  const LoggedRequest seen = log_.back();
  guard.unlock();
  watcher_(seen);
  return d;
}

Backend::Dispatch Backend::dispatch(const Request& req) {
  LoggedRequest entry;
  entry.method = req.method;
  entry.target = req.target;
  entry.path = req.path;
  entry.query = req.query;
  entry.headers = req.headers;
  entry.body = req.body.substr(0, kLoggedBodyBytes);
  entry.body_size = req.body_size;
  bool method_mismatch = false;
  if (const Route* r = routes_.find(req, method_mismatch)) entry.route = r->name;
  log_.push_back(std::move(entry));

  Dispatch d;
  // Numbers keep rising across clears: with 5 entries cleared and 2 logged since, the index is 5 +
  // 2 - 1 = 6.
  d.log_index = log_base_ + log_.size() - 1;
  const std::string target = req.method + " " + req.target;
  const bool repeat = failed_target_ && *failed_target_ == target;
  // Forgotten at once, so only the very next request can count as the repeat.
  failed_target_.reset();
  // The increment stands first so that repeats are counted too. With n = 3 and repeats on, request
  // 3 fails; request 4 fails as well if its method and target are the same; request 5 gets
  // through, since a repeat is not remembered again. A fail_at_ of 0 never matches, as the count
  // is already 1 here.
  if (++counted_ == fail_at_ || repeat) {
    if (nth_repeats_ && !repeat) failed_target_ = target;
    d.step = nth_step_;
    // Returns before the scripts are looked at, so this failure uses up no scripted step.
    return d;
  }
  // The first matching route with steps left gives one step. Emptied queues are passed over, so a
  // later overlapping pattern can then take its turn.
  for (auto& [route, steps] : scripts_) {
    if (!steps.empty() && RoutePattern::parse(route).match(req) >= 0) {
      d.step = std::move(steps.front());
      steps.pop_front();
      break;
    }
  }
  return d;
}

Response Backend::answer(const Request& req, const std::optional<Step>& step) {
  // A step with a status replaces the route altogether: no handler runs and the model stays as it
  // was. With status 0 the route runs and only the checksum fault and headers are added.
  if (step && step->status != 0) {
    Response r;
    if (step->raw_body) {
      r.status = step->status;
      r.body = *step->raw_body;
      if (!step->content_type.empty()) r.headers.emplace_back("Content-Type", step->content_type);
    } else {
      json extra = json::object();
      if (step->retry_after_s) extra["retry_after_s"] = *step->retry_after_s;
      if (!step->action.empty()) extra["action"] = step->action;
      if (!step->received.empty()) extra["received"] = ranges_json(step->received);
      r = error_answer(step->status, step->code, step->message, std::move(extra));
    }
    for (const auto& [name, value] : step->headers) r.set_header(name, value);
    return r;
  }
  // A request that brings its own CRC is refused before the route sees it. Otherwise the route
  // runs and the digests in its response are spoiled below.
  if (step && step->wrong_checksum && req.header("x-sk-crc32")) {
    return error_answer(422, "checksum_mismatch", "Контрольная сумма блока не совпала");
  }
  Response r = route(req);
  if (step && step->wrong_checksum) {
    for (auto& [name, value] : r.headers) {
      if (iequals(name, "x-sk-sha256") || iequals(name, "x-sk-crc32")) value = spoiled(value);
    }
  }
  for (const auto& [name, value] : step ? step->headers : Headers{}) r.set_header(name, value);
  return r;
}

Response Backend::route(const Request& req) {
  // Held until the handler returns, so handlers run one at a time.
  auto guard = lock();
  // Counted before the lookup and the checks, so refused writes and unknown addresses count too.
  if (req.method != "GET" && req.method != "HEAD") ++model_.writes;
  bool method_mismatch = false;
  const Route* r = routes_.find(req, method_mismatch);
  if (!r) {
    return method_mismatch ? error_answer(405, "method_not_allowed", "Метод не поддерживается")
                           : error_answer(404, "not_found", "Нет такого адреса");
  }
  try {
    return authorised(*r, req);
  } catch (const ApiError& e) {
    return error_answer(e.status, e.code, e.message, e.extra);
  } catch (const std::exception& e) {
    std::cerr << "sk-fakeserver: " << r->name << ": " << e.what() << '\n';
    return error_answer(500, "internal", e.what());
  }
}

Response Backend::authorised(const Route& route, const Request& req) {
  Ctx ctx{model_, req};
  if (!route.auth) return route.handler(ctx);

  const auto header = req.header("Authorization");
  // Matches only at position 0 and is case-sensitive; the 7 below is the length of "Bearer ". The
  // code after each check relies on fail() not returning.
  if (!header || header->rfind("Bearer ", 0) != 0) {
    fail(401, "unauthorized", "Требуется вход", {{"action", "relogin"}});
  }
  const auto found = model_.access_index.find(header->substr(7));
  if (found == model_.access_index.end()) {
    fail(401, "unauthorized", "Сеанс не найден", {{"action", "relogin"}});
  }
  // at() throws if the index names a missing session, which route() turns into a 500, so both maps
  // must change together.
  Session& session = model_.sessions.at(found->second);
  if (session.access_expires <= Clock::now()) {
    fail(401, "token_expired", "Срок действия токена истёк");
  }
  User& user = model_.user(session.user_id);
  if (user.disabled) {
    fail(403, "account_disabled", "Учётная запись отключена", {{"action", "contact_admin"}});
  }
  const auto device_id = req.header("x-sk-device").value_or(session.device_id);
  if (const auto d = model_.devices.find(device_id); d != model_.devices.end()) {
    Device& device = d->second;
    if (device.status == "revoked") {
      fail(401, "device_revoked", "Доступ с этого устройства отозван", {{"action", "relogin"}});
    }
    if (device.status == "wiped") fail(403, "device_wiped", "Данные устройства стёрты");
    // Reached only after the status checks, so a revoked or wiped device does not look recently
    // seen.
    device.last_seen_at = now_text();
  }
  ctx.user = &user;
  ctx.session = &session;
  return route.handler(ctx);
}

void Backend::finish(std::size_t log_index, int status) {
  auto guard = lock();
  // The entry may have been cleared while the request was in flight. After 3 entries are cleared,
  // index 2 is ignored and index 3 means log_[0].
  if (log_index >= log_base_ && log_index - log_base_ < log_.size()) {
    log_[log_index - log_base_].status = status;
  }
}

std::uint64_t Backend::feed_seq() {
  auto guard = lock();
  return model_.feed_seq();
}

// Replaces whatever steps are left for the same route text; a new text goes to the end and is
// tried last.
void Backend::script(std::string_view route, std::vector<Step> steps) {
  auto guard = lock();
  for (auto& [name, queue] : scripts_) {
    if (name == route) {
      queue.assign(steps.begin(), steps.end());
      return;
    }
  }
  scripts_.emplace_back(std::string(route), std::deque<Step>(steps.begin(), steps.end()));
}

void Backend::clear_scripts() {
  auto guard = lock();
  scripts_.clear();
}

void Backend::fail_nth(std::uint64_t n, Step step, bool repeats) {
  auto guard = lock();
  // Counting restarts here, so n = 1 means the next request.
  counted_ = 0;
  fail_at_ = n;
  nth_step_ = std::move(step);
  nth_repeats_ = repeats;
  failed_target_.reset();
}

std::uint64_t Backend::counted() {
  auto guard = lock();
  return counted_;
}

std::vector<LoggedRequest> Backend::requests(std::optional<std::string_view> route) {
  auto guard = lock();
  if (!route) return log_;
  std::vector<LoggedRequest> out;
  for (const auto& entry : log_) {
    if (entry.route == *route) out.push_back(entry);
  }
  return out;
}

void Backend::on_request(std::function<void(const LoggedRequest&)> watcher) {
  const std::unique_lock watching(watcher_mu_);
  watcher_ = std::move(watcher);
}

void Backend::clear_requests() {
  auto guard = lock();
  // The base must move before the log is emptied, while its size is still known.
  log_base_ += log_.size();
  log_.clear();
}

}  // namespace sk::fake

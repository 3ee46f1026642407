// The token record of one storage: the slot in memory, its copy in the secret store, the
// cache-key cell, and the refresh, serialised between tasks by the refresh lock and between
// processes by the lock file.

#include <fcntl.h>
#include <sys/file.h>

#include <fmt/format.h>

#include <cerrno>

#include "base/files.h"
#include "base/json_record.h"
#include "base/log.h"
#include "client/api_client.h"
#include "client/api_request.h"
#include "models/token_request.h"

namespace sk::client {

namespace {

// Waits on the blocking pool for as long as another process refreshes. The open descriptor holds
// an exclusive lock; closing it releases the lock.
Task<Result<files::Fd>> lock_exclusive(const std::filesystem::path& path,
                                       boost::asio::any_io_executor pool) {
  std::function<Result<files::Fd>()> job = [path]() -> Result<files::Fd> {
    if (path.has_parent_path()) {
      std::error_code error;
      std::filesystem::create_directories(path.parent_path(), error);
      if (error) return unexpected(Error::io(error));
    }
    // Never truncated: another process may hold its lock on this very file.
    auto fd = files::open(path, O_WRONLY | O_CREAT, 0600);
    if (!fd) return fd;
    while (::flock(fd->get(), LOCK_EX) != 0)
      if (errno != EINTR) return unexpected(files::errno_error(errno));
    return fd;
  };
  co_return co_await run_blocking(std::move(pool), std::move(job));
}

}  // namespace

Task<Result<std::string>> ApiClient::token_answer(const models::TokenRequest& request) {
  // No Authorization, no device header, and no refresh or resend on a 401.
  ApiRequest r;
  r.method = "POST";
  r.url = base_url_ + "auth/token";
  r.body = request.body();
  r.answer_limit = kRecordLimit;
  auto prepared = co_await authorize(r);
  if (!prepared) co_return unexpected(std::move(prepared.error()));
  auto response = co_await send(std::move(*prepared));
  if (!response) co_return unexpected(std::move(response.error()));
  if (response->status < 200 || response->status > 299)
    co_return unexpected(co_await decode_error_body(*response));
  co_return co_await response_text(*response);
}

Task<Result<models::TokenSet>> ApiClient::token_raw(const models::TokenRequest& request) {
  auto text = co_await token_answer(request);
  if (!text) co_return unexpected(std::move(text.error()));
  auto set = models::TokenSet::from_json(*text);
  if (!set) co_return unexpected(Error::contract(set.error().text()));
  co_return std::move(*set);
}

Task<Result<Ok>> ApiClient::load_tokens() {
  auto text = co_await secrets_->get(account_);
  if (!text) co_return unexpected(std::move(text.error()));
  if (!*text) co_return Ok{};
  auto stored = models::StoredTokens::from_json(**text);
  if (!stored) {
    log_warn(log::client, fmt::format("запись токенов в хранилище секретов не разобралась: {}",
                                      stored.error().text()));
    co_return Ok{};
  }
  auto guard = co_await slot_lock_.write();
  if (!guard) co_return unexpected(cancelled());
  slot_ = std::move(*stored);
  co_return Ok{};
}

Task<bool> ApiClient::has_tokens() {
  auto guard = co_await slot_lock_.read();
  co_return guard&& slot_.has_value();
}

Task<std::optional<std::chrono::nanoseconds>> ApiClient::token_expiry() {
  auto guard = co_await slot_lock_.read();
  if (!guard || !slot_) co_return std::nullopt;
  co_return std::max(remaining_life(*slot_, now()), std::chrono::nanoseconds::zero());
}

Task<std::optional<std::string>> ApiClient::device_id() {
  auto guard = co_await slot_lock_.read();
  if (!guard || !slot_) co_return std::nullopt;
  co_return slot_->device_id;
}

Task<Result<Ok>> ApiClient::set_tokens(models::TokenSet set) {
  co_return co_await store_tokens(std::move(set), std::nullopt);
}

Task<Result<Ok>> ApiClient::set_device_id(std::string id) {
  {
    auto guard = co_await slot_lock_.write();
    if (!guard) co_return unexpected(cancelled());
    if (slot_) slot_->device_id = std::move(id);
  }
  co_return co_await persist_tokens();
}

Task<Result<Ok>> ApiClient::clear_tokens() {
  co_return co_await store_tokens(std::nullopt, std::nullopt);
}

Task<Result<Ok>> ApiClient::retire() {
  {
    auto guard = co_await slot_lock_.write();
    if (!guard) co_return unexpected(cancelled());
    retired_ = true;
  }
  co_return co_await clear_tokens();
}

Task<Result<Ok>> ApiClient::store_tokens(std::optional<models::TokenSet> set,
                                         std::optional<std::uint64_t> generation) {
  const Timestamp obtained = now();
  {
    auto guard = co_await slot_lock_.write();
    if (!guard) co_return unexpected(cancelled());
    if (generation && *generation != generation_) {
      // A sign-out or a new sign-in came while the refresh waited for the server: it wins.
      if (slot_) co_return Ok{};
      co_return unexpected(Error::not_signed_in("выход выполнен"));
    }
    if (set && retired_) co_return unexpected(Error::not_signed_in("хранилище убрано"));
    if (!generation) ++generation_;
    if (set) {
      if (set->cache_key) cache_key_.set(set->cache_key);
      auto device = slot_ ? std::move(slot_->device_id) : std::nullopt;
      slot_ = models::StoredTokens{std::move(*set), obtained, std::move(device)};
    } else {
      cache_key_.set(std::nullopt);
      slot_.reset();
    }
  }
  co_return co_await persist_tokens();
}

Task<Result<Ok>> ApiClient::persist_tokens() {
  // Held until the store has answered, so that saves never interleave with replacements.
  auto guard = co_await slot_lock_.read();
  if (!guard) co_return unexpected(cancelled());
  if (!slot_) co_return co_await secrets_->remove(account_);
  // The cache key is never written (the record's writer leaves it out).
  std::string text = json::to_json(*slot_);
  co_return co_await secrets_->set(account_, std::move(text));
}

Task<Result<bool>> ApiClient::adopt_newer_stored(Timestamp seen) {
  auto text = co_await secrets_->get(account_);
  if (!text) co_return unexpected(std::move(text.error()));
  if (!*text) co_return false;
  auto stored = models::StoredTokens::from_json(**text);
  if (!stored || !(stored->obtained_at > seen)) co_return false;
  log_info(log::client, "токены обновил другой процесс, берём его запись");
  auto guard = co_await slot_lock_.write();
  if (!guard) co_return unexpected(cancelled());
  slot_ = std::move(*stored);
  co_return true;
}

Task<Result<Ok>> ApiClient::refresh_tokens() {
  co_return co_await refresh_since(std::nullopt);
}

Task<Result<Ok>> ApiClient::refresh_since(std::optional<Timestamp> used) {
  auto refreshing = co_await refresh_lock_.lock();
  if (!refreshing) co_return unexpected(cancelled());
  std::optional<files::Fd> file;
  if (const auto path = lock_file()) {
    auto locked = co_await lock_exclusive(*path, executors_.blocking);
    if (!locked) co_return unexpected(std::move(locked.error()));
    file.emplace(std::move(*locked));
  }

  std::string refresh_token;
  Timestamp seen;
  std::uint64_t generation = 0;
  {
    auto guard = co_await slot_lock_.read();
    if (!guard) co_return unexpected(cancelled());
    if (!slot_) co_return unexpected(Error::not_signed_in("токенов нет"));
    // Refreshed by another task while this one waited for the locks: the caller's token is old,
    // the slot's is new, and refreshing again would spend the new one.
    if (used && slot_->obtained_at > *used) co_return Ok{};
    refresh_token = slot_->set.refresh_token;
    seen = slot_->obtained_at;
    generation = generation_;
  }

  // Another process may have refreshed while we waited for the lock file: its refresh token is
  // the live one now, ours is spent.
  auto adopted = co_await adopt_newer_stored(seen);
  if (!adopted) co_return unexpected(std::move(adopted.error()));
  if (*adopted) co_return Ok{};
  {
    auto guard = co_await slot_lock_.read();
    if (!guard) co_return unexpected(cancelled());
    if (slot_ && slot_->obtained_at > seen) co_return Ok{};  // another task stored tokens
  }

  const auto request = models::TokenRequest::for_refresh(std::move(refresh_token));
  auto set = co_await token_raw(request);
  if (!set) {
    // Any 401 ends the sign-in, with an error record or without one (a proxy's page, say): the
    // server no longer takes this refresh token, and keeping it would only repeat the refusal.
    const Error& e = set.error();
    if (e.status() == 401 || e.signin_gone()) {
      auto cleared = co_await store_tokens(std::nullopt, generation);
      if (!cleared) co_return unexpected(std::move(cleared.error()));
    }
    co_return unexpected(std::move(set.error()));
  }
  co_return co_await store_tokens(std::move(*set), generation);
}

}  // namespace sk::client

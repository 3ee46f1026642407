/*
 * Keeps a bounded list of connections that have not authenticated yet and makes room among them.
 * An arriving Standing joins the list unless it belongs to the owner; a passed request or the
 * connection's end takes it off. An arrival beyond the places drops the longest-held waiting one.
 * The list is guarded by its mutex, while the close callback runs on the connection's own
 * executor, with no lock held.
 */
#include "webdav/http/detail/standing.h"

#include <algorithm>
#include <utility>

#include <boost/asio/post.hpp>

namespace sk::webdav::http::detail {

namespace {

// The refusal after which a connection that never authenticated is closed.
constexpr unsigned kRefusalsKept = 2;

}  // namespace

Standing::Standing(std::shared_ptr<Newcomers> newcomers, boost::asio::any_io_executor ex,
                   bool own_user)
    : newcomers_(std::move(newcomers)), ex_(std::move(ex)), own_user_(own_user) {}

std::chrono::milliseconds Standing::limit(std::chrono::milliseconds full,
                                          const Limits& limits) const {
  return proven_ ? full : std::min(full, limits.unproven_idle);
}

bool Standing::answered(Response::Access access) {
  if (proven_) return true;
  if (access == Response::Access::passed) {
    proven_ = true;
    newcomers_->leave(*this);
    return true;
  }
  if (access == Response::Access::refused) ++refusals_;
  // The first refusal gives 1 < 2 and keeps the connection; the second gives 2 < 2 and ends it.
  return refusals_ < kRefusalsKept;
}

void Standing::set_close(std::function<void()> close) {
  close_ = std::move(close);
}

void Standing::set_waiting(bool waiting) {
  waiting_.store(waiting);
}

void Standing::ended() {
  waiting_.store(false);
  // The callback refers to the connection's stream, so a close posted earlier must find nothing to
  // call.
  close_ = nullptr;
  newcomers_->leave(*this);
}

void Newcomers::arrive(const std::shared_ptr<Standing>& standing) {
  if (standing->own_user_) return;
  std::shared_ptr<Standing> oldest;
  {
    std::lock_guard lock(mu_);
    held_.push_back(standing);
    if (held_.size() <= places_) return;
    // The newcomer itself is left out of the search.
    const auto newest = std::prev(held_.end());
    const auto it =
        std::find_if(held_.begin(), newest, [](const auto& s) { return s->waiting_.load(); });
    if (it == newest) return;  // all under way: their answers free places soon
    oldest = std::move(*it);
    held_.erase(it);
  }
  // Looked at again on its strand: a request may have begun meanwhile.
  boost::asio::post(oldest->ex_, [oldest] {
    if (oldest->waiting_.load() && oldest->close_) oldest->close_();
  });
}

void Newcomers::leave(const Standing& standing) {
  std::lock_guard lock(mu_);
  held_.remove_if([&](const auto& s) { return s.get() == &standing; });
}

}  // namespace sk::webdav::http::detail

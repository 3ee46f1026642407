#include "base/async.h"

#include <algorithm>
#include <list>
#include <optional>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace sk {

namespace asio = boost::asio;
using boost::system::error_code;

namespace detail {

using Handler = asio::any_completion_handler<void(error_code)>;

// Waiters are only ever move-constructed: the move assignment of Boost 1.81's
// any_completion_handler recurses without end.
struct Waiter {
  std::uint64_t id = 0;
  std::uint64_t arg = 0;       // what the primitive needs to know about this waiter
  asio::any_io_executor home;  // where the waiter resumes
  Handler handler;
};

// The waiters of one primitive and the state they wait on, under one plain lock that is held only
// for bookkeeping. A woken waiter resumes on its own executor, never inside the lock.
class WaitCore : public std::enable_shared_from_this<WaitCore> {
 public:
  virtual ~WaitCore() = default;

  // True once admitted; false when the wait was cancelled.
  Task<bool> wait(std::uint64_t arg) {
    {
      std::lock_guard lock(mu_);
      if (admit(arg, queue_.empty())) co_return true;
    }
    // Named, not a temporary of the co_await expression: GCC 12 destroys such temporaries twice.
    // The caller holds the core for the whole wait.
    auto initiation = [this, arg](auto handler) {
      asio::any_io_executor home = asio::get_associated_executor(handler);
      park(arg, std::move(home), std::move(handler));
    };
    auto token = asio::as_tuple(asio::use_awaitable);
    auto [ec] = co_await asio::async_initiate<decltype(token), void(error_code)>(initiation, token);
    co_return !ec;
  }

  // Changes the state under the lock, then wakes whoever may go on.
  template <class F>
  void update(F&& change) {
    std::vector<Waiter> ready;
    {
      std::lock_guard lock(mu_);
      change();
      grant(queue_, ready);
    }
    for (auto& w : ready) wake(std::move(w), {});
  }

 protected:
  // Under the lock: may a new waiter go on at once? Takes what it needs when it may.
  virtual bool admit(std::uint64_t arg, bool nobody_waiting) = 0;
  // Under the lock: moves the waiters that may go on now from the queue to `ready`.
  virtual void grant(std::list<Waiter>& queue, std::vector<Waiter>& ready) = 0;

  mutable std::mutex mu_;

 private:
  void park(std::uint64_t arg, asio::any_io_executor home, Handler handler) {
    std::unique_lock lock(mu_);
    if (admit(arg, queue_.empty())) {
      lock.unlock();
      wake(Waiter{0, arg, std::move(home), std::move(handler)}, {});
      return;
    }
    const std::uint64_t id = ++next_id_;
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([weak = weak_from_this(), id](asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        if (auto self = weak.lock()) self->cancel(id);
      });
    }
    queue_.push_back(Waiter{id, arg, std::move(home), std::move(handler)});
  }

  void cancel(std::uint64_t id) {
    std::optional<Waiter> cancelled;
    std::vector<Waiter> ready;
    {
      std::lock_guard lock(mu_);
      auto it =
          std::find_if(queue_.begin(), queue_.end(), [&](const Waiter& w) { return w.id == id; });
      if (it == queue_.end()) return;  // already granted: the grant stands
      cancelled.emplace(std::move(*it));
      queue_.erase(it);
      // Whoever queued behind it may go on now.
      grant(queue_, ready);
    }
    wake(std::move(*cancelled), asio::error::operation_aborted);
    for (auto& w : ready) wake(std::move(w), {});
  }

  static void wake(Waiter w, error_code ec) {
    asio::post(w.home, [h = std::move(w.handler), ec]() mutable { std::move(h)(ec); });
  }

  std::list<Waiter> queue_;
  std::uint64_t next_id_ = 0;
};

namespace {

class MutexCore final : public WaitCore {
 public:
  void unlock() {
    update([this] { locked_ = false; });
  }

 private:
  bool admit(std::uint64_t, bool nobody_waiting) override {
    if (locked_ || !nobody_waiting) return false;
    locked_ = true;
    return true;
  }
  void grant(std::list<Waiter>& queue, std::vector<Waiter>& ready) override {
    if (locked_ || queue.empty()) return;
    locked_ = true;
    ready.push_back(std::move(queue.front()));
    queue.pop_front();
  }

  bool locked_ = false;
};

enum : std::uint64_t { kReader, kWriter };

class RwCore final : public WaitCore {
 public:
  void unlock_read() {
    update([this] { --readers_; });
  }
  void unlock_write() {
    update([this] { writer_ = false; });
  }

 private:
  bool may(std::uint64_t kind) const { return !writer_ && (kind == kReader || readers_ == 0); }
  void take(std::uint64_t kind) {
    if (kind == kReader)
      ++readers_;
    else
      writer_ = true;
  }
  bool admit(std::uint64_t kind, bool nobody_waiting) override {
    if (!nobody_waiting || !may(kind)) return false;
    take(kind);
    return true;
  }
  void grant(std::list<Waiter>& queue, std::vector<Waiter>& ready) override {
    while (!queue.empty() && may(queue.front().arg)) {
      take(queue.front().arg);
      ready.push_back(std::move(queue.front()));
      queue.pop_front();
    }
  }

  std::uint64_t readers_ = 0;
  bool writer_ = false;
};

class NotifierCore final : public WaitCore {
 public:
  std::uint64_t epoch() const {
    std::lock_guard lock(mu_);
    return epoch_;
  }
  void notify() {
    update([this] { ++epoch_; });
  }

 private:
  bool admit(std::uint64_t seen, bool) override { return seen != epoch_; }
  void grant(std::list<Waiter>& queue, std::vector<Waiter>& ready) override {
    for (auto it = queue.begin(); it != queue.end();) {
      if (it->arg == epoch_) {
        ++it;
        continue;
      }
      ready.push_back(std::move(*it));
      it = queue.erase(it);
    }
  }

  std::uint64_t epoch_ = 0;
};

template <class Core>
Core& as(const std::shared_ptr<WaitCore>& core) {
  return static_cast<Core&>(*core);
}

}  // namespace
}  // namespace detail

using detail::MutexCore;
using detail::NotifierCore;
using detail::RwCore;

AsyncMutex::AsyncMutex() : core_(std::make_shared<MutexCore>()) {}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  auto core = core_;
  if (!co_await core->wait(0)) co_return Guard();
  co_return Guard(std::move(core));
}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    Guard gone(std::move(*this));
    core_ = std::move(other.core_);
  }
  return *this;
}

AsyncMutex::Guard::~Guard() {
  if (core_) detail::as<MutexCore>(core_).unlock();
}

AsyncRwLock::AsyncRwLock() : core_(std::make_shared<RwCore>()) {}

Task<AsyncRwLock::ReadGuard> AsyncRwLock::read() {
  auto core = core_;
  if (!co_await core->wait(detail::kReader)) co_return ReadGuard();
  co_return ReadGuard(std::move(core));
}

Task<AsyncRwLock::WriteGuard> AsyncRwLock::write() {
  auto core = core_;
  if (!co_await core->wait(detail::kWriter)) co_return WriteGuard();
  co_return WriteGuard(std::move(core));
}

AsyncRwLock::ReadGuard& AsyncRwLock::ReadGuard::operator=(ReadGuard&& other) noexcept {
  if (this != &other) {
    ReadGuard gone(std::move(*this));
    core_ = std::move(other.core_);
  }
  return *this;
}

AsyncRwLock::ReadGuard::~ReadGuard() {
  if (core_) detail::as<RwCore>(core_).unlock_read();
}

AsyncRwLock::WriteGuard& AsyncRwLock::WriteGuard::operator=(WriteGuard&& other) noexcept {
  if (this != &other) {
    WriteGuard gone(std::move(*this));
    core_ = std::move(other.core_);
  }
  return *this;
}

AsyncRwLock::WriteGuard::~WriteGuard() {
  if (core_) detail::as<RwCore>(core_).unlock_write();
}

Notifier::Notifier() : core_(std::make_shared<NotifierCore>()) {}

std::uint64_t Notifier::epoch() const {
  return detail::as<NotifierCore>(core_).epoch();
}

void Notifier::notify() {
  detail::as<NotifierCore>(core_).notify();
}

Task<bool> Notifier::wait(std::uint64_t seen) {
  auto core = core_;
  co_return co_await core->wait(seen);
}

BlockingJob::BlockingJob(const asio::any_io_executor& pool, std::function<void()> job)
    : seen_(done_.epoch()) {
  asio::post(pool, [done = done_, job = std::move(job)]() mutable {
    job();
    // What the job holds goes before its waiter hears of it: a waiter that goes on at once must
    // find the job's files closed and their locks released.
    job = nullptr;
    done.notify();
  });
}

Task<void> run_blocking(asio::any_io_executor pool, std::function<void()> job) {
  // A named coroutine function, not a temporary of the co_await expression (see above).
  auto on_pool = [&job]() -> Task<void> {
    job();
    co_return;
  };
  // The job cannot be cut short, so the caller's cancellation is not handed on: forwarded, it
  // would point into the caller's slot after the caller had freed it.
  co_await asio::co_spawn(
      pool, on_pool, asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

}  // namespace sk

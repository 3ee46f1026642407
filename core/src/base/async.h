#pragma once

// Asynchronous locks and wake-ups for coroutines (Asio has none). Every wait can be cancelled
// through the coroutine's cancellation slot, so it can race a stop signal: a cancelled wait gives
// an empty guard (or false) and leaves the primitive as if it had never waited.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace sk {

template <class T>
using Task = boost::asio::awaitable<T>;

namespace detail {
class WaitCore;
}

// Mutual exclusion; waiters are served in the order they came.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(std::shared_ptr<detail::WaitCore> core) : core_(std::move(core)) {}
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&& other) noexcept;
    ~Guard();
    // False when the wait was cancelled.
    explicit operator bool() const { return core_ != nullptr; }

   private:
    std::shared_ptr<detail::WaitCore> core_;
  };

  AsyncMutex();
  Task<Guard> lock();

 private:
  std::shared_ptr<detail::WaitCore> core_;
};

// Many readers or one writer. A waiting writer holds back readers that come after it, so a stream
// of readers cannot starve it.
class AsyncRwLock {
 public:
  class ReadGuard {
   public:
    ReadGuard() = default;
    explicit ReadGuard(std::shared_ptr<detail::WaitCore> core) : core_(std::move(core)) {}
    ReadGuard(ReadGuard&&) noexcept = default;
    ReadGuard& operator=(ReadGuard&& other) noexcept;
    ~ReadGuard();
    explicit operator bool() const { return core_ != nullptr; }

   private:
    std::shared_ptr<detail::WaitCore> core_;
  };

  class WriteGuard {
   public:
    WriteGuard() = default;
    explicit WriteGuard(std::shared_ptr<detail::WaitCore> core) : core_(std::move(core)) {}
    WriteGuard(WriteGuard&&) noexcept = default;
    WriteGuard& operator=(WriteGuard&& other) noexcept;
    ~WriteGuard();
    explicit operator bool() const { return core_ != nullptr; }

   private:
    std::shared_ptr<detail::WaitCore> core_;
  };

  AsyncRwLock();
  Task<ReadGuard> read();
  Task<WriteGuard> write();

 private:
  std::shared_ptr<detail::WaitCore> core_;
};

// A counter of events. A waiter names the count it has seen and wakes once the count differs, so
// an event between looking and waiting is never missed.
class Notifier {
 public:
  Notifier();
  std::uint64_t epoch() const;
  // Counts one event and wakes every waiter.
  void notify();
  // True once the count differs from `seen`; false when the wait was cancelled.
  Task<bool> wait(std::uint64_t seen);

 private:
  std::shared_ptr<detail::WaitCore> core_;
};

// A job on the blocking pool, started now and awaited later, so that the caller can go on
// meanwhile. Whatever the job touches must be owned by the job, since the awaiting task may be
// cancelled and leave first.
class BlockingJob {
 public:
  BlockingJob(const boost::asio::any_io_executor& pool, std::function<void()> job);
  // False when the wait was cancelled.
  Task<bool> wait() { return done_.wait(seen_); }

 private:
  Notifier done_;
  std::uint64_t seen_;
};

// The latest value of something that changes: readers copy it, or wait for the next write.
template <class T>
class Latest {
 public:
  struct Snapshot {
    T value;
    std::uint64_t version;
  };

  Latest() = default;
  explicit Latest(T value) : value_(std::move(value)) {}

  T get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  Snapshot snapshot() const {
    std::lock_guard lock(mu_);
    return {value_, changes_.epoch()};
  }
  // Replaces the value, counts a new version and wakes every waiting reader.
  void set(T value) {
    std::lock_guard lock(mu_);
    value_ = std::move(value);
    changes_.notify();
  }
  // True once a version later than `seen` exists; false when the wait was cancelled.
  Task<bool> changed(std::uint64_t seen) { return changes_.wait(seen); }

 private:
  mutable std::mutex mu_;
  T value_{};
  Notifier changes_;
};

// Runs blocking work on `pool` and resumes the caller on its own executor. The job must not
// throw.
Task<void> run_blocking(boost::asio::any_io_executor pool, std::function<void()> job);

// The same for work with a result.
template <class T>
Task<T> run_blocking(boost::asio::any_io_executor pool, std::function<T()> job) {
  std::optional<T> out;
  std::function<void()> wrapped = [&] { out.emplace(job()); };
  co_await run_blocking(std::move(pool), std::move(wrapped));
  co_return std::move(*out);
}

// Runs `task` on a strand of its own and waits for it; a cancellation of the caller reaches the
// task through that strand, where the task's own waits arm and end.
//
// The cancellation goes by a signal that the task and every emit on its way share. Asio's own
// forwarding posts an emit that points into the caller's slot, which the caller frees as it
// resumes: a cancellation that met the task's end ran on freed memory (the service crashed when a
// pair stopped just as another of its scheduler's waits ended).
template <class T>
Task<T> on_own_strand(Task<T> task) {
  namespace asio = boost::asio;
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto signal = std::make_shared<asio::cancellation_signal>();
  auto caller = co_await asio::this_coro::cancellation_state;
  if (auto slot = caller.slot(); slot.is_connected())
    slot.assign([signal, strand](asio::cancellation_type type) {
      asio::dispatch(strand, [signal, type] { signal->emit(type); });
    });
  auto running = asio::co_spawn(strand, std::move(task),
                                asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable));
  if constexpr (std::is_void_v<T>)
    co_await std::move(running);
  else
    co_return co_await std::move(running);
}

}  // namespace sk

/*
 * Runs coroutines as a group that can be counted, cancelled and waited for. Each spawned task has
 * an entry with its executor and cancellation signal; its completion handler erases the entry and
 * notifies the waiters, which then look at the size again. The shared state is held by the
 * handlers too, so it outlives the group object if a task ends later.
 */
#include "webdav/http/detail/task_group.h"

#include <exception>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace sk::webdav::http::detail {

namespace asio = boost::asio;

struct TaskGroup::State {
  struct Entry {
    asio::any_io_executor ex;
    asio::cancellation_signal signal;
  };
  mutable std::mutex mu;
  std::map<std::uint64_t, std::unique_ptr<Entry>> live;
  std::uint64_t next_id = 0;
  Notifier changed;

  // On the entry's executor, where its task runs; the entry leaves the map only there as well.
  void emit(std::uint64_t id) {
    asio::cancellation_signal* signal = nullptr;
    {
      std::lock_guard lock(mu);
      auto it = live.find(id);
      if (it == live.end()) return;
      signal = &it->second->signal;
    }
    // Emitted after the lock is released: whatever runs inside the emit may come back to this
    // group, and the mutex is not recursive.
    signal->emit(asio::cancellation_type::terminal);
  }
};

TaskGroup::TaskGroup() : state_(std::make_shared<State>()) {}

std::uint64_t TaskGroup::spawn(const asio::any_io_executor& ex, Task<void> task) {
  std::uint64_t id = 0;
  asio::cancellation_slot slot;
  {
    std::lock_guard lock(state_->mu);
    id = ++state_->next_id;
    auto entry = std::make_unique<State::Entry>();
    entry->ex = ex;
    slot = entry->signal.slot();
    // Entered before the task is launched, so that its completion finds an entry to erase. The
    // entry sits behind a pointer and its signal never moves while the slot is in use.
    state_->live.emplace(id, std::move(entry));
  }
  auto done = [state = state_, id](std::exception_ptr) {
    // A task that threw has ended all the same; what it held is released with its frame.
    {
      std::lock_guard lock(state->mu);
      state->live.erase(id);
    }
    state->changed.notify();
  };
  asio::co_spawn(ex, std::move(task), asio::bind_cancellation_slot(slot, std::move(done)));
  return id;
}

void TaskGroup::cancel(std::uint64_t id) {
  asio::any_io_executor ex;
  {
    std::lock_guard lock(state_->mu);
    auto it = state_->live.find(id);
    if (it == state_->live.end()) return;
    ex = it->second->ex;
  }
  // The id travels, not the entry: the task may end before the post runs, and emit then finds
  // nothing.
  asio::post(ex, [state = state_, id] { state->emit(id); });
}

void TaskGroup::cancel_all() {
  std::vector<std::uint64_t> ids;
  {
    std::lock_guard lock(state_->mu);
    // The ids are copied out because cancel takes the same mutex.
    for (const auto& [id, entry] : state_->live) ids.push_back(id);
  }
  for (auto id : ids) cancel(id);
}

std::size_t TaskGroup::size() const {
  std::lock_guard lock(state_->mu);
  return state_->live.size();
}

Task<bool> TaskGroup::wait_below(std::size_t n) {
  for (;;) {
    // Read before the size: a task that ends between the check and the wait then counts as a
    // change after this epoch and is not missed.
    const auto seen = state_->changed.epoch();
    if (size() < n) co_return true;
    auto wait = state_->changed.wait(seen);
    if (!co_await std::move(wait)) co_return false;
  }
}

Task<void> TaskGroup::wait_all() {
  const auto ex = co_await asio::this_coro::executor;
  for (;;) {
    const auto seen = state_->changed.epoch();
    if (size() == 0) co_return;
    // Spawned apart with no cancellation slot, so that the caller's cancellation cannot end it.
    auto wait = state_->changed.wait(seen);
    auto token = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
    co_await asio::co_spawn(ex, std::move(wait), token);
  }
}

}  // namespace sk::webdav::http::detail

#pragma once

// Watches a pair's local folder and turns the file-system events below it into debounced change
// signals: one signal once the folder has been quiet for a while, however many events came
// before. The scheduler loop of the pair runs a cycle on each signal.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "base/async.h"
#include "base/error.h"
#include "sync/types.h"
#include "transport/transport.h"

namespace sk::sync {

// How long the folder must stay quiet after its last event before a signal goes out.
inline constexpr std::chrono::milliseconds kQuietPeriod{1500};

// How the files begin that the self-check writes and removes in a pair's folder to test that it
// is writable (a random part follows); their events are not changes.
inline constexpr std::string_view kSelfCheckProbe = ".skerry-write-test-";

// Signals that wait for a reader; a busier folder cannot pile up more work than this.
inline constexpr int kMaxPendingChanges = 4;

namespace detail {
class ChangeChannel;
}

// The receiving end of a watcher's change signals. Copies share one channel, and it outlives the
// watcher so that the reader can take what is pending after the watcher is gone.
class Changes {
 public:
  explicit Changes(std::shared_ptr<detail::ChangeChannel> channel) : channel_(std::move(channel)) {}

  // True for a signal. False once the watcher has stopped, all its work has ended and the
  // pending signals have been taken; false too when the wait is cancelled.
  Task<bool> next();

 private:
  std::shared_ptr<detail::ChangeChannel> channel_;
};

class FolderWatcher {
 public:
  // Watches `folder` and every folder below it, now and as they appear. Events are read on
  // `executors.io`; folders that appear later are walked on `executors.blocking`. Walks `folder`
  // itself, so call it where blocking work may run. Fails with the system's error when the folder
  // is missing or cannot be watched. The folders of `left_out` are not watched wherever they lie
  // below it: their changes are not the pair's.
  static Result<std::unique_ptr<FolderWatcher>> start(
      const transport::Executors& executors, const std::filesystem::path& folder,
      std::chrono::milliseconds quiet = kQuietPeriod, std::vector<FolderId> left_out = {});

  Changes changes() const { return Changes(channel_); }

  // Stops watching without waiting: the watcher's tasks own what they use, and the change
  // channel closes once they have ended.
  ~FolderWatcher();
  FolderWatcher(const FolderWatcher&) = delete;
  FolderWatcher& operator=(const FolderWatcher&) = delete;

  struct State;

 private:
  FolderWatcher(std::shared_ptr<State> state, std::shared_ptr<detail::ChangeChannel> channel);

  std::shared_ptr<State> s_;
  std::shared_ptr<detail::ChangeChannel> channel_;
};

}  // namespace sk::sync

/*
 * Runs jobs on detached threads, finds or makes the app-group folder, and writes log lines. Each
 * queue is one ThreadQueue, made on first use, whose mutex guards the job list and both counters.
 * The log and the setting of its sink share another mutex.
 */
#include "fp_system.h"

#include <sys/stat.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

namespace fp {

namespace {

// Grows a thread whenever every thread is busy, as the system's queues do for work that blocks,
// up to a bound past which jobs wait their turn.
class ThreadQueue final : public WorkQueue {
 public:
  void async(std::function<void()> job) override {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
    // A new thread finds the job in the list by itself and needs no wake-up. At 64 busy threads
    // the notify reaches nobody, and the job stays listed until one of them returns to the wait.
    if (idle_ == 0 && threads_ < kMaxThreads) {
      ++threads_;
      std::thread([this] { work(); }).detach();
    } else {
      ready_.notify_one();
    }
  }

 private:
  static constexpr int kMaxThreads = 64;

  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      ready_.wait(lock, [this] { return !jobs_.empty(); });
      --idle_;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      // The job runs unlocked, so it may queue further jobs here and others can start meanwhile.
      lock.unlock();
      job();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  int threads_ = 0;
  int idle_ = 0;
};

std::mutex& log_mutex() {
  static std::mutex mu;
  return mu;
}

std::function<void(std::string_view)>& log_sink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

// stat follows links, so a symbolic link to a folder is accepted.
bool make_folder(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), S_IRWXU) == 0) return true;
  struct stat st {};
  return errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Never destroyed: their threads may still hold them while the process ends.
WorkQueue& userInitiatedQueue() {
  static auto* queue = new ThreadQueue;
  return *queue;
}

WorkQueue& utilityQueue() {
  static auto* queue = new ThreadQueue;
  return *queue;
}

std::optional<std::filesystem::path> containerForSecurityApplicationGroup(
    std::string_view groupIdentifier) {
  const char* home = std::getenv("HOME");
  if (!home || !*home || groupIdentifier.empty() ||
      groupIdentifier.find('/') != std::string_view::npos)
    return std::nullopt;
  const std::filesystem::path library = std::filesystem::path(home) / "Library";
  const auto groups = library / "Group Containers";
  const auto container = groups / std::string(groupIdentifier);
  // mkdir makes one level at a time, so the order runs from the outermost folder inwards.
  if (!make_folder(library) || !make_folder(groups) || !make_folder(container)) return std::nullopt;
  return container;
}

void systemLog(std::string_view line) {
  std::lock_guard lock(log_mutex());
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  // Called with the mutex held: a sink that logs or replaces itself would deadlock.
  if (log_sink()) log_sink()(line);
}

void setLogSink(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(log_mutex());
  log_sink() = std::move(sink);
}

}  // namespace fp

#include "sync/watcher.h"

#include <sys/inotify.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/files.h"
#include "base/log.h"
#include "sync/ignore.h"

namespace sk::sync {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace detail {

// Bounded to kMaxPendingChanges signals; a signal beyond that is dropped, since one pending
// signal already means "look again".
class ChangeChannel {
 public:
  void push() {
    {
      std::lock_guard lock(mu_);
      if (closed_ || pending_ >= kMaxPendingChanges) return;
      ++pending_;
    }
    ready_.notify();
  }

  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    ready_.notify();
  }

  // A signal taken (true), the channel closed and empty (false), or nothing yet (empty).
  std::optional<bool> take() {
    std::lock_guard lock(mu_);
    if (pending_ > 0) {
      --pending_;
      return true;
    }
    if (closed_) return false;
    return std::nullopt;
  }

  Notifier ready_;

 private:
  std::mutex mu_;
  int pending_ = 0;
  bool closed_ = false;
};

}  // namespace detail

Task<bool> Changes::next() {
  auto channel = channel_;
  for (;;) {
    // The count is read before looking, so a push in between still wakes the wait.
    const std::uint64_t seen = channel->ready_.epoch();
    if (auto taken = channel->take()) co_return *taken;
    const bool woke = co_await channel->ready_.wait(seen);
    if (!woke) co_return false;
  }
}

namespace {

// Reads and opens are not changes: the sync cycle reads the folder on every run.
constexpr std::uint32_t kEvents = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE |
                                  IN_DELETE_SELF | IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF;

constexpr std::size_t kReadBuffer = 64 * 1024;

using WatchMap = std::unordered_map<int, fs::path>;

// Whether the folder at `dir` is one the watcher leaves out.
bool left_out(const std::vector<FolderId>& out, const fs::path& dir) {
  if (out.empty()) return false;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  const FolderId id{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  return std::find(out.begin(), out.end(), id) != out.end();
}

bool limit_reached(int code) {
  return code == ENOSPC || code == ENOMEM;
}

// Watches `top` and every folder below it, links not followed except `top` itself when
// `follow_top`. A folder's watch is recorded before its entries are read, so a folder created in
// it after the read arrives as an event of a known watch and is walked then. Gives the system's
// error code for `top` itself, or when the system's watch limit is reached, else 0; a folder below
// that vanished or cannot be read is skipped.
int watch_tree(int fd, const fs::path& top, bool follow_top, WatchMap& dirs,
               const std::vector<FolderId>& out) {
  std::vector<fs::path> todo{top};
  bool first = true;
  while (!todo.empty()) {
    fs::path dir = std::move(todo.back());
    todo.pop_back();
    if (!(first && follow_top) && left_out(out, dir)) continue;
    const std::uint32_t flags =
        kEvents | IN_ONLYDIR | (first && follow_top ? 0u : std::uint32_t{IN_DONT_FOLLOW});
    const int wd = ::inotify_add_watch(fd, dir.c_str(), flags);
    if (wd < 0) {
      const int code = errno;
      if (first || limit_reached(code)) return code;
      continue;
    }
    first = false;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code type_ec;
      if (it->symlink_status(type_ec).type() == fs::file_type::directory) {
        todo.push_back(it->path());
      }
    }
    // A folder moved inside the tree keeps its watch; the new path replaces the old one.
    dirs.insert_or_assign(wd, std::move(dir));
  }
  return 0;
}

// A watched folder was moved: its watch, and those of the folders below it, stay only where the
// recorded path still leads to the watched folder. A move inside the tree has recorded the new path
// by now (its arrival is walked first), or will walk it again when its arrival comes later; a
// folder moved out of the tree would otherwise keep waking the pair.
void drop_moved_out(int fd, int moved, WatchMap& dirs, const std::vector<FolderId>& out) {
  const auto top = dirs.find(moved);
  if (top == dirs.end()) return;
  const fs::path base = top->second;
  std::vector<std::pair<int, fs::path>> below;
  for (const auto& [wd, path] : dirs) {
    const auto rel = path.lexically_relative(base);
    if (!rel.empty() && *rel.begin() != "..") below.emplace_back(wd, path);
  }
  for (const auto& [wd, path] : below) {
    // Asking again for the path's watch gives the same one only for the same folder.
    const int now = ::inotify_add_watch(fd, path.c_str(), kEvents | IN_ONLYDIR | IN_DONT_FOLLOW);
    if (now == wd) continue;
    ::inotify_rm_watch(fd, wd);
    dirs.erase(wd);
    // Another folder has taken the path meanwhile: it is inside the tree and gets its watches.
    if (now >= 0) watch_tree(fd, path, false, dirs, out);
  }
}

// What the watch of a missing root's nearest folder listens for: the way down to the root
// appearing, and that folder going too.
constexpr std::uint32_t kLookoutEvents =
    IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

}  // namespace

struct FolderWatcher::State {
  State(const transport::Executors& executors, fs::path root_path, std::chrono::milliseconds quiet,
        std::shared_ptr<detail::ChangeChannel> channel, int fd, std::vector<FolderId> out)
      : strand(asio::make_strand(executors.io)),
        blocking(executors.blocking),
        root(std::move(root_path)),
        left_out(std::move(out)),
        quiet_period(quiet),
        changes(std::move(channel)),
        inotify(strand, fd),
        quiet_timer(strand) {}

  // Everything below is touched on the strand only, except `dirs`, which a walk on the blocking
  // pool fills while the reader waits for it.
  asio::strand<asio::any_io_executor> strand;
  asio::any_io_executor blocking;
  const fs::path root;
  const std::vector<FolderId> left_out;  // folders below the root never watched
  const std::chrono::milliseconds quiet_period;
  const std::shared_ptr<detail::ChangeChannel> changes;
  asio::posix::stream_descriptor inotify;
  asio::steady_timer quiet_timer;
  WatchMap dirs;
  // While the root is missing: the watch of its nearest existing folder above it, and the name
  // below that folder on the way to the root.
  int lookout = -1;
  std::string lookout_next;

  // The raw event stream: counts reads that brought events, with the time of the last one.
  Notifier raw;
  Clock::time_point last_event;
  bool stopping = false;     // the watcher was dropped
  bool reader_done = false;  // no more events will come
};

namespace {

using State = FolderWatcher::State;

// The folders to walk for one read of events, and whether anything came at all.
struct Batch {
  bool any = false;
  bool overflow = false;
  bool root_gone = false;   // the root's own watch ended, or the root was moved away
  bool look_again = false;  // the way down to a missing root changed
  std::vector<fs::path> new_dirs;
  std::vector<int> moved;  // watched folders below the root that were moved
};

// The self-check's write probe and the pair's marker (and the part it is written as) in the
// pair's folder: no change of the user's files, so no cycle.
bool probe_event(const State& s, const inotify_event& ev, const char* name) {
  if (ev.len == 0 || (ev.mask & IN_ISDIR)) return false;
  const auto dir = s.dirs.find(ev.wd);
  if (dir == s.dirs.end() || dir->second != s.root) return false;
  const std::string_view entry(name, ::strnlen(name, ev.len));
  return entry.starts_with(kSelfCheckProbe) || entry.starts_with(kPairMarker);
}

Batch parse_events(State& s, const char* data, std::size_t size) {
  Batch batch;
  std::size_t at = 0;
  while (at + sizeof(inotify_event) <= size) {
    inotify_event ev;
    std::memcpy(&ev, data + at, sizeof ev);
    const char* name = data + at + sizeof ev;
    at += sizeof ev + ev.len;
    if (at > size) break;
    if (probe_event(s, ev, name)) continue;
    if (ev.wd == s.lookout && s.lookout >= 0) {
      // Only the way down to the root matters here: the folder above is not the pair's.
      const std::string_view entry(name, ev.len > 0 ? ::strnlen(name, ev.len) : 0);
      if ((ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) || entry == s.lookout_next)
        batch.look_again = true;
      continue;
    }
    if (ev.mask & IN_Q_OVERFLOW) {
      // Events were lost, folder creations among them perhaps: walk everything again.
      batch.any = true;
      batch.overflow = true;
      continue;
    }
    // Left over from a watch this watcher has removed (a folder moved out, an earlier lookout):
    // no longer the pair's.
    auto dir = s.dirs.find(ev.wd);
    if (dir == s.dirs.end()) continue;
    batch.any = true;
    const bool root = dir->second == s.root;
    if (ev.mask & IN_IGNORED) {
      // The folder is gone (or the root was removed): its watch is no more.
      s.dirs.erase(dir);
      if (root) batch.root_gone = true;
      continue;
    }
    if (ev.mask & IN_MOVE_SELF) {
      // The root moved away takes its watches along, to a folder that is no longer the pair's.
      if (root)
        batch.root_gone = true;
      else
        batch.moved.push_back(ev.wd);
      continue;
    }
    if ((ev.mask & IN_ISDIR) && (ev.mask & (IN_CREATE | IN_MOVED_TO)) && ev.len > 0) {
      batch.new_dirs.push_back(dir->second / std::string(name, ::strnlen(name, ev.len)));
    }
  }
  return batch;
}

// The root is missing: its watches go, and its nearest existing folder above is watched for the
// way down to it until it is back. Whether the root is watched again. Blocking.
bool watch_root_again(State& s, int fd, bool root_gone) {
  if (root_gone) {
    for (const auto& [wd, path] : s.dirs) ::inotify_rm_watch(fd, wd);
    s.dirs.clear();
  }
  // Each round either watches the root or finds the next folder on the way already there; one
  // round per level of the path is enough, unless it changes meanwhile, and then the new
  // lookout tells.
  const auto levels = std::distance(s.root.begin(), s.root.end());
  for (std::ptrdiff_t round = 0; round <= levels; ++round) {
    if (s.lookout >= 0) ::inotify_rm_watch(fd, s.lookout);
    s.lookout = -1;
    if (watch_tree(fd, s.root, true, s.dirs, s.left_out) == 0) return true;
    fs::path next = s.root;
    for (fs::path at = s.root.parent_path(); !at.empty(); at = at.parent_path()) {
      const int wd = ::inotify_add_watch(fd, at.c_str(), kLookoutEvents);
      if (wd >= 0) {
        s.lookout = wd;
        s.lookout_next = next.filename().string();
        break;
      }
      if (at == at.root_path()) break;
      next = at;
    }
    // Made before the lookout's watch existed: go on down at once.
    std::error_code ec;
    if (s.lookout < 0 || !fs::is_directory(next, ec)) return false;
  }
  return false;
}

// Runs until the watcher is dropped or the stream fails, then closes the raw stream.
Task<void> read_events(std::shared_ptr<State> s) {
  std::vector<char> buffer(kReadBuffer);
  for (;;) {
    auto token = asio::as_tuple(asio::use_awaitable);
    auto [ec, n] = co_await s->inotify.async_read_some(asio::buffer(buffer), token);
    if (s->stopping) break;
    if (ec) {
      log_warn(log::sync_engine,
               "folder watcher: reading events of " + s->root.string() + ": " + ec.message());
      break;
    }
    Batch batch = parse_events(*s, buffer.data(), n);
    if (batch.any) {
      s->last_event = Clock::now();
      s->raw.notify();
    }
    if (batch.root_gone || batch.look_again) {
      std::function<bool()> rearm = [s, fd = s->inotify.native_handle(), gone = batch.root_gone] {
        return watch_root_again(*s, fd, gone);
      };
      auto rearming = run_blocking(s->blocking, std::move(rearm));
      const bool back = co_await std::move(rearming);
      if (s->stopping) break;
      // The folder's return is a change of its own: whatever it holds is new to the pair.
      if (back) {
        s->last_event = Clock::now();
        s->raw.notify();
      }
      continue;
    }
    if (!batch.any) continue;
    if (batch.overflow) batch.new_dirs = {s->root};
    if (batch.new_dirs.empty() && batch.moved.empty()) continue;
    // New folders may already hold folders of their own, made before their watch existed.
    std::function<void()> walk = [s, fd = s->inotify.native_handle(),
                                  dirs = std::move(batch.new_dirs),
                                  moved = std::move(batch.moved)] {
      for (const auto& dir : dirs) {
        // A folder that is gone again by now needs no watch; a full watch table is worth a word.
        const int code = watch_tree(fd, dir, false, s->dirs, s->left_out);
        if (limit_reached(code)) {
          log_warn(log::sync_engine,
                   "folder watcher: " + dir.string() + ": " + files::errno_error(code).text());
        }
      }
      for (const int wd : moved) drop_moved_out(fd, wd, s->dirs, s->left_out);
    };
    co_await run_blocking(s->blocking, std::move(walk));
    if (s->stopping) break;
  }
  // The descriptor closes only here, after any walk that used it has ended.
  boost::system::error_code ignored;
  s->inotify.close(ignored);
  s->reader_done = true;
  s->raw.notify();
  s->quiet_timer.cancel();
}

// One signal per quiet period after the last event; ends when the raw stream does.
Task<void> debounce(std::shared_ptr<State> s) {
  std::uint64_t signalled = s->raw.epoch();
  for (;;) {
    if (s->reader_done) break;
    const std::uint64_t seen = s->raw.epoch();
    if (seen == signalled) {
      co_await s->raw.wait(seen);
      continue;
    }
    const auto due = s->last_event + s->quiet_period;
    if (Clock::now() < due) {
      // Every event moves `due`; waking early only means sleeping again.
      s->quiet_timer.expires_at(due);
      auto token = asio::as_tuple(asio::use_awaitable);
      co_await s->quiet_timer.async_wait(token);
      continue;
    }
    signalled = seen;
    s->changes->push();
  }
  s->changes->close();
}

}  // namespace

Result<std::unique_ptr<FolderWatcher>> FolderWatcher::start(const transport::Executors& executors,
                                                            const fs::path& folder,
                                                            std::chrono::milliseconds quiet,
                                                            std::vector<FolderId> left_out) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return unexpected(files::errno_error(errno));
  auto channel = std::make_shared<detail::ChangeChannel>();
  // The descriptor is owned from here on, so every failure below closes it.
  auto s = std::make_shared<State>(executors, folder, quiet, channel, fd, std::move(left_out));
  if (const int code = watch_tree(fd, folder, true, s->dirs, s->left_out); code != 0) {
    return unexpected(files::errno_error(code));
  }

  asio::co_spawn(s->strand, read_events(s), asio::detached);
  asio::co_spawn(s->strand, debounce(s), asio::detached);
  return std::unique_ptr<FolderWatcher>(new FolderWatcher(std::move(s), std::move(channel)));
}

FolderWatcher::FolderWatcher(std::shared_ptr<State> state,
                             std::shared_ptr<detail::ChangeChannel> channel)
    : s_(std::move(state)), channel_(std::move(channel)) {}

FolderWatcher::~FolderWatcher() {
  asio::post(s_->strand, [s = s_] {
    s->stopping = true;
    boost::system::error_code ignored;
    s->inotify.cancel(ignored);
  });
}

}  // namespace sk::sync

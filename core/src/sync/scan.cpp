// The two views of a pair that a cycle gathers: the local folder's scan and the server folder's
// walk.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/log.h"
#include "base/utf8.h"
#include "client/api_client.h"
#include "instance/instance.h"
#include "models/node.h"
#include "sync/detail/aside.h"
#include "sync/detail/bounds.h"
#include "sync/detail/cycle.h"
#include "sync/watcher.h"

namespace sk::sync::detail {

namespace {

constexpr char kFolderMissing[] = "папки {} нет";
constexpr char kWalkFailed[] = "обход локальной папки: {}";
constexpr char kUnsafeServerName[] = "имя узла с сервера небезопасно, пропущено";

void log_walk_failure(const std::filesystem::path& path, int code) {
  log_warn(log::sync_engine,
           fmt::format(kWalkFailed,
                       fmt::format("{}: {}", path.string(), files::errno_error(code).human())));
}

// Control characters (a NUL among them) as \xNN, so a hostile name cannot break the log line.
std::string log_safe_name(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
    else
      out += c;
  }
  return out;
}

// What one walk gathers.
struct Walk {
  const HeldRoot& root;
  const IgnoreSet& ignore;
  LocalTree& out;
  LocalUnseen& unseen;
  const ScanBounds* bounds = nullptr;
};

// A folder below the pair's that another pair syncs: left out with all it holds.
bool left_to_other_pair(Walk& walk, int fd, const std::string& prefix,
                        const std::vector<std::string>& names) {
  if (prefix.empty() || !walk.bounds) return false;
  if (!holds_pair_marker(fd, names)) return false;
  walk.out.erase(prefix);
  walk.unseen.left_out.insert_or_assign(prefix, LeftOut::pair_folder);
  return true;
}

// A path the walk could not look into: logged, and unknown to the cycle.
void unreadable(Walk& walk, const std::filesystem::path& path, const std::string& rel, int code) {
  log_walk_failure(path, code);
  walk.unseen.unreadable.insert(rel);
}

// The entries of one open folder into the walk's tree, then each subfolder's, depth first. Every
// folder is opened relative to its parent's descriptor without following a link, so a folder
// swapped for a link meanwhile is not entered. The names are taken in byte order: each item then
// goes into the tree right after the one before, without a search of the whole tree.
void scan_dir(int fd, const std::filesystem::path& path, const std::string& prefix, dev_t dev,
              Walk& walk) {
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    unreadable(walk, path, prefix, errno);
    ::close(fd);
    return;
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      // A listing cut short says nothing of what it did not reach.
      if (errno != 0) unreadable(walk, path, prefix, errno);
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  if (left_to_other_pair(walk, fd, prefix, names)) {
    ::closedir(dir);
    return;
  }
  // Nothing below this folder is in the tree yet: its items all go just before the first path
  // after them.
  const auto next = prefix.empty() ? walk.out.end() : walk.out.lower_bound(prefix + "/");
  struct Subfolder {
    const std::string* name;
    std::string rel;
    dev_t dev;
  };
  std::vector<Subfolder> subfolders;
  for (const std::string& name : names) {
    // Every component above was tested already; the name alone decides.
    if (walk.ignore.matches(name)) {
      if (is_aside_name(name))
        walk.unseen.aside.insert(prefix.empty() ? name : prefix + "/" + name);
      continue;
    }
    if (prefix.empty() && not_synced_at_top(walk.root, name)) continue;
    std::string rel;
    rel.reserve(prefix.size() + 1 + name.size());
    if (!prefix.empty()) rel.append(prefix).push_back('/');
    if (utf8::valid(name))
      rel.append(name);
    else
      rel.append(utf8::lossy(name));
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Gone since the listing: nothing there now. Anything else: unknown.
      if (errno != ENOENT) unreadable(walk, path / name, rel, errno);
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      if (walk.bounds && is_client_folder(*walk.bounds, st)) {
        walk.unseen.left_out.insert_or_assign(std::move(rel), LeftOut::client_folder);
        continue;
      }
      walk.out.insert_or_assign(next, rel, LocalFile{0, 0, true});
      // The walk goes on into a disk or share mounted here; the cycle notes that it is one.
      if (st.st_dev != dev) walk.unseen.mounts.insert(rel);
      subfolders.push_back({&name, std::move(rel), st.st_dev});
    } else if (S_ISREG(st.st_mode)) {
      // The self-check's write probe lives for an instant in the pair's folder: not a user's
      // file, and gone by the time a cycle would send it.
      if (prefix.empty() && name.starts_with(kSelfCheckProbe)) continue;
      const std::int64_t ns =
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
      walk.out.insert_or_assign(
          next, std::move(rel),
          LocalFile{static_cast<std::uint64_t>(st.st_size), ns < 0 ? 0 : ns, false,
                    static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
    } else if (S_ISLNK(st.st_mode)) {
      walk.unseen.links.insert(std::move(rel));
    }
  }
  for (auto& [name, rel, child_dev] : subfolders) {
    const int child = ::openat(fd, name->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) {
      // Also a folder removed or swapped for something else since the listing.
      unreadable(walk, path / *name, rel, errno);
      continue;
    }
    scan_dir(child, path / *name, rel, child_dev, walk);
  }
  ::closedir(dir);
}

}  // namespace

Result<LocalTree> scan_folder(const HeldRoot& root, const std::filesystem::path& path,
                              const IgnoreSet& ignore, LocalUnseen* unseen,
                              const ScanBounds* bounds) {
  // A listing of its own, of the very folder held: "." cannot lead anywhere else.
  const int fd = ::openat(root.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return unexpected(Error::message(fmt::format(kWalkFailed, path.string())));
  LocalTree tree;
  LocalUnseen seen;
  Walk walk{root, ignore, tree, seen, bounds};
  scan_dir(fd, path, "", static_cast<dev_t>(root.dev), walk);
  // The pair's folder itself unlisted would read as every file deleted.
  if (seen.unreadable.contains(""))
    return unexpected(Error::message(fmt::format(kWalkFailed, path.string())));
  if (unseen) *unseen = std::move(seen);
  return tree;
}

Result<LocalTree> scan_folder(const std::filesystem::path& path, const IgnoreSet& ignore,
                              LocalUnseen* unseen, const ScanBounds* bounds) {
  auto held = hold_root(path);
  if (!held || !*held)
    return unexpected(Error::message(fmt::format(kFolderMissing, path.string())));
  return scan_folder(**held, path, ignore, unseen, bounds);
}

namespace {

// Listings of one walk in flight at once: the kept-alive connections stay busy while answers are
// parsed and recorded, and the server is not crowded.
constexpr std::size_t kListingsInFlight = 4;

struct Listed {
  std::string prefix;
  Result<std::vector<models::Node>> children;
};

// What a walk's listings hand back. Owned with them: a walk that is cancelled leaves before its
// listings end.
struct Arrivals {
  std::mutex mu;
  std::vector<Listed> listed;  // under mu
  Notifier ready;
};

Task<void> list_folder(std::shared_ptr<client::ApiClient> api, std::string folder_id,
                       std::string prefix, std::shared_ptr<Arrivals> arrivals) {
  auto listing = api->children(std::move(folder_id), client::NodeFields::sync);
  auto children = co_await std::move(listing);
  {
    std::lock_guard lock(arrivals->mu);
    arrivals->listed.push_back({std::move(prefix), std::move(children)});
  }
  arrivals->ready.notify();
}

}  // namespace

Task<Result<RemoteTree>> walk_remote(std::shared_ptr<client::ApiClient> api,
                                     const std::string& root_id, const IgnoreSet& ignore) {
  const auto executor = co_await boost::asio::this_coro::executor;
  auto arrivals = std::make_shared<Arrivals>();
  RemoteTree tree;
  std::vector<std::pair<std::string, std::string>> todo{{"", root_id}};  // prefix, folder id
  std::size_t in_flight = 0;
  std::optional<Error> failed;
  for (;;) {
    // After a failure no listing starts; those under way are waited for, so that none outlives
    // the walk's answer.
    while (!failed && in_flight < kListingsInFlight && !todo.empty()) {
      auto [prefix, folder_id] = std::move(todo.back());
      todo.pop_back();
      ++in_flight;
      boost::asio::co_spawn(executor,
                            list_folder(api, std::move(folder_id), std::move(prefix), arrivals),
                            boost::asio::detached);
    }
    if (in_flight == 0) break;
    const std::uint64_t seen = arrivals->ready.epoch();
    std::vector<Listed> listed;
    {
      std::lock_guard lock(arrivals->mu);
      listed.swap(arrivals->listed);
    }
    if (listed.empty()) {
      auto waiting = arrivals->ready.wait(seen);
      if (!co_await std::move(waiting))
        co_return unexpected(Error::io(std::make_error_code(std::errc::operation_canceled)));
      continue;
    }
    for (auto& [prefix, children] : listed) {
      --in_flight;
      if (!children) {
        if (!failed) failed = std::move(children.error());
        continue;
      }
      if (failed) continue;
      // A folder's children come in name order mostly: each is put in after the one before, in
      // constant time then. Nothing below the folder is in the tree yet, so the first goes just
      // before the first path after them.
      auto hint = prefix.empty() ? tree.end() : tree.lower_bound(prefix + "/");
      for (auto& child : *children) {
        if (!instance::safe_server_name(child.name)) {
          log_warn(log::sync_engine,
                   fmt::format("{} name={}", kUnsafeServerName, log_safe_name(child.name)));
          continue;
        }
        // The folders above passed this test when they were listed: the name alone decides.
        if (ignore.matches(child.name)) continue;
        std::string rel;
        rel.reserve(prefix.size() + 1 + child.name.size());
        if (!prefix.empty()) rel.append(prefix).push_back('/');
        rel.append(child.name);
        if (child.type == models::NodeKind::folder) todo.emplace_back(rel, child.id);
        hint = std::next(tree.insert_or_assign(hint, std::move(rel), std::move(child)));
      }
    }
  }
  if (failed) co_return unexpected(std::move(*failed));
  co_return tree;
}

}  // namespace sk::sync::detail

// The second half of a cycle: the plan's actions one after the other, the database kept equal to
// what was done, and the report. Folder, deletion, move, accept and forget actions live here; the
// transfers and conflicts in transfer.cpp.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/ascii.h"
#include "base/file_stream.h"
#include "base/files.h"
#include "base/log.h"
#include "client/api_client.h"
#include "instance/instance.h"
#include "sync/conflict_name.h"
#include "sync/detail/aside.h"
#include "sync/detail/cycle.h"
#include "sync/plan.h"

namespace sk::sync::detail {

namespace {

constexpr char kFolderKept[] = "{}: папка удалена на сервере, но содержит ваши файлы, оставлена";
constexpr char kServerFolderKept[] =
    "{}: папка удалена здесь, но на сервере в ней есть новые файлы, оставлена";
constexpr char kServerFolderKeptExcluded[] =
    "{}: папка удалена здесь, но на сервере в ней есть файлы, скрытые вашими масками исключений; "
    "она оставлена на сервере и здесь не появится";
constexpr char kServerFolderKeptUnplaceable[] =
    "{}: папка удалена здесь, но на сервере в ней есть файлы, которые нельзя сохранить на этом "
    "компьютере (слишком длинный путь или недопустимое имя); она оставлена на сервере и здесь не "
    "появится";

// What a local delete did.
enum class LocalDelete {
  deleted,        // gone (or already gone) and its rows with it
  kept,           // a folder that holds what the server never had, or edits since the last cycle
  kept_excluded,  // a folder that holds only what the rules exclude, which stays on this side
  // changed since the scan, or held only by known items that would not go (their own actions
  // fail): the next cycle decides
  left,
};

// A path whose folder is gone, or is no folder any more.
bool gone(const Error& e) {
  return e.text() == files::errno_error(ENOENT).text() ||
         e.text() == files::errno_error(ENOTDIR).text();
}

using Rows = std::map<std::string, SyncEntry, std::less<>>;

// What a delete below a folder could not take away.
struct Left {
  bool unknown = false;   // something the rows do not vouch for stays
  bool excluded = false;  // something the rules keep out of the sync stays
  // Paths whose rows, and the rows below them, stay: known items that would not go (a locked
  // file, a read-only disk, a folder without the right to change it) and the folders that hold
  // only such items, so that the next cycle tries again rather than take them for new.
  std::set<std::string> kept;
  // The folder's own failure (listing or removing it). The known items below that would not go
  // have actions of their own in the plan, which fail in their turn.
  std::string top;
  std::optional<Error> failed;
};

// A delete below a folder: what it works from.
struct FolderDelete {
  const Rows& rows;
  const LocalTree& scanned;
  const RemoteTree& snapshot;
  const IgnoreSet& ignore;
  const CopyName& copy_name;
  Left& left;

  // Whether `name` (at `rel`) is the part of a download this engine started: "<name>.part" beside
  // a recorded or server file <name>. Any other part is the user's, a browser's download say.
  bool own_part(const std::string& folder, const std::string& name) const {
    if (!download::is_part_name(name)) return false;
    const auto beside = [&](const auto& map) {
      const std::string prefix = folder + "/";
      for (auto it = map.lower_bound(prefix); it != map.end() && it->first.starts_with(prefix);
           ++it) {
        const std::string_view rest = std::string_view(it->first).substr(prefix.size());
        if (rest.find('/') == std::string_view::npos &&
            download::part_path(std::string(rest)).native() == name)
          return true;
      }
      return false;
    };
    return beside(rows) || beside(snapshot);
  }

  // Deletes what the rows vouch for in the open folder `fd` (at `rel`), deepest first: a file
  // only while it is the one the scan saw and its row recorded, moved aside and checked before it
  // goes, and a folder only once it is empty. Anything else stays with the folders that hold it:
  // a file saved meanwhile, an edit, a link, whatever cannot be read; and what the rules exclude,
  // which this side keeps to itself. Only the engine's own part files go without a row. Whether
  // the folder was emptied.
  bool empty(int fd, const std::string& rel) {
    const auto fail = [&](const std::string& what, Error error) {
      if (what == left.top) left.failed = std::move(error);
    };
    std::vector<std::string> names;
    {
      const int listing = ::dup(fd);
      DIR* dir = listing < 0 ? nullptr : ::fdopendir(listing);
      if (dir == nullptr) {
        fail(rel, files::errno_error(errno));
        if (listing >= 0) ::close(listing);
        left.kept.insert(rel);
        return false;
      }
      for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) break;
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
      }
      const int code = errno;
      ::closedir(dir);
      if (code != 0) {
        fail(rel, files::errno_error(code));
        left.kept.insert(rel);
        return false;
      }
    }
    const bool unknown_before = left.unknown;
    const bool excluded_before = left.excluded;
    left.unknown = false;
    left.excluded = false;
    bool emptied = true;
    bool failed_here = false;  // a known item below would not go
    for (const std::string& name : names) {
      const std::string below = rel + "/" + name;
      struct stat st {};
      if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        emptied = false;
        left.unknown = true;
        continue;
      }
      // A name a delete left aside and could not put back: the next scan puts it back.
      if (is_aside_name(name)) {
        emptied = false;
        left.unknown = true;
        continue;
      }
      if (ignore.matches(name)) {
        if (S_ISREG(st.st_mode) && own_part(rel, name)) {
          if (::unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) {
            emptied = false;
            failed_here = true;
            fail(below, files::errno_error(errno));
          }
          continue;
        }
        emptied = false;
        left.excluded = true;
        continue;
      }
      const auto row = rows.find(below);
      if (S_ISDIR(st.st_mode)) {
        if (row == rows.end() || !row->second.is_dir) {
          emptied = false;
          left.unknown = true;
          continue;
        }
        files::Fd child(
            ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!child) {
          if (errno == ENOENT) continue;
          emptied = false;
          left.unknown = true;
          continue;
        }
        if (!empty(child.get(), below)) {
          // Kept for what it holds, it holds that too; otherwise it failed.
          emptied = false;
          failed_here = true;
          continue;
        }
        if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
          emptied = false;
          // Something came into it since it was emptied: that is the user's.
          if (errno == ENOTEMPTY || errno == EEXIST) {
            left.unknown = true;
          } else {
            failed_here = true;
            fail(below, files::errno_error(errno));
          }
        }
        continue;
      }
      const auto seen = scanned.find(below);
      const bool known = S_ISREG(st.st_mode) && row != rows.end() && !row->second.is_dir &&
                         seen != scanned.end() && !seen->second.is_dir &&
                         seen->second.size == row->second.size &&
                         seen->second.mtime_ns == row->second.local_mtime_ns;
      if (!known) {
        emptied = false;
        left.unknown = true;
        continue;
      }
      const Seen what{seen->second.dev, seen->second.ino, seen->second.size, seen->second.mtime_ns};
      auto removed = remove_seen(fd, name, what, copy_name);
      if (!removed) {
        emptied = false;
        failed_here = true;
        fail(below, removed.error());
        left.kept.insert(below);
      } else if (removed->outcome == Removal::kept) {
        // Saved over since the scan: the save stays.
        emptied = false;
        left.unknown = true;
      }
    }
    // A folder kept only for what would not go keeps its row; one that holds what the server never
    // had loses it, and the next cycle makes it again on the server with that.
    if (!emptied && failed_here && !left.unknown && !left.excluded) left.kept.insert(rel);
    left.unknown = left.unknown || unknown_before;
    left.excluded = left.excluded || excluded_before;
    return emptied;
  }
};

// The disk, or the user's share of it, is full.
bool no_space(const Error& e) {
  if (e.kind() != ErrorKind::io) return false;
  return e.text() == files::errno_error(ENOSPC).text() ||
         e.text() == files::errno_error(EDQUOT).text();
}

}  // namespace

void put_aside_back(PairEngine::State& s, const HeldRoot& held,
                    const std::set<std::string, std::less<>>& paths) {
  auto root = open_below(held, "", false);
  if (!root) return;
  const CopyName copy_name = [&s](std::string_view taken, unsigned counter) {
    return conflict_name(taken, s.device_name, s.clock(), counter);
  };
  for (const std::string& path : paths) {
    const std::string folder(parent_of(path));
    const std::string aside(name_of(path));
    // Its own name, unless a recorded item beside it gives this shortened private name.
    std::string own = aside.substr(kAsidePrefix.size());
    if (aside_name(own) != aside || own.find('~') != std::string::npos) {
      if (auto rows = folder.empty() ? s.db->all() : s.db->below(folder)) {
        for (const SyncEntry& row : *rows) {
          const std::string_view name = name_of(row.rel_path);
          if (parent_of(row.rel_path) == folder && aside_name(name) == aside) {
            own = std::string(name);
            break;
          }
        }
      }
    }
    auto dir = open_folder(root->get(), folder);
    auto back = dir ? put_back(dir->get(), aside, own, copy_name)
                    : Result<std::string>(unexpected(std::move(dir.error())));
    if (!back)
      log_warn(log::sync_engine,
               fmt::format("{}: {} pair={}", path, back.error().human(), s.cfg.id));
    else
      log_warn(log::sync_engine,
               fmt::format("{}: удаление прервано, файл возвращён как {} pair={}", path,
                           folder.empty() ? *back : folder + "/" + *back, s.cfg.id));
  }
}

Task<void> Cycle::run(const std::vector<SyncAction>& actions) {
  for (std::size_t i = 0; i < actions.size(); ++i) {
    const SyncAction& action = actions[i];
    const bool download_next =
        i + 1 < actions.size() && actions[i + 1].kind == ActionKind::download;
    if (action.kind == ActionKind::download && download_next) next_download = actions[i + 1].path;
    auto step = execute(action);
    auto done = co_await std::move(step);
    // Rows left by downloads before a failed one are written before anything else runs.
    if (!pending_rows.empty() && !download_next) {
      auto writing = blocking([&] {
        std::lock_guard lock(pending_mu);
        return write_pending();
      });
      auto written = co_await std::move(writing);
      if (done && !written) done = std::move(written);
    }
    if (!done) {
      if (no_space(done.error())) report.out_of_space = true;
      // The log keeps the action's exact form and what the library said; the report, which the
      // status and the journal show, says it in words.
      log_warn(log::sync_engine,
               fmt::format("{}: {} pair={}", to_text(action), done.error().human(), s.cfg.id));
      report.errors.push_back(failure_line(action, done.error()));
    }
    if (action.kind != ActionKind::accept_snapshot && action.kind != ActionKind::forget) {
      std::lock_guard lock(s.status_mu);
      ++s.status.work_done;
    }
  }
}

// Not a coroutine: it picks the step, whose task the caller awaits.
Task<Result<Ok>> Cycle::execute(const SyncAction& action) {
  // A move found the path's node at another's place: what was planned for it is the other's.
  const auto swapped = stand_in.find(action.path);
  const bool by_node =
      action.kind == ActionKind::move_remote || action.kind == ActionKind::delete_remote;
  const std::string& rel = by_node && swapped != stand_in.end() ? swapped->second : action.path;
  switch (action.kind) {
    case ActionKind::mkdir_local:
      return mkdir_local(rel);
    case ActionKind::mkdir_remote:
      return mkdir_remote(rel);
    case ActionKind::download:
      return pull_file(rel);
    case ActionKind::upload:
      return push_file(rel, std::nullopt);
    case ActionKind::upload_new_version: {
      std::optional<RemoteNode> existing;
      if (const auto it = snapshot.find(rel); it != snapshot.end()) existing = it->second;
      return push_file(rel, std::move(existing));
    }
    case ActionKind::delete_local:
      return delete_local(rel);
    case ActionKind::delete_remote:
      return delete_remote(rel);
    case ActionKind::move_local:
      return move_local(rel, action.to);
    case ActionKind::move_remote:
      return move_remote(rel, action.to);
    case ActionKind::conflict:
      return do_conflict(rel);
    case ActionKind::accept_snapshot:
      return accept_snapshot(rel);
    case ActionKind::forget:
      return forget(rel);
  }
  return []() -> Task<Result<Ok>> { co_return Ok{}; }();
}

Task<Result<Ok>> Cycle::upsert(SyncEntry entry) {
  auto job = blocking([&] { return s.db->upsert(entry); });
  co_return co_await std::move(job);
}

Task<Result<Ok>> Cycle::remove_rows(std::string rel) {
  auto job = blocking([&] { return s.db->remove(rel); });
  co_return co_await std::move(job);
}

Task<Result<Ok>> Cycle::mkdir_local(const std::string& rel) {
  const auto node = snapshot.find(rel);
  auto job = blocking([&]() -> Result<Ok> {
    auto path = target(rel);
    if (!path) return unexpected(std::move(path.error()));
    // Made in the held folder, whatever its path leads to by now.
    if (auto made = open_below(root, rel, true); !made) return unexpected(std::move(made.error()));
    if (node == snapshot.end()) return Ok{};
    return s.db->upsert(entry_for(rel, node->second, std::nullopt));
  });
  auto made = co_await std::move(job);
  if (!made) co_return made;
  ++report.folders_created;
  co_return Ok{};
}

Task<Result<Ok>> Cycle::mkdir_remote(const std::string& rel) {
  auto parent = remote_parent_id(s.cfg.remote_root_id, rel, snapshot);
  if (!parent) co_return unexpected(std::move(parent.error()));
  const std::string name(name_of(rel));
  auto creating = s.api->create_folder(*parent, name, std::nullopt);
  auto created = co_await std::move(creating);
  if (!created) {
    // The folder is there already (another device, or this cycle's earlier run): use it.
    if (!created.error().is_server_code("name_conflict")) co_return unexpected(created.error());
    auto listing = s.api->children(*parent);
    auto children = co_await std::move(listing);
    if (!children) co_return unexpected(std::move(children.error()));
    for (auto& child : *children) {
      if (child.type == models::NodeKind::folder && child.name == name) {
        created = std::move(child);
        break;
      }
    }
    if (!created) co_return unexpected(created.error());
  }
  auto recording = upsert(entry_for(rel, *created, std::nullopt));
  if (auto recorded = co_await std::move(recording); !recorded) co_return recorded;
  snapshot.insert_or_assign(rel, std::move(*created));
  ++report.folders_created;
  co_return Ok{};
}

Task<Result<Ok>> Cycle::delete_local(const std::string& rel) {
  auto job = blocking([&]() -> Result<LocalDelete> {
    if (auto checked = instance::check_relative_path(rel); !checked)
      return unexpected(std::move(checked.error()));
    if (auto held = check_held(); !held) return unexpected(std::move(held.error()));
    auto root = open_below(this->root, "", false);
    if (!root) return unexpected(std::move(root.error()));
    const std::string name(name_of(rel));
    const auto scanned = local.find(rel);
    const auto removed_rows = [&]() -> Result<LocalDelete> {
      if (auto removed = s.db->remove(rel); !removed) return unexpected(removed.error());
      return LocalDelete::deleted;
    };
    auto folder = open_folder(root->get(), parent_of(rel));
    if (!folder) {
      if (gone(folder.error())) return removed_rows();
      return unexpected(std::move(folder.error()));
    }
    struct stat st {};
    if (::fstatat(folder->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return removed_rows();
      return unexpected(files::errno_error(errno));
    }
    const CopyName copy_name = [this](std::string_view taken, unsigned counter) {
      return conflict_name(taken, s.device_name, s.clock(), counter);
    };
    if (!S_ISDIR(st.st_mode)) {
      // Only the file the scan saw goes; one written since is the next cycle's business.
      if (scanned == local.end() || scanned->second.is_dir) return LocalDelete::left;
      const Seen seen{scanned->second.dev, scanned->second.ino, scanned->second.size,
                      scanned->second.mtime_ns};
      auto removed = remove_seen(folder->get(), name, seen, copy_name);
      if (!removed) return unexpected(std::move(removed.error()));
      if (removed->outcome == Removal::kept) return LocalDelete::left;
      return removed_rows();
    }
    if (scanned == local.end() || !scanned->second.is_dir) return LocalDelete::left;
    files::Fd own(
        ::openat(folder->get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!own) {
      if (errno == ENOENT) return removed_rows();
      return unexpected(files::errno_error(errno));
    }
    // The rows below the folder that the cycle began with, and over them those written since:
    // a folder kept earlier in this cycle took the rows of its subfolders, and they are still
    // known content. Only the folder's own range is read, whatever the pair holds beside it.
    auto rows = s.db->below(rel);
    if (!rows) return unexpected(std::move(rows.error()));
    Rows known;
    const std::string prefix = rel + "/";
    for (auto it = base.lower_bound(prefix); it != base.end() && it->first.starts_with(prefix);
         ++it)
      known.insert(*it);
    for (auto& row : *rows) known.insert_or_assign(row.rel_path, std::move(row));
    Left left;
    left.top = rel;
    FolderDelete walk{known, local, snapshot, rules, copy_name, left};
    bool emptied = walk.empty(own.get(), rel);
    if (emptied && ::unlinkat(folder->get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      emptied = false;
      // Something came into it since it was emptied: that is the user's.
      if (errno == ENOTEMPTY || errno == EEXIST) {
        left.unknown = true;
      } else {
        left.failed = files::errno_error(errno);
        left.kept.insert(rel);
      }
    }
    if (emptied) return removed_rows();
    Rows stay;
    for (const std::string& stays : left.kept) {
      const Rows& holder = stays == rel ? base : known;
      if (const auto row = holder.find(stays); row != holder.end()) stay.insert(*row);
      const std::string under = stays + "/";
      for (auto it = known.lower_bound(under); it != known.end() && it->first.starts_with(under);
           ++it)
        stay.insert(*it);
    }
    std::vector<SyncEntry> kept;
    for (auto& [_, row] : stay) kept.push_back(std::move(row));
    if (auto removed = s.db->remove_keeping(rel, kept); !removed)
      return unexpected(removed.error());
    if (left.unknown) return LocalDelete::kept;
    if (left.excluded && left.kept.empty()) {
      // Kept only for what the rules exclude: it stays here, and only here.
      if (!kept_local.contains(parent_of(rel)))
        if (auto kept_here = s.db->set_one_sided(rel, OneSide::local); !kept_here)
          return unexpected(kept_here.error());
      return LocalDelete::kept_excluded;
    }
    if (left.failed) return unexpected(std::move(*left.failed));
    return LocalDelete::left;
  });
  auto done = co_await std::move(job);
  if (!done) co_return unexpected(std::move(done.error()));
  switch (*done) {
    case LocalDelete::deleted:
      ++report.deleted_local;
      break;
    case LocalDelete::kept:
    case LocalDelete::kept_excluded:
      // Said once, for the topmost folder kept.
      if (!kept_local.contains(parent_of(rel)))
        report.errors.push_back(fmt::format(kFolderKept, rel));
      kept_local.insert(rel);
      break;
    case LocalDelete::left:
      break;
  }
  co_return Ok{};
}

Task<Result<Cycle::ServerFolder>> Cycle::remote_folder_known(const std::string& rel,
                                                             const std::string& folder_id,
                                                             RemoteTree& found) {
  ServerFolder seen;
  const IgnoreSet& ignore = rules;
  const IgnoreSet junk;  // the built-in masks alone
  const std::size_t root_length = s.cfg.local_path.native().size();
  std::vector<std::pair<std::string, std::string>> stack{{rel, folder_id}};  // path, folder id
  while (!stack.empty()) {
    auto [prefix, id] = std::move(stack.back());
    stack.pop_back();
    auto listing = s.api->children(id);
    auto children = co_await std::move(listing);
    if (!children) co_return unexpected(std::move(children.error()));
    for (auto& child : *children) {
      // A name or a path this computer cannot hold is still content of the folder.
      if (!instance::safe_server_name(child.name)) {
        seen.unplaceable = true;
        continue;
      }
      std::string path = prefix + "/" + child.name;
      // System junk is never shown anywhere, so it cannot be what anyone meant to keep: it goes
      // with the folder. What this user's own masks hide is only hidden from this user.
      if (junk.matches(child.name)) continue;
      if (ignore.matches(child.name)) {
        seen.excluded = true;
        continue;
      }
      if (beyond_limits(root_length, path)) {
        seen.unplaceable = true;
        continue;
      }
      const bool folder = child.type == models::NodeKind::folder;
      const auto row = base.find(path);
      if (row == base.end() || row->second.node_id != child.id || row->second.is_dir != folder ||
          (!folder && row->second.etag != child.etag)) {
        found.insert_or_assign(path, child);
        continue;
      }
      if (folder) stack.emplace_back(std::move(path), child.id);
    }
  }
  co_return seen;
}

Task<Result<Ok>> Cycle::delete_remote(const std::string& rel) {
  if (const auto it = snapshot.find(rel); it != snapshot.end()) {
    const RemoteNode node = it->second;
    auto checking_root = blocking([this] { return check_held(); });
    if (auto held = co_await std::move(checking_root); !held) co_return held;
    // A folder may hold what others put there since this client last listed it, and its etag
    // need not change for that: it goes only when a fresh listing shows nothing beyond the rows.
    if (node.type == models::NodeKind::folder) {
      RemoteTree found;
      auto checking = remote_folder_known(rel, node.id, found);
      auto seen = co_await std::move(checking);
      if (!seen) co_return unexpected(std::move(seen.error()));
      if (!found.empty() || seen->excluded || seen->unplaceable) {
        // The known items below go by their own actions; the folder and the rest stay. New items
        // come here with the next cycle; what this side must not or cannot hold keeps the folder
        // on the server alone.
        const bool top = !kept_remote.contains(parent_of(rel));
        auto removing = blocking([&]() -> Result<Ok> {
          if (auto removed = s.db->remove(rel); !removed) return removed;
          if (top && found.empty()) return s.db->set_one_sided(rel, OneSide::server);
          return Ok{};
        });
        if (auto removed = co_await std::move(removing); !removed) co_return removed;
        if (top) {
          const char* why = !found.empty()      ? kServerFolderKept
                            : seen->unplaceable ? kServerFolderKeptUnplaceable
                                                : kServerFolderKeptExcluded;
          report.errors.push_back(fmt::format(fmt::runtime(why), rel));
        }
        for (auto& [path, child] : found) snapshot.insert_or_assign(path, std::move(child));
        kept_remote.insert(rel);
        co_return Ok{};
      }
    }
    std::optional<std::string> etag;
    if (!node.etag.empty()) etag = node.etag;
    auto deleting = s.api->delete_node(node.id, std::move(etag));
    if (auto deleted = co_await std::move(deleting); !deleted) co_return deleted;
    erase_subtree(snapshot, rel);
  }
  auto removing = remove_rows(rel);
  if (auto removed = co_await std::move(removing); !removed) co_return removed;
  ++report.deleted_remote;
  co_return Ok{};
}

Task<Result<Ok>> Cycle::move_local(const std::string& from, const std::string& to) {
  const auto node = snapshot.find(to);
  // A local folder renamed while the server renamed it otherwise: its rows are still at the name
  // both sides last agreed on, and go where the local folder is first.
  std::optional<std::string> agreed;
  if (node != snapshot.end() && !base.contains(from)) {
    const auto it = std::find_if(base.begin(), base.end(), [&](const auto& item) {
      return item.second.node_id == node->second.id;
    });
    if (it != base.end()) agreed = it->first;
  }
  if (agreed) {
    auto renaming = blocking([&] { return s.db->rename(*agreed, from); });
    if (auto renamed = co_await std::move(renaming); !renamed) co_return renamed;
    relocate_keys(base, *agreed, from);
  }
  const auto row = base.find(from);
  auto job = blocking([&]() -> Result<Ok> {
    auto source = target(from);
    if (!source) return unexpected(std::move(source.error()));
    auto dest = target(to);
    if (!dest) return unexpected(std::move(dest.error()));
    // Moved within the held folder, whatever its path leads to by now.
    auto from_dir = open_below(root, parent_of(from), false);
    if (!from_dir) return unexpected(std::move(from_dir.error()));
    auto to_dir = open_below(root, parent_of(to), true);
    if (!to_dir) return unexpected(std::move(to_dir.error()));
    auto moved = rename_no_replace(from_dir->get(), std::string(name_of(from)).c_str(),
                                   to_dir->get(), std::string(name_of(to)).c_str());
    if (!moved) return unexpected(std::move(moved.error()));
    if (!*moved) return unexpected(files::errno_error(EEXIST));
    return move_rows(from, to, node == snapshot.end() ? nullptr : &node->second,
                     row == base.end() ? nullptr : &row->second);
  });
  auto done = co_await std::move(job);
  if (!done) co_return done;
  relocate_keys(base, from, to);
  relocate_keys(local, from, to);
  ++report.moved_local;
  co_return Ok{};
}

std::optional<std::string> Cycle::twin_with(const std::string& to, std::string_view sha256) const {
  const auto l = local.find(to);
  if (l == local.end()) return std::nullopt;
  for (const auto& [path, row] : base) {
    if (row.is_dir || row.size != l->second.size || row.local_mtime_ns != l->second.mtime_ns ||
        local.contains(path) || stand_in.contains(path))
      continue;
    const auto node = snapshot.find(path);
    if (node != snapshot.end() && node->second.type != models::NodeKind::folder &&
        node->second.etag == row.etag && node->second.sha256 &&
        ascii::eq_ignore_case(*node->second.sha256, sha256))
      return path;
  }
  return std::nullopt;
}

Task<Result<Ok>> Cycle::move_remote(const std::string& planned_from, const std::string& to) {
  std::string from = planned_from;
  auto it = snapshot.find(from);
  if (it == snapshot.end()) co_return unexpected(Error::message(kNotInSnapshot));
  RemoteNode node = it->second;
  // Size and time match many files copied with their times kept; a move is taken only when the
  // content is the node's. A recorded file of the same size and time whose node holds this
  // content is the one that moved (a twin the user deleted beside it matched first), and the rest
  // of the plan treats each as the other; otherwise the content goes up as a new file, and the
  // node is left to the next cycle's comparison.
  if (node.sha256) {
    auto opening = local_file(to);
    auto opened = co_await std::move(opening);
    if (!opened) co_return unexpected(std::move(opened.error()));
    auto hashing = files::file_sha256(opened->file, opened->meta.size, s.pool);
    auto hashed = co_await std::move(hashing);
    if (!hashed) co_return unexpected(std::move(hashed.error()));
    if (!ascii::eq_ignore_case(*hashed, *node.sha256)) {
      auto twin = twin_with(to, *hashed);
      if (!twin) {
        auto pushing = push_file(to, std::nullopt);
        co_return co_await std::move(pushing);
      }
      stand_in.emplace(*twin, from);
      from = std::move(*twin);
      node = snapshot.at(from);
    }
  }
  auto parent = remote_parent_id(s.cfg.remote_root_id, to, snapshot);
  if (!parent) co_return unexpected(std::move(parent.error()));
  const std::string name(name_of(to));
  std::optional<std::string> new_name;
  if (name != node.name) new_name = name;
  std::optional<std::string> new_parent;
  if (node.parent_id != *parent) new_parent = *parent;
  std::optional<std::string> etag;
  if (!node.etag.empty()) etag = node.etag;
  auto updating =
      s.api->update_node(node.id, std::move(new_name), std::move(new_parent), "fail", etag);
  auto updated = co_await std::move(updating);
  if (!updated) co_return unexpected(std::move(updated.error()));
  RemoteNode moved(std::move(*updated));
  // What a folder holds moves with it.
  relocate_keys(snapshot, from, to);

  // The moved file's row keeps the scan's size and time at its new path: they matched the old
  // row, so they describe the content the server holds, and an edit made after the scan still
  // shows next cycle.
  const auto row = base.find(from);
  std::optional<SyncEntry> agreed;
  if (row != base.end()) agreed = row->second;
  if (const auto l = local.find(to); agreed && l != local.end()) {
    agreed->size = l->second.size;
    agreed->local_mtime_ns = l->second.mtime_ns;
  }
  auto job = blocking([&]() -> Result<Ok> {
    auto checked = target(to);
    auto rows = move_rows(from, to, &moved, agreed ? &*agreed : nullptr);
    if (!checked) return unexpected(std::move(checked.error()));
    return rows;
  });
  auto recorded = co_await std::move(job);
  if (!recorded) co_return recorded;
  relocate_keys(base, from, to);
  snapshot.insert_or_assign(to, std::move(moved));
  ++report.moved_remote;
  co_return Ok{};
}

Result<Ok> Cycle::move_rows(const std::string& from, const std::string& to, const RemoteNode* node,
                            const SyncEntry* row) {
  if (node == nullptr) return s.db->rename(from, to);
  // The size and time last agreed: a rename changes neither, and an edit made before the move
  // must still count as an edit next cycle.
  std::optional<LocalMeta> agreed;
  if (row != nullptr) agreed = LocalMeta{row->size, row->local_mtime_ns};
  const SyncEntry entry = entry_for(to, *node, agreed);
  if (entry.is_dir || (row != nullptr && row->is_dir)) {
    // The rows below a folder move with it, all at once; the folder's own row follows.
    if (auto renamed = s.db->rename(from, to); !renamed) return renamed;
    return s.db->upsert(entry);
  }
  // A file: the new row first, then the old one goes. Stopped in between, the next cycle finds
  // the old path gone on both sides and forgets it.
  if (auto recorded = s.db->upsert(entry); !recorded) return recorded;
  return s.db->remove(from);
}

Task<Result<Ok>> Cycle::accept_snapshot(const std::string& rel) {
  auto job = blocking([&]() -> Result<Ok> {
    if (auto held = check_held(); !held) return unexpected(std::move(held.error()));
    return accept(*s.db, root, rel, snapshot, local);
  });
  co_return co_await std::move(job);
}

Task<Result<Ok>> Cycle::forget(const std::string& rel) {
  auto removing = remove_rows(rel);
  co_return co_await std::move(removing);
}

}  // namespace sk::sync::detail

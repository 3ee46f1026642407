// The second half of a cycle: the plan's actions one after the other, the database kept equal to
// what was done, and the report. Folder, deletion, move, accept and forget actions live here; the
// transfers and conflicts in transfer.cpp.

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
#include "sync/detail/cycle.h"

namespace sk::sync::detail {

namespace {

constexpr char kFolderKept[] = "{}: папка удалена на сервере, но содержит ваши файлы, оставлена";
constexpr char kServerFolderKept[] =
    "{}: папка удалена здесь, но на сервере в ней есть новые файлы, оставлена";

// What a local delete did.
enum class LocalDelete {
  deleted,  // gone (or already gone) and its rows with it
  kept,     // a folder that holds what the server never had, or edits since the last cycle
  // changed since the scan, or held only by known items that would not go (their own actions
  // fail): the next cycle decides
  left,
};

bool gone_errno(int code) {
  return code == ENOENT || code == ENOTDIR;
}

using Rows = std::map<std::string, SyncEntry, std::less<>>;

// What a delete below a folder could not take away.
struct Left {
  bool unknown = false;  // something the rows do not vouch for stays
  // Paths whose rows, and the rows below them, stay: known items that would not go (a locked
  // file, a read-only disk, a folder without the right to change it) and the folders that hold
  // only such items, so that the next cycle tries again rather than take them for new.
  std::set<std::string> kept;
  // The folder's own failure (listing or removing it). The known items below that would not go
  // have actions of their own in the plan, which fail in their turn.
  std::string top;
  std::optional<Error> failed;
};

// Deletes what the rows vouch for below `folder` (at `rel`), deepest first: a file only while it
// is still the one its row recorded, checked just before it goes, and a folder only once it is
// empty. Anything else stays with the folders that hold it: a file saved meanwhile, an edit, a
// link, an ignored file, whatever cannot be read. Only the engine's own part files go without a
// row. Whether the folder itself went.
bool delete_known(const std::filesystem::path& folder, const std::string& rel, const Rows& rows,
                  Left& left) {
  namespace fs = std::filesystem;
  const auto fail = [&](const std::string& what, int code) {
    if (what == left.top) left.failed = files::errno_error(code);
  };
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().native());
  if (ec) {
    if (gone_errno(ec.value())) return true;
    fail(rel, ec.value());
    left.kept.insert(rel);
    return false;
  }
  const bool unknown_before = left.unknown;
  left.unknown = false;
  bool emptied = true;
  bool failed_here = false;  // a known item below would not go
  for (const std::string& name : names) {
    const std::string below = rel + "/" + name;
    const fs::path path = folder / name;
    const auto meta = read_meta(path);
    if (!meta) {
      emptied = false;
      left.unknown = true;
      continue;
    }
    const auto row = rows.find(below);
    if (meta->is_dir) {
      if (row == rows.end() || !row->second.is_dir) {
        emptied = false;
        left.unknown = true;
      } else if (!delete_known(path, below, rows, left)) {
        // Kept for what it holds, it makes this one unknown too; otherwise it failed.
        emptied = false;
        failed_here = true;
      }
      continue;
    }
    bool known = false;  // a row vouches for it
    bool goes = false;   // it may go
    if (meta->is_file) {
      known = row != rows.end() && !row->second.is_dir && meta->size == row->second.size &&
              meta->mtime_ns == row->second.local_mtime_ns;
      goes = known || (row == rows.end() && download::is_part_name(name));
    }
    if (!goes) {
      emptied = false;
      left.unknown = true;
      continue;
    }
    if (::unlink(path.c_str()) != 0 && !gone_errno(errno)) {
      emptied = false;
      failed_here = true;
      fail(below, errno);
      if (known) left.kept.insert(below);
    }
  }
  if (emptied && ::rmdir(folder.c_str()) != 0 && !gone_errno(errno)) {
    emptied = false;
    failed_here = true;
    fail(rel, errno);
  }
  // A folder kept only for what would not go keeps its row; one that holds what the server never
  // had loses it, and the next cycle makes it again on the server with that.
  if (!emptied && failed_here && !left.unknown) left.kept.insert(rel);
  left.unknown = left.unknown || unknown_before;
  return emptied;
}

// The disk, or the user's share of it, is full.
bool no_space(const Error& e) {
  if (e.kind() != ErrorKind::io) return false;
  return e.text() == files::errno_error(ENOSPC).text() ||
         e.text() == files::errno_error(EDQUOT).text();
}

}  // namespace

Task<void> Cycle::run(const std::vector<SyncAction>& actions) {
  for (std::size_t i = 0; i < actions.size(); ++i) {
    const SyncAction& action = actions[i];
    const bool download_next =
        i + 1 < actions.size() && actions[i + 1].kind == ActionKind::Download;
    if (action.kind == ActionKind::Download && download_next) next_download = actions[i + 1].path;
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
    if (action.kind != ActionKind::AcceptSnapshot && action.kind != ActionKind::Forget) {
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
      action.kind == ActionKind::MoveRemote || action.kind == ActionKind::DeleteRemote;
  const std::string& rel = by_node && swapped != stand_in.end() ? swapped->second : action.path;
  switch (action.kind) {
    case ActionKind::MkdirLocal:
      return mkdir_local(rel);
    case ActionKind::MkdirRemote:
      return mkdir_remote(rel);
    case ActionKind::Download:
      return pull_file(rel);
    case ActionKind::Upload:
      return push_file(rel, std::nullopt);
    case ActionKind::UploadNewVersion: {
      std::optional<models::Node> existing;
      if (const auto it = snapshot.find(rel); it != snapshot.end()) existing = it->second;
      return push_file(rel, std::move(existing));
    }
    case ActionKind::DeleteLocal:
      return delete_local(rel);
    case ActionKind::DeleteRemote:
      return delete_remote(rel);
    case ActionKind::MoveLocal:
      return move_local(rel, action.to);
    case ActionKind::MoveRemote:
      return move_remote(rel, action.to);
    case ActionKind::Conflict:
      return do_conflict(rel);
    case ActionKind::AcceptSnapshot:
      return accept_snapshot(rel);
    case ActionKind::Forget:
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
    auto path = target(rel);
    if (!path) return unexpected(std::move(path.error()));
    const auto scanned = local.find(rel);
    struct stat st {};
    if (::lstat(path->c_str(), &st) != 0) {
      if (!gone_errno(errno)) return unexpected(files::errno_error(errno));
    } else if (S_ISDIR(st.st_mode)) {
      if (scanned == local.end() || !scanned->second.is_dir) return LocalDelete::left;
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
      if (!delete_known(*path, rel, known, left)) {
        Rows stay;
        for (const std::string& stays : left.kept) {
          const Rows& holder = stays == rel ? base : known;
          if (const auto own = holder.find(stays); own != holder.end()) stay.insert(*own);
          const std::string under = stays + "/";
          for (auto it = known.lower_bound(under);
               it != known.end() && it->first.starts_with(under); ++it)
            stay.insert(*it);
        }
        std::vector<SyncEntry> kept;
        for (auto& [_, row] : stay) kept.push_back(std::move(row));
        if (auto removed = s.db->remove_keeping(rel, kept); !removed)
          return unexpected(removed.error());
        if (!left.unknown) {
          if (left.failed) return unexpected(std::move(*left.failed));
          return LocalDelete::left;
        }
        return LocalDelete::kept;
      }
    } else {
      // Only the file the scan saw goes; one written since is the next cycle's business.
      auto meta = read_meta(*path);
      if (!meta) return unexpected(std::move(meta.error()));
      if (scanned == local.end() || scanned->second.is_dir || !meta->is_file ||
          meta->size != scanned->second.size || meta->mtime_ns != scanned->second.mtime_ns)
        return LocalDelete::left;
      if (::unlink(path->c_str()) != 0 && !gone_errno(errno))
        return unexpected(files::errno_error(errno));
    }
    if (auto removed = s.db->remove(rel); !removed) return unexpected(removed.error());
    return LocalDelete::deleted;
  });
  auto done = co_await std::move(job);
  if (!done) co_return unexpected(std::move(done.error()));
  switch (*done) {
    case LocalDelete::deleted:
      ++report.deleted_local;
      break;
    case LocalDelete::kept:
      report.errors.push_back(fmt::format(kFolderKept, rel));
      break;
    case LocalDelete::left:
      break;
  }
  co_return Ok{};
}

// Whether a fresh listing of the server folder `rel` (id `folder_id`) shows only what the rows
// know, ignored names aside: every node recorded at its path, a file at its recorded etag. What it
// holds beyond them goes into `found`, to be placed by the next cycle.
Task<Result<bool>> Cycle::remote_folder_known(const std::string& rel, const std::string& folder_id,
                                              RemoteTree& found) {
  bool known = true;
  const IgnoreSet ignore = s.ignore();
  std::vector<std::pair<std::string, std::string>> stack{{rel, folder_id}};  // path, folder id
  while (!stack.empty()) {
    auto [prefix, id] = std::move(stack.back());
    stack.pop_back();
    auto listing = s.api->children(id);
    auto children = co_await std::move(listing);
    if (!children) co_return unexpected(std::move(children.error()));
    for (auto& child : *children) {
      // A name the cycle would never place is still content of the folder.
      if (!instance::safe_server_name(child.name)) {
        known = false;
        continue;
      }
      std::string path = prefix + "/" + child.name;
      // An ignored name is never shown here, so it cannot be what the user meant to keep: it goes
      // with the folder.
      if (ignore.matches(path)) continue;
      const bool folder = child.type == models::NodeKind::folder;
      const auto row = base.find(path);
      if (row == base.end() || row->second.node_id != child.id || row->second.is_dir != folder ||
          (!folder && row->second.etag != child.etag)) {
        known = false;
        found.insert_or_assign(path, child);
        continue;
      }
      if (folder) stack.emplace_back(std::move(path), child.id);
    }
  }
  co_return known;
}

Task<Result<Ok>> Cycle::delete_remote(const std::string& rel) {
  if (const auto it = snapshot.find(rel); it != snapshot.end()) {
    const models::Node node = it->second;
    auto checking_root = blocking([this] { return check_held(); });
    if (auto held = co_await std::move(checking_root); !held) co_return held;
    // A folder may hold what others put there since this client last listed it, and its etag
    // need not change for that: it goes only when a fresh listing shows nothing unknown.
    if (node.type == models::NodeKind::folder) {
      RemoteTree found;
      auto checking = remote_folder_known(rel, node.id, found);
      auto known = co_await std::move(checking);
      if (!known) co_return unexpected(std::move(known.error()));
      if (!*known) {
        // The known items below go by their own actions; the folder and the rest stay, and the
        // next cycle brings them here.
        auto removing = remove_rows(rel);
        if (auto removed = co_await std::move(removing); !removed) co_return removed;
        for (auto& [path, child] : found) snapshot.insert_or_assign(path, std::move(child));
        if (!kept_remote.contains(parent_of(rel)))
          report.errors.push_back(fmt::format(kServerFolderKept, rel));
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
  models::Node node = it->second;
  // Size and time match many files copied with their times kept; a move is taken only when the
  // content is the node's. A recorded file of the same size and time whose node holds this
  // content is the one that moved (a twin the user deleted beside it matched first), and the rest
  // of the plan treats each as the other; otherwise the content goes up as a new file, and the
  // node is left to the next cycle's comparison.
  if (node.sha256) {
    auto checking = blocking([&] { return target(to); });
    auto path = co_await std::move(checking);
    if (!path) co_return unexpected(std::move(path.error()));
    auto hashing = files::file_sha256(*path, s.pool);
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
    auto rows = move_rows(from, to, &*updated, agreed ? &*agreed : nullptr);
    if (!checked) return unexpected(std::move(checked.error()));
    return rows;
  });
  auto recorded = co_await std::move(job);
  if (!recorded) co_return recorded;
  relocate_keys(base, from, to);
  snapshot.insert_or_assign(to, std::move(*updated));
  ++report.moved_remote;
  co_return Ok{};
}

Result<Ok> Cycle::move_rows(const std::string& from, const std::string& to,
                            const models::Node* node, const SyncEntry* row) {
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
  auto job = blocking([&] { return accept(*s.db, s.cfg.local_path, rel, snapshot, local); });
  co_return co_await std::move(job);
}

Task<Result<Ok>> Cycle::forget(const std::string& rel) {
  auto removing = remove_rows(rel);
  co_return co_await std::move(removing);
}

}  // namespace sk::sync::detail

#include "sync/plan.h"

#include <climits>

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/ascii.h"
#include "instance/instance.h"
#include "policy/state.h"

namespace sk::sync {

namespace {

constexpr std::string_view kUnsafePath = "{}: небезопасный путь пропущен";
constexpr std::string_view kDownloadForbidden = "{}: сервер запрещает скачивание";
constexpr std::string_view kShortcut =
    "{}: на сервере это ярлык, своего содержимого у него нет, пропущено";
constexpr std::string_view kUnreadable = "{}: папка не читается, её содержимое не сверяется";
constexpr std::string_view kNotMounted =
    "{}: диск или сетевая папка здесь не подключены: её содержимое не сверяется, ничего в ней не "
    "удаляется и не скачивается";
constexpr std::string_view kTooLong = "{}: путь длиннее, чем позволяет система, пропущено";
// The system's limits on a path and on one name in it, in bytes; a download's part file and a
// conflict copy need a little room beside the item's own path.
constexpr std::size_t kPathMax = PATH_MAX;
constexpr std::size_t kNameMax = NAME_MAX;
constexpr std::size_t kRoomBeside = 64;
constexpr std::string_view kLinkInPlace =
    "{}: символическая ссылка на месте элемента пары, пропущено";

using Node = RemoteNode;
using settings::Direction;
using K = ActionKind;

bool is_folder(const Node& n) {
  return n.type == models::NodeKind::folder;
}

// Whether the server still holds the content the row recorded. Moving or renaming a node gives it
// a new etag, so only the version or the hash can tell a moved file from a moved and edited one.
bool same_server_content(const Node& n, const SyncEntry& b) {
  if (is_folder(n) || b.is_dir) return is_folder(n) && b.is_dir;
  if (n.version_id && b.version_id) return *n.version_id == *b.version_id;
  if (n.sha256 && b.sha256) return ascii::eq_ignore_case(*n.sha256, *b.sha256);
  return false;
}

// A shortcut to a file: it has no content of its own to download, and it is no file that a local
// one could go up over.
bool is_file_shortcut(const Node& n) {
  return !is_folder(n) && n.shortcut;
}

bool server_changed(const Node& r, const SyncEntry& b) {
  return r.etag != b.etag || is_folder(r) != b.is_dir;
}

// For a folder only the kind counts.
bool local_changed(const LocalFile& l, const SyncEntry& b) {
  if (l.is_dir || b.is_dir) return l.is_dir != b.is_dir;
  return l.size != b.size || l.mtime_ns != b.local_mtime_ns;
}

// The value at the deepest of `path` and its ancestors that the map holds, with the rest of the
// path after it ("" when the path itself is held).
template <class Map>
std::optional<std::pair<std::string_view, std::string_view>> deepest(const Map& map,
                                                                     std::string_view path) {
  for (auto end = path.size();;) {
    if (const auto it = map.find(path.substr(0, end)); it != map.end())
      return std::pair{std::string_view(it->second), path.substr(end)};
    end = path.rfind('/', end - 1);
    if (end == std::string_view::npos || end == 0) return std::nullopt;
  }
}

// Items by path in byte order: one array, searched by halving and walked in order.
template <class T>
class ByPath {
 public:
  using Item = std::pair<std::string_view, const T*>;

  void add(std::string_view path, const T* value) { items_.emplace_back(path, value); }
  // In path order; of items with one path the first added stays.
  void sort() {
    const auto by_path = [](const Item& a, const Item& b) { return a.first < b.first; };
    if (!std::is_sorted(items_.begin(), items_.end(), by_path))
      std::stable_sort(items_.begin(), items_.end(), by_path);
    const auto same = [](const Item& a, const Item& b) { return a.first == b.first; };
    items_.erase(std::unique(items_.begin(), items_.end(), same), items_.end());
  }
  const T* find(std::string_view path) const {
    const auto it = std::lower_bound(items_.begin(), items_.end(), path,
                                     [](const Item& i, std::string_view p) { return i.first < p; });
    return it != items_.end() && it->first == path ? it->second : nullptr;
  }
  bool contains(std::string_view path) const { return find(path) != nullptr; }
  const std::vector<Item>& items() const { return items_; }
  std::vector<Item>& items() { return items_; }

 private:
  std::vector<Item> items_;
};

class Planner {
 public:
  explicit Planner(const PlanInput& in) : in_(in) {
    remote_.items().reserve(in.remote.size());
    for (const auto& [path, node] : in.remote)
      if (!beyond_limits(path)) remote_.add(path, &node);
    local_.items().reserve(in.local.size());
    for (const auto& [path, file] : in.local)
      if (!beyond_limits(path)) local_.add(path, &file);
    base_.items().reserve(in.base.size());
    by_node_.reserve(in.base.size());
    for (const auto& row : in.base) {
      if (beyond_limits(row.rel_path)) continue;
      base_.add(row.rel_path, &row);
      if (!row.node_id.empty()) by_node_.try_emplace(row.node_id, &row);
    }
    base_.sort();
    if (in.unseen) {
      for (const auto& path : in.unseen->unreadable) unseen_.insert(path);
      for (const auto& path : in.unseen->links) unseen_.insert(path);
      for (const auto& [path, why] : in.unseen->left_out) unseen_.insert(path);
      for (const auto& path : in.unseen->unmounted) unseen_.insert(path);
    }
    for (const auto& path : too_long_) out_.skipped.push_back(fmt::format(kTooLong, path));
  }

  Plan run() {
    report_unseen();
    note_verified();
    hold_one_sided();
    follow_server_moves();
    if (!relocated_.empty()) relocate();
    follow_local_folder_moves();
    follow_local_moves();
    compare_all();
    std::vector<Ranked> ranked;
    ranked.reserve(move_local_.size() + move_remote_.size() + compared_.size());
    for (auto* moves : {&move_local_, &move_remote_})
      for (auto& a : *moves) ranked.push_back({rank(a.kind), std::move(a)});
    ranked.insert(ranked.end(), std::make_move_iterator(compared_.begin()),
                  std::make_move_iterator(compared_.end()));
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const Ranked& a, const Ranked& b) { return a.rank < b.rank; });
    out_.actions.reserve(ranked.size());
    for (auto& r : ranked) out_.actions.push_back(std::move(r.action));
    return std::move(out_);
  }

 private:
  // An unreadable folder is a fault to mend; a link where a synced item was is the user's doing
  // and is reported only there.
  void report_unseen() {
    if (!in_.unseen) return;
    for (const auto& path : in_.unseen->unreadable)
      out_.errors.push_back(fmt::format(kUnreadable, path));
    for (const auto& path : in_.unseen->unmounted)
      out_.errors.push_back(fmt::format(kNotMounted, path));
    for (const auto& path : in_.unseen->links)
      if (base_.contains(path) || remote_.contains(path))
        out_.skipped.push_back(fmt::format(kLinkInPlace, path));
  }

  // A path beyond the system's limits is left alone, and the topmost such path is reported once
  // a cycle as skipped instead of failing every time.
  bool beyond_limits(std::string_view path) {
    const auto over = [&](std::string_view p) { return sync::beyond_limits(in_.root_length, p); };
    if (!over(path)) return false;
    // Below a path already over the limit: that one stands for it.
    std::string_view top = path;
    for (auto slash = top.rfind('/'); slash != std::string_view::npos && over(top.substr(0, slash));
         slash = top.rfind('/'))
      top = top.substr(0, slash);
    too_long_.insert(std::string(top));
    return true;
  }

  // Folders kept on one side that still are: what lies at or below them is left alone. The others'
  // records end.
  void hold_one_sided() {
    if (!in_.one_sided) return;
    const auto holds_file = [](const auto& view, std::string_view folder) {
      const std::string prefix = std::string(folder) + "/";
      const auto& items = view.items();
      for (auto it = std::lower_bound(items.begin(), items.end(), std::string_view(prefix),
                                      [](const auto&i, std::string_view p) { return i.first < p; });
           it != items.end() && it->first.starts_with(prefix); ++it)
        if (!is_dir_item(*it->second)) return true;
      return false;
    };
    for (const auto& [path, side] : *in_.one_sided) {
      const Node* r = remote_.find(path);
      const LocalFile* l = local_.find(path);
      const bool held =
          !base_.contains(path) &&
          (side == OneSide::server ? r && is_folder(*r) && !l && !holds_file(remote_, path)
                                   : l && l->is_dir && !r && !holds_file(local_, path));
      if (held)
        held_.insert(path);
      else
        out_.one_sided_ended.push_back(path);
    }
  }
  static bool is_dir_item(const Node& n) { return is_folder(n); }
  static bool is_dir_item(const LocalFile& l) { return l.is_dir; }

  // Whether `path` lies at or below a folder kept on one side.
  bool held(std::string_view path) const {
    if (held_.empty()) return false;
    for (auto end = path.size();;) {
      if (held_.contains(path.substr(0, end))) return true;
      end = path.rfind('/', end - 1);
      if (end == std::string_view::npos || end == 0) return false;
    }
  }

  // A row not yet seen in the pair's folder since it became another one.
  bool unverified(std::string_view path) const {
    return in_.unmarked_read_only || (in_.unverified && in_.unverified->contains(path));
  }

  // Unverified rows whose item the scan found as recorded.
  void note_verified() {
    if (!in_.unverified || in_.unverified->empty()) return;
    for (const auto& path : *in_.unverified) {
      const SyncEntry* b = base_.find(path);
      const LocalFile* l = local_.find(path);
      if (b && l && !local_changed(*l, *b) && !unseen(path)) out_.verified.push_back(path);
    }
  }

  // Whether `path` lies at or below a path the scan could not see into.
  bool unseen(std::string_view path) const {
    if (unseen_.empty()) return false;
    for (auto end = path.size();;) {
      if (unseen_.contains(path.substr(0, end))) return true;
      end = path.rfind('/', end - 1);
      if (end == std::string_view::npos || end == 0) return false;
    }
  }

  // Nodes that the server moved away from their recorded path, while that path still holds the
  // local item and the new one is free: the local item follows. Only a move of an item that is
  // otherwise unchanged on both sides is followed; with an edit the comparison sees a new item at
  // the new path and a gone or changed one at the old path, and no edit is lost.
  void follow_server_moves() {
    for (const auto& [p, node] : in_.remote) {
      const auto row_it = by_node_.find(node.id);
      if (row_it == by_node_.end()) continue;
      const SyncEntry& row = *row_it->second;
      const std::string& o = row.rel_path;
      if (o == p) continue;
      // Below a folder that moves with it: that folder's move carries it.
      if (const auto parent = deepest(moved_to_, p);
          parent && o.size() == parent->first.size() + parent->second.size() &&
          o.starts_with(parent->first) && o.ends_with(parent->second)) {
        claim(o, p);
        continue;
      }
      if (remote_.contains(o) || local_.contains(p) || unseen(o) || unseen(p)) continue;
      const LocalFile* local = local_.find(o);
      if (!local || !same_server_content(node, row) || local_changed(*local, row)) continue;
      if (in_.direction != Direction::upload_only) {
        // Where the item is by the time this runs: an earlier move may have carried it.
        move_local_.push_back({K::move_local, relocated(o).value_or(o), p});
        relocated_.emplace(o, p);
      }
      moved_to_.emplace(p, o);
      claim(o, p);
    }
  }

  // The path an item at `path` has once the planned local moves ran, when one of them takes it.
  std::optional<std::string> relocated(std::string_view path) const {
    const auto hit = deepest(relocated_, path);
    if (!hit) return std::nullopt;
    return std::string(hit->first) + std::string(hit->second);
  }

  // The local scan and the base seen from where the planned moves put them, so that what follows
  // plans every item at the path it will have. A moved item's new path was free locally, and a
  // row found there is stale: the moved one replaces it.
  template <class T>
  void relocate(ByPath<T>& view) {
    std::vector<typename ByPath<T>::Item> moved, kept;
    for (const auto& [path, value] : view.items()) {
      if (auto to = relocated(path)) {
        moved.emplace_back(paths_.emplace_back(std::move(*to)), value);
      } else {
        kept.emplace_back(path, value);
      }
    }
    view.items() = std::move(moved);
    view.items().insert(view.items().end(), kept.begin(), kept.end());
    view.sort();
  }
  void relocate() {
    relocate(local_);
    relocate(base_);
  }

  // Moves the item at `from` and everything below it to `to` in one view.
  template <class T>
  void shift(ByPath<T>& view, std::string_view from, std::string_view to) {
    const std::string source(from), target(to);
    for (auto& item : view.items()) {
      const std::string_view path = item.first;
      if (path == source ||
          (path.starts_with(source) && path.size() > source.size() && path[source.size()] == '/'))
        item.first = paths_.emplace_back(target + std::string(path.substr(source.size())));
    }
    view.sort();
  }

  // Local folders the user renamed or moved: a recorded folder gone from its path, and a new
  // folder holding most of its recorded files as they were. One move of the server's node takes
  // the folder with everything in it and keeps its shares and links. When the server moved the
  // node too, to another name, the local folder takes the server's name: one node, one name.
  void follow_local_folder_moves() {
    std::vector<std::string_view> targets;  // new local folders, in path order
    for (const auto& [path, l] : local_.items())
      if (l->is_dir && !base_.contains(path) && !remote_.contains(path) && !claimed_.contains(path))
        targets.push_back(path);
    if (targets.empty()) return;
    std::vector<std::pair<std::string_view, const SyncEntry*>> sources;
    for (const auto& [path, b] : base_.items())
      if (b->is_dir && !local_.contains(path) && !claimed_.contains(path) && !unseen(path) &&
          !unverified(path))
        sources.emplace_back(path, b);
    std::unordered_map<std::string_view, std::string_view> remote_by_id;
    for (const auto& [path, r] : remote_.items()) remote_by_id.try_emplace(r->id, path);
    std::vector<std::string_view> moved;  // sources taken, and targets taken
    const auto inside = [](std::string_view path, const std::vector<std::string_view>& roots) {
      return std::any_of(roots.begin(), roots.end(), [&](std::string_view root) {
        return path == root ||
               (path.starts_with(root) && path.size() > root.size() && path[root.size()] == '/');
      });
    };
    std::vector<std::string_view> taken;
    for (const auto& [o, row] : sources) {
      if (inside(o, moved)) continue;  // carried by a folder above it
      const auto server = remote_by_id.find(row->node_id);
      if (server == remote_by_id.end()) continue;
      const std::string_view there = server->second;
      const Node* node = remote_.find(there);
      if (!node || !is_folder(*node) ||
          (there != o && (local_.contains(there) || claimed_.contains(there))))
        continue;
      // The recorded files below, by their path inside the folder.
      std::vector<std::pair<std::string_view, const SyncEntry*>> files;
      const std::string prefix = std::string(o) + "/";
      const auto& rows = base_.items();
      for (auto it = std::lower_bound(rows.begin(), rows.end(), std::string_view(prefix),
                                      [](const auto&i, std::string_view p) { return i.first < p; });
           it != rows.end() && it->first.starts_with(prefix); ++it)
        if (!it->second->is_dir) files.emplace_back(it->first.substr(o.size()), it->second);
      if (files.empty()) continue;
      const auto holds_most = [&](std::string_view t) {
        std::size_t same = 0;
        for (const auto& [rest, file] : files) {
          const LocalFile* l = local_.find(std::string(t) + std::string(rest));
          if (l && !local_changed(*l, *file)) ++same;
        }
        return same * 2 > files.size();
      };
      const auto target = std::find_if(targets.begin(), targets.end(), [&](std::string_view t) {
        return !inside(t, taken) && holds_most(t);
      });
      if (target == targets.end()) continue;
      const std::string_view t = *target;
      if (there == o) {
        if (in_.direction == Direction::download_only) continue;
        move_remote_.push_back({K::move_remote, std::string(o), std::string(t)});
        shift(base_, o, t);
        shift(remote_, o, t);
      } else {
        if (in_.direction == Direction::upload_only) continue;
        move_local_.push_back({K::move_local, std::string(t), std::string(there)});
        shift(base_, o, there);
        shift(local_, t, there);
        claimed_.insert(there);
      }
      moved.push_back(o);
      taken.push_back(t);
      claim(o, t);
    }
  }

  // Calls `f` with each path of the server tree, the local scan and the base, in path order, and
  // what each of them holds at that path.
  template <class F>
  void for_each_path(F&& f) const {
    const auto& rs = remote_.items();
    const auto& ls = local_.items();
    const auto& bs = base_.items();
    std::size_t i = 0, j = 0, k = 0;
    while (i < rs.size() || j < ls.size() || k < bs.size()) {
      std::string_view path;
      bool any = false;
      const auto lowest = [&](const auto& items, std::size_t at) {
        if (at < items.size() && (!any || items[at].first < path)) {
          path = items[at].first;
          any = true;
        }
      };
      lowest(rs, i);
      lowest(ls, j);
      lowest(bs, k);
      const auto take = [&](const auto& items, std::size_t& at) {
        return at < items.size() && items[at].first == path ? items[at++].second : nullptr;
      };
      const Node* r = take(rs, i);
      const LocalFile* l = take(ls, j);
      const SyncEntry* b = take(bs, k);
      f(path, r, l, b);
    }
  }

  // Recorded files gone from the local folder but unchanged on the server, paired with new local
  // files of the same size and time: the user moved them, and the server's node follows (or, moved
  // elsewhere on the server too, the local file follows the server).
  void follow_local_moves() {
    std::vector<std::pair<std::string_view, const SyncEntry*>> sources, renamed_there;
    // Candidates by size and time, each list in path order, with the first one not yet taken.
    struct Candidates {
      std::vector<std::string_view> paths;
      std::size_t next = 0;
    };
    std::map<std::pair<std::uint64_t, std::int64_t>, Candidates> targets;
    for_each_path(
        [&](std::string_view path, const Node* r, const LocalFile* l, const SyncEntry* b) {
          // A row never seen in this folder is no sign that its file was here to be moved.
          const bool moved = b && !b->is_dir && !l && !unseen(path) && !unverified(path);
          if (moved && r && !is_folder(*r) && r->etag == b->etag) sources.emplace_back(path, b);
          if (moved && !r) renamed_there.emplace_back(path, b);
          if (l && !l->is_dir && !b && !r) targets[{l->size, l->mtime_ns}].paths.push_back(path);
        });
    const auto take = [&](const SyncEntry& row) -> std::optional<std::string_view> {
      const auto it = targets.find({row.size, row.local_mtime_ns});
      if (it == targets.end() || it->second.next == it->second.paths.size()) return std::nullopt;
      return it->second.paths[it->second.next++];
    };
    for (const auto& [from, row] : sources) {
      const auto to = take(*row);
      if (!to) continue;
      if (in_.direction != Direction::download_only)
        move_remote_.push_back({K::move_remote, std::string(from), std::string(*to)});
      claim(from, *to);
    }
    // Renamed on both sides to different names, content unchanged: the local file takes the
    // server's name, so that one node keeps one name.
    if (renamed_there.empty() || in_.direction == Direction::upload_only) return;
    std::unordered_map<std::string_view, std::string_view> remote_by_id;
    for (const auto& [path, node] : remote_.items()) remote_by_id.try_emplace(node->id, path);
    for (const auto& [from, row] : renamed_there) {
      const auto there = remote_by_id.find(row->node_id);
      if (there == remote_by_id.end()) continue;
      const Node& node = *remote_.find(there->second);
      if (is_folder(node) || local_.contains(there->second) || claimed_.contains(there->second) ||
          !same_server_content(node, *row))
        continue;
      const auto to = take(*row);
      if (!to) continue;
      move_local_.push_back({K::move_local, std::string(*to), std::string(there->second)});
      claim(from, *to);
      claimed_.insert(there->second);
    }
  }

  void compare_all() {
    for_each_path(
        [&](std::string_view path, const Node* r, const LocalFile* l, const SyncEntry* b) {
          if (claimed_.contains(path) || unseen(path) || held(path)) return;
          if (!instance::check_relative_path(path))
            return out_.errors.push_back(fmt::format(kUnsafePath, path));
          compare(path, r, l, b);
        });
  }

  // At most one action for a path from its server node, local item and recorded row.
  void compare(std::string_view p, const Node* r, const LocalFile* l, const SyncEntry* b) {
    const auto dir = in_.direction;
    // In a folder the pair just moved to, only an item seen as recorded vouches for its row; the
    // others compare as if never synced, so nothing on the server goes for their absence.
    if (b && r && unverified(p) && (!l || local_changed(*l, *b))) {
      if (!l && dir == Direction::upload_only) return;
      // A folder nothing can be put aside in: its edit goes up as a new version, the server's
      // kept among its versions.
      if (!in_.unmarked_read_only) b = nullptr;
    }
    const auto add = [&](ActionKind kind) {
      compared_.push_back({rank(kind), {kind, std::string(p), {}}});
    };
    // An item of the other kind takes the path: the old one goes first, just before the new one.
    const auto replace = [&](ActionKind removal, ActionKind creation) {
      compared_.push_back({rank(creation), {removal, std::string(p), {}}});
      add(creation);
    };
    const auto skip = [&](std::string_view text) {
      out_.skipped.push_back(fmt::format(fmt::runtime(text), p));
    };
    // Said once a cycle, never tried: the path stays as it is on both sides. Only an upload-only
    // pair, which makes the server a copy of this folder, treats it as any server-only file.
    if (r && is_file_shortcut(*r) && (l || dir != Direction::upload_only)) {
      if (b) add(K::forget);
      return skip(kShortcut);
    }
    if (!r) {
      if (!l) {
        if (b) add(K::forget);
      } else if (!b) {
        if (dir == Direction::download_only) return;
        if (l->is_dir) return add(K::mkdir_remote);
        if (in_.forbidden.matches(p)) return skip(policy::kUploadForbidden);
        add(K::upload);
      } else if (local_changed(*l, *b)) {
        // A folder where a file was recorded is created, not sent as a file.
        if (dir != Direction::download_only) add(l->is_dir ? K::mkdir_remote : K::upload);
      } else {
        add(dir == Direction::upload_only ? K::forget : K::delete_local);
      }
      return;
    }
    if (!l) {
      if (!b) {
        if (dir == Direction::upload_only) return add(K::accept_snapshot);
        if (is_folder(*r)) return add(K::mkdir_local);
        if (r->can.download) return add(K::download);
        return skip(kDownloadForbidden);
      }
      if (!server_changed(*r, *b))
        return add(dir == Direction::download_only ? K::forget : K::delete_remote);
      if (dir == Direction::upload_only) return;
      return add(is_folder(*r) ? K::mkdir_local : K::download);
    }
    // Equal sizes do not make equal files: with no record, the conflict step compares hashes.
    if (!b) return add(is_folder(*r) && l->is_dir ? K::accept_snapshot : K::conflict);
    const bool server = server_changed(*r, *b);
    const bool local = local_changed(*l, *b);
    if (server && local) {
      if (is_folder(*r) && l->is_dir) return add(K::accept_snapshot);
      return add(K::conflict);
    }
    // One side put an item of the other kind in the place of the recorded one.
    if (local && l->is_dir != b->is_dir) {
      if (dir == Direction::download_only) return;
      return replace(K::delete_remote, l->is_dir ? K::mkdir_remote : K::upload);
    }
    if (server && is_folder(*r) != b->is_dir) {
      if (dir == Direction::upload_only) return;
      if (is_folder(*r)) return replace(K::delete_local, K::mkdir_local);
      if (!r->can.download) return skip(kDownloadForbidden);
      return replace(K::delete_local, K::download);
    }
    if (server) {
      if (dir == Direction::upload_only || is_folder(*r)) return add(K::accept_snapshot);
      if (r->can.download) add(K::download);
      return;
    }
    if (local && !l->is_dir && dir != Direction::download_only) add(K::upload_new_version);
  }

  void claim(std::string_view from, std::string_view to) {
    claimed_.insert(from);
    claimed_.insert(to);
  }

  const PlanInput& in_;
  Plan out_;
  ByPath<Node> remote_;
  // The local scan and the base, as seen after the planned local moves.
  ByPath<LocalFile> local_;
  ByPath<SyncEntry> base_;
  std::unordered_map<std::string_view, const SyncEntry*> by_node_;
  std::deque<std::string> paths_;  // the relocated paths
  // Sources and targets of both kinds of move: the comparison leaves them alone.
  std::unordered_set<std::string_view> claimed_;
  // Unreadable folders, links and folders left out of the local scan.
  std::set<std::string_view> unseen_;
  // The topmost paths beyond the system's limits.
  std::set<std::string> too_long_;
  // Folders kept on one side that still are.
  std::set<std::string, std::less<>> held_;
  // Planned local moves: target by original path.
  std::unordered_map<std::string_view, std::string_view> relocated_;
  // Items the server moved: original path by new path.
  std::unordered_map<std::string_view, std::string_view> moved_to_;
  std::vector<SyncAction> move_local_, move_remote_;
  struct Ranked {
    int rank;
    SyncAction action;
  };
  std::vector<Ranked> compared_;
};

// Whether the three views hold the same paths, each item unchanged on both sides since its row,
// with nothing to report: no move, comparison or report could come of them, so the plan is empty.
// Most cycles find this, and one pass in step over the three costs far less than the planner's
// indexes.
bool all_agree(const PlanInput& in) {
  if (in.unseen && !in.unseen->empty()) return false;
  if (in.unverified && !in.unverified->empty()) return false;
  if (in.one_sided && !in.one_sided->empty()) return false;
  if (in.remote.size() != in.base.size() || in.local.size() != in.base.size()) return false;
  auto r = in.remote.begin();
  auto l = in.local.begin();
  for (const SyncEntry& b : in.base) {
    // The maps hold each path once, in order: rows equal to them path by path are so too.
    const std::string& path = r->first;
    if (b.rel_path != path || l->first != path) return false;
    if (sync::beyond_limits(in.root_length, path) || !instance::check_relative_path(path))
      return false;
    if (is_file_shortcut(r->second) || server_changed(r->second, b) || local_changed(l->second, b))
      return false;
    ++r;
    ++l;
  }
  return true;
}

}  // namespace

Plan plan_cycle(const PlanInput& input) {
  if (all_agree(input)) return Plan{};
  return Planner(input).run();
}

bool beyond_limits(std::size_t root_length, std::string_view rel) {
  if (root_length + 1 + rel.size() + kRoomBeside >= kPathMax) return true;
  if (rel.size() <= kNameMax) return false;
  for (std::size_t at = 0; at <= rel.size();) {
    const std::size_t end = std::min(rel.find('/', at), rel.size());
    if (end - at > kNameMax) return true;
    at = end + 1;
  }
  return false;
}

std::uint64_t deletion_count(const Plan& plan, const RemoteTree& remote) {
  std::uint64_t count = 0;
  // Each server path once: the plan also lists the known items below a deleted folder.
  std::set<std::string_view> remote_deleted;
  for (const SyncAction& a : plan.actions) {
    if (a.kind == K::delete_local) ++count;
    if (a.kind == K::delete_remote) remote_deleted.insert(a.path);
  }
  const auto under_deleted = [&](std::string_view path) {
    for (auto slash = path.rfind('/'); slash != std::string_view::npos && slash != 0;
         slash = path.rfind('/', slash - 1))
      if (remote_deleted.contains(path.substr(0, slash))) return true;
    return false;
  };
  for (const std::string_view path : remote_deleted) {
    if (under_deleted(path)) continue;  // counted with its folder
    ++count;
    const std::string prefix = std::string(path) + "/";
    for (auto it = remote.lower_bound(prefix); it != remote.end() && it->first.starts_with(prefix);
         ++it)
      ++count;
  }
  return count;
}

std::uint64_t work_count(const Plan& plan) {
  return std::ranges::count_if(plan.actions, [](const SyncAction& a) {
    return a.kind != K::accept_snapshot && a.kind != K::forget;
  });
}

}  // namespace sk::sync

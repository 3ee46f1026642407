/*
 * Mirrors a list of server nodes into one local folder and records what it holds in a manifest
 * there. A sync pass loads the old manifest, decides node by node whether the copy on disk still
 * stands or must be fetched, and only after the last node deletes stale files and writes the new
 * manifest. Each entry's relative file path ties the steps together, and it is checked to stay
 * inside the folder before it is listed or deleted. The pass runs its own disk steps on the
 * client's blocking pool and awaits them one at a time.
 */
#include "sync/favorites.h"

#include <sys/stat.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json_record.h"
#include "base/time.h"
#include "base/utf8.h"
#include "client/api_client.h"
#include "models/node.h"
#include "transfer/download.h"
#include "transport/white_space.h"

namespace sk::favorites {

namespace {

namespace fs = std::filesystem;

constexpr char kManifest[] = "manifest.json";

// A manifest's file names a place inside its folder: relative, and never climbing out of it.
bool inside(const std::string& file) {
  const fs::path rel(file);
  if (file.empty() || rel.is_absolute()) return false;
  for (const auto& part : rel) {
    // Whole components are compared, so "a/../b" is refused while "a..b/c" passes.
    if (part == ".." || part == ".") return false;
  }
  return true;
}

// lstat does not follow links, so a symbolic link in place of a copy does not count, whatever it
// points to.
bool regular_file(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// 0 means an empty file as well as a failed look, so the result serves for totals and not as a
// test of existence.
std::uint64_t size_on_disk(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

// The etag comes from the node as listed. The next pass compares it with the server's to decide
// whether the copy is still current.
Entry entry_for(const models::Node& node, std::string file) {
  Entry e;
  e.id = node.id;
  e.name = node.name;
  e.etag = node.etag;
  e.sha256 = node.sha256;
  e.size = node.size;
  if (node.modified_at) e.modified_at = time::format_offset(*node.modified_at);
  e.mime = node.mime;
  e.file = std::move(file);
  return e;
}

// A node that fails this gets no new entry, so a copy kept by an earlier pass is removed when the
// pass ends.
bool keepable(const models::Node& node) {
  return node.can.offline && node.can.download && !node.shortcut;
}

Result<Ok> make_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return unexpected(Error::io(ec));
  return Ok{};
}

// Files of the old entries that no new entry keeps: deleted, then their folders when emptied.
std::uint64_t remove_stale(const fs::path& folder, const std::vector<Entry>& old,
                           const std::vector<Entry>& kept) {
  // Paths are compared, not ids: a node renamed from "7/a.txt" to "7/b.txt" keeps its id, yet its
  // old file has to go.
  std::set<std::string> in_use;
  for (const auto& e : kept) in_use.insert(e.file);
  std::uint64_t removed = 0;
  for (const auto& e : old) {
    if (in_use.contains(e.file) || !inside(e.file)) continue;
    const fs::path file = folder / e.file;
    std::error_code ec;
    // A file that is already missing yields false, so the count holds only files deleted here, and
    // two old entries naming one file count once.
    if (fs::remove(file, ec)) ++removed;
    // Succeeds only for an empty folder.
    fs::remove(file.parent_path(), ec);
  }
  return removed;
}

}  // namespace

// Replacing the separators makes the key a single folder level below the root: "a:b/c" gives
// "a_b_c".
fs::path dir_for(const fs::path& root, std::string_view storage_key) {
  std::string name(storage_key);
  for (char& c : name) {
    if (c == '/' || c == ':' || c == '\\') c = '_';
  }
  return root / name;
}

std::string file_name_safe(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const auto decoded = utf8::decode(text);
    // An ill-formed byte is stepped over alone. It is judged as U+FFFD, which is usable, so the
    // byte itself is copied to the output.
    const std::size_t length = decoded ? decoded->second : 1;
    const char32_t c = decoded ? decoded->first : U'\uFFFD';
    // The test is per code point, so U+0085, two bytes long, becomes one "_".
    const bool unusable = c < 0x20 || (c >= 0x7F && c <= 0x9F) ||
                          std::u32string_view(U"\"*/:<>?\\|").find(c) != std::u32string_view::npos;
    if (unusable)
      out += '_';
    else
      out.append(text.substr(0, length));
    text.remove_prefix(length);
  }
  // Trimming comes after the replacement, so a leading tab has already become "_" and stays.
  std::string trimmed(transport::trim_white_space(out));
  if (trimmed.empty() || trimmed == "." || trimmed == "..") return "file";
  return trimmed;
}

std::vector<Entry> load(const fs::path& folder) {
  std::string text;
  if (!files::read_pieces(folder / kManifest, 64 * 1024,
                          [&](std::string_view piece) { text += piece; }))
    return {};
  // When nothing can be read, sync takes each keepable node as new and fetches it again, and with
  // no old entries it deletes no stale files.
  auto entries = json::from_json<std::vector<Entry>>(text);
  if (!entries) return {};
  return std::move(*entries);
}

Result<Ok> save(const fs::path& folder, const std::vector<Entry>& entries) {
  const fs::path manifest = folder / kManifest;
  return files::replace_whole(fmt::format("{}.part", manifest.string()), manifest,
                              json::to_json(entries), 0600);
}

std::vector<ListedEntry> list(const fs::path& folder) {
  std::vector<ListedEntry> out;
  for (auto& e : load(folder)) {
    // The path comes from a file on disk, so it is checked again before it is joined to the
    // folder.
    if (!inside(e.file)) continue;
    fs::path copy = folder / e.file;
    // An entry whose copy has vanished is only left out here. The manifest keeps it until the next
    // sync fetches the file again or drops the entry.
    if (regular_file(copy)) out.emplace_back(std::move(e), std::move(copy));
  }
  return out;
}

Task<Result<FavoritesSummary>> sync(std::shared_ptr<client::ApiClient> client, fs::path folder,
                                    std::vector<models::Node> nodes) {
  const auto pool = client->executors().blocking;
  std::function<Result<std::vector<Entry>>()> open = [folder]() -> Result<std::vector<Entry>> {
    if (auto made = make_folder(folder); !made) return unexpected(std::move(made.error()));
    return load(folder);
  };
  auto opening = run_blocking(pool, std::move(open));
  auto old = co_await std::move(opening);
  if (!old) co_return unexpected(std::move(old.error()));
  std::map<std::string, Entry> by_id;
  // If the manifest repeats an id, its last entry wins.
  for (const auto& e : *old) by_id.insert_or_assign(e.id, e);

  FavoritesSummary summary;
  std::vector<Entry> kept;
  for (const auto& node : nodes) {
    if (node.type == models::NodeKind::folder) {
      ++summary.folders;
      continue;
    }
    if (!keepable(node)) {
      ++summary.denied;
      continue;
    }
    // The id's subfolder keeps equal names apart: nodes 7 and 8, both "a.txt", become "7/a.txt"
    // and "8/a.txt".
    const std::string rel =
        fmt::format("{}/{}", file_name_safe(node.id), file_name_safe(node.name));
    const fs::path target = folder / rel;
    const auto earlier = by_id.find(node.id);
    const Entry* before = earlier == by_id.end() ? nullptr : &earlier->second;

    // What is on disk: whether the copy is unchanged (its size then), and whether the earlier
    // copy is still there.
    struct Look {
      std::optional<std::uint64_t> unchanged;
      bool earlier_present = false;
    };
    // The lambda copies the node and the paths, but "before" is a pointer into by_id, which must
    // stay unmodified while the loop runs.
    std::function<Result<Look>()> look = [=]() -> Result<Look> {
      Look seen;
      // The path must agree as well as the etag, so a renamed node is downloaded again under its
      // new name.
      if (before && before->etag == node.etag && before->file == rel && regular_file(target)) {
        seen.unchanged = size_on_disk(target);
        return seen;
      }
      seen.earlier_present = before && inside(before->file) && regular_file(folder / before->file);
      if (auto made = make_folder(target.parent_path()); !made)
        return unexpected(std::move(made.error()));
      return seen;
    };
    auto looking = run_blocking(pool, std::move(look));
    auto seen = co_await std::move(looking);
    // A failure here ends the whole pass before the manifest is touched, unlike a failed download,
    // which costs only its own node.
    if (!seen) co_return unexpected(std::move(seen.error()));
    if (seen->unchanged) {
      // The entry is rebuilt even for an unchanged copy, so its other fields follow the server's
      // current values.
      kept.push_back(entry_for(node, rel));
      summary.bytes += *seen->unchanged;
      continue;
    }

    auto fetching = download::fetch_to_file(*client, node.id, std::nullopt, target);
    auto fetched = co_await std::move(fetching);
    if (!fetched) {
      summary.errors.push_back(fmt::format("{}: {}", node.name, fetched.error().human()));
      // The old entry goes in with its old etag and path. That protects its file from remove_stale
      // and makes the next pass see the mismatch and try again.
      if (seen->earlier_present) kept.push_back(*before);
      continue;
    }
    const bool transformed = fetched->transformed.has_value();
    // One trip to the pool either measures the copy or deletes it. The 0 for a deleted copy never
    // reaches the totals, because the loop leaves that node right after.
    std::function<std::uint64_t()> settle = [target, transformed]() -> std::uint64_t {
      if (!transformed) return size_on_disk(target);
      std::error_code ignored;
      fs::remove(target, ignored);
      return 0;
    };
    auto settling = run_blocking(pool, std::move(settle));
    const std::uint64_t size = co_await std::move(settling);
    // A transformed copy is not the file: it is not kept offline.
    if (transformed) {
      ++summary.denied;
      continue;
    }
    ++summary.downloaded;
    summary.bytes += size;
    kept.push_back(entry_for(node, rel));
  }

  // This counts unchanged and downloaded copies together with earlier ones retained after a failed
  // download.
  summary.files = kept.size();
  std::function<Result<std::uint64_t>()> finish = [folder, old = std::move(*old),
                                                   kept]() -> Result<std::uint64_t> {
    // Needs the complete kept list, so it runs after the loop. Should saving then fail, an old
    // entry may outlast its file, which list skips because it checks the disk.
    const std::uint64_t removed = remove_stale(folder, old, kept);
    if (auto saved = save(folder, kept); !saved) return unexpected(std::move(saved.error()));
    return removed;
  };
  auto finishing = run_blocking(pool, std::move(finish));
  auto removed = co_await std::move(finishing);
  if (!removed) co_return unexpected(std::move(removed.error()));
  summary.removed = *removed;
  co_return summary;
}

Result<Ok> clear(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (ec) return unexpected(Error::io(ec));
  return Ok{};
}

}  // namespace sk::favorites

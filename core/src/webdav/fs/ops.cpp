// The drive's reading operations (open, metadata, listing, quota) and the rules every operation
// shares: shadow paths, the top-level markers, stored files winning over the server, and the
// checks a write passes before a Writer exists.

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <system_error>
#include <utility>

#include "base/crypto.h"
#include "base/files.h"
#include "base/log.h"
#include "client/api_client.h"
#include "instance/instance.h"
#include "policy/state.h"
#include "webdav/fs/errors.h"
#include "webdav/fs/ops_impl.h"
#include "webdav/reader.h"
#include "webdav/writer.h"

namespace sk::webdav {
namespace ops {

namespace {

// Answers opens, metadata and listings by turning a path into segments and trying the local rules
// first: the refused name, the shadow store, the markers. What is left goes through resolve_path,
// and the variant it returns decides the answer. An open for writing resolves the parent folder
// instead, since the file itself may not exist yet, and ends in a Writer over a fresh temporary
// file. An open for reading ends in a handle from the content cache or over stored bytes. The
// shared Inner travels through all steps as a shared_ptr, and core errors become layer errors on
// the way out.
constexpr std::string_view kLocalized = ".localized";
constexpr std::string_view kPolicyRefused =
    "запись отклонена: расширение или имя запрещены политикой";

// Looks at the last segment only, byte for byte, so a path that goes on below such a name is not
// caught.
bool ends_localized(const Segments& segs) {
  return !segs.empty() && segs.back() == kLocalized;
}

// One flag is enough: an open with only truncate or only append set still takes the writing path
// and its checks, never the cached read.
bool writes(const dav::OpenOptions& o) {
  return o.write || o.append || o.truncate || o.create || o.create_new;
}

// The layer's answer for a core Error.
template <class T>
dav::FsResult<T> mapped(Error error) {
  // T appears only in the return type and cannot be deduced, so callers name it, as in
  // mapped<SkMeta>(error).
  return unexpected(fs::map_err(std::move(error)));
}

// A new empty "put-{uuid}.part" in tmp_dir, readable by this user only.
Task<Result<std::pair<std::filesystem::path, files::Fd>>> make_temp_file(
    std::shared_ptr<Inner> fs) {
  using Made = Result<std::pair<std::filesystem::path, files::Fd>>;
  // The job owns a copy of the directory path, so it needs nothing from the shared state while it
  // runs on another executor.
  std::function<Made()> job = [dir = fs->tmp_dir]() -> Made {
    std::error_code ec;
    // A directory that already exists is no error here; ec is set only when it could not be made.
    std::filesystem::create_directories(dir, ec);
    if (ec) return unexpected(Error::io(ec));
    auto path = dir / fmt::format("put-{}.part", crypto::uuid_v4());
    // O_EXCL makes the open fail rather than reuse a file of that name, and O_NOFOLLOW refuses a
    // symbolic link in its place.
    auto fd = files::open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!fd) return unexpected(std::move(fd.error()));
    return std::pair{std::move(path), std::move(*fd)};
  };
  // Creating the directory and the file can block, so both run on the blocking executor while this
  // coroutine waits.
  auto making = run_blocking(fs->api->executors().blocking, std::move(job));
  co_return co_await std::move(making);
}

// Runs the refusals from cheap to costly: the path's shape, the name policy, the parent folder,
// then the file already there. The first two need no server answer.
Task<dav::FsResult<std::unique_ptr<dav::DavFile>>> open_for_write(std::shared_ptr<Inner> fs,
                                                                  Segments segs,
                                                                  dav::OpenOptions options) {
  using Out = dav::FsResult<std::unique_ptr<dav::DavFile>>;
  // With fewer than two segments the path is the drive's top or a storage folder, and neither can
  // be written as a file. This also guards segs[1] below.
  if (segs.size() < 2) co_return Out(unexpected(dav::FsError::forbidden));
  if (is_virtual_name(segs[1]))
    co_return mapped<std::unique_ptr<dav::DavFile>>(fs::read_only_error());
  // A copy, because segs is moved into the target at the end while the name is still needed.
  const std::string name = segs.back();
  // The policy pointer may be empty, and then no name is refused here. Otherwise the refusal comes
  // before any request and leaves a log line.
  if (fs->policy && fs->policy->upload_name_forbidden(name)) {
    log_info(log::webdav_fs, fmt::format("{} name={}", kPolicyRefused, name));
    co_return Out(unexpected(dav::FsError::forbidden));
  }

  // segs is passed as a copy: parent_folder drops the last segment of its own, and the full path
  // goes to the Writer later.
  auto finding = parent_folder(fs, segs);
  auto parent = co_await std::move(finding);
  if (!parent) co_return Out(unexpected(parent.error()));

  // The listing may come from the cache, up to five seconds old. Whether the file exists and may
  // be written is judged by it.
  auto listing = cached_children(fs, *parent);
  auto children = co_await std::move(listing);
  if (!children) co_return mapped<std::unique_ptr<dav::DavFile>>(std::move(children.error()));
  std::optional<models::Node> existing;
  for (auto& child : *children) {
    // Only files count, so a folder of the same name never becomes the target. same_name also
    // accepts a percent-encoded segment: "a%20b.txt" finds "a b.txt".
    if (child.type == models::NodeKind::file && fs::same_name(child.name, name)) {
      existing = std::move(child);
      break;
    }
  }
  // Finding nothing is no error: the target then carries an empty `existing`. For a file that is
  // there, create_new is answered first, so it yields "exists" even when the file is also
  // read-only.
  if (existing) {
    if (options.create_new) co_return Out(unexpected(dav::FsError::exists));
    if (!existing->can.write) co_return Out(unexpected(dav::FsError::forbidden));
  }

  // Made last, so that none of the refusals above leaves a temporary file behind. From here the
  // path and descriptor pass to the Writer.
  auto making = make_temp_file(fs);
  auto temp = co_await std::move(making);
  if (!temp) co_return mapped<std::unique_ptr<dav::DavFile>>(std::move(temp.error()));
  WriterTarget target{*parent, name, std::move(existing), std::move(segs)};
  co_return Out(std::make_unique<Writer>(std::move(fs), std::move(target), std::move(temp->first),
                                         std::move(temp->second)));
}

Task<dav::FsResult<std::unique_ptr<dav::DavFile>>> open_for_read(std::shared_ptr<Inner> fs,
                                                                 Segments segs) {
  using Out = dav::FsResult<std::unique_ptr<dav::DavFile>>;
  // The shadow store is asked before the server, so a stored file answers for its path without any
  // request.
  if (auto stored = shadow_file(*fs, segs)) {
    co_return Out(
        std::make_unique<ShadowFile>(fs, std::move(segs), std::move(stored->data), false));
  }
  auto resolving = resolve_path(fs, segs);
  auto found = co_await std::move(resolving);
  if (!found) co_return mapped<std::unique_ptr<dav::DavFile>>(std::move(found.error()));

  // Three of the resolved kinds can supply a file. The others leave node empty and are refused
  // below.
  std::optional<models::Node> node;
  std::optional<std::string> version_id;
  if (auto* item = std::get_if<resolved::Item>(&*found)) {
    node = std::move(item->node);
  } else if (auto* hit = std::get_if<resolved::SearchHit>(&*found)) {
    node = std::move(hit->node);
  } else if (auto* entry = std::get_if<resolved::VersionEntry>(&*found)) {
    // Without its id a version could only be read as the current content: better not at all.
    if (!entry->version.version_id) co_return Out(unexpected(dav::FsError::not_found));
    node = std::move(entry->node);
    // The reader takes the file's length from the node: an older version has its own.
    if (entry->version.size) node->size = entry->version.size;
    // Set only for a version entry. For an item or a search hit it stays empty, which asks for the
    // current content.
    version_id = std::move(entry->version.version_id);
  }
  // Folders end here as forbidden, not as "not found", because the path does name something. So
  // does a file seen through the versions view, which is shown there as a folder.
  if (!node || node->type != models::NodeKind::file)
    co_return Out(unexpected(dav::FsError::forbidden));

  auto fetching = fetch_into_cache(std::move(*node), std::move(version_id), fs);
  auto handle = co_await std::move(fetching);
  if (!handle) co_return mapped<std::unique_ptr<dav::DavFile>>(std::move(handle.error()));
  co_return Out(std::move(*handle));
}

// Appends behind the entries already in `out` and sorts only its own part, so the server's order
// is kept.
void add_shadow_children(const Inner& fs, const Segments& segs, std::vector<SkEntry>& out) {
  auto children = fs.shadow.list(segs);
  // The store keeps no order; listings should not change from one request to the next.
  std::sort(children.begin(), children.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [name, entry] : children) out.push_back(SkEntry{std::move(name), shadow_meta(entry)});
}

// A child whose name could not stand as one path segment ("..", a "/" inside) is left out: its
// href would climb or split, and no path resolves to it.
void add_nodes(std::vector<models::Node>& nodes, std::vector<SkEntry>& out) {
  for (auto& node : nodes) {
    if (!instance::safe_server_name(node.name)) continue;
    // Built before the name is moved out of the node on the next line; the other way round it
    // would read an emptied name.
    auto meta = SkMeta::from_node(node);
    out.push_back(SkEntry{std::move(node.name), std::move(meta)});
  }
}

// The entries of a resolved folder, before the shadow store's.
Task<dav::FsResult<std::vector<SkEntry>>> server_entries(std::shared_ptr<Inner> fs,
                                                         Resolved found) {
  using Out = dav::FsResult<std::vector<SkEntry>>;
  using Entries = std::vector<SkEntry>;
  Entries out;
  if (std::holds_alternative<resolved::Top>(found)) {
    auto listing = cached_storages(fs);
    auto storages = co_await std::move(listing);
    if (!storages) co_return mapped<Entries>(std::move(storages.error()));
    // Each title is worked out against the whole list, because a title shared by two storages gets
    // the id added. resolve_path compares with the same titles, so a listed name leads back to its
    // storage.
    for (const auto& storage : *storages)
      out.push_back(SkEntry{fs::storage_title(storage, *storages), SkMeta::virtual_folder()});
    for (const std::string_view marker : shadow::kMarkerNames)
      out.push_back(SkEntry{std::string(marker), SkMeta::marker_file()});
  } else if (auto* root = std::get_if<resolved::StorageRoot>(&found)) {
    // The storage gives only the id of its root; the node itself is looked up first, and its own
    // id is the one listed.
    auto looking = cached_lookup(fs, root->storage.root_id);
    auto root_node = co_await std::move(looking);
    if (!root_node) co_return mapped<Entries>(std::move(root_node.error()));
    auto listing = cached_children(fs, root_node->id);
    auto children = co_await std::move(listing);
    if (!children) co_return mapped<Entries>(std::move(children.error()));
    add_nodes(*children, out);
    // The virtual folders are no server nodes and are added by hand, in the storage root only.
    out.push_back(SkEntry{std::string(kSearchFolder), SkMeta::virtual_folder()});
    out.push_back(SkEntry{std::string(kVersionsFolder), SkMeta::virtual_folder()});
  } else if (auto* item = std::get_if<resolved::Item>(&found);
             item && item->node.type == models::NodeKind::folder) {
    auto listing = cached_children(fs, item->node.id);
    auto children = co_await std::move(listing);
    if (!children) co_return mapped<Entries>(std::move(children.error()));
    add_nodes(*children, out);
  } else if (std::holds_alternative<resolved::SearchFolder>(found) ||
             std::holds_alternative<resolved::VersionsFolder>(found)) {
  } else if (auto* query = std::get_if<resolved::SearchQuery>(&found)) {
    // Uses the same cached search as resolve_path. Its results already have distinct names: two
    // hits "a.txt" are listed as "a.txt" and "a (2).txt", and the second name resolves to the
    // second hit while the cached result lasts.
    auto searching = cached_search(fs, std::move(query->storage), std::move(query->query));
    auto hits = co_await std::move(searching);
    if (!hits) co_return mapped<Entries>(std::move(hits.error()));
    add_nodes(*hits, out);
  } else if (auto* view = std::get_if<resolved::VersionsView>(&found);
             view && view->node.type == models::NodeKind::folder) {
    // In the versions view every server item is a folder: a file's entries are its versions.
    auto listing = cached_children(fs, view->node.id);
    auto children = co_await std::move(listing);
    if (!children) co_return mapped<Entries>(std::move(children.error()));
    for (auto& child : *children)
      if (instance::safe_server_name(child.name))
        out.push_back(SkEntry{std::move(child.name), SkMeta::virtual_folder()});
  } else if (view) {
    // `view` comes from the condition before and is still in scope: it is set here, and its node
    // is not a folder. Versions are asked for each time, without a cache.
    auto asking = fs->api->versions(view->node.id);
    auto versions = co_await std::move(asking);
    if (!versions) co_return mapped<Entries>(std::move(versions.error()));
    // resolve_versions builds its names with the same version_name, so each entry listed here can
    // be opened by its name.
    for (const auto& version : *versions)
      out.push_back(SkEntry{fs::version_name(version, view->node), SkMeta::from_version(version)});
  } else {
    // Reached by a file item, a search hit or a single version.
    co_return mapped<Entries>(fs::not_a_folder_error());
  }
  co_return Out(std::move(out));
}

}  // namespace

// Compares byte for byte, as resolve_path does for the second segment. The two must agree, or a
// write could be let into a path that resolves as virtual.
bool is_virtual_name(std::string_view segment) {
  return segment == kSearchFolder || segment == kVersionsFolder;
}

// For example {"Docs", "a.txt"} passes, while {"Docs"} and {"Docs", ".versions", "a.txt"} do not.
bool changeable(const Segments& segs) {
  return segs.size() >= 2 && !is_virtual_name(segs[1]);
}

// The same name one level deeper is an ordinary path, hence the exact size.
bool is_marker(const Segments& segs) {
  return segs.size() == 1 && shadow::is_marker_name(segs[0]);
}

std::optional<ShadowEntry> shadow_file(const Inner& fs, const Segments& segs) {
  // The empty path is the drive's top, never a file, so the store is not asked.
  if (segs.empty()) return std::nullopt;
  auto entry = fs.shadow.get(segs);
  if (!entry || entry->is_dir) return std::nullopt;
  return entry;
}

// Fields other than length and time keep the defaults of SkMeta.
SkMeta shadow_meta(const ShadowEntry& entry) {
  if (entry.is_dir) return SkMeta::virtual_folder();
  SkMeta meta;
  meta.len = entry.size();
  meta.modified = entry.modified;
  return meta;
}

// {"Docs", "a", "b.txt"} resolves {"Docs", "a"} and gives that folder's id; {"Docs", "b.txt"}
// gives the root id of "Docs". {"Docs"} and the empty path both resolve to the top, which has no
// folder id and is not found. Resolution errors pass through mapped.
Task<dav::FsResult<std::string>> parent_folder(std::shared_ptr<Inner> fs, Segments segs) {
  using Out = dav::FsResult<std::string>;
  if (!segs.empty()) segs.pop_back();
  auto resolving = resolve_path(std::move(fs), std::move(segs));
  auto found = co_await std::move(resolving);
  if (!found) co_return Out(unexpected(fs::map_err(std::move(found.error()))));
  if (auto* item = std::get_if<resolved::Item>(&*found);
      item && item->node.type == models::NodeKind::folder)
    co_return Out(std::move(item->node.id));
  if (auto* root = std::get_if<resolved::StorageRoot>(&*found))
    co_return Out(std::move(root->storage.root_id));
  co_return Out(unexpected(dav::FsError::not_found));
}

Task<dav::FsResult<std::unique_ptr<dav::DavFile>>> open_path(std::shared_ptr<Inner> fs,
                                                             Segments segs,
                                                             dav::OpenOptions options) {
  using Out = dav::FsResult<std::unique_ptr<dav::DavFile>>;
  // Comes before the split into reading and writing, so creating such a file fails in the same way
  // as opening it.
  if (ends_localized(segs)) co_return Out(unexpected(dav::FsError::not_found));

  // These paths are served from the shadow store alone and never reach the server steps below.
  if (shadow::is_shadow_path(segs) || is_marker(segs)) {
    auto item = fs->shadow.get(segs);
    if (options.write || options.create || options.create_new) {
      // Markers can be listed and described but not changed.
      if (is_marker(segs)) co_return Out(unexpected(dav::FsError::forbidden));
      std::string data;
      std::shared_ptr<const ShadowSpill> spill;
      // Without truncate the handle starts from the stored content, so data and spill are both
      // handed over. With truncate, or with nothing stored, it starts empty.
      if (item && !options.truncate) {
        data = std::move(item->data);
        spill = std::move(item->spill);
      }
      // Marked changed: an open for writing stores the file even when nothing is written.
      co_return Out(std::make_unique<ShadowFile>(fs, std::move(segs), std::move(data), true,
                                                 std::move(spill)));
    }
    if (!item || item->is_dir) co_return Out(unexpected(dav::FsError::not_found));
    co_return Out(std::make_unique<ShadowFile>(fs, std::move(segs), std::move(item->data), false,
                                               std::move(item->spill)));
  }

  // The flags choose the path, not the file's existence: open_for_write finds out for itself
  // whether something is there.
  if (writes(options)) {
    auto opening = open_for_write(std::move(fs), std::move(segs), options);
    co_return co_await std::move(opening);
  }
  auto opening = open_for_read(std::move(fs), std::move(segs));
  co_return co_await std::move(opening);
}

}  // namespace ops

// The shared state is passed by shared_ptr, so an opened handle can keep it alive after this SkFs
// is gone.
Task<dav::FsResult<std::unique_ptr<dav::DavFile>>> SkFs::open(std::string path,
                                                              dav::OpenOptions options) {
  auto opening = ops::open_path(inner_, path_segments(path), options);
  co_return co_await std::move(opening);
}

Task<dav::FsResult<SkMeta>> SkFs::metadata(std::string path) {
  using Out = dav::FsResult<SkMeta>;
  const auto fs = inner_;
  Segments segs = path_segments(path);
  if (ops::ends_localized(segs)) co_return Out(unexpected(dav::FsError::not_found));

  // Answered without the store or the server, so a marker has metadata even when nothing is stored
  // for it.
  if (ops::is_marker(segs)) co_return Out(SkMeta::marker_file());
  if (shadow::is_shadow_path(segs)) {
    // Unlike an open, this accepts a stored folder as well as a file.
    const auto item = fs->shadow.get(segs);
    if (!item) co_return Out(unexpected(dav::FsError::not_found));
    co_return Out(ops::shadow_meta(*item));
  }
  // Must precede resolve_path: a stored file may have no counterpart on the server, where the path
  // would be not found.
  if (const auto stored = ops::shadow_file(*fs, segs)) co_return Out(ops::shadow_meta(*stored));

  auto resolving = resolve_path(fs, std::move(segs));
  auto found = co_await std::move(resolving);
  if (!found) co_return ops::mapped<SkMeta>(std::move(found.error()));
  if (const auto* item = std::get_if<resolved::Item>(&*found))
    co_return Out(SkMeta::from_node(item->node));
  if (const auto* hit = std::get_if<resolved::SearchHit>(&*found))
    co_return Out(SkMeta::from_node(hit->node));
  if (const auto* entry = std::get_if<resolved::VersionEntry>(&*found))
    co_return Out(SkMeta::from_version(entry->version));
  // What remains is the top, a storage, or a virtual folder. A search query lands here without
  // being run, so any query name counts as an existing folder; the search starts when it is listed
  // or a hit is resolved.
  co_return Out(SkMeta::virtual_folder());
}

Task<dav::FsResult<std::vector<SkEntry>>> SkFs::read_dir(std::string path) {
  using Out = dav::FsResult<std::vector<SkEntry>>;
  const auto fs = inner_;
  Segments segs = path_segments(path);

  if (shadow::is_shadow_path(segs)) {
    const auto item = fs->shadow.get(segs);
    // A stored file cannot be listed and is answered like a missing path.
    if (!item || !item->is_dir) co_return Out(unexpected(dav::FsError::not_found));
    std::vector<SkEntry> out;
    ops::add_shadow_children(*fs, segs, out);
    co_return Out(std::move(out));
  }

  // segs is copied here because the shadow children are looked up by the same path afterwards.
  auto resolving = resolve_path(fs, segs);
  auto found = co_await std::move(resolving);
  if (!found) co_return ops::mapped<std::vector<SkEntry>>(std::move(found.error()));
  auto listing = ops::server_entries(fs, std::move(*found));
  auto entries = co_await std::move(listing);
  // Stored items are added only to a successful listing; an error goes back unchanged.
  if (entries) ops::add_shadow_children(*fs, segs, *entries);
  co_return entries;
}

// Reports one storage, not a sum: the first personal one, or the first in the list if there is
// none.
Task<dav::FsResult<dav::Quota>> SkFs::quota() {
  using Out = dav::FsResult<dav::Quota>;
  auto listing = cached_storages(inner_);
  auto storages = co_await std::move(listing);
  if (!storages) co_return ops::mapped<dav::Quota>(std::move(storages.error()));
  const auto personal = std::find_if(
      storages->begin(), storages->end(),
      [](const models::Storage& s) { return s.kind == models::StorageKind::personal; });
  // For an empty list begin() equals end(), so the check below must come before the dereference.
  // The result is then a default Quota, as for a storage without quota data.
  const auto chosen = personal != storages->end() ? personal : storages->begin();
  dav::Quota quota;
  if (chosen != storages->end() && chosen->quota) {
    // An unknown usage is reported as 0, while the limit is passed on as it is.
    quota.used = chosen->quota->used.value_or(0);
    quota.total = chosen->quota->limit;
  }
  co_return Out(quota);
}

}  // namespace sk::webdav

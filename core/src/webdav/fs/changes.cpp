// The drive's changing operations: create a folder, remove, rename or move, copy. Each works on
// the shadow store or sends one request to the server, and drops the listings it made stale only
// once the server has accepted the change.

#include <utility>

#include "cache/content_cache.h"
#include "client/api_client.h"
#include "models/node.h"
#include "webdav/fs/errors.h"
#include "webdav/fs/ops_impl.h"

namespace sk::webdav {
namespace ops {

namespace {

constexpr std::size_t kCopyPiece = 1u << 20;

dav::FsResult<Ok> refused(dav::FsError kind) {
  return unexpected(kind);
}

dav::FsResult<Ok> failed(Error error) {
  return unexpected(fs::map_err(std::move(error)));
}

// A shadow-store item uploaded as an ordinary file at `to` through a Writer, so every rule of a
// write applies; the item leaves the store only once the upload has succeeded.
Task<dav::FsResult<Ok>> upload_shadow_item(std::shared_ptr<Inner> fs, Segments from, Segments to,
                                           ShadowEntry item) {
  dav::OpenOptions options;
  options.write = true;
  options.truncate = true;
  options.create = true;
  auto opening = open_path(fs, std::move(to), options);
  auto handle = co_await std::move(opening);
  if (!handle) co_return refused(handle.error());
  // Piece by piece: content on disk is never read into memory whole.
  ShadowFile source(fs, from, std::move(item.data), false, std::move(item.spill));
  for (;;) {
    auto reading = source.read_bytes(kCopyPiece);
    auto piece = co_await std::move(reading);
    if (!piece) co_return refused(piece.error());
    if (piece->empty()) break;
    auto writing = (*handle)->write_bytes(std::move(*piece));
    auto written = co_await std::move(writing);
    if (!written) co_return refused(written.error());
  }
  auto flushing = (*handle)->flush();
  auto flushed = co_await std::move(flushing);
  if (!flushed) co_return refused(flushed.error());
  fs->shadow.remove(from);
  co_return Ok{};
}

Task<dav::FsResult<Ok>> rename_on_server(std::shared_ptr<Inner> fs, Segments from, Segments to) {
  if (shadow::is_shadow_path(to)) co_return refused(dav::FsError::forbidden);
  // Moves between storages are refused: the server has no such move.
  if (!changeable(from) || !changeable(to) || from[0] != to[0])
    co_return refused(dav::FsError::forbidden);

  auto resolving = resolve_path(fs, std::move(from));
  auto found = co_await std::move(resolving);
  if (!found) co_return failed(std::move(found.error()));
  auto* item = std::get_if<resolved::Item>(&*found);
  if (!item) co_return refused(dav::FsError::forbidden);
  models::Node node = std::move(item->node);

  const std::string name = to.back();
  auto finding = parent_folder(fs, std::move(to));
  auto parent = co_await std::move(finding);
  if (!parent) co_return refused(parent.error());

  std::optional<std::string> new_name;
  std::optional<std::string> new_parent;
  if (name != node.name) new_name = name;
  if (node.parent_id != *parent) new_parent = *parent;
  if (!new_name && !new_parent) co_return Ok{};

  // A node without an etag cannot be matched; an empty If-Match would only fail.
  std::optional<std::string> if_match;
  if (!node.etag.empty()) if_match = node.etag;
  auto updating = fs->api->update_node(node.id, std::move(new_name), std::move(new_parent),
                                       std::nullopt, std::move(if_match));
  auto updated = co_await std::move(updating);
  // A 412 (the item changed on the server since it was listed) maps to exists.
  if (!updated) co_return failed(std::move(updated.error()));
  if (node.parent_id) webdav::invalidate_folder(*fs, *node.parent_id);
  webdav::invalidate_folder(*fs, *parent);
  co_return Ok{};
}

}  // namespace

}  // namespace ops

Task<dav::FsResult<Ok>> SkFs::create_dir(std::string path) {
  const auto fs = inner_;
  Segments segs = path_segments(path);
  if (shadow::is_shadow_path(segs)) {
    fs->shadow.mkdir(segs);
    co_return Ok{};
  }
  if (!ops::changeable(segs)) co_return ops::refused(dav::FsError::forbidden);

  const std::string name = segs.back();
  auto finding = ops::parent_folder(fs, std::move(segs));
  auto parent = co_await std::move(finding);
  if (!parent) co_return ops::refused(parent.error());
  auto creating = fs->api->create_folder(*parent, name, std::nullopt);
  auto created = co_await std::move(creating);
  if (!created) co_return ops::failed(std::move(created.error()));
  webdav::invalidate_folder(*fs, *parent);
  co_return Ok{};
}

Task<dav::FsResult<Ok>> SkFs::remove(std::string path) {
  const auto fs = inner_;
  Segments segs = path_segments(path);
  // The store's own paths, and its files at ordinary paths (the markers among them, which it
  // never holds): the server is not asked.
  if (shadow::is_shadow_path(segs) || ops::shadow_file(*fs, segs)) {
    fs->shadow.remove(segs);
    co_return Ok{};
  }

  auto resolving = resolve_path(fs, std::move(segs));
  auto found = co_await std::move(resolving);
  if (!found) co_return ops::failed(std::move(found.error()));
  if (std::holds_alternative<resolved::Top>(*found) ||
      std::holds_alternative<resolved::StorageRoot>(*found))
    co_return ops::refused(dav::FsError::forbidden);
  auto* item = std::get_if<resolved::Item>(&*found);
  if (!item) co_return ops::failed(fs::read_only_error());

  models::Node node = std::move(item->node);
  auto deleting = fs->api->delete_node(node.id, std::nullopt);
  auto deleted = co_await std::move(deleting);
  if (!deleted) co_return ops::failed(std::move(deleted.error()));
  if (node.parent_id) webdav::invalidate_folder(*fs, *node.parent_id);
  if (fs->cache) {
    auto dropping = fs->cache->remove_node(node.id);
    co_await std::move(dropping);
  }
  co_return Ok{};
}

Task<dav::FsResult<Ok>> SkFs::rename(std::string from, std::string to) {
  const auto fs = inner_;
  Segments from_segs = path_segments(from);
  Segments to_segs = path_segments(to);

  if (shadow::is_shadow_path(from_segs)) {
    if (shadow::is_shadow_path(to_segs)) {
      fs->shadow.rename(from_segs, to_segs);
      co_return Ok{};
    }
    auto item = fs->shadow.get(from_segs);
    if (!item) co_return ops::refused(dav::FsError::not_found);
    auto uploading =
        ops::upload_shadow_item(fs, std::move(from_segs), std::move(to_segs), std::move(*item));
    co_return co_await std::move(uploading);
  }

  // A file the store holds at an ordinary path (a new empty file waiting for its content) is
  // not on the server yet: it moves the way a junk file leaves the store.
  if (auto stored = ops::shadow_file(*fs, from_segs); stored && !ops::is_marker(from_segs)) {
    if (from_segs == to_segs) co_return Ok{};
    if (shadow::is_shadow_path(to_segs)) {
      fs->shadow.rename(from_segs, to_segs);
      co_return Ok{};
    }
    auto uploading =
        ops::upload_shadow_item(fs, std::move(from_segs), std::move(to_segs), std::move(*stored));
    co_return co_await std::move(uploading);
  }

  auto renaming = ops::rename_on_server(fs, std::move(from_segs), std::move(to_segs));
  co_return co_await std::move(renaming);
}

Task<dav::FsResult<Ok>> SkFs::copy(std::string from, std::string to) {
  const auto fs = inner_;
  Segments from_segs = path_segments(from);
  Segments to_segs = path_segments(to);

  // Nothing reaches the server when the store is involved, also for an ordinary target.
  if (shadow::is_shadow_path(from_segs) || shadow::is_shadow_path(to_segs)) {
    auto item = fs->shadow.get(from_segs);
    if (!item) co_return ops::refused(dav::FsError::not_found);
    if (item->is_dir)
      fs->shadow.mkdir(to_segs);
    else if (item->spill)
      fs->shadow.put_spilled(to_segs, std::move(item->spill));
    else
      fs->shadow.put_file(to_segs, std::move(item->data));
    co_return Ok{};
  }
  // The source may lie anywhere: search hits can be copied out of a query folder.
  if (!ops::changeable(to_segs)) co_return ops::refused(dav::FsError::forbidden);

  auto resolving = resolve_path(fs, std::move(from_segs));
  auto found = co_await std::move(resolving);
  if (!found) co_return ops::failed(std::move(found.error()));
  std::optional<models::Node> source;
  if (auto* item = std::get_if<resolved::Item>(&*found)) source = std::move(item->node);
  if (auto* hit = std::get_if<resolved::SearchHit>(&*found)) source = std::move(hit->node);
  if (!source) co_return ops::refused(dav::FsError::forbidden);

  const std::string name = to_segs.back();
  auto finding = ops::parent_folder(fs, std::move(to_segs));
  auto parent = co_await std::move(finding);
  if (!parent) co_return ops::refused(parent.error());
  auto copying = fs->api->copy_node(source->id, *parent, name, std::nullopt);
  auto copied = co_await std::move(copying);
  if (!copied) co_return ops::failed(std::move(copied.error()));
  webdav::invalidate_folder(*fs, *parent);
  co_return Ok{};
}

}  // namespace sk::webdav

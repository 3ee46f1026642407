#pragma once

// Steps shared by the drive's reading operations (ops.cpp) and its changing ones (changes.cpp).

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/async.h"
#include "webdav/dav/fs.h"
#include "webdav/fs/sk_fs.h"
#include "webdav/meta.h"
#include "webdav/shadow.h"

namespace sk::webdav::ops {

// ".search" or ".versions": the second segment of a path inside a virtual folder.
bool is_virtual_name(std::string_view segment);
// A path where the server may be changed: inside a storage folder, outside its virtual folders.
bool changeable(const Segments& segs);
// One of the two marker files, which exist only at the top level.
bool is_marker(const Segments& segs);
// The shadow store's file at the path; a shadow folder does not count.
std::optional<ShadowEntry> shadow_file(const Inner& fs, const Segments& segs);
// A shadow-store item as the layer sees it.
SkMeta shadow_meta(const ShadowEntry& entry);

// The id of the server folder that receives the path's last segment: a folder item's id or a
// storage's root id; anything else is not found.
Task<dav::FsResult<std::string>> parent_folder(std::shared_ptr<Inner> fs, Segments segs);

// Opening a file, for the layer and for the rename out of the shadow store.
Task<dav::FsResult<std::unique_ptr<dav::DavFile>>> open_path(std::shared_ptr<Inner> fs,
                                                             Segments segs,
                                                             dav::OpenOptions options);

}  // namespace sk::webdav::ops

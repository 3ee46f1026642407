#pragma once

// Reading a drive file: from the encrypted content cache (downloading it there first, once per
// version however many readers wait), from memory for transformed content, or by byte ranges from
// the server for large files, older versions and whenever the cache may not be used.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/async.h"
#include "base/error.h"
#include "cache/content_cache.h"
#include "models/node.h"
#include "webdav/dav/fs.h"

namespace sk::webdav {

struct Inner;

inline constexpr std::uint64_t kCacheFileLimit = 64u << 20;
inline constexpr std::uint64_t kRangeWindow = 4u << 20;

// The read handle for the node's content: `version_id` names an older version (read by ranges).
Task<Result<std::unique_ptr<dav::DavFile>>> fetch_into_cache(models::Node node,
                                                             std::optional<std::string> version_id,
                                                             std::shared_ptr<Inner> fs);

// A cache entry that passes a test read; one that does not is dropped with every version of its
// node.
Task<std::optional<cache::CacheEntry>> usable_entry(std::shared_ptr<cache::ContentCache> cache,
                                                    std::string node_id, std::string version_key);

}  // namespace sk::webdav

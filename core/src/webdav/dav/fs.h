#pragma once

// The file-system interface of the WebDAV protocol layer: what the layer asks of the drive, and
// the error kinds in which every refusal ends. Paths are the decoded request paths below the
// server's prefix ("/" for its root).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/error.h"
#include "base/expected.h"
#include "webdav/meta.h"

namespace sk::webdav::dav {

// In the order of their statuses' table: 501, 500, 405, 404, 403, 507, 508, 414, 413, 502.
enum class FsError {
  not_implemented,
  general_failure,
  exists,
  not_found,
  forbidden,
  insufficient_storage,
  loop_detected,
  path_too_long,
  too_large,
  is_remote,
};

// The HTTP status a failed operation answers with.
std::uint16_t status_of(FsError error);

template <class T>
using FsResult = Expected<T, FsError>;

struct OpenOptions {
  bool read = false;
  bool write = false;
  bool append = false;
  bool truncate = false;
  bool create = false;
  bool create_new = false;
  std::optional<std::uint64_t> size;  // announced by the client
};

enum class SeekFrom { start, end, current };

// One open file. A handle belongs to one request and is used by one task at a time.
class DavFile {
 public:
  virtual ~DavFile() = default;
  virtual Task<FsResult<SkMeta>> metadata() = 0;
  virtual Task<FsResult<Ok>> write_bytes(std::string bytes) = 0;
  // Up to `count` bytes from the position; empty at the end.
  virtual Task<FsResult<std::string>> read_bytes(std::size_t count) = 0;
  virtual Task<FsResult<std::uint64_t>> seek(SeekFrom from, std::int64_t offset) = 0;
  // Ends a write: what was written is stored (or uploaded) before this returns.
  virtual Task<FsResult<Ok>> flush() = 0;
};

struct Quota {
  std::uint64_t used = 0;
  std::optional<std::uint64_t> total;
};

// The drive. Operations run concurrently, also on the same path. The layer keeps no properties
// of its own: dead properties are refused, and locks are granted without being kept.
class DavFileSystem {
 public:
  virtual ~DavFileSystem() = default;
  virtual Task<FsResult<std::unique_ptr<DavFile>>> open(std::string path, OpenOptions options) = 0;
  virtual Task<FsResult<std::vector<SkEntry>>> read_dir(std::string path) = 0;
  virtual Task<FsResult<SkMeta>> metadata(std::string path) = 0;
  virtual Task<FsResult<Ok>> create_dir(std::string path) = 0;
  // Files and folders alike; a folder goes with everything below it.
  virtual Task<FsResult<Ok>> remove(std::string path) = 0;
  virtual Task<FsResult<Ok>> rename(std::string from, std::string to) = 0;
  virtual Task<FsResult<Ok>> copy(std::string from, std::string to) = 0;
  virtual Task<FsResult<Quota>> quota() = 0;
};

}  // namespace sk::webdav::dav

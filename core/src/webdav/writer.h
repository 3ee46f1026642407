#pragma once

// Writing a drive file: the bytes go to a temporary file and are uploaded whole when the layer
// flushes. A new empty file waits in the shadow store and is uploaded five seconds later only if
// no content has replaced it by then.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/async.h"
#include "base/error.h"
#include "base/files.h"
#include "models/node.h"
#include "webdav/dav/fs.h"
#include "webdav/fs/sk_fs.h"

namespace sk::webdav {

struct WriterTarget {
  std::string parent_id;
  std::string name;
  std::optional<models::Node> existing;  // the file being overwritten
  Segments segs;                         // the key of the file in the shadow store
};

class Writer final : public dav::DavFile {
 public:
  // `temp` is the open "put-{uuid}.part" file at `temp_path`.
  Writer(std::shared_ptr<Inner> fs, WriterTarget target, std::filesystem::path temp_path,
         files::Fd temp);
  // Not finished: the temporary file goes, nothing is uploaded.
  ~Writer() override;

  Task<dav::FsResult<SkMeta>> metadata() override;
  Task<dav::FsResult<Ok>> write_bytes(std::string bytes) override;
  Task<dav::FsResult<std::string>> read_bytes(std::size_t count) override;
  Task<dav::FsResult<std::uint64_t>> seek(dav::SeekFrom from, std::int64_t offset) override;
  // Writer::finish: uploads once; a second flush succeeds at once.
  Task<dav::FsResult<Ok>> flush() override;

 private:
  std::shared_ptr<Inner> fs_;
  WriterTarget target_;
  std::filesystem::path temp_path_;
  std::optional<files::Fd> temp_;  // none once finished
  std::uint64_t written_ = 0;
  bool finished_ = false;
};

// Sends an empty new file; run only by the delayed task of an empty write.
Task<Result<models::Node>> upload_empty(std::shared_ptr<Inner> fs, Segments segs,
                                        std::string parent_id, std::string name);

}  // namespace sk::webdav

#pragma once

// The shadow store: the housekeeping files that systems and office programs write to every volume
// ("._" companions, ".DS_Store", lock files …) kept in memory, so that they never reach the
// server yet read back as written. Bounded: 4 MiB per file, about 64 MiB in all.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/time.h"
#include "webdav/dav/fs.h"

namespace sk::webdav {

struct Inner;

inline constexpr std::uint64_t kShadowFileLimit = 4u << 20;
inline constexpr std::uint64_t kShadowTotalLimit = 64u << 20;

// The content of a shadow file that passed kShadowFileLimit, kept in a file of the drive's
// temporary folder instead of memory. Stored content never changes: a handle that writes to it
// writes a copy. The file goes with the last entry or handle that holds it.
struct ShadowSpill {
  std::filesystem::path path;
  std::uint64_t size = 0;

  explicit ShadowSpill(std::filesystem::path at) : path(std::move(at)) {}
  ShadowSpill(const ShadowSpill&) = delete;
  ShadowSpill& operator=(const ShadowSpill&) = delete;
  ~ShadowSpill();
};

struct ShadowEntry {
  std::string data;    // empty for a folder and for content on disk
  Timestamp modified;  // wall clock, when stored or created
  bool is_dir = false;
  std::shared_ptr<const ShadowSpill> spill;  // the content, when it is on disk

  std::uint64_t size() const { return spill ? spill->size : data.size(); }
};

// Paths are given as their segments; the key is the segments joined with "/".
class ShadowFs {
 public:
  // The two markers at the top level are invented, never stored.
  std::optional<ShadowEntry> get(std::span<const std::string> segs) const;
  // Direct children, in no particular order.
  std::vector<std::pair<std::string, ShadowEntry>> list(std::span<const std::string> segs) const;
  // Keeps an existing entry as it is.
  void mkdir(std::span<const std::string> segs);
  // The item and everything below it.
  void remove(std::span<const std::string> segs);
  // The item and everything below it, replacing what stood at the new keys.
  void rename(std::span<const std::string> from, std::span<const std::string> to);
  // Drops content over 4 MiB; evicts the oldest files when the total would pass 64 MiB.
  void put_file(std::span<const std::string> segs, std::string bytes);
  // Stores a file whose content is on disk; it takes none of the memory the limits bound.
  void put_spilled(std::span<const std::string> segs, std::shared_ptr<const ShadowSpill> spill);

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, ShadowEntry> entries_;
};

namespace shadow {
// Whether any segment is a junk name (AppleDouble, ".DS_Store", office lock files …).
bool is_shadow_path(std::span<const std::string> segs);
// The markers by which the indexer and the preview generator leave a volume alone; they exist
// only at the top level, as empty files.
inline constexpr std::array<std::string_view, 2> kMarkerNames{".metadata_never_index",
                                                              ".ql_disablethumbnails"};
bool is_marker_name(std::string_view segment);
// The store's key of a path: its segments joined with "/".
std::string key_of(std::span<const std::string> segs);
}  // namespace shadow

// A shadow-store file open for reading or writing. Writes append whatever the position; a flush
// stores the bytes when they changed. Content that passes kShadowFileLimit moves to a file in the
// drive's temporary folder, so a handle holds at most that much in memory.
class ShadowFile final : public dav::DavFile {
 public:
  // `stored` is the content on disk of the entry opened, in place of `data`.
  ShadowFile(std::shared_ptr<Inner> fs, std::vector<std::string> segs, std::string data, bool dirty,
             std::shared_ptr<const ShadowSpill> stored = nullptr);

  Task<dav::FsResult<SkMeta>> metadata() override;
  Task<dav::FsResult<Ok>> write_bytes(std::string bytes) override;
  Task<dav::FsResult<std::string>> read_bytes(std::size_t count) override;
  Task<dav::FsResult<std::uint64_t>> seek(dav::SeekFrom from, std::int64_t offset) override;
  Task<dav::FsResult<Ok>> flush() override;

 private:
  std::uint64_t size() const;
  // Moves the content to a new file of this handle's own, to which writes then append.
  Task<dav::FsResult<Ok>> spill();

  std::shared_ptr<Inner> fs_;
  std::vector<std::string> segs_;
  std::string data_;
  std::shared_ptr<const ShadowSpill> stored_;  // content on disk the handle was opened with
  std::shared_ptr<ShadowSpill> own_;           // content on disk this handle wrote
  files::Fd fd_;  // own_ open for appending, or stored_ open for reading
  std::uint64_t pos_ = 0;
  bool dirty_ = false;
};

}  // namespace sk::webdav

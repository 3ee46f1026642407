/*
 * Keeps junk files in a flat map from joined path to entry, guarded by one mutex, and gives
 * handles to read and write them. A folder's children are found by key prefix, so parents need no
 * entries of their own. A ShadowFile works on its own content and touches the store only in flush,
 * which puts the result under the handle's path. Content starts in memory; a write that passes the
 * limit moves it to a ShadowSpill file, which is shared by reference count and deleted with its
 * last holder.
 */
#include "webdav/shadow.h"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <functional>
#include <tuple>

#include "base/crypto.h"
#include "client/api_client.h"
#include "webdav/fs/errors.h"
#include "webdav/fs/sk_fs.h"

namespace sk::webdav {
namespace {

using shadow::key_of;

constexpr std::array<std::string_view, 10> kJunkNames{
    ".hidden",
    ".apdisk",
    ".Trashes",
    ".DS_Store",
    ".fseventsd",
    ".TemporaryItems",
    ".Spotlight-V100",
    ".VolumeIcon.icns",
    ".DocumentRevisions-V100",
    ".com.apple.timemachine.donotpresent",
};

// Matches are case-sensitive: "._photo.jpg" and "~$report.docx" pass by prefix, ".DS_Store" by the
// table, and ".ds_store" is not junk.
bool is_junk_name(std::string_view segment) {
  if (segment.starts_with("._") || segment.starts_with("~$")) return true;
  if (segment.starts_with(".~lock.")) return true;
  return std::find(kJunkNames.begin(), kJunkNames.end(), segment) != kJunkNames.end();
}

// The key itself or anything below it.
bool at_or_below(std::string_view key, std::string_view top) {
  // The "/" test keeps siblings apart: "a/b" covers "a/b/c" but not "a/bc".
  return key.starts_with(top) && (key.size() == top.size() || key[top.size()] == '/');
}

}  // namespace

namespace shadow {

// Segments must not hold "/" themselves, or {"a/b"} and {"a", "b"} would share a key. The empty
// path gives the empty key.
std::string key_of(std::span<const std::string> segs) {
  std::string key;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    if (i > 0) key += '/';
    key += segs[i];
  }
  return key;
}

// One junk segment is enough, so an ordinary name inside a junk folder, such as
// ".Trashes/1/a.txt", belongs to the store too.
bool is_shadow_path(std::span<const std::string> segs) {
  return std::any_of(segs.begin(), segs.end(),
                     [](const std::string& seg) { return is_junk_name(seg); });
}

bool is_marker_name(std::string_view segment) {
  return segment == kMarkerNames[0] || segment == kMarkerNames[1];
}

}  // namespace shadow

ShadowSpill::~ShadowSpill() {
  // A destructor must not throw, and the file may never have been created, so errors are dropped.
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

std::optional<ShadowEntry> ShadowFs::get(std::span<const std::string> segs) const {
  // Answered without the lock, as an empty file; the same name deeper down is looked up like any
  // other.
  if (segs.size() == 1 && shadow::is_marker_name(segs[0])) return ShadowEntry{};
  const std::string key = key_of(segs);
  std::lock_guard lock(mu_);
  const auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  // The copy shares the spill, so its content stays on disk even if the entry is removed or
  // replaced meanwhile.
  return it->second;
}

std::vector<std::pair<std::string, ShadowEntry>> ShadowFs::list(
    std::span<const std::string> segs) const {
  std::string prefix = key_of(segs);
  // For "a" the prefix is "a/": "a/b" yields the name "b", while "a/b/c" still holds a slash after
  // the cut and is skipped. The top level has an empty prefix, so keys without a slash match.
  if (!prefix.empty()) prefix += '/';
  std::vector<std::pair<std::string, ShadowEntry>> out;
  std::lock_guard lock(mu_);
  for (const auto& [key, entry] : entries_) {
    if (key.size() <= prefix.size() || !key.starts_with(prefix)) continue;
    std::string_view name = std::string_view(key).substr(prefix.size());
    if (name.find('/') != std::string_view::npos) continue;
    out.emplace_back(std::string(name), entry);
  }
  return out;
}

void ShadowFs::mkdir(std::span<const std::string> segs) {
  const Timestamp now = utc_now();
  std::string key = key_of(segs);
  std::lock_guard lock(mu_);
  entries_.try_emplace(std::move(key), ShadowEntry{{}, now, true, nullptr});
}

void ShadowFs::remove(std::span<const std::string> segs) {
  const std::string key = key_of(segs);
  // Content on disk goes once the lock is released.
  std::vector<ShadowEntry> gone;
  std::lock_guard lock(mu_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (at_or_below(it->first, key)) {
      gone.push_back(std::move(it->second));
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

void ShadowFs::rename(std::span<const std::string> from, std::span<const std::string> to) {
  const std::string from_key = key_of(from);
  const std::string to_key = key_of(to);
  std::unique_lock lock(mu_);
  // Taken out first and put back afterwards: inserting during the scan could rehash the map and
  // invalidate the iterator.
  std::vector<std::pair<std::string, ShadowEntry>> moved;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (at_or_below(it->first, from_key)) {
      // Only the leading part changes: renaming "a" to "b" turns "a/x" into "b" + "/x".
      moved.emplace_back(to_key + it->first.substr(from_key.size()), std::move(it->second));
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  std::vector<ShadowEntry> replaced;
  for (auto& [key, entry] : moved) {
    auto [at, added] = entries_.try_emplace(std::move(key));
    // Entries at the same keys give way; others below the target stay. The old ones are kept until
    // after the unlock, since dropping the last holder of a spill deletes a file.
    if (!added) replaced.push_back(std::move(at->second));
    at->second = std::move(entry);
  }
  lock.unlock();
}

void ShadowFs::put_spilled(std::span<const std::string> segs,
                           std::shared_ptr<const ShadowSpill> spill) {
  std::string key = key_of(segs);
  ShadowEntry entry{{}, utc_now(), false, std::move(spill)};
  std::unique_lock lock(mu_);
  // The swap leaves the former entry in `entry`, to be destroyed after the unlock.
  std::swap(entries_[std::move(key)], entry);
  lock.unlock();
}

void ShadowFs::put_file(std::span<const std::string> segs, std::string bytes) {
  // Too large a file is dropped without an error, and an entry already at this path stays as it
  // was.
  if (bytes.size() > kShadowFileLimit) return;
  std::string key = key_of(segs);
  // Declared before the lock, so what it collects is destroyed after the lock is released.
  std::vector<ShadowEntry> gone;
  std::lock_guard lock(mu_);
  std::uint64_t total = 0;
  // Folders and spilled files count as 0 because their data is empty. An entry about to be
  // replaced still counts.
  for (const auto& item : entries_) total += item.second.data.size();
  if (bytes.size() + total > kShadowTotalLimit) {
    // Oldest files first; the new file is stored whatever room this made.
    std::vector<std::tuple<Timestamp, std::string>> files;
    for (const auto& [k, entry] : entries_) {
      // Content on disk takes no memory; evicting it would only lose a save.
      if (!entry.is_dir && !entry.spill) files.emplace_back(entry.modified, k);
    }
    std::sort(files.begin(), files.end());
    // Evicts by number, not by size: about half of all entries, folders included in the count, but
    // no more than there are files in memory. With 10 entries of which 4 qualify, min(4, 10 / 2 +
    // 1) = 4 go.
    const std::size_t evict = std::min(files.size(), entries_.size() / 2 + 1);
    for (std::size_t i = 0; i < evict; ++i) {
      auto at = entries_.find(std::get<1>(files[i]));
      gone.push_back(std::move(at->second));
      entries_.erase(at);
    }
  }
  ShadowEntry entry{std::move(bytes), utc_now(), false, nullptr};
  std::swap(entries_[std::move(key)], entry);
  gone.push_back(std::move(entry));
}

// A handle opened dirty is stored at flush even if nothing was written, which is how an empty file
// can come to exist.
ShadowFile::ShadowFile(std::shared_ptr<Inner> fs, std::vector<std::string> segs, std::string data,
                       bool dirty, std::shared_ptr<const ShadowSpill> stored)
    : fs_(std::move(fs)),
      segs_(std::move(segs)),
      data_(std::move(data)),
      stored_(std::move(stored)),
      dirty_(dirty) {}

std::uint64_t ShadowFile::size() const {
  // The handle's own file wins over the one it was opened with, and either wins over memory.
  if (own_) return own_->size;
  if (stored_) return stored_->size;
  return data_.size();
}

Task<dav::FsResult<SkMeta>> ShadowFile::metadata() {
  SkMeta meta;
  meta.len = size();
  meta.modified = utc_now();
  co_return meta;
}

// The handle changes only after the job has succeeded. On failure data_ and stored_ are as before,
// and the half-written file goes with `own`.
Task<dav::FsResult<Ok>> ShadowFile::spill() {
  auto own = std::make_shared<ShadowSpill>(fs_->tmp_dir / ("shadow-" + crypto::uuid_v4()));
  std::function<Result<files::Fd>()> job = [&own, &data = data_,
                                            stored = stored_]() -> Result<files::Fd> {
    std::error_code ec;
    std::filesystem::create_directories(own->path.parent_path(), ec);
    if (ec) return unexpected(Error::io(ec));
    if (stored) {
      std::filesystem::copy_file(stored->path, own->path, ec);
      if (ec) return unexpected(Error::io(ec));
      own->size = stored->size;
    }
    // O_APPEND puts the bytes from memory behind the copied content; O_CREAT serves the case
    // without a copy.
    auto fd = files::open(own->path, O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (!fd) return fd;
    if (auto wrote = files::write_all(fd->get(), data); !wrote)
      return unexpected(std::move(wrote.error()));
    own->size += data.size();
    return fd;
  };
  auto spilling = run_blocking(fs_->api->executors().blocking, std::move(job));
  Result<files::Fd> fd = co_await std::move(spilling);
  if (!fd) co_return unexpected(fs::map_err(std::move(fd.error())));
  // Also closes a descriptor that reads may have left open on stored_.
  fd_ = std::move(*fd);
  own_ = std::move(own);
  stored_.reset();
  data_.clear();
  // clear() alone would keep the buffer's capacity allocated.
  data_.shrink_to_fit();
  co_return Ok{};
}

Task<dav::FsResult<Ok>> ShadowFile::write_bytes(std::string bytes) {
  dirty_ = true;
  // Reaching the limit exactly still fits: 3 MiB held plus 1 MiB stays in memory, one byte more
  // spills. A handle opened on disk content spills at its first write, whatever the size.
  if (!own_ && !stored_ && data_.size() + bytes.size() <= kShadowFileLimit) {
    data_ += bytes;
    co_return Ok{};
  }
  if (!own_) {
    auto spilling = spill();
    auto spilled = co_await std::move(spilling);
    if (!spilled) co_return spilled;
  }
  const int fd = fd_.get();
  std::function<Result<Ok>()> job = [fd, &bytes] { return files::write_all(fd, bytes); };
  auto writing = run_blocking(fs_->api->executors().blocking, std::move(job));
  Result<Ok> wrote = co_await std::move(writing);
  if (!wrote) co_return unexpected(fs::map_err(std::move(wrote.error())));
  own_->size += bytes.size();
  co_return Ok{};
}

Task<dav::FsResult<std::string>> ShadowFile::read_bytes(std::size_t count) {
  const std::uint64_t len = size();
  if (pos_ >= len || count == 0) co_return std::string();
  // Cut to what is left: at position 8 of 10 bytes, a request for 5 returns 2.
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, len - pos_));
  if (!own_ && !stored_) {
    const std::size_t start = static_cast<std::size_t>(pos_);
    pos_ += n;
    co_return data_.substr(start, n);
  }
  const std::filesystem::path path = own_ ? own_->path : stored_->path;
  std::string out(n, '\0');
  // A handle on stored content opens it once and keeps the descriptor in fd_. With own_ set, fd_
  // is write-only, so each read opens the file anew.
  std::function<Result<Ok>()> job = [this, &path, &out]() -> Result<Ok> {
    // Appending handles read through a descriptor of their own.
    if (!fd_ || own_) {
      auto opened = files::open(path, O_RDONLY);
      if (!opened) return unexpected(std::move(opened.error()));
      if (own_) return files::read_exact_at(opened->get(), out, pos_);
      fd_ = std::move(*opened);
    }
    return files::read_exact_at(fd_.get(), out, pos_);
  };
  auto reading = run_blocking(fs_->api->executors().blocking, std::move(job));
  Result<Ok> read = co_await std::move(reading);
  if (!read) co_return unexpected(fs::map_err(std::move(read.error())));
  // Moves only after a successful read, so a failed one can be repeated from the same place.
  pos_ += n;
  co_return out;
}

Task<dav::FsResult<std::uint64_t>> ShadowFile::seek(dav::SeekFrom from, std::int64_t offset) {
  const auto len = static_cast<std::int64_t>(size());
  // base + offset within [0, len]; a sum past the 64-bit range is past the end.
  const auto within = [len, offset](std::int64_t base) {
    std::int64_t at = 0;
    // The base is never negative, so the sum can overflow upwards only. With len 10, 4 - 6 gives 0
    // and 10 + 5 gives 10.
    if (__builtin_add_overflow(base, offset, &at)) return static_cast<std::uint64_t>(len);
    return static_cast<std::uint64_t>(std::clamp<std::int64_t>(at, 0, len));
  };
  switch (from) {
    case dav::SeekFrom::start:
      // Past the end is allowed: a read there is simply empty.
      pos_ = static_cast<std::uint64_t>(std::max<std::int64_t>(offset, 0));
      break;
    case dav::SeekFrom::end:
      pos_ = within(len);
      break;
    case dav::SeekFrom::current:
      pos_ = within(static_cast<std::int64_t>(pos_));
      break;
  }
  co_return pos_;
}

Task<dav::FsResult<Ok>> ShadowFile::flush() {
  // A handle that only read stores nothing, and a second flush without a write in between does
  // nothing.
  if (!dirty_) co_return Ok{};
  dirty_ = false;
  if (own_) {
    // Closed first: nothing more is appended, and the stored file is read by path.
    files::Fd fd = std::move(fd_);
    std::function<Result<Ok>()> job = [&fd] { return fd.close(); };
    auto closing = run_blocking(fs_->api->executors().blocking, std::move(job));
    Result<Ok> closed = co_await std::move(closing);
    // Taken out before the result is checked: if the close failed, the file is deleted when `own`
    // goes.
    auto own = std::move(own_);
    own_.reset();
    if (!closed) co_return unexpected(fs::map_err(std::move(closed.error())));
    fs_->shadow.put_spilled(segs_, std::move(own));
    co_return Ok{};
  }
  // Reached when the handle was dirty from the start or its copy failed: the same file is stored
  // again without being copied.
  if (stored_) {
    fd_ = files::Fd();
    fs_->shadow.put_spilled(segs_, std::exchange(stored_, nullptr));
    co_return Ok{};
  }
  std::string bytes = std::exchange(data_, std::string());
  fs_->shadow.put_file(segs_, std::move(bytes));
  co_return Ok{};
}

}  // namespace sk::webdav

#include "webdav/shadow.h"

#include <algorithm>
#include <array>
#include <tuple>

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

bool is_junk_name(std::string_view segment) {
  if (segment.starts_with("._") || segment.starts_with("~$")) return true;
  if (segment.starts_with(".~lock.")) return true;
  return std::find(kJunkNames.begin(), kJunkNames.end(), segment) != kJunkNames.end();
}

// The key itself or anything below it.
bool at_or_below(std::string_view key, std::string_view top) {
  return key.starts_with(top) && (key.size() == top.size() || key[top.size()] == '/');
}

}  // namespace

namespace shadow {

std::string key_of(std::span<const std::string> segs) {
  std::string key;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    if (i > 0) key += '/';
    key += segs[i];
  }
  return key;
}

bool is_shadow_path(std::span<const std::string> segs) {
  return std::any_of(segs.begin(), segs.end(),
                     [](const std::string& seg) { return is_junk_name(seg); });
}

bool is_marker_name(std::string_view segment) {
  return segment == kMarkerNames[0] || segment == kMarkerNames[1];
}

}  // namespace shadow

std::optional<ShadowEntry> ShadowFs::get(std::span<const std::string> segs) const {
  if (segs.size() == 1 && shadow::is_marker_name(segs[0])) return ShadowEntry{};
  const std::string key = key_of(segs);
  std::lock_guard lock(mu_);
  const auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::pair<std::string, ShadowEntry>> ShadowFs::list(
    std::span<const std::string> segs) const {
  std::string prefix = key_of(segs);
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
  entries_.try_emplace(std::move(key), ShadowEntry{{}, now, true});
}

void ShadowFs::remove(std::span<const std::string> segs) {
  const std::string key = key_of(segs);
  std::lock_guard lock(mu_);
  std::erase_if(entries_, [&](const auto& item) { return at_or_below(item.first, key); });
}

void ShadowFs::rename(std::span<const std::string> from, std::span<const std::string> to) {
  const std::string from_key = key_of(from);
  const std::string to_key = key_of(to);
  std::lock_guard lock(mu_);
  std::vector<std::pair<std::string, ShadowEntry>> moved;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (at_or_below(it->first, from_key)) {
      moved.emplace_back(to_key + it->first.substr(from_key.size()), std::move(it->second));
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& [key, entry] : moved) entries_.insert_or_assign(std::move(key), std::move(entry));
}

void ShadowFs::put_file(std::span<const std::string> segs, std::string bytes) {
  if (bytes.size() > kShadowFileLimit) return;
  std::string key = key_of(segs);
  std::lock_guard lock(mu_);
  std::uint64_t total = 0;
  for (const auto& item : entries_) total += item.second.data.size();
  if (bytes.size() + total > kShadowTotalLimit) {
    // Oldest files first; the new file is stored whatever room this made.
    std::vector<std::tuple<Timestamp, std::string>> files;
    for (const auto& [k, entry] : entries_) {
      if (!entry.is_dir) files.emplace_back(entry.modified, k);
    }
    std::sort(files.begin(), files.end());
    const std::size_t evict = std::min(files.size(), entries_.size() / 2 + 1);
    for (std::size_t i = 0; i < evict; ++i) entries_.erase(std::get<1>(files[i]));
  }
  entries_.insert_or_assign(std::move(key), ShadowEntry{std::move(bytes), utc_now(), false});
}

ShadowFile::ShadowFile(std::shared_ptr<Inner> fs, std::vector<std::string> segs, std::string data,
                       bool dirty)
    : fs_(std::move(fs)), segs_(std::move(segs)), data_(std::move(data)), dirty_(dirty) {}

Task<dav::FsResult<SkMeta>> ShadowFile::metadata() {
  SkMeta meta;
  meta.len = data_.size();
  meta.modified = utc_now();
  co_return meta;
}

Task<dav::FsResult<Ok>> ShadowFile::write_bytes(std::string bytes) {
  data_ += bytes;
  dirty_ = true;
  co_return Ok{};
}

Task<dav::FsResult<std::string>> ShadowFile::read_bytes(std::size_t count) {
  if (pos_ >= data_.size() || count == 0) co_return std::string();
  const std::size_t start = static_cast<std::size_t>(pos_);
  const std::size_t n = std::min(count, data_.size() - start);
  pos_ += n;
  co_return data_.substr(start, n);
}

Task<dav::FsResult<std::uint64_t>> ShadowFile::seek(dav::SeekFrom from, std::int64_t offset) {
  const auto len = static_cast<std::int64_t>(data_.size());
  // base + offset within [0, len]; a sum past the 64-bit range is past the end.
  const auto within = [len, offset](std::int64_t base) {
    std::int64_t at = 0;
    if (__builtin_add_overflow(base, offset, &at)) return static_cast<std::uint64_t>(len);
    return static_cast<std::uint64_t>(std::clamp<std::int64_t>(at, 0, len));
  };
  switch (from) {
    case dav::SeekFrom::Start:
      // Past the end is allowed: a read there is simply empty.
      pos_ = static_cast<std::uint64_t>(std::max<std::int64_t>(offset, 0));
      break;
    case dav::SeekFrom::End:
      pos_ = within(len);
      break;
    case dav::SeekFrom::Current:
      pos_ = within(static_cast<std::int64_t>(pos_));
      break;
  }
  co_return pos_;
}

Task<dav::FsResult<Ok>> ShadowFile::flush() {
  if (!dirty_) co_return Ok{};
  std::string bytes = std::exchange(data_, std::string());
  fs_->shadow.put_file(segs_, std::move(bytes));
  dirty_ = false;
  co_return Ok{};
}

}  // namespace sk::webdav

/*
 * Builds the metadata of a path from a server node, a version or nothing at all, and derives the
 * tag clients see. Times pass through one normalising step and node tags lose their quoting on the
 * way in, so entity_tag can use the stored values as they are.
 */
#include "webdav/meta.h"

#include <fmt/format.h>

#include "models/node.h"
#include "models/version.h"

namespace sk::webdav {

namespace {

constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;

// A fraction of a second past its range (a leap second) is carried into the seconds.
Timestamp carried(Timestamp t) {
  // With 1,500,000,000 nanos, one second is carried and 500,000,000 nanos stay. The seconds must
  // be raised first, since the next line discards the excess.
  t.seconds += static_cast<std::int64_t>(t.nanos / kNanosPerSecond);
  t.nanos %= kNanosPerSecond;
  return t;
}

std::string_view trim_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

// The server's tag without its quoting and weak marker.
std::string bare_etag(std::string_view tag) {
  // Quotes may stand outside the weak marker or inside it, so they are trimmed on both sides of
  // its removal: W/"abc" becomes W/"abc, then "abc, then abc.
  tag = trim_quotes(tag);
  while (tag.starts_with("W/")) tag.remove_prefix(2);
  return std::string(trim_quotes(tag));
}

std::string hex(unsigned __int128 value) {
  // The loop writes no digit for zero, so it is answered here.
  if (value == 0) return "0";
  std::string out;
  while (value != 0) {
    out.insert(out.begin(), "0123456789abcdef"[static_cast<unsigned>(value & 0xF)]);
    value >>= 4;
  }
  return out;
}

}  // namespace

SkMeta SkMeta::from_node(const models::Node& node) {
  SkMeta meta;
  meta.len = node.size.value_or(0);
  if (node.modified_at) meta.modified = carried(*node.modified_at);
  meta.is_dir = node.type == models::NodeKind::folder;
  meta.etag = bare_etag(node.etag);
  return meta;
}

SkMeta SkMeta::from_version(const models::Version& version) {
  SkMeta meta;
  meta.len = version.size.value_or(0);
  if (version.created_at) meta.modified = carried(*version.created_at);
  meta.etag = version.version_id;
  return meta;
}

SkMeta SkMeta::virtual_folder() {
  SkMeta meta;
  meta.is_dir = true;
  return meta;
}

SkMeta SkMeta::marker_file() {
  return SkMeta{};
}

std::string SkMeta::entity_tag() const {
  if (etag) return *etag;
  unsigned __int128 millis = 0;
  if (modified.seconds >= 0) {
    // Widened before the multiplication, which could overflow 64 bits. A length of 16 at 1.5
    // seconds gives 1500 ms and the tag 10-5dc.
    millis = static_cast<unsigned __int128>(modified.seconds) * 1000 + modified.nanos / 1'000'000;
  }
  return hex(len) + "-" + hex(millis);
}

std::string debug_text(const SkMeta& meta) {
  const std::string etag = meta.etag ? fmt::format("\"{}\"", *meta.etag) : "none";
  return fmt::format("SkMeta {{ len: {}, modified: {}.{:09}, is_dir: {}, etag: {} }}", meta.len,
                     meta.modified.seconds, meta.modified.nanos, meta.is_dir, etag);
}

}  // namespace sk::webdav

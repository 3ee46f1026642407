// Drive paths as segments, and the names the drive shows and compares.

#include <algorithm>
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "base/utf8.h"
#include "webdav/fs/sk_fs.h"

namespace sk::webdav {

namespace {

constexpr std::string_view kNoSuchItem = "Нет такого файла или папки: {}";

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The segment with its "%XX" escapes decoded; none when it holds no escape. A "%" that starts no
// escape stays as it is.
std::optional<std::string> percent_decoded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool decoded = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the text: in "a%2" the test is 1 + 2 < 3, so the "%" is copied
    // as it is.
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_digit(s[i + 1]);
      const int lo = hex_digit(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        decoded = true;
        // With the loop's own step this passes the whole escape. Decoded bytes are not scanned
        // again: "%2541" becomes "%41", not "A".
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  if (!decoded) return std::nullopt;
  return out;
}

// "%Y-%m-%d %H-%M-%S" in UTC.
std::string file_safe_time(Timestamp t) {
  constexpr std::int64_t kDay = 86400;
  std::int64_t days = t.seconds / kDay;
  std::int64_t rem = t.seconds % kDay;
  // C++ division rounds towards zero, so times before 1970 leave a negative rest. For -1 second,
  // days 0 and rest -1 become day -1 and 86399, that is 1969-12-31 23-59-59.
  if (rem < 0) {
    rem += kDay;
    --days;
  }
  const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
  return fmt::format("{:04}-{:02}-{:02} {:02}-{:02}-{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     rem / 3600, rem / 60 % 60, rem % 60);
}

}  // namespace

// Segments come out as composed (NFC) UTF-8, so composed and decomposed spellings of a name give
// the same segment.
Segments path_segments(std::string_view path) {
  Segments out;
  std::size_t at = 0;
  // `at` may equal the size, after a trailing slash: the part is then empty and dropped. The last
  // part sets it to size + 1, which ends the loop.
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(at, end - at);
    // Empty parts are repeated slashes or the root; ".." never climbs above where it stands.
    if (!part.empty() && part != "." && part != "..") out.push_back(utf8::nfc(utf8::lossy(part)));
    at = end + 1;
  }
  return out;
}

namespace fs {

// The literal spelling is tried before the decoded one: segment "a%20b" matches a server name
// "a%20b" and also "a b".
bool same_name(std::string_view server_name, std::string_view segment) {
  if (server_name == segment) return true;
  const std::string composed = utf8::nfc(server_name);
  if (composed == utf8::nfc(segment)) return true;
  if (segment.find('%') == std::string_view::npos) return false;
  const auto decoded = percent_decoded(segment);
  // Escapes can decode to arbitrary bytes, so the result must be valid UTF-8 before it is
  // normalized.
  if (!decoded || !utf8::valid(*decoded)) return false;
  return composed == utf8::nfc(*decoded);
}

std::string storage_title(const models::Storage& storage, std::span<const models::Storage> all) {
  const auto sharing = std::count_if(all.begin(), all.end(), [&](const models::Storage& other) {
    return other.title == storage.title;
  });
  // The count includes the storage itself when it is in `all`, so only a second one with the same
  // title brings in the id.
  if (sharing > 1) return fmt::format("{} ({})", storage.title, storage.id);
  return storage.title;
}

std::string version_name(const models::Version& version, const models::Node& node) {
  // Without a time the field stays empty and both spaces remain; without a number the name starts
  // with "v0".
  const std::string created = version.created_at ? file_safe_time(*version.created_at) : "";
  return fmt::format("v{} {} {}", version.number.value_or(0), created, node.name);
}

// Shaped like a server's 404, which fs::map_err turns into not_found.
Error not_found(std::string_view name) {
  ErrorDetail detail;
  detail.code = "not_found";
  detail.message = fmt::format(kNoSuchItem, name);
  return Error::server(std::move(detail), 404);
}

}  // namespace fs

}  // namespace sk::webdav

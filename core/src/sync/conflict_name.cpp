#include "sync/conflict_name.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <vector>

#include "base/utf8.h"

namespace sk::sync {

namespace {

constexpr std::size_t kLabelMaxChars = 32;
// The longest file name the usual file systems take, in bytes.
constexpr std::size_t kNameMaxBytes = 255;

std::string conflict_stamp(Timestamp at) {
  const std::time_t seconds = static_cast<std::time_t>(at.seconds);
  std::tm tm{};
  ::gmtime_r(&seconds, &tm);
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

std::string device_label(std::string_view device_name) {
  // Each character (an ill-formed byte counts as one that is not a letter) kept or made "-".
  std::vector<std::string> chars;
  for (std::size_t at = 0; at < device_name.size();) {
    const auto decoded = utf8::decode(device_name.substr(at));
    if (decoded && utf8::alphanumeric(decoded->first)) {
      chars.emplace_back(device_name.substr(at, decoded->second));
      at += decoded->second;
    } else {
      chars.emplace_back("-");
      at += decoded ? decoded->second : 1;
    }
  }
  std::size_t first = 0;
  std::size_t last = chars.size();
  while (first < last && chars[first] == "-") ++first;
  while (last > first && chars[last - 1] == "-") --last;
  std::string label;
  for (std::size_t i = first; i < last && i - first < kLabelMaxChars; ++i) label += chars[i];
  return label;
}

std::string conflict_name(std::string_view name, std::string_view device_name, Timestamp at,
                          unsigned counter) {
  const auto dot = name.rfind('.');
  const bool has_ext = dot != std::string_view::npos && dot != 0;
  std::string_view stem = has_ext ? name.substr(0, dot) : name;
  std::string_view ext = has_ext ? name.substr(dot) : std::string_view{};
  std::string tail = fmt::format(".conflict-{}-{}", device_label(device_name), conflict_stamp(at));
  if (counter >= 2) tail += fmt::format("-{}", counter);
  // The stem gives way first, down to its first character; an extension too long to leave room
  // for that and the mark gives way too.
  const std::size_t first = utf8::prefix(stem, 1).size();
  ext = utf8::fit_bytes(ext, kNameMaxBytes - std::min(kNameMaxBytes, tail.size() + first));
  stem = utf8::fit_bytes(stem, kNameMaxBytes - std::min(kNameMaxBytes, tail.size() + ext.size()));
  return fmt::format("{}{}{}", stem, tail, ext);
}

}  // namespace sk::sync

/*
 * Judges and rewrites text that is to become part of a path or label, without looking at the disk.
 * A path is checked component by component, a single name as a whole, and a label is decoded,
 * split into words at unwanted characters, rejoined and shortened. Refusal comes back as an Error,
 * false or an empty optional respectively.
 */
#include "instance.h"

#include <fmt/format.h>

#include <vector>

#include "base/utf8.h"

namespace sk::instance {

Result<Ok> check_relative_path(std::string_view path) {
  const auto leaves = [&] {
    return Error::message(fmt::format("путь выходит за пределы папки: {}", path));
  };
  if (path.starts_with('/')) return unexpected(leaves());
  std::size_t start = 0;
  // Visits "a//b" as "a", "" and "b"; an empty part matches neither test, so doubled or trailing
  // slashes pass, as does an empty path.
  while (start <= path.size()) {
    const auto end = std::min(path.find('/', start), path.size());
    const auto part = path.substr(start, end - start);
    if (part == "..") return unexpected(leaves());
    if (part.find('\0') != std::string_view::npos)
      return unexpected(Error::message("путь содержит NUL"));
    start = end + 1;
  }
  return Ok{};
}

namespace {

// Unicode's White_Space property.
bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool blanked(char32_t c) {
  if (c < 32 || (c >= 127 && c <= 159)) return true;
  switch (c) {
    case '"':
    case '$':
    case '/':
    case ':':
    case '[':
    case '\\':
    case ']':
    case '{':
    case '}':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<std::string> clean_label(std::string_view label) {
  const std::string text = utf8::lossy(label);
  // Words: runs of kept characters between blanks and white space.
  std::vector<std::string_view> words;
  // npos means that no word is open. The collected words are views into text, so text must outlive
  // them.
  std::size_t word_start = std::string::npos;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto decoded = utf8::decode(std::string_view(text).substr(at));
    const auto [c, length] = *decoded;  // lossy text is well-formed
    const bool gap = white_space(c) || blanked(c);
    if (gap && word_start != std::string::npos) {
      words.push_back(std::string_view(text).substr(word_start, at - word_start));
      word_start = std::string::npos;
    } else if (!gap && word_start == std::string::npos) {
      word_start = at;
    }
    at += length;
  }
  if (word_start != std::string::npos) words.push_back(std::string_view(text).substr(word_start));
  std::string joined;
  for (const auto word : words) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  // Cutting after the join counts the blanks too: a 39-character word followed by another leaves
  // that word plus a blank, and the blank is then dropped.
  std::string cut(utf8::prefix(joined, 40));
  // The cut may end on the blank between two words.
  if (!cut.empty() && cut.back() == ' ') cut.pop_back();
  if (cut.empty()) return std::nullopt;
  return cut;
}

bool safe_server_name(std::string_view name) {
  // The length 2 keeps the NUL in the search set; a view made from the bare literal would end
  // before it.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

Result<InstanceDirs> InstanceDirs::create(std::string_view name) {
  return InstanceDirs{std::string(name), {}, {}};
}

Result<Ok> InstanceDirs::ensure() const {
  return Ok{};
}

std::optional<std::filesystem::path> home_dir() {
  return std::nullopt;
}

std::string storage_key(std::string_view server, const std::optional<std::string>& tenant) {
  return std::string(server);
}

std::optional<std::filesystem::path> mac_group_container() {
  return std::nullopt;
}

}  // namespace sk::instance

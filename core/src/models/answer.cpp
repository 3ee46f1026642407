/*
 * Turns optional values, times, string lists and paths into answer values, giving null for an
 * absent optional so that a caller can set its key either way.
 */
#include "models/answer.h"

#include "base/utf8.h"

namespace sk::ipc_json {

Answer text(std::optional<std::string> v) {
  return v ? Answer(std::move(*v)) : Answer(nullptr);
}

Answer flag(std::optional<bool> v) {
  return v ? Answer(*v) : Answer(nullptr);
}

Answer count(std::optional<std::uint64_t> v) {
  return v ? Answer(*v) : Answer(nullptr);
}

Answer timestamp(const std::optional<Timestamp>& v) {
  return v ? Answer(time::format_offset(*v)) : Answer(nullptr);
}

Answer texts(const std::vector<std::string>& v) {
  // Starting from an array makes an empty list come out as [] and not null.
  Answer out = Answer::array();
  for (const auto& s : v) out.push_back(s);
  return out;
}

Expected<Answer, std::string> path(const std::filesystem::path& p) {
  if (!utf8::valid(p.native())) return unexpected(std::string(kPathNotUtf8));
  return Answer(p.native());
}

}  // namespace sk::ipc_json

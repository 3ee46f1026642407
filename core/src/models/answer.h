#pragma once

// Answer values: the results of control commands are JSON objects built member by member. Their
// keys come out in ascending byte order at every depth (nlohmann::json's default object is a
// sorted map) and putting a key again replaces its value. Absent optional values are null. Write
// answers with json::dump, never with nlohmann's own dump.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/expected.h"
#include "base/time.h"

namespace sk::ipc_json {

using Answer = nlohmann::json;

// Makers take their value by value so that a caller can hand a record's texts over with std::move.
Answer text(std::optional<std::string> v);
Answer flag(std::optional<bool> v);
Answer count(std::optional<std::uint64_t> v);
// Offset form ("+00:00", never "Z"), or null.
Answer timestamp(const std::optional<Timestamp>& v);
Answer texts(const std::vector<std::string>& v);
// An array of answer values, one per element in order, each made by `make` (which may take the
// element over when the range is not const).
template <class Range, class Make>
Answer list(Range&& items, Make make) {
  Answer out = Answer::array();
  for (auto& item : items) out.push_back(make(item));
  return out;
}
// Answers carry paths as text; a path that is not UTF-8 is refused rather than sent garbled.
inline constexpr std::string_view kPathNotUtf8 = "path contains invalid UTF-8 characters";
Expected<Answer, std::string> path(const std::filesystem::path& p);

}  // namespace sk::ipc_json

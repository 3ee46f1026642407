#pragma once

// One stored version of a file as the server lists it, and the answer form of "node_versions".
// The server may leave out any field, so every field tells "not given" apart from every value.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json_record.h"
#include "base/time.h"
#include "models/answer.h"

namespace sk::models {

struct Version {
  std::optional<std::string> version_id;
  std::optional<std::uint64_t> number;
  std::optional<std::uint64_t> size;
  std::optional<Timestamp> created_at;
  std::optional<std::string> author;
  std::optional<std::string> title;
  std::optional<std::string> sha256;
  std::optional<std::string> author_name;
  std::optional<bool> is_current;

  friend bool operator==(const Version&, const Version&) = default;
};

}  // namespace sk::models

namespace sk::json {

template <>
struct RecordTraits<models::Version> {
  static const RecordDesc& desc();
};

}  // namespace sk::json

namespace sk::ipc_json {

// Seven keys always (null for none); "author_name" and "is_current" only when given.
Answer version(models::Version v);
// The versions in the server's order: readers take the first as the current one.
Answer version(std::vector<models::Version> versions);

}  // namespace sk::ipc_json

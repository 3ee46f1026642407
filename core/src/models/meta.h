#pragma once

// The facts kept beside a downloaded image (organisation icon, user photo): where it came from and
// the entity tag it came with, so that the next download can be skipped when nothing changed.

#include <filesystem>
#include <optional>
#include <string>

#include "base/json_record.h"

namespace sk::models {

// Written in declared order, "url" then "etag" (null when the server sent none).
struct Meta {
  std::string url;
  std::optional<std::string> etag;

  friend bool operator==(const Meta&, const Meta&) = default;
};

// The image's path with its extension replaced by "json".
std::filesystem::path meta_path(const std::filesystem::path& image);

}  // namespace sk::models

namespace sk::json {

template <>
struct RecordTraits<models::Meta> {
  static const RecordDesc& desc();
};

}  // namespace sk::json

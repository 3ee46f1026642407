/*
 * Gives the name of an image's JSON file and describes its record.
 */
#include "models/meta.h"

namespace sk::models {

// icon.png gives icon.json; the image path itself is copied, not changed.
std::filesystem::path meta_path(const std::filesystem::path& image) {
  return std::filesystem::path(image).replace_extension("json");
}

}  // namespace sk::models

namespace sk::json {

using models::Meta;

const RecordDesc& RecordTraits<Meta>::desc() {
  static const RecordDesc d{"Meta", {required<&Meta::url>("url"), optional<&Meta::etag>("etag")}};
  return d;
}

}  // namespace sk::json

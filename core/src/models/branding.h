#pragma once

// The organisation's branding as a server describes it. Light on purpose: the settings keep one
// with each storage.

#include <optional>
#include <string>

#include "base/json_fwd.h"

namespace sk::models {

// Also kept with each storage in the settings file and put into the status answer.
struct Branding {
  std::optional<std::string> title;
  std::optional<std::string> short_title;  // left out of the written form when none
  std::optional<std::string> icon_url;
  std::optional<std::string> color;

  friend bool operator==(const Branding&, const Branding&) = default;
};

}  // namespace sk::models

namespace sk::json {

template <>
struct RecordTraits<models::Branding> {
  static const RecordDesc& desc();
};

}  // namespace sk::json

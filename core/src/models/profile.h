#pragma once

// The signed-in user's profile, the answer of the current-user endpoint.

#include <optional>
#include <string>

#include "base/json_record.h"

namespace sk::models {

struct Me {
  std::optional<std::string> user_id;
  std::optional<std::string> login;
  std::optional<std::string> display_name;
  std::optional<std::string> email;
  std::optional<std::string> tenant;
  std::optional<bool> has_2fa;
  std::optional<std::string> avatar_url;

  // The name to show: the display name, else the login, else empty.
  std::string shown_name() const;
  friend bool operator==(const Me&, const Me&) = default;
};

}  // namespace sk::models

namespace sk::json {

template <>
struct RecordTraits<models::Me> {
  static const RecordDesc& desc();
};

}  // namespace sk::json

#pragma once

// The body of a refused request: an error code and message with hints for the client.

#include <array>
#include <string_view>

#include "base/error_detail.h"
#include "base/json_record.h"
#include "models/transfer.h"

namespace sk::models {

struct ErrorBody {
  ErrorDetail error;

  friend bool operator==(const ErrorBody&, const ErrorBody&) = default;
};

}  // namespace sk::models

namespace sk::json {

template <>
struct WordTraits<ErrorAction> {
  static constexpr std::array<std::string_view, 7> words{
      "none", "retry", "relogin", "update_app", "open_web", "contact_admin", "other"};
  static constexpr ErrorAction catch_all = ErrorAction::other;
};
template <>
struct RecordTraits<ErrorDetail> {
  static const RecordDesc& desc();
};
template <>
struct RecordTraits<models::ErrorBody> {
  static const RecordDesc& desc();
};

}  // namespace sk::json

#pragma once

// The body of a refused request: an error code and message with hints for the client.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "models/transfer.h"

namespace sk::models {

// What the server asks the client to do; any other word reads as `other`.
enum class ErrorAction { none, retry, relogin, update_app, open_web, contact_admin, other };

struct ErrorDetail {
  std::string code;
  std::string message;
  std::optional<std::uint64_t> retry_after_s;
  std::optional<ErrorAction> action;
  std::optional<std::string> web_url;
  std::optional<std::vector<ByteRange>> received;  // what an interrupted upload already holds

  friend bool operator==(const ErrorDetail&, const ErrorDetail&) = default;
};

struct ErrorBody {
  ErrorDetail error;

  friend bool operator==(const ErrorBody&, const ErrorBody&) = default;
};

}  // namespace sk::models

namespace sk::json {

template <>
struct WordTraits<models::ErrorAction> {
  static constexpr std::array<std::string_view, 7> words{
      "none", "retry", "relogin", "update_app", "open_web", "contact_admin", "other"};
  static constexpr models::ErrorAction catch_all = models::ErrorAction::other;
};
template <>
struct RecordTraits<models::ErrorDetail> {
  static const RecordDesc& desc();
};
template <>
struct RecordTraits<models::ErrorBody> {
  static const RecordDesc& desc();
};

}  // namespace sk::json

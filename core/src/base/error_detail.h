#pragma once

// What a refused request's error record says, as plain data: every module names it through
// error.h, so it stays free of the JSON layer (its reading lives in models/error_body.h).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sk {

// Bytes from start up to but not including end; nothing checks their order.
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;

  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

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

}  // namespace sk

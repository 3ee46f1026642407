#pragma once

// The reply record of the control protocol: one compact JSON object per request, written in
// declared order and followed by a line feed. The core's own clients read replies back with the
// same record.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json_record.h"

namespace sk::models {

struct Response {
  bool ok = false;
  std::optional<nlohmann::json> result;  // a null result is still written on success
  std::optional<std::string> error;
  std::optional<std::string> code;
  std::optional<std::uint64_t> retry_after_s;

  // "ok" true and the command's value, nothing else.
  static Response success(nlohmann::json result);
  // "ok" false, the human-readable text, and a code and waiting time where the failure has them.
  static Response failure(std::string error, std::optional<std::string> code = std::nullopt,
                          std::optional<std::uint64_t> retry_after_s = std::nullopt);

  friend bool operator==(const Response&, const Response&) = default;
};

// A reply read back with its result left as the compact text it came in, for a long answer read
// without building its value.
struct WrittenResponse {
  bool ok = false;
  std::optional<std::string> result;
  std::optional<std::string> error;
  std::optional<std::string> code;
  std::optional<std::uint64_t> retry_after_s;
};

// The reply as sent: the compact object and one line feed.
std::string reply_line(const Response& r);
// The reply of a success whose result is already written as compact JSON text: the bytes of
// reply_line for that result's value.
std::string reply_line_of_written(std::string result);
// How that reply begins; it ends with "}" and the line feed.
inline constexpr std::string_view kWrittenHead = R"({"ok":true,"result":)";

}  // namespace sk::models

namespace sk::json {

template <>
struct RecordTraits<models::Response> {
  static const RecordDesc& desc();
};
template <>
struct RecordTraits<models::WrittenResponse> {
  static const RecordDesc& desc();
};

}  // namespace sk::json

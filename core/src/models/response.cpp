#include "models/response.h"

#include <utility>

namespace sk::models {

Response Response::success(nlohmann::json result) {
  Response r;
  r.ok = true;
  r.result = std::move(result);
  return r;
}

Response Response::failure(std::string error, std::optional<std::string> code,
                           std::optional<std::uint64_t> retry_after_s) {
  Response r;
  r.error = std::move(error);
  r.code = std::move(code);
  r.retry_after_s = retry_after_s;
  return r;
}

std::string reply_line(const Response& r) {
  return json::to_json(r) + '\n';
}

std::string reply_line_of_written(std::string result) {
  // In the result's own buffer: a long listing is not copied into a second one.
  result.reserve(kWrittenHead.size() + result.size() + 2);
  result.insert(0, kWrittenHead);
  result.append("}\n");
  return result;
}

}  // namespace sk::models

namespace sk::json {

using models::Response;
using models::WrittenResponse;

namespace {

// Any value, kept as its text.
struct WrittenKind {
  static bool read(Reader& r, std::string& out) {
    std::string_view text;
    if (!r.capture_value(text)) return false;
    out.assign(text);
    return true;
  }
  static void write(Writer& w, const std::string& v) { w.raw(v); }
};

}  // namespace

// Absent members are left out, never written as null; null reads as absent.
const RecordDesc& RecordTraits<Response>::desc() {
  static const RecordDesc d{
      "Response",
      {
          required<&Response::ok>("ok"),
          optional<&Response::result>("result").omitted_when_none(),
          optional<&Response::error>("error").omitted_when_none(),
          optional<&Response::code>("code").omitted_when_none(),
          optional<&Response::retry_after_s>("retry_after_s").omitted_when_none(),
      }};
  return d;
}

// The same keys and absences as Response; null reads as absent.
const RecordDesc& RecordTraits<WrittenResponse>::desc() {
  static const RecordDesc d{
      "Response",
      {
          required<&WrittenResponse::ok>("ok"),
          optional<&WrittenResponse::result, OptionalKind<std::string, WrittenKind>>("result")
              .omitted_when_none(),
          optional<&WrittenResponse::error>("error").omitted_when_none(),
          optional<&WrittenResponse::code>("code").omitted_when_none(),
          optional<&WrittenResponse::retry_after_s>("retry_after_s").omitted_when_none(),
      }};
  return d;
}

}  // namespace sk::json

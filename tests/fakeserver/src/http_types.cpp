/*
 * Splits a raw request target into path, query pairs and decoded segments, and looks headers up by
 * name without regard to letter case. parse_target fills path, params, api and segments from
 * target alone, so it must run before a route reads them.
 */
#include "http_types.h"

#include "text.h"

namespace sk::fake {

namespace {
constexpr std::string_view kApiRoot = "/api/client/v1/";
}

std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

std::optional<std::string> Request::param(std::string_view key) const {
  std::optional<std::string> found;
  for (const auto& [k, v] : params) {
    if (k == key) found = v;
  }
  return found;
}

void parse_target(Request& request) {
  const std::string_view target = request.target;
  const auto q = target.find('?');
  request.path = std::string(target.substr(0, q));
  request.query = q == std::string_view::npos ? "" : std::string(target.substr(q + 1));
  request.params = parse_query(request.query);
  // A search backwards from position 0 can match only at the start, so this is a prefix test.
  request.api = request.path.rfind(kApiRoot, 0) == 0;
  request.segments.clear();
  if (request.api) {
    // The split comes before the decoding, so an escaped slash stays inside its segment:
    // nodes/a%2Fb gives "nodes" and "a/b".
    for (const auto& raw : split(std::string_view(request.path).substr(kApiRoot.size()), '/')) {
      request.segments.push_back(percent_decode(raw, false));
    }
  } else {
    for (const auto& raw : split(std::string_view(request.path).substr(1), '/')) {
      request.segments.push_back(percent_decode(raw, false));
    }
  }
}

void Response::set_header(std::string name, std::string value) {
  for (auto& [key, existing] : headers) {
    if (iequals(key, name)) {
      existing = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

}  // namespace sk::fake

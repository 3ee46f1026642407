#pragma once

// One request to the client API as the callers build it; ApiClient::execute sends it. Apart from
// client/api_client.h because its body holds a JSON value, which that header only names.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace sk::files {
class Fd;
}

namespace sk::client {

// Shared, so that a resend and the transport's retry send the same bytes without copying them.
struct BytesBody {
  BytesBody(std::string bytes) : bytes(std::make_shared<const std::string>(std::move(bytes))) {}
  BytesBody(std::shared_ptr<const std::string> bytes) : bytes(std::move(bytes)) {}

  std::shared_ptr<const std::string> bytes;
};
// A file its caller opened (and judged) already: streamed from its start while sending, never
// opened again by its name.
struct FileBody {
  std::shared_ptr<const files::Fd> file;
};
using RequestBody = std::variant<std::monostate, nlohmann::json, BytesBody, FileBody>;

// One request, described once; it can be prepared again for a resend.
struct ApiRequest {
  std::string method = "GET";
  std::string url;  // from ApiClient::url and append_query
  RequestBody body;
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  std::optional<std::chrono::milliseconds> timeout;          // 60 s when absent
  bool authorized = false;        // bearer token and device header, refresh, 401 handling
  bool accept_redirects = false;  // 302, 303 and 307 succeed too (the caller follows them)
  bool long_poll = false;         // the server may hold its answer: own timeout, no stall limit
  // The most of the answer read whole into memory; the transport's bound when absent.
  std::optional<std::size_t> answer_limit;
};

// Bounds of answers read whole into memory, by kind; beyond one the request fails and nothing of
// the answer is kept. Content downloads stream to disk and keep their own checks.
inline constexpr std::size_t kErrorBodyLimit = 64u << 10;  // an error answer's body
inline constexpr std::size_t kRecordLimit = 1u << 20;      // server information, policy, profile,
                                                           // tokens, a sign-in's answers
inline constexpr std::size_t kPageLimit = 64u << 20;       // a page of a listing or the feed

inline constexpr std::chrono::seconds kDefaultTimeout{60};

}  // namespace sk::client

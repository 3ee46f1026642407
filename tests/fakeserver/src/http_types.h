#pragma once

// The request and answer as the routes see them: plain values with no trace
// of the network layer, which turns them into HTTP messages.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "content_store.h"

namespace sk::fake {

using Headers = std::vector<std::pair<std::string, std::string>>;

std::optional<std::string> find_header(const Headers& headers, std::string_view name);

struct Request {
  std::string method;
  std::string target;  // raw
  std::string path;    // raw, before percent-decoding
  std::string query;   // raw, without '?'
  Headers headers;
  std::string body;                 // small bodies
  std::filesystem::path body_file;  // streamed bodies (file uploads); empty otherwise
  std::uint64_t body_size = 0;

  std::vector<std::string> segments;  // decoded path segments under the API root
  bool api = false;                   // path lies under /api/client/v1/
  std::vector<std::pair<std::string, std::string>> params;  // decoded query pairs

  std::optional<std::string> header(std::string_view name) const {
    return find_header(headers, name);
  }
  std::optional<std::string> param(std::string_view key) const;  // last value wins
};

// Splits the target and decodes the path and the query.
void parse_target(Request& request);

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // When set, makes the body as the answer is written: outside the model's lock, so that answers
  // are rendered side by side as a server's are.
  std::function<std::string()> render;

  BlobPtr file;  // when set, the body is length bytes of the file from offset
  std::uint64_t offset = 0;
  std::uint64_t length = 0;

  // A long poll: answer again once the change feed has moved past wait_seq,
  // or at wait_until with the answer already built here.
  std::optional<std::uint64_t> wait_seq;
  std::chrono::steady_clock::time_point wait_until{};

  // Slow work (hashing a large upload) that must not hold a network thread's
  // turn: run on the blocking pool, its result is the answer.
  std::function<Response()> work;

  void set_header(std::string name, std::string value);
};

}  // namespace sk::fake

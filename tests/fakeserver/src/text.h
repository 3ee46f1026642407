#pragma once

// Small text helpers shared by the routes: time stamps, random tokens and
// the decodings of URLs.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sk::fake {

using Clock = std::chrono::system_clock;

// RFC 3339 in UTC with a "Z", milliseconds only when they are not zero.
std::string timestamp(Clock::time_point at);
inline std::string now_text() {
  return timestamp(Clock::now());
}

std::string random_token(std::size_t bytes);  // base64url without padding
std::string base64url(std::string_view bytes);
std::optional<std::string> base64url_decode(std::string_view text);
std::string hex(std::string_view bytes);

std::string percent_decode(std::string_view text, bool plus_is_space);
std::string form_encode(std::string_view text);
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);

std::string lower(std::string_view text);
bool iequals(std::string_view a, std::string_view b);
bool contains_icase(std::string_view text, std::string_view needle);  // Russian letters too
std::vector<std::string> split(std::string_view text, char sep);

}  // namespace sk::fake

#pragma once

// The token endpoint's answer and the form in which the token store keeps it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_fwd.h"
#include "base/time.h"

namespace sk::models {

struct TokenSet {
  std::string access_token;
  std::string refresh_token;
  std::string token_type;
  std::uint64_t expires_in = 0;  // seconds from obtained_at
  std::optional<std::string> tenant;
  // The content cache's server key. Read from token answers, never written anywhere.
  std::optional<std::string> cache_key;

  static json::Result<TokenSet> from_json(std::string_view text);
  friend bool operator==(const TokenSet&, const TokenSet&) = default;
};

// The secret-store item of one storage.
struct StoredTokens {
  TokenSet set;
  Timestamp obtained_at;
  std::optional<std::string> device_id;

  static json::Result<StoredTokens> from_json(std::string_view text);
  friend bool operator==(const StoredTokens&, const StoredTokens&) = default;
};

}  // namespace sk::models

namespace sk::json {

template <>
struct RecordTraits<models::TokenSet> {
  static const RecordDesc& desc();
};
template <>
struct RecordTraits<models::StoredTokens> {
  static const RecordDesc& desc();
};

}  // namespace sk::json

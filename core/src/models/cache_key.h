#pragma once

// The content cache's data key as kept in the secret store: wrapped under the server's cache key,
// and the server's key itself kept for a grace period while the server cannot be reached.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json_fwd.h"

namespace sk::models {

// Secret-store accounts of the two records.
inline constexpr std::string_view kWrappedAccount = "cache-key-wrapped";
inline constexpr std::string_view kGraceAccount = "cache-key-grace";

// Texts as stored; the key handling decodes them.
struct Wrapped {
  std::string fp;     // SHA-256 of the server key, lower-case hex
  std::string nonce;  // standard base64 of 12 bytes
  std::string ct;     // standard base64 of the encrypted data key and its tag

  friend bool operator==(const Wrapped&, const Wrapped&) = default;
};

struct Grace {
  std::string key;         // the server's cache key as received
  std::int64_t until = 0;  // Unix seconds

  // now + period, or the largest value when that would overflow.
  static std::int64_t until_after(std::int64_t now, std::uint64_t period);
  friend bool operator==(const Grace&, const Grace&) = default;
};

}  // namespace sk::models

namespace sk::json {

template <>
struct RecordTraits<models::Wrapped> {
  static const RecordDesc& desc();
};
template <>
struct RecordTraits<models::Grace> {
  static const RecordDesc& desc();
};

}  // namespace sk::json

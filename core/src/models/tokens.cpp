/*
 * Holds the field tables for a token answer and for its stored form, and the two parsers that use
 * them. The stored form wraps a whole TokenSet and adds the time it was obtained, which gives
 * expires_in its starting point.
 */
#include "models/tokens.h"

#include "base/json_record.h"

namespace sk::json {

using models::StoredTokens;
using models::TokenSet;

// Tenant and cache key may be left off the array form.
const RecordDesc& RecordTraits<TokenSet>::desc() {
  // The cache key is read but not written, so it does not survive a save and reload. Take it from
  // the fresh answer: a set that had one compares unequal to its reloaded copy.
  static const RecordDesc d{"TokenSet",
                            {
                                required<&TokenSet::access_token>("access_token"),
                                required<&TokenSet::refresh_token>("refresh_token"),
                                required<&TokenSet::token_type>("token_type"),
                                required<&TokenSet::expires_in>("expires_in"),
                                defaulted<&TokenSet::tenant>("tenant"),
                                defaulted<&TokenSet::cache_key>("cache_key").never_written(),
                            }};
  return d;
}

// The time is one the core wrote itself, so it is read strictly.
const RecordDesc& RecordTraits<StoredTokens>::desc() {
  static const RecordDesc d{"StoredTokens",
                            {
                                required<&StoredTokens::set>("set"),
                                required<&StoredTokens::obtained_at, StoredTimeKind>("obtained_at"),
                                defaulted<&StoredTokens::device_id>("device_id"),
                            }};
  return d;
}

}  // namespace sk::json

namespace sk::models {

// Parsing follows the table above, and the outcome comes back as a Result the caller has to check.
json::Result<TokenSet> TokenSet::from_json(std::string_view text) {
  return json::from_json<TokenSet>(text);
}

json::Result<StoredTokens> StoredTokens::from_json(std::string_view text) {
  return json::from_json<StoredTokens>(text);
}

}  // namespace sk::models

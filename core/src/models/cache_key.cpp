/*
 * Describes the stored forms of the wrapped data key and the grace record, and computes when a
 * grace period ends.
 */
#include "models/cache_key.h"

#include <limits>

#include "base/json_record.h"

namespace sk::json {

using models::Grace;
using models::Wrapped;

// Nothing here has a default, so a record lacking a key fails to read instead of yielding an empty
// text.
const RecordDesc& RecordTraits<Wrapped>::desc() {
  static const RecordDesc d{"Wrapped",
                            {
                                required<&Wrapped::fp>("fp"),
                                required<&Wrapped::nonce>("nonce"),
                                required<&Wrapped::ct>("ct"),
                            }};
  return d;
}

const RecordDesc& RecordTraits<Grace>::desc() {
  static const RecordDesc d{"Grace",
                            {
                                required<&Grace::key>("key"),
                                required<&Grace::until>("until"),
                            }};
  return d;
}

}  // namespace sk::json

namespace sk::models {

std::int64_t Grace::until_after(std::int64_t now, std::uint64_t period) {
  // Computed exactly over both types; only an upward overflow is possible.
  std::int64_t until = 0;
  // Wrapping round would put the end in the past. With now at 1000, a period of 500 gives 1500,
  // and a period of 2^63 gives the largest value.
  if (__builtin_add_overflow(now, period, &until)) return std::numeric_limits<std::int64_t>::max();
  return until;
}

}  // namespace sk::models

#pragma once

// How far a remote wipe has got, kept in the instance folder as "wipe.json" so that a wipe cut
// short (a failed settings save, the process stopped) is carried to its end by the next order or
// start, and a finished one is still known after a restart. Written in declared order.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"

namespace sk::models {

inline constexpr std::string_view kWipeFile = "wipe.json";

struct WipeProgress {
  bool done = false;     // the wipe ran to its end
  bool removed = false;  // the local data is gone and counted below
  std::uint64_t removed_files = 0;
  std::uint64_t removed_bytes = 0;
  std::uint64_t kept_unsent_files = 0;
  std::vector<std::string> errors;
  std::vector<std::string> reported;  // storage keys whose server took the report

  friend bool operator==(const WipeProgress&, const WipeProgress&) = default;
};

}  // namespace sk::models

namespace sk::json {

template <>
struct RecordTraits<models::WipeProgress> {
  static const RecordDesc& desc();
};

}  // namespace sk::json

#pragma once

#include <string_view>

namespace sk::fake {

// Every pairing code the server issues starts with this prefix; the client's
// check of a bare pairing code must use the same one.
inline constexpr std::string_view kPairCodePrefix = "skp_";

}  // namespace sk::fake

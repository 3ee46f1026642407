#pragma once

// Shared with the fake server, which issues pairing codes the way the company server does.

#include <string_view>

namespace sk::auth {

// Every pairing code the server issues starts with this prefix.
inline constexpr std::string_view kPairCodePrefix = "skp_";

}  // namespace sk::auth

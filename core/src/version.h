#pragma once

#include <string_view>

namespace sk::version {

// The core's version, as the project names it.
inline constexpr std::string_view kText = "0.1.95";

}  // namespace sk::version

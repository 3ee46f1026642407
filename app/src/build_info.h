#pragma once

// The identity of this build, as the interface shows it.

#include <QString>

namespace app::build {

// The core version the interface expects; a core answering another one is reinstalled.
inline constexpr const char* kVersion = "0.1.95";
inline constexpr const char* kCommit = "a20ee31";
inline constexpr const char* kDate = "13.11.2026";

}  // namespace app::build

#pragma once

// Whether the system disk is encrypted, as the system's own tool tells. Where the tool is missing
// or says something else, the answer is "unknown": a guess would be worse than no answer.

#include <filesystem>
#include <string_view>

namespace sk::encryption {

enum class DiskEncryption { on, off, unknown };

// The tool asked with the one argument "isactive"; it prints "true" or "false".
inline constexpr std::string_view kProbeTool = "/usr/bin/fdesetup";

// Runs the tool and reads its trimmed standard output (its exit status is not looked at).
// Blocking: callers run it on the pool for blocking work.
DiskEncryption probe(const std::filesystem::path& tool = kProbeTool);

}  // namespace sk::encryption

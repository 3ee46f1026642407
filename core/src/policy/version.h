#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sk::version {

// The core's version, as the project names it.
inline constexpr std::string_view kText = "0.1.95";

// A semantic version (major.minor.patch[-pre-release][+build]) with its precedence.
struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // dot-separated identifiers, empty when none
  std::string build;  // dot-separated identifiers, empty when none

  // "1.2.3-rc.1+b5"
  std::string text() const;

  // Numbers, then pre-release (a pre-release ranks below its release), then build metadata,
  // which only breaks what would otherwise be a tie.
  friend std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
  friend bool operator==(const SemVer&, const SemVer&) = default;
};

// The text as a strict semantic version: no surrounding blanks, no "v", all three numbers, no
// leading zeros in numbers and numeric pre-release identifiers.
std::optional<SemVer> parse_semver(std::string_view text);

// The running version: `kText` without surrounding white space.
const SemVer& app_semver();

}  // namespace sk::version

#pragma once

// What the extension shares with the desktop host, which uses it without linking the extension:
// the app group of the shared container and the rule of which core instance a domain serves.

#include <string>
#include <string_view>

namespace skfp {

inline constexpr char kGroup[] = "M4QZT7XW2P.ru.orlenta.skerry";
inline constexpr char kDomainPrefix[] = "ru.orlenta.skerry.";

namespace SkShared {
// The core instance a domain identifier names; "default" when it names none that is valid.
inline std::string instance(std::string_view domainIdentifier) {
  const std::string_view prefix = kDomainPrefix;
  if (domainIdentifier.substr(0, prefix.size()) != prefix) return "default";
  const auto rest = domainIdentifier.substr(prefix.size());
  if (rest.empty() || rest.find('/') != std::string_view::npos || rest.front() == '.')
    return "default";
  return std::string(rest);
}
}  // namespace SkShared

}  // namespace skfp

#pragma once

// The identity of this build, as the interface shows it.

#include <QString>

namespace app::build {

// The core version the interface expects; a core answering another one is reinstalled.
inline constexpr const char* kVersion = "0.1.95";
inline constexpr const char* kCommit = "a20ee31";
inline constexpr const char* kDate = "13.11.2026";

// The maker's rights notice, credit and web site, shown on the settings page.
inline constexpr const char* kRightsEn = "© 2026 Orlenta LLC. All rights reserved.";
inline constexpr const char* kRightsRu = "© 2026 ООО «Орлента». Все права защищены.";
inline constexpr const char* kDeveloper = "Orlenta";
inline constexpr const char* kWebSite = "https://skerry.orlenta.ru";

}  // namespace app::build

#pragma once

// Where updates come from when the settings name no catalogue. The core and the interface both use
// this one definition; the interface includes this header alone, without the core library, so it
// holds nothing but the standard library.

#include <string_view>

namespace sk::update {

// The catalogue asked when the settings name none; it ends with "/" as every catalogue address.
inline constexpr std::string_view kDefaultCatalogue = "https://updates.orlenta.ru/skerry/";

}  // namespace sk::update

#pragma once

// Updates of the application: the publisher's catalogue of signed packages.

#include <string_view>

namespace sk::update {

// The catalogue asked when the settings name none; it ends with "/" as every catalogue address.
inline constexpr std::string_view kDefaultCatalogue = "https://updates.orlenta.ru/skerry/";

}  // namespace sk::update

#pragma once

// Names and paths of one instance of the service.

#include <string_view>

#include "error.h"

namespace sk::instance {

// Accepts a relative path whose components are ordinary names ("." components and doubled
// separators are passed over); refuses one that is absolute, holds "..", or holds a NUL.
Result<Ok> check_relative_path(std::string_view path);

}  // namespace sk::instance

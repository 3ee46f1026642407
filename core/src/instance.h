#pragma once

// Names and paths of one instance of the service.

#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace sk::instance {

// Accepts a relative path whose components are ordinary names ("." components and doubled
// separators are passed over); refuses one that is absolute, holds "..", or holds a NUL.
Result<Ok> check_relative_path(std::string_view path);

// A name from the server that may stand as one path component: not empty, ".", ".." and without
// "/" or NUL. Others would climb or split a path, and are passed over.
bool safe_server_name(std::string_view name);

// A label made safe for a volume name: control characters and the characters that quote, expand
// or separate in scripts and paths ('"' '$' '/' ':' '[' '\\' ']' '{' '}') become blanks, runs of
// white space one blank, at most 40 characters, trimmed; none when nothing is left.
std::optional<std::string> clean_label(std::string_view label);

}  // namespace sk::instance

#pragma once

// Minimal logging until the structured logger arrives: one line to standard error.

#include <string_view>

namespace sk {

void log_error(std::string_view message);
void log_warn(std::string_view message);
void log_info(std::string_view message);

}  // namespace sk

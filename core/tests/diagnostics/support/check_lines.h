#pragma once

// Check results as one line each ("id status message /fixed_by"), for comparing whole lists.

#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json_record.h"
#include "models/diagnostics.h"

namespace sk::doctor::test {

inline std::string line(const models::CheckResult& c) {
  return fmt::format("{} {} {}{}", c.id, json::word_of(c.status), c.message.value_or(""),
                     c.fixed_by ? " /" + *c.fixed_by : "");
}

inline std::vector<std::string> lines(const std::vector<models::CheckResult>& checks) {
  std::vector<std::string> out;
  for (const auto& c : checks) out.push_back(line(c));
  return out;
}

}  // namespace sk::doctor::test

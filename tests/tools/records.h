#pragma once

// The record table of the sk-records test tool: one entry per record name. Each entry reads one
// JSON document as that record and gives the record written back (its answer form where it has
// one, else its stored or declared form), or the decode error's full text.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "base/json_record.h"

namespace sk::tools {

struct RecordEntry {
  std::string_view name;
  std::function<Expected<std::string, std::string>(std::string_view input)> run;
};

// Reads T and writes it back with `write` (which gives JSON text).
template <class T, class Write>
RecordEntry entry(std::string_view name, Write write) {
  return {name, [write](std::string_view input) -> Expected<std::string, std::string> {
            auto r = json::from_json<T>(input);
            if (!r) return unexpected(r.error().text());
            return write(*r);
          }};
}

// Reads T and writes it back in its declared form.
template <class T>
RecordEntry entry(std::string_view name) {
  return entry<T>(name, [](const T& v) { return json::to_json(v); });
}

// One table per group of records, each in its own file.
std::vector<RecordEntry> node_records();
std::vector<RecordEntry> auth_records();
std::vector<RecordEntry> policy_records();
// All of them, in the order the usage text lists them.
std::vector<RecordEntry> all_records();

}  // namespace sk::tools

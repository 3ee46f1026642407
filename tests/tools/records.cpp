/*
 * Joins the three group tables into one, in a fixed order, moving the entries.
 */
#include "records.h"

namespace sk::tools {

std::vector<RecordEntry> all_records() {
  std::vector<RecordEntry> table;
  for (auto group : {node_records, auth_records, policy_records})
    for (auto& e : group()) table.push_back(std::move(e));
  return table;
}

}  // namespace sk::tools

#include "records.h"

namespace sk::tools {

std::vector<RecordEntry> policy_records() {
  return {};
}

}  // namespace sk::tools

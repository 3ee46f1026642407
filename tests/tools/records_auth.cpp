#include "records.h"

namespace sk::tools {

std::vector<RecordEntry> auth_records() {
  return {};
}

}  // namespace sk::tools

#include "records.h"

namespace sk::tools {

std::vector<RecordEntry> node_records() {
  return {};
}

}  // namespace sk::tools

#pragma GCC diagnostic ignored "-Wunused-parameter"  // STUB

#include "cli/cli.h"

namespace sk::cli {

Task<Result<int>> run(Cli cli, instance::InstanceDirs dirs) {
  co_return unexpected(Error::message("не сделано"));
}

}  // namespace sk::cli

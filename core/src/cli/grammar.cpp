#pragma GCC diagnostic ignored "-Wunused-parameter"  // STUB

#include "cli/cli.h"

namespace sk::cli {

Expected<Cli, ParseExit> parse(std::span<const std::string> args) {
  return unexpected(ParseExit{"не сделано\n", true, 2});
}

}  // namespace sk::cli

/*
 * Asks the disk encryption tool for its state and maps the printed word to on, off or unknown; a
 * run without a result and unexpected text both end as unknown.
 */
#include "platform/encryption.h"

#include "base/process.h"
#include "base/utf8.h"
#include "transport/white_space.h"

namespace sk::encryption {

DiskEncryption probe(const std::filesystem::path& tool) {
  auto ran = process::run_command_blocking({tool.string(), "isactive"});
  if (!ran) return DiskEncryption::unknown;
  const std::string out = utf8::lossy(ran->out);
  const std::string_view answer = transport::trim_white_space(out);
  if (answer == "true") return DiskEncryption::on;
  if (answer == "false") return DiskEncryption::off;
  return DiskEncryption::unknown;
}

}  // namespace sk::encryption

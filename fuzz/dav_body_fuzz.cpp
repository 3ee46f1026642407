// The WebDAV request-body reader on arbitrary bytes: every input ends in a value or a refusal,
// and escaped text never carries markup.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "webdav/dav/xml.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  using namespace sk::webdav::dav;

  if (const auto propfind = parse_propfind(body); !propfind) {
    if (propfind.error().status != 400 && propfind.error().status != 413) std::abort();
  }
  (void)parse_proppatch(body);
  if (const auto lock = parse_lockinfo(body); lock) {
    std::string out;
    if (lock->owner_href) append_escaped(out, *lock->owner_href);
    append_escaped(out, lock->owner_text);
    if (out.find_first_of("<>\"") != std::string::npos) std::abort();
  }

  std::string escaped;
  append_escaped(escaped, body);
  if (escaped.find_first_of("<>\"") != std::string::npos) std::abort();
  return 0;
}

// The strict record reader on arbitrary bytes: it must turn every input into a record or an error
// without crashing, and whatever it accepts must come back equal through the writer.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json_record.h"
#include "models/node.h"
#include "models/storage.h"

namespace {

template <class T>
void round_trip(std::string_view input) {
  const auto first = sk::json::from_json<T>(input);
  if (!first) {
    // Reading an error's text walks its position too.
    (void)first.error().text();
    return;
  }
  const std::string written = sk::json::to_json(*first);
  const auto again = sk::json::from_json<T>(written);
  if (!again || !(*again == *first)) std::abort();
  (void)sk::json::indent(written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  round_trip<sk::models::Node>(input);
  round_trip<sk::models::Storage>(input);
  return 0;
}

#pragma once

// What reading a document as T gives: "ok", or the decode error (its full text with the position,
// or its message alone). Table tests compare these with the expected texts.

#include <string>
#include <string_view>

#include "base/json_record.h"

namespace sk::test {

template <class T>
std::string decode_text(std::string_view input) {
  auto r = json::from_json<T>(input);
  return r ? std::string("ok") : r.error().text();
}

template <class T>
std::string decode_message(std::string_view input) {
  auto r = json::from_json<T>(input);
  return r ? std::string("ok") : r.error().message;
}

}  // namespace sk::test

#pragma once

// One page of a server listing: its items and the cursor the next page continues from. Every
// listing but the change feed shares it, whatever its item record is.

#include <optional>
#include <string>
#include <vector>

#include "base/json_record.h"

namespace sk::models {

template <class T>
struct Page {
  std::vector<T> items;
  std::optional<std::string> next_cursor;  // none on the last page

  friend bool operator==(const Page&, const Page&) = default;
};

}  // namespace sk::models

namespace sk::json {

template <class T>
struct RecordTraits<models::Page<T>> {
  static const RecordDesc& desc() {
    using P = models::Page<T>;
    static const RecordDesc d{
        "Page", {defaulted<&P::items>("items"), defaulted<&P::next_cursor>("next_cursor")}};
    return d;
  }
};

}  // namespace sk::json

#pragma once

// An address at which the server's web office shows one document, valid until a given time. The
// address carries a token: it is handed to the caller and written nowhere else.

#include <string>

#include "base/json_record.h"

namespace sk::models {

struct OfficeSession {
  std::string url;
  std::string expires_at;  // as the server wrote it

  friend bool operator==(const OfficeSession&, const OfficeSession&) = default;
};

}  // namespace sk::models

namespace sk::json {

template <>
struct RecordTraits<models::OfficeSession> {
  static const RecordDesc& desc();
};

}  // namespace sk::json

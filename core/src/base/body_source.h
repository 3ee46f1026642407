#pragma once

// A request body produced while it is sent (a file being uploaded). It cannot be sent twice.

#include <cstddef>
#include <span>

#include "base/error.h"

namespace sk {

class BodySource {
 public:
  virtual ~BodySource() = default;
  // Fills the buffer from the front; 0 means the end. Called on the network thread.
  virtual Result<std::size_t> read(std::span<char> buffer) = 0;
};

}  // namespace sk

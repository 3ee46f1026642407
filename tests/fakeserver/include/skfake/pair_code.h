#pragma once

#include <string_view>

// The client's own constant: the codes this server issues and the client's check of a bare
// pairing code must agree.
#include "../../../../core/src/client/pair_code.h"

namespace sk::fake {

using auth::kPairCodePrefix;

}  // namespace sk::fake

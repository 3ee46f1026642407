#pragma once

// What every listener of the service does when an accept fails.

#include <system_error>

#include "base/async.h"

namespace sk {

// A failed accept for want of descriptors, buffers or memory (or because the peer left before it
// was taken) passes once something frees up: the listener pauses and tries again instead of
// ending, so that another user's connections cannot stop the service.
bool accept_failure_passes(const std::error_code& ec);
// The pause before the next try; false when the wait was cancelled.
Task<bool> accept_pause();

}  // namespace sk
